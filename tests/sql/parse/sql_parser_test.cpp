// The SQL parser: what each production builds (through the statements' SQL
// texts and the node fields), its syntax and build errors with their
// positions, batch directives and statement switches, INSERT merging, deep
// nesting, random token sequences, and a corpus whose trees survive the
// stream.
#include "foundation/qrllErrors.h"
#include "sql/parse/qrSQLParse.h"
#include "tests/sql/parse/sql_error_helpers.h"
#include "tests/sql/tree/statement_helpers.h"
#include "tests/sql/tree/tree_helpers.h"
#include "tests/support/engine_errors.h"
#include "tests/support/fuzz_scale.h"
#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

// What one parse leaves behind. A refused text has a null batch and a message in error; an
// accepted one has a batch and an empty error. The tokens are kept because statement spans are
// positions in that list, and the source of a statement is read back through it.
struct Parsed {
  std::unique_ptr<TTokenList> tokens;
  qrOwned<TqrSqlBlock> batch;
  std::string error;
};

// Turns exceptions into the error member, so callers test batch instead of catching. The text is
// widened one char at a time and not decoded as UTF-8, so the SQL passed here has to be ASCII.
// Engine exceptions are caught first because GetErrorText leaves out the code that what() would
// add, and the expected messages are written without it.
Parsed ParseSql(std::string_view sql) {
  Parsed p;
  try {
    p.batch = qrSqlParseText(std::make_shared<const std::u16string>(sql.begin(), sql.end()), p.tokens);
  } catch (const EqrBaseException& e) {
    p.error = e.GetErrorText();
  } catch (const std::exception& e) {
    p.error = e.what();
  }
  return p;
}

// Strips blanks only; tabs and line breaks stay. A text of nothing but blanks has no first
// non-blank, so it gives an empty string before the length b - a + 1 is computed.
std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Each statement's text, trimmed and followed by "; ", or "error: " and the
// message.
std::string Texts(std::string_view sql) {
  Parsed p = ParseSql(sql);
  if (!p.batch) return "error: " + p.error;
  std::string out;
  for (int32_t i = 0; i < p.batch->StatementCount(); ++i) out += Trim(Narrow(p.batch->Statement(i)->ToString())) + "; ";
  return out;
}

// The only statement of a text, as class T.
template <class T>
T* Only(Parsed& p) {
  // The returned pointer belongs to p.batch, so p must outlive it; taking p by non-const reference
  // keeps a temporary from being passed. Null means the text did not give exactly one statement,
  // and the failure is then already recorded, so a caller that goes on to read fields should
  // assert on the pointer first.
  EXPECT_EQ(p.error, "");
  if (!p.batch || p.batch->StatementCount() != 1) {
    ADD_FAILURE() << "not one statement";
    return nullptr;
  }
  EXPECT_TRUE(p.batch->Statement(0)->Is<T>()) << p.batch->Statement(0)->ClassName();
  return static_cast<T*>(p.batch->Statement(0));
}

// Follows the leftmost path of a query expression down to its SELECT. In a UNION that is the first
// operand; the query must begin with a SELECT, not with a join or a table function, for the chain
// to lead anywhere.
TqrSqlSELECT* FirstSelect(TqrSqlTableExp* query) { return query->NonJoin->Term->FirstOperand->Select.get(); }

// The condition of "SELECT * FROM x WHERE condition".
TqrSqlCondExp* Where(Parsed& p) {
  auto* query = Only<TqrSqlTableExp>(p);
  return query ? FirstSelect(query)->WhereCondition.get() : nullptr;
}

// Looks at one predicate: the first factor of the first term. Operands joined by AND are further
// factors of the same term, so a test of a longer condition has to index the factors itself.
TqrSqlCP* FirstPredicate(TqrSqlCondExp* c) { return c->GetTerm(0)->GetFactor(0)->Predicate.get(); }

using SqlParser = SqlAllNodes;

// ---------------------------------------------------------------------------
// Statement forms, through their texts

TEST_F(SqlParser, EveryStatementFormBuildsItsNode) {
  // The second string is the normal form the nodes write, blanks included, not an echo of the
  // input. Defaults are spelled out (an index column gains NULLS FIRST, COMMIT gains WORK), and
  // what the node does not keep is gone: SERIALIZABLE, RESTRICT, the qualifier in "u.b = DEFAULT".
  // The last row expects an empty text: the assembly statements are accepted but add nothing to
  // the batch.
  const struct {
    const char* sql;
    const char* text;
  } cases[] = {
      {"INSERT INTO t DEFAULT VALUES", "INSERT INTO t DEFAULT VALUES; "},
      {"INSERT INTO db.t (a, b) VALUES (1, DEFAULT), (NULL, 'x')",
       "INSERT INTO db.t (a, b) VALUES ( 1, DEFAULT ),\r\n(NULL , 'x'); "},
      {"INSERT INTO t SELECT a FROM u", "INSERT INTO t SELECT  a FROM u; "},
      {"UPDATE t AS x SET a = NULL, u.b = DEFAULT, c = c + 1 WHERE c > 0",
       "UPDATE  t AS x SET a = NULL , b = DEFAULT , c =  c +  1 WHERE  c > 0; "},
      {"DELETE FROM db.t x WHERE a = 1", "DELETE FROM  db.t AS x  WHERE  a = 1; "},
      {"LOGMESSAGE('x', a + 1)", "LOGMESSAGE('x',  a +  1); "},
      {"LOGMESSAGE()", "LOGMESSAGE(); "},
      {"CREATE INDEX i ON t (a)", "CREATE INDEX i ON t ( a NULLS FIRST); "},
      {"DROP TABLE IF EXISTS db.t RESTRICT", "DROP TABLE IF EXISTS db.t; "},
      {"ALTER TABLE t SET DESCRIPTION 'x'", "ALTER TABLE t SET DESCRIPTION 'x'; "},
      {"ASSERT TABLE a = TABLE b IGNORE ORDER", "ASSERT TABLE a = TABLE b IGNORE ORDER; "},
      {"SELECT a FROM t", "SELECT  a FROM t; "},
      {"RETURN", "RETURN; "},
      {"RETURN a + 1 > 2", "RETURN  a +  1 > 2; "},
      {"RETURN SELECT a FROM t", "RETURN SELECT  a FROM t; "},
      {"RETURN ((SELECT a FROM t) UNION (SELECT b FROM u))",
       "RETURN  ( (SELECT  a FROM t) UNION  (SELECT  b FROM u)); "},
      {"LEAVE", "LEAVE; "},
      {"ITERATE", "ITERATE; "},
      {"IF a THEN LEAVE; ELSEIF b THEN ITERATE; ELSEIF c THEN LEAVE; ELSE LEAVE; ITERATE; END IF",
       "IF  a THEN LEAVE;  ELSEIF  b THEN ITERATE;  ELSEIF  c THEN LEAVE;  ELSE LEAVE; ITERATE;  END IF; "},
      {"CALL db.p(1, 'x')", "CALL db.p( 1, 'x'); "},
      {"p(1, 2)", "p( 1,  2); "},
      {"START TRANSACTION SERIALIZABLE", "START TRANSACTION; "},
      {"COMMIT", "COMMIT WORK; "},
      {"ROLLBACK WORK", "ROLLBACK WORK; "},
      {"TRY LEAVE; CATCH a = 1 ITERATE; CATCH TRUE END", "TRY LEAVE;  CATCH a = 1 ITERATE;  CATCH TRUE END; "},
      {"SIGNAL 'x' || a", "SIGNAL 'x' ||  a; "},
      {"SET PASSWORDS", "SET PASSWORDS; "},
      {"SET PASSWORDS 'a', 'it''s'", "SET PASSWORDS 'a', 'it''s'; "},
      {"SET PASSWORDS ADD 'a'", "SET PASSWORDS ADD 'a'; "},
      {"SET PASSWORDS REMOVE 'a', 'b'", "SET PASSWORDS REMOVE 'a', 'b'; "},
      {"CREATE ASSEMBLY a AUTHORIZATION b FROM 'x'; DROP ASSEMBLY IF EXISTS a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Texts(c.sql), c.text) << c.sql;
}

TEST_F(SqlParser, QueryProductionsBuildTheirTexts) {
  // Shows how shorthand is normalised: a plain JOIN is written INNER JOIN, UNION DISTINCT becomes
  // UNION, a repeated IGNORE CASE is written once, and an ORDER BY item without a direction gets
  // ASC NULLS FIRST. Chained joins gain parentheses that make their left-to-right grouping
  // visible, so t1, t2, t3 reads as (t1 join t2) join t3.
  const struct {
    const char* sql;
    const char* text;
  } cases[] = {
      {"SELECT DISTINCT TOP 10 PERCENT, 5 a FROM t", "SELECT DISTINCT TOP 10 PERCENT, 5  a FROM t; "},
      {"SELECT t.*, a AS x, b y INTO db.n FROM t", "SELECT  t.*,   a AS x,   b AS y INTO db.n FROM t; "},
      {"SELECT a FROM t1, db.t2 AS x, (SELECT b FROM u) y, TABLE(f(1, 2)) AS z",
       "SELECT  a FROM t1,  db.t2 AS x,  (SELECT  b FROM u) AS y,  TABLE(f( 1,  2)) AS z; "},
      {"SELECT a FROM t (c1, c2)", "SELECT  a FROM t (c1, c2); "},
      {"SELECT a FROM t1 CROSS JOIN t2", "SELECT  a FROM (  t1 CROSS JOIN  t2); "},
      {"SELECT a FROM t1 NATURAL JOIN t2", "SELECT  a FROM (  t1 NATURAL INNER JOIN t2); "},
      {"SELECT a FROM t1 LEFT JOIN t2 USING (a, b)", "SELECT  a FROM (  t1 LEFT OUTER JOIN t2 USING ( a,  b)); "},
      {"SELECT a FROM t1 LEFT OUTER JOIN t2 ON TRUE RIGHT JOIN t3 ON TRUE FULL JOIN t4 ON TRUE",
       "SELECT  a FROM (  (  (  t1 LEFT OUTER JOIN t2 ON TRUE) RIGHT OUTER JOIN t3 ON TRUE) FULL OUTER JOIN t4 ON "
       "TRUE); "},
      {"SELECT a FROM t1 JOIN t2 ON TRUE x", "SELECT  a FROM (  t1 INNER JOIN t2 ON TRUE) AS x; "},
      {"SELECT a FROM (t1 JOIN t2 ON TRUE) JOIN t3 ON TRUE",
       "SELECT  a FROM (  (  t1 INNER JOIN t2 ON TRUE) INNER JOIN t3 ON TRUE); "},
      {"SELECT a FROM t GROUP BY a LOCALE 1033 HAVING COUNT(*) > 1",
       "SELECT  a FROM t GROUP BY a LOCALE 1033 HAVING COUNT(*) > 1; "},
      {"SELECT a FROM t ORDER BY a ASC, t.b DESC, 1 NULLS FIRST, 2 NULLS LAST, 3 NULLS ONLY, 4 NO NULLS",
       "SELECT  a FROM t ORDER BY  a ASC NULLS FIRST,  t.b DESC NULLS FIRST,  1 ASC NULLS FIRST,  2 ASC NULLS LAST, "
       " 3 ASC NULLS ONLY,  4 ASC NO NULLS; "},
      {"SELECT a FROM t ORDER BY a COLLATE 'x' IGNORE CASE IGNORE CASE DESC",
       "SELECT  a FROM t ORDER BY  a COLLATE 'x' IGNORE CASE DESC NULLS FIRST; "},
      {"SELECT a FROM t UNION SELECT b FROM u EXCEPT ALL SELECT c FROM v UNION DISTINCT SELECT d FROM w",
       "SELECT  a FROM t UNION SELECT  b FROM u EXCEPT  ALL SELECT  c FROM v UNION SELECT  d FROM w; "},
      {"SELECT a FROM t INTERSECT SELECT b FROM u INTERSECT ALL SELECT c FROM v",
       "SELECT  a FROM t INTERSECT SELECT  b FROM u INTERSECT ALL SELECT  c FROM v; "},
      {"(SELECT a FROM t INTERSECT SELECT b FROM u)", "(SELECT  a FROM t INTERSECT SELECT  b FROM u); "},
      {"TABLE(f(1))", "TABLE(f( 1)); "},
      {"t1 JOIN t2 ON TRUE", "t1 INNER JOIN t2 ON TRUE; "},
  };
  for (const auto& c : cases) EXPECT_EQ(Texts(c.sql), c.text) << c.sql;
}

// Each top-level statement keeps the source it came from: from its own
// directives to its last token, a merged INSERT up to the last one merged,
// never the batch directives nor the separators.
TEST_F(SqlParser, TopLevelStatementsKeepTheirSource) {
  struct Case {
    const char* sql;
    std::vector<std::string> sources;
  };
  // The first case separates the two kinds of directive: "#L +" concerns the batch and is left
  // out, while "#B + #S -" belongs to START TRANSACTION and is part of its source. In the second,
  // the semicolon between the merged INSERTs is inside the span, but the one before COMMIT is not.
  const Case cases[] = {
      {"#L + SET PASSWORDS ; #B + #S - START TRANSACTION;", {"SET PASSWORDS", "#B + #S - START TRANSACTION"}},
      {"INSERT INTO t VALUES (1);\n INSERT INTO t VALUES (2); COMMIT",
       {"INSERT INTO t VALUES (1);\n INSERT INTO t VALUES (2)", "COMMIT"}},
      {"IF a = 1 THEN SET PASSWORDS; END IF", {"IF a = 1 THEN SET PASSWORDS; END IF"}},
      {";;", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Parsed p = ParseSql(c.sql);
    ASSERT_TRUE(p.error.empty()) << p.error;
    ASSERT_EQ(p.batch->StatementCount(), static_cast<int32_t>(c.sources.size()));
    for (int32_t i = 0; i < p.batch->StatementCount(); ++i) {
      // A span holds token positions, so it means something only together with the token list of
      // the same parse. GetText returns the original text between them, which is why the line
      // break and blank between the two INSERTs survive.
      const TqrSqlBlock::TokenSpan span = p.batch->StatementSpan(i);
      const std::u16string text = p.tokens->GetText(span.First, span.Last);
      EXPECT_EQ(std::string(text.begin(), text.end()), c.sources[size_t(i)]);
    }
  }
}

TEST_F(SqlParser, EmptyTextsGiveAnEmptyBatch) {
  // A semicolon with no statement before it is a separator and not an empty statement, and a
  // comment leaves no token to build from. The result is still a batch, not null, so callers can
  // tell an empty text from a refused one.
  for (const char* sql : {"", ";", ";;", "  -- only a comment\n"}) {
    Parsed p = ParseSql(sql);
    ASSERT_TRUE(p.batch) << sql << p.error;
    EXPECT_EQ(p.batch->StatementCount(), 0) << sql;
  }
  EXPECT_EQ(Texts("LEAVE; ITERATE;"), "LEAVE; ITERATE; ");
}

// A parse tree's nodes belong to the tree: none of them joins the registry
// of live objects, whose lock a parse would otherwise take twice per node.
TEST_F(SqlParser, ParseTreeNodesStayOutOfTheLiveObjectRegistry) {
  Parsed p = ParseSql(
      "SELECT a, b + 1 AS c FROM t WHERE x BETWEEN 1 AND 5 GROUP BY a ORDER BY 1; "
      "INSERT INTO t (a, b) VALUES (1, 'x'); UPDATE t SET a = a * 2 WHERE b IS NOT NULL");
  ASSERT_TRUE(p.batch) << p.error;
  ASSERT_EQ(p.batch->StatementCount(), 3);
  std::vector<TqrSqlNode*> nodes;
  // The callback is handed over as a plain function and cannot capture, so the vector travels
  // through the user pointer and is cast back inside. Collecting first and checking afterwards
  // keeps the checks out of the walk.
  for (int32_t i = 0; i < p.batch->StatementCount(); ++i)
    p.batch->Statement(i)->Iterate(
        [](void* user, TqrSqlNode* n, void*) { static_cast<std::vector<TqrSqlNode*>*>(user)->push_back(n); }, &nodes,
        nullptr, true);
  // Guards the loop below: if the walk stopped at the statements themselves, three nodes would
  // pass the registry check and prove little.
  EXPECT_GT(nodes.size(), 20u);
  for (TqrSqlNode* n : nodes) EXPECT_FALSE(qrLiveObjectContains(n)) << n->ClassName();
}

// ---------------------------------------------------------------------------
// Errors

TEST_F(SqlParser, SyntaxErrorsNameTheTokenAndWhatWasExpected) {
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      // A wrong first token: what may begin a directive or a statement.
      {"42",
       "Syntax error at line 1 pos 1: #B, #I, #L, #OPT, #S, #T, #V, '(', ';', <eof>, <identifier>, <quoted_name>, "
       "<quoted_temp_name>, ALTER, ASSERT, BEGIN, CALL, COMMIT, CREATE, DECLARE, DELETE, DROP, IF, INSERT, ITERATE, "
       "LEAVE, LOGMESSAGE, REPEAT, RETURN, ROLLBACK, SELECT, SET, SIGNAL, START, TABLE, TRY, UPDATE or WHILE "
       "expected"},
      // A missing ")" at the end: the end token's position.
      {"SELECT a FROM t WHERE (a = 1",
       "Syntax error at line 1 pos 29: ')', '*', '+', '-', '/', AND, OR or || expected"},
      // A word after a complete statement.
      {"SELECT a FROM t x y",
       "Syntax error at line 1 pos 19: '(', ',', ';', <eof>, CROSS, EXCEPT, FULL, GROUP, HAVING, INNER, INTERSECT, "
       "JOIN, LEFT, NATURAL, ORDER, RIGHT, UNION or WHERE expected"},
      {"SELECT a",
       "Syntax error at line 1 pos 9: %%, '%', '(', '*', '+', ',', '-', '.', '/', '<', '=', '>', <=, <>, "
       "<identifier>, <quoted_name>, <quoted_temp_name>, >=, AND, AS, BETWEEN, FROM, IN, INTO, IS, "
       "LIKE, MATCH, NOT, OR or || expected"},
      // N, U and X begin literals, so they are expected by name.
      {"SELECT +1 FROM t",
       "Syntax error at line 1 pos 8: '(', '*', '-', ':', '?', 'N', 'U', 'X', "
       "<bracketed_binary_string_literal>, <character_string_literal>, <float_literal>, "
       "<identifier>, <integer_literal>, <quoted_name>, <quoted_temp_name>, ALL, AVG, CASE, CAST, "
       "CHARACTER_LENGTH, CHAR_LENGTH, "
       "COALESCE, CONTAINS, COUNT, DATE, DISTINCT, EXISTS, EXTRACT, FALSE, GUID, INTERVAL, LIST, "
       "MAX, MED, MIN, NOT, NULL, NULLIF, OCTET_LENGTH, POSITION, STD, SUBSTRING, SUM, "
       "SYSTEM_ROW#, TIME, TIMESTAMP, TOP, TRIM, TRUE, UNIQUE or UNKNOWN expected"},
      {"LEAVE ITERATE", "Syntax error at line 1 pos 7: ';' or <eof> expected"},
      {"BEGIN END",
       "Syntax error at line 1 pos 7: '(', <identifier>, <quoted_name>, <quoted_temp_name>, ALTER, "
       "ASSERT, ATOMIC, BEGIN, CALL, COMMIT, CREATE, DECLARE, DELETE, DROP, IF, INSERT, ITERATE, "
       "LEAVE, LOGMESSAGE, NOT, REPEAT, RETURN, ROLLBACK, SELECT, SET, SIGNAL, START, TABLE, TRY, "
       "UPDATE or WHILE expected"},
      {"BEGIN LEAVE END", "Syntax error at line 1 pos 13: ';' expected"},
      {"WHILE a DO END WHILE",
       "Syntax error at line 1 pos 12: '(', <identifier>, <quoted_name>, "
       "<quoted_temp_name>, ALTER, ASSERT, BEGIN, CALL, COMMIT, CREATE, DECLARE, DELETE, "
       "DROP, IF, INSERT, ITERATE, LEAVE, LOGMESSAGE, REPEAT, RETURN, ROLLBACK, SELECT, SET, "
       "SIGNAL, START, TABLE, TRY, UPDATE or WHILE expected"},
      // A directive word is also a name, so the batch directive reads as a table name here.
      {"LEAVE; #L+ LEAVE",
       "Syntax error at line 1 pos 10: '(', '.', <identifier>, <quoted_name>, <quoted_temp_name>, "
       "AS, CROSS, FULL, INNER, JOIN, LEFT, NATURAL or RIGHT expected"},
      {"CREATE TABLE t (a BYTEARRAY)", "Syntax error at line 1 pos 28: '(' expected"},
      {"DROP INDEX i", "Syntax error at line 1 pos 13: '.' expected"},
      {"SELECT a\n  FROM",
       "Syntax error at line 2 pos 7: '(', <identifier>, <quoted_name>, <quoted_temp_name> or "
       "TABLE expected"},
      {"SELECT 'a", "Invalid token: error at line 1 pos 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(Texts(c.sql), std::string("error: ") + c.message) << c.sql;
}

TEST_F(SqlParser, BuildChecksRaiseTheirOwnTexts) {
  // These texts are syntactically well formed and are refused while the tree is built, hence
  // messages of their own and no list of expected tokens. The numbers lie just past a limit:
  // 2147483648 is 2^31, and 4294967297 is 2^32 + 1, which cut to 32 bits would pass as a length of
  // 1.
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      {"SELECT a FROM t WHERE a = NULL",
       "Comparing against literal NULL is not allowed ( at line 1, pos 25). Use an IS NULL test instead"},
      {"SELECT SUM(MAX(a)) FROM t", "Aggregate functions may not be nested"},
      {"SELECT AVG(1 + COUNT(*)) FROM t", "Aggregate functions may not be nested"},
      {"SELECT :x FROM t", "Invalid factor"},
      {"CREATE LOCAL TEMPORARY TABLE t (a INT)",
       "The name of a local temporary table must start with either a # or a ## prefix"},
      {"CREATE GLOBAL TEMPORARY TABLE #t (a INT)", "The name of a global temporary table must start with a ### prefix"},
      {"CREATE PROCEDURE p() EXTERNAL NAME x.y", "External routines are not supported"},
      {"CREATE FUNCTION f() RETURNS INT EXTERNAL", "External routines are not supported"},
      {"a JOIN b ON TRUE x", "A correlation name is not allowed here at line 1, pos 18"},
      {"((SELECT a FROM t) UNION (SELECT b FROM u)) x", "A correlation name is not allowed here at line 1, pos 45"},
      {"SELECT TOP 2147483648 a FROM t", "Number out of range at line 1, pos 12"},
      {"SELECT a FROM t ORDER BY 99999999999", "Number out of range at line 1, pos 26"},
      {"#T 4294967296 LEAVE", "Number out of range at line 1, pos 4"},
      {"SELECT 9223372036854775808 FROM t", "Number out of range at line 1, pos 8"},
      {"CREATE TABLE t (a INT DEFAULT -9223372036854775809)", "Number out of range at line 1, pos 32"},
      {"CREATE TABLE t (a CHAR(4294967297))", "Number out of range at line 1, pos 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(Texts(c.sql), std::string("error: ") + c.message) << c.sql;
  // The bounds themselves are numbers.
  Parsed p = ParseSql("CREATE TABLE t (a LARGEINT DEFAULT -9223372036854775808, b INT DEFAULT 9223372036854775807)");
  auto* t = Only<TqrSqlCREATETABLE>(p);
  ASSERT_TRUE(t);
  EXPECT_EQ(static_cast<TqrSqlIntegerLiteral*>(t->Elements.Get(0)->Default.get())->Value, INT64_MIN);
  EXPECT_EQ(static_cast<TqrSqlIntegerLiteral*>(t->Elements.Get(1)->Default.get())->Value, INT64_MAX);
}

// A client reads the code and the position from the exception, not from its
// text.
TEST_F(SqlParser, RefusalsCarryTheirCodeAndPosition) {
  // The position marks the token that caused the refusal, which is not always the obvious one. For
  // "a = NULL" it is 25, the equals sign, and not the NULL behind it; for the negative default it
  // is 32, the digits after the minus; for SUM(MAX(a)) it is 12, the inner aggregate.
  const struct {
    const char* sql;
    int32_t code;
    int line, column;
  } cases[] = {
      // Tokenizing: at the first character no token can start at.
      {"'a", qrErrSqlInvalidToken, 1, 1},
      {"SELECT 'a", qrErrSqlInvalidToken, 1, 8},
      {"SELECT a\n  FROM t WHERE [1]", qrErrSqlInvalidToken, 2, 16},
      // Recognising: at the furthest token reached.
      {"42", qrErrSqlSyntaxError, 1, 1},
      {"SELECT a\n  FROM", qrErrSqlSyntaxError, 2, 7},
      {"SELECT a FROM t WHERE (a = 1", qrErrSqlSyntaxError, 1, 29},
      // Building: at the token refused.
      {"SELECT TOP 2147483648 a FROM t", qrErrOutOfRange, 1, 12},
      {"#T 4294967296 LEAVE", qrErrOutOfRange, 1, 4},
      {"CREATE TABLE t (a INT DEFAULT -9223372036854775809)", qrErrOutOfRange, 1, 32},
      {"SELECT a\nFROM t ORDER BY\n  99999999999", qrErrOutOfRange, 3, 3},
      {"CREATE PROCEDURE p() EXTERNAL NAME x.y", qrErrNotSupported, 1, 22},
      {"CREATE FUNCTION f() RETURNS INT\n EXTERNAL", qrErrNotSupported, 2, 2},
      {"a JOIN b ON TRUE x", qrErrSqlSyntaxError, 1, 18},
      {"SELECT a FROM t WHERE a = NULL", qrErrSqlSyntaxError, 1, 25},
      {"SELECT :x FROM t", qrErrSqlSyntaxError, 1, 8},
      {"SELECT SUM(MAX(a)) FROM t", qrErrSqlSyntaxError, 1, 12},
      {"CREATE LOCAL TEMPORARY TABLE t (a INT)", qrErrInvalidTableName, 1, 30},
      {"CREATE GLOBAL TEMPORARY TABLE #t (a INT)", qrErrInvalidTableName, 1, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string sql = c.sql;
    std::unique_ptr<TTokenList> tokens;
    // The parse runs inside the lambda so that the helper can catch what it throws. The token list
    // is declared outside and is new for each case, so nothing is carried over from the text
    // before.
    ExpectSqlError([&] { qrSqlParseText(std::make_shared<const std::u16string>(sql.begin(), sql.end()), tokens); },
                   c.code, c.line, c.column);
  }
  // The texts stay as they were; the position in them is the one in the details.
  std::unique_ptr<TTokenList> tokens;
  ExpectSqlError([&] { qrSqlParseText(std::make_shared<const std::u16string>(u"SELECT a\n  FROM"), tokens); },
                 qrErrSqlSyntaxError, 2, 7,
                 "Syntax error at line 2 pos 7: '(', <identifier>, <quoted_name>, <quoted_temp_name> or TABLE expected");
  ExpectSqlError([&] { qrSqlParseText(std::make_shared<const std::u16string>(u"SELECT 'a"), tokens); },
                 qrErrSqlInvalidToken, 1, 8, "Invalid token: error at line 1 pos 8");
  // An SQL exception raised without a position has no position details.
  int line = 0, column = 0;
  // Line and column are out parameters, and the return value alone says whether they were filled
  // in.
  EXPECT_FALSE(qrSqlErrorPosition(EqrSqlException(qrErrStreamVersion, "x"), line, column));
}

TEST_F(SqlParser, NestingThatFillsTheStackIsReportedWhereItFilled) {
  // A thousand levels are far more than the recogniser accepts. The test leaves open at which
  // parenthesis it gives up, since that depends on the stack; it checks the start and end of the
  // message and takes the position from the exception.
  std::string sql = "SELECT a FROM t WHERE " + std::string(1000, '(') + "a" + std::string(1000, ')');
  std::string error = Texts(sql);
  EXPECT_EQ(error.rfind("error: Syntax error at line 1 pos ", 0), 0u) << error;
  EXPECT_NE(error.find(": nesting too deep"), std::string::npos) << error;
  // Its own code, and the position its text names.
  std::unique_ptr<TTokenList> tokens;
  EqrBaseException e = CatchEngineError([&] { qrSqlParseText(std::make_shared<const std::u16string>(sql.begin(), sql.end()), tokens); });
  EXPECT_EQ(e.ErrorCode, qrErrSqlNestingTooDeep);
  int line = 0, column = 0;
  ASSERT_TRUE(qrSqlErrorPosition(e, line, column));
  // The message comes from the first parse and the position from the second, so the comparison
  // also requires that two parses of the same text give up at the same place.
  EXPECT_EQ(error, "error: Syntax error at line " + std::to_string(line) + " pos " + std::to_string(column) +
                       ": nesting too deep");
  // Within the stack, parentheses nest freely.
  EXPECT_EQ(Texts("SELECT a FROM t WHERE ((((((((((a))))))))))").substr(0, 6), "SELECT");
}

TEST_F(SqlParser, ParenthesisedSetOperationsParseOnce) {
  // Each level is recognised once per position, not once per way of trying.
  std::string nested = "SELECT a FROM t";
  // Forty levels make repeated work visible as time: if a level were recognised twice by each
  // level around it, the innermost would be tried 2^40 times and the test would not end. The
  // second text puts the same nesting in a FROM clause, where a parenthesis may also open a join.
  for (int i = 0; i < 40; ++i) nested = "(" + nested + " UNION SELECT b FROM u)";
  for (const std::string& sql : {nested, "SELECT * FROM " + nested + " x"}) {
    Parsed p = ParseSql(sql);
    EXPECT_TRUE(p.batch) << p.error;
  }
  std::string around = "SELECT a FROM t UNION SELECT b FROM u";
  for (int i = 0; i < 30; ++i) around = "(" + around + ")";
  // The parser is driven by hand here because the count of memo hits is read from the parser
  // object. Parse recognises, Build makes the tree, and Result is read after both. The parser gets
  // the tokens as a raw pointer, so they have to outlive it.
  auto tokens = Tokens(around);
  TqrSQLParser parser(tokens.get());
  ASSERT_TRUE(parser.Parse());
  EXPECT_GT(parser.MemoHits(), 0);
  parser.Build();
  EXPECT_EQ(parser.Result()->StatementCount(), 1);
}

// ---------------------------------------------------------------------------
// Batches and switches

TEST_F(SqlParser, DirectivesSetTheBatchAndTheStatementSwitches) {
  // The directives before LEAVE concern the batch, those before ITERATE concern that one
  // statement. #B is given three times there, and the last one, #B+, counts.
  Parsed p = ParseSql(
      "#L+ #T 500 #OPT::Engine::Trace='on' #OPT::a::b #V- LEAVE; #B+ #I- #S- #B- #B+ ITERATE; "
      "LEAVE");
  ASSERT_TRUE(p.batch) << p.error;
  TqrSqlBlock& b = *p.batch;
  EXPECT_TRUE(b.Logging());
  EXPECT_FALSE(b.Verbose());
  EXPECT_EQ(b.TimeoutToken().AnsiText(), "500");
  ASSERT_EQ(b.SwitchCount(), 2);
  EXPECT_EQ(b.Switch(0).Owner.AnsiText(), "Engine");
  EXPECT_EQ(b.Switch(0).Option.AnsiText(), "Trace");
  // The value is the token as written, quotes included. The second switch has no value, which
  // shows as an invalid token and not as an empty text.
  EXPECT_EQ(b.Switch(0).Value.AnsiText(), "'on'");
  EXPECT_FALSE(b.Switch(1).Value.Valid());
  ASSERT_EQ(b.StatementCount(), 3);
  const bool want[3][3] = {{false, true, true}, {true, false, false}, {false, true, true}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b.Statement(i)->BFlag(), want[i][0]) << i;
    EXPECT_EQ(b.Statement(i)->IFlag(), want[i][1]) << i;
    EXPECT_EQ(b.Statement(i)->SFlag(), want[i][2]) << i;
  }
  // Asking for verbose output turns logging on as well, although no #L is given.
  Parsed v = ParseSql("#V+ LEAVE");
  EXPECT_TRUE(v.batch->Verbose());
  EXPECT_TRUE(v.batch->Logging());
}

TEST_F(SqlParser, SwitchesReachSubStatementsExceptS) {
  Parsed p = ParseSql("#B+ #I- #S- IF a THEN LEAVE; END IF");
  auto* s = Only<TqrSqlIfStatement>(p);
  ASSERT_TRUE(s);
  TqrSqlRootNode* inner = s->ThenBlock->Statement(0);
  EXPECT_TRUE(inner->BFlag());
  EXPECT_FALSE(inner->IFlag());
  EXPECT_TRUE(inner->SFlag());
  EXPECT_FALSE(s->SFlag());
}

TEST_F(SqlParser, ConsecutiveConstantInsertsMerge) {
  // Merging needs the same table as written, the same columns in the same order, the same
  // switches, and constant rows on both sides. Column names match without regard to case, since
  // (a, b) and (A, B) merge, but table names do not: t and T stay apart. DEFAULT, NULL and -2 * 3
  // count as constants; a column or a subquery does not. A firstRows of -1 marks the case whose
  // first statement is a block.
  const struct {
    const char* sql;
    int statements;
    int firstRows;
  } cases[] = {
      {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2), (3)", 1, 3},
      {"INSERT INTO t (a, b) VALUES (1, NULL); INSERT INTO t (A, B) VALUES (DEFAULT, -2 * 3)", 1, 2},
      {"INSERT INTO t (a) VALUES (1); INSERT INTO t (b) VALUES (2)", 2, 1},
      {"INSERT INTO t (a) VALUES (1); INSERT INTO t VALUES (2)", 2, 1},
      {"INSERT INTO d.t VALUES (1); INSERT INTO e.t VALUES (2)", 2, 1},
      {"INSERT INTO d.t VALUES (1); INSERT INTO t VALUES (2)", 2, 1},
      {"INSERT INTO t VALUES (1); INSERT INTO T VALUES (2)", 2, 1},
      {"INSERT INTO t VALUES (1); INSERT INTO t SELECT a FROM u", 2, 1},
      {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (a)", 2, 1},
      {"INSERT INTO t VALUES (1); INSERT INTO t VALUES ((SELECT a FROM u))", 2, 1},
      {"INSERT INTO t VALUES (1); #B+ INSERT INTO t VALUES (2)", 2, 1},
      {"INSERT INTO t VALUES (1); LEAVE; INSERT INTO t VALUES (2)", 3, 1},
      {"BEGIN INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); END", 1, -1},
  };
  for (const auto& c : cases) {
    Parsed p = ParseSql(c.sql);
    ASSERT_TRUE(p.batch) << c.sql << p.error;
    EXPECT_EQ(p.batch->StatementCount(), c.statements) << c.sql;
    if (c.firstRows > 0) {
      auto* insert = static_cast<TqrSqlINSERT*>(p.batch->Statement(0));
      EXPECT_EQ(insert->Rows->GetCount(), c.firstRows) << c.sql;
    } else {
      // Inside a block the two INSERTs stay separate: merging is done for the statements of the
      // batch, so the block still counts two.
      EXPECT_EQ(static_cast<TqrSqlStatementBlock*>(p.batch->Statement(0))->StatementCount(), 2) << c.sql;
    }
  }
}

TEST_F(SqlParser, BlocksAndBodies) {
  Parsed p = ParseSql("BEGIN ATOMIC LEAVE; END; BEGIN NOT ATOMIC LEAVE; END; BEGIN LEAVE; ITERATE; END");
  ASSERT_TRUE(p.batch) << p.error;
  ASSERT_EQ(p.batch->StatementCount(), 3);
  // A block is atomic only when it says so; a bare BEGIN gives the same flag as NOT ATOMIC.
  const bool atomic[] = {true, false, false};
  for (int i = 0; i < 3; ++i) {
    auto* block = static_cast<TqrSqlStatementBlock*>(p.batch->Statement(i));
    EXPECT_EQ(block->Atomic(), atomic[i]);
    EXPECT_EQ(block->Statement(0)->Parent(), block);
  }
  Parsed t = ParseSql("TRY LEAVE; CATCH a = 1 CATCH b = 2 ITERATE; END");
  auto* tr = Only<TqrSqlTRY>(t);
  ASSERT_TRUE(tr);
  ASSERT_EQ(tr->GetCatchBlockCount(), 2);
  // A CATCH followed directly by the next CATCH has no block at all, instead of an empty one, so
  // code that runs handlers has to test Block for null.
  EXPECT_FALSE(tr->CatchBlocks.Get(0)->Block);
  EXPECT_TRUE(tr->CatchBlocks.Get(1)->Block);
  Parsed call = ParseSql("p(1); CALL q(2)");
  // Both spellings build the same class. The flag keeps which one was used, and the text needs it
  // to write "p(1)" without CALL.
  EXPECT_TRUE(static_cast<TqrSqlExecStatement*>(call.batch->Statement(0))->FunctionCall);
  EXPECT_FALSE(static_cast<TqrSqlExecStatement*>(call.batch->Statement(1))->FunctionCall);
  Parsed set = ParseSql("SET a.b = NULL; SET c = DEFAULT; SET d = e > 1");
  // The kinds stand for NULL, DEFAULT and an expression, in that order. "d = e > 1" shows that the
  // right side may be a whole comparison and not just a value.
  const int32_t kinds[] = {0, 1, 2};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(static_cast<TqrSqlSETStatement*>(set.batch->Statement(i))->Kind, kinds[i]);
  auto* qualified = static_cast<TqrSqlSETStatement*>(set.batch->Statement(0));
  EXPECT_TRUE(qualified->ColumnTarget);
  EXPECT_EQ(qualified->Qualifier.Get(), "a");
  EXPECT_EQ(qualified->TargetName.Get(), "b");
}

// ---------------------------------------------------------------------------
// Queries

TEST_F(SqlParser, SelectFieldsAndJoinChains) {
  Parsed p = ParseSql("SELECT *, t.*, a, a = b FROM t WHERE a > 1");
  auto* q = Only<TqrSqlTableExp>(p);
  ASSERT_TRUE(q);
  TqrSqlSELECT* s = FirstSelect(q);
  // Without TOP both numbers are -1, which keeps "no limit" apart from a limit of 0.
  EXPECT_EQ(s->TopCount, -1);
  EXPECT_EQ(s->TopStart, -1);
  EXPECT_FALSE(s->InWhereClause);
  auto selection = [&](int i) { return static_cast<TqrSqlSelection*>(s->SelectList->GetItem(i)); };
  // A bare * is a column factor directly under the selection, with both names empty. The other
  // items, t.* included, are wrapped in a condition first, because a select item may be a
  // comparison. That is why the casts below take a longer way down than this one.
  auto* star = static_cast<TqrSqlFacColumn*>(selection(0)->Expression->SingleFactor());
  EXPECT_EQ(star->Node->GetTableName(), "");
  EXPECT_EQ(star->Node->GetFieldName(), "");
  auto* cond = static_cast<TqrSqlFacCond*>(selection(1)->Expression->SingleFactor());
  auto* tableStar = static_cast<TqrSqlCPSimple*>(FirstPredicate(cond->Node.get()));
  auto* ref = static_cast<TqrSqlFacColumn*>(tableStar->Left->SingleFactor())->Node.get();
  EXPECT_EQ(ref->GetTableName(), "t");
  EXPECT_TRUE(ref->IsAllColumns());
  auto* plain = static_cast<TqrSqlCPSimple*>(
      FirstPredicate(static_cast<TqrSqlFacCond*>(selection(2)->Expression->SingleFactor())->Node.get()));
  // A lone column is still a simple predicate, with no operator and its value in Left. Code that
  // looks for comparisons has to check the operator, not the class.
  EXPECT_EQ(plain->Operator, qrCmpNone);
  auto* compare = static_cast<TqrSqlCPSimple*>(
      FirstPredicate(static_cast<TqrSqlFacCond*>(selection(3)->Expression->SingleFactor())->Node.get()));
  EXPECT_EQ(compare->Operator, qrCmpEqual);

  Parsed top = ParseSql("SELECT TOP 10, 5 a FROM t");
  // The count comes first and the start second, so "TOP 10, 5" is ten rows from position 5.
  TqrSqlSELECT* ts = FirstSelect(Only<TqrSqlTableExp>(top));
  EXPECT_EQ(ts->TopCount, 10);
  EXPECT_EQ(ts->TopStart, 5);

  // a JOIN b JOIN c: (a JOIN b) is the left operand of the second join.
  Parsed j = ParseSql("SELECT x FROM a JOIN b ON TRUE JOIN c ON TRUE");
  auto* from = static_cast<TqrSqlTableRef*>(FirstSelect(Only<TqrSqlTableExp>(j))->FromList->GetItem(0));
  // The tree is read from the outside in: the last join written is the root, and its left operand
  // is a nested table expression that holds the earlier join.
  TqrSqlJoinTableExp* outer = from->Nested->Join.get();
  EXPECT_EQ(outer->JoinKind, TqrSqlJoinTableExp::Inner);
  EXPECT_EQ(outer->RightTable->TableName.Get(), "c");
  TqrSqlJoinTableExp* inner = outer->LeftTable->Nested->Join.get();
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->LeftTable->TableName.Get(), "a");
  EXPECT_EQ(inner->RightTable->TableName.Get(), "b");

  Parsed o = ParseSql("SELECT a FROM t ORDER BY 2, a NULLS LAST");
  auto* order = FirstSelect(Only<TqrSqlTableExp>(o))->OrderList.get();
  auto* byPosition = static_cast<TqrSqlOrderItem*>(order->GetItem(0));
  // An item is either a position or a column: for "2" the number is set and Column is null.
  // NullOrder is 0 when nothing is said and 1 for NULLS LAST.
  EXPECT_EQ(byPosition->Position, 2);
  EXPECT_FALSE(byPosition->Column);
  EXPECT_EQ(byPosition->NullOrder, 0);
  EXPECT_EQ(static_cast<TqrSqlOrderItem*>(order->GetItem(1))->NullOrder, 1);

  Parsed u = ParseSql("UPDATE t SET t.a = 1");
  auto* item = static_cast<TqrSqlUpdateItem*>(Only<TqrSqlUPDATE>(u)->SetList->GetItem(0));
  // The qualifier in "t.a" is accepted but not kept; the item has the bare column name.
  EXPECT_EQ(item->ColumnName.Get(), "a");
}

// ---------------------------------------------------------------------------
// Conditions, expressions, literals

TEST_F(SqlParser, ExpressionShapes) {
  Parsed p = ParseSql("SELECT * FROM x WHERE a - b - c = -5");
  auto* cmp = static_cast<TqrSqlCPSimple*>(FirstPredicate(Where(p)));
  ASSERT_EQ(cmp->Left->GetTermCount(), 3);
  // The three operands lie side by side in one expression, each with the operator in front of it:
  // 0 for the first, 1 for a minus. Evaluated from left to right this gives (a - b) - c; a nested
  // right side would have given a - (b - c).
  const uint8_t ops[] = {0, 1, 1};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cmp->Left->GetTerm(i)->Operator, ops[i]);
  TqrSqlFac* five = cmp->Right->SingleFactor();
  // In an expression the minus is a flag on the factor and the literal stays 5. A column default
  // differs: there the sign goes into the literal, as the check of "DEFAULT -1" shows.
  EXPECT_TRUE(five->Negated);
  EXPECT_EQ(static_cast<TqrSqlIntegerLiteral*>(static_cast<TqrSqlFacLit*>(five)->Node.get())->Value, 5);

  Parsed n = ParseSql("SELECT * FROM x WHERE NOT a IS NOT NULL");
  TqrSqlCondFactor* f = Where(n)->GetTerm(0)->GetFactor(0);
  // The leading NOT and the one inside IS NOT NULL are kept in different nodes and do not cancel
  // out, so the text can be written back as it was.
  EXPECT_TRUE(f->Negated);
  auto* is = static_cast<TqrSqlCPIs*>(f->Predicate.get());
  EXPECT_TRUE(is->Negated);
  EXPECT_EQ(is->IsKind, TqrSqlCPIs::IsNull);

  Parsed lit = ParseSql(
      "SELECT * FROM x WHERE 'ab' 'cd' = N'x' AND X'0A' = [0A] AND f(1, 2) = COUNT(*) AND "
      "COUNT(DISTINCT a) = INTERVAL '1' DAY AND INTERVAL - '1:30' HOUR TO MINUTE = 1");
  // The five comparisons are joined by AND, so they are factors 0 to 4 of a single term, and i
  // picks one of them in the order written.
  auto pred = [&](int i) {
    return static_cast<TqrSqlCPSimple*>(Where(lit)->GetTerm(0)->GetFactor(i)->Predicate.get());
  };
  auto literal = [](TqrSqlSimpleExpression* e) { return static_cast<TqrSqlFacLit*>(e->SingleFactor())->Node.get(); };
  auto* ab = static_cast<TqrSqlStringLiteral*>(literal(pred(0)->Left.get()));
  // Adjacent quoted strings form one literal that remembers its parts: 'ab' 'cd' is one node with
  // two parts.
  EXPECT_EQ(ab->PartCount(), 2);
  EXPECT_FALSE(ab->IsNational());
  EXPECT_TRUE(static_cast<TqrSqlStringLiteral*>(literal(pred(0)->Right.get()))->IsNational());
  EXPECT_TRUE(literal(pred(1)->Left.get())->Is<TqrSqlBlobLiteral>());
  EXPECT_TRUE(literal(pred(1)->Right.get())->Is<TqrSqlBlobLiteral>());
  auto* call = static_cast<TqrSqlFacColumn*>(pred(2)->Left->SingleFactor())->Node.get();
  EXPECT_EQ(call->GetFieldName(), "f");
  EXPECT_EQ(call->GetArgumentCount(), 2);
  auto* countStar = static_cast<TqrSqlFacAgg*>(pred(2)->Right->SingleFactor())->Node.get();
  // COUNT(*) is recognised by the missing argument, so whoever evaluates an aggregate must expect
  // null here.
  EXPECT_FALSE(countStar->Argument);
  auto* countDistinct = static_cast<TqrSqlFacAgg*>(pred(3)->Left->SingleFactor())->Node.get();
  EXPECT_TRUE(countDistinct->Distinct);
  auto* day = static_cast<TqrSqlIntervalLiteral*>(literal(pred(3)->Right.get()));
  // Fields are numbered 3 for DAY, 4 for HOUR and 5 for MINUTE. An interval of a single field has
  // 0 as its end. The minus before the quotes is kept as Negative.
  EXPECT_EQ(day->StartField, 3);
  EXPECT_EQ(day->EndField, 0);
  EXPECT_FALSE(day->Negative);
  auto* hm = static_cast<TqrSqlIntervalLiteral*>(literal(pred(4)->Left.get()));
  EXPECT_EQ(hm->StartField, 4);
  EXPECT_EQ(hm->EndField, 5);
  EXPECT_TRUE(hm->Negative);
}

TEST_F(SqlParser, NonReservedWordsAreNamesUnlessALiteralFollows) {
  // N, X and U are ordinary names here, even as a table. In the next line the same letters stand
  // directly before a quote and begin a national, a binary and a Unicode literal.
  EXPECT_EQ(Texts("SELECT n, x, u FROM n"), "SELECT  n,   x,   u FROM n; ");
  EXPECT_EQ(Texts("SELECT N'a', X'0b', U&'c' FROM t"), "SELECT  N'a',   X'0b',   U&'c' FROM t; ");
}

// ---------------------------------------------------------------------------
// Data definition, routines and triggers

TEST_F(SqlParser, DataTypesGiveTheirAttributes) {
  using F = TqrFieldType;
  // For text types decimals is not a number of digits but marks fixed length: CHAR(10) has 1,
  // VARCHAR(10) has 0. A missing length means 1. Lengths given for large objects are accepted and
  // dropped, so TEXT(100) has size 0, and the arguments of AUTOINC go into fields of their own,
  // checked after the loop.
  const struct {
    const char* type;
    F field;
    int32_t size, decimals;
  } cases[] = {
      {"TINYINT", F::qrtByte, 0, 0},
      {"BYTE", F::qrtByte, 0, 0},
      {"WORD", F::qrtWord16, 0, 0},
      {"DWORD", F::qrtWord32, 0, 0},
      {"SHORTINT", F::qrtInt8, 0, 0},
      {"SMALLINT", F::qrtInt16, 0, 0},
      {"INTEGER", F::qrtInt32, 0, 0},
      {"BIGINT", F::qrtInt64, 0, 0},
      {"AUTOINC(5, 2)", F::qrtAutoInc, 0, 0},
      {"FLOAT(3)", F::qrtSingle, 0, 3},
      {"DOUBLE PRECISION", F::qrtDouble, 0, 0},
      {"EXTENDED", F::qrtExtended, 0, 0},
      {"MONEY", F::qrtCurrency, 16, 4},
      {"NUMERIC", F::qrtBCD, 16, 0},
      {"DEC(10, 2)", F::qrtBCD, 10, 2},
      {"TEXT(100)", F::qrtBlobMemo, 0, 0},
      {"CHAR LARGE OBJECT", F::qrtBlobMemo, 0, 0},
      {"CHARACTER LARGE OBJECT(5)", F::qrtBlobMemo, 0, 0},
      {"SHORTSTRING", F::qrtShortString, 1, 0},
      {"CHAR", F::qrtNullString, 1, 1},
      {"CHAR(10)", F::qrtNullString, 10, 1},
      {"CHAR VARYING(10)", F::qrtNullString, 10, 0},
      {"VARCHAR(10)", F::qrtNullString, 10, 0},
      {"NULLSTRING(3)", F::qrtNullString, 3, 0},
      {"SINGLECHAR", F::qrtChar, 1, 1},
      {"NCLOB", F::qrtBlobWideMemo, 0, 0},
      {"NATIONAL CHARACTER LARGE OBJECT", F::qrtBlobWideMemo, 0, 0},
      {"NCHAR(4)", F::qrtWideString, 4, 1},
      {"NATIONAL CHAR VARYING(4)", F::qrtWideString, 4, 0},
      {"NVARCHAR", F::qrtWideString, 1, 0},
      {"NSINGLECHAR", F::qrtWideChar, 1, 1},
      {"DATE", F::qrtDate, 0, 0},
      {"TIME", F::qrtTime, 0, 0},
      {"TIMESTAMP", F::qrtDateTime, 0, 0},
      {"BOOLEAN", F::qrtBoolean, 0, 0},
      {"BLOB(100)", F::qrtBlob, 0, 0},
      {"BINARY LARGE OBJECT", F::qrtBlob, 0, 0},
      {"IMAGE", F::qrtBlobGraphic, 0, 0},
      {"BYTEARRAY(16)", F::qrtByteArray, 16, 0},
      {"RECREV", F::qrtRecRev, 0, 0},
      {"GUID", F::qrtGuid, 0, 0},
  };
  for (const auto& c : cases) {
    Parsed p = ParseSql(std::string("CREATE TABLE t (c ") + c.type + ")");
    auto* t = Only<TqrSqlCREATETABLE>(p);
    ASSERT_TRUE(t) << c.type;
    TqrSqlTableElement* e = t->Elements.Get(0);
    EXPECT_EQ(e->DataType, int32_t(c.field)) << c.type;
    EXPECT_EQ(e->Size, c.size) << c.type;
    EXPECT_EQ(e->Decimals, c.decimals) << c.type;
  }
  Parsed a = ParseSql(
      "CREATE TABLE t (c AUTOINC(5, 2), d VARCHAR(5) CHARACTER SET 'x' COLLATE 'y' IGNORE WIDTH, "
      "e NCHAR LOCALE 1033)");
  auto* t = Only<TqrSqlCREATETABLE>(a);
  EXPECT_EQ(t->Elements.Get(0)->AutoIncStart, 5);
  EXPECT_EQ(t->Elements.Get(0)->AutoIncStep, 2);
  EXPECT_EQ(t->Elements.Get(1)->CharacterSet.Get(), "x");
  EXPECT_EQ(t->Elements.Get(1)->Collation.Get(), "y");
  EXPECT_TRUE(t->Elements.Get(1)->CompareFlags->IgnoreWidth);
  EXPECT_EQ(t->Elements.Get(2)->Locale, 1033);
  // A national type takes no character set.
  EXPECT_EQ(Texts("CREATE TABLE t (e NCHAR CHARACTER SET 'x')").substr(0, 13), "error: Syntax");
}

TEST_F(SqlParser, TableDefinitionsAndAlterations) {
  Parsed p = ParseSql(
      "CREATE TABLE t (a INT PRIMARY KEY, b INT DEFAULT -1 NOT NULL CONSTRAINT u UNIQUE "
      "REFERENCES r (x) ON DELETE CASCADE ON UPDATE SET NULL ON DELETE SET DEFAULT, "
      "c TIMESTAMP DEFAULT CURRENT_TIMESTAMP CHECK (c > 0), LIKE d.s, "
      "CONSTRAINT k FOREIGN KEY (a, b) REFERENCES r (x, y) ON UPDATE CASCADE)");
  auto* t = Only<TqrSqlCREATETABLE>(p);
  ASSERT_TRUE(t);
  // Block, initial and grow sizes that are not given get 4, 4 and 1; they are not left at 0.
  EXPECT_EQ(t->BlockSize, 4);
  EXPECT_EQ(t->InitialSize, 4);
  EXPECT_EQ(t->GrowSize, 1);
  TqrSqlTableElement* a = t->Elements.Get(0);
  EXPECT_TRUE(a->PrimaryKey);
  // PRIMARY KEY makes the column NOT NULL without saying so. The constraint is unnamed, which
  // shows as an empty name.
  EXPECT_TRUE(a->NotNull);
  EXPECT_EQ(a->PrimaryKeyName.Get(), "");
  TqrSqlTableElement* b = t->Elements.Get(1);
  EXPECT_EQ(b->DefaultKind, qrDefaultLiteral);
  EXPECT_EQ(static_cast<TqrSqlIntegerLiteral*>(b->Default.get())->Value, -1);
  EXPECT_EQ(b->UniqueName.Get(), "u");
  EXPECT_TRUE(b->References);
  EXPECT_EQ(b->ReferencedColumn->GetColumnName(), "x");
  // ON DELETE is given twice, first CASCADE and then SET DEFAULT; the later one replaces the
  // earlier.
  EXPECT_EQ(b->OnDelete, qrRefSetDefault);
  EXPECT_EQ(b->OnUpdate, qrRefSetNull);
  TqrSqlTableElement* c = t->Elements.Get(2);
  // CURRENT_TIMESTAMP is told by the kind alone and has no Default node, so the kind must be
  // looked at before Default is used.
  EXPECT_EQ(c->DefaultKind, qrDefaultCurrentTimestamp);
  EXPECT_FALSE(c->Default);
  EXPECT_TRUE(c->Check);
  ASSERT_EQ(t->CloneNames.Count(), 1);
  // LIKE stands among the columns, and Position 3 records that a, b and c come before it, so the
  // cloned columns can be put in at the right place.
  EXPECT_EQ(t->CloneNames.Get(0)->Position, 3);
  TqrSqlTableConstraint* k = t->Constraints.Get(0);
  EXPECT_EQ(k->Name.Get(), "k");
  // A constraint has no flag of its own for a foreign key: it is one when it is neither primary
  // key nor unique. The delete rule not mentioned is Restrict.
  EXPECT_FALSE(k->PrimaryKey || k->Unique);
  EXPECT_EQ(k->Columns.Count(), 2);
  EXPECT_EQ(k->ReferencedColumns.Count(), 2);
  EXPECT_EQ(k->OnUpdate, qrRefCascade);
  EXPECT_EQ(k->OnDelete, qrRefRestrict);

  Parsed s = ParseSql(
      "CREATE TABLE t DESCRIPTION 'd' BLOCK SIZE 8 INITIALSIZE 2 GROW 3 STORAGE ENGINE 'e' "
      "ENCRYPTION 'c' ENCRYPT WITH 'k' DEFAULT CODEPAGE 1252 DEFAULT LOCALE 1033 IGNORE SYMBOLS (a INT)");
  auto* ts = Only<TqrSqlCREATETABLE>(s);
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->BlockSize, 8);
  EXPECT_EQ(ts->InitialSize, 2);
  EXPECT_EQ(ts->GrowSize, 3);
  EXPECT_EQ(ts->StorageEngine.Get(), "e");
  EXPECT_EQ(ts->EncryptionPassword.Get(), "k");
  EXPECT_EQ(ts->DefaultCodePage, 1252);
  EXPECT_TRUE(ts->CompareFlags->IgnoreSymbols);

  // The eight forms share one class and differ in Kind. The optional words COLUMN, IF EXISTS and
  // RESTRICT are mixed in to show that they do not change it.
  const struct {
    const char* sql;
    int32_t kind;
  } alters[] = {
      {"ALTER TABLE t ADD COLUMN c INT", TqrSqlALTERTABLE::AddColumn},
      {"ALTER TABLE t ADD CONSTRAINT k UNIQUE (c)", TqrSqlALTERTABLE::AddConstraint},
      {"ALTER TABLE t ALTER c SET DEFAULT 1", TqrSqlALTERTABLE::AlterColumn},
      {"ALTER TABLE t ALTER COLUMN c SET DESCRIPTION 'x'", TqrSqlALTERTABLE::SetColumnDescription},
      {"ALTER TABLE t DROP COLUMN IF EXISTS c RESTRICT", TqrSqlALTERTABLE::DropColumn},
      {"ALTER TABLE t DROP CONSTRAINT IF EXISTS k", TqrSqlALTERTABLE::DropConstraint},
      {"ALTER TABLE t SET DESCRIPTION 'x'", TqrSqlALTERTABLE::SetTableDescription},
      {"ALTER TABLE t RENAME TO u RESTRICT", TqrSqlALTERTABLE::RenameTable},
  };
  for (const auto& c2 : alters) {
    Parsed q = ParseSql(c2.sql);
    auto* alter = Only<TqrSqlALTERTABLE>(q);
    ASSERT_TRUE(alter) << c2.sql;
    EXPECT_EQ(alter->Kind, c2.kind) << c2.sql;
  }
  Parsed cast = ParseSql("ALTER TABLE t ALTER c CAST AS VARCHAR(20) IGNORE");
  auto* ca = Only<TqrSqlALTERTABLE>(cast);
  EXPECT_TRUE(ca->Recast);
  EXPECT_EQ(ca->NewSize, 20);
  EXPECT_EQ(ca->IgnoreRestrict, 1);

  Parsed d = ParseSql("DROP INDEX t.i; DROP INDEX IF EXISTS d.t.i; DROP PROCEDURE p; DROP FUNCTION IF EXISTS d.f");
  ASSERT_TRUE(d.batch) << d.error;
  // The last part of the name is the index and the one before it the table; a third part in front
  // is the database. The statement never takes "t.i" as a database and an index.
  auto* two = static_cast<TqrSqlDROPINDEX*>(d.batch->Statement(0));
  EXPECT_EQ(two->TableName.Get(), "t");
  EXPECT_EQ(two->IndexName.Get(), "i");
  auto* three = static_cast<TqrSqlDROPINDEX*>(d.batch->Statement(1));
  EXPECT_EQ(three->DatabaseName.Get(), "d");
  EXPECT_TRUE(three->IfExists);
  EXPECT_EQ(static_cast<TqrSqlDROPROUTINE*>(d.batch->Statement(2))->Kind, TqrSqlDROPROUTINE::Procedure);
  EXPECT_EQ(static_cast<TqrSqlDROPROUTINE*>(d.batch->Statement(3))->Kind, TqrSqlDROPROUTINE::Function);

  Parsed tmp = ParseSql("CREATE LOCAL TEMPORARY TABLE #t (a INT); CREATE GLOBAL TEMPORARY TABLE ###t (a INT)");
  EXPECT_EQ(tmp.error, "");

  Parsed idx = ParseSql("CREATE UNIQUE INDEX i ON d.t (a DESC NULLS LAST, b LOCALE 1033 IGNORE CASE)");
  auto* ix = Only<TqrSqlCREATEINDEX>(idx);
  EXPECT_TRUE(ix->Unique);
  EXPECT_EQ(ix->Elements.Get(0)->NullOrdering, qrNullsAtBottom);
  EXPECT_TRUE(ix->Elements.Get(0)->Descending);
  EXPECT_EQ(ix->Elements.Get(1)->Locale, 1033);
  EXPECT_TRUE(ix->Elements.Get(1)->IgnoreCase);

  Parsed view = ParseSql("CREATE VIEW v (a) DESCRIPTION 'd' AS SELECT a -- note\n FROM t");
  auto* v = Only<TqrSqlCREATEVIEW>(view);
  // A view keeps its source exactly as typed, comment and line break included, not a text written
  // from its nodes.
  EXPECT_EQ(Narrow(v->SourceText), "CREATE VIEW v (a) DESCRIPTION 'd' AS SELECT a -- note\n FROM t");
  EXPECT_EQ(v->ColumnNames->GetCount(), 1);
}

TEST_F(SqlParser, RoutinesAndTriggers) {
  Parsed f = ParseSql("CREATE FUNCTION f() RETURNS INT RETURN 1");
  auto* fn = Only<TqrSqlCREATEFUNC>(f);
  ASSERT_TRUE(fn);
  EXPECT_TRUE(fn->BodyExpression);
  EXPECT_EQ(fn->ResultType, int32_t(TqrFieldType::qrtInt32));
  // With no clauses given, NullCall is 0 and DataAccess is 1. The next function states READS SQL
  // DATA and CALLED ON NULL INPUT and gets 2 for both; the procedure's MODIFIES SQL DATA gives 3.
  EXPECT_EQ(fn->NullCall, 0);
  EXPECT_EQ(fn->DataAccess, 1);
  EXPECT_FALSE(fn->Deterministic);

  Parsed t = ParseSql(
      "CREATE FUNCTION d.f(a AS INT, b VARCHAR(5)) RETURNS TABLE LANGUAGE SQL DETERMINISTIC "
      "READS SQL DATA CALLED ON NULL INPUT RETURN ((SELECT a FROM t))");
  auto* tf = Only<TqrSqlCREATEFUNC>(t);
  ASSERT_TRUE(tf);
  EXPECT_TRUE(tf->TableSource);
  EXPECT_EQ(tf->GetParamCount(), 2);
  EXPECT_EQ(tf->GetParam(1).Size, 5);
  EXPECT_EQ(tf->DataAccess, 2);
  EXPECT_EQ(tf->NullCall, 2);
  EXPECT_TRUE(tf->Deterministic);
  EXPECT_EQ(tf->DatabaseName.Get(), "d");

  Parsed p = ParseSql("CREATE PROCEDURE p(a INT, OUT b INT, INOUT c INT) MODIFIES SQL DATA BEGIN SET b = a; END");
  auto* pr = Only<TqrSqlCREATEPROC>(p);
  ASSERT_TRUE(pr);
  ASSERT_EQ(pr->GetParamCount(), 3);
  // Parameter modes are 0 for in, which is also what a parameter without a word gets, 1 for OUT
  // and 2 for INOUT.
  const uint8_t modes[] = {0, 1, 2};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pr->GetParam(i).Mode, modes[i]);
  EXPECT_EQ(pr->DataAccess, 3);
  EXPECT_EQ(Narrow(pr->SourceText),
            "CREATE PROCEDURE p(a INT, OUT b INT, INOUT c INT) MODIFIES SQL DATA BEGIN SET b "
            "= a; END");
  Parsed single = ParseSql("CREATE PROCEDURE p() SET x = 1 ; LEAVE");
  ASSERT_TRUE(single.batch) << single.error;
  // A body without BEGIN is one statement and ends at the first semicolon: LEAVE is a second
  // statement of the batch, and neither it, the semicolon nor the blank before it is in the
  // routine's source. With two statements in the batch, Only cannot be used here.
  auto* sp = static_cast<TqrSqlCREATEPROC*>(single.batch->Statement(0));
  EXPECT_EQ(Narrow(sp->SourceText), "CREATE PROCEDURE p() SET x = 1");
  EXPECT_EQ(sp->Body->StatementCount(), 1);

  Parsed tr = ParseSql(
      "CREATE TRIGGER tr AFTER INSERT, DELETE, UPDATE OF a, b ON t REFERENCING OLD ROW AS o "
      "NEW n OLD p FOR EACH ROW WHEN (a > 1) BEGIN LEAVE; END");
  auto* trig = Only<TqrSqlCREATETRIGGER>(tr);
  ASSERT_TRUE(trig);
  // Events are bits added together. All three give 7, and INSERT with DELETE gives 5 below, so
  // UPDATE is the bit of value 2.
  EXPECT_EQ(trig->Events, 7);
  EXPECT_EQ(trig->Timing, TqrSqlCREATETRIGGER::After);
  EXPECT_EQ(trig->UpdateColumns->GetCount(), 2);
  // OLD is named twice, as o and then as p; the last name holds. ROW and AS are optional, as "NEW
  // n" shows.
  EXPECT_EQ(trig->GetOldAlias(), "p");
  EXPECT_EQ(trig->GetNewAlias(), "n");
  EXPECT_TRUE(trig->When);
  Parsed tr2 = ParseSql("CREATE TRIGGER tr AFTER INSERT, DELETE ON t BEGIN LEAVE; END");
  EXPECT_EQ(Only<TqrSqlCREATETRIGGER>(tr2)->Events, 5);

  Parsed decl = ParseSql("DECLARE a, b VARCHAR(10) DEFAULT 'x'");
  auto* de = Only<TqrSqlDECLAREStatement>(decl);
  // One DECLARE with two names gives two variables that share what follows: b, the second, has the
  // size of 10 and the default as well.
  ASSERT_EQ(de->Variables.size(), 2u);
  EXPECT_EQ(de->GetVariable(1).Name, "b");
  EXPECT_EQ(de->GetVariable(1).Size, 10);
  EXPECT_EQ(de->GetVariable(1).DefaultKind, 1);
  EXPECT_TRUE(de->GetVariable(1).Default);
}

// ---------------------------------------------------------------------------
// Corpora: every tree survives the stream; every condition reads back.

std::vector<std::string> Lines(const std::string& file) {
  // Each line of a corpus is one text; empty lines and lines that begin with "--" are skipped. A
  // file that cannot be opened gives no lines and no exception, so the check for an empty result
  // is what stops a corpus test from passing with nothing tested.
  std::ifstream in(std::string(QR_TESTS_DIR) + "/sql/parse/" + file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.rfind("--", 0) != 0) lines.push_back(line);
  EXPECT_FALSE(lines.empty()) << file;
  return lines;
}

TEST_F(SqlParser, CorpusTreesSurviveTheStream) {
  for (const std::string& sql : Lines("parser_corpus.sql")) {
    Parsed p = ParseSql(sql);
    ASSERT_TRUE(p.batch) << sql << "\n" << p.error;
    // Three checks from different sides: writing the read tree again must give the same bytes, the
    // nodes must compare equal, and their texts must match. A field that the stream carries but
    // Equals ignores would still show in one of the others.
    std::string bytes = Write(*p.batch);
    qrOwned<TqrSqlNode> read = Read(bytes);
    EXPECT_EQ(Write(*read), bytes) << sql;
    EXPECT_TRUE(read->Equals(*p.batch)) << sql;
    EXPECT_EQ(read->ToString(), p.batch->ToString()) << sql;
  }
}

// Batches whose statement texts do not yet read back as the same statement:
// the node keeps less than its text would need.  A batch that starts to read
// back fails the test until it leaves this list.
struct NotReadBack {
  // Has to equal the line of the corpus exactly, since the test looks entries up by comparing
  // whole texts.
  const char* sql;
  const char* reason;
};
const std::vector<NotReadBack> kTextsNotReadBack = {};

// A routine keeps the text it was read from, which its written text cannot
// reproduce: the read-back routine takes the first one's before comparing.
template <class T>
void KeepSourceText(const TqrSqlRootNode& was, TqrSqlRootNode& now) {
  if (was.Is<T>() && now.Is<T>()) static_cast<T&>(now).SourceText = static_cast<const T&>(was).SourceText;
}

// Empty when every statement of the batch, written and parsed again, gives
// the same node and the same stream bytes; else what differs.
std::string TextsReadBack(const TqrSqlBlock& batch) {
  std::u16string text;
  // The statements are joined into one text and parsed together, so separators and merging are
  // exercised too: two INSERTs that had stayed apart must not become one when read back.
  for (int32_t i = 0; i < batch.StatementCount(); ++i) text += batch.Statement(i)->ToString() + u";\n";
  std::unique_ptr<TTokenList> tokens;
  qrOwned<TqrSqlBlock> again;
  try {
    again = qrSqlParseText(std::make_shared<const std::u16string>(text), tokens);
  } catch (const std::exception& e) {
    return "text " + Narrow(text) + " does not parse: " + e.what();
  }
  // Checked before the loop, which uses the same index on both batches.
  if (again->StatementCount() != batch.StatementCount()) return "text " + Narrow(text) + " gives another count";
  for (int32_t i = 0; i < batch.StatementCount(); ++i) {
    const TqrSqlRootNode& was = *batch.Statement(i);
    TqrSqlRootNode& now = *again->Statement(i);
    // Has to come before the comparison: the kept source of a routine differs from its rewritten
    // text in blanks alone, which would make both Equals and the stream bytes differ. For other
    // statement classes the three calls do nothing.
    KeepSourceText<TqrSqlCREATEPROC>(was, now);
    KeepSourceText<TqrSqlCREATEFUNC>(was, now);
    KeepSourceText<TqrSqlCREATETRIGGER>(was, now);
    if (!now.Equals(was) || Write(now) != Write(was))
      return "text " + Narrow(was.ToString()) + " reads back as " + Narrow(now.ToString());
  }
  return "";
}

TEST_F(SqlParser, CorpusTextsReadBackAsTheSameStatements) {
  for (const std::string& sql : Lines("parser_corpus.sql")) {
    Parsed p = ParseSql(sql);
    ASSERT_TRUE(p.batch) << sql << "\n" << p.error;
    std::string differs = TextsReadBack(*p.batch);
    auto known = std::find_if(kTextsNotReadBack.begin(), kTextsNotReadBack.end(),
                              [&](const NotReadBack& k) { return sql == k.sql; });
    // The list is held to account in both directions: a text that is not on it must read back, and
    // one that is on it must not, so an entry cannot outlive its reason.
    if (known == kTextsNotReadBack.end())
      EXPECT_EQ(differs, "") << sql;
    else
      EXPECT_NE(differs, "") << sql << " now reads back: take it off the list";
  }
}

TEST_F(SqlParser, ConditionTextsReadBackEqual) {
  for (const std::string& condition : Lines("parser_conditions.txt")) {
    Parsed p = ParseSql("SELECT * FROM x WHERE " + condition + ";");
    ASSERT_TRUE(p.batch) << condition << "\n" << p.error;
    TqrSqlCondExp* c = Where(p);
    // Takes the text of the condition alone, without the SELECT, and puts it into the same frame.
    // Both trees then differ only by what the condition's own text lost or changed.
    std::string text = Narrow(c->ToString());
    Parsed again = ParseSql("SELECT * FROM x WHERE " + text + ";");
    // Where gives null for a text that did not parse, so the test stops here before it would call
    // Equals through it.
    ASSERT_TRUE(again.batch) << condition << " -> " << text << "\n" << again.error;
    EXPECT_TRUE(Where(again)->Equals(*c)) << condition << " -> " << text;
  }
}

// ---------------------------------------------------------------------------
// Random token sequences

TEST_F(SqlParser, FuzzRandomTokenSequencesNeverCrash) {
  // Whole words alone would rarely reach the odd corners, so pieces are mixed in: N, U, X and &
  // that may begin a literal, a directive "#B" with a loose "+", and a number of twenty digits,
  // which does not fit in 64 bits.
  static const char* const kWords[] = {"SELECT", "FROM",
                                       "WHERE",  "t",
                                       "a",      "1",
                                       "'s'",    "(",
                                       ")",      ",",
                                       ";",      "=",
                                       "<",      "+",
                                       "-",      "*",
                                       "AND",    "OR",
                                       "NOT",    "IN",
                                       "IS",     "NULL",
                                       "JOIN",   "ON",
                                       "UNION",  "INSERT",
                                       "INTO",   "VALUES",
                                       "UPDATE", "SET",
                                       "DELETE", "CREATE",
                                       "TABLE",  "INT",
                                       "CHAR",   "DEFAULT",
                                       "BEGIN",  "END",
                                       "IF",     "THEN",
                                       "CASE",   "WHEN",
                                       "COUNT",  "SUM",
                                       "AS",     ".",
                                       "?",      ":",
                                       "#B",     "+",
                                       "TOP",    "ORDER",
                                       "BY",     "GROUP",
                                       "DROP",   "INDEX",
                                       "CALL",   "X",
                                       "N",      "U",
                                       "&",      "99999999999999999999",
                                       "-9",     "1.5",
                                       "[0a]",   "TRY",
                                       "CATCH",  "WHILE",
                                       "DO"};
  // The fixed seed makes each run draw the same sequences, so a failure comes back on the next
  // run; the text itself is in the message.
  std::mt19937 rng(32);
  int rounds = FuzzRounds(1500);
  int built = 0;
  for (int r = 0; r < rounds; ++r) {
    std::string sql;
    // Gives 1 to 24 words, so no text is empty. Words are joined by blanks and therefore do not
    // run together into new tokens.
    int n = 1 + int(rng() % 24);
    for (int i = 0; i < n; ++i) sql += std::string(kWords[rng() % std::size(kWords)]) + " ";
    Parsed p = ParseSql(sql);
    if (p.batch) {
      // A text that happens to be valid must also survive the stream; one that is refused must say
      // why, since an empty message would mean the failure was lost on the way.
      ++built;
      std::string bytes = Write(*p.batch);
      EXPECT_TRUE(Read(bytes)->Equals(*p.batch)) << sql;
    } else {
      EXPECT_FALSE(p.error.empty()) << sql;
    }
  }
  // Makes sure that at least one random text was valid, without which the stream check above would
  // not have run at all.
  EXPECT_GT(built, 0);
}

}  // namespace
}  // namespace qr::test
