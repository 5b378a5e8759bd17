#include "payroll/gui/ECompany.h"
#include "foundation/platform_exceptions.h"
#include "framework/gui/vxQtDialogs.h"
#include "framework/uQuarlDM.h"
#include "framework/vxPrompts.h"
#include "payroll/core/payroll_data.h"
#include "payroll/data/dialog_prompts.h"
#include "payroll/data/year_end.h"
#include "payroll/gui/form_parts.h"
#include "payroll/gui/number_text.h"
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QColorDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTabWidget>
#include <cmath>

namespace payroll {

namespace {

// The company's default INPS components (total 22) and overtime multipliers.
constexpr double kSocSecDefaults[6] = {2, 8, 7, 2, 1, 2};
constexpr double kSocContribDefault = 3.6;
constexpr double kOverHourDefaults[4] = {1.1, 1.35, 1.5, 2};

// A number as typed in one of the form's edits: blanks between thousands,
// a decimal comma or point; anything else counts as 0.
double TypedNumber(const QString& text) {
  QString digits = text.trimmed();
  digits.remove(QLatin1Char(' ')).remove(QChar(0xA0)).replace(QLatin1Char(','), QLatin1Char('.'));
  bool ok = false;
  const double v = digits.toDouble(&ok);
  return ok && std::isfinite(v) ? v : 0;
}

// A colour stored as 0x00BBGGRR.
QColor StoredColour(uint32_t bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }
uint32_t ColourToStored(const QColor& c) {
  return static_cast<uint32_t>(c.red()) | (static_cast<uint32_t>(c.green()) << 8) |
         (static_cast<uint32_t>(c.blue()) << 16);
}

}  // namespace

NumberEdit::NumberEdit(QWidget* parent, QString (*format)(double)) : QLineEdit(parent), format_(format) {
  // A binding loads the field's plain number (the modified flag cleared);
  // that text is shown in the form's format instead.
  connect(this, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (formatting_ || isModified() || text.isEmpty()) return;
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok) return;
    formatting_ = true;
    setText(format_(v));
    formatting_ = false;
  });
}

TfrmEditCompany::TfrmEditCompany(QWidget* parent, TPayrollData& data, CompanySession& session, vx::TDBUtil& util)
    : QWidget(parent, Qt::Window),
      data_(data),
      session_(session),
      util_(util),
      table_(qr::create<vx::TQREditTable>(nullptr)) {
  setObjectName(QStringLiteral("frmEditCompany"));
  setWindowTitle(FormText("Donn\xc3\xa9""es de la societ\xc3\xa9"));
  EditTable = table_.get();
  EditTable->SetName("edtblCompany");
  EditTable->TableType = vx::ttSingleRecord;
  EditTable->ServerTable = data.tblCompany;
  UseLocalDatabase(*EditTable);
  Binder = new vx::FieldBinder(this, EditTable);

  BuildForm();

  DBEditFrame1->MasterTable = EditTable;
  DBEditFrame1->DataSource = Binder;
  DBEditFrame1->OnAfterDataLoaded = [this](QObject*) { AfterDataLoaded(); };
  DBEditFrame1->OnBeforeSavingToServer = [this](QObject*) { ValidateCorpData(); };
  for (QLineEdit* e : f) connect(e, &QLineEdit::textChanged, this, [this] { f1Change(); });
  connect(pcPages, &QTabWidget::currentChanged, this, [this] { PageControl1Change(); });
  ConnectButtons(this, [this](const std::function<void()>& work) { Guard(work); },
                 {{btnLockMonth, [this] { btnLockMonthClick(); }},
                  {btnNewYear, [this] { btnNewYearClick(); }},
                  {btnCopyNames, [this] { btnCopyNamesClick(); }},
                  {btnReBuild, [this] { btnReBuildClick(); }},
                  {btnColor, [this] { btnColorClick(); }},
                  {btnBackupPath, [this] { btnBackupPathClick(); }}});
  PageControl1Change();
  resize(640, 520);
}

TfrmEditCompany::~TfrmEditCompany() {
  // The bindings and the frame go before the edit copy they follow.
  delete DBEditFrame1;
  delete Binder;
}

void TfrmEditCompany::Guard(const std::function<void()>& work) { vx::Guarded(this, work); }

bool TfrmEditCompany::Editing() const {
  return EditTable->Active() && (EditTable->State() == qr::dsEdit || EditTable->State() == qr::dsInsert);
}

void TfrmEditCompany::Open() {
  // The company table holds the one record the form edits.
  data_.tblCompany->TableType = vx::ttSingleRecord;
  lblName1->setText(QString::fromStdString(session_.Selection.Name));
  lblName2->setText(QString::fromStdString(session_.Selection.Office + " - " + std::to_string(session_.Selection.Year)));
  totalReady_ = false;
  DBEditFrame1->EdFormEdit(vx::emEdit, 3, vx::Login().LoginUserID);
}

void TfrmEditCompany::AfterDataLoaded() {
  vx::KeepFormOnScreen(this);
  pcPages->setCurrentIndex(0);
  UpdateLockButton();
  if (Editing()) {
    auto empty = [this](const char* name) { return EditTable->FieldByName(name)->IsNull(); };
    auto setIfEmpty = [&](const char* name, double value) {
      if (empty(name)) EditTable->FieldByName(name)->SetAsFloat(value);
    };
    qr::TField* backup = EditTable->FieldByName("BackupPath");
    // A blank folder shows as the user's (a drive of older data is kept as
    // stored: the backup reads it as that folder too).
    const std::string folder = DefaultBackupFolder();
    if ((backup->IsNull() || backup->AsString().find_first_not_of(' ') == std::string::npos) &&
        folder.size() <= static_cast<size_t>(backup->Size))
      backup->SetAsString(folder);
    qr::TField* stripe = EditTable->FieldByName("StripeColor");
    if (stripe->IsNull() || stripe->AsFloat() == 0) stripe->SetAsFloat(kDefaultStripeColor);
    if (data_.OpenYear > 2007) setIfEmpty("LogTax", 1);
    for (int i = 0; i < 6; ++i) setIfEmpty(("SocSec" + std::to_string(i + 1)).c_str(), kSocSecDefaults[i]);
    setIfEmpty("SocContrib", kSocContribDefault);
    for (int i = 0; i < 4; ++i) setIfEmpty(("OverHour" + std::to_string(i + 1)).c_str(), kOverHourDefaults[i]);
  }
  qr::TField* tot = EditTable->FindField("SocSecTot");
  lblSocSecTot->setText(tot && !tot->IsNull() ? TwoDecimalsText(tot->AsFloat()) : TwoDecimalsText(0));
  totalReady_ = true;
  f1Change();
}

void TfrmEditCompany::f1Change() {
  if (!totalReady_) return;
  double total = 0;
  for (int i = 0; i < 6; ++i) total += TypedNumber(f[static_cast<size_t>(i)]->text());
  lblSocSecTot->setText(TwoDecimalsText(total));
  // Reloading the edits (after each post of the edit copy) changes no value:
  // the record only counts as changed when the total does.
  qr::TField* stored = Editing() ? EditTable->FieldByName("SocSecTot") : nullptr;
  if (stored && (stored->IsNull() || static_cast<float>(stored->AsFloat()) != static_cast<float>(total)))
    stored->SetAsFloat(total);
}

void TfrmEditCompany::ValidateCorpData() {
  Binder->UpdateData();
  auto account = [this](const char* name) {
    qr::TField* field = EditTable->FieldByName(name);
    return field->IsNull() ? 0 : static_cast<int32_t>(field->AsInteger());
  };
  DialogPrompts prompts;
  CheckCompanyAccounts(account("CashAccount"), account("SocSecAccountNo"), account("TaxAccountNo"),
                       account("LogTaxAccountNo"), data_.OpenYear, prompts);
}

void TfrmEditCompany::PageControl1Change() {
  const int page = pcPages->currentIndex();
  if (page < 0 || page >= static_cast<int>(nameHolders_.size())) return;
  QWidget* holder = nameHolders_[static_cast<size_t>(page)];
  for (QLabel* l : {lblName1, lblName2}) {
    l->setParent(holder);
    holder->layout()->addWidget(l);
    l->show();
  }
}

void TfrmEditCompany::UpdateLockButton() {
  const int locked = data_.Month.LockedUntil;
  btnLockMonth->setVisible(locked <= 11);
  if (locked <= 11) btnLockMonth->setText(QString::fromStdString(LockButtonText(std::max(0, locked))));
}

void TfrmEditCompany::btnLockMonthClick() {
  const int locked = std::max(0, data_.Month.LockedUntil);
  if (locked > 11) return;
  if (vx::Prompts().ConfirmDlg(LockQuestion(locked)) != vx::kDialogYes) return;
  // The record takes the lock when the form saves it; the module at once.
  if (Editing()) EditTable->FieldByName("LockedUntil")->SetAsInteger(locked + 1);
  data_.Month.LockedUntil = locked + 1;
  UpdateLockButton();
}

void TfrmEditCompany::btnNewYearClick() {
  (void)CreateNextYear(session_, data_, YearList ? YearList() : std::vector<std::string>{});
  // Connecting the years again made the main form the active one.
  activateWindow();
}

void TfrmEditCompany::btnCopyNamesClick() {
  OpenCompany open = session_.Selection;
  open.Year = data_.OpenYear;
  TransferCounts counts;
  if (TransferToNextYear(data_, util_, open, counts)) close();
}

void TfrmEditCompany::btnReBuildClick() {
  if (!session_.OpenCompany()) return;
  if (vx::TQuarlDM* dm = vx::QuarlDM(); dm && dm->qrRemoteDB) dm->RebuildAllTables(*dm->qrRemoteDB);
  // Opening the company and rebuilding closed the tables under the edit
  // copy: the record is read again, so a save writes what the form shows.
  DBEditFrame1->LoadDataToEdit();
  activateWindow();
}

void TfrmEditCompany::btnColorClick() {
  qr::TField* stripe = EditTable->FindField("StripeColor");
  uint32_t colour = stripe && !stripe->IsNull() ? static_cast<uint32_t>(stripe->AsFloat()) : 0;
  bool chosen = false;
  if (ChooseColour) {
    chosen = ChooseColour(colour);
  } else {
    QColorDialog dialog(StoredColour(colour), this);
    dialog.setObjectName(QStringLiteral("dlgColor"));
    dialog.setOption(QColorDialog::DontUseNativeDialog, true);
    if (dialog.exec() == QDialog::Accepted) {
      colour = ColourToStored(dialog.selectedColor());
      chosen = true;
    }
  }
  if (chosen && Editing() && stripe) stripe->SetAsFloat(colour);
}

void TfrmEditCompany::btnBackupPathClick() {
  // The dialog starts in the stored folder when there is one, else in the
  // home folder.
  std::string folder = BackupFolderFor(edBackupPath->text().toStdString());
  if (!QFileInfo(QString::fromStdString(folder)).isDir()) folder = QDir::homePath().toStdString();
  const bool chosen = ChooseBackupFolder ? ChooseBackupFolder(folder)
                                         : vx::Prompts().ChooseFolder("Faire backup vers:", folder);
  if (!chosen || !Editing()) return;
  vx::SetFieldFromText(*EditTable->FieldByName("BackupPath"), QString::fromStdString(folder));
}

}  // namespace payroll
