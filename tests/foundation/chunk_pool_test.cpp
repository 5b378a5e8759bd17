#include "foundation/chunk_pool.h"
#include <algorithm>
#include <cstring>
#include <set>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

// Every class hands out aligned, distinct chunks across more than one region,
// takes them back and reuses them instead of mapping more.
TEST(ChunkPool, ChunksAreAlignedDistinctAndReused) {
  for (int32_t cls = 0; cls < qrChunkPoolClassCount; ++cls) {
    SCOPED_TRACE(cls);
    const size_t size = size_t{4096} << cls;
    const size_t count = qrChunkPoolRegionSize / size + 3;  // spills into a second region
    std::vector<void*> chunks;
    std::set<void*> distinct;
    for (size_t i = 0; i < count; ++i) {
      void* p = qrPoolChunkAlloc(cls);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % size, 0u);
      std::memset(p, static_cast<int>(i), size);  // the whole chunk is writable
      chunks.push_back(p);
      distinct.insert(p);
    }
    EXPECT_EQ(distinct.size(), count);
    for (void* p : chunks) EXPECT_TRUE(qrPoolChunkFree(p));
    const TqrChunkPoolStatus before = qrChunkPoolStatus();
    for (size_t i = 0; i < count; ++i) {
      void* p = qrPoolChunkAlloc(cls);
      EXPECT_TRUE(distinct.count(p)) << "a fresh chunk while freed ones wait";
      chunks[i] = p;
    }
    EXPECT_EQ(qrChunkPoolStatus().Mapped, before.Mapped);
    for (void* p : chunks) EXPECT_TRUE(qrPoolChunkFree(p));
  }
}

// A chunk asked for zeroed holds only zeros, whether carved fresh or reused
// after its last holder wrote all over it.
TEST(ChunkPool, ZeroedChunksAreZeroFreshOrReused) {
  auto allZero = [](const void* p, size_t size) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + size, [](uint8_t c) { return c == 0; });
  };
  for (int32_t cls = 0; cls < qrChunkPoolClassCount; ++cls) {
    SCOPED_TRACE(cls);
    const size_t size = size_t{4096} << cls;
    const size_t count = qrChunkPoolRegionSize / size + 3;
    std::vector<void*> chunks;
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < count; ++i) {
        void* p = qrPoolChunkAlloc(cls, true);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(allZero(p, size)) << "round " << round << ", chunk " << i;
        std::memset(p, 0xA5, size);
        chunks.push_back(p);
      }
      for (void* p : chunks) EXPECT_TRUE(qrPoolChunkFree(p));
      chunks.clear();
    }
  }
}

// A free that does not name a handed-out chunk changes nothing.
TEST(ChunkPool, RefusesWhatItDidNotHandOut) {
  auto* p = static_cast<uint8_t*>(qrPoolChunkAlloc(1));
  ASSERT_NE(p, nullptr);
  int onStack = 0;
  std::vector<uint8_t> onHeap(4096);
  EXPECT_FALSE(qrPoolChunkFree(nullptr));
  EXPECT_FALSE(qrPoolChunkFree(&onStack));
  EXPECT_FALSE(qrPoolChunkFree(onHeap.data()));
  EXPECT_FALSE(qrPoolChunkFree(p + 4096)) << "inside an 8 KiB chunk";
  const uint64_t inUse = qrChunkPoolStatus().InUse;
  EXPECT_TRUE(qrPoolChunkFree(p));
  EXPECT_EQ(qrChunkPoolStatus().InUse, inUse - 8192);
  EXPECT_FALSE(qrPoolChunkFree(p)) << "freed twice";
  EXPECT_EQ(qrChunkPoolStatus().InUse, inUse - 8192);
  EXPECT_EQ(qrPoolChunkAlloc(-1), nullptr);
  EXPECT_EQ(qrPoolChunkAlloc(qrChunkPoolClassCount), nullptr);
}

// Threads that allocate and free at once never get the same chunk.
TEST(ChunkPool, ThreadsNeverShareAChunk) {
  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> threads;
  std::vector<int> faults(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &faults] {
      std::vector<uint32_t*> held;
      for (int i = 0; i < kRounds; ++i) {
        auto* p = static_cast<uint32_t*>(qrPoolChunkAlloc(0));
        if (!p) {
          ++faults[t];
          continue;
        }
        p[0] = static_cast<uint32_t>(t * kRounds + i);
        held.push_back(p);
        if (held.size() > 8) {
          uint32_t* q = held.front();
          held.erase(held.begin());
          if (q[0] / kRounds != static_cast<uint32_t>(t)) ++faults[t];
          if (!qrPoolChunkFree(q)) ++faults[t];
        }
      }
      for (uint32_t* q : held) {
        if (q[0] / kRounds != static_cast<uint32_t>(t)) ++faults[t];
        if (!qrPoolChunkFree(q)) ++faults[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
}

// Items of every size are aligned, never overlap while held, and a freed
// item is handed out again before any new one is carved.
TEST(ItemPool, ItemsAreAlignedDisjointAndReused) {
  struct Case {
    size_t size;
    size_t count;
  };
  for (const Case& c : {Case{1, 100}, Case{16, 5000}, Case{17, 100}, Case{200, 700}, Case{qrItemPoolMaxSize, 130}}) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t*> items;
    for (size_t i = 0; i < c.count; ++i) {
      auto* p = static_cast<uint8_t*>(qrPoolItemAlloc(c.size));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
      std::memset(p, static_cast<int>(i), c.size);
      items.push_back(p);
    }
    // Each item still holds its own fill: no two overlap.
    for (size_t i = 0; i < items.size(); ++i)
      for (size_t b = 0; b < c.size; b += 7) ASSERT_EQ(items[i][b], static_cast<uint8_t>(i)) << i;
    const TqrChunkPoolStatus before = qrChunkPoolStatus();
    uint8_t* last = items.back();
    qrPoolItemFree(last, c.size);
    EXPECT_EQ(qrPoolItemAlloc(c.size), last);
    for (uint8_t* p : items) qrPoolItemFree(p, c.size);
    std::set<uint8_t*> again;
    for (size_t i = 0; i < c.count; ++i) again.insert(static_cast<uint8_t*>(qrPoolItemAlloc(c.size)));
    EXPECT_EQ(again, std::set<uint8_t*>(items.begin(), items.end()));
    EXPECT_EQ(qrChunkPoolStatus().InUse, before.InUse) << "no chunk taken while freed items wait";
    for (uint8_t* p : again) qrPoolItemFree(p, c.size);
  }
  EXPECT_EQ(qrPoolItemAlloc(0), nullptr);
  EXPECT_EQ(qrPoolItemAlloc(qrItemPoolMaxSize + 1), nullptr);
}

}  // namespace
}  // namespace qr
