#include "payroll/core/payroll_data.h"

#include "framework/vxUtils.h"
#include "foundation/datetime.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllWideString.h"
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <tuple>

namespace payroll {

namespace {

const char* const kMonthNames[12] = {"Janvier", "Février", "Mars",      "Avril",   "Mai",      "Juin",
                                     "Juillet", "Août",    "Septembre", "Octobre", "Novembre", "Decembre"};
const char* const kReportMonthNames[12] = {"Janvier", "Février", "Mars",      "Avril",   "Mai",      "Juin",
                                           "Juillet", "Août",    "Septembre", "Octobre", "Novembre", "Décembre"};
const char* const kInpsLabels[9] = {"Accident du travail et Maladie Profes.",
                                    "Prestatations familiales",
                                    "Retraite",
                                    "Assurance Maladie Obligatoire",
                                    "ANPE",
                                    "Invalidité allocation de survivant",
                                    "INPS-String7",
                                    "INPS-String8",
                                    "INPS-String9"};

// Every field of the record in layout order; arrays are stored as the worker
// table's byte-array fields of the same name, except HoursWeek: the worker
// table holds one number for it (see LoadWorkerYear).
const WorkerYearField kYearFields[] = {
    {"Permanent", offsetof(WorkerYear, Permanent), WorkerYearField::Flag, 12, true},
    {"Bonuses", offsetof(WorkerYear, Bonuses), WorkerYearField::Word, 25, true},
    {"TaxType", offsetof(WorkerYear, TaxType), WorkerYearField::Byte, 12, true},
    {"Used", offsetof(WorkerYear, Used), WorkerYearField::Flag, 1, false},
    {"OwnAccount", offsetof(WorkerYear, OwnAccount), WorkerYearField::Account, 1, false},
    {"SalaryAccount", offsetof(WorkerYear, SalaryAccount), WorkerYearField::Account, 12, true},
    {"SalaryDim0", offsetof(WorkerYear, SalaryDim0), WorkerYearField::Account, 12, true},
    {"SalaryDim1", offsetof(WorkerYear, SalaryDim1), WorkerYearField::Account, 12, true},
    {"SalaryDim2", offsetof(WorkerYear, SalaryDim2), WorkerYearField::Account, 12, true},
    {"SalaryDim3", offsetof(WorkerYear, SalaryDim3), WorkerYearField::Account, 12, true},
    {"ContribAccount", offsetof(WorkerYear, ContribAccount), WorkerYearField::Account, 12, true},
    {"ContribDim0", offsetof(WorkerYear, ContribDim0), WorkerYearField::Account, 12, true},
    {"ContribDim1", offsetof(WorkerYear, ContribDim1), WorkerYearField::Account, 12, true},
    {"ContribDim2", offsetof(WorkerYear, ContribDim2), WorkerYearField::Account, 12, true},
    {"ContribDim3", offsetof(WorkerYear, ContribDim3), WorkerYearField::Account, 12, true},
    {"Contrib2Account", offsetof(WorkerYear, Contrib2Account), WorkerYearField::Account, 12, true},
    {"Contrib2Dim0", offsetof(WorkerYear, Contrib2Dim0), WorkerYearField::Account, 12, true},
    {"Contrib2Dim1", offsetof(WorkerYear, Contrib2Dim1), WorkerYearField::Account, 12, true},
    {"Contrib2Dim2", offsetof(WorkerYear, Contrib2Dim2), WorkerYearField::Account, 12, true},
    {"Contrib2Dim3", offsetof(WorkerYear, Contrib2Dim3), WorkerYearField::Account, 12, true},
    {"ContribPerC", offsetof(WorkerYear, ContribPerC), WorkerYearField::Rate, 12, true},
    {"Contrib2PerC", offsetof(WorkerYear, Contrib2PerC), WorkerYearField::Rate, 12, true},
    {"Days", offsetof(WorkerYear, Days), WorkerYearField::Rate, 12, true},
    {"Hours", offsetof(WorkerYear, Hours), WorkerYearField::Rate, 12, true},
    {"RoundSum", offsetof(WorkerYear, RoundSum), WorkerYearField::Rate, 12, true},
    {"HourlyFee", offsetof(WorkerYear, HourlyFee), WorkerYearField::Rate, 12, true},
    {"DailyFee", offsetof(WorkerYear, DailyFee), WorkerYearField::Rate, 12, true},
    {"HoursWeek", offsetof(WorkerYear, HoursWeek), WorkerYearField::Rate, 12, false},
    {"TaxCat", offsetof(WorkerYear, TaxCat), WorkerYearField::Rate, 12, true},
    {"SocSecContribPerC", offsetof(WorkerYear, SocSecContribPerC), WorkerYearField::Rate, 12, true},
    {"SocSecContribPerC2", offsetof(WorkerYear, SocSecContribPerC2), WorkerYearField::Rate, 12, true},
    {"BrutSalaryLastYear", offsetof(WorkerYear, BrutSalaryLastYear), WorkerYearField::Amount, 12, true},
    {"BaseSalary", offsetof(WorkerYear, BaseSalary), WorkerYearField::Amount, 12, true},
    {"OverSum", offsetof(WorkerYear, OverSum), WorkerYearField::Amount, 12, true},
    {"Anciennity", offsetof(WorkerYear, Anciennity), WorkerYearField::Amount, 12, true},
    {"AddSalTaxSoc", offsetof(WorkerYear, AddSalTaxSoc), WorkerYearField::Amount, 12, true},
    {"AddSalSoc", offsetof(WorkerYear, AddSalSoc), WorkerYearField::Amount, 12, true},
    {"AddSal", offsetof(WorkerYear, AddSal), WorkerYearField::Amount, 12, true},
    {"BrutSalary", offsetof(WorkerYear, BrutSalary), WorkerYearField::Amount, 12, true},
    {"IndSalTax", offsetof(WorkerYear, IndSalTax), WorkerYearField::Amount, 12, true},
    {"IndSalSocSec", offsetof(WorkerYear, IndSalSocSec), WorkerYearField::Amount, 12, true},
    {"TaxBase", offsetof(WorkerYear, TaxBase), WorkerYearField::Amount, 12, true},
    {"Tax", offsetof(WorkerYear, Tax), WorkerYearField::Amount, 12, true},
    {"LogTax", offsetof(WorkerYear, LogTax), WorkerYearField::Amount, 12, true},
    {"SocSecBase", offsetof(WorkerYear, SocSecBase), WorkerYearField::Amount, 12, true},
    {"SocSec", offsetof(WorkerYear, SocSec), WorkerYearField::Amount, 12, true},
    {"SocSecContribSum", offsetof(WorkerYear, SocSecContribSum), WorkerYearField::Amount, 12, true},
    {"NetSalary", offsetof(WorkerYear, NetSalary), WorkerYearField::Amount, 12, true},
    {"Advances", offsetof(WorkerYear, Advances), WorkerYearField::Amount, 12, true},
    {"Reimburse1", offsetof(WorkerYear, Reimburse1), WorkerYearField::Amount, 12, true},
    {"Reimburse2", offsetof(WorkerYear, Reimburse2), WorkerYearField::Amount, 12, true},
    {"AdvanceTot", offsetof(WorkerYear, AdvanceTot), WorkerYearField::Amount, 12, true},
    {"Received", offsetof(WorkerYear, Received), WorkerYearField::Amount, 12, true},
    {"RealCost", offsetof(WorkerYear, RealCost), WorkerYearField::Amount, 12, true},
    {"ExactHourFee", offsetof(WorkerYear, ExactHourFee), WorkerYearField::Amount, 12, true},
    {"MnthLedgeSal", offsetof(WorkerYear, MnthLedgeSal), WorkerYearField::Amount, 13, true},
    {"OverHours", offsetof(WorkerYear, OverHours), WorkerYearField::Rate, 48, true},
    {"StartedDate", offsetof(WorkerYear, StartedDate), WorkerYearField::Date, 1, false},
    {"LastHolidayMonth", offsetof(WorkerYear, LastHolidayMonth), WorkerYearField::Int, 1, false},
    {"LastHolidayYear", offsetof(WorkerYear, LastHolidayYear), WorkerYearField::Int, 1, false},
    {"ThisHolidayMonth", offsetof(WorkerYear, ThisHolidayMonth), WorkerYearField::Int, 1, false},
    {"SeniorityYears", offsetof(WorkerYear, SeniorityYears), WorkerYearField::Int, 1, false},
    {"SeniorityMonths", offsetof(WorkerYear, SeniorityMonths), WorkerYearField::Int, 1, false},
    {"SeniorityDays", offsetof(WorkerYear, SeniorityDays), WorkerYearField::Int, 1, false},
    {"NoSocSec", offsetof(WorkerYear, NoSocSec), WorkerYearField::Flag, 1, false},
    {"ManBonuses", offsetof(WorkerYear, ManBonuses), WorkerYearField::Flag, 1, false},
    {"ExtAncYears", offsetof(WorkerYear, ExtAncYears), WorkerYearField::Byte, 1, false},
    {"ExtAncMonths", offsetof(WorkerYear, ExtAncMonths), WorkerYearField::Byte, 1, false},
    {"ExtAncDays", offsetof(WorkerYear, ExtAncDays), WorkerYearField::Byte, 1, false},
};

size_t FieldBytes(const WorkerYearField& field) {
  static constexpr size_t kElementBytes[] = {1, 1, 2, 4, 4, 4, 8, 8};  // by WorkerYearField::Kind
  return kElementBytes[field.Type] * field.Count;
}

std::optional<int64_t> ParseWhole(std::string_view text) {
  int64_t value = 0;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

[[noreturn]] void Abandon(Prompts& prompts, const std::string& message) {
  prompts.ShowError(message);
  throw qr::EAbort("Operation aborted");
}

}  // namespace

const WorkerYearField* FindWorkerYearField(const char* name) {
  for (const WorkerYearField& field : kYearFields)
    if (std::strcmp(field.Name, name) == 0) return &field;
  return nullptr;
}
const WorkerYearField* WorkerYearFieldsBegin() { return std::begin(kYearFields); }
const WorkerYearField* WorkerYearFieldsEnd() { return std::end(kYearFields); }

MonthState LoadMonthState(const Record& company) {
  MonthState state;
  state.LockedUntil = static_cast<int>(company.GetInt("LockedUntil"));
  state.LastMonth = static_cast<int>(company.GetInt("LastMonth"));
  state.CurrentMonth = static_cast<int>(company.GetInt("CurrentMonth"));
  if (state.CurrentMonth < 1 || state.CurrentMonth > 12) state.CurrentMonth = 1;
  return state;
}

const vx::UtilsSettings& NumberSettings() {
  static const vx::UtilsSettings settings = [] {
    vx::UtilsSettings s;
    s.ThousandSeparator = " ";
    s.DecimalSeparator = ",";
    s.AmountMask = "###,###,###,###";
    return s;
  }();
  return settings;
}

std::string TextOf(const Record& record, std::string_view field) {
  return qr::qrWideToUtf8(qr::qrStringToWideString(record.GetString(field), 1252));
}

std::string MonthName(int month) { return month >= 1 && month <= 12 ? kMonthNames[month - 1] : ""; }
std::string ReportMonthName(int month) { return month >= 1 && month <= 12 ? kReportMonthNames[month - 1] : ""; }
std::string InpsLabel(int index) { return index >= 1 && index <= 9 ? kInpsLabels[index - 1] : ""; }

namespace {

// The field's bytes after checking it has the layout the caller reads.
std::vector<uint8_t> ArrayBytes(const Record& worker, std::string_view field, ArrayKind kind) {
  const int index = worker.Table().IndexOf(field);
  if (index < 0 || worker.Table().Fields[index].Array != kind)
    throw std::logic_error("field " + std::string(field) + " is not an array of that layout");
  return worker.GetBytes(field);
}

template <class T, size_t N>
void CopyElements(const std::vector<uint8_t>& bytes, T (&out)[N]) {
  static_assert(sizeof(T[N]) <= 192);
  std::memcpy(out, bytes.data(), std::min(bytes.size(), sizeof out));
}

}  // namespace

void ReadAccountArray(const Record& worker, std::string_view field, int32_t (&out)[12]) {
  CopyElements(ArrayBytes(worker, field, ArrayKind::Accounts), out);
}
void ReadMonthFlags(const Record& worker, std::string_view field, uint8_t (&out)[12]) {
  CopyElements(ArrayBytes(worker, field, ArrayKind::MonthFlags), out);
}
void ReadAmountArray(const Record& worker, std::string_view field, double (&out)[12]) {
  CopyElements(ArrayBytes(worker, field, ArrayKind::Amounts), out);
}
void ReadRateArray(const Record& worker, std::string_view field, float (&out)[12]) {
  CopyElements(ArrayBytes(worker, field, ArrayKind::Rates), out);
}
void ReadLedgerArray(const Record& worker, std::string_view field, double (&out)[13]) {
  CopyElements(ArrayBytes(worker, field, ArrayKind::Ledger), out);
}
void ReadOverHours(const Record& worker, std::string_view field, float (&out)[12][4]) {
  const std::vector<uint8_t> bytes = ArrayBytes(worker, field, ArrayKind::OverHours);
  std::memcpy(out, bytes.data(), std::min(bytes.size(), sizeof out));
}

void LoadWorkerPersonal(const Record& worker, WorkerYear& year) {
  year.NoSocSec = worker.GetBool("NoSocSec");
  year.ManBonuses = worker.GetBool("ManBonuses");
  year.StartedDate = worker.GetFloat("StartedDate");
  year.ExtAncYears = static_cast<uint8_t>(worker.GetInt("ExtAncYears"));
  year.ExtAncMonths = static_cast<uint8_t>(worker.GetInt("ExtAncMonths"));
  year.ExtAncDays = static_cast<uint8_t>(worker.GetInt("ExtAncDays"));
  year.LastHolidayMonth = static_cast<int32_t>(worker.GetInt("LastHolidayMonth"));
  year.LastHolidayYear = static_cast<int32_t>(worker.GetInt("LastHolidayYear"));
  year.ThisHolidayMonth = static_cast<int32_t>(worker.GetInt("ThisHolidayMonth"));
}

void StoreWorkerPersonal(const WorkerYear& year, Record& worker) {
  worker.SetBool("NoSocSec", year.NoSocSec);
  worker.SetBool("ManBonuses", year.ManBonuses);
  worker.SetFloat("StartedDate", year.StartedDate);
  worker.SetInt("ExtAncYears", year.ExtAncYears);
  worker.SetInt("ExtAncMonths", year.ExtAncMonths);
  worker.SetInt("ExtAncDays", year.ExtAncDays);
  worker.SetInt("LastHolidayMonth", year.LastHolidayMonth);
  worker.SetInt("LastHolidayYear", year.LastHolidayYear);
  worker.SetInt("ThisHolidayMonth", year.ThisHolidayMonth);
}

WorkerYear LoadWorkerYear(const Record& worker) {
  WorkerYear year{};
  uint8_t* base = reinterpret_cast<uint8_t*>(&year);
  for (const WorkerYearField& field : kYearFields) {
    if (!field.IsArray) continue;
    uint8_t* at = base + field.Offset;
    switch (field.Type) {
      case WorkerYearField::Account: ReadAccountArray(worker, field.Name, *reinterpret_cast<int32_t(*)[12]>(at)); break;
      case WorkerYearField::Rate:
        if (field.Count == 48)
          ReadOverHours(worker, field.Name, year.OverHours);
        else
          ReadRateArray(worker, field.Name, *reinterpret_cast<float(*)[12]>(at));
        break;
      case WorkerYearField::Amount:
        if (field.Count == 13)
          ReadLedgerArray(worker, field.Name, year.MnthLedgeSal);
        else
          ReadAmountArray(worker, field.Name, *reinterpret_cast<double(*)[12]>(at));
        break;
      case WorkerYearField::Flag: {
        // Permanent: one byte per month, anything but 0 counts as true.
        uint8_t flags[12];
        ReadMonthFlags(worker, field.Name, flags);
        for (int m = 0; m < 12; ++m) year.Permanent[m] = flags[m] != 0;
        break;
      }
      case WorkerYearField::Byte: ReadMonthFlags(worker, field.Name, year.TaxType); break;
      default: {
        // Bonuses: 25 unsigned 16-bit numbers, no reader of their own.
        const std::vector<uint8_t> bytes = worker.GetBytes(field.Name);
        std::memcpy(at, bytes.data(), std::min(bytes.size(), FieldBytes(field)));
      }
    }
  }
  year.Used = worker.GetBool("Used");
  year.OwnAccount = static_cast<int32_t>(worker.GetInt("OwnAccount"));
  // The hours of a week are one number per worker, shown in every month.
  std::fill(std::begin(year.HoursWeek), std::end(year.HoursWeek), static_cast<float>(worker.GetFloat("HoursWeek")));
  LoadWorkerPersonal(worker, year);
  return year;
}

void StoreWorkerYear(const WorkerYear& year, Record& worker) {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(&year);
  for (const WorkerYearField& field : kYearFields)
    if (field.IsArray)
      worker.SetBytes(field.Name, std::vector<uint8_t>(base + field.Offset, base + field.Offset + FieldBytes(field)));
  worker.SetBool("Used", year.Used);
  worker.SetInt("OwnAccount", year.OwnAccount);
  // Every edit of the hours of a week reaches December (the salary form
  // writes a month and the months after it): that month holds the number.
  worker.SetFloat("HoursWeek", year.HoursWeek[11]);
  StoreWorkerPersonal(year, worker);
}

int SeniorityPercent(int years) {
  if (years < 3) return 0;
  if (years < 5) return 3;
  return years < 15 ? years : 15;
}

Seniority ComputeSeniority(double startedDate, int year, int month, int paymentDay, Prompts& prompts) {
  if (!(startedDate > 0)) return {};
  int sy = 0, sm = 0, sd = 0;
  qr::TTimeStamp stamp;
  if (!std::isfinite(startedDate) || !qr::TryDateTimeToTimeStamp(startedDate, stamp)) {
    prompts.ShowError("La date d'embauche invalide!!");
    return {};
  }
  qr::DecodeDate(startedDate, sy, sm, sd);
  if (paymentDay <= 0 || year < 1 || year > 9999 || month < 1 || month > 12) {
    prompts.ShowError("La date du payement invalide!");
    return {};
  }
  const int ed = std::min(paymentDay, qr::DaysInMonth(year, month));
  if (std::tie(sy, sm, sd) > std::tie(year, month, ed)) return {};
  Seniority s{year - sy, month - sm, ed - sd};
  // Borrow whole months, walking back from the month before the end month.
  int by = year, bm = month;
  while (s.Days < 0) {
    if (--bm == 0) bm = 12, --by;
    s.Days += qr::DaysInMonth(by, bm);
    --s.Months;
  }
  while (s.Months < 0) s.Months += 12, --s.Years;
  return s;
}

void ComputeSeniority(WorkerYear& worker, int year, int month, int paymentDay, Prompts& prompts) {
  const Seniority s = ComputeSeniority(worker.StartedDate, year, month, paymentDay, prompts);
  worker.SeniorityYears = s.Years;
  worker.SeniorityMonths = s.Months;
  worker.SeniorityDays = s.Days;
}

BonusSums SumBonusKinds(const uint16_t (&bonuses)[25], const BonusLookup& lookup, Prompts& prompts) {
  BonusSums sums;
  bool reported = false;
  for (uint16_t number : bonuses) {
    if (number == 0) continue;
    const std::optional<BonusInfo> bonus = lookup(number);
    if (!bonus) {
      if (!reported) prompts.ShowError("Prime numero " + std::to_string(number) + " n'existe pas!");
      reported = true;
      continue;
    }
    if (bonus->Type >= 1 && bonus->Type <= 3) sums.Kind[bonus->Type] += bonus->Sum;
  }
  return sums;
}

double SumBonuses(const uint16_t (&bonuses)[25], int kind, const BonusLookup& lookup, Prompts& prompts) {
  if (kind < 1 || kind > 3) {
    prompts.ShowError("Invalid bonus ID!!");
    return 0;
  }
  return SumBonusKinds(bonuses, lookup, prompts).Kind[kind];
}

namespace {

template <typename T>
double SumElements(const Record& record, std::string_view field, int first, int last) {
  if (record.IsNull(field) || last < first) return 0;
  const std::vector<uint8_t> bytes = record.GetBytes(field);
  first = std::max(first, 1);
  last = std::min<int>(last, static_cast<int>(bytes.size() / sizeof(T)));
  double sum = 0;
  for (int m = first; m <= last; ++m) {
    T element;
    std::memcpy(&element, bytes.data() + (m - 1) * sizeof(T), sizeof(T));
    sum += element;
  }
  return sum;
}

}  // namespace

double SumMonths(const Record& record, std::string_view field, int first, int last) {
  return SumElements<double>(record, field, first, last);
}

double SumMonthsSingle(const Record& record, std::string_view field, int first, int last) {
  return SumElements<float>(record, field, first, last);
}

double RoundToMultiple(double step, int mode, double x) {
  double q = x / step;
  const double f = q - std::trunc(q);
  if (mode == kRoundUp) {
    if (f > 0 && f <= 0.5) q += 0.5;
  } else if (mode == kRoundDown) {
    q -= f;
  }
  return std::nearbyint(q) * step;  // exact for whole steps below 2^53
}

double Round0(double x) { return vx::RoundToDigits(0, x); }

std::string FormatAccount(int32_t value) {
  if (value == kEmptyNumber) return "";
  if (value < 0) return "*" + std::to_string(-static_cast<int64_t>(value));
  return std::to_string(value);
}

int32_t ParseAccount(std::string_view text, Prompts& prompts) {
  std::string t = vx::Trim(text);
  if (!t.empty() && t[0] == '*') t[0] = '-';
  if (t.empty() || t == "-") return kEmptyNumber;
  const std::optional<int64_t> value = ParseWhole(t);
  if (!value || *value < INT32_MIN || *value > INT32_MAX) Abandon(prompts, "Erreur de conversion de numero!");
  return static_cast<int32_t>(*value);
}

std::string FormatDimension(int32_t value, bool isText) {
  if (value == kEmptyNumber) return "";
  return isText ? DimensionToText(value) : std::to_string(value);
}

int32_t ParseDimension(std::string_view text, bool isText, Prompts& prompts) {
  const std::string t = vx::Trim(text);
  if (t.empty()) return kEmptyNumber;
  if (isText) return TextToDimension(t);
  const std::optional<int64_t> value = ParseWhole(t);
  if (!value || *value < INT32_MIN || *value > INT32_MAX) Abandon(prompts, "Mauvais numèro!");
  return static_cast<int32_t>(*value);
}

int32_t TextToDimension(std::string_view text) {
  const std::string_view head = text.substr(0, 4);
  uint32_t packed = 0;
  for (char c : head) {
    const std::string upper = vx::CapitalizeFirst(std::string_view(&c, 1));
    packed = packed << 8 | static_cast<uint8_t>(upper[0]);
  }
  return static_cast<int32_t>(packed);
}

std::string DimensionToText(int32_t value) {
  std::string text;
  uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i, bits >>= 8) {
    const uint8_t byte = static_cast<uint8_t>(bits);
    if (byte > 32) text.insert(text.begin(), static_cast<char>(byte));
  }
  return vx::Trim(text);
}

void CheckCompanyAccounts(int32_t cash, int32_t socsec, int32_t tax, int32_t logtax, int year, Prompts& prompts) {
  // An empty marker is as missing as 0: nothing can be posted to it.
  auto missing = [](int32_t account) { return account == 0 || account == kEmptyNumber; };
  std::string list;
  if (missing(cash)) list += "La Caisse\r";
  if (missing(socsec)) list += "La Taxe INPS\r";
  if (missing(tax)) list += "La Taxe ITS\r";
  if (missing(logtax) && year > 2007) list += "La Taxe de Logement\r";
  if (!list.empty()) Abandon(prompts, "Il faut enregistrer le(s) numero(s) de(s) compte(s) suivant(s):\r\r" + list);
}

double ItsHelpReduction(bool married, int children) {
  return (married ? 10.0 : 0.0) + 2.5 * std::clamp(children, 0, 10);
}

std::string ItsHelpLabel(double reduction) {
  return "La réduction d'ITS sera de " + vx::FormatWithMask("0.##", reduction, NumberSettings()) + "%";
}

ItsHelpChoice ItsHelpShow(double reduction) {
  if (reduction > 10)
    return {true, std::min(10, static_cast<int>(std::nearbyint((reduction - 10) / 2.5)))};
  if (reduction > 0) return {false, static_cast<int>(std::nearbyint(reduction / 2.5))};
  return {false, 0};
}

int BonusKind(bool inps, bool its, Prompts& prompts) {
  if (its && !inps) Abandon(prompts, "Cette combinaison n'est pas valable!");
  return its ? 3 : inps ? 2 : 1;
}

}  // namespace payroll
