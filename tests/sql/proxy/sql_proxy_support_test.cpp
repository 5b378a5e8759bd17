// The field-name index shared by the proxies of one table, columns read from
// a grouping key, and the search for tables that refer to another.
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "dictionary/qrsdKeyEngineBase.h"
#include "tests/sql/proxy/proxy_helpers.h"
#include "tests/sql/proxy/server_host_helpers.h"
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

using ProxySupport = ProxyTest;

TEST_F(ProxySupport, NameIndexIsSharedByTheTablesProxiesAndSearchedWithoutCase) {
  Build("T", {"Zeta:Int32", "alpha:Int32", "Mid:WideString:5"});
  auto a = Open("T");
  auto b = Open("T");
  const TqrSqlFieldNameIndex* index = TqrSqlFieldProxyListExtender::GetNameIndex(a.get());
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(TqrSqlFieldProxyListExtender::GetNameIndex(b.get()), index) << "one index per table";
  std::vector<std::string> names;
  for (auto& [name, number] : index->Entries) names.push_back(name + "=" + std::to_string(number));
  EXPECT_EQ(names, (std::vector<std::string>{"alpha=1", "Mid=2", "Zeta=0"}));
  for (const char* name : {"ZETA", "Alpha", "mid"}) {
    TqrSqlFieldProxy* f = b->FieldByName(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_TRUE(qrSameText(f->GetName(), name));
  }
  EXPECT_EQ(b->FieldByName("Nope"), nullptr);
  EXPECT_EQ(index->Find(""), -1);
}

// A proxy opened before its table was replaced keeps its own fields; the
// index it made first must not hand the replacement's proxies wrong fields.
TEST_F(ProxySupport, NameIndexOfAReplacedTableNeverGivesAnotherField) {
  Build("T", {"Id:Int32", "Name:WideString:5"});
  auto before = Open("T");
  qrOwned<TqrDataDictionary> swapped(MakeDictionary({"Name:WideString:5", "Id:Int32", "Extra:Int32"}));
  ASSERT_EQ(db->TableBuild(true, "T", "", swapped.get(), tsPersistent, false), 0);
  auto after = Open("T");
  // The old proxy asks first, so the new table's index is made from it.
  ASSERT_EQ(before->FieldByName("Name"), before->FieldAt(1));
  EXPECT_EQ(after->FieldByName("Name"), after->FieldAt(0));
  EXPECT_EQ(after->FieldByName("Id"), after->FieldAt(1));
  EXPECT_EQ(after->FieldByName("extra"), after->FieldAt(2));
}

TEST_F(ProxySupport, NameIndexGoesWithItsTableAndIsNotMadeAgain) {
  Build("T", {"Id:Int32"});
  auto t = Open("T");
  qrOwned<TqrExtendableServerObject> table(create<TqrExtendableServerObject>(nullptr));
  ASSERT_NE(TqrSqlFieldProxyListExtender::GetNameIndexOf(table.get(), t.get()), nullptr);
  ASSERT_EQ(table->NotifyExtenders(qreaDestroying, true), 0);
  EXPECT_EQ(TqrSqlFieldProxyListExtender::GetNameIndexOf(table.get(), t.get()), nullptr);
  EXPECT_EQ(t->FieldByName("id"), t->FieldAt(0)) << "the proxy's own list answers";
  // Deleting the table frees its shared object and the index on it.
  ASSERT_NE(TqrSqlFieldProxyListExtender::GetNameIndex(t.get()), nullptr);
  ASSERT_EQ(db->TableDelete("T", ""), 0);
  EXPECT_EQ(TqrSqlFieldProxyListExtender::GetNameIndex(t.get()), nullptr);
}

// The grouping index is over another table (the grouped rows) whose names
// differ in case; the key, not the record, gives the value.
TEST_F(ProxySupport, GroupedColumnsReadTheirSegmentOfTheGroupsKey) {
  Build("T", {"Dept:WideString:8", "Amount:Int32", "Note:Int32"});
  auto t = Open("T");
  qrOwned<TqrDataDictionary> grouped(
      MakeDictionary({"AMOUNT:Int32", "DEPT:WideString:8"}, {"g:2:DEPT+AMOUNT"}));
  TqrIndexDescriptor* index = grouped->GetIndicesDescriptor()->FindIndex("g");
  ASSERT_NE(index, nullptr);
  qrOwned<TqrBaseKeyEngine> engine(TqrBaseKeyEngine::CreateForDescriptor(*index->GetKeyDescriptor()));
  TqrFieldsDescriptor* f = grouped->GetFieldsDescriptor();
  std::vector<uint8_t> row(static_cast<size_t>(f->GetRecordLength()));
  f->InitRecord(row.data());
  f->SetFieldFromVariant(row.data(), 1, Variant(std::u16string(u"sales")));
  f->SetFieldNull(0, row.data(), true);
  TqrOwnedKey key(*engine);
  ASSERT_EQ(engine->BuildKey(row.data(), key.get(), true, 0), qrKeyBuilt);

  Insert(*t, {Variant(std::u16string(u"record")), Variant(7), Variant(9)});
  ASSERT_TRUE(t->First());
  TqrSqlGroupState group(index, key.get());
  struct Case {
    const char* field;
    Variant want;
  };
  const Case cases[] = {{"Dept", Variant(std::u16string(u"sales"))}, {"Amount", Variant::Null()}};
  for (const Case& c : cases) {
    Variant v(123);
    t->FieldByName(c.field)->GetValue(&group, v);
    EXPECT_EQ(v.IsNull(), c.want.IsNull()) << c.field;
    if (!c.want.IsNull()) {
      EXPECT_EQ(v.AsWideString(), c.want.AsWideString()) << c.field;
    }
  }
  Variant v;
  try {
    t->FieldByName("Note")->GetValue(&group, v);
    ADD_FAILURE() << "a column outside the grouping list was read";
  } catch (const EqrSqlFieldProxyException& e) {
    EXPECT_EQ(e.GetErrorText(), "Referenced field \"Note\" must be in the grouping list.");
  }
  // Without a grouping key the record is read.
  TqrSqlGroupState none;
  t->FieldByName("Note")->GetValue(&none, v);
  EXPECT_EQ(v.AsInteger(), 9);
  t->FieldByName("Amount")->GetValue(nullptr, v);
  EXPECT_EQ(v.AsInteger(), 7);
}

// Child tables refer to Parent's index "pk"; only a reference that requires
// its target (and names an index Parent has) counts.
TEST_F(ProxySupport, FindTableReferencingAsksEveryOtherTable) {
  Build("Parent", {"Id:Int32"}, {"pk:0:Id"});
  struct Ref {
    const char* table;
    const char* index;
    const ClassInfo* action;
  };
  auto build = [&](const std::string& name, const std::vector<Ref>& refs) {
    qrOwned<TqrDataDictionary> d(MakeDictionary({"Id:Int32", "ParentId:Int32"}));
    for (const Ref& r : refs) {
      TqrReferenceDescriptor* ref = qrGetRefIntegrityDescriptor(*d)->AddReference();
      static_cast<TqrTableTargetCursorDescriptor*>(ref->GetTargetCursor())->SetTableName(r.table);
      ref->SetTargetIndexName(r.index);
      static_cast<TqrFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(1);
      ref->AddAction(r.action);
    }
    ASSERT_EQ(db->TableBuild(true, name, "", d.get(), tsPersistent, false), 0) << name;
  };
  const ClassInfo* required = &TqrTargetRequiredActionDescriptor::StaticClass();
  const ClassInfo* block = &TqrBlockDeleteActionDescriptor::StaticClass();
  struct Case {
    const char* what;
    std::vector<Ref> refs;
    bool found;
  };
  const std::vector<Case> cases = {
      {"required target", {{"Parent", "pk", required}}, true},
      {"table named in other case", {{"PARENT", "PK", required}}, true},
      {"no required target", {{"Parent", "pk", block}}, false},
      {"an index Parent lacks", {{"Parent", "nosuch", required}}, false},
      {"another table", {{"Elsewhere", "pk", required}}, false},
  };
  // The engine's own "$SQL$" tables never count.
  build("$SQL$Log", {{"Parent", "pk", required}});
  for (const Case& c : cases) {
    build("Child", c.refs);
    std::string referencing = "unchanged";
    EXPECT_EQ(proxy->FindTableReferencing("parent", referencing), c.found) << c.what;
    if (c.found) {
      EXPECT_TRUE(qrSameText(referencing, "Child")) << referencing << " " << c.what;
    }
  }
}

// A table that cannot be opened (the server engine keeps its password) is
// not passed over: it might be the one that refers.
TEST(ProxySupportOnServer, FindTableReferencingRaisesForATableItCannotOpen) {
  ServerHostDatabase server;
  TqrAbstractDatabase* db = server.Database();
  qrOwned<TqrSqlDatabaseProxy> proxy(create<TqrSqlDatabaseProxy>(db, 0, 0));
  qrOwned<TqrDataDictionary> parent(MakeDictionary({"Id:Int32"}, {"pk:0:Id"}));
  ASSERT_EQ(db->TableBuild(false, "Parent", "", parent.get(), tsPersistent, false), 0);
  std::string referencing;
  EXPECT_FALSE(proxy->FindTableReferencing("Parent", referencing));
  qrOwned<TqrDataDictionary> locked(MakeDictionary({"Id:Int32"}));
  ASSERT_EQ(db->TableBuild(false, "Locked", "secret", locked.get(), tsPersistent, false), 0);
  EXPECT_THROW((void)proxy->FindTableReferencing("Parent", referencing), EqrSqlDatabaseProxyException);
}

}  // namespace
}  // namespace qr::test
