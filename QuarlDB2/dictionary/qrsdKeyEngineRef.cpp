/*
 * Implements keys that consist of nothing but a record's 64-bit reference number, then registers
 * the family of key engines. Create checks the descriptor, sets up the base and fixes the key at 8
 * bytes. BuildKey stores the reference, and both comparisons order by its signed value through one
 * helper, so keys and records sort alike. KeyToVariant and GetFieldInfo present the same 8 bytes
 * as field 0. The registration functions share one counter, and removal runs in the reverse order
 * of adding.
 */
#include "dictionary/qrsdKeyEngineRef.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "foundation/class_registry.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include <cstring>

namespace qr {

namespace {

int64_t RefOf(const uint8_t* key) { return qrLoadLE<int64_t>(key); }

// Compares rather than subtracts, because the difference of two 64-bit references can overflow and
// would not fit the int result.
int CompareRefNrs(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

void TqrRefKeyEngine::Create(TqrBaseKeyDescriptor& descriptor) {
  // The check comes before the base takes the descriptor, so one of the wrong class throws before
  // this engine is set up from it.
  CheckDescriptor(descriptor);
  TqrBaseKeyEngine::Create(descriptor);
  SetKeyLength(8);
}

void TqrRefKeyEngine::CheckDescriptor(TqrBaseKeyDescriptor& descriptor) {
  TqrBaseKeyEngine::CheckDescriptor(descriptor);
  if (!descriptor.Is<TqrRefKeyDescriptor>()) throw EInvalidCast("Invalid class typecast");
}

void TqrRefKeyEngine::InitKey(uint8_t* key) { std::memset(key, 0, 8); }

int32_t TqrRefKeyEngine::BuildKey(const uint8_t* record, uint8_t* key, bool force, int64_t refNr) {
  // A record that is filtered out gets no key, and the buffer keeps whatever it held.
  if (Filtered(record, force)) return qrKeyNoEntry;
  std::memcpy(key, &refNr, 8);
  return qrKeyBuilt;
}

int TqrRefKeyEngine::CompareKeys(const uint8_t* key1, const uint8_t* key2, int32_t, int32_t) {
  return CompareRefNrs(RefOf(key1), RefOf(key2));
}

int TqrRefKeyEngine::CompareRecords(const uint8_t*, const uint8_t*, int64_t ref1, int64_t ref2, int32_t, int32_t) {
  return CompareRefNrs(ref1, ref2);
}

void TqrRefKeyEngine::KeyToVariant(const uint8_t* key, int32_t fieldNo, Variant& value) {
  // Both -1 and 0 give the reference, since the key has a single field.
  if (fieldNo != -1 && fieldNo != 0) throw EqrBaseException(qrErrInvalidDescriptorNumber);
  value = Variant(RefOf(key));
}

bool TqrRefKeyEngine::GetFieldInfo(int32_t fieldNo, std::string_view fieldName, const uint8_t* key, TqrFieldType& type,
                                   int32_t& units, bool& isNull, const uint8_t*& data) {
  // A given name overrides fieldNo. An unknown name becomes -1 and fails the next test.
  if (!fieldName.empty()) fieldNo = GetFieldIndex(fieldName);
  if (fieldNo != 0) return false;
  type = TqrFieldType::qrtInt64;
  units = 0;
  // A null key still succeeds: the caller learns the type and gets isNull set. Otherwise data
  // points into the caller's key and is valid only as long as that buffer.
  isNull = key == nullptr;
  data = key;
  return true;
}

int32_t TqrRefKeyEngine::GetFieldIndex(std::string_view name) { return qrCompareIdent(name, "RefNr") == 0 ? 0 : -1; }

}  // namespace qr

// Registration of the key engine family lives here, beside the last engine
// of the family the dictionary provides.
#include "dictionary/qrsdKeyEngineComp.h"
#include "dictionary/qrsdKeyEngineToken.h"
#include "foundation/little_endian.h"
#include "foundation/registration_count.h"

namespace qr {

namespace {
RegistrationCount gKeyEngineRegistrations;
}

void qrRegisterKeyEngines() {
  gKeyEngineRegistrations.Start([] {
    qrRegisterKeyFieldEngines();
    TqrBaseRegisterableEngine::RegisterEngine<TqrCompKeyEngine>();
    TqrBaseRegisterableEngine::RegisterEngine<TqrNoNullCompKeyEngine>();
    TqrBaseRegisterableEngine::RegisterEngine<TqrRefKeyEngine>();
    TqrBaseRegisterableEngine::RegisterEngine<TqrBitArrayTokenKeyEngine>();
    TqrBaseRegisterableEngine::RegisterEngine<TqrMainIndexTokenKeyEngine>();
  });
}

void qrUnregisterKeyEngines() {
  gKeyEngineRegistrations.Stop([] {
    TqrBaseRegisterableEngine::UnregisterEngine<TqrMainIndexTokenKeyEngine>();
    TqrBaseRegisterableEngine::UnregisterEngine<TqrBitArrayTokenKeyEngine>();
    TqrBaseRegisterableEngine::UnregisterEngine<TqrRefKeyEngine>();
    TqrBaseRegisterableEngine::UnregisterEngine<TqrNoNullCompKeyEngine>();
    TqrBaseRegisterableEngine::UnregisterEngine<TqrCompKeyEngine>();
    qrUnregisterKeyFieldEngines();
  });
}

}  // namespace qr
