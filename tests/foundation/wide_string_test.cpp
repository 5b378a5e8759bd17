/*
 * Checks code page conversion, UTF-8 validation, UTF-16 quoting and scanning, locale mapping,
 * string folding, collation and the locale table against literal expected values. Table-driven
 * tests push each row through several overloads of one conversion, so the overloads have to agree,
 * and encoded bytes are compared as hex text to keep failures readable. One test opens ICU
 * converters itself and takes their output as the reference. Failures show up in two styles:
 * conversions and mappings throw an engine error that carries an action text, while folding and
 * comparing return false or 0. The default LCID is shared state, which one test changes and puts
 * back.
 */
#include "foundation/hex.h"
#include "foundation/locale_services.h"
#include "foundation/locale_table.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "tests/support/engine_errors.h"
#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>
#include <unicode/ucnv.h>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using qr::test::CatchEngineError;
using qr::test::ErrorOf;

namespace {

// One space goes between bytes, so the two bytes 82 and A0 give "82 A0"; an empty string gives "",
// which the row with no room in FittingEncodingKeepsWholeCharacters relies on.
std::string WideHex(std::string_view bytes) { return qr::qrBytesToHex(bytes, " "); }

}  // namespace

TEST(CodePages, EmptyInputGivesEmptyResultEvenForUnknownCodePage) {
  // No converter is asked for an empty source, so an unknown code page does
  // not fail either.
  EXPECT_TRUE(qrStringToWideString("", 12345).empty());
  EXPECT_TRUE(qrWideStringToString(u"", 12345).empty());
  // The count decides what is empty, not the text behind the pointer: "abc" with a count of 0
  // converts nothing.
  EXPECT_TRUE(qrBytesToWideString("abc", 0, 12345).empty());
  // A negative count also means empty. It does not ask for the length up to the NUL, as -1 does in
  // the Win32 conversion calls.
  EXPECT_TRUE(qrBytesToWideString("abc", -1, 12345).empty());
  EXPECT_TRUE(qrWideStringBufferToBytes(u"abc", 0, 12345).empty());
  EXPECT_TRUE(qrWideStringBufferToString(u"abc", -5, 12345).empty());
}

// Each row runs through three overloads: one returns a string, one fills a byte array and one
// takes a pointer with a count. A character the code page lacks becomes that code page's own
// question mark, 3F in 1252 but 6F in EBCDIC 37, while UTF-8 writes U+FFFD (EF BF BD) for a lone
// surrogate.
TEST(CodePages, EncodeTable) {
  struct Case {
    uint32_t cp;
    // Kept as a string object so that the row with an embedded NUL holds its three units; built
    // from a bare literal it would stop after "a". The literal with the lone surrogate is split
    // before "b" because a hex escape takes in every hex digit that follows.
    std::u16string text;
    std::string hex;
  } cases[] = {
      {0, u"A\u00e9\u20ac", "41 E9 80"},           // default = 1252
      {3, u"A\u00e9\u20ac", "41 E9 80"},           // the thread's ANSI code page is the default too
      {1252, u"\u0100x", "3F 78"},                 // not in 1252
      {1252, u"\u0081\u008d", "81 8D"},            // the five unassigned bytes round-trip
      {1251, u"\u0416\u00e9", "C6 3F"},            // Cyrillic, e-acute unrepresentable
      {1250, u"\u0159", "F8"},                     // r-caron
      {437, u"\u00e9\u2591", "82 B0"},             // OEM
      {37, u"A?\u0100", "C1 6F 6F"},               // EBCDIC writes its own '?'
      {65001, u"\u00e9\u20ac", "C3 A9 E2 82 AC"},  // UTF-8
      {65001, u"\U0001F600", "F0 9F 98 80"},       // a surrogate pair
      {65001, std::u16string(u"a\xD800" u"b"), "61 EF BF BD 62"},  // a lone surrogate
      {932, u"\u3042A", "82 A0 41"},               // Shift-JIS
      {936, u"\u4e2d", "D6 D0"},                   // GBK
      {1252, std::u16string(u"a\0b", 3), "61 00 62"},  // embedded NUL
      {1252, std::u16string(u"\xD800"), "3F"},     // a lone surrogate in a byte code page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cp);
    EXPECT_EQ(WideHex(qrWideStringToString(c.text, c.cp)), c.hex);
    TqrDynByteArray bytes;
    qrWideStringToString(c.text, c.cp, bytes);
    EXPECT_EQ(WideHex(std::string(bytes.begin(), bytes.end())), c.hex);
    // The count comes from the string's size, so the embedded NUL row still has to give 61 00 62
    // here.
    EXPECT_EQ(WideHex(qrWideStringBufferToString(c.text.data(), static_cast<ptrdiff_t>(c.text.size()), c.cp)), c.hex);
  }
}

// Decoding replaces a byte that is not UTF-8 with U+FFFD and carries on: 61 FF 62 becomes three
// units with the replacement in the middle. The five bytes that 1252 leaves unassigned decode to
// control characters of the same value, which the round trip over 256 bytes depends on.
TEST(CodePages, DecodeAndRoundTrip) {
  struct Case {
    uint32_t cp;
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {0, "\x80\xe9", u"\u20ac\u00e9"},
      {1252, "\x81\x8d\x8f\x90\x9d", u"\u0081\u008d\u008f\u0090\u009d"},
      {1251, "\xc6", u"\u0416"},
      {65001, "\xc3\xa9", u"\u00e9"},
      {65001, "a\xff" "b", u"a\uFFFDb"},  // not UTF-8
      {932, "\x82\xa0", u"\u3042"},
      {28591, "\x80", u"\u0080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cp);
    EXPECT_EQ(qrStringToWideString(c.bytes, c.cp), c.text);
    EXPECT_EQ(qrBytesToWideString(c.bytes.data(), static_cast<ptrdiff_t>(c.bytes.size()), c.cp), c.text);
  }
  // Every byte of the default code page comes back unchanged.
  std::string all;
  // The counter is an int because a byte-sized one would wrap before reaching 256 and the loop
  // would not end.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Both calls leave out the code page and so use the default. A byte that decoded to a
  // replacement character would lose its value here and break the comparison.
  EXPECT_EQ(qrWideStringToString(qrStringToWideString(all)), all);
}

TEST(CodePages, EveryListedCodePageConverts) {
  for (const auto& cp : qrCodePageMappings()) {
    SCOPED_TRACE(cp.CodePage);
    // Only a non-empty result is asked for, because the bytes of "Az09" stand for other characters
    // in an EBCDIC page, and those need not survive the trip.
    EXPECT_EQ(qrWideStringToString(qrStringToWideString("Az09", cp.CodePage), cp.CodePage).size() > 0, true);
    // Starting from characters instead of bytes makes an exact result fair in every listed page:
    // the letters are encoded however the page writes them and must decode to the same letters.
    EXPECT_EQ(qrStringToWideString(qrWideStringToString(u"Az09", cp.CodePage), cp.CodePage), u"Az09");
  }
}

// Plain ASCII text skips the converter in the code pages where that is
// exact; in every listed code page it must still convert as the converter
// does (EBCDIC and the Asian code pages among them map some ASCII bytes
// elsewhere).
TEST(CodePages, AsciiTextConvertsAsTheConverterDoesInEveryCodePage) {
  // The 128 values include NUL, so the lengths below are passed as counts and not measured from
  // the text.
  std::string ascii;
  for (int b = 0; b < 128; ++b) ascii += static_cast<char>(b);
  // Copying value by value is a correct widening here because every byte is below 128, whether
  // char is signed or not.
  const std::u16string wide(ascii.begin(), ascii.end());
  for (const auto& cp : qrCodePageMappings()) {
    SCOPED_TRACE(cp.CodePage);
    // ICU calls do nothing when the status they receive already holds a failure, so one status is
    // passed through the whole sequence and tested once at the end.
    UErrorCode st = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(cp.IcuName, &st);
    ASSERT_TRUE(U_SUCCESS(st) && cnv);
    // Gives the reference converter a question mark as its substitute, which ICU writes in the
    // code page's own encoding. The two Unicode encodings, UTF-7 and UTF-8, keep ICU's own
    // substitute.
    if (cp.CodePage != 65000 && cp.CodePage != 65001) ucnv_setSubstString(cnv, u"?", 1, &st);
    // Room for 512 units, and below for 1024 bytes, leaves slack over the 128 inputs. ICU reports
    // an overflow in the status if a result does not fit, and the resize cuts each buffer to the
    // length ICU returned.
    std::u16string decoded(512, u'\0');
    decoded.resize(static_cast<size_t>(ucnv_toUChars(cnv, decoded.data(), 512, ascii.data(), 128, &st)));
    std::string encoded(1024, '\0');
    encoded.resize(static_cast<size_t>(ucnv_fromUChars(cnv, encoded.data(), 1024, wide.data(), 128, &st)));
    // Closed before the status is asserted, since a failing ASSERT leaves the test at once and
    // would leak the converter.
    ucnv_close(cnv);
    ASSERT_TRUE(U_SUCCESS(st));
    EXPECT_EQ(qrStringToWideString(ascii, cp.CodePage), decoded);
    EXPECT_EQ(qrWideStringToString(wide, cp.CodePage), encoded);
    std::u16string buffer(128, u'\0');
    // The return value is the number of units produced, which for some code pages may differ from
    // the 128 bytes put in.
    ASSERT_EQ(qrBytesToWideBuffer(ascii.data(), 128, cp.CodePage, buffer.data(), 128), static_cast<ptrdiff_t>(decoded.size()));
    // The buffer stays 128 units long whatever is written to it, so comparing it with a shorter
    // result would fail on length alone.
    if (decoded.size() == 128) {
      EXPECT_EQ(buffer, decoded);
    }
  }
  // One character past ASCII sends the whole text through the converter.
  EXPECT_EQ(WideHex(qrWideStringToString(u"abc\u20ac", 1252)), "61 62 63 80");
  EXPECT_EQ(qrStringToWideString("abc\x80", 1252), u"abc\u20ac");
  EXPECT_EQ(qrStringToWideString("a\xc3\xa9", 65001), u"a\u00e9");
}

// The action text is built from the routine's name, the Win32 call it stands in for and a step
// number. Both overloads of qrWideStringToString report the same action, so the text does not tell
// them apart.
TEST(CodePages, UnknownCodePageRaisesWithActionOfTheRoutineAndStep) {
  struct Case {
    // A std::function lets overloads with different parameters and results share one table; the
    // lambdas drop the results because only the throw matters.
    std::function<void()> call;
    const char* action;
  } cases[] = {
      {[] { qrStringToWideString("x", 4711); }, "qrStringToWideString/MultiByteToWideChar/1"},
      {[] { qrBytesToWideString("x", 1, 4711); }, "qrBytesToWideString/MultiByteToWideChar/1"},
      {[] { qrWideStringToString(u"x", 4711); }, "qrWideStringToString/WideCharToMultiByte/1"},
      {[] {
         TqrDynByteArray b;
         qrWideStringToString(u"x", 4711, b);
       },
       "qrWideStringToString/WideCharToMultiByte/1"},
      {[] { qrWideStringBufferToBytes(u"x", 1, 4711); }, "qrWideStringBufferToBytes/WideCharToMultiByte/1"},
      {[] { qrWideStringBufferToString(u"x", 1, 4711); }, "qrWideStringBufferToString/WideCharToMultiByte/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const EqrBaseException e = CatchEngineError(c.call);
    EXPECT_EQ(e.ErrorCode, 11047);
    EXPECT_EQ(e.Details.Values("Action"), c.action);
    // The system error travels inside the exception, so the test does not have to read errno after
    // the throw.
    EXPECT_EQ(e.OSError, EINVAL);
  }
}

// Encoding into limited room stops before the first character whose bytes do not all fit. With
// "a", a two-byte kana and "b" in 932, a room of 3 takes 61 82 A0, while a room of 2 takes just 61
// and leaves the second byte unused.
TEST(CodePages, FittingEncodingKeepsWholeCharacters) {
  // "a", HIRAGANA A (two bytes in 932), "b".
  const std::u16string text = u"a\u3042b";
  struct Case {
    uint32_t codePage;
    std::u16string text;
    // Room is counted in bytes of output, units in UTF-16 units of input taken. An "x" and a
    // surrogate pair need 1 + 4 = 5 bytes: a room of 5 takes 3 units, a room of 4 takes 1.
    ptrdiff_t room, units;
    std::string hex;
  } cases[] = {
      {932, text, 10, 3, "61 82 A0 62"}, {932, text, 3, 2, "61 82 A0"}, {932, text, 2, 1, "61"},
      {932, text, 1, 1, "61"},           {932, text, 0, 0, ""},         {1252, text, 2, 2, "61 3F"},
      // A surrogate pair is four bytes in UTF-8: dropped as a whole.
      {qrCP_UTF8, u"x\U0001F600", 4, 1, "78"},
      {qrCP_UTF8, u"x\U0001F600", 5, 3, "78 F0 9F 98 80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.codePage << " room " << c.room);
    std::string out;
    EXPECT_EQ(qrWideToBytesFitting(c.text.data(), static_cast<ptrdiff_t>(c.text.size()), c.codePage, c.room, out),
              c.units);
    EXPECT_EQ(WideHex(out), c.hex);
  }
  std::string out;
  // An unknown code page raises even though the return value could have been 0, which already
  // means that nothing fitted.
  EXPECT_EQ(ErrorOf([&] { qrWideToBytesFitting(u"a", 1, 12345, 4, out); }), qrErrOsError);
}

TEST(CodePages, WholeCharacterPrefixes) {
  const std::string sjis = "a\x82\xA0" "b\x82\xA2";  // a, HIRAGANA A, b, HIRAGANA I
  const ptrdiff_t n = static_cast<ptrdiff_t>(sjis.size());
  // Indexed by the limit, from 0 to 7. The characters end at bytes 1, 3, 4 and 6, so limit 2 falls
  // inside the first kana and drops back to 1, limit 5 drops back to 4, and limit 7 is held to the
  // six bytes there are.
  const ptrdiff_t want932[] = {0, 1, 1, 3, 4, 4, 6, 6};
  for (ptrdiff_t limit = 0; limit <= n + 1; ++limit) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(qrWholeCharBytes(sjis.data(), n, 932, limit), want932[limit]);
    // In a single-byte code page each byte is a whole character, so the same data is cut exactly
    // at the limit or at its end.
    EXPECT_EQ(qrWholeCharBytes(sjis.data(), n, 1252, limit), std::min(limit, n));
  }
  const std::u16string pair = u"a\U0001F600";
  // The text is "a" and a surrogate pair, three units. A limit of 2 would keep half the pair, so
  // it falls back to 1.
  EXPECT_EQ(qrWholeCharUnits(pair.data(), 3, 2), 1);
  EXPECT_EQ(qrWholeCharUnits(pair.data(), 3, 3), 3);
  EXPECT_EQ(qrWholeCharUnits(pair.data(), 3, 1), 1);
  EXPECT_EQ(qrWholeCharUnits(pair.data(), 3, 5), 3);
}

// The first byte that is not part of well-formed UTF-8, at the edges of each
// range a lead byte allows.
TEST(CodePages, FirstInvalidUtf8Byte) {
  const size_t none = std::string_view::npos;
  const struct {
    std::string_view text;
    // Offset of the start of the bad sequence, not of the byte that breaks it: E2 82 followed by
    // "z" gives 0, although "z" stands at 2. In the last row the complete three-byte character is
    // passed and the cut one starts at 3.
    size_t bad;
  } cases[] = {
      {"", none},
      {"plain", none},
      {"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", none},
      {"ab\xFF", 2},                 // never a lead byte
      {"a\x80", 1},                  // a continuation byte alone
      {"\xC0\xAF", 0},              // overlong '/'
      {"\xC1\xBF", 0},              // overlong
      {"\xE0\x9F\xBF", 0},         // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", 0},    // overlong four-byte form
      {"x\xED\xA0\x80", 1},        // a surrogate
      {"\xF4\x90\x80\x80", 0},    // past U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xE2\x82", 0},              // cut short at the end
      {"\xE2\x82z", 0},             // cut short before a character
      {"\xE2\x82\xAC\xF0\x9F\x98", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(qrBytesToHex(c.text, " "));
    EXPECT_EQ(qrFindInvalidUtf8(c.text), c.bad);
  }
}

TEST(CodePages, CodePageFromLocale) {
  EXPECT_EQ(qrCodePageFromLocale(0x0409), 1252u);
  EXPECT_EQ(qrCodePageFromLocale(0x0419), 1251u);
  EXPECT_EQ(qrCodePageFromLocale(0x0411), 932u);
  EXPECT_EQ(qrCodePageFromLocale(0x10407), 1252u);  // sort order ignored
  // Shares the primary language 1A, the low ten bits, with the next row, so the sublanguage has to
  // be looked at before the primary language is fallen back on.
  EXPECT_EQ(qrCodePageFromLocale(0x0C1A), 1251u);   // Serbian Cyrillic
  EXPECT_EQ(qrCodePageFromLocale(0x081A), 1250u);   // Serbian Latin
  EXPECT_EQ(qrCodePageFromLocale(0x4409), 1252u);   // unlisted sublanguage: by primary language
  EXPECT_EQ(qrCodePageFromLocale(0x0439), 1252u);   // Unicode-only: the default
  EXPECT_EQ(qrCodePageFromLocale(0x0123), 1252u);   // unknown: the default
  // Everything above the low 16 bits is dropped here. The table lookup qrFindLocale is stricter
  // and refuses an ID with such high bits.
  EXPECT_EQ(qrCodePageFromLocale(0x7FFF0409), 1252u);
}

TEST(WideStrings, QuotedStr) {
  EXPECT_EQ(qrWideQuotedStr(u"", u'\''), u"''");
  EXPECT_EQ(qrWideQuotedStr(u"abc", u'\''), u"'abc'");
  EXPECT_EQ(qrWideQuotedStr(u"it's", u'\''), u"'it''s'");
  // Both quotes of the text are doubled and two more are put around it: 3 input characters become
  // 3 + 2 + 2 = 7.
  EXPECT_EQ(qrWideQuotedStr(u"\"x\"", u'"'), u"\"\"\"x\"\"\"");
  // The whole string counts, also past an embedded NUL.
  std::u16string withNul(u"a\0'b'", 5);
  // The five units hold two quotes, so the result has 5 + 2 + 2 = 9 units, with the NUL kept in
  // its place.
  EXPECT_EQ(qrWideQuotedStr(withNul, u'\''), std::u16string(u"'a\0''b'''", 9));
}

TEST(WideStrings, ScanAndEnd) {
  const char16_t* t = u"abcb";
  EXPECT_EQ(qrWideStrScan(t, u'b'), t + 1);
  EXPECT_EQ(qrWideStrScan(t, u'z'), nullptr);
  // Searching for 0 finds the terminator itself instead of failing, as strchr does, so the result
  // equals the end of the string.
  EXPECT_EQ(qrWideStrScan(t, 0), t + 4);
  EXPECT_EQ(qrWideStrEnd(t), t + 4);
  EXPECT_EQ(qrWideStrEnd(u""), qrWideStrScan(u"", 0) ? qrWideStrEnd(u"") : nullptr);
  EXPECT_EQ(qrWideStrScan(nullptr, u'a'), nullptr);
  EXPECT_EQ(qrWideStrEnd(nullptr), nullptr);
}

TEST(LocaleMapping, CaseKanaWidth) {
  // One character for one: the sharp s has no single upper case and stays.
  EXPECT_EQ(qrWideLCMapString(u"Stra\u00dfe", 0x0407, LCMAP_UPPERCASE), u"STRA\u00dfE");
  EXPECT_EQ(qrWideLCMapString(u"\u00c9T\u00c9", 0x040C, LCMAP_LOWERCASE), u"\u00e9t\u00e9");
  EXPECT_EQ(qrWideLCMapString(u"i", 0x041F, LCMAP_UPPERCASE), u"\u0130");  // Turkish dotted capital I
  EXPECT_EQ(qrWideLCMapString(u"i", 0x0409, LCMAP_UPPERCASE), u"I");
  EXPECT_EQ(qrWideLCMapString(u"\u30ab\u30ca", 0x0411, LCMAP_HIRAGANA), u"\u304b\u306a");
  EXPECT_EQ(qrWideLCMapString(u"\u304b\u306a", 0x0411, LCMAP_KATAKANA), u"\u30ab\u30ca");
  EXPECT_EQ(qrWideLCMapString(u"A1 ", 0x0411, LCMAP_FULLWIDTH), u"\uff21\uff11\u3000");
  EXPECT_EQ(qrWideLCMapString(u"\uff21\uff11\u3000", 0x0411, LCMAP_HALFWIDTH), u"A1 ");
  // Two half-width units join into one, and the next check splits one into two, so the result's
  // length can differ from the input's in both directions.
  EXPECT_EQ(qrWideLCMapString(u"\uff76\uff9e", 0x0411, LCMAP_FULLWIDTH), u"\u30ac");  // ga from ka + voiced mark
  EXPECT_EQ(qrWideLCMapString(u"\u30ac", 0x0411, LCMAP_HALFWIDTH), u"\uff76\uff9e");
  // Swaps the two bytes of each unit, 0102 to 0201, without regard to what character results.
  EXPECT_EQ(qrWideLCMapString(u"\u0102", 0x0409, LCMAP_BYTEREV), u"\u0201");
  EXPECT_EQ(qrWideLCMapString(u"", 0x0409, LCMAP_UPPERCASE), u"");
  // The byte-string variant keeps only what the locale's code page holds.
  EXPECT_EQ(qrWideLCMapStringA(u"a\u0416", 0x0409, LCMAP_UPPERCASE), u"A?");
  EXPECT_EQ(qrWideLCMapStringA(u"a\u0436", 0x0419, LCMAP_UPPERCASE), u"A\u0416");
}

TEST(LocaleMapping, BadLocaleOrFlagsRaise) {
  // Each row breaks one rule: a sort key is not a string mapping, two case directions contradict
  // each other, no flag asks for nothing, and the last locale is unknown.
  for (auto [lcid, flags] : {std::pair<LCID, uint32_t>{0x0409, LCMAP_SORTKEY},
                             {0x0409, LCMAP_LOWERCASE | LCMAP_UPPERCASE},
                             {0x0409, 0},
                             {0x0123, LCMAP_UPPERCASE}}) {
    SCOPED_TRACE(testing::Message() << lcid << " " << flags);
    // The values are copied into new names because C++17 lambdas cannot capture structured
    // bindings directly.
    const EqrBaseException e = CatchEngineError([l = lcid, f = flags] { qrWideLCMapStringW(u"x", l, f); });
    EXPECT_EQ(e.ErrorCode, 11047);
    EXPECT_EQ(e.Details.Values("Action"), "qrWideLCMapStringW/LCMapStringW/1");
  }
}

TEST(FoldString, Flags) {
  auto fold = [](uint32_t flags, std::u16string_view s) {
    std::u16string out;
    EXPECT_TRUE(qrFoldStringW(flags, s, out));
    return out;
  };
  EXPECT_EQ(fold(MAP_PRECOMPOSED, u"e\u0301a"), u"\u00e9a");
  EXPECT_EQ(fold(MAP_COMPOSITE, u"\u00e9"), u"e\u0301");
  // Digit folding covers superscripts as well as other scripts' digits: Arabic-Indic three and
  // superscript two become "32", and the letter passes through.
  EXPECT_EQ(fold(MAP_FOLDDIGITS, u"\u0663\u00b2x"), u"32x");
  EXPECT_EQ(fold(MAP_EXPAND_LIGATURES, u"\ufb01n \u00e6"), u"fin ae");
  EXPECT_EQ(fold(MAP_FOLDCZONE, u"\uff21\uff76"), u"A\u30ab");
  std::u16string out;
  // Cleared first so that the EINVAL below must come from this call and not from an earlier
  // failure.
  errno = 0;
  EXPECT_FALSE(qrFoldStringW(MAP_PRECOMPOSED | MAP_COMPOSITE, u"x", out));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(qrFoldStringW(MAP_EXPAND_LIGATURES | MAP_COMPOSITE, u"x", out));
  EXPECT_FALSE(qrFoldStringW(0, u"x", out));
  EXPECT_FALSE(qrFoldStringW(0x8000, u"x", out));
}

TEST(Collation, FrenchAndGermanPhonebook) {
  auto cmp = [](LCID l, uint32_t f, std::u16string_view a, std::u16string_view b) {
    return qrCompareStringW(l, f, a, b);
  };
  // French: accents count after the letters, case after the accents.
  EXPECT_EQ(cmp(0x040C, 0, u"cote", u"c\u00f4te"), CSTR_LESS_THAN);
  // The letters are compared over the whole string before accents are: "cote" is a prefix of
  // "coter", so the extra letter decides and the circumflex is not reached.
  EXPECT_EQ(cmp(0x040C, 0, u"c\u00f4te", u"coter"), CSTR_LESS_THAN);
  EXPECT_EQ(cmp(0x040C, 0, u"\u00e9t\u00e9", u"\u00c9T\u00c9"), CSTR_LESS_THAN);
  EXPECT_EQ(cmp(0x040C, NORM_IGNORECASE, u"\u00e9t\u00e9", u"\u00c9T\u00c9"), CSTR_EQUAL);
  EXPECT_EQ(cmp(0x040C, NORM_IGNORECASE, u"ete", u"\u00c9T\u00c9"), CSTR_LESS_THAN);
  EXPECT_EQ(cmp(0x040C, NORM_IGNORECASE | NORM_IGNORENONSPACE, u"ete", u"\u00c9T\u00c9"), CSTR_EQUAL);
  EXPECT_EQ(cmp(0x040C, NORM_IGNORENONSPACE, u"ete", u"\u00e9t\u00e9"), CSTR_EQUAL);
  EXPECT_EQ(cmp(0x040C, NORM_IGNORENONSPACE, u"ete", u"ETE"), CSTR_LESS_THAN);  // case still counts
  // German dictionary order: a-umlaut sorts with a; phone book: as ae.
  EXPECT_EQ(cmp(0x0407, 0, u"M\u00fcller", u"Muller"), CSTR_GREATER_THAN);
  EXPECT_EQ(cmp(0x0407, 0, u"M\u00fcller", u"Mueller"), CSTR_GREATER_THAN);  // u < ue
  EXPECT_EQ(cmp(0x10407, 0, u"M\u00fcller", u"Muf"), CSTR_LESS_THAN);        // ue < uf
  EXPECT_EQ(cmp(0x0407, 0, u"M\u00fcller", u"Muf"), CSTR_GREATER_THAN);     // ul > uf
  EXPECT_EQ(cmp(0x10407, 0, u"M\u00fcller", u"Mud"), CSTR_GREATER_THAN);     // ue > ud
  EXPECT_EQ(cmp(0x0407, 0, u"M\u00fcller", u"Mud"), CSTR_GREATER_THAN);
  EXPECT_EQ(cmp(0x10407, 0, u"\u00e4b", u"aeb"), CSTR_GREATER_THAN);         // differ only as accents
  EXPECT_EQ(cmp(0x10407, NORM_IGNORENONSPACE, u"\u00e4b", u"aeb"), CSTR_EQUAL);
  // In dictionary order the umlaut without its accent is a plain a, so "ab" meets "aeb" and b
  // sorts before e. The phone book above reads it as ae and finds the strings equal.
  EXPECT_EQ(cmp(0x0407, NORM_IGNORENONSPACE, u"\u00e4b", u"aeb"), CSTR_LESS_THAN);
  EXPECT_EQ(cmp(0x10407, NORM_IGNORECASE | NORM_IGNORENONSPACE, u"\u00c4B", u"aeb"), CSTR_EQUAL);
  EXPECT_EQ(cmp(0x10407, NORM_IGNORECASE, u"\u00c4B", u"\u00e4b"), CSTR_EQUAL);
  EXPECT_EQ(cmp(0x10407, 0, u"\u00c4B", u"\u00e4b"), CSTR_GREATER_THAN);
}

TEST(Collation, OtherFlagsAndFailures) {
  EXPECT_EQ(qrCompareStringW(0x0409, NORM_IGNORESYMBOLS, u"co-op", u"coop"), CSTR_EQUAL);
  EXPECT_EQ(qrCompareStringW(0x0409, 0, u"co-op", u"coop"), CSTR_LESS_THAN);
  EXPECT_EQ(qrCompareStringW(0x0409, NORM_IGNOREWIDTH, u"\uff21", u"A"), CSTR_EQUAL);
  // Checks only that the two differ, leaving their order open; the same holds for the kana pair
  // below.
  EXPECT_NE(qrCompareStringW(0x0409, 0, u"\uff21", u"A"), CSTR_EQUAL);
  EXPECT_EQ(qrCompareStringW(0x0411, NORM_IGNOREKANATYPE, u"\u30ab", u"\u304b"), CSTR_EQUAL);
  EXPECT_NE(qrCompareStringW(0x0411, 0, u"\u30ab", u"\u304b"), CSTR_EQUAL);
  EXPECT_EQ(qrCompareStringW(0x0409, SORT_STRINGSORT, u"a", u"b"), CSTR_LESS_THAN);
  // The default-locale aliases take the default LCID.
  EXPECT_EQ(qrCompareStringW(0x0400, 0, u"b", u"a"), CSTR_GREATER_THAN);
  errno = 0;
  // Failure is 0, which is apart from the three CSTR results (1, 2 and 3), so a caller has to test
  // for it before using the order.
  EXPECT_EQ(qrCompareStringW(0x0123, 0, u"a", u"b"), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(qrCompareStringW(0x0409, 0x40000000, u"a", u"b"), 0);
  // Byte strings in the locale's code page.
  EXPECT_EQ(qrCompareStringA(0x0419, NORM_IGNORECASE, "\xe6", "\xc6"), CSTR_EQUAL);  // zhe in 1251
  EXPECT_EQ(qrCompareStringA(0x0409, 0, "\xe9", "f"), CSTR_LESS_THAN);                // e-acute in 1252
}

TEST(Locales, TableLookups) {
  EXPECT_EQ(qrLocaleNameMappings().size(), 142u);
  ASSERT_NE(qrFindLocale(0x10407), nullptr);
  EXPECT_STREQ(qrFindLocale(0x10407)->Name, "German (Germany) Phone Book (DIN)");
  EXPECT_STREQ(qrFindLocale(0x50407)->Name, "German (Germany) Dictionary");  // unknown sort order
  // The exact lookup does not fall back to the language's entry when the sort order is unknown, as
  // qrFindLocale does just above.
  EXPECT_EQ(qrFindLocaleExact(0x50407), nullptr);
  EXPECT_STREQ(qrFindLocale(0)->Name, "English (United States)");
  EXPECT_STREQ(qrFindLocale(0x0800)->Name, "English (United States)");
  EXPECT_EQ(qrFindLocale(0x0123), nullptr);
  EXPECT_EQ(qrFindLocale(0x1000409), nullptr);
  EXPECT_EQ(qrConvertDefaultLocale(0x0007), 0x0407u);
  EXPECT_EQ(qrConvertDefaultLocale(0x0800), 0x0409u);
  EXPECT_EQ(qrConvertDefaultLocale(0x040C), 0x040Cu);
  // Changes the default for every later caller, so it has to be undone before the test ends.
  qrSetDefaultLCID(0x040C);
  EXPECT_EQ(qrConvertDefaultLocale(0x0400), 0x040Cu);
  // Zero is not stored as a locale but brings back the built-in default, 0x0409.
  qrSetDefaultLCID(0);
  EXPECT_EQ(qrGetDefaultLCID(), 0x0409u);
}

TEST(Collation, SharedComparisonsFromSeveralThreads) {
  auto fr = qrGetCollator(0x040C, NORM_IGNORECASE);
  ASSERT_TRUE(fr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread uses one shared collator and also asks for comparisons and conversions by
      // locale and code page. Mismatches are counted in an atomic and judged after the join.
      for (int i = 0; i < 1000; ++i) {
        if (fr->Compare(u"\u00e9t\u00e9", u"\u00c9T\u00c9") != CSTR_EQUAL) ++wrong;
        // Odd threads use the phone book, where "Mue" sorts before "Muf" and gives 1; even threads
        // use the dictionary, where l sorts after f and gives 3. Mixing up the two collations
        // shows as a wrong result.
        if (qrCompareStringW(t % 2 ? 0x10407 : 0x0407, 0, u"M\u00fcller", u"Muf") != (t % 2 ? 1 : 3)) ++wrong;
        if (qrWideStringToString(u"\u0416", 1251) != "\xc6") ++wrong;
      }
    });
  // The lambdas hold references to locals of this test, so the threads must finish before those go
  // out of scope, and destroying a joinable thread would end the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}
