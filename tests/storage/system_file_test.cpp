/*
 * Checks file objects against a simulated file system that logs operations, injects errors and
 * drops unsynced data in a simulated crash, and in a few cases against real files in a temporary
 * folder. A commit follows a fixed order: AddPendingBlock hands over blocks, PrepareWrite grows
 * the file, WritePending writes them. WritePending(true) also syncs, while WritePending(false)
 * leaves the sync to the flush thread or to Close. The installed file system belongs to the whole
 * process, so tests on the simulation put the previous one back. Flush tests mostly drive the
 * thread with a manual clock, which makes its deadlines exact.
 */
#include "storage/system_file.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/sync_point.h"
#include "startup/engine_startup.h"
#include "storage/block_cache.h"
#include "storage/flush_thread.h"
#include "storage/qrsrEncryptionEngineBase.h"
#include "storage/qrsrFileHandling.h"
#include "storage/register_storage.h"
#include "storage/simulated_file_system.h"
#include "tests/storage/storage_test_util.h"
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

using Sim = SimulatedFileSystem;

// The simulation with hooks on its transfers: they can stop half-way without
// saying why, and the next write can run code of the test first.
class HookedFileSystem : public SimulatedFileSystem {
 public:
  // Lets the simulation open the file first and wraps the handle only on success; an error goes
  // back with the handle untouched.
  int Open(const std::string& path, const FileOpenMode& mode, std::unique_ptr<FileHandle>* handle) override {
    int e = SimulatedFileSystem::Open(path, mode, handle);
    if (!e) *handle = std::make_unique<Hooked>(this, std::move(*handle));
    return e;
  }
  // While set, reads and writes pass on only half of the requested bytes, and the result carries
  // no error: 16 bytes asked become 8.
  bool halfway = false;
  std::function<void()> beforeNextWrite;  // runs once

 private:
  // Forwards to the simulation's handle. It keeps a plain pointer to the file system, which must
  // therefore outlive the open handles.
  struct Hooked : FileHandle {
    Hooked(HookedFileSystem* fs, std::unique_ptr<FileHandle> h) : fs(fs), inner(std::move(h)) {}
    size_t Part(size_t n) const { return fs->halfway ? n / 2 : n; }
    FileIoResult ReadAt(void* b, size_t n, uint64_t o) override { return inner->ReadAt(b, Part(n), o); }
    FileIoResult WriteAt(const void* b, size_t n, uint64_t o) override {
      // The exchange empties the hook before it runs, so a write made from inside the hook does
      // not start it again.
      if (auto hook = std::exchange(fs->beforeNextWrite, nullptr)) hook();
      return inner->WriteAt(b, Part(n), o);
    }
    int GetSize(uint64_t* s) override { return inner->GetSize(s); }
    int SetSize(uint64_t s) override { return inner->SetSize(s); }
    int Sync() override { return inner->Sync(); }
    int Close() override { return inner->Close(); }
    HookedFileSystem* fs;
    std::unique_ptr<FileHandle> inner;
  };
};

// Each test runs on its own simulated file system, installed as the process's.
struct OnSimulation : ::testing::Test {
  // Installing returns the file system that was active before; TearDown needs it to leave the
  // process as it was.
  void SetUp() override { previous = qrSetFileSystem(fs); }
  void TearDown() override { qrSetFileSystem(previous); }

  // A file object for path, open for reading and writing, exclusively.
  qrOwned<TqrSystemFile> OpenFile(const std::string& path, bool create = true) {
    // The factory returns the base type. The cast gives the tests access to the commit and flush
    // members, and the owner frees the object.
    qrOwned<TqrSystemFile> f(static_cast<TqrSystemFile*>(qrCreateFileObject(true, path, nullptr)));
    f->Open(2, 0, create, false);
    return f;
  }

  // The block numbers of the writes in the log, in order.
  // The blocks in the order they were written (a write of a run of blocks
  // gives each of them).
  std::vector<uint64_t> WrittenBlocks(uint32_t shift = 12) const {
    // A write of 12288 bytes at offset 16384 steps through 16384, 20480 and 24576 and gives blocks
    // 4, 5 and 6. An empty write counts as one byte, so it still shows up as a block.
    std::vector<uint64_t> out;
    for (auto& op : fs->Log())
      if (op.op == Sim::kWrite)
        for (uint64_t at = op.offset; at < op.offset + std::max<uint64_t>(op.size, 1); at += uint64_t{1} << shift)
          out.push_back(at >> shift);
    return out;
  }
  // Counts requests, not blocks; compared with WrittenBlocks it shows whether neighbouring blocks
  // were joined into one write.
  size_t WriteCalls() const { return Count(Sim::kWrite); }
  size_t Count(Sim::Op kind) const {
    size_t n = 0;
    for (auto& op : fs->Log()) n += op.op == kind;
    return n;
  }

  // A test may replace this with another simulation, but must then install it itself before
  // opening files.
  std::shared_ptr<Sim> fs = std::make_shared<Sim>();
  std::shared_ptr<FileSystem> previous;
};

// A reversible engine that tags what it encrypted, for checking where
// encryption applies.
class XorEngine : public TqrBaseEncryptionEngine {
  QR_CLASS(XorEngine, TqrBaseEncryptionEngine)
 public:
  using TqrBaseEncryptionEngine::TqrBaseEncryptionEngine;
  // XOR with 0xFF is its own inverse, so Decrypt repeats the same step in place. The offset is
  // ignored, which makes the expected bytes easy to state.
  void Encrypt(const uint8_t* source, uint8_t* destination, uint64_t, uint32_t size) override {
    for (uint32_t i = 0; i < size; ++i) destination[i] = source[i] ^ 0xFF;
  }
  void Decrypt(uint8_t* buffer, uint32_t size, uint64_t) override {
    for (uint32_t i = 0; i < size; ++i) buffer[i] ^= 0xFF;
  }
};

}  // namespace

// --- commits: write order and growth ------------------------------------------------------

TEST_F(OnSimulation, CommitIntoAFreshFileWritesNewBlocksThenExistingThenTheHeader) {
  auto f = OpenFile("/db/t.dat");
  TestBlock header(0);
  f->AddPendingBlock(&header);
  f->PrepareWrite();
  f->WritePending(true);
  ASSERT_EQ(fs->Contents("/db/t.dat")->size(), 4u * 4096);  // grown to 4 blocks for block 0 alone

  // Blocks 4..6 are new, 3 exists, 1 and 2 are low blocks, 0 the header.
  std::vector<std::unique_ptr<TestBlock>> blocks;
  // Added out of order, with two separate objects for block 5, so that the sorting and the
  // handling of repeats both show.
  for (uint32_t n : {6u, 0u, 3u, 5u, 1u, 4u, 2u, 5u}) blocks.push_back(std::make_unique<TestBlock>(n));
  for (auto& b : blocks) f->AddPendingBlock(b.get());
  // Forgets the first commit, so that the log holds only the growth, writes and sync of the
  // second.
  fs->ClearLog();
  f->PrepareWrite();
  f->WritePending(true);
  // The order of adding plays no part: new blocks come first, ascending, then the existing ones,
  // then the low blocks, and the header only after all the others.
  EXPECT_EQ(WrittenBlocks(), (std::vector<uint64_t>{4, 5, 6, 3, 1, 2, 0}));
  // Blocks next to each other go out together: 4-6, 3, 1-2, 0.
  EXPECT_EQ(WriteCalls(), 4u);
  auto log = fs->Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].ToString(), "size /db/t.dat");
  EXPECT_EQ(log[1].ToString(), "setsize /db/t.dat 28672");  // 7 blocks
  // The sync follows the header's write, so a forced commit returns only after its last write was
  // synced.
  EXPECT_EQ(log.back().ToString(), "sync /db/t.dat");
  for (auto& b : blocks) {
    EXPECT_FALSE(b->pending);
    EXPECT_LE(b->imageCalls, 1);  // the repeated block 5 is written once
  }
  EXPECT_TRUE(f->PendingBlocks().empty());
  EXPECT_EQ(fs->Contents("/db/t.dat")->substr(6 * 4096, 4), "TEST");
}

TEST_F(OnSimulation, GrowthFollowsMinimumSizeAndGrowthStep) {
  struct Case {
    uint32_t blocks;  // current file size in blocks
    // When the minimum is above the highest pending block it decides alone: minimum 20 with block
    // 5 gives 20 + 1 = 21, with no rounding to the step of 16. With minimum 8 and block 20 the
    // step rules again and gives 32.
    uint32_t minimum, step;
    std::vector<uint32_t> pending;
    uint64_t grownTo;  // 0: no growth
  } cases[] = {
      {1, 1, 1, {0}, 4},                              // at least 4 blocks
      {1, 1, 16, {20}, 32},                           // ((20 div 16) + 1) * 16
      {40, 1, 16, {40}, 48}, {10, 1, 16, {5, 0}, 0},  // nothing new
      {10, 1, 1, {10}, 11},  {1, 20, 16, {5}, 21},    // the minimum is not below e: e + 1
      {1, 8, 16, {20}, 32},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string path = "/db/g" + std::to_string(i++);
    auto f = OpenFile(path);
    f->MinimumSize = c.minimum;
    f->GrowthStep = c.step;
    std::string fill(c.blocks * 4096, '\0');
    // Zeros written directly give the file its starting size, before the log is cleared, so the
    // only size change counted is the one PrepareWrite makes.
    f->WriteAtExact(static_cast<uint32_t>(fill.size()), fill.data(), 0);
    std::vector<std::unique_ptr<TestBlock>> blocks;
    for (uint32_t n : c.pending) {
      blocks.push_back(std::make_unique<TestBlock>(n));
      f->AddPendingBlock(blocks.back().get());
    }
    fs->ClearLog();
    f->PrepareWrite();
    // Stays 0 when PrepareWrite sets no size, which matches the table's value for no growth.
    uint64_t setTo = 0;
    for (auto& op : fs->Log())
      if (op.op == Sim::kSetSize) setTo = op.size / 4096;
    EXPECT_EQ(setTo, c.grownTo) << path;
    // The blocks are destroyed before the file, being declared after it, so the file has to let go
    // of them first.
    f->DiscardPending();
  }
}

TEST_F(OnSimulation, WritePendingVerifiesNothingForTemporaryFilesAndEncryptsAllButTheHeader) {
  auto f = OpenFile("/db/enc.dat");
  // Set after opening and before the first commit, so whatever the commit writes passes through
  // this engine's rules.
  f->EncryptionEngine.reset(qr::create<XorEngine>("x", 0, true, nullptr, nullptr));
  TestBlock b0(0), b4(4);
  f->AddPendingBlock(&b0);
  f->AddPendingBlock(&b4);
  f->PrepareWrite();
  f->WritePending(true);
  std::string d = *fs->Contents("/db/enc.dat");
  EXPECT_EQ(d.substr(0, 4), "TEST");                         // block 0 in clear
  EXPECT_EQ(static_cast<uint8_t>(d[4 * 4096]), 'T' ^ 0xFF);  // block 4 encrypted
  std::vector<uint8_t> back(4096);
  qrOwned<TqrBufferManager> bm(qr::create<TqrBufferManager>());
  f->BufferManager = bm.get();
  // Loading decrypts block 4 on the way in, so the bytes match the image before encryption.
  f->LoadCacheBlock(4, back.data());
  EXPECT_EQ(back, b4.image);
  EXPECT_EQ(bm->BlocksRead(), 1u);  // only block loads count as reads
  // The manager is declared after the file and dies first, so the file must not keep the pointer.
  f->BufferManager = nullptr;
  // Reading has to make the same exception as writing: decrypting block 0, which was stored in
  // clear, would spoil it.
  f->ReadBlock(4096, back.data(), 0);
  EXPECT_EQ(back, b0.image);

  // A temporary file has no file at all.
  qrOwned<TqrSystemFile> t(static_cast<TqrSystemFile*>(qrCreateFileObject(false, "/db/tmp", nullptr)));
  // Set before Open, which decides from it that no file is created.
  t->Flags = qrffTemporary;
  fs->ClearLog();
  t->Open(2, 0, true, false);
  EXPECT_TRUE(t->IsOpen());
  t->WriteAtExact(4, "abcd", 0);
  char buf[4];
  // The write before this was accepted and its bytes were dropped, so reading finds nothing and
  // reports zero bytes without an error.
  EXPECT_EQ(t->ReadAt(4, buf, 0), 0u);
  t->PrepareWrite();
  t->WritePending(true);
  t->Close();
  EXPECT_TRUE(fs->Log().empty());
}

// Blocks that follow one another go out as WriteBlock would write each (the
// header's block 0 never encrypted), plain ones with one request.
TEST_F(OnSimulation, WriteBlocksPutsEachImageInItsPlaceAsWriteBlockWould) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const std::string path = encrypted ? "/db/enc.dat" : "/db/plain.dat";
    auto f = OpenFile(path);
    if (encrypted) f->EncryptionEngine.reset(qr::create<XorEngine>("x", 0, true, nullptr, nullptr));
    std::vector<std::vector<uint8_t>> blocks;
    // Each block is filled with a byte of its own, 0x10 to 0x12, so an image put in the wrong
    // place is noticed.
    for (uint8_t i = 0; i < 3; ++i) blocks.emplace_back(4096, uint8_t(0x10 + i));
    const uint8_t* images[] = {blocks[0].data(), blocks[1].data(), blocks[2].data()};
    fs->ClearLog();
    f->WriteBlocks(images, 3, 5 * 4096);
    EXPECT_EQ(WrittenBlocks(), (std::vector<uint64_t>{5, 6, 7}));
    // Encryption sends the blocks one by one, while plain neighbours go out in a single request.
    EXPECT_EQ(WriteCalls(), encrypted ? 3u : 1u);
    f->WriteBlocks(images, 1, 0);
    const std::string raw = *fs->Contents(path);
    EXPECT_EQ(uint8_t(raw[0]), 0x10) << "block 0 as it is";
    for (uint32_t i = 0; i < 3; ++i) {
      // With the engine the first of them is stored as 0x10 ^ 0xFF = 0xEF.
      EXPECT_EQ(uint8_t(raw[(5 + i) * 4096]), encrypted ? uint8_t((0x10 + i) ^ 0xFF) : uint8_t(0x10 + i)) << i;
      std::vector<uint8_t> back(4096);
      f->ReadBlock(4096, back.data(), uint64_t{5 + i} * 4096);
      EXPECT_EQ(back, blocks[i]) << i;
    }
  }
}

TEST_F(OnSimulation, DiscardPendingGivesEveryBlockBack) {
  auto f = OpenFile("/db/t.dat");
  TestBlock a(3), b(7);
  f->AddPendingBlock(&a);
  f->AddPendingBlock(&b);
  EXPECT_TRUE(a.pending && b.pending);
  // No PrepareWrite came before this: blocks can be given back at any point after they were added.
  f->DiscardPending();
  EXPECT_EQ(a.discarded + b.discarded, 2);
  EXPECT_FALSE(a.pending || b.pending);
  EXPECT_TRUE(f->PendingBlocks().empty());
}

// --- durability ---------------------------------------------------------------------------

TEST_F(OnSimulation, UnflushedCommitIsLostInACrashAndAFlushedOneIsNot) {
  auto f = OpenFile("/db/t.dat");
  // Nobody moves this clock, so the thread finds no deadline reached and cannot sync the file
  // before the crash.
  auto clock = std::make_shared<ManualFlushClock>();
  qrOwned<TqrFlushThread> thread(qr::create<TqrFlushThread>(clock));
  f->SetFlushThread(thread.get());
  TestBlock b(5, 4096, 'a');
  f->AddPendingBlock(&b);
  f->PrepareWrite();
  f->WritePending(false);  // queued, not yet synced
  EXPECT_EQ(thread->QueuedCount(), 1u);
  fs->Crash();
  // The file itself survives, but its growth is lost along with the data: neither had been synced.
  EXPECT_EQ(*fs->Contents("/db/t.dat"), "");
  f.reset();  // the dead process's file: its close fails quietly
  // Freed after the file, which refers to it.
  thread.reset();

  // This file is given no flush thread; the forced commit syncs by itself before it returns.
  auto g = OpenFile("/db/t.dat");
  g->AddPendingBlock(&b);
  g->PrepareWrite();
  g->WritePending(true);
  fs->Crash();
  EXPECT_EQ(fs->Contents("/db/t.dat")->substr(5 * 4096, 4), "TEST");
}

TEST_F(OnSimulation, CloseSyncsWritesThatWereNeverFlushed) {
  auto f = OpenFile("/db/t.dat");
  // Without the queue nobody syncs in the background, so Close is the only sync this commit gets.
  f->Flags = qrffNoFlushQueue;  // never queued
  TestBlock b(3);
  f->AddPendingBlock(&b);
  f->PrepareWrite();
  f->WritePending(false);
  EXPECT_EQ(Count(Sim::kSync), 0u);
  f->Close();
  EXPECT_EQ(Count(Sim::kSync), 1u);
  fs->Crash();
  // Block 3 is the last of four, so the growth has survived the crash too.
  EXPECT_EQ(fs->Contents("/db/t.dat")->size(), 4u * 4096);
}

TEST_F(OnSimulation, InjectedWriteErrorsFailTheCommitWithTheirText) {
  struct Case {
    uint32_t mask;
    int error;
    std::string text;
  } cases[] = {
      {Sim::OpMask(Sim::kWrite), EIO, "INTERNAL: Error when writing to file [/db/t.dat, error 5, Input/output error]"},
      {Sim::OpMask(Sim::kWrite), ENOSPC,
       "INTERNAL: Error when writing to file [/db/t.dat, error 28, No space left on device]"},
      {Sim::OpMask(Sim::kSetSize), ENOSPC,
       "INTERNAL: Error when setting end-of-file [/db/t.dat, error 28, No space left on device]"},
      {Sim::OpMask(Sim::kSync), EIO, "INTERNAL: Error when flushing file [/db/t.dat, error 5, Input/output error]"},
  };
  for (const Case& c : cases) {
    // A fresh simulation for each case, so that no file, log or pending error carries over.
    // TearDown still restores the file system that SetUp remembered.
    fs = std::make_shared<Sim>();
    qrSetFileSystem(fs);
    auto f = OpenFile("/db/t.dat");
    TestBlock b4(4), b0(0);
    f->AddPendingBlock(&b4);
    f->AddPendingBlock(&b0);
    // Set only after the file is open, and aimed by its mask at the first operation of one kind.
    fs->InjectFault(1, c.error, c.mask);
    // Both steps are inside because the case decides which one fails: growing happens in
    // PrepareWrite, writing and syncing in WritePending.
    EqrBaseException e = CatchEngineError([&] {
      f->PrepareWrite();
      f->WritePending(true);
    });
    // The three kinds of failure share one code; only the text and the system's error number tell
    // them apart.
    EXPECT_EQ(e.ErrorCode, 9218) << c.text;
    EXPECT_EQ(e.ErrorMsg, c.text);
    EXPECT_EQ(e.OSError, c.error);
    // Gives back whatever blocks the failed commit left with the file.
    f->DiscardPending();
    // Nothing the commit wrote survives a crash.
    fs->Crash();
    std::string d = *fs->Contents("/db/t.dat");
    EXPECT_EQ(d.find("TEST"), std::string::npos) << c.text;
    f.reset();
  }
}

// --- the flush thread ------------------------------------------------------------------------

struct FlushThreadTest : OnSimulation {
  void SetUp() override {
    // The simulation must be in place before the thread starts, and TearDown stops the thread
    // before taking the simulation away.
    OnSimulation::SetUp();
    thread.reset(qr::create<TqrFlushThread>(clock));
  }
  void TearDown() override {
    thread.reset();
    OnSimulation::TearDown();
  }
  // Moves the clock and waits until the thread has looked at it.
  void At(uint64_t ms) {
    clock->Set(ms);
    // Read after the clock was set. The next pass to finish may have begun before that, so only
    // the second one surely saw the new time. A failed assertion here ends this helper, not the
    // test that called it.
    uint64_t seen = thread->Passes();
    ASSERT_TRUE(WaitFor([&] { return thread->Passes() >= seen + 2; }));
  }
  void Commit(TqrSystemFile& f, uint32_t block) {
    // A local block is enough: once WritePending returns, the file no longer holds it.
    TestBlock b(block);
    f.AddPendingBlock(&b);
    f.PrepareWrite();
    f.WritePending(false);
  }
  std::shared_ptr<ManualFlushClock> clock = std::make_shared<ManualFlushClock>();
  qrOwned<TqrFlushThread> thread;
};

TEST_F(FlushThreadTest, ABurstOfCommitsGivesOneSyncHalfASecondAfterTheLast) {
  auto f = OpenFile("/db/t.dat");
  f->SetFlushThread(thread.get());
  // Ten commits at 0 to 90 ms. Each moves the deadline, so the sync is due at 90 + 500 = 590 and
  // not at 500.
  for (uint64_t t = 0; t < 100; t += 10) {
    At(t);
    Commit(*f, 3);
  }
  // Ten commits of one file take a single place in the queue.
  EXPECT_EQ(thread->QueuedCount(), 1u);
  At(589);
  EXPECT_EQ(Count(Sim::kSync), 0u);
  At(590);
  EXPECT_TRUE(WaitFor([&] { return Count(Sim::kSync) == 1; }));
  EXPECT_EQ(thread->QueuedCount(), 0u);
  // Just short of the periodic tick at 5000: the burst has caused no second sync.
  At(4999);
  EXPECT_EQ(Count(Sim::kSync), 1u);
}

TEST_F(FlushThreadTest, AQueuedFileIsFlushedAtThePeriodicTick) {
  auto f = OpenFile("/db/t.dat");
  f->SetFlushThread(thread.get());
  // A commit at 4800 has its own deadline at 5300, so the tick at 5000 comes first and empties the
  // queue.
  At(4800);
  Commit(*f, 3);  // its one-shot would fire at 5300
  At(4999);
  EXPECT_EQ(Count(Sim::kSync), 0u);
  At(5000);
  EXPECT_TRUE(WaitFor([&] { return Count(Sim::kSync) == 1; }));
  At(5300);  // the one-shot finds nothing queued
  EXPECT_EQ(Count(Sim::kSync), 1u);
}

TEST_F(FlushThreadTest, AFailedBackgroundSyncSticksToTheFile) {
  const std::string text = "INTERNAL: Error when flushing file [/db/t.dat, error 5, Input/output error]";
  auto f = OpenFile("/db/t.dat");
  f->SetFlushThread(thread.get());
  Commit(*f, 3);
  // Injected after the commit, so it meets the thread's sync, due 500 ms after a commit made at
  // time 0.
  fs->InjectFault(1, EIO, Sim::OpMask(Sim::kSync));
  At(500);
  ASSERT_TRUE(WaitFor([&] { return f->StickyError() == EIO; }));
  // The kernel dropped the data; every later write, flush and close says so.
  for (int i = 0; i < 2; ++i) {
    EqrBaseException e = CatchEngineError([&] { f->WriteAtExact(4, "abcd", 0); });
    EXPECT_EQ(e.ErrorCode, 9218);
    EXPECT_EQ(e.ErrorMsg, text);
  }
  // Nothing is pending here; a forced flush raises the remembered error all the same.
  EXPECT_EQ(CatchEngineError([&] { f->WritePending(true); }).ErrorMsg, text);
  EqrBaseException e = CatchEngineError([&] { f->Close(); });
  EXPECT_EQ(e.ErrorCode, 9218);
  EXPECT_EQ(e.ErrorMsg, text);
  EXPECT_FALSE(f->IsOpen());  // the descriptor is gone all the same
  // Opening the file again is what clears the remembered error, and writes work from then on.
  f->Open(2, 0, false, false);
  EXPECT_EQ(f->StickyError(), 0);
  f->WriteAtExact(4, "abcd", 0);
  f->Close();
}

TEST_F(FlushThreadTest, AForcedFlushFailsWhenABackgroundSyncFailedDuringItsWrites) {
  auto hooked = std::make_shared<HookedFileSystem>();
  // Replaced before the file is opened, since handles get their hooks in Open.
  fs = hooked;
  qrSetFileSystem(fs);
  auto f = OpenFile("/db/t.dat");
  f->SetFlushThread(thread.get());
  Commit(*f, 3);
  fs->InjectFault(1, EIO, Sim::OpMask(Sim::kSync));
  // The earlier commit's background sync fails while this one writes.
  hooked->beforeNextWrite = [&] {
    // Runs inside the second commit's write. It makes the first commit's deadline pass and holds
    // the write until the thread has recorded the failure, so the order of events does not depend
    // on luck.
    clock->Set(500);
    ASSERT_TRUE(WaitFor([&] { return f->StickyError() == EIO; }));
  };
  TestBlock b(4);
  f->AddPendingBlock(&b);
  f->PrepareWrite();
  // Its own sync comes after the failed one and could not vouch for the earlier data, so the
  // commit has to look at the remembered error as well.
  EqrBaseException e = CatchEngineError([&] { f->WritePending(true); });
  EXPECT_EQ(e.ErrorCode, 9218);
  EXPECT_EQ(e.ErrorMsg, "INTERNAL: Error when flushing file [/db/t.dat, error 5, Input/output error]");
  EXPECT_EQ(Count(Sim::kSync), 2u);  // the failed one and the forced one
}

TEST_F(FlushThreadTest, ClosingAQueuedFileTakesItOutOfTheQueue) {
  auto f = OpenFile("/db/t.dat");
  f->SetFlushThread(thread.get());
  Commit(*f, 3);
  EXPECT_EQ(thread->QueuedCount(), 1u);
  // Leaving the queue matters as much as the sync: otherwise the thread could later touch a file
  // already closed or freed.
  f->Close();
  EXPECT_EQ(thread->QueuedCount(), 0u);
  EXPECT_EQ(Count(Sim::kSync), 1u);  // Close synced the commit itself
  auto g = OpenFile("/db/u.dat");
  g->SetFlushThread(thread.get());
  Commit(*g, 3);
  g.reset();  // freeing leaves the queue too
  EXPECT_EQ(thread->QueuedCount(), 0u);
}

TEST_F(FlushThreadTest, StoppingTheThreadLeavesQueuedFilesUnsyncedForTheirClose) {
  auto f = OpenFile("/db/t.dat");
  f->SetFlushThread(thread.get());
  Commit(*f, 3);
  // Stopping drops the queue without a sync, so the commit stays at risk until the file is closed.
  thread.reset();
  EXPECT_EQ(Count(Sim::kSync), 0u);
  f->SetFlushThread(nullptr);  // no process thread either: Close syncs
  f->Close();
  EXPECT_EQ(Count(Sim::kSync), 1u);
  // The crash proves that the sync in Close covered the data written while the thread was still
  // running.
  fs->Crash();
  EXPECT_EQ(fs->Contents("/db/t.dat")->substr(3 * 4096, 4), "TEST");
}

TEST_F(FlushThreadTest, ACommitWhileTheThreadSyncsTheFileQueuesItAgain) {
  if (!qrSyncPointsCompiled) GTEST_SKIP() << "sync points are compiled out of this build";
  auto f = OpenFile("/db/t.dat");
  f->SetFlushThread(thread.get());
  Commit(*f, 3);
  {
    // The thread has taken the file out of its queue and is about to sync it.
    TqrSyncPointGate gate("flush-sync");
    // Set directly and not through At, which would wait for further passes of a thread that is now
    // held at the gate.
    clock->Set(500);
    ASSERT_TRUE(gate.WaitReached(10000));
    EXPECT_EQ(thread->QueuedCount(), 0u);
    // The commit goes through while the thread is held. It must enter the queue again, because the
    // file was already taken out for the earlier commit.
    Commit(*f, 4);  // a session's commit meanwhile
    EXPECT_EQ(thread->QueuedCount(), 1u);
    EXPECT_EQ(Count(Sim::kSync), 0u);
  }
  // The file queued again is synced once more in the same pass, before the
  // thread sleeps: the second commit is not left to the periodic tick.
  ASSERT_TRUE(WaitFor([&] { return Count(Sim::kSync) == 2 && thread->QueuedCount() == 0; }));
  fs->Crash();
  EXPECT_EQ(fs->Contents("/db/t.dat")->substr(3 * 4096, 4), "TEST");
  EXPECT_EQ(fs->Contents("/db/t.dat")->substr(4 * 4096, 4), "TEST");
}

TEST(FlushThread, SystemClockFlushesWithinGenerousBounds) {
  auto fs = std::make_shared<Sim>();
  auto previous = qrSetFileSystem(fs);
  // Held in an optional so that the test can end the engine itself, check that the thread is gone,
  // and only then restore the file system.
  std::optional<EngineStartup> engine(std::in_place, kAllSubsystems);
  ASSERT_NE(qrGetFlushThread(), nullptr);
  {
    // Gets no flush thread of its own, so its commit goes to the one the engine started. The inner
    // scope frees the file before the engine stops.
    qrOwned<TqrSystemFile> f(static_cast<TqrSystemFile*>(qrCreateFileObject(true, "/db/t.dat", nullptr)));
    f->Open(2, 0, true, false);
    TestBlock b(3);
    f->AddPendingBlock(&b);
    f->PrepareWrite();
    f->WritePending(false);
    auto syncs = [&] {
      size_t n = 0;
      for (auto& op : fs->Log()) n += op.op == Sim::kSync;
      return n;
    };
    // The real delay is about half a second; the limit of ten seconds leaves room for a slow
    // machine.
    EXPECT_TRUE(WaitFor([&] { return syncs() == 1; }, 10000));
  }
  engine.reset();
  EXPECT_EQ(qrGetFlushThread(), nullptr);
  qrSetFileSystem(previous);
}

// --- opening and closing -----------------------------------------------------------------------

TEST_F(OnSimulation, OpenErrorsAreRememberedUntilClose) {
  qrOwned<TqrBaseFile> f(qrCreateFileObject(true, "/db/missing.dat", nullptr));
  const std::string text = "INTERNAL: File could not be opened [/db/missing.dat, error 2, No such file or directory]";
  // Opening without the create flag, so a missing file is an error.
  EqrBaseException e = CatchEngineError([&] { f->Open(2, 0, false, false); });
  EXPECT_EQ(e.ErrorCode, 9221);
  EXPECT_EQ(e.ErrorMsg, text);
  EXPECT_EQ(e.OSError, ENOENT);
  char buf[4];
  // The read repeats the failure of the open, text included, and not the plain error for a file
  // that is not open, which appears only after Close below.
  e = CatchEngineError([&] { f->ReadAt(4, buf, 0); });
  EXPECT_EQ(e.ErrorCode, 9221);
  EXPECT_EQ(e.ErrorMsg, text);
  f->Close();  // clears the remembered error
  e = CatchEngineError([&] { f->ReadAt(4, buf, 0); });
  EXPECT_EQ(e.ErrorCode, 15360);
  // With no open handle and no remembered error, there is nothing to close, and that is an error
  // too.
  EXPECT_EQ(CatchEngineError([&] { f->Close(); }).ErrorCode, 15360);
}

TEST_F(OnSimulation, ASecondOpenOfAFileInUseIsRefused) {
  auto f = OpenFile("/db/t.dat");
  EXPECT_EQ(CatchEngineError([&] { f->Open(2, 0, false, false); }).ErrorCode, 15360);  // already open
  qrOwned<TqrBaseFile> g(qrCreateFileObject(true, "/db/t.dat", nullptr));
  // Refused even for reading, because the first object opened the file exclusively.
  EqrBaseException e = CatchEngineError([&] { g->Open(0, 1, false, false); });
  EXPECT_EQ(e.ErrorCode, 9221);
  EXPECT_EQ(e.ErrorMsg, "INTERNAL: File could not be opened [/db/t.dat, error 16, Device or resource busy]");
  qrOwned<TqrBaseFile> unnamed(qrCreateFileObject(true, "", nullptr));
  // Cleared after creation, so that Open itself has to notice the missing name; the create flag
  // does not help.
  unnamed->FileName.clear();
  EXPECT_EQ(CatchEngineError([&] { unnamed->Open(2, 0, true, false); }).ErrorCode, 15360);
}

TEST_F(OnSimulation, AReadOnlyFileOpensForReadingAndRefusesWrites) {
  // Creates the file and frees the object at once, which closes it, so that it can be marked
  // read-only and opened again.
  OpenFile("/db/ro.dat").reset();
  ASSERT_EQ(fs->SetReadOnly("/db/ro.dat", true), 0);
  qrOwned<TqrBaseFile> f(qrCreateFileObject(true, "/db/ro.dat", nullptr));
  f->Open(2, 0, false, false);
  // Write access was asked for, but the open succeeded with reading only, and OpenAccess tells the
  // caller so.
  EXPECT_EQ(f->OpenAccess, 0);
  EqrBaseException e = CatchEngineError([&] { f->WriteAtExact(4, "abcd", 0); });
  EXPECT_EQ(e.ErrorCode, 9218);
  EXPECT_EQ(e.ErrorMsg, "INTERNAL: Error when writing to file [/db/ro.dat, error 9, Bad file descriptor]");
}

TEST_F(OnSimulation, SequentialTransfersContinueWhereTheLastEnded) {
  auto f = OpenFile("/db/j");
  f->WriteExact(3, "abc");
  f->WriteExact(3, "def");
  EXPECT_EQ(f->Position(), 6u);
  char buf[8] = {};
  // A transfer at a given offset moves the position as well: after two bytes from 0 the next
  // sequential read starts at 2 and gives "cd".
  f->ReadAtExact(2, buf, 0);
  f->ReadExact(2, buf + 2);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(f->Read(8, buf), 2u);  // only "ef" is left
  // At the end of the file a plain read reports zero bytes; only the exact form turns the shortage
  // into an error.
  EXPECT_EQ(f->Read(8, buf), 0u);
  EqrBaseException e = CatchEngineError([&] { f->ReadExact(1, buf); });
  EXPECT_EQ(e.ErrorCode, 9217);
  EXPECT_EQ(e.ErrorMsg, "INTERNAL: Could not read exact number of bytes from file [/db/j, 1 bytes]");
  EXPECT_EQ(f->GetSize(), 6u);
  EXPECT_EQ(f->GetSizeDirect(), 6u);
}

TEST_F(OnSimulation, MaximumFileSizeComesFromTheFileSystem) {
  fs->SetMaxFileSize(4294967294ull);
  auto f = OpenFile("/db/t.dat");
  EXPECT_EQ(f->GetMaxFileSize(), 4294967294ull);
  // The limit can also be asked for by path, without a file object.
  EXPECT_EQ(qrGetMaxFileSize("/db/other.dat"), 4294967294ull);
  fs->SetMaxFileSize(0);  // a CD-ROM volume
  EXPECT_EQ(f->GetMaxFileSize(), 0u);
}

// --- file handling -------------------------------------------------------------------------------

TEST(FileHandling, JoinAndFullNames) {
  EXPECT_EQ(qrJoinPath("/db", "t.dat"), "/db/t.dat");
  EXPECT_EQ(qrJoinPath("/db/", "t.dat"), "/db/t.dat");
  EXPECT_EQ(qrJoinPath("", "t.dat"), "t.dat");
  EXPECT_EQ(qrJoinFileExtension("t", "idx"), "t.idx");
  qrOwned<TqrBaseFile> f(qrCreateFileObject(true, "/db/sub/../t.dat", nullptr));
  EXPECT_EQ(f->FileName, "/db/sub/../t.dat");
  // The folder is resolved, so "sub/.." drops out, while FileName keeps the text it was given.
  EXPECT_EQ(f->Folder, "/db/");
  // Blanks around the name are trimmed before it is joined to the folder; a name that is already
  // absolute, as below, is kept.
  EXPECT_EQ(f->GetFullFileName("  j.n$2 "), "/db/j.n$2");
  EXPECT_EQ(f->GetFullFileName("/other/x"), "/other/x");
  // A relative name still gets an absolute folder, and no file needs to be opened for that.
  qrOwned<TqrBaseFile> rel(qrCreateFileObject(false, "t.dat", nullptr));
  EXPECT_EQ(rel->Folder.front(), '/');
  EXPECT_EQ(rel->Folder.back(), '/');
}

TEST_F(OnSimulation, DeleteAndRenameAreDurableOrRaiseTheirCodes) {
  OpenFile("/db/a").reset();
  qrRenameFile("/db/a", "/db/b");
  // The test syncs nothing itself, so the new name outlasts the crash only if the rename made
  // itself durable. The delete below is tested the same way.
  fs->Crash();
  FileStatus st;
  EXPECT_EQ(fs->Stat("/db/b", &st), 0);
  qrDeleteFile("/db/b");
  fs->Crash();
  EXPECT_EQ(fs->Stat("/db/b", &st), ENOENT);

  EqrBaseException e = CatchEngineError([] { qrDeleteFile("/db/b"); });
  EXPECT_EQ(e.ErrorCode, 15393);
  EXPECT_EQ(e.OSError, ENOENT);
  EXPECT_EQ(e.Details.Values("Action"), "DeleteFile (\"/db/b\")");
  EXPECT_NE(e.ErrorMsg.find("No such file or directory"), std::string::npos);
  OpenFile("/db/c").reset();
  OpenFile("/db/d").reset();
  // An existing target is not replaced: the rename fails and both names are reported in the
  // details.
  e = CatchEngineError([] { qrRenameFile("/db/c", "/db/d"); });
  EXPECT_EQ(e.ErrorCode, 15394);
  EXPECT_EQ(e.OSError, EEXIST);
  EXPECT_EQ(e.Details.Values("Action"), "RenameFile (from \"/db/c\" to \"/db/d\")");
}

// --- real files ----------------------------------------------------------------------------------

namespace {

struct OnDisk : ::testing::Test {
  qrOwned<TqrBaseFile> Make(const std::string& name) {
    // The system's own file system is used here, in a folder made for the test.
    return qrOwned<TqrBaseFile>(qrCreateFileObject(true, temp.path + "/" + name, nullptr));
  }
  TempFolder temp;
};

}  // namespace

TEST_F(OnDisk, OpenReadAndWriteErrorsCarryTheirCodesAndTexts) {
  auto f = Make("t.dat");
  std::string path = f->FileName;
  EqrBaseException e = CatchEngineError([&] { f->Open(2, 0, false, false); });
  EXPECT_EQ(e.ErrorCode, 9221);
  EXPECT_EQ(e.ErrorMsg, "INTERNAL: File could not be opened [" + path + ", error 2, No such file or directory]");
  // Clears the remembered error of the failed open before the same object is used to create the
  // file.
  f->Close();
  f->Open(2, 0, true, false);
  std::vector<uint8_t> block(4096, 7);
  f->WriteBlock(4096, block.data(), 0);
  std::vector<uint8_t> back(8192);
  // A short read is a normal result here, with the number of bytes found; the exact form below
  // treats the same shortage as an error.
  EXPECT_EQ(f->ReadAt(8192, back.data(), 0), 4096u);
  e = CatchEngineError([&] { f->ReadAtExact(8192, back.data(), 0); });
  EXPECT_EQ(e.ErrorCode, 9217);
  EXPECT_EQ(e.ErrorMsg, "INTERNAL: Could not read exact number of bytes from file [" + path + ", 8192 bytes]");

  auto g = Make("t.dat");
  e = CatchEngineError([&] { g->Open(0, 1, false, false); });
  EXPECT_EQ(e.ErrorCode, 9221);
  EXPECT_EQ(e.ErrorMsg, "INTERNAL: File could not be opened [" + path + ", error 16, Device or resource busy]");
  f->Close();
  // The second object's open had failed, so this only clears its error; the open that follows
  // succeeds because the first object has let go of the file.
  g->Close();
  g->Open(0, 1, false, false);  // free again
  g->Close();
}

TEST_F(OnDisk, AWriteCutShortByTheFileSizeLimitFails) {
  auto f = Make("t.dat");
  std::string path = f->FileName;
  // The limit cannot be raised again by an ordinary process, so it is set in a child and the test
  // process keeps its own.
  pid_t child = fork();
  if (child == 0) {
    // By default this signal ends the process. Ignored, it leaves the write to fail with error 27,
    // which is the path under test.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {6000, 6000};
    setrlimit(RLIMIT_FSIZE, &lim);
    const EqrBaseException e = CatchEngineError([&] {
      f->Open(2, 0, true, false);
      // 8192 bytes against a limit of 6000: the system can take only the first part, and the rest
      // has to surface as an error.
      std::vector<uint8_t> data(8192, 1);
      f->WriteAtExact(8192, data.data(), 0);
    });
    const bool expected = e.ErrorCode == 9218 &&
                          e.ErrorMsg == "INTERNAL: Error when writing to file [" + path + ", error 27, File too large]";
    // Failed expectations in a child would not reach the test's result, so the exit status carries
    // it. _exit also skips destructors, which would otherwise act on the folder the parent still
    // uses.
    _exit(expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(OnDisk, AnotherProcessCannotOpenATableFileInUse) {
  auto f = Make("t.dat");
  f->Open(2, 2, true, false);  // others may only read
  std::string path = f->FileName;
  pid_t child = fork();
  if (child == 0) {
    // Exit status for the parent: 0 as expected, 1 admitted for writing, 2 refused with some other
    // error, 3 refused for reading.
    int code = 0;
    qrOwned<TqrBaseFile> g(qrCreateFileObject(true, path, nullptr));
    const EqrBaseException e = CatchEngineError([&] { g->Open(2, 1, false, false); });
    if (e.ErrorCode == 0)
      code = 1;  // admitted for writing
    else if (e.ErrorCode != 9221 || e.ErrorMsg.find("Device or resource busy") == std::string::npos)
      code = 2;
    // Clears the refused open, or reports that nothing was open, so it stands outside the handler
    // below and must follow a failure.
    g->Close();
    try {
      g->Open(0, 1, false, false);  // reading is allowed
      g->Close();
    } catch (...) {
      code = 3;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The system may move fewer bytes than asked without an error number; the exact calls must still
// fail, with a text that gives the size instead.
TEST(SystemFile, ShortTransfersWithoutAReasonStillFail) {
  auto halfway = std::make_shared<HookedFileSystem>();
  halfway->halfway = true;
  auto previous = qrSetFileSystem(halfway);
  {
    qrOwned<TqrBaseFile> f(qrCreateFileObject(true, "/db/t.dat", nullptr));
    f->Open(2, 0, true, false);
    char buf[16] = {};
    EqrBaseException e = CatchEngineError([&] { f->WriteAtExact(16, buf, 0); });
    EXPECT_EQ(e.ErrorCode, 9218);
    EXPECT_EQ(e.ErrorMsg, "INTERNAL: Could not write exact number of bytes to file [/db/t.dat, 16 bytes]");
    // Only 8 of the 16 bytes were stored, and of the 8 asked for here half arrive.
    e = CatchEngineError([&] { f->ReadAtExact(8, buf, 0); });
    EXPECT_EQ(e.ErrorCode, 9217);
    EXPECT_EQ(e.ErrorMsg, "INTERNAL: Could not read exact number of bytes from file [/db/t.dat, 8 bytes]");
  }
  qrSetFileSystem(previous);
}

// --- read-ahead --------------------------------------------------------------------------

// A walk with read-ahead on loads runs of blocks with one read each, yet
// every load returns the file's bytes: a write in the middle of the window
// is seen, a load out of order still gets its block, a read error still
// fails the load, and with read-ahead off each load is one read again.
TEST_F(OnSimulation, ReadAheadLoadsRunsOfBlocksAndNeverServesStaleBytes) {
  auto f = OpenFile("/db/ahead");
  const uint32_t size = f->GetBlockSize();
  constexpr uint32_t kBlocks = 300;
  std::vector<uint8_t> block(size);
  // Puts the block number in the first four bytes and the tag in the rest, so a load can tell a
  // wrong block from an old version of the right one.
  auto stamp = [&](uint32_t n, uint32_t tag) {
    std::fill(block.begin(), block.end(), static_cast<uint8_t>(tag));
    qrPutLE32(block.data(), n);
    f->WriteAtExact(size, block.data(), uint64_t{n} * size);
  };
  for (uint32_t n = 0; n < kBlocks; ++n) stamp(n, 1);
  std::vector<uint8_t> image(size);
  // Checks the number and returns the last byte, which is the tag the block was last written with.
  auto load = [&](uint32_t n) {
    f->LoadCacheBlock(n, image.data());
    EXPECT_EQ(qrGetLE32(image.data()), n);
    return image[size - 1];
  };
  fs->ClearLog();
  f->SetReadAhead(true);
  for (uint32_t n = 1; n <= 100; ++n) EXPECT_EQ(load(n), 1);
  // The write goes straight to the file, so a window read earlier must not serve its old copy of
  // block 120.
  stamp(120, 2);  // a commit writes a block the window may hold
  for (uint32_t n = 101; n < kBlocks; ++n) EXPECT_EQ(load(n), n == 120 ? 2 : 1) << n;
  EXPECT_EQ(load(7), 1);  // out of order
  EXPECT_EQ(load(250), 1);
  // 100 + 199 + 2 = 301 loads must take fewer than 300 / 8 = 37 reads, a bound that one read per
  // block would far exceed.
  EXPECT_LT(Count(Sim::kRead), size_t{kBlocks / 8});
  // A failed window read fails the load with the read's code.
  for (uint32_t n = 10; n < 13; ++n) (void)load(n);
  fs->InjectFault(1, EIO, Sim::OpMask(Sim::kRead));
  EqrBaseException e = CatchEngineError([&] {
    // The window may still hold blocks read before the error was set, so the failure shows only at
    // the next real read; the walk is long enough to reach it.
    for (uint32_t n = 13; n < 200; ++n) (void)load(n);
  });
  EXPECT_EQ(e.ErrorCode, qrErrReadFailure);
  fs->ClearFaults();
  f->SetReadAhead(false);
  fs->ClearLog();
  for (uint32_t n = 1; n <= 20; ++n) (void)load(n);
  EXPECT_EQ(Count(Sim::kRead), 20u);
}
