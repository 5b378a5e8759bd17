// Evaluation and typing of the grammar functions CASE, COALESCE, NULLIF,
// POSITION, SUBSTRING, TRIM, EXTRACT, CHAR_LENGTH, OCTET_LENGTH and
// SYSTEM_ROW#.
//
// Invariants:
//  1. Text work is done on UTF-16; a byte array stands for its bytes read
//     as 8-bit text.
//  2. Positions and lengths count characters from 1; a part of a text never
//     reaches outside it.
#include "foundation/datetime.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllWideString.h"
#include "foundation/qrsdTypes.h"
#include "foundation/value_conversion.h"
#include "foundation/variant.h"
#include "foundation/variant_ops.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpFunctions.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/sql_type_rules.h"
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace qr {

namespace {

using GT = TqrFieldType;

// The text a function works on: a byte array's bytes as 8-bit text.
std::u16string FunctionText(const Variant& value) {
  // Callers rule out a Null or empty variant before calling, so this helper does not test for one.
  if (value.IsArray()) return Variant(qrVarArrayToString(value)).AsWideString();
  return value.AsWideString();
}

// Two Nulls are equal, a Null equals nothing else.
bool GenericEquals(const Variant& a, const Variant& b) {
  bool an = a.IsEmptyOrNull(), bn = b.IsEmptyOrNull();
  // Once either side is Null the answer is settled here, so VariantEquals sees real values alone.
  // Simple CASE and NULLIF both rely on this, which differs from the SQL "=" operator, where a
  // Null makes the comparison unknown.
  if (an || bn) return an && bn;
  return VariantEquals(a, b);
}

// Keeps qrtRecRev out of the freedom COALESCE grants to numbers; a result of that type goes on to
// CheckResultFits instead.
bool PlainNumeric(GT t) { return qrSqlIsNumericType(t) && t != GT::qrtRecRev; }

// CASE's rule: texts stand for texts, dates for dates, integers for
// integers, else only the same type.
void CheckResultFits(GT result, GT expected, bool integersJoin) {
  // Each family test returns as soon as both sides belong to it, so the exact comparison at the
  // end decides for types that share no family. Because the text test accepts any text or blob
  // type, a caller can pass qrtShortString to ask for text in general.
  if (qrSqlIsTextOrBlobType(expected) && qrSqlIsTextOrBlobType(result)) return;
  if (qrSqlIsDateTimeType(expected) && qrSqlIsDateTimeType(result)) return;
  if (integersJoin && qrSqlIsIntegerType(expected) && qrSqlIsIntegerType(result)) return;
  if (result != expected) TqrSqlNode::RaiseTypeMismatch("");
}

// Used for the text of an error message, where loss is acceptable: each UTF-16 unit keeps its low
// byte, so U+0141 comes out as 0x41, the letter A.
std::string NarrowText(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(char(c & 0xFF));
  return out;
}

// Merges a further locale into the common one (0: none).
void MergeLocale(uint32_t& common, uint32_t next, const TqrSqlNode* node) {
  // A locale of 0 is neutral and leaves the common one alone. The sequence 0, 7, 0, 7 yields 7,
  // and a following 9 raises because two real locales differ. The node serves the message alone.
  if (!next || next == common) return;
  if (common) throw Exception("Incompatible locales in expression:" + NarrowText(node->ToString()));
  common = next;
}

// 1-based part of a text: a start below 1 counts as 1 without shortening
// the count, a negative count gives nothing.
std::u16string BoundedCopy(const std::u16string& text, int64_t start, int64_t count) {
  // The count is compared with what is left rather than added to the start, so even INT64_MAX,
  // which SUBSTRING passes when no length is given, cannot overflow. For "abcdef" with start 5 and
  // count 10, available is 6 - 4 = 2 and the result is "ef". A start beyond the end gives an empty
  // text, not an error.
  if (count < 0) return std::u16string();
  if (start < 1) start = 1;
  if (start > int64_t(text.size())) return std::u16string();
  int64_t available = int64_t(text.size()) - (start - 1);
  return text.substr(size_t(start - 1), size_t(std::min(count, available)));
}

// An item of a clause list as its class; a list read from a stream may hold
// any node.
template <class T>
T* CaseListItem(TqrSqlNodeList* list, int32_t i) {
  TqrSqlNode* node = list->GetItem(i);
  // The class test has to come before the cast, since a static_cast to the wrong node class would
  // read members that are not there.
  if (!node->Is<T>()) TqrSqlNode::RaiseStatementError("Internal error");
  return static_cast<T*>(node);
}

// Fetches the THEN result of clause i from either kind of list; searched selects which class the
// items must have. The pointer is both stored and returned so that the caller can test and use it
// in one step, and it is null for a clause without a result. Ownership stays with the clause.
TqrSqlSimpleExpression* Clause(TqrSqlNodeList* list, int32_t i, bool searched, TqrSqlSimpleExpression** result) {
  *result = searched ? CaseListItem<TqrSqlWhenClause>(list, i)->Result.get()
                     : CaseListItem<TqrSqlSimpleWhenClause>(list, i)->Result.get();
  return *result;
}

}  // namespace

// ---------------------------------------------------------------------------
// CASE

GT TqrSqlsfCase::ResolveType(TqrSqlContext* context) {
  TqrSqlSimpleExpression* r = nullptr;
  bool started = false;
  GT type = GT::qrtBoolean;
  // Widens the type gathered so far by one more result. Compatibility is tested before joining, so
  // qrSqlJoinedType is called just for pairs that qrSqlCanJoinTypes has accepted.
  auto join = [&](TqrSqlSimpleExpression* result) {
    GT t = result->GetDataType(context);
    if (!qrSqlCanJoinTypes(type, t)) throw Exception("Error: Type mismatch between cases in CASE statement");
    type = qrSqlJoinedType(type, t);
  };
  // Pass 0 walks the searched WHEN clauses and pass 1 the simple ones, with one shared type and
  // started flag, so both lists go through the same joining rule. An absent list is skipped.
  for (int pass = 0; pass < 2; ++pass) {
    TqrSqlNodeList* list = pass == 0 ? static_cast<TqrSqlNodeList*>(Whens.get()) : SimpleWhens.get();
    if (!list) continue;
    for (int32_t i = 0; i < list->GetCount(); ++i) {
      bool first = !started;
      started = true;
      if (!Clause(list, i, pass == 0, &r)) continue;
      // The first result sets the type outright instead of being joined, because the initial
      // qrtBoolean is just a placeholder and would otherwise take part in the compatibility test.
      if (first)
        type = r->GetDataType(context);
      else
        join(r);
    }
  }
  // ELSE is joined after the THEN results, so it can widen the type or raise the mismatch just as
  // they can.
  if (ElseResult) join(ElseResult.get());
  if (Whens)
    for (int32_t i = 0; i < Whens->GetCount(); ++i) {
      // The type of a condition has no bearing on the type of the CASE; asking for it makes errors
      // inside the condition surface while the statement is being typed.
      TqrSqlCondExp* condition = CaseListItem<TqrSqlWhenClause>(Whens.get(), i)->Condition.get();
      condition->GetDataType(context);
      // Prepared with the statement, as a WHERE is: a name its sub-queries
      // cannot resolve, or operands that do not compare, fail the statement
      // whether or not a row comes to ask.
      struct Walk {
        // A plain static function cannot capture the context, so the context travels through
        // Iterate as an untyped pointer and is cast back here.
        static void Visit(void* ctx, TqrSqlNode* node, void*) {
          if (node->Is<TqrSqlCP>())
            static_cast<TqrSqlCP*>(node)->PrepareUnlessAwaitingParameters(static_cast<TqrSqlContext*>(ctx));
        }
      };
      condition->Iterate(&Walk::Visit, context, nullptr, false);
    }
  if (SimpleWhens)
    for (int32_t i = 0; i < SimpleWhens->GetCount(); ++i)
      CaseListItem<TqrSqlSimpleWhenClause>(SimpleWhens.get(), i)->Value->GetDataType(context);
  // Like the WHEN values above, the operand is typed for its checks and the returned type is
  // dropped; the CASE takes its type from the results alone.
  if (Operand) Operand->GetDataType(context);
  return type;
}

void TqrSqlsfCase::ComputeValue(TqrSqlContext* context, Variant& value) {
  // Null is set up front and stays when no clause matches and there is no ELSE, or when the
  // matching clause has no result.
  value = Variant::Null();
  TqrSqlSimpleExpression* result = nullptr;
  bool chosen = false;
  if (Whens) {
    for (int32_t i = 0; i < Whens->GetCount() && !chosen; ++i) {
      auto* clause = CaseListItem<TqrSqlWhenClause>(Whens.get(), i);
      // Unknown is treated like false: a condition that meets a Null does not select its clause
      // and the search goes on. Conditions after the first true one are not evaluated, nor are the
      // results of the clauses passed over.
      if (clause->Condition->Evaluate(context) == qrSqlTrue) {
        chosen = true;
        result = clause->Result.get();
      }
    }
  } else if (SimpleWhens) {
    // The operand is evaluated once, ahead of the loop, and reused for each clause. Without an
    // Operand the variant stays empty, which GenericEquals treats as Null.
    Variant operand;
    if (Operand) Operand->GetValue(context, operand);
    for (int32_t i = 0; i < SimpleWhens->GetCount() && !chosen; ++i) {
      auto* clause = CaseListItem<TqrSqlSimpleWhenClause>(SimpleWhens.get(), i);
      Variant v;
      clause->Value->GetValue(context, v);
      // A Null operand matches a WHEN whose value is Null, because GenericEquals takes two Nulls
      // as equal. The WHEN values are evaluated one at a time, up to the first match.
      if (GenericEquals(operand, v)) {
        chosen = true;
        result = clause->Result.get();
      }
    }
  }
  // The flag, not a null result pointer, decides about ELSE. A clause that matched without having
  // a result therefore gives Null rather than falling through to ELSE.
  if (!chosen) result = ElseResult.get();
  if (result) result->GetValue(context, value);
}

void TqrSqlsfCase::CheckType(TqrSqlContext* context, GT type) { CheckResultFits(GetDataType(context), type, true); }

namespace {

// Calls f on every THEN result and the ELSE result of a CASE.
template <class F>
void ForEachCaseResult(TqrSqlsfCase& c, F f) {
  // Missing results are filtered out here, so f can use its pointer without a test. Locale,
  // decimals and units are all gathered through this walk; a new kind of clause has to be added
  // here to be counted in them.
  if (c.Whens)
    for (int32_t i = 0; i < c.Whens->GetCount(); ++i)
      if (auto* r = CaseListItem<TqrSqlWhenClause>(c.Whens.get(), i)->Result.get()) f(r);
  if (c.SimpleWhens)
    for (int32_t i = 0; i < c.SimpleWhens->GetCount(); ++i)
      if (auto* r = CaseListItem<TqrSqlSimpleWhenClause>(c.SimpleWhens.get(), i)->Result.get()) f(r);
  if (c.ElseResult) f(c.ElseResult.get());
}

}  // namespace

uint32_t TqrSqlsfCase::GetLocale(TqrSqlContext* context) {
  uint32_t common = 0;
  // The result does not depend on which clause is chosen at run time: locales of all results must
  // agree, or be 0, even if some branches are never taken.
  ForEachCaseResult(*this, [&](TqrSqlSimpleExpression* r) { MergeLocale(common, r->GetLocale(context), this); });
  return common;
}

int32_t TqrSqlsfCase::GetDecimals(TqrSqlContext* context) {
  int32_t d = 0;
  ForEachCaseResult(*this, [&](TqrSqlSimpleExpression* r) {
    GT t = r->GetDataType(context);
    // Decimals of other types are ignored. With a BCD result of 4 decimals beside an integer one
    // the answer is 4, and a CASE without BCD results reports 0.
    if (t == GT::qrtBCD || t == GT::qrtFmtBCD) d = std::max(d, r->GetDecimals(context));
  });
  return d;
}

int32_t TqrSqlsfCase::GetUnits(TqrSqlContext* context) {
  int32_t s = 0;
  // The largest size among the results is taken, so that whichever branch is chosen fits.
  ForEachCaseResult(*this, [&](TqrSqlSimpleExpression* r) { s = std::max(s, r->GetUnits(context)); });
  return s;
}

// ---------------------------------------------------------------------------
// COALESCE, NULLIF

GT TqrSqlsfCoalesce::ResolveType(TqrSqlContext* context) {
  // The next statement reads argument 0 unconditionally, so an empty list has to be refused first.
  if (Arguments.Count() == 0) RaiseStatementError("COALESCE needs at least one argument");
  GT type = Arguments.Get(0)->GetDataType(context);
  for (int32_t i = 1; i < Arguments.Count(); ++i) {
    GT t = Arguments.Get(i)->GetDataType(context);
    // Two numeric types are joined to a common one. For other pairs qrSqlPromoteTypes is asked,
    // and any answer other than the type so far makes the new argument's type take over.
    if (qrSqlIsNumericType(type) && qrSqlIsNumericType(t))
      type = qrSqlJoinedType(type, t);
    else if (qrSqlPromoteTypes(type, t) != type)
      type = t;
    // Runs after the step above and settles the mixed case: if the type is still numeric and this
    // argument is a text or blob, the whole expression becomes that text type, since a number can
    // be written as text but not every text as a number.
    if (qrSqlIsNumericType(type) && qrSqlIsTextOrBlobType(t)) type = t;
  }
  return type;
}

void TqrSqlsfCoalesce::ComputeValue(TqrSqlContext* context, Variant& value) {
  value = Variant::Null();
  // The loop ends at the first value that is not Null, so later arguments are not evaluated. If
  // every argument is Null, or the list is empty, the result is Null.
  for (int32_t i = 0; i < Arguments.Count() && value.IsEmptyOrNull(); ++i) Arguments.Get(i)->GetValue(context, value);
}

void TqrSqlsfCoalesce::CheckType(TqrSqlContext* context, GT type) {
  GT result = GetDataType(context);
  // More generous than CASE: a plain numeric result fits any plain numeric type, so an integer
  // result is accepted where a Double is expected. Results of other types follow the rule of CASE.
  if (PlainNumeric(result)) {
    if (!PlainNumeric(type)) RaiseTypeMismatch("");
    return;
  }
  CheckResultFits(result, type, true);
}

uint32_t TqrSqlsfCoalesce::GetLocale(TqrSqlContext* context) {
  uint32_t common = 0;
  for (int32_t i = 0; i < Arguments.Count(); ++i) MergeLocale(common, Arguments.Get(i)->GetLocale(context), this);
  return common;
}

int32_t TqrSqlsfCoalesce::GetDecimals(TqrSqlContext* context) {
  int32_t d = 0;
  // Unlike CASE, the decimals of each argument count here, whatever its type.
  for (int32_t i = 0; i < Arguments.Count(); ++i) d = std::max(d, Arguments.Get(i)->GetDecimals(context));
  return d;
}

int32_t TqrSqlsfCoalesce::GetUnits(TqrSqlContext* context) {
  int32_t s = 0;
  for (int32_t i = 0; i < Arguments.Count(); ++i) s = std::max(s, Arguments.Get(i)->GetUnits(context));
  return s;
}

GT TqrSqlsfNullIf::ResolveType(TqrSqlContext* context) {
  // The second operand is typed for its checks alone; the result is either the first value or
  // Null, so it has the type of the first.
  Second->GetDataType(context);
  return First->GetDataType(context);
}

void TqrSqlsfNullIf::ComputeValue(TqrSqlContext* context, Variant& value) {
  Variant second;
  First->GetValue(context, value);
  Second->GetValue(context, second);
  // With both operands Null the comparison holds and the result is still Null; with just the
  // second Null the first value passes through unchanged.
  if (GenericEquals(value, second)) value = Variant::Null();
}

// Passing false switches off the exchange of integer types: an integer result must match the
// expected type exactly, whereas texts and dates remain interchangeable within their families.
void TqrSqlsfNullIf::CheckType(TqrSqlContext* context, GT type) { CheckResultFits(GetDataType(context), type, false); }

// ---------------------------------------------------------------------------
// POSITION, SUBSTRING, TRIM

GT TqrSqlsfPosition::ResolveType(TqrSqlContext* context) {
  Needle->CheckType(context, GT::qrtShortString);
  if (Haystack) Haystack->CheckType(context, GT::qrtShortString);
  return GT::qrtInt32;
}

void TqrSqlsfPosition::ComputeValue(TqrSqlContext* context, Variant& value) {
  Variant needle, haystack;
  Needle->GetValue(context, needle);
  if (Haystack) Haystack->GetValue(context, haystack);
  // A missing Haystack leaves its variant empty and ends here too, so the code below may use the
  // Haystack pointer without testing it.
  if (needle.IsEmptyOrNull() || haystack.IsEmptyOrNull()) {
    value = Variant(int32_t(0));
    return;
  }
  std::u16string n = FunctionText(needle), h = FunctionText(haystack);
  // An empty needle counts as found at the very start, giving position 1. Otherwise the zero-based
  // index is moved up by one: "lo" in "hello" is found at index 3 and reported as 4, which leaves
  // 0 free to mean not found.
  size_t at = n.empty() ? 0 : h.find(n);
  int32_t pos = at == std::u16string::npos ? 0 : int32_t(at + 1);
  if (UsingOctets == 1 && Haystack->GetDataType(context) == GT::qrtWideString) pos *= 2;
  value = Variant(pos);
}

void TqrSqlsfPosition::CheckType(TqrSqlContext*, GT type) {
  if (type != GT::qrtInt32) RaiseTypeMismatch("");
}

GT TqrSqlsfSubString::ResolveType(TqrSqlContext* context) {
  Source->CheckType(context, GT::qrtShortString);
  Start->CheckType(context, GT::qrtInt32);
  if (Length) Length->CheckType(context, GT::qrtInt32);
  // A part of a text keeps the type of the whole, so the source decides the type.
  return Source->GetDataType(context);
}

void TqrSqlsfSubString::ComputeValue(TqrSqlContext* context, Variant& value) {
  Variant source, start, length;
  Source->GetValue(context, source);
  // Source, start and length are evaluated in this order, and the first Null among them makes the
  // result Null without evaluating the rest.
  if (source.IsEmptyOrNull()) {
    value = Variant::Null();
    return;
  }
  std::u16string text = FunctionText(source);
  Start->GetValue(context, start);
  if (start.IsEmptyOrNull()) {
    value = Variant::Null();
    return;
  }
  int64_t s = start.AsInt64();
  // Stands for "up to the end" when no length is given; BoundedCopy cuts it down to the characters
  // available.
  int64_t n = INT64_MAX;
  if (Length) {
    Length->GetValue(context, length);
    if (length.IsEmptyOrNull()) {
      value = Variant::Null();
      return;
    }
    n = length.AsInt64();
  }
  if (UsingOctets == 1 && ResultType == GT::qrtWideString) {
    s /= 2;
    if (Length) n /= 2;
  }
  value = Variant(BoundedCopy(text, s, n));
}

void TqrSqlsfSubString::CheckType(TqrSqlContext*, GT type) {
  if (!qrSqlIsTextOrBlobType(type)) RaiseTypeMismatch("");
}

namespace {

constexpr const char* kTrimCharacterDetail =
    " in Trim. First parameter character must be of type CHAR or a string of length 1!";

}  // namespace

GT TqrSqlsfTrim::ResolveType(TqrSqlContext* context) {
  // Either operand may be absent, but not both. When one alone is given it is the text to trim,
  // whichever of the two members holds it.
  if (!TrimChars && !Source) RaiseTypeMismatch(kTrimCharacterDetail);
  if (TrimChars) TrimChars->CheckType(context, GT::qrtShortString);
  if (Source) Source->CheckType(context, GT::qrtShortString);
  if (TrimChars && Source) {
    GT t = TrimChars->GetDataType(context);
    // A character type qualifies by its type. Of the remaining types, the two string types tested
    // next can still qualify, and for the rest the mismatch is raised.
    bool ok = t == GT::qrtChar || t == GT::qrtWideChar;
    if (!ok && (t == GT::qrtNullString || t == GT::qrtWideString)) {
      // Only a value the same for every row can be judged now; others are
      // judged when evaluated.
      ok = true;
      if (qrSqlIsFoldable(TrimChars.get())) {
        Variant c;
        TrimChars->GetValue(context, c);
        // A Null trim character is let through because evaluation answers it with a Null result
        // instead of an error. The Null test also has to stand before FunctionText.
        ok = c.IsEmptyOrNull() || FunctionText(c).size() == 1;
      }
    }
    if (!ok) RaiseTypeMismatch(kTrimCharacterDetail);
  }
  return Source ? Source->GetDataType(context) : TrimChars->GetDataType(context);
}

void TqrSqlsfTrim::ComputeValue(TqrSqlContext* context, Variant& value) {
  char16_t trim = u' ';
  Variant text;
  if (TrimChars && Source) {
    Variant c;
    TrimChars->GetValue(context, c);
    // A Null trim character gives Null before the source is even evaluated.
    if (c.IsEmptyOrNull()) {
      value = Variant::Null();
      return;
    }
    std::u16string chars = FunctionText(c);
    if (chars.empty()) RaiseTypeMismatch(kTrimCharacterDetail);
    trim = chars[0];
    Source->GetValue(context, text);
  } else {
    (TrimChars ? TrimChars : Source)->GetValue(context, text);
  }
  if (text.IsEmptyOrNull()) {
    value = Variant::Null();
    return;
  }
  std::u16string s = FunctionText(text);
  // The half-open range from b to e shrinks from both ends. Trimming x from "xxaxx" moves b to 2
  // and e to 3, leaving "a". For "xxx" b reaches 3, and the test e > b keeps the second loop from
  // running below it, so the result is an empty text, not Null.
  size_t b = 0, e = s.size();
  if (TrimMode != Trailing)
    while (b < e && s[b] == trim) ++b;
  if (TrimMode != Leading)
    while (e > b && s[e - 1] == trim) --e;
  value = Variant(s.substr(b, e - b));
}

void TqrSqlsfTrim::CheckType(TqrSqlContext*, GT type) {
  if (!qrSqlIsTextOrBlobType(type)) RaiseTypeMismatch("");
}

uint32_t TqrSqlsfTrim::GetLocale(TqrSqlContext* context) {
  if (TrimChars) return TrimChars->GetLocale(context);
  return Source ? Source->GetLocale(context) : 0;
}

int32_t TqrSqlsfTrim::GetUnits(TqrSqlContext* context) {
  // The source is asked first because its size bounds the result; the trim character's size
  // matters just when it is the sole operand.
  if (Source) return Source->GetUnits(context);
  return TrimChars ? TrimChars->GetUnits(context) : 0;
}

// ---------------------------------------------------------------------------
// EXTRACT, CHAR_LENGTH, OCTET_LENGTH, SYSTEM_ROW#

GT TqrSqlsfExtract::ResolveType(TqrSqlContext* context) {
  Source->CheckType(context, GT::qrtDateTime);
  // Seconds carry a fraction and need a Double; the other parts are whole numbers.
  return DatePart == 6 ? GT::qrtDouble : GT::qrtInt32;
}

void TqrSqlsfExtract::ComputeValue(TqrSqlContext* context, Variant& value) {
  Variant source;
  Source->GetValue(context, source);
  if (source.IsEmptyOrNull()) {
    value = Variant::Null();
    return;
  }
  TDateTime t = source.AsDateTime();
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  // The calendar date is decoded for year, month and day alone; the other parts need nothing but
  // the time of day.
  if (DatePart >= 1 && DatePart <= 3) DecodeDate(t, year, month, day);
  DecodeTime(t, hour, minute, second, ms);
  switch (DatePart) {
    case 1: value = Variant(uint16_t(year)); break;
    case 2: value = Variant(uint16_t(month)); break;
    case 3: value = Variant(uint16_t(day)); break;
    case 4: value = Variant(uint16_t(hour)); break;
    case 5: value = Variant(uint16_t(minute)); break;
    // Reached by part 6, the seconds. Milliseconds become the fraction, so 12 s and 345 ms give
    // 12.345.
    default: value = Variant(second + ms / 1000.0); break;
  }
}

void TqrSqlsfExtract::CheckType(TqrSqlContext*, GT type) {
  if (!qrSqlIsNumericType(type)) RaiseTypeMismatch("");
}

GT TqrSqlsfCharLen::ResolveType(TqrSqlContext* context) {
  Source->CheckType(context, GT::qrtShortString);
  return GT::qrtInt32;
}

void TqrSqlsfCharLen::ComputeValue(TqrSqlContext* context, Variant& value) {
  Variant source;
  Source->GetValue(context, source);
  if (source.IsEmptyOrNull()) {
    value = Variant::Null();
    return;
  }
  int64_t n = source.IsArray() ? source.VarArrayHighBound() : int64_t(FunctionText(source).size());
  GT t = Source->GetDataType(context);
  if (UsingOctets == 1 && (t == GT::qrtWideChar || t == GT::qrtWideString)) n *= 2;
  // The count is kept in 64 bits through the doubling above and limited here, so a very large
  // value yields INT32_MAX instead of wrapping to a negative length.
  value = Variant(int32_t(std::min<int64_t>(n, INT32_MAX)));
}

void TqrSqlsfCharLen::CheckType(TqrSqlContext*, GT type) {
  if (type != GT::qrtInt32) RaiseTypeMismatch("");
}

GT TqrSqlsfOctetLen::ResolveType(TqrSqlContext* context) {
  Source->CheckType(context, GT::qrtShortString);
  return GT::qrtInt32;
}

void TqrSqlsfOctetLen::ComputeValue(TqrSqlContext* context, Variant& value) {
  Variant source;
  Source->GetValue(context, source);
  if (source.IsEmptyOrNull()) {
    value = Variant::Null();
    return;
  }
  int64_t n = source.IsArray() ? source.VarArrayHighBound() : int64_t(source.AsString().size());
  GT t = Source->GetDataType(context);
  if (!source.IsArray() && (t == GT::qrtWideChar || t == GT::qrtWideString)) n *= 2;
  value = Variant(int32_t(std::min<int64_t>(n, INT32_MAX)));
}

void TqrSqlsfOctetLen::CheckType(TqrSqlContext*, GT type) {
  if (type != GT::qrtInt32) RaiseTypeMismatch("");
}

// Takes no operands, so there is nothing to check while typing; the type is fixed, and evaluating
// it through ComputeValue yields Null.
GT TqrSqlsfSystemRow::ResolveType(TqrSqlContext*) { return GT::qrtWord32; }
void TqrSqlsfSystemRow::ComputeValue(TqrSqlContext*, Variant& value) { value = Variant::Null(); }
void TqrSqlsfSystemRow::CheckType(TqrSqlContext*, GT type) {
  if (type != GT::qrtWord32) RaiseTypeMismatch("");
}

}  // namespace qr
