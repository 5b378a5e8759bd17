// Expression nodes (see qrSqlCondExp.h).
#include "sql/tree/qrSqlCondExp.h"
#include "foundation/format.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrsqlFunctionOrganizer.h"
#include <string>

namespace qr {

namespace {

// NOT (a > b) is a <= b, NOT (a >= b) is a < b; a > b is b < a and a >= b
// is b <= a.
struct CompareOpInfo {
  const char* text;
  uint8_t negation;
  int mirror;  // -1: none
};
// The position in the table is the operator code, so the rows must stay in TqrSqlCompareOp order.
// For example ">=" at 5 negates to 3 ("<") and mirrors to 2 ("<="). Negation pairs point at each
// other, so negating twice gives the operator back.
constexpr CompareOpInfo kCompareOps[11] = {
    {"", 0, 0},    {"=", 6, 1},  {"<=", 4, 5},   {"<", 5, 4},    {">", 2, 3},      {">=", 3, 2},
    {"<>", 1, 6},  {"%", 8, -1}, {"%%", 7, -1}, {"IN", 10, -1}, {"NOTIN", 9, -1},
};

std::u16string TrimBlanks(const std::u16string& text) {
  size_t first = text.find_first_not_of(u' ');
  // An all-blank text has to leave here, since substr throws for a start of npos.
  if (first == std::u16string::npos) return {};
  // For " a b " the first and last non-blank are at 1 and 3, so three characters are kept and the
  // inner blank survives.
  return text.substr(first, text.find_last_not_of(u' ') - first + 1);
}

// Every Add method of these nodes goes through here, so that a child never enters a list with a
// stale parent. A null node skips the parent step and is handed to the list as it is.
template <class T>
T* Adopt(TqrSqlOwnedNodes<T>& items, T* node, TqrSqlNode* parent) {
  if (node) node->SetParent(parent);
  return items.Add(node);
}

}  // namespace

const char* qrSqlCompareOpText(uint8_t op) { return op < 11 ? kCompareOps[op].text : ""; }
uint8_t qrSqlNegatedCompareOp(uint8_t op) { return op < 11 ? kCompareOps[op].negation : 0; }
bool qrSqlMirroredCompareOp(uint8_t op, uint8_t& mirrored) {
  // On false `mirrored` keeps its old value, so callers must test the answer before reading it.
  if (op >= 11 || kCompareOps[op].mirror < 0) return false;
  mirrored = static_cast<uint8_t>(kCompareOps[op].mirror);
  return true;
}

// ---------------------------------------------------------------------------
// Bases

void TqrSqlExprNode::CheckConstant(TqrSqlContext*) { qrSqlAbstractCall(); }

// The first call decides for good: later calls return the cached flag whatever context they pass.
// An override of CheckConstant must set ConstantChecked itself, or the check runs again each time.
bool TqrSqlExprNode::IsConstant(TqrSqlContext* context) {
  if (!ConstantChecked) CheckConstant(context);
  return ConstantFlag;
}

// The answer starts as true and the visitor can only clear it, so the order of the visit does not
// matter. The callback captures nothing, which is why the result travels through the user pointer.
bool TqrSqlExprNode::IsRowIndependentWithoutContext() {
  bool independent = true;
  Iterate(
      [](void* user, TqrSqlNode* node, void*) {
        // A query's rows may change between uses (and a correlated one
        // reads the row): nothing that holds one is folded.
        bool dependent = node->Is<TqrSqlFieldRef>() || node->Is<TqrSqlRootNode>() ||
                         node->Is<TqrSqlAllOrAnyClause>() ||
                         (node->Is<TqrSqlExprNode>() && (static_cast<TqrSqlExprNode*>(node)->DependsOnRowItself() ||
                                                         static_cast<TqrSqlExprNode*>(node)->HasSubquery()));
        if (dependent) *static_cast<bool*>(user) = false;
      },
      &independent, nullptr, false);
  return independent;
}

void TqrSqlExprNode::RaiseOperatorMismatch(const TqrSqlTokenRef& token) {
  if (!token.Valid()) RaiseStatementError("Operator/operand mismatch");
  RaiseStatementError("Operator/operand mismatch" + token.PositionText());
}

// ---------------------------------------------------------------------------
// Column and routine references

TqrSqlFieldRef::~TqrSqlFieldRef() { TqrSqlAbstractFunc::Release(Routine); }

std::span<const TqrSqlField<TqrSqlFieldRef>> TqrSqlFieldRef::Fields() {
  using N = TqrSqlFieldRef;
  // The list is built on the first call and kept, so the returned span stays valid. Its order is
  // the stream order. The database entry counts from version 2, matching GetStreamVersion, which
  // answers 2 only when there is a database name.
  static const TqrSqlField<N> fields[] = {
      qrSqlTextField<&N::column_, false>("Column"),
      qrSqlTextField<&N::table_, false>("Table"),
      qrSqlChildrenField<&N::arguments_>("Arguments"),
      qrSqlSince(2, qrSqlTextField<&N::database_, false>("Database")),
  };
  return fields;
}

// The token's source text is preferred to the stored name, and the stored name answers only when
// no token is set. Leading blanks are skipped before the quote is looked for.
bool TqrSqlFieldRef::IsQuoted() const {
  std::string name = column_.Token().Valid() ? column_.Token().AnsiText() : column_.Get();
  size_t first = name.find_first_not_of(' ');
  return first != std::string::npos && name[first] == '"';
}

TqrSqlSimpleExpression* TqrSqlFieldRef::AddArgument(TqrSqlSimpleExpression* argument) {
  return Adopt(arguments_, argument, this);
}

std::u16string TqrSqlFieldRef::ToString() const {
  if (arguments_.Count() > 0) {
    std::u16string text = u" " + qrSqlQuoteName(GetFieldName()) + u"(";
    for (int32_t i = 0; i < arguments_.Count(); ++i) {
      if (i > 0) text += u", ";
      // An argument's text starts with its own blank, which is trimmed so that the separator alone
      // sets the spacing: "a, b".
      text += TrimBlanks(arguments_.Get(i)->ToString());
    }
    return text + u")";
  }
  // Empty qualifiers are left out together with their dot, so a table T with an empty column name
  // gives " T.*".
  std::u16string text = u" ";
  if (!GetDatabaseName().empty()) text += qrSqlQuoteName(GetDatabaseName()) + u".";
  if (!GetTableName().empty()) text += qrSqlQuoteName(GetTableName()) + u".";
  // An empty column name stands for all columns (of the table, or of every
  // table without one).
  return text + (GetFieldName().empty() ? u"*" : qrSqlQuoteName(GetFieldName()));
}

// ---------------------------------------------------------------------------
// Factors

bool TqrSqlFacCond::IsAggregate(bool strict) { return Node && Node->IsAggregate(strict); }

// The parentheses keep an OR inside the condition from regrouping with the operators around the
// factor.
std::u16string TqrSqlFacCond::ToString() const {
  return SignText() + u" (" + (Node ? Node->ToString() : u"") + u")";
}

std::u16string TqrSqlFacSub::ToString() const {
  return SignText() + u" (" + (Node ? Node->ToString() : u"") + u")";
}

TqrSqlFacParm::TqrSqlFacParm(TqrSqlNode* parent) : TqrSqlExprFieldNode(parent) {
  if (TqrSqlRootNode* statement = OwningStatement()) {
    // The number is the count before the increment, so the first "?" of a statement gets 0 and the
    // third gets 2. Without an owning statement the index stays 0.
    ParamIndex = statement->GetParamCount();
    statement->IncParamCount();
  }
}

std::span<const TqrSqlField<TqrSqlFacParm>> TqrSqlFacParm::Fields() {
  using N = TqrSqlFacParm;
  // ParamIndex is listed so that a copy takes the number of its source instead of keeping the one
  // its constructor drew.
  static const TqrSqlField<N> fields[] = {
      qrSqlInt32Field<&N::Operator, N>("Operator"),
      qrSqlBoolField<&N::Negated, N>("Negated"),
      qrSqlInt32Field<&N::ParamIndex>("ParamIndex"),
  };
  return fields;
}

// The field list serves copying and comparison, so the stream methods it would otherwise provide
// are overridden to refuse.
void TqrSqlFacParm::LoadFromReader(TqrSqlPSMReader&) {
  throw Exception(":-style parameter references cannot be streamed");
}
void TqrSqlFacParm::SaveToWriter(TqrSqlPSMWriter&) const {
  throw Exception(":-style parameter references cannot be streamed");
}

// The number is written inside an SQL comment, so a parser reading the text back sees only the
// "?".
std::u16string TqrSqlFacParm::ToString() const {
  return qrSqlWiden(" ? /* " + std::to_string(ParamIndex) + " */");
}

// ---------------------------------------------------------------------------
// Simple expressions

std::span<const TqrSqlField<TqrSqlTerm>> TqrSqlTerm::Fields() {
  using N = TqrSqlTerm;
  static const TqrSqlField<N> fields[] = {
      qrSqlInt32Field<&N::Operator>("Operator"),
      qrSqlChildrenField<&N::Factors>("Factors"),
  };
  return fields;
}

TqrSqlFac* TqrSqlTerm::AddFactor(TqrSqlFac* factor) { return Adopt(Factors, factor, this); }

std::u16string TqrSqlTerm::ToString() const {
  std::u16string text;
  for (int32_t i = 0; i < Factors.Count(); ++i) {
    TqrSqlFac* f = Factors.Get(i);
    // An operator belongs to the factor on its right; the first factor's is not written. In a / b
    // * c, b holds Divide and c holds Times.
    if (i > 0) text += f->Operator == TqrSqlFac::Divide ? u" / " : u" * ";
    text += f->ToString();
  }
  return text;
}

// A product never counts, even one of aggregates only: SUM(x) * 2 answers false with either value
// of strict.
bool TqrSqlTerm::IsAggregate(bool strict) { return Factors.Count() == 1 && Factors.Get(0)->IsAggregate(strict); }

std::span<const TqrSqlField<TqrSqlSimpleExpression>> TqrSqlSimpleExpression::Fields() {
  static const TqrSqlField<TqrSqlSimpleExpression> fields[] = {
      qrSqlChildrenField<&TqrSqlSimpleExpression::Terms>("Terms"),
  };
  return fields;
}

TqrSqlTerm* TqrSqlSimpleExpression::AddTerm(TqrSqlTerm* term) { return Adopt(Terms, term, this); }

std::u16string TqrSqlSimpleExpression::ToString() const {
  std::u16string text;
  for (int32_t i = 0; i < Terms.Count(); ++i) {
    TqrSqlTerm* t = Terms.Get(i);
    // Any code other than Minus and Concat is written as "+". The first term's operator is not
    // written.
    if (i > 0) text += t->Operator == TqrSqlTerm::Minus ? u" - " : t->Operator == TqrSqlTerm::Concat ? u" || " : u" + ";
    text += t->ToString();
  }
  return text;
}

// COUNT(*) + 1 is an aggregate expression when strict is false and not when it is true, because of
// the literal. An expression without terms answers true.
bool TqrSqlSimpleExpression::IsAggregate(bool strict) {
  for (TqrSqlTerm* t : Terms.Items())
    if (!t->IsAggregate(strict)) return false;
  return true;
}

// This looks at each factor on its own, so SUM(x) * 2 answers true here although IsAggregate
// rejects it. With strict false a plain literal is enough for true.
bool TqrSqlSimpleExpression::ContainsAggregate(bool strict) {
  for (TqrSqlTerm* t : Terms.Items())
    for (TqrSqlFac* f : t->Factors.Items())
      if (f->IsAggregate(strict)) return true;
  return false;
}

// Both counts are checked before any element is read, so an empty expression gives null, and the
// three questions below then answer false.
TqrSqlFac* TqrSqlSimpleExpression::SingleFactor() const {
  if (Terms.Count() != 1 || Terms.Get(0)->Factors.Count() != 1) return nullptr;
  return Terms.Get(0)->Factors.Get(0);
}

bool TqrSqlSimpleExpression::IsNullLiteral() const {
  TqrSqlFac* f = SingleFactor();
  return f && f->IsNullLiteral();
}
// The factor's sign is not consulted: a literal under a unary minus is still a literal.
bool TqrSqlSimpleExpression::IsLiteral() const {
  TqrSqlFac* f = SingleFactor();
  return f && f->IsLiteral();
}
bool TqrSqlSimpleExpression::IsParameter() const {
  TqrSqlFac* f = SingleFactor();
  return f && f->Is<TqrSqlFacParm>();
}

// ---------------------------------------------------------------------------
// Aggregates

std::span<const TqrSqlField<TqrSqlAggregate>> TqrSqlAggregate::Fields() {
  using N = TqrSqlAggregate;
  // The stream follows this order, which differs from the order in which the members are declared.
  static const TqrSqlField<N> fields[] = {
      qrSqlInt32Field<&N::Kind>("Kind"),
      qrSqlBoolField<&N::Distinct>("Distinct"),
      qrSqlChildField<&N::Argument, qrSqlOptional>("Argument"),
  };
  return fields;
}

const char* TqrSqlAggregate::KindName(uint8_t kind) {
  // Indexed by TKind, so the names must keep the order of that enum.
  static const char* const kNames[] = {"COUNT", "MIN", "MAX", "SUM", "AVG", "MED", "STD", "LIST"};
  return kind < 8 ? kNames[kind] : nullptr;
}

TqrSqlSimpleExpression* TqrSqlAggregate::SetArgument(TqrSqlSimpleExpression* argument) {
  // The argument held until now is freed here, so pointers to it end with this call.
  Argument.reset(argument);
  if (argument) argument->SetParent(this);
  return argument;
}

std::u16string TqrSqlAggregate::ToString() const {
  const char* name = KindName(Kind);
  // The null test comes first because a std::string cannot be built from a null pointer; an
  // unknown kind is written as its number.
  std::u16string text = u" " + qrSqlWiden(name ? name : std::to_string(Kind)) + u"(";
  if (Argument)
    text += (Distinct ? u" DISTINCT" : u" ALL") + Argument->ToString();
  else
    text += u"*";
  return text + u")";
}

// ---------------------------------------------------------------------------
// Conditions

std::span<const TqrSqlField<TqrSqlCondFactor>> TqrSqlCondFactor::Fields() {
  using N = TqrSqlCondFactor;
  // The NOT flag has its own functions because it is streamed as an Integer, not a Boolean; a
  // stored 2 therefore reads as not negated. The functions write, read, compare, copy and flip the
  // flag, in that order.
  static const TqrSqlField<N> fields[] = {
      {"Negated", [](const N& n, TqrSqlPSMWriter& w) { w.WriteInteger(n.Negated ? 1 : 0); },
       [](N& n, TqrSqlPSMReader& r) { n.Negated = r.ReadInteger() == 1; },
       [](const N& a, const N& b) { return a.Negated == b.Negated; },
       [](N& to, const N& from) { to.Negated = from.Negated; }, [](N& n) { n.Negated = !n.Negated; }},
      qrSqlChildField<&N::Predicate, qrSqlRequired>("Predicate"),
      qrSqlSince(2, qrSqlBoolField<&N::Implied>("Implied")),
  };
  return fields;
}

std::u16string TqrSqlCondFactor::ToString() const {
  // Every factor starts with a blank: the AND, OR, NOT or WHERE written
  // before it would otherwise run into a literal ("ANDN'x'").
  std::u16string text = Predicate ? Predicate->ToString() : u"";
  // The emptiness test guards front(), which is undefined on an empty string. A literal 'x'
  // becomes " 'x'", so a negated factor reads " NOT 'x'".
  if (text.empty() || text.front() != u' ') text.insert(text.begin(), u' ');
  return (Negated ? u" NOT" : u"") + text;
}

// NOT turns the predicate into a truth value, so a negated factor is never an aggregate.
bool TqrSqlCondFactor::IsAggregate(bool strict) { return !Negated && Predicate && Predicate->IsAggregate(strict); }

std::span<const TqrSqlField<TqrSqlCondTerm>> TqrSqlCondTerm::Fields() {
  static const TqrSqlField<TqrSqlCondTerm> fields[] = {qrSqlChildrenField<&TqrSqlCondTerm::Factors>("Factors")};
  return fields;
}

TqrSqlCondFactor* TqrSqlCondTerm::AddFactor(TqrSqlCondFactor* factor) { return Adopt(Factors, factor, this); }

void TqrSqlCondTerm::InsertFactor(int32_t index, TqrSqlCondFactor* factor) {
  if (factor) factor->SetParent(this);
  Factors.Insert(index, factor);
}

// The factor's parent is not changed by this method, so whoever takes the factor over should set
// it.
void TqrSqlCondTerm::RemoveFactor(TqrSqlCondFactor* factor) {
  if (!Factors.Remove(factor)) throw Exception("Factor not found");
}

std::u16string TqrSqlCondTerm::ToString() const {
  std::u16string text;
  // No blank is needed after AND because each factor's text begins with one. No parentheses are
  // added either: an OR nested below sits in a TqrSqlFacCond, which writes its own.
  for (int32_t i = 0; i < Factors.Count(); ++i) text += (i > 0 ? u" AND" : u"") + Factors.Get(i)->ToString();
  return text;
}

std::span<const TqrSqlField<TqrSqlCondExp>> TqrSqlCondExp::Fields() {
  static const TqrSqlField<TqrSqlCondExp> fields[] = {qrSqlChildrenField<&TqrSqlCondExp::Terms>("Terms")};
  return fields;
}

TqrSqlCondTerm* TqrSqlCondExp::AddTerm(TqrSqlCondTerm* term) { return Adopt(Terms, term, this); }

std::u16string TqrSqlCondExp::ToString() const {
  std::u16string text;
  // AND binds tighter than OR, so the terms need no parentheses: " a AND b OR c" reads back as two
  // terms.
  for (int32_t i = 0; i < Terms.Count(); ++i) text += (i > 0 ? u" OR" : u"") + Terms.Get(i)->ToString();
  return text;
}

bool TqrSqlCondExp::IsAggregate(bool strict) {
  // Unlike a simple expression without terms, an empty condition answers false.
  if (Terms.Count() != 1 || Terms.Get(0)->Factors.Count() != 1) return false;
  return Terms.Get(0)->Factors.Get(0)->IsAggregate(strict);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

using CondExpClasses =
    TqrSqlNodeClasses<TqrSqlFieldRef, TqrSqlCondExp, TqrSqlCondTerm, TqrSqlCondFactor, TqrSqlFacLit, TqrSqlFacColumn,
                      TqrSqlFacParm, TqrSqlFacCond, TqrSqlFacFunc, TqrSqlFacSub, TqrSqlFacAgg, TqrSqlTerm,
                      TqrSqlSimpleExpression, TqrSqlSimpleExpressionList, TqrSqlAggregate>;

}  // namespace

// Registering and unregistering share one class list, so a class added to it is covered by both.
void qrRegisterSqlCondExp() { CondExpClasses::Register(); }
void qrUnregisterSqlCondExp() { CondExpClasses::Unregister(); }

}  // namespace qr
