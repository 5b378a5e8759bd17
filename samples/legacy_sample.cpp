/*
 * Builds one dictionary, "Contracts", with four kinds of default value, a text key with its own
 * locale and two references with their actions. Fields come first, because the indices and
 * references name them by number; the finished dictionary is checked and then handed to the
 * caller, who owns it.
 */
#include "samples/legacy_sample.h"

#include "dictionary/qrsdDataDictionary.h"

namespace qr {

TqrDataDictionary* qrMakeLegacySampleDictionary() {
  using FT = TqrFieldType;
  qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
  d->SetBaseName("Contracts");
  d->GetFilesDescriptor()->AddFile("blb", 1, "BLOB file");
  // File 1 is the "blb" file just added, after the new dictionary's file 0.
  d->CreateBlobDescriptor()->SetFileNumber(1);

  // The order of these calls fixes the numbers used below: Id is 0, Customer 1, Name 2. A field
  // inserted before them would shift the keys and references.
  TqrFieldsDescriptor* fields = d->GetFieldsDescriptor();
  TqrFieldDescriptor* id = fields->AddField("Id", "Contract number", FT::qrtInt32, 0, 0, true);
  // The cast matches the class passed in, and int32_t gives the value the field's own width.
  static_cast<TqrConstDefaultValueDescriptor*>(
      id->CreateDefaultValueDescriptor(TqrConstDefaultValueDescriptor::StaticClass()))
      ->SetValue(Variant(int32_t{1}));
  fields->AddField("Customer", "Customer number", FT::qrtInt32, 0, 0, false);
  TqrFieldDescriptor* name = fields->AddField("Name", "Signed by", FT::qrtShortString, 30, 0, false);
  name->CreateDefaultValueDescriptor(TqrCurrentUserDefaultValueDescriptor::StaticClass());
  TqrFieldDescriptor* stamp = fields->AddField("Signed", "", FT::qrtDateTime, 0, 0, false);
  stamp->CreateDefaultValueDescriptor(TqrCurrentDateTimeDefaultValueDescriptor::StaticClass());
  fields->AddField("Price", "", FT::qrtCurrency, 10, 2, false);
  TqrFieldDescriptor* code = fields->AddField("Code", "", FT::qrtNullString, 8, 0, false);
  code->CreateDefaultValueDescriptor(TqrEmptyDefaultValueDescriptor::StaticClass());
  fields->AddField("Title", "", FT::qrtWideString, 20, 0, false);
  fields->AddField("Terms", "", FT::qrtBlobMemo, 0, 0, false);

  TqrMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
  auto* byId = static_cast<TqrCompKeyDescriptor*>(indices->AddIndex("ById", 0, nullptr, nullptr, "", 0)->GetKeyDescriptor());
  byId->AddKeyField(0);
  auto* byName =
      static_cast<TqrCompKeyDescriptor*>(indices->AddIndex("ByName", 0, nullptr, nullptr, "", 2)->GetKeyDescriptor());
  // Field 2 is Name.
  auto* text = static_cast<TqrExtTextKeyFieldDescriptor*>(byName->AddKeyField(2, &TqrExtTextKeyFieldDescriptor::StaticClass()));
  text->SetIgnoreCase(true);
  text->CreateLocaleDescriptor()->SetLocale(0x040C);
  // Names equal but for case are ordered by Id, the higher first: 7 before 3.
  byName->AddKeyField(0)->SetAscending(false);

  TqrRefIntegrityDescriptor* references = qrGetRefIntegrityDescriptor(*d);
  TqrReferenceDescriptor* customer = references->AddReference();
  static_cast<TqrTableTargetCursorDescriptor*>(customer->GetTargetCursor())->SetTableName("Customers");
  customer->SetTargetIndexName("ById");
  // Field 1, Customer, is matched with the "ById" index of "Customers".
  static_cast<TqrFieldSourceDescriptor*>(customer->AddSource())->SetFieldNumber(1);
  customer->AddAction(&TqrCascadeDeleteActionDescriptor::StaticClass());
  customer->AddAction(&TqrTargetRequiredActionDescriptor::StaticClass());
  // This reference takes another target cursor class and is given no table name; its source is
  // field 0, Id.
  TqrReferenceDescriptor* self = references->AddReference(nullptr, &TqrCloneTargetCursorDescriptor::StaticClass());
  self->SetTargetIndexName("ById");
  static_cast<TqrFieldSourceDescriptor*>(self->AddSource())->SetFieldNumber(0);
  self->AddAction(&TqrBlockModifyActionDescriptor::StaticClass());

  // Checked while `d` still owns the dictionary, before the release.
  d->CheckValid(false);
  return d.release();
}

}  // namespace qr
