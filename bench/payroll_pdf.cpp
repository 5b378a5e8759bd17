// The payslips of a generated company drawn into one PDF file: content
// built from the computed months, pages laid out and drawn, the file
// written.
//
//   bench_payroll_pdf [--quick] [--workers N] [--out FILE]
//
// Prints payslips=N pages=P seconds=S bytes=B: S is the wall time from the
// content to the written file (the month's computation is not counted).
// The workers are generated from a fixed seed, every one paid in March.
// --quick draws 20 payslips and fails unless each has its page.
#include "payroll/core/reports.h"
#include "payroll/fixture/fixture.h"
#include "payroll/report/report_pdf.h"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

namespace {

// One object serves parsing, building and writing. Each error goes to stderr at once, and main
// turns a nonzero count into exit code 1.
class CountingPrompts : public payroll::Prompts {
 public:
  void ShowError(const std::string& text) override {
    std::fprintf(stderr, "%s\n", text.c_str());
    ++shown;
  }
  int shown = 0;
};

// Returns the fixture as key=value lines: the company's settings first, then a block of lines per
// worker. Month 3 has to agree in three places: open.Compute=3-3 here, the [3] keys of each
// worker, and the months of the request in main.
std::string GenerateCompany(int workers) {
  static const char* const names[] = {"DIALLO", "KEITA", "TRAORE", "COULIBALY", "SANGARE", "TOURE", "CISSE", "DEMBELE"};
  static const char* const forenames[] = {"Awa", "Moussa", "Ali", "Fatoumata", "Ibrahim", "Mariam", "Oumar", "Aminata"};
  std::mt19937 random(20240402);
  std::string text =
      "open.Code=GEN\nopen.Name=GEN SARL\nopen.Office=Bamako\nopen.Year=2024\nopen.Overtime=1\nopen.User=ADMIN\n"
      "open.Now=2024-04-02T10:00:00\nopen.Compute=3-3\ncompany.ZipCity=Bamako\ncompany.SocSec1=2\ncompany.SocSec2=8\n"
      "company.SocSec3=7\ncompany.SocSec4=2\ncompany.SocSec5=1\ncompany.SocSec6=2\ncompany.SocSecTot=22\n"
      "company.SocContrib=3.6\ncompany.LogTax=1\ncompany.OverHour1=1.1\ncompany.OverHour2=1.35\n"
      "company.OverHour3=1.5\ncompany.OverHour4=2\ncompany.RoundNet=5\ncompany.PaymentDate=25\n"
      "company.LockedUntil=3\ncompany.CashAccount=5711\ncompany.SocSecAccountNo=4311\ncompany.TaxAccountNo=4471\n"
      "company.LogTaxAccountNo=4472\n";
  for (int i = 1; i <= workers; ++i) {
    char ref[16];
    // Zero-padded to five digits, so worker 7 gets the keys under worker.00007.
    std::snprintf(ref, sizeof ref, "%05d", i);
    const std::string w = std::string("worker.") + ref + ".";
    text += w + "FamilyName=" + names[random() % 8] + "\n" + w + "ForeName=" + forenames[random() % 8] + "\n";
    text += w + "WorkType=Agent\n" + w + "Category=C" + std::to_string(1 + random() % 5) + "\n";
    // The fixed "0" and "1" keep month and day at two digits: months 01 to 09, days 10 to 19,
    // years 1995 to 2022. Draws of 5, 3 and 7 give 2000-04-17.
    text += w + "StartedDate=" + std::to_string(1995 + random() % 28) + "-0" + std::to_string(1 + random() % 9) + "-1" +
            std::to_string(random() % 10) + "\n";
    // Account numbers run from 4200 to 4299 and repeat after 100 workers.
    text += w + "Permanent=1\n" + w + "OwnAccount=" + std::to_string(4200 + i % 100) + "\n";
    text += w + "BaseSalary[3]=" + std::to_string(50000 + (random() % 950) * 1000) + "\n";
    text += w + "SalaryAccount[3]=6611\n";
    // About one worker in three gets an overtime line and one in four an advance line. The amount
    // is drawn only then and may be 0.
    if (random() % 3 == 0) text += w + "OverHours[3][1]=" + std::to_string(random() % 12) + "\n";
    if (random() % 4 == 0) text += w + "Advances[3]=" + std::to_string((random() % 5) * 1000) + "\n";
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int workers = 1000;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--quick")) {
      quick = true;
      workers = 20;
    } else if (!std::strcmp(argv[i], "--workers") && i + 1 < argc) {
      // atoi gives 0 for text that is not a number; the check after the loop raises that, and
      // negative counts, to one worker.
      workers = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--out") && i + 1 < argc) {
      out = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_payroll_pdf [--quick] [--workers N] [--out FILE]\n");
      return 2;
    }
  }
  if (workers < 1) workers = 1;
  // Must be read before out receives a temporary name, since it decides whether the file is
  // deleted at the end.
  const bool keep = !out.empty();
  // The process id in the name keeps benchmarks running at the same time from writing to the same
  // file.
  if (!keep) out = (std::filesystem::temp_directory_path() / ("bench_payroll_pdf_" + std::to_string(::getpid()) + ".pdf")).string();
  CountingPrompts prompts;
  // Generating and parsing the company, like the report application's setup below, happens before
  // the clock starts.
  auto source = payroll::ParseFixture("generated", GenerateCompany(workers), prompts);
  payroll::EnsureReportApplication();
  payroll::ReportRequest request;
  request.Type = 0;
  request.FirstMonth = request.LastMonth = 3;
  const auto start = std::chrono::steady_clock::now();
  const payroll::ReportContent content = payroll::BuildReport(*source, request, prompts);
  const int pages = payroll::WriteReportPdf(content, out, prompts);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code error;
  // With the error_code form a missing file does not throw; bytes is then printed as 0 instead of
  // the error value that file_size returns.
  const auto bytes = std::filesystem::file_size(out, error);
  std::printf("payslips=%zu pages=%d seconds=%.2f bytes=%llu\n", content.Bands.size(), pages, seconds,
              error ? 0ULL : static_cast<unsigned long long>(bytes));
  // Reuses error, so it must come after the line above has tested it for the size. A failed
  // removal does not affect the exit code.
  if (!keep) std::filesystem::remove(out, error);
  // Any reported error or an empty PDF fails every run. Only --quick also demands one page per
  // band: 20 payslips must give exactly 20 pages.
  if (prompts.shown != 0 || pages == 0 || (quick && pages != static_cast<int>(content.Bands.size()))) return 1;
  return 0;
}
