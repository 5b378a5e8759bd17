// The SQL engine's server statement over the embedded server engine: the
// execution reply's layout, failures with their texts and the "SqlLog"
// detail, switches, the DDL rule, parameters and SET PASSWORDS acting at
// prepare.
#include "sql/engine/sql_engine.h"
#include "contract/cursor_contract.h"
#include "contract/server_contract.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdFilterEngineSQL.h"
#include "dictionary/table_descriptors.h"
#include "foundation/component.h"
#include "foundation/format.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "foundation/settings_store.h"
#include "foundation/thread_deadline.h"
#include "server/cursor/server_cursor.h"
#include "server/qrsrServerEngine.h"
#include "sql/exec/cursor_wrapper.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/statement_blocks.h"
#include "sql/tree/statement_fields.h"
#include "startup/engine_startup.h"
#include "tests/sql/engine/server_engine_helpers.h"
#include "tests/sql/engine/sql_server_fixture.h"
#include "tests/support/engine_errors.h"
#include "tests/support/settings_doubles.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using test::NewServerEngine;
using test::NewTempFolder;
using test::TqrTestSection;
using test::TqrTestSettings;

class SqlEngineFixture : public test::SqlServerTest {
 protected:
  void SetUp() override {
    test::SqlServerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(engine_->SessionOpen(session_, "", "", "", 10000), 0);
    ASSERT_EQ(session_->DatabaseOpen(database_, "Path", dir_, nullptr, omReadWrite, smShared, 10000), 0);
  }

  TqrAbstractStatement* Statement() {
    TqrAbstractStatement* st = nullptr;
    EXPECT_EQ(database_->StatementAlloc(st, 10000), 0);
    return st;
  }

  // Runs the prepared statement: the first field of its first row as an
  // integer (-1 without a result), and the reply (which carries the plan
  // log) into `log`.
  static int64_t FirstInteger(TqrAbstractStatement* st, std::string& log) {
    int64_t n = -1;
    TqrAbstractCursor* cursor = nullptr;
    qrOwned<TqrMemoryStream> reply(create<TqrMemoryStream>());
    EXPECT_EQ(st->Exec(&cursor, omReadOnly, reply.get()), 0);
    EXPECT_NE(cursor, nullptr);
    log.assign(static_cast<const char*>(reply->Memory()), size_t(reply->GetSize()));
    if (!cursor) return n;
    std::vector<uint8_t> record(size_t(cursor->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
    EXPECT_EQ(cursor->SetToBegin(), 0);
    EXPECT_EQ(cursor->RecordGetNext(qrltNoLock, record.data()), 0);
    Variant got;
    cursor->GetFieldAsVariant(record.data(), 0, got);
    n = got.AsInteger();
    TqrAbstractServerObject::SafeFree(cursor);
    return n;
  }

  // The rows of the statement (run with the plan log on) as sorted
  // "a|b|..." lines, and its plan log.
  std::vector<std::string> SortedRows(const std::string& sql, std::string& log) {
    std::vector<std::string> rows;
    TqrAbstractStatement* st = Statement();
    if (!st) return rows;
    qrOwned<TqrMemoryStream> reply(create<TqrMemoryStream>());
    EXPECT_EQ(st->Prepare(0, qrUtf8ToWide("#L + " + sql), nullptr), 0) << sql;
    TqrAbstractCursor* cursor = nullptr;
    EXPECT_EQ(st->Exec(&cursor, omReadOnly, reply.get()), 0) << sql;
    log.assign(static_cast<const char*>(reply->Memory()), size_t(reply->GetSize()));
    if (cursor) {
      TqrFieldsDescriptor* fields = cursor->GetTableDescriptor()->GetFieldsDescriptor();
      std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
      EXPECT_EQ(cursor->SetToBegin(), 0);
      while (cursor->RecordGetNext(qrltNoLock, record.data()) == 0) {
        std::string line;
        for (int32_t f = 0; f < fields->GetFieldCount(); ++f) {
          Variant got;
          cursor->GetFieldAsVariant(record.data(), f, got);
          line += (f ? "|" : "") + (got.IsNull() ? std::string("null") : got.AsString());
        }
        rows.push_back(line);
      }
      TqrAbstractServerObject::SafeFree(cursor);
    }
    TqrAbstractServerObject::SafeFree(st);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The (length, text) a failure leaves at the stream's start.
  static std::string ErrorOf(TqrMemoryStream& s) {
    if (s.GetSize() < 4) return "<short>";
    const auto* p = static_cast<const uint8_t*>(s.Memory());
    const uint32_t n = qrGetLE32(p);
    if (n + 4 != s.GetSize()) return "<length>";
    return std::string(reinterpret_cast<const char*>(p + 4), n);
  }

  static std::vector<int32_t> Ints(TqrMemoryStream& s, size_t from, size_t count) {
    std::vector<int32_t> out;
    const auto* p = static_cast<const uint8_t*>(s.Memory());
    for (size_t i = 0; i < count && from + 4 * (i + 1) <= size_t(s.GetSize()); ++i)
      out.push_back(static_cast<int32_t>(qrGetLE32(p + from + 4 * i)));
    return out;
  }

  TqrAbstractSession* session_ = nullptr;
  TqrAbstractDatabase* database_ = nullptr;
};

// Without a cursor: handle 0, rows affected, rows read, the log lines; the
// stream left right after the handle; the lines sent once.
TEST_F(SqlEngineFixture, ReplyWithoutCursor) {
  TqrAbstractStatement* st = Statement();
  qrOwned<TqrMemoryStream> reply(create<TqrMemoryStream>());
  ASSERT_EQ(st->Prepare(0, u"#L + SET PASSWORDS ADD 'secret'", reply.get()), 0);
  EXPECT_EQ(reply->GetSize(), 0);
  TqrAbstractCursor* cursor = nullptr;
  ASSERT_EQ(st->Exec(&cursor, omReadOnly, reply.get()), 0);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(reply->GetPosition(), 4);
  const std::vector<int32_t> head = Ints(*reply, 0, 4);
  ASSERT_EQ(head.size(), 4u);
  EXPECT_EQ(head[0], 0);
  EXPECT_EQ(head[1], 0);
  EXPECT_EQ(head[2], 0);
  EXPECT_EQ(head[3], 5) << "version line, rule, executing, rows, time, and nothing more";
  const std::string all(static_cast<const char*>(reply->Memory()), size_t(reply->GetSize()));
  EXPECT_NE(all.find("Executing SET PASSWORDS ADD '***';"), std::string::npos);
  EXPECT_EQ(all.find("secret"), std::string::npos);
  // A second execution sends only its own lines.
  ASSERT_EQ(st->Exec(&cursor, omReadOnly, reply.get()), 0);
  EXPECT_EQ(Ints(*reply, 12, 1), std::vector<int32_t>{5});
  TqrAbstractServerObject::SafeFree(st);
}

// Failures: the stream holds only (length, text); exceptions of a
// statement come as 15521 wrapping their message; a plan log adds SqlLog.
TEST_F(SqlEngineFixture, FailuresAndTheirTexts) {
  struct Case {
    const char16_t* text;
    int32_t prepareCode;
    int32_t execCode;
    const char* inText;
  };
  const Case cases[] = {
      {u"SELEC 1", qrErrSqlSyntaxError, 0, "Syntax error at line 1 pos 7"},
      {u"#OPT ::nobody::X = '1' SET PASSWORDS", 0, qrErrObjectNotFound, "\"nobody\" is not a valid option owner"},
      {u"START TRANSACTION; CREATE TABLE z (a INT); COMMIT", 0, qrErrUnexpected,
       "DDL statements cannot execute while a transaction is active"},
      {u"COMMIT", 0, qrErrUnexpected, "No explicit transaction is currently in progress"},
      {u"#L + SET PASSWORDS; COMMIT", 0, qrErrUnexpected, "Executing SET PASSWORDS;"},
      // "#T" gives the batch 1 ms: too little for any statement.
      {u"#T 1 SET PASSWORDS", 0, qrErrTimeout, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    TqrAbstractStatement* st = Statement();
    qrOwned<TqrMemoryStream> reply(create<TqrMemoryStream>());
    const int32_t prepared = st->Prepare(0, c.text, reply.get());
    EXPECT_EQ(prepared, c.prepareCode);
    if (prepared == 0) {
      TqrAbstractCursor* cursor = nullptr;
      EXPECT_EQ(st->Exec(&cursor, omReadOnly, reply.get()), c.execCode);
      EXPECT_EQ(cursor, nullptr);
    }
    EXPECT_NE(ErrorOf(*reply).find(c.inText), std::string::npos) << ErrorOf(*reply);
    TqrAbstractServerObject::SafeFree(st);
  }
}

// The SqlLog detail holds the plan log so far as comma-separated lines.
TEST_F(SqlEngineFixture, SqlLogDetail) {
  TqrAbstractStatement* st = Statement();
  qrOwned<TqrMemoryStream> reply(create<TqrMemoryStream>());
  ASSERT_EQ(st->Prepare(0, u"#L + SET PASSWORDS; COMMIT", reply.get()), 0);
  TqrAbstractCursor* cursor = nullptr;
  ASSERT_EQ(st->Exec(&cursor, omReadOnly, reply.get()), qrErrUnexpected);
  std::string log;
  (void)qrCutDetailBlocks(ErrorOf(*reply), [&](std::string_view name, std::string_view value) {
    if (name == "SqlLog") log = std::string(value);
  });
  EXPECT_EQ(log.rfind("Engine version: 2.0705 QuarlDB2,", 0), 0u) << log;
  EXPECT_NE(log.find(",Executing SET PASSWORDS;,Rows read:0 Affected:0,"), std::string::npos) << log;
  EXPECT_NE(log.find(",Executing  COMMIT WORK;"), std::string::npos) << log;
  TqrAbstractServerObject::SafeFree(st);
}

// Execution before any prepare, and a prepare that failed, leave nothing
// to run.
TEST_F(SqlEngineFixture, NothingPrepared) {
  TqrAbstractStatement* st = Statement();
  TqrAbstractCursor* cursor = nullptr;
  EXPECT_EQ(st->Exec(&cursor, omReadOnly, nullptr), qrErrNotApplicable);
  EXPECT_NE(st->Prepare(0, u"SELEC", nullptr), 0);
  EXPECT_EQ(st->Exec(&cursor, omReadOnly, nullptr), qrErrNotApplicable);
  TqrAbstractServerObject::SafeFree(st);
}

// SET PASSWORDS acts when the batch is prepared, even if it never runs.
TEST_F(SqlEngineFixture, PasswordsAtPrepare) {
  TqrAbstractStatement* st = Statement();
  ASSERT_EQ(st->Prepare(0, u"SET PASSWORDS ADD 'p1', 'p2'", nullptr), 0);
  EXPECT_EQ(session_->PasswordAdd("p1"), qrErrNameNotUnique) << "p1 is on the list already";
  ASSERT_EQ(st->Prepare(0, u"SET PASSWORDS REMOVE 'p1'", nullptr), 0);
  EXPECT_EQ(session_->PasswordRemove("p1"), qrErrObjectNotFound);
  EXPECT_EQ(session_->PasswordRemove("p2"), 0);
  TqrAbstractServerObject::SafeFree(st);
}

// Switches reach their owners; removing an option that is not set is no
// failure.
TEST_F(SqlEngineFixture, SwitchesReachTheirOwners) {
  TqrAbstractStatement* st = Statement();
  TqrAbstractCursor* cursor = nullptr;
  ASSERT_EQ(st->Prepare(0, u"#OPT ::Session::COLOUR = 'blue' #OPT ::database::SIZE = '3' SET PASSWORDS", nullptr), 0);
  ASSERT_EQ(st->Exec(&cursor, omReadOnly, nullptr), 0);
  std::string value;
  EXPECT_EQ(session_->OptionGet("COLOUR", value), 0);
  EXPECT_EQ(value, "blue");
  EXPECT_EQ(database_->OptionGet("SIZE", value), 0);
  EXPECT_EQ(value, "3");
  ASSERT_EQ(st->Prepare(0, u"#OPT ::session::COLOUR #OPT ::session::NEVER SET PASSWORDS", nullptr), 0);
  ASSERT_EQ(st->Exec(&cursor, omReadOnly, nullptr), 0);
  EXPECT_NE(session_->OptionGet("COLOUR", value), 0);
  TqrAbstractServerObject::SafeFree(st);
}

// With AUTOCOMMITONDDL the DDL rule no longer refuses the batch before it
// runs: the transaction is committed before the DDL statement and opened
// again after it, so the COMMIT that follows has one to end.
TEST_F(SqlEngineFixture, AutoCommitOnDdlLiftsTheRule) {
  TqrAbstractStatement* st = Statement();
  qrOwned<TqrMemoryStream> reply(create<TqrMemoryStream>());
  ASSERT_EQ(st->Prepare(0, u"#OPT ::statement::AUTOCOMMITONDDL = '1' START TRANSACTION; CREATE TABLE z (a INT); COMMIT",
                        nullptr),
            0);
  TqrAbstractCursor* cursor = nullptr;
  EXPECT_EQ(st->Exec(&cursor, omReadOnly, reply.get()), 0) << ErrorOf(*reply);
  int32_t level = -1;
  EXPECT_NE(database_->GetTransContext()->TransactionGetLevel(level), 0) << "no transaction is left open";
  ASSERT_EQ(st->Prepare(0, u"#OPT ::statement::AUTOCOMMITONDDL = '0' START TRANSACTION; CREATE TABLE y (a INT)",
                        nullptr),
            0);
  EXPECT_EQ(st->Exec(&cursor, omReadOnly, reply.get()), qrErrUnexpected);
  EXPECT_NE(ErrorOf(*reply).find("DDL statements cannot execute"), std::string::npos) << ErrorOf(*reply);
  TqrAbstractServerObject::SafeFree(st);
}

// An open transaction of the client refuses DDL without BEGIN in the batch;
// a failing batch leaves that transaction open.
TEST_F(SqlEngineFixture, ClientTransactionStays) {
  ASSERT_EQ(database_->GetTransContext()->TransactionStart(false, false), 0);
  TqrAbstractStatement* st = Statement();
  qrOwned<TqrMemoryStream> reply(create<TqrMemoryStream>());
  ASSERT_EQ(st->Prepare(0, u"CREATE TABLE z (a INT)", nullptr), 0);
  TqrAbstractCursor* cursor = nullptr;
  EXPECT_EQ(st->Exec(&cursor, omReadOnly, reply.get()), qrErrUnexpected);
  EXPECT_NE(ErrorOf(*reply).find("DDL statements cannot execute"), std::string::npos);
  ASSERT_EQ(st->Prepare(0, u"COMMIT", nullptr), 0);
  EXPECT_EQ(st->Exec(&cursor, omReadOnly, reply.get()), qrErrUnexpected);
  int32_t level = -1;
  EXPECT_EQ(database_->GetTransContext()->TransactionGetLevel(level), 0) << "the client's transaction is still open";
  EXPECT_EQ(database_->GetTransContext()->TransactionRollback(), 0);
  TqrAbstractServerObject::SafeFree(st);
}

// Parameters: a batch without "?" refuses values; values of the wrong size
// are refused with 9986.
TEST_F(SqlEngineFixture, Parameters) {
  TqrAbstractStatement* st = Statement();
  qrOwned<TqrMemoryStream> reply(create<TqrMemoryStream>());
  ASSERT_EQ(st->Prepare(0, u"SET PASSWORDS", nullptr), 0);
  TqrSqlParamList params(1);
  params[0].ParamType = 1;
  params[0].DataType = static_cast<uint8_t>(TqrFieldType::qrtInt32);
  params[0].Value = {1, 0, 0, 0};
  EXPECT_EQ(st->SetParams(params, reply.get()), qrErrUnexpected);
  EXPECT_NE(ErrorOf(*reply).find("Attempt to set parameter on non-parameterized query"), std::string::npos)
      << ErrorOf(*reply);
  auto* statement = dynamic_cast<TqrSqlStatement*>(st);
  ASSERT_NE(statement, nullptr);
  statement->Batch()->IncParamCount();
  statement->Batch()->IncParamCount();
  struct Case {
    TqrFieldType type;
    std::vector<uint8_t> bytes;
    int32_t code;
  };
  const Case cases[] = {
      {TqrFieldType::qrtInt32, {1, 0, 0, 0}, 0},
      {TqrFieldType::qrtInt32, {1, 0}, qrErrInvalidParameter},
      {TqrFieldType::qrtDouble, {1, 0, 0, 0}, qrErrInvalidParameter},
      {TqrFieldType::qrtWideString, {'a', 0, 'b'}, qrErrInvalidParameter},
      {TqrFieldType::qrtWideString, {'a', 0, 'b', 0}, 0},
      {TqrFieldType::qrtShortString, {5, 'a', 'b'}, qrErrInvalidParameter},
      {TqrFieldType::qrtShortString, {2, 'a', 'b'}, 0},
  };
  for (const Case& c : cases) {
    TqrSqlParamList two(2);
    two[1].ParamType = 1;
    two[1].DataType = static_cast<uint8_t>(c.type);
    two[1].Value = c.bytes;
    reply->SetSize(0);
    EXPECT_EQ(st->SetParams(two, reply.get()), c.code) << int(c.type) << " " << c.bytes.size();
    // The unnamed parameters are named by their position.
    EXPECT_EQ(two[1].Name, ":2");
  }
  Variant value;
  statement->Batch()->GetParam(1, value);
  EXPECT_EQ(value.AsWideString(), u"ab");
  TqrAbstractServerObject::SafeFree(st);
}

// A procedure prepared by name (kind 1) takes its arguments from SetParams
// and gives its INOUT value back through GetParams; preparing a text then
// drops the procedure, and a kind other than 0 and 1 is refused.
TEST_F(SqlEngineFixture, AProcedurePreparedByNameTakesAndGivesItsParameters) {
  ASSERT_EQ(test::RunStatement(database_, u"CREATE PROCEDURE twice(INOUT v INT) BEGIN SET v = v * 2; END"), 0);
  TqrAbstractStatement* st = Statement();
  EXPECT_EQ(st->Prepare(2, u"twice", nullptr), qrErrInvalidParameter);
  ASSERT_EQ(st->Prepare(1, u"twice", nullptr), 0);
  TqrSqlParamList params(1);
  params[0].ParamType = 3;
  params[0].DataType = static_cast<uint8_t>(TqrFieldType::qrtInt32);
  params[0].Value.resize(4);
  qrPutLE32(params[0].Value.data(), 21);
  ASSERT_EQ(st->SetParams(params, nullptr), 0);
  for (const int32_t want : {42, 84}) {
    ASSERT_EQ(st->Exec(nullptr, omReadOnly, nullptr), 0);
    params[0].Value.clear();
    ASSERT_EQ(st->GetParams(params, nullptr), 0);
    ASSERT_EQ(params[0].Value.size(), 4u);
    EXPECT_EQ(static_cast<int32_t>(qrGetLE32(params[0].Value.data())), want) << "the value stays for the next call";
  }
  ASSERT_EQ(st->Prepare(0, u"SELECT COUNT(*) AS n FROM #DUMMY", nullptr), 0);
  EXPECT_EQ(static_cast<TqrSqlStatement*>(st)->Procedure(), nullptr);
  TqrAbstractServerObject::SafeFree(st);
}

// A SELECT with "?" in its WHERE prepares before any value is set, and
// each run reads the value set just before it.
TEST_F(SqlEngineFixture, PreparedSelectReadsItsParameterAtEachRun) {
  ASSERT_EQ(test::RunStatement(database_, u"CREATE TABLE p (id INT PRIMARY KEY, v INT)"), 0);
  ASSERT_EQ(test::RunStatement(database_, u"INSERT INTO p VALUES (1, 10), (2, 20), (3, 30)"), 0);
  TqrAbstractStatement* st = Statement();
  ASSERT_EQ(st->Prepare(0, u"SELECT v FROM p WHERE id = ?", nullptr), 0);
  for (const auto& [id, v] : {std::pair{2, 20}, std::pair{3, 30}, std::pair{1, 10}}) {
    TqrSqlParamList params(1);
    params[0].ParamType = 1;
    params[0].DataType = static_cast<uint8_t>(TqrFieldType::qrtInt32);
    params[0].Value.resize(4);
    qrPutLE32(params[0].Value.data(), static_cast<uint32_t>(id));
    ASSERT_EQ(st->SetParams(params, nullptr), 0);
    TqrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(st->Exec(&cursor, omReadOnly, nullptr), 0);
    ASSERT_NE(cursor, nullptr);
    int64_t count = -1;
    EXPECT_EQ(cursor->GetRecordCount(count), 0);
    EXPECT_EQ(count, 1) << "id " << id;
    std::vector<uint8_t> record(size_t(cursor->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
    ASSERT_EQ(cursor->SetToBegin(), 0);
    ASSERT_EQ(cursor->RecordGetNext(qrltNoLock, record.data()), 0);
    Variant got;
    cursor->GetFieldAsVariant(record.data(), 0, got);
    EXPECT_EQ(got.AsInteger(), v) << "id " << id;
    TqrAbstractServerObject::SafeFree(cursor);
  }
  TqrAbstractServerObject::SafeFree(st);
}

// A prepared query run again uses the plan of its last run only while what
// that plan was made from holds: every run answers right after an index
// on the key comes, after another index comes and goes (through a cursor
// of the session: the statement keeps the table open, so DDL waits, and
// the index its scan reads along stays), and with a parameter of another
// type.
TEST_F(SqlEngineFixture, APreparedQueryFollowsIndexAndParameterChanges) {
  ASSERT_EQ(test::RunStatement(database_, u"CREATE TABLE r (id INT PRIMARY KEY, k INT, v INT)"), 0);
  ASSERT_EQ(test::RunStatement(database_, u"INSERT INTO r VALUES (1, 30, 100), (2, 20, 200), (3, 10, 300), (4, 20, 400)"),
            0);
  TqrAbstractStatement* st = Statement();
  ASSERT_EQ(st->Prepare(0, u"SELECT v FROM r WHERE k = ? ORDER BY v", nullptr), 0);
  // The index change: "-name" drops it, "name:field" adds it over that field.
  auto changeIndex = [&](const std::string& change) {
    TqrAbstractCursor* opened = nullptr;
    ASSERT_EQ(database_->CursorOpen(opened, "r", "", omReadWrite, smShared, 10000, false), 0);
    auto* cursor = dynamic_cast<TqrServerTableCursor*>(opened);
    ASSERT_NE(cursor, nullptr);
    if (change[0] == '-') {
      EXPECT_EQ(cursor->DropIndex(change.substr(1), -1), 0) << change;
    } else {
      qrOwned<TqrDataDictionary> shape(qrNewDataDictionary());
      TqrIndexDescriptor* index =
          shape->GetIndicesDescriptor()->AddIndex(change.substr(0, change.find(':')), 0, nullptr, nullptr, "", 2);
      static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(std::stoi(change.substr(change.find(':') + 1)));
      EXPECT_EQ(cursor->AddIndex(*index, false), 0) << change;
    }
    TqrAbstractServerObject::SafeFree(opened);
  };
  struct Step {
    const char* change;  // an index change first (null: none)
    bool asDouble;       // the parameter's type: Double, else Int32
    int32_t key;
    const char* rows;
  } steps[] = {
      {nullptr, false, 20, "200;400;"}, {"rk:1", false, 10, "300;"},  {nullptr, false, 20, "200;400;"},
      {"rv:2", false, 30, "100;"},      {nullptr, false, 20, "200;400;"}, {"-rv", false, 10, "300;"},
      {nullptr, true, 30, "100;"},      {nullptr, false, 10, "300;"},   {nullptr, true, 20, "200;400;"},
  };
  for (const Step& step : steps) {
    const std::string where = std::string(step.change ? step.change : "-") + " then " + std::to_string(step.key);
    if (step.change) changeIndex(step.change);
    TqrSqlParamList params(1);
    params[0].ParamType = 1;
    if (step.asDouble) {
      params[0].DataType = static_cast<uint8_t>(TqrFieldType::qrtDouble);
      const double value = step.key;
      params[0].Value.resize(8);
      std::memcpy(params[0].Value.data(), &value, 8);
    } else {
      params[0].DataType = static_cast<uint8_t>(TqrFieldType::qrtInt32);
      params[0].Value.resize(4);
      qrPutLE32(params[0].Value.data(), static_cast<uint32_t>(step.key));
    }
    ASSERT_EQ(st->SetParams(params, nullptr), 0) << where;
    TqrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(st->Exec(&cursor, omReadOnly, nullptr), 0) << where << ": " << EqrBaseException::GetPendingError().second;
    ASSERT_NE(cursor, nullptr) << where;
    std::string rows;
    std::vector<uint8_t> record(size_t(cursor->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
    EXPECT_EQ(cursor->SetToBegin(), 0);
    while (cursor->RecordGetNext(qrltNoLock, record.data()) == 0) {
      Variant got;
      cursor->GetFieldAsVariant(record.data(), 0, got);
      rows += std::to_string(got.AsInteger()) + ";";
    }
    TqrAbstractServerObject::SafeFree(cursor);
    EXPECT_EQ(rows, step.rows) << where;
  }
  TqrAbstractServerObject::SafeFree(st);
}

// A prepared SELECT refills the table of its last result once the client
// has closed it: every result still shows its own rows in their order and
// its fields, whether results are held across runs or not, of one block or
// many, or changed through a writable copy; nothing is left in the folder.
TEST_F(SqlEngineFixture, PreparedSelectResultsStayTheirOwn) {
  ASSERT_EQ(test::RunStatement(database_, u"CREATE TABLE p (id INT PRIMARY KEY, t VARCHAR(1000))"), 0);
  // 800 rows of 2 KB texts: a result of all of them is larger than a kept one.
  std::u16string insert = u"INSERT INTO p VALUES ";
  for (int i = 1; i <= 800; ++i) {
    if (i > 1) insert += u",";
    insert += qrUtf8ToWide("(" + std::to_string(i) + ", '" + std::string(900 + i % 100, char('a' + i % 26)) + "')");
  }
  ASSERT_EQ(test::RunStatement(database_, insert.c_str()), 0);
  auto expected = [](int from, int to) {
    std::vector<std::string> rows;
    for (int i = from; i <= to; ++i) rows.push_back(std::to_string(i) + ":" + std::to_string(900 + i % 100));
    return rows;
  };
  // The rows as "id:length of t", from the start, and the result's shape.
  auto rowsOf = [](TqrAbstractCursor* cursor) {
    std::vector<std::string> rows;
    TqrFieldsDescriptor* fields = cursor->GetDictionary()->GetFieldsDescriptor();
    EXPECT_EQ(fields->Count(), 2);
    EXPECT_EQ(fields->GetField(0)->GetName(), "id");
    EXPECT_EQ(fields->GetField(1)->GetName(), "t");
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    EXPECT_EQ(cursor->SetToBegin(), 0);
    while (cursor->RecordGetNext(qrltNoLock, record.data()) == 0) {
      Variant id, t;
      cursor->GetFieldAsVariant(record.data(), 0, id);
      cursor->GetFieldAsVariant(record.data(), 1, t);
      rows.push_back(std::to_string(id.AsInteger()) + ":" + std::to_string(t.AsString().size()));
    }
    return rows;
  };
  TqrAbstractStatement* st = Statement();
  ASSERT_EQ(st->Prepare(0, u"SELECT * FROM p WHERE id BETWEEN ? AND ?", nullptr), 0);
  qrOwned<TqrMemoryStream> reply(create<TqrMemoryStream>());
  auto run = [&](int from, int to) {
    TqrSqlParamList params(2);
    for (int i = 0; i < 2; ++i) {
      params[size_t(i)].ParamType = 1;
      params[size_t(i)].DataType = static_cast<uint8_t>(TqrFieldType::qrtInt32);
      params[size_t(i)].Value.resize(4);
      qrPutLE32(params[size_t(i)].Value.data(), static_cast<uint32_t>(i == 0 ? from : to));
    }
    EXPECT_EQ(st->SetParams(params, nullptr), 0);
    TqrAbstractCursor* cursor = nullptr;
    reply->SetSize(0);
    EXPECT_EQ(st->Exec(&cursor, omReadOnly, reply.get()), 0);
    EXPECT_NE(cursor, nullptr);
    // The reply describes the result as its cursor does: the dictionary
    // stands between the handle and the stream's position.
    qrOwned<TqrMemoryStream> own(create<TqrMemoryStream>());
    cursor->GetDictionary()->SaveToStream(*own, session_->GetClientVersion());
    const auto* sent = static_cast<const uint8_t*>(reply->Memory());
    const auto* made = static_cast<const uint8_t*>(own->Memory());
    EXPECT_EQ(std::vector<uint8_t>(sent + 4, sent + reply->GetPosition()), std::vector<uint8_t>(made, made + own->GetSize()))
        << from << ".." << to;
    return cursor;
  };
  auto closeAll = [](std::initializer_list<TqrAbstractCursor*> cursors) {
    for (TqrAbstractCursor* c : cursors) TqrAbstractServerObject::SafeFree(c);
  };

  // Held across the next runs, then closed one by one.
  TqrAbstractCursor* a = run(5, 7);
  EXPECT_EQ(rowsOf(a), expected(5, 7));
  TqrAbstractCursor* b = run(3, 3);
  EXPECT_EQ(rowsOf(b), expected(3, 3));
  EXPECT_EQ(rowsOf(a), expected(5, 7)) << "a held result keeps its rows";
  closeAll({a});
  TqrAbstractCursor* c = run(10, 14);
  EXPECT_EQ(rowsOf(c), expected(10, 14));
  EXPECT_EQ(rowsOf(b), expected(3, 3));
  closeAll({b, c});
  // Closed before each next run: no rows of an earlier run come back, none
  // is missing, and they come in the order a new table gives them, whether
  // the run before had no row, a few or many (with four rows to a block).
  const std::pair<int, int> ranges[] = {{20, 29}, {2, 2}, {900, 950}, {40, 41}, {50, 66}, {70, 73}, {80, 80},
                                        {90, 94}, {100, 102}, {110, 149}, {150, 150}, {160, 192}, {5, 5}};
  for (const auto& [from, to] : ranges) {
    TqrAbstractCursor* d = run(from, to);
    EXPECT_EQ(rowsOf(d), expected(from, std::min(to, 800))) << from;
    int64_t count = -1;
    EXPECT_EQ(d->GetRecordCount(count), 0);
    EXPECT_EQ(count, std::max(0, std::min(to, 800) - from + 1)) << from;
    // A result stays read-only for its client.
    std::vector<uint8_t> record(size_t(d->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()));
    EXPECT_EQ(d->RecordInsert(qrltNoLock, record.data()), qrErrTableReadOnly);
    closeAll({d});
  }
  // All rows, held and closed.
  TqrAbstractCursor* all = run(1, 800);
  TqrAbstractCursor* few = run(7, 8);
  EXPECT_EQ(rowsOf(all), expected(1, 800));
  EXPECT_EQ(rowsOf(few), expected(7, 8));
  closeAll({all, few});
  all = run(1, 800);
  EXPECT_EQ(rowsOf(all), expected(1, 800));
  closeAll({all});
  few = run(60, 62);
  EXPECT_EQ(rowsOf(few), expected(60, 62));
  // A writable copy of a result adds a row and an index; the next runs
  // show neither.
  TqrAbstractCursor* copy = nullptr;
  ASSERT_EQ(few->Duplicate(omReadWrite, copy), 0);
  std::vector<uint8_t> record(size_t(copy->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()));
  copy->GetDictionary()->GetFieldsDescriptor()->SetFieldFromVariant(record.data(), 0, Variant(int32_t(999)));
  EXPECT_EQ(copy->RecordInsert(qrltNoLock, record.data()), 0);
  const int32_t indicesBefore = few->GetDictionary()->GetIndicesDescriptor()->Count();
  {
    qrOwned<TqrDataDictionary> shape(qrNewDataDictionary());
    TqrIndexDescriptor* byId = shape->GetIndicesDescriptor()->AddIndex("ById", 0, nullptr, nullptr, "", 2);
    static_cast<TqrCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(0);
    auto* server = dynamic_cast<TqrServerTableCursor*>(copy);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->AddIndex(*byId, false), 0);
    EXPECT_EQ(few->GetDictionary()->GetIndicesDescriptor()->Count(), indicesBefore + 1);
  }
  closeAll({few, copy});
  for (int i = 0; i < 2; ++i) {
    TqrAbstractCursor* next = run(61, 61);
    EXPECT_EQ(rowsOf(next), expected(61, 61));
    EXPECT_EQ(next->GetDictionary()->GetIndicesDescriptor()->Count(), indicesBefore);
    closeAll({next});
  }
  // The client renames a field of its result as the only cursor it has on
  // it; the next results keep the names of the query.
  TqrAbstractCursor* renamed = run(61, 62);
  auto* own = dynamic_cast<TqrServerTableCursor*>(renamed);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->RenameField(1, "text"), 0);
  EXPECT_EQ(renamed->GetDictionary()->GetFieldsDescriptor()->GetField(1)->GetName(), "text");
  closeAll({renamed});
  for (int i = 0; i < 2; ++i) {
    TqrAbstractCursor* next = run(63, 63);
    EXPECT_EQ(rowsOf(next), expected(63, 63));
    closeAll({next});
  }
  // The statement goes with a result still open; the folder keeps no
  // table file of either once both are closed.
  TqrAbstractCursor* last = run(100, 101);
  TqrAbstractServerObject::SafeFree(st);
  EXPECT_EQ(rowsOf(last), expected(100, 101));
  closeAll({last});
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename().string().find("qrtemp"), std::string::npos) << entry.path();
}

// A key value that no row of the query's tables gives is fixed for one run:
// a parameter, an expression over it, or an outer query's column reaches
// the row through the primary key (one row read), and every run answers
// what the scan with the optimizer off answers.
TEST_F(SqlEngineFixture, ValuesFixedForARunGiveKeyLookups) {
  ASSERT_EQ(test::RunStatement(database_, u"CREATE TABLE p (id INT PRIMARY KEY, v INT)"), 0);
  ASSERT_EQ(test::RunStatement(database_, u"INSERT INTO p VALUES (1, 10), (2, 20), (3, 30), (4, 40), (5, 50)"), 0);
  ASSERT_EQ(test::RunStatement(database_, u"CREATE TABLE q (id INT PRIMARY KEY, pid INT)"), 0);
  ASSERT_EQ(test::RunStatement(database_, u"INSERT INTO q VALUES (7, 1), (8, 2), (9, 2), (6, 3), (5, 4), (4, 5)"), 0);
  // The rows of the run's result as "a b ...;" and the plan log's read
  // counts.
  auto run = [&](const std::u16string& sql, int32_t param, std::string& rowsRead) {
    TqrAbstractStatement* st = Statement();
    std::string rows;
    EXPECT_EQ(st->Prepare(0, sql, nullptr), 0);
    // A run with another value first: the second run plans anew.
    for (const int32_t value : param >= 0 ? std::vector<int32_t>{param + 1, param} : std::vector<int32_t>{-1}) {
      rows.clear();
      if (value >= 0) {
        TqrSqlParamList params(1);
        params[0].ParamType = 1;
        params[0].DataType = static_cast<uint8_t>(TqrFieldType::qrtInt32);
        params[0].Value.resize(4);
        qrPutLE32(params[0].Value.data(), static_cast<uint32_t>(value));
        EXPECT_EQ(st->SetParams(params, nullptr), 0);
      }
      TqrAbstractCursor* cursor = nullptr;
      qrOwned<TqrMemoryStream> reply(create<TqrMemoryStream>());
      EXPECT_EQ(st->Exec(&cursor, omReadOnly, reply.get()), 0);
      // The reply carries the plan log's lines after the result's header.
      const std::string raw(static_cast<const char*>(reply->Memory()), size_t(reply->GetSize()));
      rowsRead.clear();
      for (size_t at = raw.find("Rows read:"); at != std::string::npos; at = raw.find("Rows read:", at + 1))
        rowsRead += raw.substr(at, raw.find("Affected:", at) + 10 - at) + ",";
      if (cursor) {
        const int32_t fields = cursor->GetTableDescriptor()->GetFieldsDescriptor()->GetFieldCount();
        std::vector<uint8_t> record(size_t(cursor->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
        EXPECT_EQ(cursor->SetToBegin(), 0);
        while (cursor->RecordGetNext(qrltNoLock, record.data()) == 0) {
          for (int32_t f = 0; f < fields; ++f) {
            Variant got;
            cursor->GetFieldAsVariant(record.data(), f, got);
            rows += (got.IsNull() ? std::string("null") : std::to_string(got.AsInteger())) + " ";
          }
          rows += ";";
        }
        TqrAbstractServerObject::SafeFree(cursor);
      }
    }
    TqrAbstractServerObject::SafeFree(st);
    return rows;
  };
  struct Case {
    const char16_t* query;
    int32_t param;
    const char* rows;
    const char* rowsRead;  // of the optimized run
  } cases[] = {
      {u"SELECT v FROM p WHERE id = ?", 3, "30 ;", "Rows read:1 Affected:0,"},
      {u"SELECT * FROM p WHERE id = ?", 4, "4 40 ;", "Rows read:1 Affected:0,"},
      {u"SELECT v FROM p WHERE ? = id", 5, "50 ;", "Rows read:1 Affected:0,"},
      {u"SELECT v FROM p WHERE id = ? + 1", 1, "20 ;", "Rows read:1 Affected:0,"},
      {u"SELECT v FROM p WHERE id = ? AND v > 15", 1, "", "Rows read:1 Affected:0,"},
      {u"SELECT v FROM p WHERE id = ?", 9, "", "Rows read:0 Affected:0,"},
      {u"SELECT q.id FROM p JOIN q ON q.pid = p.id WHERE p.id = ?", 2, "8 ;9 ;", nullptr},
      // The inner query reaches its row by the key for each outer row.
      {u"SELECT a.id, (SELECT b.v FROM p b WHERE b.id = a.id + 1) FROM p a WHERE a.id <= 2", -1,
       "1 20 ;2 30 ;", nullptr},
  };
  for (const Case& c : cases) {
    const std::u16string q(c.query);
    std::string optimizedRead, plainRead;
    const std::string optimized = run(u"#L + " + q, c.param, optimizedRead);
    const std::string plain = run(u"#L + #I- " + q, c.param, plainRead);
    const std::string where = qrWideToUtf8(q) + " ? " + std::to_string(c.param);
    EXPECT_EQ(optimized, c.rows) << where;
    EXPECT_EQ(plain, c.rows) << where;
    if (c.rowsRead) {
      EXPECT_EQ(optimizedRead, c.rowsRead) << where;
      EXPECT_EQ(plainRead, "Rows read:5 Affected:0,") << where << ": the optimizer off scans";
    }
  }
}

// A hash join whose rows are only counted, its scans stepping through each
// record block's copy inside the statement's transaction: the count is the
// model's with the records inserted against key order, holes left by
// deletes and their slots taken again, and changes the client's
// transaction has not committed (seen inside it, gone after its rollback);
// the statement run again counts the same.
TEST_F(SqlEngineFixture, ACountedHashJoinSeesEveryRecordTheTransactionSees) {
  ASSERT_EQ(test::RunStatement(database_, u"CREATE TABLE o (k INT PRIMARY KEY, pad VARCHAR(300))"), 0);
  ASSERT_EQ(test::RunStatement(database_, u"CREATE TABLE l (id INT PRIMARY KEY, ok INT, pad VARCHAR(300))"), 0);
  std::map<int, int> orders;          // k -> 1
  std::map<int, std::optional<int>> items;  // id -> ok
  auto insert = [&](const std::string& table, const std::vector<std::pair<int, std::optional<int>>>& rows) {
    for (size_t from = 0; from < rows.size(); from += 100) {
      std::string sql = "INSERT INTO " + table + " VALUES ";
      for (size_t i = from; i < std::min(rows.size(), from + 100); ++i) {
        const auto& [key, ref] = rows[i];
        sql += (i > from ? ", (" : "(") + std::to_string(key);
        if (table == "l") sql += ref ? ", " + std::to_string(*ref) : std::string(", NULL");
        sql += ", 'x')";
      }
      ASSERT_EQ(test::RunStatement(database_, qrUtf8ToWide(sql).c_str()), 0) << sql.substr(0, 60);
    }
  };
  std::vector<std::pair<int, std::optional<int>>> rows;
  for (int k = 199; k >= 0; --k) rows.push_back({k, std::nullopt}), orders[k] = 1;
  insert("o", rows);
  rows.clear();
  for (int id = 1199; id >= 0; --id) {
    const std::optional<int> ok = id % 17 == 0 ? std::nullopt : std::optional<int>(id * 7 % 250);
    rows.push_back({id, ok});
    items[id] = ok;
  }
  insert("l", rows);
  ASSERT_EQ(test::RunStatement(database_, u"DELETE FROM l WHERE MOD(id, 5) = 0"), 0);
  std::erase_if(items, [](const auto& e) { return e.first % 5 == 0; });
  rows.clear();
  for (int id = 2000; id < 2150; ++id) rows.push_back({id, id % 200}), items[id] = id % 200;
  insert("l", rows);
  auto model = [&] {
    int64_t n = 0;
    for (const auto& [id, ok] : items) n += ok && orders.count(*ok) ? 1 : 0;
    return n;
  };
  TqrAbstractStatement* st = Statement();
  ASSERT_EQ(st->Prepare(0, u"#L + SELECT COUNT(*) FROM o, l WHERE o.k = l.ok", nullptr), 0);
  auto count = [&](int64_t& n, std::string& log) { n = FirstInteger(st, log); };
  int64_t n = 0;
  std::string log;
  for (int run = 0; run < 2; ++run) {
    count(n, log);
    EXPECT_EQ(n, model()) << "run " << run;
    EXPECT_NE(log.find("Hash join"), std::string::npos) << "the join this checks";
  }
  const int64_t committed = model();
  ASSERT_EQ(database_->GetTransContext()->TransactionStart(false, false), 0);
  ASSERT_EQ(test::RunStatement(database_, u"DELETE FROM o WHERE k < 40"), 0);
  std::erase_if(orders, [](const auto& e) { return e.first < 40; });
  ASSERT_EQ(test::RunStatement(database_, u"DELETE FROM l WHERE id > 600 AND id < 700"), 0);
  std::erase_if(items, [](const auto& e) { return e.first > 600 && e.first < 700; });
  rows.clear();
  for (int id = 3000; id < 3060; ++id) rows.push_back({id, 150}), items[id] = 150;
  insert("l", rows);
  count(n, log);
  EXPECT_EQ(n, model()) << "inside the transaction";
  EXPECT_NE(n, committed);
  ASSERT_EQ(database_->GetTransContext()->TransactionRollback(), 0);
  count(n, log);
  EXPECT_EQ(n, committed) << "after the rollback";
  TqrAbstractServerObject::SafeFree(st);
}

// The index nested-loop join: a join whose inner side an index reaches by
// a join column, with few outer rows, seeks it row by row and the plan says
// so; its rows are those of the same statement over an unindexed copy of
// the inner table (which the hash join or the plain loops answer), for
// unique and non-unique indices, Null keys, empty sides, outer joins and
// conditions beyond the equality.  Where an outer join preserves the
// indexed side, or both sides are large, the hash join stays.
// Every occurrence of "{B}" in the text replaced by the table name.
std::string IndexJoinTable(std::string sql, const std::string& table) {
  for (size_t at; (at = sql.find("{B}")) != std::string::npos;) sql.replace(at, 3, table);
  return sql;
}

TEST_F(SqlEngineFixture, AnIndexJoinSeeksAnswerAsTheHashJoinAndThePlanSaysWhichRan) {
  auto Run = [&](const std::string& sql) {
    ASSERT_EQ(test::RunStatement(database_, qrUtf8ToWide(sql).c_str()), 0) << sql;
  };
  auto Rows = [&](const std::string& sql, std::string& log) { return SortedRows(sql, log); };
  // big: k unique (some Null), g repeating, v; plain: the same rows, no index.
  Run("CREATE TABLE big (k INT, g INT, v INT)");
  Run("CREATE TABLE plain (k INT, g INT, v INT)");
  for (const char* t : {"big", "plain"}) {
    std::string values;
    for (int i = 1; i <= 400; ++i)
      values += std::string(i > 1 ? ", (" : "(") + (i % 97 == 0 ? "NULL" : std::to_string(i)) + ", " +
                std::to_string(i % 40) + ", " + std::to_string(i * 3 % 101) + ")";
    Run(std::string("INSERT INTO ") + t + " VALUES " + values);
  }
  Run("CREATE UNIQUE INDEX bigk ON big (k)");
  Run("CREATE INDEX bigg ON big (g)");
  // small: a few outer rows, Null keys among them, keys big lacks.
  Run("CREATE TABLE small (id INT, bk INT, bg INT)");
  Run("INSERT INTO small VALUES (1, 5, 5), (2, NULL, 7), (3, 97, NULL), (4, 400, 39), (5, 1000, 41), (6, 5, 0), "
      "(7, 250, 12), (8, -1, 12)");
  Run("CREATE TABLE nothing (id INT, bk INT, bg INT)");

  struct Case {
    const char* sql;  // {B}: big (indexed) or plain
    bool seeks;       // over big the plan seeks the index
  } cases[] = {
      {"SELECT s.id, b.k, b.v FROM small s JOIN {B} b ON s.bk = b.k", true},
      {"SELECT s.id, b.k, b.g FROM small s JOIN {B} b ON s.bg = b.g", true},
      {"SELECT s.id, b.k, b.v FROM {B} b JOIN small s ON b.k = s.bk", true},
      {"SELECT s.id, b.k, b.v FROM small s, {B} b WHERE s.bk = b.k AND s.id < 7", true},
      {"SELECT s.id, b.v FROM small s JOIN {B} b ON s.bk = b.k AND b.v > 20", true},
      // A condition across both sides beyond the equalities keeps both
      // joins out: the standard join plans the seek itself.
      {"SELECT s.id, b.k FROM small s JOIN {B} b ON s.bg = b.g AND s.id + b.v > 60", false},
      {"SELECT COUNT(*), SUM(b.v) FROM small s JOIN {B} b ON s.bg = b.g", true},
      {"SELECT s.id, b.k, b.v FROM small s LEFT JOIN {B} b ON s.bk = b.k", true},
      {"SELECT s.id, b.k FROM small s LEFT OUTER JOIN {B} b ON s.bg = b.g AND b.v < 50", true},
      {"SELECT s.id, b.k FROM nothing s JOIN {B} b ON s.bk = b.k", true},
      {"SELECT COUNT(*) FROM nothing s LEFT JOIN {B} b ON s.bk = b.k", true},
      // The indexed side preserved: never sought.
      {"SELECT s.id, b.k FROM small s RIGHT JOIN {B} b ON s.bk = b.k", false},
      {"SELECT s.id, b.k FROM small s FULL JOIN {B} b ON s.bk = b.k", false},
      // As many outer rows as inner ones: hashing reads less.
      {"SELECT COUNT(*), SUM(y.v) FROM {B} x JOIN {B} y ON x.k = y.k", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string seekLog, hashLog;
    const std::vector<std::string> sought = Rows(IndexJoinTable(c.sql, "big"), seekLog);
    const std::vector<std::string> hashed = Rows(IndexJoinTable(c.sql, "plain"), hashLog);
    EXPECT_EQ(sought, hashed);
    EXPECT_EQ(seekLog.find("Index nested-loop join") != std::string::npos, c.seeks) << seekLog;
    EXPECT_EQ(hashLog.find("Index nested-loop join"), std::string::npos) << hashLog;
    if (c.seeks) {
      EXPECT_EQ(seekLog.find("Driving table:"), std::string::npos) << "no hash join as well: " << seekLog;
    }
  }
  // The plan names the index and tells a unique one.
  std::string log;
  (void)Rows("SELECT s.id FROM small s JOIN big b ON s.bk = b.k", log);
  EXPECT_NE(log.find("Index nested-loop join: big (b) sought through its unique index bigk once per row of small (s)"),
            std::string::npos)
      << log;
  (void)Rows("SELECT s.id FROM small s JOIN big b ON s.bg = b.g", log);
  EXPECT_NE(log.find("sought through its index bigg once per row"), std::string::npos) << log;
}

// The hash join keeps of its driving records only the columns read above
// it: every statement answers as with the optimizer off (nested loops over
// whole records), whichever column of the wide driving table it reads and
// wherever (the select list, ORDER BY, GROUP BY and HAVING, a WHERE above
// an explicit join, a later join, a correlated sub-query, a star, an
// expression), of whatever type (wide text, a memo read again by number),
// with Null values, outer joins, and none read at all.
TEST_F(SqlEngineFixture, AHashJoinKeepingOnlyTheColumnsReadAnswersAsWholeRecords) {
  auto Run = [&](const std::string& sql) {
    ASSERT_EQ(test::RunStatement(database_, qrUtf8ToWide(sql).c_str()), 0) << sql;
  };
  // w: the wide driving side (fewer rows), its columns each Null now and
  // then; n: the probing side; z: a third table for later joins.
  Run("CREATE TABLE w (k INT, a VARCHAR(40), b INT, c VARCHAR(200), d FLOAT, e INT, f NVARCHAR(12), m TEXT)");
  Run("CREATE TABLE n (id INT, wk INT, x INT, y VARCHAR(20))");
  Run("CREATE TABLE z (id INT, q VARCHAR(10))");
  auto value = [](int i, int nullEvery, const std::string& text) { return i % nullEvery == 0 ? "NULL" : text; };
  std::string rows;
  for (int i = 1; i <= 120; ++i)
    rows += std::string(i > 1 ? ", (" : "(") + value(i, 41, std::to_string(i % 90)) + ", " +
            value(i, 7, "'a" + std::to_string(i % 13) + "'") + ", " + value(i, 11, std::to_string(i % 9)) + ", " +
            value(i, 5, "'c" + std::to_string(i) + std::string(size_t(i % 50), 'x') + "'") + ", " +
            value(i, 9, std::to_string(i % 17) + ".5") + ", " + value(i, 13, std::to_string(i % 6)) + ", " +
            value(i, 4, "'f" + std::to_string(i % 21) + "'") + ", " + value(i, 10, "'memo " + std::to_string(i) + "'") + ")";
  Run("INSERT INTO w VALUES " + rows);
  rows.clear();
  for (int i = 1; i <= 200; ++i)
    rows += std::string(i > 1 ? ", (" : "(") + std::to_string(i) + ", " + value(i, 23, std::to_string(i * 7 % 100)) +
            ", " + value(i, 8, std::to_string(i % 31)) + ", " + value(i, 6, "'y" + std::to_string(i % 4) + "'") + ")";
  Run("INSERT INTO n VALUES " + rows);
  Run("INSERT INTO z VALUES (0, 'z0'), (1, 'z1'), (2, NULL), (3, 'z3'), (5, 'z5')");

  const char* const cases[] = {
      "SELECT w.c FROM w, n WHERE w.k = n.wk",
      "SELECT w.f, n.id FROM w, n WHERE w.k = n.wk",
      "SELECT w.m, n.id FROM w, n WHERE w.k = n.wk",
      "SELECT w.m, w.f, n.id FROM w LEFT JOIN n ON w.k = n.wk",
      "SELECT n.id, w.a FROM w, n WHERE w.k = n.wk AND w.b > 3",
      "SELECT n.id FROM w, n WHERE w.k = n.wk AND w.c LIKE 'c1%'",
      "SELECT COUNT(*) FROM w, n WHERE w.k = n.wk",
      "SELECT COUNT(*), SUM(n.x) FROM w JOIN n ON w.k = n.wk",
      "SELECT COUNT(*), SUM(y.x) FROM n x JOIN n y ON x.id = y.id",
      "SELECT TOP 15 n.id FROM w, n WHERE w.k = n.wk ORDER BY w.d DESC, n.id",
      "SELECT n.id, n.y FROM w, n WHERE w.k = n.wk ORDER BY w.c, n.id",
      "SELECT w.a, COUNT(*), SUM(n.x) FROM w, n WHERE w.k = n.wk GROUP BY w.a",
      "SELECT w.b, COUNT(*) FROM w, n WHERE w.k = n.wk GROUP BY w.b HAVING MAX(w.d) > 4",
      "SELECT DISTINCT w.e, n.y FROM w, n WHERE w.k = n.wk",
      "SELECT w.b + n.x, w.d * 2 FROM w, n WHERE w.k = n.wk",
      "SELECT * FROM w, n WHERE w.k = n.wk",
      "SELECT n.id, (SELECT COUNT(*) FROM z WHERE z.id = w.e) FROM w, n WHERE w.k = n.wk",
      "SELECT n.id FROM w LEFT JOIN n ON w.k = n.wk WHERE w.e < 3",
      "SELECT w.a, n.y FROM w LEFT JOIN n ON w.k = n.wk",
      "SELECT w.c, n.id FROM w RIGHT JOIN n ON w.k = n.wk",
      "SELECT w.d, n.x FROM w FULL JOIN n ON w.k = n.wk",
      "SELECT COUNT(*), COUNT(n.x) FROM w LEFT JOIN n ON w.k = n.wk",
      "SELECT COUNT(*), COUNT(w.a) FROM w RIGHT JOIN n ON w.k = n.wk",
      "SELECT z.q, n.id FROM (w LEFT JOIN n ON w.k = n.wk) LEFT JOIN z ON w.e = z.id",
  };
  for (const char* sql : cases) {
    SCOPED_TRACE(sql);
    std::string hashLog, plainLog;
    const std::vector<std::string> hashed = SortedRows(sql, hashLog);
    const std::vector<std::string> plain = SortedRows(std::string("#I- ") + sql, plainLog);
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(hashed, plain);
    EXPECT_NE(hashLog.find("Driving table:"), std::string::npos) << "the join this checks: " << hashLog;
    EXPECT_EQ(plainLog.find("Driving table:"), std::string::npos) << plainLog;
  }
}

// A count over a key range that decides the whole condition walks the
// index without reading records: the plan says so, and every answer is the
// scan's (optimizer off), with Null keys, duplicates, descending keys and
// changes of an open transaction; a condition the range does not decide
// reads the records.
TEST_F(SqlEngineFixture, ARangeCountCountsKeys) {
  ASSERT_EQ(test::RunStatement(database_, u"CREATE TABLE c (k INT, d INT, v INT); CREATE UNIQUE INDEX ck ON c (k); "
                                          u"CREATE INDEX cd ON c (d DESC)"),
            0);
  std::string rows;
  for (int i = 1; i <= 60; ++i) {
    rows += (i > 1 ? ", (" : "(") + (i % 13 == 0 ? std::string("NULL") : std::to_string(i)) + ", " +
            (i % 11 == 0 ? std::string("NULL") : std::to_string(i % 7)) + ", " + std::to_string(i % 3) + ")";
  }
  ASSERT_EQ(test::RunStatement(database_, qrUtf8ToWide("INSERT INTO c VALUES " + rows).c_str()), 0);
  // The count and the plan log of a run.
  auto count = [&](const std::u16string& sql, std::string& log) -> int64_t {
    TqrAbstractStatement* st = Statement();
    EXPECT_EQ(st->Prepare(0, sql, nullptr), 0);
    const int64_t n = FirstInteger(st, log);
    TqrAbstractServerObject::SafeFree(st);
    return n;
  };
  struct Case {
    const char16_t* where;
    const char* keysCounted;  // null: the records are read
  } cases[] = {
      {u"k BETWEEN 2 AND 5", "Keys counted without reading their records: 4"},
      {u"k >= 10 AND k < 30", "Keys counted without reading their records: 18"},
      {u"k > 0 AND k <= 60", "Keys counted without reading their records: 56"},
      {u"k = 7", "Keys counted without reading their records: 1"},
      {u"k = 13", nullptr},
      {u"k BETWEEN 30 AND 20", nullptr},
      {u"d BETWEEN 2 AND 3", "Keys counted without reading their records: 17"},
      {u"d = 0", "Keys counted without reading their records: 8"},
      // One end open: the range reaches the Null keys, the records decide.
      {u"k < 20", nullptr},
      {u"d > 4", nullptr},
      // More than the key decides.
      {u"k BETWEEN 2 AND 40 AND v = 1", nullptr},
      {u"k BETWEEN 2.5 AND 9", nullptr},
      {u"k BETWEEN 2 AND 5 OR k = 50", nullptr},
  };
  auto check = [&](const char* when) {
    for (const Case& c : cases) {
      const std::u16string where(c.where);
      SCOPED_TRACE(std::string(when) + ": " + qrWideToUtf8(where));
      std::string log, plainLog;
      const int64_t keyed = count(u"#L + SELECT COUNT(*) FROM c WHERE " + where, log);
      const int64_t scanned = count(u"#L + #I- SELECT COUNT(*) FROM c WHERE " + where, plainLog);
      EXPECT_EQ(keyed, scanned);
      if (c.keysCounted) {
        EXPECT_NE(log.find(c.keysCounted), std::string::npos) << log;
      } else {
        EXPECT_EQ(log.find("Keys counted"), std::string::npos) << log;
      }
    }
  };
  check("committed");
  ASSERT_EQ(database_->GetTransContext()->TransactionStart(false, false), 0);
  ASSERT_EQ(test::RunStatement(database_, u"DELETE FROM c WHERE k = 3 OR k = 20; INSERT INTO c VALUES (61, 2, 0)"), 0);
  std::string log;
  EXPECT_EQ(count(u"#L + SELECT COUNT(*) FROM c WHERE k BETWEEN 2 AND 62", log), 54);
  EXPECT_NE(log.find("Keys counted"), std::string::npos) << log;
  ASSERT_EQ(database_->GetTransContext()->TransactionRollback(), 0);
  EXPECT_EQ(count(u"#L + SELECT COUNT(*) FROM c WHERE k BETWEEN 2 AND 62", log), 55);
}

// Ranges over a primary key (a unique index without Null keys, searched
// as a whole key where the bound names every field) give what the scan
// gives (optimizer off), at present and absent keys, open and closed
// ends, on one field and on two, and as the inner side of a join; so do
// ranges on the leading field of a two-field index whose first field is
// descending and holds Nulls.
TEST_F(SqlEngineFixture, PrimaryKeyRangesAnswerAsTheScan) {
  ASSERT_EQ(test::RunStatement(database_, u"CREATE TABLE pk (k INT PRIMARY KEY, v INT); "
                                          u"CREATE TABLE pk2 (a INT, b INT, v INT, PRIMARY KEY (a, b)); "
                                          u"CREATE TABLE outer1 (x INT); "
                                          u"CREATE TABLE pk3 (a INT, b INT, v INT); "
                                          u"CREATE INDEX pk3ab ON pk3 (a DESC, b)"),
            0);
  // pk3: runs of a (with Nulls) under a descending first field, b after it.
  ASSERT_EQ(test::RunStatement(database_, u"INSERT INTO pk3 VALUES (1, 2, 1), (1, 1, 2), (2, 5, 4), (2, NULL, 8), "
                                          u"(NULL, 3, 16), (NULL, NULL, 32), (5, 1, 64), (8, 2, 128), (8, 3, 256), "
                                          u"(8, 1, 512), (59, 9, 1024), (-3, 4, 2048)"),
            0);
  std::string one, two;
  for (int i = 2; i <= 60; i += 3) one += (one.empty() ? "(" : ", (") + std::to_string(i) + ", " + std::to_string(i % 7) + ")";
  for (int a = 1; a <= 5; ++a)
    for (int b = 10; b <= 40; b += 10)
      two += (two.empty() ? "(" : ", (") + std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(a * b) + ")";
  ASSERT_EQ(test::RunStatement(database_, qrUtf8ToWide("INSERT INTO pk VALUES " + one).c_str()), 0);
  ASSERT_EQ(test::RunStatement(database_, qrUtf8ToWide("INSERT INTO pk2 VALUES " + two).c_str()), 0);
  ASSERT_EQ(test::RunStatement(database_, u"INSERT INTO outer1 VALUES (1), (2), (5), (8), (59), (61), (NULL)"), 0);
  // The row count times 100,000 plus the sum of v.
  auto answer = [&](const std::u16string& sql) {
    std::string log;
    TqrAbstractStatement* st = Statement();
    EXPECT_EQ(st->Prepare(0, sql, nullptr), 0);
    const int64_t n = FirstInteger(st, log);
    TqrAbstractServerObject::SafeFree(st);
    return n;
  };
  const std::u16string count = u"SELECT COUNT(*) * 100000 + COALESCE(SUM(v), 0) FROM ";
  const char16_t* cases[] = {
      u"pk WHERE k = 5",          u"pk WHERE k = 6",           u"pk WHERE k > 5",
      u"pk WHERE k >= 5",         u"pk WHERE k > 6",           u"pk WHERE k >= 6",
      u"pk WHERE k < 20",         u"pk WHERE k <= 20",         u"pk WHERE k BETWEEN 5 AND 20",
      u"pk WHERE k BETWEEN 6 AND 19", u"pk WHERE k > 59",      u"pk WHERE k < 2",
      u"pk2 WHERE a = 3 AND b = 20", u"pk2 WHERE a = 3 AND b = 25", u"pk2 WHERE a = 3 AND b > 20",
      u"pk2 WHERE a = 3 AND b >= 20", u"pk2 WHERE a = 3",       u"pk2 WHERE a > 3",
      u"outer1, pk WHERE pk.k = outer1.x",
      u"outer1 LEFT JOIN pk ON pk.k = outer1.x",
      u"pk3 WHERE a = 8",         u"pk3 WHERE a = 2",          u"pk3 WHERE a = 3",
      u"pk3 WHERE a > 1",         u"pk3 WHERE a <= 2",         u"pk3 WHERE a BETWEEN -3 AND 5",
      u"pk3 WHERE a = 8 AND b > 1", u"pk3 WHERE a = 2 AND b = 5",
      u"outer1, pk3 WHERE pk3.a = outer1.x",
      u"outer1 LEFT JOIN pk3 ON pk3.a = outer1.x",
  };
  for (const char16_t* c : cases) {
    SCOPED_TRACE(qrWideToUtf8(c));
    const int64_t keyed = answer(count + c);
    EXPECT_EQ(keyed, answer(u"#I- " + count + c));
    EXPECT_GE(keyed, 0);
  }
  // A few answers known by hand: k runs 2, 5, 8, ..., 59.
  EXPECT_EQ(answer(count + u"pk WHERE k >= 5 AND k < 11"), 2 * 100000 + 5 % 7 + 8 % 7);
  EXPECT_EQ(answer(count + u"pk WHERE k > 5 AND k <= 11"), 2 * 100000 + 8 % 7 + 11 % 7);
  EXPECT_EQ(answer(count + u"pk2 WHERE a = 2 AND b > 10 AND b < 40"), 2 * 100000 + 2 * 20 + 2 * 30);
  EXPECT_EQ(answer(count + u"pk3 WHERE a = 8"), 3 * 100000 + 128 + 256 + 512);
  EXPECT_EQ(answer(count + u"outer1, pk3 WHERE pk3.a = outer1.x"), 9 * 100000 + 1 + 2 + 4 + 8 + 64 + 896 + 1024);
}

// An IN list answers on every row as the OR of its equalities: constant
// items are read once and kept, items that read the row or a parameter are
// read again for each row and run (fixed CHAR and literal texts lose their
// trailing blanks, VARCHAR ones keep them).
TEST_F(SqlEngineFixture, AnInListAnswersAsItsEqualitiesOnEveryRow) {
  ASSERT_EQ(test::RunStatement(database_, u"CREATE TABLE il (c CHAR(4), w VARCHAR(6), v INT)"), 0);
  ASSERT_EQ(test::RunStatement(database_, u"INSERT INTO il VALUES ('ab', 'ab', 1), ('x', 'ab', 2), ('ab', 'ab ', 4), "
                                          u"('zz', 'zz', 8), (NULL, 'x', 16), ('x', NULL, 32), ('b', 'b', 64), "
                                          u"('ab', 'x', 128)"),
            0);
  auto answer = [&](const std::string& sql, int param) {
    std::string log;
    TqrAbstractStatement* st = Statement();
    EXPECT_EQ(st->Prepare(0, qrUtf8ToWide("SELECT COUNT(*) * 100000 + COALESCE(SUM(v), 0) FROM il WHERE " + sql),
                          nullptr),
              0)
        << sql;
    int64_t n = -1;
    // Run three times, the parameter (where there is one) changing: what a
    // run keeps must not answer for the next.
    for (int run = 0; run < 3; ++run) {
      if (sql.find('?') != std::string::npos) {
        TqrSqlParamList params(1);
        params[0].ParamType = 1;
        params[0].DataType = static_cast<uint8_t>(TqrFieldType::qrtInt32);
        params[0].Value.resize(4);
        qrPutLE32(params[0].Value.data(), static_cast<uint32_t>(param << run));
        EXPECT_EQ(st->SetParams(params, nullptr), 0);
      }
      const int64_t got = FirstInteger(st, log);
      if (run > 0 && sql.find('?') == std::string::npos) {
        EXPECT_EQ(got, n) << sql << " run " << run;
      }
      n = got;
    }
    TqrAbstractServerObject::SafeFree(st);
    return n;
  };
  const std::pair<const char*, const char*> cases[] = {
      {"c IN ('ab', 'x ')", "c = 'ab' OR c = 'x '"},
      {"c NOT IN ('ab', 'x ')", "c <> 'ab' AND c <> 'x '"},
      {"w IN ('ab', 'zz')", "w = 'ab' OR w = 'zz'"},
      {"w IN ('ab ')", "w = 'ab '"},
      {"c IN ('zz', w, 'q')", "c = 'zz' OR c = w OR c = 'q'"},
      {"w IN (c, 'x')", "w = c OR w = 'x'"},
      // A Null item is skipped, where "<>" would be Unknown.
      {"c NOT IN (w, 'b')", "(w IS NULL OR c <> w) AND c <> 'b'"},
      {"v IN (1, v * 2 - 60, 8, NULL)", "v = 1 OR v = v * 2 - 60 OR v = 8"},
      {"v NOT IN (2, NULL)", "v <> 2"},
      {"v IN (2 * 8, 60 + 4)", "v = 2 * 8 OR v = 60 + 4"},
  };
  for (const auto& [in, equalities] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(answer(in, 0), answer("(" + std::string(equalities) + ")", 0));
  }
  // A parameter item is read again at each run: 2, then 4, then 8.
  EXPECT_EQ(answer("v IN (?, 1)", 2), 2 * 100000 + 8 + 1);
  // Known by hand: c = 'ab' in rows 1, 3 and 8; 'x ' finds the two 'x'.
  EXPECT_EQ(answer("c IN ('ab', 'x ')", 0), 5 * 100000 + 1 + 2 + 4 + 32 + 128);
}

// A batch's result is its last statement's: the result sets of the
// statements before it are freed, not left open until the session ends.
TEST_F(SqlEngineFixture, BatchKeepsOnlyTheLastResultSet) {
  ASSERT_EQ(test::RunStatement(database_, u"CREATE TABLE r (id INT); INSERT INTO r VALUES (1), (2)"), 0);
  const int32_t before = engine_->GetObjectCount(skCursors);
  struct Case {
    const char16_t* text;
    bool cursor;
  };
  for (const Case& c : {Case{u"SELECT id FROM r; SELECT id FROM r WHERE id = 2", true},
                        Case{u"SELECT id FROM r; INSERT INTO r VALUES (3)", false},
                        Case{u"BEGIN SELECT id FROM r; SELECT id FROM r; END", true}}) {
    TqrAbstractStatement* st = Statement();
    ASSERT_EQ(st->Prepare(0, c.text, nullptr), 0);
    TqrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(st->Exec(&cursor, omReadOnly, nullptr), 0);
    EXPECT_EQ(cursor != nullptr, c.cursor);
    if (cursor) TqrAbstractServerObject::SafeFree(cursor);
    TqrAbstractServerObject::SafeFree(st);
    EXPECT_EQ(engine_->GetObjectCount(skCursors), before) << qrWideToUtf8(c.text);
  }
}

// Refuses the execution notice before it runs.
class RefusingExtender : public TqrBaseEngineExtender {
  QR_CLASS(RefusingExtender, TqrBaseEngineExtender)
 public:
  using TqrBaseEngineExtender::TqrBaseEngineExtender;
  int32_t Notify(uint8_t action, bool before, TqrNotifyArgs) override {
    return action == qreaStatementExec && before ? qrErrNotApplicable : 0;
  }
};

// The statement log: one row per execution, finished with its result and
// error text, passwords masked, a refused execution finished with the
// refusal.
TEST_F(SqlEngineFixture, StatementLog) {
  const std::string logDir = dir_ + "/log";
  std::filesystem::create_directory(logDir);
  sql_->StmtLogging = true;
  sql_->StmtLogPathName = logDir;
  struct Case {
    const char16_t* text;
    bool refuse;
    int32_t code;
    const char* query;
    const char* error;  // a part of ErrorString; null: no error text
  };
  const Case cases[] = {
      {u"SET PASSWORDS ADD 'pw', 'it''s'", false, 0, "SET PASSWORDS ADD '***', '***'", nullptr},
      {u"COMMIT", false, qrErrUnexpected, "COMMIT", "No explicit transaction is currently in progress"},
      {u"SET PASSWORDS", true, qrErrNotApplicable, "SET PASSWORDS", "Operation not applicable."},
  };
  TqrEngineExtenderOwner owner;
  for (const Case& c : cases) {
    TqrAbstractStatement* st = Statement();
    if (c.refuse) create<RefusingExtender>(&owner, static_cast<TqrExtendableServerObject*>(st));
    ASSERT_EQ(st->Prepare(0, c.text, nullptr), 0);
    TqrAbstractCursor* cursor = nullptr;
    EXPECT_EQ(st->Exec(&cursor, omReadOnly, nullptr), c.code);
    TqrAbstractServerObject::SafeFree(st);
  }
  // Read back through a database of the log folder.
  TqrAbstractDatabase* logDb = nullptr;
  ASSERT_EQ(session_->DatabaseOpen(logDb, "Path", logDir, nullptr, omReadOnly, smShared, 10000), 0);
  TqrAbstractCursor* log = nullptr;
  ASSERT_EQ(logDb->CursorOpen(log, "QueryLog", "", omReadOnly, smShared, 10000, false), 0);
  TqrFieldsDescriptor& fields = *log->GetTableDescriptor()->GetFieldsDescriptor();
  ASSERT_EQ(fields.Count(), 10);
  EXPECT_EQ(fields.GetField(0)->GetName(), "LogID");
  EXPECT_EQ(fields.GetField(9)->GetName(), "Query");
  std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
  ASSERT_EQ(log->SetToBegin(), 0);
  size_t row = 0;
  while (log->RecordGetNext(qrltNoLock, record.data()) == 0) {
    ASSERT_LT(row, std::size(cases));
    const Case& c = cases[row++];
    SCOPED_TRACE(c.query);
    Variant v;
    log->GetFieldAsVariant(record.data(), 1, v);
    EXPECT_TRUE(v.AsInt64() != 0) << "finished";
    log->GetFieldAsVariant(record.data(), 3, v);
    EXPECT_FALSE(v.IsNull()) << "end time";
    log->GetFieldAsVariant(record.data(), 7, v);
    EXPECT_EQ(v.AsInt64(), c.code);
    log->GetFieldAsVariant(record.data(), 8, v);
    if (c.error == nullptr) {
      EXPECT_TRUE(v.IsNull());
    } else {
      EXPECT_NE(qrWideToUtf8(v.AsWideString()).find(c.error), std::string::npos) << qrWideToUtf8(v.AsWideString());
    }
    log->GetFieldAsVariant(record.data(), 9, v);
    EXPECT_EQ(qrWideToUtf8(v.AsWideString()), c.query);
  }
  EXPECT_EQ(row, std::size(cases));
  TqrAbstractServerObject::SafeFree(log);
  TqrAbstractServerObject::SafeFree(logDb);
}

// A "#" table of the proxy, as a statement makes one.
void MakeTempTable(TqrSqlDatabaseProxy& proxy, const std::string& name) {
  qrOwned<TqrDataDictionary> dictionary(qrNewDataDictionary());
  dictionary->GetFieldsDescriptor()->AddField("v", "", TqrFieldType::qrtInt32, 0, 0, false);
  TqrServerTableCursor* cursor = nullptr;
  qrCheckErrorCode(TqrServerTableCursor::CreateTemporary(static_cast<TqrServerDatabase*>(proxy.Database()), 10000,
                                                          *dictionary, cursor));
  proxy.RegisterTempTable(name, cursor);
}

// A statement whose execution is the test's: it reports what it saw and
// does what it is told.
class ProbeStatement : public TqrSqlFieldLeaf<ProbeStatement, TqrSqlRootNode> {
  QR_SQL_NODE(ProbeStatement, TqrSqlRootNode)
 public:
  enum Action { Record, Insert, Cursor, ReturnCode, Raise, Break, Continue, Return, StartTransaction, MakeTemp };
  explicit ProbeStatement(TqrSqlNode* parent) : TqrSqlFieldLeaf(parent) {}
  static std::span<const TqrSqlField<ProbeStatement>> Fields() { return {}; }
  std::u16string ToString() const override { return u"PROBE " + std::u16string(1, char16_t(u'0' + Do)); }
  int32_t Execute(TqrSqlContext* context, bool& live, TqrServerBaseCursor*& cursor, int32_t& rowsRead,
                  int32_t& rowsAffected) override {
    Seen->push_back(Name);
    rowsRead = 7;
    rowsAffected = 2;
    switch (Do) {
      case Insert: {
        TqrAbstractCursor* c = nullptr;
        qrCheckErrorCode(Database()->Database()->CursorOpen(c, "T", "", omReadWrite, smShared, 10000, false));
        std::vector<uint8_t> record(size_t(c->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
        c->GetTableDescriptor()->GetFieldsDescriptor()->InitRecord(record.data());
        const int32_t r = c->RecordInsert(qrltNoLock, record.data());
        TqrAbstractServerObject::SafeFree(c);
        return r;
      }
      case Cursor: {
        TqrAbstractCursor* c = nullptr;
        qrCheckErrorCode(Database()->Database()->CursorOpen(c, "T", "", omReadWrite, smShared, 10000, false));
        cursor = dynamic_cast<TqrServerBaseCursor*>(c);
        if (!Updatable) live = false;
        return 0;
      }
      case ReturnCode: return qrErrKeyViolation;
      case StartTransaction: {
        const int32_t r = Database()->StartTransaction(false, false);
        if (r == 0) Database()->InTransaction = true;
        return r;
      }
      case MakeTemp: MakeTempTable(*Database(), Name); return 0;
      case Raise: throw Exception("probe failed");
      case Break: context->Break(); return 0;
      case Continue: context->Continue(); return 0;
      case Return: context->Return(); return 0;
      default: return 0;
    }
  }
  Action Do = Record;
  bool Updatable = true;
  std::string Name;
  std::vector<std::string>* Seen = nullptr;
};

// A table T of one Int32 field, and batches made of probes.
class SqlBatchFixture : public SqlEngineFixture {
 protected:
  void SetUp() override {
    SqlEngineFixture::SetUp();
    qrOwned<TqrDataDictionary> dictionary(qrNewDataDictionary());
    dictionary->GetFieldsDescriptor()->AddField("id", "", TqrFieldType::qrtInt32, 0, 0, false);
    ASSERT_EQ(database_->TableBuild(false, "T", "", dictionary.get(), tsPersistent, false), 0);
    Fresh();
  }
  // A statement prepared anew: its batch holds what the test adds.
  void Fresh() {
    if (st_) TqrAbstractServerObject::SafeFree(st_);
    st_ = Statement();
    ASSERT_EQ(st_->Prepare(0, u"SET PASSWORDS", nullptr), 0);
    batch_ = dynamic_cast<TqrSqlStatement*>(st_)->Batch();
    ASSERT_NE(batch_, nullptr);
  }
  void TearDown() override {
    TqrAbstractServerObject::SafeFree(st_);
    SqlEngineFixture::TearDown();
  }
  ProbeStatement* Probe(TqrSqlStatementBlock* block, ProbeStatement::Action action, std::string name) {
    auto* probe = ProbeStatement::Create(block);
    probe->Do = action;
    probe->Name = std::move(name);
    probe->Seen = &seen_;
    block->AddStatement(probe);
    probe->SetDatabase(batch_->Database());
    return probe;
  }
  TqrSqlStatementBlock* Block(TqrSqlStatementBlock* parent, bool atomic) {
    auto* block = TqrSqlStatementBlock::Create(parent);
    block->SetAtomic(atomic);
    parent->AddStatement(block);
    block->SetDatabase(batch_->Database());
    return block;
  }
  int64_t Rows() {
    TqrAbstractCursor* c = nullptr;
    EXPECT_EQ(database_->CursorOpen(c, "T", "", omReadOnly, smShared, 10000, false), 0);
    int64_t count = -1;
    EXPECT_EQ(c->GetRecordCount(count), 0);
    TqrAbstractServerObject::SafeFree(c);
    return count;
  }
  int32_t Run(TqrMemoryStream* reply = nullptr, TqrAbstractCursor** cursor = nullptr) {
    TqrAbstractCursor* made = nullptr;
    const int32_t r = st_->Exec(cursor ? cursor : &made, omReadWrite, reply);
    if (made) TqrAbstractServerObject::SafeFree(made);
    return r;
  }
  std::string Seen() const {
    std::string out;
    for (const std::string& s : seen_) out += s;
    return out;
  }

  TqrAbstractStatement* st_ = nullptr;
  TqrSqlBlock* batch_ = nullptr;
  std::vector<std::string> seen_;
};

// ATOMIC blocks: their own transaction, committed at the end, rolled back
// by an exception or a non-zero result; no nesting.
TEST_F(SqlBatchFixture, AtomicBlocks) {
  using A = ProbeStatement::Action;
  struct Case {
    const char* name;
    std::vector<A> inner;  // the statements of the ATOMIC block
    bool nested;           // an ATOMIC block inside it, after the statements
    int32_t result;
    int64_t rows;
    const char* seen;
  };
  const Case cases[] = {
      {"commits", {A::Insert, A::Insert}, false, 0, 2, "ab"},
      {"an exception rolls back", {A::Insert, A::Raise, A::Insert}, false, qrErrUnexpected, 0, "ab"},
      {"a refused row rolls back the rows before it", {A::Insert, A::ReturnCode, A::Insert}, false, qrErrKeyViolation, 0,
       "ab"},
      {"nested ATOMIC is refused and the outer rolled back", {A::Insert}, true, qrErrUnexpected, 0, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    ASSERT_EQ(database_->TableEmpty("T", ""), 0);
    Fresh();
    TqrSqlStatementBlock* atomic = Block(batch_, true);
    char name = 'a';
    for (A a : c.inner) Probe(atomic, a, std::string(1, name++));
    if (c.nested) Probe(Block(atomic, true), A::Insert, "z");
    qrOwned<TqrMemoryStream> reply(create<TqrMemoryStream>());
    EXPECT_EQ(Run(reply.get()), c.result) << ErrorOf(*reply);
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_EQ(Seen(), c.seen);
    int32_t level = -1;
    EXPECT_EQ(database_->GetTransContext()->TransactionGetLevel(level), qrErrNoTransaction) << "no transaction left";
    if (c.nested) {
      EXPECT_NE(ErrorOf(*reply).find("Error on ATOMIC request. Explicit transaction already in progress"),
                std::string::npos);
    }
    // A result without exception still leaves a text for the client.
    if (c.result == qrErrKeyViolation) {
      EXPECT_EQ(ErrorOf(*reply), qrErrorCodeToMessage(qrErrKeyViolation));
    }
  }
}

// A failing batch undoes what it did and only that: the transaction it
// opened and the "#" tables it made; a client's transaction and the tables
// of earlier executions stay.
TEST_F(SqlBatchFixture, FailingBatchUndoesOnlyItsOwnWork) {
  using A = ProbeStatement::Action;
  MakeTempTable(*batch_->Database(), "#earlier");
  for (bool clientTransaction : {false, true}) {
    SCOPED_TRACE(clientTransaction ? "in the client's transaction" : "without one");
    ASSERT_EQ(database_->TableEmpty("T", ""), 0);
    if (clientTransaction) {
      ASSERT_EQ(database_->GetTransContext()->TransactionStart(false, false), 0);
    }
    Fresh();
    if (!clientTransaction) Probe(batch_, A::StartTransaction, "s");
    Probe(batch_, A::Insert, "i");
    Probe(batch_, A::MakeTemp, "#mine");
    Probe(batch_, A::Raise, "r");
    EXPECT_EQ(Run(), qrErrUnexpected);
    EXPECT_EQ(batch_->Database()->TempTableNames(), std::vector<std::string>{"#earlier"});
    int32_t level = -1;
    if (clientTransaction) {
      EXPECT_EQ(database_->GetTransContext()->TransactionGetLevel(level), 0) << "the client's transaction stays";
      EXPECT_EQ(Rows(), 1) << "its row with it";
      EXPECT_EQ(database_->GetTransContext()->TransactionRollback(), 0);
    } else {
      EXPECT_EQ(database_->GetTransContext()->TransactionGetLevel(level), qrErrNoTransaction);
      EXPECT_FALSE(batch_->Database()->GetInTransaction());
    }
    EXPECT_EQ(Rows(), 0);
  }
}

// RETURN leaves every block up to the outermost; BREAK and CONTINUE need a
// loop and say so.
TEST_F(SqlBatchFixture, ScopeExits) {
  using A = ProbeStatement::Action;
  TqrSqlStatementBlock* outer = Block(batch_, false);
  Probe(outer, A::Record, "a");
  TqrSqlStatementBlock* inner = Block(outer, false);
  Probe(inner, A::Record, "b");
  Probe(inner, A::Return, "c");
  Probe(inner, A::Record, "x");
  Probe(outer, A::Record, "y");
  Probe(batch_, A::Record, "d");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Seen(), "abcd") << "RETURN ended the inner and the outer block, the batch went on";
  for (A exit : {A::Break, A::Continue}) {
    Fresh();
    Probe(Block(batch_, false), exit, "e");
    qrOwned<TqrMemoryStream> reply(create<TqrMemoryStream>());
    EXPECT_EQ(Run(reply.get()), qrErrUnexpected);
    EXPECT_NE(ErrorOf(*reply).find(exit == A::Break ? "BREAK may not appear outside loops"
                                                     : "CONTINUE may not appear outside loops"),
              std::string::npos)
        << ErrorOf(*reply);
  }
}

// The reply with a cursor: handle, dictionary (the stream left after it),
// the read-only byte, from version 20000 the index id and the record count,
// rows read, the lines.  A result that cannot be updated refuses changes.
TEST_F(SqlBatchFixture, ReplyWithCursor) {
  for (bool updatable : {true, false}) {
    SCOPED_TRACE(updatable ? "updatable" : "read-only");
    ASSERT_EQ(database_->TableEmpty("T", ""), 0);
    Fresh();
    Probe(batch_, ProbeStatement::Insert, "i");
    Probe(batch_, ProbeStatement::Cursor, "c")->Updatable = updatable;
    qrOwned<TqrMemoryStream> reply(create<TqrMemoryStream>());
    TqrAbstractCursor* cursor = nullptr;
    ASSERT_EQ(Run(reply.get(), &cursor), 0);
    ASSERT_NE(cursor, nullptr);
    const int64_t at = reply->GetPosition();
    EXPECT_EQ(Ints(*reply, 0, 1), std::vector<int32_t>{static_cast<int32_t>(cursor->GetHandle())});
    const auto* bytes = static_cast<const uint8_t*>(reply->Memory());
    EXPECT_EQ(bytes[at], updatable ? 0 : 1) << "the read-only byte";
    const std::vector<int32_t> tail = Ints(*reply, size_t(at) + 1, 4);
    ASSERT_EQ(tail.size(), 4u);
    EXPECT_EQ(tail[0], 0) << "index id";
    EXPECT_EQ(tail[1], 1) << "record count";
    EXPECT_EQ(tail[2], 7) << "rows read";
    EXPECT_EQ(tail[3], 0) << "no log lines";
    EXPECT_EQ(reply->GetSize(), at + 17);
    std::vector<uint8_t> record(size_t(cursor->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
    cursor->GetTableDescriptor()->GetFieldsDescriptor()->InitRecord(record.data());
    EXPECT_EQ(cursor->RecordInsert(qrltNoLock, record.data()), updatable ? 0 : qrErrTableReadOnly);
    TqrAbstractServerObject::SafeFree(cursor);
  }
}

// A client older than version 20000 reads no index id and no record count.
TEST_F(SqlEngineFixture, ReplyForOldClients) {
  TqrAbstractSession* old = nullptr;
  ASSERT_EQ(engine_->SessionOpenVersioned(old, "", "", "", 10000, 206), 0);
  TqrAbstractDatabase* db = nullptr;
  ASSERT_EQ(old->DatabaseOpen(db, "Path", dir_, nullptr, omReadWrite, smShared, 10000), 0);
  qrOwned<TqrDataDictionary> dictionary(qrNewDataDictionary());
  dictionary->GetFieldsDescriptor()->AddField("id", "", TqrFieldType::qrtInt32, 0, 0, false);
  ASSERT_EQ(db->TableBuild(false, "T", "", dictionary.get(), tsPersistent, false), 0);
  TqrAbstractStatement* st = nullptr;
  ASSERT_EQ(db->StatementAlloc(st, 10000), 0);
  ASSERT_EQ(st->Prepare(0, u"SET PASSWORDS", nullptr), 0);
  TqrSqlBlock* batch = dynamic_cast<TqrSqlStatement*>(st)->Batch();
  auto* probe = ProbeStatement::Create(batch);
  std::vector<std::string> seen;
  probe->Do = ProbeStatement::Cursor;
  probe->Seen = &seen;
  batch->AddStatement(probe);
  probe->SetDatabase(batch->Database());
  qrOwned<TqrMemoryStream> reply(create<TqrMemoryStream>());
  TqrAbstractCursor* cursor = nullptr;
  ASSERT_EQ(st->Exec(&cursor, omReadWrite, reply.get()), 0);
  ASSERT_NE(cursor, nullptr);
  const int64_t at = reply->GetPosition();
  EXPECT_EQ(reply->GetSize(), at + 1 + 4 + 4) << "read-only byte, rows read, no lines";
  EXPECT_EQ(Ints(*reply, size_t(at) + 1, 2), (std::vector<int32_t>{7, 0}));
  TqrAbstractServerObject::SafeFree(cursor);
  TqrAbstractServerObject::SafeFree(st);
  TqrAbstractServerObject::SafeFree(old);
}

// A SQL filter on a server cursor reaches its database through the
// database's proxy: the filter makes it when none is attached yet.
TEST_F(SqlEngineFixture, FilterOnServerCursorGetsTheDatabaseProxy) {
  qrOwned<TqrDataDictionary> dictionary(qrNewDataDictionary());
  dictionary->GetFieldsDescriptor()->AddField("id", "", TqrFieldType::qrtInt32, 0, 0, false);
  ASSERT_EQ(database_->TableBuild(false, "T", "", dictionary.get(), tsPersistent, false), 0);
  TqrAbstractCursor* cursor = nullptr;
  ASSERT_EQ(database_->CursorOpen(cursor, "T", "", omReadWrite, smShared, 10000, false), 0);
  auto* database = static_cast<TqrExtendableServerObject*>(database_);
  EXPECT_EQ(database->FindExtender<TqrSqlDatabaseProxyExtender>(), nullptr);
  qrOwned<TqrSqlFilterDescriptor> filter(create<TqrSqlFilterDescriptor>());
  filter->Create(u"id > 1");
  TqrFilterHandle handle = 0;
  ASSERT_EQ(cursor->FilterAddCustom(filter.get(), handle), 0);
  ASSERT_EQ(cursor->FilterActivate(handle), 0);
  auto* extender = database->FindExtender<TqrSqlDatabaseProxyExtender>();
  ASSERT_NE(extender, nullptr);
  // The statements of the database use the same proxy.
  TqrAbstractStatement* st = Statement();
  ASSERT_EQ(st->Prepare(0, u"SET PASSWORDS", nullptr), 0);
  EXPECT_EQ(dynamic_cast<TqrSqlStatement*>(st)->Batch()->Database(), extender->Proxy());
  TqrAbstractServerObject::SafeFree(st);
  TqrAbstractServerObject::SafeFree(cursor);
}

// The record editor of the statement log: states, fields by name, memo
// BLOBs made, shortened and, for an emptied field, deleted.
TEST_F(SqlEngineFixture, CursorWrapper) {
  qrOwned<TqrDataDictionary> dictionary(qrNewDataDictionary());
  dictionary->GetFieldsDescriptor()->AddField("id", "", TqrFieldType::qrtInt32, 0, 0, false);
  dictionary->GetFieldsDescriptor()->AddField("m", "", TqrFieldType::qrtBlobMemo, 0, 0, false);
  ASSERT_EQ(database_->TableBuild(false, "W", "", dictionary.get(), tsPersistent, false), 0);
  TqrAbstractCursor* cursor = nullptr;
  ASSERT_EQ(database_->CursorOpen(cursor, "W", "", omReadWrite, smShared, 10000, false), 0);
  TqrsdCursorWrapper w(cursor);
  // The wrapper's refusals carry no code: their text alone.
  auto refusal = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const EqrBaseException& e) {
      return e.ErrorCode == 0 ? e.GetErrorText() : "code " + std::to_string(e.ErrorCode);
    }
    return "no refusal";
  };
  EXPECT_TRUE(w.AtStart());
  EXPECT_TRUE(w.AtEnd()) << "an empty table";
  EXPECT_EQ(refusal([&] { w.Post(); }), "Not in Insert or Edit mode");
  EXPECT_EQ(refusal([&] { w.Cancel(); }), "Not in Insert or Edit mode");
  EXPECT_EQ(refusal([&] { w.SetFieldValue("id", Variant(1)); }), "Not in Insert or Edit mode");

  w.Insert();
  EXPECT_EQ(refusal([&] { w.Insert(); }), "Already in Insert or Edit mode");
  EXPECT_EQ(refusal([&] { w.Edit(); }), "Already in Insert or Edit mode");
  w.SetFieldValue("ID", Variant(7));
  w.SetBlobText("m", "a longer text");
  w.Post();
  EXPECT_EQ(w.State(), TqrsdCursorWrapper::Browse);
  w.First();
  EXPECT_FALSE(w.AtEnd());
  TqrFieldsDescriptor& fields = *cursor->GetTableDescriptor()->GetFieldsDescriptor();
  auto memo = [&] {
    Variant v;
    cursor->GetFieldAsVariant(w.Record(), 1, v);
    return v.IsNull() ? std::string("NULL") : qrWideToUtf8(v.AsWideString());
  };
  EXPECT_EQ(memo(), "a longer text");

  // A shorter text cuts the BLOB to its length.
  w.Edit();
  w.SetBlobText("m", "short");
  w.Post();
  EXPECT_EQ(memo(), "short");

  // An emptied field is null and its BLOB is gone.
  uint64_t blob = 0;
  std::memcpy(&blob, fields.GetFieldPointer(1, w.Record()), sizeof blob);
  w.Edit();
  w.SetBlobText("m", "");
  w.Post();
  EXPECT_EQ(memo(), "NULL");
  int64_t length = 0;
  EXPECT_NE(cursor->BlobGetLength(1, blob, length, false), 0) << "the old BLOB was deleted";

  // Cancel leaves the record as stored and releases the lock.
  w.Edit();
  w.SetFieldValue("id", Variant(8));
  w.Cancel();
  Variant id;
  cursor->GetFieldAsVariant(w.Record(), 0, id);
  EXPECT_EQ(id.AsInt64(), 7);
  EXPECT_THROW(w.SetFieldValue("nosuch", Variant(1)), EqrBaseException);
}

// --- The engine as a state component ---------------------------------------

// The statement log's three entries follow the inherited ones; loading
// keeps what a section lacks and takes what it holds; saving writes the
// current values back.
TEST_F(SqlEngineFixture, Settings) {
  TqrTestSettings defs;
  sql_->DefineSettings(defs);
  struct Def {
    const char* name;
    const char* defaultValue;
    int32_t kind;
  };
  const Def expected[] = {
      {"Active", "false", qrSettingKindBoolean},
      {"EventLogEnabled", "false", qrSettingKindBoolean},
      {"StmtLogTableName", "QueryLog", qrSettingKindText},
      {"StmtLogPathName", "", qrSettingKindText},
      {"StmtLogging", "false", qrSettingKindBoolean},
  };
  ASSERT_EQ(defs.items.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(defs.items[i]->Name, expected[i].name);
    EXPECT_EQ(defs.items[i]->DefaultValue.AsString(), expected[i].defaultValue);
    EXPECT_EQ(defs.items[i]->Kind, expected[i].kind);
  }

  sql_->StmtLogTableName = "Kept";
  sql_->StmtLogPathName = "/kept";
  sql_->StmtLogging = true;
  TqrTestSection empty;
  sql_->LoadSettings(empty);
  EXPECT_EQ(sql_->StmtLogTableName, "Kept");
  EXPECT_EQ(sql_->StmtLogPathName, "/kept");
  EXPECT_TRUE(sql_->StmtLogging);

  TqrTestSection section;
  section.values["StmtLogTableName"] = Variant("Trail");
  section.values["StmtLogPathName"] = Variant("/var/log/db");
  section.values["StmtLogging"] = Variant("False");
  sql_->LoadSettings(section);
  EXPECT_EQ(sql_->StmtLogTableName, "Trail");
  EXPECT_EQ(sql_->StmtLogPathName, "/var/log/db");
  EXPECT_FALSE(sql_->StmtLogging);

  sql_->StmtLogging = true;
  TqrTestSection out;
  sql_->SaveSettings(out);
  EXPECT_EQ(out.values["StmtLogTableName"].AsString(), "Trail");
  EXPECT_EQ(out.values["StmtLogPathName"].AsString(), "/var/log/db");
  EXPECT_TRUE(out.values["StmtLogging"].AsBoolean());
  EXPECT_TRUE(out.values["Active"].AsBoolean()) << "the inherited entries are written too";
  qrOwned<TqrSqlEngine> other(create<TqrSqlEngine>(nullptr));
  other->LoadSettings(out);
  EXPECT_EQ(other->StmtLogTableName, "Trail");
  EXPECT_EQ(other->StmtLogPathName, "/var/log/db");
  EXPECT_TRUE(other->StmtLogging);
}

class EntryLog : public TqrBaseLog {
  QR_CLASS(EntryLog, TqrBaseLog)
 public:
  using TqrBaseLog::TqrBaseLog;
  void LogText(std::string_view text, int32_t code, int32_t level, std::string_view category, int32_t, int32_t,
               uint32_t) override {
    entries.push_back(Format("%s|%d|%d|%s", {text, code, level, category}));
  }
  void LogTextFmt(std::string_view fmt, const FormatArgs& args, int32_t code, int32_t level, std::string_view cat,
                  int32_t a, int32_t b, uint32_t m) override {
    LogText(Format(fmt, args), code, level, cat, a, b, m);
  }
  void LogEntry(std::string_view, int32_t, int32_t, std::string_view, int32_t, int32_t, uint32_t) override {}
  void LogEntryEx(std::string_view, int32_t, int32_t, std::string_view, int32_t, int32_t, uint32_t) override {}
  std::vector<std::string> entries;
};

// An execution that raises leaves one event-log entry with its code and
// the text that failed (passwords masked); a success and a disabled event
// log leave none.
TEST_F(SqlEngineFixture, FailedQueryGoesToTheEventLog) {
  qrOwned<EntryLog> log(create<EntryLog>(nullptr));
  sql_->SetEventLog(log.get());
  struct Case {
    const char16_t* text;
    bool enabled;
    int32_t code;
    const char* entry;  // null: none
  };
  const Case cases[] = {
      {u"COMMIT", true, qrErrUnexpected, "Query that failed:\r\nCOMMIT|15521|3|default"},
      {u"SET PASSWORDS ADD 'pw';\nCOMMIT", true, qrErrUnexpected,
       "Query that failed:\r\nSET PASSWORDS ADD '***';\nCOMMIT|15521|3|default"},
      {u"COMMIT", false, qrErrUnexpected, nullptr},
      {u"SET PASSWORDS ADD 'pw'", true, 0, nullptr},
      {u"#OPT ::nobody::X = '1' SET PASSWORDS", true, qrErrObjectNotFound,
       "Query that failed:\r\n#OPT ::nobody::X = '1' SET PASSWORDS|8712|3|default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    sql_->SetEventLogEnabled(c.enabled);
    log->entries.clear();
    TqrAbstractStatement* st = Statement();
    ASSERT_EQ(st->Prepare(0, c.text, nullptr), 0);
    TqrAbstractCursor* cursor = nullptr;
    EXPECT_EQ(st->Exec(&cursor, omReadOnly, nullptr), c.code);
    if (c.entry == nullptr) {
      EXPECT_TRUE(log->entries.empty()) << (log->entries.empty() ? "" : log->entries[0]);
    } else {
      EXPECT_EQ(log->entries, std::vector<std::string>{c.entry});
    }
    TqrAbstractServerObject::SafeFree(st);
  }
  sql_->SetEventLog(nullptr);
}

// Stopping the engine frees every statement still alive, prepared or not,
// and the statement log's session; started again it makes new ones.
TEST_F(SqlEngineFixture, StopFreesLiveStatements) {
  const std::string logDir = dir_ + "/log";
  std::filesystem::create_directory(logDir);
  sql_->StmtLogging = true;
  sql_->StmtLogPathName = logDir;
  const int32_t sessionsBefore = engine_->GetObjectCount(skSessions);
  TqrAbstractStatement* idle = Statement();
  TqrAbstractStatement* run = Statement();
  ASSERT_EQ(run->Prepare(0, u"SET PASSWORDS ADD 'pw'", nullptr), 0);
  TqrAbstractCursor* cursor = nullptr;
  ASSERT_EQ(run->Exec(&cursor, omReadOnly, nullptr), 0);
  EXPECT_EQ(engine_->GetObjectCount(skSessions), sessionsBefore + 1) << "the log's session";
  EXPECT_EQ(sql_->StatementCount(), 2u);

  sql_->ChangeState(qrcsStopped);
  EXPECT_EQ(sql_->StatementCount(), 0u);
  EXPECT_FALSE(qrLiveObjectContains(idle));
  EXPECT_FALSE(qrLiveObjectContains(run));
  EXPECT_EQ(engine_->GetObjectCount(skSessions), sessionsBefore);

  sql_->ChangeState(qrcsStarted);
  TqrAbstractStatement* again = Statement();
  ASSERT_EQ(again->Prepare(0, u"SET PASSWORDS ADD 'pw'", nullptr), 0);
  EXPECT_EQ(again->Exec(&cursor, omReadOnly, nullptr), 0);
  EXPECT_EQ(sql_->StatementCount(), 1u);
  TqrAbstractServerObject::SafeFree(again);
  EXPECT_EQ(sql_->StatementCount(), 0u);
}

// Only a statement that raises is logged: one that answers a code is the
// client's to handle.
TEST_F(SqlBatchFixture, OnlyARaisingExecutionIsLogged) {
  using A = ProbeStatement::Action;
  qrOwned<EntryLog> log(create<EntryLog>(nullptr));
  sql_->SetEventLog(log.get());
  sql_->SetEventLogEnabled(true);
  struct Case {
    A action;
    int32_t result;
    size_t entries;
  };
  const Case cases[] = {{A::Insert, 0, 0}, {A::ReturnCode, qrErrKeyViolation, 0}, {A::Raise, qrErrUnexpected, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.action));
    log->entries.clear();
    Fresh();
    Probe(batch_, c.action, "a");
    EXPECT_EQ(Run(), c.result);
    ASSERT_EQ(log->entries.size(), c.entries);
    if (c.entries) {
      EXPECT_EQ(log->entries[0], "Query that failed:\r\nSET PASSWORDS|15521|3|default");
    }
  }
  sql_->SetEventLog(nullptr);
}

}  // namespace
}  // namespace qr
