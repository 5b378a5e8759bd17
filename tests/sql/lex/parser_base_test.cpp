// The parser machinery on a toy grammar: choices take the first alternative
// that succeeds, pass 2 replays pass 1's records, expected names are listed
// once each, a full stack answers false, and the memo changes nothing but
// the work done.
#include "foundation/platform_exceptions.h"
#include "foundation/qrllWideString.h"
#include "sql/lex/qrSQLTok.h"
#include <gtest/gtest.h>

namespace qr {
namespace {

// list := item {"," item}          item := call | name | integer | string
// call := name "(" list ")"         name := <identifier> | <quoted_name>
// With `nameFirst`, the bare name is tried before the call.
class ToyParser : public TBaseParser {
 public:
  ToyParser(const TTokenList* tokens, bool nameFirst) : TBaseParser(tokens), nameFirst_(nameFirst) {}
  // The end token is part of the match, so a list that leaves tokens over makes the parse fail.
  bool Parse() override {
    return RunParse([&] {
      Push();
      return Pop(List() && Expect(tkEof));
    });
  }
  void Build() override {
    BeginBuild();
    result = BuildList();
  }
  std::string GetKindName(int kind) const override { return qrSqlTokenKindName(kind); }
  std::string result;

 private:
  enum { kName = 1 };
  // BuildList must read back exactly what is recorded here. For "a, b" the records are 1, item, 2,
  // 1, item, 0, 0, where an item is its alternative followed by the name's own record: 1 0 for a
  // bare name when calls are tried first.
  bool List() {
    PushRecord(1);
    if (!Item()) {
      PopRestore();
      return false;
    }
    for (;;) {
      PushRecord(2);
      if (Expect(31)) {
        Record(1);
        if (Item()) {
          Drop();
          continue;
        }
      }
      // Reached on a missing comma and on a comma with no item behind it. In the second case the
      // comma is given back, which is why "f(1, )" fails at the call's closing parenthesis instead
      // of passing. The 0 replaces the 2 and ends BuildList's loop.
      PopRecord(0);
      break;
    }
    Record(0);
    Drop();
    return true;
  }
  bool Item() {
    PushRecord(0);
    for (int alt = 0; alt < 4; ++alt) {
      if (alt > 0) Retry(alt);
      if (Alternative(alt)) {
        Drop();
        return true;
      }
    }
    PopRestore();
    return false;
  }
  bool Alternative(int alt) {
    // Alternatives 0 and 1 swap roles with nameFirst_: without it 0 is the call and 1 the bare
    // name, with it 0 is the name and 1 the call. BuildItem repeats this formula and has to stay
    // in step with it.
    bool call = (alt == 0) != nameFirst_;
    switch (alt) {
      case 0:
      case 1:
        if (!call) return Name();
        Push();
        return Pop(Name() && Expect(27) && List() && Expect(26));
      case 2: return Expect(tkInteger);
      default: return Expect(tkString);
    }
  }
  bool Name() {
    // The call and the bare name both ask for a name at the same token, so the second request is
    // where a memo hit comes from.
    return Memo(kName, [&] {
      PushRecord(0);
      if (Expect(tkIdentifier)) return Drop(), true;
      Retry(1);
      if (Expect(tkQuotedName)) return Drop(), true;
      PopRestore();
      return false;
    });
  }

  std::string BuildList() {
    std::string out;
    NextRecord();  // 1
    out += BuildItem();
    while (NextRecord() == 2) {
      Skip();
      NextRecord();  // 1
      out += ", " + BuildItem();
    }
    NextRecord();  // the list's closing 0
    return out;
  }
  // Records are consumed in the order Item wrote them, and Skip passes each token the first pass
  // matched outside a nested rule. One Skip too few or too many would shift the texts of all later
  // tokens.
  std::string BuildItem() {
    int alt = NextRecord();
    bool call = (alt == 0) != nameFirst_;
    if (alt <= 1 && call) {
      std::string name = BuildName();
      Skip();
      std::string args = BuildList();
      Skip();
      return "call " + name + "[" + args + "]";
    }
    if (alt <= 1) return BuildName();
    Skip();
    return alt == 2 ? "int " + std::to_string(PrevInteger()) : "str " + tokens_->AnsiText(PrevToken());
  }
  std::string BuildName() {
    int alt = NextRecord();
    Skip();
    return (alt ? "qname " : "name ") + tokens_->UnquotedAnsiText(PrevToken());
  }
  bool nameFirst_;
};

// The parser holds a plain pointer to the token list. Members are destroyed in reverse order, so
// tokens has to stay declared before parser.
struct Parsed {
  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<ToyParser> parser;
  bool ok;
};

Parsed ParseToy(const std::string& sql, bool nameFirst = false, bool memo = false) {
  Parsed p;
  TqrSQLTokenizer t;
  EXPECT_TRUE(t.Tokenize(std::make_shared<const std::u16string>(qrUtf8ToWide(sql)), false, p.tokens)) << sql;
  p.parser = std::make_unique<ToyParser>(p.tokens.get(), nameFirst);
  p.parser->SetMemoEnabled(memo);
  p.ok = p.parser->Parse();
  // Build needs the records of a successful parse; after a failure result stays empty.
  if (p.ok) p.parser->Build();
  return p;
}

TEST(SqlParserBase, SecondPassReplaysTheFirst) {
  struct Case {
    const char* sql;
    const char* built;
  } cases[] = {
      {"a", "name a"},
      {"f(1, \"x y\", g('s'))", "call name f[int 1, qname x y, call name g[str 's']]"},
      {"1, 2, f(a)", "int 1, int 2, call name f[name a]"},
  };
  for (const Case& c : cases) {
    Parsed p = ParseToy(c.sql);
    ASSERT_TRUE(p.ok) << c.sql;
    EXPECT_EQ(p.parser->result, c.built) << c.sql;
  }
}

TEST(SqlParserBase, FirstSuccessfulAlternativeWins) {
  // With the bare name first, "f" is taken as a name and "(" is then out of
  // place: the call alternative is never reached.
  Parsed p = ParseToy("f(1)", true);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.parser->FurthestFailure(), 1);
  EXPECT_EQ(p.parser->GetExpectedText(), "',' or <eof>");
  EXPECT_EQ(ParseToy("f", true).parser->result, "name f");
}

TEST(SqlParserBase, ExpectedNamesAreSortedOnceEach) {
  Parsed p = ParseToy("f(1, )");
  // The furthest failure is token 4, the closing parenthesis, where an item was wanted. The later
  // failure to find ')' at the comma, token 3, lies before it and adds nothing to the expected
  // names.
  ASSERT_FALSE(p.ok);
  EXPECT_EQ(p.parser->FurthestFailure(), 4);
  // The name is expected by two alternatives; it is listed once.
  EXPECT_EQ(p.parser->GetExpectedText(),
            "<character_string_literal>, <identifier>, <integer_literal> or <quoted_name>");
  EXPECT_EQ(p.parser->ExpectedCount(), 4);
  // The index does not follow the order of the text, which begins with the string literal.
  EXPECT_EQ(p.parser->GetExpected(0), tkIdentifier);
  EXPECT_THROW(p.parser->GetExpected(4), Exception);
  EXPECT_THROW(p.parser->GetExpected(-1), Exception);
  Parsed close = ParseToy("f(1");
  EXPECT_EQ(close.parser->GetExpectedText(), "')' or ','");
  EXPECT_EQ(close.tokens->GetKind(close.parser->FurthestFailure()), tkEof);
}

TEST(SqlParserBase, StackOverflowAnswersFalseWithoutException) {
  // Each open call holds three stack entries at once, for the list, the item and the call, so 200
  // levels need more than 600.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "f(";
  deep += "1";
  for (int i = 0; i < 200; ++i) deep += ")";
  Parsed p = ParseToy(deep);
  EXPECT_FALSE(p.ok);
  EXPECT_TRUE(p.parser->Records().empty());
  std::string shallow = "f(f(f(1)))";
  EXPECT_TRUE(ParseToy(shallow).ok);
}

TEST(SqlParserBase, MemoHitsReplayIdenticalRecords) {
  // The second text fails to parse, which checks that memo hits leave the furthest failure and the
  // expected names unchanged too.
  for (const char* sql : {"a, b, f(c, \"d\"), g(h(i))", "f(1, )"}) {
    Parsed plain = ParseToy(sql, false, false);
    Parsed memo = ParseToy(sql, false, true);
    EXPECT_EQ(plain.ok, memo.ok) << sql;
    EXPECT_GT(memo.parser->MemoHits(), 0) << sql;
    EXPECT_EQ(plain.parser->MemoHits(), 0);
    EXPECT_EQ(plain.parser->result, memo.parser->result) << sql;
    EXPECT_EQ(plain.parser->FurthestFailure(), memo.parser->FurthestFailure()) << sql;
    EXPECT_EQ(plain.parser->GetExpectedText(), memo.parser->GetExpectedText()) << sql;
    if (plain.ok) {
      EXPECT_EQ(plain.parser->Records(), memo.parser->Records()) << sql;
    }
  }
}

}  // namespace
}  // namespace qr
