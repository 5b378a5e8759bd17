// Referential-integrity descriptors: the tree, its bodies for current and
// old peers, renumbering with field changes and the name checks.
#include "tests/dictionary/dictionary_test_support.h"
#include <functional>

using namespace qr;
using namespace qrtest;

namespace {

using FT = TqrFieldType;
using RefInt = DictionaryTest;

// Builds one valid dictionary whose three references each use a different kind of target cursor.
// The tests address them by position, so the order is fixed: 0 points at another table, 1 at the
// table itself, 2 at the nested table Lines. The fields are No = 0, Note = 1 and Cust = 2, and
// sources refer to them by these numbers.
struct Orders {
  DictPtr d = NewDictionary();
  TqrReferenceDescriptor* toCustomers = nullptr;
  TqrFieldSourceDescriptor* source = nullptr;

  Orders() {
    d->SetBaseName("Orders");
    TqrFieldsDescriptor* fields = d->GetFieldsDescriptor();
    fields->AddField("No", "", FT::qrtInt32, 0, 0, true);
    fields->AddField("Note", "", FT::qrtShortString, 20, 0, false);
    fields->AddField("Cust", "", FT::qrtInt32, 0, 0, false);
    TqrNestedTableDescriptor* lines = d->GetTablesDescriptor()->AddTable("Lines");
    lines->GetFieldsDescriptor()->AddField("Item", "", FT::qrtInt32, 0, 0, false);
    lines->CreateRecordDescriptor();
    TqrIndexDescriptor* byNo = d->GetIndicesDescriptor()->AddIndex("ByNo", 0, nullptr, nullptr, "", 0);
    static_cast<TqrCompKeyDescriptor*>(byNo->GetKeyDescriptor())->AddKeyField(0);

    TqrRefIntegrityDescriptor* ri = qrGetRefIntegrityDescriptor(*d);
    // Called without arguments, AddReference makes a table target and AddSource a field source.
    // The static casts below depend on those defaults.
    toCustomers = ri->AddReference();
    auto* target = static_cast<TqrTableTargetCursorDescriptor*>(toCustomers->GetTargetCursor());
    target->SetTableName("Customers");
    target->SetPassword("pw");
    toCustomers->SetTargetIndexName("ById");
    source = static_cast<TqrFieldSourceDescriptor*>(toCustomers->AddSource());
    source->SetFieldNumber(2);
    source->SetNullFlag(true);
    toCustomers->AddAction(&TqrCascadeDeleteActionDescriptor::StaticClass())->SetNullFlag(true);
    toCustomers->AddAction(&TqrBlockModifyActionDescriptor::StaticClass());

    TqrReferenceDescriptor* self = ri->AddReference(nullptr, &TqrCloneTargetCursorDescriptor::StaticClass());
    self->SetTargetIndexName("ByNo");
    static_cast<TqrFieldSourceDescriptor*>(self->AddSource())->SetFieldNumber(0);
    // No class is given, so the action becomes a TqrBlockDeleteActionDescriptor, which the
    // round-trip test checks.
    self->AddAction();

    TqrReferenceDescriptor* nested = ri->AddReference(nullptr, &TqrRelativeTargetCursorDescriptor::StaticClass());
    static_cast<TqrRelativeTargetCursorDescriptor*>(nested->GetTargetCursor())->SetTablePath("Lines");
    static_cast<TqrFieldSourceDescriptor*>(nested->AddSource())->SetFieldNumber(0);
    nested->AddAction(&TqrTargetRequiredActionDescriptor::StaticClass());
  }
};

TEST_F(RefInt, TreeRoundTripsThroughTheDictionaryStream) {
  Orders o;
  // Validating before saving separates a mistake in the fixture from a fault in the stream code.
  o.d->CheckValid(false);
  DictPtr back = NewDictionary();
  Load(*back, Save(*o.d), "Orders");
  EXPECT_TRUE(back->IsEqual(*o.d));
  TqrRefIntegrityDescriptor* ri = qrFindRefIntegrityDescriptor(*back);
  ASSERT_NE(ri, nullptr);
  ASSERT_EQ(ri->Count(), 3);
  TqrReferenceDescriptor* r = ri->GetReference(0);
  auto* target = static_cast<TqrTableTargetCursorDescriptor*>(r->GetTargetCursor());
  EXPECT_EQ(target->GetTableName(), "Customers");
  EXPECT_EQ(target->GetPassword(), "pw");
  EXPECT_TRUE(r->GetSource(0)->GetNullFlag());
  ASSERT_EQ(r->ActionCount(), 2);
  EXPECT_TRUE(r->GetAction(0)->Is<TqrCascadeDeleteActionDescriptor>());
  EXPECT_TRUE(r->GetAction(0)->GetNullFlag());
  EXPECT_TRUE(r->GetAction(1)->Is<TqrBlockModifyActionDescriptor>());
  EXPECT_TRUE(ri->GetReference(1)->GetAction(0)->Is<TqrBlockDeleteActionDescriptor>());
  EXPECT_EQ(ri->GetReference(1)->GetTargetCursor()->GetTargetTableName(), "Orders");
  // The relative cursor joins the table's own name and its path with a colon: "Orders" and "Lines"
  // give "Orders:Lines".
  EXPECT_EQ(ri->GetReference(2)->GetTargetCursor()->GetTargetTableName(), "Orders:Lines");
  // The stream carries the number 2. The name shows that the loaded source resolves it against the
  // fields of its new dictionary.
  EXPECT_EQ(static_cast<TqrFieldSourceDescriptor*>(r->GetSource(0))->GetFieldDescriptor()->GetName(), "Cust");
}

TEST_F(RefInt, OldPeersGetVersionOneBodies) {
  Orders o;
  auto* target = static_cast<TqrTableTargetCursorDescriptor*>(o.toCustomers->GetTargetCursor());
  // The password, both null flags and the nested table are taken out before saving for version
  // 19999. The password alone is put back at the end, to show that it makes the save fail.
  target->SetPassword("");
  o.source->SetNullFlag(false);
  o.toCustomers->GetAction(0)->SetNullFlag(false);
  o.d->GetTablesDescriptor()->ClearTables();
  // Reference 2 targets Lines, which has just been cleared. Left in place, its path would name no
  // table and CheckValid would fail.
  qrFindRefIntegrityDescriptor(*o.d)->RemoveReference(2);
  o.d->CheckValid(false);
  DictPtr back = NewDictionary();
  Load(*back, Save(*o.d, 19999), "Orders");
  EXPECT_TRUE(qrFindRefIntegrityDescriptor(*back)->IsEqual(*qrFindRefIntegrityDescriptor(*o.d)));

  target->SetPassword("pw");
  ExpectError<EqrTableTargetCursorDescriptorException>([&] { Save(*o.d, 19999); }, 12039,
                                                       "QuarlDB: Server is incompatible version. [$2F07/12039]");
}

// Versions of the option bodies: 1 and 2 are read, others refused.
TEST_F(RefInt, SourceAndActionVersions) {
  Orders o;
  // Writes by hand a body that both a source and an action can read. Only the option version
  // varies, and the flag after it is present for version 2 alone, so a reader that misjudges the
  // version would take the following integers from the wrong place.
  auto body = [](int32_t optionVersion) {
    qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
    {
      qrOwned<TqrWriter> w(create<TqrWriter>(s.get()));
      w->WriteInteger(3);
      w->WriteListBegin();
      w->WriteListEnd();
      w->WriteInteger(77);
      w->WriteString("");
      w->WriteInteger(optionVersion);
      if (optionVersion == 2) w->WriteBoolean(true);
      w->WriteInteger(1);
      w->WriteInteger(1);  // field number of a source; ignored by an action's reader
    }
    return s;
  };
  // The same two items are read again for each version, so state carries over. The fixture starts
  // the source with its null flag on and field number 2. Version 1 must therefore turn the flag
  // off, and version 2 turns it on again.
  for (int32_t version : {0, 1, 2, 3}) {
    SCOPED_TRACE(version);
    for (TqrDictionaryItem* item : std::vector<TqrDictionaryItem*>{o.source, o.toCustomers->GetAction(0)}) {
      auto s = body(version);
      // Writing leaves the position at the end of the stream, so it has to be rewound before a
      // reader is put on it.
      s->SetPosition(0);
      qrOwned<TqrReader> r(create<TqrReader>(s.get()));
      if (version == 1 || version == 2) {
        item->ReadFrom(*r);
      } else {
        ExpectError<EqrDictionaryItemException>([&] { item->ReadFrom(*r); }, 15498);
      }
    }
    if (version == 1) {
      EXPECT_FALSE(o.source->GetNullFlag());
      // The 1 comes from the last integer of the body and replaces the fixture's 2.
      EXPECT_EQ(o.source->GetFieldNumber(), 1);
    }
    if (version == 2) {
      EXPECT_TRUE(o.source->GetNullFlag());
      EXPECT_TRUE(o.toCustomers->GetAction(0)->GetNullFlag());
    }
  }
}

TEST_F(RefInt, FieldSourceFollowsItsField) {
  Orders o;
  TqrFieldsDescriptor* fields = o.d->GetFieldsDescriptor();
  // The source uses field 2, so the removal is refused. The two checks after it show that neither
  // the field list nor the source was changed by the attempt.
  ExpectError<EqrFieldSourceDescriptorException>(
      [&] { fields->RemoveField(2); }, 15502,
      "QuarlDB: Cannot remove field Cust because it is still referenced by an index [$3C8E/15502]");
  EXPECT_EQ(fields->Count(), 3);
  EXPECT_EQ(o.source->GetFieldNumber(), 2);
  // Note sits in front of Cust, so removing it moves the source from 2 to 1 while it still means
  // the same field.
  fields->RemoveField(1);
  EXPECT_EQ(o.source->GetFieldNumber(), 1);
  EXPECT_EQ(o.source->GetFieldDescriptor()->GetName(), "Cust");
  // What the field list sends for a field inserted in front, and for one
  // moved behind.
  o.source->FieldsChanged(false, -1, 0);
  // An old position of -1 stands for a field that was not there before. Inserted at 0, it pushes
  // the source from 1 to 2.
  EXPECT_EQ(o.source->GetFieldNumber(), 2);
  o.source->FieldsChanged(false, 0, 5);
  // Field 0 went from in front of the source to behind it, so 2 drops to 1.
  EXPECT_EQ(o.source->GetFieldNumber(), 1);
  // This time the moved field is the source's own, so the number follows it to its new position.
  o.source->FieldsChanged(false, 1, 3);
  EXPECT_EQ(o.source->GetFieldNumber(), 3);
  // FieldsChanged was called on the source directly and the list itself still has two fields, 0
  // and 1. Number 3 is therefore out of range.
  ExpectError<EqrFieldSourceDescriptorException>([&] { o.d->CheckValid(false); }, 10004,
                                                 "QuarlDB: Invalid field number: 3 [$2714/10004]");
}

TEST_F(RefInt, TargetNamesAreChecked) {
  Orders o;
  auto* target = static_cast<TqrTableTargetCursorDescriptor*>(o.toCustomers->GetTargetCursor());
  ExpectError<EqrTableTargetCursorDescriptorException>([&] { target->SetTableName(""); }, 10024);
  ExpectError<EqrTableTargetCursorDescriptorException>([&] { target->SetTableName("$System"); }, 10039);
  target->SetTableName("Customers:Addresses");
  EXPECT_EQ(target->GetTableName(), "Customers:Addresses");

  TqrReferenceDescriptor* fresh = qrFindRefIntegrityDescriptor(*o.d)->AddReference();
  static_cast<TqrFieldSourceDescriptor*>(fresh->AddSource())->SetFieldNumber(0);
  // A new table target has no name yet. Validation reports it with the same 10024 that setting an
  // empty name gives.
  ExpectError<EqrTableTargetCursorDescriptorException>([&] { o.d->CheckValid(false); }, 10024);
  qrFindRefIntegrityDescriptor(*o.d)->RemoveReference(3);
  // Removing a position that does not exist does nothing. The fresh reference was number 3, so the
  // fixture's own three remain and the tree is valid again.
  qrFindRefIntegrityDescriptor(*o.d)->RemoveReference(99);
  o.d->CheckValid(false);

  auto* relative =
      static_cast<TqrRelativeTargetCursorDescriptor*>(qrFindRefIntegrityDescriptor(*o.d)->GetReference(2)->GetTargetCursor());
  // SetTablePath stores the path unchecked and Validate does the checking. "Nope" is well formed
  // but names no table, so the tables descriptor raises the error, while "Li*nes" is refused by
  // the cursor itself.
  relative->SetTablePath("Nope");
  ExpectError<EqrTablesDescriptorException>([&] { relative->Validate(); }, 10024);
  relative->SetTablePath("Li*nes");
  ExpectError<EqrRelativeTargetCursorDescriptorException>([&] { relative->Validate(); }, 10039);
  relative->SetTablePath(".:Lines");
  EXPECT_NO_THROW(relative->Validate());
}

TEST_F(RefInt, EqualityIgnoresOptionsAndPasswords) {
  Orders a, b;
  EXPECT_TRUE(qrFindRefIntegrityDescriptor(*a.d)->IsEqual(*qrFindRefIntegrityDescriptor(*b.d)));
  b.source->SetNullFlag(false);
  static_cast<TqrTableTargetCursorDescriptor*>(b.toCustomers->GetTargetCursor())->SetPassword("other");
  // Index names are compared without regard to case, so "BYID" still equals "ById".
  b.toCustomers->SetTargetIndexName("BYID");
  EXPECT_TRUE(qrFindRefIntegrityDescriptor(*a.d)->IsEqual(*qrFindRefIntegrityDescriptor(*b.d)));
  b.source->SetFieldNumber(1);
  EXPECT_FALSE(qrFindRefIntegrityDescriptor(*a.d)->IsEqual(*qrFindRefIntegrityDescriptor(*b.d)));
}

// IterateChildren finds the references that depend on an index.
TEST_F(RefInt, ReferencesApplyToTheirTargetIndex) {
  Orders o;
  struct Found {
    std::vector<TqrDictionaryItem*> items;
  } found;
  // The lambda captures nothing, and the list reaches it through the context pointer.
  auto collect = [](void* context, TqrDictionaryItem* child, intptr_t) -> uint8_t {
    static_cast<Found*>(context)->items.push_back(child);
    return 0;
  };
  TqrIndexDescriptor* byNo = o.d->GetIndicesDescriptor()->FindIndex("ByNo");
  o.d->IterateChildren(0, byNo, collect, &found, true);
  ASSERT_EQ(found.items.size(), 1u);
  // Only the self reference has ByNo as its target index. Reference 0 names "ById" in another
  // table and must not be reported.
  EXPECT_EQ(found.items[0], qrFindRefIntegrityDescriptor(*o.d)->GetReference(1));

  found.items.clear();
  o.d->IterateChildren(0, o.d.get(), collect, &found, true);
  ASSERT_EQ(found.items.size(), 1u) << "the clone target names the table itself";
  // Asked about the table instead of an index, the iteration reports the cursor and not the
  // reference that holds it.
  EXPECT_TRUE(found.items[0]->Is<TqrCloneTargetCursorDescriptor>());
}

TEST_F(RefInt, TheCustomDescriptorIsFoundOrAdded) {
  DictPtr d = NewDictionary();
  // Finding never creates the descriptor. Getting it adds it on the first call and returns the
  // same object on the second, so the count stays at 1.
  EXPECT_EQ(qrFindRefIntegrityDescriptor(*d), nullptr);
  TqrRefIntegrityDescriptor* ri = qrGetRefIntegrityDescriptor(*d);
  EXPECT_EQ(ri->GetName(), "RefIntegrity");
  EXPECT_EQ(qrGetRefIntegrityDescriptor(*d), ri);
  EXPECT_EQ(d->GetCustomDescriptors()->Count(), 1);

  DictPtr other = NewDictionary();
  // AddCustom without a class makes a descriptor of another type. Its name matches in spite of the
  // different case, so the lookup finds it and the cast fails, and no second descriptor is added.
  other->GetCustomDescriptors()->AddCustom("refintegrity");
  EXPECT_THROW(qrGetRefIntegrityDescriptor(*other), EInvalidCast);
}

// Copying a descriptor onto another replaces its references.
TEST_F(RefInt, AssignReplacesTheReferences) {
  Orders a, b;
  TqrRefIntegrityDescriptor* target = qrFindRefIntegrityDescriptor(*b.d);
  target->Assign(*qrFindRefIntegrityDescriptor(*a.d));
  // Both sides start with three references, so a copy that appended would leave six.
  EXPECT_EQ(target->Count(), 3);
  EXPECT_TRUE(target->IsEqual(*qrFindRefIntegrityDescriptor(*a.d)));
}

}  // namespace
