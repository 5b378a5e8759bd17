// The application's own block encryption engine, named "WrenCrypt" in the
// file descriptors of the payroll's tables.  It only keeps a casual reader
// from seeing table contents as plain text: every byte of a block is XORed
// with one key byte, the same for every table and installation, so no pass
// phrase is asked for and files written once stay readable for good.
//
// The engine adds no bytes to a block and has no header section.  It is
// registered in the user-engine list (kind 0) by the engine's start-up list
// (row AppEncryption), which calls vxRegisterEncryptionEngine.
#pragma once

#include "storage/qrsrEncryptionEngineBase.h"
#include <cstdint>
#include <string>

namespace vx {

// The key byte of every table file the program writes; changing it makes
// existing tables unreadable.
constexpr uint8_t kTableKeyByte = 0xA7;
constexpr const char* kTableEncryptionName = "WrenCrypt";

class TvxQREncryptionEngine : public qr::TqrBaseEncryptionEngine {
  QR_CLASS(TvxQREncryptionEngine, qr::TqrBaseEncryptionEngine)
 public:
  // name and kind as the registry's factory passes them; the section and the
  // pass phrases are not used.
  TvxQREncryptionEngine(const std::string& name, uint8_t kind, bool creating, uint8_t* section,
                        const qr::TqrPassPhrases* keys);

  // Exactly size bytes of source, each XORed with the key, into destination.
  void Encrypt(const uint8_t* source, uint8_t* destination, uint64_t offset, uint32_t size) override;
  // The same XOR in place: decrypting an encrypted block restores it.
  void Decrypt(uint8_t* buffer, uint32_t size, uint64_t offset) override;

  uint8_t Key;
};

// The class the registry knows; it adds nothing.
class TvxQRUserEncryptionEngine : public TvxQREncryptionEngine {
  QR_CLASS(TvxQRUserEncryptionEngine, TvxQREncryptionEngine)
 public:
  using TvxQREncryptionEngine::TvxQREncryptionEngine;
};

// Registers TvxQRUserEncryptionEngine as "WrenCrypt" in the user-engine list;
// the second removes it again.
void vxRegisterEncryptionEngine();
void vxUnregisterEncryptionEngine();

}  // namespace vx
