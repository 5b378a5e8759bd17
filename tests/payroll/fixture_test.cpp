/*
 * Checks that fixture text of "key=value" lines becomes company, worker and bonus records, and
 * that those records can be written back as text. Parsing returns a source object, through which
 * the tests reach records by position or by key; worker records are then unpacked into a
 * WorkerYear to look at single months. Bad input has to surface as EFixtureError with the file
 * name and line in its message. Prompts raised on the way are collected in a RecordingPrompts,
 * which two of the tests require to stay empty.
 */
#include "payroll/fixture/fixture.h"
#include "payroll/core/salary.h"
#include "tests/payroll/payroll_test_support.h"
#include <gtest/gtest.h>

namespace {

using payroll_test::RecordingPrompts;

const std::string kOpen = "open.Code=ABC\nopen.Name=ABC SARL\nopen.Office=Bamako\nopen.Year=2024\n";

// Returns the message of the error, or an empty string when the text is accepted. Exceptions of
// other types pass through and fail the calling test.
std::string FixtureError(const std::string& text) {
  RecordingPrompts prompts;
  try {
    payroll::ParseFixture("t.fix", text, prompts);
  } catch (const payroll::EFixtureError& e) {
    return e.Message();
  }
  return "";
}

TEST(Fixture, SampleCompanyLoadsAndComputes) {
  RecordingPrompts prompts;
  auto source = payroll::LoadFixture(PAYROLL_FIXTURES "/abc-2024.fix", prompts);
  EXPECT_TRUE(prompts.shown.empty());
  const payroll::OpenCompany& open = source->Open();
  EXPECT_EQ("ABC", open.Code);
  EXPECT_EQ(2024, open.Year);
  EXPECT_EQ(2, open.Dims);
  EXPECT_EQ("Projet", open.DimNames[1]);
  EXPECT_TRUE(open.DimText[1]);
  EXPECT_FALSE(open.DimText[0]);
  EXPECT_TRUE(open.Overtime);
  // The computed months count from 1, while the month arrays below count from 0: month 3 is
  // element 2.
  EXPECT_EQ(1, source->ComputedFrom);
  EXPECT_EQ(3, source->ComputedTo);
  ASSERT_EQ(3u, source->WorkerCount());
  EXPECT_EQ("001", source->Worker(0).GetString("Ref"));
  EXPECT_EQ("003", source->Worker(2).GetString("Ref"));

  // Month 3 is locked: the values are those open.Compute stored.
  payroll::Record* awa = source->FindWorker("001");
  // ASSERT rather than EXPECT, since the next line dereferences the pointer.
  ASSERT_NE(nullptr, awa);
  payroll::WorkerYear w = payroll::LoadWorkerYear(*awa);
  EXPECT_EQ(payroll::TextToDimension("PRJA"), w.SalaryDim1[2]);
  // Month 2 has no dimension; an unset number holds kEmptyNumber.
  EXPECT_EQ(payroll::kEmptyNumber, w.SalaryDim1[1]);
  EXPECT_FLOAT_EQ(40, w.ContribPerC[2]);
  const payroll::CompanyRates rates = payroll::CompanyRatesFrom(source->Company(), open.Code);
  payroll::ComputeSeniority(w, open.Year, 3, rates.PaymentDate, prompts);
  // The lock limit comes from the company record. With month 3 inside it, the amounts below must
  // come out of this call as they were loaded.
  payroll::Recalculate(w, 3, rates, {open.Year, payroll::LoadMonthState(source->Company()).LockedUntil});
  EXPECT_EQ(6, w.SeniorityYears);
  EXPECT_EQ(10, w.SeniorityDays);
  EXPECT_EQ(96495, w.NetSalary[2]);
  EXPECT_EQ(125504, w.RealCost[2]);
  EXPECT_TRUE(w.Used);

  // No recalculation here: the amounts are read just as loading the fixture left them in the
  // record.
  payroll::WorkerYear moussa = payroll::LoadWorkerYear(*source->FindWorker("002"));
  EXPECT_EQ(0, moussa.SocSecBase[2]);
  EXPECT_EQ(255000, moussa.TaxBase[2]);
  EXPECT_EQ(278550, moussa.NetSalary[2]);
  EXPECT_EQ(3, moussa.RoundSum[2]);
  EXPECT_FALSE(payroll::LoadWorkerYear(*source->FindWorker("003")).Used);
}

// Indexes in the text count from 1 and those in WorkerYear from 0, so OverHours[2][4] in the text
// is OverHours[1][3] here. Only worker b has a Ref line; the others must get their Ref from the
// key.
TEST(Fixture, ArraysElementsAndOrder) {
  RecordingPrompts prompts;
  auto source = payroll::ParseFixture("t.fix",
                                       kOpen +
                                           "worker.b.Ref=b\n"
                                           "worker.a.TaxCat=1,2,3,4,5,6,7,8,9,10,11,12\n"
                                           "worker.a.OverHours[2][4]=1.5\n"
                                           "worker.a.Bonuses[25]=9\n"
                                           "worker.a.SalaryAccount[5]=-4711\n"
                                           "worker.B2.BaseSalary=null\n"
                                           "bonus.3.Sum=1500.5\nbonus.3.BonusType=2\n",
                                       prompts);
  ASSERT_EQ(3u, source->WorkerCount());
  EXPECT_EQ("a", source->Worker(0).GetString("Ref"));  // idxNo order, ignoring case
  EXPECT_EQ("b", source->Worker(1).GetString("Ref"));
  // Ignoring case, "b" is a prefix of "B2" and so comes first; a plain byte comparison would put
  // "B2" before "a".
  EXPECT_EQ("B2", source->Worker(2).GetString("Ref"));
  const payroll::WorkerYear w = payroll::LoadWorkerYear(source->Worker(0));
  EXPECT_FLOAT_EQ(12, w.TaxCat[11]);
  EXPECT_FLOAT_EQ(1.5f, w.OverHours[1][3]);
  EXPECT_EQ(9, w.Bonuses[24]);
  EXPECT_EQ(-4711, w.SalaryAccount[4]);
  // Setting element 5 alone leaves the other elements empty, not zero.
  EXPECT_EQ(payroll::kEmptyNumber, w.SalaryAccount[0]);
  EXPECT_TRUE(source->Worker(2).IsNull("BaseSalary"));
  // The text has no bonus.3.No line, so the number in the key is enough to find the bonus.
  const std::optional<payroll::BonusInfo> bonus = source->FindBonus(3);
  ASSERT_TRUE(bonus.has_value());
  EXPECT_EQ(2, bonus->Type);
  EXPECT_EQ(1500.5, bonus->Sum);
  EXPECT_FALSE(source->FindBonus(4).has_value());
}

TEST(Fixture, ErrorsNameFileAndLine) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {kOpen + "open.Code=X\n", "t.fix:5: repeated key open.Code"},
      {kOpen + "worker.1.Days[3]=1\nworker.1.Days=2\n", "t.fix:6: repeated key worker.1.Days (element 3)"},
      {kOpen + "worker.1.Days[3]=1\n\n# note\nworker.1.Days[3]=2\n", "t.fix:8: repeated key worker.1.Days (element 3)"},
      {kOpen + "company.Nothing=1\n", "t.fix:5: unknown key company.Nothing"},
      {kOpen + "open.Colour=red\n", "t.fix:5: unknown key open.Colour"},
      {kOpen + "payroll.x=1\n", "t.fix:5: unknown key payroll.x"},
      {kOpen + "company.LockedUntil=256\n", "t.fix:5: value \"256\" of company.LockedUntil is not a whole number from 0 to 255"},
      {kOpen + "company.PaymentDate=1.5\n", "t.fix:5: value \"1.5\" of company.PaymentDate is not a whole number from 0 to 255"},
      {kOpen + "worker.1.Zip=123456789\n", "t.fix:5: value of worker.1.Zip is longer than 8 characters"},
      {kOpen + "worker.1.StartedDate=2024-02-30\n", "t.fix:5: value \"2024-02-30\" of worker.1.StartedDate is not yyyy-mm-dd[THH:MM:SS]"},
      {kOpen + "worker.1.Days[13]=1\n", "t.fix:5: index of worker.1.Days[13] is past the 12 elements of Days"},
      {kOpen + "worker.1.OverHours[1][5]=1\n", "t.fix:5: OverHours takes [MONTH 1-12][CATEGORY 1-4]: worker.1.OverHours[1][5]"},
      {kOpen + "worker.1.Days=1,2\n", "t.fix:5: worker.1.Days takes one value or 12, not 2"},
      {kOpen + "worker.1.Days[2]=null\n", "t.fix:5: null stands for a whole field, not an element: worker.1.Days[2]"},
      {kOpen + "worker.1.FamilyName[2]=X\n", "t.fix:5: FamilyName is no array: worker.1.FamilyName[2]"},
      {kOpen + "worker.12345678.Zip=1\n", "t.fix:5: worker reference \"12345678\" does not fit Ref (7 characters)"},
      {kOpen + "worker.1.Name=\xE4\xB8\xAD\n", "t.fix:5: unknown key worker.1.Name"},
      {kOpen + "worker.1.City=\xE4\xB8\xAD\n", "t.fix:5: value of worker.1.City has characters outside code page 1252"},
      {kOpen + "company.SocSecTot=1e39\n", "t.fix:5: value \"1e39\" of company.SocSecTot is not a number that fits"},
      {kOpen + "no equals sign\n", "t.fix:5: no \"=\" in the line"},
      {kOpen + "open.Compute=3-1\n", "t.fix:5: value \"3-1\" of open.Compute is not months A-B"},
      {"open.Code=A\nopen.Name=B\nopen.Office=C\n", "t.fix:3: open.Year is missing"},
  };
  // A text that is wrongly accepted gives "" and so shows up as a mismatch.
  for (const Case& c : cases) EXPECT_EQ(c.error, FixtureError(c.text)) << c.text;
  // The counterpart to the errors: é exists in code page 1252, unlike the character refused above,
  // and an account may be given in the t: form.
  EXPECT_EQ("", FixtureError(kOpen + "worker.1.City=Ségou\ncompany.CashAccount=t:ab\n"));
}

TEST(Fixture, UnreadableFiles) {
  RecordingPrompts prompts;
  EXPECT_THROW(payroll::LoadFixture("/nonexistent/x.fix", prompts), payroll::EFixtureError);
  // On Linux a directory can be opened like a file and fails only on reading, so this covers a
  // different failure from the missing path.
  EXPECT_THROW(payroll::LoadFixture("/", prompts), payroll::EFixtureError);
}

// The input is deliberately out of order and uses other spellings of some numbers, so the first
// writing must normalise it; the second must then change nothing.
TEST(FixtureText, RecordsWriteAsLinesThatLoadBackTheSame) {
  RecordingPrompts prompts;
  const std::string text =
      "company.SocContrib=3.6\ncompany.StripeColor=10354687\ncompany.TaxReduction=0.1\n"
      "company.CashAccount=empty\ncompany.AdminUserName=S\xC3\xA9gou, \"A\"\n"
      "worker.b.Ref=b\nworker.b.ContractSalary=100000\nworker.b.TotWorkedFor=1e+20\nworker.b.TotReceived=-0.000001\n"
      "worker.b.BirthDate=1956-01-01\nworker.b.DateAdded=2024-04-02T10:05:09\nworker.b.Notes=\n"
      "worker.b.SalaryDim1=empty,7,-3,empty,empty,empty,empty,empty,empty,empty,empty,empty\n"
      "worker.b.OverHours=0,1.5,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,2.25\n"
      "worker.A.Ref=A\nworker.A.Permanent=1,1,0,0,0,0,0,0,0,0,0,1\n"
      "bonus.12.No=12\nbonus.12.Sum=2500.5\nbonus.3.No=3\nbonus.3.Used=1\n";
  // The last argument, false, lets the text do without the open.* keys, which it lacks.
  auto source = payroll::ParseFixture("t.fix", text, prompts, false);
  std::vector<payroll::Record> workers, bonuses;
  for (size_t i = 0; i < source->WorkerCount(); ++i) workers.push_back(source->Worker(i));
  for (size_t i = 0; i < source->BonusCount(); ++i) bonuses.push_back(source->Bonus(i));
  // Workers in reference order ignoring case, bonuses by number, fields in
  // layout order; only what is not null.
  const std::string expected =
      "company.CashAccount=empty\ncompany.TaxReduction=0.1\ncompany.SocContrib=3.6\n"
      "company.StripeColor=10354687\ncompany.AdminUserName=S\xC3\xA9gou, \"A\"\n"
      "worker.A.Ref=A\nworker.A.Permanent=1,1,0,0,0,0,0,0,0,0,0,1\n"
      "worker.b.Ref=b\nworker.b.BirthDate=1956-01-01\nworker.b.Notes=\nworker.b.ContractSalary=100000\n"
      "worker.b.TotWorkedFor=1e+20\nworker.b.TotReceived=-1e-06\n"
      "worker.b.SalaryDim1=empty,7,-3,empty,empty,empty,empty,empty,empty,empty,empty,empty\n"
      "worker.b.OverHours=0,1.5,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,2.25\n"
      "worker.b.DateAdded=2024-04-02T10:05:09\n"
      "bonus.3.No=3\nbonus.3.Used=1\nbonus.12.No=12\nbonus.12.Sum=2500.5\n";
  const std::string written = payroll::FixtureText(&source->Company(), workers, bonuses);
  // The number -0.000001 comes back as -1e-06. The empty Notes line is kept because an empty text
  // is not null, while fields never set are left out.
  EXPECT_EQ(written, expected);
  auto again = payroll::ParseFixture("again.fix", written, prompts, false);
  std::vector<payroll::Record> workers2, bonuses2;
  for (size_t i = 0; i < again->WorkerCount(); ++i) workers2.push_back(again->Worker(i));
  for (size_t i = 0; i < again->BonusCount(); ++i) bonuses2.push_back(again->Bonus(i));
  // Comparing the two written texts covers all fields the writer puts out, without listing them
  // here.
  EXPECT_EQ(payroll::FixtureText(&again->Company(), workers2, bonuses2), written);
  // One recorder served both parses, so this speaks for both.
  EXPECT_TRUE(prompts.shown.empty());

  // A worker the format cannot key is refused, not written under another key.
  payroll::Record noRef(payroll::WorkerTable());
  // A null company is allowed and just leaves out its lines, so the error must come from the
  // worker without a Ref.
  EXPECT_THROW((void)payroll::FixtureText(nullptr, {noRef}, {}), payroll::EFixtureError);
  payroll::Record dotted(payroll::WorkerTable());
  // The dot separates the parts of a key: with this Ref, "worker.a.b.Zip" could no longer be split
  // clearly into reference and field.
  dotted.SetString("Ref", "a.b");
  EXPECT_THROW((void)payroll::FixtureText(nullptr, {dotted}, {}), payroll::EFixtureError);
}

// By default a missing open key is an error, as the first check shows; passing false lifts that,
// except where computing needs the year.
TEST(FixtureText, OpenKeysMayBeLeftOutButComputingNeedsTheYear) {
  EXPECT_EQ("t.fix:1: open.Code is missing", FixtureError("worker.1.Zip=1\n"));
  RecordingPrompts prompts;
  EXPECT_NO_THROW((void)payroll::ParseFixture("t.fix", "worker.1.Zip=1\n", prompts, false));
  try {
    (void)payroll::ParseFixture("t.fix", "open.Compute=1-2\nworker.1.Zip=1\n", prompts, false);
    // Reached only if nothing was thrown. EXPECT_THROW would not do here, as the message is
    // checked as well.
    ADD_FAILURE() << "computed without a year";
  } catch (const payroll::EFixtureError& e) {
    EXPECT_EQ(e.Message(), "t.fix:2: open.Compute needs open.Year");
  }
}

}  // namespace
