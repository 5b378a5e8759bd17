// Evaluation of conditions and value expressions against one record, through
// SqlRowEvaluator: three-valued logic, arithmetic types and values,
// comparisons and the errors with their positions.
#include "foundation/platform_exceptions.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrsdTypes.h"
#include "foundation/variant.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/sql_literals.h"
#include "startup/engine_startup.h"
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using FT = TqrFieldType;

class SqlEval : public ::testing::Test {
 protected:
  EngineStartup startup{Subsystem::Sql};

  // "TYPE VALUE" as qrtool sql-eval words it for the common kinds, or
  // "error: MESSAGE".
  static std::string Eval(const std::string& text, const std::vector<SqlRowField>& fields = {},
                          const SqlRowValues& row = {},
                          const std::function<void(SqlRowEvaluator&)>& setup = {}) {
    try {
      SqlRowEvaluator e(text, fields, 0, 46000.5);
      if (setup) setup(e);
      FT type = e.DataType();
      Variant v;
      SqlRowValues r = row;
      r.resize(fields.size(), Variant::Null());
      e.GetValue(r, v);
      std::string name(qrFieldTypeEnumName(type));
      if (type == FT::qrtBoolean) return name + (v.IsNull() ? " UNKNOWN" : v.AsBoolean() ? " TRUE" : " FALSE");
      if (v.IsNull()) return name + " NULL";
      char buf[64];
      switch (v.VarType()) {
        case varDouble:
          std::snprintf(buf, sizeof buf, " %.15g", v.AsDouble());
          return name + buf;
        case varDate:
          std::snprintf(buf, sizeof buf, " %.15g", v.AsDouble());
          return name + buf;
        case varCurrency: return name + " " + std::to_string(v.AsCurrency().Value) + "/10000";
        case varOleStr:
        case varString: return name + " '" + v.AsString() + "'";
        default: return name + " " + std::to_string(v.AsInt64());
      }
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
};

SqlRowField Field(const char* name, FT type, int32_t size = 0, int32_t decimals = 0, uint32_t locale = 0) {
  return SqlRowField{name, type, size, decimals, locale};
}

uint8_t KleeneAnd(uint8_t a, uint8_t b) {
  if (a == qrSqlFalse || b == qrSqlFalse) return qrSqlFalse;
  return a == qrSqlTrue && b == qrSqlTrue ? qrSqlTrue : qrSqlUnknown;
}
uint8_t KleeneOr(uint8_t a, uint8_t b) {
  if (a == qrSqlTrue || b == qrSqlTrue) return qrSqlTrue;
  return a == qrSqlFalse && b == qrSqlFalse ? qrSqlFalse : qrSqlUnknown;
}
uint8_t KleeneNot(uint8_t a) { return a == qrSqlUnknown ? a : uint8_t(a == qrSqlTrue ? qrSqlFalse : qrSqlTrue); }

// Every AND, OR and NOT combination of the three truth values, bare, in a
// one-item and in a several-item parenthesis, against the three-valued model.
TEST_F(SqlEval, ThreeValuedLogicMatchesTheModel) {
  const char* names[] = {"FALSE", "TRUE", "UNKNOWN"};
  const char* words[] = {" FALSE", " TRUE", " UNKNOWN"};
  for (uint8_t x = 0; x < 3; ++x) {
    std::string X = names[x];
    struct Case {
      std::string text;
      uint8_t want;
    };
    std::vector<Case> cases = {{X, x}, {"NOT " + X, KleeneNot(x)}, {"(" + X + ")", x}, {"NOT (" + X + ")", KleeneNot(x)}};
    for (uint8_t y = 0; y < 3; ++y) {
      std::string Y = names[y];
      for (uint8_t z = 0; z < 3; ++z) {
        std::string Z = names[z];
        cases.push_back({X + " AND " + Y, KleeneAnd(x, y)});
        cases.push_back({X + " OR " + Y, KleeneOr(x, y)});
        cases.push_back({"NOT (" + X + " AND " + Y + ")", KleeneNot(KleeneAnd(x, y))});
        cases.push_back({"NOT (" + X + " OR " + Y + ")", KleeneNot(KleeneOr(x, y))});
        cases.push_back({"(" + X + ") AND NOT (" + Y + ")", KleeneAnd(x, KleeneNot(y))});
        cases.push_back({X + " OR " + Y + " AND " + Z, KleeneOr(x, KleeneAnd(y, z))});
        cases.push_back({"(" + X + " OR " + Y + ") AND " + Z, KleeneAnd(KleeneOr(x, y), z)});
        cases.push_back({"NOT ((" + X + " OR " + Y + ") AND NOT " + Z + ")", KleeneNot(KleeneAnd(KleeneOr(x, y), KleeneNot(z)))});
      }
    }
    for (const Case& c : cases) EXPECT_EQ(Eval(c.text), std::string("qrtBoolean") + words[c.want]) << c.text;
  }
}

// A Null column makes its comparisons Unknown; a several-item condition in
// parentheses delivers Null, and NOT keeps it Unknown (never True).
TEST_F(SqlEval, NullColumnsGiveUnknown) {
  std::vector<SqlRowField> f = {Field("a", FT::qrtInt32), Field("b", FT::qrtInt32)};
  SqlRowValues nullA = {Variant::Null(), Variant(int32_t(2))};
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a = 1", "qrtBoolean UNKNOWN"},
      {"NOT (a = 1 OR b = 1)", "qrtBoolean UNKNOWN"},
      {"NOT (a = 1 OR b = 2)", "qrtBoolean FALSE"},
      {"a = 1 OR b = 2", "qrtBoolean TRUE"},
      {"a = 1 AND b = 1", "qrtBoolean FALSE"},
      {"a + 1", "qrtInt64 NULL"},
      {"b * a", "qrtInt64 NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.text, f, nullA), c.want) << c.text;
}

TEST_F(SqlEval, ArithmeticTypesAndValues) {
  std::vector<SqlRowField> f = {Field("i", FT::qrtInt32),  Field("d", FT::qrtDouble),   Field("c", FT::qrtCurrency),
                                Field("t", FT::qrtDate),   Field("s", FT::qrtNullString, 10),
                                Field("w", FT::qrtWideString, 10), Field("big", FT::qrtInt64)};
  SqlRowValues row = {Variant(int32_t(7)), Variant(0.5),           Variant(Currency{25000}), Variant::FromDateTime(45000),
                      Variant("ab"),       Variant(u"xy"),         Variant(INT64_MAX)};
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"i", "qrtInt32 7"},
      {"-i", "qrtInt64 -7"},
      {"i * 2 + d", "qrtDouble 14.5"},
      {"i / 2", "qrtInt64 3"},
      {"-i / 2", "qrtInt64 -3"},
      {"i - 10", "qrtInt64 -3"},
      {"c * 2", "qrtCurrency 50000/10000"},
      {"c + i", "qrtCurrency 95000/10000"},
      {"c + d", "qrtExtended 3"},
      {"t + INTERVAL '1' DAY", "qrtDate 45001"},
      {"t - t", "qrtDouble 0"},
      {"s || 'c'", "qrtNullString 'abc'"},
      {"s || w", "qrtWideString 'abxy'"},
      {"s + 'c'", "qrtNullString 'abc'"},
      {"1.5 * 2", "qrtDouble 3"},
      {"big + 1", "error: Integer overflow"},
      {"big * 2", "error: Integer overflow"},
      {"-big - 2", "error: Integer overflow"},
      {"i / 0", "error: Division by 0.\r\nOperand source:  0"},
      {"i + TRUE", "error: Error in statement: Operator/operand mismatch at line 1, pos 3"},
      {"d * s", "qrtDouble NULL"},
      // Dates move by intervals, not by numbers.
      {"t + 1", "error: Error in statement: Operator/operand mismatch at line 1, pos 3"},
      {"1 + t", "error: Error in statement: Operator/operand mismatch at line 1, pos 3"},
      {"INTERVAL '1' DAY + t", "error: Error in statement: Operator/operand mismatch at line 1, pos 18"},
      {"t - INTERVAL '1 12' DAY TO HOUR", "qrtDate 44998.5"},
      {"t + INTERVAL '1-2' YEAR TO MONTH", "qrtDate 45427"},
      {"t + INTERVAL - '30' MINUTE", "qrtDate 44999.9791666667"},
      {"t + INTERVAL '1:2' HOUR", "qrtDate 45000.5"},
      {"t + INTERVAL '1x' DAY", "error: Invalid character in interval literal at line 1, pos 14:x"},
      {"t + INTERVAL '12' HOUR TO MINUTE", "error: Error in statement: Syntax error in interval literal: \":\" expected"},
      {"0 / i", "qrtInt64 0"},
      {"7.0 / 2", "qrtDouble 3.5"},
      {"i * 2.5", "qrtDouble 17.5"},
      {"c * 2.5", "qrtExtended 6.25"},
      // A literal keeps its type under a minus; a column widens, since its
      // value may be the one INTEGER without a negation.
      {"-91", "qrtInt32 -91"},
      {"- 2147483647", "qrtInt32 -2147483647"},
      {"-3000000000", "qrtInt64 -3000000000"},
      {"-1.5", "qrtDouble -1.5"},
      {"-'a'", "error: Error in statement: Operator/operand mismatch"},
  };
  // d * s reads the text as a number: "ab" is none, so use a numeric text.
  row[4] = Variant("4");
  cases[11].want = "qrtNullString '4c'";
  cases[12].want = "qrtWideString '4xy'";
  cases[13].want = "qrtNullString '4c'";
  cases[20].want = "qrtDouble 2";
  for (const auto& c : cases) EXPECT_EQ(Eval(c.text, f, row), c.want) << c.text;
}

TEST_F(SqlEval, Comparisons) {
  std::vector<SqlRowField> f = {Field("d", FT::qrtDouble), Field("fixed", FT::qrtNullString, 5, 1),
                                Field("v", FT::qrtWideString, 5), Field("b", FT::qrtByteArray, 4),
                                Field("flag", FT::qrtBoolean), Field("t", FT::qrtDateTime)};
  SqlRowValues row = {Variant(0.1 + 0.2),     Variant("ab   "), Variant(u"ab "),
                      Variant::FromBytes({1, 2}), Variant(true), Variant::FromDateTime(45000.0 + 0.4 / 86400000.0)};
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      // "=" tolerates 1e-10 on doubles while "<" and ">" are exact.
      {"d = 0.3", "qrtBoolean TRUE"},
      {"d > 0.3", "qrtBoolean TRUE"},
      {"d <> 0.3", "qrtBoolean FALSE"},
      // Dates within 1 ms are equal.
      {"t = TIMESTAMP '2023-03-15 00:00:00'", "qrtBoolean TRUE"},
      // A fixed CHAR and a string literal lose trailing blanks; a VARCHAR
      // column does not.
      {"fixed = 'ab'", "qrtBoolean TRUE"},
      {"fixed = 'ab  '", "qrtBoolean TRUE"},
      {"v = 'ab'", "qrtBoolean FALSE"},
      // The literal loses its blank, the VARCHAR keeps its own: unequal.
      {"v = 'ab '", "qrtBoolean FALSE"},
      // Code units: upper case before lower case without a locale.
      {"'B' < 'a'", "qrtBoolean TRUE"},
      // Begins with / does not begin with.
      {"v % 'a'", "qrtBoolean TRUE"},
      {"v %% 'a'", "qrtBoolean FALSE"},
      {"v % 'b'", "qrtBoolean FALSE"},
      {"flag = TRUE", "qrtBoolean TRUE"},
      {"flag > FALSE", "qrtBoolean TRUE"},
      {"d = v", "error: Type mismatch (qrtDouble <> qrtWideString) when comparing  at line 1, pos 3( d,  v) "},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.text, f, row), c.want) << c.text;
}

TEST_F(SqlEval, ByteArraysCompareBytewise) {
  std::vector<SqlRowField> f = {Field("x", FT::qrtByteArray, 4), Field("y", FT::qrtByteArray, 4)};
  struct Case {
    std::vector<uint8_t> x, y;
    const char* less;
  } cases[] = {
      {{1, 2}, {1, 2, 0}, "qrtBoolean TRUE"},
      {{0x80}, {0x7F}, "qrtBoolean FALSE"},
      {{0, 0xFF}, {1}, "qrtBoolean TRUE"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Eval("x < y", f, {Variant::FromBytes(c.x), Variant::FromBytes(c.y)}), c.less);
}

TEST_F(SqlEval, NamesBindToVariablesThenFields) {
  std::vector<SqlRowField> f = {Field("a", FT::qrtInt32)};
  SqlRowValues row = {Variant(int32_t(1))};
  TqrSqlParmDef def;
  def.Name = "a";
  def.DataType = uint8_t(FT::qrtInt64);
  auto withVariable = [&](SqlRowEvaluator& e) {
    e.DeclareVariables({&def});
    e.Context().SetValue("A", Variant(int64_t(40)));
  };
  // A variable shadows a column; x qualifies the record's column.
  EXPECT_EQ(Eval("a + 2", f, row, withVariable), "qrtInt64 42");
  EXPECT_EQ(Eval("x.a + 2", f, row, withVariable), "qrtInt64 3");
  EXPECT_EQ(Eval("A", f, row), "qrtInt32 1");
  EXPECT_EQ(Eval("y.a = 1", f, row),
            "error: Error in statement: Unable to resolve the identifier \"y\".\"a\" at line 1, pos 3");
  EXPECT_EQ(Eval("1 = 1 AND\n  zz = 1", f, row),
            "error: Error in statement: Unable to resolve the identifier \"zz\" at line 2, pos 3");
  EXPECT_EQ(Eval("f(1) = 1", f, row).rfind("error: ", 0), 0u);
}

TEST_F(SqlEval, ParametersTakeTheirTypes) {
  auto params = [](SqlRowEvaluator& e) {
    TqrSqlParamValue p;
    p.Value = Variant(int64_t(5));
    p.DataType = FT::qrtInt64;
    TqrSqlParamValue q;
    q.Value = Variant(u"x");
    q.DataType = FT::qrtWideString;
    e.SetParams({p, q});
  };
  EXPECT_EQ(Eval("? * 2", {}, {}, params), "qrtInt64 10");
  EXPECT_EQ(Eval("? = 5 AND ? = 'x'", {}, {}, params), "qrtBoolean TRUE");
  EXPECT_EQ(Eval("? = 5"), "error: Error: Attempt to get parameter on non-parameterized query");
}

// A BLOB parameter may carry a client's packed value: the filer string
// "qrenv", the real type and, for a short string, its length and bytes.
// What the client sends is input: a length past the bytes, a missing part
// or a type that does not exist is refused with 9986, never read past.
TEST_F(SqlEval, PackedBlobParameters) {
  auto packed = [](std::vector<uint8_t> tail) {
    std::vector<uint8_t> b = {6, 5, 'q', 'r', 'e', 'n', 'v'};
    b.insert(b.end(), tail.begin(), tail.end());
    return Variant::FromBytes(b);
  };
  struct Case {
    const char* name;
    Variant value;
    FT type;  // the type the "?" stands for
    const char* want;  // the value as text; "EMPTY"; "bytes"; or "9986"
  } cases[] = {
      {"short string", packed({2, 23, 2, 3, 'a', 'b', 'c'}), FT::qrtShortString, "abc"},
      {"empty short string", packed({2, 23, 2, 0}), FT::qrtShortString, "EMPTY"},
      {"negative length", packed({2, 23, 3, 0xFF, 0xFF}), FT::qrtShortString, "EMPTY"},
      {"other type keeps the bytes", packed({2, uint8_t(FT::qrtInt32)}), FT::qrtInt32, "bytes"},
      {"no tag", Variant::FromBytes({1, 2, 3, 4, 5, 6, 7, 8}), FT::qrtBlob, "bytes"},
      {"length past the bytes", packed({2, 23, 2, 10, 'a', 'b', 'c'}), FT::qrtBlob, "9986"},
      {"huge length", packed({2, 23, 4, 0xFF, 0xFF, 0xFF, 0x7F}), FT::qrtBlob, "9986"},
      {"type missing", packed({}), FT::qrtBlob, "9986"},
      {"type no field type", packed({2, 200}), FT::qrtBlob, "9986"},
      {"type not an integer", packed({6, 1, 'x'}), FT::qrtBlob, "9986"},
  };
  for (const Case& c : cases) {
    SqlRowEvaluator e("?", {}, 0, 46000.5);
    TqrSqlParamValue p;
    p.Value = c.value;
    p.DataType = FT::qrtBlob;
    p.Set = true;
    e.SetParams({p});
    try {
      FT type = e.DataType();
      Variant v;
      e.GetValue({}, v);
      EXPECT_NE(std::string(c.want), "9986") << c.name;
      EXPECT_EQ(type, c.type) << c.name;
      std::string got = v.IsEmpty() ? "EMPTY" : v.IsArray() ? "bytes" : v.AsString();
      EXPECT_EQ(got, c.want) << c.name;
    } catch (const EqrBaseException& ex) {
      EXPECT_EQ(std::string(c.want), "9986") << c.name << ": " << ex.what();
      EXPECT_EQ(ex.GetErrorCode(), 9986) << c.name;
    }
  }
  // A BLOB parameter that holds no bytes stands for no type the engine
  // compares (the interval type), whatever it holds.
  SqlRowEvaluator e("?", {}, 0, 46000.5);
  TqrSqlParamValue p;
  p.Value = Variant("text");
  p.DataType = FT::qrtBlob;
  e.SetParams({p});
  EXPECT_EQ(e.DataType(), FT::qrtInterval);
}

TEST_F(SqlEval, SyntaxErrorsCountFromTheCondition) {
  std::string e = Eval("a = = 1", {Field("a", FT::qrtInt32)});
  EXPECT_NE(e.find("line 1 pos 5"), std::string::npos) << e;
  EXPECT_EQ(qrSqlUnwrapPositions("x at line 1, pos 30 and line 2, pos 4", 22), "x at line 1, pos 8 and line 2, pos 4");
}

TEST_F(SqlEval, ContextScopesAndVariables) {
  TqrSqlContext c(0, 45000.25);
  EXPECT_THROW(c.Break(), Exception);
  c.PushScope(std::make_unique<TqrSqlExecScope>(TqrSqlExecScope::Routine));
  c.PushScope(std::make_unique<TqrSqlExecScope>(TqrSqlExecScope::Loop));
  c.PushScope(std::make_unique<TqrSqlExecScope>(TqrSqlExecScope::Nested));
  c.SetStatementCount(3);
  EXPECT_TRUE(c.NextStatement());
  c.Continue();
  EXPECT_TRUE(c.ExitRequested());  // the nested block is left
  c.PopScope();
  EXPECT_FALSE(c.ExitRequested());  // the loop goes on
  c.Return();
  EXPECT_TRUE(c.ExitRequested());
  c.PopScope();
  EXPECT_TRUE(c.ExitRequested());
  c.PopScope();
  EXPECT_THROW(c.PopScope(), Exception);

  TqrSqlParmDef today, stamp, plain;
  today.Name = "today";
  today.DefaultKind = 3;
  stamp.Name = "Stamp";
  stamp.DefaultKind = 5;
  plain.Name = "b";
  c.DeclareVariables({&today, &stamp, &plain});
  Variant v;
  c.GetValue("TODAY", v);
  EXPECT_EQ(v.AsDouble(), 45000.0);
  c.GetValue("stamp", v);
  EXPECT_EQ(v.AsDouble(), 45000.25);
  c.GetValue("b", v);
  EXPECT_TRUE(v.IsNull());
  try {
    c.GetValue("nope", v);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Error in TqrSqlContext.GetValue - local variable nope not found");
  }
}

}  // namespace
}  // namespace qr

namespace qr {
namespace {

// A sub-query outside a statement that has a database cannot run, and says
// so; a wrapped condition with ORDER BY is no filter.
TEST_F(SqlEval, SubQueryServicesNeedADatabase) {
  EXPECT_EQ(Eval("EXISTS (SELECT * FROM t)"), "error: Error in statement: Method not implemented:SELECT without a database");
  qrOwned<TqrSqlSELECT> select(TqrSqlSELECT::Create(nullptr));
  Variant v;
  try {
    select->GetScalarValue(nullptr, v);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Error in statement: Method not implemented:SELECT without FROM");
  }
  EXPECT_EQ(Eval("1 = 1 ORDER BY a"), "error: Stand-alone SQL statement expected");
}

}  // namespace
}  // namespace qr

namespace qr {
namespace {

// A literal factor is Null when its value is: NULL and UNKNOWN alike.
TEST_F(SqlEval, LiteralFactorsKnowTheirNulls) {
  qrOwned<TqrSqlSimpleExpression> e(TqrSqlSimpleExpression::Create(nullptr));
  auto* t = e->AddTerm(TqrSqlTerm::Create(e.get()));
  auto* unknown = static_cast<TqrSqlFacLit*>(t->AddFactor(TqrSqlFacLit::Create(t)));
  unknown->Set(TqrSqlBooleanLiteral::Create(unknown))->SetValue(TqrSqlBooleanLiteral::Unknown);
  auto* truth = static_cast<TqrSqlFacLit*>(t->AddFactor(TqrSqlFacLit::Create(t)));
  truth->Set(TqrSqlBooleanLiteral::Create(truth))->SetValue(TqrSqlBooleanLiteral::True);
  auto* null = static_cast<TqrSqlFacLit*>(t->AddFactor(TqrSqlFacLit::Create(t)));
  null->Set(TqrSqlNullLiteral::Create(null));
  EXPECT_TRUE(unknown->IsNull(nullptr));
  EXPECT_FALSE(truth->IsNull(nullptr));
  EXPECT_TRUE(null->IsNull(nullptr));
}

}  // namespace
}  // namespace qr
