// Tables of every kind through a power cut at every operation of a commit:
// records with indices, BLOBs of both engines, and full text.  Each cut comes
// as a dead process whose unsynced writes are dropped or torn, or as a power
// cut during the operation itself followed by a second cut during the
// recovery.  The table a restart finds holds what the last whole commit left,
// and its structures check out.
#include "dictionary/token_key_descriptors.h"
#include "folder_test_support.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "storage/qrseJournalEngine.h"
#include "storage/qrseTemporaryStorageChunked.h"
#include "storage/tables/qrseBlobEngineSegmented.h"
#include "storage/tables/qrseBlobEngineSimple.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include "storage/tables/table_fulltext.h"
#include "storage/tables/table_indices.h"
#include "tests/support/fuzz_scale.h"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::table_power_loss {

using FT = TqrFieldType;

enum class Load { Records, SimpleBlobs, SegmentedBlobs, Fulltext };

std::string LoadName(Load load) {
  switch (load) {
    case Load::Records: return "records";
    case Load::SimpleBlobs: return "simple BLOBs";
    case Load::SegmentedBlobs: return "segmented BLOBs";
    default: return "full text";
  }
}

// A unique index on A and a duplicates index on B (records); a BLOB field
// (BLOBs); a text indexed word by word (full text).
qrOwned<TqrServerDataDict> PowerLossDictionary(Load load) {
  qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
  TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
  // Full text finds its rows by a unique number.
  f->AddField("A", "", load == Load::Fulltext ? FT::qrtWord32 : FT::qrtInt32, 0, 0, false);
  f->AddField("B", "", FT::qrtInt32, 0, 0, false);
  TqrMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
  auto* byA = indices->AddIndex("ByA", 0, nullptr, nullptr, "", 0);
  static_cast<TqrCompKeyDescriptor*>(byA->GetKeyDescriptor())->AddKeyField(0);
  auto* byB = indices->AddIndex("ByB", 0, nullptr, nullptr, "", 2);
  static_cast<TqrCompKeyDescriptor*>(byB->GetKeyDescriptor())->AddKeyField(1);
  if (load == Load::SimpleBlobs || load == Load::SegmentedBlobs) {
    f->AddField("Data", "", FT::qrtBlob, 0, 0, false);
    qrUseBlobEngine(*d, load == Load::SegmentedBlobs ? std::string(qrDefaultEngineName) : TqrSimpleBlobEngine::kEngineName);
  }
  if (load == Load::Fulltext) {
    f->AddField("Text", "", FT::qrtShortString, 60, 0, false);
    auto* tokens = indices->AddIndex("Tokens", 0, nullptr, &TqrMainIndexTokenKeyDescriptor::StaticClass(), "", 2);
    static_cast<TqrMainIndexTokenKeyDescriptor*>(tokens->GetKeyDescriptor())->SetIncludeLocation(true);
    TqrFulltextIndexDescriptor* index = qrGetFulltextDescriptor(*d)->AddFulltextIndex("Words");
    static_cast<TqrFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->AddTokenExtractor("Text"))
        ->SetFieldNumber(2);
    index->GetTokenFilterHub()->AddTokenFilter("Split", &TqrCategorySeparatorTokenFilterDescriptor::StaticClass());
    auto* main = static_cast<TqrMainIndexTokenIndexDescriptor*>(
        index->GetTokenIndexHub()->AddTokenIndex("Main", &TqrMainIndexTokenIndexDescriptor::StaticClass()));
    main->SetMainIndexNumber(3);  // after the index of RefNrs, ByA and ByB
  }
  return d;
}

// One folder on its own simulated disk, with the table of a load.
struct PowerLossWorld : test::FolderWorld {
  // The folder world's start-up scope registers the journal engines.
  explicit PowerLossWorld(Load load) : load(load) {}
  // A world on a copy of what CommittedDisk gave, its flags those of the
  // world that made it: Open then leaves it as Setup would.
  PowerLossWorld(Load load, const SimulatedFileSystem& committed) : test::FolderWorld(committed), load(load) {}
  ~PowerLossWorld() override {
    Close();
    folder.reset();
  }

  void Close() {
    table.reset();
    indices = nullptr;
  }
  // The process ends (its objects go), then the power: what was not synced
  // is dropped, or torn at random.
  void Die(bool tear, uint64_t seed) {
    Close();
    folder.reset();
    bm.reset();
    fs->ClearFaults();
    if (tear) fs->CrashRandomly(seed);
    else fs->Crash();
  }
  void Attach(TqrBaseTransaction* t) {
    indices = TqrIndicesExtension::Attach(*table, t);
    if (load == Load::Fulltext) TqrFulltextExtension::Attach(*table, indices, t);
  }
  // The smallest cache, its overflow in a scratch file of the folder's
  // disk: installed before any file is opened, as files keep the storage
  // they first use.
  void LimitCache() {
    if (!beyondCache) return;
    bm->SetTemporaryStorage(qrOwned<TqrTemporaryStorage>(TqrChunkedTempStorage::CreateInstance("/db")));
    bm->SetMaxRam(1);
  }
  void Open() {
    Close();
    Restart();
    LimitCache();
    table = TqrTableHarness::Open(*folder, "t.dat");
    Attach(nullptr);
  }
  std::vector<uint8_t> Record(int32_t a, int32_t b, TqrBaseTransaction* t, uint32_t blobSize) {
    TqrFieldsDescriptor* f = table->Dictionary().GetFieldsDescriptor();
    std::vector<uint8_t> r(table->Records().GetRecordLength(), 0);
    f->InitRecord(r.data());
    f->SetFieldFromVariant(r.data(), 0, Variant(a));
    f->SetFieldFromVariant(r.data(), 1, Variant(b));
    if (load == Load::Fulltext) {
      static const char* words[] = {"quick", "brown", "fox", "jumps", "over", "lazy", "dog", "again"};
      std::string text;
      for (int i = 0; i < 1 + (a + b) % 6; ++i) text += std::string(words[(a * 7 + i * b) % 8]) + " ";
      f->SetFieldFromVariant(r.data(), 2, Variant(text));
    }
    if ((load == Load::SimpleBlobs || load == Load::SegmentedBlobs) && blobSize) {
      uint64_t number = 0;
      table->Blobs()->CreateBlob(t, number);
      // Byte i is a * 13 + i * 7 (mod 256): one period made, then copied on,
      // as the test's own code runs unoptimised in the sanitizer build.
      std::vector<uint8_t> bytes(blobSize);
      uint8_t* out = bytes.data();
      for (uint32_t i = 0; i < std::min<uint32_t>(blobSize, 256); ++i) out[i] = uint8_t(a * 13 + i * 7);
      for (uint32_t done = 256; done < blobSize; done += done)
        std::memcpy(out + done, out, std::min(done, blobSize - done));
      table->Blobs()->WriteBlob(t, 0, number, bytes.data(), blobSize);
      qrPutLE64(r.data() + f->GetField(2)->fdOffset, number);
    }
    return r;
  }
  // The committed start: a table of 60 rows (and 400 with BLOBs of some
  // 6 KB, 2.6 MB of committed pages, when they are to be rewritten).
  void Setup() {
    Commit();
    Open();
  }
  // The disk Setup's commit leaves once its process has ended: the runs
  // of one kind start from copies of it instead of each making the table.
  std::shared_ptr<SimulatedFileSystem> CommittedDisk() {
    Commit();
    Close();
    folder.reset();
    bm.reset();
    return fs->Copy();
  }
  void Commit() {
    LimitCache();
    table = TqrTableHarness::Create(*folder, "t.dat", PowerLossDictionary(load), {});
    {
      auto t = table->StartTransaction();
      Attach(t.get());
      for (int32_t a = 0; a < 60; ++a) table->InsertRecord(t.get(), Record(a, a % 7, t.get(), 700 + a * 97).data());
      if (rewriteCommitted)
        for (int32_t a = 2000; a < 2400; ++a)
          table->InsertRecord(t.get(), Record(a, a % 5, t.get(), 6000 + a % 97).data());
      t->Commit();
    }
  }
  // Every committed BLOB read and written back changed, in place.
  void RewriteBlobs(TqrBaseTransaction* t) {
    TqrFieldsDescriptor* f = table->Dictionary().GetFieldsDescriptor();
    std::vector<uint8_t> r(table->Records().GetRecordLength());
    for (int64_t ref = 0;;) {
      table->Records().GetNextRecord(t, ref, ref, r.data());
      if (ref == 0) break;
      const uint64_t number = qrGetLE64(r.data() + f->GetField(2)->fdOffset);
      if (number == 0) continue;
      qrOwned<TqrMemoryStream> s(qr::create<TqrMemoryStream>());
      ASSERT_EQ(table->Blobs()->ReadBlob(t, 0, number, 0x7FFFFFFF, nullptr, nullptr, *s), 0);
      std::vector<uint8_t> bytes(static_cast<const uint8_t*>(s->Memory()),
                                 static_cast<const uint8_t*>(s->Memory()) + s->GetSize());
      // By index: the sanitizer build's iterators are calls.
      uint8_t* b = bytes.data();
      for (size_t i = 0, n = bytes.size(); i < n; ++i) b[i] ^= 0x5A;
      table->Blobs()->WriteBlob(t, 0, number, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
  }
  // The transaction under test: rows inserted, changed and deleted, then
  // committed (armed just before the commit).
  void Change(const std::function<void()>& armed = {}) {
    auto t = table->StartTransaction();
    std::vector<int64_t> refs;
    std::vector<uint8_t> r(table->Records().GetRecordLength());
    for (int64_t ref = 0;;) {
      table->Records().GetNextRecord(t.get(), ref, ref, r.data());
      if (ref == 0) break;
      refs.push_back(ref);
    }
    if (emptyAll) {
      // Every record, key and data block at once, then a few new rows.
      EXPECT_TRUE(table->CanEmptyRecords());
      table->EmptyRecords(t.get());
      for (int32_t a = 100; a < 110; ++a) table->InsertRecord(t.get(), Record(a, a % 5, t.get(), 0).data());
      if (armed) armed();
      t->Commit();
      return;
    }
    if (beyondCache) {
      // Armed from the start: blocks leave the cache long before the commit.
      if (armed) armed();
      // About 2.6 MB of BLOB pages against the 1 MB cache: committed ones
      // rewritten, or new ones.
      if (rewriteCommitted)
        RewriteBlobs(t.get());
      else
        for (int32_t a = 1000; a < 1400; ++a)
          table->InsertRecord(t.get(), Record(a, a % 5, t.get(), 6000 + a % 97).data());
    }
    for (int32_t a = 100; a < 140; ++a) table->InsertRecord(t.get(), Record(a, a % 5, t.get(), 3000 + a * 31).data());
    for (size_t i = 0; i < 40; i += 2) table->DeleteRecord(t.get(), refs[i]);
    for (size_t i = 41; i < 60; i += 2)
      table->UpdateRecord(t.get(), refs[i], Record(int32_t(i + 500), 3, t.get(), 0).data());
    if (armed && !beyondCache) armed();
    if (rollBack) {
      t->Rollback();
      return;
    }
    t->Commit();
  }
  // What the table holds and whether its structures check out, in words.
  std::string Observe() {
    Open();
    auto t = table->StartTransaction();
    std::string what = std::to_string(qrTableDigest(*table, t.get()).Value());
    for (const std::string& fault : table->Verify(t.get())) what += " fault: " + fault;
    for (int32_t i = 0; i < indices->Indices().GetIndexCount(); ++i) {
      auto& tree = static_cast<TqrStaticKeyBstarTreeIndexEngine&>(*indices->Indices().GetIndexEngine(i));
      auto path = tree.CreateIndexPath();
      uint64_t order = 0;
      tree.Iterate(t.get(), *path, nullptr, nullptr, nullptr, [&](const uint8_t*, int64_t ref) {
        order = order * 1000003 + uint64_t(ref);
        return 0;
      });
      what += " " + tree.IndexName() + "=" + std::to_string(order);
    }
    if (table->Blobs()) {
      TqrFieldsDescriptor* f = table->Dictionary().GetFieldsDescriptor();
      std::vector<uint8_t> r(table->Records().GetRecordLength());
      uint64_t sum = 0;
      int64_t ref = 0;
      for (;;) {
        table->Records().GetNextRecord(t.get(), ref, ref, r.data());
        if (ref == 0) break;
        const uint64_t number = qrGetLE64(r.data() + f->GetField(2)->fdOffset);
        if (number == 0) continue;
        qrOwned<TqrMemoryStream> s(qr::create<TqrMemoryStream>());
        if (table->Blobs()->ReadBlob(t.get(), 0, number, 0x7FFFFFFF, nullptr, nullptr, *s) != 0) {
          what += " unreadable BLOB";
          continue;
        }
        const uint8_t* m = static_cast<const uint8_t*>(s->Memory());
        const int64_t size = s->GetSize();
        for (int64_t i = 0; i < size; ++i) sum = sum * 31 + m[i];
      }
      what += " blobs=" + std::to_string(sum);
    }
    t->Rollback();
    t.reset();
    return what;
  }

  Load load;
  // The change under test empties the table at once instead.
  bool emptyAll = false;
  // The change under test holds more than twice the cache's worth of blocks.
  bool beyondCache = false;
  // Those blocks are committed ones it changes (BLOBs rewritten), not new.
  bool rewriteCommitted = false;
  // The change ends in a rollback instead of its commit.
  bool rollBack = false;
  qrOwned<TqrTableHarness> table;
  TqrIndicesExtension* indices = nullptr;
};

class TablePowerLoss : public ::testing::TestWithParam<Load> {};

// Every cut at every operation of the change's commit: the table of the
// last whole commit, whose structures check out.
// beyondCache: the change outgrows the cache and its cuts start with the
// transaction; the cuts before the last stretch of operations are sampled.
void CheckEveryCut(Load load, bool emptyAll, bool beyondCache = false, bool rewriteCommitted = false) {
  std::string oldState, newState;
  size_t operations = 0;
  {
    PowerLossWorld w(load);
    w.rewriteCommitted = rewriteCommitted;
    w.Setup();
    oldState = w.Observe();
  }
  // Every run starts from a copy of the disk this one commits.
  std::shared_ptr<SimulatedFileSystem> committed;
  {
    PowerLossWorld w(load);
    w.emptyAll = emptyAll;
    w.beyondCache = beyondCache;
    w.rewriteCommitted = rewriteCommitted;
    committed = w.CommittedDisk();
    w.Open();
    const size_t before = w.fs->Contents("/db/t.dat")->size();
    w.Change([&] { w.fs->ClearLog(); });
    operations = w.fs->Log().size();
    if (rewriteCommitted) {
      // Twice the 1 MB cache at least, in committed pages changed: most of
      // them left the cache before the commit (its journal complete, its last
      // sync), written in place behind the journal's spill marks.
      const std::vector<SimulatedFileSystem::Operation> log = w.fs->Log();
      size_t complete = 0;
      for (size_t i = 0; i < log.size(); ++i)
        if (log[i].op == SimulatedFileSystem::kSync && log[i].path.size() > 3 &&
            log[i].path.compare(log[i].path.size() - 3, 3, "n$2") == 0)
          complete = i;
      uint64_t inPlace = 0, scratch = 0;
      for (size_t i = 0; i < complete; ++i) {
        if (log[i].op != SimulatedFileSystem::kWrite) continue;
        if (log[i].path == "/db/t.dat") inPlace += log[i].size;
        if (log[i].path == "/db/(unnamed)") scratch += log[i].size;
      }
      EXPECT_GT(inPlace, uint64_t{1} << 20) << "changed pages written in place before the commit";
      EXPECT_LT(scratch, inPlace) << "changed pages through temporary storage";
    } else if (beyondCache) {
      // Twice the 1 MB cache at least, in pages new to the file alone.
      EXPECT_GT(w.fs->Contents("/db/t.dat")->size(), before + (size_t{2} << 20));
      // Most of them reached the file before the commit began (its journal
      // made): the cuts in between find them past the committed end.
      const std::vector<SimulatedFileSystem::Operation> log = w.fs->Log();
      uint64_t early = 0;
      for (const SimulatedFileSystem::Operation& op : log) {
        if (op.path.size() > 3 && op.path.compare(op.path.size() - 3, 3, "n$2") == 0) break;
        if (op.op == SimulatedFileSystem::kWrite && op.path == "/db/t.dat" && op.offset >= before) early += op.size;
      }
      EXPECT_GT(early, uint64_t{1} << 20) << "new pages written to the table before the commit";
    }
    newState = w.Observe();
  }
  ASSERT_NE(oldState, newState);
  ASSERT_EQ(oldState.find("fault"), std::string::npos) << oldState;
  ASSERT_EQ(newState.find("fault"), std::string::npos) << newState;
  int outcomes[2] = {0, 0};
  // More seeds for the random modes under QR_FUZZ_SCALE.
  const int rounds = test::FuzzRounds(1);
  // Every cut of the last stretch (the commit's writes and syncs), one in
  // `stride` of those before it.
  // A rewrite of committed pages has a long commit (prior images read,
  // changed ones read back): fewer cuts taken whole, more sampled into it.
  // The sanitizer builds take a quarter of both (each cut there costs ten
  // times as much; every stretch is still cut).
  const size_t whole = test::WholeOrSmall(rewriteCommitted ? 100 : 400, rewriteCommitted ? 25 : 100);
  const size_t sampled = test::WholeOrSmall(rewriteCommitted ? 50 : 80, rewriteCommitted ? 12 : 20);
  const size_t wholeFrom = beyondCache && operations > whole ? operations - whole : 0;
  const size_t stride = beyondCache ? std::max<size_t>(1, wholeFrom / (sampled * size_t(rounds))) : 1;
  for (size_t point = 1; point <= operations + 1; point += point < wholeFrom ? stride : 1) {
    for (int mode = 0; mode < 1 + 2 * rounds; ++mode) {
      SCOPED_TRACE(LoadName(load) + ", operation " + std::to_string(point) + " of " + std::to_string(operations) +
                   (mode == 0 ? ", unsynced dropped" : mode % 2 ? ", unsynced torn" : ", cut during it"));
      PowerLossWorld w(load, *committed);
      w.emptyAll = emptyAll;
      w.beyondCache = beyondCache;
      w.rewriteCommitted = rewriteCommitted;
      w.Open();
      const uint64_t seed = point * 131 + mode;
      bool returned = true;
      try {
        w.Change([&] {
          if (mode > 0 && mode % 2 == 0) w.fs->CutPower(point, seed);
          else w.fs->InjectFault(point, EIO, SimulatedFileSystem::kAllOps, true);
        });
      } catch (const EqrBaseException&) {
        returned = false;
      }
      w.Die(mode != 0, seed);
      if (mode > 0 && mode % 2 == 0) {
        // The power goes again while the restart recovers.
        w.fs->CutPower(1 + seed % 30, seed + 1);
        try {
          w.Restart();
        } catch (const EqrBaseException&) {
        }
        w.folder.reset();
        w.bm.reset();
        w.fs->CrashRandomly(seed + 2);
      }
      const std::string state = w.Observe();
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

TEST_P(TablePowerLoss, EveryOperationOfACommitGivesTheOldOrTheNewTable) { CheckEveryCut(GetParam(), false); }

// A table emptied in one step (its data and index blocks given back to the
// file) and refilled a little: the same through every cut of its commit.
TEST(TablePowerLossEmptied, EveryOperationOfTheCommitGivesTheOldOrTheNewTable) {
  CheckEveryCut(Load::Records, true);
}

// More than twice the cache's worth of blocks changed in one transaction
// (new BLOB pages past the file's end, committed pages rewritten and
// freed): every cut from the transaction's first operation on.
TEST(TablePowerLossBeyondTheCache, EveryOperationOfTheTransactionGivesTheOldOrTheNewTable) {
  CheckEveryCut(Load::SimpleBlobs, false, true);
}

// The same with more than twice the cache's worth of committed pages
// changed (every BLOB rewritten in place): changed images leave the cache
// long before the commit, which must still give the old or the new table.
TEST(TablePowerLossBeyondTheCache, CommittedPagesChangedInEveryOperationGiveTheOldOrTheNewTable) {
  CheckEveryCut(Load::SimpleBlobs, false, true, true);
}

// The growth of twice the cache rolled back, its new pages already written
// past the file's committed end: the old table, whole, before and after a
// crash; the same growth then commits whole over those places.
TEST(TablePowerLossBeyondTheCache, AGrowthRolledBackLeavesTheOldTableAndTheNextCommitsWhole) {
  std::string oldState, newState;
  {
    PowerLossWorld w(Load::SimpleBlobs);
    w.beyondCache = true;
    w.Setup();
    oldState = w.Observe();
    w.Change();
    newState = w.Observe();
  }
  ASSERT_NE(oldState, newState);
  ASSERT_EQ(newState.find("fault"), std::string::npos) << newState;
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "crashed after the rollback" : "the same process");
    PowerLossWorld w(Load::SimpleBlobs);
    w.beyondCache = true;
    w.Setup();
    const size_t before = w.fs->Contents("/db/t.dat")->size();
    w.rollBack = true;
    w.Change();
    EXPECT_GT(w.fs->Contents("/db/t.dat")->size(), before + (size_t{1} << 20)) << "new pages written early";
    if (crash) w.Die(true, 5);
    EXPECT_EQ(w.Observe(), oldState);
    w.rollBack = false;
    w.Open();
    w.Change();
    EXPECT_EQ(w.Observe(), newState);
  }
}

// Committed pages rewritten beyond the cache (written in place before the
// commit, their prior images in the journal), then rolled back: the old
// table in the same process and after a cut at any sampled operation of the
// transaction or of its rollback (the prior images going back included);
// the same change then commits whole.
TEST(TablePowerLossBeyondTheCache, CommittedPagesRewrittenThenRolledBackLeaveTheOldTable) {
  std::string oldState, newState;
  {
    PowerLossWorld w(Load::SimpleBlobs);
    w.beyondCache = w.rewriteCommitted = true;
    w.Setup();
    oldState = w.Observe();
    w.Change();
    newState = w.Observe();
  }
  ASSERT_NE(oldState, newState);
  size_t operations = 0;
  // Every run starts from a copy of the disk this one commits.
  std::shared_ptr<SimulatedFileSystem> committed;
  {
    PowerLossWorld w(Load::SimpleBlobs);
    w.beyondCache = w.rewriteCommitted = w.rollBack = true;
    committed = w.CommittedDisk();
    w.Open();
    w.Change([&] { w.fs->ClearLog(); });
    operations = w.fs->Log().size();
    uint64_t inPlace = 0;
    for (const SimulatedFileSystem::Operation& op : w.fs->Log())
      if (op.op == SimulatedFileSystem::kWrite && op.path == "/db/t.dat") inPlace += op.size;
    EXPECT_GT(inPlace, uint64_t{1} << 20) << "changed pages written in place, then put back";
    EXPECT_EQ(w.Observe(), oldState);
    w.rollBack = false;
    w.Change();
    EXPECT_EQ(w.Observe(), newState);
  }
  // Every cut of the last stretch (the rollback putting the pages back),
  // one in `stride` of those before it.
  const size_t whole = 40, sampled = 40 * size_t(test::FuzzRounds(1));
  const size_t wholeFrom = operations > whole ? operations - whole : 0;
  const size_t stride = std::max<size_t>(1, wholeFrom / sampled);
  for (size_t point = 1; point <= operations + 1; point += point < wholeFrom ? stride : 1) {
    for (int mode = 0; mode < 3; ++mode) {
      SCOPED_TRACE("operation " + std::to_string(point) + " of " + std::to_string(operations) +
                   (mode == 0 ? ", unsynced dropped" : mode == 1 ? ", unsynced torn" : ", cut during it"));
      PowerLossWorld w(Load::SimpleBlobs, *committed);
      w.beyondCache = w.rewriteCommitted = w.rollBack = true;
      w.Open();
      const uint64_t seed = point * 131 + mode;
      try {
        w.Change([&] {
          if (mode == 2) w.fs->CutPower(point, seed);
          else w.fs->InjectFault(point, EIO, SimulatedFileSystem::kAllOps, true);
        });
      } catch (const EqrBaseException&) {
      }
      w.Die(mode != 0, seed);
      ASSERT_EQ(w.Observe(), oldState);
    }
  }
}

// The runs above start from a copy of a committed disk instead of making
// the table each time: such a world does, operation for operation, what one
// that ran Setup itself does, through its change and after a crash.
TEST(TablePowerLossWorlds, ACopiedCommittedDiskDoesWhatSetupDoes) {
  auto logText = [](SimulatedFileSystem& fs) {
    std::vector<std::string> out;
    for (const SimulatedFileSystem::Operation& op : fs.Log()) out.push_back(op.ToString());
    return out;
  };
  for (bool rewriteCommitted : {false, true}) {
    SCOPED_TRACE(rewriteCommitted ? "committed pages rewritten" : "new pages");
    auto kind = [&](PowerLossWorld& w) {
      w.beyondCache = true;
      w.rewriteCommitted = rewriteCommitted;
    };
    auto finish = [&](PowerLossWorld& w, std::vector<std::string>& log) {
      w.Change();
      log = logText(*w.fs);
      w.Die(true, 7);
      return w.Observe();
    };
    std::vector<std::string> built, copied;
    std::string builtState, copiedState;
    {
      PowerLossWorld w(Load::SimpleBlobs);
      kind(w);
      w.Setup();
      builtState = finish(w, built);
    }
    std::shared_ptr<SimulatedFileSystem> committed;
    {
      PowerLossWorld w(Load::SimpleBlobs);
      kind(w);
      committed = w.CommittedDisk();
    }
    {
      PowerLossWorld w(Load::SimpleBlobs, *committed);
      kind(w);
      w.Open();
      copiedState = finish(w, copied);
    }
    ASSERT_GT(built.size(), 50u);
    EXPECT_TRUE(built == copied) << built.size() << " operations against " << copied.size();
    EXPECT_EQ(builtState, copiedState);
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, TablePowerLoss,
                         ::testing::Values(Load::Records, Load::SimpleBlobs, Load::SegmentedBlobs, Load::Fulltext),
                         [](const ::testing::TestParamInfo<Load>& info) {
                           std::string name = LoadName(info.param);
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

}  // namespace qr::table_power_loss
