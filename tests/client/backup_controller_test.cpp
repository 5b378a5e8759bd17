/*
 * Runs backups and restores between two databases in scratch folders and checks what arrives on
 * the other side. BackupWorld builds the engine, sessions, databases and controller, and its
 * helpers fill tables and read rows, indices, streams and counters back through newly opened
 * tables. A typical test fills the original, calls Backup and inspects the clone; some then delete
 * the original's tables and call Restore. The controller's wait is replaced by a recorder, so
 * retry pauses take no time and can be counted.
 */
#include "client/backup_controller.h"
#include "client/client_database.h"
#include "client/client_session.h"
#include "client/qrdb.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/table_descriptors.h"
#include "foundation/memory_stream.h"
#include "foundation/platform_exceptions.h"
#include "server/server_engine.h"
#include "startup/engine_startup.h"
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

namespace backup_controller_test {

using namespace qr;

// A directory below the system's temporary directory that lives as long as the object. The process
// id in its name keeps test processes that run side by side apart. Two objects of one name in the
// same process would share the directory, and the second would empty it.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    // Whatever an earlier process with the same id left behind goes first, so a database starts in
    // an empty folder.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// One record as the tests write it and read it back. An empty blob stands for a BLOB field that
// was not set.
struct Row {
  int32_t id;
  std::string name, blob;
  // Compares all three members, so comparing two vectors of rows checks contents, count and order
  // at once.
  bool operator==(const Row&) const = default;
};

// Two folders of one server engine, each with its database; the clone's
// database has a session of its own when `twoSessions` (the records then
// travel in batches), else both share one (copied inside the engine).
class BackupWorld {
 public:
  explicit BackupWorld(bool twoSessions) {
    // The engine is told of 1 << 30 bytes, one gigabyte, whatever the machine has, so its memory
    // figures do not vary between machines.
    engine->PhysicalMemorySource = [](uint64_t& bytes) {
      bytes = uint64_t{1} << 30;
      return true;
    };
    engine->SetMaxRAM(16);
    engine->Activate();
    // Both sessions get the engine, even when the clone shares the first one and s2 stays unused.
    for (TqrSession* s : {s1.get(), s2.get()}) s->SetServerEngine(engine.get());
    original->SetSession(s1.get());
    clone->SetSession(twoSessions ? s2.get() : s1.get());
    original->SetAliasPath(originalFolder.Path());
    clone->SetAliasPath(cloneFolder.Path());
    original->Activate();
    clone->Activate();
    controller->SetOriginalDatabase(original.get());
    controller->SetCloneDatabase(clone.get());
    // Records the pause instead of sleeping. The lambda holds this world's address, so the
    // controller must not outlive the world.
    controller->Wait = [this](int32_t ms) { waits.push_back(ms); };
  }
  // Takes the users down before what they use: the controller, then the databases, then the
  // sessions. The controller must go here and not with the members, because waits is declared last
  // and would be destroyed before the controller whose Wait writes to it.
  ~BackupWorld() {
    controller.reset();
    original.reset();
    clone.reset();
    s1.reset();
    s2.reset();
  }

  // Id (indexed, unique), Name (indexed), a BLOB, the auto-increment counter
  // at `autoInc`, the rows, and a table stream "Notes".
  void MakeTable(TqrDatabase& db, const std::string& name, const std::vector<Row>& rows, int64_t autoInc = 0,
                 int nameSize = 20) {
    qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
    TqrFieldsDescriptor* f = dict->GetFieldsDescriptor();
    f->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
    f->AddField("Name", "", TqrFieldType::qrtShortString, nameSize, 0, false);
    f->AddField("Data", "", TqrFieldType::qrtBlob, 0, 0, false);
    TqrMainIndicesDescriptor* indices = dict->EnsureIndicesDescriptor();
    // The cast is not checked at run time; it relies on AddIndex making a TqrCompKeyDescriptor.
    // The argument of AddKeyField is the field's position, 0 for Id and 1 for Name below.
    static_cast<TqrCompKeyDescriptor*>(indices->AddIndex("ById", 0, nullptr, nullptr, "", 0)->GetKeyDescriptor())
        ->AddKeyField(0);
    static_cast<TqrCompKeyDescriptor*>(indices->AddIndex("ByName", 0, nullptr, nullptr, "", 2)->GetKeyDescriptor())
        ->AddKeyField(1);
    // A dictionary that already has the descriptor keeps it.
    if (!dict->GetAutoIncDescriptor()) dict->CreateAutoIncDescriptor();
    db.CreateTable(true, name, 0, dict.get(), "");
    qrOwned<TqrTable> t(Open(db, name));
    // All rows go into one transaction, which is committed before the counter and the stream are
    // written.
    db.TransactionStart(false);
    for (const Row& r : rows) {
      t->Append();
      t->FieldByName("Id")->SetAsInteger(r.id);
      t->FieldByName("Name")->SetAsString(r.name);
      // The field is left unset for an empty blob; Rows reads it back as an empty string, so the
      // comparison with the input still holds.
      if (!r.blob.empty()) t->FieldByName("Data")->SetAsString(r.blob);
      t->Post();
    }
    db.Commit();
    // Zero leaves the counter as the new table has it.
    if (autoInc) t->SetAutoIncValue(autoInc);
    qrOwned<TqrMemoryStream> notes(create<TqrMemoryStream>());
    notes->Write("kept", 4);
    // Writing four bytes moved the position to 4; it goes back to the start before the stream is
    // handed over.
    notes->Seek(0, soBeginning);
    t->WriteTableStream("Notes", notes.get());
  }

  // Returns an open table that the caller owns; the callers here wrap it in qrOwned. It takes the
  // database's own session, so the clone's tables are read through the clone's session.
  TqrTable* Open(TqrDatabase& db, const std::string& name) {
    auto* t = create<TqrTable>(nullptr);
    t->SetDatabase(&db);
    t->SetSession(db.Session());
    t->SetTableName(name);
    t->Open();
    return t;
  }

  // No index is chosen, so the records come in the table's own order. The tests compare this with
  // the order of insertion.
  std::vector<Row> Rows(TqrDatabase& db, const std::string& name) {
    qrOwned<TqrTable> t(Open(db, name));
    std::vector<Row> rows;
    for (t->First(); !t->Eof(); t->Next())
      rows.push_back({static_cast<int32_t>(t->FieldByName("Id")->AsInteger()), t->FieldByName("Name")->AsString(),
                      t->FieldByName("Data")->AsString()});
    return rows;
  }
  std::vector<std::string> Indices(TqrDatabase& db, const std::string& name) {
    qrOwned<TqrTable> t(Open(db, name));
    std::vector<std::string> names;
    // The descriptor may be null for a table without indices; the loop condition then gives an
    // empty list.
    const TqrMainIndicesDescriptor* d = t->EngineCursor()->GetTableDescriptor()->GetIndicesDescriptor();
    for (int32_t i = 0; d && i < d->Count(); ++i) names.push_back(d->GetIndex(i)->GetName());
    return names;
  }
  std::vector<std::string> Streams(TqrDatabase& db, const std::string& name) {
    qrOwned<TqrTable> t(Open(db, name));
    TqrStrings list;
    t->GetTableStreamList(list);
    return list;
  }
  int64_t AutoInc(TqrDatabase& db, const std::string& name) {
    qrOwned<TqrTable> t(Open(db, name));
    return t->GetAutoIncValue();
  }
  std::vector<std::string> Tables(TqrDatabase& db) {
    TqrStrings names;
    db.GetTableNames(&names);
    return names;
  }

  // The order of the declarations matters. Members are destroyed in reverse, so the engine goes
  // after its sessions, the folders are removed after the engine, and the startup object ends
  // last.
  EngineStartup startup{Subsystem::Server};
  ScratchFolder originalFolder{"qr-backup-orig"}, cloneFolder{"qr-backup-clone"};
  qrOwned<TqrServerEngine> engine{create<TqrServerEngine>(nullptr)};
  qrOwned<TqrSession> s1{create<TqrSession>(nullptr)}, s2{create<TqrSession>(nullptr)};
  qrOwned<TqrDatabase> original{create<TqrDatabase>(nullptr)}, clone{create<TqrDatabase>(nullptr)};
  qrOwned<TqrBackupController> controller{create<TqrBackupController>(nullptr)};
  std::vector<int32_t> waits;
};

// The ids are out of order, so insertion order (3, 1, 2) can be told from index order (1, 2, 3).
// The blobs cover an unset, a short and a 3000-byte value.
const std::vector<Row> kRows = {{3, "carol", "c-blob"}, {1, "alice", ""}, {2, "bob", std::string(3000, 'b')}};

// The parameter is the twoSessions flag of BackupWorld.
class BackupPaths : public ::testing::TestWithParam<bool> {};

// Both copy paths: a backup makes tables without indices that carry their
// definition; a restore into an empty database brings the indices, the
// records, their BLOBs, the other streams and the counter back.
TEST_P(BackupPaths, BackupCarriesTheDefinitionAndRestoreRebuildsTheIndices) {
  BackupWorld w(GetParam());
  w.MakeTable(*w.original, "People", kRows, 77);
  w.MakeTable(*w.original, "Empty", {}, 0);
  std::vector<int32_t> progress;
  w.controller->OnTableProgress = [&](TqrBackupController*, int32_t p) { progress.push_back(p); };
  w.controller->Backup();
  EXPECT_EQ(w.controller->TablesDone(), 2);
  EXPECT_EQ(w.controller->Mode(), TqrBackupMode::Idle);
  EXPECT_EQ(w.controller->CurrentAction(), "");
  // With a shared session the engine copies by itself and the count stays 0; with two sessions it
  // must be above 0. One comparison with the parameter covers both.
  EXPECT_EQ(w.controller->BatchCommits() > 0, GetParam()) << "only the batch path commits in this process";
  EXPECT_EQ(w.Indices(*w.clone, "People"), std::vector<std::string>{}) << "not even the sequential index";
  const std::vector<std::string> streams = w.Streams(*w.clone, "People");
  // The clone carries the original definition in a stream of its own, beside the stream the table
  // already had. Restore reads the indices from it, as the clone itself has none.
  for (const char* s : {"qrBackupOrgDict", "Notes"})
    EXPECT_NE(std::find(streams.begin(), streams.end(), s), streams.end()) << s;
  EXPECT_EQ(w.Rows(*w.clone, "People"), kRows);
  EXPECT_EQ(w.AutoInc(*w.clone, "People"), 77);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  // The target is opened exclusively for the copy; afterwards it must be active and shared again.
  EXPECT_TRUE(w.clone->GetActive());
  EXPECT_FALSE(w.clone->Exclusive());

  // Restore into an emptied original.
  for (const char* t : {"People", "Empty"}) w.original->DeleteTable(t, "");
  w.controller->Restore();
  EXPECT_EQ(w.controller->TablesDone(), 2);
  EXPECT_EQ(w.Indices(*w.original, "People"), (std::vector<std::string>{"Sequential Access Index", "ById", "ByName"}));
  EXPECT_EQ(w.Rows(*w.original, "People"), kRows);
  EXPECT_EQ(w.AutoInc(*w.original, "People"), 77) << "the counter survives the rebuild";
  const std::vector<std::string> restored = w.Streams(*w.original, "People");
  // The carried definition belongs to the backup only and must not reach the restored table.
  EXPECT_EQ(std::find(restored.begin(), restored.end(), "qrBackupOrgDict"), restored.end());
  EXPECT_NE(std::find(restored.begin(), restored.end(), "Notes"), restored.end());
  // The rebuilt index orders the records.
  qrOwned<TqrTable> t(w.Open(*w.original, "People"));
  // In insertion order the first record would be Id 3, so finding 1 shows that the rebuilt index
  // is in use.
  t->SetIndexName("ById");
  t->First();
  EXPECT_EQ(t->FieldByName("Id")->AsInteger(), 1);
  // The expected vector takes its length from the recorded one, so any number of pauses passes,
  // even none, as long as each is 250. A pause of 200, as between attempts to open the target,
  // would fail.
  EXPECT_EQ(w.waits, std::vector<int32_t>(w.waits.size(), 250)) << "only rebuild polls wait";
}

// A nested table's records travel under the name the server opens it by
// ("Orders:Lines"), on the way out and back.
TEST_P(BackupPaths, NestedTablesAreCopiedAndRestoredUnderTheServersNames) {
  BackupWorld w(GetParam());
  qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
  dict->GetFieldsDescriptor()->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
  TqrNestedTableDescriptor* lines = dict->GetTablesDescriptor()->AddTable("Lines");
  lines->GetFieldsDescriptor()->AddField("No", "", TqrFieldType::qrtInt32, 0, 0, false);
  lines->CreateRecordDescriptor();
  w.original->CreateTable(true, "Orders", 0, dict.get(), "");
  // Appends one record for each value. Parent and nested table differ only in the name they are
  // opened by.
  auto fill = [&](const std::string& name, const char* field, const std::vector<int32_t>& values) {
    qrOwned<TqrTable> t(w.Open(*w.original, name));
    for (int32_t v : values) {
      t->Append();
      t->FieldByName(field)->SetAsInteger(v);
      t->Post();
    }
  };
  fill("Orders", "Id", {1});
  fill("Orders:Lines", "No", {10, 20, 30});
  // Sorts what it reads, so the result does not depend on the order in which the copy stored the
  // records.
  auto values = [&](TqrDatabase& db, const std::string& name, const char* field) {
    qrOwned<TqrTable> t(w.Open(db, name));
    std::vector<int64_t> seen;
    for (t->First(); !t->Eof(); t->Next()) seen.push_back(t->FieldByName(field)->AsInteger());
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  w.controller->Backup();
  EXPECT_EQ(values(*w.clone, "Orders:Lines", "No"), (std::vector<int64_t>{10, 20, 30}));
  // With the parent table gone from the original, the lines found after the restore must come from
  // the clone.
  w.original->DeleteTable("Orders", "");
  w.controller->Restore();
  EXPECT_EQ(values(*w.original, "Orders", "Id"), std::vector<int64_t>{1});
  EXPECT_EQ(values(*w.original, "Orders:Lines", "No"), (std::vector<int64_t>{10, 20, 30}));
}

// Runs each BackupPaths test twice and ends its name with InEngine for false and Batches for true.
INSTANTIATE_TEST_SUITE_P(InEngineAndBatches, BackupPaths, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Batches" : "InEngine"; });

TEST(BackupController, KeepIndexesAndRestoreFromATableWithoutTheCarriedDefinition) {
  BackupWorld w(false);
  w.MakeTable(*w.original, "People", kRows, 5);
  // With this set the clone keeps all three indices, where the default leaves it none.
  w.controller->KeepIndexes = true;
  w.controller->Backup();
  EXPECT_EQ(w.Indices(*w.clone, "People"), (std::vector<std::string>{"Sequential Access Index", "ById", "ByName"}));
  EXPECT_EQ(w.AutoInc(*w.clone, "People"), 5);

  // A clone table made by hand, with its own indices and no carried
  // definition: its "DICT" is the definition the restore uses.
  w.clone->DeleteTable("People", "");
  // This table differs from the original in its row, its counter (12 against 5) and its Name size
  // (30 against 20), so whatever the restore takes from it can be recognised.
  w.MakeTable(*w.clone, "People", {{9, "zed", ""}}, 12, 30);
  w.controller->Restore();
  // The original still held its three rows. Without an overwrite handler the restore replaces the
  // table, so only the clone's row remains.
  EXPECT_EQ(w.Rows(*w.original, "People"), (std::vector<Row>{{9, "zed", ""}}));
  EXPECT_EQ(w.Indices(*w.original, "People"), (std::vector<std::string>{"Sequential Access Index", "ById", "ByName"}));
  EXPECT_EQ(w.AutoInc(*w.original, "People"), 12);
}

TEST(BackupController, IncludeAndOverwriteHandlersChooseTheTables) {
  BackupWorld w(false);
  for (const char* t : {"KeepA", "KeepB", "Other"}) w.MakeTable(*w.original, t, kRows);
  w.MakeTable(*w.clone, "KeepB", {{7, "old", ""}});
  std::vector<std::string> asked;
  w.controller->OnIncludeTable = [](TqrBackupController*, const std::string& name, bool& use) {
    // A prefix test: rfind with position 0 can match only at the start. "KeepA" gives 0 and is
    // used, "Other" gives npos and is left out.
    use = name.rfind("Keep", 0) == 0;
  };
  w.controller->OnOverwriteTable = [&](TqrBackupController*, const std::string& name, bool& overwrite) {
    asked.push_back(name);
    overwrite = false;
  };
  w.controller->Backup();
  // The overwrite question comes only for a table the target already has, so KeepA is copied
  // without asking.
  EXPECT_EQ(asked, std::vector<std::string>{"KeepB"});
  EXPECT_EQ(w.controller->TablesDone(), 1) << "the refused table is not counted";
  EXPECT_EQ(w.Rows(*w.clone, "KeepA"), kRows);
  EXPECT_EQ(w.Rows(*w.clone, "KeepB"), (std::vector<Row>{{7, "old", ""}})) << "left untouched";
  const std::vector<std::string> tables = w.Tables(*w.clone);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "Other"), 0);
}

// A source table whose file is no table: what each answer of the error
// handler leads to.
TEST(BackupController, ReportErrorAnswersDecideWhatADamagedTableDoes) {
  // One answer and its outcome. raises and aborts tell which exception leaves Backup, and done is
  // the expected TablesDone.
  struct Case {
    const char* name;
    bool handler;
    TqrErrorAction action;
    bool raises, aborts;
    int done;
  };
  // The tables are taken as A, B, C, with B damaged. An answer that ends the copy leaves only A
  // done, so 1; eaTryNext skips B and goes on to C, so 2. Having no handler equals answering
  // eaFail.
  const Case cases[] = {
      {"no handler", false, eaFail, true, false, 1},
      {"fail", true, eaFail, true, false, 1},
      {"try next", true, eaTryNext, false, false, 2},
      {"abort", true, eaAbort, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a world of its own, so no table or mode carries over from the case before.
    BackupWorld w(false);
    for (const char* t : {"A", "C"}) w.MakeTable(*w.original, t, kRows);
    // A file with a table's name and extension but plain text inside is listed as table B and
    // fails when it is opened.
    std::ofstream(w.originalFolder.Path() + "/B.qr1") << "this is not a table file";
    std::vector<std::string> reported;
    if (c.handler)
      w.controller->OnReportError = [&](TqrBackupController*, const std::string& table, const std::exception&,
                                        TqrErrorAction& action) {
        reported.push_back(table);
        action = c.action;
      };
    bool raised = false, aborted = false;
    try {
      w.controller->Backup();
    } catch (const EAbort&) {
      // The two flags keep a silent abort apart from a database error. An exception of another
      // type is not caught here and fails the test.
      aborted = true;
    } catch (const EDatabaseError&) {
      raised = true;
    }
    EXPECT_EQ(raised, c.raises);
    EXPECT_EQ(aborted, c.aborts);
    EXPECT_EQ(w.controller->TablesDone(), c.done);
    if (c.handler) {
      EXPECT_EQ(reported, std::vector<std::string>{"B"});
    }
    const std::vector<std::string> tables = w.Tables(*w.clone);
    EXPECT_EQ(std::count(tables.begin(), tables.end(), "C"), c.done == 2 ? 1 : 0);
    EXPECT_EQ(w.controller->Mode(), TqrBackupMode::Idle);
    EXPECT_FALSE(w.clone->Exclusive()) << "shared again however the copy ended";
    EXPECT_TRUE(w.clone->GetActive());
  }
}

TEST(BackupController, ATargetInUseIsGivenUpAfterFiftyAttempts) {
  BackupWorld w(false);
  w.MakeTable(*w.original, "People", kRows);
  // Another session holds the clone's folder.
  qrOwned<TqrSession> other(create<TqrSession>(nullptr));
  // The holder uses the same engine through a different session, so the controller's exclusive
  // open of that folder conflicts with it.
  other->SetServerEngine(w.engine.get());
  qrOwned<TqrDatabase> holder(create<TqrDatabase>(nullptr));
  holder->SetSession(other.get());
  holder->SetAliasPath(w.cloneFolder.Path());
  holder->Activate();
  try {
    w.controller->Backup();
    FAIL() << "the copy went on";
  } catch (const EDatabaseError&) {
    // The database error has its own handler ahead of the general one, so the test can tell that
    // the controller raised the plain type.
    FAIL() << "a plain exception is expected";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Could not open target database \"" + w.clone->AliasPath() +
                                         "\" exclusively, ensure database is not in use.");
  }
  // The last attempt is followed by the exception, not by a pause. Really waiting would take 49
  // times 200 ms, 9.8 seconds.
  EXPECT_EQ(w.waits, std::vector<int32_t>(49, 200)) << "50 attempts, a pause between each two";
  EXPECT_FALSE(w.clone->Exclusive());
  EXPECT_TRUE(w.clone->GetActive());
  EXPECT_EQ(w.controller->Mode(), TqrBackupMode::Idle);
  EXPECT_FALSE(w.original->InTransaction()) << "the snapshot is not left open";
}

TEST(BackupController, BatchesCommitEveryMaxTransSizeAndAFailingBatchDeletesOnlyItsCopy) {
  BackupWorld w(true);
  std::vector<Row> big;
  // The names alone make 12000 times 200, or 2,400,000 bytes, more than two megabytes (2,097,152).
  for (int32_t i = 0; i < 12000; ++i) big.push_back({i, std::string(200, static_cast<char>('a' + i % 26)), ""});
  // The Name field is widened to 250, as the default of 20 could not hold 200 characters.
  w.MakeTable(*w.original, "Big", big, 0, 250);
  for (const char* t : {"A", "C"}) w.MakeTable(*w.original, t, kRows);
  w.controller->MaxTransSizeMB = 1;
  w.controller->BatchSize = 65536;
  w.controller->Backup();
  // The lower bound is one commit for each of the three tables plus the two inside Big.
  EXPECT_GE(w.controller->BatchCommits(), 3 + 2) << "Big spans more than two megabytes: two commits inside it";
  EXPECT_EQ(w.Rows(*w.clone, "Big").size(), big.size());

  // The second progress report of C comes from inside its batch loop.
  for (const char* t : {"A", "Big", "C"}) w.clone->DeleteTable(t, "");
  int reportsOfC = 0;
  w.controller->OnTableProgress = [&](TqrBackupController* c, int32_t) {
    // Two tables done means A and Big are finished and C is being copied. The check of the action
    // text leaves out reports from other stages.
    if (c->CurrentAction() == "Copying records..." && c->TablesDone() == 2 && ++reportsOfC == 2)
      throw EqrDatabaseError::CreateText(nullptr, "injected");
  };
  // Passing over the error lets Backup return normally, so the state of the clone can be examined.
  w.controller->OnReportError = [](TqrBackupController*, const std::string&, const std::exception&,
                                   TqrErrorAction& action) { action = eaTryNext; };
  w.controller->Backup();
  const std::vector<std::string> tables = w.Tables(*w.clone);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "C"), 0) << "the half-copied table is deleted";
  EXPECT_EQ(w.Rows(*w.clone, "A"), kRows);
  EXPECT_EQ(w.Rows(*w.clone, "Big").size(), big.size());
}

TEST(BackupController, ActivationAndCopiesNeedBothDatabases) {
  BackupWorld w(false);
  w.controller->SetCloneDatabase(nullptr);
  try {
    w.controller->Activate();
    FAIL();
  } catch (const EDatabaseError& e) {
    // Activate raises a database error whose text holds more than this sentence, so only a part is
    // looked for. Restore, further down, raises a plain exception with exactly the expected text.
    EXPECT_NE(std::string(e.what()).find("CloneDatabase must be assigned"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(w.controller->GetActive());
  w.controller->SetCloneDatabase(w.clone.get());
  w.controller->SetOriginalDatabase(nullptr);
  try {
    w.controller->Restore();
    FAIL();
  } catch (const EDatabaseError&) {
    FAIL() << "a plain exception is expected";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "OriginalDatabase must be assigned");
  }
  EXPECT_EQ(w.controller->Mode(), TqrBackupMode::Idle);

  // A second copy started while one runs is refused.
  w.controller->SetOriginalDatabase(w.original.get());
  w.MakeTable(*w.original, "People", kRows);
  // The progress handler runs in the middle of the backup, so its call to Restore comes while the
  // controller is busy. The refusal passes through the handler and out of Backup, which must still
  // put the mode and the sharing back.
  w.controller->OnTableProgress = [](TqrBackupController* c, int32_t) { c->Restore(); };
  EXPECT_THROW(w.controller->Backup(), EAssertionFailed);
  EXPECT_EQ(w.controller->Mode(), TqrBackupMode::Idle);
  EXPECT_FALSE(w.clone->Exclusive());
}

}  // namespace backup_controller_test
