// Sessions, aliases and folders: alias rules, passwords, database sharing on
// one folder, the counter file and the folder's life.
#include "server_world.h"
#include "storage/file_system.h"
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

namespace qr::server_test {
namespace {

// Drives a running engine through sessions on a fresh directory and checks both the returned codes
// and what is left on disk. A test takes a session from the fixture, which starts the engine if
// needed, opens databases through it, and compares folders by pointer and counter files through
// qrInspectCounter. The counter tests share one path: FolderWithATable leaves a closed table and
// its counter file, the test alters that file while the engine is inactive, and a restart shows
// which number the folder loads. That order matters, because an open folder already holds its
// number and writes the file itself.
class Sessions : public ServerWorld {
 protected:
  // A folder holding table T whose engine has gone inactive, so its counter
  // file was written at close; gives the folder's path with its slash.
  std::string FolderWithATable() {
    // Opening the session also starts the engine, so this works as the first call of a test.
    TqrServerSession* s = Session();
    TqrServerDatabase* d = Open(s, dir.path);
    EXPECT_EQ(d->TableBuild(false, "T", "", Dictionary().get(), tsPersistent, false), 0);
    // The session's databases go with it, so d must not be used after this.
    TqrAbstractServerObject::SafeFree(s);
    // Freeing the last database alone leaves the folder open. It is this change of state that
    // closes the folder and so writes the counter file.
    engine->ChangeState(qrcsInactive);
    // Callers append file names directly, as in folder + "T.qr1", so the slash has to be part of
    // the result.
    return dir.path + "/";
  }
};

TEST_F(Sessions, AliasModifyChecksTheNewNameBeforeChangingAnything) {
  TqrServerSession* s = Session();
  ASSERT_EQ(s->AliasAdd("DB1", "/one"), 0);
  ASSERT_EQ(s->AliasAdd("DB2", "/two"), 0);
  // "db2" differs from the existing "DB2" only in letter case, so this shows that uniqueness
  // ignores case. The list read next must still hold both aliases as they were added.
  EXPECT_EQ(s->AliasModify("DB1", "db2", ""), qrErrNameNotUnique);
  TqrAliasList list;
  ASSERT_EQ(s->AliasGetList(list), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "DB1");
  EXPECT_EQ(list[0].Path, "/one");
  // A change of letter case only renames and keeps the path.
  EXPECT_EQ(s->AliasModify("DB1", "db1", ""), 0);
  std::string path;
  // The alias is now stored as "db1" and still answers to "DB1": lookup ignores case too.
  EXPECT_EQ(s->AliasGetPath("DB1", path), 0);
  EXPECT_EQ(path, "/one");
  // Emptied so that list[0] can only come from the second call.
  list.clear();
  ASSERT_EQ(s->AliasGetList(list), 0);
  EXPECT_EQ(list[0].Name, "db1");
}

TEST_F(Sessions, AliasNamesAndPathsAreChecked) {
  TqrServerSession* s = Session();
  // The cases run in order against one session and depend on each other. {"A", "/x"} succeeds only
  // if the refused attempts on "A" before it stored nothing, and it then provides the name that
  // "a" collides with.
  struct Case {
    const char* alias;
    const char* path;
    int32_t code;
  } cases[] = {
      {"", "/x", qrErrInvalidAliasName}, {"a*b", "/x", qrErrInvalidAliasName}, {"A", "/x;y", qrErrInvalidParameter},
      {"A", "/x\ny", qrErrInvalidParameter}, {"A", "/x\ry", qrErrInvalidParameter}, {"A", "/x", 0},
      {"a", "/y", qrErrNameNotUnique},
  };
  for (const Case& c : cases) EXPECT_EQ(s->AliasAdd(c.alias, c.path), c.code) << c.alias << " " << c.path;
  std::string path;
  // An empty name is an invalid alias when adding, but simply an unknown one when looking up.
  EXPECT_EQ(s->AliasGetPath("", path), qrErrUnknownDatabase);
  EXPECT_EQ(s->AliasDelete("nope"), qrErrUnknownDatabase);
  // "A" exists and "B" is free, so only the semicolon in the path can cause the refusal. A
  // semicolon separates the entries of the alias settings text.
  EXPECT_EQ(s->AliasModify("A", "B", "/x;z"), qrErrInvalidParameter);
}

TEST_F(Sessions, AliasSettingsTextKeepsTheFirstOfTwoEqualNames) {
  TqrBaseAliasHandler* h = engine->GetAliasHandler();
  // The text holds name=path pairs, each ended by a semicolon. "one" equals "One" when case is
  // ignored, so its path "/c" is dropped.
  h->LoadAliasText("One=/a;Two=/b;one=/c;");
  std::string path;
  EXPECT_EQ(h->GetPath("ONE", path), 0);
  EXPECT_EQ(path, "/a");
  // The text written back keeps the first spelling and the order, and the dropped pair does not
  // return.
  EXPECT_EQ(h->AliasText(), "One=/a;Two=/b;");
}

TEST_F(Sessions, PasswordsAreCaseSensitiveAndUnique) {
  TqrServerSession* s = Session();
  EXPECT_EQ(s->PasswordAdd(""), qrErrInvalidParameter);
  EXPECT_EQ(s->PasswordAdd("Key"), 0);
  // Unlike aliases, "Key" and "key" are two entries; only an exact repeat is refused.
  EXPECT_EQ(s->PasswordAdd("key"), 0);
  EXPECT_EQ(s->PasswordAdd("Key"), qrErrNameNotUnique);
  EXPECT_EQ(s->PasswordRemove("KEY"), qrErrObjectNotFound);
  EXPECT_EQ(s->GetPasswordList(""), (std::vector<std::string>{"Key", "key"}));
  // A non-empty argument is returned as the whole list, in place of the two stored passwords,
  // although "x" was never added.
  EXPECT_EQ(s->GetPasswordList("x"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(s->PasswordRemoveAll(), 0);
  EXPECT_TRUE(s->GetPasswordList("").empty());
}

TEST_F(Sessions, DefaultLocaleIsReadOnce) {
  TqrServerSession* s = Session();
  ASSERT_EQ(s->OptionSet(qrOptionSqlDefaultLocale, "1036"), 0);
  ASSERT_NE(s->GetDefaultLocale(), nullptr);
  EXPECT_EQ(s->GetDefaultLocale()->GetLocale(), 1036u);
  // The second session reads its locale for the first time while the option is "0" and gets null.
  // That null counts as the answer already read, so setting "1036" afterwards changes nothing.
  TqrServerSession* t = Session();
  ASSERT_EQ(t->OptionSet(qrOptionSqlDefaultLocale, "0"), 0);
  EXPECT_EQ(t->GetDefaultLocale(), nullptr);
  ASSERT_EQ(t->OptionSet(qrOptionSqlDefaultLocale, "1036"), 0);
  EXPECT_EQ(t->GetDefaultLocale(), nullptr);
}

TEST_F(Sessions, RegisteredEnginesOfAKindWithoutAListAnswerNotFound) {
  TqrServerSession* s = Session();
  // Starts with an entry to show that a call answering "not found" still empties the list.
  TqrStrings list{"stale"};
  EXPECT_EQ(s->GetRegisteredEngines(setIndicesEngines, list), qrErrObjectNotFound);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(s->GetRegisteredEngines(static_cast<TqrClassListType>(9), list), qrErrObjectNotFound);
  EXPECT_EQ(s->GetRegisteredEngines(setRecordDescriptors, list), 0);
  EXPECT_FALSE(list.empty());
}

TEST_F(Sessions, DatabasesOfOneDirectoryShareOneFolder) {
  TqrServerSession* s = Session();
  TqrServerDatabase* a = Open(s, dir.path);
  // Surrounding blanks and the "/./" are removed before folders are compared; otherwise two
  // folders would manage the same files.
  TqrServerDatabase* b = Open(s, "  " + dir.path + "/./  ");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Folder(), b->Folder());
  std::string path;
  EXPECT_EQ(a->GetPath(path), 0);
  EXPECT_EQ(path.back(), '/');
  // Counted before the in-memory folder below is opened, so one is the exact number here.
  EXPECT_EQ(engine->FolderCount(), 1u);
  TqrAbstractDatabase* memory = nullptr;
  EXPECT_EQ(s->DatabaseOpen(memory, "path", "#space", nullptr, omReadWrite, smShared, 1000), 0);
  EXPECT_TRUE(static_cast<TqrServerDatabase*>(memory)->Folder()->IsInMemory());
  TqrAbstractDatabase* memory2 = nullptr;
  // "#SPACE" finds the folder opened as "#space": names of in-memory folders match without regard
  // to case, as does the word "path".
  EXPECT_EQ(s->DatabaseOpen(memory2, "Path", "#SPACE", nullptr, omReadWrite, smShared, 1000), 0);
  EXPECT_EQ(static_cast<TqrServerDatabase*>(memory2)->Folder(), static_cast<TqrServerDatabase*>(memory)->Folder());
  TqrAbstractDatabase* bad = nullptr;
  EXPECT_EQ(s->DatabaseOpen(bad, "Alias", dir.path, nullptr, omReadWrite, smShared, 1000), qrErrNotSupported);
  EXPECT_EQ(s->DatabaseOpen(bad, "Path", dir.path + "/missing", nullptr, omReadWrite, smShared, 1000),
            qrErrNoSuchDirectory);
  // Neither refused open may leave an object behind in the out parameter.
  EXPECT_EQ(bad, nullptr);
}

TEST_F(Sessions, ShareModesOfDatabasesOnOneFolder) {
  // smShareRead tolerates other readers but no writer, and the check works both ways. In the first
  // row the newcomer refuses the writer already there; in the fifth the database already there
  // refuses the new writer. In the last row the newcomer is the writer itself and the first only
  // reads, so both may stay. smExclusive on either side refuses the other.
  struct Case {
    TqrOpenMode firstOpen;
    TqrShareMode firstShare;
    TqrOpenMode open;
    TqrShareMode share;
    int32_t code;
  } cases[] = {
      {omReadWrite, smShared, omReadOnly, smShareRead, qrErrNoExclusiveUse},
      {omReadWrite, smShared, omReadWrite, smShared, 0},
      {omReadWrite, smExclusive, omReadOnly, smShared, qrErrNoExclusiveUse},
      {omReadWrite, smShared, omReadOnly, smExclusive, qrErrNoExclusiveUse},
      {omReadOnly, smShareRead, omReadWrite, smShared, qrErrNoExclusiveUse},
      {omReadOnly, smShareRead, omReadOnly, smShared, 0},
      {omReadOnly, smShareRead, omReadOnly, smShareRead, 0},
      {omReadOnly, smShared, omReadWrite, smShareRead, 0},
  };
  for (const Case& c : cases) {
    TqrServerSession* s = Session();
    TqrServerDatabase* first = Open(s, dir.path, c.firstOpen, c.firstShare);
    ASSERT_NE(first, nullptr);
    Open(s, dir.path, c.open, c.share, c.code);
    // Frees both databases of this case, so that their modes cannot affect the next one.
    TqrAbstractServerObject::SafeFree(s);
  }
  // After the first closes, the refused one opens.
  TqrServerSession* s = Session();
  TqrServerDatabase* first = Open(s, dir.path, omReadWrite, smShared);
  Open(s, dir.path, omReadOnly, smShareRead, qrErrNoExclusiveUse);
  TqrAbstractServerObject::SafeFree(first);
  EXPECT_NE(Open(s, dir.path, omReadOnly, smShareRead), nullptr);
}

TEST_F(Sessions, TwoThreadsOpeningOneDirectoryGetOneFolder) {
  Start();
  // The sessions are opened before the threads exist, so only the DatabaseOpen calls race.
  std::vector<TqrServerSession*> sessions{Session(), Session(), Session(), Session()};
  std::vector<TqrServerDatabase*> dbs(sessions.size());
  // Holds the threads back until all of them are made, which brings their opens close together.
  // Each thread writes only its own slot of dbs, so the slots need no lock.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sessions.size(); ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      TqrAbstractDatabase* d = nullptr;
      if (sessions[i]->DatabaseOpen(d, "Path", dir.path, nullptr, omReadWrite, smShared, 5000) == 0)
        dbs[i] = static_cast<TqrServerDatabase*>(d);
    });
  go = true;
  // The slots may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  for (auto* d : dbs) {
    // A null slot means that this thread's open failed.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Folder(), dbs[0]->Folder());
  }
  EXPECT_EQ(engine->FolderCount(), 1u);
}

TEST_F(Sessions, ClosingInactiveFoldersWritesTheCounterFile) {
  TqrServerSession* s = Session();
  TqrServerDatabase* d = Open(s, dir.path);
  const uint64_t loaded = d->Folder()->LoadedNumber();
  // A directory with no counter file and no tables starts at 1.
  EXPECT_EQ(loaded, 1u);
  TqrAbstractServerObject::SafeFree(d);
  // The folder outlives its last database until it is closed explicitly or by an option.
  EXPECT_EQ(engine->FolderCount(), 1u);
  EXPECT_EQ(s->CloseInactiveFolders(), 0);
  EXPECT_EQ(engine->FolderCount(), 0u);
  const TqrCounterInfo info = qrInspectCounter(dir.path + "/", "qr1");
  EXPECT_EQ(info.File, TqrCounterInfo::Valid);
  // The number moves past the loaded one even though no table was built here.
  EXPECT_GT(info.FileNumber, loaded);
}

// A start from a valid counter file leaves it as it is (no write and no
// sync per start); a folder whose run numbered transactions writes the new
// number when it closes, and the next start goes on from there.
TEST_F(Sessions, OpeningAFolderLeavesAValidCounterFileUntouched) {
  const std::string folder = FolderWithATable();
  const TqrCounterInfo before = qrInspectCounter(folder, "qr1");
  ASSERT_EQ(before.File, TqrCounterInfo::Valid);
  // A minute older than the table file: still valid, and any write would
  // show in the time stamp.
  const auto stamp = std::filesystem::last_write_time(folder + "T.qr1") - std::chrono::minutes(1);
  std::filesystem::last_write_time(folder + qrCounterFileName, stamp);
  // Confirms that the older stamp has not made the file stale. If it had, the restart would take
  // the scan instead and the test would prove nothing.
  ASSERT_EQ(qrInspectCounter(folder, "qr1").File, TqrCounterInfo::Valid);

  Start();
  TqrServerSession* s2 = Session();
  TqrServerDatabase* d2 = Open(s2, dir.path);
  EXPECT_EQ(d2->Folder()->LoadedNumber(), before.FileNumber);
  EXPECT_EQ(std::filesystem::last_write_time(folder + qrCounterFileName), stamp);
  EXPECT_EQ(qrInspectCounter(folder, "qr1").FileNumber, before.FileNumber);
  // Building a table numbers transactions, which gives the close below a new number to write.
  ASSERT_EQ(d2->TableBuild(false, "U", "", Dictionary().get(), tsPersistent, false), 0);
  TqrAbstractServerObject::SafeFree(s2);
  engine->ChangeState(qrcsInactive);
  const TqrCounterInfo after = qrInspectCounter(folder, "qr1");
  EXPECT_EQ(after.File, TqrCounterInfo::Valid);
  EXPECT_GT(after.FileNumber, before.FileNumber);
  EXPECT_GE(after.FileNumber, after.Scan);
}

// A run killed after numbering transactions leaves a fresh counter file
// with the number it started from, below the numbers its tables' headers
// carry: the next start goes on above the headers and mends the file.
TEST_F(Sessions, AValidCounterFileBelowTheTableHeadersStartsAboveThem) {
  const std::string folder = FolderWithATable();
  {
    std::ofstream f(folder + qrCounterFileName, std::ios::binary | std::ios::trunc);
    // Eight bytes, low byte first, spell the number 1. The size is right and the file is new, so
    // it counts as valid and only its number lags behind.
    f.write("\x01\0\0\0\0\0\0\0", 8);
  }
  const TqrCounterInfo lagging = qrInspectCounter(folder, "qr1");
  ASSERT_EQ(lagging.File, TqrCounterInfo::Valid);
  ASSERT_EQ(lagging.FileNumber, 1u);
  ASSERT_GT(lagging.Scan, 1u);
  // For a valid file Number() gives the larger of the two, here the scan.
  EXPECT_EQ(lagging.Number(), lagging.Scan);

  Start();
  TqrServerSession* s2 = Session();
  TqrServerDatabase* d2 = Open(s2, dir.path);
  EXPECT_EQ(d2->Folder()->LoadedNumber(), lagging.Scan);
  // The folder is still open, so the file was mended by the open and not by a later close.
  EXPECT_GE(qrInspectCounter(folder, "qr1").FileNumber, lagging.Scan);
}

TEST_F(Sessions, CloseInactiveFoldersOptionFreesTheFolderWithItsLastDatabase) {
  engine->SetOptions(qrEngineOption(seoCloseInactiveFolders));
  TqrServerSession* s = Session();
  TqrServerDatabase* d = Open(s, dir.path);
  ASSERT_NE(d, nullptr);
  // With the option set, no call to CloseInactiveFolders is needed to bring the count to 0.
  TqrAbstractServerObject::SafeFree(d);
  EXPECT_EQ(engine->FolderCount(), 0u);
}

TEST_F(Sessions, CounterFileValidityDecidesBetweenFileAndScan) {
  const std::string folder = FolderWithATable();
  const TqrCounterInfo good = qrInspectCounter(folder, "qr1");
  ASSERT_EQ(good.File, TqrCounterInfo::Valid);
  EXPECT_GE(good.FileNumber, good.Scan);
  {
    std::ofstream f(folder + qrCounterFileName, std::ios::binary | std::ios::trunc);
    f << "123456789";  // 9 bytes: not a counter
  }
  TqrCounterInfo nine = qrInspectCounter(folder, "qr1");
  EXPECT_EQ(nine.File, TqrCounterInfo::Invalid);
  // An invalid file has no say, whatever number it may hold: the scan alone decides.
  EXPECT_EQ(nine.Number(), nine.Scan);
  // Older than a table file by more than 1000 packed units: stale.
  {
    std::ofstream f(folder + qrCounterFileName, std::ios::binary | std::ios::trunc);
    // A well-formed eight-byte counter holding 5, so that only its age can make it invalid.
    f.write("\x05\0\0\0\0\0\0\0", 8);
  }
  std::filesystem::last_write_time(folder + qrCounterFileName,
                                   std::filesystem::last_write_time(folder + "T.qr1") - std::chrono::hours(2));
  TqrCounterInfo stale = qrInspectCounter(folder, "qr1");
  EXPECT_EQ(stale.File, TqrCounterInfo::Invalid);
  // The next folder starts from the scan and the file holds more afterwards.
  Start();
  TqrServerSession* s2 = Session();
  TqrServerDatabase* d2 = Open(s2, dir.path);
  EXPECT_EQ(d2->Folder()->LoadedNumber(), stale.Scan);
  EXPECT_GT(qrInspectCounter(folder, "qr1").FileNumber, stale.Scan);
}

TEST_F(Sessions, ReadOnlyEngineReadsTablesWritesNoCounterAndRefusesChanges) {
  {
    TqrServerDatabase* w = Open(Session(), dir.path);
    ASSERT_EQ(w->TableBuild(false, "T", "", Dictionary().get(), tsPersistent, false), 0);
    // Closes the writable folder before the option is set, so the next open makes a new folder in
    // read-only mode.
    engine->ChangeState(qrcsInactive);
  }
  // With the file gone, finding one at the end could only mean that the read-only engine wrote it.
  std::filesystem::remove(dir.path + "/" + qrCounterFileName);
  engine->SetOptions(qrEngineOption(seoReadOnly));
  TqrServerSession* s = Session();
  TqrServerDatabase* d = Open(s, dir.path);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->Folder()->IsReadOnly());
  // The database was asked for as omReadWrite. The open succeeds but is lowered to read-only
  // instead of being refused.
  EXPECT_EQ(d->GetOpenMode(), omReadOnly);
  qrOwned<TqrServerDataDict> dict(qrNewItem<TqrServerDataDict>());
  EXPECT_EQ(d->TableGetDictionary("T", "", dict.get()), 0);
  EXPECT_EQ(d->TableBuild(false, "U", "", Dictionary().get(), tsPersistent, false), qrErrDatabaseReadOnly);
  EXPECT_EQ(d->TableDelete("T", ""), qrErrDatabaseReadOnly);
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/" + qrCounterFileName));
  // The folder's counter comes from the table headers.
  EXPECT_GT(d->Folder()->LoadedNumber(), 1u);
}

TEST(ServerCounter, PackedTimeOrdersLikeTheClock) {
  const int64_t t = 1700000000;
  EXPECT_LT(qrPackedFileTime(t), qrPackedFileTime(t + 3600));
  // Two seconds change only the low 16 bits here; the part above them stays the same.
  EXPECT_EQ(qrPackedFileTime(t) >> 16, qrPackedFileTime(t + 2) >> 16);
}

}  // namespace
}  // namespace qr::server_test
