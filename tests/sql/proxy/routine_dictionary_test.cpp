// The stored-routine dictionary of a database proxy on the in-memory and the
// server engine: its four routine tables, the add, find, list, load and drop
// operations, its failures, its disabled and read-only states, and the
// meta-tables that list what it holds.
#include "foundation/qrllErrors.h"
#include "foundation/qrllWideString.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/proxy/sql_routine_dictionary.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrsqlViews.h"
#include "sql/tree/statement_blocks.h"
#include "tests/sql/proxy/proxy_helpers.h"
#include "tests/sql/proxy/server_host_helpers.h"
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

using K = TqrSqlRoutineKind;
// Tests also turn a kind into an index with static_cast<int> to pick an expected text, so those
// arrays list their texts in this same order: function, procedure, view, trigger.
const K kKinds[] = {K::Function, K::Procedure, K::View, K::Trigger};

// The message of what `f` raises ("" when nothing), with its code.
template <class F>
std::string Raised(F f, int32_t* code = nullptr) {
  // Only EqrBaseException is caught; anything else leaves the helper and fails the test. `code` is
  // written only when something is raised, so a caller that reads it sets it to 0 first.
  try {
    f();
  } catch (const EqrBaseException& e) {
    if (code) *code = e.GetErrorCode();
    return e.GetErrorText();
  }
  return "";
}

// Values go in by position and may stop early: three values for a five-field table fill fields 0
// to 2 and leave the last two as InitRecord set them.
void Insert(TqrSqlTableProxy& t, const std::vector<Variant>& values) {
  t.InitRecord();
  for (size_t i = 0; i < values.size(); ++i) t.FieldAt(static_cast<int32_t>(i))->SetValue(values[i], false, true);
  t.InsertRecord();
}

// The dictionary's lock for one test step.
struct Locked {
  // Must be a named local, since a temporary would unlock at the end of its own statement. The
  // destructor also unlocks when an ASSERT returns early or an exception passes through. It keeps
  // a reference, so the dictionary has to outlive it.
  explicit Locked(TqrSqlPSMDictionary& d) : d(d) { d.Lock(); }
  ~Locked() { d.Unlock(); }
  TqrSqlPSMDictionary& d;
};

// Every test runs once per engine. `server` is null on the in-memory engine, and the tests branch
// on that where the engines differ. Store and Names take the dictionary's lock themselves, so the
// tests call them before taking a lock of their own on the same dictionary.
class RoutineDictionaryTest : public EngineProxyTest {
 protected:
  TqrAbstractSession* Session() { return server ? server->Session() : memory->Session(); }
  // The in-memory path repeats the default of MemoryHostDatabase's constructor; change the two
  // together, or a second open would name another folder.
  std::string Path() { return server ? server->Folder() : "/mem/db"; }
  // Opens a further database on the folder the fixture already uses. A failed open is only
  // recorded here, so callers assert on the pointer before using it. They give it back with
  // SafeFree, after every proxy made on it is gone.
  TqrAbstractDatabase* OpenDatabase(TqrOpenMode mode) {
    TqrAbstractDatabase* d = nullptr;
    EXPECT_EQ(Session()->DatabaseOpen(d, "Path", Path(), nullptr, mode, smShared, 10000), 0);
    return d;
  }

  // Stores the first statement of `sql` as the dictionary's add operations
  // do: add begin, the tree into the stream, add end.
  static void Store(TqrSqlPSMDictionary& d, const std::string& sql) {
    // Declared before `batch`, so the token list is destroyed after the tree that was parsed along
    // with it.
    std::unique_ptr<TTokenList> tokens;
    qrOwned<TqrSqlBlock> batch =
        qrSqlParseText(std::make_shared<const std::u16string>(qrUtf8ToWide(sql)), tokens);
    TqrSqlRootNode* st = batch->Statement(0);
    // Function is the starting value, so the first branch below leaves the kind alone; `target`
    // stays empty for everything but a trigger.
    K kind = K::Function;
    std::string name, target;
    std::u16string description, source;
    if (auto* f = dynamic_cast<TqrSqlCREATEFUNC*>(st)) {
      name = f->Name.Get(), description = f->Description, source = f->SourceText;
    } else if (auto* p = dynamic_cast<TqrSqlCREATEPROC*>(st)) {
      kind = K::Procedure, name = p->Name.Get(), description = p->Description, source = p->SourceText;
    } else if (auto* v = dynamic_cast<TqrSqlCREATEVIEW*>(st)) {
      kind = K::View, name = v->Name.Get(), description = v->Description, source = v->SourceText;
    } else {
      auto* t = dynamic_cast<TqrSqlCREATETRIGGER*>(st);
      // A fatal assertion returns from Store only, before the lock is taken and before anything is
      // written; the calling test runs on with the failure recorded.
      ASSERT_NE(t, nullptr) << sql;
      kind = K::Trigger, name = t->Name.Get(), target = t->TableName.Get();
      description = t->Description, source = t->SourceText;
    }
    // Held from AddBegin to AddEnd, so the name check and the write happen under one lock.
    // AddBegin is where a blank or already used name is refused, before the tree is written out.
    Locked lock(d);
    qrOwned<TqrMemoryStream> stream(d.AddBegin(kind, name));
    TqrSqlPSMWriter writer(stream.get());
    writer.WriteNode(*st);
    // release() gives the stream up to AddEnd, so neither `stream` nor `writer` may be used after
    // this call.
    d.AddEnd(kind, name, description, stream.release(), source, target);
  }

  std::vector<std::string> Names(K kind) {
    // The returned list is built before `lock` is destroyed, so the whole read happens under the
    // lock.
    Locked lock(*proxy->RoutineDictionary());
    return proxy->RoutineDictionary()->GetNames(kind);
  }

  // One column of every row of a meta-table, as text ("NULL" for Null).
  std::vector<std::string> Column(const std::string& table, const std::string& column) {
    qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 0, "", table));
    std::vector<std::string> out;
    // If the table or the column is missing, `f` is null: the expectation below fails with the
    // name, the loop's `f &&` skips reading, and the caller gets an empty list instead of a crash.
    TqrSqlFieldProxy* f = t ? t->FieldByName(column) : nullptr;
    EXPECT_TRUE(f) << table << "." << column;
    for (bool ok = f && t->First(); ok; ok = t->Next()) {
      Variant v;
      f->GetValue(v);
      // Keeps Null apart from an empty string, which comes out as ""; the meta-table test relies
      // on the difference.
      out.push_back(v.IsNull() ? "NULL" : v.AsString());
    }
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, RoutineDictionaryTest, ::testing::Values(false, true),
                         EngineProxyTest::EngineName);

// Tests pick entries by index (0 twice, 2 noparm, 3 Moves, 4 v1), so add new ones at the end.
// Within a kind the names are not stored in sorted order, which lets the tests see that listings
// are sorted. Two triggers name one table as `t` and `T`. The parenthesised pair of literals is
// joined into a single entry.
const char* const kSamples[] = {
    "CREATE FUNCTION twice(num INT) RETURNS INT DESCRIPTION 'doubles' RETURN num * 2",
    "CREATE FUNCTION Add3(a INT, b INT, c INT) RETURNS INT RETURN a + b + c",
    "CREATE PROCEDURE noparm() BEGIN DECLARE v INT; END",
    "CREATE PROCEDURE Moves(a INT, OUT b VARCHAR(20), INOUT c DECIMAL(10, 2)) BEGIN SET b = 'x'; END",
    "CREATE VIEW v1 AS SELECT * FROM t",
    "CREATE TRIGGER tr AFTER INSERT, DELETE ON t BEGIN DECLARE x INT; END",
    ("CREATE TRIGGER tu BEFORE UPDATE OF id, name ON u REFERENCING OLD AS o NEW AS n WHEN (n.id > 2) "
     "BEGIN DECLARE x INT; END"),
    "CREATE TRIGGER Ta AFTER DELETE ON T BEGIN DECLARE x INT; END",
};

TEST_P(RoutineDictionaryTest, RoutineTablesHaveTheirLayoutsAndStayOutOfTheTableList) {
  TqrSqlPSMDictionary& d = *proxy->RoutineDictionary();
  for (K kind : kKinds) {
    // Asking for the table also creates it when the database has none yet, which the file checks
    // at the end of this test depend on.
    TqrSqlTableProxy* t = d.Table(kind);
    ASSERT_TRUE(t) << TqrSqlPSMDictionary::TableName(kind);
    EXPECT_EQ(t->CurrentIndexName(), "ixName");
    std::string layout;
    for (int32_t i = 0; i < t->GetFieldCount(); ++i) {
      TqrSqlFieldProxy* f = t->FieldAt(i);
      // Each field adds name, real type and units, then "!" if it is required, then a blank. A
      // required 128-unit name gives "Name:qrtNullString:128! ", so the expected texts end in a
      // blank too.
      layout += f->GetName() + ":" + std::string(qrFieldTypeNames(f->RealType()).constantName) + ":" +
                std::to_string(f->GetUnits()) + (f->Descriptor()->fdRequired ? "!" : "") + " ";
    }
    EXPECT_EQ(layout, kind == K::Trigger
                          ? "Name:qrtNullString:128! Target:qrtNullString:128! Description:qrtWideString:128 "
                            "Code:qrtBLOB:0 Source:qrtBLOBWideMemo:0 Order:qrtWord32:4 Disabled:qrtBoolean:0 "
                            "Filler:qrtByteArray:16 "
                          : "Name:qrtNullString:128! Description:qrtWideString:128 Code:qrtBLOB:0 "
                            "Source:qrtBLOBWideMemo:0 Filler:qrtByteArray:16 ");
    EXPECT_TRUE(t->IndexExists("ixName"));
    // Only triggers are looked up by the table they belong to, so only their table carries the
    // second index.
    EXPECT_EQ(t->IndexExists("ixTarget"), kind == K::Trigger);
    TqrFilesDescriptor* files = t->Dictionary()->GetFilesDescriptor();
    ASSERT_TRUE(files && files->Count() > 0);
    const char* file[] = {"Functions", "Stored procedures", "Views", "Triggers"};
    EXPECT_EQ(files->GetFile(0)->GetDescription(), file[static_cast<int>(kind)]);
  }
  if (server) {
    // The loop above has made all four tables, so their absence from this list means they are
    // hidden, not that they do not exist; the TableExists call with permission confirms it.
    TqrStrings names;
    ASSERT_EQ(host->Database()->TableGetList(names), 0);
    for (const std::string& n : names) EXPECT_EQ(n.find("$SQL$"), std::string::npos) << n;
    // Without the reserved-name permission the server refuses the names.
    bool exists = false;
    EXPECT_EQ(host->Database()->TableExists("$SQL$FUNCTIONS", "", exists, false), qrErrInvalidTableName);
    EXPECT_EQ(host->Database()->TableExists("$SQL$FUNCTIONS", "", exists, true), 0);
    EXPECT_TRUE(exists);
    const std::vector<std::string> files = host->FolderFiles();
    for (const char* f : {"$SQL$FUNCTIONS.qr1", "$SQL$PROCEDURES.qr1", "$SQL$TRIGGERS.qr1", "$SQL$VIEWS.qr1"})
      EXPECT_NE(std::find(files.begin(), files.end(), f), files.end()) << f;
  }
}

// The mode is the kind of table the dictionary makes: in mode 1 the routine
// tables are in-memory tables of the folder, no files, which every proxy on
// the folder shares while it is open.
TEST_P(RoutineDictionaryTest, TemporaryGlobalModeMakesNoFiles) {
  if (!server) GTEST_SKIP() << "the in-memory engine keeps no files";
  // `first` stays alive to the end of the test, so the in-memory tables are still there when
  // `second` looks for them. The fixture's own dictionary is left untouched, because opening its
  // tables would put $SQL$ files in the folder and break the check below.
  qrOwned<TqrSqlDatabaseProxy> first(create<TqrSqlDatabaseProxy>(host->Database(), dmTemporaryGlobal, 0));
  Store(*first->RoutineDictionary(), kSamples[0]);
  // Checked after Store, when the function table must already exist; before it, the check would
  // prove nothing.
  for (const std::string& f : host->FolderFiles()) EXPECT_EQ(f.find("$SQL$"), std::string::npos) << f;
  qrOwned<TqrSqlDatabaseProxy> second(create<TqrSqlDatabaseProxy>(host->Database(), dmTemporaryGlobal, 0));
  Locked lock(*second->RoutineDictionary());
  EXPECT_EQ(second->RoutineDictionary()->GetNames(K::Function), (std::vector<std::string>{"twice"}));
}

TEST_P(RoutineDictionaryTest, EntriesAreStoredFoundLoadedAndDropped) {
  TqrSqlPSMDictionary& d = *proxy->RoutineDictionary();
  for (const char* sql : kSamples) Store(d, sql);
  // Listings come in name order, not in order of storing: `twice` went in before `Add3` but is
  // listed after it.
  EXPECT_EQ(Names(K::Function), (std::vector<std::string>{"Add3", "twice"}));
  EXPECT_EQ(Names(K::Procedure), (std::vector<std::string>{"Moves", "noparm"}));
  EXPECT_EQ(Names(K::View), (std::vector<std::string>{"v1"}));
  EXPECT_EQ(Names(K::Trigger), (std::vector<std::string>{"Ta", "tr", "tu"}));
  // Taken only now, because Store and Names above lock for themselves; from here on the test calls
  // the dictionary directly.
  Locked lock(d);
  // Names match in any letter case, but only within their own kind: TWICE finds the function,
  // while no procedure of that name exists.
  EXPECT_TRUE(d.Exists(K::Function, "TWICE"));
  EXPECT_FALSE(d.Exists(K::Procedure, "twice"));
  std::u16string description, source;
  std::string target;
  ASSERT_TRUE(d.GetInfo(K::Function, "Twice", description, source));
  EXPECT_EQ(description, u"doubles");
  // The source is kept exactly as written, with its letter case and spacing, so it can be compared
  // with the sample itself.
  EXPECT_EQ(qrWideToUtf8(source), kSamples[0]);
  ASSERT_TRUE(d.GetInfo(K::Trigger, "tu", description, source, &target));
  EXPECT_EQ(target, "u");
  EXPECT_FALSE(d.GetInfo(K::View, "nothing", description, source));
  // The stored code reads back as the statement that was stored.
  qrOwned<TqrMemoryStream> stream(d.Load(K::Procedure, "moves"));
  // Load hands the stream over already rewound, so a reader can start on it at once.
  EXPECT_EQ(stream->GetPosition(), 0);
  TqrSqlPSMReader reader(stream.get());
  qrOwned<TqrSqlCREATEPROC> node = reader.ReadNodeOf<TqrSqlCREATEPROC>(nullptr);
  // Load is paired with LoadEnd, which takes the stream back. The node is read before this and
  // used after it, so the tree has to stand on its own without the stream.
  d.LoadEnd(K::Procedure, stream.release());
  ASSERT_EQ(node->GetParamCount(), 3);
  EXPECT_EQ(node->GetParam(1).Name, "b");
  EXPECT_EQ(node->GetParam(1).Mode, TqrSqlParmDef::Out);
  // Triggers of one table (any letter case), and the name index current again.
  EXPECT_EQ(d.TriggerGetNamesForTarget("t"), (std::vector<std::string>{"tr", "Ta"}));
  // The lookup by target gave tr before Ta, which is not name order (Ta, tr). This checks that the
  // table is put back on its name index afterwards.
  EXPECT_EQ(d.Table(K::Trigger)->CurrentIndexName(), "ixName");
  // Drop ignores letter case as well: TR removes `tr` and add3 removes `Add3`.
  d.Drop(K::Trigger, "TR");
  d.Drop(K::Function, "add3");
  EXPECT_EQ(d.GetNames(K::Trigger), (std::vector<std::string>{"Ta", "tu"}));
  EXPECT_EQ(d.GetNames(K::Function), (std::vector<std::string>{"twice"}));
}

TEST_P(RoutineDictionaryTest, FailuresNameTheEntryAndWriteNothing) {
  TqrSqlPSMDictionary& d = *proxy->RoutineDictionary();
  Store(d, kSamples[0]);
  Store(d, kSamples[2]);
  Locked lock(d);
  // A call that should fail but returns a stream frees it through its local qrOwned, so a failing
  // case does not leak. The expected messages carry the name as the caller spelled it (TWICE,
  // NoParm), not as it is stored.
  struct Case {
    const char* what;
    std::function<void()> call;
    int32_t code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a name that exists in another letter case", [&] { qrOwned<TqrMemoryStream> s(d.AddBegin(K::Function, "TWICE")); },
       qrErrNameNotUnique, "Error in FunctionAddBegin: Function already exists: TWICE"},
      {"a procedure that exists", [&] { qrOwned<TqrMemoryStream> s(d.AddBegin(K::Procedure, "NoParm")); },
       qrErrNameNotUnique, "Error in ProcedureAddBegin: Procedure already exists: NoParm"},
      {"a blank view name", [&] { qrOwned<TqrMemoryStream> s(d.AddBegin(K::View, "")); }, qrErrInvalidParameter,
       "View name cannot be blank"},
      {"a missing trigger dropped", [&] { d.Drop(K::Trigger, "x"); }, qrErrObjectNotFound, "Trigger x was not found"},
      {"a missing function dropped", [&] { d.Drop(K::Function, "f"); }, qrErrObjectNotFound,
       "Function f was not found"},
      {"a missing view loaded", [&] { qrOwned<TqrMemoryStream> s(d.Load(K::View, "w")); }, qrErrObjectNotFound,
       "Error loading view w"},
      {"a missing procedure loaded", [&] { qrOwned<TqrMemoryStream> s(d.Load(K::Procedure, "p")); },
       qrErrObjectNotFound, "Error loading procedure p"},
  };
  for (const Case& c : cases) {
    // Reset for each case, so a call that raises nothing shows up as code 0 and an empty message
    // instead of the previous case's code.
    int32_t code = 0;
    EXPECT_EQ(Raised(c.call, &code), c.message) << c.what;
    EXPECT_EQ(code, c.code) << c.what;
  }
  // The two stored entries are still the only ones, so none of the refused calls added or removed
  // anything.
  EXPECT_EQ(d.GetNames(K::Function), (std::vector<std::string>{"twice"}));
  EXPECT_EQ(d.GetNames(K::Procedure), (std::vector<std::string>{"noparm"}));
}

TEST_P(RoutineDictionaryTest, DisabledDictionaryOpensNoTable) {
  // Made directly on the fixture's proxy, beside the proxy's own dictionary, which this test never
  // touches; otherwise the function table could exist and the last check would fail.
  qrOwned<TqrSqlPSMDictionary> d(create<TqrSqlPSMDictionary>(proxy.get(), dmDisabled));
  Locked lock(*d);
  std::u16string description, source;
  std::string routine;
  for (K kind : kKinds) {
    // Questions get an empty answer (null, false or no names), while the add, drop and load
    // operations below raise qrErrNotSupported.
    EXPECT_FALSE(d->Table(kind));
    EXPECT_FALSE(d->Exists(kind, "x"));
    EXPECT_TRUE(d->GetNames(kind).empty());
    EXPECT_FALSE(d->GetInfo(kind, "x", description, source));
    EXPECT_FALSE(d->FindReferencingObject(kind, "t", routine));
    // The list is rebuilt for each kind because the lambdas capture the loop's `kind` by
    // reference.
    for (const std::function<void()>& call : std::vector<std::function<void()>>{
             [&] { qrOwned<TqrMemoryStream> s(d->AddBegin(kind, "x")); },
             [&] { d->AddEnd(kind, "x", u"", create<TqrMemoryStream>(), u""); }, [&] { d->Drop(kind, "x"); },
             [&] { qrOwned<TqrMemoryStream> s(d->Load(kind, "x")); },
             [&] { d->LoadEnd(kind, create<TqrMemoryStream>()); }}) {
      int32_t code = 0;
      EXPECT_EQ(Raised(call, &code), "Capability not supported.");
      EXPECT_EQ(code, qrErrNotSupported);
    }
  }
  EXPECT_TRUE(d->TriggerGetNamesForTarget("t").empty());
  // Starts as true, so the false expected below can only come from the call.
  bool exists = true;
  ASSERT_EQ(host->Database()->TableExists("$SQL$FUNCTIONS", "", exists, true), 0);
  EXPECT_FALSE(exists);
}

TEST_P(RoutineDictionaryTest, ReadOnlyDatabaseWithoutRoutineTables) {
  TqrAbstractDatabase* readOnly = OpenDatabase(omReadOnly);
  ASSERT_TRUE(readOnly);
  {
    // The inner block makes the order of release certain: the lock goes first, then the proxy with
    // its dictionary, and only then is the database freed below.
    qrOwned<TqrSqlDatabaseProxy> reader(create<TqrSqlDatabaseProxy>(readOnly, 0, 0));
    TqrSqlPSMDictionary& d = *reader->RoutineDictionary();
    Locked lock(d);
    // Indexed by the kind's value and compared as whole strings, so each text must match the
    // dictionary's message letter for letter.
    const char* missing[] = {"No function table exists for this databaset",
                             "No stored procedure table exists for this databaset",
                             "No view table is available for this database",
                             "No trigger table is available for this database"};
    for (K kind : kKinds) {
      EXPECT_FALSE(d.Table(kind));
      EXPECT_FALSE(d.Exists(kind, "x"));
      EXPECT_TRUE(d.GetNames(kind).empty());
      // AddBegin still succeeds here and returns a stream, since no entry of that name can be
      // found; the missing table is reported only when AddEnd comes to write.
      qrOwned<TqrMemoryStream> stream(d.AddBegin(kind, "x"));
      EXPECT_EQ(Raised([&] { d.AddEnd(kind, "x", u"", stream.release(), u""); }), missing[static_cast<int>(kind)]);
      EXPECT_EQ(Raised([&] { d.Drop(kind, "x"); }), missing[static_cast<int>(kind)]);
      EXPECT_EQ(Raised([&] { qrOwned<TqrMemoryStream> s(d.Load(kind, "x")); }), missing[static_cast<int>(kind)]);
    }
    // The meta-tables of routines have no rows.
    qrOwned<TqrSqlTableProxy> t(reader->OpenTable(nullptr, "", "", true, 0, "", "#FUNCTION_ARGUMENTS"));
    EXPECT_FALSE(t->First());
  }
  TqrAbstractServerObject::SafeFree(readOnly);
  // Looks through the writable database to make sure that the attempts on the read-only one
  // created no table.
  bool exists = true;
  ASSERT_EQ(host->Database()->TableExists("$SQL$TRIGGERS", "", exists, true), 0);
  EXPECT_FALSE(exists);
}

TEST_P(RoutineDictionaryTest, ReadOnlyDatabaseReadsTheStoredRoutines) {
  // Storing through the writable proxy creates the function table, so the read-only proxy has one
  // to open, unlike in the previous test.
  Store(*proxy->RoutineDictionary(), kSamples[0]);
  TqrAbstractDatabase* readOnly = OpenDatabase(omReadOnly);
  ASSERT_TRUE(readOnly);
  {
    qrOwned<TqrSqlDatabaseProxy> reader(create<TqrSqlDatabaseProxy>(readOnly, 0, 0));
    TqrSqlPSMDictionary& d = *reader->RoutineDictionary();
    Locked lock(d);
    EXPECT_TRUE(d.Exists(K::Function, "Twice"));
    EXPECT_EQ(d.GetNames(K::Function), (std::vector<std::string>{"twice"}));
  }
  TqrAbstractServerObject::SafeFree(readOnly);
}

TEST_P(RoutineDictionaryTest, RoutineMetaTablesListWhatIsStored) {
  for (const char* sql : kSamples) Store(*proxy->RoutineDictionary(), sql);
  EXPECT_EQ(Column("#FUNCTIONS", "FUNCTION_NAME"), (std::vector<std::string>{"Add3", "twice"}));
  // A routine without a description shows an empty string, not Null.
  EXPECT_EQ(Column("#FUNCTIONS", "FUNCTION_DESCRIPTION"), (std::vector<std::string>{"", "doubles"}));
  // The index counts procedures from 0 in name order, so Moves is 0 and noparm is 1, although
  // noparm was stored first; the sources below follow the same order.
  EXPECT_EQ(Column("#PROCEDURES", "PROCEDURE_INDEX"), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(Column("#PROCEDURES", "PROCEDURE_SOURCE"),
            (std::vector<std::string>{kSamples[3], kSamples[2]}));
  EXPECT_EQ(Column("#VIEWS", "VIEW_NAME"), (std::vector<std::string>{"v1"}));
  // Each function's result row first; a procedure without parameters has no row.
  const std::string fa = "#FUNCTION_ARGUMENTS";
  // Add3 has three parameters and twice has one; with a result row each, that makes 4 + 2 = 6
  // rows. The result row has a Null index, and parameters count from 0.
  EXPECT_EQ(Column(fa, "FUNCTION_NAME"), (std::vector<std::string>{"Add3", "Add3", "Add3", "Add3", "twice", "twice"}));
  EXPECT_EQ(Column(fa, "FUNCTION_ARGUMENT_INDEX"), (std::vector<std::string>{"NULL", "0", "1", "2", "NULL", "0"}));
  EXPECT_EQ(Column(fa, "FUNCTION_ARGUMENT_KIND"), (std::vector<std::string>{"RESULT", "IN", "IN", "IN", "RESULT", "IN"}));
  EXPECT_EQ(Column(fa, "FUNCTION_ARGUMENT_TYPE"),
            (std::vector<std::string>{"INTEGER", "INTEGER", "INTEGER", "INTEGER", "INTEGER", "INTEGER"}));
  const std::string pa = "#PROCEDURE_ARGUMENTS";
  EXPECT_EQ(Column(pa, "PROCEDURE_NAME"), (std::vector<std::string>{"Moves", "Moves", "Moves"}));
  EXPECT_EQ(Column(pa, "PROCEDURE_INDEX"), (std::vector<std::string>{"0", "0", "0"}));
  EXPECT_EQ(Column(pa, "PROCEDURE_ARGUMENT_NAME"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Column(pa, "PROCEDURE_ARGUMENT_KIND"), (std::vector<std::string>{"IN", "OUT", "INOUT"}));
  // Units hold the declared length or precision: INT gives 0, VARCHAR(20) gives 20 and DECIMAL(10,
  // 2) gives 10, with its 2 in the decimals column.
  EXPECT_EQ(Column(pa, "PROCEDURE_ARGUMENT_UNITS"), (std::vector<std::string>{"0", "20", "10"}));
  EXPECT_EQ(Column(pa, "PROCEDURE_ARGUMENT_DECIMALS"), (std::vector<std::string>{"0", "0", "2"}));
  // Triggers: events in order, each with its blank; no WHEN gives Null.
  EXPECT_EQ(Column("#TRIGGERS", "TRIGGER_NAME"), (std::vector<std::string>{"Ta", "tr", "tu"}));
  // The target keeps the spelling of its CREATE TRIGGER, so T and t are listed as written even
  // though a lookup treats them as one table.
  EXPECT_EQ(Column("#TRIGGERS", "TRIGGER_TARGET"), (std::vector<std::string>{"T", "t", "u"}));
  EXPECT_EQ(Column("#TRIGGERS", "TRIGGER_EVENTS"), (std::vector<std::string>{"DELETE ", "INSERT DELETE ", "UPDATE "}));
  EXPECT_EQ(Column("#TRIGGERS", "TRIGGER_TIMING"), (std::vector<std::string>{"AFTER", "AFTER", "BEFORE"}));
  EXPECT_EQ(Column("#TRIGGERS", "TRIGGER_CONDITION"), (std::vector<std::string>{"NULL", "NULL", "n.id > 2"}));
  EXPECT_EQ(Column("#TRIGGERS", "TRIGGER_FOR_UPDATE_OF_COLUMN_LIST"),
            (std::vector<std::string>{"NULL", "NULL", "id, name"}));
  // Without a REFERENCING clause the two names are empty strings, unlike the condition and the
  // column list, which are Null when left out.
  EXPECT_EQ(Column("#TRIGGERS", "TRIGGER_NEW_REF"), (std::vector<std::string>{"", "", "n"}));
  EXPECT_EQ(Column("#TRIGGERS", "TRIGGER_OLD_REF"), (std::vector<std::string>{"", "", "o"}));
  // None of the samples has a FOR EACH clause, so ROW is what the table shows by default.
  EXPECT_EQ(Column("#TRIGGERS", "TRIGGER_FOR_EACH"), (std::vector<std::string>{"ROW", "ROW", "ROW"}));
}

// A procedure and a function of one name each keep their own parameters.
TEST_P(RoutineDictionaryTest, ArgumentTablesReadEachKindsOwnRoutine) {
  Store(*proxy->RoutineDictionary(), "CREATE PROCEDURE same(p1 INT, p2 INT) BEGIN DECLARE v INT; END");
  Store(*proxy->RoutineDictionary(), "CREATE FUNCTION same() RETURNS VARCHAR(12) RETURN 'x'");
  // A function without parameters still has its result row, and that row carries the length of the
  // return type, 12 here.
  EXPECT_EQ(Column("#FUNCTION_ARGUMENTS", "FUNCTION_ARGUMENT_KIND"), (std::vector<std::string>{"RESULT"}));
  EXPECT_EQ(Column("#FUNCTION_ARGUMENTS", "FUNCTION_ARGUMENT_TYPE"),
            (std::vector<std::string>{"CHARACTER VARYING"}));
  EXPECT_EQ(Column("#FUNCTION_ARGUMENTS", "FUNCTION_ARGUMENT_UNITS"), (std::vector<std::string>{"12"}));
  EXPECT_EQ(Column("#PROCEDURE_ARGUMENTS", "PROCEDURE_ARGUMENT_NAME"), (std::vector<std::string>{"p1", "p2"}));
}

// A trigger table whose name columns were stored as another text type is
// converted on first open, its rows kept.  Only the server engine changes a
// table's layout.
TEST_P(RoutineDictionaryTest, NameColumnsOfAnotherTextTypeAreConverted) {
  if (!server) GTEST_SKIP() << "the in-memory engine does not restructure";
  // Besides the other text types, this layout lacks the Order, Disabled and Filler fields and both
  // indices of the current trigger table.
  qrOwned<TqrDataDictionary> old(MakeDictionary({"Name:WideString:128", "Target:ShortString:128",
                                                  "Description:WideString:128", "Code:Blob", "Source:BlobWideMemo"}));
  ASSERT_EQ(host->Database()->TableBuild(false, "$SQL$TRIGGERS", "", old.get(), tsPersistent, true), 0);
  {
    TqrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(host->Database()->CursorOpen(cursor, "$SQL$TRIGGERS", "", omReadWrite, smShared, 10000, true), 0);
    qrOwned<TqrSqlTableProxy> t(create<TqrSqlTableProxy>(nullptr, "", "$SQL$TRIGGERS", cursor, proxy.get()));
    // Fills Name, Target and Description only; Code and Source stay as InitRecord left them.
    Insert(*t, {Variant(u"Old"), Variant("orders"), Variant(u"kept")});
  }
  // The trigger table must not be asked for before this point: the old table has to be in place,
  // and the proxy that filled it gone, when Table opens and converts it.
  TqrSqlPSMDictionary& d = *proxy->RoutineDictionary();
  TqrSqlTableProxy* t = d.Table(K::Trigger);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->FieldByName("Name")->RealType(), TqrFieldType::qrtNullString);
  EXPECT_EQ(t->FieldByName("Target")->RealType(), TqrFieldType::qrtNullString);
  Locked lock(d);
  // The lookups by name and by target both ignore letter case on the converted row, so the old
  // text survived in a form the new columns can search.
  EXPECT_TRUE(d.Exists(K::Trigger, "OLD"));
  std::u16string description, source;
  std::string target;
  ASSERT_TRUE(d.GetInfo(K::Trigger, "old", description, source, &target));
  EXPECT_EQ(description, u"kept");
  EXPECT_EQ(target, "orders");
  EXPECT_EQ(d.TriggerGetNamesForTarget("ORDERS"), (std::vector<std::string>{"Old"}));
}

TEST_P(RoutineDictionaryTest, ViewsShowTheDatabasesAlias) {
  ASSERT_EQ(Session()->AliasAdd("Books", Path()), 0);
  TqrAbstractDatabase* byAlias = nullptr;
  // Opens the same folder by its alias instead of its path; TABLE_SCHEMA in #VIEWS is then
  // expected to show that alias.
  ASSERT_EQ(Session()->DatabaseOpen(byAlias, "Name", "Books", nullptr, omReadWrite, smShared, 10000), 0);
  {
    qrOwned<TqrSqlDatabaseProxy> other(create<TqrSqlDatabaseProxy>(byAlias, 0, 0));
    Store(*other->RoutineDictionary(), kSamples[4]);
    qrOwned<TqrSqlTableProxy> t(other->OpenTable(nullptr, "", "", true, 0, "", "#VIEWS"));
    ASSERT_TRUE(t->First());
    Variant v;
    t->FieldByName("TABLE_SCHEMA")->GetValue(v);
    EXPECT_EQ(v.AsString(), "Books");
  }
  TqrAbstractServerObject::SafeFree(byAlias);
}

}  // namespace
}  // namespace qr::test
