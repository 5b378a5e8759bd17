// Grammar-function nodes (see qrSqlCondExpFunctions.h).
#include "sql/tree/qrSqlCondExpFunctions.h"
#include <string>

namespace qr {

namespace {

// A null child prints as empty text, so a node with a missing part can still be turned into a
// string; the keywords around the gap stay, as in " NULLIF( , )".
std::u16string TextOf(const TqrSqlNode* node) { return node ? node->ToString() : std::u16string(); }
// The result of a clause or ELSE: NULL when there is none.
// ELSE writes "NULL" after its keyword's blank; a WHEN result writes its own
// leading blank (" NULL") as every expression text does, hence "THEN  NULL".
std::u16string ResultText(const TqrSqlNode* node) { return node ? node->ToString() : u"NULL"; }
std::u16string WhenResultText(const TqrSqlNode* node) { return node ? node->ToString() : u" NULL"; }
// Only the value 1 adds the suffix; every other value prints like 0. The text brings its own
// leading blank, so callers append it directly before the closing parenthesis.
const char16_t* Octets(uint8_t usingOctets) { return usingOctets == 1 ? u" USING OCTETS" : u""; }

// A missing child counts as aggregate, so it never vetoes its parent. The flip side is that a node
// whose children are all missing passes too, unless the caller tests for that first, as TRIM does.
bool AggregateOrAbsent(TqrSqlExprNode* node, bool strict) { return !node || node->IsAggregate(strict); }

}  // namespace

// ---------------------------------------------------------------------------
// CASE, COALESCE, NULLIF

std::span<const TqrSqlField<TqrSqlWhenClause>> TqrSqlWhenClause::Fields() {
  using N = TqrSqlWhenClause;
  // The table is static because the returned span only points at it; a plain local array would be
  // gone when the caller reads it. The other Fields() methods here depend on the same thing.
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Condition, qrSqlRequired>("Condition"),
      qrSqlChildField<&N::Result, qrSqlOptional>("Result"),
  };
  return fields;
}

std::u16string TqrSqlWhenClause::ToString() const {
  return u" WHEN " + TextOf(Condition.get()) + u" THEN " + WhenResultText(Result.get());
}

std::span<const TqrSqlField<TqrSqlSimpleWhenClause>> TqrSqlSimpleWhenClause::Fields() {
  using N = TqrSqlSimpleWhenClause;
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Value, qrSqlRequired>("Value"),
      qrSqlChildField<&N::Result, qrSqlOptional>("Result"),
  };
  return fields;
}

std::u16string TqrSqlSimpleWhenClause::ToString() const {
  return u" WHEN " + TextOf(Value.get()) + u" THEN " + WhenResultText(Result.get());
}

std::u16string TqrSqlWhenClauseList::ToString() const {
  std::u16string text;
  // Each pass puts one more blank in front of the whole text so far, so the leading blanks grow
  // with the number of clauses. Two clauses give "   WHEN ... WHEN ...": two blanks from the loop
  // and one from the first clause itself. Code that compares generated text must expect this.
  for (int32_t i = 0; i < GetCount(); ++i) text = u" " + text + GetItem(i)->ToString();
  return text;
}

std::u16string TqrSqlSimpleWhenClauseList::ToString() const {
  std::u16string text;
  // Clauses are joined as they are, because each starts with its own blank; no padding is added
  // here, unlike in the list of searched clauses.
  for (int32_t i = 0; i < GetCount(); ++i) text += GetItem(i)->ToString();
  return text;
}

std::span<const TqrSqlField<TqrSqlsfCase>> TqrSqlsfCase::Fields() {
  using N = TqrSqlsfCase;
  // Every part is optional, so the table itself does not enforce that exactly one of the two
  // clause lists is set. ToString() chooses between them.
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Operand, qrSqlOptional>("Operand"),
      qrSqlChildField<&N::Whens, qrSqlOptional>("Whens"),
      qrSqlChildField<&N::SimpleWhens, qrSqlOptional>("SimpleWhens"),
      qrSqlChildField<&N::ElseResult, qrSqlOptional>("ElseResult"),
  };
  return fields;
}

std::u16string TqrSqlsfCase::ToString() const {
  std::u16string text = u" CASE ";
  // An operand or a simple list selects the simple form, and Whens is then left out of the text
  // even if it is set. The searched form is printed only when both are absent.
  if (Operand || SimpleWhens)
    text += TextOf(Operand.get()) + TextOf(SimpleWhens.get());
  else
    text += TextOf(Whens.get());
  // ELSE is always written, so a CASE without one ends in " ELSE NULL END".
  return text + u" ELSE " + ResultText(ElseResult.get()) + u" END";
}

// Only the results and the ELSE value decide; the operand and the WHEN conditions are not looked
// at. One result that is present and not aggregate makes the whole CASE non-aggregate, while
// missing results are neutral. Both lists are checked, although ToString() prints just one. The
// casts rely on each list holding only its own clause type.
bool TqrSqlsfCase::IsAggregate(bool strict) {
  if (Whens)
    for (int32_t i = 0; i < Whens->GetCount(); ++i)
      if (!AggregateOrAbsent(static_cast<TqrSqlWhenClause*>(Whens->GetItem(i))->Result.get(), strict)) return false;
  if (SimpleWhens)
    for (int32_t i = 0; i < SimpleWhens->GetCount(); ++i)
      if (!AggregateOrAbsent(static_cast<TqrSqlSimpleWhenClause*>(SimpleWhens->GetItem(i))->Result.get(), strict))
        return false;
  return AggregateOrAbsent(ElseResult.get(), strict);
}

std::span<const TqrSqlField<TqrSqlsfCoalesce>> TqrSqlsfCoalesce::Fields() {
  static const TqrSqlField<TqrSqlsfCoalesce> fields[] = {
      qrSqlChildrenField<&TqrSqlsfCoalesce::Arguments>("Arguments")};
  return fields;
}

TqrSqlSimpleExpression* TqrSqlsfCoalesce::AddArgument(TqrSqlSimpleExpression* argument) {
  // The parent is set before the argument goes into the list. A null argument skips that step but
  // is still handed to Add().
  if (argument) argument->SetParent(this);
  return Arguments.Add(argument);
}

std::u16string TqrSqlsfCoalesce::ToString() const {
  std::u16string text = u" COALESCE(";
  // The separator goes before every argument but the first, so three arguments get two commas and
  // an empty list prints " COALESCE()".
  for (int32_t i = 0; i < Arguments.Count(); ++i) text += (i > 0 ? u", " : u"") + Arguments.Get(i)->ToString();
  return text + u")";
}

bool TqrSqlsfCoalesce::IsAggregate(bool strict) {
  // All arguments must be aggregate, and the first that is not ends the loop. With no arguments
  // the loop never runs and the answer is true.
  for (TqrSqlSimpleExpression* a : Arguments.Items())
    if (!a->IsAggregate(strict)) return false;
  return true;
}

std::span<const TqrSqlField<TqrSqlsfNullIf>> TqrSqlsfNullIf::Fields() {
  using N = TqrSqlsfNullIf;
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::First, qrSqlRequired>("First"),
      qrSqlChildField<&N::Second, qrSqlRequired>("Second"),
  };
  return fields;
}

std::u16string TqrSqlsfNullIf::ToString() const {
  return u" NULLIF(" + TextOf(First.get()) + u" , " + TextOf(Second.get()) + u")";
}

// ---------------------------------------------------------------------------
// String and extraction functions

std::span<const TqrSqlField<TqrSqlsfPosition>> TqrSqlsfPosition::Fields() {
  using N = TqrSqlsfPosition;
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Needle, qrSqlRequired>("Needle"),
      qrSqlChildField<&N::Haystack, qrSqlOptional>("Haystack"),
      qrSqlInt32Field<&N::UsingOctets>("UsingOctets"),
  };
  return fields;
}

std::u16string TqrSqlsfPosition::ToString() const {
  return u" POSITION(" + TextOf(Needle.get()) + u" IN " + TextOf(Haystack.get()) + Octets(UsingOctets) + u")";
}

std::span<const TqrSqlField<TqrSqlsfSubString>> TqrSqlsfSubString::Fields() {
  using N = TqrSqlsfSubString;
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Source, qrSqlRequired>("Source"),
      qrSqlChildField<&N::Start, qrSqlRequired>("Start"),
      qrSqlChildField<&N::Length, qrSqlOptional>("Length"),
      qrSqlInt32Field<&N::UsingOctets>("UsingOctets"),
  };
  return fields;
}

std::u16string TqrSqlsfSubString::ToString() const {
  std::u16string text = u" SUBSTRING(" + TextOf(Source.get()) + u" FROM " + TextOf(Start.get());
  // FOR appears only when a length is set; without it the text goes from the start expression
  // straight to the optional octets suffix.
  if (Length) text += u" FOR " + Length->ToString();
  return text + Octets(UsingOctets) + u")";
}

std::span<const TqrSqlField<TqrSqlsfTrim>> TqrSqlsfTrim::Fields() {
  using N = TqrSqlsfTrim;
  // Version 1 has no form for a TRIM without characters: version 2 writes
  // them as an optional node.
  static const TqrSqlField<N> fields[] = {
      {"TrimChars",
       [](const N& n, TqrSqlPSMWriter& w) {
         // The writer picks the layout from the node's own stream version. The version 1 branch
         // dereferences TrimChars, so a node without characters has to report version 2 or higher.
         if (n.GetStreamVersion() >= 2) return w.WriteOptionalNode(n.TrimChars.get());
         w.WriteNode(*n.TrimChars);
       },
       [](N& n, TqrSqlPSMReader& r) {
         // The reader goes by the version of the stream, not of the node, and must mirror the
         // writer: an optional node from version 2 on, a plain node before that.
         qrOwned<TqrSqlNode> read = r.Version() >= 2 ? r.ReadOptionalNode(&n, &TqrSqlSimpleExpression::StaticClass())
                                                     : r.ReadNode(&n, &TqrSqlSimpleExpression::StaticClass());
         // Ownership moves from the generic pointer to the typed member. The downcast relies on
         // the class passed to the reader above.
         n.TrimChars.reset(static_cast<TqrSqlSimpleExpression*>(read.release()));
       },
       [](const N& a, const N& b) { return TqrSqlNode::NodesEqual(a.TrimChars.get(), b.TrimChars.get()); },
       [](N& to, const N& from) {
         // The copy is a deep clone created with the target node, not the source, as its argument;
         // a missing source value clears the target's.
         to.TrimChars.reset(from.TrimChars ? static_cast<TqrSqlSimpleExpression*>(from.TrimChars->Clone(&to)) : nullptr);
       },
       [](N& n) { n.TrimChars.reset(); }, 1,
       [](N& n, TqrSqlIterateProc cb, void* u, void* d, bool flag) {
         if (n.TrimChars) n.TrimChars->Iterate(cb, u, d, flag);
       }},
      qrSqlChildField<&N::Source, qrSqlOptional>("Source"),
      qrSqlInt32Field<&N::TrimMode>("TrimMode"),
  };
  return fields;
}

std::u16string TqrSqlsfTrim::ToString() const {
  static const char16_t* const kModes[] = {u"BOTH", u"LEADING", u"TRAILING"};
  // Modes 0, 1 and 2 index the table; larger values fall back to BOTH, so mode 7 prints the same
  // as mode 0.
  std::u16string text = u" TRIM(" + std::u16string(TrimMode < 3 ? kModes[TrimMode] : u"BOTH") + u" ";
  text += TextOf(TrimChars.get());
  if (Source) text += u" FROM " + Source->ToString();
  return text + u")";
}

bool TqrSqlsfTrim::IsAggregate(bool strict) {
  // Without this test a TRIM with neither child would count as aggregate, since both absent
  // children pass the check below.
  if (!TrimChars && !Source) return false;
  return AggregateOrAbsent(TrimChars.get(), strict) && AggregateOrAbsent(Source.get(), strict);
}

std::span<const TqrSqlField<TqrSqlsfExtract>> TqrSqlsfExtract::Fields() {
  using N = TqrSqlsfExtract;
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Source, qrSqlRequired>("Source"),
      qrSqlInt32Field<&N::DatePart>("DatePart"),
  };
  return fields;
}

std::u16string TqrSqlsfExtract::ToString() const {
  return u" EXTRACT(" + qrSqlWiden(qrSqlDateTimeFieldName(DatePart)) + u" FROM " + TextOf(Source.get()) + u")";
}

std::span<const TqrSqlField<TqrSqlsfCharLen>> TqrSqlsfCharLen::Fields() {
  using N = TqrSqlsfCharLen;
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Source, qrSqlRequired>("Source"),
      qrSqlInt32Field<&N::UsingOctets>("UsingOctets"),
  };
  return fields;
}

std::u16string TqrSqlsfCharLen::ToString() const {
  return u" CHAR_LENGTH(" + TextOf(Source.get()) + Octets(UsingOctets) + u")";
}

std::span<const TqrSqlField<TqrSqlsfOctetLen>> TqrSqlsfOctetLen::Fields() {
  static const TqrSqlField<TqrSqlsfOctetLen> fields[] = {
      qrSqlChildField<&TqrSqlsfOctetLen::Source, qrSqlRequired>("Source")};
  return fields;
}

std::u16string TqrSqlsfOctetLen::ToString() const { return u" OCTET_LENGTH(" + TextOf(Source.get()) + u")"; }

// ---------------------------------------------------------------------------
// CAST

std::span<const TqrSqlField<TqrSqlsfCast>> TqrSqlsfCast::Fields() {
  using N = TqrSqlsfCast;
  // The entries wrapped in qrSqlSince(2, ...) belong to version 2 of the stream.
  // GetStreamVersion() tests the same five values, so a new version 2 entry also needs a test
  // there, or a node that sets only that value would still report version 1.
  static const TqrSqlField<N> fields[] = {
      qrSqlInt32Field<&N::TargetType>("TargetType"),
      qrSqlInt32Field<&N::Decimals>("Decimals"),
      qrSqlChildField<&N::Argument, qrSqlOptional>("Argument"),
      qrSqlInt32Field<&N::Size>("Size"),
      qrSqlSince(2, qrSqlInt32Field<&N::CodePage>("CodePage")),
      qrSqlSince(2, qrSqlTextField<&N::codePageName_, false>("CodePageName")),
      qrSqlSince(2, qrSqlInt32Field<&N::LocaleId>("LocaleId")),
      qrSqlSince(2, qrSqlTextField<&N::localeName_, false>("LocaleName")),
      qrSqlSince(2, qrSqlChildField<&N::CompareFlags, qrSqlOptional>("CompareFlags")),
  };
  return fields;
}

// Reports the lowest version that can hold the node. A cast with only type, size, decimals and
// argument gives 1; setting just LocaleId to a nonzero value gives 2.
int32_t TqrSqlsfCast::GetStreamVersion() const {
  bool extra = CodePage != 0 || LocaleId != 0 || CompareFlags || !GetCodePageName().empty() || !GetLocaleName().empty();
  return extra ? 2 : 1;
}

std::u16string TqrSqlsfCast::ToString() const {
  std::u16string text = u" CAST(" + (Argument ? Argument->ToString() : u" NULL") + u" AS" +
                        qrSqlWiden(qrSqlTypeDefinitionText(TargetType, Decimals, Size));
  // A name wins over a number, and only one of them is printed. With no name and CodePage 1252 the
  // text is " CODEPAGE 1252"; with neither, nothing is added. The locale below follows the same
  // rule.
  if (!GetCodePageName().empty())
    text += u" CHARACTER SET " + qrSqlQuoteString(GetCodePageName());
  else if (CodePage != 0)
    text += qrSqlWiden(" CODEPAGE " + std::to_string(CodePage));
  if (!GetLocaleName().empty())
    text += u" COLLATE " + qrSqlQuoteString(GetLocaleName());
  else if (LocaleId != 0)
    text += qrSqlWiden(" LOCALE " + std::to_string(LocaleId));
  if (CompareFlags) text += CompareFlags->ToString();
  return text + u" )";
}

// ---------------------------------------------------------------------------
// Registration

namespace {

using FunctionClasses =
    TqrSqlNodeClasses<TqrSqlsfCase, TqrSqlWhenClause, TqrSqlSimpleWhenClause, TqrSqlWhenClauseList,
                      TqrSqlSimpleWhenClauseList, TqrSqlsfCoalesce, TqrSqlsfNullIf, TqrSqlsfPosition,
                      TqrSqlsfSubString, TqrSqlsfTrim, TqrSqlsfExtract, TqrSqlsfCharLen, TqrSqlsfOctetLen,
                      TqrSqlsfSystemRow, TqrSqlsfCast>;

}  // namespace

// Registering and unregistering share one class list, so the two cannot drift apart; a new node
// class in this group has to be added to FunctionClasses to be covered by both.
void qrRegisterSqlFunctions() { FunctionClasses::Register(); }
void qrUnregisterSqlFunctions() { FunctionClasses::Unregister(); }

}  // namespace qr
