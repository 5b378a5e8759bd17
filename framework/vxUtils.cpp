/*
 * Provides number formatting, splitting of delimited texts, settings kept in files, and checks of
 * screen and files, around one process-wide settings object. FormatWithMask does the work behind
 * the amount functions, and GetTextPart and CountAndLastPart do it behind the bar-separated ones;
 * they take what they need as arguments. A stored setting goes through SettingsPath to find its
 * file and ReadSettings to load it, and a change then rewrites the whole file through
 * WriteSettings.
 */
#include "framework/vxUtils.h"

#include "framework/vxPrompts.h"
#include "foundation/datetime.h"
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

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
  // The bound lies below 2^63, so the cast cannot overflow. Larger values need up to 309 digits,
  // which the buffer holds.
  if (whole < 9.0e18) return std::to_string(static_cast<uint64_t>(whole));
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", whole);
  return buffer;
}

}  // namespace

// Splits the mask into literal prefix, digit places and literal suffix, rounds the value to the
// mask's decimals as one whole number, then cuts and pads its digits. With a blank as thousands
// separator, 1234.5 under "#,##0" becomes "1 235".
std::string FormatWithMask(std::string_view mask, double value, const UtilsSettings& settings) {
  size_t first = 0;
  while (first < mask.size() && !IsMaskChar(mask[first])) ++first;
  // Searching from both ends leaves everything between the first and last mask character in the
  // body; other characters caught inside it are not printed.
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
  // "#,##0" forces one digit and "0,000" four; commas switch grouping on but count as no place.
  bool forcing = false;
  for (char c : integerMask) {
    if (c == '0') forcing = true;
    if (forcing && (c == '0' || c == '#')) ++forcedInteger;
  }
  int decimals = 0, forcedDecimals = 0;
  for (char c : decimalMask) {
    if (c == '0' || c == '#') ++decimals;
    // The last '0' sets how many decimals must stay: "0.0#" allows two and forces one, so 1.5
    // prints one decimal.
    if (c == '0') forcedDecimals = decimals;
  }

  // Handled before the rounding, since these values have no digits to cut; infinity prints without
  // a sign.
  if (!std::isfinite(value)) return std::string(prefix) + (std::isnan(value) ? "NAN" : "INF") + std::string(suffix);
  const double scaled = std::round(std::fabs(value) * std::pow(10.0, decimals));  // halves away from zero
  std::string digits = WholeDigits(scaled);
  // Guarantees at least one integer digit before the split: 0.04 under "0.00" scales to "4", is
  // padded to "004" and splits into "0" and "04".
  if (static_cast<int>(digits.size()) <= decimals) digits.insert(0, decimals + 1 - digits.size(), '0');
  std::string integerDigits = digits.substr(0, digits.size() - decimals);
  std::string decimalDigits = digits.substr(digits.size() - decimals);
  while (static_cast<int>(decimalDigits.size()) > forcedDecimals && !decimalDigits.empty() &&
         decimalDigits.back() == '0')
    decimalDigits.pop_back();
  // Leading zeros of the integer part stay only where a digit is forced.
  size_t lead = 0;
  // Under "#.0" the value 0.5 loses its leading zero and starts with the decimal separator; under
  // "0.0" the zero stays.
  while (lead < integerDigits.size() && integerDigits[lead] == '0' &&
         static_cast<int>(integerDigits.size() - lead) > forcedInteger)
    ++lead;
  integerDigits.erase(0, lead);
  if (static_cast<int>(integerDigits.size()) < forcedInteger)
    integerDigits.insert(0, forcedInteger - integerDigits.size(), '0');
  // Zero under a mask without forced digits, such as "#", gives empty text, and the prefix and
  // suffix are dropped as well.
  if (integerDigits.empty() && decimalDigits.empty()) return "";

  std::string out(prefix);
  // Tests the rounded number too, so -0.4 under "0" prints "0" and not "-0".
  if (value < 0 && scaled != 0) out += '-';
  for (size_t i = 0; i < integerDigits.size(); ++i) {
    // Counts the digits still to come: in 1234567 a separator goes in when six and when three are
    // left.
    if (grouping && i > 0 && (integerDigits.size() - i) % 3 == 0) out += settings.ThousandSeparator;
    out += integerDigits[i];
  }
  if (!decimalDigits.empty()) out += settings.DecimalSeparator + decimalDigits;
  out += suffix;
  return out;
}

std::string FormatAmount(double value, const UtilsSettings& settings) {
  // The scale is applied first, so the mask rounds the scaled amount.
  return FormatWithMask(settings.AmountMask, value * settings.AmountScale, settings);
}

std::string FormatAmountTrimmed(double value, const UtilsSettings& settings) {
  return Trim(FormatAmount(value, settings));
}

double RoundToDigits(int digits, double value) {
  // Whole numbers return as they are, which spares large ones the multiplication and its possible
  // loss of precision.
  if (value == 0 || value == std::trunc(value) || !std::isfinite(value)) return value;
  const double factor = std::pow(10.0, digits);
  // For two digits, 0.125 becomes 12.5, then 12, and gives 0.12, while 0.375 gives 0.38.
  // FormatWithMask instead rounds halves away from zero.
  return std::nearbyint(value * factor) / factor;  // the default rounding mode: halves to even
}

std::string CleanNumberString(std::string_view text, const UtilsSettings& settings) {
  std::string out;
  const std::string& sep = settings.DecimalSeparator;
  for (size_t i = 0; i < text.size();) {
    // Compared as a whole because the separator may be longer than one character. It is kept as it
    // stands: with "," the text "1 234,50" becomes "1234,50".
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
  // Bytes up to the blank count as space, control characters included; the unsigned cast keeps
  // bytes from 0x80 up out of that range.
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return std::string(text.substr(b, e - b));
}

std::string GetTextPart(std::string_view text, std::string_view separator, int n) {
  if (n < 0) return "";
  // Without a separator the whole text is part 0 and no other part exists.
  if (separator.empty()) return n == 0 ? Trim(text) : "";
  size_t start = 0;
  // Skips n separators, so parts count from 0: in "a| b |c" part 1 is "b", and part 3 is empty
  // because the text runs out.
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
  // Counts separators, not parts: "a|b|c" gives 2, which is also the index of the last part, and
  // leaves start behind the last bar.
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
  // An empty first text drops the separator; an empty second one does not, so "a" with ";" gives
  // "a;".
  if (first.empty()) return std::string(second);
  std::string out(first);
  out += separator;
  out += second;
  return out;
}

std::string CapitalizeFirst(std::string_view text) {
  std::string out(text);
  if (out.empty()) return out;
  // Works on one byte, so the text must be in the single-byte code page named below: 0xE9 becomes
  // 0xC9.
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

// ---- settings, texts and small platform services --------------------------

namespace vx {

namespace {

// The settings file of a sub-key, or "" when the sub-key names no file
// inside the settings folder ("..", empty).
std::string SettingsPath(std::string_view subKey) {
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An absolute XDG_CONFIG_HOME takes precedence; a relative or unset one falls back to .config
  // under HOME, and without HOME there is no path.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return "";
    base = std::string(home) + "/.config";
  }
  std::string path = base + "/Wrenware";
  std::string part;
  int parts = 0;
  auto flush = [&]() -> bool {
    // Leading or doubled separators yield empty parts, which are skipped: "\\A\\B" and "A/B" both
    // lead to A/B.ini.
    if (part.empty()) return true;
    if (part == "." || part == "..") return false;
    path += "/" + part;
    part.clear();
    ++parts;
    return true;
  };
  for (char c : subKey) {
    if (c == '\\' || c == '/') {
      if (!flush()) return "";
    } else if (c == '\0') {
      return "";
    } else {
      part += c;
    }
  }
  // The last part has no separator behind it, so it is added here.
  if (!flush() || parts == 0) return "";
  return path + ".ini";
}

std::string EscapeSetting(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Escaping line breaks and '=' keeps each entry on one line, with its first '=' dividing name
    // from value: the name "a=b" is written as "a\eb". The backslash is doubled so that it reads
    // back as itself.
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '=') out += "\\e";
    else out += c;
  }
  return out;
}

std::string UnescapeSetting(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    // A character with no special meaning stands for itself, which also turns a doubled backslash
    // back into one.
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 'e' ? '=' : c;
  }
  return out;
}

std::map<std::string, std::string> ReadSettings(const std::string& path) {
  std::map<std::string, std::string> values;
  // A file that cannot be opened gives an empty map. Lines without '=' are ignored, and the last
  // of several equal names wins.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[UnescapeSetting(line.substr(0, eq))] = UnescapeSetting(line.substr(eq + 1));
  }
  return values;
}

bool WriteSettings(const std::string& path, const std::map<std::string, std::string>& values) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  if (error) return false;
  // The new content goes to a neighbouring file and replaces the old one by rename, so a failed
  // write leaves the previous settings in place.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (const auto& [name, value] : values) out << EscapeSetting(name) << '=' << EscapeSetting(value) << '\n';
    // Brings buffered write errors, such as a full disk, into the stream's state before it is
    // tested.
    out.flush();
    if (!out) {
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string LanguageText(std::string_view text, const UtilsSettings& settings) {
  int count = 0;
  CountAndLastBarPart(text, count);
  // The count of bars is the highest part index: with "Yes|Ja", language 1 gives "Ja", and
  // language 2 falls back to "Yes".
  return GetBarPart(text, settings.LanguageIndex <= count ? settings.LanguageIndex : 0);
}

void UtilsCreate() {
  UtilsSettings& s = Utils();
  s.LanguageIndex = 0;
  // With an error code the call does not throw for an unreadable folder; StartFolder is then
  // empty.
  std::error_code error;
  s.StartFolder = std::filesystem::current_path(error).string();
}

bool RegWriteString(bool, std::string_view subKey, std::string_view name, std::string_view value) {
  const std::string path = SettingsPath(subKey);
  if (!path.empty()) {
    // Loads the other names first, because the file is written back as a whole and they would be
    // lost otherwise.
    std::map<std::string, std::string> values = ReadSettings(path);
    values[std::string(name)] = std::string(value);
    if (WriteSettings(path, values)) return true;
  }
  Prompts().ShowMessage("Cannot write to registry...");
  return false;
}

std::string RegReadString(bool, std::string_view subKey, std::string_view name) {
  const std::string path = SettingsPath(subKey);
  if (path.empty()) return "";
  std::error_code error;
  if (!std::filesystem::exists(path, error) && !error) WriteSettings(path, {});  // opening the key creates it
  const std::map<std::string, std::string> values = ReadSettings(path);
  auto it = values.find(std::string(name));
  // A missing name and a stored empty value both come back as "".
  return it == values.end() ? "" : it->second;
}

std::string WrenExceptionText(bool incident, std::string_view message) {
  const std::string m(message);
  if (!incident)
    return "Wrenware Program Information...\r\rMessage: " + m + "\r" + "Code:  " + "\r\r" +
           "Select OK to close this window." + "\r";
  return "Wrenware Program Incident...\r\rError message: " + m + "\r" + "Error code:  " + "\r\r" +
         "PLEASE report back the exact actions you took" + "\r" + "immediately before this error occurred." + "\r\r" +
         "Select YES if you want to close all open windows" + "\r" + "and return to the main menu" + "\r\r" +
         "Select NO if you just want to close this dialog" + "\r" + "and continue program execution";
}

bool CheckComCtlVersion(int major, int minor) {
  if (major > 4 || minor >= 50) return true;
  Prompts().ShowWarningDlg("Your Windows' library file:\rCOMCTL32.DLL current version is " + std::to_string(major) +
                           "." + std::to_string(minor) + "." + "\r\r" +
                           "You need to download a newer version from Microsoft" + "\r" +
                           "or copy it from a computer with MS Office or" + "\r" +
                           "at least MS Internet Explorer 4.0 installed");
  return false;
}

bool CheckEnvironment(const ScreenEnvironment& e) {
  // Each check clears this flag and carries on, so one run shows all the warnings that apply.
  bool ok = true;
  if (e.ScreenWidth < 800) {
    Prompts().ShowWarningDlg(
        "Your screen's resolution should be set to at least\r800x600 to view the forms in this application "
        "without\rdistortion.\r\rYou may alter your screen's resolution from:\rControl Panel / Display / Settings / "
        "Desktop Area.");
    ok = false;
  }
  if (e.PixelsPerInch != 96) {
    Prompts().ShowWarningDlg(
        "Your screen's font size is not the standard\r\"Small fonts\".  This application requires the\rdisplay "
        "setting: \"Small fonts\".\r\rYou may alter this setting from:\rControl Panel / Display / Settings / Font "
        "Size.");
    ok = false;
  }
  if (!e.HasDefaultPrinter) {
    Prompts().ShowWarningDlg(
        "Windows has NO default printer installed!\r\rPlease install or select a default printer\rto avoid problems "
        "when creating reports.");
    ok = false;
  }
  // The version check stands on the left of && so that it runs, and can warn, even when an earlier
  // check has failed.
  return CheckComCtlVersion(e.ComCtlMajor, e.ComCtlMinor) && ok;
}

FormPlace KeepFormOnScreen(int screenWidth, int screenHeight, int left, int top, int width, int height) {
  if (left + width > screenWidth) left = screenWidth - width - 1;
  if (top + height > screenHeight - 25) top = screenHeight - height - 29;
  // Comes after the right and bottom corrections, which can go negative for a form larger than the
  // screen: width 1000 on 800 gives -201, then 1.
  if (left < 0) left = 1;
  if (top < 0) top = 1;
  return {left, top};
}

void GetFileInfo(const std::string& path, int64_t& size, double& dateTime) {
  struct stat st;
  // Set before any early return: a missing path or one that is not a regular file answers -1 and
  // 0.
  size = -1;
  dateTime = 0;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  size = st.st_size;
  std::tm local{};
  const time_t seconds = st.st_mtime;
  if (!localtime_r(&seconds, &local)) return;
  double date = 0, time = 0;
  // The C library counts years from 1900 and months from 0. A leap second of 60 is cut to 59, and
  // if encoding fails the time stays 0 while the size is kept.
  if (qr::TryEncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, date) &&
      qr::TryEncodeTime(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59), 0, time))
    dateTime = qr::qrComposeDateTime(date, time);
}

}  // namespace vx
