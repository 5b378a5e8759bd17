// Statement-tree nodes, result columns, raisers and text routines (see
// qrsqlBase.h); the stream and the class registry are in the second half.
#include "sql/tree/qrsqlBase.h"
#include "foundation/class_registry.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/little_endian.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllSync.h"
#include "sql/lex/qrSQLTok.h"
#include "sql/sql_errors.h"
#include "sql/tree/statement_blocks.h"
#include <algorithm>
#include <iterator>
#include <memory>

namespace qr {

namespace {

// Implements what the statement tree's classes share: nodes that know their parent and owning
// statement, lists that may own their items, result columns, error raisers and quoting. Questions
// such as column lookup, the enclosing SELECT or the block climb the parent links, while flags and
// the database go down through the sub-statement lists. In the stream a node is a header with
// version and class name, followed by its own fields. The reader looks that name up in the
// registry, creates the node and lets it load itself, so classes must be registered before a tree
// is read.
constexpr const char* kModule = "QuarlDB2/qrsqlBase";

}  // namespace

// Body for methods that a derived class has to override, such as ReferencesTable below; the
// failure comes as an exception at the call.
void qrSqlAbstractCall() { throw EAbstractError("Abstract Error"); }

// ---------------------------------------------------------------------------
// Node base

TqrSqlNode::TqrSqlNode(TqrSqlNode* parent) : parent_(parent) {
  // A parent that is no statement and has none (a list made without parent)
  // leaves the node without an owning statement: nothing below relies on one.
  if (parent) owningStatement_ = parent->Is<TqrSqlRootNode>() ? static_cast<TqrSqlRootNode*>(parent)
                                                               : parent->owningStatement_;
}

namespace {

// Takes a statement off its owner's list.  A tree frees its items last to
// first, so the search starts at the end: freeing a batch of many
// statements costs each one a step, not a walk of the whole list.
void DropSubStatement(std::vector<TqrSqlRootNode*>& list, TqrSqlRootNode* statement) {
  auto it = std::find(list.rbegin(), list.rend(), statement);
  // A reverse iterator's base() points one past its element, hence the next(). With three entries
  // and a match on the last, base() is the end and next(it).base() is entry 2, the one to erase.
  if (it != list.rend()) list.erase(std::next(it).base());
}

}  // namespace

// Moves a node to another owning statement. A node that is itself a statement also stands in its
// owner's subStatements_, so both lists must change with the pointer; other nodes just store it.
void TqrSqlNode::SetOwningStatement(TqrSqlRootNode* statement) {
  if (statement == owningStatement_) return;
  if (Is<TqrSqlRootNode>()) {
    auto* self = static_cast<TqrSqlRootNode*>(this);
    // Added to the new list before leaving the old one: if push_back throws, the old list and the
    // pointer still agree.
    if (statement) statement->subStatements_.push_back(self);
    if (owningStatement_) DropSubStatement(owningStatement_->subStatements_, self);
  }
  owningStatement_ = statement;
}

// Re-hangs the node and derives its owning statement from the new parent. A statement keeps the
// owner it has, since changing that also means moving it between subStatements_ lists, which
// SetOwningStatement does.
void TqrSqlNode::SetParent(TqrSqlNode* parent) {
  parent_ = parent;
  // The cached SELECT was found through the old parent chain, so it has to be searched for again.
  ownerSelect_ = nullptr;
  if (!Is<TqrSqlRootNode>())
    owningStatement_ = !parent                          ? nullptr
                       : parent->Is<TqrSqlRootNode>() ? static_cast<TqrSqlRootNode*>(parent)
                                                      : parent->owningStatement_;
}

// This version knows no columns itself and passes the question unchanged to its parent.
TqrSqlFieldProxy* TqrSqlNode::ResolveColumn(TqrSqlContext* context, bool inAggregate, std::string_view tableName,
                                            std::string_view columnName, std::string_view positionText,
                                            TqrSqlNode* requester, bool flag, bool& outerReference,
                                            bool raiseIfUnknown) {
  if (parent_)
    return parent_->ResolveColumn(context, inAggregate, tableName, columnName, positionText, requester, flag,
                                  outerReference, raiseIfUnknown);
  // The top of the tree is reached without an answer. With raiseIfUnknown false the caller gets
  // null and must test for it.
  if (raiseIfUnknown) {
    if (!tableName.empty())
      throw Exception(Format("No node could resolve the column %s.%s %s", {tableName, columnName, positionText}));
    throw Exception(Format("Unknown column %s", {std::string(columnName) + std::string(positionText)}));
  }
  return nullptr;
}

// Creates a node under newParent and fills it through Assign. The caller receives a raw pointer
// and with it the ownership.
TqrSqlNode* TqrSqlNode::Clone(TqrSqlNode* newParent) const {
  // Held while Assign runs, so a copy that fails half way is freed.
  qrOwned<TqrSqlNode> copy(CreateNode(newParent));
  copy->Assign(*this);
  return copy.release();
}

int32_t TqrSqlNode::GetDecimals(TqrSqlContext*) { return 0; }
int32_t TqrSqlNode::GetUnits(TqrSqlContext*) { return 0; }
// Decimals and units default to 0, but a type has no sensible default: a node asked for one must
// override this.
TqrFieldType TqrSqlNode::GetDataType(TqrSqlContext*) { qrAssertionFailed(kModule, __LINE__, "Assertion failure"); }
// A node without fields of its own reads and writes nothing beyond the header that ReadNode and
// WriteNode handle.
void TqrSqlNode::LoadFromReader(TqrSqlPSMReader&) {}
void TqrSqlNode::SaveToWriter(TqrSqlPSMWriter&) const {}

// Climbs from this node, itself included, to the nearest SELECT and remembers it. A failed search
// is not remembered, so a node attached later can still find one.
TqrSqlNode* TqrSqlNode::GetOwnerSelect() {
  if (ownerSelect_) return ownerSelect_;
  for (TqrSqlNode* n = this; n; n = n->parent_) {
    // The inner loop climbs the base classes, so a class derived from TqrSqlSELECT matches too.
    // The test is by name: renaming that class would break it without a compile error.
    for (const ClassInfo* c = &n->ClassType(); c; c = c->parent) {
      if (c->Name() == "TqrSqlSELECT") return ownerSelect_ = n;
    }
  }
  return nullptr;
}

// The search starts at the parent, so a node does not count as its own ancestor.
bool TqrSqlNode::HasAncestor(const TqrSqlNode* node) const {
  for (const TqrSqlNode* n = parent_; n; n = n->parent_)
    if (n == node) return true;
  return false;
}

bool TqrSqlNode::NodesEqual(const TqrSqlNode* a, const TqrSqlNode* b) {
  // Two absent nodes are equal; an absent and a present one are not.
  if (!a || !b) return a == b;
  return a->Equals(*b);
}

// The raisers from here to RaiseNotImplemented share this exit and so carry the code
// qrErrUnexpected. It does not return, which is why callers such as Execute have no return
// statement after it.
void TqrSqlNode::RaiseStatementError(std::string_view message) {
  std::string text = Format("Error in statement: %s", {message});
  EqrSqlException e(qrErrUnexpected, text);
  // Callers and tools show what() as the statement's own text; the code and
  // the class are what a caller tests.
  e.SetMessage(std::move(text));
  throw e;
}
void TqrSqlNode::RaiseUnknownColumn(std::string_view name) {
  RaiseStatementError("Unknown column: " + std::string(name));
}
void TqrSqlNode::RaiseUnknownQualifiedColumn(std::string_view table, std::string_view column) {
  RaiseStatementError("Unknown column: " + std::string(table) + "." + std::string(column));
}
void TqrSqlNode::RaiseUnresolvedIdentifier(std::string_view table, std::string_view column,
                                           std::string_view suffix) {
  std::string text = "Unable to resolve the identifier ";
  // Quotes are stripped before new ones are added, so a name already quoted in the SQL is not
  // quoted twice: Orders and Id, quoted or not, give "Orders"."Id".
  if (!table.empty()) text += "\"" + qrSqlStripQuotes(table) + "\".";
  text += "\"" + qrSqlStripQuotes(column) + "\"" + std::string(suffix);
  RaiseStatementError(text);
}
void TqrSqlNode::RaiseUnknownColumnAt(const TqrSqlTokenRef& token) {
  RaiseStatementError("Unknown column " + token.AnsiText() + token.PositionText());
}
void TqrSqlNode::RaiseCannotOpenTable(std::string_view name) {
  RaiseStatementError("Unable to open table: \"" + std::string(name) + "\"");
}
void TqrSqlNode::RaiseCannotOpenTableAt(const TqrSqlTokenRef& token) {
  RaiseStatementError("Unable to open table \"" + token.UnquotedAnsiText() + "\" " + token.PositionText());
}
void TqrSqlNode::RaiseInvalidColumnReference(const std::string* detail) {
  RaiseStatementError(detail ? "Invalid column reference:" + *detail : std::string("Invalid column reference"));
}
void TqrSqlNode::RaiseTypeMismatch(std::string_view detail) {
  // The detail is appended as it stands, so it must bring its own separator.
  RaiseStatementError("Type mismatch" + std::string(detail));
}
void TqrSqlNode::RaiseNotImplemented(std::string_view name) {
  RaiseStatementError("Method not implemented:" + std::string(name));
}
void TqrSqlNode::RaiseNotCompatible(const TqrSqlNode& source) const {
  // Throws a plain Exception, so a handler for EqrSqlException does not catch it, unlike the
  // errors above.
  throw Exception(std::string(source.ClassName()) + " not compatible with " + std::string(ClassName()));
}

// ---------------------------------------------------------------------------
// Node list

TqrSqlNodeList::~TqrSqlNodeList() { Clear(); }

void TqrSqlNodeList::Clear() {
  // An owning list frees its items; the other kind just forgets them, because they belong to
  // someone else.
  if (ownsItems_) return qrSqlFreeItems(items_);
  items_.clear();
}

TqrSqlNode* TqrSqlNodeList::Add(TqrSqlNode* node) {
  if (ownsItems_) return qrSqlAppendOwned(items_, node);
  items_.push_back(node);
  return node;
}

void TqrSqlNodeList::Insert(int32_t index, TqrSqlNode* node) {
  // Held from the start when the list owns its items, so a bad index or a failed insert frees the
  // node instead of leaking it.
  qrOwned<TqrSqlNode> held(ownsItems_ ? node : nullptr);
  // An index equal to the count is allowed and appends: with three items 3 is valid and 4 raises.
  if (index < 0 || index > GetCount()) throw EListError(Format("List index out of bounds (%d)", {index}));
  items_.insert(items_.begin() + index, node);
  (void)held.release();
}

TqrSqlNode* TqrSqlNodeList::GetItem(int32_t index) const {
  if (index < 0 || index >= GetCount()) throw EListError(Format("List index out of bounds (%d)", {index}));
  return items_[static_cast<size_t>(index)];
}

// Looks for the very same node by address, not for one with equal content; -1 when absent.
int32_t TqrSqlNodeList::IndexOf(const TqrSqlNode* node) const {
  auto it = std::find(items_.begin(), items_.end(), node);
  return it == items_.end() ? -1 : static_cast<int32_t>(it - items_.begin());
}

void TqrSqlNodeList::Assign(const TqrSqlNode& source) {
  const auto& src = SourceAs<TqrSqlNodeList>(source);
  // Without this test, assigning a list to itself would clear the items it is about to clone.
  if (&src == this) return;
  Clear();
  // Clones are created under Owner(), whereas items read from a stream get the list itself as
  // parent.
  for (TqrSqlNode* item : src.items_) Add(item->Clone(Owner()));
}

bool TqrSqlNodeList::Equals(const TqrSqlNode& other) const {
  return SameClass(other) && qrSqlItemsEqual(items_, static_cast<const TqrSqlNodeList&>(other).items_);
}

void TqrSqlNodeList::LoadFromReader(TqrSqlPSMReader& reader) {
  Clear();
  // ReadCount refuses a count that the remaining bytes cannot hold, so a damaged stream fails
  // before the loop starts.
  int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) Add(reader.ReadNode(this).release());
}

void TqrSqlNodeList::SaveToWriter(TqrSqlPSMWriter& writer) const {
  writer.WriteInteger(GetCount());
  for (TqrSqlNode* item : items_) writer.WriteNode(*item);
}

// Items are joined with a comma and a blank, as in "A, B"; an empty list gives empty text.
std::u16string TqrSqlNodeList::ToString() const {
  std::u16string text;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i) text += u", ";
    text += items_[i]->ToString();
  }
  return text;
}

// Walks a tree with the ordinary Iterate, but lets visit return false to keep the walk out of a
// node's children. The callback returns nothing to Iterate, so the refusal travels through the
// shared mark qrSqlIterateSkip, which names the node to skip.
void qrSqlIteratePruned(TqrSqlNode* root, TqrSqlPrunedVisit visit, void* userData, bool flag) {
  struct Walk {
    TqrSqlPrunedVisit Visit;
    void* UserData;
    static void Step(void* self, TqrSqlNode* node, void*) {
      auto* walk = static_cast<Walk*>(self);
      if (!walk->Visit(walk->UserData, node)) qrSqlIterateSkip = node;
    }
  };
  // A mark left by a node that does not honour it must not reach a later
  // walk (a new node may take the address); an enclosing walk gets its own
  // back.
  struct Restore {
    const TqrSqlNode* Saved = qrSqlIterateSkip;
    // A destructor does this, so the mark is also put back when visit throws.
    ~Restore() { qrSqlIterateSkip = Saved; }
  } restore;
  Walk walk{visit, userData};
  root->Iterate(&Walk::Step, &walk, nullptr, flag);
}

void TqrSqlNodeList::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
  // The list passes the walk to its items without reporting itself to the callback.
  for (TqrSqlNode* item : items_) item->Iterate(callback, userData, data, flag);
}

// ---------------------------------------------------------------------------
// Lock and statement nodes

TqrSqlLockNode::~TqrSqlLockNode() {
  TqrPadlock* padlock = padlock_.exchange(nullptr);
  free(padlock);
}

// Freeing a node between BeginUse and EndUse fails this check while the node is still whole.
void TqrSqlLockNode::BeforeDestruction() {
  QR_CHECK(useCount_.load() == 0, kModule);
  TqrSqlNode::BeforeDestruction();
}

void TqrSqlLockNode::EnsurePadlock() {
  // Once the padlock exists, this load is all that later calls cost.
  if (padlock_.load(std::memory_order_acquire)) return;
  TqrPadlock::LazyLock(padlock_, TqrLockLevel::SqlLockNode);
  // LazyLock returns with the padlock held, but here it is only to be created, so it is released
  // at once.
  padlock_.load()->Unlock();
}

void TqrSqlLockNode::BeginUse() {
  EnsurePadlock();
  PadlockGuard guard(padlock_.load(std::memory_order_acquire));
  useCount_.fetch_add(1);
}

// Ends one BeginUse; the calls must be paired, or BeforeDestruction finds a count other than zero.
void TqrSqlLockNode::EndUse() {
  EnsurePadlock();
  PadlockGuard guard(padlock_.load(std::memory_order_acquire));
  // Checked before subtracting, so an unmatched EndUse fails here and the count does not go below
  // zero.
  QR_CHECK(useCount_.load() > 0, kModule);
  useCount_.fetch_sub(1);
}

TqrSqlRootNode::TqrSqlRootNode(TqrSqlNode* parent) : TqrSqlLockNode(parent) {
  // The node base has already worked out the owner from the parent; here the owner learns of its
  // new sub-statement, which later receives its flags and database.
  if (TqrSqlRootNode* owner = OwningStatement()) owner->subStatements_.push_back(this);
}

// Cuts the links both ways, so neither the owner nor a surviving sub-statement keeps a pointer to
// this statement.
TqrSqlRootNode::~TqrSqlRootNode() {
  if (TqrSqlRootNode* owner = OwningStatement()) DropSubStatement(owner->subStatements_, this);
  // Sub-statements still alive belong to parents other than this statement.
  for (TqrSqlRootNode* sub : subStatements_) sub->owningStatement_ = nullptr;
}

// A statement kind that cannot run yet binds to nothing, has nothing to
// simplify or forget, and refuses to run with a statement error naming its
// class, so a batch holding it prepares and fails only when it gets there.
void TqrSqlRootNode::Bind(bool, TqrSqlContext*) {}
void TqrSqlRootNode::EvaluateValue(TqrSqlContext*, Variant& value) { value = Variant::Null(); }
int32_t TqrSqlRootNode::Execute(TqrSqlContext*, bool&, TqrServerBaseCursor*&, int32_t&, int32_t&) {
  RaiseNotImplemented(ClassName());
}
// The base fails this call and the next instead of answering false, so a statement kind has to
// supply both answers.
bool TqrSqlRootNode::ReferencesTable(std::string_view) { qrSqlAbstractCall(); }
bool TqrSqlRootNode::ReferencesColumn(std::string_view, std::string_view) { qrSqlAbstractCall(); }
bool TqrSqlRootNode::Reduce() { return false; }
void TqrSqlRootNode::Unbind() {}

// Finds the nearest enclosing block and remembers it. The search starts at the parent, so a block
// asked this gets the one around it, not itself.
TqrSqlBlock* TqrSqlRootNode::GetBlock() {
  if (block_) return block_;
  for (TqrSqlNode* n = Parent(); n; n = n->Parent())
    if (n->Is<TqrSqlBlock>()) return block_ = static_cast<TqrSqlBlock*>(n);
  return nullptr;
}

int32_t TqrSqlRootNode::GetParamCount() {
  // A block counts its own parameters, and GetBlock would skip it, hence the separate test.
  // Outside a block the count is 0.
  TqrSqlBlock* block = Is<TqrSqlBlock>() ? static_cast<TqrSqlBlock*>(this) : GetBlock();
  return block ? block->ParamCount() : 0;
}

void TqrSqlRootNode::IncParamCount() {
  TqrSqlBlock* block = Is<TqrSqlBlock>() ? static_cast<TqrSqlBlock*>(this) : GetBlock();
  // Without a block nothing is counted, in step with GetParamCount answering 0.
  if (block) block->IncParamCount();
}

// Sets the flag here and, through subStatements_, on the statements below at any depth. A
// statement created afterwards is not reached by this call.
void TqrSqlRootNode::SetIFlag(bool value) {
  iFlag_ = value;
  for (TqrSqlRootNode* sub : subStatements_) sub->SetIFlag(value);
}

void TqrSqlRootNode::SetBFlag(bool value) {
  bFlag_ = value;
  for (TqrSqlRootNode* sub : subStatements_) sub->SetBFlag(value);
}

// Goes down the same way as the flags, so a whole statement tree works on one database.
void TqrSqlRootNode::SetDatabase(TqrSqlDatabaseProxy* database) {
  database_ = database;
  for (TqrSqlRootNode* sub : subStatements_) sub->SetDatabase(database);
}

// ---------------------------------------------------------------------------
// Result columns

TqrColumn::~TqrColumn() {
  // True for columns made by AddOwned; those made by Add borrow their object.
  if (ownsObject_) free(object_);
}

// An explicit name wins; otherwise the name is the token's text without its quotes.
std::string TqrColumn::GetName() const { return name_.empty() ? nameToken_.UnquotedAnsiText() : name_; }

void TqrColumnList::Append(qrOwned<TqrColumn> column) { qrSqlAppendOwned(columns_, column.release()); }

void TqrColumnList::Add(std::string name, TqrObject* object, TqrSqlTokenRef nameToken) {
  Append(qrOwned<TqrColumn>(create<TqrColumn>(std::move(name), nameToken, object, false)));
}

void TqrColumnList::AddOwned(std::string name, TqrObject* expression, TqrSqlTokenRef nameToken) {
  // Ownership passes in steps: held frees the expression if creating the column throws. Once the
  // column owns it, held must let go before Append, or a failure there would free the expression
  // twice.
  qrOwned<TqrObject> held(expression);
  qrOwned<TqrColumn> column(create<TqrColumn>(std::move(name), nameToken, expression, true));
  (void)held.release();
  Append(std::move(column));
}

void TqrColumnList::Clear() { qrSqlFreeItems(columns_); }

// Case is ignored, and of several columns with the same name the first is found.
int32_t TqrColumnList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (qrSameText(columns_[i]->GetName(), name)) return static_cast<int32_t>(i);
  return -1;
}

TqrColumn& TqrColumnList::GetColumn(int32_t index) const {
  if (index < 0 || index >= GetCount()) throw EListError(Format("List index out of bounds (%d)", {index}));
  return *columns_[static_cast<size_t>(index)];
}

TqrSqlColumnListOwner::TqrSqlColumnListOwner(TqrSqlNode* parent)
    : TqrSqlRootNode(parent), columns_(create<TqrColumnList>()) {}

// ---------------------------------------------------------------------------
// Named-column nodes

void TqrSqlColumn::Assign(const TqrSqlNode& source) { name_.Copy(SourceAs<TqrSqlColumn>(source).name_); }

// Names are compared ignoring case, so Id and ID are equal columns.
bool TqrSqlColumn::Equals(const TqrSqlNode& other) const {
  return SameClass(other) && qrSameText(name_.Get(), static_cast<const TqrSqlColumn&>(other).name_.Get());
}

void TqrSqlColumn::LoadFromReader(TqrSqlPSMReader& reader) { name_.Set(reader.ReadAnsiString()); }
void TqrSqlColumn::SaveToWriter(TqrSqlPSMWriter& writer) const { writer.WriteAnsiString(name_.Get()); }
// Starts with a blank, unlike the text of an insert item.
std::u16string TqrSqlColumn::ToString() const { return u" " + qrSqlQuoteName(name_.Get()); }

void TqrSqlColumn::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

void TqrSqlBaseColumn::LoadFromReader(TqrSqlPSMReader& reader) {
  // The table name comes first in the stream, as SaveToWriter puts it; the two methods must keep
  // the same order.
  table_.Set(reader.ReadAnsiString());
  column_.Set(reader.ReadAnsiString());
}

void TqrSqlBaseColumn::SaveToWriter(TqrSqlPSMWriter& writer) const {
  writer.WriteAnsiString(table_.Get());
  writer.WriteAnsiString(column_.Get());
}

void TqrSqlBaseColumn::CopyNames(const TqrSqlBaseColumn& source) {
  column_.Copy(source.column_);
  table_.Copy(source.table_);
}

bool TqrSqlBaseColumn::NamesEqual(const TqrSqlBaseColumn& other) const {
  // Both parts must match, so T.Id and a bare Id are different here even when they mean the same
  // column.
  return qrSameText(column_.Get(), other.column_.Get()) && qrSameText(table_.Get(), other.table_.Get());
}

void TqrSqlInsertItem::Assign(const TqrSqlNode& source) { name_.Copy(SourceAs<TqrSqlInsertItem>(source).name_); }

bool TqrSqlInsertItem::Equals(const TqrSqlNode& other) const {
  return SameClass(other) && qrSameText(name_.Get(), static_cast<const TqrSqlInsertItem&>(other).name_.Get());
}

void TqrSqlInsertItem::LoadFromReader(TqrSqlPSMReader& reader) { name_.Set(reader.ReadAnsiString()); }
void TqrSqlInsertItem::SaveToWriter(TqrSqlPSMWriter& writer) const { writer.WriteAnsiString(name_.Get()); }
std::u16string TqrSqlInsertItem::ToString() const { return qrSqlQuoteName(name_.Get()); }

void TqrSqlInsertItem::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

void TqrSqlInsertItem::DefineColumn(TqrSqlColumnListOwner& owner) {
  // An insert column has a name but no expression behind it, hence the null object.
  owner.Columns().Add(name_.Get(), nullptr, name_.Token());
}

// ---------------------------------------------------------------------------
// Text routines

std::u16string qrSqlWiden(std::string_view bytes) {
  std::u16string text(bytes.size(), u'\0');
  // The cast keeps bytes above 127 positive. Where char is signed, byte 0xE9 would otherwise
  // become 0xFFE9 instead of 0x00E9.
  for (size_t i = 0; i < bytes.size(); ++i) text[i] = static_cast<unsigned char>(bytes[i]);
  return text;
}

std::u16string qrSqlQuoteName(std::string_view name) {
  std::u16string wide = qrSqlWiden(name);
  // Every statement's text names its columns through here, so no token list
  // (a 64 KiB page) is built for the one word.
  int kind = TqrSQLTokenizer().WholeTokenKind(wide);
  // A name stays bare when the whole of it is one identifier or a non-reserved keyword. Others,
  // such as Order Date with its blank or a reserved word, get double quotes so that the text
  // parses again.
  if (kind == tkIdentifier || (kind >= tkFirstNonReserved && kind <= tkLastKind)) return wide;
  return u"\"" + wide + u"\"";
}

// Names a field type for display, with a leading blank. Type 11 with 2 decimals gives " FLOAT(2)",
// type 28 with 10 units and 2 decimals " DECIMAL(10, 2)".
std::string qrSqlFieldTypeText(int fieldType, int32_t decimals, int32_t units) {
  // The position in the array is the type's number, so entries must not be reordered.
  static const char* const kNames[31] = {
      " BOOL",   " CHAR",      " NCHAR",      " TINYINT",    " WORD",     " DWORD",  " SHORTINT", " SMALLINT",
      " INT",    " LARGEINT",  " AUTOINC",    " FLOAT",      " REAL",     " EXTENDED", " MONEY",  " DATE",
      " TIME",   " DATETIME",  " INTERVAL",   " BLOB",       " TEXT",     " IMAGE",  " BYTEARRAY", " SHORTSTRING",
      " NULLSTRING", " NVARCHAR", " RECREV", " GUID",       " DECIMAL",  " NTEXT",  " FMTBCD"};
  // A number outside the table gives empty text instead of reading past the array.
  if (fieldType < 0 || fieldType > 30) return {};
  std::string text = kNames[fieldType];
  if (fieldType >= 11 && fieldType <= 14 && decimals != 0) text += Format("(%d)", {decimals});
  if (fieldType >= 23 && fieldType <= 25) text += Format("(%d)", {units});
  if (fieldType == 28 || fieldType == 30) text += Format("(%d, %d)", {units, decimals});
  return text;
}

// Gives the type as a column definition spells it, which differs from qrSqlFieldTypeText in
// several names. Types 28 and 30 both read DECIMAL, so this text does not tell them apart.
std::string qrSqlTypeDefinitionText(int fieldType, int32_t decimals, int32_t size) {
  static const char* const kNames[31] = {
      " BOOLEAN", " SINGLECHAR", " NSINGLECHAR", " BYTE", " WORD", " DWORD", " SHORTINT", " SMALLINT",
      " INTEGER", " BIGINT", " AUTOINC", " FLOAT", " REAL", " EXTENDED", " MONEY", " DATE",
      " TIME", " TIMESTAMP", " INTERVAL", " BLOB", " TEXT", " IMAGE", " BYTEARRAY", " SHORTSTRING",
      " CHAR", " NCHAR", " RECREV", " GUID", " DECIMAL", " NTEXT", " DECIMAL"};
  if (fieldType < 0 || fieldType > 30) return {};
  std::string text = kNames[fieldType];
  switch (static_cast<TqrFieldType>(fieldType)) {
    case TqrFieldType::qrtSingle:
      if (decimals != 0) text += Format("(%d)", {decimals});
      break;
    case TqrFieldType::qrtNullString:
    case TqrFieldType::qrtWideString:
      // For these two types decimals tells fixed from varying length: type 24 with size 20 gives "
      // VARCHAR(20)" for decimals 0 and " CHAR(20)" for decimals 1.
      if (decimals <= 0) text = fieldType == 24 ? " VARCHAR" : " NVARCHAR";
      text += Format("(%d)", {size});
      break;
    case TqrFieldType::qrtShortString:
    case TqrFieldType::qrtByteArray:
      text += Format("(%d)", {size});
      break;
    case TqrFieldType::qrtBCD:
    case TqrFieldType::qrtFmtBCD:
      text += Format("(%d, %d)", {size, decimals});
      break;
    default:
      break;
  }
  return text;
}

std::u16string qrSqlQuoteWideString(std::u16string_view text) {
  std::u16string out = u"'";
  for (char16_t c : text) {
    out += c;
    // An apostrophe inside the literal is doubled, as SQL requires: it's becomes 'it''s'.
    if (c == u'\'') out += c;
  }
  return out + u"'";
}

std::u16string qrSqlQualifiedName(std::string_view database, std::string_view name) {
  return database.empty() ? qrSqlQuoteName(name) : qrSqlQuoteName(database) + u"." + qrSqlQuoteName(name);
}

std::u16string qrSqlQuoteString(std::string_view text) {
  std::u16string out = u"'";
  for (char c : text) {
    // Widened through unsigned char for the same reason as in qrSqlWiden.
    out += static_cast<char16_t>(static_cast<unsigned char>(c));
    if (c == '\'') out += u'\'';
  }
  return out + u"'";
}

const char* qrSqlDateTimeFieldName(int code) {
  static const char* const kNames[] = {"Unspec", "YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};
  // An unknown code falls back to "Unspec", so the result is a valid string for any input.
  return code >= 0 && code <= 6 ? kNames[code] : kNames[0];
}

// Replaces characters outside the list with an underscore, so a/b:c becomes a_b_c. It works byte
// by byte and keeps the length; a two-byte UTF-8 character becomes two underscores, and different
// names can end up the same.
std::string qrSqlSanitizeName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    bool keep = c == ' ' || c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '(' || c == ')' ||
                c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == '@' || (c >= 'A' && c <= 'Z') ||
                (c >= 'a' && c <= 'z') || c == '[' || c == ']' || c == '^' || c == '_' || c == '{' || c == '}' ||
                c == '~';
    if (!keep) c = '_';
  }
  return out;
}

std::string qrSqlStripQuotes(std::string_view text) {
  // Strips one pair of equal quotes around the text. The size test keeps a single quote character
  // from counting as both ends.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
    return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

// Positions count from 1 so that 0 can mean not found: b in "abc" is at 2.
int32_t qrSqlCharPos(char c, std::string_view text) {
  size_t at = text.find(c);
  return at == std::string_view::npos ? 0 : static_cast<int32_t>(at + 1);
}

void qrSqlSplitAtChar(char c, std::string_view text, std::string& before, std::string& after) {
  size_t at = text.find(c);
  // Without the separator the whole text goes to after, which suits an optional qualifier: "db.t"
  // gives db and t, a bare "t" gives an empty before and t.
  if (at == std::string_view::npos) {
    before.clear();
    after = std::string(text);
    return;
  }
  // Text must not point into before, which is overwritten while text is still needed. The split is
  // at the first separator, so "a.b.c" gives a and b.c.
  before = std::string(text.substr(0, at));
  after = std::string(text.substr(at + 1));
}

bool qrSqlIsReservedWordA(std::string_view word) { return IsReservedWord(qrSqlWiden(word)); }

void qrSqlCheckGlobalTempName(const TqrSqlTokenRef& nameToken) {
  // rfind with position 0 can match just at the start, which makes it a prefix test.
  if (nameToken.UnquotedAnsiText().rfind("###", 0) != 0)
    qrSqlRaiseAtToken(qrErrInvalidTableName, "The name of a global temporary table must start with a ### prefix",
                      nameToken.List, nameToken.Index);
}

void qrSqlCheckLocalTempName(const TqrSqlTokenRef& nameToken) {
  // One leading # satisfies the test, which covers the ## form as well.
  if (nameToken.UnquotedAnsiText().rfind('#', 0) != 0)
    qrSqlRaiseAtToken(qrErrInvalidTableName,
                      "The name of a local temporary table must start with either a # or a ## prefix", nameToken.List,
                      nameToken.Index);
}

// ---------------------------------------------------------------------------
// Stream writer

void TqrSqlPSMWriter::Put(const void* bytes, size_t count) {
  // Without a target no bytes go out, so a writer can produce a listing alone. The count test also
  // keeps the null data() of an empty view away from the target.
  if (target_ && count) target_->WriteBuffer(bytes, static_cast<int32_t>(count));
}

void TqrSqlPSMWriter::Line(const std::string& text) {
  if (!listing_) return;
  // Two blanks per nesting level, so that child nodes stand indented under their parent.
  listing_->append(2 * static_cast<size_t>(level_), ' ');
  *listing_ += text;
  *listing_ += '\n';
}

int32_t TqrSqlPSMWriter::Length(size_t n) {
  // The limit is 1073741823 characters. Wide text takes two bytes each, 2147483646 in all, which
  // still fits the signed 32-bit count used by Put.
  if (n > 0x7FFFFFFFu / 2) throw EqrSqlException(qrErrStreamVersion, "Text too long for a statement-tree stream");
  return static_cast<int32_t>(n);
}

void TqrSqlPSMWriter::WriteBoolean(bool value) {
  uint8_t b = value ? 1 : 0;
  Put(&b, 1);
  Line(value ? "bool 1" : "bool 0");
}

void TqrSqlPSMWriter::WriteByte(uint8_t value) {
  Put(&value, 1);
  Line("byte " + std::to_string(value));
}

void TqrSqlPSMWriter::WriteInteger(int32_t value) {
  uint8_t b[4];
  // The byte order is fixed whatever the machine: 258 is stored as 02 01 00 00.
  qrPutLE32(b, static_cast<uint32_t>(value));
  Put(b, 4);
  Line("int " + std::to_string(value));
}

void TqrSqlPSMWriter::WriteInt64(int64_t value) {
  uint8_t b[8];
  qrPutLE64(b, static_cast<uint64_t>(value));
  Put(b, 8);
  Line("int64 " + std::to_string(value));
}

// Stores a 4-byte length and then the bytes, with no terminator: "Id" becomes 02 00 00 00 49 64.
void TqrSqlPSMWriter::WriteAnsiString(std::string_view text) {
  uint8_t b[4];
  qrPutLE32(b, static_cast<uint32_t>(Length(text.size())));
  Put(b, 4);
  Put(text.data(), text.size());
  Line("ansi \"" + qrSqlEscapedText(qrSqlWiden(text)) + "\"");
}

void TqrSqlPSMWriter::WriteWideString(std::u16string_view text) {
  uint8_t b[4];
  // The length counts UTF-16 units, not bytes, and ReadWideString doubles it again: "Id" is stored
  // as 02 00 00 00 49 00 64 00.
  qrPutLE32(b, static_cast<uint32_t>(Length(text.size())));
  Put(b, 4);
  std::string bytes(text.size() * 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) qrPutLE16(reinterpret_cast<uint8_t*>(&bytes[2 * i]), text[i]);
  Put(bytes.data(), bytes.size());
  Line("wide \"" + qrSqlEscapedText(text) + "\"");
}

void TqrSqlPSMWriter::WriteShortString(std::string_view text) {
  // The length has a single byte, so longer text cannot be represented.
  QR_CHECK(text.size() <= 255, kModule);
  uint8_t n = static_cast<uint8_t>(text.size());
  Put(&n, 1);
  Put(text.data(), text.size());
  Line("short \"" + qrSqlEscapedText(qrSqlWiden(text)) + "\"");
}

// Writes the header and then lets the node save its own fields, which may call back here for
// children. A version 2 TqrSqlINSERT starts with FF, 02 00 00 00, 0C and the twelve letters of its
// name.
void TqrSqlPSMWriter::WriteNode(const TqrSqlNode& node) {
  std::string_view name = node.ClassName();
  QR_CHECK(name.size() <= 255, kModule);
  int32_t version = node.GetStreamVersion();
  // The leading 255 tells ReadNode that a version follows; older streams have the name's length in
  // this place.
  uint8_t head[5] = {255};
  qrPutLE32(head + 1, static_cast<uint32_t>(version));
  Put(head, 5);
  uint8_t n = static_cast<uint8_t>(name.size());
  Put(&n, 1);
  Put(name.data(), name.size());
  Line("node " + std::string(name) + " v" + std::to_string(version));
  ++level_;
  try {
    node.SaveToWriter(*this);
  } catch (...) {
    // The level is also restored on failure, so later lines of the listing keep their indent.
    --level_;
    throw;
  }
  --level_;
}

void TqrSqlPSMWriter::WriteOptionalNode(const TqrSqlNode* node) {
  WriteBoolean(node != nullptr);
  if (node) WriteNode(*node);
}

// ---------------------------------------------------------------------------
// Stream reader

namespace {

[[noreturn]] void RaiseTruncated() { throw EqrSqlException(qrErrStreamVersion, "Statement-tree stream truncated"); }

}  // namespace

int64_t TqrSqlPSMReader::BytesLeft() {
  int64_t left = source_->GetSize() - source_->GetPosition();
  // A position beyond the end counts as nothing left, so the size checks need not deal with
  // negative numbers.
  return left > 0 ? left : 0;
}

void TqrSqlPSMReader::Take(void* buffer, int64_t count) {
  if (count > BytesLeft()) RaiseTruncated();
  // A source that delivers fewer bytes than it announced also raises, so callers do not go on with
  // a half-filled buffer.
  if (count > 0 && source_->Read(buffer, static_cast<int32_t>(count)) != count) RaiseTruncated();
}

bool TqrSqlPSMReader::ReadBoolean() { return ReadByte() != 0; }

uint8_t TqrSqlPSMReader::ReadByte() {
  uint8_t b;
  Take(&b, 1);
  return b;
}

int32_t TqrSqlPSMReader::ReadInteger() {
  uint8_t b[4];
  Take(b, 4);
  return static_cast<int32_t>(qrGetLE32(b));
}

int64_t TqrSqlPSMReader::ReadInt64() {
  uint8_t b[8];
  Take(b, 8);
  return static_cast<int64_t>(qrGetLE64(b));
}

std::string TqrSqlPSMReader::ReadAnsiString() {
  int32_t n = ReadInteger();
  // A zero or negative length is read as empty text.
  if (n <= 0) return {};
  // Tested before the string is allocated, so a damaged length cannot demand up to 2 GB of memory.
  if (n > BytesLeft()) RaiseTruncated();
  std::string text(static_cast<size_t>(n), '\0');
  Take(text.data(), n);
  return text;
}

std::u16string TqrSqlPSMReader::ReadWideString() {
  int32_t n = ReadInteger();
  if (n <= 0) return {};
  // Doubled in 64 bits, because twice a large 32-bit length would overflow.
  if (2 * int64_t{n} > BytesLeft()) RaiseTruncated();
  std::string bytes(2 * static_cast<size_t>(n), '\0');
  Take(bytes.data(), 2 * int64_t{n});
  std::u16string text(static_cast<size_t>(n), u'\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = qrGetLE16(reinterpret_cast<const uint8_t*>(&bytes[2 * i]));
  return text;
}

std::string TqrSqlPSMReader::ReadShortString() {
  uint8_t n = ReadByte();
  std::string text(n, '\0');
  Take(text.data(), n);
  return text;
}

int32_t TqrSqlPSMReader::ReadCount(int32_t minItemBytes) {
  int32_t n = ReadInteger();
  // Each item needs at least minItemBytes: a count of 1000 at 6 bytes each with 100 bytes left is
  // refused. The product is formed in 64 bits so that it cannot overflow.
  if (n < 0 || int64_t{n} * minItemBytes > BytesLeft())
    throw EqrSqlException(qrErrStreamVersion, "Invalid count in statement-tree stream");
  return n;
}

// Reads one header, creates the named class under parent and has it load its fields, which may
// call back here for children. The result belongs to the caller; a failure on the way frees the
// partly loaded node.
qrOwned<TqrSqlNode> TqrSqlPSMReader::ReadNode(TqrSqlNode* parent, const ClassInfo* required) {
  // Nested nodes are read by recursion, so the limit keeps a damaged stream from exhausting the
  // stack.
  if (depth_ >= kSqlStreamMaxDepth)
    throw EqrSqlException(qrErrStreamVersion, "Statement-tree stream nested too deeply");
  int32_t version = 1;
  uint8_t first = ReadByte();
  if (first == 255) {
    version = ReadInteger();
  } else {
    // An older stream: the byte was the length of the class name.
    source_->Seek(-1, soCurrent);
  }
  std::string name = ReadShortString();
  if (required) {
    const ClassInfo* cls = qrPSMFindClass(name);
    // Refused before the node is created. An unknown name passes this test and is reported by
    // qrPSMCreateNode with its own message.
    if (cls && !cls->InheritsFrom(*required))
      throw EqrSqlException(qrErrStreamVersion,
                            Format("Unexpected node %s in statement-tree stream", {std::string(cls->Name())}));
  }
  qrOwned<TqrSqlNode> node(qrPSMCreateNode(name, parent));
  // version_ belongs to the node being loaded. A child may have another version, so the parent's
  // must be back before the parent reads its remaining fields.
  int32_t saved = version_;
  version_ = version;
  ++depth_;
  try {
    node->LoadFromReader(*this);
  } catch (...) {
    // Depth and version are put back on the error path too, so the reader's state matches the
    // enclosing node again.
    --depth_;
    version_ = saved;
    throw;
  }
  --depth_;
  version_ = saved;
  return node;
}

qrOwned<TqrSqlNode> TqrSqlPSMReader::ReadOptionalNode(TqrSqlNode* parent, const ClassInfo* required) {
  // The counterpart of WriteOptionalNode: one byte says whether a node follows, and null stands
  // for none.
  if (!ReadBoolean()) return nullptr;
  return ReadNode(parent, required);
}

// ---------------------------------------------------------------------------
// Class registry

namespace {

// The class record gives the identity for registering and removing; the factory makes a node under
// a given parent.
struct RegisteredNodeClass {
  const ClassInfo* cls;
  TqrSqlNodeFactory factory;
};

// Sorted by name, ASCII case folded; made by the first registration and
// freed with the last class.
std::vector<std::pair<std::string, RegisteredNodeClass>>* gNodeClasses = nullptr;

// Gives the first entry not below name, which may be a different name or the end, so callers
// compare it. The registry must exist.
auto FindEntry(std::string_view name) {
  return std::lower_bound(gNodeClasses->begin(), gNodeClasses->end(), name,
                          [](const auto& e, std::string_view n) { return qrCompareIdent(e.first, n) < 0; });
}

const RegisteredNodeClass* FindRegistered(std::string_view name) {
  if (!gNodeClasses) return nullptr;
  auto it = FindEntry(name);
  return it != gNodeClasses->end() && qrSameText(it->first, name) ? &it->second : nullptr;
}

}  // namespace

// Adds a class under its name. The vector is changed without a lock here, so registration has to
// be finished before other threads read streams.
void qrPSMRegisterClass(const ClassInfo& cls, TqrSqlNodeFactory factory) {
  if (!gNodeClasses) gNodeClasses = new std::vector<std::pair<std::string, RegisteredNodeClass>>();
  // The same class twice is an error, found by identity across all entries.
  for (const auto& e : *gNodeClasses)
    if (e.second.cls == &cls) throw Exception("Class already registered");
  auto it = FindEntry(cls.Name());
  // Another class already holding this name, ignoring case, keeps it, and the new one is silently
  // left out.
  if (it != gNodeClasses->end() && qrSameText(it->first, cls.Name())) return;
  // The insertion point came from the binary search, so the order that search relies on is kept.
  gNodeClasses->insert(it, {std::string(cls.Name()), RegisteredNodeClass{&cls, factory}});
}

void qrPSMUnregisterClass(const ClassInfo& cls) {
  if (!gNodeClasses) return;
  // Removal goes by identity, so a class that was left out for its name does not take away the
  // entry of the class holding it.
  std::erase_if(*gNodeClasses, [&](const auto& e) { return e.second.cls == &cls; });
  if (gNodeClasses->empty()) {
    delete gNodeClasses;
    gNodeClasses = nullptr;
  }
}

const ClassInfo* qrPSMFindClass(std::string_view name) {
  const RegisteredNodeClass* r = FindRegistered(name);
  return r ? r->cls : nullptr;
}

// Looks up the factory and calls it; the raw result belongs to the caller, as ReadNode shows by
// wrapping it at once.
TqrSqlNode* qrPSMCreateNode(std::string_view className, TqrSqlNode* parent) {
  const RegisteredNodeClass* r = FindRegistered(className);
  if (!r)
    throw EqrSqlException(qrErrStreamVersion,
                          Format("Type %s is not registered with the PSM streaming system", {className}));
  return r->factory(parent);
}

namespace {

using SqlBaseClasses = TqrSqlNodeClasses<TqrSqlBlock, TqrSqlColumn, TqrSqlInsertItem, TqrSqlNodeList,
                                         TqrSqlSetPasswords, TqrSqlStatementBlock>;

}  // namespace

// Until these classes are registered, a stream holding a block, column or list fails in
// qrPSMCreateNode.
void qrRegisterSqlBase() { SqlBaseClasses::Register(); }
void qrUnregisterSqlBase() { SqlBaseClasses::Unregister(); }

}  // namespace qr
