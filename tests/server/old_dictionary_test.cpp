// Server cursors over tables whose stored dictionary is of an older version:
// such tables are written by the storage directly, as older releases left
// them, then opened through the server.
#include "foundation/qrllErrors.h"
#include "server/server_cursor.h"
#include "storage/tables/table_indices.h"
#include "tests/server/disk_world.h"
#include <vector>

namespace qr::server_test {
namespace {

class OldDictionary : public ServerOnDisk {
 protected:
  // Table "T" (Id:Int32, unique index "ById") holding Id 7, its dictionary
  // stored with the given version.
  void WriteTable(int32_t version) {
    qrOwned<TqrServerDataDict> dict = ServerWorld::Dictionary();
    TqrIndexDescriptor* index = dict->GetIndicesDescriptor()->AddIndex("ById", 0, nullptr, nullptr, "", 0);
    static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
    dict->SetVersion(version);
    TqrTableFolder& storage = *static_cast<TqrServerDatabase*>(database)->Folder()->Storage();
    qrOwned<TqrTableHarness> table = TqrTableHarness::Create(
        storage, "T." + engine->GetTableExtension(), std::move(dict), {},
        [](TqrTableHarness& h, TqrBaseTransaction* t) {
          (void)TqrIndicesExtension::Attach(h, t);
          TqrFieldsDescriptor& fields = *h.Dictionary().GetFieldsDescriptor();
          std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()), 0);
          fields.InitRecord(record.data());
          fields.SetFieldFromVariant(record.data(), 0, Variant(int32_t{7}));
          (void)h.InsertRecord(t, record.data());
        });
    ASSERT_EQ(table->Dictionary().GetVersion(), version);
    TqrBaseFile* file = table->File();
    table.reset();
    storage.CloseTableFile(file);
  }
  TqrAbstractCursor* OpenT(TqrOpenMode mode) {
    TqrAbstractCursor* c = nullptr;
    EXPECT_EQ(database->CursorOpen(c, "T", "", mode, smShared, 5000, false), 0);
    return c;
  }
  static int64_t Count(TqrAbstractCursor* c) {
    int64_t n = -1;
    EXPECT_EQ(c->GetRecordCountEx(0, n, false), 0);
    return n;
  }
};

// A table whose dictionary is of the first version is read as it is, and
// every write on it answers 12040 and changes nothing; from the second
// version on, writes go through. A cursor opened read-only keeps its own code.
TEST_F(OldDictionary, WritesNeedTheSecondVersion) {
  struct Case {
    int32_t version;
    int32_t write;
  };
  for (const Case& c : {Case{1, qrErrHigherTableLevel}, Case{2, 0}, Case{3, 0}}) {
    SCOPED_TRACE("dictionary version " + std::to_string(c.version));
    if (c.version > 1) ASSERT_EQ(database->TableDelete("T", ""), 0);
    WriteTable(c.version);
    TqrAbstractCursor* cursor = OpenT(omReadWrite);
    ASSERT_NE(cursor, nullptr);
    TqrFieldsDescriptor& fields = *cursor->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()), 0);
    ASSERT_EQ(cursor->SetToBegin(), 0);
    ASSERT_EQ(cursor->RecordGetNext(qrltNoLock, record.data()), 0);
    Variant v;
    fields.GetFieldAsVariant(record.data(), 0, v);
    EXPECT_EQ(v.AsInteger(), 7);

    fields.SetFieldFromVariant(record.data(), 0, Variant(int32_t{8}));
    EXPECT_EQ(cursor->RecordModify(record.data(), false), c.write);
    fields.SetFieldFromVariant(record.data(), 0, Variant(int32_t{9}));
    EXPECT_EQ(cursor->RecordInsert(qrltNoLock, record.data()), c.write);
    EXPECT_EQ(Count(cursor), c.write ? 1 : 2);
    ASSERT_EQ(cursor->SetToBegin(), 0);
    ASSERT_EQ(cursor->RecordGetNext(qrltNoLock, record.data()), 0);
    fields.GetFieldAsVariant(record.data(), 0, v);
    EXPECT_EQ(v.AsInteger(), c.write ? 7 : 8);
    EXPECT_EQ(cursor->RecordDelete(nullptr), c.write);
    EXPECT_EQ(Count(cursor), 1);

    TqrAbstractCursor* ro = OpenT(omReadOnly);
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(ro->RecordInsert(qrltNoLock, record.data()), qrErrTableReadOnly);
    TqrAbstractServerObject::SafeFree(ro);
    TqrAbstractServerObject::SafeFree(cursor);
  }
}

}  // namespace
}  // namespace qr::server_test
