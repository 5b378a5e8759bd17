// Evaluation of expression nodes: literal, column, parameter and condition
// factors, terms and simple expressions with their result types, the three
// valued condition tree and the comparison predicate.
//
// Invariants:
//  1. A value and the type derived for its node agree in kind: integer
//     arithmetic gives Int64 values under qrtInt64, Currency under
//     qrtCurrency and qrtBCD, Double under the floating types, and a date
//     shifted by an interval is a date-time under the date's type.
//  2. A condition of several items (or negated) never delivers Unknown as a
//     Boolean: it delivers Null, which every reader takes as Unknown.
#include "foundation/memory_stream.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrsdTypes.h"
#include "foundation/reader_writer.h"
#include "foundation/variant.h"
#include "foundation/variant_ops.h"
#include "sql/eval/qrSqlNativeComparer.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/proxy/sql_routine_dictionary.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlFunctionOrganizer.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/sql_literals.h"
#include "sql/tree/sql_type_rules.h"
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qr {

namespace {

// Node texts hold one byte per UTF-16 unit.
std::string NarrowNodeText(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  // Keeps the low byte only: U+0041 stays "A", while U+20AC becomes the byte AC. The result serves
  // for message texts, not for values.
  for (char16_t c : text) out.push_back(char(c & 0xFF));
  return out;
}

// The two memo types are named one by one beside the categories, so they count as text in the type
// rules and in comparisons.
bool IsTextCategory(TqrFieldType t) {
  TqrFieldCategory c = qrFieldCategory(t);
  return c == TqrFieldCategory::String || c == TqrFieldCategory::Character || t == TqrFieldType::qrtBlobMemo ||
         t == TqrFieldType::qrtBlobWideMemo;
}

bool IsWideType(TqrFieldType t) { return qrFieldTypeTraits(t).wide; }

bool IsNumericType(TqrFieldType t) {
  TqrFieldCategory c = qrFieldCategory(t);
  return c == TqrFieldCategory::Integer || c == TqrFieldCategory::Float || c == TqrFieldCategory::Decimal;
}

bool IsDateTimeType(TqrFieldType t) {
  return t == TqrFieldType::qrtDate || t == TqrFieldType::qrtTime || t == TqrFieldType::qrtDateTime;
}

// Anything but the exact text "1" counts as off, and so do an unset option and a missing context.
bool OptionIsOne(TqrSqlContext* context, std::string_view name) {
  std::string value;
  return context && context->GetOption(name, value) && value == "1";
}

bool IsByteType(TqrFieldType t) {
  return t == TqrFieldType::qrtBlob || t == TqrFieldType::qrtBlobGraphic || t == TqrFieldType::qrtByteArray;
}

// The type a negated factor takes: negation computes in 64 bits.  Text and
// bytes have no sign: "- '1'" is refused, never read as a number.
TqrFieldType NegatedType(TqrFieldType t, bool negated) {
  if (negated && (IsTextCategory(t) || IsByteType(t))) TqrSqlExprNode::RaiseOperatorMismatch(TqrSqlTokenRef{});
  // A negated 32-bit column is typed as Int64 because -(-2147483648) is 2147483648, one more than
  // 32 bits can hold. Floating and decimal types keep their own type.
  if (negated && qrFieldCategory(t) == TqrFieldCategory::Integer) return TqrFieldType::qrtInt64;
  return t;
}

// Must be applied once per value. The cached constants of factors are stored after this step, so
// the paths that return them skip it.
void NegateIf(bool negated, Variant& value) {
  if (negated) value = VariantNegate(value);
}

Variant Concatenate(const Variant& a, const Variant& b, bool wide) {
  // Null joined with anything is Null, not the other operand.
  if (a.IsNull() || b.IsNull()) return Variant::Null();
  // Two byte arrays join byte by byte. Other pairs are read as text below, and wide picks UTF-16
  // so that no character is lost in a narrow string.
  if (a.IsArray() && b.IsArray()) {
    std::vector<uint8_t> bytes = a.Bytes();
    bytes.insert(bytes.end(), b.Bytes().begin(), b.Bytes().end());
    return Variant::FromBytes(std::move(bytes));
  }
  if (wide) return Variant(a.AsWideString() + b.AsWideString());
  return Variant(a.AsString() + b.AsString());
}

// Values that are not text pass unchanged. For 'ab  ' the last non-blank is at 1, so erasing
// starts at 2 and leaves 'ab'; a text of blanks only finds none and becomes empty. Only spaces go,
// and the result is wide text.
void TrimTrailingBlanks(Variant& value) {
  if (!value.IsText()) return;
  std::u16string s = value.AsWideString();
  size_t end = s.find_last_not_of(u' ');
  s.erase(end == std::u16string::npos ? 0 : end + 1);
  value = Variant(std::move(s));
}

// One millisecond in days, the tolerance of "=" on dates.
constexpr double kDateTolerance = 1.0 / 86400000.0;

// "=" with the tolerances for floating values, dates and Currency, and a
// Boolean read against an integer as (integer = 1).
bool LooseEquals(const Variant& l, const Variant& r, uint32_t locale) {
  TVarType lt = l.VarType(), rt = r.VarType();
  // The integer is turned into a truth, not the Boolean into a number: 1 equals TRUE, while 0 and
  // also 5 equal FALSE. The mixed pairs must be caught before the general comparison at the end.
  if (lt == varBoolean && r.IsOrdinal() && rt != varBoolean) return l.AsBoolean() == (r.AsInt64() == 1);
  if (rt == varBoolean && l.IsOrdinal() && lt != varBoolean) return r.AsBoolean() == (l.AsInt64() == 1);
  if (lt == varBoolean && rt == varBoolean) return l.AsBoolean() == r.AsBoolean();
  bool lf = lt == varDouble || lt == varSingle, rf = rt == varDouble || rt == varSingle;
  if (lf && rf) {
    double x = l.AsDouble(), y = r.AsDouble();
    // Two NaN values count as equal and NaN differs from every number. Without this test the
    // subtraction below would make NaN unequal even to itself.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    // The tolerance is absolute, so 0.1 + 0.2 equals 0.3 although the doubles differ slightly. A
    // floating value against an integer does not come here but goes to VariantCompare.
    return std::fabs(x - y) < 1e-10;
  }
  // Date values count days, so two moments half a millisecond apart are equal and two that lie two
  // milliseconds apart are not.
  if (lt == varDate && rt == varDate) return std::fabs(l.AsDouble() - r.AsDouble()) < kDateTolerance;
  return VariantCompare(l, r, locale) == 0;
}

// Booleans order FALSE before TRUE.
int CompareValues(const Variant& l, const Variant& r, uint32_t locale) {
  // FALSE against TRUE gives 0 - 1 = -1, so the sign reads like that of VariantCompare.
  if (l.VarType() == varBoolean && r.VarType() == varBoolean) return int(l.AsBoolean()) - int(r.AsBoolean());
  return VariantCompare(l, r, locale);
}

// True only when the whole expression is one string literal; 'a' + 'b' has no single factor and
// does not count.
bool IsStringLiteralExpr(const TqrSqlSimpleExpression* e) {
  TqrSqlFac* f = e ? e->SingleFactor() : nullptr;
  if (!f || !f->IsLiteral() || !f->Operand()) return false;
  return f->Operand()->Is<TqrSqlStringLiteral>() || f->Operand()->Is<TqrSqlUnicodeLiteral>();
}

// A fixed CHAR column: a string type whose decimals mark the fixed length.
bool IsFixedCharExpr(TqrSqlContext* context, TqrSqlSimpleExpression* e) {
  // Only a lone column qualifies. Asking for its type and decimals binds it, so this can raise for
  // an unknown name.
  TqrSqlFac* f = e ? e->SingleFactor() : nullptr;
  if (!f || !f->Is<TqrSqlFacColumn>()) return false;
  TqrFieldType t = f->GetDataType(context);
  return t == TqrFieldType::qrtChar || t == TqrFieldType::qrtWideChar ||
         (qrIsStringFieldType(t) && f->GetDecimals(context) > 0);
}

TqrSqlFieldProxy* BoundColumnField(TqrSqlSimpleExpression* e);

// IS [NOT] NULL over a column bound to its field reads the field's null
// state: the predicate becomes a null filter on the field, its fields kept.
void UseNullFilterOnField(TqrSqlCondFactor* factor) {
  auto* is = dynamic_cast<TqrSqlCPIs*>(factor->Predicate.get());
  // The filter class is itself an IS predicate, so this test keeps a factor that was already
  // converted from being converted again.
  if (!is || is->Is<TqrSqlCPIsNullFilterOnField>() || is->IsKind != TqrSqlCPIs::IsNull) return;
  TqrSqlFieldProxy* field = BoundColumnField(is->Value.get());
  if (!field) return;
  qrOwned<TqrSqlCPIsNullFilterOnField> filter(TqrSqlCPIsNullFilterOnField::Create(factor));
  filter->IsKind = is->IsKind;
  filter->Negated = is->Negated;
  // The prepared and constant states are carried over, so the new predicate starts where the old
  // one stood and is not prepared a second time.
  filter->Prepared = is->Prepared;
  filter->ConstantChecked = is->ConstantChecked;
  filter->ConstantFlag = is->ConstantFlag;
  filter->ConstantTruth = is->ConstantTruth;
  // The value moves from the old predicate to the new one before the old one is replaced, so it
  // has one owner throughout.
  filter->SetValue(is->Value.release());
  filter->Field = field;
  factor->SetPredicate(filter.release());
}

// The field a single plain column is bound to; null for anything else.
TqrSqlFieldProxy* BoundColumnField(TqrSqlSimpleExpression* e) {
  TqrSqlFac* f = e ? e->SingleFactor() : nullptr;
  // A negated column is not the field's own value, so it must not be read straight from the field.
  if (!f || f->Negated || !f->Is<TqrSqlFacColumn>()) return nullptr;
  TqrSqlFieldRef* ref = static_cast<TqrSqlFacColumn*>(f)->Node.get();
  return ref && ref->GetArgumentCount() == 0 ? ref->Field : nullptr;
}

[[noreturn]] void RaiseInvalidParameter() { throw EqrSqlException(qrErrInvalidParameter, "Invalid parameter."); }

// A BLOB parameter may carry a typed value a client packed as filer values:
// the string "qrenv", the real field type and, for a short string, its
// length and bytes.  Answers the type the parameter stands for and sets
// value to what it holds.  The bytes come from the client: a packed value
// that is cut short or malformed is refused, never read past its end.
TqrFieldType UnpackParameter(const TqrSqlParamValue& param, Variant& value) {
  value = param.Value;
  if (param.DataType != TqrFieldType::qrtBlob) return param.DataType;
  if (!param.Value.IsArray()) return TqrFieldType::qrtInterval;
  static constexpr char kTag[] = "qrenv";
  std::vector<uint8_t> bytes = param.Value.Bytes();
  // The tag is looked for after the first two bytes, so at least 2 + 5 = 7 bytes are needed before
  // the comparison may read them. Any other content is an ordinary BLOB and keeps its value.
  if (bytes.size() < 7 || std::memcmp(bytes.data() + 2, kTag, 5) != 0) return TqrFieldType::qrtBlob;
  try {
    // The stream reads from the local copy in bytes, which therefore has to outlive the reader.
    TqrStaticMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    qrOwned<TqrReader> reader(create<TqrReader>(&stream));
    if (reader->ReadString() != kTag) RaiseInvalidParameter();
    int32_t type = reader->ReadInteger();
    // The number comes out of the packed data and is checked before it is cast to the enumeration.
    if (!qrIsValidFieldType(type)) RaiseInvalidParameter();
    if (type == static_cast<int32_t>(TqrFieldType::qrtShortString)) {
      int32_t n = reader->ReadInteger();
      // A length of zero or less gives an empty Variant rather than an empty string, and such a
      // value compares as Unknown.
      if (n <= 0) {
        value = Variant();
      } else {
        // The length is checked before the string is allocated: a claim of 1000 bytes with 10 left
        // is refused without reserving anything.
        if (n > reader->BytesLeft()) RaiseInvalidParameter();
        std::string text(static_cast<size_t>(n), '\0');
        reader->Read(text.data(), n);
        value = Variant(std::move(text));
      }
    }
    return static_cast<TqrFieldType>(type);
  } catch (const EReadError&) {
    // Running out of data in the middle of a read ends in the same error as malformed content, so
    // the caller sees one kind of failure.
    RaiseInvalidParameter();
  }
}

}  // namespace

// Nulls are not looked for and blanks are not trimmed here; the caller deals with both first. The
// prefix operators that TqrSqlCPSimple::Compute handles are not covered and raise.
bool qrSqlCompareHolds(uint8_t op, const Variant& left, const Variant& right, uint32_t locale) {
  switch (op) {
    case qrCmpEqual: return LooseEquals(left, right, locale);
    case qrCmpNotEqual: return !LooseEquals(left, right, locale);
    case qrCmpLess: return CompareValues(left, right, locale) < 0;
    case qrCmpLessOrEqual: return CompareValues(left, right, locale) <= 0;
    case qrCmpGreater: return CompareValues(left, right, locale) > 0;
    case qrCmpGreaterOrEqual: return CompareValues(left, right, locale) >= 0;
    default: TqrSqlNode::RaiseNotImplemented(qrSqlCompareOpText(op));
  }
}

// ---------------------------------------------------------------------------
// Shared routines

bool qrSqlHoldsFixedText(TqrSqlContext* context, TqrSqlSimpleExpression* expression) {
  return IsStringLiteralExpr(expression) || IsFixedCharExpr(context, expression);
}

TqrSqlEqualityRule qrSqlEqualityRuleOf(TqrSqlContext* context, TqrSqlSimpleExpression* left,
                                       TqrSqlSimpleExpression* right) {
  TqrSqlEqualityRule rule;
  // A literal or a fixed CHAR column has its trailing blanks ignored, each side judged by itself:
  // a CHAR(5) value 'ab   ' then equals the literal 'ab'.
  rule.TrimLeft = IsStringLiteralExpr(left) || IsFixedCharExpr(context, left);
  rule.TrimRight = IsStringLiteralExpr(right) || IsFixedCharExpr(context, right);
  // A column's or variable's locale wins over the literals' default.
  const uint32_t ll = IsStringLiteralExpr(left) ? 0 : left->GetLocale(context);
  const uint32_t rl = IsStringLiteralExpr(right) ? 0 : right->GetLocale(context);
  const bool literal = IsStringLiteralExpr(left) || IsStringLiteralExpr(right);
  // The order is left locale, right locale, then the context's default if a literal takes part,
  // else 0. A column with a locale beside a literal uses the column's; two literals use the
  // default.
  rule.Locale = ll ? ll : rl ? rl : literal && context ? context->DefaultLocale : 0;
  return rule;
}

// Both values are taken by copy because trimming changes them in place; the caller's own values
// stay as they were.
bool qrSqlEqualsUnder(const TqrSqlEqualityRule& rule, Variant left, Variant right) {
  qrSqlTrimForEquality(rule.TrimLeft, left);
  qrSqlTrimForEquality(rule.TrimRight, right);
  return qrSqlEqualsTrimmed(rule, left, right);
}

void qrSqlTrimForEquality(bool trims, Variant& value) {
  if (trims) TrimTrailingBlanks(value);
}

// The second half of qrSqlEqualsUnder. Blanks still present count as differences, so each side
// must have gone through qrSqlTrimForEquality with its own flag.
bool qrSqlEqualsTrimmed(const TqrSqlEqualityRule& rule, const Variant& left, const Variant& right) {
  return LooseEquals(left, right, rule.Locale);
}

// Together with qrSqlValueTruth this carries the third truth value through a Variant: Unknown
// becomes Null, and Null, like an empty Variant, reads back as Unknown.
Variant qrSqlTruthValue(uint8_t truth) {
  if (truth == qrSqlUnknown) return Variant::Null();
  return Variant(truth == qrSqlTrue);
}

uint8_t qrSqlValueTruth(const Variant& value) {
  if (value.IsEmptyOrNull()) return qrSqlUnknown;
  return value.AsBoolean() ? qrSqlTrue : qrSqlFalse;
}

TqrFieldType qrSqlResultType(TqrFieldType l, TqrFieldType r, int op, const TqrSqlTokenRef& token) {
  using T = TqrFieldType;
  // The order of the rules matters: concatenation first, then Booleans are refused, then text plus
  // text, then dates and intervals, and plain arithmetic last. Value computation follows the same
  // lines, so a change here needs its match in TqrSqlSimpleExpression::GetValue.
  bool lText = IsTextCategory(l), rText = IsTextCategory(r);
  auto textType = [&] { return IsWideType(l) || IsWideType(r) ? T::qrtWideString : T::qrtNullString; };
  if (op == TqrSqlTerm::Concat) {
    // Bytes join bytes only; text never silently turns into bytes.
    if (IsByteType(l) || IsByteType(r)) {
      if (!IsByteType(l) || !IsByteType(r)) TqrSqlExprNode::RaiseOperatorMismatch(token);
      return T::qrtBlob;
    }
    if (!lText) TqrSqlExprNode::RaiseOperatorMismatch(token);
    return textType();
  }
  if (l == T::qrtBoolean || r == T::qrtBoolean) TqrSqlExprNode::RaiseOperatorMismatch(token);
  // A plus between two texts joins them, as GetValue does. With text on one side only it goes on
  // to arithmetic.
  if (op == TqrSqlTerm::Plus && lText && rText) return textType();
  if (op <= TqrSqlTerm::Minus) {
    // Dates move by intervals only; the difference of two dates is days.
    if (IsDateTimeType(l)) {
      if (op == TqrSqlTerm::Minus && IsDateTimeType(r)) return T::qrtDouble;
      // The date side keeps its type: a qrtDate plus an interval remains typed as qrtDate.
      if (r == T::qrtInterval) return l;
      TqrSqlExprNode::RaiseOperatorMismatch(token);
    }
    // Reached only when the left side is not a date, so 5 + date and an interval in first place
    // are both refused.
    if (IsDateTimeType(r) || l == T::qrtInterval || r == T::qrtInterval) TqrSqlExprNode::RaiseOperatorMismatch(token);
  }
  if ((!IsNumericType(l) && !lText) || (!IsNumericType(r) && !rText)) TqrSqlExprNode::RaiseOperatorMismatch(token);
  // Text in arithmetic counts as a floating number: '2' * 3 is typed as Double.
  if (lText || rText) return T::qrtDouble;
  // Currency / Currency computes in floating point.
  if (l == T::qrtCurrency && r == T::qrtCurrency && op == 11) return T::qrtDouble;
  return qrSqlPromoteNumeric(l, r);
}

// The base has no value to give. An expression node that can be evaluated must override this, or
// the first read raises with its class name.
void TqrSqlExprNode::GetValue(TqrSqlContext*, Variant&) { RaiseNotImplemented(ClassName()); }

uint8_t TqrSqlCP::Evaluate(TqrSqlContext*) { RaiseNotImplemented(ClassName()); }

void TqrSqlCP::CheckComparable(TqrSqlContext* context, TqrFieldType first, TqrFieldType second,
                               std::string_view text) {
  using T = TqrFieldType;
  // Equal types pass at once. For Interval and Guid this is the only way through, as the rules
  // below refuse them.
  if (first == second) return;
  bool ok = false;
  if (second == T::qrtBoolean) {
    // The second type picks the rule, so the check is not symmetric. An Int32 before a Boolean
    // passes, while a Boolean before an Int32 needs NONSTRICTASSIGNMENT. The two integer kinds
    // excluded here cannot be compared with a Boolean second.
    ok = qrFieldCategory(first) == TqrFieldCategory::Integer && first != T::qrtAutoInc && first != T::qrtRecRev;
  } else if (second == T::qrtInterval || second == T::qrtGuid) {
    ok = false;
  } else if (IsNumericType(second)) {
    ok = IsNumericType(first) || (first == T::qrtBoolean && OptionIsOne(context, "NONSTRICTASSIGNMENT"));
  } else if (IsDateTimeType(second)) {
    // Different date and time types compare only under this option; two operands of the same type
    // passed at the top.
    ok = IsDateTimeType(first) && OptionIsOne(context, "EXTENDED_DATETIME_COMPATIBLE");
  } else if (second == T::qrtBlob || second == T::qrtBlobGraphic || second == T::qrtByteArray) {
    ok = first == T::qrtBlob || first == T::qrtBlobGraphic || first == T::qrtByteArray;
  } else if (IsTextCategory(second)) {
    ok = IsTextCategory(first);
  }
  // The types are named in the order in which they were passed, and text carries the position and
  // the operands for the message.
  if (!ok)
    throw Exception(Format("Type mismatch (%s <> %s) when comparing %s ",
                           {qrFieldTypeEnumName(first), qrFieldTypeEnumName(second), text}));
}

// ---------------------------------------------------------------------------
// Column and variable references

void TqrSqlFieldRef::Bind(TqrSqlContext* context) {
  // Binding happens once and later calls return here. The search order is variable, column of the
  // outer record, routine, so a variable hides a column of the same name.
  if (Binding != Unbound) return;
  std::string name = qrSqlStripQuotes(GetFieldName());
  std::string table = qrSqlStripQuotes(GetTableName());
  // Only a name without arguments and without a database part can be a variable or an outer
  // column.
  bool plain = GetArgumentCount() == 0 && GetDatabaseName().empty();
  if (context && plain && table.empty()) {
    TqrSqlParmDef* def = nullptr;
    if (context->FindVariable(name, &def)) {
      Binding = Variable;
      BoundType = TqrFieldType(def->DataType);
      BoundLocale = uint32_t(def->Locale);
      BoundDecimals = def->Decimals;
      BoundUnits = def->Size;
      return;
    }
  }
  // The outer record answers to a bare name or to the one-letter qualifier x in either case; with
  // any other qualifier the resolver is not asked.
  bool recordTable = table.empty() || (table.size() == 1 && (table[0] == 'x' || table[0] == 'X'));
  if (context && plain && recordTable && context->OuterColumnResolver) {
    // The resolver writes type, locale, decimals and units straight into the Bound fields and
    // returns the column's index. A negative index means not found, and Binding then stays
    // Unbound.
    int32_t index = context->OuterColumnResolver(context->OuterUserData, name, BoundType, BoundLocale,
                                                 BoundDecimals, BoundUnits);
    if (index >= 0) {
      Binding = OuterColumn;
      BoundIndex = index;
      return;
    }
  }
  if (table.empty()) {
    // BindRoutine reports success through Binding, and a name it does not find simply leaves it
    // Unbound, so the errors below are raised here.
    BindRoutine(context, name);
    if (Binding == RoutineCall) return;
  }
  // A name with arguments was meant as a call, not as a column.
  if (GetArgumentCount() > 0) throw Exception("Unknown function:" + name + GetPositionText());
  RaiseUnresolvedIdentifier(GetTableName(), GetFieldName(), GetPositionText());
}

// The members are cleared before the routine is released, so the reference never points at a
// released routine. The next use binds afresh.
void TqrSqlFieldRef::ResetBinding() {
  TqrSqlAbstractFunc* routine = Routine;
  Routine = nullptr;
  Binding = Unbound;
  TqrSqlAbstractFunc::Release(routine);
}

void TqrSqlFieldRef::BindRoutine(TqrSqlContext* context, const std::string& name) {
  // The process-wide hub is the database hub's first child: asking it first
  // finds a built-in without opening the database's routine tables.
  TqrSqlCREATE* found = nullptr;
  TqrBaseSqlFunctionResolver* resolver = nullptr;
  if (TqrServerWideResolverHub* hub = qrServerWideResolverHub()) found = hub->FindFunction(name, resolver);
  TqrSqlDatabaseProxy* database = OwningStatement() ? OwningStatement()->Database() : nullptr;
  if (found == nullptr && database != nullptr && database->RoutineDictionary()->Hub() != nullptr)
    found = database->RoutineDictionary()->Hub()->FindFunction(name, resolver);
  // Not an error at this point: Bind knows whether the name was meant as a call or as a column and
  // raises the fitting message.
  if (found == nullptr) return;
  if (found->Is<TqrSqlCREATEFUNC>()) {
    // A stored node read for this lookup: the call's routine takes it over.
    found = qrSqlStoredFunctionCall(static_cast<TqrSqlCREATEFUNC*>(found), database, this);
  } else if (!found->Is<TqrSqlAbstractFunc>()) {
    // The kind is read before free, since found must not be touched after it.
    const bool procedure = found->Is<TqrSqlCREATEPROC>();
    free(found);
    if (procedure) throw Exception("Stored procedures can not be called this way");
    RaiseNotImplemented("stored function call");
  }
  auto* routine = static_cast<TqrSqlAbstractFunc*>(found);
  // The routine is still held only by this function, so it must be released before the throw. Two
  // declared parameters and one argument, for example, end here.
  if (routine->GetParamCount() != GetArgumentCount()) {
    TqrSqlAbstractFunc::Release(routine);
    throw Exception("Incorrect number of arguments between declaration and use:" + name);
  }
  // The declared result is the default. A routine whose rule points at an argument replaces all
  // three values below: with a first argument of 10 units, the result has 10 units and that
  // argument's type and decimals.
  TqrFieldType type = routine->ResultType;
  int32_t units = routine->ResultSize;
  int32_t decimals = routine->ResultDecimals;
  try {
    const int32_t source = routine->ResultRule == TqrSqlAbstractFunc::FirstArgumentType    ? 0
                           : routine->ResultRule == TqrSqlAbstractFunc::SecondArgumentType ? 1
                                                                                           : -1;
    // Guards against a rule that names an argument the call does not have; the declared type then
    // stands.
    if (source >= 0 && source < GetArgumentCount()) {
      TqrSqlSimpleExpression* argument = GetArgument(source);
      type = argument->GetDataType(context);
      units = argument->GetUnits(context);
      decimals = argument->GetDecimals(context);
    }
  } catch (...) {
    // Asking an argument for its type binds it and may raise, for instance on an unknown name. The
    // routine is released first because the reference does not own it yet.
    TqrSqlAbstractFunc::Release(routine);
    throw;
  }
  // The members are set only after everything that can raise is done, so a failed lookup leaves
  // the reference Unbound and without a routine.
  Routine = routine;
  Binding = RoutineCall;
  BoundType = type;
  BoundUnits = units;
  BoundDecimals = decimals;
  BoundLocale = 0;
}

void TqrSqlFieldRef::GetValue(TqrSqlContext* context, Variant& value) {
  if (Binding == Unbound) Bind(context);
  if (Binding == RoutineCall) {
    // Arguments are evaluated anew from left to right on each call, and each carries its type and
    // locale along with its value.
    TqrSqlCallArguments args(static_cast<size_t>(GetArgumentCount()));
    for (int32_t i = 0; i < GetArgumentCount(); ++i) {
      TqrSqlSimpleExpression* argument = GetArgument(i);
      TqrSqlCallArgument& a = args[static_cast<size_t>(i)];
      a.DataType = argument->GetDataType(context);
      a.Locale = argument->GetLocale(context);
      argument->GetValue(context, a.Value);
    }
    Routine->Evaluate(args, this, value, context);
    return;
  }
  if (Binding == Variable) {
    // The variable is read by name on each use, so assignments made after binding are seen.
    context->GetValue(qrSqlStripQuotes(GetFieldName()), value);
    // A fixed CHAR variable reads back at its declared length, as a fixed
    // CHAR column does.
    const bool fixed = BoundType == TqrFieldType::qrtChar || BoundType == TqrFieldType::qrtWideChar ||
                       (qrIsStringFieldType(BoundType) && BoundDecimals > 0);
    if (fixed && BoundUnits > 0 && value.IsText()) {
      std::u16string text = value.AsWideString();
      // For a CHAR(5) variable 'ab' gets 5 - 2 = 3 blanks. A text that is longer than declared is
      // not cut here.
      if (text.size() < size_t(BoundUnits)) {
        text.append(size_t(BoundUnits) - text.size(), u' ');
        // Padding works on wide text, so a narrow string is turned back and keeps its variant
        // type.
        value = value.VarType() == varString ? Variant(Variant(text).AsString()) : Variant(std::move(text));
      }
    }
    return;
  }
  // A column bound to a table's field reads that table's current record.
  if (Field) {
    Field->GetValue(value);
    return;
  }
  // Without a handler there is no record to read from, and the column yields Null instead of
  // failing.
  if (!context->OuterValueHandler) {
    value = Variant::Null();
    return;
  }
  // BoundIndex is the position the resolver returned in Bind, so resolver and handler have to
  // number the columns alike.
  context->OuterValueHandler(context->OuterUserData, BoundIndex, value);
}

TqrFieldType TqrSqlFieldRef::GetDataType(TqrSqlContext* context) {
  // The type questions bind on demand and may therefore raise for an unknown name; once bound, the
  // call costs only a test.
  Bind(context);
  return BoundType;
}
int32_t TqrSqlFieldRef::GetDecimals(TqrSqlContext* context) {
  Bind(context);
  return BoundDecimals;
}
int32_t TqrSqlFieldRef::GetUnits(TqrSqlContext* context) {
  Bind(context);
  return BoundUnits;
}
uint32_t TqrSqlFieldRef::GetLocale(TqrSqlContext* context) {
  Bind(context);
  return BoundLocale;
}

// ---------------------------------------------------------------------------
// Factors

void TqrSqlFacLit::CheckConstant(TqrSqlContext* context) {
  // Both flags are set before GetValue is called. GetValue asks IsConstant again, and with the
  // check marked as done and not constant it computes the value instead of coming back here.
  ConstantChecked = true;
  ConstantFlag = false;
  // An interval literal has no value of its own, so it is left as not constant, and so is each
  // term and expression that contains it.
  if (!Node || Node->Is<TqrSqlIntervalLiteral>()) return;
  Variant v;
  GetValue(context, v);
  // The stored value already has its sign: for - 5 it is -5, which is why GetValue returns it
  // without negating.
  ConstantValue = std::move(v);
  ConstantFlag = true;
}

void TqrSqlFacLit::GetValue(TqrSqlContext* context, Variant& value) {
  if (IsConstant(context)) {
    value = ConstantValue;
    return;
  }
  Node->GetValue(context, value);
  NegateIf(Negated, value);
}

TqrFieldType TqrSqlFacLit::GetDataType(TqrSqlContext* context) {
  if (!TypeKnown) {
    // NULL takes part in arithmetic as a number.  An integer literal keeps
    // its own type under a minus: an INTEGER literal lies within
    // +-2,147,483,647, so its negation is an INTEGER too.
    const TqrFieldType t = IsNullLiteral() ? TqrFieldType::qrtInt32 : Node->GetDataType(context);
    // Types other than integers go through NegatedType, which refuses a minus before a string
    // literal.
    DataType = qrFieldCategory(t) == TqrFieldCategory::Integer ? t : NegatedType(t, Negated);
    TypeKnown = true;
  }
  return DataType;
}

bool TqrSqlFacLit::IsNull(TqrSqlContext* context) {
  if (IsNullLiteral()) return true;
  Variant v;
  // Reads the literal itself, not the cached constant; the sign has no bearing on whether it is
  // Null.
  Node->GetValue(context, v);
  return v.IsNull();
}

void TqrSqlFacColumn::GetValue(TqrSqlContext* context, Variant& value) {
  Node->GetValue(context, value);
  NegateIf(Negated, value);
}
TqrFieldType TqrSqlFacColumn::GetDataType(TqrSqlContext* context) {
  if (!TypeKnown) {
    // NegatedType also does the checking here, so a minus before a text column raises when the
    // type is asked for, not while rows are read.
    DataType = NegatedType(Node->GetDataType(context), Negated);
    TypeKnown = true;
  }
  return DataType;
}
int32_t TqrSqlFacColumn::GetDecimals(TqrSqlContext* context) { return Node->GetDecimals(context); }
uint32_t TqrSqlFacColumn::GetLocale(TqrSqlContext* context) { return Node->GetLocale(context); }

void TqrSqlFacCond::CheckConstant(TqrSqlContext* context) {
  ConstantChecked = true;
  ConstantFlag = false;
  // The factor is as constant as the condition in its brackets; the stored value includes the
  // factor's own minus.
  if (!Node || !Node->IsConstant(context)) return;
  Variant v;
  GetValue(context, v);
  ConstantValue = std::move(v);
  ConstantFlag = true;
}

void TqrSqlFacCond::GetValue(TqrSqlContext* context, Variant& value) {
  if (IsConstant(context)) {
    value = ConstantValue;
    return;
  }
  Node->GetValue(context, value);
  NegateIf(Negated, value);
}
TqrFieldType TqrSqlFacCond::GetDataType(TqrSqlContext* context) {
  if (!TypeKnown) {
    DataType = NegatedType(Node->GetDataType(context), Negated);
    TypeKnown = true;
  }
  return DataType;
}
uint32_t TqrSqlFacCond::GetLocale(TqrSqlContext* context) { return Node->GetLocale(context); }

void TqrSqlFacParm::GetValue(TqrSqlContext* context, Variant& value) {
  if (!context) throw Exception("Error: Attempt to get parameter on non-parameterized query");
  // Each read unpacks the parameter again, so a new value set between executions is seen. Only the
  // value is wanted here and the returned type is ignored.
  UnpackParameter(context->GetParam(ParamIndex), value);
  NegateIf(Negated, value);
}
TqrFieldType TqrSqlFacParm::GetDataType(TqrSqlContext* context) {
  if (!TypeKnown) {
    if (!context) throw Exception("Error: Attempt to get parameter on non-parameterized query");
    Variant unused;
    DataType = NegatedType(UnpackParameter(context->GetParam(ParamIndex), unused), Negated);
    TypeKnown = true;
  }
  return DataType;
}
uint32_t TqrSqlFacParm::GetLocale(TqrSqlContext* context) {
  // Without a context the locale is simply 0, while asking for the value or the type raises.
  return context ? context->GetParam(ParamIndex).Locale : 0;
}

// ---------------------------------------------------------------------------
// Terms and simple expressions

void TqrSqlTerm::CheckConstant(TqrSqlContext* context) {
  ConstantChecked = true;
  ConstantFlag = false;
  // One factor that is not constant makes the whole term not constant, and the factors after it
  // are not asked.
  for (TqrSqlFac* f : Factors.Items())
    if (!f->IsConstant(context)) return;
  Variant v;
  // A constant term such as 1 / 0 raises here, when constancy is first asked. The flag then stays
  // false, so a later GetValue computes and raises again.
  GetValue(context, v);
  ConstantValue = std::move(v);
  ConstantFlag = true;
}

void TqrSqlTerm::GetValue(TqrSqlContext* context, Variant& value) {
  if (IsConstant(context)) {
    value = ConstantValue;
    return;
  }
  // Factors are applied from left to right: 8 / 4 * 2 gives 2, then 4.
  Factors.Get(0)->GetValue(context, value);
  for (int32_t i = 1; i < Factors.Count(); ++i) {
    TqrSqlFac* f = Factors.Get(i);
    Variant next;
    f->GetValue(context, next);
    if (f->Operator == TqrSqlFac::Divide) {
      // Only a non-null value divided by a numeric zero raises here. With a Null on either side
      // the division goes to VariantDivide, so Null / 0 does not raise this error.
      if (!value.IsEmptyOrNull() && !next.IsEmptyOrNull() && next.IsNumeric() && VariantEquals(next, Variant(0)))
        throw Exception("Division by 0.\r\nOperand source: " + NarrowNodeText(f->ToString()));
      value = VariantDivide(value, next);
    } else {
      value = VariantMultiply(value, next);
    }
  }
}

TqrFieldType TqrSqlTerm::GetDataType(TqrSqlContext* context) {
  if (!TypeKnown) {
    TqrFieldType t = Factors.Get(0)->GetDataType(context);
    for (int32_t i = 1; i < Factors.Count(); ++i) {
      TqrSqlFac* f = Factors.Get(i);
      // Takes the same left-to-right path as GetValue. 11 is the code that qrSqlResultType tests
      // for division, so the two places must keep the same number.
      t = qrSqlResultType(t, f->GetDataType(context), f->Operator == TqrSqlFac::Divide ? 11 : 10, f->OperatorToken);
    }
    DataType = t;
    TypeKnown = true;
  }
  return DataType;
}

uint32_t TqrSqlTerm::GetLocale(TqrSqlContext* context) {
  // Only a lone factor passes its locale on; a product has none. TqrSqlSimpleExpression applies
  // the same rule to its terms.
  return Factors.Count() == 1 ? Factors.Get(0)->GetLocale(context) : 0;
}

void TqrSqlSimpleExpression::CheckConstant(TqrSqlContext* context) {
  ConstantChecked = true;
  ConstantFlag = false;
  // A date shifted by an interval literal is never folded, because the interval's factor reports
  // itself as not constant.
  for (TqrSqlTerm* t : Terms.Items())
    if (!t->IsConstant(context)) return;
  Variant v;
  GetValue(context, v);
  ConstantValue = std::move(v);
  ConstantFlag = true;
}

void TqrSqlSimpleExpression::GetValue(TqrSqlContext* context, Variant& value) {
  if (IsConstant(context)) {
    value = ConstantValue;
    return;
  }
  Terms.Get(0)->GetValue(context, value);
  // A single term needs no type derivation, so a plain column or literal avoids it on each read.
  if (Terms.Count() == 1) return;
  // This is the type of the whole expression. Deriving it also checks each operator, so a
  // forbidden mix raises before any further term is read.
  TqrFieldType type = GetDataType(context);
  bool wide = IsWideType(type);
  for (int32_t i = 1; i < Terms.Count(); ++i) {
    TqrSqlTerm* t = Terms.Get(i);
    if (IsDateTimeType(type) && t->GetDataType(context) == TqrFieldType::qrtInterval) {
      // An interval shifts the date-time; it has no value of its own.
      if (value.IsEmptyOrNull()) return;
      TqrSqlFac* f = t->GetFactor(0);
      // The shift needs the literal node itself. An interval that arrives in another way, such as
      // through a column, has no such node and is refused.
      if (!f->Is<TqrSqlFacLit>() || !f->Operand()->Is<TqrSqlIntervalLiteral>())
        TqrSqlExprNode::RaiseOperatorMismatch(t->OperatorToken);
      auto* interval = static_cast<TqrSqlLiteral*>(f->Operand());
      double at = value.AsDouble();
      // Two minus signs cancel out. For d - i with i itself negated, true != true is false and the
      // interval is added; with a single minus it is subtracted.
      bool subtract = (t->Operator == TqrSqlTerm::Minus) != f->Negated;
      value = Variant::FromDateTime(subtract ? interval->SubtractFromDateTime(at) : interval->AddToDateTime(at));
      // The shifted date goes into the next round, so several intervals are applied one after
      // another.
      continue;
    }
    Variant next;
    t->GetValue(context, next);
    switch (t->Operator) {
      case TqrSqlTerm::Minus: value = VariantSubtract(value, next); break;
      case TqrSqlTerm::Concat: value = Concatenate(value, next, wide); break;
      default:
        // The kinds of the actual values decide: 'a' + 'b' joins to 'ab', while a text beside a
        // number is handed to VariantAdd.
        if (value.IsText() && next.IsText())
          value = Concatenate(value, next, wide);
        else
          value = VariantAdd(value, next);
        break;
    }
  }
}

TqrFieldType TqrSqlSimpleExpression::GetDataType(TqrSqlContext* context) {
  if (!TypeKnown) {
    TqrFieldType t = Terms.Get(0)->GetDataType(context);
    for (int32_t i = 1; i < Terms.Count(); ++i) {
      TqrSqlTerm* term = Terms.Get(i);
      // The type is folded in the order of evaluation: d1 - d2 + 1 becomes Double after the first
      // step, and the 1 is then added to a number of days, not to a date.
      t = qrSqlResultType(t, term->GetDataType(context), term->Operator, term->OperatorToken);
    }
    DataType = t;
    TypeKnown = true;
  }
  return DataType;
}

uint32_t TqrSqlSimpleExpression::GetLocale(TqrSqlContext* context) {
  return Terms.Count() == 1 ? Terms.Get(0)->GetLocale(context) : 0;
}

// ---------------------------------------------------------------------------
// Conditions

namespace {

// A predicate prepares before it can tell whether it is constant: the
// set, IS and LIKE predicates decide it there.
bool PredicateIsConstant(TqrSqlCP* p, TqrSqlContext* context) {
  if (!p->Prepared) p->Prepare(context);
  // A predicate that settled the matter during Prepare has ConstantChecked set and its flag is
  // taken; the others are asked in the ordinary way.
  return p->ConstantChecked ? p->ConstantFlag : p->IsConstant(context);
}

}  // namespace

void TqrSqlCondFactor::CheckConstant(TqrSqlContext* context) {
  ConstantChecked = true;
  ConstantFlag = false;
  if (!Predicate) return;
  if (!PredicateIsConstant(Predicate.get(), context)) {
    // May replace Predicate by the null filter, so a pointer to the old predicate must not be used
    // after this call.
    UseNullFilterOnField(this);
    return;
  }
  // Evaluate applies the factor's NOT, so the stored truth is final. ConstantFlag is still false
  // here, which makes Evaluate compute and not return an unset truth.
  ConstantTruth = Evaluate(context);
  ConstantValue = qrSqlTruthValue(ConstantTruth);
  ConstantFlag = true;
}

void TqrSqlCondTerm::CheckConstant(TqrSqlContext* context) {
  ConstantChecked = true;
  ConstantFlag = false;
  // All factors must be constant, even if one that is constantly FALSE would already settle the
  // AND. Such a term is settled on evaluation, where the first FALSE ends the loop.
  for (TqrSqlCondFactor* f : Factors.Items())
    if (!f->IsConstant(context)) return;
  ConstantTruth = Evaluate(context);
  ConstantValue = qrSqlTruthValue(ConstantTruth);
  ConstantFlag = true;
}

void TqrSqlCondExp::CheckConstant(TqrSqlContext* context) {
  ConstantChecked = true;
  ConstantFlag = false;
  // The same rule for OR: a constant TRUE beside a term that is not constant does not make the
  // condition constant.
  for (TqrSqlCondTerm* t : Terms.Items())
    if (!t->IsConstant(context)) return;
  ConstantTruth = Evaluate(context);
  ConstantValue = qrSqlTruthValue(ConstantTruth);
  ConstantFlag = true;
}

uint8_t TqrSqlCondFactor::Evaluate(TqrSqlContext* context) {
  // A key range that only visits rows satisfying this factor settles it.
  if (RangeVerdict == qrSqlTrue) return qrSqlTrue;
  // The stored truth already has the NOT applied, so it is returned before the negation below.
  if (IsConstant(context)) return ConstantTruth;
  uint8_t t = Predicate->Evaluate(context);
  // NOT leaves Unknown as it is: NOT (a = 1) with a Null a stays Unknown and does not become TRUE.
  if (!Negated || t == qrSqlUnknown) return t;
  return t == qrSqlTrue ? qrSqlFalse : qrSqlTrue;
}

uint8_t TqrSqlCondTerm::Evaluate(TqrSqlContext* context) {
  if (RangeVerdict == qrSqlTrue) return qrSqlTrue;
  if (IsConstant(context)) return ConstantTruth;
  // Three-valued AND: TRUE, Unknown, FALSE gives FALSE, and TRUE, Unknown gives Unknown. The loop
  // therefore cannot stop at Unknown, as a later FALSE still outweighs it.
  uint8_t result = qrSqlTrue;
  for (int32_t i = 0; i < Factors.Count(); ++i) {
    TqrSqlCondFactor* f = Factors.Get(i);
    // Implied factors only narrow key ranges, so they have no say in the result for a row.
    if (f->Implied) continue;
    uint8_t t = f->Evaluate(context);
    if (t == qrSqlFalse) return qrSqlFalse;
    if (t == qrSqlUnknown) result = qrSqlUnknown;
  }
  return result;
}

uint8_t TqrSqlCondExp::Evaluate(TqrSqlContext* context) {
  if (IsConstant(context)) return ConstantTruth;
  // The mirror image of the AND: FALSE, Unknown gives Unknown, while a TRUE in any place ends the
  // loop with TRUE.
  uint8_t result = qrSqlFalse;
  for (int32_t i = 0; i < Terms.Count(); ++i) {
    uint8_t t = Terms.Get(i)->Evaluate(context);
    if (t == qrSqlTrue) return qrSqlTrue;
    if (t == qrSqlUnknown) result = qrSqlUnknown;
  }
  return result;
}

TqrSqlSimpleExpression* TqrSqlCondExp::BareExpression() const {
  // Finds out whether the condition is really just a value in brackets, as in (a + 1) * 2. A
  // second term or factor, a NOT, an operator or a quantifier makes it a true condition and gives
  // null.
  if (Terms.Count() != 1 || Terms.Get(0)->GetFactorCount() != 1) return nullptr;
  TqrSqlCondFactor* f = Terms.Get(0)->GetFactor(0);
  if (f->Negated || !f->Predicate || !f->Predicate->Is<TqrSqlCPSimple>()) return nullptr;
  auto* p = static_cast<TqrSqlCPSimple*>(f->Predicate.get());
  if (!p->IsPlainExpression() || p->AllOrAny || !p->Left) return nullptr;
  return p->Left.get();
}

void TqrSqlCondExp::GetValue(TqrSqlContext* context, Variant& value) {
  // Uses a constant that was found earlier but does not start the check, since reading a value
  // should not set off the preparation of the predicates.
  if (ConstantChecked && ConstantFlag) {
    value = ConstantValue;
    return;
  }
  // A bare expression delivers its own value, so (a + 1) is a number here and not a truth.
  // GetDataType and GetLocale make the same choice, which keeps value and type in step.
  if (TqrSqlSimpleExpression* e = BareExpression()) {
    e->GetValue(context, value);
    return;
  }
  value = qrSqlTruthValue(Evaluate(context));
}

TqrFieldType TqrSqlCondExp::GetDataType(TqrSqlContext* context) {
  if (TqrSqlSimpleExpression* e = BareExpression()) return e->GetDataType(context);
  return TqrFieldType::qrtBoolean;
}

uint32_t TqrSqlCondExp::GetLocale(TqrSqlContext* context) {
  TqrSqlSimpleExpression* e = BareExpression();
  return e ? e->GetLocale(context) : 0;
}

// ---------------------------------------------------------------------------
// Comparison

void TqrSqlCP::PrepareUnlessAwaitingParameters(TqrSqlContext* context) {
  if (Prepared) return;
  struct Walk {
    static void Visit(void* ctx, TqrSqlNode* node, void* found) {
      // Looks for a parameter whose value the context does not have yet. Its type comes from that
      // value, so preparing now would fail.
      if (node->Is<TqrSqlFacParm>() &&
          !static_cast<TqrSqlContext*>(ctx)->HasParam(static_cast<TqrSqlFacParm*>(node)->ParamIndex))
        *static_cast<bool*>(found) = true;
    }
  };
  bool awaiting = false;
  Iterate(&Walk::Visit, context, &awaiting, false);
  // If a parameter is missing the predicate stays unprepared and a later Evaluate prepares it,
  // when the value should be there.
  if (!awaiting) Prepare(context);
}

void TqrSqlCPSimple::Prepare(TqrSqlContext* context) {
  if (Operator != qrCmpNone && Right) {
    // Asking for the types also binds both operands, so unknown names are reported before any row
    // is compared.
    TqrFieldType lt = Left->GetDataType(context);
    TqrFieldType rt = Right->GetDataType(context);
    std::string text = OperatorToken.PositionText() + "(" + NarrowNodeText(Left->ToString()) + ", " +
                       NarrowNodeText(Right->ToString()) + ")";
    CheckComparable(context, lt, rt, text);
    // An implied comparison moves a value beside another column than the
    // one it was written against; the written factors were checked, and
    // this one only narrows key ranges, so it must not fail the statement.
    auto* factor = dynamic_cast<TqrSqlCondFactor*>(Parent());
    if (!factor || !factor->Implied) Right->CheckType(context, lt);
    const TqrSqlEqualityRule rule = qrSqlEqualityRuleOf(context, Left.get(), Right.get());
    TrimLeft = rule.TrimLeft;
    TrimRight = rule.TrimRight;
    CompareLocale = rule.Locale;
    // Prepare may run again after operands were bound anew, so comparers from an earlier run are
    // dropped before new ones are chosen.
    Comparer.reset();
    // The native comparer tests only for equality and works on the fields directly, so it is ruled
    // out for ordering operators and whenever blanks have to be trimmed.
    if ((Operator == qrCmpEqual || Operator == qrCmpNotEqual) && !AllOrAny && !TrimLeft && !TrimRight)
      Comparer = qrSqlCreateNativeComparer(BoundColumnField(Left.get()), BoundColumnField(Right.get()));
    ConstantComparer.reset();
    uint8_t mirrored = qrCmpNone;
    // At most one of the two comparers is set; the constant comparer is tried only when no native
    // one was found.
    if (!Comparer) ConstantComparer = TqrSqlConstantComparer::ForOperands(context, Left.get(), Operator, Right.get());
    // Tries the operands the other way round with the operator turned to match: 5 < a is tried as
    // a > 5.
    if (!Comparer && !ConstantComparer && qrSqlMirroredCompareOp(Operator, mirrored))
      ConstantComparer = TqrSqlConstantComparer::ForOperands(context, Right.get(), mirrored, Left.get());
  } else if (Operator != qrCmpNone && AllOrAny && AllOrAny->Query && AllOrAny->Query->Is<TqrSqlSELECT>()) {
    // The query's rows are compared with the left value: its first column
    // must be comparable, and text compares under the left value's locale
    // unless only the column has one.
    TqrFieldType lt = Left->GetDataType(context);
    TqrFieldType rt = TqrFieldType::qrtBoolean;
    int32_t units = 0, decimals = 0;
    uint32_t locale = 0;
    auto* query = static_cast<TqrSqlSELECT*>(AllOrAny->Query.get());
    // Fills in the type and the locale of the query's first column, which take the place of a
    // right operand in the check below.
    query->GetFirstColumnShape(context, rt, units, decimals, locale);
    std::string text = OperatorToken.PositionText() + "(" + NarrowNodeText(Left->ToString()) + ", " +
                       NarrowNodeText(AllOrAny->ToString()) + ")";
    CheckComparable(context, lt, rt, text);
    CompareLocale = Left->GetLocale(context);
    if (CompareLocale == 0) CompareLocale = locale;
    // The comparison takes place inside the query, row by row, so neither comparer applies.
    Comparer.reset();
    ConstantComparer.reset();
  } else {
    // Nothing is compared, but asking for the type still binds the names and checks the operators.
    Left->GetDataType(context);
  }
  // Set last, so a Prepare that raised leaves the predicate unprepared and the next attempt
  // repeats the checks.
  Prepared = true;
}

void TqrSqlCPSimple::CheckConstant(TqrSqlContext* context) {
  ConstantChecked = true;
  ConstantFlag = false;
  if (!Left || !Left->IsConstant(context)) return;
  if (Operator == qrCmpNone) {
    // A bare value stands as a truth only when it is one.
    if (Left->GetDataType(context) != TqrFieldType::qrtBoolean) return;
  } else if (AllOrAny || !Right || !Right->IsConstant(context)) {
    // A quantified comparison depends on the rows of its query and is not constant even when the
    // left value is.
    return;
  }
  // Compute relies on the trim flags and the locale that Prepare sets; without them a constant 'ab
  // ' = 'ab' would be compared with its blank.
  if (!Prepared) Prepare(context);
  ConstantTruth = Compute(context);
  ConstantFlag = true;
}

uint8_t TqrSqlCPSimple::Evaluate(TqrSqlContext* context) {
  // Comes before the constant test so that type errors are raised for constant operands too.
  if (!Prepared) Prepare(context);
  if (IsConstant(context)) return ConstantTruth;
  return Compute(context);
}

uint8_t TqrSqlCPSimple::Compute(TqrSqlContext* context) {
  if (Operator == qrCmpNone) {
    Variant v;
    Left->GetValue(context, v);
    // An empty or Null value makes the bare predicate Unknown, not FALSE.
    return qrSqlValueTruth(v);
  }
  if (AllOrAny) {
    if (!AllOrAny->Query || !AllOrAny->Query->Is<TqrSqlSELECT>())
      RaiseNotImplemented(AllOrAny->IsAll ? "CompareAll" : "CompareAny");
    auto* query = static_cast<TqrSqlSELECT*>(AllOrAny->Query.get());
    Variant l;
    Left->GetValue(context, l);
    // The left value is computed once and handed to the query, which compares it with its rows and
    // returns the finished truth, Unknown included.
    return AllOrAny->IsAll ? query->CompareAll(context, l, Operator) : query->CompareAny(context, l, Operator);
  }
  if (Comparer) {
    const uint8_t equal = Comparer->CompareEqual();
    // The comparer answers 0 when the equality is unknown and 2 when the fields are equal. With 2
    // and <>, true == false makes the result FALSE; with 1 and <> it is TRUE.
    if (equal == 0) return qrSqlUnknown;
    return (equal == 2) == (Operator == qrCmpEqual) ? qrSqlTrue : qrSqlFalse;
  }
  // The constant comparer may decline by returning false; the general comparison below then
  // decides.
  if (uint8_t truth = qrSqlUnknown; ConstantComparer && ConstantComparer->Decide(truth)) return truth;
  Variant l, r;
  Left->GetValue(context, l);
  // A Null on the left settles the result as Unknown, so the right side is not even evaluated.
  if (l.IsEmptyOrNull()) return qrSqlUnknown;
  Right->GetValue(context, r);
  if (r.IsEmptyOrNull()) return qrSqlUnknown;
  // Applies to every operator, not only to equality, so that < and = agree on which blanks count.
  if (TrimLeft) TrimTrailingBlanks(l);
  if (TrimRight) TrimTrailingBlanks(r);
  bool result = false;
  switch (Operator) {
    case qrCmpEqual: result = LooseEquals(l, r, CompareLocale); break;
    case qrCmpNotEqual: result = !LooseEquals(l, r, CompareLocale); break;
    case qrCmpLess: result = CompareValues(l, r, CompareLocale) < 0; break;
    case qrCmpLessOrEqual: result = CompareValues(l, r, CompareLocale) <= 0; break;
    case qrCmpGreater: result = CompareValues(l, r, CompareLocale) > 0; break;
    case qrCmpGreaterOrEqual: result = CompareValues(l, r, CompareLocale) >= 0; break;
    case qrCmpPrefix:
    case qrCmpPrefix2: {
      std::u16string a = l.AsWideString(), b = r.AsWideString();
      // 'abcd' begins with 'abc' and 'ab' does not; every text begins with an empty one. The code
      // units are compared exactly and the locale plays no part.
      bool begins = a.compare(0, b.size(), b) == 0 && a.size() >= b.size();
      // qrCmpPrefix2 is the negated form. Null operands left earlier as Unknown, so its TRUE means
      // two present texts of which the left does not begin with the right.
      result = Operator == qrCmpPrefix ? begins : !begins;
      break;
    }
    default: RaiseNotImplemented(qrSqlCompareOpText(Operator));
  }
  return result ? qrSqlTrue : qrSqlFalse;
}

}  // namespace qr
