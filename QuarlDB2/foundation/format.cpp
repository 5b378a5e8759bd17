/*
 * Writes floats and argument lists as text by the platform's rules. RoundedDigits turns a float
 * into decimal digits and an exponent, and the fixed, exponent and general writers then place the
 * separator and zeros around them. Format walks a template, takes its arguments in order unless an
 * index redirects it, and passes float arguments to those writers. A template that does not suit
 * its arguments raises EConvertError.
 */
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qr {
namespace {

[[noreturn]] void InvalidFormat(std::string_view fmt) {
  throw EConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
}
[[noreturn]] void ArgumentMissing(std::string_view fmt) {
  throw EConvertError("No argument for format '" + std::string(fmt) + "'");
}

std::string NonFinite(double v) {
  if (std::isnan(v)) return "NAN";
  return v < 0 ? "-INF" : "INF";
}

// A size that is not a multiple of three leaves a short first group: "1234567" has lead 1 and
// gives "1", then "234" and "567". A zero sep turns grouping off.
std::string Group(const std::string& digits, char sep) {
  if (!sep || digits.size() <= 3) return digits;
  std::string out;
  size_t lead = digits.size() % 3;
  if (lead) out = digits.substr(0, lead);
  for (size_t i = lead; i < digits.size(); i += 3) {
    if (!out.empty()) out += sep;
    out += digits.substr(i, 3);
  }
  return out;
}

// The platform converts a float to 18 significant decimal digits first and
// rounds those half away from zero; doing the same keeps "2.25" -> "2.3".
// On return v ~= 0.d1d2d3... * 10^exp, digits holds `keep` digits counted
// from the first one (keep may be <= 0: nothing left but a carry).
void RoundedDigits(double v, int keep, std::string& digits, int& exp) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17e", std::fabs(v));
  std::string all;
  const char* p = buf;
  for (; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') all += *p;
  // The text has one digit before the point, while exp counts from 0.d1d2d3, hence the + 1: 2.25
  // prints as 2.25e+00 and gets exp 1.
  exp = (*p == 'e') ? std::atoi(p + 1) + 1 : 1;
  if (std::fabs(v) == 0) {
    digits.assign(keep > 0 ? static_cast<size_t>(keep) : 0, '0');
    exp = 0;
    return;
  }
  if (keep >= static_cast<int>(all.size())) {
    digits = all;
    digits.append(static_cast<size_t>(keep) - all.size(), '0');
    return;
  }
  // With keep 0 the first digit alone decides: 0.7 rounds up to a lone carry. With a negative keep
  // the value is below a tenth of the last unit and cannot round up.
  bool up = keep >= 0 && all[static_cast<size_t>(keep)] >= '5';
  digits = keep > 0 ? all.substr(0, static_cast<size_t>(keep)) : std::string();
  if (!up) return;
  int i = static_cast<int>(digits.size()) - 1;
  while (i >= 0 && digits[static_cast<size_t>(i)] == '9') digits[static_cast<size_t>(i--)] = '0';
  if (i >= 0) {
    ++digits[static_cast<size_t>(i)];
  } else {
    // The carry ran past the first digit: 9.96 with keep 2 goes from "99" to "00", then "100" with
    // exp 2, and is cut back to "10". With keep 0 the '1' itself is the result and stays.
    digits.insert(digits.begin(), '1');
    ++exp;
    if (keep > 0) digits.pop_back();
  }
}

// Holding precision to 1..18 means digits is never empty, so callers may read digits[0].
void Decompose(double v, int precision, std::string& digits, int& exp) {
  if (precision < 1) precision = 1;
  if (precision > 18) precision = 18;
  RoundedDigits(v, precision, digits, exp);
}

// Pads the exponent to minDigits without ever shortening it: 5 gives "E+005" for 3 and "E+5" for
// 0.
std::string ExponentText(int e, int minDigits) {
  std::string d = std::to_string(std::abs(e));
  while (static_cast<int>(d.size()) < minDigits) d.insert(d.begin(), '0');
  return std::string("E") + (e < 0 ? "-" : "+") + d;
}

}  // namespace

// One shared instance is built on the first call, so the reference stays valid for later use as a
// default argument.
const TFormatSettings& qrDefaultFormatSettings() {
  static const TFormatSettings settings;
  return settings;
}

std::string FormatFloatFixed(double v, int decimals, char decimalSep, char thousandSep) {
  if (!std::isfinite(v)) return NonFinite(v);
  if (decimals < 0) decimals = 0;
  if (decimals > 18) decimals = 18;
  std::string digits;
  int exp;
  // Peek at the exponent first to know how many digits the fraction keeps.
  RoundedDigits(v, 18, digits, exp);
  // Rounding starts again from v, not from the digits of the first call. It may raise exp: 9.96
  // with 1 decimal keeps 2 digits and returns "10" with exp 2.
  RoundedDigits(v, exp + decimals, digits, exp);
  // digits now covers the integer part (exp digits) and `decimals` more.
  std::string ip, fp;
  if (exp > 0) {
    ip = digits.substr(0, std::min(digits.size(), static_cast<size_t>(exp)));
    // A carry can leave fewer digits than the integer part needs: 9.9 with 0 decimals returns "1"
    // with exp 2, and the zero added here makes "10".
    ip.append(static_cast<size_t>(exp) - ip.size(), '0');
    if (digits.size() > static_cast<size_t>(exp)) fp = digits.substr(static_cast<size_t>(exp));
  } else {
    ip = "0";
    // Zeros between the point and the first digit, at most as many as there are decimals: 0.05 has
    // exp -1, so "0" goes before "5".
    fp.assign(static_cast<size_t>(std::min(-exp, decimals)), '0');
    fp += digits;
  }
  fp.resize(static_cast<size_t>(decimals), '0');
  // Without this check -0.001 with 2 decimals would print as "-0.00".
  bool zero = ip.find_first_not_of('0') == std::string::npos && fp.find_first_not_of('0') == std::string::npos;
  std::string out = (v < 0 && !zero) ? "-" : "";
  out += Group(ip, thousandSep);
  if (decimals > 0) {
    out += decimalSep;
    out += fp;
  }
  return out;
}

std::string FormatFloatExponent(double v, int precision, int minExpDigits, char decimalSep) {
  if (!std::isfinite(v)) return NonFinite(v);
  std::string digits;
  int exp;
  Decompose(v, precision, digits, exp);
  std::string out = v < 0 ? "-" : "";
  out += digits[0];
  if (digits.size() > 1) {
    out += decimalSep;
    out += digits.substr(1);
  }
  // One digit now stands before the separator, so the exponent is one less than exp: 12345 at
  // precision 3 is "123" with exp 5 and prints 1.23E+4, padded to minExpDigits.
  out += ExponentText(v == 0 ? 0 : exp - 1, minExpDigits);
  return out;
}

std::string FormatFloatGeneral(double v, int precision, int minExpDigits, char decimalSep) {
  if (!std::isfinite(v)) return NonFinite(v);
  if (v == 0) return "0";
  // An unusable precision falls back to 15 here instead of being clamped to the nearest limit.
  if (precision < 1 || precision > 18) precision = 15;
  std::string digits;
  int exp;
  Decompose(v, precision, digits, exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = v < 0 ? "-" : "";
  // Plain notation is kept while the integer part fits in precision digits. At precision 15, 1E14
  // has exp 15 and is written out, while 1E15 has exp 16 and becomes "1E+15".
  if (exp > precision || std::fabs(v) < 0.00001) {
    out += digits[0];
    if (digits.size() > 1) {
      out += decimalSep;
      out += digits.substr(1);
    }
    out += ExponentText(exp - 1, minExpDigits);
    return out;
  }
  if (exp <= 0) {
    out += '0';
    out += decimalSep;
    out.append(static_cast<size_t>(-exp), '0');
    out += digits;
  } else if (static_cast<int>(digits.size()) <= exp) {
    out += digits;
    // Puts back integer zeros that were stripped above: 1200 is "12" with exp 4.
    out.append(static_cast<size_t>(exp) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp));
    out += decimalSep;
    out += digits.substr(static_cast<size_t>(exp));
  }
  return out;
}

// Each specifier reads %[index:][-][width][.precision]type. Width and precision may be '*', which
// takes the next integer argument before the value itself is taken.
std::string Format(std::string_view fmt, const FormatArgs& args) {
  std::string out;
  size_t argIndex = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i < fmt.size() && fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    auto takeInt = [&]() -> int {
      if (argIndex >= args.size()) ArgumentMissing(fmt);
      const FormatArg& a = args[argIndex++];
      if (a.kind != FormatArg::Kind::Int32 && a.kind != FormatArg::Kind::Int64) InvalidFormat(fmt);
      return static_cast<int>(a.i);
    };
    auto readNumber = [&](bool allowStar) -> int {
      if (allowStar && i < fmt.size() && fmt[i] == '*') {
        ++i;
        return takeInt();
      }
      // -1 means that no number was given, which callers tell apart from 0.
      int n = -1;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        n = (n < 0 ? 0 : n) * 10 + (fmt[i] - '0');
        // The limit also keeps n far from int overflow.
        if (n > 100000) InvalidFormat(fmt);
        ++i;
      }
      return n;
    };
    // [index ":"]
    size_t save = i;
    int n = readNumber(false);
    if (n >= 0 && i < fmt.size() && fmt[i] == ':') {
      // Later specifiers go on from here: "%1:s %s" uses arguments 1 and 2, counted from 0.
      argIndex = static_cast<size_t>(n);
      ++i;
    } else {
      // The digits read were a width, as in "%5d", so they are read again below.
      i = save;
    }
    bool left = false;
    if (i < fmt.size() && fmt[i] == '-') {
      left = true;
      ++i;
    }
    int width = readNumber(true);
    int prec = -1;
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      prec = readNumber(true);
      if (prec < 0) prec = 0;
    }
    if (i >= fmt.size()) InvalidFormat(fmt);
    char type = fmt[i++];
    // Type letters work in either case, so "%x" and "%X" both print upper-case hex digits.
    if (type >= 'A' && type <= 'Z') type = static_cast<char>(type + 32);
    if (argIndex >= args.size()) ArgumentMissing(fmt);
    const FormatArg& a = args[argIndex++];
    std::string piece;
    bool isInt = a.kind == FormatArg::Kind::Int32 || a.kind == FormatArg::Kind::Int64 ||
                 a.kind == FormatArg::Kind::UInt64;
    switch (type) {
      case 'd':
      case 'u': {
        if (!isInt) InvalidFormat(fmt);
        bool neg = false;
        uint64_t mag;
        // An Int32 is cut to 32 bits first, so -1 prints as 4294967295 and not as the 64-bit
        // 18446744073709551615.
        if (type == 'u' && a.kind == FormatArg::Kind::Int32) {
          mag = static_cast<uint32_t>(a.i);
        } else if (type == 'u' || a.kind == FormatArg::Kind::UInt64) {
          mag = static_cast<uint64_t>(a.i);
        } else {
          neg = a.i < 0;
          mag = neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i);
        }
        std::string d = std::to_string(mag);
        // Precision is a minimum digit count for integers. The sign is added afterwards and not
        // counted: "%.4d" with -7 gives "-0007".
        if (prec >= 0 && static_cast<int>(d.size()) < prec) d.insert(0, static_cast<size_t>(prec) - d.size(), '0');
        piece = (neg ? "-" : "") + d;
        break;
      }
      case 'x': {
        if (!isInt) InvalidFormat(fmt);
        uint64_t u = a.kind == FormatArg::Kind::Int32 ? static_cast<uint32_t>(a.i) : static_cast<uint64_t>(a.i);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(u));
        piece = buf;
        if (prec >= 0 && static_cast<int>(piece.size()) < prec)
          piece.insert(0, static_cast<size_t>(prec) - piece.size(), '0');
        break;
      }
      case 'e':
        if (a.kind != FormatArg::Kind::Float) InvalidFormat(fmt);
        piece = FormatFloatExponent(a.d, prec < 0 ? 15 : prec, 3);
        break;
      case 'f':
        if (a.kind != FormatArg::Kind::Float) InvalidFormat(fmt);
        piece = FormatFloatFixed(a.d, prec < 0 ? 2 : prec);
        break;
      case 'g':
        if (a.kind != FormatArg::Kind::Float) InvalidFormat(fmt);
        piece = FormatFloatGeneral(a.d, prec < 0 ? 15 : prec, 3);
        break;
      case 'n':
        if (a.kind != FormatArg::Kind::Float) InvalidFormat(fmt);
        piece = FormatFloatFixed(a.d, prec < 0 ? 2 : prec, '.', ',');
        break;
      case 'm': {
        if (a.kind != FormatArg::Kind::Float) InvalidFormat(fmt);
        // The sign is taken off because brackets show it: -1234.5 gives "($1,234.50)".
        std::string num = FormatFloatFixed(std::fabs(a.d), prec < 0 ? 2 : prec, '.', ',');
        piece = a.d < 0 ? "($" + num + ")" : "$" + num;
        break;
      }
      case 'p': {
        if (a.kind != FormatArg::Kind::Pointer) InvalidFormat(fmt);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%016llX",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a.p)));
        piece = buf;
        break;
      }
      case 's':
        if (a.kind != FormatArg::Kind::Text) InvalidFormat(fmt);
        piece = a.s;
        // For text, precision is a maximum length instead of a minimum.
        if (prec >= 0 && static_cast<int>(piece.size()) > prec) piece.resize(static_cast<size_t>(prec));
        break;
      default:
        InvalidFormat(fmt);
    }
    // Width only pads and never cuts. A negative width from '*' has no effect.
    if (width > 0 && static_cast<int>(piece.size()) < width) {
      std::string pad(static_cast<size_t>(width) - piece.size(), ' ');
      piece = left ? piece + pad : pad + piece;
    }
    out += piece;
  }
  return out;
}

}  // namespace qr
