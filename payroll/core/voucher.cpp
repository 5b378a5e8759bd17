/*
 * Turns a month's stored salaries into accounting lines and writes them as a CSV file.
 * ExportSalaryVoucher checks the lock, BuildSalaryVoucher walks the workers and posts through
 * AddVoucherLine, and VoucherCsvLines formats the sorted result. Each posting to another account
 * has a counter-posting of the same amount on the worker's salary account, so a finished voucher
 * sums to zero apart from floating-point rounding.
 */
#include "payroll/core/voucher.h"

#include "framework/vxUtils.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllWideString.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <tuple>

namespace payroll {

namespace {

// Bytes outside A to Z stay as they are, so accented letters keep their case and sort by byte
// value.
std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

auto Key(const VoucherLine& l) { return std::tie(l.Account, l.Dim[0], l.Dim[1], l.Dim[2], l.Dim[3]); }

bool MissingAccount(int64_t account) { return account == 0 || account == kEmptyNumber; }

}  // namespace

void SalaryVoucher::AddVoucherLine(const std::string& text, int32_t account, int32_t dim0, int32_t dim1, int32_t dim2,
                                   int32_t dim3, double amount) {
  VoucherLine line{text, account, {dim0, dim1, dim2, dim3}, amount};
  for (VoucherLine& existing : lines_) {
    // Text is part of the match though not of the sort key, so two texts on one account stay
    // separate lines.
    if (Key(existing) == Key(line) && existing.Text == text) {
      existing.Sum += amount;
      return;
    }
  }
  lines_.push_back(std::move(line));
}

std::vector<VoucherLine> SalaryVoucher::Lines() const {
  std::vector<VoucherLine> sorted = lines_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const VoucherLine& a, const VoucherLine& b) { return Key(a) < Key(b); });
  return sorted;
}

// Works on joined lines, so opposite amounts net out first: +100 and -300 on one line count as a
// debit of 200 and no credit.
double SalaryVoucher::Debit() const {
  double total = 0;
  for (const VoucherLine& l : lines_)
    if (l.Sum < 0) total -= l.Sum;
  return total;
}

double SalaryVoucher::Credit() const {
  double total = 0;
  for (const VoucherLine& l : lines_)
    if (l.Sum >= 0) total += l.Sum;
  return total;
}

// ByNumber adds no sort because the source already lists workers by reference. The pointers lead
// into the source, which must outlive them.
std::vector<const Record*> WorkersInOrder(const Source& source, WorkerOrder order) {
  std::vector<const Record*> workers;
  for (size_t i = 0; i < source.WorkerCount(); ++i) workers.push_back(&source.Worker(i));
  if (order == WorkerOrder::ByName)
    std::stable_sort(workers.begin(), workers.end(), [](const Record* a, const Record* b) {
      return std::make_pair(AsciiLower(a->GetString("FamilyName")), AsciiLower(a->GetString("ForeName"))) <
             std::make_pair(AsciiLower(b->GetString("FamilyName")), AsciiLower(b->GetString("ForeName")));
    });
  return workers;
}

std::string WorkerName(const Record& worker) {
  const std::string family = TextOf(worker, "FamilyName");
  return family.empty() ? TextOf(worker, "ForeName") : family + ", " + TextOf(worker, "ForeName");
}

SalaryVoucher BuildSalaryVoucher(const Source& source, int month, WorkerOrder order, Prompts& prompts) {
  if (month < 1 || month > 12) {
    prompts.ShowError("Erreur au numèro du mois...");
    throw qr::EAbort("Operation aborted");
  }
  const int i = month - 1;
  const Record& company = source.Company();
  const int32_t socSecAccount = static_cast<int32_t>(company.GetInt("SocSecAccountNo"));
  const int32_t taxAccount = static_cast<int32_t>(company.GetInt("TaxAccountNo"));
  const int32_t logTaxAccount = static_cast<int32_t>(company.GetInt("LogTaxAccountNo"));
  SalaryVoucher voucher;
  for (const Record* record : WorkersInOrder(source, order)) {
    const WorkerYear w = LoadWorkerYear(*record);
    // Skipped before the account check, so a worker unpaid this month needs no accounts.
    if (w.NetSalary[i] == 0) continue;
    const std::string name = WorkerName(*record);
    if (MissingAccount(w.OwnAccount) || MissingAccount(w.SalaryAccount[i])) {
      prompts.ShowError("Le Compte Personel ou le Compte de Salaire\rpour " + name + "\r" + "manque pour le mois de " +
                        MonthName(month) + ".");
      throw qr::EAbort("Operation aborted");
    }
    auto salary = [&](const std::string& text, double amount) {
      voucher.AddVoucherLine(text, w.SalaryAccount[i], w.SalaryDim0[i], w.SalaryDim1[i], w.SalaryDim2[i],
                             w.SalaryDim3[i], amount);
    };
    // Debits a contribution account with a rounded percentage of the real cost and credits the
    // salary account by the same amount: 2.5 percent of 200000 posts -5000 and +5000.
    auto share = [&](float percent, int32_t account, int32_t d0, int32_t d1, int32_t d2, int32_t d3) {
      if (!(percent > 0) || account == kEmptyNumber) return;
      const double part = vx::RoundToDigits(0, w.RealCost[i] * percent / 100);
      voucher.AddVoucherLine("Contribution salaire " + name, account, d0, d1, d2, d3, -part);
      salary("Salaires chargés", part);
    };
    share(w.ContribPerC[i], w.ContribAccount[i], w.ContribDim0[i], w.ContribDim1[i], w.ContribDim2[i], w.ContribDim3[i]);
    share(w.Contrib2PerC[i], w.Contrib2Account[i], w.Contrib2Dim0[i], w.Contrib2Dim1[i], w.Contrib2Dim2[i],
          w.Contrib2Dim3[i]);
    // The salary postings share text, account and dimensions, so they join into one line. Without
    // contributions, net 80, social security 5, tax 10 and housing tax 5 make it -100, against
    // credits of 5, 10, 5 and 80.
    salary("Salaires chargés", -w.NetSalary[i]);
    const int32_t none = kEmptyNumber;
    voucher.AddVoucherLine("INPS chargée", socSecAccount, none, none, none, none, w.SocSec[i]);
    salary("Salaires chargés", -w.SocSec[i]);
    voucher.AddVoucherLine("ITS chargée", taxAccount, none, none, none, none, w.Tax[i]);
    salary("Salaires chargés", -w.Tax[i]);
    voucher.AddVoucherLine("Taxe de logement chargée", logTaxAccount, none, none, none, none, w.LogTax[i]);
    salary("Salaires chargés", -w.LogTax[i]);
    voucher.AddVoucherLine("Salaire " + name, w.OwnAccount, none, none, none, none, w.NetSalary[i]);
  }
  return voucher;
}

std::vector<std::string> VoucherCsvLines(const SalaryVoucher& voucher, const OpenCompany& open) {
  const vx::UtilsSettings& numbers = NumberSettings();
  auto amount = [&](double v) { return vx::CleanNumberString(vx::FormatAmountTrimmed(std::fabs(v), numbers), numbers); };
  std::vector<std::string> out = {";;;;;;;;"};
  for (const VoucherLine& l : voucher.Lines()) {
    std::string text = l.Text;
    std::replace(text.begin(), text.end(), ';', ',');
    // The conversion reads UTF-8, so the accented literals in this file must be compiled as UTF-8
    // too.
    std::string line = qr::qrWideStringToString(qr::qrUtf8ToWide(text), 1252) + ";" + FormatAccount(l.Account) + ";";
    for (int d = 0; d < 4; ++d) {
      if (d < open.Dims) line += FormatDimension(l.Dim[d], open.DimText[d]);
      line += ";";
    }
    // The amount is unsigned; its column carries the sign. A sum of -100 fills the debit and
    // leaves the credit empty, and 0 counts as credit.
    line += l.Sum >= 0 ? ";" + amount(l.Sum) : amount(l.Sum) + ";";
    out.push_back(std::move(line));
  }
  return out;
}

bool ExportSalaryVoucher(const Source& source, int month, WorkerOrder order, const std::string& path,
                         Prompts& prompts) {
  // With LockedUntil at 3, months 1 to 3 pass and 4 is refused. A month below 1 can get through
  // here and is then stopped by BuildSalaryVoucher with EAbort.
  if (month > LoadMonthState(source.Company()).LockedUntil) {
    prompts.ShowError("Il faut boucler ce mois d'abord!!");
    return false;
  }
  // The whole voucher first: a worker without accounts stops before the
  // file is touched.
  const std::vector<std::string> lines = VoucherCsvLines(BuildSalaryVoucher(source, month, order, prompts), source.Open());
  const std::string temporary = path + ".tmp";
  {
    // Binary mode, because the lines end in an explicit CR LF that Windows text mode would expand
    // again.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) out << line << "\r\n";
    // Flushed before the test so that a failed write, such as on a full disk, shows up before the
    // rename.
    out.flush();
    if (!out) {
      out.close();
      std::remove(temporary.c_str());
      prompts.ShowError("Cannot write to file " + path);
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    prompts.ShowError("Cannot write to file " + path);
    return false;
  }
  return true;
}

}  // namespace payroll
