// SELECT statements through the SQL engine on the embedded server engine
// beside the peer's embedded database, both in this process, over the same
// seeded tables of a parts-and-orders schema: ours table files in a scratch
// folder made by CREATE TABLE statements, the peer's a database file with a
// 256 MB page cache (ours: the same MaxRam).
//
//   bench_sql_vs_sqlite [--quick] [--sf S] [--filter NAME] [--cap SECONDS] [--marks]
//
// Scale S: region 5 rows, nation 25, supplier 10,000 x S, customer
// 150,000 x S, part 200,000 x S, partsupp 4 per part, orders 1,500,000 x S
// and lineitem 1 to 7 lines per order (at S = 0.01 and 0.1 trimmed to
// 60,025 and 599,535 rows).  Only the primary keys are indexed.  The run
// prints the row counts, then one line per scenario:
//   scenario=NAME sf=S ours_ms=X peer_ms=Y ratio=R     (R = Y / X)
// Each figure is the median of three runs, the sides taking turns, from
// preparing the statement to the last row read; loading is not timed.
// Dates: ours DATE fields and literals, the peer's ISO texts; ours TOP n,
// the peer's LIMIT n.  A statement of ours still running after --cap
// seconds (default 300) stops with the engine's time-out and prints
// ours_ms=timeout.  --marks writes "ours NAME FROM TO" to stderr for each
// run of ours, in seconds of the monotonic clock (to cut a profile by).
//   scan_filter ... m_distinct   one-table filters, sorts and DISTINCT
//   q1_group ... q18_in_having   the decision-support queries 1, 3, 5, 6,
//                                10, 12, 13, 14 and 18 with their
//                                validation parameters
//   m_join2_count ... m_except   joins, outer joins, grouping and set
//                                operations over the big tables
//   m_point_lookup               one order by its key, prepared once and
//                                run 10,000 times (the totals)
// After each run the rows of both sides are printed as text (doubles to 9
// significant digits), sorted and digested; different digests fail the run,
// and so does a time-out in a quick run.  --quick runs once at S = 0.001
// (or the --sf given) with 1,000 lookups.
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
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qr::qrOwned;
using FT = qr::TqrFieldType;

// The order lines draw from this seed, the other tables from the seed plus 1 and the lookup keys
// from the seed plus 2. The three streams are independent, and a given scale yields the same rows
// in each run.
constexpr uint64_t kSeed = 0x5eed0084;
constexpr uint32_t kCacheMb = 256;

// --- the generated lines ------------------------------------------------------------------------

struct Line {
  int32_t orderkey, partkey, suppkey, linenumber;
  double quantity, extendedprice, discount, tax;
  char returnflag, linestatus;
  int32_t shipdate, commitdate, receiptdate;  // days since 1970-01-01
  // Both pointers refer to string literals in Generate's static lists, so a Line can be copied or
  // moved without owning them.
  const char* shipinstruct;
  const char* shipmode;
  std::string comment;
};

// The state moves by a fixed step and the output is a scrambled copy of it. A value therefore
// depends only on the seed and on how many draws came before, so one draw added or removed changes
// everything generated after it.
struct Rng {
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Both ends are included: Between(1, 7) takes the remainder by 7, 0 to 6, and adds 1. `low` must
  // not exceed `high`; with high = low - 1 the divisor would be zero.
  int64_t Between(int64_t low, int64_t high) { return low + int64_t(Next() % uint64_t(high - low + 1)); }
};

// Days since 1970-01-01 of a civil date, and back.
int32_t DaysFromCivil(int y, unsigned m, unsigned d) {
  // January and February are counted as the last months of the year before, which puts the leap
  // day at the very end of a counted year. 1970-01-01 is worked out as month 10 of 1969, with
  // March as month 0.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // (153 * month + 2) / 5 gives the days before a month counted from March: 0 for March, 155 / 5 =
  // 31 for April, 308 / 5 = 61 for May. January gives 1532 / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146,097 days. For 1970-01-01 the era is 4 and the day within it
  // 135,080, so 584,388 + 135,080 - 719,468 = 0.
  return era * 146097 + int32_t(doe) - 719468;
}

// The reverse of DaysFromCivil. Day 0 becomes 719,468, which is era 4 and day 135,080 within it;
// that gives year 369 of the era, day 306 of the year, month 10 from March and day 1, printed as
// 1970-01-01.
std::string IsoDate(int32_t z) {
  z += 719468;
  const int era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // The leap days passed so far are taken out before dividing by 365, otherwise the last days of a
  // leap cycle would spill into the next year. For day 135,080: (135,080 - 92 + 3 - 0) / 365 =
  // 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int y = int(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  char text[40];
  // The year moves up by one for January and February, undoing the shift to a March start. The
  // zero padding makes text order equal to date order, which the peer's comparisons on date
  // columns depend on.
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", y + (m <= 2), m, d);
  return text;
}

// The lines per order, 1 to 7 each; at the two usual scales trimmed from the
// last orders on to the row counts the scenarios are quoted at.
std::vector<int> LinesPerOrder(double sf, Rng& rng) {
  const int64_t orders = std::max<int64_t>(1, std::llround(1500000 * sf));
  std::vector<int> lines(static_cast<size_t>(orders));
  int64_t total = 0;
  // Each order's count is drawn here, before any line is, and the same generator then goes on to
  // the lines. `n` is a reference, so the draw is stored and added to the total in one step.
  for (int& n : lines) total += n = int(rng.Between(1, 7));
  int64_t target = total;
  if (std::fabs(sf - 0.01) < 1e-12) target = 60025;
  if (std::fabs(sf - 0.1) < 1e-12) target = 599535;
  // Walks back from the last order until the total fits; at other scales the target equals the
  // total and nothing changes. If 3 lines are too many and the last order has 5, it keeps 2. If it
  // has only 2, it keeps 1 and the order before it gives up the remaining 2. A total that is too
  // small is filled up the same way, to at most 7 lines an order.
  for (size_t i = lines.size(); i-- > 0 && total != target;) {
    const int want = int(std::clamp<int64_t>(lines[i] + (target - total), 1, 7));
    total += want - lines[i];
    lines[i] = want;
  }
  return lines;
}

// The order lines, and each order's date.
std::vector<Line> Generate(double sf, std::vector<int32_t>& orderDates) {
  static const char* const kInstructions[] = {"DELIVER IN PERSON", "COLLECT COD", "NONE", "TAKE BACK RETURN"};
  static const char* const kModes[] = {"REG AIR", "AIR", "RAIL", "SHIP", "TRUCK", "MAIL", "FOB"};
  // 27 characters, the letters and the space; the remainder by 27 below must match this length.
  static const char kWords[] = "abcdefghijklmnopqrstuvwxyz ";
  Rng rng{kSeed};
  const std::vector<int> perOrder = LinesPerOrder(sf, rng);
  // Tables works out the numbers of parts and suppliers with the same formulas. They have to stay
  // equal, or lines would refer to parts or suppliers that have no row.
  const int64_t parts = std::max<int64_t>(1, std::llround(200000 * sf));
  const int64_t suppliers = std::max<int64_t>(1, std::llround(10000 * sf));
  const int32_t firstDay = DaysFromCivil(1992, 1, 1), lastOrderDay = DaysFromCivil(1998, 8, 2);
  const int32_t current = DaysFromCivil(1995, 6, 17);
  std::vector<Line> out;
  orderDates.clear();
  orderDates.reserve(perOrder.size());
  // An order has 4 lines on average, so 1,500,000 x S orders need room for about 6,000,000 x S
  // lines; the extra 16 covers tiny scales.
  out.reserve(size_t(std::llround(6000000 * sf)) + 16);
  for (size_t o = 0; o < perOrder.size(); ++o) {
    // Order keys are sparse: 8 used of every 32.
    const int32_t orderkey = int32_t(o / 8 * 32 + o % 8 + 1);
    const int32_t orderdate = int32_t(rng.Between(firstDay, lastOrderDay));
    // One entry per order, in key order; Tables picks the dates up again by position.
    orderDates.push_back(orderdate);
    for (int n = 1; n <= perOrder[o]; ++n) {
      Line l;
      l.orderkey = orderkey;
      l.linenumber = n;
      l.partkey = int32_t(rng.Between(1, parts));
      l.suppkey = int32_t(rng.Between(1, suppliers));
      l.quantity = double(rng.Between(1, 50));
      // The unit price in cents, by the same formula as p_retailprice in Tables, so a line costs
      // its quantity times the part's retail price. Part 1234 gives 90,000 + 123 + 23,400 =
      // 113,523 cents, or 1135.23.
      const int64_t cents = 90000 + (l.partkey / 10) % 20001 + 100 * (l.partkey % 1000);
      l.extendedprice = double(int64_t(l.quantity) * cents) / 100.0;
      // A whole number divided once by 100 gives the double closest to the decimal, so 5 becomes
      // the same double as the C++ literal 0.05. Adding up steps of 0.01 would drift away from it.
      l.discount = double(rng.Between(0, 10)) / 100.0;
      l.tax = double(rng.Between(0, 8)) / 100.0;
      // The receipt is at least one day after shipping. The commit date is drawn on its own and
      // may fall before or after both, which gives q12_join_case something to filter.
      l.shipdate = orderdate + int32_t(rng.Between(1, 121));
      l.commitdate = orderdate + int32_t(rng.Between(30, 90));
      l.receiptdate = l.shipdate + int32_t(rng.Between(1, 30));
      // The extra draw happens only for lines received by the current day, so the number of draws
      // per line varies. A line shipped after that day is also received after it, so status 'O'
      // comes only with flag 'N'.
      l.returnflag = l.receiptdate <= current ? (rng.Next() % 2 ? 'R' : 'A') : 'N';
      l.linestatus = l.shipdate > current ? 'O' : 'F';
      l.shipinstruct = kInstructions[rng.Next() % 4];
      l.shipmode = kModes[rng.Next() % 7];
      // At most 43 characters, within the 44 that l_comment is declared with.
      l.comment.resize(size_t(rng.Between(10, 43)));
      for (char& c : l.comment) c = kWords[rng.Next() % 27];
      out.push_back(std::move(l));
    }
  }
  return out;
}

// --- the tables ------------------------------------------------------------------------------------

enum class Kind { Int, Double, Date, Text };

// One column's values: integers and dates (days since 1970-01-01) in ints,
// decimals in doubles, texts in texts.
struct Column {
  std::string name;
  Kind kind;
  int length;  // texts: the VARCHAR's length
  // Only the vector that matches `kind` is filled, one entry per row, so the row number is the
  // index into it.
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  std::vector<std::string> texts;
};

// Values are held by column, and both engines are loaded from the same object. `rows` is raised by
// RowWriter when a row is complete, so it agrees with the length of every column's vector.
struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<std::string> key;
  size_t rows = 0;

  // The columns as "name:kind" pairs, a text's length after a second colon.
  Table(std::string tableName, std::initializer_list<const char*> spec, std::vector<std::string> primaryKey)
      : name(std::move(tableName)), key(std::move(primaryKey)) {
    for (const char* item : spec) {
      const std::string s = item;
      const size_t colon = s.find(':');
      // For "r_name:s:25" the colon is at 6, so the name is the first 6 characters, the kind
      // letter is at 7 and the length starts at 6 + 3 = 9.
      Column c{s.substr(0, colon), Kind::Int, 0, {}, {}, {}};
      const char k = s[colon + 1];
      // A letter other than i, d or t makes the column a text, and a text needs the length part.
      c.kind = k == 'i' ? Kind::Int : k == 'd' ? Kind::Double : k == 't' ? Kind::Date : Kind::Text;
      if (c.kind == Kind::Text) c.length = std::atoi(s.c_str() + colon + 3);
      columns.push_back(std::move(c));
    }
  }

  // CREATE TABLE of either side: ours INT, DOUBLE PRECISION, DATE and
  // VARCHAR(n); the peer's dates are texts.
  std::string Ddl(bool peer) const {
    std::string sql = "CREATE TABLE " + name + " (";
    for (const Column& c : columns) {
      sql += c.name;
      switch (c.kind) {
        case Kind::Int: sql += peer ? " INTEGER, " : " INT, "; break;
        case Kind::Double: sql += " DOUBLE PRECISION, "; break;
        case Kind::Date: sql += peer ? " TEXT, " : " DATE, "; break;
        case Kind::Text: sql += " VARCHAR(" + std::to_string(c.length) + "), "; break;
      }
    }
    // Each column ends with a comma and a space, so the key clause can follow directly. The two
    // closing brackets end the key list and the column list.
    sql += "PRIMARY KEY (";
    for (size_t i = 0; i < key.size(); ++i) sql += (i ? ", " : "") + key[i];
    return sql + "))";
  }
};

// Appends one row, its values in column order.
class RowWriter {
 public:
  explicit RowWriter(Table& t) : t_(t) {}
  // A writer is used as a temporary, one per row, so this runs at the end of the statement that
  // wrote the row. A row with too few values stops the program here and is never counted.
  ~RowWriter() {
    if (next_ != t_.columns.size()) std::abort();
    ++t_.rows;
  }
  // The value goes into the column that Put returns, and the comma then yields the writer itself
  // so that calls can be chained.
  RowWriter& I(int64_t v) { return Put(Kind::Int).ints.push_back(v), *this; }
  RowWriter& D(double v) { return Put(Kind::Double).doubles.push_back(v), *this; }
  RowWriter& Day(int32_t v) { return Put(Kind::Date).ints.push_back(v), *this; }
  RowWriter& S(std::string v) {
    Column& c = Put(Kind::Text);
    // The length is checked in bytes. A text longer than its column was declared stops the program
    // before either engine gets to see it.
    if (v.size() > size_t(c.length)) std::abort();
    c.texts.push_back(std::move(v));
    return *this;
  }

 private:
  // Checks the kind of the next column and steps past it. Values must therefore come in exactly
  // the order of the table's spec; a value of the wrong kind or one too many aborts.
  Column& Put(Kind kind) {
    if (next_ >= t_.columns.size() || t_.columns[next_].kind != kind) std::abort();
    return t_.columns[next_++];
  }
  Table& t_;
  size_t next_ = 0;
};

// The other tables' own draws, so that the order lines' stay as they are.
struct Mt {
  // The standard fixes this engine's output for a given seed. Taking the remainder directly,
  // without a library distribution, keeps the numbers the same across standard libraries.
  std::mt19937_64 g;
  int64_t Between(int64_t low, int64_t high) { return low + int64_t(g() % uint64_t(high - low + 1)); }
  // N is deduced from the array, so a list can grow without a count to keep in step, though a
  // longer list changes what the same draws pick.
  template <size_t N>
  const char* Pick(const char* const (&list)[N]) {
    return list[g() % N];
  }
};

// No word may be shorter than the 3 letters that Comment reckons with. "special" and "requests"
// have to stay in the list for the NOT LIKE pattern of q13_leftjoin_group to exclude any order.
const char* const kCommentWords[] = {
    "furiously", "slyly",     "carefully",  "blithely",    "quickly",      "fluffily",  "ironic",      "final",
    "regular",   "express",   "pending",    "bold",        "even",         "silent",    "unusual",     "special",
    "requests",  "deposits",  "accounts",   "packages",    "instructions", "pinto",     "beans",       "foxes",
    "ideas",     "excuses",   "platelets",  "asymptotes",  "courts",       "dolphins",  "multipliers", "sauternes",
    "warthogs",  "frets",     "dinos",      "attainments", "somas",        "tithes",    "braids",      "theodolites",
    "sleep",     "wake",      "are",        "haggle",      "nag",          "use",       "boost",       "affix",
    "detect",    "integrate", "cajole",     "among",       "above",        "after",     "across",      "against",
    "along",     "about",     "the",        "careful",     "quiet",        "dogged",    "daring",      "thin"};
static_assert(std::size(kCommentWords) == 64);

// 3 to 8 words of the list in at most `length` characters: fewer words
// where 8 could not fit even as the shortest, each word drawn again until it
// leaves room for the words still to come.
std::string Comment(Mt& mt, int length) {
  constexpr size_t kShortest = 3;  // "the", "are", "nag", "use"
  // n words of 3 letters with spaces between them take 4n - 1 characters, so at most (length + 1)
  // / 4 fit. For the 23 characters of p_comment that is 6 words: 18 letters and 5 spaces.
  const size_t words = size_t(std::min<int64_t>(mt.Between(3, 8), (length + 1) / int64_t(kShortest + 1)));
  std::string text;
  for (size_t i = 0; i < words; ++i) {
    // What is left after the text so far, the space before this word, and 4 characters for each
    // word still to come. With length 23 and 6 words the first gets 23 - 5 * 4 = 3. The room never
    // drops below 3, so the redrawing below ends once a short enough word turns up.
    const size_t room = size_t(length) - text.size() - (text.empty() ? 0 : 1) - (words - i - 1) * (kShortest + 1);
    std::string word = mt.Pick(kCommentWords);
    while (word.size() > room) word = mt.Pick(kCommentWords);
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// `low` to `high` characters of [a-z0-9].
std::string Letters(Mt& mt, int low, int high) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string text(size_t(mt.Between(low, high)), ' ');
  // 36 counts the letters and digits and leaves out the terminating zero of the array.
  for (char& c : text) c = kChars[mt.g() % 36];
  return text;
}

std::string Numbered(const char* prefix, int64_t n) {
  char text[40];
  // The number is padded to 9 digits: supplier 1 becomes "supplier000000001". "Clerk#" with its 9
  // digits fills the 15 characters of o_clerk exactly.
  std::snprintf(text, sizeof text, "%s%09" PRId64, prefix, n);
  return text;
}

std::string Phone(Mt& mt, int64_t nation) {
  char text[40];
  // The first group is the nation key plus 10, so 10 to 34 and two digits wide for every nation.
  // With the other groups and the dashes the text has 15 characters, the full length of the phone
  // columns.
  std::snprintf(text, sizeof text, "%02d-%03d-%03d-%04d", int(nation + 10), int(mt.Between(100, 999)),
                int(mt.Between(100, 999)), int(mt.Between(1000, 9999)));
  return text;
}

double Cents(int64_t cents) { return double(cents) / 100.0; }

// Every table of the schema at scale `sf`, lineitem from `lines`, the others
// from their own generator; every key a line holds exists.
std::vector<Table> Tables(double sf, const std::vector<Line>& lines, const std::vector<int32_t>& orderDates) {
  static const char* const kRegions[] = {"AFRICA", "AMERICA", "ASIA", "EUROPE", "MIDDLE EAST"};
  // The position in the list is the nation's key and `region` the position in kRegions, so
  // reordering either list changes the keys. Five entries belong to region 2, ASIA, hence q5_join6
  // returns at most five rows.
  static const struct {
    const char* name;
    int region;
  } kNations[] = {{"ALGERIA", 0},      {"ARGENTINA", 1}, {"BRAZIL", 1},       {"CANADA", 1},  {"EGYPT", 4},
                  {"ETHIOPIA", 0},     {"FRANCE", 3},    {"GERMANY", 3},      {"INDIA", 2},   {"INDONESIA", 2},
                  {"IRAN", 4},         {"IRAQ", 4},      {"JAPAN", 2},        {"JORDAN", 4},  {"KENYA", 0},
                  {"MOROCCO", 0},      {"MOZAMBIQUE", 0}, {"PERU", 1},        {"CHINA", 2},   {"ROMANIA", 3},
                  {"SAUDI ARABIA", 4}, {"VIETNAM", 2},   {"RUSSIA", 3},       {"UNITED KINGDOM", 3}, {"UNITED STATES", 1}};
  static const char* const kSegments[] = {"AUTOMOBILE", "BUILDING", "FURNITURE", "MACHINERY", "HOUSEHOLD"};
  static const char* const kPriorities[] = {"1-URGENT", "2-HIGH", "3-MEDIUM", "4-NOT SPECIFIED", "5-LOW"};
  static const char* const kTypes1[] = {"STANDARD", "SMALL", "MEDIUM", "LARGE", "ECONOMY", "PROMO"};
  static const char* const kTypes2[] = {"ANODIZED", "BURNISHED", "PLATED", "POLISHED", "BRUSHED"};
  static const char* const kTypes3[] = {"TIN", "NICKEL", "BRASS", "STEEL", "COPPER"};
  static const char* const kContainers1[] = {"SM", "LG", "MED", "JUMBO", "WRAP"};
  static const char* const kContainers2[] = {"CASE", "BOX", "BAG", "JAR", "PKG", "PACK", "CAN", "DRUM"};
  // The entries must differ from each other: the part names below tell colours apart by their
  // pointers into this list.
  static const char* const kColors[] = {
      "almond",    "antique",   "aquamarine", "azure",    "beige",     "bisque",    "black",     "blanched",
      "blue",      "blush",     "brown",      "burlywood", "burnished", "chartreuse", "chiffon",  "chocolate",
      "coral",     "cornflower", "cornsilk",  "cream",    "cyan",      "dark",      "deep",      "dim",
      "dodger",    "drab",      "firebrick",  "floral",   "forest",    "frosted",   "gainsboro", "ghost",
      "goldenrod", "green",     "grey",       "honeydew", "hot",       "indian",    "ivory",     "khaki",
      "lace",      "lavender",  "lawn",       "lemon",    "light",     "lime",      "linen",     "magenta",
      "maroon",    "medium",    "metallic",   "midnight", "mint",      "misty",     "moccasin",  "navajo",
      "navy",      "olive",     "orange",     "orchid",   "pale",      "papaya",    "peach",     "peru",
      "pink",      "plum",      "powder",     "puff",     "purple",    "red",       "rose",      "rosy",
      "royal",     "saddle",    "salmon",     "sandy",    "seashell",  "sienna",    "sky",       "slate",
      "smoke",     "snow",      "spring",     "steel",    "tan",       "thistle",   "tomato",    "turquoise",
      "violet",    "wheat",     "white",      "yellow"};
  static_assert(std::size(kColors) == 92);

  Mt mt{std::mt19937_64(kSeed + 1)};
  const int64_t suppliers = std::max<int64_t>(1, std::llround(10000 * sf));
  // At least 3 customers, so that the customer draw for the orders has a valid range even at the
  // smallest scale: with 3 it runs from 0 to 1 and gives customers 1 and 2.
  const int64_t customers = std::max<int64_t>(3, std::llround(150000 * sf));
  const int64_t parts = std::max<int64_t>(1, std::llround(200000 * sf));
  const int64_t clerks = std::max<int64_t>(1, std::llround(1000 * sf));
  std::vector<Table> tables;

  Table region("region", {"r_regionkey:i", "r_name:s:25", "r_comment:s:152"}, {"r_regionkey"});
  // One statement is one row; the temporary writer is destroyed at the semicolon and counts it.
  for (int r = 0; r < 5; ++r) RowWriter(region).I(r).S(kRegions[r]).S(Comment(mt, 152));
  tables.push_back(std::move(region));

  Table nation("nation", {"n_nationkey:i", "n_name:s:25", "n_regionkey:i", "n_comment:s:152"}, {"n_nationkey"});
  for (int n = 0; n < 25; ++n) RowWriter(nation).I(n).S(kNations[n].name).I(kNations[n].region).S(Comment(mt, 152));
  tables.push_back(std::move(nation));

  Table supplier("supplier", {"s_suppkey:i", "s_name:s:25", "s_address:s:40", "s_nationkey:i", "s_phone:s:15",
                              "s_acctbal:d", "s_comment:s:101"},
                 {"s_suppkey"});
  for (int64_t s = 1; s <= suppliers; ++s) {
    // Drawn into a variable because it is used twice, as the supplier's nation key and for the
    // first group of the phone number.
    const int64_t n = mt.Between(0, 24);
    RowWriter(supplier).I(s).S(Numbered("supplier", s)).S(Letters(mt, 10, 40)).I(n).S(Phone(mt, n))
        .D(Cents(mt.Between(-99999, 999999))).S(Comment(mt, 101));
  }
  tables.push_back(std::move(supplier));

  Table customer("customer", {"c_custkey:i", "c_name:s:25", "c_address:s:40", "c_nationkey:i", "c_phone:s:15",
                              "c_acctbal:d", "c_mktsegment:s:10", "c_comment:s:117"},
                 {"c_custkey"});
  for (int64_t c = 1; c <= customers; ++c) {
    const int64_t n = mt.Between(0, 24);
    RowWriter(customer).I(c).S(Numbered("customer", c)).S(Letters(mt, 10, 40)).I(n).S(Phone(mt, n))
        .D(Cents(mt.Between(-99999, 999999))).S(mt.Pick(kSegments)).S(Comment(mt, 117));
  }
  tables.push_back(std::move(customer));

  Table part("part", {"p_partkey:i", "p_name:s:55", "p_mfgr:s:25", "p_brand:s:10", "p_type:s:25", "p_size:i",
                      "p_container:s:10", "p_retailprice:d", "p_comment:s:23"},
             {"p_partkey"});
  // Filled in the same loop as part, so the draws of the two tables are interleaved in one stream;
  // splitting the loop would change the data of both.
  Table partsupp("partsupp", {"ps_partkey:i", "ps_suppkey:i", "ps_availqty:i", "ps_supplycost:d", "ps_comment:s:199"},
                 {"ps_partkey", "ps_suppkey"});
  for (int64_t p = 1; p <= parts; ++p) {
    // Five different colours.
    std::vector<const char*> colors;
    while (colors.size() < 5) {
      const char* c = mt.Pick(kColors);
      // Compares pointers, not letters, which is enough as each one comes out of kColors. The name
      // fits its 55 characters: the longest choice is three colours of 10 letters, two of 9 and
      // four spaces, 52 in all.
      if (std::find(colors.begin(), colors.end(), c) == colors.end()) colors.push_back(c);
    }
    std::string name;
    for (const char* c : colors) name += (name.empty() ? "" : " ") + std::string(c);
    // The manufacturer's digit is also the first digit of the brand, so a brand belongs to one
    // manufacturer: manufacturer 3 has Brand#31 to Brand#35.
    const int64_t m = mt.Between(1, 5);
    // The longest type, "STANDARD BURNISHED COPPER", takes all 25 characters of p_type; a longer
    // word in these lists would make the writer abort.
    const std::string type = std::string(mt.Pick(kTypes1)) + " " + mt.Pick(kTypes2) + " " + mt.Pick(kTypes3);
    const int64_t size = mt.Between(1, 50);
    const std::string container = std::string(mt.Pick(kContainers1)) + " " + mt.Pick(kContainers2);
    RowWriter(part).I(p).S(std::move(name)).S("Manufacturer#" + std::to_string(m))
        .S("Brand#" + std::to_string(m) + std::to_string(mt.Between(1, 5))).S(type).I(size).S(container)
        .D(Cents(90000 + (p / 10) % 20001 + 100 * (p % 1000))).S(Comment(mt, 23));
    // Four suppliers a part, spread over the suppliers.
    std::vector<int64_t> taken;
    for (int64_t i = 0; i < 4; ++i) {
      // With 1,000 suppliers, part 1 gets (1 + i * 250) % 1000 + 1, that is 2, 252, 502 and 752.
      // The term (p - 1) / suppliers widens the step after each full round of parts, so later
      // parts combine suppliers differently.
      int64_t s = (p + i * (suppliers / 4 + (p - 1) / suppliers)) % suppliers + 1;
      // Below 4 suppliers the formula repeats a key; the next free one stands in.
      for (int64_t step = 0; step < suppliers && std::find(taken.begin(), taken.end(), s) != taken.end(); ++step)
        s = s % suppliers + 1;
      // Still taken after the search means that every supplier already has this part. At S =
      // 0.0001 there is one supplier, so a part gets a single row instead of a repeated primary
      // key.
      if (std::find(taken.begin(), taken.end(), s) != taken.end()) break;
      taken.push_back(s);
      RowWriter(partsupp).I(p).I(s).I(mt.Between(1, 9999)).D(Cents(mt.Between(100, 100000))).S(Comment(mt, 199));
    }
  }
  tables.push_back(std::move(part));
  tables.push_back(std::move(partsupp));

  Table orders("orders", {"o_orderkey:i", "o_custkey:i", "o_orderstatus:s:1", "o_totalprice:d", "o_orderdate:t",
                          "o_orderpriority:s:15", "o_clerk:s:15", "o_shippriority:i", "o_comment:s:79"},
               {"o_orderkey"});
  Table lineitem("lineitem", {"l_orderkey:i", "l_partkey:i", "l_suppkey:i", "l_linenumber:i", "l_quantity:d",
                              "l_extendedprice:d", "l_discount:d", "l_tax:d", "l_returnflag:s:1", "l_linestatus:s:1",
                              "l_shipdate:t", "l_commitdate:t", "l_receiptdate:t", "l_shipinstruct:s:25",
                              "l_shipmode:s:10", "l_comment:s:44"},
                 {"l_orderkey", "l_linenumber"});
  // Counts the orders alongside the lines. Every order has at least one line and its lines stand
  // together, so the n-th group of equal keys is the n-th entry of orderDates. An order without
  // lines would shift all the dates after it.
  size_t order = 0;
  for (size_t i = 0; i < lines.size(); ++order) {
    const size_t first = i;
    double total = 0;
    bool allF = true, allO = true;
    for (; i < lines.size() && lines[i].orderkey == lines[first].orderkey; ++i) {
      const Line& l = lines[i];
      // The line's price with tax added and the discount taken off; the sum is rounded to whole
      // cents when the order's row is written.
      total += l.extendedprice * (1 + l.tax) * (1 - l.discount);
      allF = allF && l.linestatus == 'F';
      allO = allO && l.linestatus == 'O';
      RowWriter(lineitem).I(l.orderkey).I(l.partkey).I(l.suppkey).I(l.linenumber).D(l.quantity).D(l.extendedprice)
          .D(l.discount).D(l.tax).S(std::string(1, l.returnflag)).S(std::string(1, l.linestatus)).Day(l.shipdate)
          .Day(l.commitdate).Day(l.receiptdate).S(l.shipinstruct).S(l.shipmode).S(l.comment);
    }
    // Never a multiple of 3: a third of the customers place no order.
    const int64_t k = mt.Between(0, customers - customers / 3 - 1);
    // Spreads k over the keys that 3 does not divide: 0, 1, 2, 3 become 1, 2, 4, 5. With 15,000
    // customers k ends at 9,999, which gives 4,999 * 3 + 1 + 1 = 14,999, still an existing
    // customer.
    const int64_t custkey = k / 2 * 3 + k % 2 + 1;
    // F when every line is F, O when every line is O, and P for a mixture. An order has at least
    // one line, so the two flags cannot both be true.
    RowWriter(orders).I(lines[first].orderkey).I(custkey).S(allF ? "F" : allO ? "O" : "P")
        .D(std::round(total * 100) / 100).Day(orderDates.at(order)).S(mt.Pick(kPriorities))
        .S(Numbered("Clerk#", mt.Between(1, clerks))).I(0).S(Comment(mt, 79));
  }
  tables.push_back(std::move(orders));
  tables.push_back(std::move(lineitem));
  return tables;
}

// --- results -------------------------------------------------------------------------------------

// A result's rows as text lines, sorted, digested (FNV-1a over the lines).
struct Rows {
  std::vector<std::string> lines;
  uint64_t Digest() {
    // Sorts in place, so the rows compare as a collection and the order in which a side returned
    // them does not count. main's report of the first difference relies on the lines being sorted
    // by this call.
    std::sort(lines.begin(), lines.end());
    uint64_t h = 1469598103934665603ull;
    for (const std::string& l : lines) {
      for (unsigned char c : l) h = (h ^ c) * 1099511628211ull;
      // The line end goes into the digest too; without it the rows "ab", "c" and "a", "bc" would
      // give the same value.
      h = (h ^ '\n') * 1099511628211ull;
    }
    return h;
  }
};

std::string DoubleText(double v) {
  char text[40];
  // Sums added up in a different order differ in their last bits; nine digits hide that, and 0.1 +
  // 0.2 prints as 0.3. A whole value prints without a decimal point, so 2.0 reads the same as the
  // integer 2.
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// Zero means success. Any other code becomes an exception that carries the engine's pending error
// text, so a result with its own meaning, such as the time-out, has to be handled before this is
// called.
void Check(int32_t r, const char* what) {
  if (r != 0)
    throw std::runtime_error(std::string(what) + ": error " + std::to_string(r) + " " +
                             qr::EqrBaseException::GetPendingError().second);
}

// A run's time, or the statement stopped at the cap.
constexpr double kTimedOut = -1;

// --- ours ------------------------------------------------------------------------------------------

class Ours {
 public:
  Ours(const fs::path& dir, const std::vector<Table>& tables) {
    qr::qrStartTimeoutHandling();
    engine_ = qr::create<qr::TqrServerEngine>(nullptr);
    engine_->SetName("BenchSql");
    engine_->SetMaxRAM(int32_t(kCacheMb));
    // The SQL engine is attached before the server engine is started, and the session and database
    // are opened only after the start. The tables are loaded last, through that database.
    sql_ = qr::qrAttachSqlEngine(*engine_);
    engine_->ChangeState(qr::qrcsStarted);
    Check(engine_->SessionOpen(session_, "", "", "", 10000), "session");
    Check(session_->DatabaseOpen(database_, "Path", dir.string(), nullptr, qr::omReadWrite, qr::smShared, 10000),
          "database");
    for (const Table& t : tables) Load(t);
  }
  ~Ours() {
    // Taken down in order: the session, then the engine, set inactive before it is freed, then the
    // SQL engine that was attached to it. Timeout handling was started first and stops last.
    if (session_) qr::TqrAbstractServerObject::SafeFree(session_);
    if (engine_) {
      engine_->ChangeState(qr::qrcsInactive);
      qr::free(engine_);
    }
    sql_.reset();
    qr::qrStopTimeoutHandling();
  }

  // The statement prepared and run; every row read (the timed part), then
  // made text (untimed).  kTimedOut when the engine stopped it at `capMs`.
  double Run(const std::string& sql, Rows& rows, uint32_t capMs) {
    rows.lines.clear();
    const auto start = std::chrono::steady_clock::now();
    // Allocating the statement falls inside the timed part, as preparing does. It is freed on
    // every way out of the method, after the clock has been read.
    Statement statement(*database_, capMs);
    int32_t r = statement->Prepare(0, qr::qrUtf8ToWide(sql), statement.reply.get());
    qr::TqrAbstractCursor* cursor = nullptr;
    if (r == 0) r = Exec(statement, cursor);
    // Tested ahead of Check, which would turn the time-out into an exception and end the whole
    // run. The same test follows the fetch, since the cap can also strike while rows are read.
    if (r == qr::qrErrTimeout) return kTimedOut;
    Check(r, sql.c_str());
    Fetched fetched;
    r = Fetch(cursor, fetched);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The records are turned into text after the clock has stopped but before the cursor is freed,
    // because the field descriptions come from the cursor's dictionary.
    if (r == 0) fetched.AppendText(rows);
    qr::TqrAbstractServerObject::SafeFree(cursor);
    if (r == qr::qrErrTimeout) return kTimedOut;
    Check(r, sql.c_str());
    return ms;
  }

  // `sql` with one integer parameter prepared once and run for every key.
  double RunEach(const std::string& sql, const std::vector<int32_t>& keys, Rows& rows, uint32_t capMs) {
    rows.lines.clear();
    const auto start = std::chrono::steady_clock::now();
    Statement statement(*database_, capMs);
    Check(statement->Prepare(0, qr::qrUtf8ToWide(sql), statement.reply.get()), sql.c_str());
    std::vector<Fetched> results(keys.size());
    // The first result's cursor stays open: its fields describe every result.
    qr::TqrAbstractCursor* first = nullptr;
    // Holds a reference to `first`, so it frees whichever cursor is stored there later, also when
    // an exception or a time-out leaves the loop. Being declared after the statement, it runs
    // before the statement is freed.
    struct Closer {
      qr::TqrAbstractCursor*& c;
      ~Closer() {
        if (c) qr::TqrAbstractServerObject::SafeFree(c);
      }
    } closer{first};
    for (size_t i = 0; i < keys.size(); ++i) {
      qr::TqrSqlParamList params(1);
      params[0].ParamType = 1;
      // The value is passed as the 4 raw bytes of the key, so the type, the size and the copied
      // length must agree.
      params[0].DataType = static_cast<uint8_t>(FT::qrtInt32);
      params[0].Value.resize(4);
      std::memcpy(params[0].Value.data(), &keys[i], 4);
      // One reply stream serves all calls on the statement, so it is emptied before each use; Exec
      // empties it again for itself.
      statement.reply->SetSize(0);
      int32_t r = statement->SetParams(params, statement.reply.get());
      qr::TqrAbstractCursor* cursor = nullptr;
      if (r == 0) r = Exec(statement, cursor);
      if (r == 0) r = Fetch(cursor, results[i]);
      // The first cursor is kept even if its run failed, and the guard above frees it then. Later
      // cursors are freed at once, so that thousands of them do not stay open.
      if (cursor && !first) first = cursor;
      else if (cursor) qr::TqrAbstractServerObject::SafeFree(cursor);
      if (r == qr::qrErrTimeout) return kTimedOut;
      Check(r, sql.c_str());
      // The cap holds for all the runs together.
      if (capMs && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(capMs)) return kTimedOut;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (Fetched& f : results) {
      // The cursors of the later results are gone, and the field pointers taken from them must not
      // be used. The same prepared statement produced all the results, so the first one's fields
      // fit them.
      f.fields = results[0].fields;
      f.AppendText(rows);
    }
    return ms;
  }

 private:
  struct Statement {
    qr::TqrAbstractStatement* st = nullptr;
    qrOwned<qr::TqrMemoryStream> reply{qr::create<qr::TqrMemoryStream>()};
    Statement(qr::TqrAbstractDatabase& database, uint32_t timeoutMs) {
      // On failure this throws out of the constructor, so the destructor does not run and nothing
      // is freed.
      Check(database.StatementAlloc(st, timeoutMs), "statement");
    }
    ~Statement() { qr::TqrAbstractServerObject::SafeFree(st); }
    qr::TqrAbstractStatement* operator->() const { return st; }
  };

  // A result's records as read, with the fields that describe them.
  struct Fetched {
    qr::TqrFieldsDescriptor* fields = nullptr;
    // The records lie end to end in one buffer: record i starts at byte i * length, and the buffer
    // holds count * length bytes.
    size_t length = 0, count = 0;
    std::vector<uint8_t> records;

    void AppendText(Rows& rows) const {
      qr::Variant value;
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* rec = records.data() + i * length;
        std::string line;
        // A flag is used instead of the field number because hidden fields are skipped: if field 0
        // is hidden, the line must still not begin with a separator.
        bool first = true;
        for (int32_t f = 0; f < fields->Count(); ++f) {
          qr::TqrFieldDescriptor* field = fields->GetField(f);
          if (field->GetHidden()) continue;
          if (!first) line += '|';
          first = false;
          fields->GetFieldAsVariant(rec, f, value);
          const qr::TqrFieldCategory category = qr::qrFieldCategory(field->FieldType());
          // The texts have to match those of Peer::Result::AppendText. NULL is tested first, ahead
          // of any conversion. Dates lose the offset of 25,569 that Load added: 34,335 becomes day
          // 8,766 and prints as 1994-01-01.
          if (value.IsNull()) line += "NULL";
          else if (category == qr::TqrFieldCategory::String) line += value.AsString();
          else if (category == qr::TqrFieldCategory::Integer) line += std::to_string(value.AsInt64());
          else if (field->FieldType() == FT::qrtDate) line += IsoDate(int32_t(std::llround(value.AsDouble() - 25569.0)));
          else line += DoubleText(value.AsDouble());
        }
        rows.lines.push_back(std::move(line));
      }
    }
  };

  int32_t Exec(Statement& statement, qr::TqrAbstractCursor*& cursor) {
    statement.reply->SetSize(0);
    const int32_t r = statement->Exec(&cursor, qr::omReadOnly, statement.reply.get());
    // Success without a cursor becomes -1, so callers that see 0 can fetch without testing for
    // null, and Check reports the other case as an error.
    return r == 0 && cursor == nullptr ? -1 : r;
  }

  static int32_t Fetch(qr::TqrAbstractCursor* cursor, Fetched& out) {
    out.fields = cursor->GetDictionary()->GetFieldsDescriptor();
    out.length = size_t(out.fields->GetRecordLength());
    std::vector<uint8_t> record(out.length);
    int32_t r;
    // The engine writes each record into the same buffer, so it is copied out before the next
    // call. Any result but 0 ends the loop.
    while ((r = cursor->RecordGetNext(qr::qrltNoLock, record.data())) == 0) {
      out.records.insert(out.records.end(), record.begin(), record.end());
      ++out.count;
    }
    // Reaching the end of the table is the normal finish and becomes 0; other codes, the time-out
    // among them, go back to the caller.
    return r == qr::qrErrEndOfTable ? 0 : r;
  }

  void Execute(const std::string& sql) {
    Statement statement(*database_, 0);
    int32_t r = statement->Prepare(0, qr::qrUtf8ToWide(sql), statement.reply.get());
    qr::TqrAbstractCursor* cursor = nullptr;
    // Calls the statement directly, since the Exec helper would report a missing cursor as an
    // error, and a CREATE TABLE need not return one. A cursor that does come back is freed before
    // Check can throw.
    if (r == 0) r = statement->Exec(&cursor, qr::omReadOnly, statement.reply.get());
    if (cursor) qr::TqrAbstractServerObject::SafeFree(cursor);
    Check(r, sql.c_str());
  }

  void Load(const Table& t) {
    Execute(t.Ddl(false));
    qr::TqrAbstractCursor* cursor = nullptr;
    Check(database_->CursorOpen(cursor, t.name, "", qr::omReadWrite, qr::smShared, 10000, false), "cursor");
    qr::TqrFieldsDescriptor& fields = *cursor->GetDictionary()->GetFieldsDescriptor();
    // number[i] is the engine's field number for column i, found by name, so the engine may order
    // its fields differently. A name not found leaves the list short, and the test below stops the
    // load before values could land in wrong fields.
    std::vector<int32_t> number;
    for (const Column& c : t.columns)
      for (int32_t f = 0; f < fields.Count(); ++f)
        if (fields.GetField(f)->GetName() == c.name) number.push_back(f);
    if (number.size() != t.columns.size()) throw std::runtime_error("load: the fields of " + t.name);
    std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
    // The rows of a table go in under one transaction, so there is one commit for the table and
    // not one per row.
    Check(database_->TransactionStart(false, false), "start");
    for (size_t row = 0; row < t.rows; ++row) {
      // The same buffer serves all rows, so it is initialised anew before the next row's fields
      // are set.
      fields.InitRecord(record.data());
      for (size_t i = 0; i < t.columns.size(); ++i) {
        const Column& c = t.columns[i];
        qr::Variant v;
        switch (c.kind) {
          case Kind::Int: v = qr::Variant(int32_t(c.ints[row])); break;
          case Kind::Double: v = qr::Variant(c.doubles[row]); break;
          // 1899-12-30, the day the engine's dates count from, is day -25569.
          case Kind::Date: v = qr::Variant::FromDateTime(double(c.ints[row]) + 25569.0); break;
          case Kind::Text: v = qr::Variant(c.texts[row]); break;
        }
        fields.SetFieldFromVariant(record.data(), number[i], v);
      }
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
  Peer(const fs::path& file, const std::vector<Table>& tables) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("peer: cannot open");
    // A negative cache_size counts in KiB, a positive one in pages. 256 * 1024 gives -262144, the
    // same 256 MB that our engine is allowed.
    Exec("PRAGMA cache_size=-" + std::to_string(kCacheMb * 1024));
    for (const Table& t : tables) Load(t);
  }
  ~Peer() { sqlite3_close(db_); }

  double Run(const std::string& sql, Rows& rows) {
    rows.lines.clear();
    // The clock starts before the statement is prepared and stops before the rows become text, the
    // same stretch that Ours::Run measures.
    const auto start = std::chrono::steady_clock::now();
    Statement st(*this, sql);
    Result result;
    result.Step(st.st);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    result.AppendText(rows);
    return ms;
  }

  double RunEach(const std::string& sql, const std::vector<int32_t>& keys, Rows& rows) {
    rows.lines.clear();
    const auto start = std::chrono::steady_clock::now();
    Statement st(*this, sql);
    std::vector<Result> results(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      // SQLite numbers its parameters from 1.
      sqlite3_bind_int(st.st, 1, keys[i]);
      results[i].Step(st.st);
      // Without the reset the next bind on this statement would be refused, and the old key would
      // stay in place.
      sqlite3_reset(st.st);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (const Result& r : results) r.AppendText(rows);
    return ms;
  }

 private:
  struct Statement {
    sqlite3_stmt* st = nullptr;
    Statement(Peer& peer, const std::string& sql) {
      // The length -1 makes SQLite read up to the terminating zero. A failed prepare leaves `st`
      // null and throws from the constructor, so there is nothing to finalize.
      if (sqlite3_prepare_v2(peer.db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("peer: ") + sqlite3_errmsg(peer.db_));
    }
    ~Statement() { sqlite3_finalize(st); }
  };

  struct Cell {
    // SQLite gives each value a type of its own, whatever the column was declared as. The type is
    // therefore kept per cell and tells which of the other members holds the value.
    int type;
    int64_t i;
    double d;
    std::string s;
  };

  struct Result {
    int columns = 0;
    size_t count = 0;
    std::vector<Cell> cells;

    void Step(sqlite3_stmt* st) {
      columns = sqlite3_column_count(st);
      int r;
      while ((r = sqlite3_step(st)) == SQLITE_ROW) {
        for (int c = 0; c < columns; ++c) {
          // The type is asked for before the value, because reading a column can convert it and
          // the type is undefined after that. Texts are copied into the cell, as SQLite's pointer
          // is good only until the next step.
          Cell cell{sqlite3_column_type(st, c), 0, 0, {}};
          if (cell.type == SQLITE_INTEGER) cell.i = sqlite3_column_int64(st, c);
          else if (cell.type == SQLITE_FLOAT) cell.d = sqlite3_column_double(st, c);
          else if (cell.type == SQLITE_TEXT) cell.s = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          cells.push_back(std::move(cell));
        }
        ++count;
      }
      // The loop ends on anything but a row; only SQLITE_DONE means that the result is complete.
      if (r != SQLITE_DONE) throw std::runtime_error(std::string("peer: step ") + std::to_string(r));
    }

    void AppendText(Rows& rows) const {
      for (size_t i = 0; i < count; ++i) {
        std::string line;
        for (int c = 0; c < columns; ++c) {
          // Cells are stored row after row: with 3 columns, column 1 of row 2 is cell 2 * 3 + 1 =
          // 7.
          const Cell& cell = cells[i * size_t(columns) + size_t(c)];
          if (c > 0) line += '|';
          if (cell.type == SQLITE_INTEGER) line += std::to_string(cell.i);
          else if (cell.type == SQLITE_FLOAT) line += DoubleText(cell.d);
          else if (cell.type == SQLITE_TEXT) line += cell.s;
          else line += "NULL";
        }
        rows.lines.push_back(std::move(line));
      }
    }
  };

  void Load(const Table& t) {
    Exec(t.Ddl(true));
    // One transaction around all the inserts; otherwise each row would be committed, and written
    // to disk, by itself.
    Exec("BEGIN");
    std::string sql = "INSERT INTO " + t.name + " VALUES (";
    // Builds one placeholder per column, such as "?,?,?" for three. The values are bound by
    // position, so Ddl has to list the columns in the same order, which it does by walking the
    // same vector.
    for (size_t i = 0; i < t.columns.size(); ++i) sql += i ? ",?" : "?";
    Statement insert(*this, sql + ")");
    for (size_t row = 0; row < t.rows; ++row) {
      for (size_t i = 0; i < t.columns.size(); ++i) {
        const Column& c = t.columns[i];
        const int n = int(i) + 1;
        switch (c.kind) {
          case Kind::Int: sqlite3_bind_int64(insert.st, n, c.ints[row]); break;
          case Kind::Double: sqlite3_bind_double(insert.st, n, c.doubles[row]); break;
          case Kind::Date: {
            const std::string text = IsoDate(int32_t(c.ints[row]));
            // The text is a local that dies with this block, before the step below, so SQLite is
            // told to make its own copy. The column's texts in the next case outlive the statement
            // and are bound without one.
            sqlite3_bind_text(insert.st, n, text.c_str(), -1, SQLITE_TRANSIENT);
            break;
          }
          case Kind::Text: sqlite3_bind_text(insert.st, n, c.texts[row].c_str(), -1, SQLITE_STATIC); break;
        }
      }
      if (sqlite3_step(insert.st) != SQLITE_DONE) throw std::runtime_error(std::string("peer: ") + sqlite3_errmsg(db_));
      // Makes the statement ready for the next row. The bound values stay until they are replaced,
      // and the loop replaces every one of them.
      sqlite3_reset(insert.st);
    }
    Exec("COMMIT");
  }

  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // The message is copied before sqlite3_free releases it; the exception must not refer to
      // SQLite's memory.
      const std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("peer: " + text);
    }
  }
  sqlite3* db_ = nullptr;
};

// --- the run ---------------------------------------------------------------------------------------

struct Scenario {
  // Printed in the result line, and compared whole by --filter: "q1" does not select "q1_group".
  const char* name;
  const char* ours;
  const char* peer;  // null: ours with its DATE literals as texts and TOP n as LIMIT n
  // The statement has a single `?` and goes through RunEach, once for each key; other statements
  // go through Run.
  bool eachKey = false;
};

// Run from top to bottom, each one to its end before the next starts. No entry brings a text of
// its own for the peer, so PeerText derives them all; a new statement must either keep to the
// forms it translates or supply the peer's text.
const Scenario kScenarios[] = {
    {"scan_filter",
     "SELECT l_orderkey, l_linenumber FROM lineitem WHERE l_shipdate >= DATE '1994-01-01' AND l_shipdate < DATE "
     "'1995-01-01' AND l_discount BETWEEN 0.05 AND 0.07 AND l_quantity < 24",
     nullptr},
    {"m_sort_all", "SELECT l_orderkey, l_linenumber, l_extendedprice FROM lineitem ORDER BY l_extendedprice DESC, "
     "l_orderkey, l_linenumber", nullptr},
    {"m_distinct", "SELECT DISTINCT l_suppkey, l_returnflag FROM lineitem", nullptr},
    {"q1_group",
     "SELECT l_returnflag, l_linestatus, SUM(l_quantity) AS sum_qty, SUM(l_extendedprice) AS sum_base_price, "
     "SUM(l_extendedprice * (1 - l_discount)) AS sum_disc_price, "
     "SUM(l_extendedprice * (1 - l_discount) * (1 + l_tax)) AS sum_charge, AVG(l_quantity) AS avg_qty, "
     "AVG(l_extendedprice) AS avg_price, AVG(l_discount) AS avg_disc, COUNT(*) AS count_order FROM lineitem "
     "WHERE l_shipdate <= DATE '1998-09-02' GROUP BY l_returnflag, l_linestatus ORDER BY l_returnflag, l_linestatus",
     nullptr},
    {"q3_join3_top",
     "SELECT TOP 10 l_orderkey, SUM(l_extendedprice * (1 - l_discount)) AS revenue, o_orderdate, o_shippriority "
     "FROM customer, orders, lineitem WHERE c_mktsegment = 'BUILDING' AND c_custkey = o_custkey AND "
     "l_orderkey = o_orderkey AND o_orderdate < DATE '1995-03-15' AND l_shipdate > DATE '1995-03-15' "
     "GROUP BY l_orderkey, o_orderdate, o_shippriority ORDER BY revenue DESC, o_orderdate",
     nullptr},
    {"q5_join6",
     "SELECT n_name, SUM(l_extendedprice * (1 - l_discount)) AS revenue FROM customer, orders, lineitem, supplier, "
     "nation, region WHERE c_custkey = o_custkey AND l_orderkey = o_orderkey AND l_suppkey = s_suppkey AND "
     "c_nationkey = s_nationkey AND s_nationkey = n_nationkey AND n_regionkey = r_regionkey AND r_name = 'ASIA' AND "
     "o_orderdate >= DATE '1994-01-01' AND o_orderdate < DATE '1995-01-01' GROUP BY n_name ORDER BY revenue DESC",
     nullptr},
    {"q6_scan_agg",
     "SELECT SUM(l_extendedprice * l_discount) AS revenue FROM lineitem WHERE l_shipdate >= DATE '1994-01-01' AND "
     "l_shipdate < DATE '1995-01-01' AND l_discount BETWEEN 0.05 AND 0.07 AND l_quantity < 24",
     nullptr},
    {"q10_join4_top",
     "SELECT TOP 20 c_custkey, c_name, SUM(l_extendedprice * (1 - l_discount)) AS revenue, c_acctbal, n_name, "
     "c_address, c_phone, c_comment FROM customer, orders, lineitem, nation WHERE c_custkey = o_custkey AND "
     "l_orderkey = o_orderkey AND o_orderdate >= DATE '1993-10-01' AND o_orderdate < DATE '1994-01-01' AND "
     "l_returnflag = 'R' AND c_nationkey = n_nationkey GROUP BY c_custkey, c_name, c_acctbal, c_phone, n_name, "
     "c_address, c_comment ORDER BY revenue DESC",
     nullptr},
    {"q12_join_case",
     "SELECT l_shipmode, SUM(CASE WHEN o_orderpriority = '1-URGENT' OR o_orderpriority = '2-HIGH' THEN 1 ELSE 0 "
     "END) AS high_line_count, SUM(CASE WHEN o_orderpriority <> '1-URGENT' AND o_orderpriority <> '2-HIGH' THEN 1 "
     "ELSE 0 END) AS low_line_count FROM orders, lineitem WHERE o_orderkey = l_orderkey AND l_shipmode IN ('MAIL', "
     "'SHIP') AND l_commitdate < l_receiptdate AND l_shipdate < l_commitdate AND l_receiptdate >= DATE '1994-01-01' "
     "AND l_receiptdate < DATE '1995-01-01' GROUP BY l_shipmode ORDER BY l_shipmode",
     nullptr},
    {"q13_leftjoin_group",
     "SELECT c_count, COUNT(*) AS custdist FROM (SELECT c_custkey, COUNT(o_orderkey) AS c_count FROM customer LEFT "
     "OUTER JOIN orders ON c_custkey = o_custkey AND o_comment NOT LIKE '%special%requests%' GROUP BY c_custkey) "
     "c_orders GROUP BY c_count ORDER BY custdist DESC, c_count DESC",
     nullptr},
    {"q14_join_ratio",
     "SELECT 100.00 * SUM(CASE WHEN p_type LIKE 'PROMO%' THEN l_extendedprice * (1 - l_discount) ELSE 0 END) / "
     "SUM(l_extendedprice * (1 - l_discount)) AS promo_revenue FROM lineitem, part WHERE l_partkey = p_partkey AND "
     "l_shipdate >= DATE '1995-09-01' AND l_shipdate < DATE '1995-10-01'",
     nullptr},
    {"q18_in_having",
     "SELECT TOP 100 c_name, c_custkey, o_orderkey, o_orderdate, o_totalprice, SUM(l_quantity) AS sum_qty FROM "
     "customer, orders, lineitem WHERE o_orderkey IN (SELECT l_orderkey FROM lineitem GROUP BY l_orderkey HAVING "
     "SUM(l_quantity) > 300) AND c_custkey = o_custkey AND o_orderkey = l_orderkey GROUP BY c_name, c_custkey, "
     "o_orderkey, o_orderdate, o_totalprice ORDER BY o_totalprice DESC, o_orderdate",
     nullptr},
    {"m_join2_count", "SELECT COUNT(*) AS n FROM orders, lineitem WHERE o_orderkey = l_orderkey", nullptr},
    {"m_explicit_join",
     "SELECT COUNT(*) AS n, COUNT(ps_suppkey) AS m FROM part LEFT JOIN partsupp ON p_partkey = ps_partkey", nullptr},
    {"m_group_many", "SELECT l_partkey, COUNT(*) AS n, SUM(l_quantity) AS q FROM lineitem GROUP BY l_partkey",
     nullptr},
    {"m_union", "SELECT o_orderkey AS k FROM orders UNION SELECT c_custkey FROM customer", nullptr},
    {"m_anti_leftjoin",
     "SELECT COUNT(*) AS n FROM customer LEFT JOIN orders ON c_custkey = o_custkey WHERE o_orderkey IS NULL",
     nullptr},
    {"m_except",
     "SELECT o_orderkey FROM orders WHERE o_orderdate < DATE '1995-06-17' EXCEPT SELECT o_orderkey FROM orders "
     "WHERE o_totalprice < 150000",
     nullptr},
    {"m_point_lookup", "SELECT * FROM orders WHERE o_orderkey = ?", nullptr, true},
};

// The peer's text of a statement of ours: DATE 'x' as 'x', TOP n as LIMIT n.
std::string PeerText(const Scenario& s) {
  if (s.peer) return s.peer;
  std::string sql = s.ours;
  // Removes the 5 characters of the keyword and its space, so DATE '1994-01-01' becomes
  // '1994-01-01'. Each pass takes one match away, so the loop ends when none is left.
  for (size_t at; (at = sql.find("DATE '")) != std::string::npos;) sql.erase(at, 5);
  const std::string top = "SELECT TOP ";
  // Only a TOP at the very start is translated. "SELECT TOP 10 l_orderkey ..." is cut at the space
  // after 10 and becomes "SELECT l_orderkey ... LIMIT 10"; a TOP inside a subquery would reach the
  // peer unchanged.
  if (sql.compare(0, top.size(), top) == 0) {
    const size_t end = sql.find(' ', top.size());
    const std::string n = sql.substr(top.size(), end - top.size());
    sql = "SELECT" + sql.substr(end) + " LIMIT " + n;
  }
  return sql;
}

// The monotonic clock that `perf record -k CLOCK_MONOTONIC` stamps samples
// with, so that a profile can be cut to our side's runs.
double MonotonicSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Sorts its own copy, so the caller's list keeps its order. Three runs give the second smallest
// value and a single run gives itself; the list must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Usage() {
  std::fprintf(stderr, "usage: bench_sql_vs_sqlite [--quick] [--sf S] [--filter NAME] [--cap SECONDS] [--marks]\n");
  // A wrong command line returns 2, which tells it apart from the 1 of a failed run.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, sfGiven = false, marks = false;
  double sf = 0.1, capSeconds = 300;
  std::string filter;
  for (int i = 1; i < argc; ++i) {
    // An option that takes a value matches only when another argument follows it; as the last word
    // it falls through to the usage text.
    const std::string a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "--sf" && i + 1 < argc) sf = std::atof(argv[++i]), sfGiven = true;
    else if (a == "--filter" && i + 1 < argc) filter = argv[++i];
    else if (a == "--cap" && i + 1 < argc) capSeconds = std::atof(argv[++i]);
    else if (a == "--marks") marks = true;
    else return Usage();
  }
  if (quick && !sfGiven) sf = 0.001;
  // Written as negated ranges so that a value that is not a number is refused as well. Text
  // without a number reads as 0 and fails too. The upper limit of 86,400 seconds is 86,400,000 ms,
  // which fits the 32 bits of capMs.
  if (!(sf >= 0.0001 && sf <= 10) || !(capSeconds >= 1 && capSeconds <= 86400)) return Usage();
  const uint32_t capMs = uint32_t(capSeconds * 1000);
  const int runs = quick ? 1 : 3;
  const int lookups = quick ? 1000 : 10000;
  // Declared outside the try block, so it outlives the engine created inside it.
  qr::EngineStartup classes(qr::Subsystem::Server);
  qr::qrSetThreadTimeout(0, true);
  int failures = 0;
  std::string pattern = (fs::temp_directory_path() / "bench-sql-XXXXXX").string();
  // mkdtemp replaces the six X in place, so `pattern` holds the real folder name from here on.
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "bench_sql_vs_sqlite: no scratch folder\n");
    return 1;
  }
  const fs::path scratch = pattern;
  try {
    std::vector<int32_t> orderDates;
    std::vector<Table> tables;
    {
      // The lines live only in this block. Tables has copied them into columns by its end, and
      // their memory is released before the engines load.
      const std::vector<Line> lines = Generate(sf, orderDates);
      tables = Tables(sf, lines, orderDates);
    }
    std::printf("# sf=%g runs=%d peer=%s cap=%gs rows:", sf, runs, sqlite3_libversion(), capSeconds);
    for (const Table& t : tables) std::printf(" %s=%zu", t.name.c_str(), t.rows);
    std::printf("\n");
    std::fflush(stdout);
    // Existing order keys, drawn with a generator of their own.
    std::vector<int32_t> keys;
    for (const Table& t : tables)
      if (t.name == "orders") {
        Mt mt{std::mt19937_64(kSeed + 2)};
        // Column 0 of orders is the order key. A key may be drawn more than once; both sides get
        // the same list, so their rows still match.
        for (int i = 0; i < lookups; ++i) keys.push_back(int32_t(t.columns[0].ints[size_t(mt.Between(0, int64_t(t.rows) - 1))]));
      }
    fs::create_directories(scratch / "ours");
    Ours ours(scratch / "ours", tables);
    Peer peer(scratch / "peer.db", tables);
    // Both sides have loaded by now and the keys were copied out earlier, so the generated data is
    // released before the first measurement.
    tables.clear();
    for (const Scenario& s : kScenarios) {
      if (!filter.empty() && filter != s.name) continue;
      const std::string peerSql = PeerText(s);
      std::vector<double> oursMs, peerMs;
      Rows oursRows, peerRows;
      bool timedOut = false;
      auto runOurs = [&] {
        // After one time-out our side is not run again for this scenario, while the peer finishes
        // its runs so that its median can still be printed.
        if (timedOut) return;
        const double from = MonotonicSeconds();
        const double ms = s.eachKey ? ours.RunEach(s.ours, keys, oursRows, capMs) : ours.Run(s.ours, oursRows, capMs);
        if (ms == kTimedOut) timedOut = true;
        else oursMs.push_back(ms);
        if (marks) std::fprintf(stderr, "ours %s %.6f %.6f\n", s.name, from, MonotonicSeconds());
      };
      // Each run clears the row list before filling it, so the digests compare the rows of the
      // last run of either side.
      auto runPeer = [&] { peerMs.push_back(s.eachKey ? peer.RunEach(peerSql, keys, peerRows) : peer.Run(peerSql, peerRows)); };
      for (int run = 0; run < runs; ++run) {
        // The side that starts changes from run to run.
        if (run % 2 == 0) {
          runOurs();
          runPeer();
        } else {
          runPeer();
          runOurs();
        }
      }
      const double p = Median(peerMs);
      // Our real time is at least the cap, so the peer's time divided by the cap is an upper bound
      // for the ratio, printed with "<": a peer at 30,000 ms against a cap of 300 s gives <0.10.
      // Leaving the loop pass here also keeps Median away from a list that may be empty.
      if (timedOut) {
        // A statement stopped at the cap has no rows to compare.
        std::printf("scenario=%s sf=%g ours_ms=timeout peer_ms=%.1f ratio=<%.2f\n", s.name, sf, p, p / capMs);
        if (quick) ++failures;
        std::fflush(stdout);
        continue;
      }
      const size_t oursCount = oursRows.lines.size(), peerCount = peerRows.lines.size();
      // Digest also sorts the lines, so it has to run before the search for the first difference
      // below.
      const uint64_t a = oursRows.Digest(), b = peerRows.Digest();
      const double o = Median(oursMs);
      // The floor of 1e-9 keeps a measured time of zero from dividing by zero.
      std::printf("scenario=%s sf=%g ours_ms=%.1f peer_ms=%.1f ratio=%.2f\n", s.name, sf, o, p, p / std::max(o, 1e-9));
      if (a != b) {
        ++failures;
        std::printf("# MISMATCH %s: ours %zu rows digest %016" PRIx64 ", peer %zu rows digest %016" PRIx64 "\n", s.name,
                    oursCount, a, peerCount, b);
        // Runs to the longer of the two results. The index tests come first, so a row that exists
        // on one side only counts as the difference and the missing side is never read.
        for (size_t i = 0; i < std::max(oursCount, peerCount); ++i)
          if (i >= oursCount || i >= peerCount || oursRows.lines[i] != peerRows.lines[i]) {
            std::printf("# first difference in sorted rows: ours \"%s\", peer \"%s\"\n",
                        i < oursCount ? oursRows.lines[i].c_str() : "(none)",
                        i < peerCount ? peerRows.lines[i].c_str() : "(none)");
            break;
          }
      }
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    // An error ends the remaining scenarios and counts as one failure; the clean-up below still
    // runs.
    std::fprintf(stderr, "bench_sql_vs_sqlite: %s\n", e.what());
    ++failures;
  }
  std::error_code ec;
  // Both engines are closed by now, as they were local to the try block. With the error code
  // given, a failed removal does not throw and does not change the exit status.
  fs::remove_all(scratch, ec);
  return failures == 0 ? 0 : 1;
}
