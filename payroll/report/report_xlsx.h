// The list reports as a spreadsheet: one sheet with the column titles, one
// row per line the report shows, then, after a blank row, its summary lines
// (month totals, column totals, INPS contributions, the employee count).
// Amounts are numbers; texts stay texts.  The payslips have no rows and are
// refused.
//
// A file is written whole or not at all: the workbook goes to FILE.tmp and
// is renamed over FILE once it is complete.
#pragma once

#include "payroll/core/reports.h"
#include <string>
#include <vector>

namespace payroll {

// The sheet's rows as texts (what WriteReportXlsx writes, before amounts
// are made numbers); an empty row is the blank row.
std::vector<std::vector<std::string>> ReportSheetRows(const ReportContent& content);
// A cell's text as a number when it is one ("106 000", "-12,50", "3.6").
bool SheetNumber(const std::string& text, double& value);

// False after "Cannot write to file PATH" (or, for the payslips, the
// message that they have no rows).
bool WriteReportXlsx(const ReportContent& content, const std::string& path, Prompts& prompts);

}  // namespace payroll
