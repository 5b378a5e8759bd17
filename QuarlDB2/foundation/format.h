// qr::Format: the platform's Format, which every engine message goes through.
//
// Directives: "%" [index ":"] ["-"] [width] ["." precision] type, with "*" for
// width or precision taken from the arguments, and types d u x e f g n m p s
// ("%%" is a percent sign).  Integers print with %d %u %x (hex digits upper
// case; a negative 32-bit value prints as its 32-bit two's complement), floats
// with %e %f %g %n %m, texts and characters with %s.  A directive that does not
// match its argument raises EConvertError with the platform's texts, so a wrong
// message format is caught the first time it runs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

struct FormatArg {
  enum class Kind { Int32, Int64, UInt64, Float, Text, Pointer };
  Kind kind;
  int64_t i = 0;
  double d = 0;
  std::string s;
  const void* p = nullptr;

  FormatArg(int v) : kind(Kind::Int32), i(v) {}
  FormatArg(unsigned v) : kind(Kind::Int64), i(v) {}
  FormatArg(long v) : kind(Kind::Int64), i(v) {}
  FormatArg(long long v) : kind(Kind::Int64), i(v) {}
  FormatArg(unsigned long v) : kind(Kind::UInt64), i(static_cast<int64_t>(v)) {}
  FormatArg(unsigned long long v) : kind(Kind::UInt64), i(static_cast<int64_t>(v)) {}
  FormatArg(double v) : kind(Kind::Float), d(v) {}
  FormatArg(char c) : kind(Kind::Text), s(1, c) {}
  FormatArg(const char* v) : kind(Kind::Text), s(v ? v : "") {}
  FormatArg(std::string v) : kind(Kind::Text), s(std::move(v)) {}
  FormatArg(std::string_view v) : kind(Kind::Text), s(v) {}
  FormatArg(const void* v) : kind(Kind::Pointer), p(v) {}
};

using FormatArgs = std::vector<FormatArg>;

std::string Format(std::string_view fmt, const FormatArgs& args);
inline std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args) {
  return Format(fmt, FormatArgs(args));
}

// The platform's float-to-text forms used by Format and by value conversions,
// with '.' as the decimal separator unless another is given.
std::string FormatFloatFixed(double v, int decimals, char decimalSep = '.', char thousandSep = 0);
std::string FormatFloatGeneral(double v, int precision = 15, int minExpDigits = 0, char decimalSep = '.');
std::string FormatFloatExponent(double v, int precision = 15, int minExpDigits = 3, char decimalSep = '.');

}  // namespace qr
