// The band layer under the payroll's reports and the report base every
// report shares: A4 pages measured in millimetres, a page header and a page
// footer copied from one template, column-header, master, child and summary
// bands holding memos (one text per variable), and line striping.
//
// Two passes: `Paginate` measures every band on a paint device and places it
// on its page, so the total page count is known before anything is drawn;
// `DrawPage` then paints one page on any QPainter (a PDF file now, a printer
// or a preview later), always with the same routine.
//
// Invariants:
//  - a memo's text never leaves its box sideways: it wraps (inside a word
//    when a word is wider than the box) and its band grows; memos below a
//    grown memo move down with it;
//  - a band never straddles two pages; a band taller than a page's body gets
//    a page of its own and is clipped at the body's bottom;
//  - the report has at most one page header and one page footer, however
//    often it is prepared;
//  - only the template's memos expand "[variable]" references; the texts of
//    the content are drawn as they are.
#pragma once

#include "payroll/core/payroll_data.h"
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class QPainter;
class QPaintDevice;

namespace payroll {

// A4, millimetres.
constexpr double kPaperWidth = 210, kPaperHeight = 297;
// The template's right margin; top, left and bottom come from the report.
constexpr double kRightMargin = 10;
constexpr double kDefaultTopMargin = 10, kDefaultLeftMargin = 20, kDefaultBottomMargin = 5;
// A memo without a fill colour.
constexpr uint32_t kNoFill = 0xFFFFFFFFu;

enum class BandKind { PageHeader, PageFooter, ColumnHeader, Master, Child, Summary };
enum class MemoAlign { Left, Center, Right };

// A text box of a band.  Positions and sizes in millimetres from the band's
// top left corner; colours 0x00BBGGRR.
struct ReportMemo {
  std::string Name = {};
  double Left = 0, Top = 0, Width = 0, Height = 4.5;
  std::string Text = {};  // "\r" or "\n" break lines
  MemoAlign Align = MemoAlign::Left;
  double FontSize = 9;  // points
  bool Bold = false;
  uint32_t Colour = 0;       // text colour
  uint32_t Fill = kNoFill;   // background
  bool Expands = false;      // the template's memos: "[name]" shows a report variable
  bool FillsBand = false;    // its box is the band's full height (backgrounds, the stripe)
};

struct Band {
  std::string Name;
  BandKind Kind = BandKind::Master;
  double Height = 5;            // at least; grows with its memos
  bool StartNewPage = false;    // a master band that begins a page of its own
  int HiLiteIdx = -1;           // the report's own line counter (its parity counts); -1 none
  std::vector<ReportMemo> Memos;

  ReportMemo* Memo(std::string_view name);
  const ReportMemo* Memo(std::string_view name) const;
};

// A band as placed on a page by `Paginate`: its top on the page, its
// measured height, the memos' measured boxes and its line number (Line#:
// the count of master bands of its name so far, from 1; 0 for others).
struct PlacedMemo {
  double Top = 0, Height = 0;
};
struct PlacedBand {
  size_t Index = 0;  // into Bands()
  double Top = 0, Height = 0;
  int Line = 0;
  std::vector<PlacedMemo> Memos;
};

class ReportDocument {
 public:
  // Report-base fields, set before `PrepareReport`.  Margins in
  // centimetres, -1 for the default.
  double TopMargin = -1, LeftMargin = -1, BottomMargin = -1;
  std::string ReportFileName, ReportTitle, ReportInfo, ReportCreated, ReportValid, ReportPromo;
  std::string PageText = "page ";

  void SetMargins(double top, double left, double bottom);

  // The report's bands in order, page header and footer among them.
  std::vector<Band>& Bands() { return bands_; }
  const std::vector<Band>& Bands() const { return bands_; }
  void AddBand(Band band) { bands_.push_back(std::move(band)); }
  // A band of the report's design that prints once per data row: known to
  // the report (its memos count for `SetLineStriping`) even when no row
  // gives it a copy to draw.
  void AddBandDesign(Band band) { designs_.push_back(std::move(band)); }
  const std::string& Name() const { return name_; }

  // Page set-up from the margins, the report's name, the header and footer
  // variables from the fields, and the template's header and footer copied
  // in (replacing any the report had).
  void PrepareReport(const std::string& name, bool withFooter, bool withHeader, Prompts& prompts);
  // Kind 0 the page header, 1 the page footer (with `promo`).
  void AddHeaderFooter(int kind, const std::string& promo, Prompts& prompts);
  // Stripes the bands holding a memo "HiLiteLine" where their line number
  // (byLine) or their HiLiteIdx is odd, in `colour` (0x00BBGGRR).  A report
  // without such a memo shows the message and stays unstriped (false).
  bool SetLineStriping(bool byLine, uint32_t colour, Prompts& prompts);
  bool Striped() const { return striped_; }

  // The page's margins in millimetres, as `PrepareReport` set them.
  double PageTopMargin() const { return top_; }
  double PageLeftMargin() const { return left_; }
  double PageBottomMargin() const { return bottom_; }
  double BandWidth() const { return kPaperWidth - left_ - kRightMargin; }
  // A report variable ("lblTitle"); empty when unset.
  std::string Variable(const std::string& name) const;

  // First pass: measures the bands with the fonts of `device` and places
  // them on pages.  Returns the page count (at least 1: a report without
  // data still has its header and footer).
  int Paginate(const QPaintDevice& device);
  int PageCount() const { return static_cast<int>(pages_.size()); }
  const std::vector<PlacedBand>& PageBands(int page) const { return pages_.at(page).bands; }
  // Second pass: paints page `page` (from 0) on a painter whose device has
  // the resolution `Paginate` measured with, the page's top left corner at
  // the device's origin.
  void DrawPage(QPainter& painter, int page) const;

 private:
  struct Page {
    std::vector<PlacedBand> bands;
  };
  PlacedBand Measure(size_t index, const QPaintDevice& device, int pageNumber) const;
  std::string Expand(const ReportMemo& memo, int pageNumber, int totalPages) const;
  void DrawBand(QPainter& painter, const PlacedBand& placed, int pageNumber, double bodyBottom) const;

  std::vector<Band> bands_, designs_;
  std::string name_;
  std::map<std::string, std::string> variables_;
  double top_ = kDefaultTopMargin, left_ = kDefaultLeftMargin, bottom_ = kDefaultBottomMargin;
  bool striped_ = false, stripeByLine_ = false;
  uint32_t stripeColour_ = 0;
  std::vector<Page> pages_;
};

// The report base's template: its page header and page footer for a band
// `width` millimetres wide.
Band TemplateHeader(double width);
Band TemplateFooter(double width);

}  // namespace payroll
