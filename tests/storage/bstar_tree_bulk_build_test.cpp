// Indices built bottom-up from sorted keys against the same indices filled
// record by record: two tables get the same rows, one through the harness
// (a descent per key), the other with its records stored and every index
// handed to a bulk builder.  Both must hold the same records, the same
// entries in the same order, and pass Verify; a unique index meeting a
// repeated key refuses it and the rollback leaves nothing behind.
#include "storage/tables/bstar_tree_bulk_build.h"
#include "dictionary/index_descriptors.h"
#include "foundation/qrllErrors.h"
#include "storage/tables/table_harness.h"
#include "storage/tables/table_indices.h"
#include "tests/storage/folder_test_support.h"
#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using FT = TqrFieldType;

// One row: Id, Code, Name, Tag (each but Id null when absent).
struct BulkRow {
  int32_t Id = 0;
  std::optional<int32_t> Code;
  std::optional<std::string> Name;
  std::optional<std::string> Tag;
};

// The entries of one index in leaf order: each key's bytes and the Id of
// the record it names (references are places in the file, which differ
// between two files filled in different orders of pages).
using Entries = std::vector<std::pair<std::vector<uint8_t>, int32_t>>;

struct BulkBuild : ::testing::Test, test::FolderWorld {
  ~BulkBuild() override {
    perRow.reset();
    bulk.reset();
  }

  // Indices: ById unique; ByCode descending with duplicates; ByName a text
  // key ignoring case with duplicates; ByTag unique but for nulls; extra,
  // when given, adds its own.
  static qrOwned<TqrServerDataDict> Dictionary(const std::function<void(TqrServerDataDict&)>& extra = {}) {
    qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
    TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
    f->AddField("Id", "", FT::qrtInt32, 0, 0, false);
    f->AddField("Code", "", FT::qrtInt32, 0, 0, false);
    f->AddField("Name", "", FT::qrtShortString, 12, 0, false);
    f->AddField("Tag", "", FT::qrtShortString, 8, 0, false);
    TqrMainIndicesDescriptor* x = d->GetIndicesDescriptor();
    auto key = [](TqrIndexDescriptor* index) { return static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor()); };
    key(x->AddIndex("ById", 0, nullptr, nullptr, "", 0))->AddKeyField(0);
    key(x->AddIndex("ByCode", 0, nullptr, nullptr, "", 2))->AddKeyField(1)->SetAscending(false);
    auto* name = static_cast<TqrTextKeyFieldDescriptor*>(
        key(x->AddIndex("ByName", 0, nullptr, nullptr, "", 2))->AddKeyField(2, &TqrTextKeyFieldDescriptor::StaticClass()));
    name->SetIgnoreCase(true);
    key(x->AddIndex("ByTag", 0, nullptr, nullptr, "", 1))->AddKeyField(3);
    if (extra) extra(*d);
    return d;
  }

  static qrOwned<TqrTableHarness> Make(TqrTableFolder& folder, const std::string& name,
                                       qrOwned<TqrServerDataDict> dictionary, TqrIndicesExtension*& ext) {
    return TqrTableHarness::Create(folder, name, std::move(dictionary), {},
                                   [&](TqrTableHarness& h, TqrBaseTransaction* t) { ext = TqrIndicesExtension::Attach(h, t); });
  }

  static std::vector<uint8_t> Record(TqrTableHarness& table, const BulkRow& row) {
    TqrFieldsDescriptor* f = table.Dictionary().GetFieldsDescriptor();
    std::vector<uint8_t> r(table.Records().GetRecordLength(), 0);
    f->InitRecord(r.data());
    f->SetFieldFromVariant(r.data(), 0, Variant(row.Id));
    if (row.Code) f->SetFieldFromVariant(r.data(), 1, Variant(*row.Code));
    if (row.Name) f->SetFieldFromVariant(r.data(), 2, Variant(*row.Name));
    if (row.Tag) f->SetFieldFromVariant(r.data(), 3, Variant(*row.Tag));
    return r;
  }

  // The rows stored through the harness, every key inserted at once.
  void FillPerRow(const std::vector<BulkRow>& rows, qrOwned<TqrServerDataDict> dictionary) {
    perRow = Make(*folder, "row.dat", std::move(dictionary), perRowExt);
    auto t = perRow->StartTransaction();
    for (const BulkRow& row : rows) (void)perRow->InsertRecord(t.get(), Record(*perRow, row).data());
    t->Commit();
  }

  // The rows stored with the keys handed to the indices' bulk builder; its
  // code (the transaction committed on 0, else rolled back).
  int32_t FillBulk(const std::vector<BulkRow>& rows, qrOwned<TqrServerDataDict> dictionary) {
    bulk = Make(*folder, "bulk.dat", std::move(dictionary), bulkExt);
    auto t = bulk->StartTransaction();
    TqrBlockIndexTransaction it(*t);
    qrOwned<TqrBaseBulkBuilder> keys(bulkExt->Indices().CreateBulkBuilder(it));
    int32_t r = 0;
    for (size_t i = 0; r == 0 && i < rows.size(); ++i) {
      const std::vector<uint8_t> record = Record(*bulk, rows[i]);
      r = keys->AddRecord(bulk->InsertRecord(t.get(), record.data(), bulkExt), record.data(), it);
    }
    if (r == 0) r = keys->Finish();
    keys.reset();
    if (r == 0)
      t->Commit();
    else
      t->Rollback();
    return r;
  }

  static int32_t IdOf(TqrTableHarness& table, int64_t ref) {
    std::vector<uint8_t> record(table.Records().GetRecordLength());
    table.Records().ReadRecord(nullptr, record.data(), ref);
    Variant id;
    table.Dictionary().GetFieldsDescriptor()->GetFieldAsVariant(record.data(), 0, id);
    return id.AsInteger();
  }

  static Entries EntriesOf(TqrTableHarness& table, TqrIndicesExtension& ext, int32_t index) {
    auto& tree = static_cast<TqrStaticKeyBstarTreeIndexEngine&>(*ext.Indices().GetIndexEngine(index));
    const size_t length = tree.KeyEngine().KeyLength();
    Entries entries;
    const bool refKey = tree.IsRefKey();
    const auto report = tree.CheckInvariants(nullptr, [&](const uint8_t* key, int64_t ref) {
      // A key of references holds the place itself: the Id stands for it.
      entries.emplace_back(refKey ? std::vector<uint8_t>{} : std::vector<uint8_t>(key, key + length),
                           IdOf(table, ref));
    });
    EXPECT_EQ(report.Faults, std::vector<std::string>{}) << tree.IndexName();
    return entries;
  }

  // Every record's bytes, sorted.
  static std::vector<std::vector<uint8_t>> RecordsOf(TqrTableHarness& table) {
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint8_t> record(table.Records().GetRecordLength());
    for (int64_t ref = 0;;) {
      table.Records().GetNextRecord(nullptr, ref, ref, record.data());
      if (ref == 0) break;
      records.push_back(record);
    }
    std::sort(records.begin(), records.end());
    return records;
  }

  // Random rows: ids shuffled, codes repeating (negative, positive or
  // null), names from a few spellings differing in case only, tags unique or null.
  static std::vector<BulkRow> RandomRows(int32_t count, uint32_t seed, bool idsInOrder = false) {
    std::mt19937 rng(seed);
    std::vector<int32_t> ids(static_cast<size_t>(count));
    std::iota(ids.begin(), ids.end(), 1);
    if (!idsInOrder) std::shuffle(ids.begin(), ids.end(), rng);
    static const char* names[] = {"alpha", "ALPHA", "Alpha", "beta", "Beta", "gamma", "delta", "DELTA", ""};
    std::vector<BulkRow> rows;
    for (int32_t id : ids) {
      BulkRow row;
      row.Id = id;
      if (rng() % 10 != 0) row.Code = static_cast<int32_t>(rng() % 40) - 20;
      if (rng() % 8 != 0) row.Name = std::string(names[rng() % 9]) + std::to_string(rng() % 3);
      if (rng() % 2 == 0) row.Tag = "t" + std::to_string(id);
      rows.push_back(row);
    }
    return rows;
  }

  qrOwned<TqrTableHarness> perRow, bulk;
  TqrIndicesExtension* perRowExt = nullptr;
  TqrIndicesExtension* bulkExt = nullptr;
};

TEST_F(BulkBuild, BuildsTheSameIndicesAsARecordByRecordFill) {
  // Empty, one leaf, one level of nodes, two levels of nodes; ids in
  // order (their keys skip the sort) or not.
  const std::pair<int32_t, bool> cases[] = {{0, false}, {1, false}, {7, false}, {2500, false},
                                            {30000, false}, {2500, true}, {30000, true}};
  for (const auto& [count, idsInOrder] : cases) {
    SCOPED_TRACE(std::to_string(count) + (idsInOrder ? " rows, ids in order" : " rows"));
    perRow.reset();
    bulk.reset();
    (void)fs->Remove("/db/row.dat");
    (void)fs->Remove("/db/bulk.dat");
    const std::vector<BulkRow> rows = RandomRows(count, static_cast<uint32_t>(count) + 11, idsInOrder);
    FillPerRow(rows, Dictionary());
    ASSERT_EQ(FillBulk(rows, Dictionary()), 0);
    EXPECT_EQ(RecordsOf(*bulk), RecordsOf(*perRow));
    EXPECT_EQ(RecordsOf(*bulk).size(), static_cast<size_t>(count));
    ASSERT_EQ(bulkExt->Indices().GetIndexCount(), perRowExt->Indices().GetIndexCount());
    for (int32_t i = 0; i < bulkExt->Indices().GetIndexCount(); ++i) {
      SCOPED_TRACE(bulkExt->Indices().GetIndexEngine(i)->IndexName());
      EXPECT_EQ(EntriesOf(*bulk, *bulkExt, i), EntriesOf(*perRow, *perRowExt, i));
    }
    EXPECT_EQ(bulk->Verify(nullptr), std::vector<std::string>{});
    EXPECT_EQ(perRow->Verify(nullptr), std::vector<std::string>{});
    // The built tree takes later changes as any other.
    auto t = bulk->StartTransaction();
    const std::vector<uint8_t> extra = Record(*bulk, {count + 1, 3, std::string("Alpha1"), std::nullopt});
    const int64_t ref = bulk->InsertRecord(t.get(), extra.data());
    int64_t first = 0;
    std::vector<uint8_t> buffer(bulk->Records().GetRecordLength());
    bulk->Records().GetNextRecord(t.get(), first, first, buffer.data());
    if (first != ref) bulk->DeleteRecord(t.get(), first);
    bulk->DeleteRecord(t.get(), ref);
    t->Commit();
    EXPECT_EQ(bulk->Verify(nullptr), std::vector<std::string>{});
  }
}

// A repeated key in a unique index is refused as the record-by-record path
// refuses it, wherever in the sorted order it falls; the rollback leaves an
// empty, sound table.
TEST_F(BulkBuild, AUniqueIndexRefusesARepeatedKeyAndLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::function<void(std::vector<BulkRow>&)> repeat;
  } cases[] = {
      {"the smallest id twice", [](std::vector<BulkRow>& rows) { rows.back().Id = 1; }},
      {"the largest id twice",
       [](std::vector<BulkRow>& rows) {
         rows.front().Id = static_cast<int32_t>(rows.size());
         rows.back().Id = static_cast<int32_t>(rows.size());
       }},
      {"an id twice in a row, ids otherwise in order",
       [](std::vector<BulkRow>& rows) {
         std::sort(rows.begin(), rows.end(), [](const BulkRow& a, const BulkRow& b) { return a.Id < b.Id; });
         rows[1500].Id = rows[1499].Id;
       }},
      {"a tag twice (not null)",
       [](std::vector<BulkRow>& rows) {
         rows[10].Tag = "same";
         rows[2000].Tag = "same";
       }},
      {"a name in another case, unique ignoring case", [](std::vector<BulkRow>& rows) { rows[5].Name = "N77"; }},
  };
  auto uniqueNames = [](TqrServerDataDict& d) {
    auto* k = static_cast<TqrTextKeyFieldDescriptor*>(
        static_cast<TqrCompKeyDescriptor*>(
            d.GetIndicesDescriptor()->AddIndex("NameOnce", 0, nullptr, nullptr, "", 0)->GetKeyDescriptor())
            ->AddKeyField(2, &TqrTextKeyFieldDescriptor::StaticClass()));
    k->SetIgnoreCase(true);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    perRow.reset();
    bulk.reset();
    (void)fs->Remove("/db/row.dat");
    (void)fs->Remove("/db/bulk.dat");
    std::vector<BulkRow> rows = RandomRows(3000, 5);
    for (size_t i = 0; i < rows.size(); ++i) rows[i].Name = "n" + std::to_string(i);
    c.repeat(rows);
    // The record-by-record path refuses the same rows.
    perRow = Make(*folder, "row.dat", Dictionary(uniqueNames), perRowExt);
    {
      auto t = perRow->StartTransaction();
      int32_t code = 0;
      for (const BulkRow& row : rows) {
        try {
          (void)perRow->InsertRecord(t.get(), Record(*perRow, row).data());
        } catch (const EqrBaseException& e) {
          code = e.ErrorCode;
          break;
        }
      }
      t->Rollback();
      EXPECT_EQ(code, qrErrKeyViolation);
    }
    EXPECT_EQ(FillBulk(rows, Dictionary(uniqueNames)), qrErrKeyViolation);
    EXPECT_EQ(bulk->Records().GetRecordCount(nullptr), 0);
    for (int32_t i = 0; i < bulkExt->Indices().GetIndexCount(); ++i) EXPECT_EQ(EntriesOf(*bulk, *bulkExt, i), Entries{});
    EXPECT_EQ(bulk->Verify(nullptr), std::vector<std::string>{});
  }
}

// The arrays of one bulk build stay for the next one, and what they held is
// never taken for the next build's entries: a large build committed or
// rolled back, then a small one into the same table, leaves the indices
// exactly as a record-by-record fill of what was kept.
TEST_F(BulkBuild, ASecondBuildReusesTheFirstBuildsArraysAndSeesNoneOfItsEntries) {
  for (const bool keepFirst : {false, true}) {
    SCOPED_TRACE(keepFirst ? "first build committed" : "first build rolled back");
    perRow.reset();
    bulk.reset();
    (void)fs->Remove("/db/row.dat");
    (void)fs->Remove("/db/bulk.dat");
    const std::vector<BulkRow> large = RandomRows(30000, 21);
    std::vector<BulkRow> small = RandomRows(600, 22);
    for (BulkRow& row : small) {
      row.Id += 40000;
      if (row.Tag) *row.Tag += "s";
    }
    bulk = Make(*folder, "bulk.dat", Dictionary(), bulkExt);
    const auto fill = [&](const std::vector<BulkRow>& rows, bool commit) {
      auto t = bulk->StartTransaction();
      TqrBlockIndexTransaction it(*t);
      qrOwned<TqrBaseBulkBuilder> keys(bulkExt->Indices().CreateBulkBuilder(it));
      for (const BulkRow& row : rows) {
        const std::vector<uint8_t> record = Record(*bulk, row);
        ASSERT_EQ(keys->AddRecord(bulk->InsertRecord(t.get(), record.data(), bulkExt), record.data(), it), 0);
      }
      ASSERT_EQ(keys->Finish(), 0);
      keys.reset();
      if (commit)
        t->Commit();
      else
        t->Rollback();
    };
    fill(large, keepFirst);
    const size_t kept = qrKeptBulkBuildBytes();
    EXPECT_GE(kept, large.size() * 16);
    fill(small, true);
    EXPECT_EQ(qrKeptBulkBuildBytes(), kept);

    // In the bulk table's order of inserts: equal keys are in the order of
    // their records' places.
    std::vector<BulkRow> all = keepFirst ? large : std::vector<BulkRow>{};
    all.insert(all.end(), small.begin(), small.end());
    FillPerRow(all, Dictionary());
    EXPECT_EQ(RecordsOf(*bulk), RecordsOf(*perRow));
    for (int32_t i = 0; i < bulkExt->Indices().GetIndexCount(); ++i) {
      SCOPED_TRACE(bulkExt->Indices().GetIndexEngine(i)->IndexName());
      EXPECT_EQ(EntriesOf(*bulk, *bulkExt, i), EntriesOf(*perRow, *perRowExt, i));
    }
    EXPECT_EQ(bulk->Verify(nullptr), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qr
