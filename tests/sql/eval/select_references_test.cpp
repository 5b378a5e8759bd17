// What a query reads, as the statements that drop tables and columns ask
// it: the SELECT's and the table expression's reference questions, the
// columns of one table a query reads, and the table proxy's check
// constraints asked through them.
#include "dictionary/validation_descriptors.h"
#include "foundation/platform_stringlist.h"
#include "foundation/qrllWideString.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/statement_blocks.h"
#include "tests/sql/proxy/server_host_helpers.h"
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

struct ParsedQuery {
  std::unique_ptr<TTokenList> tokens;
  qrOwned<TqrSqlBlock> batch;
  TqrSqlRootNode* Statement() const { return batch->Statement(0); }
  TqrSqlSELECT* Select() const {
    TqrSqlSELECT* found = nullptr;
    struct Find {
      static void Visit(void* out, TqrSqlNode* n, void*) {
        auto** f = static_cast<TqrSqlSELECT**>(out);
        if (!*f && n->Is<TqrSqlSELECT>()) *f = static_cast<TqrSqlSELECT*>(n);
      }
    };
    batch->Iterate(&Find::Visit, &found, nullptr, true);
    return found;
  }
};

ParsedQuery Parse(const std::string& sql) {
  ParsedQuery p;
  p.batch = qrSqlParseText(std::make_shared<const std::u16string>(qrUtf8ToWide(sql)), p.tokens);
  return p;
}

TEST(SelectReferences, TablesAndColumnsAQueryReads) {
  EngineStartup startup(Subsystem::Sql);
  struct Case {
    const char* sql;
    const char* table;
    const char* column;  // null: the table question
    bool reads;
  };
  const std::vector<Case> cases = {
      {"SELECT a FROM t", "t", nullptr, true},
      {"SELECT a FROM t", "T", nullptr, true},
      {"SELECT a FROM t", "u", nullptr, false},
      // A correlation name hides the outer table of that name.
      {"SELECT x.a FROM t x WHERE x.a > 1", "x", nullptr, false},
      {"SELECT a INTO u FROM t", "u", nullptr, true},
      {"SELECT u.a FROM t", "u", nullptr, true},
      {"SELECT a FROM t WHERE u.c > 1", "u", nullptr, true},
      {"SELECT * FROM t JOIN u ON t.a = u.b", "u", nullptr, true},
      {"SELECT * FROM (SELECT b FROM u) d", "u", nullptr, true},
      {"SELECT * FROM (SELECT b FROM u) d", "d", nullptr, false},
      {"SELECT a FROM t UNION SELECT b FROM u", "u", nullptr, true},
      {"SELECT a FROM t EXCEPT SELECT b FROM v", "u", nullptr, false},
      // Columns: qualified, or unqualified in a query that reads the table.
      {"SELECT a FROM t", "t", "a", true},
      {"SELECT a FROM t", "t", "b", false},
      {"SELECT a FROM t", "u", "a", false},
      {"SELECT a FROM t WHERE u.b = 1", "u", "b", true},
      {"SELECT * FROM t JOIN u ON t.a = u.b", "u", "b", true},
      {"SELECT * FROM t JOIN u ON t.a = u.b", "u", "c", false},
      {"SELECT * FROM (SELECT b FROM u) d", "u", "b", true},
      {"SELECT a FROM t UNION SELECT c FROM u", "u", "c", true},
  };
  for (const Case& c : cases) {
    ParsedQuery p = Parse(c.sql);
    TqrSqlRootNode* st = p.Statement();
    const bool reads = c.column ? st->ReferencesColumn(c.table, c.column) : st->ReferencesTable(c.table);
    EXPECT_EQ(reads, c.reads) << c.sql << " / " << c.table << (c.column ? std::string(".") + c.column : "");
  }
}

TEST(SelectReferences, FieldsOfATableNeedEveryColumnQualified) {
  EngineStartup startup(Subsystem::Sql);
  {
    ParsedQuery p = Parse("SELECT t.a, t.b + u.c FROM t, u WHERE t.d > 1");
    TStringList list;
    EXPECT_TRUE(p.Select()->CollectFieldsOfTable("t", list));
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Strings(0), "a");
    EXPECT_EQ(list.Strings(2), "d");
  }
  for (const char* sql : {"SELECT a FROM t", "SELECT * FROM t", "SELECT t.a FROM t WHERE b > 1"}) {
    ParsedQuery p = Parse(sql);
    TStringList list;
    EXPECT_FALSE(p.Select()->CollectFieldsOfTable("t", list)) << sql;
  }
}

// Each check constraint is parsed and asked; an unqualified column is the
// checked table's own, and the wrapper's FROM item names no real table.
class CheckReferences : public EngineProxyTest {};

TEST_P(CheckReferences, ChecksAreAskedForTablesAndColumns) {
  for (const char* name : {"t", "other", "x"}) {
    qrOwned<TqrSqlFieldDefList> defs(create<TqrSqlFieldDefList>());
    defs->Add("i", TqrFieldType::qrtInt32);
    defs->Add("k", TqrFieldType::qrtInt32);
    TqrSqlDatabaseProxy::CreateTableArgs args;
    args.Name = name;
    args.Fields = defs.get();
    proxy->CreateTable(args);
  }
  auto open = [&] { return qrOwned<TqrSqlTableProxy>(proxy->OpenTable(nullptr, "", "", true, 1, "", "t")); };
  auto t = open();
  EXPECT_FALSE(t->ReferencesTable("other")) << "no check yet";
  EXPECT_EQ(t->AddCheckConstraint("c1", u"i > 0 OR i IN (SELECT k FROM other)"), 0);
  t = open();
  EXPECT_TRUE(t->ReferencesTable("other"));
  EXPECT_TRUE(t->ReferencesTable("OTHER"));
  EXPECT_FALSE(t->ReferencesTable("x"));
  EXPECT_TRUE(t->ReferencesColumn("other", "k"));
  EXPECT_FALSE(t->ReferencesColumn("other", "i"));
  EXPECT_FALSE(t->ReferencesColumn("x", "i"));

  std::string referencing;
  EXPECT_TRUE(proxy->FindTableReferencing("other", referencing));
  EXPECT_TRUE(qrSameText(referencing, "t")) << referencing;
  referencing.clear();
  EXPECT_TRUE(proxy->FindTableReferencingColumn("other", "k", referencing));
  EXPECT_FALSE(proxy->FindTableReferencingColumn("other", "i", referencing));
  EXPECT_FALSE(proxy->FindTableReferencing("x", referencing));
}

// The server engine prepares a check when it is added, and a check that
// reads another table needs sub-queries to run there; the in-memory engine
// keeps the text as it is given.
INSTANTIATE_TEST_SUITE_P(Engines, CheckReferences, ::testing::Values(false), EngineProxyTest::EngineName);

TEST(SelectReferences, AMalformedCheckRaisesWithItsPosition) {
  EngineStartup startup(Subsystem::Sql);
  try {
    qrSqlCheckReferences(u"i >", "t", {});
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Syntax error at line 1"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace qr::test
