// The application framework's shared utilities: amount formatting with
// number masks, decimal rounding, and the small text operations every form
// and report of the application uses.
//
// The settings below are process-wide, as the forms share them: the payroll
// sets a blank for thousands, a comma for decimals and whole francs when its
// data module starts.  Everything here is plain arithmetic and text; no
// dialogs, no engine.
//
// Texts are byte strings: only ASCII bytes are interpreted and every other
// byte passes through, so code page 1252 and UTF-8 texts alike are safe,
// except in CapitalizeFirst, which knows the letters of code page 1252.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

struct UtilsSettings {
  std::string AmountMask = "###,###,###";  // mask of FormatAmount
  double AmountScale = 1.0;                // factor FormatAmount applies first
  int AmountDecimals = 0;                  // decimals the application keeps
  std::string ThousandSeparator = ",";     // put between groups of three digits
  std::string DecimalSeparator = ".";      // put before the decimals
  int LanguageIndex = 0;                   // 0 English, 1 French, ...
  std::string StartFolder;                 // where backups and restores return to
};

// The process-wide settings (one per program, as the forms share them).
UtilsSettings& Utils();

// The value formatted with a number mask: '#' an optional digit, '0' a
// forced one, ',' (anywhere in the integer part) groups digits by three,
// '.' starts the decimals; characters before the first and after the last
// mask character are copied.  Halves round away from zero; nothing is
// padded; a value whose digits are all optional and zero gives "".
std::string FormatWithMask(std::string_view mask, double value, const UtilsSettings& settings = Utils());
// The value times AmountScale through AmountMask.
std::string FormatAmount(double value, const UtilsSettings& settings = Utils());
// FormatAmount without surrounding blanks.
std::string FormatAmountTrimmed(double value, const UtilsSettings& settings = Utils());

// 0 stays 0 and a whole number is returned unchanged; otherwise the value
// rounded to `digits` decimals, halves to the even neighbour.
double RoundToDigits(int digits, double value);

// Keeps only '-', the digits and the decimal separator; "" and "-" become "0".
std::string CleanNumberString(std::string_view text, const UtilsSettings& settings = Utils());

// The n-th part (from 0) of the text split at the separator, trimmed; "" past
// the last part.
std::string GetTextPart(std::string_view text, std::string_view separator, int n);
// The number of separators, and the trimmed text after the last one.
std::string CountAndLastPart(std::string_view text, std::string_view separator, int& count);
std::string GetBarPart(std::string_view text, int n);
std::string CountAndLastBarPart(std::string_view text, int& count);
// The n-th "|" part of every line of the list.
std::vector<std::string> SplitListPart(const std::vector<std::string>& list, int n);
// first + separator + second, or second alone when first is empty.
std::string JoinWithSeparator(std::string_view first, std::string_view separator, std::string_view second);
// The text with its first character upper case (ASCII and code page 1252 letters).
std::string CapitalizeFirst(std::string_view text);
// Blanks and control characters removed from both ends.
std::string Trim(std::string_view text);

// A multilingual text ("English|Français|..."): the part LanguageIndex
// selects, the first part when the text has no such part.
std::string LanguageText(std::string_view text, const UtilsSettings& settings = Utils());

// Starts the utilities: language 0 and the current folder as StartFolder.
void UtilsCreate();

// Settings kept per user in $XDG_CONFIG_HOME/Wrenware/SUBKEY.ini (else
// ~/.config/Wrenware/...); a "\" in the sub-key makes folders.  One
// name=value line per value, UTF-8, the file replaced atomically.  The
// machine-wide flag is accepted and kept in the same per-user file.
// Writing: false after "Cannot write to registry..." was shown.
bool RegWriteString(bool machineWide, std::string_view subKey, std::string_view name, std::string_view value);
// Reading a value never written gives "" (and creates the settings file).
std::string RegReadString(bool machineWide, std::string_view subKey, std::string_view name);

// The application's exception handler: the text of its dialog for an
// information (assertions and conversion errors) or an incident.
std::string WrenExceptionText(bool incident, std::string_view message);

// The start-up checks, each a warning dialog; false when any warned.
struct ScreenEnvironment {
  int ScreenWidth = 1024;
  int PixelsPerInch = 96;
  bool HasDefaultPrinter = true;
  int ComCtlMajor = 6, ComCtlMinor = 0;
};
bool CheckEnvironment(const ScreenEnvironment& environment);
// The common-controls check alone: false after its warning.
bool CheckComCtlVersion(int major, int minor);

// A form moved back onto the screen: right edge past the screen to screen
// width - width - 1, bottom past screen height - 25 to screen height -
// height - 29, a negative left or top to 1.
struct FormPlace {
  int Left, Top;
};
FormPlace KeepFormOnScreen(int screenWidth, int screenHeight, int left, int top, int width, int height);

// Size and modification date-time of a file (hidden and read-only ones too);
// -1 and 0 when there is none.
void GetFileInfo(const std::string& path, int64_t& size, double& dateTime);

}  // namespace vx
