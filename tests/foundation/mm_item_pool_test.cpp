/*
 * Tests the allocator for requests of every size: small ones come from pools of fixed-size items
 * inside 64 KB blocks, and those of 32736 bytes and more become large blocks described by a
 * trailer. The first tests check sizes, layout, refused frees and the choice between keeping and
 * moving a block on reallocation, using byte patterns and a counter of copies. The last ones run a
 * shared random workload on eight threads beside a clean-up loop, once on the item functions and
 * once through the engine's operations table. Statistics are process-wide, so each test compares
 * them with a value read at its start.
 */
#include "foundation/qrllMemoryManagerImpl.h"
#include "foundation/qrmmItemManager.h"
#include "tests/support/fuzz_scale.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

// Inside the pools' namespace: a using-directive would reach the other
// test files built in the same unity translation unit.
namespace qr::mm {

namespace {

struct ItemPools : ::testing::Test {
  void SetUp() override { qrItemManagerStart(); }
  void TearDown() override { qrItemManagerStop(); }
};

// Each byte depends only on the seed and its index, so any leading part can be checked alone, as
// after a block was shrunk. Different seeds tell blocks apart.
void Fill(void* p, size_t n, unsigned seed) {
  auto* b = static_cast<unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
}
bool Holds(const void* p, size_t n, unsigned seed) {
  auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != static_cast<unsigned char>(seed + i * 7)) return false;
  return true;
}

TEST_F(ItemPools, RequestSizesMapToItemSizes) {
  const struct {
    // A request takes the smallest item that holds it: 17 bytes go to 32, 65 to 96 and 1025 to
    // 1280. A request of 0 still gets a real item of 4 bytes.
    size_t request, item;
  } cases[] = {{0, 4},    {1, 4},       {4, 4},       {5, 8},         {16, 16},      {17, 32}, {64, 64},
               {65, 96},  {1024, 1024}, {1025, 1280}, {3840, 3840},   {3841, 4064},  {8161, 9344},
               {32735, 32736}};
  for (auto c : cases) {
    EXPECT_EQ(qrItemPoolForSize(c.request)->ItemSize(), c.item) << c.request;
    void* p = qrItemGetMem(c.request);
    ASSERT_NE(p, nullptr);
    // Having no trailer is what marks a pointer as an item and not a large block.
    EXPECT_EQ(qrLargeTrailerOf(p), nullptr) << c.request;
    EXPECT_EQ(qrItemFreeMem(p), 0);
  }
  void* large = qrItemGetMem(32736);
  ASSERT_NE(qrLargeTrailerOf(large), nullptr) << "32736 bytes and more are large blocks";
  EXPECT_EQ(qrLargeTrailerOf(large)->Size, 32736u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % 65536, 0u);
  EXPECT_EQ(qrItemFreeMem(large), 0);
}

TEST_F(ItemPools, PoolGeometry) {
  EXPECT_EQ(qrItemPool(0)->ItemSize(), 4u);
  EXPECT_EQ(qrItemPool(0)->BlockHeaderSize(), 2080u);
  EXPECT_EQ(qrItemPool(0)->ItemsPerBlock(), 15863u);
  EXPECT_EQ(qrItemPool(qrItemPoolCount - 1)->ItemSize(), 32736u);
  EXPECT_EQ(qrItemPool(qrItemPoolCount - 1)->BlockHeaderSize(), 48u);
  EXPECT_EQ(qrItemPool(qrItemPoolCount - 1)->ItemsPerBlock(), 2u);
  for (int i = 0; i < qrItemPoolCount; ++i) {
    const TqrMemoryPool* p = qrItemPool(i);
    EXPECT_EQ(p->BlockHeaderSize() % 16, 0u);
    EXPECT_GE(p->BlockHeaderSize() * 8, 32 * 8 + p->ItemsPerBlock()) << "bitmap fits the header";
    // The header and all items must fit in one 64 KB block: 2080 + 15863 x 4 = 65532 for the
    // smallest size, and 48 + 2 x 32736 = 65520 for the largest.
    EXPECT_LE(p->BlockHeaderSize() + p->ItemsPerBlock() * p->ItemSize(), 65535u);
    if (i > 0) {
      // The sizes must rise strictly, or two pools would serve the same size.
      EXPECT_GT(p->ItemSize(), qrItemPool(i - 1)->ItemSize());
    }
  }
}

TEST_F(ItemPools, ItemsOfAFullBlockAreDistinctAndAligned) {
  // The pool is used directly, because qrItemGetMem would turn a request of 32736 bytes into a
  // large block.
  TqrMemoryPool* pool = qrItemPoolForSize(32736);
  std::vector<void*> items;
  // With two items to a block, seven items need at least four blocks, so the check covers
  // neighbours in one block as well as separate blocks.
  for (int i = 0; i < 7; ++i) items.push_back(pool->Alloc());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(items[i]) % 16, 0u);
    Fill(items[i], 32736, unsigned(i));
  }
  // Checked only after all were filled, so an item that overlaps another would show the later
  // seed.
  for (size_t i = 0; i < items.size(); ++i) EXPECT_TRUE(Holds(items[i], 32736, unsigned(i)));
  for (void* p : items) EXPECT_TRUE(pool->Free(p));
}

TEST_F(ItemPools, BadFreesAreRefused) {
  void* item = qrItemGetMem(100);
  void* large = qrItemGetMem(100000);
  int onStack = 0;
  EXPECT_EQ(qrItemFreeMem(static_cast<char*>(item) + 8), 1) << "interior of an item";
  EXPECT_EQ(qrItemFreeMem(&onStack), 1) << "not ours";
  EXPECT_EQ(qrItemFreeMem(static_cast<char*>(large) + 4096), 1) << "interior of a large block";
  // Clearing the low 16 bits gives the start of the 64 KB block, where the header lies and no item
  // can be.
  EXPECT_EQ(qrItemFreeMem(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(item) & ~uintptr_t{0xFFFF})), 1)
      << "a pool block's start";
  // Succeeds only if the refused frees above left the item allocated. From here on a second free
  // must answer 1.
  EXPECT_EQ(qrItemFreeMem(item), 0);
  EXPECT_EQ(qrItemFreeMem(item), 1) << "double free of an item";
  EXPECT_EQ(qrItemFreeMem(large), 0);
  EXPECT_EQ(qrItemFreeMem(large), 1) << "double free of a large block";
  EXPECT_EQ(qrItemGetMem(size_t{1} << 40), nullptr) << "a size the trailer cannot hold";
}

TEST_F(ItemPools, ReallocatingItemsKeepsOrMovesAsTheSizesSay) {
  const int64_t copies = qrItemStatistics().Copies.load();
  void* p = qrItemGetMem(10);
  // Fills all 16 bytes of the item although 10 were asked for, so the later checks can follow the
  // whole item.
  Fill(p, 16, 3);
  EXPECT_EQ(qrItemReallocMem(p, 12), p) << "fits its 16-byte item";
  EXPECT_EQ(qrItemReallocMem(p, 16), p);
  void* q = qrItemReallocMem(p, 20);
  EXPECT_NE(q, p);
  // Growing from 16 to 20 bytes took an item of 160 instead of 32, so this eightfold growth fits
  // without a second copy.
  EXPECT_EQ(qrItemReallocMem(q, 160), q) << "grown to a 160-byte item (20 x 8)";
  EXPECT_TRUE(Holds(q, 16, 3));
  EXPECT_EQ(qrItemStatistics().Copies.load(), copies + 1);

  void* big = qrItemGetMem(1024);
  Fill(big, 1024, 5);
  // A shrunk item stays while its size is below 32 times the request: 1280 for 40 bytes, but only
  // 512 for 16, which therefore moves.
  EXPECT_EQ(qrItemReallocMem(big, 40), big) << "1024 < 32 x 40 keeps the item";
  void* small = qrItemReallocMem(big, 16);
  EXPECT_NE(small, big) << "1024 >= 32 x 16 moves to a small item";
  EXPECT_TRUE(Holds(small, 16, 5));
  void* grown = qrItemReallocMem(small, 40000);
  ASSERT_NE(qrLargeTrailerOf(grown), nullptr) << "items grow into large blocks";
  EXPECT_TRUE(Holds(grown, 16, 5));
  EXPECT_EQ(qrItemFreeMem(q), 0);
  EXPECT_EQ(qrItemFreeMem(grown), 0);
}

TEST_F(ItemPools, LargeBlockGrowsIntoAReservedSectionThenInPlace) {
  const int64_t copies = qrItemStatistics().Copies.load();
  void* p = qrItemGetMem(100000);
  Fill(p, 100000, 9);
  // Counting 32 bytes more than the request, both sizes need 25 pages, so the block stays and
  // nothing is copied.
  EXPECT_EQ(qrItemReallocMem(p, 100010), p) << "same page count: kept";
  EXPECT_EQ(qrItemStatistics().Copies.load(), copies);

  // 104096 + 32 bytes need 26 pages, one more than before. The block moves now, into a section
  // with room to spare, so that later growth can avoid a copy.
  void* q = qrItemReallocMem(p, 100000 + 4096);
  ASSERT_NE(q, nullptr);
  const TqrLargeTrailer* t = qrLargeTrailerOf(q);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Section, 1u);
  EXPECT_EQ(t->SectionUnits, 4u) << "twice its 2 units";
  EXPECT_EQ(qrItemStatistics().Copies.load(), copies + 1);
  EXPECT_TRUE(Holds(q, 100000, 9));

  // The section of 4 x 65536 = 262144 bytes has room for 250000 and 32 more, so the address stays.
  void* r = qrItemReallocMem(q, 250000);
  EXPECT_EQ(r, q) << "growth within the section keeps the address";
  EXPECT_EQ(qrItemStatistics().Copies.load(), copies + 1) << "no copy";
  EXPECT_TRUE(Holds(r, 100000, 9));
  // Looked up again, since the size and page count describe the grown block: 250032 bytes take 62
  // pages.
  t = qrLargeTrailerOf(r);
  EXPECT_EQ(t->Size, 250000u);
  EXPECT_EQ(t->UsedPages, (250000u + 32 + 4095) / 4096);
  Fill(r, 250000, 11);

  // 300000 is more than the 262144 bytes of the section, so the contents have to be copied
  // elsewhere.
  void* s = qrItemReallocMem(r, 300000);
  EXPECT_NE(s, r) << "past the section it moves";
  EXPECT_TRUE(Holds(s, 250000, 11));
  EXPECT_EQ(qrItemFreeMem(s), 0);
}

TEST_F(ItemPools, CleanupReleasesEmptyBlocks) {
  const int64_t committed = qrItemStatistics().Committed.load();
  std::vector<void*> items;
  // At least a million bytes in all, which spreads the items over many 64 KB blocks. Freeing them
  // leaves empty blocks that are given back by the clean-up.
  for (int i = 0; i < 5000; ++i) items.push_back(qrItemGetMem(200));
  EXPECT_GT(qrItemStatistics().Committed.load(), committed);
  for (void* p : items) ASSERT_EQ(qrItemFreeMem(p), 0);
  // Another clean-up (the engine's thread) may be part-way through a pass.
  for (int i = 0; i < 200 && qrItemStatistics().Committed.load() > committed; ++i) {
    qrItemPoolsCleanup();
    qrItemPoolsCleanup();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(qrItemStatistics().Committed.load(), committed);
}

// The entries a random run uses.
struct Allocator {
  void* (*Allocate)(size_t);
  void* (*Reallocate)(void*, size_t);
  int32_t (*Free)(void*);
};

// The first bytes (up to 64) of a block and the last ones (up to 64 more)
// carry a pattern.
size_t HeadOf(size_t n) { return std::min<size_t>(n, 64); }
// What the head leaves over, up to 64 bytes: for n = 100 the head is 64 and the tail 36, for n =
// 40 the tail is empty. The two never overlap.
size_t TailOf(size_t n) { return std::min<size_t>(n - HeadOf(n), 64); }
// The tail has its own seed, so head bytes found at the end do not pass for the tail.
void Mark(void* p, size_t n, unsigned seed) {
  Fill(p, HeadOf(n), seed);
  Fill(static_cast<char*>(p) + n - TailOf(n), TailOf(n), seed + 1);
}
bool Marked(const void* p, size_t n, unsigned seed) {
  return Holds(p, HeadOf(n), seed) && Holds(static_cast<const char*>(p) + n - TailOf(n), TailOf(n), seed + 1);
}

// Eight threads allocate, resize and free random sizes of 1 to 200,000 bytes
// with a pattern in each block, alongside a clean-up loop; answers the number
// of blocks found changed or refused.
int RandomThreads(const Allocator& a, int opsPerThread) {
  // Counts instead of asserting, so the threads run to the end and the caller judges the total.
  std::atomic<bool> stop{false};
  std::atomic<int> corrupt{0};
  // Far more often than the engine's thread, which ticks every 500 ms.
  std::thread cleaner([&] {
    while (!stop) {
      qrItemPoolsCleanup();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      struct Held {
        void* p;
        size_t n;
        unsigned seed;
      };
      // Each thread has a fixed seed of its own; the sequences repeat from run to run, though
      // their interleaving does not.
      std::mt19937 rng(t + 1);
      std::vector<Held> held;
      // One size in eight ranges up to 200000 and the others stay within 2000, so reallocations
      // often cross between items and large blocks.
      auto size = [&] { return rng() % 8 == 0 ? 1 + rng() % 200000 : 1 + rng() % 2000; };
      for (int i = 0; i < opsPerThread; ++i) {
        const unsigned op = rng() % 3;
        if (op == 0 || held.empty()) {
          const size_t n = size();
          void* p = a.Allocate(n);
          if (!p) {
            ++corrupt;
            continue;
          }
          Mark(p, n, unsigned(i));
          held.push_back({p, n, unsigned(i)});
        } else {
          const size_t k = rng() % held.size();
          Held h = held[k];
          // The contents are checked before each resize or free, so damage done by another thread
          // since the last mark is counted.
          if (!Marked(h.p, h.n, h.seed)) ++corrupt;
          if (op == 1) {
            const size_t n = size();
            void* q = a.Reallocate(h.p, n);
            // On failure the entry is left as it was, still naming the old block and its old size.
            if (!q) {
              ++corrupt;
              continue;
            }
            // Only the head can be compared, as the old tail may be cut off or lie in the middle
            // now. From 1000 to 30 bytes, 30 are checked. Afterwards the block is marked anew for
            // its new size.
            if (!Holds(q, std::min<size_t>({h.n, n, 64}), h.seed)) ++corrupt;
            Mark(q, n, unsigned(i));
            held[k] = {q, n, unsigned(i)};
          } else {
            if (a.Free(h.p) != 0) ++corrupt;
            // Fills the gap with the last entry, which avoids shifting the rest; the order of the
            // entries does not matter.
            held[k] = held.back();
            held.pop_back();
          }
        }
      }
      // Everything still held is freed, which the callers rely on when they compare the allocated
      // figure with its starting value.
      for (Held h : held)
        if (!Marked(h.p, h.n, h.seed) || a.Free(h.p) != 0) ++corrupt;
    });
  for (auto& t : threads) t.join();
  // Set only after the workers have joined, so the clean-up runs beside them to the end.
  stop = true;
  cleaner.join();
  return corrupt.load();
}

TEST_F(ItemPools, ThreadsKeepContentsAndTheAllocatedFigure) {
  const int64_t allocated = qrItemStatistics().Allocated.load();
  EXPECT_EQ(RandomThreads({qrItemGetMem, qrItemReallocMem, qrItemFreeMem}, 10000), 0);
  EXPECT_EQ(qrItemStatistics().Allocated.load(), allocated);
}

// The same through the engine's table, longer (240,000 operations;
// QR_FUZZ_SCALE=10 makes it 2.4 million).
TEST(EngineTableFuzz, EightThreadsKeepContentsAndTheAllocatedFigure) {
  const qr::TqrMemoryOperations& t = qr::qrBuildOperations();
  qr::TqrHeapStatus before, after;
  t.GetHeapStatus(before);
  // Takes the three functions from the table, whose signatures match Allocator, so the same checks
  // apply to the engine's own entries.
  EXPECT_EQ(RandomThreads({t.Allocate, t.Reallocate, t.Free}, qr::test::FuzzRounds(30000)), 0);
  t.GetHeapStatus(after);
  EXPECT_EQ(after.TotalAllocated, before.TotalAllocated);
}

}  // namespace

}  // namespace qr::mm
