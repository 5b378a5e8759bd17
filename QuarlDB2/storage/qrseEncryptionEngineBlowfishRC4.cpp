// The Blowfish/RC4 block encryption engine (see the header).
#include "storage/qrseEncryptionEngineBlowfishRC4.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "foundation/little_endian.h"
#include "foundation/consistency_check.h"
#include "foundation/qrllErrors.h"

namespace qr {

namespace {

const char* const kModule = "qrseEncryptionEngineBlowfishRC4";

// The built-in default phrases: fixed, 64 characters each, different for the
// user and the server engine.  Files created without a password depend on them.
const char* const kUserDefaultPhrase = "Wq7#Lm2!Tz9$Rk4%Hv6&Nb1*Xc8(Pd3)Yf5-Gj0+Us7=Ae2?Oi9@Bn4~Cl6^Dh1;";
const char* const kServerDefaultPhrase = "k3Fp!8sVx#2Qr$9Lt%5Wm&1Zc*7Yb(4Nd)6Hg-0Je+3Ua=8Io?2Ek@5Ry~9Ts^7M";

std::string RandomBytes16() {
  TqrCipherBlock a = TqrBlowFishRC4::MakeRandomBlock(), b = TqrBlowFishRC4::MakeRandomBlock();
  std::string s(16, '\0');
  std::memcpy(s.data(), a.data(), 8);
  std::memcpy(s.data() + 8, b.data(), 8);
  return s;
}

// The string is built with an explicit length, so zero bytes in the salt are kept. The salt makes
// one phrase give a different key in each section.
std::string SaltedKey(const uint8_t* salt, const std::string& phrase) {
  return std::string(reinterpret_cast<const char*>(salt), 16) + phrase;
}

// Takes a pooled cipher for one run and gives it back, also on errors.
class PooledCipher {
 public:
  PooledCipher(TqrOwnedBlowFishRC4* c, std::function<void(TqrOwnedBlowFishRC4*)> back)
      : c_(c), back_(std::move(back)) {}
  ~PooledCipher() { back_(c_); }
  TqrOwnedBlowFishRC4* operator->() const { return c_; }

 private:
  TqrOwnedBlowFishRC4* c_;
  std::function<void(TqrOwnedBlowFishRC4*)> back_;
};

}  // namespace

// Only stores the pointers; the work waits for AfterConstruction because GetDefaultKey is virtual
// and a base constructor would not reach the derived class's version. Section and keys must stay
// valid until then.
TqrBlowfishRC4EncryptionEngine::TqrBlowfishRC4EncryptionEngine(const std::string& name, uint8_t kind, bool creating,
                                                               uint8_t* section, const TqrPassPhrases* keys)
    : TqrBaseEncryptionEngine(name, kind, creating, section, keys),
      creating_(creating),
      section_(section),
      keys_(keys) {}

TqrBlowfishRC4EncryptionEngine::~TqrBlowfishRC4EncryptionEngine() { FreePool(); }

void TqrBlowfishRC4EncryptionEngine::BeforeDestruction() {
  FreePool();
  TqrBaseEncryptionEngine::BeforeDestruction();
}

void TqrBlowfishRC4EncryptionEngine::FreePool() {
  // Runs from BeforeDestruction and again from the destructor; the second time there is no pool
  // left.
  if (!pool_) return;
  while (TqrObject* c = static_cast<TqrOwnedBlowFishRC4*>(pool_->Pop())) qr::free(c);
  pool_.reset();
}

void TqrBlowfishRC4EncryptionEngine::AfterConstruction() {
  pool_.reset(qr::create<TqrThreadSafeStack>());
  uint8_t* section = section_;
  const TqrPassPhrases* keys = keys_;
  section_ = nullptr;
  keys_ = nullptr;
  // derivedKey_ stays empty on this path, and ChangeKey goes by that.
  if (!section) {
    blockKey_ = GetDefaultKey();
    return;
  }
  // The block key is random and not made from the phrase, which only seals it in the section. That
  // is why a password can change without rewriting the blocks.
  if (creating_) {
    size_t n = keys ? keys->size() : 0;
    if (n > 1) throw EqrBlowfishRC4EncryptionEngineException(qrErrInvalidParameter, "More then one key specified when creating new table");
    if (n == 1) phraseInUse_ = (*keys)[0];  // an empty phrase means the default one
    std::memcpy(section + 24, RandomBytes16().data(), 16);  // the block key, in clear until sealed
    derivedKey_.assign(reinterpret_cast<const char*>(section + 24), 16);
    SealSection(section, phraseInUse_.empty() ? GetDefaultKey() : phraseInUse_);
  } else {
    bool fits = false;
    if (keys) {
      for (const std::string& phrase : *keys) {
        if (CheckKey(section, phrase)) {
          phraseInUse_ = phrase;
          fits = true;
          break;
        }
      }
    }
    // When the default phrase fits, phraseInUse_ stays empty, which CheckUsedKey takes as "no
    // password needed".
    if (!fits && !CheckKey(section, GetDefaultKey())) throw EqrBlowfishRC4EncryptionEngineException(qrErrInvalidPassword);
  }
  blockKey_ = derivedKey_;
}

// Fills 48 bytes: salt at 0, IV at 16, the sealed block key at 24 and the check value at 40. The
// salt must be written first since the cipher is keyed from it. The key comes from derivedKey_, so
// that must be set before the call.
void TqrBlowfishRC4EncryptionEngine::SealSection(uint8_t* section, const std::string& phrase) {
  std::memcpy(section, RandomBytes16().data(), 16);
  std::memcpy(section + 24, derivedKey_.data(), 16);
  TqrBlowFishRC4 cipher(SaltedKey(section, phrase));
  uint32_t iv0, iv1;
  cipher.NewIV(iv0, iv1);
  qrPutLE32(section + 16, iv0);
  qrPutLE32(section + 20, iv1);
  cipher.Encrypt(section + 24, 16);
  TqrCipherBlock check = cipher.GetCheckValue();
  std::memcpy(section + 40, check.data(), 8);
}

// Works on a copy of the sealed key, so the section is unchanged for the next phrase to try.
// derivedKey_ is set only when the check value matches.
bool TqrBlowfishRC4EncryptionEngine::CheckKey(const uint8_t* section, const std::string& phrase) {
  TqrBlowFishRC4 cipher(SaltedKey(section, phrase));
  cipher.SetIV(qrGetLE32(section + 16), qrGetLE32(section + 20));
  uint8_t key[16];
  std::memcpy(key, section + 24, 16);
  cipher.Decrypt(key, 16);
  TqrCipherBlock check = cipher.GetCheckValue();
  if (std::memcmp(check.data(), section + 40, 8) != 0) return false;
  derivedKey_.assign(reinterpret_cast<const char*>(key), 16);
  return true;
}

// Seals the same block key under the new phrase with a new salt and IV. Blocks already written and
// the pooled ciphers stay valid; only the section bytes change, and writing them to the file is
// left to the caller.
void TqrBlowfishRC4EncryptionEngine::ChangeKey(uint8_t* section, const std::string& newPhrase) {
  // Without a section the block key is the default phrase itself, which no
  // section can hold: a sealed key would not open one block written so far.
  if (derivedKey_.empty()) throw EqrBlowfishRC4EncryptionEngineException(qrErrNotSupported);
  phraseInUse_ = newPhrase;
  SealSection(section, newPhrase.empty() ? GetDefaultKey() : newPhrase);
}

// With a password in use, a null list counts as one that does not hold it.
int32_t TqrBlowfishRC4EncryptionEngine::CheckUsedKey(const TqrPassPhrases* keys) const {
  if (phraseInUse_.empty()) return 0;
  if (keys && std::find(keys->begin(), keys->end(), phraseInUse_) != keys->end()) return 0;
  return qrErrInvalidPassword;
}

TqrOwnedBlowFishRC4* TqrBlowfishRC4EncryptionEngine::TakeCipher() {
  if (auto* c = static_cast<TqrOwnedBlowFishRC4*>(pool_->Pop())) return c;
  // Keying is the expensive part: once per cipher, which then stays pooled.
  return qr::create<TqrOwnedBlowFishRC4>(this, blockKey_);
}

void TqrBlowfishRC4EncryptionEngine::ReturnCipher(TqrOwnedBlowFishRC4* cipher) {
  // This is called from PooledCipher's destructor, where an escaping exception would end the
  // process.
  try {
    pool_->Push(cipher);
  } catch (...) {
    qr::free(cipher);  // no room for it: the next run keys a new one
  }
}

// Size includes the trailer, which holds the IV in its first 8 bytes and the check value in the
// next 8. The source is read only up to the trailer and may overlap the destination. The body must
// be at least one cipher block of 8 bytes and a multiple of it.
void TqrBlowfishRC4EncryptionEngine::Encrypt(const uint8_t* source, uint8_t* destination, uint64_t, uint32_t size) {
  QR_CHECK(size >= kTrailerSize + 8 && size % 8 == 0, kModule);
  const uint32_t body = size - kTrailerSize;
  if (destination != source) std::memmove(destination, source, body);
  PooledCipher c(TakeCipher(), [this](TqrOwnedBlowFishRC4* x) { ReturnCipher(x); });
  uint32_t iv0, iv1;
  c->NewIV(iv0, iv1);
  qrPutLE32(destination + body, iv0);
  qrPutLE32(destination + body + 4, iv1);
  c->Encrypt(destination, body);
  TqrCipherBlock check = c->GetCheckValue();
  std::memcpy(destination + body + 8, check.data(), 8);
}

// Decrypts in place before it can compare the check value, so after the exception the buffer no
// longer holds what was read from the file and must not be used.
void TqrBlowfishRC4EncryptionEngine::Decrypt(uint8_t* buffer, uint32_t size, uint64_t) {
  QR_CHECK(size >= kTrailerSize + 8 && size % 8 == 0, kModule);
  const uint32_t body = size - kTrailerSize;
  PooledCipher c(TakeCipher(), [this](TqrOwnedBlowFishRC4* x) { ReturnCipher(x); });
  c->SetIV(qrGetLE32(buffer + body), qrGetLE32(buffer + body + 4));
  c->Decrypt(buffer, body);
  TqrCipherBlock check = c->GetCheckValue();
  if (std::memcmp(check.data(), buffer + body + 8, 8) != 0) throw EqrBlowfishRC4EncryptionEngineException(qrErrCorruptFile);
}

// The phrase serves in two ways: it seals sections made without a password, and without a section
// it is the block key itself.
std::string TqrUserBlowfishRC4EncryptionEngine::GetDefaultKey() const { return kUserDefaultPhrase; }

std::string TqrServerBlowfishRC4EncryptionEngine::GetDefaultKey() const { return kServerDefaultPhrase; }

// Both engines share one name; the last argument, 0 for the user engine and 1 for the server
// engine, tells them apart.
void qrRegisterBlowfishRC4EncryptionEngines() {
  RegisterEncryptionEngine(qrEncryptionEngineClassOf<TqrUserBlowfishRC4EncryptionEngine>(),
                           TqrBlowfishRC4EncryptionEngine::kEngineName, 0);
  RegisterEncryptionEngine(qrEncryptionEngineClassOf<TqrServerBlowfishRC4EncryptionEngine>(),
                           TqrBlowfishRC4EncryptionEngine::kEngineName, 1);
}

void qrUnregisterBlowfishRC4EncryptionEngines() {
  UnregisterEncryptionEngine(qrEncryptionEngineClassOf<TqrUserBlowfishRC4EncryptionEngine>());
  UnregisterEncryptionEngine(qrEncryptionEngineClassOf<TqrServerBlowfishRC4EncryptionEngine>());
}

}  // namespace qr
