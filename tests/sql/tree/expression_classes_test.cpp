// Every expression class together: a sample tree with one node of each
// class that can be streamed, its round trip, its text, mutated streams, and
// the sample file the shell check of `qrtool sql-stream` reads.
#include "foundation/memory_stream.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpFunctions.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "tests/sql/tree/expr_helpers.h"
#include "tests/sql/tree/tree_helpers.h"
#include "tests/support/fuzz_scale.h"
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <gtest/gtest.h>

namespace qr {
namespace {

using namespace test;

using SqlExpressionClasses = SqlExpressionTest;

TEST_F(SqlExpressionClasses, SampleHoldsEveryClassAndRoundTrips) {
  const char* const classes[] = {
      "TqrSqlCondExp", "TqrSqlCondTerm", "TqrSqlCondFactor", "TqrSqlCPSimple", "TqrSqlAllOrAnyClause",
      "TqrSqlCompareFlags", "TqrSqlCPBetween", "TqrSqlCPIn", "TqrSqlInSimple", "TqrSqlInSub", "TqrSqlCPExists",
      "TqrSqlCPUnique", "TqrSqlCPMatch", "TqrSqlCPIs", "TqrSqlCPIsNullFilterOnField", "TqrSqlCPContains",
      "TqrSqlFullTextSearchTerm", "TqrSqlFullTextSearchFactor", "TqrSqlNullLiteral", "TqrSqlBooleanLiteral",
      "TqrSqlIntegerLiteral", "TqrSqlFloatLiteral", "TqrSqlStringLiteral", "TqrSqlUnicodeLiteral",
      "TqrSqlBlobLiteral", "TqrSqlDateLiteral", "TqrSqlTimeLiteral", "TqrSqlTimestampLiteral", "TqrSqlGuidLiteral",
      "TqrSqlIntervalLiteral", "TqrSqlFacLit", "TqrSqlFacColumn", "TqrSqlFacCond", "TqrSqlFacFunc", "TqrSqlFacSub",
      "TqrSqlFacAgg", "TqrSqlSimpleExpression", "TqrSqlTerm", "TqrSqlSimpleExpressionList", "TqrSqlsfCase",
      "TqrSqlWhenClause", "TqrSqlSimpleWhenClause", "TqrSqlWhenClauseList", "TqrSqlSimpleWhenClauseList",
      "TqrSqlsfCoalesce", "TqrSqlsfNullIf", "TqrSqlsfPosition", "TqrSqlsfSubString", "TqrSqlsfTrim",
      "TqrSqlsfExtract", "TqrSqlsfCharLen", "TqrSqlsfOctetLen", "TqrSqlsfSystemRow", "TqrSqlsfCast",
      "TqrSqlCPLike", "TqrSqlAggregate", "TqrSqlFieldRef"};
  // The 57 expression classes but "?" (TqrSqlFacParm, which cannot be
  // streamed), and the column reference.
  static_assert(std::size(classes) == 56 + 1);
  auto sample = ExpressionSample();
  std::string listing;
  TqrSqlPSMWriter(nullptr, &listing).WriteNode(*sample);
  std::set<std::string> seen;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("node ");
    if (at != std::string::npos) seen.insert(line.substr(at + 5, line.find(' ', at + 5) - at - 5));
  }
  for (const char* cls : classes) {
    EXPECT_TRUE(seen.count(cls)) << cls;
    EXPECT_NE(qrPSMFindClass(cls), nullptr) << cls;
  }

  std::string bytes = Write(*sample);
  qrOwned<TqrSqlNode> back = Read(bytes);
  EXPECT_TRUE(back->Equals(*sample));
  EXPECT_EQ(Write(*back), bytes);
  qrOwned<TqrSqlNode> copy(sample->Clone(nullptr));
  EXPECT_TRUE(copy->Equals(*sample));
  std::string text = Narrow(sample->ToString());
  EXPECT_EQ(text, Narrow(back->ToString()));
  Tokens(text);
}

// Mutated sample streams read to a tree or are refused, never more.
TEST_F(SqlExpressionClasses, FuzzMutatedStreams) {
  std::string seed = Write(*ExpressionSample());
  std::mt19937 rng(57);
  for (int r = test::FuzzRounds(300); r > 0; --r) {
    std::string s = MutateStream(seed, rng);
    try {
      TqrStaticMemoryStream in(s.data(), static_cast<int64_t>(s.size()));
      TqrSqlPSMReader reader(&in);
      qrOwned<TqrSqlNode> node = reader.ReadNode(nullptr);
      std::string again;
      try {
        again = Write(*node);
      } catch (const EqrSqlException&) {
        continue;  // a node read without its operand is not written again
      }
      ASSERT_TRUE(Read(again)->Equals(*node));
    } catch (const EqrSqlException&) {
    }
  }
}

// The shell check of `qrtool sql-stream` reads this file.
TEST_F(SqlExpressionClasses, SampleFileForTheShellCheck) {
  CheckSampleFile("sql_expr_sample.bin", Write(*ExpressionSample()));
}

}  // namespace
}  // namespace qr
