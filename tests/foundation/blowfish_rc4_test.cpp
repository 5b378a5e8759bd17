/*
 * Known answers and rules for TqrRC4 and for TqrBlowFishRC4, which encrypts runs of 8-byte blocks.
 * A run is opened by SetIV or NewIV, fed in place through Encrypt or Decrypt, and closed by
 * GetCheckValue, whose result must agree on both sides. EncryptRun and DecryptRun wrap that order
 * around a fresh cipher for each call, so compared runs share nothing but key, IV and data. The
 * initial tables are checked against digits of pi computed here, and fixed vectors pin the output
 * bytes.
 */
#include "foundation/blowfish_rc4.h"
#include "foundation/consistency_check.h"
#include "foundation/hex.h"
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;

namespace {

// Hex of the first n keystream bytes. NextWord yields four bytes at a time, lowest first, so the
// buffer may overshoot: n = 10 takes three words, 12 bytes, and only the first 10 are printed.
std::string Keystream(std::string_view key, size_t n) {
  qrOwned<TqrRC4> rc4(create<TqrRC4>(key));
  std::vector<uint8_t> bytes;
  while (bytes.size() < n) {
    uint32_t w = rc4->NextWord();
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(w >> (8 * k)));
  }
  return qrBytesToHex(bytes.data(), n);
}

// Fixed-point pi in 32-bit limbs (limb 0 the integer part), by Machin's
// formula pi = 16 atan(1/5) - 4 atan(1/239).  Independent of the cipher's
// table, so the table is checked against pi itself.
std::vector<uint32_t> PiLimbs(size_t fractionLimbs) {
  const size_t n = fractionLimbs + 1;
  // Long division in place, most significant limb first. The remainder stays below d, so cur is
  // below d * 2^32: it fits 64 bits and each quotient fits one limb. What remains after the last
  // limb is dropped.
  auto divide = [&](std::vector<uint32_t>& v, uint32_t d) {
    uint64_t rem = 0;
    for (size_t i = 0; i < n; ++i) {
      uint64_t cur = (rem << 32) | v[i];
      v[i] = static_cast<uint32_t>(cur / d);
      rem = cur % d;
    }
  };
  // Adds or subtracts from the least significant limb up. A negative cur keeps its low 32 bits and
  // borrows one from the next limb: 0 - 1 stores 0xFFFFFFFF with carry -1. The lowest possible cur
  // is -2^32, so a borrow of one is enough.
  auto addScaled = [&](std::vector<uint32_t>& acc, const std::vector<uint32_t>& t, bool subtract) {
    int64_t carry = 0;
    for (size_t i = n; i-- > 0;) {
      int64_t cur = static_cast<int64_t>(acc[i]) + (subtract ? -static_cast<int64_t>(t[i]) : t[i]) + carry;
      carry = cur < 0 ? -1 : (cur >> 32);
      acc[i] = static_cast<uint32_t>(cur);
    }
  };
  auto isZero = [&](const std::vector<uint32_t>& v) {
    for (uint32_t x : v)
      if (x) return false;
    return true;
  };
  std::vector<uint32_t> pi(n, 0);
  struct Term {
    uint32_t x;
    uint32_t factor;
    bool subtract;
  } terms[] = {{5, 16, false}, {239, 4, true}};
  for (const Term& tm : terms) {
    std::vector<uint32_t> power(n, 0), term(n);
    power[0] = tm.factor;
    divide(power, tm.x);  // factor / x
    // Sums factor * atan(1/x) as factor / x - factor / (3 x^3) + factor / (5 x^5) and so on. power
    // holds factor / x^(2k+1) and shrinks until every limb is zero, which ends the loop.
    for (uint32_t k = 0; !isZero(power); ++k) {
      term = power;
      divide(term, 2 * k + 1);
      // Signs alternate with k, and the whole series for 239 is negated: for 5 the terms k = 0, 1
      // are added, then subtracted; for 239 subtracted, then added.
      addScaled(pi, term, tm.subtract != (k % 2 == 1));
      divide(power, tm.x * tm.x);
    }
  }
  return pi;
}

}  // namespace

TEST(RC4, PublishedKeystreams) {
  struct Case {
    const char* key;
    const char* stream;
  } cases[] = {
      {"Key", "EB9F7781B734CA72A719"},
      {"Wiki", "6044DB6D41B7"},
      {"Secret", "049C7820AF35A65A"},
  };
  for (const auto& c : cases) EXPECT_EQ(Keystream(c.key, strlen(c.stream) / 2), c.stream) << c.key;
}

TEST(RC4, PublishedCiphertexts) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
      {"Wiki", "pedia", "1021BF0420"},
      {"Secret", "Attack at dawn", "459448701A190F4FA514250A38D4"},
  };
  for (const auto& c : cases) {
    qrOwned<TqrRC4> rc4(create<TqrRC4>(c.key));
    std::vector<uint8_t> out;
    uint32_t w = 0;
    // Each word serves four plaintext bytes, lowest byte first, and a new one is drawn at every
    // fourth index. In the first case 'P' is 0x50 and the first stream byte 0xEB, which gives
    // 0xBB.
    for (size_t i = 0; c.plain[i]; ++i) {
      if (i % 4 == 0) w = rc4->NextWord();
      out.push_back(static_cast<uint8_t>(c.plain[i] ^ (w >> (8 * (i % 4)))));
    }
    EXPECT_EQ(qrBytesToHex(out.data(), out.size()), c.cipher) << c.key;
  }
}

TEST(RC4, LongKeyUsesFirst256BytesAndEmptyKeyIsIdentity) {
  std::string key(256, 'a');
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 1);
  EXPECT_EQ(Keystream(key, 32), Keystream(key + "tail", 32));
  qrOwned<TqrRC4> id(create<TqrRC4>(""));
  qrOwned<TqrRC4> blank(create<TqrRC4>(" "));
  EXPECT_NE(id->NextWord(), blank->NextWord());
}

TEST(RC4, RekeyStartsFromKeyedBaseAndMixKeyChecksLength) {
  uint8_t buf[256];
  for (int i = 0; i < 256; ++i) buf[i] = static_cast<uint8_t>(i * 13);
  // a and b share a key, but only a has used up keystream. Rekey must start again from the state
  // the key set up, so both then give the same word, while c, with another key and the same
  // buffer, must differ.
  qrOwned<TqrRC4> a(create<TqrRC4>("k1"));
  qrOwned<TqrRC4> b(create<TqrRC4>("k1"));
  qrOwned<TqrRC4> c(create<TqrRC4>("k2"));
  for (int i = 0; i < 5; ++i) a->NextWord();  // consumed state does not matter
  a->Rekey(buf);
  b->Rekey(buf);
  c->Rekey(buf);
  uint32_t wa = a->NextWord();
  EXPECT_EQ(wa, b->NextWord());
  EXPECT_NE(wa, c->NextWord());  // the keyed base differs
  EXPECT_THROW(a->MixKey(buf, 100), EAssertionFailed);
  EXPECT_NO_THROW(a->MixKey(buf, 128));
}

TEST(BlowFishRC4, InitialTablesAreTheHexDigitsOfPi) {
  // The dropped remainders of the divisions leave errors in the lowest limbs. The three extra
  // limbs, 96 bits, take them up so that the compared words stay exact. Limb 0 is the integer 3,
  // so table word i matches limb i + 1.
  std::vector<uint32_t> pi = PiLimbs(qrBlowFishInitialTableWords + 3);  // 3 guard limbs
  ASSERT_EQ(pi[0], 3u);
  const uint32_t* table = qrBlowFishInitialTable();
  EXPECT_EQ(table[0], 0x243F6A88u);
  for (size_t i = 0; i < qrBlowFishInitialTableWords; ++i) ASSERT_EQ(table[i], pi[i + 1]) << "word " << i;
}

TEST(BlowFishRC4, BlockDecryptInvertsEncrypt) {
  qrOwned<TqrBlowFishRC4> c(create<TqrBlowFishRC4>("block key"));
  uint32_t seeds[][2] = {{0, 0}, {0xFFFFFFFF, 0xFFFFFFFF}, {0x01234567, 0x89ABCDEF}, {1, 0x80000000}};
  for (auto& s : seeds) {
    uint32_t l = s[0], r = s[1];
    c->EncryptBlock(l, r);
    EXPECT_FALSE(l == s[0] && r == s[1]);
    c->DecryptBlock(l, r);
    EXPECT_EQ(l, s[0]);
    EXPECT_EQ(r, s[1]);
  }
}

namespace {

struct CipherRun {
  std::vector<uint8_t> data;
  TqrCipherBlock check;
};

// splits holds ascending end offsets, not lengths, each a multiple of 8. The total size is
// appended, so the tail after the last split is encrypted too. The check value is taken last
// because it closes the run.
CipherRun EncryptRun(std::string_view key, uint32_t iv0, uint32_t iv1, std::vector<uint8_t> data,
               std::vector<size_t> splits = {}) {
  qrOwned<TqrBlowFishRC4> c(create<TqrBlowFishRC4>(key));
  c->SetIV(iv0, iv1);
  size_t at = 0;
  splits.push_back(data.size());
  for (size_t end : splits) {
    c->Encrypt(data.data() + at, end - at);
    at = end;
  }
  return {data, c->GetCheckValue()};
}

CipherRun DecryptRun(std::string_view key, uint32_t iv0, uint32_t iv1, std::vector<uint8_t> data) {
  qrOwned<TqrBlowFishRC4> c(create<TqrBlowFishRC4>(key));
  c->SetIV(iv0, iv1);
  c->Decrypt(data.data(), data.size());
  return {data, c->GetCheckValue()};
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31);
  return v;
}

}  // namespace

TEST(BlowFishRC4, RoundTripRestoresPlaintextAndCheckValue) {
  for (size_t blocks : {1u, 2u, 7u, 512u}) {
    auto plain = Pattern(blocks * 8, static_cast<uint8_t>(blocks));
    CipherRun enc = EncryptRun("round trip", 0x11111111, 0x22222222 + static_cast<uint32_t>(blocks), plain);
    EXPECT_NE(enc.data, plain);
    CipherRun dec = DecryptRun("round trip", 0x11111111, 0x22222222 + static_cast<uint32_t>(blocks), enc.data);
    EXPECT_EQ(dec.data, plain) << blocks;
    EXPECT_EQ(dec.check, enc.check) << blocks;
  }
}

TEST(BlowFishRC4, SplitCallsEqualOneCall) {
  auto plain = Pattern(64, 5);
  CipherRun whole = EncryptRun("split", 7, 9, plain);
  // The last list has empty pieces: ends 0, 8, 8, 64 and the appended 64 give lengths 0, 8, 0, 56
  // and 0. An empty call must leave the state of the run as it was.
  for (std::vector<size_t> splits : {std::vector<size_t>{8}, {8, 16}, {24, 56}, {0, 8, 8, 64}}) {
    CipherRun parts = EncryptRun("split", 7, 9, plain, splits);
    EXPECT_EQ(parts.data, whole.data);
    EXPECT_EQ(parts.check, whole.check);
  }
}

TEST(BlowFishRC4, FlippedCiphertextBitChangesCheckValue) {
  auto plain = Pattern(32, 1);
  CipherRun enc = EncryptRun("flip", 1, 2, plain);
  for (size_t bit : {0u, 7u, 100u, 255u}) {
    auto damaged = enc.data;
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    CipherRun dec = DecryptRun("flip", 1, 2, damaged);
    EXPECT_NE(dec.check, enc.check) << bit;
  }
  // A wrong key or a wrong IV is caught the same way.
  EXPECT_NE(DecryptRun("flop", 1, 2, enc.data).check, enc.check);
  EXPECT_NE(DecryptRun("flip", 1, 3, enc.data).check, enc.check);
}

TEST(BlowFishRC4, EmptyKeyAndBlankKeyShareTablesNotKeystream) {
  qrOwned<TqrBlowFishRC4> empty(create<TqrBlowFishRC4>(""));
  qrOwned<TqrBlowFishRC4> blank(create<TqrBlowFishRC4>(" "));
  uint32_t l1 = 5, r1 = 6, l2 = 5, r2 = 6;
  // EncryptBlock is called without SetIV, so this compares the bare block step. The difference
  // expected below under one and the same IV must then come from what a run adds to it.
  empty->EncryptBlock(l1, r1);
  blank->EncryptBlock(l2, r2);
  EXPECT_EQ(l1, l2);
  EXPECT_EQ(r1, r2);
  auto plain = Pattern(16, 3);
  EXPECT_NE(EncryptRun("", 1, 1, plain).data, EncryptRun(" ", 1, 1, plain).data);
}

TEST(BlowFishRC4, IdenticalBlocksEncryptDifferently) {
  std::vector<uint8_t> plain(32, 0x41);
  CipherRun enc = EncryptRun("same", 3, 4, plain);
  std::set<std::vector<uint8_t>> blocks;
  // Four equal plaintext blocks go in; the set drops duplicates, so a size of 4 means that no two
  // ciphertext blocks are equal.
  for (size_t i = 0; i < 32; i += 8) blocks.insert(std::vector<uint8_t>(enc.data.begin() + i, enc.data.begin() + i + 8));
  EXPECT_EQ(blocks.size(), 4u);
}

TEST(BlowFishRC4, SetKeyEqualsFreshInstance) {
  auto plain = Pattern(24, 9);
  qrOwned<TqrBlowFishRC4> c(create<TqrBlowFishRC4>("first"));
  c->SetKey("second");
  c->SetIV(10, 20);
  auto data = plain;
  c->Encrypt(data.data(), data.size());
  CipherRun fresh = EncryptRun("second", 10, 20, plain);
  EXPECT_EQ(data, fresh.data);
  EXPECT_EQ(c->GetCheckValue(), fresh.check);
}

TEST(BlowFishRC4, ConsistencyChecks) {
  qrOwned<TqrBlowFishRC4> c(create<TqrBlowFishRC4>("checks"));
  uint8_t buf[16] = {};
  EXPECT_THROW(c->Encrypt(buf, 8), EAssertionFailed);  // no run opened yet
  c->SetIV(1, 2);
  try {
    c->Encrypt(buf, 12);
    FAIL();
  } catch (const EAssertionFailed& e) {
    // rfind with position 0 is a starts-with test, which leaves the line number in the message
    // open.
    EXPECT_EQ(std::string(e.what()).rfind("Assertion failed (blowfish_rc4, line ", 0), 0u) << e.what();
  }
  // The refused 12-byte call has not closed the run: whole blocks are still accepted without
  // another SetIV.
  c->Encrypt(buf, 16);
  c->GetCheckValue();
  // GetCheckValue has ended the run for both directions, until SetIV opens the next.
  EXPECT_THROW(c->Encrypt(buf, 8), EAssertionFailed);
  EXPECT_THROW(c->Decrypt(buf, 8), EAssertionFailed);
  c->SetIV(1, 2);
  EXPECT_NO_THROW(c->Decrypt(buf, 8));
}

TEST(BlowFishRC4, NewIVStartsARunThatSetIVRepeats) {
  qrOwned<TqrBlowFishRC4> c(create<TqrBlowFishRC4>("iv"));
  uint32_t iv0, iv1;
  // NewIV opens the run and also hands out the IV it chose; passing those two words to SetIV must
  // reproduce the run.
  c->NewIV(iv0, iv1);
  auto plain = Pattern(40, 2);
  auto data = plain;
  c->Encrypt(data.data(), data.size());
  CipherRun again = EncryptRun("iv", iv0, iv1, plain);
  EXPECT_EQ(data, again.data);
  EXPECT_EQ(c->GetCheckValue(), again.check);
}

TEST(BlowFishRC4, IVsAndRandomBlocksDoNotRepeatAcrossThreads) {
  constexpr int kThreads = 4, kEach = 2000;
  // One slot for each thread, made before any starts: a thread appends only to its own vector, so
  // no lock is needed, and the joins come before the first read.
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      qrOwned<TqrBlowFishRC4> c(create<TqrBlowFishRC4>("threads"));
      for (int i = 0; i < kEach; ++i) {
        uint32_t a, b;
        c->NewIV(a, b);
        seen[t].push_back(uint64_t(a) << 32 | b);
        TqrCipherBlock r = TqrBlowFishRC4::MakeRandomBlock();
        uint64_t v;
        std::memcpy(&v, r.data(), 8);
        seen[t].push_back(v);
      }
    });
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  size_t total = 0;
  for (auto& v : seen) {
    all.insert(v.begin(), v.end());
    total += v.size();
  }
  // 4 threads times 2000 rounds times 2 values make 16000 entries. IVs and random blocks share the
  // set, so a value common to both kinds counts as a repeat as well.
  EXPECT_EQ(all.size(), total);
}

// Known answers of this cipher (its byte order differs from the published
// Blowfish, so the published vectors do not apply): these pin the stored
// form of encrypted table blocks and login blocks.
TEST(BlowFishRC4, KnownAnswers) {
  struct Case {
    const char* key;
    uint32_t iv0, iv1;
    const char* plain;
    const char* cipher;
    const char* check;
  } cases[] = {
      {"", 0, 0, "0000000000000000", "FA0EE0354BFA46FD", "545B7DA31760AD7D"},
      {"Key", 0x01234567, 0x89ABCDEF, "506C61696E7465787421212121212121", "8DB799A70B76AD459F0BC82061CCDA39",
       "B386E1DC2D7A2036"},
      {"0123456789ABCDEF", 0xDEADBEEF, 0x00000001, "00112233445566778899AABBCCDDEEFF",
       "D39B030B827EC8490940069290F10D1B", "5B97DB9BAC5087EC"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> plain;
    for (size_t i = 0; c.plain[i]; i += 2) plain.push_back(static_cast<uint8_t>(std::stoi(std::string(c.plain + i, 2), nullptr, 16)));
    CipherRun enc = EncryptRun(c.key, c.iv0, c.iv1, plain);
    EXPECT_EQ(qrBytesToHex(enc.data.data(), enc.data.size()), c.cipher) << c.key;
    EXPECT_EQ(qrBytesToHex(enc.check.data(), 8), c.check) << c.key;
  }
}
