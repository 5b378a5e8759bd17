#include "qrllWideString.h"

namespace qr {
namespace {

// Windows-1252 0x80..0x9F; 0 marks the five unassigned bytes (mapped to the
// C1 control of the same value, as the system conversion does).
constexpr char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

uint32_t Resolve(uint32_t cp) { return cp == qrCP_ACP ? qrDefaultAnsiCodePage : cp; }

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// A first version that knows 1252, Latin-1 (28591) and UTF-8; the ICU-backed
// converters replace it for every other code page.
TqrWideString qrStringToWideString(std::string_view s, uint32_t codePage) {
  codePage = Resolve(codePage);
  TqrWideString out;
  out.reserve(s.size());
  if (codePage == qrCP_UTF8) {
    for (size_t i = 0; i < s.size();) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      int n = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
      char32_t c = n == 0 ? b : n == 1 ? (b & 0x1F) : n == 2 ? (b & 0x0F) : (b & 0x07);
      bool ok = n >= 0 && i + static_cast<size_t>(n) < s.size() + (n == 0 ? 1 : 0);
      for (int k = 1; ok && k <= n; ++k) {
        unsigned char cb = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((cb & 0xC0) != 0x80) ok = false;
        c = (c << 6) | (cb & 0x3F);
      }
      if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        out += u'\xFFFD';
        ++i;
        continue;
      }
      i += static_cast<size_t>(n) + 1;
      if (c >= 0x10000) {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
      } else {
        out += static_cast<char16_t>(c);
      }
    }
    return out;
  }
  for (unsigned char b : s) {
    if (codePage == 1252 && b >= 0x80 && b < 0xA0)
      out += k1252High[b - 0x80];
    else
      out += static_cast<char16_t>(b);
  }
  return out;
}

std::string qrWideStringToString(std::u16string_view s, uint32_t codePage) {
  codePage = Resolve(codePage);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (codePage == qrCP_UTF8) {
      char32_t cp = c;
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
        cp = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        ++i;
      } else if (c >= 0xD800 && c < 0xE000) {
        cp = 0xFFFD;
      }
      AppendUtf8(out, cp);
      continue;
    }
    if (c < 0x80 || (c < 0x100 && (codePage != 1252 || c >= 0xA0))) {
      out += static_cast<char>(c);
      continue;
    }
    char mapped = '?';
    if (codePage == 1252)
      for (int k = 0; k < 32; ++k)
        if (k1252High[k] == c) mapped = static_cast<char>(0x80 + k);
    out += mapped;
  }
  return out;
}

}  // namespace qr
