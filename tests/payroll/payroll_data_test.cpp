/*
 * Checks the payroll's core: table layouts, the conversion between a worker Record and the fixed
 * WorkerYear structure, and the calculations, texts and parsers built on them. A typical test
 * makes a Record from WorkerTable(), loads it into a WorkerYear, changes months, stores it back
 * and compares. User messages go to a RecordingPrompts object, whose list shows both what was said
 * and that nothing was said. The list keeps growing until a test clears it, so a clear between
 * steps matters. Input that cannot be accepted is reported there, and the parsers and account
 * checks then throw qr::EAbort.
 */
#include "payroll/core/payroll_data.h"
#include "foundation/datetime.h"
#include "foundation/platform_exceptions.h"
#include "tests/payroll/payroll_test_support.h"
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>
#include <gtest/gtest.h>

namespace {

using payroll::kEmptyNumber;
using payroll_test::RecordingPrompts;

// Ties three descriptions together: the WorkerYear structure, its list of fields and the worker
// table. A field added to one and not to the others fails here.
TEST(RecordLayouts, FieldCountsAndRecordSize) {
  EXPECT_EQ(97u, payroll::WorkerTable().Fields.size());
  EXPECT_EQ(60u, payroll::CompanyTable().Fields.size());
  EXPECT_EQ(12u, payroll::BonusTable().Fields.size());
  // Every byte of the worker-year record belongs to one field or one of the
  // two zero pads, so comparing copies byte for byte compares values; every
  // stored field is a field of the worker table once, with the size the
  // record gives it.
  size_t bytes = 4;  // Pad0 and Pad1
  // Keyed by offset, the map reports two fields at one place through a failed emplace and later
  // yields the fields in memory order.
  std::map<size_t, const char*> at;
  for (const payroll::WorkerYearField& f : payroll::kWorkerYearFields) {
    bytes += f.Bytes();
    EXPECT_TRUE(at.emplace(f.Offset, f.Name).second) << f.Name << " shares its offset with " << at[f.Offset];
    // A field marked None lives only in memory, so the table must not have it; IndexOf answers
    // with a negative number for an unknown name.
    if (f.Stored.At == payroll::YearStorage::None) {
      EXPECT_LT(payroll::WorkerTable().IndexOf(f.Name), 0) << f.Name;
      continue;
    }
    const int index = payroll::WorkerTable().IndexOf(f.Name);
    // ASSERT rather than EXPECT, since the index is used as a subscript on the next line.
    ASSERT_GE(index, 0) << f.Name;
    const payroll::FieldDef& stored = payroll::WorkerTable().Fields[index];
    // Arrays are stored as raw bytes, with Units giving their length in bytes: twelve doubles make
    // 96.
    EXPECT_EQ(f.IsArray(), stored.Type == payroll::FieldType::ByteArray) << f.Name;
    if (f.IsArray()) {
      EXPECT_EQ(static_cast<int>(f.Bytes()), stored.Units) << f.Name;
    }
  }
  // Equality means that the compiler has added no padding of its own; such bytes would have no
  // defined value and would upset a byte-for-byte comparison.
  EXPECT_EQ(sizeof(payroll::WorkerYear), bytes);
  // Offsets in order each end where the next begins (the pads between).
  size_t end = 0;
  // A gap is allowed here but an overlap is not. Together with the total above, the gaps can come
  // to no more than the four pad bytes.
  for (const auto& [offset, name] : at) {
    EXPECT_LE(end, offset) << name << " overlaps the field before it";
    end = offset + payroll::FindWorkerYearField(name)->Bytes();
  }
}

// A fresh record has null fields. Account and dimension arrays then load as the empty marker,
// since 0 would be a number, while amounts and flags load as 0 and false.
TEST(WorkerYearCodec, NullArraysAndRoundTrip) {
  payroll::Record worker(payroll::WorkerTable());
  payroll::WorkerYear w = payroll::LoadWorkerYear(worker);
  for (int m = 0; m < 12; ++m) {
    EXPECT_EQ(kEmptyNumber, w.SalaryDim3[m]);  // null account arrays: empty markers
    EXPECT_EQ(kEmptyNumber, w.Contrib2Account[m]);
    EXPECT_EQ(0, w.BaseSalary[m]);
    EXPECT_FALSE(w.Permanent[m]);
  }
  w.BaseSalary[4] = 123.5;
  // The last month and last category, then the last of the 25 bonuses: a loop that stops one short
  // would lose them.
  w.OverHours[11][3] = 2.5f;
  w.Bonuses[24] = 7;
  w.StartedDate = qr::EncodeDate(2018, 3, 15);
  w.LastHolidayYear = 2023;
  // The hours of a week are the worker's: a form writes a month and the
  // months after it, December's number is stored and read into every month.
  for (int m = 3; m < 12; ++m) w.HoursWeek[m] = 40;
  payroll::StoreWorkerYear(w, worker);
  const std::vector<uint8_t> dim3 = worker.GetBytes("SalaryDim3");
  // After a store the array is no longer null: it holds the empty marker itself, INT32_MIN with
  // its low byte first.
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0x80}), std::vector<uint8_t>(dim3.begin(), dim3.begin() + 4));
  payroll::WorkerYear back = payroll::LoadWorkerYear(worker);
  EXPECT_EQ(40, worker.GetFloat("HoursWeek"));
  for (int m = 0; m < 12; ++m) EXPECT_EQ(40, back.HoursWeek[m]) << m;
  // Loading spread the single stored 40 over the whole year, so the first three months of the
  // original are brought into line before the comparison.
  for (int m = 0; m < 3; ++m) w.HoursWeek[m] = 40;
  EXPECT_TRUE(payroll::SameBytes(w, back));
}

// Years, months and days are subtracted separately, and negative days borrow the length of the
// month before. From 31 March 2018 to 25 March 2024: 25 - 31 + 29 = 23 days, -1 + 12 = 11 months,
// 5 years. When one borrowed month is not enough, as from 31 January to 1 March, a second follows.
TEST(Seniority, CalendarDifferenceAtThePaymentDay) {
  struct Case {
    const char* start;  // yyyy-mm-dd or ""
    int year, month, payday;
    int y, m, d;
  } cases[] = {
      {"2018-03-15", 2024, 3, 25, 6, 0, 10},
      {"2018-03-31", 2024, 3, 25, 5, 11, 23},  // borrows February 2024 (29 days)
      {"2024-01-31", 2024, 3, 1, 0, 0, 30},   // borrows February, then January
      {"2023-01-02", 2024, 3, 25, 1, 2, 23},
      {"2024-02-10", 2024, 2, 31, 0, 0, 19},  // payment day past the month's end: the 29th
      {"2024-03-26", 2024, 3, 25, 0, 0, 0},   // hired after the payment day
      {"", 2024, 3, 25, 0, 0, 0},
  };
  for (const Case& c : cases) {
    RecordingPrompts prompts;
    int sy = 0, sm = 0, sd = 0;
    double start = 0;
    // Only a full date yields three numbers. The empty text leaves start at 0, which counts as no
    // start date: zero seniority and no message.
    if (std::sscanf(c.start, "%d-%d-%d", &sy, &sm, &sd) == 3) start = qr::EncodeDate(sy, sm, sd);
    const payroll::Seniority s = payroll::ComputeSeniority(start, c.year, c.month, c.payday, prompts);
    EXPECT_EQ(c.y, s.Years) << c.start;
    EXPECT_EQ(c.m, s.Months) << c.start;
    EXPECT_EQ(c.d, s.Days) << c.start;
    EXPECT_TRUE(prompts.shown.empty());
  }
  RecordingPrompts prompts;
  // Payment day 0 is refused with a message and zero seniority, unlike 31 in a short month, which
  // is cut to the month's end.
  const payroll::Seniority none = payroll::ComputeSeniority(qr::EncodeDate(2018, 3, 15), 2024, 3, 0, prompts);
  EXPECT_EQ(0, none.Years + none.Months + none.Days);
  EXPECT_EQ(std::vector<std::string>{"La date du payement invalide!"}, prompts.shown);
  prompts.shown.clear();
  // A number far beyond any calendar date, to reach the message about the start date.
  payroll::ComputeSeniority(1e12, 2024, 3, 25, prompts);
  EXPECT_EQ(std::vector<std::string>{"La date d'embauche invalide!!"}, prompts.shown);

  // Nothing below three years, then one percent per full year up to 15: 2 years give 0, 3 give 3,
  // 40 give 15.
  const int percent[][2] = {{0, 0}, {2, 0}, {3, 3}, {4, 3}, {5, 5}, {14, 14}, {15, 15}, {16, 15}, {40, 15}};
  for (const auto& p : percent) EXPECT_EQ(p[1], payroll::SeniorityPercent(p[0])) << p[0];
}

TEST(BonusSums, ByKindAndMissingNumbersReportedOnce) {
  // Maps a bonus number to its kind and amount. Number 4 has kind 9, outside the three kinds that
  // are summed.
  const std::map<uint32_t, payroll::BonusInfo> table = {{1, {1, 1000}}, {2, {2, 2000}}, {3, {3, 3000}}, {4, {9, 50}}};
  // The lookup holds the table by reference, so the table must outlive it. An empty optional means
  // that the number does not exist.
  const payroll::BonusLookup lookup = [&](uint32_t no) -> std::optional<payroll::BonusInfo> {
    auto it = table.find(no);
    return it == table.end() ? std::nullopt : std::optional(it->second);
  };
  // The remaining entries are 0, which means no bonus and is passed over silently. Numbers 7 and 8
  // are both missing, but only the first is reported; number 3 appears twice and counts twice,
  // hence 6000.
  uint16_t bonuses[25] = {1, 0, 7, 2, 3, 3, 8, 4};
  RecordingPrompts prompts;
  const payroll::BonusSums sums = payroll::SumBonusKinds(bonuses, lookup, prompts);
  EXPECT_EQ(1000, sums.Kind[1]);
  EXPECT_EQ(2000, sums.Kind[2]);
  EXPECT_EQ(6000, sums.Kind[3]);  // numbers after the missing 7 are still summed
  EXPECT_EQ(std::vector<std::string>{"Prime numero 7 n'existe pas!"}, prompts.shown);
  prompts.shown.clear();
  // Kinds run from 1 to 3. Another kind gives a message and a sum of 0, without an exception.
  EXPECT_EQ(0, payroll::SumBonuses(bonuses, 4, lookup, prompts));
  EXPECT_EQ(std::vector<std::string>{"Invalid bonus ID!!"}, prompts.shown);
}

// Months count from 1 and both ends are included. A null array sums to 0, and so does a range
// whose end lies before its start.
TEST(SumMonths, RangesAndNulls) {
  payroll::Record worker(payroll::WorkerTable());
  EXPECT_EQ(0, payroll::SumMonths(worker, "BaseSalary", 1, 12));
  payroll::WorkerYear w = payroll::LoadWorkerYear(worker);
  for (int m = 0; m < 12; ++m) {
    w.BaseSalary[m] = m + 1;
    w.Days[m] = 0.5f;
  }
  payroll::StoreWorkerYear(w, worker);
  EXPECT_EQ(3, payroll::SumMonths(worker, "BaseSalary", 3, 3));
  EXPECT_EQ(0, payroll::SumMonths(worker, "BaseSalary", 5, 4));
  EXPECT_EQ(78, payroll::SumMonths(worker, "BaseSalary", 1, 12));
  EXPECT_EQ(78, payroll::SumMonths(worker, "BaseSalary", -3, 40));  // clipped to the year
  // Days are stored as floats and need the single-precision reader: twelve times 0.5 is 6.
  EXPECT_EQ(6, payroll::SumMonthsSingle(worker, "Days", 1, 12));
}

// A negative account is written with a star, so "*12" and -12 are the same account. A star alone
// or blanks give the empty marker, which in turn formats as an empty text.
TEST(AccountsAndDimensions, FormatAndParse) {
  RecordingPrompts prompts;
  EXPECT_EQ("", payroll::FormatAccount(kEmptyNumber));
  EXPECT_EQ("*4711", payroll::FormatAccount(-4711));
  EXPECT_EQ("4711", payroll::FormatAccount(4711));
  EXPECT_EQ(kEmptyNumber, payroll::ParseAccount("*", prompts));
  EXPECT_EQ(kEmptyNumber, payroll::ParseAccount("  ", prompts));
  EXPECT_EQ(-12, payroll::ParseAccount(" *12 ", prompts));
  EXPECT_EQ(12, payroll::ParseAccount("12", prompts));
  EXPECT_TRUE(prompts.shown.empty());
  // A trailing letter, a number too large for 32 bits and an inner blank: each is reported once
  // before the abort, hence the three messages below.
  for (const char* bad : {"12a", "99999999999", "1 2"}) {
    EXPECT_THROW(payroll::ParseAccount(bad, prompts), qr::EAbort) << bad;
  }
  EXPECT_EQ(3u, prompts.shown.size());
  EXPECT_EQ("Erreur de conversion de numero!", prompts.shown[0]);

  // The text is put in capitals and its first four characters are packed with the first one
  // highest, so the "e" is dropped. Shorter texts sit in the low bytes: "ab" is 0x4142.
  EXPECT_EQ(0x41424344, payroll::TextToDimension("abcde"));
  EXPECT_EQ(0x4142, payroll::TextToDimension("ab"));
  EXPECT_EQ("ABCD", payroll::DimensionToText(0x41424344));
  EXPECT_EQ("AB", payroll::DimensionToText(0x4142));
  // The flag chooses between the packed text and a plain number, and the same value needs the same
  // flag for formatting and parsing.
  EXPECT_EQ("PRJA", payroll::FormatDimension(payroll::TextToDimension("prja"), true));
  EXPECT_EQ("17", payroll::FormatDimension(17, false));
  EXPECT_EQ("", payroll::FormatDimension(kEmptyNumber, true));
  EXPECT_EQ(kEmptyNumber, payroll::ParseDimension("", false, prompts));
  EXPECT_EQ(0x41, payroll::ParseDimension(" a ", true, prompts));
  prompts.shown.clear();
  EXPECT_THROW(payroll::ParseDimension("x1", false, prompts), qr::EAbort);
  EXPECT_EQ(std::vector<std::string>{"Mauvais numèro!"}, prompts.shown);
}

TEST(CompanyAccounts, MissingAccountsListed) {
  RecordingPrompts prompts;
  // The first two calls must pass without a message; in the second the missing housing tax account
  // does not matter, as the year is 2007.
  payroll::CheckCompanyAccounts(5711, 4311, 4471, 4472, 2024, prompts);
  payroll::CheckCompanyAccounts(5711, 4311, 4471, 0, 2007, prompts);  // no housing tax before 2008
  EXPECT_TRUE(prompts.shown.empty());
  // Both 0 and the empty marker count as missing. The missing accounts are gathered into one
  // message before the abort, so the user sees the whole list at once.
  EXPECT_THROW(payroll::CheckCompanyAccounts(0, 4311, kEmptyNumber, 0, 2024, prompts), qr::EAbort);
  EXPECT_EQ(std::vector<std::string>{"Il faut enregistrer le(s) numero(s) de(s) compte(s) suivant(s):\r\r"
                                     "La Caisse\rLa Taxe ITS\rLa Taxe de Logement\r"},
            prompts.shown);
}

TEST(Texts, MonthNamesLabelsHelpAndKinds) {
  EXPECT_EQ("Decembre", payroll::MonthName(12));
  EXPECT_EQ("Décembre", payroll::ReportMonthName(12));
  EXPECT_EQ("Août", payroll::MonthName(8));
  EXPECT_EQ("", payroll::MonthName(13));
  EXPECT_EQ("Retraite", payroll::InpsLabel(3));
  EXPECT_EQ("INPS-String9", payroll::InpsLabel(9));

  // The reduction is 10 for being married plus 2.5 per child, with at most ten children counted:
  // 10 + 3 * 2.5 = 17.5.
  EXPECT_EQ(17.5, payroll::ItsHelpReduction(true, 3));
  EXPECT_EQ(25, payroll::ItsHelpReduction(false, 10));
  EXPECT_EQ(25, payroll::ItsHelpReduction(false, 12));  // "10 ou plus"
  EXPECT_EQ("La réduction d'ITS sera de 17,5%", payroll::ItsHelpLabel(17.5));
  EXPECT_EQ("La réduction d'ITS sera de 0%", payroll::ItsHelpLabel(0));
  struct Shown {
    double reduction;
    bool married;
    int children;
  } shown[] = {{17.5, true, 3}, {10, false, 4}, {0, false, 0}, {35, true, 10}, {2.5, false, 1}, {-5, false, 0}};
  // The way back from a percentage to the choices is not unique: 10 could be a married person
  // without children or an unmarried one with four, and the latter is chosen. Below zero nothing
  // is selected.
  for (const Shown& s : shown) {
    const payroll::ItsHelpChoice c = payroll::ItsHelpShow(s.reduction);
    EXPECT_EQ(s.married, c.Married) << s.reduction;
    EXPECT_EQ(s.children, c.Children) << s.reduction;
  }

  RecordingPrompts prompts;
  // The second flag is valid only together with the first, so three of the four combinations name
  // a kind and the last one aborts.
  EXPECT_EQ(1, payroll::BonusKind(false, false, prompts));
  EXPECT_EQ(2, payroll::BonusKind(true, false, prompts));
  EXPECT_EQ(3, payroll::BonusKind(true, true, prompts));
  EXPECT_THROW(payroll::BonusKind(false, true, prompts), qr::EAbort);
  EXPECT_EQ(std::vector<std::string>{"Cette combinaison n'est pas valable!"}, prompts.shown);
}

// Only a month outside the year is replaced: 0 loads as 1, while 7 and LockedUntil come through as
// stored.
TEST(MonthState, CurrentMonthOutsideTheYearLoadsAsJanuary) {
  payroll::Record company(payroll::CompanyTable());
  company.SetInt("LockedUntil", 3);
  company.SetInt("CurrentMonth", 0);
  EXPECT_EQ(1, payroll::LoadMonthState(company).CurrentMonth);
  EXPECT_EQ(3, payroll::LoadMonthState(company).LockedUntil);
  company.SetInt("CurrentMonth", 7);
  EXPECT_EQ(7, payroll::LoadMonthState(company).CurrentMonth);
}

}  // namespace

namespace {

// Each reader is tried on a null field and then on stored bytes. A reader also checks the field's
// layout: TaxCat is 48 bytes like an account array, yet it is refused as one because it holds
// floats.
TEST(ArrayReaders, NullFieldsReadAsMarkersOrZerosStoredOnesAsTheirBytes) {
  payroll::Record worker(payroll::WorkerTable());
  int32_t accounts[12];
  uint8_t flags[12];
  double amounts[12], ledger[13];
  float rates[12], hours[12][4];
  payroll::ReadAccountArray(worker, "ContribDim2", accounts);
  payroll::ReadMonthFlags(worker, "TaxType", flags);
  payroll::ReadAmountArray(worker, "Advances", amounts);
  payroll::ReadRateArray(worker, "TaxCat", rates);
  payroll::ReadLedgerArray(worker, "MnthLedgeSal", ledger);
  payroll::ReadOverHours(worker, "OverHours", hours);
  for (int m = 0; m < 12; ++m) {
    EXPECT_EQ(accounts[m], kEmptyNumber);
    EXPECT_EQ(flags[m], 0);
    EXPECT_EQ(amounts[m], 0);
    EXPECT_EQ(rates[m], 0);
    for (float h : hours[m]) EXPECT_EQ(h, 0);
  }
  // The ledger array has a thirteenth entry after the twelve months, which the loop above does not
  // reach.
  EXPECT_EQ(ledger[12], 0);

  // Stored bytes come out as they are, month 1 first; OverHours month-major.
  std::vector<uint8_t> bytes(192);
  // Each byte equals its own position, so a shifted or swapped copy cannot pass.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  // The sizes follow the element types: 12 * 4 = 48, 12 * 8 = 96, 13 * 8 = 104 and 12 * 4 * 4 =
  // 192.
  const std::pair<const char*, size_t> fields[] = {{"ContribDim2", 48}, {"TaxType", 12}, {"Advances", 96},
                                                    {"TaxCat", 48},      {"MnthLedgeSal", 104}, {"OverHours", 192}};
  for (const auto& [name, size] : fields) worker.SetBytes(name, std::vector<uint8_t>(bytes.begin(), bytes.begin() + size));
  payroll::ReadAccountArray(worker, "ContribDim2", accounts);
  payroll::ReadMonthFlags(worker, "TaxType", flags);
  payroll::ReadAmountArray(worker, "Advances", amounts);
  payroll::ReadRateArray(worker, "TaxCat", rates);
  payroll::ReadLedgerArray(worker, "MnthLedgeSal", ledger);
  payroll::ReadOverHours(worker, "OverHours", hours);
  // Bytes are compared instead of numbers because the pattern is arbitrary as a float or double.
  EXPECT_EQ(std::memcmp(accounts, bytes.data(), 48), 0);
  EXPECT_EQ(std::memcmp(flags, bytes.data(), 12), 0);
  EXPECT_EQ(std::memcmp(amounts, bytes.data(), 96), 0);
  EXPECT_EQ(std::memcmp(rates, bytes.data(), 48), 0);
  EXPECT_EQ(std::memcmp(ledger, bytes.data(), 104), 0);
  // A month has four categories of 4 bytes, so the second month starts at byte 16.
  EXPECT_EQ(std::memcmp(&hours[1][0], bytes.data() + 16, 4), 0);  // month 2, category 1

  // A reader of another layout is a programming error, not a silent copy.
  EXPECT_THROW(payroll::ReadAccountArray(worker, "TaxCat", accounts), std::logic_error);
  // Thirteen doubles do not fit an array of twelve; an unknown field name raises the same error.
  EXPECT_THROW(payroll::ReadAmountArray(worker, "MnthLedgeSal", amounts), std::logic_error);
  EXPECT_THROW(payroll::ReadRateArray(worker, "NoSuchField", rates), std::logic_error);
}

TEST(WorkerYearCodec, PersonalFieldsAloneAndPermanentBytesAboveOne) {
  payroll::Record worker(payroll::WorkerTable());
  // A nonzero byte such as 2 or 255 reads as true.
  worker.SetBytes("Permanent", {2, 0, 1, 255, 0, 0, 0, 0, 0, 0, 0, 0});
  worker.SetBool("NoSocSec", true);
  worker.SetInt("ExtAncYears", 4);
  worker.SetInt("ThisHolidayMonth", 8);
  worker.SetFloat("StartedDate", 43174);
  const payroll::WorkerYear w = payroll::LoadWorkerYear(worker);
  EXPECT_TRUE(w.Permanent[0]);
  EXPECT_FALSE(w.Permanent[1]);
  EXPECT_TRUE(w.Permanent[3]);
  // Zeroed first, so that the check below can tell an untouched array: a null account array that
  // had been loaded would hold the empty marker, not 0.
  payroll::WorkerYear personal{};
  payroll::LoadWorkerPersonal(worker, personal);
  EXPECT_TRUE(personal.NoSocSec);
  EXPECT_EQ(personal.ExtAncYears, 4);
  EXPECT_EQ(personal.ThisHolidayMonth, 8);
  EXPECT_EQ(personal.StartedDate, 43174);
  EXPECT_EQ(personal.SalaryAccount[0], 0) << "LoadWorkerPersonal reads no array";
  payroll::Record other(payroll::WorkerTable());
  payroll::StoreWorkerPersonal(personal, other);
  EXPECT_TRUE(other.IsNull("Permanent"));
  EXPECT_TRUE(other.GetBool("NoSocSec"));
  EXPECT_EQ(other.GetInt("ExtAncYears"), 4);
  EXPECT_EQ(other.GetInt("LastHolidayYear"), 0);
  // The personal fields are written even when they are 0, so an unset year turns from null into a
  // stored 0.
  EXPECT_FALSE(other.IsNull("LastHolidayYear"));
  // Stored back whole, the flags are plain 0/1 bytes.
  payroll::StoreWorkerYear(w, other);
  EXPECT_EQ(other.GetBytes("Permanent"), (std::vector<uint8_t>{1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
