// Live results through the server statement: a query over one table asked
// for an updatable cursor answers with a cursor on that table, showing the
// query's rows, whose changes reach the table; every other query answers a
// copy that refuses changes, and the plan log says why.
#include "contract/cursor_contract.h"
#include "contract/server_contract.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/component.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "foundation/thread_deadline.h"
#include "foundation/variant.h"
#include "server/qrsrServerEngine.h"
#include "sql/engine/sql_engine.h"
#include "sql/eval/column_calculator.h"
#include "startup/engine_startup.h"
#include "tests/sql/engine/server_engine_helpers.h"
#include "tests/sql/engine/sql_server_fixture.h"
#include <filesystem>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

class LiveResults : public test::SqlServerTest {
 protected:
  void SetUp() override {
    test::SqlServerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(engine_->SessionOpen(session_, "", "", "", 10000), 0);
    ASSERT_EQ(session_->DatabaseOpen(database_, "Path", dir_, nullptr, omReadWrite, smShared, 10000), 0);
    for (const char* sql : {"CREATE TABLE p (id INT PRIMARY KEY, v VARCHAR(5), n INT)",
                            "INSERT INTO p VALUES (1, 'x', 10), (2, 'y', 20), (3, 'z', 30)"})
      ASSERT_EQ(Run(sql, false).result, 0) << sql;
  }
  struct Answer {
    int32_t result = -1;
    TqrAbstractCursor* cursor = nullptr;  // owned by the caller
    bool live = false;
    std::string log;  // the plan-log lines, each ended by '\n'
  };
  // The statement run with its plan log on (verbose too), live or not.
  Answer Run(const std::string& sql, bool live) {
    Answer a;
    TqrAbstractStatement* st = nullptr;
    EXPECT_EQ(database_->StatementAlloc(st, 10000), 0);
    qrOwned<TqrMemoryStream> reply(create<TqrMemoryStream>());
    a.result = st->Prepare(0, qrUtf8ToWide("#V + " + sql), reply.get());
    if (a.result == 0) a.result = st->Exec(&a.cursor, live ? omReadWrite : omReadOnly, reply.get());
    if (a.result == 0 && a.cursor) {
      // After the dictionary: the read-only byte.
      uint8_t readOnly = 1;
      (void)reply->Read(&readOnly, 1);
      a.live = readOnly == 0;
    }
    const std::string all(static_cast<const char*>(reply->Memory()), size_t(reply->GetSize()));
    for (const char* line : {"Live result requested", "cannot be satisfied", "Found range. Depth:", "Result is live"})
      for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) {
        size_t begin = all.rfind('\0', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        size_t end = at;
        while (end < all.size() && all[end] != '\0' && (unsigned char)all[end] >= 32) ++end;
        a.log += all.substr(begin, end - begin) + "\n";
      }
    TqrAbstractServerObject::SafeFree(st);
    return a;
  }
  // The cursor's rows as "1,x;2,y" (first two fields).  A filtered read
  // skips rejected records only within its filter time-out (0 unless set:
  // the current tick), then answers 15444 standing on the last one skipped;
  // a reader goes on from there, as a client's dataset does.
  static std::string Rows(TqrAbstractCursor* c) {
    TqrFieldsDescriptor* fields = c->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    std::string out;
    EXPECT_EQ(c->SetToBegin(), 0);
    const auto next = [&] {
      int32_t r;
      while ((r = c->RecordGetNext(qrltNoLock, record.data())) == qrErrFilterTimeout) {
      }
      return r;
    };
    while (next() == 0) {
      Variant id, v;
      fields->GetFieldAsVariant(record.data(), 0, id);
      fields->GetFieldAsVariant(record.data(), 1, v);
      out += (out.empty() ? "" : ";") + id.AsString() + "," + v.AsString();
    }
    return out;
  }

  TqrAbstractSession* session_ = nullptr;
  TqrAbstractDatabase* database_ = nullptr;
};

// A record changed through the live cursor is the table's: a copied result
// read afterwards shows the change.
TEST_F(LiveResults, AChangeThroughTheLiveCursorReachesTheTable) {
  Answer a = Run("SELECT * FROM p WHERE id = 2", true);
  ASSERT_EQ(a.result, 0);
  ASSERT_NE(a.cursor, nullptr);
  EXPECT_TRUE(a.live) << a.log;
  EXPECT_EQ(Rows(a.cursor), "2,y");
  TqrFieldsDescriptor* fields = a.cursor->GetDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
  ASSERT_EQ(a.cursor->SetToBegin(), 0);
  ASSERT_EQ(a.cursor->RecordGetNext(qrltWriteLock, record.data()), 0);
  fields->SetFieldFromVariant(record.data(), 1, Variant("w"));
  EXPECT_EQ(a.cursor->RecordModify(record.data(), true), 0);
  TqrAbstractServerObject::SafeFree(a.cursor);

  Answer copy = Run("SELECT * FROM p ORDER BY id", false);
  ASSERT_EQ(copy.result, 0);
  EXPECT_FALSE(copy.live);
  EXPECT_EQ(Rows(copy.cursor), "1,x;2,w;3,z");
  TqrAbstractServerObject::SafeFree(copy.cursor);
}

// Chosen and computed columns come through a mapping: a computed one is
// worked out for every record, a chosen one written back to the table.
TEST_F(LiveResults, AMappedLiveCursorWritesItsChosenColumnsBack) {
  Answer a = Run("SELECT v, n * 2 AS twice, id FROM p WHERE id >= 2", true);
  ASSERT_EQ(a.result, 0);
  ASSERT_NE(a.cursor, nullptr);
  EXPECT_TRUE(a.live) << a.log;
  TqrFieldsDescriptor* fields = a.cursor->GetDictionary()->GetFieldsDescriptor();
  ASSERT_EQ(fields->Count(), 3);
  std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
  std::string rows;
  ASSERT_EQ(a.cursor->SetToBegin(), 0);
  while (a.cursor->RecordGetNext(qrltNoLock, record.data()) == 0) {
    for (int32_t f = 0; f < 3; ++f) {
      Variant v;
      fields->GetFieldAsVariant(record.data(), f, v);
      rows += (f ? "," : rows.empty() ? "" : ";") + v.AsString();
    }
  }
  EXPECT_EQ(rows, "y,40,2;z,60,3");
  ASSERT_EQ(a.cursor->SetToBegin(), 0);
  ASSERT_EQ(a.cursor->RecordGetNext(qrltWriteLock, record.data()), 0);
  fields->SetFieldFromVariant(record.data(), 0, Variant("m"));
  EXPECT_EQ(a.cursor->RecordModify(record.data(), true), 0);
  TqrAbstractServerObject::SafeFree(a.cursor);

  Answer copy = Run("SELECT * FROM p ORDER BY id", false);
  ASSERT_EQ(copy.result, 0);
  EXPECT_EQ(Rows(copy.cursor), "1,x;2,m;3,z");
  TqrAbstractServerObject::SafeFree(copy.cursor);
}

// The live cursor shows the copy's rows: the key range narrows the reads,
// the WHERE as filter keeps them exact (strict bounds, other columns, an OR).
TEST_F(LiveResults, TheLiveCursorShowsTheQuerysRows) {
  struct Case {
    const char* sql;
    const char* rows;
    const char* depth;  // the key range's log line; empty: none logged
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM p WHERE id = 1", "1,x", "Found range. Depth:1"},
      {"SELECT * FROM p WHERE id >= 2 AND id <= 3", "2,y;3,z", "Found range. Depth:1"},
      {"SELECT * FROM p WHERE id > 1 AND id < 3", "2,y", ""},
      {"SELECT * FROM p WHERE id >= 2 AND n < 30", "2,y", "Found range. Depth:1"},
      {"SELECT * FROM p WHERE id = 1 OR v = 'z'", "1,x;3,z", ""},
      {"SELECT * FROM p WHERE id = 9", "", "Found range. Depth:1"},
      {"SELECT * FROM p", "1,x;2,y;3,z", ""},
      // A two-column key: an equality then a bound or a closed range on
      // the second column goes two deep; a range on the first stops there;
      // the second column alone gives no range.
      {"SELECT * FROM k2 WHERE a = 1 AND b = 2", "1,2", "Found range. Depth:2"},
      {"SELECT * FROM k2 WHERE a = 1 AND b >= 2", "1,2", "Found range. Depth:2"},
      {"SELECT * FROM k2 WHERE a = 2 AND b <= 3", "2,1", "Found range. Depth:2"},
      {"SELECT * FROM k2 WHERE a = 1 AND b >= 1 AND b <= 1", "1,1", "Found range. Depth:2"},
      {"SELECT * FROM k2 WHERE a >= 1 AND a <= 1", "1,1;1,2", "Found range. Depth:1"},
      {"SELECT * FROM k2 WHERE a >= 2 AND b = 5", "2,5", "Found range. Depth:1"},
      {"SELECT * FROM k2 WHERE b = 2", "1,2", ""},
  };
  ASSERT_EQ(Run("CREATE TABLE k2 (a INT NOT NULL, b INT NOT NULL, v VARCHAR(3), PRIMARY KEY (a, b))", false).result, 0);
  ASSERT_EQ(Run("INSERT INTO k2 VALUES (1, 1, 'p'), (1, 2, 'q'), (2, 1, 'r'), (2, 5, 's')", false).result, 0);
  for (const Case& c : cases) {
    Answer a = Run(c.sql, true);
    ASSERT_EQ(a.result, 0) << c.sql;
    EXPECT_TRUE(a.live) << c.sql << "\n" << a.log;
    EXPECT_EQ(Rows(a.cursor), c.rows) << c.sql;
    if (*c.depth)
      EXPECT_NE(a.log.find(std::string(c.depth) + "\n"), std::string::npos) << c.sql << "\n" << a.log;
    else
      EXPECT_EQ(a.log.find("Found range. Depth:"), std::string::npos) << c.sql << "\n" << a.log;
    TqrAbstractServerObject::SafeFree(a.cursor);
  }
}

// Each refusal: a copied result with the reason in the plan log, and a
// cursor that refuses changes.
TEST_F(LiveResults, ARefusedRequestAnswersACopyAndSaysWhy) {
  ASSERT_EQ(Run("CREATE TABLE q (id INT)", false).result, 0);
  struct Case {
    const char* sql;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM p WHERE id IN (SELECT id FROM q)", "Query has sub query"},
      {"SELECT * FROM p, q", "Request is for multi-table query"},
      {"SELECT * FROM (SELECT * FROM p) d", "Outermost table is an intermediate result"},
      {"SELECT TOP 1 * FROM p", "Request is limited"},
      {"SELECT DISTINCT * FROM p", "Request is for distinct values"},
      {"SELECT * FROM p ORDER BY v", "Query is ordered in a way that does not match an existing index"},
      {"SELECT id, p.v || '!' AS w FROM p", "A Column requested (( p.v || '!')) is not all simple source columns"},
      {"SELECT *, v FROM p", "is not all simple source columns"},
      {"SELECT * FROM p x WHERE x.id = 1", "Not able to build valid SQL filter"},
      {"SELECT id FROM p GROUP BY id", "Query is grouped"},
  };
  for (const Case& c : cases) {
    Answer a = Run(c.sql, true);
    ASSERT_EQ(a.result, 0) << c.sql;
    EXPECT_FALSE(a.live) << c.sql;
    EXPECT_NE(a.log.find(std::string(c.reason) + ", live request cannot be satisfied"), std::string::npos)
        << c.sql << "\n" << a.log;
    ASSERT_NE(a.cursor, nullptr);
    TqrFieldsDescriptor* fields = a.cursor->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields->GetRecordLength()));
    if (a.cursor->SetToBegin() == 0 && a.cursor->RecordGetNext(qrltWriteLock, record.data()) == 0) {
      EXPECT_NE(a.cursor->RecordModify(record.data(), true), 0) << c.sql;
    }
    TqrAbstractServerObject::SafeFree(a.cursor);
  }
  // An ordered request an index serves is live, in the index's order.
  Answer ordered = Run("SELECT * FROM p ORDER BY id DESC", true);
  ASSERT_EQ(ordered.result, 0);
  EXPECT_FALSE(ordered.live) << "a descending order no ascending key gives";
  TqrAbstractServerObject::SafeFree(ordered.cursor);
  Answer ascending = Run("SELECT * FROM p ORDER BY id", true);
  ASSERT_EQ(ascending.result, 0);
  EXPECT_TRUE(ascending.live) << ascending.log;
  EXPECT_EQ(Rows(ascending.cursor), "1,x;2,y;3,z");
  TqrAbstractServerObject::SafeFree(ascending.cursor);
}

// The column calculator of computed live columns: the expression's value
// over the record given, Null before one and where the record holds none;
// large objects read through the cursor, and unknown without one.
TEST_F(LiveResults, TheColumnCalculatorReadsTheRecordItIsGiven) {
  ASSERT_EQ(Run("CREATE TABLE m (a INT, b INT, t TEXT)", false).result, 0);
  ASSERT_EQ(Run("INSERT INTO m VALUES (1, 2, 'memo'), (4, NULL, NULL)", false).result, 0);
  TqrAbstractCursor* cursor = nullptr;
  ASSERT_EQ(database_->CursorOpen(cursor, "m", "", omReadOnly, smShared, 10000, false), 0);
  TqrFieldsDescriptor* fields = cursor->GetDictionary()->GetFieldsDescriptor();
  std::vector<uint8_t> first(size_t(fields->GetRecordLength())), second(first.size());
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetNext(qrltNoLock, first.data()), 0);
  ASSERT_EQ(cursor->RecordGetNext(qrltNoLock, second.data()), 0);
  auto text = [](const Variant& v) { return v.IsEmptyOrNull() ? std::string("NULL") : qrWideToUtf8(v.AsWideString()); };
  struct Case {
    const char* expression;
    const uint8_t* record;
    const char* value;
  };
  const std::vector<Case> cases = {
      {"a + b", first.data(), "3"},
      {"a + b", second.data(), "NULL"},
      {"a * 10", nullptr, "NULL"},
      {"t || '!'", first.data(), "memo!"},
      {"t", second.data(), "NULL"},
      {"CASE WHEN t IS NULL THEN 'none' ELSE t END", second.data(), "none"},
  };
  for (const Case& c : cases) {
    TqrSqlColumnCalculator calculator(fields, qrUtf8ToWide(c.expression), cursor);
    EXPECT_TRUE(calculator.HasCursor());
    Variant v;
    calculator.Evaluate(c.record, v);
    EXPECT_EQ(text(v), c.value) << c.expression;
  }
  // Without a cursor a large object cannot be read: its name is unknown.
  TqrSqlColumnCalculator plain(fields, u"a - 1", nullptr);
  Variant v;
  plain.Evaluate(first.data(), v);
  EXPECT_EQ(text(v), "0");
  TqrSqlColumnCalculator blind(fields, u"t", nullptr);
  try {
    blind.Evaluate(first.data(), v);
    ADD_FAILURE() << "a large object read without a cursor";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("\"t\""), std::string::npos) << e.what();
  }
  // A text that is no expression fails when the calculator is made.
  try {
    TqrSqlColumnCalculator broken(fields, u"a +", nullptr);
    ADD_FAILURE() << "no syntax error";
  } catch (const std::exception& e) {
    // The position is the expression's own, not the wrapped statement's.
    EXPECT_NE(std::string(e.what()).find("Syntax error at line 1 pos 4: "), std::string::npos) << e.what();
  }
  TqrAbstractServerObject::SafeFree(cursor);
}

}  // namespace
}  // namespace qr
