// SELECT statements prepared once and run again and again by two sessions
// while a third inserts rows into the table they read, through the embedded
// server engine with the SQL engine attached.  The concurrency check of the
// SQL layer: built under ThreadSanitizer it must run without reports
//   QR_JOBS=2 scripts/build --sanitize thread   (or only the target:
//   cmake --build build-thread --target test_sql)
//   build-thread/tests/sql/test_sql --gtest_filter='ConcurrentSelect.*'
// and in every build each reader sees each committed insert once it is
// committed: its counts never go down and end at the total.
#include "contract/cursor_contract.h"
#include "contract/qrsrTimeoutHandling.h"
#include "contract/server_contract.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllWideString.h"
#include "foundation/thread_deadline.h"
#include "server/server_engine.h"
#include "sql/engine/sql_engine.h"
#include "startup/engine_startup.h"
#include "storage/tables/qrsdServerDataDict.h"
#include "tests/sql/engine/sql_server_fixture.h"
#include "tests/support/fuzz_scale.h"
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

constexpr int32_t kConcurrentFirstRows = 50;

// The engine's time-outs are handled for the test's duration.
class ConcurrentSelect : public test::SqlServerTest {
 protected:
  void SetUp() override {
    qrStartTimeoutHandling();
    test::SqlServerTest::SetUp();
  }
  void TearDown() override {
    if (engine_) engine_->ChangeState(qrcsInactive);
    test::SqlServerTest::TearDown();
    qrStopTimeoutHandling();
  }
};

// Rows of a result cursor, -1 when the statement failed.
int32_t RunCounting(TqrAbstractStatement* statement) {
  qrOwned<TqrMemoryStream> reply(create<TqrMemoryStream>());
  TqrAbstractCursor* cursor = nullptr;
  if (statement->Exec(&cursor, omReadOnly, reply.get()) != 0 || !cursor) return -1;
  std::vector<uint8_t> record(static_cast<size_t>(cursor->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()));
  int32_t n = 0;
  while (cursor->RecordGetNext(qrltNoLock, record.data()) == 0) ++n;
  TqrAbstractServerObject::SafeFree(cursor);
  return n;
}

void InsertId(TqrAbstractCursor* cursor, int32_t id) {
  TqrFieldsDescriptor& fields = *cursor->GetDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
  fields.InitRecord(record.data());
  fields.SetFieldFromVariant(record.data(), 0, Variant(id));
  fields.SetFieldFromVariant(record.data(), 1, Variant(std::string("n") + std::to_string(id % 97)));
  ASSERT_EQ(cursor->RecordInsert(qrltNoLock, record.data()), 0);
}

TEST_F(ConcurrentSelect, TwoSessionsRerunAPreparedSelectWhileAThirdInserts) {
  TqrAbstractDatabase* writer = OpenDatabase();
  ASSERT_NE(writer, nullptr);
  qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
  d->GetFieldsDescriptor()->AddField("id", "", TqrFieldType::qrtInt32, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("name", "", TqrFieldType::qrtShortString, 8, 0, false);
  ASSERT_EQ(writer->TableBuild(false, "t", "", d.get(), tsPersistent, false), 0);
  TqrAbstractCursor* table = nullptr;
  ASSERT_EQ(writer->CursorOpen(table, "t", "", omReadWrite, smShared, 10000, false), 0);
  for (int32_t id = 1; id <= kConcurrentFirstRows; ++id) ASSERT_NO_FATAL_FAILURE(InsertId(table, id));

  // Each reader's statement is prepared once, before the threads start.
  const std::u16string sql = u"SELECT DISTINCT name FROM t WHERE id > 0 ORDER BY name";
  const std::u16string all = u"SELECT id, name FROM t WHERE id > 0";
  TqrAbstractStatement* statements[2] = {};
  for (TqrAbstractStatement*& s : statements) {
    TqrAbstractDatabase* reader = OpenDatabase();
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->StatementAlloc(s, 10000), 0);
    qrOwned<TqrMemoryStream> reply(create<TqrMemoryStream>());
    ASSERT_EQ(s->Prepare(0, &s == &statements[0] ? all : sql, reply.get()), 0);
  }

  const int32_t inserts = test::FuzzRounds(120);
  std::atomic<bool> writing{true};
  std::vector<int32_t> seen[2];
  int runsWhileWriting[2] = {};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&, r] {
      qrSetThreadTimeout(0, true);
      // At least a few runs after the writer is done, so the last counts
      // see every row.
      for (int after = 0; after < 3;) {
        if (!writing.load())
          ++after;
        else
          ++runsWhileWriting[r];
        seen[r].push_back(RunCounting(statements[r]));
      }
    });
  threads.emplace_back([&] {
    qrSetThreadTimeout(0, true);
    for (int32_t id = kConcurrentFirstRows + 1; id <= kConcurrentFirstRows + inserts; ++id) InsertId(table, id);
    writing.store(false);
  });
  for (std::thread& t : threads) t.join();

  const int32_t total = kConcurrentFirstRows + inserts;
  EXPECT_GT(runsWhileWriting[0], 0);
  EXPECT_GT(runsWhileWriting[1], 0);
  // The reader of every row: counts that never go down, from the first
  // rows to all of them.
  ASSERT_FALSE(seen[0].empty());
  EXPECT_GE(seen[0].front(), kConcurrentFirstRows);
  for (size_t i = 1; i < seen[0].size(); ++i) EXPECT_GE(seen[0][i], seen[0][i - 1]) << "run " << i;
  EXPECT_EQ(seen[0].back(), total);
  // The DISTINCT reader: 97 names at most, never a failed run.
  for (int32_t n : seen[1]) {
    EXPECT_GE(n, kConcurrentFirstRows);
    EXPECT_LE(n, 97);
  }
  EXPECT_EQ(seen[1].back(), std::min(total, 97));
  for (TqrAbstractStatement* s : statements) TqrAbstractServerObject::SafeFree(s);
  TqrAbstractServerObject::SafeFree(table);
}

}  // namespace
// A read the SELECT cannot make (here: a lock that a writer's open
// transaction holds, and a statement that will not wait) fails the
// statement; it never passes for a table that ends early.
TEST_F(ConcurrentSelect, AReadThatCannotWaitFailsTheStatementInsteadOfEndingTheScan) {
  TqrAbstractDatabase* writer = OpenDatabase();
  ASSERT_NE(writer, nullptr);
  qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
  d->GetFieldsDescriptor()->AddField("id", "", TqrFieldType::qrtInt32, 0, 0, false);
  d->GetFieldsDescriptor()->AddField("name", "", TqrFieldType::qrtShortString, 8, 0, false);
  TqrAbstractCursor* table = nullptr;
  ASSERT_EQ(writer->TableBuild(false, "t", "", d.get(), tsPersistent, false), 0);
  ASSERT_EQ(writer->CursorOpen(table, "t", "", omReadWrite, smShared, 10000, false), 0);
  for (int32_t id = 1; id <= kConcurrentFirstRows; ++id) ASSERT_NO_FATAL_FAILURE(InsertId(table, id));

  TqrAbstractDatabase* reader = OpenDatabase();
  ASSERT_NE(reader, nullptr);
  TqrAbstractStatement* statement = nullptr;
  ASSERT_EQ(reader->StatementAlloc(statement, 0), 0);
  qrOwned<TqrMemoryStream> reply(create<TqrMemoryStream>());
  ASSERT_EQ(statement->Prepare(0, u"SELECT id, name FROM t WHERE id > 0", reply.get()), 0);
  EXPECT_EQ(RunCounting(statement), kConcurrentFirstRows);

  ASSERT_EQ(writer->TransactionStart(false, false), 0);
  ASSERT_NO_FATAL_FAILURE(InsertId(table, kConcurrentFirstRows + 1));
  const int32_t n = RunCounting(statement);
  EXPECT_TRUE(n == -1 || n == kConcurrentFirstRows) << n;
  ASSERT_EQ(writer->TransactionRollback(), 0);
  EXPECT_EQ(RunCounting(statement), kConcurrentFirstRows);
}

}  // namespace qr
