#include "sql/eval/ref_nr_sets.h"
#include "sql/eval/pool_manager.h"
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

namespace {

using qr::TqrSqlPoolManager;
using qr::TqrSqlRefNrSet;

std::vector<uint64_t> Members(const TqrSqlRefNrSet& set) {
  std::vector<uint64_t> out;
  set.Iterate(&out, [](void*, void* data, uint64_t n) { static_cast<std::vector<uint64_t>*>(data)->push_back(n); },
              nullptr);
  return out;
}

std::vector<uint64_t> SortedMembers(const TqrSqlRefNrSet& set) {
  std::vector<uint64_t> out = Members(set);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PoolManager, HandsOutWholeStepsOfWidenedItemsThenNull) {
  const size_t page = std::max<size_t>(TqrSqlPoolManager::PageSize(), 4096);
  for (auto [itemSize, count] : std::vector<std::pair<size_t, size_t>>{{12, 1000}, {5000, 3}, {4096, 2}, {1, 5}, {24, 70000}}) {
    SCOPED_TRACE(itemSize);
    TqrSqlPoolManager pool(itemSize, count);
    ASSERT_TRUE(pool.Reserved());
    // The smallest whole number of pages holding an item, tiled exactly.
    EXPECT_EQ(pool.CommitStep(), (itemSize + page - 1) / page * page);
    EXPECT_GE(pool.ItemSize(), itemSize);
    EXPECT_EQ(pool.CommitStep() % pool.ItemSize(), 0u);
    for (size_t smaller = itemSize; smaller < pool.ItemSize(); ++smaller)
      EXPECT_NE(pool.CommitStep() % smaller, 0u);
    const size_t step = pool.CommitStep(), item = pool.ItemSize();
    const size_t expected = (count * item + step - 1) / step * step / item;
    uint8_t* last = nullptr;
    size_t n = 0;
    while (uint8_t* p = static_cast<uint8_t*>(pool.Alloc())) {
      if (last) {
        ASSERT_EQ(p, last + item) << "item " << n;
      }
      std::memset(p, 0xCD, item);  // committed read-write
      last = p;
      ++n;
    }
    EXPECT_EQ(n, expected);
    EXPECT_EQ(pool.Alloc(), nullptr);
  }
}

// Items of a huge page each: whole huge pages committed at a time, from
// an address aligned to them (so that the system can back them so).
TEST(PoolManager, HugePageStepsLieOnHugePageBoundaries) {
  const size_t huge = TqrSqlPoolManager::HugePageSize();
  for (int round = 0; round < 2; ++round) {  // the second takes the range the first gave back
    TqrSqlPoolManager pool(huge, 3);
    ASSERT_TRUE(pool.Reserved());
    EXPECT_EQ(pool.ItemSize(), huge);
    EXPECT_EQ(pool.CommitStep(), huge);
    std::vector<uint8_t*> items;
    while (auto* p = static_cast<uint8_t*>(pool.Alloc())) items.push_back(p);
    ASSERT_EQ(items.size(), 3u);
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(items[i]) % huge, 0u) << i;
      items[i][0] = items[i][huge - 1] = 1;  // committed read-write
    }
  }
}

TEST(PoolManager, ExactEdgeListWithFourKilobytePages) {
  if (TqrSqlPoolManager::PageSize() != 4096) GTEST_SKIP() << "pages are not 4 KB here";
  TqrSqlPoolManager small(12, 1000);
  EXPECT_EQ(small.ItemSize(), 16u);
  EXPECT_EQ(small.CommitStep(), 4096u);
  int n = 0;
  while (small.Alloc()) ++n;
  EXPECT_EQ(n, 1024);
  TqrSqlPoolManager large(5000, 3);
  EXPECT_EQ(large.ItemSize(), 8192u);
  EXPECT_EQ(large.CommitStep(), 8192u);
  auto* a = static_cast<uint8_t*>(large.Alloc());
  auto* b = static_cast<uint8_t*>(large.Alloc());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(b, a + 8192);
}

TEST(PoolManager, NothingReservedOrCommitRefusedAnswersNull) {
  for (size_t size : {1u, 12u, 5000u}) {
    TqrSqlPoolManager none(size, 0);
    EXPECT_FALSE(none.Reserved());
    EXPECT_EQ(none.Alloc(), nullptr);
  }
  // An impossible range is not reserved.
  TqrSqlPoolManager huge(4096, SIZE_MAX / 2);
  EXPECT_EQ(huge.Alloc(), nullptr);
  // The system refusing the second step: the first step's items, then null.
  TqrSqlPoolManager pool(16, 100000);
  TqrSqlPoolManager::SetCommitRefusalForTesting(1);
  size_t n = 0;
  while (pool.Alloc()) ++n;
  TqrSqlPoolManager::SetCommitRefusalForTesting(-1);
  EXPECT_EQ(n, pool.CommitStep() / 16);
}

// A pool given back leaves its range to the thread's next pool of a size it
// covers, pages still writable: the next statement's items land where the
// last one's were.  The range's larger size gives no more items than the
// new pool's own count, a larger pool maps a range of its own, and another
// thread never sees this thread's ranges.
TEST(PoolManager, ARangeGivenBackServesTheNextPoolOfTheThread) {
  // On threads of their own, whose caches start empty.
  uint8_t* first = nullptr;
  std::thread([&] {
    {
      TqrSqlPoolManager pool(64, 5000);
      first = static_cast<uint8_t*>(pool.Alloc());
      for (int i = 0; first && i < 3000; ++i) std::memset(pool.Alloc(), 0xAB, 64);
    }
    TqrSqlPoolManager again(64, 100);
    auto* p = static_cast<uint8_t*>(again.Alloc());
    EXPECT_EQ(p, first);
    size_t n = p ? 1 : 0;
    while (auto* q = static_cast<uint8_t*>(again.Alloc())) {
      std::memset(q, 0x11, 64);
      ++n;
    }
    EXPECT_EQ(n, (100 * 64 + again.CommitStep() - 1) / again.CommitStep() * again.CommitStep() / 64);
    TqrSqlPoolManager larger(64, 1000000);
    EXPECT_NE(larger.Alloc(), first);
  }).join();
  ASSERT_NE(first, nullptr);
  uint8_t* other = nullptr;
  std::thread([&] {
    TqrSqlPoolManager pool(64, 100);
    other = static_cast<uint8_t*>(pool.Alloc());
  }).join();
  EXPECT_NE(other, nullptr);
}

TEST(PoolManager, ScratchMemoryHasItsFloor) {
  EXPECT_EQ(qr::qrSqlFreeScratchMemory(0), 67108864u);
  EXPECT_EQ(qr::qrSqlFreeScratchMemory(1000), 67108864u);
  EXPECT_EQ(qr::qrSqlFreeScratchMemory(1ull << 32), 1ull << 32);
}

TEST(RefNrSet, AddsOnceAndKeepsBucketMates) {
  TqrSqlRefNrSet set;
  for (uint64_t n : {5ull, 5ull, 5ull + 16381, 0ull, 1ull << 40}) set.Add(n);
  EXPECT_EQ(set.Count(), 4);
  EXPECT_TRUE(set.Contains(5));
  EXPECT_TRUE(set.Contains(5 + 16381));
  EXPECT_FALSE(set.Contains(5 + 2 * 16381));
  // Bucket order; within a bucket the newest first.
  TqrSqlRefNrSet order;
  for (uint64_t n : {16382ull, 1ull, 2ull, 32763ull}) order.Add(n);
  EXPECT_EQ(Members(order), (std::vector<uint64_t>{32763, 1, 16382, 2}));
}

TEST(RefNrSet, FilterWithinOneBucket) {
  struct Case {
    std::vector<uint64_t> set, other;
    bool removeContained;
    std::vector<uint64_t> left;
  };
  const std::vector<Case> cases = {
      {{1, 16382, 32763}, {1, 16382, 32763}, true, {}},
      {{1, 16382, 32763}, {16382}, false, {16382}},
      {{1, 16382, 32763}, {16382}, true, {1, 32763}},
      {{1, 16382, 32763}, {32763, 1}, false, {1, 32763}},  // head and tail of the chain
      {{1, 16382, 32763}, {}, false, {}},
      {{1, 16382, 32763}, {}, true, {1, 16382, 32763}},
  };
  for (const Case& c : cases) {
    TqrSqlRefNrSet set, other;
    for (uint64_t n : c.set) set.Add(n);
    for (uint64_t n : c.other) other.Add(n);
    set.Filter(other, c.removeContained);
    EXPECT_EQ(SortedMembers(set), c.left);
    EXPECT_EQ(set.Count(), int64_t(c.left.size()));
    // Removed numbers can come back.
    for (uint64_t n : c.set) set.Add(n);
    EXPECT_EQ(SortedMembers(set), c.set);
  }
}

TEST(RefNrSet, UnionClearAndManyBlocks) {
  TqrSqlRefNrSet a, b;
  for (uint64_t n = 1; n <= 3000; ++n) a.Add(n * 7);
  for (uint64_t n = 1; n <= 3000; ++n) b.Add(n * 5);
  a.AddAll(b);
  const int64_t kUnion = 3000 + 3000 - 15000 / 35;  // multiples of 35 up to 15000 are in both
  EXPECT_EQ(a.Count(), kUnion);
  EXPECT_TRUE(a.Contains(35) && a.Contains(5) && a.Contains(7 * 3000));
  a.AddAll(a);
  EXPECT_EQ(a.Count(), kUnion);
  a.Filter(a, false);
  EXPECT_EQ(a.Count(), kUnion);
  a.Clear();
  EXPECT_EQ(a.Count(), 0);
  EXPECT_TRUE(Members(a).empty());
  a.Add(35);
  EXPECT_EQ(Members(a), std::vector<uint64_t>{35});
  qr::TqrSqlRefNrPool pool;
  for (int i = 0; i < 1025; ++i) pool.Alloc();
  EXPECT_EQ(pool.BlockCount(), 2);
}

}  // namespace
