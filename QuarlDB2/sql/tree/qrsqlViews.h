// View statements: CREATE VIEW and DROP VIEW with their fields, copies,
// comparison, stream and SQL text.  Storing, loading and dropping views
// belongs to the execution layer.
//
// Owns: CREATE VIEW owns its column list and table expression.
// Invariants:
//  1. Both are DDL (the batch's transaction rule) but make no ATOMIC-block
//     check; CREATE VIEW is no DDL-root node.
//  2. The source text stays UTF-16 from the parser to the dictionary.
#pragma once

#include "sql/tree/node_fields.h"
#include "sql/tree/qrsqlBase.h"
#include "sql/tree/qrsqlDataDef.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/statement_fields.h"
#include <span>
#include <string>

namespace qr {

// CREATE VIEW [db.]name [(columns)] AS table-expression.
class TqrSqlCREATEVIEW : public TqrSqlFieldLeaf<TqrSqlCREATEVIEW, TqrSqlRootNode> {
  QR_SQL_NODE(TqrSqlCREATEVIEW, TqrSqlRootNode)
 public:
  explicit TqrSqlCREATEVIEW(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // Name, DatabaseName (ignoring case), ColumnNames (optional), TableExp,
  // Description; the source text is copied but not streamed or compared.
  static std::span<const TqrSqlField<TqrSqlCREATEVIEW>> Fields();
  bool IsDDL() override { return true; }
  // "CREATE VIEW [db.]name[(columns)]", " DESCRIPTION 'text'", " AS " and
  // the table expression.
  std::u16string ToString() const override;
  // Stores the view; its query is checked only when it is opened.
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  void Unbind() override;

  TqrSqlName Name;
  TqrSqlName DatabaseName;
  qrOwned<TqrSqlNodeList> ColumnNames;
  qrOwned<TqrSqlTableExp> TableExp;
  std::u16string Description;
  std::u16string SourceText;
};

// DROP VIEW [IF EXISTS] [database.]name.
class TqrSqlDROPVIEW : public TqrSqlFieldLeaf<TqrSqlDROPVIEW, TqrSqlDROP> {
  QR_SQL_NODE(TqrSqlDROPVIEW, TqrSqlDROP)
 public:
  explicit TqrSqlDROPVIEW(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  // Name, DatabaseName (ignoring case), IfExists.
  static std::span<const TqrSqlField<TqrSqlDROPVIEW>> Fields();
  // "DROP VIEW ", "IF EXISTS ", [database "."] name.
  std::u16string ToString() const override;
  int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }

  TqrSqlName Name;
  TqrSqlName DatabaseName;
  bool IfExists = false;
};

// The rows of the stored view `name` of the database for the FROM item
// `item`, as a new proxy the caller owns, the columns renamed by the view's
// column list; null when there is no such view.
TqrSqlTableProxy* qrSqlOpenView(TqrSqlNode* item, TqrSqlContext* context, TqrSqlDatabaseProxy* database,
                                const std::string& name);

// The classes of this module, in their stream order.
void qrRegisterSqlViews();
void qrUnregisterSqlViews();

}  // namespace qr
