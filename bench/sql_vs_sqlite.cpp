// SELECT statements through the SQL engine on the embedded server engine
// beside the peer's embedded database, both in this process, over the same
// seeded order-line table: ours a table file in a scratch folder, the
// peer's a database file with a 256 MB page cache (ours: the same MaxRam).
//
//   bench_sql_vs_sqlite [--quick] [--sf S] [--filter NAME]
//
// The table holds 6,000,000 x S lines of 1,500,000 x S orders (1 to 7 lines
// each; at S = 0.01 and 0.1 the counts are trimmed to 60,025 and 599,535
// rows).  One line per scenario:
//   scenario=NAME sf=S ours_ms=X peer_ms=Y ratio=R     (R = Y / X)
// Each figure is the median of three runs, the sides taking turns, from
// preparing the statement to the last row read.  Dates: ours DATE fields
// and literals, the peer's ISO texts.
//   scan_filter   the lines of one ship year with a discount of 5 to 7 % and
//                 a quantity under 24 (two key fields)
//   m_sort_all    three fields of every line in price order
//   m_distinct    the distinct (supplier, return flag) pairs
// After each run the rows of both sides are printed as text (doubles to 9
// significant digits), sorted and digested; different digests fail the run.
// --quick runs once at S = 0.01.
#include "contract/cursor_contract.h"
#include "contract/qrsrTimeoutHandling.h"
#include "contract/server_contract.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "foundation/variant.h"
#include "server/server_engine.h"
#include "sql/engine/sql_engine.h"
#include "startup/engine_startup.h"
#include "storage/tables/qrsdServerDataDict.h"
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qr::qrOwned;
using FT = qr::TqrFieldType;

constexpr uint64_t kSeed = 0x5eed0084;
constexpr uint32_t kCacheMb = 256;

// --- the generated lines ------------------------------------------------------------------------

struct Line {
  int32_t orderkey, partkey, suppkey, linenumber;
  double quantity, extendedprice, discount, tax;
  char returnflag, linestatus;
  int32_t shipdate, commitdate, receiptdate;  // days since 1970-01-01
  const char* shipinstruct;
  const char* shipmode;
  std::string comment;
};

struct Rng {
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int64_t Between(int64_t low, int64_t high) { return low + int64_t(Next() % uint64_t(high - low + 1)); }
};

// Days since 1970-01-01 of a civil date, and back.
int32_t DaysFromCivil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int32_t(doe) - 719468;
}

std::string IsoDate(int32_t z) {
  z += 719468;
  const int era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int y = int(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", y + (m <= 2), m, d);
  return text;
}

// The lines per order, 1 to 7 each; at the two usual scales trimmed from the
// last orders on to the row counts the scenarios are quoted at.
std::vector<int> LinesPerOrder(double sf, Rng& rng) {
  const int64_t orders = std::max<int64_t>(1, std::llround(1500000 * sf));
  std::vector<int> lines(static_cast<size_t>(orders));
  int64_t total = 0;
  for (int& n : lines) total += n = int(rng.Between(1, 7));
  int64_t target = total;
  if (std::fabs(sf - 0.01) < 1e-12) target = 60025;
  if (std::fabs(sf - 0.1) < 1e-12) target = 599535;
  for (size_t i = lines.size(); i-- > 0 && total != target;) {
    const int want = int(std::clamp<int64_t>(lines[i] + (target - total), 1, 7));
    total += want - lines[i];
    lines[i] = want;
  }
  return lines;
}

std::vector<Line> Generate(double sf) {
  static const char* const kInstructions[] = {"DELIVER IN PERSON", "COLLECT COD", "NONE", "TAKE BACK RETURN"};
  static const char* const kModes[] = {"REG AIR", "AIR", "RAIL", "SHIP", "TRUCK", "MAIL", "FOB"};
  static const char kWords[] = "abcdefghijklmnopqrstuvwxyz ";
  Rng rng{kSeed};
  const std::vector<int> perOrder = LinesPerOrder(sf, rng);
  const int64_t parts = std::max<int64_t>(1, std::llround(200000 * sf));
  const int64_t suppliers = std::max<int64_t>(1, std::llround(10000 * sf));
  const int32_t firstDay = DaysFromCivil(1992, 1, 1), lastOrderDay = DaysFromCivil(1998, 8, 2);
  const int32_t current = DaysFromCivil(1995, 6, 17);
  std::vector<Line> out;
  out.reserve(size_t(std::llround(6000000 * sf)) + 16);
  for (size_t o = 0; o < perOrder.size(); ++o) {
    // Order keys are sparse: 8 used of every 32.
    const int32_t orderkey = int32_t(o / 8 * 32 + o % 8 + 1);
    const int32_t orderdate = int32_t(rng.Between(firstDay, lastOrderDay));
    for (int n = 1; n <= perOrder[o]; ++n) {
      Line l;
      l.orderkey = orderkey;
      l.linenumber = n;
      l.partkey = int32_t(rng.Between(1, parts));
      l.suppkey = int32_t(rng.Between(1, suppliers));
      l.quantity = double(rng.Between(1, 50));
      const int64_t cents = 90000 + (l.partkey / 10) % 20001 + 100 * (l.partkey % 1000);
      l.extendedprice = double(int64_t(l.quantity) * cents) / 100.0;
      l.discount = double(rng.Between(0, 10)) / 100.0;
      l.tax = double(rng.Between(0, 8)) / 100.0;
      l.shipdate = orderdate + int32_t(rng.Between(1, 121));
      l.commitdate = orderdate + int32_t(rng.Between(30, 90));
      l.receiptdate = l.shipdate + int32_t(rng.Between(1, 30));
      l.returnflag = l.receiptdate <= current ? (rng.Next() % 2 ? 'R' : 'A') : 'N';
      l.linestatus = l.shipdate > current ? 'O' : 'F';
      l.shipinstruct = kInstructions[rng.Next() % 4];
      l.shipmode = kModes[rng.Next() % 7];
      l.comment.resize(size_t(rng.Between(10, 43)));
      for (char& c : l.comment) c = kWords[rng.Next() % 27];
      out.push_back(std::move(l));
    }
  }
  return out;
}

// --- results -------------------------------------------------------------------------------------

// A result's rows as text lines, sorted, digested (FNV-1a over the lines).
struct Rows {
  std::vector<std::string> lines;
  uint64_t Digest() {
    std::sort(lines.begin(), lines.end());
    uint64_t h = 1469598103934665603ull;
    for (const std::string& l : lines) {
      for (unsigned char c : l) h = (h ^ c) * 1099511628211ull;
      h = (h ^ '\n') * 1099511628211ull;
    }
    return h;
  }
};

std::string DoubleText(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

void Check(int32_t r, const char* what) {
  if (r != 0)
    throw std::runtime_error(std::string(what) + ": error " + std::to_string(r) + " " +
                             qr::EqrBaseException::GetPendingError().second);
}

// --- ours ------------------------------------------------------------------------------------------

class Ours {
 public:
  Ours(const fs::path& dir, const std::vector<Line>& lines) {
    qr::qrStartTimeoutHandling();
    engine_ = qr::create<qr::TqrServerEngine>(nullptr);
    engine_->SetName("BenchSql");
    engine_->SetMaxRAM(int32_t(kCacheMb));
    sql_ = qr::qrAttachSqlEngine(*engine_);
    engine_->ChangeState(qr::qrcsStarted);
    Check(engine_->SessionOpen(session_, "", "", "", 10000), "session");
    Check(session_->DatabaseOpen(database_, "Path", dir.string(), nullptr, qr::omReadWrite, qr::smShared, 10000),
          "database");
    Load(lines);
  }
  ~Ours() {
    if (session_) qr::TqrAbstractServerObject::SafeFree(session_);
    if (engine_) {
      engine_->ChangeState(qr::qrcsInactive);
      qr::free(engine_);
    }
    sql_.reset();
    qr::qrStopTimeoutHandling();
  }

  // The statement prepared and run; every row read (the timed part), then
  // made text (untimed).
  double Run(const std::string& sql, Rows& rows) {
    const auto start = std::chrono::steady_clock::now();
    qr::TqrAbstractStatement* statement = nullptr;
    Check(database_->StatementAlloc(statement, 0), "statement");
    qrOwned<qr::TqrMemoryStream> reply(qr::create<qr::TqrMemoryStream>());
    qr::TqrAbstractCursor* cursor = nullptr;
    int32_t r = statement->Prepare(0, qr::qrUtf8ToWide(sql), reply.get());
    if (r == 0) {
      reply->SetSize(0);
      r = statement->Exec(&cursor, qr::omReadOnly, reply.get());
    }
    if (r != 0 || cursor == nullptr) {
      qr::TqrAbstractServerObject::SafeFree(statement);
      Check(r != 0 ? r : -1, sql.c_str());
    }
    qr::TqrFieldsDescriptor& fields = *cursor->GetDictionary()->GetFieldsDescriptor();
    const size_t length = size_t(fields.GetRecordLength());
    std::vector<uint8_t> records, record(length);
    size_t count = 0;
    while (cursor->RecordGetNext(qr::qrltNoLock, record.data()) == 0) {
      records.insert(records.end(), record.begin(), record.end());
      ++count;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    rows.lines.clear();
    qr::Variant value;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* rec = records.data() + i * length;
      std::string line;
      for (int32_t f = 0; f < fields.Count(); ++f) {
        qr::TqrFieldDescriptor* field = fields.GetField(f);
        if (field->GetHidden()) continue;
        if (!line.empty()) line += '|';
        fields.GetFieldAsVariant(rec, f, value);
        if (value.IsNull()) line += "NULL";
        else if (field->FieldType() == FT::qrtDouble) line += DoubleText(value.AsDouble());
        else if (field->FieldType() == FT::qrtShortString) line += value.AsString();
        else line += std::to_string(value.AsInt64());
      }
      rows.lines.push_back(std::move(line));
    }
    qr::TqrAbstractServerObject::SafeFree(cursor);
    qr::TqrAbstractServerObject::SafeFree(statement);
    return ms;
  }

 private:
  void Load(const std::vector<Line>& lines) {
    qrOwned<qr::TqrServerDataDict> d(qr::qrNewItem<qr::TqrServerDataDict>());
    qr::TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
    for (const char* name : {"l_orderkey", "l_partkey", "l_suppkey", "l_linenumber"})
      f->AddField(name, "", FT::qrtInt32, 0, 0, false);
    for (const char* name : {"l_quantity", "l_extendedprice", "l_discount", "l_tax"})
      f->AddField(name, "", FT::qrtDouble, 0, 0, false);
    f->AddField("l_returnflag", "", FT::qrtShortString, 1, 0, false);
    f->AddField("l_linestatus", "", FT::qrtShortString, 1, 0, false);
    for (const char* name : {"l_shipdate", "l_commitdate", "l_receiptdate"})
      f->AddField(name, "", FT::qrtDate, 0, 0, false);
    f->AddField("l_shipinstruct", "", FT::qrtShortString, 25, 0, false);
    f->AddField("l_shipmode", "", FT::qrtShortString, 10, 0, false);
    f->AddField("l_comment", "", FT::qrtShortString, 44, 0, false);
    qr::TqrIndexDescriptor* x = d->GetIndicesDescriptor()->AddIndex("pk", 0, nullptr, nullptr, "", 0);
    static_cast<qr::TqrCompKeyDescriptor*>(x->GetKeyDescriptor())->AddKeyField(0);
    static_cast<qr::TqrCompKeyDescriptor*>(x->GetKeyDescriptor())->AddKeyField(3);
    Check(database_->TableBuild(false, "lineitem", "", d.get(), qr::tsPersistent, false), "build");
    qr::TqrAbstractCursor* cursor = nullptr;
    Check(database_->CursorOpen(cursor, "lineitem", "", qr::omReadWrite, qr::smShared, 10000, false), "cursor");
    qr::TqrFieldsDescriptor& fields = *cursor->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
    // 1899-12-30, the day the engine's dates count from, is day -25569.
    auto date = [](int32_t days) { return qr::Variant::FromDateTime(double(days) + 25569.0); };
    Check(database_->TransactionStart(false, false), "start");
    for (const Line& l : lines) {
      fields.InitRecord(record.data());
      uint8_t* r = record.data();
      fields.SetFieldFromVariant(r, 0, qr::Variant(l.orderkey));
      fields.SetFieldFromVariant(r, 1, qr::Variant(l.partkey));
      fields.SetFieldFromVariant(r, 2, qr::Variant(l.suppkey));
      fields.SetFieldFromVariant(r, 3, qr::Variant(l.linenumber));
      fields.SetFieldFromVariant(r, 4, qr::Variant(l.quantity));
      fields.SetFieldFromVariant(r, 5, qr::Variant(l.extendedprice));
      fields.SetFieldFromVariant(r, 6, qr::Variant(l.discount));
      fields.SetFieldFromVariant(r, 7, qr::Variant(l.tax));
      fields.SetFieldFromVariant(r, 8, qr::Variant(std::string(1, l.returnflag)));
      fields.SetFieldFromVariant(r, 9, qr::Variant(std::string(1, l.linestatus)));
      fields.SetFieldFromVariant(r, 10, date(l.shipdate));
      fields.SetFieldFromVariant(r, 11, date(l.commitdate));
      fields.SetFieldFromVariant(r, 12, date(l.receiptdate));
      fields.SetFieldFromVariant(r, 13, qr::Variant(std::string(l.shipinstruct)));
      fields.SetFieldFromVariant(r, 14, qr::Variant(std::string(l.shipmode)));
      fields.SetFieldFromVariant(r, 15, qr::Variant(l.comment));
      Check(cursor->RecordInsert(qr::qrltNoLock, record.data()), "insert");
    }
    Check(database_->TransactionCommit(), "commit");
    qr::TqrAbstractServerObject::SafeFree(cursor);
  }

  qr::TqrServerEngine* engine_ = nullptr;
  qrOwned<qr::TqrSqlEngine> sql_;
  qr::TqrAbstractSession* session_ = nullptr;
  qr::TqrAbstractDatabase* database_ = nullptr;
};

// --- the peer --------------------------------------------------------------------------------------

class Peer {
 public:
  Peer(const fs::path& file, const std::vector<Line>& lines) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("peer: cannot open");
    Exec("PRAGMA cache_size=-" + std::to_string(kCacheMb * 1024));
    Exec("CREATE TABLE lineitem (l_orderkey INTEGER, l_partkey INTEGER, l_suppkey INTEGER, l_linenumber INTEGER, "
         "l_quantity DOUBLE, l_extendedprice DOUBLE, l_discount DOUBLE, l_tax DOUBLE, l_returnflag TEXT, "
         "l_linestatus TEXT, l_shipdate TEXT, l_commitdate TEXT, l_receiptdate TEXT, l_shipinstruct TEXT, "
         "l_shipmode TEXT, l_comment TEXT, PRIMARY KEY (l_orderkey, l_linenumber))");
    Exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO lineitem VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &insert, nullptr);
    for (const Line& l : lines) {
      sqlite3_bind_int(insert, 1, l.orderkey);
      sqlite3_bind_int(insert, 2, l.partkey);
      sqlite3_bind_int(insert, 3, l.suppkey);
      sqlite3_bind_int(insert, 4, l.linenumber);
      sqlite3_bind_double(insert, 5, l.quantity);
      sqlite3_bind_double(insert, 6, l.extendedprice);
      sqlite3_bind_double(insert, 7, l.discount);
      sqlite3_bind_double(insert, 8, l.tax);
      const std::string texts[] = {std::string(1, l.returnflag), std::string(1, l.linestatus), IsoDate(l.shipdate),
                                   IsoDate(l.commitdate), IsoDate(l.receiptdate), l.shipinstruct, l.shipmode,
                                   l.comment};
      for (int i = 0; i < 8; ++i) sqlite3_bind_text(insert, 9 + i, texts[i].c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(std::string("peer: ") + sqlite3_errmsg(db_));
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec("COMMIT");
  }
  ~Peer() { sqlite3_close(db_); }

  struct Cell {
    int type;
    int64_t i;
    double d;
    std::string s;
  };

  double Run(const std::string& sql, Rows& rows) {
    const auto start = std::chrono::steady_clock::now();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("peer: ") + sqlite3_errmsg(db_));
    const int columns = sqlite3_column_count(st);
    std::vector<Cell> cells;
    size_t count = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) {
        Cell cell{sqlite3_column_type(st, c), 0, 0, {}};
        if (cell.type == SQLITE_INTEGER) cell.i = sqlite3_column_int64(st, c);
        else if (cell.type == SQLITE_FLOAT) cell.d = sqlite3_column_double(st, c);
        else if (cell.type == SQLITE_TEXT) cell.s = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        cells.push_back(std::move(cell));
      }
      ++count;
    }
    sqlite3_finalize(st);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    rows.lines.clear();
    for (size_t i = 0; i < count; ++i) {
      std::string line;
      for (int c = 0; c < columns; ++c) {
        const Cell& cell = cells[i * size_t(columns) + size_t(c)];
        if (c > 0) line += '|';
        if (cell.type == SQLITE_INTEGER) line += std::to_string(cell.i);
        else if (cell.type == SQLITE_FLOAT) line += DoubleText(cell.d);
        else if (cell.type == SQLITE_TEXT) line += cell.s;
        else line += "NULL";
      }
      rows.lines.push_back(std::move(line));
    }
    return ms;
  }

 private:
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("peer: " + text);
    }
  }
  sqlite3* db_ = nullptr;
};

// --- the run ---------------------------------------------------------------------------------------

struct Scenario {
  const char* name;
  const char* ours;
  const char* peer;
};

const Scenario kScenarios[] = {
    {"scan_filter",
     "SELECT l_orderkey, l_linenumber FROM lineitem WHERE l_shipdate >= DATE '1994-01-01' AND l_shipdate < DATE "
     "'1995-01-01' AND l_discount BETWEEN 0.05 AND 0.07 AND l_quantity < 24",
     "SELECT l_orderkey, l_linenumber FROM lineitem WHERE l_shipdate >= '1994-01-01' AND l_shipdate < "
     "'1995-01-01' AND l_discount BETWEEN 0.05 AND 0.07 AND l_quantity < 24"},
    {"m_sort_all", "SELECT l_orderkey, l_linenumber, l_extendedprice FROM lineitem ORDER BY l_extendedprice DESC, "
     "l_orderkey, l_linenumber", nullptr},
    {"m_distinct", "SELECT DISTINCT l_suppkey, l_returnflag FROM lineitem", nullptr},
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Usage() {
  std::fprintf(stderr, "usage: bench_sql_vs_sqlite [--quick] [--sf S] [--filter NAME]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  double sf = 0.1;
  std::string filter;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "--sf" && i + 1 < argc) sf = std::atof(argv[++i]);
    else if (a == "--filter" && i + 1 < argc) filter = argv[++i];
    else return Usage();
  }
  if (quick) sf = 0.01;
  if (!(sf >= 0.0001 && sf <= 10)) return Usage();
  const int runs = quick ? 1 : 3;
  qr::EngineStartup classes(qr::Subsystem::Server);
  qr::qrSetThreadTimeout(0, true);
  int failures = 0;
  std::string pattern = (fs::temp_directory_path() / "bench-sql-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "bench_sql_vs_sqlite: no scratch folder\n");
    return 1;
  }
  const fs::path scratch = pattern;
  try {
    const std::vector<Line> lines = Generate(sf);
    std::printf("# sf=%g rows=%zu runs=%d peer=%s\n", sf, lines.size(), runs, sqlite3_libversion());
    fs::create_directories(scratch / "ours");
    Ours ours(scratch / "ours", lines);
    Peer peer(scratch / "peer.db", lines);
    for (const Scenario& s : kScenarios) {
      if (!filter.empty() && filter != s.name) continue;
      std::vector<double> oursMs, peerMs;
      Rows oursRows, peerRows;
      for (int run = 0; run < runs; ++run) {
        // The side that starts changes from run to run.
        if (run % 2 == 0) {
          oursMs.push_back(ours.Run(s.ours, oursRows));
          peerMs.push_back(peer.Run(s.peer ? s.peer : s.ours, peerRows));
        } else {
          peerMs.push_back(peer.Run(s.peer ? s.peer : s.ours, peerRows));
          oursMs.push_back(ours.Run(s.ours, oursRows));
        }
      }
      const size_t oursCount = oursRows.lines.size(), peerCount = peerRows.lines.size();
      const uint64_t a = oursRows.Digest(), b = peerRows.Digest();
      const double o = Median(oursMs), p = Median(peerMs);
      std::printf("scenario=%s sf=%g ours_ms=%.1f peer_ms=%.1f ratio=%.2f\n", s.name, sf, o, p, p / std::max(o, 1e-9));
      if (a != b) {
        ++failures;
        std::printf("# MISMATCH %s: ours %zu rows digest %016" PRIx64 ", peer %zu rows digest %016" PRIx64 "\n", s.name,
                    oursCount, a, peerCount, b);
        for (size_t i = 0; i < std::min(oursCount, peerCount); ++i)
          if (oursRows.lines[i] != peerRows.lines[i]) {
            std::printf("# first difference in sorted rows: ours \"%s\", peer \"%s\"\n", oursRows.lines[i].c_str(),
                        peerRows.lines[i].c_str());
            break;
          }
      }
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sql_vs_sqlite: %s\n", e.what());
    ++failures;
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return failures == 0 ? 0 : 1;
}
