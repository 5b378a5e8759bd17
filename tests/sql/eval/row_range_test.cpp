// Row ranges: the key range ApplyFilterRange chooses from a table's own
// filters, the bounds fitted to integer key types, key-relation scans and
// the nested execution of a range list, on the in-memory and the server
// engine.  The model test checks that a range plus the condition yields
// exactly the rows a full scan does.
#include "foundation/qrllWideString.h"
#include "sql/eval/qrSqlRowRange.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlTableExp.h"
#include "tests/sql/proxy/proxy_helpers.h"
#include "tests/sql/proxy/server_host_helpers.h"
#include "tests/support/fuzz_scale.h"
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

// One database behind its proxy, on either engine.
struct RRDatabase {
  explicit RRDatabase(bool server) {
    if (server) {
      host = std::make_unique<ServerHostDatabase>();
    } else {
      startup = std::make_unique<EngineStartup>(Subsystem::Sql);
      host = std::make_unique<MemoryHostDatabase>();
    }
    proxy.reset(create<TqrSqlDatabaseProxy>(host->Database(), 0, 0));
  }
  ~RRDatabase() {
    proxy.reset();
    host.reset();
  }
  // Fields "NAME:TYPE[:UNITS]".
  void Make(const std::string& name, const std::vector<std::pair<std::string, std::pair<TqrFieldType, int32_t>>>& fields) {
    qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
    for (const auto& [n, t] : fields) defs->Add(n, t.first, t.second);
    TqrSqlDatabaseProxy::CreateTableArgs args;
    args.Name = name;
    args.Fields = defs.get();
    proxy->CreateTable(args);
  }
  qrOwned<TqrSqlTableProxy> Open(const std::string& name) {
    return qrOwned<TqrSqlTableProxy>(proxy->OpenTable(nullptr, "", "", true, 1, "", name));
  }
  static void Insert(TqrSqlTableProxy& t, const std::vector<Variant>& values) {
    t.InitRecord();
    for (size_t i = 0; i < values.size(); ++i)
      if (!values[i].IsNull()) t.FieldAt(static_cast<int32_t>(i))->SetValue(values[i], false, true);
    t.InsertRecord();
  }

  std::unique_ptr<EngineStartup> startup;
  std::unique_ptr<HostDatabase> host;
  qrOwned<TqrSqlDatabaseProxy> proxy;
};

// A condition bound to one table's columns, as sql-proxy --where binds it.
struct RRCondition {
  RRCondition(TqrSqlTableProxy& t, const std::string& name, const std::string& text)
      : eval(std::u16string_view(qrUtf8ToWide(text)), {}) {
    eval.UseRecordHooks(nullptr, nullptr, nullptr);
    eval.Reduce();
    tree = eval.Select()->WhereCondition.get();
    qrSqlBindColumns(tree, {&t}, {name});
    eval.Prepare();
  }
  bool Accepts() { return eval.Evaluate({}) == qrSqlTrue; }
  std::vector<TqrSqlCondFactor*> Filters() {
    std::vector<TqrSqlCondFactor*> f;
    if (tree->GetTermCount() == 1)
      for (TqrSqlCondFactor* x : tree->GetTerm(0)->Factors.Items()) f.push_back(x);
    return f;
  }
  SqlRowEvaluator eval;
  TqrSqlCondExp* tree = nullptr;
};

void RRNaturalOrder(TqrSqlTableProxy& t) {
  for (int32_t i = 0; i < t.GetIndexCount(); ++i) {
    TqrSqlIndexDetails d;
    if (t.GetIndexDetails(t.GetIndexNameAt(i), d) && d.Segments.empty()) {
      t.SwitchToIndex(t.GetIndexNameAt(i));
      return;
    }
  }
}

std::vector<uint64_t> RRAccepted(TqrSqlTableProxy& t, RRCondition& c) {
  std::vector<uint64_t> refs;
  for (bool ok = t.First(); ok; ok = t.Next())
    if (c.Accepts()) refs.push_back(t.GetRefNr());
  return refs;
}

// The range as sql-proxy prints it, values as integers or texts.
std::string RRShape(bool ranged, const TqrSqlAppliedRange& r) {
  if (!ranged) return "none";
  if (r.Empty) return r.IndexName + " empty";
  auto values = [](const std::vector<Variant>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i)
      s += (i ? "," : "") + (v[i].IsNull() ? std::string("NULL") : v[i].IsText() ? v[i].AsString()
                                                                                  : std::to_string(v[i].AsInt64()));
    return s;
  };
  return r.IndexName + " " + (r.LowCount == 0 ? "-" : (r.LowInclusive ? "[" : "(") + values(r.Low)) + " " +
         (r.HighCount == 0 ? "-" : values(r.High) + (r.HighInclusive ? "]" : ")"));
}

// Applies the condition's filter range; the rows visited and accepted must
// be the rows a full scan accepts.  Answers the range's shape.
std::string RRCheck(TqrSqlTableProxy& t, const std::string& name, const std::string& text) {
  RRCondition full(t, name, text);
  RRNaturalOrder(t);
  t.ResetRange();
  std::vector<uint64_t> expected = RRAccepted(t, full);
  RRCondition c(t, name, text);
  TqrSqlAppliedRange applied;
  std::vector<TqrSqlCondFactor*> filters = c.Filters();
  const bool ranged = TqrSqlRowRange::ApplyFilterRange(&c.eval.Context(), &t, filters, &applied);
  if (!ranged) RRNaturalOrder(t);
  std::vector<uint64_t> got = applied.Empty ? std::vector<uint64_t>{} : RRAccepted(t, c);
  t.ResetRange();
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected) << text << " range " << RRShape(ranged, applied);
  return RRShape(ranged, applied);
}

class RowRangeTest : public ::testing::TestWithParam<bool> {
 protected:
  RRDatabase db{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Engines, RowRangeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Server" : "Memory"; });

// Bounds beyond and between the keys of each integer type: a bound that
// excludes nothing stays open, one that excludes everything empties the
// range, a non-integral one rounds towards the keys it admits.
TEST_P(RowRangeTest, BoundsAreFittedToTheKeyType) {
  using FT = TqrFieldType;
  db.Make("k", {{"b", {FT::qrtByte, 0}}, {"w", {FT::qrtWord16, 0}}, {"i8", {FT::qrtInt8, 0}},
                {"i16", {FT::qrtInt16, 0}}, {"i32", {FT::qrtInt32, 0}}});
  auto t = db.Open("k");
  for (int v : {0, 1, 2, 3, 100, 127}) RRDatabase::Insert(*t, {v, v, v - 1, v - 1, v - 1});
  RRDatabase::Insert(*t, {Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null()});
  for (const char* c : {"b", "w", "i8", "i16", "i32"}) t->AddIndex(std::string("x") + c, {c}, 2, false, false);
  struct Case {
    const char* where;
    const char* shape;
  };
  const Case cases[] = {
      {"b < 300", "xb - -"},        {"b <= 255", "xb - -"},     {"b > 300", "xb empty"},
      {"b = 300", "xb empty"},      {"b >= -5", "xb - -"},      {"b > -1", "xb - -"},
      {"b < 0", "xb empty"},        {"b <= -1", "xb empty"},    {"b > 255", "xb empty"},
      {"b > 2.5", "xb [3 -"},       {"b <= 2.5", "xb - 2]"},    {"b = 2.5", "xb empty"},
      {"b < 2", "xb - 2)"},         {"b >= 2", "xb [2 -"},      {"b = 2", "xb [2 2]"},
      {"w < 70000", "xw - -"},      {"w > 65535", "xw empty"},  {"w >= 0.5", "xw [1 -"},
      {"w = -1", "xw empty"},       {"i8 = 200", "xi8 empty"},  {"i8 < 200", "xi8 - -"},
      {"i8 > 127", "xi8 empty"},    {"i8 >= -128", "xi8 - -"},  {"i8 < -128", "xi8 empty"},
      {"i8 > -1.5", "xi8 [-1 -"},   {"i8 < -0.5", "xi8 - -1]"}, {"i16 < 40000", "xi16 - -"},
      {"i16 = -40000", "xi16 empty"}, {"i16 > 1.5", "xi16 [2 -"}, {"i16 <= 32767", "xi16 - -"},
      {"i32 > 1.5", "xi32 [2 -"},   {"i32 < 2.5", "xi32 - 2]"}, {"i32 = 1.5", "xi32 empty"},
      {"i32 < 3000000000", "xi32 - -"}, {"i32 >= -3000000000", "xi32 - -"}, {"i32 > 3000000000", "xi32 empty"},
      {"i32 BETWEEN 0.5 AND 2.5", "xi32 [1 2]"}, {"2 < i32", "xi32 (2 -"},  {"NOT i32 >= 2", "xi32 - 2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(RRCheck(*t, "k", c.where), c.shape) << c.where;
}

// Which filters key the range: equalities on the leading segments, then
// one range operator; the index binding the most segments wins.
TEST_P(RowRangeTest, TheIndexBindingMostSegmentsWinsAndRangeFiltersTakeTurns) {
  using FT = TqrFieldType;
  db.Make("t", {{"id", {FT::qrtInt32, 0}}, {"name", {FT::qrtWideString, 10}}, {"n", {FT::qrtInt32, 0}}});
  auto t = db.Open("t");
  RRDatabase::Insert(*t, {3, u"c", 1});
  RRDatabase::Insert(*t, {1, u"a", 2});
  RRDatabase::Insert(*t, {2, Variant::Null(), 3});
  RRDatabase::Insert(*t, {1, u"b", 4});
  t->AddIndex("ix", {"id"}, 2, false, false);
  t->AddIndex("ix2", {"name", "id"}, 2, false, false);
  t->AddIndex("nc", {"name"}, 2, false, true);
  struct Case {
    const char* where;
    const char* shape;
  };
  const Case cases[] = {
      {"name = 'a' AND id < 3", "ix2 [a a,3)"},
      {"id = 1", "ix [1 1]"},
      {"t.id = 1 AND t.name = 'b'", "ix2 [b,1 b,1]"},
      // Equality counted: a range filter on the same segment leaves it.
      {"id = 2 AND id < 7", "ix [2 2]"},
      // The last range filter sets its own bound, the first of the other
      // direction the opposite one.
      {"id > 0 AND id < 3 AND id > 1", "ix (1 3)"},
      {"id >= 2 AND n > 0", "ix [2 -"},
      // Trailing blanks leave a text literal: the key is found without them.
      {"name = 'a  '", "ix2 [a a]"},
      // Text keys order by their collation: a range on them is left to the
      // rows' evaluation ('B' sorts among the a's there, after them here).
      {"name > 'B'", "none"},
      {"name = 'a' AND name > 'B'", "ix2 [a a]"},
      {"id IS NULL", "ix [NULL NULL]"},
      {"name IS NULL", "ix2 [NULL NULL]"},
      {"id = 1 OR id = 2", "none"},
      {"n = 1", "none"},
      {"id < n", "none"},
      // An implied "t.id = 2" keys the range; the row still answers to the
      // term's own factors.
      {"t.id = t.n AND t.n = 2", "ix [2 2]"},
      {"id <> 1", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(RRCheck(*t, "t", c.where), c.shape) << c.where;
}

// The model: random tables and AND terms; the rows a filter range visits
// and the condition accepts are exactly those of a full scan.
TEST_P(RowRangeTest, ModelFuzzRangePlusEvaluationEqualsFullScan) {
  using FT = TqrFieldType;
  std::mt19937 rng(20261214u + (GetParam() ? 1 : 0));
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* columns[] = {"a", "b", "c", "s"};
  const int tables = FuzzRounds(4);
  int ranged = 0, checked = 0;
  for (int round = 0; round < tables; ++round) {
    const std::string name = "m" + std::to_string(round);
    db.Make(name, {{"a", {FT::qrtInt32, 0}}, {"b", {FT::qrtByte, 0}}, {"c", {FT::qrtInt8, 0}},
                   {"s", {FT::qrtWideString, 3}}});
    auto t = db.Open(name);
    const char* texts[] = {"", "a", "ab", "b", "ba", "abc", "c", "B"};
    const int rows = 20 + pick(40);
    for (int r = 0; r < rows; ++r) {
      auto maybe = [&](Variant v) { return pick(6) == 0 ? Variant::Null() : v; };
      RRDatabase::Insert(*t, {maybe(pick(9) - 4), maybe(pick(2) ? pick(6) : 250 + pick(6)), maybe(pick(7) - 3),
                              maybe(std::u16string(qrUtf8ToWide(texts[pick(8)])))});
    }
    const int indices = 1 + pick(3);
    for (int x = 0; x < indices; ++x) {
      std::vector<std::string> segs;
      const int n = 1 + pick(2);
      for (int k = 0; k < n; ++k) {
        std::string c = columns[pick(4)];
        if (std::find(segs.begin(), segs.end(), c) == segs.end()) segs.push_back(c);
      }
      t->AddIndex("x" + std::to_string(x), segs, 2, false, pick(4) == 0);
    }
    auto value = [&](const std::string& column) -> std::string {
      if (column == "s") {
        const char* v[] = {"''", "'a'", "'ab'", "'b '", "'abcd'", "'c'", "'B'"};
        return v[pick(7)];
      }
      const char* v[] = {"0", "1", "-1", "2", "3", "1.5", "-0.5", "-3", "4", "127", "128", "-129",
                         "255", "256", "300", "-200", "2.5", "250", "254.5", "5"};
      return v[pick(20)];
    };
    const char* ops[] = {"=", "<", "<=", ">", ">=", "<>"};
    const int conditions = FuzzRounds(40);
    for (int q = 0; q < conditions; ++q) {
      std::string where;
      const int factors = 1 + pick(3);
      for (int f = 0; f < factors; ++f) {
        const std::string column = columns[pick(4)];
        std::string factor;
        switch (pick(8)) {
          case 0: factor = column + " BETWEEN " + value(column) + " AND " + value(column); break;
          case 1: factor = column + (pick(2) ? " IS NULL" : " IS NOT NULL"); break;
          case 2: factor = value(column) + " " + ops[pick(6)] + " " + column; break;
          case 3: factor = "NOT " + column + " " + ops[pick(6)] + " " + value(column); break;
          default: factor = column + " " + ops[pick(6)] + " " + value(column); break;
        }
        where += (f ? " AND " : "") + factor;
      }
      if (RRCheck(*t, name, where) != "none") ++ranged;
      ++checked;
      if (HasFailure()) return;
    }
  }
  // Most conditions find an index to key: the check is not all full scans.
  EXPECT_GT(ranged, checked / 3) << ranged << " of " << checked;
}

// Key relations built by hand, as the optimizer builds them.
class KeyRelationTest : public RowRangeTest {
 protected:
  void SetUp() override {
    using FT = TqrFieldType;
    db.Make("r", {{"a", {FT::qrtInt32, 0}}, {"s", {FT::qrtWideString, 5}}});
    t = db.Open("r");
    for (auto [a, s] : std::vector<std::pair<Variant, Variant>>{{1, u"ab"},
                                                                {2, u"abc"},
                                                                {2, u""},
                                                                {3, u"b"},
                                                                {5, u"ba"},
                                                                {Variant::Null(), u"a"},
                                                                {6, Variant::Null()}})
      RRDatabase::Insert(*t, {a, s});
    t->AddIndex("ia", {"a"}, 2, false, false);
    t->AddIndex("is", {"s"}, 2, false, false);
  }
  // The values of `column` for each row the range list hands out, in order,
  // for the condition (parsed and bound; its first factor keys the relation).
  std::vector<std::string> Run(const std::string& where, const std::string& index, const std::string& column,
                               const std::vector<std::tuple<uint8_t, std::string, uint8_t, std::string>>& segs,
                               bool nullRelation = false) {
    RRCondition c(*t, "r", where);
    auto* relation = new TqrSqlKeyRelation;
    relation->Factor = c.tree->GetTerm(0)->GetFactor(0);
    relation->IndexName = index;
    TqrSqlIndexDetails d;
    t->GetIndexDetails(index, d);
    holders.clear();
    for (size_t i = 0; i < segs.size(); ++i) {
      auto& [op, value, op2, value2] = segs[i];
      TqrSqlKeySegment& s = relation->AddSegment();
      s.Operator = op;
      s.Field = t->FieldAt(d.Segments[i].FieldNumber);
      s.Ascending = d.Segments[i].Ascending;
      s.TextKey = d.Segments[i].TextKey;
      s.NullRelation = nullRelation;
      s.Value = Values(value);
      if (op2) {
        s.SecondOperator = op2;
        s.SecondValue = Values(value2);
      }
    }
    TqrSqlRowRangeList list;
    auto* range = new TqrSqlRowRange(t.get());
    range->SetKeyRelation(relation);
    list.Add(range);
    struct Out {
      TqrSqlTableProxy* t;
      std::string column;
      std::vector<std::string> rows;
      static bool Take(void* self, void*) {
        auto* me = static_cast<Out*>(self);
        Variant v;
        me->t->FieldByName(me->column)->GetValue(v);
        me->rows.push_back(v.IsNull() ? "NULL" : v.AsString());
        return true;
      }
    } out{t.get(), column, {}};
    list.Execute(&c.eval.Context(), c.tree->GetTerm(0), false, nullptr, &Out::Take, &out);
    return out.rows;
  }
  // A value expression (or, with commas, an IN list) parsed from SQL text.
  TqrSqlNode* Values(const std::string& text) {
    if (text.empty()) return nullptr;
    const std::string column = text[0] == '\'' ? "s" : "a";
    holders.push_back(std::make_unique<RRCondition>(*t, "r", column + " IN (" + text + ")"));
    auto* in = static_cast<TqrSqlCPIn*>(holders.back()->tree->GetTerm(0)->GetFactor(0)->Predicate.get());
    auto* list = static_cast<TqrSqlInSimple*>(in->Set.get())->Values.get();
    if (text.find(',') != std::string::npos) return list;
    return list->GetExpression(0);
  }
  qrOwned<TqrSqlTableProxy> t;
  std::vector<std::unique_ptr<RRCondition>> holders;
};

INSTANTIATE_TEST_SUITE_P(Engines, KeyRelationTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Server" : "Memory"; });

TEST_P(KeyRelationTest, ScansVisitTheKeysOfTheirRelation) {
  using V = std::vector<std::string>;
  // IS NULL through a key relation visits the Null keys only.
  EXPECT_EQ(Run("a IS NULL", "ia", "s", {{qrCmpEqual, "", 0, ""}}, true), V{"a"});
  // A Null key value in any other relation visits nothing.
  EXPECT_EQ(Run("a = a", "ia", "s", {{qrCmpEqual, "NULL", 0, ""}}), V{});
  // IN scans each distinct key once; Null is skipped.
  EXPECT_EQ(Run("a IN (1, 1, 2, NULL)", "ia", "a", {{qrCmpIn, "1, 1, 2, NULL", 0, ""}}), (V{"1", "2", "2"}));
  // Text keys: the trailing blank leaves the value, so the key b is
  // scanned (the term here accepts every row it is shown).
  EXPECT_EQ(Run("s IS NOT NULL", "is", "s", {{qrCmpIn, "'', 'b '", 0, ""}}), (V{"", "b"}));
  // BETWEEN as two operators on one segment.
  EXPECT_EQ(Run("a BETWEEN 2 AND 5", "ia", "a", {{qrCmpGreaterOrEqual, "2", qrCmpLessOrEqual, "5"}}),
            (V{"2", "2", "3", "5"}));
  // A non-integral bound on an integer key rounds inward.
  EXPECT_EQ(Run("a > 1.5 AND a < 3.5", "ia", "a", {{qrCmpGreater, "1.5", qrCmpLess, "3.5"}}), (V{"2", "2", "3"}));
  // A bound beyond the key type leaves the scan open, not empty.
  EXPECT_EQ(Run("a < 3000000000", "ia", "a", {{qrCmpLess, "3000000000", 0, ""}}).size(), 6u);
  // The prefix relation of LIKE 'ab%': partial length 2.
  EXPECT_EQ(Run("s LIKE 'ab%'", "is", "s", {{qrCmpPrefix, "'ab'", 0, ""}}), (V{"ab", "abc"}));
}

// The keys of IN over a sub-query would be the sub-query's rows: refused
// with a code while sub-queries do not run, the table left as it was.
TEST_P(KeyRelationTest, InOverASubQueryIsRefusedWithACode) {
  // Parsed only: preparing it would run the sub-query.
  SqlRowEvaluator parsed(u"a IN (SELECT a FROM r)", {});
  auto* in = dynamic_cast<TqrSqlCPIn*>(parsed.Select()->WhereCondition->GetTerm(0)->GetFactor(0)->Predicate.get());
  ASSERT_TRUE(in);
  auto* sub = dynamic_cast<TqrSqlInSub*>(in->Set.get());
  ASSERT_TRUE(sub);
  RRCondition c(*t, "r", "a IS NOT NULL");
  auto* relation = new TqrSqlKeyRelation;
  relation->Factor = c.tree->GetTerm(0)->GetFactor(0);
  relation->IndexName = "ia";
  TqrSqlKeySegment& s = relation->AddSegment();
  s.Operator = qrCmpIn;
  s.Field = t->FieldByName("a");
  s.Value = sub->Query.get();
  TqrSqlRowRangeList list;
  auto* range = new TqrSqlRowRange(t.get());
  range->SetKeyRelation(relation);
  list.Add(range);
  int32_t code = 0;
  std::string message;
  try {
    list.Execute(&c.eval.Context(), c.tree->GetTerm(0), false, nullptr, [](void*, void*) { return true; }, nullptr);
  } catch (const EqrBaseException& e) {
    code = e.ErrorCode;
    message = e.what();
  }
  EXPECT_EQ(code, qrErrNotSupported);
  EXPECT_NE(message.find("IN over a sub-query cannot key a row range"), std::string::npos) << message;
  EXPECT_EQ(Run("a IS NOT NULL", "ia", "a", {{qrCmpIn, "1, 3", 0, ""}}), (std::vector<std::string>{"1", "3"}));
}

TEST_P(KeyRelationTest, ADescendingIndexGivesTheSameKeysForBetween) {
  qrOwned<TqrDataDictionary> d(MakeDictionary({"a:Int32"}));
  TqrIndexDescriptor* index = d->GetIndicesDescriptor()->AddIndex("down", 0, nullptr, nullptr, "", 2);
  auto* key = static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
  key->AddKeyField(0)->SetAscending(false);
  ASSERT_EQ(db.host->Database()->TableBuild(false, "desc", "", d.get(), tsPersistent, false), 0);
  auto down = db.Open("desc");
  for (int v : {1, 2, 3, 4, 5, 6}) RRDatabase::Insert(*down, {v});
  std::swap(t, down);
  std::vector<std::string> rows =
      Run("a BETWEEN 2 AND 5", "down", "a", {{qrCmpGreaterOrEqual, "2", qrCmpLessOrEqual, "5"}});
  std::swap(t, down);
  EXPECT_EQ(rows, (std::vector<std::string>{"5", "4", "3", "2"}));
}

// An outer row without a matching inner record yields one row whose inner
// columns are Null; the verdict of an exact equality range is set only
// while its scan runs.
TEST_P(RowRangeTest, RangeListsNestAndExtendUnmatchedOuterRowsWithNull) {
  using FT = TqrFieldType;
  db.Make("o", {{"id", {FT::qrtInt32, 0}}});
  db.Make("i", {{"oid", {FT::qrtInt32, 0}}, {"v", {FT::qrtWideString, 4}}});
  auto outer = db.Open("o");
  auto inner = db.Open("i");
  for (int v : {1, 2, 3}) RRDatabase::Insert(*outer, {v});
  RRDatabase::Insert(*inner, {1, u"x"});
  RRDatabase::Insert(*inner, {3, u"y"});
  RRDatabase::Insert(*inner, {3, u"z"});
  inner->AddIndex("byo", {"oid"}, 2, false, false);
  SqlRowEvaluator eval(std::string_view("i.oid = o.id"), {});
  eval.UseRecordHooks(nullptr, nullptr, nullptr);
  TqrSqlCondExp* tree = eval.Select()->WhereCondition.get();
  qrSqlBindColumns(tree, {outer.get(), inner.get()}, {"o", "i"});
  eval.Prepare();
  TqrSqlCondFactor* join = tree->GetTerm(0)->GetFactor(0);
  auto* relation = new TqrSqlKeyRelation;
  relation->Factor = join;
  relation->IndexName = "byo";
  TqrSqlKeySegment& s = relation->AddSegment();
  s.Operator = qrCmpEqual;
  s.Field = inner->FieldByName("oid");
  s.Value = static_cast<TqrSqlCPSimple*>(join->Predicate.get())->Right.get();
  TqrSqlRowRangeList list;
  auto* in = new TqrSqlRowRange(inner.get());
  in->SetKeyRelation(relation);
  list.Add(in);
  list.Add(new TqrSqlRowRange(outer.get()));
  list.OuterJoin = true;
  struct Out {
    TqrSqlTableProxy *o, *i;
    TqrSqlCondFactor* join;
    std::vector<std::string> rows;
    bool verdictSeen = false;
    static bool Take(void* self, void*) {
      auto* me = static_cast<Out*>(self);
      Variant a, b;
      me->o->FieldAt(0)->GetValue(a);
      me->i->FieldAt(1)->GetValue(b);
      me->rows.push_back(a.AsString() + ":" + (b.IsNull() ? "NULL" : b.AsString()));
      if (me->join->RangeVerdict == qrSqlTrue) me->verdictSeen = true;
      return true;
    }
  } out{outer.get(), inner.get(), join, {}};
  list.Execute(&eval.Context(), tree->GetTerm(0), false, nullptr, &Out::Take, &out);
  std::sort(out.rows.begin(), out.rows.end());
  EXPECT_EQ(out.rows, (std::vector<std::string>{"1:x", "2:NULL", "3:y", "3:z"}));
  EXPECT_TRUE(out.verdictSeen);
  EXPECT_EQ(join->RangeVerdict, 0);
  EXPECT_EQ(list.RowsRead, 6u);
}

TEST(KeyRelationShape, SegmentsAndTheirQuestions) {
  TqrSqlKeyRelation r;
  EXPECT_THROW(r.GetSegment(0), EListError);
  r.AddSegment().Operator = qrCmpEqual;
  r.AddSegment().Operator = qrCmpIn;
  EXPECT_TRUE(r.LastSegmentIsEquality());
  r.AddSegment().Operator = qrCmpLess;
  EXPECT_EQ(r.GetEqualityPrefixLength(), 2);
  EXPECT_FALSE(r.IsClosedInterval());
  r.CurrentSegment()->SecondOperator = qrCmpGreater;
  EXPECT_TRUE(r.IsClosedInterval());
  EXPECT_THROW(r.GetSegment(3), EListError);
}

}  // namespace
}  // namespace qr::test
