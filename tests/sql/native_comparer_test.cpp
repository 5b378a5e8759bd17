// Native comparers of "column = column" and the null filter of "column IS
// [NOT] NULL" against the general evaluation of the same predicates.
#include "foundation/qrllWideString.h"
#include "sql/eval/qrSqlNativeComparer.h"
#include "sql/eval/qrSqlRowRange.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrsqlTableExp.h"
#include "tests/sql/proxy_helpers.h"
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

// A condition over the table's columns, bound as statements bind them.
struct NCCondition {
  // Binding has to come between the hooks and Prepare, so that the condition is prepared with its
  // columns already tied to the table. Nothing of a row is passed in later: the condition reads
  // the record t stands on at the moment of evaluation.
  NCCondition(TqrSqlTableProxy& t, const std::string& text) : eval(std::u16string_view(qrUtf8ToWide(text)), {}) {
    eval.UseRecordHooks(nullptr, nullptr, nullptr);
    qrSqlBindColumns(eval.Select()->WhereCondition.get(), {&t}, {"t"});
    eval.Prepare();
  }
  TqrSqlCondFactor* Factor() { return eval.Select()->WhereCondition->GetTerm(0)->GetFactor(0); }
  // Returns the evaluator's own value instead of a bool, so two conditions compared in a test must
  // agree on the exact result and not merely on true or not true.
  uint8_t Truth() { return eval.Evaluate({}); }
  SqlRowEvaluator eval;
};

class NativeComparerTest : public ProxyTest {
 protected:
  // Each tuple is name, type, units and decimals. CreateTable gets the definitions as a raw
  // pointer, so defs must stay alive until that call returns. The table is then opened under the
  // fixed name "t", so a test that calls this in a loop has to drop the table before the next
  // round.
  qrOwned<TqrSqlTableProxy> Make(const std::vector<std::tuple<std::string, TqrFieldType, int32_t, int32_t>>& fields) {
    qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
    for (const auto& [name, type, units, decimals] : fields) defs->Add(name, type, units, decimals);
    TqrSqlDatabaseProxy::CreateTableArgs args;
    args.Name = "t";
    args.Fields = defs.get();
    proxy->CreateTable(args);
    return Open("t");
  }
  // A Null is stored by leaving its field unassigned, which is why InitRecord must start every
  // row: without it a field could still hold the value of the row before.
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
  // The values sit where a wrong width or sign would show: 65535 and 4000000000 need the full
  // unsigned range, -300 needs a sign, and 1 << 40 has nothing but zeros in its low 32 bits.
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
      // Dropping the comparer from a second, identical condition forces it through general
      // evaluation, which gives the reference answer for the same row.
      static_cast<TqrSqlCPSimple*>(general.Factor()->Predicate.get())->Comparer.reset();
      const bool text = qrIsStringFieldType(c.type);
      std::unique_ptr<NCCondition> concatenated;
      if (text) concatenated = std::make_unique<NCCondition>(*t, std::string("a ") + op + " b || ''");
      int row = 0;
      // The conditions are bound to the same table, so one First or Next moves them together and
      // their answers concern the same record.
      for (bool ok = t->First(); ok; ok = t->Next(), ++row) {
        EXPECT_EQ(native.Truth(), general.Truth()) << what << " " << op << " row " << row;
        if (text) {
          EXPECT_EQ(native.Truth(), concatenated->Truth()) << what << " " << op << " row " << row;
        }
      }
    }
    // The table is closed before it is dropped, and the drop frees the name "t" for the next type.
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

// IS [NOT] NULL on a bound column reads the field's null state once it has
// been evaluated, and answers as the expression does.
TEST_F(NativeComparerTest, NullFilterOnAFieldAnswersAsTheExpression) {
  auto t = Make({{"n", TqrFieldType::qrtInt32, 0, 0}, {"s", TqrFieldType::qrtWideString, 3, 0}});
  // The rows keep Null apart from values that resemble it: row 0 has an empty text, row 2 has the
  // number 0, and each column is Null in exactly one row.
  Put(*t, 1, u"");
  Put(*t, Variant::Null(), u"x");
  Put(*t, 0, Variant::Null());
  for (const char* text : {"n IS NULL", "n IS NOT NULL", "NOT n IS NULL", "s IS NULL", "NOT s IS NOT NULL"}) {
    NCCondition field(*t, text);
    std::string expression = text;
    // Swaps the column letter for an expression of equal value, so the operand is no longer a bare
    // field: "NOT n IS NULL" becomes "NOT (n + 0) IS NULL".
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
