/*
 * Tests the layers of a block allocator, from the bitmap that marks free blocks, through pools
 * that cut slots into blocks of five sizes, to the supply of whole slots and chunk handles on top.
 * A block is found by its bit and given back by setting that bit, so the bitmap is first compared
 * with a plain model and raced by threads. The pool tests then follow a slot as it is opened,
 * filled, emptied, retired to a cache and taken again. They share process-wide pools and counters,
 * which the fixture starts and stops around each test, so counters are compared with values read
 * beforehand.
 */
#include "foundation/qrmmBitmapUtils.h"
#include "foundation/qrmmBlockManagerCommitted.h"
#include "foundation/qrmmChunkManager.h"
#include "foundation/qrmmMappingManager.h"
#include <atomic>
#include <bitset>
#include <random>
#include <set>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

// Inside the pools' namespace: a using-directive would reach the other
// test files built in the same unity translation unit.
namespace qr::mm {

namespace {

// Bit i of NonEmpty says that word i has a bit set, and bit i of Full that all 32 are set. The
// words and summaries are loaded one at a time, so this holds only while no other thread changes
// the bitmap.
void ExpectSummariesAgree(const TqrSlotBitmap& bm) {
  for (int i = 0; i < qrBitmapWords; ++i) {
    const uint32_t w = bm.Data[i].load();
    EXPECT_EQ((bm.NonEmpty.load() >> i) & 1u, w != 0 ? 1u : 0u) << "word " << i;
    EXPECT_EQ((bm.Full.load() >> i) & 1u, w == 0xFFFFFFFFu ? 1u : 0u) << "word " << i;
  }
}

TEST(SlotBitmap, AgreesWithAModelUnderRandomOperations) {
  TqrSlotBitmap bm, other;
  std::bitset<1024> model, otherModel;
  // A fixed seed replays the same operations on every run, so a failing step can be found again.
  std::mt19937 rng(24);
  for (int step = 0; step < 20000; ++step) {
    const int bit = static_cast<int>(rng() % 1024);
    switch (rng() % 5) {
      case 0:
      case 1: {
        // Looked at only when the set changed the bit. The comparison must come before model.set,
        // while the model still shows the state before the operation.
        bool wasEmpty;
        EXPECT_EQ(qrBitmapSetEx(bm, bit, wasEmpty), !model[bit]);
        if (!model[bit]) {
          EXPECT_EQ(wasEmpty, model.none());
        }
        model.set(bit);
        break;
      }
      case 2: {
        // Checked only after a successful take. When the bitmap is empty the take answers -1, and
        // there is no bit to reset in the model.
        bool becameEmpty;
        int highest = -1;
        for (int b = 1023; b >= 0; --b)
          if (model[b]) {
            highest = b;
            break;
          }
        // Finding leaves the bit in place, so the take that follows must answer the same one.
        EXPECT_EQ(qrBitmapFindHighest(bm), highest);
        EXPECT_EQ(qrBitmapTakeHighestEx(bm, becameEmpty), highest);
        if (highest >= 0) {
          model.reset(highest);
          EXPECT_EQ(becameEmpty, model.none());
        }
        break;
      }
      case 3:
        EXPECT_EQ(qrBitmapReset(bm, bit), model[bit]);
        model.reset(bit);
        break;
      case 4:
        // About one step in 250 moves everything, some 80 times in the run; between moves the
        // bitmap has time to fill. The target keeps its own bits, hence the |= on its model.
        if (rng() % 50 == 0) {
          qrBitmapMoveAll(bm, other);
          otherModel |= model;
          model.reset();
        } else {
          qrBitmapToggle(bm, bit);
          model.flip(bit);
        }
        break;
    }
    if (step % 1000 == 0) {
      ExpectSummariesAgree(bm);
      ExpectSummariesAgree(other);
    }
  }
  for (int b = 0; b < 1024; ++b) {
    ASSERT_EQ(qrBitmapTest(bm, b), model[b]);
    ASSERT_EQ(qrBitmapTest(other, b), otherModel[b]);
  }
  ExpectSummariesAgree(bm);
  ExpectSummariesAgree(other);
}

TEST(SlotBitmap, ConcurrentTakersTakeEachBitOnce) {
  TqrSlotBitmap bm;
  // Writing the words directly bypasses the summaries, so they must be rebuilt before the threads
  // start, as takers would otherwise see an empty bitmap.
  for (auto& w : bm.Data) w.store(0xFFFFFFFFu);
  qrBitmapRebuildSummaries(bm);
  std::atomic<int> taken[1024] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Even bits are given back after their first take, so sets and takes
      // race on the same words.
      for (int b; (b = qrBitmapTakeHighest(bm)) >= 0;)
        if (taken[b].fetch_add(1) == 0 && b % 2 == 0) {
          // Only one thread gets 0 from fetch_add for a bit, so each even bit returns once, making
          // 1536 takes in all. The thread that returned it goes on looping, so the bit is not left
          // behind when others have stopped.
          EXPECT_TRUE(qrBitmapSet(bm, b));
        }
    });
  for (auto& t : threads) t.join();
  for (int b = 0; b < 1024; ++b) EXPECT_EQ(taken[b].load(), b % 2 == 0 ? 2 : 1) << b;
  EXPECT_EQ(bm.NonEmpty.load(), 0u);
  EXPECT_EQ(bm.Full.load(), 0u);
}

// The hook is removed in TearDown, before the pools stop, so a test ended early by a failed
// assertion cannot leave it to the next one.
struct BlockPools : ::testing::Test {
  void SetUp() override { qrBlockPoolsStart(); }
  void TearDown() override {
    qrSetSlotFailHook(nullptr);
    qrBlockPoolsStop();
  }
  static int32_t SlotOf(void* p) { return qrSlotOf(reinterpret_cast<uintptr_t>(p)); }
  // The distance from the slot's start divided by the block size: in a pool of 64 KB blocks an
  // offset of 196608 gives block 3.
  static int32_t IndexOf(void* p, const TqrBlockPool& pool) {
    return static_cast<int32_t>((reinterpret_cast<uintptr_t>(p) - qrSlotAddress(SlotOf(p))) >> pool.Shift);
  }
  // Allocates from a pool until a block opens a fresh slot (take-highest
  // gives a fresh slot's last block first); answers that block.
  static void* FirstBlockOfFreshSlot(TqrBlockPool& pool, std::vector<void*>& held) {
    // The index of a slot's last block, for example 63 for 64 KB blocks.
    const int32_t last = (int32_t(qrSlotSize >> pool.Shift)) - 1;
    for (;;) {
      void* p = qrBlockPoolAllocBlock(pool);
      EXPECT_NE(p, nullptr);
      if (!p) return nullptr;
      // Every block on the way is kept, so slots already in use run out and a fresh one must open.
      // The caller frees them all.
      held.push_back(p);
      if (IndexOf(p, pool) == last && qrSlotRecord(SlotOf(p)).FreeBlocks.Full.load() != pool.FullSummary) return p;
    }
  }
};

TEST_F(BlockPools, GeometryOfTheFiveClasses) {
  // Each word covers 32 blocks, so every class fills a slot of the same size: 1024 blocks of 4 KB
  // or 64 blocks of 64 KB both make 4 MB.
  const int32_t words[] = {32, 16, 8, 4, 2};
  for (int c = 0; c < qrBlockClassCount; ++c) {
    const TqrBlockPool& p = qrBlockPoolOfClass(c);
    EXPECT_EQ(p.BlockSize, 4096u << c);
    EXPECT_EQ(p.Mask, p.BlockSize - 1u);
    EXPECT_EQ(p.WordsPerSlot, words[c]);
    // The first class has 32 words, and shifting a 32-bit value by 32 is undefined, so its mask is
    // written out. For 16 words the formula gives 0xFFFF.
    EXPECT_EQ(p.FullSummary, c == 0 ? 0xFFFFFFFFu : (1u << words[c]) - 1);
  }
}

TEST_F(BlockPools, A64KClassFillsASlotThenTakesASecond) {
  TqrBlockPool& pool = qrBlockPoolOfClass(4);
  std::vector<void*> held;
  void* first = FirstBlockOfFreshSlot(pool, held);
  const int32_t slot = SlotOf(first);
  // Starts at 1 because the helper already took one of the 64 blocks.
  for (int i = 1; i < 64; ++i) {
    void* p = qrBlockPoolAllocBlock(pool);
    held.push_back(p);
    EXPECT_EQ(SlotOf(p), slot) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 65536, 0u);
  }
  EXPECT_FALSE(qrBitmapTest(pool.Slots, slot)) << "a full slot leaves the pool's slot bitmap";
  void* next = qrBlockPoolAllocBlock(pool);
  held.push_back(next);
  EXPECT_NE(SlotOf(next), slot);
  // Blocks are usable memory and distinct.
  for (void* p : held) static_cast<unsigned char*>(p)[65535] = 1;
  EXPECT_EQ(std::set<void*>(held.begin(), held.end()).size(), held.size());
  for (void* p : held) EXPECT_TRUE(qrBlockPoolFreeBlock(pool, p));
}

TEST_F(BlockPools, RefusesDoubleInteriorForeignAndOtherPoolFrees) {
  TqrBlockPool& pool = qrBlockPoolOfClass(2);
  void* p = qrBlockPoolAllocBlock(pool);
  ASSERT_NE(p, nullptr);
  int onStack = 0;
  EXPECT_FALSE(qrBlockPoolFreeBlock(pool, static_cast<char*>(p) + 4096)) << "interior";
  EXPECT_FALSE(qrBlockPoolFreeBlock(qrBlockPoolOfClass(1), p)) << "other pool";
  EXPECT_FALSE(qrBlockPoolFreeBlock(pool, &onStack)) << "outside the arena";
  EXPECT_FALSE(qrBlockPoolFreeBlock(pool, reinterpret_cast<void*>(qrArenaBase()))) << "slot 0";
  // The refused frees came first, so success here shows that they left the block allocated.
  EXPECT_TRUE(qrBlockPoolFreeBlock(pool, p));
  EXPECT_FALSE(qrBlockPoolFreeBlock(pool, p)) << "double free";
}

TEST_F(BlockPools, CleanupRetiresAFreeSlotAndReuseNeedsNoCommit) {
  TqrBlockPool& pool = qrBlockPoolOfClass(1);
  std::vector<void*> held;
  void* first = FirstBlockOfFreshSlot(pool, held);
  const int32_t slot = SlotOf(first);
  // With the first one this takes all 512 blocks of 8 KB, so the frees below empty a slot that was
  // completely full.
  for (int i = 1; i < 512; ++i) held.push_back(qrBlockPoolAllocBlock(pool));
  // A mark to look for if the slot is handed out again; it must read as 0 by then.
  static_cast<char*>(first)[0] = 'x';
  for (void* p : held) ASSERT_TRUE(qrBlockPoolFreeBlock(pool, p));
  const int64_t resets = qrSlotCounters().Resets.load();
  qrBlockPoolsCleanup();
  EXPECT_EQ(qrSlotRecord(slot).Owner.load(), nullptr);
  EXPECT_FALSE(qrBitmapTest(pool.Slots, slot)) << "a retired slot leaves the pool's slot bitmap";
  // At least one more, since the helper may have held blocks of other slots that are retired too.
  EXPECT_GE(qrSlotCounters().Resets.load(), resets + 1);
  EXPECT_FALSE(qrBlockPoolFreeBlock(pool, first)) << "blocks of a retired slot are foreign";

  // A pool without slots of its own takes the next one from the cache.
  const int64_t commits = qrSlotCounters().Commits.load();
  TqrBlockPool& empty = qrBlockPoolOfClass(3);
  // The commit count proves something only if this pool has no slot to allocate from and must
  // fetch one.
  ASSERT_EQ(qrBitmapFindHighest(empty.Slots), -1);
  void* again = qrBlockPoolAllocBlock(empty);
  EXPECT_EQ(qrSlotCounters().Commits.load(), commits) << "a cached slot came without a commit";
  // The cache may hold several slots and hand out another one, so the contents are checked only if
  // the same slot returned.
  if (SlotOf(again) == slot) {
    EXPECT_EQ(static_cast<char*>(first)[0], 0) << "retired contents are discarded";
  }
  EXPECT_TRUE(qrBlockPoolFreeBlock(qrBlockPoolOfClass(3), again));
}

TEST_F(BlockPools, AllocationNeverSpinsOnAnEmptySlotBit) {
  TqrBlockPool& pool = qrBlockPoolOfClass(4);
  std::vector<void*> held;
  void* first = FirstBlockOfFreshSlot(pool, held);
  const int32_t slot = SlotOf(first);
  for (int i = 1; i < 64; ++i) held.push_back(qrBlockPoolAllocBlock(pool));
  // The allocator has to find the slot empty, clear the bit and go on; if it only retried, it
  // would pick the same slot without end.
  qrBitmapSet(pool.Slots, slot);  // a stale bit for a slot without free blocks
  void* p = qrBlockPoolAllocBlock(pool);
  EXPECT_NE(SlotOf(p), slot);
  EXPECT_FALSE(qrBitmapTest(pool.Slots, slot));
  held.push_back(p);
  for (void* b : held) EXPECT_TRUE(qrBlockPoolFreeBlock(pool, b));

  // A stale bit for a slot the cleanup retired: a free that found the slot
  // empty may set it just after the cleanup took the slot away.
  qrBlockPoolsCleanup();
  ASSERT_EQ(qrSlotRecord(slot).Owner.load(), nullptr);
  // The slot now belongs to no pool, so taking a block through this bit would use memory the pool
  // does not own. The same slot may still come back by the regular way, so the owner is what gets
  // checked.
  qrBitmapSet(pool.Slots, slot);
  void* q = qrBlockPoolAllocBlock(pool);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(qrSlotRecord(SlotOf(q)).Owner.load(), &pool);
  EXPECT_TRUE(qrBlockPoolFreeBlock(pool, q));
}

// Hook state for the retry sequence: every slot fails except `grant`, which
// enters the cache while failed slots are retried and must come back through
// a release of the caches.
std::atomic<int> gAttempts[qrSlotCount];
// With 0 here no slot is granted, because the search starts at slot 1.
std::atomic<int32_t> gGrant{0};
std::atomic<bool> gParked{false};
void* gToPark = nullptr;

// Answers true to make the slot fail. The first slot to be tried a second time shows that the
// retry pass has begun, and at that moment the held slot is released into the cache, once.
bool FailAllButGrant(int32_t slot) {
  const int n = gAttempts[slot].fetch_add(1) + 1;
  if (n == 2 && !gParked.exchange(true)) {
    EXPECT_TRUE(qrSlotReleaseCommitted(gToPark));
  }
  return slot != gGrant.load();
}

TEST_F(BlockPools, FailedSlotsAreRetriedThenCachesReleasedThenNothing) {
  void* own = qrSlotAllocCommitted();
  ASSERT_NE(own, nullptr);
  gGrant = SlotOf(own);
  gToPark = own;
  gParked = false;
  for (auto& a : gAttempts) a = 0;
  const int64_t releases = qrSlotCounters().Releases.load();
  qrSetSlotFailHook(FailAllButGrant);
  // No slot but the held one may succeed, and it is still in use during the first pass. It reaches
  // the cache during the retries, so only emptying the caches afterwards makes it available again.
  EXPECT_EQ(qrSlotAllocCommitted(), own) << "the parked slot is released and had again";
  EXPECT_EQ(qrSlotCounters().Releases.load(), releases + 1);
  int tried = 0;
  for (int s = 1; s < qrSlotCount; ++s) {
    if (s == gGrant) continue;
    const int n = gAttempts[s].load();
    // Two attempts are the first pass and the retry. A count of 0 belongs to a slot that was not
    // up for trial, such as one already in use.
    EXPECT_TRUE(n == 0 || n == 2) << "slot " << s << " tried " << n << " times";
    tried += n > 0;
  }
  EXPECT_GT(tried, 0);
  EXPECT_EQ(gAttempts[gGrant].load(), 1);

  gGrant = 0;
  // Marks the parking as done, so the hook does not release the slot again while every attempt
  // fails.
  gParked = true;
  EXPECT_EQ(qrSlotAllocCommitted(), nullptr) << "nothing left after the retry sequence";
  qrSetSlotFailHook(nullptr);
  void* retried = qrSlotAllocCommitted();
  EXPECT_NE(retried, nullptr) << "failed slots are tried again later";
  EXPECT_TRUE(qrSlotReleaseCommitted(retried));
  EXPECT_TRUE(qrSlotReleaseCommitted(own));
  EXPECT_FALSE(qrSlotReleaseCommitted(static_cast<char*>(own) + 4096)) << "not a slot start";
}

// A pop of a lock-free list that stalled may still read a link in a block
// whose slot has gone back to the system since: the slot must stay readable.
TEST_F(BlockPools, ASlotReturnedToTheSystemStaysReadable) {
  void* slot = qrSlotAllocCommitted();
  ASSERT_NE(slot, nullptr);
  // Volatile makes the compiler read the bytes again after the release instead of using the 7 it
  // just stored.
  auto* bytes = static_cast<volatile unsigned char*>(slot);
  bytes[100] = 7;
  const int64_t releases = qrSlotCounters().Releases.load();
  ASSERT_TRUE(qrSlotReleaseCommitted(slot));
  // The release above only parks the slot in a cache; this call gives it back to the system.
  qrSlotReleaseCached();
  EXPECT_GE(qrSlotCounters().Releases.load(), releases + 1);
  EXPECT_EQ(bytes[100], 0) << "its pages were given back";
  EXPECT_EQ(bytes[qrSlotSize - 1], 0);
}

TEST_F(BlockPools, ChunksAreBlocksOfTheirClass) {
  for (int c = 0; c < qrBlockClassCount; ++c) {
    const uintptr_t h = qrChunkAlloc(c);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(h % (4096u << c), 0u);
    EXPECT_EQ(qrBlockPoolOwning(reinterpret_cast<void*>(h)), &qrBlockPoolOfClass(c));
    // Tried while the chunk is live, so the free that follows also shows that the refusal changed
    // nothing.
    EXPECT_FALSE(qrChunkFree(h + 16)) << "not 4096-aligned";
    EXPECT_TRUE(qrChunkFree(h));
    EXPECT_FALSE(qrChunkFree(h)) << "already free";
  }
  // Only classes 0 to 4 exist, and a class outside them gives the null handle.
  EXPECT_EQ(qrChunkAlloc(5), 0u);
  EXPECT_EQ(qrChunkAlloc(-1), 0u);
}

TEST_F(BlockPools, ThreadsAllocateAndFreeAlongsideCleanup) {
  std::atomic<bool> stop{false};
  // Runs without a pause until the workers have joined, so slots are retired all the while blocks
  // are taken and returned.
  std::thread cleaner([&] {
    while (!stop) qrBlockPoolsCleanup();
  });
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<std::pair<int, unsigned char*>> held;
      for (int i = 0; i < 20000; ++i) {
        if (held.size() < 50 && rng() % 2) {
          const int c = static_cast<int>(rng() % qrBlockClassCount);
          auto* p = static_cast<unsigned char*>(qrBlockPoolAllocBlock(qrBlockPoolOfClass(c)));
          if (!p) {
            ++failures;
            continue;
          }
          // First and last byte carry the thread's number. If two threads were given the same
          // block, one would overwrite the other's mark and the check before the free would count
          // it.
          p[0] = static_cast<unsigned char>(t);
          p[(4096u << c) - 1] = static_cast<unsigned char>(t);
          held.emplace_back(c, p);
        } else if (!held.empty()) {
          auto [c, p] = held.back();
          held.pop_back();
          // The free is the last operand, so a block with a wrong mark is counted and not freed.
          if (p[0] != t || p[(4096u << c) - 1] != t || !qrBlockPoolFreeBlock(qrBlockPoolOfClass(c), p)) ++failures;
        }
      }
      for (auto [c, p] : held)
        if (!qrBlockPoolFreeBlock(qrBlockPoolOfClass(c), p)) ++failures;
    });
  for (auto& t : threads) t.join();
  stop = true;
  cleaner.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

}  // namespace qr::mm
