// Query nodes (see qrsqlTableExp.h).
#include "sql/tree/qrsqlTableExp.h"
#include "foundation/consistency_check.h"
#include "foundation/qrllUtils.h"
#include <string>

namespace qr {

namespace {

// The two VALUES list Add methods pass this name to QR_CHECK.
constexpr const char* kTableExpModule = "QuarlDB2/qrsqlTableExp";

// Quotes the name for the SQL text. BaseColumnText below writes its names without quotes.
std::u16string NameText(const TqrSqlName& name) { return qrSqlQuoteName(name.Get()); }

// The table and column names of a TqrSqlBaseColumn, compared ignoring case.
template <class N>
TqrSqlField<N> BaseTableField() {
  // The five callbacks save, load, compare, copy and alter the name. Save and Load must stay
  // mirror images, or a stored tree no longer reads back. The comparison ignores case, so "Orders"
  // equals "ORDERS", while the copy keeps the spelling of its source. The last callback appends a
  // character, turning "T" into "T0", which no longer compares equal to "T".
  return {"Table",
          [](const N& n, TqrSqlPSMWriter& w) { w.WriteAnsiString(n.GetTableName()); },
          [](N& n, TqrSqlPSMReader& r) { n.SetTableName(r.ReadAnsiString()); },
          [](const N& a, const N& b) { return qrSameText(a.GetTableName(), b.GetTableName()); },
          [](N& to, const N& from) { to.SetTableName(from.GetTableName()); },
          [](N& n) { n.SetTableName(n.GetTableName() + "0"); }};
}
template <class N>
TqrSqlField<N> BaseColumnField() {
  // The same five callbacks as for the table name, going through the column accessors.
  return {"Column",
          [](const N& n, TqrSqlPSMWriter& w) { w.WriteAnsiString(n.GetColumnName()); },
          [](N& n, TqrSqlPSMReader& r) { n.SetColumnName(r.ReadAnsiString()); },
          [](const N& a, const N& b) { return qrSameText(a.GetColumnName(), b.GetColumnName()); },
          [](N& to, const N& from) { to.SetColumnName(from.GetColumnName()); },
          [](N& n) { n.SetColumnName(n.GetColumnName() + "0"); }};
}

// " [table.]column", neither part quoted.
std::u16string BaseColumnText(const TqrSqlBaseColumn& c) {
  // An empty table name also drops the dot: table T and column C give " T.C", column C alone gives
  // " C". The leading space lets callers append the text straight after a keyword such as " GROUP
  // BY".
  std::string table = c.GetTableName();
  return qrSqlWiden(" " + (table.empty() ? std::string() : table + ".") + c.GetColumnName());
}

}  // namespace

// A parameter without an expression gives empty text, so in an argument list its place between the
// commas stays blank.
std::u16string TqrSqlExecParm::ToString() const { return Expression ? Expression->ToString() : std::u16string(); }

// ---------------------------------------------------------------------------
// GROUP BY and ORDER BY

std::span<const TqrSqlField<TqrSqlGroupColumn>> TqrSqlGroupColumn::Fields() {
  using N = TqrSqlGroupColumn;
  // Built once, on the first call, and shared by all nodes of the class; the accessors receive the
  // node as a parameter, so the table holds no state of its own.
  static const TqrSqlField<N> fields[] = {
      BaseTableField<N>(),
      BaseColumnField<N>(),
      qrSqlChildField<&N::CompareFlags, qrSqlOptional>("CompareFlags"),
      qrSqlInt32Field<&N::LocaleId>("LocaleId"),
      qrSqlTextField<&N::LocaleName, true>("LocaleName"),
  };
  return fields;
}

std::u16string TqrSqlGroupColumn::ToString() const {
  // The collation follows the column directly. The locale name, the locale number and the optional
  // flags go to one helper, which forms the text from them.
  return BaseColumnText(*this) + qrSqlCollationText(LocaleName.Get(), LocaleId, CompareFlags.get());
}

// Unlike ToString this has no leading space and no collation: "T.C", or "C" when no table is
// named.
std::string TqrSqlGroupColumn::GetQualifiedName() const {
  std::string table = GetTableName();
  return table.empty() ? GetColumnName() : table + "." + GetColumnName();
}

std::span<const TqrSqlField<TqrSqlOrderColumn>> TqrSqlOrderColumn::Fields() {
  using N = TqrSqlOrderColumn;
  // No collation fields here: for ORDER BY the collation belongs to TqrSqlOrderItem, which can
  // also sort by a position and then has no column node.
  static const TqrSqlField<N> fields[] = {BaseTableField<N>(), BaseColumnField<N>()};
  return fields;
}

std::u16string TqrSqlOrderColumn::ToString() const { return BaseColumnText(*this); }

std::span<const TqrSqlField<TqrSqlOrderItem>> TqrSqlOrderItem::Fields() {
  using N = TqrSqlOrderItem;
  // Version 1 can only hold an item with a column.
  TqrSqlField<N> column = qrSqlChildField<&N::Column, qrSqlOptional>("Column");
  // The version 1 branch dereferences Column without a test, so an item that has just a Position
  // must be saved with stream version 2 or later.
  column.Save = [](const N& n, TqrSqlPSMWriter& w) {
    if (n.GetStreamVersion() >= 2)
      w.WriteOptionalNode(n.Column.get());
    else
      w.WriteNode(*n.Column);
  };
  // The choice must match Save: the optional form from version 2 on, the plain node before.
  // ReadOptionalNode is given the expected class and answers a base pointer, so ownership is
  // released and taken up again under the derived type. A missing node becomes a null Column.
  column.Load = [](N& n, TqrSqlPSMReader& r) {
    n.Column = r.Version() >= 2 ? qrOwned<TqrSqlOrderColumn>(static_cast<TqrSqlOrderColumn*>(
                                      r.ReadOptionalNode(&n, &TqrSqlOrderColumn::StaticClass()).release()))
                                : r.ReadNodeOf<TqrSqlOrderColumn>(&n);
  };
  // Column is copied into the table here, so its Save and Load have to be replaced before this
  // line. The table is initialised on the first call; a change made to the local afterwards would
  // have no effect.
  static const TqrSqlField<N> fields[] = {
      column,
      qrSqlBoolField<&N::Descending>("Descending"),
      qrSqlInt32Field<&N::Position>("Position"),
      qrSqlBoolField<&N::IgnoreCase>("IgnoreCase"),
      qrSqlChildField<&N::CompareFlags, qrSqlOptional>("CompareFlags"),
      qrSqlInt32Field<&N::LocaleId>("LocaleId"),
      qrSqlInt32Field<&N::NullOrder>("NullOrder"),
      qrSqlTextField<&N::CollationName, true>("CollationName"),
  };
  return fields;
}

std::u16string TqrSqlOrderItem::ToString() const {
  // Indexed by NullOrder, so the entries must stay in the order of the enumeration's values.
  static const char16_t* const kNulls[] = {u" NULLS FIRST", u" NULLS LAST", u" NULLS AS ASCEND", u" NO NULLS",
                                           u" NULLS ONLY"};
  // A null Column means sorting by select-list position: Position 2 gives " 2". With Descending
  // set and NullOrder 1, " DESC NULLS LAST" ends the item.
  std::u16string text = Column ? Column->ToString() : qrSqlWiden(" " + std::to_string(Position));
  // In the order the grammar reads them: collation, IGNORE CASE, direction,
  // nulls.
  text += qrSqlCollationText(CollationName.Get(), LocaleId, CompareFlags.get());
  if (IgnoreCase) text += u" IGNORE CASE";
  // The direction is written even when it is ascending, so the text does not depend on a default.
  text += Descending ? u" DESC" : u" ASC";
  // The bound keeps larger values from reading past the table; such a value adds no text.
  if (NullOrder <= NullsOnly) text += kNulls[NullOrder];
  return text;
}

// ---------------------------------------------------------------------------
// Select list

std::span<const TqrSqlField<TqrSqlSelection>> TqrSqlSelection::Fields() {
  using N = TqrSqlSelection;
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Expression, qrSqlRequired>("Expression"),
      qrSqlChildField<&N::AsColumn, qrSqlOptional>("AsColumn"),
  };
  return fields;
}

std::u16string TqrSqlSelection::ToString() const {
  // A select item is a condition held as one parenthesised factor; written
  // with its parentheses it would read back one level deeper.
  std::u16string text;
  // SingleFactor answers null when the expression is more than one factor; the text then comes
  // from the whole expression.
  TqrSqlFac* single = Expression ? Expression->SingleFactor() : nullptr;
  // A negated factor must not take this path: the negation is held by the factor, and writing just
  // its operand would lose it.
  if (single && single->Is<TqrSqlFacCond>() && !single->Negated && single->Operand())
    text = u" " + single->Operand()->ToString();
  else if (Expression)
    text = Expression->ToString();
  if (AsColumn) text += u" AS" + AsColumn->ToString();
  return text;
}

// Finds the column behind a select item, looking through parentheses: A and ((A)) both answer A's
// node. A negated factor, a compound expression or another kind of factor answers null. The node
// stays owned by the tree.
TqrSqlFieldRef* qrSqlSelectedColumn(TqrSqlSimpleExpression* expression) {
  // Each round peels off one level of parentheses. The limit of 64 rounds bounds the work: a
  // column inside 63 levels is still found, one inside 64 answers null and is treated as an
  // expression.
  for (int depth = 0; expression && depth < 64; ++depth) {
    TqrSqlFac* single = expression->SingleFactor();
    if (!single || single->Negated) return nullptr;
    if (single->Is<TqrSqlFacColumn>()) return static_cast<TqrSqlFacColumn*>(single)->Node.get();
    if (!single->Is<TqrSqlFacCond>()) return nullptr;
    TqrSqlNode* operand = single->Operand();
    if (!operand || !operand->Is<TqrSqlCondExp>()) return nullptr;
    // BareExpression may answer null, which ends the loop and gives null as well.
    expression = static_cast<TqrSqlCondExp*>(operand)->BareExpression();
  }
  return nullptr;
}

// Adds this item to the owner's column list under a name that is unique there. The AS name comes
// first, then the field name of a plain column, then "EXPR". Items must be defined in select-list
// order, because the earlier of two equal names keeps it unchanged.
void TqrSqlSelection::DefineColumn(TqrSqlColumnListOwner& owner) {
  std::string name;
  if (AsColumn) {
    name = AsColumn->GetColumnName();
  } else {
    TqrSqlFieldRef* column = qrSqlSelectedColumn(Expression.get());
    name = column ? column->GetFieldName() : "EXPR";
  }
  name = qrMakeIdentifier(name);
  std::string candidate = name;
  // Numbering starts at 2, since the unnumbered name counts as the first: three unnamed
  // expressions become EXPR, EXPR_2 and EXPR_3, provided those names are free.
  for (int n = 2; owner.Columns().Contains(candidate); ++n) {
    std::string suffix = "_" + std::to_string(n);
    // The suffix is added to the original name, not to the last candidate, so suffixes do not pile
    // up. The name is cut so that the result stays within 128 bytes: "_2" leaves room for 126 of
    // them, "_10" for 125.
    candidate = name.substr(0, 128 - suffix.size()) + suffix;
  }
  // The list gets a plain pointer to the expression, which this item goes on holding. Without an
  // AS name the token reference is empty.
  owner.Columns().Add(candidate, Expression.get(), AsColumn ? AsColumn->ColumnToken() : TqrSqlTokenRef{});
}

// ---------------------------------------------------------------------------
// FROM items and joins

std::span<const TqrSqlField<TqrSqlUsingItem>> TqrSqlUsingItem::Fields() {
  static const TqrSqlField<TqrSqlUsingItem> fields[] = {qrSqlTextField<&TqrSqlUsingItem::Name, false>("Name")};
  return fields;
}

std::u16string TqrSqlUsingItem::ToString() const { return u" " + NameText(Name); }

TqrSqlTableRef::TqrSqlTableRef(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {}
// Frees the arguments from the last to the first, while the other members still exist; the
// vector's own destructor promises no such order.
TqrSqlTableRef::~TqrSqlTableRef() {
  while (!Arguments.empty()) Arguments.pop_back();
}

// Wraps the expression in a parameter and appends it. The expression's parent becomes the owner
// node, not the wrapper. A null expression is accepted and still takes up a place, so later
// arguments keep their positions.
void qrSqlAddExecParm(std::vector<qrOwned<TqrSqlExecParm>>& list, TqrSqlSimpleExpression* expression,
                      TqrSqlNode* owner) {
  qrOwned<TqrSqlExecParm> parm(qr::create<TqrSqlExecParm>(expression));
  if (expression) expression->SetParent(owner);
  list.push_back(std::move(parm));
}

std::u16string qrSqlExecParmsText(const std::vector<qrOwned<TqrSqlExecParm>>& list) {
  std::u16string text;
  for (size_t i = 0; i < list.size(); ++i) text += (i ? u", " : u"") + list[i]->ToString();
  return text;
}

void TqrSqlTableRef::AddArgument(TqrSqlSimpleExpression* expression) { qrSqlAddExecParm(Arguments, expression, this); }

std::span<const TqrSqlField<TqrSqlTableRef>> TqrSqlTableRef::Fields() {
  using N = TqrSqlTableRef;
  // One node class covers a nested query, a table function and a named table. Which one it is
  // follows from the fields that are filled, in the order ToString tests them.
  static const TqrSqlField<N> fields[] = {
      qrSqlTextField<&N::TableName, false>("TableName"),
      qrSqlTextField<&N::DatabaseName, false>("DatabaseName"),
      qrSqlChildField<&N::Nested, qrSqlOptional>("Nested"),
      qrSqlChildField<&N::ColumnNames, qrSqlOptional>("ColumnNames"),
      qrSqlTextField<&N::Alias, false>("Alias"),
      qrSqlTextField<&N::FunctionName, false>("FunctionName"),
      qrSqlExecParmsField<&N::Arguments>("Arguments"),
  };
  return fields;
}

// The alias hides the table name. A nested query or a table function without an alias has neither
// and is shown as UNNAMED.
std::string TqrSqlTableRef::GetDisplayName() const {
  std::string name = Alias.Get();
  if (name.empty()) name = TableName.Get();
  return name.empty() ? "UNNAMED" : name;
}

// Nested is tested first, then FunctionName, and a plain table is what remains. Alias and column
// names can follow any of the three: table T of database D with alias A gives D.T AS A, each name
// quoted.
std::u16string TqrSqlTableRef::ToString() const {
  std::u16string text;
  if (Nested) {
    text = u" (" + Nested->ToString() + u")";
  } else if (!FunctionName.Get().empty()) {
    text = u" TABLE(" + NameText(FunctionName) + u"(" + qrSqlExecParmsText(Arguments) + u"))";
  } else {
    std::string db = DatabaseName.Get();
    text = u" " + (db.empty() ? u"" : qrSqlQuoteName(db) + u".") + NameText(TableName);
  }
  if (!Alias.Get().empty()) text += u" AS " + NameText(Alias);
  if (ColumnNames) text += u" (" + ColumnNames->ToString() + u")";
  return text;
}

// The node itself is reported before what lies below it. The flag decides whether the walk enters
// the nested query; the column names are visited either way. Arguments are not part of this walk.
void TqrSqlTableRef::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
  callback(userData, this, data);
  if (flag && Nested) Nested->Iterate(callback, userData, data, flag);
  if (ColumnNames) ColumnNames->Iterate(callback, userData, data, flag);
}

std::span<const TqrSqlField<TqrSqlJoinTableExp>> TqrSqlJoinTableExp::Fields() {
  using N = TqrSqlJoinTableExp;
  static const TqrSqlField<N> fields[] = {
      qrSqlInt32Field<&N::JoinKind>("JoinKind"),
      qrSqlBoolField<&N::Natural>("Natural"),
      qrSqlChildField<&N::LeftTable, qrSqlRequired>("LeftTable"),
      qrSqlChildField<&N::RightTable, qrSqlRequired>("RightTable"),
      qrSqlChildField<&N::OnCondition, qrSqlOptional>("OnCondition"),
      qrSqlChildField<&N::UsingList, qrSqlOptional>("UsingList"),
  };
  return fields;
}

std::u16string TqrSqlJoinTableExp::ToString() const {
  // Indexed by JoinKind. The first entry is empty and stands for a bare JOIN without a kind word.
  static const char16_t* const kKinds[] = {u"", u" INNER", u" LEFT OUTER", u" RIGHT OUTER", u" FULL OUTER"};
  std::u16string text = u" " + (LeftTable ? LeftTable->ToString() : u"");
  // A cross join is written apart from the table and takes neither NATURAL nor a kind word.
  if (JoinKind == Cross) {
    text += u" CROSS JOIN ";
  } else {
    if (Natural) text += u" NATURAL";
    // A kind above Full adds no word. With Natural set, JoinKind 2 gives " NATURAL LEFT OUTER
    // JOIN".
    if (JoinKind <= Full) text += kKinds[JoinKind];
    text += u" JOIN";
  }
  if (RightTable) text += RightTable->ToString();
  if (OnCondition) text += u" ON" + OnCondition->ToString();
  if (UsingList) text += u" USING (" + UsingList->ToString() + u")";
  return text;
}

// ---------------------------------------------------------------------------
// Table expressions and set operations

TqrSqlNonJoinTablePrimary::TqrSqlNonJoinTablePrimary(TqrSqlNode* parent) : TqrSqlFieldTree(parent) {}
TqrSqlNonJoinTablePrimary::~TqrSqlNonJoinTablePrimary() = default;

std::span<const TqrSqlField<TqrSqlNonJoinTablePrimary>> TqrSqlNonJoinTablePrimary::Fields() {
  using N = TqrSqlNonJoinTablePrimary;
  // IntersectAll describes the INTERSECT in front of this operand, not anything inside it. It is
  // set by AddIntersect and means nothing for a term's first operand.
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Nested, qrSqlOptional>("Nested"),
      qrSqlChildField<&N::Select, qrSqlOptional>("Select"),
      qrSqlChildField<&N::Call, qrSqlOptional>("Call"),
      qrSqlBoolField<&N::IntersectAll>("IntersectAll"),
  };
  return fields;
}

std::u16string TqrSqlNonJoinTablePrimary::ToString() const {
  // Call wins over Select, and Select over Nested. Just the nested form gets plain parentheses,
  // which keep its grouping when the text is read again.
  if (Call) return u" TABLE(" + Call->ToString() + u")";
  if (Select) return Select->ToString();
  return u" (" + (Nested ? Nested->ToString() : u"") + u")";
}

std::span<const TqrSqlField<TqrSqlNonJoinTableTerm>> TqrSqlNonJoinTableTerm::Fields() {
  using N = TqrSqlNonJoinTableTerm;
  // All and SetOperation describe the UNION or EXCEPT that joins this term to what stands before
  // it. AddSetOperation fills them, and the term's own ToString leaves them out.
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::FirstOperand, qrSqlRequired>("FirstOperand"),
      qrSqlBoolField<&N::All>("All"),
      qrSqlInt32Field<&N::SetOperation>("SetOperation"),
      qrSqlChildrenField<&N::IntersectOperands>("IntersectOperands"),
  };
  return fields;
}

// The operand must not be null. Operands are kept in the order they are added, which is also the
// order they are written.
void TqrSqlNonJoinTableTerm::AddIntersect(TqrSqlNonJoinTablePrimary* operand, bool all) {
  IntersectOperands.Add(operand)->IntersectAll = all;
  operand->SetParent(this);
}

// INTERSECT binds tighter than UNION and EXCEPT because it is held inside a term. In A UNION B
// INTERSECT C, B and C form one term, and the table expression writes UNION in front of it.
std::u16string TqrSqlNonJoinTableTerm::ToString() const {
  std::u16string text = FirstOperand ? FirstOperand->ToString() : std::u16string();
  for (const TqrSqlNonJoinTablePrimary* p : IntersectOperands.Items())
    text += (p->IntersectAll ? u" INTERSECT ALL " : u" INTERSECT ") + p->ToString();
  return text;
}

std::span<const TqrSqlField<TqrSqlNonJoinTableExp>> TqrSqlNonJoinTableExp::Fields() {
  static const TqrSqlField<TqrSqlNonJoinTableExp> fields[] = {
      qrSqlChildField<&TqrSqlNonJoinTableExp::Term, qrSqlRequired>("Term")};
  return fields;
}

std::u16string TqrSqlNonJoinTableExp::ToString() const { return Term ? Term->ToString() : std::u16string(); }

std::span<const TqrSqlField<TqrSqlTableExp>> TqrSqlTableExp::Fields() {
  using N = TqrSqlTableExp;
  // Join, NonJoin and NestedTableExp are alternatives for the first operand; Terms holds the set
  // operations applied to it.
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Join, qrSqlOptional>("Join"),
      qrSqlChildField<&N::NonJoin, qrSqlOptional>("NonJoin"),
      qrSqlChildField<&N::NestedTableExp, qrSqlOptional>("NestedTableExp"),
      qrSqlChildrenField<&N::Terms>("Terms"),
  };
  return fields;
}

// Appends one set operation on the right, so a chain reads from left to right. The term must not
// be null, and the operator is stored in the term itself.
void TqrSqlTableExp::AddSetOperation(TqrSqlNonJoinTableTerm* term, bool except, bool all) {
  Terms.Add(term);
  term->SetParent(this);
  term->SetOperation = except ? TqrSqlNonJoinTableTerm::Except : TqrSqlNonJoinTableTerm::Union;
  term->All = all;
}

std::u16string TqrSqlTableExp::ToString() const {
  // The first of the three that is set supplies the left operand. The parentheses around a nested
  // expression keep its own set operations from merging with the Terms written after it.
  std::u16string text = NestedTableExp ? u" (" + NestedTableExp->ToString() + u")"
                        : Join         ? Join->ToString()
                        : NonJoin      ? NonJoin->ToString()
                                       : std::u16string();
  for (const TqrSqlNonJoinTableTerm* t : Terms.Items()) {
    text += t->SetOperation == TqrSqlNonJoinTableTerm::Except ? u" EXCEPT " : u" UNION ";
    if (t->All) text += u" ALL ";
    text += t->ToString();
  }
  return text;
}

// ---------------------------------------------------------------------------
// SELECT

TqrSqlSELECT::TqrSqlSELECT(TqrSqlNode* parent) : TqrSqlFieldNode(parent) {
  // The FROM list exists from construction on, because Fields declares it as required.
  FromList.reset(TqrSqlTableRefList::Create(this));
}

std::span<const TqrSqlField<TqrSqlSELECT>> TqrSqlSELECT::Fields() {
  using N = TqrSqlSELECT;
  TqrSqlField<N> top = qrSqlInt32Field<&N::TopCount>("TopCount");
  // Version 1 wrote 0 for "no TOP".
  top.Load = [](N& n, TqrSqlPSMReader& r) {
    // A TopCount of -1 means no TOP. From version 2 on a stored 0 is a real TOP 0 and must stay 0;
    // in a version 1 stream it is turned into -1.
    n.TopCount = r.ReadInteger();
    if (r.Version() < 2 && n.TopCount == 0) n.TopCount = -1;
  };
  // The table copies top, so its Load has to be replaced before this point.
  static const TqrSqlField<N> fields[] = {
      qrSqlBoolField<&N::Distinct>("Distinct"),
      top,
      qrSqlInt32Field<&N::TopStart>("TopStart"),
      qrSqlBoolField<&N::TopPercent>("TopPercent"),
      qrSqlChildField<&N::SelectList, qrSqlOptional>("SelectList"),
      qrSqlTextField<&N::IntoTableName, false>("IntoTableName"),
      qrSqlTextField<&N::IntoDatabaseName, false>("IntoDatabaseName"),
      qrSqlChildField<&N::FromList, qrSqlRequired>("FromList"),
      qrSqlChildField<&N::WhereCondition, qrSqlOptional>("WhereCondition"),
      qrSqlChildField<&N::GroupList, qrSqlOptional>("GroupList"),
      qrSqlChildField<&N::HavingCondition, qrSqlOptional>("HavingCondition"),
      qrSqlChildField<&N::OrderList, qrSqlOptional>("OrderList"),
  };
  return fields;
}

std::u16string TqrSqlSELECT::ToString() const {
  std::u16string text = Distinct ? u"SELECT DISTINCT" : u"SELECT";
  // TOP 0 is written too, as just negative counts mean none. TopCount 10 with TopStart 5 gives "
  // TOP 10, 5", and with TopPercent " TOP 10 PERCENT, 5". Without a TopCount the start is not
  // written.
  if (TopCount >= 0) {
    text += qrSqlWiden(" TOP " + std::to_string(TopCount));
    if (TopPercent) text += u" PERCENT";
    if (TopStart != -1) text += qrSqlWiden(", " + std::to_string(TopStart));
  }
  std::u16string list = SelectList ? SelectList->ToString() : std::u16string();
  // A missing, empty or blank select list stands for all columns and is written as the star.
  text += list.find_first_not_of(u' ') == std::u16string::npos ? u" *" : list;
  std::string into = IntoTableName.Get();
  if (!into.empty()) {
    std::string db = IntoDatabaseName.Get();
    text += u" INTO " + (db.empty() ? u"" : qrSqlQuoteName(db) + u".") + qrSqlQuoteName(into);
  }
  // The clauses follow in the fixed order of SQL grammar. Each list or condition is expected to
  // bring its own leading space after the keyword.
  text += u" FROM" + (FromList ? FromList->ToString() : u"");
  if (WhereCondition) text += u" WHERE" + WhereCondition->ToString();
  if (GroupList) text += u" GROUP BY" + GroupList->ToString();
  if (HavingCondition) text += u" HAVING" + HavingCondition->ToString();
  if (OrderList) text += u" ORDER BY " + OrderList->ToString();
  return text;
}

// Without the flag the walk stops at this SELECT and the callback is not called for anything below
// it. With the flag it goes on through the fields.
void TqrSqlSELECT::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
  if (flag) IterateFields(callback, userData, data, flag);
}

// ---------------------------------------------------------------------------
// VALUES

std::span<const TqrSqlField<TqrSqlValueItem>> TqrSqlValueItem::Fields() {
  using N = TqrSqlValueItem;
  static const TqrSqlField<N> fields[] = {
      qrSqlBoolField<&N::IsDefault>("IsDefault"),
      qrSqlChildField<&N::Expression, qrSqlOptional>("Expression"),
  };
  return fields;
}

// An item has three states: DEFAULT, an expression, or neither, which means NULL. IsDefault wins
// if an expression is present as well.
std::u16string TqrSqlValueItem::ToString() const {
  if (IsDefault) return u"DEFAULT ";
  return Expression ? Expression->ToString() : u"NULL ";
}

// DEFAULT and NULL count as constant; an expression does when it reports itself independent of the
// row without being given a context.
bool TqrSqlValueItem::IsConstant() const {
  return IsDefault || !Expression || Expression->IsRowIndependentWithoutContext();
}

std::u16string TqrSqlValueList::ToString() const { return u"(" + TqrSqlNodeList::ToString() + u")"; }

TqrSqlNode* TqrSqlValueList::Add(TqrSqlNode* node) {
  // Holds the node while the check runs, so a node of the wrong class is freed if the check
  // raises. A list that does not own its items leaves the node to the caller.
  qrOwned<TqrSqlNode> held(OwnsItems() ? node : nullptr);
  QR_CHECK(node && node->Is<TqrSqlValueItem>(), kTableExpModule);
  // Once one item is not constant the flag stays false. It is worked out when the item is added,
  // so an item must be complete by then; later changes to it are not noticed.
  AllConstant = AllConstant && static_cast<TqrSqlValueItem*>(node)->IsConstant();
  // Ownership must be let go before the base list takes the node, or it would be freed on return
  // while still in the list.
  held.release();
  return TqrSqlNodeList::Add(node);
}

std::u16string TqrSqlValueListList::ToString() const {
  std::u16string text = u"VALUES ";
  for (int32_t i = 0; i < GetCount(); ++i) {
    // The separator goes in front of every row but the first, so two rows give "VALUES (...)," and
    // then the second row on a new line.
    if (i) text += u",\r\n";
    text += GetItem(i)->ToString();
  }
  return text;
}

TqrSqlNode* TqrSqlValueListList::Add(TqrSqlNode* node) {
  qrOwned<TqrSqlNode> held(OwnsItems() ? node : nullptr);
  QR_CHECK(node && node->Is<TqrSqlValueList>(), kTableExpModule);
  // Takes over the row's flag as it stands now. A row must be filled before it is added: a value
  // put into it later changes the row's flag but not this one.
  AllConstant = AllConstant && static_cast<TqrSqlValueList*>(node)->AllConstant;
  held.release();
  return TqrSqlNodeList::Add(node);
}

// Appends the rows of other in their order and leaves it empty. The two must be different lists:
// the count is read again each round, so a list moved into itself would grow without end.
void TqrSqlValueListList::MoveRows(TqrSqlValueListList& other) {
  bool owns = other.OwnsItems();
  // Ownership is switched off first, so that the Clear below forgets the rows instead of freeing
  // those now held here.
  other.SetOwnsItems(false);
  for (int32_t i = 0; i < other.GetCount(); ++i) {
    TqrSqlNode* row = other.GetItem(i);
    // The row's parent must be the list that now holds it, not the emptied one.
    row->SetParent(this);
    Add(row);
  }
  other.Clear();
  // Gives other its former ownership setting back, so it can be filled again.
  other.SetOwnsItems(owns);
}

// ---------------------------------------------------------------------------

namespace {

using SqlTableExpClasses =
    TqrSqlNodeClasses<TqrSqlGroupColumn, TqrSqlGroupColumnList, TqrSqlJoinTableExp, TqrSqlNonJoinTableExp,
                      TqrSqlNonJoinTablePrimary, TqrSqlNonJoinTableTerm, TqrSqlOrderColumn, TqrSqlOrderItem,
                      TqrSqlOrderList, TqrSqlSELECT, TqrSqlSelection, TqrSqlSelectionList, TqrSqlTableExp,
                      TqrSqlTableRef, TqrSqlTableRefList, TqrSqlUsingItem, TqrSqlUsingList, TqrSqlValueItem,
                      TqrSqlValueList, TqrSqlValueListList>;

}  // namespace

// Registration and removal use the same class list above, so they cover the same classes. A new
// node class has to be added there to be registered.
void qrRegisterSqlTableExp() { SqlTableExpClasses::Register(); }
void qrUnregisterSqlTableExp() { SqlTableExpClasses::Unregister(); }

}  // namespace qr
