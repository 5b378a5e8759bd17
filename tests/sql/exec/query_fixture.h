// The fixture of the query tests that run on both engines: tables of INT
// columns, a query parsed from its text with its table expression attached
// to the database proxy, and the rows a run builds as one line of text.
#pragma once

#include "foundation/qrllWideString.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/statement_blocks.h"
#include "tests/sql/proxy/server_host_helpers.h"
#include <memory>
#include <string>
#include <vector>

namespace qr::test {

class QueryTest : public EngineProxyTest {
 protected:
  // Tables of (id, v); a negative value stands for Null.
  void Make(const std::string& name, const std::vector<std::vector<int>>& rows) {
    MakeIntTable(name, {"id", "v"}, rows);
  }
  void Insert(const std::string& name, const std::vector<std::vector<int>>& rows) { InsertIntRows(name, rows); }

  struct Query {
    std::unique_ptr<TTokenList> tokens;
    qrOwned<TqrSqlBlock> batch;
    TqrSqlTableExp* expression = nullptr;  // the first statement
    TqrSqlSELECT* select = nullptr;        // its single SELECT, null for a set operation
  };
  // The batch gets the database when `batchDatabase` and is reduced when
  // `reduce` (as the server statement does before binding); the table
  // expression gets the database always.
  std::unique_ptr<Query> Parse(const std::string& sql, bool reduce = false, bool batchDatabase = false) {
    auto q = std::make_unique<Query>();
    q->batch = qrSqlParseText(std::make_shared<const std::u16string>(qrUtf8ToWide(sql)), q->tokens);
    if (batchDatabase) q->batch->SetDatabase(proxy.get());
    if (reduce) (void)q->batch->Reduce();
    q->expression = static_cast<TqrSqlTableExp*>(q->batch->Statement(0));
    q->expression->SetDatabase(proxy.get());
    q->select = q->expression->SingleSelect();
    return q;
  }
  // The rows the query's SELECT builds as "a,b;c,d", Nulls as N.
  std::string Run(Query& q) {
    int32_t read = 0;
    qrOwned<TqrSqlTableProxy> r(q.select->BuildResultTable(&context, read));
    return RowsText(*r);
  }

  TqrSqlContext context{0, 45000.0};
};

}  // namespace qr::test
