// The salary computation: one employee's month from what was entered to the
// gross, INPS, housing tax, ITS, rounded net, payment and cost; the three ITS
// scales; the search for the gross that yields a wanted net.
//
// Amounts are CFA francs in 8-byte floats, computed from the stored values
// (rates and hours are 4-byte floats, widened, never re-rounded).  A month at
// or below the company's locked month is never recomputed.  A month is
// computed on a copy and stored whole, so a failing step leaves it as it was.
#pragma once

#include "payroll/core/payroll_data.h"
#include "payroll/core/records.h"
#include "payroll/core/worker_year.h"
#include <array>
#include <string>

namespace payroll {

// What the computation reads of the company record.
struct CompanyRates {
  std::string Code;  // the opened company's code (the manual-amounts rule)
  float SocSecTot = 0, SocContrib = 0, SocContrib2 = 0, LogTax = 0;
  int RoundNet = 5;  // 0 or less counts as 5
  bool NonStdAnciennity = false, NonStdBonuses = false, UseHolidayFormula = false;
  std::array<float, 4> OverHour{};  // the overtime multipliers
  int PaymentDate = 0;
};
CompanyRates CompanyRatesFrom(const Record& company, const std::string& code);

struct PayPeriod {
  int Year = 0;
  int LockedUntil = 0;
};

// ITS of a monthly base by the scale of the year: 1 before 2008, 2 to 2016, 3 after.
int ItsScale(int year);
struct ItsDetail {
  int Scale = 0;
  double Annual = 0;    // the annual base
  double Brackets = 0;  // the bracket tax
  double Reduced = 0;   // after the reduction
  double Its = 0;       // the monthly ITS, never below 0
};
ItsDetail ComputeIts(int year, float reduction, double base);
double Its(int year, float reduction, double base);

// The first whole franc g with g - ITS(0.85 g + 0.5 benefits) >= net; 0 for a
// net of 0 or less.  The search stops at a gross of kMaxNet: a net above what
// that gross leaves (never more than kMaxNet) raises ERangeError naming it.
double GrossFromNet(int year, double net, double benefits, float reduction);
constexpr double kMaxNet = 1e11;

// True only for the company "KXQ" in 2000, months 1 to 7: amounts entered by hand stay.
bool ManualAmountsRule(const std::string& companyCode, int year, int month);

// The month's bonus additions from the bonus sums by kind, when the month has
// a base salary: AddSal takes kind 1 unless the manual-amounts rule holds or
// the company manages bonuses by hand; AddSalSoc and AddSalTaxSoc take kinds 2
// and 3 unless the rule holds or the worker's bonuses are managed by hand.
void StoreBonusSums(WorkerYear& worker, int month, const BonusSums& sums, const CompanyRates& company, int year);

// The four overtime amounts of the last month computed.
using OvertimeAmounts = std::array<float, 4>;

// Recomputes month 1 to 12 unless it is locked, then refreshes Used (and
// clears RealCost and SocSec of months with neither base nor gross salary).
// The seniority fields must hold the month's seniority (ComputeSeniority).
void Recalculate(WorkerYear& worker, int month, const CompanyRates& company, const PayPeriod& period,
                 OvertimeAmounts* overtime = nullptr);

}  // namespace payroll
