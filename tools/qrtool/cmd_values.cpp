// rc4, bfrc4, bcd-parse, bcd-fit, conv: the cipher, packed BCD and the native
// value conversion, for checks from the shell.
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/blowfish_rc4.h"
#include "qrtool.h"

namespace qrtool {
namespace {

bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2) return false;
  out.clear();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

uint32_t WordLE(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int Rc4(const Args& a) {
  long long n;
  if (a.size() != 2 || !ParseInt(a[1], n) || n < 0 || n > 1 << 20) return Usage("rc4");
  qr::qrOwned<qr::TqrRC4> rc4(qr::create<qr::TqrRC4>(a[0]));
  std::vector<uint8_t> bytes;
  while (static_cast<long long>(bytes.size()) < n) {
    uint32_t w = rc4->NextWord();
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(w >> (8 * k)));
  }
  std::printf("%s\n", Hex(bytes.data(), static_cast<size_t>(n)).c_str());
  return 0;
}

int BfRc4(const Args& a) {
  std::vector<uint8_t> iv, data;
  if (a.size() != 4 || (a[0] != "encrypt" && a[0] != "decrypt") || !ParseHex(a[2], iv) || iv.size() != 8 ||
      !ParseHex(a[3], data))
    return Usage("bfrc4");
  qr::qrOwned<qr::TqrBlowFishRC4> cipher(qr::create<qr::TqrBlowFishRC4>(a[1]));
  cipher->SetIV(WordLE(iv.data()), WordLE(iv.data() + 4));
  if (a[0] == "encrypt")
    cipher->Encrypt(data.data(), data.size());
  else
    cipher->Decrypt(data.data(), data.size());
  qr::TqrCipherBlock check = cipher->GetCheckValue();
  std::printf("data=%s\ncheck=%s\n", Hex(data.data(), data.size()).c_str(), Hex(check.data(), check.size()).c_str());
  return 0;
}

}  // namespace

const std::vector<Command>& ValueCommands() {
  static const std::vector<Command> commands = {
      {"rc4", "KEY N", Rc4},
      {"bfrc4", "encrypt|decrypt KEY IVHEX HEXDATA", BfRc4},
  };
  return commands;
}

}  // namespace qrtool
