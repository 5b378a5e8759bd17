// rc4, bfrc4, bcd-parse, bcd-fit, conv: the cipher, packed BCD and the native
// value conversion, for checks from the shell.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "foundation/bcd.h"
#include "foundation/blowfish_rc4.h"
#include "foundation/qrllWideString.h"
#include "foundation/qrsdTypes.h"
#include "foundation/value_conversion.h"
#include "foundation/variant.h"
#include "foundation/hex.h"
#include "foundation/little_endian.h"
#include "qrtool.h"

namespace qrtool {
namespace {

bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
  std::string bytes;
  if (!qr::qrHexToBytes(text, bytes)) return false;
  out.assign(bytes.begin(), bytes.end());
  return true;
}

std::string Hex(const uint8_t* p, size_t n) { return qr::qrBytesToHex(p, n); }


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
  cipher->SetIV(qr::qrGetLE32(iv.data()), qr::qrGetLE32(iv.data() + 4));
  if (a[0] == "encrypt")
    cipher->Encrypt(data.data(), data.size());
  else
    cipher->Decrypt(data.data(), data.size());
  qr::TqrCipherBlock check = cipher->GetCheckValue();
  std::printf("data=%s\ncheck=%s\n", Hex(data.data(), data.size()).c_str(), Hex(check.data(), check.size()).c_str());
  return 0;
}

std::string DescribeBcd(int precision, int places, bool negative, const uint8_t* digits) {
  std::string d;
  for (int i = 0; i < precision; ++i) d += static_cast<char>('0' + ((i % 2 == 0) ? digits[i / 2] >> 4 : digits[i / 2] & 15));
  return "P=" + std::to_string(precision) + " S=" + std::to_string(places) + " neg=" + (negative ? "1" : "0") +
         " digits=" + d;
}

// bcd-parse TEXT: the TBcd the engine's text conversion makes.
int BcdParse(const Args& a) {
  if (a.size() != 1) return Usage("bcd-parse");
  qr::TBcd b = qr::qrStrToBcd(a[0]);
  std::printf("%s\n", DescribeBcd(b.Precision, b.Places(), b.IsNegative(), b.Fraction).c_str());
  return 0;
}

// bcd-fit VALUE PRECISION SCALE: the stored form of VALUE in a field of that
// precision and scale, with the flags of the fitting.
int BcdFit(const Args& a) {
  long long p, s;
  if (a.size() != 3 || !ParseInt(a[1], p) || !ParseInt(a[2], s) || p < 0 || p > 255 || s < 0 || s > 255)
    return Usage("bcd-fit");
  uint8_t buf[qr::qrBcdBufferSize];
  uint8_t flags = qr::qrFmtBcdToBcd(qr::qrStrToBcd(a[0]), buf, static_cast<int>(p), static_cast<int>(s));
  std::printf("flags=%u %s\n", flags, DescribeBcd(buf[0], buf[1] & 0x3F, (buf[1] & 0x80) != 0, buf + 2).c_str());
  return 0;
}

// conv [-p PRECISION] [-l LENGTH] [-c CODEPAGE] [-t] FIELDTYPE SIZE VALUE
int Conv(const Args& a) {
  long long precision = -1, length = 0, codePage = 0, size;
  bool truncate = false;
  size_t i = 0;
  for (; i < a.size() && a[i].size() == 2 && a[i][0] == '-'; ++i) {
    char opt = a[i][1];
    if (opt == 't') {
      truncate = true;
      continue;
    }
    long long* target = opt == 'p' ? &precision : opt == 'l' ? &length : opt == 'c' ? &codePage : nullptr;
    if (!target || i + 1 >= a.size() || !ParseInt(a[i + 1], *target)) return Usage("conv");
    ++i;
  }
  if (a.size() - i != 3) return Usage("conv");
  const std::string& typeName = a[i];
  std::optional<qr::TqrFieldType> type = ParseFieldType(typeName);
  if (!type || !ParseInt(a[i + 1], size) || size < 0 || size > 1 << 20 || length < -1 || length > 65535 ||
      precision > 255 || codePage < 0 || codePage > 65535)
    return Usage("conv");
  if (precision < 0) precision = *type == qr::TqrFieldType::qrtFmtBCD ? std::min(64LL, 2 * (size - 2)) : 18;
  std::string text = a[i + 2];
  qr::Variant value(qr::qrUtf8ToWide(text));
  std::vector<uint8_t> hex;
  if (text.rfind("hex:", 0) == 0 && ParseHex(text.substr(4), hex)) value = qr::Variant::FromBytes(hex);
  std::vector<uint8_t> buf(static_cast<size_t>(size), 0);
  qr::qrVariantToFieldFmt(qr::qrDefaultFormatSettings(), *type, static_cast<uint32_t>(codePage),
                          static_cast<int>(precision), static_cast<int>(length), value, buf.data(), buf.size(),
                          truncate);
  qr::Variant back =
      qr::qrFieldToVariant(*type, static_cast<uint32_t>(codePage), buf.size(), buf.data(), static_cast<int>(length));
  std::string shown = back.IsArray() ? Hex(back.Bytes().data(), back.Bytes().size())
                                     : qr::qrWideToUtf8(back.AsWideString());
  std::printf("bytes=%s\nvalue=%s %s\n", Hex(buf.data(), buf.size()).c_str(),
              qr::VarTypeAsText(back.VarType()).c_str(), shown.c_str());
  return 0;
}

}  // namespace

const std::vector<Command>& ValueCommands() {
  static const std::vector<Command> commands = {
      {"rc4", "KEY N", Rc4},
      {"bfrc4", "encrypt|decrypt KEY IVHEX HEXDATA", BfRc4},
      {"bcd-parse", "TEXT", BcdParse},
      {"bcd-fit", "VALUE PRECISION SCALE", BcdFit},
      {"conv", "[-p PRECISION] [-l LENGTH] [-c CODEPAGE] [-t] FIELDTYPE SIZE VALUE", Conv},
  };
  return commands;
}

}  // namespace qrtool
