// Server cursors over a table whose dictionary is of an older version: the
// table's loaded dictionary is set back to that version before the cursor
// opens, as if the table file had been left so by an older release.
#include "foundation/qrllErrors.h"
#include "server/cursor/server_cursor.h"
#include "tests/server/disk_world.h"
#include <vector>

namespace qr::server_test {
namespace {

class OldDictionary : public ServerOnDisk {
 protected:
  TqrAbstractCursor* OpenT(TqrOpenMode mode) {
    TqrAbstractCursor* c = nullptr;
    EXPECT_EQ(database->CursorOpen(c, "T", "", mode, smShared, 5000, false), 0);
    return c;
  }
  static void SetVersion(TqrAbstractCursor* c, int32_t version) {
    TqrServerDataDict& d = static_cast<TqrServerTableCursor*>(c)->RootTable()->Dictionary();
    d.MakeWritable();
    d.SetVersion(version);
    d.MakeReadOnly();
  }
  static int64_t Count(TqrAbstractCursor* c) {
    int64_t n = -1;
    EXPECT_EQ(c->GetRecordCountEx(0, n, false), 0);
    return n;
  }
};

// On a table whose dictionary is of the first version every write of a
// cursor opened read-write answers 12040 and changes nothing, reads go on;
// from the second version on writes go through. A cursor opened read-only
// keeps its own code.
TEST_F(OldDictionary, WritesNeedTheSecondVersion) {
  BuildIdTable("T");
  TqrAbstractCursor* keeper = OpenT(omReadWrite);
  ASSERT_NE(keeper, nullptr);
  TqrFieldsDescriptor& fields = *keeper->GetDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()), 0);
  fields.InitRecord(record.data());
  fields.SetFieldFromVariant(record.data(), 0, Variant(int32_t{7}));
  ASSERT_EQ(keeper->RecordInsert(qrltNoLock, record.data()), 0);

  struct Case {
    int32_t version;
    int32_t write;
  };
  for (const Case& c : {Case{1, qrErrHigherTableLevel}, Case{2, 0}}) {
    SCOPED_TRACE("dictionary version " + std::to_string(c.version));
    SetVersion(keeper, c.version);
    TqrAbstractCursor* cursor = OpenT(omReadWrite);
    ASSERT_NE(cursor, nullptr);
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
    const int32_t deleted = cursor->RecordDelete(nullptr);
    EXPECT_EQ(deleted, c.write);

    TqrAbstractCursor* ro = OpenT(omReadOnly);
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(ro->RecordInsert(qrltNoLock, record.data()), qrErrTableReadOnly);
    TqrAbstractServerObject::SafeFree(ro);
    TqrAbstractServerObject::SafeFree(cursor);
    if (c.write == 0) {
      // Back to the one record 7 for the next case.
      fields.InitRecord(record.data());
      fields.SetFieldFromVariant(record.data(), 0, Variant(int32_t{7}));
      ASSERT_EQ(keeper->RecordInsert(qrltNoLock, record.data()), 0);
    }
  }
  SetVersion(keeper, 3);
  TqrAbstractServerObject::SafeFree(keeper);
}

}  // namespace
}  // namespace qr::server_test
