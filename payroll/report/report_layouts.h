// The layouts of the payroll's four reports: where each variable of a
// report's content stands on the page.  The payslips (one page per paid
// employee: the employee band, its overtime child "Master1" when the company
// uses overtime, then "Master2"), the ITS/INPS report (rows, totals, month
// lines, INPS contributions, benefits in kind), the voucher report (column
// header, lines, totals) and the gross/net report (rows, totals).
//
// The content is drawn as it comes: a layout places texts, it computes
// nothing.
#pragma once

#include "payroll/core/reports.h"
#include "payroll/report/report_document.h"

namespace payroll {

// Fills `document` with the bands of `content`'s layout, sets the report
// base's fields and margins from it, prepares it under the content's name
// with header and footer, and stripes the list and voucher lines.
void LoadReport(ReportDocument& document, const ReportContent& content, Prompts& prompts);

}  // namespace payroll
