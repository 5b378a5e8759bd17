/*
 * Turns a list report's bands into rows of text and writes them as a one-sheet workbook with
 * libxlsxwriter. ReportSheetRows looks up cells by variable name and picks one of two layouts by
 * whether a "colhead" band exists; WriteReportXlsx puts each text at the same row and column of
 * the sheet, as a number where SheetNumber accepts it. Layout and writer depend on each other:
 * columns 0 and 1 hold texts in both layouts, and only from column 2 on is a cell tried as a
 * number.
 */
#include "payroll/report/report_xlsx.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <xlsxwriter.h>

namespace payroll {

namespace {

// The first match wins. A missing name gives an empty string, just like an empty value, and the
// callers use that to leave out dimensions and INPS lines.
std::string VarOf(const ReportBand& band, const std::string& name) {
  for (const auto& [n, v] : band.Vars)
    if (n == name) return v;
  return {};
}

// The first band of that kind, or null. The pointer goes into `content.Bands` and is good only
// while that list is unchanged.
const ReportBand* FindBand(const ReportContent& content, const std::string& kind) {
  for (const ReportBand& b : content.Bands)
    if (b.Kind == kind) return &b;
  return nullptr;
}

// Cells named prefix, index from 0, suffix: "lblCol", 2, "Tot" reads lblCol0Tot and lblCol1Tot. A
// missing one becomes an empty cell, so the row keeps its width.
std::vector<std::string> SheetColumns(const ReportBand& band, const std::string& prefix, int count,
                                 const std::string& suffix = "") {
  std::vector<std::string> cells;
  for (int k = 0; k < count; ++k) cells.push_back(VarOf(band, prefix + std::to_string(k) + suffix));
  return cells;
}

}  // namespace

bool SheetNumber(const std::string& text, double& value) {
  // Plain spaces are dropped and a comma becomes a point: "-12,50" is read as "-12.50" and gives
  // -12.5. "1.234,50" would have two points and stays a text.
  std::string digits;
  for (char c : text) {
    if (c == ' ') continue;
    digits += c == ',' ? '.' : c;
  }
  if (digits.empty() || digits.size() > 40) return false;
  bool seenDigit = false, seenPoint = false;
  for (size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    if (c >= '0' && c <= '9') seenDigit = true;
    else if (c == '.' && !seenPoint) seenPoint = true;
    else if (!(c == '-' && i == 0)) return false;
  }
  // A lone "-" or "." gets through the loop and is refused here.
  if (!seenDigit) return false;
  value = std::strtod(digits.c_str(), nullptr);
  return std::isfinite(value);
}

std::vector<std::vector<std::string>> ReportSheetRows(const ReportContent& content) {
  std::vector<std::vector<std::string>> rows;
  const ReportBand* summary = FindBand(content, "summary");
  if (FindBand(content, "colhead")) {
    // The voucher: text, account, the dimensions in use, debit, credit.
    const ReportBand& head = *FindBand(content, "colhead");
    std::vector<std::string> title = {"Texte", "Compte"};
    // Keeps the dimension numbers, not just their count: with titles for 0 and 2 only, the lines
    // read lblDim0 and lblDim2 and stay under their titles.
    std::vector<int> dims;
    for (int d = 0; d < 4; ++d)
      if (!VarOf(head, "lblCDim" + std::to_string(d)).empty()) {
        title.push_back(VarOf(head, "lblCDim" + std::to_string(d)));
        dims.push_back(d);
      }
    title.push_back("Débit");
    title.push_back("Crédit");
    rows.push_back(title);
    for (const ReportBand& b : content.Bands) {
      if (b.Kind != "line") continue;
      std::vector<std::string> row = {VarOf(b, "lblText"), VarOf(b, "lblAccNo")};
      for (int d : dims) row.push_back(VarOf(b, "lblDim" + std::to_string(d)));
      row.push_back(VarOf(b, "lblDebit"));
      row.push_back(VarOf(b, "lblCredit"));
      rows.push_back(row);
    }
    if (summary) {
      rows.emplace_back();
      std::vector<std::string> total = {"Total", ""};
      // Pads the dimension columns: with two in use the row grows to 4 cells, so the sums land in
      // columns 4 and 5, under debit and credit.
      total.resize(2 + dims.size());
      total.push_back(VarOf(*summary, "lblSumDeb"));
      total.push_back(VarOf(*summary, "lblSumCred"));
      rows.push_back(total);
      rows.push_back({VarOf(*summary, "lblSumDiff")});
    }
    return rows;
  }
  // ITS/INPS and gross/net: number, name, the report's columns.
  std::vector<std::string> title = {"No.", "Nom"};
  title.insert(title.end(), content.Columns.begin(), content.Columns.end());
  rows.push_back(title);
  const int columns = static_cast<int>(content.Columns.size());
  for (const ReportBand& b : content.Bands) {
    if (b.Kind != "row") continue;
    std::vector<std::string> row = {VarOf(b, "lblNo"), VarOf(b, "lblName")};
    for (const std::string& cell : SheetColumns(b, "lblCol", columns)) row.push_back(cell);
    rows.push_back(row);
  }
  // Without a summary band the month totals are left out too.
  if (!summary) return rows;
  rows.emplace_back();
  for (const ReportBand& b : content.Bands) {
    if (b.Kind != "month") continue;
    std::vector<std::string> row = {"", VarOf(b, "lblMonth")};
    for (const std::string& cell : SheetColumns(b, "lblMonthTot", 6)) row.push_back(cell);
    rows.push_back(row);
  }
  std::vector<std::string> total = {"", "Total"};
  // Month rows have six totals whatever the report's columns; this row has no more than the report
  // has columns, and at most six.
  for (const std::string& cell : SheetColumns(*summary, "lblCol", std::min(columns, 6), "Tot")) total.push_back(cell);
  rows.push_back(total);
  // These names count from 1. The rate goes to column 2 and the sum to column 3, where both can
  // become numbers.
  for (int k = 1; k <= 6; ++k) {
    const std::string label = VarOf(*summary, "lblInps" + std::to_string(k));
    if (label.empty()) continue;
    rows.push_back({"", label, VarOf(*summary, "lblInpsRate" + std::to_string(k)),
                    VarOf(*summary, "lblInpsSum" + std::to_string(k))});
  }
  // The empty third cell keeps the total under the sums in column 3.
  if (const std::string inps = VarOf(*summary, "lblSocSecTot"); !inps.empty())
    rows.push_back({"", "Total INPS", "", inps});
  rows.push_back({VarOf(*summary, "lblSummary")});
  return rows;
}

bool WriteReportXlsx(const ReportContent& content, const std::string& path, Prompts& prompts) {
  if (content.Type == 0) {
    prompts.ShowError("Les bulletins de paie n'ont pas de lignes à exporter.");
    return false;
  }
  const std::string temporary = path + ".tmp";
  bool ok = !path.empty();
  if (ok) {
    lxw_workbook* book = workbook_new(temporary.c_str());
    lxw_worksheet* sheet = book ? workbook_add_worksheet(book, nullptr) : nullptr;
    ok = sheet != nullptr;
    const std::vector<std::vector<std::string>> rows = ReportSheetRows(content);
    for (size_t r = 0; ok && r < rows.size(); ++r) {
      for (size_t c = 0; ok && c < rows[r].size(); ++c) {
        const std::string& text = rows[r][c];
        // Empty cells are not written; a blank row still takes up its row number.
        if (text.empty()) continue;
        double number = 0;
        // The titles and the numbers-and-names columns stay texts.
        const bool asNumber = r > 0 && c >= 2 && SheetNumber(text, number);
        const lxw_error e = asNumber ? worksheet_write_number(sheet, static_cast<lxw_row_t>(r),
                                                              static_cast<lxw_col_t>(c), number, nullptr)
                                     : worksheet_write_string(sheet, static_cast<lxw_row_t>(r),
                                                              static_cast<lxw_col_t>(c), text.c_str(), nullptr);
        ok = e == LXW_NO_ERROR;
      }
    }
    // Closing is what writes the file and frees the workbook, so it is done after a failed cell
    // too.
    if (book && workbook_close(book) != LXW_NO_ERROR) ok = false;
  }
  // The rename is tried only when all went well, so a failed workbook never replaces an existing
  // file.
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    prompts.ShowError("Cannot write to file " + path);
    return false;
  }
  return true;
}

}  // namespace payroll
