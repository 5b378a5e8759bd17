// Random texts through the readers and random field bytes through every
// text, byte-array and character converter: results stay within the
// protocol, readers agree with a plain reference, and no routine reads or
// writes outside its fields (guard bytes around the target, ASan around the
// source).
#include "dictionary/qrsdDataDictionary.h"
#include "mapping/qrsdFieldMapperBase.h"
#include "mapping/qrsdFieldMapperDescriptor.h"
#include "mapping/text_readers.h"
#include "tests/mapping/mapping_fixture.h"
#include "tests/support/fuzz_scale.h"
#include <charconv>
#include <cstring>
#include <random>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

using FT = TqrFieldType;

// Yields 0 to 23 characters drawn from signs, digits, separators and letters such as e and x, so
// many texts come close to being a number. The minus one keeps the literal's closing NUL out of
// the draw.
std::string RandomText(std::mt19937& rng) {
  static const char alphabet[] = " +-0123456789$xX.eEaAfF,yYnN";
  std::string s(rng() % 24, ' ');
  for (char& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
  return s;
}

// Leading blanks, an optional sign and decimal digits only.
bool PlainDecimal(std::string_view s, bool& negative, std::string_view& digits) {
  // Gives npos for an empty text as well as for one of blanks only; neither is a number.
  size_t i = s.find_first_not_of(' ');
  if (i == std::string_view::npos) return false;
  negative = s[i] == '-';
  if (s[i] == '+' || s[i] == '-') ++i;
  // A view into s, so the caller's text must outlive it. A lone sign leaves it empty, and "+ 5"
  // fails on the blank after the sign.
  digits = s.substr(i);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// For plain decimals the reference decides both whether the text must be accepted and its value.
// For other forms only weaker properties are checked.
TEST(TextReaders, FuzzAgainstAPlainReference) {
  std::mt19937 rng(20240529);
  for (int round = FuzzRounds(20000); round > 0; --round) {
    const std::string text = RandomText(rng);
    SCOPED_TRACE(text);
    for (int bits : {32, 64}) {
      const TqrIntegerText r = qrReadIntegerText(text, bits);
      bool negative = false;
      std::string_view digits;
      if (PlainDecimal(text, negative, digits)) {
        // At most 23 digits come in, far below the limit of 128 bits, so the sum cannot overflow.
        __int128 v = 0;
        bool big = false;
        for (char c : digits) {
          v = v * 10 + (c - '0');
          big = big || v > (static_cast<__int128>(1) << 64);
        }
        if (negative) v = -v;
        // For 32 bits this gives -2147483648 to 2147483647; hi is derived from lo because the
        // negative side reaches one further.
        const __int128 lo = -(static_cast<__int128>(1) << (bits - 1)), hi = -lo - 1;
        EXPECT_EQ(r.Ok, !big && v >= lo && v <= hi);
        if (r.Ok) {
          EXPECT_TRUE(static_cast<__int128>(r.Value) == v);
        }
      } else if (r.Ok && bits == 32) {
        // The reference has no value for other accepted forms, so only the range is checked.
        EXPECT_GE(r.Value, INT32_MIN);
        EXPECT_LE(r.Value, INT32_MAX);
      }
    }
    std::string scratch(text.size(), '\0');
    const TqrDecimalText d = qrReadDecimalText(text, scratch.data());
    bool overflow = false;
    const double got = qrDecimalTextTo<double>(d, overflow);
    if (d.Ok && !overflow) {
      // The reference reads what is left after blanks and a plus sign.
      std::string_view rest(text);
      // For a text of blanks the search gives npos; min turns that into the full length, as
      // removing more than the view holds is undefined.
      rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
      // std::from_chars takes a minus sign but no plus sign.
      if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
      double want = 0;
      auto res = std::from_chars(rest.data(), rest.data() + rest.size(), want);
      // Compared only when the reference used up the whole text: for "1,5" it stops at the comma
      // and nothing is checked.
      if (res.ec == std::errc() && res.ptr == rest.data() + rest.size()) {
        EXPECT_EQ(got, want);
      }
    }
    int64_t currency = 0;
    if (d.Ok && !qrDecimalTextToCurrency(d, currency)) {
      // A false return must leave a saturated value; the lower bound is -INT64_MAX, not INT64_MIN.
      EXPECT_TRUE(currency == INT64_MAX || currency == -INT64_MAX);
    }
  }
}

struct TextFuzz : RegisteredMapping {};

const FT kSources[] = {FT::qrtShortString, FT::qrtNullString, FT::qrtWideString,
                       FT::qrtByteArray,   FT::qrtChar,       FT::qrtWideChar};
// The test draws its index with a fixed % 4, for source and target, so a change in the number of
// entries must be made there too.
const uint16_t kCodePages[] = {0, 1252, 1251, 932};

// The fixed seed repeats the same fields and bytes on each run. Draws inside the braces of Side
// are evaluated left to right, so their order does not depend on the compiler.
TEST_F(TextFuzz, FuzzConvertersOverRandomFieldBytes) {
  std::mt19937 rng(7);
  constexpr size_t kGuard = 16;
  for (int round = FuzzRounds(20000); round > 0; --round) {
    const FT sourceType = kSources[rng() % std::size(kSources)];
    const FT targetType = static_cast<FT>(rng() % qrFieldTypeCount);
    if (qrFieldMapperCell(sourceType, targetType).empty()) continue;
    // Sources run to 299 units but targets only to 11, so many values cannot fit; both may be 0.
    const Side source{sourceType, static_cast<int32_t>(rng() % 300), kCodePages[rng() % 4], rng() % 2 == 0};
    const Side target{targetType, static_cast<int32_t>(rng() % 12), kCodePages[rng() % 4], rng() % 2 == 0,
                      0x0409, static_cast<int32_t>(rng() % 3)};
    const bool fit = rng() % 2 == 0;
    SCOPED_TRACE(testing::Message() << static_cast<int>(sourceType) << ":" << source.units << "@" << source.codePage
                                    << " -> " << static_cast<int>(targetType) << ":" << target.units << "@"
                                    << target.codePage << (fit ? " fit" : ""));
    qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
    TqrFieldDescriptor* s = AddSide(*d->GetFieldsDescriptor(), "S", source);
    TqrFieldDescriptor* t = AddSide(*d->GetFieldsDescriptor(), "T", target);
    qrOwned<TqrFieldMapperDescriptor> desc(
        qrNewFieldMapperDescriptor(nullptr, "S", "T", fit ? TqrDataLossAction::dlaBestFit : TqrDataLossAction::dlaFail));
    TqrFieldMapMethod method;
    qrOwned<TqrBaseFieldMapper> converter(qrCreateFieldMapper(*s, nullptr, *t, nullptr, desc.get(), method));
    if (!method) continue;
    // Exactly the field's bytes, so that ASan sees any read past them.
    std::vector<uint8_t> sourceBytes(static_cast<size_t>(s->fdLength));
    // One byte in four is drawn from 0 to 3, which raises the share of zeros from 0.4 to about 6.5
    // percent.
    for (uint8_t& b : sourceBytes) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 4 : rng());
    std::vector<uint8_t> targetBytes(static_cast<size_t>(t->fdLength) + kGuard, 0xA5);
    const int32_t r = method(sourceBytes.data(), targetBytes.data());
    EXPECT_TRUE(r == 0 || r == qrErrInvalidFieldTransformation) << r;
    // ASSERT ends the test at the first damaged guard byte, where EXPECT could report up to 16 in
    // one round.
    for (size_t i = static_cast<size_t>(t->fdLength); i < targetBytes.size(); ++i) ASSERT_EQ(targetBytes[i], 0xA5);
  }
}

}  // namespace
