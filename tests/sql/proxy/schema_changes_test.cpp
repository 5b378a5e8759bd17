// Schema changes of the table proxy by restructure: checks, columns,
// required flags, defaults and descriptions, each leaving the proxy without
// a cursor; the changes that change nothing keep it.  Every case runs on the
// in-memory and on the server engine, which refuse the same restructures
// with the same codes.
#include "dictionary/default_value_descriptors.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "dictionary/validation_descriptors.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "sql/proxy/qrsqlProxies.h"
#include "tests/sql/proxy/proxy_helpers.h"
#include "tests/sql/proxy/server_host_helpers.h"
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

// Builds small tables through a database proxy, changes their schema and then reads the dictionary
// and rows back to see what the change did. A schema change that restructures closes the proxy's
// cursor, so a changed table is opened again before its dictionary or rows are checked. The
// fixture gives the standard table t through Make and Open, while other cases create their own
// tables. Some cases also call the engine beneath through host->Database(), to provoke refusals,
// hold a competing cursor or reach table streams. The last test stands apart from the fixture: it
// puts a proxy over a memory engine subclass whose index additions have no effect.
class SchemaChangesTest : public EngineProxyTest {
 protected:

  // Each call opens t anew and hands the caller an owning pointer. In t = Open() the right side
  // runs first, so the previous proxy still exists while the new one is being opened.
  qrOwned<TqrSqlTableProxy> Open() { return qrOwned<TqrSqlTableProxy>(proxy->OpenTable(nullptr, "", "", true, 1, "", "t")); }
  // Leaves a table t with i (Int32) and s (wide string of 5 units) and the rows 1,a and 2,b.
  // args.Fields borrows the raw pointer from defs, so defs has to live until CreateTable returns.
  // The local proxy ends with the method, so a test starts without a leftover cursor on t.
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
};

// Every TEST_P of the fixture runs once for each of the two values, and EngineName turns the value
// into the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, SchemaChangesTest, ::testing::Values(false, true), EngineProxyTest::EngineName);

// The steps build on one another within a single table. A flag, default or index set early is
// still there when the columns are renamed and dropped at the end, so moving a step changes what
// the later ones start from.
TEST_P(SchemaChangesTest, ChangesRestructureAndNoOpsKeepTheCursor) {
  Make();
  auto t = Open();
  // Nothing to change: no restructure, the cursor stays.
  EXPECT_EQ(t->SetRequired("i", false), 0);
  // This method answers with a bool, true when a constraint was found and dropped, where the
  // setters around it answer with a code that is 0 on success.
  EXPECT_FALSE(t->DropCheckConstraint("none"));
  EXPECT_EQ(t->DropDefault("i"), 0);
  EXPECT_TRUE(t->HasCursor());
  // The single-column form throws for an unknown column. The list form below passes over such a
  // name instead.
  EXPECT_THROW((void)t->SetRequired("nosuch", true), EqrSqlTableProxyException);

  // The unknown name is skipped without an error and i is still changed. The lost cursor proves
  // that the call restructured for i.
  EXPECT_EQ(t->SetColumnsRequired({"i", "nosuch"}), 0);
  EXPECT_FALSE(t->HasCursor());
  t = Open();
  EXPECT_TRUE(t->FieldAt(0)->Descriptor()->fdRequired);
  EXPECT_EQ(t->SetColumnsRequired({"i"}), 0);
  EXPECT_TRUE(t->HasCursor()) << "all already required";

  // Both rows, with i at 1 and 2, satisfy the condition.
  EXPECT_EQ(t->AddCheckConstraint("c@1", u"i > 0"), 0);
  t = Open();
  // The pointer leads into the dictionary of the proxy it was taken from, so it has to be fetched
  // again after each Open, as is done after the drop below.
  TqrFieldsValidationsDescriptor* rules = t->Dictionary()->GetFieldsDescriptor()->GetValidationsDescriptor();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->Count(), 1);
  EXPECT_EQ(rules->GetValidation(0)->GetName(), "c@1");
  // The constraint was added as c@1, so the name is matched regardless of case.
  EXPECT_TRUE(t->DropCheckConstraint("C@1"));
  t = Open();
  rules = t->Dictionary()->GetFieldsDescriptor()->GetValidationsDescriptor();
  // With the last rule gone, either no validations descriptor or an empty one is accepted.
  EXPECT_TRUE(!rules || rules->Count() == 0);

  EXPECT_EQ(t->SetDefaultConstant("i", Variant(7)), 0);
  t = Open();
  EXPECT_TRUE(t->FieldAt(0)->Descriptor()->GetDefaultValueDescriptor());
  EXPECT_EQ(t->SetColumnDescription("s", "letters"), 0);
  t = Open();
  EXPECT_EQ(t->FieldAt(1)->GetDescription(), "letters");

  // Of the six flags the second is set, and the check after reopening expects it to select the
  // current user as the default.
  EXPECT_EQ(t->SetDefaultSpecial("s", false, true, false, false, false, false), 0);
  t = Open();
  EXPECT_TRUE(t->FieldAt(1)->Descriptor()->GetDefaultValueDescriptor()->Is<TqrCurrentUserDefaultValueDescriptor>());
  // The table's description is kept on file 0 of the files descriptor, not on the dictionary
  // itself, which is where the check reads it back.
  EXPECT_EQ(t->SetTableDescription("kept rows"), 0);
  t = Open();
  EXPECT_EQ(t->Dictionary()->GetFilesDescriptor()->GetFile(0)->GetDescription(), "kept rows");
  // The calls that follow use the same proxy without opening it again, so adding an index has to
  // leave it usable.
  t->AddIndex("byS", {"s"}, 1, false, false);
  std::string what;
  EXPECT_TRUE(t->FindIndexOnColumn("s", what));
  // On a hit the text names both the index and the constraint; for this index both carry the name
  // byS.
  EXPECT_EQ(what, "Index: byS - Constraint: byS");
  EXPECT_FALSE(t->FindIndexOnColumn("i", what));
  EXPECT_THROW(t->FindIndexOnColumn("nosuch", what), EqrSqlTableProxyException);
  t->SetDefaultIndex("byS");
  t = Open();
  EXPECT_EQ(t->GetDefaultIndexName(), "byS");
  EXPECT_TRUE(t->HasPrimaryKey());

  // Renamed and dropped columns keep the rows' other values.
  EXPECT_EQ(t->RenameColumn("s", "letter"), 0);
  t = Open();
  ASSERT_TRUE(t->FieldByName("letter"));
  EXPECT_EQ(RowTexts(*t), (std::vector<std::string>{"1,a", "2,b"}));
  // The column goes although it is still required and still has the default 7. Its check
  // constraint was dropped earlier.
  EXPECT_EQ(t->DropColumn("i"), 0);
  t = Open();
  EXPECT_EQ(t->GetFieldCount(), 1);
  EXPECT_EQ(RowTexts(*t), (std::vector<std::string>{"a", "b"}));
}

// Two foreign keys from Child to Parent: detail indices #0 and #1, the
// references on both sides, and DropForeignKey removing the matching one
// (restructuring also when none matches).
TEST_P(SchemaChangesTest, ForeignKeysReferOnBothSides) {
  // Creates a table whose columns are all Int32, so that any of them can match the Int32 key of
  // another table, and returns it opened. defs is borrowed through args and has to outlive
  // CreateTable.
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
  parent->AddIndex("pk", {"Id"}, 1, false, false);
  auto child = make("Child", {"No", "P1", "P2"});
  // Field numbers count from 0, so 1 and 2 are P1 and P2, and No at 0 stays out of both keys.
  // Adding a key writes a reference into both tables, which is why child and parent are both
  // opened again before the next round.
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
  // The name of a detail index is made of a fixed prefix, the number of the foreign key within the
  // child and the name of the master. The key over P1 was added first and gets #0, the one over P2
  // gets #1.
  const std::string index0 = "$SQL$FOREIGNKEY$DETAIL$INDEX#0$Parent", index1 = "$SQL$FOREIGNKEY$DETAIL$INDEX#1$Parent";
  TqrSqlIndexDetails d;
  ASSERT_TRUE(child->GetIndexDetails(index0, d));
  // Many children may name one parent.
  EXPECT_EQ(d.Duplicates, 2);
  ASSERT_EQ(d.Segments.size(), 1u);
  EXPECT_EQ(d.Segments[0].FieldNumber, 1);
  ASSERT_TRUE(child->GetIndexDetails(index1, d));
  EXPECT_EQ(d.Segments[0].FieldNumber, 2);
  EXPECT_TRUE(child->ReferencesTable("Parent"));
  // The descriptor belongs to the dictionary of the open parent proxy. It is read before the keys
  // are dropped and not used afterwards.
  TqrRefIntegrityDescriptor* master = qrFindRefIntegrityDescriptor(*parent->Dictionary());
  ASSERT_TRUE(master);
  ASSERT_EQ(master->Count(), 2);
  // Table names are told apart regardless of case; the in-memory engine
  // keeps them upper-cased.
  EXPECT_TRUE(qrSameText(master->GetReference(0)->GetTargetCursor()->GetTargetTableName(), "Child"));
  // Seen from the master, a reference targets the detail index in the child, so the two references
  // are told apart by the index numbers.
  EXPECT_EQ(master->GetReference(0)->GetTargetIndexName(), index0);
  EXPECT_EQ(master->GetReference(1)->GetTargetIndexName(), index1);
  // Block on delete, cascade on update.
  EXPECT_EQ(master->GetReference(0)->ActionCount(), 2);

  // index0 does exist, but its key refers to Parent and not to Other. The table name has to match
  // as well, so both references are still there after reopening.
  child->DropForeignKey("Other", "", index0);
  EXPECT_FALSE(child->HasCursor()) << "restructured though nothing matched";
  child.reset(proxy->OpenTable(nullptr, "", "", true, 1, "", "Child"));
  EXPECT_EQ(qrFindRefIntegrityDescriptor(*child->Dictionary())->Count(), 2);
  // The table name matches regardless of case, and index1 picks the second key, the one over P2.
  child->DropForeignKey("parent", "", index1);
  child.reset(proxy->OpenTable(nullptr, "", "", true, 1, "", "Child"));
  TqrRefIntegrityDescriptor* left = qrFindRefIntegrityDescriptor(*child->Dictionary());
  ASSERT_EQ(left->Count(), 1);
  // The remaining reference starts from field 1, which is P1, so it was the key of index1 that
  // went and not the first one in the list.
  EXPECT_EQ(static_cast<TqrFieldSourceDescriptor*>(left->GetReference(0)->GetSource(0))->GetFieldNumber(), 1);
}

// A table referring to itself keeps both sides in its own dictionary.
TEST_P(SchemaChangesTest, ASelfReferenceGoesIntoItsOwnDictionary) {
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
  // Field 1 is Up, which refers to Id of the same table.
  fk.AddColumn(1, TqrFieldType::qrtInt32);
  fk.AddReferencedColumn("Id");
  // The master is the table itself, so no second proxy is passed.
  t->AddForeignKey(fk, nullptr);
  t.reset(proxy->OpenTable(nullptr, "", "", true, 1, "", "Node"));
  TqrRefIntegrityDescriptor* refs = qrFindRefIntegrityDescriptor(*t->Dictionary());
  ASSERT_TRUE(refs);
  // One reference is the detail side and the other the master side. Reference 1 is the master
  // side, since its target index is the detail index #0.
  ASSERT_EQ(refs->Count(), 2);
  EXPECT_TRUE(refs->GetReference(0)->GetTargetCursor()->Is<TqrCloneTargetCursorDescriptor>());
  EXPECT_TRUE(refs->GetReference(1)->GetTargetCursor()->Is<TqrCloneTargetCursorDescriptor>());
  EXPECT_EQ(refs->GetReference(1)->GetTargetIndexName(), "$SQL$FOREIGNKEY$DETAIL$INDEX#0$Node");
  // A master column that is not there is refused.
  qrOwned<TqrDataDictionary> scratch(qrNewDataDictionary());
  // AddReferenceToDictionary is given the dictionary to work on, so the refused calls below get a
  // copy and not the one that belongs to t.
  scratch->Assign(*t->Dictionary());
  EXPECT_THROW(t->AddReferenceToDictionary("Node", "x", *scratch, 1, 1, true, {"Nope"}), EqrSqlTableProxyException);
  // Node has the columns Id and Up, so none of these names exists. The call is refused with the
  // flag false just as it is with true.
  EXPECT_THROW(t->AddReferenceToDictionary("Node", "x", *scratch, 1, 1, false, {"A", "B", "C"}),
               EqrSqlTableProxyException);
}

// CreateTable with foreign keys: its references and detail indices, the
// master's reference back, and a self-reference kept in its own dictionary.
TEST_P(SchemaChangesTest, CreateTableMakesForeignKeys) {
  qrOwned<TqrSqlFieldDefList> parentDefs(create<TqrSqlFieldDefList>());
  parentDefs->Add("Id", TqrFieldType::qrtInt32);
  TqrSqlDatabaseProxy::CreateTableArgs parentArgs;
  parentArgs.Name = "Parent";
  parentArgs.Fields = parentDefs.get();
  proxy->CreateTable(parentArgs);
  qrOwned<TqrSqlTableProxy> parent(proxy->OpenTable(nullptr, "", "", true, 1, "", "Parent"));
  parent->AddIndex("pk", {"Id"}, 1, false, false);
  // Creating Child writes a reference into Parent, which needs Parent to itself. A proxy still
  // open here would stand in the way, as the test with the held master cursor shows.
  parent.reset();

  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  defs->Add("Id", TqrFieldType::qrtInt32);
  defs->Add("P", TqrFieldType::qrtInt32);
  defs->Add("Up", TqrFieldType::qrtInt32);
  // Field 1 of Child is P and field 2 is Up. toSelf names a table that does not exist yet, so its
  // IndexName is the name that the unique key from args.Keys will get during the same CreateTable.
  TqrSqlForeignKeyConstraint toParent, toSelf;
  toParent.TableName = "Parent";
  toParent.IndexName = "pk";
  toParent.AddColumn(1, TqrFieldType::qrtInt32);
  toSelf.TableName = "Child";
  toSelf.IndexName = "$SQL$UNIQUE$INDEX#0";
  toSelf.AddColumn(2, TqrFieldType::qrtInt32);
  toSelf.AddReferencedColumn("Id");
  TqrSqlDatabaseProxy::CreateTableArgs args;
  args.Name = "Child";
  args.Fields = defs.get();
  args.Keys = {2, 0, 0, 0, 0, -1};  // a unique key over Id
  // The list holds plain pointers, so both constraints have to outlive the call. Their order sets
  // the numbers of the detail indices: toParent gets #0 and toSelf gets #1.
  args.ForeignKeys = {&toParent, &toSelf};
  proxy->CreateTable(args);
  qrOwned<TqrSqlTableProxy> child(proxy->OpenTable(nullptr, "", "", true, 1, "", "Child"));
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->IndexExists("$SQL$FOREIGNKEY$DETAIL$INDEX#0$Parent"));
  // The number counts all foreign keys of the child and does not start again for each master, so
  // the first key to Child has #1.
  EXPECT_TRUE(child->IndexExists("$SQL$FOREIGNKEY$DETAIL$INDEX#1$Child"));
  TqrRefIntegrityDescriptor* refs = qrFindRefIntegrityDescriptor(*child->Dictionary());
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->Count(), 3);  // to Parent, to itself, and itself as master
  EXPECT_EQ(refs->GetReference(0)->GetTargetCursor()->GetTargetTableName(), "Parent");
  EXPECT_TRUE(refs->GetReference(2)->GetTargetCursor()->Is<TqrCloneTargetCursorDescriptor>());
  parent.reset(proxy->OpenTable(nullptr, "", "", true, 1, "", "Parent"));
  TqrRefIntegrityDescriptor* back = qrFindRefIntegrityDescriptor(*parent->Dictionary());
  ASSERT_TRUE(back);
  // The reference of Child to itself leaves nothing in Parent, so only the key over P is seen
  // here.
  ASSERT_EQ(back->Count(), 1);
  EXPECT_EQ(back->GetReference(0)->GetTargetIndexName(), "$SQL$FOREIGNKEY$DETAIL$INDEX#0$Parent");
}

// The questions ALTER TABLE and DROP INDEX ask first: the index behind a
// constraint name, a unique constraint over the same columns, and whether a
// reference of some table goes through an index.
TEST_P(SchemaChangesTest, IndexQuestionsFindConstraintsAndReferences) {
  auto make = [&](const std::string& name, const std::vector<std::string>& columns) {
    qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
    for (const std::string& c : columns) defs->Add(c, TqrFieldType::qrtInt32);
    TqrSqlDatabaseProxy::CreateTableArgs args;
    args.Name = name;
    args.Fields = defs.get();
    proxy->CreateTable(args);
    return qrOwned<TqrSqlTableProxy>(proxy->OpenTable(nullptr, "", "", true, 1, "", name));
  };
  auto parent = make("Parent", {"Id", "Code"});
  // A new TqrIndexFieldDef refers to field 0, so id needs no number and stands for the column Id.
  TqrIndexFieldDef id, code;
  code.FieldNumber = 1;
  parent->CreateIndex("pk", 1, true, {id}, "PK_Parent");
  parent->CreateIndex("byCode", 2, false, {code}, "");
  // The answer is the name of the index and not of the constraint, and the constraint is found
  // regardless of case.
  EXPECT_EQ(parent->GetConstraintIndexName("pk_parent", false), "pk");
  // With the second argument true a missing constraint gives an empty name; with false the same
  // question throws.
  EXPECT_EQ(parent->GetConstraintIndexName("nope", true), "");
  EXPECT_THROW((void)parent->GetConstraintIndexName("nope", false), EqrSqlProxyException);
  // The index name is new, but the constraint name differs from PK_Parent just in case and so
  // counts as taken. The check below shows that no index was left behind.
  EXPECT_THROW(parent->CreateIndex("again", 1, false, {code}, "pk_PARENT"), EqrSqlTableProxyException);
  EXPECT_FALSE(parent->IndexExists("again"));
  // PK_Parent already covers exactly column 0.
  EXPECT_THROW(parent->CheckUniqueConstraintDup({0}), EqrSqlTableProxyException);
  // Another column list, or an index without a constraint name, is no duplicate.
  EXPECT_NO_THROW(parent->CheckUniqueConstraintDup({1}));
  EXPECT_NO_THROW(parent->CheckUniqueConstraintDup({0, 1}));

  auto child = make("Child", {"No", "P"});
  TqrSqlForeignKeyConstraint fk;
  fk.TableName = "Parent";
  fk.IndexName = "pk";
  fk.AddColumn(1, TqrFieldType::qrtInt32);
  child->AddForeignKey(fk, parent.get());
  child.reset(proxy->OpenTable(nullptr, "", "", true, 1, "", "Child"));
  parent.reset(proxy->OpenTable(nullptr, "", "", true, 1, "", "Parent"));
  // The table pointers are borrowed from child and parent, so the cases have to be made after both
  // proxies were opened again.
  struct Case {
    TqrSqlTableProxy* table;
    const char* index;
    bool referenced;
    const char* by;
  };
  // References are found from both ends: Child refers to pk in Parent, and Parent's reference back
  // goes through the detail index of Child. PK also finds the index pk, so index names are matched
  // regardless of case. An index that nothing refers to leaves the name empty.
  const Case cases[] = {{parent.get(), "PK", true, "Child"},
                        {parent.get(), "byCode", false, ""},
                        {child.get(), "$SQL$FOREIGNKEY$DETAIL$INDEX#0$Parent", true, "Parent"}};
  for (const Case& c : cases) {
    std::string by;
    EXPECT_EQ(c.table->IsIndexReferenced(c.index, by), c.referenced) << c.index;
    EXPECT_TRUE(qrSameText(by, c.by)) << c.index << ": " << by;
  }
  std::string by;
  // An unknown index is an error and is not answered as unreferenced.
  EXPECT_THROW((void)parent->IsIndexReferenced("nosuch", by), EqrSqlTableProxyException);
}

// ADD COLUMN: the rows kept, the new column's default in them (the
// restructure copies them in as inserts) and in new rows, the advanced counter of an auto-increment column, and the
// refusals made before anything changes.
TEST_P(SchemaChangesTest, AddColumnKeepsTheRowsAndMakesTheColumnAsCreateTableDoes) {
  Make();
  auto t = Open();
  // DefaultKind 1 goes with the constant in DefaultValue, here 7.
  TqrSqlFieldDef n;
  n.Name = "n";
  n.Type = TqrFieldType::qrtInt32;
  n.DefaultKind = 1;
  n.DefaultValue = Variant(int32_t(7));
  EXPECT_EQ(t->AddColumn(n, 0, 0, nullptr), 0);
  EXPECT_FALSE(t->HasCursor());
  t = Open();
  t->InitRecord();
  t->FieldAt(0)->SetValue(Variant(int32_t(3)), false, true);
  t->InsertRecord();
  // The third row was inserted with just i set, so s is NULL and n takes the default. The first
  // two rows got their 7 during the restructure.
  EXPECT_EQ(RowTexts(*t), (std::vector<std::string>{"1,a,7", "2,b,7", "3,NULL,7"}));

  TqrSqlFieldDef counter;
  counter.Name = "c";
  counter.Type = TqrFieldType::qrtAutoInc;
  counter.AutoIncSeed = 100;
  counter.AutoIncStep = 5;
  const bool flags[5] = {false, false, false, true, false};
  EXPECT_EQ(t->AddColumn(counter, 0, 0, flags), 0);
  t = Open();
  // The cast gives null for an auto-increment descriptor of another kind, so the assertion checks
  // the class before the seed and the step are read.
  auto* adv = dynamic_cast<TqrAdvAutoIncDescriptor*>(t->Dictionary()->GetAutoIncDescriptor());
  ASSERT_TRUE(adv);
  EXPECT_EQ(adv->GetStartValue(), 100);
  EXPECT_EQ(adv->GetIncrement(), 5);
  // The columns are now i, s, n and c, which puts the new one at index 3.
  TqrFieldDescriptor* c = t->Dictionary()->GetFieldsDescriptor()->GetField(3);
  ASSERT_TRUE(c->GetLocaleDescriptor());

  TqrSqlFieldDef wrong;
  wrong.Name = "w";
  wrong.Type = TqrFieldType::qrtInt32;
  wrong.DefaultKind = 1;
  // The text reads as a number, but its type is not that of the Int32 column, and that is enough
  // for a refusal.
  wrong.DefaultValue = Variant(std::u16string(u"1"));
  EXPECT_THROW((void)t->AddColumn(wrong, 0, 0, nullptr), EqrSqlProxyException);
  EXPECT_TRUE(t->HasCursor()) << "refused before the restructure";
  // Without a default the earlier reason for refusing is gone, so the next call is refused because
  // of its third argument.
  wrong.DefaultKind = 0;
  EXPECT_THROW((void)t->AddColumn(wrong, 0, 77777, nullptr), EqrSqlProxyException);
  EXPECT_THROW((void)t->AddColumn(n, 0, 0, nullptr), EqrBaseException) << "a name already there";
  t = Open();
  // These are i, s, n and c; none of the three refused calls added a column.
  EXPECT_EQ(t->GetFieldCount(), 4);
}

// REFERENCES: the unique key a foreign key refers to, named by its columns
// or the primary key, and each refusal with its own message.
TEST_P(SchemaChangesTest, ResolveReferencedKeyFindsTheUniqueKey) {
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  defs->Add("Id", TqrFieldType::qrtInt32);
  defs->Add("Code", TqrFieldType::qrtInt32);
  defs->Add("Name", TqrFieldType::qrtWideString, 5);
  TqrSqlDatabaseProxy::CreateTableArgs args;
  args.Name = "Parent";
  args.Fields = defs.get();
  proxy->CreateTable(args);
  {
    qrOwned<TqrSqlTableProxy> parent(proxy->OpenTable(nullptr, "", "", true, 1, "", "Parent"));
    TqrIndexFieldDef id, code, name;
    code.FieldNumber = 1;
    name.FieldNumber = 2;
    // Three indices for three answers: pk is the primary key, byCode is a unique key beside it,
    // and byName is made with 2 instead of 1 and does not count as a unique key.
    parent->CreateIndex("pk", 1, true, {id}, "");
    parent->CreateIndex("byName", 2, false, {name}, "");
    parent->CreateIndex("byCode", 1, false, {code}, "");
  }
  struct Case {
    const char* table;
    std::vector<std::string> referring;
    std::vector<TqrFieldType> types;
    std::vector<std::string> referenced;
    const char* index;    // the answer, or empty for a refusal
    const char* message;  // a part of the refusal's text
    std::vector<std::string> filled;
  };
  using FT = TqrFieldType;
  // A list of names is matched regardless of case and stays as given, so id remains id. An empty
  // list asks for the primary key and is filled with its column, Id. A wrong type is reported
  // differently in the two forms: with names, Code as text means that no such unique key exists,
  // while without names the primary key is found and its column is reported as a mismatch. Two
  // referring columns do not fit the primary key over one column.
  const Case cases[] = {
      {"Parent", {"c"}, {FT::qrtInt32}, {"Code"}, "byCode", "", {"Code"}},
      {"Parent", {"c"}, {FT::qrtInt32}, {"id"}, "pk", "", {"id"}},
      {"Parent", {"c"}, {FT::qrtInt32}, {}, "pk", "", {"Id"}},
      {"Parent", {"c"}, {FT::qrtWideString}, {"Code"}, "", "does not have a unique key", {}},
      {"Parent", {"c"}, {FT::qrtWideString}, {"Name"}, "", "does not have a unique key", {}},
      {"Parent", {"c"}, {FT::qrtInt32}, {"Nope"}, "", "does not contain a column named \"Nope\"", {}},
      {"Parent", {"c", "d"}, {FT::qrtInt32, FT::qrtInt32}, {}, "", "does not have a primary key", {}},
      {"Parent", {"c"}, {FT::qrtWideString}, {}, "", "Type mismatch on foreign reference key. Column:\"Id\"", {}},
      {"Missing", {"c"}, {FT::qrtInt32}, {}, "", "could not be opened", {}},
  };
  for (const Case& c : cases) {
    TqrSqlForeignKeyConstraint fk;
    fk.Name = "fk";
    for (size_t i = 0; i < c.types.size(); ++i) fk.AddColumn(static_cast<int32_t>(i), c.types[i]);
    std::vector<std::string> referenced = c.referenced;
    std::string got, error;
    try {
      got = proxy->ResolveReferencedKey(c.table, "Child", c.referring, fk, nullptr, referenced);
    } catch (const EqrSqlDatabaseProxyException& e) {
      error = e.what();
    }
    // A refusal leaves got empty, which equals the empty index of the refused cases, so the one
    // comparison serves both outcomes.
    EXPECT_EQ(got, c.index) << error;
    if (*c.message) {
      EXPECT_NE(error.find(c.message), std::string::npos) << error;
      EXPECT_EQ(referenced, c.referenced) << "unchanged by a refusal";
    } else {
      EXPECT_EQ(referenced, c.filled);
    }
  }
  // A table referring to itself is read through the proxy of its definition.
  qrOwned<TqrSqlTableProxy> self(proxy->OpenTable(nullptr, "", "", true, 1, "", "Parent"));
  TqrSqlForeignKeyConstraint fk;
  fk.AddColumn(1, TqrFieldType::qrtInt32);
  std::vector<std::string> referenced;
  // The table name differs in case from Parent and is still found. The empty list is answered with
  // the primary key and filled with Id.
  EXPECT_EQ(proxy->ResolveReferencedKey("parent", "Parent", {"Code"}, fk, self.get(), referenced), "pk");
  EXPECT_EQ(referenced, std::vector<std::string>{"Id"});
  EXPECT_TRUE(self->HasCursor()) << "the given proxy is not freed";
  // The call before filled the list with Id; it has to be empty again to ask for the primary key.
  // Without a proxy of its definition the self-reference is refused.
  referenced.clear();
  EXPECT_THROW((void)proxy->ResolveReferencedKey("Parent", "Parent", {"Code"}, fk, nullptr, referenced),
               EqrSqlDatabaseProxyException);
}

// ALTER COLUMN ... TYPE: the rows converted into the new layout, the sizes
// normalised as the field's class does, the locale replaced.
TEST_P(SchemaChangesTest, AlterColumnTypeConvertsTheRows) {
  Make();
  auto t = Open();
  // The column i is found as I. The size 99 and the 3 after it mean nothing for an Int64, which
  // ends up with its own length of 8 below.
  EXPECT_EQ(t->AlterColumnType("I", TqrFieldType::qrtInt64, nullptr, 99, 3), 0);
  t = Open();
  TqrFieldDescriptor* i = t->Dictionary()->GetFieldsDescriptor()->GetField(0);
  EXPECT_EQ(i->FieldType(), TqrFieldType::qrtInt64);
  EXPECT_EQ(i->fdLength, 8);
  // s is expected directly behind the widened i, at the offset of i plus 8. The value is kept as a
  // plain number because the descriptor i belongs to the proxy that is about to be replaced.
  const int32_t sOffset = i->fdOffset + i->fdLength;
  qrOwned<TqrLocaleDescriptor> locale(create<TqrLocaleDescriptor>());
  locale->SetOption(3, true);
  EXPECT_EQ(t->AlterColumnType("s", TqrFieldType::qrtWideString, locale.get(), 12, 0), 0);
  t = Open();
  TqrFieldDescriptor* s = t->Dictionary()->GetFieldsDescriptor()->GetField(1);
  EXPECT_EQ(s->fdUnits, 12);
  EXPECT_EQ(s->fdOffset, sOffset);
  ASSERT_TRUE(s->GetOwnLocaleDescriptor());
  t->InitRecord();
  // 1 shifted by 40 is 1099511627776, which does not fit into an Int32, and the text below has
  // exactly 12 characters. The new row thus fills both columns beyond what their old types could
  // hold.
  t->FieldAt(0)->SetValue(Variant(int64_t(1) << 40), false, true);
  t->FieldAt(1)->SetValue(Variant(std::u16string(u"twelve chars")), false, true);
  t->InsertRecord();
  EXPECT_EQ(RowTexts(*t), (std::vector<std::string>{"1,a", "2,b", "1099511627776,twelve chars"}));
  // Type and size stay the same here. Passing no locale takes the column's own locale descriptor
  // away.
  EXPECT_EQ(t->AlterColumnType("s", TqrFieldType::qrtWideString, nullptr, 12, 0), 0);
  t = Open();
  EXPECT_FALSE(t->Dictionary()->GetFieldsDescriptor()->GetField(1)->GetOwnLocaleDescriptor());
  EXPECT_THROW((void)t->AlterColumnType("nosuch", TqrFieldType::qrtInt32, nullptr, 0, 0), EqrSqlTableProxyException);
  EXPECT_TRUE(t->HasCursor());
}

// The engine's restructure, asked directly: what stops it is answered with
// the same code on both engines (at the call, or as the task's result) and
// leaves the table's rows and dictionary as they were.
TEST_P(SchemaChangesTest, RefusedRestructuresLeaveTheTableAsItWas) {
  TqrAbstractDatabase* db = host->Database();
  {
    qrOwned<TqrDataDictionary> d(MakeDictionary({"i:Int32", "s:WideString:5"}));
    ASSERT_EQ(db->TableBuild(false, "t", "", d.get(), tsPersistent, false), 0);
    qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", "t"));
    // The rows are chosen for the refusals below: two of them share the text a, which breaks a
    // unique key over s, and bb does not fit into a single unit.
    for (auto [i, s] : std::vector<std::pair<int, const char16_t*>>{{1, u"a"}, {2, u"a"}, {3, u"bb"}}) {
      t->InitRecord();
      t->FieldAt(0)->SetValue(Variant(i), false, true);
      t->FieldAt(1)->SetValue(Variant(s), false, true);
      t->InsertRecord();
    }
  }
  // Returns the call's code, else the task's result.
  auto restructure = [&](const std::string& name, TqrDataDictionary* d) {
    TqrAbstractTaskInfo* task = nullptr;
    int32_t r = db->TableRestructure(name, "", d, nullptr, task);
    if (r != 0) {
      EXPECT_EQ(task, nullptr) << name;
      return r;
    }
    EXPECT_NE(task, nullptr);
    if (!task) return -1;
    bool finished = false;
    TqrTaskStatus status;
    // The loop ends when the task is finished or when GetStatus itself fails; in the second case
    // that code becomes the answer.
    while (!finished && (r = task->GetStatus(finished, status)) == 0) {
    }
    int32_t result = r;
    // The task's result lies as four bytes at offset 20 of the status. Copying the bytes avoids
    // reading them through a pointer that may not be aligned for an int32_t.
    if (r == 0) std::memcpy(&result, status.Bytes + 20, sizeof result);
    // The task belongs to the caller and is freed here after its status has been read, whatever
    // the result was.
    TqrAbstractServerObject::SafeFree(task);
    return result;
  };
  struct Case {
    const char* what;
    const char* table;
    std::vector<std::string> fields, indices;
    int32_t code;
  };
  // An empty name and an unknown one give the same code, while the name of a nested table is
  // refused as a wrong parameter.
  const Case cases[] = {
      {"two rows share the unique key", "t", {"i:Int32", "s:WideString:5"}, {"byS:0:s"}, qrErrKeyViolation},
      {"a narrower text that may lose data", "t", {"i:Int32", "s:WideString:1"}, {}, qrErrInvalidFieldTransformation},
      {"no such table", "nosuch", {"i:Int32"}, {}, qrErrNoSuchTable},
      {"a nested table's name", "t:kid", {"i:Int32"}, {}, qrErrInvalidParameter},
      {"no name", "", {"i:Int32"}, {}, qrErrNoSuchTable},
  };
  for (const Case& c : cases) {
    qrOwned<TqrDataDictionary> d(MakeDictionary(c.fields, c.indices));
    EXPECT_EQ(restructure(c.table, d.get()), c.code) << c.what;
  }
  EXPECT_EQ(restructure("t", nullptr), qrErrInvalidParameter) << "no dictionary";
  {
    // Another cursor on the table: the copy cannot have it to itself.
    TqrAbstractCursor* open = nullptr;
    // Even a shared, read-only cursor is enough to stop the copy. The dictionary just adds a
    // column and would otherwise be acceptable, and the cursor is closed at the end of the block,
    // before the table is opened for the final checks.
    ASSERT_EQ(db->CursorOpen(open, "t", "", omReadOnly, smShared, 0, false), 0);
    qrOwned<TqrAbstractCursor> held(open);
    qrOwned<TqrDataDictionary> d(MakeDictionary({"i:Int32", "s:WideString:5", "n:Int32"}));
    EXPECT_EQ(restructure("t", d.get()), qrErrNoExclusiveUse);
  }
  qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", "t"));
  ASSERT_TRUE(t);
  EXPECT_EQ(RowTexts(*t), (std::vector<std::string>{"1,a", "2,a", "3,bb"}));
  EXPECT_EQ(t->Dictionary()->GetFieldsDescriptor()->GetField(1)->fdUnits, 5);
  EXPECT_FALSE(t->IndexExists("byS"));
}

// A restructure keeps what is not a row: the BLOBs of the rows (copied
// field by field), the table's named streams and its counter.
TEST_P(SchemaChangesTest, RestructuresKeepBlobsStreamsAndTheCounter) {
  TqrAbstractDatabase* db = host->Database();
  qrOwned<TqrDataDictionary> d(MakeDictionary({"c:AutoInc", "m:BlobMemo"}));
  ASSERT_EQ(db->TableBuild(false, "b", "", d.get(), tsPersistent, false), 0);
  {
    qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", "b"));
    // The memo in the middle is NULL, so the copy has to keep a missing BLOB apart from the texts
    // around it. Field 0 is left alone and is numbered 1 to 3 by the counter.
    for (const Variant& v : {Variant(std::u16string(u"first memo")), Variant::Null(),
                             Variant(std::u16string(u"third memo"))}) {
      t->InitRecord();
      t->FieldAt(1)->SetValue(v, false, true);
      t->InsertRecord();
    }
  }
  {
    // The stream is written through an engine cursor in its own block. The cursor has to be closed
    // before AddColumn, since a restructure needs the table to itself.
    TqrAbstractCursor* open = nullptr;
    ASSERT_EQ(db->CursorOpen(open, "b", "", omReadWrite, smShared, 0, false), 0);
    qrOwned<TqrAbstractCursor> c(open);
    qrOwned<TqrMemoryStream> notes(create<TqrMemoryStream>());
    notes->Write("kept", 4);
    ASSERT_EQ(c->TableStreamWrite("NOTES", notes.get()), 0);
  }
  qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", "b"));
  TqrSqlFieldDef n;
  n.Name = "n";
  n.Type = TqrFieldType::qrtInt32;
  ASSERT_EQ(t->AddColumn(n, 0, 0, nullptr), 0);
  t.reset(proxy->OpenTable(nullptr, "", "", true, 1, "", "b"));
  EXPECT_EQ(RowTexts(*t), (std::vector<std::string>{"1,first memo,NULL", "2,NULL,NULL", "3,third memo,NULL"}));
  t->InitRecord();
  // The counter column is not set. The source reached 3, so the new row must get 4; a counter
  // started anew by the copy would give 1.
  t->FieldAt(2)->SetValue(Variant(int32_t(9)), false, true);
  t->InsertRecord();
  t.reset(proxy->OpenTable(nullptr, "", "", true, 1, "", "b"));
  EXPECT_EQ(RowTexts(*t).back(), "4,NULL,9") << "the counter goes on from the source's";
  // The proxy is closed first, and the stream is then read through a fresh engine cursor on the
  // restructured table.
  t.reset();
  TqrAbstractCursor* open = nullptr;
  ASSERT_EQ(db->CursorOpen(open, "b", "", omReadOnly, smShared, 0, false), 0);
  qrOwned<TqrAbstractCursor> c(open);
  qrOwned<TqrMemoryStream> read(create<TqrMemoryStream>());
  ASSERT_EQ(c->TableStreamRead("NOTES", read.get()), 0);
  ASSERT_EQ(read->GetSize(), 4);
  EXPECT_EQ(std::memcmp(read->Memory(), "kept", 4), 0);
}

// A foreign key whose master cannot take the reference (another cursor
// holds the master, so it cannot be restructured) takes the new table away
// again and leaves the master as it was.
TEST_P(SchemaChangesTest, AForeignKeyTheMasterRefusesTakesTheNewTableAway) {
  Make();
  // The temporary proxy is gone at the end of this statement, so the cursor opened next is the one
  // that stands in the way of the master's change.
  Open()->AddIndex("pk", {"i"}, 1, false, false);
  TqrAbstractCursor* open = nullptr;
  ASSERT_EQ(host->Database()->CursorOpen(open, "t", "", omReadOnly, smShared, 0, false), 0);
  qrOwned<TqrAbstractCursor> held(open);
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  defs->Add("i", TqrFieldType::qrtInt32);
  TqrSqlForeignKeyConstraint fk;
  fk.TableName = "t";
  fk.IndexName = "pk";
  fk.AddColumn(0, TqrFieldType::qrtInt32);
  TqrSqlDatabaseProxy::CreateTableArgs child;
  child.Name = "c";
  child.Fields = defs.get();
  child.ForeignKeys = {&fk};
  // The engines stop at different points and need not give the same code, so the common base
  // exception is caught and the code is just required to be other than 0.
  int32_t code = 0;
  try {
    proxy->CreateTable(child);
  } catch (const EqrBaseException& e) {
    code = e.ErrorCode;
  }
  // The server refuses the master's exclusive opening already, the
  // in-memory engine (which opens every cursor shared) its restructure.
  EXPECT_NE(code, 0);
  EXPECT_FALSE(proxy->TableExists("c"));
  held.reset();
  auto t = Open();
  EXPECT_FALSE(qrFindRefIntegrityDescriptor(*t->Dictionary())) << "the master keeps no reference";
  EXPECT_EQ(RowTexts(*t), (std::vector<std::string>{"1,a", "2,b"}));
}

// A cursor whose engine reports an index added that its dictionary does not
// show, and builds whatever index number it is asked for.
class IndexLosingCursor : public memory_engine::TqrMemoryCursor {
 public:
  using TqrMemoryCursor::TqrMemoryCursor;
  // Reports success without calling the base class, so the dictionary stays as it was and a later
  // search for the index finds nothing.
  int32_t HostAddIndex(const TqrIndexDescriptor&, bool) override { return 0; }
  // Notes the number asked for and hands back a task with the code 0, so a caller that did start a
  // build would see it accepted. The list of numbers is then the one trace of it.
  int32_t HostRebuildIndexTask(int32_t indexNumber, TqrAbstractTaskInfo*& task) override {
    builds.push_back(indexNumber);
    task = create<memory_engine::TqrMemoryTaskInfo>(GetOwningSession(), 0);
    return 0;
  }
  // Static, because the test does not get hold of the cursor that the proxy opens. The list
  // outlives each cursor and is therefore cleared before use.
  static inline std::vector<int32_t> builds;
};

// Replaces just the opening of cursors, so that a proxy over this database works on an
// IndexLosingCursor while the tables remain those of the memory engine.
class IndexLosingDatabase : public memory_engine::TqrMemoryDatabase {
 public:
  using TqrMemoryDatabase::TqrMemoryDatabase;
  int32_t CursorOpen(TqrAbstractCursor*& cursor, std::string_view tableName, std::string_view, TqrOpenMode,
                     TqrShareMode, uint32_t timeout, bool) override {
    cursor = nullptr;
    if (!FindTable(tableName)) return qrErrNoSuchTable;
    std::string key(tableName);
    // The memory engine keeps table names upper-cased, so the key has to be as well. The cast to
    // unsigned char matters because toupper is undefined for negative values other than EOF.
    for (char& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    cursor = create<IndexLosingCursor>(this, timeout, key);
    return 0;
  }
};

// CREATE INDEX builds the index it added; one it cannot find after the add
// is an error, not an index reported made and never built.
TEST(CreateIndexOnAHost, AnIndexTheDictionaryDoesNotShowIsAnError) {
  // Objects are destroyed in the reverse order of their declaration: the table proxy goes first,
  // then the database proxy, the database and the host, and the engine startup last.
  EngineStartup startup{Subsystem::Sql};
  MemoryHostDatabase host;
  qrOwned<TqrDataDictionary> d(MakeDictionary({"i:Int32"}));
  // The table is built through the host's ordinary database. The second database below shares its
  // session and is expected to find the same table.
  ASSERT_EQ(host.Database()->TableBuild(false, "t", "", d.get(), tsPersistent, false), 0);
  qrOwned<IndexLosingDatabase> db(create<IndexLosingDatabase>(
      static_cast<memory_engine::TqrMemorySession*>(host.Session()), nullptr, 0, "/mem/db"));
  qrOwned<TqrSqlDatabaseProxy> proxy(create<TqrSqlDatabaseProxy>(db.get(), 0, 0));
  qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", "t"));
  ASSERT_TRUE(t);
  IndexLosingCursor::builds.clear();
  int32_t code = 0;
  std::string message;
  try {
    // The default field definition refers to field 0, the column i. The add reports success here,
    // so the error must come from looking for the index afterwards.
    t->CreateIndex("ix", 2, false, {TqrIndexFieldDef{}}, "");
  } catch (const EqrBaseException& e) {
    code = e.ErrorCode;
    message = e.what();
  }
  EXPECT_EQ(code, qrErrNoSuchIndex);
  EXPECT_NE(message.find("Index does not exist."), std::string::npos) << message;
  EXPECT_FALSE(t->IndexExists("ix"));
  EXPECT_TRUE(IndexLosingCursor::builds.empty()) << "no build is started for an index that is not there";
}

}  // namespace
}  // namespace qr::test
