// The hash and merge joins as components over table proxies of the
// in-memory engine: the rows of every join kind against a nested-loop model
// (duplicates on both sides, Null keys, keys one side skips over), a sink
// that stops, a pool that runs out, records read again by number), a sink
// that only counts (row by row or in whole counts, through a row builder's
// limit); the order in which each side's restrictions are tested; and the
// hash join's size rules.
#include "sql/exec/hash_join.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllWideString.h"
#include "sql/eval/pool_manager.h"
#include "sql/eval/qrSqlRowRange.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/exec/merge_join.h"
#include "sql/exec/row_builder.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlContext.h"
#include "tests/sql/proxy/proxy_helpers.h"
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

// Gives each run an empty in-memory database of its own. Members are built in the order startup,
// host, proxy, since the host needs the SQL subsystem and the proxy needs the host's database.
// Tests declare it ahead of the tables they open from it, so the table proxies are released first.
struct HJDatabase {
  HJDatabase() : startup(Subsystem::Sql), host(std::make_unique<MemoryHostDatabase>()) {
    proxy.reset(create<TqrSqlDatabaseProxy>(host->Database(), 0, 0));
  }
  // The proxy works on the database the host holds, so it is released before the host; startup
  // goes last as the first member declared.
  ~HJDatabase() {
    proxy.reset();
    host.reset();
  }
  // A table (k, v) of the key type holding the keys (nullopt: Null), v the
  // row's position.
  qrOwned<TqrSqlTableProxy> Table(const std::string& name, TqrFieldType keyType, int32_t units,
                                  const std::vector<std::optional<Variant>>& keys, bool memo = false) {
    qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
    defs->Add("k", keyType, units);
    defs->Add("v", memo ? TqrFieldType::qrtBlobMemo : TqrFieldType::qrtInt32);
    TqrSqlDatabaseProxy::CreateTableArgs args;
    args.Name = name;
    // The arguments hold a bare pointer, so defs must stay alive until CreateTable has returned.
    args.Fields = defs.get();
    proxy->CreateTable(args);
    qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", name));
    for (size_t i = 0; i < keys.size(); ++i) {
      t->InitRecord();
      // For a Null key the field is left as InitRecord set it; no value is written.
      if (keys[i]) t->FieldAt(0)->SetValue(*keys[i], false, true);
      // In a memo table v holds the table name followed by the position, so row 1 of table "a3"
      // reads "a31". ModelJoin builds its labels the same way, and the two must stay in step.
      t->FieldAt(1)->SetValue(memo ? Variant(std::string(name + std::to_string(i))) : Variant(int32_t(i)), false, true);
      t->InsertRecord();
    }
    return t;
  }
  EngineStartup startup;
  std::unique_ptr<HostDatabase> host;
  qrOwned<TqrSqlDatabaseProxy> proxy;
};

// Names the record the table stands on by its v column. Every stored row has a v, so a Null there
// can only come from the null record an outer join puts in place of a missing partner.
std::string RowPart(TqrSqlTableProxy* t) {
  Variant v;
  t->FieldAt(1)->GetValue(v);
  return v.IsNull() ? "-" : v.AsString();
}

// Records every row as "a-row/b-row", "-" for a null record.
class RecordingSink : public TqrSqlJoinSink {
 public:
  // A negative stopAfter means the sink takes every row.
  RecordingSink(TqrSqlTableProxy* a, TqrSqlTableProxy* b, int64_t stopAfter = -1)
      : a_(a), b_(b), stopAfter_(stopAfter) {}
  // Reads both tables at the moment of the call, so the join must have placed each on its record
  // of the pair, including a driving record it stored earlier and has to read again by number.
  bool JoinedRow() override {
    rows.push_back(RowPart(a_) + "/" + RowPart(b_));
    return true;
  }
  // Needs no flag for the side that is missing: that table gives "-" by itself.
  void UnmatchedRow() override { rows.push_back(RowPart(a_) + "/" + RowPart(b_)); }
  bool Stopped() override { return stopAfter_ >= 0 && int64_t(rows.size()) >= stopAfter_; }
  // The strategies deliver the same rows in different orders, so comparisons go through a sorted
  // copy, as ModelJoin's result is sorted too.
  std::vector<std::string> Sorted() const {
    std::vector<std::string> out = rows;
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> rows;

 private:
  TqrSqlTableProxy *a_, *b_;
  int64_t stopAfter_;
};

// The rows the join must give, by nested loops over the key lists.
std::vector<std::string> ModelJoin(const std::vector<std::optional<Variant>>& a,
                                   const std::vector<std::optional<Variant>>& b, bool keepA, bool keepB,
                                   const std::string& nameA, const std::string& nameB, bool memo) {
  // Must give the text RowPart reads: the bare position for integer tables, name and position for
  // memo tables.
  auto label = [&](const std::string& name, size_t i) { return memo ? name + std::to_string(i) : std::to_string(i); };
  std::vector<std::string> out;
  // Marks the b rows that found a partner; those without one are known only after the whole of a
  // has been gone through.
  std::vector<bool> pairedB(b.size(), false);
  for (size_t i = 0; i < a.size(); ++i) {
    bool paired = false;
    for (size_t j = 0; j < b.size(); ++j)
      if (a[i] && b[j] && a[i]->AsString() == b[j]->AsString()) {
        // Keys are compared as text and a Null equals nothing, not even another Null. With a = 7,
        // 7, 1 and b = 7, 2, 7, 7 this gives 2 x 3 = 6 rows; keeping both sides adds "2/-" and
        // "-/1", 8 in all. "ab " and "ab" count as different keys.
        out.push_back(label(nameA, i) + "/" + label(nameB, j));
        paired = true;
        pairedB[j] = true;
      }
    // A Null key never pairs, so its row ends up here when its side is kept.
    if (!paired && keepA) out.push_back(label(nameA, i) + "/-");
  }
  for (size_t j = 0; j < b.size(); ++j)
    if (!pairedB[j] && keepB) out.push_back("-/" + label(nameB, j));
  std::sort(out.begin(), out.end());
  return out;
}

// Runs 8 key sets through 4 join kinds and 3 strategies, 96 joins, each in a new database and each
// against the model. A new case needs only its key lists, because the expected rows are computed.
TEST(HashJoin, RowsOfEveryJoinKindOnBothStrategies) {
  using K = std::vector<std::optional<Variant>>;
  const std::nullopt_t N = std::nullopt;
  struct Case {
    const char* what;
    TqrFieldType type;
    int32_t unitsA, unitsB;
    K a, b;
    bool memo;
  };
  // Each entry aims at one hazard: a trailing blank and an empty text as keys, a 64-bit key whose
  // low 32 bits are all zero, memo values that must be fetched again, and gaps that make a merge
  // skip ahead on either side in turn.
  const std::vector<Case> cases = {
      {"duplicates 2 x 3", TqrFieldType::qrtInt32, 0, 0, {Variant(7), Variant(7), Variant(1)},
       {Variant(7), Variant(2), Variant(7), Variant(7)}, false},
      {"null keys", TqrFieldType::qrtInt32, 0, 0, {Variant(1), N, Variant(2)}, {N, Variant(2), Variant(3), N}, false},
      {"no partner at all", TqrFieldType::qrtInt64, 0, 0, {Variant(int64_t(1) << 40)}, {Variant(int64_t(1))}, false},
      {"texts of two lengths", TqrFieldType::qrtShortString, 3, 10,
       {Variant(std::string("ab")), Variant(std::string("abc")), Variant(std::string(""))},
       {Variant(std::string("abc")), Variant(std::string("ab ")), Variant(std::string("")), Variant(std::string("ab"))},
       false},
      {"wide texts", TqrFieldType::qrtWideString, 4, 4, {Variant(u"x"), Variant(u"xy")}, {Variant(u"xy"), Variant(u"x")},
       false},
      {"large objects read again", TqrFieldType::qrtInt32, 0, 0, {Variant(5), Variant(5), N},
       {Variant(5), Variant(6)}, true},
      {"empty driving side", TqrFieldType::qrtInt32, 0, 0, {}, {Variant(1), N}, false},
      {"keys skipped on both sides", TqrFieldType::qrtInt32, 0, 0,
       {Variant(1), Variant(2), Variant(3), Variant(5), Variant(9), Variant(10), Variant(11), Variant(30)},
       {Variant(0), Variant(5), Variant(6), Variant(7), Variant(8), Variant(10), Variant(12), Variant(12)}, false},
  };
  int n = 0;
  for (const Case& c : cases)
    for (uint8_t kind = 0; kind <= 3; ++kind)
      for (int strategy : {0, 1, 2}) {
        static const char* const kStrategies[] = {"hash, a drives", "hash, b drives", "merge"};
        SCOPED_TRACE(std::string(c.what) + ", join kind " + std::to_string(kind) + ", " + kStrategies[strategy]);
        HJDatabase db;
        // The running number goes into the table names and so into the memo texts, which keeps
        // labels of one run from matching those of another.
        const std::string nameA = "a" + std::to_string(n), nameB = "b" + std::to_string(n);
        ++n;
        auto a = db.Table(nameA, c.type, c.unitsA, c.a, c.memo);
        auto b = db.Table(nameB, c.type, c.unitsB, c.b, c.memo);
        TqrSqlJoinSide sa, sb;
        sa.Table = a.get();
        sb.Table = b.get();
        sa.Columns = {a->FieldAt(0)};
        sb.Columns = {b->FieldAt(0)};
        // Kind 0 keeps only pairs, 1 also keeps unmatched rows of a, 2 those of b, 3 those of
        // both. The flag belongs to the table and not to its role, so it stays right when b
        // drives.
        sa.Preserved = kind == 1 || kind == 3;
        sb.Preserved = kind == 2 || kind == 3;
        // The sink gets a before b whichever side drives, so "a-row/b-row" means the same under
        // all three strategies and one model serves them all.
        RecordingSink sink(a.get(), b.get());
        TqrSqlHashJoinCounts counts;
        TqrSqlMergeJoinCounts merged;
        // The hash join takes the driving side first, so swapping sa and sb is all that makes b
        // drive. A false result would mean the join gave up, and the rows could not be compared.
        ASSERT_TRUE(strategy == 0   ? qrSqlRunHashJoin(nullptr, sa, sb, sink, counts, nullptr)
                    : strategy == 1 ? qrSqlRunHashJoin(nullptr, sb, sa, sink, counts, nullptr)
                                    : qrSqlRunMergeJoin(nullptr, sa, sb, sink, merged, nullptr));
        EXPECT_EQ(sink.Sorted(), ModelJoin(c.a, c.b, sa.Preserved, sb.Preserved, nameA, nameB, c.memo));
        // Joined is compared with all recorded rows, so it includes the unmatched ones of a kept
        // side. Only the counts of the strategy that ran are filled.
        EXPECT_EQ(strategy == 2 ? merged.Joined : counts.Joined, int64_t(sink.rows.size()));
      }
}

// Three ways a join can end early, on the same two tables: the sink has enough, the sink throws,
// or memory is refused.
TEST(HashJoin, StopsWhenTheSinkIsSatisfiedAndGivesUpWhenMemoryRunsOut) {
  HJDatabase db;
  std::vector<std::optional<Variant>> keys;
  // 5000 records over 100 keys put 50 records under each key on both sides, so a full join would
  // give 100 x 50 x 50 = 250,000 rows, far more than any limit below.
  for (int i = 0; i < 5000; ++i) keys.emplace_back(Variant(i % 100));
  auto a = db.Table("sa", TqrFieldType::qrtInt32, 0, keys);
  auto b = db.Table("sb", TqrFieldType::qrtInt32, 0, keys);
  TqrSqlJoinSide sa, sb;
  sa.Table = a.get();
  sb.Table = b.get();
  sa.Columns = {a->FieldAt(0)};
  sb.Columns = {b->FieldAt(0)};
  {
    RecordingSink sink(a.get(), b.get(), 3);
    TqrSqlHashJoinCounts counts;
    ASSERT_TRUE(qrSqlRunHashJoin(nullptr, sa, sb, sink, counts, nullptr));
    EXPECT_EQ(sink.rows.size(), 3u);
    // The three rows all come from one secondary record, so a second read would show that the join
    // asks Stopped only between secondary records and not between pairs.
    EXPECT_EQ(counts.SecondaryRead, 1) << "the first secondary record pairs with 50";
  }
  {
    // A row the sink fails on ends the join with the sink's own failure.
    struct FailingSink : RecordingSink {
      using RecordingSink::RecordingSink;
      // Throws before the eighth row is recorded, which is why exactly 7 rows remain afterwards.
      bool JoinedRow() override {
        if (rows.size() == 7) throw EqrBaseException(qrErrInvalidParameter, "sink full");
        return RecordingSink::JoinedRow();
      }
    } sink(a.get(), b.get());
    TqrSqlHashJoinCounts counts;
    try {
      (void)qrSqlRunHashJoin(nullptr, sa, sb, sink, counts, nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const EqrBaseException& e) {
      // The catch clause would also accept a derived class. Comparing the exact type, and then the
      // code, shows that the join passes the failure on and does not turn it into its own
      // out-of-memory result.
      EXPECT_EQ(typeid(e), typeid(EqrBaseException));
      EXPECT_EQ(e.ErrorCode, qrErrInvalidParameter);
    }
    EXPECT_EQ(sink.rows.size(), 7u);
  }
  {
    // The system refuses the pools' second steps: nothing comes out.
    RecordingSink sink(a.get(), b.get());
    TqrSqlHashJoinCounts counts;
    // The switch is static and reaches beyond this block, so it is set back straight after the
    // call, before any check.
    TqrSqlPoolManager::SetCommitRefusalForTesting(3);
    const bool done = qrSqlRunHashJoin(nullptr, sa, sb, sink, counts, nullptr);
    TqrSqlPoolManager::SetCommitRefusalForTesting(-1);
    // Running out of memory is reported by false and not by an exception. The sink must still be
    // empty, or a caller that went on with another strategy would deliver rows twice; fewer than
    // 5000 stored records show that the refusal came while the driving side was being stored.
    EXPECT_FALSE(done);
    EXPECT_TRUE(sink.rows.empty());
    EXPECT_LT(counts.DrivingStored, 5000);
  }
}

// Counts the rows without reading either table.
class CountingSink : public TqrSqlJoinSink {
 public:
  explicit CountingSink(int64_t stopAfter = -1) : stopAfter_(stopAfter) {}
  bool JoinedRow() override { return ++rows, true; }
  void UnmatchedRow() override { ++unmatched; }
  bool Stopped() override { return stopAfter_ >= 0 && rows >= stopAfter_; }
  // Holds only because neither JoinedRow nor UnmatchedRow reads a table; a sink derived from this
  // one must keep to that.
  bool CountsOnly() override { return true; }
  // Kept apart because Stopped looks at joined rows alone.
  int64_t rows = 0, unmatched = 0;

 protected:
  int64_t stopAfter_;
};

// Takes counted rows as whole counts, as far as its limit.
class BulkCountingSink : public CountingSink {
 public:
  using CountingSink::CountingSink;
  // Returns how many of the n rows were taken, which may be fewer. With a limit of 10 and 8 rows
  // so far, an offer of 5 adds 2 and returns 2; the next offer returns 0.
  uint64_t JoinedRows(uint64_t n) override {
    // Must come before the subtraction below: once this has passed, a limit lies above rows, so
    // the difference is positive and its cast to unsigned cannot wrap.
    if (Stopped()) return 0;
    if (stopAfter_ >= 0) n = std::min<uint64_t>(n, uint64_t(stopAfter_ - rows));
    rows += int64_t(n);
    return n;
  }
};

// Checks the counting paths against the model's size: row by row, stopped halfway, and in whole
// counts with and without a limit.
TEST(HashJoin, ACountingSinkGetsTheModelsRowCount) {
  using K = std::vector<std::optional<Variant>>;
  // Enough keys that lookups wait behind one another, with Nulls, keys on
  // one side only and runs of duplicates on both.
  K manyA, manyB, textA, textB, runsB, textRunsB;
  // Keys run from 0 to 699 and return about four times; every eleventh row is Null.
  for (int i = 0; i < 3000; ++i) manyA.push_back(i % 11 == 0 ? std::nullopt : std::optional<Variant>(Variant(i % 700)));
  // As 7 and 1000 share no factor, the 5000 steps meet each key from 0 to 999 five times before
  // Nulls are taken out. Keys from 700 up have no partner in manyA.
  for (int i = 0; i < 5000; ++i) manyB.push_back(i % 13 == 0 ? std::nullopt : std::optional<Variant>(Variant(i * 7 % 1000)));
  // The constructor takes a length and a letter, so these are texts of 0 to 3 equal letters.
  // Length 0 is an empty text, not a Null, and joins with other empty texts.
  for (int i = 0; i < 400; ++i) textA.push_back(Variant(std::string(size_t(i % 4), char('a' + i % 5))));
  // Lengths go up to 8, so many keys are longer than the three units of a's column and must find
  // nothing, not match on their first three letters.
  for (int i = 0; i < 600; ++i) textB.push_back(Variant(std::string(size_t(i % 9), char('a' + i % 3))));
  // Keys in runs, as a table filled in key order holds them: runs of 1 to
  // 7 records, some broken by Nulls, some of keys the other side lacks.
  for (int key = 0, i = 0; key < 900; ++key)
    for (int r = 0; r <= key % 7; ++r, ++i) runsB.push_back(i % 17 == 0 ? std::nullopt : std::optional<Variant>(Variant(key)));
  // Texts in runs where each key is a prefix of the next or differs only
  // in length, and keys longer than the driving column's.
  for (int i = 0; i < 700; ++i) {
    // Each word stands three times and then grows by one letter: "" for i = 0 to 2, "a" for 3 to
    // 5, up to 11 letters at 33 to 35, after which the next letter starts again from the empty
    // text.
    const std::string word(size_t(i / 3 % 12), char('a' + i / 36 % 5));
    textRunsB.push_back(Variant(word));
    // Breaks the run with a longer key. At i = 35 the word has 11 letters and this one 12, exactly
    // the width declared for the column.
    if (i % 5 == 0) textRunsB.push_back(Variant(word + "a"));
  }
  struct Case {
    const char* what;
    TqrFieldType type;
    int32_t unitsA, unitsB;
    // References to the key lists above, which outlive the loop.
    const K &a, &b;
  };
  for (const Case& c : {Case{"integers", TqrFieldType::qrtInt32, 0, 0, manyA, manyB},
                        Case{"texts, the secondary's longer", TqrFieldType::qrtShortString, 3, 10, textA, textB},
                        Case{"integers in runs", TqrFieldType::qrtInt32, 0, 0, manyA, runsB},
                        Case{"texts in runs", TqrFieldType::qrtShortString, 3, 12, textA, textRunsB}})
    for (bool aDrives : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (aDrives ? ", a drives" : ", b drives"));
      HJDatabase db;
      auto a = db.Table("ca", c.type, c.unitsA, c.a);
      auto b = db.Table("cb", c.type, c.unitsB, c.b);
      TqrSqlJoinSide sa, sb;
      sa.Table = a.get();
      sb.Table = b.get();
      sa.Columns = {a->FieldAt(0)};
      sb.Columns = {b->FieldAt(0)};
      // Only the number of pairs matters, so the names are empty. It is the same whichever side
      // drives.
      const int64_t expected = int64_t(ModelJoin(c.a, c.b, false, false, "", "", false).size());
      // Guards the test data: with few pairs, the halves and thirds used as limits below would
      // prove little.
      ASSERT_GT(expected, 1000);
      CountingSink sink;
      TqrSqlHashJoinCounts counts;
      ASSERT_TRUE(aDrives ? qrSqlRunHashJoin(nullptr, sa, sb, sink, counts, nullptr)
                          : qrSqlRunHashJoin(nullptr, sb, sa, sink, counts, nullptr));
      EXPECT_EQ(sink.rows, expected);
      EXPECT_EQ(counts.Joined, expected);
      // Neither side is marked as kept, so rows without a partner must not be reported at all.
      EXPECT_EQ(sink.unmatched, 0);
      // A sink satisfied early gets no row more.
      CountingSink stopping(expected / 2);
      TqrSqlHashJoinCounts stopped;
      ASSERT_TRUE(qrSqlRunHashJoin(nullptr, sa, sb, stopping, stopped, nullptr));
      EXPECT_EQ(stopping.rows, expected / 2);
      // The same rows taken as counts.
      for (int64_t limit : {int64_t(-1), expected / 3}) {
        BulkCountingSink bulk(limit);
        TqrSqlHashJoinCounts bulkCounts;
        ASSERT_TRUE(aDrives ? qrSqlRunHashJoin(nullptr, sa, sb, bulk, bulkCounts, nullptr)
                            : qrSqlRunHashJoin(nullptr, sb, sa, bulk, bulkCounts, nullptr));
        EXPECT_EQ(bulk.rows, limit < 0 ? expected : limit);
        // Joined must follow what the sink took, not what it was offered, as the last count may be
        // cut by the limit.
        EXPECT_EQ(bulkCounts.Joined, bulk.rows);
      }
    }
}

// Counted rows handed to a row builder as whole counts pass its limit
// exactly as the same rows one by one do: TOP n, s takes s + n of them
// (at least one row once started), and nothing after it stops.
TEST(HashJoin, CountedRowsInBulkStopWhereRowByRowDo) {
  // Drives the builder through Feed with counts from a list, so no join runs and the table's
  // single record plays no part in the numbers.
  HJDatabase db;
  auto t = db.Table("rb", TqrFieldType::qrtInt32, 0, {Variant(1)});
  struct Case {
    int64_t limit, offset;
    std::vector<uint64_t> batches;
  };
  // With TOP 2, 3 the builder stops at 5 rows: counts 4, 4 are taken as 4, 1, and counts 5, 1 as
  // 5, 0. TOP 0, 0 still takes 1 of the first 3. A limit of -1 takes everything, and a count of 0
  // must change nothing.
  const std::vector<Case> cases = {
      {-1, 0, {3, 0, 1000000, 1}},
      {2, 0, {1, 5, 5}},
      {2, 3, {4, 4}},
      {2, 3, {5, 1}},
      {0, 0, {3, 3}},
      {0, 4, {2, 2, 2}},
      {1, 0, {1, 1}},
      {5, 0, {0, 2, 0, 9}},
  };
  // The callbacks capture nothing, so everything they share passes through a pointer to this
  // struct.
  struct Run {
    std::vector<uint64_t> batches;
    std::vector<uint64_t> accepted;
    uint64_t consumed = 0;
  };
  for (const Case& c : cases)
    for (bool bulk : {false, true}) {
      SCOPED_TRACE("TOP " + std::to_string(c.limit) + ", " + std::to_string(c.offset) + (bulk ? " in bulk" : " row by row"));
      TqrSqlContext context(0, 0);
      TqrSqlRowBuilder builder;
      builder.Tables = {t.get()};
      builder.RowLimit = c.limit;
      builder.RowOffset = c.offset;
      builder.RowsOnlyCounted = true;
      // With this set, counts reach the consumer whole; otherwise the row callback given to
      // Execute adds them one at a time. Both add to the same total, so one set of checks serves
      // both.
      if (bulk) builder.CountConsumer = [](void* data, TqrSqlRowBuilder&, uint64_t n) { static_cast<Run*>(data)->consumed += n; };
      Run run{c.batches, {}, 0};
      builder.Feed = [](void* data, TqrSqlContext*, int32_t&, TqrSqlRowBuilder& b) {
        Run& r = *static_cast<Run*>(data);
        // Goes on offering counts after the builder has stopped, to see that each later one is
        // answered with 0.
        for (uint64_t n : r.batches) r.accepted.push_back(b.PassJoinedRows(n));
      };
      builder.FeedData = &run;
      int32_t read = 0;
      builder.Execute(&context, read, TqrSqlRowBuilder::InnerJoin,
                      [](void* data, TqrSqlRowBuilder&) { return ++static_cast<Run*>(data)->consumed, true; }, &run);
      // The model: FilterRow's steps, one row at a time.
      uint64_t written = 0;
      bool stopped = false;
      std::vector<uint64_t> accepted;
      for (uint64_t n : c.batches) {
        uint64_t took = 0;
        for (; n > 0 && !stopped; --n) {
          ++took;
          ++written;
          // Tested after the row is counted, which is why a limit of 0 without an offset still
          // lets one row through.
          stopped = c.limit >= 0 && int64_t(written) >= c.limit + c.offset;
        }
        accepted.push_back(took);
      }
      EXPECT_EQ(run.accepted, accepted);
      // The offset rows are part of the total: TOP 2, 3 hands 5 rows to the consumer, and skipping
      // the first 3 is not the builder's work here.
      EXPECT_EQ(run.consumed, written);
      EXPECT_EQ(builder.RowsWritten, int64_t(written));
      EXPECT_EQ(builder.StopFlag, stopped);
    }
}

// Each side's restrictions as the join tests them: comparisons of number
// and date columns with literals first, then other comparisons of plain
// number and date operands, then the rest, each group in written order.
TEST(HashJoin, CheapRestrictionsAreTestedFirst) {
  HJDatabase db;
  qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
  defs->Add("k", TqrFieldType::qrtInt32);
  defs->Add("d", TqrFieldType::qrtDate);
  defs->Add("e", TqrFieldType::qrtDate);
  defs->Add("t", TqrFieldType::qrtShortString, 8);
  // The tables stay empty, since the split looks only at the condition and the column types.
  for (const char* name : {"ra", "rb"}) {
    TqrSqlDatabaseProxy::CreateTableArgs args;
    args.Name = name;
    args.Fields = defs.get();
    db.proxy->CreateTable(args);
  }
  qrOwned<TqrSqlTableProxy> a(db.proxy->OpenTable(nullptr, "", "", true, 1, "", "ra"));
  qrOwned<TqrSqlTableProxy> b(db.proxy->OpenTable(nullptr, "", "", true, 1, "", "rb"));
  // Mixes the sides and puts costly tests ahead of cheap ones, so that neither the split nor the
  // order can come out right by chance.
  const std::string where =
      "ra.k = rb.k AND rb.t IN ('x', 'y') AND rb.d < rb.e AND rb.k + 1 > 2 AND rb.e >= DATE '1994-01-01' AND "
      "ra.t = 'z' AND rb.k BETWEEN 1 AND 9 AND ra.d < ra.e";
  SqlRowEvaluator eval(std::u16string_view(qrUtf8ToWide(where)), {}, 0);
  eval.UseRecordHooks(nullptr, nullptr, nullptr);
  // The condition belongs to eval and this is a bare pointer into it, so eval must outlive its use
  // and that of the filters split from it.
  TqrSqlCondExp* condition = eval.Select()->WhereCondition.get();
  // The names are given in the order of the tables, and the columns are bound before Prepare runs.
  qrSqlBindColumns(condition, {a.get(), b.get()}, {"ra", "rb"});
  eval.Prepare();
  TqrSqlJoinSplit split;
  ASSERT_TRUE(qrSqlSplitJoinCondition(&eval.Context(), condition, a.get(), b.get(), split));
  auto texts = [](const std::vector<TqrSqlCondFactor*>& filters) {
    std::string out;
    // ToString writes its own spacing, so the blanks in the expected texts are part of the
    // comparison.
    for (TqrSqlCondFactor* f : filters) out += qrWideStringToString(f->ToString()) + ";";
    return out;
  };
  EXPECT_EQ(texts(split.A.Filters), " ra.d < ra.e; ra.t ='z';");
  // The key comparison ra.k = rb.k links both sides and is in neither list. Here the two tests
  // against literals come first, in written order, then the one between two date columns. The IN
  // list on a text and the sum rb.k + 1, which is not a plain column, come last.
  EXPECT_EQ(texts(split.B.Filters),
            " rb.e >= DATE '1994-01-01'; rb.k BETWEEN  1 AND  9; rb.d < rb.e; rb.t IN ('x', 'y'); rb.k +  1 > 2;");
}

TEST(HashJoin, BucketCountsAndSizeRefusals) {
  // The expected count is the largest of the sizes not above the number of records, with 1021 as
  // the least: 4092 records still get 1021 buckets and 4093 get 4093. The pairs sit on both sides
  // of such steps.
  for (auto [records, buckets] : std::vector<std::pair<int64_t, uint32_t>>{{0, 1021},
                                                                           {1020, 1021},
                                                                           {4092, 1021},
                                                                           {4093, 4093},
                                                                           {5000, 4093},
                                                                           {16381, 16381},
                                                                           {70000, 65479},
                                                                           {131070, 65479},
                                                                           {131071, 131071},
                                                                           {1000000, 524287},
                                                                           {1000001, 524287},
                                                                           {20000000, 16777213}})
    EXPECT_EQ(qrSqlHashBucketCount(records), buckets) << records;
  const std::string ratio = "Driver/secondary table ratio too high for hash join";
  struct Case {
    uint64_t driving, secondary;
    std::string refusal;
  };
  // For 10 driving records, 10009 secondary ones pass and 10010, which is 1001 times as many, are
  // refused. An empty driving side fails the ratio too, while an empty secondary passes. 1000001
  // driving records are the most accepted here, and when both sides are one larger the driving
  // side is the one named.
  for (const Case& c : std::vector<Case>{{10, 10011, ratio},
                                         {10, 10010, ratio},
                                         {10, 10009, ""},
                                         {0, 5, ratio},
                                         {1000001, 1000001, ""},
                                         {1000002, 1000002, "Driver table too small or too large for hash join"},
                                         {1000000, 2000002, "Secondary table too small or too large for hash join"},
                                         {5, 0, ""}})
    EXPECT_EQ(qrSqlHashJoinSizeRefusal(c.driving, c.secondary), c.refusal) << c.driving << "/" << c.secondary;
}

}  // namespace
}  // namespace qr::test
