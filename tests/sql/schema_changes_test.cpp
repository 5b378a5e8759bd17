// Schema changes of the table proxy by restructure: checks, columns,
// required flags, defaults and descriptions, each leaving the proxy without
// a cursor; the changes that change nothing keep it.  The server engine
// restructures; the in-memory engine answers that it cannot.
#include "dictionary/default_value_descriptors.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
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

// Changes the schema of stored tables on the server engine and reads the result back from the
// dictionary and the rows. A change that restructures leaves the proxy without a cursor, so the
// tests open the table again before looking at the outcome, while a request that alters nothing
// keeps the cursor. The foreign key tests follow a reference into the dictionaries of both tables,
// or twice into one when a table refers to itself. The last test stands outside the fixture and
// checks how the in-memory engine refuses and what it leaves behind.
class SchemaChangesTest : public ::testing::Test {
 protected:
  // The host has to be declared before the proxy, whose initialiser calls host.Database().
  ServerHostDatabase host;
  qrOwned<TqrSqlDatabaseProxy> proxy{create<TqrSqlDatabaseProxy>(host.Database(), 0, 0)};

  void TearDown() override { proxy.reset(); }
  // In "t = Open()" the new proxy is opened before the old one is released, so both exist for a
  // moment. Pointers taken from the old proxy's dictionary must not be used after the assignment.
  qrOwned<TqrSqlTableProxy> Open() { return qrOwned<TqrSqlTableProxy>(proxy->OpenTable(nullptr, "", "", true, 1, "", "t")); }
  // Creates "t" with the rows (1,a) and (2,b). The proxy used for filling is local and closes on
  // return, so a test starts with a table nobody has open.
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
  // Moves the cursor through the whole table, so the position the caller had is lost; a Null reads
  // as "NULL".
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
  // The result here is whether a rule was removed, while SetRequired and DropDefault return an
  // error code with 0 for success. False is thus no failure, only nothing to drop.
  EXPECT_FALSE(t->DropCheckConstraint("none"));
  EXPECT_EQ(t->DropDefault("i"), 0);
  EXPECT_TRUE(t->HasCursor());
  EXPECT_THROW((void)t->SetRequired("nosuch", true), EqrSqlTableProxyException);

  // An unknown name in the list is passed over and the known column is still changed, whereas
  // SetRequired throws for the same name.
  EXPECT_EQ(t->SetColumnsRequired({"i", "nosuch"}), 0);
  EXPECT_FALSE(t->HasCursor());
  t = Open();
  EXPECT_TRUE(t->FieldAt(0)->Descriptor()->fdRequired);
  // The code is 0 whether or not the table was restructured, so HasCursor is what tells the two
  // apart.
  EXPECT_EQ(t->SetColumnsRequired({"i"}), 0);
  EXPECT_TRUE(t->HasCursor()) << "all already required";

  EXPECT_EQ(t->AddCheckConstraint("c@1", u"i > 0"), 0);
  t = Open();
  // The descriptor belongs to this proxy's dictionary, which is why it is fetched again after the
  // table has been reopened.
  TqrFieldsValidationsDescriptor* rules = t->Dictionary()->GetFieldsDescriptor()->GetValidationsDescriptor();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->Count(), 1);
  EXPECT_EQ(rules->GetValidation(0)->GetName(), "c@1");
  // The rule was stored as "c@1", so names are matched without regard to case.
  EXPECT_TRUE(t->DropCheckConstraint("C@1"));
  t = Open();
  rules = t->Dictionary()->GetFieldsDescriptor()->GetValidationsDescriptor();
  // Removing the last rule may leave no descriptor or an empty one; both count as no rules.
  EXPECT_TRUE(!rules || rules->Count() == 0);

  EXPECT_EQ(t->SetDefaultConstant("i", Variant(7)), 0);
  t = Open();
  EXPECT_TRUE(t->FieldAt(0)->Descriptor()->GetDefaultValueDescriptor());
  EXPECT_EQ(t->SetColumnDescription("s", "letters"), 0);
  t = Open();
  EXPECT_EQ(t->FieldAt(1)->GetDescription(), "letters");

  // Of the six flags the second one is set, and it selects the current user as the default, as the
  // descriptor's type shows after reopening.
  EXPECT_EQ(t->SetDefaultSpecial("s", false, true, false, false, false, false), 0);
  t = Open();
  EXPECT_TRUE(t->FieldAt(1)->Descriptor()->GetDefaultValueDescriptor()->Is<TqrCurrentUserDefaultValueDescriptor>());
  EXPECT_EQ(t->SetTableDescription("kept rows"), 0);
  t = Open();
  EXPECT_EQ(t->Dictionary()->GetFilesDescriptor()->GetFile(0)->GetDescription(), "kept rows");
  // Adding an index does not cost the proxy its cursor's use: the same proxy answers the index
  // questions that follow.
  t->AddIndex("byS", {"s"}, 1, false, false);
  std::string what;
  EXPECT_TRUE(t->FindIndexOnColumn("s", what));
  // The text names the index found. In the next call the string is passed again, but nothing is
  // found for i and only the result counts.
  EXPECT_EQ(what, "Index: byS - Constraint: byS");
  EXPECT_FALSE(t->FindIndexOnColumn("i", what));
  EXPECT_THROW(t->FindIndexOnColumn("nosuch", what), EqrSqlTableProxyException);
  // The unique index "byS" was added without the primary flag; making it the default is what gives
  // the table a primary key.
  t->SetDefaultIndex("byS");
  t = Open();
  EXPECT_EQ(t->GetDefaultIndexName(), "byS");
  EXPECT_TRUE(t->HasPrimaryKey());

  // Renamed and dropped columns keep the rows' other values.
  EXPECT_EQ(t->RenameColumn("s", "letter"), 0);
  t = Open();
  ASSERT_TRUE(t->FieldByName("letter"));
  EXPECT_EQ(Rows(*t), (std::vector<std::string>{"1,a", "2,b"}));
  // By now i is in no index and its check rule is gone, so this covers dropping a column that
  // nothing else refers to. The remaining column keeps its values, and each row shrinks from "1,a"
  // to "a".
  EXPECT_EQ(t->DropColumn("i"), 0);
  t = Open();
  EXPECT_EQ(t->GetFieldCount(), 1);
  EXPECT_EQ(Rows(*t), (std::vector<std::string>{"a", "b"}));
}

// Two foreign keys from Child to Parent: detail indices #0 and #1, the
// references on both sides, and DropForeignKey removing the matching one
// (restructuring also when none matches).
TEST_F(SchemaChangesTest, ForeignKeysReferOnBothSides) {
  // Creates a table of Int32 columns and hands back an open proxy on it; the definitions can go
  // when the lambda returns.
  auto make = [&](const std::string& name, const std::vector<std::string>& columns) {
    qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
    for (const std::string& c : columns) defs->Add(c, TqrFieldType::qrtInt32);
    TqrSqlDatabaseProxy::CreateTableArgs args;
    args.Name = name;
    args.Fields = defs.get();
    proxy->CreateTable(args);
    return qrOwned<TqrSqlTableProxy>(proxy->OpenTable(nullptr, "", "", true, 1, "", name));
  };
  auto parent = make("Parent", {"Id"});
  // The foreign keys below name this index, so it has to exist before they are added.
  parent->AddIndex("pk", {"Id"}, 1, false, false);
  auto child = make("Child", {"No", "P1", "P2"});
  // The numbers are the child's field positions: No is 0, P1 is 1 and P2 is 2. Adding a key
  // changes the dictionaries of child and parent, so both proxies are opened again before the next
  // pass.
  for (int32_t column : {1, 2}) {
    TqrSqlForeignKeyConstraint fk;
    fk.TableName = "Parent";
    fk.IndexName = "pk";
    fk.AddColumn(column, TqrFieldType::qrtInt32);
    fk.DeleteAction = 1;
    fk.UpdateAction = 0;
    child->AddForeignKey(fk, parent.get());
    child.reset(proxy->OpenTable(nullptr, "", "", true, 1, "", "Child"));
    parent.reset(proxy->OpenTable(nullptr, "", "", true, 1, "", "Parent"));
  }
  // A detail index name carries a running number and ends in the master's table name, so two keys
  // to one parent stay apart.
  const std::string index0 = "$SQL$FOREIGNKEY$DETAIL$INDEX#0$Parent", index1 = "$SQL$FOREIGNKEY$DETAIL$INDEX#1$Parent";
  TqrSqlIndexDetails d;
  ASSERT_TRUE(child->GetIndexDetails(index0, d));
  EXPECT_EQ(d.Duplicates, 1);
  ASSERT_EQ(d.Segments.size(), 1u);
  EXPECT_EQ(d.Segments[0].FieldNumber, 1);
  // The details structure is reused; the call fills it anew, so Segments[0] now describes the
  // index over P2.
  ASSERT_TRUE(child->GetIndexDetails(index1, d));
  EXPECT_EQ(d.Segments[0].FieldNumber, 2);
  EXPECT_TRUE(child->ReferencesTable("Parent"));
  TqrRefIntegrityDescriptor* master = qrFindRefIntegrityDescriptor(*parent->Dictionary());
  ASSERT_TRUE(master);
  ASSERT_EQ(master->Count(), 2);
  // On the parent's side a reference points back to the child and to the child's detail index, in
  // the order in which the keys were added.
  EXPECT_EQ(master->GetReference(0)->GetTargetCursor()->GetTargetTableName(), "Child");
  EXPECT_EQ(master->GetReference(0)->GetTargetIndexName(), index0);
  EXPECT_EQ(master->GetReference(1)->GetTargetIndexName(), index1);
  // Block on delete, cascade on update.
  EXPECT_EQ(master->GetReference(0)->ActionCount(), 2);

  // The index name fits but the table name does not, and both have to match. Both references stay,
  // yet the proxy still has to be opened again.
  child->DropForeignKey("Other", "", index0);
  EXPECT_FALSE(child->HasCursor()) << "restructured though nothing matched";
  child.reset(proxy->OpenTable(nullptr, "", "", true, 1, "", "Child"));
  EXPECT_EQ(qrFindRefIntegrityDescriptor(*child->Dictionary())->Count(), 2);
  // The lower-case "parent" matches "Parent". Index #1 belongs to P2, so the reference that is
  // left has field 1, P1, as its source.
  child->DropForeignKey("parent", "", index1);
  child.reset(proxy->OpenTable(nullptr, "", "", true, 1, "", "Child"));
  TqrRefIntegrityDescriptor* left = qrFindRefIntegrityDescriptor(*child->Dictionary());
  ASSERT_EQ(left->Count(), 1);
  EXPECT_EQ(static_cast<TqrFieldSourceDescriptor*>(left->GetReference(0)->GetSource(0))->GetFieldNumber(), 1);
}

// A table referring to itself keeps both sides in its own dictionary.
TEST_F(SchemaChangesTest, ASelfReferenceGoesIntoItsOwnDictionary) {
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  defs->Add("Id", TqrFieldType::qrtInt32);
  defs->Add("Up", TqrFieldType::qrtInt32);
  TqrSqlDatabaseProxy::CreateTableArgs args;
  args.Name = "Node";
  args.Fields = defs.get();
  proxy->CreateTable(args);
  qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", "Node"));
  t->AddIndex("pk", {"Id"}, 1, false, false);
  TqrSqlForeignKeyConstraint fk;
  fk.TableName = "Node";
  fk.IndexName = "pk";
  // Up, field 1, refers to Id in the same table, and the referenced column is given by name.
  fk.AddColumn(1, TqrFieldType::qrtInt32);
  fk.AddReferencedColumn("Id");
  // No master proxy is passed, because the table being changed is the master as well.
  t->AddForeignKey(fk, nullptr);
  t.reset(proxy->OpenTable(nullptr, "", "", true, 1, "", "Node"));
  TqrRefIntegrityDescriptor* refs = qrFindRefIntegrityDescriptor(*t->Dictionary());
  ASSERT_TRUE(refs);
  // One key gives two references here, one as detail and one as master; with two tables they would
  // be spread over two dictionaries. The second one targets the detail index and so is the
  // master's side.
  ASSERT_EQ(refs->Count(), 2);
  EXPECT_TRUE(refs->GetReference(0)->GetTargetCursor()->Is<TqrCloneTargetCursorDescriptor>());
  EXPECT_TRUE(refs->GetReference(1)->GetTargetCursor()->Is<TqrCloneTargetCursorDescriptor>());
  EXPECT_EQ(refs->GetReference(1)->GetTargetIndexName(), "$SQL$FOREIGNKEY$DETAIL$INDEX#0$Node");
  // A master column that is not there is refused.
  qrOwned<TqrDataDictionary> scratch(qrNewDataDictionary());
  // The refused calls work on a copy, so they cannot leave a half-made reference in the dictionary
  // of the open table.
  scratch->Assign(*t->Dictionary());
  EXPECT_THROW(t->AddReferenceToDictionary("Node", "x", *scratch, 1, 1, true, {"Nope"}), EqrSqlTableProxyException);
  EXPECT_THROW(t->AddReferenceToDictionary("Node", "x", *scratch, 1, 1, false, {"A", "B", "C"}),
               EqrSqlTableProxyException);
}

// CreateTable with foreign keys: its references and detail indices, the
// master's reference back, and a self-reference kept in its own dictionary.
TEST_F(SchemaChangesTest, CreateTableMakesForeignKeys) {
  qrOwned<TqrSqlFieldDefList> parentDefs(create<TqrSqlFieldDefList>());
  parentDefs->Add("Id", TqrFieldType::qrtInt32);
  TqrSqlDatabaseProxy::CreateTableArgs parentArgs;
  parentArgs.Name = "Parent";
  parentArgs.Fields = parentDefs.get();
  proxy->CreateTable(parentArgs);
  qrOwned<TqrSqlTableProxy> parent(proxy->OpenTable(nullptr, "", "", true, 1, "", "Parent"));
  parent->AddIndex("pk", {"Id"}, 1, false, false);
  // CreateTable gets the master by name and not as a proxy, so the parent is closed here and
  // opened again at the end to read its changed dictionary.
  parent.reset();

  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  defs->Add("Id", TqrFieldType::qrtInt32);
  defs->Add("P", TqrFieldType::qrtInt32);
  defs->Add("Up", TqrFieldType::qrtInt32);
  TqrSqlForeignKeyConstraint toParent, toSelf;
  toParent.TableName = "Parent";
  toParent.IndexName = "pk";
  toParent.AddColumn(1, TqrFieldType::qrtInt32);
  // The key refers to the table that is still to be made, and the index it names is the unique one
  // that comes from args.Keys. The two have to agree, or the name would refer to no index.
  toSelf.TableName = "Child";
  toSelf.IndexName = "$SQL$UNIQUE$INDEX#0";
  toSelf.AddColumn(2, TqrFieldType::qrtInt32);
  toSelf.AddReferencedColumn("Id");
  TqrSqlDatabaseProxy::CreateTableArgs args;
  args.Name = "Child";
  args.Fields = defs.get();
  args.Keys = {2, 0, 0, 0, 0, -1};  // a unique key over Id
  // These are plain pointers to local objects, which have to live through the call. Their order
  // sets the numbering: toParent gets detail index #0 and toSelf #1.
  args.ForeignKeys = {&toParent, &toSelf};
  proxy->CreateTable(args);
  qrOwned<TqrSqlTableProxy> child(proxy->OpenTable(nullptr, "", "", true, 1, "", "Child"));
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->IndexExists("$SQL$FOREIGNKEY$DETAIL$INDEX#0$Parent"));
  EXPECT_TRUE(child->IndexExists("$SQL$FOREIGNKEY$DETAIL$INDEX#1$Child"));
  TqrRefIntegrityDescriptor* refs = qrFindRefIntegrityDescriptor(*child->Dictionary());
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->Count(), 3);  // to Parent, to itself, and itself as master
  EXPECT_EQ(refs->GetReference(0)->GetTargetCursor()->GetTargetTableName(), "Parent");
  EXPECT_TRUE(refs->GetReference(2)->GetTargetCursor()->Is<TqrCloneTargetCursorDescriptor>());
  parent.reset(proxy->OpenTable(nullptr, "", "", true, 1, "", "Parent"));
  TqrRefIntegrityDescriptor* back = qrFindRefIntegrityDescriptor(*parent->Dictionary());
  ASSERT_TRUE(back);
  // Only the key to Parent leaves a reference here; the child's reference to itself stays out of
  // this dictionary.
  ASSERT_EQ(back->Count(), 1);
  EXPECT_EQ(back->GetReference(0)->GetTargetIndexName(), "$SQL$FOREIGNKEY$DETAIL$INDEX#0$Parent");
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
  // The refusal comes back as an error code and not as an exception, so a caller that ignores the
  // result would not notice it.
  EXPECT_EQ(t->SetRequired("i", true), qrErrNotSupported);
  // Reopening shows that the table outlived the failed change and that the column is still not
  // required.
  t.reset(proxy->OpenTable(nullptr, "", "", true, 1, "", "t"));
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->FieldAt(0)->Descriptor()->fdRequired);
  // Table "t" is the master of the next foreign key, so it is closed before CreateTable works with
  // it.
  t.reset();
  // A foreign key whose master cannot be restructured takes the new table
  // away again.
  TqrSqlForeignKeyConstraint fk;
  fk.TableName = "t";
  fk.IndexName = "x";
  // The definitions are used again for "c", so field 0 is the new table's own column i.
  fk.AddColumn(0, TqrFieldType::qrtInt32);
  TqrSqlDatabaseProxy::CreateTableArgs child;
  child.Name = "c";
  child.Fields = defs.get();
  child.ForeignKeys = {&fk};
  // Here the failure is an exception of the database proxy's type, unlike the error code from
  // SetRequired. The table made before the foreign key failed must be gone afterwards, so that the
  // name can be used again.
  EXPECT_THROW(proxy->CreateTable(child), EqrSqlProxyException);
  EXPECT_FALSE(proxy->TableExists("c"));
}

}  // namespace
}  // namespace qr::test
