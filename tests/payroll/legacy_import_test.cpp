// The legacy employee file: 2,520-byte records with length-prefixed strings,
// 6-byte reals, national letters and DDMMYY dates, read whole or not at all.
#include "payroll/core/legacy_import.h"
#include "foundation/datetime.h"
#include "payroll/core/records.h"
#include "tests/payroll/payroll_test_support.h"
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

using payroll::Record;

// One record of the file, written at the offsets the old program used.
class LegacyRecord {
 public:
  // A record of zeros counts as one in use with empty texts; the tests mark a record unused by
  // writing 1 at offset 0. A test therefore sets only the fields it is about.
  LegacyRecord() : bytes_(payroll::kLegacyRecordSize, 0) {}
  // Writes the length byte at the offset and the characters after it. lengthByte replaces the true
  // length when a test wants the two to disagree; -1 stands for the text's own size. Nothing is
  // clipped here, so the text must end inside the record.
  LegacyRecord& Text(size_t offset, const std::string& text, int lengthByte = -1) {
    bytes_[offset] = static_cast<uint8_t>(lengthByte < 0 ? text.size() : lengthByte);
    std::memcpy(bytes_.data() + offset + 1, text.data(), text.size());
    return *this;
  }
  // The setters return the record so that calls chain. The caller keeps the offset and the bytes
  // within the record, because std::copy does not check.
  LegacyRecord& Bytes(size_t offset, std::vector<uint8_t> b) {
    std::copy(b.begin(), b.end(), bytes_.begin() + offset);
    return *this;
  }
  // Low byte first: 40 is written as 28 00, and -1 as FF FF.
  LegacyRecord& Int16(size_t offset, int16_t v) { return Bytes(offset, {uint8_t(v & 0xFF), uint8_t((v >> 8) & 0xFF)}); }
  LegacyRecord& Int32(size_t offset, int32_t v) {
    // The shifts work on an unsigned copy so that no sign bits come in: INT32_MIN is written as 00
    // 00 00 80.
    const uint32_t u = static_cast<uint32_t>(v);
    return Bytes(offset, {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)});
  }
  const std::vector<uint8_t>& Data() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// 6-byte reals as the old compiler wrote them.
const std::vector<uint8_t> kReal100000 = {0x91, 0x00, 0x00, 0x00, 0x50, 0x43};
// The first byte is the exponent biased by 129, the top bit of the last byte is the sign, and the
// 39 bits below it are the fraction after an implied 1. Here 0x82 gives 2^1 and 0xA0 gives a minus
// and 1.25, so -2.5.
const std::vector<uint8_t> kRealMinus2_5 = {0x82, 0x00, 0x00, 0x00, 0x00, 0xA0};
const std::vector<uint8_t> kReal1 = {0x81, 0x00, 0x00, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kReal0_1 = {0x7D, 0xCD, 0xCC, 0xCC, 0xCC, 0x4C};  // 0.1, rounded to 39 bits

// A header as long as one record, then the records end to end. With no records the result is the
// bare 2,520-byte header, which still counts as a whole file.
std::string File(const std::vector<LegacyRecord>& records) {
  std::string bytes(payroll::kLegacyRecordSize, '\x20');  // a header: any content, never read
  for (const LegacyRecord& r : records) bytes.append(r.Data().begin(), r.Data().end());
  return bytes;
}

double Date(int y, int m, int d) { return qr::EncodeDate(y, m, d); }

// Copies the stored bytes into floats, so 48 bytes give twelve months. The field's length must be
// a multiple of 4, since the copy takes all the bytes while the vector is sized in whole floats.
std::vector<float> Floats(const Record& r, const char* field) {
  const std::vector<uint8_t> b = r.GetBytes(field);
  std::vector<float> out(b.size() / 4);
  std::memcpy(out.data(), b.data(), b.size());
  return out;
}

// The same for account arrays, whose length must also be a multiple of 4.
std::vector<int32_t> Ints(const Record& r, const char* field) {
  const std::vector<uint8_t> b = r.GetBytes(field);
  std::vector<int32_t> out(b.size() / 4);
  std::memcpy(out.data(), b.data(), b.size());
  return out;
}

// An employee with every field the import reads.
LegacyRecord Sorensen() {
  LegacyRecord r;
  // The gap between offsets is a text's capacity plus its length byte: Ref at 4 holds 5
  // characters, FamilyName at 10 holds 25, Nationality at 192 holds 15.
  r.Text(4, "001").Text(10, "S{rensen").Text(36, "]SE").Text(62, "Rue \x81").Text(88, "Bamako");
  r.Text(114, "S\x9E\xA6\xA7").Text(140, "P[re").Text(166, "M\\re").Text(192, "Malienne[");
  // Dates are stored without separators. The start date is DDMMYY; the birth date may be a bare
  // year, which the import completes to 1 January.
  r.Text(208, "Comptable|").Text(224, "Caissi}re").Text(240, "150318").Text(247, "1956");
  r.Text(254, "CATEGORY-LONG");
  r.Int32(320, 4211);
  // Two runs of twelve Int32, 48 bytes each. June's second account is INT32_MIN, which has to come
  // through unchanged.
  for (int m = 0; m < 12; ++m) r.Int32(324 + 4 * m, 6611 + m).Int32(372 + 4 * m, m == 5 ? INT32_MIN : 6612);
  r.Bytes(432, {1}).Int16(434, 40);
  // The last flag is 2, so a reader that reduced the flags to 0 and 1 would be noticed.
  r.Bytes(436, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  // The third real has exponent 0 and a full mantissa: it must read as a stored zero, neither
  // garbage nor null.
  r.Bytes(488, kReal100000).Bytes(494, kRealMinus2_5).Bytes(500, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  for (int m = 0; m < 12; ++m) {
    r.Int16(506 + 2 * m, static_cast<int16_t>(m + 1)).Int16(530 + 2 * m, static_cast<int16_t>(-m));
    // INT16_MIN is an ordinary number in this field and becomes -32768.
    r.Int16(554 + 2 * m, m == 0 ? INT16_MIN : 3);
    r.Bytes(832 + 6 * m, kReal1).Bytes(904 + 6 * m, kReal0_1).Bytes(1408 + 6 * m, kRealMinus2_5);
  }
  return r;
}

// The last two cases are the ends of the range: exponent 255 gives 2^126 with a full fraction, and
// exponent 1 with only the sign bit set gives -2^-128.
TEST(LegacyImport, SixByteRealsDecodeExactly) {
  struct Case {
    std::vector<uint8_t> bytes;
    double value;
  };
  const Case cases[] = {
      {kReal1, 1.0},
      {kReal100000, 100000.0},
      {kRealMinus2_5, -2.5},
      {{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0.0},  // exponent 0 is 0 whatever the mantissa
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0x1.fffffffffep+126},
      {{0x01, 0x00, 0x00, 0x00, 0x00, 0x80}, -0x1p-128},
  };
  // EXPECT_DOUBLE_EQ tolerates four units in the last place, which is why 0.1 is checked again
  // below with EXPECT_EQ.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(payroll::Real48ToDouble(c.bytes.data()), c.value) << c.value;
  // 0.1 with 39 bits of mantissa, not 52: exactly that, not the nearest double.
  EXPECT_EQ(payroll::Real48ToDouble(kReal0_1.data()), std::ldexp(double(0x4CCCCCCCCDULL | (1ULL << 39)), -43));
}

// Brackets, braces, the backslash and the bar stand for letters, while bytes from 0x80 up go
// through a code page table. '{' and '|' both become 0xF8, so the conversion cannot be undone. '~'
// stays as it is.
TEST(LegacyImport, NationalLettersBecomeCodePage1252) {
  const std::pair<std::string, std::string> cases[] = {
      {"S{rensen", "S\xF8rensen"}, {"]SE", "\xC5SE"},  {"[\\]{|}", "\xC6\xD8\xC5\xF8\xF8\xE5"},
      {"\x80\x81\x8F", "\xC7\xFC\xC5"}, {"\x9E\xA6\xA7\xA9", "\xBC\xA6\xA7\xA9"}, {"\xAF\xB0\xFF~", "\xBB\xB0\xFF~"},
  };
  for (const auto& [dos, ansi] : cases) EXPECT_EQ(payroll::NationalLetters(dos), ansi) << dos;
}

// Day, month and year must be three parts separated by dots; blanks around the text are ignored. A
// two-digit year up to the open year's last two digits falls in 20YY, a higher one in 19YY, and a
// four-digit year is taken as written.
TEST(LegacyImport, DatesReadDayMonthYearWithTheCenturyOfTheOpenYear) {
  struct Case {
    const char* text;
    int openYear;
    std::optional<double> date;
  };
  const Case cases[] = {
      {"15.03.18", 2024, Date(2018, 3, 15)},
      {"15.03.24", 2024, Date(2024, 3, 15)},  // up to the open year's two digits: 20YY
      {"15.03.25", 2024, Date(1925, 3, 15)},  // above them: 19YY
      {"01.01.00", 2000, Date(2000, 1, 1)},
      {"01.01.99", 2000, Date(1999, 1, 1)},
      {"01.01.1956", 2024, Date(1956, 1, 1)},
      {"1.2.3", 2024, Date(2003, 2, 1)},
      {" 29.02.24 ", 2024, Date(2024, 2, 29)},
      {"29.02.23", 2024, std::nullopt},
      {"32.01.20", 2024, std::nullopt},
      {"00.00.00", 2024, std::nullopt},
      {"15/03/18", 2024, std::nullopt},
      {"15.03", 2024, std::nullopt},
      {"15.03.18.1", 2024, std::nullopt},
      {"ab.cd.ef", 2024, std::nullopt},
      {"", 2024, std::nullopt},
      {"123.1.2000", 2024, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(payroll::LegacyDate(c.text, c.openYear), c.date) << c.text;
}

TEST(LegacyImport, AnEmployeeRecordFillsItsWorkerFields) {
  payroll_test::RecordingPrompts prompts;
  // The open year 2024 places "150318" in 2018, and 3.6 is the rate that fills the twelve months
  // of SocSecContribPerC, which does not come from the file.
  const std::vector<Record> rows = payroll::ParseLegacyEmployees(File({Sorensen()}), 2024, 3.6f, prompts);
  ASSERT_EQ(rows.size(), 1u);
  const Record& w = rows[0];
  EXPECT_TRUE(prompts.shown.empty());
  EXPECT_EQ(w.GetString("Ref"), "001");
  EXPECT_EQ(w.GetString("FamilyName"), "S\xF8rensen");
  EXPECT_EQ(w.GetString("ForeName"), "\xC5SE");
  EXPECT_EQ(w.GetString("A1"), "Rue \xFC");
  EXPECT_EQ(w.GetString("BornWhere"), "S\xBC\xA6\xA7");
  EXPECT_EQ(w.GetString("Father"), "P\xC6re");
  EXPECT_EQ(w.GetString("Mother"), "M\xD8re");
  EXPECT_EQ(w.GetString("Nationality"), "Malienne[");  // stored as it is
  EXPECT_EQ(w.GetString("WorkType"), "Comptable\xF8");
  EXPECT_EQ(w.GetString("FormerWork"), "Caissi\xE5re");
  EXPECT_EQ(w.GetString("Category"), "CATEGORY");  // cut to the table's 8 characters
  EXPECT_EQ(w.GetFloat("StartedDate"), Date(2018, 3, 15));
  EXPECT_EQ(w.GetFloat("BirthDate"), Date(1956, 1, 1));
  EXPECT_EQ(w.GetInt("OwnAccount"), 4211);
  const std::vector<int32_t> salary = Ints(w, "SalaryAccount"), contrib = Ints(w, "ContribAccount");
  for (int m = 0; m < 12; ++m) {
    EXPECT_EQ(salary[m], 6611 + m);
    EXPECT_EQ(contrib[m], m == 5 ? INT32_MIN : 6612);
  }
  EXPECT_TRUE(w.GetBool("ErrorSomewhere"));
  EXPECT_EQ(w.GetFloat("HoursWeek"), 40.0);
  EXPECT_EQ(w.GetBytes("Permanent"), (std::vector<uint8_t>{1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(w.GetFloat("ContractSalary"), 100000.0);
  EXPECT_EQ(w.GetFloat("TotWorkedFor"), -2.5);
  EXPECT_EQ(w.GetFloat("TotReceived"), 0.0);
  // A zero in the file is a value, so the field must be set and not left null.
  EXPECT_FALSE(w.IsNull("TotReceived"));
  const std::vector<float> days = Floats(w, "Days"), hours = Floats(w, "Hours"), round = Floats(w, "RoundSum");
  const std::vector<float> hourly = Floats(w, "HourlyFee"), daily = Floats(w, "DailyFee"), cat = Floats(w, "TaxCat");
  const std::vector<float> contribRate = Floats(w, "SocSecContribPerC");
  for (int m = 0; m < 12; ++m) {
    EXPECT_EQ(days[m], m + 1.0f);
    // For January this compares 0 with -0.0f, which are equal.
    EXPECT_EQ(hours[m], -static_cast<float>(m));
    EXPECT_EQ(round[m], m == 0 ? -32768.0f : 3.0f);
    EXPECT_EQ(hourly[m], 1.0f);
    // The 39-bit 0.1 is finer than a float, so narrowing it gives exactly 0.1f.
    EXPECT_EQ(daily[m], 0.1f);
    EXPECT_EQ(cat[m], -2.5f);
    EXPECT_EQ(contribRate[m], 3.6f);
  }
  // Fields the file does not hold stay null.
  for (const char* field : {"A2", "Zip", "Notes", "TaxType", "BaseSalary", "SalaryDim0", "Used", "NoSocSec"})
    EXPECT_TRUE(w.IsNull(field)) << field;
}

TEST(LegacyImport, RecordsNotInUseAndTheHeaderAreSkipped) {
  payroll_test::RecordingPrompts prompts;
  // A header alone is a valid file with no employees, not an error.
  EXPECT_TRUE(payroll::ParseLegacyEmployees(File({}), 2024, 0, prompts).empty());
  LegacyRecord unused = Sorensen();
  unused.Int32(0, 1);
  LegacyRecord second;
  second.Text(4, "002").Text(10, "KEITA");
  // Unused records stand on both sides of the used one, so the import must go on past the first
  // and must not take the last.
  const auto rows = payroll::ParseLegacyEmployees(File({unused, second, unused}), 2024, 0, prompts);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].GetString("Ref"), "002");
  EXPECT_TRUE(rows[0].IsNull("StartedDate"));
  EXPECT_TRUE(rows[0].IsNull("BirthDate"));
}

TEST(LegacyImport, ALengthBeyondItsCapacityReadsOnlyTheField) {
  payroll_test::RecordingPrompts prompts;
  LegacyRecord r;
  // The length bytes 200, 9 and 255 all exceed their fields. Trusting 200 would run FamilyName on
  // into ForeName at offset 36; the read stops at 25 characters instead.
  r.Text(10, std::string(25, 'A'), 200).Text(36, "Awa").Text(4, "12345", 9).Text(254, "C1", 255);
  const auto rows = payroll::ParseLegacyEmployees(File({r}), 2024, 0, prompts);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].GetString("FamilyName"), std::string(25, 'A'));
  EXPECT_EQ(rows[0].GetString("ForeName"), "Awa");
  EXPECT_EQ(rows[0].GetString("Ref"), "12345");
  // The field's zero bytes count as characters here, so "C1" is followed by six of them after the
  // cut to 8. The explicit length keeps them in the expected string.
  EXPECT_EQ(rows[0].GetString("Category"), std::string("C1\0\0\0\0\0\0", 8));
}

TEST(LegacyImport, ADateThatDoesNotConvertIsNamedAndLeftNull) {
  struct Case {
    const char* started;
    const char* born;
    std::vector<std::string> shown;
    bool startedNull, bornNull;
  };
  // Six digits get dots before conversion, so "321399" is reported as 32.13.99, and four
  // characters are taken as a year after "01.01.". Other birth texts are read as they stand:
  // "1.5.7" is 1 May 2007. An empty text is null without a message.
  const Case cases[] = {
      {"321399", "", {"Ref: 007 = 32.13.99"}, true, true},
      {"1503", "1.5.7", {}, true, false},  // a StartedDate of another length is not read
      {"150318", "19xx", {"Ref: 007 = 01.01.19xx"}, false, true},
      {"150318", "7.7.7", {}, false, false},
      {"150318", "300299", {"Ref: 007 = 30.02.99"}, false, true},
  };
  for (const Case& c : cases) {
    payroll_test::RecordingPrompts prompts;
    LegacyRecord r;
    r.Text(4, "007").Text(240, c.started).Text(247, c.born);
    const auto rows = payroll::ParseLegacyEmployees(File({r}), 2024, 0, prompts);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(prompts.shown, c.shown) << c.started << " " << c.born;
    EXPECT_EQ(rows[0].IsNull("StartedDate"), c.startedNull) << c.started;
    EXPECT_EQ(rows[0].IsNull("BirthDate"), c.bornNull) << c.born;
  }
}

TEST(LegacyImport, AFileNotReadWholeGivesAnErrorAndNoRows) {
  payroll_test::RecordingPrompts prompts;
  const std::string whole = File({Sorensen(), Sorensen()});
  // No data, part of a header, a header short by one byte, a last record short by one byte, and
  // one byte beyond the header: a file must be the header plus whole records.
  for (size_t size : {size_t{0}, size_t{100}, payroll::kLegacyRecordSize - 1, whole.size() - 1,
                      payroll::kLegacyRecordSize + 1}) {
    EXPECT_THROW((void)payroll::ParseLegacyEmployees(std::string_view(whole).substr(0, size), 2024, 0, prompts),
                 payroll::ELegacyImportError)
        << size;
  }
  EXPECT_TRUE(prompts.shown.empty());
  // Files that are not there or not regular files are refused by name.
  for (const char* path : {"/nonexistent/Employee.DA9", "/", "/dev/zero"}) {
    // A try block instead of EXPECT_THROW, because the message is checked too. /dev/zero never
    // ends, so it has to be refused before any attempt to read it whole.
    try {
      (void)payroll::LoadLegacyEmployees(path, 2024, 0, prompts);
      ADD_FAILURE() << path << " was read";
    } catch (const payroll::ELegacyImportError& e) {
      // rfind with position 0 can match only at the start, so this tests that the message begins
      // with the path.
      EXPECT_EQ(e.Message().rfind(std::string(path) + ": ", 0), 0u) << e.Message();
    }
  }
}

}  // namespace
