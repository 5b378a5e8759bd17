// Mapping cursors over server table cursors: the model test (changes made
// through the mapping cursor and through the table agree with a model keyed
// by the inner record), the presented index, bookmarks, filters and the
// operations a mapping refuses.
#include "dictionary/qrsdFilterEngineCallback.h"
#include "samples/server/name_pairing_handler.h"
#include "server/cursor/qrsrServerCursorMapping.h"
#include "tests/server/refint_world.h"
#include "tests/support/fuzz_scale.h"
#include <map>
#include <random>

namespace qr::server_test {
namespace {

// T(Id Int32, Name Int32, Qty Int32) with unique ById and ByName (duplicates).
class Mapping : public ServerWorld {
 protected:
  void SetUp() override {
    ServerWorld::SetUp();
    session = Session();
    db = Open(session, dir.path);
    qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
    for (const char* name : {"Id", "Name", "Qty"})
      d->GetFieldsDescriptor()->AddField(name, "", TqrFieldType::qrtInt32, 0, 0, false);
    AddIndexOn(*d, "ById", {0}, true);
    AddIndexOn(*d, "ByName", {1}, false);
    ASSERT_EQ(db->TableBuild(false, "T", "", d.get(), tsPersistent, false), 0);
    ASSERT_EQ(db->CursorOpen(direct, "T", "", omReadWrite, smShared, 5000, false), 0);
  }
  // A mapping cursor over a new cursor on T switched to index (-1: none).
  TqrServerMappingCursor* Map(const std::vector<std::pair<std::string, std::string>>& pairs, int32_t index,
                              int32_t expect = 0) {
    TqrAbstractCursor* inner = nullptr;
    EXPECT_EQ(db->CursorOpen(inner, "T", "", omReadWrite, smShared, 5000, false), 0);
    EXPECT_EQ(inner->SwitchToIndex("", index, false), 0);
    auto* server = static_cast<TqrServerBaseCursor*>(inner);
    TqrServerMappingCursor* m = nullptr;
    EXPECT_EQ(qrCreateMappingCursor(server, qr::create<TqrNamePairingMappingHandler>(*server->GetTableDescriptor(),
                                                                                     pairs),
                                    m),
              expect);
    return m;
  }
  int32_t IndexId(TqrAbstractCursor* c) {
    int32_t id = 99;
    EXPECT_EQ(c->GetIndexID(id), 0);
    return id;
  }

  TqrServerSession* session = nullptr;
  TqrServerDatabase* db = nullptr;
  TqrAbstractCursor* direct = nullptr;
};

using Table = std::vector<std::vector<int32_t>>;

// Random inserts, modifies and deletes through the mapping cursor (which
// presents Qty and Id as "Key") and through the table agree with a model
// keyed by Id; a modify through the mapping keeps Name, an insert leaves it
// null; refused changes (duplicate keys) change neither side.
TEST_F(Mapping, ModelOfChangesThroughBothLayouts) {
  TqrServerMappingCursor* m = Map({{"Qty", "Qty"}, {"Key", "Id"}}, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(IndexId(m), 0);
  Rows viaMap(m), viaTable(direct);
  std::map<int32_t, std::pair<int32_t, int32_t>> model;  // Id -> (Name, Qty)
  std::mt19937 random(45);
  int32_t nextName = 1000;
  const int steps = qr::test::FuzzRounds(600);
  for (int step = 0; step < steps; ++step) {
    const int32_t id = static_cast<int32_t>(random() % 40);
    const int32_t qty = static_cast<int32_t>(random() % 100);
    const bool exists = model.count(id) != 0;
    switch (random() % 6) {
      case 0: {
        const int32_t r = viaMap.Insert({qty, id});
        EXPECT_EQ(r == 0, !exists) << "map insert " << id;
        if (!exists) model[id] = {INT32_MIN, qty};
        break;
      }
      case 1: {
        const int32_t name = nextName++;
        const int32_t r = viaTable.Insert({id, name, qty});
        EXPECT_EQ(r == 0, !exists) << "table insert " << id;
        if (!exists) model[id] = {name, qty};
        break;
      }
      case 2:
        if (!exists) break;
        ASSERT_EQ(viaMap.Find(id, 1), 0);
        EXPECT_EQ(viaMap.ModifyCurrent(0, qty), 0);
        model[id].second = qty;
        break;
      case 3:
        if (!exists) break;
        EXPECT_EQ(viaTable.Modify(id, 1, nextName), 0);
        model[id].first = nextName++;
        break;
      case 4:
        if (!exists) break;
        ASSERT_EQ(viaMap.Find(id, 1), 0);
        EXPECT_EQ(m->RecordDelete(nullptr), 0);
        model.erase(id);
        break;
      case 5:
        if (!exists) break;
        EXPECT_EQ(viaTable.Delete(id), 0);
        model.erase(id);
        break;
    }
    if (step % 50 != 49) continue;
    Table expectMap, expectTable;
    for (const auto& [key, v] : model) {
      expectMap.push_back({v.second, key});
      expectTable.push_back({key, v.first, v.second});
    }
    ASSERT_EQ(viaMap.All(), expectMap) << "step " << step;
    Table table = viaTable.All();
    std::sort(table.begin(), table.end());
    ASSERT_EQ(table, expectTable) << "step " << step;
  }
  TqrAbstractServerObject::SafeFree(m);
}

// The index presented: the sequential (record-reference) index for an
// inner cursor without one; the inner index renumbered when its key fields
// are presented; none (negative) when they are not.  Switching to an index
// that is not presented answers 9997 and changes nothing.
TEST_F(Mapping, ThePresentedIndex) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> pairs;
    int32_t innerIndex;
    int32_t presented;
  };
  const Case cases[] = {
      {"no inner index", {{"Qty", "Qty"}}, -1, 0},
      {"key presented", {{"Qty", "Qty"}, {"Who", "Name"}}, 2, 0},
      {"key not presented", {{"Qty", "Qty"}}, 2, -3},
  };
  ASSERT_EQ(Rows(direct).Insert({1, 20, 5}), 0);
  ASSERT_EQ(Rows(direct).Insert({2, 10, 6}), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqrServerMappingCursor* m = Map(c.pairs, c.innerIndex);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(IndexId(m), c.presented);
    EXPECT_EQ(m->SwitchToIndex("", 1, false), qrErrNoSuchIndex);
    EXPECT_EQ(m->SwitchToIndex("", c.presented, false), 0);
    EXPECT_EQ(m->SwitchToIndex("ByName", 0, false), qrErrNotSupported);
    EXPECT_EQ(IndexId(m), c.presented);
    if (c.innerIndex == 2 && c.presented == 0) {
      // The renumbered key orders by the presented field Who.
      EXPECT_EQ(Rows(m).All(), (Table{{6, 10}, {5, 20}}));
      auto* key = dynamic_cast<TqrCompKeyDescriptor*>(
          m->GetTableDescriptor()->GetIndicesDescriptor()->GetIndex(0)->GetKeyDescriptor());
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(key->GetKeyField(0)->GetFieldNumber(), 1);
    }
    TqrAbstractServerObject::SafeFree(m);
  }
}

// Bookmarks of the mapping cursor carry index id 0 and a checksum that
// fits, go back to the same row, and give keys in the presented layout;
// a damaged bookmark is refused.
TEST_F(Mapping, BookmarksCarryIndexZero) {
  for (int32_t i = 1; i <= 3; ++i) ASSERT_EQ(Rows(direct).Insert({i, 10 * i, i}), 0);
  TqrServerMappingCursor* m = Map({{"Who", "Name"}}, 2);
  ASSERT_NE(m, nullptr);
  Rows rows(m);
  ASSERT_EQ(m->SetToBegin(), 0);
  ASSERT_EQ(m->RecordGetNext(qrltNoLock, rows.record.data()), 0);
  ASSERT_EQ(m->RecordGetNext(qrltNoLock, rows.record.data()), 0);
  std::vector<uint8_t> b(static_cast<size_t>(m->GetBookmarkSize()));
  ASSERT_EQ(m->GetBookmark(nullptr, b.data()), 0);
  EXPECT_EQ(b[4] | b[5] << 8 | b[6] << 16 | b[7] << 24, 0);
  Variant key;
  ASSERT_EQ(m->GetBookmarkKey(b.data(), 0, key), 0);
  EXPECT_EQ(key.AsInteger(), 20);
  ASSERT_EQ(m->SetToEnd(), 0);
  ASSERT_EQ(m->SetToBookmark(b.data(), static_cast<int32_t>(b.size())), 0);
  ASSERT_EQ(m->RecordGet(qrltNoLock, rows.record.data()), 0);
  EXPECT_EQ(rows.Value(0), 20);
  std::vector<uint8_t> b1(b.size());
  ASSERT_EQ(m->SetToBegin(), 0);
  ASSERT_EQ(m->RecordGetNext(qrltNoLock, rows.record.data()), 0);
  ASSERT_EQ(m->GetBookmark(nullptr, b1.data()), 0);
  int8_t cmp = 0;
  ASSERT_EQ(m->CompareBookmarks(b1.data(), b.data(), static_cast<int32_t>(b.size()), cmp), 0);
  EXPECT_EQ(cmp, -1);
  b[b.size() - 1] ^= 0x55;
  EXPECT_NE(m->SetToBookmark(b.data(), static_cast<int32_t>(b.size())), 0);
  TqrAbstractServerObject::SafeFree(m);
}

// Record numbers through the mapping cursor are its inner cursor's: offered
// as the server cursor offers them, and counted in the presented order.
TEST_F(Mapping, RecordNumbersAreTheInnerCursors) {
  for (int32_t i = 1; i <= 3; ++i) ASSERT_EQ(Rows(direct).Insert({i, 10 * i, i}), 0);
  TqrServerMappingCursor* m = Map({{"Who", "Name"}}, 2);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(direct->RecNoSupported());
  EXPECT_EQ(m->RecNoSupported(), m->Inner()->RecNoSupported());
  EXPECT_TRUE(m->RecNoSupported());
  Rows rows(m);
  ASSERT_EQ(m->RecNoSet(2, false), 0);
  ASSERT_EQ(m->RecordGet(qrltNoLock, rows.record.data()), 0);
  EXPECT_EQ(rows.Value(0), 20);
  int64_t number = 0;
  ASSERT_EQ(m->RecNoGet(number, false), 0);
  EXPECT_EQ(number, 2);
  ASSERT_EQ(m->RecNoGet(number, true), 0);
  EXPECT_EQ(number, 2);
  EXPECT_EQ(m->RecNoSet(4, false), qrErrEndOfTable);
  TqrAbstractServerObject::SafeFree(m);
}

// A filter added to the mapping cursor judges the presented values inside
// the inner cursor's scans and counts; operations a mapping cannot offer
// answer 12289.
TEST_F(Mapping, FiltersAndRefusedOperations) {
  for (int32_t i = 1; i <= 4; ++i) ASSERT_EQ(Rows(direct).Insert({i, 10 * i, i}), 0);
  TqrServerMappingCursor* m = Map({{"Q", "Qty"}}, 1);
  ASSERT_NE(m, nullptr);
  TqrFilterHandle handle = 0;
  // The callback sees presented records: field 0 is Q.
  auto* fields = m->GetTableDescriptor()->GetFieldsDescriptor();
  ASSERT_EQ(m->FilterAddCallback(reinterpret_cast<intptr_t>(fields),
                                 [](intptr_t data, const uint8_t* record) {
                                   Variant v;
                                   reinterpret_cast<TqrFieldsDescriptor*>(data)->GetFieldAsVariant(record, 0, v);
                                   return v.AsInteger() % 2 == 0;
                                 },
                                 handle),
            0);
  ASSERT_EQ(m->FilterActivate(handle), 0);
  // Without a filter time-out a filtered read gives up at the next tick,
  // which a loaded machine reaches within four records.
  // The mapping cursor passes it on to the inner cursor that reads.
  ASSERT_EQ(m->FilterSetTimeout(60000), 0);
  EXPECT_EQ(Rows(m).All(), (Table{{2}, {4}}));
  int64_t count = 0;
  ASSERT_EQ(m->GetRecordCountEx(4, count, false), 0);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(m->FilterDeactivate(handle), 0);
  EXPECT_EQ(Rows(m).All().size(), 4u);
  std::vector<uint8_t> record(static_cast<size_t>(m->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
  EXPECT_EQ(m->RangeSet(1, 0, false, record.data(), true, 1, 0, false, record.data(), true), qrErrNotSupported);
  EXPECT_EQ(m->SetToKey(TqrSearchKeyAction::skaEqualFirst, 1, 0, false, record.data()), qrErrNotSupported);
  EXPECT_EQ(m->RecordInsertBatch(nullptr), qrErrNotSupported);
  TqrAbstractCursor* copy = nullptr;
  EXPECT_EQ(m->Duplicate(omReadWrite, copy), qrErrNotSupported);
  TqrAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(m->GetRecordCountExAsync(0, task), qrErrNotSupported);
  TqrAbstractServerObject::SafeFree(m);
}


// A table with a record revision, modified through a mapping cursor that
// presents the revision: the caller's buffer gets the revision stored, so
// modifies in a row go through, while a buffer read before another change
// is still refused.  A mapping that hides the revision modifies freely.
TEST_F(Mapping, ModifiesCarryTheStoredRevisionBack) {
  qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
  d->GetFieldsDescriptor()->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("Qty", "", TqrFieldType::qrtInt32, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("Rev", "", TqrFieldType::qrtRecRev, 0, 0, false);
  AddIndexOn(*d, "ById", {0}, true);
  ASSERT_EQ(db->TableBuild(false, "R", "", d.get(), tsPersistent, false), 0);
  for (bool presented : {true, false}) {
    SCOPED_TRACE(presented ? "revision presented" : "revision hidden");
    TqrAbstractCursor *inner = nullptr, *plain = nullptr;
    ASSERT_EQ(db->CursorOpen(inner, "R", "", omReadWrite, smShared, 5000, false), 0);
    ASSERT_EQ(db->CursorOpen(plain, "R", "", omReadWrite, smShared, 5000, false), 0);
    auto* server = static_cast<TqrServerBaseCursor*>(inner);
    std::vector<std::pair<std::string, std::string>> pairs{{"Qty", "Qty"}, {"Id", "Id"}};
    if (presented) pairs.push_back({"Rev", "Rev"});
    TqrServerMappingCursor* m = nullptr;
    ASSERT_EQ(qrCreateMappingCursor(server, qr::create<TqrNamePairingMappingHandler>(*server->GetTableDescriptor(),
                                                                                     pairs),
                                    m),
              0);
    Rows viaMap(m), viaTable(plain);
    ASSERT_EQ(viaTable.Insert({1, 5}), 0);
    ASSERT_EQ(viaMap.Find(1, 1), 0);
    std::vector<uint8_t> stale = viaMap.record;
    for (int32_t qty : {6, 7, 8}) EXPECT_EQ(viaMap.ModifyCurrent(0, qty), 0) << qty;
    if (presented) {
      EXPECT_EQ(viaMap.Value(2), 3) << "the revision the third modify stored";
      viaMap.record = stale;
      EXPECT_EQ(viaMap.ModifyCurrent(0, 9), qrErrRecordChanged);
    }
    ASSERT_EQ(viaTable.Find(1), 0);
    EXPECT_EQ(viaTable.Value(1), 8);
    EXPECT_EQ(viaTable.Value(2), 3);
    EXPECT_EQ(viaTable.Delete(1), 0);
    TqrAbstractServerObject::SafeFree(m);
    TqrAbstractServerObject::SafeFree(plain);
  }
}

}  // namespace
}  // namespace qr::server_test
