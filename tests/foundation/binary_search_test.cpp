// The one binary search: against a linear model on random sorted runs with
// repeats, and against the closed-range loop the sorted lists used, whose
// choice among equal elements callers may have come to rely on.
#include "foundation/binary_search.h"
#include "foundation/little_endian.h"
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

// The loop every sorted list carried before: closed range, lower middle.
BinarySearchResult ClosedRangeSearch(const std::vector<int>& v, int key) {
  int64_t lo = 0, hi = static_cast<int64_t>(v.size()) - 1;
  while (lo <= hi) {
    const int64_t mid = (lo + hi) / 2;
    if (v[mid] < key)
      lo = mid + 1;
    else if (v[mid] > key)
      hi = mid - 1;
    else
      return {static_cast<size_t>(mid), true};
  }
  return {static_cast<size_t>(lo), false};
}

TEST(BinarySearch, AgreesWithTheModelAndTheFormerLoopOnRunsWithRepeats) {
  std::mt19937 rng(38);
  for (int round = 0; round < 2000; ++round) {
    std::vector<int> v(rng() % 40);
    for (int& x : v) x = static_cast<int>(rng() % 12);
    std::sort(v.begin(), v.end());
    for (int key = -1; key <= 12; ++key) {
      auto compare = [&](size_t i) { return v[i] < key ? -1 : (v[i] > key ? 1 : 0); };
      const size_t lower = static_cast<size_t>(std::lower_bound(v.begin(), v.end(), key) - v.begin());
      const bool present = std::binary_search(v.begin(), v.end(), key);

      const BinarySearchResult exact = qrBinarySearch(v.size(), compare);
      const BinarySearchResult former = ClosedRangeSearch(v, key);
      ASSERT_EQ(exact.found, present);
      ASSERT_EQ(exact.index, former.index) << "round " << round << " key " << key;
      if (!present) {
        ASSERT_EQ(exact.index, lower);
      }

      const BinarySearchResult first = qrBinarySearch(v.size(), compare, true);
      ASSERT_EQ(first.found, present);
      ASSERT_EQ(first.index, lower);
    }
  }
  EXPECT_EQ(qrBinarySearch(0, [](size_t) { return 0; }).index, 0u);
}

TEST(LittleEndian, ValuesOfEveryWidthKeepTheirByteOrder) {
  uint8_t b[10] = {};
  qrStoreLE<int32_t>(b, -2);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(qrGetLE32(b), 0xFFFFFFFEu);
  qrStoreLE<double>(b, 1.0);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 8), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(qrLoadLE<double>(b), 1.0);
  qrPutLE64(b + 1, 0x0102030405060708ull);  // unaligned
  EXPECT_EQ(qrLoadLE<uint64_t>(b + 1), 0x0102030405060708ull);
  EXPECT_EQ(b[1], 0x08);
  EXPECT_EQ(qrLoadLE<int16_t>(b + 7), 0x0102);
}

}  // namespace
}  // namespace qr
