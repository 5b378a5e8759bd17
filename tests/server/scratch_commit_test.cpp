// Commits to unnamed work tables (the results the SQL engine builds): no
// crash needs their contents, so a commit that changes only such a table
// writes no journal and syncs nothing, while one that also changes a table
// of the folder is journalled and synced as always.
#include "server/cursor/server_cursor.h"
#include "storage/simulated_file_system.h"
#include "tests/server/disk_world.h"
#include <string>

namespace qr::server_test {
namespace {

class ScratchCommits : public ServerOnDisk {
 protected:
  void SetUp() override {
    ServerOnDisk::SetUp();
    ASSERT_NO_FATAL_FAILURE(BuildIdTable("T"));
    ASSERT_EQ(database->CursorOpen(table, "T", "", omReadWrite, smShared, 5000, false), 0);
    TqrServerTableCursor* made = nullptr;
    ASSERT_EQ(TqrServerTableCursor::CreateTemporary(static_cast<TqrServerDatabase*>(database), 5000,
                                                    *ServerWorld::Dictionary(), made),
              0);
    work = made;
    fs->ClearLog();
  }
  void TearDown() override {
    for (TqrAbstractCursor** c : {&work, &table})
      if (*c) TqrAbstractServerObject::SafeFree(*c);
    ServerOnDisk::TearDown();
  }

  static void InsertId(TqrAbstractCursor* c, int32_t id) {
    TqrFieldsDescriptor& fields = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    fields.InitRecord(record.data());
    fields.SetFieldFromVariant(record.data(), 0, Variant(id));
    ASSERT_EQ(c->RecordInsert(qrltNoLock, record.data()), 0);
  }
  static int CountRows(TqrAbstractCursor* c) {
    std::vector<uint8_t> record(static_cast<size_t>(c->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()));
    EXPECT_EQ(c->SetToBegin(), 0);
    int n = 0;
    while (c->RecordGetNext(qrltNoLock, record.data()) == 0) ++n;
    return n;
  }
  // Since the log was last cleared: syncs of files and folders, and files
  // opened or removed (a journal is made, then removed).
  int Count(std::initializer_list<SimulatedFileSystem::Op> ops) const {
    int n = 0;
    for (const SimulatedFileSystem::Operation& o : fs->Log())
      for (SimulatedFileSystem::Op op : ops) n += o.op == op;
    return n;
  }
  int Syncs() const { return Count({SimulatedFileSystem::kSync, SimulatedFileSystem::kSyncDirectory}); }
  int Journals() const { return Count({SimulatedFileSystem::kOpen}); }

  TqrAbstractCursor* table = nullptr;
  TqrAbstractCursor* work = nullptr;
};

TEST_F(ScratchCommits, ImplicitInsertsIntoAWorkTableNeitherJournalNorSync) {
  for (int32_t id = 1; id <= 3; ++id) ASSERT_NO_FATAL_FAILURE(InsertId(work, id));
  EXPECT_EQ(Syncs(), 0);
  EXPECT_EQ(Journals(), 0);
  EXPECT_EQ(CountRows(work), 3);
  // The same insert into a table of the folder is durable when it returns.
  fs->ClearLog();
  ASSERT_NO_FATAL_FAILURE(InsertId(table, 1));
  EXPECT_GT(Syncs(), 0);
  EXPECT_EQ(Journals(), 1);
  EXPECT_EQ(CountRows(table), 1);
}

TEST_F(ScratchCommits, ATransactionOverAWorkTableAndATableIsJournalled) {
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  ASSERT_NO_FATAL_FAILURE(InsertId(work, 1));
  ASSERT_NO_FATAL_FAILURE(InsertId(table, 1));
  ASSERT_EQ(database->TransactionCommit(), 0);
  EXPECT_GT(Syncs(), 0);
  EXPECT_EQ(Journals(), 1);
  EXPECT_EQ(CountRows(work), 1);
  EXPECT_EQ(CountRows(table), 1);
}

TEST_F(ScratchCommits, AWorkTableFromMakingToRemovalSyncsNothingAndLeavesNoFile) {
  TqrAbstractServerObject::SafeFree(work);
  work = nullptr;
  fs->ClearLog();
  TqrServerTableCursor* made = nullptr;
  ASSERT_EQ(TqrServerTableCursor::CreateTemporary(static_cast<TqrServerDatabase*>(database), 5000,
                                                  *ServerWorld::Dictionary(), made),
            0);
  work = made;
  for (int32_t id = 1; id <= 50; ++id) ASSERT_NO_FATAL_FAILURE(InsertId(work, id));
  // Undo within the work table still works without a journal.
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  ASSERT_NO_FATAL_FAILURE(InsertId(work, 51));
  ASSERT_EQ(database->TransactionRollback(), 0);
  EXPECT_EQ(CountRows(work), 50);
  TqrAbstractServerObject::SafeFree(work);
  work = nullptr;

  EXPECT_EQ(Syncs(), 0);
  std::string file;
  for (const SimulatedFileSystem::Operation& o : fs->Log()) {
    if (o.op != SimulatedFileSystem::kOpen) continue;
    // The work table's own file, and no journal beside it.
    EXPECT_EQ(o.path.substr(o.path.size() - 6), ".qrtmp") << o.ToString();
    file = o.path;
  }
  ASSERT_FALSE(file.empty());
  FileStatus st;
  EXPECT_EQ(fs->Stat(file, &st), ENOENT);
  EXPECT_FALSE(st.exists);
}

}  // namespace
}  // namespace qr::server_test
