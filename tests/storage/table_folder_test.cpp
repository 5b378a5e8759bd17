// "QR!2" table files through the block cache: sections, allocation, freeing
// and nested tables inside real transactions, committed or rolled back, and
// read back by a fresh cache.
#include "storage/table_folder.h"
#include "foundation/little_endian.h"
#include "startup/engine_startup.h"
#include "storage/qrseEncryptionEngineBlowfishRC4.h"
#include "storage/qrseHeaderAccess.h"
#include "storage/qrseJournalEngine.h"
#include "storage/simulated_file_system.h"
#include "tests/storage/storage_test_util.h"
#include "tests/support/engine_errors.h"
#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

constexpr int32_t kOwner = 1;

class TableFolder : public ::testing::Test {
 protected:
  EngineStartup startup{Subsystem::Storage};
  void SetUp() override {
    previous = qrSetFileSystem(fs);
    MakeFolder();
    Reopen();
  }
  void TearDown() override {
    folder.reset();
    bm.reset();
    qrSetFileSystem(previous);
  }
  // The simulation knows a folder by the files in it.
  void MakeFolder() {
    FileOpenMode mode;
    mode.create = true;
    std::unique_ptr<FileHandle> h;
    ASSERT_EQ(fs->Open("/db/readme", mode, &h), 0);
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
  // Allocates count blocks in a transaction of their own, committed.
  std::vector<uint32_t> AllocateCommitted(TqrBlockAccess& blocks, int count, uint8_t fill) {
    auto t = folder->StartTransaction();
    std::vector<uint32_t> numbers = Allocate(blocks, t.get(), count, fill);
    t->Commit();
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

// A block is handed out clean (zero but for its number and stamp, up to its
// owner) whether it is new, freed and taken again in the same transaction,
// or freed by a committed one.
TEST_F(TableFolder, AllocatedBlocksComeBackCleanWhateverTheyHeld) {
  TqrBaseFile* f = folder->CreateTableFile("t.dat", {});
  TqrBlockAccess blocks(f, 0, "t", nullptr);
  const uint32_t usable = f->UsableBlockSize;
  auto takeOne = [&](TqrBaseTransaction* t, const char* what) {
    qrOwned<TqrBaseFileHeaderAccess> header = blocks.OpenHeader(t, true);
    uint32_t n = 0;
    PinnedBlock b = qrAllocateBlock(*header, t, kOwner, &n);
    uint8_t* image = b.Image();
    EXPECT_EQ(qrGetLE32(image), 0u) << what;
    EXPECT_TRUE(std::all_of(image + 16, image + usable, [](uint8_t x) { return x == 0; })) << what;
    qrPutLE32(image, 0x5A5A5A5Au);
    std::memset(image + 16, 0xA5, usable - 16);
    return n;
  };
  auto t = folder->StartTransaction();
  const uint32_t n = takeOne(t.get(), "a new block");
  Free(blocks, t.get(), {n});
  EXPECT_EQ(takeOne(t.get(), "a block freed in the same transaction"), n);
  t->Commit();
  t = folder->StartTransaction();
  Free(blocks, t.get(), {n});
  t->Commit();
  t = folder->StartTransaction();
  EXPECT_EQ(takeOne(t.get(), "a block freed by a committed transaction"), n);
  t->Commit();
}

TEST_F(TableFolder, RollbackLeavesHeaderCacheAndFileAsTheyWere) {
  TqrBaseFile* f = folder->CreateTableFile("t.dat", {});
  TqrBlockAccess blocks(f, 0, "t", nullptr);
  std::vector<uint32_t> kept = AllocateCommitted(blocks, 4, 1);
  const std::string before = *fs->DurableContents("/db/t.dat");

  auto t = folder->StartTransaction();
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
  EXPECT_EQ(
      std::string(
          reinterpret_cast<const char*>(blocks.GetBlock(nullptr, numbers.back(), qrFreeMapOwnerId, false).Image()), 4),
      "FBMH");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blocks.GetBlock(nullptr, numbers[0], 0, false).Image()), 4),
            "DEAD");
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

// A nested table whose header was made in a transaction that rolled back
// gets a new one the next time, through the same block access.
TEST_F(TableFolder, ANestedHeaderMadeInARolledBackTransactionIsMadeAgain) {
  TqrBaseFile* f = folder->CreateTableFile("t.dat", {});
  f->LargestOwnerId = 9;
  TqrBlockAccess main(f, 0, "t", nullptr);
  TqrBlockAccess nested(f, 5, "n", &main);
  for (bool commit : {false, true}) {
    auto t = folder->StartTransaction();
    {
      qrOwned<TqrBaseFileHeaderAccess> header = nested.OpenHeader(t.get(), true);
      header->GetSection("Record", 8, true, false);
    }
    if (commit)
      t->Commit();
    else
      t->Rollback();
  }
  EXPECT_EQ(nested.HeaderBlock, 1u);
  TqrBlockAccess other(f, 5, "n", &main);
  qrOwned<TqrBaseFileHeaderAccess> header = other.OpenHeader(nullptr, false);
  EXPECT_EQ(other.HeaderBlock, 1u);
  EXPECT_NO_THROW(header->GetSection("Record", 8, false, false));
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
  ExpectError([&] { readOnly->MakeWritable(nullptr); }, qrErrWriteFailure);
  ExpectError([&] { qr::create<TqrTableFolder>(bm.get(), "/nowhere/at/all"); }, qrErrNoSuchDirectory);
  f->MaxBlockCount = 3;
  auto t = folder->StartTransaction();
  Allocate(blocks, t.get(), 2, 1);
  ExpectError([&] { Allocate(blocks, t.get(), 1, 1); }, qrErrTableFull);
}

// A stat that fails with an I/O error says nothing about whether the name
// is there: the folder is not reported missing, and a table file is not
// made over what may be an existing one.
TEST_F(TableFolder, AnIOErrorWhileCheckingANameIsReportedAsItself) {
  folder->CreateTableFile("t.dat", {});
  struct Case {
    const char* what;
    std::function<void()> run;
  } cases[] = {
      {"opening the folder", [&] { qrOwned<TqrTableFolder> f(qr::create<TqrTableFolder>(bm.get(), "/db")); }},
      {"creating a table file over one", [&] { folder->CreateTableFile("t.dat", {}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reopen();
    fs->InjectFault(1, EIO, SimulatedFileSystem::OpMask(SimulatedFileSystem::kStat));
    const EqrBaseException e = CatchEngineError(c.run);
    EXPECT_EQ(e.ErrorCode, qrErrOsError) << e.what();
    EXPECT_EQ(e.OSError, EIO);
    EXPECT_NE(std::string(e.what()).find(SysErrorMessage(EIO)), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("/db"), std::string::npos) << e.what();
  }
  // The file the failed create met is still whole.
  EXPECT_EQ(DurableHeaderField("t.dat", 0), qrHeaderSignature2);
}

// A commit that fails while writing its journal leaves every file as it was
// and no journal behind; the same transaction can try again.
TEST_F(TableFolder, ACommitThatFailsBeforeItsJournalIsCompleteCanBeTriedAgain) {
  TqrBaseFile* f = folder->CreateTableFile("t.dat", {});
  TqrBlockAccess blocks(f, 0, "t", nullptr);
  std::vector<uint32_t> numbers = AllocateCommitted(blocks, 1, 1);
  const std::string before = *fs->Contents("/db/t.dat");
  auto t = folder->StartTransaction();
  blocks.GetBlock(t.get(), numbers[0], kOwner, true).Image()[16] = 2;
  fs->InjectFault(1, ENOSPC, SimulatedFileSystem::OpMask(SimulatedFileSystem::kWrite));  // the journal's one write
  EXPECT_EQ(ErrorOf([&] { t->Commit(); }), qrErrWriteFailure);
  EXPECT_EQ(*fs->Contents("/db/t.dat"), before);
  EXPECT_FALSE(bm->IsFolderFailed("/db"));
  std::vector<std::string> names;
  ASSERT_EQ(fs->ListDirectory("/db", &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"quarldb.lck", "readme", "t.dat"}));
  t->Commit();
  EXPECT_EQ(t->LevelCount(), 0u);
  EXPECT_EQ((*fs->DurableContents("/db/t.dat"))[4096 * numbers[0] + 16], 2);
}

// A journal left by a crash after a later commit of the same block never
// undoes that commit.
TEST_F(TableFolder, TwoCommitsOfABlockThenACrashKeepTheSecond) {
  TqrBaseFile* f = folder->CreateTableFile("t.dat", {});
  TqrBlockAccess blocks(f, 0, "t", nullptr);
  const uint32_t n = AllocateCommitted(blocks, 1, 1)[0];
  for (uint8_t value : {2, 3}) {
    auto t = folder->StartTransaction();
    blocks.GetBlock(t.get(), n, kOwner, true).Image()[16] = value;
    t->Commit();
  }
  fs->Crash();
  Reopen();
  f = folder->OpenTableFile("t.dat");
  TqrBlockAccess again(f, 0, "t", nullptr);
  EXPECT_EQ(again.GetBlock(nullptr, n, kOwner, false).Image()[16], 3);
}

// An encrypted file through transactions: data blocks are stored encrypted,
// and after a pass-phrase change only the new phrase opens the file and
// every block reads as before.
TEST_F(TableFolder, EncryptedFileKeepsItsBlocksAcrossAPassPhraseChange) {
  TqrTableFileOptions options;
  options.EncryptionEngine = TqrBlowfishRC4EncryptionEngine::kEngineName;
  options.Keys = {"one"};
  TqrBaseFile* f = folder->CreateTableFile("t.dat", options);
  EXPECT_EQ(f->UsableBlockSize, 4076u);
  std::vector<uint32_t> numbers;
  {
    TqrBlockAccess blocks(f, 0, "t", nullptr);
    auto t = folder->StartTransaction();
    numbers = Allocate(blocks, t.get(), 3, 0x5C);
    t->Commit();
    EXPECT_EQ(fs->DurableContents("/db/t.dat")->find(std::string(100, '\x5C')), std::string::npos)
        << "a data block is stored in the clear";
    t = folder->StartTransaction();
    blocks.ChangeKey(t.get(), "two");
    t->Commit();
  }
  Reopen();
  TqrPassPhrases one{"one"}, two{"two"};
  EXPECT_EQ(ErrorOf([&] { folder->OpenTableFile("t.dat", &one); }), qrErrInvalidPassword);
  f = folder->OpenTableFile("t.dat", &two);
  TqrBlockAccess blocks(f, 0, "t", nullptr);
  for (uint32_t n : numbers) EXPECT_EQ(blocks.GetBlock(nullptr, n, kOwner, false).Image()[115], 0x5C) << n;
  folder.reset();  // before the engines go
}

// --- the folder lock -----------------------------------------------------------------------------

TEST_F(TableFolder, OnlyOneEngineServesAFolderUntilItClosesOrDies) {
  const EqrBaseException second = CatchEngineError([&] { qr::create<TqrTableFolder>(bm.get(), "/db/"); });
  EXPECT_EQ(second.ErrorCode, qrErrFileLocked);
  EXPECT_EQ(second.ErrorMsg, "The folder \"/db\" is served by another engine (its lock \"/db/quarldb.lck\" is held)");
  // Closing releases it.
  Reopen();
  // A crash releases it with the process; the new process recovers under it.
  fs->Crash();
  qrOwned<TqrTableFolder> next(qr::create<TqrTableFolder>(bm.get(), "/db"));
  EXPECT_EQ(ErrorOf([&] { qr::create<TqrTableFolder>(bm.get(), "/db"); }), qrErrFileLocked);
}

// --- failed folders ----------------------------------------------------------------------------

// A table write that fails after the journal is complete fails the folder
// and keeps the journal.  While the disk still fails, each later block
// operation tries the recovery, which fails too and says so (15509 naming
// the journal kept), and another commit's journal is refused.  Once the
// disk is back, the next block operation puts the prior images back while
// the file stays open: it reads them, the folder takes commits again, and
// an engine that opens the folder next finds nothing to recover.
TEST_F(TableFolder, AFailedCommitFailsTheFolderUntilRecovery) {
  TqrBaseFile* f = folder->CreateTableFile("t.dat", {});
  TqrBlockAccess blocks(f, 0, "t", nullptr);
  std::vector<uint32_t> numbers = AllocateCommitted(blocks, 2, 1);
  auto t = folder->StartTransaction();
  blocks.GetBlock(t.get(), numbers[0], kOwner, true).Image()[16] = 2;
  // Syncs: the journal's; then the table file's, which fails, as does
  // every sync after it.
  fs->InjectFault(2, EIO, SimulatedFileSystem::OpMask(SimulatedFileSystem::kSync), true);
  const EqrBaseException failure = CatchEngineError([&] { t->Commit(); });
  ASSERT_EQ(failure.ErrorCode, qrErrWriteFailure);
  t.reset();
  EXPECT_TRUE(bm->IsFolderFailed("/db/"));
  EXPECT_TRUE(fs->Contents("/db/3.n$2").has_value()) << "the journal stays for recovery";

  for (const EqrBaseException& later :
       {CatchEngineError([&] { blocks.GetBlock(nullptr, numbers[1], kOwner, false); }),
        CatchEngineError([&] { blocks.OpenHeader(folder->StartTransaction().get(), true); })}) {
    EXPECT_EQ(later.ErrorCode, qrErrRecoveryFailed);
    EXPECT_NE(later.ErrorMsg.find("/db/3.n$2"), std::string::npos) << later.ErrorMsg;
  }
  EXPECT_TRUE(bm->IsFolderFailed("/db/"));
  // The journal of another commit into the folder is refused as well.
  std::vector<uint8_t> image(4096, 0);
  qrOwned<TqrBaseJournalEngine> journal(qrCreateJournalEngine());
  journal->Create("/db/99.n$2");
  EXPECT_EQ(ErrorOf([&] {
              qrCommitJournalled(*journal, {{f, numbers[1], image.data(), image.data()}});
            }),
            qrErrRecoveryFailed);
  journal.reset();

  fs->ClearFaults();
  EXPECT_EQ(blocks.GetBlock(nullptr, numbers[0], kOwner, false).Image()[16], 1);
  EXPECT_FALSE(bm->IsFolderFailed("/db"));
  ASSERT_EQ(folder->Recovered.size(), 1u);
  EXPECT_EQ(folder->Recovered[0].Action, "replayed prior images");
  EXPECT_FALSE(fs->Contents("/db/3.n$2").has_value());
  {
    auto v = folder->StartTransaction();
    blocks.GetBlock(v.get(), numbers[0], kOwner, true).Image()[16] = 3;
    v->Commit();
  }
  EXPECT_EQ((*fs->DurableContents("/db/t.dat"))[4096 * numbers[0] + 16], 3);
  Reopen();
  EXPECT_TRUE(folder->Recovered.empty());
  f = folder->OpenTableFile("t.dat");
  TqrBlockAccess again(f, 0, "t", nullptr);
  EXPECT_EQ(again.GetBlock(nullptr, numbers[0], kOwner, false).Image()[16], 3);
}

// A reader holding an image of a failed folder's file keeps the folder
// failed (its image is not replaced under it): operations answer 9218 with
// the failure's text until it lets go; the next one then recovers.
TEST_F(TableFolder, AFailedFolderRecoversOnceNoImageOfItIsHeld) {
  TqrBaseFile* f = folder->CreateTableFile("t.dat", {});
  TqrBlockAccess blocks(f, 0, "t", nullptr);
  std::vector<uint32_t> numbers = AllocateCommitted(blocks, 2, 1);
  PinnedBlock held = blocks.GetBlock(nullptr, numbers[1], kOwner, false);
  {
    auto t = folder->StartTransaction();
    blocks.GetBlock(t.get(), numbers[0], kOwner, true).Image()[16] = 2;
    fs->InjectFault(2, EIO, SimulatedFileSystem::OpMask(SimulatedFileSystem::kSync));
    EXPECT_EQ(ErrorOf([&] { t->Commit(); }), qrErrWriteFailure);
  }
  fs->ClearFaults();
  const EqrBaseException refused = CatchEngineError([&] { blocks.GetBlock(nullptr, numbers[0], kOwner, false); });
  EXPECT_EQ(refused.ErrorCode, qrErrWriteFailure);
  EXPECT_NE(refused.ErrorMsg.find("error 5"), std::string::npos) << refused.ErrorMsg;
  EXPECT_TRUE(bm->IsFolderFailed("/db"));
  EXPECT_EQ(held.Image()[16], 1);
  held.Release();
  EXPECT_EQ(blocks.GetBlock(nullptr, numbers[0], kOwner, false).Image()[16], 1);
  EXPECT_FALSE(bm->IsFolderFailed("/db"));
  EXPECT_FALSE(fs->Contents("/db/3.n$2").has_value());
}

// --- power loss through the transaction path ---------------------------------------------------

// Three files with 14, 13 and 13 data blocks; the commit under test rewrites
// all 40 and appends 4, 3 and 3 blocks.
class TableCommitPowerLoss : public TableFolder {
 protected:
  static constexpr int kFiles = 3;
  static std::string Name(int f) { return "t" + std::to_string(f) + ".dat"; }
  static int Existing(int f) { return f == 0 ? 14 : 13; }
  static int Appended(int f) { return f == 0 ? 4 : 3; }

  // A fresh disk holding the three files as committed.
  void FreshDisk() {
    folder.reset();
    bm.reset();
    fs = std::make_shared<SimulatedFileSystem>();
    qrSetFileSystem(fs);
    MakeFolder();
    Reopen();
    for (int f = 0; f < kFiles; ++f) {
      TqrBaseFile* file = folder->CreateTableFile(Name(f), {});
      TqrBlockAccess blocks(file, 0, "t", nullptr);
      AllocateCommitted(blocks, Existing(f), static_cast<uint8_t>(0x10 + f));
    }
    Reopen();
  }
  // The transaction under test, ready to commit.
  qrOwned<TqrTableTransaction> Prepare() {
    auto t = folder->StartTransaction();
    for (int f = 0; f < kFiles; ++f) {
      TqrBaseFile* file = folder->OpenTableFile(Name(f));
      TqrBlockAccess blocks(file, 0, "t", nullptr);
      for (uint32_t n = 1; n <= static_cast<uint32_t>(Existing(f)); ++n) {
        PinnedBlock b = blocks.GetBlock(t.get(), n, kOwner, true);
        std::memset(b.Image() + 16, 0x80 + f * 16 + static_cast<int>(n % 16), 200);
      }
      Allocate(blocks, t.get(), Appended(f), static_cast<uint8_t>(0x70 + f));
    }
    return t;
  }
  // What the three files durably hold, each up to its header's block count.
  std::string DurableState() {
    std::string state;
    for (int f = 0; f < kFiles; ++f) {
      auto c = fs->DurableContents("/db/" + Name(f));
      if (!c || c->size() < 4096) return "no header";
      const uint64_t size = uint64_t{qrGetLE32(reinterpret_cast<const uint8_t*>(c->data()) + 32)} * 4096;
      if (c->size() < size) return "short";
      state += c->substr(0, size);
    }
    return state;
  }
  bool JournalLeft() {
    std::vector<std::string> names;
    EXPECT_EQ(fs->ListDirectory("/db", &names), 0);
    for (const std::string& n : names)
      if (n.find(".n$2") != std::string::npos) return true;
    return false;
  }
};

TEST_F(TableCommitPowerLoss, EveryCrashPointGivesAllOldOrAllNewAcrossTheFiles) {
  FreshDisk();
  const std::string oldState = DurableState();
  auto t = Prepare();
  fs->ClearLog();
  t->Commit();
  t.reset();
  const size_t operations = fs->Log().size();
  const std::string newState = DurableState();
  ASSERT_NE(oldState, newState);
  // The journal's pieces, each file's runs of blocks (rewritten, appended,
  // the header), the syncs and the journal's removal: each a crash point.
  ASSERT_GT(operations, 20u);
  int outcomes[2] = {0, 0};
  for (size_t point = 1; point <= operations + 1; ++point) {
    for (bool randomly : {false, true}) {
      SCOPED_TRACE("operation " + std::to_string(point) + (randomly ? " torn" : " clean"));
      FreshDisk();
      t = Prepare();
      // From this operation on the process is dead: nothing reaches the disk.
      fs->InjectFault(point, EIO, SimulatedFileSystem::kAllOps, true);
      bool returned = true;
      try {
        t->Commit();
      } catch (const EqrBaseException&) {
        returned = false;
      }
      t.reset();
      folder.reset();
      bm.reset();
      fs->ClearFaults();
      if (randomly)
        fs->CrashRandomly(point);
      else
        fs->Crash();
      Reopen();  // recovers
      const std::string state = DurableState();
      const bool isOld = state == oldState, isNew = state == newState;
      ASSERT_TRUE(isOld || isNew) << "a mix of old and new images";
      if (returned) {
        EXPECT_TRUE(isNew) << "a commit reported done was lost";
      }
      ++outcomes[isNew ? 1 : 0];
      EXPECT_FALSE(JournalLeft());
    }
  }
  EXPECT_GT(outcomes[0], 0);
  EXPECT_GT(outcomes[1], 0);
}

}  // namespace

// Two processes on a real folder: the second is refused while the first holds
// the folder and served once the first is killed.
TEST(FolderLockAcrossProcesses, TheLockDiesWithItsProcess) {
  TempFolder dir;
  ASSERT_FALSE(dir.path.empty());
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      TqrFolderLock lock(dir.path);
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(2);
      while (read(hold[0], &c, 1) < 0) {
      }
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  qrOwned<TqrBufferManager> bm(qr::create<TqrBufferManager>());
  const EqrBaseException refused = CatchEngineError([&] { qr::create<TqrTableFolder>(bm.get(), dir.path); });
  EXPECT_EQ(refused.ErrorCode, qrErrFileLocked);
  EXPECT_NE(refused.ErrorMsg.find(dir.path), std::string::npos) << refused.ErrorMsg;
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  qrOwned<TqrTableFolder> folder(qr::create<TqrTableFolder>(bm.get(), dir.path));
  EXPECT_TRUE(folder->Recovered.empty());
  for (int fd : {ready[0], ready[1], hold[0], hold[1]}) close(fd);
}

// On a real folder: readers share it and make no file in it; a writer is
// refused while a reader holds it, and a reader while a writer does.
TEST(FolderLockOnADirectory, ReadersShareItAndMakeNoFileAWriterHoldsItAlone) {
  struct Case {
    bool firstShared, secondShared, refused;
  } cases[] = {{true, true, false}, {true, false, true}, {false, true, true}, {false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.firstShared ? "reader" : "writer") + " then " + (c.secondShared ? "reader" : "writer"));
    TempFolder dir;
    ASSERT_FALSE(dir.path.empty());
    {
      TqrFolderLock first(dir.path, c.firstShared);
      const EqrBaseException second = CatchEngineError([&] { TqrFolderLock again(dir.path, c.secondShared); });
      EXPECT_EQ(second.ErrorCode, c.refused ? qrErrFileLocked : 0) << second.ErrorMsg;
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, c.firstShared ? std::vector<std::string>{} : std::vector<std::string>{qrFolderLockFileName});
  }
}
