// payroll-its, payroll-calc, payroll-gross-from-net, payroll-util: the
// payroll's arithmetic and texts over a fixture company.
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/rule_cursor.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrsdTypes.h"
#include "framework/vxPrompts.h"
#include "framework/vxUtils.h"
#include "payroll/core/company_session.h"
#include "payroll/core/payroll_data.h"
#include "payroll/core/reports.h"
#include "payroll/core/salary.h"
#include "payroll/core/table_defs.h"
#include "payroll/core/voucher.h"
#include "payroll/fixture/fixture.h"
#include "payroll_company.h"
#include "qrtool.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#if defined(QR_SANITIZED)
// The leak checker reads these from the program when it starts, before the
// PDF writer module is loaded: the module's own copies would come too late.
// The font configuration library under Qt keeps what it reads for the life
// of the process (nobody calls its clean-up): not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
// Without this the leak checker prints its suppression counts at exit, into
// the output that callers of qrtool compare.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace qrtool {
namespace {

// Messages of the payroll go to stderr, one line each, a carriage return
// written as \r.
class StderrPrompts : public payroll::Prompts {
 public:
  // Only prints and returns; a caller learns of a failure through an exception or a result.
  void ShowError(const std::string& text) override {
    std::fprintf(stderr, "%s\n", EscapeOneLine(text).c_str());
  }
};

// The framework's dialogs as their bare text on stderr, one line each;
// counts what was shown.
class StderrDialogs : public vx::UserPrompts {
 public:
  // Installs itself for as long as it lives and keeps the prompts that were set before. Objects of
  // this kind must be destroyed in the reverse order of their creation, or an older one would be
  // put back too early.
  StderrDialogs() : previous_(vx::SetUserPrompts(this)) {}
  ~StderrDialogs() override { vx::SetUserPrompts(previous_); }
  // A copy would put the previous prompts back a second time when destroyed.
  StderrDialogs(const StderrDialogs&) = delete;
  StderrDialogs& operator=(const StderrDialogs&) = delete;
  // Reports that no folder was chosen and leaves the path as it was; nothing is printed or
  // counted.
  bool ChooseFolder(const std::string&, std::string&) override { return false; }
  // PayrollDict reads this after building its dictionary: any dialog turns the exit status into 1.
  int shown = 0;

 protected:
  void Show(Kind, const std::string& text, int) override {
    ++shown;
    std::fprintf(stderr, "%s\n", EscapeOneLine(text).c_str());
  }
  // A question is printed and counted like a message and answered with no, so nothing waits for
  // input.
  bool Confirm(const std::string& text, int) override {
    Show(Kind::Message, text, 0);
    return false;
  }

 private:
  // Not owned: it must outlive this object, which hands it back in the destructor.
  vx::UserPrompts* previous_;
};

// Amounts print as whole numbers when whole, else with two decimals.
std::string Amount(double v) {
  char buffer[64];
  if (v == 0) v = 0;  // no "-0"
  // 100000 prints as 100000 and 1234.5 as 1234.50. Infinity and NaN fail the first test and take
  // the second format, as do whole numbers from 1e17 up.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e17)
    std::snprintf(buffer, sizeof buffer, "%.0f", v);
  else
    std::snprintf(buffer, sizeof buffer, "%.2f", v);
  return buffer;
}

// Accepts the text only if strtod uses all of it, so 12abc is refused while 1e3 gives 1000. The
// value may be written even when the result is false, so callers must test the result first.
bool ParseNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // The finite test rejects inf, nan and numbers too large for a double. The letters x and p are
  // excluded because strtod would also take hexadecimal numbers such as 0x1p3.
  return end == text.c_str() + text.size() && std::isfinite(value) && text.find_first_of("xXpP") == std::string::npos;
}

// Options of the ITS commands; the one positional argument is left in `rest`.
struct ItsOptions {
  // -1 means not given; accepted years start at 1.
  long long year = -1;
  double reduction = 0, benefits = 0;
  std::vector<std::string> rest;
};

// Returns 0 when the options are complete, otherwise the status its caller must return at once.
// benefits tells whether the command knows --benefits; without it that word is refused as an
// unknown option.
int ReadItsOptions(const char* name, const Args& a, bool benefits, ItsOptions& o) {
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& w = a[i];
    const bool hasValue = i + 1 < a.size();
    if (w == "--year") {
      // The index moves on as the value is read, so a value is never looked at as an option. This
      // is how --red -5 works.
      if (!hasValue || !ParseIntIn(a[++i], 1, 9999, o.year))
        return BadArgument(name, "--year takes a year from 1 to 9999");
    } else if (w == "--red") {
      if (!hasValue || !ParseNumber(a[++i], o.reduction) || o.reduction < -1000 || o.reduction > 1000)
        return BadArgument(name, "--red takes a reduction in percent");
    } else if (benefits && w == "--benefits") {
      if (!hasValue || !ParseNumber(a[++i], o.benefits) || std::fabs(o.benefits) > 1e15)
        return BadArgument(name, "--benefits takes an amount");
    } else if (w.size() > 1 && w[0] == '-' && !(w[1] >= '0' && w[1] <= '9') && w[1] != '.') {
      // A minus followed by a digit or a point is a negative amount, so -250 and -.5 are
      // positional, and so is a single minus. Other words starting with a minus are unknown
      // options.
      return BadArgument(name, "unknown option " + Quoted(w));
    } else {
      o.rest.push_back(w);
    }
  }
  if (o.year < 0) return BadArgument(name, "--year is required");
  // Checked after the year, so a command line lacking both gets the message about --year.
  if (o.rest.size() != 1) return Usage(name);
  return 0;
}

int PayrollIts(const Args& a) {
  ItsOptions o;
  if (int rc = ReadItsOptions("payroll-its", a, false, o)) return rc;
  double base;
  // The amount is limited to 1e15 either way before it goes into the calculation.
  if (!ParseNumber(o.rest[0], base) || std::fabs(base) > 1e15)
    return BadArgument("payroll-its", "BASE " + Quoted(o.rest[0]) + " is not an amount");
  const payroll::ItsDetail d = payroll::ComputeIts(static_cast<int>(o.year), static_cast<float>(o.reduction), base);
  std::printf("scale=%d annual=%s brackets=%s reduced=%s its=%s\n", d.Scale, Amount(d.Annual).c_str(),
              Amount(d.Brackets).c_str(), Amount(d.Reduced).c_str(), Amount(d.Its).c_str());
  return 0;
}

// Searches the gross for a wanted net, then computes the tax again from that gross, so the printed
// figures belong together.
int PayrollGrossFromNet(const Args& a) {
  ItsOptions o;
  if (int rc = ReadItsOptions("payroll-gross-from-net", a, true, o)) return rc;
  double net;
  if (!ParseNumber(o.rest[0], net) || std::fabs(net) > 1e15)
    return BadArgument("payroll-gross-from-net", "NET " + Quoted(o.rest[0]) + " is not an amount");
  const int year = static_cast<int>(o.year);
  const float reduction = static_cast<float>(o.reduction);
  try {
    const double gross = payroll::GrossFromNet(year, net, o.benefits, reduction);
    // The tax base is 85 percent of the gross plus half of the benefits: a gross of 200000 with
    // benefits of 20000 gives 170000 + 10000 = 180000.
    const double its = payroll::Its(year, reduction, 0.85 * gross + 0.5 * o.benefits);
    // The net printed is worked out from the gross found, so it can differ from the net asked for.
    std::printf("gross=%s its=%s net=%s\n", Amount(gross).c_str(), Amount(its).c_str(), Amount(gross - its).c_str());
  } catch (const qr::Exception& e) {
    return Failure("payroll-gross-from-net", e.Message());
  }
  return 0;
}

// One item of --fields (NAME, NAME[J] or OverHoursK[J]) as NAME=VALUE;
// nullopt when the item names no field or element.
std::optional<std::string> FieldText(const payroll::WorkerYear& w, const std::string& item, int month) {
  std::string name = item;
  // Without brackets the element is the month being computed, so Tax with month 3 means the same
  // as Tax[3].
  int element = month;
  const size_t bracket = name.find('[');
  if (bracket != std::string::npos) {
    // Limits the number in brackets to 1 to 25 whatever the field; the field's own length is
    // checked further down, once the field is known.
    long long j;
    if (name.back() != ']' || !ParseIntIn(name.substr(bracket + 1, name.size() - bracket - 2), 1, 25, j))
      return std::nullopt;
    element = static_cast<int>(j);
    name.resize(bracket);
  }
  int category = 0;
  // OverHours2 is split into the field OverHours and category 2. A digit outside 1 to 4 is not
  // split off, and the whole word is then looked up as a field name.
  if (name.size() == 10 && name.rfind("OverHours", 0) == 0 && name[9] >= '1' && name[9] <= '4') {
    category = name[9] - '0';
    name.resize(9);
  }
  const payroll::WorkerYearField* f = payroll::FindWorkerYearField(name.c_str());
  // A field of 48 elements must come with a category and any other field must come without one, so
  // plain OverHours is refused.
  if (!f || (f->Count == 48) != (category != 0)) return std::nullopt;
  int index = 0;
  // Twelve months of four categories, stored month by month: OverHours2[3] is (3 - 1) * 4 + 2 - 1
  // = 9.
  if (f->Count == 48) index = (element - 1) * 4 + category - 1;
  else if (f->Count > 1) index = element - 1;
  // In the 48-element field the element is a month, so it ends at 12 there. Elsewhere the limit is
  // the field's own count.
  const int limit = f->Count == 48 ? 12 : f->Count;
  // A field with a single value ignores the element, because the month is filled in for every item
  // without brackets.
  if (f->Count > 1 && element > limit) return std::nullopt;
  // Reads the structure through the byte offset in the field table. The types below set how many
  // bytes an element takes: 1, 2, 4 or 8.
  const uint8_t* at = reinterpret_cast<const uint8_t*>(&w) + f->Offset;
  std::string text;
  using K = payroll::WorkerYearField;
  switch (f->Type) {
    case K::Flag: text = at[index] ? "1" : "0"; break;
    case K::Byte: text = std::to_string(at[index]); break;
    case K::Word: {
      uint16_t v;
      // memcpy avoids reading through a pointer of another type, which would depend on alignment
      // and break the aliasing rules.
      std::memcpy(&v, at + 2 * index, 2);
      text = std::to_string(v);
      break;
    }
    case K::Int:
    case K::Account: {
      int32_t v;
      std::memcpy(&v, at + 4 * index, 4);
      // Only an account shows the reserved number as the word empty; a plain integer with the same
      // value prints as a number.
      text = f->Type == K::Account && v == payroll::kEmptyNumber ? "empty" : std::to_string(v);
      break;
    }
    case K::Rate: {
      float v;
      std::memcpy(&v, at + 4 * index, 4);
      text = Amount(v);
      break;
    }
    case K::Amount: {
      double v;
      std::memcpy(&v, at + 8 * index, 8);
      text = Amount(v);
      break;
    }
    case K::Date: {
      double v;
      std::memcpy(&v, at, 8);
      // A date of 0 means none and gives an empty value after the equals sign.
      text = v == 0 ? "" : FormatIsoDateTime(v, true, true);
      break;
    }
  }
  // Repeats the item as it was typed, so NetSalary[2] comes back as NetSalary[2]=... and the
  // output can be matched to the request.
  return item + "=" + text;
}

// Computes one month of one worker on a copy of the year's record and prints either the chosen
// fields or a fixed list. All arguments are checked before any company data is read.
int PayrollCalc(const Args& args) {
  const char* name = "payroll-calc";
  // A copy, because TakeCompanyArgs works on the list it is given and the loop below handles what
  // is left in it.
  Args a = args;
  CompanyArgs company;
  if (int status = 0; !TakeCompanyArgs(name, a, true, company, status)) return status;
  std::string file, ref, fields;
  long long month = 0;
  bool bonusSums = false, haveFields = false;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool hasValue = i + 1 < a.size();
    // An option that is the last word has no value, fails this test and ends up at the unknown
    // option message.
    if (a[i] == "--ref" && hasValue) ref = a[++i];
    else if (a[i] == "--month" && hasValue) {
      if (!ParseIntIn(a[++i], 1, 12, month)) return BadArgument(name, "--month takes a month from 1 to 12");
    } else if (a[i] == "--fields" && hasValue) {
      fields = a[++i];
      haveFields = true;
    } else if (a[i] == "--bonus-sums") bonusSums = true;
    else if (a[i].size() > 1 && a[i][0] == '-') return BadArgument(name, "unknown option " + Quoted(a[i]));
    else if (file.empty()) file = a[i];
    else return Usage(name);
  }
  // True when there is neither a file nor a company, and also when there are both: exactly one
  // source must be named.
  if (file.empty() == !company.given) return Usage(name);
  if (ref.empty()) return BadArgument(name, "--ref REF is required");
  if (month == 0) return BadArgument(name, "--month M is required");
  std::vector<std::string> items;
  if (haveFields) {
    // Splits at every comma, so Tax,NetSalary[2] gives two items. A comma at the end, or two
    // together, gives an empty item, which goes through the same check as the others.
    for (size_t p = 0;;) {
      const size_t comma = fields.find(',', p);
      items.push_back(fields.substr(p, comma == std::string::npos ? std::string::npos : comma - p));
      if (comma == std::string::npos) break;
      p = comma + 1;
    }
    // Checked before anything is read, so a wrong item is a usage error.
    const payroll::WorkerYear probe{};
    for (const std::string& item : items)
      if (!FieldText(probe, item, static_cast<int>(month)))
        return BadArgument(name, "--fields item " + Quoted(item) + " is no worker-year field or element");
  }
  StderrPrompts prompts;
  std::unique_ptr<payroll::FixtureSource> fixture;
  std::unique_ptr<CompanyTables> tables;
  // Points into either fixture or tables, which are declared outside the branches so that the
  // source lives until the function returns.
  payroll::Source* source = nullptr;
  if (company.given) {
    // The tables' records are read into the source: the month is computed
    // on those copies and nothing is stored.
    tables = OpenCompanyTables(company);
    if (!tables) return 1;
    source = &tables->Source();
  } else {
    std::vector<uint8_t> bytes;
    if (!ReadInputFile(file, bytes)) return 1;
    try {
      // An abort ends the command without another message here; other errors still have to be
      // printed, so the abort is caught first.
      fixture = payroll::ParseFixture(InputName(file), std::string(bytes.begin(), bytes.end()), prompts);
    } catch (const qr::EAbort&) {
      return 1;
    } catch (const qr::Exception& e) {
      std::fprintf(stderr, "%s\n", Escape(e.Message()).c_str());
      return 1;
    }
    source = fixture.get();
  }
  payroll::Record* record = source->FindWorker(ref);
  // The reference is checked only now because it can be looked up only in a loaded company.
  if (!record) return Failure(ref, "no such worker");
  const payroll::OpenCompany& open = source->Open();
  const payroll::CompanyRates rates = payroll::CompanyRatesFrom(source->Company(), open.Code);
  const payroll::MonthState state = payroll::LoadMonthState(source->Company());
  const int m = static_cast<int>(month);
  // A separate value: the steps below change w and not the record it was loaded from.
  payroll::WorkerYear w = payroll::LoadWorkerYear(*record);
  try {
    // Seniority is settled first and the month is recalculated last, so the recalculation works on
    // the updated copy.
    payroll::ComputeSeniority(w, open.Year, m, rates.PaymentDate, prompts);
    // A locked month keeps its stored sums: with LockedUntil at 3, month 3 is left alone and month
    // 4 is filled. It must come before Recalculate, or the new sums would miss this calculation.
    if (bonusSums && m > state.LockedUntil)
      payroll::StoreBonusSums(w, m, payroll::SumBonusKinds(w.Bonuses, source->Bonuses(), prompts), rates, open.Year);
    payroll::Recalculate(w, m, rates, payroll::PayPeriod{open.Year, state.LockedUntil});
  } catch (const qr::EAbort&) {
    return 1;
  }
  if (haveFields) {
    // The dereference relies on the earlier trial run: the same items and the same month were
    // accepted there, and whether an item is valid does not depend on the worker's values.
    for (const std::string& item : items) std::printf("%s\n", FieldText(w, item, m)->c_str());
    return 0;
  }
  // The month arrays start at 0, so March is element 2.
  const int i = m - 1;
  std::printf("Seniority=%d/%d/%d\n", w.SeniorityYears, w.SeniorityMonths, w.SeniorityDays);
  const std::pair<const char*, double> amounts[] = {
      {"ExactHourFee", w.ExactHourFee[i]},   {"Anciennity", w.Anciennity[i]}, {"OverSum", w.OverSum[i]},
      {"BrutSalary", w.BrutSalary[i]},       {"SocSecBase", w.SocSecBase[i]}, {"SocSec", w.SocSec[i]},
      {"LogTax", w.LogTax[i]},               {"SocSecContribSum", w.SocSecContribSum[i]},
      {"TaxBase", w.TaxBase[i]},             {"Tax", w.Tax[i]},               {"NetSalary", w.NetSalary[i]},
      {"RoundSum", w.RoundSum[i]},           {"AdvanceTot", w.AdvanceTot[i]}, {"Received", w.Received[i]},
      {"RealCost", w.RealCost[i]}};
  for (const auto& [label, value] : amounts) std::printf("%s=%s\n", label, Amount(value).c_str());
  std::printf("Used=%d\n", w.Used ? 1 : 0);
  return 0;
}

// payroll-util KIND ARGS
int PayrollUtil(const Args& a) {
  const char* name = "payroll-util";
  if (a.empty()) return Usage(name);
  const std::string& kind = a[0];
  // Needs at least one argument, which the test above guarantees.
  const Args rest(a.begin() + 1, a.end());
  StderrPrompts prompts;
  const vx::UtilsSettings& french = payroll::NumberSettings();
  // Shared by the branches: x is filled by the helper below and n by ParseIntIn, each before it is
  // used.
  double x;
  long long n;
  // Parses into x and returns 0, or reports the error and returns the status to pass on.
  auto number = [&](const std::string& what, const std::string& text) {
    return ParseNumber(text, x) && std::fabs(x) <= 1e15 ? 0 : BadArgument(name, what + " " + Quoted(text) + " is not a number");
  };
  try {
    if (kind == "amount" && rest.size() == 1) {
      if (int rc = number("X", rest[0])) return rc;
      std::printf("%s\n", vx::FormatAmount(x, french).c_str());
    } else if (kind == "round" && rest.size() == 2) {
      if (!ParseIntIn(rest[0], 0, 15, n)) return BadArgument(name, "DIGITS takes 0 to 15");
      if (int rc = number("X", rest[1])) return rc;
      // Fifteen significant digits, so a decimal such as 0.1 does not show the tail of its binary
      // form.
      std::printf("%.15g\n", vx::RoundToDigits(static_cast<int>(n), x));
    } else if (kind == "multiple" && rest.size() == 3) {
      double step;
      // Written as not greater than zero, so zero and negative steps are both refused before the
      // rounding uses the step.
      if (!ParseNumber(rest[0], step) || !(step > 0) || step > 1e12) return BadArgument(name, "STEP takes a positive amount");
      // 0 marks an unknown word, which works as long as none of the three rounding constants is 0.
      const int mode = rest[1] == "up" ? payroll::kRoundUp : rest[1] == "down" ? payroll::kRoundDown
                       : rest[1] == "near" ? payroll::kRoundNearest : 0;
      if (!mode) return BadArgument(name, "MODE " + Quoted(rest[1]) + " is not up, down or near");
      if (int rc = number("X", rest[2])) return rc;
      std::printf("%s\n", Amount(payroll::RoundToMultiple(step, mode, x)).c_str());
    } else if (kind == "clean" && rest.size() == 1) {
      std::printf("%s\n", Escape(vx::CleanNumberString(rest[0], french)).c_str());
    } else if (kind == "account" && rest.size() == 1) {
      if (rest[0] == "empty") n = payroll::kEmptyNumber;
      else if (!ParseIntIn(rest[0], INT32_MIN, INT32_MAX, n)) return BadArgument(name, "N takes a 32-bit number or empty");
      // The narrowing loses nothing, because n was either limited to 32 bits or set to the
      // reserved empty number.
      std::printf("%s\n", payroll::FormatAccount(static_cast<int32_t>(n)).c_str());
    } else if (kind == "parse-account" && rest.size() == 1) {
      // Prompts is passed so that a text that cannot be read is reported on stderr. If the parser
      // aborts, the handler at the end turns that into exit status 1.
      const int32_t v = payroll::ParseAccount(rest[0], prompts);
      std::printf("%s\n", v == payroll::kEmptyNumber ? "empty" : std::to_string(v).c_str());
    } else if (kind == "dimension" && (rest.size() == 1 || (rest.size() == 2 && rest[1] == "--text"))) {
      if (rest[0] == "empty") n = payroll::kEmptyNumber;
      else if (!ParseIntIn(rest[0], INT32_MIN, INT32_MAX, n)) return BadArgument(name, "N takes a 32-bit number or empty");
      // Two arguments can only mean that --text was given, as the branch condition has already
      // checked the second word.
      std::printf("%s\n", Escape(payroll::FormatDimension(static_cast<int32_t>(n), rest.size() == 2)).c_str());
    } else if (kind == "parse-dimension" && (rest.size() == 1 || (rest.size() == 2 && rest[1] == "--text"))) {
      const int32_t v = payroll::ParseDimension(rest[0], rest.size() == 2, prompts);
      std::printf("%s\n", v == payroll::kEmptyNumber ? "empty" : std::to_string(v).c_str());
    } else if (kind == "seniority" && rest.size() == 7) {
      // Seven words are one start date and three options with their values, in any order. -1 marks
      // an option not seen yet, since 0 is a valid payday.
      long long year = -1, month = -1, payday = -1;
      std::string start;
      for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == "--year" && i + 1 < rest.size()) {
          if (!ParseIntIn(rest[++i], 1, 9999, year)) return BadArgument(name, "--year takes 1 to 9999");
        } else if (rest[i] == "--month" && i + 1 < rest.size()) {
          if (!ParseIntIn(rest[++i], 1, 12, month)) return BadArgument(name, "--month takes 1 to 12");
        } else if (rest[i] == "--payday" && i + 1 < rest.size()) {
          if (!ParseIntIn(rest[++i], 0, 255, payday)) return BadArgument(name, "--payday takes 0 to 255");
        } else if (start.empty()) {
          start = rest[i];
        } else {
          return Usage(name);
        }
      }
      // Catches a repeated option: naming --year twice still makes seven words but leaves the
      // month or the payday at -1.
      if (year < 0 || month < 0 || payday < 0 || start.empty()) return Usage(name);
      // The word none keeps this at 0, which stands for a worker without a start date.
      double started = 0;
      if (start != "none") {
        const std::optional<qr::TDateTime> d = ParseIsoDateTime(start, true, false);
        if (!d) return BadArgument(name, "START " + Quoted(start) + " is not a date YYYY-MM-DD or none");
        started = *d;
      }
      const payroll::Seniority s = payroll::ComputeSeniority(started, static_cast<int>(year), static_cast<int>(month),
                                                             static_cast<int>(payday), prompts);
      // Prints years, months and days, then the percentage, which depends on the full years alone.
      std::printf("%d/%d/%d p=%d\n", s.Years, s.Months, s.Days, payroll::SeniorityPercent(s.Years));
    } else if (kind == "its-help" && rest.size() == 2) {
      if (rest[0] != "married" && rest[0] != "single") return BadArgument(name, "STATUS takes married or single");
      // Limits the input to 0 to 99.
      if (!ParseIntIn(rest[1], 0, 99, n)) return BadArgument(name, "CHILDREN takes 0 to 99 (10 and more count 10)");
      const double r = payroll::ItsHelpReduction(rest[0] == "married", static_cast<int>(n));
      std::printf("%.15g %s\n", r, payroll::ItsHelpLabel(r).c_str());
    } else if (kind == "its-help-show" && rest.size() == 1) {
      if (int rc = number("R", rest[0])) return rc;
      const payroll::ItsHelpChoice c = payroll::ItsHelpShow(x);
      std::printf("%s %d\n", c.Married ? "married" : "single", c.Children);
    } else if (kind == "bonus-kind" && rest.size() == 2) {
      long long inps, its;
      // The two marks are read as numbers and passed on as true or false; prompts takes a message
      // about the combination.
      if (!ParseIntIn(rest[0], 0, 1, inps) || !ParseIntIn(rest[1], 0, 1, its))
        return BadArgument(name, "INPS and ITS take 0 or 1");
      std::printf("%d\n", payroll::BonusKind(inps != 0, its != 0, prompts));
    } else {
      return BadArgument(name, "unknown KIND " + Quoted(kind) + " or wrong arguments for it");
    }
  } catch (const qr::EAbort&) {
    return 1;
  }
  return 0;
}

// Options of the report commands: FIXTURE, --month, --to, --type, --index,
// --text and one more positional (the CSV file).
struct ReportArgs {
  CompanyArgs company;  // in place of FIXTURE
  std::string fixture, file, pdf;
  // 0 means not given for the months, which start at 1. The type needs -1 for that, because 0 is a
  // valid report type.
  long long month = 0, to = 0, type = -1;
  payroll::WorkerOrder order = payroll::WorkerOrder::ByNumber;
  bool text = false;
};

// Shared by the voucher, CSV and report commands. withFile asks for one more positional word, the
// output file, and withType switches on --to, --type, --text and --pdf, which are unknown options
// without it. Returns 0 or the status to pass on.
int ReadReportArgs(const char* name, const Args& args, bool withFile, bool withType, ReportArgs& r) {
  Args a = args;
  if (int status = 0; !TakeCompanyArgs(name, a, true, r.company, status)) return status;
  std::vector<std::string> positional;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool hasValue = i + 1 < a.size();
    if (a[i] == "--month") {
      if (!hasValue || !ParseIntIn(a[++i], 1, 12, r.month)) return BadArgument(name, "--month takes a month from 1 to 12");
    } else if (withType && a[i] == "--to") {
      if (!hasValue || !ParseIntIn(a[++i], 1, 12, r.to)) return BadArgument(name, "--to takes a month from 1 to 12");
    } else if (withType && a[i] == "--type") {
      // Type 4 lies inside the range but is not a report, so it is refused separately.
      if (!hasValue || !ParseIntIn(a[++i], 0, 5, r.type) || r.type == 4)
        return BadArgument(name, "--type takes 0, 1, 2, 3 or 5");
    } else if (withType && a[i] == "--text") {
      r.text = true;
    } else if (withType && a[i] == "--pdf") {
      // Looks at the next word before stepping to it, so an empty file name is refused here and
      // not mistaken later for a missing --pdf.
      if (!hasValue || a[i + 1].empty()) return BadArgument(name, "--pdf takes the PDF file to write");
      r.pdf = a[++i];
    } else if (a[i] == "--index") {
      if (!hasValue || (a[i + 1] != "idxNo" && a[i + 1] != "idxName"))
        return BadArgument(name, "--index takes idxNo or idxName");
      r.order = a[++i] == "idxName" ? payroll::WorkerOrder::ByName : payroll::WorkerOrder::ByNumber;
    } else if (a[i].size() > 1 && a[i][0] == '-') {
      // A single minus is not an option and goes on to the positional words, where it can name
      // standard input.
      return BadArgument(name, "unknown option " + Quoted(a[i]));
    } else {
      positional.push_back(a[i]);
    }
  }
  // A fixture counts as one word and the output file as another, while --company replaces the
  // fixture. The CSV command thus wants two words with a fixture and one with a company; the
  // others want one or none.
  if (positional.size() != (withFile ? 2u : 1u) - (r.company.given ? 1u : 0u)) return Usage(name);
  if (!r.company.given) r.fixture = positional[0];
  // The file is the last positional word in both cases; with --company it is also the only one.
  if (withFile) r.file = positional.back();
  if (r.month == 0) return BadArgument(name, "--month M is required");
  if (withType && r.type < 0) return BadArgument(name, "--type is required");
  // The comparison is true when both are given and when neither is, so exactly one output form
  // gets through.
  if (withType && r.text == !r.pdf.empty()) return BadArgument(name, "one of --text and --pdf FILE is required");
  // The same month twice is allowed and means a single month.
  if (r.to != 0 && r.to < r.month) return BadArgument(name, "--to must not come before --month");
  return 0;
}

// The fixture company, or nullptr after its error on stderr.
// Reports and vouchers of a fixture without open.Now are dated now: the
// time QR_NOW gives (YYYY-MM-DD[Thh:mm[:ss]]), else the machine's.
// The company of the tables (--company) reads the clock the same way.
struct LoadedCompany {
  // At most one of the two owners is filled, and source points into it. Moving this structure
  // keeps source valid, because the owned object itself stays where it is.
  std::unique_ptr<payroll::FixtureSource> fixture;
  std::unique_ptr<CompanyTables> tables;
  payroll::Source* source = nullptr;
  // Must be tested before the two operators below are used, as they do not check for null.
  explicit operator bool() const { return source != nullptr; }
  payroll::Source* operator->() const { return source; }
  payroll::Source& operator*() const { return *source; }
};

// Loads from the tables or from a fixture file. An empty result means failure, and the commands
// return 1 on it without a further message.
LoadedCompany LoadCompany(const ReportArgs& r, payroll::Prompts& prompts) {
  LoadedCompany loaded;
  if (r.company.given) {
    loaded.tables = OpenCompanyTables(r.company);
    if (loaded.tables) loaded.source = &loaded.tables->Source();
    return loaded;
  }
  std::vector<uint8_t> bytes;
  if (!ReadInputFile(r.fixture, bytes)) return loaded;
  try {
    auto source = payroll::ParseFixture(InputName(r.fixture), std::string(bytes.begin(), bytes.end()), prompts);
    // A fixture that sets its own time gives repeatable reports, so the clock is asked only when
    // it does not.
    if (!source->NowGiven) {
      const std::optional<double> now = PayrollNow();
      // Returns the still empty result; the parsed fixture is released with its local pointer.
      if (!now) return loaded;
      source->SetNow(*now);
    }
    loaded.fixture = std::move(source);
    // Set last, so an exception anywhere above leaves the result empty and it tests as false.
    loaded.source = loaded.fixture.get();
  } catch (const qr::EAbort&) {
  } catch (const qr::Exception& e) {
    std::fprintf(stderr, "%s\n", Escape(e.Message()).c_str());
  }
  return loaded;
}

// Builds the month's voucher in memory and prints its lines, then the totals on a line of their
// own.
int PayrollVoucher(const Args& a) {
  ReportArgs r;
  if (int rc = ReadReportArgs("payroll-voucher", a, false, false, r)) return rc;
  StderrPrompts prompts;
  LoadedCompany source = LoadCompany(r, prompts);
  if (!source) return 1;
  try {
    // Runs before anything is built, so a company that cannot be reported ends the command before
    // any output.
    payroll::CheckReportable(*source, prompts);
    const payroll::SalaryVoucher voucher = payroll::BuildSalaryVoucher(*source, static_cast<int>(r.month), r.order, prompts);
    const payroll::OpenCompany& open = source->Open();
    for (const payroll::VoucherLine& l : voucher.Lines()) {
      std::string line = payroll::FormatAccount(l.Account);
      // Always writes four dimension columns so the later columns keep their place. With two
      // dimensions in use a line reads ACC;D0;D1;;;SUM;TEXT.
      for (int d = 0; d < 4; ++d) line += ";" + (d < open.Dims ? payroll::FormatDimension(l.Dim[d], open.DimText[d]) : "");
      std::printf("%s;%s;%s\n", Escape(line).c_str(), Amount(l.Sum).c_str(), Escape(l.Text).c_str());
    }
    std::printf("debit=%s credit=%s difference=%s\n", Amount(voucher.Debit()).c_str(), Amount(voucher.Credit()).c_str(),
                Amount(voucher.Debit() - voucher.Credit()).c_str());
  } catch (const qr::EAbort&) {
    return 1;
  }
  return 0;
}

int PayrollCsv(const Args& a) {
  ReportArgs r;
  if (int rc = ReadReportArgs("payroll-csv", a, true, false, r)) return rc;
  StderrPrompts prompts;
  LoadedCompany source = LoadCompany(r, prompts);
  if (!source) return 1;
  try {
    payroll::CheckReportable(*source, prompts);
    // The exporter returning false and its abort both end with status 1, so the success text is
    // printed only for a finished export.
    if (!payroll::ExportSalaryVoucher(*source, static_cast<int>(r.month), r.order, r.file, prompts)) return 1;
  } catch (const qr::EAbort&) {
    return 1;
  }
  std::printf("%s\n", payroll::kVoucherExported);
  return 0;
}

// The report's PDF, drawn by the module beside the program
// (pdf/qrtool_pdf.cpp): the pages written, or 0 after the error on stderr.
int WriteReportPdf(const payroll::ReportContent& report, const std::string& path, payroll::Prompts& prompts) {
  using Writer = int (*)(const payroll::ReportContent&, const std::string&, payroll::Prompts&);
  // Resolved once, on the first call, and kept for the life of the process; a failed load is
  // remembered as null and not tried again. The library is never closed, because the pointer leads
  // into it.
  static const Writer writer = []() -> Writer {
    std::string module(4096, '\0');
    // readlink adds no zero byte and returns -1 on an error, so the string is cut to the returned
    // length, or to nothing.
    const ssize_t n = ::readlink("/proc/self/exe", module.data(), module.size() - 1);
    module.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // Keeps the directory with its slash: /opt/bin/qrtool becomes /opt/bin/qrtool_pdf.so. The
    // module must therefore be installed next to the program.
    module = module.substr(0, module.rfind('/') + 1) + "qrtool_pdf.so";
    // RTLD_NOW resolves the module's symbols while loading, so a missing one is reported here and
    // not in the middle of drawing. RTLD_LOCAL keeps its symbols out of later lookups.
    void* library = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* entry = library ? ::dlsym(library, "qrtoolWriteReportPdf") : nullptr;
    if (!entry) {
      // Covers both a library that did not open and an entry point that was not found.
      const char* why = ::dlerror();
      std::fprintf(stderr, "qrtool: payroll-report: the PDF writer did not load: %s\n",
                   Escape(why ? why : module).c_str());
    }
    // dlsym knows nothing of types, so the module's function must have exactly the Writer
    // signature and be built against the same report classes. Changing either one means rebuilding
    // both sides.
    return reinterpret_cast<Writer>(entry);
  }();
  return writer ? writer(report, path, prompts) : 0;
}

// Builds the report content once and then takes one of two ways out: pages drawn into a file, or
// the same content as text lines.
int PayrollReport(const Args& a) {
  ReportArgs r;
  if (int rc = ReadReportArgs("payroll-report", a, false, true, r)) return rc;
  StderrPrompts prompts;
  LoadedCompany source = LoadCompany(r, prompts);
  if (!source) return 1;
  payroll::ReportRequest request;
  request.Type = static_cast<int>(r.type);
  request.FirstMonth = static_cast<int>(r.month);
  // Without --to the report covers the one month given.
  request.LastMonth = static_cast<int>(r.to ? r.to : r.month);
  request.Order = r.order;
  payroll::ReportContent report;
  try {
    report = payroll::BuildReport(*source, request, prompts);
  } catch (const qr::EAbort&) {
    return 1;
  }
  if (!r.pdf.empty()) {
    const int pages = WriteReportPdf(report, r.pdf, prompts);
    // Zero pages is the writer's sign of failure.
    if (pages == 0) return 1;
    std::printf("pages=%d\n", pages);
    return 0;
  }
  // Values are escaped onto one line, so a line break inside a text cannot look like a new entry.
  auto line = [](const std::string& name, const std::string& value) {
    std::printf("%s=%s\n", name.c_str(), EscapeOneLine(value).c_str());
  };
  std::printf("[report]\n");
  line("title", report.Title);
  line("info", report.Info);
  line("created", report.Created);
  line("valid", report.Valid);
  line("promo", report.Promo);
  // Only report type 0 prints this line; for the others it is left out, not printed empty.
  if (request.Type == 0) line("watermark", report.Watermark);
  if (!report.Columns.empty()) {
    std::string columns;
    // Puts the separator before every name but the first, giving A|B|C.
    for (const std::string& c : report.Columns) columns += (columns.empty() ? "" : "|") + c;
    line("columns", columns);
  }
  for (const payroll::ReportBand& band : report.Bands) {
    std::printf("[%s]\n", band.Kind.c_str());
    // A negative stripe means the band has none, so 0 is still printed.
    if (band.Stripe >= 0) line("stripe", std::to_string(band.Stripe));
    for (const auto& [name, value] : band.Vars) line(name, value);
  }
  return 0;
}

// Defines the table in a fresh dictionary and prints its fields and indices. No table is opened.
int PayrollDict(const Args& a) {
  if (a.size() != 1) return Usage("payroll-dict");
  // Declared before the dictionary and therefore destroyed after it, so it covers the dictionary's
  // whole life.
  DictionaryRegistration registration;
  // Must be in place before the definition runs, so that its messages go to stderr and are
  // counted.
  StderrDialogs dialogs;
  qr::qrOwned<qr::TqrDataDictionary> d(qr::qrNewDataDictionary());
  payroll::DefinePayrollTable(a[0], d.get(), nullptr, nullptr);
  const qr::TqrFieldsDescriptor* fields = d->GetFieldsDescriptor();
  const qr::TqrMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
  // The table's own indices: the sequential access index every dictionary
  // has is not one of them.
  std::vector<const qr::TqrIndexDescriptor*> own;
  // The index descriptor may be null, and the loop then does not run at all.
  for (int32_t i = 0; indices && i < indices->Count(); ++i) {
    const qr::TqrIndexDescriptor* index = indices->GetIndex(i);
    if (!index->GetKeyDescriptor()->Is<qr::TqrRefKeyDescriptor>()) own.push_back(index);
  }
  const int32_t count = fields->Count();
  // With no fields, the record length and block size are not asked for, and zeros are printed
  // instead.
  std::printf("fields=%d indices=%zu record=%d blockcode=%d\n", count, own.size(),
              count ? fields->GetRecordLength() : 0, count ? d->GetFilesDescriptor()->GetFile(0)->GetBlockSize() : 0);
  for (int32_t i = 0; i < count; ++i) {
    // Field numbers follow the order in the record, and the index keys below refer to fields by
    // the same numbers.
    qr::TqrFieldDescriptor* f = fields->GetField(i);
    // Drops the first three letters of the type name, the qrt prefix, so qrtInt32 prints as Int32.
    std::printf("field %s %s %d\n", f->GetName().c_str(),
                std::string(qr::qrFieldTypeEnumName(f->FieldType()).substr(3)).c_str(), f->GetUnits());
  }
  for (const qr::TqrIndexDescriptor* index : own) {
    // The cast is unchecked. It relies on the filter above having removed the reference keys,
    // which leaves keys made of fields.
    const auto* key = static_cast<const qr::TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
    std::string keys;
    for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k) {
      const qr::TqrKeyFieldDescriptor* kf = key->GetKeyField(k);
      // Joins the key fields with a plus sign, and a text key gets its mark after the name, as in
      // F1:text+F2.
      keys += (k ? "+" : "") + fields->GetField(kf->GetFieldNumber())->GetName();
      if (kf->Is<qr::TqrTextKeyFieldDescriptor>()) keys += ":text";
    }
    // A duplicates value of 0 prints as unique and any other value as dup.
    std::printf("index %s %s %s\n", index->GetName().c_str(), keys.c_str(),
                index->GetDuplicates() == 0 ? "unique" : "dup");
  }
  // Fails for an empty dictionary and also for a filled one if a dialog was shown, so a message on
  // stderr always goes with exit status 1.
  return count > 0 && dialogs.shown == 0 ? 0 : 1;
}

// Prints the prefix made from a company code, an office position and a year text, or refuses it
// when its length is wrong.
int PayrollPrefix(const Args& a) {
  if (a.size() != 3) return Usage("payroll-prefix");
  long long office;
  if (!ParseIntIn(a[1], 0, 999999, office))
    return BadArgument("payroll-prefix", "OFFICE " + Quoted(a[1]) + " is not a position 0..999999 in the office list");
  vx::TableNaming naming;
  // KXQ, 0 and 2024 give KXQS024, which has the required seven characters. Office 12 would give
  // KXQS1224 with eight and be refused; the built prefix is still in naming then, for the message.
  if (!payroll::BuildCompanyPrefix(naming, a[0], static_cast<int>(office), a[2])) {
    std::fprintf(stderr, "qrtool: payroll-prefix: the prefix %s has %zu characters, not %d\n",
                 Quoted(naming.TablePrefix).c_str(), naming.TablePrefix.size(), payroll::kTablePrefixLength);
    return 1;
  }
  std::printf("%s\n", naming.TablePrefix.c_str());
  return 0;
}

}  // namespace

// The handlers above are local to this file and are reached only through this table. Each entry
// holds the name, a summary, an example, the argument line, the help text and the handler, in that
// order. The handlers repeat their names in their own error calls, so renaming a command means
// changing both places.
const std::vector<Command>& PayrollCommands() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers.
  static const std::vector<Command> commands = {
      {"payroll-its", "the monthly ITS of a base by the year's scale",
       "qrtool payroll-its --year 2010 --red 10 100000", "--year Y [--red R] BASE",
       "  --year Y   the pay year: scale 1 before 2008, 2 up to 2016, 3 after\n"
       "  --red R    the ITS reduction in percent (family situation), default 0\n"
       "  BASE       the monthly ITS base in francs\n"
       "prints scale=S annual=A brackets=T reduced=T2 its=I: the annual base, the bracket tax,\n"
       "the tax after the reduction and the monthly ITS\n",
       PayrollIts},
      {"payroll-calc", "one worker's month computed from a fixture company",
       "printf 'open.Code=ABC\\nopen.Name=ABC SARL\\nopen.Office=Bamako\\nopen.Year=2024\\ncompany.PaymentDate=25\\n"
       "company.SocSecTot=22\\nworker.001.StartedDate=2018-03-15\\nworker.001.Permanent=1\\n"
       "worker.001.BaseSalary[3]=100000\\n' | qrtool payroll-calc --ref 001 --month 3 -",
       "FIXTURE|COMPANY --ref REF --month M [--bonus-sums] [--fields LIST]",
       "  COMPANY       or --company CODE --office NAME --year YEAR [--data DIR] [--user NAME]: the\n"
       "                company's tables (company list, alias \"Solvenda\" or DIR), read only; NAME is\n"
       "                the reports' user, QR_NOW their clock\n"
       "  FIXTURE       a fixture file (- for standard input): open.KEY, company.FIELD,\n"
       "                worker.REF.FIELD[I] and bonus.NO.FIELD lines\n"
       "  --ref REF     the worker's reference (ignoring case)\n"
       "  --month M     the month, 1 to 12; a month up to company.LockedUntil is not recomputed\n"
       "  --bonus-sums  first store the month's bonus sums by kind into AddSal, AddSalSoc, AddSalTaxSoc\n"
       "  --fields LIST print NAME=V for each item instead: any worker-year field, NAME[J] for\n"
       "                element J (another month), OverHoursK for category K (1-4)\n"
       "prints Seniority=Y/M/D, the month's amounts and Used=0|1 (whole amounts as integers,\n"
       "others with two decimals)\n",
       PayrollCalc},
      {"payroll-voucher", "the salary voucher of a month: its posting lines and totals",
       "printf 'open.Code=A\\nopen.Name=A SARL\\nopen.Office=Bamako\\nopen.Year=2024\\nopen.Compute=3-3\\ncompany.CashAccount=5711\\ncompany.SocSecAccountNo=4311\\ncompany.TaxAccountNo=4471\\ncompany.LogTaxAccountNo=4472\\ncompany.LockedUntil=3\\ncompany.PaymentDate=25\\nworker.1.OwnAccount=4211\\nworker.1.SalaryAccount[3]=6611\\nworker.1.BaseSalary[3]=100000\\n' > v.fix && qrtool payroll-voucher v.fix --month 3", "FIXTURE|COMPANY --month M [--index idxNo|idxName]",
       "  COMPANY       or --company CODE --office NAME --year YEAR [--data DIR] [--user NAME]: the\n"
       "                company's tables (company list, alias \"Solvenda\" or DIR), read only; NAME is\n"
       "                the reports' user, QR_NOW their clock\n"
       "  FIXTURE       a fixture file (- for standard input)\n"
       "  --month M     the month, 1 to 12\n"
       "  --index       the worker order: idxNo (reference, the default) or idxName\n"
       "prints ACC;D0;D1;D2;D3;SUM;TEXT per line (SUM negative for a debit, dimensions not in\n"
       "use empty), then debit=D credit=C difference=X\n",
       PayrollVoucher},
      {"payroll-csv", "writes the salary voucher of a locked month as the accounting CSV file",
       "printf 'open.Code=A\\nopen.Name=A SARL\\nopen.Office=Bamako\\nopen.Year=2024\\nopen.Compute=3-3\\ncompany.CashAccount=5711\\ncompany.SocSecAccountNo=4311\\ncompany.TaxAccountNo=4471\\ncompany.LogTaxAccountNo=4472\\ncompany.LockedUntil=3\\ncompany.PaymentDate=25\\nworker.1.OwnAccount=4211\\nworker.1.SalaryAccount[3]=6611\\nworker.1.BaseSalary[3]=100000\\n' > v.fix && qrtool payroll-csv v.fix --month 3 v.csv", "FIXTURE|COMPANY --month M [--index idxNo|idxName] FILE",
       "  COMPANY       or --company CODE --office NAME --year YEAR [--data DIR] [--user NAME]: the\n"
       "                company's tables (company list, alias \"Solvenda\" or DIR), read only; NAME is\n"
       "                the reports' user, QR_NOW their clock\n"
       "  FIXTURE       a fixture file (- for standard input)\n"
       "  --month M     the month, 1 to 12; it must be locked (company.LockedUntil)\n"
       "  --index       the worker order: idxNo (the default) or idxName\n"
       "  FILE          the CSV file (code page 1252, CRLF), replaced only once it is complete\n",
       PayrollCsv},
      {"payroll-report", "the content of a payroll report as text",
       "printf 'open.Code=A\\nopen.Name=A SARL\\nopen.Office=Bamako\\nopen.Year=2024\\nopen.Compute=3-3\\ncompany.CashAccount=5711\\ncompany.SocSecAccountNo=4311\\ncompany.TaxAccountNo=4471\\ncompany.LogTaxAccountNo=4472\\ncompany.LockedUntil=3\\ncompany.PaymentDate=25\\nworker.1.OwnAccount=4211\\nworker.1.SalaryAccount[3]=6611\\nworker.1.BaseSalary[3]=100000\\n' > v.fix && qrtool payroll-report v.fix --type 5 --month 3 --text",
       "FIXTURE|COMPANY --type 0|1|2|3|5 --month M [--to N] [--index idxNo|idxName] --text|--pdf FILE",
       "  COMPANY       or --company CODE --office NAME --year YEAR [--data DIR] [--user NAME]: the\n"
       "                company's tables (company list, alias \"Solvenda\" or DIR), read only; NAME is\n"
       "                the reports' user, QR_NOW their clock\n"
       "  FIXTURE       a fixture file (- for standard input)\n"
       "  --type T      0 payslips, 1 ITS/INPS, 2 INPS sheet (not produced), 3 voucher, 5 gross/net\n"
       "  --month M     the (first) month; --to N the last one (types 1 and 5)\n"
       "  --index       the worker order: idxNo (the default) or idxName\n"
       "  --text        print the report's fields and bands as NAME=VALUE lines\n"
       "  --pdf FILE    draw the report on A4 pages into FILE (replaced only once complete)\n"
       "                and print pages=N\n",
       PayrollReport},
      {"payroll-gross-from-net", "the gross salary that yields a net after ITS (no INPS)",
       "qrtool payroll-gross-from-net --year 2024 200000", "--year Y [--red R] [--benefits B] NET",
       "  --year Y       the pay year (chooses the ITS scale)\n"
       "  --red R        the ITS reduction in percent, default 0\n"
       "  --benefits B   benefits in kind taxed for ITS (half of them count), default 0\n"
       "  NET            the wanted net salary; at most 100000000000\n"
       "prints gross=G its=I net=G-I: the first whole franc whose net reaches NET\n",
       PayrollGrossFromNet},
      {"payroll-util", "the payroll's number and text operations", "qrtool payroll-util amount 1234567", "KIND ARGS",
       "  amount X                      X as the payroll prints amounts (1 234 567)\n"
       "  round DIGITS X                X to DIGITS decimals, halves to even\n"
       "  multiple STEP up|down|near X  X to a multiple of STEP\n"
       "  clean TEXT                    only the minus, digits and decimal comma of TEXT\n"
       "  account N|empty               an account as shown (*4711 for -4711)\n"
       "  parse-account TEXT            an account as typed, to its number or empty\n"
       "  dimension N [--text]          a dimension as shown (--text: a packed text code)\n"
       "  parse-dimension TEXT [--text] a dimension as typed, to its number or empty\n"
       "  seniority START|none --year Y --month M --payday D\n"
       "                                seniority Y/M/D at the payment day and its percentage p=P\n"
       "  its-help married|single N     the proposed ITS reduction and its label\n"
       "  its-help-show R               the status and children a reduction shows as\n"
       "  bonus-kind INPS ITS           a bonus type's kind from its two marks (0 or 1)\n",
       PayrollUtil},
      {"payroll-dict", "the data dictionary of a payroll table", "qrtool payroll-dict W", "ID",
       "  ID   the table ID: W (workers), P (company), R (bonus types), B (salary budget)\n"
       "prints fields=N indices=M record=L blockcode=C, then \"field NAME TYPE UNITS\" per field in\n"
       "record order and \"index NAME F1[:text][+F2[:text]...] unique|dup\" per index (:text: a\n"
       "text key ignoring case); another ID gives an empty dictionary, its message, exit 1\n",
       PayrollDict},
      {"payroll-prefix", "the table-name prefix of a company, office and year", "qrtool payroll-prefix KXQ 0 2024",
       "CODE OFFICE YEAR",
       "  CODE    the company code (three characters)\n"
       "  OFFICE  the office's position in the office list, from 0\n"
       "  YEAR    the year text; its third and fourth characters are used\n"
       "prints CODE + \"S\" + OFFICE + YY; a prefix that is not seven characters is refused (exit 1)\n",
       PayrollPrefix},
  };
  return commands;
}

}  // namespace qrtool
