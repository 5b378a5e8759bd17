// Block encryption engines: the abstract engine and the two registries
// (kind 0: engines whose pass phrase comes from the user, kind 1: engines
// whose pass phrase the server supplies) through which a file header's engine
// name is turned into an engine.
//
// An engine belongs to one open file from the reading (or formatting) of its
// header until the file is freed.  It encrypts every block but block 0 on the
// way to disk and decrypts and verifies it on the way back; Encrypt and
// Decrypt may run in several threads at once.
//
// Invariants: a registry exists only while it holds a name; names are unique
// within a registry and compared without case.
#pragma once

#include "foundation/qrllExceptions.h"
#include "foundation/qrllMemoryManager.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qr {

QR_DECLARE_ENGINE_EXCEPTION(EqrBaseEncryptionEngineException, EqrServerException);

// A list of pass phrases (byte strings), as a session keeps its table passwords.
using TqrPassPhrases = std::vector<std::string>;

class TqrBaseEncryptionEngine : public TqrObject {
  QR_CLASS(TqrBaseEncryptionEngine, TqrObject)
 public:
  // section: the header's encryption section (GetSectionSize bytes) or null;
  // keys: the pass phrases to try, or null.
  TqrBaseEncryptionEngine(const std::string& name, uint8_t kind, bool creating, uint8_t* section,
                          const TqrPassPhrases* keys)
      : Name(name), Kind(kind) {}

  // Class-level: bytes reserved at the end of every block, bytes of the
  // header section.
  static uint32_t GetBlockOverhead(uint8_t sizeCode) { return 0; }
  static uint32_t GetSectionSize() { return 0; }

  // Encrypts size bytes of source into destination (offset: the block's file
  // offset, for engines that use it).
  virtual void Encrypt(const uint8_t* source, uint8_t* destination, uint64_t offset, uint32_t size) = 0;
  // Decrypts in place; a block that does not verify raises `qrErrCorruptFile` (8962).
  virtual void Decrypt(uint8_t* buffer, uint32_t size, uint64_t offset) = 0;
  // 0 when the phrase in use may be used by a holder of keys, else `qrErrInvalidPassword` (10015).
  [[nodiscard]] virtual int32_t CheckUsedKey(const TqrPassPhrases* keys) const { return 0; }
  virtual std::string GetUsedKey() const { return {}; }
  // Re-keys the header section with a new phrase; the base cannot (`qrErrNotSupported` (12289)).
  virtual void ChangeKey(uint8_t* section, const std::string& newPhrase);

  std::string Name;
  uint8_t Kind;
};

// What a registry keeps for an engine class: its class info, constructor and
// class-level operations.  Made by qrEncryptionEngineClassOf<E>().
struct TqrEncryptionEngineClass {
  const ClassInfo* Info;
  TqrBaseEncryptionEngine* (*Create)(const std::string& name, uint8_t kind, bool creating, uint8_t* section,
                                     const TqrPassPhrases* keys);
  uint32_t (*BlockOverhead)(uint8_t sizeCode);
  uint32_t (*SectionSize)();
};

template <class E>
const TqrEncryptionEngineClass& qrEncryptionEngineClassOf() {
  static const TqrEncryptionEngineClass c{
      &E::StaticClass(),
      [](const std::string& name, uint8_t kind, bool creating, uint8_t* section,
         const TqrPassPhrases* keys) -> TqrBaseEncryptionEngine* {
        return qr::create<E>(name, kind, creating, section, keys);
      },
      &E::GetBlockOverhead, &E::GetSectionSize};
  return c;
}

// Registers the class under name in the registry of kind (0 or 1); a name
// already in that registry is refused.
void RegisterEncryptionEngine(const TqrEncryptionEngineClass& engineClass, const std::string& name, uint8_t kind);
// Removes the class from both registries.
void UnregisterEncryptionEngine(const TqrEncryptionEngineClass& engineClass);
// An unknown name raises `qrErrUnsupportedEngine` (15503) "Unknown encryption engine: "name"".
TqrBaseEncryptionEngine* CreateEncryptionEngine(const std::string& name, const TqrPassPhrases* keys, uint8_t kind,
                                                bool creating, uint8_t* section);
// 0 for an empty name; an unknown name raises `qrErrUnsupportedEngine` (15503).
uint32_t GetEncryptionSectionSize(const std::string& name, uint8_t kind);
// An unknown (or empty) name raises `qrErrUnsupportedEngine` (15503).
uint32_t GetEncryptionBlockOverhead(const std::string& name, uint8_t kind, uint8_t sizeCode);
// Clears list, adds "" (no encryption), then every name of the kind in order.
void ListEncryptionEngines(std::vector<std::string>& list, uint8_t kind);

}  // namespace qr
