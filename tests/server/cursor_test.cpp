// Server cursors through the contract: a disk that fills up during an
// insert's commit, and the cursor's state after refused writes.
#include "foundation/qrllErrors.h"
#include "server/cursor/server_cursor.h"
#include "storage/qrseJournalEngine.h"
#include "storage/simulated_file_system.h"
#include "storage/tables/table_indices.h"
#include "tests/server/disk_world.h"
#include <algorithm>
#include <cerrno>
#include <memory>

namespace qr::server_test {
namespace {

// A table "T" (Id:Int32 with a unique index "ById") on a simulated disk,
// one session, one database, one cursor on ById.
class CursorOnDisk : public ServerOnDisk {
 protected:
  void SetUp() override {
    ServerOnDisk::SetUp();
    BuildIdTable("T");
    ASSERT_EQ(database->CursorOpen(cursor, "T", "", omReadWrite, smShared, 5000, false), 0);
    ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
    record.assign(static_cast<size_t>(Fields().GetRecordLength()), 0);
  }
  TqrFieldsDescriptor& Fields() { return *cursor->GetDictionary()->GetFieldsDescriptor(); }
  int32_t Insert(int32_t id) {
    Fields().InitRecord(record.data());
    Fields().SetFieldFromVariant(record.data(), 0, Variant(id));
    return cursor->RecordInsert(qrltNoLock, record.data());
  }
  int64_t Count() {
    int64_t n = -1;
    EXPECT_EQ(cursor->GetRecordCountEx(0, n, false), 0);
    return n;
  }
  int32_t CurrentId() {
    Fields().InitRecord(record.data());
    if (int32_t r = cursor->RecordGet(qrltNoLock, record.data())) return -r;
    Variant v;
    Fields().GetFieldAsVariant(record.data(), 0, v);
    return v.AsInteger();
  }

  // The journals left in the folder.
  std::vector<std::string> Journals() {
    std::vector<std::string> names, journals;
    EXPECT_EQ(fs->ListDirectory("/db", &names), 0);
    for (const std::string& n : names)
      if (n.size() > 4 && n.substr(n.size() - 4) == ".n$2") journals.push_back(n);
    return journals;
  }
  // The records' ids in index order, read through cursor c.
  std::vector<int32_t> Ids(TqrAbstractCursor* c) {
    std::vector<int32_t> ids;
    EXPECT_EQ(c->SetToBegin(), 0);
    while (c->RecordGetNext(qrltNoLock, record.data()) == 0) {
      Variant v;
      Fields().GetFieldAsVariant(record.data(), 0, v);
      ids.push_back(v.AsInteger());
    }
    return ids;
  }
  std::vector<std::string> Verify(TqrAbstractCursor* c) {
    auto* table = static_cast<TqrServerTableCursor*>(c);
    qrOwned<TqrTableTransaction> t = table->RootTable()->Harness().StartTransaction();
    std::vector<std::string> faults = table->RootTable()->Harness().Verify(t.get());
    t->Rollback();
    return faults;
  }

  TqrAbstractCursor* cursor = nullptr;
  std::vector<uint8_t> record;
};

// The disk fills up at the first write of an insert's implicit commit (its
// journal): the insert answers a code, stores nothing, leaves the cursor
// where it was, and the next insert on a disk with room again succeeds.
// (A write failing after the journal is complete fails the folder until
// recovery: that is the commit protocol's, tested with the storage.)
TEST_F(CursorOnDisk, DiskFullInAnInsertsCommitStoresNothing) {
  ASSERT_EQ(Insert(1), 0);
  fs->InjectFault(1, ENOSPC, SimulatedFileSystem::OpMask(SimulatedFileSystem::kWrite));
  const int32_t r = Insert(2);
  fs->ClearFaults();
  EXPECT_EQ(r, qrErrWriteFailure);
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(CurrentId(), 1) << "the cursor moved after the refused insert";
  ASSERT_EQ(Insert(3), 0);
  EXPECT_EQ(CurrentId(), 3);
  EXPECT_EQ(Count(), 2);
}

// The journal's removal fails once every table block of the commit is
// durable: the commit stands, so the insert answers ok, the failure is
// logged, and the folder's next commit removes the journal left behind.
TEST_F(CursorOnDisk, AJournalThatCannotBeRemovedDoesNotFailItsCommit) {
  ASSERT_EQ(Insert(1), 0);
  fs->InjectFault(1, EIO, SimulatedFileSystem::OpMask(SimulatedFileSystem::kRemove));
  ASSERT_EQ(Insert(2), 0);
  fs->ClearFaults();
  const std::vector<std::string> left = Journals();
  ASSERT_EQ(left.size(), 1u);
  const std::vector<std::string> log = qrJournalRemovalLog();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find(left[0]), std::string::npos) << log.back();
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2}));
  ASSERT_EQ(Insert(3), 0);
  EXPECT_EQ(Journals(), std::vector<std::string>{});
  EXPECT_EQ(Verify(cursor), std::vector<std::string>{});
}

// The same, and the process ends before another commit: the engine that
// opens the folder next finds the commit whole, removes the journal without
// replaying it, and shows the row once.
TEST_F(CursorOnDisk, AJournalLeftByADurableCommitIsRemovedAtTheNextOpen) {
  ASSERT_EQ(Insert(1), 0);
  fs->InjectFault(1, EIO, SimulatedFileSystem::OpMask(SimulatedFileSystem::kRemove));
  ASSERT_EQ(Insert(2), 0);
  fs->ClearFaults();
  ASSERT_EQ(Journals().size(), 1u);
  qr::free(engine);
  fs->Crash();
  engine = qr::create<TqrServerEngine>(nullptr);
  engine->SetName("ServerEngine");
  engine->ChangeState(qrcsStarted);
  ASSERT_NO_FATAL_FAILURE(OpenSession(engine, session, database));
  EXPECT_EQ(Journals(), std::vector<std::string>{});
  ASSERT_EQ(database->CursorOpen(cursor, "T", "", omReadWrite, smShared, 5000, false), 0);
  ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
  EXPECT_EQ(Ids(cursor), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(Verify(cursor), std::vector<std::string>{});
}

// A disk fault at any write, growth or sync of an insert's commit answers
// 9218.  Once the fault is gone and the table's cursors are closed, the
// folder works again: a new cursor opens, the failed insert's row is not
// there, an insert answers ok and the table verifies.
TEST_F(CursorOnDisk, TheFolderRecoversFromAPassedDiskFault) {
  ASSERT_EQ(Insert(1), 0);
  int fired = 0;
  for (auto [error, op] : {std::pair{ENOSPC, SimulatedFileSystem::kWrite}, {ENOSPC, SimulatedFileSystem::kSetSize},
                           {EIO, SimulatedFileSystem::kWrite}, {EIO, SimulatedFileSystem::kSync}}) {
    for (uint64_t nth = 1; nth <= 4; ++nth) {
      SCOPED_TRACE("errno " + std::to_string(error) + " at operation " + std::to_string(nth) + " of kind " +
                   std::to_string(op));
      const std::vector<int32_t> before = Ids(cursor);
      const int32_t id = 100 + static_cast<int32_t>(before.size());
      fs->ClearLog();
      fs->InjectFault(nth, error, SimulatedFileSystem::OpMask(op));
      const int32_t r = Insert(id);
      fs->ClearFaults();
      bool hit = false;
      for (const auto& o : fs->Log()) hit |= o.error != 0;
      if (!hit) continue;  // fewer such operations than nth: the insert stands
      ++fired;
      EXPECT_EQ(r, qrErrWriteFailure);
      TqrAbstractServerObject::SafeFree(cursor);
      ASSERT_EQ(database->CursorOpen(cursor, "T", "", omReadWrite, smShared, 5000, false), 0);
      ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
      EXPECT_EQ(Ids(cursor), before);
      EXPECT_EQ(Insert(id), 0);
      EXPECT_EQ(Verify(cursor), std::vector<std::string>{});
    }
  }
  EXPECT_GE(fired, 8);
  // The disk still failing when the folder recovers: the recovery says it
  // failed, and the folder recovers at a later open once the disk is back.
  const std::vector<int32_t> before = Ids(cursor);
  fs->InjectFault(1, EIO, SimulatedFileSystem::OpMask(SimulatedFileSystem::kSync), true);
  EXPECT_EQ(Insert(999), qrErrWriteFailure);
  TqrAbstractServerObject::SafeFree(cursor);
  cursor = nullptr;
  EXPECT_EQ(database->CursorOpen(cursor, "T", "", omReadWrite, smShared, 5000, false), qrErrRecoveryFailed);
  fs->ClearFaults();
  ASSERT_EQ(database->CursorOpen(cursor, "T", "", omReadWrite, smShared, 5000, false), 0);
  ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
  EXPECT_EQ(Ids(cursor), before);
  EXPECT_EQ(Verify(cursor), std::vector<std::string>{});
}

// The same faults while another cursor on the table stays open, so that
// the table file and its cached blocks stay too: the insert answers 9218;
// the open cursor then reads the table as it was committed (not the failed
// commit's images); a new cursor's insert answers ok, the table verifies,
// and every row committed before is still there after a crash of the disk.
TEST_F(CursorOnDisk, TheFolderRecoversWhileACursorStaysOpen) {
  ASSERT_EQ(Insert(1), 0);
  ASSERT_EQ(Insert(2), 0);
  TqrAbstractCursor* open = nullptr;
  ASSERT_EQ(database->CursorOpen(open, "T", "", omReadWrite, smShared, 5000, false), 0);
  ASSERT_EQ(open->SwitchToIndex("ById", 0, false), 0);
  struct Fault {
    int error;
    SimulatedFileSystem::Op op;
  };
  const Fault faults[] = {{ENOSPC, SimulatedFileSystem::kWrite},
                          {ENOSPC, SimulatedFileSystem::kSetSize},
                          {EIO, SimulatedFileSystem::kWrite},
                          {EIO, SimulatedFileSystem::kSetSize},
                          {EIO, SimulatedFileSystem::kSync}};
  int fired = 0;
  std::vector<int32_t> committed = Ids(open);
  int32_t id = 100;
  for (const Fault& fault : faults) {
    for (uint64_t nth = 1; nth <= 4; ++nth) {
      SCOPED_TRACE("errno " + std::to_string(fault.error) + " at operation " + std::to_string(nth) + " of kind " +
                   std::to_string(fault.op));
      ++id;
      // Rows enough that the next insert grows the file now and then.
      for (int k = 0; k < 40; ++k) ASSERT_EQ(Insert(id * 100 + k), 0);
      for (int k = 0; k < 40; ++k) committed.push_back(id * 100 + k);
      fs->ClearLog();
      fs->InjectFault(nth, fault.error, SimulatedFileSystem::OpMask(fault.op));
      const int32_t r = Insert(id * 100 + 99);
      fs->ClearFaults();
      bool hit = false;
      for (const auto& o : fs->Log()) hit |= o.error != 0;
      if (!hit) {
        ASSERT_EQ(r, 0);  // fewer such operations than nth: the insert stands
        committed.push_back(id * 100 + 99);
        continue;
      }
      ++fired;
      EXPECT_EQ(r, qrErrWriteFailure);
      EXPECT_EQ(Ids(open), committed) << "the open cursor read an image of the failed commit";
      TqrAbstractCursor* fresh = nullptr;
      ASSERT_EQ(database->CursorOpen(fresh, "T", "", omReadWrite, smShared, 5000, false), 0);
      ASSERT_EQ(fresh->SwitchToIndex("ById", 0, false), 0);
      Fields().InitRecord(record.data());
      Fields().SetFieldFromVariant(record.data(), 0, Variant(id * 100 + 99));
      EXPECT_EQ(fresh->RecordInsert(qrltNoLock, record.data()), 0);
      committed.push_back(id * 100 + 99);
      EXPECT_EQ(Verify(fresh), std::vector<std::string>{});
      EXPECT_EQ(Ids(open), committed);
      EXPECT_EQ(Ids(fresh), committed);
      TqrAbstractServerObject::SafeFree(fresh);
      // The cursor whose insert failed writes on too.
      ASSERT_EQ(Insert(id * 100 + 98), 0);
      committed.insert(committed.end() - 1, id * 100 + 98);
      EXPECT_EQ(Journals(), std::vector<std::string>{});
    }
  }
  EXPECT_GE(fired, 10);
  TqrAbstractServerObject::SafeFree(open);
  TqrAbstractServerObject::SafeFree(cursor);
  qr::free(engine);
  fs->Crash();
  engine = qr::create<TqrServerEngine>(nullptr);
  engine->SetName("ServerEngine");
  engine->ChangeState(qrcsStarted);
  ASSERT_NO_FATAL_FAILURE(OpenSession(engine, session, database));
  ASSERT_EQ(database->CursorOpen(cursor, "T", "", omReadWrite, smShared, 5000, false), 0);
  ASSERT_EQ(cursor->SwitchToIndex("ById", 0, false), 0);
  std::sort(committed.begin(), committed.end());
  EXPECT_EQ(Ids(cursor), committed);
  EXPECT_EQ(Verify(cursor), std::vector<std::string>{});
}

// A disk that still fails when the folder recovers under an open cursor:
// the recovery says it failed (15509), the folder stays failed, and it
// recovers once the disk is back, still without closing the cursor.
TEST_F(CursorOnDisk, ARecoveryThatFailsUnderAnOpenCursorIsTriedAgain) {
  ASSERT_EQ(Insert(1), 0);
  TqrAbstractCursor* open = nullptr;
  ASSERT_EQ(database->CursorOpen(open, "T", "", omReadWrite, smShared, 5000, false), 0);
  ASSERT_EQ(open->SwitchToIndex("ById", 0, false), 0);
  fs->InjectFault(1, EIO, SimulatedFileSystem::OpMask(SimulatedFileSystem::kSync), true);
  EXPECT_EQ(Insert(2), qrErrWriteFailure);
  std::vector<int32_t> ids;
  EXPECT_EQ(open->SetToBegin(), 0);
  EXPECT_EQ(open->RecordGetNext(qrltNoLock, record.data()), qrErrRecoveryFailed);
  fs->ClearFaults();
  EXPECT_EQ(Ids(open), (std::vector<int32_t>{1}));
  ASSERT_EQ(Insert(3), 0);
  EXPECT_EQ(Ids(open), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(Verify(open), std::vector<std::string>{});
  TqrAbstractServerObject::SafeFree(open);
}

// Writes of a read-only cursor answer 10763 and change nothing; a refused
// duplicate key inside a transaction leaves the transaction able to commit.
TEST_F(CursorOnDisk, RefusedWritesChangeNothing) {
  ASSERT_EQ(Insert(1), 0);
  TqrAbstractCursor* ro = nullptr;
  ASSERT_EQ(database->CursorOpen(ro, "T", "", omReadOnly, smShared, 5000, false), 0);
  Fields().InitRecord(record.data());
  Fields().SetFieldFromVariant(record.data(), 0, Variant(int32_t{2}));
  EXPECT_EQ(ro->RecordInsert(qrltNoLock, record.data()), qrErrTableReadOnly);
  ASSERT_EQ(ro->RecordGetNext(qrltNoLock, record.data()), 0);
  EXPECT_EQ(ro->RecordModify(record.data(), true), qrErrTableReadOnly);
  EXPECT_EQ(ro->RecordDelete(nullptr), qrErrTableReadOnly);
  uint64_t blob = 0;
  EXPECT_EQ(ro->BlobCreate(0, blob), qrErrTableReadOnly);
  TqrAbstractServerObject::SafeFree(ro);

  ASSERT_EQ(database->TransactionStart(false, false), 0);
  ASSERT_EQ(Insert(3), 0);
  EXPECT_EQ(Insert(1), qrErrKeyViolation);
  ASSERT_EQ(database->TransactionCommit(), 0);
  EXPECT_EQ(Count(), 2);
}

// A count outside a transaction is the committed table's: another session's
// records count once its commit returns, not before, and never after its
// rollback or a commit the disk refused; inside a transaction a count holds
// the transaction's own inserts until they are rolled back.
TEST_F(CursorOnDisk, CountsSeeCommittedRecordsAndTheirOwnTransaction) {
  ASSERT_EQ(Insert(1), 0);
  TqrAbstractSession* session2 = nullptr;
  TqrAbstractDatabase* database2 = nullptr;
  TqrAbstractCursor* cursor2 = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenSession(engine, session2, database2));
  ASSERT_EQ(database2->CursorOpen(cursor2, "T", "", omReadWrite, smShared, 5000, false), 0);
  auto insert2 = [&](int32_t id) {
    Fields().InitRecord(record.data());
    Fields().SetFieldFromVariant(record.data(), 0, Variant(id));
    return cursor2->RecordInsert(qrltNoLock, record.data());
  };
  auto count2 = [&] {
    int64_t n = -1;
    EXPECT_EQ(cursor2->GetRecordCountEx(0, n, false), 0);
    return n;
  };

  ASSERT_EQ(database2->TransactionStart(false, false), 0);
  ASSERT_EQ(insert2(2), 0);
  ASSERT_EQ(insert2(3), 0);
  EXPECT_EQ(Count(), 1) << "another session's uncommitted inserts were counted";
  EXPECT_EQ(count2(), 3) << "a transaction's count missed its own inserts";
  ASSERT_EQ(database2->TransactionCommit(), 0);
  EXPECT_EQ(Count(), 3);

  ASSERT_EQ(database2->TransactionStart(false, false), 0);
  ASSERT_EQ(insert2(4), 0);
  ASSERT_EQ(database2->TransactionRollback(), 0);
  EXPECT_EQ(Count(), 3) << "a rolled-back insert was counted";

  ASSERT_EQ(database2->TransactionStart(false, false), 0);
  ASSERT_EQ(insert2(5), 0);
  fs->InjectFault(1, ENOSPC, SimulatedFileSystem::OpMask(SimulatedFileSystem::kWrite));
  const int32_t refused = database2->TransactionCommit();
  fs->ClearFaults();
  EXPECT_NE(refused, 0);
  // The transaction stays for its rollback when the commit failed early.
  int32_t level = 0;
  if (database2->TransactionGetLevel(level) == 0) {
    EXPECT_EQ(database2->TransactionRollback(), 0);
  }
  EXPECT_EQ(Count(), 3) << "a commit the disk refused was counted";
  EXPECT_EQ(count2(), 3);

  ASSERT_EQ(database->TransactionStart(false, false), 0);
  ASSERT_EQ(Insert(6), 0);
  EXPECT_EQ(Count(), 4);
  EXPECT_EQ(count2(), 3);
  ASSERT_EQ(database->TransactionRollback(), 0);
  EXPECT_EQ(Count(), 3);
  TqrAbstractServerObject::SafeFree(cursor2);
}

// A transaction's insert holds the table against every other session until
// its commit, whatever the cursor remembers of the links of its earlier
// transactions or levels: the other session's insert waits and gives up at
// its time-out.  A snapshot writes no persistent table, even one this
// cursor has just written.
TEST_F(CursorOnDisk, EveryTransactionsInsertHoldsTheTableAgainstAnotherSession) {
  TqrAbstractSession* otherSession = nullptr;
  TqrAbstractDatabase* otherDatabase = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenSession(engine, otherSession, otherDatabase));
  TqrAbstractCursor* other = nullptr;
  ASSERT_EQ(otherDatabase->CursorOpen(other, "T", "", omReadWrite, smShared, 5000, false), 0);
  other->SetTimeout(50);
  std::vector<uint8_t> row(record.size());
  auto otherInsert = [&](int32_t id) {
    Fields().InitRecord(row.data());
    Fields().SetFieldFromVariant(row.data(), 0, Variant(id));
    EXPECT_EQ(otherDatabase->TransactionStart(false, false), 0);
    const int32_t r = other->RecordInsert(qrltNoLock, row.data());
    EXPECT_EQ(otherDatabase->TransactionRollback(), 0);
    return r;
  };
  struct Round {
    const char* what;
    bool nested;
  };
  int32_t id = 1;
  for (const Round& round : {Round{"the first", false}, Round{"the next", false}, Round{"a nested level", true},
                             Round{"after the nested one", false}}) {
    SCOPED_TRACE(round.what);
    ASSERT_EQ(database->TransactionStart(false, false), 0);
    ASSERT_EQ(Insert(id++), 0);
    if (round.nested) {
      ASSERT_EQ(database->TransactionStart(false, false), 0);
      ASSERT_EQ(Insert(id++), 0);
      EXPECT_EQ(otherInsert(100), qrErrLockTimeout);
      ASSERT_EQ(database->TransactionCommit(), 0);
      ASSERT_EQ(Insert(id++), 0);
    }
    EXPECT_EQ(otherInsert(100), qrErrLockTimeout);
    ASSERT_EQ(database->TransactionCommit(), 0);
    EXPECT_EQ(otherInsert(100), 0);
  }
  ASSERT_EQ(database->TransactionStart(false, true), 0);
  EXPECT_EQ(Insert(id), qrErrTableReadOnly);
  ASSERT_EQ(database->TransactionRollback(), 0);
  EXPECT_EQ(Count(), id - 1);
  TqrAbstractServerObject::SafeFree(other);
  TqrAbstractServerObject::SafeFree(otherSession);
}

// An extension told of record changes after the indices, refusing the next
// insert or modify it hears of: a failure after the keys were changed.
class RefusingExtension : public TqrTableExtension {
  QR_CLASS(RefusingExtension, TqrTableExtension)
 public:
  bool refuse = false;
  void RecordInserted(TqrBaseTransaction*, int64_t, const uint8_t*) override { Refuse(); }
  void RecordUpdated(TqrBaseTransaction*, int64_t, const uint8_t*, const uint8_t*) override { Refuse(); }

 private:
  void Refuse() {
    if (refuse) {
      refuse = false;
      throw EqrServerException(qrErrWriteFailure, "refused by the test");
    }
  }
};

// A change refused after the index keys were written, inside a running
// transaction, takes the keys back with the record: the table verifies
// clean and the transaction commits.
TEST_F(CursorOnDisk, FailureAfterTheKeysUndoesThem) {
  auto* table = static_cast<TqrServerTableCursor*>(cursor);
  auto* refusing = qr::create<RefusingExtension>();
  table->RootTable()->Harness().AddExtension(qrOwned<TqrTableExtension>(refusing));
  ASSERT_EQ(Insert(1), 0);
  ASSERT_EQ(database->TransactionStart(false, false), 0);
  refusing->refuse = true;
  EXPECT_EQ(Insert(2), qrErrWriteFailure);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetNext(qrltNoLock, record.data()), 0);
  Fields().SetFieldFromVariant(record.data(), 0, Variant(int32_t{5}));
  refusing->refuse = true;
  EXPECT_EQ(cursor->RecordModify(record.data(), true), qrErrWriteFailure);
  ASSERT_EQ(Insert(2), 0);
  ASSERT_EQ(database->TransactionCommit(), 0);
  qrOwned<TqrTableTransaction> t = table->RootTable()->Harness().StartTransaction();
  EXPECT_EQ(table->RootTable()->Harness().Verify(t.get()), std::vector<std::string>{});
  t->Rollback();
  EXPECT_EQ(Count(), 2);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetNext(qrltNoLock, record.data()), 0);
  Variant v;
  Fields().GetFieldAsVariant(record.data(), 0, v);
  EXPECT_EQ(v.AsInteger(), 1);
}

}  // namespace
}  // namespace qr::server_test

namespace qr::server_test {
namespace {

// A pass phrase change through a cursor whose commit the disk refuses (its
// journal, the first write) changes nothing: the open table still takes the
// old phrase and not the new one, the cursor goes on reading, and once the
// table closed its file opens with the old phrase.  A change that commits
// holds for the open table and for a later open alike.
class PasswordOnDisk : public ServerOnDisk {
 protected:
  void SetUp() override {
    ServerOnDisk::SetUp();
    qrOwned<TqrServerDataDict> dict = ServerWorld::Dictionary();
    ASSERT_EQ(database->TableBuild(false, "P", "old", dict.get(), tsPersistent, false), 0);
    ASSERT_EQ(database->CursorOpen(cursor, "P", "old", omReadWrite, smShared, 5000, false), 0);
  }
  // Opens and frees a cursor on P with the phrase: the open's code.
  int32_t OpensWith(const std::string& phrase) {
    TqrAbstractCursor* c = nullptr;
    const int32_t r = database->CursorOpen(c, "P", phrase, omReadOnly, smShared, 5000, false);
    if (c) TqrAbstractServerObject::SafeFree(c);
    return r;
  }

  TqrAbstractCursor* cursor = nullptr;
};

TEST_F(PasswordOnDisk, AChangeTheDiskRefusesLeavesTheOldPhrase) {
  fs->InjectFault(1, ENOSPC, SimulatedFileSystem::OpMask(SimulatedFileSystem::kWrite));
  const int32_t r = cursor->ChangePassword("new");
  fs->ClearFaults();
  EXPECT_EQ(r, qrErrWriteFailure);
  EXPECT_EQ(OpensWith("old"), 0) << "the open table forgot its phrase";
  EXPECT_EQ(OpensWith("new"), qrErrInvalidPassword);
  int64_t n = -1;
  EXPECT_EQ(cursor->GetRecordCountEx(0, n, false), 0);
  TqrAbstractServerObject::SafeFree(cursor);
  cursor = nullptr;
  EXPECT_EQ(OpensWith("new"), qrErrInvalidPassword) << "the file took the refused phrase";
  EXPECT_EQ(OpensWith("old"), 0);
}

TEST_F(PasswordOnDisk, ACommittedChangeHoldsOpenAndAfterReopening) {
  ASSERT_EQ(cursor->ChangePassword("new"), 0);
  EXPECT_EQ(OpensWith("new"), 0);
  EXPECT_EQ(OpensWith("old"), qrErrInvalidPassword);
  TqrAbstractServerObject::SafeFree(cursor);
  cursor = nullptr;
  EXPECT_EQ(OpensWith("new"), 0);
  EXPECT_EQ(OpensWith("old"), qrErrInvalidPassword);
}

}  // namespace
}  // namespace qr::server_test
