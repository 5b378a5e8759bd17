#include "payroll/gui/ECompany.h"
#include "foundation/platform_exceptions.h"
#include "framework/gui/vxQtDialogs.h"
#include "framework/uQuarlDM.h"
#include "framework/vxPrompts.h"
#include "payroll/core/payroll_data.h"
#include "payroll/data/dialog_prompts.h"
#include "payroll/data/year_end.h"
#include "payroll/gui/number_text.h"
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QColorDialog>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QVBoxLayout>
#include <cmath>

namespace payroll {

namespace {

// The company's default INPS components (total 22) and overtime multipliers.
constexpr double kSocSecDefaults[6] = {2, 8, 7, 2, 1, 2};
constexpr double kSocContribDefault = 3.6;
constexpr double kOverHourDefaults[4] = {1.1, 1.35, 1.5, 2};

QString CompanyText(const char* text) { return QString::fromUtf8(text); }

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
  setWindowTitle(CompanyText("Donn\xc3\xa9""es de la societ\xc3\xa9"));
  EditTable = table_.get();
  EditTable->SetName("edtblCompany");
  EditTable->TableType = vx::ttSingleRecord;
  EditTable->ServerTable = data.tblCompany;
  if (vx::TQuarlDM* dm = vx::QuarlDM()) {
    EditTable->SetSession(dm->qrLocalSE.get());
    EditTable->SetDatabase(dm->qrLocalDB.get());
  }
  Binder = new vx::FieldBinder(this, EditTable);

  auto edit = [this](const char* name, const char* field, int maxLength = 0) {
    auto* e = new QLineEdit(this);
    e->setObjectName(QString::fromLatin1(name));
    if (maxLength > 0) e->setMaxLength(maxLength);
    Binder->Bind(e, field);
    return e;
  };
  auto number = [this](const char* name, const char* field) {
    auto* e = new NumberEdit(this, &RateText);
    e->setObjectName(QString::fromLatin1(name));
    Binder->Bind(e, field);
    return e;
  };
  auto check = [this](const char* name, const char* field, const char* caption) {
    auto* c = new QCheckBox(CompanyText(caption), this);
    c->setObjectName(QString::fromLatin1(name));
    Binder->Bind(c, field);
    return c;
  };
  auto button = [this](const char* name, const char* caption) {
    auto* b = new QPushButton(CompanyText(caption), this);
    b->setObjectName(QString::fromLatin1(name));
    return b;
  };

  edA1 = edit("edA1", "A1", 25);
  edA2 = edit("edA2", "A2", 25);
  edPA1 = edit("edPA1", "PA1", 25);
  edPA2 = edit("edPA2", "PA2", 25);
  edZipCity = edit("edZipCity", "ZipCity", 25);
  edPhone = edit("edPhone", "Phone", 20);
  edBankAccount = edit("edBankAccount", "BankAccount", 20);
  edBankName = edit("edBankName", "BankName", 30);
  edAccBankAccount = edit("edAccBankAccount", "AccBankAccount");
  edOurEmplNo = edit("edOurEmplNo", "OurEmplNo", 20);
  edCashAccount = edit("edCashAccount", "CashAccount");
  for (int i = 0; i < 8; ++i) {
    static const char* const kFields[8] = {"SocSec1", "SocSec2", "SocSec3", "SocSec4",
                                           "SocSec5", "SocSec6", "SocContrib", "SocContrib2"};
    f[static_cast<size_t>(i)] = number(("f" + std::to_string(i + 1)).c_str(), kFields[i]);
  }
  edOurSocSecRegNo = edit("edOurSocSecRegNo", "OurSocSecRegNo", 20);
  edSocSecAccountNo = edit("edSocSecAccountNo", "SocSecAccountNo");
  edOurTaxRegNo = edit("edOurTaxRegNo", "OurTaxRegNo", 20);
  edTaxAccountNo = edit("edTaxAccountNo", "TaxAccountNo");
  edLogTax = number("edLogTax", "LogTax");
  edLogTaxAccountNo = edit("edLogTaxAccountNo", "LogTaxAccountNo");
  edOverHour1 = number("edOverHour1", "OverHour1");
  edOverHour2 = number("edOverHour2", "OverHour2");
  edOverHour3 = number("edOverHour3", "OverHour3");
  edOverHour4 = number("edOverHour4", "OverHour4");
  edRoundNet = edit("edRoundNet", "RoundNet");
  ckNonStdAnciennity = check("ckNonStdAnciennity", "NonStdAnciennity", "Gestion Manuelle de l'Anciennit\xc3\xa9");
  ckNonStdBonuses = check("ckNonStdBonuses", "NonStdBonuses", "Gestion Manuelle de primes non-imposables");
  ckUseHolidayFormula =
      check("ckUseHolidayFormula", "UseHolidayFormula", "Calculation automatique de L'Indemnit\xc3\xa9 de Cong\xc3\xa9");
  edPaymentDate = edit("edPaymentDate", "PaymentDate");
  edBrowseUserName = edit("edBrowseUserName", "BrowseUserName", 15);
  edBrowseUserPwd = edit("edBrowseUserPwd", "BrowseUserPwd", 15);
  edNormalUserName = edit("edNormalUserName", "NormalUserName", 15);
  edNormalUserPwd = edit("edNormalUserPwd", "NormalUserPwd", 15);
  edAdminUserName = edit("edAdminUserName", "AdminUserName", 15);
  edAdminUserPwd = edit("edAdminUserPwd", "AdminUserPwd", 15);
  for (QLineEdit* pwd : {edBrowseUserPwd, edNormalUserPwd, edAdminUserPwd}) pwd->setEchoMode(QLineEdit::Password);
  edBackupPath = edit("edBackupPath", "BackupPath", 80);
  btnLockMonth = button("btnLockMonth", "");
  btnNewYear = button("btnNewYear", "Creation des fichiers de l'ann\xc3\xa9""e prochaine");
  btnCopyNames = button("btnCopyNames", "Transfert de donn\xc3\xa9""es de salari\xc3\xa9s \xc3\xa0 l'ann\xc3\xa9""e prochaine");
  btnReBuild = button("btnReBuild", "&Triage");
  btnColor = button("btnColor", "&Couleur Rapp.");
  btnBackupPath = button("btnBackupPath", "...");
  lblSocSecTot = new QLabel(this);
  lblSocSecTot->setObjectName(QStringLiteral("lblSocSecTot"));
  lblName1 = new QLabel(this);
  lblName1->setObjectName(QStringLiteral("lblName1"));
  lblName2 = new QLabel(this);
  lblName2->setObjectName(QStringLiteral("lblName2"));
  QFont bold = lblName1->font();
  bold.setBold(true);
  bold.setPointSize(bold.pointSize() + 2);
  lblName1->setFont(bold);

  // The pages; each starts with a holder the company's name moves into.
  pcPages = new QTabWidget(this);
  pcPages->setObjectName(QStringLiteral("pcPages"));
  auto page = [this](const char* caption) {
    auto* p = new QWidget(pcPages);
    auto* layout = new QVBoxLayout(p);
    auto* holder = new QWidget(p);
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 6);
    layout->addWidget(holder);
    nameHolders_.push_back(holder);
    auto* form = new QFormLayout;
    layout->addLayout(form);
    layout->addStretch(1);
    pcPages->addTab(p, CompanyText(caption));
    return form;
  };
  auto row = [this](QFormLayout* form, const char* name, const char* caption, QWidget* field) {
    auto* l = new QLabel(CompanyText(caption), this);
    l->setObjectName(QString::fromLatin1(name));
    l->setBuddy(field);
    form->addRow(l, field);
    return l;
  };
  QFormLayout* societe = page("Societ\xc3\xa9");
  row(societe, "lblA1", "Nom de la societ\xc3\xa9", edA1);
  row(societe, "lblA2", "Adresse", edA2);
  row(societe, "lblPA1", "Bo\xc3\xaete postale", edPA1);
  row(societe, "lblPA2", "Adresse (suite)", edPA2);
  row(societe, "lblZipCity", "Ville", edZipCity);
  row(societe, "lblPhone", "T\xc3\xa9l\xc3\xa9phone", edPhone);
  row(societe, "lblBankName", "Banque", edBankName);
  row(societe, "lblBankAccount", "Compte bancaire", edBankAccount);
  row(societe, "lblAccBankAccount", "Compte comptable de la banque", edAccBankAccount);
  row(societe, "lblOurEmplNo", "No. d'employeur", edOurEmplNo);
  row(societe, "lblCashAccount", "Compte de la caisse", edCashAccount);
  QFormLayout* socSec = page("Securit\xc3\xa9 sociale");
  for (int i = 0; i < 6; ++i) {
    lblSocSec[static_cast<size_t>(i)] = row(socSec, ("lblSocSec" + std::to_string(i + 1)).c_str(), "", f[static_cast<size_t>(i)]);
  }
  auto* total = new QLabel(CompanyText("Total (%)"), this);
  total->setObjectName(QStringLiteral("lblSocSecTotal"));
  socSec->addRow(total, lblSocSecTot);
  row(socSec, "lblSocContrib", "Part salari\xc3\xa9""e (%)", f[6]);
  row(socSec, "lblSocContrib2", "Part salari\xc3\xa9""e 2 (%)", f[7]);
  row(socSec, "lblOurSocSecRegNo", "No. d'INPS d'employeur", edOurSocSecRegNo);
  row(socSec, "lblSocSecAccountNo", "Compte de la taxe INPS", edSocSecAccountNo);
  QFormLayout* taxes = page("Taxes");
  row(taxes, "lblOurTaxRegNo", "No. d'ITS d'employeur", edOurTaxRegNo);
  row(taxes, "lblTaxAccountNo", "Compte de la taxe ITS", edTaxAccountNo);
  row(taxes, "lblLogTax", "Taxe de logement (%)", edLogTax);
  row(taxes, "lblLogTaxAccountNo", "Compte de la taxe de logement", edLogTaxAccountNo);
  QFormLayout* divers = page("Divers");
  row(divers, "lblOverHour1", "Heures suppl\xc3\xa9mentaires 1 (facteur)", edOverHour1);
  row(divers, "lblOverHour2", "Heures suppl\xc3\xa9mentaires 2 (facteur)", edOverHour2);
  row(divers, "lblOverHour3", "Heures suppl\xc3\xa9mentaires 3 (facteur)", edOverHour3);
  row(divers, "lblOverHour4", "Heures suppl\xc3\xa9mentaires 4 (facteur)", edOverHour4);
  row(divers, "lblRoundNet", "Arrondir le net \xc3\xa0", edRoundNet);
  divers->addRow(ckNonStdAnciennity);
  divers->addRow(ckNonStdBonuses);
  divers->addRow(ckUseHolidayFormula);
  QFormLayout* admin = page("Admin");
  row(admin, "lblPaymentDate", "Jour de paiement", edPaymentDate);
  row(admin, "lblBrowseUserName", "Utilisateur (consultation)", edBrowseUserName);
  row(admin, "lblBrowseUserPwd", "Mot de passe", edBrowseUserPwd);
  row(admin, "lblNormalUserName", "Utilisateur (saisie)", edNormalUserName);
  row(admin, "lblNormalUserPwd", "Mot de passe", edNormalUserPwd);
  row(admin, "lblAdminUserName", "Administrateur", edAdminUserName);
  row(admin, "lblAdminUserPwd", "Mot de passe", edAdminUserPwd);
  admin->addRow(btnLockMonth);
  admin->addRow(btnNewYear);
  admin->addRow(btnCopyNames);
  for (int i = 0; i < 6; ++i)
    lblSocSec[static_cast<size_t>(i)]->setText(QString::fromStdString(InpsLabel(i + 1) + " (%)"));

  DBEditFrame1 = new vx::TDBEditFrame(this);
  DBEditFrame1->setObjectName(QStringLiteral("DBEditFrame1"));
  DBEditFrame1->MasterTable = EditTable;
  DBEditFrame1->DataSource = Binder;
  DBEditFrame1->OnAfterDataLoaded = [this](QObject*) { AfterDataLoaded(); };
  DBEditFrame1->OnBeforeSavingToServer = [this](QObject*) { ValidateCorpData(); };

  auto* backup = new QHBoxLayout;
  auto* backupLabel = new QLabel(QStringLiteral("Faire backup vers:"), this);
  backupLabel->setObjectName(QStringLiteral("lblBackupPath"));
  backupLabel->setBuddy(edBackupPath);
  backup->addWidget(backupLabel);
  backup->addWidget(edBackupPath, 1);
  backup->addWidget(btnBackupPath);
  backup->addSpacing(12);
  backup->addWidget(btnReBuild);
  backup->addWidget(btnColor);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(pcPages, 1);
  layout->addLayout(backup);
  layout->addWidget(DBEditFrame1);

  for (QLineEdit* e : f) connect(e, &QLineEdit::textChanged, this, [this] { f1Change(); });
  connect(pcPages, &QTabWidget::currentChanged, this, [this] { PageControl1Change(); });
  auto click = [this](QPushButton* b, void (TfrmEditCompany::*handler)()) {
    connect(b, &QPushButton::clicked, this, [this, handler] { Guard([this, handler] { (this->*handler)(); }); });
  };
  click(btnLockMonth, &TfrmEditCompany::btnLockMonthClick);
  click(btnNewYear, &TfrmEditCompany::btnNewYearClick);
  click(btnCopyNames, &TfrmEditCompany::btnCopyNamesClick);
  click(btnReBuild, &TfrmEditCompany::btnReBuildClick);
  click(btnColor, &TfrmEditCompany::btnColorClick);
  click(btnBackupPath, &TfrmEditCompany::btnBackupPathClick);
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
