// The report dialog (frmSalaryFastReport) and the report preview
// (frmReportPreview).
//
// The dialog takes the report type, the employee order and the months, and
// builds the report's content from the open company's tables, the logged-in
// user and the program's clock: the same content, and so the same PDF
// bytes, as qrtool's payroll-report for that company, user and clock.  The
// voucher file (type 4) is written from the dialog; the INPS sheet (type 2)
// is not produced.  The dialog stays open after a report.
//
// The preview shows the report's pages drawn by the report document's one
// drawing routine (the routine of the PDF files), prints them through the
// print dialog, and saves them as PDF or, for the list reports, as a
// spreadsheet.  Every file is written beside its name and renamed when
// complete.
#pragma once

#include "payroll/core/reports.h"
#include "payroll/data/company_open.h"
#include "payroll/data/payroll_tables.h"
#include "payroll/report/report_document.h"
#include <QtGui/QImage>
#include <QtWidgets/QDialog>
#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QPrinter;
class QPushButton;
class QScrollArea;

namespace payroll {

class TfrmReportPreview : public QDialog {
 public:
  TfrmReportPreview(QWidget* parent, ReportContent content);
  ~TfrmReportPreview() override;

  // The printer the print button uses (tests give a PDF printer); unset,
  // the print dialog chooses.
  std::function<bool(QPrinter& printer)> SetUpPrinter;

  const ReportContent& Content() const { return content_; }
  int PageCount() const { return document_.PageCount(); }
  int CurrentPage() const { return page_; }
  // The shown page as drawn (pixels of an A4 page at the preview's scale).
  const QImage& PageImage() const { return image_; }
  void ShowPage(int page);
  // Prints every page on `printer` with the document's drawing routine;
  // the pages printed.
  int PrintTo(QPrinter& printer);

  void btnPrintClick();
  void btnPdfClick();
  void btnXlsxClick();

  QLabel* lblPages;
  QLabel* imgPage;
  QScrollArea* sbPage;
  QPushButton *btnFirst, *btnPrior, *btnNext, *btnLast, *btnPrint, *btnPdf, *btnXlsx, *btnClosePreview;

 private:
  ReportContent content_;
  ReportDocument document_;
  QImage image_;
  int page_ = 0;
};

class TfrmSalaryFastReport : public QDialog {
 public:
  TfrmSalaryFastReport(QWidget* parent, TPayrollData& data, CompanySession& session);
  ~TfrmSalaryFastReport() override;

  // The reports' clock (a date-time).
  std::function<double()> Now;
  // Runs with every preview before it shows (tests look at it and close it).
  std::function<void(TfrmReportPreview& preview)> OnPreview;

  // FormShow, then the dialog modally.
  int Open();
  void FormShow();
  void ckHideToClick();
  void cmbIdxSelectChange();
  void btnContClick();

  // The request the controls make.
  ReportRequest Request() const;

  QComboBox* cmbRepType;
  QComboBox* cmbIdxSelect;
  QComboBox* cmbFromPer;
  QComboBox* cmbToPer;
  QLabel* lblFromPer;
  QLabel* lblToPer;
  QCheckBox* ckHideTo;
  QPushButton* btnCont;
  QPushButton* btnCancel;

 private:
  void ExportVoucher(const class TableSource& source, const ReportRequest& request);
  TPayrollData& data_;
  CompanySession& session_;
  bool filling_ = false;
};

}  // namespace payroll
