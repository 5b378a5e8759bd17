// The content of the payroll's reports as plain data: the report base's
// fields (title, info, created, valid, promo, margins, striping) and the
// bands, each a list of (variable, text) in the order the report shows
// them.  The renderer draws this; nothing is computed while drawing.
//
// Texts are UTF-8; a "\r" inside a text is a line break of the report.
#pragma once

#include "payroll/core/payroll_data.h"
#include "payroll/core/source.h"
#include "payroll/core/voucher.h"
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace payroll {

struct ReportBand {
  std::string Kind;  // "page", "row", "month", "colhead", "line", "summary"
  std::vector<std::pair<std::string, std::string>> Vars;
  int Stripe = -1;  // 0 or 1 on striped lines, -1 elsewhere
};

struct ReportContent {
  int Type = 0;      // the request's report type
  std::string Name;  // what the report is prepared as
  std::string Title, Info, Created, Valid, Promo;
  std::string Watermark;             // payslips only
  std::vector<std::string> Columns;  // list reports only
  std::vector<std::pair<std::string, std::string>> Vars;  // the report's own variables (ITS/INPS: registrations)
  double TopMargin = 1, LeftMargin = 2, BottomMargin = 1;  // centimetres
  std::string PageText = "page ";
  double CreatedAt = 0;        // the Source's clock when the content was built (a date-time)
  bool Overtime = false;       // the company uses overtime: payslips show its lines
  uint32_t StripeColor = 0;    // striped lines' colour, 0x00BBGGRR
  std::vector<ReportBand> Bands;
};

// The report dialog's types: 0 payslips, 1 ITS/INPS, 2 INPS sheet (not
// produced), 3 voucher report, 4 voucher file, 5 gross/net.
struct ReportRequest {
  int Type = 0;
  int FirstMonth = 1, LastMonth = 1;  // the last is the first for types 0 and 3
  WorkerOrder Order = WorkerOrder::ByNumber;
};

// The dialog's checks before any report: an empty worker table shows
// "Rien à rapporter!", missing posting accounts their list; both abort.
void CheckReportable(const Source& source, Prompts& prompts);

// The content of report type 0, 1, 3 or 5 after the checks; type 2 shows
// "Pas encore activé." and aborts.
ReportContent BuildReport(const Source& source, const ReportRequest& request, Prompts& prompts);

}  // namespace payroll
