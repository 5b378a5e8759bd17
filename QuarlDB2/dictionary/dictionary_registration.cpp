#include "dictionary/qrsdDataDictionary.h"

namespace qr {

namespace {

int gRegistrations = 0;

const ClassInfo* const kFamilies[] = {
    &TqrFileDescriptor::StaticClass(),
    &TqrFilesDescriptor::StaticClass(),
    &TqrLocaleDescriptor::StaticClass(),
    &TqrBaseDefaultValueDescriptor::StaticClass(),
    &TqrFieldValidationsDescriptor::StaticClass(),
    &TqrFieldDescriptor::StaticClass(),
    &TqrKeyFieldDescriptor::StaticClass(),
    &TqrBaseKeyDescriptor::StaticClass(),
    &TqrIndexDescriptor::StaticClass(),
    &TqrFieldsDescriptor::StaticClass(),
    &TqrBaseIndicesDescriptor::StaticClass(),
    &TqrMainIndicesDescriptor::StaticClass(),
    &TqrBaseBlockHeapDescriptor::StaticClass(),
    &TqrBaseHeapDescriptor::StaticClass(),
    &TqrBaseRecordDescriptor::StaticClass(),
    &TqrBaseRecordCompressionDescriptor::StaticClass(),
    &TqrBaseBlobDescriptor::StaticClass(),
    &TqrBaseCustomDescriptor::StaticClass(),
    &TqrBaseAutoIncDescriptor::StaticClass(),
    &TqrBaseStreamDescriptor::StaticClass(),
    &TqrCustomDescsDescriptor::StaticClass(),
    &TqrTablesDescriptor::StaticClass(),
    &TqrNestedTableDescriptor::StaticClass(),
};

const ClassInfo* const kClasses[] = {
    &TqrFileDescriptor::StaticClass(),
    &TqrFilesDescriptor::StaticClass(),
    &TqrLocaleDescriptor::StaticClass(),
    &TqrFieldDescriptor::StaticClass(),
    &TqrRefKeyDescriptor::StaticClass(),
    &TqrCompKeyDescriptor::StaticClass(),
    &TqrNoNullCompKeyDescriptor::StaticClass(),
    &TqrKeyFieldDescriptor::StaticClass(),
    &TqrTextKeyFieldDescriptor::StaticClass(),
    &TqrExtTextKeyFieldDescriptor::StaticClass(),
    &TqrIndexDescriptor::StaticClass(),
    &TqrFieldsDescriptor::StaticClass(),
    &TqrBaseIndicesDescriptor::StaticClass(),
    &TqrMainIndicesDescriptor::StaticClass(),
    &TqrBaseBlockHeapDescriptor::StaticClass(),
    &TqrBaseHeapDescriptor::StaticClass(),
    &TqrBaseRecordDescriptor::StaticClass(),
    &TqrHeapRecordDescriptor::StaticClass(),
    &TqrBaseBlobDescriptor::StaticClass(),
    &TqrHeapBlobDescriptor::StaticClass(),
    &TqrBaseCustomDescriptor::StaticClass(),
    &TqrBaseAutoIncDescriptor::StaticClass(),
    &TqrAdvAutoIncDescriptor::StaticClass(),
    &TqrBaseStreamDescriptor::StaticClass(),
    &TqrCustomDescsDescriptor::StaticClass(),
    &TqrTablesDescriptor::StaticClass(),
    &TqrNestedTableDescriptor::StaticClass(),
    &TqrBaseRecordCompressionDescriptor::StaticClass(),
};

}  // namespace

void qrRegisterDictionary() {
  if (gRegistrations++ > 0) return;
  for (const ClassInfo* f : kFamilies) qrDeclareDescriptorFamily(*f);
  for (const ClassInfo* c : kClasses) qrRegisterDescriptorClass(*c);
}

void qrUnregisterDictionary() {
  if (gRegistrations == 0 || --gRegistrations > 0) return;
  for (const ClassInfo* c : kClasses) qrUnregisterDescriptorClass(*c);
  for (const ClassInfo* f : kFamilies) qrForgetDescriptorFamily(*f);
}

const ClassInfo* TqrDictionaryItem::FindDescriptorClass(std::string_view name) const {
  return qrLookupDescriptorClass(ClassType(), name);
}

}  // namespace qr
