// The sort word of an integer key must never put a key after one it sorts
// before, and keys that compare equal must share it: checked over every
// pair of a spread of values per field kind (widths, signed or not,
// descending, nulls first or last).
#include "storage/tables/integer_key_prefix.h"
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

TEST(IntegerKeyPrefix, OrdersLikeTheKeyCompareForEveryFieldKind) {
  struct Case {
    uint8_t Width;
    bool Signed;
    int8_t Sign;
    int8_t NullOrder;  // 0: no null flag
  };
  const Case cases[] = {{1, true, 1, 0},  {1, false, 1, 0}, {2, true, -1, 0}, {2, false, 1, 1},
                        {4, true, 1, 1},  {4, true, -1, -1}, {4, false, -1, 1}, {8, true, 1, -1},
                        {8, true, -1, 1}, {8, false, 1, 0}};
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.Width) + (c.Signed ? " signed" : " unsigned") +
                 (c.Sign < 0 ? " descending" : "") + " nulls " + std::to_string(c.NullOrder));
    TqrIntegerKeyLayout layout;
    layout.Count = 2;  // a second field breaks ties the word leaves open
    layout.Fields[0] = {1, c.Width, c.Signed, c.Sign, c.NullOrder, static_cast<int16_t>(c.NullOrder ? 0 : -1)};
    layout.Fields[1] = {9, 4, true, 1, 0, -1};
    ASSERT_TRUE(qrIntegerKeyHasPrefix(layout));
    std::vector<std::vector<uint8_t>> keys;
    const uint64_t edges[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                              0x7FFFFFFFFFFFFFFF, 0x8000000000000000, UINT64_MAX};
    std::vector<uint64_t> values(std::begin(edges), std::end(edges));
    for (int i = 0; i < 40; ++i) values.push_back(rng());
    for (uint64_t v : values)
      for (int32_t tie : {-1, 5}) {
        std::vector<uint8_t> key(13, 0);
        std::memcpy(key.data() + 1, &v, c.Width);
        std::memcpy(key.data() + 9, &tie, 4);
        keys.push_back(key);
        if (c.NullOrder && v == 0) {
          key[0] = 1;  // the same key with its first field null
          keys.push_back(key);
        }
      }
    for (const auto& a : keys)
      for (const auto& b : keys) {
        const int order = qrCompareIntegerKey(layout, a.data(), b.data());
        const uint64_t pa = qrIntegerKeyPrefix(layout, a.data()), pb = qrIntegerKeyPrefix(layout, b.data());
        if (order < 0) {
          ASSERT_LE(pa, pb);
        }
        if (order > 0) {
          ASSERT_GE(pa, pb);
        }
        if (order == 0) {
          ASSERT_EQ(pa, pb);
        }
        // Only the first field shapes the word: a tie there is a tie in the word.
        if (a[0] == b[0] && (a[0] || std::memcmp(a.data() + 1, b.data() + 1, c.Width) == 0)) {
          ASSERT_EQ(pa, pb);
        }
      }
  }
  // A null that compares equal to every value gives no word.
  TqrIntegerKeyLayout layout;
  layout.Count = 1;
  layout.Fields[0] = {1, 4, true, 1, 0, 0};
  EXPECT_FALSE(qrIntegerKeyHasPrefix(layout));
}

}  // namespace
}  // namespace qr
