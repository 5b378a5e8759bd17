// The Blowfish/RC4 block encryption engine: every block but the file header
// is encrypted with the table's block key and carries a 16-byte trailer (a
// fresh IV for every write, then the check value of the run), so a wrong key
// or a damaged block is detected on reading (`qrErrCorruptFile` (8962)).
//
// The block key is 16 random bytes made when the table is created; it never
// changes.  The pass phrase only protects it, in the header's 48-byte section:
//   0  16  salt (random)
//   16  8  IV of the key run
//   24 16  block key, encrypted with a cipher keyed by salt + phrase
//   40  8  check value of that run
// so changing the phrase rewrites the section and nothing else.  A file
// without a section (version-1 header) uses the default phrase as block key.
//
// Ciphers keyed with the block key are pooled and reused; Encrypt and
// Decrypt take one each, so several threads may run them at once.
// The user engine (registry 0) and the server engine (registry 1) differ only
// in their built-in default phrase; both register as "ux0pPdsccau".
#pragma once

#include "foundation/blowfish_rc4.h"
#include "foundation/qrllSync.h"
#include "storage/qrsrEncryptionEngineBase.h"
#include <string>

namespace qr {

QR_DECLARE_ENGINE_EXCEPTION(EqrBlowfishRC4EncryptionEngineException, EqrBaseEncryptionEngineException);

class TqrBlowfishRC4EncryptionEngine;

// A pooled cipher, keyed with its engine's block key.
class TqrOwnedBlowFishRC4 : public TqrBlowFishRC4 {
  QR_CLASS(TqrOwnedBlowFishRC4, TqrBlowFishRC4)
 public:
  TqrOwnedBlowFishRC4(TqrBlowfishRC4EncryptionEngine* engine, std::string_view key)
      : TqrBlowFishRC4(key), Engine(engine) {}
  TqrBlowfishRC4EncryptionEngine* Engine;
};

class TqrBlowfishRC4EncryptionEngine : public TqrBaseEncryptionEngine {
  QR_CLASS(TqrBlowfishRC4EncryptionEngine, TqrBaseEncryptionEngine)
 public:
  static constexpr const char* kEngineName = "ux0pPdsccau";
  static constexpr uint32_t kTrailerSize = 16;
  static constexpr uint32_t kSectionSize = 48;

  TqrBlowfishRC4EncryptionEngine(const std::string& name, uint8_t kind, bool creating, uint8_t* section,
                                 const TqrPassPhrases* keys);
  // Sets up the keys (creating: formats the section; opening: finds the
  // phrase that fits, else `qrErrInvalidPassword` (10015)).  Runs here because it needs the
  // subclass's default phrase.
  void AfterConstruction() override;
  // Frees every pooled cipher and the pool.
  void BeforeDestruction() override;
  ~TqrBlowfishRC4EncryptionEngine() override;

  static uint32_t GetBlockOverhead(uint8_t) { return kTrailerSize; }
  static uint32_t GetSectionSize() { return kSectionSize; }
  // size: a whole block (its last 16 bytes become the trailer).
  void Encrypt(const uint8_t* source, uint8_t* destination, uint64_t offset, uint32_t size) override;
  void Decrypt(uint8_t* buffer, uint32_t size, uint64_t offset) override;
  [[nodiscard]] int32_t CheckUsedKey(const TqrPassPhrases* keys) const override;
  std::string GetUsedKey() const override { return phraseInUse_; }
  void ChangeKey(uint8_t* section, const std::string& newPhrase) override;
  virtual std::string GetDefaultKey() const = 0;

 private:
  // Answers whether phrase opens the section; when it does, the block key is
  // taken from it.
  bool CheckKey(const uint8_t* section, const std::string& phrase);
  // Encrypts the (clear) block key into the section under a new salt and phrase.
  void SealSection(uint8_t* section, const std::string& phrase);
  void FreePool();
  TqrOwnedBlowFishRC4* TakeCipher();
  void ReturnCipher(TqrOwnedBlowFishRC4* cipher);

  // Only valid during construction.
  bool creating_;
  uint8_t* section_;
  const TqrPassPhrases* keys_;

  qrOwned<TqrThreadSafeStack> pool_;  // of TqrOwnedBlowFishRC4
  std::string blockKey_;    // what pooled ciphers are keyed with
  std::string derivedKey_;  // the 16-byte block key from the section
  std::string phraseInUse_; // empty when the default phrase opened the table
};

class TqrUserBlowfishRC4EncryptionEngine : public TqrBlowfishRC4EncryptionEngine {
  QR_CLASS(TqrUserBlowfishRC4EncryptionEngine, TqrBlowfishRC4EncryptionEngine)
 public:
  using TqrBlowfishRC4EncryptionEngine::TqrBlowfishRC4EncryptionEngine;
  std::string GetDefaultKey() const override;
};

class TqrServerBlowfishRC4EncryptionEngine : public TqrBlowfishRC4EncryptionEngine {
  QR_CLASS(TqrServerBlowfishRC4EncryptionEngine, TqrBlowfishRC4EncryptionEngine)
 public:
  using TqrBlowfishRC4EncryptionEngine::TqrBlowfishRC4EncryptionEngine;
  std::string GetDefaultKey() const override;
};

void qrRegisterBlowfishRC4EncryptionEngines();
void qrUnregisterBlowfishRC4EncryptionEngines();

}  // namespace qr
