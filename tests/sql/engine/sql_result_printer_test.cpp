// The result printer of `qrtool sql` over cursors of the in-memory engine:
// every field type in both formats, nulls, quoting and alignment.
#include "tools/qrtool/sql_result_printer.h"
#include "contract/cursor_contract.h"
#include "foundation/bcd.h"
#include "foundation/datetime.h"
#include "foundation/numeric_text.h"
#include "foundation/variant.h"
#include "tests/sql/proxy/proxy_helpers.h"
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {
namespace {

using FT = TqrFieldType;

// Builds a throwaway table for a list of columns, stores one value in each, reads it back through
// a cursor and compares the whole printed text. Print is the single path for this: dictionary,
// table P, inserts through a table proxy, cursor, printer. The expected strings therefore depend
// on what the engine stores as well as on how the printer formats it. Print may be called twice in
// a test, so building P has to succeed when a P from the earlier call exists.
class SqlResultPrinter : public ProxyTest {
 protected:
  struct Column {
    const char* name;
    FT type;
    // Length for text and byte arrays, total digits for the decimal types: 123456789012345.1234
    // needs 19. Types of fixed size pass 0.
    int32_t units;
    // Digits after the point, which the decimal types print in full: 12.5 at 2 gives 12.50.
    // Currency passes 0 here and still prints its fraction.
    int32_t decimals;
    Variant value;
  };
  // A table of the columns with one row of their values and, unless
  // withNulls is off, a row of nulls; printed in the format asked.
  std::string Print(const std::vector<Column>& columns, bool withNulls, const qrtool::SqlPrintOptions& options) {
    qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
    for (const Column& c : columns) d->GetFieldsDescriptor()->AddField(c.name, "", c.type, c.units, c.decimals, false);
    EXPECT_EQ(db->TableBuild(true, "P", "", d.get(), tsPersistent, false), 0);
    {
      // The block ends the proxy's life before the cursor opens the same table.
      qrOwned<TqrSqlTableProxy> t = Open("P");
      std::vector<Variant> values;
      for (const Column& c : columns) values.push_back(c.value);
      // Values carry no names, so they must stand in the order in which the columns were added.
      Insert(*t, values);
      if (withNulls) Insert(*t, std::vector<Variant>(columns.size(), Variant::Null()));
    }
    TqrAbstractCursor* cursor = nullptr;
    EXPECT_EQ(db->CursorOpen(cursor, "P", "", omReadOnly, smShared, 0, false), 0);
    std::string out;
    qrtool::PrintCursor(*cursor, options, out);
    // The cursor is a raw pointer with no owner, so it is released by hand once the text is
    // complete.
    TqrAbstractServerObject::SafeFree(cursor);
    return out;
  }
};

TEST_F(SqlResultPrinter, EveryFieldTypeAsCsv) {
  const TDateTime day = EncodeDate(2024, 3, 9);
  // The 250 milliseconds make the time print a fraction; the date-time case below has none and
  // ends at the seconds.
  const TDateTime time = EncodeTime(7, 5, 3, 250);
  struct Case {
    Column column;
    const char* text;
  };
  // Currency counts ten-thousandths, so -12345000 units print as -1234.5. A comma, a quote, a
  // leading blank or a line break each cause quoting, and inner quotes are doubled. The GUID goes
  // in with lower-case letters and comes out in upper case.
  const Case cases[] = {
      {{"b", FT::qrtBoolean, 0, 0, Variant(true)}, "TRUE"},
      {{"c", FT::qrtChar, 1, 0, Variant(u"q")}, "q"},
      {{"wc", FT::qrtWideChar, 1, 0, Variant(u"\u00e9")}, "\xC3\xA9"},
      {{"u8", FT::qrtByte, 0, 0, Variant(200)}, "200"},
      {{"u16", FT::qrtWord16, 0, 0, Variant(65535)}, "65535"},
      {{"u32", FT::qrtWord32, 0, 0, Variant(int64_t{4000000000})}, "4000000000"},
      {{"i8", FT::qrtInt8, 0, 0, Variant(-7)}, "-7"},
      {{"i16", FT::qrtInt16, 0, 0, Variant(-300)}, "-300"},
      {{"i32", FT::qrtInt32, 0, 0, Variant(123456)}, "123456"},
      {{"i64", FT::qrtInt64, 0, 0, Variant(int64_t{-9000000000})}, "-9000000000"},
      {{"f32", FT::qrtSingle, 0, 0, Variant(2.5)}, "2.5"},
      {{"f64", FT::qrtDouble, 0, 0, Variant(200.0)}, "200"},
      {{"f80", FT::qrtExtended, 0, 0, Variant(1e21)}, "1e+21"},
      {{"cur", FT::qrtCurrency, 0, 0, Variant(Currency::FromUnits(-12345000))}, "-1234.5"},
      {{"d", FT::qrtDate, 0, 0, Variant::FromDateTime(day)}, "2024-03-09"},
      {{"t", FT::qrtTime, 0, 0, Variant::FromDateTime(time)}, "07:05:03.250"},
      {{"dt", FT::qrtDateTime, 0, 0, Variant::FromDateTime(day + EncodeTime(23, 59, 1, 0))}, "2024-03-09 23:59:01"},
      {{"blob", FT::qrtBlob, 0, 0, Variant::FromBytes({0x0A, 0x1F})}, "X'0A1F'"},
      {{"memo", FT::qrtBlobMemo, 0, 0, Variant(u"a,b")}, "\"a,b\""},
      {{"pic", FT::qrtBlobGraphic, 0, 0, Variant::FromBytes({0xFF})}, "X'FF'"},
      {{"bytes", FT::qrtByteArray, 3, 0, Variant::FromBytes({1, 2, 3})}, "X'010203'"},
      {{"ss", FT::qrtShortString, 10, 0, Variant(u"say \"hi\"")}, "\"say \"\"hi\"\"\""},
      {{"ns", FT::qrtNullString, 10, 0, Variant(u" lead")}, "\" lead\""},
      {{"ws", FT::qrtWideString, 10, 0, Variant(u"\u0416")}, "\xD0\x96"},
      {{"g", FT::qrtGuid, 0, 0, Variant(u"{6f9619ff-8b86-d011-b42d-00c04fc964ff}")},
       "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
      {{"bcd", FT::qrtBCD, 10, 2, Variant(12.5)}, "12.50"},
      {{"wmemo", FT::qrtBlobWideMemo, 0, 0, Variant(u"line\nnext")}, "\"line\nnext\""},
      {{"fbcd", FT::qrtFmtBCD, 12, 3, Variant(-0.5)}, "-0.500"},
      // Exact values at the column's scale, beyond what a double holds.
      {{"big", FT::qrtFmtBCD, 19, 4, Variant(qrStrToBcd("123456789012345.1234"))}, "123456789012345.1234"},
      {{"bigneg", FT::qrtBCD, 19, 4, Variant(Currency::FromUnits(-9223372036854775807))}, "-922337203685477.5807"},
      {{"whole", FT::qrtFmtBCD, 18, 0, Variant(qrStrToBcd("-123456789012345678"))}, "-123456789012345678"},
      {{"tenth", FT::qrtFmtBCD, 10, 4, Variant(qrStrToBcd("0.1"))}, "0.1000"},
  };
  std::vector<Column> columns;
  std::string header, row, nulls;
  for (const Case& c : cases) {
    columns.push_back(c.column);
    header += std::string(header.empty() ? "" : ",") + c.column.name;
    row += std::string(row.empty() ? "" : ",") + c.text;
    nulls += std::string(nulls.empty() ? "" : ",") + "-";
  }
  // Drops the first dash, which the expectation writes itself after the line break: for three
  // columns "-,-,-" becomes ",-,-".
  nulls = nulls.substr(1);
  qrtool::SqlPrintOptions csv;
  csv.null = "-";
  const std::string out = Print(columns, true, csv);
  EXPECT_EQ(out, header + "\n" + row + "\n-" + nulls + "\n");
  csv.header = false;
  csv.null = "";
  // A row of n empty fields is just n - 1 commas.
  std::string emptyNulls(columns.size() - 1, ',');
  EXPECT_EQ(Print(columns, true, csv), row + "\n" + emptyNulls + "\n") << "no header, NULL as an empty field";
}

TEST_F(SqlResultPrinter, EngineNumberedTypes) {
  qrtool::SqlPrintOptions csv;
  // Both numbered columns are inserted as null, and the engine fills them in, so the row shows 1
  // and 0 instead of empty fields.
  const std::string out = Print({{"n", FT::qrtAutoInc, 0, 0, Variant::Null()},
                                 {"r", FT::qrtRecRev, 0, 0, Variant::Null()},
                                 {"v", FT::qrtInt32, 0, 0, Variant(1)}},
                                false, csv);
  EXPECT_EQ(out, "n,r,v\n1,0,1\n") << "the in-memory engine starts revisions at 0";
}

TEST_F(SqlResultPrinter, Columns) {
  qrtool::SqlPrintOptions column;
  column.column = true;
  column.null = "NULL";
  // The accented name is three characters but five bytes in UTF-8, so padding by bytes would shift
  // the price column.
  const std::string out = Print({{"id", FT::qrtInt32, 0, 0, Variant(3)},
                                 {"name", FT::qrtWideString, 10, 0, Variant(u"\u00e9t\u00e9")},
                                 {"price", FT::qrtCurrency, 0, 0, Variant(Currency::FromUnits(25000))},
                                 {"note", FT::qrtWideString, 10, 0, Variant(u"x")}},
                                true, column);
  // Each width is the longest of header and values, nulls included: "NULL" widens id to 4, while
  // the header gives price its 5. Two blanks separate the columns.
  EXPECT_EQ(out,
            "id    name  price  note\n"
            "----  ----  -----  ----\n"
            "   3  \xC3\xA9t\xC3\xA9     2.5  x\n"
            "NULL  NULL   NULL  NULL\n"
            "(2 rows)\n");
  // Here the value is wider than the header, so it sets the rule's five dashes, and the footer
  // uses the singular.
  const std::string one = Print({{"a", FT::qrtInt32, 0, 0, Variant(12345)}}, false, column);
  EXPECT_EQ(one, "a\n-----\n12345\n(1 row)\n") << "headers left, numbers right, no trailing blanks";
}

}  // namespace
}  // namespace qr::test
