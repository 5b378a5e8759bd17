// One employee's year of pay in memory: the worker-year record.
//
// The salary form keeps a second copy and compares the two byte for byte to
// know whether anything changed, so the record has a fixed layout with no
// hidden padding (the two explicit pad fields stay zero) and is copied
// whole.  Arrays are indexed by month - 1; rates stay 4-byte floats as the
// tables store them, and arithmetic on them is done in 8-byte floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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

}  // namespace payroll

namespace payroll {

// The record's fields by name, for tools and the record codec.
struct WorkerYearField {
  enum Kind { Flag, Byte, Word, Int, Account, Rate, Amount, Date };
  const char* Name;
  size_t Offset;
  Kind Type;
  int Count;      // elements: 1, 12, 13, 25 or 48 (OverHours, month-major)
  bool IsArray;   // stored as a byte-array field of the worker table
};
const WorkerYearField* FindWorkerYearField(const char* name);
const WorkerYearField* WorkerYearFieldsBegin();
const WorkerYearField* WorkerYearFieldsEnd();

}  // namespace payroll
