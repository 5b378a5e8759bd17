// Data-changing statements of several sessions on one table at once: two
// sessions insert and update rows through prepared statements run again and
// again with new parameter values, while a third reads the table; every
// statement is whole or not there, whatever it meets.
#include "contract/cursor_contract.h"
#include "contract/server_contract.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/thread_deadline.h"
#include "server/lock_waits.h"
#include "server/qrsrServerEngine.h"
#include "sql/engine/sql_engine.h"
#include "startup/engine_startup.h"
#include "tests/sql/engine/server_engine_helpers.h"
#include "tests/sql/engine/sql_server_fixture.h"
#include "tests/support/fuzz_scale.h"
#include "tests/support/wait_until.h"
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

class DmlSessions : public test::SqlServerTest {
 protected:
  static int32_t Run(TqrAbstractDatabase* database, const char16_t* text) {
    return test::RunStatement(database, text);
  }

  static TqrSqlParamDesc IntParam(int32_t value) {
    TqrSqlParamDesc p;
    p.ParamType = 1;
    p.DataType = static_cast<uint8_t>(TqrFieldType::qrtInt32);
    p.Value.resize(4);
    qrPutLE32(p.Value.data(), static_cast<uint32_t>(value));
    return p;
  }
};

// A lock another session holds may refuse a statement; it then changed
// nothing and runs again.
bool Retryable(int32_t code) { return code != 0 && code != qrErrKeyViolation && code != qrErrUnexpected; }

TEST_F(DmlSessions, TwoWritersAndAReaderSeeWholeStatements) {
  TqrAbstractDatabase* setup = OpenDatabase();
  ASSERT_NE(setup, nullptr);
  ASSERT_EQ(Run(setup, u"CREATE TABLE c (id INT PRIMARY KEY, n INT NOT NULL)"), 0);
  const int rows = test::FuzzRounds(40);
  std::atomic<bool> failed{false}, writing{true};
  std::vector<std::string> faults(3);

  auto writer = [&](int w) {
    qrSetThreadTimeout(0, true);
    TqrAbstractDatabase* database = OpenDatabase();
    TqrAbstractStatement* insert = nullptr;
    TqrAbstractStatement* update = nullptr;
    if (!database || database->StatementAlloc(insert, 10000) != 0 || database->StatementAlloc(update, 10000) != 0 ||
        insert->Prepare(0, u"INSERT INTO c VALUES (?, 0)", nullptr) != 0 ||
        update->Prepare(0, u"UPDATE c SET n = n + 1 WHERE id = ?", nullptr) != 0) {
      faults[size_t(w)] = "prepare";
      failed = true;
      return;
    }
    for (int i = 0; i < rows && !failed; ++i) {
      const int32_t id = w * 100000 + i;
      for (TqrAbstractStatement* st : {insert, update}) {
        int32_t r = 0;
        for (int attempt = 0; attempt < 200; ++attempt) {
          TqrSqlParamList params{IntParam(id)};
          r = st->SetParams(params, nullptr);
          TqrAbstractCursor* cursor = nullptr;
          if (r == 0) r = st->Exec(&cursor, omReadOnly, nullptr);
          if (!Retryable(r)) break;
          std::this_thread::yield();
        }
        if (r != 0) {
          faults[size_t(w)] = "row " + std::to_string(id) + ": " + std::to_string(r);
          failed = true;
          break;
        }
      }
    }
    TqrAbstractServerObject::SafeFree(insert);
    TqrAbstractServerObject::SafeFree(update);
  };

  // Every row read is whole: inserted with 0, then raised to 1 by its own
  // statement.
  auto reader = [&] {
    qrSetThreadTimeout(0, true);
    TqrAbstractDatabase* database = OpenDatabase();
    TqrAbstractStatement* select = nullptr;
    if (!database || database->StatementAlloc(select, 10000) != 0 ||
        select->Prepare(0, u"SELECT id, n FROM c", nullptr) != 0) {
      faults[2] = "prepare";
      failed = true;
      return;
    }
    while (writing && !failed) {
      TqrAbstractCursor* cursor = nullptr;
      const int32_t r = select->Exec(&cursor, omReadOnly, nullptr);
      if (r != 0 || cursor == nullptr) {
        if (Retryable(r)) continue;
        faults[2] = "select: " + std::to_string(r);
        failed = true;
        break;
      }
      std::vector<uint8_t> record(size_t(cursor->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength()));
      while (cursor->RecordGetNext(qrltNoLock, record.data()) == 0) {
        Variant n;
        cursor->GetFieldAsVariant(record.data(), 1, n);
        if (n.IsNull() || n.AsInt64() < 0 || n.AsInt64() > 1) {
          faults[2] = "a row with n = " + (n.IsNull() ? std::string("NULL") : std::to_string(n.AsInt64()));
          failed = true;
        }
      }
      TqrAbstractServerObject::SafeFree(cursor);
    }
    TqrAbstractServerObject::SafeFree(select);
  };

  std::thread r(reader);
  std::thread w1(writer, 1), w2(writer, 2);
  w1.join();
  w2.join();
  writing = false;
  r.join();
  for (const std::string& f : faults) EXPECT_EQ(f, "");

  TqrAbstractStatement* count = nullptr;
  ASSERT_EQ(setup->StatementAlloc(count, 10000), 0);
  ASSERT_EQ(count->Prepare(0, u"SELECT id FROM c WHERE n = 1", nullptr), 0);
  TqrAbstractCursor* cursor = nullptr;
  ASSERT_EQ(count->Exec(&cursor, omReadOnly, nullptr), 0);
  ASSERT_NE(cursor, nullptr);
  int64_t n = -1;
  EXPECT_EQ(cursor->GetRecordCount(n), 0);
  EXPECT_EQ(n, 2 * rows) << "every row inserted once and raised once";
  TqrAbstractServerObject::SafeFree(cursor);
  TqrAbstractServerObject::SafeFree(count);
}

// A statement with its own time-out, for a session that gives up early.
int32_t RunWithin(TqrAbstractDatabase* database, const char16_t* text, uint32_t timeoutMs) {
  TqrAbstractStatement* st = nullptr;
  if (int32_t r = database->StatementAlloc(st, timeoutMs)) return r;
  int32_t r = st->Prepare(0, text, nullptr);
  TqrAbstractCursor* cursor = nullptr;
  if (r == 0) r = st->Exec(&cursor, omReadOnly, nullptr);
  if (cursor) TqrAbstractServerObject::SafeFree(cursor);
  TqrAbstractServerObject::SafeFree(st);
  return r;
}

// While a session's open transaction has read a table, a second session's
// DELETE waits for that reader to leave; the reader's own UPDATE would then
// wait for the DELETE, which waits for it.  The UPDATE is refused at once as
// a deadlock (not after its whole time-out), and once the reader rolls back
// the DELETE goes on.
TEST_F(DmlSessions, AReadersChangeThatAWaitingWriterWaitsForIsADeadlockAtOnce) {
  TqrAbstractDatabase* reader = OpenDatabase();
  TqrAbstractDatabase* other = OpenDatabase();
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(Run(reader, u"CREATE TABLE c (id INT PRIMARY KEY, n INT NOT NULL)"), 0);
  ASSERT_EQ(Run(reader, u"INSERT INTO c VALUES (1, 0)"), 0);
  ASSERT_EQ(Run(reader, u"INSERT INTO c VALUES (2, 0)"), 0);
  ASSERT_EQ(Run(reader, u"START TRANSACTION"), 0);
  ASSERT_EQ(Run(reader, u"SELECT id, n FROM c"), 0);
  ASSERT_EQ(Run(other, u"START TRANSACTION"), 0);
  std::atomic<int32_t> deleted{-1};
  std::thread writer([&] {
    qrSetThreadTimeout(0, true);
    deleted = RunWithin(other, u"DELETE FROM c WHERE id = 2", 10000);
  });
  EXPECT_TRUE(test::WaitUntil([] { return qrLockWaitsRegistered(TqrLockWaitKind::ExclusiveLink) == 1; }))
      << "the DELETE never waited";
  EXPECT_EQ(RunWithin(reader, u"UPDATE c SET n = 5 WHERE id = 2", 10000), qrErrDeadlock);
  EXPECT_EQ(Run(reader, u"ROLLBACK"), 0);
  writer.join();
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(Run(other, u"COMMIT"), 0);
}

// Two transactions that read the table and then change one row: the first
// change holds the row and waits for the second reader to leave; the second
// is refused at once as a deadlock rather than waiting for that row until
// its time-out, and once it rolls back the first goes on.
TEST_F(DmlSessions, SecondChangeOfARowTwoReadersShareIsADeadlockAtOnce) {
  TqrAbstractDatabase* first = OpenDatabase();
  TqrAbstractDatabase* second = OpenDatabase();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(Run(first, u"CREATE TABLE c (id INT PRIMARY KEY, n INT NOT NULL)"), 0);
  ASSERT_EQ(Run(first, u"INSERT INTO c VALUES (1, 0)"), 0);
  for (TqrAbstractDatabase* d : {first, second}) {
    ASSERT_EQ(Run(d, u"START TRANSACTION"), 0);
    ASSERT_EQ(Run(d, u"SELECT id, n FROM c"), 0);
  }
  std::atomic<int32_t> updated{-1};
  std::thread waiting([&] {
    qrSetThreadTimeout(0, true);
    updated = RunWithin(first, u"UPDATE c SET n = 1 WHERE id = 1", 10000);
  });
  EXPECT_TRUE(test::WaitUntil([] { return qrLockWaitsRegistered(TqrLockWaitKind::ExclusiveLink) == 1; }))
      << "the first change never waited";
  EXPECT_EQ(RunWithin(second, u"UPDATE c SET n = 2 WHERE id = 1", 5000), qrErrDeadlock);
  EXPECT_EQ(Run(second, u"ROLLBACK"), 0);
  waiting.join();
  EXPECT_EQ(updated, 0);
  EXPECT_EQ(Run(first, u"COMMIT"), 0);
}

}  // namespace
}  // namespace qr
