// The access planner over table proxies: the key relation built for an
// equality (later segments, second bounds, the choice between indices),
// the choice of the driving table from record estimates, the order of a
// plan's tables, and the tests that let an index give a requested output
// order.
#include "sql/exec/access_planner.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/table_descriptors.h"
#include "foundation/qrllWideString.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlTableExp.h"
#include "tests/sql/proxy/proxy_helpers.h"
#include "tests/sql/proxy/server_host_helpers.h"
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

struct APDatabase {
  APDatabase() {
    startup = std::make_unique<EngineStartup>(Subsystem::Sql);
    host = std::make_unique<MemoryHostDatabase>();
    proxy.reset(create<TqrSqlDatabaseProxy>(host->Database(), 0, 0));
  }
  ~APDatabase() {
    proxy.reset();
    host.reset();
  }
  struct Column {
    std::string Name;
    TqrFieldType Type;
    int32_t Units = 0;
    bool Required = false;
    int32_t Decimals = 0;
    TqrLocaleDescriptor* Locale = nullptr;
  };
  qrOwned<TqrSqlTableProxy> Make(const std::string& name, const std::vector<Column>& columns) {
    qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
    for (const Column& c : columns) {
      TqrSqlFieldDef& def = defs->Add(c.Name, c.Type, c.Units, c.Decimals);
      def.Required = c.Required;
      def.Locale = c.Locale;
    }
    TqrSqlDatabaseProxy::CreateTableArgs args;
    args.Name = name;
    args.Fields = defs.get();
    proxy->CreateTable(args);
    return qrOwned<TqrSqlTableProxy>(proxy->OpenTable(nullptr, "", "", true, 1, "", name));
  }
  std::unique_ptr<EngineStartup> startup;
  std::unique_ptr<HostDatabase> host;
  qrOwned<TqrSqlDatabaseProxy> proxy;
};

// A condition over the tables, bound and prepared.
struct APCondition {
  APCondition(const std::vector<TqrSqlTableProxy*>& tables, const std::vector<std::string>& names,
              const std::string& text, uint32_t defaultLocale = 0)
      : eval(std::u16string_view(qrUtf8ToWide(text)), {}, defaultLocale) {
    eval.UseRecordHooks(nullptr, nullptr, nullptr);
    tree = eval.Select()->WhereCondition.get();
    qrSqlBindColumns(tree, tables, names);
    eval.Prepare();
  }
  TqrSqlCondTerm* Term() { return tree->GetTerm(0); }
  TqrSqlContext* Context() { return &eval.Context(); }
  SqlRowEvaluator eval;
  TqrSqlCondExp* tree = nullptr;
};

// A relation as "index col op [op2] ..." with "closed" when it is one; a
// text value whose trailing blanks the key leaves out is marked "~".
std::string APShape(TqrSqlKeyRelation* r) {
  if (!r) return "none";
  std::string s = r->IndexName;
  for (int32_t i = 0; i < r->GetSegmentCount(); ++i) {
    TqrSqlKeySegment& seg = r->GetSegment(i);
    s += " " + seg.Field->GetName() + qrSqlCompareOpText(seg.Operator);
    if (seg.SecondOperator) s += qrSqlCompareOpText(seg.SecondOperator);
    if (seg.TrimValue) s += "~";
  }
  if (r->IsClosedInterval()) s += " closed";
  return s;
}

// The relation the planner builds for the term's first factor on the
// table.
std::unique_ptr<TqrSqlKeyRelation> APRelation(TqrSqlAccessPlanner& planner, APCondition& c, TqrSqlTableProxy* t,
                                              int32_t factor = 0) {
  TqrSqlCondFactor* f = c.Term()->GetFactor(factor);
  TqrSqlKeyCondition k;
  if (!planner.UsableKeyCondition(f, t, k)) return nullptr;
  TqrSqlRowRangeList none;
  return std::unique_ptr<TqrSqlKeyRelation>(
      planner.ChooseKeyRelation(nullptr, t, k.NullRelation, f, c.Term(), none, k.Value, k.Field, -1,
                                planner.CandidateIndices(t, k.Field, k.NullRelation), k.Operator));
}

TEST(AccessPlanner, KeyRelationsFollowTheIndexSegmentsTheTermBinds) {
  using FT = TqrFieldType;
  APDatabase db;
  auto t = db.Make("t", {{"a", FT::qrtInt32}, {"b", FT::qrtInt32}, {"c", FT::qrtInt32}});
  t->AddIndex("iab", {"a", "b"}, 2, false, false);
  t->AddIndex("ic", {"c"}, 0, false, false);
  struct Case {
    const char* where;
    const char* relation;
  } cases[] = {
      // A bound on the second segment is closed by a bound from the other
      // side, never by a second one from the same side.
      {"a = 1 AND b > 5 AND b < 9", "iab a= b>< closed"},
      {"a = 1 AND b <= 9 AND b >= 5", "iab a= b<=>= closed"},
      {"a = 1 AND b < 9 AND b < 4", "iab a= b<"},
      {"a = 1 AND b >= 3", "iab a= b>="},
      // An IN on a later segment ends the relation.
      {"a = 1 AND b IN (1, 2)", "iab a= closed"},
      // An IN is no second bound.
      {"a = 1 AND b > 5 AND b IN (1, 2)", "iab a= b>"},
      {"a = 1 AND b IN (1, 2) AND b < 5", "iab a= closed"},
      {"a = 1 AND b = 2 AND c > 1", "iab a= b= closed"},
      {"a = 1", "iab a= closed"},
      // A column of the table itself is no key value.
      {"a = b", "none"},
      {"c = 4 AND a = 1", "ic c= closed"},
      // Only integer keys compare as their values do.
      {"a = 1.5 AND b = 2", "iab a= b= closed"},
  };
  for (const Case& cs : cases) {
    APCondition c({t.get()}, {"t"}, cs.where);
    TqrSqlAccessPlanner planner(c.Context(), nullptr);
    EXPECT_EQ(APShape(APRelation(planner, c, t.get()).get()), cs.relation) << cs.where;
  }
}

// LOWER and UPPER reach the column they are given (column-transparent),
// TRIM and ABS do not; none of them keys a relation, where the column
// itself does.  A case-sensitive segment cannot find what a case mapping
// makes equal, and an ignore-case segment folds case by its own mapping,
// which need not group every text that LOWER or UPPER maps to the value: a
// key range could miss rows.
TEST(AccessPlanner, ARoutineOverAColumnKeysNoRelationTransparentOrNot) {
  using FT = TqrFieldType;
  APDatabase db;
  auto cs = db.Make("cs", {{"a", FT::qrtInt32}, {"s", FT::qrtWideString, 8}});
  auto ci = db.Make("ci", {{"a", FT::qrtInt32}, {"s", FT::qrtWideString, 8}});
  cs->AddIndex("cas", {"a", "s"}, 2, false, false);
  cs->AddIndex("cs", {"s"}, 2, false, false);
  ci->AddIndex("cias", {"a", "s"}, 2, false, true);
  ci->AddIndex("cis", {"s"}, 2, false, true);
  struct Case {
    TqrSqlTableProxy* table;
    const char* where;
    const char* relation;
  } cases[] = {
      {cs.get(), "a = 1 AND s = 'x'", "cas a= s=~ closed"},
      {ci.get(), "a = 1 AND s = 'x'", "cias a= s=~ closed"},
      {cs.get(), "a = 1 AND LOWER(s) = 'x'", "cas a= closed"},
      {ci.get(), "a = 1 AND LOWER(s) = 'x'", "cias a= closed"},
      {ci.get(), "a = 1 AND UPPER(s) = 'X'", "cias a= closed"},
      {ci.get(), "a = 1 AND TRIM(s) = 'x'", "cias a= closed"},
      {cs.get(), "LOWER(s) = 'x'", "none"},
      {ci.get(), "UPPER(s) = 'X'", "none"},
      {ci.get(), "TRIM(s) = 'x'", "none"},
      {ci.get(), "ABS(a) = 1", "none"},
  };
  for (const Case& k : cases) {
    APCondition c({k.table}, {k.table->TableName()}, k.where);
    TqrSqlAccessPlanner planner(c.Context(), nullptr);
    EXPECT_EQ(APShape(APRelation(planner, c, k.table).get()), k.relation) << k.table->TableName() << ": " << k.where;
  }
}

TEST(AccessPlanner, TheDeeperEqualityWinsOverAUniqueIndexAndAColumnOverAConstant) {
  using FT = TqrFieldType;
  APDatabase db;
  auto t = db.Make("t", {{"a", FT::qrtInt32}, {"b", FT::qrtInt32}});
  auto u = db.Make("u", {{"x", FT::qrtInt32}});
  t->AddIndex("ua", {"a"}, 0, false, false);
  t->AddIndex("dab", {"a", "b"}, 2, false, false);
  {
    APCondition c({t.get()}, {"t"}, "a = 1 AND b = 2");
    TqrSqlAccessPlanner planner(c.Context(), nullptr);
    EXPECT_EQ(APShape(APRelation(planner, c, t.get()).get()), "dab a= b= closed");
  }
  {
    // Only the unique index: a one-segment relation on it.
    APCondition c({t.get()}, {"t"}, "a = 1 AND b > 2");
    TqrSqlAccessPlanner planner(c.Context(), nullptr);
    EXPECT_EQ(APShape(APRelation(planner, c, t.get()).get()), "ua a= closed");
  }
  APCondition c({t.get(), u.get()}, {"t", "u"}, "t.a = 5 AND t.a = u.x");
  TqrSqlAccessPlanner planner(c.Context(), nullptr);
  auto constant = APRelation(planner, c, t.get(), 0);
  auto column = APRelation(planner, c, t.get(), 1);
  ASSERT_TRUE(constant && column);
  EXPECT_TRUE(planner.IsBetterKeyRelation(*column, *constant));
  EXPECT_FALSE(planner.IsBetterKeyRelation(*constant, *column));
  EXPECT_FALSE(planner.IsBetterKeyRelation(*column, *column));
}

std::map<TqrSqlTableProxy*, int64_t>& APEstimates() {
  static std::map<TqrSqlTableProxy*, int64_t> estimates;
  return estimates;
}

TEST(AccessPlanner, TheDrivingTableIsTheSmallerUnlessAUniqueKeyDecidesCloseEstimates) {
  using FT = TqrFieldType;
  APDatabase db;
  auto a = db.Make("a", {{"k", FT::qrtInt32}});
  auto b = db.Make("b", {{"k", FT::qrtInt32}});
  struct Case {
    int64_t ea, eb;
    bool uniqueA, uniqueB;
    bool bDrives;
  } cases[] = {
      // 51/1001 is under the ratio: the estimates alone decide.
      {1000, 50, true, false, true},
      {1000, 50, false, true, true},
      {50, 1000, false, true, false},
      // 51/101 is over it: the table with the unique key is reached by
      // index.
      {100, 50, true, false, true},
      {100, 50, false, true, false},
      {50, 100, true, false, true},
      {100, 50, true, true, true},
      {100, 100, false, false, false},
  };
  for (const Case& cs : cases) {
    APEstimates()[a.get()] = cs.ea;
    APEstimates()[b.get()] = cs.eb;
    TqrSqlRowRange ra(a.get()), rb(b.get());
    auto relation = [](bool unique) {
      auto* r = new TqrSqlKeyRelation;
      r->UniqueIndex = unique;
      return r;
    };
    ra.SetKeyRelation(relation(cs.uniqueA));
    rb.SetKeyRelation(relation(cs.uniqueB));
    TqrSqlAccessPlanner planner(nullptr, nullptr);
    planner.EstimateHook = [](TqrSqlTableProxy* t) { return APEstimates()[t]; };
    EXPECT_EQ(planner.ChooseDrivingTable(ra, rb), cs.bDrives)
        << cs.ea << "/" << cs.eb << " unique " << cs.uniqueA << cs.uniqueB;
    EXPECT_EQ(ra.EstimatedRecords, uint32_t(cs.ea));
  }
}

TEST(AccessPlanner, TablesAreOrderedByWhatTheirRelationsRead) {
  using FT = TqrFieldType;
  APDatabase db;
  auto a = db.Make("a", {{"x", FT::qrtInt32}});
  auto b = db.Make("b", {{"y", FT::qrtInt32}});
  auto c3 = db.Make("c", {{"z", FT::qrtInt32}});
  a->AddIndex("ax", {"x"}, 2, false, false);
  b->AddIndex("by", {"y"}, 2, false, false);
  c3->AddIndex("cz", {"z"}, 2, false, false);
  for (int i = 0; i < 3; ++i) {
    for (TqrSqlTableProxy* t : {a.get(), b.get(), c3.get()}) {
      t->InitRecord();
      t->FieldAt(0)->SetValue(Variant(i), false, true);
      t->InsertRecord();
    }
  }
  struct Case {
    const char* where;
    bool leftJoin;
    const char* order;  // inner to outer, "table:index"
  } cases[] = {
      // The tables left over go outside, the first one outermost.
      // Equal estimates: the first candidate goes inside; a table whose
      // relations all serve placed tables is left over.
      {"a.x = b.y", false, "a:ax c:- b:-"},
      {"b.y = c.z AND a.x = b.y", false, "a:ax b:by c:-"},
      {"b.y = c.z", false, "b:by c:- a:-"},
      // A bound keys a range of its table's first index column.
      {"a.x > 1", false, "a:ax c:- b:-"},
      {"a.x IN (1, 2)", false, "a:ax c:- b:-"},
      {"a.x > b.y", false, "a:ax c:- b:-"},
      // The preserved side is never reached by a key, even through a
      // relation that reads nothing else.
      {"a.x = b.y", true, "b:by c:- a:-"},
      {"a.x = 1 AND b.y = 2", false, "a:ax b:by c:-"},
      {"a.x = 1 AND b.y = 2", true, "b:by c:- a:-"},
  };
  for (const Case& cs : cases) {
    APCondition c({a.get(), b.get(), c3.get()}, {"a", "b", "c"}, cs.where);
    std::vector<std::unique_ptr<TqrSqlRowRange>> owned;
    std::vector<TqrSqlRowRange*> tables;
    for (TqrSqlTableProxy* t : {a.get(), b.get(), c3.get()}) {
      owned.push_back(std::make_unique<TqrSqlRowRange>(t));
      tables.push_back(owned.back().get());
    }
    owned[0]->PreservedSide = cs.leftJoin;
    TqrSqlAccessPlanner planner(c.Context(), nullptr);
    std::vector<std::unique_ptr<TqrSqlRowRangeList>> plans;
    planner.Optimize(c.tree, tables, plans);
    ASSERT_EQ(plans.size(), 1u);
    std::string order;
    for (int32_t i = 0; i < plans[0]->GetCount(); ++i) {
      TqrSqlRowRange* r = plans[0]->GetRange(i);
      order += (i ? " " : "") + r->Table->TableName() + ":" + (r->KeyRelation() ? r->KeyRelation()->IndexName : "-");
    }
    EXPECT_EQ(order, cs.order) << cs.where;
  }
}

TEST(AccessPlanner, AnIndexGivesTheOrderOnlyWhenColumnsDirectionNullsAndCaseAgree) {
  using FT = TqrFieldType;
  APDatabase db;
  auto t = db.Make("t", {{"a", FT::qrtInt32}, {"r", FT::qrtInt32, 0, true}, {"s", FT::qrtWideString, 8}});
  TqrSqlFieldProxy* a = t->FieldByName("a");
  TqrSqlFieldProxy* r = t->FieldByName("r");
  TqrSqlFieldProxy* s = t->FieldByName("s");
  using NB = TqrNullBehaviour;
  qrOwned<TqrLocaleDescriptor> german(create<TqrLocaleDescriptor>());
  german->SetLocale(1031);
  struct Seg {
    TqrSqlFieldProxy* field;
    bool ascending;
    NB nulls;
    bool ignoreCase;
    TqrLocaleDescriptor* locale = nullptr;
  };
  struct Case {
    std::vector<TqrSqlOrderRequest> order;
    std::vector<Seg> index;
    bool whole;
    int32_t outcome;
    const char* mismatch;
  } cases[] = {
      {{{a, false, false, NB::nbTop}}, {{a, true, NB::nbTop, false}}, false, 2, ""},
      // Backwards, a segment's nulls come out at its other end.
      {{{a, true, false, NB::nbTop}}, {{a, true, NB::nbTop, false}}, false, 0, "Null-behavior mismatch"},
      {{{a, true, false, NB::nbTop}}, {{a, true, NB::nbBottom, false}}, false, 1, ""},
      {{{a, true, false, NB::nbBottom}}, {{a, true, NB::nbTop, false}}, false, 1, ""},
      {{{a, true, false, NB::nbAsAscend}}, {{a, true, NB::nbAsAscend, false}}, false, 1, ""},
      {{{a, false, false, NB::nbBottom}}, {{a, true, NB::nbTop, false}}, false, 0, "Null-behavior mismatch"},
      // A required column has no nulls to place.
      {{{r, true, false, NB::nbTop}}, {{r, true, NB::nbTop, false}}, false, 1, ""},
      {{{a, false, false, NB::nbTop}}, {{r, true, NB::nbTop, false}}, false, 0, "Column name mismatch"},
      // Every later item keeps the first one's direction.
      {{{a, false, false, NB::nbTop}, {r, true, false, NB::nbTop}},
       {{a, true, NB::nbTop, false}, {r, true, NB::nbTop, false}},
       false,
       0,
       ""},
      {{{r, true, false, NB::nbTop}, {a, true, false, NB::nbTop}},
       {{r, false, NB::nbTop, false}, {a, false, NB::nbTop, false}},
       false,
       2,
       ""},
      // Fewer segments than items, or (when the whole index must match)
      // more.
      {{{a, false, false, NB::nbTop}, {r, false, false, NB::nbTop}}, {{a, true, NB::nbTop, false}}, false, 0, ""},
      {{{a, false, false, NB::nbTop}}, {{a, true, NB::nbTop, false}, {r, true, NB::nbTop, false}}, true, 0, ""},
      {{{a, false, false, NB::nbTop}}, {{a, true, NB::nbTop, false}, {r, true, NB::nbTop, false}}, false, 2, ""},
      {{{s, false, false, NB::nbTop}}, {{s, true, NB::nbTop, true}}, false, 0, "Casing mismatch"},
      {{{s, false, true, NB::nbTop}}, {{s, true, NB::nbTop, false}}, false, 0, "Casing mismatch"},
      {{{s, false, true, NB::nbTop}}, {{s, true, NB::nbTop, true}}, false, 2, ""},
      // A text column without a locale orders otherwise than a segment with
      // one.
      {{{s, false, false, NB::nbTop}}, {{s, true, NB::nbTop, false, german.get()}}, false, 0, "Locale mismatch"},
  };
  int n = 0;
  for (const Case& cs : cases) {
    TqrSqlIndexDetails d;
    for (const Seg& g : cs.index) {
      TqrSqlIndexSegmentInfo info;
      info.FieldNumber = g.field->FieldIndex();
      info.Ascending = g.ascending;
      info.NullBehaviour = g.nulls;
      info.IgnoreCase = g.ignoreCase;
      info.TextKey = g.field == s;
      info.Locale = g.locale;
      d.Segments.push_back(info);
    }
    std::string why;
    EXPECT_EQ(TqrSqlAccessPlanner::MatchIndexOrder(cs.order, d, cs.whole, &why), cs.outcome) << "case " << n;
    EXPECT_EQ(why, cs.mismatch) << "case " << n;
    d.HasFilter = true;
    EXPECT_EQ(TqrSqlAccessPlanner::MatchIndexOrder(cs.order, d, cs.whole), 0) << "filtered, case " << n;
    ++n;
  }
}

TEST(AccessPlanner, JoinFactorsSplitIntoEqualitiesAndEachSidesRestrictions) {
  using FT = TqrFieldType;
  APDatabase db;
  auto a = db.Make("a", {{"x", FT::qrtInt32}, {"w", FT::qrtInt32}});
  auto b = db.Make("b", {{"y", FT::qrtInt32}});
  struct Case {
    const char* where;
    uint8_t joinType;
    bool simple;
    const char* lists;  // join | A | B
  } cases[] = {
      {"a.x = b.y AND a.w > 2 AND b.y < 9", 0, true, "1|1|1"},
      {"b.y = a.x", 0, true, "1|0|0"},
      // A comparison of the two tables other than equality is no join
      // condition and restricts neither side alone.
      {"a.x = b.y AND a.w < b.y", 0, false, "1|0|0"},
      {"a.w > 2", 0, false, "0|1|0"},
      // The preserved side keeps every row: its restrictions do not count.
      {"a.x = b.y AND a.w > 2", 1, false, "1|0|0"},
      {"a.x = b.y AND b.y > 2", 1, true, "1|0|1"},
      {"a.x = b.y AND a.w > 2", 2, true, "1|1|0"},
      {"a.x = b.y AND b.y > 2", 3, false, "1|0|0"},
  };
  for (const Case& cs : cases) {
    APCondition c({a.get(), b.get()}, {"a", "b"}, cs.where);
    TqrSqlAccessPlanner planner(c.Context(), nullptr);
    TqrSqlAccessPlanner::JoinFactors lists;
    int32_t failing = -1;
    EXPECT_EQ(planner.ClassifyJoinFactors(c.Term(), a.get(), b.get(), cs.joinType, failing, lists), cs.simple)
        << cs.where;
    EXPECT_EQ(std::to_string(lists.Join.size()) + "|" + std::to_string(lists.A.size()) + "|" +
                  std::to_string(lists.B.size()),
              cs.lists)
        << cs.where;
  }
}

TEST(AccessPlanner, AWhereRestrictionIsCarriedAcrossAnEquiJoin) {
  using FT = TqrFieldType;
  APDatabase db;
  auto a = db.Make("a", {{"x", FT::qrtInt32}, {"w", FT::qrtInt32}});
  auto b = db.Make("b", {{"y", FT::qrtInt32}});
  b->AddIndex("by", {"y"}, 2, false, false);
  for (int v = 0; v < 10; ++v) {
    b->InitRecord();
    b->FieldAt(0)->SetValue(Variant(v), false, true);
    b->InsertRecord();
  }
  APCondition c({a.get(), b.get()}, {"a", "b"}, "a.x = 5 AND a.x = b.y AND a.w > 1");
  TqrSqlAccessPlanner planner(c.Context(), nullptr);
  planner.AllTables = {a.get(), b.get()};
  TqrSqlAccessPlanner::JoinFactors join;
  int32_t failing = -1;
  ASSERT_TRUE(planner.ClassifyJoinFactors(c.Term(), a.get(), b.get(), 0, failing, join));
  TqrSqlAccessPlanner::JoinFactors lists;
  lists.Join = join.Join;
  planner.FilterTerm = c.Term();
  planner.CollectSideFilters(a.get(), b.get(), lists);
  ASSERT_EQ(lists.A.size(), 2u);
  ASSERT_EQ(lists.B.size(), 1u);
  EXPECT_EQ(qrWideStringToString(lists.B[0]->ToString()), " b.y = 5");
  // The carried filter narrows B as its own would.
  TqrSqlAppliedRange applied;
  ASSERT_TRUE(TqrSqlRowRange::ApplyFilterRange(c.Context(), b.get(), lists.B, &applied));
  int rows = 0;
  for (bool more = b->First(); more; more = b->Next()) ++rows;
  b->ResetRange();
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(applied.IndexName, "by");
  // Without a WHERE to read, nothing is collected.
  TqrSqlAccessPlanner::JoinFactors none;
  none.Join = join.Join;
  planner.FilterTerm = nullptr;
  planner.CollectSideFilters(a.get(), b.get(), none);
  EXPECT_TRUE(none.A.empty() && none.B.empty());
}

// A restriction of one table whose value no row of the build changes (a
// constant, a parameter, arithmetic over them) filters that table and
// narrows its estimate; a value read from another table does not.
TEST(AccessPlanner, ParametersRestrictATableAsConstantsDo) {
  using FT = TqrFieldType;
  APDatabase db;
  auto a = db.Make("a", {{"x", FT::qrtInt32}, {"w", FT::qrtInt32}});
  auto b = db.Make("b", {{"y", FT::qrtInt32}});
  a->AddIndex("ax", {"x"}, 2, false, false);
  for (int v = 0; v < 10; ++v) {
    a->InitRecord();
    a->FieldAt(0)->SetValue(Variant(v), false, true);
    a->InsertRecord();
  }
  struct Case {
    const char* where;
    const char* filters;  // of a, as the factors' texts
    uint32_t estimate;    // the parameter is 3
  } cases[] = {
      {"a.x = 5", " a.x = 5;", 1},
      {"a.x = ?", " a.x = ? /* 0 */;", 1},
      {"? = a.x", " ? /* 0 */ = a.x;", 1},
      {"a.x = ? * 2 + 1 AND a.w > 0", " a.x = ? /* 0 */ *  2 +  1; a.w > 0;", 1},
      {"a.x = ? * 2 + 20", " a.x = ? /* 0 */ *  2 +  20;", 0},
      {"a.x = b.y", "", 10},
      {"a.x = b.y + ?", "", 10},
  };
  for (const Case& cs : cases) {
    APCondition c({a.get(), b.get()}, {"a", "b"}, cs.where);
    TqrSqlParamValue three;
    three.Value = Variant(int32_t(3));
    three.DataType = FT::qrtInt32;
    c.eval.SetParams({three});
    TqrSqlAccessPlanner planner(c.Context(), nullptr);
    planner.AllTables = {a.get(), b.get()};
    planner.FilterTerm = c.Term();
    std::string got;
    for (TqrSqlCondFactor* f : planner.CollectTableFilters(a.get())) got += qrWideStringToString(f->ToString()) + ";";
    EXPECT_EQ(got, cs.filters) << cs.where;
    // The estimate is read under the filters.
    TqrSqlRowRange range(a.get());
    planner.EstimateRange(range);
    EXPECT_EQ(range.EstimatedRecords, cs.estimate) << cs.where;
  }
}

TEST(AccessPlanner, AFilterRangeOverTwoSegmentsBoundsTheSecondFromBelowOnly) {
  using FT = TqrFieldType;
  APDatabase db;
  auto t = db.Make("t", {{"x", FT::qrtInt32}, {"y", FT::qrtInt32}});
  for (int x = 0; x < 3; ++x)
    for (int y = 0; y < 6; ++y) {
      t->InitRecord();
      t->FieldAt(0)->SetValue(Variant(x), false, true);
      t->FieldAt(1)->SetValue(Variant(y), false, true);
      t->InsertRecord();
    }
  t->AddIndex("up", {"x", "y"}, 2, false, false);
  APCondition c({t.get()}, {"t"}, "x = 1 AND y > 3");
  std::vector<TqrSqlCondFactor*> filters = {c.Term()->GetFactor(0), c.Term()->GetFactor(1)};
  TqrSqlAppliedRange applied;
  ASSERT_TRUE(TqrSqlRowRange::ApplyFilterRange(c.Context(), t.get(), filters, &applied));
  EXPECT_EQ(applied.LowCount, 2);
  EXPECT_FALSE(applied.LowInclusive);
  EXPECT_EQ(applied.HighCount, 1);
  EXPECT_EQ(applied.Low[1].AsInt64(), 3);
  std::vector<int64_t> ys;
  for (bool more = t->First(); more; more = t->Next()) {
    Variant v;
    t->FieldAt(1)->GetValue(v);
    ys.push_back(v.AsInt64());
  }
  t->ResetRange();
  EXPECT_EQ(ys, (std::vector<int64_t>{4, 5}));
}

// An index allowing duplicates over the columns, each segment ascending
// unless marked descending.
void APAddIndex(TqrSqlTableProxy* t, const std::string& name, const std::vector<std::string>& columns,
                const std::vector<bool>& descending) {
  qrOwned<TqrDataDictionary> scratch(qrNewDataDictionary());
  scratch->Assign(*t->Dictionary());
  TqrIndexDescriptor* index = scratch->GetIndicesDescriptor()->AddIndex(name, 0, nullptr, nullptr, "", 2);
  auto* key = static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
  for (size_t i = 0; i < columns.size(); ++i)
    key->AddKeyField(scratch->GetFieldsDescriptor()->FieldIndex(columns[i]))->SetAscending(!descending[i]);
  ASSERT_TRUE(t->AddIndexFromDescriptor(*index));
}

// The rows (x, y) for x in 0..2, y in 0..5, and (1, NULL) (-1 below), read
// through an index on (x, y) whose second segment goes either way: by the
// filter range of the term's restrictions, and by the key relation of its
// equality on x.  A descending segment takes no filter range (the range
// stops at x), but a key relation bounds it with its sides exchanged.
TEST(AccessPlanner, TheRangesOfATwoColumnIndexFollowTheSecondSegmentsDirection) {
  using FT = TqrFieldType;
  struct Case {
    bool descending;
    const char* where;
    int32_t lowCount, highCount;    // of the filter range
    std::vector<int64_t> filtered;  // y of the filter range's records, in index order
    const char* relation;
    std::vector<int64_t> found;  // y of the term's rows through the relation
    uint64_t read;               // records the relation's range visits
  } cases[] = {
      {false, "x = 1 AND y > 3", 2, 1, {4, 5}, "up x= y>", {4, 5}, 2},
      // Nulls sort first either way: an open upper end reads them too.
      {true, "x = 1 AND y > 3", 1, 1, {-1, 5, 4, 3, 2, 1, 0}, "up x= y>", {5, 4}, 3},
      {false, "x = 1 AND y < 2", 1, 2, {-1, 0, 1}, "up x= y<", {0, 1}, 3},
      {true, "x = 1 AND y < 2", 1, 1, {-1, 5, 4, 3, 2, 1, 0}, "up x= y<", {1, 0}, 2},
      {false, "x = 1 AND y >= 2 AND y < 4", 2, 2, {2, 3}, "up x= y>=< closed", {2, 3}, 2},
      {true, "x = 1 AND y >= 2 AND y < 4", 1, 1, {-1, 5, 4, 3, 2, 1, 0}, "up x= y>=< closed", {3, 2}, 2},
      {true, "x = 1 AND y <= 0 AND y > -5", 1, 1, {-1, 5, 4, 3, 2, 1, 0}, "up x= y<=> closed", {0}, 1},
  };
  for (const Case& cs : cases) {
    APDatabase db;
    auto t = db.Make("t", {{"x", FT::qrtInt32}, {"y", FT::qrtInt32}});
    auto put = [&](int x, const Variant& y) {
      t->InitRecord();
      t->FieldAt(0)->SetValue(Variant(x), false, true);
      t->FieldAt(1)->SetValue(y, false, true);
      t->InsertRecord();
    };
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y < 6; ++y) put(x, Variant(y));
    put(1, Variant::Null());
    APAddIndex(t.get(), "up", {"x", "y"}, {false, cs.descending});
    auto ys = [&]() {
      Variant v;
      t->FieldAt(1)->GetValue(v);
      return v.IsNull() ? int64_t(-1) : v.AsInt64();
    };
    APCondition c({t.get()}, {"t"}, cs.where);
    std::vector<TqrSqlCondFactor*> filters;
    for (int32_t i = 0; i < c.Term()->GetFactorCount(); ++i) filters.push_back(c.Term()->GetFactor(i));
    TqrSqlAppliedRange applied;
    ASSERT_TRUE(TqrSqlRowRange::ApplyFilterRange(c.Context(), t.get(), filters, &applied)) << cs.where;
    EXPECT_EQ(applied.LowCount, cs.lowCount) << cs.where;
    EXPECT_EQ(applied.HighCount, cs.highCount) << cs.where;
    std::vector<int64_t> filtered;
    for (bool more = t->First(); more; more = t->Next()) filtered.push_back(ys());
    t->ResetRange();
    EXPECT_EQ(filtered, cs.filtered) << cs.where;

    TqrSqlAccessPlanner planner(c.Context(), nullptr);
    TqrSqlRowRange whole(t.get());
    std::vector<std::unique_ptr<TqrSqlRowRangeList>> plans;
    ASSERT_TRUE(planner.Optimize(c.tree, {&whole}, plans)) << cs.where;
    TqrSqlRowRangeList& plan = *plans[0];
    EXPECT_EQ(APShape(plan.GetRange(0)->KeyRelation()), cs.relation) << cs.where;
    struct Seen {
      std::function<int64_t()> y;
      std::vector<int64_t> values;
    } seen{ys, {}};
    plan.Execute(
        c.Context(), c.Term(), false, nullptr,
        [](void* data, void*) {
          auto* s = static_cast<Seen*>(data);
          s->values.push_back(s->y());
          return true;
        },
        &seen);
    EXPECT_EQ(seen.values, cs.found) << cs.where;
    EXPECT_EQ(plan.RowsRead, cs.read) << cs.where;
  }
}

int64_t& APCalls() {
  static int64_t calls = 0;
  return calls;
}
int64_t& APNarrowed() {
  static int64_t narrowed = 0;
  return narrowed;
}

TEST(AccessPlanner, AJoinRangeStaysOnlyWhenItAtLeastHalvesTheEstimate) {
  using FT = TqrFieldType;
  APDatabase db;
  auto t = db.Make("t", {{"k", FT::qrtInt32}});
  t->AddIndex("tk", {"k"}, 2, false, false);
  std::vector<TqrSqlFieldProxy*> columns = {t->FieldAt(0)};
  for (auto [narrowed, kept] : std::vector<std::pair<int64_t, bool>>{{500, true}, {600, false}, {0, true}}) {
    APCalls() = 0;
    APNarrowed() = narrowed;
    TqrSqlAccessPlanner planner(nullptr, nullptr);
    // The first estimate is the whole table's, the second the range's.
    planner.EstimateHook = [](TqrSqlTableProxy*) { return APCalls()++ == 0 ? int64_t(1000) : APNarrowed(); };
    EXPECT_EQ(planner.ApplyJoinRange(t.get(), "tk", Variant(1), Variant(5)), kept) << narrowed;
    EXPECT_EQ(t->CurrentIndexName() == "tk", kept) << narrowed;
    t->ResetRange();
  }
  // The join and join-range indices: the key's leading segments, ascending
  // where asked.
  t->AddIndex("tkd", {"k"}, 0, false, false);
  TqrSqlAccessPlanner planner(nullptr, nullptr);
  bool unique = false;
  EXPECT_TRUE(planner.FindJoinIndex(t.get(), columns, unique, true, true));
  EXPECT_TRUE(unique);
  EXPECT_EQ(t->CurrentIndexName(), "tkd");
  std::string name;
  int32_t position = -1;
  EXPECT_TRUE(planner.FindJoinRangeIndex(t.get(), {nullptr, t->FieldAt(0)}, name, position));
  EXPECT_EQ(name, "tkd");
  EXPECT_EQ(position, 1);
  auto u = db.Make("u", {{"m", FT::qrtInt32}, {"n", FT::qrtInt32}});
  u->AddIndex("un", {"n"}, 2, false, false);
  EXPECT_FALSE(planner.FindJoinIndex(u.get(), {u->FieldAt(0)}, unique, true, false));
  EXPECT_FALSE(planner.FindJoinRangeIndex(u.get(), {u->FieldAt(0)}, name, position));
}

}  // namespace
}  // namespace qr::test

namespace qr::test {
namespace {

TEST(AccessPlanner, KeysOfOtherTypesTakeOnlyValuesThatConvertWithoutChange) {
  using FT = TqrFieldType;
  APDatabase db;
  auto t = db.Make("t", {{"f", FT::qrtDouble}, {"d", FT::qrtDate}, {"ts", FT::qrtDateTime}, {"g", FT::qrtSingle}});
  t->AddIndex("xf", {"f"}, 2, false, false);
  t->AddIndex("xd", {"d"}, 2, false, false);
  t->AddIndex("xts", {"ts"}, 2, false, false);
  t->AddIndex("xg", {"g"}, 2, false, false);
  struct Case {
    const char* where;
    const char* relation;
  } cases[] = {
      {"f = 2", "xf f= closed"},
      {"f = CAST(2 AS DOUBLE PRECISION)", "xf f= closed"},
      {"f IS NULL", "xf f= closed"},
      // A wide integer or a decimal may round on its way to a double.
      {"f = CAST(2 AS BIGINT)", "none"},
      {"f = CAST(2.5 AS DECIMAL(5, 1))", "none"},
      {"d = DATE '2020-01-02'", "xd d= closed"},
      {"ts = TIMESTAMP '2020-01-02 10:00:00'", "xts ts= closed"},
      // A single key would round a double.
      {"g = 2", "none"},
  };
  for (const Case& cs : cases) {
    APCondition c({t.get()}, {"t"}, cs.where);
    TqrSqlAccessPlanner planner(c.Context(), nullptr);
    EXPECT_EQ(APShape(APRelation(planner, c, t.get()).get()), cs.relation) << cs.where;
  }
}

// A text key finds the rows "=" finds only where "=" reads the texts as
// their code units: then equal texts are the same characters, and so are
// their keys, whatever the key's collation, case rule or locale.
TEST(AccessPlanner, TextKeysServeEqualitiesThatCompareCodeUnits) {
  using FT = TqrFieldType;
  APDatabase db;
  qrOwned<TqrLocaleDescriptor> german(create<TqrLocaleDescriptor>());
  german->SetLocale(1031);
  auto t = db.Make("t", {{"k", FT::qrtInt32},
                         {"w", FT::qrtWideString, 6},
                         {"n", FT::qrtNullString, 6},
                         {"f", FT::qrtWideString, 4, false, 1},
                         {"l", FT::qrtWideString, 6, false, 0, german.get()}});
  auto u = db.Make("u", {{"v", FT::qrtWideString, 6}, {"c", FT::qrtWideString, 4, false, 1}});
  t->AddIndex("xw", {"w"}, 2, false, false);
  t->AddIndex("xkw", {"k", "w"}, 2, false, true);
  t->AddIndex("xn", {"n"}, 2, false, false);
  t->AddIndex("xf", {"f"}, 2, false, false);
  t->AddIndex("xl", {"l"}, 2, false, false);
  struct Case {
    const char* where;
    uint32_t defaultLocale;
    const char* relation;
  } cases[] = {
      // A literal's trailing blanks do not count: the key is looked up
      // without them; another table's variable-length text counts whole,
      // a fixed-length one does not.
      {"w = 'x'", 0, "xw w=~ closed"},
      {"w = t.w", 0, "none"},
      {"w = u.v", 0, "xw w= closed"},
      {"u.c = w", 0, "xw w=~ closed"},
      {"w IS NULL", 0, "xw w= closed"},
      {"k = 2 AND w = 'x'", 0, "xkw k= w=~ closed"},
      // Under a default locale a literal compares by collation, which may
      // find texts equal whose keys differ.
      {"w = 'x'", 1033, "none"},
      {"k = 2 AND w = 'x'", 1033, "xkw k= closed"},
      {"w = u.v", 1033, "xw w= closed"},
      // The key orders by collation, the comparison by code units.
      {"k = 2 AND w > 'x'", 0, "xkw k= closed"},
      // Byte strings decode through a code page, a fixed length drops
      // trailing blanks, a column's locale collates.
      {"n = 'x'", 0, "none"},
      {"f = 'x'", 0, "none"},
      {"l = 'x'", 0, "none"},
      {"l = u.v", 0, "none"},
  };
  for (const Case& cs : cases) {
    APCondition c({t.get(), u.get()}, {"t", "u"}, cs.where, cs.defaultLocale);
    TqrSqlAccessPlanner planner(c.Context(), nullptr);
    EXPECT_EQ(APShape(APRelation(planner, c, t.get()).get()), cs.relation) << cs.where << " " << cs.defaultLocale;
  }
}

// The ids (and the other table's ids) of the rows a condition accepts:
// through the plan, or by testing it on every row.
struct APRows {
  TqrSqlTableProxy* t = nullptr;
  TqrSqlTableProxy* u = nullptr;
  std::set<std::pair<int64_t, int64_t>> ids;
  void Add() {
    Variant a, b;
    t->FieldAt(0)->GetValue(a);
    if (u) u->FieldAt(0)->GetValue(b);
    ids.insert({a.AsInt64(), u ? b.AsInt64() : 0});
  }
};

// The rows the plan finds for the condition's term.
APRows APFound(TqrSqlRowRangeList& plan, APCondition& c, TqrSqlTableProxy* t, TqrSqlTableProxy* u) {
  APRows found{t, u, {}};
  plan.Execute(
      c.Context(), c.Term(), false, nullptr,
      [](void* data, void*) {
        static_cast<APRows*>(data)->Add();
        return true;
      },
      &found);
  return found;
}

// Every row that "=" finds on a wide text column, a key relation on the
// column's index finds too, whatever the index's case rule, direction or
// locale: texts of blanks, cases, accents composed or not, ignorable
// characters and letters that fold alike, against literals (trailing blanks
// and all) and against another table's texts, of fixed length or not.
TEST(AccessPlanner, ATextKeyRelationMissesNoRowTheComparisonFinds) {
  using FT = TqrFieldType;
  const std::u16string pieces[] = {u"x",      u"X",  u" ",      u"\u00e9", u"e\u0301", u"\u00ad",
                                   u"\u00df", u"ss", u"\u212a", u"k",      u"\uff58"};
  std::mt19937 rng(91);
  auto text = [&]() {
    std::u16string s;
    for (int n = int(rng() % 4); n > 0; --n) s += pieces[rng() % std::size(pieces)];
    return s.substr(0, 6);
  };
  std::vector<std::u16string> rows, others, probes;
  for (int i = 0; i < 60; ++i) rows.push_back(text());
  for (int i = 0; i < 20; ++i) others.push_back(text());
  for (int i = 0; i < 12; ++i) probes.push_back(text() + (i % 3 == 0 ? u"  " : u""));
  probes.push_back(u"xxxxxxxx");
  for (int variant = 0; variant < 4; ++variant) {
    APDatabase db;
    auto t = db.Make("t", {{"id", FT::qrtInt32}, {"w", FT::qrtWideString, 6}});
    auto u = db.Make("u", {{"id", FT::qrtInt32}, {"v", FT::qrtWideString, 6}, {"c", FT::qrtWideString, 4, false, 1}});
    auto put = [](TqrSqlTableProxy* table, int id, const std::u16string& value, bool null) {
      table->InitRecord();
      table->FieldAt(0)->SetValue(Variant(id), false, true);
      for (int32_t f = 1; f < table->GetFieldCount(); ++f)
        if (!null) table->FieldAt(f)->SetValue(Variant(value), true, true);
      table->InsertRecord();
    };
    for (size_t i = 0; i < rows.size(); ++i) put(t.get(), int(i), rows[i], i % 10 == 9);
    for (size_t i = 0; i < others.size(); ++i) put(u.get(), int(i), others[i], i % 10 == 9);
    qrOwned<TqrDataDictionary> scratch(qrNewDataDictionary());
    scratch->Assign(*t->Dictionary());
    TqrIndexDescriptor* index = scratch->GetIndicesDescriptor()->AddIndex("tw", 0, nullptr, nullptr, "", 2);
    auto* key = static_cast<TqrTextKeyFieldDescriptor*>(static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())
                                                            ->AddKeyField(1, &TqrTextKeyFieldDescriptor::StaticClass()));
    key->SetIgnoreCase(variant == 1);
    key->SetAscending(variant != 2);
    if (variant == 3) {
      TqrLocaleDescriptor* german = key->CreateLocaleDescriptor();
      german->SetLocale(1031);
      german->SetOption(1, true);
    }
    ASSERT_TRUE(t->AddIndexFromDescriptor(*index));
    std::vector<std::string> conditions = {"t.w = u.v", "u.c = t.w", "t.w IS NULL"};
    for (const std::u16string& p : probes) conditions.push_back("t.w = '" + qrWideStringToString(p) + "'");
    for (const std::string& where : conditions) {
      const bool join = where.find("u.") != std::string::npos;
      std::vector<TqrSqlTableProxy*> tables = {t.get()};
      if (join) tables.push_back(u.get());
      APCondition c(tables, join ? std::vector<std::string>{"t", "u"} : std::vector<std::string>{"t"}, where);
      APRows scanned{t.get(), join ? u.get() : nullptr, {}};
      for (bool a = !join || u->First(); a; a = join && u->Next())
        for (bool b = t->First(); b; b = t->Next())
          if (c.Term()->Evaluate(c.Context()) == qrSqlTrue) scanned.Add();
      TqrSqlAccessPlanner planner(c.Context(), nullptr);
      TqrSqlRowRange rt(t.get()), ru(u.get());
      std::vector<TqrSqlRowRange*> ranges = {&rt};
      if (join) ranges.push_back(&ru);
      std::vector<std::unique_ptr<TqrSqlRowRangeList>> plans;
      planner.Optimize(c.tree, ranges, plans);
      ASSERT_EQ(plans.size(), 1u);
      TqrSqlRowRange* inner = plans[0]->GetRange(0);
      EXPECT_TRUE(inner->Table == t.get() && inner->KeyRelation()) << variant << ": " << where;
      EXPECT_EQ(APFound(*plans[0], c, t.get(), join ? u.get() : nullptr).ids, scanned.ids) << variant << ": " << where;
    }
  }
}

// A bound (or two, from either side) or a short IN list on the first
// column of an index reads a key range of that index alone, ascending or
// descending, with Nulls in the column: the rows it finds are those a test
// of every row finds, and it reads no more records than the case says.
TEST(AccessPlanner, BoundsAndShortInListsOnAFirstColumnReadOnlyTheirKeyRange) {
  using FT = TqrFieldType;
  struct Case {
    const char* where;
    const char* relation;
    uint64_t read;  // records the plan visits
  } cases[] = {
      {"a >= 2 AND a <= 5", "ia a>=<= closed", 4},
      {"a > 26", "ia a>", 3},
      {"a < 3", "ia a<", 3},
      {"27 < a", "ia a>", 2},
      {"NOT a >= 3", "ia a<", 3},
      // The first bound of the other side closes the range.
      {"a > 5 AND a > 20 AND a < 23", "ia a>< closed", 17},
      {"a < 23 AND a <= 4 AND a >= 2", "ia a<>= closed", 21},
      // A non-integral bound rounds towards the keys it admits; one beyond
      // every key reads nothing.
      {"a > 2.5 AND a < 5", "ia a>< closed", 2},
      {"a > 1000000000000", "ia a>", 0},
      {"a < -1000000000000", "ia a<", 0},
      // Every value once; a Null or a value beyond the type seeks nothing.
      {"a IN (3, 9, 3, 40)", "ia aIN closed", 2},
      {"a IN (NULL, 4, 99999999999)", "ia aIN closed", 1},
      {"b IN (0, 4)", "ib bIN closed", 9},
      // Descending, Nulls first: the sides exchange.
      {"b < 2", "ib b<", 12},
      {"b >= 3 AND b < 4", "ib b>=< closed", 6},
      // A bound on a column of the row itself, or of no first segment, is
      // no key range.
      {"a > b", "none", 30},
      {"c > 3", "none", 30},
      {"a <> 3", "none", 30},
  };
  APDatabase db;
  auto t = db.Make("t", {{"id", FT::qrtInt32}, {"a", FT::qrtInt32}, {"b", FT::qrtInt32}, {"c", FT::qrtInt32}});
  for (int id = 0; id < 30; ++id) {
    t->InitRecord();
    t->FieldAt(0)->SetValue(Variant(id), false, true);
    t->FieldAt(1)->SetValue(Variant(id), false, true);
    t->FieldAt(2)->SetValue(id % 10 == 9 ? Variant::Null() : Variant(id % 5), false, true);
    t->FieldAt(3)->SetValue(Variant(id), false, true);
    t->InsertRecord();
  }
  t->AddIndex("ia", {"a"}, 0, false, false);
  APAddIndex(t.get(), "ib", {"b"}, {true});
  for (const Case& cs : cases) {
    APCondition c({t.get()}, {"t"}, cs.where);
    APRows scanned{t.get(), nullptr, {}};
    for (bool more = t->First(); more; more = t->Next())
      if (c.Term()->Evaluate(c.Context()) == qrSqlTrue) scanned.Add();
    TqrSqlAccessPlanner planner(c.Context(), nullptr);
    TqrSqlRowRange whole(t.get());
    std::vector<std::unique_ptr<TqrSqlRowRangeList>> plans;
    planner.Optimize(c.tree, {&whole}, plans);
    ASSERT_EQ(plans.size(), 1u) << cs.where;
    EXPECT_EQ(APShape(plans[0]->GetRange(0)->KeyRelation()), cs.relation) << cs.where;
    EXPECT_EQ(APFound(*plans[0], c, t.get(), nullptr).ids, scanned.ids) << cs.where;
    EXPECT_EQ(plans[0]->RowsRead, cs.read) << cs.where;
  }
}

// A chain of equalities over fourteen small tables, each reached by its
// unique key from the one before: planning weighs each factor for each
// table a few times per table placed, never once per order the tables
// could take, and the plan finds every chain.
TEST(AccessPlanner, AChainJoinOfFourteenTablesPlansInBoundedSteps) {
  using FT = TqrFieldType;
  constexpr int n = 14;
  APDatabase db;
  std::vector<qrOwned<TqrSqlTableProxy>> owned;
  std::vector<TqrSqlTableProxy*> tables;
  std::vector<std::string> names;
  for (int t = 1; t <= n; ++t) {
    names.push_back("t" + std::to_string(t));
    owned.push_back(db.Make(names.back(), {{"a", FT::qrtInt32}, {"b", FT::qrtInt32}}));
    tables.push_back(owned.back().get());
    for (int i = 0; i < 10; ++i) {
      tables.back()->InitRecord();
      tables.back()->FieldAt(0)->SetValue(Variant(i), false, true);
      tables.back()->FieldAt(1)->SetValue(Variant((i * 3 + t) % 10), false, true);
      tables.back()->InsertRecord();
    }
    tables.back()->AddIndex("ka", {"a"}, 0, false, false);
  }
  std::string where;
  for (int t = n - 1; t >= 1; t -= 2)
    where += (where.empty() ? "" : " AND ") + names[size_t(t)] + ".a = " + names[size_t(t - 1)] + ".b";
  for (int t = 2; t < n; t += 2) where += " AND " + names[size_t(t)] + ".a = " + names[size_t(t - 1)] + ".b";
  APCondition c(tables, names, where);
  ASSERT_EQ(c.Term()->GetFactorCount(), n - 1) << where;
  std::vector<std::unique_ptr<TqrSqlRowRange>> ranges;
  std::vector<TqrSqlRowRange*> plain;
  for (TqrSqlTableProxy* t : tables) {
    ranges.push_back(std::make_unique<TqrSqlRowRange>(t));
    plain.push_back(ranges.back().get());
  }
  TqrSqlAccessPlanner planner(c.Context(), nullptr);
  std::vector<std::unique_ptr<TqrSqlRowRangeList>> plans;
  ASSERT_TRUE(planner.Optimize(c.tree, plain, plans));
  ASSERT_EQ(plans.size(), 1u);
  int32_t keyed = 0;
  for (int32_t i = 0; i < plans[0]->GetCount(); ++i) keyed += plans[0]->GetRange(i)->KeyRelation() ? 1 : 0;
  EXPECT_EQ(keyed, n - 1);
  // Two passes, each placing one table per round and weighing every factor
  // for every table left: n * n * factors * 2 at most, far below the
  // 14! orders.
  EXPECT_LE(planner.Steps, uint64_t(2 * n * n * n));
  int64_t rows = 0;
  plans[0]->Execute(
      c.Context(), c.Term(), false, nullptr,
      [](void* data, void*) {
        ++*static_cast<int64_t*>(data);
        return true;
      },
      &rows);
  // Every key is some row's: each row of the first table starts one chain.
  EXPECT_EQ(rows, 10);
  EXPECT_LE(plans[0]->RowsRead, uint64_t(10 * n));
}

// A text filter ranges its key only where "=" compares code units: a
// literal under a default locale compares by collation, which finds a text
// with an ignorable character (a soft hyphen) equal to one without, and a
// byte-string key tells the two apart.
TEST(AccessPlanner, AFilterRangeOnTextNeedsAComparisonOfCodeUnits) {
  using FT = TqrFieldType;
  APDatabase db;
  auto t = db.Make("t", {{"id", FT::qrtInt32}, {"n", FT::qrtNullString, 6}});
  int id = 0;
  for (const char16_t* v : {u"x", u"x\u00ad", u"\u00adx", u"X"}) {
    t->InitRecord();
    t->FieldAt(0)->SetValue(Variant(id++), false, true);
    t->FieldAt(1)->SetValue(Variant(std::u16string(v)), true, true);
    t->InsertRecord();
  }
  t->AddIndex("xn", {"n"}, 2, false, false);
  struct Case {
    uint32_t defaultLocale;
    bool ranged;
    int matched;
  } cases[] = {{0, true, 1}, {1033, false, 3}};
  for (const Case& cs : cases) {
    APCondition c({t.get()}, {"t"}, "n = 'x'", cs.defaultLocale);
    std::vector<TqrSqlCondFactor*> filters = {c.Term()->GetFactor(0)};
    EXPECT_EQ(TqrSqlRowRange::ApplyFilterRange(c.Context(), t.get(), filters), cs.ranged) << cs.defaultLocale;
    int matched = 0;
    for (bool more = t->First(); more; more = t->Next()) matched += c.Term()->Evaluate(c.Context()) == qrSqlTrue;
    t->ResetRange();
    EXPECT_EQ(matched, cs.matched) << cs.defaultLocale;
  }
}

// What AddAutoJoinIndex asked for, through the hook.
std::vector<std::string>& APAttempts() {
  static std::vector<std::string> attempts;
  return attempts;
}

TEST(AccessPlanner, AutomaticJoinIndicesArePairsBelowFourColumnsAndSingleColumnsFromFourOn) {
  using FT = TqrFieldType;
  APDatabase db;
  auto t = db.Make("t", {{"a", FT::qrtInt32}, {"b", FT::qrtInt32}, {"c", FT::qrtInt32}, {"d", FT::qrtInt32},
                         {"e", FT::qrtInt32}, {"f", FT::qrtInt32}, {"g", FT::qrtInt32}});
  struct Case {
    std::vector<std::string> columns;
    std::vector<std::string> attempts;
  } cases[] = {
      {{"a"}, {}},
      {{"a", "b"}, {"a,b", "b,a"}},
      {{"a", "b", "c"}, {"a,b", "a,c", "b,a", "b,c", "c,a", "c,b"}},
      {{"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
      {{"a", "b", "c", "d", "e", "f", "g"}, {"a", "b", "c", "d", "e", "f"}},
  };
  for (const Case& cs : cases) {
    APAttempts().clear();
    TqrSqlAccessPlanner planner(nullptr, nullptr);
    planner.AddIndexHook = [](TqrSqlTableProxy*, const std::string&, const std::vector<std::string>& columns) {
      std::string key;
      for (const std::string& c : columns) key += (key.empty() ? "" : ",") + c;
      APAttempts().push_back(key);
      return true;
    };
    planner.AddAutoJoinIndexes(t.get(), cs.columns);
    EXPECT_EQ(APAttempts(), cs.attempts) << cs.columns.size() << " columns";
  }
}

TEST(AccessPlanner, AReadOnlyDictionaryRetriesWithOneColumnLessAndOtherErrorsPropagate) {
  using FT = TqrFieldType;
  APDatabase db;
  auto t = db.Make("t", {{"a", FT::qrtInt32}, {"b", FT::qrtInt32}});
  TqrSqlAccessPlanner planner(nullptr, nullptr);
  APAttempts().clear();
  planner.AddIndexHook = [](TqrSqlTableProxy*, const std::string&, const std::vector<std::string>& columns) -> bool {
    APAttempts().push_back(std::to_string(columns.size()));
    throw Exception("Cannot add the index: the data dictionary is read only");
  };
  EXPECT_THROW(planner.AddAutoJoinIndex(t.get(), {"a", "b"}), Exception);
  EXPECT_EQ(APAttempts(), (std::vector<std::string>{"2", "1"}));
  APAttempts().clear();
  planner.AddIndexHook = [](TqrSqlTableProxy*, const std::string&, const std::vector<std::string>& columns) -> bool {
    APAttempts().push_back(std::to_string(columns.size()));
    throw Exception("Disk full");
  };
  EXPECT_THROW(planner.AddAutoJoinIndex(t.get(), {"a", "b"}), Exception);
  EXPECT_EQ(APAttempts(), (std::vector<std::string>{"2"}));
}

TEST(AccessPlanner, SortedCopiesTakeFreeNamesAndAreListedWithTheTablesIndices) {
  using FT = TqrFieldType;
  APDatabase db;
  auto t = db.Make("t", {{"a", FT::qrtInt32}, {"b", FT::qrtInt32}, {"c", FT::qrtInt32}});
  for (int32_t i = 0; i < 4; ++i) {
    t->InitRecord();
    t->FieldAt(0)->SetValue(Variant(int32_t(3 - i)), false, false);
    t->FieldAt(1)->SetValue(Variant(int32_t(i % 2)), false, false);
    t->FieldAt(2)->SetValue(Variant(int32_t(i)), false, false);
    t->InsertRecord();
  }
  t->AddIndex("$AUTO_JOIN_INDEX#0", {"a"}, 2, false, false);
  TqrSqlAccessPlanner planner(nullptr, nullptr);
  // A leads an index already: refused.
  EXPECT_FALSE(planner.AddAutoJoinIndex(t.get(), {"a", "b"}));
  EXPECT_TRUE(planner.AddAutoJoinIndex(t.get(), {"b", "c"}));
  EXPECT_TRUE(planner.AddAutoJoinIndex(t.get(), {"c", "b"}));
  // B leads a copy already.
  EXPECT_FALSE(planner.AddAutoJoinIndex(t.get(), {"b", "a"}));
  ASSERT_EQ(planner.AddedCopies.size(), 2u);
  EXPECT_EQ(planner.AddedCopies[0].second, "$AUTO_JOIN_INDEX#1");
  EXPECT_EQ(planner.AddedCopies[1].second, "$AUTO_JOIN_INDEX#2");
  std::vector<std::string> listed;
  for (int32_t i = 0; i < t->GetIndexCount(); ++i) listed.push_back(t->GetIndexNameAt(i));
  EXPECT_NE(std::find(listed.begin(), listed.end(), "$AUTO_JOIN_INDEX#2"), listed.end());
  std::vector<std::string> onC;
  t->GetIndexesForColumn(t->FieldAt(2), false, false, false, onC);
  EXPECT_EQ(onC, (std::vector<std::string>{"$AUTO_JOIN_INDEX#2"}));
  // Read through the copy: the records in c order, a range on it.
  t->SwitchToIndex("$AUTO_JOIN_INDEX#2");
  t->SetRange({Variant(int32_t(1))}, {Variant(int32_t(2))}, 0, true, true, 1, 1);
  struct Seen {
    TqrSqlTableProxy* table;
    std::vector<int32_t> values;
  } seen{t.get(), {}};
  t->IterateRecords(
      nullptr, false, true,
      [](void* object, void*) {
        auto* s = static_cast<Seen*>(object);
        Variant v;
        s->table->FieldAt(2)->GetValue(v);
        s->values.push_back(int32_t(v.AsInt64()));
        return true;
      },
      &seen);
  EXPECT_EQ(seen.values, (std::vector<int32_t>{1, 2}));
  t->ResetRange();
  t->RemoveSortIndex("$AUTO_JOIN_INDEX#2");
  t->RemoveSortIndex("$AUTO_JOIN_INDEX#1");
  EXPECT_EQ(t->GetIndexCount(), int32_t(listed.size()) - 2);
  EXPECT_FALSE(t->IndexExists("$AUTO_JOIN_INDEX#1"));
}

TEST(AccessPlanner, TheLoneDriverGetsJoinIndicesOnlyForRelationsToValues) {
  using FT = TqrFieldType;
  APDatabase db;
  auto d = db.Make("d", {{"x", FT::qrtInt32}, {"y", FT::qrtInt32}, {"k", FT::qrtInt32}, {"j", FT::qrtInt32}});
  auto a = db.Make("a", {{"id", FT::qrtInt32}});
  auto b = db.Make("b", {{"id", FT::qrtInt32}});
  a->AddIndex("ai", {"id"}, 2, false, false);
  b->AddIndex("bi", {"id"}, 2, false, false);
  for (int i = 0; i < 3; ++i)
    for (TqrSqlTableProxy* t : {d.get(), a.get(), b.get()}) {
      t->InitRecord();
      for (int32_t f = 0; f < t->GetFieldCount(); ++f) t->FieldAt(f)->SetValue(Variant(i), false, true);
      t->InsertRecord();
    }
  struct Case {
    const char* where;
    const char* driver;  // its name as the proxy shows it; "-": none
    std::vector<std::string> attempts;
  } cases[] = {
      // Every other table keyed from d: d is read once; its equalities to
      // the other tables make no index, those to values do.
      {"d.x = a.id AND d.y = b.id AND d.k = 5 AND d.j = 7", "d", {"d:j,k", "d:k,j"}},
      {"d.x = a.id AND d.y = b.id", "d", {}},
      // b is reached by nothing: every table may still change places.
      {"d.x = a.id AND d.y = 2 AND d.k = b.id + 0", "-", {"d:k,y", "d:k,x", "d:y,k", "d:y,x", "d:x,k", "d:x,y"}},
      // Two terms, two plans.
      {"d.x = a.id AND d.y = b.id OR d.k = a.id AND d.j = b.id", "-", {"d:j", "d:k", "d:y", "d:x"}},
  };
  for (const Case& cs : cases) {
    APCondition c({d.get(), a.get(), b.get()}, {"d", "a", "b"}, cs.where);
    std::vector<std::unique_ptr<TqrSqlRowRange>> owned;
    std::vector<TqrSqlRowRange*> tables;
    for (TqrSqlTableProxy* t : {d.get(), a.get(), b.get()}) {
      owned.push_back(std::make_unique<TqrSqlRowRange>(t));
      tables.push_back(owned.back().get());
    }
    TqrSqlAccessPlanner planner(c.Context(), nullptr);
    std::vector<std::unique_ptr<TqrSqlRowRangeList>> plans;
    planner.Optimize(c.tree, tables, plans);
    TqrSqlTableProxy* driver = TqrSqlAccessPlanner::LoneDriver(plans, tables.size());
    EXPECT_EQ(driver ? driver->TableName() : "-", cs.driver) << cs.where;
    APAttempts().clear();
    planner.AddIndexHook = [](TqrSqlTableProxy* t, const std::string&, const std::vector<std::string>& columns) {
      std::string key = t->TableName() + ":";
      for (size_t i = 0; i < columns.size(); ++i) key += (i ? "," : "") + columns[i];
      APAttempts().push_back(key);
      return false;
    };
    planner.ConsiderIndexAdditions(c.tree, {d.get(), a.get(), b.get()}, planner.MarkResolvedTables(plans), driver);
    EXPECT_EQ(APAttempts(), cs.attempts) << cs.where;
  }
}

}  // namespace
}  // namespace qr::test
