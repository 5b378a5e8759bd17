/*
 * Converts text between byte strings in a Windows code page and UTF-16, with helpers that check,
 * measure, cut, quote, scan and case-map such text. Conversions first resolve the code page, then
 * take a direct copy for pure ASCII text where the page allows it, and otherwise use a per-thread
 * ICU converter that is sized first and filled second. The public conversion routines are thin
 * wrappers that pass their own name down, so a raised operating-system error tells which routine,
 * call and step failed. The cutting helpers share those converters and keep a character whole when
 * a limit falls inside it.
 */
#include "foundation/qrllWideString.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/locale_services.h"
#include "foundation/qrllExceptions.h"
#include <algorithm>
#include <cerrno>
#include <memory>
#include <type_traits>
#include <unicode/ucnv.h>
#include <unordered_map>
#include <vector>

namespace qr {
namespace {

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// ICU converters keep state between calls, so each thread has its own set;
// opening one costs more than most conversions.
UConverter* OpenConverter(uint32_t codePage) {
  thread_local std::unordered_map<uint32_t, ConverterPtr> converters;
  auto it = converters.find(codePage);
  if (it != converters.end()) return it->second.get();
  const TqrCodePageMapping* cp = qrFindCodePage(codePage);
  if (!cp) return nullptr;
  UErrorCode st = U_ZERO_ERROR;
  ConverterPtr c(ucnv_open(cp->IcuName, &st));
  if (U_FAILURE(st) || !c) return nullptr;
  // Unicode encodings hold every character; the others write '?' for what
  // they cannot hold, in their own encoding of '?'.
  if (codePage != 65000 && codePage != qrCP_UTF8) {
    ucnv_setSubstString(c.get(), u"?", 1, &st);
    if (U_FAILURE(st)) return nullptr;
  }
  // The map holds owning pointers, so a converter stays at the same address when later insertions
  // rehash the map.
  return converters.emplace(codePage, std::move(c)).first->second.get();
}

// Code pages in which the bytes 0x00-0x7F are the ASCII characters, one
// byte each, and never part of a longer sequence: a text of those alone
// converts one to one, without the converter.  Most texts the engine moves
// between records and values are such texts.
bool AsciiTransparent(uint32_t codePage) { return codePage == qrCP_UTF8 || (codePage >= 1250 && codePage <= 1258); }

template <class Char>
bool AllAscii(const Char* p, ptrdiff_t count) {
  // Going through the unsigned type first makes a byte such as 0xE9 compare as 0xE9 rather than as
  // a negative char.
  for (ptrdiff_t i = 0; i < count; ++i)
    if (static_cast<uint32_t>(static_cast<std::make_unsigned_t<Char>>(p[i])) >= 0x80) return false;
  return true;
}

// Joins the parts into an action such as "qrStringToWideString/MultiByteToWideChar/1"; step 1 is
// the sizing pass and step 2 the converting pass.
[[noreturn]] void RaiseStep(std::string_view routine, std::string_view call, int step, int osError) {
  qrRaiseOSError(std::string(routine) + "/" + std::string(call) + "/" + std::to_string(step), 0, osError);
}

// Bytes to UTF-16 in two passes, sizing then converting, as the system call
// is used: a failure names its step.
TqrWideString BytesToWide(const char* bytes, ptrdiff_t count, uint32_t codePage, std::string_view routine) {
  // Empty input returns before the code page is looked at, so an unknown page goes unreported for
  // it.
  if (count <= 0) return {};
  codePage = qrResolveCodePage(codePage);
  if (AsciiTransparent(codePage) && AllAscii(bytes, count)) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    return TqrWideString(p, p + count);
  }
  UConverter* cnv = OpenConverter(codePage);
  if (!cnv) RaiseStep(routine, "MultiByteToWideChar", 1, EINVAL);
  // ICU takes 32-bit lengths. The ASCII path above has no such limit, so only text that needs the
  // converter is refused for its size.
  if (count > INT32_MAX) RaiseStep(routine, "MultiByteToWideChar", 1, EOVERFLOW);
  UErrorCode st = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(cnv, nullptr, 0, bytes, static_cast<int32_t>(count), &st);
  // With no buffer given, an overflow status is the normal answer of the sizing pass and n is then
  // the length needed; other failures are real.
  if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) RaiseStep(routine, "MultiByteToWideChar", 1, EILSEQ);
  TqrWideString out(static_cast<size_t>(n), u'\0');
  if (n == 0) return out;
  // ICU functions return at once when handed a failed status, so the overflow left by the sizing
  // pass has to be cleared before converting.
  st = U_ZERO_ERROR;
  int32_t m = ucnv_toUChars(cnv, out.data(), n, bytes, static_cast<int32_t>(count), &st);
  if (U_FAILURE(st)) RaiseStep(routine, "MultiByteToWideChar", 2, EILSEQ);
  QR_CHECK(m == n, "qrllWideString");
  return out;
}

// The reverse of BytesToWide with the same two passes. Out is the container to fill, a string or a
// byte array, and needs only a size-and-fill constructor, indexing and data().
template <class Out>
Out WideToBytes(const char16_t* chars, ptrdiff_t count, uint32_t codePage, std::string_view routine) {
  if (count <= 0) return {};
  codePage = qrResolveCodePage(codePage);
  if (AsciiTransparent(codePage) && AllAscii(chars, count)) {
    Out out(static_cast<size_t>(count), 0);
    for (ptrdiff_t i = 0; i < count; ++i) out[static_cast<size_t>(i)] = static_cast<char>(chars[i]);
    return out;
  }
  UConverter* cnv = OpenConverter(codePage);
  if (!cnv) RaiseStep(routine, "WideCharToMultiByte", 1, EINVAL);
  if (count > INT32_MAX) RaiseStep(routine, "WideCharToMultiByte", 1, EOVERFLOW);
  UErrorCode st = U_ZERO_ERROR;
  int32_t n = ucnv_fromUChars(cnv, nullptr, 0, chars, static_cast<int32_t>(count), &st);
  if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) RaiseStep(routine, "WideCharToMultiByte", 1, EILSEQ);
  Out out(static_cast<size_t>(n), 0);
  if (n == 0) return out;
  st = U_ZERO_ERROR;
  int32_t m = ucnv_fromUChars(cnv, reinterpret_cast<char*>(out.data()), n, chars, static_cast<int32_t>(count), &st);
  if (U_FAILURE(st)) RaiseStep(routine, "WideCharToMultiByte", 2, EILSEQ);
  QR_CHECK(m == n, "qrllWideString");
  return out;
}

}  // namespace

// Answers the offset of the lead byte of the first malformed sequence, or npos when there is none.
// A sequence cut off by the end counts as malformed: for the bytes 61 C3 the answer is 1.
size_t qrFindInvalidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the length and the range the second byte must be
    // in, which rules out overlong forms, surrogates and values past U+10FFFF.
    size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF)
      length = 2;
    else if (b == 0xE0)
      length = 3, low = 0xA0;
    else if (b == 0xED)
      length = 3, high = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF)
      length = 3;
    else if (b == 0xF0)
      length = 4, low = 0x90;
    else if (b >= 0xF1 && b <= 0xF3)
      length = 4;
    else if (b == 0xF4)
      length = 4, high = 0x8F;
    else
      return i;
    // The length test comes first, so the second byte is read only when the whole sequence lies
    // inside the text.
    if (i + length > n || p[i + 1] < low || p[i + 1] > high) return i;
    for (size_t k = 2; k < length; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
    i += length;
  }
  return std::string_view::npos;
}

std::string qrInvalidUtf8StatementText(std::string_view s, size_t bad, int& line, int& column) {
  const std::string_view before = s.substr(0, std::min(bad, s.size()));
  const size_t lineStart = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  line = static_cast<int>(std::count(before.begin(), before.end(), '\n')) + 1;
  column = static_cast<int>(qrUtf8ToWide(before.substr(lineStart)).size()) + 1;
  return Format("Invalid UTF-8 in the statement text at line %d pos %d (byte %d)",
                {line, column, static_cast<int64_t>(bad)});
}

uint32_t qrDefaultCodePage() { return qrDefaultAnsiCodePage; }

// Turns the two placeholder values into the default page and leaves other values alone.
// OpenConverter and AsciiTransparent expect a page that has been through here.
uint32_t qrResolveCodePage(uint32_t codePage) {
  return codePage == qrCP_ACP || codePage == qrCP_THREAD_ACP ? qrDefaultCodePage() : codePage;
}

TqrWideString qrStringToWideString(std::string_view s, uint32_t codePage) {
  return BytesToWide(s.data(), static_cast<ptrdiff_t>(s.size()), codePage, "qrStringToWideString");
}

TqrWideString qrBytesToWideString(const void* bytes, ptrdiff_t count, uint32_t codePage) {
  return BytesToWide(static_cast<const char*>(bytes), count, codePage, "qrBytesToWideString");
}

// Converts in one pass into the caller's buffer and answers the units the whole text needs. A
// result greater than room means the buffer was too small and does not hold the full text. Callers
// must go by the returned length, since a terminating zero is not guaranteed.
ptrdiff_t qrBytesToWideBuffer(const void* bytes, ptrdiff_t count, uint32_t codePage, char16_t* out, ptrdiff_t room) {
  if (count <= 0) return 0;
  if (count <= room && AsciiTransparent(qrResolveCodePage(codePage)) && AllAscii(static_cast<const char*>(bytes), count)) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::copy(p, p + count, out);
    return count;
  }
  UConverter* cnv = OpenConverter(qrResolveCodePage(codePage));
  if (!cnv) RaiseStep("qrBytesToWideBuffer", "MultiByteToWideChar", 1, EINVAL);
  if (count > INT32_MAX || room > INT32_MAX) RaiseStep("qrBytesToWideBuffer", "MultiByteToWideChar", 1, EOVERFLOW);
  UErrorCode st = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(cnv, out, static_cast<int32_t>(room), static_cast<const char*>(bytes),
                                  static_cast<int32_t>(count), &st);
  if (st != U_BUFFER_OVERFLOW_ERROR && st != U_STRING_NOT_TERMINATED_WARNING && U_FAILURE(st))
    RaiseStep("qrBytesToWideBuffer", "MultiByteToWideChar", 1, EILSEQ);
  return n;
}

std::string qrWideStringToString(std::u16string_view s, uint32_t codePage) {
  return WideToBytes<std::string>(s.data(), static_cast<ptrdiff_t>(s.size()), codePage, "qrWideStringToString");
}

void qrWideStringToString(std::u16string_view s, uint32_t codePage, TqrDynByteArray& out) {
  out = WideToBytes<TqrDynByteArray>(s.data(), static_cast<ptrdiff_t>(s.size()), codePage, "qrWideStringToString");
}

TqrDynByteArray qrWideStringBufferToBytes(const char16_t* chars, ptrdiff_t count, uint32_t codePage) {
  return WideToBytes<TqrDynByteArray>(chars, count, codePage, "qrWideStringBufferToBytes");
}

std::string qrWideStringBufferToString(const char16_t* chars, ptrdiff_t count, uint32_t codePage) {
  return WideToBytes<std::string>(chars, count, codePage, "qrWideStringBufferToString");
}

// ICU counts the bytes per UTF-16 unit, not per character: UTF-8 gives 3, and a four-byte
// character is covered because it takes two units.
int qrCodePageMaxCharSize(uint32_t codePage) {
  UConverter* cnv = OpenConverter(qrResolveCodePage(codePage));
  if (!cnv) qrRaiseOSError("qrCodePageMaxCharSize/GetCPInfo", 0, EINVAL);
  return ucnv_getMaxCharSize(cnv);
}

// Answers how many UTF-16 units were encoded, while out receives their bytes. With "aéb" in UTF-8
// and room 2, "a" takes one byte and "é" would make three, so out is "a" and the result 1.
ptrdiff_t qrWideToBytesFitting(const char16_t* chars, ptrdiff_t count, uint32_t codePage, ptrdiff_t room,
                               std::string& out) {
  out.clear();
  if (count <= 0 || room <= 0) return 0;
  out = WideToBytes<std::string>(chars, count, codePage, "qrWideToBytesFitting");
  if (static_cast<ptrdiff_t>(out.size()) <= room) return count;
  // Too long: walk the characters once, each encoded on its own, and stop
  // before the first whose bytes do not fit.
  std::string kept;
  ptrdiff_t i = 0;
  while (i < count) {
    // A high surrogate followed by a low one is taken as a single step, since half a pair cannot
    // be encoded on its own.
    const ptrdiff_t n = i + 1 < count && chars[i] >= 0xD800 && chars[i] <= 0xDBFF && chars[i + 1] >= 0xDC00 &&
                                chars[i + 1] <= 0xDFFF
                            ? 2
                            : 1;
    const std::string piece = WideToBytes<std::string>(chars + i, n, codePage, "qrWideToBytesFitting");
    if (static_cast<ptrdiff_t>(kept.size() + piece.size()) > room) break;
    kept += piece;
    i += n;
  }
  out = std::move(kept);
  return i;
}

// Answers the largest cut not beyond limit that does not split a character. It walks from the
// start because a byte in the middle of multi-byte text does not always show where its character
// began. For "aé" in UTF-8 with limit 2, the steps end at 1 and 3, so the cut is 1.
ptrdiff_t qrWholeCharBytes(const void* bytes, ptrdiff_t count, uint32_t codePage, ptrdiff_t limit) {
  if (limit >= count) return count < 0 ? 0 : count;
  if (limit <= 0) return 0;
  UConverter* cnv = OpenConverter(qrResolveCodePage(codePage));
  if (!cnv) RaiseStep("qrWholeCharBytes", "MultiByteToWideChar", 1, EINVAL);
  if (ucnv_getMaxCharSize(cnv) == 1) return limit;
  // Step over one character at a time; the last step that ends at or before
  // limit is the cut.
  const char* begin = static_cast<const char*>(bytes);
  const char* end = begin + count;
  const char* at = begin;
  // ucnv_getNextUChar carries state from call to call, so the shared converter is reset before the
  // walk, and again after it because the walk can stop midway.
  ucnv_resetToUnicode(cnv);
  while (at < end) {
    const char* next = at;
    UErrorCode st = U_ZERO_ERROR;
    (void)ucnv_getNextUChar(cnv, &next, end, &st);
    if (next <= at) next = at + 1;  // an error that consumed nothing still moves on
    if (next - begin > limit) break;
    at = next;
  }
  ucnv_resetToUnicode(cnv);
  return at - begin;
}

// Steps back by one when the cut would part a surrogate pair. Reading chars[limit] is in range
// because limit is below count here.
ptrdiff_t qrWholeCharUnits(const char16_t* chars, ptrdiff_t count, ptrdiff_t limit) {
  if (limit >= count) return count < 0 ? 0 : count;
  if (limit <= 0) return 0;
  const char16_t last = chars[limit - 1];
  return last >= 0xD800 && last <= 0xDBFF && chars[limit] >= 0xDC00 && chars[limit] <= 0xDFFF ? limit - 1 : limit;
}

uint32_t qrCodePageFromLocale(LCID locale) {
  uint32_t cp = qrLocaleDefaultAnsiCodePage(locale);
  return cp != 0 ? cp : qrDefaultCodePage();
}

// Doubles each quote inside the text and adds one at both ends, so a"b becomes "a""b". Counting
// the quotes first lets one reservation cover the result.
std::u16string qrWideQuotedStr(std::u16string_view s, char16_t quote) {
  size_t quotes = 0;
  for (char16_t c : s)
    if (c == quote) ++quotes;
  std::u16string out;
  out.reserve(s.size() + quotes + 2);
  out += quote;
  for (char16_t c : s) {
    out += c;
    if (c == quote) out += quote;
  }
  out += quote;
  return out;
}

const char16_t* qrWideStrScan(const char16_t* text, char16_t c) {
  if (!text) return nullptr;
  for (;; ++text) {
    // The match is tested before the terminator, so searching for character 0 finds the end of the
    // text instead of answering nullptr.
    if (*text == c) return text;
    if (*text == 0) return nullptr;
  }
}

const char16_t* qrWideStrEnd(const char16_t* text) {
  if (!text) return nullptr;
  while (*text) ++text;
  return text;
}

std::u16string qrWideLCMapStringW(std::u16string_view source, LCID locale, uint32_t flags) {
  if (source.empty()) return {};
  std::u16string out;
  if (!qrLCMapStringW(locale, flags, source, out)) qrRaiseOSError("qrWideLCMapStringW/LCMapStringW/1", 0, errno);
  return out;
}

// Passes the text through the locale's ANSI page both before and after mapping, so characters that
// page cannot hold come out as '?', including those the mapping itself produces.
std::u16string qrWideLCMapStringA(std::u16string_view source, LCID locale, uint32_t flags) {
  if (source.empty()) return {};
  uint32_t cp = qrCodePageFromLocale(locale);
  std::string bytes = qrWideStringToString(source, cp);
  std::u16string out;
  if (!qrLCMapStringW(locale, flags, qrStringToWideString(bytes, cp), out))
    qrRaiseOSError("qrWideLCMapStringA/LCMapStringA/1", 0, errno);
  return qrStringToWideString(qrWideStringToString(out, cp), cp);
}

const TqrWideLCMapStringFunc qrWideLCMapString = &qrWideLCMapStringW;

}  // namespace qr
