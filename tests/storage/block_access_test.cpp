// Block versions and block access: versions per level, nested merge,
// rollback, snapshots across files, pins under the memory limit, image
// checks, freed blocks, the commit-requested mark, reads on several threads
// beside a writer and eviction.
#include "storage/block_access.h"
#include "foundation/chunk_pool.h"
#include "foundation/lock_order.h"
#include "storage/qrseJournalEngine.h"
#include "storage/qrseTemporaryStorageChunked.h"
#include "tests/storage/block_test_support.h"
#include "tests/support/engine_errors.h"
#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

struct Blocks : BlockFixture {
  // Files a and b with one data block each, filled 1 and 2.
  std::tuple<TqrBaseFile*, uint32_t, TqrBaseFile*, uint32_t> TwoFiles() {
    TqrBaseFile* a = NewFile("/db/a.dat");
    TqrBaseFile* b = NewFile("/db/b.dat");
    auto t = Begin();
    uint32_t na = Allocate(a, t.get(), 1);
    uint32_t nb = Allocate(b, t.get(), 2);
    CommitAll(t);
    return {a, na, b, nb};
  }
  // A file of `count` committed blocks, block i filled i, opened again by a
  // fresh buffer manager under the smallest cache (1 MB).
  TqrBaseFile* CommittedBlocksUnderTheSmallestCache(uint32_t count) {
    TqrBaseFile* f = NewFile("/db/a.dat");
    auto t = Begin();
    for (uint32_t i = 1; i <= count; ++i) Allocate(f, t.get(), uint8_t(i));
    CommitAll(t);
    files.clear();
    bm.reset(qr::create<TqrBufferManager>());
    bm->SetMaxRam(1);
    return OpenFile("/db/a.dat");
  }
};

int VersionsOf(TqrReadOnlyBlock* b) {
  int n = 0;
  for (TqrModifiedBlock* m = b->Newest; m; m = m->Older) ++n;
  return n;
}

TEST_F(Blocks, EachLevelKeepsOneVersionAndANestedCommitLeavesOneInTheParent) {
  TqrBaseFile* f = NewFile("/db/a.dat");
  auto t = Begin();
  uint32_t n = Allocate(f, t.get(), 0x11);
  TqrReadOnlyBlock* b = qrFindBlock(f, n);
  Write(f, t.get(), n, 0x12);  // same level: no second copy
  EXPECT_EQ(VersionsOf(b), 1);
  t->StartLevel();
  Write(f, t.get(), n, 0x21);
  Write(f, t.get(), n, 0x22);
  EXPECT_EQ(VersionsOf(b), 2);
  EXPECT_EQ(t->InnermostLevel()->ModifiedCount, 1u);
  t->Commit();  // nested
  EXPECT_EQ(VersionsOf(b), 1);
  EXPECT_EQ(Read(f, t.get(), n), 0x22);
  const uint64_t number = t->TransactionNumber;
  CommitAll(t);
  EXPECT_EQ(uint8_t(Raw("/db/a.dat", n)[100]), 0x22);
  EXPECT_EQ(qrGetLE64(reinterpret_cast<const uint8_t*>(Raw("/db/a.dat", 0).data()) + 8), number);
  EXPECT_EQ(bm->NestedCommits, 1u);
}

TEST_F(Blocks, RollingBackANestedLevelRestoresTheParentsVersion) {
  TqrBaseFile* f = NewFile("/db/a.dat");
  auto t = Begin();
  uint32_t n = Allocate(f, t.get(), 0x11);
  t->StartLevel();
  Write(f, t.get(), n, 0x33);
  uint32_t inner = Allocate(f, t.get(), 0x44);
  t->Rollback();
  EXPECT_EQ(Read(f, t.get(), n), 0x11);
  EXPECT_EQ(qrFindBlock(f, inner), nullptr);
  CommitAll(t);
  EXPECT_EQ(uint8_t(Raw("/db/a.dat", n)[100]), 0x11);
}

TEST_F(Blocks, AJoinedLevelsRollbackCorruptsTheTransaction) {
  TqrBaseFile* f = NewFile("/db/a.dat");
  auto t = Begin();
  Allocate(f, t.get(), 0x11);
  t->MakeLevelJoinable();
  t->StartLevel();
  t->Rollback();  // cannot undo a joined level alone
  ExpectError([&] { t->Commit(); }, qrErrTransactionCorrupt);
  t->Rollback();
  EXPECT_EQ(t->LevelCount(), 0u);
}

TEST_F(Blocks, ABlockAllocatedAndRolledBackIsInNeitherCacheNorFile) {
  TqrBaseFile* f = NewFile("/db/a.dat");
  const std::string before = *fs->Contents("/db/a.dat");
  auto t = Begin();
  uint32_t n = Allocate(f, t.get(), 0x55);
  EXPECT_NE(qrFindBlock(f, n), nullptr);
  TqrBlockAccess access(f, 0, "t", nullptr);
  EXPECT_TRUE(access.IsValidBlock(n, t.get()));
  EXPECT_FALSE(access.IsValidBlock(n, nullptr));
  t->Rollback();
  t.reset();
  EXPECT_EQ(qrFindBlock(f, n), nullptr);
  EXPECT_EQ(*fs->Contents("/db/a.dat"), before);
  EXPECT_EQ(f->CommittedBlockCount, 1u);
  EXPECT_EQ(bm->Rollbacks, 1u);
}

TEST_F(Blocks, ACommitStampsTheHeaderOfEveryFileItTouched) {
  auto [a, na, b, nb] = TwoFiles();
  // A second transaction changes only data blocks of both files.
  auto u = Begin();
  Write(a, u.get(), na, 3);
  Write(b, u.get(), nb, 4);
  const uint64_t number = u->TransactionNumber;
  CommitAll(u);
  for (const char* name : {"/db/a.dat", "/db/b.dat"}) {
    std::string header = Raw(name, 0, true);
    ASSERT_EQ(header.size(), 4096u);
    EXPECT_EQ(qrGetLE64(reinterpret_cast<const uint8_t*>(header.data()) + 8), number) << name;
  }
  EXPECT_GE(bm->BlocksWritten(), 4u);
}

TEST_F(Blocks, ASnapshotKeepsSeeingBothFilesAsTheyWereAndIdsAreReused) {
  auto [a, na, b, nb] = TwoFiles();
  auto s = Begin(true);
  EXPECT_EQ(s->SnapshotId, 0u);
  EXPECT_EQ(Read(a, s.get(), na), 1);  // only file a seen before the commit
  auto u = Begin();
  Write(a, u.get(), na, 10);
  Write(b, u.get(), nb, 20);
  CommitAll(u);
  EXPECT_EQ(Read(a, s.get(), na), 1);
  EXPECT_EQ(Read(b, s.get(), nb), 2);
  auto fresh = Begin();
  EXPECT_EQ(Read(a, fresh.get(), na), 10);
  EXPECT_EQ(Read(b, fresh.get(), nb), 20);
  // Blocks the snapshot has not seen are valid up to its file's count then.
  TqrBlockAccess access(b, 0, "t", nullptr);
  EXPECT_TRUE(access.IsValidBlock(nb, s.get()));
  s.reset();
  auto s2 = Begin(true);
  EXPECT_EQ(s2->SnapshotId, 0u);
  EXPECT_EQ(Read(a, s2.get(), na), 10);
}

TEST_F(Blocks, APinnedBlockSurvivesAForcedPassUnderTheSmallestLimit) {
  constexpr uint32_t kBlocks = 1200;
  TqrBaseFile* g = CommittedBlocksUnderTheSmallestCache(kBlocks);
  TqrBlockAccess access(g, 0, "t", nullptr);
  PinnedBlock pinned = access.GetBlock(nullptr, 7, 1, false);
  const uint64_t readsBefore = bm->BlocksRead();
  for (uint32_t i = 1; i <= kBlocks; ++i) ASSERT_EQ(access.GetBlock(nullptr, i, 1, false).Image()[100], uint8_t(i));
  // Block 7 is pinned and cached: reading it again costs no read.
  EXPECT_EQ(bm->BlocksRead() - readsBefore, kBlocks - 1);
  bm->Balance(true);
  {
    PadlockGuard guard(bm->Padlock());
    EXPECT_LE(bm->ResidentUnits(0) + bm->ResidentUnits(1), uint64_t(bm->Target(0)) + bm->Target(1));
  }
  EXPECT_NE(qrFindBlock(g, 7), nullptr);
  EXPECT_EQ(pinned.Image()[100], 7);
  pinned.Release();
  EXPECT_FALSE(qrFindBlock(g, 7)->IsPinned());
}

// A block whose committed image cannot be read when a transaction first
// changes it stays out of that transaction: once it rolls back, the next
// transaction changes and commits the block, and the file closes cleanly.
TEST_F(Blocks, AReadErrorOnAFirstChangeLeavesTheBlockToTheNextTransaction) {
  TqrBaseFile* f = NewFile("/db/a.dat");
  auto t = Begin();
  const uint32_t n = Allocate(f, t.get(), 1);
  CommitAll(t);
  {
    TqrBlockAccess access(f, 0, "t", nullptr);
    ASSERT_EQ(access.GetBlock(nullptr, 0, 0, false).Image()[4], 0);  // the header stays cached
  }
  qrFindBlock(f, n)->CacheBlock.reset();
  fs->InjectFault(1, EIO, SimulatedFileSystem::OpMask(SimulatedFileSystem::kRead));
  auto u = Begin();
  EXPECT_EQ(CatchEngineError([&] { Write(f, u.get(), n, 2); }).ErrorCode, qrErrReadFailure);
  fs->ClearFaults();
  u->Rollback();
  // Kept while the next one runs, so that it cannot take u's place.
  auto v = Begin();
  Write(f, v.get(), n, 3);
  CommitAll(v);
  u.reset();
  EXPECT_EQ(uint8_t(Raw("/db/a.dat", n)[100]), 3);
  files.clear();
}

TEST_F(Blocks, DamagedImagesRaiseTheCorruptFileErrorAndGiveThePinBack) {
  TqrBaseFile* f = NewFile("/db/a.dat");
  auto t = Begin();
  uint32_t n = Allocate(f, t.get(), 1, 5);
  CommitAll(t);
  TqrBlockAccess access(f, 0, "t", nullptr);
  EXPECT_EQ(CatchEngineError([&] { access.GetBlock(nullptr, n, 6, false); }).ErrorMsg,
            "Expected BlockOwnerID 6 but found 5 in file \"/db/a.dat\" for block 1");
  EXPECT_FALSE(qrFindBlock(f, n)->IsPinned());
  // An image that names another block, read back from disk.
  std::string raw = Raw("/db/a.dat", n);
  qrPutLE32(reinterpret_cast<uint8_t*>(raw.data()) + 4, 9);
  std::unique_ptr<FileHandle> h;
  ASSERT_EQ(fs->Open("/db/a.dat", {2, 3, false, false}, &h), 0);
  ASSERT_EQ(h->WriteAt(raw.data(), raw.size(), 4096).error, 0);
  qrDiscardFileBlocks(f);
  EqrBaseException e = CatchEngineError([&] { access.GetBlock(nullptr, n, 5, false); });
  EXPECT_EQ(e.ErrorCode, qrErrCorruptFile);
  EXPECT_EQ(e.ErrorMsg, "Block 1 is identified as block 9 in the block header in file \"/db/a.dat\"");
  EXPECT_FALSE(qrFindBlock(f, n)->IsPinned());
  // A header whose block count lies outside the file's limits.
  std::string header = Raw("/db/a.dat", 0);
  qrPutLE32(reinterpret_cast<uint8_t*>(header.data()) + 32, 0);
  ASSERT_EQ(h->WriteAt(header.data(), header.size(), 0).error, 0);
  qrDiscardFileBlocks(f);
  EXPECT_EQ(CatchEngineError([&] { qrOpenFileHeader(f, nullptr); }).ErrorCode, qrErrCorruptFile);
  EXPECT_FALSE(f->HeaderFactory);
}

TEST_F(Blocks, AFileOfANewerEngineIsRefusedAndLeavesNoFactory) {
  TqrBaseFile* f = NewFile("/db/a.dat");
  std::string header = Raw("/db/a.dat", 0);
  qrPutLE32(reinterpret_cast<uint8_t*>(header.data()) + 36, 30000);
  std::unique_ptr<FileHandle> h;
  ASSERT_EQ(fs->Open("/db/a.dat", {2, 3, false, false}, &h), 0);
  ASSERT_EQ(h->WriteAt(header.data(), header.size(), 0).error, 0);
  qrDiscardFileBlocks(f);
  EqrBaseException e = CatchEngineError([&] { qrOpenFileHeader(f, nullptr); });
  EXPECT_EQ(e.ErrorCode, qrErrNewerTableVersion);
  EXPECT_EQ(e.ErrorMsg,
            "Table \"/db/a.dat\" was created with version 3.0000 of QuarlDB, which is newer than this server's "
            "version (2.0705).");
  EXPECT_FALSE(f->HeaderFactory);
}

TEST_F(Blocks, BlockZeroIsNeverValidAndAScanOfAnEmptyFileVisitsNothing) {
  TqrBaseFile* f = NewFile("/db/a.dat");
  TqrBlockAccess access(f, 0, "t", nullptr);
  auto t = Begin();
  EXPECT_FALSE(access.IsValidBlock(0, t.get()));
  EXPECT_FALSE(access.IsValidBlock(0, nullptr));
  int calls = 0;
  EXPECT_EQ(qrScanFile(f, [&](uint32_t, const uint8_t* image) { return ++calls, image ? 0 : 1; }), 0);
  EXPECT_EQ(calls, int(qrGetFileBlockCount(f)));
  calls = 0;
  EXPECT_EQ(qrScanFile(f, [&](uint32_t i, const uint8_t*) { return ++calls, i == 1 ? 1 : 0; }), 1);
  EXPECT_EQ(calls, 2);
  files.emplace_back(qrCreateFileObject(true, "/db/short.dat", bm.get()));
  files.back()->Open(2, 0, true, false);
  calls = 0;
  EXPECT_EQ(qrScanFile(files.back().get(), [&](uint32_t, const uint8_t*) { return ++calls; }), 0);
  EXPECT_EQ(calls, 0);
}

TEST_F(Blocks, AFreedBlockIsWrittenAsAFreedBlockVerificationAccepts) {
  TqrBaseFile* f = NewFile("/db/a.dat");
  auto t = Begin();
  uint32_t n = Allocate(f, t.get(), 0x77, 3);
  CommitAll(t);
  auto u = Begin();
  {
    TqrBlockAccess access(f, 0, "t", nullptr);
    qrOwned<TqrBaseFileHeaderAccess> header = access.OpenHeader(u.get(), true);
    PinnedBlock pin = access.GetBlock(u.get(), n, 3, true);
    header->FreeBlock(u.get(), pin.Image());
  }
  CommitAll(u);
  const std::string block = Raw("/db/a.dat", n, true);
  ASSERT_EQ(block.size(), 4096u);
  const auto* raw = reinterpret_cast<const uint8_t*>(block.data());
  EXPECT_EQ(qrGetLE32(raw), kFreedSignature);
  EXPECT_EQ(qrGetLE32(raw + 4), n);
  EXPECT_EQ(raw[100], 0);
  // The freed block is handed out again.
  auto v = Begin();
  EXPECT_EQ(Allocate(f, v.get(), 0x78), n);
  CommitAll(v);
  EXPECT_EQ(uint8_t(Raw("/db/a.dat", n, true)[100]), 0x78);
}

TEST_F(Blocks, AnEvictionInAnotherThreadOnlyMarksTheTransaction) {
  TqrBaseFile* f = NewFile("/db/a.dat", qrffNoFlushQueue);
  auto t = Begin();
  uint32_t n = Allocate(f, t.get(), 0x31);
  CommitAll(t);
  auto u = Begin();
  Write(f, u.get(), n, 0x32);
  bm->SetMaxRam(0);
  std::thread([&] { bm->Balance(true); }).join();
  EXPECT_TRUE(u->CommitRequested);
  EXPECT_EQ(uint8_t(Raw("/db/a.dat", n)[100]), 0x31);
  // The owner's next call commits, keeping the transaction open.
  Read(f, u.get(), n);
  EXPECT_FALSE(u->CommitRequested);
  EXPECT_EQ(uint8_t(Raw("/db/a.dat", n)[100]), 0x32);
  EXPECT_EQ(u->LevelCount(), 1u);
  // In the owner's own thread an eviction commits at once, keeping the
  // transaction open.
  Write(f, u.get(), n, 0x33);
  bm->Balance(true);
  EXPECT_FALSE(u->CommitRequested);
  EXPECT_EQ(uint8_t(Raw("/db/a.dat", n)[100]), 0x33);
  TqrReadOnlyBlock* b = qrFindBlock(f, n);  // the pass may have dropped it since
  EXPECT_TRUE(b == nullptr || b->Newest == nullptr);
  CommitAll(u);
}

TEST_F(Blocks, ACommitWithABadImageWritesNothingAndCanRollBack) {
  auto [a, na, b, nb] = TwoFiles();
  auto u = Begin();
  Write(a, u.get(), na, 5);
  {
    TqrBlockAccess access(b, 0, "t", nullptr);
    PinnedBlock pin = access.GetBlock(u.get(), nb, 0, true);
    qrPutLE32(pin.Image() + 4, 99);  // names another block
  }
  fs->ClearLog();
  EXPECT_EQ(CatchEngineError([&] { u->Commit(); }).ErrorCode, qrErrCorruptFile);
  for (const auto& op : fs->Log()) EXPECT_NE(op.op, SimulatedFileSystem::kWrite) << op.ToString();
  EXPECT_EQ(Read(a, u.get(), na), 5);
  u->Rollback();
  u.reset();
  auto v = Begin();
  EXPECT_EQ(Read(a, v.get(), na), 1);
  EXPECT_FALSE(bm->IsFolderFailed(a->Folder));
}

TEST_F(Blocks, ANewBlockReadsAsZerosUntilWrittenAndPinsGoBackTogether) {
  TqrBaseFile* f = NewFile("/db/a.dat");
  auto t = Begin();
  qrGetNewBlock(f, t.get(), 5).Release();
  TqrBlockAccess access(f, 0, "t", nullptr);
  PinnedBlock zeros = access.GetBlock(t.get(), 5, 0, false);
  EXPECT_EQ(qrGetLE32(zeros.Image() + 4), 0u);
  EXPECT_EQ(std::count(zeros.Image() + 16, zeros.Image() + 4096, 0), 4096 - 16);
  zeros.Release();
  // Only a cached block gives a writable image this way.
  EXPECT_EQ(access.GetCachedBlockForWrite(9, t.get()), nullptr);
  PinnedBlock held = access.GetBlock(t.get(), 5, 0, false);
  uint8_t* writable = access.GetCachedBlockForWrite(5, t.get());
  ASSERT_NE(writable, nullptr);
  writable[200] = 7;
  EXPECT_EQ(access.GetBlock(t.get(), 5, 0, false).Image()[200], 7);
  held.Release();
  qrOwned<TqrReleaseList> list(qr::create<TqrReleaseList>());
  uint8_t* header = nullptr;
  TqrReleaseToken token;
  header = access.GetBlock(t.get(), 0, 0, false, token);
  list->Add(&header, token.Release, token.Version);
  list->Add(access.GetBlock(t.get(), 5, 0, false));
  EXPECT_TRUE(qrFindBlock(f, 0)->IsPinned() && qrFindBlock(f, 5)->IsPinned());
  list->ReleaseAll();
  EXPECT_EQ(header, nullptr);
  EXPECT_FALSE(qrFindBlock(f, 0)->IsPinned() || qrFindBlock(f, 5)->IsPinned());
  EXPECT_EQ(CatchEngineError([&] { access.ChangeKey(t.get(), "new"); }).ErrorCode, qrErrNotSupported);
  // Never given its own number, the block cannot be committed.
  EXPECT_EQ(CatchEngineError([&] { t->Commit(); }).ErrorCode, qrErrCorruptFile);
  t->Rollback();
  t.reset();
  const std::string onDisk = Raw("/db/a.dat", 0);
  EXPECT_EQ(access.GetLastTransactionNumber(), qrGetLE64(reinterpret_cast<const uint8_t*>(onDisk.data()) + 8));
  EXPECT_NE(access.GetLastTransactionNumber(), 0u);
}

// Versions and cache blocks are made by the thousand and never handed back
// by address: they stay out of the live-object registry (the transaction,
// made the same way, is in it), and a freed one's item is the next one made.
TEST_F(Blocks, VersionsAndCacheBlocksStayOutOfTheLiveRegistry) {
  TqrBaseFile* f = NewFile("/db/a.dat");
  auto t = Begin();
  uint32_t n = Allocate(f, t.get(), 3);
  TqrReadOnlyBlock* block = qrFindBlock(f, n);
  ASSERT_TRUE(block && block->Newest && block->Newest->CacheBlock);
  EXPECT_TRUE(qrLiveObjectContains(t.get()));
  EXPECT_FALSE(qrLiveObjectContains(block));
  EXPECT_FALSE(qrLiveObjectContains(block->Newest));
  EXPECT_FALSE(qrLiveObjectContains(block->Newest->CacheBlock.get()));
  // The transaction changed the header and block n: two versions.
  const std::set<const void*> freed{qrFindBlock(f, 0)->Newest, block->Newest};
  t->Rollback();
  t.reset();
  auto u = Begin();
  Allocate(f, u.get(), 4);
  EXPECT_EQ(freed, (std::set<const void*>{qrFindBlock(f, 0)->Newest, qrFindBlock(f, n)->Newest}))
      << "the freed versions' items are reused";
  CommitAll(u);
}

// Transactions that change eight times more blocks than the cache holds stay
// within its limit: changed images wait in temporary storage and come back
// when read; a nested commit, a rollback and an outermost commit with a
// journal of prior and new images each handle every one of them while
// holding about the cache's worth of images at once.
TEST_F(Blocks, ChangedImagesBeyondTheLimitWaitInTemporaryStorage) {
  // Files borrow the storage they first use: it is installed before.
  bm->SetTemporaryStorage(qrOwned<TqrTemporaryStorage>(TqrChunkedTempStorage::CreateInstance("/db")));
  TqrBaseFile* f = NewFile("/db/a.dat");
  bm->SetMaxRam(1);
  constexpr uint32_t kBlocks = 2048;  // 8 MB against a 1 MB cache
  constexpr uint64_t kMargin = uint64_t{3} << 20;
  TqrTemporaryStorage& storage = *bm->TemporaryStorage();
  // Within the limit but for the few blocks made since the last pass.
  auto withinTargets = [&] {
    PadlockGuard guard(bm->Padlock());
    return bm->ResidentUnits(0) + bm->ResidentUnits(1) <= uint64_t(bm->Target(0)) + bm->Target(1) + 4;
  };
  auto commitWithJournal = [&](qrOwned<ServerTransaction>& t) {
    const std::string name = qrJournalFileName("/db", static_cast<uint32_t>(t->TransactionNumber));
    t->Journal.reset(qr::create<TqrEngineCommitJournal>(name, qr::create<Tqr1xJournalEngine>()));
    qrChunkPoolResetPeak();
    const uint64_t before = qrChunkPoolStatus().InUse;
    CommitAll(t);
    EXPECT_LT(qrChunkPoolStatus().Peak - before, kMargin) << "images held at once by the commit";
    EXPECT_FALSE(fs->Contents(name)) << "the journal is gone";
  };

  auto t = Begin();
  std::vector<uint32_t> numbers;
  for (uint32_t i = 0; i < kBlocks; ++i) numbers.push_back(Allocate(f, t.get(), uint8_t(i)));
  EXPECT_TRUE(withinTargets());
  // New blocks past the file's end wait in the file itself.
  EXPECT_LT(storage.GetInUse(), uint64_t{1} << 20);
  commitWithJournal(t);
  EXPECT_EQ(storage.GetInUse(), 0u);
  for (uint32_t i = 0; i < kBlocks; i += 97) EXPECT_EQ(uint8_t(Raw("/db/a.dat", numbers[i])[100]), uint8_t(i)) << i;

  // Changed again in a nested level that commits into its parent, then the
  // whole transaction rolls back: the committed images are untouched.
  auto u = Begin();
  u->StartLevel();
  for (uint32_t i = 0; i < kBlocks; ++i) Write(f, u.get(), numbers[i], uint8_t(i + 1));
  u->Commit();
  EXPECT_TRUE(withinTargets());
  for (uint32_t i = 0; i < kBlocks; i += 97) EXPECT_EQ(Read(f, u.get(), numbers[i]), uint8_t(i + 1)) << i;
  u->Rollback();
  u.reset();
  EXPECT_EQ(storage.GetInUse(), 0u);
  auto r = Begin();
  for (uint32_t i = 0; i < kBlocks; i += 97) EXPECT_EQ(Read(f, r.get(), numbers[i]), uint8_t(i)) << i;
  r.reset();

  // Every block changed once more: the journal takes every prior image.
  auto v = Begin();
  for (uint32_t i = 0; i < kBlocks; ++i) Write(f, v.get(), numbers[i], uint8_t(i + 2));
  EXPECT_GT(storage.GetInUse(), uint64_t{6} << 20);
  commitWithJournal(v);
  EXPECT_TRUE(withinTargets());
  EXPECT_EQ(storage.GetInUse(), 0u);
  for (uint32_t i = 0; i < kBlocks; ++i) ASSERT_EQ(uint8_t(Raw("/db/a.dat", numbers[i])[100]), uint8_t(i + 2)) << i;
}

// Readers of the committed state while a transaction holds twice the
// cache's worth of changed committed blocks out of memory: a snapshot begun
// before the change and a transaction begun during it read every committed
// image, and so does everyone after a rollback, from a table file that
// holds the committed images again and no journal beside it.  After a
// commit the snapshot still reads the images it began with and a new
// reader the new ones.
TEST_F(Blocks, ReadersSeeTheCommittedImagesOfBlocksChangedBeyondTheCache) {
  bm->SetTemporaryStorage(qrOwned<TqrTemporaryStorage>(TqrChunkedTempStorage::CreateInstance("/db")));
  TqrBaseFile* f = NewFile("/db/a.dat");
  bm->SetMaxRam(1);
  constexpr uint32_t kBlocks = 512;  // 2 MB against a 1 MB cache
  auto withinTargets = [&] {
    PadlockGuard guard(bm->Padlock());
    return bm->ResidentUnits(0) + bm->ResidentUnits(1) <= uint64_t(bm->Target(0)) + bm->Target(1) + 4;
  };
  std::vector<uint32_t> numbers;
  {
    auto t = Begin();
    for (uint32_t i = 0; i < kBlocks; ++i) numbers.push_back(Allocate(f, t.get(), uint8_t(i)));
    CommitAll(t);
  }
  auto journals = [&] {
    std::vector<std::string> names;
    EXPECT_EQ(fs->ListDirectory("/db", &names), 0);
    int count = 0;
    for (const std::string& name : names)
      count += name.size() > 3 && name.compare(name.size() - 3, 3, "n$2") == 0;
    return count;
  };
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    const uint8_t step = commit ? 7 : 3;
    auto snapshot = Begin(true);
    ASSERT_EQ(Read(f, snapshot.get(), numbers[0]), 0);
    auto writer = Begin();
    writer->Journal.reset(
        qr::create<TqrEngineCommitJournal>(qrJournalFileName("/db", static_cast<uint32_t>(writer->TransactionNumber)),
                                           qr::create<Tqr1xRollbackJournalEngine>()));
    for (uint32_t i = 0; i < kBlocks; ++i) Write(f, writer.get(), numbers[i], uint8_t(i + step));
    EXPECT_TRUE(withinTargets()) << "changed images out of the cache";
    auto reader = Begin();
    for (uint32_t i = 0; i < kBlocks; ++i) {
      ASSERT_EQ(Read(f, snapshot.get(), numbers[i]), uint8_t(i)) << i;
      ASSERT_EQ(Read(f, reader.get(), numbers[i]), uint8_t(i)) << i;
      ASSERT_EQ(Read(f, writer.get(), numbers[i]), uint8_t(i + step)) << i;
    }
    reader.reset();
    if (commit) {
      CommitAll(writer);
    } else {
      writer->Rollback();
      writer.reset();
    }
    EXPECT_EQ(journals(), 0);
    auto after = Begin();
    const uint8_t now = commit ? step : 0;
    for (uint32_t i = 0; i < kBlocks; ++i) {
      ASSERT_EQ(Read(f, snapshot.get(), numbers[i]), uint8_t(i)) << i;
      ASSERT_EQ(Read(f, after.get(), numbers[i]), uint8_t(i + now)) << i;
      ASSERT_EQ(uint8_t(Raw("/db/a.dat", numbers[i])[100]), uint8_t(i + now)) << i;
    }
  }
}

// A changed image that waits in temporary storage was checked on its way
// out (verified, its CRC-32C taken): the commit neither reads it back to
// verify it nor for the journal's check of it, only once to write it to the
// table file.  Written to after it came back, it is checked again.
TEST_F(Blocks, ChangedImagesInTemporaryStorageAreReadBackOnceByTheCommit) {
  bm->SetTemporaryStorage(qrOwned<TqrTemporaryStorage>(TqrChunkedTempStorage::CreateInstance("/db")));
  TqrBaseFile* f = NewFile("/db/a.dat");
  bm->SetMaxRam(1);
  constexpr uint32_t kBlocks = 1024;  // four times the 1 MB cache
  TqrTemporaryStorage& storage = *bm->TemporaryStorage();
  std::vector<uint32_t> numbers;
  {
    auto t = Begin();
    for (uint32_t i = 0; i < kBlocks; ++i) numbers.push_back(Allocate(f, t.get(), uint8_t(i)));
    CommitAll(t);
  }
  auto t = Begin();
  for (uint32_t i = 0; i < kBlocks; ++i) Write(f, t.get(), numbers[i], uint8_t(i + 1));
  // Brought back and changed again: its check is taken anew when it leaves.
  Write(f, t.get(), numbers[0], 0x77);
  for (uint32_t i = kBlocks / 2; i < kBlocks; ++i) Write(f, t.get(), numbers[i], uint8_t(i + 2));
  {
    PadlockGuard guard(bm->Padlock());
    TqrModifiedBlock* first = qrFindBlock(f, numbers[0])->Newest;
    ASSERT_TRUE(qrCheckedWhileSwapped(first)) << "the changed image left the cache again";
  }
  const uint64_t swapped = storage.GetInUse();
  ASSERT_GT(swapped, uint64_t{2} << 20);
  const std::string journal = qrJournalFileName("/db", static_cast<uint32_t>(t->TransactionNumber));
  t->Journal.reset(qr::create<TqrEngineCommitJournal>(journal, qr::create<Tqr1xRollbackJournalEngine>()));
  fs->ClearLog();
  CommitAll(t);
  uint64_t readBack = 0, swappedByCommit = 0;
  for (const SimulatedFileSystem::Operation& op : fs->Log()) {
    if (op.path != "/db/(unnamed)") continue;
    if (op.op == SimulatedFileSystem::kRead) readBack += op.size;
    if (op.op == SimulatedFileSystem::kWrite) swappedByCommit += op.size;
  }
  // Each swapped image is read back once, and next to none goes out during
  // the commit (the header's change makes room for itself, a block or two):
  // the prior images read for the journal leave the cache first, and the
  // images in memory when the commit began are written before those read
  // back take their place.  Else most of the cache's images (1 MB) would go
  // out and come back.
  EXPECT_LE(swappedByCommit, uint64_t{4} * 4096);
  EXPECT_LE(readBack, swapped + swappedByCommit) << "swapped out: " << swapped;
  EXPECT_FALSE(fs->Contents(journal));
  for (uint32_t i = 0; i < kBlocks; ++i) {
    const uint8_t want = i == 0 ? 0x77 : i >= kBlocks / 2 ? uint8_t(i + 2) : uint8_t(i + 1);
    ASSERT_EQ(uint8_t(Raw("/db/a.dat", numbers[i], true)[100]), want) << i;
  }
}

// A damaged image is refused by the commit whether it is in memory or
// waits in temporary storage, also when it was damaged after an earlier
// check: nothing reaches the table file and the transaction rolls back.
TEST_F(Blocks, ADamagedImageInTemporaryStorageFailsTheCommit) {
  bm->SetTemporaryStorage(qrOwned<TqrTemporaryStorage>(TqrChunkedTempStorage::CreateInstance("/db")));
  bm->SetMaxRam(1);
  for (const bool checkedBefore : {false, true}) {
    SCOPED_TRACE(checkedBefore ? "damaged after it was checked once" : "damaged before it left");
    TqrBaseFile* f = NewFile(checkedBefore ? "/db/b.dat" : "/db/a.dat");
    constexpr uint32_t kBlocks = 512;
    std::vector<uint32_t> numbers;
    {
      auto t = Begin();
      for (uint32_t i = 0; i < kBlocks; ++i) numbers.push_back(Allocate(f, t.get(), uint8_t(i)));
      CommitAll(t);
    }
    auto pushOut = [&](TqrBaseTransaction* t, uint8_t fill) {
      for (uint32_t i = 1; i < kBlocks; ++i) Write(f, t, numbers[i], fill);
    };
    auto swappedOut = [&] {
      PadlockGuard guard(bm->Padlock());
      TqrModifiedBlock* m = qrFindBlock(f, numbers[0])->Newest;
      return m && m->CacheBlock && m->CacheBlock->State == qrmsNone;
    };
    auto damage = [&](TqrBaseTransaction* t) {
      TqrBlockAccess access(f, 0, "t", nullptr);
      PinnedBlock pin = access.GetBlock(t, numbers[0], 0, true);
      qrPutLE32(pin.Image() + 4, 99);  // names another block
    };
    auto u = Begin();
    if (checkedBefore) {
      Write(f, u.get(), numbers[0], 0x55);
      pushOut(u.get(), 0x66);
      ASSERT_TRUE(swappedOut());
    }
    damage(u.get());
    pushOut(u.get(), 0x67);
    ASSERT_TRUE(swappedOut());
    const std::string before = fs->DurableContents(f->FileName).value_or("");
    fs->ClearLog();
    EXPECT_EQ(CatchEngineError([&] { u->Commit(); }).ErrorCode, qrErrCorruptFile);
    for (const auto& op : fs->Log())
      EXPECT_FALSE(op.op == SimulatedFileSystem::kWrite && op.path == f->FileName) << op.ToString();
    u->Rollback();
    u.reset();
    EXPECT_EQ(fs->DurableContents(f->FileName).value_or(""), before);
    auto r = Begin();
    for (uint32_t i = 0; i < kBlocks; i += 31) EXPECT_EQ(Read(f, r.get(), numbers[i]), uint8_t(i)) << i;
    r.reset();
    EXPECT_FALSE(bm->IsFolderFailed(f->Folder));
  }
}

// A changed block holds two images while its committed one stays cached.
// Under pressure the committed copies go first (the file holds them; the
// commit reads back those the journal needs), so a transaction that changes
// fewer blocks than the cache holds keeps every changed image in memory.
TEST_F(Blocks, CommittedCopiesLeaveTheCacheBeforeChangedImages) {
  bm->SetTemporaryStorage(qrOwned<TqrTemporaryStorage>(TqrChunkedTempStorage::CreateInstance("/db")));
  TqrBaseFile* f = NewFile("/db/a.dat");
  bm->SetMaxRam(1);
  uint64_t limit = 0;
  {
    PadlockGuard guard(bm->Padlock());
    limit = uint64_t(bm->Target(0)) + bm->Target(1);
  }
  // Three quarters of the cache: with their committed copies, half again
  // more than it holds.
  const uint32_t blocks = static_cast<uint32_t>(limit * 3 / 4);
  TqrTemporaryStorage& storage = *bm->TemporaryStorage();
  std::vector<uint32_t> numbers;
  {
    auto t = Begin();
    for (uint32_t i = 0; i < blocks; ++i) numbers.push_back(Allocate(f, t.get(), uint8_t(i)));
    CommitAll(t);
  }
  for (int round = 0; round < 2; ++round) {
    auto t = Begin();
    // Each block read (its committed image cached), then changed.
    for (uint32_t i = 0; i < blocks; ++i) {
      ASSERT_EQ(Read(f, t.get(), numbers[i]), uint8_t(i)) << i;
      Write(f, t.get(), numbers[i], uint8_t(i + 1));
    }
    EXPECT_EQ(storage.GetInUse(), 0u) << "no changed image swapped out";
    for (uint32_t i = 0; i < blocks; ++i) ASSERT_EQ(Read(f, t.get(), numbers[i]), uint8_t(i + 1)) << i;
    if (round == 0) {
      // Rolled back: the committed images come back from the file.
      t->Rollback();
      t.reset();
      auto r = Begin();
      for (uint32_t i = 0; i < blocks; ++i) ASSERT_EQ(Read(f, r.get(), numbers[i]), uint8_t(i)) << i;
      r.reset();
    } else {
      const std::string name = qrJournalFileName("/db", static_cast<uint32_t>(t->TransactionNumber));
      t->Journal.reset(qr::create<TqrEngineCommitJournal>(name, qr::create<Tqr1xJournalEngine>()));
      CommitAll(t);
      for (uint32_t i = 0; i < blocks; ++i) ASSERT_EQ(uint8_t(Raw("/db/a.dat", numbers[i])[100]), uint8_t(i + 1)) << i;
    }
  }
}

// Blocks past the file's committed end that leave the cache go to their own
// place in the file: not to temporary storage, not again at the commit (each
// is written once unless changed after it left), and the journal keeps no
// copy of them.  Nothing committed reads them before the commit: a rollback
// leaves the committed table as it was.
TEST_F(Blocks, NewBlocksBeyondTheLimitAreWrittenOnceToTheirPlaceInTheFile) {
  bm->SetTemporaryStorage(qrOwned<TqrTemporaryStorage>(TqrChunkedTempStorage::CreateInstance("/db")));
  TqrBaseFile* f = NewFile("/db/a.dat");
  bm->SetMaxRam(1);
  constexpr uint32_t kBlocks = 2048;  // 8 MB against a 1 MB cache
  TqrTemporaryStorage& storage = *bm->TemporaryStorage();
  const std::string header = Raw("/db/a.dat", 0, true);
  auto fill = [&](TqrBaseTransaction* t, std::vector<uint32_t>& numbers, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t k = static_cast<uint32_t>(numbers.size());
      numbers.push_back(Allocate(f, t, uint8_t(k)));
    }
  };

  {
    auto t = Begin();
    std::vector<uint32_t> numbers;
    fill(t.get(), numbers, kBlocks);
    EXPECT_EQ(storage.GetInUse(), 0u);
    EXPECT_EQ(uint8_t(Raw("/db/a.dat", numbers[5])[100]), 5) << "an early block is in the file before the commit";
    t->Rollback();
  }
  EXPECT_EQ(f->CommittedBlockCount, 1u);
  EXPECT_EQ(Raw("/db/a.dat", 0), header);
  {
    // The next transaction finds a block past the end new, not what the
    // rolled-back one left there.
    auto t = Begin();
    bool zeroed = false;
    PinnedBlock pin = qrGetNewBlock(f, t.get(), 5, &zeroed);
    EXPECT_TRUE(zeroed);
    EXPECT_EQ(pin.Image()[100], 0);
    pin.Release();
    t->Rollback();
  }

  fs->ClearLog();
  auto t = Begin();
  const std::string journal = qrJournalFileName("/db", static_cast<uint32_t>(t->TransactionNumber));
  t->Journal.reset(qr::create<TqrEngineCommitJournal>(journal, qr::create<Tqr1xRollbackJournalEngine>()));
  std::vector<uint32_t> numbers;
  fill(t.get(), numbers, kBlocks / 2);
  // Read back from the file; changed after it was written (1); changed in a
  // nested level that rolls back (2) and in one that commits (3).
  EXPECT_EQ(Read(f, t.get(), numbers[0]), 0);
  Write(f, t.get(), numbers[1], 0xAB);
  t->StartLevel();
  Write(f, t.get(), numbers[2], 0xCD);
  EXPECT_EQ(Read(f, t.get(), numbers[2]), 0xCD);
  t->Rollback();
  EXPECT_EQ(Read(f, t.get(), numbers[2]), 2);
  t->StartLevel();
  Write(f, t.get(), numbers[3], 0xEE);
  t->Commit();
  // The changed ones leave the cache again.
  fill(t.get(), numbers, kBlocks / 2);
  EXPECT_EQ(storage.GetInUse(), 0u);
  CommitAll(t);

  std::map<uint64_t, int> writes;
  uint64_t journalBytes = 0;
  size_t tableWrites = 0;
  for (const SimulatedFileSystem::Operation& op : fs->Log()) {
    if (op.op != SimulatedFileSystem::kWrite) continue;
    if (op.path == journal) journalBytes += op.size;
    if (op.path == "/db/a.dat") {
      ++tableWrites;
      for (uint64_t at = op.offset; at < op.offset + op.size; at += 4096) ++writes[at / 4096];
    }
  }
  EXPECT_LT(journalBytes, uint64_t{64} << 10) << "the journal holds only the header's prior image";
  // Made in order and left alone since, they leave the cache many to a
  // request.
  EXPECT_LT(tableWrites, size_t{kBlocks / 8}) << "early blocks written one request each";
  for (uint32_t i = 0; i < kBlocks; ++i) {
    const uint32_t n = numbers[i];
    const int times = (i == 1 || i == 3) ? 2 : 1;
    EXPECT_EQ(writes[n], times) << "block " << n;
    const uint8_t want = i == 1 ? 0xAB : i == 3 ? 0xEE : uint8_t(i);
    ASSERT_EQ(uint8_t(Raw("/db/a.dat", n, true)[100]), want) << "block " << n;
  }
  EXPECT_EQ(f->CommittedBlockCount, kBlocks + 1);
  auto r = Begin();
  for (uint32_t i = 0; i < kBlocks; i += 61) EXPECT_EQ(Read(f, r.get(), numbers[i]), uint8_t(i)) << i;
}

TEST_F(Blocks, FilesNeverQueuedAreSyncedOnCloseAndAfterAJournalWasUsed) {
  TqrBaseFile* f = NewFile("/db/a.dat", qrffNoFlushQueue);
  f->Close();
  f->Open(2, 3, false, false);
  auto t = Begin();
  uint32_t n = Allocate(f, t.get(), 1);
  CommitAll(t);
  EXPECT_NE(uint8_t(Raw("/db/a.dat", n, true)[100]), 1);  // written, not yet synced
  EXPECT_EQ(uint8_t(Raw("/db/a.dat", n)[100]), 1);
  f->Close();
  EXPECT_EQ(uint8_t(Raw("/db/a.dat", n, true)[100]), 1);
  f->Open(2, 3, false, false);
  // Keep-active commits of one transaction: the first consumes the journal
  // and syncs; the later ones sync at once as well.
  auto u = Begin();
  u->Journal.reset(qr::create<TestJournal>("/db/9.tj"));
  Write(f, u.get(), n, 2);
  bm->Commit(u.get(), nullptr, true);
  EXPECT_EQ(uint8_t(Raw("/db/a.dat", n, true)[100]), 2);
  Write(f, u.get(), n, 3);
  bm->Commit(u.get(), nullptr, true);
  EXPECT_EQ(uint8_t(Raw("/db/a.dat", n, true)[100]), 3);
  EXPECT_FALSE(fs->Contents("/db/9.tj").has_value());
  CommitAll(u);
}

TEST_F(Blocks, CallsThatNeedTheManagersPadlockFailWithoutIt) {
  if (!qrLockChecks) GTEST_SKIP() << "lock checks are compiled out of this build";
  TqrBaseFile* f = NewFile("/db/a.dat");
  auto t = Begin();
  uint32_t n = Allocate(f, t.get(), 0x11);
  TqrReadOnlyBlock* b = qrFindBlock(f, n);
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"CommittedImage", [&] { b->CommittedImage(); }},
      {"TryRelease", [&] { b->TryRelease(); }},
      {"qrFileBlocks", [&] { qrFileBlocks(f); }},
      {"qrModifyBlock", [&] { qrModifyBlock(b, t.get()); }},
      {"qrModifiedImage", [&] { qrModifiedImage(b->Newest); }},
      {"ResidentUnits", [&] { bm->ResidentUnits(qrccRecently); }},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(c.call(), ELockOrderError) << c.what;
    PadlockGuard guard(bm->Padlock());
    EXPECT_NO_THROW(c.call()) << c.what;
  }
  CommitAll(t);
}

// Cached images name the temporary storage they may be swapped into: a new
// one is refused while any block is cached, and goes in once none is.
TEST_F(Blocks, TheTemporaryStorageIsReplacedOnlyWhileNoBlockIsCached) {
  TqrBaseFile* f = NewFile("/db/a.dat");
  auto t = Begin();
  const uint32_t n = Allocate(f, t.get(), 7);
  CommitAll(t);
  TqrTemporaryStorage* before = bm->TemporaryStorage();
  auto install = [&] {
    bm->SetTemporaryStorage(qrOwned<TqrTemporaryStorage>(TqrChunkedTempStorage::CreateInstance("/db")));
  };
  EXPECT_EQ(CatchEngineError(install).ErrorCode, qrErrNotSupported);
  EXPECT_EQ(bm->TemporaryStorage(), before);

  files.clear();
  install();
  ASSERT_NE(bm->TemporaryStorage(), before);
  // The reopened file's changes beyond the cache limit wait in the new one
  // (changes of committed blocks: new ones wait in the file).
  TqrBaseFile* g = OpenFile("/db/a.dat");
  bm->SetMaxRam(1);
  auto u = Begin();
  std::vector<uint32_t> numbers;
  for (uint32_t i = 0; i < 600; ++i) numbers.push_back(Allocate(g, u.get(), uint8_t(i)));
  CommitAll(u);
  u = Begin();
  for (uint32_t i = 0; i < numbers.size(); ++i) Write(g, u.get(), numbers[i], uint8_t(i + 1));
  EXPECT_GT(bm->TemporaryStorage()->GetInUse(), 0u);
  CommitAll(u);
  auto r = Begin();
  EXPECT_EQ(Read(g, r.get(), n), 7);
  for (uint32_t i = 0; i < numbers.size(); i += 53) EXPECT_EQ(Read(g, r.get(), numbers[i]), uint8_t(i + 1)) << i;
}

// --- reads beside other threads --------------------------------------------------------------

// Fills every byte of block n's usable part after the header with the
// block's number and a generation, so that a reader can tell a whole image
// of its own block from a torn one, another block's or freed memory.
void FillGeneration(uint8_t* image, uint32_t usable, uint32_t n, uint8_t generation) {
  for (uint32_t i = 16; i + 1 < usable; i += 2) {
    image[i] = uint8_t(n);
    image[i + 1] = generation;
  }
}

// The generation an image holds, or -1 when it is not one whole image of
// block n.
int GenerationOf(const uint8_t* image, uint32_t usable, uint32_t n) {
  if (qrGetLE32(image + 4) != n) return -1;
  const uint8_t generation = image[17];
  for (uint32_t i = 16; i + 1 < usable; i += 2)
    if (image[i] != uint8_t(n) || image[i + 1] != generation) return -1;
  return generation;
}

// Readers on four threads, inside transactions of their own and outside
// any, read random blocks of a file three times the cache's size while a
// writer changes and commits them, one transaction at a time, and rolls
// every third one back: every image a reader is handed is one whole
// committed image of its block, it does not change while pinned (a commit
// or an eviction meanwhile leaves it alone), and no reader sees a block's
// generation go back.  Afterwards every block reads as the writer's last
// commit left it, in the cache and in the file, as a serial run gives.
TEST_F(Blocks, ReadersBesideAWriterAndEvictionSeeWholeCommittedImages) {
  bm->SetTemporaryStorage(qrOwned<TqrTemporaryStorage>(TqrChunkedTempStorage::CreateInstance("/db")));
  TqrBaseFile* f = NewFile("/db/a.dat");
  constexpr uint32_t kBlocks = 768;  // 3 MB against a 1 MB cache
  const uint32_t usable = f->UsableBlockSize;
  std::vector<uint32_t> numbers;
  {
    auto t = Begin();
    for (uint32_t i = 0; i < kBlocks; ++i) {
      const uint32_t n = Allocate(f, t.get(), 0);
      PinnedBlock pin = TqrBlockAccess(f, 0, "t", nullptr).GetBlock(t.get(), n, 0, true);
      FillGeneration(pin.Image(), usable, n, 0);
      numbers.push_back(n);
    }
    CommitAll(t);
  }
  bm->SetMaxRam(1);
  // The committed generation of each block, as the writer leaves it.
  std::vector<uint8_t> committed(kBlocks, 0);
  std::atomic<bool> writing{true};
  std::atomic<uint64_t> faults{0}, reads{0};
  std::vector<std::string> firstFault(4);
  auto reader = [&](int id) {
    std::mt19937 random(id);
    std::vector<int> seen(kBlocks, 0);
    TqrBlockAccess access(f, 0, "t", nullptr);
    auto note = [&](const std::string& what) {
      if (faults.fetch_add(1) == 0 || firstFault[id].empty()) firstFault[id] = what;
    };
    while (writing.load()) {
      qrOwned<ServerTransaction> t;
      if (random() % 2) t = Begin();
      for (int k = 0; k < 64; ++k) {
        const uint32_t i = random() % kBlocks, n = numbers[i];
        PinnedBlock pin;
        try {
          pin = access.GetBlock(t.get(), n, 1, false);
        } catch (const std::exception& e) {
          note("block " + std::to_string(n) + ": " + e.what());
          continue;
        }
        const int g = GenerationOf(pin.Image(), usable, n);
        if (g < 0) {
          note("block " + std::to_string(n) + ": not a whole image of it");
          continue;
        }
        if (g < seen[i]) note("block " + std::to_string(n) + ": generation went back");
        if (g % 3 == 0 && g != 0) note("block " + std::to_string(n) + ": a rolled back generation");
        seen[i] = g;
        std::this_thread::yield();
        if (GenerationOf(pin.Image(), usable, n) != g) note("block " + std::to_string(n) + ": changed while pinned");
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::thread> readers;
  for (int id = 0; id < 4; ++id) readers.emplace_back(reader, id);
  std::mt19937 random(99);
  for (int round = 1; round <= 60; ++round) {
    const uint8_t generation = uint8_t(round);
    auto t = Begin();
    std::vector<uint32_t> changed;
    for (int k = 0; k < 40; ++k) {
      const uint32_t i = random() % kBlocks;
      PinnedBlock pin = TqrBlockAccess(f, 0, "t", nullptr).GetBlock(t.get(), numbers[i], 1, true);
      FillGeneration(pin.Image(), usable, numbers[i], generation);
      changed.push_back(i);
    }
    if (round % 3 == 0) {
      t->Rollback();
      continue;
    }
    CommitAll(t);
    for (uint32_t i : changed) committed[i] = generation;
  }
  writing = false;
  for (auto& r : readers) r.join();
  for (const std::string& s : firstFault) EXPECT_EQ(s, "");
  EXPECT_EQ(faults.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  auto after = Begin();
  TqrBlockAccess access(f, 0, "t", nullptr);
  for (uint32_t i = 0; i < kBlocks; ++i) {
    ASSERT_EQ(GenerationOf(access.GetBlock(after.get(), numbers[i], 1, false).Image(), usable, numbers[i]),
              committed[i])
        << numbers[i];
    const std::string raw = Raw("/db/a.dat", numbers[i]);
    ASSERT_EQ(GenerationOf(reinterpret_cast<const uint8_t*>(raw.data()), usable, numbers[i]), committed[i])
        << numbers[i];
  }
}

// A hit that moves nothing in the lists still counts for recency: a block
// read again since it was loaded is passed over by the next eviction, the
// blocks loaded after it and not read again go before it; every hit counts
// in the statistics.
TEST_F(Blocks, ABlockReadAgainOutlivesTheBlocksLoadedAfterIt) {
  // 200 blocks fill the 1 MB cache short of its limit (256 blocks of 4
  // KiB); the 57th block after them passes it, and the pass empties the
  // list of recent blocks to half the cache from its oldest end.
  constexpr uint32_t kBlocks = 260;
  TqrBlockAccess access(CommittedBlocksUnderTheSmallestCache(kBlocks), 0, "t", nullptr);
  for (uint32_t i = 1; i <= 200; ++i) ASSERT_EQ(access.GetBlock(nullptr, i, 1, false).Image()[100], uint8_t(i));
  const uint64_t hitsBefore = bm->HitCount(qrccRecently) + bm->HitCount(qrccFrequently);
  for (uint32_t i : {1u, 3u}) ASSERT_EQ(access.GetBlock(nullptr, i, 1, false).Image()[100], uint8_t(i));
  EXPECT_EQ(bm->HitCount(qrccRecently) + bm->HitCount(qrccFrequently) - hitsBefore, 2u);
  for (uint32_t i = 201; i <= kBlocks; ++i) ASSERT_EQ(access.GetBlock(nullptr, i, 1, false).Image()[100], uint8_t(i));
  bm->Balance(true);
  struct Case {
    uint32_t Block;
    bool Cached;
  };
  for (const Case& c : {Case{1, true}, Case{3, true}, Case{2, false}, Case{4, false}, Case{kBlocks, true}}) {
    SCOPED_TRACE(c.Block);
    const uint64_t readsBefore = bm->BlocksRead();
    ASSERT_EQ(access.GetBlock(nullptr, c.Block, 1, false).Image()[100], uint8_t(c.Block));
    EXPECT_EQ(bm->BlocksRead() - readsBefore, c.Cached ? 0u : 1u);
  }
}

}  // namespace
}  // namespace qr::test
