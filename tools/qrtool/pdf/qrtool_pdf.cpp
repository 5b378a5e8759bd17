// The PDF writer of `qrtool payroll-report --pdf`, a module qrtool loads
// from its own folder when it draws a report.  Qt's GUI libraries come with
// it; every other qrtool run starts without loading them (they were two
// thirds of each start).  What the writer calls of the payroll and the
// engine it finds in qrtool itself.
#include "payroll/report/report_pdf.h"
#include <string>

extern "C" __attribute__((visibility("default"))) int qrtoolWriteReportPdf(const payroll::ReportContent& content,
                                                                          const std::string& path,
                                                                          payroll::Prompts& prompts) {
  return payroll::WriteReportPdf(content, path, prompts);
}
