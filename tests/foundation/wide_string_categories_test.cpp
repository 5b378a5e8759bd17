// Unicode categories of code units: the sets the separator filters rely on,
// the whole table against a digest of the generator's data, and records that
// would write outside the table.
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideStringCategories.h"
#include "tests/support/engine_errors.h"
#include "tests/support/fuzz_scale.h"
#include <climits>
#include <initializer_list>
#include <random>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;

namespace {

// The braces clear all bits before categories are added, so SetOf({}) equals the set of a
// character without categories. Order and repeats in the list do not matter.
TqrCategorySet SetOf(std::initializer_list<int> categories) {
  TqrCategorySet s{};
  for (int c : categories) qrCategorySetInclude(s, c);
  return s;
}

// Builds one record as the loader reads it: a category byte, a 32-bit little-endian count, then
// eight bytes for each range, its first and last code point, both inclusive. Two ranges take 5 +
// 16 = 21 bytes.
std::vector<uint8_t> RecordCategory(int category, std::vector<std::pair<int32_t, int32_t>> ranges,
                            int32_t count = INT32_MIN) {
  std::vector<uint8_t> r(5 + 8 * ranges.size());
  r[0] = static_cast<uint8_t>(category);
  // INT32_MIN stands for "the real number of ranges". Other values are written as given, which
  // lets a test claim -5 ranges or more than the data holds.
  qrPutLE32(&r[1], static_cast<uint32_t>(count == INT32_MIN ? static_cast<int32_t>(ranges.size()) : count));
  for (size_t i = 0; i < ranges.size(); ++i) {
    qrPutLE32(&r[5 + 8 * i], static_cast<uint32_t>(ranges[i].first));
    qrPutLE32(&r[9 + 8 * i], static_cast<uint32_t>(ranges[i].second));
  }
  return r;
}

}  // namespace

// Lookups work on single UTF-16 code units, so each half of a surrogate pair has its own set.
// Characters without an entry, such as U+0378, give an empty set.
TEST(WideStringCategories, SetsOfKnownCharacters) {
  const struct {
    char16_t c;
    TqrCategorySet want;
  } cases[] = {
      {u' ', SetOf({9, 45, 54})},          {u'A', SetOf({0, 30, 54})},         {u'-', SetOf({20, 40, 54})},
      {u'_', SetOf({19, 46, 54})},         {u',', SetOf({25, 42, 54})},        {u'.', SetOf({25, 42, 54})},
      {u'\t', SetOf({12, 44, 54})},        {u'\n', SetOf({11, 12, 54})},       {u'\u00a0', SetOf({9, 42, 47, 54})},
      {u'\u00e9', SetOf({1, 30, 47, 54})}, {0xD800, SetOf({14, 30, 54})},      {0xDC00, SetOf({14, 30, 54})},
      {u'\u0488', SetOf({3, 5, 54})},      {u'\u01f6', SetOf({0, 30, 54})},    {u'\u0800', SetOf({})},
      {u'\u0378', SetOf({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.c));
    EXPECT_EQ(qrWideStringCategories().Categories(c.c), c.want);
    // Asks for each of the 56 possible members alone, so a category that is wrongly present fails
    // as surely as a missing one.
    for (int n = 0; n < 56; ++n)
      EXPECT_EQ(qrWideCharInCategories(c.c, SetOf({n})), qrCategorySetHas(c.want, n)) << "category " << n;
  }
}

TEST(WideStringCategories, EmptySetsMeetNothing) {
  const TqrCategorySet all = SetOf({0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                                    19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37,
                                    38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55});
  // Counts the code units that have at least one category. The lower limit keeps the test from
  // passing on a table that was never filled, where the empty-set checks would hold too.
  size_t withCategories = 0;
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    EXPECT_FALSE(qrWideCharInCategories(static_cast<char16_t>(c), TqrCategorySet{}));
    withCategories += qrWideCharInCategories(static_cast<char16_t>(c), all);
  }
  EXPECT_FALSE(qrWideCharInCategories(u'\u0800', all));
  EXPECT_GT(withCategories, 40000u);
}

// The digest of all 65536 sets, computed by the generator's own rules
// (FNV-1a 64 over the 7-byte sets in code-unit order), independently of the
// loader.
TEST(WideStringCategories, WholeTableMatchesTheGoldenDigest) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint32_t c = 0; c <= 0xFFFF; ++c)
    for (uint8_t b : qrWideStringCategories().Categories(static_cast<char16_t>(c))) {
      // FNV-1a takes the xor before the multiplication, and the product wraps at 64 bits. The
      // digest depends on the byte order within a set as well as on the order of code units.
      h ^= b;
      h *= 0x100000001b3ull;
    }
  EXPECT_EQ(h, 0x7b63a499335011b2ull);
}

// A load either takes all records or changes nothing. Category 55 is refused although a 7-byte set
// has a bit for it.
TEST(WideStringCategories, BadRecordsAreRefusedWhole) {
  const std::vector<uint8_t> good = RecordCategory(2, {{0x41, 0x42}});
  const struct {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"category past the table", RecordCategory(55, {{0x41, 0x41}})},
      {"category 255", RecordCategory(255, {{0x41, 0x41}})},
      {"negative count", RecordCategory(1, {}, -5)},
      {"count past the data", RecordCategory(1, {{0x41, 0x41}}, 2)},
      {"huge count", RecordCategory(1, {{0x41, 0x41}}, 0x7fffffff)},
      {"short header", {1, 0, 0}},
      {"negative code point", RecordCategory(1, {{-3, 0x41}})},
      {"negative last", RecordCategory(1, {{0x41, -1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TqrWideStringCategories t;
    // Gives the table known contents first, so that the checks after the failure have something to
    // compare with.
    t.Load(good.data(), good.size());
    std::vector<uint8_t> data = good;
    // The bad record follows a valid one, so the error comes only after part of the input has
    // already been read successfully.
    data.insert(data.end(), c.data.begin(), c.data.end());
    qr::test::ExpectError<EqrBaseException>([&] { t.Load(data.data(), data.size()); }, qrErrCorruptFile);
    // The table keeps what it had.
    EXPECT_EQ(t.Categories(u'A'), SetOf({2}));
    EXPECT_EQ(t.Ranges(2).size(), 1u);
    // In "count past the data" the first range of category 1 is valid; a loader that stored ranges
    // as it read them would leave it here.
    EXPECT_TRUE(t.Ranges(1).empty());
  }
}

TEST(WideStringCategories, RangesStopAtThePlaneEnd) {
  TqrWideStringCategories t;
  // One range crosses FFFF, one lies wholly above it, and one is reversed. Cut to 16 bits, 0x10010
  // would be 0x0010, and writes past the end would land at the start of the table.
  std::vector<uint8_t> data = RecordCategory(18, {{0xFFF0, 0x10010}, {0x20000, 0x7fffffff}, {0x50, 0x40}});
  t.Load(data.data(), data.size());
  EXPECT_EQ(t.Categories(0xFFFF), SetOf({18}));
  EXPECT_EQ(t.Categories(0xFFEF), SetOf({}));
  EXPECT_EQ(t.Categories(0x0000), SetOf({}));  // nothing wrapped around
  EXPECT_EQ(t.Categories(0x0045), SetOf({}));  // first > last enters nothing
  // The list of ranges keeps all three as they were read; only the lookup by code unit leaves out
  // what does not fit.
  EXPECT_EQ(t.Ranges(18).size(), 3u);
}

TEST(WideStringCategories, ConcurrentFirstLookupsSeeOneTable) {
  std::vector<std::thread> threads;
  std::vector<int> hits(8);
  for (size_t i = 0; i < hits.size(); ++i)
    threads.emplace_back([&, i] {
      // Each thread adds to its own element, so hits needs no lock, and it is read only after the
      // joins. Three of the four characters are in category 54; U+0800 has none.
      for (char16_t c : {u'A', u' ', u'-', u'\u0800'}) hits[i] += qrWideCharInCategories(c, SetOf({54}));
    });
  for (auto& t : threads) t.join();
  for (int h : hits) EXPECT_EQ(h, 3);
}

// Damaged records: any byte changed or the data cut anywhere ends in a table
// or in 8962, never in a write outside the table (ASan watches).
TEST(WideStringCategories, FuzzDamagedRecords) {
  std::vector<uint8_t> good = RecordCategory(3, {{0x300, 0x36F}, {0x483, 0x486}});
  const std::vector<uint8_t> second = RecordCategory(54, {{0x20, 0x7E}, {0xFFF0, 0x10005}});
  good.insert(good.end(), second.begin(), second.end());
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 rng(1234);
  for (int round = 0; round < qr::test::FuzzRounds(300); ++round) {
    std::vector<uint8_t> data = good;
    const int changes = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < changes; ++i) data[rng() % data.size()] = static_cast<uint8_t>(rng());
    // The new length runs from 0 to the full size, so empty and uncut data both occur.
    data.resize(rng() % (data.size() + 1));
    TqrWideStringCategories t;
    try {
      t.Load(data.data(), data.size());
    } catch (const EqrBaseException& e) {
      // An exception of another type is not caught and fails the test, so damaged data may end in
      // this one error only.
      ASSERT_EQ(e.ErrorCode, qrErrCorruptFile);
    }
    (void)t.Categories(static_cast<char16_t>(rng()));
  }
}
