// Aggregates over one group of records through SqlRowEvaluator's one-group
// driver, the accumulators and the DISTINCT filter on their own, and the
// aggregate's life cycle across groups.
#include "foundation/bcd.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrsdTypes.h"
#include "foundation/variant.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/sql_aggregates.h"
#include "startup/engine_startup.h"
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using FT = TqrFieldType;

SqlRowField AggField(const char* name, FT type, int32_t size = 0) { return SqlRowField{name, type, size, 0, 0}; }

std::string Words(FT type, const Variant& v) {
  std::string name(qrFieldTypeEnumName(type));
  if (v.IsNull()) return name + " NULL";
  char buf[64];
  switch (v.VarType()) {
    case varSingle:
    case varDouble: std::snprintf(buf, sizeof buf, " %.15g", v.AsDouble()); return name + buf;
    case varCurrency: return name + " " + std::to_string(v.AsCurrency().Value) + "/10000";
    case varFMTBcd: return name + " bcd:" + qrBcdToStr(v.AsBcd());
    case varOleStr:
    case varString: return name + " '" + v.AsString() + "'";
    default: return name + " " + std::to_string(v.AsInt64());
  }
}

class SqlAggregates : public ::testing::Test {
 protected:
  EngineStartup startup{Subsystem::Sql};

  // "TYPE VALUE" of the select item over all rows as one group, or
  // "error: MESSAGE".
  static std::string Group(const std::string& item, const std::vector<SqlRowField>& fields,
                           const std::vector<SqlRowValues>& rows) {
    try {
      SqlRowEvaluator e(std::string_view(item), fields, 0, 0, SqlEvalKind::SelectItem);
      FT type = e.DataType();
      Variant v;
      e.GetGroupValue(rows, v);
      return Words(type, v);
    } catch (const std::exception& ex) {
      return std::string("error: ") + ex.what();
    }
  }
  static std::vector<SqlRowValues> Column(std::vector<Variant> values) {
    std::vector<SqlRowValues> rows;
    for (Variant& v : values) rows.push_back({std::move(v)});
    return rows;
  }
};

const Variant N = Variant::Null();
Variant I(int32_t v) { return Variant(v); }
Variant D(double v) { return Variant(v); }
Variant S(const char* v) { return Variant(std::string(v)); }

// The edge cases of each kind over one column x.  Where the engine's answer
// differs from the original rule, `was` holds the original's answer.
TEST_F(SqlAggregates, EdgeCasesByKind) {
  struct Case {
    const char* item;
    FT type;
    std::vector<Variant> values;
    const char* want;
    const char* was;
  };
  const Case cases[] = {
      {"COUNT(*)", FT::qrtInt32, {}, "qrtInt64 0", nullptr},
      {"COUNT(*)", FT::qrtInt32, {N, N}, "qrtInt64 2", nullptr},
      {"COUNT(x)", FT::qrtInt32, {I(1), N, I(1)}, "qrtInt64 2", nullptr},
      {"COUNT(DISTINCT x)", FT::qrtInt32, {I(1), N, I(1), I(2)}, "qrtInt64 2", nullptr},
      {"SUM(x)", FT::qrtInt32, {}, "qrtInt64 NULL", nullptr},
      {"SUM(x)", FT::qrtInt32, {N, N}, "qrtInt64 NULL", nullptr},
      {"MIN(x)", FT::qrtInt32, {N}, "qrtInt32 NULL", nullptr},
      {"MAX(x)", FT::qrtInt32, {}, "qrtInt32 NULL", nullptr},
      {"MED(x)", FT::qrtDouble, {}, "qrtDouble NULL", nullptr},
      {"STD(x)", FT::qrtDouble, {N}, "qrtDouble NULL", nullptr},
      {"AVG(x)", FT::qrtInt32, {}, "qrtInt32 NULL", "qrtInt32 0"},
      {"AVG(x)", FT::qrtInt32, {N, N}, "qrtInt32 NULL", "qrtInt32 0"},
      {"AVG(x)", FT::qrtInt32, {I(1), I(2)}, "qrtInt32 1", nullptr},
      {"AVG(x)", FT::qrtInt32, {I(-1), I(-2)}, "qrtInt32 -1", nullptr},
      {"AVG(x)", FT::qrtDouble, {D(1), D(3), N}, "qrtDouble 2", nullptr},
      {"SUM(x)", FT::qrtInt32, {I(1), I(2)}, "qrtInt64 3", nullptr},
      {"SUM(x)", FT::qrtSingle, {Variant(1.5f), Variant(2.0f)}, "qrtDouble 3.5", nullptr},
      {"SUM(DISTINCT x)", FT::qrtInt32, {I(1), I(1), I(2)}, "qrtInt64 3", nullptr},
      {"MED(x)", FT::qrtInt32, {I(5), I(1), I(3)}, "qrtDouble 3", "qrtInt32 3"},
      {"MED(x)", FT::qrtInt32, {I(4), I(1), I(3), I(2)}, "qrtDouble 2.5", "qrtInt32 3"},
      {"MED(x)", FT::qrtInt32, {I(1), I(2)}, "qrtDouble 1.5", "qrtInt32 2"},
      {"MED(x)", FT::qrtDouble, {D(7.25)}, "qrtDouble 7.25", nullptr},
      {"MED(x)", FT::qrtDate, {Variant::FromDateTime(10)},
       "error: Error in statement: The MED aggregate function requires a numeric expression as its argument.", nullptr},
      {"STD(x)", FT::qrtDouble, {D(4)}, "qrtDouble 0", nullptr},
      {"STD(x)", FT::qrtInt32, {I(1), I(1), I(2)}, "qrtDouble 0.577350269189626", "qrtInt32 1"},
      {"STD(x)", FT::qrtInt32, {I(2), I(4), I(4), I(4), I(5), I(5), I(7), I(9)}, "qrtDouble 2.1380899352994",
       nullptr},
      {"MIN(x)", FT::qrtNullString, {S("b"), S("a"), S("c")}, "qrtNullString 'a'", nullptr},
      {"MIN(DISTINCT x)", FT::qrtInt32, {I(3), I(1), I(1)}, "qrtInt32 1", nullptr},
      {"MAX(DISTINCT x)", FT::qrtInt32, {I(3), I(1), I(3)}, "qrtInt32 3", nullptr},
      {"LIST(x)", FT::qrtNullString, {S("b"), S(" a "), S("B"), S("a"), N}, "qrtNullString 'a, b'", nullptr},
      {"LIST(x)", FT::qrtNullString, {S("  "), S("")}, "qrtNullString ''", nullptr},
      {"LIST(x)", FT::qrtNullString, {S("x\r\ny"), S("z,")}, "qrtNullString 'x\r\ny, z,'", "'x\r\ny, z'"},
      {"LIST(x)", FT::qrtInt32, {I(1)},
       "error: QuarlDB: The LIST aggregate function expects an argument of character type [$2702/9986]", nullptr},
      {"SUM(x)", FT::qrtNullString, {S("1")},
       "error: Error in statement: The SUM aggregate function requires a numeric expression as its argument.", nullptr},
      {"SUM(x) / COUNT(*) + 1", FT::qrtInt32, {I(4), I(6)}, "qrtInt64 6", nullptr},
      {"-MAX(x)", FT::qrtInt32, {I(4), I(6)}, "qrtInt64 -6", nullptr},
      {"x + COUNT(*)", FT::qrtInt32, {I(4)}, "error: Error in statement: Invalid column reference:x", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Group(c.item, {AggField("x", c.type, 20)}, Column(c.values)), c.want)
        << c.item << " over " << c.values.size() << " values of " << qrFieldTypeEnumName(c.type)
        << (c.was ? std::string(" (the original rule gave ") + c.was + ")" : std::string());
  }
}

// Sums stay exact in their own kind: integers past 2^53, Currency to the
// ten-thousandth, decimals digit for digit; overflow is an error, not a
// wrapped or rounded total.
TEST_F(SqlAggregates, SumsAreExactInTheirKind) {
  const int64_t big = (int64_t(1) << 53) + 1;
  EXPECT_EQ(Group("SUM(x)", {AggField("x", FT::qrtInt64)}, Column({Variant(big), Variant(int64_t(2))})),
            "qrtInt64 " + std::to_string(big + 2));
  EXPECT_EQ(Group("SUM(x)", {AggField("x", FT::qrtInt64)}, Column({Variant(INT64_MAX), Variant(int64_t(1))})),
            "error: Integer overflow");
  EXPECT_EQ(Group("AVG(x)", {AggField("x", FT::qrtInt64)}, Column({Variant(INT64_MAX), Variant(INT64_MAX - 2)})),
            "error: Integer overflow");
  std::vector<Variant> cents;
  for (int i = 0; i < 10; ++i) cents.push_back(Variant(Currency{1000}));  // 0.1
  EXPECT_EQ(Group("SUM(x)", {AggField("x", FT::qrtCurrency)}, Column(cents)), "qrtCurrency 10000/10000");
  EXPECT_EQ(Group("AVG(x)", {AggField("x", FT::qrtCurrency)}, Column({Variant(Currency{1}), Variant(Currency{2})})),
            "qrtCurrency 2/10000");
  std::vector<Variant> tenths;
  for (int i = 0; i < 10; ++i) tenths.push_back(Variant(qrStrToBcd("0.1")));
  tenths.push_back(Variant(qrStrToBcd("12345678901234567890.05")));
  EXPECT_EQ(Group("SUM(x)", {AggField("x", FT::qrtFmtBCD)}, Column(tenths)), "qrtFmtBCD bcd:12345678901234567891.05");
  // A floating value makes the rest of the sum floating.
  EXPECT_EQ(Group("SUM(x)", {AggField("x", FT::qrtDouble)}, Column({D(0.5), D(0.25)})), "qrtDouble 0.75");
}

// Each kind's accumulator answers its own result operation only; the base
// refuses the others, and only COUNT counts bare rows.
TEST_F(SqlAggregates, AccumulatorsRefuseOtherKindsOperations) {
  qrOwned<TAggCounter> sum(create<TAggCounterSum>());
  Variant v;
  std::u16string text;
  EXPECT_THROW(sum->GetMin(v), Exception);
  EXPECT_THROW(sum->GetList(text), Exception);
  try {
    sum->AddRow();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Should not get here");
  }
  // A value that is no number is counted but not added.
  sum->Add(Variant(std::string("x")));
  sum->Add(I(4));
  EXPECT_EQ(sum->Count, 2);
  sum->GetSum(v);
  EXPECT_EQ(v.AsInt64(), 4);
  qrOwned<TAggCounter> count(create<TAggCounterCount>());
  count->AddRow();
  count->Add(I(1));
  EXPECT_EQ(count->Count, 2);
  try {
    count->GetMax(v);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Not implemented");
  }
  // MIN keeps the earlier of two equal values (Int32 1 before Double 1.0).
  qrOwned<TAggCounter> min(create<TAggCounterMin>());
  min->Add(I(1));
  min->Add(D(1.0));
  min->GetMin(v);
  EXPECT_EQ(v.VarType(), varInteger);
}

// The filter against a set model: random numbers of several kinds and texts,
// with the numbers compared by value (Int32 1 is Double 1.0).
TEST_F(SqlAggregates, DistinctFilterMatchesASetModel) {
  EXPECT_EQ(qrSqlHashVariant(I(1)), qrSqlHashVariant(D(1.0)));
  EXPECT_EQ(qrSqlHashVariant(Variant(int64_t(1))), qrSqlHashVariant(Variant(Currency{10000})));
  EXPECT_EQ(qrSqlHashVariant(D(-0.0)), qrSqlHashVariant(D(0.0)));
  EXPECT_EQ(qrSqlHashVariant(S("ab")), qrSqlHashVariant(Variant(std::u16string(u"ab"))));
  EXPECT_NE(qrSqlHashVariant(S("ab")), qrSqlHashVariant(S("ba")));
  std::mt19937 rng(62);
  TqrSqlUniqueVariantList filter;
  std::set<double> numbers;
  std::set<std::u16string> texts;
  // The second round holds far more distinct values than the first bucket
  // count: the table grows, and Clear brings it back.
  const int range[] = {700, 400000}, items[] = {3000, 20000};
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < items[round]; ++i) {
      int n = int(rng() % uint32_t(range[round])) - range[round] / 2;
      Variant v;
      bool fresh;
      switch (rng() % 5) {
        case 0: v = I(n); fresh = numbers.insert(n).second; break;
        case 1: v = D(n / 2.0); fresh = numbers.insert(n / 2.0).second; break;
        case 2: v = Variant(int64_t(n)); fresh = numbers.insert(n).second; break;
        case 3: v = Variant(Currency{int64_t(n) * 2500}); fresh = numbers.insert(n / 4.0).second; break;
        default: {
          std::u16string t = u"t" + std::u16string(size_t(n & 7), u'\u00e9') + char16_t(u'0' + (n & 15));
          v = Variant(t);
          fresh = texts.insert(t).second;
        }
      }
      ASSERT_EQ(filter.Add(v), fresh) << "round " << round << " item " << i;
    }
    EXPECT_EQ(filter.BucketCount() > TqrSqlUniqueVariantList::kBuckets, round == 1);
    filter.Clear();
    EXPECT_EQ(filter.BucketCount(), TqrSqlUniqueVariantList::kBuckets);
    numbers.clear();
    texts.clear();
  }
}

// Preparing, groups one after another, repeated reads, and the end of the
// execution state.
TEST_F(SqlAggregates, LifeCycleAcrossGroups) {
  SqlRowEvaluator e(std::string_view("SUM(DISTINCT x)"), {AggField("x", FT::qrtInt32)}, 0, 0, SqlEvalKind::SelectItem);
  Variant v;
  e.GetGroupValue({{I(1)}, {I(1)}, {I(2)}}, v);
  EXPECT_EQ(v.AsInt64(), 3);
  // A second group starts empty: neither the sum nor the seen values remain.
  e.GetGroupValue({{I(1)}, {I(5)}}, v);
  EXPECT_EQ(v.AsInt64(), 6);
  e.GetGroupValue({}, v);
  EXPECT_TRUE(v.IsNull());

  TqrSqlAggregate bare(nullptr);
  bare.Kind = TqrSqlAggregate::Sum;
  bare.GetValue(nullptr, v);
  EXPECT_EQ(v.AsInt64(), 0);  // never prepared
  bare.PrepareForExpression(nullptr, nullptr);
  bare.StartGroup();
  bare.GetValue(nullptr, v);
  EXPECT_TRUE(v.IsNull());
  bare.ResetCounter();
  EXPECT_EQ(bare.Counter, nullptr);
  bare.Kind = 9;
  EXPECT_THROW(bare.PrepareForExpression(nullptr, nullptr), Exception);
}

// DISTINCT refuses the types it cannot compare, naming the expression and
// the type's SQL name; MIN and MAX never build the filter.
TEST_F(SqlAggregates, DistinctRefusesIncomparableTypes) {
  std::vector<SqlRowField> f = {AggField("b", FT::qrtBlob), AggField("i", FT::qrtInterval)};
  EXPECT_EQ(Group("COUNT(DISTINCT b)", f, {}),
            "error: Error in statement: The expression \"b\" has a data type (BINARY LARGE OBJECT), which is not "
            "supported in DISTINCT operations");
  EXPECT_EQ(Group("COUNT(DISTINCT i)", f, {}),
            "error: Error in statement: The expression \"i\" has a data type (), which is not supported in DISTINCT "
            "operations");
  EXPECT_EQ(Group("MAX(DISTINCT b)", f, {}), "qrtBlob NULL");
}

// Result column names, types and sizes asked of the node itself.
TEST_F(SqlAggregates, ColumnNamesTypesAndSizes) {
  struct Case {
    const char* item;
    const char* name;
    FT type;
    int32_t units;  // -1: the argument's
  } cases[] = {
      {"COUNT(*)", "COUNT()", FT::qrtInt64, 0},
      {"SUM(DISTINCT price)", "SUM(DISTINCT price)", FT::qrtInt64, -1},
      {"MAX(x.price)", "MAX(x.price)", FT::qrtInt32, -1},
      {"LIST(s)", "LIST(s)", FT::qrtNullString, 4096},
      {"MIN(s)", "MIN(s)", FT::qrtNullString, -1},
      {"MED(d)", "MED(d)", FT::qrtDouble, -1},
      {"AVG(c)", "AVG(c)", FT::qrtCurrency, -1},
      {"SUM(b)", "SUM(b)", FT::qrtFmtBCD, 18},
      {"STD(f)", "STD(f)", FT::qrtSingle, -1},
  };
  for (const Case& c : cases) {
    SqlRowEvaluator e(std::string_view(c.item),
                      {AggField("price", FT::qrtInt32, 20), AggField("s", FT::qrtNullString, 10),
                       AggField("d", FT::qrtDate), AggField("c", FT::qrtCurrency), SqlRowField{"b", FT::qrtFmtBCD, 12, 2, 0},
                       AggField("f", FT::qrtSingle)},
                      0, 0, SqlEvalKind::SelectItem);
    struct Find {
      static void Visit(void* out, TqrSqlNode* node, void*) {
        if (node->Is<TqrSqlAggregate>()) *static_cast<TqrSqlAggregate**>(out) = static_cast<TqrSqlAggregate*>(node);
      }
    };
    TqrSqlAggregate* a = nullptr;
    e.Select()->Iterate(&Find::Visit, &a, nullptr, true);
    ASSERT_NE(a, nullptr) << c.item;
    EXPECT_EQ(a->GetColumnName(true), c.name);
    EXPECT_EQ(a->GetDataType(&e.Context()), c.type) << c.item;
    // -1: the argument's own size.
    int32_t units = c.units >= 0 ? c.units : a->Argument->GetUnits(&e.Context());
    EXPECT_EQ(a->GetUnits(&e.Context()), units) << c.item;
  }
}

}  // namespace
}  // namespace qr
