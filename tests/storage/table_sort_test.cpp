// A table rebuilt in key order through the merge sort: afterwards a scan in
// physical order gives the key order, every index still agrees with the
// records (the table verifies clean), the same records are there, and a
// rollback leaves the table as it was; each through the harness's key
// changes per record, through the indices emptied and built bottom-up, and
// on a table with no extension (its records rewritten where they lie).
// Keys that cannot be sorted are refused before anything changes.
#include "storage/tables/table_sort.h"
#include "dictionary/index_descriptors.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "storage/tables/qrseSortEngineMerge.h"
#include "storage/tables/table_indices.h"
#include "tests/storage/folder_test_support.h"
#include <algorithm>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using FT = TqrFieldType;
using Bytes = std::vector<uint8_t>;

// Id (unique index "ById"), Name (index "ByName", duplicates), Note: a
// 128-byte record, so that 8192 records fill the sort buffer.
struct TableSort : ::testing::Test, test::FolderWorld {
  ~TableSort() override { table.reset(); }
  static qrOwned<TqrServerDataDict> Dictionary() {
    qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
    TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
    f->AddField("Id", "", FT::qrtInt32, 0, 0, false);
    f->AddField("Name", "", FT::qrtShortString, 20, 0, false);
    f->AddField("Note", "", FT::qrtShortString, 87, 0, false);
    f->AddField("Memo", "", FT::qrtBlob, 0, 0, false);
    d->CreateBlobDescriptor();
    TqrMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
    static_cast<TqrCompKeyDescriptor*>(indices->AddIndex("ById", 0, nullptr, nullptr, "", 0)->GetKeyDescriptor())
        ->AddKeyField(0);
    static_cast<TqrCompKeyDescriptor*>(indices->AddIndex("ByName", 0, nullptr, nullptr, "", 2)->GetKeyDescriptor())
        ->AddKeyField(1);
    return d;
  }
  void Make() {
    indices = nullptr;
    table = TqrTableHarness::Create(*folder, "t.dat", Dictionary(), {}, [&](TqrTableHarness& h, TqrBaseTransaction* t) {
      if (mode != kPlain) indices = TqrIndicesExtension::Attach(h, t);
    });
  }
  Bytes Record(int32_t id, const std::string& name) {
    TqrFieldsDescriptor* f = table->Dictionary().GetFieldsDescriptor();
    Bytes r(table->Records().GetRecordLength(), 0);
    f->InitRecord(r.data());
    f->SetFieldFromVariant(r.data(), 0, Variant(id));
    f->SetFieldFromVariant(r.data(), 1, Variant(name));
    f->SetFieldFromVariant(r.data(), 2, Variant("note " + std::to_string(id)));
    return r;
  }
  std::string NameOf(const Bytes& r) {
    Variant v;
    table->Dictionary().GetFieldsDescriptor()->GetFieldAsVariant(r.data(), 1, v);
    return v.AsString();
  }
  // The records in physical order.
  std::vector<Bytes> Scan(TqrBaseTransaction* t) {
    std::vector<Bytes> out;
    Bytes b(table->Records().GetRecordLength());
    for (int64_t ref = 0;;) {
      table->Records().GetNextRecord(t, ref, ref, b.data());
      if (!ref) return out;
      out.push_back(b);
    }
  }
  TqrIndexDescriptor& Index(const char* name) { return *table->Dictionary().GetIndicesDescriptor()->FindIndex(name); }
  // Sorts by the index in two transactions as the server does; the second
  // is committed or rolled back.
  int32_t Sort(const char* index, bool commit) {
    qrOwned<TqrBaseSortEngine> sort = qrCreateSortEngine(&tables, Index(index), table->Dictionary());
    auto t = table->StartTransaction();
    if (int32_t r = qrPutAllRecords(*table, t.get(), *sort)) return r;
    t->Commit();
    t = table->StartTransaction();
    const int32_t r = Replace(t.get(), *sort);
    if (commit && !r)
      t->Commit();
    else
      t->Rollback();
    return r;
  }

  // The replacement through the harness, or with the indices built bottom-up.
  int32_t Replace(TqrBaseTransaction* t, TqrBaseSortEngine& sort) {
    return qrReplaceAllRecords(*table, t, sort, mode == kBulk ? indices : nullptr);
  }

  // Through the harness's key changes, the indices built bottom-up, or a
  // table with no extension at all.
  enum Mode { kHarness, kBulk, kPlain };
  static constexpr Mode kModes[] = {kHarness, kBulk, kPlain};
  static std::string ModeName(Mode m) { return m == kHarness ? " harness" : m == kBulk ? " bulk" : " plain"; }

  TqrMemoryTemporaryTables tables;
  qrOwned<TqrTableHarness> table;
  TqrIndicesExtension* indices = nullptr;
  Mode mode = kHarness;
};

TEST_F(TableSort, ARebuiltTableScansInKeyOrderWithItsIndicesConsistent) {
  std::mt19937 rng(11);
  for (const Mode m : kModes)
  for (const int32_t count : {0, 1, 700, 3 * 8192 + 17}) {
    SCOPED_TRACE(std::to_string(count) + ModeName(m));
    mode = m;
    Make();
    {
      // Inserted in random order with holes left by deletions.
      auto t = table->StartTransaction();
      std::vector<int64_t> refs;
      for (int32_t i = 0; i < count + count / 4; ++i) {
        Bytes r = Record(i, "n" + std::to_string(rng() % 97));
        if (i % 50 == 0) {  // a BLOB travels with its record
          uint64_t blob = 0;
          table->Blobs()->CreateBlob(t.get(), blob);
          table->Blobs()->WriteBlob(t.get(), 0, blob, "memo", 4);
          TqrFieldsDescriptor* f = table->Dictionary().GetFieldsDescriptor();
          f->SetFieldNull(3, r.data(), false);
          qrPutLE64(f->GetFieldPointer(3, r.data()), blob);
        }
        refs.push_back(table->InsertRecord(t.get(), r.data()));
      }
      std::shuffle(refs.begin(), refs.end(), rng);
      for (int32_t i = 0; i < count / 4; ++i) table->DeleteRecord(t.get(), refs[static_cast<size_t>(i)]);
      t->Commit();
    }
    auto t = table->StartTransaction();
    const std::vector<Bytes> before = Scan(t.get());
    t->Rollback();
    ASSERT_EQ(Sort("ByName", true), 0);
    EXPECT_EQ(tables.Live(), 0);
    t = table->StartTransaction();
    EXPECT_EQ(table->Verify(t.get()), std::vector<std::string>{});
    const std::vector<Bytes> after = Scan(t.get());
    t->Rollback();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 1; i < after.size(); ++i) ASSERT_LE(NameOf(after[i - 1]), NameOf(after[i])) << "at " << i;
    std::vector<Bytes> a = before, b = after;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_TRUE(a == b) << "the same records, none lost or doubled";
    table.reset();
    ASSERT_EQ(fs->Remove("/db/t.dat"), 0);
  }
}

TEST_F(TableSort, ARolledBackRebuildLeavesTheTableAsItWas) {
  for (const Mode m : kModes) {
    SCOPED_TRACE(ModeName(m));
    mode = m;
    Make();
    auto t = table->StartTransaction();
    for (int32_t i = 0; i < 9000; ++i) (void)table->InsertRecord(t.get(), Record(i, std::to_string(9000 - i)).data());
    t->Commit();
    t = table->StartTransaction();
    const TqrRecordDigest before = qrTableDigest(*table, t.get());
    t->Rollback();
    ASSERT_EQ(Sort("ByName", false), 0);
    t = table->StartTransaction();
    EXPECT_EQ(qrTableDigest(*table, t.get()).Value(), before.Value());
    EXPECT_EQ(table->Verify(t.get()), std::vector<std::string>{});
    t->Rollback();
    table.reset();
    ASSERT_EQ(fs->Remove("/db/t.dat"), 0);
  }
}

// A sort output the unique index cannot take (an Id twice) is refused by
// the bottom-up build with the transaction left to roll back, and the
// rollback gives the table back whole.
TEST_F(TableSort, ABulkRebuildMeetingARepeatedUniqueKeyIsRefusedAndRollsBack) {
  mode = kBulk;
  Make();
  auto t = table->StartTransaction();
  for (int32_t i = 0; i < 500; ++i) (void)table->InsertRecord(t.get(), Record(i, std::to_string(i % 7)).data());
  t->Commit();
  t = table->StartTransaction();
  const TqrRecordDigest before = qrTableDigest(*table, t.get());
  qrOwned<TqrBaseSortEngine> sort = qrCreateSortEngine(&tables, Index("ByName"), table->Dictionary());
  ASSERT_EQ(qrPutAllRecords(*table, t.get(), *sort), 0);
  ASSERT_EQ(sort->Put(Record(123, "x").data()), 0);
  t->Rollback();
  t = table->StartTransaction();
  EXPECT_EQ(Replace(t.get(), *sort), qrErrKeyViolation);
  t->Rollback();
  t = table->StartTransaction();
  EXPECT_EQ(qrTableDigest(*table, t.get()).Value(), before.Value());
  EXPECT_EQ(table->Verify(t.get()), std::vector<std::string>{});
  t->Rollback();
}

// The table changed between reading it into the sort and replacing its
// records: what the table holds afterwards is exactly the sort's output,
// in key order, with its indices consistent.
TEST_F(TableSort, TheTableHoldsTheSortOutputWhenItGrewOrShrankMeanwhile) {
  for (const Mode m : kModes)
  for (const int32_t change : {+40, -40}) {
    SCOPED_TRACE(std::to_string(change) + ModeName(m));
    mode = m;
    Make();
    auto t = table->StartTransaction();
    std::vector<int64_t> refs;
    for (int32_t i = 0; i < 100; ++i) refs.push_back(table->InsertRecord(t.get(), Record(i, std::to_string(i % 9)).data()));
    t->Commit();
    qrOwned<TqrBaseSortEngine> sort = qrCreateSortEngine(&tables, Index("ByName"), table->Dictionary());
    t = table->StartTransaction();
    ASSERT_EQ(qrPutAllRecords(*table, t.get(), *sort), 0);
    const std::vector<Bytes> sorted = Scan(t.get());
    for (int32_t i = 0; i < 40; ++i) {
      if (change > 0)
        (void)table->InsertRecord(t.get(), Record(1000 + i, "z").data());
      else
        table->DeleteRecord(t.get(), refs[static_cast<size_t>(i)]);
    }
    t->Commit();
    t = table->StartTransaction();
    ASSERT_EQ(Replace(t.get(), *sort), 0);
    t->Commit();
    t = table->StartTransaction();
    EXPECT_EQ(table->Verify(t.get()), std::vector<std::string>{});
    const std::vector<Bytes> after = Scan(t.get());
    t->Rollback();
    ASSERT_EQ(after.size(), sorted.size());
    for (size_t i = 1; i < after.size(); ++i) ASSERT_LE(NameOf(after[i - 1]), NameOf(after[i])) << "at " << i;
    std::vector<Bytes> a = sorted, b = after;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_TRUE(a == b);
    sort.reset();
    table.reset();
    ASSERT_EQ(fs->Remove("/db/t.dat"), 0);
  }
}

TEST_F(TableSort, KeysThatCannotOrderRecordsAreNotSupported) {
  Make();
  TqrServerDataDict& d = table->Dictionary();
  EXPECT_EQ(qrCheckSortableKey(d, Index("ByName")), 0);
  EXPECT_EQ(qrCheckSortableKey(d, Index("ById")), 0);
  // The table's own index of references orders nothing a record holds.
  EXPECT_EQ(qrCheckSortableKey(d, *d.GetIndicesDescriptor()->GetIndex(0)), qrErrNotSupported);
  qrOwned<TqrDataDictionary> other(qrNewDataDictionary());
  other->Assign(d);
  TqrMainIndicesDescriptor* indices = other->GetIndicesDescriptor();
  auto* blob = static_cast<TqrCompKeyDescriptor*>(indices->AddIndex("ByMemo", 0, nullptr, nullptr, "", 2)->GetKeyDescriptor());
  blob->AddKeyField(3);
  EXPECT_EQ(qrCheckSortableKey(*other, *indices->FindIndex("ByMemo")), qrErrNotSupported);
  indices->AddIndex("Empty", 0, nullptr, nullptr, "", 2);
  EXPECT_EQ(qrCheckSortableKey(*other, *indices->FindIndex("Empty")), qrErrNotSupported);
}

}  // namespace
}  // namespace qr
