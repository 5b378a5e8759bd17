// Parser throughput: MB/s of generated statements through the scanner
// alone, through pass 1 (recognising) alone, and through scanning, both
// passes and freeing the tree, each beside the peer's statement preparation
// of the same text against an in-memory schema.  The peer does more than we
// do here: it also resolves every name against its schema and generates
// code, so its figure is a bound on a whole prepare, not a like-for-like
// parse.  Both sides must accept every statement and count the same number.
//   bench_sql_parse [--quick]      (--quick: 1 MB, the CI run)
#include "foundation/qrllWideString.h"
#include "sql/lex/qrSQLTok.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/tree/statement_blocks.h"
#include "startup/engine_startup.h"
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <sqlite3.h>
#include <string>

namespace {

std::string Statements(size_t bytes) {
  std::mt19937 rng(32);
  const char* tables[] = {"employees", "payroll", "t1"};
  std::string out;
  while (out.size() < bytes) {
    int n = int(rng() % 1000);
    std::string t = tables[rng() % 3];
    switch (rng() % 5) {
      case 0:
        out += "SELECT a, b + " + std::to_string(n) + ".5 AS total, 'it''s' FROM " + t + " WHERE x >= " +
               std::to_string(n) + " AND name LIKE 'A%' ORDER BY 1;\n";
        break;
      case 1:
        out += "INSERT INTO " + t + " (id, amount, note) VALUES (" + std::to_string(n) + ", 1.25e3, 'note " +
               std::to_string(n) + "');\n";
        break;
      case 2:
        out += "UPDATE " + t + " SET amount = amount * 1.1, note = 'x' WHERE id <> " + std::to_string(n) +
               " OR (a BETWEEN 1 AND 5 AND b IS NOT NULL);\n";
        break;
      case 3:
        out += "SELECT e.name, COUNT(*) FROM employees e JOIN payroll p ON e.id = p.id WHERE p.amount > " +
               std::to_string(n) + " GROUP BY e.name HAVING COUNT(*) > 1;\n";
        break;
      default:
        out += "DELETE FROM " + t + " WHERE id IN (1, 2, " + std::to_string(n) + ");\n";
    }
  }
  return out;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class F>
double Best(int rounds, F&& run) {
  double best = 1e100;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, Seconds(std::chrono::steady_clock::now() - t0));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  size_t bytes = quick ? (1u << 20) : 10u * (1u << 20);
  int rounds = quick ? 2 : 4;
  std::string sql = Statements(bytes);
  auto wide = std::make_shared<const std::u16string>(qr::qrUtf8ToWide(sql));
  double mb = double(sql.size()) / (1 << 20);
  qr::EngineStartup startup(qr::Subsystem::Sql);

  // Ours.
  bool ok = true;
  int ourStatements = 0;
  double tokenize = Best(rounds, [&] {
    qr::TqrSQLTokenizer tokenizer;
    std::unique_ptr<qr::TTokenList> list;
    ok = tokenizer.Tokenize(wide, false, list) && ok;
  });
  qr::TqrSQLTokenizer tokenizer;
  std::unique_ptr<qr::TTokenList> tokens;
  ok = tokenizer.Tokenize(wide, false, tokens) && ok;
  for (int i = 0; ok && i < tokens->Count(); ++i) ourStatements += tokens->GetKind(i) == 21;
  double pass1 = Best(rounds, [&] {
    qr::TqrSQLParser parser(tokens.get());
    ok = parser.Parse() && ok;
  });
  double full = Best(rounds, [&] {
    try {
      std::unique_ptr<qr::TTokenList> list;
      qr::qrOwned<qr::TqrSqlBlock> batch = qr::qrSqlParseText(wide, list);
      ok = batch && batch->StatementCount() > 0 && ok;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "sql_parse: %s\n", e.what());
      ok = false;
    }
  });

  // The peer: every statement prepared against the same tables.
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  const char* schema =
      "CREATE TABLE employees(id, a, b, x, name, amount, note);"
      "CREATE TABLE payroll(id, a, b, x, name, amount, note);"
      "CREATE TABLE t1(id, a, b, x, name, amount, note);";
  bool peerOk = sqlite3_exec(db, schema, nullptr, nullptr, nullptr) == SQLITE_OK;
  int peerStatements = 0;
  double peer = Best(rounds, [&] {
    peerStatements = 0;
    const char* at = sql.c_str();
    while (*at) {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      if (sqlite3_prepare_v2(db, at, -1, &stmt, &tail) != SQLITE_OK) {
        std::fprintf(stderr, "sql_parse: peer: %s\n", sqlite3_errmsg(db));
        peerOk = false;
        break;
      }
      if (stmt) ++peerStatements;
      sqlite3_finalize(stmt);
      at = tail;
    }
  });
  sqlite3_close(db);

  double peerRate = mb / peer;
  const struct {
    const char* name;
    double seconds;
  } cases[] = {{"sql_parse_tokenize", tokenize}, {"sql_parse_pass1", pass1}, {"sql_parse_full", full}};
  for (const auto& c : cases)
    std::printf("scenario=%s mb=%.1f ours_per_s=%.1f peer_per_s=%.1f ratio=%.2f (MB/s; peer: prepare with name "
                "resolution and code generation)\n",
                c.name, mb, mb / c.seconds, peerRate, (mb / c.seconds) / peerRate);
  if (!ok || !peerOk || ourStatements != peerStatements) {
    std::fprintf(stderr, "sql_parse: results differ (ours %s, %d statements; peer %s, %d statements)\n",
                 ok ? "ok" : "failed", ourStatements, peerOk ? "ok" : "failed", peerStatements);
    return 1;
  }
  return 0;
}
