#include "foundation/little_endian.h"
#include "storage/tables/qrseRecordEngineVariable.h"
#include "tests/storage/table_engine_support.h"
#include "tests/support/engine_errors.h"
#include "tests/support/fuzz_scale.h"
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;
using FT = TqrFieldType;

namespace {

using Bytes = std::vector<uint8_t>;

// A table of an Int32 key and a short string of `units` characters, stored
// by the variable engine with or without Smart compression.
struct VariableRecords : ::testing::Test, TableWorld {
  void Make(int32_t units, const char* compression, uint8_t sizeCode = 0) {
    dict.reset(qrNewDataDictionary());
    dict->GetFieldsDescriptor()->AddField("A", "", FT::qrtInt32, 0, 0, false);
    dict->GetFieldsDescriptor()->AddField("S", "", FT::qrtShortString, units, 0, false);
    auto* record = static_cast<TqrHeapRecordDescriptor*>(
        dict->CreateRecordDescriptor(&TqrHeapRecordDescriptor::StaticClass()));
    record->SetRecordEngine("Variable");
    record->CreateHeapDescriptor()->CreateBlockHeapDescriptor();
    if (compression) record->CreateRecordCompressionDescriptor()->SetEngine(compression);
    length = static_cast<size_t>(dict->GetFieldsDescriptor()->GetRecordLength());
    file = NewTableFile("v.dat", sizeCode);
    access.reset(qr::create<TqrBlockAccess>(file, 0, "v", nullptr));
    auto t = Begin();
    engine = TqrBaseRecordEngine::CreateEngine(*dict, {access.get()}, t.get());
    CommitAll(t);
  }
  void TearDown() override {
    engine.reset();
    access.reset();
    dict.reset();
  }
  TqrVariableRecordEngine& Variable() { return static_cast<TqrVariableRecordEngine&>(*engine); }
  Bytes Rec(int32_t key, size_t textLength) {
    TqrFieldsDescriptor* f = dict->GetFieldsDescriptor();
    Bytes r(length);
    f->InitRecord(r.data());
    f->SetFieldFromVariant(r.data(), 0, Variant(key));
    f->SetFieldFromVariant(r.data(), 1, Variant(std::string(textLength, static_cast<char>('a' + key % 26))));
    return r;
  }
  int64_t Insert(TqrBaseTransaction* t, const Bytes& r) {
    int64_t ref = 0;
    engine->InsertRecord(t, ref, r.data());
    return ref;
  }
  Bytes Read(TqrBaseTransaction* t, int64_t ref) {
    Bytes r(length);
    engine->ReadRecord(t, r.data(), ref);
    return r;
  }
  // RefNr -> record, as a forward scan hands them out.
  std::map<int64_t, Bytes> Scan(TqrBaseTransaction* t) {
    std::map<int64_t, Bytes> out;
    struct Ctx {
      std::map<int64_t, Bytes>* out;
      size_t length;
    } ctx{&out, length};
    int64_t ref = 0;
    uint8_t* p = nullptr;
    engine->ScanForward(
        t, ref, &p,
        [](void* user, intptr_t, uint8_t* r, uint32_t segment, uint32_t block) -> int32_t {
          auto* c = static_cast<Ctx*>(user);
          const int64_t key = static_cast<int64_t>(uint64_t{block} << 32 | segment);
          EXPECT_EQ(c->out->count(key), 0u) << "seen twice";
          (*c->out)[key] = Bytes(r, r + c->length);
          return 0;
        },
        &ctx, 0, nullptr);
    EXPECT_EQ(ref, 0);
    return out;
  }
  void ExpectSound(TqrBaseTransaction* t) {
    for (const std::string& f : Variable().Verify(t)) ADD_FAILURE() << f;
  }
  // The item behind a RefNr: its flag byte and length.
  std::pair<uint8_t, uint16_t> Item(TqrBaseTransaction* t, int64_t ref) {
    PinnedBlock pin;
    uint16_t len = 0;
    const uint8_t* p = Variable().Heap().GetItem(t, false, static_cast<uint64_t>(ref), len, pin);
    return {p[0], len};
  }

  qrOwned<TqrDataDictionary> dict;
  TqrBaseFile* file = nullptr;
  qrOwned<TqrBlockAccess> access;
  qrOwned<TqrBaseRecordEngine> engine;
  size_t length = 0;
};

TEST_F(VariableRecords, SmallCompressedRecordIsPaddedToNineBytes) {
  Make(40, "Smart");
  auto t = Begin();
  Bytes r = Rec(1, 0);
  dict->GetFieldsDescriptor()->SetFieldNull(0, r.data(), true);  // bitmap byte and an empty string: 2 bytes
  const int64_t ref = Insert(t.get(), r);
  EXPECT_EQ(Item(t.get(), ref), (std::pair<uint8_t, uint16_t>{8, 10}));
  {
    PinnedBlock pin;
    uint16_t len = 0;
    const uint8_t* p = Variable().Heap().GetItem(t.get(), false, static_cast<uint64_t>(ref), len, pin);
    EXPECT_EQ(p[9], 7);  // 9 - 2 bytes of padding
  }
  EXPECT_EQ(Read(t.get(), ref), r);
  // Without compression the record is stored as it is (flag 2).
  EXPECT_EQ(engine->GetRecordCount(t.get()), 1);
  ExpectSound(t.get());
  CommitAll(t);
}

TEST_F(VariableRecords, UncompressedRecordsKeepTheirBytes) {
  Make(40, nullptr);
  auto t = Begin();
  const Bytes r = Rec(2, 5);
  const int64_t ref = Insert(t.get(), r);
  EXPECT_EQ(Item(t.get(), ref), (std::pair<uint8_t, uint16_t>{2, static_cast<uint16_t>(1 + length)}));
  EXPECT_EQ(Read(t.get(), ref), r);
  CommitAll(t);
}

// Fill a block with records, then grow one until it must move: the RefNr
// still reads it, a scan sees it once under that RefNr, shrinking it brings
// it back, and deleting a moved record frees both items.
TEST_F(VariableRecords, GrowingRecordsMoveAndKeepTheirRefNr) {
  Make(250, "Smart");
  auto t = Begin();
  std::vector<int64_t> refs;
  std::map<int64_t, Bytes> model;
  // Until the first block is full: a record went into a second block.
  for (int i = 0; refs.empty() || (refs.back() >> 32) == (refs[0] >> 32); ++i) {
    const Bytes r = Rec(i, 40);
    refs.push_back(Insert(t.get(), r));
    model[refs.back()] = r;
  }
  const int64_t ref = refs[0];
  Bytes old(length);
  const Bytes big = Rec(0, 250);
  engine->UpdateRecord(t.get(), big.data(), ref, old.data());
  EXPECT_EQ(old, model[ref]);
  model[ref] = big;
  EXPECT_EQ(Item(t.get(), ref).first, 4);  // now a forwarding item
  EXPECT_EQ(Read(t.get(), ref), big);
  EXPECT_EQ(Scan(t.get()), model);
  ExpectSound(t.get());
  // A moved item is no record of its own.
  int64_t movedRef = 0;
  {
    PinnedBlock pin;
    uint16_t len = 0;
    const uint8_t* p = Variable().Heap().GetItem(t.get(), false, static_cast<uint64_t>(ref), len, pin);
    movedRef = static_cast<int64_t>(uint64_t{qrGetLE32(p + 5)} << 32 | qrGetLE32(p + 1));
  }
  EXPECT_EQ(ErrorOf([&] { engine->UpdateRecord(t.get(), big.data(), movedRef, nullptr); }), qrErrInvalidRecordReference);
  EXPECT_EQ(ErrorOf([&] { engine->DeleteRecord(t.get(), movedRef); }), qrErrInvalidRecordReference);
  // Small again: back into the first item.
  const Bytes small = Rec(0, 3);
  engine->UpdateRecord(t.get(), small.data(), ref, nullptr);
  model[ref] = small;
  EXPECT_NE(Item(t.get(), ref).first & 4, 4);
  EXPECT_EQ(Scan(t.get()), model);
  ExpectSound(t.get());
  // Grow again, then delete: both items go.
  engine->UpdateRecord(t.get(), big.data(), ref, nullptr);
  engine->DeleteRecord(t.get(), ref);
  model.erase(ref);
  EXPECT_EQ(ErrorOf([&] { Read(t.get(), ref); }), qrErrSegmentDeleted);
  EXPECT_EQ(Scan(t.get()), model);
  EXPECT_EQ(engine->GetRecordCount(t.get()), static_cast<int32_t>(model.size()));
  ExpectSound(t.get());
  CommitAll(t);
}

TEST_F(VariableRecords, NavigationPositionsAndBlockImages) {
  Make(100, "Smart");
  auto t = Begin();
  std::vector<int64_t> refs;
  for (int i = 0; i < 200; ++i) refs.push_back(Insert(t.get(), Rec(i, static_cast<size_t>(i % 90))));
  engine->UpdateRecord(t.get(), Rec(5, 100).data(), refs[5], nullptr);
  const std::map<int64_t, Bytes> all = Scan(t.get());
  ASSERT_EQ(all.size(), 200u);
  // Next from each record walks the scan order; prior walks it back.
  std::vector<int64_t> order;
  for (int64_t r = 0;;) {
    int64_t next = 0;
    engine->GetNextRecord(t.get(), next, r, nullptr);
    if (!next) break;
    order.push_back(next);
    r = next;
  }
  ASSERT_EQ(order.size(), 200u);
  int64_t last = 0;
  engine->GetPriorRecord(t.get(), last, 0, nullptr);
  EXPECT_EQ(last, order.back());
  int32_t position = 0;
  EXPECT_EQ(engine->GetRecordPosition(t.get(), nullptr, order[10], position, false), 0);
  EXPECT_EQ(position, 11);
  int64_t at = 0;
  EXPECT_EQ(engine->GetRecordAtPosition(t.get(), 11, at, nullptr, false), 0);
  EXPECT_EQ(at, order[10]);
  EXPECT_EQ(engine->GetRecordAtPosition(t.get(), 201, at, nullptr, false), qrErrEndOfTable);
  EXPECT_EQ(engine->GetRecordAtPosition(t.get(), 1, at, nullptr, true), 0);
  EXPECT_EQ(at, order.back());
  // Every block image together shows each record once (moved ones where
  // they moved to).
  int seen = 0;
  for (uint32_t n = 1; access->IsValidBlock(n, t.get()); ++n) {
    PinnedBlock pin = access->GetBlock(t.get(), n, 0, false);
    uint8_t* p = nullptr;
    ASSERT_EQ(engine->ScanBlockImage(
                  pin.Image(), n, &p,
                  [](void* user, intptr_t, uint8_t*, uint32_t, uint32_t) -> int32_t {
                    ++*static_cast<int*>(user);
                    return 0;
                  },
                  &seen, 0),
              0);
  }
  EXPECT_EQ(seen, 200);
  EXPECT_EQ(ErrorOf([&] { engine->UpdateAllRecords(t.get(), nullptr, nullptr); }), qrErrNotSupported);
  CommitAll(t);
}

// The block heap sees a block image only: a damaged data block read by a
// block scan or by an item resize is reported with the file and block, as
// every other path of the heap reports it.
TEST_F(VariableRecords, BlockHeapDamageSeenByScansAndResizesNamesTheFile) {
  Make(100, nullptr);
  auto t = Begin();
  const int64_t ref = Insert(t.get(), Rec(1, 20));
  (void)Insert(t.get(), Rec(2, 20));
  CommitAll(t);
  t = Begin();
  const uint32_t block = qrHeapItemBlock(static_cast<uint64_t>(ref));
  PinnedBlock pin = access->GetBlock(t.get(), block, 0, true);
  uint8_t* image = pin.Image();
  // A directory larger than the block.
  qrPutLE16(image + Variable().Heap().GetBlockHeap().BlockSize - 2, 0xFFFF);
  const uint8_t bytes[10] = {};
  const TqrHeapPiece piece{bytes, sizeof bytes};
  const struct Case {
    const char* path;
    std::function<void()> run;
  } cases[] = {
      {"block scan",
       [&] {
         uint8_t* p = nullptr;
         (void)engine->ScanBlockImage(
             image, block, &p, [](void*, intptr_t, uint8_t*, uint32_t, uint32_t) -> int32_t { return 0; }, nullptr, 0);
       }},
      {"item resize",
       [&] {
         uint32_t size = 0;
         (void)Variable().Heap().ResizeItem(t.get(), image, false, 1, 0, size, 1, {&piece, 1},
                                            qrHeapItemSegment(static_cast<uint64_t>(ref)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const EqrBaseException e = CatchEngineError(c.run);
    EXPECT_EQ(e.ErrorCode, qrErrNotAHeapBlock) << e.what();
    EXPECT_NE(e.GetErrorText().find(file->FileName), std::string::npos) << e.GetErrorText();
    EXPECT_NE(e.GetErrorText().find("block " + std::to_string(block)), std::string::npos) << e.GetErrorText();
  }
  pin.Release();
  t->Rollback();
}

// Deleting every record gives every data block and management block back.
TEST_F(VariableRecords, DeletingEverythingEmptiesTheHeap) {
  Make(200, "Smart");
  auto t = Begin();
  std::vector<int64_t> refs;
  for (int i = 0; i < 300; ++i) refs.push_back(Insert(t.get(), Rec(i, static_cast<size_t>(i % 200))));
  for (int i = 0; i < 300; i += 3) engine->UpdateRecord(t.get(), Rec(i, 200).data(), refs[static_cast<size_t>(i)], nullptr);
  CommitAll(t);
  t = Begin();
  uint32_t dataBefore = 0, managementBefore = 0;
  EXPECT_TRUE(Variable().VerifyWithCounts(t.get(), &dataBefore, &managementBefore).empty());
  EXPECT_GT(dataBefore, 10u);
  EXPECT_GT(managementBefore, 0u);
  const uint32_t freeBefore = access->OpenHeader(t.get(), false)->CountFreeBlocks();
  for (int64_t r : refs) engine->DeleteRecord(t.get(), r);
  uint32_t data = 99, management = 99;
  for (const std::string& f : Variable().VerifyWithCounts(t.get(), &data, &management)) ADD_FAILURE() << f;
  EXPECT_EQ(data, 0u);
  EXPECT_EQ(management, 0u);
  EXPECT_EQ(engine->GetRecordCount(t.get()), 0);
  qrOwned<TqrBaseFileHeaderAccess> header = access->OpenHeader(t.get(), false);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(header->HeaderImage[Variable().SectionOffset() + i], 0) << i;
  EXPECT_EQ(header->CountFreeBlocks(), freeBefore + dataBefore + managementBefore);
  header.reset();
  CommitAll(t);
  EXPECT_EQ(access->OpenHeader(nullptr, false)->CountFreeBlocks(), freeBefore + dataBefore + managementBefore);
}

TEST_F(VariableRecords, DictionaryCheckRaisesTheBlockSizeForLargeRecords) {
  // 4092 usable bytes hold items up to 4052: a 4060-byte record needs 8 KiB
  // blocks (the record check alone, with its 25-byte margin, would accept it
  // in 4 KiB blocks where the heap could never store it).
  dict.reset(qrNewDataDictionary());
  dict->GetFieldsDescriptor()->AddField("B", "", FT::qrtByteArray, 4052, 0, false);
  auto* record = static_cast<TqrHeapRecordDescriptor*>(
      dict->CreateRecordDescriptor(&TqrHeapRecordDescriptor::StaticClass()));
  record->SetRecordEngine("Variable");
  record->CreateHeapDescriptor()->CreateBlockHeapDescriptor();
  ASSERT_EQ(dict->GetFieldsDescriptor()->GetRecordLength(), 4056);
  TqrBaseRecordEngine::CheckDictionary(*dict);
  EXPECT_EQ(dict->GetFilesDescriptor()->GetFile(0)->GetBlockSize(), 1);
  // The engine refuses a file whose blocks are too small before writing.
  file = NewTableFile("small.dat", 0);
  access.reset(qr::create<TqrBlockAccess>(file, 0, "s", nullptr));
  auto t = Begin();
  EXPECT_EQ(ErrorOf([&] { TqrBaseRecordEngine::CreateEngine(*dict, {access.get()}, t.get()); }), qrErrRecordTooLarge);
  CommitAll(t);
  // A descriptor of another class.
  qrOwned<TqrBaseRecordEngine> variable = TqrBaseSubEngine::NewEngine<TqrBaseRecordEngine>("Variable");
  ExpectError([&] { variable->CheckDescriptor(*dict->GetFieldsDescriptor()); }, qrErrInvalidDescriptor,
              "QuarlDB: Record descriptor must be a TqrHeapRecordDescriptor is required [$2714/10004]");
}

// Thousands of records in a nested level that is rolled back, then more in
// the outer level, committed: the heap's free-space table must not keep the
// rolled-back blocks, and the file verifies from a fresh engine.
TEST_F(VariableRecords, NestedRollbackOfThousandsThenOuterInsertsCommit) {
  Make(120, "Smart");
  auto t = Begin();
  std::map<int64_t, Bytes> model;
  for (int i = 0; i < 200; ++i) {
    const Bytes r = Rec(i, static_cast<size_t>(i % 120));
    model[Insert(t.get(), r)] = r;
  }
  t->StartLevel();
  for (int i = 0; i < 3000; ++i) Insert(t.get(), Rec(i, static_cast<size_t>(i % 120)));
  t->Rollback();
  for (int i = 0; i < 500; ++i) {
    const Bytes r = Rec(i + 7, static_cast<size_t>((i * 7) % 120));
    model[Insert(t.get(), r)] = r;
  }
  CommitAll(t);
  engine.reset();
  engine = TqrBaseRecordEngine::CreateEngine(*dict, {access.get()}, nullptr);
  t = Begin();
  ExpectSound(t.get());
  EXPECT_EQ(Scan(t.get()), model);
  EXPECT_EQ(engine->GetRecordCount(t.get()), 700);
  CommitAll(t);
}

// Random inserts, updates that grow records until they move and shrink them
// back, and deletes, in nested levels that are committed or rolled back;
// after each level the file must be sound and match the model.
TEST_F(VariableRecords, FuzzAgainstModelWithNestedRollbacks) {
  Make(250, "Smart");
  std::mt19937 rng(20);
  std::map<int64_t, Bytes> model;
  auto t = Begin();
  const int rounds = FuzzRounds(40);
  for (int round = 0; round < rounds; ++round) {
    const bool nested = rng() % 2 == 0;
    const std::map<int64_t, Bytes> saved = model;
    if (nested) t->StartLevel();
    for (int i = 0; i < 80; ++i) {
      const int op = static_cast<int>(rng() % 10);
      const int key = static_cast<int>(rng() % 1000);
      const Bytes r = Rec(key, rng() % 4 == 0 ? 250 : rng() % 40);
      if (op < 4 || model.empty()) {
        const int64_t ref = Insert(t.get(), r);
        ASSERT_EQ(model.count(ref), 0u);
        model[ref] = r;
        continue;
      }
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      if (op < 8) {
        Bytes old(length);
        engine->UpdateRecord(t.get(), r.data(), it->first, old.data());
        ASSERT_EQ(old, it->second);
        it->second = r;
      } else {
        engine->DeleteRecord(t.get(), it->first);
        model.erase(it);
      }
    }
    if (nested && rng() % 3 != 0) {
      t->Rollback();
      model = saved;
    } else if (nested) {
      t->Commit();
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSound(t.get())) << "round " << round;
    ASSERT_EQ(Scan(t.get()), model) << "round " << round;
    ASSERT_EQ(engine->GetRecordCount(t.get()), static_cast<int32_t>(model.size()));
  }
  CommitAll(t);
}

}  // namespace
