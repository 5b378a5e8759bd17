// The static-key B*-tree over real block access: geometry, the index header,
// maintenance against an ordered model with rolled-back batches, and damaged
// pages.
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "storage/qrseHeaderAccess.h"
#include "storage/table_folder.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include "storage/tables/qrseIndicesEngineSimple.h"
#include "tests/storage/bstar_tree_support.h"
#include "tests/storage/folder_test_support.h"
#include "tests/support/engine_errors.h"
#include "tests/support/fuzz_scale.h"
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

TEST(BstarTreeGeometry, SizesFollowTheKeyAndTheDuplicatesMode) {
  struct Case {
    uint32_t keyLength;
    bool withRef, refKey;
    uint32_t usable, keySize, leaf, node;
  } cases[] = {
      {20, false, false, 4092, 20, 144, 168},  // (4092-40)/28, (4092-44)/24
      {20, true, false, 4092, 20, 144, 126},   // node entries carry the reference
      {32, false, false, 4092, 32, 101, 112}, {33, false, false, 4092, 36, 92, 101},  // 33 bytes take 36-byte slots
      {8, false, true, 4092, 8, 506, 337},                                            // a reference key is its entry
      {8, true, true, 4092, 8, 506, 337},                                             // and never carries a second one
      {101, false, false, 8188, 104, 72, 75},
  };
  for (const Case& c : cases) {
    const TqrBstarTreeGeometry g = qrBstarTreeGeometry(c.keyLength, c.withRef, c.refKey, c.usable);
    EXPECT_EQ(g.KeySize, c.keySize) << c.keyLength;
    EXPECT_EQ(g.LeafCapacity, c.leaf) << c.keyLength;
    EXPECT_EQ(g.NodeCapacity, c.node) << c.keyLength;
  }
  // Room for four node entries and three leaf entries decides the block.
  EXPECT_EQ(qrBstarTreeMinimumUsable(1000, false, false), 4 * 1000u + 60);
  EXPECT_EQ(qrBstarTreeMinimumUsable(1000, true, false), 4 * 1000u + 92);
  EXPECT_EQ(qrBstarTreeSizeCode(1000, false, false, 0, 4), 0);
  EXPECT_EQ(qrBstarTreeSizeCode(1020, true, false, 0, 4), 1);
  EXPECT_EQ(qrBstarTreeSizeCode(1020, true, false, 2, 4), 2);
  EXPECT_EQ(qrBstarTreeSizeCode(16400, false, false, 0, 4), -1);
}

}  // namespace

TEST_F(Tree, TheHeaderRecordsEachIndexAndAnOpenedTableMatchesIt) {
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(HeaderValue(qrIndexHeaderKeyLengths, i), Index(i).KeyEngine().KeyLength());
    EXPECT_EQ(HeaderValue(qrIndexHeaderRoots, i), -1);
    EXPECT_EQ(HeaderValue(qrIndexHeaderKeyCounts, i), 0);
  }
  EXPECT_EQ(HeaderValue(qrIndexHeaderRoots, 4), -1);
  EXPECT_EQ(HeaderValue(qrIndexHeaderKeyLengths, 4), 0);
  Open(false);
  // A dictionary whose key grew no longer matches the file.
  indices.reset();
  static_cast<TqrCompKeyDescriptor*>(dict->GetIndicesDescriptor()->GetIndex(0)->GetKeyDescriptor())->AddKeyField(1);
  EXPECT_EQ(ErrorOf([&] { Open(false); }), qrErrCorruptHeader);
}

TEST_F(Tree, RemovingAnIndexShiftsTheHeaderArrays) {
  auto t = Begin();
  TqrBlockIndexTransaction it(*t);
  for (int32_t v = 0; v < 1000; ++v) ASSERT_TRUE(Index(2).InsertKey(it, Key(2, v).data(), v + 1));
  ASSERT_TRUE(Index(3).InsertKey(it, Key(3, 5).data(), 1));
  CommitAll(t);
  const int32_t root2 = HeaderValue(qrIndexHeaderRoots, 2), blocks2 = HeaderValue(qrIndexHeaderBlockCounts, 2);
  const int32_t length3 = HeaderValue(qrIndexHeaderKeyLengths, 3);
  EXPECT_GT(blocks2, 1);
  t = Begin();
  TqrBlockIndexTransaction it2(*t);
  dict->GetIndicesDescriptor()->RemoveIndex(0);
  indices->RemoveIndex(it2, 0);
  CommitAll(t);
  EXPECT_EQ(HeaderValue(qrIndexHeaderRoots, 1), root2);
  EXPECT_EQ(HeaderValue(qrIndexHeaderKeyCounts, 1), 1000);
  EXPECT_EQ(HeaderValue(qrIndexHeaderBlockCounts, 1), blocks2);
  EXPECT_EQ(HeaderValue(qrIndexHeaderKeyLengths, 2), length3);
  EXPECT_EQ(HeaderValue(qrIndexHeaderKeyLengths, 3), 0);
  EXPECT_EQ(HeaderValue(qrIndexHeaderRoots, 255), -1);
  ExpectSound(1);
  Open(false);
  ExpectSound(1);
}

// Key operations keep each index's header block between calls: a header
// moved in a level that is rolled back, or moved by another transaction's
// commit, is the one the next operation must use.
TEST_F(Tree, AMovedIndexHeaderIsFollowedAfterARollbackAndAnotherCommit) {
  auto t = Begin();
  {
    TqrBlockIndexTransaction it(*t);
    for (int32_t v = 0; v < 100; ++v) ASSERT_TRUE(Index(0).InsertKey(it, Key(0, v).data(), v + 1));
  }
  CommitAll(t);
  auto path = Index(0).CreateIndexPath();
  auto found = [&](TqrBaseTransaction* in, int32_t v) {
    return Index(0).FindKey(in, Key(0, v).data(), nullptr, TqrSearchKeyAction::skaEqualFirst, *path, 0, 0, 0);
  };
  // Every index of the file moves to a fresh header block: empty trees.
  auto moveHeader = [&](TqrBaseTransaction* in) {
    qrOwned<TqrBaseFileHeaderAccess> header = access->OpenHeader(in, true);
    qrCreateIndexHeaderBlock(in, *header, indices->SectionOffsets()[0], indices->OwnerId());
  };
  t = Begin();
  TqrBlockIndexTransaction it(*t);
  ASSERT_TRUE(found(t.get(), 5));
  t->StartLevel();
  moveHeader(t.get());
  EXPECT_FALSE(found(t.get(), 5));
  ASSERT_TRUE(Index(0).InsertKey(it, Key(0, 500).data(), 501));
  EXPECT_TRUE(found(t.get(), 500));
  t->Rollback();
  EXPECT_TRUE(found(t.get(), 5));
  EXPECT_FALSE(found(t.get(), 500));
  ExpectSound(0, t.get());
  {
    auto other = Begin();
    moveHeader(other.get());
    CommitAll(other);
  }
  EXPECT_FALSE(found(t.get(), 5));
  EXPECT_EQ(HeaderValue(qrIndexHeaderRoots, 0), -1);
  t->Rollback();
}

// One record's key changes reach every index through one header page held
// for them all: roots, page and key counts stay each index's own through
// splits, a new root, a refusal taken back by the earlier indices, a
// rolled-back level, deletes and key changes.
TEST_F(Tree, RecordKeyChangesOfEveryIndexKeepEachIndexHeader) {
  TqrFieldsDescriptor* f = dict->GetFieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(f->GetRecordLength()));
  // A = v (unique), B = v % 7 (duplicates), C = c (unique but for nulls), S from v.
  auto make = [&](int32_t v, int32_t c) {
    f->InitRecord(record.data());
    f->SetFieldFromVariant(record.data(), 0, Variant(v));
    f->SetFieldFromVariant(record.data(), 1, Variant(v % 7));
    f->SetFieldFromVariant(record.data(), 2, Variant(c));
    char text[101];
    std::snprintf(text, sizeof text, "%010d%090d", v, 7);
    f->SetFieldFromVariant(record.data(), 3, Variant(std::string(text)));
    return record.data();
  };
  auto expectCounts = [&](TqrBaseTransaction* in, int32_t n, const char* what) {
    for (int32_t i = 0; i < 4; ++i) {
      qrOwned<TqrBaseIndexHeaderAccess> h = Index(i).CreateHeaderAccess(in, false, false);
      EXPECT_EQ(h->GetKeyCount(), n) << what << ", index " << Index(i).IndexName();
      ExpectSound(i, in);
    }
  };
  auto t = Begin();
  TqrBlockIndexTransaction it(*t);
  for (int32_t v = 0; v < 3000; ++v) ASSERT_EQ(indices->InsertRecordKeys(it, make(v, v), v + 1), 0) << v;
  for (int32_t i = 0; i < 4; ++i) ASSERT_GE(Index(i).CheckInvariants(t.get()).Height, 2) << Index(i).IndexName();
  expectCounts(t.get(), 3000, "after the inserts");
  // The third index refuses: the first two take their keys back.
  EXPECT_NE(indices->InsertRecordKeys(it, make(5000, 17), 5001), 0);
  expectCounts(t.get(), 3000, "after a refused insert");
  t->StartLevel();
  for (int32_t v = 3000; v < 6000; ++v) ASSERT_EQ(indices->InsertRecordKeys(it, make(v, v), v + 1), 0) << v;
  expectCounts(t.get(), 6000, "inside the level");
  t->Rollback();
  expectCounts(t.get(), 3000, "after the level's rollback");
  for (int32_t v = 0; v < 3000; v += 3) ASSERT_EQ(indices->DeleteRecordKeys(it, make(v, v), v + 1), 0) << v;
  std::vector<uint8_t> old;
  for (int32_t v = 1; v < 3000; v += 3) {
    const uint8_t* before = make(v, v);
    old.assign(before, before + record.size());
    ASSERT_EQ(indices->ModifyRecordKeys(it, old.data(), v + 1, v + 1, make(v + 10000, v + 10000)), 0) << v;
  }
  expectCounts(t.get(), 2000, "after deletes and key changes");
  CommitAll(t);
  expectCounts(nullptr, 2000, "committed");
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(HeaderValue(qrIndexHeaderKeyCounts, i), 2000) << Index(i).IndexName();
  Open(false);
  expectCounts(nullptr, 2000, "reopened");
}

TEST_F(Tree, DuplicateRulesFollowTheIndexMode) {
  auto t = Begin();
  TqrBlockIndexTransaction it(*t);
  EXPECT_TRUE(Index(0).InsertKey(it, Key(0, 7).data(), 1));
  EXPECT_FALSE(Index(0).InsertKey(it, Key(0, 7).data(), 2));
  EXPECT_TRUE(Index(1).InsertKey(it, Key(1, 7).data(), 2));
  EXPECT_TRUE(Index(1).InsertKey(it, Key(1, 7).data(), 1));
  EXPECT_FALSE(Index(1).InsertKey(it, Key(1, 7).data(), 1));
  EXPECT_TRUE(Index(2).InsertKey(it, Key(2, kNull).data(), 1));
  EXPECT_TRUE(Index(2).InsertKey(it, Key(2, kNull).data(), 2));
  EXPECT_TRUE(Index(2).InsertKey(it, Key(2, 7).data(), 5));
  EXPECT_FALSE(Index(2).InsertKey(it, Key(2, 7).data(), 3));
  EXPECT_FALSE(Index(2).InsertKey(it, Key(2, 7).data(), 9));
  // A missing entry, or one under another reference, is not deleted.
  EXPECT_FALSE(Index(0).DeleteKey(it, Key(0, 7).data(), 2));
  EXPECT_FALSE(Index(0).DeleteKey(it, Key(0, 8).data(), 1));
  EXPECT_TRUE(Index(0).DeleteKey(it, Key(0, 7).data(), 1));
  for (int32_t i = 0; i < 4; ++i) ExpectSound(i, t.get());
  // The last entry gone leaves no page.
  EXPECT_EQ(HeaderValue(qrIndexHeaderBlockCounts, 0), 0);
  t->Rollback();
}

TEST_F(Tree, AKeyNoPageHoldsIsRefusedWithTheIndexNamed) {
  TqrFieldsDescriptor* f = dict->GetFieldsDescriptor();
  TqrIndexDescriptor* index = dict->GetIndicesDescriptor()->AddIndex("WIDE", 0, nullptr, nullptr, "", 0);
  for (int32_t i = 0; i < 20; ++i) {
    f->AddField("W" + std::to_string(i), "", TqrFieldType::qrtShortString, 250, 0, false);
    static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(f->Count() - 1);
  }
  auto t = Begin();
  TqrBlockIndexTransaction it(*t);
  ExpectError<EqrStaticKeyBstarTreeIndexEngineException>(
      [&] { indices->AddIndex(it, 4); }, qrErrKeyTooLarge,
      "QuarlDB: Maximum key size has been exceeded. Index: #4 WIDE [$3C86/15494]");
  EXPECT_EQ(indices->GetIndexCount(), 4);
  t->Rollback();
}

// The unique-ignoring-nulls index finds an equal key without nulls in the
// neighbouring leaf, whichever side of the new reference it is on.
TEST_F(Tree, AUniqueKeyIsRefusedAcrossALeafBoundary) {
  auto t = Begin();
  TqrBlockIndexTransaction it(*t);
  const uint32_t cap = Index(2).Geometry().LeafCapacity;
  for (uint32_t v = 0; v < 3 * cap; ++v) ASSERT_TRUE(Index(2).InsertKey(it, Key(2, int32_t(v)).data(), 1000));
  for (uint32_t v = 0; v < 3 * cap; ++v) {
    EXPECT_FALSE(Index(2).InsertKey(it, Key(2, int32_t(v)).data(), 1)) << v;
    EXPECT_FALSE(Index(2).InsertKey(it, Key(2, int32_t(v)).data(), 5000)) << v;
  }
  ExpectSound(2, t.get());
  t->Rollback();
}

// Integer keys (hundreds to a page: one level of nodes) and long texts (a
// few dozen: splits of nodes too).
TEST_F(Tree, AscendingFillLeavesFullPagesAndDeletingAllEmptiesTheIndex) {
  const int32_t n = FuzzRounds(20000);
  for (int32_t i : {0, 3}) {
    SCOPED_TRACE(Index(i).IndexName());
    auto t = Begin();
    TqrBlockIndexTransaction it(*t);
    for (int32_t v = 0; v < n; ++v) ASSERT_TRUE(Index(i).InsertKey(it, Key(i, v).data(), v + 1));
    CommitAll(t);
    // A key past the tree's last one starts a new leaf and leaves the full
    // one whole; the nodes above keep all but their last key.
    const uint32_t cap = Index(i).Geometry().LeafCapacity, nodeCap = Index(i).Geometry().NodeCapacity;
    auto report = Index(i).CheckInvariants(nullptr);
    ASSERT_TRUE(report.Faults.empty()) << report.Faults.front();
    const size_t leaves = (size_t(n) + cap - 1) / cap;
    ASSERT_GT(leaves, 2u);
    ASSERT_EQ(report.LeafCounts.size(), leaves);
    for (size_t l = 0; l + 1 < leaves; ++l) ASSERT_EQ(report.LeafCounts[l], cap) << l;
    // Nodes of cap - 1 keys route cap children each (the last of a level
    // up to one more).
    size_t nodes = 0;
    for (size_t level = leaves; level > 1; level = (level + nodeCap - 1) / nodeCap)
      nodes += (level + nodeCap - 1) / nodeCap;
    EXPECT_LE(size_t(HeaderValue(qrIndexHeaderBlockCounts, i)), leaves + nodes);
    EXPECT_GE(report.Height, i == 3 ? 3 : 2);
    t = Begin();
    TqrBlockIndexTransaction it2(*t);
    for (int32_t v = 0; v < n; ++v) ASSERT_TRUE(Index(i).DeleteKey(it2, Key(i, v).data(), v + 1)) << v;
    CommitAll(t);
    EXPECT_EQ(HeaderValue(qrIndexHeaderRoots, i), -1);
    EXPECT_EQ(HeaderValue(qrIndexHeaderBlockCounts, i), 0);
    EXPECT_EQ(HeaderValue(qrIndexHeaderKeyCounts, i), 0);
    ExpectSound(i);
  }
}

TEST_F(Tree, DescendingAndFrontInsertionsRecentreTheWindow) {
  auto t = Begin();
  TqrBlockIndexTransaction it(*t);
  const int32_t n = 5000;
  for (int32_t v = n; v > 0; --v) ASSERT_TRUE(Index(1).InsertKey(it, Key(1, v).data(), 1));
  // Equal keys ordered by reference, always entering at the front.
  for (int32_t r = 400; r > 0; --r) ASSERT_TRUE(Index(1).InsertKey(it, Key(1, 0).data(), r));
  Model model(Index(1).KeyEngine(), 2);
  for (int32_t v = n; v > 0; --v) model.Insert(Key(1, v), 1);
  for (int32_t r = 400; r > 0; --r) model.Insert(Key(1, 0), r);
  ExpectSameEntries(Index(1), model, t.get());
  for (int32_t v = 1; v <= n; v += 2) ASSERT_TRUE(Index(1).DeleteKey(it, Key(1, v).data(), 1));
  for (int32_t v = 1; v <= n; v += 2) model.Erase(Key(1, v), 1);
  ExpectSameEntries(Index(1), model, t.get());
  t->Rollback();
}

TEST_F(Tree, TruncateFreesEveryPage) {
  auto t = Begin();
  TqrBlockIndexTransaction it(*t);
  for (int32_t v = 0; v < 5000; ++v) ASSERT_TRUE(Index(3).InsertKey(it, Key(3, v * 7 % 5000).data(), v + 1));
  ExpectSound(3, t.get());
  Index(3).Truncate(it);
  ExpectSound(3, t.get());
  EXPECT_TRUE(Index(3).InsertKey(it, Key(3, 1).data(), 1));
  ExpectSound(3, t.get());
  CommitAll(t);
  EXPECT_EQ(HeaderValue(qrIndexHeaderBlockCounts, 3), 1);
}

TEST_F(Tree, DamagedPagesRaiseCodedErrors) {
  auto t = Begin();
  TqrBlockIndexTransaction it(*t);
  for (int32_t v = 0; v < 2000; ++v) ASSERT_TRUE(Index(0).InsertKey(it, Key(0, v).data(), v + 1));
  CommitAll(t);
  const uint32_t root = static_cast<uint32_t>(HeaderValue(qrIndexHeaderRoots, 0));
  struct Damage {
    uint32_t offset;
    uint32_t value;
    int bytes;
    int32_t code;
  } damages[] = {
      {qrIndexCountOffset, 60000, 2, qrErrNotAnIndexBlock},  // count beyond capacity
      {qrIndexTypeOffset, 9, 1, qrErrNotAnIndexBlock},       // no page type
      {40, 99999, 4, qrErrInvalidBlockNumber},               // child 0 beyond the file
      {40, 0, 4, qrErrNotAnIndexBlock},                      // child 0 the header
      {0, 0x58585858, 4, qrErrNotAnIndexBlock},              // signature
  };
  for (const Damage& d : damages) {
    t = Begin();
    TqrBlockIndexTransaction bad(*t);
    {
      PinnedBlock pin = access->GetBlock(t.get(), root, 0, true);
      if (d.bytes == 1) pin.Image()[d.offset] = static_cast<uint8_t>(d.value);
      if (d.bytes == 2) qrPutLE16(pin.Image() + d.offset, static_cast<uint16_t>(d.value));
      if (d.bytes == 4) qrPutLE32(pin.Image() + d.offset, d.value);
    }
    EXPECT_EQ(ErrorOf([&] { (void)Index(0).InsertKey(bad, Key(0, 0).data(), 1); }), d.code) << d.offset;
    EXPECT_EQ(ErrorOf([&] { (void)Index(0).DeleteKey(bad, Key(0, 5).data(), 6); }), d.code) << d.offset;
    EXPECT_FALSE(Index(0).CheckInvariants(t.get()).Faults.empty());
    t->Rollback();
  }
  ExpectSound(0);
}

// Random inserts and deletes on all four variants against the model; every
// third batch is rolled back and must leave no trace.
TEST_F(Tree, StressFuzzAgainstAnOrderedModel) {
  const int32_t operations = FuzzRounds(40000);
  const int32_t checkEvery = std::max(operations / 10, 1000);
  std::mt19937 rng(22);
  std::vector<Model> models;
  const uint8_t modes[] = {0, 2, 1, 0};
  for (int32_t i = 0; i < 4; ++i) models.emplace_back(Index(i).KeyEngine(), modes[i]);
  const int32_t range = std::max(operations / 4, 100);
  int32_t done = 0;
  for (int batch = 0; done < operations; ++batch) {
    const bool rollBack = batch % 3 == 2;
    std::vector<Model> saved;
    if (rollBack) saved = models;
    auto t = Begin();
    TqrBlockIndexTransaction it(*t);
    const int32_t size = std::uniform_int_distribution<int32_t>(1, 2000)(rng);
    for (int32_t k = 0; k < size && done < operations; ++k, ++done) {
      const int32_t i = static_cast<int32_t>(rng() % 4);
      int64_t v = static_cast<int32_t>(rng() % range);
      if (i == 2 && rng() % 8 == 0) v = kNull;
      const int64_t ref = static_cast<int64_t>(rng() % 64) + 1;
      const std::vector<uint8_t> key = Key(i, v);
      // Deletes are biased to existing entries so the tree shrinks too.
      if (rng() % 2 == 0 && !models[i].Entries().empty()) {
        auto e = models[i].Entries().lower_bound({key, 0});
        if (e == models[i].Entries().end()) e = models[i].Entries().begin();
        const auto victim = *e;
        ASSERT_TRUE(models[i].Erase(victim.first, victim.second));
        ASSERT_TRUE(Index(i).DeleteKey(it, victim.first.data(), victim.second)) << done;
      } else {
        const bool expect = models[i].Insert(key, ref);
        ASSERT_EQ(Index(i).InsertKey(it, key.data(), ref), expect) << done << " index " << i;
      }
      if (done % checkEvery == 0)
        for (int32_t j = 0; j < 4; ++j) ExpectSameEntries(Index(j), models[j], t.get());
    }
    if (rollBack) {
      t->Rollback();
      models = saved;
    } else {
      CommitAll(t);
    }
  }
  for (int32_t j = 0; j < 4; ++j) ExpectSameEntries(Index(j), models[j], nullptr);
  Open(false);
  for (int32_t j = 0; j < 4; ++j) ExpectSameEntries(Index(j), models[j], nullptr);
}

// On the engine's own file format the pages a delete frees go back to the
// file: filling the index again does not grow the file.
TEST(BstarTreeOnTableFiles, FreedPagesAreReusedByTheFile) {
  FolderWorld w;
  {
    qrOwned<TqrTableFolder>& folder = w.folder;
    qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
    dict->GetFieldsDescriptor()->AddField("A", "", TqrFieldType::qrtInt32, 0, 0, true);
    while (dict->GetIndicesDescriptor()->Count() > 0) dict->GetIndicesDescriptor()->RemoveIndex(0);
    TqrIndexDescriptor* index = dict->GetIndicesDescriptor()->AddIndex("A", 0, nullptr, nullptr, "", 0);
    static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
    TqrBaseFile* file = folder->CreateTableFile("t.dat", {});
    TqrBlockAccess access(file, 0, "t", nullptr);
    qrOwned<TqrSimpleIndicesEngine> indices(create<TqrSimpleIndicesEngine>());
    auto run = [&](auto&& body) {
      auto t = folder->StartTransaction();
      TqrBlockIndexTransaction it(*t);
      body(it, t.get());
      t->Commit();
    };
    run([&](TqrBlockIndexTransaction& it, TqrBaseTransaction*) {
      indices->Create(*dict->GetIndicesDescriptor(), &it, {&access});
    });
    auto& tree = static_cast<TqrStaticKeyBstarTreeIndexEngine&>(*indices->GetIndexEngine(0));
    std::vector<uint8_t> key(tree.KeyEngine().KeyLength()), record(8);
    auto fill = [&](bool insert) {
      run([&](TqrBlockIndexTransaction& it, TqrBaseTransaction*) {
        for (int32_t v = 0; v < 20000; ++v) {
          dict->GetFieldsDescriptor()->InitRecord(record.data());
          dict->GetFieldsDescriptor()->SetFieldFromVariant(record.data(), 0, Variant(v));
          ASSERT_EQ(tree.KeyEngine().BuildKey(record.data(), key.data(), true, 0), qrKeyBuilt);
          ASSERT_TRUE(insert ? tree.InsertKey(it, key.data(), v + 1) : tree.DeleteKey(it, key.data(), v + 1));
        }
      });
    };
    fill(true);
    const uint32_t blocks = file->CommittedBlockCount;
    EXPECT_GT(blocks, 60u);
    fill(false);
    EXPECT_TRUE(tree.CheckInvariants(nullptr).Faults.empty());
    EXPECT_EQ(tree.GetKeyCount(nullptr), 0);
    // Every page is on the free list (spilled into free-block maps): only
    // the file header and the index header stay in use.
    EXPECT_EQ(access.OpenHeader(nullptr, false)->CountFreeBlocks(), blocks - 2);
    fill(true);
    EXPECT_EQ(file->CommittedBlockCount, blocks);
    auto report = tree.CheckInvariants(nullptr);
    EXPECT_TRUE(report.Faults.empty());
    indices.reset();
    // An estimate from a cold cache reads a few pages per level, not the
    // leaves of the range.
    w.Restart();
    file = folder->OpenTableFile("t.dat");
    TqrBlockAccess reopened(file, 0, "t", nullptr);
    indices.reset(create<TqrSimpleIndicesEngine>());
    indices->Create(*dict->GetIndicesDescriptor(), nullptr, {&reopened});
    auto& cold = static_cast<TqrStaticKeyBstarTreeIndexEngine&>(*indices->GetIndexEngine(0));
    std::vector<uint8_t> low(key.size()), high(key.size());
    for (auto [v, k] : {std::pair{2000, &low}, std::pair{15000, &high}}) {
      dict->GetFieldsDescriptor()->InitRecord(record.data());
      dict->GetFieldsDescriptor()->SetFieldFromVariant(record.data(), 0, Variant(v));
      ASSERT_EQ(cold.KeyEngine().BuildKey(record.data(), k->data(), true, 0), qrKeyBuilt);
    }
    TqrRangeBound lower{low.data(), 0, 0, false, true}, upper{high.data(), 0, 0, false, true};
    w.fs->ClearLog();
    int64_t count = 0;
    ASSERT_EQ(cold.EstimateKeyCount(nullptr, &lower, false, count, &upper), 0);
    size_t reads = 0;
    for (const auto& op : w.fs->Log()) reads += op.op == SimulatedFileSystem::kRead;
    EXPECT_LE(reads, size_t(4 * report.Height + 4));
    EXPECT_GE(count, 13001 / 2);
    EXPECT_LE(count, 13001 * 2);
    indices.reset();
  }
}

// Random damage to index pages and the index header: every operation ends
// in a coded error or a clean answer, never a crash, a hang or a read out of
// bounds (run under the address sanitizer too).
TEST_F(Tree, DamagedIndexPagesFuzz) {
  {
    auto t = Begin();
    TqrBlockIndexTransaction it(*t);
    for (int32_t v = 0; v < 3000; ++v) {
      ASSERT_TRUE(Index(0).InsertKey(it, Key(0, v).data(), v + 1));
      ASSERT_TRUE(Index(1).InsertKey(it, Key(1, v / 3).data(), v + 1));
      if (v < 400) {
        ASSERT_TRUE(Index(3).InsertKey(it, Key(3, v).data(), v + 1));
      }
    }
    CommitAll(t);
  }
  std::mt19937 rng(17);
  const int rounds = FuzzRounds(300);
  int coded = 0;
  for (int round = 0; round < rounds; ++round) {
    auto t = Begin();
    TqrBlockIndexTransaction it(*t);
    const uint32_t count = file->CommittedBlockCount;
    for (uint32_t k = 0, damages = 1 + rng() % 3; k < damages; ++k) {
      const uint32_t n = 1 + rng() % (count - 1);
      PinnedBlock pin = access->GetBlock(t.get(), n, 0, true);
      if (rng() % 2) {
        // A page field (links, window, count, type) or a child pointer.
        const uint32_t at = 24 + 2 * (rng() % 12);
        qrPutLE16(pin.Image() + at, static_cast<uint16_t>(rng() % 4 == 0 ? rng() : rng() % 600));
      } else {
        pin.Image()[rng() % file->UsableBlockSize] = static_cast<uint8_t>(rng());
      }
    }
    const int32_t indexes[] = {0, 1, 3};
    try {
      for (int op = 0; op < 30; ++op) {
        const int32_t i = indexes[rng() % 3];
        TqrStaticKeyBstarTreeIndexEngine& e = Index(i);
        const int64_t v = rng() % 3200;
        const std::vector<uint8_t> key = Key(i, i == 1 ? v / 3 : v);
        auto path = e.CreateIndexPath();
        int64_t n = 0;
        switch (rng() % 9) {
          case 0:
            (void)e.InsertKey(it, key.data(), v + 5000);
            break;
          case 1:
            (void)e.DeleteKey(it, key.data(), v + 1);
            break;
          case 2:
            (void)e.FindKey(t.get(), key.data(), nullptr, TqrSearchKeyAction(rng() % 11), *path, 0, 0, 0);
            for (int s = 0; s < 20 && e.Next(t.get(), *path, nullptr); ++s) {
            }
            break;
          case 3:
            path->SetToEof();
            for (int s = 0; s < 20 && e.Prior(t.get(), *path, nullptr); ++s) {
            }
            break;
          case 4:
            (void)e.SetRecNo(t.get(), 1 + int64_t(rng() % 3000), rng() % 2, nullptr, nullptr, nullptr, *path);
            (void)e.GetRecNo(t.get(), *path, false, n, nullptr, nullptr, nullptr);
            break;
          case 5: {
            const std::vector<uint8_t> high = Key(i, v + 500);
            TqrRangeBound lower{key.data(), 0, 0, false, true}, upper{high.data(), 0, 0, false, true};
            (void)e.EstimateKeyCount(t.get(), &lower, false, n, &upper);
            break;
          }
          case 6:
            (void)e.CheckInvariants(t.get());
            break;
          case 7:
            if (rng() % 10 == 0) e.Truncate(it);
            break;
          default:
            e.Iterate(t.get(), *path, nullptr, nullptr, nullptr,
                      [&](const uint8_t*, int64_t) { return ++n > 500 ? 2 : 0; });
        }
      }
    } catch (const EqrBaseException& e) {
      EXPECT_NE(e.ErrorCode, 0);
      ++coded;
    }
    t->Rollback();
  }
  EXPECT_GT(coded, 0);
  for (int32_t i : {0, 1, 3}) ExpectSound(i);
}
