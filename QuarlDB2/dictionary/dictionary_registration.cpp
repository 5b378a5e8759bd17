/*
 * Puts the dictionary's descriptor classes, rules, key engines and fulltext descriptors into their
 * registries as one group, and takes them out again. Both entry points hand a callback to the same
 * gRegistrations object, which decides when it runs. The descriptor classes are listed once, as a
 * type, so registering and unregistering expand the same list.
 */
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdDataDictionaryFulltext.h"
#include "dictionary/qrsdKeyEngineBase.h"
#include "dictionary/rules_registration.h"
#include "dictionary/token_key_descriptors.h"
#include "foundation/registration_count.h"

namespace qr {

namespace {

RegistrationCount gRegistrations;

template <class... C>
struct ClassList {
  // The comma fold runs from left to right, so classes are registered in the order of the list.
  static void Register() { (TqrBaseRegisterableDescriptor::RegisterDescriptor<C>(), ...); }
  static void Unregister() { (TqrBaseRegisterableDescriptor::UnregisterDescriptor<C>(), ...); }
};

// The classes streams name, each registered under its class name in the
// registry of its family.
using DictionaryClasses =
    ClassList<TqrFileDescriptor, TqrFilesDescriptor, TqrLocaleDescriptor, TqrFieldDescriptor, TqrRefKeyDescriptor,
              TqrCompKeyDescriptor, TqrNoNullCompKeyDescriptor, TqrKeyFieldDescriptor, TqrTextKeyFieldDescriptor,
              TqrExtTextKeyFieldDescriptor, TqrIndexDescriptor, TqrFieldsDescriptor, TqrBaseIndicesDescriptor,
              TqrMainIndicesDescriptor, TqrBaseBlockHeapDescriptor, TqrBaseHeapDescriptor, TqrBaseRecordDescriptor,
              TqrHeapRecordDescriptor, TqrBaseBlobDescriptor, TqrHeapBlobDescriptor, TqrBaseCustomDescriptor,
              TqrBaseAutoIncDescriptor, TqrAdvAutoIncDescriptor, TqrBaseStreamDescriptor, TqrCustomDescsDescriptor,
              TqrTablesDescriptor, TqrNestedTableDescriptor, TqrBaseRecordCompressionDescriptor,
              TqrBitArrayTokenKeyDescriptor, TqrMainIndexTokenKeyDescriptor>;

}  // namespace

void qrRegisterDictionary() {
  gRegistrations.Start([] {
    DictionaryClasses::Register();
    qrRegisterDictionaryRules();
    qrRegisterKeyEngines();
    qrRegisterFulltextDescriptors();
  });
}

void qrUnregisterDictionary() {
  gRegistrations.Stop([] {
    // The groups go in the reverse of the order in which qrRegisterDictionary added them, so a
    // later group is gone before those registered ahead of it.
    qrUnregisterFulltextDescriptors();
    qrUnregisterKeyEngines();
    qrUnregisterDictionaryRules();
    DictionaryClasses::Unregister();
  });
}

}  // namespace qr
