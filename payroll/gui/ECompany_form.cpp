// The company form's controls, each bound to its field of the company
// record, and their pages, apart from what the form does with them
// (ECompany.cpp).
#include "payroll/gui/ECompany.h"
#include "payroll/core/payroll_data.h"
#include "payroll/gui/form_parts.h"
#include "payroll/gui/number_text.h"
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QVBoxLayout>
#include <string>

namespace payroll {

// Creates the controls first and then hands them to LayOut for placing. EditTable and Binder must
// exist beforehand, since the helpers below bind each control as they make it. The constructor
// goes on to use DBEditFrame1, the eight rate edits, the pages and the buttons, so they must be
// set by the time this returns.
void TfrmEditCompany::BuildForm() {
  // A maxLength of 0 leaves Qt's own limit in place; the account number edits, among others, are
  // made that way.
  auto edit = [this](const char* name, const char* field, int maxLength = 0) {
    auto* e = new QLineEdit(this);
    e->setObjectName(QString::fromLatin1(name));
    if (maxLength > 0) e->setMaxLength(maxLength);
    Binder->Bind(e, field);
    return e;
  };
  // NumberEdit connects its reformatting in its constructor, so it is in place before Bind can
  // load a value. A loaded number then shows through RateText, while typed text stays as typed.
  auto number = [this](const char* name, const char* field) {
    auto* e = new NumberEdit(this, &RateText);
    e->setObjectName(QString::fromLatin1(name));
    Binder->Bind(e, field);
    return e;
  };
  auto check = [this](const char* name, const char* field, const char* caption) {
    auto* c = new QCheckBox(FormText(caption), this);
    c->setObjectName(QString::fromLatin1(name));
    Binder->Bind(c, field);
    return c;
  };
  // No click is connected here: the constructor ties the buttons to their handlers after
  // BuildForm, through Guard.
  auto button = [this](const char* name, const char* caption) { return FormButton(this, name, caption); };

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
  // The order of the fields matters: f1Change adds up f[0] to f[5] for SocSecTot, so the two
  // SocContrib fields must stay at f[6] and f[7]. With the default rates the total is 2 + 8 + 7 +
  // 2 + 1 + 2 = 22, and the contribution of 3.6 stays out of it.
  for (int i = 0; i < 8; ++i) {
    static const char* const kFields[8] = {"SocSec1", "SocSec2", "SocSec3", "SocSec4",
                                           "SocSec5", "SocSec6", "SocContrib", "SocContrib2"};
    // Object names count from 1 and the array from 0: f[0] is "f1" on SocSec1, f[6] is "f7" on
    // SocContrib.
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
  // Password echo changes the display alone; text() still returns the characters typed.
  for (QLineEdit* pwd : {edBrowseUserPwd, edNormalUserPwd, edAdminUserPwd}) pwd->setEchoMode(QLineEdit::Password);
  // The limit of 80 acts on this edit. A folder picked in the dialog is written to the field
  // directly by btnBackupPathClick.
  edBackupPath = edit("edBackupPath", "BackupPath", 80);
  // The caption is left blank because it depends on the locked month: UpdateLockButton sets it
  // once a record is loaded and after each lock, and hides the button when the lock is past 11.
  btnLockMonth = button("btnLockMonth", "");
  // The literal is split after \xa9 because a hex escape takes in every hex digit that follows,
  // and the "e" would be read as part of it.
  btnNewYear = button("btnNewYear", "Creation des fichiers de l'ann\xc3\xa9""e prochaine");
  btnCopyNames = button("btnCopyNames", "Transfert de donn\xc3\xa9""es de salari\xc3\xa9s \xc3\xa0 l'ann\xc3\xa9""e prochaine");
  btnReBuild = button("btnReBuild", "&Triage");
  btnColor = button("btnColor", "&Couleur Rapp.");
  btnBackupPath = button("btnBackupPath", "...");
  // Not bound to SocSecTot: f1Change writes both this text and the field, and AfterDataLoaded
  // shows the stored total first.
  lblSocSecTot = new QLabel(this);
  lblSocSecTot->setObjectName(QStringLiteral("lblSocSecTot"));
  // One pair of name labels serves all pages. They start on the form itself, and
  // PageControl1Change moves them into the holder of the page shown; Open sets their text.
  lblName1 = new QLabel(this);
  lblName1->setObjectName(QStringLiteral("lblName1"));
  lblName2 = new QLabel(this);
  lblName2->setObjectName(QStringLiteral("lblName2"));
  QFont bold = lblName1->font();
  bold.setBold(true);
  bold.setPointSize(bold.pointSize() + 2);
  lblName1->setFont(bold);

  // Comes last because LayOut places the controls through the pointers set above.
  LayOut();
}

// Five pages, the backup line under them, the record's buttons at the foot.
void TfrmEditCompany::LayOut() {
  // The pages; each starts with a holder the company's name moves into.
  pcPages = new QTabWidget(this);
  // The first tab added becomes current before currentChanged is connected, which is why the
  // constructor calls PageControl1Change once itself.
  pcPages->setObjectName(QStringLiteral("pcPages"));
  // Builds one page: the name holder on top, the rows under it, and a stretch that keeps them at
  // the top when the form grows. The returned layout takes the rows.
  auto page = [this](const char* caption) {
    auto* p = new QWidget(pcPages);
    auto* layout = new QVBoxLayout(p);
    auto* holder = new QWidget(p);
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 6);
    layout->addWidget(holder);
    // PageControl1Change uses the tab index as an index into this list, so each tab needs its
    // holder pushed in the same order as the tabs are added.
    nameHolders_.push_back(holder);
    auto* form = new QFormLayout;
    layout->addLayout(form);
    layout->addStretch(1);
    pcPages->addTab(p, FormText(caption));
    return form;
  };
  // Returns the label so that a caller can set its caption later, as the six INPS rows do. Adding
  // the row also moves the field from the form to the page.
  auto row = [this](QFormLayout* form, const char* name, const char* caption, QWidget* field) {
    QLabel* l = FormLabel(this, name, caption);
    l->setBuddy(field);
    form->addRow(l, field);
    return l;
  };
  // This page is index 0, the one AfterDataLoaded returns to on each load.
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
    // The captions stay empty here and are filled from InpsLabel at the end of the page setup; the
    // labels are kept in lblSocSec for that.
    lblSocSec[static_cast<size_t>(i)] = row(socSec, ("lblSocSec" + std::to_string(i + 1)).c_str(), "", f[static_cast<size_t>(i)]);
  }
  // The total sits right under the six rates it sums and above the two employee rates, which are
  // not part of it.
  auto* total = new QLabel(FormText("Total (%)"), this);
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
  // A row given without a label spans both columns, as a check box carries its own caption; the
  // buttons on the Admin page do the same.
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

  // The frame is only created here. Its table, binder and load and save hooks are set by the
  // constructor afterwards, and the destructor deletes it ahead of the edit copy.
  DBEditFrame1 = new vx::TDBEditFrame(this);
  DBEditFrame1->setObjectName(QStringLiteral("DBEditFrame1"));

  // This line lies outside the tabs, so the backup folder, the rebuild and the colour button stay
  // in reach on every page. The edit takes the spare width.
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

}

}  // namespace payroll
