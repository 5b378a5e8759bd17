/*
 * Checks the dictionary as a tree in memory: what a new one contains, how items get IDs and names,
 * how an item finds its relatives and how tables resolve paths. Each test builds its own
 * dictionary with NewDictionary or Sample, changes it through the container descriptors and then
 * reads the state back or expects an engine error with a given code. The later tests cover
 * comparison, the read-only state, the upgrade of old versions, layout copies, iteration and the
 * class registries. The three suite names stand for the same fixture, so they group the tests
 * without changing their setup.
 */
#include "tests/dictionary/dictionary_test_support.h"

using namespace qr;
using namespace qrtest;

namespace {
using FT = TqrFieldType;
using Dictionary = DictionaryTest;
using Tree = DictionaryTest;
using Table = DictionaryTest;
}  // namespace

TEST_F(Dictionary, NewDictionaryIsTheDefaultOne) {
  DictPtr d = NewDictionary();
  EXPECT_EQ(d->GetVersion(), 3);
  EXPECT_EQ(d->GetHeaderSignature(), "QR!2");
  EXPECT_EQ(d->GetEncryptionEngine(), "");
  ASSERT_EQ(d->GetFilesDescriptor()->Count(), 1);
  EXPECT_EQ(d->GetFilesDescriptor()->GetFile(0)->GetDescription(), "Data/DataDict File");
  EXPECT_EQ(d->GetFilesDescriptor()->GetFile(0)->GetBlockSizeBytes(), 4096);
  ASSERT_NE(d->GetStreamDescriptor(), nullptr);
  EXPECT_EQ(d->GetStreamDescriptor()->GetHeaderSection(), "Stream");
  ASSERT_NE(d->GetRecordDescriptor(), nullptr);
  EXPECT_EQ(d->GetRecordDescriptor()->ClassName(), "TqrBaseRecordDescriptor");
  // These parts are optional and start out as null, unlike the stream and record descriptors, so
  // code that uses them has to test the pointer.
  EXPECT_EQ(d->GetBlobDescriptor(), nullptr);
  EXPECT_EQ(d->GetAutoIncDescriptor(), nullptr);
  TqrMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
  ASSERT_EQ(indices->Count(), 1);
  EXPECT_EQ(indices->GetIndex(0)->GetName(), "Sequential Access Index");
  EXPECT_EQ(indices->GetIndex(0)->GetDescription(), "Sequential Access Index");
  EXPECT_EQ(indices->GetIndex(0)->GetKeyDescriptor()->ClassName(), "TqrRefKeyDescriptor");
  EXPECT_EQ(indices->GetDefaultIndex(), 0);
  EXPECT_EQ(d->GetFieldsDescriptor()->Count(), 0);
  // The default items have used up the IDs to 10; the first item added later gets 11.
  EXPECT_EQ(d->GetCurrentID(), 10u);

  ExpectError<EqrFieldsDescriptorException>(
      [&] { d->CheckValid(false); }, 10003,
      "QuarlDB: FieldsDescriptor requires a minimum of one field [$2713/10003]");
  // A new dictionary is not valid as it stands. One field is enough to pass the check, with the
  // default files, stream, record and index left as they are.
  d->GetFieldsDescriptor()->AddField("Id", "", FT::qrtInt32, 0, 0, true);
  d->CheckValid(false);
}

TEST_F(Tree, ItemsTakeRisingIdsAndKeepInsertionOrder) {
  DictPtr d = NewDictionary();
  TqrFieldsDescriptor* fields = d->GetFieldsDescriptor();
  TqrFieldDescriptor* a = fields->AddField("A", "", FT::qrtInt32, 0, 0, false);
  TqrFieldDescriptor* b = fields->AddField("B", "", FT::qrtInt32, 0, 0, false);
  // The counter belongs to the dictionary and holds the last ID given out, so the first two fields
  // get 11 and 12, whatever container they go into.
  EXPECT_EQ(a->GetID(), 11u);
  EXPECT_EQ(b->GetID(), 12u);
  EXPECT_EQ(d->GetCurrentID(), 12u);
  ASSERT_EQ(fields->GetChildren().size(), 2u);
  EXPECT_EQ(fields->GetChildren()[0], a);
  EXPECT_EQ(fields->GetChildren()[1], b);

  // Clearing keeps the counter: IDs only grow over a dictionary's life.
  d->ResetLayout();
  // The value is above 12 and not just equal to it, so the reset itself takes new IDs.
  EXPECT_GT(d->GetCurrentID(), 12u);

  // An item outside any dictionary keeps ID 0.
  qrOwned<TqrLocaleDescriptor> free(qrNewItem<TqrLocaleDescriptor>(static_cast<TqrObject*>(nullptr)));
  EXPECT_EQ(free->GetID(), 0u);
}

TEST_F(Tree, ConstraintNamesAreUniquePerTable) {
  DictPtr d = NewDictionary();
  TqrFieldsDescriptor* fields = d->GetFieldsDescriptor();
  TqrFieldDescriptor* a = fields->AddField("A", "", FT::qrtInt32, 0, 0, false);
  TqrFieldDescriptor* b = fields->AddField("B", "", FT::qrtInt32, 0, 0, false);
  a->SetUniqueName("PK_A");
  // The lookup ignores case, so names that differ in case alone count as the same name.
  EXPECT_EQ(d->FindConstraintItem("pk_a"), a);

  ExpectError<EqrBaseTableDescriptorException>([&] { b->SetUniqueName("PK_A"); }, 10009,
                                               "QuarlDB: Constraint name already in use: \"PK_A\" [$2719/10009]");
  // The refused call must leave both sides as they were: a keeps the name, and b does not end up
  // with a name that is registered to another item.
  EXPECT_EQ(a->GetConstraintName(), "PK_A");
  EXPECT_EQ(b->GetConstraintName(), "");

  // The new form is registered before the old one is released.
  ExpectError<EqrBaseTableDescriptorException>([&] { a->SetUniqueName("pk_a"); }, 10009);
  // Even its own name blocks a when only the case changes, because the old form is still
  // registered at that moment. A caller who wants another case has to go through a different name
  // first.
  EXPECT_EQ(a->GetConstraintName(), "PK_A");
  EXPECT_EQ(d->FindConstraintItem("PK_A"), a);

  // A successful change releases the old name at once, which is why b can take PK_A right after
  // it.
  a->SetUniqueName("PK_Other");
  EXPECT_EQ(d->FindConstraintItem("PK_A"), nullptr);
  b->SetUniqueName("PK_A");

  // A removed item gives its name back.
  fields->RemoveField(1);
  // Index 1 was b, the holder of PK_A. A name that stayed registered would lead to an item that is
  // no longer in the table.
  EXPECT_EQ(d->FindConstraintItem("PK_A"), nullptr);

  ExpectError<EqrDictionaryItemException>([&] { a->SetUniqueName("bad:name"); }, 10068,
                                          "QuarlDB: Invalid name. \":\" is not a valid character. [$2754/10068]");
}

TEST_F(Tree, FindRelatedAnswersTheNearestTable) {
  DictPtr d = NewDictionary();
  // Builds a key field deep inside the nested table: table, indices, index, key, key field. The
  // searches below start from that innermost item.
  TqrNestedTableDescriptor* lines = d->GetTablesDescriptor()->AddTable("Lines");
  lines->GetFieldsDescriptor()->AddField("No", "", FT::qrtInt32, 0, 0, true);
  TqrIndexDescriptor* idx = lines->CreateIndicesDescriptor()->AddIndex("ByNo", 0, nullptr, nullptr, "", 0);
  auto* key = static_cast<TqrCompKeyDescriptor*>(idx->GetKeyDescriptor());
  TqrKeyFieldDescriptor* kf = key->AddKeyField(0);

  // Fields and indices come from Lines, though the dictionary has its own as well, because the
  // search goes upward and the nearer table answers first. Files exist only at the root, so that
  // search goes on to the dictionary.
  EXPECT_EQ(kf->FindRelatedOf<TqrFieldsDescriptor>(), lines->GetFieldsDescriptor());
  EXPECT_EQ(kf->FindRelatedOf<TqrFilesDescriptor>(), d->GetFilesDescriptor());
  EXPECT_EQ(kf->FindRelatedOf<TqrMainIndicesDescriptor>(), lines->GetIndicesDescriptor());
  EXPECT_EQ(kf->GetFieldDescriptor(), lines->GetFieldsDescriptor()->GetField(0));
  EXPECT_EQ(kf->GetDictionary(), d.get());
  // A table answers for its empty slots with "found, nil".
  TqrDictionaryItem* found = kf;
  // The variable starts as kf, so the null checked afterwards must have been written by the call.
  // True with null means that a table knows this slot and has nothing in it; a caller must test
  // both the result and the pointer.
  EXPECT_TRUE(kf->FindRelated(TqrBaseBlobDescriptor::StaticClass(), found, nullptr));
  EXPECT_EQ(found, nullptr);

  // Without a parent there is nothing to search, and these two getters raise 8712 instead of
  // returning null.
  qrOwned<TqrLocaleDescriptor> loose(qrNewItem<TqrLocaleDescriptor>(static_cast<TqrObject*>(nullptr)));
  ExpectError<EqrDictionaryItemException>([&] { loose->GetParentOf<TqrDataDictionary>(); }, 8712,
                                          "QuarlDB: No Parent of type TqrDataDictionary could be found [$2208/8712]");
  ExpectError<EqrDictionaryItemException>(
      [&] { loose->GetRelatedDescriptor(TqrFieldsDescriptor::StaticClass()); }, 8712,
      "QuarlDB: No related Descriptor of type TqrFieldsDescriptor could be found [$2208/8712]");
}

TEST_F(Table, ResolveTablePath) {
  DictPtr d = NewDictionary();
  TqrNestedTableDescriptor* a = d->GetTablesDescriptor()->AddTable("A");
  TqrNestedTableDescriptor* b = a->GetTablesDescriptor()->AddTable("B");
  TqrNestedTableDescriptor* c = d->GetTablesDescriptor()->AddTable("C");
  // An empty path and a single dot both mean the table itself.
  EXPECT_EQ(d->ResolveTablePath(""), d.get());
  EXPECT_EQ(d->ResolveTablePath("."), d.get());
  // A colon separates the steps, and names match without regard to case.
  EXPECT_EQ(d->ResolveTablePath("a:b"), b);
  EXPECT_EQ(d->ResolveTablePath(".:A:B"), b);
  // Two dots step to the parent. From A that is the root, where C is found; from B it takes two
  // such steps.
  EXPECT_EQ(a->ResolveTablePath("..:C"), c);
  EXPECT_EQ(b->ResolveTablePath("..:..:C"), c);
  EXPECT_EQ(b->GetTableName(), ":A:B");  // the root's base name is empty here
  // The full name is put together from the current base name when asked for, so the nested table
  // shows the new name at once.
  d->SetBaseName("Orders");
  EXPECT_EQ(b->GetTableName(), "Orders:A:B");
  // The root has no parent to step to. The code 10024 is the same as for an unknown name below,
  // but there the exception comes from the tables container, so the class tells the two apart.
  ExpectError<EqrBaseTableDescriptorException>([&] { d->ResolveTablePath(".."); }, 10024,
                                               "QuarlDB: Table does not exist. [$2728/10024]");
  ExpectError<EqrTablesDescriptorException>([&] { d->ResolveTablePath("A:X"); }, 10024);
}

TEST_F(Table, BookmarkSizeAndKeyLength) {
  DictPtr d = NewDictionary();
  // Index 0 is the sequential index of a new dictionary, whose key takes 8 bytes.
  EXPECT_EQ(d->GetKeyLength(0), 8);
  EXPECT_EQ(d->GetBookmarkSize(0), 32);
  ExpectError<EqrBaseTableDescriptorException>([&] { d->GetBookmarkSize(1); }, 9999,
                                               "QuarlDB: Index out of bounds: 1 [$270F/9999]");
  d->RemoveIndicesDescriptor();
  // Without indices the bookmark shrinks from 32 to 24, a difference equal to the 8-byte key
  // length above. The index number no longer matters then, so 7 is accepted here, although 1 was
  // out of bounds while one index existed.
  EXPECT_EQ(d->GetBookmarkSize(0), 24);
  EXPECT_EQ(d->GetBookmarkSize(7), 24);
  ExpectError<EqrBaseTableDescriptorException>([&] { d->GetKeyLength(0); }, 9999);
}

TEST_F(Dictionary, IsEqualIgnoresIdsSignatureAndNames) {
  DictPtr a = NewDictionary();
  DictPtr b = NewDictionary();
  // Makes b differ in its ID counter, signature, base name and name values, none of which count
  // for IsEqual.
  b->NextID();
  b->NextID();
  b->SetHeaderSignature("QR!1");
  b->SetBaseName("Other");
  b->GetNameValues().push_back("X=1");
  EXPECT_TRUE(a->IsEqual(*b));
  // The signature is four raw bytes in the stream and the file header.
  ExpectError<EqrDataDictionaryException>([&] { b->SetHeaderSignature("QR!"); }, 10004,
                                          "QuarlDB: Invalid header signature: \"QR!\" [$2714/10004]");
  // The encryption engine does count, but its name is compared without regard to case.
  b->SetEncryptionEngine("Blowfish");
  EXPECT_FALSE(a->IsEqual(*b));
  a->SetEncryptionEngine("BLOWFISH");
  EXPECT_TRUE(a->IsEqual(*b));
  a->GetFieldsDescriptor()->AddField("A", "", FT::qrtInt32, 0, 0, false);
  EXPECT_FALSE(a->IsEqual(*b));
  // The engine names match by now apart from case, so the added field is the one difference
  // reported.
  EXPECT_EQ(qrDictionaryDifferences(*a, *b), std::vector<std::string>{"fields"});
}

TEST_F(Dictionary, ReadOnlyRefusesEveryChange) {
  DictPtr d = Sample("all");
  d->CheckValid(false);
  // Taken before the dictionary is locked, because MakeReadOnly turns on the cache of the fields
  // descriptor and the cached length must agree with the computed one.
  const int32_t recordLength = d->GetFieldsDescriptor()->GetRecordLength();
  d->MakeReadOnly();
  EXPECT_TRUE(d->GetFieldsDescriptor()->GetCacheActive());
  EXPECT_EQ(d->GetFieldsDescriptor()->GetRecordLength(), recordLength);
  const std::string message = "QuarlDB: The data dictionary is read only [$3C8C/15500]";
  // The calls below start at different depths, from the dictionary itself down to single files and
  // fields. Each item must therefore ask its dictionary before it changes anything.
  ExpectError<EqrDataDictionaryException>(
      [&] { d->GetFieldsDescriptor()->AddField("X", "", FT::qrtInt32, 0, 0, false); }, 15500, message);
  ExpectError<EqrDataDictionaryException>([&] { d->GetFieldsDescriptor()->RemoveField(0); }, 15500, message);
  ExpectError<EqrDataDictionaryException>([&] { d->GetIndicesDescriptor()->RemoveIndex(0); }, 15500, message);
  ExpectError<EqrDataDictionaryException>([&] { d->GetFilesDescriptor()->GetFile(1)->SetBlockSize(0); }, 15500);
  ExpectError<EqrDataDictionaryException>([&] { d->ResetLayout(); }, 15500);
  ExpectError<EqrDataDictionaryException>([&] { d->GetTablesDescriptor()->ClearTables(); }, 15500);
  ExpectError<EqrDataDictionaryException>([&] { d->GetFieldsDescriptor()->GetField(0)->SetUniqueName("Z"); }, 15500);
  // The refused AddField and RemoveField must not have changed the list before raising the error.
  EXPECT_EQ(d->GetFieldsDescriptor()->Count(), 31);
}

TEST_F(Dictionary, CheckValidUpgradesOldVersions) {
  DictPtr d = NewDictionary();
  // Set before the fields are added, so that they are laid out by the rules of version 1.
  d->SetVersion(1);
  d->SetHeaderSignature("QR!1");
  TqrFieldsDescriptor* fields = d->GetFieldsDescriptor();
  fields->AddField("Flag", "", FT::qrtBoolean, 0, 0, false);
  fields->AddField("Id", "", FT::qrtInt32, 0, 0, false);
  fields->AddField("C", "", FT::qrtChar, 0, 0, false);
  // Version 1 puts the fields one after another without padding: 1 + 4 + 1 = 6 bytes.
  EXPECT_EQ(fields->GetDataLength(), 6);
  d->CheckValid(false);  // a consistent version-1 layout is valid as it is
  // Passing true allows the check to change the dictionary: version and signature are raised and
  // the layout is computed anew, so the data length goes from 6 to 8. Lengths or offsets read
  // before this call no longer hold.
  d->CheckValid(true);
  EXPECT_EQ(d->GetVersion(), 3);
  EXPECT_EQ(d->GetHeaderSignature(), "QR!2");
  EXPECT_EQ(fields->GetDataLength(), 8);
  EXPECT_EQ(fields->GetRecordLength(), 12);
}

TEST_F(Table, AssignLayoutCopiesFieldsAndTablesOnly) {
  DictPtr source = Sample("all");
  DictPtr d = NewDictionary();
  // The target is a new dictionary with default parts, so the checks below also show which of
  // those are replaced or dropped.
  d->AssignLayout(*source);
  TqrFieldsDescriptor* fields = d->GetFieldsDescriptor();
  ASSERT_EQ(fields->Count(), 31);
  for (int32_t i = 0; i < fields->Count(); ++i) {
    TqrFieldDescriptor* f = fields->GetField(i);
    TqrFieldDescriptor* s = source->GetFieldsDescriptor()->GetField(i);
    EXPECT_EQ(f->GetName(), s->GetName());
    EXPECT_EQ(f->FieldType(), s->FieldType());
    EXPECT_EQ(f->fdLength, s->fdLength);
    // The required flag is not part of the layout: it is false in the copy whatever the source
    // field has.
    EXPECT_FALSE(f->fdRequired);
  }
  TqrFieldDescriptor* name = fields->GetField(fields->FieldIndex("Name"));
  ASSERT_NE(name->GetOwnLocaleDescriptor(), nullptr);
  EXPECT_EQ(name->GetOwnLocaleDescriptor()->GetLocale(), 0x0407u);
  // An ID other than 0 shows that the copied locale belongs to the target dictionary and is not a
  // loose item.
  EXPECT_NE(name->GetOwnLocaleDescriptor()->GetID(), 0u);
  ASSERT_NE(d->GetOwnLocaleDescriptor(), nullptr);
  EXPECT_EQ(d->GetOwnLocaleDescriptor()->GetLocale(), 0x040Cu);
  // Even the sequential index that the new dictionary started with is gone, so code that goes on
  // to add an index cannot count on this pointer.
  EXPECT_EQ(d->GetIndicesDescriptor(), nullptr);
  auto* record = d->GetRecordDescriptor();
  // The record descriptor takes over the class and engine of the source, along with its
  // compression. The downcast below relies on this check.
  ASSERT_TRUE(record->Is<TqrHeapRecordDescriptor>());
  EXPECT_EQ(record->GetRecordEngine(), "Variable");
  EXPECT_EQ(static_cast<TqrHeapRecordDescriptor*>(record)->GetRecordCompressionDescriptor()->GetEngine(), "Smart");
  // Nested tables are copied at depth: Details lies two levels below the dictionary.
  TqrBaseTableDescriptor* details = d->ResolveTablePath("Lines:Details");
  EXPECT_EQ(details->GetFieldsDescriptor()->GetField(0)->GetName(), "Code");
}

namespace {
// A custom descriptor that applies to every dictionary.
class TestApplyingCustom : public TqrBaseCustomDescriptor {
  // The macro gives the class its own StaticClass, which AddCustom needs below to create objects
  // of this type.
  QR_DESCRIPTOR_CLASS(TestApplyingCustom, TqrBaseCustomDescriptor)
 public:
  bool AppliesTo(const TqrDictionaryItem*) const override { return true; }
};
}  // namespace

TEST_F(Tree, IterateChildrenVisitsApplyingItemsAndStopsAtOne) {
  DictPtr d = NewDictionary();
  TqrCustomDescsDescriptor* customs = d->GetCustomDescriptors();
  for (const char* n : {"A", "B", "C"}) customs->AddCustom(n, &TestApplyingCustom::StaticClass());
  // The default of 99 is more than the three items here can reach, so a Seen left at its default
  // lets the iteration run to the end.
  struct Seen {
    std::vector<std::string> names;
    size_t stopAt = 99;
  } seen;
  // The callback captures nothing and gets its state through the context pointer, which must point
  // to a Seen. The cast of the child relies on custom descriptors being the items visited.
  auto cb = [](void* ctx, TqrDictionaryItem* child, intptr_t arg) -> uint8_t {
    auto* s = static_cast<Seen*>(ctx);
    s->names.push_back(static_cast<TqrBaseCustomDescriptor*>(child)->GetName() + std::to_string(arg));
    // A result of 1 ends the iteration. The name is recorded first, so the item that causes the
    // stop is in the list too.
    return s->names.size() == s->stopAt ? 1 : 0;
  };
  // The number 7 is handed through to the callback unchanged, hence A7. The final true makes the
  // iteration go below the direct children.
  EXPECT_EQ(d->IterateChildren(7, d.get(), cb, &seen, true), 0);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"A7", "B7", "C7"}));
  seen = Seen{{}, 2};
  // The callback answers 1 at the second item. IterateChildren passes that value back, and C is
  // not visited.
  EXPECT_EQ(d->IterateChildren(1, d.get(), cb, &seen, true), 1);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"A1", "B1"}));
  seen = Seen{};
  EXPECT_EQ(d->IterateChildren(1, d.get(), cb, &seen, false), 0);  // the customs are grandchildren
  EXPECT_TRUE(seen.names.empty());
}

TEST_F(Tree, ContainersCheckNames) {
  DictPtr d = NewDictionary();
  d->GetTablesDescriptor()->AddTable("Lines");
  // Table names are compared without regard to case, but the message shows the name as it was
  // passed in.
  ExpectError<EqrTablesDescriptorException>([&] { d->GetTablesDescriptor()->AddTable("LINES"); }, 10009,
                                            "QuarlDB: Duplicated table name: LINES [$2719/10009]");
  ExpectError<EqrTablesDescriptorException>([&] { d->GetTablesDescriptor()->AddTable(""); }, 10039,
                                            "QuarlDB: Invalid table name. Empty string is not allowed. [$2737/10039]");
  TqrCustomDescsDescriptor* customs = d->GetCustomDescriptors();
  customs->AddCustom("RefIntegrity");
  ExpectError<EqrCustomDescsDescriptorException>(
      [&] { customs->AddCustom("refintegrity"); }, 10009,
      "QuarlDB: Duplicated custom descriptor name: refintegrity [$2719/10009]");
  // A leading blank makes the name invalid, which is a different error from a duplicate.
  ExpectError<EqrCustomDescsDescriptorException>([&] { customs->AddCustom(" x"); }, 10068);
  // An index past the end is ignored without an error, as the unchanged count shows.
  customs->RemoveCustom(5);
  EXPECT_EQ(customs->Count(), 1);
  customs->RemoveCustom(0);
  EXPECT_EQ(customs->Count(), 0);
}

TEST_F(Dictionary, ClassesAreRegisteredByName) {
  using D = TqrDictionaryItem;
  // The lookup ignores case. The template argument selects the registry to search, and the class
  // found may be one derived from it, as with the heap record below.
  EXPECT_EQ(D::FindDescriptorClass<TqrFieldDescriptor>("tqrfielddescriptor"), &TqrFieldDescriptor::StaticClass());
  EXPECT_EQ(D::FindDescriptorClass<TqrBaseRecordDescriptor>("TqrHeapRecordDescriptor"),
            &TqrHeapRecordDescriptor::StaticClass());
  EXPECT_EQ(D::FindDescriptorClass<TqrKeyFieldDescriptor>("TqrExtTextKeyFieldDescriptor"),
            &TqrExtTextKeyFieldDescriptor::StaticClass());
  EXPECT_EQ(D::FindDescriptorClass<TqrBaseAutoIncDescriptor>("TQRADVAUTOINCDESCRIPTOR"),
            &TqrAdvAutoIncDescriptor::StaticClass());
  EXPECT_EQ(D::FindDescriptorClass<TqrBaseKeyDescriptor>("TqrNoNullCompKeyDescriptor"),
            &TqrNoNullCompKeyDescriptor::StaticClass());
  // Each family looks only in its own registry.
  EXPECT_EQ(D::FindDescriptorClass<TqrBaseRecordDescriptor>("TqrHeapBlobDescriptor"), nullptr);
  // The result is also null for a name that is not registered in that family, so callers must test
  // it before creating an object.
  EXPECT_EQ(D::FindDescriptorClass<TqrMainIndicesDescriptor>("TqrBaseIndicesDescriptor"), nullptr);
  EXPECT_EQ(D::FindDescriptorClass<TqrNestedTableDescriptor>("TqrDataDictionary"), nullptr);
  // The registries go away with the last registration.
  qrUnregisterDictionary();
  EXPECT_EQ(D::FindDescriptorClass<TqrFieldDescriptor>("TqrFieldDescriptor"), nullptr);
  // Puts back the registration taken away above, so the fixture ends in the state its startup
  // created.
  qrRegisterDictionary();
}
