// Reports as PDF files, drawn by the report document's one drawing routine
// on Qt's PDF writer.
//
// The writer needs a GUI application object for its fonts; a process
// without one (qrtool, the tests, the benchmark) gets one on the "offscreen"
// platform when QT_QPA_PLATFORM is unset, so no display is needed.  Output
// is reproducible: hashing is seeded deterministically, the text has one
// fixed face, and the creation date is the report's own clock, not the
// machine's.
//
// A file is written whole or not at all: the PDF is made in memory, written
// to FILE.tmp, synced and renamed over FILE; any failure removes FILE.tmp and
// leaves an existing FILE as it was.
#pragma once

#include "payroll/core/reports.h"
#include "payroll/report/report_document.h"
#include <string>

namespace payroll {

// Creates the process's GUI application object unless one exists.
void EnsureReportApplication();

// Paginates `document` and writes it to `path` (empty: the document's
// `ReportFileName`) with the document's name as the title and `createdAt`
// (a date-time) as the creation date.  Returns the pages written, or 0
// after showing "Cannot write to file PATH".
int WriteReportPdf(ReportDocument& document, const std::string& path, double createdAt, Prompts& prompts);

// The same for a report's content, in its layout (`LoadReport`).
int WriteReportPdf(const ReportContent& content, const std::string& path, Prompts& prompts);

// Sets the "/CreationDate" entry of a PDF made by the writer to `createdAt`
// (local time, "D:YYYYMMDDHHmmSS") and moves the cross-reference table's
// offsets by the change of length.  False, and `pdf` unchanged, when the
// entry or the table is not where the writer puts them or the date is out
// of range.
[[nodiscard]] bool SetPdfCreationDate(std::string& pdf, double createdAt);

}  // namespace payroll
