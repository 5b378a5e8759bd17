// Indices kept with a harness table: random record changes with committed
// and rolled-back transactions leave every index holding exactly the keys
// of the table's records, in order, also after a restart.
#include "storage/tables/table_indices.h"
#include "foundation/qrllErrors.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include "tests/storage/folder_test_support.h"
#include "tests/support/engine_errors.h"
#include "tests/support/fuzz_scale.h"
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <gtest/gtest.h>

namespace qr {
namespace {

using FT = TqrFieldType;
using test::ErrorOf;
using test::FuzzRounds;

struct TableIndices : ::testing::Test, test::FolderWorld {
  ~TableIndices() override { table.reset(); }
  void Reopen() {
    table.reset();
    Restart();
  }
  // A unique index on A and a duplicates index on B, besides the table's
  // own index of references.
  static qrOwned<TqrServerDataDict> Dictionary() {
    qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
    d->GetFieldsDescriptor()->AddField("A", "", FT::qrtInt32, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("B", "", FT::qrtInt32, 0, 0, false);
    TqrMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
    TqrIndexDescriptor* a = indices->AddIndex("BYA", 0, nullptr, nullptr, "", 0);
    static_cast<TqrCompKeyDescriptor*>(a->GetKeyDescriptor())->AddKeyField(0);
    TqrIndexDescriptor* b = indices->AddIndex("BYB", 0, nullptr, nullptr, "", 2);
    static_cast<TqrCompKeyDescriptor*>(b->GetKeyDescriptor())->AddKeyField(1);
    return d;
  }
  std::vector<uint8_t> Record(int32_t a, int32_t b) {
    TqrFieldsDescriptor* f = table->Dictionary().GetFieldsDescriptor();
    std::vector<uint8_t> r(table->Records().GetRecordLength(), 0);
    f->InitRecord(r.data());
    f->SetFieldFromVariant(r.data(), 0, Variant(a));
    f->SetFieldFromVariant(r.data(), 1, Variant(b));
    return r;
  }
  // Each index's entries in order against the model's records sorted by
  // the index's key (and reference).
  void ExpectIndicesMatch(TqrIndicesExtension& ext, const std::map<int64_t, std::pair<int32_t, int32_t>>& model,
                          TqrBaseTransaction* t) {
    for (int32_t i = 0; i < ext.Indices().GetIndexCount(); ++i) {
      auto& tree = static_cast<TqrStaticKeyBstarTreeIndexEngine&>(*ext.Indices().GetIndexEngine(i));
      std::vector<int64_t> got, want;
      auto path = tree.CreateIndexPath();
      tree.Iterate(t, *path, nullptr, nullptr, nullptr, [&](const uint8_t*, int64_t ref) {
        got.push_back(ref);
        return 0;
      });
      std::vector<std::pair<std::pair<int64_t, int64_t>, int64_t>> sorted;
      for (auto [ref, v] : model) {
        const int64_t key = tree.IndexName() == "BYA" ? v.first : tree.IndexName() == "BYB" ? v.second : ref;
        sorted.push_back({{key, ref}, ref});
      }
      std::sort(sorted.begin(), sorted.end());
      for (auto& s : sorted) want.push_back(s.second);
      EXPECT_EQ(got, want) << tree.IndexName();
    }
  }

  qrOwned<TqrTableHarness> table;
};

// A change the unique index refuses leaves records and indices as they
// were, and the transaction goes on to commit what it did besides.
TEST_F(TableIndices, ARefusedChangeIsTakenBackAndTheTransactionGoesOn) {
  TqrIndicesExtension* ext = nullptr;
  table = TqrTableHarness::Create(*folder, "t.dat", Dictionary(), {}, [&](TqrTableHarness& h, TqrBaseTransaction* t) {
    ext = TqrIndicesExtension::Attach(h, t);
  });
  ASSERT_NE(ext, nullptr);
  auto t = table->StartTransaction();
  std::map<int64_t, std::pair<int32_t, int32_t>> model;
  for (int32_t a : {1, 2}) model[table->InsertRecord(t.get(), Record(a, a).data())] = {a, a};
  const int64_t second = std::prev(model.end())->first;
  EXPECT_EQ(ErrorOf([&] { table->InsertRecord(t.get(), Record(1, 5).data()); }), qrErrKeyViolation);
  EXPECT_EQ(ErrorOf([&] { table->UpdateRecord(t.get(), second, Record(1, 9).data()); }), qrErrKeyViolation);
  EXPECT_EQ(table->Records().GetRecordCount(t.get()), 2);
  std::vector<uint8_t> back(table->Records().GetRecordLength());
  table->Records().ReadRecord(t.get(), back.data(), second);
  EXPECT_EQ(back, Record(2, 2));
  model[table->InsertRecord(t.get(), Record(3, 3).data())] = {3, 3};
  t->Commit();
  t = table->StartTransaction();
  EXPECT_EQ(table->Verify(t.get()), std::vector<std::string>{});
  ExpectIndicesMatch(*ext, model, t.get());
  t->Rollback();
}

// Emptying at once: inside the transaction no record or key is left and
// the data and index blocks are the file's free blocks; a rollback brings
// the table back whole, a commit keeps it empty across a restart, and new
// rows take the freed blocks instead of growing the file.
// A record whose key its index does not hold (the record changed on disk)
// is damage: the change that finds it answers 8962 naming the file, the
// index, the key and the RefNr, and the commit's 15443 names the file.
TEST_F(TableIndices, AKeyMissingFromItsIndexIsDamageNamedUpToTheCommit) {
  const struct Case {
    const char* what;
    std::function<void(TqrTableHarness&, TqrBaseTransaction*, int64_t)> change;
  } cases[] = {
      {"delete", [](TqrTableHarness& h, TqrBaseTransaction* t, int64_t ref) { h.DeleteRecord(t, ref); }},
      {"modify",
       [this](TqrTableHarness& h, TqrBaseTransaction* t, int64_t ref) { h.UpdateRecord(t, ref, Record(9, 1).data()); }},
      {"delete of several",
       [](TqrTableHarness& h, TqrBaseTransaction* t, int64_t ref) {
         std::vector<uint8_t> record(h.Records().GetRecordLength());
         h.Records().ReadRecord(t, record.data(), ref);
         h.DeleteRecords(t, &ref, record.data(), 1);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "k" + std::to_string(n++) + ".dat";
    table = TqrTableHarness::Create(*folder, name, Dictionary(), {}, [&](TqrTableHarness& h, TqrBaseTransaction* t) {
      TqrIndicesExtension::Attach(h, t);
    });
    auto t = table->StartTransaction();
    const int64_t ref = table->InsertRecord(t.get(), Record(1, 1).data());
    (void)table->InsertRecord(t.get(), Record(2, 2).data());
    t->Commit();
    // The record reads A=7 where BYA holds 1.
    t = table->StartTransaction();
    table->Records().UpdateRecord(t.get(), Record(7, 1).data(), ref, nullptr);
    t->Commit();
    t = table->StartTransaction();
    const EqrBaseException e = test::CatchEngineError([&] { c.change(*table, t.get(), ref); });
    EXPECT_EQ(e.ErrorCode, qrErrCorruptFile) << e.what();
    const std::string text = e.GetErrorText();
    EXPECT_NE(text.find("[/db/" + name + "] index BYA: the record of RefNr " + std::to_string(ref) + " has no entry"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Key: 7"), std::string::npos) << text;
    const EqrBaseException commit = test::CatchEngineError([&] { t->Commit(); });
    EXPECT_EQ(commit.ErrorCode, qrErrTransactionCorrupt);
    EXPECT_NE(commit.GetErrorText().find("/db/" + name), std::string::npos) << commit.GetErrorText();
    t->Rollback();
    table.reset();
  }
}

TEST_F(TableIndices, EmptyingEveryRecordAtOnceGivesItsBlocksBack) {
  TqrIndicesExtension* ext = nullptr;
  table = TqrTableHarness::Create(*folder, "t.dat", Dictionary(), {}, [&](TqrTableHarness& h, TqrBaseTransaction* t) {
    ext = TqrIndicesExtension::Attach(h, t);
  });
  std::map<int64_t, std::pair<int32_t, int32_t>> model;
  {
    auto t = table->StartTransaction();
    // Enough for data blocks and trees of more than one level.
    for (int32_t a = 0; a < 3000; ++a) model[table->InsertRecord(t.get(), Record(a, a % 13).data())] = {a, a % 13};
    t->Commit();
  }
  auto blocks = [&](TqrBaseTransaction* t) { return table->Access().OpenHeader(t, false)->GetBlockCount(); };
  auto freeBlocks = [&](TqrBaseTransaction* t) { return table->Access().OpenHeader(t, false)->CountFreeBlocks(); };
  auto t = table->StartTransaction();
  ASSERT_TRUE(table->CanEmptyRecords());
  uint32_t dataBlocks = 0;
  EXPECT_EQ(table->Records().Verify(t.get(), &dataBlocks), std::vector<std::string>{});
  ASSERT_GT(dataBlocks, 1u);
  const uint32_t fileBlocks = blocks(t.get()), freeBefore = freeBlocks(t.get());
  table->EmptyRecords(t.get());
  EXPECT_EQ(table->Records().GetRecordCount(t.get()), 0);
  EXPECT_EQ(table->Verify(t.get()), std::vector<std::string>{});
  ExpectIndicesMatch(*ext, {}, t.get());
  uint32_t left = 99;
  EXPECT_EQ(table->Records().Verify(t.get(), &left), std::vector<std::string>{});
  EXPECT_EQ(left, 0u);
  // The data blocks and every index's pages, at least one per index.
  EXPECT_GE(freeBlocks(t.get()), freeBefore + dataBlocks + uint32_t(ext->Indices().GetIndexCount()));
  EXPECT_EQ(blocks(t.get()), fileBlocks);
  t->Rollback();

  t = table->StartTransaction();
  EXPECT_EQ(table->Records().GetRecordCount(t.get()), 3000);
  EXPECT_EQ(table->Verify(t.get()), std::vector<std::string>{});
  ExpectIndicesMatch(*ext, model, t.get());
  table->EmptyRecords(t.get());
  model.clear();
  for (int32_t a : {7, 3}) model[table->InsertRecord(t.get(), Record(a, 1).data())] = {a, 1};
  t->Commit();
  t.reset();

  Reopen();
  table = TqrTableHarness::Open(*folder, "t.dat");
  ext = TqrIndicesExtension::Attach(*table, nullptr);
  t = table->StartTransaction();
  EXPECT_EQ(table->Verify(t.get()), std::vector<std::string>{});
  ExpectIndicesMatch(*ext, model, t.get());
  for (int32_t a = 100; a < 2800; ++a) model[table->InsertRecord(t.get(), Record(a, a % 13).data())] = {a, a % 13};
  // The freed blocks are taken before the file grows.  The refill's
  // references come in another order than the first fill's (blocks taken
  // back from the free list), so its sequential index may need a page or
  // two more than the packed one an appending fill leaves.
  EXPECT_LE(blocks(t.get()), fileBlocks + 2);
  if (blocks(t.get()) > fileBlocks) {
    EXPECT_EQ(freeBlocks(t.get()), 0u) << "the freed blocks are taken again";
  }
  EXPECT_EQ(table->Verify(t.get()), std::vector<std::string>{});
  ExpectIndicesMatch(*ext, model, t.get());
  t->Rollback();
}

TEST_F(TableIndices, RecordChangesKeepEveryIndexInStepFuzz) {
  table = TqrTableHarness::Create(*folder, "t.dat", Dictionary(), {});
  TqrIndicesExtension* ext;
  {
    auto t = table->StartTransaction();
    ext = TqrIndicesExtension::Attach(*table, t.get());
    ASSERT_NE(ext, nullptr);
    t->Commit();
  }
  EXPECT_EQ(ext->Indices().GetIndexCount(), table->Dictionary().GetIndicesDescriptor()->Count());
  std::map<int64_t, std::pair<int32_t, int32_t>> model;
  std::mt19937 rng(3);
  const int batches = FuzzRounds(30);
  int violations = 0;
  for (int batch = 0; batch < batches; ++batch) {
    auto saved = model;
    auto t = table->StartTransaction();
    bool refused = false;
    try {
      for (int op = 0; op < 200; ++op) {
        const int32_t a = int32_t(rng() % 5000), b = int32_t(rng() % 50);
        if (model.empty() || rng() % 3 == 0) {
          const bool taken = std::any_of(model.begin(), model.end(), [&](auto& m) { return m.second.first == a; });
          std::vector<uint8_t> r = Record(a, b);
          if (taken) {
            EXPECT_EQ(ErrorOf([&] { table->InsertRecord(t.get(), r.data()); }), qrErrKeyViolation);
            ++violations;
            refused = true;
            break;
          }
          model[table->InsertRecord(t.get(), r.data())] = {a, b};
        } else {
          auto it = model.begin();
          std::advance(it, rng() % model.size());
          if (rng() % 2) {
            table->DeleteRecord(t.get(), it->first);
            model.erase(it);
          } else {
            const bool taken = std::any_of(model.begin(), model.end(),
                                           [&](auto& m) { return m.second.first == a && m.first != it->first; });
            if (taken) continue;
            std::vector<uint8_t> r = Record(a, b);
            table->UpdateRecord(t.get(), it->first, r.data());
            it->second = {a, b};
          }
        }
      }
    } catch (const EqrBaseException& e) {
      FAIL() << e.what();
    }
    if (refused || batch % 4 == 3) {
      t->Rollback();
      model = saved;
    } else {
      t->Commit();
    }
  }
  EXPECT_GT(violations, 0);
  auto t = table->StartTransaction();
  EXPECT_EQ(table->Verify(t.get()), std::vector<std::string>{});
  ExpectIndicesMatch(*ext, model, t.get());
  t->Rollback();
  t.reset();
  Reopen();
  table = TqrTableHarness::Open(*folder, "t.dat");
  ext = TqrIndicesExtension::Attach(*table, nullptr);
  ASSERT_NE(ext, nullptr);
  t = table->StartTransaction();
  EXPECT_EQ(table->Verify(t.get()), std::vector<std::string>{});
  ExpectIndicesMatch(*ext, model, t.get());
  t->Rollback();
  t.reset();
}

}  // namespace
}  // namespace qr
