// The engine's cipher for data at rest and in transit: a little-endian
// Blowfish combined with an RC4 keystream (TqrBlowFishRC4), and the RC4
// generator itself (TqrRC4).
//
// Stored table blocks and the wire protocol depend on every bit of it, so the
// byte order is fixed: buffers are read as pairs of little-endian 32-bit
// words, key bytes fill words from the low byte up, and the round function
// takes the least significant byte for the first S-box.
//
// A run: SetIV or NewIV opens it, any number of Encrypt calls (or of Decrypt
// calls, never both) continue it, GetCheckValue closes it.  A run's check
// value covers the plaintext, so a reader that recomputes it after decrypting
// detects a wrong key or damaged data.
//
// Invariants: an instance belongs to one thread at a time; the shared
// instance behind NewIV/MakeRandomBlock is made once (std::call_once) and
// afterwards only read, so any thread may use it; key material is wiped when
// an object is destroyed.
#pragma once

#include "foundation/qrllMemoryManager.h"
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qr {

// The published RC4 generator with a kept keyed base permutation, so that a
// run can be rekeyed from it.
class TqrRC4 : public TqrObject {
  QR_CLASS(TqrRC4, TqrObject)
 public:
  // The published key schedule over the key's bytes (at most the first 256
  // are used); an empty key leaves the identity permutation.
  explicit TqrRC4(std::string_view key);
  ~TqrRC4() override;

  // Mixes `length` (128 or 256) bytes into the current permutation, with j
  // starting at 0.
  void MixKey(const uint8_t* buffer, size_t length);
  // Back to the keyed base permutation, mix 256 bytes in, i := j := 0.
  void Rekey(const uint8_t buffer[256]);
  // Four generator bytes, the first in the low 8 bits.
  uint32_t NextWord();

 private:
  uint8_t s_[256];
  uint8_t s0_[256];
  uint8_t i_ = 0;
  uint8_t j_ = 0;
};

using TqrCipherBlock = std::array<uint8_t, 8>;

class TqrBlowFishRC4 : public TqrObject {
  QR_CLASS(TqrBlowFishRC4, TqrObject)
 public:
  // Keys the cipher with the key's bytes (see SetKey).
  explicit TqrBlowFishRC4(std::string_view key);
  ~TqrBlowFishRC4() override;

  // Recreates the RC4 generator from `key` as given and runs the Blowfish key
  // schedule over it (a single blank stands for an empty key).  No run is open
  // afterwards.
  void SetKey(std::string_view key);

  // One Blowfish block in place.  Pure functions of the key: safe to call from
  // several threads on an instance nobody rekeys.
  void EncryptBlock(uint32_t& l, uint32_t& r) const;
  void DecryptBlock(uint32_t& l, uint32_t& r) const;

  // Makes a fresh IV (never the same twice in this process), starts a run with
  // it and returns it; the caller stores it beside the ciphertext.
  void NewIV(uint32_t& iv0, uint32_t& iv1);
  // Starts a run with a known IV (to decrypt, or to repeat an encryption).
  void SetIV(uint32_t iv0, uint32_t iv1);

  // In place; count must be a multiple of 8 and the run open (consistency
  // checks).  Several calls continue one run.
  void Encrypt(void* buffer, size_t count);
  void Decrypt(void* buffer, size_t count);

  // The 8-byte check value of the run (two little-endian words); closes it.
  TqrCipherBlock GetCheckValue();

  // Eight bytes that never repeat within the process and are unpredictable
  // without the shared instance's random key.
  static TqrCipherBlock MakeRandomBlock();

 private:
  void StartRun(uint32_t iv0, uint32_t iv1);
  uint32_t F(uint32_t x) const;

  std::string key_;
  TqrRC4* rc4_ = nullptr;
  uint32_t p_[18];
  uint32_t sbox_[4][256];
  uint32_t v0_ = 0, v1_ = 0;  // chaining value
  uint32_t c0_ = 0, c1_ = 0;  // check accumulators
  uint32_t m0_ = 0, m1_ = 0;  // check mask words
  bool open_ = false;
};

// The published initial P-array (18 words) followed by the four S-boxes
// (4 x 256 words): 1042 words in all.
const uint32_t* qrBlowFishInitialTable();
constexpr size_t qrBlowFishInitialTableWords = 18 + 4 * 256;

// The cipher that makes IVs and random blocks: keyed once, on first use, with
// 16 bytes from the system's random source.
const TqrBlowFishRC4& qrSharedRandomCipher();

}  // namespace qr
