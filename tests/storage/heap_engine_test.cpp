/*
 * Runs the cached heap engine on a table file made for each test: items are added, read, freed and
 * resized, and the bytes of its management blocks are checked directly. An item address carries
 * the block number in its high 32 bits, and address 0 means the item was not stored. Data blocks
 * with enough room are listed in a chain of management blocks whose first number sits in the file
 * header, where 0 stands for an empty list. The fixture sets up that header section before it
 * creates the engine, and every step runs inside a transaction.
 */
#include "foundation/little_endian.h"
#include "storage/tables/qrseHeapEngineCached.h"
#include "tests/storage/table_engine_support.h"
#include "tests/support/engine_errors.h"
#include "tests/support/fuzz_scale.h"
#include <map>
#include <random>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

// Keeps the first management block in a 4-byte header section and wants
// `size` bytes of block header.
class SectionHeapHandler : public TqrHeapHeaderHandler {
  QR_CLASS(SectionHeapHandler, TqrHeapHeaderHandler)
 public:
  SectionHeapHandler(uint32_t section, uint32_t size) : section_(section), size_(size) {}
  uint32_t GetHeaderSize() override { return size_; }
  // The number is read from the header image on each call and never cached here, so the handler
  // has no state of its own to restore when a transaction rolls back.
  uint32_t GetFirstManagementBlock(TqrBaseFileHeaderAccess& header) override {
    return qrGetLE32(header.HeaderImage + section_);
  }
  void SetFirstManagementBlock(TqrBaseFileHeaderAccess& header, uint32_t block) override {
    qrPutLE32(header.HeaderImage + section_, block);
  }

 private:
  uint32_t section_;
  uint32_t size_;
};

struct Heaps : ::testing::Test, TableWorld {
  void SetUp() override {
    descriptor.reset(qr::create<TqrBaseHeapDescriptor>());
    descriptor->Create(nullptr);
    descriptor->CreateBlockHeapDescriptor();
    file = NewTableFile("h.dat");
    access.reset(qr::create<TqrBlockAccess>(file, 0, "h", nullptr));
    auto t = Begin();
    {
      // The section has to exist before the engine does, because its offset goes into the handler.
      // The inner scope ends the header access before the transaction is committed.
      qrOwned<TqrBaseFileHeaderAccess> header = access->OpenHeader(t.get(), true);
      section = header->GetSection("Heap", 4, true, false);
      qrPutLE32(header->HeaderImage + section, 0);
    }
    CommitAll(t);
    heap = TqrBaseHeapEngine::CreateEngine(descriptor.get(), access.get(), qr::create<SectionHeapHandler>(section, 24));
  }
  // The engine was created on raw pointers to the access and the descriptor, so it goes first and
  // the objects it was given go after it.
  void TearDown() override {
    heap.reset();
    access.reset();
    descriptor.reset();
  }
  // The cast is unchecked: it holds as long as CreateEngine returns the cached engine. Tests need
  // it for FreeItem, Verify and EntriesPerManagementBlock.
  TqrCachedHeapEngine& Cached() { return static_cast<TqrCachedHeapEngine&>(*heap); }
  uint64_t Add(TqrBaseTransaction* t, const std::vector<uint8_t>& bytes) {
    const TqrHeapPiece piece{bytes.data(), static_cast<uint32_t>(bytes.size())};
    return heap->AddItem(t, {&piece, 1});
  }
  // The bytes are copied out while `pin` still holds the block; the pointer from GetItem must not
  // outlive it.
  std::vector<uint8_t> Read(TqrBaseTransaction* t, uint64_t address) {
    PinnedBlock pin;
    uint16_t length = 0;
    const uint8_t* p = heap->GetItem(t, false, address, length, pin);
    return std::vector<uint8_t>(p, p + length);
  }
  // FreeItem works on the image of a block that is already pinned, so GetItem runs first to pin
  // it. The cast keeps the low 32 bits of the address, the part that names the item within its
  // block.
  void Free(TqrBaseTransaction* t, uint64_t address) {
    PinnedBlock pin;
    uint16_t length = 0;
    heap->GetItem(t, true, address, length, pin);
    Cached().FreeItem(t, pin.Image(), static_cast<uint32_t>(address));
  }
  uint32_t FirstManagement(TqrBaseTransaction* t) {
    qrOwned<TqrBaseFileHeaderAccess> header = access->OpenHeader(t, false);
    return qrGetLE32(header->HeaderImage + section);
  }
  // The heap's data blocks, found by their signature among the file's blocks.
  std::vector<uint32_t> DataBlocks(TqrBaseTransaction* t) {
    std::vector<uint32_t> blocks;
    // Block numbers start at 1 and the scan stops at the first one that is not valid. A block
    // given back to the file must no longer show the data signature, or it would still be counted
    // here.
    for (uint32_t n = 1; access->IsValidBlock(n, t); ++n) {
      PinnedBlock pin = access->GetBlock(t, n, 0, false);
      if (qrGetLE32(pin.Image()) == qrHeapDataBlockSignature) blocks.push_back(n);
    }
    return blocks;
  }
  void ExpectSound(TqrBaseTransaction* t) {
    // ADD_FAILURE does not stop the test, so one call reports every fault that Verify found.
    for (const std::string& f : Cached().Verify(t, DataBlocks(t))) ADD_FAILURE() << f;
  }
  static std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // The pattern depends on the seed and the position: seed 1 starts at 31, seed 2 at 62, and
    // values wrap at 256. As 31 is odd, all 256 seeds give different first bytes, so mixed-up
    // items show.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i);
    return v;
  }

  qrOwned<TqrBaseHeapDescriptor> descriptor;
  TqrBaseFile* file = nullptr;
  qrOwned<TqrBlockAccess> access;
  uint32_t section = 0;
  qrOwned<TqrBaseHeapEngine> heap;
};

TEST_F(Heaps, FirstItemMakesAManagementBlockAndAListedDataBlock) {
  auto t = Begin();
  EXPECT_EQ(FirstManagement(t.get()), 0u);
  const uint64_t a = Add(t.get(), Bytes(100, 1));
  ASSERT_NE(a, 0u);
  const uint32_t m = FirstManagement(t.get());
  ASSERT_NE(m, 0u);
  PinnedBlock mb = access->GetBlock(t.get(), m, 0, false);
  EXPECT_EQ(qrGetLE32(mb.Image()), qrHeapManagementBlockSignature);
  // Layout of a management block as checked here: the entry count is at offset 20 and entries
  // start at 22. An entry takes 6 bytes, the block number in four and its free space in two.
  EXPECT_EQ(qrGetLE16(mb.Image() + 20), 1);
  EXPECT_EQ(qrGetLE32(mb.Image() + 22), a >> 32);
  // 4092 usable, DataStart 28: 4052 free, less the item's 104 and its entry.
  EXPECT_EQ(qrGetLE16(mb.Image() + 26), 4052 - 104 - 2);
  mb.Release();
  EXPECT_EQ(Read(t.get(), a), Bytes(100, 1));
  // 4070 bytes are left for entries of 6, so the division rounds down to 678.
  EXPECT_EQ(Cached().EntriesPerManagementBlock(), (4092 - 22) / 6);
  ExpectSound(t.get());
  CommitAll(t);
}

TEST_F(Heaps, BlocksLeaveAndRejoinTheListAtFortyBytes) {
  auto t = Begin();
  const uint32_t max = heap->GetBlockHeap().MaxSegmentSpace;
  const uint64_t big = Add(t.get(), Bytes(max - 60, 1));  // leaves 58 - 2 free
  const uint64_t small = Add(t.get(), Bytes(20, 2));      // same block: 32 free
  // Both items must share one block, otherwise the second would not push the first block's free
  // space below the limit.
  ASSERT_EQ(big >> 32, small >> 32);
  // Below 40 bytes the block leaves the list; the emptied management block,
  // the last one, goes back to the file.
  EXPECT_EQ(FirstManagement(t.get()), 0u);
  ExpectSound(t.get());
  // Freeing the small item lifts the block above the limit again. The list is empty by now, so
  // relisting the block needs a new management block, and its number has to be read afresh.
  Free(t.get(), small);
  const uint32_t m = FirstManagement(t.get());
  ASSERT_NE(m, 0u);
  PinnedBlock mb = access->GetBlock(t.get(), m, 0, false);
  EXPECT_EQ(qrGetLE16(mb.Image() + 20), 1);
  EXPECT_EQ(qrGetLE32(mb.Image() + 22), big >> 32);
  mb.Release();
  ExpectSound(t.get());
  CommitAll(t);
}

TEST_F(Heaps, LastItemGivesItsBlockAndTheEmptyManagementBlockBack) {
  auto t = Begin();
  const uint64_t a = Add(t.get(), Bytes(50, 1));
  const uint64_t b = Add(t.get(), Bytes(60, 2));
  // The block still holds the second item, so it has to survive this free.
  Free(t.get(), a);
  EXPECT_EQ(DataBlocks(t.get()).size(), 1u);
  Free(t.get(), b);
  EXPECT_EQ(DataBlocks(t.get()).size(), 0u);
  EXPECT_EQ(FirstManagement(t.get()), 0u);
  ExpectSound(t.get());
  CommitAll(t);
}

TEST_F(Heaps, ItemsTooLongForABlockAreNotStored) {
  auto t = Begin();
  const uint32_t max = heap->GetBlockHeap().MaxSegmentSpace;
  // MaxSegmentSpace is an inclusive limit: an item of exactly that length is stored, one byte more
  // is refused.
  EXPECT_NE(Add(t.get(), Bytes(max, 1)), 0u);
  EXPECT_EQ(Add(t.get(), Bytes(max + 1, 1)), 0u);
  EXPECT_EQ(Add(t.get(), {}), 0u);
  // Two pieces whose sum passes 16 bits: refused, not wrapped to 1464 bytes.
  std::vector<uint8_t> half(33000, 7);
  // 66000 cut to 16 bits would be 464, a length that fits a block easily, so the lengths must be
  // summed in a wider type before the check.
  const TqrHeapPiece pieces[] = {{half.data(), 33000}, {half.data(), 33000}};
  EXPECT_EQ(heap->AddItem(t.get(), pieces), 0u);
  ExpectSound(t.get());
  CommitAll(t);
}

TEST_F(Heaps, ManyListedBlocksTakeASecondManagementBlock) {
  auto t = Begin();
  const uint32_t perBlock = Cached().EntriesPerManagementBlock();
  std::vector<uint64_t> items;
  // Two items of 3000 bytes cannot share a block, so each add takes a new one and leaves about
  // 1000 bytes free, enough to stay listed. With 678 entries to a management block, the 683 data
  // blocks fill the first and put five in the second.
  for (uint32_t i = 0; i < perBlock + 5; ++i) items.push_back(Add(t.get(), Bytes(3000, static_cast<uint8_t>(i))));
  const uint32_t m = FirstManagement(t.get());
  {
    PinnedBlock mb = access->GetBlock(t.get(), m, 0, false);
    EXPECT_EQ(qrGetLE16(mb.Image() + 20), perBlock);
    // Offset 16 holds the number of the next management block; 0 ends the chain.
    EXPECT_NE(qrGetLE32(mb.Image() + 16), 0u);
  }
  ExpectSound(t.get());
  // Emptying the later blocks gives the second management block back.
  for (size_t i = perBlock; i < items.size(); ++i) Free(t.get(), items[i]);
  {
    PinnedBlock mb = access->GetBlock(t.get(), m, 0, false);
    EXPECT_EQ(qrGetLE32(mb.Image() + 16), 0u);
  }
  ExpectSound(t.get());
  CommitAll(t);
}

// Random adds, frees and resizes against a map of the items, with nested
// levels rolled back (their items gone, their free space with them) or
// committed; the heap must stay sound and every surviving item intact.
TEST_F(Heaps, FuzzItemsAcrossNestedRollbacks) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(23);
  std::map<uint64_t, std::vector<uint8_t>> model;
  auto t = Begin();
  const int rounds = FuzzRounds(60);
  for (int round = 0; round < rounds; ++round) {
    const bool nested = rng() % 2 == 0;
    // The copy is taken before the level starts, so it matches what a rollback of that level must
    // bring back.
    std::map<uint64_t, std::vector<uint8_t>> saved = model;
    if (nested) t->StartLevel();
    for (int i = 0; i < 60; ++i) {
      // Values 0 to 4 add, 5 to 7 free, and 8 or 9 resize. An empty model forces an add, which
      // also keeps the modulo by its size from dividing by zero.
      const int op = static_cast<int>(rng() % 10);
      if (op < 5 || model.empty()) {
        std::vector<uint8_t> bytes = Bytes(1 + rng() % 700, static_cast<uint8_t>(rng()));
        const uint64_t a = Add(t.get(), bytes);
        ASSERT_NE(a, 0u);
        // A freed address may be handed out again, but one that still belongs to a live item may
        // not.
        ASSERT_EQ(model.count(a), 0u);
        model[a] = bytes;
      } else {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        const uint64_t a = it->first;
        if (op < 8) {
          Free(t.get(), a);
          model.erase(it);
        } else {
          std::vector<uint8_t> bytes = Bytes(1 + rng() % 900, static_cast<uint8_t>(rng()));
          const TqrHeapPiece piece{bytes.data(), static_cast<uint32_t>(bytes.size())};
          PinnedBlock pin;
          uint16_t length = 0;
          heap->GetItem(t.get(), true, a, length, pin);
          uint32_t size = 0;
          const uint64_t moved = heap->ResizeItem(t.get(), pin.Image(), true, 1, 0, size, 1, {&piece, 1},
                                                  static_cast<uint32_t>(a));
          ASSERT_NE(moved, 0u);
          ASSERT_EQ(size, bytes.size());
          // The old address goes first because a resize may leave the item where it is. Were the
          // new entry stored first, erasing an unchanged address would drop it.
          model.erase(a);
          model[moved] = bytes;
        }
      }
    }
    // Two in three nested rounds roll back, the others commit. A round without a level keeps its
    // changes in the outer transaction.
    if (nested && rng() % 3 != 0) {
      t->Rollback();
      model = saved;
    } else if (nested) {
      t->Commit();
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSound(t.get())) << "round " << round;
    for (const auto& [a, bytes] : model) ASSERT_EQ(Read(t.get(), a), bytes) << "round " << round;
  }
  CommitAll(t);
}

TEST_F(Heaps, AHeapNeedsABlockHeapDescriptor) {
  // This descriptor gets Create but not CreateBlockHeapDescriptor, the one step that sets it apart
  // from the fixture's descriptor, which passes the same check below.
  qrOwned<TqrBaseHeapDescriptor> bare(qr::create<TqrBaseHeapDescriptor>());
  bare->Create(nullptr);
  qrOwned<TqrBaseHeapEngine> engine = TqrBaseSubEngine::NewEngine<TqrBaseHeapEngine>(qrDefaultEngineName);
  ExpectError([&] { engine->CheckDescriptor(*bare); }, qrErrInvalidDescriptor,
              "QuarlDB: A block heap descriptor is required [$2714/10004]");
  engine->CheckDescriptor(*descriptor);
}

}  // namespace

namespace {

// A listed block number is read from the file: one beyond the file is
// damage, raised before the engine sizes anything by it.
TEST_F(Heaps, AManagementBlockListingABlockOutsideTheFileIsDamage) {
  auto t = Begin();
  ASSERT_NE(Add(t.get(), Bytes(100, 1)), 0u);
  // The intact list is committed first. Each damaged number is then written in a transaction of
  // its own and rolled back, so the second value starts from an intact list too.
  CommitAll(t);
  // Both numbers lie far beyond this small file. The second would be -2 if read as a signed value,
  // so a signed upper-bound check alone would let it through.
  for (uint32_t listed : {0x7FFFFFF0u, 0xFFFFFFFEu}) {
    t = Begin();
    {
      PinnedBlock mb = access->GetBlock(t.get(), FirstManagement(t.get()), 0, true);
      qrPutLE32(mb.Image() + 22, listed);
    }
    try {
      (void)Add(t.get(), Bytes(100, 2));
      ADD_FAILURE() << "no error for listed block " << listed;
    } catch (const EqrBaseException& e) {
      EXPECT_EQ(e.GetErrorCode(), qrErrCorruptFile) << e.what();
      EXPECT_NE(std::string(e.what()).find("outside the file"), std::string::npos) << e.what();
    }
    // Where Add throws, Verify must return the damage as text. No data blocks are passed in, so
    // the bad entry is the one fault expected.
    const std::vector<std::string> faults = Cached().Verify(t.get(), {});
    EXPECT_EQ(faults.size(), 1u);
    t->Rollback();
  }
}

}  // namespace
