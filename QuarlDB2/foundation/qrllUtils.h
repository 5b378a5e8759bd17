// Small free routines every engine layer uses: three-way comparisons, min and
// max, bit arrays, string splitting, the ELF hash, identifier checks, the
// command line and the engine's home folder, handle release, the registry
// of live objects, memory status, the locale and code-page lists and the
// cached format settings of a locale.
//
// State kept here: the saved command line, the registry of live objects,
// the locale and code-page lists (built once) and the format-settings cache
// (filled on first request per LCID, never emptied while the process runs).
// Everything else is stateless.
//
// Invariants:
//   - comparisons answer -1, 0 or 1 (1 when the first argument is greater);
//     floating-point comparison is a total order: NaN equals NaN and sorts
//     below every number, -0 equals +0;
//   - bit arrays are arrays of 32-bit little-endian words; bit i is bit
//     (i mod 32) of word i div 32; routines given a bit count touch only the
//     (count + 7) div 8 bytes that hold those bits;
//   - handle variables are taken out with one atomic exchange before they are
//     released, so a second release of the same variable does nothing.
#pragma once

#include "foundation/format.h"
#include "foundation/locale_table.h"
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrObject;

// ---- comparisons --------------------------------------------------------------

int qrCmpByte(uint8_t a, uint8_t b);
int qrCmpWord(uint16_t a, uint16_t b);
int qrCmpDWord(uint32_t a, uint32_t b);
int qrCmpShortInt(int8_t a, int8_t b);
int qrCmpSmallInt(int16_t a, int16_t b);
int qrCmpInt(int32_t a, int32_t b);
int qrCmpInt64(int64_t a, int64_t b);
int8_t qrCmpInt64Ref(const int64_t& a, const int64_t& b);
int qrCmpPointer(const void* a, const void* b);
int qrCmpSingle(float a, float b);
int qrCmpDouble(double a, double b);
// Byte by byte as unsigned bytes; 0 for length 0.
int qrCmpBytes(const void* a, const void* b, size_t length);
// Length-prefixed byte strings (one length byte, then the bytes) over at most
// maxLen characters: by unsigned byte value, then by length (each cut to
// maxLen).  The I form compares a-z as A-Z.
int qrCmpShortStr(const uint8_t* a, const uint8_t* b, int maxLen);
int qrCmpShortStrI(const uint8_t* a, const uint8_t* b, int maxLen);
// Byte strings (default code page) collated in the default locale.
int qrCompareStr(std::string_view a, std::string_view b);
int qrCompareText(std::string_view a, std::string_view b);
bool qrSameByteArrays(std::span<const uint8_t> a, std::span<const uint8_t> b);

// ---- minimum and maximum ------------------------------------------------------

inline uint16_t qrMaxWord(uint16_t a, uint16_t b) { return a > b ? a : b; }
inline uint32_t qrMinDWord(uint32_t a, uint32_t b) { return a < b ? a : b; }
inline uint32_t qrMaxDWord(uint32_t a, uint32_t b) { return a > b ? a : b; }
inline int32_t qrMinInt(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t qrMaxInt(int32_t a, int32_t b) { return a > b ? a : b; }
inline int64_t qrMinInt64(int64_t a, int64_t b) { return a < b ? a : b; }
inline int64_t qrMaxInt64(int64_t a, int64_t b) { return a > b ? a : b; }

// ---- bit arrays ----------------------------------------------------------------

void qrClearBits(void* bits, int bitCount);
void qrSetAllBits(void* bits, int bitCount);
void qrClearBit(void* bits, int index);
void qrSetBit(void* bits, int index);
bool qrIsBitSet(const void* bits, int index);
// The index of the first 0 bit below count, or -1.
int qrFirstClearBit(const void* bits, int count);
// target := target or source over the bytes of bitCount bits.
void qrOrBits(void* target, const void* source, int bitCount);

// ---- strings and bytes ------------------------------------------------------------

// 0 when part occurs in text, else -1 (also for an empty part).
int qrStrContains(std::string_view text, std::string_view part);
// Splits at the first character of text that is in charSet: before is the
// text before it, after the text after it; without one, before is the whole
// text and after is empty.
void qrSplitAtChars(std::string_view text, std::string_view charSet, std::string& before, std::string& after);
void qrBytesToWords(const uint8_t* bytes, uint16_t* words, size_t count);
void qrSwapBytes16(uint16_t* values, size_t count);
uint32_t qrElfHash(const void* buffer, size_t length);
// Not empty and none of " * . / : < > ? \ |.
bool qrIsValidFileName(std::string_view name);

// The platform's time stamp (day number, milliseconds of the day) belongs
// to the date-time module; the record is built wherever that type is known.
struct TTimeStamp;
template <class T = TTimeStamp>
T qrMakeTimeStamp(int32_t date, int32_t time) {
  T ts{};
  ts.Date = date;
  ts.Time = time;
  return ts;
}

// ---- identifiers -------------------------------------------------------------------

constexpr size_t qrMaxIdentifierLength = 128;

// One of the 81 characters a table, field, index or alias name may hold.
bool qrIsIdentifierChar(char c);
// 0 when name is a valid identifier; otherwise records the pending error
// (errorCode with the reason after the origin marker) and answers errorCode.
[[nodiscard]] int32_t qrCheckIdentifier(std::string_view name, int32_t errorCode, bool allowEmpty, bool allowReserved);
// A valid name made from text: cut to 128 characters, leading and trailing
// blanks and characters outside the set replaced by '_'.
std::string qrMakeIdentifier(std::string_view text);

// ---- command line and folders ----------------------------------------------------

// Saves the program's parameters (argv[1..]); until it is called the
// parameters are read from /proc/self/cmdline.
void qrSetCommandLine(int argc, const char* const* argv);
void qrSetCommandLineParams(std::vector<std::string> params);
// The first parameter that starts with '-' or '/' followed by the switch
// (ASCII case ignored) decides: true with the text after ':' when it goes on
// with ':' and at least one character, else false.
bool qrGetCmdLineSwitchValue(std::string_view switchName, std::string& value);

// Folder ids of the system's special folders that have a place here.
constexpr int qrCSIDL_PERSONAL = 0x0005;
constexpr int qrCSIDL_APPDATA = 0x001A;
constexpr int qrCSIDL_LOCAL_APPDATA = 0x001C;
constexpr int qrCSIDL_COMMON_APPDATA = 0x0023;
// The folder with a trailing '/', created when missing; empty for an unknown
// id or when it cannot be created.  Application data folders follow the XDG
// base directories (XDG_DATA_HOME, XDG_CONFIG_HOME, else under $HOME).
std::string qrGetSpecialFolder(int folderId);
// Every escape character (blank # % * + : < > [ \ ] and bytes below 32 or
// above 127) as '%' and two upper-case hex digits.
std::string qrEscapePath(std::string_view text);
// The engine's home folder with a trailing '/': the XDG data folder, then
// subDir ('\' read as '/'), then the value of the "CONFIG" switch or the
// executable's folder escaped into one name.  Created with its parents;
// failure raises Exception "Could not create App Home Directory: <path>".
std::string qrGetAppHomeDir(std::string_view subDir);
// The same folder rooted at the XDG configuration folder ($XDG_CONFIG_HOME
// when absolute, else ~/.config): where settings files live.  Failure raises
// Exception "Could not create App Config Directory: <path>".
std::string qrGetAppConfigDir(std::string_view subDir);

// ---- handles and system --------------------------------------------------------------

// A mapped view: address and length, as munmap needs both.
struct TqrMappedView {
  void* Address = nullptr;
  size_t Length = 0;
};
// Each takes the value out of its variable with one atomic exchange (leaving
// nullptr / 0, or -1 for qrCloseHandleAndInvalidate) and releases what was
// there when it was real (not 0 and not -1); a failing system call raises the
// operating-system error with the action "[unknown]".
void qrUnmapViewAndNil(TqrMappedView& view);
void qrCloseHandleAndNil(int& handle);
void qrCloseHandleAndInvalidate(int& handle);
// For an eventfd: signals it (adds 1), then closes it.
void qrSignalAndCloseHandle(int& eventHandle);

// Process privileges do not exist here: answers false with errno ENOTSUP.
bool qrEnablePrivilege(std::string_view name, bool enable);

// The registry of live objects.  qrIsObjectPointer answers from it and never
// reads the memory it is given.
void qrRegisterObjectPointer(TqrObject* obj);
void qrUnregisterObjectPointer(TqrObject* obj);
bool qrIsObjectPointer(const void* p, TqrObject** obj = nullptr);

// The system's extended memory status, in bytes.
struct TqrMemoryStatusEx {
  uint32_t dwLength = sizeof(TqrMemoryStatusEx);
  uint32_t dwMemoryLoad = 0;  // percent of physical memory in use
  uint64_t ullTotalPhys = 0;
  uint64_t ullAvailPhys = 0;
  uint64_t ullTotalPageFile = 0;  // physical memory plus swap
  uint64_t ullAvailPageFile = 0;
  uint64_t ullTotalVirtual = 0;  // the process's user address space
  uint64_t ullAvailVirtual = 0;
  uint64_t ullAvailExtendedVirtual = 0;
};
bool qrGlobalMemoryStatusEx(TqrMemoryStatusEx& status);

// Kernel objects shared between sessions are named with this prefix; Linux
// has no session namespaces, so it is empty.
const std::string& qrGlobalObjectNamePrefix();

// ---- locales and code pages --------------------------------------------------------------

struct TqrNameNumber {
  std::string Name;
  int32_t Number;
};

// Sorted by name (collated, case ignored), built once.
const std::vector<TqrNameNumber>& qrLocaleList();
const std::vector<TqrNameNumber>& qrCodePageList();
bool qrIsValidLocale(LCID lcid);
bool qrIsValidCodePage(uint32_t codePage);
// The number of a name (case ignored), or -1.
int32_t qrLocaleByName(std::string_view name);
int32_t qrCodePageByName(std::string_view name);
// The name, or "<Unknown>".
std::u16string qrLocaleName(LCID lcid);
std::u16string qrCodePageName(uint32_t codePage);
// The locale's default ANSI code page, or 0.
uint32_t qrLocaleAnsiCodePage(LCID lcid);
// The format settings of a locale, built on first use and kept; the
// reference stays valid for the life of the process.
const TFormatSettings& qrGetFormatSettings(LCID lcid);

}  // namespace qr
