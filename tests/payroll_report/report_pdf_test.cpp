#include "payroll/report/report_pdf.h"
#include "tests/payroll_report/report_test_support.h"
#include <sys/stat.h>
#include <gtest/gtest.h>

namespace {

using namespace report_test;

struct LayoutCase {
  const char* what;
  int type, first, last;
  int pages;
  int page;  // the page read back, 0 for all
  std::vector<std::string> inOrder;
};

// Each layout drawn from the sample company's content and read back: the
// texts come out whole and in the order the report shows them.
TEST(ReportLayouts, ReadBackInOrder) {
  const std::vector<LayoutCase> cases = {
      {"payslip 001", 0, 3, 3, 2, 1,
       {"Bulletin de Paie - du 25 Mars, 2024", "ABC SARL, Bamako", "001 DIALLO, Awa, Comptable, Categorie: C3",
        "Salaire de départ", "100 000", "6 an(s), 0 m. et 10 j.", "6 000", "Heures supplementaires à", "106 000",
        "3 816", "ITS de 102 184", "5 689", "- 9 505", "96 495", "Bamako le 25 Mars 2024.",
        "Compte Débit: 4211, Compte Crédit: 5711", "Net reçu aujourd'hui",
        "Rapport imprimé le 02/04/2024 à 10:00:00 par ADMIN", "ventes@wrenware.example", "page 1 / 2"}},
      {"payslip 002", 0, 3, 3, 2, 2,
       {"Bulletin de Paie - du 25 Mars, 2024", "002 KEITA, Moussa", "(arrondi en ajoutant 3 f CFA)", "20 000",
        "278 550", "Compte Débit: 4212", "page 2 / 2"}},
      {"ITS/INPS, preliminary", 1, 4, 4, 1, 0,
       {"Preliminaire* Rapport ITS/INPS le mois de Avril 2024", "Base INPS", "Réd.",
        "*Le mois de Avril n'est pas encore bouclé.", "page 1 / 1"}},
      {"ITS/INPS", 1, 3, 3, 1, 0,
       {"Rapport ITS/INPS le mois de Mars 2024", "(Monnaie = f CFA)", "No.", "Nom", "Base INPS", "INPS", "Tax Lgm.",
        "Non-tax.", "Base ITS", "ITS", "Réd.", "P001", "DIALLO, Awa", "P002", "KEITA, Moussa", "Expatrié", "Total",
        "106 000", "23 320", "1 060", "20 000", "357 184", "47 142",
        "Données de 0 salarié(s) temporaire(s) et 2 salarié(s) permanent(s) imprimés.", "Mars", "Cotisations INPS",
        "Total INPS", "23 320", "No. d'INPS d'employeur:", "No. d'ITS d'employeur:", "page 1 / 1"}},
      {"voucher", 3, 3, 3, 1, 0,
       {"Piece de salaire le mois de Mars 2024", "Texte", "Compte", "Dept", "Projet", "Débit", "Crédit",
        "Salaire DIALLO, Awa", "4211", "96 495", "Salaires chargés", "6611", "10", "PRJA", "316 365",
        "Contribution salaire KEITA, Moussa", "80 000", "Total", "446 567", "446 567", "Difference: 0"}},
      {"gross/net", 5, 3, 3, 1, 0,
       {"Rapport Brut / Net le mois de Mars 2024", "Coût total", "(hrs.supp.)", "Sal. brut", "ITS", "Salaire net",
        "Av. nature", "P001", "125 504", "106 000", "5 689", "96 495", "Total",
        "Données de 1 salarié(s) temporaire(s) et 2 salarié(s) permanent(s) imprimés."}},
  };
  ScratchFolder folder;
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingPrompts prompts;
    const std::string pdf = folder.File("layout.pdf");
    EXPECT_EQ(c.pages, payroll::WriteReportPdf(SampleReport(c.type, c.first, c.last), pdf, prompts));
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_EQ(c.pages, PdfPages(pdf));
    EXPECT_TRUE(InOrder(PdfText(pdf, c.page), c.inOrder));
  }
}

// The payslip's title is on every page once; the child with the overtime
// lines is there only when the company uses overtime.
TEST(ReportLayouts, PayslipPagesAndOvertimeChild) {
  ScratchFolder folder;
  RecordingPrompts prompts;
  const std::string pdf = folder.File("p.pdf");
  ASSERT_EQ(2, payroll::WriteReportPdf(SampleReport(0, 3), pdf, prompts));
  const std::string all = PdfText(pdf);
  size_t titles = 0;
  for (size_t at = all.find("Bulletin de Paie - du 25 Mars, 2024"); at != std::string::npos;
       at = all.find("Bulletin de Paie - du 25 Mars, 2024", at + 1))
    ++titles;
  EXPECT_EQ(2u, titles);
  EXPECT_EQ(std::string::npos, all.find("TRAORE"));  // worker 003 is not paid in March
  EXPECT_NE(std::string::npos, all.find("Heures supplementaires à"));

  ASSERT_EQ(2, payroll::WriteReportPdf(SampleReport(0, 3, 3, "", "open.Overtime=1", "open.Overtime=0"), pdf, prompts));
  const std::string without = PdfText(pdf);
  EXPECT_EQ(std::string::npos, without.find("Heures supplementaires à"));
  EXPECT_TRUE(InOrder(without, {"Salaire de départ", "106 000", "96 495", "page 1 / 2", "278 550", "page 2 / 2"}));
  EXPECT_TRUE(prompts.shown.empty());
}

}  // namespace

namespace {

using namespace report_test;

// The file is replaced only by a complete PDF: a write that cannot happen
// leaves the old file as it was and says so once.
TEST(ReportPdfFile, FailedWriteLeavesTheOldFile) {
  ScratchFolder folder;
  const std::string pdf = folder.File("kept.pdf");
  { std::ofstream(pdf) << "old report"; }
  // FILE.tmp cannot be created: a folder of that name holds a file.
  std::filesystem::create_directories(pdf + ".tmp");
  { std::ofstream(pdf + ".tmp/inside") << "x"; }
  RecordingPrompts prompts;
  EXPECT_EQ(0, payroll::WriteReportPdf(SampleReport(0, 3), pdf, prompts));
  EXPECT_EQ(std::vector<std::string>{"Cannot write to file " + pdf}, prompts.shown);
  EXPECT_EQ("old report", ReadFile(pdf));

  prompts.shown.clear();
  const std::string missing = folder.File("no-such-folder/r.pdf");
  EXPECT_EQ(0, payroll::WriteReportPdf(SampleReport(1, 3), missing, prompts));
  EXPECT_EQ(std::vector<std::string>{"Cannot write to file " + missing}, prompts.shown);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// A successful write replaces the old file and leaves no temporary behind.
TEST(ReportPdfFile, ReplacesTheOldFileWhole) {
  ScratchFolder folder;
  const std::string pdf = folder.File("r.pdf");
  { std::ofstream(pdf) << "old report"; }
  RecordingPrompts prompts;
  ASSERT_EQ(1, payroll::WriteReportPdf(SampleReport(5, 3), pdf, prompts));
  EXPECT_EQ("%PDF-", ReadFile(pdf).substr(0, 5));
  EXPECT_FALSE(std::filesystem::exists(pdf + ".tmp"));

  // Without a file named the report's own file name is written.
  payroll::ReportDocument d;
  d.ReportFileName = folder.File("own.pdf");
  d.PrepareReport("Nom propre", true, true, prompts);
  EXPECT_EQ(1, payroll::WriteReportPdf(d, "", 45000, prompts));
  EXPECT_EQ("%PDF-", ReadFile(folder.File("own.pdf")).substr(0, 5));
  EXPECT_TRUE(prompts.shown.empty());
}

// Two runs give the same bytes: the creation date is the company's clock,
// and the title is the report's name.
TEST(ReportPdfFile, ReproducibleWithTheReportsClockAndName) {
  const struct {
    int type;
    const char* title;
  } cases[] = {{0, "Bulletins de paie"}, {1, "Rapport ITS et INPS"}, {3, "Pièce de salaire"}, {5, "Rapport Net Brut"}};
  ScratchFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    RecordingPrompts prompts;
    ASSERT_GT(payroll::WriteReportPdf(SampleReport(c.type, 3), folder.File("a.pdf"), prompts), 0);
    ASSERT_GT(payroll::WriteReportPdf(SampleReport(c.type, 3), folder.File("b.pdf"), prompts), 0);
    const std::string a = ReadFile(folder.File("a.pdf"));
    EXPECT_TRUE(a == ReadFile(folder.File("b.pdf")));
    EXPECT_NE(std::string::npos, a.find("/CreationDate (D:20240402100000)"));
    const std::string info = Shell("pdfinfo -isodates '" + folder.File("a.pdf") + "' 2>&1");
    EXPECT_NE(std::string::npos, info.find(std::string("Title:           ") + c.title)) << info;
    EXPECT_NE(std::string::npos, info.find("CreationDate:    2024-04-02T10:00:00")) << info;
    EXPECT_NE(std::string::npos, info.find("Encrypted:       no")) << info;
    EXPECT_EQ(std::string::npos, info.find("Syntax")) << info;  // no repaired cross references
  }
}

// After the date changes length every cross-reference entry still points
// at its object, and startxref at the table.
TEST(ReportPdfFile, CreationDateKeepsTheCrossReferences) {
  ScratchFolder folder;
  RecordingPrompts prompts;
  ASSERT_EQ(1, payroll::WriteReportPdf(SampleReport(3, 3), folder.File("v.pdf"), prompts));
  std::string pdf = ReadFile(folder.File("v.pdf"));
  ASSERT_TRUE(payroll::SetPdfCreationDate(pdf, 45000.5));  // 2023-03-15 12:00, same length
  ASSERT_TRUE(payroll::SetPdfCreationDate(pdf, 2.25));     // 1900-01-01 06:00
  EXPECT_NE(std::string::npos, pdf.find("/CreationDate (D:19000101060000)"));
  const size_t startxref = pdf.rfind("startxref");
  const size_t xref = std::stoul(pdf.substr(startxref + 10));
  ASSERT_EQ("xref", pdf.substr(xref, 4));
  size_t at = pdf.find('\n', pdf.find('\n', xref) + 1) + 1;  // past "xref" and "0 N"
  int objects = 0;
  for (int number = 0; pdf.compare(at, 7, "trailer") != 0; ++number, at += 20) {
    if (pdf[at + 17] != 'n') continue;
    const size_t offset = std::stoul(pdf.substr(at, 10));
    EXPECT_EQ(std::to_string(number) + " 0 obj", pdf.substr(offset, std::to_string(number).size() + 6));
    ++objects;
  }
  EXPECT_GT(objects, 5);

  // Not the writer's layout: left as it is.
  std::string other = "%PDF-1.4\n1 0 obj\n<< /CreationDate (D:2020) >>\nendobj\n";
  const std::string before = other;
  EXPECT_FALSE(payroll::SetPdfCreationDate(other, 45000));
  EXPECT_EQ(before, other);
  EXPECT_FALSE(payroll::SetPdfCreationDate(pdf, -1e12));  // no date
}

}  // namespace
