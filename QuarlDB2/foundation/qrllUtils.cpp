/*
 * Gathers the engine's small helpers: three-way comparisons, bit arrays, byte and identifier
 * handling, command line and folders, handle closing, memory figures and locale data. The
 * application folders tie several of them together: an XDG root, a sub-folder and the CONFIG
 * switch or the executable's folder form a path that is then created. State shared across the
 * process includes the command line parameters behind gCmdLineLock, the name lists built on first
 * use and the format settings cache behind its own padlock. Parameters set by qrSetCommandLine
 * affect later lookups only, so they should be set before the first folder is asked for.
 */
#include "foundation/qrllUtils.h"
#include "foundation/class_info.h"
#include "foundation/locale_services.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllFastFillChar.h"
#include "foundation/qrllList.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/qrllSync.h"
#include "foundation/qrllWideString.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <unordered_map>

namespace qr {
namespace {

// Compares instead of subtracting, so operands far apart, such as the smallest and the largest
// int64, cannot overflow into the wrong sign.
template <class T>
int Cmp(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Gives NaN a fixed place, equal to another NaN and below every number, because plain < and > are
// both false for it and would make it equal to everything, which breaks sorting.
template <class F>
int CmpFloat(F a, F b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? -1 : 1);
  return Cmp(a, b);  // -0 == +0 already
}

// Works on strings whose byte 0 is the length and whose text starts at byte 1. Both lengths are
// cut to maxLen, so bytes beyond it never count, and when the common part is equal the shorter
// string comes first.
int CmpShort(const uint8_t* a, const uint8_t* b, int maxLen, bool ignoreCase) {
  if (maxLen < 0) maxLen = 0;
  int la = std::min<int>(a[0], maxLen), lb = std::min<int>(b[0], maxLen);
  int n = std::min(la, lb);
  for (int i = 1; i <= n; ++i) {
    uint8_t x = a[i], y = b[i];
    // Only ASCII letters are folded, and to upper case, which affects order as well as equality:
    // 'a' (97) sorts after '_' (95) when case counts, but as 'A' (65) before it when case is
    // ignored.
    if (ignoreCase) {
      if (x >= 'a' && x <= 'z') x = static_cast<uint8_t>(x - 32);
      if (y >= 'a' && y <= 'z') y = static_cast<uint8_t>(y - 32);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return Cmp(la, lb);
}

// Rounds up to whole bytes, so 9 bits take 2. The cast comes before the addition so that a count
// near the int limit does not overflow.
size_t BitBytes(int bitCount) { return bitCount <= 0 ? 0 : (static_cast<size_t>(bitCount) + 7) / 8; }

}  // namespace

int qrCmpByte(uint8_t a, uint8_t b) { return Cmp(a, b); }
int qrCmpWord(uint16_t a, uint16_t b) { return Cmp(a, b); }
int qrCmpDWord(uint32_t a, uint32_t b) { return Cmp(a, b); }
int qrCmpShortInt(int8_t a, int8_t b) { return Cmp(a, b); }
int qrCmpSmallInt(int16_t a, int16_t b) { return Cmp(a, b); }
int qrCmpInt(int32_t a, int32_t b) { return Cmp(a, b); }
int qrCmpInt64(int64_t a, int64_t b) { return Cmp(a, b); }
int8_t qrCmpInt64Ref(const int64_t& a, const int64_t& b) { return static_cast<int8_t>(Cmp(a, b)); }
int qrCmpPointer(const void* a, const void* b) {
  return Cmp(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
}
int qrCmpSingle(float a, float b) { return CmpFloat(a, b); }
int qrCmpDouble(double a, double b) { return CmpFloat(a, b); }

int qrCmpBytes(const void* a, const void* b, size_t length) {
  if (length == 0) return 0;
  int r = std::memcmp(a, b, length);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int qrCmpShortStr(const uint8_t* a, const uint8_t* b, int maxLen) { return CmpShort(a, b, maxLen, false); }
int qrCmpShortStrI(const uint8_t* a, const uint8_t* b, int maxLen) { return CmpShort(a, b, maxLen, true); }

// The comparison's results 1, 2 and 3 for less, equal and greater become -1, 0 and 1 by taking off
// 2. The order is that of the default locale, not of the bytes.
int qrCompareStr(std::string_view a, std::string_view b) {
  return qrCompareStringW(qrGetDefaultLCID(), 0, qrStringToWideString(a), qrStringToWideString(b)) - 2;
}

int qrCompareText(std::string_view a, std::string_view b) {
  return qrCompareStringW(qrGetDefaultLCID(), NORM_IGNORECASE, qrStringToWideString(a), qrStringToWideString(b)) -
         2;
}

bool qrSameByteArrays(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The test for empty keeps memcmp from being handed the null data pointer an empty span may
  // have.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// ---- bit arrays ------------------------------------------------------------

void qrClearBits(void* bits, int bitCount) { qrFillChar(bits, static_cast<ptrdiff_t>(BitBytes(bitCount)), 0); }
// Fills whole bytes: for 10 bits all 16 bits of the two bytes are set, so readers must check the
// bit count themselves, as qrFirstClearBit does.
void qrSetAllBits(void* bits, int bitCount) { qrFillChar(bits, static_cast<ptrdiff_t>(BitBytes(bitCount)), 0xFF); }

// On a little-endian machine bit (i mod 32) of word i div 32 is bit (i mod 8)
// of byte i div 8, so single bits are reached bytewise, without alignment.
void qrClearBit(void* bits, int index) {
  static_cast<uint8_t*>(bits)[index >> 3] &= static_cast<uint8_t>(~(1u << (index & 7)));
}
void qrSetBit(void* bits, int index) { static_cast<uint8_t*>(bits)[index >> 3] |= static_cast<uint8_t>(1u << (index & 7)); }
// Bit 10 is bit 2 of byte 1 (10 >> 3 = 1, 10 & 7 = 2). The index is not checked here nor in the
// setters; it must be non-negative and inside the array.
bool qrIsBitSet(const void* bits, int index) {
  return (static_cast<const uint8_t*>(bits)[index >> 3] >> (index & 7)) & 1;
}

int qrFirstClearBit(const void* bits, int count) {
  if (count <= 0) return -1;
  const uint8_t* p = static_cast<const uint8_t*>(bits);
  size_t bytes = BitBytes(count);
  size_t i = 0;
  // Whole words of ones are skipped 32 bits at a time.
  for (; i + 4 <= bytes; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    // Leaves i at the start of the word holding a zero bit, so the byte loop below finds it within
    // four steps; that loop also handles the last one to three bytes.
    if (w != 0xFFFFFFFFu) break;
  }
  for (; i < bytes; ++i) {
    if (p[i] == 0xFF) continue;
    // The lowest zero bit is the lowest one bit of the inverted byte. For bytes FF 03 the second
    // inverts to FC, whose lowest one is bit 2, giving 10: the answer for a count of 12, but -1
    // for a count of 10, where it is only padding.
    int bit = static_cast<int>(i * 8) + __builtin_ctz(static_cast<unsigned>(~p[i]) & 0xFFu);
    return bit < count ? bit : -1;
  }
  return -1;
}

// Merges whole bytes, so padding bits past bitCount in the last byte are merged too. Copying
// through memcpy lets both arrays start at any address.
void qrOrBits(void* target, const void* source, int bitCount) {
  uint8_t* t = static_cast<uint8_t*>(target);
  const uint8_t* s = static_cast<const uint8_t*>(source);
  size_t bytes = BitBytes(bitCount), i = 0;
  for (; i + 4 <= bytes; i += 4) {
    uint32_t a, b;
    std::memcpy(&a, t + i, 4);
    std::memcpy(&b, s + i, 4);
    a |= b;
    std::memcpy(t + i, &a, 4);
  }
  for (; i < bytes; ++i) t[i] |= s[i];
}

// ---- strings and bytes -----------------------------------------------------

int qrStrContains(std::string_view text, std::string_view part) {
  // An empty part counts as not contained, whereas find would report it at position 0.
  if (part.empty()) return -1;
  return text.find(part) != std::string_view::npos ? 0 : -1;
}

// Splits at the first character found in charSet and drops that character: "a=b=c" split at "="
// gives "a" and "b=c". The text must not point into before, which is overwritten while the rest of
// the text is still needed.
void qrSplitAtChars(std::string_view text, std::string_view charSet, std::string& before, std::string& after) {
  size_t p = text.find_first_of(charSet);
  if (p == std::string_view::npos) {
    before.assign(text);
    after.clear();
    return;
  }
  before.assign(text.substr(0, p));
  after.assign(text.substr(p + 1));
}

// Widens each byte with a zero high byte. The buffers must not overlap, since every word written
// covers two bytes.
void qrBytesToWords(const uint8_t* bytes, uint16_t* words, size_t count) {
  for (size_t i = 0; i < count; ++i) words[i] = bytes[i];
}

void qrSwapBytes16(uint16_t* values, size_t count) {
  // 0x1234 becomes 0x3412; the shift is done in int, and the cast drops the bits pushed above 16.
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<uint16_t>((values[i] >> 8) | (values[i] << 8));
}

uint32_t qrElfHash(const void* buffer, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  uint32_t h = 0;
  for (size_t i = 0; i < length; ++i) {
    h = (h << 4) + p[i];
    // The top four bits are folded back into bits 4 to 7 and then cleared, so the hash stays below
    // 2^28 and the next shift loses nothing. For "ab" the steps give 0x61, then 0x610 + 0x62 =
    // 0x672.
    uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// The dot is among the refused characters, so a name with an extension fails, as do "." and "..".
bool qrIsValidFileName(std::string_view name) {
  return !name.empty() && name.find_first_of("\"*./:<>?\\|") == std::string_view::npos;
}

// ---- identifiers -----------------------------------------------------------

bool qrIsIdentifierChar(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  // strchr also matches the terminating zero of its string, so a zero character has to be ruled
  // out first.
  return c != 0 && std::strchr(" !#$%&()+-.@[]^_{}~", c) != nullptr;
}

// Returns 0 for an accepted name; otherwise the first failing test supplies the reason handed to
// ReturnPendingError. The order matters: the empty test comes before front() and back(), which
// need at least one character, and a leading '$' is looked at only once all characters are valid.
int32_t qrCheckIdentifier(std::string_view name, int32_t errorCode, bool allowEmpty, bool allowReserved) {
  std::string reason;
  if (name.empty()) {
    if (allowEmpty) return 0;
    reason = " Empty string is not allowed.";
  } else if (name.front() == ' ' || name.back() == ' ') {
    reason = " Leading/trailing spaces are not allowed.";
  } else if (name.size() > qrMaxIdentifierLength) {
    reason = " Maximum length of 128 characters has been exceeded.";
  } else {
    auto bad = std::find_if(name.begin(), name.end(), [](char c) { return !qrIsIdentifierChar(c); });
    if (bad != name.end())
      reason = std::string(" \"") + *bad + "\" is not a valid character.";
    else if (!allowReserved && name.front() == '$')
      reason = " Reserved Identifier not allowed.";
    else
      return 0;
  }
  return EqrBaseException::ReturnPendingError(errorCode, qrOriginMarker + reason);
}

// Cuts first, so that a space left at the end by the cut is replaced as well. Inner spaces are
// valid and stay: " a b? " becomes "_a b__". Empty text stays empty and a leading '$' is kept, so
// qrCheckIdentifier may still refuse the result, depending on its flags.
std::string qrMakeIdentifier(std::string_view text) {
  std::string s(text.substr(0, qrMaxIdentifierLength));
  size_t i = 0;
  for (; i < s.size() && s[i] == ' '; ++i) s[i] = '_';
  for (; i < s.size(); ++i)
    if (!qrIsIdentifierChar(s[i])) s[i] = '_';
  for (size_t j = s.size(); j > 0 && s[j - 1] == ' '; --j) s[j - 1] = '_';
  return s;
}

// ---- command line and folders ----------------------------------------------

namespace {

std::mutex gCmdLineLock;
bool gCmdLineSaved = false;
std::vector<std::string> gCmdLine;

// The kernel separates the arguments with zero bytes; the first one, the program's own name, is
// dropped and empty arguments are kept.
std::vector<std::string> ReadProcCmdLine() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> params;
  std::string item;
  bool first = true;
  while (std::getline(f, item, '\0')) {
    if (!first) params.push_back(item);
    first = false;
  }
  return params;
}

// Hands out a copy made under the lock, so callers can walk it while another thread replaces the
// parameters.
std::vector<std::string> CmdLineParams() {
  std::lock_guard<std::mutex> g(gCmdLineLock);
  if (!gCmdLineSaved) {
    gCmdLine = ReadProcCmdLine();
    gCmdLineSaved = true;
  }
  return gCmdLine;
}

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

// An XDG base directory: the variable when it holds an absolute path, else
// the fallback under $HOME.
std::string XdgDir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && v[0] == '/') return v;
  return HomeDir() + "/" + fallback;
}

// An empty path becomes "/", the root folder.
std::string WithSlash(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

// mkdir -p; true when the folder exists afterwards.
bool ForceDirectories(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    // Each prefix is made in turn: "/a/b" yields an empty one, which is skipped, then "/a" and
    // "/a/b". EEXIST is also reported for a plain file, which is why the stat at the end decides.
    if (!cur.empty() && mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ExecutableDir() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return "/";
  // readlink writes no terminating zero, so its count sets the length. The cut below keeps the
  // last slash: "/opt/app/tool" gives "/opt/app/".
  buf.resize(static_cast<size_t>(n));
  return buf.substr(0, buf.rfind('/') + 1);
}

// One folder name from arbitrary text: escaped as a path, and '/' (which
// would open sub-folders) and a name of dots (which would climb) escaped too.
std::string FolderName(std::string_view text) {
  // qrEscapePath has already turned '%' into "%25", so a "%2F" typed in the text becomes "%252F"
  // and cannot be confused with an escaped slash.
  std::string e = qrEscapePath(text), out;
  for (char c : e) out += c == '/' ? std::string("%2F") : std::string(1, c);
  if (out.find_first_not_of('.') == std::string::npos) {
    std::string dots;
    for (size_t i = 0; i < out.size(); ++i) dots += "%2E";
    out = dots;
  }
  return out;
}

}  // namespace

void qrSetCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> params;
  for (int i = 1; i < argc; ++i) params.emplace_back(argv[i] ? argv[i] : "");
  qrSetCommandLineParams(std::move(params));
}

// Marks the parameters as saved, so CmdLineParams no longer reads them from /proc, even when the
// list is empty.
void qrSetCommandLineParams(std::vector<std::string> params) {
  std::lock_guard<std::mutex> g(gCmdLineLock);
  gCmdLine = std::move(params);
  gCmdLineSaved = true;
}

bool qrGetCmdLineSwitchValue(std::string_view switchName, std::string& value) {
  for (const std::string& p : CmdLineParams()) {
    if (p.empty() || (p[0] != '-' && p[0] != '/')) continue;
    if (p.size() < 1 + switchName.size() || !qrSameText(std::string_view(p).substr(1, switchName.size()), switchName))
      continue;
    // For "-CONFIG:main" and the switch CONFIG the colon is at position 7 and the value starts at
    // 8. At least one character must follow it; whenever the answer is false, value is left
    // untouched.
    size_t colon = 1 + switchName.size();
    if (p.size() > colon + 1 && p[colon] == ':') {
      value = p.substr(colon + 1);
      return true;
    }
    return false;
  }
  return false;
}

std::string qrGetSpecialFolder(int folderId) {
  std::string dir;
  switch (folderId) {
    case qrCSIDL_PERSONAL: dir = HomeDir(); break;
    case qrCSIDL_APPDATA: dir = XdgDir("XDG_CONFIG_HOME", ".config"); break;
    // Both identifiers lead to the same folder of the current user.
    case qrCSIDL_LOCAL_APPDATA:
    case qrCSIDL_COMMON_APPDATA: dir = XdgDir("XDG_DATA_HOME", ".local/share"); break;
    default: return {};
  }
  dir = WithSlash(dir);
  return ForceDirectories(dir) ? dir : std::string();
}

std::string qrEscapePath(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // A zero byte is caught by c < 32 before strchr could match it against the terminator. '/' and
    // '.' pass through, so whole paths keep their structure; ':' (0x3A) becomes "%3A".
    if (c < 32 || c > 127 || std::strchr(" #%*+:<>[\\]", c) != nullptr) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {

std::string AppDirUnder(const std::string& root, std::string_view subDir, const char* what) {
  std::string path = WithSlash(root);
  std::string sub(subDir);
  // Backslashes become slashes and leading slashes go, so "\Data\Logs" is appended below the root
  // as "Data/Logs/".
  std::replace(sub.begin(), sub.end(), '\\', '/');
  while (!sub.empty() && sub.front() == '/') sub.erase(sub.begin());
  if (!sub.empty()) path = WithSlash(path + sub);
  std::string config;
  // Without a CONFIG switch the executable's whole folder path becomes one folder name,
  // "/opt/app/" giving "%2Fopt%2Fapp%2F", so copies of the program in different folders keep their
  // files apart.
  path += qrGetCmdLineSwitchValue("CONFIG", config) ? FolderName(config) : FolderName(ExecutableDir());
  path = WithSlash(path);
  if (!ForceDirectories(path)) throw Exception(std::string("Could not create ") + what + ": " + path);
  return path;
}

}  // namespace

std::string qrGetAppHomeDir(std::string_view subDir) {
  return AppDirUnder(XdgDir("XDG_DATA_HOME", ".local/share"), subDir, "App Home Directory");
}

std::string qrGetAppConfigDir(std::string_view subDir) {
  return AppDirUnder(XdgDir("XDG_CONFIG_HOME", ".config"), subDir, "App Config Directory");
}

// ---- handles and system ----------------------------------------------------

void qrUnmapViewAndNil(TqrMappedView& view) {
  // The exchange hands the address to one caller only, so two threads calling at once do not unmap
  // it twice. The field is already nil if munmap then fails and raises.
  void* a = std::atomic_ref<void*>(view.Address).exchange(nullptr, std::memory_order_acq_rel);
  if (a == nullptr || a == MAP_FAILED) return;
  if (munmap(a, view.Length) != 0) qrRaiseOSErrorUnknown(errno);
}

namespace {
// Takes a descriptor already removed from its variable. Both 0 and -1 stand for no handle, since
// the callers leave one or the other behind.
void CloseTaken(int h) {
  if (h == 0 || h == -1) return;
  if (close(h) != 0) qrRaiseOSErrorUnknown(errno);
}
}  // namespace

void qrCloseHandleAndNil(int& handle) {
  CloseTaken(std::atomic_ref<int>(handle).exchange(0, std::memory_order_acq_rel));
}

void qrCloseHandleAndInvalidate(int& handle) {
  CloseTaken(std::atomic_ref<int>(handle).exchange(-1, std::memory_order_acq_rel));
}

void qrSignalAndCloseHandle(int& eventHandle) {
  int h = std::atomic_ref<int>(eventHandle).exchange(0, std::memory_order_acq_rel);
  if (h == 0 || h == -1) return;
  uint64_t one = 1;
  // An eventfd takes exactly such an eight-byte value and adds it to its counter, waking its
  // waiters.
  if (write(h, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    // Saved because close may overwrite errno before the error is raised.
    int e = errno;
    close(h);
    qrRaiseOSErrorUnknown(e);
  }
  CloseTaken(h);
}

bool qrEnablePrivilege(std::string_view, bool) {
  errno = ENOTSUP;
  return false;
}

void qrRegisterObjectPointer(TqrObject* obj) { qrLiveObjectAdd(obj); }

void qrUnregisterObjectPointer(TqrObject* obj) { qrLiveObjectRemove(obj); }

bool qrIsObjectPointer(const void* p, TqrObject** obj) {
  // The registry holds TqrObject addresses, so a hit is that object.
  TqrObject* found = qrLiveObjectContains(p) ? static_cast<TqrObject*>(const_cast<void*>(p)) : nullptr;
  // A miss clears the caller's pointer too; obj may be nil when only the answer matters.
  if (obj) *obj = found;
  return found != nullptr;
}

bool qrGlobalMemoryStatusEx(TqrMemoryStatusEx& s) {
  struct sysinfo si;
  if (sysinfo(&si) != 0) return false;
  // sysinfo reports its sizes in multiples of mem_unit; a unit of 0 is taken as single bytes.
  uint64_t unit = si.mem_unit ? si.mem_unit : 1;
  s = TqrMemoryStatusEx{};
  s.ullTotalPhys = uint64_t(si.totalram) * unit;
  s.ullAvailPhys = (uint64_t(si.freeram) + uint64_t(si.bufferram)) * unit;
  // The kernel's own estimate counts reclaimable caches too.
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kb;
  std::string rest;
  // Each round reads a name and its number, and getline discards the rest of the line, such as the
  // "kB" unit. If MemAvailable is not found, the sum of free and buffer memory stays.
  while (meminfo >> key >> kb) {
    std::getline(meminfo, rest);
    if (key == "MemAvailable:") {
      // Limiting the figure to the total keeps the unsigned load calculation below from going
      // under zero. With 4 of 16 GiB available the load is 100 - 25 = 75.
      s.ullAvailPhys = std::min<uint64_t>(kb * 1024, s.ullTotalPhys);
      break;
    }
  }
  s.ullTotalPageFile = s.ullTotalPhys + uint64_t(si.totalswap) * unit;
  s.ullAvailPageFile = s.ullAvailPhys + uint64_t(si.freeswap) * unit;
  s.dwMemoryLoad =
      s.ullTotalPhys ? static_cast<uint32_t>(100 - (s.ullAvailPhys * 100) / s.ullTotalPhys) : 0;
  s.ullTotalVirtual = 0x7FFFFFFFF000ull;  // x86-64 user address space
  uint64_t vmPages = 0;
  std::ifstream statm("/proc/self/statm");
  if (statm >> vmPages) {
    uint64_t used = vmPages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    s.ullAvailVirtual = used < s.ullTotalVirtual ? s.ullTotalVirtual - used : 0;
  }
  return true;
}

const std::string& qrGlobalObjectNamePrefix() {
  static const std::string prefix;
  return prefix;
}

// ---- locales and code pages --------------------------------------------------

namespace {

// A sorted name list that keeps the first number of a repeated name.
std::vector<TqrNameNumber> SortedNames(std::vector<TqrNameNumber> items) {
  std::vector<TqrNameNumber> out;
  for (auto& it : items) {
    // Inserting at the lower bound keeps out sorted by qrCompareText at each step, so a repeated
    // name is found right at pos and the later entry is dropped.
    auto pos = std::lower_bound(out.begin(), out.end(), it.Name, [](const TqrNameNumber& e, const std::string& n) {
      return qrCompareText(e.Name, n) < 0;
    });
    if (pos != out.end() && qrCompareText(pos->Name, it.Name) == 0) continue;
    out.insert(pos, std::move(it));
  }
  return out;
}

// Scans the whole list because it matches with qrSameText while the list is ordered by
// qrCompareText; a binary search would need both to agree.
int32_t FindByName(const std::vector<TqrNameNumber>& list, std::string_view name) {
  for (const auto& e : list)
    if (qrSameText(e.Name, name)) return e.Number;
  return -1;
}

// When several names share a number, the first in name order is returned. The pointer leads into
// the list, so the list must outlive it.
const TqrNameNumber* FindByNumber(const std::vector<TqrNameNumber>& list, int64_t number) {
  for (const auto& e : list)
    if (e.Number == number) return &e;
  return nullptr;
}

}  // namespace

const std::vector<TqrNameNumber>& qrLocaleList() {
  static const std::vector<TqrNameNumber> list = [] {
    std::vector<TqrNameNumber> items;
    for (const auto& l : qrLocaleNameMappings()) items.push_back({l.Name, static_cast<int32_t>(l.Locale)});
    return SortedNames(std::move(items));
  }();
  return list;
}

const std::vector<TqrNameNumber>& qrCodePageList() {
  static const std::vector<TqrNameNumber> list = [] {
    std::vector<TqrNameNumber> items;
    // A code page the converters cannot open is left out, as the system
    // leaves out one it cannot describe.
    for (const auto& cp : qrCodePageMappings()) {
      try {
        // A trial conversion whose result is thrown away; only whether it raises matters.
        qrStringToWideString("A", cp.CodePage);
      } catch (const EqrBaseException&) {
        continue;
      }
      items.push_back({cp.Name, static_cast<int32_t>(cp.CodePage)});
    }
    return SortedNames(std::move(items));
  }();
  return list;
}

bool qrIsValidLocale(LCID lcid) { return FindByNumber(qrLocaleList(), lcid) != nullptr; }
bool qrIsValidCodePage(uint32_t codePage) { return FindByNumber(qrCodePageList(), codePage) != nullptr; }
int32_t qrLocaleByName(std::string_view name) { return FindByName(qrLocaleList(), name); }
int32_t qrCodePageByName(std::string_view name) { return FindByName(qrCodePageList(), name); }

std::u16string qrLocaleName(LCID lcid) {
  const TqrNameNumber* e = FindByNumber(qrLocaleList(), lcid);
  return e ? qrStringToWideString(e->Name) : std::u16string(u"<Unknown>");
}

std::u16string qrCodePageName(uint32_t codePage) {
  const TqrNameNumber* e = FindByNumber(qrCodePageList(), codePage);
  return e ? qrStringToWideString(e->Name) : std::u16string(u"<Unknown>");
}

uint32_t qrLocaleAnsiCodePage(LCID lcid) { return qrLocaleDefaultAnsiCodePage(lcid); }

namespace {
// The format settings cache: the LCID in decimal -> its settings.  Both are
// made on first use and kept to the end of the process, so that a reference
// handed out stays valid also in static destructors.
std::atomic<TqrPadlock*> gFormatSettingsLock{nullptr};
TqrFastStringListCS* gFormatSettingsCache = nullptr;  // guarded by gFormatSettingsLock

// The settings of a converted LCID, made on first use.
const TFormatSettings& CachedFormatSettings(LCID lcid) {
  TqrPadlock::LazyLock(gFormatSettingsLock, TqrLockLevel::FormatSettings);
  // Unlocks on every way out, including exceptions raised while the settings are built.
  struct Unlock {
    ~Unlock() { gFormatSettingsLock.load()->Unlock(); }
  } unlock;
  if (!gFormatSettingsCache) gFormatSettingsCache = create<TqrFastStringListCS>(dupError);
  const std::string key = std::to_string(lcid);
  int32_t index;
  if (gFormatSettingsCache->Find(key, index))
    return *static_cast<const TFormatSettings*>(gFormatSettingsCache->Objects(index));
  auto settings = std::make_unique<TFormatSettings>(qrBuildFormatSettings(lcid));
  // The list gets the bare pointer while the unique_ptr still owns the object, so a failing add
  // frees it; ownership is given up only afterwards. The add cannot meet a duplicate, as the
  // search ran under the same lock.
  gFormatSettingsCache->AddObject(key, settings.get());
  return *settings.release();
}

}  // namespace

const TFormatSettings& qrGetFormatSettings(LCID lcid) {
  // Done before any lookup, so a default-locale identifier and the locale it stands for share one
  // entry.
  lcid = qrConvertDefaultLocale(lcid);
  // Every value written into a record asks, nearly always for the same
  // locale: each thread remembers its last answer, which stays valid since
  // entries are never replaced or freed.
  thread_local LCID lastLcid = 0;
  thread_local const TFormatSettings* last = nullptr;
  // last is tested as well because lastLcid starts at 0, which alone does not prove that an answer
  // was remembered.
  if (last && lastLcid == lcid) return *last;
  const TFormatSettings& found = CachedFormatSettings(lcid);
  lastLcid = lcid;
  last = &found;
  return found;
}

}  // namespace qr
