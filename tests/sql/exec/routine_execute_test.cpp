// Stored routines, views and triggers made by their CREATE statements on
// both engines: what the dictionary keeps streams again to the very bytes it
// was stored with, and a routine read back runs as written.
#include "foundation/memory_stream.h"
#include "foundation/qrllWideString.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/proxy/sql_routine_dictionary.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlViews.h"
#include "sql/tree/statement_blocks.h"
#include "tests/sql/proxy/server_host_helpers.h"
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

using K = TqrSqlRoutineKind;

// These tests create routines, views and triggers by running their CREATE text, then look at what
// the routine dictionary holds. Exec parses, prepares and executes a batch; StoredCode fetches the
// stored bytes of one definition; Restream turns such bytes into a node tree and writes the tree
// out again, so equal bytes mean the reader and the writer agree. Tests that expect a refusal or
// need an altered tree drive the parser and the batch themselves, because Exec asserts success.
// Dictionary access here goes through the proxy and happens under a TqrSqlPSMDictionaryLock.
class RoutineExecute : public EngineProxyTest {
 protected:
  // Parses and runs a batch against the proxy, as a server statement does.
  void Exec(const std::string& sql) {
    // Declared before the batch and so destroyed after it, which keeps the tokens alive for the
    // batch's whole life.
    std::unique_ptr<TTokenList> tokens;
    qrOwned<TqrSqlBlock> batch = qrSqlParseText(std::make_shared<const std::u16string>(qrUtf8ToWide(sql)), tokens);
    batch->Prepare(proxy.get(), 0);
    TqrSqlContext context(0, 0);
    context.RefreshTimestamp();
    bool live = false;
    TqrServerBaseCursor* cursor = nullptr;
    int32_t read = 0, affected = 0;
    // A failed ASSERT leaves only Exec, so the calling test carries on with its next statement.
    ASSERT_EQ(batch->Execute(&context, live, cursor, read, affected), 0) << sql;
    EXPECT_EQ(cursor, nullptr) << sql;
  }

  // Copies the bytes out while the lock is held; the result stays valid once the stream and the
  // lock are gone.
  std::vector<uint8_t> StoredCode(K kind, const std::string& name) {
    TqrSqlPSMDictionary& d = *proxy->RoutineDictionary();
    TqrSqlPSMDictionaryLock lock(&d);
    qrOwned<TqrMemoryStream> stream(d.Load(kind, name));
    std::vector<uint8_t> bytes(static_cast<size_t>(stream->GetSize()));
    // An empty vector may return a null data pointer, which memcpy must not be given even for a
    // length of zero.
    if (!bytes.empty()) std::memcpy(bytes.data(), stream->Memory(), bytes.size());
    return bytes;
  }

  static std::vector<uint8_t> Restream(const std::vector<uint8_t>& code) {
    qrOwned<TqrMemoryStream> in(create<TqrMemoryStream>());
    in->WriteBuffer(code.data(), static_cast<int32_t>(code.size()));
    // Writing left the position at the end, so without the rewind the reader would start past the
    // code.
    in->SetPosition(0);
    TqrSqlPSMReader reader(in.get());
    qrOwned<TqrSqlNode> node = reader.ReadNode(nullptr);
    qrOwned<TqrMemoryStream> out(create<TqrMemoryStream>());
    TqrSqlPSMWriter writer(out.get());
    writer.WriteNode(*node);
    std::vector<uint8_t> bytes(static_cast<size_t>(out->GetSize()));
    if (!bytes.empty()) std::memcpy(bytes.data(), out->Memory(), bytes.size());
    return bytes;
  }
};

// Each test runs once per engine; false is the in-memory one, as the skip in the last test shows.
INSTANTIATE_TEST_SUITE_P(Engines, RoutineExecute, ::testing::Values(false, true), EngineProxyTest::EngineName);

TEST_P(RoutineExecute, StoredDefinitionsStreamAgainToTheBytesTheyWereStoredWith) {
  // The table comes first and f before p and v, so names are defined before later definitions use
  // them. Nothing here calls p, so its drops of gone and gone2 are stored but not carried out.
  Exec("CREATE TABLE t (id INT, w VARCHAR(10))");
  Exec("CREATE FUNCTION f(a INT, b VARCHAR(5)) RETURNS INT DETERMINISTIC DESCRIPTION 'adds' "
       "BEGIN DECLARE n, m INT DEFAULT 4; IF a > 1 THEN SET n = a; ELSEIF a < 0 THEN SET n = 0 - a; ELSE SET n = m; "
       "END IF; RETURN n + 1; END");
  Exec("CREATE FUNCTION g(k INT) RETURNS TABLE READS SQL DATA RETURN SELECT id FROM t WHERE id >= k");
  Exec("CREATE PROCEDURE p(IN a INT, OUT b INT, INOUT c VARCHAR(5)) MODIFIES SQL DATA BEGIN "
       "DECLARE i INT DEFAULT 0; WHILE i < a DO SET i = i + 1; IF i = 2 THEN ITERATE; END IF; "
       "INSERT INTO t VALUES (i, c); END WHILE; REPEAT SET i = i - 1; UNTIL i <= 0 END REPEAT; "
       "SET b = f(i, c); LOG('p', b); DROP PROCEDURE IF EXISTS gone; DROP FUNCTION gone2; END");
  Exec("CREATE VIEW v (x, y) AS SELECT id, f(id, w) FROM t WHERE id > 0");
  Exec("CREATE TRIGGER tr BEFORE INSERT, UPDATE OF w ON t REFERENCING OLD AS o NEW AS n WHEN (n.id > 2) "
       "BEGIN INSERT INTO t SELECT id, w FROM t; END");
  const struct {
    K Kind;
    const char* Name;
  } stored[] = {{K::Function, "f"}, {K::Function, "g"}, {K::Procedure, "p"}, {K::View, "v"}, {K::Trigger, "tr"}};
  for (const auto& s : stored) {
    const std::vector<uint8_t> code = StoredCode(s.Kind, s.Name);
    // Stops before an empty stream reaches the reader.
    ASSERT_FALSE(code.empty()) << s.Name;
    EXPECT_EQ(Restream(code), code) << s.Name;
  }
}

// Equal bytes say nothing about what a node means, so this test reads the tree back and checks the
// Kind of each DROP.
TEST_P(RoutineExecute, DropsInsideARoutineKeepTheirKindWhenReadBack) {
  Exec("CREATE PROCEDURE d() BEGIN DROP PROCEDURE x; DROP FUNCTION y; DROP ROUTINE z; END");
  const std::vector<uint8_t> code = StoredCode(K::Procedure, "d");
  qrOwned<TqrMemoryStream> in(create<TqrMemoryStream>());
  in->WriteBuffer(code.data(), static_cast<int32_t>(code.size()));
  in->SetPosition(0);
  TqrSqlPSMReader reader(in.get());
  qrOwned<TqrSqlCREATEPROC> node = reader.ReadNodeOf<TqrSqlCREATEPROC>(nullptr);
  // Must be an ASSERT, since the loop below indexes three statements.
  ASSERT_EQ(node->Body->StatementCount(), 3);
  // In the order of the body: x is dropped as a procedure, y as a function, z as a routine.
  const int32_t kinds[] = {TqrSqlDROPROUTINE::Procedure, TqrSqlDROPROUTINE::Function, TqrSqlDROPROUTINE::Routine};
  for (int32_t i = 0; i < 3; ++i) {
    auto* drop = dynamic_cast<TqrSqlDROPROUTINE*>(node->Body->Statement(i));
    ASSERT_NE(drop, nullptr);
    EXPECT_EQ(drop->Kind, kinds[i]) << i;
  }
}

TEST_P(RoutineExecute, AFailedCreateStoresNothing) {
  // Refused by the access check, then by the shape of RETURN: neither
  // leaves a row behind.
  const char* refused[] = {
      "CREATE FUNCTION r1() RETURNS TABLE RETURN SELECT id FROM t",
      "CREATE FUNCTION r2() RETURNS INT BEGIN DECLARE x INT; END",
      "CREATE PROCEDURE r3() READS SQL DATA BEGIN DELETE FROM t; END",
  };
  // With t in place, a missing table cannot be what refuses r1 or r3.
  Exec("CREATE TABLE t (id INT)");
  for (const char* sql : refused) {
    std::unique_ptr<TTokenList> tokens;
    qrOwned<TqrSqlBlock> batch = qrSqlParseText(std::make_shared<const std::u16string>(qrUtf8ToWide(sql)), tokens);
    // Outside EXPECT_THROW, so the refusal has to come from Execute; an exception here would fail
    // the test.
    batch->Prepare(proxy.get(), 0);
    TqrSqlContext context(0, 0);
    bool live = false;
    TqrServerBaseCursor* cursor = nullptr;
    int32_t read = 0, affected = 0;
    EXPECT_THROW(batch->Execute(&context, live, cursor, read, affected), Exception) << sql;
  }
  TqrSqlPSMDictionary& d = *proxy->RoutineDictionary();
  TqrSqlPSMDictionaryLock lock(&d);
  // r1 and r2 would show up among the functions, r3 among the procedures.
  EXPECT_TRUE(d.GetNames(K::Function).empty());
  EXPECT_TRUE(d.GetNames(K::Procedure).empty());
}

TEST_P(RoutineExecute, AStoredFunctionWithoutABodyIsAnInvalidCall) {
  // The grammar makes no function of another language, but a stored one
  // may come from elsewhere: calling it is an error, not a crash.
  Exec("CREATE TABLE t (id INT)");
  // The SELECT below needs a row for nb to be called on.
  Exec("INSERT INTO t VALUES (1)");
  std::unique_ptr<TTokenList> tokens;
  qrOwned<TqrSqlBlock> batch = qrSqlParseText(
      std::make_shared<const std::u16string>(u"CREATE FUNCTION nb(v INT) RETURNS INT RETURN v"), tokens);
  auto* function = static_cast<TqrSqlCREATEFUNC*>(batch->Statement(0));
  // Removes the parsed RETURN expression, leaving a function with a header and no body.
  function->BodyExpression.reset();
  {
    // Stores the altered node directly, without executing the CREATE. The braces release the lock
    // before the SELECT is prepared.
    TqrSqlPSMDictionaryLock lock(proxy->RoutineDictionary());
    proxy->RoutineDictionary()->StoredProcs()->StoreFunction(proxy.get(), "nb", *function, u"", u"");
  }
  std::unique_ptr<TTokenList> callTokens;
  qrOwned<TqrSqlBlock> call = qrSqlParseText(
      std::make_shared<const std::u16string>(u"SELECT nb(id) FROM t"), callTokens);
  TqrSqlContext context(0, 0);
  bool live = false;
  TqrServerBaseCursor* cursor = nullptr;
  int32_t read = 0, affected = 0;
  try {
    // Prepare is inside the try as well, so the error may come from either step.
    call->Prepare(proxy.get(), 0);
    call->Execute(&context, live, cursor, read, affected);
    ADD_FAILURE() << "the call ran";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid function call"), std::string::npos) << e.what();
  }
}

TEST_P(RoutineExecute, TriggerTextsKeepWhatEightBitTextHoldsAndFunctionTextsKeepAll) {
  Exec("CREATE TABLE t (id INT)");
  // Exec decodes its text as UTF-8, so the escapes in this narrow literal must be compiled to
  // UTF-8 bytes.
  Exec("CREATE TRIGGER tr AFTER DELETE ON t DESCRIPTION 'caf\u00e9 \u0107' BEGIN DECLARE x INT; END");
  std::u16string description, source;
  std::string target;
  // Held to the end of the test, so the CREATE FUNCTION further down runs under it too.
  TqrSqlPSMDictionaryLock lock(proxy->RoutineDictionary());
  ASSERT_TRUE(proxy->RoutineDictionary()->GetInfo(K::Trigger, "tr", description, source, &target));
  EXPECT_EQ(target, "t");
  // The expected text takes the same trip through eight-bit text, so the test need not spell out
  // what replaces a character that does not fit.
  EXPECT_EQ(description, qrStringToWideString(qrWideStringToString(u"caf\u00e9 \u0107")));
  // Proves that something was lost; without this, a conversion that kept everything would satisfy
  // the line above unnoticed.
  EXPECT_NE(description, u"caf\u00e9 \u0107");
  EXPECT_NE(source.find(u"DESCRIPTION"), std::u16string::npos);
  // A function's description is wide text: every character stays.
  Exec("CREATE FUNCTION f() RETURNS INT DESCRIPTION 'caf\u00e9 \u0107' RETURN 1");
  ASSERT_TRUE(proxy->RoutineDictionary()->GetInfo(K::Function, "f", description, source));
  EXPECT_EQ(description, u"caf\u00e9 \u0107");
}

TEST_P(RoutineExecute, ATriggerNeedsItsTableAloneAndStoresNothingWithout) {
  if (!GetParam()) GTEST_SKIP() << "the in-memory engine lets a session open its own table alone";
  Exec("CREATE TABLE t (id INT)");
  {
    // This open handle is what the CREATE TRIGGER runs into, so it has to outlive Execute; it
    // closes with the block.
    qrOwned<TqrSqlTableProxy> held(proxy->OpenTable(nullptr, "", "", true, 1, "", "t"));
    ASSERT_TRUE(held);
    std::unique_ptr<TTokenList> tokens;
    qrOwned<TqrSqlBlock> batch = qrSqlParseText(
        std::make_shared<const std::u16string>(u"CREATE TRIGGER tr AFTER DELETE ON t BEGIN DECLARE x INT; END"), tokens);
    batch->Prepare(proxy.get(), 0);
    TqrSqlContext context(0, 0);
    bool live = false;
    TqrServerBaseCursor* cursor = nullptr;
    int32_t read = 0, affected = 0;
    try {
      batch->Execute(&context, live, cursor, read, affected);
      ADD_FAILURE() << "the trigger was made while its table was open";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("Unable to obtain exclusive access to table: \"t\""), std::string::npos)
          << e.what();
    }
  }
  TqrSqlPSMDictionaryLock lock(proxy->RoutineDictionary());
  // The refusal must come before anything is stored, or tr would be listed here.
  EXPECT_TRUE(proxy->RoutineDictionary()->GetNames(K::Trigger).empty());
}

}  // namespace
}  // namespace qr::test
