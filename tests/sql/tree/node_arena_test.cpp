// The memory of parse-tree nodes: a parse's arena lives exactly as long as
// its scope or any node carved from it, wherever and on whichever thread the
// nodes die, and nodes made outside a scope are heap blocks of their own.
// Under the address sanitizer an arena given back too early shows as a use
// after free, one never given back as a leak.
#include "sql/tree/node_arena.h"
#include "sql/parse/qrSQLParse.h"
#include "tests/sql/tree/statement_helpers.h"
#include <string>
#include <thread>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

using SqlNodeArena = SqlAllNodes;

qrOwned<TqrSqlBlock> ParseIntoArena(const std::string& sql, std::unique_ptr<TTokenList>& tokens) {
  return qrSqlParseText(std::make_shared<const std::u16string>(sql.begin(), sql.end()), tokens);
}

// Enough statements to fill several chunks of an arena.
std::string ManyStatements() {
  std::string sql;
  for (int i = 0; i < 400; ++i)
    sql += "SELECT a, b + " + std::to_string(i) + " FROM t WHERE x BETWEEN 1 AND 5 AND name LIKE 'A%';\n";
  return sql;
}

TEST_F(SqlNodeArena, ATreeGivesItsArenaBackWhenItGoes) {
  const size_t before = qrSqlNodeArenaCount();
  struct Case {
    const char* what;
    bool freeOnOtherThread;
  } cases[] = {{"same thread", false}, {"another thread", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<TTokenList> tokens;
    qrOwned<TqrSqlBlock> batch = ParseIntoArena(ManyStatements(), tokens);
    ASSERT_EQ(batch->StatementCount(), 400);
    EXPECT_EQ(qrSqlNodeArenaCount(), before + 1);
    if (c.freeOnOtherThread)
      std::thread([&] { batch.reset(); }).join();
    else
      batch.reset();
    EXPECT_EQ(qrSqlNodeArenaCount(), before);
  }
  // A refused build frees what it made, and its arena with it.
  std::unique_ptr<TTokenList> tokens;
  EXPECT_THROW(ParseIntoArena(ManyStatements() + "SELECT SUM(MAX(a)) FROM t", tokens), std::exception);
  EXPECT_EQ(qrSqlNodeArenaCount(), before);
}

TEST_F(SqlNodeArena, ANodeThatOutlivesItsTreeKeepsItsArena) {
  const size_t before = qrSqlNodeArenaCount();
  TqrSqlNodeList* survivor = nullptr;
  {
    TqrSqlNodeArenaScope scope;
    qrOwned<TqrSqlNodeList> tree(TqrSqlNodeList::Create(nullptr));
    for (int i = 0; i < 2000; ++i) tree->Add(TqrSqlNodeList::Create(tree.get()));
    survivor = TqrSqlNodeList::Create(nullptr);
    {
      // An inner scope's nodes go to an arena of their own, which outlives
      // the outer one when they do.
      TqrSqlNodeArenaScope inner;
      survivor->Add(TqrSqlNodeList::Create(survivor));
    }
    EXPECT_EQ(qrSqlNodeArenaCount(), before + 2);
  }
  EXPECT_EQ(qrSqlNodeArenaCount(), before + 2);
  // Nodes made outside any scope are not carved: the count stays.
  survivor->Add(TqrSqlNodeList::Create(survivor));
  EXPECT_EQ(qrSqlNodeArenaCount(), before + 2);
  ASSERT_EQ(survivor->GetCount(), 2);
  EXPECT_EQ(survivor->GetItem(0)->ClassName(), std::string("TqrSqlNodeList"));
  survivor->Clear();
  EXPECT_EQ(qrSqlNodeArenaCount(), before + 1);
  free(survivor);
  EXPECT_EQ(qrSqlNodeArenaCount(), before);
}

}  // namespace
}  // namespace qr::test
