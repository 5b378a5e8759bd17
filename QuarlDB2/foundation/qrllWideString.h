// Wide strings (UTF-16) and their conversion to and from byte strings in a
// code page; locale mapping of wide text.
//
// Byte strings hold bytes in a Windows code page.  Code page 0 ("CP_ACP")
// and 3 ("CP_THREAD_ACP") stand for the process default ANSI code page, 1252
// whatever the Linux locale says, so results never depend on the machine;
// 65001 is UTF-8.  Conversions go through ICU converters.  Characters a code
// page cannot hold become '?', byte sequences that are not text in the code
// page become U+FFFD; neither is an error.  An unknown code page is an error:
// the engine's operating-system error (`qrErrOsError` (11047)) with EINVAL and an action text
// naming the routine and the step.
//
// Invariants:
//   - a source of length 0 (or below) gives an empty result without asking
//     the converter;
//   - TqrWideString is a counted array: it may hold NUL characters, and
//     every routine here works over the whole length.
#pragma once

#include "foundation/locale_table.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

using TqrWideString = std::u16string;
using TqrDynByteArray = std::vector<uint8_t>;

constexpr uint32_t qrCP_ACP = 0;
constexpr uint32_t qrCP_THREAD_ACP = 3;
constexpr uint32_t qrDefaultAnsiCodePage = 1252;
constexpr uint32_t qrCP_UTF8 = 65001;

// The code page every conversion uses for code page 0: 1252.
uint32_t qrDefaultCodePage();
// 0 and 3 give the default code page; any other number is itself.
uint32_t qrResolveCodePage(uint32_t codePage);

TqrWideString qrStringToWideString(std::string_view s, uint32_t codePage = qrCP_ACP);
TqrWideString qrBytesToWideString(const void* bytes, ptrdiff_t count, uint32_t codePage = qrCP_ACP);

// The same conversion into a caller's buffer of `room` code units, for hot
// paths that must not allocate: answers the units the text needs; when that
// is more than room, out holds nothing useful and the caller retries with
// more.
ptrdiff_t qrBytesToWideBuffer(const void* bytes, ptrdiff_t count, uint32_t codePage, char16_t* out, ptrdiff_t room);

std::string qrWideStringToString(std::u16string_view s, uint32_t codePage = qrCP_ACP);
// The byte-array form of qrWideStringToString.
void qrWideStringToString(std::u16string_view s, uint32_t codePage, TqrDynByteArray& out);
TqrDynByteArray qrWideStringBufferToBytes(const char16_t* chars, ptrdiff_t count, uint32_t codePage = qrCP_ACP);
std::string qrWideStringBufferToString(const char16_t* chars, ptrdiff_t count, uint32_t codePage = qrCP_ACP);

// The platform's counted wide string and the engine's character array are
// both UTF-16 here; these copy the same characters.
inline TqrWideString qrWideStringToCharArray(std::u16string_view s) { return TqrWideString(s); }
inline std::u16string qrCharArrayToWideString(const TqrWideString& s) { return s; }

// UTF-8 at the edges (terminal, files for people).
inline std::string qrWideToUtf8(std::u16string_view s) { return qrWideStringToString(s, qrCP_UTF8); }
inline TqrWideString qrUtf8ToWide(std::string_view s) { return qrStringToWideString(s, qrCP_UTF8); }

// The offset of the first byte of s that is not part of a well-formed UTF-8
// sequence (a stray or missing continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF), or npos when all of s is well formed.
// qrUtf8ToWide replaces such bytes; an edge that must not guess checks first.
size_t qrFindInvalidUtf8(std::string_view s);
// The refusal's text for statement text s that is not well-formed UTF-8,
// bad its first ill-formed byte (qrFindInvalidUtf8): the line and column of
// that byte (from 1, the column counting characters as the SQL tokenizer's
// positions do) and its offset.  line and column receive the place.
std::string qrInvalidUtf8StatementText(std::string_view s, size_t bad, int& line, int& column);

// The most bytes one character takes in the code page (1 for single-byte
// code pages).  An unknown code page raises the operating-system error with
// the action "qrCodePageMaxCharSize/GetCPInfo".
int qrCodePageMaxCharSize(uint32_t codePage);

// Encodes the longest prefix of whole characters of chars[0..count) whose
// bytes fit in room, in one conversion; answers the code units taken (a
// surrogate pair or a character that takes several bytes is kept or dropped
// as a whole).  out receives the bytes.
ptrdiff_t qrWideToBytesFitting(const char16_t* chars, ptrdiff_t count, uint32_t codePage, ptrdiff_t room,
                               std::string& out);
// The longest prefix of bytes[0..count), at most limit bytes, that ends on a
// character boundary of the code page.
ptrdiff_t qrWholeCharBytes(const void* bytes, ptrdiff_t count, uint32_t codePage, ptrdiff_t limit);
// The longest prefix of at most limit UTF-16 units that does not split a
// surrogate pair.
ptrdiff_t qrWholeCharUnits(const char16_t* chars, ptrdiff_t count, ptrdiff_t limit);

// The default ANSI code page of a locale, or the default code page when the
// locale is unknown.
uint32_t qrCodePageFromLocale(LCID locale);

// Quote + S with every quote character doubled + Quote, over the whole of S
// (embedded NULs included).
std::u16string qrWideQuotedStr(std::u16string_view s, char16_t quote);

// In zero-terminated text: the first occurrence of c (the terminator counts,
// so c = 0 finds it), or nullptr; the terminator.  nullptr text gives nullptr.
const char16_t* qrWideStrScan(const char16_t* text, char16_t c);
const char16_t* qrWideStrEnd(const char16_t* text);

// Locale mapping (LCMapString flags: lower/upper case, hiragana/katakana,
// half/full width, byte reversal).  An empty source gives an empty result;
// a failure raises the operating-system error with the action
// "qrWideLCMapStringW/LCMapStringW/1".  Sort keys are not a mapping here.
std::u16string qrWideLCMapStringW(std::u16string_view source, LCID locale, uint32_t flags);
// The byte-string variant: through the locale's code page and back, so only
// what that code page holds survives.
std::u16string qrWideLCMapStringA(std::u16string_view source, LCID locale, uint32_t flags);

using TqrWideLCMapStringFunc = std::u16string (*)(std::u16string_view source, LCID locale, uint32_t flags);
// The routine the locale-mapping transformer calls: the wide variant.
extern const TqrWideLCMapStringFunc qrWideLCMapString;

}  // namespace qr
