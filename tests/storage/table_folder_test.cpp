// "QR!2" table files through the block cache: sections, allocation, freeing
// and nested tables inside real transactions, committed or rolled back, and
// read back by a fresh cache.
#include "storage/table_folder.h"
#include "foundation/little_endian.h"
#include "storage/qrseHeaderAccess.h"
#include "storage/simulated_file_system.h"
#include "support/engine_errors.h"
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

constexpr int32_t kOwner = 1;

class TableFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = qrSetFileSystem(fs);
    // The simulation knows a folder by the files in it.
    FileOpenMode mode;
    mode.create = true;
    std::unique_ptr<FileHandle> h;
    ASSERT_EQ(fs->Open("/db/readme", mode, &h), 0);
    qrRegisterHeaderFormats();
    Reopen();
  }
  void TearDown() override {
    folder.reset();
    bm.reset();
    qrUnregisterHeaderFormats();
    qrSetFileSystem(previous);
  }
  // A fresh cache and folder, as after a restart.
  void Reopen() {
    folder.reset();
    bm.reset(qr::create<TqrBufferManager>());
    folder.reset(qr::create<TqrTableFolder>(bm.get(), "/db"));
  }
  // Allocates count blocks of owner, each filled with fill after its common
  // header; answers their numbers.
  static std::vector<uint32_t> Allocate(TqrBlockAccess& blocks, TqrBaseTransaction* t, int count, uint8_t fill,
                                        int32_t owner = kOwner) {
    qrOwned<TqrBaseFileHeaderAccess> header = blocks.OpenHeader(t, true);
    std::vector<uint32_t> numbers;
    for (int i = 0; i < count; ++i) {
      uint32_t n = 0;
      PinnedBlock b = qrAllocateBlock(*header, t, owner, &n);
      std::memset(b.Image() + 16, fill, 100);
      numbers.push_back(n);
    }
    return numbers;
  }
  static void Free(TqrBlockAccess& blocks, TqrBaseTransaction* t, const std::vector<uint32_t>& numbers,
                   int32_t owner = kOwner) {
    qrOwned<TqrBaseFileHeaderAccess> header = blocks.OpenHeader(t, true);
    for (uint32_t n : numbers) qrFreeBlock(*header, t, n, owner);
  }
  // Header fields as the durable file holds them.
  uint32_t DurableHeaderField(const std::string& name, uint32_t offset) {
    auto c = fs->DurableContents("/db/" + name);
    return c && c->size() >= 4096 ? qrGetLE32(reinterpret_cast<const uint8_t*>(c->data()) + offset) : 0xDEADu;
  }

  std::shared_ptr<SimulatedFileSystem> fs = std::make_shared<SimulatedFileSystem>();
  std::shared_ptr<FileSystem> previous;
  qrOwned<TqrBufferManager> bm;
  qrOwned<TqrTableFolder> folder;
};

TEST_F(TableFolder, CommittedSectionsAndBlocksSurviveARestart) {
  TqrBaseFile* f = folder->CreateTableFile("t.dat", {});
  EXPECT_EQ(DurableHeaderField("t.dat", 32), 1u);
  std::vector<uint32_t> numbers;
  {
    TqrBlockAccess blocks(f, 0, "t", nullptr);
    auto t = folder->StartTransaction();
    {
      qrOwned<TqrBaseFileHeaderAccess> header = blocks.OpenHeader(t.get(), true);
      uint32_t at = header->GetSection("Record", 16, true, false);
      std::memcpy(header->HeaderImage + at, "sixteen bytes!!!", 16);
    }
    numbers = Allocate(blocks, t.get(), 3, 0xA5);
    t->Commit();
  }
  EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(DurableHeaderField("t.dat", 32), 4u) << "the block count is durable at commit";
  EXPECT_EQ(fs->DurableContents("/db/t.dat")->size(), 4u * 4096);

  Reopen();
  f = folder->OpenTableFile("t.dat");
  TqrBlockAccess blocks(f, 0, "t", nullptr);
  qrOwned<TqrBaseFileHeaderAccess> header = blocks.OpenHeader(nullptr, false);
  uint32_t at = header->GetSection("Record", 16, false, false);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header->HeaderImage + at), 16), "sixteen bytes!!!");
  for (uint32_t n : numbers) {
    PinnedBlock b = blocks.GetBlock(nullptr, n, kOwner, false);
    EXPECT_EQ(b.Image()[16], 0xA5) << n;
    EXPECT_EQ(b.Image()[115], 0xA5) << n;
  }
  ExpectError([&] { header->GetSection("Record", 17, false, false); }, qrErrCorruptHeader);
}

TEST_F(TableFolder, RollbackLeavesHeaderCacheAndFileAsTheyWere) {
  TqrBaseFile* f = folder->CreateTableFile("t.dat", {});
  TqrBlockAccess blocks(f, 0, "t", nullptr);
  auto t = folder->StartTransaction();
  std::vector<uint32_t> kept = Allocate(blocks, t.get(), 4, 1);
  t->Commit();
  const std::string before = *fs->DurableContents("/db/t.dat");

  t = folder->StartTransaction();
  Allocate(blocks, t.get(), 5, 2);
  Free(blocks, t.get(), {kept[0], kept[2]});
  {
    qrOwned<TqrBaseFileHeaderAccess> header = blocks.OpenHeader(t.get(), true);
    header->GetSection("Gone", 8, true, false);
  }
  EXPECT_EQ(f->TransactionBlockCount, 10u);
  t->Rollback();
  EXPECT_EQ(t->LevelCount(), 0u);
  t.reset();
  EXPECT_EQ(f->TransactionBlockCount, 5u);
  EXPECT_EQ(*fs->Contents("/db/t.dat"), before);
  for (uint32_t n = 6; n < 10; ++n) EXPECT_EQ(qrFindBlock(f, n), nullptr) << "appended block " << n << " is cached";
  qrOwned<TqrBaseFileHeaderAccess> header = blocks.OpenHeader(nullptr, false);
  ExpectError([&] { header->GetSection("Gone", 8, false, false); }, qrErrObjectNotFound);
  EXPECT_EQ(qrGetLE32(header->HeaderImage + 28), 0u) << "no freed number stays cached";
  EXPECT_EQ(blocks.GetBlock(nullptr, kept[0], kOwner, false).Image()[16], 1);
}

// Freed numbers spill from the header's cache into a map block made of the
// 21st freed block, commit, and are handed out again after a restart.
TEST_F(TableFolder, FreeNumbersSpillToAMapAndComeBackAfterARestart) {
  TqrBaseFile* f = folder->CreateTableFile("t.dat", {});
  std::vector<uint32_t> numbers;
  {
    TqrBlockAccess blocks(f, 0, "t", nullptr);
    auto t = folder->StartTransaction();
    numbers = Allocate(blocks, t.get(), 21, 7);
    t->Commit();
    t = folder->StartTransaction();
    Free(blocks, t.get(), numbers);
    t->Commit();
  }
  EXPECT_EQ(DurableHeaderField("t.dat", 28), 5u);
  EXPECT_EQ(DurableHeaderField("t.dat", 24), numbers.back()) << "the 21st freed block is the map";
  EXPECT_EQ(DurableHeaderField("t.dat", 32), 22u);

  Reopen();
  f = folder->OpenTableFile("t.dat");
  TqrBlockAccess blocks(f, 0, "t", nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blocks.GetBlock(nullptr, numbers.back(), qrFreeMapOwnerId, false).Image()), 4),
            "FBMH");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blocks.GetBlock(nullptr, numbers[0], 0, false).Image()), 4), "DEAD");
  auto t = folder->StartTransaction();
  std::vector<uint32_t> again = Allocate(blocks, t.get(), 21, 9, 2);
  t->Commit();
  std::sort(again.begin(), again.end());
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(again, numbers) << "every freed block, the map block too, is reused before the file grows";
  EXPECT_EQ(DurableHeaderField("t.dat", 32), 22u);
  EXPECT_EQ(blocks.GetBlock(nullptr, numbers.back(), 2, false).Image()[16], 9);
}

// The 32nd nested table spills into an overflow block; every nested header
// is found again, with its own sections, after a restart.
TEST_F(TableFolder, NestedTablesKeepTheirHeadersThroughTheDirectoryAndOverflow) {
  TqrBaseFile* f = folder->CreateTableFile("t.dat", {});
  f->LargestOwnerId = 40;
  {
    TqrBlockAccess main(f, 0, "t", nullptr);
    auto t = folder->StartTransaction();
    for (int32_t owner = 1; owner <= 32; ++owner) {
      TqrBlockAccess nested(f, owner, "n", &main);
      qrOwned<TqrBaseFileHeaderAccess> header = nested.OpenHeader(t.get(), true);
      uint32_t at = header->GetSection("Record", 4, true, false);
      qrPutLE32(header->HeaderImage + at, static_cast<uint32_t>(owner * 100));
      uint32_t n = 0;
      PinnedBlock b = qrAllocateBlock(*header, t.get(), owner, &n);
      b.Image()[16] = static_cast<uint8_t>(owner);
    }
    t->Commit();
  }
  Reopen();
  f = folder->OpenTableFile("t.dat");
  f->LargestOwnerId = 40;
  TqrBlockAccess main(f, 0, "t", nullptr);
  {
    qrOwned<TqrBaseFileHeaderAccess> header = main.OpenHeader(nullptr, false);
    uint32_t at = header->GetSection("SubHeaders", qrSubHeadersSectionSize, false, false);
    EXPECT_EQ(header->HeaderImage[at + 252], 31);
    const uint32_t overflow = qrGetLE32(header->HeaderImage + at + 248);
    ASSERT_NE(overflow, 0u);
    PinnedBlock o = main.GetBlock(nullptr, overflow, qrOverflowOwnerId, false);
    EXPECT_EQ(qrGetLE16(o.Image() + 22), 1u);
    EXPECT_EQ(qrGetLE32(o.Image() + 24), 32u);
  }
  for (int32_t owner = 1; owner <= 32; ++owner) {
    TqrBlockAccess nested(f, owner, "n", &main);
    qrOwned<TqrBaseFileHeaderAccess> header = nested.OpenHeader(nullptr, false);
    uint32_t at = header->GetSection("Record", 4, false, false);
    EXPECT_EQ(qrGetLE32(header->HeaderImage + at), static_cast<uint32_t>(owner * 100)) << owner;
  }
  TqrBlockAccess missing(f, 33, "n", &main);
  ExpectError([&] { missing.OpenHeader(nullptr, false); }, qrErrCorruptHeader);
}

TEST_F(TableFolder, NestedLevelRollbackKeepsTheParentsAllocations) {
  TqrBaseFile* f = folder->CreateTableFile("t.dat", {});
  TqrBlockAccess blocks(f, 0, "t", nullptr);
  auto t = folder->StartTransaction();
  std::vector<uint32_t> outer = Allocate(blocks, t.get(), 2, 1);
  t->StartLevel();
  Allocate(blocks, t.get(), 3, 2);
  EXPECT_EQ(f->TransactionBlockCount, 6u);
  t->Rollback();
  EXPECT_EQ(f->TransactionBlockCount, 3u);
  std::vector<uint32_t> next = Allocate(blocks, t.get(), 1, 3);
  EXPECT_EQ(next, std::vector<uint32_t>{3});
  t->Commit();
  EXPECT_EQ(DurableHeaderField("t.dat", 32), 4u);
}

TEST_F(TableFolder, WrongUsesAreRefusedWithTheirCodes) {
  TqrBaseFile* f = folder->CreateTableFile("t.dat", {});
  ExpectError([&] { folder->CreateTableFile("t.dat", {}); }, qrErrTableExists);
  TqrBlockAccess blocks(f, 0, "t", nullptr);
  ExpectError([&] { blocks.OpenHeader(nullptr, true); }, qrErrWriteFailure);
  qrOwned<TqrBaseFileHeaderAccess> readOnly = blocks.OpenHeader(nullptr, false);
  TqrReleaseToken token;
  ExpectError([&] { readOnly->AllocateBlock(nullptr, kOwner, token); }, qrErrWriteFailure);
  ExpectError([&] { qr::create<TqrTableFolder>(bm.get(), "/nowhere/at/all"); }, qrErrNoSuchDirectory);
  f->MaxBlockCount = 3;
  auto t = folder->StartTransaction();
  Allocate(blocks, t.get(), 2, 1);
  ExpectError([&] { Allocate(blocks, t.get(), 1, 1); }, qrErrTableFull);
}

}  // namespace
