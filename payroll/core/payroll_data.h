// The payroll's shared operations: the open company and its month state,
// the worker-year codec, seniority, bonus sums, month sums, rounding to a
// multiple, account and dimension numbers, the company's posting accounts,
// and the fixed texts (month names, INPS labels, ITS help).
//
// Messages to the user go through `Prompts`, so the same code runs behind
// the program's dialogs, a command-line tool and tests.  An operation the
// user must correct (a wrong account number) shows its message and then
// raises the silent qr::EAbort, as the forms expect.
#pragma once

#include "payroll/core/records.h"
#include "payroll/core/worker_year.h"
#include "framework/vxUtils.h"
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace payroll {

// The user's side of messages: the framework's error dialog in the program.
class Prompts {
 public:
  virtual ~Prompts() = default;
  virtual void ShowError(const std::string& text) = 0;
};

// The company, office and year that are open, and what comes with the
// company list (dimensions, overtime switch).  Texts are UTF-8.
struct OpenCompany {
  std::string Code, Name, Office;
  int OfficeIndex = 0;
  int Year = 0;
  int Dims = 0;  // accounting dimensions in use, 0 to 4
  std::array<std::string, 4> DimNames;
  std::array<bool, 4> DimText{};  // the dimension holds text codes
  bool Overtime = false;
  std::string User;
  double Now = 36526.0;  // the reports' clock (a date-time), 2000-01-01 by default
};

struct MonthState {
  int LockedUntil = 0;  // months up to this one are never recomputed
  int CurrentMonth = 1;
  int LastMonth = 0;
};
// Read from the company record; a current month outside 1 to 12 becomes 1.
MonthState LoadMonthState(const Record& company);

// The payroll's number settings: a blank between thousands, a decimal
// comma, amounts through the mask "###,###,###,###" (whole francs).
const vx::UtilsSettings& NumberSettings();

// A short-string field of a record (code page 1252) as UTF-8, for texts
// shown to people.
std::string TextOf(const Record& record, std::string_view field);

// Month names of messages ("Decembre" without its accent, as the program's
// texts have it) and of reports ("Décembre"); months 1 to 12, "" otherwise.
std::string MonthName(int month);
std::string ReportMonthName(int month);
// The nine labels of the INPS rate components, 1 to 9.
std::string InpsLabel(int index);

// The worker-year record from a worker record, and back (every stored field;
// HoursWeek and the seniority are not stored).  Null accounts and dimension
// arrays load as empty markers, other null arrays as zeros, null Booleans as
// false and null numbers as 0; storing writes the arrays' raw bytes, so
// loaded markers go back as 0x80000000 elements.
WorkerYear LoadWorkerYear(const Record& worker);
void StoreWorkerYear(const WorkerYear& year, Record& worker);
// The nine personal fields alone: NoSocSec, ManBonuses, StartedDate,
// ExtAncYears, ExtAncMonths, ExtAncDays, LastHolidayMonth, LastHolidayYear,
// ThisHolidayMonth.  LoadWorkerYear and StoreWorkerYear end with them.
void LoadWorkerPersonal(const Record& worker, WorkerYear& year);
void StoreWorkerPersonal(const WorkerYear& year, Record& worker);

// The array readers, one per element layout of the worker table: a
// byte-array field's elements, or what a null field reads as (twelve empty
// markers for accounts and dimensions, zeros for the others).  A field of
// another layout is a programming error and raises.
void ReadAccountArray(const Record& worker, std::string_view field, int32_t (&out)[12]);
void ReadMonthFlags(const Record& worker, std::string_view field, uint8_t (&out)[12]);
void ReadAmountArray(const Record& worker, std::string_view field, double (&out)[12]);
void ReadRateArray(const Record& worker, std::string_view field, float (&out)[12]);
void ReadLedgerArray(const Record& worker, std::string_view field, double (&out)[13]);
void ReadOverHours(const Record& worker, std::string_view field, float (&out)[12][4]);

struct Seniority {
  int Years = 0, Months = 0, Days = 0;
};
// Whole years of seniority to the percentage of the seniority bonus: 0 below
// 3 years, 3 for 3 and 4, then the years, at most 15.
int SeniorityPercent(int years);
// The calendar difference between the hiring date and the payment day of a
// month: days first (a negative count borrows the length of the month before
// the end month, then the one before that), then months (borrowing 12 from
// the years).  A payment day past the month's end is its last day; payment
// day 0 shows "La date du payement invalide!"; a hiring date that is no
// valid date shows "La date d'embauche invalide!!"; either, no hiring date,
// or a hiring after the payment day give 0/0/0.
Seniority ComputeSeniority(double startedDate, int year, int month, int paymentDay, Prompts& prompts);
// The same into the record's seniority fields.
void ComputeSeniority(WorkerYear& worker, int year, int month, int paymentDay, Prompts& prompts);

// A bonus type as the bonus table holds it.
struct BonusInfo {
  int Type = 0;  // 1 free of ITS and INPS, 2 INPS only, 3 ITS and INPS
  double Sum = 0;
};
using BonusLookup = std::function<std::optional<BonusInfo>(uint32_t number)>;
struct BonusSums {
  double Kind[4] = {0, 0, 0, 0};  // Kind[1..3]
};
// The sums by kind of the worker's bonus numbers (0 = an empty slot).  A
// number the table lacks is reported once ("Prime numero N n'existe pas!",
// the first such number) and the others are still summed.
BonusSums SumBonusKinds(const uint16_t (&bonuses)[25], const BonusLookup& lookup, Prompts& prompts);
// One kind's sum; a kind other than 1 to 3 shows "Invalid bonus ID!!" and gives 0.
double SumBonuses(const uint16_t (&bonuses)[25], int kind, const BonusLookup& lookup, Prompts& prompts);

// Elements first to last (months, 1-based, inclusive) of a 12 x 8-byte float
// field, or of a 12 x 4-byte float field; 0 when null or last < first.
double SumMonths(const Record& record, std::string_view field, int first, int last);
double SumMonthsSingle(const Record& record, std::string_view field, int first, int last);

enum RoundMode { kRoundUp = 1, kRoundDown = 2, kRoundNearest = 3 };
// Up rounds a positive x up to the next multiple of step, down drops the
// fraction of x / step, any other mode takes the nearest multiple (halves to
// even).  The count of steps is a whole 64-bit number.
double RoundToMultiple(double step, int mode, double x);
// x rounded to a whole number, halves to even (the payroll keeps no decimals).
double Round0(double x);

// Accounts: "" for the empty marker, else the number with "*" for its minus.
std::string FormatAccount(int32_t value);
// Trimmed; "*" is a minus ("*" alone and "" are empty); text that is no
// number shows "Erreur de conversion de numero!" and aborts.
int32_t ParseAccount(std::string_view text, Prompts& prompts);

// Dimensions: numbers, or up to four characters packed last-in-lowest-byte,
// upper case.
std::string FormatDimension(int32_t value, bool isText);
// A numeric dimension that is no number shows "Mauvais numèro!" and aborts.
int32_t ParseDimension(std::string_view text, bool isText, Prompts& prompts);
int32_t TextToDimension(std::string_view text);
std::string DimensionToText(int32_t value);

// The company's posting accounts: when any is missing (0 or empty; the
// housing-tax account only after 2007) shows the list of them and aborts.
void CheckCompanyAccounts(int32_t cash, int32_t socsec, int32_t tax, int32_t logtax, int year, Prompts& prompts);

// The ITS help: 10 for a married employee plus 2.5 per child (10 or more
// count 10), and the label that proposes it.
double ItsHelpReduction(bool married, int children);
std::string ItsHelpLabel(double reduction);
struct ItsHelpChoice {
  bool Married = false;
  int Children = 0;
};
// The status and children a reduction shows as (above 10 married, else single).
ItsHelpChoice ItsHelpShow(double reduction);

// A bonus type's kind from its two tax marks; ITS without INPS shows
// "Cette combinaison n'est pas valable!" and aborts.
int BonusKind(bool inps, bool its, Prompts& prompts);

}  // namespace payroll
