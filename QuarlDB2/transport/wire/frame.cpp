/*
 * Converts frame headers and login blocks between structs and fixed byte layouts, and parses the
 * length-prefixed error text. Header and error text work is pure byte copying, with no shared
 * state. Login blocks go through one process-wide cipher object, so building and reading them take
 * turns under a single mutex.
 */
#include "transport/wire/frame.h"
#include "foundation/blowfish_rc4.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include <cstring>
#include <mutex>

namespace qr {

void TqrFrameHeader::Encode(uint8_t out[qrFrameHeaderSize]) const {
  qrPutLE32(out + 0, Target);
  qrPutLE32(out + 4, Session);
  out[8] = Version;
  out[9] = static_cast<uint8_t>(Priority);
  out[10] = Flags;
  out[11] = Reserved;
  qrPutLE32(out + 12, MessageId);
  qrPutLE32(out + 16, TotalSize);
  qrPutLE32(out + 20, BlockCount);
  qrPutLE16(out + 24, ErrorCode);
  out[26] = Kind;
  out[27] = CompressType;
  qrPutLE32(out + 28, UncompressedSize);
}

// Mirrors Encode offset by offset; a change to one needs the same change in the other. Nothing is
// validated here, so Kind and TotalSize come back exactly as received.
TqrFrameHeader TqrFrameHeader::Decode(const uint8_t in[qrFrameHeaderSize]) {
  TqrFrameHeader h;
  h.Target = qrGetLE32(in + 0);
  h.Session = qrGetLE32(in + 4);
  h.Version = in[8];
  // Undoes the cast in Encode: priority -1 travels as FF and returns as -1.
  h.Priority = static_cast<int8_t>(in[9]);
  h.Flags = in[10];
  h.Reserved = in[11];
  h.MessageId = qrGetLE32(in + 12);
  h.TotalSize = qrGetLE32(in + 16);
  h.BlockCount = qrGetLE32(in + 20);
  h.ErrorCode = qrGetLE16(in + 24);
  h.Kind = in[26];
  h.CompressType = in[27];
  h.UncompressedSize = qrGetLE32(in + 28);
  return h;
}

bool qrParseErrorTextBlock(const uint8_t* body, size_t length, std::string& text, size_t& consumed) {
  if (length < 4) return false;
  uint32_t n = qrGetLE32(body);
  // Subtracting from length is sound because it is at least 4 here, and it avoids a sum that could
  // wrap. With length 10, a text of 6 passes and consumes 10; 7 is refused.
  if (n > length - 4) return false;
  text.assign(reinterpret_cast<const char*>(body + 4), n);
  consumed = 4 + size_t{n};
  return true;
}

std::string_view qrLoginKey() {
  static constexpr char key[] = "Q7r#LdB2-wire:login/key.3f9c1a6e;Kp0!Zx*Vb8$Nm4^Hs2&Jt6(Wq1)Ey5E";
  static_assert(sizeof(key) - 1 == 64);
  return {key, 64};
}

namespace {

// The cipher keeps its IV and running state between calls, so LoginCipherLock must be held from
// setting the IV until the check value is taken.
TqrBlowFishRC4& LoginCipher() {
  static TqrBlowFishRC4 cipher(qrLoginKey());
  return cipher;
}
std::mutex& LoginCipherLock() {
  static std::mutex m;
  return m;
}

void PutName(uint8_t* field, const std::string& name) {
  // One length byte plus 255 characters exactly fill a 256-byte field; one more would spill into
  // the next.
  if (name.size() > 255) throw EqrBaseException(qrErrInvalidParameter);
  field[0] = static_cast<uint8_t>(name.size());
  std::memcpy(field + 1, name.data(), name.size());
}

std::string GetName(const uint8_t* field) { return std::string(reinterpret_cast<const char*>(field + 1), field[0]); }

}  // namespace

TqrLoginBlock qrMakeLoginBlock(const TqrLoginData& data, const uint8_t* iv) {
  TqrLoginBlock b{};
  PutName(b.data(), data.UserName);
  PutName(b.data() + 256, data.Password);
  qrPutLE32(b.data() + 512, data.Timeout);
  qrPutLE32(b.data() + 516, data.ClientVersion);
  std::lock_guard<std::mutex> lock(LoginCipherLock());
  TqrBlowFishRC4& c = LoginCipher();
  uint32_t iv0, iv1;
  if (iv != nullptr) {
    iv0 = qrGetLE32(iv);
    iv1 = qrGetLE32(iv + 4);
    c.SetIV(iv0, iv1);
  } else {
    c.NewIV(iv0, iv1);
  }
  // The IV is stored in the clear, after the 520 enciphered bytes, because the reader needs it
  // before it can decipher.
  qrPutLE32(b.data() + 520, iv0);
  qrPutLE32(b.data() + 524, iv1);
  c.Encrypt(b.data(), 520);
  // The check value reflects the encryption just done, so it is fetched after Encrypt and under
  // the same lock.
  TqrCipherBlock check = c.GetCheckValue();
  std::memcpy(b.data() + 528, check.data(), 8);
  return b;
}

bool qrReadLoginBlock(const uint8_t* block, TqrLoginData& data) {
  uint8_t plain[520];
  // Deciphering happens in a copy, leaving the caller's block unchanged; that block must hold all
  // 536 bytes, as no length is passed.
  std::memcpy(plain, block, 520);
  TqrCipherBlock check;
  {
    std::lock_guard<std::mutex> lock(LoginCipherLock());
    TqrBlowFishRC4& c = LoginCipher();
    c.SetIV(qrGetLE32(block + 520), qrGetLE32(block + 524));
    c.Decrypt(plain, 520);
    check = c.GetCheckValue();
  }
  data.UserName = GetName(plain);
  data.Password = GetName(plain + 256);
  data.Timeout = qrGetLE32(plain + 512);
  data.ClientVersion = qrGetLE32(plain + 516);
  return std::memcmp(check.data(), block + 528, 8) == 0;
}

}  // namespace qr
