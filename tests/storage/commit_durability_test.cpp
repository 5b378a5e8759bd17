// A multi-file commit under crashes and I/O faults at every operation, and
// transactions of many threads at once against a serial model.
#include "storage/block_access.h"
#include "storage/qrseJournalEngine.h"
#include "storage/qrseTemporaryStorageChunked.h"
#include "tests/storage/block_test_support.h"
#include "tests/support/engine_errors.h"
#include <atomic>
#include <cerrno>
#include <random>
#include <thread>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

constexpr const char* kA = "/db/a.dat";
constexpr const char* kB = "/db/b.dat";
constexpr const char* kJournal = "/db/7.tj";

// Two files with two and one data blocks (fill 1); the commit under test
// gives them fill 2, allocates a block in b and journals prior images.
struct TwoFileCommit : BlockWorld {
  TwoFileCommit() {
    a = NewFile(kA);
    b = NewFile(kB);
    auto t = Begin();
    blocksA[0] = Allocate(a, t.get(), 1);
    blocksA[1] = Allocate(a, t.get(), 1);
    blockB = Allocate(b, t.get(), 1);
    CommitAll(t);
    // Closing syncs: the starting point is on disk whatever the flushing.
    for (TqrBaseFile* f : {a, b}) {
      f->Close();
      f->Open(2, 3, false, false);
    }
    before = {*fs->Contents(kA), *fs->Contents(kB)};
  }
  qrOwned<ServerTransaction> Prepare() {
    auto t = Begin();
    t->Journal.reset(qr::create<TestJournal>(kJournal));
    Write(a, t.get(), blocksA[0], 2);
    t->StartLevel();
    Write(a, t.get(), blocksA[1], 2);
    Write(b, t.get(), blockB, 2);
    Allocate(b, t.get(), 2);
    t->Commit();  // nested
    return t;
  }
  // What the files durably hold: the fill of each block and b's block count;
  // "" when the blocks disagree.
  std::string DurableState() {
    std::string state;
    for (auto [name, n] : {std::pair{kA, blocksA[0]}, {kA, blocksA[1]}, {kB, blockB}}) {
      std::string block = Raw(name, n, true);
      if (block.size() != 4096) return "short";
      state += std::to_string(int(block[100])) + ",";
    }
    std::string header = Raw(kB, 0, true);
    state += std::to_string(qrGetLE32(reinterpret_cast<const uint8_t*>(header.data()) + 32));
    return state;
  }

  TqrBaseFile* a;
  TqrBaseFile* b;
  uint32_t blocksA[2];
  uint32_t blockB;
  std::pair<std::string, std::string> before;
};

// The operations of an undisturbed commit and the states before and after.
uint64_t CommitOperationCount(std::string* oldState = nullptr, std::string* newState = nullptr) {
  TwoFileCommit w;
  auto t = w.Prepare();
  if (oldState) *oldState = w.DurableState();
  w.fs->ClearLog();
  w.CommitAll(t);
  if (newState) *newState = w.DurableState();
  return w.fs->Log().size();
}

TEST(CommitDurability, ACrashAtEveryOperationLeavesAllOldOrAllNewImages) {
  std::string oldState, newState;
  const uint64_t ops = CommitOperationCount(&oldState, &newState);
  ASSERT_GT(ops, 10u);
  ASSERT_EQ(oldState, "1,1,1,2");
  ASSERT_EQ(newState, "2,2,2,3");
  for (uint64_t k = 1; k <= ops + 1; ++k) {
    for (bool randomly : {false, true}) {
      std::string state;
      bool reported = false;
      {
        TwoFileCommit w;
        auto t = w.Prepare();
        w.fs->ClearLog();
        // From operation k on the process is dead: nothing reaches the disk.
        w.fs->InjectFault(k, EIO, SimulatedFileSystem::kAllOps, true);
        try {
          w.CommitAll(t);
          reported = true;
        } catch (const EqrBaseException&) {
        }
        t.reset();
        w.files.clear();
        if (randomly)
          w.fs->CrashRandomly(k);
        else
          w.fs->Crash();
        w.fs->ClearFaults();
        TestJournal::Recover(kJournal);
        state = w.DurableState();
      }
      SCOPED_TRACE("operation " + std::to_string(k) + (randomly ? " torn" : " clean"));
      EXPECT_TRUE(state == oldState || state == newState) << state;
      if (reported) {
        EXPECT_EQ(state, newState);
      }
    }
  }
}

// One file of committed blocks (fill 1) under the smallest cache (1 MB): the
// transaction under test changes every one of them and appends more, all
// with fill 2, with the folder's journal from its start.  Either part may
// be twice the cache's worth: 512 committed blocks changed (most leave the
// cache long before the commit), or 512 blocks appended (most reach their
// places past the committed end before the commit).
struct BeyondTheCache : BlockWorld {
  explicit BeyondTheCache(uint32_t committed = 512, uint32_t appended = 32) : appended(appended) {
    // Files keep the storage they first use: installed before.
    bm->SetTemporaryStorage(qrOwned<TqrTemporaryStorage>(TqrChunkedTempStorage::CreateInstance("/db")));
    bm->SetMaxRam(1);
    a = NewFile(kA);
    auto t = Begin();
    for (uint32_t i = 0; i < committed; ++i) blocks.push_back(Allocate(a, t.get(), 1));
    CommitAll(t);
    a->Close();
    a->Open(2, 3, false, false);
  }
  // The transaction, from its first change to its commit's end (or its
  // rollback); a change that fails rolls it back, as its owner would.
  void Change(bool rollBack = false) {
    auto t = Begin();
    // The journal joins the transaction from its start.
    const std::string name = qrJournalFileName("/db", static_cast<uint32_t>(t->TransactionNumber));
    t->Journal.reset(qr::create<TqrEngineCommitJournal>(name, qr::create<Tqr1xRollbackJournalEngine>()));
    try {
      for (uint32_t n : blocks) Write(a, t.get(), n, 2);
      for (uint32_t i = 0; i < appended; ++i) Allocate(a, t.get(), 2);
    } catch (const EqrBaseException&) {
      try {
        t->Rollback();
      } catch (const EqrBaseException&) {
      }
      throw;
    }
    changed = fs->Log().size();
    if (rollBack) {
      t->Rollback();
      return;
    }
    CommitAll(t);
  }
  // The header's block count and the fill of every block it counts (but
  // free ones), as the disk holds them: "<count>:<fill>", or a word for a mix.
  // Each block's first bytes are read alone: the file is megabytes.
  std::string DurableState() {
    const std::optional<std::string> header = fs->DurableContents(kA, 0, 4096);
    if (!header || header->size() < 4096) return "no header";
    const uint32_t count = qrGetLE32(reinterpret_cast<const uint8_t*>(header->data()) + 32);
    if (count > 0 && fs->DurableContents(kA, uint64_t{count} * 4096 - 1, 1)->empty()) return "short";
    int fill = -1;
    for (uint32_t n = 1; n < count; ++n) {
      const std::string block = *fs->DurableContents(kA, n * 4096ull, 101);
      if (qrGetLE32(reinterpret_cast<const uint8_t*>(block.data())) == kFreedSignature) continue;
      const int here = uint8_t(block[100]);
      if (fill >= 0 && here != fill) return "mixed at block " + std::to_string(n);
      fill = here;
    }
    return std::to_string(count) + ":" + std::to_string(fill);
  }
  // Bytes written to the table file before the commit began: all of them,
  // or those past its committed end (the file's size then).
  uint64_t WrittenBeforeTheCommit(bool pastTheEnd, uint64_t committedSize) const {
    const std::vector<SimulatedFileSystem::Operation> log = fs->Log();
    uint64_t bytes = 0;
    for (size_t i = 0; i < changed && i < log.size(); ++i)
      if (log[i].op == SimulatedFileSystem::kWrite &&
          (!pastTheEnd || (log[i].path == kA && log[i].offset >= committedSize)))
        bytes += log[i].size;
    return bytes;
  }

  TqrBaseFile* a;
  std::vector<uint32_t> blocks;
  uint32_t appended;
  // The log's length when the changes were done and the commit began.
  size_t changed = 0;
};

// The operations that change what a disk holds.  A process that dies at
// any other (a read, a size asked) leaves the disk as it would dying at the
// next of these, so cutting at each of these cuts at every state.
constexpr uint32_t kChangingOps =
    SimulatedFileSystem::OpMask(SimulatedFileSystem::kOpen) | SimulatedFileSystem::OpMask(SimulatedFileSystem::kWrite) |
    SimulatedFileSystem::OpMask(SimulatedFileSystem::kSetSize) | SimulatedFileSystem::OpMask(SimulatedFileSystem::kSync) |
    SimulatedFileSystem::OpMask(SimulatedFileSystem::kRemove) | SimulatedFileSystem::OpMask(SimulatedFileSystem::kRename) |
    SimulatedFileSystem::OpMask(SimulatedFileSystem::kSyncDirectory);

// A crash at every operation of the transaction, not only of its commit:
// while changed images leave the cache, while new ones go to their places
// past the committed end, while the journal is written, while the table is.
// Each cut drops unsynced writes, tears them, or stops the power during the
// operation itself and again during the recovery; the recovered file holds
// all old or all new blocks, the new ones whenever the commit returned.
TEST(CommitDurability, ACrashAtEveryOperationOfATransactionTwiceTheCacheLeavesAllOldOrAllNew) {
  struct Case {
    const char* what;
    uint32_t committed, appended;
    bool pastTheEnd;  // what must leave the cache before the commit
  };
  for (const Case& c : {Case{"committed blocks changed", 512, 32, false}, Case{"the file grown", 64, 512, true}}) {
    SCOPED_TRACE(c.what);
    std::string oldState, newState;
    // The place in the whole log of each operation that changes the disk.
    std::vector<uint64_t> changing;
    {
      BeyondTheCache w(c.committed, c.appended);
      oldState = w.DurableState();
      const uint64_t committedSize = w.fs->Contents(kA)->size();
      w.fs->ClearLog();
      w.Change();
      newState = w.DurableState();
      const std::vector<SimulatedFileSystem::Operation> log = w.fs->Log();
      for (size_t i = 0; i < log.size(); ++i)
        if (kChangingOps & SimulatedFileSystem::OpMask(log[i].op)) changing.push_back(i + 1);
      // Most changed images left the cache before the commit began: to
      // temporary storage, or (new ones) to their places in the table file.
      EXPECT_GT(w.WrittenBeforeTheCommit(c.pastTheEnd, committedSize), uint64_t{1} << 20)
          << "blocks out of the cache before the commit";
    }
    ASSERT_EQ(oldState, std::to_string(1 + c.committed) + ":1");
    ASSERT_EQ(newState, std::to_string(1 + c.committed + c.appended) + ":2");
    int outcomes[2] = {0, 0};
    for (uint64_t k = 1; k <= changing.size() + 1; ++k) {
      for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE("changing operation " + std::to_string(k) + " of " + std::to_string(changing.size()) +
                     (mode == 0 ? ", unsynced dropped" : mode == 1 ? ", unsynced torn" : ", cut during it"));
        const uint64_t seed = k * 131 + uint64_t(mode);
        BeyondTheCache w(c.committed, c.appended);
        w.fs->ClearLog();
        if (mode == 2) w.fs->CutPower(k <= changing.size() ? changing[k - 1] : changing.back() + 1, seed);
        else w.fs->InjectFault(k, EIO, kChangingOps, true);
        bool returned = true;
        try {
          w.Change();
        } catch (const EqrBaseException&) {
          returned = false;
        }
        w.files.clear();
        w.bm.reset();
        w.fs->ClearFaults();
        if (mode == 0) w.fs->Crash();
        else w.fs->CrashRandomly(seed);
        if (mode == 2) {
          w.fs->CutPower(1 + seed % 20, seed + 1);
          try {
            qrRecoverJournals("/db", 2);
          } catch (const EqrBaseException&) {
          }
          w.fs->CrashRandomly(seed + 2);
        }
        qrRecoverJournals("/db", 2);
        const std::string state = w.DurableState();
        ASSERT_TRUE(state == oldState || state == newState) << state;
        if (returned) {
          EXPECT_EQ(state, newState) << "a commit reported done was lost";
        }
        ++outcomes[state == newState];
      }
    }
    EXPECT_GT(outcomes[0], 0);
    EXPECT_GT(outcomes[1], 0);
  }
}

// A transaction that grows the file by twice the cache, its new blocks
// written to their places before it ends, rolled back: the file reads as
// before, in this process and after a crash, its free blocks and size
// bookkeeping unchanged; the bytes left past the committed end are never
// read as live, and the next growth over the same places commits whole.
TEST(CommitDurability, ARolledBackGrowthTwiceTheCacheLeavesTheFileReadingAsBefore) {
  constexpr uint32_t kCommitted = 64, kAppended = 512;
  BeyondTheCache w(kCommitted, kAppended);
  // Two committed blocks freed: the growth takes them first, then grows.
  {
    auto t = w.Begin();
    TqrBlockAccess access(w.a, 0, "t", nullptr);
    qrOwned<TqrBaseFileHeaderAccess> header = access.OpenHeader(t.get(), true);
    for (int i = 0; i < 2; ++i) {
      PinnedBlock pin = access.GetBlock(t.get(), w.blocks.back(), 0, true);
      header->FreeBlock(t.get(), pin.Image());
      w.blocks.pop_back();
    }
    header.reset();
    w.CommitAll(t);
  }
  const std::string oldState = w.DurableState();
  ASSERT_EQ(oldState, std::to_string(1 + kCommitted) + ":1");
  const std::string oldHeader = w.Raw(kA, 0);
  ASSERT_EQ(qrGetLE32(reinterpret_cast<const uint8_t*>(oldHeader.data()) + 24), 2u) << "free blocks listed";
  // The header as a new transaction sees it: block count and free blocks.
  auto headerSeen = [&] {
    auto t = w.Begin();
    PinnedBlock h = qrGetHeaderBlock(w.a, t.get(), nullptr, false);
    std::string image(reinterpret_cast<const char*>(h.Image()), 4096);
    h.Release();
    t->Rollback();
    return image;
  };
  const uint64_t committedSize = w.fs->Contents(kA)->size();
  w.fs->ClearLog();
  w.Change(true);
  ASSERT_GE(w.WrittenBeforeTheCommit(true, committedSize), uint64_t{1} << 20) << "new blocks in the file early";
  // Stale bytes past the end: the rolled-back blocks, fill 2.
  ASSERT_GT(w.fs->Contents(kA)->size(), committedSize);
  EXPECT_EQ(uint8_t(w.Raw(kA, kCommitted + 10)[100]), 2);

  auto checkAsBefore = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(w.a->CommittedBlockCount, 1 + kCommitted);
    EXPECT_EQ(w.Raw(kA, 0), oldHeader);
    EXPECT_EQ(headerSeen(), oldHeader);
    auto t = w.Begin();
    for (uint32_t n : w.blocks) ASSERT_EQ(w.Read(w.a, t.get(), n), 1) << "block " << n;
    t->Rollback();
  };
  checkAsBefore("after the rollback");
  EXPECT_EQ(w.DurableState(), oldState);

  // The process dies (the rollback's stale blocks may or may not have
  // reached the disk) and the file is opened again.
  w.files.clear();
  w.bm.reset();
  w.fs->CrashRandomly(17);
  qrRecoverJournals("/db", 2);
  EXPECT_EQ(w.DurableState(), oldState);
  w.bm.reset(qr::create<TqrBufferManager>());
  w.bm->SetTemporaryStorage(qrOwned<TqrTemporaryStorage>(TqrChunkedTempStorage::CreateInstance("/db")));
  w.bm->SetMaxRam(1);
  w.a = w.OpenFile(kA);
  checkAsBefore("after a crash and a restart");

  // A new block past the end starts clean, whatever the disk holds there.
  {
    auto t = w.Begin();
    bool zeroed = false;
    PinnedBlock pin = qrGetNewBlock(w.a, t.get(), kCommitted + 10, &zeroed);
    EXPECT_TRUE(zeroed);
    EXPECT_EQ(pin.Image()[100], 0);
    pin.Release();
    t->Rollback();
  }
  // The same growth again, committed: new state whole, durable.
  w.Change();
  EXPECT_EQ(w.DurableState(), std::to_string(1 + kCommitted + kAppended - 2) + ":2");
}

TEST(CommitDurability, AnIOErrorAtAnyStepIsNeverReportedAsSuccess) {
  std::string newState;
  const uint64_t ops = CommitOperationCount(nullptr, &newState);
  for (int error : {EIO, ENOSPC}) {
    const uint32_t mask = error == EIO ? SimulatedFileSystem::kAllOps
                                       : SimulatedFileSystem::OpMask(SimulatedFileSystem::kWrite) |
                                             SimulatedFileSystem::OpMask(SimulatedFileSystem::kSetSize);
    for (uint64_t k = 1; k <= ops; ++k) {
      TwoFileCommit w;
      auto t = w.Prepare();
      w.fs->ClearLog();
      w.fs->InjectFault(k, error, mask);
      bool failed = false;
      try {
        w.CommitAll(t);
      } catch (const EqrBaseException&) {
        failed = true;
      }
      w.fs->ClearFaults();
      bool hit = false;
      for (const auto& op : w.fs->Log()) hit |= op.error != 0;
      if (!hit) continue;  // fewer matching operations than k
      SCOPED_TRACE("operation " + std::to_string(k) + " errno " + std::to_string(error));
      EXPECT_TRUE(failed);
      if (w.bm->IsFolderFailed(w.a->Folder)) {
        // Nothing more happens in the folder until recovery.
        EqrBaseException e = CatchEngineError([&] { w.Read(w.a, nullptr, w.blocksA[0]); });
        EXPECT_EQ(e.ErrorCode, qrErrWriteFailure);
        EXPECT_FALSE(e.ErrorMsg.empty());
        // The journal stays unless only its own removal failed, after every
        // table file was durable.
        if (!w.fs->Contents(kJournal)) {
          EXPECT_EQ(w.DurableState(), newState);
        }
      } else {
        // Failed before the journal was complete: nothing was written.
        EXPECT_EQ(*w.fs->Contents(kA), w.before.first);
        EXPECT_EQ(*w.fs->Contents(kB), w.before.second);
        t->Rollback();
        t.reset();
        auto u = w.Begin();
        EXPECT_EQ(w.Read(w.a, u.get(), w.blocksA[0]), 1);
      }
    }
  }
}

// Eight threads, each committing to its own file, checking a shared file no
// one changes and reading a neighbour's file through a snapshot.
TEST(CommitConcurrency, ThreadsCommitReadAndSnapshotAgainstASerialModel) {
  constexpr int kThreads = 8, kRounds = 150, kBlocks = 12;
  BlockWorld w;
  w.bm->SetMaxRam(1);
  TqrBaseFile* shared = w.NewFile("/db/shared.dat");
  std::vector<uint32_t> sharedBlocks;
  {
    auto t = w.Begin();
    for (int i = 0; i < kBlocks; ++i) sharedBlocks.push_back(w.Allocate(shared, t.get(), uint8_t(100 + i)));
    w.CommitAll(t);
  }
  std::vector<TqrBaseFile*> own;
  std::vector<std::vector<uint32_t>> ownBlocks(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    own.push_back(w.NewFile("/db/t" + std::to_string(i) + ".dat"));
    auto t = w.Begin();
    for (int b = 0; b < kBlocks; ++b) ownBlocks[i].push_back(w.Allocate(own[i], t.get(), 0));
    w.CommitAll(t);
  }
  std::vector<std::vector<uint8_t>> model(kThreads, std::vector<uint8_t>(kBlocks, 0));
  std::atomic<int> failures{0};
  auto run = [&](int i) {
    std::mt19937 rng(i);
    const int neighbour = (i + 1) % kThreads;
    try {
      for (int round = 1; round <= kRounds; ++round) {
        auto t = w.Begin();
        const uint8_t fill = uint8_t(round);
        for (int b = 0; b < kBlocks; ++b) {
          if (rng() % 3 != 0) continue;
          if (b % 4 == 1) t->StartLevel();
          w.Write(own[i], t.get(), ownBlocks[i][b], fill);
          if (b % 4 == 1) t->Commit();
          model[i][b] = fill;
        }
        int s = int(rng() % kBlocks);
        if (w.Read(shared, t.get(), sharedBlocks[s]) != uint8_t(100 + s)) ++failures;
        w.CommitAll(t);
        if (round % 5 == 0) {
          auto snap = w.Begin(true);
          uint8_t first[2], second[2];
          for (int pass = 0; pass < 2; ++pass) {
            for (int k = 0; k < 2; ++k)
              (pass ? second : first)[k] = w.Read(own[neighbour], snap.get(), ownBlocks[neighbour][k * 5]);
            std::this_thread::yield();
          }
          if (first[0] != second[0] || first[1] != second[1]) ++failures;
        }
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "thread " << i << ": " << e.what();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(run, i);
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kThreads; ++i)
    for (int b = 0; b < kBlocks; ++b)
      EXPECT_EQ(uint8_t(w.Raw("/db/t" + std::to_string(i) + ".dat", ownBlocks[i][b])[100]), model[i][b])
          << "thread " << i << " block " << b;
}

}  // namespace
}  // namespace qr::test
