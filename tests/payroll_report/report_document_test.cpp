#include "payroll/report/report_document.h"
#include "payroll/report/report_layouts.h"
#include "tests/payroll_report/report_test_support.h"
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <gtest/gtest.h>

namespace {

using namespace report_test;
using payroll::Band;
using payroll::BandKind;
using payroll::ReportDocument;
using payroll::ReportMemo;

// A page of `document` painted on an image at 300 dots per inch.
QImage PaintPage(ReportDocument& document, int page) {
  payroll::EnsureReportApplication();
  QImage image(2480, 3508, QImage::Format_RGB32);
  image.setDotsPerMeterX(11811);
  image.setDotsPerMeterY(11811);
  image.fill(Qt::white);
  document.Paginate(image);
  QPainter painter(&image);
  document.DrawPage(painter, page);
  return image;
}

QColor PixelAt(const QImage& image, double xMm, double yMm) {
  return image.pixelColor(static_cast<int>(xMm * 11811 / 1000), static_cast<int>(yMm * 11811 / 1000));
}

// A list of `rows` lines "Ligne N" with a stripe memo; HiLiteIdx from
// `hilite` (cycled).
ReportDocument ListDocument(int rows, std::vector<int> hilite = {1, 0}, bool stripeMemo = true) {
  ReportDocument d;
  d.AddBand(Band{"bndColHead", BandKind::ColumnHeader, 5, false, -1, {ReportMemo{"lblHead", 0, 0, 60, 5, "Colonne"}}});
  for (int i = 1; i <= rows; ++i) {
    Band row{"bndEmployees", BandKind::Master, 5, false, hilite[static_cast<size_t>(i - 1) % hilite.size()], {}};
    if (stripeMemo) {
      ReportMemo stripe{"HiLiteLine", 0, 0, 180, 5};
      stripe.FillsBand = true;
      row.Memos.push_back(stripe);
    }
    row.Memos.push_back(ReportMemo{"lblName", 0, 0, 60, 5, "Ligne " + std::to_string(i)});
    d.AddBand(std::move(row));
  }
  d.AddBand(Band{"bndSummary", BandKind::Summary, 5, false, -1, {ReportMemo{"lblSum", 0, 0, 60, 5, "Fin de liste"}}});
  return d;
}

// Margins: -1 gives 10 mm top, 20 mm left and 5 mm bottom; others are
// centimetres.  The header starts at the top margin, the footer ends at the
// bottom one, and the first text stands at the left margin.
TEST(ReportPages, Margins) {
  const struct {
    double top, left, bottom;
    double topMm, leftMm, bottomMm;
  } cases[] = {{-1, -1, -1, 10, 20, 5}, {1, 2, 1, 10, 20, 10}, {2.5, 3, 0, 25, 30, 0}, {-3, 99, -1, 10, 20, 5}};
  ScratchFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topMm + c.leftMm + c.bottomMm);
    ReportDocument d = ListDocument(3);
    d.ReportTitle = "Titre";
    d.SetMargins(c.top, c.left, c.bottom);
    RecordingPrompts prompts;
    d.PrepareReport("Marges", true, true, prompts);
    const std::string pdf = folder.File("m.pdf");
    ASSERT_EQ(1, payroll::WriteReportPdf(d, pdf, 45000, prompts));
    const auto& bands = d.PageBands(0);
    EXPECT_EQ(c.topMm, bands.front().Top);
    EXPECT_EQ(BandKind::PageHeader, d.Bands()[bands.front().Index].Kind);
    EXPECT_EQ(BandKind::PageFooter, d.Bands()[bands.back().Index].Kind);
    EXPECT_DOUBLE_EQ(payroll::kPaperHeight - c.bottomMm, bands.back().Top + bands.back().Height);
    // The column head's word: its left edge in points is the margin plus
    // the memo's padding of half a millimetre.
    const std::string box = Shell("pdftotext -bbox '" + pdf + "' - | grep '>Colonne<'");
    const size_t at = box.find("xMin=\"");
    ASSERT_NE(std::string::npos, at) << box;
    const double xMin = std::stod(box.substr(at + 6)) * 25.4 / 72;
    EXPECT_NEAR(c.leftMm + 0.5, xMin, 0.4) << box;
  }
}

// Preparing a report again replaces its header and footer: one of each.
TEST(ReportPages, PreparedTwiceHasOneHeaderAndOneFooter) {
  ReportDocument d = ListDocument(2);
  d.ReportTitle = "Premier titre";
  RecordingPrompts prompts;
  d.PrepareReport("Deux fois", true, true, prompts);
  d.ReportTitle = "Second titre";
  d.PrepareReport("Deux fois", true, true, prompts);
  int headers = 0, footers = 0;
  for (const Band& b : d.Bands()) {
    headers += b.Kind == BandKind::PageHeader;
    footers += b.Kind == BandKind::PageFooter;
  }
  EXPECT_EQ(1, headers);
  EXPECT_EQ(1, footers);
  ScratchFolder folder;
  ASSERT_EQ(1, payroll::WriteReportPdf(d, folder.File("t.pdf"), 45000, prompts));
  const std::string text = PdfText(folder.File("t.pdf"));
  EXPECT_EQ(std::string::npos, text.find("Premier titre"));
  EXPECT_EQ(text.find("Second titre"), text.rfind("Second titre"));
  EXPECT_NE(text.find("page 1 / 1"), std::string::npos);
  EXPECT_EQ(text.find("page 1 / 1"), text.rfind("page 1 / 1"));
  EXPECT_TRUE(prompts.shown.empty());
}

// A long list runs over pages: each page repeats the header, the column
// titles and the footer with its number of the total, and the lines follow
// on in order.
TEST(ReportPages, LongListRepeatsColumnTitles) {
  ReportDocument d = ListDocument(130);
  d.ReportTitle = "Liste longue";
  RecordingPrompts prompts;
  d.PrepareReport("Liste", true, true, prompts);
  ScratchFolder folder;
  const std::string pdf = folder.File("long.pdf");
  const int pages = payroll::WriteReportPdf(d, pdf, 45000, prompts);
  ASSERT_GE(pages, 3);
  EXPECT_EQ(pages, PdfPages(pdf));
  int next = 1;
  for (int page = 1; page <= pages; ++page) {
    SCOPED_TRACE(page);
    const std::string text = PdfText(pdf, page);
    const std::string first = "Ligne " + std::to_string(next) + "\n";
    EXPECT_TRUE(InOrder(text, {"Liste longue", "Colonne", first,
                               "page " + std::to_string(page) + " / " + std::to_string(pages)}));
    while (text.find("Ligne " + std::to_string(next) + "\n") != std::string::npos) ++next;
  }
  EXPECT_EQ(131, next);  // every line once, none lost at a page break
  EXPECT_NE(std::string::npos, PdfText(pdf, pages).find("Fin de liste"));
}

// Striping by the report's own counter follows HiLiteIdx; by line number it
// follows the band's position; the stripe colour converts from 0x00BBGGRR.
TEST(ReportPages, StripingPositions) {
  const std::vector<int> hilite = {0, 0, 1, 1, 0, 1};
  const struct {
    bool byLine;
    std::vector<bool> striped;
  } cases[] = {{false, {false, false, true, true, false, true}}, {true, {true, false, true, false, true, false}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byLine);
    ReportDocument d = ListDocument(6, hilite);
    RecordingPrompts prompts;
    d.PrepareReport("Rayures", true, true, prompts);
    ASSERT_TRUE(d.SetLineStriping(c.byLine, 0x9DFFFF, prompts));
    const QImage image = PaintPage(d, 0);
    int row = 0;
    for (const payroll::PlacedBand& placed : d.PageBands(0)) {
      if (d.Bands()[placed.Index].Kind != BandKind::Master) continue;
      SCOPED_TRACE(row + 1);
      const QColor pixel = PixelAt(image, d.PageLeftMargin() + 170, placed.Top + placed.Height / 2);
      EXPECT_EQ(c.striped[static_cast<size_t>(row)] ? QColor(255, 255, 157) : QColor(Qt::white), pixel);
      ++row;
    }
    EXPECT_EQ(6, row);
  }
}

// A report without a "HiLiteLine" memo says so and prints unstriped.
TEST(ReportPages, StripingWithoutItsMemo) {
  ReportDocument d = ListDocument(2, {1}, false);
  RecordingPrompts prompts;
  d.PrepareReport("Sans rayures", true, true, prompts);
  EXPECT_FALSE(d.SetLineStriping(false, 0x9DFFFF, prompts));
  EXPECT_EQ(std::vector<std::string>{"Sans rayures does not have an object called 'HiLiteLine'!"}, prompts.shown);
  const QImage image = PaintPage(d, 0);
  for (const payroll::PlacedBand& placed : d.PageBands(0)) {
    if (d.Bands()[placed.Index].Kind == BandKind::Master) {
      EXPECT_EQ(QColor(Qt::white), PixelAt(image, d.PageLeftMargin() + 170, placed.Top + placed.Height / 2));
    }
  }
}

// A value longer than its box wraps inside it: its band grows, the memo
// below moves down, and the text comes back whole.
TEST(ReportPages, LongValuesWrapInsideTheirBox) {
  ReportDocument d;
  const std::string words = "un texte beaucoup trop long pour sa case qui doit passer a la ligne sans deborder";
  const std::string word = std::string(60, 'W');
  Band band{"bndEmployees", BandKind::Master, 10, false, -1,
            {ReportMemo{"lblLong", 0, 0, 40, 5, words}, ReportMemo{"lblWord", 50, 0, 20, 5, word},
             ReportMemo{"lblRight", 100, 0, 40, 5, "voisin"}, ReportMemo{"lblBelow", 0, 5, 40, 5, "dessous"}}};
  d.AddBand(band);
  RecordingPrompts prompts;
  d.PrepareReport("Retour", true, true, prompts);
  ScratchFolder folder;
  const std::string pdf = folder.File("w.pdf");
  ASSERT_EQ(1, payroll::WriteReportPdf(d, pdf, 45000, prompts));
  const payroll::PlacedBand* placed = nullptr;
  for (const payroll::PlacedBand& p : d.PageBands(0))
    if (d.Bands()[p.Index].Name == "bndEmployees") placed = &p;
  ASSERT_NE(nullptr, placed);
  const auto& memos = placed->Memos;
  EXPECT_GT(memos[0].Height, 10.0);                              // several lines
  EXPECT_GE(memos[3].Top, memos[0].Top + memos[0].Height - 1e-9);  // moved below it
  EXPECT_GT(placed->Height, 15.0);
  // Every word is there, and none reaches past its box.
  const std::string boxes = Shell("pdftotext -bbox '" + pdf + "' -");
  std::string text;
  for (size_t at = boxes.find("<word "); at != std::string::npos; at = boxes.find("<word ", at + 1)) {
    const double xMax = std::stod(boxes.substr(boxes.find("xMax=\"", at) + 6)) * 25.4 / 72;
    const size_t start = boxes.find('>', at) + 1;
    const std::string w = boxes.substr(start, boxes.find('<', start) - start);
    if (words.find(w) != std::string::npos && w.size() > 1) {
      EXPECT_LT(xMax, d.PageLeftMargin() + 40 + 0.01) << w;
    }
    if (w[0] == 'W') {
      EXPECT_LT(xMax, d.PageLeftMargin() + 70 + 0.01) << w;
      text += w;
    }
  }
  EXPECT_EQ(word, text);  // the long word wrapped inside, none of it lost
  std::string flowing = PdfText(pdf);
  for (const char* w : {"beaucoup", "deborder", "voisin", "dessous"}) EXPECT_NE(std::string::npos, flowing.find(w)) << w;
}

// A band taller than a page's body gets a page of its own, clipped; the
// pages after it go on as before.
TEST(ReportPages, BandTallerThanAPage) {
  ReportDocument d;
  std::string many;
  for (int i = 1; i <= 120; ++i) many += "ligne " + std::to_string(i) + "\r";
  d.AddBand(Band{"bndFirst", BandKind::Master, 5, false, -1, {ReportMemo{"a", 0, 0, 60, 5, "avant"}}});
  d.AddBand(Band{"bndHuge", BandKind::Master, 5, false, -1, {ReportMemo{"b", 0, 0, 60, 5, many}}});
  d.AddBand(Band{"bndLast", BandKind::Master, 5, false, -1, {ReportMemo{"c", 0, 0, 60, 5, "apres"}}});
  RecordingPrompts prompts;
  d.PrepareReport("Trop haut", true, true, prompts);
  ScratchFolder folder;
  const std::string pdf = folder.File("h.pdf");
  ASSERT_EQ(3, payroll::WriteReportPdf(d, pdf, 45000, prompts));
  EXPECT_NE(std::string::npos, PdfText(pdf, 1).find("avant"));
  EXPECT_NE(std::string::npos, PdfText(pdf, 2).find("ligne 1\n"));
  EXPECT_EQ(std::string::npos, PdfText(pdf, 2).find("ligne 120"));  // clipped at the footer
  EXPECT_TRUE(InOrder(PdfText(pdf, 3), {"apres", "page 3 / 3"}));
}

// The payroll's layouts stripe their lines: the voucher by line number, the
// list reports by their counter; the sample's default colour stands in for
// a company colour of 0.
TEST(ReportPages, PayrollLayoutsStripe) {
  for (int type : {1, 3, 5}) {
    SCOPED_TRACE(type);
    ReportDocument d;
    RecordingPrompts prompts;
    const payroll::ReportContent content = SampleReport(type, 3);
    EXPECT_EQ(0x9DFFFFu, content.StripeColor);
    payroll::LoadReport(d, content, prompts);
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_TRUE(d.Striped());
    EXPECT_EQ(10.0, d.PageTopMargin());
    EXPECT_EQ(20.0, d.PageLeftMargin());
    EXPECT_EQ(10.0, d.PageBottomMargin());
    const QImage image = PaintPage(d, 0);
    int line = 0;
    for (const payroll::PlacedBand& placed : d.PageBands(0)) {
      if (d.Bands()[placed.Index].Kind != BandKind::Master) continue;
      ++line;
      const QColor pixel = PixelAt(image, d.PageLeftMargin() + 0.2, placed.Top + placed.Height / 2);
      EXPECT_EQ(line % 2 == 1 ? QColor(255, 255, 157) : QColor(Qt::white), pixel) << line;
    }
    EXPECT_GE(line, 2);
  }
  // A company colour of its own.
  const payroll::ReportContent blue = SampleReport(3, 3, 3, "company.StripeColor=16711680\n");
  EXPECT_EQ(0xFF0000u, blue.StripeColor);
  ReportDocument d;
  RecordingPrompts prompts;
  payroll::LoadReport(d, blue, prompts);
  const QImage image = PaintPage(d, 0);
  for (const payroll::PlacedBand& placed : d.PageBands(0))
    if (d.Bands()[placed.Index].Kind == BandKind::Master) {
      EXPECT_EQ(QColor(0, 0, 255), PixelAt(image, d.PageLeftMargin() + 0.2, placed.Top + placed.Height / 2));
      break;
    }
}

}  // namespace
