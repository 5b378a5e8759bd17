// The statement tree's common ground: the node contract every SQL node class
// follows, the generic nodes (lists, lock and statement nodes, named
// columns), a statement's result columns, the statement error raisers, the
// text routines that node texts share, and the binary stream (writer, reader
// and class registry) in which trees are stored and rebuilt.
//
// Owns: a node owns the children it holds (freed in reverse order); parent,
// owning statement, enclosing SELECT, enclosing batch and database are
// borrowed.  The class registry is process-wide, filled by qrRegisterSqlBase
// and the later node modules at start-up, before any tree is read.
// Invariants:
//  1. A node is created only through its class's Create (parent): the stream
//     reader and Clone go through the virtual CreateNode.  Its owning
//     statement is fixed at construction: the parent when that is a
//     statement, else the parent's owning statement.
//  2. A statement is in its owning statement's sub-statement list exactly
//     while it lives; a statement that dies first leaves its sub-statements
//     without an owning statement rather than with a dangling one.
//  3. Names read from the source stay token references only in trees the
//     parser built; Assign, Clone and the stream copy them as strings, so a
//     copied or streamed tree never reaches a token list.
//  4. Every name a node writes as SQL text goes through qrSqlQuoteName, and
//     names compare with ASCII case folding.
//  5. The reader checks every count and length against the bytes left, the
//     nesting depth and the class a caller requires before anything is
//     created, and owns what it reads until the caller takes it: a refused
//     stream leaves nothing behind.
#pragma once

#include "foundation/class_info.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/qrsdTypes.h"
#include "foundation/stream.h"
#include "foundation/variant.h"
#include "sql/lex/CocoaBaseW.h"
#include "sql/sql_errors.h"
#include "sql/tree/node_arena.h"
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrPadlock;
class TqrServerBaseCursor;
class TqrSqlBlock;
class TqrSqlContext;
class TqrSqlDatabaseProxy;
class TqrSqlFieldProxy;
class TqrSqlNode;
class TqrSqlPSMReader;
class TqrSqlPSMWriter;
class TqrSqlRootNode;

// A slot that a node class has not implemented was called: a programming
// error of that class.  Text "Abstract Error".
QR_DECLARE_EXCEPTION(EAbstractError, Exception);

// A token of the source a node was parsed from; borrowed from the token
// list, which the prepared statement keeps alive as long as its tree.
struct TqrSqlTokenRef {
  const TTokenList* List = nullptr;
  int Index = -1;

  bool Valid() const { return List != nullptr; }
  std::string AnsiText() const { return List ? List->AnsiText(Index) : std::string(); }
  std::string UnquotedAnsiText() const { return List ? List->UnquotedAnsiText(Index) : std::string(); }
  // " at line %d, pos %d"; empty without a token.
  std::string PositionText() const { return List ? List->PositionText(Index) : std::string(); }
};

// A name or literal text held as a source token or as a string: the token
// is read without one pair of enclosing quotes (Unquoted) or as written.
// Setting a different text stores the string and drops the token; Copy
// always stores a string.
template <bool Unquoted>
class TqrSqlTokenTextOf {
 public:
  std::string Get() const {
    if (!token_.Valid()) return text_;
    return Unquoted ? token_.UnquotedAnsiText() : token_.AnsiText();
  }
  void Set(std::string_view text) {
    if (Get() == text) return;
    text_ = std::string(text);
    token_ = {};
  }
  void SetToken(TqrSqlTokenRef token) {
    token_ = token;
    text_.clear();
  }
  void Copy(const TqrSqlTokenTextOf& other) {
    text_ = other.Get();
    token_ = {};
  }
  const TqrSqlTokenRef& Token() const { return token_; }

 private:
  std::string text_;
  TqrSqlTokenRef token_;
};
// Names: read without their quotes.
using TqrSqlName = TqrSqlTokenTextOf<true>;
// Literal texts: read as written.
using TqrSqlTokenText = TqrSqlTokenTextOf<false>;

// Iterate's callback: user data, the node reached, the caller's data.
using TqrSqlIterateProc = void (*)(void* userData, TqrSqlNode* node, void* data);

// A walk that may leave out what lies below a node: `visit` answers false
// for a node whose children it does not need.  It saves walking a subtree
// that the caller reaches again on its own (the rewrites of nested
// parenthesised conditions); nodes whose Iterate comes from their field
// list honour it, others (lists, statements) still report their children,
// so a visit must not rely on never seeing them.
using TqrSqlPrunedVisit = bool (*)(void* userData, TqrSqlNode* node);
void qrSqlIteratePruned(TqrSqlNode* root, TqrSqlPrunedVisit visit, void* userData, bool flag);
// The node whose children the running pruned walk leaves out; read by
// field-built Iterate right after its callback.
inline constinit thread_local const TqrSqlNode* qrSqlIterateSkip = nullptr;

// Declares a concrete node class: class info, the typed Create (parent) and
// the virtual constructor CreateNode that Clone and the reader use.
#define QR_SQL_NODE(Cls, Parent)                                                                          \
  QR_CLASS(Cls, Parent)                                                                                   \
 public:                                                                                                  \
  static Cls* Create(::qr::TqrSqlNode* parent) { return ::qr::create<Cls>(parent); }                      \
  ::qr::TqrSqlNode* CreateNode(::qr::TqrSqlNode* parent) const override { return Create(parent); }       \
                                                                                                          \
 private:

// Declares the structural slots every concrete node class implements.
#define QR_SQL_NODE_SLOTS                                                                         \
  void Assign(const ::qr::TqrSqlNode& source) override;                                           \
  bool Equals(const ::qr::TqrSqlNode& other) const override;                                      \
  void LoadFromReader(::qr::TqrSqlPSMReader& reader) override;                                    \
  void SaveToWriter(::qr::TqrSqlPSMWriter& writer) const override;                                \
  std::u16string ToString() const override;                                                       \
  void Iterate(::qr::TqrSqlIterateProc callback, void* userData, void* data, bool flag) override;

// Owned children kept in a vector of pointers.
// Appends the item; when appending fails the item is freed.
template <class T>
T* qrSqlAppendOwned(std::vector<T*>& items, T* item) {
  qrOwned<T> held(item);
  items.push_back(item);
  return held.release();
}
// Empties the vector, freeing the items last first.
template <class T>
void qrSqlFreeItems(std::vector<T*>& items) {
  std::vector<T*> taken;
  taken.swap(items);
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) free(*it);
}
// Same count and pairwise Equals.
template <class T>
bool qrSqlItemsEqual(const std::vector<T*>& a, const std::vector<T*>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i]->Equals(*b[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Node base

class TqrSqlNode : public TqrObject {
  QR_CLASS(TqrSqlNode, TqrObject)
 public:
  explicit TqrSqlNode(TqrSqlNode* parent);
  // A node belongs to its tree, which frees it; nobody hands a node's
  // address out to be checked later, so nodes stay out of the registry of
  // live objects (a parse makes and frees them by the thousand).
  bool IsLiveRegistered() const override { return false; }
  // A parse carves its nodes from an arena the tree frees at once
  // (node_arena.h); other nodes are heap blocks of their own.
  static void* operator new(size_t size) { return qrSqlNodeAlloc(size); }
  static void operator delete(void* p, size_t size) noexcept { qrSqlNodeFree(p, size); }

  // Slots, in the order every node class keeps.
  // 0: version written before the node's fields in a stream.
  virtual int32_t GetStreamVersion() const { return 1; }
  // 1: the owning server statement is shutting down.
  virtual void Shutdown() {}
  // 2: copies the whole state of a node of this class (or a descendant);
  // children are cloned under this node.  Another class raises
  // RaiseNotCompatible.
  virtual void Assign(const TqrSqlNode& source) = 0;
  // 3: the field proxy for a column named below this node; the base asks the
  // parent, and at the top answers null or raises when raiseIfUnknown.
  virtual TqrSqlFieldProxy* ResolveColumn(TqrSqlContext* context, bool inAggregate, std::string_view tableName,
                                          std::string_view columnName, std::string_view positionText,
                                          TqrSqlNode* requester, bool flag, bool& outerReference,
                                          bool raiseIfUnknown);
  // 4: a new node of this class under newParent, then Assign from this one.
  virtual TqrSqlNode* Clone(TqrSqlNode* newParent) const;
  // 5: the virtual constructor.
  virtual TqrSqlNode* CreateNode(TqrSqlNode* parent) const = 0;
  // 6: structural equality: same class and equal parts.
  virtual bool Equals(const TqrSqlNode& other) const = 0;
  // 7-9: decimals, units and field type of the node's value.  The base
  // answers 0, 0 and fails a consistency check.
  virtual int32_t GetDecimals(TqrSqlContext* context);
  virtual int32_t GetUnits(TqrSqlContext* context);
  virtual TqrFieldType GetDataType(TqrSqlContext* context);
  // 10-11: the node's own fields, in the same order both ways.
  virtual void LoadFromReader(TqrSqlPSMReader& reader);
  virtual void SaveToWriter(TqrSqlPSMWriter& writer) const;
  // 12: the node as SQL text.
  virtual std::u16string ToString() const = 0;
  // 13: callback for the node, then Iterate of each child with the same
  // arguments (lists report their items only).
  virtual void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) = 0;

  TqrSqlNode* Parent() const { return parent_; }
  // Moves the node under another parent (a predicate takes over the operand
  // built under its condition factor); a node that is no statement takes the
  // new parent's owning statement.
  void SetParent(TqrSqlNode* parent);
  TqrSqlRootNode* OwningStatement() const { return owningStatement_; }
  // Replaces the owning statement (query rewriting); a statement moves from
  // the old owner's sub-statement list to the new one's.
  void SetOwningStatement(TqrSqlRootNode* statement);
  // The nearest node of class TqrSqlSELECT, this node included; null when
  // there is none.  Only a found node is cached.
  TqrSqlNode* GetOwnerSelect();
  // True when `node` is a parent of this node at any distance.
  bool HasAncestor(const TqrSqlNode* node) const;
  // Both null: true; one null: false; else a.Equals(b).
  static bool NodesEqual(const TqrSqlNode* a, const TqrSqlNode* b);

  // Statement errors: EqrSqlException with `qrErrUnexpected` (15521) and the
  // text "Error in statement: %s", which is also its what() (RaiseNotCompatible:
  // the platform's general exception, without that prefix).
  [[noreturn]] static void RaiseStatementError(std::string_view message);
  [[noreturn]] static void RaiseUnknownColumn(std::string_view name);
  [[noreturn]] static void RaiseUnknownQualifiedColumn(std::string_view table, std::string_view column);
  [[noreturn]] static void RaiseUnresolvedIdentifier(std::string_view table, std::string_view column,
                                                     std::string_view suffix);
  [[noreturn]] static void RaiseUnknownColumnAt(const TqrSqlTokenRef& token);
  [[noreturn]] static void RaiseCannotOpenTable(std::string_view name);
  [[noreturn]] static void RaiseCannotOpenTableAt(const TqrSqlTokenRef& token);
  // No detail: "Invalid column reference"; else followed by ":" and it.
  [[noreturn]] static void RaiseInvalidColumnReference(const std::string* detail);
  [[noreturn]] static void RaiseTypeMismatch(std::string_view detail);
  [[noreturn]] static void RaiseNotImplemented(std::string_view name);
  [[noreturn]] void RaiseNotCompatible(const TqrSqlNode& source) const;

 protected:
  // The source as class T (or a descendant), else RaiseNotCompatible.
  template <class T>
  const T& SourceAs(const TqrSqlNode& source) const {
    if (!source.Is<T>()) RaiseNotCompatible(source);
    return static_cast<const T&>(source);
  }
  // True when other is of exactly this node's class.
  bool SameClass(const TqrSqlNode& other) const { return &other.ClassType() == &ClassType(); }

 private:
  friend class TqrSqlRootNode;
  TqrSqlNode* parent_;
  TqrSqlRootNode* owningStatement_ = nullptr;
  TqrSqlNode* ownerSelect_ = nullptr;
};

// Raised by the slots a class leaves unimplemented.
[[noreturn]] void qrSqlAbstractCall();

// ---------------------------------------------------------------------------
// Node list

class TqrSqlNodeList : public TqrSqlNode {
  QR_SQL_NODE(TqrSqlNodeList, TqrSqlNode)
 public:
  explicit TqrSqlNodeList(TqrSqlNode* parent) : TqrSqlNode(parent) {}
  ~TqrSqlNodeList() override;

  // Assign: Clear, then a clone of each source item under the owner,
  // appended.  Equals: same class, same count, items pairwise Equals.
  // Stream: Integer count, then each item as a node (read with the list as
  // parent).  Text: the items' texts joined by ", ".  Iterate: the items.
  QR_SQL_NODE_SLOTS
  // 14: appends the node (the list takes it over, also when appending fails)
  // and answers it.
  virtual TqrSqlNode* Add(TqrSqlNode* node);

  // Frees the items when the list owns them, last first.
  void Clear();
  int32_t GetCount() const { return static_cast<int32_t>(items_.size()); }
  // Raises EListError "List index out of bounds (%d)" outside 0..count-1.
  TqrSqlNode* GetItem(int32_t index) const;
  int32_t IndexOf(const TqrSqlNode* node) const;
  void Insert(int32_t index, TqrSqlNode* node);
  bool OwnsItems() const { return ownsItems_; }
  void SetOwnsItems(bool owns) { ownsItems_ = owns; }
  // The parent given at construction: Assign creates its clones under it.
  TqrSqlNode* Owner() const { return Parent(); }
  static bool ListsEqual(const TqrSqlNodeList* a, const TqrSqlNodeList* b) { return NodesEqual(a, b); }

 private:
  std::vector<TqrSqlNode*> items_;
  bool ownsItems_ = true;
};

// ---------------------------------------------------------------------------
// Lock and statement nodes

// A node that several threads may execute; its use count is guarded by its
// own padlock, made on first use.
class TqrSqlLockNode : public TqrSqlNode {
  QR_CLASS(TqrSqlLockNode, TqrSqlNode)
 public:
  explicit TqrSqlLockNode(TqrSqlNode* parent) : TqrSqlNode(parent) {}
  ~TqrSqlLockNode() override;
  // Fails a consistency check while the node is in use.
  void BeforeDestruction() override;

  void BeginUse();
  // Fails a consistency check when the node is not in use.
  void EndUse();
  void EnsurePadlock();
  int32_t UseCount() const { return useCount_.load(); }

 private:
  std::atomic<TqrPadlock*> padlock_{nullptr};
  std::atomic<int32_t> useCount_{0};
};

// A statement node: statements, queries and statement blocks derive from it.
class TqrSqlRootNode : public TqrSqlLockNode {
  QR_CLASS(TqrSqlRootNode, TqrSqlLockNode)
 public:
  explicit TqrSqlRootNode(TqrSqlNode* parent);
  ~TqrSqlRootNode() override;

  // Slots added after 13.
  // 14: forget what depends on parameter values.
  virtual void Unprepare() {}
  // 15: resolve names, open tables, prepare execution.
  virtual void Bind(bool first, TqrSqlContext* context);
  virtual bool IsStandaloneFilter() { return false; }
  virtual void PrepareFilter(TqrSqlContext* /*context*/) {}
  // 18: 0 unknown, 1 false, 2 true.
  virtual uint8_t EvaluateCondition(TqrSqlContext* /*context*/) { return 1; }
  virtual void EvaluateValue(TqrSqlContext* context, Variant& value);
  // 20: runs the statement; an engine result code.
  virtual int32_t Execute(TqrSqlContext* context, bool& requestLive, TqrServerBaseCursor*& cursor,
                          int32_t& rowsRead, int32_t& rowsAffected);
  virtual bool IsDDL() { return false; }
  virtual bool NeedsPriorReleased() { return false; }
  virtual bool ReferencesTable(std::string_view tableName);
  virtual bool ReferencesColumn(std::string_view tableName, std::string_view columnName);
  virtual bool DependsOnContext() { return false; }
  virtual bool Reduce();
  virtual void Unbind();

  // The nearest enclosing batch among the parents (this node excluded),
  // cached once found; null when there is none.
  TqrSqlBlock* GetBlock();
  // The batch's "?" count: this node's own when it is a batch, else the
  // enclosing batch's (0 without one).
  int32_t GetParamCount();
  void IncParamCount();

  bool IFlag() const { return iFlag_; }
  bool SFlag() const { return sFlag_; }
  bool BFlag() const { return bFlag_; }
  // #I and #B reach every sub-statement; #S is the statement's own.
  void SetIFlag(bool value);
  void SetBFlag(bool value);
  void SetSFlag(bool value) { sFlag_ = value; }

  TqrSqlDatabaseProxy* Database() const { return database_; }
  // The proxy for this statement and, recursively, its sub-statements.
  virtual void SetDatabase(TqrSqlDatabaseProxy* database);

  // Statements whose owning statement this is, in creation order.
  const std::vector<TqrSqlRootNode*>& SubStatements() const { return subStatements_; }

 private:
  friend class TqrSqlNode;
  bool iFlag_ = true;
  bool sFlag_ = true;
  bool bFlag_ = false;
  TqrSqlBlock* block_ = nullptr;
  std::vector<TqrSqlRootNode*> subStatements_;
  TqrSqlDatabaseProxy* database_ = nullptr;
};

// ---------------------------------------------------------------------------
// Result columns

class TqrColumn : public TqrObject {
  QR_CLASS(TqrColumn, TqrObject)
 public:
  // Owned by its list, as nodes are by their tree.
  bool IsLiveRegistered() const override { return false; }
  TqrColumn(std::string name, TqrSqlTokenRef nameToken, TqrObject* object, bool ownsObject)
      : name_(std::move(name)), nameToken_(nameToken), object_(object), ownsObject_(ownsObject) {}
  ~TqrColumn() override;

  // The stored name, else the token's unquoted text, else "".
  std::string GetName() const;
  bool HasToken() const { return nameToken_.Valid(); }
  std::string GetPositionText() const { return nameToken_.PositionText(); }
  TqrObject* Object() const { return object_; }
  bool OwnsObject() const { return ownsObject_; }

 private:
  std::string name_;
  TqrSqlTokenRef nameToken_;
  TqrObject* object_;
  bool ownsObject_;
};

class TqrColumnList : public TqrObject {
  QR_CLASS(TqrColumnList, TqrObject)
 public:
  bool IsLiveRegistered() const override { return false; }
  ~TqrColumnList() override { Clear(); }

  // An entry that does not own its object.
  void Add(std::string name, TqrObject* object, TqrSqlTokenRef nameToken = {});
  // An entry that frees its expression with itself (also when adding fails).
  void AddOwned(std::string name, TqrObject* expression, TqrSqlTokenRef nameToken = {});
  void Clear();
  // First entry whose name matches with ASCII case folding, or -1.
  int32_t IndexOfName(std::string_view name) const;
  bool Contains(std::string_view name) const { return IndexOfName(name) >= 0; }
  TqrColumn& GetColumn(int32_t index) const;
  int32_t GetCount() const { return static_cast<int32_t>(columns_.size()); }

 private:
  void Append(qrOwned<TqrColumn> column);
  std::vector<TqrColumn*> columns_;
};

// A statement with result columns (SELECT, INSERT, UPDATE, DELETE).
class TqrSqlColumnListOwner : public TqrSqlRootNode {
  QR_CLASS(TqrSqlColumnListOwner, TqrSqlRootNode)
 public:
  explicit TqrSqlColumnListOwner(TqrSqlNode* parent);
  TqrColumnList& Columns() const { return *columns_; }

 private:
  qrOwned<TqrColumnList> columns_;
};

// ---------------------------------------------------------------------------
// Named-column nodes

// A column name (a select-list alias, for instance).
class TqrSqlColumn : public TqrSqlNode {
  QR_SQL_NODE(TqrSqlColumn, TqrSqlNode)
 public:
  explicit TqrSqlColumn(TqrSqlNode* parent) : TqrSqlNode(parent) {}

  // Stream: the name as AnsiString.  Text: a blank, then the name (quoted
  // when it would not read back as a name).  Iterate: itself only.
  QR_SQL_NODE_SLOTS

  std::string GetColumnName() const { return name_.Get(); }
  void SetColumnName(std::string_view name) { name_.Set(name); }
  void SetColumnToken(TqrSqlTokenRef token) { name_.SetToken(token); }
  const TqrSqlTokenRef& ColumnToken() const { return name_.Token(); }

 private:
  TqrSqlName name_;
};

// Base of GROUP BY and ORDER BY columns: a column name and a table name.
class TqrSqlBaseColumn : public TqrSqlNode {
  QR_CLASS(TqrSqlBaseColumn, TqrSqlNode)
 public:
  explicit TqrSqlBaseColumn(TqrSqlNode* parent) : TqrSqlNode(parent) {}

  // Table name, then column name.
  void LoadFromReader(TqrSqlPSMReader& reader) override;
  void SaveToWriter(TqrSqlPSMWriter& writer) const override;

  std::string GetColumnName() const { return column_.Get(); }
  void SetColumnName(std::string_view name) { column_.Set(name); }
  void SetColumnToken(TqrSqlTokenRef token) { column_.SetToken(token); }
  std::string GetTableName() const { return table_.Get(); }
  void SetTableName(std::string_view name) { table_.Set(name); }
  void SetTableToken(TqrSqlTokenRef token) { table_.SetToken(token); }
  // " at line %d, pos %d" of the column-name token; "" without one.
  std::string GetPositionText() const { return column_.Token().PositionText(); }

 protected:
  // For the subclasses' Assign: both names as strings.
  void CopyNames(const TqrSqlBaseColumn& source);
  bool NamesEqual(const TqrSqlBaseColumn& other) const;

 private:
  TqrSqlName column_;
  TqrSqlName table_;
};

// Base of the nodes that define a result column of their statement.
class TqrSqlColumnDefiner : public TqrSqlNode {
  QR_CLASS(TqrSqlColumnDefiner, TqrSqlNode)
 public:
  explicit TqrSqlColumnDefiner(TqrSqlNode* parent) : TqrSqlNode(parent) {}
  // 14: enters the column this node defines into the owner's column list.
  virtual void DefineColumn(TqrSqlColumnListOwner& owner) = 0;
};

// A column name of an INSERT column list.
class TqrSqlInsertItem : public TqrSqlColumnDefiner {
  QR_SQL_NODE(TqrSqlInsertItem, TqrSqlColumnDefiner)
 public:
  explicit TqrSqlInsertItem(TqrSqlNode* parent) : TqrSqlColumnDefiner(parent) {}

  // Stream: the name as AnsiString.  Text: the name, quoted when it would
  // not read back as a name.  Iterate: itself only.
  QR_SQL_NODE_SLOTS
  // An entry with this name and no defining object.
  void DefineColumn(TqrSqlColumnListOwner& owner) override;

  std::string GetColumnName() const { return name_.Get(); }
  void SetColumnName(std::string_view name) { name_.Set(name); }
  void SetColumnToken(TqrSqlTokenRef token) { name_.SetToken(token); }

 private:
  TqrSqlName name_;
};

// ---------------------------------------------------------------------------
// Text routines

// The byte string as UTF-16, each byte one character (the inverse of the
// token list's AnsiText).
std::u16string qrSqlWiden(std::string_view bytes);
// The name as SQL text: unchanged when the scanner reads it back as one
// identifier or non-reserved word, else in double quotes.
std::u16string qrSqlQuoteName(std::string_view name);
// " TYPE" and, by type, "(decimals)", "(units)" or "(units, decimals)"; ""
// for a number that is no field type.
std::string qrSqlFieldTypeText(int fieldType, int32_t decimals, int32_t units);
// A column or CAST type as the parser reads it back: " BOOLEAN",
// " CHAR(n)" (decimals above 0: fixed length) or " VARCHAR(n)",
// " NCHAR(n)" or " NVARCHAR(n)", " SINGLECHAR", " BYTEARRAY(n)",
// " FLOAT(d)", " DECIMAL(size, decimals)", " MONEY", ...; "" for a number
// that is no field type.
std::string qrSqlTypeDefinitionText(int fieldType, int32_t decimals, int32_t size);
// The text in single quotes, each "'" doubled.
std::u16string qrSqlQuoteString(std::string_view text);
// The same for a text already widened.
std::u16string qrSqlQuoteWideString(std::u16string_view text);
// [database "."] name, each part quoted where the scanner needs it.
std::u16string qrSqlQualifiedName(std::string_view database, std::string_view name);
// "YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND" for 1 to 6; "Unspec"
// otherwise.
const char* qrSqlDateTimeFieldName(int code);
// Every character outside the name set as "_".
std::string qrSqlSanitizeName(std::string_view name);
// Without one pair of enclosing double or single quotes.
std::string qrSqlStripQuotes(std::string_view text);
// 1-based position of the first c, 0 when absent.
int32_t qrSqlCharPos(char c, std::string_view text);
// Splits at the first c; without one, before is "" and after the whole text.
void qrSqlSplitAtChar(char c, std::string_view text, std::string& before, std::string& after);
bool qrSqlIsReservedWordA(std::string_view word);
// Raise EqrSqlException qrErrInvalidTableName at the name unless the
// unquoted name begins with "###" (global) or "#" (local).
void qrSqlCheckGlobalTempName(const TqrSqlTokenRef& nameToken);
void qrSqlCheckLocalTempName(const TqrSqlTokenRef& nameToken);

// ---------------------------------------------------------------------------
// Statement-tree stream
//
// Little-endian items: Boolean 1 byte; Byte; Integer 4; Int64 8; AnsiString
// Integer length then the bytes; WideString Integer count then UTF-16;
// Short string 1 length byte then the bytes; Node: byte 255, Integer version,
// class name as Short string, the node's fields; Optional node: Boolean
// present, then the Node.  Streams written before versions existed have no
// marker and no version and read as version 1.

inline constexpr int kSqlStreamMaxDepth = 1000;

class TqrSqlPSMWriter {
 public:
  // Writes to target (may be null) and, when listing is given, appends each
  // item as a line of text there: "node CLASS vN", "bool 0|1", "byte N",
  // "int N", "int64 N", "ansi \"...\"", "wide \"...\"", two blanks per node
  // level.
  explicit TqrSqlPSMWriter(TStream* target, std::string* listing = nullptr) : target_(target), listing_(listing) {}

  void WriteBoolean(bool value);
  void WriteByte(uint8_t value);
  void WriteInteger(int32_t value);
  void WriteInt64(int64_t value);
  void WriteAnsiString(std::string_view text);
  void WriteWideString(std::u16string_view text);
  void WriteShortString(std::string_view text);
  void WriteNode(const TqrSqlNode& node);
  void WriteOptionalNode(const TqrSqlNode* node);

 private:
  void Put(const void* bytes, size_t count);
  void Line(const std::string& text);
  // Raises unless the length fits an Integer.
  int32_t Length(size_t n);

  TStream* target_;
  std::string* listing_;
  int level_ = 0;
};

class TqrSqlPSMReader {
 public:
  explicit TqrSqlPSMReader(TStream* source) : source_(source) {}

  // Each raises EqrSqlException "Statement-tree stream truncated" when the
  // item's bytes are not all there.
  bool ReadBoolean();
  uint8_t ReadByte();
  int32_t ReadInteger();
  int64_t ReadInt64();
  // A length of 0 or less gives "" and reads nothing more.
  std::string ReadAnsiString();
  std::u16string ReadWideString();
  std::string ReadShortString();
  // An Integer count of items of at least minItemBytes each: a negative count,
  // or one the bytes left cannot hold, raises "Invalid count in
  // statement-tree stream".
  int32_t ReadCount(int32_t minItemBytes = 1);

  // The next node, created under parent.  When `required` is given, a node
  // of another class raises "Unexpected node %s in statement-tree stream"
  // before it is created.  Deeper than kSqlStreamMaxDepth nodes raises
  // "Statement-tree stream nested too deeply".
  qrOwned<TqrSqlNode> ReadNode(TqrSqlNode* parent, const ClassInfo* required = nullptr);
  template <class T>
  qrOwned<T> ReadNodeOf(TqrSqlNode* parent) {
    return qrOwned<T>(static_cast<T*>(ReadNode(parent, &T::StaticClass()).release()));
  }
  qrOwned<TqrSqlNode> ReadOptionalNode(TqrSqlNode* parent, const ClassInfo* required = nullptr);

  // The version of the node whose fields are being read.
  int32_t Version() const { return version_; }
  int64_t BytesLeft();

 private:
  void Take(void* buffer, int64_t count);

  TStream* source_;
  int32_t version_ = 1;
  int depth_ = 0;
};

// Makes a node of the class, under parent.
using TqrSqlNodeFactory = TqrSqlNode* (*)(TqrSqlNode* parent);

// Adds the class under its name.  The same class twice raises "Class already
// registered"; another class under a registered name is not added.
void qrPSMRegisterClass(const ClassInfo& cls, TqrSqlNodeFactory factory);
template <class T>
void qrPSMRegisterClass() {
  qrPSMRegisterClass(T::StaticClass(), [](TqrSqlNode* parent) -> TqrSqlNode* { return T::Create(parent); });
}
// Removes the class; the registry goes when its last class does.
void qrPSMUnregisterClass(const ClassInfo& cls);
// The registered class of that name (ASCII case folded), or null.
const ClassInfo* qrPSMFindClass(std::string_view name);
// A new node of the registered class; an unknown name raises
// EqrSqlException "Type %s is not registered with the PSM streaming system".
TqrSqlNode* qrPSMCreateNode(std::string_view className, TqrSqlNode* parent);

// Registers classes T... in that order and unregisters them last first.
template <class... T>
struct TqrSqlNodeClasses {
  static void Register() { (qrPSMRegisterClass<T>(), ...); }
  static void Unregister() {
    const ClassInfo* classes[] = {&T::StaticClass()...};
    for (size_t i = sizeof...(T); i-- > 0;) qrPSMUnregisterClass(*classes[i]);
  }
};

// The statement-tree classes of this module, in their stream order.
void qrRegisterSqlBase();
void qrUnregisterSqlBase();

}  // namespace qr
