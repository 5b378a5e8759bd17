// Literal nodes: golden texts and stream bytes, copies that are Equals and
// lose their tokens, single-field changes that Equals notices, and the
// truth value UNKNOWN in the stream.
#include "foundation/memory_stream.h"
#include "sql/lex/qrSQLTok.h"
#include "sql/tree/sql_literals.h"
#include "startup/engine_startup.h"
#include "tests/sql/tree/expr_helpers.h"
#include "tests/sql/tree/tree_helpers.h"
#include "tests/support/engine_errors.h"
#include "tests/support/fuzz_scale.h"
#include <random>
#include <string>
#include <gtest/gtest.h>

namespace qr {
namespace {

using namespace test;

// The stream form of an ANSI text, for joining onto a class header in the golden bytes.
std::string Ansi(std::string_view text) { return Bytes().ansi(text).s; }

// The startup member brings up the SQL subsystem before the body of each test and lets it go
// afterwards, since the framework builds a new fixture object per test. The checking method pins
// bytes and text first and then runs the shared check on the same node.
class SqlLiterals : public ::testing::Test {
 protected:
  EngineStartup startup{Subsystem::Sql};

  // The golden bytes and text; then copies, single-field changes and the
  // stream round trip.
  template <class T>
  void CheckCopiesAndFields(const T& node, const std::string& bytes, const std::string& text) {
    SCOPED_TRACE(std::string(node.ClassName()));
    EXPECT_EQ(Write(node), bytes);
    EXPECT_EQ(Narrow(node.ToString()), text);
    // The qualifier is required. This method hides the free function of the same name, so a plain
    // call would find only the three-argument member and not compile.
    test::CheckCopiesAndFields(node);
  }
};

TEST_F(SqlLiterals, GoldenTextsBytesAndFields) {
  // NULL is written without the leading blank that the truth values and the integer below carry.
  auto null = Make<TqrSqlNullLiteral>();
  CheckCopiesAndFields(*null, Node("TqrSqlNullLiteral"), "NULL");
  auto truth = Make<TqrSqlBooleanLiteral>();
  CheckCopiesAndFields(*truth, Node("TqrSqlBooleanLiteral") + '\0', " FALSE");
  truth->SetValue(TqrSqlBooleanLiteral::True);
  CheckCopiesAndFields(*truth, Node("TqrSqlBooleanLiteral") + '\1', " TRUE");
  // UNKNOWN is the one truth value that needs the second stream version; FALSE and TRUE stay in
  // version 1 as bytes 0 and 1.
  truth->SetValue(TqrSqlBooleanLiteral::Unknown);
  CheckCopiesAndFields(*truth, Node("TqrSqlBooleanLiteral", 2) + '\2', " UNKNOWN");
  auto integer = Make<TqrSqlIntegerLiteral>();
  // The value is streamed as eight bytes, lowest first: 00 00 00 80 and then four FF from the
  // sign. The expected string is built with an explicit length because it starts with zero bytes.
  integer->Value = -2147483648LL;
  CheckCopiesAndFields(*integer, Node("TqrSqlIntegerLiteral") + std::string("\0\0\0\x80\xFF\xFF\xFF\xFF", 8),
                       " -2147483648");
  auto number = Make<TqrSqlFloatLiteral>();
  // The number is kept as text and never normalised, so its exponent form comes back unchanged in
  // both the stream and the SQL.
  number->SetText("1.5E-3");
  CheckCopiesAndFields(*number, Node("TqrSqlFloatLiteral") + Ansi("1.5E-3"), "1.5E-3");
  auto date = Make<TqrSqlDateLiteral>();
  // The text includes its own quotes. The keyword DATE is not part of it or of the stream and is
  // added when the SQL text is written.
  date->SetText("'2009-01-31'");
  CheckCopiesAndFields(*date, Node("TqrSqlDateLiteral") + Ansi("'2009-01-31'"), " DATE '2009-01-31'");
  auto time = Make<TqrSqlTimeLiteral>();
  time->SetText("'12:30:45.125'");
  CheckCopiesAndFields(*time, Node("TqrSqlTimeLiteral") + Ansi("'12:30:45.125'"), " TIME '12:30:45.125'");
  auto stamp = Make<TqrSqlTimestampLiteral>();
  stamp->SetText("'2009-01-31 12:30:45'");
  CheckCopiesAndFields(*stamp, Node("TqrSqlTimestampLiteral") + Ansi("'2009-01-31 12:30:45'"),
                       " TIMESTAMP '2009-01-31 12:30:45'");
  auto guid = Make<TqrSqlGuidLiteral>();
  // The stream keeps the letters as given, while the SQL text shows them in upper case.
  guid->SetText("{0a1b2c3d-0000-0000-0000-00000000abcd}");
  CheckCopiesAndFields(*guid, Node("TqrSqlGuidLiteral") + Ansi("{0a1b2c3d-0000-0000-0000-00000000abcd}"),
                       " GUID '{0A1B2C3D-0000-0000-0000-00000000ABCD}'");
  auto text = Make<TqrSqlStringLiteral>();
  text->SetText(u"it's \u00e9");
  text->SetNational(true);
  // The stream holds the text with its quotes doubled, as written.
  CheckCopiesAndFields(*text, Node("TqrSqlStringLiteral") + Bytes().i32(7).s + std::string("i\0t\0'\0'\0s\0 \0\xE9\0", 14) + '\1',
                       "N'it''s \xE9'");
}

TEST_F(SqlLiterals, StringPartsJoinAndUndoubleOnce) {
  auto tokens = Tokens("'ab' 'c''d' ''''''");
  auto text = Make<TqrSqlStringLiteral>();
  text->AddToken({tokens.get(), 0});
  EXPECT_EQ(text->GetText(), u"ab");
  // The first GetText has already processed the value, and a further part must still be appended
  // correctly: 'c''d' adds c'd to ab.
  text->AddToken({tokens.get(), 1});
  EXPECT_EQ(text->GetText(), u"abc'd");
  EXPECT_EQ(text->GetText(), u"abc'd") << "processed once";
  EXPECT_EQ(Narrow(text->ToString()), "'abc''d'");
  EXPECT_EQ(text->GetDataType(nullptr), TqrFieldType::qrtNullString);
  auto quotes = Make<TqrSqlStringLiteral>();
  // Inside its outer quotes this token holds four quotes, which undouble to two. Processing them a
  // second time would leave only one.
  quotes->AddToken({tokens.get(), 2});
  EXPECT_EQ(quotes->GetText(), u"''");
  // The copy is made from the stream and not from tokens, so it holds a value but no parts. Read
  // returns an owned base node, hence the release and the cast.
  qrOwned<TqrSqlStringLiteral> copy(static_cast<TqrSqlStringLiteral*>(Read(Write(*quotes)).release()));
  EXPECT_EQ(copy->GetText(), u"''") << "the stream keeps the value";
  EXPECT_EQ(copy->PartCount(), 0);
  auto upper = Make<TqrSqlStringLiteral>();
  upper->SetText(u"ABC'D");
  EXPECT_FALSE(upper->Equals(*text)) << "strings compare exactly";
}

TEST_F(SqlLiterals, TokensGiveTheTextAndCopiesDropThem) {
  // The literals below refer to these tokens by list and index, so the list has to outlive every
  // use of them.
  auto tokens = Tokens("1.5e3 '2009-01-31' '{ab}'");
  auto number = Make<TqrSqlFloatLiteral>();
  number->SetToken({tokens.get(), 0});
  auto date = Make<TqrSqlDateLiteral>();
  date->SetToken({tokens.get(), 1});
  auto guid = Make<TqrSqlGuidLiteral>();
  guid->SetToken({tokens.get(), 2});
  EXPECT_EQ(Narrow(number->ToString()), "1.5e3");
  EXPECT_EQ(Narrow(date->ToString()), " DATE '2009-01-31'");
  EXPECT_EQ(Narrow(guid->ToString()), " GUID '{AB}'");
  Variant v;
  // The value of a GUID literal is its upper-case text with the braces, without the keyword or the
  // quotes.
  guid->GetValue(nullptr, v);
  EXPECT_EQ(v.AsWideString(), u"{AB}");
  date->SetText("'2009-01-31'");
  EXPECT_TRUE(date->Token().Valid()) << "the same text keeps the token";
  qrOwned<TqrSqlTextLiteral> copy(static_cast<TqrSqlTextLiteral*>(date->Clone(nullptr)));
  EXPECT_FALSE(copy->Token().Valid());
  EXPECT_TRUE(copy->Equals(*date));
  auto upper = Make<TqrSqlFloatLiteral>();
  upper->SetText("1.5E3");
  EXPECT_TRUE(upper->Equals(*number)) << "texts compare without regard to case";
  EXPECT_FALSE(upper->Equals(*date));
}

TEST_F(SqlLiterals, TypesAndValues) {
  // An integer is 32 bits wide from -2147483647 to 2147483647. The value -2147483648 already
  // counts as 64 bits, so the range is symmetric around zero.
  struct Case {
    int64_t value;
    TqrFieldType type;
  } cases[] = {{2147483647, TqrFieldType::qrtInt32},
               {-2147483647, TqrFieldType::qrtInt32},
               {2147483648LL, TqrFieldType::qrtInt64},
               {-2147483648LL, TqrFieldType::qrtInt64}};
  for (const Case& c : cases) {
    auto n = Make<TqrSqlIntegerLiteral>();
    n->Value = c.value;
    EXPECT_EQ(n->GetDataType(nullptr), c.type) << c.value;
  }
  auto truth = Make<TqrSqlBooleanLiteral>();
  truth->SetValue(TqrSqlBooleanLiteral::Unknown);
  // The variant starts as 1 so that a null afterwards proves that GetValue has written it.
  Variant v = 1;
  truth->GetValue(nullptr, v);
  EXPECT_TRUE(v.IsNull());
  auto null = Make<TqrSqlNullLiteral>();
  int calls = 0;
  // The counter travels through the user pointer, as the callback captures nothing. The NULL
  // literal adds 0 and the truth value 1, which gives the expected total.
  null->Iterate([](void* user, TqrSqlNode*, void*) { ++*static_cast<int*>(user); }, &calls, nullptr, false);
  truth->Iterate([](void* user, TqrSqlNode*, void*) { ++*static_cast<int*>(user); }, &calls, nullptr, false);
  EXPECT_EQ(calls, 1) << "the NULL literal is not reported";
  EXPECT_THROW(truth->AddToDateTime(1.0), Exception);
}

TEST_F(SqlLiterals, TruthValuesOfBothStreamVersions) {
  // The node that Read returns lives only until the end of this statement, so the lambda gives
  // back the truth value itself and not a reference into the node.
  auto read = [](std::string bytes) {
    return static_cast<TqrSqlBooleanLiteral&>(*Read(std::move(bytes))).Value();
  };
  // Version 1 takes a nonzero byte such as 7 as TRUE. Version 2 is strict: 2 is UNKNOWN and 3 is
  // refused.
  EXPECT_EQ(read(Node("TqrSqlBooleanLiteral") + '\x07'), TqrSqlBooleanLiteral::True);
  EXPECT_EQ(read(Node("TqrSqlBooleanLiteral") + '\0'), TqrSqlBooleanLiteral::False);
  EXPECT_EQ(read(Node("TqrSqlBooleanLiteral", 2) + '\2'), TqrSqlBooleanLiteral::Unknown);
  EXPECT_THROW(read(Node("TqrSqlBooleanLiteral", 2) + '\3'), EqrSqlException);
}

// The stream form of a wide text: the number of UTF-16 units as an i32, then each unit with its
// low byte first. An exclamation mark thus becomes a count of 1 and the bytes 21 00.
std::string Wide(std::u16string_view t) {
  std::string s = Bytes().i32(static_cast<int32_t>(t.size())).s;
  for (char16_t c : t) s += Bytes().byte(static_cast<uint8_t>(c)).byte(static_cast<uint8_t>(c >> 8)).s;
  return s;
}

TEST_F(SqlLiterals, UnicodeBlobAndIntervalTextsBytesAndFields) {
  auto tokens = Tokens("U&'\\0041b''c' '\\+01F600!!' UESCAPE '!' X'1f' '0A' [1F]");
  auto uni = Make<TqrSqlUnicodeLiteral>();
  // U and & are tokens 0 and 1, so the two quoted parts are 2 and 3. UESCAPE is token 4 and its
  // character token 5.
  for (int i : {2, 3}) uni->AddToken({tokens.get(), i});
  EXPECT_EQ(uni->GetRawText(), u"\\0041b''c\\+01F600!!");
  EXPECT_EQ(uni->GetText(), u"Ab'c\U0001F600!!") << "escapes and quotes processed once";
  // Changing the escape must discard the text worked out before. With ! in force the backslash
  // sequences are ordinary characters, and !! shrinks to a single !.
  uni->SetEscapeToken({tokens.get(), 5});
  EXPECT_EQ(uni->GetEscape(), u"!");
  CheckCopiesAndFields(*uni, Node("TqrSqlUnicodeLiteral") + Wide(u"\\0041b''c\\+01F600!!") + Wide(u"!"),
                       " U&'\\0041b''c\\+01F600!!' UESCAPE '!'");
  EXPECT_EQ(uni->GetText(), u"\\0041b'c\\+01F600!") << "with ! as escape";
  Tokens(Narrow(uni->ToString()));

  // The first three rows fail on the escape itself, which may not be two characters, a hex digit
  // or a plus sign, even though the raw text uses no escape. The others have too few digits, the
  // code zero, or a code above 10FFFF.
  struct Bad {
    std::u16string raw, escape;
    const char* message;
  } bad[] = {{u"x", u"ab", "A Unicode escape sequence must be a single character"},
             {u"x", u"A", "Invalid Unicode escape character specified"},
             {u"x", u"+", "Invalid Unicode escape character specified"},
             {u"\\12", u"\\", "Syntax error in Unicode escape sequence"},
             {u"\\0000", u"\\", "Syntax error in Unicode escape sequence"},
             {u"\\+110000", u"\\", "Syntax error in Unicode escape sequence"},
             {u"\\+12", u"\\", "Syntax error in Unicode escape sequence"}};
  for (const Bad& b : bad) {
    auto u = Make<TqrSqlUnicodeLiteral>();
    u->SetRawText(b.raw);
    u->SetEscape(b.escape);
    // The setters accept bad values and the error comes only from GetText. A throw from a setter
    // would happen outside MessageOf and fail the test.
    EXPECT_NE(MessageOf<EqrSqlException>([&] { u->GetText(); }).find(b.message), std::string::npos) << b.message;
  }

  auto quoted = Make<TqrSqlBlobLiteral>();
  // Token 6 is the X prefix, so the parts are 7 and 8. Their bytes are joined, but the stream and
  // the text keep each part in its own quotes.
  quoted->AddToken({tokens.get(), 7});
  quoted->AddToken({tokens.get(), 8});
  EXPECT_EQ(quoted->GetBytes(), (std::vector<uint8_t>{0x1F, 0x0A})) << "parts joined without their quotes";
  CheckCopiesAndFields(*quoted, Node("TqrSqlBlobLiteral") + Ansi("'1f''0A'") + Ansi(""), " X'1f''0A'");
  auto bracket = Make<TqrSqlBlobLiteral>();
  bracket->SetBracketToken({tokens.get(), 9});
  EXPECT_EQ(bracket->GetBytes(), std::vector<uint8_t>{0x1F});
  CheckCopiesAndFields(*bracket, Node("TqrSqlBlobLiteral") + Ansi("") + Ansi("[1F]"), " [1F]");
  EXPECT_FALSE(bracket->Equals(*quoted));
  auto wrong = Make<TqrSqlBlobLiteral>();
  // The wrong digit is noticed when the bytes are asked for, not when the text is set, and the
  // message ends with the offending character.
  wrong->SetQuotedText("'1g'");
  EXPECT_EQ(MessageOf([&] { wrong->GetBytes(); }), "Invalid character in BLOB literal:g");

  auto interval = Make<TqrSqlIntervalLiteral>();
  interval->SetText("'1 12:30:45'");
  // The fields 3 and 6 are written as DAY and SECOND. The stream has the end field first, then the
  // start field, the quoted text and the sign.
  interval->StartField = 3;
  interval->EndField = 6;
  interval->Negative = true;
  CheckCopiesAndFields(*interval,
                       Node("TqrSqlIntervalLiteral") + Bytes().i32(6).i32(3).s + Ansi("'1 12:30:45'") + '\1',
                       " INTERVAL - '1 12:30:45' DAY TO SECOND");
  Tokens(Narrow(interval->ToString()));
}

// Mutated literal streams read to a tree or are refused, never more.
TEST_F(SqlLiterals, FuzzMutatedStreams) {
  auto list = Make<TqrSqlNodeList>();
  list->Add(TqrSqlNullLiteral::Create(list.get()));
  for (auto truth : {TqrSqlBooleanLiteral::True, TqrSqlBooleanLiteral::Unknown}) {
    auto* b = TqrSqlBooleanLiteral::Create(list.get());
    b->SetValue(truth);
    list->Add(b);
  }
  auto* i = TqrSqlIntegerLiteral::Create(list.get());
  i->Value = 42;
  list->Add(i);
  auto* d = TqrSqlDateLiteral::Create(list.get());
  d->SetText("'2009-01-31'");
  list->Add(d);
  auto* g = TqrSqlGuidLiteral::Create(list.get());
  g->SetText("{ab}");
  list->Add(g);
  auto* text = TqrSqlStringLiteral::Create(list.get());
  text->SetText(u"it's");
  text->SetNational(true);
  list->Add(text);
  std::string seed = Write(*list);
  // A fixed seed gives the generator the same sequence in each run, so a failing round can be
  // repeated.
  std::mt19937 rng(31);
  for (int r = test::FuzzRounds(2000); r > 0; --r) {
    std::string s = MutateStream(seed, rng);
    try {
      TqrStaticMemoryStream in(s.data(), static_cast<int64_t>(s.size()));
      TqrSqlPSMReader reader(&in);
      qrOwned<TqrSqlNode> node = reader.ReadNode(nullptr);
      // A mutated stream that is accepted must give a tree that survives writing and reading
      // again. Only EqrSqlException counts as a refusal; any other exception leaves the loop and
      // fails the test.
      ASSERT_TRUE(Read(Write(*node))->Equals(*node));
    } catch (const EqrSqlException&) {
    }
  }
}

}  // namespace
}  // namespace qr
