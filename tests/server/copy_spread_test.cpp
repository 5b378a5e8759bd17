// The spread of a copy through a key, against a model: references handed in
// key order come back, run by run, as the records of those references in
// that order, each read once in reference order, and every page of the
// temporary storage given back.
#include "server/cursor/copy_spread.h"
#include "foundation/little_endian.h"
#include "tests/server/memory_pages.h"
#include <algorithm>
#include <numeric>
#include <random>
#include <gtest/gtest.h>

namespace qr::server_test {
namespace {

// A record of the model: its reference's bytes repeated over its length.
void ModelRecord(int64_t ref, uint8_t* out, size_t length) {
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>((static_cast<uint64_t>(ref) >> (8 * (i % 8))) + i);
}

TEST(CopySpread, RunsComeBackInKeyOrderEachRecordReadOnceInReferenceOrder) {
  struct Case {
    const char* what;
    uint32_t records, runRows;
    size_t length;
    uint64_t expected;  // the caller's count, a hint
  };
  const Case cases[] = {
      {"nothing", 0, 5, 8, 0},
      {"one record", 1, 5, 8, 1},
      {"runs of one", 9, 1, 3, 9},
      {"a last run short", 1000, 64, 13, 1000},
      {"runs exactly full", 1024, 256, 13, 1024},
      {"one run larger than every record", 50, 4096, 21, 50},
      {"a count far below the records", 3000, 100, 7, 10},
      {"records larger than a page", 40, 3, 70000, 40},
      {"many runs on small pages", 20000, 20, 4, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // References that are not dense, handed in an order unrelated to theirs.
    std::vector<int64_t> keyOrder(c.records);
    for (uint32_t i = 0; i < c.records; ++i) keyOrder[i] = (int64_t{i % 97} << 32) + 3 * i + 1;
    std::shuffle(keyOrder.begin(), keyOrder.end(), std::mt19937(c.records));
    MemoryPages pages;
    TqrLargeBytes scratch;
    std::vector<int64_t> readOrder;
    {
      TqrCopySpread spread(pages, scratch, c.runRows, c.length, c.expected);
      for (int64_t ref : keyOrder) spread.AddKey(ref);
      spread.EndKeys();
      EXPECT_EQ(spread.Keys(), c.records);
      ASSERT_TRUE(spread.Spread([&](const int64_t* refs, uint32_t n, uint8_t* out) {
        for (uint32_t i = 0; i < n; ++i) {
          readOrder.push_back(refs[i]);
          ModelRecord(refs[i], out + i * c.length, c.length);
        }
        return true;
      }));
      std::vector<int64_t> sorted(keyOrder);
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(readOrder, sorted) << "every record read once, in reference order";
      const uint32_t runs = (c.records + c.runRows - 1) / c.runRows;
      ASSERT_EQ(spread.Runs(), runs);
      std::vector<uint8_t> run(size_t{c.runRows} * c.length), expected(c.length);
      for (uint32_t i = 0; i < runs; ++i) {
        const uint32_t n = spread.TakeRun(i, run.data());
        ASSERT_EQ(n, std::min(c.runRows, c.records - i * c.runRows)) << "run " << i;
        for (uint32_t k = 0; k < n; ++k) {
          ModelRecord(keyOrder[size_t{i} * c.runRows + k], expected.data(), c.length);
          ASSERT_TRUE(std::equal(expected.begin(), expected.end(), run.begin() + static_cast<std::ptrdiff_t>(k * c.length)))
              << "run " << i << " place " << k;
        }
      }
      EXPECT_EQ(pages.Held(), 0u) << "every page read back is given back";
    }
    EXPECT_EQ(pages.Held(), 0u);
  }
}

// A spread abandoned by its read (something changed meanwhile), or one whose
// runs are never taken, gives every page back when it goes.
TEST(CopySpread, AnAbandonedOrUntakenSpreadGivesItsPagesBack) {
  for (int abandonAt : {0, 1, -1}) {
    SCOPED_TRACE(abandonAt);
    MemoryPages pages;
    TqrLargeBytes scratch;
    {
      // Reads of 16,384 records at most: three of them.
      TqrCopySpread spread(pages, scratch, 3000, 40, 40000);
      for (int64_t ref = 40000; ref > 0; --ref) spread.AddKey(ref * 7);
      spread.EndKeys();
      int calls = 0;
      const bool spreadOut = spread.Spread([&](const int64_t* refs, uint32_t n, uint8_t* out) {
        for (uint32_t i = 0; i < n; ++i) ModelRecord(refs[i], out + i * 40, 40);
        return calls++ != abandonAt;
      });
      EXPECT_EQ(spreadOut, abandonAt < 0);
      if (abandonAt != 0) {
        EXPECT_GT(pages.Held(), 0u) << "buckets written";
      }
    }
    EXPECT_EQ(pages.Held(), 0u);
  }
}

// The scratch holds one run's references, or two pages per run and a
// batch: twenty times the records in twenty times the runs take no more
// than 9 MiB either way.
TEST(CopySpread, ItsMemoryDoesNotGrowWithTheTable) {
  for (uint32_t records : {20000u, 400000u}) {
    SCOPED_TRACE(records);
    MemoryPages pages;
    TqrLargeBytes scratch;
    TqrCopySpread spread(pages, scratch, 2000, 16, records);
    for (uint32_t i = 0; i < records; ++i) spread.AddKey(int64_t{records} - i);
    spread.EndKeys();
    ASSERT_TRUE(spread.Spread([&](const int64_t* refs, uint32_t n, uint8_t* out) {
      for (uint32_t i = 0; i < n; ++i) ModelRecord(refs[i], out + i * 16, 16);
      return true;
    }));
    EXPECT_LE(scratch.size(), size_t{9} << 20);
  }
}

}  // namespace
}  // namespace qr::server_test
