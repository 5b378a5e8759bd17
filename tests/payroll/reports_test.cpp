/*
 * Builds reports from a sample company kept as a text fixture and compares their titles, column
 * heads and band variables with fixed French texts. ReportCompany reads the fixture, swaps or
 * appends lines and parses it into a source; Report turns that source and a range of months into
 * bands; VarsOf makes a band's variables searchable by name. A refused report is recognised by its
 * EAbort together with the last message the recording prompts kept. The expected figures rest on
 * the amounts in the fixture, so editing that file can move them.
 */
#include "payroll/core/reports.h"
#include "foundation/platform_exceptions.h"
#include "payroll/fixture/fixture.h"
#include "tests/payroll/payroll_test_support.h"
#include <fstream>
#include <iterator>
#include <map>
#include <gtest/gtest.h>

namespace {

using payroll_test::RecordingPrompts;

// The sample company with more lines, and one of its lines replaced.
std::unique_ptr<payroll::FixtureSource> ReportCompany(RecordingPrompts& prompts, const std::string& extra = "",
                                                      const std::string& line = "", const std::string& by = "") {
  std::ifstream in(PAYROLL_FIXTURES "/abc-2024.fix");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // If the line is not in the fixture, find returns npos and replace throws std::out_of_range, so
  // a test cannot go on silently with the unchanged company.
  if (!line.empty()) text.replace(text.find(line), line.size(), by);
  return payroll::ParseFixture("abc-2024.fix", text + extra, prompts);
}

// Tests look variables up with at(), which throws when the band lacks the name, so a missing
// variable fails the test and does not pass as empty text.
std::map<std::string, std::string> VarsOf(const payroll::ReportBand& band) {
  return std::map<std::string, std::string>(band.Vars.begin(), band.Vars.end());
}

// Months count from 1 and both ends are included. The types used here are 0 for payslips, 1 for
// ITS/INPS, 3 for the voucher and 5 for gross/net; type 2 is refused.
payroll::ReportContent Report(const payroll::Source& source, int type, int first, int last, RecordingPrompts& prompts) {
  payroll::ReportRequest r;
  r.Type = type;
  r.FirstMonth = first;
  r.LastMonth = last;
  return payroll::BuildReport(source, r, prompts);
}

TEST(Payslips, EveryVariableOfTheFirstPage) {
  RecordingPrompts prompts;
  // The bonus gets its own line on the payslip, yet the gross below stays at 106 000, the base of
  // 100 000 plus 6 000 for seniority: the month's stored amounts are printed as they are.
  auto source = ReportCompany(prompts, "bonus.7.Name=Transport\nbonus.7.BonusType=1\nbonus.7.Sum=5000\n"
                                       "worker.001.Bonuses[1]=7\nworker.001.Advances[3]=1000\n");
  const payroll::ReportContent r = Report(*source, 0, 3, 3, prompts);
  EXPECT_EQ("Bulletin de Paie - du 25 Mars, 2024\rABC SARL, Bamako", r.Title);
  EXPECT_EQ("", r.Info);
  EXPECT_EQ("Rapport imprimé le 02/04/2024 à 10:00:00 par ADMIN ", r.Created);
  EXPECT_EQ("", r.Valid);
  EXPECT_EQ("ABC SARL, Bamako", r.Watermark);
  ASSERT_EQ(2u, r.Bands.size());  // TRAORE earns nothing in March: no payslip
  const auto v = VarsOf(r.Bands[0]);
  // The amounts hang together: 3.6 % of 106 000 is 3 816, which leaves 102 184 for the ITS of 5
  // 689. Both deductions make 9 505, so the net is 96 495, and the advance of 1 000 leaves 95 495.
  // The housing tax of 1 060 is paid by the employer and is not deducted.
  const std::map<std::string, std::string> expected = {
      {"lblName", "001 DIALLO, Awa, Comptable, Categorie: C3"},
      {"lblBaseSal", "100 000"},
      {"lblBaseSaltext", "    Salaire de départ"},
      {"lblPlus", "+"},
      {"lblBonus1", "+  Transport (#7)"},
      {"lblBonusSum1", "5 000"},
      {"lblBonus2", ""},
      {"lblAnciennityData", "+  Ancienneté (depuis 15/03/2018)  6 an(s), 0 m. et 10 j.:"},
      {"lblAnciennity", "6 000"},
      {"lblOverText", "Heures supplementaires à"},
      {"lblOHPerC1", "f CFA  (110% de )"},
      {"lblOHPerC2", "f CFA  (135% de )"},
      {"lblTaxSocText", "=  Primes imposables à l'INPS et à l'ITS"},
      {"lblTaxText", "=  Primes imposables à l'INPS"},
      {"lblBrutSal", "106 000"},
      {"lblFringe", "Avantages en nature: Taxable ITS:    Taxable INPS: "},
      {"lblSocSecContribTxt", "-   Part salariée de l'INPS (3,6 + % de 106 000)"},
      {"lblSocContrib", "3 816"},
      {"lblTaxData", "-   ITS de 102 184   (réduction de: 0%)\r    (Taxe de logement payé par l'employeur:  1 060)"},
      {"lblTaxSum", "5 689"},
      {"lblTaxDeduct", "- 9 505"},
      {"lblRoundTo", ""},
      {"lblSalNet", "96 495"},
      {"lblPlaceWritten", "Bamako le 25 Mars 2024."},
      {"lblPostLine", "Compte Débit: 4211, Compte Crédit: 5711"},
      {"lblReceived", "=  Net reçu aujourd'hui"},
      {"lblAdvance", "1 000"},
      {"lblReimb1", ""},
      {"lblAdvanceTot", "1 000"},  // the stored total of the computed month, not recomputed
      {"lblNetReceived", "95 495"},
  };
  for (const auto& [name, text] : expected) {
    // Asserted before at() is called, so a missing name is reported by name and not as an
    // exception. Variables outside the list are not checked.
    ASSERT_TRUE(v.count(name)) << name;
    EXPECT_EQ(text, v.at(name)) << name;
  }
  EXPECT_EQ("(arrondi en ajoutant 3 f CFA)", VarsOf(r.Bands[1]).at("lblRoundTo"));
  EXPECT_EQ("", VarsOf(r.Bands[1]).at("lblAnciennity"));  // one year: no seniority bonus
}

TEST(Payslips, HolidayMonthAndBankPayment) {
  RecordingPrompts prompts;
  // March becomes the holiday month, so the allowance label takes the place of the base salary
  // text, and the seniority and overtime texts go blank. Payment by bank turns the credit account
  // from 5711 into 5121.
  auto source = ReportCompany(prompts, "company.UseHolidayFormula=1\nworker.001.ThisHolidayMonth=3\n"
                                       "worker.001.LastHolidayMonth=3\nworker.001.LastHolidayYear=2023\n"
                                       "worker.001.BrutSalaryLastYear=100000\n"
                                       "worker.001.PayViaBank=1\nworker.001.AccBankAccount=5121\n"
                                       "worker.001.BankAccount=ML-123\nworker.001.BankName=BDM\n");
  const auto v = VarsOf(Report(*source, 0, 3, 3, prompts).Bands.at(0));
  EXPECT_EQ("     Indemnité de congé", v.at("lblBaseSaltext"));
  EXPECT_EQ("", v.at("lblPlus"));
  EXPECT_EQ("", v.at("lblAnciennityData"));
  EXPECT_EQ("", v.at("lblOverText"));
  EXPECT_EQ("Compte Débit: 4211, Compte Crédit: 5121", v.at("lblPostLine"));
  EXPECT_EQ("(Au compte ML-123 - BDM)", v.at("lblReceived"));
}

TEST(Reports, PreliminaryMarksAndChecks) {
  RecordingPrompts prompts;
  auto source = ReportCompany(prompts);
  // April is not closed yet, so the report is still built but marked as preliminary, with the
  // reason in Valid. The range from January to March carries no such mark.
  const payroll::ReportContent april = Report(*source, 5, 4, 4, prompts);
  EXPECT_EQ("Preliminaire* Rapport Brut / Net le mois de Avril 2024  (Monnaie = f CFA)", april.Info);
  EXPECT_EQ("*Le mois de Avril n'est pas encore bouclé.", april.Valid);
  EXPECT_EQ("Rapport Brut / Net du mois de Janvier au mois de Mars 2024  (Monnaie = f CFA)",
            Report(*source, 5, 1, 3, prompts).Info);
  EXPECT_THROW(Report(*source, 2, 3, 3, prompts), qr::EAbort);
  EXPECT_EQ("Pas encore activé.", prompts.shown.back());

  // An account number of 0 counts as not entered. The report is refused, and the message lists the
  // account that is lacking.
  auto noAccounts = ReportCompany(prompts, "", "company.TaxAccountNo=4471", "company.TaxAccountNo=0");
  EXPECT_THROW(Report(*noAccounts, 1, 3, 3, prompts), qr::EAbort);
  EXPECT_EQ("Il faut enregistrer le(s) numero(s) de(s) compte(s) suivant(s):\r\rLa Taxe ITS\r", prompts.shown.back());
  // Four opening lines and no workers are enough to parse, but leave nothing to report.
  auto empty = payroll::ParseFixture("e.fix", "open.Code=A\nopen.Name=B\nopen.Office=C\nopen.Year=2024\n", prompts);
  EXPECT_THROW(Report(*empty, 0, 3, 3, prompts), qr::EAbort);
  EXPECT_EQ("Rien à rapporter!", prompts.shown.back());
}

// Two months with a changed reduction: the ITS column is marked, the months
// get their own lines and the counts follow the first month.
TEST(TaxReport, RangeWithAChangedReduction) {
  RecordingPrompts prompts;
  // Gives DIALLO a February salary and a reduction that differs between the two months, which sets
  // off the asterisk on the ITS column. Worker 003 gets a base of just 1, to separate being shown
  // from being counted.
  auto source = ReportCompany(prompts, "worker.001.BaseSalary[2]=100000\nworker.001.TaxCat[3]=12.5\n"
                                       "worker.003.BaseSalary[2]=1\n");
  const payroll::ReportContent r = Report(*source, 1, 2, 3, prompts);
  EXPECT_EQ("Rapport ITS/INPS du mois de Février au mois de Mars 2024  (Monnaie = f CFA)", r.Info);
  EXPECT_EQ("Base INPS|INPS|Tax Lgm.|Non-tax.|Base ITS|ITS|Réd.",
            r.Columns[0] + "|" + r.Columns[1] + "|" + r.Columns[2] + "|" + r.Columns[3] + "|" + r.Columns[4] + "|" +
                r.Columns[5] + "|" + r.Columns[6]);
  std::vector<payroll::ReportBand> rows, months;
  for (const payroll::ReportBand& b : r.Bands) {
    if (b.Kind == "row") rows.push_back(b);
    if (b.Kind == "month") months.push_back(b);
  }
  ASSERT_EQ(3u, rows.size());
  const auto awa = VarsOf(rows[0]);
  EXPECT_EQ("P001", awa.at("lblNo"));
  EXPECT_EQ(1, rows[0].Stripe);
  EXPECT_EQ(0, rows[1].Stripe);
  // February is 100 000 plus 5 %, or 105 000, and March is 106 000; the row adds the two.
  EXPECT_EQ("211 000", awa.at("lblCol0"));  // February at five years (5 %), March at six
  EXPECT_EQ('*', awa.at("lblCol5").back());
  EXPECT_EQ("0", awa.at("lblCol6"));  // the first month's reduction
  EXPECT_EQ("T003", VarsOf(rows[2]).at("lblNo"));  // shown (INPS base 1) but not counted (ITS base not above 1)
  // One band for each month of the range, February first.
  ASSERT_EQ(2u, months.size());
  EXPECT_EQ("Février", VarsOf(months[0]).at("lblMonth"));
  const auto summary = VarsOf(r.Bands.back());
  EXPECT_EQ("Données de 0 salarié(s) temporaire(s) et 2 salarié(s) permanent(s) imprimés.", summary.at("lblSummary"));
  EXPECT_EQ("2,0 %", summary.at("lblInpsRate1"));
  // The ITS accumulated over the months has to end at the same figure as the column's total.
  EXPECT_EQ(summary.at("lblMonthAcc5"), summary.at("lblCol5Tot"));
}

TEST(VoucherReport, ColumnHeadsLinesAndDifference) {
  RecordingPrompts prompts;
  auto source = ReportCompany(prompts);
  const payroll::ReportContent r = Report(*source, 3, 3, 3, prompts);
  EXPECT_EQ("Piece de salaire le mois de Mars 2024  (Monnaie = f CFA)", r.Info);
  ASSERT_EQ("colhead", r.Bands.front().Kind);
  EXPECT_EQ("Dept", VarsOf(r.Bands.front()).at("lblCDim0"));
  EXPECT_EQ("", VarsOf(r.Bands.front()).at("lblCDim2"));
  // Picked by position, so a band added or removed before the seventh makes this look at another
  // line; the text check that follows shows it.
  const auto salaries = VarsOf(r.Bands.at(6));
  EXPECT_EQ("Salaires chargés", salaries.at("lblText"));
  EXPECT_EQ("PRJA", salaries.at("lblDim1"));
  EXPECT_EQ("316 365", salaries.at("lblDebit"));
  EXPECT_EQ("", salaries.at("lblCredit"));
  const auto summary = VarsOf(r.Bands.back());
  // The debits add up to 446 567, and the difference of 0 means that the credits come to the same
  // sum.
  EXPECT_EQ("446 567", summary.at("lblSumDeb"));
  EXPECT_EQ("Difference: 0", summary.at("lblSumDiff"));
}

TEST(GrossNetReport, EveryEmployeeCountedOnlyPaidOnesShown) {
  RecordingPrompts prompts;
  auto source = ReportCompany(prompts);
  const payroll::ReportContent r = Report(*source, 5, 3, 3, prompts);
  EXPECT_EQ("(hrs.supp.)", r.Columns[1]);
  size_t rows = 0;
  // The comparison adds 1 for a row and 0 for any other kind of band.
  for (const payroll::ReportBand& b : r.Bands) rows += b.Kind == "row";
  EXPECT_EQ(2u, rows);
  const auto summary = VarsOf(r.Bands.back());
  // Three employees are counted against two rows, because the one without pay in March is
  // included. The tax report differs: it leaves out an employee whose ITS base is not above 1.
  EXPECT_EQ("Données de 1 salarié(s) temporaire(s) et 2 salarié(s) permanent(s) imprimés.", summary.at("lblSummary"));
  EXPECT_EQ("445 504", summary.at("lblCol0Tot"));
}

}  // namespace
