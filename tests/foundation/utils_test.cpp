/*
 * Exercises the foundation helpers against fixed expected values: comparisons, bit arrays, text
 * and identifier routines, the command line, application folders, handles, the registry of live
 * objects and locale data. Several helpers work on state of the whole process, namely the stored
 * command-line parameters, environment variables, the pending error, the object registry and the
 * default locale. Tests that change such state put it back or empty it, so that they can run in
 * any order in one process. The folder tests depend on this most, because the folder name is taken
 * from the same parameters that the command-line test sets.
 */
#include "foundation/locale_table.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/qrllUtils.h"
#include "foundation/qrsrTypes.h"
#include "tests/support/engine_errors.h"
#include "tests/support/scoped_env.h"
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using qr::test::CatchEngineError;

namespace {

// Builds the form the short-string routines read: one count byte, then the text. The count is a
// single byte, so the text has to stay below 256 bytes; "abc" becomes 03 61 62 63.
std::string ShortStr(std::string_view s) { return std::string(1, static_cast<char>(s.size())) + std::string(s); }
// The pointer refers to the string's own buffer. With a temporary it is valid until the end of the
// full expression, which is why the tests build the string and call the routine in one statement.
const uint8_t* P(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Owns a fresh directory and deletes the whole tree at the end of the scope. Tests declare it
// before their environment overrides, so the overrides are destroyed first and the directory last.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // Has to be a writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/qr_utils_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(Comparisons, IntegersPointersAndBytes) {
  // Read as a signed byte, 200 would be -56 and the result would turn to -1.
  EXPECT_EQ(qrCmpByte(200, 100), 1);
  EXPECT_EQ(qrCmpWord(1, 65535), -1);
  EXPECT_EQ(qrCmpDWord(0x80000000u, 1), 1);  // unsigned
  EXPECT_EQ(qrCmpShortInt(-1, 1), -1);
  EXPECT_EQ(qrCmpSmallInt(-32768, 32767), -1);
  // A 32-bit subtraction would wrap to 1 here and report the smaller value as the greater.
  EXPECT_EQ(qrCmpInt(INT32_MIN, INT32_MAX), -1);  // no subtraction overflow
  EXPECT_EQ(qrCmpInt64(INT64_MAX, INT64_MIN), 1);
  int64_t a = 5, b = 5;
  // The two variables have different addresses, so 0 shows that the values behind the references
  // are compared.
  EXPECT_EQ(qrCmpInt64Ref(a, b), 0);
  int arr[2];
  // Both addresses lie in one array, which makes their order well defined.
  EXPECT_EQ(qrCmpPointer(&arr[0], &arr[1]), -1);
  EXPECT_EQ(qrCmpBytes("\x01\xff", "\x01\x01", 2), 1);  // unsigned bytes
  // With a count of zero no byte is looked at, so different texts are equal.
  EXPECT_EQ(qrCmpBytes("a", "b", 0), 0);
  EXPECT_TRUE(qrSameByteArrays(std::vector<uint8_t>{1, 2}, std::vector<uint8_t>{1, 2}));
  // One array is the beginning of the other; the length has to count even when the extra byte is
  // zero.
  EXPECT_FALSE(qrSameByteArrays(std::vector<uint8_t>{1, 2}, std::vector<uint8_t>{1, 2, 0}));
  EXPECT_TRUE(qrSameByteArrays({}, {}));
  EXPECT_EQ(qrMaxWord(3, 9), 9);
  EXPECT_EQ(qrMinDWord(3, 9), 3u);
  EXPECT_EQ(qrMinInt64(-3, 9), -3);
}

// Sorting and index code need a result for every pair. NaN is therefore equal to itself and lower
// than all numbers, including minus infinity, where the built-in operators would answer false to
// every ordering question.
TEST(Comparisons, FloatsAreATotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(qrCmpDouble(nan, nan), 0);
  // A routine built from just < and > would find neither true for NaN and return 0, making NaN
  // equal to every number.
  EXPECT_EQ(qrCmpDouble(nan, -inf), -1);
  EXPECT_EQ(qrCmpDouble(-inf, nan), 1);
  EXPECT_EQ(qrCmpDouble(-0.0, 0.0), 0);
  EXPECT_EQ(qrCmpDouble(1.5, 1.25), 1);
  EXPECT_EQ(qrCmpSingle(std::nanf(""), 0.0f), -1);
  EXPECT_EQ(qrCmpSingle(0.0f, std::nanf("")), 1);
  // The two NaNs are requested with different tags; what bits they hold must not matter.
  EXPECT_EQ(qrCmpSingle(std::nanf(""), std::nanf("1")), 0);
}

// The last argument limits how many characters take part. Within that limit the first differing
// byte decides, and if there is none the shorter text is the lower one.
TEST(Comparisons, ShortStrings) {
  // The texts differ in their fourth character, which a limit of 3 leaves out; the next check lets
  // it in.
  EXPECT_EQ(qrCmpShortStr(P(ShortStr("abcd")), P(ShortStr("abcx")), 3), 0);
  EXPECT_EQ(qrCmpShortStr(P(ShortStr("abcd")), P(ShortStr("abcx")), 4), -1);
  EXPECT_EQ(qrCmpShortStr(P(ShortStr("ab")), P(ShortStr("abc")), 10), -1);
  EXPECT_EQ(qrCmpShortStr(P(ShortStr("\xe9")), P(ShortStr("z")), 10), 1);  // unsigned bytes
  EXPECT_EQ(qrCmpShortStr(P(ShortStr("abc")), P(ShortStr("ABC")), 10), 1);
  EXPECT_EQ(qrCmpShortStrI(P(ShortStr("abc")), P(ShortStr("ABC")), 10), 0);
  // '[' is 0x5B and '{' is 0x7B, the same distance of 0x20 as between 'A' and 'a'. Folding case by
  // setting that bit without checking for a letter would make these two equal.
  EXPECT_EQ(qrCmpShortStrI(P(ShortStr("a[")), P(ShortStr("A{")), 10), -1);  // only letters fold
  EXPECT_EQ(qrCmpShortStr(P(ShortStr("")), P(ShortStr("")), 10), 0);
}

TEST(Comparisons, LocaleTextInDefaultLocale) {
  // The locale puts lower case first, the reverse of the byte order, where 'a' (0x61) is above 'A'
  // (0x41).
  EXPECT_EQ(qrCompareStr("abc", "ABC"), -1);
  EXPECT_EQ(qrCompareText("abc", "ABC"), 0);
  EXPECT_EQ(qrCompareText("\xe9t\xe9", "\xc9T\xc9"), 0);  // 1252 bytes
  // The accented letter sorts between e and f, although its byte 0xE9 is greater than that of 'f'
  // (0x66).
  EXPECT_EQ(qrCompareStr("e", "\xe9"), -1);
  EXPECT_EQ(qrCompareStr("\xe9", "f"), -1);
}

TEST(BitArrays, FirstClearBitStaysBelowCount) {
  // Exactly the bytes a 40-bit array owns: reading past them is a fault.
  auto bits = std::make_unique<uint8_t[]>(5);
  qrClearBits(bits.get(), 40);
  // Bits 0 to 34 fill one 32-bit word and three bits of the fifth byte, so the search has to go on
  // correctly into a tail that is shorter than a word.
  for (int i = 0; i < 35; ++i) qrSetBit(bits.get(), i);
  EXPECT_EQ(qrFirstClearBit(bits.get(), 40), 35);
  for (int i = 35; i < 40; ++i) qrSetBit(bits.get(), i);
  EXPECT_EQ(qrFirstClearBit(bits.get(), 40), -1);

  // Bit 39 is the top bit of byte 4 (4 * 8 + 7). With a count of 39 it is out of range and the
  // answer is -1; with 40 it is found.
  uint8_t one[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0x7F};  // bit 39 clear, bits 40+ do not exist
  EXPECT_EQ(qrFirstClearBit(one, 39), -1);
  EXPECT_EQ(qrFirstClearBit(one, 40), 39);
  // 0xFFFFFFEF has bit 4 clear, and in the third word that is bit 64 + 4 = 68. A count of 68 ends
  // just before it.
  uint32_t words[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFEFu};
  EXPECT_EQ(qrFirstClearBit(words, 96), 68);
  EXPECT_EQ(qrFirstClearBit(words, 68), -1);
  EXPECT_EQ(qrFirstClearBit(words, 0), -1);
}

TEST(BitArrays, SetClearTestAndOr) {
  uint32_t w[2] = {0, 0};
  // Bit 33 is 32 + 1, so it falls into the second word and leaves the first alone.
  qrSetBit(w, 33);
  EXPECT_EQ(w[1], 2u);  // bit 1 of word 1
  EXPECT_TRUE(qrIsBitSet(w, 33));
  qrClearBit(w, 33);
  EXPECT_FALSE(qrIsBitSet(w, 33));

  // The last byte is a guard outside the range and has to keep 0x55.
  uint8_t b[6] = {0, 0, 0, 0, 0, 0x55};
  // The count is rounded up to whole bytes: 33 bits take 5 bytes, and the last one is set
  // completely, not just in its lowest bit.
  qrSetAllBits(b, 33);  // 5 bytes
  EXPECT_EQ(b[4], 0xFF);
  EXPECT_EQ(b[5], 0x55);
  // Nine bits reach into the second byte, and all of that byte is cleared, bits 9 to 15 included.
  qrClearBits(b, 9);  // 2 bytes
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], 0xFF);

  // 41 bits round up to 6 bytes, so byte 6 is the guard. Byte 4 shows both sides being merged:
  // 0x10 or 0x01 gives 0x11.
  uint8_t t[7] = {1, 0, 0, 0, 0x10, 0, 0xAA}, s[7] = {2, 4, 8, 16, 1, 0x80, 0x55};
  qrOrBits(t, s, 41);  // 6 bytes: a word, then two bytes
  EXPECT_EQ(t[0], 3);
  EXPECT_EQ(t[3], 16);
  EXPECT_EQ(t[4], 0x11);
  EXPECT_EQ(t[5], 0x80);
  EXPECT_EQ(t[6], 0xAA);
}

TEST(Strings, SplitContainsSwapWiden) {
  std::string before, after;
  // The split is made at the first character that belongs to the set, here the colon at index 5.
  // The dot is in the set too but comes later, so it stays in the second part.
  qrSplitAtChars("alias:table.dat", ":.", before, after);
  EXPECT_EQ(before, "alias");
  EXPECT_EQ(after, "table.dat");
  // Without a separator the whole text goes to the first part, and the second part is emptied
  // rather than keeping "table.dat" from the call before.
  qrSplitAtChars("plain", ":.", before, after);
  EXPECT_EQ(before, "plain");
  EXPECT_EQ(after, "");
  qrSplitAtChars("x:", ":", before, after);
  EXPECT_EQ(before, "x");
  EXPECT_EQ(after, "");

  // Returns 0 for found and -1 for not found, not a position. An empty search text counts as not
  // found.
  EXPECT_EQ(qrStrContains("database", "tab"), 0);
  EXPECT_EQ(qrStrContains("database", "tad"), -1);
  EXPECT_EQ(qrStrContains("database", ""), -1);

  uint16_t v[2] = {0x1234, 0xABCD};
  qrSwapBytes16(v, 2);
  EXPECT_EQ(v[0], 0x3412);
  EXPECT_EQ(v[1], 0xCDAB);
  const uint8_t bytes[3] = {0x41, 0xE9, 0xFF};
  uint16_t words[3];
  // Bytes are widened without a sign: 0xE9 becomes 0x00E9, not 0xFFE9.
  qrBytesToWords(bytes, words, 3);
  EXPECT_EQ(words[1], 0x00E9);
  EXPECT_EQ(words[2], 0x00FF);

  EXPECT_TRUE(qrIsValidFileName("Employees"));
  for (const char* bad : {"", "a.b", "a/b", "a\\b", "a:b", "a*", "a?", "<a>", "a|b", "\"a\""})
    EXPECT_FALSE(qrIsValidFileName(bad)) << bad;

  // The template fills any struct that has Time and Date members. The date argument comes first
  // although Time is declared first; 3600000 is one hour in milliseconds.
  struct Stamp {
    int32_t Time, Date;
  } ts = qrMakeTimeStamp<Stamp>(693596, 3600000);
  EXPECT_EQ(ts.Date, 693596);
  EXPECT_EQ(ts.Time, 3600000);
}

TEST(ElfHash, KnownValues) {
  EXPECT_EQ(qrElfHash("", 0), 0u);
  EXPECT_EQ(qrElfHash("a", 1), 0x61u);
  // Each step shifts the hash left by four bits and adds the byte: 0x68, 0x6E5, 0x6EBC, 0x6EC2C,
  // 0x6EC32F. Five characters do not reach the top four bits, so nothing is folded back yet.
  EXPECT_EQ(qrElfHash("hello", 5), 0x6EC32Fu);
  EXPECT_EQ(qrElfHash("QuarlDB2 table name", 19), 0xF8A7155u);  // long enough to fold the top bits
  // Covers all byte values, so bytes above 127 that were added with a sign would change the
  // result.
  uint8_t all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(qrElfHash(all, 256), 0xC431B1Fu);
}

TEST(Identifiers, CheckRulesAndTexts) {
  // The cases also fix the order of the checks, which decides the reason given when several rules
  // are broken. The spaces rule comes before the length rule (128 characters plus a blank reports
  // the blank), and the first bad character is the one named.
  struct Case {
    std::string name;
    bool allowEmpty, allowReserved;
    std::string reason;  // empty: valid
  } cases[] = {
      {"Employees", false, false, ""},
      {"a b!#$%&()+-.@[]^_{}~09", false, false, ""},
      {"", true, false, ""},
      {"", false, false, " Empty string is not allowed."},
      {" a", false, false, " Leading/trailing spaces are not allowed."},
      {"a ", false, false, " Leading/trailing spaces are not allowed."},
      {std::string(128, 'x'), false, false, ""},
      {std::string(129, 'x'), false, false, " Maximum length of 128 characters has been exceeded."},
      {std::string(128, 'x') + " ", false, false, " Leading/trailing spaces are not allowed."},
      {"a:b", false, false, " \":\" is not a valid character."},
      {"a,b;c", false, false, " \",\" is not a valid character."},
      {"tab\tx", false, false, " \"\t\" is not a valid character."},
      {"$sys", false, false, " Reserved Identifier not allowed."},
      {"$sys", false, true, ""},
      {"$a:b", false, true, " \":\" is not a valid character."},
      {"$a:b", false, false, " \":\" is not a valid character."},  // the character rule comes first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pending error outlives a call, so it is emptied first; otherwise the text checked below
    // could come from an earlier case.
    EqrBaseException::SetPendingError(0, "");
    int32_t r = qrCheckIdentifier(c.name, 10067, c.allowEmpty, c.allowReserved);
    if (c.reason.empty()) {
      EXPECT_EQ(r, 0);
      continue;
    }
    EXPECT_EQ(r, 10067);
    // A refused name leaves its code and reason in the pending error, next to returning the code.
    auto [code, text] = EqrBaseException::GetPendingError();
    EXPECT_EQ(code, 10067);
    // The stored text starts with a marker, and the reason follows it directly with its leading
    // blank.
    EXPECT_EQ(text, qrOriginMarker + c.reason);
    // Raised, the message is the code's own text followed by the reason.
    EqrBaseException e(10067);
    // The leading blank of the reason is dropped, so the search does not depend on how the message
    // joins its two parts.
    EXPECT_NE(e.Message().find(c.reason.substr(1)), std::string::npos) << e.Message();
  }
  int n = 0;
  for (int c = 0; c < 256; ++c) n += qrIsIdentifierChar(static_cast<char>(c));
  // 52 letters, 10 digits and the 19 other characters of the second valid case above, the blank
  // among them, make 81.
  EXPECT_EQ(n, 81);
}

// Characters that are not allowed become underscores, one for one. Blanks are replaced just at the
// two ends, where the identifier check refuses them; those between words stay.
TEST(Identifiers, Make) {
  EXPECT_EQ(qrMakeIdentifier(" a*b "), "_a_b_");
  EXPECT_EQ(qrMakeIdentifier("  two  words  "), "__two  words__");
  EXPECT_EQ(qrMakeIdentifier("caf\xe9/x"), "caf__x");
  EXPECT_EQ(qrMakeIdentifier(std::string(130, 'y')), std::string(128, 'y'));
  // The text is cut to 128 characters first, which leaves one of the two blanks at the end, and
  // that blank then becomes an underscore. With the steps in the other order the result would end
  // in a blank and fail the check.
  EXPECT_EQ(qrMakeIdentifier(std::string(127, 'y') + "  z"), std::string(127, 'y') + "_");
  EXPECT_EQ(qrMakeIdentifier(""), "");
  // Whatever the input, a made name has to pass the check; reserved names are let through here,
  // empty ones are not.
  for (const char* t : {" a*b ", "x:y", "   ", "\x01\x7f"})
    EXPECT_EQ(qrCheckIdentifier(qrMakeIdentifier(t), 1, false, true), 0) << t;
}

TEST(CommandLine, SwitchForms) {
  // A switch starts with '-' or '/', its name is matched whole and without regard to case, and the
  // value follows a colon. A switch without a value counts as not found.
  struct Case {
    std::vector<std::string> params;
    bool found;
    std::string value;
  } cases[] = {
      {{"-config:Test"}, true, "Test"},
      {{"/CONFIG:a b"}, true, "a b"},
      {{"/CONFIG"}, false, ""},
      {{"/CONFIG:"}, false, ""},
      {{"CONFIG:x"}, false, ""},
      {{"x", "CONFIG:y", "-Config:z"}, true, "z"},
      {{"/CONFIG", "/CONFIG:late"}, false, ""},  // the first that counts decides
      {{"/CONFIGURE:x"}, false, ""},
      {{"-con:x"}, false, ""},
      {{}, false, ""},
  };
  for (const auto& c : cases) {
    qrSetCommandLineParams(c.params);
    std::string v = "unchanged";
    EXPECT_EQ(qrGetCmdLineSwitchValue("CONFIG", v), c.found);
    if (c.found) {
      EXPECT_EQ(v, c.value);
    }
  }
  const char* argv[] = {"prog", "-CONFIG:fromArgv"};
  // Loads the parameters from argc and argv instead of a list; the lookup below must work the same
  // on them.
  qrSetCommandLine(2, argv);
  std::string v;
  EXPECT_TRUE(qrGetCmdLineSwitchValue("config", v));
  EXPECT_EQ(v, "fromArgv");
  // The parameters belong to the whole process, and the folder tests would otherwise pick up the
  // CONFIG value left here.
  qrSetCommandLineParams({});
}

TEST(Folders, EscapePath) {
  // Escapes are a percent sign and two hexadecimal digits: the colon gives %3A, the backslash %5C
  // and the blank %20.
  EXPECT_EQ(qrEscapePath("C:\\Program Files\\App [1]"), "C%3A%5CProgram%20Files%5CApp%20%5B1%5D");
  EXPECT_EQ(qrEscapePath("a#b%c*d+e<f>g"), "a%23b%25c%2Ad%2Be%3Cf%3Eg");
  // Control bytes and bytes from 0x80 up are escaped with two digits, read without a sign. 0x7F
  // passes unchanged.
  EXPECT_EQ(qrEscapePath(std::string("\x01\x7f\x80\xff", 4)), "%01\x7f%80%FF");
  // A slash is not escaped by this routine; the folder tests below show separators in a folder
  // name being escaped as well.
  EXPECT_EQ(qrEscapePath("/usr/bin"), "/usr/bin");
}

TEST(Folders, AppHomeDirUnderXdgDataHome) {
  TempDir tmp;
  qr::test::ScopedEnv xdg("XDG_DATA_HOME", tmp.path.string());
  qrSetCommandLineParams({"/CONFIG:Named"});
  // Backslashes in the argument separate folders and come out as slashes. The CONFIG value is
  // added as the last folder, and the result ends in a slash.
  std::string dir = qrGetAppHomeDir("QuarlDB2\\Default");
  EXPECT_EQ(dir, tmp.path.string() + "/QuarlDB2/Default/Named/");
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  // Without the switch each program folder gets its own name.
  qrSetCommandLineParams({});
  dir = qrGetAppHomeDir("QuarlDB2\\Default");
  // The name made from the program's folder begins with its first slash written as %2F.
  std::string prefix = tmp.path.string() + "/QuarlDB2/Default/%2F";
  EXPECT_EQ(dir.substr(0, prefix.size()), prefix);
  // After the prefix the next slash has to be the final one, so all separators of the program's
  // path were escaped.
  EXPECT_EQ(dir.find('/', prefix.size()), dir.size() - 1) << dir;  // one folder, not a tree

  // A switch value cannot climb out or open sub-folders.
  qrSetCommandLineParams({"/CONFIG:.."});
  // Dots are escaped when the value is ".." itself. In the next case they stay, because with the
  // slashes escaped "a%2F..%2Fb" is one ordinary folder name.
  EXPECT_EQ(qrGetAppHomeDir("Q"), tmp.path.string() + "/Q/%2E%2E/");
  qrSetCommandLineParams({"/CONFIG:a/../b"});
  EXPECT_EQ(qrGetAppHomeDir("Q"), tmp.path.string() + "/Q/a%2F..%2Fb/");
  qrSetCommandLineParams({});
}

// The settings folder mirrors the home folder under the configuration root;
// a relative XDG_CONFIG_HOME is ignored for ~/.config.
TEST(Folders, AppConfigDirUnderXdgConfigHome) {
  TempDir tmp;
  qr::test::ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path.string());
  qrSetCommandLineParams({"/CONFIG:Named"});
  EXPECT_EQ(qrGetAppConfigDir("QuarlDB2\\Default"), tmp.path.string() + "/QuarlDB2/Default/Named/");
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path / "QuarlDB2/Default/Named"));
  qr::test::ScopedEnv home("HOME", tmp.path.string());
  // Laid over the first override of the same variable and destroyed before it. Being relative, the
  // value is passed over and the folder is made below HOME.
  qr::test::ScopedEnv relative("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(qrGetAppConfigDir("Q"), tmp.path.string() + "/.config/Q/Named/");
  qrSetCommandLineParams({});
}

TEST(Folders, AppHomeDirThatCannotBeCreatedRaises) {
  TempDir tmp;
  // A regular file stands where the root folder should be, so creating anything below it fails
  // whatever rights the user has.
  std::string file = (tmp.path / "file").string();
  { FILE* f = fopen(file.c_str(), "w"); fclose(f); }
  qr::test::ScopedEnv xdg("XDG_DATA_HOME", file);
  qrSetCommandLineParams({"-CONFIG:x"});
  // The engine's exception type has its own handler in front, so that an error of that type fails
  // the test instead of being judged by its message.
  try {
    qrGetAppHomeDir("Sub");
    ADD_FAILURE();
  } catch (const EqrBaseException&) {
    ADD_FAILURE() << "a plain exception is expected";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Could not create App Home Directory: " + file + "/Sub/x/");
  }
  qrSetCommandLineParams({});
  // An unknown folder number gives an empty path and raises nothing.
  EXPECT_EQ(qrGetSpecialFolder(4711), "");
}

TEST(Handles, SecondCloseDoesNothing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The helper overwrites the variable it is given, so a copy is passed and fds[0] keeps the
  // number for the check below.
  int h = fds[0];
  qrCloseHandleAndNil(h);
  EXPECT_EQ(h, 0);
  // F_GETFD fails on a closed descriptor, which proves that the close really took place.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  qrCloseHandleAndNil(h);  // nothing left to close
  int w = fds[1];
  // Same close, but the variable is marked with -1 instead of 0, and -1 is what makes the second
  // call do nothing.
  qrCloseHandleAndInvalidate(w);
  EXPECT_EQ(w, -1);
  qrCloseHandleAndInvalidate(w);

  int bogus = 1 << 20;  // no such descriptor
  // A failing close raises an engine error that carries the system's code. The variable is reset
  // all the same, so a later call does not try that number again.
  const EqrBaseException e = CatchEngineError([&] { qrCloseHandleAndNil(bogus); });
  EXPECT_EQ(e.ErrorCode, 11047);
  EXPECT_EQ(e.Details.Values("Action"), "[unknown]");
  EXPECT_EQ(e.OSError, EBADF);
  EXPECT_EQ(bogus, 0);
}

TEST(Handles, SignalAndCloseEventAndUnmap) {
  int ev = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(ev, 0);
  // The duplicate refers to the same event counter and keeps it readable after the helper has
  // closed the first descriptor.
  int watcher = dup(ev);
  qrSignalAndCloseHandle(ev);
  EXPECT_EQ(ev, 0);
  uint64_t count = 0;
  // An event read delivers the counter as 8 bytes. The value 1 means that the event was signalled
  // once before it was closed.
  EXPECT_EQ(read(watcher, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, 1u);
  qrSignalAndCloseHandle(ev);
  close(watcher);

  TqrMappedView v;
  // Unmapping needs the length as well as the address, so the view has to carry both.
  v.Length = 8192;
  v.Address = mmap(nullptr, v.Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A failed mmap returns MAP_FAILED, which is not a null pointer, so a null check would miss it.
  ASSERT_NE(v.Address, MAP_FAILED);
  qrUnmapViewAndNil(v);
  EXPECT_EQ(v.Address, nullptr);
  qrUnmapViewAndNil(v);
}

TEST(System, PrivilegeMemoryStatusAndObjectRegistry) {
  // Cleared so that ENOTSUP below is known to come from the call.
  errno = 0;
  EXPECT_FALSE(qrEnablePrivilege("SeCreateGlobalPrivilege", true));
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(qrGlobalObjectNamePrefix(), "");

  TqrMemoryStatusEx ms;
  ASSERT_TRUE(qrGlobalMemoryStatusEx(ms));
  EXPECT_GT(ms.ullTotalPhys, 0u);
  EXPECT_LE(ms.ullAvailPhys, ms.ullTotalPhys);
  EXPECT_LE(ms.dwMemoryLoad, 100u);
  // The page file total has to include physical memory, so it cannot be the smaller number.
  EXPECT_GE(ms.ullTotalPageFile, ms.ullTotalPhys);
  EXPECT_GT(ms.ullAvailVirtual, 0u);
  EXPECT_LT(ms.ullAvailVirtual, ms.ullTotalVirtual);

  // Objects that create did not make are registered by hand.
  TqrObject plain;
  // Starts as a non-null value to show that a failed lookup writes null to the target rather than
  // leaving it alone.
  TqrObject* found = reinterpret_cast<TqrObject*>(1);
  EXPECT_FALSE(qrIsObjectPointer(&plain, &found));
  EXPECT_EQ(found, nullptr);
  qrRegisterObjectPointer(&plain);
  EXPECT_TRUE(qrIsObjectPointer(&plain, &found));
  EXPECT_EQ(found, &plain);
  int notAnObject = 0;
  EXPECT_FALSE(qrIsObjectPointer(&notAnObject));
  EXPECT_FALSE(qrIsObjectPointer(nullptr));
  // The object lives on the stack, so it has to be taken out before the scope ends; otherwise its
  // address would stay registered after the object is gone.
  qrUnregisterObjectPointer(&plain);
  EXPECT_FALSE(qrIsObjectPointer(&plain));
}

namespace {
// Refuses to be destroyed while `busy`.
struct Stubborn : TqrObject {
  bool busy = true;
  // Called by qr::free ahead of the destructor. Throwing at this point stops the destruction while
  // the object is still whole.
  void BeforeDestruction() override {
    if (busy) throw EInvalidOperation("busy");
  }
};
}  // namespace

TEST(LiveObjects, ObjectsAreLiveFromCreateToFree) {
  TqrObject* obj = qr::create<TqrObject>();
  TqrObject* found = nullptr;
  EXPECT_TRUE(qrIsObjectPointer(obj, &found));
  EXPECT_EQ(found, obj);
  // Kept because the next call sets the pointer to null. The saved address is compared with
  // registry entries and not read through.
  const void* address = obj;
  qrFreeAndNil(obj);
  EXPECT_FALSE(qrIsObjectPointer(address));

  // An object whose BeforeDestruction refuses lives on, registered.
  Stubborn* s = qr::create<Stubborn>();
  // The exception reaches the caller, and the object has to stay usable and registered so that it
  // can be freed later.
  EXPECT_THROW(qr::free(s), EInvalidOperation);
  EXPECT_TRUE(qrIsObjectPointer(s));
  s->busy = false;
  qr::free(s);
  EXPECT_FALSE(qrIsObjectPointer(s));

  // Many threads making and freeing objects at once: each sees its own live
  // and, once freed, gone.
  std::vector<std::thread> threads;
  // Threads count mismatches here, and the result is judged once, after they have been joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      std::vector<TqrObject*> mine;
      // Four threads with 2000 objects each put up to 8000 objects in the registry at once, which
      // makes it grow under concurrent use.
      for (int i = 0; i < 2000; ++i) mine.push_back(qr::create<TqrObject>());
      for (TqrObject* o : mine)
        if (!qrIsObjectPointer(o)) wrong.fetch_add(1);
      // Iterates by reference because the call sets the list entry itself to null.
      for (TqrObject*& o : mine) qrFreeAndNil(o);
    });
  // The threads use the counter by reference, so they have to end before it is read and goes out
  // of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(LiveObjects, RegistryMatchesASetModel) {
  // Addresses are only compared, never read, so made-up ones will do.
  auto fake = [](uint64_t k) { return reinterpret_cast<TqrObject*>(uintptr_t{0x7f0000000000} + 16 * k); };
  // The fixed seed makes every run do the same steps, so a failing step number can be reproduced.
  std::mt19937_64 rng(11);
  std::set<uint64_t> model;
  for (int step = 0; step < 60000; ++step) {
    // 60000 steps over 3000 keys give about 20 per key. Registering an address twice and removing
    // an absent one therefore both occur often, and as in the set neither may change anything.
    uint64_t k = rng() % 3000;
    switch (rng() % 3) {
      case 0: qrRegisterObjectPointer(fake(k)); model.insert(k); break;
      case 1: qrUnregisterObjectPointer(fake(k)); model.erase(k); break;
      default: ASSERT_EQ(qrIsObjectPointer(fake(k)), model.count(k) == 1) << step;
    }
  }
  // Checks all keys once more at the end and removes them, so no made-up address stays in the
  // registry for other tests.
  for (uint64_t k = 0; k < 3000; ++k) {
    EXPECT_EQ(qrIsObjectPointer(fake(k)), model.count(k) == 1) << k;
    qrUnregisterObjectPointer(fake(k));
  }
  EXPECT_FALSE(qrIsObjectPointer(reinterpret_cast<void*>(1)));
}

TEST(Locales, ListsAndNames) {
  const auto& locales = qrLocaleList();
  EXPECT_EQ(locales.size(), 142u);
  // Strictly rising order, ignoring case, which also rules out two entries with the same name.
  for (size_t i = 1; i < locales.size(); ++i) EXPECT_LT(qrCompareText(locales[i - 1].Name, locales[i].Name), 0);
  EXPECT_EQ(qrLocaleByName("french (france)"), 0x040C);
  // The upper half of the number selects another sort order of the same language: 0x0407 with sort
  // 1 is 0x10407. Sort 5 of it is not in the list, see 0x50407 below.
  EXPECT_EQ(qrLocaleByName("German (Germany) Phone Book (DIN)"), 0x10407);
  EXPECT_EQ(qrLocaleByName("Klingon"), -1);
  EXPECT_EQ(qrLocaleName(0x0C0A), u"Spanish (International Sort) International");
  EXPECT_EQ(qrLocaleName(0x50407), u"<Unknown>");
  EXPECT_TRUE(qrIsValidLocale(0x10437));
  EXPECT_FALSE(qrIsValidLocale(0));
  EXPECT_EQ(qrLocaleAnsiCodePage(0x0419), 1251u);
  EXPECT_EQ(qrLocaleAnsiCodePage(0x0439), 0u);  // Unicode only
  EXPECT_EQ(qrLocaleAnsiCodePage(0x0123), 0u);

  const auto& cps = qrCodePageList();
  EXPECT_GT(cps.size(), 50u);
  EXPECT_EQ(qrCodePageName(1252), u"ANSI - Latin I");
  EXPECT_EQ(qrCodePageName(4711), u"<Unknown>");
  EXPECT_EQ(qrCodePageByName("utf-8"), 65001);
  EXPECT_EQ(qrCodePageByName("nope"), -1);
  EXPECT_TRUE(qrIsValidCodePage(932));
  EXPECT_FALSE(qrIsValidCodePage(0));
}

TEST(Locales, FormatSettings) {
  const TFormatSettings& us = qrGetFormatSettings(0x0409);
  // The same address, not just equal contents: the second call has to return the stored object,
  // which also keeps references from earlier calls usable.
  EXPECT_EQ(&us, &qrGetFormatSettings(0x0409));  // cached
  EXPECT_EQ(us.ShortDateFormat, qrDefaultFormatSettings().ShortDateFormat);
  EXPECT_EQ(us.NegCurrFormat, qrDefaultFormatSettings().NegCurrFormat);

  const TFormatSettings& fr = qrGetFormatSettings(0x040C);
  EXPECT_EQ(fr.DecimalSeparator, ',');
  // A no-break space in code page 1252, not an ordinary blank.
  EXPECT_EQ(fr.ThousandSeparator, '\xa0');
  EXPECT_EQ(fr.ListSeparator, ';');
  EXPECT_EQ(fr.DateSeparator, '/');
  EXPECT_EQ(fr.ShortDateFormat, "dd/MM/yyyy");
  EXPECT_EQ(fr.LongDateFormat, "dddd d MMMM yyyy");
  EXPECT_EQ(fr.ShortTimeFormat, "HH:mm");
  EXPECT_EQ(fr.LongTimeFormat, "HH:mm:ss");
  // Month names start at index 0 with January and day names at index 0 with Sunday.
  EXPECT_EQ(fr.LongMonthNames[1], "f\xe9vrier");  // 1252 bytes
  EXPECT_EQ(fr.LongDayNames[0], "dimanche");
  EXPECT_EQ(fr.CurrencyString, "\x80");  // the euro sign in 1252
  EXPECT_EQ(fr.CurrencyFormat, 3);
  EXPECT_EQ(fr.NegCurrFormat, 8);

  const TFormatSettings& de = qrGetFormatSettings(0x10407);
  EXPECT_EQ(de.ShortDateFormat, "dd.MM.yyyy");
  EXPECT_EQ(de.DateSeparator, '.');
  EXPECT_EQ(de.LongMonthNames[2], "M\xe4rz");

  const TFormatSettings& ar = qrGetFormatSettings(0x0401);
  EXPECT_EQ(ar.DateSeparator, '/');  // not the direction mark around it
  // 0xFE is the right-to-left mark in code page 1256, the Arabic one; it has to be removed from
  // the pattern.
  EXPECT_EQ(ar.ShortDateFormat.find('\xfe'), std::string::npos);

  const TFormatSettings& ru = qrGetFormatSettings(0x0419);
  EXPECT_EQ(ru.LongMonthNames[0], "\xff\xed\xe2\xe0\xf0\xfc");  // nominative, in 1251
  EXPECT_EQ(ru.CurrencyString, "RUB");  // the rouble sign has no byte in 1251
  EXPECT_EQ(ru.LongDayNames[1], "\xef\xee\xed\xe5\xe4\xe5\xeb\xfc\xed\xe8\xea");  // in 1251

  // An unknown locale number raises nothing and gives the default settings.
  const TFormatSettings& unknown = qrGetFormatSettings(0x0123);
  EXPECT_EQ(unknown.ShortDateFormat, qrDefaultFormatSettings().ShortDateFormat);
}

// The default locale's settings follow the default as it changes, and
// asking in turn for two locales gives each its own.
TEST(Locales, FormatSettingsOfTheDefaultFollowIt) {
  // Restores the default locale in a destructor, because a failing ASSERT leaves the test function
  // early.
  struct RestoreDefault {
    ~RestoreDefault() { qrSetDefaultLCID(0); }
  } restore;
  // Locales come back after others were in use, so settings remembered from an earlier default
  // would show up as the wrong separator.
  const LCID steps[] = {0x040C, 0x0409, 0x040C, 0x10407, 0x0409};
  for (LCID lcid : steps) {
    ASSERT_TRUE(qrSetDefaultLCID(lcid));
    EXPECT_EQ(qrGetFormatSettings(0).DecimalSeparator, lcid == 0x0409 ? '.' : ',') << std::hex << lcid;
  }
  for (LCID lcid : steps) {
    ASSERT_TRUE(qrSetDefaultLCID(lcid));
    // Locale 0 stands for the current default and has to share the stored object of that locale.
    EXPECT_EQ(&qrGetFormatSettings(0), &qrGetFormatSettings(lcid)) << std::hex << lcid;
  }
}

// Run by ctest under more than one LANG as well: ICU's own default locale
// follows it, and must never show through.
TEST(LocaleIndependence, SettingsOfLocalesWithoutDataAreTheDefaultLocales) {
  const TFormatSettings& d = qrDefaultFormatSettings();
  // Both numbers have to get every compared field from the default settings. One that came from
  // ICU's own fallback would change with the environment.
  for (LCID lcid : {0x0465u, 0x045Au}) {
    const TFormatSettings& fs = qrGetFormatSettings(lcid);
    EXPECT_EQ(fs.DecimalSeparator, d.DecimalSeparator) << lcid;
    EXPECT_EQ(fs.ThousandSeparator, d.ThousandSeparator) << lcid;
    EXPECT_EQ(fs.DateSeparator, d.DateSeparator) << lcid;
    EXPECT_EQ(fs.ListSeparator, d.ListSeparator) << lcid;
    EXPECT_EQ(fs.ShortDateFormat, d.ShortDateFormat) << lcid;
    EXPECT_EQ(fs.LongDateFormat, d.LongDateFormat) << lcid;
    EXPECT_EQ(fs.ShortTimeFormat, d.ShortTimeFormat) << lcid;
    EXPECT_EQ(fs.LongTimeFormat, d.LongTimeFormat) << lcid;
    EXPECT_EQ(fs.CurrencyString, d.CurrencyString) << lcid;
    EXPECT_EQ(fs.CurrencyFormat, d.CurrencyFormat) << lcid;
    EXPECT_EQ(fs.NegCurrFormat, d.NegCurrFormat) << lcid;
    EXPECT_EQ(fs.LongMonthNames[2], d.LongMonthNames[2]) << lcid;
    EXPECT_EQ(fs.ShortDayNames[1], d.ShortDayNames[1]) << lcid;
    EXPECT_EQ(fs.TimeAMString, d.TimeAMString) << lcid;
  }
}

TEST(LockFailureReason, ClearAlsoClearsTheFlag) {
  qrOwned<TqrLockFailureReason> r(qr::create<TqrLockFailureReason>());
  r->Add("Record locked by session 3");
  r->SameSession = true;
  EXPECT_EQ(r->Count(), 1);
  // Each added line is ended with CR LF in the joined text, the last one too.
  EXPECT_EQ(r->Text(), "Record locked by session 3\r\n");
  // If the flag survived, the next failure collected in this object would be taken for one of the
  // same session.
  r->Clear();
  EXPECT_EQ(r->Count(), 0);
  EXPECT_FALSE(r->SameSession);
}
