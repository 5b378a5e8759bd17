#include "vxUtils.h"

#include <cmath>
#include <cstdio>

namespace vx {

UtilsSettings& Utils() {
  static UtilsSettings settings;
  return settings;
}

namespace {

bool IsMaskChar(char c) { return c == '#' || c == '0' || c == ',' || c == '.'; }

// Decimal digits of a non-negative whole number held in a double (amounts
// reach 10^15 at most; beyond 2^63 the digits come from the C library).
std::string WholeDigits(double whole) {
  if (whole < 9.0e18) return std::to_string(static_cast<uint64_t>(whole));
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", whole);
  return buffer;
}

}  // namespace

std::string FormatWithMask(std::string_view mask, double value, const UtilsSettings& settings) {
  size_t first = 0;
  while (first < mask.size() && !IsMaskChar(mask[first])) ++first;
  size_t last = mask.size();
  while (last > first && !IsMaskChar(mask[last - 1])) --last;
  const std::string_view prefix = mask.substr(0, first);
  const std::string_view suffix = mask.substr(last);
  const std::string_view body = mask.substr(first, last - first);

  const size_t point = body.find('.');
  const std::string_view integerMask = body.substr(0, point);
  const std::string_view decimalMask = point == std::string_view::npos ? std::string_view() : body.substr(point + 1);
  bool grouping = integerMask.find(',') != std::string_view::npos;
  // Forced integer digits: every digit place from the first '0' on.
  int forcedInteger = 0;
  bool forcing = false;
  for (char c : integerMask) {
    if (c == '0') forcing = true;
    if (forcing && (c == '0' || c == '#')) ++forcedInteger;
  }
  int decimals = 0, forcedDecimals = 0;
  for (char c : decimalMask) {
    if (c == '0' || c == '#') ++decimals;
    if (c == '0') forcedDecimals = decimals;
  }

  if (!std::isfinite(value)) return std::string(prefix) + (std::isnan(value) ? "NAN" : "INF") + std::string(suffix);
  const double scaled = std::round(std::fabs(value) * std::pow(10.0, decimals));  // halves away from zero
  std::string digits = WholeDigits(scaled);
  if (static_cast<int>(digits.size()) <= decimals) digits.insert(0, decimals + 1 - digits.size(), '0');
  std::string integerDigits = digits.substr(0, digits.size() - decimals);
  std::string decimalDigits = digits.substr(digits.size() - decimals);
  while (static_cast<int>(decimalDigits.size()) > forcedDecimals && !decimalDigits.empty() &&
         decimalDigits.back() == '0')
    decimalDigits.pop_back();
  // Leading zeros of the integer part stay only where a digit is forced.
  size_t lead = 0;
  while (lead < integerDigits.size() && integerDigits[lead] == '0' &&
         static_cast<int>(integerDigits.size() - lead) > forcedInteger)
    ++lead;
  integerDigits.erase(0, lead);
  if (static_cast<int>(integerDigits.size()) < forcedInteger)
    integerDigits.insert(0, forcedInteger - integerDigits.size(), '0');
  if (integerDigits.empty() && decimalDigits.empty()) return "";

  std::string out(prefix);
  if (value < 0 && scaled != 0) out += '-';
  for (size_t i = 0; i < integerDigits.size(); ++i) {
    if (grouping && i > 0 && (integerDigits.size() - i) % 3 == 0) out += settings.ThousandSeparator;
    out += integerDigits[i];
  }
  if (!decimalDigits.empty()) out += settings.DecimalSeparator + decimalDigits;
  out += suffix;
  return out;
}

std::string FormatAmount(double value, const UtilsSettings& settings) {
  return FormatWithMask(settings.AmountMask, value * settings.AmountScale, settings);
}

std::string FormatAmountTrimmed(double value, const UtilsSettings& settings) {
  return Trim(FormatAmount(value, settings));
}

double RoundToDigits(int digits, double value) {
  if (value == 0 || value == std::trunc(value) || !std::isfinite(value)) return value;
  const double factor = std::pow(10.0, digits);
  return std::nearbyint(value * factor) / factor;  // the default rounding mode: halves to even
}

std::string CleanNumberString(std::string_view text, const UtilsSettings& settings) {
  std::string out;
  const std::string& sep = settings.DecimalSeparator;
  for (size_t i = 0; i < text.size();) {
    if (!sep.empty() && text.substr(i, sep.size()) == sep) {
      out += sep;
      i += sep.size();
    } else {
      if (text[i] == '-' || (text[i] >= '0' && text[i] <= '9')) out += text[i];
      ++i;
    }
  }
  if (out.empty() || out == "-") return "0";
  return out;
}

std::string Trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return std::string(text.substr(b, e - b));
}

std::string GetTextPart(std::string_view text, std::string_view separator, int n) {
  if (n < 0) return "";
  if (separator.empty()) return n == 0 ? Trim(text) : "";
  size_t start = 0;
  for (int i = 0; i < n; ++i) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) return "";
    start = at + separator.size();
  }
  const size_t end = text.find(separator, start);
  return Trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string CountAndLastPart(std::string_view text, std::string_view separator, int& count) {
  count = 0;
  if (separator.empty()) return Trim(text);
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + separator.size())
    ++count;
  return Trim(text.substr(start));
}

std::string GetBarPart(std::string_view text, int n) { return GetTextPart(text, "|", n); }

std::string CountAndLastBarPart(std::string_view text, int& count) { return CountAndLastPart(text, "|", count); }

std::vector<std::string> SplitListPart(const std::vector<std::string>& list, int n) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& line : list) out.push_back(GetBarPart(line, n));
  return out;
}

std::string JoinWithSeparator(std::string_view first, std::string_view separator, std::string_view second) {
  if (first.empty()) return std::string(second);
  std::string out(first);
  out += separator;
  out += second;
  return out;
}

std::string CapitalizeFirst(std::string_view text) {
  std::string out(text);
  if (out.empty()) return out;
  unsigned char c = static_cast<unsigned char>(out[0]);
  if (c >= 'a' && c <= 'z') c -= 32;
  // Code page 1252: the Latin-1 small letters (but the division sign and ÿ)
  // sit 32 above their capitals; š, œ, ž and ÿ have capitals elsewhere.
  else if (c >= 0xE0 && c <= 0xFE && c != 0xF7) c -= 32;
  else if (c == 0x9A || c == 0x9C || c == 0x9E) c -= 16;
  else if (c == 0xFF) c = 0x9F;
  out[0] = static_cast<char>(c);
  return out;
}

}  // namespace vx
