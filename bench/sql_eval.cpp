// Condition evaluation: rows per second through SqlRowEvaluator, beside the
// peer's in-memory table answering SELECT count(*) FROM t WHERE ... over the
// same generated rows.  Both sides must count the same rows.
//   bench_sql_eval [--quick] [--rows N] [--ours-only NAME]
// (--quick: 20000 rows, the CI run; --ours-only: our side of one scenario,
// 25 times, for a profiler)
#include "foundation/variant.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/tree/qrSqlCondExp.h"
#include "startup/engine_startup.h"
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace {

// One generated row, the common source for both sides. When nNull is set the column is NULL and
// the number in n is ignored.
struct Row {
  bool nNull;
  int32_t n, a;
  double b;
  std::string s;
};

std::vector<Row> MakeRows(size_t count) {
  // Fixed seeds give the same rows on every run. Texts draw from their own engine, so a change to
  // them leaves the numeric columns as they are.
  std::mt19937 rng(60);
  // Texts of 0 to 12 characters over "abc" and the blank, so prefixes,
  // infixes and outer blanks all occur.
  std::mt19937 text(61);
  std::vector<Row> rows(count);
  for (Row& r : rows) {
    r.nNull = rng() % 5 == 0;
    // Drawn for null rows too, so each row takes the same number of draws from rng.
    r.n = int32_t(rng() % 4);
    // The cast comes before the subtraction because rng() is unsigned: a draw of 300 must give
    // -700, not wrap round. The range is -1000 to 999.
    r.a = int32_t(rng() % 2000) - 1000;
    r.b = double(rng() % 100000) / 100.0;
    r.s.clear();
    // The length is drawn once, in the initialiser, and then counted down; a draw of 0 leaves the
    // text empty.
    for (size_t i = text() % 13; i > 0; --i) r.s += "abc "[text() % 4];
  }
  return rows;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The condition in our spelling and the peer's (null: the same).
struct Scenario {
  const char* name;
  const char* condition;
  const char* peer;
};

}  // namespace

int main(int argc, char** argv) {
  size_t count = 1000000;
  std::string oursOnly;
  // Options apply in order, so "--quick --rows 500" runs 500 rows and "--rows 500 --quick" runs
  // 20000. An option without its value falls through to the usage text and exit code 2.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      count = 20000;
    } else if (std::strcmp(argv[i], "--ours-only") == 0 && i + 1 < argc) {
      oursOnly = argv[++i];
    } else if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) {
      count = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: bench_sql_eval [--quick] [--rows N] [--ours-only NAME]\n");
      return 2;
    }
  }
  qr::EngineStartup startup(qr::Subsystem::Sql);
  std::vector<Row> rows = MakeRows(count);

  // Ours: one value vector per row, the record's fields in order.
  std::vector<qr::SqlRowValues> records;
  records.reserve(rows.size());
  // Values are positional and must keep the order of the fields list below. Widening the text char
  // by char works because it holds only ASCII.
  for (const Row& r : rows)
    records.push_back({r.nNull ? qr::Variant::Null() : qr::Variant(r.n), qr::Variant(r.a), qr::Variant(r.b),
                       qr::Variant(std::u16string(r.s.begin(), r.s.end()))});
  std::vector<qr::SqlRowField> fields = {{"n", qr::TqrFieldType::qrtInt32, 0, 0, 0},
                                         {"a", qr::TqrFieldType::qrtInt32, 0, 0, 0},
                                         {"b", qr::TqrFieldType::qrtDouble, 0, 0, 0},
                                         {"s", qr::TqrFieldType::qrtWideString, 20, 0, 0}};

  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // A profile of our side leaves the peer's table empty.
  const std::vector<Row> none;
  // Both operands are lvalues, so the reference binds to one of the two vectors and no rows are
  // copied.
  const std::vector<Row>& peerRows = oursOnly.empty() ? rows : none;
  sqlite3_exec(db, "CREATE TABLE t (n INTEGER, a INTEGER, b REAL, s TEXT)", nullptr, nullptr, nullptr);
  // One transaction round all inserts spares a commit per row.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
  for (const Row& r : peerRows) {
    if (r.nNull)
      sqlite3_bind_null(ins, 1);
    else
      sqlite3_bind_int(ins, 1, r.n);
    sqlite3_bind_int(ins, 2, r.a);
    sqlite3_bind_double(ins, 3, r.b);
    // SQLITE_STATIC means SQLite keeps the pointer without copying, so the text must outlive the
    // step. It does, as rows stays unchanged until main ends. The explicit length keeps an empty
    // text distinct from NULL.
    sqlite3_bind_text(ins, 4, r.s.c_str(), int(r.s.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    // A stepped statement must be reset before it can be bound again. Old bindings survive the
    // reset, but all four are overwritten for the next row.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

  // LIKE is case-sensitive on both sides.
  sqlite3_exec(db, "PRAGMA case_sensitive_like = ON", nullptr, nullptr, nullptr);
  const Scenario scenarios[] = {
      {"arith_cmp", "a * 2 + b > 500", nullptr},
      {"and_or_null", "(n = 1 OR a > 0) AND NOT (b < 100)", nullptr},
      {"between_in", "a BETWEEN -100 AND 100 OR n IN (1, 3, 5)", nullptr},
      {"like_prefix", "s LIKE 'ab%'", nullptr},
      {"like_infix", "s LIKE '%abc%'", nullptr},
      {"case_coalesce", "CASE WHEN n > 5 THEN a ELSE COALESCE(n, 0) END > 3", nullptr},
      {"string_funcs", "CHAR_LENGTH(TRIM(s)) > 4 AND SUBSTRING(s FROM 2 FOR 2) = 'bc'",
       "length(trim(s)) > 4 AND substr(s, 2, 2) = 'bc'"},
      {"cast", "CAST(b AS INTEGER) > 300", nullptr},
  };
  int status = 0;
  for (const Scenario& sc : scenarios) {
    qr::SqlRowEvaluator evaluator(sc.condition, fields);
    // Done before the clock starts, as is the peer's prepare, so the timings cover evaluation
    // alone.
    evaluator.Prepare();
    if (!oursOnly.empty()) {
      if (oursOnly != sc.name) continue;
      int64_t c = 0;
      // The count adds up over all rounds: 100 matching rows print as 2500.
      for (int round = 0; round < 25; ++round)
        for (const auto& record : records) c += evaluator.Evaluate(record) == qr::qrSqlTrue;
      std::printf("scenario=%s ours_count=%lld\n", sc.name, (long long)c);
      continue;
    }
    std::string sql = std::string("SELECT count(*) FROM t WHERE ") + (sc.peer ? sc.peer : sc.condition);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr);
    std::vector<double> ours, peer;
    int64_t oursCount = 0, peerCount = 0;
    for (int round = 0; round < 3; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      int64_t c = 0;
      // Only a true result counts, as in WHERE. With n null, a = -5 and b = 250, "(n = 1 OR a > 0)
      // AND NOT (b < 100)" is unknown, so the row is left out.
      for (const auto& record : records) c += evaluator.Evaluate(record) == qr::qrSqlTrue;
      ours.push_back(Seconds(std::chrono::steady_clock::now() - t0));
      oursCount = c;
      t0 = std::chrono::steady_clock::now();
      // The query yields a single row, so one step does the whole scan. The count must be read
      // before the reset, which also readies the query for the next round.
      sqlite3_step(q);
      peerCount = sqlite3_column_int64(q, 0);
      sqlite3_reset(q);
      peer.push_back(Seconds(std::chrono::steady_clock::now() - t0));
    }
    sqlite3_finalize(q);
    std::sort(ours.begin(), ours.end());
    std::sort(peer.begin(), peer.end());
    // Index 1 of three sorted times is the median: 0.30, 0.21 and 0.22 give 0.22. The index
    // depends on the round count of 3.
    double oursRate = double(count) / ours[1], peerRate = double(count) / peer[1];
    std::printf("scenario=%s rows=%zu ours_per_s=%.0f peer_per_s=%.0f ratio=%.2f (rows/s)\n", sc.name, count,
                oursRate, peerRate, oursRate / peerRate);
    if (oursCount != peerCount) {
      std::fprintf(stderr, "%s: counts differ (ours %lld, peer %lld)\n", sc.name, (long long)oursCount,
                   (long long)peerCount);
      // A mismatch sets the exit code, but the remaining scenarios still run.
      status = 1;
    }
  }

  // Aggregates: two select items over all rows as one group against the
  // peer's one query; both results must agree.
  struct AggScenario {
    const char* name;
    // Each of our evaluators takes one select item, so a pair needs two of them, while the peer's
    // text is a whole query giving both values in one row.
    const char* first;
    const char* second;
    const char* peer;
  };
  const AggScenario aggregates[] = {
      {"agg_sum_avg", "SUM(a)", "AVG(b)", "SELECT sum(a), avg(b) FROM t"},
      {"agg_distinct", "COUNT(DISTINCT n)", "COUNT(DISTINCT s)", "SELECT count(DISTINCT n), count(DISTINCT s) FROM t"},
  };
  for (const AggScenario& sc : aggregates) {
    if (!oursOnly.empty() && oursOnly != sc.name) continue;
    qr::SqlRowEvaluator first(std::string_view(sc.first), fields, 0, 0, qr::SqlEvalKind::SelectItem);
    qr::SqlRowEvaluator second(std::string_view(sc.second), fields, 0, 0, qr::SqlEvalKind::SelectItem);
    first.Prepare();
    second.Prepare();
    qr::Variant x, y;
    if (!oursOnly.empty()) {
      for (int round = 0; round < 25; ++round) {
        // Each round replaces x and y, so the printed values are those of one pass, unlike the
        // summed counts above.
        first.GetGroupValue(records, x);
        second.GetGroupValue(records, y);
      }
      std::printf("scenario=%s ours=%s,%s\n", sc.name, x.AsString().c_str(), y.AsString().c_str());
      continue;
    }
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, sc.peer, -1, &q, nullptr);
    std::vector<double> ours, peer;
    double peerFirst = 0, peerSecond = 0;
    for (int round = 0; round < 3; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      first.GetGroupValue(records, x);
      second.GetGroupValue(records, y);
      ours.push_back(Seconds(std::chrono::steady_clock::now() - t0));
      t0 = std::chrono::steady_clock::now();
      sqlite3_step(q);
      // Integer results such as sum(a) and the distinct counts are converted to double here, so
      // one comparison serves both scenarios.
      peerFirst = sqlite3_column_double(q, 0);
      peerSecond = sqlite3_column_double(q, 1);
      sqlite3_reset(q);
      peer.push_back(Seconds(std::chrono::steady_clock::now() - t0));
    }
    sqlite3_finalize(q);
    std::sort(ours.begin(), ours.end());
    std::sort(peer.begin(), peer.end());
    double oursRate = double(count) / ours[1], peerRate = double(count) / peer[1];
    std::printf("scenario=%s rows=%zu ours_per_s=%.0f peer_per_s=%.0f ratio=%.2f (rows/s)\n", sc.name, count,
                oursRate, peerRate, oursRate / peerRate);
    // Floating-point sums may differ in their last digits, so the tolerance is relative, with a
    // floor for small values: 5e-7 at b = 500, but 1e-9 at b = 0.
    auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); };
    if (!near(x.AsDouble(), peerFirst) || !near(y.AsDouble(), peerSecond)) {
      std::fprintf(stderr, "%s: results differ (ours %.17g, %.17g; peer %.17g, %.17g)\n", sc.name, x.AsDouble(),
                   y.AsDouble(), peerFirst, peerSecond);
      status = 1;
    }
  }
  // Every statement has been finalized by now; sqlite3_close refuses to close a connection that
  // still has open ones.
  sqlite3_close(db);
  return status;
}
