/*
 * Turns a key descriptor into a working key engine and supplies what does not depend on a key's
 * layout: pooled buffers, a fallback record comparison and the printing of keys. Create must run
 * before keys are allocated, since it fixes the key length and the pool that NewKey draws from.
 * Descendants provide InitKey, BuildKey, CompareKeys and KeyToVariant, and the methods here call
 * them.
 */
#include "dictionary/qrsdKeyEngineBase.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include <cstring>

namespace qr {

namespace {

const ClassInfo& EngineClassFor(TqrBaseKeyDescriptor& descriptor) {
  const std::string name = qrDescriptorToEngineName(descriptor.ClassName());
  const ClassInfo& cls = qrFindEngineClass<TqrBaseKeyEngine>(name, "Key");
  // The callers run the factory and cast its result without further checks, so both conditions
  // have to hold here.
  if (!cls.factory || !cls.InheritsFrom(TqrBaseKeyEngine::StaticClass()))
    throw EqrBaseKeyEngineException(qrErrUnsupportedEngine, "Unknown %s engine: \"%s\"", {"Key", name});
  return cls;
}

void AppendQuoted(std::string& text, const std::string& value) {
  text += '\'';
  for (char c : value) {
    // Doubling inner quotes keeps the end of the value recognisable: O'Brien is printed as
    // 'O''Brien'.
    if (c == '\'') text += '\'';
    text += c;
  }
  text += '\'';
}

void RenderValue(std::string& text, const Variant& value) {
  if (value.IsNull()) {
    text += "NULL";
  } else if (value.IsEmpty()) {
    text += "EMPTY";
  } else if (value.IsText()) {
    AppendQuoted(text, value.AsString());
  } else {
    // Catching the failure per value keeps the other fields in the report; KeyToText would
    // otherwise drop the whole text.
    try {
      text += value.AsString();
    } catch (const std::exception& e) {
      text += "[Error: ";
      text += e.what();
      text += "]";
    }
  }
}

// Keys carry their length in 16 bits (engines, index headers, sort runs): a
// longer one would be stored cut, so it is refused before any engine holds it.
int32_t CheckedKeyLength(TqrBaseKeyDescriptor& descriptor) {
  const int32_t length = descriptor.GetKeyLength();
  // Create narrows the result to 16 bits, where 65536 would turn into 0.
  if (length < 0 || length > 0xFFFF)
    throw EqrBaseKeyEngineException(qrErrKeyTooLarge, "Maximum key size has been exceeded: %d bytes, at most %d",
                                    {length, 0xFFFF});
  return length;
}

}  // namespace

void TqrBaseKeyEngine::Create(TqrBaseKeyDescriptor& descriptor) {
  descriptor_ = &descriptor;
  SetKeyLength(static_cast<uint16_t>(CheckedKeyLength(descriptor)));
  if (TqrBaseFilterDescriptor* f = descriptor.GetKeyFilter()) {
    filter_ = TqrBaseFilterEngine::CreateForDescriptor(*f, descriptor.FindRelatedOf<TqrFieldsDescriptor>());
    // Handle 0 names the engine itself, which never refuses it.
    qrCheckErrorCode(filter_->Activate(0));
  }
}

void TqrBaseKeyEngine::SetKeyLength(uint16_t length) {
  keyLength_ = length;
  // A key of length 0 still gets a one-byte pool item, so the pool is not asked for items of size
  // 0.
  pool_ = qrGetPool(length ? length : 1);
}

void TqrBaseKeyEngine::BeforeDestruction() {
  qrFreeAndNil(filter_);
  TqrBaseRegisterableEngine::BeforeDestruction();
}

TqrBaseKeyEngine* TqrBaseKeyEngine::CreateForDescriptor(TqrBaseKeyDescriptor& descriptor) {
  const ClassInfo& cls = EngineClassFor(descriptor);
  // The holder frees the engine if Create throws; release then passes ownership to the caller.
  qrOwned<TqrBaseKeyEngine> engine(static_cast<TqrBaseKeyEngine*>(cls.factory()));
  engine->Create(descriptor);
  return engine.release();
}

void TqrBaseKeyEngine::CheckKeyDescriptor(TqrBaseKeyDescriptor& descriptor) {
  const ClassInfo& cls = EngineClassFor(descriptor);
  (void)CheckedKeyLength(descriptor);
  // The probe exists only to reach the virtual CheckDescriptor. Create is not run on it, so an
  // override must not rely on the key length, pool or filter.
  qrOwned<TqrBaseKeyEngine> probe(static_cast<TqrBaseKeyEngine*>(cls.factory()));
  probe->CheckDescriptor(descriptor);
}

uint8_t* TqrBaseKeyEngine::NewKey() {
  auto* key = static_cast<uint8_t*>(qrPoolAlloc(pool_));
  InitKey(key);
  return key;
}

void TqrBaseKeyEngine::FreeKey(uint8_t*& key) { qrPoolFreeAndNil(pool_, key); }

void TqrBaseKeyEngine::CopyKey(const uint8_t* source, uint8_t* destination) const {
  std::memcpy(destination, source, keyLength_);
}

int TqrBaseKeyEngine::CompareRecords(const uint8_t* record1, const uint8_t* record2, int64_t ref1, int64_t ref2,
                                     int32_t fieldCount, int32_t partial) {
  // Once both keys are held, the destructor gives them back on every way out, including the throws
  // below.
  struct Keys {
    TqrBaseKeyEngine& engine;
    uint8_t* a;
    uint8_t* b;
    ~Keys() {
      engine.FreeKey(a);
      engine.FreeKey(b);
    }
  } keys{*this, NewKey(), NewKey()};
  if (int32_t r = BuildKey(record1, keys.a, true, ref1); r != qrKeyBuilt) throw EqrBaseKeyEngineException(r);
  if (int32_t r = BuildKey(record2, keys.b, true, ref2); r != qrKeyBuilt) throw EqrBaseKeyEngineException(r);
  return CompareKeys(keys.a, keys.b, fieldCount, partial);
}

void TqrBaseKeyEngine::KeyToVariants(const uint8_t* key, std::vector<Variant>& values) {
  values.clear();
  const int32_t n = GetFieldCount();
  values.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) KeyToVariant(key, i, values[static_cast<size_t>(i)]);
}

std::string TqrBaseKeyEngine::KeyToText(const uint8_t* key) {
  std::string text;
  try {
    std::vector<Variant> values;
    KeyToVariants(key, values);
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) text += ", ";
      RenderValue(text, values[i]);
    }
  } catch (...) {
    text.clear();
  }
  return text;
}

}  // namespace qr
