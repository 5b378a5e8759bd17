/*
 * Drives a data module through starting its server, finding aliases, opening databases, naming and
 * checking tables, restructuring and rebuilding, with real files in temporary folders. Questions
 * and messages meant for the user land in the recorded prompts: shown collects their exact texts,
 * and answers supplies the replies, so it must be filled before the call that asks. Most tests
 * open a world first, give the module a definition procedure, add managed tables and then call one
 * module operation. Results are judged by the prompts, the trace list, the state of the tables and
 * the files on disk.
 */
#include "client/client_errors.h"
#include "client/qrdb.h"
#include "client/qrdb_query.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/storage_descriptors.h"
#include "foundation/platform_exceptions.h"
#include "framework/QRVXTabl.h"
#include "framework/uQuarlDM.h"
#include "framework/vxGauge.h"
#include "payroll/core/table_defs.h"
#include "startup/engine_startup.h"
#include "tests/framework/data_module_world.h"
#include "tests/framework/framework_test_support.h"
#include "transport/media/qrtwWinsockTransport.h"
#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

namespace data_module_test {

using framework_test::DataModuleWorld;
using framework_test::EnvironmentVariable;
using framework_test::RecordingPrompts;
using framework_test::TempFolder;
using FT = qr::TqrFieldType;

// Binary mode keeps carriage returns and raw bytes as they are. A file that cannot be opened gives
// an empty string and no error, so a caller that compares contents should first check that it read
// something.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The folder must exist already, and the stream closes at the end of
// the statement, so the text is in the file when the function returns.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A path that cannot be read gives -1, which equals no mode. The mask keeps the set-ID and sticky
// bits, so expecting 0700 also rules those out.
int ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The test tables' definitions: every ID gets Id:Int32 and Name:ShortString
// with `nameUnits` characters, indexed by Id.
vx::TableDefProcType SimpleDefinitions(int nameUnits = 30) {
  // The length is captured by value because the procedure outlives this call. The table ID, the
  // second dictionary and the mapper are ignored, which is why callers here can pass an empty ID
  // and null pointers.
  return [nameUnits](const std::string&, qr::TqrDataDictionary* program, qr::TqrDataDictionary*,
                     qr::TqrTableMapperDescriptor*) {
    qr::TqrFieldsDescriptor& f = *program->GetFieldsDescriptor();
    f.AddField("Id", "", FT::qrtInt32, 0, 0, false);
    f.AddField("Name", "", FT::qrtShortString, nameUnits, 0, false);
    qr::TqrIndexDescriptor* index = program->GetIndicesDescriptor()->AddIndex("idxId", 0, nullptr, nullptr, "", 0);
    // Key fields are given by number, and 0 is Id because it was added first; changing the order
    // of the AddField calls would index another column.
    static_cast<qr::TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  };
}

// A managed table with the persistent fields of the simple definitions.
vx::TQRVXTable& AddSimpleTable(DataModuleWorld& w, const std::string& component, const std::string& displayName) {
  vx::TQRVXTable& t = w.AddTable(component, displayName);
  // The dictionary is needed just long enough to make the persistent fields and is released on
  // return. It has the default 30 characters for Name, so a stored table made with another length
  // would not match it.
  qr::qrOwned<qr::TqrDataDictionary> layout(qr::qrNewDataDictionary());
  SimpleDefinitions()("", layout.get(), nullptr, nullptr);
  vx::AddPersistentFields(t, *layout);
  return t;
}

// Counts whole entries that match exactly, so a trace line with extra text behind the searched
// words is not counted.
int Count(const std::vector<std::string>& list, const std::string& entry) {
  return static_cast<int>(std::count(list.begin(), list.end(), entry));
}

class DataModule : public ::testing::Test {
 protected:
  // First among the members, so the engine's start-up entry is in place before the other members
  // and every module a test creates, and is taken away after them.
  qr::EngineStartup startup_{qr::Subsystem::Server};
  RecordingPrompts prompts;
  // The remembered server the no-tables question clears lives in a
  // settings folder of the test's own.
  TempFolder config{"qr-dm-config"};
  // The variables are declared after the folder whose path they use and are therefore undone
  // before it goes.
  EnvironmentVariable configHome{"XDG_CONFIG_HOME", config.Path()};
  // Points at a subfolder that is not created here, so settings installed on the machine cannot
  // change the results.
  EnvironmentVariable configDirs{"XDG_CONFIG_DIRS", config / "none"};
};

// The parameter is trimmed and compared without case, and an empty one means embedded. An unknown
// one raises, and the message quotes it with its blanks, as the " x " row shows.
TEST_F(DataModule, SetDBAppTypeReadsTheFirstParameter) {
  vx::TQuarlDM dm;
  struct Case {
    const char* param;
    uint8_t mode;
  } cases[] = {{" server ", vx::kAppServer}, {"Client", vx::kAppClient}, {"", vx::kAppEmbedded},
               {"SERVER", vx::kAppServer}};
  for (const Case& c : cases) EXPECT_EQ(dm.SetDBAppType(c.param), c.mode) << c.param;
  for (const char* bad : {"X", " x "}) {
    try {
      dm.SetDBAppType(bad);
      // Reached only when the call above did not throw.
      ADD_FAILURE() << bad;
    } catch (const qr::Exception& e) {
      EXPECT_EQ(e.Message(), "Unknown commandline parameter: \"" + std::string(bad) + "\"");
    }
  }
  // Four accepted and two rejected calls make six entries, so the trace is written before the
  // parameter is judged.
  EXPECT_EQ(Count(dm.TraceList, "SetDBAppType"), 6);
}

TEST_F(DataModule, IncludeTableHandlerTakesTheCompanysTablesOnly) {
  vx::TQuarlDM dm;
  dm.TablePrefix = "ABCS025";
  // The prefix is matched with case, so "abcs025W" is refused, and a name shorter than the prefix,
  // such as "ABCS02", does not match either.
  struct Case {
    const char* table;
    bool use;
  } cases[] = {{"ABCS025W", true}, {"abcs025W", false}, {"ABCS024W", false}, {"ABCS02", false}};
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so a handler that left the flag alone would
    // fail every row.
    bool use = !c.use;
    dm.qrBackupController1IncludeTable(c.table, use);
    EXPECT_EQ(use, c.use) << c.table;
  }
}

TEST_F(DataModule, RemoveTableNamesRemovesEveryLineOfATableWithoutCase) {
  qr::qrOwned<qr::TqrTable> a(qr::create<qr::TqrTable>(nullptr));
  a->SetTableName("ABCS025W");
  std::vector<std::string> list = {"abcs025w", "ABCS025P", "ABCS025W"};
  // The table object is needed only for its name; it is neither opened nor attached to a database.
  // Both spellings of the name go, and the other table's line stays.
  vx::TQuarlDM::RemoveTableNames(list, {a.get()});
  EXPECT_EQ(list, std::vector<std::string>{"ABCS025P"});
}

// The alias files where the server programs look: the alias file wins over
// the settings file, whose aliases serve only when there is no alias file.
TEST_F(DataModule, AliasesComeFromTheAliasFileElseTheSettingsFile) {
  TempFolder data("qr-dm-alias-data");
  // The folder must be there first, since writing a file does not create it.
  std::filesystem::create_directories(config / "QuarlDB2");
  const std::string init = config / "QuarlDB2/qrServer.init";
  const std::string settings = config / "QuarlDB2/qrServer.qrdbworksettings";
  // The alias list is itself written as name=path with a closing semicolon, so this line holds two
  // equals signs and only the first one ends the key.
  WriteFile(settings, "[qrServerEngine1_AliasHandler]\nAliases_Value=Solvenda=" + data.Path() + ";\n");
  {
    // Lives in a block of its own so that this server is gone before the alias file is written and
    // a second module starts from the new files.
    vx::TQuarlDM dm;
    ASSERT_TRUE(dm.StartServer("Payroll", "TestServer"));
    ASSERT_TRUE(dm.OpenDatabase("Solvenda")) << (prompts.shown.empty() ? "" : prompts.shown.back());
    EXPECT_EQ(dm.ConnectedTo, "Embedded local server");
    EXPECT_EQ(dm.VersionText, "Connected to DB Server Version: 2.0705\rClient: 2.0705 Linux [WrenCrypt]");
    EXPECT_EQ(dm.GetAliasDir(*dm.qrRemoteSE, "Solvenda"), data.Path());
    EXPECT_EQ(dm.GetAliasDir(*dm.qrRemoteSE, "Nothing"), "");
    // A file without the engine's settings leaves the data module's.
    EXPECT_EQ(dm.qrServerEngine1->GetOptions(),
              qr::qrEngineOption(qr::seoCloseInactiveFolders) | qr::qrEngineOption(qr::seoCloseInactiveTables));
  }
  // An alias file without the alias: the settings file is not read.
  const std::string initText = "; aliases of the payroll\n[Aliases]\nOther=" + data.Path() + "\r\n";
  WriteFile(init, initText);
  vx::TQuarlDM dm;
  ASSERT_TRUE(dm.StartServer("Payroll", "TestServer"));
  // The settings file written above still names Solvenda, so this failure proves that the presence
  // of an alias file is enough to keep the settings from being read.
  EXPECT_FALSE(dm.OpenDatabase("Solvenda"));
  EXPECT_EQ(prompts.shown, std::vector<std::string>{
                               "message: On connecting to the database:\r\rError no: 10014 Unknown database. The "
                               "\"Solvenda\" alias does not exist.\r\rPlease re-run the installation and select a "
                               "proper data folder."});
  EXPECT_FALSE(dm.qrRemoteDB->GetActive());
  // The alias that the file does hold was loaded, so the failure concerns the missing name and not
  // the reading of the file.
  EXPECT_EQ(dm.GetAliasDir(*dm.qrRemoteSE, "Other"), data.Path());
  EXPECT_EQ(Count(dm.TraceList, "AliasFromFile"), 1);
  // Written back as the INI file writes (LF line ends), holding what it held.
  const std::string back = ReadFile(init);
  EXPECT_NE(back.find("; aliases of the payroll\n"), std::string::npos) << back;
  EXPECT_NE(back.find("[Aliases]\nOther=" + data.Path() + "\n"), std::string::npos) << back;
  EXPECT_EQ(back.find('\r'), std::string::npos);
}

// The settings file is read whole, before the engine starts (the engine
// takes its own settings only while inactive): the engine's settings and
// its aliases.  The server name stays the program's, and the SQL engine is
// still attached.
TEST_F(DataModule, TheSettingsFileIsReadWholeBeforeTheEngineStarts) {
  // Must exist before the module starts, because the SQL engine is attached only when the start-up
  // list holds it.
  qr::EngineStartup sqlRow(qr::Subsystem::SqlEngine);
  TempFolder data("qr-dm-settings-data");
  TempFolder temp("qr-dm-settings-temp");
  std::filesystem::create_directories(config / "QuarlDB2");
  // Every value differs from what the module would have without the file, so each check below
  // shows where its value came from. The server name is wrong on purpose: the name passed to
  // StartServer has to win.
  WriteFile(config / "QuarlDB2/qrServer.qrdbworksettings",
            "[qrServerEngine1]\nServerName_Value=FromTheFile\nMaxRAM_Value=64\nTempStorePath_Value=" + temp.Path() +
                "\nOptionsCount_Value=1\nOptions1_Value=seoCloseInactiveTables\nActive_Value=True\n"
                "[qrServerEngine1_AliasHandler]\nAliases_Value=Solvenda=" +
                data.Path() + ";\n");
  vx::TQuarlDM dm;
  ASSERT_TRUE(dm.StartServer("Payroll", "TestServer"));
  EXPECT_EQ(dm.qrServerEngine1->GetMaxRAM(), 64);
  EXPECT_EQ(dm.qrServerEngine1->GetTempStorePath(), temp.Path());
  // The option in the file replaces the module's own pair and is not added to it: closing inactive
  // folders is off afterwards.
  EXPECT_EQ(dm.qrServerEngine1->GetOptions(), qr::qrEngineOption(qr::seoCloseInactiveTables));
  EXPECT_EQ(dm.qrServerEngine1->GetServerName(), "TestServer");
  EXPECT_EQ(dm.qrServerEngine1->State(), qr::qrcsStarted);
  ASSERT_TRUE(dm.OpenDatabase("Solvenda")) << (prompts.shown.empty() ? "" : prompts.shown.back());
  EXPECT_EQ(dm.GetAliasDir(*dm.qrRemoteSE, "Solvenda"), data.Path());
  EXPECT_NE(dm.qrServerEngine1->GetSqlEngine(), nullptr);
}

// The program's statements, SQL filters and CHECK rules run on the SQL
// engine the data module attaches when the engine's start-up list holds it;
// without it a statement answers 12289 ("An SQL Engine is required").
TEST_F(DataModule, StatementsAndSqlFiltersRunOnTheAttachedSqlEngine) {
  for (const bool withSql : {true, false}) {
    SCOPED_TRACE(withSql ? "with the SQL engine's row" : "without it");
    // The entry exists in the first pass only. It is declared before the world, so it is destroyed
    // after it and outlives the server that uses it.
    std::optional<qr::EngineStartup> sqlRow;
    if (withSql) sqlRow.emplace(qr::Subsystem::SqlEngine);
    DataModuleWorld w("qr-dm-sql");
    ASSERT_TRUE(w.Open());
    EXPECT_EQ(w.dm.qrSqlEngine1 != nullptr, withSql);
    qr::qrOwned<qr::TqrDataDictionary> dict(qr::qrNewDataDictionary());
    dict->GetFieldsDescriptor()->AddField("Id", "", FT::qrtInt32, 0, 0, false);
    w.dm.qrRemoteDB->CreateTable(false, "ABCS025W", 0, dict.get(), "");
    qr::qrOwned<qr::TqrTable> workers(qr::create<qr::TqrTable>(nullptr));
    workers->SetDatabase(w.dm.qrRemoteDB.get());
    workers->SetTableName("ABCS025W");
    workers->Open();
    for (int id : {1, 2, 3}) {
      workers->Append();
      workers->FieldByName("Id")->SetAsInteger(id);
      workers->Post();
    }
    workers->Close();
    qr::qrOwned<qr::TqrQuery> count(qr::create<qr::TqrQuery>(nullptr));
    count->SetDatabase(w.dm.qrRemoteDB.get());
    count->SetSQLText("SELECT COUNT(*) FROM ABCS025W");
    // Stays 0 when the query opens, so one comparison after the try block serves both passes and
    // also catches a query that wrongly succeeds.
    int32_t code = 0;
    try {
      count->Open();
      EXPECT_EQ(count->Fields(0)->AsInteger(), 3);
    } catch (const qr::EqrDatabaseError& e) {
      code = e.ErrorCode;
    }
    EXPECT_EQ(code, withSql ? 0 : 12289);
    count->Close();
    // The filter part needs the SQL engine, so the second pass ends here.
    if (!withSql) continue;
    workers->SetFilterType(qr::ftSqlWhere);
    workers->SetFilter("Id > 1");
    workers->SetFiltered(true);
    workers->Open();
    std::string ids;
    // Joins the IDs of the visible records in the order they are read; of 1, 2 and 3 the filter
    // "Id > 1" leaves "23".
    for (workers->First(); !workers->Eof(); workers->Next()) ids += workers->FieldByName("Id")->AsString();
    EXPECT_EQ(ids, "23");
    workers->Close();
  }
}

TEST_F(DataModule, AnAliasOnAMissingFolderNamesTheFolder) {
  DataModuleWorld w("qr-dm-nofolder");
  const std::string missing = w.folder / "gone";
  // Supplies the alias directly in place of any file. The path is captured by value because the
  // module keeps the function, and the result of adding is dropped since the missing folder is
  // expected to show when the database opens.
  w.dm.LoadAliases = [missing](qr::TqrServerEngine& engine) {
    (void)engine.GetAliasHandler()->Add("Solvenda", missing);
  };
  EXPECT_FALSE(w.Open());
  EXPECT_EQ(prompts.shown, std::vector<std::string>{
                               "message: On connecting to the database:\r\rError no: 10018 The alias references a "
                               "directory that does not exist.\rSolvenda points to " +
                               missing});
}

// Covers both places the private folder can be: under XDG_RUNTIME_DIR when that is set, else under
// a run folder in XDG_CACHE_HOME. Each folder the module makes on the way must be open to its
// owner alone.
TEST_F(DataModule, PrepareLocalDBMakesAPrivateFolderPerUser) {
  TempFolder runtime("qr-dm-runtime");
  {
    // Set before the world is created and undone at the end of the block, so the second half
    // starts without it.
    EnvironmentVariable env("XDG_RUNTIME_DIR", runtime.Path());
    DataModuleWorld w("qr-dm-local");
    ASSERT_TRUE(w.Open());
    ASSERT_TRUE(w.dm.PrepareLocalDB());
    EXPECT_EQ(ModeOf(runtime / "Wrenware"), 0700);
    EXPECT_EQ(ModeOf(runtime / "Wrenware/Solvenda"), 0700);
    EXPECT_TRUE(w.dm.qrLocalDB->GetActive());
    EXPECT_EQ(w.dm.qrLocalDB->AliasPath(), runtime / "Wrenware/Solvenda");
    w.dm.CloseLocalDB();
    EXPECT_FALSE(w.dm.qrLocalDB->GetActive());
  }
  // The empty optional removes the variable for the rest of the test, whatever the machine had
  // set.
  EnvironmentVariable noRuntime("XDG_RUNTIME_DIR", std::nullopt);
  EnvironmentVariable cache("XDG_CACHE_HOME", runtime / "cache");
  // The path ends in a slash, so a name can be appended to it directly.
  EXPECT_EQ(vx::GetTempFolder(), runtime / "cache/Wrenware/run/");
  DataModuleWorld w("qr-dm-local2");
  ASSERT_TRUE(w.Open());
  ASSERT_TRUE(w.dm.PrepareLocalDB());
  // Neither the cache folder nor anything below it exists beforehand, so the module has to create
  // the whole path and still give the inner folders mode 0700.
  EXPECT_EQ(ModeOf(runtime / "cache/Wrenware/run/Solvenda"), 0700);
  EXPECT_EQ(ModeOf(runtime / "cache/Wrenware/run"), 0700);
}

TEST_F(DataModule, ServerModeReportsAPortAnotherProgramHolds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at the bind. That keeps the test from
  // depending on a fixed port number.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The socket listens and is not just bound, because on Linux a listening socket keeps the port
  // from others even if they ask to reuse the address.
  ASSERT_EQ(::listen(fd, 1), 0);
  // Reads back the port the kernel chose, which the transport is then told to use.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  {
    vx::TQuarlDM dm;
    dm.DBAppType = vx::kAppServer;
    dm.qrWinsockTransport1->Port = ntohs(address.sin_port);
    // The same loopback address as the socket above, so the two really collide.
    dm.qrWinsockTransport1->ListenAddresses = {"127.0.0.1"};
    EXPECT_FALSE(dm.StartServer("Payroll", "TestServer"));
    EXPECT_EQ(prompts.shown, std::vector<std::string>{"message: On activating server's TCP/IP transport:\rError no: "
                                                      "10048 Another server is already using this IP address and "
                                                      "port."});
    EXPECT_EQ(dm.ServerAddress, "");
  }
  ::close(fd);
}

TEST_F(DataModule, ANewPrefixCreatesEveryTableOnYesAndChecksOnce) {
  DataModuleWorld w("qr-dm-newyear");
  w.dm.TableDefProc = SimpleDefinitions();
  ASSERT_TRUE(w.Open());
  vx::TQRVXTable& a = AddSimpleTable(w, "tblA", "Alpha");
  vx::TQRVXTable& b = AddSimpleTable(w, "tblB", "Beta");
  w.dm.TablePrefix = "ABCS025";
  prompts.answers = {true};
  // Counts how often the program's own check is run, which should happen just once for a prefix.
  int userChecks = 0;
  // Both calls must pass the same arguments, so that the second differs only in the prefix having
  // been checked. Tables and IDs are paired by position: the first table gets "A", the second "B".
  auto assign = [&] {
    w.dm.DBAssignNames2Tables(*w.module, *w.dm.qrRemoteDB, {&a, &b}, {"A", "B"}, "Create them?",
                              [&] { ++userChecks; }, nullptr);
  };
  assign();
  // Neither table exists, so the module asks about a new year instead of listing damaged tables.
  // The text passed by the caller ends the question.
  EXPECT_EQ(prompts.shown, std::vector<std::string>{"confirm: Did you select the right company, office and "
                                                    "year?\rThis warning is expected when the tables of a new "
                                                    "company year are being created.\r\rCreate them?"});
  EXPECT_EQ(w.dm.TableNames, (std::vector<std::string>{"ABCS025A", "ABCS025B"}));
  EXPECT_TRUE(w.dm.qrRemoteDB->TableExists("ABCS025A", ""));
  EXPECT_TRUE(w.dm.qrRemoteDB->TableExists("ABCS025B", ""));
  EXPECT_EQ(userChecks, 1);
  // This remembered prefix is what lets the second call skip the check.
  EXPECT_EQ(w.dm.LastCheckedPrefix, "ABCS025");
  // The same prefix again: no check and no user check, but the tables are
  // named even when they lost their names or carry another year's.
  a.SetTableName("");
  b.SetTableName("ABCS024B");
  assign();
  EXPECT_EQ(a.TableName(), "ABCS025A");
  EXPECT_EQ(b.TableName(), "ABCS025B");
  EXPECT_EQ(prompts.shown.size(), 1u);
  EXPECT_EQ(userChecks, 1);
  // The check is entered on both calls, but the next line shows that it ran to the end once: the
  // second entry leaves early.
  EXPECT_EQ(Count(w.dm.TraceList, "DBCheckTables"), 2);
  EXPECT_EQ(Count(w.dm.TraceList, "UserTableCheck.End"), 1);
  w.dm.OpenAllTables(*w.module, *w.dm.qrRemoteDB);
  // Opening finds the created tables in agreement with the definitions and the persistent fields,
  // so no further prompt appears.
  EXPECT_TRUE(a.Active() && b.Active());
  EXPECT_EQ(prompts.shown.size(), 1u) << prompts.shown.back();
}

TEST_F(DataModule, NoToTheNewPrefixQuestionAbortsWithoutATable) {
  DataModuleWorld w("qr-dm-refuse");
  w.dm.TableDefProc = SimpleDefinitions();
  ASSERT_TRUE(w.Open());
  vx::TQRVXTable& a = AddSimpleTable(w, "tblA", "Alpha");
  w.dm.TablePrefix = "ABCS025";
  prompts.answers = {false};
  // Refusing ends in EAbort, so the code after the assignment does not run with tables that are
  // not there.
  EXPECT_THROW(w.dm.DBAssignNames2Tables(*w.module, *w.dm.qrRemoteDB, {&a}, {"A"}, "", nullptr, nullptr), qr::EAbort);
  // The database is closed again, no table file is left, and the prefix is not remembered, so a
  // new attempt would ask again.
  EXPECT_FALSE(w.dm.qrRemoteDB->GetActive());
  EXPECT_FALSE(std::filesystem::exists(w.folder / "ABCS025A.qr1"));
  EXPECT_EQ(w.dm.LastCheckedPrefix, "");
}

TEST_F(DataModule, AMissingTableIsListedRestoredOnYesAndCreatedWhenOpened) {
  DataModuleWorld w("qr-dm-damaged");
  w.dm.TableDefProc = SimpleDefinitions();
  ASSERT_TRUE(w.Open());
  vx::TQRVXTable& a = AddSimpleTable(w, "tblA", "Alpha");
  vx::TQRVXTable& b = AddSimpleTable(w, "tblB", "Beta");
  // Only the first of the two tables is made. With part of the set present the module speaks of
  // damage and offers a restore, not the new-year question.
  a.SetTableName("ABCS025A");
  ASSERT_TRUE(w.dm.SafeCreateTable(*w.dm.qrRemoteDB, a));
  w.dm.TablePrefix = "ABCS025";
  prompts.answers = {true};
  int restores = 0;
  w.dm.DBAssignNames2Tables(*w.module, *w.dm.qrRemoteDB, {&a, &b}, {"A", "B"}, "", nullptr, [&] { ++restores; });
  EXPECT_EQ(restores, 1);
  ASSERT_EQ(prompts.shown.size(), 1u);
  EXPECT_EQ(prompts.shown[0],
            "confirm: The following table(s) is (are) damaged\ror do(es) not exist:\r\rABCS025B Beta\r\r\r\rSelect "
            "YES to restore a previous backup,\ror NO to quit program to investigate.");
  w.dm.OpenAllTables(*w.module, *w.dm.qrRemoteDB);
  // This is a message and not a question, so it takes no reply from answers; the table is created
  // and then opened.
  EXPECT_EQ(prompts.shown.back(), "message: Table ABCS025B does not exist.\rClick OK to create it.");
  EXPECT_TRUE(a.Active() && b.Active());
}

// The worker table as an older program made it, without "ExactHourFee",
// holding one worker.
void MakeOldWorkerTable(qr::TqrDatabase& db, const std::string& name) {
  qr::qrOwned<qr::TqrDataDictionary> d(qr::qrNewDataDictionary());
  payroll::DefinePayrollTable("W", d.get(), nullptr, nullptr);
  qr::TqrFieldsDescriptor& f = *d->GetFieldsDescriptor();
  // Starting from the current definition and removing one field keeps the old table equal in
  // everything else, so this field is the one reason to restructure. The field is looked up by
  // name because its number depends on the definition.
  f.RemoveField(f.GetFieldIndex("ExactHourFee"));
  db.CreateTable(false, name, 0, d.get(), "");
  qr::qrOwned<qr::TqrTable> t(qr::create<qr::TqrTable>(nullptr));
  t->SetDatabase(&db);
  t->SetTableName(name);
  t->Open();
  t->Append();
  t->FieldByName("Ref")->SetAsString("001");
  t->FieldByName("FamilyName")->SetAsString("DIALLO");
  t->FieldByName("StartedDate")->SetAsVariant(qr::Variant::FromDateTime(45000));
  std::vector<uint8_t> salary(96);
  // Multiplying by 7 and keeping the low byte gives 96 different values, for example 3 at position
  // 37 (259 - 256). A shifted, swapped or shortened copy would therefore show.
  for (size_t i = 0; i < salary.size(); ++i) salary[i] = static_cast<uint8_t>(i * 7);
  t->FieldByName("BaseSalary")->SetAsVariant(qr::Variant::FromBytes(salary));
  t->Post();
  t->Close();
}

// Every field's bytes in the first record of the table ("NULL" for null).
std::map<std::string, std::string> FirstRecord(qr::TqrTable& t) {
  std::map<std::string, std::string> values;
  t.First();
  for (int32_t i = 0; i < t.FieldCount(); ++i) {
    const qr::TField* f = t.Fields(i);
    // Zero-filled, so bytes that GetData leaves alone are the same in every reading and cannot
    // cause a false difference.
    std::string bytes(static_cast<size_t>(t.FieldBufferSize(f)), '\0');
    values[f->FieldName] = f->GetData(bytes.data()) ? bytes : "NULL";
  }
  return values;
}

// Holds a world whose worker table was stored by an older program while the module and the managed
// table use the current definition. SetUp leaves that table closed, so each test chooses the reply
// and then triggers the mismatch by opening it.
class Restructure : public DataModule {
 protected:
  DataModuleWorld w{"qr-dm-restructure"};
  vx::TQRVXTable* worker = nullptr;
  std::map<std::string, std::string> before;
  const std::string question =
      "confirm: Table definition for KXQS024W has changed.\rThis is often required after a program update.\r\rClick "
      "Yes to restructure, No to abort.";

  void SetUp() override {
    w.dm.TableDefProc = payroll::DefinePayrollTable;
    ASSERT_TRUE(w.Open());
    MakeOldWorkerTable(*w.dm.qrRemoteDB, "KXQS024W");
    // The old record is read through a table object of its own, without persistent fields, and
    // closed again before the managed table takes the same name.
    qr::qrOwned<qr::TqrTable> old(qr::create<qr::TqrTable>(nullptr));
    old->SetDatabase(w.dm.qrRemoteDB.get());
    old->SetTableName("KXQS024W");
    old->Open();
    before = FirstRecord(*old);
    old->Close();
    worker = &w.AddTable("tblWorker", "Tableau salari\xc3\xa9");
    worker->SetTableName("KXQS024W");
    qr::qrOwned<qr::TqrDataDictionary> layout(qr::qrNewDataDictionary());
    // The current layout includes the field the stored table lacks, so the managed table can open
    // properly only after restructuring.
    payroll::DefinePayrollTable("W", layout.get(), nullptr, nullptr);
    vx::AddPersistentFields(*worker, *layout);
  }
};

TEST_F(Restructure, YesRestructuresKeepingEveryOtherValue) {
  prompts.answers = {true};
  ASSERT_TRUE(w.dm.SafeOpenTable(*w.dm.qrRemoteDB, *worker));
  EXPECT_EQ(prompts.shown, std::vector<std::string>{question});
  const std::map<std::string, std::string> after = FirstRecord(*worker);
  EXPECT_TRUE(worker->FieldByName("ExactHourFee")->IsNull());
  EXPECT_EQ(worker->FieldByName("FamilyName")->AsString(), "DIALLO");
  // Looks up each old field by name, so a moved column is fine, while a lost one makes at() throw
  // and fails the test.
  for (const auto& [name, value] : before) EXPECT_EQ(after.at(name), value) << name;
  // Exactly one more field than before, so nothing else was added along with the new column.
  EXPECT_EQ(after.size(), before.size() + 1);
  // The stored definition agrees now: the next open asks nothing.
  worker->Close();
  // Emptied so that the check below sees just the prompts of the second open.
  prompts.shown.clear();
  ASSERT_TRUE(w.dm.SafeOpenTable(*w.dm.qrRemoteDB, *worker));
  EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(Restructure, NoAbortsAndLeavesTheFileAsItWas) {
  const std::string file = w.folder / "KXQS024W.qr1";
  const std::string bytes = ReadFile(file);
  // An unreadable file would give two empty strings and make the final comparison pass for
  // nothing.
  ASSERT_FALSE(bytes.empty());
  prompts.answers = {false};
  EXPECT_THROW(w.dm.SafeOpenTable(*w.dm.qrRemoteDB, *worker), qr::EAbort);
  EXPECT_EQ(prompts.shown, std::vector<std::string>{question});
  EXPECT_FALSE(worker->Active());
  // Compared as a truth value so that a failure does not print the whole binary file.
  EXPECT_TRUE(ReadFile(file) == bytes);
}

TEST_F(DataModule, APersistentFieldShorterThanItsColumnStopsTheOpen) {
  DataModuleWorld w("qr-dm-persistent");
  w.dm.TableDefProc = SimpleDefinitions(30);
  ASSERT_TRUE(w.Open());
  vx::TQRVXTable& t = w.AddTable("tblTest", "Test");
  t.SetTableName("ABCS025T");
  ASSERT_TRUE(w.dm.SafeCreateTable(*w.dm.qrRemoteDB, t));
  qr::qrOwned<qr::TqrDataDictionary> layout(qr::qrNewDataDictionary());
  // The table was created with 30 characters for Name, while the program's field has 20. Such a
  // field could not hold every stored value, so the open is given up instead of offering to
  // restructure.
  SimpleDefinitions(20)("T", layout.get(), nullptr, nullptr);
  vx::AddPersistentFields(t, *layout);
  EXPECT_THROW(w.dm.SafeOpenTable(*w.dm.qrRemoteDB, t), qr::EAbort);
  EXPECT_EQ(prompts.shown, std::vector<std::string>{"message: Persistent field size mismatch for tblTest Def=30 app= "
                                                    "20 field Name in ABCS025T"});
  EXPECT_FALSE(t.Active());
}

// A missing persistent field is reported but does not stop the open, unlike the wrong field size
// in the test before.
TEST_F(DataModule, FewerPersistentFieldsThanColumnsAreReportedAndTheTableOpens) {
  DataModuleWorld w("qr-dm-fewer");
  w.dm.TableDefProc = SimpleDefinitions(30);
  ASSERT_TRUE(w.Open());
  vx::TQRVXTable& t = w.AddTable("tblTest", "Test");
  t.SetTableName("ABCS025T");
  ASSERT_TRUE(w.dm.SafeCreateTable(*w.dm.qrRemoteDB, t));
  // Handed to the table by AddField and not released here. It covers one of the two stored
  // columns, which gives the counts 1 and 2 in the message.
  auto* id = qr::create<qr::TField>(nullptr);
  id->FieldName = "Id";
  id->DataType = qr::ftInteger;
  t.AddField(id);
  ASSERT_TRUE(w.dm.SafeOpenTable(*w.dm.qrRemoteDB, t));
  EXPECT_EQ(prompts.shown, std::vector<std::string>{"message: Persistent field count mismatch in tblTest\r"
                                                    "Application requires 1 but table has 2"});
  EXPECT_TRUE(t.Active());
}

// Each row changes one thing in a copy of the program's dictionary. The block size may differ
// without consequence, while fields, index keys, uniqueness and encryption must agree.
TEST_F(DataModule, CompareDictsDecidesByWhatTheProgramFixes) {
  vx::TQuarlDM dm;
  qr::qrOwned<qr::TqrDataDictionary> program(qr::qrNewDataDictionary());
  payroll::DefinePayrollTable("R", program.get(), nullptr, nullptr);
  struct Case {
    const char* what;
    std::function<void(qr::TqrDataDictionary&)> change;
    bool agree;
  } cases[] = {
      {"nothing", [](qr::TqrDataDictionary&) {}, true},
      {"the file's block size", [](qr::TqrDataDictionary& d) { d.GetFilesDescriptor()->GetFile(0)->SetBlockSize(3); },
       true},
      {"a field's size",
       [](qr::TqrDataDictionary& d) {
         qr::TqrFieldDescriptor& f = *d.GetFieldsDescriptor()->GetField(1);
         // One unit more is the smallest size difference, so the comparison has to be exact and
         // may not merely ask for enough room.
         f.fdUnits += 1;
       },
       false},
      {"a field's name", [](qr::TqrDataDictionary& d) { d.GetFieldsDescriptor()->GetField(1)->SetName("Other"); },
       false},
      {"an index's key field",
       [](qr::TqrDataDictionary& d) {
         auto* key = static_cast<qr::TqrCompKeyDescriptor*>(d.GetIndicesDescriptor()->GetIndex(1)->GetKeyDescriptor());
         key->AddKeyField(0);
       },
       false},
      {"a field more", [](qr::TqrDataDictionary& d) { d.GetFieldsDescriptor()->AddField("More", "", FT::qrtInt32, 0, 0, false); },
       false},
      {"an index's uniqueness",
       [](qr::TqrDataDictionary& d) {
         qr::TqrIndexDescriptor& i = *d.GetIndicesDescriptor()->GetIndex(1);
         // Flips between 0 and 2 depending on the present setting, so the row differs from the
         // program whichever way the definition has it.
         i.SetDuplicates(i.GetDuplicates() == 0 ? 2 : 0);
       },
       false},
      {"the encryption", [](qr::TqrDataDictionary& d) { d.SetEncryptionEngine(""); }, false},
  };
  for (const Case& c : cases) {
    qr::qrOwned<qr::TqrDataDictionary> stored(qr::qrNewDataDictionary());
    // A fresh copy for every row keeps one row's change from leaking into the next.
    stored->Assign(*program);
    c.change(*stored);
    EXPECT_EQ(dm.CompareDicts(stored.get(), program.get()), c.agree) << c.what;
  }
  // Disagreement is reported through the result alone; the null dictionary below is what brings up
  // a message.
  EXPECT_TRUE(prompts.shown.empty());
  EXPECT_FALSE(dm.CompareDicts(nullptr, program.get()));
  EXPECT_EQ(prompts.shown, std::vector<std::string>{"message: Comparedicts: Datadictionary = NIL!!"});
}

// The gauge's bar positions as RebuildAllTables sets them.
class GaugeRecorder : public vx::ProgressSink {
 public:
  GaugeRecorder() : previous_(vx::SetProgressSink(this)) {}
  ~GaugeRecorder() override { vx::SetProgressSink(previous_); }
  void GaugeStart(const std::string& caption) override { lines.push_back("gauge: " + caption); }
  bool GaugeUpdate(const std::string& text, int position) override {
    lines.push_back("gauge: " + text);
    positions.push_back(position);
    return false;
  }
  void RebuildStart(const std::string& caption) override { lines.push_back("rebuild: " + caption); }
  bool RebuildStatus(const vx::TaskProgress&, const std::string& text) override {
    // Overwrites instead of adding to the lines, so the indexes the test uses do not depend on how
    // often the status is reported.
    last = text;
    return false;
  }
  std::vector<std::string> lines;
  std::vector<int> positions;
  std::string last;

 private:
  // Declared last, so the lists already exist when its initializer installs this object as the
  // sink.
  vx::ProgressSink* previous_;
};

TEST_F(DataModule, RebuildAllTablesPacksEachManagedTableWithItsBar) {
  // One table and several are both tried because the bar is placed differently: a single table
  // gives position 0, three give 0, 0 and 50.
  for (int count : {1, 3}) {
    DataModuleWorld w("qr-dm-rebuild" + std::to_string(count));
    w.dm.TableDefProc = SimpleDefinitions();
    ASSERT_TRUE(w.Open());
    std::vector<vx::TQRVXTable*> tables;
    for (int i = 0; i < count; ++i) {
      const std::string id(1, static_cast<char>('A' + i));
      vx::TQRVXTable& t = w.AddTable("tbl" + id, "Table " + id);
      t.SetTableName("ABCS025" + id);
      ASSERT_TRUE(w.dm.SafeCreateTable(*w.dm.qrRemoteDB, t));
      tables.push_back(&t);
    }
    // Left open with three records while the rebuild runs, so the checks at the end show that the
    // table is open again and has lost none of them.
    tables[0]->Open();
    for (int i = 1; i <= 3; ++i) {
      tables[0]->Append();
      tables[0]->FieldByName("Id")->SetAsInteger(i);
      tables[0]->Post();
    }
    // Created after the tables are set up, so it records only what the rebuild reports.
    GaugeRecorder gauge;
    prompts.shown.clear();
    w.dm.RebuildAllTables(*w.dm.qrRemoteDB);
    EXPECT_EQ(gauge.lines.front(), "gauge: Repacking tables / Rebuilding indexes.");
    EXPECT_EQ(gauge.lines[1], "gauge: Now processing - Table A");
    EXPECT_EQ(gauge.lines[2], "rebuild: Reindexing and packing  Table ABCS025A");
    // One table keeps the bar at 0; the first of several would stand below 0.
    EXPECT_EQ(gauge.positions, (count == 1 ? std::vector<int>{0} : std::vector<int>{0, 0, 50}));
    EXPECT_EQ(prompts.shown,
              std::vector<std::string>{"info: Reindexing and packing table successfully completed"});
    EXPECT_TRUE(tables[0]->Active());
    EXPECT_EQ(tables[0]->GetRecordCount(), 3);
    EXPECT_EQ(Count(w.dm.TraceList, "DBRebuildTable tblA - ABCS025A"), 1);
  }
}

}  // namespace data_module_test
