// GROUP BY, HAVING and aggregates on both engines, with and without an
// index that gives the groups; one bound query run again starts its groups
// afresh and sees the rows inserted since, and a run that fails leaves the
// query able to run again.  Groups gathered in a hash while the rows are
// read give what the sorted path gives, at every budget of the hash.
#include "sql/exec/group_execute.h"
#include "foundation/qrllWideString.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/statement_blocks.h"
#include "tests/sql/exec/query_fixture.h"
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

class GroupExecute : public QueryTest {
 protected:
  // A table (g INT, v INT) with the rows; -1 stands for Null.
  void MakeTable(const std::string& name, const std::vector<std::vector<int>>& rows) {
    MakeIntTable(name, {"g", "v"}, rows);
  }
  void AddRows(const std::string& name, const std::vector<std::vector<int>>& rows) { InsertIntRows(name, rows); }
  void IndexOn(const std::string& name, const std::string& column) {
    qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", name));
    t->AddIndex(name + "_" + column, {column}, 2, false, false);
  }
};

struct GroupCase {
  const char* sql;
  const char* rows;
};

// Each query twice: on a table without index (sorted intermediate table)
// and with an index on g (the groups and distinct rows from the index).
TEST_P(GroupExecute, TheIndexGivesTheRowsTheSortGives) {
  const std::vector<std::vector<int>> rows = {{2, 5}, {-1, 1}, {1, 3}, {2, 4}, {-1, 2}, {2, -1}};
  MakeTable("plain", rows);
  MakeTable("indexed", rows);
  IndexOn("indexed", "g");
  const std::vector<GroupCase> cases = {
      {"SELECT g, COUNT(*), COUNT(v), SUM(v) FROM %t GROUP BY g ORDER BY g", "N,2,2,3;1,1,1,3;2,3,2,9"},
      {"SELECT g, COUNT(*) FROM %t GROUP BY g ORDER BY g DESC", "N,2;2,3;1,1"},
      {"SELECT COUNT(*) FROM %t GROUP BY g ORDER BY 1", "1;2;3"},
      {"SELECT DISTINCT g FROM %t ORDER BY g", "N;1;2"},
      {"SELECT g, MIN(v), MAX(v) FROM %t GROUP BY g HAVING COUNT(*) > 1 ORDER BY g", "N,1,2;2,4,5"},
      {"SELECT MIN(g), MAX(g), COUNT(*), COUNT(g) FROM %t", "1,2,6,4"},
      {"SELECT MAX(g) FROM %t", "2"},
      {"SELECT MIN(g) FROM %t", "1"},
      {"SELECT TOP 1, 2 g, COUNT(*) FROM %t GROUP BY g ORDER BY g", "1,1"},
  };
  for (const GroupCase& c : cases)
    for (const char* table : {"plain", "indexed"}) {
      std::string sql = c.sql;
      sql.replace(sql.find("%t"), 2, table);
      auto q = Parse(sql);
      EXPECT_EQ(Run(*q), c.rows) << sql;
    }
}

// The counters, the distinct filters and the group holder of one run do not
// leak into the next.
TEST_P(GroupExecute, ARunAgainStartsItsGroupsAfresh) {
  MakeTable("a", {{1, 10}, {1, 20}, {2, 30}});
  IndexOn("a", "g");
  const std::vector<std::pair<const char*, std::pair<const char*, const char*>>> cases = {
      {"SELECT g, SUM(v), COUNT(DISTINCT v) FROM a GROUP BY g ORDER BY g", {"1,30,2;2,30,1", "1,30,2;2,60,1;3,5,1"}},
      {"SELECT g, COUNT(*) FROM a GROUP BY g ORDER BY g", {"1,2;2,1", "1,2;2,2;3,1"}},
      {"SELECT COUNT(*), MAX(g), AVG(v) FROM a", {"3,2,20", "5,3,19"}},
      {"SELECT COUNT(*) FROM a", {"3", "5"}},
  };
  std::vector<std::unique_ptr<Query>> queries;
  for (const auto& c : cases) {
    queries.push_back(Parse(c.first));
    EXPECT_EQ(Run(*queries.back()), c.second.first) << c.first;
  }
  AddRows("a", {{2, 30}, {3, 5}});
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Run(*queries[i]), cases[i].second.second) << cases[i].first;
    EXPECT_EQ(Run(*queries[i]), cases[i].second.second) << cases[i].first << " (third run)";
  }
}

// A HAVING that fails in the middle of the groups leaves the references it
// read pointing at the table again: once the failing rows are outnumbered
// by others the query runs.
TEST_P(GroupExecute, AFailedRunLeavesTheQueryWhole) {
  MakeTable("a", {{1, 10}, {2, 20}});
  auto q = Parse("SELECT g, SUM(v) FROM a GROUP BY g HAVING 100 / (COUNT(*) - 1) > g ORDER BY g");
  EXPECT_ANY_THROW(Run(*q));
  AddRows("a", {{1, 11}, {2, 21}});
  EXPECT_EQ(Run(*q), "1,21;2,41");
}

INSTANTIATE_TEST_SUITE_P(Engines, GroupExecute, ::testing::Values(false, true), EngineProxyTest::EngineName);

// Grouping while the rows are read: a hash of the groups takes each row
// into its group's aggregates while the groups fit its budget, then hands
// the rest to the sorted intermediate table.  Every budget (none: the
// sorted path alone; room for a few groups: the hash closes mid-scan; room
// for all) gives the same groups in the same order, sums added in the same
// order, and the plan log says which path ran.
class GroupHashExecute : public EngineProxyTest {
 protected:
  ~GroupHashExecute() override { qrSqlSetGroupHashBudget(savedBudget_); }

  // h(id, g, v, s, l, d, c): 90 rows; g with Nulls, v with repeats (for
  // DISTINCT) and Nulls, s in mixed case with Nulls, l under a German
  // locale, d holding 0 and -0, c exact (Currency).
  void MakeTable() {
    german_.reset(create<TqrLocaleDescriptor>());
    german_->SetLocale(1031);
    qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
    defs->Add("id", TqrFieldType::qrtInt32);
    defs->Add("g", TqrFieldType::qrtInt32);
    defs->Add("v", TqrFieldType::qrtInt32);
    defs->Add("s", TqrFieldType::qrtShortString, 8);
    defs->Add("l", TqrFieldType::qrtWideString, 8).Locale = german_.get();
    defs->Add("d", TqrFieldType::qrtDouble);
    defs->Add("c", TqrFieldType::qrtCurrency);
    TqrSqlDatabaseProxy::CreateTableArgs args;
    args.Name = "h";
    args.Fields = defs.get();
    proxy->CreateTable(args);
    qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", "h"));
    const char* texts[] = {"b", "A", "a", "B", "ab", "Ab"};
    const char16_t* locales[] = {u"\u00e4", u"a", u"A", u"\u00c4", u"b", u"z"};
    const double doubles[] = {0.0, -0.0, 1.5, 0.1};
    auto put = [&](int32_t field, bool null, const Variant& value) {
      if (null)
        t->FieldAt(field)->SetNull();
      else
        t->FieldAt(field)->SetValue(value, false, true);
    };
    for (int id = 1; id <= 90; ++id) {
      t->InitRecord();
      put(0, false, Variant(id));
      put(1, id % 7 == 0, Variant((id * 37) % 5));
      put(2, id % 9 == 0, Variant(id % 4));
      put(3, id % 11 == 0, Variant(texts[(id * 13) % 6]));
      put(4, false, Variant(std::u16string(locales[(id * 5) % 6])));
      put(5, false, Variant(doubles[(id * 3) % 4]));
      put(6, false, Variant(id * 0.25 - 7));
      t->InsertRecord();
    }
  }

  // The rows as "a,b;c,d", Nulls as N; the plan log's lines that name the
  // grouping path into `plan`.
  std::string Run(const std::string& sql, std::string* plan = nullptr) {
    std::unique_ptr<TTokenList> tokens;
    qrOwned<TqrSqlBlock> batch(qrSqlParseText(std::make_shared<const std::u16string>(qrUtf8ToWide(sql)), tokens));
    batch->SetLogging(true);
    auto* te = static_cast<TqrSqlTableExp*>(batch->Statement(0));
    te->SetDatabase(proxy.get());
    int32_t read = 0;
    qrOwned<TqrSqlTableProxy> r(te->SingleSelect()->BuildResultTable(&context, read));
    if (plan) {
      plan->clear();
      for (const std::string& line : *batch->PlanLog())
        if (line.find("hash") != std::string::npos) *plan += line + ";";
    }
    return RowsText(*r);
  }

  TqrSqlContext context{0, 45000.0};

 private:
  qrOwned<TqrLocaleDescriptor> german_;
  size_t savedBudget_ = qrSqlGroupHashBudget();
};

TEST_P(GroupHashExecute, EveryBudgetGivesTheGroupsOfTheSortedPath) {
  MakeTable();
  const std::vector<std::string> queries = {
      "SELECT g, COUNT(*) AS n, SUM(id) AS t, COUNT(v) AS m FROM h GROUP BY g",
      "SELECT s, g, COUNT(s) AS n, MIN(id) AS lo, MAX(s) AS hi FROM h GROUP BY s, g",
      "SELECT g, COUNT(DISTINCT v) AS n, SUM(DISTINCT v) AS t, AVG(v) AS a FROM h GROUP BY g",
      "SELECT g, SUM(c) AS t, AVG(c) AS a, MIN(c) AS lo FROM h GROUP BY g HAVING SUM(c) > 20",
      "SELECT d, COUNT(*) AS n, SUM(id * 0.1) AS t FROM h GROUP BY d",
      "SELECT l, COUNT(*) AS n, MAX(id) AS hi FROM h GROUP BY l",
      "SELECT g, MED(v) AS m, STD(v) AS sd, LIST(s) AS ls FROM h GROUP BY g",
      "SELECT s, COUNT(DISTINCT l) AS n FROM h GROUP BY s HAVING COUNT(DISTINCT g) > 2",
      // More groups than any small budget holds.
      "SELECT id, SUM(v) AS t, COUNT(*) AS n FROM h GROUP BY id",
      "SELECT id, g, d FROM h GROUP BY d, g, id",
      // No rows.
      "SELECT g, COUNT(*) AS n FROM h WHERE id > 1000 GROUP BY g",
      // Joined rows, ordered groups, an expression over aggregates.
      "SELECT a.g, COUNT(*) AS n FROM h a, h b WHERE a.id = b.id + 1 GROUP BY a.g ORDER BY 2 DESC, 1",
      "SELECT g, SUM(v) * 2 + COUNT(*) AS x FROM h GROUP BY g ORDER BY g DESC",
      "SELECT TOP 2, 2 g, MAX(d) AS x FROM h GROUP BY g ORDER BY x, g",
  };
  qrSqlSetGroupHashBudget(0);
  std::vector<std::string> expected;
  std::string plan;
  for (const std::string& q : queries) {
    expected.push_back(Run(q, &plan));
    EXPECT_EQ(plan, "") << q;
  }
  // Room for about one group, for a few, for all.
  for (size_t budget : {size_t(1) << 9, size_t(1) << 12, size_t(64) << 20}) {
    qrSqlSetGroupHashBudget(budget);
    for (size_t i = 0; i < queries.size(); ++i)
      EXPECT_EQ(Run(queries[i]), expected[i]) << queries[i] << " budget " << budget;
  }
  // The groups themselves, where every budget would agree on wrong ones:
  // Nulls one group first, 0 and -0 one group.
  EXPECT_EQ(expected[0], "N,12,546,11;0,16,750,14;1,16,728,15;2,16,706,14;3,15,690,13;4,15,675,13");
  EXPECT_EQ(expected[4], "0,44,200.2;0.1,23,103.5;1.5,23,105.8");
  EXPECT_EQ(expected[10], "");

  // The plan log names the path.
  qrSqlSetGroupHashBudget(size_t(64) << 20);
  Run(queries[0], &plan);
  EXPECT_EQ(plan, "Grouping through a hash of the groups;");
  qrSqlSetGroupHashBudget(size_t(1) << 12);
  Run(queries[8], &plan);
  EXPECT_EQ(plan,
            "Grouping through a hash of the groups;Groups past the hash's budget: the rest through the sorted "
            "intermediate result;");

  // The values a DISTINCT keeps count too: a few groups whose values
  // outgrow the budget close the hash as well.
  const std::string distinct = "SELECT g, COUNT(DISTINCT id) AS n, SUM(DISTINCT c) AS t FROM h GROUP BY g";
  qrSqlSetGroupHashBudget(0);
  const std::string distinctSorted = Run(distinct);
  qrSqlSetGroupHashBudget(size_t(1) << 12);
  EXPECT_EQ(Run(distinct, &plan), distinctSorted);
  EXPECT_EQ(plan,
            "Grouping through a hash of the groups;Groups past the hash's budget: the rest through the sorted "
            "intermediate result;");

  // Groups of one row each: past 4,096 of them the hash gives way, within
  // its budget, and the groups are still those of the sorted path.
  {
    qrOwned<TqrSqlTableProxy> t(proxy->OpenTable(nullptr, "", "", true, 1, "", "h"));
    for (int id = 91; id <= 5000; ++id) {
      t->InitRecord();
      t->FieldAt(0)->SetValue(Variant(id), false, true);
      t->FieldAt(2)->SetValue(Variant(id % 3), false, true);
      t->InsertRecord();
    }
  }
  const std::string many = "SELECT id, SUM(v) AS t FROM h WHERE id > 10 GROUP BY id HAVING SUM(v) > 1";
  qrSqlSetGroupHashBudget(0);
  const std::string sorted = Run(many);
  qrSqlSetGroupHashBudget(size_t(64) << 20);
  EXPECT_EQ(Run(many, &plan), sorted);
  EXPECT_EQ(plan,
            "Grouping through a hash of the groups;Groups of too few rows for the hash: the rest through the "
            "sorted intermediate result;");
  EXPECT_EQ(sorted.substr(0, 24), "11,3;14,2;15,3;19,3;22,2");
  EXPECT_EQ(std::count(sorted.begin(), sorted.end(), ';'), 1671);
}

INSTANTIATE_TEST_SUITE_P(Engines, GroupHashExecute, ::testing::Values(false, true), EngineProxyTest::EngineName);

}  // namespace
}  // namespace qr::test
