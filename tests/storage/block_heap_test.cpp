#include "foundation/little_endian.h"
#include "storage/tables/qrseBlockHeapEngineNonfragmenting.h"
#include "tests/support/engine_errors.h"
#include "tests/support/fuzz_scale.h"
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

// One block image and its block heap, with the owner's last report kept.
struct HeapBlock {
  HeapBlock(uint32_t blockSize, uint16_t headerSize)
      : heap(qr::create<TqrNonfragmentingBlockHeapEngine>()), image(blockSize + 4, 0xEE) {
    heap->Create(nullptr, blockSize, headerSize);
    heap->OnBlockChanged = [this](uint8_t*, uint16_t live, uint16_t chunk, uint16_t fragmented) {
      ++reports;
      lastLive = live;
      lastFree = uint32_t{chunk} + fragmented;
    };
    std::fill(image.begin(), image.begin() + headerSize, 0xAB);  // the owner's header
    heap->InitBlock(block());
  }
  ~HeapBlock() { qrFreeAndNil(heap); }
  uint8_t* block() { return image.data(); }
  uint32_t E() const { return heap->BlockSize; }
  uint16_t Field(uint32_t offset) const { return qrGetLE16(image.data() + offset); }
  void SetField(uint32_t offset, uint16_t v) { qrPutLE16(image.data() + offset, v); }
  uint32_t n() const { return Field(E() - 2); }
  uint32_t Entry(uint32_t k) const { return Field(E() - 6 - 2 * k); }
  uint32_t PtrPos() const { return E() - 8 - 2 * n(); }
  uint32_t Chunk() const { return Field(PtrPos()); }
  uint32_t ChunkSize() const { return Chunk() ? Field(Chunk()) : 0; }
  uint32_t Fragmented() const { return Field(E() - 6); }

  uint32_t Allocate(const std::vector<uint8_t>& data) {
    uint32_t segment = 0;
    uint8_t* p = heap->AllocateSegment(block(), static_cast<uint32_t>(data.size()), segment);
    if (!p) return 0;
    if (!data.empty()) std::memcpy(p, data.data(), data.size());
    return segment;
  }
  std::vector<uint8_t> Read(uint32_t segment) {
    uint16_t length = 0;
    const uint8_t* p = heap->GetSegment(block(), segment, length);
    return std::vector<uint8_t>(p, p + length);
  }

  TqrNonfragmentingBlockHeapEngine* heap;
  std::vector<uint8_t> image;  // 4 bytes past the usable size must stay untouched
  int reports = 0;
  uint16_t lastLive = 0;
  uint32_t lastFree = 0;
};

std::vector<uint8_t> Filled(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST(BlockHeap, EmptyBlockAndFirstSegmentGeometry) {
  struct Case {
    uint32_t blockSize;
    uint16_t header;
    uint16_t dataStart;
    uint32_t emptyFree;
  };
  for (const Case& c : {Case{4092, 16, 20, 4060}, Case{4092, 24, 28, 4052}, Case{8188, 24, 28, 8148}}) {
    SCOPED_TRACE(c.blockSize * 100 + c.header);
    HeapBlock hb(c.blockSize, c.header);
    EXPECT_EQ(hb.heap->DataStart, c.dataStart);
    EXPECT_EQ(hb.heap->MaxSegmentSpace, c.emptyFree);
    EXPECT_EQ(hb.ChunkSize(), c.emptyFree);
    EXPECT_EQ(hb.heap->GetFreeSpace(hb.block()), c.emptyFree);
    EXPECT_EQ(hb.Allocate(Filled(10, 1)), 1u);
    EXPECT_EQ(hb.Entry(1), c.dataStart);              // segment 1 at DataStart, space 12
    EXPECT_EQ(hb.Chunk(), c.dataStart + 12u);         // free chunk right after it
    EXPECT_EQ(hb.ChunkSize(), c.emptyFree - 12 - 2);  // less the segment and its directory entry
    EXPECT_EQ(hb.lastLive, 1);
    EXPECT_EQ(hb.lastFree, c.emptyFree - 14);
    EXPECT_EQ(hb.heap->LiveCount(hb.block()), 1);
    EXPECT_EQ(hb.image[c.header - 1], 0xAB);  // the owner's header is left alone
    EXPECT_EQ(hb.image[c.blockSize], 0xEE);   // nothing past the usable size
  }
}

// Five 40-byte segments fill a 256-byte block exactly (the last takes the
// rest of the free chunk).
TEST(BlockHeap, FreedNumbersAreReusedOnlyAfterCompactionLowestFirst) {
  HeapBlock hb(256, 16);
  std::vector<uint32_t> segs;
  for (uint8_t i = 1; i <= 5; ++i) segs.push_back(hb.Allocate(Filled(40, i)));
  EXPECT_EQ(segs, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(hb.Chunk(), 0u);
  hb.heap->FreeSegment(hb.block(), 4);
  hb.heap->FreeSegment(hb.block(), 2);
  EXPECT_EQ(hb.Fragmented(), 88u);
  EXPECT_EQ(hb.heap->GetFreeSpace(hb.block()), 80u);
  // No free chunk: this allocation compacts, and the lowest freed number is
  // taken first; the survivors keep their numbers and bytes.
  EXPECT_EQ(hb.Allocate(Filled(40, 9)), 2u);
  EXPECT_EQ(hb.Allocate(Filled(36, 10)), 4u);
  for (uint32_t k : {1u, 3u, 5u}) EXPECT_EQ(hb.Read(k), Filled(40, static_cast<uint8_t>(k)));
  EXPECT_EQ(hb.Read(2), Filled(40, 9));
  EXPECT_EQ(hb.Read(4), Filled(36, 10));

  // With a free chunk there is no compaction: a freed number waits.
  HeapBlock hb2(4092, 16);
  ASSERT_EQ(hb2.Allocate(Filled(30, 1)), 1u);
  ASSERT_EQ(hb2.Allocate(Filled(30, 2)), 2u);
  hb2.heap->FreeSegment(hb2.block(), 1);
  EXPECT_EQ(hb2.Allocate(Filled(30, 3)), 3u);
}

TEST(BlockHeap, AllocationThatFitsOnlyAfterCompaction) {
  HeapBlock hb(512, 24);
  std::vector<uint32_t> segs;
  while (uint32_t s = hb.Allocate(Filled(20, static_cast<uint8_t>(segs.size())))) segs.push_back(s);
  for (size_t i = 0; i < segs.size(); i += 2) hb.heap->FreeSegment(hb.block(), segs[i]);
  const uint32_t free = hb.heap->GetFreeSpace(hb.block());
  ASSERT_GT(free, 60u);
  uint32_t big = 0;
  ASSERT_NE(hb.heap->AllocateSegment(hb.block(), free, big), nullptr);
  EXPECT_EQ(big, segs[0]);
  for (size_t i = 1; i < segs.size(); i += 2) EXPECT_EQ(hb.Read(segs[i]), Filled(20, static_cast<uint8_t>(i)));
  uint32_t none = 0;
  EXPECT_EQ(hb.heap->AllocateSegment(hb.block(), hb.heap->GetFreeSpace(hb.block()) + 1, none), nullptr);
  EXPECT_EQ(hb.heap->AllocateSegment(hb.block(), hb.heap->MaxSegmentSpace + 1u, none), nullptr);
}

TEST(BlockHeap, ResizeKeepsBytesAndNumber) {
  HeapBlock hb(1024, 16);
  const uint32_t a = hb.Allocate(Filled(30, 1));
  const uint32_t b = hb.Allocate(Filled(30, 2));
  const uint32_t c = hb.Allocate(Filled(30, 3));
  // Into the free chunk right behind it.
  ASSERT_NE(hb.heap->ResizeSegment(hb.block(), 100, c), nullptr);
  EXPECT_EQ(hb.Entry(c), hb.Entry(b) + 32);
  // Moved to the free chunk: the old space becomes fragmented.
  uint8_t* p = hb.heap->ResizeSegment(hb.block(), 60, a);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(hb.Fragmented(), 32u);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 30), Filled(30, 1));
  // Shrinking gives the tail to the fragmented count.
  ASSERT_NE(hb.heap->ResizeSegment(hb.block(), 10, b), nullptr);
  EXPECT_EQ(hb.Fragmented(), 32u + 20u);
  EXPECT_EQ(hb.Read(b), Filled(10, 2));
  // Too large for the block: nothing changes.
  const std::vector<uint8_t> before = hb.image;
  EXPECT_EQ(hb.heap->ResizeSegment(hb.block(), 1000, b), nullptr);
  EXPECT_EQ(hb.image, before);
  // Only a compaction makes room: still the same number and bytes.
  const uint32_t need = hb.heap->GetFreeSpace(hb.block()) + 10;
  p = hb.heap->ResizeSegment(hb.block(), need, b);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 10), Filled(10, 2));
  EXPECT_EQ(hb.Fragmented(), 0u);
}

// The last segment of a full block shrinks (its tail counts as fragmented)
// and grows back into that tail: the tail must not be promised twice.
TEST(BlockHeap, RegrowingTheLastSegmentTakesBackItsFragmentedTail) {
  HeapBlock hb(256, 16);
  for (uint8_t i = 1; i <= 5; ++i) hb.Allocate(Filled(40, i));
  ASSERT_EQ(hb.Chunk(), 0u);
  ASSERT_NE(hb.heap->ResizeSegment(hb.block(), 10, 5), nullptr);
  EXPECT_EQ(hb.Fragmented(), 28u);  // its space was cut to 40 at the pointer word
  ASSERT_NE(hb.heap->ResizeSegment(hb.block(), 40, 5), nullptr);
  EXPECT_EQ(hb.Fragmented(), 0u);
  EXPECT_EQ(hb.heap->GetFreeSpace(hb.block()), 0u);
  uint32_t k = 0;
  EXPECT_EQ(hb.heap->AllocateSegment(hb.block(), 1, k), nullptr);
}

TEST(BlockHeap, FreeingTheLastSegmentReportsAnEmptyBlock) {
  HeapBlock hb(4092, 24);
  const uint32_t a = hb.Allocate(Filled(100, 1));
  hb.heap->FreeSegment(hb.block(), a);
  EXPECT_EQ(hb.lastLive, 0);
  EXPECT_EQ(hb.heap->LiveCount(hb.block()), 0);
  uint32_t k = 0;
  uint16_t length = 0;
  EXPECT_EQ(hb.heap->NextSegment(hb.block(), k, length), nullptr);
}

TEST(BlockHeap, NextAndPriorVisitLiveSegmentsInNumberOrder) {
  HeapBlock hb(4092, 16);
  for (uint8_t i = 1; i <= 6; ++i) hb.Allocate(Filled(i, i));
  hb.heap->FreeSegment(hb.block(), 2);
  hb.heap->FreeSegment(hb.block(), 6);
  std::vector<uint32_t> up, down;
  uint16_t length = 0;
  for (uint32_t k = 0; hb.heap->NextSegment(hb.block(), k, length);) up.push_back(k * 100 + length);
  for (uint32_t k = 0xFFFFFFFF; hb.heap->PriorSegment(hb.block(), k, length);) down.push_back(k);
  EXPECT_EQ(up, (std::vector<uint32_t>{101, 303, 404, 505}));
  EXPECT_EQ(down, (std::vector<uint32_t>{5, 4, 3, 1}));
}

TEST(BlockHeap, BadSegmentNumbersAreRefused) {
  HeapBlock hb(256, 16);
  for (uint8_t i = 1; i <= 5; ++i) hb.Allocate(Filled(40, i));
  hb.heap->FreeSegment(hb.block(), 2);
  hb.heap->FreeSegment(hb.block(), 3);
  uint16_t length = 0;
  ExpectError<EqrNonfragmentingBlockHeapEngineException>([&] { hb.heap->GetSegment(hb.block(), 0, length); },
                                                         qrErrInvalidSegment, "QuarlDB: invalid segment number (0) [$3C84/15492]");
  ExpectError([&] { hb.heap->ResizeSegment(hb.block(), 4, 6); }, qrErrInvalidSegment, "QuarlDB: invalid segment number (6) [$3C84/15492]");
  ExpectError([&] { hb.heap->GetSegment(hb.block(), 2, length); }, qrErrSegmentDeleted, "QuarlDB: segment deleted (2) [$3C85/15493]");
  ExpectError([&] { hb.heap->ResizeSegment(hb.block(), 4, 2); }, qrErrSegmentDeleted, "QuarlDB: segment deleted (2) [$3C85/15493]");
  ExpectError([&] { hb.heap->FreeSegment(hb.block(), 2); }, qrErrSegmentDeleted, "QuarlDB: segment already deleted (2) [$3C85/15493]");
  uint32_t k = 0;
  ASSERT_NE(hb.heap->AllocateSegment(hb.block(), 4, k), nullptr);  // compacts: 3 becomes reusable
  EXPECT_EQ(k, 2u);
  ExpectError([&] { hb.heap->FreeSegment(hb.block(), 3); }, qrErrInvalidSegment, "QuarlDB: invalid segment number (3) [$3C84/15492]");
}

// Damaged trailer fields and directory entries: an error, never a read or a
// write outside the block.
TEST(BlockHeap, DamagedBlocksAreReported) {
  struct Case {
    const char* name;
    bool trailer;  // a field every operation reads, not one segment's entry
    std::function<void(HeapBlock&)> damage;
  };
  const std::vector<Case> cases = {
      {"directory size", true, [](HeapBlock& hb) { hb.SetField(hb.E() - 2, 0xFFFF); }},
      {"reusable head", true, [](HeapBlock& hb) { hb.SetField(hb.E() - 4, 9); }},
      {"fragmented", true, [](HeapBlock& hb) { hb.SetField(hb.E() - 6, 0xFFF0); }},
      {"chunk pointer odd", true, [](HeapBlock& hb) { hb.SetField(hb.PtrPos(), static_cast<uint16_t>(hb.Chunk() + 2)); }},
      {"chunk pointer far", true, [](HeapBlock& hb) { hb.SetField(hb.PtrPos(), 0xFFFC); }},
      {"chunk size", true, [](HeapBlock& hb) { hb.SetField(hb.Chunk(), 0xFFFF); }},
      {"entry offset", false, [](HeapBlock& hb) { hb.SetField(hb.E() - 8, 0xFFF0); }},
      {"entry kind", false, [](HeapBlock& hb) { hb.SetField(hb.E() - 8, 23); }},
      {"segment length", false, [](HeapBlock& hb) { hb.SetField(hb.Entry(1), 0xFFFF); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeapBlock hb(512, 16);
    hb.Allocate(Filled(20, 1));
    hb.Allocate(Filled(20, 2));
    c.damage(hb);
    uint16_t length = 0;
    uint32_t k = 0;
    EXPECT_EQ(ErrorOf([&] { hb.heap->GetSegment(hb.block(), 1, length); }), qrErrNotAHeapBlock);
    if (c.trailer) {
      EXPECT_EQ(ErrorOf([&] { hb.heap->AllocateSegment(hb.block(), 30, k); }), qrErrNotAHeapBlock);
    }
    EXPECT_EQ(ErrorOf([&] { hb.heap->ResizeSegment(hb.block(), 300, 1); }), qrErrNotAHeapBlock);
    EXPECT_EQ(hb.image[512], 0xEE);
  }
}

// The independent reading of a block: every region (live segments, the free
// chunk, the directory) lies inside the block and apart from every other.
void CheckLayout(HeapBlock& hb, const std::map<uint32_t, std::vector<uint8_t>>& model) {
  const uint32_t e = hb.E(), n = hb.n(), ptrPos = hb.PtrPos();
  std::vector<std::pair<uint32_t, uint32_t>> regions;  // [from, to)
  std::map<uint32_t, std::vector<uint8_t>> seen;
  uint32_t occupied = 0;
  for (uint32_t k = 1; k <= n; ++k) {
    const uint32_t entry = hb.Entry(k);
    ASSERT_NE(entry & 3, 3u);
    if ((entry & 3) != 0) continue;
    const uint32_t length = hb.Field(entry);
    ASSERT_GE(entry, hb.heap->DataStart);
    ASSERT_LE(entry + 2 + length, ptrPos);
    regions.push_back({entry, entry + 2 + length});
    occupied += 2 + length;
    seen[k] = std::vector<uint8_t>(hb.image.begin() + entry + 2, hb.image.begin() + entry + 2 + length);
  }
  if (hb.Chunk()) regions.push_back({hb.Chunk(), ptrPos});
  regions.push_back({ptrPos, e});
  std::sort(regions.begin(), regions.end());
  for (size_t i = 1; i < regions.size(); ++i) ASSERT_LE(regions[i - 1].second, regions[i].first) << "overlap";
  ASSERT_EQ(seen, model) << "segment bytes or numbers changed";
  ASSERT_EQ(hb.heap->LiveCount(hb.block()), model.size());
  const uint32_t free = hb.heap->GetFreeSpace(hb.block());
  const uint32_t frag = hb.Fragmented();
  ASSERT_EQ(free, hb.ChunkSize() + frag - std::min(8u, frag));
  ASSERT_EQ(hb.lastFree, free);
  ASSERT_LE(free + occupied, ptrPos - hb.heap->DataStart);
  ASSERT_EQ(hb.image[e], 0xEE);
}

// Random allocations, frees and resizes on one block against a map of the
// segments; after each: the layout above, and an allocation of the reported
// free space succeeds (what the heap relies on when it picks a block).
TEST(BlockHeapFuzz, RandomOperationsAgainstModel) {
  struct Config {
    uint32_t blockSize;
    uint16_t header;
    uint32_t maxSmall;
  };
  // A quarter in the sanitizer builds, where each round costs ten times more.
  const int rounds = FuzzRounds(WholeOrSmall(20000, 5000));
  for (const Config& c : {Config{4092, 16, 120}, Config{4092, 24, 40}, Config{1020, 24, 64}, Config{16380, 24, 600}}) {
    SCOPED_TRACE(c.blockSize * 100 + c.header);
    std::mt19937 rng(c.blockSize + c.header);
    HeapBlock hb(c.blockSize, c.header);
    std::map<uint32_t, std::vector<uint8_t>> model;
    auto pick = [&]() {
      auto it = model.begin();
      std::advance(it, std::uniform_int_distribution<size_t>(0, model.size() - 1)(rng));
      return it->first;
    };
    auto length = [&]() -> uint32_t {
      const int r = static_cast<int>(rng() % 100);
      if (r < 80) return rng() % (c.maxSmall + 1);
      if (r < 97) return rng() % (c.blockSize / 4);
      return rng() % (hb.heap->MaxSegmentSpace + 8u);
    };
    for (int i = 0; i < rounds; ++i) {
      const int op = static_cast<int>(rng() % 100);
      const uint32_t freeBefore = hb.heap->GetFreeSpace(hb.block());
      if (op < 45 || model.empty()) {
        const uint32_t len = length();
        std::vector<uint8_t> data(len);
        for (auto& x : data) x = static_cast<uint8_t>(rng());
        const uint32_t k = hb.Allocate(data);
        if (k == 0) {
          // A segment of 0 bytes still takes 4; only then may a block with no
          // free space refuse it.
          ASSERT_TRUE(len > freeBefore || (len == 0 && freeBefore == 0)) << "refused although the reported free space holds it";
        } else {
          ASSERT_EQ(model.count(k), 0u);
          model[k] = data;
        }
      } else if (op < 70) {
        const uint32_t k = pick();
        hb.heap->FreeSegment(hb.block(), k);
        model.erase(k);
      } else {
        const uint32_t k = pick();
        const uint32_t len = length();
        const std::vector<uint8_t> before = hb.image;
        uint8_t* p = hb.heap->ResizeSegment(hb.block(), len, k);
        if (!p) {
          ASSERT_EQ(hb.image, before);
        } else {
          std::vector<uint8_t>& data = model[k];
          const size_t kept = std::min<size_t>(data.size(), len);
          data.resize(len);
          for (size_t j = kept; j < len; ++j) p[j] = data[j] = static_cast<uint8_t>(rng());
        }
      }
      ASSERT_NO_FATAL_FAILURE(CheckLayout(hb, model)) << "after operation " << i;
      if (i % 16 == 0) {
        HeapBlock copy(c.blockSize, c.header);
        copy.image = hb.image;
        uint32_t k = 0;
        const uint32_t free = hb.heap->GetFreeSpace(hb.block());
        if (free > 0) {
          ASSERT_NE(copy.heap->AllocateSegment(copy.block(), std::min<uint32_t>(free, copy.heap->MaxSegmentSpace), k),
                    nullptr)
              << "after operation " << i;
        }
      }
    }
  }
}

// Random bytes written over a working block: whatever the operations meet,
// they answer or raise an engine error, and stay inside the block.
TEST(BlockHeapFuzz, CorruptedBlocksNeverReadPast) {
  std::mt19937 rng(20);
  const int rounds = FuzzRounds(3000);
  for (int i = 0; i < rounds; ++i) {
    HeapBlock hb(512, 24);
    for (int j = 0; j < 8; ++j) hb.Allocate(Filled(rng() % 60, static_cast<uint8_t>(j)));
    hb.heap->FreeSegment(hb.block(), 1 + rng() % 8);
    for (int j = 0; j < 3; ++j) hb.image[hb.heap->DataStart - 4 + rng() % (512 - hb.heap->DataStart + 4)] = static_cast<uint8_t>(rng());
    for (int j = 0; j < 6; ++j) {
      const uint32_t k = rng() % 10;
      uint32_t out = 0;
      uint16_t length = 0;
      const int32_t code = ErrorOf([&] {
        switch (rng() % 5) {
          case 0: hb.heap->AllocateSegment(hb.block(), rng() % 200, out); break;
          case 1: hb.heap->ResizeSegment(hb.block(), rng() % 300, k); break;
          case 2: hb.heap->FreeSegment(hb.block(), k); break;
          case 3: hb.heap->GetSegment(hb.block(), k, length); break;
          default: out = k; while (hb.heap->NextSegment(hb.block(), out, length)) {} break;
        }
      });
      EXPECT_TRUE(code == 0 || code == qrErrNotAHeapBlock || code == qrErrInvalidSegment ||
                  code == qrErrSegmentDeleted)
          << code;
    }
    ASSERT_EQ(hb.image[512], 0xEE);
  }
}

}  // namespace
