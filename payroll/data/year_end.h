// The company's year-end operations, as the company form runs them: months
// locked for good one at a time, next year's tables created, and the
// company record, the workers and the bonus types carried over to next
// year's tables.  Questions and messages go through vx::Prompts(), the
// progress through vx::Progress().
#pragma once

#include "framework/vxDBUtil.h"
#include "payroll/core/payroll_data.h"
#include "payroll/core/salary.h"
#include "payroll/core/worker_year.h"
#include "payroll/data/company_open.h"
#include "payroll/data/payroll_tables.h"
#include <string>
#include <vector>

namespace payroll {

// The lock button's caption while months up to `lockedUntil` are locked:
// "Boucler definitivement le mois de " + the next month's name; "" from
// 12 on, where the button is hidden.
std::string LockButtonText(int lockedUntil);
// The question asked before month lockedUntil + 1 is locked for good.
std::string LockQuestion(int lockedUntil);
// The lock button: asks LockQuestion and, on Yes, locks one more month in
// the module's month state and the company record.  True when a month was
// locked; with December locked nothing is asked.
bool LockNextMonth(TPayrollData& data);

// What CreateNextYear made ready: next year's prefix and how many of its
// tables were open once they were checked or created.
struct NextYear {
  bool Ready = false;
  std::string Prefix;
  int Opened = 0;
};
// Next year's tables checked, and created after the creation question,
// through the session's ConnectCompany; the open year is connected again
// afterwards whatever happened.  `years` is the company list's year list:
// next year is the entry after the open one, and without one the error
// dialog says so and no table is made or opened.
NextYear CreateNextYear(CompanySession& session, TPayrollData& data, const std::vector<std::string>& years);

// Records added to each of next year's tables by a transfer.
struct TransferCounts {
  int Company = 0, Workers = 0, Bonuses = 0;
};
// The company record, the workers and the bonus types of the open year
// (open.Year, tables open in `data`) carried into the tables of the year
// after.  A next-year table that holds records already is asked about; on
// Yes only what it lacks is added (a filled company record is kept).
// False after the error dialog when next year's tables cannot be used.
bool TransferToNextYear(TPayrollData& data, vx::TDBUtil& util, const OpenCompany& open, TransferCounts& counts);

// One worker's year carried over: BrutSalaryLastYear takes this year's
// gross of every month, January takes December's inputs, accounts and
// shares, February to December are emptied, and all twelve months are
// recomputed in next year's state (`rates` of next year's company record,
// no month locked, each month's seniority from StartedDate).
void CarryWorkerYear(WorkerYear& worker, const CompanyRates& rates, int nextYear, Prompts& prompts);

}  // namespace payroll
