#include "payroll/core/salary.h"

#include "foundation/datetime.h"
#include "foundation/platform_exceptions.h"
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace payroll {

namespace {

// Annual thresholds (francs) and rates (percent), highest bracket first.
struct ItsTable {
  double Threshold[6];
  uint8_t Rate[6];
};
const ItsTable kScale1 = {{3500000, 2400000, 1800000, 1200000, 600000, 175000}, {40, 34, 28, 20, 13, 5}};
const ItsTable kScale2 = {{3500000, 2400000, 1800000, 1200000, 600000, 175000}, {40, 34, 28, 20, 13, 5}};
const ItsTable kScale3 = {{3494130, 2384195, 1789733, 1176400, 578400, 330000}, {37, 31, 26, 18, 12, 5}};

constexpr double kHoursPerMonth = 173.33;

// A whole amount of francs with its thousands apart ("70 250 049 967").
std::string GroupedFrancs(double amount) {
  const std::string digits = std::to_string(static_cast<int64_t>(std::floor(amount)));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && digits[i - 1] != '-' && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

}  // namespace

CompanyRates CompanyRatesFrom(const Record& company, const std::string& code) {
  CompanyRates rates;
  rates.Code = code;
  rates.SocSecTot = static_cast<float>(company.GetFloat("SocSecTot"));
  rates.SocContrib = static_cast<float>(company.GetFloat("SocContrib"));
  rates.SocContrib2 = static_cast<float>(company.GetFloat("SocContrib2"));
  rates.LogTax = static_cast<float>(company.GetFloat("LogTax"));
  rates.RoundNet = static_cast<int>(company.GetInt("RoundNet"));
  rates.NonStdAnciennity = company.GetBool("NonStdAnciennity");
  rates.NonStdBonuses = company.GetBool("NonStdBonuses");
  rates.UseHolidayFormula = company.GetBool("UseHolidayFormula");
  for (int k = 0; k < 4; ++k)
    rates.OverHour[k] = static_cast<float>(company.GetFloat("OverHour" + std::to_string(k + 1)));
  rates.PaymentDate = static_cast<int>(company.GetInt("PaymentDate"));
  return rates;
}

int ItsScale(int year) { return year < 2008 ? 1 : year <= 2016 ? 2 : 3; }

ItsDetail ComputeIts(int year, float reduction, double base) {
  ItsDetail d;
  d.Scale = ItsScale(year);
  if (base == 0) return d;
  d.Annual = RoundToMultiple(1000, kRoundDown, RoundToMultiple(250, kRoundDown, base) * 12);
  const ItsTable& table = d.Scale == 1 ? kScale1 : d.Scale == 2 ? kScale2 : kScale3;
  double rest = d.Annual;
  for (int i = 0; i < 6; ++i) {
    if (rest > table.Threshold[i]) {
      d.Brackets += table.Rate[i] * (rest - table.Threshold[i]) / 100;
      rest = table.Threshold[i];
    }
  }
  d.Reduced = d.Brackets;
  if (reduction > 0) d.Reduced -= d.Reduced * reduction / 100;
  if (d.Scale == 1) {
    d.Its = std::trunc(d.Reduced / 12);
  } else if (d.Reduced > 0 && d.Annual > 0) {
    // 2 % of the annual base comes off the bracket tax, through the
    // effective rate; with no bracket reached the formula has no value and
    // the tax is 0.
    const double effective = d.Reduced / d.Annual * 100;
    d.Its = Round0(d.Reduced * (effective - 2) / effective / 12);
  }
  if (!(d.Its > 0)) d.Its = 0;
  return d;
}

double Its(int year, float reduction, double base) { return ComputeIts(year, reduction, base).Its; }

double GrossFromNet(int year, double net, double benefits, float reduction) {
  if (!(net > 0)) return 0;
  // The search ends at a gross of kMaxNet: a net beyond what that gross
  // leaves would come back as a gross that does not reach it.
  const double highest = std::min(kMaxNet, kMaxNet - Its(year, reduction, 0.85 * kMaxNet + 0.5 * benefits));
  if (net > highest)
    throw qr::ERangeError("Salaire net trop élevé: au plus " + GroupedFrancs(highest) + " francs");
  // Decimal passes from 10^10 francs down to 1; each takes at most ten
  // steps, so the search is bounded even where net pay does not grow with
  // the gross (near the lowest bracket of scales 2 and 3).
  double gross = 0;
  for (int e = 10; e >= 0; --e) {
    const double step = std::pow(10.0, e);
    for (int i = 0; i < 10; ++i) {
      gross += step;
      if (gross - Its(year, reduction, 0.85 * gross + 0.5 * benefits) >= net) break;
    }
    if (e > 0) gross -= step;
  }
  return gross;
}

bool ManualAmountsRule(const std::string& companyCode, int year, int month) {
  return companyCode == "KXQ" && year == 2000 && month <= 7;
}

void StoreBonusSums(WorkerYear& worker, int month, const BonusSums& sums, const CompanyRates& company, int year) {
  const int i = month - 1;
  if (i < 0 || i > 11 || worker.BaseSalary[i] == 0) return;
  const bool rule = ManualAmountsRule(company.Code, year, month);
  if (!rule && !company.NonStdBonuses) worker.AddSal[i] = sums.Kind[1];
  if (!rule && !worker.ManBonuses) {
    worker.AddSalSoc[i] = sums.Kind[2];
    worker.AddSalTaxSoc[i] = sums.Kind[3];
  }
}

namespace {

// The months of holiday earned up to month m: from the last holiday when it
// lies before month m, else from the hiring month; none when neither is known.
bool HolidayMonths(const WorkerYear& w, int year, int m, double& months) {
  const int lhm = w.LastHolidayMonth, lhy = w.LastHolidayYear;
  if (lhm >= 1 && lhm <= 12 && (lhy < year || (lhy == year && lhm < m))) {
    months = 12.0 * (year - lhy) + m - lhm - 1;
    return true;
  }
  qr::TTimeStamp stamp;
  if (w.StartedDate > 0 && std::isfinite(w.StartedDate) && qr::TryDateTimeToTimeStamp(w.StartedDate, stamp)) {
    int ys, ms, ds;
    qr::DecodeDate(w.StartedDate, ys, ms, ds);
    if (ys < year || (ys == year && ms <= m)) {
      months = 12.0 * (year - ys) + m - ms;
      return true;
    }
  }
  return false;
}

void ComputeMonth(WorkerYear& w, int m, const CompanyRates& c, int year, OvertimeAmounts& overtime) {
  const int i = m - 1;
  // 1. The hourly value of the base salary.
  if (w.BaseSalary[i] > 0) w.ExactHourFee[i] = Round0(w.BaseSalary[i] / kHoursPerMonth);
  // 2. Permanent employment: seniority bonus; an expatriate is always permanent.
  if (w.NoSocSec) w.Permanent[i] = true;
  if (w.Permanent[i]) {
    if (w.BaseSalary[i] == 0) w.AddSalTaxSoc[i] = w.AddSalSoc[i] = w.AddSal[i] = 0;
    w.Days[i] = w.Hours[i] = 0;
    if (!ManualAmountsRule(c.Code, year, m) && !c.NonStdAnciennity)
      w.Anciennity[i] = Round0(w.BaseSalary[i] * SeniorityPercent(w.SeniorityYears) / 100);
  } else {
    w.Anciennity[i] = 0;
  }
  // 3. Holiday allowance: 2.5 days of the last twelve months' average pay
  //    per month earned.
  double earned = 0;
  if (c.UseHolidayFormula && m == w.ThisHolidayMonth && HolidayMonths(w, year, m, earned)) {
    for (float& hours : w.OverHours[i]) hours = 0;
    w.OverSum[i] = w.Anciennity[i] = w.AddSalTaxSoc[i] = w.AddSalSoc[i] = w.IndSalSocSec[i] = 0;
    double sum = 0;
    int months = 0;
    for (int j = 0; j < i; ++j, ++months) sum += w.BrutSalary[j];
    for (int j = 12; j >= 1; --j) {
      if (j != w.LastHolidayMonth && months < 12) {
        sum += w.BrutSalaryLastYear[j - 1];
        ++months;
      }
    }
    const double dayPay = sum / 12 / kHoursPerMonth * 8;
    w.BaseSalary[i] = dayPay * 2.5 * earned;
  }
  // 4. Overtime of the four categories.
  w.OverSum[i] = 0;
  for (int k = 0; k < 4; ++k) {
    const double amount = double{w.HourlyFee[i]} * w.OverHours[i][k] * c.OverHour[k];
    overtime[k] = static_cast<float>(amount);
    w.OverSum[i] += amount;
  }
  // 5.-7. Gross and INPS base.
  w.SocSec[i] = 0;
  w.BrutSalary[i] = w.BaseSalary[i] + w.Anciennity[i] + w.OverSum[i] + w.AddSalTaxSoc[i] + w.AddSalSoc[i] +
                    double{w.Hours[i]} * w.HourlyFee[i] + double{w.Days[i]} * w.DailyFee[i];
  w.SocSecBase[i] = w.BrutSalary[i] + w.IndSalSocSec[i];
  if (w.NoSocSec) {
    w.SocSecBase[i] = 0;
    w.Permanent[i] = true;
    w.IndSalSocSec[i] = 0;
  }
  // 8. Employer INPS and housing tax.
  if (w.SocSecBase[i] != 0) {
    w.SocSec[i] = Round0(c.SocSecTot * w.SocSecBase[i] / 100);
    if (year >= 2008 && year <= 2015) w.LogTax[i] = Round0(c.LogTax * w.SocSecBase[i] / 100);
    else if (year >= 2016) w.LogTax[i] = Round0(c.LogTax * (w.SocSecBase[i] + w.AddSal[i]) / 100);
  } else if (year >= 2008) {
    // No INPS base, no housing tax: a stale amount from an earlier
    // computation of the month would otherwise stay.
    w.LogTax[i] = 0;
  }
  // 9. The employee's contributions at the company's current rates.
  w.SocSecContribPerC[i] = c.SocContrib;
  w.SocSecContribPerC2[i] = c.SocContrib2;
  w.SocSecContribSum[i] = Round0((double{c.SocContrib} + c.SocContrib2) * w.SocSecBase[i] / 100);
  // 10.-12. ITS and net.
  const double taxedGross = w.NoSocSec ? 0.85 * w.BrutSalary[i] : w.BrutSalary[i];
  w.TaxBase[i] = Round0(w.IndSalTax[i] * 50 / 100) + taxedGross - w.AddSalSoc[i] - w.SocSecContribSum[i];
  w.Tax[i] = Its(year, w.TaxCat[i], w.TaxBase[i]);
  w.NetSalary[i] = w.BrutSalary[i] - w.SocSecContribSum[i] + w.AddSal[i] - w.Tax[i];
  // 13. The net rounded up to the company's multiple.
  if (w.NetSalary[i] != 0) {
    const double rounded = RoundToMultiple(c.RoundNet > 0 ? c.RoundNet : 5, kRoundUp, w.NetSalary[i]);
    w.RoundSum[i] = static_cast<float>(Round0(rounded - w.NetSalary[i]));
    w.NetSalary[i] = rounded;
  } else {
    w.RoundSum[i] = 0;
  }
  // 14.-15. Payment and cost.
  w.AdvanceTot[i] = w.Advances[i] + w.Reimburse1[i] + w.Reimburse2[i];
  w.Received[i] = w.NetSalary[i] - w.AdvanceTot[i];
  w.RealCost[i] = Round0(w.BrutSalary[i] + w.AddSal[i] - w.SocSecContribSum[i] + w.SocSec[i]);
}

}  // namespace

void Recalculate(WorkerYear& worker, int month, const CompanyRates& company, const PayPeriod& period,
                 OvertimeAmounts* overtime) {
  if (month >= 1 && month <= 12 && month > period.LockedUntil) {
    WorkerYear computed = worker;
    OvertimeAmounts amounts{};
    ComputeMonth(computed, month, company, period.Year, amounts);
    worker = computed;
    if (overtime) *overtime = amounts;
  }
  worker.Used = false;
  for (int j = 0; j < 12; ++j) {
    if (worker.BaseSalary[j] != 0 || worker.BrutSalary[j] != 0) {
      worker.Used = true;
    } else {
      worker.RealCost[j] = 0;
      worker.SocSec[j] = 0;
    }
  }
}

}  // namespace payroll
