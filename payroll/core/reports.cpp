/*
 * Builds the printable content of the payroll's reports as named text values grouped in bands,
 * with all amounts and dates already formatted. `BuildReport` is the entry: it checks the source,
 * settles the month range, fills the shared heading and hands a `Context` to the builder for the
 * requested type. Each builder reads the source and appends its bands in print order. A request
 * that cannot be served shows a message and raises, so no partial report is returned.
 */
#include "payroll/core/reports.h"

#include "payroll/core/salary.h"
#include "framework/vxUtils.h"
#include "foundation/datetime.h"
#include "foundation/platform_exceptions.h"
#include <array>
#include <cmath>
#include <cstdio>

namespace payroll {

namespace {

// Used in the period line of the list reports as well as in the payslip's texts.
const char* const kCurrencyText = "f CFA";
const uint32_t kDefaultStripeColor = 0x9DFFFF;
const char* const kPromo = "Paie Wrenware - contact commercial: ventes@wrenware.example";

std::string Amount(double v) { return vx::FormatAmount(v, NumberSettings()); }
std::string Masked(const char* mask, double v) { return vx::FormatWithMask(mask, v, NumberSettings()); }
// Up to two decimals with a decimal comma: "0", "12,5".
std::string TwoDecimals(double v) { return Masked("0.##", v); }

// A date of 0 means none and prints as nothing. 36526 prints as 01/01/2000.
std::string Date(double value) {
  if (value == 0) return "";
  int y, m, d;
  qr::DecodeDate(value, y, m, d);
  char text[16];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d", d, m, y);
  return text;
}

// Only the fraction of the date-time counts: 36526.5 prints as 12:00:00. Milliseconds are dropped,
// not rounded.
std::string Time(double value) {
  int h, n, s, ms;
  qr::DecodeTime(value, h, n, s, ms);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", h, n, s);
  return text;
}

// Control does not come back from here, so code after a failed check can rely on the condition it
// tested.
[[noreturn]] void Abort(Prompts& prompts, const std::string& message) {
  prompts.ShowError(message);
  throw qr::EAbort("Operation aborted");
}

// Months are 1-based and both ends count: 2 to 4 adds elements 1, 2 and 3. The caller keeps the
// range within 1 to 12; a first month after the last gives 0.
double Sum(const double (&months)[12], int first, int last) {
  double total = 0;
  for (int m = first; m <= last; ++m) total += months[m - 1];
  return total;
}

// What every report of one request shares.
struct Context {
  // These are references, so a `Context` must not outlive the `BuildReport` call that made it.
  // `request` is that function's adjusted copy, not the caller's original.
  const Source& source;
  const ReportRequest& request;
  const OpenCompany& open;
  const Record& company;
  std::string firstName, lastName;  // report month names
  std::string prefix;               // "Preliminaire* " for a month not locked
};

// One month gives "le mois de Décembre 2000", a longer range "du mois de ... au mois de ...". The
// preliminary mark comes first in both.
std::string PeriodInfo(const Context& c, const std::string& what) {
  const std::string tail = " " + std::to_string(c.open.Year) + "  (Monnaie = " + kCurrencyText + ")";
  if (c.request.FirstMonth == c.request.LastMonth) return c.prefix + what + " le mois de " + c.firstName + tail;
  return c.prefix + what + " du mois de " + c.firstName + " au mois de " + c.lastName + tail;
}

void Var(ReportBand& band, std::string name, std::string value) { band.Vars.emplace_back(std::move(name), std::move(value)); }

// --- payslips -------------------------------------------------------------

void AddPayslips(const Context& c, ReportContent& report, Prompts& prompts) {
  // A payslip covers one month, so `LastMonth` is not read here. `m` is the month from 1 to 12 and
  // `i` its array index.
  const int m = c.request.FirstMonth, i = m - 1;
  const CompanyRates rates = CompanyRatesFrom(c.company, c.open.Code);
  const std::string companyAndOffice = c.open.Name + ", " + c.open.Office;
  report.Watermark = companyAndOffice;
  for (const Record* record : WorkersInOrder(c.source, c.request.Order)) {
    // `w` is a copy, so the seniority computed below does not reach the source's record.
    WorkerYear w = LoadWorkerYear(*record);
    const double gross = w.BrutSalary[i], additions = w.AddSal[i];
    if (gross + additions == 0) continue;  // no payslip for an unpaid employee
    // In the holiday month the base amount is shown as holiday pay, and the bonus, seniority,
    // overtime and taxable-bonus lines are left blank. Their values are still added as "", so the
    // band has the same names for all employees.
    const bool holiday = rates.UseHolidayFormula && w.ThisHolidayMonth == m;
    // Seniority is not stored in the worker table, so it has to be computed before its text is
    // built below. Hired on 15/03/1998 and paid on the 25th, June 2000 gives 2 years, 3 months and
    // 10 days.
    ComputeSeniority(w, c.open.Year, m, rates.PaymentDate, prompts);
    ReportBand page{"page", {}, -1};
    Var(page, "lblName", TextOf(*record, "Ref") + " " + WorkerName(*record) + ", " + TextOf(*record, "WorkType") +
                             ", Categorie: " + TextOf(*record, "Category"));
    Var(page, "lblBaseSal", Amount(w.BaseSalary[i]));
    Var(page, "lblBaseSaltext", holiday ? "     Indemnité de congé" : "    Salaire de départ");
    Var(page, "lblPlus", holiday ? "" : "+");
    // The bonus lines of each kind.
    std::array<std::string, 4> names, sums;
    if (!holiday) {
      // Each used slot is looked up by scanning the bonus table. A number with no bonus there adds
      // no line. Slot order decides the order of the lines.
      for (uint16_t number : w.Bonuses) {
        if (number == 0) continue;
        for (size_t b = 0; b < c.source.BonusCount(); ++b) {
          const Record& bonus = c.source.Bonus(b);
          if (static_cast<uint32_t>(bonus.GetInt("No")) != number) continue;
          const int kind = static_cast<int>(bonus.GetInt("BonusType"));
          // The kind indexes `names` and `sums`, which have places for 0 to 3 with 0 unused, so
          // others must stop here. The break ends the search for this number, not the walk over
          // the slots.
          if (kind < 1 || kind > 3) break;
          // Names and sums get their separators together, so the n-th name stays level with the
          // n-th sum when the two texts are printed side by side.
          if (!names[kind].empty()) names[kind] += "\r", sums[kind] += "\r";
          names[kind] += "+  " + TextOf(bonus, "Name") + " (#" + std::to_string(number) + ")";
          sums[kind] += Amount(bonus.GetFloat("Sum"));
          break;
        }
      }
    }
    for (int k = 1; k <= 3; ++k) {
      Var(page, "lblBonus" + std::to_string(k), names[k]);
      Var(page, "lblBonusSum" + std::to_string(k), sums[k]);
    }
    std::string seniority = "+  Ancienneté";
    // Without a hiring date the label is the bare word, as there is no date or duration to show.
    if (w.StartedDate > 0)
      seniority += " (depuis " + Date(w.StartedDate) + ")  " + std::to_string(w.SeniorityYears) + " an(s), " +
                   std::to_string(w.SeniorityMonths) + " m. et " + std::to_string(w.SeniorityDays) + " j.:";
    Var(page, "lblAnciennityData", holiday ? "" : seniority);
    Var(page, "lblAnciennity", holiday ? "" : Amount(w.Anciennity[i]));
    Var(page, "lblOverText", holiday ? "" : "Heures supplementaires à");
    for (int k = 0; k < 4; ++k) {
      // The rate is a factor on the hourly fee, not a surcharge. A fee of 1000 at 1.15 gives a
      // price of 1150, shown as 115% of 1000, and 3 hours give 3450. Rounding the percentage
      // removes the small error of a rate stored in single precision.
      const double rate = rates.OverHour[k], fee = w.HourlyFee[i], hours = w.OverHours[i][k];
      const std::string n = std::to_string(k + 1);
      Var(page, "lblOH" + n, holiday ? "" : Masked("#,##0.##", hours));
      Var(page, "lblOHPrice" + n, holiday ? "" : Amount(fee * rate));
      Var(page, "lblOHPerC" + n, holiday ? "" : std::string(kCurrencyText) + "  (" +
                                                    TwoDecimals(vx::RoundToDigits(2, rate * 100)) + "% de " +
                                                    Amount(fee) + ")");
      Var(page, "lblOverH" + n, holiday ? "" : Amount(hours * fee * rate));
    }
    Var(page, "lblTaxSocText", holiday ? "" : "=  Primes imposables à l'INPS et à l'ITS");
    Var(page, "lblAddSocTax", holiday ? "" : Amount(w.AddSalTaxSoc[i]));
    Var(page, "lblTaxText", holiday ? "" : "=  Primes imposables à l'INPS");
    Var(page, "lblAddSoc", holiday ? "" : Amount(w.AddSalSoc[i]));
    Var(page, "lblBrutSal", Amount(gross));
    Var(page, "lblFringe", "Avantages en nature: Taxable ITS: " + Amount(w.IndSalTax[i]) +
                               "   Taxable INPS: " + Amount(w.IndSalSocSec[i]));
    Var(page, "lblSocSecContribTxt", "-   Part salariée de l'INPS (" + Masked("###.##", w.SocSecContribPerC[i]) + " + " +
                                         Masked("###.##", w.SocSecContribPerC2[i]) + "% de " +
                                         Amount(w.SocSecBase[i]) + ")");
    Var(page, "lblSocContrib", Amount(w.SocSecContribSum[i]));
    Var(page, "lblTaxData", "-   ITS de " + Amount(w.TaxBase[i]) + "   (réduction de: " +
                                TwoDecimals(vx::RoundToDigits(2, w.TaxCat[i])) + "%)" + "\r" +
                                "    (Taxe de logement payé par l'employeur:  " + Amount(w.LogTax[i]) + ")");
    Var(page, "lblTaxSum", Amount(w.Tax[i]));
    // The deduction is the employee's INPS share plus the ITS. The housing tax in the line above
    // is paid by the employer and stays out of it.
    Var(page, "lblTaxDeduct", "- " + Amount(w.SocSecContribSum[i] + w.Tax[i]));
    Var(page, "lblOtherAdds", Amount(additions));
    Var(page, "lblRoundTo", w.RoundSum[i] != 0 ? "(arrondi en ajoutant " + Amount(w.RoundSum[i]) + " " + kCurrencyText + ")" : "");
    Var(page, "lblSalNet", Amount(w.NetSalary[i]));
    Var(page, "lblPlaceWritten", TextOf(c.company, "ZipCity") + " le " + std::to_string(rates.PaymentDate) + " " +
                                     c.firstName + " " + std::to_string(c.open.Year) + ".");
    // Payment by bank credits the worker's own bank account number and anything else the company's
    // cash account. An empty marker survives the narrowing to 32 bits and prints as "".
    const bool bank = record->GetBool("PayViaBank");
    const int32_t credit = static_cast<int32_t>(bank ? record->GetInt("AccBankAccount") : c.company.GetInt("CashAccount"));
    Var(page, "lblPostLine", "Compte Débit: " + FormatAccount(w.OwnAccount) + ", Compte Crédit: " + FormatAccount(credit));
    Var(page, "lblReceived", bank ? "(Au compte " + TextOf(*record, "BankAccount") + " - " + TextOf(*record, "BankName") + ")"
                                  : "=  Net reçu aujourd'hui");
    // Leaves the line blank instead of printing a zero when the worker has no such amount this
    // month.
    auto ifNotZero = [](double v) { return v != 0 ? Amount(v) : std::string(); };
    Var(page, "lblAdvance", ifNotZero(w.Advances[i]));
    Var(page, "lblReimb1", ifNotZero(w.Reimburse1[i]));
    Var(page, "lblReimb2", ifNotZero(w.Reimburse2[i]));
    Var(page, "lblAdvanceTot", ifNotZero(w.AdvanceTot[i]));
    // Depends on the advance total, not on the received amount itself: with no advances the line
    // stays blank even though `Received` may hold a value.
    Var(page, "lblNetReceived", w.AdvanceTot[i] != 0 ? Amount(w.Received[i]) : "");
    report.Bands.push_back(std::move(page));
  }
}

// --- list reports ---------------------------------------------------------

std::string EmployeeSummary(int temporaries, int permanents) {
  return "Données de " + std::to_string(temporaries) + " salarié(s) temporaire(s) et " + std::to_string(permanents) +
         " salarié(s) permanent(s) imprimés.";
}

void AddTaxReport(const Context& c, ReportContent& report) {
  report.Columns = {"Base INPS", "INPS", "Tax Lgm.", "Non-tax.", "Base ITS", "ITS", "Réd."};
  report.Vars = {{"lblSocSecReg", "No. d'INPS d'employeur: " + TextOf(c.company, "OurSocSecRegNo")},
                 {"lblTaxReg", "No. d'ITS d'employeur: " + TextOf(c.company, "OurTaxRegNo")}};
  const int first = c.request.FirstMonth, last = c.request.LastMonth;
  // Indexed by month - 1 and then by column. Months outside the requested range stay at zero and
  // are not printed.
  double monthTotals[12][6] = {};
  double columnTotals[6] = {};
  double fringeInps = 0, fringeIts = 0;
  int temporaries = 0, permanents = 0, line = 0;
  for (const Record* record : WorkersInOrder(c.source, c.request.Order)) {
    const WorkerYear w = LoadWorkerYear(*record);
    // The first month's reduction stands for the whole period. With 10, 10 and 12.5 over three
    // months, the row shows 10 and its ITS sum gets a "*" to say that the rate changed.
    const float reduction = w.TaxCat[first - 1];
    bool changed = false;
    // The order must follow the first six titles in `Columns`. Later code also relies on the
    // positions: 0 is the INPS base, 4 the ITS base and 5 the ITS.
    const double* columns[6] = {w.SocSecBase, w.SocSec, w.LogTax, w.AddSal, w.TaxBase, w.Tax};
    double sums[6] = {};
    for (int m = first; m <= last; ++m) {
      for (int k = 0; k < 6; ++k) {
        monthTotals[m - 1][k] += columns[k][m - 1];
        sums[k] += columns[k][m - 1];
      }
      fringeInps += w.IndSalSocSec[m - 1];
      fringeIts += w.IndSalTax[m - 1];
      if (w.TaxCat[m - 1] != reduction) changed = true;
    }
    for (int k = 0; k < 6; ++k) columnTotals[k] += sums[k];
    const bool permanent = w.Permanent[first - 1];
    // Counts employees with an ITS base above 1 over the period, before empty rows are dropped.
    // Someone with an INPS base but no ITS base gets a row and is not counted.
    if (sums[4] > 1) ++(permanent ? permanents : temporaries);
    if (sums[0] == 0 && sums[1] == 0 && sums[2] == 0 && sums[3] == 0 && sums[4] == 0 && sums[5] == 0) continue;
    // The counter moves only for printed rows, so the 1, 0, 1 alternation is not disturbed by
    // skipped employees.
    ReportBand row{"row", {}, ++line % 2};
    Var(row, "lblNo", (permanent ? "P" : "T") + TextOf(*record, "Ref"));
    Var(row, "lblName", WorkerName(*record));
    // An employee outside social security shows a word in place of the base; the amount has still
    // gone into the totals.
    Var(row, "lblCol0", w.NoSocSec ? "Expatrié" : Amount(sums[0]));
    for (int k = 1; k <= 5; ++k) Var(row, "lblCol" + std::to_string(k), Amount(sums[k]) + (k == 5 && changed ? "*" : ""));
    Var(row, "lblCol6", TwoDecimals(vx::RoundToDigits(2, reduction)));
    report.Bands.push_back(std::move(row));
  }
  double monthSums[6] = {};
  for (int m = first; m <= last; ++m) {
    ReportBand month{"month", {}, -1};
    Var(month, "lblMonth", ReportMonthName(m));
    for (int k = 0; k < 6; ++k) {
      Var(month, "lblMonthTot" + std::to_string(k), Amount(monthTotals[m - 1][k]));
      // Adds up the printed months again, giving the closing line of the month block separately
      // from the column totals collected per employee.
      monthSums[k] += monthTotals[m - 1][k];
    }
    report.Bands.push_back(std::move(month));
  }
  ReportBand summary{"summary", {}, -1};
  double inpsTotal = 0;
  for (int k = 1; k <= 6; ++k) {
    // The rates are percentages of the total INPS base: 6.4 on 1 000 000 gives 64 000. Going
    // through `float` gives the value as the Single field holds it.
    const double rate = static_cast<float>(c.company.GetFloat("SocSec" + std::to_string(k)));
    const double amount = columnTotals[0] * rate / 100;
    // The unrounded amounts are summed, so the printed total can differ slightly from the sum of
    // the printed lines.
    inpsTotal += amount;
    Var(summary, "lblInps" + std::to_string(k), InpsLabel(k));
    Var(summary, "lblInpsRate" + std::to_string(k), Masked("0.0", vx::RoundToDigits(1, rate)) + " %");
    Var(summary, "lblInpsSum" + std::to_string(k), Amount(amount));
  }
  Var(summary, "lblSocSecTot", Amount(inpsTotal));
  Var(summary, "lblSummary", EmployeeSummary(temporaries, permanents));
  for (int k = 0; k < 6; ++k) Var(summary, "lblCol" + std::to_string(k) + "Tot", Amount(columnTotals[k]));
  Var(summary, "lblSocSecFrynse", Amount(fringeInps));
  Var(summary, "lblTaxFrynse", Amount(fringeIts));
  // The base without its benefits in kind, which were collected over the same months and
  // employees. The next line does the same for ITS, with column 4.
  Var(summary, "lblSocSecFrynseNet", Amount(columnTotals[0] - fringeInps));
  Var(summary, "lblTaxFrynseNet", Amount(columnTotals[4] - fringeIts));
  for (int k = 0; k < 6; ++k) Var(summary, "lblMonthAcc" + std::to_string(k), Amount(monthSums[k]));
  report.Bands.push_back(std::move(summary));
}

void AddGrossNetReport(const Context& c, ReportContent& report) {
  // The overtime switch changes only the title of the second column; its figure is `OverSum`
  // either way.
  report.Columns = {"Coût total", c.open.Overtime ? "(hrs.supp.)" : "Autres", "Sal. brut", "ITS", "Salaire net",
                    "Av. nature"};
  const int first = c.request.FirstMonth, last = c.request.LastMonth;
  double totals[6] = {};
  int temporaries = 0, permanents = 0, line = 0;
  for (const Record* record : WorkersInOrder(c.source, c.request.Order)) {
    const WorkerYear w = LoadWorkerYear(*record);
    const double sums[6] = {Sum(w.RealCost, first, last), Sum(w.OverSum, first, last),  Sum(w.BrutSalary, first, last),
                            Sum(w.Tax, first, last),      Sum(w.NetSalary, first, last), Sum(w.IndSalTax, first, last)};
    for (int k = 0; k < 6; ++k) totals[k] += sums[k];
    const bool permanent = w.Permanent[first - 1];
    // Counts all employees in the list, including those whose row is dropped below, unlike the
    // ITS/INPS report with its threshold.
    ++(permanent ? permanents : temporaries);
    // Looks at total cost, gross salary and ITS together; an employee with none of them gets no
    // row.
    if (sums[0] + sums[2] + sums[3] == 0) continue;
    ReportBand row{"row", {}, ++line % 2};
    Var(row, "lblNo", (permanent ? "P" : "T") + TextOf(*record, "Ref"));
    Var(row, "lblName", WorkerName(*record));
    for (int k = 0; k < 6; ++k) Var(row, "lblCol" + std::to_string(k), Amount(sums[k]));
    report.Bands.push_back(std::move(row));
  }
  ReportBand summary{"summary", {}, -1};
  for (int k = 0; k < 6; ++k) Var(summary, "lblCol" + std::to_string(k) + "Tot", Amount(totals[k]));
  Var(summary, "lblSummary", EmployeeSummary(temporaries, permanents));
  report.Bands.push_back(std::move(summary));
}

void AddVoucherReport(const Context& c, ReportContent& report, Prompts& prompts) {
  const SalaryVoucher voucher = BuildSalaryVoucher(c.source, c.request.FirstMonth, c.request.Order, prompts);
  ReportBand head{"colhead", {}, -1};
  // Four headings are set whatever the number of dimensions in use. With 2 in use, the last two
  // are "", and the lines below do the same.
  for (int d = 0; d < 4; ++d) Var(head, "lblCDim" + std::to_string(d), d < c.open.Dims ? c.open.DimNames[d] : "");
  report.Bands.push_back(std::move(head));
  int line = 0;
  for (const VoucherLine& l : voucher.Lines()) {
    ReportBand band{"line", {}, ++line % 2};
    Var(band, "lblText", l.Text);
    Var(band, "lblAccNo", FormatAccount(l.Account));
    for (int d = 0; d < 4; ++d)
      Var(band, "lblDim" + std::to_string(d), d < c.open.Dims ? FormatDimension(l.Dim[d], c.open.DimText[d]) : "");
    // The sign picks the column: -1500 prints as a debit of 1500, and 1500 as a credit. A sum of 0
    // prints under credit.
    Var(band, "lblDebit", l.Sum < 0 ? Amount(-l.Sum) : "");
    Var(band, "lblCredit", l.Sum < 0 ? "" : Amount(l.Sum));
    report.Bands.push_back(std::move(band));
  }
  ReportBand summary{"summary", {}, -1};
  Var(summary, "lblSumDeb", Amount(voucher.Debit()));
  Var(summary, "lblSumCred", Amount(voucher.Credit()));
  // Debit minus credit in whole francs, so fractions that cancel out to less than half a franc
  // show as balanced.
  const double difference = vx::RoundToDigits(0, voucher.Debit() - voucher.Credit());
  char whole[32];
  // A small negative difference can round to minus zero, which would print as "-0"; the plain 0.0
  // takes its place.
  std::snprintf(whole, sizeof whole, "%.0f", difference == 0 ? 0.0 : difference);
  Var(summary, "lblSumDiff", std::string("Difference: ") + whole);
  report.Bands.push_back(std::move(summary));
}

}  // namespace

// Stops before any content is built when there are no workers or a posting account is missing. The
// year is passed on because the housing-tax account is required only after 2007.
void CheckReportable(const Source& source, Prompts& prompts) {
  if (source.WorkerCount() == 0) Abort(prompts, "Rien à rapporter!");
  const Record& company = source.Company();
  CheckCompanyAccounts(static_cast<int32_t>(company.GetInt("CashAccount")),
                       static_cast<int32_t>(company.GetInt("SocSecAccountNo")),
                       static_cast<int32_t>(company.GetInt("TaxAccountNo")),
                       static_cast<int32_t>(company.GetInt("LogTaxAccountNo")), source.Open().Year, prompts);
}

ReportContent BuildReport(const Source& source, const ReportRequest& requested, Prompts& prompts) {
  CheckReportable(source, prompts);
  // The adjustments below are made on a copy, so the caller's request stays as it was given.
  ReportRequest request = requested;
  // Payslips and the voucher cover one month. Doing this before the range check means a leftover
  // last month, such as 2 beside a first month of 5, does not make the request fail.
  if (request.Type == 0 || request.Type == 3) request.LastMonth = request.FirstMonth;
  // The builders index arrays of twelve with month - 1 and do not check again, so they depend on
  // this test.
  if (request.FirstMonth < 1 || request.FirstMonth > 12 || request.LastMonth < request.FirstMonth ||
      request.LastMonth > 12)
    Abort(prompts, "Erreur au numèro du mois...");
  if (request.Type == 2) Abort(prompts, "Pas encore activé.");
  const OpenCompany& open = source.Open();
  // A month is preliminary when it lies after the last locked one: with `LockedUntil` at 4, month
  // 5 gets the mark and month 4 does not. The first month of the range decides.
  const Context c{source,
                  request,
                  open,
                  source.Company(),
                  ReportMonthName(request.FirstMonth),
                  ReportMonthName(request.LastMonth),
                  request.FirstMonth > LoadMonthState(source.Company()).LockedUntil ? "Preliminaire* " : ""};
  ReportContent report;
  report.Type = request.Type;
  report.CreatedAt = open.Now;
  report.Overtime = open.Overtime;
  // A company record that never went through the company defaults holds 0
  // (black, which would hide the text): the defaults' colour stands in, as
  // it does for a value that is no colour at all.
  const double stripe = c.company.GetFloat("StripeColor");
  // The range is tested on the float before the cast, so a value too large for 32 bits is not
  // converted.
  report.StripeColor = stripe >= 1 && stripe <= 0xFFFFFF ? static_cast<uint32_t>(stripe) : kDefaultStripeColor;
  report.Created = "Rapport imprimé le " + Date(open.Now) + " à " + Time(open.Now) + " par " + open.User + " ";
  // Follows the prefix, so the footnote appears exactly when the "*" it explains does.
  report.Valid = c.prefix.empty() ? "" : "*Le mois de " + c.firstName + " n'est pas encore bouclé.";
  report.Promo = kPromo;
  report.Title = open.Name + ", " + open.Office + " - " + std::to_string(open.Year);
  switch (request.Type) {
    case 0:
      report.Name = "Bulletins de paie";
      // Replaces the general title set above, moving company and office to a second line after
      // "\r".
      report.Title = c.prefix + "Bulletin de Paie - du " + std::to_string(c.company.GetInt("PaymentDate")) + " " +
                     c.firstName + ", " + std::to_string(open.Year) + "\r" + open.Name + ", " + open.Office;
      AddPayslips(c, report, prompts);
      break;
    case 1:
      report.Name = "Rapport ITS et INPS";
      report.Info = PeriodInfo(c, "Rapport ITS/INPS");
      AddTaxReport(c, report);
      break;
    case 3:
      report.Name = "Pièce de salaire";
      report.Info = PeriodInfo(c, "Piece de salaire");
      AddVoucherReport(c, report, prompts);
      break;
    case 5:
      report.Name = "Rapport Net Brut";
      report.Info = PeriodInfo(c, "Rapport Brut / Net");
      AddGrossNetReport(c, report);
      break;
    // Types without a builder, such as 4, end here with the same message as type 2.
    default: Abort(prompts, "Pas encore activé.");
  }
  return report;
}

}  // namespace payroll
