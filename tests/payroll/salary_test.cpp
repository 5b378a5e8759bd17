#include "payroll/core/salary.h"
#include "foundation/datetime.h"
#include "foundation/platform_exceptions.h"
#include "tests/payroll/payroll_test_support.h"
#include <cmath>
#include <gtest/gtest.h>

namespace {

using payroll::WorkerYear;
using payroll_test::AbcRates;
using payroll_test::NewWorkerYear;

TEST(Its, ScalesAndEdgeCases) {
  struct Case {
    int year;
    float reduction;
    double base;
    double annual, brackets, reduced, its;
  } cases[] = {
      {2007, 0, 100000, 1200000, 99250, 99250, 8270},  // scale 1 truncates
      {2007, 0, 100100, 1200000, 99250, 99250, 8270},  // the base rounds down to 250 first
      {2010, 0, 100000, 1200000, 99250, 99250, 6271},  // scale 2 takes 2 % of the base off
      {2017, 0, 100000, 1200000, 88428, 88428, 5369},  // scale 3's own brackets
      {2010, 10, 100000, 1200000, 99250, 89325, 5444},
      {2010, 0, 17000, 204000, 1450, 1450, 0},  // would be negative: 0
      {2007, 0, 17000, 204000, 1450, 1450, 120},
      {2017, 0, 20000, 240000, 0, 0, 0},  // no bracket reached: 0, not a division by zero
      {2010, 0, 0, 0, 0, 0, 0},
      {2010, 0, -5000, -60000, 0, 0, 0},
      {2024, 0, 189428.45, 2271000, 319709.36, 319709.36, 22857},
  };
  for (const Case& c : cases) {
    const payroll::ItsDetail d = payroll::ComputeIts(c.year, c.reduction, c.base);
    SCOPED_TRACE(testing::Message() << c.year << " " << c.reduction << " " << c.base);
    EXPECT_EQ(payroll::ItsScale(c.year), d.Scale);
    EXPECT_DOUBLE_EQ(c.annual, d.Annual);
    EXPECT_NEAR(c.brackets, d.Brackets, 0.005);
    EXPECT_NEAR(c.reduced, d.Reduced, 0.005);
    EXPECT_EQ(c.its, d.Its);
  }
  EXPECT_EQ(1, payroll::ItsScale(2007));
  EXPECT_EQ(2, payroll::ItsScale(2008));
  EXPECT_EQ(2, payroll::ItsScale(2016));
  EXPECT_EQ(3, payroll::ItsScale(2017));
}

TEST(GrossFromNet, FindsTheFirstWholeFrancThatReachesTheNet) {
  EXPECT_EQ(222857, payroll::GrossFromNet(2024, 200000, 0, 0));
  EXPECT_EQ(0, payroll::GrossFromNet(2024, 0, 0, 0));
  EXPECT_EQ(0, payroll::GrossFromNet(2024, -5, 0, 0));
  EXPECT_THROW(payroll::GrossFromNet(2024, 1.5e11, 0, 0), qr::ERangeError);
  for (double net : {50000.0, 123456.0, 1000000.0}) {
    for (int year : {2007, 2012, 2024}) {
      for (double benefits : {0.0, 30000.0}) {
        const double g = payroll::GrossFromNet(year, net, benefits, 12.5f);
        auto netOf = [&](double gross) { return gross - payroll::Its(year, 12.5f, 0.85 * gross + 0.5 * benefits); };
        EXPECT_GE(netOf(g), net) << net << " " << year;
        EXPECT_LT(netOf(g - 1), net) << net << " " << year;
        EXPECT_EQ(g, std::trunc(g));
      }
    }
  }
}

// The search ends at a gross of 10^11: a net that gross does not leave is
// refused, naming the highest net there is, never answered with a gross
// that falls short of it.
TEST(GrossFromNet, RefusesEveryNetItsSearchCannotReach) {
  EXPECT_EQ(99644056920, payroll::GrossFromNet(2024, 70000000000, 0, 0));
  try {
    payroll::GrossFromNet(2024, 75000000000, 0, 0);
    ADD_FAILURE() << "a net of 75 000 000 000 was answered";
  } catch (const qr::ERangeError& e) {
    EXPECT_NE(e.Message().find("70 250 049 967"), std::string::npos) << e.Message();
  }
  for (int year : {2007, 2012, 2024}) {
    for (float reduction : {0.0f, 100.0f}) {
      SCOPED_TRACE(std::to_string(year) + " " + std::to_string(reduction));
      const double highest = payroll::kMaxNet - payroll::Its(year, reduction, 0.85 * payroll::kMaxNet);
      const double g = payroll::GrossFromNet(year, highest, 0, reduction);
      EXPECT_GE(g - payroll::Its(year, reduction, 0.85 * g), highest);
      EXPECT_THROW(payroll::GrossFromNet(year, highest + 1, 0, reduction), qr::ERangeError);
    }
  }
}

TEST(RoundToMultiple, ModesAndRound0) {
  EXPECT_EQ(12350, payroll::RoundToMultiple(5, payroll::kRoundUp, 12345.40));
  EXPECT_EQ(12350, payroll::RoundToMultiple(5, payroll::kRoundUp, 12350));
  EXPECT_EQ(12350, payroll::RoundToMultiple(5, payroll::kRoundUp, 12347.5));  // exactly half a step
  EXPECT_EQ(83250, payroll::RoundToMultiple(250, payroll::kRoundDown, 83334));
  EXPECT_EQ(-83250, payroll::RoundToMultiple(250, payroll::kRoundDown, -83334));
  EXPECT_EQ(12345, payroll::RoundToMultiple(5, payroll::kRoundNearest, 12346.0));
  EXPECT_EQ(12340, payroll::RoundToMultiple(5, payroll::kRoundNearest, 12342.5));  // halves to even
  EXPECT_EQ(577, payroll::Round0(100000 / 173.33));
  EXPECT_EQ(2, payroll::Round0(2.5));
}

// A month of the sample company's employee: 100,000 base at six years.
TEST(Recalculate, SampleMonthOfAPermanentEmployee) {
  WorkerYear w = NewWorkerYear();
  w.BaseSalary[2] = 100000;
  payroll::Recalculate(w, 3, AbcRates(), {2024, 0});
  EXPECT_EQ(577, w.ExactHourFee[2]);
  EXPECT_EQ(6000, w.Anciennity[2]);
  EXPECT_EQ(106000, w.BrutSalary[2]);
  EXPECT_EQ(23320, w.SocSec[2]);
  EXPECT_EQ(1060, w.LogTax[2]);
  EXPECT_EQ(3816, w.SocSecContribSum[2]);
  EXPECT_EQ(102184, w.TaxBase[2]);
  EXPECT_EQ(5689, w.Tax[2]);
  EXPECT_EQ(96495, w.NetSalary[2]);
  EXPECT_EQ(0, w.RoundSum[2]);
  EXPECT_EQ(96495, w.Received[2]);
  EXPECT_EQ(125504, w.RealCost[2]);
  EXPECT_TRUE(w.Used);
  EXPECT_FLOAT_EQ(3.6f, w.SocSecContribPerC[2]);
}

// Each step of the computation, with a case whose francs depend on it.
TEST(Recalculate, EachStepChangesAFranc) {
  const payroll::CompanyRates abc = AbcRates();
  {  // 2. seniority percentage by years, capped at 15
    const int expected[][2] = {{2, 0}, {3, 3}, {4, 3}, {5, 5}, {6, 6}, {15, 15}, {20, 15}};
    for (const auto& e : expected) {
      WorkerYear w = NewWorkerYear();
      w.BaseSalary[0] = 100000;
      w.SeniorityYears = e[0];
      payroll::Recalculate(w, 1, abc, {2024, 0});
      EXPECT_EQ(1000 * e[1], w.Anciennity[0]) << e[0] << " years";
    }
  }
  {  // 2. permanent: hours and days are not paid by the hour; temporary: no seniority
    WorkerYear w = NewWorkerYear();
    w.Hours[0] = 10;
    w.HourlyFee[0] = 1000;
    w.Anciennity[0] = 777;
    payroll::Recalculate(w, 1, abc, {2024, 0});
    EXPECT_EQ(0, w.Hours[0]);
    EXPECT_EQ(0, w.BrutSalary[0]);
    w.Permanent[0] = false;
    w.Hours[0] = 10;
    w.Days[0] = 2;
    w.DailyFee[0] = 5000;
    w.Anciennity[0] = 777;
    payroll::Recalculate(w, 1, abc, {2024, 0});
    EXPECT_EQ(0, w.Anciennity[0]);
    EXPECT_EQ(20000, w.BrutSalary[0]);  // 5. hours and days
  }
  {  // 2. a permanent month without base salary loses its additions
    WorkerYear w = NewWorkerYear();
    w.AddSal[0] = 5000;
    w.AddSalSoc[0] = 6000;
    payroll::Recalculate(w, 1, abc, {2024, 0});
    EXPECT_EQ(0, w.AddSal[0]);
    EXPECT_EQ(0, w.AddSalSoc[0]);
    EXPECT_FALSE(w.Used);
  }
  {  // 2. amounts entered by hand: the company's rule and the special company in 2000
    WorkerYear w = NewWorkerYear();
    w.BaseSalary[6] = w.BaseSalary[7] = 100000;
    w.Anciennity[6] = w.Anciennity[7] = 1234;
    payroll::CompanyRates kxq = abc;
    kxq.Code = "KXQ";
    payroll::Recalculate(w, 7, kxq, {2000, 0});
    payroll::Recalculate(w, 8, kxq, {2000, 0});
    EXPECT_EQ(1234, w.Anciennity[6]);
    EXPECT_EQ(6000, w.Anciennity[7]);
    payroll::CompanyRates manual = abc;
    manual.NonStdAnciennity = true;
    w.Anciennity[7] = 1234;
    payroll::Recalculate(w, 8, manual, {2024, 0});
    EXPECT_EQ(1234, w.Anciennity[7]);
  }
  {  // 4. overtime at the company's multipliers, on the stored 4-byte values
    WorkerYear w = NewWorkerYear();
    w.HourlyFee[0] = 1000;
    w.OverHours[0][0] = 5;
    w.OverHours[0][3] = 1;
    payroll::OvertimeAmounts amounts{};
    payroll::Recalculate(w, 1, abc, {2024, 0}, &amounts);
    EXPECT_DOUBLE_EQ(5.0 * 1000 * double{1.1f} + 2000, w.OverSum[0]);
    EXPECT_GT(w.OverSum[0], 7500.0);  // 5 h x 1,000 x 1.1 is 5,500.0001...
    EXPECT_FLOAT_EQ(5500, amounts[0]);
    EXPECT_FLOAT_EQ(2000, amounts[3]);
  }
  {  // 6. benefits in kind count for INPS; 10. half of the ITS benefits count for ITS
    WorkerYear w = NewWorkerYear();
    w.BaseSalary[0] = 100000;
    w.SeniorityYears = 0;
    w.IndSalSocSec[0] = 10000;
    w.IndSalTax[0] = 3000;
    payroll::Recalculate(w, 1, abc, {2024, 0});
    EXPECT_EQ(110000, w.SocSecBase[0]);
    EXPECT_EQ(24200, w.SocSec[0]);
    EXPECT_EQ(3960, w.SocSecContribSum[0]);
    EXPECT_EQ(1500 + 100000 - 3960, w.TaxBase[0]);
  }
  {  // 7. an expatriate: no INPS, 85 % of the gross taxed, permanent
    WorkerYear w = NewWorkerYear();
    w.NoSocSec = true;
    w.Permanent[0] = false;
    w.BaseSalary[0] = 300000;
    w.SeniorityYears = 1;
    w.IndSalSocSec[0] = 5000;
    payroll::Recalculate(w, 1, abc, {2024, 0});
    EXPECT_TRUE(w.Permanent[0]);
    EXPECT_EQ(0, w.SocSecBase[0]);
    EXPECT_EQ(0, w.SocSec[0]);
    EXPECT_EQ(0, w.SocSecContribSum[0]);
    EXPECT_EQ(0, w.IndSalSocSec[0]);
    EXPECT_EQ(255000, w.TaxBase[0]);
  }
  {  // 8. the housing tax by period: not touched before 2008, AddSal counts from 2016
    for (const auto& [year, expected] : {std::pair{2007, 99.0}, {2010, 1000.0}, {2016, 1200.0}}) {
      WorkerYear w = NewWorkerYear();
      w.SeniorityYears = 0;
      w.BaseSalary[0] = 100000;
      w.AddSal[0] = 20000;
      w.LogTax[0] = 99;
      payroll::Recalculate(w, 1, abc, {year, 0});
      EXPECT_EQ(expected, w.LogTax[0]) << year;
    }
    WorkerYear w = NewWorkerYear();  // no INPS base: no housing tax left from before
    w.LogTax[0] = 99;
    w.Permanent[0] = false;
    w.Hours[0] = 1;
    w.HourlyFee[0] = 1000;
    w.NoSocSec = true;
    payroll::Recalculate(w, 1, abc, {2024, 0});
    EXPECT_EQ(0, w.LogTax[0]);
  }
  {  // 13. the net rounded up to the company's multiple; 14. payment; 15. cost
    WorkerYear w = NewWorkerYear();
    w.Permanent[0] = false;
    w.Hours[0] = 1;
    w.HourlyFee[0] = 12345.4f;
    w.Advances[0] = 1000;
    w.Reimburse1[0] = 200;
    w.Reimburse2[0] = 30;
    payroll::CompanyRates plain = abc;
    plain.SocSecTot = plain.SocContrib = plain.LogTax = 0;
    payroll::Recalculate(w, 1, plain, {2024, 0});
    EXPECT_EQ(12350, w.NetSalary[0]);
    EXPECT_EQ(5, w.RoundSum[0]);
    EXPECT_EQ(1230, w.AdvanceTot[0]);
    EXPECT_EQ(11120, w.Received[0]);
    EXPECT_EQ(12345, w.RealCost[0]);
    plain.RoundNet = 0;  // no step: 5 as when the company opens
    payroll::Recalculate(w, 1, plain, {2024, 0});
    EXPECT_EQ(12350, w.NetSalary[0]);
    plain.RoundNet = 100;
    payroll::Recalculate(w, 1, plain, {2024, 0});
    EXPECT_EQ(12400, w.NetSalary[0]);
  }
}

// The last twelve months of gross pay without the month of the last holiday.
TEST(Recalculate, HolidayAllowance) {
  const double g = 100000;
  WorkerYear w = NewWorkerYear();
  w.SeniorityYears = 0;
  for (int j = 0; j < 6; ++j) w.BrutSalary[j] = g;
  for (double& last : w.BrutSalaryLastYear) last = g;
  w.BrutSalaryLastYear[6] = 999999;  // the month of the last holiday is left out
  w.LastHolidayMonth = 7;
  w.LastHolidayYear = 2023;
  w.ThisHolidayMonth = 7;
  w.OverHours[6][0] = 3;
  w.HourlyFee[6] = 100;
  payroll::CompanyRates c = AbcRates();
  c.UseHolidayFormula = true;
  payroll::Recalculate(w, 7, c, {2024, 0});
  EXPECT_NEAR(220 * g / 173.33, w.BaseSalary[6], 1e-6);
  EXPECT_EQ(0, w.OverSum[6]);
  EXPECT_EQ(0, w.OverHours[6][0]);

  // No last holiday: the months since hiring.
  WorkerYear fresh = NewWorkerYear();
  fresh.ThisHolidayMonth = 7;
  fresh.StartedDate = qr::EncodeDate(2023, 10, 1);
  for (double& last : fresh.BrutSalaryLastYear) last = g;
  payroll::Recalculate(fresh, 7, c, {2024, 0});
  EXPECT_NEAR(6 * g / 12 / 173.33 * 8 * 2.5 * 9, fresh.BaseSalary[6], 1e-6);  // six months counted, six added

  // Neither known: the month is computed without the allowance.
  WorkerYear unknown = NewWorkerYear();
  unknown.ThisHolidayMonth = 7;
  unknown.BaseSalary[6] = 50000;
  payroll::Recalculate(unknown, 7, c, {2024, 0});
  EXPECT_EQ(50000, unknown.BaseSalary[6]);
}

TEST(Recalculate, LockedMonthsKeepTheirAmountsAndUsedIsRefreshed) {
  WorkerYear w = NewWorkerYear();
  w.BaseSalary[1] = 100000;
  payroll::Recalculate(w, 2, AbcRates(), {2024, 0});
  const WorkerYear before = w;
  w.BaseSalary[1] = 200000;  // a changed input of a locked month
  w.SocSec[4] = 55;          // a month with neither base nor gross
  w.RealCost[4] = 66;
  payroll::Recalculate(w, 2, AbcRates(), {2024, 3});
  EXPECT_EQ(before.BrutSalary[1], w.BrutSalary[1]);
  EXPECT_EQ(before.NetSalary[1], w.NetSalary[1]);
  EXPECT_EQ(0, w.SocSec[4]);
  EXPECT_EQ(0, w.RealCost[4]);
  EXPECT_TRUE(w.Used);
  payroll::Recalculate(w, 13, AbcRates(), {2024, 0});  // no such month: only the final pass
  EXPECT_EQ(before.NetSalary[1], w.NetSalary[1]);
}

TEST(StoreBonusSums, TakesTheSumsUnlessAmountsAreManaged) {
  payroll::BonusSums sums;
  sums.Kind[1] = 100;
  sums.Kind[2] = 200;
  sums.Kind[3] = 300;
  const payroll::CompanyRates abc = AbcRates();
  struct Case {
    const char* what;
    bool nonStdBonuses, manBonuses;
    const char* code;
    int year, month;
    double base, addSal, addSalSoc, addSalTaxSoc;
  } cases[] = {
      {"standard", false, false, "ABC", 2024, 3, 1000, 100, 200, 300},
      {"no base salary", false, false, "ABC", 2024, 3, 0, 1, 2, 3},
      {"company manages bonuses", true, false, "ABC", 2024, 3, 1000, 1, 200, 300},
      {"worker's bonuses by hand", false, true, "ABC", 2024, 3, 1000, 100, 2, 3},
      {"manual-amounts rule", false, false, "KXQ", 2000, 7, 1000, 1, 2, 3},
      {"rule over", false, false, "KXQ", 2000, 8, 1000, 100, 200, 300},
  };
  for (const Case& c : cases) {
    WorkerYear w = NewWorkerYear();
    const int i = c.month - 1;
    w.BaseSalary[i] = c.base;
    w.AddSal[i] = 1;
    w.AddSalSoc[i] = 2;
    w.AddSalTaxSoc[i] = 3;
    w.ManBonuses = c.manBonuses;
    payroll::CompanyRates rates = abc;
    rates.Code = c.code;
    rates.NonStdBonuses = c.nonStdBonuses;
    payroll::StoreBonusSums(w, c.month, sums, rates, c.year);
    EXPECT_EQ(c.addSal, w.AddSal[i]) << c.what;
    EXPECT_EQ(c.addSalSoc, w.AddSalSoc[i]) << c.what;
    EXPECT_EQ(c.addSalTaxSoc, w.AddSalTaxSoc[i]) << c.what;
  }
}

}  // namespace
