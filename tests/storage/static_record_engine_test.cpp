// The static record engine: geometry, the block and slot chains, RefNr
// checks, navigation, scans and positions, against a file in the simulated
// file system.
#include "dictionary/qrsdFilterEngineBase.h"
#include "foundation/qrllErrors.h"
#include "storage/tables/qrseRecordEngineStatic.h"
#include "tests/storage/table_engine_support.h"
#include "tests/support/engine_errors.h"
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <gtest/gtest.h>

namespace qr {
namespace {

using test::CatchEngineError;
using test::ErrorOf;
using FT = TqrFieldType;

int64_t Ref(uint32_t block, uint32_t slot) { return static_cast<int64_t>((uint64_t{block} << 32) | slot); }

// Accepts records whose first byte is even.
class EvenFilter : public TqrBaseFilterEngine {
  QR_CLASS(EvenFilter, TqrBaseFilterEngine)
 public:
  TqrBaseFilterDescriptor* GetDescriptor() const override { return nullptr; }
  bool MatchRecord(const uint8_t* record) override { return record[0] % 2 == 0; }
};

struct StaticRecords : ::testing::Test, test::TableWorld {
  // A table whose records are `length` bytes (an int and a byte array plus
  // the null bitmap) in a file of the block-size code.
  void Make(int32_t length, uint8_t sizeCode = 0) {
    dict.reset(qrNewDataDictionary());
    dict->GetFieldsDescriptor()->AddField("A", "", FT::qrtInt32, 0, 0, false);
    dict->GetFieldsDescriptor()->AddField("B", "", FT::qrtByteArray, length - 8, 0, false);
    ASSERT_EQ(dict->GetFieldsDescriptor()->GetRecordLength(), length);
    file = NewTableFile("t.dat", sizeCode);
    access.reset(qr::create<TqrBlockAccess>(file, 0, "t", nullptr));
    auto t = Begin();
    engine = TqrBaseRecordEngine::CreateEngine(*dict, {access.get()}, t.get());
    CommitAll(t);
    record.assign(size_t(length), 0);
  }
  // Reopens the engine without a transaction (a table open).
  void Reopen() {
    engine.reset();
    engine = TqrBaseRecordEngine::CreateEngine(*dict, {access.get()}, nullptr);
  }
  TqrStaticRecordEngine& Static() { return static_cast<TqrStaticRecordEngine&>(*engine); }
  const std::vector<uint8_t>& Rec(uint8_t fill) {
    std::fill(record.begin(), record.end(), fill);
    return record;
  }
  int64_t Insert(TqrBaseTransaction* t, uint8_t fill) {
    int64_t ref = 0;
    engine->InsertRecord(t, ref, Rec(fill).data());
    return ref;
  }
  // RefNrs in scan order (forward or backward) with each record's first byte.
  std::vector<std::pair<int64_t, int>> Scan(TqrBaseTransaction* t, bool backwards = false,
                                            TqrBaseFilterEngine* filter = nullptr) {
    std::vector<std::pair<int64_t, int>> out;
    int64_t ref = 0;
    uint8_t* p = nullptr;
    auto cb = [](void* user, intptr_t, uint8_t* r, uint32_t slot, uint32_t block) -> int32_t {
      static_cast<std::vector<std::pair<int64_t, int>>*>(user)->push_back({Ref(block, slot), r[0]});
      return 0;
    };
    if (backwards)
      engine->ScanBackward(t, ref, &p, cb, &out, 0, filter);
    else
      engine->ScanForward(t, ref, &p, cb, &out, 0, filter);
    EXPECT_EQ(ref, 0);
    EXPECT_EQ(p, nullptr);
    return out;
  }
  void ExpectSound(TqrBaseTransaction* t) {
    std::vector<std::string> faults = Static().Verify(t);
    for (const std::string& f : faults) ADD_FAILURE() << f;
  }

  qrOwned<TqrDataDictionary> dict;
  TqrBaseFile* file = nullptr;
  qrOwned<TqrBlockAccess> access;
  qrOwned<TqrBaseRecordEngine> engine;
  std::vector<uint8_t> record;
};

TEST(StaticRecordGeometry, FollowsTheFormulas) {
  struct Case {
    uint32_t usable, length;
    TqrStaticRecordGeometry g;
  };
  const Case cases[] = {
      {4092, 100, {40, 5, 100, 92}},      {4092, 30, {134, 17, 30, 72}},     {4092, 65, {62, 8, 65, 62}},
      {4092, 1500, {2, 1, 1536, 1020}},   {8188, 10, {805, 101, 10, 138}},   {4092, 4059, {1, 1, 4059, 33}},
      {4092, 4060, {0, 0, 0, 0}},         {4092, 2, {984, 123, 4, 156}},     {65532, 65499, {1, 1, 65499, 33}},
  };
  for (const Case& c : cases) {
    TqrStaticRecordGeometry g = qrStaticRecordGeometry(c.usable, c.length);
    EXPECT_EQ(g.RecordsPerBlock, c.g.RecordsPerBlock) << c.usable << "/" << c.length;
    EXPECT_EQ(g.BitmapBytes, c.g.BitmapBytes) << c.usable << "/" << c.length;
    EXPECT_EQ(g.SlotSize, c.g.SlotSize) << c.usable << "/" << c.length;
    EXPECT_EQ(g.FirstSlotOffset, c.g.FirstSlotOffset) << c.usable << "/" << c.length;
  }
}

TEST_F(StaticRecords, EmptyTableAndFirstInsert) {
  Make(100);
  EXPECT_EQ(Static().Geometry().RecordsPerBlock, 40u);
  auto t = Begin();
  int64_t ref = 7;
  engine->GetNextRecord(t.get(), ref, 0, nullptr);
  EXPECT_EQ(ref, 0);
  engine->GetPriorRecord(t.get(), ref, 0, nullptr);
  EXPECT_EQ(ref, 0);
  EXPECT_TRUE(Scan(t.get()).empty());
  int64_t at = 9;
  EXPECT_EQ(engine->GetRecordAtPosition(t.get(), 1, at, nullptr, false), qrErrEndOfTable);
  EXPECT_EQ(at, 0);
  EXPECT_EQ(engine->GetRecordCount(t.get()), 0);

  const int64_t first = Insert(t.get(), 1);
  EXPECT_EQ(first, Ref(1, 1));
  qrOwned<TqrBaseFileHeaderAccess> header = access->OpenHeader(t.get(), false);
  const uint8_t* s = header->HeaderImage + Static().SectionOffset();
  EXPECT_EQ(qrGetLE32(s), 1u);       // records
  EXPECT_EQ(qrGetLE32(s + 4), 1u);   // first
  EXPECT_EQ(qrGetLE32(s + 8), 1u);   // last
  EXPECT_EQ(qrGetLE32(s + 12), 39u); // free slots
  EXPECT_EQ(qrGetLE32(s + 16), 1u);  // free-chain head
  header.reset();
  PinnedBlock block = access->GetBlock(t.get(), 1, 0, false);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.Image()), 4), "QRDH");
  EXPECT_EQ(qrGetLE16(block.Image() + 28), 2u);  // first free slot
  EXPECT_EQ(qrGetLE16(block.Image() + 30), 1u);  // used
  EXPECT_EQ(block.Image()[32], 1u);              // bitmap
  EXPECT_EQ(block.Image()[92], 1u);              // the record in slot 1
  block.Release();
  ExpectSound(t.get());
}

TEST_F(StaticRecords, FreeSlotsAreReusedLastFreedFirst) {
  Make(100);
  auto t = Begin();
  std::vector<int64_t> refs;
  for (int i = 0; i < 5; ++i) refs.push_back(Insert(t.get(), uint8_t(i)));
  engine->DeleteRecord(t.get(), refs[1]);
  engine->DeleteRecord(t.get(), refs[3]);
  EXPECT_EQ(Insert(t.get(), 10), refs[3]);
  EXPECT_EQ(Insert(t.get(), 11), refs[1]);
  EXPECT_EQ(Insert(t.get(), 12), Ref(1, 6));
  ExpectSound(t.get());
}

TEST_F(StaticRecords, FullBlocksLeaveTheFreeChainAndRejoinAtItsHead) {
  Make(1500);  // two records per block
  ASSERT_EQ(Static().Geometry().RecordsPerBlock, 2u);
  auto t = Begin();
  std::vector<int64_t> refs;
  for (int i = 0; i < 6; ++i) refs.push_back(Insert(t.get(), uint8_t(i)));
  EXPECT_EQ(refs, (std::vector<int64_t>{Ref(1, 1), Ref(1, 2), Ref(2, 1), Ref(2, 2), Ref(3, 1), Ref(3, 2)}));
  // Deleting from full blocks pushes them: the last one freed is used first.
  engine->DeleteRecord(t.get(), Ref(1, 2));
  engine->DeleteRecord(t.get(), Ref(3, 1));
  EXPECT_EQ(Insert(t.get(), 20), Ref(3, 1));
  EXPECT_EQ(Insert(t.get(), 21), Ref(1, 2));
  EXPECT_EQ(Insert(t.get(), 22), Ref(4, 1));
  // An emptied block stays in the chain and is reused.
  engine->DeleteRecord(t.get(), Ref(2, 1));
  engine->DeleteRecord(t.get(), Ref(2, 2));
  ExpectSound(t.get());
  EXPECT_EQ(Insert(t.get(), 23), Ref(2, 2));
  EXPECT_EQ(Insert(t.get(), 24), Ref(2, 1));
  EXPECT_EQ(Insert(t.get(), 25), Ref(4, 2));
  EXPECT_EQ(engine->GetRecordCount(t.get()), 8);
  ExpectSound(t.get());
}

TEST_F(StaticRecords, BadReferencesAndDeletedRecordsRaiseTheirCodes) {
  Make(1500);
  auto t = Begin();
  const int64_t a = Insert(t.get(), 1);
  const int64_t gone = Insert(t.get(), 2);
  engine->DeleteRecord(t.get(), gone);
  // A block of the same owner that is not a data block.
  uint32_t other;
  {
    qrOwned<TqrBaseFileHeaderAccess> header = access->OpenHeader(t.get(), true);
    TqrReleaseToken token;
    uint8_t* image = header->AllocateBlock(t.get(), static_cast<int32_t>(engine->BlockOwnerID), token);
    other = qrGetLE32(image + 4);
    token.ReleaseImage(image);
  }
  uint8_t buffer[1500];
  struct Case {
    const char* what;
    int64_t ref;
    int32_t code;
  };
  const Case cases[] = {
      {"slot 0", Ref(1, 0), qrErrInvalidRecordReference},
      {"slot above records per block", Ref(1, 3), qrErrInvalidRecordReference},
      {"block 0", Ref(0, 1), qrErrInvalidBlockNumber},
      {"block beyond the file", Ref(99, 1), qrErrInvalidBlockNumber},
      {"block of another kind", Ref(other, 1), qrErrNotADataBlock},
      {"deleted record", gone, qrErrRecordDeleted},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { engine->ReadRecord(t.get(), buffer, c.ref); }), c.code) << c.what;
    EXPECT_EQ(ErrorOf([&] { engine->UpdateRecord(t.get(), buffer, c.ref, nullptr); }), c.code) << c.what;
    EXPECT_EQ(ErrorOf([&] { engine->DeleteRecord(t.get(), c.ref); }), c.code) << c.what;
    EXPECT_EQ(ErrorOf([&] { (void)engine->ProcessRecord(t.get(), nullptr, c.ref, nullptr, nullptr, 0, nullptr); }),
              c.code)
        << c.what;
  }
  // Messages name the file and print the RefNr in full.
  EqrBaseException e = CatchEngineError([&] { engine->ReadRecord(t.get(), buffer, gone); });
  EXPECT_NE(e.ErrorMsg.find("Record has been deleted, cannot read/delete/update it [" + file->FileName +
                            ", ref 4294967298]"),
            std::string::npos)
      << e.ErrorMsg;
  e = CatchEngineError([&] { engine->ReadRecord(t.get(), buffer, Ref(1, 7)); });
  EXPECT_NE(e.ErrorMsg.find("ref 4294967303]"), std::string::npos) << e.ErrorMsg;
  e = CatchEngineError([&] { engine->ReadRecord(t.get(), buffer, Ref(99, 1)); });
  EXPECT_NE(e.ErrorMsg.find("block 99]"), std::string::npos) << e.ErrorMsg;
  // Nothing changed.
  engine->ReadRecord(t.get(), buffer, a);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(engine->GetRecordCount(t.get()), 1);
}

TEST_F(StaticRecords, ADamagedChainThatLoopsIsAnErrorNotAHang) {
  Make(1500);
  auto t = Begin();
  for (int i = 0; i < 3; ++i) Insert(t.get(), uint8_t(i));
  {
    // Block 2's next link points back at block 1.
    PinnedBlock block = access->GetBlock(t.get(), 2, 0, true);
    qrPutLE32(block.Image() + 16, 1);
  }
  int64_t ref = 0;
  int32_t pos = 0;
  EXPECT_EQ(ErrorOf([&] { engine->ScanForward(t.get(), ref, nullptr, nullptr, nullptr, 0, nullptr); }),
            qrErrCorruptFile);
  EXPECT_EQ(ErrorOf([&] { engine->GetRecordAtPosition(t.get(), 99, ref, nullptr, false); }), qrErrCorruptFile);
  EXPECT_EQ(ErrorOf([&] { engine->GetRecordPosition(t.get(), nullptr, Ref(1, 1), pos, true); }), 0);
  EXPECT_EQ(ErrorOf([&] { engine->UpdateAllRecords(t.get(), [](void*, uint8_t*) { return 0; }, nullptr); }),
            qrErrCorruptFile);
  EXPECT_FALSE(Static().Verify(t.get()).empty());
}

TEST_F(StaticRecords, UpdateKeepsTheSlotAndHandsBackTheOldRecord) {
  Make(100);
  auto t = Begin();
  const int64_t a = Insert(t.get(), 5);
  std::vector<uint8_t> old(100), now(100);
  engine->UpdateRecord(t.get(), Rec(6).data(), a, old.data());
  engine->ReadRecord(t.get(), now.data(), a);
  EXPECT_EQ(old, std::vector<uint8_t>(100, 5));
  EXPECT_EQ(now, std::vector<uint8_t>(100, 6));
}

TEST_F(StaticRecords, NavigationScansAndPositionsFollowTheChain) {
  Make(1500);
  auto t = Begin();
  for (int i = 0; i < 7; ++i) Insert(t.get(), uint8_t(i));  // blocks 1..4
  engine->DeleteRecord(t.get(), Ref(2, 2));                  // record 3
  const std::vector<std::pair<int64_t, int>> forward = {{Ref(1, 1), 0}, {Ref(1, 2), 1}, {Ref(2, 1), 2},
                                                        {Ref(3, 1), 4}, {Ref(3, 2), 5}, {Ref(4, 1), 6}};
  EXPECT_EQ(Scan(t.get()), forward);
  const std::vector<std::pair<int64_t, int>> backward(forward.rbegin(), forward.rend());
  EXPECT_EQ(Scan(t.get(), true), backward);

  // Next and prior step over the deleted slot and across blocks.
  std::vector<uint8_t> buffer(1500);
  int64_t ref = 0;
  engine->GetNextRecord(t.get(), ref, Ref(2, 1), buffer.data());
  EXPECT_EQ(ref, Ref(3, 1));
  EXPECT_EQ(buffer[0], 4);
  engine->GetPriorRecord(t.get(), ref, Ref(3, 1), nullptr);
  EXPECT_EQ(ref, Ref(2, 1));
  engine->GetPriorRecord(t.get(), ref, 0, nullptr);
  EXPECT_EQ(ref, Ref(4, 1));
  engine->GetNextRecord(t.get(), ref, Ref(4, 1), nullptr);
  EXPECT_EQ(ref, 0);

  // Filter: even first bytes 0, 2, 4, 6.
  EvenFilter even;
  even.SetActive(true);
  const std::vector<std::pair<int64_t, int>> evens = {{Ref(1, 1), 0}, {Ref(2, 1), 2}, {Ref(3, 1), 4}, {Ref(4, 1), 6}};
  EXPECT_EQ(Scan(t.get(), false, &even), evens);
  even.SetActive(false);
  EXPECT_EQ(Scan(t.get(), false, &even).size(), 6u);
  even.SetActive(true);

  // Positions, plain and filtered, forward and backward.
  int32_t pos = -1;
  EXPECT_EQ(engine->GetRecordPosition(t.get(), nullptr, Ref(3, 2), pos, false), 0);
  EXPECT_EQ(pos, 5);
  EXPECT_EQ(engine->GetRecordPosition(t.get(), nullptr, Ref(3, 2), pos, true), 0);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(engine->GetRecordPosition(t.get(), &even, Ref(3, 1), pos, false), 0);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(engine->GetRecordPosition(t.get(), &even, Ref(3, 2), pos, false), qrErrNoCurrentRecord);
  EXPECT_EQ(engine->GetRecordPosition(t.get(), nullptr, Ref(2, 2), pos, false), qrErrNoCurrentRecord);
  EXPECT_EQ(engine->GetRecordAtPosition(t.get(), 5, ref, nullptr, false), 0);
  EXPECT_EQ(ref, Ref(3, 2));
  EXPECT_EQ(engine->GetRecordAtPosition(t.get(), 1, ref, nullptr, true), 0);
  EXPECT_EQ(ref, Ref(4, 1));
  EXPECT_EQ(engine->GetRecordAtPosition(t.get(), 2, ref, &even, true), 0);
  EXPECT_EQ(ref, Ref(3, 1));
  EXPECT_EQ(engine->GetRecordAtPosition(t.get(), 7, ref, nullptr, false), qrErrEndOfTable);
  EXPECT_EQ(ref, 0);
  EXPECT_EQ(engine->GetRecordAtPosition(t.get(), 5, ref, &even, false), qrErrEndOfTable);
}

TEST_F(StaticRecords, ScansCopyOrPointAndStopWhereTheCallbackSays) {
  Make(100);
  auto t = Begin();
  for (int i = 0; i < 5; ++i) Insert(t.get(), uint8_t(10 + i));
  // Copy mode: the variable points at the caller's buffer throughout.
  std::vector<uint8_t> buffer(100, 0);
  uint8_t* p = buffer.data();
  int64_t ref = 0;
  auto stopAt12 = [](void*, intptr_t context, uint8_t* r, uint32_t, uint32_t) -> int32_t {
    return r[0] == context ? 1 : 0;
  };
  engine->ScanForward(t.get(), ref, &p, stopAt12, nullptr, 12, nullptr);
  EXPECT_EQ(ref, Ref(1, 3));
  EXPECT_EQ(p, buffer.data());
  EXPECT_EQ(buffer[0], 12);
  engine->ScanBackward(t.get(), ref, &p, stopAt12, nullptr, 99, nullptr);
  EXPECT_EQ(ref, 0);
  EXPECT_EQ(buffer[0], 10);

  // Process: the callback's answer, 0 when the filter rejects the record.
  EvenFilter even;
  even.SetActive(true);
  auto answer = [](void*, intptr_t context, uint8_t* r, uint32_t slot, uint32_t) -> int32_t {
    return static_cast<int32_t>(context) + r[0] + static_cast<int32_t>(slot);
  };
  EXPECT_EQ(engine->ProcessRecord(t.get(), nullptr, Ref(1, 2), answer, nullptr, 100, nullptr), 113);
  EXPECT_EQ(engine->ProcessRecord(t.get(), nullptr, Ref(1, 2), answer, nullptr, 100, &even), 0);

  // A block image the caller holds: slot and block passed as 0.
  PinnedBlock image = access->GetBlock(t.get(), 1, 0, false);
  uint8_t* q = nullptr;
  EXPECT_EQ(engine->ScanBlockImage(image.Image(), 1, &q, answer, nullptr, 0), 14);
  EXPECT_EQ(engine->ScanBlockImage(image.Image(), 2, &q, answer, nullptr, 0), 0);
  image.Release();

  // Every record in place; a non-zero answer is raised.
  engine->UpdateAllRecords(
      t.get(), [](void*, uint8_t* r) -> int32_t { return ++r[0], 0; }, nullptr);
  EXPECT_EQ(Scan(t.get())[0].second, 11);
  EXPECT_EQ(ErrorOf([&] {
              engine->UpdateAllRecords(
                  t.get(), [](void*, uint8_t*) -> int32_t { return qrErrRecordDeleted; }, nullptr);
            }),
            qrErrRecordDeleted);
}

TEST_F(StaticRecords, LongWalksStopAtThePassedDeadline) {
  Make(100);
  auto t = Begin();
  for (int i = 0; i < 50; ++i) Insert(t.get(), uint8_t(i));
  qrSetThreadTimeout(1, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int64_t ref = 0;
  int32_t pos = 0;
  EXPECT_EQ(ErrorOf([&] { engine->ScanForward(t.get(), ref, nullptr, nullptr, nullptr, 0, nullptr); }),
            qrErrTimeout);
  EXPECT_EQ(ErrorOf([&] { engine->ScanBackward(t.get(), ref, nullptr, nullptr, nullptr, 0, nullptr); }),
            qrErrTimeout);
  EXPECT_EQ(ErrorOf([&] { engine->GetRecordPosition(t.get(), nullptr, Ref(2, 1), pos, false); }), qrErrTimeout);
  EXPECT_EQ(ErrorOf([&] { engine->GetRecordAtPosition(t.get(), 45, ref, nullptr, false); }), qrErrTimeout);
  qrSetThreadTimeout(0, true);
  EXPECT_EQ(engine->GetRecordAtPosition(t.get(), 45, ref, nullptr, false), 0);
}

TEST_F(StaticRecords, CommittedRecordsSurviveReopenAndRollbackRestores) {
  Make(100);
  auto t = Begin();
  const int64_t a = Insert(t.get(), 1);
  Insert(t.get(), 2);
  CommitAll(t);
  Reopen();
  t = Begin();
  EXPECT_EQ(engine->GetRecordCount(t.get()), 2);
  engine->DeleteRecord(t.get(), a);
  Insert(t.get(), 3);
  Insert(t.get(), 4);
  t->Rollback();
  t.reset();
  t = Begin();
  const std::vector<std::pair<int64_t, int>> kept = {{Ref(1, 1), 1}, {Ref(1, 2), 2}};
  EXPECT_EQ(Scan(t.get()), kept);
  ExpectSound(t.get());
}

// A reader's copy of a block serves only while it is what the reader's
// transaction would see: every read goes through the same hint, so a copy
// kept past a write, a rollback or a commit shows up as a stale byte.
TEST_F(StaticRecords, HintedReadsSeeEveryWriteRollbackAndCommit) {
  Make(100);
  auto t = Begin();
  const int64_t a = Insert(t.get(), 1), b = Insert(t.get(), 2), c = Insert(t.get(), 3);
  CommitAll(t);
  uint8_t buffer[100];
  auto read = [&](TqrBaseTransaction* tx, TqrRecordReadHint& hint, int64_t ref) {
    buffer[0] = 0xEE;
    engine->ReadRecordHinted(tx, buffer, ref, hint);
    return int(buffer[0]);
  };
  TqrRecordReadHint committed, own;
  // Two reads running in the block take the copy.
  EXPECT_EQ(read(nullptr, committed, a), 1);
  EXPECT_EQ(read(nullptr, committed, a), 1);
  EXPECT_EQ(committed.Block, 1u);
  auto w = Begin();
  EXPECT_EQ(read(w.get(), own, a), 1);
  EXPECT_EQ(read(w.get(), own, b), 2);
  ASSERT_EQ(own.Block, 1u);
  struct Step {
    const char* what;
    std::function<void()> change;
    int b;  // what the writer reads for b afterwards
  };
  const Step steps[] = {
      {"update in the writer's level", [&] { engine->UpdateRecord(w.get(), Rec(9).data(), b, nullptr); }, 9},
      {"update in a nested level",
       [&] {
         w->StartLevel();
         engine->UpdateRecord(w.get(), Rec(7).data(), b, nullptr);
       },
       7},
      // The copy taken inside the level goes with it.
      {"nested level rolled back",
       [&] {
         EXPECT_EQ(read(w.get(), own, b), 7);
         EXPECT_EQ(read(w.get(), own, b), 7);
         w->Rollback();
       },
       9},
  };
  for (const Step& step : steps) {
    (void)read(w.get(), own, a);
    (void)read(w.get(), own, a);
    step.change();
    EXPECT_EQ(read(w.get(), own, b), step.b) << step.what;
    // Other transactions still see the committed record.
    EXPECT_EQ(read(nullptr, committed, b), 2) << step.what;
  }
  engine->DeleteRecord(w.get(), c);
  EXPECT_EQ(ErrorOf([&] { (void)read(w.get(), own, c); }), qrErrRecordDeleted);
  EXPECT_EQ(read(w.get(), own, a), 1);
  // A copy of the committed block taken after the writer's last change is
  // stale once the writer commits.
  EXPECT_EQ(read(nullptr, committed, a), 1);
  EXPECT_EQ(read(nullptr, committed, c), 3);
  CommitAll(w);
  EXPECT_EQ(read(nullptr, committed, b), 9);
  EXPECT_EQ(ErrorOf([&] { (void)read(nullptr, committed, c); }), qrErrRecordDeleted);
  // Bad references keep ReadRecord's codes.
  EXPECT_EQ(ErrorOf([&] { (void)read(nullptr, committed, Ref(1, 0)); }), qrErrInvalidRecordReference);
  EXPECT_EQ(ErrorOf([&] { (void)read(nullptr, committed, Ref(99, 1)); }), qrErrInvalidBlockNumber);
}

// Runs for readers in record order: deleted slots skipped in place, both
// directions, bounded by max and by the block, and every change the reader's
// transaction should see reaches it (the copy is never served stale).
TEST_F(StaticRecords, RunsInABlockSkipDeletedSlotsAndSeeEveryChange) {
  Make(100);
  auto t = Begin();
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(Insert(t.get(), uint8_t(i)), Ref(1, uint32_t(i)));
  for (uint32_t gone : {3u, 4u, 7u}) engine->DeleteRecord(t.get(), Ref(1, gone));
  CommitAll(t);
  constexpr size_t kStride = 104;
  std::vector<uint8_t> out(kStride * 16);
  int64_t refs[16];
  // The first bytes of the records served from `from` on, and where it ends.
  auto run = [&](TqrBaseTransaction* tx, TqrRecordReadHint& hint, int64_t from, uint32_t max, bool forward,
                 int64_t* last = nullptr) {
    int64_t ref = from;
    const uint32_t n = engine->ReadOnInBlock(tx, ref, out.data(), kStride, refs, max, forward, hint);
    std::vector<int> got;
    for (uint32_t i = 0; i < n; ++i) {
      const int value = out[i * kStride];
      got.push_back(value);
      EXPECT_EQ(refs[i], Ref(1, value == 77 ? 7u : uint32_t(value)));
    }
    if (last) *last = ref;
    return got;
  };
  TqrRecordReadHint committed;
  committed.InOrder = true;
  struct Case {
    int64_t from;
    uint32_t max;
    bool forward;
    std::vector<int> want;
  };
  const Case cases[] = {
      {Ref(1, 1), 16, true, {2, 5, 6, 8, 9, 10}},  {Ref(1, 1), 2, true, {2, 5}},
      {Ref(1, 10), 16, false, {9, 8, 6, 5, 2, 1}}, {Ref(1, 10), 16, true, {}},
      {Ref(1, 1), 16, false, {}},                   {Ref(1, 4), 1, true, {5}},  // from a deleted slot
      {Ref(1, 0), 16, true, {}},                    {Ref(1, 2), 0, true, {}},
  };
  for (const Case& c : cases) {
    int64_t last = 0;
    EXPECT_EQ(run(nullptr, committed, c.from, c.max, c.forward, &last), c.want) << c.from << " " << c.forward;
    if (!c.want.empty()) {
      EXPECT_EQ(last, Ref(1, uint32_t(c.want.back())));
    }
  }
  // A writer's insert reuses slot 7: the writer sees it at once, others
  // only after its commit, though their copy was taken before.
  auto w = Begin();
  TqrRecordReadHint own;
  own.InOrder = true;
  EXPECT_EQ(run(w.get(), own, Ref(1, 6), 1, true), std::vector<int>{8});
  ASSERT_EQ(Insert(w.get(), 77), Ref(1, 7));
  EXPECT_EQ(run(w.get(), own, Ref(1, 6), 1, true), std::vector<int>{77});
  EXPECT_EQ(run(nullptr, committed, Ref(1, 6), 1, true), std::vector<int>{8});
  // A nested level's delete goes with its rollback.
  w->StartLevel();
  engine->DeleteRecord(w.get(), Ref(1, 8));
  EXPECT_EQ(run(w.get(), own, Ref(1, 7), 1, true), std::vector<int>{9});
  w->Rollback();
  EXPECT_EQ(run(w.get(), own, Ref(1, 7), 1, true), std::vector<int>{8});
  CommitAll(w);
  EXPECT_EQ(run(nullptr, committed, Ref(1, 6), 1, true), std::vector<int>{77});
  // A reader in order copies the block at its first read in it.
  TqrRecordReadHint first;
  first.InOrder = true;
  engine->ReadRecordHinted(nullptr, out.data(), Ref(1, 1), first);
  EXPECT_EQ(first.Block, 1u);
  // A block that is not the engine's keeps ReadRecord's code.
  int64_t bad = Ref(99, 1);
  EXPECT_EQ(ErrorOf([&] { (void)engine->ReadOnInBlock(nullptr, bad, out.data(), kStride, nullptr, 1, true, first); }),
            qrErrInvalidBlockNumber);
}

TEST_F(StaticRecords, TooLongForTheFileIsRefusedBeforeAnythingIsWritten) {
  Make(100);
  // The same dictionary asks for a record the 4096-byte file cannot hold.
  dict->GetFieldsDescriptor()->AddField("C", "", FT::qrtByteArray, 5000, 0, false);
  auto t = Begin();
  const uint32_t blocks = file->TransactionBlockCount;
  EXPECT_EQ(ErrorOf([&] { TqrBaseRecordEngine::CreateEngine(*dict, {access.get()}, t.get()); }),
            qrErrRecordTooLarge);
  EXPECT_EQ(file->TransactionBlockCount, blocks);
}

// Random inserts, updates and deletes against a map, with commits and
// rollbacks; the file's records and structures must match after each step.
TEST_F(StaticRecords, RandomOperationsMatchAModel) {
  Make(1500);
  std::mt19937 rng(19);
  std::map<int64_t, uint8_t> committed, model;
  auto t = Begin();
  const int rounds = 1500;
  for (int i = 0; i < rounds; ++i) {
    const int op = int(rng() % 10);
    if (op < 5 || model.empty()) {
      const auto fill = uint8_t(rng());
      const int64_t ref = Insert(t.get(), fill);
      ASSERT_NE(ref, 0);
      ASSERT_FALSE(model.count(ref));
      model[ref] = fill;
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      if (op < 8) {
        engine->DeleteRecord(t.get(), it->first);
        model.erase(it);
      } else {
        it->second = uint8_t(rng());
        engine->UpdateRecord(t.get(), Rec(it->second).data(), it->first, nullptr);
      }
    }
    if (i % 97 == 96) {
      if (rng() % 3 == 0) {
        t->Rollback();
        model = committed;
      } else {
        t->Commit();
        committed = model;
      }
      t.reset();
      t = Begin();
      std::vector<std::pair<int64_t, int>> expect(model.begin(), model.end());
      ASSERT_EQ(Scan(t.get()), expect) << "round " << i;
      ExpectSound(t.get());
    }
  }
}

}  // namespace
}  // namespace qr
