#include "foundation/crc32c.h"
#include "foundation/little_endian.h"
#include "startup/engine_startup.h"
#include "storage/failed_folders.h"
#include "storage/posix_file_system.h"
#include "storage/qrseEncryptionEngineBlowfishRC4.h"
#include "storage/qrseJournalEngine.h"
#include "storage/qrsrBufferManager.h"
#include "storage/qrsrFileHandling.h"
#include "storage/simulated_file_system.h"
#include "tests/storage/storage_test_util.h"
#include "tests/support/engine_errors.h"
#include "tests/support/fuzz_scale.h"
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

constexpr uint32_t kTableSignature = qrSignature("TJR2");
constexpr const char* kFolder = "/db";
constexpr uint32_t kBlock = 4096;

// The smallest table format: recovery needs a registered signature.
class JournalTestFormat : public TqrBaseFileHeaderAccessFactory {
  QR_CLASS(JournalTestFormat, TqrBaseFileHeaderAccessFactory)
 public:
  using TqrBaseFileHeaderAccessFactory::TqrBaseFileHeaderAccessFactory;
  static uint32_t ClassBlockOverhead() { return 0; }
  const ClassInfo& GetAccessClass() const override { return TqrCommonFileHeaderAccess::StaticClass(); }
  TqrBaseFileHeaderAccess* CreateAccess(TqrBaseTransaction*, bool, TqrBlockAccess*) override { return nullptr; }
  void VerifyBlock(const uint8_t*, uint32_t, int32_t) override {}
  void VerifyImage(const uint8_t*, uint32_t) override {}
  int32_t GetOwner(const uint8_t*) const override { return 0; }
  uint8_t* GetEncryptionSection(uint8_t*) const override { return nullptr; }
  uint32_t GetBlockOverhead() const override { return 0; }
};

using Image = std::vector<uint8_t>;

// Block n of a table at a version: a header for block 0 (signature, size
// code, block count), else the own number and a pattern.
Image TableBlock(uint32_t n, uint32_t version, uint32_t blockCount) {
  Image b(kBlock);
  for (uint32_t i = 16; i < kBlock; ++i) b[i] = uint8_t(n * 31 + version * 7 + i);
  qrPutLE32(b.data() + 4, n);
  qrPutLE32(b.data() + 8, version);
  if (n == 0) {
    qrPutLE32(b.data(), kTableSignature);
    b[16] = 0;
    qrPutLE32(b.data() + 32, blockCount);
  }
  return b;
}

std::string TableName(int i) { return std::string(kFolder) + "/t" + std::to_string(i) + ".dat"; }

// Three files with 21, 19 and 20 blocks; a transaction that changes 40 of
// their blocks (every header among them) and appends 10.
struct Scenario {
  static constexpr uint32_t kOldCounts[3] = {21, 19, 20};
  static constexpr uint32_t kAppended[3] = {4, 3, 3};
  static constexpr uint32_t kChanged[3] = {14, 13, 13};

  // The i-th changed block of file f: the header, then distinct data blocks.
  static uint32_t ChangedBlock(int f, uint32_t i) { return i == 0 ? 0 : 1 + (i * 7) % (kOldCounts[f] - 1); }
  static bool Changed(int f, uint32_t n) {
    for (uint32_t i = 0; i < kChanged[f]; ++i)
      if (ChangedBlock(f, i) == n) return true;
    return false;
  }

  void CreateFiles(FileSystem& fs) {
    for (int f = 0; f < 3; ++f) {
      FileOpenMode m;
      m.create = true;
      std::unique_ptr<FileHandle> h;
      ASSERT_EQ(fs.Open(TableName(f), m, &h), 0);
      for (uint32_t n = 0; n < kOldCounts[f]; ++n) {
        Image b = TableBlock(n, 1, kOldCounts[f]);
        ASSERT_EQ(h->WriteAt(b.data(), kBlock, uint64_t{n} * kBlock).bytes, kBlock);
      }
      ASSERT_EQ(h->Sync(), 0);
      ASSERT_EQ(h->Close(), 0);
    }
  }

  void OpenFiles() {
    for (int f = 0; f < 3; ++f) {
      files[f].reset(qrCreateFileObject(true, TableName(f), nullptr));
      files[f]->Open(2, 0, false, false);
    }
  }

  // The transaction, at version `version` over version `version - 1`.
  std::vector<TqrJournalEntry> Entries(uint32_t version = 2) {
    images.clear();
    std::vector<TqrJournalEntry> entries;
    for (int f = 0; f < 3; ++f) {
      const uint32_t newCount = kOldCounts[f] + kAppended[f];
      for (uint32_t i = 0; i < kChanged[f]; ++i) {
        const uint32_t n = ChangedBlock(f, i);
        images.push_back(TableBlock(n, version - 1, kOldCounts[f]));
        const uint8_t* prior = images.back().data();
        images.push_back(TableBlock(n, version, newCount));
        entries.push_back({files[f].get(), n, prior, images.back().data()});
      }
      for (uint32_t n = kOldCounts[f]; n < newCount; ++n) {
        images.push_back(TableBlock(n, version, newCount));
        entries.push_back({files[f].get(), n, nullptr, images.back().data()});
      }
    }
    return entries;
  }

  // 1 when every file holds exactly the versions `version` wrote, 0 when
  // every file is as before, -1 for anything else (a mix, a torn block).
  static int Outcome(SimulatedFileSystem& fs) {
    int result = -2;
    for (int f = 0; f < 3; ++f) {
      auto data = fs.Contents(TableName(f));
      if (!data || data->size() < kBlock) return -1;
      const uint32_t count = qrGetLE32(reinterpret_cast<const uint8_t*>(data->data()) + 32);
      int state;
      if (count == kOldCounts[f]) state = 0;
      else if (count == kOldCounts[f] + kAppended[f]) state = 1;
      else return -1;
      if (data->size() < uint64_t{count} * kBlock) return -1;
      // Every block exactly at the version the state gives it.
      for (uint32_t n = 0; n < count; ++n) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(data->data()) + uint64_t{n} * kBlock;
        const uint32_t v = state == 1 && (n >= kOldCounts[f] || Changed(f, n)) ? 2 : 1;
        if (std::memcmp(b, TableBlock(n, v, count).data(), kBlock) != 0) return -1;
      }
      if (result == -2) result = state;
      else if (result != state) return -1;
    }
    return result;
  }

  qrOwned<TqrBaseFile> files[3];
  std::vector<Image> images;
};

bool HasJournal(FileSystem& fs, const std::string& folder = kFolder) {
  std::vector<std::string> names;
  EXPECT_EQ(fs.ListDirectory(folder, &names), 0);
  for (const auto& n : names)
    if (n.size() > 4 && n.substr(n.size() - 4) == ".n$2") return true;
  return false;
}

const ClassInfo& ClassOfKind(uint32_t kind) {
  return kind == 0 ? Tqr1xJournalEngine::StaticClass()
         : kind == 1 ? Tqr1xCommitJournalEngine::StaticClass()
                     : Tqr1xRollbackJournalEngine::StaticClass();
}

qrOwned<TqrBaseJournalEngine> NewJournal(uint32_t kind, uint32_t number) {
  qrOwned<TqrBaseJournalEngine> j(static_cast<TqrBaseJournalEngine*>(ClassOfKind(kind).factory()));
  j->Create(qrJournalFileName(kFolder, number));
  return j;
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterHeaderFormat(qrHeaderFormatClassOf<JournalTestFormat>(), kTableSignature);
    Fresh();
  }
  void TearDown() override {
    scenario = Scenario();
    qrSetFileSystem(nullptr);
    UnregisterHeaderFormat(qrHeaderFormatClassOf<JournalTestFormat>());
  }
  void Fresh() {
    scenario = Scenario();
    sim = std::make_shared<SimulatedFileSystem>();
    qrSetFileSystem(sim);
    scenario.CreateFiles(*sim);
    scenario.OpenFiles();
  }
  // Ends the "process": every object goes, then the power.
  void Crash(bool randomly, uint64_t seed) {
    scenario = Scenario();
    sim->ClearFaults();
    if (randomly) sim->CrashRandomly(seed);
    else sim->Crash();
  }
  void PutFile(const std::string& name, const std::string& bytes) {
    FileOpenMode m;
    m.create = true;
    std::unique_ptr<FileHandle> h;
    ASSERT_EQ(sim->Open(name, m, &h), 0);
    ASSERT_EQ(h->WriteAt(bytes.data(), bytes.size(), 0).bytes, bytes.size());
    ASSERT_EQ(h->Sync(), 0);
  }
  // Runs commit once to count its operations, then once per operation with
  // a fault there: an error, then a crash that drops (mode 0) or tears
  // (mode 1) what was not synced, or the power cut during the operation
  // (mode 2) and again during the first recovery.  Recovery must leave the
  // files all old or all new (all new once the commit returned) and no
  // journal; outcomes counts the two.
  void EveryPowerCut(uint32_t kind, uint32_t recovering, int modes,
                     const std::function<void(TqrBaseJournalEngine&)>& commit, int outcomes[2]) {
    Fresh();
    sim->ClearLog();
    {
      auto j = NewJournal(kind, 2);
      commit(*j);
    }
    ASSERT_EQ(Scenario::Outcome(*sim), 1);
    const size_t operations = sim->Log().size();
    for (int mode = 0; mode < modes; ++mode) {
      for (size_t point = 0; point <= operations; ++point) {
        const uint64_t seed = point * 7919 + kind * 31 + mode;
        SCOPED_TRACE("kind " + std::to_string(kind) + " point " + std::to_string(point) + " mode " +
                     std::to_string(mode));
        Fresh();
        sim->ClearLog();
        if (point < operations) {
          if (mode == 2) sim->CutPower(point + 1, seed);
          else sim->InjectFault(point + 1, EIO, SimulatedFileSystem::kAllOps, true);
        }
        bool returned = true;
        {
          auto j = NewJournal(kind, 2);
          try {
            commit(*j);
          } catch (const EqrBaseException&) {
            returned = false;
          }
        }
        Crash(mode != 0, seed);
        if (mode == 2) {
          sim->CutPower(1 + seed % 40, seed + 1);
          try {
            qrRecoverJournals(kFolder, recovering);
          } catch (const EqrBaseException&) {
          }
          Crash(true, seed + 2);
        }
        qrRecoverJournals(kFolder, recovering);
        const int outcome = Scenario::Outcome(*sim);
        ASSERT_GE(outcome, 0);
        if (returned) {
          EXPECT_EQ(outcome, 1);
        }
        ++outcomes[outcome];
        EXPECT_FALSE(HasJournal(*sim));
      }
    }
  }
  // A complete journal whose commit never reached the tables.
  void LeaveCompleteJournal(uint32_t kind, uint32_t number) {
    auto entries = scenario.Entries();
    auto j = NewJournal(kind, number);
    j->BeginWrite(entries);
    for (auto& e : entries) j->WriteBlock(e);
    j->EndWrite();
  }

  std::shared_ptr<SimulatedFileSystem> sim;
  Scenario scenario;
};

TEST_F(Journal, CommitWritesEveryFileAndLeavesNoJournal) {
  auto j = NewJournal(2, 1);
  qrCommitJournalled(*j, scenario.Entries());
  EXPECT_FALSE(HasJournal(*sim));
  EXPECT_EQ(Scenario::Outcome(*sim), 1);
}

TEST_F(Journal, CommitFollowsTheDurableOrder) {
  auto j = NewJournal(2, 5);
  sim->ClearLog();
  qrCommitJournalled(*j, scenario.Entries());
  // The operations on the journal and the folder, with the first table write
  // and the last table sync placed among them.
  std::vector<std::string> steps;
  bool tableWritten = false;
  size_t tableSyncs = 0;
  for (const auto& op : sim->Log()) {
    const bool journal = op.path == "/db/5.n$2";
    if (op.op == SimulatedFileSystem::kWrite && !journal && !tableWritten) {
      steps.push_back("table write");
      tableWritten = true;
    } else if (op.op == SimulatedFileSystem::kSync && !journal) {
      if (++tableSyncs == 3) steps.push_back("tables synced");
    } else if (op.op == SimulatedFileSystem::kWrite && journal && op.offset == 0) {
      steps.push_back("header");
    } else if (op.op == SimulatedFileSystem::kSync && journal) {
      steps.push_back("journal sync");
    } else if (op.op == SimulatedFileSystem::kSyncDirectory) {
      steps.push_back("folder sync");
    } else if (op.op == SimulatedFileSystem::kRemove) {
      steps.push_back("remove");
    } else if (op.op == SimulatedFileSystem::kOpen && journal) {
      steps.push_back("create");
    }
  }
  // One folder sync (the journal's creation), one write and one sync of the
  // whole journal, then the tables; the removal waits for a later folder
  // sync.
  const std::vector<std::string> expected = {"create",      "folder sync",   "header", "journal sync",
                                             "table write", "tables synced", "remove"};
  EXPECT_EQ(steps, expected);
}

TEST_F(Journal, RollbackKindJournalsOnlyBlocksThatExisted) {
  auto j = NewJournal(2, 1);
  auto entries = scenario.Entries();
  j->BeginWrite(entries);
  for (auto& e : entries) j->WriteBlock(e);
  j->EndWrite();
  auto data = sim->Contents("/db/1.n$2");
  ASSERT_TRUE(data);
  // 40 prior images, none for the 10 appended blocks; then per file the
  // blocks written (14 + 4, 13 + 3, 13 + 3) and the mark.
  const size_t records = qrJournalHeaderSize + 40 * (qrJournalRecordSize + kBlock);
  ASSERT_EQ(data->size(), records + 3 * qrJournalRecordSize + 50 * 8 + qrJournalMarkSize);
  const uint8_t* d = reinterpret_cast<const uint8_t*>(data->data());
  EXPECT_EQ(std::string(data->data(), 4), "QRJH");
  EXPECT_EQ(qrGetLE32(d + 4), qrJournalMarked);
  EXPECT_EQ(qrGetLE32(d + 8), 2u);
  const uint8_t* r = d + qrJournalHeaderSize;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r), 4), "QRJR");
  EXPECT_EQ(qrGetLE32(r + 4), 0u);
  EXPECT_EQ(r[8], 0);
  EXPECT_EQ(r[9], 255);
  // The name inside the folder, so that the folder recovers wherever it is.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 13), r[12]), "t0.dat");
  EXPECT_EQ(std::memcmp(r + qrJournalRecordSize, TableBlock(0, 1, 21).data(), kBlock), 0);
  // The blocks written to t0: the header first, with the CRC of its new image.
  const uint8_t* w = d + records;
  EXPECT_EQ(w[9], qrJournalWrittenBlocks);
  EXPECT_EQ(qrGetLE32(w + 4), 18u);
  EXPECT_EQ(qrGetLE32(w + qrJournalRecordSize), 0u);
  EXPECT_EQ(qrGetLE32(w + qrJournalRecordSize + 4), qrCrc32c(TableBlock(0, 2, 25).data(), kBlock));
  const uint8_t* mark = d + data->size() - qrJournalMarkSize;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mark), 4), "QRJM");
  EXPECT_EQ(qrGetLE32(mark + 4), 43u);
  EXPECT_EQ(qrGetLE64(mark + 8), 1u);
  EXPECT_EQ(qrGetLE64(mark + 16), data->size() - qrJournalMarkSize);
  EXPECT_EQ(qrGetLE32(mark + 24), qrCrc32c(d, data->size() - qrJournalMarkSize));
}

// Power goes at every operation of the commit in turn: either every later
// operation fails and the crash drops (or tears) what was not durable, or the
// power goes during the operation itself, which then reaches the disk in part
// (a sync some of what it flushed, a write-through write some sectors).
// Recovery must leave all three files entirely old or entirely new, and so
// must a second recovery after the power went during the first.
TEST_F(Journal, PowerLossAtAnyPointGivesAllOldOrAllNew) {
  for (uint32_t kind : {2u, 1u, 0u}) {
    int outcomes[2] = {0, 0};
    EveryPowerCut(kind, kind == 1 ? 1 : 2, kind == 2 ? 3 : 1,
                  [&](TqrBaseJournalEngine& j) { qrCommitJournalled(j, scenario.Entries()); }, outcomes);
    EXPECT_GT(outcomes[0], 0) << "kind " << kind;
    EXPECT_GT(outcomes[1], 0) << "kind " << kind;
  }
}

// A commit whose process died once the tables were written, before they
// were flushed: the journal is complete and every new block sits in the
// page cache only.  The recovery that finds the commit whole deletes the
// journal, so the blocks must be on the disk first: a power cut right after
// it keeps the whole new tables, and one during it leaves old or new tables
// (the next recovery finishing the work) and no journal, never a torn mix.
TEST_F(Journal, ARecoveryThatKeepsAFinishedCommitFlushesItBeforeTheJournalGoes) {
  const auto killAfterTablesWritten = [&] {
    Fresh();
    struct Written {
      std::string file;
      uint32_t block;
      Image image;
    };
    std::vector<Written> written;
    {
      auto entries = scenario.Entries();
      auto j = NewJournal(2, 2);
      j->BeginWrite(entries);
      for (auto& e : entries) j->WriteBlock(e);
      j->EndWrite();
      for (auto& e : entries) {
        int f = 0;
        while (scenario.files[f].get() != e.File) ++f;
        written.push_back({TableName(f), e.BlockNumber, Image(e.NewImage, e.NewImage + kBlock)});
      }
    }
    scenario = Scenario();
    for (const Written& w : written) {
      FileOpenMode m;
      m.access = 2;
      std::unique_ptr<FileHandle> h;
      ASSERT_EQ(sim->Open(w.file, m, &h), 0);
      ASSERT_EQ(h->WriteAt(w.image.data(), kBlock, uint64_t{w.block} * kBlock).bytes, kBlock);
      ASSERT_EQ(h->Close(), 0);
    }
    ASSERT_EQ(Scenario::Outcome(*sim), 1);  // as the page cache shows it
    sim->ClearLog();
  };
  // A power cut once the recovery is over.
  for (int seed = 1; seed <= FuzzRounds(8); ++seed) {
    SCOPED_TRACE("cut after recovery, seed " + std::to_string(seed));
    killAfterTablesWritten();
    auto report = qrRecoverJournals(kFolder, 2);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].Action, "deleted finished journal");
    sim->CrashRandomly(static_cast<uint64_t>(seed));
    EXPECT_EQ(Scenario::Outcome(*sim), 1);
    EXPECT_FALSE(HasJournal(*sim));
  }
  // A power cut at every operation of the recovery; the next one finishes.
  killAfterTablesWritten();
  (void)qrRecoverJournals(kFolder, 2);
  const uint64_t ops = sim->Log().size();
  int outcomes[2] = {0, 0};
  for (uint64_t k = 1; k <= ops; ++k) {
    SCOPED_TRACE("cut at operation " + std::to_string(k) + " of " + std::to_string(ops));
    killAfterTablesWritten();
    sim->CutPower(k, k);
    try {
      (void)qrRecoverJournals(kFolder, 2);
    } catch (const EqrBaseException&) {
    }
    sim->CrashRandomly(k + 1);
    (void)qrRecoverJournals(kFolder, 2);
    const int outcome = Scenario::Outcome(*sim);
    ASSERT_GE(outcome, 0);
    ++outcomes[outcome];
    EXPECT_FALSE(HasJournal(*sim));
  }
  EXPECT_GT(outcomes[1], 0);  // some cuts came once the blocks were on the disk
}

// Two commits of block 3 whose journals both come back after the power
// went (their removals never reached the disk): the later one stays, and so
// does the first when only it comes back.
TEST_F(Journal, JournalsThatComeBackNeverUndoTheirCommits) {
  for (bool both : {true, false}) {
    Fresh();
    Image h1 = TableBlock(0, 1, 21), h2 = TableBlock(0, 2, 21), h3 = TableBlock(0, 3, 21);
    Image v1 = TableBlock(3, 1, 21), v2 = TableBlock(3, 2, 21), v3 = TableBlock(3, 3, 21);
    {
      auto j = NewJournal(2, 2);
      qrCommitJournalled(*j, {{scenario.files[0].get(), 0, h1.data(), h2.data()},
                              {scenario.files[0].get(), 3, v1.data(), v2.data()}});
    }
    if (both) {
      auto j = NewJournal(2, 3);
      qrCommitJournalled(*j, {{scenario.files[0].get(), 0, h2.data(), h3.data()},
                              {scenario.files[0].get(), 3, v2.data(), v3.data()}});
    }
    Crash(false, 0);
    ASSERT_TRUE(HasJournal(*sim));
    auto report = qrRecoverJournals(kFolder, 2);
    for (const auto& r : report) EXPECT_EQ(r.Action, "deleted finished journal") << r.JournalName;
    auto data = sim->Contents(TableName(0));
    ASSERT_TRUE(data);
    EXPECT_EQ(std::memcmp(data->data() + 3 * kBlock, (both ? v3 : v2).data(), kBlock), 0) << both;
    EXPECT_FALSE(HasJournal(*sim));
  }
}

// The later commit was cut short (its journal complete, the file half
// written) while the earlier one's journal came back: the later is undone
// first, and the earlier, whole again, is left alone.
TEST_F(Journal, AnUnfinishedCommitIsUndoneNewestFirst) {
  Image h1 = TableBlock(0, 1, 21), h2 = TableBlock(0, 2, 21), h3 = TableBlock(0, 3, 21);
  Image v1 = TableBlock(3, 1, 21), v2 = TableBlock(3, 2, 21), v3 = TableBlock(3, 3, 21);
  Image w1 = TableBlock(5, 1, 21), w2 = TableBlock(5, 2, 21);
  auto write = [&](const std::vector<TqrJournalEntry>& entries, uint32_t number) {
    auto j = NewJournal(2, number);
    j->BeginWrite(entries);
    for (auto& e : entries) j->WriteBlock(e);
    j->EndWrite();
    return j;
  };
  {
    // Killed once its file was durable, before the journal went.
    std::vector<TqrJournalEntry> entries{{scenario.files[0].get(), 0, h1.data(), h2.data()},
                                         {scenario.files[0].get(), 3, v1.data(), v2.data()},
                                         {scenario.files[0].get(), 5, w1.data(), w2.data()}};
    auto j = write(entries, 2);
    for (auto& e : entries) scenario.files[0]->WriteBlock(kBlock, e.NewImage, uint64_t{e.BlockNumber} * kBlock);
    scenario.files[0]->WritePending(true);
  }
  {
    auto j = NewJournal(2, 3);
    std::vector<TqrJournalEntry> entries{{scenario.files[0].get(), 0, h2.data(), h3.data()},
                                         {scenario.files[0].get(), 3, v2.data(), v3.data()}};
    j->BeginWrite(entries);
    for (auto& e : entries) j->WriteBlock(e);
    j->EndWrite();
    // Only block 3 reached the file.
    scenario.files[0]->WriteBlock(kBlock, v3.data(), 3 * kBlock);
    scenario.files[0]->WritePending(true);
  }
  Crash(false, 0);
  auto report = qrRecoverJournals(kFolder, 2);
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0].JournalName, "/db/3.n$2");
  EXPECT_EQ(report[0].Action, "replayed prior images");
  EXPECT_EQ(report[1].Action, "deleted finished journal");
  auto data = sim->Contents(TableName(0));
  EXPECT_EQ(std::memcmp(data->data(), h2.data(), kBlock), 0);
  EXPECT_EQ(std::memcmp(data->data() + 3 * kBlock, v2.data(), kBlock), 0);
  EXPECT_EQ(std::memcmp(data->data() + 5 * kBlock, w2.data(), kBlock), 0);
}

// A commit whose transaction wrote changed committed blocks in place before
// it (the first `spilled` data blocks of the scenario, in two spills), the
// rest as a commit does: journal complete, tables written and synced, the
// journal removed.
void SpilledCommit(TqrBaseJournalEngine& j, const std::vector<TqrJournalEntry>& entries, size_t spilled) {
  std::vector<TqrJournalEntry> early;
  for (const TqrJournalEntry& e : entries)
    if (e.PriorImage && e.BlockNumber != 0 && early.size() < spilled) early.push_back(e);
  const size_t half = early.size() / 2;
  for (auto [from, to] : {std::pair{size_t{0}, half}, std::pair{half, early.size()}}) {
    j.Spill(std::vector<TqrJournalEntry>(early.begin() + from, early.begin() + to));
    for (size_t i = from; i < to; ++i)
      early[i].File->WriteBlock(kBlock, early[i].NewImage, uint64_t{early[i].BlockNumber} * kBlock);
  }
  j.BeginWrite(entries);
  for (TqrJournalEntry e : entries) {
    if (j.HasSpilled(e.File, e.BlockNumber)) e.PriorImage = nullptr;
    j.WriteBlock(e);
  }
  j.EndWrite();
  std::vector<TqrBaseFile*> files;
  for (const TqrJournalEntry& e : entries) {
    if (!j.HasSpilled(e.File, e.BlockNumber)) e.File->WriteBlock(kBlock, e.NewImage, uint64_t{e.BlockNumber} * kBlock);
    if (std::find(files.begin(), files.end(), e.File) == files.end()) files.push_back(e.File);
  }
  for (TqrBaseFile* f : files) f->WritePending(true);
  j.Finish();
}

// Blocks written in place before the commit: a power cut at any operation,
// from the first spill to the journal's removal, leaves every file all old
// or all new (all new once the commit returned), and so does a second cut
// during the recovery.
TEST_F(Journal, SpilledBlocksGiveAllOldOrAllNewAtAnyPowerCut) {
  int outcomes[2] = {0, 0};
  // A transaction that ends without its commit is rolled back by the
  // journal's destruction, which meets the same faults (or the dead disk):
  // whatever it puts back, recovery finishes.
  EveryPowerCut(2, 2, 3, [&](TqrBaseJournalEngine& j) { SpilledCommit(j, scenario.Entries(), 12); }, outcomes);
  EXPECT_GT(outcomes[0], 0);
  EXPECT_GT(outcomes[1], 0);
}

// A transaction that wrote blocks in place and ends without its commit: the
// rollback (Undo, or the journal's destruction) puts the prior images back
// and leaves no journal; one that dies first is undone by recovery, even
// when a later commit to other blocks stamped the file with a higher
// number.  A block spilled twice keeps its first prior image.
TEST_F(Journal, SpilledBlocksOfAnUnfinishedTransactionGoBack) {
  Image v1 = TableBlock(3, 1, 21), v2 = TableBlock(3, 2, 21), v3 = TableBlock(3, 3, 21);
  Image w1 = TableBlock(5, 1, 21), w2 = TableBlock(5, 2, 21);
  Image h1 = TableBlock(0, 1, 21), h9 = TableBlock(0, 9, 21), u1 = TableBlock(7, 1, 21), u9 = TableBlock(7, 9, 21);
  TqrBaseFile* f = scenario.files[0].get();
  const auto spillTwice = [&](TqrBaseJournalEngine& j) {
    j.Spill({{f, 3, v1.data(), v2.data()}, {f, 5, w1.data(), w2.data()}});
    f->WriteBlock(kBlock, v2.data(), 3 * kBlock);
    f->WriteBlock(kBlock, w2.data(), 5 * kBlock);
    j.Spill({{f, 3, v2.data(), v3.data()}});  // already journalled: its first image stays
    f->WriteBlock(kBlock, v3.data(), 3 * kBlock);
    EXPECT_TRUE(j.HasSpilled(f, 3));
    EXPECT_FALSE(j.HasSpilled(f, 7));
    Image read(kBlock);
    j.ReadSpilled(f, 3, read.data());
    EXPECT_EQ(read, v1);
  };
  for (int ending = 0; ending < 3; ++ending) {
    SCOPED_TRACE(ending == 0 ? "undone" : ending == 1 ? "destroyed" : "crashed after a later commit");
    Fresh();
    f = scenario.files[0].get();
    {
      auto j = NewJournal(2, 4);
      spillTwice(*j);
      ASSERT_TRUE(HasJournal(*sim));
      if (ending == 0) {
        j->Undo();
        EXPECT_FALSE(HasJournal(*sim));
      } else if (ending == 2) {
        // Another transaction commits block 7 and the header with number 9.
        auto later = NewJournal(2, 9);
        qrCommitJournalled(*later, {{f, 0, h1.data(), h9.data()}, {f, 7, u1.data(), u9.data()}});
        // Its rollback cannot write: the journal stays and the folder fails.
        sim->InjectFault(1, EIO, SimulatedFileSystem::kAllOps, true);
        j.reset();
        EXPECT_TRUE(qrFolderFailure(kFolder).has_value());
        Crash(false, 0);
        auto report = qrRecoverJournals(kFolder, 2);
        ASSERT_FALSE(report.empty());
        EXPECT_EQ(report[0].JournalName, "/db/4.n$2");
        EXPECT_EQ(report[0].Action, "undid an unfinished transaction's early writes");
      }
    }
    EXPECT_FALSE(HasJournal(*sim));
    auto data = sim->Contents(TableName(0));
    ASSERT_TRUE(data);
    EXPECT_EQ(std::memcmp(data->data() + 3 * kBlock, v1.data(), kBlock), 0);
    EXPECT_EQ(std::memcmp(data->data() + 5 * kBlock, w1.data(), kBlock), 0);
    if (ending == 2) {
      EXPECT_EQ(std::memcmp(data->data() + 7 * kBlock, u9.data(), kBlock), 0);
    }
  }
}

// Only spill marks that verify count: a journal cut after its first spill
// (records of a second one torn, or its mark damaged) is undone to the first
// mark; one whose only spill mark does not verify is incomplete (nothing
// was written in place before its sync).
TEST_F(Journal, OnlyVerifiedSpillMarksAreUndone) {
  Image v1 = TableBlock(3, 1, 21), v2 = TableBlock(3, 2, 21), w1 = TableBlock(5, 1, 21), w2 = TableBlock(5, 2, 21);
  TqrBaseFile* f = scenario.files[0].get();
  std::string journal;
  {
    auto j = NewJournal(2, 4);
    j->Spill({{f, 3, v1.data(), v2.data()}});
    journal = *sim->Contents("/db/4.n$2");
    j->Spill({{f, 5, w1.data(), w2.data()}});
    const std::string both = *sim->Contents("/db/4.n$2");
    ASSERT_EQ(both.size(), journal.size() + qrJournalRecordSize + kBlock + qrJournalMarkSize);
    journal = both;
    j->Undo();
  }
  const size_t first = 12 + qrJournalRecordSize + kBlock;  // the first spill mark
  struct Case {
    const char* what;
    std::string bytes;
    bool undone3, undone5;
  };
  std::string badSecondMark = journal;
  badSecondMark[badSecondMark.size() - 10] ^= 1;
  std::string badFirstMark = journal.substr(0, first + qrJournalMarkSize);
  badFirstMark[first + 20] ^= 1;
  const Case cases[] = {
      {"both marks", journal, true, true},
      {"second spill torn", journal.substr(0, journal.size() - 100), true, false},
      {"second mark damaged", badSecondMark, true, false},
      {"only mark damaged", badFirstMark, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    f = scenario.files[0].get();
    f->WriteBlock(kBlock, v2.data(), 3 * kBlock);
    f->WriteBlock(kBlock, w2.data(), 5 * kBlock);
    f->WritePending(true);
    PutFile("/db/4.n$2", c.bytes);
    scenario = Scenario();  // recovery opens the tables alone
    auto report = qrRecoverJournals(kFolder, 2);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].Action, c.undone3 ? "undid an unfinished transaction's early writes" : "deleted incomplete journal");
    auto data = sim->Contents(TableName(0));
    EXPECT_EQ(std::memcmp(data->data() + 3 * kBlock, (c.undone3 ? v1 : v2).data(), kBlock), 0);
    EXPECT_EQ(std::memcmp(data->data() + 5 * kBlock, (c.undone5 ? w1 : w2).data(), kBlock), 0);
    EXPECT_FALSE(HasJournal(*sim));
  }
}

TEST_F(Journal, KindZeroIsRolledBackOrForwardByTheRecoveringClass) {
  for (uint32_t recovering : {2u, 1u, 0u}) {
    Fresh();
    LeaveCompleteJournal(0, 4);
    Crash(false, 0);
    auto report = qrRecoverJournals(kFolder, recovering);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].JournalName, "/db/4.n$2");
    EXPECT_EQ(report[0].Action, recovering == 2 ? "replayed prior images" : "replayed new images");
    // Rolling forward writes the appended blocks too.
    EXPECT_EQ(Scenario::Outcome(*sim), recovering == 2 ? 0 : 1) << recovering;
    EXPECT_FALSE(HasJournal(*sim));
  }
}

TEST_F(Journal, IncompleteJournalsAreDeletedAndChangeNothing) {
  PutFile("/db/1.n$2", std::string("QRJH\0\0\0\0\2\0\0\0", 12) + std::string(300, 'x'));
  PutFile("/db/2.n$2", std::string("QRJ", 3));  // the header never got written
  PutFile("/db/3.n$2", "");
  auto report = qrRecoverJournals(kFolder, 2);
  ASSERT_EQ(report.size(), 3u);
  for (const auto& r : report) EXPECT_EQ(r.Action, "deleted incomplete journal") << r.JournalName;
  EXPECT_FALSE(HasJournal(*sim));
  EXPECT_EQ(Scenario::Outcome(*sim), 0);
}

TEST_F(Journal, ForeignFileIsKeptAndTheOthersAreProcessed) {
  PutFile("/db/1.n$2", "NOPE and some more bytes");
  LeaveCompleteJournal(2, 2);
  scenario = Scenario();
  auto report = qrRecoverJournals(kFolder, 2);
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0].Action,
            "kept: \"/db/1.n$2\" is not a QuarlDB formatted file, or its file header is corrupt");
  EXPECT_EQ(report[1].Action, "replayed prior images");
  EXPECT_TRUE(sim->Contents("/db/1.n$2").has_value());
  EXPECT_FALSE(sim->Contents("/db/2.n$2").has_value());
}

// A complete journal of one record naming `target`, with the given size code.
std::string OneRecordJournal(const std::string& target, uint8_t sizeCode, const Image& image) {
  std::string j("QRJH\xFF\xFF\xFF\xFF\x02\0\0\0", 12);
  std::string rec(qrJournalRecordSize, '\0');
  std::memcpy(rec.data(), "QRJR", 4);
  rec[4] = 3;
  rec[8] = char(sizeCode);
  rec[9] = char(0xFF);
  rec[12] = char(target.size());
  std::memcpy(rec.data() + 13, target.data(), target.size());
  return j + rec + std::string(image.begin(), image.end());
}

TEST_F(Journal, UnreplayableCompleteJournalIsKeptAndFailsTheOpen) {
  scenario = Scenario();  // recovery runs before any table is open
  Image junk(kBlock, 0xEE);
  PutFile("/other/t.dat", std::string(reinterpret_cast<const char*>(TableBlock(0, 1, 1).data()), kBlock));
  PutFile("/db/plain.txt", std::string(kBlock, 'p'));
  struct Case {
    const char* what;
    std::string journal;
    const char* inText;
  };
  const Case cases[] = {
      {"name leaves the folder", OneRecordJournal("/db/../other/t.dat", 0, junk), "outside the folder"},
      {"name in another folder", OneRecordJournal("/other/t.dat", 0, junk), "outside the folder"},
      {"relative name", OneRecordJournal("t0.dat", 0, junk), "outside the folder"},
      {"missing target", OneRecordJournal("/db/gone.dat", 0, junk), "no existing table file"},
      {"not a table file", OneRecordJournal("/db/plain.txt", 0, junk), "header access"},
      {"size code differs", OneRecordJournal("/db/t0.dat", 1, Image(2 * kBlock, 0xEE)), "size code 1"},
      {"truncated image", OneRecordJournal("/db/t0.dat", 0, junk).substr(0, 12 + 268 + 100), "exact number"},
      {"truncated record", OneRecordJournal("/db/t0.dat", 0, junk).substr(0, 12 + 100), "exact number"},
  };
  for (const Case& c : cases) {
    PutFile("/db/7.n$2", c.journal);
    EqrBaseException e = CatchEngineError([&] { qrRecoverJournals(kFolder, 2); });
    EXPECT_EQ(e.ErrorCode, 15509) << c.what;
    EXPECT_NE(std::string(e.what()).find("/db/7.n$2"), std::string::npos) << c.what << ": " << e.what();
    EXPECT_NE(std::string(e.what()).find(c.inText), std::string::npos) << c.what << ": " << e.what();
    EXPECT_EQ(sim->Contents("/db/7.n$2"), c.journal) << c.what;
    EXPECT_EQ(Scenario::Outcome(*sim), 0) << c.what;
  }
}

// Journals of the earlier form carry absolute names and a complete flag: they
// are replayed, a name whose folder is gone (the folder was moved or renamed
// after the crash) by its last component.
TEST_F(Journal, EarlierFormJournalsAreStillReplayed) {
  for (const char* target : {"/db/t0.dat", "/gone/t0.dat", "/db/sub/../t0.dat"}) {
    Fresh();
    scenario = Scenario();
    const Image image = TableBlock(3, 9, 21);
    PutFile("/db/7.n$2", OneRecordJournal(target, 0, image));
    auto report = qrRecoverJournals(kFolder, 2);
    ASSERT_EQ(report.size(), 1u) << target;
    EXPECT_EQ(report[0].Action, "replayed prior images") << target;
    EXPECT_EQ(sim->Contents(TableName(0))->substr(3 * kBlock, kBlock), std::string(image.begin(), image.end()))
        << target;
    EXPECT_FALSE(HasJournal(*sim));
  }
}

TEST_F(Journal, NothingIsWrittenWhenALaterRecordIsBad) {
  Image good = TableBlock(3, 9, 21), junk(kBlock, 0xEE);
  std::string j = OneRecordJournal("/db/t0.dat", 0, good);
  std::string bad = OneRecordJournal("/db/../etc/x", 0, junk).substr(12);
  PutFile("/db/7.n$2", j + bad);
  EXPECT_EQ(ErrorOf([&] { qrRecoverJournals(kFolder, 2); }), 15509);
  EXPECT_EQ(Scenario::Outcome(*sim), 0);  // block 3 still at version 1
}

TEST_F(Journal, NameClashFailsTheCommitBeforeAnyWrite) {
  PutFile("/db/8.n$2", "someone else's journal");
  auto j = NewJournal(2, 8);
  EXPECT_EQ(ErrorOf([&] { qrCommitJournalled(*j, scenario.Entries()); }), 9221);
  j.reset();
  EXPECT_EQ(sim->Contents("/db/8.n$2"), std::string("someone else's journal"));
  EXPECT_EQ(Scenario::Outcome(*sim), 0);
}

// A file a record cannot name (outside the journal's folder, or a name longer
// than a record holds) is refused before anything is written.
TEST_F(Journal, UnrecordableTableNameIsRefusedBeforeAnyWrite) {
  for (const std::string& name : {std::string("/elsewhere/t.dat"), std::string(kFolder) + "/" + std::string(256, 'n')}) {
    PutFile(name, std::string(reinterpret_cast<const char*>(TableBlock(0, 1, 1).data()), kBlock));
    qrOwned<TqrBaseFile> f(qrCreateFileObject(true, name, nullptr));
    f->Open(2, 0, false, false);
    Image img = TableBlock(0, 2, 1), old = TableBlock(0, 1, 1);
    auto j = NewJournal(2, 3);
    EXPECT_EQ(ErrorOf([&] { qrCommitJournalled(*j, {{f.get(), 0, old.data(), img.data()}}); }), 10068) << name;
    EXPECT_FALSE(HasJournal(*sim));
    EXPECT_EQ(sim->Contents(name).value().substr(0, kBlock), std::string(reinterpret_cast<const char*>(old.data()), kBlock));
  }
}

// A journal the disk refuses: the text names the folder the user knows and
// the system's reason, never the journal's own file; the code tells the step.
TEST_F(Journal, AJournalTheDiskRefusesIsNamedByItsFolder) {
  struct Case {
    SimulatedFileSystem::Op op;
    int error;
    int32_t code;
  } cases[] = {{SimulatedFileSystem::kOpen, EIO, qrErrCannotAccessFile},
               {SimulatedFileSystem::kWrite, ENOSPC, qrErrWriteFailure},
               {SimulatedFileSystem::kSync, EIO, qrErrWriteFailure}};
  for (const Case& c : cases) {
    auto j = NewJournal(2, 5);
    sim->InjectFault(1, c.error, SimulatedFileSystem::OpMask(c.op), false);
    const EqrBaseException e = CatchEngineError([&] { qrCommitJournalled(*j, scenario.Entries()); });
    sim->ClearFaults();
    EXPECT_EQ(e.ErrorCode, c.code) << e.ErrorMsg;
    EXPECT_EQ(e.ErrorMsg, "The commit's journal could not be written in the folder \"/db\": " + SysErrorMessage(c.error) +
                              " (error " + std::to_string(c.error) + ")");
    EXPECT_EQ(e.OSError, c.error);
    j.reset();
    scenario = Scenario();
    qrRecoverJournals(kFolder, 2);
    scenario.OpenFiles();
  }
}

TEST_F(Journal, FailureAfterTheJournalIsCompleteKeepsItAndStopsCommits) {
  auto entries = scenario.Entries();
  {
    auto j = NewJournal(2, 1);
    // Writes: the whole journal, then the first table block, which fails.
    sim->InjectFault(2, ENOSPC, SimulatedFileSystem::OpMask(SimulatedFileSystem::kWrite), false);
    EXPECT_NE(ErrorOf([&] { qrCommitJournalled(*j, entries); }), 0);
  }
  EXPECT_TRUE(sim->Contents("/db/1.n$2").has_value());
  auto j2 = NewJournal(2, 2);
  EXPECT_EQ(ErrorOf([&] { qrCommitJournalled(*j2, scenario.Entries(3)); }), 15509);
  j2.reset();
  scenario = Scenario();
  qrRecoverJournals(kFolder, 2);
  EXPECT_EQ(Scenario::Outcome(*sim), 0);
  scenario.OpenFiles();
  auto j3 = NewJournal(2, 3);
  qrCommitJournalled(*j3, scenario.Entries());
  EXPECT_EQ(Scenario::Outcome(*sim), 1);
}

TEST_F(Journal, EncryptedFilesAreJournalledAndRestoredAsStored) {
  EngineStartup storage(Subsystem::Storage);
  PutFile("/db/e.dat", std::string(reinterpret_cast<const char*>(TableBlock(0, 1, 4).data()), kBlock));
  std::vector<uint8_t> section(TqrBlowfishRC4EncryptionEngine::kSectionSize);
  TqrPassPhrases keys{"phrase"};
  Image before = TableBlock(3, 1, 0), after = TableBlock(3, 2, 0);
  qrOwned<TqrBaseEncryptionEngine> engine(
      CreateEncryptionEngine(TqrBlowfishRC4EncryptionEngine::kEngineName, &keys, 0, true, section.data()));
  // What the file holds at block 3, decrypted; the trailer is not data.
  auto clearAt = [&](const std::string& bytes) {
    Image b(bytes.begin(), bytes.end());
    engine->Decrypt(b.data(), kBlock, 3 * kBlock);
    return Image(b.begin(), b.end() - TqrBlowfishRC4EncryptionEngine::kTrailerSize);
  };
  const Image beforeData(before.begin(), before.end() - TqrBlowfishRC4EncryptionEngine::kTrailerSize);
  {
    qrOwned<TqrBaseFile> f(qrCreateFileObject(true, "/db/e.dat", nullptr));
    f->EncryptionEngine.reset(
        CreateEncryptionEngine(TqrBlowfishRC4EncryptionEngine::kEngineName, &keys, 0, false, section.data()));
    f->Open(2, 0, false, false);
    f->WriteBlock(kBlock, before.data(), 3 * kBlock);
    f->WritePending(true);
    auto j = NewJournal(2, 6);
    std::vector<TqrJournalEntry> entries{{f.get(), 3, before.data(), after.data()}};
    j->BeginWrite(entries);
    j->WriteBlock(entries[0]);
    j->EndWrite();
    const std::string journalled = sim->Contents("/db/6.n$2")->substr(qrJournalHeaderSize + qrJournalRecordSize, kBlock);
    EXPECT_NE(journalled.substr(0, 64), std::string(before.begin(), before.begin() + 64));  // not in the clear
    EXPECT_EQ(clearAt(journalled), beforeData);
    f->WriteBlock(kBlock, after.data(), 3 * kBlock);  // the commit got half way
    f->WritePending(true);
  }
  scenario = Scenario();
  Crash(false, 0);
  qrRecoverJournals(kFolder, 2);
  EXPECT_EQ(clearAt(sim->Contents("/db/e.dat")->substr(3 * kBlock, kBlock)), beforeData);
  engine.reset();
}

TEST_F(Journal, MissingFolderRaises10018) {
  EXPECT_EQ(ErrorOf([&] { qrRecoverJournals("/nowhere", 2); }), 10018);
}

// A folder recovers under another path than the one it crashed under: moved
// (renamed) after the crash, or opened through a symbolic link.
TEST(JournalOnDisk, AFolderRecoversWhereverItIsOpened) {
  RegisterHeaderFormat(qrHeaderFormatClassOf<JournalTestFormat>(), kTableSignature);
  for (bool link : {false, true}) {
    TempFolder dir;
    const std::string crashed = dir.path + "/crashed", moved = dir.path + "/moved";
    ASSERT_TRUE(std::filesystem::create_directory(crashed));
    const Image h1 = TableBlock(0, 1, 4), b1 = TableBlock(2, 1, 0), h2 = TableBlock(0, 2, 4), b2 = TableBlock(2, 2, 0);
    {
      qrOwned<TqrBaseFile> f(qrCreateFileObject(true, crashed + "/t.dat", nullptr));
      f->Open(2, 0, true, false);
      f->WriteBlock(kBlock, h1.data(), 0);
      f->WriteBlock(kBlock, b1.data(), 2 * kBlock);
      f->WritePending(true);
      auto j = qrOwned<TqrBaseJournalEngine>(qr::create<Tqr1xRollbackJournalEngine>());
      j->Create(qrJournalFileName(crashed, 2));
      std::vector<TqrJournalEntry> entries{{f.get(), 0, h1.data(), h2.data()}, {f.get(), 2, b1.data(), b2.data()}};
      j->BeginWrite(entries);
      for (auto& e : entries) j->WriteBlock(e);
      j->EndWrite();
      f->WriteBlock(kBlock, b2.data(), 2 * kBlock);  // the commit got half way
      f->WritePending(true);
    }
    std::filesystem::rename(crashed, moved);
    std::string opened = moved;
    if (link) {
      opened = dir.path + "/link";
      std::filesystem::create_directory_symlink(moved, opened);
    }
    auto report = qrRecoverJournals(opened, 2);
    ASSERT_EQ(report.size(), 1u) << link;
    EXPECT_EQ(report[0].Action, "replayed prior images") << link;
    qrOwned<TqrBaseFile> f(qrCreateFileObject(true, moved + "/t.dat", nullptr));
    f->Open(0, 2, false, false);
    Image back(kBlock);
    f->ReadAtExact(kBlock, back.data(), 2 * kBlock);
    EXPECT_EQ(back, b1) << link;
    f->Close();
  }
  UnregisterHeaderFormat(qrHeaderFormatClassOf<JournalTestFormat>());
}

TEST(JournalOnDisk, BlocksBeyondFourGigabytesAreRestoredAtTheirOffset) {
  RegisterHeaderFormat(qrHeaderFormatClassOf<JournalTestFormat>(), kTableSignature);
  TempFolder dir;
  const std::string table = dir.path + "/big.dat";
  const uint32_t far = (1u << 20) + 5;  // offset above 4 GB: a sparse file
  {
    qrOwned<TqrBaseFile> f(qrCreateFileObject(true, table, nullptr));
    f->Open(2, 0, true, false);
    Image h = TableBlock(0, 1, far + 1), b1 = TableBlock(far, 1, 0), b2 = TableBlock(far, 2, 0);
    f->WriteBlock(kBlock, h.data(), 0);
    f->WriteBlock(kBlock, b1.data(), uint64_t{far} * kBlock);
    f->WritePending(true);
    auto j = qrOwned<TqrBaseJournalEngine>(qr::create<Tqr1xRollbackJournalEngine>());
    j->Create(qrJournalFileName(dir.path, 77));
    std::vector<TqrJournalEntry> entries{{f.get(), far, b1.data(), b2.data()}};
    j->BeginWrite(entries);
    j->WriteBlock(entries[0]);
    j->EndWrite();
    f->WriteBlock(kBlock, b2.data(), uint64_t{far} * kBlock);  // the commit got half way
    f->WritePending(true);
  }
  auto report = qrRecoverJournals(dir.path, 2);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].Action, "replayed prior images");
  qrOwned<TqrBaseFile> f(qrCreateFileObject(true, table, nullptr));
  f->Open(0, 2, false, false);
  Image back(kBlock);
  f->ReadAtExact(kBlock, back.data(), uint64_t{far} * kBlock);
  EXPECT_EQ(back, TableBlock(far, 1, 0));
  f->Close();
  PosixFileSystem posix;
  std::vector<std::string> names;
  ASSERT_EQ(posix.ListDirectory(dir.path, &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"big.dat"});
  UnregisterHeaderFormat(qrHeaderFormatClassOf<JournalTestFormat>());
}

}  // namespace

// The scratch that holds a commit's record heads and image copies: what it
// hands out never overlaps and stays put until cleared (pieces of every
// size, one larger than a chunk), cleared chunks serve again, and a freed
// scratch leaves its chunks to the thread's next one.
TEST(JournalScratch, PiecesStayDistinctAndChunksAreKept) {
  const std::vector<size_t> sizes = {268, 4096, 1, 65536, 268, (size_t{1} << 20) + 5, 268, 16384, 3};
  const uint8_t* first = nullptr;
  std::vector<const uint8_t*> handedOut;
  {
    JournalScratch scratch;
    for (int round = 0; round < 3; ++round) {
      std::vector<uint8_t*> pieces;
      for (int repeat = 0; repeat < 40; ++repeat)
        for (size_t i = 0; i < sizes.size(); ++i) {
          uint8_t* p = scratch.Take(sizes[i]);
          std::memset(p, int(pieces.size() % 251), sizes[i]);
          pieces.push_back(p);
        }
      for (size_t k = 0; k < pieces.size(); ++k) {
        const size_t n = sizes[k % sizes.size()];
        for (size_t at : {size_t{0}, n / 2, n - 1})
          ASSERT_EQ(pieces[k][at], uint8_t(k % 251)) << "round " << round << " piece " << k << " byte " << at;
      }
      // Cleared, the same chunks serve again.
      if (round == 0) first = pieces.front();
      EXPECT_EQ(pieces.front(), first);
      handedOut.assign(pieces.begin(), pieces.end());
      scratch.clear();
    }
  }
  // A chunk's first piece is its start: the next scratch on the thread
  // starts in a chunk the freed one left behind.
  JournalScratch next;
  const uint8_t* reused = next.Take(268);
  EXPECT_NE(std::find(handedOut.begin(), handedOut.end(), reused), handedOut.end());
}
