/*
 * Turns a report's bands and their memos into pages and paints them with Qt. PrepareReport fixes
 * the margins and template variables and puts in the header and footer; Paginate then measures
 * every band on a device and stores each page as a list of placed bands, and DrawPage paints one
 * of them. Positions are kept in millimetres and become device dots while measuring text and
 * painting. A placed band refers to its band by index, so a change to the band list makes the
 * stored pages useless and Paginate must run again before drawing.
 */
#include "payroll/report/report_document.h"

#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QPaintDevice>
#include <QtGui/QPainter>
#include <QtGui/QTextLayout>
#include <QtGui/QTextOption>
#include <algorithm>
#include <cmath>

namespace payroll {

namespace {

// Inner space of a memo, millimetres.
constexpr double kPadX = 0.5, kPadY = 0.4;
// The template's colours: the platform's button face and window colours.
constexpr uint32_t kButtonFace = 0xF0F0F0, kWindow = 0xFFFFFF;

// Red sits in the lowest byte: 0xFF8000 gives red 0, green 128, blue 255.
QColor ColourOf(uint32_t bgr) {
  return QColor(static_cast<int>(bgr & 0xFF), static_cast<int>((bgr >> 8) & 0xFF), static_cast<int>((bgr >> 16) & 0xFF));
}

// One face for every text, shaped without the shaping engine's choices, so
// that the same report gives the same glyphs on every machine that has it.
QFont MemoFont(const ReportMemo& memo, const QPaintDevice& device) {
  // A size of zero or less falls back to 9 points. Binding the font to the device makes its point
  // size resolve at that device's resolution, so measuring and painting must each pass the device
  // they work on.
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPointSizeF(memo.FontSize > 0 ? memo.FontSize : 9);
  font.setBold(memo.Bold);
  font.setKerning(false);
  font.setStyleStrategy(QFont::StyleStrategy(QFont::PreferNoShaping | QFont::NoFontMerging));
  return QFont(font, &device);
}

QString MemoText(const std::string& text) {
  QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // QTextLayout breaks lines at the line separator character, not at a newline. The pair has to be
  // replaced before the single characters, or each "\r\n" would give two breaks.
  s.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
  s.replace(QLatin1Char('\r'), QChar::LineSeparator);
  s.replace(QLatin1Char('\n'), QChar::LineSeparator);
  return s;
}

// Lays the text out in lines `width` device units wide, wrapping at word
// boundaries and inside a word wider than the line; returns the height.
double LayOut(QTextLayout& layout, double width, MemoAlign align) {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setAlignment(align == MemoAlign::Right    ? Qt::AlignRight
                      : align == MemoAlign::Center ? Qt::AlignHCenter
                                                   : Qt::AlignLeft);
  layout.setTextOption(option);
  layout.beginLayout();
  double y = 0;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // A memo narrower than its padding would give a negative width; one device unit is the least a
    // line gets.
    line.setLineWidth(std::max(width, 1.0));
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  return y;
}

// The vertical resolution serves both directions, here and in every caller, so 254 dots per inch
// gives 10 dots per millimetre across and down.
double DotsPerMillimetre(const QPaintDevice& device) { return device.logicalDpiY() / 25.4; }

// A margin in centimetres as the report base takes it: -1 (or a value that
// is no margin at all) gives the default.
double MarginMillimetres(double centimetres, double fallback) {
  // The negated range test also catches NaN, which fails both comparisons. Zero is a valid margin,
  // 1.5 becomes 15 mm, and 10.5 gives the fallback.
  if (centimetres == -1 || !(centimetres >= 0 && centimetres <= 10)) return fallback;
  return centimetres * 10;
}

}  // namespace

// With duplicate names the first memo wins; null means there is none. The pointer goes into Memos,
// so adding a memo to the band may leave it dangling.
ReportMemo* Band::Memo(std::string_view name) {
  for (ReportMemo& memo : Memos)
    if (memo.Name == name) return &memo;
  return nullptr;
}

const ReportMemo* Band::Memo(std::string_view name) const {
  for (const ReportMemo& memo : Memos)
    if (memo.Name == name) return &memo;
  return nullptr;
}

Band TemplateHeader(double width) {
  Band band{"bndHeader", BandKind::PageHeader, 14, false, -1, {}};
  ReportMemo back{"Headerback", 0, 0, width, 14};
  back.Fill = kButtonFace;
  back.FillsBand = true;
  band.Memos.push_back(back);
  ReportMemo title{"lblTitle", 0, 1, width, 6, "[lblTitle]", MemoAlign::Center, 12, true};
  title.Expands = true;
  band.Memos.push_back(title);
  band.Memos.push_back(ReportMemo{"lblRepMemo", 0, 7.5, width, 5, "", MemoAlign::Center, 9});
  return band;
}

Band TemplateFooter(double width) {
  Band band{"bndFooter", BandKind::PageFooter, 10, false, -1, {}};
  ReportMemo back{"FooterBack", 0, 0, width, 10};
  back.Fill = kWindow;
  back.FillsBand = true;
  band.Memos.push_back(back);
  // The two rows meet exactly: the first runs from 0.5 to 5 mm and the second starts at 5. Measure
  // therefore counts the first row as wholly above the second and pushes the page number down when
  // a text in the first row wraps.
  auto memo = [&](const char* name, double left, double top, double w, const char* text, MemoAlign align) {
    ReportMemo m{name, left, top, w, 4.5, text, align, 7};
    m.Expands = true;
    band.Memos.push_back(m);
  };
  memo("MemoDateTime", 0, 0.5, width - 85, "[lblCreated]", MemoAlign::Left);
  memo("MemoPromo", width - 85, 0.5, 85, "[lblPromo]", MemoAlign::Right);
  memo("MemoValidStr", 0, 5, width - 40, "[lblValid]", MemoAlign::Left);
  memo("MemoPageNo", width - 40, 5, 40, "[lblPage][PAGE#] / [TotalPages#]", MemoAlign::Right);
  return band;
}

void ReportDocument::SetMargins(double top, double left, double bottom) {
  TopMargin = top;
  LeftMargin = left;
  BottomMargin = bottom;
}

// An unknown name gives an empty string and is not added to the map, so a placeholder nobody has
// set prints as nothing.
std::string ReportDocument::Variable(const std::string& name) const {
  const auto it = variables_.find(name);
  return it == variables_.end() ? std::string() : it->second;
}

void ReportDocument::PrepareReport(const std::string& name, bool withFooter, bool withHeader, Prompts& prompts) {
  for (const char* variable : {"lblTitle", "lblRepInfo", "lblCreated", "lblValid"}) variables_[variable].clear();
  // The margins are resolved here into the values the layout uses; a later SetMargins has no
  // effect on them until the next call.
  top_ = MarginMillimetres(TopMargin, kDefaultTopMargin);
  left_ = MarginMillimetres(LeftMargin, kDefaultLeftMargin);
  bottom_ = MarginMillimetres(BottomMargin, kDefaultBottomMargin);
  name_ = name;
  variables_["lblTitle"] = ReportTitle;
  variables_["lblRepInfo"] = ReportInfo;
  variables_["lblCreated"] = ReportCreated;
  variables_["lblValid"] = ReportValid;
  // Without the flag, a header or footer band already in the list stays as it is, because the old
  // one is removed inside AddHeaderFooter.
  if (withHeader) AddHeaderFooter(0, "", prompts);
  if (withFooter) AddHeaderFooter(1, ReportPromo, prompts);
  pages_.clear();
}

void ReportDocument::AddHeaderFooter(int kind, const std::string& promo, Prompts& prompts) {
  const BandKind which = kind == 0 ? BandKind::PageHeader : BandKind::PageFooter;
  // Bands of the same kind go first, so repeated calls replace the header or footer instead of
  // stacking them. Any kind other than 0 means the footer.
  bands_.erase(std::remove_if(bands_.begin(), bands_.end(), [&](const Band& b) { return b.Kind == which; }),
               bands_.end());
  Band band = kind == 0 ? TemplateHeader(BandWidth()) : TemplateFooter(BandWidth());
  if (kind == 0) {
    if (ReportMemo* info = band.Memo("lblRepMemo"))
      info->Text = ReportInfo;
    else
      prompts.ShowError("Programming error: No \"lblRepMemo\" label present!");
  } else {
    if (band.Memo("MemoPageNo")) variables_["lblPage"] = PageText;
    if (band.Memo("MemoPromo")) variables_["lblPromo"] = promo;
  }
  bands_.insert(kind == 0 ? bands_.begin() : bands_.end(), std::move(band));
  // Inserting at the front shifts the index of every band, which stored pages rely on.
  pages_.clear();
}

// The memo may be in a band already added or in a design. When neither has it, striping is
// switched off and the earlier mode and colour stay. The message uses the name set by
// PrepareReport.
bool ReportDocument::SetLineStriping(bool byLine, uint32_t colour, Prompts& prompts) {
  auto hasMemo = [](const Band& b) { return b.Memo("HiLiteLine") != nullptr; };
  const bool found = std::any_of(bands_.begin(), bands_.end(), hasMemo) ||
                     std::any_of(designs_.begin(), designs_.end(), hasMemo);
  striped_ = found;
  if (!found) {
    prompts.ShowError(name_ + " does not have an object called 'HiLiteLine'!");
    return false;
  }
  stripeByLine_ = byLine;
  stripeColour_ = colour & 0xFFFFFF;
  return true;
}

std::string ReportDocument::Expand(const ReportMemo& memo, int pageNumber, int totalPages) const {
  if (!memo.Expands) return memo.Text;
  std::string out;
  const std::string& text = memo.Text;
  for (size_t i = 0; i < text.size();) {
    const size_t close = text[i] == '[' ? text.find(']', i) : std::string::npos;
    // A bracket that is never closed is copied as ordinary text. Inserted values are not scanned
    // again, so brackets inside a variable's value print as they are.
    if (close == std::string::npos) {
      out += text[i++];
      continue;
    }
    const std::string name = text.substr(i + 1, close - i - 1);
    if (name == "PAGE#")
      out += std::to_string(pageNumber);
    else if (name == "TotalPages#")
      out += std::to_string(totalPages);
    else
      out += Variable(name);
    i = close + 1;
  }
  return out;
}

PlacedBand ReportDocument::Measure(size_t index, const QPaintDevice& device, int pageNumber) const {
  const Band& band = bands_[index];
  const double dots = DotsPerMillimetre(device);
  PlacedBand placed;
  placed.Index = index;
  placed.Memos.resize(band.Memos.size());
  // Each memo's height as its text needs it.
  std::vector<double> needed(band.Memos.size());
  for (size_t i = 0; i < band.Memos.size(); ++i) {
    const ReportMemo& memo = band.Memos[i];
    needed[i] = memo.Height;
    // Paginate calls this before the final page count is known, so the total is at least the
    // current page number. The text serves for its height here; DrawBand expands it again with the
    // real total.
    const std::string text = Expand(memo, pageNumber, std::max(PageCount(), pageNumber));
    if (memo.FillsBand || text.empty()) continue;
    QTextLayout layout(MemoText(text), MemoFont(memo, device), const_cast<QPaintDevice*>(&device));
    // The text is wrapped in device dots inside the side padding, then its height goes back to
    // millimetres with the padding above and below added. A memo never becomes lower than its
    // design height.
    const double height = LayOut(layout, (memo.Width - 2 * kPadX) * dots, memo.Align) / dots + 2 * kPadY;
    needed[i] = std::max(memo.Height, height);
  }
  // A memo moves down by what the memos wholly above it grew (and moved).
  std::vector<size_t> order(band.Memos.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Going from top to bottom means the shift of every memo above is final before it is used.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return band.Memos[a].Top < band.Memos[b].Top; });
  std::vector<double> shift(band.Memos.size(), 0);
  double bottom = band.Height;
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t i = order[k];
    const ReportMemo& memo = band.Memos[i];
    if (memo.FillsBand) continue;
    for (size_t j = 0; j < k; ++j) {
      const size_t above = order[j];
      const ReportMemo& a = band.Memos[above];
      if (a.FillsBand || a.Top + a.Height > memo.Top + 1e-6) continue;
      // Taking the largest push, not the sum, keeps memos side by side from adding up. A memo 5 mm
      // high that needs 9 moves the one below it by 4; if it had itself moved by 2, the push is 6.
      shift[i] = std::max(shift[i], shift[above] + needed[above] - a.Height);
    }
    placed.Memos[i] = PlacedMemo{memo.Top + shift[i], needed[i]};
    bottom = std::max(bottom, memo.Top + shift[i] + needed[i]);
    // Keeps the design's gap under the memo. In a 10 mm band, a 4.5 mm memo at 5 that moves by 4
    // ends at 13.5, but the band grows to 14.
    bottom = std::max(bottom, band.Height + shift[i] + needed[i] - memo.Height);
  }
  placed.Height = bottom;
  // Backgrounds wait until the final height is known, since they cover the whole grown band.
  for (size_t i = 0; i < band.Memos.size(); ++i)
    if (band.Memos[i].FillsBand) placed.Memos[i] = PlacedMemo{0, bottom};
  return placed;
}

int ReportDocument::Paginate(const QPaintDevice& device) {
  pages_.clear();
  std::vector<size_t> headers, footers, columnHeads, data;
  for (size_t i = 0; i < bands_.size(); ++i) {
    switch (bands_[i].Kind) {
      case BandKind::PageHeader: headers.push_back(i); break;
      case BandKind::PageFooter: footers.push_back(i); break;
      case BandKind::ColumnHeader: columnHeads.push_back(i); break;
      // Every other kind flows down the body in list order.
      default: data.push_back(i);
    }
  }
  // Every page: the header at the top margin, the column heads below it,
  // the footer ending at the bottom margin.
  std::vector<PlacedBand> above;
  double y = top_;
  for (size_t i : headers) {
    // Headers, column heads and footers are measured once, as for page 1, and the same placement
    // is copied to every page.
    above.push_back(Measure(i, device, 1));
    above.back().Top = y;
    y += above.back().Height;
  }
  for (size_t i : columnHeads) {
    above.push_back(Measure(i, device, 1));
    above.back().Top = y;
    y += above.back().Height;
  }
  const double bodyTop = y;
  std::vector<PlacedBand> below;
  double footerHeight = 0;
  for (size_t i : footers) {
    below.push_back(Measure(i, device, 1));
    footerHeight += below.back().Height;
  }
  const double bodyBottom = kPaperHeight - bottom_ - footerHeight;
  double footerTop = bodyBottom;
  for (PlacedBand& b : below) {
    b.Top = footerTop;
    footerTop += b.Height;
  }

  // Lines are counted per band name across the whole report, so a page break does not restart the
  // striping.
  std::map<std::string, int> lines;
  std::vector<PlacedBand> body;
  auto finishPage = [&] {
    Page page;
    page.bands = above;
    page.bands.insert(page.bands.end(), body.begin(), body.end());
    page.bands.insert(page.bands.end(), below.begin(), below.end());
    pages_.push_back(std::move(page));
    body.clear();
  };
  y = bodyTop;
  for (size_t i : data) {
    PlacedBand placed = Measure(i, device, static_cast<int>(pages_.size()) + 1);
    if (bands_[i].Kind == BandKind::Master) placed.Line = ++lines[bands_[i].Name];
    // The test for an empty body lets a band taller than the page stand alone on it, and keeps a
    // first band that asks for a new page from leaving a blank one before it.
    if (!body.empty() && (bands_[i].StartNewPage || y + placed.Height > bodyBottom + 1e-6)) {
      finishPage();
      y = bodyTop;
    }
    placed.Top = y;
    y += placed.Height;
    body.push_back(std::move(placed));
  }
  // Runs even with no data bands, so a report has at least one page.
  finishPage();
  return PageCount();
}

void ReportDocument::DrawBand(QPainter& painter, const PlacedBand& placed, int pageNumber, double bodyBottom) const {
  const Band& band = bands_[placed.Index];
  const double dots = DotsPerMillimetre(*painter.device());
  const double x0 = left_, y0 = placed.Top;
  painter.save();
  const bool body = band.Kind != BandKind::PageHeader && band.Kind != BandKind::PageFooter;
  // A body band too tall for its page is cut off above the footer. The save and restore around the
  // painting keep this clip from reaching the next band.
  if (body && y0 + placed.Height > bodyBottom)
    painter.setClipRect(QRectF(0, 0, kPaperWidth * dots, bodyBottom * dots));
  auto box = [&](size_t i) {
    const ReportMemo& memo = band.Memos[i];
    return QRectF((x0 + memo.Left) * dots, (y0 + placed.Memos[i].Top) * dots, memo.Width * dots,
                  placed.Memos[i].Height * dots);
  };
  // Fills come first, then the stripe, then the text, so that no background covers a text.
  for (size_t i = 0; i < band.Memos.size(); ++i)
    if (band.Memos[i].Fill != kNoFill) painter.fillRect(box(i), ColourOf(band.Memos[i].Fill));
  if (striped_) {
    const int value = stripeByLine_ ? placed.Line : band.HiLiteIdx;
    for (size_t i = 0; i < band.Memos.size(); ++i)
      if (band.Memos[i].Name == "HiLiteLine" && value % 2 == 1)
        painter.fillRect(box(i), ColourOf(stripeColour_));
  }
  for (size_t i = 0; i < band.Memos.size(); ++i) {
    const ReportMemo& memo = band.Memos[i];
    const std::string text = Expand(memo, pageNumber, PageCount());
    if (text.empty() || memo.FillsBand) continue;
    QTextLayout layout(MemoText(text), MemoFont(memo, *painter.device()), painter.device());
    // Line breaks are not stored with the placement, so the text is laid out again; font, width
    // and padding must match those in Measure or the text will not fit its box.
    LayOut(layout, (memo.Width - 2 * kPadX) * dots, memo.Align);
    painter.setPen(ColourOf(memo.Colour));
    const QRectF r = box(i);
    layout.draw(&painter, QPointF(r.left() + kPadX * dots, r.top() + kPadY * dots));
  }
  painter.restore();
}

void ReportDocument::DrawPage(QPainter& painter, int page) const {
  // Pages count from 0 here and from 1 in print. An index outside the stored pages throws
  // std::out_of_range.
  const Page& p = pages_.at(static_cast<size_t>(page));
  double footerHeight = 0;
  for (const PlacedBand& b : p.bands)
    if (bands_[b.Index].Kind == BandKind::PageFooter) footerHeight += b.Height;
  const double bodyBottom = kPaperHeight - bottom_ - footerHeight;
  for (const PlacedBand& b : p.bands) DrawBand(painter, b, page + 1, bodyBottom);
}

}  // namespace payroll
