// The indices engine against an in-memory index engine: all-or-nothing key
// changes over several indices, violation reports, and bulk builders.
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/qrllErrors.h"
#include "startup/engine_startup.h"
#include "storage/tables/qrsrIndexEngineBase.h"
#include <algorithm>
#include <functional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;

namespace {

// Stands in for a real transaction and just remembers that it was marked corrupt. The flag stays
// set until a test clears it.
struct Transaction : IqrIndexTransaction {
  bool corrupt = false;
  void MarkCorrupt() override { corrupt = true; }
};

// Entries in a sorted vector; fails on demand to exercise the undo paths.
class TqrMemoryIndexEngine : public TqrBaseIndexEngine {
  // The factory lets the engine be created from its registered name, so the string given to
  // SetIndexEngine must match this class name.
  QR_CLASS_WITH_FACTORY(TqrMemoryIndexEngine, TqrBaseIndexEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrMemoryIndexEngine>(); })
 public:
  struct Entry {
    std::vector<uint8_t> key;
    int64_t ref;
  };
  // Entries stay in the order of insertion, so searches are linear and back() is the key inserted
  // last.
  std::vector<Entry> entries;
  // Calls are counted on entry, so refused ones count as well.
  int inserts = 0, deletes = 0;
  // A countdown that fires once: -1 is off, 0 fails the next call, and 1 lets one call pass and
  // fails the second. The failing call leaves it at -1, so later calls work again.
  int failInsertsFrom = -1;  // the Nth insert from now on refuses
  int failDeletesFrom = -1;  // the Nth delete from now on fails

  void Truncate(IqrIndexTransaction&) override { entries.clear(); }
  bool InsertKey(IqrIndexTransaction&, const uint8_t* key, int64_t ref) override {
    ++inserts;
    if (failInsertsFrom >= 0 && failInsertsFrom-- == 0) return false;
    for (const Entry& e : entries)
      if (!AllowsDuplicates() && KeyEngine().CompareKey(e.key.data(), key) == 0) return false;
    // The key is copied because the pointer belongs to the caller, who may reuse the buffer.
    entries.push_back({std::vector<uint8_t>(key, key + KeyEngine().KeyLength()), ref});
    return true;
  }
  bool DeleteKey(IqrIndexTransaction&, const uint8_t* key, int64_t ref) override {
    ++deletes;
    if (failDeletesFrom >= 0 && failDeletesFrom-- == 0) return false;
    // Key and reference must both match. With duplicates allowed, equal keys of other records have
    // to stay, and a miss returns false for the caller to judge.
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
      return e.ref == ref && KeyEngine().CompareKey(e.key.data(), key) == 0;
    });
    if (it == entries.end()) return false;
    entries.erase(it);
    return true;
  }
};

struct IndexEngines : ::testing::Test {
  // Declared first so that it is destroyed last, after the dictionary and the engines that depend
  // on the startup.
  EngineStartup startup{Subsystem::Dictionary};
  qrOwned<TqrDataDictionary> dict;
  qrOwned<TqrBaseIndicesEngine> indices;
  Transaction t;

  void SetUp() override {
    // Registration comes before Create, which has to find the engine by the name stored in each
    // index descriptor.
    TqrBaseRegisterableEngine::RegisterEngine<TqrMemoryIndexEngine>();
    dict.reset(qrNewDataDictionary());
    TqrFieldsDescriptor* f = dict->GetFieldsDescriptor();
    f->AddField("A", "", TqrFieldType::qrtInt32, 0, 0, false);
    f->AddField("B", "", TqrFieldType::qrtInt32, 0, 0, false);
    f->AddField("C", "", TqrFieldType::qrtShortString, 8, 0, false);
    // Only the indices of the test, without the table's sequential index.
    while (dict->GetIndicesDescriptor()->Count() > 0) dict->GetIndicesDescriptor()->RemoveIndex(0);
    // U0 covers field A, U1 field B and U2 field C, so a test picks the index that fails by
    // picking the field whose value collides.
    for (int i = 0; i < 3; ++i) AddUnique("U" + std::to_string(i), i);
    indices.reset(create<TqrBaseIndicesEngine>());
    indices->Create(*dict->GetIndicesDescriptor(), &t);
  }
  void TearDown() override {
    // Reverse order of SetUp: the indices engine was built on the dictionary's descriptors, and
    // the class is unregistered once no instance is left.
    indices.reset();
    dict.reset();
    TqrBaseRegisterableEngine::UnregisterEngine<TqrMemoryIndexEngine>();
  }
  // Changes the dictionary alone. Once the indices engine exists, it learns of the new index
  // through its own AddIndex, called with the same position.
  void AddUnique(const std::string& name, int32_t field) {
    TqrIndexDescriptor* index = dict->GetIndicesDescriptor()->AddIndex(name, 0, nullptr, nullptr, "", 0);
    index->SetIndexEngine("TqrMemoryIndexEngine");
    static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(field);
  }
  TqrMemoryIndexEngine& Index(int32_t i) { return static_cast<TqrMemoryIndexEngine&>(*indices->GetIndexEngine(i)); }
  std::vector<uint8_t> Record(int32_t a, int32_t b, const char* c) {
    TqrFieldsDescriptor* f = dict->GetFieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->GetRecordLength()));
    // InitRecord prepares the buffer before any field is set. Callers often use data() on the
    // returned temporary, which lives until the end of that full expression.
    f->InitRecord(r.data());
    f->SetFieldFromVariant(r.data(), 0, Variant(a));
    f->SetFieldFromVariant(r.data(), 1, Variant(b));
    f->SetFieldFromVariant(r.data(), 2, Variant(c));
    return r;
  }
  size_t Entries(int32_t i) { return Index(i).entries.size(); }
};

}  // namespace

TEST_F(IndexEngines, ViolationInTheThirdIndexLeavesNoKeyBehind) {
  ASSERT_EQ(indices->InsertRecordKeys(t, Record(1, 1, "x").data(), 10), 0);
  // A and B are new but "x" is taken, so U0 and U1 accept their keys before U2 refuses. Those two
  // keys must be deleted again, which leaves one entry in each index.
  EXPECT_EQ(indices->InsertRecordKeys(t, Record(2, 2, "x").data(), 11), qrErrKeyViolation);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(Entries(i), 1u) << i;
  // An undo that succeeds leaves the transaction usable; a key violation alone is no corruption
  // here.
  EXPECT_FALSE(t.corrupt);
  // The call returns just a code; the details of the violation wait in the pending error.
  const std::string text = EqrBaseException::GetPendingError().second;
  EXPECT_NE(text.find("\r\nOperation: Insert\r\nFile: \""), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nIndex: \"U2\"\r\nKey: 'x'\r\nRefNr: 11"), std::string::npos) << text;
}

TEST_F(IndexEngines, ModifyTouchesOnlyChangedIndices) {
  ASSERT_EQ(indices->InsertRecordKeys(t, Record(1, 1, "x").data(), 10), 0);
  int before[3];
  for (int32_t i = 0; i < 3; ++i) before[i] = Index(i).inserts + Index(i).deletes;
  ASSERT_EQ(indices->ModifyRecordKeys(t, Record(1, 1, "x").data(), 10, 10, Record(1, 5, "x").data()), 0);
  EXPECT_EQ(Index(0).inserts + Index(0).deletes, before[0]);
  // A changed key costs one delete and one insert. The indices on A and C must not be called at
  // all, which is why calls are compared and not just entries.
  EXPECT_EQ(Index(1).inserts + Index(1).deletes, before[1] + 2);
  EXPECT_EQ(Index(2).inserts + Index(2).deletes, before[2]);
  // A new reference changes every index's entry.
  ASSERT_EQ(indices->ModifyRecordKeys(t, Record(1, 5, "x").data(), 10, 12, Record(1, 5, "x").data()), 0);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(Index(i).entries.at(0).ref, 12) << i;
}

TEST_F(IndexEngines, RefusedModifyRestoresEveryIndex) {
  ASSERT_EQ(indices->InsertRecordKeys(t, Record(1, 1, "x").data(), 10), 0);
  ASSERT_EQ(indices->InsertRecordKeys(t, Record(2, 2, "y").data(), 11), 0);
  // Changes all three fields; the third index already holds "x".
  EXPECT_EQ(indices->ModifyRecordKeys(t, Record(2, 2, "y").data(), 11, 11, Record(3, 3, "x").data()),
            qrErrKeyViolation);
  EXPECT_FALSE(t.corrupt);
  Variant v;
  for (int32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(Entries(i), 2u);
    TqrMemoryIndexEngine& index = Index(i);
    const auto& e = index.entries;
    const bool hasOld = std::any_of(e.begin(), e.end(), [&](const auto& entry) { return entry.ref == 11; });
    EXPECT_TRUE(hasOld) << i;
  }
  // The reference 11 alone proves little, since the new key would carry it too. In U0 the key 2
  // was replaced by 3 and then put back, so the last entry must read 2 again.
  Index(0).KeyEngine().KeyToVariant(Index(0).entries.back().key.data(), 0, v);
  EXPECT_EQ(v.AsInteger(), 2);
  EXPECT_NE(EqrBaseException::GetPendingError().second.find("Operation: Modify/Insert"), std::string::npos);
}

TEST_F(IndexEngines, FailingRestoreMarksTheTransactionCorrupt) {
  ASSERT_EQ(indices->InsertRecordKeys(t, Record(1, 1, "x").data(), 10), 0);
  Index(1).failInsertsFrom = 0;  // the modify's insert
  // The count of 1 lets the modify delete the old key from U0. The next delete there is the one
  // that takes the new key out again, and that one fails.
  Index(0).failDeletesFrom = 1;  // the restore's delete of the new key
  // The caller still gets the violation that started the restore; the failed restore shows in the
  // corrupt flag.
  EXPECT_EQ(indices->ModifyRecordKeys(t, Record(1, 1, "x").data(), 10, 10, Record(2, 2, "x").data()),
            qrErrKeyViolation);
  EXPECT_NE(EqrBaseException::GetPendingError().second.find("Operation: Modify/Insert"), std::string::npos);
  EXPECT_TRUE(t.corrupt);
}

TEST_F(IndexEngines, FailingUndoOfAnInsertMarksTheTransactionCorrupt) {
  // U2 refuses after U0 and U1 have taken their keys, and the undo then fails in U1. A key without
  // a record stays behind, so the transaction must not count as intact.
  Index(2).failInsertsFrom = 0;
  Index(1).failDeletesFrom = 0;
  EXPECT_EQ(indices->InsertRecordKeys(t, Record(1, 1, "x").data(), 10), qrErrKeyViolation);
  EXPECT_TRUE(t.corrupt);
}

// A record's key that its index does not hold is damage, not a duplicate:
// whether a delete or a modify finds it missing, the report names the index,
// the key and the RefNr, and the transaction is corrupt.
TEST_F(IndexEngines, AKeyMissingFromItsIndexIsDamage) {
  // Both cases claim that B was 7 while U1 holds 1. The modify also has to change B, from 7 to 8,
  // because an index whose key stays the same is not touched and would not notice the gap.
  const struct Case {
    const char* operation;
    std::function<int32_t()> run;
  } cases[] = {
      {"Delete", [&] { return indices->DeleteRecordKeys(t, Record(1, 7, "x").data(), 10); }},
      {"Modify/Delete",
       [&] { return indices->ModifyRecordKeys(t, Record(1, 7, "x").data(), 10, 10, Record(1, 8, "x").data()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // Each case starts from empty indices and a cleared flag. Entries left by the case before
    // would make the insert a duplicate, and its flag would hide a missing mark.
    for (int32_t i = 0; i < 3; ++i) Index(i).entries.clear();
    t.corrupt = false;
    ASSERT_EQ(indices->InsertRecordKeys(t, Record(1, 1, "x").data(), 10), 0);
    // The record reads 7 in U1 where the index holds 1.
    EXPECT_EQ(c.run(), qrErrCorruptFile);
    EXPECT_TRUE(t.corrupt);
    const std::string text = EqrBaseException::GetPendingError().second;
    EXPECT_NE(text.find("index U1: the record of RefNr 10 has no entry"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("Operation: ") + c.operation + "\r\nKey: 7"), std::string::npos) << text;
  }
}

// The key an insert built is handed out only for that insert's record and
// only until the next key change: anything else would place a cursor on a
// key the record does not have.
TEST_F(IndexEngines, TheInsertedKeyIsTheRecordsForcedKeyUntilTheNextChange) {
  // A fourth index that takes no entry for a null B.
  TqrIndexDescriptor* filtered = dict->GetIndicesDescriptor()->AddIndex("F", 0, nullptr, nullptr, "", 1);
  filtered->SetIndexEngine("TqrMemoryIndexEngine");
  static_cast<TqrCompKeyDescriptor*>(filtered->GetKeyDescriptor())
      ->AddKeyField(1)
      ->SetNullBehaviour(TqrNullBehaviour::nbFilterNull);
  // The descriptor was added at position 3, behind U0 to U2, and the engine is told the same
  // position.
  indices->AddIndex(t, 3);
  // Builds the expected key straight from the record with the index's own key engine, as a
  // reference to compare the remembered key with.
  auto forced = [&](int32_t i, const std::vector<uint8_t>& record, int64_t ref) {
    TqrBaseKeyEngine& keys = indices->GetIndexEngine(i)->KeyEngine();
    std::vector<uint8_t> key(static_cast<size_t>(keys.KeyLength()));
    EXPECT_EQ(keys.BuildKey(record.data(), key.data(), true, ref), qrKeyBuilt);
    return key;
  };
  // Turns a null answer into an empty vector and copies the key otherwise, since the pointer holds
  // only until the next key change.
  auto inserted = [&](int32_t i, int64_t ref) -> std::vector<uint8_t> {
    const uint8_t* key = indices->InsertedKey(indices->GetIndexEngine(i), ref);
    if (!key) return {};
    return std::vector<uint8_t>(key, key + indices->GetIndexEngine(i)->KeyEngine().KeyLength());
  };
  const auto one = Record(1, 1, "x");
  ASSERT_EQ(indices->InsertRecordKeys(t, one.data(), 10), 0);
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(inserted(i, 10), forced(i, one, 10)) << i;
  EXPECT_TRUE(inserted(0, 11).empty()) << "another record";
  EXPECT_EQ(indices->InsertedKey(nullptr, 10), nullptr) << "an index of no engine here";

  // A record the filtered index takes no entry of: the others still answer.
  auto two = Record(2, 0, "y");
  // With B null, U1 still takes a key but the filtered index does not. It must then answer null
  // instead of offering the key of the record before.
  dict->GetFieldsDescriptor()->SetFieldNull(1, two.data(), true);
  ASSERT_EQ(indices->InsertRecordKeys(t, two.data(), 11), 0);
  EXPECT_EQ(inserted(0, 11), forced(0, two, 11));
  EXPECT_TRUE(inserted(3, 11).empty());

  struct Step {
    const char* what;
    std::function<int32_t()> change;
  };
  const auto three = Record(3, 3, "z");
  // The steps run in order on the same indices, each after a fresh insert of record 12. The
  // refused insert uses RefNr 12 as well, so an empty answer cannot come from a different
  // reference.
  const Step steps[] = {
      {"a refused insert", [&] { return indices->InsertRecordKeys(t, Record(3, 3, "x").data(), 12); }},
      {"a modify", [&] { return indices->ModifyRecordKeys(t, one.data(), 10, 10, Record(1, 5, "x").data()); }},
      {"a delete", [&] { return indices->DeleteRecordKeys(t, two.data(), 11); }},
      {"an index added", [&] {
         AddUnique("U4", 0);
         indices->AddIndex(t, 4);
         return 0;
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(indices->InsertRecordKeys(t, three.data(), 12), 0);
    // Without this check the test below could pass because no key had been remembered in the first
    // place.
    ASSERT_FALSE(inserted(0, 12).empty());
    (void)step.change();
    for (int32_t i = 0; i < indices->GetIndexCount(); ++i) EXPECT_TRUE(inserted(i, 12).empty()) << i;
    // The added index (the last step) never held the record's key.
    if (indices->GetIndexCount() == 4) {
      // Takes the record out again so that the next step can insert it without a violation.
      ASSERT_EQ(indices->DeleteRecordKeys(t, three.data(), 12), 0);
    }
  }
}

TEST_F(IndexEngines, AddAndRemoveIndices) {
  AddUnique("Late", 1);
  indices->AddIndex(t, 3);
  ASSERT_EQ(indices->GetIndexCount(), 4);
  EXPECT_EQ(indices->GetIndexEngine(3)->IndexName(), "Late");
  ASSERT_EQ(indices->InsertRecordKeys(t, Record(1, 1, "x").data(), 10), 0);
  EXPECT_EQ(Entries(3), 1u);
  try {
    // Four engines exist by now, so adding position 3 a second time must be refused, with the
    // number in the message.
    indices->AddIndex(t, 3);
    ADD_FAILURE();
  } catch (const EqrBaseIndicesEngineException& e) {
    EXPECT_EQ(e.ErrorCode, qrErrIndexNumberOutOfRange);
    EXPECT_NE(std::string(e.what()).find("out of range [3]"), std::string::npos) << e.what();
  }
  // The descriptor goes first, then the engine at the same position. Later indices move up by one,
  // so "Late" goes from 3 to 2 and every IndexNumber must follow.
  dict->GetIndicesDescriptor()->RemoveIndex(1);
  indices->RemoveIndex(t, 1);
  ASSERT_EQ(indices->GetIndexCount(), 3);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(indices->GetIndexEngine(i)->IndexNumber(), i);
  EXPECT_EQ(indices->GetIndexEngine(2)->IndexName(), "Late");
}

TEST_F(IndexEngines, BulkBuilders) {
  qrOwned<TqrBaseBulkBuilder> hub(indices->CreateBulkBuilder(t));
  ASSERT_TRUE(hub->Is<TqrBulkBuilderHub>());
  EXPECT_EQ(hub->AddRecord(1, Record(1, 1, "x").data(), t), 0);
  // Both records have 1 in A, so U0 refuses the second. Unlike a refused InsertRecordKeys, a
  // violation during a bulk build marks the transaction corrupt.
  EXPECT_EQ(hub->AddRecord(2, Record(1, 2, "y").data(), t), qrErrKeyViolation);
  EXPECT_TRUE(t.corrupt);
  EXPECT_EQ(hub->Finish(), 0);
  hub.reset();  // builders live for one build, never across index changes
  // One index gives its own builder.
  for (int32_t i = 2; i >= 1; --i) {
    // The loop removes from the end, so the position still to be removed does not shift.
    dict->GetIndicesDescriptor()->RemoveIndex(i);
    indices->RemoveIndex(t, i);
  }
  qrOwned<TqrBaseBulkBuilder> own(indices->CreateBulkBuilder(t));
  ASSERT_TRUE(own->Is<TqrDefaultIndexBulkBuilder>());
  EXPECT_EQ(&static_cast<TqrDefaultIndexBulkBuilder&>(*own).IndexEngine(), indices->GetIndexEngine(0));
}

TEST_F(IndexEngines, UnknownIndexEngine) {
  TqrIndexDescriptor* index = dict->GetIndicesDescriptor()->AddIndex("Odd", 0, nullptr, nullptr, "", 0);
  index->SetIndexEngine("NoSuchIndexEngine");
  static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  try {
    // The engine name is first looked up here; the descriptor accepted it without complaint.
    indices->AddIndex(t, 3);
    ADD_FAILURE();
  } catch (const EqrBaseIndexEngineException& e) {
    EXPECT_EQ(e.ErrorCode, qrErrUnsupportedEngine);
    EXPECT_NE(std::string(e.what()).find("Unknown index engine: \"NoSuchIndexEngine\""), std::string::npos);
  }
  // The failed add must leave the engine's list as it was, and inserts go on working with the
  // three indices although the dictionary now describes a fourth.
  EXPECT_EQ(indices->GetIndexCount(), 3);
  EXPECT_EQ(indices->InsertRecordKeys(t, Record(1, 1, "x").data(), 10), 0);
}
