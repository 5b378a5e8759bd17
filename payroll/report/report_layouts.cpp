/*
 * Turns a report's content into a document's bands: every text gets a memo with a position in
 * millimetres. LoadReport copies the base fields, picks one layout by the content's type, lets it
 * append its bands in printing order, then prepares the document and stripes the lists. A layout
 * describes its lines as tables of Row and Slot, and MakeBand resolves these against the variables
 * of one content band. Nothing is measured here: heights are starting values that Paginate may
 * enlarge.
 */
#include "payroll/report/report_layouts.h"

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace payroll {

namespace {

using Vars = std::map<std::string, std::string>;

// One memo of a row: a variable of the content, or a fixed caption when
// `caption` is set.
struct Slot {
  // Both the key looked up in the variables and the name the memo gets; slots with a caption pass
  // "" here.
  std::string name;
  double left, width;
  MemoAlign align = MemoAlign::Left;
  // Not owned: MakeBand copies the text into the memo, so the pointer need only last until then.
  const char* caption = nullptr;
  bool bold = false;
};

// A line of a band.  A collapsible row whose variables are all empty takes
// no room (its captions are dropped with it).
struct Row {
  std::vector<Slot> slots;
  // Only slots without a caption are tested, so a collapsible row made of captions alone would
  // never print.
  bool collapsible = false;
  // Serves as the height of the row's memos and as the distance down to the next row.
  double height = 4.5;
};

constexpr MemoAlign kRight = MemoAlign::Right;
// The column tables below are worked out to end exactly here: 140 + 40 for the payslip amounts, 54
// + 7 * 18 for ITS/INPS, 66 + 6 * 19 for gross/net, 154 + 26 for the voucher's credit. Widening
// one column means taking the room from another.
constexpr double kWidth = 180;  // the payroll's band width: A4 less 2 cm and 1 cm

Vars VarsOf(const ReportBand& band) {
  Vars vars;
  for (const auto& [name, value] : band.Vars) vars[name] = value;
  return vars;
}

// A variable that is missing reads the same as one set to an empty text, so both let a collapsible
// row vanish.
std::string Lookup(const Vars& vars, const std::string& name) {
  const auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

// A band of rows stacked from the top; memos are `fontSize` points.
Band MakeBand(const std::string& name, BandKind kind, const std::vector<Row>& rows, const Vars& vars,
              double fontSize) {
  // The height stays 0 until the rows are stacked; page break and stripe index start switched off
  // and are set by the callers that need them.
  Band band{name, kind, 0, false, -1, {}};
  double top = 0;
  for (const Row& row : rows) {
    if (row.collapsible) {
      bool empty = true;
      for (const Slot& s : row.slots)
        if (!s.caption && !Lookup(vars, s.name).empty()) empty = false;
      // Leaves before `top` advances, so the rows below close up: of three 4.5 mm rows with the
      // middle one empty, the third lands at 4.5 and the band is 9 high, not 13.5.
      if (empty) continue;
    }
    for (const Slot& s : row.slots) {
      ReportMemo memo{s.name, s.left, top, s.width, row.height};
      memo.Text = s.caption ? s.caption : Lookup(vars, s.name);
      memo.Align = s.align;
      memo.FontSize = fontSize;
      memo.Bold = s.bold;
      band.Memos.push_back(std::move(memo));
    }
    top += row.height;
  }
  // When all rows collapsed this is 0 and the band has no memos; callers still add it.
  band.Height = top;
  return band;
}

// Space above a band's first row.
void AddGapAbove(Band& band, double mm) {
  // Shifts whatever memos exist at the time, a stripe included, so it suits bands without one, as
  // at its two calls here.
  for (ReportMemo& memo : band.Memos) memo.Top += mm;
  band.Height += mm;
}

// The stripe behind a list line.
void AddHiLiteLine(Band& band) {
  // SetLineStriping finds the bands to stripe by this memo name. The height given here is only the
  // starting one; FillsBand makes the box follow the band when a wrapped text makes it grow.
  ReportMemo stripe{"HiLiteLine", 0, 0, kWidth, band.Height};
  stripe.FillsBand = true;
  // First in the list, so the texts come after their background. This moves the index of the other
  // memos up by one, which matters to code that addresses memos by position.
  band.Memos.insert(band.Memos.begin(), stripe);
}

std::string Numbered(const char* stem, int k) { return stem + std::to_string(k); }

// --- payslips ---------------------------------------------------------------

constexpr double kAmountLeft = 140, kAmountWidth = 40, kLabelWidth = 138;

// Both arguments are names of variables, not texts. A collapsible line stays as soon as either of
// the two has a value. The label ends at 138, which leaves 2 mm before the amount.
Row Line(const std::string& label, const std::string& amount, bool collapsible = false) {
  return Row{{{label, 0, kLabelWidth}, {amount, kAmountLeft, kAmountWidth, kRight}}, collapsible};
}
// Here the label is fixed text, so the amount alone decides whether a collapsible line prints:
// without a value for "lblAdvance", the "-  Avance" caption goes too.
Row CaptionLine(const char* caption, const std::string& amount, bool collapsible, bool bold = false) {
  return Row{{{"", 0, kLabelWidth, MemoAlign::Left, caption, bold}, {amount, kAmountLeft, kAmountWidth, kRight, nullptr, bold}},
             collapsible};
}

// Adds the two or three bands of one payslip. Their order matters: the master opens the page and
// the children follow it.
void AddPayslip(ReportDocument& document, const ReportContent& content, const ReportBand& page) {
  Vars vars = VarsOf(page);
  // The watermark belongs to the whole report, so it is put among each page's variables and
  // replaces a value of that name there.
  vars["lblWatermark"] = content.Watermark;
  std::vector<Row> employee = {
      {{{"lblWatermark", 0, kWidth, MemoAlign::Center}}},
      {{{"lblName", 0, kWidth, MemoAlign::Left, nullptr, true}}, false, 6},
      {{{"lblBaseSaltext", 0, 125}, {"lblPlus", 132, 8}, {"lblBaseSal", kAmountLeft, kAmountWidth, kRight}}},
  };
  // Bonuses are numbered from 1, and a bonus with neither label nor sum leaves no gap.
  for (int k = 1; k <= 3; ++k) employee.push_back(Line(Numbered("lblBonus", k), Numbered("lblBonusSum", k), true));
  employee.push_back(Line("lblAnciennityData", "lblAnciennity", true));
  Band master = MakeBand("bndEmployees", BandKind::Master, employee, vars, 9);
  master.StartNewPage = true;
  // The watermark: the company in light grey across the top of the payslip.
  if (ReportMemo* mark = master.Memo("lblWatermark")) mark->Colour = 0xA0A0A0;
  document.AddBand(std::move(master));

  // The flag decides whether the band exists at all; its rows still collapse one by one for an
  // employee with fewer than four overtime rates.
  if (content.Overtime) {
    std::vector<Row> overtime = {{{{"lblOverText", 0, kLabelWidth}}, true}};
    for (int k = 1; k <= 4; ++k)
      overtime.push_back(Row{{{Numbered("lblOH", k), 4, 16, kRight},
                              {Numbered("lblOHPrice", k), 22, 24, kRight},
                              {Numbered("lblOHPerC", k), 48, 90},
                              {Numbered("lblOverH", k), kAmountLeft, kAmountWidth, kRight}},
                             true});
    document.AddBand(MakeBand("Master1", BandKind::Child, overtime, vars, 9));
  }

  // Rows not marked collapsible keep their place even when their amount is empty, so the gross,
  // deductions and net lines appear on every payslip.
  const std::vector<Row> rest = {
      Line("lblTaxSocText", "lblAddSocTax", true),
      Line("lblTaxText", "lblAddSoc", true),
      CaptionLine("=  Salaire brut", "lblBrutSal", false, true),
      Row{{{"lblFringe", 0, kWidth}}, true},
      Line("lblSocSecContribTxt", "lblSocContrib"),
      Line("lblTaxData", "lblTaxSum"),
      CaptionLine("    Total des retenues", "lblTaxDeduct", false),
      Row{{{"lblRoundTo", 0, kLabelWidth}}, true},
      CaptionLine("+  Additions non imposables", "lblOtherAdds", false),
      CaptionLine("=  Salaire net", "lblSalNet", false, true),
      Row{{{"lblPlaceWritten", 0, kWidth}}, false, 6},
      Row{{{"lblPostLine", 0, kWidth}}},
      CaptionLine("-  Avance", "lblAdvance", true),
      CaptionLine("+  Remboursement 1", "lblReimb1", true),
      CaptionLine("+  Remboursement 2", "lblReimb2", true),
      CaptionLine("=  Total des avances", "lblAdvanceTot", true),
      Line("lblReceived", "lblNetReceived"),
  };
  document.AddBand(MakeBand("Master2", BandKind::Child, rest, vars, 9));
}

// --- list reports ----------------------------------------------------------

// Column k's left edge and width in a list of `first` + columns of `width`.
struct Columns {
  // The number column takes the first 14 mm, so `first` has to equal 14 + nameWidth: 14 + 40 = 54
  // and 14 + 52 = 66 in the two lists.
  double nameWidth, first, width;
  // Counts from 0: with first 54 and width 18, column 6 starts at 162 and ends at 180.
  double Left(int k) const { return first + k * width; }
};

// Builds one line of a list. Number and name each come from a variable or a caption, and are left
// out when both are null, which also shifts the memo positions after them.
Row ListRow(const Columns& c, const char* no, const char* name, const char* stem, int count, const char* noCaption,
            const char* nameCaption, bool bold = false) {
  Row row;
  if (no || noCaption) row.slots.push_back({no ? no : "", 0, 14, MemoAlign::Left, noCaption, bold});
  if (name || nameCaption) row.slots.push_back({name ? name : "", 14, c.nameWidth, MemoAlign::Left, nameCaption, bold});
  for (int k = 0; k < count; ++k) {
    std::string variable = stem;
    // A '#' in the stem marks where the column number goes: "lblCol#Tot" gives "lblCol3Tot" for
    // column 3, while "lblCol" gives "lblCol3".
    const size_t hash = variable.find('#');
    variable = hash == std::string::npos ? variable + std::to_string(k)
                                         : variable.substr(0, hash) + std::to_string(k) + variable.substr(hash + 1);
    row.slots.push_back({variable, c.Left(k), c.width, kRight, nullptr, bold});
  }
  return row;
}

Band ColumnHead(const Columns& c, const ReportContent& content, int count) {
  Vars titles;
  // Keys count from 0 as in ListRow. Titles beyond `count` are never looked up, and columns
  // without a title stay blank.
  for (size_t k = 0; k < content.Columns.size(); ++k) titles[Numbered("lblColTitle", static_cast<int>(k))] = content.Columns[k];
  return MakeBand("bndColHead", BandKind::ColumnHeader,
                  {ListRow(c, nullptr, nullptr, "lblColTitle", count, "No.", "Nom", true)}, titles, 8);
}

Band ListLine(const Columns& c, const ReportBand& row, int count) {
  Band band = MakeBand("bndEmployees", BandKind::Master, {ListRow(c, "lblNo", "lblName", "lblCol", count, nullptr, nullptr)},
                       VarsOf(row), 8);
  // The content's own counter, whose parity decides the stripe when striping is not by line
  // number.
  band.HiLiteIdx = row.Stripe;
  AddHiLiteLine(band);
  return band;
}

void AddTaxReport(ReportDocument& document, const ReportContent& content) {
  const Columns c{40, 54, 18};
  document.AddBand(ColumnHead(c, content, 7));
  // Built from an empty row, it still holds the HiLiteLine memo, so striping finds one even when
  // the content has no rows.
  document.AddBandDesign(ListLine(c, ReportBand{}, 7));
  // Month bands are held back so that they print after the summary wherever the content has them.
  // The pointers refer into `content.Bands`, which must not change meanwhile.
  std::vector<const ReportBand*> months;
  const ReportBand* summary = nullptr;
  for (const ReportBand& band : content.Bands) {
    if (band.Kind == "row") document.AddBand(ListLine(c, band, 7));
    if (band.Kind == "month") months.push_back(&band);
    if (band.Kind == "summary") summary = &band;
  }
  // Without a summary band the total lines still print, with blank amounts.
  const Vars totals = summary ? VarsOf(*summary) : Vars{};
  document.AddBand(MakeBand("bndSummary", BandKind::Summary,
                            {ListRow(c, nullptr, nullptr, "lblCol#Tot", 6, nullptr, "Total", true),
                             Row{{{"lblSummary", 0, kWidth}}}},
                            totals, 8));
  // The month lines and their sums under the same columns.
  Band head = MakeBand("bndMonthHead", BandKind::Child, {ListRow(c, nullptr, nullptr, "lblColTitle", 6, nullptr, "Par mois", true)},
                       {}, 8);
  // Memo 0 is the "Par mois" caption, since this row has no number slot, so title k belongs to
  // memo k + 1. Adding a number slot or a stripe to this band would shift that.
  for (size_t k = 0; k < 6; ++k) head.Memos[k + 1].Text = k < content.Columns.size() ? content.Columns[k] : "";
  AddGapAbove(head, 2);
  document.AddBand(std::move(head));
  for (const ReportBand* month : months)
    document.AddBand(MakeBand("bndMonth", BandKind::Child, {ListRow(c, nullptr, "lblMonth", "lblMonthTot", 6, nullptr, nullptr)},
                              VarsOf(*month), 8));
  document.AddBand(MakeBand("bndMonthAcc", BandKind::Child,
                            {ListRow(c, nullptr, nullptr, "lblMonthAcc", 6, nullptr, "Total", true)}, totals, 8));
  // The INPS contributions of the column total, then the benefits in kind.
  std::vector<Row> inps = {Row{{{"", 0, 80, MemoAlign::Left, "Cotisations INPS", true}}, false, 6}};
  for (int k = 1; k <= 6; ++k)
    inps.push_back(Row{{{Numbered("lblInps", k), 0, 80},
                        {Numbered("lblInpsRate", k), 80, 20, kRight},
                        {Numbered("lblInpsSum", k), 100, 30, kRight}}});
  inps.push_back(Row{{{"", 0, 80, MemoAlign::Left, "Total INPS", true}, {"lblSocSecTot", 100, 30, kRight, nullptr, true}}});
  inps.push_back(Row{{{"", 0, 100, MemoAlign::Left, "Avantages en nature INPS"}, {"lblSocSecFrynse", 100, 30, kRight}}, false, 4.5});
  inps.push_back(Row{{{"", 0, 100, MemoAlign::Left, "Base INPS sans avantages en nature"}, {"lblSocSecFrynseNet", 100, 30, kRight}}});
  inps.push_back(Row{{{"", 0, 100, MemoAlign::Left, "Avantages en nature ITS"}, {"lblTaxFrynse", 100, 30, kRight}}});
  inps.push_back(Row{{{"", 0, 100, MemoAlign::Left, "Base ITS sans avantages en nature"}, {"lblTaxFrynseNet", 100, 30, kRight}}});
  inps.push_back(Row{{{"lblSocSecReg", 0, 90}, {"lblTaxReg", 90, 90}}, false, 6});
  // The contributions mix summary values with report-wide ones; on the same name the report-wide
  // value wins.
  Vars all = totals;
  for (const auto& [name, value] : content.Vars) all[name] = value;
  Band contributions = MakeBand("bndInps", BandKind::Child, inps, all, 8);
  AddGapAbove(contributions, 3);
  document.AddBand(std::move(contributions));
}

void AddGrossNetReport(ReportDocument& document, const ReportContent& content) {
  const Columns c{52, 66, 19};
  document.AddBand(ColumnHead(c, content, 6));
  document.AddBandDesign(ListLine(c, ReportBand{}, 6));
  const ReportBand* summary = nullptr;
  for (const ReportBand& band : content.Bands) {
    if (band.Kind == "row") document.AddBand(ListLine(c, band, 6));
    if (band.Kind == "summary") summary = &band;
  }
  document.AddBand(MakeBand("bndSummary", BandKind::Summary,
                            {ListRow(c, nullptr, nullptr, "lblCol#Tot", 6, nullptr, "Total", true),
                             Row{{{"lblSummary", 0, kWidth}}}},
                            summary ? VarsOf(*summary) : Vars{}, 8));
}

// --- voucher report --------------------------------------------------------

std::vector<Slot> VoucherSlots(const char* text, const char* account, const char* dimension, const char* debit,
                               const char* credit, bool captions, bool bold) {
  // The same geometry serves heading and lines: `value` is a fixed text when `captions` is set and
  // a variable's name otherwise.
  auto slot = [&](const char* value, double left, double width, MemoAlign align) {
    return captions ? Slot{"", left, width, align, value, bold} : Slot{value, left, width, align, nullptr, bold};
  };
  std::vector<Slot> slots = {slot(text, 0, 56, MemoAlign::Left), slot(account, 56, 16, MemoAlign::Left)};
  // Always variables, even in the heading, because the dimension titles come from the content. The
  // four end at 72 + 4 * 14 = 128, where the debit column begins.
  for (int d = 0; d < 4; ++d) slots.push_back(Slot{Numbered(dimension, d), 72 + 14.0 * d, 14, MemoAlign::Left, nullptr, bold});
  slots.push_back(slot(debit, 128, 26, kRight));
  slots.push_back(slot(credit, 154, 26, kRight));
  return slots;
}

Band VoucherLine(const ReportBand& band) {
  Band line = MakeBand("bndVoucherLine", BandKind::Master,
                       {Row{VoucherSlots("lblText", "lblAccNo", "lblDim", "lblDebit", "lblCredit", false, false)}},
                       VarsOf(band), 8);
  AddHiLiteLine(line);
  return line;
}

void AddVoucherReport(ReportDocument& document, const ReportContent& content) {
  document.AddBandDesign(VoucherLine(ReportBand{}));
  // Bands are added in the content's own order, with nothing regrouped; other kinds are skipped.
  for (const ReportBand& band : content.Bands) {
    if (band.Kind == "colhead") {
      document.AddBand(MakeBand("bndColHead", BandKind::ColumnHeader,
                                {Row{VoucherSlots("Texte", "Compte", "lblCDim", "Débit", "Crédit", true, true)}},
                                VarsOf(band), 8));
    } else if (band.Kind == "line") {
      document.AddBand(VoucherLine(band));
    } else if (band.Kind == "summary") {
      document.AddBand(MakeBand("bndSummary", BandKind::Summary,
                                {Row{{{"", 0, 56, MemoAlign::Left, "Total", true},
                                      {"lblSumDeb", 128, 26, kRight, nullptr, true},
                                      {"lblSumCred", 154, 26, kRight, nullptr, true}}},
                                 Row{{{"lblSumDiff", 0, 100}}}},
                                VarsOf(band), 8));
    }
  }
}

}  // namespace

// Bands are appended and nothing here clears earlier ones, so pass a fresh document.
void LoadReport(ReportDocument& document, const ReportContent& content, Prompts& prompts) {
  document.SetMargins(content.TopMargin, content.LeftMargin, content.BottomMargin);
  document.ReportTitle = content.Title;
  document.ReportInfo = content.Info;
  document.ReportCreated = content.Created;
  document.ReportValid = content.Valid;
  document.ReportPromo = content.Promo;
  document.PageText = content.PageText;
  // An unknown type adds no bands, but the document is still prepared.
  switch (content.Type) {
    case 0:
      for (const ReportBand& band : content.Bands)
        if (band.Kind == "page") AddPayslip(document, content, band);
      break;
    case 1: AddTaxReport(document, content); break;
    case 3: AddVoucherReport(document, content); break;
    case 5: AddGrossNetReport(document, content); break;
    default: break;
  }
  // Has to come after the fields and margins above, from which it derives the header and footer
  // variables and the page set-up.
  document.PrepareReport(content.Name, true, true, prompts);
  // The list reports stripe by their own line counter, the voucher by the
  // line number.
  if (content.Type == 1 || content.Type == 5) (void)document.SetLineStriping(false, content.StripeColor, prompts);
  if (content.Type == 3) (void)document.SetLineStriping(true, content.StripeColor, prompts);
}

}  // namespace payroll
