/*
 * Moves payroll values between database records and typed C++ values, and holds the small
 * calculations made on them. Array fields are stored as plain bytes and copied out up to the
 * length that both sides have. A WorkerYear is loaded and stored by walking kWorkerYearFields,
 * whose offsets lead to the members, so the two directions must treat each field type alike. The
 * rest covers seniority, bonus sums, rounding, and the text forms of accounts and dimensions. Bad
 * input is shown through Prompts; after that some functions return an empty or zero result, and
 * others go through Abandon, which throws.
 */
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
// Differs from kMonthNames in December alone, which has its accent here.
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

// from_chars accepts no leading plus sign, so one is removed first. The whole text must be used
// up: "12a" and "1 000" give nothing, and so does a number beyond 64 bits.
std::optional<int64_t> ParseWhole(std::string_view text) {
  int64_t value = 0;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Does not return, so a caller can use its parsed value right after the check that leads here.
[[noreturn]] void Abandon(Prompts& prompts, const std::string& message) {
  prompts.ShowError(message);
  throw qr::EAbort("Operation aborted");
}

}  // namespace

MonthState LoadMonthState(const Record& company) {
  MonthState state;
  state.LockedUntil = static_cast<int>(company.GetInt("LockedUntil"));
  state.LastMonth = static_cast<int>(company.GetInt("LastMonth"));
  state.CurrentMonth = static_cast<int>(company.GetInt("CurrentMonth"));
  // The current month serves as a month number, so anything outside 1 to 12 becomes January; the
  // other two values are taken as stored.
  if (state.CurrentMonth < 1 || state.CurrentMonth > 12) state.CurrentMonth = 1;
  return state;
}

// Built at the first call and kept until the program ends, so callers may hold on to the
// reference.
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

// Record strings are in code page 1252; the result is UTF-8, so accented letters take more bytes
// than in the field.
std::string TextOf(const Record& record, std::string_view field) {
  return qr::qrWideToUtf8(qr::qrStringToWideString(record.GetString(field), 1252));
}

// Months count from 1; one outside the year gives an empty text instead of reading past the list.
std::string MonthName(int month) { return month >= 1 && month <= 12 ? kMonthNames[month - 1] : ""; }
std::string ReportMonthName(int month) { return month >= 1 && month <= 12 ? kReportMonthNames[month - 1] : ""; }
std::string InpsLabel(int index) { return index >= 1 && index <= 9 ? kInpsLabels[index - 1] : ""; }

namespace {

// The field's bytes after checking it has the layout the caller reads.
std::vector<uint8_t> ArrayBytes(const Record& worker, std::string_view field, ArrayKind kind) {
  // A wrong name or layout is a mistake in the calling code, not in the data, hence logic_error
  // and no message to the user.
  const int index = worker.Table().IndexOf(field);
  if (index < 0 || worker.Table().Fields[index].Array != kind)
    throw std::logic_error("field " + std::string(field) + " is not an array of that layout");
  return worker.GetBytes(field);
}

// When the field holds fewer bytes than `out`, the remaining elements keep what the caller had in
// them, so set them beforehand.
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
// Four floats per month, month after month: out[m][k] is element 4 * m + k of the field. As above,
// a short field leaves the rest of `out` untouched.
void ReadOverHours(const Record& worker, std::string_view field, float (&out)[12][4]) {
  const std::vector<uint8_t> bytes = ArrayBytes(worker, field, ArrayKind::OverHours);
  std::memcpy(out, bytes.data(), std::min(bytes.size(), sizeof out));
}

namespace {

// A one-number field of the worker record into its member, and back.  The
// hours of a week are one number per worker, shown in every month; every
// edit of them reaches December (the salary form writes a month and the
// months after it), so that month holds the number.
void LoadNumber(const Record& worker, const WorkerYearField& field, uint8_t* at) {
  // `at` must point to a member of the type the case writes. StoreNumber has the same cases, and a
  // new type needs its case in both.
  switch (field.Type) {
    case WorkerYearField::Flag: *reinterpret_cast<bool*>(at) = worker.GetBool(field.Name); break;
    case WorkerYearField::Byte: *at = static_cast<uint8_t>(worker.GetInt(field.Name)); break;
    case WorkerYearField::Rate: {
      float* months = reinterpret_cast<float*>(at);
      std::fill(months, months + field.Count, static_cast<float>(worker.GetFloat(field.Name)));
      break;
    }
    case WorkerYearField::Date: *reinterpret_cast<double*>(at) = worker.GetFloat(field.Name); break;
    default: *reinterpret_cast<int32_t*>(at) = static_cast<int32_t>(worker.GetInt(field.Name)); break;
  }
}

void StoreNumber(const uint8_t* at, const WorkerYearField& field, Record& worker) {
  switch (field.Type) {
    case WorkerYearField::Flag: worker.SetBool(field.Name, *reinterpret_cast<const bool*>(at)); break;
    case WorkerYearField::Byte: worker.SetInt(field.Name, *at); break;
    case WorkerYearField::Rate: worker.SetFloat(field.Name, reinterpret_cast<const float*>(at)[field.Count - 1]); break;
    case WorkerYearField::Date: worker.SetFloat(field.Name, *reinterpret_cast<const double*>(at)); break;
    default: worker.SetInt(field.Name, *reinterpret_cast<const int32_t*>(at)); break;
  }
}

// The months' elements as the array field stores them; month flags read
// anything but 0 as true.
void LoadArray(const Record& worker, const WorkerYearField& field, uint8_t* at) {
  const std::vector<uint8_t> bytes = worker.GetBytes(field.Name);
  if (field.Type == WorkerYearField::Flag) {
    // Writes exactly 0 or 1, since the members are bools and another byte value in a bool is
    // undefined. Months beyond the stored bytes become false.
    for (int m = 0; m < field.Count; ++m) at[m] = m < static_cast<int>(bytes.size()) && bytes[m] != 0;
    return;
  }
  // The smaller size wins, so a long field cannot run into the next member; after a short one the
  // rest keeps the zeros LoadWorkerYear began with.
  std::memcpy(at, bytes.data(), std::min(bytes.size(), field.Bytes()));
}

}  // namespace

// Touches just the personal fields, so it can refresh them in a year that is already loaded
// without losing its monthly values.
void LoadWorkerPersonal(const Record& worker, WorkerYear& year) {
  uint8_t* base = reinterpret_cast<uint8_t*>(&year);
  for (const WorkerYearField& field : kWorkerYearFields)
    if (field.Stored.At == YearStorage::Personal) LoadNumber(worker, field, base + field.Offset);
}

void StoreWorkerPersonal(const WorkerYear& year, Record& worker) {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(&year);
  for (const WorkerYearField& field : kWorkerYearFields)
    if (field.Stored.At == YearStorage::Personal) StoreNumber(base + field.Offset, field, worker);
}

WorkerYear LoadWorkerYear(const Record& worker) {
  // Starts from zeros, which is what months missing from a stored array then show.
  WorkerYear year{};
  uint8_t* base = reinterpret_cast<uint8_t*>(&year);
  for (const WorkerYearField& field : kWorkerYearFields) {
    if (field.IsArray()) LoadArray(worker, field, base + field.Offset);
    if (field.Stored.At == YearStorage::Number) LoadNumber(worker, field, base + field.Offset);
  }
  LoadWorkerPersonal(worker, year);
  return year;
}

void StoreWorkerYear(const WorkerYear& year, Record& worker) {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(&year);
  for (const WorkerYearField& field : kWorkerYearFields) {
    const uint8_t* at = base + field.Offset;
    // Writes the array at its full size, so a field that was shorter when loaded comes back filled
    // up with zeros.
    if (field.IsArray()) worker.SetBytes(field.Name, std::vector<uint8_t>(at, at + field.Bytes()));
    if (field.Stored.At == YearStorage::Number) StoreNumber(at, field, worker);
  }
  StoreWorkerPersonal(year, worker);
}

// Below 3 years nothing, 3 and 4 years 3%, then one percent per year (5 gives 5, 14 gives 14) up
// to 15.
int SeniorityPercent(int years) {
  if (years < 3) return 0;
  if (years < 5) return 3;
  return years < 15 ? years : 15;
}

// Counts whole years, months and days from the start date to the payment day. The result is empty
// when there is no start date, when either date is refused (with a message), or when the start
// lies after the payment.
Seniority ComputeSeniority(double startedDate, int year, int month, int paymentDay, Prompts& prompts) {
  // Written as a negation so that NaN counts as no date too; infinity gets past it and is refused
  // below.
  if (!(startedDate > 0)) return {};
  int sy = 0, sm = 0, sd = 0;
  qr::TTimeStamp stamp;
  // Makes sure the number can be converted before DecodeDate takes it apart.
  if (!std::isfinite(startedDate) || !qr::TryDateTimeToTimeStamp(startedDate, stamp)) {
    prompts.ShowError("La date d'embauche invalide!!");
    return {};
  }
  qr::DecodeDate(startedDate, sy, sm, sd);
  if (paymentDay <= 0 || year < 1 || year > 9999 || month < 1 || month > 12) {
    prompts.ShowError("La date du payement invalide!");
    return {};
  }
  // A payment day beyond the month's end means its last day: 31 in February 2023 is 28.
  const int ed = std::min(paymentDay, qr::DaysInMonth(year, month));
  // The tuples compare year, then month, then day. Past this line the end is not before the start,
  // so the borrowing below cannot make the years negative.
  if (std::tie(sy, sm, sd) > std::tie(year, month, ed)) return {};
  Seniority s{year - sy, month - sm, ed - sd};
  // Borrow whole months, walking back from the month before the end month.
  int by = year, bm = month;
  // One borrowed month may not be enough. From 31 January to 1 March 2024 the differences are 2
  // months and -30 days; February's 29 days leave -1, January's 31 make it 30, and the result is 0
  // months and 30 days.
  while (s.Days < 0) {
    if (--bm == 0) bm = 12, --by;
    s.Days += qr::DaysInMonth(by, bm);
    --s.Months;
  }
  while (s.Months < 0) s.Months += 12, --s.Years;
  return s;
}

// Overwrites all three members in any case, so a refused date replaces the earlier seniority with
// the empty one.
void ComputeSeniority(WorkerYear& worker, int year, int month, int paymentDay, Prompts& prompts) {
  const Seniority s = ComputeSeniority(worker.StartedDate, year, month, paymentDay, prompts);
  worker.SeniorityYears = s.Years;
  worker.SeniorityMonths = s.Months;
  worker.SeniorityDays = s.Days;
}

// A 0 is an empty slot. A number that occurs twice counts twice. Unknown numbers are left out of
// the sums, and the first of them is reported, so a list with several shows one message.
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
    // The type is used as an index into Kind, so other types must be kept out here.
    if (bonus->Type >= 1 && bonus->Type <= 3) sums.Kind[bonus->Type] += bonus->Sum;
  }
  return sums;
}

// Adds up all kinds and picks one, so an unknown bonus is reported whatever kind was asked for.
double SumBonuses(const uint16_t (&bonuses)[25], int kind, const BonusLookup& lookup, Prompts& prompts) {
  if (kind < 1 || kind > 3) {
    prompts.ShowError("Invalid bonus ID!!");
    return 0;
  }
  return SumBonusKinds(bonuses, lookup, prompts).Kind[kind];
}

namespace {

// Months count from 1 and `last` is included. The range is cut to what is stored: 96 bytes of
// doubles are 12 elements, so 0 to 20 adds up 1 to 12.
template <typename T>
double SumElements(const Record& record, std::string_view field, int first, int last) {
  if (record.IsNull(field) || last < first) return 0;
  const std::vector<uint8_t> bytes = record.GetBytes(field);
  first = std::max(first, 1);
  last = std::min<int>(last, static_cast<int>(bytes.size() / sizeof(T)));
  double sum = 0;
  for (int m = first; m <= last; ++m) {
    T element;
    // Copied out because the byte vector holds no T objects to point at.
    std::memcpy(&element, bytes.data() + (m - 1) * sizeof(T), sizeof(T));
    sum += element;
  }
  return sum;
}

}  // namespace

// The field must hold 8-byte elements, which is not checked here; fields of 4-byte floats need
// SumMonthsSingle.
double SumMonths(const Record& record, std::string_view field, int first, int last) {
  return SumElements<double>(record, field, first, last);
}

double SumMonthsSingle(const Record& record, std::string_view field, int first, int last) {
  return SumElements<float>(record, field, first, last);
}

// With step 5, kRoundUp takes 12 to 15: 2.4 steps plus 0.5 are 2.9, nearest 3. A fraction above
// 0.5 reaches the next step without help, and an exact multiple stays. kRoundDown takes 12 to 10
// by dropping the fraction. In any other mode the nearest multiple wins, and a tie goes to the
// even one under the default rounding mode: 12.5 gives 10. The step must not be 0.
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

// A negative account shows a star for its sign, -12 as "*12", which ParseAccount reads back. It is
// widened before the sign changes because the lowest 32-bit number has no positive counterpart.
std::string FormatAccount(int32_t value) {
  if (value == kEmptyNumber) return "";
  if (value < 0) return "*" + std::to_string(-static_cast<int64_t>(value));
  return std::to_string(value);
}

int32_t ParseAccount(std::string_view text, Prompts& prompts) {
  std::string t = vx::Trim(text);
  if (!t.empty() && t[0] == '*') t[0] = '-';
  // A lone "*" has become "-" by now and counts as empty, like blank text.
  if (t.empty() || t == "-") return kEmptyNumber;
  const std::optional<int64_t> value = ParseWhole(t);
  // Parsed in 64 bits so that a number too large for 32 is noticed here instead of wrapping in the
  // cast.
  if (!value || *value < INT32_MIN || *value > INT32_MAX) Abandon(prompts, "Erreur de conversion de numero!");
  return static_cast<int32_t>(*value);
}

std::string FormatDimension(int32_t value, bool isText) {
  if (value == kEmptyNumber) return "";
  return isText ? DimensionToText(value) : std::to_string(value);
}

// Text dimensions have no wrong input, as TextToDimension packs whatever it gets; numbers must be
// whole and fit 32 bits, or the operation is abandoned.
int32_t ParseDimension(std::string_view text, bool isText, Prompts& prompts) {
  const std::string t = vx::Trim(text);
  if (t.empty()) return kEmptyNumber;
  if (isText) return TextToDimension(t);
  const std::optional<int64_t> value = ParseWhole(t);
  if (!value || *value < INT32_MIN || *value > INT32_MAX) Abandon(prompts, "Mauvais numèro!");
  return static_cast<int32_t>(*value);
}

// Packs up to four characters into one number, the first in the highest place used: "AB" gives 65
// * 256 + 66 = 16706. Later characters are ignored, so texts that share their first four get the
// same number.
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
  // Takes the last character first and puts each new one in front, so 16706 gives "B", then "AB".
  // Unused zero bytes are skipped, and so are blanks: "A B" comes back as "AB".
  for (int i = 0; i < 4; ++i, bits >>= 8) {
    const uint8_t byte = static_cast<uint8_t>(bits);
    if (byte > 32) text.insert(text.begin(), static_cast<char>(byte));
  }
  return vx::Trim(text);
}

// Collects all the missing accounts before it stops, so the user sees them in one message; it
// returns normally when none is missing.
void CheckCompanyAccounts(int32_t cash, int32_t socsec, int32_t tax, int32_t logtax, int year, Prompts& prompts) {
  // An empty marker is as missing as 0: nothing can be posted to it.
  auto missing = [](int32_t account) { return account == 0 || account == kEmptyNumber; };
  std::string list;
  if (missing(cash)) list += "La Caisse\r";
  if (missing(socsec)) list += "La Taxe INPS\r";
  if (missing(tax)) list += "La Taxe ITS\r";
  // The housing tax account is required from 2008 on.
  if (missing(logtax) && year > 2007) list += "La Taxe de Logement\r";
  if (!list.empty()) Abandon(prompts, "Il faut enregistrer le(s) numero(s) de(s) compte(s) suivant(s):\r\r" + list);
}

// Married with three children gives 10 + 7.5 = 17.5. The count is held within 0 to 10, so the
// highest result is 35.
double ItsHelpReduction(bool married, int children) {
  return (married ? 10.0 : 0.0) + 2.5 * std::clamp(children, 0, 10);
}

std::string ItsHelpLabel(double reduction) {
  return "La réduction d'ITS sera de " + vx::FormatWithMask("0.##", reduction, NumberSettings()) + "%";
}

// Works back from the percentage alone: 17.5 gives true and 7.5 / 2.5 = 3 children. Some
// percentages have two readings; exactly 10 is shown as four children and false, although married
// without children gives 10 as well.
ItsHelpChoice ItsHelpShow(double reduction) {
  if (reduction > 10)
    return {true, std::min(10, static_cast<int>(std::nearbyint((reduction - 10) / 2.5)))};
  if (reduction > 0) return {false, static_cast<int>(std::nearbyint(reduction / 2.5))};
  return {false, 0};
}

// Both flags give 3, INPS alone 2, neither 1, and ITS without INPS is refused.
int BonusKind(bool inps, bool its, Prompts& prompts) {
  if (its && !inps) Abandon(prompts, "Cette combinaison n'est pas valable!");
  return its ? 3 : inps ? 2 : 1;
}

}  // namespace payroll
