// Tables of a database: build, delete, empty, rename, exists, list and
// dictionaries, the in-memory scopes, file names found without regard to
// case, and a build that fails at any step leaving no file.
#include "server/cursor/server_cursor.h"
#include "server/server_folder.h"
#include "server/server_root_table.h"
#include "server_world.h"
#include "storage/simulated_file_system.h"
#include "storage/table_folder.h"
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace qr::server_test {
namespace {

class Tables : public ServerWorld {
 protected:
  TqrServerDatabase* Db() {
    if (!db_) db_ = Open(Session(), dir.path);
    return db_;
  }
  bool Exists(TqrServerDatabase* d, const std::string& name) {
    bool e = false;
    EXPECT_EQ(d->TableExists(name, "", e, false), 0) << name;
    return e;
  }
  TqrStrings List(TqrServerDatabase* d) {
    TqrStrings l;
    EXPECT_EQ(d->TableGetList(l), 0);
    return l;
  }
  bool File(const std::string& name) { return std::filesystem::exists(dir.path + "/" + name); }
  TqrServerDatabase* db_ = nullptr;
};

TEST_F(Tables, BuildRefusesAnExistingTableAndOverwritesOnRequest) {
  TqrServerDatabase* d = Db();
  EXPECT_EQ(d->TableBuild(false, "T", "", Dictionary().get(), tsPersistent, false), 0);
  EXPECT_TRUE(File("T.qr1"));
  EXPECT_EQ(d->TableBuild(false, "T", "", Dictionary().get(), tsPersistent, false), qrErrTableExists);
  // Another spelling of the same file is the same table.
  EXPECT_EQ(d->TableBuild(false, "t", "", Dictionary().get(), tsPersistent, false), qrErrTableExists);
  EXPECT_EQ(d->TableBuild(true, "T", "", Dictionary().get(), tsPersistent, false), 0);
  EXPECT_EQ(d->TableBuild(false, "", "", Dictionary().get(), tsPersistent, false), qrErrInvalidTableName);
  EXPECT_EQ(d->TableBuild(false, "$Sys", "", Dictionary().get(), tsPersistent, false), qrErrInvalidTableName);
  EXPECT_EQ(d->TableBuild(false, "$Sys", "", Dictionary().get(), tsPersistent, true), 0);
  EXPECT_EQ(List(d), (TqrStrings{"T"}));  // reserved names are not listed
}

// A table file nobody may write (no write bit at all, which binds root
// too) opens for reading only: a writing cursor is refused at its open, a
// reading one works, and the refusal leaves the table usable.
TEST_F(Tables, AFileWithoutWriteBitsRefusesWritingCursors) {
  TqrServerDatabase* d = Db();
  ASSERT_EQ(d->TableBuild(false, "T", "", Dictionary().get(), tsPersistent, false), 0);
  ASSERT_EQ(d->TableBuild(false, "U", "", Dictionary().get(), tsPersistent, false), 0);
  std::filesystem::permissions(dir.path + "/T.qr1", std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::group_read |
                                                        std::filesystem::perms::others_read);
  for (TqrOpenMode mode : {omReadWrite, omWriteOnly}) {
    TqrAbstractCursor* c = nullptr;
    EXPECT_EQ(d->CursorOpen(c, "T", "", mode, smShared, 1000, false), qrErrTableReadOnly) << int(mode);
    EXPECT_EQ(c, nullptr);
  }
  TqrAbstractCursor* reader = nullptr;
  ASSERT_EQ(d->CursorOpen(reader, "T", "", omReadOnly, smShared, 1000, false), 0);
  TqrAbstractServerObject::SafeFree(reader);
  TqrAbstractCursor* writer = nullptr;
  ASSERT_EQ(d->CursorOpen(writer, "U", "", omReadWrite, smShared, 1000, false), 0) << "a writable file beside it";
  TqrAbstractServerObject::SafeFree(writer);
}

TEST_F(Tables, TableFilesAreFoundWithoutRegardToCaseUnlessAmbiguous) {
  TqrServerDatabase* d = Db();
  ASSERT_EQ(d->TableBuild(false, "Mixed", "", Dictionary().get(), tsPersistent, false), 0);
  EXPECT_TRUE(Exists(d, "MIXED"));
  qrOwned<TqrServerDataDict> dict(qrNewItem<TqrServerDataDict>());
  EXPECT_EQ(d->TableGetDictionary("mixed", "", dict.get()), 0);
  std::filesystem::copy_file(dir.path + "/Mixed.qr1", dir.path + "/MIXED.qr1");
  // Two files equal but for case and none exact: refused.
  EXPECT_EQ(d->TableGetDictionary("mixed", "", dict.get()), qrErrNameNotUnique);
  EXPECT_EQ(d->TableGetDictionary("Mixed", "", dict.get()), 0);
}

TEST_F(Tables, InMemoryScopesFollowTheName) {
  TqrServerDatabase* d = Db();
  TqrServerDatabase* other = Open(Session(), dir.path);
  ASSERT_EQ(d->TableBuild(false, "##Own", "", Dictionary().get(), tsPersistent, false), 0);
  ASSERT_EQ(d->TableBuild(false, "<Mem>", "", Dictionary().get(), tsPersistent, false), 0);
  EXPECT_TRUE(Exists(d, "##Own"));
  EXPECT_FALSE(Exists(other, "##Own"));
  EXPECT_TRUE(Exists(other, "<Mem>"));
  EXPECT_EQ(List(d), (TqrStrings{"##Own", "<Mem>"}));
  EXPECT_EQ(List(other), (TqrStrings{"<Mem>"}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 2);  // counter and lock only
  EXPECT_EQ(other->TableDelete("<Mem>", ""), 0);
  EXPECT_FALSE(Exists(d, "<Mem>"));
  EXPECT_EQ(d->TableRename("##Own", "##Mine", ""), 0);
  EXPECT_TRUE(Exists(d, "##Mine"));
  // An unnamed table is neither listed nor found by name.
  ASSERT_EQ(d->TableBuild(false, "Scratch", "", Dictionary().get(), tsTempUnnamed, false), 0);
  EXPECT_FALSE(Exists(d, "Scratch"));
  EXPECT_EQ(List(d), (TqrStrings{"##Mine"}));
}

TEST_F(Tables, QualifiedNamesResolveNestedTables) {
  TqrServerDatabase* d = Db();
  qrOwned<TqrServerDataDict> dict = Dictionary();
  TqrNestedTableDescriptor* lines = dict->GetTablesDescriptor()->AddTable("Lines");
  lines->GetFieldsDescriptor()->AddField("No", "", TqrFieldType::qrtInt32, 0, 0, false);
  lines->CreateRecordDescriptor();
  ASSERT_EQ(d->TableBuild(false, "##Order", "", dict.get(), tsPersistent, false), 0);
  const std::pair<const char*, bool> cases[] = {
      {"##Order:Lines", true},  {"##Order:Lines:..", true}, {"##Order:.:Lines", true},
      {"##Order:Notes", false}, {"##Order:..:x", false},     {"Missing:Lines", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(Exists(d, name), want) << name;
}

// A nested table keeps its records in its root table's file apart from the
// root's own: cursors reach it by any path that leads to it, its records
// and record locks never meet the root's (both number their records from
// 1), and its indices change only with its root's layout.
TEST_F(Tables, NestedTablesKeepTheirRecordsAndLocksApartFromTheirRoot) {
  TqrServerDatabase* d = Db();
  qrOwned<TqrServerDataDict> dict = Dictionary();
  TqrNestedTableDescriptor* lines = dict->GetTablesDescriptor()->AddTable("Lines");
  lines->GetFieldsDescriptor()->AddField("No", "", TqrFieldType::qrtInt32, 0, 0, false);
  lines->CreateRecordDescriptor();
  ASSERT_EQ(d->TableBuild(false, "Order", "", dict.get(), tsPersistent, false), 0);
  auto open = [&](TqrAbstractDatabase* in, const std::string& name, TqrAbstractCursor*& c) {
    c = reinterpret_cast<TqrAbstractCursor*>(1);
    const int32_t r = in->CursorOpen(c, name, "", omReadWrite, smShared, 0, false);
    if (r != 0) {
      EXPECT_EQ(c, nullptr) << name;
    }
    return r;
  };
  auto insert = [](TqrAbstractCursor* c, int32_t value) {
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> row(static_cast<size_t>(f.GetRecordLength()));
    f.InitRecord(row.data());
    f.SetFieldFromVariant(row.data(), 0, Variant(value));
    return c->RecordInsert(qrltNoLock, row.data());
  };
  auto values = [](TqrAbstractCursor* c) {
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> row(static_cast<size_t>(f.GetRecordLength()));
    std::vector<int64_t> seen;
    EXPECT_EQ(c->SetToBegin(), 0);
    while (c->RecordGetNext(qrltNoLock, row.data()) == 0) {
      Variant v;
      f.GetFieldAsVariant(row.data(), 0, v);
      seen.push_back(v.AsInteger());
    }
    return seen;
  };
  TqrAbstractCursor *root = nullptr, *nested = nullptr;
  ASSERT_EQ(open(d, "Order", root), 0);
  ASSERT_EQ(open(d, "Order:Lines", nested), 0);
  ASSERT_EQ(insert(root, 7), 0);
  ASSERT_EQ(insert(nested, 1), 0);
  ASSERT_EQ(insert(nested, 2), 0);
  EXPECT_EQ(values(root), (std::vector<int64_t>{7}));
  EXPECT_EQ(values(nested), (std::vector<int64_t>{1, 2}));
  std::string name;
  nested->GetTableName(name);
  EXPECT_EQ(name, "Order:Lines");
  // Every path to the nested table reaches the same records; a path that
  // leads nowhere says which step.
  const std::pair<const char*, const char*> paths[] = {
      {"Order:lines", ""},
      {"Order:Lines:..:Lines", ""},
      {"Order:.:Lines", ""},
      {"Order:Notes", "No child table called \"Notes\" in table \"Order\""},
      {"Order:..", "No parent for table \"Order\""},
      {"Order:Lines:..:..", "No parent for table \"Order\""},
  };
  for (const auto& [path, error] : paths) {
    TqrAbstractCursor* c = nullptr;
    const int32_t r = open(d, path, c);
    if (*error == 0) {
      ASSERT_EQ(r, 0) << path;
      EXPECT_EQ(values(c), (std::vector<int64_t>{1, 2})) << path;
      TqrAbstractServerObject::SafeFree(c);
    } else {
      EXPECT_EQ(r, qrErrNoSuchTable) << path;
      EXPECT_NE(EqrBaseException::GetPendingError().second.find(error), std::string::npos)
          << path << ": " << EqrBaseException::GetPendingError().second;
    }
  }
  // The root's first record and the nested table's first record share a
  // reference number: a lock on one leaves the other free, while a lock
  // on the same nested record is refused to another session.
  TqrServerDatabase* other = Open(Session(), dir.path);
  TqrAbstractCursor *theirRoot = nullptr, *theirNested = nullptr;
  ASSERT_EQ(open(other, "Order", theirRoot), 0);
  ASSERT_EQ(open(other, "Order:Lines", theirNested), 0);
  std::vector<uint8_t> row(64);
  ASSERT_EQ(root->SetToBegin(), 0);
  ASSERT_EQ(root->RecordGetNext(qrltWriteLock, row.data()), 0);
  ASSERT_EQ(theirNested->SetToBegin(), 0);
  EXPECT_EQ(theirNested->RecordGetNext(qrltWriteLock, row.data()), 0);
  ASSERT_EQ(nested->SetToBegin(), 0);
  EXPECT_EQ(nested->RecordGetNext(qrltWriteLock, row.data()), qrErrRecordLocked);
  ASSERT_EQ(theirRoot->SetToBegin(), 0);
  EXPECT_EQ(theirRoot->RecordGetNext(qrltWriteLock, row.data()), qrErrRecordLocked);
  // An index of a nested table is part of its root's layout.
  qrOwned<TqrServerDataDict> scratch = Dictionary();
  TqrIndexDescriptor* index = scratch->GetIndicesDescriptor()->AddIndex("ByNo", 0, nullptr, nullptr, "", 0);
  static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  auto* server = static_cast<TqrServerTableCursor*>(nested);
  EXPECT_EQ(server->AddIndex(*index, false), qrErrNotSupported);
  EXPECT_EQ(server->DropIndex("", 0), qrErrNotSupported);
  for (TqrAbstractCursor* c : {theirNested, theirRoot, nested, root}) TqrAbstractServerObject::SafeFree(c);
}

// Tables kept in memory by a folder on disk keep their records between
// cursors: for a folder's table as long as it exists, for a database's own
// table until the database closes.  Delete, empty and overwrite end the
// records (refused while a cursor is open), rename keeps them, and no file
// of theirs shows in the folder's listing.
class MemoryTables : public Tables {
 protected:
  int32_t Put(TqrServerDatabase* d, const std::string& table, std::initializer_list<int32_t> ids) {
    TqrAbstractCursor* c = nullptr;
    if (int32_t r = d->CursorOpen(c, table, "", omReadWrite, smShared, 1000, false)) return r;
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> row(static_cast<size_t>(f.GetRecordLength()));
    int32_t r = 0;
    for (int32_t id : ids) {
      f.InitRecord(row.data());
      f.SetFieldFromVariant(row.data(), 0, Variant(id));
      if ((r = c->RecordInsert(qrltNoLock, row.data()))) break;
    }
    TqrAbstractServerObject::SafeFree(c);
    return r;
  }
  // The ids in the table, or the code of the cursor's opening.
  std::string Ids(TqrServerDatabase* d, const std::string& table) {
    TqrAbstractCursor* c = nullptr;
    if (int32_t r = d->CursorOpen(c, table, "", omReadOnly, smShared, 1000, false)) return "error " + std::to_string(r);
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> row(static_cast<size_t>(f.GetRecordLength()));
    std::string ids;
    EXPECT_EQ(c->SetToBegin(), 0);
    while (c->RecordGetNext(qrltNoLock, row.data()) == 0) {
      Variant v;
      f.GetFieldAsVariant(row.data(), 0, v);
      ids += (ids.empty() ? "" : ",") + std::to_string(v.AsInteger());
    }
    TqrAbstractServerObject::SafeFree(c);
    return ids;
  }
};

TEST_F(MemoryTables, RecordsOutliveTheirCursorsAndGoWithTheTable) {
  TqrServerDatabase* d = Db();
  TqrServerDatabase* other = Open(Session(), dir.path);
  struct Case {
    const char* name;
    TqrTableScope scope;
    bool shared;  // seen by the other database
  };
  for (const Case& k : {Case{"Global", tsTempGlobal, true}, Case{"<Mem>", tsPersistent, true},
                        Case{"Local", tsTempDatabase, false}, Case{"##Own", tsPersistent, false}}) {
    const std::string n = k.name;
    ASSERT_EQ(d->TableBuild(false, n, "", Dictionary().get(), k.scope, false), 0) << n;
    ASSERT_EQ(Put(d, n, {1, 2}), 0) << n;
    EXPECT_EQ(Ids(d, n), "1,2") << n;
    EXPECT_EQ(Ids(other, n), k.shared ? "1,2" : "error 10024") << n;
    // Only the definitions and the folder's own files show.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 3) << n;  // + the hidden table
    EXPECT_EQ(List(d).size(), 1u) << n;

    // A cursor open keeps the records from being ended under it.
    TqrAbstractCursor* c = nullptr;
    ASSERT_EQ(d->CursorOpen(c, n, "", omReadOnly, smShared, 1000, false), 0);
    EXPECT_EQ(d->TableDelete(n, ""), qrErrTableOpen) << n;
    EXPECT_EQ(d->TableEmpty(n, ""), qrErrTableOpen) << n;
    EXPECT_EQ(d->TableBuild(true, n, "", Dictionary().get(), k.scope, false), qrErrTableOpen) << n;
    TqrAbstractServerObject::SafeFree(c);
    EXPECT_EQ(Ids(d, n), "1,2") << n;

    const std::string moved = n[0] == '<' ? "<Moved>" : "Moved" + n;
    EXPECT_EQ(d->TableRename(n, moved, ""), 0) << n;
    EXPECT_EQ(Ids(d, moved), "1,2") << n;
    EXPECT_EQ(d->TableRename(moved, n, ""), 0) << n;
    EXPECT_EQ(d->TableEmpty(n, ""), 0) << n;
    EXPECT_EQ(Ids(d, n), "") << n;
    ASSERT_EQ(Put(d, n, {3}), 0) << n;
    EXPECT_EQ(d->TableBuild(true, n, "", Dictionary().get(), k.scope, false), 0) << n;
    EXPECT_EQ(Ids(d, n), "") << n;
    ASSERT_EQ(Put(d, n, {4}), 0) << n;
    EXPECT_EQ(d->TableDelete(n, ""), 0) << n;
    EXPECT_EQ(Ids(d, n), "error 10024") << n;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 2) << n;
  }
}

TEST_F(MemoryTables, ADatabasesOwnTableEndsWithTheDatabaseAndAnIndexChangeIsKept) {
  TqrServerDatabase* d = Db();
  ASSERT_EQ(d->TableBuild(false, "##Own", "", Dictionary().get(), tsPersistent, false), 0);
  ASSERT_EQ(Put(d, "##Own", {2, 1}), 0);
  qrOwned<TqrServerDataDict> holder = Dictionary();
  TqrIndexDescriptor* index = holder->GetIndicesDescriptor()->AddIndex("ById", 0, nullptr, nullptr, "", 0);
  static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  ASSERT_EQ(d->TableAddIndex("##Own", "", index, true), 0);
  qrOwned<TqrServerDataDict> dict(qrNewItem<TqrServerDataDict>());
  ASSERT_EQ(d->TableGetDictionary("##Own", "", dict.get()), 0);
  EXPECT_GE(dict->GetIndicesDescriptor()->GetIndexNumber("ById"), 0);
  // The change is kept when the records go: an emptied table has the index.
  ASSERT_EQ(d->TableEmpty("##Own", ""), 0);
  ASSERT_EQ(d->TableGetDictionary("##Own", "", dict.get()), 0);
  EXPECT_GE(dict->GetIndicesDescriptor()->GetIndexNumber("ById"), 0);
  ASSERT_EQ(Put(d, "##Own", {5}), 0);
  TqrAbstractServerObject::SafeFree(d);
  db_ = nullptr;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 2);  // the hidden table went
  TqrServerDatabase* again = Db();
  EXPECT_FALSE(Exists(again, "##Own"));
}

// The names directly inside a directory (files and directories).
std::vector<std::string> Entries(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A folder in memory (a "#" path, or any path under InMemOnly) keeps the
// records of its tables and its temporary tables in a private directory
// of the engine's temporary folder: shared by every database of the
// folder, never listed, and gone once the engine stops.
TEST_F(MemoryTables, FoldersInMemoryKeepRecordsInAPrivateDirectoryThatGoesWithThem) {
  TempDir temp;
  struct Case {
    const char* what;
    bool inMemOnly;
  };
  for (const Case& k : {Case{"a # path", false}, Case{"InMemOnly", true}}) {
    if (engine) qr::free(engine);
    SetUp();
    engine->SetTempStorePath(temp.path);
    if (k.inMemOnly) engine->SetOptions(qrEngineOption(seoInMemOnly));
    const std::string path = k.inMemOnly ? dir.path : "#space";
    TqrServerDatabase* d = Open(Session(), path);
    TqrServerDatabase* other = Open(Session(), path);
    ASSERT_EQ(d->TableBuild(false, "M", "", Dictionary().get(), tsPersistent, false), 0) << k.what;
    ASSERT_EQ(d->TableBuild(false, "##L", "", Dictionary().get(), tsPersistent, false), 0) << k.what;
    ASSERT_EQ(Put(d, "M", {1, 2}), 0) << k.what;
    ASSERT_EQ(Put(d, "##L", {3}), 0) << k.what;
    EXPECT_EQ(Ids(other, "M"), "1,2") << k.what;
    EXPECT_EQ(Ids(d, "##L"), "3") << k.what;
    EXPECT_EQ(Ids(other, "##L"), "error 10024") << k.what;
    TqrServerTableCursor* scratch = nullptr;
    ASSERT_EQ(TqrServerTableCursor::CreateTemporary(d, 10000, *Dictionary(), scratch), 0) << k.what;
    EXPECT_EQ(List(other), (TqrStrings{"M"})) << k.what;
    const std::vector<std::string> own = Entries(temp.path);
    ASSERT_EQ(own.size(), 1u) << k.what;
    EXPECT_EQ(own[0].rfind("qrmem,", 0), 0u) << own[0];
    EXPECT_GE(Entries(temp.path + "/" + own[0]).size(), 3u) << k.what;  // two tables' records and a temporary one
    TqrAbstractServerObject::SafeFree(scratch);
    // A folder on disk served from memory gets nothing written into it.
    EXPECT_TRUE(Entries(dir.path).empty()) << k.what;
    engine->ChangeState(qrcsStopped);
    EXPECT_TRUE(Entries(temp.path).empty()) << k.what;
  }
  // Where no private directory can be made the definitions stay, and
  // cursors and temporary tables say why they are refused.
  qr::free(engine);
  SetUp();
  engine->SetTempStorePath(temp.path + "/missing");
  TqrServerDatabase* d = Open(Session(), "#space");
  ASSERT_EQ(d->TableBuild(false, "M", "", Dictionary().get(), tsPersistent, false), 0);
  EXPECT_EQ(Put(d, "M", {1}), qrErrNotSupported);
  EXPECT_EQ(EqrBaseException::GetPendingError().second, std::string(qrMemoryTableCursorText));
  TqrServerTableCursor* scratch = nullptr;
  EXPECT_EQ(TqrServerTableCursor::CreateTemporary(d, 10000, *Dictionary(), scratch), qrErrNotSupported);
  EXPECT_EQ(scratch, nullptr);
  EXPECT_TRUE(Entries(temp.path).empty());
}

// At start the engine removes what a crashed run kept of its folders in
// memory: a private directory whose process is gone and whose lock nobody
// holds; other directories, and one whose lock is held, stay.
TEST_F(MemoryTables, StartingRemovesOnlyThePrivateDirectoriesOfDeadRuns) {
  TempDir temp;
  // No process has a number this high (the system's limit is far lower).
  const std::string dead = temp.path + "/qrmem,2147483000,";
  for (const std::string& d : {dead + "1", dead + "2", temp.path + "/qrmem,1,1", temp.path + "/other"}) {
    std::filesystem::create_directory(d);
    std::ofstream(d + "/Kept.qr1") << "x";
  }
  std::optional<TqrFolderLock> held;
  held.emplace(dead + "2");
  engine->SetTempStorePath(temp.path);
  Start();
  EXPECT_EQ(Entries(temp.path), (std::vector<std::string>{"other", "qrmem,1,1", "qrmem,2147483000,2"}));
  held.reset();
  qr::free(engine);
  SetUp();
  engine->SetTempStorePath(temp.path);
  Start();
  EXPECT_EQ(Entries(temp.path), (std::vector<std::string>{"other", "qrmem,1,1"}));
}

// A persistent table stays open after its last cursor unless the engine
// closes inactive tables: the next cursor reads the blocks the cache kept
// instead of the file again.  Delete, rename and CloseInactiveTables close
// such a table.
TEST_F(MemoryTables, PersistentTablesCloseWithTheirLastCursorOnlyWhenTheEngineSaysSo) {
  for (const bool closeInactive : {false, true}) {
    SCOPED_TRACE(closeInactive ? "seoCloseInactiveTables" : "no options");
    if (engine->State() == qrcsStarted) engine->ChangeState(qrcsInactive);
    db_ = nullptr;
    engine->SetOptions(closeInactive ? qrEngineOption(seoCloseInactiveTables) : 0);
    TqrServerDatabase* d = Db();
    TqrServerFolder* folder = d->Folder();
    const auto open = [&](const std::string& name) {
      PadlockGuard g(folder->TableListPadlock());
      return qrFindRootTable(*folder, name) != nullptr;
    };
    ASSERT_EQ(d->TableBuild(true, "T", "", Dictionary().get(), tsPersistent, false), 0);
    EXPECT_FALSE(open("T")) << "a build leaves its table closed";
    std::vector<int32_t> many(3000);
    for (int32_t i = 0; i < 3000; ++i) many[i] = i;
    TqrAbstractCursor* c = nullptr;
    ASSERT_EQ(d->CursorOpen(c, "T", "", omReadWrite, smShared, 1000, false), 0);
    TqrFieldsDescriptor& f = *c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> row(static_cast<size_t>(f.GetRecordLength()));
    ASSERT_EQ(d->TransactionStart(false, false), 0);
    for (int32_t id : many) {
      f.InitRecord(row.data());
      f.SetFieldFromVariant(row.data(), 0, Variant(id));
      ASSERT_EQ(c->RecordInsert(qrltNoLock, row.data()), 0);
    }
    ASSERT_EQ(d->TransactionCommit(), 0);
    TqrAbstractServerObject::SafeFree(c);
    const std::string ids = Ids(d, "T");
    EXPECT_EQ(open("T"), !closeInactive);
    const uint64_t read = engine->GetBufferManager()->BlocksRead();
    EXPECT_EQ(Ids(d, "T"), ids);
    if (closeInactive)
      EXPECT_GT(engine->GetBufferManager()->BlocksRead(), read) << "a table opened again reads its file";
    else
      EXPECT_EQ(engine->GetBufferManager()->BlocksRead(), read) << "the cache kept the open table's blocks";
    // Operations that need the table closed find it idle and close it.
    ASSERT_EQ(d->TableRename("T", "U", ""), 0);
    EXPECT_FALSE(open("T"));
    EXPECT_EQ(Ids(d, "U"), ids);
    EXPECT_EQ(d->Session()->CloseInactiveTables(), 0);
    EXPECT_FALSE(open("U"));
    EXPECT_EQ(Ids(d, "U"), ids);
    ASSERT_EQ(d->TableDelete("U", ""), 0);
    EXPECT_FALSE(open("U"));
    EXPECT_FALSE(File("U.qr1"));
  }
}

TEST_F(Tables, RenameMovesTheFilesAndRefusesAnExistingName) {
  TqrServerDatabase* d = Db();
  ASSERT_EQ(d->TableBuild(false, "A", "", Dictionary().get(), tsPersistent, false), 0);
  ASSERT_EQ(d->TableBuild(false, "B", "", Dictionary().get(), tsPersistent, false), 0);
  EXPECT_EQ(d->TableRename("A", "B", ""), qrErrTableExists);
  EXPECT_TRUE(File("A.qr1"));
  EXPECT_EQ(d->TableRename("A.qr1", "C.QR1", ""), 0);
  EXPECT_TRUE(File("C.qr1"));
  EXPECT_FALSE(File("A.qr1"));
  EXPECT_EQ(d->TableRename("Missing", "D", ""), qrErrNoSuchTable);
  EXPECT_EQ(d->TableRename("C", "", ""), qrErrInvalidTableName);
}

TEST_F(Tables, DeleteKeepsAnEncryptedTableWhosePasswordDoesNotFit) {
  TqrServerDatabase* d = Db();
  ASSERT_EQ(d->TableBuild(false, "Secret", "right", Dictionary().get(), tsPersistent, false), 0);
  qrOwned<TqrServerDataDict> dict(qrNewItem<TqrServerDataDict>());
  ASSERT_EQ(d->TableGetDictionary("Secret", "right", dict.get()), 0);
  EXPECT_FALSE(dict->GetEncryptionEngine().empty());
  EXPECT_EQ(d->TableDelete("Secret", "wrong"), qrErrInvalidPassword);
  EXPECT_EQ(d->TableEmpty("Secret", "wrong"), qrErrInvalidPassword);
  EXPECT_EQ(d->TableBuild(true, "Secret", "wrong", Dictionary().get(), tsPersistent, false), qrErrInvalidPassword);
  EXPECT_TRUE(File("Secret.qr1"));
  // The session's passwords are tried when none is given.
  EXPECT_EQ(d->Session()->PasswordAdd("right"), 0);
  EXPECT_EQ(d->TableDelete("Secret", ""), 0);
  EXPECT_FALSE(File("Secret.qr1"));
}

TEST_F(Tables, AFileWithoutWriteBitsIsReadOnlyForEveryone) {
  TqrServerDatabase* d = Db();
  ASSERT_EQ(d->TableBuild(false, "Frozen", "", Dictionary().get(), tsPersistent, false), 0);
  const std::string path = dir.path + "/Frozen.qr1";
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  FileStatus st;
  ASSERT_EQ(qrGetFileSystem()->Stat(path, &st), 0);
  EXPECT_FALSE(st.writable);  // root included
  qrOwned<TqrServerDataDict> dict(qrNewItem<TqrServerDataDict>());
  EXPECT_EQ(d->TableGetDictionary("Frozen", "", dict.get()), 0);
}

TEST_F(Tables, DeleteOfADamagedTableRemovesItsMainFile) {
  TqrServerDatabase* d = Db();
  std::ofstream(dir.path + "/Broken.qr1") << "not a table";
  EXPECT_TRUE(Exists(d, "Broken"));
  EXPECT_EQ(d->TableDelete("Broken", ""), 0);
  EXPECT_FALSE(File("Broken.qr1"));
  EXPECT_EQ(d->TableDelete("Broken", ""), qrErrNoSuchTable);
  EXPECT_EQ(d->TableDelete("", ""), qrErrNoSuchTable);
}

TEST_F(Tables, EmptyRebuildsFromTheSameDictionary) {
  TqrServerDatabase* d = Db();
  qrOwned<TqrServerDataDict> dict = Dictionary();
  dict->GetFieldsDescriptor()->AddField("Name", "", TqrFieldType::qrtShortString, 20, 0, false);
  ASSERT_EQ(d->TableBuild(false, "T", "", dict.get(), tsPersistent, false), 0);
  EXPECT_EQ(d->TableEmpty("T", ""), 0);
  qrOwned<TqrServerDataDict> back(qrNewItem<TqrServerDataDict>());
  ASSERT_EQ(d->TableGetDictionary("T", "", back.get()), 0);
  EXPECT_EQ(back->GetFieldsDescriptor()->Count(), 2);
}

TEST_F(Tables, ReadOnlyDatabaseChangesNothing) {
  TqrServerSession* s = Session();
  TqrServerDatabase* d = Open(s, dir.path, omReadOnly, smShared);
  struct Op {
    const char* what;
    int32_t code;
  } ops[] = {
      {"build", d->TableBuild(false, "T", "", Dictionary().get(), tsPersistent, false)},
      {"delete", d->TableDelete("T", "")},
      {"empty", d->TableEmpty("T", "")},
      {"rename", d->TableRename("T", "U", "")},
  };
  for (const Op& o : ops) EXPECT_EQ(o.code, qrErrDatabaseReadOnly) << o.what;
}

TEST_F(Tables, FreeSpaceComesInKilobytesFromTheSource) {
  engine->FreeSpaceSource = [](const std::string&, uint64_t& b) {
    b = 10 * 1024 + 1023;
    return true;
  };
  int64_t kb = 0;
  EXPECT_EQ(Db()->GetFreeSpace(kb), 0);
  EXPECT_EQ(kb, 10);
  engine->FreeSpaceSource = [](const std::string&, uint64_t&) { return false; };
  EXPECT_EQ(Db()->GetFreeSpace(kb), qrErrOsError);
  EXPECT_EQ(kb, 0);
}

TEST_F(Tables, TransactionLevelsNestAndACorruptLevelDoesNotCommit) {
  TqrServerDatabase* d = Db();
  int32_t level = -1;
  EXPECT_EQ(d->TransactionGetLevel(level), qrErrNoTransaction);
  EXPECT_EQ(d->TransactionRollback(), qrErrNoTransaction);
  ASSERT_EQ(d->TransactionStart(false, false), 0);
  ASSERT_EQ(d->TransactionStart(false, false), 0);
  EXPECT_EQ(d->TransactionGetLevel(level), 0);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(d->TransactionCorrupted(), 0);
  EXPECT_EQ(d->TransactionCommit(), qrErrTransactionCorrupt);
  EXPECT_EQ(d->TransactionRollback(), 0);
  EXPECT_EQ(d->TransactionCommit(), 0);
  EXPECT_EQ(d->TransactionGetLevel(level), qrErrNoTransaction);
}

TEST_F(Tables, ClosedContextStartsNoTransaction) {
  TqrServerSession* s = Session();
  TqrAbstractTransContext* c = nullptr;
  ASSERT_EQ(s->TransContextCreate(c, 1000), 0);
  ASSERT_EQ(c->TransactionStart(false, false), 0);
  c->Close();
  EXPECT_EQ(c->TransactionStart(false, false), qrErrTransactionCorrupt);
}

// A build on a simulated disk that fails at its n-th file operation, for
// every n until the build succeeds: each failure is a code and leaves no file.
TEST(ServerTableFaults, BuildFailingAtAnyStepLeavesNoFile) {
  ServerClasses classes;
  for (int error : {ENOSPC, EIO}) {
    bool succeeded = false;
    int faults = 0;
    for (uint64_t nth = 1; nth < 400 && !succeeded; ++nth) {
      auto fs = std::make_shared<SimulatedFileSystem>();
      auto previous = qrSetFileSystem(fs);
      {
        FileOpenMode mode;
        mode.create = true;
        std::unique_ptr<FileHandle> h;
        ASSERT_EQ(fs->Open("/db/readme", mode, &h), 0);
      }
      TqrServerEngine* engine = qr::create<TqrServerEngine>(nullptr);
      engine->SetName("ServerEngine");
      engine->SetMaxRAM(8);
      engine->SetTempStoreSize(0);
      engine->ChangeState(qrcsStarted);
      TqrAbstractSession* s = nullptr;
      ASSERT_EQ(engine->SessionOpen(s, "", "", "", 5000), 0);
      TqrAbstractDatabase* d = nullptr;
      ASSERT_EQ(s->DatabaseOpen(d, "Path", "/db", nullptr, omReadWrite, smShared, 5000), 0);
      qrOwned<TqrServerDataDict> dict = ServerWorld::Dictionary();
      fs->ClearLog();
      fs->InjectFault(nth, error);
      const int32_t r = d->TableBuild(false, "T", "", dict.get(), tsPersistent, false);
      fs->ClearFaults();
      bool fired = false;
      for (const auto& op : fs->Log()) fired = fired || op.error == error;
      ++faults;
      std::vector<std::string> names;
      ASSERT_EQ(fs->ListDirectory("/db", &names), 0);
      const bool file = std::find(names.begin(), names.end(), "T.qr1") != names.end();
      EXPECT_EQ(std::find(names.begin(), names.end(), "T.qr1~"), names.end()) << "scratch file left at " << nth;
      if (r == 0) {
        succeeded = !fired;
        EXPECT_TRUE(file);
      } else {
        EXPECT_FALSE(file) << "fault " << error << " at operation " << nth << " left the file (code " << r << ")";
      }
      qr::free(engine);
      qrSetFileSystem(previous);
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GT(faults, 10) << faults;  // the build's steps were really tried
  }
}

}  // namespace
}  // namespace qr::server_test
