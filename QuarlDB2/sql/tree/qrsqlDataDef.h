// Data-definition statements: the DDL bases with the ATOMIC-block check,
// CREATE TABLE with its column definitions, table constraints and LIKE
// sources, CREATE INDEX with its key columns, DROP TABLE, DROP INDEX and
// ALTER TABLE.  Fields, copies, comparison,
// stream and SQL text here; creating and dropping tables and indices is in
// exec/ddl_execute.cpp.
//
// Owns: each node owns its child nodes (freed in reverse field order);
// names are token or string (TqrSqlName) as in the node base.
// Invariants:
//  1. Every DDL statement answers IsDDL; CheckDDLAllowed refuses one under
//     any ATOMIC block, however deep.
//  2. A field that older streams lack is written only in the class's next
//     version, and only when it is set: streams of nodes without it stay
//     byte for byte as before.
#pragma once

#include "sql/tree/node_fields.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrsqlBase.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/sql_literals.h"
#include "sql/tree/statement_fields.h"
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qr {

// The table an ALTER TABLE holds while it runs (sql/exec/alter_execute.cpp).
class SqlAlterTarget;

// Every statement that creates, alters or drops a database object.
class TqrSqlDDLRootNode : public TqrSqlRootNode {
  QR_CLASS(TqrSqlDDLRootNode, TqrSqlRootNode)
 public:
  explicit TqrSqlDDLRootNode(TqrSqlNode* parent) : TqrSqlRootNode(parent) {}
  bool IsDDL() override { return true; }
  // IsDDL's answer; a DDL statement inside an ATOMIC block (at any depth)
  // raises "DDL statements not allowed in ATOMIC blocks".
  virtual bool CheckDDLAllowed();
};

// The verb groups: no fields of their own.
class TqrSqlCREATE : public TqrSqlDDLRootNode {
  QR_CLASS(TqrSqlCREATE, TqrSqlDDLRootNode)
 public:
  using TqrSqlDDLRootNode::TqrSqlDDLRootNode;
};
class TqrSqlDROP : public TqrSqlDDLRootNode {
  QR_CLASS(TqrSqlDROP, TqrSqlDDLRootNode)
 public:
  using TqrSqlDDLRootNode::TqrSqlDDLRootNode;
};
class TqrSqlALTER : public TqrSqlDDLRootNode {
  QR_CLASS(TqrSqlALTER, TqrSqlDDLRootNode)
 public:
  using TqrSqlDDLRootNode::TqrSqlDDLRootNode;
};

// Referential actions of a foreign key.
enum TqrSqlRefAction : int32_t { qrRefCascade = 0, qrRefRestrict = 1, qrRefSetNull = 2, qrRefSetDefault = 3 };
// " ON UPDATE CASCADE" and the like; prefix is " ON UPDATE" or " ON DELETE".
std::u16string qrSqlRefActionText(const char* prefix, int32_t action);

// A table constraint: CHECK (Check set), PRIMARY KEY, UNIQUE, or FOREIGN KEY
// (neither flag nor check).
class TqrSqlTableConstraint : public TqrSqlFieldNode<TqrSqlTableConstraint, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlTableConstraint, TqrSqlNode)
 public:
  explicit TqrSqlTableConstraint(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  // Check, Name, Columns, PrimaryKey, Unique, ReferencedTable, then
  // ReferencedColumns, OnDelete, OnUpdate.  Equals leaves Name out.
  static std::span<const TqrSqlField<TqrSqlTableConstraint>> Fields();
  int32_t GetStreamVersion() const override { return 2; }
  bool Equals(const TqrSqlNode& other) const override;
  // "CHECK(condition)", else "PRIMARY KEY (", "UNIQUE (" or "FOREIGN KEY ("
  // with the columns and ") ", a foreign key then " REFERENCES table".
  std::u16string ToString() const override;
  // The node, then the check.
  void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) override;

  void AddColumn(TqrSqlColumn* column) { Columns.Add(column); }
  void AddReferencedColumn(TqrSqlColumn* column) { ReferencedColumns.Add(column); }

  qrOwned<TqrSqlCondExp> Check;
  TqrSqlName Name;
  TqrSqlOwnedNodes<TqrSqlColumn> Columns;
  bool PrimaryKey = false;
  bool Unique = false;
  TqrSqlName ReferencedTable;
  TqrSqlOwnedNodes<TqrSqlColumn> ReferencedColumns;
  int32_t OnDelete = qrRefRestrict;
  int32_t OnUpdate = qrRefRestrict;
};

// LIKE [database.]table inside CREATE TABLE.
class TqrSqlCloneName : public TqrSqlFieldLeaf<TqrSqlCloneName, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlCloneName, TqrSqlNode)
 public:
  explicit TqrSqlCloneName(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // DatabaseName, TableName (both ignoring case), Position.
  static std::span<const TqrSqlField<TqrSqlCloneName>> Fields();
  // "LIKE " [database "."] table.
  std::u16string ToString() const override;

  TqrSqlName DatabaseName;
  TqrSqlName TableName;
  int32_t Position = 0;  // column definitions before the LIKE
};

// Default kinds of a column.
enum TqrSqlDefaultKind : int32_t {
  qrDefaultNull = 0,
  qrDefaultLiteral = 1,
  qrDefaultEmpty = 2,
  qrDefaultCurrentDate = 3,
  qrDefaultCurrentTime = 4,
  qrDefaultCurrentTimestamp = 5,
  qrDefaultNewGuid = 6,
  qrDefaultCurrentUser = 7
};

// A column definition of CREATE TABLE or ALTER TABLE ... ADD.
class TqrSqlTableElement : public TqrSqlFieldNode<TqrSqlTableElement, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlTableElement, TqrSqlNode)
 public:
  explicit TqrSqlTableElement(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  // Column, Check, CompareFlags, DataType, Size, Decimals, DefaultKind,
  // Default (only with a literal default), Description, NotNull, Locale,
  // Collation, CodePage, CharacterSet, PrimaryKey, Unique, References,
  // ReferencedTable, ReferencedColumn, OnUpdate, OnDelete, the four
  // constraint names, and for an AUTOINC column its start and step.
  static std::span<const TqrSqlField<TqrSqlTableElement>> Fields();
  // The column, its type and clauses.
  std::u16string ToString() const override;
  // The node, Column, Default, Check, CompareFlags.
  void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) override;

  qrOwned<TqrSqlColumn> Column;
  qrOwned<TqrSqlCondExp> Check;
  qrOwned<TqrSqlCompareFlags> CompareFlags;
  int32_t DataType = 0;
  int32_t Size = 0;
  int32_t Decimals = 0;
  int32_t DefaultKind = qrDefaultNull;
  qrOwned<TqrSqlLiteral> Default;
  std::u16string Description;
  bool NotNull = false;
  int32_t Locale = 0;
  TqrSqlName Collation;
  int32_t CodePage = 0;
  TqrSqlName CharacterSet;
  bool PrimaryKey = false;
  bool Unique = false;
  bool References = false;
  TqrSqlName ReferencedTable;
  qrOwned<TqrSqlColumn> ReferencedColumn;
  int32_t OnUpdate = qrRefRestrict;
  int32_t OnDelete = qrRefRestrict;
  TqrSqlName PrimaryKeyName;
  TqrSqlName UniqueName;
  TqrSqlName CheckName;
  TqrSqlName ForeignKeyName;
  int32_t AutoIncStart = 1;
  int32_t AutoIncStep = 1;
};

// CREATE [GLOBAL | LOCAL TEMPORARY] TABLE [db.]table settings
// (definitions) | [(columns)] AS (query) WITH [NO] DATA.
class TqrSqlCREATETABLE : public TqrSqlFieldNode<TqrSqlCREATETABLE, TqrSqlCREATE> {
  QR_SQL_NODE(TqrSqlCREATETABLE, TqrSqlCREATE)
 public:
  explicit TqrSqlCREATETABLE(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  // TableName, BlockSize, GrowSize, InitialSize, Description,
  // StorageEngine, EncryptionEngine, EncryptionPassword,
  // DefaultCharacterSet, DefaultCodePage, DefaultCollation, DefaultLocale,
  // Query, ColumnNames, WithNoData, Elements, Constraints, CloneNames;
  // version 2 (written only when one is set) adds DatabaseName and
  // CompareFlags.
  static std::span<const TqrSqlField<TqrSqlCREATETABLE>> Fields();
  int32_t GetStreamVersion() const override { return DatabaseName.Get().empty() && !CompareFlags ? 1 : 2; }
  // "CREATE TABLE [db.]name", the options that differ from their defaults,
  // " (columns, LIKE sources, constraints)"; or " AS (query) WITH [NO] DATA".
  std::u16string ToString() const override;
  // The node, then the query.
  void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) override;

  void AddElement(TqrSqlTableElement* element) { Elements.Add(element); }
  void AddConstraint(TqrSqlTableConstraint* constraint) { Constraints.Add(constraint); }
  // Records the number of column definitions before it.
  void AddCloneName(TqrSqlCloneName* clone);
  // Position of the column definition of that name (ignoring case), or -1.
  int32_t IndexOfColumn(std::string_view name) const;
  // Makes the table; failures raise, and a table half made (a failing
  // reference of the table to itself) is dropped again first.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  void Unbind() override;

  TqrSqlName TableName;
  int32_t BlockSize = 4;
  int32_t GrowSize = 1;
  int32_t InitialSize = 4;
  std::u16string Description;
  TqrSqlName StorageEngine;
  TqrSqlName EncryptionEngine;
  TqrSqlName EncryptionPassword;
  TqrSqlName DefaultCharacterSet;
  int32_t DefaultCodePage = 0;
  TqrSqlName DefaultCollation;
  int32_t DefaultLocale = 0;
  qrOwned<TqrSqlSELECT> Query;
  qrOwned<TqrSqlNodeList> ColumnNames;
  bool WithNoData = false;
  TqrSqlOwnedNodes<TqrSqlTableElement> Elements;
  TqrSqlOwnedNodes<TqrSqlTableConstraint> Constraints;
  TqrSqlOwnedNodes<TqrSqlCloneName> CloneNames;
  TqrSqlName DatabaseName;
  qrOwned<TqrSqlCompareFlags> CompareFlags;
  // Set once the query bound; never streamed.
  bool QueryBound = false;
};

// Null ordering of a key column.
enum TqrSqlNullOrdering : int32_t {
  qrNullsAtTop = 0,
  qrNullsAtBottom = 1,
  qrNullsAsAscend = 2,
  qrNoNulls = 3,
  qrNullsOnly = 4
};

// One key column of CREATE INDEX.
class TqrSqlIndexElement : public TqrSqlFieldLeaf<TqrSqlIndexElement, TqrSqlNode> {
  QR_SQL_NODE(TqrSqlIndexElement, TqrSqlNode)
 public:
  explicit TqrSqlIndexElement(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // Column, Descending, IgnoreCase, CompareFlags, Locale (as held),
  // NullOrdering; version 2 adds the collation name, which version 1 drops.
  static std::span<const TqrSqlField<TqrSqlIndexElement>> Fields();
  int32_t GetStreamVersion() const override { return Collation.Get().empty() ? 1 : 2; }
  // The column, the collation and options, " IGNORE CASE", " DESC", the
  // nulls text.
  std::u16string ToString() const override;

  qrOwned<TqrSqlColumn> Column;
  bool Descending = false;
  bool IgnoreCase = false;
  qrOwned<TqrSqlCompareFlags> CompareFlags;
  int32_t Locale = 0;
  int32_t NullOrdering = qrNullsAtTop;
  TqrSqlName Collation;
};

// CREATE [UNIQUE | PRIMARY] INDEX index ON [database.]table (columns).
class TqrSqlCREATEINDEX : public TqrSqlFieldLeaf<TqrSqlCREATEINDEX, TqrSqlCREATE> {
  QR_SQL_NODE(TqrSqlCREATEINDEX, TqrSqlCREATE)
 public:
  explicit TqrSqlCREATEINDEX(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // Unique, Primary, IndexName, TableName, DatabaseName (names ignoring
  // case), Elements.
  static std::span<const TqrSqlField<TqrSqlCREATEINDEX>> Fields();
  // "CREATE", " UNIQUE" or " PRIMARY", " INDEX name ON [db.]table
  // (elements)".
  std::u16string ToString() const override;

  void AddElement(TqrSqlIndexElement* element) { Elements.Add(element); }
  // Adds and builds the index; a failed build leaves no index behind.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }

  bool Unique = false;
  bool Primary = false;
  TqrSqlName IndexName;
  TqrSqlName TableName;
  TqrSqlName DatabaseName;
  TqrSqlOwnedNodes<TqrSqlIndexElement> Elements;
};

// DROP TABLE [IF EXISTS] [database.]table.
class TqrSqlDROPTABLE : public TqrSqlFieldLeaf<TqrSqlDROPTABLE, TqrSqlDROP> {
  QR_SQL_NODE(TqrSqlDROPTABLE, TqrSqlDROP)
 public:
  explicit TqrSqlDROPTABLE(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // TableName, IfExists; version 2 adds the database name, which version 1
  // drops (a stream without it names the statement's own database).
  static std::span<const TqrSqlField<TqrSqlDROPTABLE>> Fields();
  int32_t GetStreamVersion() const override { return DatabaseName.Get().empty() ? 1 : 2; }
  bool NeedsPriorReleased() override { return true; }
  // "DROP TABLE ", "IF EXISTS ", the table.
  std::u16string ToString() const override;
  // Refused while a routine or another table refers to the table.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }

  TqrSqlName TableName;
  bool IfExists = false;
  TqrSqlName DatabaseName;
};

// DROP INDEX [IF EXISTS] [database.]table.index.
class TqrSqlDROPINDEX : public TqrSqlFieldLeaf<TqrSqlDROPINDEX, TqrSqlDROP> {
  QR_SQL_NODE(TqrSqlDROPINDEX, TqrSqlDROP)
 public:
  explicit TqrSqlDROPINDEX(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // DatabaseName, IndexName, TableName (ignoring case), IfExists.
  static std::span<const TqrSqlField<TqrSqlDROPINDEX>> Fields();
  // "DROP INDEX ", "IF EXISTS ", [database "."] table "." index.
  std::u16string ToString() const override;
  // Refused for a foreign key's own index and for an index another table
  // refers to.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }

  TqrSqlName DatabaseName;
  TqrSqlName IndexName;
  TqrSqlName TableName;
  bool IfExists = false;
};

// ALTER TABLE [db.]table and one action (Kind).
class TqrSqlALTERTABLE : public TqrSqlFieldNode<TqrSqlALTERTABLE, TqrSqlALTER> {
  QR_SQL_NODE(TqrSqlALTERTABLE, TqrSqlALTER)
 public:
  enum TKind : int32_t {
    AddColumn = 0,
    AlterColumn = 1,
    DropColumn = 2,
    AddConstraint = 3,
    DropConstraint = 4,
    SetColumnDescription = 5,
    SetTableDescription = 6,
    RenameTable = 7
  };
  explicit TqrSqlALTERTABLE(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
  // Kind, IfExists, Column, DefaultKind, Default, DropDefault, AddNotNull,
  // DropNotNull, Element, TableName, DatabaseName, TableDescription,
  // ColumnDescription, Constraint, ConstraintName, ReservedName; from
  // version 2 IgnoreRestrict, Recast, Rename, NewName and, for a CAST, the
  // new type, its character set, code page, collation, locale and compare
  // options.  A CAST without compare options writes version 3, where they
  // are an optional node.
  static std::span<const TqrSqlField<TqrSqlALTERTABLE>> Fields();
  int32_t GetStreamVersion() const override { return Recast && !CompareFlags ? 3 : 2; }
  bool NeedsPriorReleased() override { return true; }
  // 0, or for RENAME of the table the engine's code; refusals raise.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  std::u16string ToString() const override;
  // The node, Column, Default, Element, Constraint.
  void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) override;

  int32_t Kind = AddColumn;
  bool IfExists = false;
  qrOwned<TqrSqlColumn> Column;
  int32_t DefaultKind = qrDefaultNull;
  qrOwned<TqrSqlLiteral> Default;
  bool DropDefault = false;
  bool AddNotNull = false;
  bool DropNotNull = false;
  qrOwned<TqrSqlTableElement> Element;
  TqrSqlName TableName;
  TqrSqlName DatabaseName;
  std::u16string TableDescription;
  std::u16string ColumnDescription;
  qrOwned<TqrSqlTableConstraint> Constraint;
  TqrSqlName ConstraintName;
  TqrSqlName ReservedName;
  int32_t IgnoreRestrict = 0;
  bool Recast = false;
  bool Rename = false;
  TqrSqlName NewName;
  int32_t NewType = 0;
  int32_t NewDecimals = 0;
  int32_t NewSize = 0;
  TqrSqlName CharacterSet;
  int32_t CodePage = 0;
  TqrSqlName Collation;
  int32_t Locale = 0;
  qrOwned<TqrSqlCompareFlags> CompareFlags;

 private:
  // The actions of Execute, one a kind, on the table it holds.
  int32_t ExecuteAddColumn(TqrSqlContext* context, TqrSqlDatabaseProxy* database, SqlAlterTarget& table,
                           const std::string& tableName);
  int32_t ExecuteAlterColumn(TqrSqlContext* context, TqrSqlDatabaseProxy* database, SqlAlterTarget& table,
                             const std::string& tableName);
  int32_t ExecuteDropColumn(TqrSqlDatabaseProxy* database, SqlAlterTarget& table, const std::string& tableName);
  int32_t ExecuteAddConstraint(TqrSqlDatabaseProxy* database, SqlAlterTarget& table, const std::string& tableName);
  int32_t ExecuteDropConstraint(TqrSqlDatabaseProxy* database, SqlAlterTarget& table, const std::string& tableName);
};

// The classes of this module, in their stream order.
void qrRegisterSqlDataDef();
void qrUnregisterSqlDataDef();

}  // namespace qr
