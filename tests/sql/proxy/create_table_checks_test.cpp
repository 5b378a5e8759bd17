// CHECK constraints made by the database proxy's CreateTable: stored as the
// table's record rules of the server, their names and conditions apart, on
// the in-memory and the server engine.
#include "dictionary/validation_descriptors.h"
#include "foundation/qrllErrors.h"
#include "sql/proxy/qrsqlProxies.h"
#include "tests/sql/proxy/proxy_helpers.h"
#include "tests/sql/proxy/server_host_helpers.h"
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

// Each test makes a table through the proxy's CreateTable, opens it again by name and checks what
// was kept. One test reads the stored rules back from the reopened table's dictionary. The other
// inserts rows and looks at the result codes and the number of rows. The bool parameter of the
// suite picks the engine, so every expectation here has to hold on both.
class CreateTableChecksTest : public EngineProxyTest {};

// The parameter becomes the last part of the test name: false gives ".../Memory" and true gives
// ".../Server".
INSTANTIATE_TEST_SUITE_P(Engines, CreateTableChecksTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Server" : "Memory"; });

TEST_P(CreateTableChecksTest, ChecksKeepTheirNamesAndConditionsApart) {
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  defs->Add("i", TqrFieldType::qrtInt32);
  defs->Add("s", TqrFieldType::qrtWideString, 5);
  TqrSqlDatabaseProxy::CreateTableArgs args;
  args.Name = "c";
  // Only a plain pointer is passed on; defs keeps the list and must outlive the CreateTable call.
  args.Fields = defs.get();
  // "@" is an identifier character: a name holding one stays whole.
  args.Checks = {{"a@b", u"i > 0"}, {"", u"s <> 'x@y'"}, {"", u"i < 100"}};
  proxy->CreateTable(args);
  qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", "c"));
  ASSERT_TRUE(t);
  TqrFieldsValidationsDescriptor* rules = t->Dictionary()->GetFieldsDescriptor()->GetValidationsDescriptor();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->Count(), 3);
  struct Want {
    const char* name;
    const char16_t* condition;
    const char* message;
  };
  // The message quotes the condition, even for the check that has a name. The unnamed checks at
  // positions 1 and 2 get default names ending in 1 and 2, so these rows fit numbering by
  // zero-based position as well as by count of unnamed checks.
  const Want want[] = {{"a@b", u"i > 0", "CHECK CONSTRAINT \"i > 0\" failed"},
                       {"$SQL$DEFAULTCHECK1", u"s <> 'x@y'", "CHECK CONSTRAINT \"s <> 'x@y'\" failed"},
                       {"$SQL$DEFAULTCHECK2", u"i < 100", "CHECK CONSTRAINT \"i < 100\" failed"}};
  for (int32_t k = 0; k < 3; ++k) {
    auto* check = dynamic_cast<TqrSqlCheckValidationDescriptor*>(rules->GetValidation(k));
    ASSERT_TRUE(check) << k;
    EXPECT_EQ(check->GetName(), want[k].name);
    EXPECT_EQ(check->GetCheckCondition(), want[k].condition);
    EXPECT_EQ(check->GetErrorMessage(), want[k].message);
  }
  for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(rules->GetValidation(k)->GetApplyAt(), qrApplyAtServer) << k;
}


// A stored CHECK rejects the rows for which its condition is False, whether
// CreateTable or AddCheckConstraint made it; Unknown passes.
TEST_P(CreateTableChecksTest, ChecksRejectFalseRowsOnInsert) {
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  defs->Add("i", TqrFieldType::qrtInt32);
  TqrSqlDatabaseProxy::CreateTableArgs args;
  args.Name = "k";
  args.Fields = defs.get();
  args.Checks = {{"", u"i > 0"}};
  proxy->CreateTable(args);
  // The table is opened anew for each row, so a constraint added between two calls is in force for
  // the later one. EXPECT with a return of -1 stands in for ASSERT, which cannot be used in a
  // lambda that returns a value.
  auto insert = [&](const Variant& v) {
    qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", "k"));
    EXPECT_TRUE(t);
    if (!t) return -1;
    t->InitRecord();
    t->FieldAt(0)->SetValue(v, false, true);
    return t->InsertRecord(true);
  };
  EXPECT_EQ(insert(Variant(int32_t(5))), 0);
  EXPECT_EQ(insert(Variant(int32_t(-1))), qrErrExpressionValidity);
  // Null > 0 is Unknown, not False, so this row is stored.
  EXPECT_EQ(insert(Variant::Null()), 0);
  auto rows = [&] {
    qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", "k"));
    int32_t n = 0;
    for (bool ok = t && t->First(); ok; ok = t->Next()) ++n;
    return n;
  };
  // The rows with 5 and Null are stored; the one with -1 left nothing behind.
  EXPECT_EQ(rows(), 2);
  {
    // The block ends this proxy's life before insert opens the table again. Adding the check
    // succeeds although both stored rows would fail it: existing rows are neither tested nor
    // removed.
    qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 2, "", "k"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->AddCheckConstraint("never", u"1 = 0"), 0);
  }
  // 7 satisfies i > 0, so only the added check can turn it away.
  EXPECT_EQ(insert(Variant(int32_t(7))), qrErrExpressionValidity);
  EXPECT_EQ(rows(), 2);
}

}  // namespace
}  // namespace qr::test
