// Twelve months of pay of a generated company: every worker's year loaded
// from its record, each month's seniority and computation, the year stored
// back, as the year transfer and the reports walk a company.
//
//   bench_payroll [--quick] [--workers N]
//
// Prints workers=N months=12 cpu_s=X digest=HEX; the digest covers every
// computed amount, so a change of result shows as a change of digest.  The
// workers are generated from a fixed seed.  --quick runs 200 workers and
// checks the digest against a second computation of the same company.
#include "foundation/datetime.h"
#include "payroll/core/payroll_data.h"
#include "payroll/core/records.h"
#include "payroll/core/salary.h"
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

// Drops the message text and only counts, so errors raised while computing print nothing among the
// benchmark's output.
class SilentPrompts : public payroll::Prompts {
 public:
  void ShowError(const std::string&) override { ++shown; }
  int shown = 0;
};

// All values come from one generator in sequence, and some draws happen only under a condition.
// Adding, removing or moving a draw therefore changes the values after it, and with them the
// digest.
std::vector<payroll::Record> GenerateWorkers(int count) {
  std::mt19937_64 random(20240402);
  std::vector<payroll::Record> workers;
  workers.reserve(count);
  for (int i = 0; i < count; ++i) {
    payroll::Record record(payroll::WorkerTable());
    // Loading from the new, still empty record supplies the starting value of each field that is
    // not set below.
    payroll::WorkerYear w = payroll::LoadWorkerYear(record);
    w.NoSocSec = random() % 20 == 0;
    // Start years run from 1990 to 2023, and days stop at 28 so that the date exists in every
    // month.
    w.StartedDate = qr::EncodeDate(1990 + static_cast<int>(random() % 34), 1 + static_cast<int>(random() % 12),
                                   1 + static_cast<int>(random() % 28));
    // One worker in four gets a holiday month from 1 to 12; 0 stands for none, and then the second
    // draw is not made.
    w.ThisHolidayMonth = random() % 4 == 0 ? 1 + static_cast<int>(random() % 12) : 0;
    w.LastHolidayMonth = 1 + static_cast<int>(random() % 12);
    w.LastHolidayYear = 2023;
    // From 50000 to 999000 in steps of 1000, drawn once per worker and used for all twelve months.
    const double base = 50000 + static_cast<double>(random() % 950) * 1000;
    for (int m = 0; m < 12; ++m) {
      w.Permanent[m] = random() % 10 != 0;
      w.BaseSalary[m] = base;
      w.BrutSalaryLastYear[m] = base * 1.05;
      w.HourlyFee[m] = static_cast<float>(base / 173.33);
      // One of the four overtime slots, picked at random, gets 0 to 11 hours; the other three keep
      // their loaded values.
      w.OverHours[m][random() % 4] = static_cast<float>(random() % 12);
      w.TaxCat[m] = static_cast<float>(2.5 * (random() % 8));
      w.AddSal[m] = static_cast<double>(random() % 3) * 5000;
      w.IndSalTax[m] = static_cast<double>(random() % 2) * 10000;
      w.Advances[m] = static_cast<double>(random() % 5) * 1000;
      // About one month in ten is not permanent and gets hours, days and a daily fee; permanent
      // months keep what was loaded.
      if (!w.Permanent[m]) {
        w.Hours[m] = static_cast<float>(random() % 160);
        w.Days[m] = static_cast<float>(random() % 5);
        w.DailyFee[m] = 3000;
      }
    }
    payroll::StoreWorkerYear(w, record);
    workers.push_back(std::move(record));
  }
  return workers;
}

// 64-bit FNV-1a over raw bytes. Passing the previous result as hash chains several blocks into one
// digest, so their order counts, and a difference in the last bit of a double changes it.
uint64_t Fnv(uint64_t hash, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ULL;
  return hash;
}

// Stores the computed year back into the records it was given, so a second call on the same vector
// would start from results, not from the generated input.
uint64_t ComputeYear(std::vector<payroll::Record>& workers) {
  payroll::CompanyRates company;
  company.Code = "GEN";
  company.SocSecTot = 22;
  company.SocContrib = 3.6f;
  company.LogTax = 1;
  company.RoundNet = 5;
  company.UseHolidayFormula = true;
  company.OverHour = {1.1f, 1.35f, 1.5f, 2.0f};
  company.PaymentDate = 25;
  const payroll::PayPeriod period{2024, 0};
  SilentPrompts prompts;
  uint64_t digest = 0xcbf29ce484222325ULL;
  for (payroll::Record& record : workers) {
    payroll::WorkerYear w = payroll::LoadWorkerYear(record);
    // Months count from 1 in these calls, while GenerateWorkers fills the arrays from index 0.
    // Both calls work on the same w.
    for (int m = 1; m <= 12; ++m) {
      payroll::ComputeSeniority(w, period.Year, m, company.PaymentDate, prompts);
      payroll::Recalculate(w, m, company, period);
    }
    payroll::StoreWorkerYear(w, record);
    digest = Fnv(digest, w.NetSalary, sizeof w.NetSalary);
    digest = Fnv(digest, w.Tax, sizeof w.Tax);
    digest = Fnv(digest, w.RealCost, sizeof w.RealCost);
    digest = Fnv(digest, w.BaseSalary, sizeof w.BaseSalary);
  }
  return digest;
}

// Processor time of the whole process, not wall time; only the difference of two readings is used.
double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  long workers = 10000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
      // The later option wins: "--quick --workers 50" checks 50 workers, while "--workers 50
      // --quick" goes back to 200.
      workers = 200;
    } else if (std::strcmp(argv[i], "--workers") == 0 && i + 1 < argc) {
      // Text that is not a number yields 0, which the range check refuses. The upper limit also
      // keeps the later cast to int in range.
      workers = std::strtol(argv[++i], nullptr, 10);
      if (workers < 1 || workers > 10000000) {
        std::fprintf(stderr, "bench_payroll: --workers takes 1 to 10000000\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: bench_payroll [--quick] [--workers N]\n");
      return 2;
    }
  }
  std::vector<payroll::Record> company = GenerateWorkers(static_cast<int>(workers));
  // The copy has to be taken before the first ComputeYear overwrites company.
  std::vector<payroll::Record> again = quick ? company : std::vector<payroll::Record>();
  const double start = CpuSeconds();
  const uint64_t digest = ComputeYear(company);
  const double cpu = CpuSeconds() - start;
  std::printf("workers=%ld months=12 cpu_s=%.3f digest=%016" PRIX64 "\n", workers, cpu, digest);
  // The second computation runs after the clock was read, so cpu_s covers one pass even with
  // --quick.
  if (quick && ComputeYear(again) != digest) {
    std::fprintf(stderr, "bench_payroll: the same company computed twice gave two digests\n");
    return 1;
  }
  return 0;
}
