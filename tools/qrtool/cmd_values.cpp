// rc4, bfrc4, bcd-parse, bcd-fit, conv: the cipher, packed BCD and the native
// value conversion, for checks from the shell.
#include "foundation/bcd.h"
#include "foundation/blowfish_rc4.h"
#include "foundation/hex.h"
#include "foundation/little_endian.h"
#include "foundation/qrllUtils.h"
#include "foundation/qrllWideString.h"
#include "foundation/qrsdTypes.h"
#include "foundation/value_conversion.h"
#include "foundation/variant.h"
#include "qrtool.h"
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace qrtool {
namespace {

// The converter fills a std::string, so its chars are copied into unsigned bytes here. out is
// replaced, not appended to, and keeps its old content when the text is refused, so callers test
// the result first.
bool HexBytesInto(const std::string& text, std::vector<uint8_t>& out) {
  std::string bytes;
  if (!qr::qrHexToBytes(text, bytes)) return false;
  out.assign(bytes.begin(), bytes.end());
  return true;
}

std::string Hex(const uint8_t* p, size_t n) { return qr::qrBytesToHex(p, n); }


int Rc4(const Args& a) {
  long long n;
  if (a.size() != 2) return Usage("rc4");
  // The lower bound of 0 makes the later cast of n to size_t lossless, and the upper one caps the
  // vector at 1 MiB.
  if (!ParseIntIn(a[1], 0, 1 << 20, n)) return BadArgument("rc4", "N " + Quoted(a[1]) + " is not a count 0..1048576");
  qr::qrOwned<qr::TqrRC4> rc4(qr::create<qr::TqrRC4>(a[0]));
  std::vector<uint8_t> bytes;
  // Whole words are drawn until at least n bytes exist, each split low byte first: 0x44332211
  // gives 11 22 33 44. With N = 6 two words make 8 bytes and the print shows the first 6.
  while (static_cast<long long>(bytes.size()) < n) {
    uint32_t w = rc4->NextWord();
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(w >> (8 * k)));
  }
  std::printf("%s\n", Hex(bytes.data(), static_cast<size_t>(n)).c_str());
  return 0;
}

int BfRc4(const Args& a) {
  std::vector<uint8_t> iv, data;
  if (a.size() != 4) return Usage("bfrc4");
  if (a[0] != "encrypt" && a[0] != "decrypt")
    return BadArgument("bfrc4", "the first argument " + Quoted(a[0]) + " is neither encrypt nor decrypt");
  // The size is judged only after the text has parsed, and exactly 8 bytes must be there because
  // two 4-byte words are read from iv below.
  if (!HexBytesInto(a[2], iv) || iv.size() != 8)
    return BadArgument("bfrc4", "IVHEX " + Quoted(a[2]) + " is not 8 bytes of hex (16 hex digits)");
  // Nothing is padded: 12 bytes are refused, 16 are two blocks, and an empty vector passes the
  // remainder test.
  if (!HexBytesInto(a[3], data) || data.size() % 8 != 0)
    return BadArgument("bfrc4", "HEXDATA " + Quoted(a[3]) + " is not hex bytes in blocks of 8 (16 hex digits each)");
  qr::qrOwned<qr::TqrBlowFishRC4> cipher(qr::create<qr::TqrBlowFishRC4>(a[1]));
  // For 0102030405060708 the two words are 0x04030201 and 0x08070605. The vector is set before any
  // data goes through.
  cipher->SetIV(qr::qrGetLE32(iv.data()), qr::qrGetLE32(iv.data() + 4));
  // Either direction overwrites data in place. The check value is fetched after this step, once
  // the data has been processed.
  if (a[0] == "encrypt")
    cipher->Encrypt(data.data(), data.size());
  else
    cipher->Decrypt(data.data(), data.size());
  qr::TqrCipherBlock check = cipher->GetCheckValue();
  std::printf("data=%s\ncheck=%s\n", Hex(data.data(), data.size()).c_str(), Hex(check.data(), check.size()).c_str());
  return 0;
}

// Unpacks two digits per byte, high nibble first: even i takes the upper four bits, odd i the
// lower. Bytes 12 34 50 with precision 5 give 12345, the last low nibble being left out. digits
// must hold at least (precision + 1) / 2 bytes; precision 0 reads none.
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
  if (a.size() != 3) return Usage("bcd-fit");
  if (!ParseIntIn(a[1], 1, 64, p)) return BadArgument("bcd-fit", "PRECISION " + Quoted(a[1]) + " is not 1..64");
  // p serves as the upper bound, so PRECISION has to be parsed first: with 5 given, a SCALE of 6
  // is refused.
  if (!ParseIntIn(a[2], 0, p, s))
    return BadArgument("bcd-fit", "SCALE " + Quoted(a[2]) + " is not 0..PRECISION (" + std::to_string(p) + ")");
  uint8_t buf[qr::qrBcdBufferSize];
  uint8_t flags = qr::qrFmtBcdToBcd(qr::qrStrToBcd(a[0]), buf, static_cast<int>(p), static_cast<int>(s));
  // The buffer starts with the precision, then a byte with the sign in bit 7 and the scale in the
  // low six bits, then the digits. A second byte of 0x82 thus reads as negative with scale 2.
  std::printf("flags=%u %s\n", flags, DescribeBcd(buf[0], buf[1] & 0x3F, (buf[1] & 0x80) != 0, buf + 2).c_str());
  return 0;
}

// conv [-p PRECISION] [-l LENGTH] [-c CODEPAGE] [-t] FIELDTYPE SIZE VALUE
int Conv(const Args& a) {
  // A precision of -1 marks the option as not given; -p accepts 1 to 64, so the marker cannot
  // collide with a real value.
  long long precision = -1, length = 0, codePage = 0, size;
  bool truncate = false;
  size_t i = 0;
  // Options end at the first argument that is not a dash and one character. A VALUE such as -5 is
  // not taken for an option, since FIELDTYPE comes before it and stops the scan.
  for (; i < a.size() && a[i].size() == 2 && a[i][0] == '-'; ++i) {
    char opt = a[i][1];
    if (opt == 't') {
      truncate = true;
      continue;
    }
    static const struct {
      char letter;
      long long* target;
      long long low, high;
      const char* what;
    } options[] = {{'p', &precision, 1, 64, "PRECISION"},
                   {'l', &length, 0, 65535, "LENGTH"},
                   {'c', &codePage, 0, 65535, "CODEPAGE"}};
    const auto* o = std::find_if(std::begin(options), std::end(options), [&](const auto& x) { return x.letter == opt; });
    if (o == std::end(options)) return BadArgument("conv", "unknown option " + Quoted(a[i]));
    if (i + 1 >= a.size()) return BadArgument("conv", "option " + a[i] + " needs a value");
    if (!ParseIntIn(a[i + 1], o->low, o->high, *o->target))
      return BadArgument("conv", std::string(o->what) + " " + Quoted(a[i + 1]) + " is not " + std::to_string(o->low) +
                                     ".." + std::to_string(o->high));
    ++i;
  }
  // i never exceeds a.size(), because an option that takes a value is refused when none follows,
  // so the unsigned subtraction cannot wrap.
  if (a.size() - i != 3) return Usage("conv");
  const std::string& typeName = a[i];
  std::optional<qr::TqrFieldType> type = ParseFieldType(typeName);
  if (!type) return BadArgument("conv", "FIELDTYPE " + Quoted(typeName) + " is not a field type (see fieldtype)");
  using FT = qr::TqrFieldType;
  if (*type == FT::qrtBlob || *type == FT::qrtBlobGraphic || *type == FT::qrtInterval)
    return BadArgument("conv", "FIELDTYPE " + Quoted(typeName) + " has no native value in a record (BLOBs and intervals)");
  // A fixed-size type needs its native width; the library checks it only as
  // a consistency check.
  const auto needed = static_cast<long long>(qr::qrNativeValueSize(*type, precision < 0 ? 1 : static_cast<int>(precision)));
  // At least one byte is required even where the needed width is 0. Without -p that width was
  // worked out for precision 1, because the default precision below depends in turn on SIZE.
  if (!ParseIntIn(a[i + 1], std::max(needed, 1LL), 1 << 20, size))
    return BadArgument("conv", "SIZE " + Quoted(a[i + 1]) + " is not a stored width " + std::to_string(std::max(needed, 1LL)) +
                                   "..1048576 for " + std::string(qr::qrFieldTypeEnumName(*type)));
  if (codePage != 0 && !qr::qrIsValidCodePage(static_cast<uint32_t>(codePage)))
    return BadArgument("conv", "CODEPAGE " + std::to_string(codePage) + " is not a code page the engine converts");
  // Two bytes go to the precision and the sign with scale, and each further byte holds two digits:
  // SIZE 10 gives 16 digits, SIZE 34 gives 64, and larger sizes stay at 64.
  if (precision < 0) precision = *type == qr::TqrFieldType::qrtFmtBCD ? std::min(64LL, 2 * (size - 2)) : 18;
  std::string text = a[i + 2];
  qr::Variant value(qr::qrUtf8ToWide(text));
  std::vector<uint8_t> hex;
  const bool date = *type == qr::TqrFieldType::qrtDate || *type == qr::TqrFieldType::qrtDateTime;
  const bool time = *type == qr::TqrFieldType::qrtTime || *type == qr::TqrFieldType::qrtDateTime;
  // The hex: prefix is tested ahead of the date branch, so raw bytes can be given for a date type
  // too. Text that matches neither stays the wide string made above.
  if (text.rfind("hex:", 0) == 0) {
    if (!HexBytesInto(text.substr(4), hex)) return BadArgument("conv", "VALUE " + Quoted(text) + " is not hex:BYTES");
    value = qr::Variant::FromBytes(hex);
  } else if (date || time) {
    std::optional<qr::TDateTime> when = ParseIsoDateTime(text, date, time);
    if (!when) return BadArgument("conv", "VALUE " + Quoted(text) + " is not YYYY-MM-DD[ hh:mm:ss] (as the type takes)");
    value = qr::Variant::FromDateTime(*when);
  }
  // Zero filled, so bytes the conversion leaves alone show as 00 in the output.
  std::vector<uint8_t> buf(static_cast<size_t>(size), 0);
  qr::qrVariantToFieldFmt(qr::qrDefaultFormatSettings(), *type, static_cast<uint32_t>(codePage),
                          static_cast<int>(precision), static_cast<int>(length), value, buf.data(), buf.size(),
                          truncate);
  qr::Variant back =
      qr::qrFieldToVariant(*type, static_cast<uint32_t>(codePage), buf.size(), buf.data(), static_cast<int>(length));
  // Arrays print as hex. A null date is kept from AsDouble and takes the text branch instead.
  std::string shown = back.IsArray()                          ? Hex(back.Bytes().data(), back.Bytes().size())
                     : (date || time) && !back.IsNull() ? FormatIsoDateTime(back.AsDouble(), date, time)
                                                        : Escape(qr::qrWideToUtf8(back.AsWideString()));
  std::printf("bytes=%s\nvalue=%s %s\n", Hex(buf.data(), buf.size()).c_str(),
              qr::VarTypeAsText(back.VarType()).c_str(), shown.c_str());
  return 0;
}

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. The handlers have internal linkage and are reached from elsewhere through the
// pointers stored here.
const std::vector<Command>& ValueCommands() {
  static const std::vector<Command> commands = {
      {"rc4", "the first bytes of the RC4 key stream of a key, in hex", "qrtool rc4 Key 16", "KEY N",
       "  KEY  the key's bytes (at most the first 256 count; empty is the identity permutation)\n"
       "  N    how many bytes, 0..1048576\n",
       Rc4},
      {"bfrc4", "Blowfish-RC4 encryption or decryption of data, with its check value",
       "qrtool bfrc4 encrypt Key 0102030405060708 00112233445566778899aabbccddeeff",
       "encrypt|decrypt KEY IVHEX HEXDATA",
       "  encrypt|decrypt  the direction\n"
       "  KEY              the key's bytes\n"
       "  IVHEX            the 8-byte initial vector, 16 hex digits (read as two little-endian words)\n"
       "  HEXDATA          the data in hex: a multiple of 8 bytes (16 hex digits per block)\n"
       "Prints data=HEX and check=HEX, the check value a decryption with the right key repeats.\n",
       BfRc4},
      {"bcd-parse", "the packed decimal the engine makes of a text", "qrtool bcd-parse -12.50", "TEXT",
       "  TEXT  a decimal number, '.' as the decimal separator\n"
       "Prints P= precision, S= scale, neg= sign and the digits.\n",
       BcdParse},
      {"bcd-fit", "the stored form of a decimal in a field of a precision and scale", "qrtool bcd-fit 123.456 5 2",
       "VALUE PRECISION SCALE",
       "  VALUE      a decimal number\n"
       "  PRECISION  the field's total digits, 1..64\n"
       "  SCALE      the field's digits after the point, 0..PRECISION\n"
       "Prints flags=N, the sum of 1 (overflow: the integer part does not fit) and\n"
       "2 (precision lost: fractional digits were cut), then the stored digits.\n",
       BcdFit},
      {"conv", "a value written into a field's native form and read back", "qrtool conv Int32 4 -42",
       "[-p PRECISION] [-l LENGTH] [-c CODEPAGE] [-t] FIELDTYPE SIZE VALUE",
       "  -p PRECISION  the precision of a decimal field, 1..64 (default: what SIZE holds)\n"
       "  -l LENGTH     strings: padded length in characters; decimals: the scale (0..65535)\n"
       "  -c CODEPAGE   the code page of byte strings (0: the default, 1252)\n"
       "  -t            cut strings and byte arrays that do not fit instead of failing\n"
       "  FIELDTYPE     a field type name (Int32, qrtShortString, ...) or ordinal (see fieldtype);\n"
       "                Blob, BlobGraphic and Interval have no native value and are refused\n"
       "  SIZE          the field's stored width in bytes, at least what the type needs\n"
       "  VALUE         the value as text (dates as YYYY-MM-DD[ hh:mm:ss]), or hex:BYTES\n"
       "Prints bytes=HEX and value=TYPE TEXT as read back.\n",
       Conv},
  };
  return commands;
}

}  // namespace qrtool
