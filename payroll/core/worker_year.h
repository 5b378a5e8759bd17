// One employee's year of pay in memory: the worker-year record, and the one
// table that describes its fields.
//
// The salary form keeps a second copy and compares the two byte for byte to
// know whether anything changed, so the record has a fixed layout with no
// hidden padding (the two explicit pad fields stay zero) and is copied
// whole.  Arrays are indexed by month - 1; rates stay 4-byte floats as the
// tables store them, and arithmetic on them is done in 8-byte floats.
//
// kWorkerYearFields holds every member but the pads once: the worker-year
// codec, the worker table's layout (records.cpp) and the salary form read
// a field's name, size, storage and entry from its row and nowhere else.
#pragma once

#include "payroll/core/records.h"
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace payroll {

struct WorkerYear {
  bool Permanent[12];
  uint16_t Bonuses[25];
  uint8_t TaxType[12];
  bool Used;
  uint8_t Pad0;  // keeps OwnAccount aligned without hidden padding
  int32_t OwnAccount;
  int32_t SalaryAccount[12], SalaryDim0[12], SalaryDim1[12], SalaryDim2[12], SalaryDim3[12];
  int32_t ContribAccount[12], ContribDim0[12], ContribDim1[12], ContribDim2[12], ContribDim3[12];
  int32_t Contrib2Account[12], Contrib2Dim0[12], Contrib2Dim1[12], Contrib2Dim2[12], Contrib2Dim3[12];
  float ContribPerC[12], Contrib2PerC[12];
  float Days[12], Hours[12], RoundSum[12], HourlyFee[12], DailyFee[12];
  float HoursWeek[12];
  float TaxCat[12], SocSecContribPerC[12], SocSecContribPerC2[12];
  double BrutSalaryLastYear[12], BaseSalary[12], OverSum[12], Anciennity[12], AddSalTaxSoc[12], AddSalSoc[12],
      AddSal[12], BrutSalary[12], IndSalTax[12], IndSalSocSec[12], TaxBase[12], Tax[12], LogTax[12], SocSecBase[12],
      SocSec[12], SocSecContribSum[12], NetSalary[12], Advances[12], Reimburse1[12], Reimburse2[12], AdvanceTot[12],
      Received[12], RealCost[12], ExactHourFee[12];
  double MnthLedgeSal[13];
  float OverHours[12][4];
  double StartedDate;
  int32_t LastHolidayMonth, LastHolidayYear, ThisHolidayMonth;
  int32_t SeniorityYears, SeniorityMonths, SeniorityDays;
  bool NoSocSec, ManBonuses;
  uint8_t ExtAncYears, ExtAncMonths, ExtAncDays;
  uint8_t Pad1[3];  // the record's tail, zero
};

static_assert(offsetof(WorkerYear, OwnAccount) == 76);
static_assert(offsetof(WorkerYear, ContribPerC) == 800);
static_assert(offsetof(WorkerYear, BrutSalaryLastYear) == 1328);
static_assert(offsetof(WorkerYear, StartedDate) == 3928);
static_assert(sizeof(WorkerYear) == 3968, "the worker-year record has no hidden padding");

// Byte-for-byte comparison, as the salary form compares its two copies.
inline bool SameBytes(const WorkerYear& a, const WorkerYear& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// How the worker table keeps a field of the year.
struct YearStorage {
  enum Where {
    None,      // computed when shown, never stored (the seniority)
    Array,     // a byte-array field of the months' elements, as in memory
    Number,    // one number of the worker, kept with the year
    Personal,  // one number of the worker that the personal-data form edits
  };
  Where At = None;
  FieldType Type = FieldType::ByteArray;  // of a Number or a Personal field
  int Units = 0;                          // its display digits
};

// The salary form's entry of a field: its control's name, how it shows a
// month's value, whether the form stores what is typed there (else it
// only shows a computed value), and the dimension a dimension entry codes.
struct YearEntry {
  enum Shown { Whole, Decimals, Account, Dimension };
  const char* Control = nullptr;
  Shown As = Whole;
  bool Input = true;
  int Dim = -1;
};

// One field of the worker-year record: the record codec, the worker
// table's layout and the salary form all read it from here.
struct WorkerYearField {
  enum Kind { Flag, Byte, Word, Int, Account, Rate, Amount, Date };
  const char* Name;  // the member and the worker table's field
  size_t Offset;     // of the member in WorkerYear
  Kind Type;
  int Count;  // elements in memory: 1, 12, 13, 25 or 48 (OverHours, month-major)
  YearStorage Stored;
  YearEntry Entry = {};

  constexpr size_t ElementBytes() const {
    constexpr size_t kBytes[] = {1, 1, 2, 4, 4, 4, 8, 8};  // by Kind
    return kBytes[Type];
  }
  constexpr size_t Bytes() const { return ElementBytes() * static_cast<size_t>(Count); }
  constexpr bool IsArray() const { return Stored.At == YearStorage::Array; }
  // The worker table's field that keeps it (not for YearStorage::None).
  constexpr FieldDef TableField() const {
    if (!IsArray()) return {Name, Stored.Type, Stored.Units, ArrayKind::None, Type == Account};
    ArrayKind array = ArrayKind::MonthFlags;
    if (Type == Account) array = ArrayKind::Accounts;
    if (Type == Word) array = ArrayKind::Bonuses;
    if (Type == Rate) array = Count == 48 ? ArrayKind::OverHours : ArrayKind::Rates;
    if (Type == Amount) array = Count == 13 ? ArrayKind::Ledger : ArrayKind::Amounts;
    return {Name, FieldType::ByteArray, static_cast<int>(Bytes()), array, Type == Account};
  }
};

constexpr YearStorage kMonths{YearStorage::Array};
constexpr YearStorage kComputed{};
constexpr YearStorage WorkerNumber(FieldType type, int units = 0) { return {YearStorage::Number, type, units}; }
constexpr YearStorage WorkerPersonal(FieldType type, int units = 0) { return {YearStorage::Personal, type, units}; }

// A field's name and its member, spelled once.
#define QR_YEAR_MEMBER(member) #member, offsetof(WorkerYear, member)

// Every field of the record once.  The salary form's entries come first, in
// the order the form makes them (the order Return and Tab walk); the form's
// other controls sit between them where the form places them.
inline constexpr WorkerYearField kWorkerYearFields[] = {
    {QR_YEAR_MEMBER(BaseSalary), WorkerYearField::Amount, 12, kMonths, {"edBaseSalary", YearEntry::Whole}},
    {QR_YEAR_MEMBER(Anciennity), WorkerYearField::Amount, 12, kMonths, {"edAnciennity", YearEntry::Whole}},
    {QR_YEAR_MEMBER(Days), WorkerYearField::Rate, 12, kMonths, {"edDays", YearEntry::Decimals}},
    {QR_YEAR_MEMBER(DailyFee), WorkerYearField::Rate, 12, kMonths, {"edDailyFee", YearEntry::Whole}},
    {QR_YEAR_MEMBER(Hours), WorkerYearField::Rate, 12, kMonths, {"edHours", YearEntry::Decimals}},
    {QR_YEAR_MEMBER(HourlyFee), WorkerYearField::Rate, 12, kMonths, {"edHourlyFee", YearEntry::Whole}},
    {QR_YEAR_MEMBER(HoursWeek), WorkerYearField::Rate, 12, WorkerNumber(FieldType::Single),
     {"edHoursWeek", YearEntry::Decimals}},
    {QR_YEAR_MEMBER(AddSal), WorkerYearField::Amount, 12, kMonths, {"edAddSal", YearEntry::Whole}},
    {QR_YEAR_MEMBER(AddSalSoc), WorkerYearField::Amount, 12, kMonths, {"edAddSalSoc", YearEntry::Whole}},
    {QR_YEAR_MEMBER(AddSalTaxSoc), WorkerYearField::Amount, 12, kMonths, {"edAddSalTaxSoc", YearEntry::Whole}},
    {QR_YEAR_MEMBER(IndSalTax), WorkerYearField::Amount, 12, kMonths, {"edIndSalTax", YearEntry::Whole}},
    {QR_YEAR_MEMBER(IndSalSocSec), WorkerYearField::Amount, 12, kMonths, {"edIndSalSocSec", YearEntry::Whole}},
    {QR_YEAR_MEMBER(TaxCat), WorkerYearField::Rate, 12, kMonths, {"edTaxCat", YearEntry::Decimals}},
    {QR_YEAR_MEMBER(Advances), WorkerYearField::Amount, 12, kMonths, {"edAdvances", YearEntry::Whole}},
    {QR_YEAR_MEMBER(Reimburse1), WorkerYearField::Amount, 12, kMonths, {"edReimburse1", YearEntry::Whole}},
    {QR_YEAR_MEMBER(Reimburse2), WorkerYearField::Amount, 12, kMonths, {"edReimburse2", YearEntry::Whole}},
    {QR_YEAR_MEMBER(BrutSalary), WorkerYearField::Amount, 12, kMonths, {"edBrutSalary", YearEntry::Whole, false}},
    {QR_YEAR_MEMBER(TaxBase), WorkerYearField::Amount, 12, kMonths, {"edTaxBase", YearEntry::Whole, false}},
    {QR_YEAR_MEMBER(Tax), WorkerYearField::Amount, 12, kMonths, {"edTax", YearEntry::Whole, false}},
    {QR_YEAR_MEMBER(SocSecContribSum), WorkerYearField::Amount, 12, kMonths,
     {"edSocSecContribSum", YearEntry::Whole, false}},
    {QR_YEAR_MEMBER(NetSalary), WorkerYearField::Amount, 12, kMonths, {"edNetSalary", YearEntry::Whole, false}},
    {QR_YEAR_MEMBER(RoundSum), WorkerYearField::Rate, 12, kMonths, {"edRoundSum", YearEntry::Whole, false}},
    {QR_YEAR_MEMBER(Received), WorkerYearField::Amount, 12, kMonths, {"edReceived", YearEntry::Whole, false}},
    {QR_YEAR_MEMBER(RealCost), WorkerYearField::Amount, 12, kMonths, {"edRealCost", YearEntry::Whole, false}},
    {QR_YEAR_MEMBER(LogTax), WorkerYearField::Amount, 12, kMonths, {"edLogTax", YearEntry::Whole, false}},
    {QR_YEAR_MEMBER(ExactHourFee), WorkerYearField::Amount, 12, kMonths, {"edExactHourFee", YearEntry::Whole, false}},
    {QR_YEAR_MEMBER(OverSum), WorkerYearField::Amount, 12, kMonths, {"edOverSum", YearEntry::Whole, false}},
    {QR_YEAR_MEMBER(SalaryAccount), WorkerYearField::Account, 12, kMonths, {"edSalaryAccount", YearEntry::Account}},
    {QR_YEAR_MEMBER(ContribAccount), WorkerYearField::Account, 12, kMonths, {"edContribAccount", YearEntry::Account}},
    {QR_YEAR_MEMBER(Contrib2Account), WorkerYearField::Account, 12, kMonths, {"edContrib2Account", YearEntry::Account}},
    {QR_YEAR_MEMBER(OwnAccount), WorkerYearField::Account, 1, WorkerNumber(FieldType::Int32, 8),
     {"edOwnAccount", YearEntry::Account}},
    {QR_YEAR_MEMBER(SalaryDim0), WorkerYearField::Account, 12, kMonths,
     {"edSalaryDim0", YearEntry::Dimension, true, 0}},
    {QR_YEAR_MEMBER(ContribDim0), WorkerYearField::Account, 12, kMonths,
     {"edContribDim0", YearEntry::Dimension, true, 0}},
    {QR_YEAR_MEMBER(Contrib2Dim0), WorkerYearField::Account, 12, kMonths,
     {"edContrib2Dim0", YearEntry::Dimension, true, 0}},
    {QR_YEAR_MEMBER(SalaryDim1), WorkerYearField::Account, 12, kMonths,
     {"edSalaryDim1", YearEntry::Dimension, true, 1}},
    {QR_YEAR_MEMBER(ContribDim1), WorkerYearField::Account, 12, kMonths,
     {"edContribDim1", YearEntry::Dimension, true, 1}},
    {QR_YEAR_MEMBER(Contrib2Dim1), WorkerYearField::Account, 12, kMonths,
     {"edContrib2Dim1", YearEntry::Dimension, true, 1}},
    {QR_YEAR_MEMBER(SalaryDim2), WorkerYearField::Account, 12, kMonths,
     {"edSalaryDim2", YearEntry::Dimension, true, 2}},
    {QR_YEAR_MEMBER(ContribDim2), WorkerYearField::Account, 12, kMonths,
     {"edContribDim2", YearEntry::Dimension, true, 2}},
    {QR_YEAR_MEMBER(Contrib2Dim2), WorkerYearField::Account, 12, kMonths,
     {"edContrib2Dim2", YearEntry::Dimension, true, 2}},
    {QR_YEAR_MEMBER(SalaryDim3), WorkerYearField::Account, 12, kMonths,
     {"edSalaryDim3", YearEntry::Dimension, true, 3}},
    {QR_YEAR_MEMBER(ContribDim3), WorkerYearField::Account, 12, kMonths,
     {"edContribDim3", YearEntry::Dimension, true, 3}},
    {QR_YEAR_MEMBER(Contrib2Dim3), WorkerYearField::Account, 12, kMonths,
     {"edContrib2Dim3", YearEntry::Dimension, true, 3}},
    {QR_YEAR_MEMBER(ContribPerC), WorkerYearField::Rate, 12, kMonths, {"edContribPerC", YearEntry::Decimals}},
    {QR_YEAR_MEMBER(Contrib2PerC), WorkerYearField::Rate, 12, kMonths, {"edContrib2PerC", YearEntry::Decimals}},
    {QR_YEAR_MEMBER(Permanent), WorkerYearField::Flag, 12, kMonths},
    {QR_YEAR_MEMBER(Bonuses), WorkerYearField::Word, 25, kMonths},
    {QR_YEAR_MEMBER(TaxType), WorkerYearField::Byte, 12, kMonths},
    {QR_YEAR_MEMBER(Used), WorkerYearField::Flag, 1, WorkerNumber(FieldType::Boolean)},
    {QR_YEAR_MEMBER(SocSecContribPerC), WorkerYearField::Rate, 12, kMonths},
    {QR_YEAR_MEMBER(SocSecContribPerC2), WorkerYearField::Rate, 12, kMonths},
    {QR_YEAR_MEMBER(BrutSalaryLastYear), WorkerYearField::Amount, 12, kMonths},
    {QR_YEAR_MEMBER(SocSecBase), WorkerYearField::Amount, 12, kMonths},
    {QR_YEAR_MEMBER(SocSec), WorkerYearField::Amount, 12, kMonths},
    {QR_YEAR_MEMBER(AdvanceTot), WorkerYearField::Amount, 12, kMonths},
    {QR_YEAR_MEMBER(MnthLedgeSal), WorkerYearField::Amount, 13, kMonths},
    {QR_YEAR_MEMBER(OverHours), WorkerYearField::Rate, 48, kMonths},
    {QR_YEAR_MEMBER(StartedDate), WorkerYearField::Date, 1, WorkerPersonal(FieldType::DateTime)},
    {QR_YEAR_MEMBER(LastHolidayMonth), WorkerYearField::Int, 1, WorkerPersonal(FieldType::Byte)},
    {QR_YEAR_MEMBER(LastHolidayYear), WorkerYearField::Int, 1, WorkerPersonal(FieldType::Word16)},
    {QR_YEAR_MEMBER(ThisHolidayMonth), WorkerYearField::Int, 1, WorkerPersonal(FieldType::Byte)},
    {QR_YEAR_MEMBER(SeniorityYears), WorkerYearField::Int, 1, kComputed},
    {QR_YEAR_MEMBER(SeniorityMonths), WorkerYearField::Int, 1, kComputed},
    {QR_YEAR_MEMBER(SeniorityDays), WorkerYearField::Int, 1, kComputed},
    {QR_YEAR_MEMBER(NoSocSec), WorkerYearField::Flag, 1, WorkerPersonal(FieldType::Boolean)},
    {QR_YEAR_MEMBER(ManBonuses), WorkerYearField::Flag, 1, WorkerPersonal(FieldType::Boolean)},
    {QR_YEAR_MEMBER(ExtAncYears), WorkerYearField::Byte, 1, WorkerPersonal(FieldType::Byte, 3)},
    {QR_YEAR_MEMBER(ExtAncMonths), WorkerYearField::Byte, 1, WorkerPersonal(FieldType::Byte, 3)},
    {QR_YEAR_MEMBER(ExtAncDays), WorkerYearField::Byte, 1, WorkerPersonal(FieldType::Byte, 3)},
};
#undef QR_YEAR_MEMBER

// The row of a field by name (compared exactly), or null.
constexpr const WorkerYearField* FindWorkerYearField(std::string_view name) {
  for (const WorkerYearField& field : kWorkerYearFields)
    if (name == field.Name) return &field;
  return nullptr;
}

// The elements of a field in a record, typed as its row says they are.
template <class T>
T* MonthsOf(WorkerYear& year, const WorkerYearField& field) {
  return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(&year) + field.Offset);
}
template <class T>
const T* MonthsOf(const WorkerYear& year, const WorkerYearField& field) {
  return reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(&year) + field.Offset);
}

}  // namespace payroll
