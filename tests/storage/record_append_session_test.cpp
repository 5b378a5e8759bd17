// Append runs on the record engine: two tables given the same history, one
// filled record by record and one through a run, must end block for block
// alike (but for the transaction stamps), whatever the free slots, block
// boundaries, deletes and transaction levels met on the way.
#include "storage/tables/record_append_session.h"
#include "foundation/little_endian.h"
#include "storage/tables/qrseRecordEngineStatic.h"
#include "storage/tables/table_harness.h"
#include "tests/storage/table_engine_support.h"
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <gtest/gtest.h>

namespace qr {
namespace {

using FT = TqrFieldType;

struct AppendRuns : ::testing::Test, test::TableWorld {
  struct Table {
    TqrBaseFile* file = nullptr;
    qrOwned<TqrBlockAccess> access;
    qrOwned<TqrBaseRecordEngine> engine;
  };

  void Make(int32_t length) {
    dict.reset(qrNewDataDictionary());
    dict->GetFieldsDescriptor()->AddField("A", "", FT::qrtInt32, 0, 0, false);
    dict->GetFieldsDescriptor()->AddField("B", "", FT::qrtByteArray, length - 8, 0, false);
    for (int i = 0; i < 2; ++i) {
      Table& table = tables[i];
      table.engine.reset();
      table.access.reset();
      table.file = NewTableFile((i == 0 ? "rows" : "run") + std::to_string(made) + ".dat");
      table.access.reset(qr::create<TqrBlockAccess>(table.file, 0, "t", nullptr));
      auto t = Begin();
      table.engine = TqrBaseRecordEngine::CreateEngine(*dict, {table.access.get()}, t.get());
      CommitAll(t);
    }
    record.assign(size_t(length), 0);
    ++made;
  }
  const uint8_t* Rec(uint32_t n) {
    for (size_t i = 0; i < record.size(); ++i) record[i] = uint8_t(n * 31 + i);
    return record.data();
  }
  // Runs the same steps on both tables in one transaction: `insert` stores
  // each record by InsertRecord on the first and through the run on the
  // second.
  using Step = std::function<void(Table& table, TqrBaseTransaction* t,
                                  const std::function<int64_t(const uint8_t*)>& insert)>;
  std::vector<int64_t> Both(TqrBaseTransaction* t, const Step& step) {
    std::vector<int64_t> refs[2];
    {
      TqrRecordAppendSession run(*tables[1].engine, t);
      for (int i = 0; i < 2; ++i) {
        Table& table = tables[i];
        step(table, t, [&](const uint8_t* r) {
          int64_t ref = 0;
          if (i == 0)
            table.engine->InsertRecord(t, ref, r);
          else
            ref = run.Append(r);
          refs[i].push_back(ref);
          return ref;
        });
      }
    }
    EXPECT_EQ(refs[0], refs[1]);
    return refs[0];
  }
  // Every block of both files as the transaction sees them, the stamp bytes
  // 8-15 aside; the header's section directory names the same sections.
  void ExpectAlike(TqrBaseTransaction* t) {
    uint32_t count[2];
    for (int i = 0; i < 2; ++i) {
      qrOwned<TqrBaseFileHeaderAccess> header = tables[i].access->OpenHeader(t, false);
      count[i] = header->GetBlockCount();
      for (const std::string& f : tables[i].engine->Verify(t)) ADD_FAILURE() << "table " << i << ": " << f;
    }
    ASSERT_EQ(count[0], count[1]);
    const uint32_t size = tables[0].file->GetBlockSize();
    for (uint32_t n = 0; n < count[0]; ++n) {
      PinnedBlock a = tables[0].access->GetBlock(t, n, 0, false);
      PinnedBlock b = tables[1].access->GetBlock(t, n, 0, false);
      std::vector<uint8_t> x(a.Image(), a.Image() + size), y(b.Image(), b.Image() + size);
      std::fill(x.begin() + 8, x.begin() + 16, 0);
      std::fill(y.begin() + 8, y.begin() + 16, 0);
      EXPECT_TRUE(x == y) << "block " << n << " differs";
    }
    EXPECT_EQ(tables[0].engine->GetRecordCount(t), tables[1].engine->GetRecordCount(t));
  }

  qrOwned<TqrDataDictionary> dict;
  Table tables[2];
  std::vector<uint8_t> record;
  int made = 0;
};

// Free slots left by deletes (single slots, whole blocks, full blocks that
// rejoin the free chain) are taken in the same order, and runs go on across
// block boundaries into new blocks.
TEST_F(AppendRuns, MatchRecordByRecordInsertsOverDeletedRecords) {
  struct Case {
    int32_t length;      // 100: 40 records per block; 1500: 2
    uint32_t initial;    // records committed first
    uint32_t everyNth;   // of which each n-th is deleted (0: none)
    uint32_t appended;
  };
  const Case cases[] = {
      {100, 0, 0, 1},      {100, 0, 0, 200},  {100, 37, 0, 44},     {100, 400, 3, 300},
      {100, 400, 1, 1000}, {1500, 9, 2, 20},  {1500, 40, 5, 7},     {1500, 0, 0, 33},
      // Long enough that the run's filled blocks go to the file before the
      // commit, behind a free chain and from an empty table.
      {100, 400, 3, 6000}, {1500, 0, 0, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << ", initial " << c.initial << ", every "
                                    << c.everyNth << ", appended " << c.appended);
    Make(c.length);
    auto t = Begin();
    for (Table& table : tables) {
      std::vector<int64_t> refs;
      for (uint32_t n = 0; n < c.initial; ++n) {
        int64_t ref = 0;
        table.engine->InsertRecord(t.get(), ref, Rec(n));
        refs.push_back(ref);
      }
      // Deleted in a shuffled order, so the free chains are not in block order.
      std::mt19937 random(7);
      std::shuffle(refs.begin(), refs.end(), random);
      for (size_t i = 0; c.everyNth && i < refs.size(); i += c.everyNth) table.engine->DeleteRecord(t.get(), refs[i]);
    }
    CommitAll(t);
    t = Begin();
    Both(t.get(), [&](Table&, TqrBaseTransaction*, const auto& insert) {
      for (uint32_t n = 0; n < c.appended; ++n) insert(Rec(1000 + n));
    });
    ExpectAlike(t.get());
    CommitAll(t);
    t = Begin();
    ExpectAlike(t.get());
    t->Rollback();
  }
}

// Between two appends of a run the engine may be used directly and levels
// may come and go: the run follows the free chain as the table now stands,
// appends inside a nested level go with its commit, and a level rolled back
// under the run (without appends of the run) takes back its own change.
TEST_F(AppendRuns, FollowDeletesAndNestedLevelsInsideTheRun) {
  Make(100);
  auto t = Begin();
  for (Table& table : tables) {
    int64_t ref = 0;
    for (uint32_t n = 0; n < 100; ++n) table.engine->InsertRecord(t.get(), ref, Rec(n));
  }
  CommitAll(t);
  t = Begin();
  Both(t.get(), [&](Table& table, TqrBaseTransaction* tx, const auto& insert) {
    std::vector<int64_t> mine;
    for (uint32_t n = 0; n < 30; ++n) mine.push_back(insert(Rec(200 + n)));
    // A delete in a block the run does not hold, then in the one it fills.
    table.engine->DeleteRecord(tx, int64_t{1} << 32 | 5);
    table.engine->DeleteRecord(tx, mine[27]);
    for (uint32_t n = 0; n < 5; ++n) insert(Rec(300 + n));
    // A level rolled back under the run, holding a delete but no append.
    tx->StartLevel();
    table.engine->DeleteRecord(tx, mine[28]);
    tx->Rollback();
    for (uint32_t n = 0; n < 10; ++n) insert(Rec(500 + n));
    tx->StartLevel();
    for (uint32_t n = 0; n < 45; ++n) insert(Rec(600 + n));
    tx->Commit();
    for (uint32_t n = 0; n < 3; ++n) insert(Rec(700 + n));
  });
  ExpectAlike(t.get());
  EXPECT_EQ(tables[1].engine->GetRecordCount(t.get()), 100 - 2 + 30 + 5 + 10 + 45 + 3);
  CommitAll(t);
}

// A run whose transaction is rolled back leaves the table as it was, and a
// run after EmptyRecords (which gives every block back) starts afresh.
TEST_F(AppendRuns, RollBackWithTheTransactionAndSurviveEmptying) {
  Make(100);
  auto t = Begin();
  Both(t.get(), [&](Table&, TqrBaseTransaction*, const auto& insert) {
    for (uint32_t n = 0; n < 90; ++n) insert(Rec(n));
  });
  CommitAll(t);
  const TqrRecordDigest before = [&] {
    auto r = Begin();
    TqrRecordDigest d;
    int64_t ref = 0;
    for (tables[1].engine->GetNextRecord(r.get(), ref, 0, record.data()); ref;
         tables[1].engine->GetNextRecord(r.get(), ref, ref, record.data()))
      d.Add(ref, record.data(), record.size());
    r->Rollback();
    return d;
  }();
  EXPECT_EQ(before.Count(), 90u);

  t = Begin();
  {
    TqrRecordAppendSession run(*tables[1].engine, t.get());
    for (uint32_t n = 0; n < 5000; ++n) (void)run.Append(Rec(900 + n));
  }
  t->Rollback();
  t.reset();
  t = Begin();
  TqrRecordDigest after;
  int64_t ref = 0;
  for (tables[1].engine->GetNextRecord(t.get(), ref, 0, record.data()); ref;
       tables[1].engine->GetNextRecord(t.get(), ref, ref, record.data()))
    after.Add(ref, record.data(), record.size());
  EXPECT_EQ(after.Value(), before.Value());
  EXPECT_EQ(after.Count(), 90u);
  EXPECT_TRUE(tables[1].engine->Verify(t.get()).empty());

  Both(t.get(), [&](Table& table, TqrBaseTransaction* tx, const auto& insert) {
    for (uint32_t n = 0; n < 20; ++n) insert(Rec(n));
    table.engine->EmptyRecords(tx);
    for (uint32_t n = 0; n < 70; ++n) insert(Rec(50 + n));
  });
  ExpectAlike(t.get());
  CommitAll(t);
}

// A long run hands its filled blocks to the table file as it goes, so the
// cache holds a few of them at a time; the transaction still reads and
// changes them (brought back from the file), and the commit keeps them.
TEST_F(AppendRuns, WriteFilledBlocksEarlyAndStillChangeThem) {
  Make(100);
  TqrBufferManager& bm = *tables[1].file->BufferManager;
  const auto resident = [&] {
    bm.Lock();
    const size_t n = bm.ResidentCount(0) + bm.ResidentCount(1);
    bm.Unlock();
    return n;
  };
  const size_t residentBefore = resident();
  const uint64_t writtenBefore = bm.BlocksWritten();
  auto t = Begin();
  std::vector<int64_t> refs;
  {
    TqrRecordAppendSession run(*tables[1].engine, t.get());
    for (uint32_t n = 0; n < 8000; ++n) refs.push_back(run.Append(Rec(n)));
  }
  // About 200 blocks filled: all but those of the last, unfinished run are
  // out.
  EXPECT_GE(bm.BlocksWritten() - writtenBefore, 150u);
  EXPECT_LT(resident() - residentBefore, 80u);
  std::vector<uint8_t> read(record.size());
  tables[1].engine->ReadRecord(t.get(), read.data(), refs[41]);
  EXPECT_TRUE(std::equal(read.begin(), read.end(), Rec(41)));
  tables[1].engine->DeleteRecord(t.get(), refs[7]);
  int64_t again = 0;
  tables[1].engine->InsertRecord(t.get(), again, Rec(9999));
  EXPECT_EQ(again, refs[7]);
  CommitAll(t);

  t = Begin();
  EXPECT_TRUE(tables[1].engine->Verify(t.get()).empty());
  EXPECT_EQ(tables[1].engine->GetRecordCount(t.get()), 8000);
  for (uint32_t n : {0u, 7u, 41u, 4000u, 7999u}) {
    tables[1].engine->ReadRecord(t.get(), read.data(), refs[n]);
    EXPECT_TRUE(std::equal(read.begin(), read.end(), Rec(n == 7 ? 9999 : n))) << "record " << n;
  }
  t->Rollback();
}

}  // namespace
}  // namespace qr
