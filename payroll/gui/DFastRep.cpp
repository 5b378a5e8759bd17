/*
 * Turns the choices in a dialog into a payroll report request, builds the report's content from
 * the open tables, and shows it in a modal preview that can page, print and save. The dialog's
 * combo positions are the values the rest of the code tests, so the lists, Request() and
 * btnContClick depend on one another. The preview keeps the content as its source: the screen
 * pages come from a document laid out once in the constructor, while printing lays out a second
 * one and the file writers start from the content. Voucher export leaves this path and writes its
 * file without a preview.
 */
#include "payroll/gui/DFastRep.h"
#include "foundation/platform_exceptions.h"
#include "framework/gui/fraDBNav.h"
#include "framework/gui/vxQtDialogs.h"
#include "framework/vxDBUtil.h"
#include "framework/vxPrompts.h"
#include "payroll/core/voucher.h"
#include "payroll/data/dialog_prompts.h"
#include "payroll/data/table_source.h"
#include "payroll/gui/file_choice.h"
#include "payroll/gui/form_parts.h"
#include "payroll/report/report_layouts.h"
#include "payroll/report/report_pdf.h"
#include "payroll/report/report_xlsx.h"
#include <QtCore/QBuffer>
#include <QtCore/QMarginsF>
#include <QtGui/QPageLayout>
#include <QtGui/QPageSize>
#include <QtGui/QPainter>
#include <QtGui/QPdfWriter>
#include <QtGui/QPixmap>
#include <QtPrintSupport/QPrintDialog>
#include <QtPrintSupport/QPrinter>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>
#include <algorithm>

namespace payroll {

namespace {

// The preview's page: A4 at 96 pixels an inch.
constexpr int kPreviewWidth = 794, kPreviewHeight = 1123;

// The resolution the pages are measured at: the PDF writer's, so that the
// preview breaks lines and pages where the PDF file does.
void PaginateAsPdf(ReportDocument& document) {
  // The writer needs a device, so it gets a buffer in memory whose bytes are dropped on return;
  // what stays is the layout held by the document. The buffer is declared before the writer, so
  // the writer is destroyed first, while its device still exists.
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QPdfWriter writer(&buffer);
  writer.setPageSize(QPageSize(QPageSize::A4));
  writer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
  document.Paginate(writer);
}

// The position in this list is the report type: Request() passes the combo index on as Type, and
// 0, 2, 3 and 4 are tested by number elsewhere. Moving an entry would change which report it
// starts.
const char* const kReportTypes[] = {"Bulletin de paie",           "Rapport ITS/INPS",           "Fiche INPS",
                                    "Piece de Salaire (rapport)", "Piece de Salaire (diskette)", "Rapport Brut/Net"};
// Entry i stands for the worker table's index name i + 1, as cmbIdxSelectChange reads it, and
// Request() tests position 1 for the order by name. Keep the order in step with both.
const char* const kOrders[] = {"Numero", "Nom", "Date de naissance", "Date d'embauche"};

}  // namespace

// --- preview -----------------------------------------------------------------

TfrmReportPreview::TfrmReportPreview(QWidget* parent, ReportContent content)
    : QDialog(parent), content_(std::move(content)) {
  setObjectName(QStringLiteral("frmReportPreview"));
  setWindowTitle(QString::fromStdString(content_.Name));
  DialogPrompts prompts;
  // Loading comes before pagination, and both come before the ShowPage call at the end, which
  // draws from document_ and needs its page count.
  LoadReport(document_, content_, prompts);
  PaginateAsPdf(document_);

  btnFirst = FormButton(this, "btnFirst", "|<");
  btnPrior = FormButton(this, "btnPrior", "<");
  btnNext = FormButton(this, "btnNext", ">");
  btnLast = FormButton(this, "btnLast", ">|");
  lblPages = new QLabel(this);
  lblPages->setObjectName(QStringLiteral("lblPages"));
  btnPrint = FormButton(this, "btnPrint", "&Imprimer");
  btnPdf = FormButton(this, "btnPdf", "&PDF");
  btnXlsx = FormButton(this, "btnXlsx", "&Tableur");
  btnClosePreview = FormButton(this, "btnClosePreview", "&Fermer");
  // The payslips have no rows to put in a spreadsheet.
  btnXlsx->setEnabled(content_.Type != 0);
  imgPage = new QLabel(this);
  imgPage->setObjectName(QStringLiteral("imgPage"));
  sbPage = new QScrollArea(this);
  sbPage->setObjectName(QStringLiteral("sbPage"));
  // The scroll area takes over the label but does not resize it by default, so ShowPage gives the
  // label its size with adjustSize after each new pixmap.
  sbPage->setWidget(imgPage);
  sbPage->setAlignment(Qt::AlignHCenter);
  sbPage->setBackgroundRole(QPalette::Dark);

  auto* bar = new QHBoxLayout;
  for (QWidget* w : {static_cast<QWidget*>(btnFirst), static_cast<QWidget*>(btnPrior), static_cast<QWidget*>(lblPages),
                     static_cast<QWidget*>(btnNext), static_cast<QWidget*>(btnLast)})
    bar->addWidget(w);
  bar->addStretch(1);
  for (QPushButton* b : {btnPrint, btnPdf, btnXlsx, btnClosePreview}) bar->addWidget(b);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(bar);
  layout->addWidget(sbPage, 1);

  // The returned lambda holds its own copies of this and the member pointer, so it still works
  // when a button is clicked long after the constructor and this local helper are gone.
  auto guarded = [this](void (TfrmReportPreview::*handler)()) {
    return [this, handler] { vx::Guarded(this, [this, handler] { (this->*handler)(); }); };
  };
  // The page buttons pass their target unchecked, even -1 or one past the end, because ShowPage
  // brings it into range.
  connect(btnFirst, &QPushButton::clicked, this, [this] { ShowPage(0); });
  connect(btnPrior, &QPushButton::clicked, this, [this] { ShowPage(page_ - 1); });
  connect(btnNext, &QPushButton::clicked, this, [this] { ShowPage(page_ + 1); });
  connect(btnLast, &QPushButton::clicked, this, [this] { ShowPage(PageCount() - 1); });
  connect(btnPrint, &QPushButton::clicked, this, guarded(&TfrmReportPreview::btnPrintClick));
  connect(btnPdf, &QPushButton::clicked, this, guarded(&TfrmReportPreview::btnPdfClick));
  connect(btnXlsx, &QPushButton::clicked, this, guarded(&TfrmReportPreview::btnXlsxClick));
  connect(btnClosePreview, &QPushButton::clicked, this, &QDialog::accept);
  // Comes after the widgets are made, since ShowPage writes to the label, the image and the four
  // page buttons.
  ShowPage(0);
  resize(kPreviewWidth + 60, 760);
}

TfrmReportPreview::~TfrmReportPreview() = default;

void TfrmReportPreview::ShowPage(int page) {
  // With 3 pages, -1 becomes 0 and 3 becomes 2. With no pages the inner max turns the upper bound
  // -1 into 0, because std::clamp must not get an upper bound below the lower one.
  page_ = std::clamp(page, 0, std::max(0, PageCount() - 1));
  image_ = QImage(kPreviewWidth, kPreviewHeight, QImage::Format_RGB32);
  image_.fill(Qt::white);
  // The page is drawn at the resolution it was measured at, scaled down to
  // the preview's pixels.
  constexpr double kMeasuredDpi = 1200;
  // Image resolution is stored in whole dots per metre: 1200 / 0.0254 + 0.5 is cut to 47244, which
  // reads back as 1200 dots an inch in logicalDpiX below.
  image_.setDotsPerMeterX(static_cast<int>(kMeasuredDpi / 0.0254 + 0.5));
  image_.setDotsPerMeterY(static_cast<int>(kMeasuredDpi / 0.0254 + 0.5));
  {
    // The inner block ends the painter before image_ is copied below.
    QPainter painter(&image_);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Paper width in millimetres becomes dots at the measured resolution, and the preview width is
    // divided by it. For a width of 210 that is 794 / 9921, a scale of about 0.08.
    const double scale = kPreviewWidth / (kPaperWidth / 25.4 * image_.logicalDpiX());
    painter.scale(scale, scale);
    if (PageCount() > 0) document_.DrawPage(painter, page_);
  }
  // Only the copy gets the screen resolution, 3780 dots a metre or about 96 an inch; the pixels
  // are the same and image_ keeps its 1200.
  QImage shown = image_;
  shown.setDotsPerMeterX(3780);
  shown.setDotsPerMeterY(3780);
  imgPage->setPixmap(QPixmap::fromImage(shown));
  imgPage->adjustSize();
  // An empty report shows a white sheet labelled "page 1 / 1" rather than "1 / 0".
  lblPages->setText(QStringLiteral("page %1 / %2").arg(page_ + 1).arg(std::max(1, PageCount())));
  btnFirst->setEnabled(page_ > 0);
  btnPrior->setEnabled(page_ > 0);
  btnNext->setEnabled(page_ + 1 < PageCount());
  btnLast->setEnabled(page_ + 1 < PageCount());
}

int TfrmReportPreview::PrintTo(QPrinter& printer) {
  // Page size and margins are set before Paginate receives the printer, because the layout is
  // measured on it. Full page with zero margins puts the origin at the paper's corner, not at that
  // of the printable area.
  printer.setFullPage(true);
  printer.setPageSize(QPageSize(QPageSize::A4));
  printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
  printer.setDocName(QString::fromStdString(content_.Name));
  // Measured again on the printer: its resolution is the one drawn on.
  DialogPrompts prompts;
  // A separate document is laid out here, so document_ keeps the layout that the preview goes on
  // showing.
  ReportDocument document;
  LoadReport(document, content_, prompts);
  const int pages = document.Paginate(printer);
  QPainter painter;
  // When painting cannot start, the user sees the printer's name and the result is 0 pages.
  if (!painter.begin(&printer)) {
    vx::Prompts().ShowErrorDlg("Impossible d'imprimer sur " + printer.printerName().toStdString());
    return 0;
  }
  for (int page = 0; page < pages; ++page) {
    // A new page is started before each page but the first: 3 pages take 2 calls, and no blank
    // sheet follows the last one.
    if (page > 0) printer.newPage();
    document.DrawPage(painter, page);
  }
  painter.end();
  return pages;
}

void TfrmReportPreview::btnPrintClick() {
  QPrinter printer(QPrinter::HighResolution);
  // A false result from SetUpPrinter cancels the printing, just as leaving the dialog without
  // accepting does.
  if (SetUpPrinter) {
    if (!SetUpPrinter(printer)) return;
  } else {
    // No modal dialog is opened once the program is closing down.
    if (vx::ClosingDown()) return;
    QPrintDialog dialog(&printer, this);
    dialog.setObjectName(QStringLiteral("dlgPrint"));
    if (dialog.exec() != QDialog::Accepted) return;
  }
  (void)PrintTo(printer);
}

void TfrmReportPreview::btnPdfClick() {
  FileChoice choice;
  choice.Caption = QStringLiteral("Enregistrer le rapport en PDF");
  choice.ProposedName = QString::fromStdString(content_.Name) + QStringLiteral(".pdf");
  choice.Filter = QStringLiteral("PDF (*.pdf)");
  choice.Save = true;
  std::string path;
  // A false result means no file was chosen, and the handler ends without a message. Otherwise the
  // file is written from content_, not from the pages on screen.
  if (!ChooseFile(this, choice, path)) return;
  DialogPrompts prompts;
  (void)WriteReportPdf(content_, path, prompts);
}

void TfrmReportPreview::btnXlsxClick() {
  // The button is disabled for type 0 as well, but this method is public and can be called without
  // it.
  if (content_.Type == 0) return;
  FileChoice choice;
  choice.Caption = QStringLiteral("Exporter le rapport vers un tableur");
  choice.ProposedName = QString::fromStdString(content_.Name) + QStringLiteral(".xlsx");
  choice.Filter = QStringLiteral("Excel (*.xlsx)");
  choice.Save = true;
  std::string path;
  if (!ChooseFile(this, choice, path)) return;
  DialogPrompts prompts;
  (void)WriteReportXlsx(content_, path, prompts);
}

// --- dialog ------------------------------------------------------------------

TfrmSalaryFastReport::TfrmSalaryFastReport(QWidget* parent, TPayrollData& data, CompanySession& session)
    : QDialog(parent), data_(data), session_(session) {
  setObjectName(QStringLiteral("frmSalaryFastReport"));
  setWindowTitle(QStringLiteral("Payroll reports"));
  auto combo = [this](const char* name) {
    auto* c = new QComboBox(this);
    c->setObjectName(QString::fromLatin1(name));
    return c;
  };
  auto label = [this](const char* name, const char* caption) {
    auto* l = new QLabel(FormText(caption), this);
    l->setObjectName(QString::fromLatin1(name));
    return l;
  };
  cmbRepType = combo("cmbRepType");
  for (const char* t : kReportTypes) cmbRepType->addItem(FormText(t));
  cmbIdxSelect = combo("cmbIdxSelect");
  for (const char* o : kOrders) cmbIdxSelect->addItem(FormText(o));
  cmbFromPer = combo("cmbFromPer");
  cmbToPer = combo("cmbToPer");
  // Months run from 1 to 12 and combo positions from 0 to 11, so month m sits at m - 1; FormShow
  // and Request() convert between the two.
  for (int m = 1; m <= 12; ++m) {
    cmbFromPer->addItem(QString::fromStdString(ReportMonthName(m)));
    cmbToPer->addItem(QString::fromStdString(ReportMonthName(m)));
  }
  lblFromPer = label("lblFromPer", "\xc3\x80 partir du mois de");
  lblToPer = label("lblToPer", "au mois de");
  ckHideTo = new QCheckBox(QStringLiteral("Mois simple"), this);
  ckHideTo->setObjectName(QStringLiteral("ckHideTo"));
  btnCont = FormButton(this, "btnCont", "&Afficher rapport");
  btnCancel = FormButton(this, "btnCancel", "&Quitter");

  auto* grid = new QGridLayout;
  grid->addWidget(label("lblRepType", "Rapport"), 0, 0);
  grid->addWidget(cmbRepType, 0, 1);
  grid->addWidget(label("lblIdxSelect", "Tri\xc3\xa9 par"), 1, 0);
  grid->addWidget(cmbIdxSelect, 1, 1);
  grid->addWidget(lblFromPer, 2, 0);
  grid->addWidget(cmbFromPer, 2, 1);
  grid->addWidget(lblToPer, 3, 0);
  grid->addWidget(cmbToPer, 3, 1);
  grid->addWidget(ckHideTo, 4, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btnCont);
  buttons->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addStretch(1);
  layout->addLayout(buttons);

  // Connected only after the combos are filled, because adding the first item moves the current
  // index from -1 to 0 and would signal a change. Later changes made by the code itself are held
  // off by filling_.
  auto hide = [this] {
    if (!filling_) ckHideToClick();
  };
  connect(cmbRepType, &QComboBox::currentIndexChanged, this, hide);
  connect(cmbFromPer, &QComboBox::currentIndexChanged, this, hide);
  connect(cmbToPer, &QComboBox::currentIndexChanged, this, hide);
  connect(ckHideTo, &QCheckBox::toggled, this, hide);
  connect(cmbIdxSelect, &QComboBox::currentIndexChanged, this, [this] {
    if (!filling_) vx::Guarded(this, [this] { cmbIdxSelectChange(); });
  });
  connect(btnCont, &QPushButton::clicked, this, [this] { vx::Guarded(this, [this] { btnContClick(); }); });
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  resize(420, 240);
}

TfrmSalaryFastReport::~TfrmSalaryFastReport() = default;

int TfrmSalaryFastReport::Open() {
  // Sets the controls from the tables before the dialog appears. btnContClick neither accepts nor
  // rejects, so exec goes on after a report.
  FormShow();
  const int result = exec();
  // The offscreen platform hands activation to the main form: the form the
  // dialog was opened over is active again.
  if (QWidget* over = parentWidget()) over->activateWindow();
  return result;
}

void TfrmSalaryFastReport::FormShow() {
  // While this is set, changing the combos does not run their handlers. Both handlers are then
  // called once below, when the controls agree with one another.
  filling_ = true;
  cmbRepType->setCurrentIndex(0);
  const int index = data_.tblWorker->GetIndexNumber();
  // Index numbers count from 1: index 2 selects position 1, "Nom". A number outside the list falls
  // back to position 0, which cmbIdxSelectChange then applies to the table.
  cmbIdxSelect->setCurrentIndex(index >= 1 && index - 1 < cmbIdxSelect->count() ? index - 1 : 0);
  const int current = std::clamp(data_.Month.CurrentMonth, 1, 12) - 1;
  cmbFromPer->setCurrentIndex(current);
  cmbToPer->setCurrentIndex(current);
  filling_ = false;
  cmbIdxSelectChange();
  ckHideToClick();
}

void TfrmSalaryFastReport::ckHideToClick() {
  const int type = cmbRepType->currentIndex();
  // Types 0, 3 and 4 cover a single month, so they hide the "to" month whatever the check box
  // says. Request() repeats this test and must stay in step with it.
  const bool visible = !ckHideTo->isChecked() && type != 0 && type != 3 && type != 4;
  cmbToPer->setVisible(visible);
  lblToPer->setVisible(visible);
  lblFromPer->setText(visible ? FormText("\xc3\x80 partir du mois de") : QStringLiteral("Du mois de"));
  // A hidden "to" month follows the "from" month: from March and to June becomes March and March.
  // filling_ keeps this change from calling the method again.
  if (!visible && cmbToPer->currentIndex() != cmbFromPer->currentIndex()) {
    filling_ = true;
    cmbToPer->setCurrentIndex(cmbFromPer->currentIndex());
    filling_ = false;
  }
}

void TfrmSalaryFastReport::cmbIdxSelectChange() {
  std::vector<std::string> names;
  data_.tblWorker->GetIndexNames(names);
  // The first name in the list is skipped, so position 0 takes names[1] and position 1 takes
  // names[2]. No selection, or a position past the list, leaves the table's index alone.
  const size_t at = static_cast<size_t>(cmbIdxSelect->currentIndex() + 1);
  if (cmbIdxSelect->currentIndex() < 0 || at >= names.size()) return;
  data_.tblWorker->SetIndexName(names[at]);
}

ReportRequest TfrmSalaryFastReport::Request() const {
  ReportRequest request;
  request.Type = cmbRepType->currentIndex();
  request.FirstMonth = cmbFromPer->currentIndex() + 1;
  // A "to" month before the "from" month reports the "from" month alone.
  const bool range = !ckHideTo->isChecked() && request.Type != 0 && request.Type != 3 && request.Type != 4;
  // From March to June gives 3 and 6; from March to January gives 3 and 3.
  request.LastMonth = range ? std::max(request.FirstMonth, cmbToPer->currentIndex() + 1) : request.FirstMonth;
  // The source reads the workers in the table's order; by name they are
  // sorted again the way the reports sort names.
  request.Order = cmbIdxSelect->currentIndex() == 1 ? WorkerOrder::ByName : WorkerOrder::ByNumber;
  return request;
}

void TfrmSalaryFastReport::btnContClick() {
  // This is a copy, so the year, user and time set below do not reach the session's own selection.
  OpenCompany open = session_.Selection;
  open.Year = data_.OpenYear;
  open.User = vx::Login().LoginUserID;
  open.Now = Now ? Now() : vx::DefaultLocalNow();
  const TableSource source(data_, open);
  DialogPrompts prompts;
  // Runs before the type is looked at, so it applies to types 2 and 4 too.
  CheckReportable(source, prompts);
  const ReportRequest request = Request();
  if (request.Type == 2) {
    vx::Prompts().ShowMessage("Pas encore activ\xc3\xa9.");
    return;
  }
  if (request.Type == 4) {
    ExportVoucher(source, request);
    return;
  }
  // The content is complete before the preview exists, and the preview keeps its own. OnPreview
  // gets the finished window before exec blocks.
  TfrmReportPreview preview(this, BuildReport(source, request, prompts));
  if (OnPreview) OnPreview(preview);
  preview.exec();
}

void TfrmSalaryFastReport::ExportVoucher(const TableSource& source, const ReportRequest& request) {
  // Only closed months can be exported: with LockedUntil at 5, May passes and June is refused. At
  // 0, January is refused too.
  if (request.FirstMonth > data_.Month.LockedUntil) {
    vx::Prompts().ShowErrorDlg("Il faut boucler ce mois d'abord!!");
    return;
  }
  FileChoice choice;
  choice.Caption = FormText("Piece de salaire \xc3\xa0 exporter");
  // Proposes at most the first 8 characters of the month's name, so a name of nine letters loses
  // its last one.
  choice.ProposedName = QString::fromStdString(ReportMonthName(request.FirstMonth)).left(8);
  choice.Save = true;
  std::string path;
  if (!ChooseFile(this, choice, path)) return;
  DialogPrompts prompts;
  if (ExportSalaryVoucher(source, request.FirstMonth, request.Order, path, prompts))
    vx::Prompts().ShowInfoDlg(kVoucherExported);
}

}  // namespace payroll
