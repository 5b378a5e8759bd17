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

// Entries as an index page lays them out: a key inside a wider slot, the
// rest of the slot filler that must not be read as a key.  Every count
// around the powers of two (where the halving's steps change) and every key
// from below the first to above the last, with and without repeats.
TEST(BinarySearch, LowerBoundOverEntriesAgreesWithTheModel) {
  constexpr size_t kStride = 12;
  std::mt19937 rng(41);
  for (const bool repeats : {false, true}) {
    for (size_t count = 0; count <= 70; ++count) {
      std::vector<int32_t> keys(count);
      int32_t next = 0;
      for (int32_t& k : keys) k = next += static_cast<int32_t>(repeats ? rng() % 3 : 1 + rng() % 3);
      std::vector<uint8_t> page(count * kStride + 1, 0xA5);
      for (size_t i = 0; i < count; ++i) qrStoreLE<int32_t>(page.data() + i * kStride + 4, keys[i]);
      for (int32_t key = -1; key <= next + 1; ++key) {
        int calls = 0;
        const size_t got = qrLowerBoundEntries(page.data() + 4, kStride, count, [&](const uint8_t* entry) {
          ++calls;
          return qrLoadLE<int32_t>(entry) < key;
        });
        ASSERT_EQ(got, static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin()))
            << "count " << count << " key " << key << (repeats ? " with repeats" : "");
        // A logarithmic number of comparisons, none for an empty run.
        size_t bound = 0;
        while ((size_t{1} << bound) < count) ++bound;
        ASSERT_LE(static_cast<size_t>(calls), count == 0 ? 0 : bound + 1) << "count " << count;
        // From any guess, near or far, the bracketed search finds the same
        // entry, with at most the two probes more.
        for (const size_t radius : {size_t{1}, size_t{4}}) {
          for (size_t guess = 0; guess <= count + 2; ++guess) {
            calls = 0;
            const auto below = [&](const uint8_t* entry) {
              ++calls;
              return qrLoadLE<int32_t>(entry) < key;
            };
            const size_t near = qrLowerBoundEntriesNear(page.data() + 4, kStride, count, guess, radius, below);
            ASSERT_EQ(near, got) << "count " << count << " key " << key << " guess " << guess << " radius " << radius;
            ASSERT_LE(static_cast<size_t>(calls), count == 0 ? 0 : bound + 3) << "count " << count;
          }
        }
      }
    }
  }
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
