// Native comparers of "column = column", of a column against a number or
// date literal, and the null filter of "column IS [NOT] NULL" against the
// general evaluation of the same predicates.
#include "foundation/datetime.h"
#include "foundation/qrllWideString.h"
#include "sql/eval/qrSqlNativeComparer.h"
#include "sql/eval/qrSqlRowRange.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrsqlTableExp.h"
#include "tests/sql/proxy/proxy_helpers.h"
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

// A condition over the table's columns, bound as statements bind them.
struct NCCondition {
  NCCondition(TqrSqlTableProxy& t, const std::string& text) : eval(std::u16string_view(qrUtf8ToWide(text)), {}) {
    eval.UseRecordHooks(nullptr, nullptr, nullptr);
    qrSqlBindColumns(eval.Select()->WhereCondition.get(), {&t}, {"t"});
    eval.Prepare();
  }
  TqrSqlCondFactor* Factor() { return eval.Select()->WhereCondition->GetTerm(0)->GetFactor(0); }
  uint8_t Truth() { return eval.Evaluate({}); }
  SqlRowEvaluator eval;
};

class NativeComparerTest : public ProxyTest {
 protected:
  qrOwned<TqrSqlTableProxy> Make(const std::vector<std::tuple<std::string, TqrFieldType, int32_t, int32_t>>& fields) {
    qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
    for (const auto& [name, type, units, decimals] : fields) defs->Add(name, type, units, decimals);
    TqrSqlDatabaseProxy::CreateTableArgs args;
    args.Name = "t";
    args.Fields = defs.get();
    proxy->CreateTable(args);
    return Open("t");
  }
  static void Put(TqrSqlTableProxy& t, const Variant& a, const Variant& b) {
    t.InitRecord();
    if (!a.IsNull()) t.FieldAt(0)->SetValue(a, false, true);
    if (!b.IsNull()) t.FieldAt(1)->SetValue(b, false, true);
    t.InsertRecord();
  }
};

// Every type with a comparer answers as the general path does, rows with
// Nulls, equal and unequal values, and texts that differ only in trailing
// blanks included; texts also agree with "a = b || ''", which has none.
TEST_F(NativeComparerTest, ComparersAnswerAsTheGeneralPath) {
  using FT = TqrFieldType;
  const Variant N = Variant::Null();
  struct Case {
    FT type;
    int32_t units;
    std::vector<std::pair<Variant, Variant>> rows;
  };
  const std::vector<Case> cases = {
      {FT::qrtBoolean, 0, {{true, true}, {true, false}, {false, false}, {N, true}}},
      {FT::qrtByte, 0, {{1, 1}, {1, 2}, {255, 255}, {0, N}}},
      {FT::qrtWord16, 0, {{7, 7}, {65535, 1}, {N, N}}},
      {FT::qrtWord32, 0, {{7, 7}, {4000000000u, 1}}},
      {FT::qrtInt8, 0, {{-1, -1}, {-1, 1}, {N, 3}}},
      {FT::qrtInt16, 0, {{-300, -300}, {300, -300}}},
      {FT::qrtInt32, 0, {{5, 5}, {5, 6}, {N, N}}},
      {FT::qrtInt64, 0, {{int64_t(1) << 40, int64_t(1) << 40}, {int64_t(1) << 40, 1}}},
      {FT::qrtWideString, 4, {{u"ab", u"ab"}, {u"ab", u"ab "}, {u"", u""}, {u"a", u"A"}, {N, u"x"}}},
      {FT::qrtShortString, 4, {{"ab", "ab"}, {"ab", "ab "}, {"", ""}, {"abcd", "abc"}}},
      {FT::qrtNullString, 4, {{"ab", "ab"}, {"ab", "ab "}, {"", "x"}}},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(static_cast<int>(c.type));
    auto t = Make({{"a", c.type, c.units, 0}, {"b", c.type, c.units, 0}});
    for (const auto& [a, b] : c.rows) Put(*t, a, b);
    for (const char* op : {"=", "<>"}) {
      NCCondition native(*t, std::string("a ") + op + " b");
      auto* cp = static_cast<TqrSqlCPSimple*>(native.Factor()->Predicate.get());
      ASSERT_TRUE(cp->Comparer) << what;
      NCCondition general(*t, std::string("a ") + op + " b");
      static_cast<TqrSqlCPSimple*>(general.Factor()->Predicate.get())->Comparer.reset();
      const bool text = qrIsStringFieldType(c.type);
      std::unique_ptr<NCCondition> concatenated;
      if (text) concatenated = std::make_unique<NCCondition>(*t, std::string("a ") + op + " b || ''");
      int row = 0;
      for (bool ok = t->First(); ok; ok = t->Next(), ++row) {
        EXPECT_EQ(native.Truth(), general.Truth()) << what << " " << op << " row " << row;
        if (text) {
          EXPECT_EQ(native.Truth(), concatenated->Truth()) << what << " " << op << " row " << row;
        }
      }
    }
    t.reset();
    proxy->DropTable("t");
  }
}

// Where the stored bytes would not tell: floating values (a tolerance),
// fixed-length text (trimmed), differing types.
TEST_F(NativeComparerTest, NoComparerWhereBytesDoNotDecide) {
  using FT = TqrFieldType;
  struct Case {
    FT a;
    int32_t aDecimals;
    FT b;
    int32_t bDecimals;
  };
  const Case cases[] = {
      {FT::qrtDouble, 0, FT::qrtDouble, 0},
      {FT::qrtWideString, 4, FT::qrtWideString, 4},
      {FT::qrtWideString, 0, FT::qrtWideString, 4},
      {FT::qrtInt32, 0, FT::qrtInt64, 0},
  };
  for (const Case& c : cases) {
    auto t = Make({{"a", c.a, 4, c.aDecimals}, {"b", c.b, 4, c.bDecimals}});
    NCCondition cond(*t, "a = b");
    EXPECT_FALSE(static_cast<TqrSqlCPSimple*>(cond.Factor()->Predicate.get())->Comparer)
        << static_cast<int>(c.a) << "/" << c.aDecimals << " " << static_cast<int>(c.b) << "/" << c.bDecimals;
    t.reset();
    proxy->DropTable("t");
  }
}

// "column op literal", the literal on either side, and BETWEEN two
// literals: every numeric and date type against integer, floating and date
// literals, with Nulls, ties, values a tolerance apart, -0, NaN and a
// 32-bit word past the signed range, answers as the general path does.
TEST_F(NativeComparerTest, ConstantComparersAnswerAsTheGeneralPath) {
  using FT = TqrFieldType;
  const Variant N = Variant::Null();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Variant day = Variant::FromDateTime(34335.0);  // 1994-01-01
  struct Case {
    FT type;
    std::vector<Variant> values;
    std::vector<std::string> literals;
  };
  const std::vector<Case> cases = {
      {FT::qrtByte, {0, 5, 255, N}, {"5", "4.5", "-1", "300"}},
      {FT::qrtWord16, {0, 5, 65535}, {"5", "5.0", "65535"}},
      {FT::qrtInt8, {-128, -1, 0, 5, N}, {"-1", "5", "-0.5"}},
      {FT::qrtInt16, {-300, 300}, {"300", "-300.25"}},
      {FT::qrtInt32, {INT32_MIN, -5, 0, 5, INT32_MAX, N}, {"5", "-5", "0", "5.0000000000001", "1e10"}},
      {FT::qrtInt64, {INT64_MIN, int64_t(1) << 53, (int64_t(1) << 53) + 1, INT64_MAX},
       {"9007199254740992", "9007199254740993", "9007199254740992.0", "-9223372036854775807"}},
      {FT::qrtWord32, {0u, 7u, 2147483648u, 4000000000u}, {"7", "2147483648", "4000000000.0", "-1"}},
      {FT::qrtDouble, {0.05, 0.0500000000001, 0.07, -0.0, 0.0, 24.0, 23.999999999, nan, N},
       {"0.05", "24", "0", "-0.0", "0.07", "-3"}},
      {FT::qrtSingle, {0.05f, 0.5f, 24.0f, N}, {"0.05", "0.5", "24"}},
      {FT::qrtDate, {day, Variant::FromDateTime(34334.0), Variant::FromDateTime(34700.0), N},
       {"DATE '1994-01-01'", "DATE '1993-12-31'", "DATE '1995-01-01'"}},
  };
  auto check = [&](TqrSqlTableProxy& t, const std::string& text, bool between, const std::string& what) {
    SCOPED_TRACE(what + " " + text);
    NCCondition native(t, text);
    NCCondition general(t, text);
    TqrSqlCP* nativeCp = native.Factor()->Predicate.get();
    TqrSqlCP* generalCp = general.Factor()->Predicate.get();
    if (between) {
      auto* b = static_cast<TqrSqlCPBetween*>(nativeCp);
      ASSERT_TRUE(b->LowComparer && b->HighComparer) << what << " " << text;
      static_cast<TqrSqlCPBetween*>(generalCp)->LowComparer.reset();
      static_cast<TqrSqlCPBetween*>(generalCp)->HighComparer.reset();
    } else {
      ASSERT_TRUE(static_cast<TqrSqlCPSimple*>(nativeCp)->ConstantComparer) << what << " " << text;
      static_cast<TqrSqlCPSimple*>(generalCp)->ConstantComparer.reset();
    }
    int row = 0;
    for (bool ok = t.First(); ok; ok = t.Next(), ++row)
      EXPECT_EQ(native.Truth(), general.Truth()) << what << " " << text << " row " << row;
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(static_cast<int>(c.type));
    auto t = Make({{"a", c.type, 0, 0}, {"b", c.type, 0, 0}});
    for (const Variant& v : c.values) Put(*t, v, N);
    for (const std::string& literal : c.literals) {
      SCOPED_TRACE(what + " " + literal);
      for (const char* op : {"=", "<>", "<", "<=", ">", ">="}) {
        check(*t, "a " + std::string(op) + " " + literal, false, what);
        check(*t, literal + " " + op + " a", false, what);
      }
      check(*t, "a BETWEEN " + literal + " AND " + c.literals.front(), true, what);
      check(*t, "a NOT BETWEEN " + c.literals.front() + " AND " + literal, true, what);
    }
    t.reset();
    proxy->DropTable("t");
  }
}

// The comparer reads whatever field its column reference is bound to when
// the test runs (a group's holder while HAVING is evaluated); texts,
// parameters and column pairs are left to the general path.
TEST_F(NativeComparerTest, ConstantComparerFollowsTheReferenceAndDeclinesOtherOperands) {
  auto t = Make({{"a", TqrFieldType::qrtInt32, 0, 0}, {"b", TqrFieldType::qrtInt32, 0, 0}});
  Put(*t, 1, 9);
  NCCondition cond(*t, "a < 5");
  auto* cp = static_cast<TqrSqlCPSimple*>(cond.Factor()->Predicate.get());
  ASSERT_TRUE(cp->ConstantComparer);
  ASSERT_TRUE(t->First());
  EXPECT_EQ(cond.Truth(), qrSqlTrue);
  auto* ref = static_cast<TqrSqlFacColumn*>(cp->Left->SingleFactor())->Node.get();
  ref->Field = t->FieldAt(1);
  EXPECT_EQ(cond.Truth(), qrSqlFalse);
  t.reset();
  proxy->DropTable("t");

  auto s = Make({{"a", TqrFieldType::qrtWideString, 4, 0}, {"b", TqrFieldType::qrtInt32, 0, 0}});
  for (const char* text : {"a = 'x'", "a < 'x'", "b = b", "-b < 3", "b + 0 < 3", "b < 3 + 0"}) {
    NCCondition other(*s, text);
    auto* p = static_cast<TqrSqlCPSimple*>(other.Factor()->Predicate.get());
    EXPECT_FALSE(p->ConstantComparer) << text;
  }
  s.reset();
  proxy->DropTable("t");
}

// IS [NOT] NULL on a bound column reads the field's null state once it has
// been evaluated, and answers as the expression does.
TEST_F(NativeComparerTest, NullFilterOnAFieldAnswersAsTheExpression) {
  auto t = Make({{"n", TqrFieldType::qrtInt32, 0, 0}, {"s", TqrFieldType::qrtWideString, 3, 0}});
  Put(*t, 1, u"");
  Put(*t, Variant::Null(), u"x");
  Put(*t, 0, Variant::Null());
  for (const char* text : {"n IS NULL", "n IS NOT NULL", "NOT n IS NULL", "s IS NULL", "NOT s IS NOT NULL"}) {
    NCCondition field(*t, text);
    std::string expression = text;
    expression.replace(expression.find(expression.find("n IS") != std::string::npos ? "n IS" : "s IS"), 1,
                       expression.find("n IS") != std::string::npos ? "(n + 0)" : "(s || '')");
    NCCondition general(*t, expression);
    int row = 0;
    for (bool ok = t->First(); ok; ok = t->Next(), ++row)
      EXPECT_EQ(field.Truth(), general.Truth()) << text << " row " << row;
    EXPECT_TRUE(field.Factor()->Predicate->Is<TqrSqlCPIsNullFilterOnField>()) << text;
    EXPECT_FALSE(general.Factor()->Predicate->Is<TqrSqlCPIsNullFilterOnField>()) << expression;
  }
}

}  // namespace
}  // namespace qr::test
