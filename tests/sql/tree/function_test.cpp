// Grammar-function nodes: golden texts (which the scanner reads back) and
// stream bytes, copies and single-field changes, the second stream version
// of CAST and TRIM, and the type texts CAST writes.
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpFunctions.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "tests/sql/tree/expr_helpers.h"
#include "tests/sql/tree/tree_helpers.h"
#include <string>
#include <gtest/gtest.h>

namespace qr {
namespace {

using namespace test;

// Fixture for the grammar-function nodes. It adds one builder to the shared expression fixture.
// The raw pointer that Equal returns is handed straight to an owner, here a WHEN clause through
// SetCondition.
class SqlFunctions : public SqlExpressionTest {
 protected:
  // a = value
  static TqrSqlCondExp* Equal(std::string_view column, int64_t value, TqrSqlNode* parent) {
    // The predicate starts without a parent because the condition meant to hold it does not exist
    // yet. The operands are hung under p, and CondOf then wraps p in a condition below the given
    // parent.
    auto* p = TqrSqlCPSimple::Create(nullptr);
    p->SetLeft(ColExpr("", column, p));
    p->Operator = qrCmpEqual;
    p->SetRight(IntExpr(value, p));
    return CondOf(p, parent);
  }
};

TEST_F(SqlFunctions, CaseCoalesceNullIf) {
  auto searched = Make<TqrSqlsfCase>();
  auto* whens = searched->SetWhens(TqrSqlWhenClauseList::Create(searched.get()));
  for (int i = 1; i <= 2; ++i) {
    auto* w = TqrSqlWhenClause::Create(whens);
    w->SetCondition(Equal("a", i, w));
    // Only the first clause gets a result. The second keeps none, which is why the expected text
    // has THEN followed by NULL for a = 2.
    if (i == 1) w->SetResult(TextExpr(u"one", w));
    whens->Add(w);
  }
  searched->SetElseResult(IntExpr(0, searched.get()));
  // A searched CASE of two clauses begins with two blanks before WHEN.
  ExpectText(*searched, " CASE    WHEN  a = 1 THEN 'one' WHEN  a = 2 THEN  NULL ELSE  0 END");
  // The names passed along are the fields this node leaves unset. A searched CASE has no operand
  // and no simple clauses; the simple CASE further down lists its own two empty fields.
  CheckCopiesAndFields(*searched, {"Operand", "SimpleWhens"});
  CheckCopiesAndFields(*static_cast<TqrSqlWhenClause*>(whens->GetItem(0)));

  auto simple = Make<TqrSqlsfCase>();
  simple->SetOperand(ColExpr("", "a", simple.get()));
  auto* list = simple->SetSimpleWhens(TqrSqlSimpleWhenClauseList::Create(simple.get()));
  for (int i = 1; i <= 2; ++i) {
    auto* w = TqrSqlSimpleWhenClause::Create(list);
    w->SetValue(IntExpr(i, w));
    w->SetResult(TextExpr(i == 1 ? u"x" : u"y", w));
    list->Add(w);
  }
  // Clauses follow each other without commas; no ELSE writes ELSE NULL.
  ExpectText(*simple, " CASE  a WHEN  1 THEN 'x' WHEN  2 THEN 'y' ELSE NULL END");
  CheckCopiesAndFields(*simple, {"Whens", "ElseResult"});
  CheckCopiesAndFields(*static_cast<TqrSqlSimpleWhenClause*>(list->GetItem(1)));
  // A simple clause without a result writes " NULL" after " THEN " as a searched one does.
  auto* nullResult = TqrSqlSimpleWhenClause::Create(list);
  nullResult->SetValue(IntExpr(3, nullResult));
  list->Add(nullResult);
  ExpectText(*simple, " CASE  a WHEN  1 THEN 'x' WHEN  2 THEN 'y' WHEN  3 THEN  NULL ELSE NULL END");
  // A byte of 1 announces a child that follows and a byte of 0 stands for a missing one. Here the
  // operand and the simple clauses are present, and the two zeros are the unset Whens and
  // ElseResult.
  EXPECT_EQ(Write(*simple), Node("TqrSqlsfCase") + '\1' + Write(*simple->Operand) + '\0' + '\1' +
                                Write(*simple->SimpleWhens) + '\0');

  auto coalesce = Make<TqrSqlsfCoalesce>();
  coalesce->AddArgument(ColExpr("", "a", coalesce.get()));
  coalesce->AddArgument(IntExpr(0, coalesce.get()));
  ExpectText(*coalesce, " COALESCE( a,  0)");
  CheckCopiesAndFields(*coalesce);
  // The arguments are a counted list: an i32 of 2, then each argument in order with no presence
  // byte between them.
  EXPECT_EQ(Write(*coalesce), Node("TqrSqlsfCoalesce") + Bytes().i32(2).s + Write(*coalesce->Arguments.Get(0)) +
                                  Write(*coalesce->Arguments.Get(1)));

  auto nullIf = Make<TqrSqlsfNullIf>();
  nullIf->SetFirst(ColExpr("", "a", nullIf.get()));
  nullIf->SetSecond(TextExpr(u"", nullIf.get()));
  // The spacing differs between functions: NULLIF writes a blank before its comma, while COALESCE
  // above writes none. The texts are compared exactly, so each form has to stay as it is.
  ExpectText(*nullIf, " NULLIF( a , '')");
  CheckCopiesAndFields(*nullIf);
}

TEST_F(SqlFunctions, StringAndExtractionFunctions) {
  auto position = Make<TqrSqlsfPosition>();
  position->SetNeedle(TextExpr(u"b", position.get()));
  position->SetHaystack(ColExpr("", "s", position.get()));
  position->UsingOctets = 1;
  ExpectText(*position, " POSITION('b' IN  s USING OCTETS)");
  CheckCopiesAndFields(*position);
  // The needle is written without a presence byte and the haystack with one. UsingOctets comes
  // last as an i32, so its value 1 ends the stream.
  EXPECT_EQ(Write(*position), Node("TqrSqlsfPosition") + Write(*position->Needle) + '\1' +
                                  Write(*position->Haystack) + Bytes().i32(1).s);

  auto sub = Make<TqrSqlsfSubString>();
  sub->SetSource(ColExpr("", "s", sub.get()));
  sub->SetStart(IntExpr(2, sub.get()));
  sub->SetLength(IntExpr(3, sub.get()));
  sub->UsingOctets = 1;
  ExpectText(*sub, " SUBSTRING( s FROM  2 FOR  3 USING OCTETS)");
  CheckCopiesAndFields(*sub);

  auto trim = Make<TqrSqlsfTrim>();
  trim->TrimMode = TqrSqlsfTrim::Trailing;
  trim->SetTrimChars(TextExpr(u"x", trim.get()));
  trim->SetSource(ColExpr("", "s", trim.get()));
  ExpectText(*trim, " TRIM(TRAILING 'x' FROM  s)");
  CheckCopiesAndFields(*trim);
  // In the first stream version the trim characters follow the class header directly, so there is
  // no way to say that they are missing. The mode closes the stream, Trailing as 2.
  EXPECT_EQ(Write(*trim), Node("TqrSqlsfTrim") + Write(*trim->TrimChars) + '\1' + Write(*trim->Source) +
                              Bytes().i32(2).s);
  // Without characters only the second version can hold it.
  trim->TrimChars.reset();
  trim->TrimMode = TqrSqlsfTrim::Leading;
  ExpectText(*trim, " TRIM(LEADING  FROM  s)");
  // Version 2 puts a presence byte before the characters: 0 for none, then 1 and the source, then
  // mode Leading as 1. The node picks the version by whether TrimChars is set.
  EXPECT_EQ(Write(*trim), Node("TqrSqlsfTrim", 2) + '\0' + '\1' + Write(*trim->Source) + Bytes().i32(1).s);
  CheckCopiesAndFields(*trim, {"TrimChars"});

  auto extract = Make<TqrSqlsfExtract>();
  // Date parts are numbers in the tree and words in the text; 3 is written as DAY.
  extract->DatePart = 3;
  extract->SetSource(ColExpr("", "d", extract.get()));
  ExpectText(*extract, " EXTRACT(DAY FROM  d)");
  CheckCopiesAndFields(*extract);

  auto charLen = Make<TqrSqlsfCharLen>();
  charLen->SetSource(ColExpr("", "s", charLen.get()));
  charLen->UsingOctets = 1;
  ExpectText(*charLen, " CHAR_LENGTH( s USING OCTETS)");
  CheckCopiesAndFields(*charLen);

  auto octetLen = Make<TqrSqlsfOctetLen>();
  octetLen->SetSource(ColExpr("", "s", octetLen.get()));
  ExpectText(*octetLen, " OCTET_LENGTH( s)");
  CheckCopiesAndFields(*octetLen);

  auto row = Make<TqrSqlsfSystemRow>();
  ExpectText(*row, " SYSTEM_ROW#");
  CheckCopiesAndFields(*row);
  // This node has no data of its own, so its stream is the class header and nothing more. Its
  // value depends on the row, hence the refusal of row independence below.
  EXPECT_EQ(Write(*row), Node("TqrSqlsfSystemRow"));
  EXPECT_FALSE(row->IsRowIndependentWithoutContext());

  // A function factor over functions of literals is row independent.
  auto e = Make<TqrSqlSimpleExpression>();
  auto* fac = AddSingleFactor<TqrSqlFacFunc>(*e);
  // The function is created without a parent and handed to the factor, which returns it so that
  // its source can be filled in afterwards.
  auto* len = fac->Set(TqrSqlsfCharLen::Create(nullptr));
  len->SetSource(TextExpr(u"abc", len));
  EXPECT_TRUE(e->IsRowIndependentWithoutContext());
  // The factor's own data, an i32 and a byte that are both zero here, comes before the function it
  // holds.
  EXPECT_EQ(Write(*fac), Node("TqrSqlFacFunc") + Bytes().i32(0).byte(0).s + Write(*len));
  CheckCopiesAndFields(*fac);
}

TEST_F(SqlFunctions, CastTypesCollationsAndVersions) {
  auto cast = Make<TqrSqlsfCast>();
  cast->TargetType = static_cast<uint8_t>(TqrFieldType::qrtNullString);
  cast->Size = 10;
  // For string types Decimals selects fixed or varying length: 1 gives CHAR(10) here, while the
  // table below shows the same type with 0 as VARCHAR(7).
  cast->Decimals = 1;
  cast->SetArgument(ColExpr("", "a", cast.get()));
  ExpectText(*cast, " CAST( a AS CHAR(10) )");
  // The order is target type, Decimals 1, a presence byte, the argument and finally Size 10. Size
  // comes after the argument, not beside the other type fields.
  EXPECT_EQ(Write(*cast), Node("TqrSqlsfCast") + Bytes().i32(24).i32(1).byte(1).s + Write(*cast->Argument) +
                              Bytes().i32(10).s);
  // A cast without an argument is valid and writes the word NULL in its place.
  auto null = Make<TqrSqlsfCast>();
  null->TargetType = static_cast<uint8_t>(TqrFieldType::qrtInt32);
  ExpectText(*null, " CAST( NULL AS INTEGER )");

  cast->SetLocaleName("de_DE");
  auto* flags = cast->SetCompareFlags(TqrSqlCompareFlags::Create(cast.get()));
  flags->IgnoreWidth = true;
  ExpectText(*cast, " CAST( a AS CHAR(10) COLLATE 'de_DE' IGNORE WIDTH )");
  // A collation moves the node to the second stream version. Only the class header is compared
  // here, cut to the length of the expected one.
  EXPECT_EQ(Write(*cast).substr(0, Node("TqrSqlsfCast", 2).size()), Node("TqrSqlsfCast", 2));
  cast->CodePage = 1252;
  cast->LocaleId = 1031;
  cast->SetCodePageName("latin1");
  CheckCopiesAndFields(*cast);
  // Clone returns a node of the base type that the caller owns, so it is cast down and wrapped at
  // once. The copy then differs in the case of its locale name alone.
  auto upper = qrOwned<TqrSqlsfCast>(static_cast<TqrSqlsfCast*>(cast->Clone(nullptr)));
  upper->SetLocaleName("DE_de");
  EXPECT_TRUE(upper->Equals(*cast)) << "collation names compare without regard to case";

  // Each row gives a type, its decimals and size, and the expected text. The two numbers mean
  // different things by type: qrtSingle takes decimals as its precision, FLOAT(3), and qrtBCD
  // writes size first, DECIMAL(12, 2), while qrtCurrency ignores both.
  struct Case {
    TqrFieldType type;
    int32_t decimals, size;
    const char* text;
  } cases[] = {
      {TqrFieldType::qrtBoolean, 0, 0, " BOOLEAN"},        {TqrFieldType::qrtChar, 1, 1, " SINGLECHAR"},
      {TqrFieldType::qrtWideChar, 1, 1, " NSINGLECHAR"},   {TqrFieldType::qrtInt64, 0, 0, " BIGINT"},
      {TqrFieldType::qrtSingle, 3, 0, " FLOAT(3)"},        {TqrFieldType::qrtDouble, 0, 0, " REAL"},
      {TqrFieldType::qrtCurrency, 4, 16, " MONEY"},        {TqrFieldType::qrtDateTime, 0, 0, " TIMESTAMP"},
      {TqrFieldType::qrtBlobMemo, 0, 0, " TEXT"},          {TqrFieldType::qrtByteArray, 0, 8, " BYTEARRAY(8)"},
      {TqrFieldType::qrtShortString, 0, 5, " SHORTSTRING(5)"}, {TqrFieldType::qrtNullString, 0, 7, " VARCHAR(7)"},
      {TqrFieldType::qrtWideString, 1, 2, " NCHAR(2)"},    {TqrFieldType::qrtWideString, 0, 2, " NVARCHAR(2)"},
      {TqrFieldType::qrtBCD, 2, 12, " DECIMAL(12, 2)"},    {TqrFieldType::qrtBlobWideMemo, 0, 0, " NTEXT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qrSqlTypeDefinitionText(static_cast<int>(c.type), c.decimals, c.size), c.text);
    // The scanner also runs over each type text; the tokens themselves are not needed.
    Tokens(c.text);
  }
  EXPECT_EQ(qrSqlTypeDefinitionText(31, 0, 0), "");
}

TEST_F(SqlFunctions, AggregateAnswers) {
  // Builds the expression MAX(a) below the given parent, as a single aggregate factor, for use as
  // an argument of the functions under test.
  auto sumOf = [](TqrSqlNode* parent) {
    auto* e = TqrSqlSimpleExpression::Create(parent);
    auto* agg = AddSingleFactor<TqrSqlFacAgg>(*e)->Set(TqrSqlAggregate::Create(nullptr));
    agg->Kind = TqrSqlAggregate::Max;
    agg->SetArgument(ColExpr("", "a", agg));
    return e;
  };
  auto coalesce = Make<TqrSqlsfCoalesce>();
  coalesce->AddArgument(sumOf(coalesce.get()));
  EXPECT_TRUE(coalesce->IsAggregate(true));
  // With MAX(a) and the literal 0 side by side, IsAggregate(true) turns false because it wants
  // every argument to be an aggregate, while IsAggregate(false) is content with one.
  coalesce->AddArgument(IntExpr(0, coalesce.get()));
  EXPECT_FALSE(coalesce->IsAggregate(true));
  EXPECT_TRUE(coalesce->IsAggregate(false));
  auto cast = Make<TqrSqlsfCast>();
  EXPECT_FALSE(cast->IsAggregate(false)) << "CAST(NULL ...)";
  cast->SetArgument(sumOf(cast.get()));
  EXPECT_TRUE(cast->IsAggregate(true));
}

}  // namespace
}  // namespace qr
