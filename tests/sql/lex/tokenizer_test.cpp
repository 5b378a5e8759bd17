// Scanner and token list: recognisers, keyword folding, positions across
// pages and long lines, the length limit, and the refusals.
#include "foundation/platform_exceptions.h"
#include "sql/lex/qrSQLTok.h"
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

// Each byte becomes one UTF-16 unit, which is right for ASCII alone. The view's length counts, so
// embedded NULs reach the scanner.
TqrSqlSource Src(std::string_view ascii) {
  return std::make_shared<const std::u16string>(ascii.begin(), ascii.end());
}

struct Scan {
  bool ok;
  std::unique_ptr<TTokenList> list;
  int errorLine, errorColumn;
};

// The list is handed back on failure too, holding the tokens read before the error; Describe and
// several tests rely on that.
Scan Tokenize(TqrSqlSource text, bool keep = false) {
  TqrSQLTokenizer t;
  Scan s;
  s.ok = t.Tokenize(std::move(text), keep, s.list);
  s.errorLine = t.ErrorLine();
  s.errorColumn = t.ErrorColumn();
  return s;
}

// "kind:text" per token, the end token left out; "FAIL" appended on failure.
std::string Describe(std::string_view sql, bool keep = false) {
  Scan s = Tokenize(Src(sql), keep);
  std::string out;
  for (int i = 0; i < s.list->Count(); ++i) {
    if (s.list->GetKind(i) == tkEof) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(s.list->GetKind(i)) + ":" + s.list->AnsiText(i);
  }
  // A failed scan has no end token, so the failure has to be marked explicitly.
  if (!s.ok) out += out.empty() ? "FAIL" : " FAIL";
  return out;
}

// Expected texts keep the spelling of the source while the kind is case-blind for keywords. A
// recogniser that cannot finish falls back to the longest valid piece: "12e+" gives the integer
// 12, the name e and a plus, and an unclosed block comment gives its operators and words. An
// unclosed string or a malformed bracket literal has no such fallback and fails.
TEST(SqlTokenizer, RecognisesEveryTokenShape) {
  struct Case {
    const char* sql;
    const char* tokens;
  } cases[] = {
      {"", ""},
      {"select Select SELECT selects", "203:select 203:Select 203:SELECT 1:selects"},
      {"12 12. 12.5 12e3 .5 1.5E-3 7e+2", "3:12 2:12. 2:12.5 2:12e3 2:.5 2:1.5E-3 2:7e+2"},
      {"12e", "3:12 1:e"},
      {"12e+", "3:12 1:e 32:+"},
      {". a.b", "24:. 1:a 24:. 1:b"},
      {"'it''s' ''", "4:'it''s' 4:''"},
      {"'open", "FAIL"},
      {"'a\nb'", "4:'a\nb'"},
      {"\"a b\" \"\" \"<tmp>\"", "6:\"a b\" 6:\"\" 5:\"<tmp>\""},
      {"\"a,b\"", "FAIL"},
      {"[0a1B] [00ff]", "7:[0a1B] 7:[00ff]"},
      {"[abc]", "FAIL"},
      {"[]", "FAIL"},
      {"a ]", "1:a FAIL"},
      {"!= !x", "1:! 25:= 1:!x"},
      {"a | b", "1:a FAIL"},
      {"a || b", "1:a 17:|| 1:b"},
      {"%% :: <= >= <> || % & / ; ? : . = ) ( * < > , + -",
       "12:%% 13::: 14:<= 15:>= 16:<> 17:|| 18:% 19:& 20:/ 21:; 22:? 23:: 24:. 25:= 26:) 27:( 28:* 29:< 30:> 31:, "
       "32:+ 33:-"},
      {"#OPT #opt #b #I #sys_tables", "227:#OPT 227:#opt 224:#b 225:#I 1:#sys_tables"},
      {"$x _y `z` \\w ^v {u} ~t Qa Zb q1 z@2 @p", "1:$x 1:_y 1:`z` 1:\\w 1:^v 1:{u} 1:~t 1:Qa 1:Zb 1:q1 1:z@2 1:@p"},
      {"a@b 1a", "1:a@b 3:1 1:a"},
      {"system_row# character_length x X n N", "198:system_row# 190:character_length 301:x 301:X 264:n 264:N"},
      {"a -- note\r\nb", "1:a 1:b"},
      {"a -- note\nb", "1:a 1:b"},
      {"a -- note", "1:a"},
      {"a // note\nb", "1:a 1:b"},
      {"a -- one\nWHERE x\r", "1:a 168:WHERE 301:x"},
      {"a /* x * / y */ b", "1:a 1:b"},
      {"a /* open", "1:a 20:/ 28:* 1:open"},
      {"a\x01", "1:a FAIL"},
      {"\t\r\n ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Describe(c.sql), c.tokens) << c.sql;
}

TEST(SqlTokenizer, KeepsWhiteSpaceAndCommentsWhenAsked) {
  // A line comment takes in the one character that ends it. With "\r\n" that is the "\r", and the
  // "\n" is left as a white space token; with "\n" alone nothing remains.
  EXPECT_EQ(Describe("a -- n\r\n/* c */ // d", true), "1:a 11:  9:-- n\r 11:\n 10:/* c */ 11:  8:// d");
  EXPECT_EQ(Describe("x--\ny", true), "301:x 9:--\n 1:y");
}

TEST(SqlTokenizer, NulEndsTheTextOnlyWhenNothingFollows) {
  // The lengths are passed explicitly because a plain literal would stop at its first NUL.
  std::string trailing("a\0\0", 3), inner("a\0b", 3);
  Scan s = Tokenize(Src(trailing));
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(s.list->Count(), 2);
  EXPECT_EQ(s.list->GetKind(1), tkEof);
  // The end token stands at the first trailing NUL, offset 1, and not at the text's full length of
  // 3.
  EXPECT_EQ(s.list->GetStart(1), 1u);
  Scan bad = Tokenize(Src(inner));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.errorColumn, 2);
  EXPECT_EQ(bad.list->Count(), 1);
}

// Quoting a name asks for the one token a text is without building a list:
// the answer must be Tokenize's, on every short text of an alphabet that
// reaches each recogniser's edges, and on keywords and long words.
TEST(SqlTokenizer, WholeTokenKindAnswersAsTokenizeWould) {
  // White space and comments are kept so that they count as tokens as well. A count of 2 means one
  // token and the end token. The length must be compared too: a name followed by a trailing NUL
  // also gives two tokens, but the first is shorter than the text. The answer -1 stands for "not
  // one whole token".
  auto model = [](const std::u16string& text) {
    TqrSQLTokenizer t;
    std::unique_ptr<TTokenList> list;
    bool ok = t.Tokenize(std::make_shared<const std::u16string>(text), true, list);
    return ok && list->Count() == 2 && list->GetLength(0) == text.size() ? list->GetKind(0) : -1;
  };
  const std::u16string alphabet = u"aQ1.\"'-/*< #@\0\u00E9]";
  // The last two are long names: 70000 letters, more than sixteen bits can count, and one letter
  // over the limit, which Tokenize refuses and the model therefore answers with -1.
  std::vector<std::u16string> texts = {u"select", u"SeLeCt", u"Position", u"#B", u"#OPT", u"#tmp", u"x1@y",
                                       u"\"<t>\"", u"'it''s'", u"[0A]", u"1.5e3", u"--c\n", u"/* c */",
                                       std::u16string(70000, u'a'), std::u16string(kMaxTokenLength + 1, u'a')};
  for (char16_t a : alphabet) {
    texts.push_back({a});
    for (char16_t b : alphabet) {
      texts.push_back({a, b});
      for (char16_t c : alphabet) texts.push_back({a, b, c});
    }
  }
  TqrSQLTokenizer scanner;  // one scanner for all: nothing may carry over
  for (const std::u16string& text : texts)
    ASSERT_EQ(scanner.WholeTokenKind(text), model(text)) << qrSqlEscapedText(text.substr(0, 40));
}

TEST(SqlTokenizer, ErrorNamesTheFirstUnreadableCharacter) {
  Scan s = Tokenize(Src("select a,\n  b | c"));
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(qrSqlInvalidTokenMessage(s.errorLine, s.errorColumn), "Invalid token: error at line 2 pos 5");
  // An unclosed string is reported at its opening quote and not at the end of the text where the
  // scan gave up.
  Scan q = Tokenize(Src("x 'never closed\n\n"));
  EXPECT_EQ(q.errorLine, 1);
  EXPECT_EQ(q.errorColumn, 3);
}

TEST(SqlTokenizer, EndTokenStandsAtTheEndOfTheText) {
  Scan s = Tokenize(Src("a\nbc"));
  ASSERT_TRUE(s.ok);
  int last = s.list->Count() - 1;
  EXPECT_EQ(s.list->GetKind(last), tkEof);
  EXPECT_EQ(s.list->GetLine(last), 2);
  EXPECT_EQ(s.list->GetColumn(last), 3);
}

TEST(SqlTokenList, PositionsFromLineAndColumn) {
  Scan s = Tokenize(Src("  SELECT x\nfrom\r\n\tt\n  'a\nb' y"));
  ASSERT_TRUE(s.ok);
  struct Pos {
    int line, column, endLine, endColumn;
  } want[] = {{1, 3, 1, 9}, {1, 10, 1, 11}, {2, 1, 2, 5}, {3, 2, 3, 3}, {4, 3, 5, 3}, {5, 4, 5, 5}};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(s.list->GetLine(i), want[i].line) << i;
    EXPECT_EQ(s.list->GetColumn(i), want[i].column) << i;
    EXPECT_EQ(s.list->GetEndLine(i), want[i].endLine) << i;
    EXPECT_EQ(s.list->GetEndColumn(i), want[i].endColumn) << i;
  }
  EXPECT_EQ(s.list->PositionText(1), " at line 1, pos 10");
}

TEST(SqlTokenList, PageBoundaryKeepsPositionsOnBothSides) {
  // Three tokens per line: "a b\n" has tokens a, b; lines of two tokens put
  // token 8189 last on the first page and 8190 first on the second.
  std::string sql;
  for (int i = 0; i < 4200; ++i) sql += "ab cd\n";
  sql += "  last";
  Scan s = Tokenize(Src(sql));
  ASSERT_TRUE(s.ok);
  // 4200 lines of two tokens give 8400, then come "last" and the end token.
  ASSERT_EQ(s.list->Count(), 8400 + 2);
  for (int i : {8188, 8189, 8190, 8191, 8400}) {
    EXPECT_EQ(s.list->GetLine(i), i / 2 + 1) << i;
    EXPECT_EQ(s.list->GetColumn(i), i % 2 ? 4 : 1 + (i == 8400 ? 2 : 0)) << i;
  }
  EXPECT_EQ(s.list->AnsiText(8190), "ab");
  EXPECT_EQ(s.list->AnsiText(8189), "cd");
  EXPECT_EQ(s.list->AnsiText(8400), "last");
}

// The whole text is one line, so the second page begins in the middle of it. Token i stands at
// column 4 + 2 * i, after three spaces and i pairs of a letter and a space; a page that restarted
// its columns at 1 would break this.
TEST(SqlTokenList, PageStartingMidLineCountsFromThePageColumn) {
  std::string sql(3, ' ');
  for (int i = 0; i < kTokensPerPage + 5; ++i) sql += "a ";
  Scan s = Tokenize(Src(sql));
  ASSERT_TRUE(s.ok);
  for (int i : {0, kTokensPerPage - 1, kTokensPerPage, kTokensPerPage + 4}) EXPECT_EQ(s.list->GetColumn(i), 4 + 2 * i);
}

TEST(SqlTokenList, ColumnsPastSixteenBits) {
  // Cut to sixteen bits, column 70001 would come back as 4465.
  Scan s = Tokenize(Src(std::string(70000, ' ') + "x"));
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.list->GetColumn(0), 70001);
  EXPECT_EQ(s.list->GetEndColumn(0), 70002);
}

TEST(SqlTokenList, LongestTokenAcceptedOneMoreRefused) {
  std::string name(kMaxTokenLength, 'q');
  Scan s = Tokenize(Src(name + " y"));
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.list->GetLength(0), kMaxTokenLength);
  EXPECT_EQ(s.list->GetKind(0), tkIdentifier);
  EXPECT_EQ(s.list->GetKind(1), 1);
  // The overlong name is refused as a whole and not split: the error is at its first letter,
  // column 3, and the list keeps just the "a" before it.
  Scan t = Tokenize(Src("a " + name + "q"));
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.list->Count(), 1);
  EXPECT_EQ(t.errorColumn, 3);
}

TEST(SqlTokenList, LengthAboveSixteenBitsKeepsKind) {
  // The length includes both quotes, hence 70002. The excess over sixteen bits must not disturb
  // the kind.
  Scan s = Tokenize(Src("'" + std::string(70000, 'x') + "'"));
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.list->GetLength(0), 70002u);
  EXPECT_EQ(s.list->GetKind(0), tkString);
}

// A freed list's pages serve the thread's next lists: the next statement's
// tokens land in the page the last one used, and a list of more pages than
// are kept frees the rest (the sanitizer build sees no leak), on a thread
// of its own whose cache starts empty.
TEST(SqlTokenList, FreedPagesServeTheThreadsNextList) {
  std::thread([] {
    const TTokenSpan* first = nullptr;
    {
      // The inner scope frees this list before the next one is made, so that its page is available
      // for reuse.
      TTokenList a(Src("x y"));
      a.Add(0, 1, 1, 1, tkIdentifier);
      first = &a.GetToken(0);
    }
    TTokenList b(Src("x y"));
    b.Add(2, 3, 1, 3, tkIdentifier);
    // This compares addresses; first is not read through, as the list it pointed into is gone.
    EXPECT_EQ(&b.GetToken(0), first);
    EXPECT_EQ(b.GetStart(0), 2u);
    EXPECT_EQ(b.GetColumn(0), 3);
    const std::string many(2 * 6 * kTokensPerPage, ' ');
    TTokenList big(Src(many));
    // Fills six pages exactly. Each token is one unit long at an even offset, so a text of two
    // units per token covers them all.
    for (uint32_t i = 0; i < 6 * kTokensPerPage; ++i) big.Add(2 * i, 2 * i + 1, 1, int(2 * i + 1), tkIdentifier);
    EXPECT_EQ(big.Count(), 6 * kTokensPerPage);
  }).join();
}

TEST(SqlTokenList, RefusesNumbersOutsideTheList) {
  TTokenList empty(Src(""));
  EXPECT_THROW(empty.GetKind(0), Exception);
  // The list holds "a" and the end token, so 2 is the first index outside it.
  Scan s = Tokenize(Src("a"));
  EXPECT_THROW(s.list->GetKind(2), Exception);
  EXPECT_THROW(s.list->GetLine(-1), Exception);
  try {
    s.list->GetToken(2);
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Invalid token index");
  }
}

TEST(SqlTokenList, IntegerConversionsAreChecked) {
  // The scanner accepts integers of any size here; the range is checked at conversion. 2147483648
  // is one past the 32-bit range but fits GetInt64, and 9223372036854775808 is one past the 64-bit
  // range. Leading zeros are plain decimal, so 007 is 7.
  Scan s = Tokenize(Src("2147483647 2147483648 9223372036854775807 9223372036854775808 007"));
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.list->GetInteger(0), 2147483647);
  EXPECT_THROW(s.list->GetInteger(1), EIntOverflow);
  EXPECT_EQ(s.list->GetInt64(1), 2147483648LL);
  EXPECT_EQ(s.list->GetInt64(2), INT64_MAX);
  EXPECT_THROW(s.list->GetInt64(3), EIntOverflow);
  EXPECT_EQ(s.list->GetInteger(4), 7);
}

TEST(SqlTokenList, TextsOfTokens) {
  Scan s = Tokenize(Src("'it''s' \"q n\" name a, b"));
  ASSERT_TRUE(s.ok);
  // The outer quotes are removed, but a doubled quote inside stays doubled.
  EXPECT_EQ(s.list->UnquotedAnsiText(0), "it''s");
  EXPECT_EQ(s.list->UnquotedWideText(1), u"q n");
  EXPECT_EQ(s.list->UnquotedAnsiText(2), "name");
  // A range gives the source text from the first token through the last, with the space between
  // them; a reversed range gives an empty text.
  EXPECT_EQ(s.list->GetText(3, 5), u"a, b");
  EXPECT_EQ(s.list->GetText(5, 3), u"");
  Scan t = Tokenize(Src("NAME name"));
  // The comparison is case-sensitive and works across lists, and a null list matches nothing.
  EXPECT_TRUE(TTokenList::SameText(s.list.get(), 2, s.list.get(), 2));
  EXPECT_TRUE(TTokenList::SameText(s.list.get(), 2, t.list.get(), 1));
  EXPECT_FALSE(TTokenList::SameText(s.list.get(), 2, t.list.get(), 0));
  EXPECT_FALSE(TTokenList::SameText(s.list.get(), 2, nullptr, 0));
}

TEST(SqlTokenList, TokensKeepTheirSourceAlive) {
  std::unique_ptr<TTokenList> list;
  {
    TqrSqlSource text = Src("select kept");
    TqrSQLTokenizer t;
    ASSERT_TRUE(t.Tokenize(text, false, list));
  }
  EXPECT_EQ(list->AnsiText(1), "kept");
}

TEST(SqlKeywords, TernaryTreeFoldsAsciiAndRefusesPrefixes) {
  // Find answers 0 for a missing word. "SEL" ends on a path shared with longer words and "SETS"
  // runs past a stored one; neither may count as a match.
  TTernaryTree tree;
  tree.Insert(u"SELECT", 203);
  tree.Insert(u"SET", 52);
  tree.Insert(u"SELECT", 7);  // replaces
  EXPECT_EQ(tree.Find(u"select"), 7);
  EXPECT_EQ(tree.Find(u"SeT"), 52);
  EXPECT_EQ(tree.Find(u"SEL"), 0);
  EXPECT_EQ(tree.Find(u"SETS"), 0);
  EXPECT_EQ(tree.Find(u""), 0);
  EXPECT_EQ(TTernaryTree().Find(u"x"), 0);
}

TEST(SqlKeywords, EveryKindNameAndReservation) {
  // Kinds run in two neighbouring ranges, reserved words up to tkLastReserved and then unreserved
  // keywords up to tkLastKind. A keyword added in the wrong range fails the reservation check.
  for (int kind = tkFirstReserved; kind <= tkLastKind; ++kind) {
    const std::string& name = qrSqlTokenKindName(kind);
    std::u16string wide(name.begin(), name.end());
    EXPECT_EQ(qrSqlKeywordKind(wide), kind) << name;
    EXPECT_EQ(IsReservedWord(wide), kind <= tkLastReserved) << name;
    // Every keyword scans back as itself.
    EXPECT_EQ(Describe(name), std::to_string(kind) + ":" + name);
  }
  EXPECT_EQ(qrSqlTokenKindName(0), "<eof>");
  EXPECT_EQ(qrSqlTokenKindName(27), "(");
  EXPECT_EQ(qrSqlTokenKindName(302), "");
  EXPECT_FALSE(IsReservedWord(u"name"));
  EXPECT_TRUE(IsReservedWord(u"#i"));
  EXPECT_FALSE(IsReservedWord(u"#opt"));
}

}  // namespace
}  // namespace qr
