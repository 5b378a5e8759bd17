// Runs of entries in a B*-tree: searches on long runs of equal keys land
// where a walk over the run would; many keys out at once leave the entries,
// pages and fill that deleting them one by one leaves, a missing entry is
// named and leaves a sound tree, and a table's records deleted together keep
// their indices matching the records.
#include "foundation/qrllErrors.h"
#include "storage/tables/table_indices.h"
#include "tests/storage/bstar_tree_support.h"
#include "tests/storage/folder_test_support.h"
#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

using Entries = std::vector<std::pair<std::vector<uint8_t>, int64_t>>;

struct RunDelete : Tree {
  // Index i's entries in the tree's order, with the tree checked: no
  // fault, and no leaf short of half full by more than the one entry a
  // split may leave it short, unless it is the last one (keys appended past
  // the end start a leaf of their own).
  Entries Read(int32_t i, TqrBaseTransaction* t) {
    Entries got;
    const uint32_t length = Index(i).KeyEngine().KeyLength();
    const auto report = Index(i).CheckInvariants(t, [&](const uint8_t* key, int64_t ref) {
      got.push_back({std::vector<uint8_t>(key, key + length), ref});
    });
    EXPECT_TRUE(report.Faults.empty()) << report.Faults.front();
    const uint32_t half = (Index(i).Geometry().LeafCapacity + 1) / 2;
    for (size_t leaf = 0; leaf + 1 < report.LeafCounts.size(); ++leaf) {
      EXPECT_GE(report.LeafCounts[leaf] + 1u, half) << "leaf " << leaf << " of " << report.LeafCounts.size();
    }
    return got;
  }
  // The leaves' first entry positions, and the entry count at the end.
  std::vector<size_t> LeafStarts(int32_t i) {
    const auto report = Index(i).CheckInvariants(nullptr);
    std::vector<size_t> starts{0};
    for (uint16_t n : report.LeafCounts) starts.push_back(starts.back() + n);
    return starts;
  }
  // Removes the entries of `all` at positions `picked` (in that order) in
  // one call, or one by one.
  void Remove(int32_t i, TqrBaseTransaction* t, const Entries& all, const std::vector<size_t>& picked, bool atOnce) {
    TqrBlockIndexTransaction it(*t);
    if (!atOnce) {
      for (size_t p : picked) ASSERT_TRUE(Index(i).DeleteKey(it, all[p].first.data(), all[p].second)) << p;
      return;
    }
    std::vector<uint8_t> keys;
    std::vector<int64_t> refs;
    for (size_t p : picked) {
      keys.insert(keys.end(), all[p].first.begin(), all[p].first.end());
      refs.push_back(all[p].second);
    }
    size_t missing = 0;
    ASSERT_TRUE(Index(i).DeleteKeys(it, keys.data(), refs.data(), refs.size(), missing)) << missing;
  }
};

// Runs of 1 to 300 equal keys (some values absent): every search action
// against the sorted entries, so that the edges of runs fall inside leaves,
// on their ends and at the index's ends.
TEST_F(RunDelete, SearchesOnRunsOfAnyLengthLandBesideTheRun) {
  using A = TqrSearchKeyAction;
  using P = TqrIndexPathPosition;
  std::vector<std::pair<int32_t, int64_t>> model;  // value, reference, in order
  auto t = Begin();
  TqrBlockIndexTransaction it(*t);
  for (int32_t v = 0; v < 60; ++v) {
    if (v % 10 == 9) continue;
    const int32_t count = v * 37 % 300 + 1;
    for (int32_t k = 1; k <= count; ++k) {
      ASSERT_TRUE(Index(1).InsertKey(it, Key(1, v).data(), v * 1000 + k));
      model.push_back({v, v * 1000 + k});
    }
  }
  auto path = Index(1).CreateIndexPath();
  for (int32_t v = 0; v <= 60; ++v) {
    const auto lo = std::lower_bound(model.begin(), model.end(), std::pair<int32_t, int64_t>{v, 0});
    const auto hi = std::upper_bound(model.begin(), model.end(), std::pair<int32_t, int64_t>{v, INT64_MAX});
    const bool present = lo != hi;
    struct Want {
      A action;
      bool answer;
      std::vector<std::pair<int32_t, int64_t>>::const_iterator at;  // end(): past the end; begin() - 1 unused
      bool beforeStart;
    } wants[] = {
        {A::skaEqualFirst, present, lo, false},       {A::skaEqualLast, present, hi - 1, false},
        {A::skaGreaterEqual, true, lo, false},        {A::skaGreater, true, hi, false},
        {A::skaSmaller, true, lo - (lo != model.begin()), lo == model.begin()},
        {A::skaSmallerEqual, true, hi - (hi != model.begin()), hi == model.begin()},
    };
    for (const Want& w : wants) {
      if (!present && (w.action == A::skaEqualFirst || w.action == A::skaEqualLast)) continue;
      SCOPED_TRACE("value " + std::to_string(v) + " action " + std::to_string(int(w.action)));
      EXPECT_EQ(Index(1).FindKey(t.get(), Key(1, v).data(), nullptr, w.action, *path, 0, 0, 0), w.answer);
      if (w.beforeStart) {
        EXPECT_EQ(path->Position, P::ippBof);
      } else if (w.at == model.end()) {
        EXPECT_EQ(path->Position, P::ippEof);
      } else {
        EXPECT_EQ(path->Position, P::ippOnKey);
        EXPECT_EQ(path->RefNr, w.at->second);
      }
    }
  }
  t->Rollback();
}

// Unique keys, runs of 40 equal keys, and long text keys (few per leaf),
// each index three levels deep or more for the text key.
TEST_F(RunDelete, RunsOfEveryShapeLeaveWhatDeletingOneByOneLeaves) {
  const int32_t n = 6000;
  {
    auto t = Begin();
    TqrBlockIndexTransaction it(*t);
    for (int32_t v = 0; v < n; ++v) {
      ASSERT_TRUE(Index(0).InsertKey(it, Key(0, v * 7 % n).data(), v + 1));
      ASSERT_TRUE(Index(1).InsertKey(it, Key(1, v / 40).data(), v + 1));
      ASSERT_TRUE(Index(3).InsertKey(it, Key(3, v).data(), v + 1));
    }
    CommitAll(t);
  }
  for (int32_t i : {0, 1, 3}) {
    const Entries all = Read(i, nullptr);
    const std::vector<size_t> leaf = LeafStarts(i);
    ASSERT_GE(leaf.size(), 12u) << "index " << i;
    const size_t total = all.size(), last = leaf.size() - 2;
    struct Shape {
      std::string what;
      size_t from, to, step;
      bool shuffled;
    };
    const Shape shapes[] = {
        {"inside one leaf", leaf[3] + 1, leaf[4] - 1, 1, false},
        {"one whole leaf", leaf[3], leaf[4], 1, false},
        {"across leaves", (leaf[2] + leaf[3]) / 2, (leaf[6] + leaf[7]) / 2, 1, false},
        {"the first leaf and more", 0, leaf[1] + 3, 1, false},
        {"the last leaf and before", leaf[last] - 2, total, 1, false},
        {"a whole subtree", total / 10, total * 7 / 10, 1, false},
        {"everything", 0, total, 1, false},
        {"every third entry", 5, total - 5, 3, false},
        {"scattered, in no order", 1, total, 7, true},
        {"a single entry", leaf[5] + 2, leaf[5] + 3, 1, false},
    };
    for (const Shape& s : shapes) {
      SCOPED_TRACE("index " + std::to_string(i) + ": " + s.what);
      std::vector<size_t> picked;
      for (size_t p = s.from; p < s.to; p += s.step) picked.push_back(p);
      if (s.shuffled) std::shuffle(picked.begin(), picked.end(), std::mt19937(5));
      Entries want;
      std::vector<bool> gone(total);
      for (size_t p : picked) gone[p] = true;
      for (size_t p = 0; p < total; ++p)
        if (!gone[p]) want.push_back(all[p]);
      Entries got[2];
      for (bool atOnce : {true, false}) {
        auto t = Begin();
        Remove(i, t.get(), all, picked, atOnce);
        got[atOnce] = Read(i, t.get());
        t->Rollback();
      }
      EXPECT_TRUE(got[1] == want) << got[1].size() << " entries left, " << want.size() << " wanted";
      EXPECT_TRUE(got[0] == want);
    }
    // Committed, the pages given back stay given back.
    auto t = Begin();
    std::vector<size_t> firstHalf(total / 2);
    std::iota(firstHalf.begin(), firstHalf.end(), size_t{0});
    Remove(i, t.get(), all, firstHalf, true);
    CommitAll(t);
    EXPECT_TRUE(Read(i, nullptr) == Entries(all.begin() + static_cast<std::ptrdiff_t>(total / 2), all.end()));
    EXPECT_EQ(HeaderValue(qrIndexHeaderKeyCounts, i), static_cast<int32_t>(total - total / 2));
  }
}

// An entry that is not there (a key the index lacks, a unique key under
// another reference) stops the call with its number; what came before it in
// the index's order is gone and the tree is sound.
TEST_F(RunDelete, AMissingEntryIsNamedAndTheTreeStaysSound) {
  {
    auto t = Begin();
    TqrBlockIndexTransaction it(*t);
    for (int32_t v = 0; v < 3000; ++v) {
      ASSERT_TRUE(Index(0).InsertKey(it, Key(0, v).data(), v + 1));
      ASSERT_TRUE(Index(1).InsertKey(it, Key(1, v / 100).data(), v + 1));
    }
    CommitAll(t);
  }
  struct Case {
    int32_t index;
    std::vector<std::pair<int32_t, int64_t>> batch;  // value, reference
    size_t missing;
    size_t goneBefore;  // entries gone: those of the batch before the missing one in key order
  };
  const Case cases[] = {
      {0, {{500, 501}, {20, 21}, {3500, 1}, {10, 11}}, 2, 3},  // a key beyond the last
      {0, {{700, 701}, {800, 5}, {900, 901}}, 1, 1},           // a unique key under another reference
      {1, {{2, 250}, {2, 299}, {2, 9999}, {29, 2999}}, 2, 2},  // a reference the run lacks
      {1, {{0, 1}, {0, 2}}, 2, 2},                             // none missing: all gone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("index " + std::to_string(c.index) + " missing " + std::to_string(c.missing));
    const Entries before = Read(c.index, nullptr);
    auto t = Begin();
    TqrBlockIndexTransaction it(*t);
    std::vector<uint8_t> keys;
    std::vector<int64_t> refs;
    for (auto [v, ref] : c.batch) {
      const std::vector<uint8_t> key = Key(c.index, v);
      keys.insert(keys.end(), key.begin(), key.end());
      refs.push_back(ref);
    }
    size_t missing = 99;
    const bool all = Index(c.index).DeleteKeys(it, keys.data(), refs.data(), refs.size(), missing);
    EXPECT_EQ(all, c.missing == c.batch.size());
    if (!all) {
      EXPECT_EQ(missing, c.missing);
    }
    EXPECT_EQ(Read(c.index, t.get()).size(), before.size() - c.goneBefore);
    t->Rollback();
    EXPECT_TRUE(Read(c.index, nullptr) == before);
  }
}

// Records deleted together through a table: the same table as deleting
// them one by one, and the table's own checks find nothing.
struct RunDeleteTable : ::testing::Test, FolderWorld {
  ~RunDeleteTable() override { table.reset(); }
  qrOwned<TqrTableHarness> table;
};

TEST_F(RunDeleteTable, RecordsDeletedTogetherLeaveTheTableDeletingOneByOneLeaves) {
  qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
  d->GetFieldsDescriptor()->AddField("A", "", TqrFieldType::qrtInt32, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("B", "", TqrFieldType::qrtInt32, 0, 0, false);
  TqrIndexDescriptor* a = d->GetIndicesDescriptor()->AddIndex("BYA", 0, nullptr, nullptr, "", 0);
  static_cast<TqrCompKeyDescriptor*>(a->GetKeyDescriptor())->AddKeyField(0);
  TqrIndexDescriptor* b = d->GetIndicesDescriptor()->AddIndex("BYB", 0, nullptr, nullptr, "", 2);
  static_cast<TqrCompKeyDescriptor*>(b->GetKeyDescriptor())->AddKeyField(1);
  table = TqrTableHarness::Create(*folder, "t.dat", std::move(d), {},
                                  [&](TqrTableHarness& h, TqrBaseTransaction* t) { TqrIndicesExtension::Attach(h, t); });
  TqrFieldsDescriptor* f = table->Dictionary().GetFieldsDescriptor();
  const size_t length = table->Records().GetRecordLength();
  std::map<int64_t, std::vector<uint8_t>> records;
  {
    auto t = table->StartTransaction();
    for (int32_t v = 0; v < 4000; ++v) {
      std::vector<uint8_t> r(length, 0);
      f->InitRecord(r.data());
      f->SetFieldFromVariant(r.data(), 0, Variant((v * 37) % 4000));
      f->SetFieldFromVariant(r.data(), 1, Variant(v % 7));
      records[table->InsertRecord(t.get(), r.data())] = r;
    }
    t->Commit();
  }
  // Every record with B = 3 (scattered through BYA, one run of BYB) and a
  // block of references.
  std::vector<int64_t> refs;
  std::vector<uint8_t> contents;
  for (const auto& [ref, r] : records) {
    Variant bv;
    f->GetFieldAsVariant(r.data(), 1, bv);
    if (bv.AsInteger() == 3 || (ref > 1000 && ref <= 1600)) {
      refs.push_back(ref);
      contents.insert(contents.end(), r.begin(), r.end());
    }
  }
  std::map<int64_t, std::vector<uint8_t>> left = records;
  for (int64_t ref : refs) left.erase(ref);
  uint64_t digest[2] = {};
  for (bool together : {true, false}) {
    auto t = table->StartTransaction();
    if (together) {
      table->DeleteRecords(t.get(), refs.data(), contents.data(), refs.size());
    } else {
      for (int64_t ref : refs) table->DeleteRecord(t.get(), ref);
    }
    EXPECT_EQ(table->Verify(t.get()), std::vector<std::string>{});
    digest[together] = qrTableDigest(*table, t.get()).Value();
    t->Rollback();
  }
  EXPECT_EQ(digest[1], qrMapDigest(left).Value());
  EXPECT_EQ(digest[0], digest[1]);
  auto t = table->StartTransaction();
  table->DeleteRecords(t.get(), refs.data(), contents.data(), refs.size());
  t->Commit();
  t = table->StartTransaction();
  EXPECT_EQ(table->Verify(t.get()), std::vector<std::string>{});
  EXPECT_EQ(qrTableDigest(*table, t.get()).Value(), qrMapDigest(left).Value());
  t->Rollback();
}

}  // namespace
