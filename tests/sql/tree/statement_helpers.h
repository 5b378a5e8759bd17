// The fixture and builders the query and statement node tests share.
#pragma once

#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpFunctions.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrSqlDataManip.h"
#include "sql/tree/qrSqlTest.h"
#include "sql/tree/qrsqlDataDef.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/qrsqlViews.h"
#include "sql/tree/sql_literals.h"
#include "startup/engine_startup.h"
#include "tests/sql/tree/expr_helpers.h"
#include <string>
#include <gtest/gtest.h>

namespace qr::test {

// Every node class of the statement tree registered, as at start-up.
class SqlAllNodes : public ::testing::Test {
 protected:
  EngineStartup startup{Subsystem::Sql};
};

// column = value.
inline TqrSqlCondExp* Equal(std::string_view column, int64_t value, TqrSqlNode* parent) {
  auto* p = TqrSqlCPSimple::Create(parent);
  p->SetLeft(ColExpr("", column, p));
  p->SetRight(IntExpr(value, p));
  p->Operator = qrCmpEqual;
  return CondOf(p, parent);
}

inline TqrSqlColumn* Column(TqrSqlNode* parent, std::string_view name) {
  auto* c = TqrSqlColumn::Create(parent);
  c->SetColumnName(name);
  return c;
}

}  // namespace qr::test
