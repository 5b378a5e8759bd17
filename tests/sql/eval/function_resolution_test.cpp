// Function resolution: the database hub asks the built-ins before the
// stored routines, a stored procedure before a stored function; storages
// find only enabled records; hubs and resolvers keep their lists in step;
// a column reference binds a call through them.
#include "foundation/consistency_check.h"
#include "foundation/qrllWideString.h"
#include "sql/eval/qrsqlBuiltinFunctions.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/proxy/sql_routine_dictionary.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrsqlFunctionOrganizer.h"
#include "sql/tree/statement_blocks.h"
#include "startup/engine_startup.h"
#include "tests/sql/proxy/server_host_helpers.h"
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

// The text of what `f` raises ("" when nothing).
template <class F>
std::string RaisedText(F f) {
  // An exception of neither kind passes through to the caller. An empty result can also come from
  // an exception whose text is empty, so callers compare with a definite message.
  try {
    f();
  } catch (const EqrBaseException& e) {
    return e.GetErrorText();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A routine of the tests' own: answers its name's length.
class NameLength : public TqrSqlBuiltinFunc {
  QR_CLASS(NameLength, TqrSqlBuiltinFunc)
 public:
  NameLength() : TqrSqlBuiltinFunc(0, TqrFieldType::qrtInt32, DeclaredType, 0, 0) {}
  void Evaluate(const TqrSqlCallArguments&, TqrSqlFieldRef*, Variant& result, TqrSqlContext*) override {
    // The constructor is given no name. GetName answers with the one passed to RegisterBuiltin, so
    // the same class can be registered as "b", "c" or "deep".
    result = static_cast<int32_t>(GetName().size());
  }
};

// Store writes straight into the stored-routine storage, while Found asks the hub above it. A
// stored routine can therefore be present and still be hidden by a built-in of the same name.
class FunctionResolutionTest : public EngineProxyTest {
 protected:
  // Stores the CREATE FUNCTION or CREATE PROCEDURE of `sql` through the
  // stored-routine storage.
  void Store(const std::string& sql) {
    // Declared before the batch, so it is destroyed after it and the token list outlives the tree
    // parsed from the text.
    std::unique_ptr<TTokenList> tokens;
    qrOwned<TqrSqlBlock> batch = qrSqlParseText(std::make_shared<const std::u16string>(qrUtf8ToWide(sql)), tokens);
    // Further statements in the text are ignored.
    TqrSqlRootNode* st = batch->Statement(0);
    TqrSqlPSMDictionary* d = proxy->RoutineDictionary();
    d->Lock();
    // The kind of statement picks the storage call. A statement of another kind stores nothing and
    // raises nothing here, so a wrong text shows up later as a failed lookup.
    if (auto* f = dynamic_cast<TqrSqlCREATEFUNC*>(st))
      d->StoredProcs()->StoreFunction(proxy.get(), f->Name.Get(), *f, f->SourceText, f->Description);
    else if (auto* p = dynamic_cast<TqrSqlCREATEPROC*>(st))
      d->StoredProcs()->StoreProcedure(proxy.get(), p->Name.Get(), *p, p->SourceText, p->Description);
    d->Unlock();
  }
  // What the database hub finds: the class name ("" for nothing); a node
  // read for the lookup is freed.
  std::string Found(const std::string& name) {
    TqrDatabaseResolverHub* hub = proxy->RoutineDictionary()->Hub();
    TqrBaseSqlFunctionResolver* resolver = nullptr;
    TqrSqlCREATE* routine = hub->FindFunction(name, resolver);
    // The resolver must agree with the result: the hub itself on a hit, even when a storage below
    // it held the routine, and null on a miss.
    EXPECT_EQ(resolver, routine ? static_cast<TqrBaseSqlFunctionResolver*>(hub) : nullptr) << name;
    if (routine == nullptr) return "";
    // The name is copied into a string first, because the routine may be freed on the next line. A
    // built-in stays registered for later lookups and must not be freed here.
    std::string cls(routine->ClassName());
    if (!routine->Is<TqrSqlBuiltinFunc>()) free(routine);
    return cls;
  }
};

// Each TEST_P of this fixture runs twice, with the parameter false and then true.
INSTANTIATE_TEST_SUITE_P(Engines, FunctionResolutionTest, ::testing::Values(false, true), EngineProxyTest::EngineName);

TEST_P(FunctionResolutionTest, BuiltinsComeBeforeStoredRoutinesAndProceduresBeforeFunctions) {
  // ABS collides with a built-in, twice exists as a function alone, and dual is stored as both
  // kinds, so each lookup below shows one step of the order.
  Store("CREATE FUNCTION ABS(x INT) RETURNS INT RETURN x");
  Store("CREATE FUNCTION twice(x INT) RETURNS INT RETURN x * 2");
  Store("CREATE FUNCTION dual(x INT) RETURNS INT RETURN x");
  Store("CREATE PROCEDURE dual() BEGIN DECLARE v INT; END");
  // The dictionary attached its database to the hub when it was made.
  EXPECT_TRUE(proxy->RoutineDictionary()->Hub()->Loaded());
  // The hub answers for itself whoever found the routine.
  EXPECT_EQ(Found("abs"), "TsfABS");
  // Stored as "twice" and asked for as "TWICE": the lookup ignores case.
  EXPECT_EQ(Found("TWICE"), "TqrSqlCREATEFUNC");
  EXPECT_EQ(Found("dual"), "TqrSqlCREATEPROC");
  EXPECT_EQ(Found("nothing"), "");
  TqrStoredProcsResolver* stored = proxy->RoutineDictionary()->StoredProcs();
  // The last argument decides what a miss does: false raises the error, true returns null.
  EXPECT_EQ(RaisedText([&] { stored->LoadRoutine(proxy.get(), "nothing", false); }),
            "A stored procedure with the name nothing does not exist");
  EXPECT_EQ(stored->LoadRoutine(proxy.get(), "nothing", true), nullptr);
  // Dropping through the storage leaves the function unknown.
  stored->RemoveFunction(proxy.get(), u"twice");
  EXPECT_EQ(Found("twice"), "");
}

TEST_P(FunctionResolutionTest, ACallBindsThroughTheStatementsDatabase) {
  // The body returns 99 whatever its argument, so the answer 3 for ABS(-3) can come from the
  // built-in alone.
  Store("CREATE FUNCTION ABS(x INT) RETURNS INT RETURN 99");
  Store("CREATE PROCEDURE proc1(x INT) BEGIN DECLARE v INT; END");
  // expression | value or error text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ABS(-3)", "3"},
      {"proc1(1)", "Stored procedures can not be called this way"},
      {"ABS()", "Incorrect number of arguments between declaration and use:ABS"},
      {"nothing(1)", "Unknown function:nothing at line 1, pos 1"},
      {"USER IS NOT NULL", "True"},
      // An option's effective value at the session, Null when not set.
      {"OPTION('ZZOPT')", "on"},
      {"OPTION('NOSUCHOPTION') IS NULL", "True"},
  };
  // The option has to be stored before the loop, since the OPTION case reads it from this session.
  ASSERT_EQ(proxy->Database()->GetSession()->OptionStore("ZZOPT", "on"), 0);
  for (const auto& [text, want] : cases) {
    std::string got;
    try {
      SqlRowEvaluator e(std::string_view(text), {});
      // The database is set before the value is asked for, as proc1 can be found only through it.
      e.SetDatabase(proxy.get());
      Variant v;
      e.GetValue({}, v);
      got = v.AsString();
    } catch (const std::exception& ex) {
      // The bare throw raises the current exception again, so that RaisedText can prefer
      // GetErrorText to what(). It works only inside this handler; with no exception being handled
      // it would end the program.
      got = RaisedText([&] { throw; });
    }
    EXPECT_EQ(got, want) << text;
  }
}

TEST(FunctionResolution, RowActionsReadTheContext) {
  EngineStartup startup(Subsystem::Sql);
  // row action | INSERTING, UPDATING, DELETING.
  const struct {
    uint8_t action;
    const char* want;
  } cases[] = {{0, "000"}, {1, "100"}, {2, "010"}, {3, "001"}};
  for (const auto& c : cases) {
    std::string got;
    for (const char* name : {"INSERTING", "UPDATING", "DELETING"}) {
      SqlRowEvaluator e(std::string_view(name), {});
      // Set before Evaluate, because the three functions take their answer from the context. With
      // action 2 the loop appends "0", "1", "0", giving "010".
      e.Context().RecordState = c.action;
      got += e.Evaluate({}) == qrSqlTrue ? "1" : "0";
    }
    // Without the cast the uint8_t would be printed as a character.
    EXPECT_EQ(got, c.want) << int(c.action);
  }
}

TEST(FunctionResolution, StoragesFindOnlyEnabledRecords) {
  EngineStartup startup(Subsystem::Sql);
  qrOwned<TqrInternalSqlFunctionResolver> storage(create<TqrInternalSqlFunctionResolver>(nullptr));
  // Registered out of order, so that the saved states below also show the listing is sorted.
  for (const char16_t* name : {u"b", u"A", u"c"}) storage->RegisterBuiltin(nullptr, name, create<NameLength>());
  // A name taken in another case keeps its first routine.
  storage->RegisterBuiltin(nullptr, u"B", create<NameLength>());
  TqrBaseSqlFunctionResolver* resolver = nullptr;
  TqrSqlCREATE* b = storage->FindFunction("B", resolver);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(resolver, storage.get());
  // "B" here would mean that the second registration had replaced the first.
  EXPECT_EQ(static_cast<TqrSqlAbstractFunc*>(b)->GetName(), "b");

  std::vector<std::string> lines;
  storage->SaveEnabledStates(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"A=1", "b=1", "c=1"}));
  storage->DisableAll();
  EXPECT_EQ(storage->FindFunction("b", resolver), nullptr);
  // The resolver still pointed at the storage from the earlier lookup, so null shows that a miss
  // clears it.
  EXPECT_EQ(resolver, nullptr);
  // All three are off at this point. "b=1" turns b on, while "c=yes" leaves c off and is saved as
  // "c=0".
  storage->LoadEnabledStates({"A=0", "b=1", "c=yes"});
  // The list still holds three lines from the previous save; getting exactly three again shows
  // that saving starts it afresh.
  storage->SaveEnabledStates(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"A=0", "b=1", "c=0"}));
  EXPECT_NE(storage->FindFunction("b", resolver), nullptr);
  EXPECT_EQ(storage->FindFunction("c", resolver), nullptr);

  EXPECT_EQ(RaisedText([&] { storage->UnregisterBuiltin(nullptr, u"zz"); }), "Function zz does not exist");
  // A is disabled at this moment, yet it can be removed, and EnableAll does not bring it back.
  storage->UnregisterBuiltin(nullptr, u"A");
  storage->EnableAll();
  storage->SaveEnabledStates(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"b=1", "c=1"}));
}

TEST(FunctionResolution, HubsAndResolversKeepTheirListsInStep) {
  EngineStartup startup(Subsystem::Sql);
  qrOwned<TqrBaseResolverHub> outer(create<TqrBaseResolverHub>(nullptr));
  qrOwned<TqrBaseResolverHub> inner(create<TqrBaseResolverHub>(nullptr));
  qrOwned<TqrInternalSqlFunctionResolver> storage(create<TqrInternalSqlFunctionResolver>(nullptr));
  storage->RegisterBuiltin(nullptr, u"deep", create<NameLength>());
  inner->AddResolver(storage.get());
  outer->AddResolver(inner.get());
  // Adding the same child again changes nothing: one child here, and one hub on the inner side.
  outer->AddResolver(inner.get());
  EXPECT_EQ(outer->Children().size(), 1u);
  EXPECT_EQ(inner->Hubs(), std::vector<TqrBaseResolverHub*>{outer.get()});

  // Found two levels down, reported by the hub that was asked.
  TqrBaseSqlFunctionResolver* resolver = nullptr;
  EXPECT_NE(outer->FindFunction("DEEP", resolver), nullptr);
  EXPECT_EQ(resolver, outer.get());
  std::vector<std::string> walked;
  outer->ForEachResolver([&](TqrBaseSqlFunctionResolver& r) { walked.push_back(r.StorageName()); });
  // A plain hub has an empty storage name, so the walk gives one hub and then the storage.
  EXPECT_EQ(walked, (std::vector<std::string>{"", "InternalStorage"}));

  // A resolver that goes leaves its hubs; a hub that goes lets its children go.
  storage.reset();
  // Links are kept on both sides, so destroying either end must clear the other, or a later lookup
  // would follow a dangling pointer.
  EXPECT_TRUE(inner->Children().empty());
  EXPECT_EQ(outer->FindFunction("deep", resolver), nullptr);
  outer.reset();
  // The inner hub outlives the outer one: a hub does not own its children.
  EXPECT_TRUE(inner->Hubs().empty());
  // The hub is not its own child, and removing a resolver that is not in the list raises an
  // assertion.
  EXPECT_THROW(inner->RemoveResolver(inner.get()), EAssertionFailed);
}

TEST(FunctionResolution, TheBuiltinsAreRegisteredOnceEach) {
  EngineStartup startup(Subsystem::Sql);
  TqrServerWideResolverHub* hub = qrServerWideResolverHub();
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->StorageName(), "ServerWideResolver");
  const char* const names[] = {
      "ABS",         "ATAN",       "ATAN2",       "ATN2",         "CEILING",      "CHR",           "CURRENT_DATE",
      "CURRENT_TIME", "LOCALTIME",  "CURRENT_TIMESTAMP", "LOCALTIMESTAMP", "CURRENT_USER", "COS", "DELETING",
      "EQUIVALENT",  "ERROR_MESSAGE", "EXP",       "FLOOR",        "IDENTITY",     "LASTAUTOINC",   "INSERTING",
      "LN",          "LOWER",      "MOD",         "NCHR",         "NEWGUID",      "ODD",           "ORD",
      "PI",          "POWER",      "RAND",        "BROUND",       "ROUND",        "ROWSAFFECTED",  "ROWSREAD",
      "SESSION_USER", "SIN",       "SQRT",        "TOSTRING",     "TOSTRINGLEN",  "UPPER",         "UPDATING",
      "USER",        "OPTION"};
  std::vector<std::string> registered;
  hub->ForEachFunction([&](TqrBaseSqlFunction& f) { registered.push_back(qrWideToUtf8(f.GetName())); });
  std::vector<std::string> expected(std::begin(names), std::end(names));
  std::sort(expected.begin(), expected.end());
  // Only the expected names are sorted, so the hub must walk its functions in name order. A
  // missing, extra or repeated registration fails too; a new built-in needs its name in the list
  // above, at any position.
  EXPECT_EQ(registered, expected);

  auto find = [&](const char* name) {
    TqrBaseSqlFunctionResolver* resolver = nullptr;
    // The cast is unchecked and leaves null as null, which the ASSERT_NE in the loop relies on.
    return static_cast<TqrSqlAbstractFunc*>(hub->FindFunction(name, resolver));
  };
  EXPECT_EQ(find("ATN2")->ClassName(), "TsfARCTAN2");
  EXPECT_EQ(find("USER")->ClassName(), "TsfCURRENTUSER");
  for (const char* name : names) {
    TqrSqlAbstractFunc* f = find(name);
    ASSERT_NE(f, nullptr) << name;
    const std::string n = name;
    // These two flags are checked for every name, so a new built-in that departs from the usual
    // answer must be added to the condition.
    EXPECT_EQ(f->IsColumnTransparent(), n == "LOWER" || n == "UPPER" || n == "OPTION") << name;
    EXPECT_EQ(f->IsDeterministic(), n != "ROWSAFFECTED" && n != "ROWSREAD") << name;
  }
  // A built-in never stands in a statement tree.
  EXPECT_NE(RaisedText([&] { (void)find("ABS")->ToString(); }).find("not implemented"), std::string::npos);
}

}  // namespace
}  // namespace qr::test
