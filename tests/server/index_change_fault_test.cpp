// Adding and dropping an index on a disk that fails: whatever write, size
// change or sync fails (the journal, the table file, the commit), the table
// keeps the indices it had, in memory and in its file, and stays usable.
#include "foundation/qrllErrors.h"
#include "server/cursor/server_cursor.h"
#include "storage/simulated_file_system.h"
#include "tests/server/server_world.h"
#include <cerrno>
#include <memory>

namespace qr::server_test {
namespace {

constexpr int32_t kRows = 300;  // enough for index blocks of their own

// One engine over the simulated disk's folder "/db", one session and one database.
struct DiskEngine {
  explicit DiskEngine(const std::shared_ptr<SimulatedFileSystem>& fs) : previous(qrSetFileSystem(fs)) {
    engine = qr::create<TqrServerEngine>(nullptr);
    engine->SetName("ServerEngine");
    engine->SetMaxRAM(8);
    engine->SetTempStoreSize(0);
    engine->ChangeState(qrcsStarted);
    EXPECT_EQ(engine->SessionOpen(session, "", "", "", 5000), 0);
    EXPECT_EQ(session->DatabaseOpen(database, "Path", "/db", nullptr, omReadWrite, smShared, 5000), 0);
  }
  ~DiskEngine() {
    qr::free(engine);
    qrSetFileSystem(previous);
  }
  std::shared_ptr<FileSystem> previous;
  TqrServerEngine* engine = nullptr;
  TqrAbstractSession* session = nullptr;
  TqrAbstractDatabase* database = nullptr;
};

// Id and Code (Int32 both), index "ById" unique on Id, "ByCode" on Code.
qrOwned<TqrServerDataDict> TableDictionary(bool withByCode) {
  qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
  d->GetFieldsDescriptor()->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("Code", "", TqrFieldType::qrtInt32, 0, 0, false);
  auto add = [&](const char* name, int32_t field, uint8_t mode) {
    TqrIndexDescriptor* x = d->GetIndicesDescriptor()->AddIndex(name, 0, nullptr, nullptr, "", mode);
    static_cast<TqrCompKeyDescriptor*>(x->GetKeyDescriptor())->AddKeyField(field);
  };
  add("ById", 0, 0);
  if (withByCode) add("ByCode", 1, 2);
  return d;
}

std::vector<std::string> IndexNames(TqrDataDictionary& d) {
  std::vector<std::string> names;
  if (TqrMainIndicesDescriptor* x = d.GetIndicesDescriptor())
    for (int32_t i = 0; i < x->Count(); ++i) names.push_back(x->GetIndex(i)->GetName());
  return names;
}

// The table as a cursor reads it along each of its indices: every index
// must hold every record, in its key's order.
void ExpectReadableAlongEveryIndex(TqrAbstractCursor* c, int32_t rows) {
  TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
  for (const std::string& name : IndexNames(*c->GetDictionary())) {
    SCOPED_TRACE(name);
    ASSERT_EQ(c->SwitchToIndex(name, 0, false), 0);
    // The engine's own first index reads in the order records were stored.
    const int32_t field = name == "ById" ? 0 : name == "ByCode" ? 1 : -1;
    int32_t seen = 0, last = INT32_MIN;
    ASSERT_EQ(c->SetToBegin(), 0);
    int32_t r;
    while ((r = c->RecordGetNext(qrltNoLock, rec.data())) == 0) {
      if (field >= 0) {
        Variant v;
        f.GetFieldAsVariant(rec.data(), field, v);
        EXPECT_LE(last, v.AsInteger());
        last = v.AsInteger();
      }
      ++seen;
    }
    EXPECT_EQ(r, qrErrEndOfTable);
    EXPECT_EQ(seen, rows);
  }
}

int32_t InsertRow(TqrAbstractCursor* c, int32_t id) {
  TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> rec(static_cast<size_t>(f.GetRecordLength()));
  f.InitRecord(rec.data());
  f.SetFieldFromVariant(rec.data(), 0, Variant(id));
  f.SetFieldFromVariant(rec.data(), 1, Variant((id * 7) % 50));
  return c->RecordInsert(qrltNoLock, rec.data());
}

std::vector<std::string> Verify(TqrAbstractCursor* c) {
  auto* t = static_cast<TqrServerTableCursor*>(c);
  PadlockGuard g(t->RootTable()->EnginePadlock());
  return t->RootTable()->Harness().Verify(nullptr);
}

TEST(IndexChangeOnAFailingDisk, EveryFailureLeavesTheIndicesAsTheyWere) {
  ServerClasses classes;
  constexpr uint32_t kFaulted = SimulatedFileSystem::OpMask(SimulatedFileSystem::kWrite) |
                                SimulatedFileSystem::OpMask(SimulatedFileSystem::kSetSize) |
                                SimulatedFileSystem::OpMask(SimulatedFileSystem::kSync);
  struct Case {
    const char* what;
    bool add;  // add "ByCode", else drop it
    int error;
  };
  const Case cases[] = {
      {"add, disk full", true, ENOSPC},
      {"add, I/O error", true, EIO},
      {"drop, disk full", false, ENOSPC},
      {"drop, I/O error", false, EIO},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    using Names = std::vector<std::string>;
    const std::string seq = "Sequential Access Index";  // every table's first index
    const Names before = k.add ? Names{seq, "ById"} : Names{seq, "ById", "ByCode"};
    const Names after = k.add ? Names{seq, "ById", "ByCode"} : Names{seq, "ById"};
    int failures = 0;
    bool clean = false;
    for (uint64_t nth = 1; nth < 300 && !clean; ++nth) {
      SCOPED_TRACE("fault at operation " + std::to_string(nth));
      auto fs = std::make_shared<SimulatedFileSystem>();
      {
        FileOpenMode mode;
        mode.create = true;
        std::unique_ptr<FileHandle> h;
        ASSERT_EQ(fs->Open("/db/readme", mode, &h), 0);
      }
      int32_t r, rows = kRows;
      bool folderFailed = false;
      {
        DiskEngine e(fs);
        ASSERT_EQ(e.database->TableBuild(false, "T", "", TableDictionary(!k.add).get(), tsPersistent, false), 0);
        TqrAbstractCursor* c = nullptr;
        ASSERT_EQ(e.database->CursorOpen(c, "T", "", omReadWrite, smShared, 5000, false), 0);
        ASSERT_EQ(e.database->TransactionStart(false, false), 0);
        for (int32_t id = 1; id <= kRows; ++id) ASSERT_EQ(InsertRow(c, id), 0);
        ASSERT_EQ(e.database->TransactionCommit(), 0);
        auto* t = static_cast<TqrServerTableCursor*>(c);

        fs->ClearLog();
        fs->InjectFault(nth, k.error, kFaulted);
        if (k.add) {
          qrOwned<TqrServerDataDict> with = TableDictionary(true);
          TqrMainIndicesDescriptor* x = with->GetIndicesDescriptor();
          r = t->AddIndex(*x->GetIndex(x->GetIndexNumber("ByCode")), false);
        } else {
          r = t->DropIndex("ByCode", -1);
        }
        fs->ClearFaults();
        bool fired = false;
        for (const auto& op : fs->Log()) fired = fired || op.error == k.error;
        if (r == 0) {
          clean = !fired;
          EXPECT_EQ(IndexNames(*c->GetDictionary()), after);
        } else {
          ++failures;
          EXPECT_TRUE(fired) << "code " << r << " without a disk fault";
          EXPECT_EQ(IndexNames(*c->GetDictionary()), before) << "code " << r;
          EXPECT_EQ(static_cast<int32_t>(before.size()), t->RootTable()->Indices()->GetIndexCount());
        }
        // A failure once the journal was written fails the folder until
        // recovery (every operation answers 9218); any other leaves the
        // table whole and taking new records at once.
        const int32_t probe = InsertRow(c, kRows + 1);
        folderFailed = probe == qrErrWriteFailure;
        if (!folderFailed) {
          EXPECT_EQ(probe, 0);
          EXPECT_TRUE(Verify(c).empty());
          ExpectReadableAlongEveryIndex(c, kRows + 1);
        } else {
          EXPECT_NE(r, 0) << "a failed folder after a change reported done";
        }
        rows = kRows + (probe == 0 ? 1 : 0);
        TqrAbstractServerObject::SafeFree(c);
      }
      // What the file says once the folder opens again (and recovery ran):
      // the indices the change left, or, when the folder failed, those the
      // journal settles on; never a mix, and every index holds every record.
      DiskEngine again(fs);
      TqrAbstractCursor* c = nullptr;
      ASSERT_EQ(again.database->CursorOpen(c, "T", "", omReadWrite, smShared, 5000, false), 0);
      const Names stored = IndexNames(*c->GetDictionary());
      if (r == 0 || !folderFailed)
        EXPECT_EQ(stored, r == 0 ? after : before);
      else
        EXPECT_TRUE(stored == before || stored == after) << stored.size();
      EXPECT_TRUE(Verify(c).empty());
      ExpectReadableAlongEveryIndex(c, rows);
      EXPECT_EQ(InsertRow(c, kRows + 2), 0);
      TqrAbstractServerObject::SafeFree(c);
    }
    EXPECT_TRUE(clean) << "the change never ran without a fault";
    EXPECT_GT(failures, 3) << "the change's writes were really failed";
  }
}

}  // namespace
}  // namespace qr::server_test
