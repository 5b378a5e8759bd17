// The dictionary's SQL filter and CHECK statements: installed when the SQL
// module starts, a filter passing only True, a CHECK failing only on False,
// and the names NEW, OLD and OLD$X reaching the checked records.
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/qrllWideString.h"
#include "foundation/variant.h"
#include "sql/eval/qrsqlEngine.h"
#include "startup/engine_startup.h"
#include "tests/dictionary/rule_test_support.h"
#include <string>
#include <gtest/gtest.h>

namespace qr {
namespace {

using FT = TqrFieldType;

class SqlRuleStatements : public ::testing::Test {
 protected:
  EngineStartup startup{Subsystem::Sql};
  qrOwned<TqrDataDictionary> dictionary{qrNewDataDictionary()};
  TqrFieldsDescriptor& fields = *dictionary->GetFieldsDescriptor();

  void SetUp() override {
    fields.AddField("A", "", FT::qrtInt32, 0, 0, false);
    fields.AddField("B", "", FT::qrtInt32, 0, 0, false);
  }
  qrtest::Record Row(const Variant& a, const Variant& b) {
    qrtest::Record r(fields);
    r.Set(0, a).Set(1, b);
    return r;
  }
};

TEST_F(SqlRuleStatements, TheSqlModuleInstallsBothClasses) {
  EXPECT_EQ(TqrBaseSqlFilterStatement::GetStatementClass(), &TqrSqlFilterStatement::StaticClass());
  EXPECT_EQ(TqrBaseSqlCheckStatement::GetStatementClass(), &TqrSqlCheckStatement::StaticClass());
}

// A filter shows a record only when its condition is True: Unknown (a Null
// column) hides it as False does.
TEST_F(SqlRuleStatements, FilterPassesOnlyTrue) {
  qrOwned<TqrSqlFilterStatement> filter(create<TqrSqlFilterStatement>());
  filter->Create(&fields, u"A > 0 AND x.B < 10");
  const Variant n = Variant::Null();
  struct Case {
    Variant a, b;
    bool shown;
  } cases[] = {
      {Variant(int32_t(1)), Variant(int32_t(2)), true},
      {Variant(int32_t(-1)), Variant(int32_t(2)), false},
      {n, Variant(int32_t(2)), false},
      {Variant(int32_t(1)), n, false},
  };
  for (const Case& c : cases) {
    qrtest::Record r = Row(c.a, c.b);
    EXPECT_EQ(filter->Match(r.data()), c.shown) << r.Text(0) << "," << r.Text(1);
  }
}

TEST_F(SqlRuleStatements, FilterRefusesWhatIsNotOneCondition) {
  qrOwned<TqrSqlFilterStatement> filter(create<TqrSqlFilterStatement>());
  try {
    filter->Create(&fields, u"A > 0; SELECT * FROM y");
    FAIL() << "two statements accepted";
  } catch (const EqrBaseException& e) {
    EXPECT_EQ(e.GetErrorText(),
              "The statement \"A > 0; SELECT * FROM y\" cannot be used as a stand-alone SQL filter statement");
  }
  qrOwned<TqrSqlFilterStatement> bad(create<TqrSqlFilterStatement>());
  EXPECT_THROW(bad->Create(&fields, u"A >"), std::exception);
}

// A CHECK fails only when its condition is False; Unknown passes.  A
// field's rule reads NEW and OLD, a record rule OLD$X of the stored record.
TEST_F(SqlRuleStatements, CheckFailsOnlyOnFalse) {
  const Variant n = Variant::Null();
  qrOwned<TqrSqlCheckStatement> record(create<TqrSqlCheckStatement>());
  record->Create(fields, nullptr, nullptr, u"A < B");
  struct Case {
    Variant a, b;
    bool passes;
  } cases[] = {
      {Variant(int32_t(1)), Variant(int32_t(2)), true},
      {Variant(int32_t(3)), Variant(int32_t(2)), false},
      {n, Variant(int32_t(2)), true},
  };
  for (const Case& c : cases) {
    qrtest::Record r = Row(c.a, c.b);
    EXPECT_EQ(record->Check(nullptr, nullptr, nullptr, r.data()), c.passes) << r.Text(0) << "," << r.Text(1);
  }

  qrOwned<TqrSqlCheckStatement> growing(create<TqrSqlCheckStatement>());
  TqrFieldDescriptor* a = fields.GetField(0);
  growing->Create(fields, a, nullptr, u"NEW > OLD OR OLD IS NULL");
  qrtest::Record before = Row(Variant(int32_t(5)), n), up = Row(Variant(int32_t(6)), n), down = Row(Variant(int32_t(4)), n);
  EXPECT_TRUE(growing->Check(before.Field(0), before.data(), up.Field(0), up.data()));
  EXPECT_FALSE(growing->Check(before.Field(0), before.data(), down.Field(0), down.data()));
  EXPECT_TRUE(growing->Check(nullptr, nullptr, down.Field(0), down.data()));

  qrOwned<TqrSqlCheckStatement> oldX(create<TqrSqlCheckStatement>());
  oldX->Create(fields, nullptr, nullptr, u"B >= OLD$A");
  qrtest::Record stored = Row(Variant(int32_t(5)), Variant(int32_t(0)));
  EXPECT_TRUE(oldX->Check(nullptr, stored.data(), nullptr, Row(Variant(int32_t(9)), Variant(int32_t(5))).data()));
  EXPECT_FALSE(oldX->Check(nullptr, stored.data(), nullptr, Row(Variant(int32_t(9)), Variant(int32_t(4))).data()));
}

}  // namespace
}  // namespace qr
