// Tokenizer throughput: MB/s of generated statements through the SQL scanner,
// beside the peer's statement-completeness scan over the same text.  Both
// sides must agree that the text ends with a complete statement.
//   bench_sql_tokens [--quick]      (--quick: 1 MB, the CI run)
#include "foundation/qrllWideString.h"
#include "sql/lex/qrSQLTok.h"
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <sqlite3.h>
#include <string>

namespace {

// The seed is fixed, so the same size gives the same text in every run. Whole statements are
// appended until the size is reached, so the text is at least `bytes` long and runs over by less
// than one statement.
std::string Statements(size_t bytes) {
  std::mt19937 rng(30);
  const char* tables[] = {"employees", "Payroll_2026", "\"Quoted Name\"", "t1"};
  std::string out;
  while (out.size() < bytes) {
    int n = int(rng() % 1000);
    switch (rng() % 4) {
      case 0:
        out += "SELECT a, b + " + std::to_string(n) + ".5 AS total, 'it''s' FROM " + tables[rng() % 4] +
               " WHERE x >= " + std::to_string(n) + " AND name LIKE 'A%' ORDER BY 1;\n";
        break;
      case 1:
        out += "INSERT INTO " + std::string(tables[rng() % 4]) + " (id, amount, note) VALUES (" + std::to_string(n) +
               ", 1.25e3, 'note " + std::to_string(n) + "'); -- added\n";
        break;
      case 2:
        out += "UPDATE t1 SET amount = amount * 1.1 WHERE id <> " + std::to_string(n) + " /* raise */;\n";
        break;
      default:
        out += "DELETE FROM " + std::string(tables[rng() % 4]) + " WHERE id IN (1, 2, " + std::to_string(n) + ");\n";
    }
  }
  return out;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  size_t bytes = quick ? (1u << 20) : 10u * (1u << 20);
  int rounds = quick ? 3 : 5;
  std::string sql = Statements(bytes);
  // Converted once, ahead of the clock, and shared by the rounds: our time covers the scan alone.
  // Both rates are still worked out from the UTF-8 size in `mb`.
  auto wide = std::make_shared<const std::u16string>(qr::qrUtf8ToWide(sql));
  double mb = double(sql.size()) / (1 << 20);

  bool oursComplete = false;
  double oursBest = 1e100;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    qr::TqrSQLTokenizer tokenizer;
    std::unique_ptr<qr::TTokenList> list;
    bool ok = tokenizer.Tokenize(wide, false, list);
    // The best round counts. The clock is read while the tokenizer and its list still exist, so
    // building them is timed and freeing them is not.
    oursBest = std::min(oursBest, Seconds(std::chrono::steady_clock::now() - t0));
    // The order of the tests matters: the list is read only after a successful scan, and Count() -
    // 2 is a valid index only from two tokens on.
    oursComplete = ok && list->Count() >= 2 && list->GetKind(list->Count() - 2) == 21;
  }
  bool peerComplete = false;
  double peerBest = 1e100;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    peerComplete = sqlite3_complete(sql.c_str()) == 1;
    peerBest = std::min(peerBest, Seconds(std::chrono::steady_clock::now() - t0));
  }
  double ours = mb / oursBest, peer = mb / peerBest;
  std::printf("scenario=sql_tokens mb=%.1f ours_per_s=%.1f peer_per_s=%.1f ratio=%.2f (MB/s)\n", mb, ours, peer,
              ours / peer);
  // Two sides that agree on an incomplete text fail as well.
  if (oursComplete != peerComplete || !oursComplete) {
    std::fprintf(stderr, "sql_tokens: completeness differs (ours %d, peer %d)\n", oursComplete, peerComplete);
    return 1;
  }
  return 0;
}
