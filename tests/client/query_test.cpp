// The statement datasets: the SQL text scan, parameters across SQL changes,
// execution on the in-memory engine and on the server engine with its SQL
// engine, the execution reply and returned parameters read as input, the
// stage messages and the SQL log of a failure, the master link.
#include "client/client_database.h"
#include "client/client_session.h"
#include "client/qrdb.h"
#include "client/qrdb_query.h"
#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/numeric_text.h"
#include "foundation/qrllErrors.h"
#include "foundation/thread_deadline.h"
#include "memory_engine/memory_engine.h"
#include "server/server_engine.h"
#include "sql/engine/sql_engine.h"
#include "startup/engine_startup.h"
#include "tests/client/client_world.h"
#include "tests/sql/engine/server_engine_helpers.h"
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

// --- the SQL text scan ---------------------------------------------------------

TEST(QuerySqlScan, MarkersQuotesAndComments) {
  // `text` is what the engine would get, with ? in place of each marker. `names` lists the markers
  // in order of appearance and repeats a name used twice, so the nth name belongs to the nth ?.
  struct Case {
    std::string sql, text;
    std::vector<std::string> names;
  };
  // A doubled colon is no marker, so a::b stays whole. Markers in strings and comments are left
  // alone; block comments nest, and a line comment ends at a line feed or at a lone carriage
  // return, which is why :v counts after \r. The long row tries the characters that end a name. A
  // dot is not among them, so :t.x is a single name.
  const Case cases[] = {
      {"SELECT * FROM T WHERE a = :a AND b = ':b'", "SELECT * FROM T WHERE a = ? AND b = ':b'", {"a"}},
      {"SELECT a::b FROM T", "SELECT a::b FROM T", {}},
      {"WHERE c = :\"my name\" -- :x", "WHERE c = ? -- :x", {"my name"}},
      {"/* :y /* :z */ */ SELECT :w", "/* :y /* :z */ */ SELECT ?", {"w"}},
      {"// :x\nSELECT :y -- :z\r:v", "// :x\nSELECT ? -- :z\r?", {"y", "v"}},
      {"SELECT :a, :a", "SELECT ?, ?", {"a", "a"}},
      {":a+:b(:c)*:d<:e>:f=:g;:h/:i\t:j\n", "?+?(?)*?<?>?=?;?/?\t?\n", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
      {"SELECT :t.x", "SELECT ?", {"t.x"}},
      // Quotes of the other kind nest; the closing one is the level's own.
      {"'say \"x:y\" now' :p", "'say \"x:y\" now' ?", {"p"}},
      {"\"a 'b' :c\" :d", "\"a 'b' :c\" ?", {"d"}},
      // Five levels are followed; a sixth quote is text, so the five closers end the string.
      {"'\"'\"'\":a'\"'\"' :b", "'\"'\"'\":a'\"'\"' ?", {"b"}},
      // An unterminated quoted name runs to the end.
      {"SELECT :\"open", "SELECT ?", {"open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<std::string> names;
    EXPECT_EQ(qrSubstituteSqlParams(c.sql, &names), c.text);
    EXPECT_EQ(names, c.names);
  }
}

TEST(QuerySqlScan, TextEndsAtItsFirstNul) {
  // The length of 18 counts the NUL, which is the tenth character. Without it the string would be
  // built only up to the NUL and the second marker would never reach the scan.
  const std::string sql("SELECT :a\0 FROM :b", 18);
  std::vector<std::string> names;
  EXPECT_EQ(qrSubstituteSqlParams(sql, &names), "SELECT ?");
  EXPECT_EQ(names, std::vector<std::string>{"a"}) << "nothing past the NUL reaches the engine";
}

// --- parameters of a query without an engine -------------------------------

class QueryParamsTest : public ::testing::Test {
 protected:
  // Comes first so that it outlives the query, which is destroyed before it.
  EngineStartup startup_{Subsystem::Client};
  // No database is set: the parameter list and the text are worked out without an engine.
  qrOwned<TqrQuery> q{create<TqrQuery>(nullptr)};
  std::vector<std::string> Names() {
    std::vector<std::string> n;
    for (const TParam& p : q->Params()) n.push_back(p.Name);
    return n;
  }
};

TEST_F(QueryParamsTest, ValuesStayWithTheirNamesAcrossSqlChanges) {
  q->SetSQLText("SELECT :a, :b");
  q->Params().ParamByName("a").SetValue(Variant(5));
  q->Params().ParamByName("b").SetValue(Variant("x"));
  // The new text puts the names in another order. Values follow the name and not the position: a
  // moves from first to second and keeps its 5 and its type, while c is new and starts null and
  // untyped.
  q->SetSQLText("SELECT :b, :a, :c");
  EXPECT_EQ(Names(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(q->Params().ParamByName("a").Value().AsInteger(), 5);
  EXPECT_EQ(q->Params().ParamByName("a").DataType, ftInteger);
  EXPECT_EQ(q->Params().ParamByName("b").Value().AsString(), "x");
  EXPECT_TRUE(q->Params().ParamByName("c").IsNull());
  EXPECT_EQ(q->Params().ParamByName("c").DataType, ftUnknown);
  EXPECT_EQ(q->Params().ParamByName("c").ParamType, ptUnknown);
}

TEST_F(QueryParamsTest, LinesEndWithCrLfAndParamCheckOffSendsMarkersUnchanged) {
  // The input mixes a bare line feed with CR LF. It is split into three lines, and each goes out
  // with CR LF behind it, the last one too.
  q->SetSQLText("SELECT a\nFROM T\r\nWHERE b = :b");
  EXPECT_EQ(q->SQL().size(), 3u);
  EXPECT_EQ(q->Text(), "SELECT a\r\nFROM T\r\nWHERE b = ?\r\n");
  // Switched off before the assignment, as it governs how a new text is taken: :x stays in the
  // text and is not listed.
  q->SetParamCheck(false);
  q->SetSQLText("SELECT :x");
  EXPECT_EQ(q->Text(), "SELECT :x\r\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"b"}) << "ParamCheck off leaves the parameters alone";
}

TEST_F(QueryParamsTest, ProviderParamsGoByNameAndNoneKeepTheValues) {
  q->SetSQLText("SELECT :a, :b");
  TParams given;
  // The capital B reaches the query's b, so names are matched without regard to case.
  given.Add(TParam("B", ftInteger, ptInput)).SetValue(Variant(4));
  given.Add(TParam("zz", ftInteger, ptInput)).SetValue(Variant(1));
  q->PSSetParams(given);
  EXPECT_EQ(q->PSGetParams().ParamByName("b").Value().AsInteger(), 4);
  EXPECT_TRUE(q->Params().ParamByName("a").IsNull());
  EXPECT_EQ(q->Params().Count(), 2) << "a name the query does not have is not added";
  // An empty list means that the provider has nothing to pass on; the 4 given above stays.
  q->PSSetParams(TParams());
  EXPECT_EQ(q->Params().ParamByName("b").Value().AsInteger(), 4);
}

TEST_F(QueryParamsTest, ProviderTableNameAndOrder) {
  struct Case {
    const char* sql;
    const char* table;
    // Empty `order` means that no default order is expected at all. `desc` holds those fields of
    // `order` that run downwards.
    std::vector<std::string> order, desc;
  };
  // A name comes back for a SELECT from one table; a list, a join and an UPDATE give an empty one.
  // The FROM inside parentheses and the one in the comment are passed over, which leaves D. A
  // qualifier is dropped from the order fields, so o.Id becomes Id.
  const Case cases[] = {
      {"SELECT * FROM Orders o WHERE x = 1 ORDER BY o.Id DESC, Name", "Orders", {"Id", "Name"}, {"Id"}},
      {"SELECT a FROM \"Odd Name\" ORDER BY a", "Odd Name", {"a"}, {}},
      {"SELECT * FROM A, B", "", {}, {}},
      {"SELECT * FROM A JOIN B ON A.x = B.x", "", {}, {}},
      {"SELECT (SELECT 1 FROM C) FROM D -- FROM E", "D", {}, {}},
      {"UPDATE T SET a = 1", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    q->SetSQLText(c.sql);
    EXPECT_EQ(q->PSGetTableName(), c.table);
    const auto order = q->PSGetDefaultOrder();
    // Without ORDER BY the result holds no value, as opposed to an order with no fields.
    EXPECT_EQ(order.has_value(), !c.order.empty());
    if (order) {
      EXPECT_EQ(order->Fields, c.order);
      EXPECT_EQ(order->DescFields, c.desc);
    }
  }
  q->PSSetCommandText("");
  // The text is still that of the loop's last case, so the expected string has to change along
  // with the table above.
  EXPECT_EQ(q->SQLText(), "UPDATE T SET a = 1\r\n") << "an empty command text changes nothing";
}

// --- the execution reply, stage errors and returned parameters -------------

void PutLE32(std::vector<uint8_t>& b, int32_t v) {
  // Low byte first, as in the reply. The cast keeps the bits of a negative number: -5 is appended
  // as FB FF FF FF.
  uint8_t w[4];
  qrPutLE32(w, static_cast<uint32_t>(v));
  b.insert(b.end(), w, w + 4);
}

// Leaves the position at the end, as after writing, so a reader that did not go back to the start
// would find nothing.
qrOwned<TqrMemoryStream> StreamOf(const std::vector<uint8_t>& bytes) {
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  // The data pointer of an empty vector may be null, so nothing is written for it.
  if (!bytes.empty()) s->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  s->SetPosition(static_cast<int64_t>(bytes.size()));
  return s;
}

// A reply cut anywhere is refused; the whole one reads back.
// The dictionary streams and the field mappers come with the start-up list.
class QueryWire : public ::testing::Test {
 protected:
  EngineStartup startup_{Subsystem::Client};
};

TEST_F(QueryWire, EveryShortReplyIsRefused) {
  qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
  dict->GetFieldsDescriptor()->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
  // 19999 lies just below 20000, the version from which two more 32-bit numbers follow the
  // read-only byte. Both layouts are read.
  for (int32_t version : {qrServerEngineVersion, 19999}) {
    for (bool withCursor : {false, true}) {
      SCOPED_TRACE(std::to_string(version) + (withCursor ? " cursor" : " no cursor"));
      // Built by hand in wire order: a number that is nonzero when there is a cursor, then either
      // the dictionary and the read-only byte or the rows affected, and last the rows read and the
      // log lines.
      std::vector<uint8_t> b;
      PutLE32(b, withCursor ? 77 : 0);
      if (withCursor) {
        qrOwned<TqrMemoryStream> d(create<TqrMemoryStream>());
        dict->SaveToStream(*d, version);
        const auto* p = static_cast<const uint8_t*>(d->Memory());
        b.insert(b.end(), p, p + d->GetSize());
        b.push_back(0);  // read-only byte: live
        if (version >= 20000) PutLE32(b, 0), PutLE32(b, 2);
      } else {
        PutLE32(b, 7);  // rows affected
      }
      PutLE32(b, 3);  // rows read
      // Three lines are announced, with lengths 3, 0 and -5. The last two have no bytes behind
      // them, so the reply ends with the -5.
      PutLE32(b, 3);  // lines
      PutLE32(b, 3), b.insert(b.end(), {'a', 'b', 'c'});
      PutLE32(b, 0);
      PutLE32(b, -5);
      TqrExecReply r;
      auto whole = StreamOf(b);
      ASSERT_EQ(qrReadExecReply(*whole, withCursor, version, r), 0);
      EXPECT_EQ(r.Live, withCursor);
      // A reply with a cursor carries no such count, which shows as -1.
      EXPECT_EQ(r.RowsAffected, withCursor ? -1 : 7);
      EXPECT_EQ(r.RowsRead, 3);
      EXPECT_EQ(r.Log, std::vector<std::string>{"abc"}) << "lines of length 0 or less add nothing";
      // The cuts run from nothing at all to one byte short, so they also fall inside numbers,
      // inside the dictionary and inside the log line.
      for (size_t cut = 0; cut < b.size(); ++cut) {
        auto s = StreamOf(std::vector<uint8_t>(b.begin(), b.begin() + static_cast<ptrdiff_t>(cut)));
        EXPECT_EQ(qrReadExecReply(*s, withCursor, version, r), qrErrInvalidParameter) << "cut at " << cut;
      }
    }
  }
  // A line count or a line length past the reply.
  for (int32_t count : {INT32_MAX, -1}) {
    std::vector<uint8_t> b;
    // Three zeros make a reply without a cursor, then comes a line count with nothing after it.
    PutLE32(b, 0), PutLE32(b, 0), PutLE32(b, 0), PutLE32(b, count);
    TqrExecReply r;
    auto s = StreamOf(b);
    EXPECT_EQ(qrReadExecReply(*s, false, qrServerEngineVersion, r), qrErrInvalidParameter);
  }
  std::vector<uint8_t> b;
  // One line of INT32_MAX bytes is announced and a single byte is there. The reader has to answer
  // with the error code, as an exception would end the test.
  PutLE32(b, 0), PutLE32(b, 0), PutLE32(b, 0), PutLE32(b, 1), PutLE32(b, INT32_MAX), b.push_back('x');
  TqrExecReply r;
  auto s = StreamOf(b);
  EXPECT_EQ(qrReadExecReply(*s, false, qrServerEngineVersion, r), qrErrInvalidParameter);
}

// What a call left behind, as plain values. A test that expects an error looks at Code or at the
// text, because 0 and empty strings are also what a call without an exception gives.
struct RaisedError {
  int32_t Code = 0;
  std::string Message, ErrorString, SqlLog;
};

// Runs the call and turns its exception into values. A database error gives its code, texts and
// log; another standard exception gives -1, so it cannot pass for an expected code.
RaisedError Raised(const std::function<void()>& f) {
  RaisedError r;
  try {
    f();
  } catch (const EqrDatabaseError& e) {
    r.Code = e.ErrorCode;
    r.Message = e.what();
    r.ErrorString = e.ErrorString;
    if (e.Details()) r.SqlLog = e.Details()->Values("SqlLog");
  } catch (const std::exception& e) {
    r.Code = -1;
    r.Message = e.what();
  }
  return r;
}

TEST_F(QueryWire, ServerTextFollowsALineBreak) {
  std::vector<uint8_t> b;
  // The plain message is followed by a marked block of name=value details, parted by 0xFE bytes.
  // The message ends up in ErrorString and the block in the details, from which Raised takes
  // SqlLog.
  const std::string text = std::string("bad thing<[--!") + '\xFE' + "SqlLog=one,two" + '\xFE' + "!--]>";
  PutLE32(b, static_cast<int32_t>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
  auto s = StreamOf(b);
  // The format has two places: the first takes the line break and the second the server's text.
  RaisedError e = Raised([&] { qrRaiseStatementResult(nullptr, 15521, "Query execution failed: %s%s", s.get()); });
  EXPECT_EQ(e.Code, 15521);
  EXPECT_EQ(e.ErrorString, "Query execution failed: \r\nbad thing");
  EXPECT_EQ(e.SqlLog, "one,two");
  // A length past the stream gives what arrived; none gives the code's own text.
  std::vector<uint8_t> cut;
  // 1000 bytes are announced and two are there.
  PutLE32(cut, 1000), cut.insert(cut.end(), {'a', 'b'});
  auto c = StreamOf(cut);
  EXPECT_EQ(Raised([&] { qrRaiseStatementResult(nullptr, 9, "X: %s%s", c.get()); }).ErrorString, "X: \r\nab");
  auto empty = StreamOf({});
  e = Raised([&] { qrRaiseStatementResult(nullptr, qrErrInvalidParameter, "X: %s%s", empty.get()); });
  EXPECT_EQ(e.Code, qrErrInvalidParameter);
  EXPECT_EQ(e.ErrorString, "");
  EXPECT_NE(e.Message.find("Invalid parameter."), std::string::npos);
  // Result 0 with no stream at all. Code stays 0, which rules out a database error with another
  // code and also a stray exception, as that would give -1.
  EXPECT_EQ(Raised([] { qrRaiseStatementResult(nullptr, 0, "X: %s%s", nullptr); }).Code, 0);
}

TEST_F(QueryWire, ReturnedParamsMustMatchInShapeAndOutputKindsTakeTheirValues) {
  TParams params;
  params.Add(TParam("in", ftInteger, ptInput)).SetValue(Variant(1));
  params.Add(TParam("out", ftInteger, ptOutput));
  params.Add(TParam("io", ftString, ptInputOutput)).SetValue(Variant("old"));
  bool hasOutput = false;
  // `out` and `io` can bring a value back, so hasOutput becomes true. The list keeps the order of
  // the parameters, on which the indexes below and the copying back rely.
  TqrSqlParamList list = qrBuildSqlParamList(params, hasOutput);
  ASSERT_TRUE(hasOutput);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].DataType, static_cast<uint8_t>(TqrFieldType::qrtInt32));
  EXPECT_EQ(list[0].Value.size(), 4u);
  EXPECT_TRUE(list[1].Value.empty()) << "null travels as no bytes";
  // Decimals travel as the engine's BCD: sixteen units, four decimals.
  TParams decimal;
  // Amounts are counted in ten-thousandths: 15000 units are 1.5, and 123456789012.5 becomes
  // 1234567890125000, too large for 32 bits.
  decimal.Add(TParam("d", ftBCD, ptInput)).SetValue(Variant(Currency::FromUnits(15000)));
  decimal.Add(TParam("big", ftBCD, ptInput)).SetValue(Variant(123456789012.5));
  const TqrSqlParamList decimals = qrBuildSqlParamList(decimal, hasOutput);
  ASSERT_EQ(decimals[0].Value.size(), 8u);
  EXPECT_EQ(qrGetLE64(decimals[0].Value.data()), 15000u);
  EXPECT_EQ(qrGetLE64(decimals[1].Value.data()), 1234567890125000u);
  list[0].Value = {9, 0, 0, 0};  // an input's value is never taken back
  list[1].Value = {42, 0, 0, 0};
  list[2].Value.clear();
  // The changed list plays the engine's answer: the 9 for `in` is ignored, `out` takes 42, and
  // `io` loses "old" because its value came back empty.
  qrCopyReturnedParams(nullptr, list, params);
  EXPECT_EQ(params[0].Value().AsInteger(), 1);
  EXPECT_EQ(params[1].Value().AsInteger(), 42);
  EXPECT_TRUE(params[2].IsNull());

  struct Bad {
    const char* what;
    std::function<void(TqrSqlParamList&)> change;
  };
  // Each entry spoils the list in one way: its length, the kind of an entry, or the value and type
  // of the output, which would otherwise be decoded from too few bytes or by an unknown type.
  const Bad bad[] = {
      {"one entry fewer", [](TqrSqlParamList& l) { l.pop_back(); }},
      {"one entry more", [](TqrSqlParamList& l) { l.push_back(l.back()); }},
      {"another kind", [](TqrSqlParamList& l) { l[1].ParamType = 1; }},
      {"a value shorter than its type", [](TqrSqlParamList& l) { l[1].Value = {1, 2}; }},
      {"an unknown type", [](TqrSqlParamList& l) { l[1].DataType = 200; }},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    // A fresh copy for each case, so the changes do not add up. The unchanged list was accepted
    // above, hence a refusal comes from the change alone.
    TqrSqlParamList changed = list;
    b.change(changed);
    EXPECT_EQ(Raised([&] { qrCopyReturnedParams(nullptr, changed, params); }).Code, qrErrInvalidParameter);
  }
}

// --- execution on both engines ----------------------------------------------

enum class QueryEngine { Memory, Server };

// Sets up table T with the rows 1 ann, 2 bob and 3 cy on either engine. A test body states one
// expectation for both and asks OnServer where the engines differ.
class Queries : public ::testing::TestWithParam<QueryEngine> {
 protected:
  EngineStartup startup_{Subsystem::Server};
  qrOwned<memory_engine::TqrMemoryServerEngine> memory;
  qrOwned<TqrSqlEngine> sql;
  // A plain pointer that TearDown frees by hand, so that the server goes before the SQL engine
  // attached to it.
  TqrServerEngine* server = nullptr;
  std::string folder;
  qrOwned<TqrSession> session{create<TqrSession>(nullptr)};
  qrOwned<TqrDatabase> db{create<TqrDatabase>(nullptr)};
  // Own the datasets that Table and Query hand out as references; they last until TearDown.
  std::vector<qrOwned<TqrDataset>> sets;
  std::vector<qrOwned<TDataSource>> sources;

  bool OnServer() const { return GetParam() == QueryEngine::Server; }

  void SetUp() override {
    qrStartTimeoutHandling();
    TqrBaseServerEngine* engine = nullptr;
    if (OnServer()) {
      qrSetThreadTimeout(0, true);
      folder = test::NewTempFolder("qrqueries");
      // A failed assertion leaves SetUp, and TearDown still runs. That is why TearDown copes with
      // a server or folder that was never made.
      ASSERT_FALSE(folder.empty());
      server = test::NewServerEngine();
      // The SQL engine is attached before the server is started, and the alias is added to the
      // started server.
      sql = qrAttachSqlEngine(*server);
      server->ChangeState(qrcsStarted);
      ASSERT_EQ(test::AddAliasDB(*server, folder), 0);
      engine = server;
    } else {
      memory.reset(create<memory_engine::TqrMemoryServerEngine>());
      memory->SetActive(true);
      memory->Aliases()["DB"] = "/mem/db";
      engine = memory.get();
    }
    test::OpenAliasDB(*session, *db, engine);
    qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
    dict->GetFieldsDescriptor()->AddField("Id", "", TqrFieldType::qrtInt32, 0, 0, false);
    dict->GetFieldsDescriptor()->AddField("Name", "", TqrFieldType::qrtShortString, 20, 0, false);
    // The key is the first field, Id. DetailFollowsTheMaster uses this index to edit a key.
    TqrIndexDescriptor* index = dict->GetIndicesDescriptor()->AddIndex("ById", 0, nullptr, nullptr, "", 0);
    static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0, nullptr);
    db->CreateTable(false, "T", 0, dict.get(), "");
    TqrTable& t = Table();
    for (auto [id, name] : {std::pair<int, const char*>{1, "ann"}, {2, "bob"}, {3, "cy"}}) {
      t.Append();
      t.FieldByName("Id")->SetAsInteger(id);
      t.FieldByName("Name")->SetAsString(name);
      t.Post();
    }
    // The dataset stays in `sets`, but closed, so the tests begin with no cursor of the set-up on
    // T.
    t.Close();
  }
  // Takes things down from the users to what they use: data sources, datasets, database, session,
  // then the engine. The server is freed before the SQL engine, and the folder goes after the
  // server that worked in it.
  void TearDown() override {
    sources.clear();
    sets.clear();
    db.reset();
    session.reset();
    memory.reset();
    if (server) qr::free(server);
    server = nullptr;
    sql.reset();
    if (!folder.empty()) {
      std::error_code ec;
      // The form with an error code does not throw, so a folder that cannot be removed does not
      // fail the test.
      std::filesystem::remove_all(folder, ec);
    }
    qrStopTimeoutHandling();
  }

  // Makes a new open dataset on each call, and `sets` owns it. The caller gets it open and may
  // close it.
  TqrTable& Table() {
    auto* t = create<TqrTable>(nullptr);
    sets.emplace_back(t);
    t->SetName("Master");
    t->SetDatabase(db.get());
    t->SetTableName("T");
    t->Open();
    return *t;
  }
  // Returned closed, so that a test can set options that are refused on an open query, such as
  // RequestLive.
  TqrQuery& Query(const std::string& text) {
    auto* q = create<TqrQuery>(nullptr);
    sets.emplace_back(q);
    q->SetName("Q");
    q->SetDatabase(db.get());
    q->SetSQLText(text);
    return *q;
  }
  // Reads from the first row to the end as "id,name" joined by semicolons, and leaves the dataset
  // at its end. IsEmpty is asked as well, so that a result without rows gives an empty string.
  static std::string Rows(TqrDataset& d) {
    std::string rows;
    for (d.First(); !d.Eof() && !d.IsEmpty(); d.Next())
      rows += (rows.empty() ? "" : ";") + d.FieldByName("Id")->AsString() + "," + d.FieldByName("Name")->AsString();
    return rows;
  }
};

TEST_P(Queries, OpensTheResultOfASelect) {
  TqrQuery& q = Query("SELECT * FROM T");
  q.Open();
  EXPECT_EQ(Rows(q), "1,ann;2,bob;3,cy");
  // A statement with a result set has no count of changed rows; -1 says so, where 0 would mean
  // that it ran and changed none.
  EXPECT_EQ(q.RowsAffected(), -1);
  EXPECT_FALSE(q.CanModify()) << "not asked to be live";
  q.Close();
  // The server engine makes this result live; the in-memory one cannot,
  // and its dataset stays read-only.
  q.SetRequestLive(true);
  q.Open();
  EXPECT_EQ(q.CanModify(), OnServer());
  EXPECT_FALSE(Raised([&] { q.SetRequestLive(false); }).Message.empty()) << "RequestLive changes only while closed";
  EXPECT_TRUE(q.RequestLive());
}

TEST_P(Queries, PreparedStaysAcrossCloseAndOpeningAloneReleasesWhatItMade) {
  TqrQuery& q = Query("SELECT * FROM T");
  q.Open();
  EXPECT_FALSE(q.Prepared()) << "direct execution keeps no statement";
  q.Close();
  // Opening without Prepare made the cursor's statement for this one run, so closing gives it up.
  EXPECT_FALSE(q.CursorComponent()->GetActive());
  q.Prepare();
  EXPECT_TRUE(q.Prepared());
  q.Open();
  EXPECT_EQ(Rows(q), "1,ann;2,bob;3,cy");
  q.Close();
  // Prepare was called explicitly, so closing ends the result but not the statement. Unprepare, a
  // new text or the stop of the database releases it, as the steps below show.
  EXPECT_TRUE(q.Prepared());
  q.Open();
  EXPECT_EQ(Rows(q), "1,ann;2,bob;3,cy") << "the prepared statement runs again";
  q.Close();
  q.Unprepare();
  EXPECT_FALSE(q.Prepared());
  EXPECT_FALSE(q.CursorComponent()->GetActive());
  // A change of the SQL releases the statement and closes an open query.
  q.Prepare();
  q.Open();
  // Differs by a single trailing blank, which is enough to count as a change.
  q.SetSQLText("SELECT * FROM T ");
  EXPECT_FALSE(q.Prepared());
  EXPECT_FALSE(q.Active());
  EXPECT_FALSE(q.CursorComponent()->GetActive());
  // The database stopping takes a prepared statement with it.
  q.Prepare();
  db->Deactivate();
  EXPECT_FALSE(q.Prepared());
  db->Activate();
  // Opens without a new Prepare: the query falls back to direct execution once the database is
  // running again.
  q.Open();
  EXPECT_EQ(Rows(q), "1,ann;2,bob;3,cy");
}

TEST_P(Queries, NoTextAndStatementsWithoutResults) {
  TqrQuery& q = Query("");
  RaisedError e = Raised([&] { q.Open(); });
  EXPECT_NE(e.Message.find("No SQL statement specified"), std::string::npos) << e.Message;
  EXPECT_EQ(e.Code, qrErrInvalidParameter) << e.Message;
  EXPECT_FALSE(q.Active());
  const RaisedError prepared = Raised([&] { q.Prepare(); });
  EXPECT_NE(prepared.Message.find("No SQL statement specified"), std::string::npos);
  EXPECT_EQ(prepared.Code, qrErrInvalidParameter) << prepared.Message;
  // A statement without a result set: the open ends closed, ExecSQL sets rows affected.
  q.SetSQLText(OnServer() ? "SET PASSWORDS" : "nothing to return");
  q.Open();
  EXPECT_FALSE(q.Active());
  EXPECT_EQ(q.RowsAffected(), 0);
  q.ExecSQL();
  EXPECT_EQ(q.RowsAffected(), 0);
  EXPECT_FALSE(q.CursorComponent()->GetActive());
  // ExecSQL of a query with a result releases it at once.
  q.SetSQLText("SELECT * FROM T");
  q.ExecSQL();
  EXPECT_FALSE(q.Active());
  // Still -1 and not 0, because the statement had a result set, though it was released at once.
  EXPECT_EQ(q.RowsAffected(), -1);
}

TEST_P(Queries, TextThatIsNoUtf8IsRefusedWithItsPlaceNeverChanged) {
  // A stray byte, an overlong form and a surrogate, each in a literal of the
  // second line: refused before the engine sees any text, on every way in
  // (the offset counts the text as sent, its line break made CR LF).
  for (const char* bad : {"\xff\xfe", "\xc0\xaf", "\xed\xa0\x80"}) {
    // The expected place comes from this text: 8 bytes of the first line and its CR LF make 10,
    // then 22 bytes stand before the bad one. That is position 23 counted from 1, and byte 32
    // counted from 0.
    TqrQuery& q = Query(std::string("SELECT *\nFROM T WHERE Name = 'a") + bad + "b'");
    for (const auto& run :
         std::vector<std::function<void()>>{[&] { q.Open(); }, [&] { q.Prepare(); }, [&] { q.ExecSQL(); }}) {
      const RaisedError e = Raised(run);
      EXPECT_EQ(e.Code, qrErrSqlInvalidToken) << e.Message;
      EXPECT_NE(e.Message.find("Invalid UTF-8 in the statement text at line 2 pos 23 (byte 32)"), std::string::npos)
          << e.Message;
      // Checked after each way in, because the next one runs on the same query and needs it closed
      // and unprepared.
      EXPECT_FALSE(q.Active());
      EXPECT_FALSE(q.Prepared());
    }
  }
  // Well-formed text beyond ASCII passes as it is (the in-memory engine
  // then refuses it as SQL it cannot run, not as bad text).
  TqrQuery& q = Query(
      "SELECT * FROM T WHERE Name <> 'cr\xc3\xa9"
      "dit \xe2\x82\xac'");
  // The literal above is in two parts because the d after \xa9 is a hex digit and would be read
  // into the escape. No row has that name, so the comparison lets the whole table through.
  if (OnServer()) {
    q.Open();
    EXPECT_EQ(Rows(q), "1,ann;2,bob;3,cy");
  } else {
    EXPECT_EQ(Raised([&] { q.Open(); }).Code, qrErrNotSupported);
    EXPECT_FALSE(q.Active());
  }
}

TEST_P(Queries, FailuresNameTheirStageAndCarryTheServersText) {
  TqrQuery& q = Query("SELECT * FROM Missing");
  RaisedError e = Raised([&] { q.Open(); });
  EXPECT_FALSE(q.Active());
  if (!OnServer()) {
    EXPECT_EQ(e.Code, qrErrNoSuchTable) << "no text from the engine: the code's own error";
    return;
  }
  // rfind from position 0 tests the start of the text: the stage comes first, then the server's
  // own words on a new line.
  EXPECT_EQ(e.ErrorString.rfind("Query execution failed: \r\n", 0), 0u) << e.ErrorString;
  EXPECT_NE(e.ErrorString.find("Missing"), std::string::npos);
  q.SetSQLText("SELEC 1");
  e = Raised([&] { q.Open(); });
  // "SELEC " takes six characters, so the parser stops at the 1 in position 7. The failure belongs
  // to the preparation stage, unlike the missing table above.
  EXPECT_EQ(e.ErrorString.rfind("Query preparation failed: \r\nSyntax error at line 1 pos 7", 0), 0u) << e.ErrorString;
  EXPECT_EQ(Raised([&] { q.Prepare(); }).ErrorString, e.ErrorString);
  EXPECT_FALSE(q.Prepared());
  // The plan log of a failing batch comes from the error's SqlLog detail.
  q.SetSQLText("#L + SET PASSWORDS; COMMIT");
  e = Raised([&] { q.ExecSQL(); });
  EXPECT_NE(e.Code, 0);
  // An assertion, since front on an empty log is undefined. The log holds the first statement of
  // the batch although the batch as a whole failed.
  ASSERT_FALSE(q.SqlLog().empty());
  EXPECT_EQ(q.SqlLog().front().rfind("Engine version:", 0), 0u);
  EXPECT_NE(std::find(q.SqlLog().begin(), q.SqlLog().end(), "Executing SET PASSWORDS;"), q.SqlLog().end());
  // A success sends its lines with the reply.
  q.SetSQLText("#L + SELECT * FROM T");
  q.Open();
  EXPECT_NE(std::find(q.SqlLog().begin(), q.SqlLog().end(), "Executing SELECT * FROM T;"), q.SqlLog().end());
  EXPECT_EQ(q.RowsRead(), 3);
}

// The in-memory statement hands back the value last given under a name:
// output kinds take it back, through direct and prepared execution.
TEST_P(Queries, OutputParametersComeBack) {
  if (OnServer()) GTEST_SKIP() << "the SQL engine binds no parameters of a SELECT yet";
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "direct");
    TqrQuery& q = Query("SELECT * FROM T");
    // The text has no markers, so the parameters are added by hand. The name x is used twice, and
    // the input comes after the output: its 5 is the value last given under x, and the output in
    // front takes it.
    q.Params().Add(TParam("x", ftInteger, ptOutput));
    q.Params().Add(TParam("y", ftInteger, ptInputOutput)).SetValue(Variant(3));
    q.Params().Add(TParam("x", ftInteger, ptInput)).SetValue(Variant(5));
    if (prepared) q.Prepare();
    q.Open();
    EXPECT_EQ(Rows(q), "1,ann;2,bob;3,cy");
    EXPECT_EQ(q.Params()[0].Value().AsInteger(), 5) << "the output takes the value the engine hands back";
    EXPECT_EQ(q.Params()[1].Value().AsInteger(), 3);
    EXPECT_EQ(q.Params()[2].Value().AsInteger(), 5);
    q.Close();
    // By index, since the name x would not say which of the two is meant. The last value given
    // under x is now null.
    q.Params()[2].Clear();
    q.Open();
    EXPECT_TRUE(q.Params()[0].IsNull()) << "an empty value handed back clears the parameter";
  }
}

// A detail query runs again when its master moves, with the master's value
// in its unbound parameter; a master editing a key does not move it.
TEST_P(Queries, DetailFollowsTheMaster) {
  TqrTable& master = Table();
  // SetKey below works on the key of this index.
  master.SetIndexName("ById");
  auto* source = create<TDataSource>(nullptr);
  sources.emplace_back(source);
  source->SetDataSet(&master);
  // The in-memory statement answers only "SELECT * FROM NAME", and the SQL
  // engine binds no parameter of a SELECT yet: the parameter is given
  // beside the text where the engine takes it.
  TqrQuery& q = Query("");
  q.SetParamCheck(false);
  q.SetSQLText("SELECT * FROM T");
  // Carries the name of the master's field and is left without a value, so the link can fill it
  // from the master's current row.
  if (!OnServer()) q.Params().Add(TParam("Id", ftUnknown, ptUnknown));
  int opens = 0;
  // Counts the runs of the detail; a rerun shows as one more opening.
  q.AfterOpen = [&](TDataSet*) { ++opens; };
  q.SetDataSource(source);
  q.Open();
  EXPECT_EQ(opens, 1);
  if (!OnServer()) {
    EXPECT_EQ(q.Params()[0].Value().AsInteger(), 1);
    // A value taken from the master does not count as bound, so the next move may replace it: 1 on
    // opening, 2 after Next.
    EXPECT_FALSE(q.Params()[0].Bound);
  }
  master.Next();
  EXPECT_EQ(opens, 2);
  EXPECT_TRUE(q.Active());
  if (!OnServer()) {
    EXPECT_EQ(q.Params()[0].Value().AsInteger(), 2);
  }
  master.Edit();
  // Taken after Edit, so the comparison covers the change of the field and nothing before it.
  const int editing = opens;
  master.FieldByName("Name")->SetAsString("zed");
  EXPECT_EQ(opens, editing) << "a field change is not a move";
  master.Cancel();
  const int before = opens;
  // From here the assignment to Id fills a search key and not the record. Cancel leaves that
  // state.
  master.SetKey();
  master.FieldByName("Id")->SetAsInteger(3);
  EXPECT_EQ(opens, before) << "editing a key";
  master.Cancel();
  auto* own = create<TDataSource>(nullptr);
  sources.emplace_back(own);
  own->SetName("Own");
  // This source shows the query itself, so making it the query's master would have the query
  // follow its own moves.
  own->SetDataSet(&q);
  const std::string refused = Raised([&] { q.SetDataSource(own); }).Message;
  EXPECT_NE(refused.find("Circular data link with data source [Own]"), std::string::npos) << refused;
  // Also through a detail of this query.
  TqrQuery& detail = Query("SELECT * FROM T");
  detail.SetDataSource(own);
  auto* back = create<TDataSource>(nullptr);
  sources.emplace_back(back);
  back->SetName("Back");
  // Closes a longer ring: the detail follows the query through Own, and Back shows the detail. The
  // check therefore has to follow the chain of links and not just look at the nearest dataset.
  back->SetDataSet(&detail);
  EXPECT_NE(Raised([&] { q.SetDataSource(back); }).Message.find("Circular data link"), std::string::npos);
  // Both refusals leave the earlier link as it was.
  EXPECT_EQ(q.DataSource(), source);
}

// Runs each test of the suite once per engine. The function gives the runs readable endings, such
// as OpensTheResultOfASelect/Memory, in place of numbers.
INSTANTIATE_TEST_SUITE_P(Engines, Queries, ::testing::Values(QueryEngine::Memory, QueryEngine::Server),
                         [](const ::testing::TestParamInfo<QueryEngine>& i) {
                           return i.param == QueryEngine::Memory ? "Memory" : "Server";
                         });

}  // namespace
}  // namespace qr
