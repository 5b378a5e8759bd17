// Evaluation of BETWEEN, IN, IS, LIKE, CASE, COALESCE, NULLIF, the string
// and extraction functions and CAST against one record, through
// SqlRowEvaluator; each case gives the type and value as qrtool sql-eval
// words them.
#include "foundation/bcd.h"
#include "foundation/datetime.h"
#include "foundation/qrsdTypes.h"
#include "foundation/variant.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/tree/like_pattern.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/sql_type_rules.h"
#include "startup/engine_startup.h"
#include <cstdio>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using FT = TqrFieldType;

// "TYPE VALUE": texts in single quotes, dates as Y-M-D h:m:s.ms, numbers
// in %.15g, or "error: MESSAGE".
std::string EvalRow(const std::string& text, const std::vector<SqlRowField>& fields = {},
                 const SqlRowValues& row = {}) {
  // Construction, typing and evaluation all sit inside the try, so a refusal at any of these
  // stages becomes comparable text, and a case can expect "error: ..." just as it expects a value.
  try {
    // The fixed 45000.0 is the statement's date and time: 45000 days after 1899-12-30 is
    // 2023-03-15. The cast from TIME to TIMESTAMP further down expects that day, so its result
    // does not depend on the clock.
    SqlRowEvaluator e(text, fields, 0, 45000.0);
    FT type = e.DataType();
    Variant v;
    SqlRowValues r = row;
    // The row is brought to the length of the field list: a caller may declare fields and pass
    // fewer values, and the rest read as Null. The copy is needed because the parameter is const.
    r.resize(fields.size(), Variant::Null());
    e.GetValue(r, v);
    std::string name(qrFieldTypeEnumName(type));
    // Booleans come before the general Null test, because a Null truth value must read "UNKNOWN"
    // and not "NULL".
    if (type == FT::qrtBoolean) return name + (v.IsNull() ? " UNKNOWN" : v.AsBoolean() ? " TRUE" : " FALSE");
    if (v.IsNull()) return name + " NULL";
    char buf[64];
    // Binary values are told by their length alone, so two bytes give "bytes:2".
    if (v.IsArray()) return name + " bytes:" + std::to_string(v.Bytes().size());
    // The declared type decides here, not the kind of the Variant, since a date held as a day
    // number would otherwise be printed as one. A pure time has day number zero and therefore
    // shows the day 1899-12-30.
    if (type == FT::qrtDate || type == FT::qrtDateTime || type == FT::qrtTime) {
      int y, m, d, h, mi, s, ms;
      DecodeDate(v.AsDateTime(), y, m, d);
      DecodeTime(v.AsDateTime(), h, mi, s, ms);
      std::snprintf(buf, sizeof buf, " %04d-%02d-%02d %02d:%02d:%02d.%03d", y, m, d, h, mi, s, ms);
      return name + buf;
    }
    // From here the Variant's own kind picks the wording, so a value that was not converted to the
    // declared type stays visible: COALESCE(a, t) over the integer 3 gives "qrtNullString 3",
    // without quotes.
    switch (v.VarType()) {
      case varSingle:
      case varDouble:
        std::snprintf(buf, sizeof buf, " %.15g", v.AsDouble());
        return name + buf;
      // A Currency is shown as its stored integer over 10000, which avoids any rounding in the
      // text: 1.23456 cast to DECIMAL(10, 2) reads 12300/10000, that is 1.23.
      case varCurrency: return name + " " + std::to_string(v.AsCurrency().Value) + "/10000";
      case varOleStr:
      case varString: return name + " '" + v.AsString() + "'";
      case varBoolean: return name + (v.AsBoolean() ? " true" : " false");
      // The remaining kinds go through a signed 64-bit integer, wide enough for the largest
      // Word32, 4294967295.
      default: return name + " " + std::to_string(v.AsInt64());
    }
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// Size and decimals matter mostly for strings: in these tests a qrtNullString with decimals 1
// plays the fixed CHAR column, and with decimals 0 the varying one.
SqlRowField RowField(const char* name, FT type, int32_t size = 0, int32_t decimals = 0) {
  return SqlRowField{name, type, size, decimals, 0};
}

// The expected text is the complete answer of EvalRow, so a case fixes the result type as well as
// the value.
struct EvalCase {
  const char* text;
  const char* want;
};

void ExpectEvaluations(const std::vector<EvalCase>& cases, const std::vector<SqlRowField>& f = {}, const SqlRowValues& row = {}) {
  // A new evaluator is built for every case, so no case sees state left by an earlier one. EXPECT
  // lets the rest of the table run after a mismatch, and the streamed text tells which entry
  // failed.
  for (const EvalCase& c : cases) EXPECT_EQ(EvalRow(c.text, f, row), c.want) << c.text;
}

class SqlPredicateValues : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so this member is constructed before each
  // test body and destroyed after it. Tests declared with plain TEST run without it.
  EngineStartup startup{Subsystem::Sql};
};

// BETWEEN uses the Variant order and IN the equality of "=": a Null among
// the operands is Unknown, IN skips Null list items, and only string
// literals and fixed CHAR values lose their trailing blanks.
TEST_F(SqlPredicateValues, BetweenAndIn) {
  // The fields s and fx differ in their last argument: fx is the fixed CHAR(5), whose stored
  // blanks must not count in a comparison.
  std::vector<SqlRowField> f = {RowField("b", FT::qrtInt32), RowField("n", FT::qrtInt32), RowField("s", FT::qrtNullString, 10),
                                RowField("fx", FT::qrtNullString, 5, 1)};
  // Values pair with the fields by position: b is 2, n is Null, and fx holds two letters and three
  // blanks to fill its five characters.
  SqlRowValues row = {Variant(int32_t(2)), Variant::Null(), Variant("abc"), Variant("ab   ")};
  // Bounds are not swapped, so 2 BETWEEN 3 AND 1 is FALSE. Standard SQL gives Unknown for 2 IN (1,
  // NULL), but here the Null item is skipped and the answer is FALSE. The two mismatches report
  // different places: BETWEEN points at the opening quote of the literal, which for U&'z' after
  // two blanks is pos 5, past the prefix; IN points at the word IN itself, which in the two-line
  // case is pos 9, after NOT.
  ExpectEvaluations({
                {"b BETWEEN 1 AND 3", "qrtBoolean TRUE"},
                {"b NOT BETWEEN 1 AND 3", "qrtBoolean FALSE"},
                {"b BETWEEN 3 AND 1", "qrtBoolean FALSE"},
                {"7 NOT BETWEEN 1 AND 5", "qrtBoolean TRUE"},
                {"n NOT BETWEEN 1 AND 5", "qrtBoolean UNKNOWN"},
                // The upper bound alone would decide; a Null still gives Unknown.
                {"b BETWEEN 1 AND NULL", "qrtBoolean UNKNOWN"},
                {"b BETWEEN NULL AND 1", "qrtBoolean UNKNOWN"},
                {"s BETWEEN 'abb' AND 'abd'", "qrtBoolean TRUE"},
                // A string literal that does not fit names its own position.
                {"b BETWEEN 'a' AND 3", "error: Error in statement: Type mismatch at line 1, pos 11"},
                {"b BETWEEN 1 AND\n  U&'z'", "error: Error in statement: Type mismatch at line 2, pos 5"},
                {"b IN (1, 2)", "qrtBoolean TRUE"},
                {"b IN (1, NULL)", "qrtBoolean FALSE"},
                {"b NOT IN (1, NULL)", "qrtBoolean TRUE"},
                {"n IN (1, NULL)", "qrtBoolean UNKNOWN"},
                {"n NOT IN (1, NULL)", "qrtBoolean UNKNOWN"},
                // The element type comes from the first item that is not NULL.
                {"b IN (NULL, 2)", "qrtBoolean TRUE"},
                {"b IN (NULL)", "qrtBoolean FALSE"},
                {"2.0 IN (1, 2)", "qrtBoolean TRUE"},
                {"b IN ('x')", "error: Type mismatch (qrtNullString <> qrtInt32) when comparing  at line 1, pos 3( b IN ('x')) "},
                {"b = 2 OR\n  b NOT IN ('x', 1)",
                 "error: Type mismatch (qrtNullString <> qrtInt32) when comparing  at line 2, pos 9( b NOT IN ('x',  1)) "},
                {"fx IN ('ab')", "qrtBoolean TRUE"},
                {"' ab ' IN ('ab')", "qrtBoolean FALSE"},
                {"'ab ' IN ('ab')", "qrtBoolean TRUE"},
                {"s IN ('abc ')", "qrtBoolean TRUE"},
                {"s NOT IN ('x', 'abc')", "qrtBoolean FALSE"},
            },
            f, row);
}

// "x IN (a)" answers as "x = a" and "x NOT IN (a)" as "x <> a": the same
// blanks trimmed, the same tolerances.
TEST_F(SqlPredicateValues, InAnswersAsEquality) {
  // The string fields cover the ways blanks arise: s has none, fx is a padded fixed CHAR, and w is
  // a varying string that really ends in a blank.
  std::vector<SqlRowField> f = {RowField("s", FT::qrtNullString, 10), RowField("fx", FT::qrtNullString, 5, 1),
                                RowField("w", FT::qrtNullString, 10), RowField("d", FT::qrtDouble)};
  // In doubles 0.1 + 0.2 is slightly more than 0.3, so d equals the literal 0.3 only if the
  // comparison allows a tolerance. IN has to allow the same one.
  SqlRowValues row = {Variant("b"), Variant("ab   "), Variant("b "), Variant(0.1 + 0.2)};
  const std::pair<const char*, const char*> pairs[] = {
      {"s", "'b '"},  {"s", "' b'"},   {"' ab '", "'ab'"}, {"'ab '", "'ab'"}, {"fx", "'ab'"}, {"fx", "'ab  '"},
      {"w", "'b'"},   {"w", "'b '"},   {"s", "w"},         {"w", "s"},        {"d", "0.3"},  {"''", "' '"},
  };
  for (const auto& [value, item] : pairs) {
    const std::string v(value), i(item);
    // Both sides are computed, so this also passes if the two forms fail with the same message or
    // are wrong in the same way. The three fixed answers after the loop guard against that.
    EXPECT_EQ(EvalRow(v + " IN (" + i + ")", f, row), EvalRow(v + " = " + i, f, row)) << v << " IN " << i;
    EXPECT_EQ(EvalRow(v + " NOT IN (" + i + ")", f, row), EvalRow(v + " <> " + i, f, row))
        << v << " NOT IN " << i;
  }
  // The pairs above are not all alike.
  EXPECT_EQ(EvalRow("s IN ('b ')", f, row), "qrtBoolean TRUE");
  // The blank at the end of w belongs to a varying string and counts, so it differs from 'b'. In
  // the line above, the blank belongs to the literal and is dropped, so 'b ' equals the value of
  // s.
  EXPECT_EQ(EvalRow("w IN ('b')", f, row), "qrtBoolean FALSE");
  EXPECT_EQ(EvalRow("d IN (0.3)", f, row), "qrtBoolean TRUE");
}

TEST_F(SqlPredicateValues, IsTests) {
  std::vector<SqlRowField> f = {RowField("b", FT::qrtInt32), RowField("n", FT::qrtInt32), RowField("flag", FT::qrtBoolean)};
  // One entry per truth value of the flag, with the answer to each IS form. No answer is UNKNOWN:
  // an IS test turns three-valued input into plain TRUE or FALSE, also for a Null flag.
  struct Row {
    Variant flag;
    const char* isTrue;
    const char* isNotTrue;
    const char* isFalse;
    const char* isNotFalse;
    const char* isUnknown;
  } rows[] = {
      {Variant(true), "TRUE", "FALSE", "FALSE", "TRUE", "FALSE"},
      {Variant(false), "FALSE", "TRUE", "TRUE", "FALSE", "FALSE"},
      {Variant::Null(), "FALSE", "TRUE", "FALSE", "TRUE", "TRUE"},
  };
  for (const Row& r : rows) {
    // Only the third value changes from round to round; b and n keep their places so that the
    // positions still agree with the field list.
    SqlRowValues row = {Variant(int32_t(2)), Variant::Null(), r.flag};
    auto b = [](const char* w) { return std::string("qrtBoolean ") + w; };
    EXPECT_EQ(EvalRow("flag IS TRUE", f, row), b(r.isTrue));
    EXPECT_EQ(EvalRow("flag IS NOT TRUE", f, row), b(r.isNotTrue));
    EXPECT_EQ(EvalRow("flag IS FALSE", f, row), b(r.isFalse));
    EXPECT_EQ(EvalRow("flag IS NOT FALSE", f, row), b(r.isNotFalse));
    EXPECT_EQ(EvalRow("flag IS UNKNOWN", f, row), b(r.isUnknown));
  }
  SqlRowValues row = {Variant(int32_t(2)), Variant::Null(), Variant::Null()};
  // IS applies to the whole expression before it, so b + n IS NULL tests the sum, which is Null
  // because n is. A comparison with n is Unknown and therefore passes IS NOT FALSE. IS NULL takes
  // an operand of a non-Boolean type, whereas IS UNKNOWN refuses the integer b.
  ExpectEvaluations({
                {"n IS NULL", "qrtBoolean TRUE"},
                {"b IS NULL", "qrtBoolean FALSE"},
                {"n IS NOT NULL", "qrtBoolean FALSE"},
                {"b + n IS NULL", "qrtBoolean TRUE"},
                {"NOT (n IS NULL)", "qrtBoolean FALSE"},
                {"(b = 2) IS TRUE", "qrtBoolean TRUE"},
                {"(n = 2) IS UNKNOWN", "qrtBoolean TRUE"},
                {"(n = 2) IS NOT FALSE", "qrtBoolean TRUE"},
                {"b IS UNKNOWN",
                 "error: Type mismatch. IS UNKNOWN may only be used in connection with Boolean expression"},
            },
            f, row);
}

// The sub-query forms go to the SELECT's services, which wait for queries;
// CONTAINS is never evaluated per row.
TEST_F(SqlPredicateValues, SubQueriesAndContains) {
  std::vector<SqlRowField> f = {RowField("b", FT::qrtInt32)};
  SqlRowValues row = {Variant(int32_t(2))};
  // The four sub-query forms end in the same error because a single row is evaluated with no
  // database to run the inner SELECT. CONTAINS has a message of its own.
  ExpectEvaluations({
                {"EXISTS (SELECT * FROM t)", "error: Error in statement: Method not implemented:SELECT without a database"},
                {"b IN (SELECT a FROM t)", "error: Error in statement: Method not implemented:SELECT without a database"},
                {"b MATCH (SELECT a FROM t)", "error: Error in statement: Method not implemented:SELECT without a database"},
                {"UNIQUE (SELECT a FROM t)", "error: Error in statement: Method not implemented:SELECT without a database"},
                {"CONTAINS(ix, 'x')", "error: CONTAINS cannot be called in this context"},
            },
            f, row);
}

// ---------------------------------------------------------------------------
// LIKE

TEST_F(SqlPredicateValues, LikeCases) {
  // In this test n is a string that is Null, not an integer as elsewhere. LIKE refuses an Int32
  // operand by its type, so an integer n would give an error where Unknown is wanted.
  std::vector<SqlRowField> f = {RowField("s", FT::qrtNullString, 10), RowField("n", FT::qrtNullString, 10),
                                RowField("i", FT::qrtInt32), RowField("w", FT::qrtWideString, 10)};
  SqlRowValues row = {Variant("abc"), Variant::Null(), Variant(int32_t(1)), Variant(u"x\u03a9y")};
  // Text matched by one part of a pattern cannot serve another: in 'abc' the part "bc" uses up the
  // last c, so '%bc%c' fails, while 'abcbc' has a second one. Likewise 'ab' is too short for
  // 'ab%bc', whose head and tail would have to share the b. C++ halves the backslashes: 'a\\\\b'
  // reaches the parser with two, an escaped backslash. Blanks around a literal are dropped, but an
  // all-blank literal keeps them and so differs from ''.
  ExpectEvaluations({
                {"'abc' LIKE 'abc'", "qrtBoolean TRUE"},
                {"'abcd' LIKE 'abc'", "qrtBoolean FALSE"},
                {"'abc' LIKE 'ab_'", "qrtBoolean TRUE"},
                {"'abc' LIKE 'a%'", "qrtBoolean TRUE"},
                {"'abc' LIKE '%c'", "qrtBoolean TRUE"},
                {"'' LIKE ''", "qrtBoolean TRUE"},
                {"'' LIKE '%'", "qrtBoolean TRUE"},
                {"'' LIKE '%%'", "qrtBoolean TRUE"},
                {"'x' LIKE ''", "qrtBoolean FALSE"},
                {"'abc' LIKE '%bc%c'", "qrtBoolean FALSE"},
                {"'abcbc' LIKE '%bc%c'", "qrtBoolean TRUE"},
                {"'ab' LIKE 'ab%bc'", "qrtBoolean FALSE"},
                {"'a%b' LIKE 'a\\%b' ESCAPE '\\'", "qrtBoolean TRUE"},
                {"'axb' LIKE 'a\\%b' ESCAPE '\\'", "qrtBoolean FALSE"},
                {"'a\\b' LIKE 'a\\\\b' ESCAPE '\\'", "qrtBoolean TRUE"},
                {"'ABC' LIKE 'abc'", "qrtBoolean FALSE"},
                {"'ABC' LIKE 'abc' IGNORE CASE", "qrtBoolean TRUE"},
                {"'ABC' LIKE '%b%' IGNORE CASE", "qrtBoolean TRUE"},
                {"s LIKE 'a_c'", "qrtBoolean TRUE"},
                {"s NOT LIKE 'a%'", "qrtBoolean FALSE"},
                // Null value, pattern or escape: Unknown, also when constant.
                {"n LIKE 'a%'", "qrtBoolean UNKNOWN"},
                {"n NOT LIKE 'a%'", "qrtBoolean UNKNOWN"},
                {"s LIKE n", "qrtBoolean UNKNOWN"},
                {"s LIKE 'a%' ESCAPE n", "qrtBoolean UNKNOWN"},
                // The NULL literal is typed as a number.
                {"NULL LIKE 'a'",
                 "error: Error in statement: The LIKE operator cannot be applied to columns of type Int32"},
                // String literals lose their outer blanks unless all blank.
                {"'ab  ' LIKE 'ab'", "qrtBoolean TRUE"},
                {"'  ' LIKE ''", "qrtBoolean FALSE"},
                {"CAST(NULL AS VARCHAR(3)) LIKE 'a'", "qrtBoolean UNKNOWN"},
                {"'a' NOT LIKE CAST(NULL AS VARCHAR(3))", "qrtBoolean UNKNOWN"},
                {"i LIKE '1'", "error: Error in statement: The LIKE operator cannot be applied to columns of type Int32"},
                {"w LIKE 'X_Y' IGNORE CASE", "qrtBoolean TRUE"},
            },
            f, row);
}

// A backtracking matcher over "%", "_" and literal characters.
bool ReferenceLike(const std::u16string& v, size_t i, const std::u16string& p, size_t j) {
  // A used-up pattern matches only if the value is used up too; this is what makes 'abcd' fail
  // against 'abc'.
  if (j == p.size()) return i == v.size();
  if (p[j] == u'%') {
    // The bound is inclusive so that "%" can also take the whole rest of the value, or nothing at
    // all when the value is empty. Trying every split grows quickly with the number of "%" signs,
    // which is acceptable for the strings of at most seven characters compared below.
    for (size_t k = i; k <= v.size(); ++k)
      if (ReferenceLike(v, k, p, j + 1)) return true;
    return false;
  }
  // This test must follow the "%" branch: at the end of the value a "%" can still match, whereas
  // "_" and a literal character each need one character.
  if (i == v.size()) return false;
  return (p[j] == u'_' || p[j] == v[i]) && ReferenceLike(v, i + 1, p, j + 1);
}

// IGNORE CASE upper-cases every part of the pattern on UTF-16: a floating
// omega matches its capital and never a '?'.
TEST(SqlLikePattern, IgnoreCaseStaysOnUtf16) {
  // The text stands between two "%" signs, so it has to be searched for at any place in the value.
  // Going through 8-bit text could turn the omega into '?', which would lose the first match and
  // wrongly allow "x?y".
  TqrSqlLikePattern floating(u"%\u03c9%", true, u"", 0x0409);
  EXPECT_TRUE(floating.MatchesText(u"x\u03a9y", 0x0409));
  EXPECT_FALSE(floating.MatchesText(u"x?y", 0x0409));
  // Here the letters form the fixed head of the pattern, before the first "%", so the upper-casing
  // of that part is tested separately from the floating part.
  TqrSqlLikePattern head(u"\u00e9t\u00e9%", true, u"", 0);
  EXPECT_TRUE(head.MatchesText(u"\u00c9T\u00c9 2024", 0));
  // An escape letter is upper-cased with the pattern.
  TqrSqlLikePattern escaped(u"a!%b", true, u"!", 0);
  // After "!" the percent sign is an ordinary character, so the pattern stands for the three
  // characters A%B and the x in "AxB" is not accepted in its place.
  EXPECT_TRUE(escaped.MatchesText(u"A%B", 0));
  EXPECT_FALSE(escaped.MatchesText(u"AxB", 0));
}

TEST(SqlLikePattern, AgreesWithABacktrackingMatcher) {
  // The seed is fixed and the C++ standard defines the output of mt19937, so a failing round comes
  // back on every run and platform.
  std::mt19937 rng(123);
  // The order matters: values draw from the first two entries, the plain letters, and patterns
  // from all four. Two letters keep the alphabet small enough for matches and near misses to be
  // frequent.
  const char16_t alphabet[] = {u'a', u'b', u'%', u'_'};
  for (int round = 0; round < 20000; ++round) {
    std::u16string value, pattern;
    // Lengths run from 0 to 7, so empty values and empty patterns are among the rounds.
    size_t vn = rng() % 8, pn = rng() % 8;
    for (size_t i = 0; i < vn; ++i) value += alphabet[rng() % 2];
    for (size_t i = 0; i < pn; ++i) pattern += alphabet[rng() % 4];
    TqrSqlLikePattern compiled(pattern, false, u"", 0);
    // ASSERT ends the test at the first disagreement, since a single fault in the matcher could
    // otherwise be reported in thousands of rounds.
    ASSERT_EQ(compiled.MatchesText(value, 0), ReferenceLike(value, 0, pattern, 0))
        << "value '" << Variant(value).AsString() << "' pattern '" << Variant(pattern).AsString() << "'";
  }
}

// The row builder takes a CONTAINS predicate out of a single-table WHERE;
// combined with other factors it is refused.
TEST_F(SqlPredicateValues, ContainsHandOver) {
  // The AND, NOT and OR in the first text lie inside the search string and belong to CONTAINS, so
  // they do not count as combining it with other factors of the WHERE.
  struct HandOver {
    const char* text;
    const char* error;  // null: handed over
  } cases[] = {
      {"CONTAINS(ix, 'a' AND NOT 'b' OR 'c')", nullptr},
      {"a = 1 AND CONTAINS(ix, 'x')",
       "Combining separate CONTAINS clauses with AND in a single table expression is not currently supported"},
      {"a = 1 OR CONTAINS(ix, 'x')",
       "Combining separate CONTAINS phrases with OR in a single table expression is not currently supported"},
  };
  for (const HandOver& c : cases) {
    SqlRowEvaluator e(c.text, {RowField("a", FT::qrtInt32)});
    try {
      // Three outcomes are possible: the predicate when it stands alone, null when the condition
      // has no CONTAINS, and an exception when it is joined to something else. No Prepare is
      // needed first, as the search works on the parsed condition.
      TqrSqlCPContains* p = e.Select()->WhereCondition->GetContainsPredicate();
      // Reaching this line means nothing was thrown, so a case that expects a message must fail
      // here; without this check a missing refusal would go unnoticed.
      EXPECT_EQ(c.error, nullptr) << c.text;
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->GetIndexName(), "ix");
    } catch (const std::exception& x) {
      // If a case that should be handed over throws, the test stops here and shows the message it
      // received.
      ASSERT_NE(c.error, nullptr) << c.text << ": " << x.what();
      EXPECT_STREQ(x.what(), c.error);
    }
  }
  // AND alone is no reason for a refusal: without a CONTAINS among the factors the answer is null
  // and no exception.
  SqlRowEvaluator plain("a = 1 AND a > 0", {RowField("a", FT::qrtInt32)});
  EXPECT_EQ(plain.Select()->WhereCondition->GetContainsPredicate(), nullptr);
}

TEST_F(SqlPredicateValues, LikePrefixKeys) {
  // A key exists when a column is compared with fixed text, either whole (equal, not equal) or
  // followed by "%" (prefix and its negation). A leading "%", a "_" in the pattern, an ESCAPE
  // clause or a constant on the left gives none. The operator and key of an entry count only when
  // found is true.
  struct KeyCase {
    const char* text;
    bool found;
    uint8_t op;
    std::u16string key;
  } cases[] = {
      {"s LIKE 'ab%'", true, qrCmpPrefix, u"ab"},
      {"s NOT LIKE 'ab%'", true, qrCmpPrefix2, u"ab"},
      {"s NOT LIKE 'ab'", true, qrCmpNotEqual, u"ab"},
      {"s LIKE 'ab'", true, qrCmpEqual, u"ab"},
      {"s LIKE '%ab'", false, 0, u""},
      {"s LIKE 'a_b%'", false, 0, u""},
      {"s LIKE 'ab%' ESCAPE '\\'", false, 0, u""},
      {"'x' LIKE 'ab%'", false, 0, u""},
  };
  for (const KeyCase& c : cases) {
    SqlRowEvaluator e(c.text, {RowField("s", FT::qrtNullString, 10)});
    e.Prepare();
    TqrSqlCPLike* like = nullptr;
    // The walk takes a plain function pointer, so the lambda captures nothing and hands its find
    // back through the user pointer. With several LIKE nodes the last one visited would remain;
    // each text here has just one.
    e.Select()->WhereCondition->Iterate(
        [](void* user, TqrSqlNode* node, void*) {
          // The callback receives nodes of other classes as well, so the type test has to come
          // before the cast.
          if (node->Is<TqrSqlCPLike>()) *static_cast<TqrSqlCPLike**>(user) = static_cast<TqrSqlCPLike*>(node);
        },
        &like, nullptr, false);
    ASSERT_NE(like, nullptr) << c.text;
    uint8_t op = 0;
    std::u16string key;
    EXPECT_EQ(like->GetPrefixKey(&e.Context(), op, key), c.found) << c.text;
    // Without a key the two output values carry no meaning and are not compared.
    if (c.found) {
      EXPECT_EQ(op, c.op) << c.text;
      EXPECT_TRUE(key == c.key) << c.text;
    }
  }
}

// The key as a value node: one string literal, made once and handed out
// again; IGNORE CASE keeps the key but makes it inexact, and a key beyond
// 8-bit text stays a wide literal.
TEST_F(SqlPredicateValues, LikeKeyExpressions) {
  // In these cases only IGNORE CASE makes a key inexact. 'ab%c%' gives the key "ab" and still
  // counts as exact, although 'abz' has that prefix and does not match, so exact does not mean
  // that the key replaces the whole LIKE. A constant concatenation such as 'a' || 'b%' is joined
  // before the key is taken. A parameter gives no key, even when its value is set.
  struct KeyCase {
    const char* text;
    uint8_t op;  // 0: no key
    std::u16string key;
    bool exact;
  } cases[] = {
      {"s LIKE 'ab%'", qrCmpPrefix, u"ab", true},
      {"s LIKE 'ab%c%'", qrCmpPrefix, u"ab", true},
      {"s NOT LIKE 'ab%'", qrCmpPrefix2, u"ab", true},
      {"s LIKE 'abc'", qrCmpEqual, u"abc", true},
      {"s LIKE 'ab%' IGNORE CASE", qrCmpPrefix, u"ab", false},
      {"s NOT LIKE 'abc' IGNORE CASE", qrCmpNotEqual, u"abc", false},
      {"s LIKE 'a' || 'b%'", qrCmpPrefix, u"ab", true},
      {"s LIKE '%ab'", 0, u"", false},
      {"s LIKE '_ab%'", 0, u"", false},
      {"s LIKE 'a_%'", 0, u"", false},
      {"s LIKE 'a!%%' ESCAPE '!'", 0, u"", false},
      {"s LIKE ?", 0, u"", false},
  };
  for (const KeyCase& c : cases) {
    SqlRowEvaluator e(c.text, {RowField("s", FT::qrtNullString, 10)});
    TqrSqlParamValue p;
    p.Value = Variant("ab%");
    p.DataType = FT::qrtNullString;
    p.Set = true;
    // Only the text with "?" has a parameter. It receives "ab%", which would give a key as a
    // literal, and receives it before Prepare, so the missing key is not due to a missing value.
    if (e.ParamCount() > 0) e.SetParams({p});
    e.Prepare();
    // The cast is unchecked and relies on each text being one LIKE predicate, which is then the
    // first factor of the first term. A case with another predicate in that place would make the
    // following calls undefined.
    auto* like = static_cast<TqrSqlCPLike*>(e.Select()->WhereCondition->GetTerm(0)->GetFactor(0)->Predicate.get());
    uint8_t op = 0;
    // The flag is both input and output: the call can lower it to false but does not raise it, so
    // it has to start as true for an exact key to be seen.
    bool exact = true;
    TqrSqlSimpleExpression* key = like->GetKeyExpression(&e.Context(), op, exact);
    // Entries without a key end here, because the checks below use the returned node.
    if (c.op == 0) {
      EXPECT_EQ(key, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(key, nullptr) << c.text;
    EXPECT_EQ(op, c.op) << c.text;
    EXPECT_EQ(exact, c.exact) << c.text;
    Variant v;
    key->GetValue(&e.Context(), v);
    EXPECT_TRUE(v.AsWideString() == c.key) << c.text;
    EXPECT_EQ(key->GetDataType(&e.Context()), FT::qrtNullString) << c.text;
    // Asked again: the same node; an inexact caller stays inexact.
    bool wasInexact = false;
    // The same pointer comes back on a second request, so a caller must neither free the node nor
    // change it. This time the flag goes in as false and has to come out as false even when the
    // key is exact.
    EXPECT_EQ(like->GetKeyExpression(&e.Context(), op, wasInexact), key) << c.text;
    EXPECT_FALSE(wasInexact) << c.text;
  }
  // The statement is passed as UTF-16 so that the omega reaches the parser unchanged, and N'...'
  // makes it a wide literal.
  SqlRowEvaluator wide(std::u16string_view(u"w LIKE N'\u03c9x%'"), {RowField("w", FT::qrtWideString, 10)});
  wide.Prepare();
  auto* like = static_cast<TqrSqlCPLike*>(wide.Select()->WhereCondition->GetTerm(0)->GetFactor(0)->Predicate.get());
  uint8_t op = 0;
  bool exact = true;
  TqrSqlSimpleExpression* key = like->GetKeyExpression(&wide.Context(), op, exact);
  ASSERT_NE(key, nullptr);
  Variant v;
  key->GetValue(&wide.Context(), v);
  EXPECT_TRUE(v.AsWideString() == std::u16string(u"\u03c9x"));
  // The type is the point of this case: the keys in the table above are qrtNullString, but this
  // one cannot be narrowed without losing the omega.
  EXPECT_EQ(key->GetDataType(&wide.Context()), FT::qrtWideString);
}

// ---------------------------------------------------------------------------
// CASE, COALESCE, NULLIF

class SqlFunctionValues : public ::testing::Test {
 protected:
  EngineStartup startup{Subsystem::Sql};
  // Fields and values are two parallel lists of twelve, matched by position; a field added to one
  // needs a value at the same place in the other.
  std::vector<SqlRowField> f = {RowField("a", FT::qrtInt32),    RowField("d", FT::qrtDouble),   RowField("t", FT::qrtNullString, 10),
                                RowField("n", FT::qrtInt32),    RowField("i16", FT::qrtInt16),  RowField("i64", FT::qrtInt64),
                                RowField("sg", FT::qrtSingle),  RowField("cu", FT::qrtCurrency), RowField("u8", FT::qrtByte),
                                RowField("w", FT::qrtWideString, 10), RowField("s", FT::qrtNullString, 10),
                                RowField("dt", FT::qrtDate)};
  // The cases below rely on these values: a is 3, n is Null, cu is 25000/10000 = 2.5, and day
  // 45366 is 2024-03-15.
  SqlRowValues row = {Variant(int32_t(3)),      Variant(1.5),       Variant("abc"),         Variant::Null(),
                      Variant(int16_t(2)),      Variant(int64_t(4)), Variant(0.5f),         Variant(Currency{25000}),
                      Variant(uint8_t(7)),      Variant(u"abc"),     Variant("abcdef"),     Variant::FromDateTime(45366)};
};

TEST_F(SqlFunctionValues, CaseCoalesceNullIf) {
  // CASE NULL WHEN NULL takes the branch, although NULL = NULL is Unknown in standard SQL. Types
  // are settled before values: the 1 / 0 in COALESCE is never computed, yet it makes the result
  // Int64. The value itself may keep its own kind, as in COALESCE(sg, cu), typed Currency but
  // still the Single 0.5. The NULL literal counts as Int32, which explains the type of
  // COALESCE(NULL, NULL). Adding two Int32 gives Int64, hence the type of CASE ... END + 1.
  ExpectEvaluations({
                {"CASE WHEN NULL THEN 1 ELSE 2 END", "qrtInt32 2"},
                {"CASE WHEN a = 5 THEN 1 END", "qrtInt32 NULL"},
                {"CASE NULL WHEN NULL THEN 'x' END", "qrtNullString 'x'"},
                {"CASE a WHEN 4 THEN 'four' WHEN 3 THEN 'three' END", "qrtNullString 'three'"},
                {"CASE WHEN a > 1 THEN a ELSE d END", "qrtDouble 3"},
                {"CASE WHEN a > 1 THEN i16 ELSE u8 END", "qrtInt32 2"},
                {"CASE WHEN a > 1 THEN t ELSE a END", "error: Error: Type mismatch between cases in CASE statement"},
                {"CASE WHEN a > 1 THEN NULL ELSE 1 END",
                 "error: Error: Type mismatch between cases in CASE statement"},
                {"CASE WHEN a > 1 THEN 1 END + 1", "qrtInt64 2"},
                {"COALESCE(NULL, NULL)", "qrtInt32 NULL"},
                {"COALESCE(n, a)", "qrtInt32 3"},
                // The later argument is not evaluated once one is not Null.
                {"COALESCE(a, 1 / 0)", "qrtInt64 3"},
                // Two numbers join by the result matrix (the Part keeps the
                // later type: Int16 for the first, Byte for the last).
                {"COALESCE(a, i16)", "qrtInt32 3"},
                {"COALESCE(a, u8)", "qrtInt32 3"},
                {"COALESCE(i16, a)", "qrtInt32 2"},
                {"COALESCE(i64, a)", "qrtInt64 4"},
                {"COALESCE(a, d)", "qrtDouble 3"},
                {"COALESCE(d, a)", "qrtDouble 1.5"},
                {"COALESCE(sg, cu)", "qrtCurrency 0.5"},
                {"COALESCE(a, t)", "qrtNullString 3"},
                {"NULLIF(1, 1)", "qrtInt32 NULL"},
                {"NULLIF(1, 2)", "qrtInt32 1"},
                {"NULLIF(NULL, 1)", "qrtInt32 NULL"},
                {"d = NULLIF(a, 0)", "error: Error in statement: Type mismatch"},
            },
            f, row);
}

TEST_F(SqlFunctionValues, StringAndExtractionFunctions) {
  // Some edges differ from standard SQL: POSITION with a Null operand gives 0 and not Null, and
  // SUBSTRING FROM 0 FOR 2 starts at the first character with the full length, giving 'ab' where
  // the standard gives 'a'. A start past the end or a negative length gives an empty string, while
  // a Null start or length gives Null. Octets of wide text count two per character, so w has 6.
  // Seconds include the milliseconds, 30 + 250/1000 = 30.25, and are therefore a Double.
  ExpectEvaluations({
                {"POSITION('b' IN 'abc')", "qrtInt32 2"},
                {"POSITION('x' IN 'abc')", "qrtInt32 0"},
                {"POSITION('' IN 'abc')", "qrtInt32 1"},
                {"POSITION(NULL IN 'abc')", "qrtInt32 0"},
                {"POSITION('c' IN w)", "qrtInt32 3"},
                {"SUBSTRING('abcdef' FROM 2 FOR 3)", "qrtNullString 'bcd'"},
                {"SUBSTRING('abcdef' FROM 0 FOR 2)", "qrtNullString 'ab'"},
                {"SUBSTRING('abcdef' FROM 10)", "qrtNullString ''"},
                {"SUBSTRING('abcdef' FROM 2 FOR -1)", "qrtNullString ''"},
                {"SUBSTRING('abcdef' FROM 5 FOR 10)", "qrtNullString 'ef'"},
                {"SUBSTRING(s FROM n)", "qrtNullString NULL"},
                {"SUBSTRING(s FROM 1 FOR n)", "qrtNullString NULL"},
                {"SUBSTRING(w FROM 2)", "qrtWideString 'bc'"},
                {"SUBSTRING(a FROM 1)", "error: Error in statement: Type mismatch at line 1, pos 11"},
                {"TRIM('  ab  ')", "qrtNullString 'ab'"},
                {"TRIM(LEADING FROM '  ab  ')", "qrtNullString 'ab  '"},
                {"TRIM(TRAILING 'x' FROM 'xxabxx')", "qrtNullString 'xxab'"},
                {"TRIM(BOTH 'x' FROM 'xxabxx')", "qrtNullString 'ab'"},
                // The Part gives '' for a Null source.
                {"TRIM('x' FROM NULL)", "qrtInt32 NULL"},
                {"TRIM('x' FROM t)", "qrtNullString 'abc'"},
                {"TRIM(NULL)", "qrtInt32 NULL"},
                {"TRIM('xy' FROM 'a')",
                 "error: Error in statement: Type mismatch in Trim. First parameter character must be of type CHAR or "
                 "a string of length 1!"},
                {"TRIM('' FROM 'a')",
                 "error: Error in statement: Type mismatch in Trim. First parameter character must be of type CHAR or "
                 "a string of length 1!"},
                {"EXTRACT(MONTH FROM DATE '2024-03-15')", "qrtInt32 3"},
                {"EXTRACT(YEAR FROM dt)", "qrtInt32 2024"},
                {"EXTRACT(DAY FROM dt)", "qrtInt32 15"},
                {"EXTRACT(HOUR FROM TIME '10:20:30.250')", "qrtInt32 10"},
                {"EXTRACT(SECOND FROM TIME '10:20:30.250')", "qrtDouble 30.25"},
                {"EXTRACT(YEAR FROM n)", "error: Error in statement: Type mismatch at line 1, pos 19"},
                {"CHAR_LENGTH('abc')", "qrtInt32 3"},
                {"CHARACTER_LENGTH(w USING OCTETS)", "qrtInt32 6"},
                {"OCTET_LENGTH(w)", "qrtInt32 6"},
                {"OCTET_LENGTH('abc')", "qrtInt32 3"},
                {"CHAR_LENGTH(n)", "error: Error in statement: Type mismatch at line 1, pos 13"},
                {"CHAR_LENGTH(t) + 1", "qrtInt64 4"},
                {"SYSTEM_ROW#", "qrtWord32 NULL"},
            },
            f, row);
}

// ---------------------------------------------------------------------------
// CAST

TEST_F(SqlFunctionValues, CastCases) {
  // Fractions are cut toward zero, so -2.9 becomes -2. DECIMAL(3, 1) leaves two digits before the
  // point, too few for 12345.5. A text too long for its target is cut silently, but a number is
  // refused, since 123 for 12345 would be another value. Dates become text in literal form,
  // keyword and quotes included: DATE'2024-03-15' takes 16 of the 20 characters, and the outer
  // quotes in the expected text come from EvalRow.
  ExpectEvaluations({
                {"CAST(NULL AS INTEGER)", "qrtInt32 NULL"},
                {"CAST(n AS INTEGER)", "qrtInt32 NULL"},
                {"CAST(300 AS BYTE)", "error: Range error while casting: byte value out of range:300"},
                {"CAST(65535 AS WORD)", "qrtWord16 65535"},
                {"CAST(-1 AS WORD)", "error: Range error while casting: word value out of range:-1"},
                {"CAST(2.9 AS INTEGER)", "qrtInt32 2"},
                {"CAST(-2.9 AS INTEGER)", "qrtInt32 -2"},
                {"CAST('12' AS INTEGER)", "qrtInt32 12"},
                {"CAST(TRUE AS INTEGER)", "qrtInt32 1"},
                {"CAST(cu AS INTEGER)", "qrtInt32 2"},
                {"CAST(1E30 AS BIGINT)", "error: Overflow while converting variant of type (Double) into type (Int64)"},
                {"CAST(1.23456 AS DECIMAL(10, 2))", "qrtBCD 12300/10000"},
                {"CAST(1.23456 AS DECIMAL(2, 2))", "error: Error in statement: DECIMAL precision must be greater than scale"},
                {"CAST(12345.5 AS DECIMAL(3, 1))", "error: QuarlDB: BCD overflow [$2701/9985]"},
                {"CAST('15.03.2024' AS DATE)",
                 "error: Error in statement: Cast error: The string \"15.03.2024\" does not represent a valid SQL date"},
                {"CAST('2024-03-15' AS DATE)", "qrtDate 2024-03-15 00:00:00.000"},
                {"CAST(TIMESTAMP '2024-03-15 10:20:30' AS DATE)", "qrtDate 2024-03-15 00:00:00.000"},
                {"CAST(TIMESTAMP '2024-03-15 10:20:30' AS TIME)", "qrtTime 1899-12-30 10:20:30.000"},
                {"CAST('25:00:00' AS TIME)",
                 "error: Error in statement: Cast error: The string \"25:00:00\" does not represent a valid SQL time"},
                // A pure time lies on the statement's date (2023-03-15 here).
                {"CAST(TIME '10:20:30' AS TIMESTAMP)", "qrtDateTime 2023-03-15 10:20:30.000"},
                {"CAST('2024-03-15 10:20:30' AS TIMESTAMP)", "qrtDateTime 2024-03-15 10:20:30.000"},
                {"CAST(0.5 AS VARCHAR(10))", "qrtNullString '.5'"},
                {"CAST(-0.5 AS VARCHAR(10))", "qrtNullString '-.5'"},
                {"CAST(0 AS VARCHAR(10))", "qrtNullString '0'"},
                {"CAST(12345 AS VARCHAR(3))", "error: Error in statement: Invalid cast at line 1, pos 1 string data truncation"},
                {"CAST('abcdef' AS VARCHAR(3))", "qrtNullString 'abc'"},
                {"CAST('ab' AS CHAR(5))", "qrtNullString 'ab   '"},
                {"CAST('abcdef' AS CHAR(3))", "qrtNullString 'abc'"},
                {"CAST(DATE '2024-03-15' AS VARCHAR(20))", "qrtNullString 'DATE'2024-03-15''"},
                {"CAST(TIMESTAMP '2024-03-15 10:20:30' AS VARCHAR(40))",
                 "qrtNullString 'TIMESTAMP'2024-03-15 10:20:30''"},
                {"CAST(TIME '10:20:30' AS VARCHAR(20))", "qrtNullString 'TIME'10:20:30''"},
                {"CAST(TRUE AS VARCHAR(10))", "qrtNullString 'TRUE'"},
                {"CAST('yes' AS BOOLEAN)", "error: Error in statement: Invalid cast at line 1, pos 1"},
                {"CAST('true' AS BOOLEAN)", "qrtBoolean TRUE"},
                {"CAST(2 AS BOOLEAN)", "qrtBoolean TRUE"},
                {"CAST(1.5 AS FLOAT)", "qrtSingle 1.5"},
                {"CAST('1.25' AS DOUBLE PRECISION)", "qrtDouble 1.25"},
                {"1 + CAST(a AS DOUBLE PRECISION)", "qrtDouble 4"},
            },
            f, row);
}

// The six integer targets with a range: both bounds pass, one past each
// fails with the target's message.
TEST_F(SqlFunctionValues, CastIntegerBounds) {
  struct Bound {
    const char* type;
    const char* word;
    // The limits are 64-bit so that one below and one above can be formed without overflow for
    // each target, including 4294967296 for DWORD.
    int64_t low, high;
  } bounds[] = {{"BYTE", "byte", 0, 255},
                {"WORD", "word", 0, 65535},
                {"DWORD", "dword", 0, 4294967295LL},
                {"SHORTINT", "shortint", -128, 127},
                {"SMALLINT", "smallint", -32768, 32767},
                {"INTEGER", "integer", -2147483648LL, 2147483647LL}};
  for (const Bound& b : bounds) {
    for (int64_t v : {b.low, b.high}) {
      std::string r = EvalRow("CAST(" + std::to_string(v) + " AS " + b.type + ")");
      // Only the part after the type name is compared, as the types differ from target to target.
      // An error text also contains a blank, and what is left of it cannot equal the number, so a
      // failed cast is still caught.
      EXPECT_EQ(r.substr(r.find(' ') + 1), std::to_string(v)) << b.type;
    }
    for (int64_t v : {b.low - 1, b.high + 1})
      EXPECT_EQ(EvalRow("CAST(" + std::to_string(v) + " AS " + b.type + ")"),
                "error: Range error while casting: " + std::string(b.word) + " value out of range:" + std::to_string(v));
  }
  // The loop ignores the type name, so this line fixes it for one target, at a value that does not
  // fit a signed 32-bit integer.
  EXPECT_EQ(EvalRow("CAST(4294967295 AS DWORD)"), "qrtWord32 4294967295");
}

// Every incoming kind against every target: "y" converts, "x" is an
// invalid cast; the same row's other errors are the value's own.
TEST_F(SqlFunctionValues, CastKindsAgainstTargets) {
  // Three lists run in step: the fields here, the values below and the rows of letters in want. A
  // new kind needs an entry in each at the same place.
  std::vector<SqlRowField> kinds = {RowField("i8", FT::qrtInt8),       RowField("u32", FT::qrtWord32),
                                    RowField("i64", FT::qrtInt64),     RowField("sg", FT::qrtSingle),
                                    RowField("d", FT::qrtDouble),      RowField("cu", FT::qrtCurrency),
                                    RowField("dt", FT::qrtDateTime),   RowField("s", FT::qrtNullString, 10),
                                    RowField("w", FT::qrtWideString, 40), RowField("flag", FT::qrtBoolean),
                                    RowField("bin", FT::qrtBlob),      RowField("amount", FT::qrtFmtBCD, 10, 2)};
  // The numbers are 1 or 1.25, inside the range of each numeric target, so an outcome tells about
  // the kind and not about a value that is too large.
  SqlRowValues values = {Variant(int8_t(1)),  Variant(uint32_t(1)), Variant(int64_t(1)),
                         Variant(1.0f),       Variant(1.0),         Variant(Currency{10000}),
                         Variant::FromDateTime(1.5), Variant("1"), Variant(u"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"),
                         Variant(true),       Variant::FromBytes({1, 2}), Variant(qrStrToBcd("1.25"))};
  // The order fixes the columns of want: a new target needs a letter at the same place in all
  // twelve rows, or later letters are compared with the wrong target. VARCHAR(40) is wide enough
  // for the longest text here, so truncation does not disturb the result.
  const char* targets[] = {"BOOLEAN", "BYTE",  "INTEGER",   "BIGINT", "FLOAT", "DOUBLE PRECISION", "MONEY",
                           "DATE",    "TIME",  "TIMESTAMP", "BLOB",   "GUID",  "VARCHAR(40)"};
  // One letter per target, in the order above: "c" is a refusal of the
  // value's text (not a number, not a date).
  const char* want[] = {
      "yyyyyyyyxyxxy",  // i8: an integer has no time of day
      "yyyyyyyyxyxxy",  // u32
      "yyyyyyyyxyxxy",  // i64
      "yyyyyyyxxxxxy",  // sg: a Single is no date
      "yyyyyyyyyyxxy",  // d
      "yyyyyyyxxxxxy",  // cu
      "yyyyyyyyyyxxy",  // dt
      "xyyyyyycccxxy",  // s: "1" is neither TRUE nor a date; 8-bit text is no GUID
      "xcccccccccxyy",  // w: a GUID text
      "yyyyyyyxxxxxy",  // flag
      "xxxxxxxxxxyxx",  // bin
      "yyyyyyyxxxxxy",  // amount, a decimal
  };
  for (size_t k = 0; k < kinds.size(); ++k) {
    for (size_t t = 0; t < std::size(targets); ++t) {
      std::string r = EvalRow(std::string("CAST(") + kinds[k].Name + " AS " + targets[t] + ")", kinds, values);
      // rfind with position 0 tests for a prefix. The longer prefix must be tested first, because
      // an invalid cast also begins with "error" and would otherwise be counted as "c".
      char got = r.rfind("error: Error in statement: Invalid cast", 0) == 0 ? 'x' : r.rfind("error", 0) == 0 ? 'c' : 'y';
      EXPECT_EQ(got, want[k][t]) << kinds[k].Name << " AS " << targets[t] << ": " << r;
    }
  }
}

// ---------------------------------------------------------------------------
// Type rules

TEST(SqlTypeRules, PromotionAndJoinMatrices) {
  // Promotion is the rule for arithmetic and widens: two Int32 give Int64, leaving room for the
  // result. The result matrix below keeps Int32 for the same pair, as choosing between two values
  // needs no extra room.
  EXPECT_EQ(qrSqlPromoteNumeric(FT::qrtInt32, FT::qrtInt32), FT::qrtInt64);
  EXPECT_EQ(qrSqlPromoteNumeric(FT::qrtInt32, FT::qrtDouble), FT::qrtDouble);
  EXPECT_EQ(qrSqlPromoteNumeric(FT::qrtSingle, FT::qrtDouble), FT::qrtExtended);
  EXPECT_EQ(qrSqlPromoteNumeric(FT::qrtCurrency, FT::qrtBCD), FT::qrtExtended);
  EXPECT_EQ(qrSqlPromoteString(FT::qrtBlobMemo, FT::qrtWideChar), FT::qrtWideString);
  EXPECT_EQ(qrSqlPromoteString(FT::qrtBlobMemo, FT::qrtWideString), FT::qrtBlobWideMemo);
  EXPECT_EQ(qrSqlPromoteString(FT::qrtShortString, FT::qrtNullString), FT::qrtNullString);
  // Rows of the result matrix as published, and the rows each compatibility
  // class admits.
  const char* row8 = "8 8 8 8 8 9 8 8 8 9 9 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30";
  const char* row24 = "24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 20 20 21 24 24 25 24 24 24 29 24";
  // Each row is built as one text and compared whole, so a failure shows the complete row next to
  // the expected one, and a change in the number of field types is noticed too.
  for (auto [r, text] : {std::pair{FT::qrtInt32, row8}, std::pair{FT::qrtNullString, row24}}) {
    std::string got;
    for (int c = 0; c < qrFieldTypeCount; ++c)
      got += (c ? " " : "") + std::to_string(int(qrSqlJoinedType(r, FT(c))));
    EXPECT_EQ(got, text);
  }
  // The numbers of all admitted types are collected, so the test also fails when a type is
  // admitted that should not be. Each number is followed by a blank, which explains the one at the
  // end of the expected text.
  std::string admitted;
  for (int c = 0; c < qrFieldTypeCount; ++c)
    if (qrSqlCanJoinTypes(FT::qrtBlob, FT(c))) admitted += std::to_string(c) + " ";
  EXPECT_EQ(admitted, "19 21 ");
  // The order of the arguments counts: an Interval can be joined with a DateTime but not the
  // reverse, so callers must not swap them. The last check shows that an entry in the result
  // matrix does not make a pair admissible: the matrix has a result for Int32 with qrtNullString,
  // yet the pair is refused.
  EXPECT_TRUE(qrSqlCanJoinTypes(FT::qrtInterval, FT::qrtDateTime));
  EXPECT_FALSE(qrSqlCanJoinTypes(FT::qrtDateTime, FT::qrtInterval));
  EXPECT_FALSE(qrSqlCanJoinTypes(FT::qrtInt32, FT::qrtNullString));
}

}  // namespace
}  // namespace qr
