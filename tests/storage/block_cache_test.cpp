// The buffer manager's memory side: limits, statistics, eviction under the
// smallest limit, swapping to temporary storage, snapshot ids.
#include "storage/block_cache.h"
#include <cstring>
#include <map>
#include <memory>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

// A block version stand-in: loads an image on first use (counting a read),
// gives its memory up unless pinned, swapping when the storage accepts it.
class CacheTestBlock : public TqrBlockObject {
  QR_CLASS(CacheTestBlock, TqrBlockObject)
 public:
  CacheTestBlock(TqrBufferManager* bm, uint32_t number, uint8_t sizeCode = 0)
      : TqrBlockObject(bm), Number(number), SizeCode(sizeCode) {}

  uint8_t* Read() {
    PadlockGuard guard(BufferManager->Padlock());
    if (!CacheBlock) {
      CacheBlock.reset(qr::create<TqrCacheBlock>(SizeCode, BufferManager->TemporaryStorage()));
      std::memset(CacheBlock->Image, static_cast<int>(Number & 0xFF), CacheBlock->Size());
      BufferManager->CountBlockRead();
    }
    uint8_t* image = CacheBlock->GetImage();
    BufferManager->MoveBlock(this, true);
    return image;
  }

  uint8_t TryRelease() override {
    if (Asked) ++*Asked;
    if (Pinned) return qrtrKept;
    if (Swap && BufferManager->TemporaryStorage()->Accepts(SizeCode))
      CacheBlock->SetState(qrmsNone);
    else
      CacheBlock.reset();
    BufferManager->MoveBlock(this, true);
    return qrtrReleased;
  }

  bool KeepsOnCredit() const override { return Changed; }
  uint32_t Number;
  uint8_t SizeCode;
  bool Pinned = false;
  bool Swap = false;
  bool Changed = false;  // stands for a changed image (spared on credit)
  uint64_t* Asked = nullptr;  // counts TryRelease calls
};

// Temporary storage in memory with a slot limit.
class MemoryTempStorage : public TqrTemporaryStorage {
  QR_CLASS(MemoryTempStorage, TqrTemporaryStorage)
 public:
  explicit MemoryTempStorage(size_t maxSlots) : maxSlots_(maxSlots) {}
  bool Accepts(uint8_t) override { return slots_.size() < maxSlots_; }
  int64_t Write(const void* image, uint8_t sizeCode) override {
    auto* p = static_cast<const uint8_t*>(image);
    slots_[++last_] = std::vector<uint8_t>(p, p + (4096u << sizeCode));
    return last_;
  }
  void Read(int64_t slot, void* image, uint8_t) override {
    auto& v = slots_.at(slot);
    std::memcpy(image, v.data(), v.size());
  }
  void ReadAndRelease(int64_t slot, void* image, uint8_t sizeCode) override {
    Read(slot, image, sizeCode);
    Release(slot, sizeCode);
  }
  void Release(int64_t slot, uint8_t) override { slots_.erase(slot); }
  uint64_t GetInUse() override {
    uint64_t n = 0;
    for (auto& [slot, v] : slots_) n += v.size();
    return n;
  }
  size_t Slots() const { return slots_.size(); }

 private:
  size_t maxSlots_;
  int64_t last_ = 0;
  std::map<int64_t, std::vector<uint8_t>> slots_;
};

constexpr uint64_t kGB = uint64_t(1) << 30;

struct Host {
  uint64_t now = 1000;
  MemoryStatus status{8 * kGB, 4 * kGB, uint64_t(1) << 46};
  bool readable = true;
};

qrOwned<TqrBufferManager> MakeManager(Host& host) {
  return qrOwned<TqrBufferManager>(qr::create<TqrBufferManager>(
      std::string(),
      [&host](MemoryStatus& s) {
        s = host.status;
        return host.readable;
      },
      [&host] { return host.now; }));
}

using Blocks = std::vector<qrOwned<CacheTestBlock>>;

CacheTestBlock* AddBlock(Blocks& blocks, TqrBufferManager* bm, uint32_t number, uint8_t sizeCode = 0) {
  blocks.emplace_back(qr::create<CacheTestBlock>(bm, number, sizeCode));
  return blocks.back().get();
}

TEST(CacheLimits, MaxRamIsCappedByTheAddressablePartAndPhysicalMemory) {
  struct Case {
    uint32_t maxRam;
    uint64_t physical;
    uint32_t limit;
  } cases[] = {
      {4000, 8 * kGB, 1536}, {4000, kGB, 819},      {10, 8 * kGB, 10},      {1, 8 * kGB, 1},
      {1536, 2 * kGB, 1536}, {2000, 2 * kGB, 1536}, {100, 100 << 20, 80},   {10, 1 << 20, 0},
  };
  Host host;
  auto bm = MakeManager(host);
  for (const Case& c : cases) {
    host.status.TotalPhysical = c.physical;
    bm->SetMaxRam(c.maxRam);
    SCOPED_TRACE(testing::Message() << c.maxRam << " MB on " << c.physical << " bytes");
    EXPECT_EQ(bm->GetMaxRam(), c.limit);
    EXPECT_EQ(bm->Target(qrccRecently), c.limit * 128);
    EXPECT_EQ(bm->Target(qrccFrequently), c.limit * 128);
    CacheLimits pure = qrComputeCacheLimits(c.maxRam, c.physical);
    EXPECT_EQ(pure.LimitMB, c.limit);
  }
  // An unreadable memory status leaves only the fixed cap.
  host.readable = false;
  bm->SetMaxRam(4000);
  EXPECT_EQ(bm->GetMaxRam(), 1536u);
}

TEST(CacheStatistics, FreshManagerReportsItsTargetsAndIdleCounters) {
  Host host;
  auto bm = MakeManager(host);
  std::vector<std::string> names, values, empty;
  bm->GetStatNames(names);
  bm->GetStatValues(values);
  bm->GetEmptyStatValues(empty);
  ASSERT_EQ(names.size(), 16u);
  ASSERT_EQ(values.size(), names.size());
  ASSERT_EQ(empty.size(), names.size());
  EXPECT_EQ(names[0], "Block Cache Available (Recently / Frequently)");
  EXPECT_EQ(values[0], "10,240 ( 5,120 / 5,120 ) kbyte");
  EXPECT_EQ(names[13], "Blocks Read");
  EXPECT_EQ(names[15], "Temporary Storage in use");
  EXPECT_EQ(values[15], "0 kbyte");
  EXPECT_EQ(empty[0], "0 ( 0 / 0 ) kbyte");
  EXPECT_EQ(empty[3], "0");
  EXPECT_EQ(empty[15], "0 kbyte");
  for (size_t i = 1; i < values.size() - 1; ++i) EXPECT_EQ(values[i], empty[i]) << names[i];
  for (const auto& n : names) EXPECT_EQ(n.find("Allocated"), std::string::npos) << n;
}

TEST(CacheEviction, SmallestLimitHoldsThousandsOfBlocksWithinTargetsAndKeepsPinnedOnes) {
  Host host;
  auto bm = MakeManager(host);
  bm->SetMaxRam(1);  // 128 units per class
  Blocks blocks;
  CacheTestBlock* pinned = AddBlock(blocks, bm.get(), 0);
  pinned->Read();
  pinned->Pinned = true;
  for (uint32_t n = 1; n < 3000; ++n) {
    AddBlock(blocks, bm.get(), n)->Read();
    bm->Balance(false);
  }
  bm->Balance(true);
  {
    PadlockGuard guard(bm->Padlock());
    EXPECT_LE(bm->ResidentUnits(0) + bm->ResidentUnits(1), uint64_t(bm->Target(0)) + bm->Target(1));
    EXPECT_LE(bm->TrackedUnits(qrccRecently), bm->Target(qrccFrequently));
  }
  ASSERT_TRUE(pinned->CacheBlock);
  EXPECT_EQ(pinned->CacheBlock->Image[100], 0);
  EXPECT_EQ(bm->BlocksRead(), 3000u);
  EXPECT_EQ(bm->Misses[qrccRecently], 3000u);
  // A block still in memory is a hit, not a read.
  CacheTestBlock* last = blocks.back().get();
  ASSERT_TRUE(last->CacheBlock);
  blocks[blocks.size() - 2]->Read();
  last->Read();
  EXPECT_EQ(bm->BlocksRead(), 3000u);
  EXPECT_GE(bm->Hits[qrccRecently], 1u);
  EXPECT_GT(bm->Evictions[qrccRecently], 2000u);
}

TEST(CacheEviction, UnforcedPassRunsAtMostOncePerSecondUnlessItFreedSomething) {
  Host host;
  auto bm = MakeManager(host);
  bm->SetMaxRam(1);
  Blocks blocks;
  for (uint32_t n = 0; n < 300; ++n) {
    CacheTestBlock* b = AddBlock(blocks, bm.get(), n);
    b->Read();
    b->Pinned = true;
  }
  bm->Balance(false);  // frees nothing: the pass stays marked
  for (auto& b : blocks) b->Pinned = false;
  host.now += 999;
  bm->Balance(false);
  EXPECT_TRUE(bm->OverTargets());
  host.now += 1;
  bm->Balance(false);
  EXPECT_FALSE(bm->OverTargets());
  // Forced passes ignore the mark.
  for (uint32_t n = 300; n < 600; ++n) AddBlock(blocks, bm.get(), n)->Read();
  for (auto& b : blocks) b->Pinned = b->CacheBlock.get() != nullptr;
  bm->Balance(false);
  for (auto& b : blocks) b->Pinned = false;
  bm->Balance(true);
  EXPECT_FALSE(bm->OverTargets());
}

// Blocks that keep their memory (pinned, or changed with nowhere to swap to)
// are passed by the clock's hand: each miss asks a few blocks, not every
// kept block again.
TEST(CacheEviction, KeptBlocksAreNotAskedAgainOnEveryMiss) {
  Host host;
  auto bm = MakeManager(host);
  bm->SetMaxRam(1);  // 128 units per class
  Blocks blocks;
  uint64_t asked = 0;
  constexpr uint32_t kKept = 100, kMisses = 5000;
  for (uint32_t n = 0; n < kKept; ++n) {
    CacheTestBlock* b = AddBlock(blocks, bm.get(), n);
    b->Read();
    b->Pinned = true;
    b->Asked = &asked;
  }
  for (uint32_t n = kKept; n < kKept + kMisses; ++n) {
    CacheTestBlock* b = AddBlock(blocks, bm.get(), n);
    b->Asked = &asked;
    b->Read();
    bm->Balance(false);
  }
  {
    PadlockGuard guard(bm->Padlock());
    EXPECT_LE(bm->ResidentUnits(0) + bm->ResidentUnits(1), uint64_t(bm->Target(0)) + bm->Target(1));
  }
  // Passing the 100 kept blocks on every miss would ask 500,000 times.
  EXPECT_LT(asked, uint64_t{10} * kMisses);
  for (uint32_t n = 0; n < kKept; ++n) EXPECT_TRUE(blocks[n]->CacheBlock) << n;
}

// A hit near the newest end counts without moving the block; a hit on an
// old block still moves it away from the hand, so eviction keeps taking the
// least recently used blocks first.
TEST(CacheEviction, RecentHitsStayPutAndOldHitsAreSparedByTheNextPass) {
  Host host;
  auto bm = MakeManager(host);
  bm->SetMaxRam(1);
  const uint32_t full = bm->Target(0) + bm->Target(1);  // one unit per block
  Blocks blocks;
  for (uint32_t n = 0; n < full; ++n) AddBlock(blocks, bm.get(), n)->Read();
  ASSERT_FALSE(bm->OverTargets());
  constexpr uint32_t kOld = 10, kRecent = 20;
  for (uint32_t n = 0; n < kOld; ++n) blocks[n]->Read();
  // The newest blocks but the very last, each hit twice.
  for (int round = 0; round < 2; ++round)
    for (uint32_t n = full - 1 - kRecent; n < full - 1; ++n) blocks[n]->Read();
  EXPECT_EQ(bm->Hits[qrccRecently], kOld + 2 * kRecent);
  EXPECT_EQ(bm->BlocksRead(), full);
  // Each new block pushes exactly one block out, oldest first.
  constexpr uint32_t kNew = 30;
  for (uint32_t n = 0; n < kNew; ++n) {
    AddBlock(blocks, bm.get(), full + n)->Read();
    bm->Balance(true);
  }
  for (uint32_t n = 0; n < kOld; ++n) EXPECT_TRUE(blocks[n]->CacheBlock) << n;
  for (uint32_t n = kOld; n < kOld + kNew; ++n) EXPECT_FALSE(blocks[n]->CacheBlock) << n;
  for (uint32_t n = kOld + kNew; n < full + kNew; ++n) EXPECT_TRUE(blocks[n]->CacheBlock) << n;
  PadlockGuard guard(bm->Padlock());
  EXPECT_EQ(bm->ResidentUnits(0) + bm->ResidentUnits(1), full);
}

// Changed images used again and again outlast the misses that push
// everything else out, clean blocks used as often included; one used again
// once goes when the hand reaches it the second time; only a hit on a block
// that has aged (beyond the newest quarter) counts, so the touches of one
// operation earn one credit at most; the spared ones keep the cache within
// its targets, and once their credit is spent they go like the others.
TEST(CacheEviction, ChangedImagesUsedAgainAreSparedWhileTheirCreditLasts) {
  Host host;
  auto bm = MakeManager(host);
  bm->SetMaxRam(1);
  const uint32_t full = bm->Target(0) + bm->Target(1);  // one unit per block
  Blocks blocks;
  for (uint32_t n = 0; n < full; ++n) AddBlock(blocks, bm.get(), n)->Read();
  // Blocks 0-9 changed and used again three times, 10-19 clean and used as
  // often, 20-29 changed and used again once; between two uses a quarter of
  // the cache's blocks are used (30 on).
  constexpr uint32_t kGroup = 10;
  for (uint32_t n = 0; n < kGroup; ++n) {
    blocks[n]->Changed = true;
    blocks[2 * kGroup + n]->Changed = true;
  }
  const uint32_t quarter = full / 4 + 1;
  uint32_t filler = 3 * kGroup;
  for (int use = 0; use < 3; ++use) {
    for (uint32_t n = 0; n < 2 * kGroup; ++n) {
      blocks[n]->Read();
      blocks[n]->Read();  // the same operation again: no second credit
    }
    for (uint32_t i = 0; i < quarter; ++i) blocks[filler++]->Read();
  }
  ASSERT_LE(filler, full);
  for (uint32_t n = 2 * kGroup; n < 3 * kGroup; ++n) blocks[n]->Read();
  auto cached = [&](uint32_t from) {
    uint32_t count = 0;
    for (uint32_t n = from; n < from + kGroup; ++n) count += blocks[n]->CacheBlock ? 1 : 0;
    return count;
  };
  auto readNew = [&](uint32_t count) {
    for (uint32_t n = 0; n < count; ++n) {
      AddBlock(blocks, bm.get(), uint32_t(blocks.size()))->Read();
      bm->Balance(true);
      PadlockGuard guard(bm->Padlock());
      ASSERT_LE(bm->ResidentUnits(0) + bm->ResidentUnits(1), uint64_t(full));
    }
  };
  // The hand passes the first group twice (two credits spent) and the
  // third group twice (its one credit spent, then gone).
  readNew(2 * full + full / 4);
  EXPECT_EQ(cached(0), kGroup) << "changed, used again three times";
  EXPECT_EQ(cached(kGroup), 0u) << "clean, used again three times";
  EXPECT_EQ(cached(2 * kGroup), 0u) << "changed, used again once";
  readNew(2 * full);
  EXPECT_EQ(cached(0), 0u) << "their credit spent";
}

TEST(CacheBlock, SwappedImageComesBackIntactAndFreesItsSlot) {
  Host host;
  auto bm = MakeManager(host);
  bm->SetMaxRam(1);
  auto* storage = qr::create<MemoryTempStorage>(1000);
  bm->SetTemporaryStorage(qrOwned<TqrTemporaryStorage>(storage));
  Blocks blocks;
  for (uint32_t n = 0; n < 400; ++n) {
    CacheTestBlock* b = AddBlock(blocks, bm.get(), n, n % 2);
    b->Swap = true;
    b->Read();
  }
  bm->Balance(true);
  ASSERT_GT(storage->Slots(), 0u);
  std::vector<std::string> values;
  bm->GetStatValues(values);
  EXPECT_EQ(values.back(), Format("%.0n", {double(storage->GetInUse() / 1024)}) + " kbyte");
  size_t swapped = storage->Slots();
  CacheTestBlock* first = blocks[1].get();
  ASSERT_EQ(first->MemoryState(), qrmsNone);
  uint8_t* image = first->Read();
  EXPECT_EQ(first->CacheBlock->Size(), 8192u);
  EXPECT_EQ(image[0], 1);
  EXPECT_EQ(image[8191], 1);
  EXPECT_EQ(storage->Slots(), swapped - 1);
  EXPECT_EQ(bm->BlocksRead(), 400u);
  // A copy of a swapped-out image is read from storage, which keeps the slot.
  CacheTestBlock* other = blocks[3].get();
  ASSERT_EQ(other->MemoryState(), qrmsNone);
  qrOwned<TqrCacheBlock> copy(TqrCacheBlock::CreateCopy(*other->CacheBlock));
  EXPECT_EQ(copy->Image[4000], 3);
  EXPECT_EQ(storage->Slots(), swapped - 1);
  blocks.clear();
  EXPECT_EQ(storage->Slots(), 0u);
}

// The image a shared hit takes from the slot is the cache block's whenever
// it is mapped, and nothing otherwise: through a swap out and back, a move
// to another slot, a release to a local owner and a reset.
TEST(CacheBlock, TheSlotsImageFollowsItsCacheBlock) {
  Host host;
  auto bm = MakeManager(host);
  auto* storage = qr::create<MemoryTempStorage>(10);
  bm->SetTemporaryStorage(qrOwned<TqrTemporaryStorage>(storage));
  const auto mirrors = [](const TqrCacheBlockSlot& slot) {
    const TqrCacheBlock* c = slot.get();
    return slot.MappedImage() == (c && c->State == qrmsMapped ? c->Image : nullptr);
  };
  TqrCacheBlockSlot a, b;
  EXPECT_EQ(a.MappedImage(), nullptr);
  a.reset(qr::create<TqrCacheBlock>(0, storage));
  ASSERT_NE(a.MappedImage(), nullptr);
  EXPECT_TRUE(mirrors(a));
  a->Image[0] = 42;
  a->SetState(qrmsNone);  // swapped out
  EXPECT_EQ(a.MappedImage(), nullptr);
  EXPECT_TRUE(mirrors(a));
  EXPECT_EQ(a->GetImage()[0], 42);  // back, at a new address maybe
  EXPECT_TRUE(mirrors(a));
  b = std::move(a);
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_EQ(a.MappedImage(), nullptr);
  EXPECT_TRUE(mirrors(b));
  b->SetState(qrmsNone);
  b->SetState(qrmsMapped);
  EXPECT_TRUE(mirrors(b));  // the cache block now tells b, not a
  EXPECT_EQ(a.MappedImage(), nullptr);
  qrOwned<TqrCacheBlock> local(b.release());
  EXPECT_EQ(b.MappedImage(), nullptr);
  local->SetState(qrmsNone);  // owned by no slot: tells no one
  local->SetState(qrmsMapped);
  EXPECT_EQ(b.MappedImage(), nullptr);
  a = std::move(local);
  EXPECT_TRUE(mirrors(a));
  EXPECT_EQ(a.MappedImage()[0], 42);
  a.reset(qr::create<TqrCacheBlock>(0, storage));  // the old one is freed
  EXPECT_TRUE(mirrors(a));
  a.reset();
  EXPECT_EQ(a.MappedImage(), nullptr);
  EXPECT_EQ(storage->Slots(), 0u);
}

TEST(CacheBlock, NullStorageKeepsImagesInMemory) {
  Host host;
  auto bm = MakeManager(host);
  bm->SetMaxRam(1);
  bm->SetTempStoreSize(1 << 20);
  EXPECT_FALSE(bm->TemporaryStorage()->Accepts(0));
}

TEST(CacheMemory, AvailableMemorySubtractsTheUnusedCacheAndReserves) {
  Host host;
  host.status.AvailableVirtual = 8 * kGB;
  host.status.AvailablePhysical = 2 * kGB;
  auto bm = MakeManager(host);  // 10 MB: 2560 units, none used
  const uint64_t unused = 10u << 20;
  EXPECT_EQ(bm->GetAvailableMemory(), 2 * kGB - unused - 33554432);
  host.status.AvailableVirtual = 100u << 20;
  EXPECT_EQ(bm->GetAvailableMemory(), 0u);
  host.status.AvailableVirtual = 8 * kGB;
  host.readable = false;
  EXPECT_EQ(bm->GetAvailableMemory(), 0u);
}

TEST(CacheCounters, TransactionNumbersOnlyRise) {
  Host host;
  auto bm = MakeManager(host);
  EXPECT_EQ(bm->NextTransactionNumber(), 1u);
  bm->RaiseTransactionNumber(100);
  bm->RaiseTransactionNumber(50);
  EXPECT_EQ(bm->GetTransactionNumber(), 100u);
  EXPECT_EQ(bm->NextTransactionNumber(), 101u);
}

TEST(CacheCounters, SnapshotIdsTakeTheLowestFreeIdAndShrinkTheBitSet) {
  Host host;
  auto bm = MakeManager(host);
  std::vector<uint32_t> ids;
  auto* t = reinterpret_cast<TqrBaseTransaction*>(bm.get());  // only stored
  for (int i = 0; i < 10; ++i) ids.push_back(bm->RegisterSnapshot(t));
  EXPECT_EQ(ids[9], 9u);
  EXPECT_EQ(bm->SnapshotIds().size(), 2u);
  bm->UnregisterSnapshot(0);
  bm->UnregisterSnapshot(4);
  EXPECT_EQ(bm->RegisterSnapshot(t), 0u);
  EXPECT_EQ(bm->RegisterSnapshot(t), 4u);
  EXPECT_EQ(bm->SnapshotTransaction(4), t);
  for (uint32_t id = 8; id < 10; ++id) bm->UnregisterSnapshot(id);
  EXPECT_EQ(bm->SnapshotIds().size(), 1u);
  EXPECT_EQ(bm->SnapshotCount(), 8u);
  EXPECT_EQ(bm->SnapshotTransaction(9), nullptr);
}

}  // namespace
}  // namespace qr
