// Schema changes of the table proxy by restructure: checks, columns,
// required flags, defaults and descriptions, each leaving the proxy without
// a cursor; the changes that change nothing keep it.  The server engine
// restructures; the in-memory engine answers that it cannot.
#include "dictionary/default_value_descriptors.h"
#include "dictionary/validation_descriptors.h"
#include "foundation/qrllErrors.h"
#include "sql/proxy/qrsqlProxies.h"
#include "tests/sql/proxy_helpers.h"
#include "tests/sql/server_host_helpers.h"
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

class SchemaChangesTest : public ::testing::Test {
 protected:
  ServerHostDatabase host;
  qrOwned<TqrSqlDatabaseProxy> proxy{create<TqrSqlDatabaseProxy>(host.Database(), 0, 0)};

  void TearDown() override { proxy.reset(); }
  qrOwned<TqrSqlTableProxy> Open() { return qrOwned<TqrSqlTableProxy>(proxy->OpenTable(nullptr, "", "", true, 1, "", "t")); }
  void Make() {
    qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
    defs->Add("i", TqrFieldType::qrtInt32);
    defs->Add("s", TqrFieldType::qrtWideString, 5);
    TqrSqlDatabaseProxy::CreateTableArgs args;
    args.Name = "t";
    args.Fields = defs.get();
    proxy->CreateTable(args);
    auto t = Open();
    for (auto [i, s] : std::vector<std::pair<int, const char16_t*>>{{1, u"a"}, {2, u"b"}}) {
      t->InitRecord();
      t->FieldAt(0)->SetValue(Variant(i), false, true);
      t->FieldAt(1)->SetValue(Variant(s), false, true);
      t->InsertRecord();
    }
  }
  static std::vector<std::string> Rows(TqrSqlTableProxy& t) {
    std::vector<std::string> out;
    for (bool ok = t.First(); ok; ok = t.Next()) {
      std::string line;
      for (int32_t f = 0; f < t.GetFieldCount(); ++f) {
        Variant v;
        t.FieldAt(f)->GetValue(v);
        line += (f ? "," : "") + (v.IsNull() ? std::string("NULL") : v.AsString());
      }
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(SchemaChangesTest, ChangesRestructureAndNoOpsKeepTheCursor) {
  Make();
  auto t = Open();
  // Nothing to change: no restructure, the cursor stays.
  EXPECT_EQ(t->SetRequired("i", false), 0);
  EXPECT_FALSE(t->DropCheckConstraint("none"));
  EXPECT_EQ(t->DropDefault("i"), 0);
  EXPECT_TRUE(t->HasCursor());
  EXPECT_THROW((void)t->SetRequired("nosuch", true), EqrSqlTableProxyException);

  EXPECT_EQ(t->SetColumnsRequired({"i", "nosuch"}), 0);
  EXPECT_FALSE(t->HasCursor());
  t = Open();
  EXPECT_TRUE(t->FieldAt(0)->Descriptor()->fdRequired);
  EXPECT_EQ(t->SetColumnsRequired({"i"}), 0);
  EXPECT_TRUE(t->HasCursor()) << "all already required";

  EXPECT_EQ(t->AddCheckConstraint("c@1", u"i > 0"), 0);
  t = Open();
  TqrFieldsValidationsDescriptor* rules = t->Dictionary()->GetFieldsDescriptor()->GetValidationsDescriptor();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->Count(), 1);
  EXPECT_EQ(rules->GetValidation(0)->GetName(), "c@1");
  EXPECT_TRUE(t->DropCheckConstraint("C@1"));
  t = Open();
  rules = t->Dictionary()->GetFieldsDescriptor()->GetValidationsDescriptor();
  EXPECT_TRUE(!rules || rules->Count() == 0);

  EXPECT_EQ(t->SetDefaultConstant("i", Variant(7)), 0);
  t = Open();
  EXPECT_TRUE(t->FieldAt(0)->Descriptor()->GetDefaultValueDescriptor());
  EXPECT_EQ(t->SetColumnDescription("s", "letters"), 0);
  t = Open();
  EXPECT_EQ(t->FieldAt(1)->GetDescription(), "letters");

  // Renamed and dropped columns keep the rows' other values.
  EXPECT_EQ(t->RenameColumn("s", "letter"), 0);
  t = Open();
  ASSERT_TRUE(t->FieldByName("letter"));
  EXPECT_EQ(Rows(*t), (std::vector<std::string>{"1,a", "2,b"}));
  EXPECT_EQ(t->DropColumn("i"), 0);
  t = Open();
  EXPECT_EQ(t->GetFieldCount(), 1);
  EXPECT_EQ(Rows(*t), (std::vector<std::string>{"a", "b"}));
}

TEST(SchemaChangesInMemory, AnEngineWithoutRestructuresSaysSo) {
  EngineStartup startup{Subsystem::Sql};
  MemoryHostDatabase host;
  qrOwned<TqrSqlDatabaseProxy> proxy(create<TqrSqlDatabaseProxy>(host.Database(), 0, 0));
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  defs->Add("i", TqrFieldType::qrtInt32);
  TqrSqlDatabaseProxy::CreateTableArgs args;
  args.Name = "t";
  args.Fields = defs.get();
  proxy->CreateTable(args);
  qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", "t"));
  EXPECT_EQ(t->SetRequired("i", true), qrErrNotSupported);
  t.reset(proxy->OpenTable(nullptr, "", "", true, 1, "", "t"));
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->FieldAt(0)->Descriptor()->fdRequired);
}

}  // namespace
}  // namespace qr::test
