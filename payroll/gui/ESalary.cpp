#include "payroll/gui/ESalary.h"

#include "client/qrdb.h"
#include "foundation/platform_exceptions.h"
#include "framework/gui/vxQtDialogs.h"
#include "framework/vxLogin.h"
#include "framework/vxPrompts.h"
#include "payroll/core/record_codec.h"
#include "payroll/data/table_source.h"
#include "payroll/gui/number_text.h"
#include "framework/uQuarlDM.h"
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtGui/QCloseEvent>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>
#include <cmath>

namespace payroll {

namespace {

const char* const kCopyQuestion = "Voulez-vous copier ce nouveau valeur aux mois suivants?";
const char* const kNoHourFee = "Il faut enregistrer un taux par heure d'abord.";
const char* const kMissingKey = "R\xc3\xa9""ference ou nom de famille manquent!";
const char* const kNotANumber = "Erreur de conversion de numero!";

QString SalU8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
QString SalU8(const char* text) { return QString::fromUtf8(text); }

int TagOf(const QWidget* w) { return w->property("Tag").toInt(); }
void SetTag(QWidget* w, int tag) { w->setProperty("Tag", tag); }

// "temporaire"/"permanent" with the first letter upper-cased.
QString EmploymentWord(bool permanent) { return permanent ? QStringLiteral("Permanent") : QStringLiteral("Temporaire"); }

void Pause50() { QThread::msleep(50); }

// After a message box shown while an entry was being left, the platform
// may hand activation to another window once the box is gone: the form
// takes it back then.
void KeepActive(QWidget* form) {
  QTimer::singleShot(0, form, [form] {
    if (form->isVisible() && !QApplication::activeModalWidget() && !vx::ClosingDown()) form->activateWindow();
  });
}

// A satellite shown modally over the form; the form is active again after
// it (platforms without a window manager may hand activation elsewhere).
int ExecOver(QWidget* over, QDialog* dialog) {
  const int result = dialog->exec();
  if (over->isVisible() && !vx::ClosingDown()) {
    over->raise();
    over->activateWindow();
  }
  return result;
}

void SetBackground(QWidget* w, const QColor& colour) {
  w->setAutoFillBackground(colour.isValid());
  QPalette p = w->palette();
  p.setColor(QPalette::Window, colour.isValid() ? colour : QPalette().color(QPalette::Window));
  p.setColor(QPalette::Base, colour.isValid() ? colour : QPalette().color(QPalette::Base));
  w->setPalette(p);
}

}  // namespace

std::string ManualWarningText(bool seniorityManual, bool bonusesManual) {
  if (!seniorityManual && !bonusesManual) return "";
  const std::string what = seniorityManual ? (bonusesManual ? "Anciennet\xc3\xa9 et Primes" : "Anciennet\xc3\xa9")
                                           : "Primes";
  return " ATTENTION! " + what + " MANUELS!! ";
}

struct TfrmEditSalary::NumberEntry {
  QLineEdit* Edit;
  double (WorkerYear::*Amount)[12];
  float (WorkerYear::*Single)[12];
  bool Rate;   // shown with decimals
  bool Input;  // stored back from the form
  double Get(const WorkerYear& w, int i) const { return Amount ? (w.*Amount)[i] : double{(w.*Single)[i]}; }
  void Set(WorkerYear& w, int i, double v) const {
    if (Amount) (w.*Amount)[i] = v;
    else (w.*Single)[i] = static_cast<float>(v);
  }
};

struct TfrmEditSalary::AccountEntry {
  QLineEdit* Edit;
  int32_t (WorkerYear::*Field)[12];
  int Dim;  // -1 for the account, else the dimension
};

QLineEdit* TfrmEditSalary::NewEdit(const char* name, bool input) {
  auto* e = new QLineEdit(this);
  e->setObjectName(QString::fromLatin1(name));
  e->setAlignment(Qt::AlignRight);
  // Room for the largest amount in the screen's font: on a screen whose
  // font is larger (the VNC screen's) a long caption beside would
  // otherwise squeeze the figures to their first digits.
  e->setMinimumWidth(e->fontMetrics().horizontalAdvance(QStringLiteral("999 999 999")) + 12);
  if (!input) {
    e->setReadOnly(true);
    SetTag(e, 3);
  }
  return e;
}

TfrmEditSalary::TfrmEditSalary(QWidget* parent, TPayrollData& data, CompanySession& session, vx::TDBUtil& util)
    : QWidget(parent, Qt::Window),
      data_(data),
      session_(session),
      util_(util),
      table_(qr::create<vx::TQREditTable>(nullptr)),
      prompts_(std::make_unique<DialogPrompts>()) {
  setObjectName(QStringLiteral("frmEditSalary"));
  setWindowTitle(SalU8("Donn\xc3\xa9""es du Salari\xc3\xa9"));
  EditTable = table_.get();
  EditTable->SetName("tblEditWorker");
  EditTable->ServerTable = data.tblWorker;
  if (vx::TQuarlDM* dm = vx::QuarlDM()) {
    EditTable->SetSession(dm->qrLocalSE.get());
    EditTable->SetDatabase(dm->qrLocalDB.get());
  }
  Binder = new vx::FieldBinder(this, EditTable);

  auto label = [this](const char* name, const char* text) {
    auto* l = new QLabel(SalU8(text), this);
    l->setObjectName(QString::fromLatin1(name));
    return l;
  };
  auto button = [this](const char* name, const char* text) {
    auto* b = new QPushButton(SalU8(text), this);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    return b;
  };
  lblMonth = label("lblMonth", "");
  QFont big = lblMonth->font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() * 1.3);
  lblMonth->setFont(big);
  lblName = label("lblName", "");
  lblWarning = label("lblWarning", "");
  lblBenefits = label("lblBenefits", "");
  lblBaseSalary = label("lblBaseSalary", "Salaire de base");
  lblSeniority = label("lblSeniority", "");
  lblOverLine = label("lblOverLine", "");
  lblSocSecRates = label("lblSocSecRates", "");

  edBaseSalary = NewEdit("edBaseSalary", true);
  edAnciennity = NewEdit("edAnciennity", true);
  edDays = NewEdit("edDays", true);
  edDailyFee = NewEdit("edDailyFee", true);
  edDaysTotal = NewEdit("edDaysTotal", false);
  edHours = NewEdit("edHours", true);
  edHourlyFee = NewEdit("edHourlyFee", true);
  edHoursTotal = NewEdit("edHoursTotal", false);
  edHoursWeek = NewEdit("edHoursWeek", true);
  edContractSalary = NewEdit("edContractSalary", true);
  edAddSal = NewEdit("edAddSal", true);
  edAddSalSoc = NewEdit("edAddSalSoc", true);
  edAddSalTaxSoc = NewEdit("edAddSalTaxSoc", true);
  edIndSalTax = NewEdit("edIndSalTax", true);
  edIndSalSocSec = NewEdit("edIndSalSocSec", true);
  edTaxCat = NewEdit("edTaxCat", true);
  edAdvances = NewEdit("edAdvances", true);
  edReimburse1 = NewEdit("edReimburse1", true);
  edReimburse2 = NewEdit("edReimburse2", true);
  edBrutSalary = NewEdit("edBrutSalary", false);
  edTaxBase = NewEdit("edTaxBase", false);
  edTax = NewEdit("edTax", false);
  edSocSecContribSum = NewEdit("edSocSecContribSum", false);
  edNetSalary = NewEdit("edNetSalary", false);
  edRoundSum = NewEdit("edRoundSum", false);
  edReceived = NewEdit("edReceived", false);
  edRealCost = NewEdit("edRealCost", false);
  edLogTax = NewEdit("edLogTax", false);
  edExactHourFee = NewEdit("edExactHourFee", false);
  edOverSum = NewEdit("edOverSum", false);
  edSalaryAccount = NewEdit("edSalaryAccount", true);
  edContribAccount = NewEdit("edContribAccount", true);
  edContrib2Account = NewEdit("edContrib2Account", true);
  edOwnAccount = NewEdit("edOwnAccount", true);
  for (int k = 0; k < 4; ++k) {
    const std::string n = std::to_string(k);
    edSalaryDim[k] = NewEdit(("edSalaryDim" + n).c_str(), true);
    edContribDim[k] = NewEdit(("edContribDim" + n).c_str(), true);
    edContrib2Dim[k] = NewEdit(("edContrib2Dim" + n).c_str(), true);
    lblDim[k] = label(("lblDim" + n).c_str(), "");
  }
  edContribPerC = NewEdit("edContribPerC", true);
  edContrib2PerC = NewEdit("edContrib2PerC", true);
  edSalaryPerC = NewEdit("edSalaryPerC", false);
  Binder->Bind(edContractSalary, "ContractSalary");
  cmbTaxType = new QComboBox(this);
  cmbTaxType->setObjectName(QStringLiteral("cmbTaxType"));
  cmbTaxType->addItems({SalU8("Taxation normale Malienne"), SalU8("Expatri\xc3\xa9 taxable au Mali"),
                        SalU8("Expatri\xc3\xa9 taxable \xc3\xa0 la patrie")});

  btnPersonalDat = button("btnPersonalDat", "Donn\xc3\xa9""es Personelles");
  btnTemp = button("btnTemp", "");
  btnCopyMonth = button("btnCopyMonth", "Copier du mois precedent");
  btnBonuses = button("btnBonuses", "Primes de ce salari\xc3\xa9");
  btnCopyHourFee = button("btnCopyHourFee", "Copier");
  btnOverHours = button("btnOverHours", "Heures supplementaires");
  btnCalcNet = button("btnCalcNet", "CalcNet");
  Button2 = button("Button2", "<");
  Button2->setMaximumWidth(24);
  pnlTaxPercent = button("pnlTaxPercent", "% r\xc3\xa9""d.");
  pnlTaxPercent->setFlat(true);

  const struct {
    QLineEdit* edit;
    double (WorkerYear::*amount)[12];
    float (WorkerYear::*single)[12];
    bool rate;
  } numbers[] = {
      {edBaseSalary, &WorkerYear::BaseSalary, nullptr, false},
      {edAnciennity, &WorkerYear::Anciennity, nullptr, false},
      {edDays, nullptr, &WorkerYear::Days, true},
      {edDailyFee, nullptr, &WorkerYear::DailyFee, false},
      {edHours, nullptr, &WorkerYear::Hours, true},
      {edHourlyFee, nullptr, &WorkerYear::HourlyFee, false},
      {edHoursWeek, nullptr, &WorkerYear::HoursWeek, true},
      {edAddSal, &WorkerYear::AddSal, nullptr, false},
      {edAddSalSoc, &WorkerYear::AddSalSoc, nullptr, false},
      {edAddSalTaxSoc, &WorkerYear::AddSalTaxSoc, nullptr, false},
      {edIndSalTax, &WorkerYear::IndSalTax, nullptr, false},
      {edIndSalSocSec, &WorkerYear::IndSalSocSec, nullptr, false},
      {edTaxCat, nullptr, &WorkerYear::TaxCat, true},
      {edAdvances, &WorkerYear::Advances, nullptr, false},
      {edReimburse1, &WorkerYear::Reimburse1, nullptr, false},
      {edReimburse2, &WorkerYear::Reimburse2, nullptr, false},
      {edContribPerC, nullptr, &WorkerYear::ContribPerC, true},
      {edContrib2PerC, nullptr, &WorkerYear::Contrib2PerC, true},
      {edBrutSalary, &WorkerYear::BrutSalary, nullptr, false},
      {edTaxBase, &WorkerYear::TaxBase, nullptr, false},
      {edTax, &WorkerYear::Tax, nullptr, false},
      {edSocSecContribSum, &WorkerYear::SocSecContribSum, nullptr, false},
      {edNetSalary, &WorkerYear::NetSalary, nullptr, false},
      {edRoundSum, nullptr, &WorkerYear::RoundSum, false},
      {edReceived, &WorkerYear::Received, nullptr, false},
      {edRealCost, &WorkerYear::RealCost, nullptr, false},
      {edLogTax, &WorkerYear::LogTax, nullptr, false},
      {edExactHourFee, &WorkerYear::ExactHourFee, nullptr, false},
      {edOverSum, &WorkerYear::OverSum, nullptr, false},
  };
  for (const auto& n : numbers) numbers_.push_back({n.edit, n.amount, n.single, n.rate, !n.edit->isReadOnly()});
  accounts_.push_back({edSalaryAccount, &WorkerYear::SalaryAccount, -1});
  accounts_.push_back({edContribAccount, &WorkerYear::ContribAccount, -1});
  accounts_.push_back({edContrib2Account, &WorkerYear::Contrib2Account, -1});
  int32_t (WorkerYear::*const salaryDims[4])[12] = {&WorkerYear::SalaryDim0, &WorkerYear::SalaryDim1,
                                                    &WorkerYear::SalaryDim2, &WorkerYear::SalaryDim3};
  int32_t (WorkerYear::*const contribDims[4])[12] = {&WorkerYear::ContribDim0, &WorkerYear::ContribDim1,
                                                     &WorkerYear::ContribDim2, &WorkerYear::ContribDim3};
  int32_t (WorkerYear::*const contrib2Dims[4])[12] = {&WorkerYear::Contrib2Dim0, &WorkerYear::Contrib2Dim1,
                                                      &WorkerYear::Contrib2Dim2, &WorkerYear::Contrib2Dim3};
  for (int k = 0; k < 4; ++k) {
    accounts_.push_back({edSalaryDim[k], salaryDims[k], k});
    accounts_.push_back({edContribDim[k], contribDims[k], k});
    accounts_.push_back({edContrib2Dim[k], contrib2Dims[k], k});
  }

  DBEditFrame1 = new vx::TDBEditFrame(this);
  DBEditFrame1->setObjectName(QStringLiteral("DBEditFrame1"));
  DBEditFrame1->MasterTable = EditTable;
  DBEditFrame1->DataSource = Binder;
  // The frame tells a load once more after saving with F2; the first telling
  // did the work (and asked for a new worker's personal data).
  DBEditFrame1->OnAfterDataLoaded = [this](QObject* sender) {
    if (sender == DBEditFrame1) OnAfterDataLoaded();
  };
  DBEditFrame1->OnLeaveRecord = [this](QObject*) { LeaveRecord(); };
  DBEditFrame1->OnBoolValidate = [this](QObject*, bool& accept) {
    qr::TField* family = EditTable->FindField("FamilyName");
    qr::TField* ref = EditTable->FindField("Ref");
    if (!family || !ref || vx::FieldDisplayText(*family).trimmed().isEmpty() ||
        vx::FieldDisplayText(*ref).trimmed().isEmpty()) {
      vx::Prompts().ShowWarningDlg(kMissingKey);
      accept = false;
    }
  };
  DBEditFrame1->PreviousKeyDown = [this](QKeyEvent* e) { return KeyDown(e); };

  PersonForm = new TfrmEditPerson(this, *EditTable, year_, *data.tblWorker, util);
  SetBonusForm = new TfrmSetBonus(this);
  OverHoursForm = new TfrmEdOverHours(this);
  OverHoursForm->HoursLeft = [this] { vx::Guarded(OverHoursForm, [this] { edSalaryCalc(); }); };
  for (QLineEdit* e : OverHoursForm->edOHours) e->setAlignment(Qt::AlignRight);
  TaxHelpForm = new TfrmTaxHelp(this);

  // Layout: the month's title and name, the pay on the left, the deductions
  // and payment in the middle, the accounts on the right.
  auto row = [this](QGridLayout* g, int r, const char* name, const char* text, QWidget* w, QWidget* extra = nullptr) {
    auto* l = new QLabel(SalU8(text), this);
    l->setObjectName(QString::fromLatin1(name));
    l->setBuddy(w);
    g->addWidget(l, r, 0);
    g->addWidget(w, r, 1);
    if (extra) g->addWidget(extra, r, 2);
    return l;
  };
  auto* pay = new QGridLayout;
  pay->addWidget(lblBaseSalary, 0, 0);
  pay->addWidget(edBaseSalary, 0, 1);
  pay->addWidget(Button2, 0, 2);
  pnlSeniority = new QWidget(this);
  pnlSeniority->setObjectName(QStringLiteral("pnlSeniority"));
  {
    auto* g = new QHBoxLayout(pnlSeniority);
    g->setContentsMargins(0, 0, 0, 0);
    g->addWidget(lblSeniority);
  }
  // The panel holds the line's text; its amount stays in the column of
  // amounts and comes and goes with it.
  pay->addWidget(pnlSeniority, 1, 0);
  pay->addWidget(edAnciennity, 1, 1);
  pnlHoursDays = new QWidget(this);
  pnlHoursDays->setObjectName(QStringLiteral("pnlHoursDays"));
  {
    auto* g = new QGridLayout(pnlHoursDays);
    g->setContentsMargins(0, 0, 0, 0);
    g->addWidget(new QLabel(SalU8("+  Jours"), this), 0, 0);
    g->addWidget(edDays, 0, 1);
    g->addWidget(new QLabel(SalU8("\xc3\xa0"), this), 0, 2);
    g->addWidget(edDailyFee, 0, 3);
    g->addWidget(edDaysTotal, 0, 4);
    g->addWidget(new QLabel(SalU8("+  Heures"), this), 1, 0);
    g->addWidget(edHours, 1, 1);
    g->addWidget(new QLabel(SalU8("\xc3\xa0"), this), 1, 2);
    g->addWidget(edHourlyFee, 1, 3);
    g->addWidget(edHoursTotal, 1, 4);
  }
  pay->addWidget(pnlHoursDays, 2, 0, 1, 3);
  pay->addWidget(lblOverLine, 3, 0);
  pay->addWidget(edOverSum, 3, 1);
  pay->addWidget(btnOverHours, 3, 2);
  row(pay, 4, "lblAddSalTaxSoc", "+  Primes imposables INPS+ITS", edAddSalTaxSoc, btnBonuses);
  row(pay, 5, "lblAddSalSoc", "+  Primes imposables INPS", edAddSalSoc);
  row(pay, 6, "lblBrutSalary", "=  Salaire brut", edBrutSalary);
  row(pay, 7, "lblSocSecContribSum", "-  Cotisations INPS", edSocSecContribSum, lblSocSecRates);
  row(pay, 8, "lblIndSalTax", "Avantages en nature ITS", edIndSalTax, lblBenefits);
  row(pay, 9, "lblIndSalSocSec", "Avantages en nature INPS", edIndSalSocSec);
  row(pay, 10, "lblTaxBase", "Base ITS", edTaxBase);
  pay->addWidget(pnlTaxPercent, 11, 0);
  pay->addWidget(edTaxCat, 11, 1);
  row(pay, 12, "lblTax", "-  ITS", edTax, cmbTaxType);
  row(pay, 13, "lblAddSal", "+  Primes non-imposables", edAddSal);
  row(pay, 14, "lblRoundSum", "+  Arrondi", edRoundSum);
  row(pay, 15, "lblNetSalary", "=  Salaire net", edNetSalary, btnCalcNet);
  pay->setColumnMinimumWidth(0, 250);

  auto* payment = new QGridLayout;
  row(payment, 0, "lblAdvances", "Avances", edAdvances);
  row(payment, 1, "lblReimburse1", "Remboursement 1", edReimburse1);
  row(payment, 2, "lblReimburse2", "Remboursement 2", edReimburse2);
  row(payment, 3, "lblReceived", "=  Montant pay\xc3\xa9", edReceived);
  row(payment, 4, "lblRealCost", "Co\xc3\xbbt r\xc3\xa9""el", edRealCost);
  row(payment, 5, "lblLogTax", "Taxe logement", edLogTax);
  row(payment, 6, "lblExactHourFee", "Taux par heure exact", edExactHourFee, btnCopyHourFee);
  row(payment, 7, "lblHoursWeek", "Heures par semaine", edHoursWeek);
  row(payment, 8, "lblContractSalary", "Salaire du contrat", edContractSalary);
  row(payment, 9, "lblOwnAccount", "Compte personnel", edOwnAccount);
  pnlHoliday = new QLabel(SalU8("Calculation automatique du  mois de cong\xc3\xa9"), this);
  pnlHoliday->setObjectName(QStringLiteral("pnlHoliday"));
  SetBackground(pnlHoliday, QColor(0xc0, 0xff, 0xc0));
  payment->addWidget(pnlHoliday, 10, 0, 1, 3);
  payment->setRowStretch(11, 1);

  auto* accounts = new QGridLayout;
  accounts->addWidget(new QLabel(SalU8("Compte"), this), 0, 1);
  for (int k = 0; k < 4; ++k) accounts->addWidget(lblDim[k], 0, 2 + k);
  accounts->addWidget(new QLabel(SalU8("%"), this), 0, 6);
  const char* const shares[3] = {"Salaire", "Part 1", "Part 2"};
  QLineEdit* const shareAccounts[3] = {edSalaryAccount, edContribAccount, edContrib2Account};
  QLineEdit* const sharePerC[3] = {edSalaryPerC, edContribPerC, edContrib2PerC};
  for (int s = 0; s < 3; ++s) {
    accounts->addWidget(new QLabel(SalU8(shares[s]), this), s + 1, 0);
    accounts->addWidget(shareAccounts[s], s + 1, 1);
    for (int k = 0; k < 4; ++k)
      accounts->addWidget(s == 0 ? edSalaryDim[k] : s == 1 ? edContribDim[k] : edContrib2Dim[k], s + 1, 2 + k);
    accounts->addWidget(sharePerC[s], s + 1, 6);
  }

  auto* top = new QHBoxLayout;
  top->addWidget(lblMonth);
  top->addStretch(1);
  top->addWidget(lblName);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {btnPersonalDat, btnTemp, btnCopyMonth}) buttons->addWidget(b);
  buttons->addStretch(1);
  auto* columns = new QHBoxLayout;
  columns->addLayout(pay, 3);
  columns->addSpacing(16);
  columns->addLayout(payment, 2);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(lblWarning);
  layout->addLayout(columns);
  layout->addLayout(accounts);
  layout->addLayout(buttons);
  layout->addWidget(DBEditFrame1);
  resize(1040, 720);

  // Leaving an entry stores and recomputes the month; the copying entries
  // ask first whether the new value goes to the following months too.
  for (const NumberEntry& n : numbers_)
    if (n.Input)
      connect(n.Edit, &QLineEdit::editingFinished, this, [this, e = n.Edit] {
        Handle([this, e] {
          if (e == edTaxCat || e == edContribPerC || e == edContrib2PerC) CopyToFollowingMonths(e);
          edSalaryCalc();
        });
      });
  for (const AccountEntry& a : accounts_)
    connect(a.Edit, &QLineEdit::editingFinished, this, [this, e = a.Edit] {
      Handle([this, e] {
        CopyToFollowingMonths(e);
        edSalaryCalc();
      });
    });
  connect(edOwnAccount, &QLineEdit::editingFinished, this, [this] { Handle([this] { edSalaryCalc(); }); });
  connect(cmbTaxType, &QComboBox::activated, this, [this] {
    Handle([this] {
      CopyToFollowingMonths(cmbTaxType);
      edSalaryCalc();
    });
  });
  for (QLineEdit* e : {edContribPerC, edContrib2PerC})
    connect(e, &QLineEdit::textChanged, this, [this] {
      double a = 0, b = 0;
      ParseNumberText(edContribPerC->text(), a);
      ParseNumberText(edContrib2PerC->text(), b);
      edSalaryPerC->setText(RateText(100 - a - b));
    });
  for (QLineEdit* e : {edContribAccount, edContrib2Account})
    connect(e, &QLineEdit::textChanged, this, [this] { EnableMonthControls(CurrentMonth()); });
  auto click = [this](QPushButton* b, void (TfrmEditSalary::*handler)()) {
    connect(b, &QPushButton::clicked, this, [this, handler] { Handle([this, handler] { (this->*handler)(); }); });
  };
  click(btnPersonalDat, &TfrmEditSalary::btnPersonalDatClick);
  click(btnTemp, &TfrmEditSalary::btnTempClick);
  click(btnCopyMonth, &TfrmEditSalary::btnCopyMonthClick);
  click(btnBonuses, &TfrmEditSalary::btnBonusesClick);
  click(btnCopyHourFee, &TfrmEditSalary::btnCopyHourFeeClick);
  click(btnOverHours, &TfrmEditSalary::btnOverHoursClick);
  click(btnCalcNet, &TfrmEditSalary::btnCalcNetClick);
  click(pnlTaxPercent, &TfrmEditSalary::pnlTaxPercentClick);
  connect(Button2, &QPushButton::clicked, this, [this] { edAddSalSoc->setAlignment(Qt::AlignLeft); });
}

TfrmEditSalary::~TfrmEditSalary() {
  // The bindings and the frame go before the edit copy they follow.
  delete PersonForm;
  delete DBEditFrame1;
  delete Binder;
}

void TfrmEditSalary::Handle(const std::function<void()>& work) {
  vx::Guarded(this, work);
  KeepActive(this);
  reclaim_.start();
}

void TfrmEditSalary::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::ActivationChange || isActiveWindow() || !isVisible() || vx::ClosingDown()) return;
  // Activation handed to another form as a message box of this form's own
  // went (no user chose that form): the form takes it back.
  QWidget* now = QApplication::activeWindow();
  if (QApplication::activeModalWidget() || (now && (now->isModal() || now->parentWidget() == this))) return;
  if (reclaim_.isValid() && reclaim_.elapsed() < 1000) KeepActive(this);
}

int TfrmEditSalary::CurrentMonth() const { return std::clamp(data_.Month.CurrentMonth, 1, 12); }

Record TfrmEditSalary::EditRecord() {
  Record record(WorkerTable());
  uint8_t* buffer = nullptr;
  if (EditTable->Active() && EditTable->EngineFields() && EditTable->GetActiveRecBuf(buffer) && buffer)
    DecodeRecord(*EditTable->EngineFields(), buffer, record);
  return record;
}

void TfrmEditSalary::ReadCompany() {
  const std::vector<Record> company = ReadTableRecords(*data_.tblCompany, CompanyTable());
  rates_ = CompanyRatesFrom(company.empty() ? Record(CompanyTable()) : company.front(), session_.Selection.Code);
  period_.Year = data_.OpenYear;
  period_.LockedUntil = data_.Month.LockedUntil;
  PersonForm->OpenYear = period_.Year;
}

void TfrmEditSalary::ReadBonuses() {
  // Through a table of its own: the browse form's bonus grid does not move.
  bonuses_.clear();
  qr::qrOwned<qr::TqrTable> probe(qr::create<qr::TqrTable>(nullptr));
  vx::TQRVXTable& bonus = *data_.tblBonus;
  probe->SetSession(bonus.GetSession());
  probe->SetDatabase(bonus.GetDatabase());
  probe->SetTableName(bonus.TableName());
  probe->SetPassword(bonus.Password());
  probe->SetIndexName("idxNo");
  probe->Open();
  try {
    for (probe->First(); !probe->Eof(); probe->Next()) {
      uint8_t* buffer = nullptr;
      if (!probe->GetActiveRecBuf(buffer) || !buffer || !probe->EngineFields()) break;
      Record r(BonusTable());
      DecodeRecord(*probe->EngineFields(), buffer, r);
      const auto no = static_cast<uint16_t>(r.GetInt("No"));
      bonuses_[no] = BonusChoice{no, TextOf(r, "Name"), r.GetFloat("Sum"), static_cast<int>(r.GetInt("BonusType"))};
    }
  } catch (...) {
    probe->Close();
    throw;
  }
  probe->Close();
}

BonusLookup TfrmEditSalary::Lookup() const {
  return [this](uint32_t no) -> std::optional<BonusInfo> {
    auto at = bonuses_.find(no);
    if (at == bonuses_.end()) return std::nullopt;
    return BonusInfo{at->second.Type, at->second.Sum};
  };
}

void TfrmEditSalary::OnAfterDataLoaded() {
  rememberedKind_ = DBEditFrame1->Kind();
  prompts_ = std::make_unique<DialogPrompts>();
  const OpenCompany& open = session_.Selection;
  for (int k = 0; k < 4; ++k) {
    const bool on = open.Dims > k;
    lblDim[k]->setText(SalU8(open.DimNames[static_cast<size_t>(k)]));
    for (QWidget* w : {static_cast<QWidget*>(lblDim[k]), static_cast<QWidget*>(edSalaryDim[k]),
                       static_cast<QWidget*>(edContribDim[k]), static_cast<QWidget*>(edContrib2Dim[k])})
      w->setVisible(on);
  }
  ReadCompany();
  ReadBonuses();
  const Record record = EditRecord();
  year_ = LoadWorkerYear(record);
  lblOverLine->setText(open.Overtime ? SalU8("+  Totals heures supplementaires") : QString());
  edOverSum->setVisible(open.Overtime);
  btnOverHours->setVisible(open.Overtime);
  if (data_.Month.CurrentMonth < 1) data_.Month.CurrentMonth = 1;
  ref_ = record.GetString("Ref");
  ShowMonth(CurrentMonth());
  UpdateMonthControls(CurrentMonth());
  if (edBaseSalary->isEnabled()) edBaseSalary->setFocus();
  loaded_ = year_;
  if (DBEditFrame1->EditMode() == vx::emAppend) btnPersonalDatClick();
}

void TfrmEditSalary::SetShownText(QLineEdit* edit, const QString& text) {
  edit->setText(text);
  edit->setCursorPosition(0);
  shown_[edit] = text;
}

bool TfrmEditSalary::Changed(QLineEdit* edit) const {
  if (storeAll_) return true;
  auto at = shown_.find(edit);
  return at == shown_.end() || at->second != edit->text();
}

void TfrmEditSalary::ShowMonth(int m) {
  if (m < 1 || m > 12) return;
  const int i = m - 1;
  ComputeSeniority(year_, period_.Year, m, rates_.PaymentDate, *prompts_);
  Recalculate(year_, m, rates_, period_, &overtime_);
  for (const NumberEntry& n : numbers_) {
    const double v = n.Get(year_, i);
    SetShownText(n.Edit, n.Rate ? RateText(v) : AmountText(v));
  }
  SetShownText(edDaysTotal, AmountText(double{year_.Days[i]} * year_.DailyFee[i]));
  SetShownText(edHoursTotal, AmountText(double{year_.Hours[i]} * year_.HourlyFee[i]));
  lblMonth->setText(SalU8("Salari\xc3\xa9 " + MonthName(m)));
  lblSeniority->setText(SalU8("+  Anciennit\xc3\xa9""e apr\xc3\xa8s " + std::to_string(year_.SeniorityYears) + " an(s), " +
                              std::to_string(year_.SeniorityMonths) + " m. et " +
                              std::to_string(year_.SeniorityDays) + " j."));
  lblSocSecRates->setText(RateText(year_.SocSecContribPerC[i]) + QStringLiteral(" + ") +
                          RateText(year_.SocSecContribPerC2[i]));
  double total = 0;
  for (int k = 0; k < 4; ++k) {
    const double multiplier = rates_.OverHour[static_cast<size_t>(k)];
    const double amount = double{year_.HourlyFee[i]} * year_.OverHours[i][k] * multiplier;
    total += amount;
    OverHoursForm->lblOHCat[k]->setText(SalU8("Heures \xc3\xa0 ") + QString::number(std::lround(multiplier * 100)) +
                                        QStringLiteral("% ="));
    OverHoursForm->lblOHAmount[k]->setText(AmountText(amount));
    SetShownText(OverHoursForm->edOHours[k], RateText(year_.OverHours[i][k]));
  }
  OverHoursForm->edTotal->setText(AmountText(total));
  cmbTaxType->setCurrentIndex(std::clamp(static_cast<int>(year_.TaxType[i]), 0, 2));
  shownTaxType_ = cmbTaxType->currentIndex();
  const OpenCompany& open = session_.Selection;
  for (const AccountEntry& a : accounts_) {
    const int32_t v = (year_.*a.Field)[i];
    SetShownText(a.Edit, SalU8(a.Dim < 0 ? FormatAccount(v) : FormatDimension(v, open.DimText[static_cast<size_t>(a.Dim)])));
    a.Edit->setAlignment(Qt::AlignLeft);
  }
  SetShownText(edOwnAccount, SalU8(FormatAccount(year_.OwnAccount)));
  SetShownText(edSalaryPerC, RateText(100.0 - year_.ContribPerC[i] - year_.Contrib2PerC[i]));
  storeAll_ = false;
}

void TfrmEditSalary::StoreMonth(int m) {
  if (m < 1 || m > 12) return;
  const int i = m - 1;
  WorkerYear next = year_;
  // A wrong entry is said every time it stops the storing (the reports of
  // the month's computation are said once a worker).
  DialogPrompts entry;
  auto fail = [this](QLineEdit* e) {
    reclaim_.start();
    e->setFocus();
    throw qr::EAbort("Operation aborted");
  };
  for (const NumberEntry& n : numbers_) {
    if (!n.Input || !Changed(n.Edit)) continue;
    double v = 0;
    if (!ParseNumberText(n.Edit->text(), v)) {
      entry.ShowError(kNotANumber);
      fail(n.Edit);
    }
    // The hours of a week are the worker's, not the month's.
    if (n.Edit == edHoursWeek)
      for (int j = 0; j < 12; ++j) n.Set(next, j, v);
    else
      n.Set(next, i, v);
  }
  for (int k = 0; k < 4; ++k) {
    QLineEdit* e = OverHoursForm->edOHours[k];
    if (!Changed(e)) continue;
    double v = 0;
    if (!ParseNumberText(e->text(), v)) {
      entry.ShowError(kNotANumber);
      fail(e);
    }
    next.OverHours[i][k] = static_cast<float>(v);
  }
  if (cmbTaxType->currentIndex() >= 0 && (storeAll_ || cmbTaxType->currentIndex() != shownTaxType_))
    next.TaxType[i] = static_cast<uint8_t>(cmbTaxType->currentIndex());
  const OpenCompany& open = session_.Selection;
  for (const AccountEntry& a : accounts_) {
    if (!Changed(a.Edit)) continue;
    try {
      (next.*a.Field)[i] = a.Dim < 0 ? ParseAccount(a.Edit->text().toStdString(), entry)
                                     : ParseDimension(a.Edit->text().toStdString(),
                                                      open.DimText[static_cast<size_t>(a.Dim)], entry);
    } catch (const qr::EAbort&) {
      fail(a.Edit);
    }
  }
  if (Changed(edOwnAccount)) {
    try {
      next.OwnAccount = ParseAccount(edOwnAccount->text().toStdString(), entry);
    } catch (const qr::EAbort&) {
      fail(edOwnAccount);
    }
  }
  if (next.BaseSalary[i] != 0)
    StoreBonusSums(next, m, SumBonusKinds(next.Bonuses, Lookup(), *prompts_), rates_, period_.Year);
  Recalculate(next, m, rates_, period_, &overtime_);
  year_ = next;
  storeAll_ = false;
}

void TfrmEditSalary::edSalaryCalc() {
  if (busy_) return;
  busy_ = true;
  struct Done {
    bool& busy;
    ~Done() { busy = false; }
  } done{busy_};
  const int m = CurrentMonth();
  StoreMonth(m);
  Pause50();
  ShowMonth(m);
  Pause50();
  UpdateMonthControls(m);
}

void TfrmEditSalary::UpdateMonthControls(int m) {
  if (m < 1 || m > 12) return;
  const int i = m - 1;
  const bool holiday = rates_.UseHolidayFormula && m == year_.ThisHolidayMonth;
  if (rememberedKind_ != 1 && rememberedKind_ != 2) {
    DBEditFrame1->SetKind(m > period_.LockedUntil || holiday ? 5 : 2);
    if (EditTable->Active()) DBEditFrame1->UpdateButtons();
  }
  btnCalcNet->setEnabled(year_.NoSocSec);
  BuildBonusLines();
  lblBaseSalary->setText(holiday ? SalU8("Indemnit\xc3\xa9 de cong\xc3\xa9") : SalU8("Salaire de base"));
  SetTag(edBaseSalary, holiday ? 3 : 0);
  pnlHoliday->setVisible(holiday);
  const bool permanent = year_.Permanent[i];
  const Record record = EditRecord();
  lblName->setText(EmploymentWord(permanent) + QLatin1Char(' ') + SalU8(ref_) + QStringLiteral(" -> ") +
                   SalU8(FamForeText(TextOf(record, "FamilyName"), TextOf(record, "ForeName"))));
  btnTemp->setText(QStringLiteral("Changer au ") + EmploymentWord(!permanent));
  lblBenefits->setText(year_.NoSocSec ? AmountText(50) + QStringLiteral("% = ") +
                                            AmountText(Round0(year_.IndSalTax[i] * 50 / 100))
                                      : QString());
  const bool open = m > period_.LockedUntil;
  const bool feeDiffers = double{year_.HourlyFee[i]} != year_.ExactHourFee[i];
  btnCopyHourFee->setEnabled(open && feeDiffers);
  SetBackground(edExactHourFee, feeDiffers ? QColor(Qt::red) : QColor());
  for (QPushButton* b : {btnTemp, btnCopyMonth, btnBonuses, btnOverHours}) b->setEnabled(open);
  pnlSeniority->setVisible(permanent);
  edAnciennity->setVisible(permanent);
  pnlHoursDays->setVisible(!permanent);
  const bool rule = ManualAmountsRule(rates_.Code, period_.Year, m);
  const bool seniorityManual = rule || rates_.NonStdAnciennity;
  const bool socManual = rule || year_.ManBonuses;
  const bool freeManual = rule || rates_.NonStdBonuses;
  SetTag(edAnciennity, !holiday && seniorityManual ? 0 : 3);
  SetTag(edAddSalSoc, socManual ? 0 : 3);
  SetTag(edAddSalTaxSoc, socManual ? 0 : 3);
  SetTag(edAddSal, freeManual ? 0 : 3);
  const std::string warning = ManualWarningText(seniorityManual, socManual || freeManual);
  lblWarning->setText(SalU8(warning));
  SetBackground(lblWarning, warning.empty() ? QColor() : QColor(Qt::yellow));
  EnableMonthControls(m);
}

void TfrmEditSalary::EnableMonthControls(int m) {
  if (m < 1 || m > 12) return;
  const bool holiday = rates_.UseHolidayFormula && m == year_.ThisHolidayMonth;
  const bool editable = (DBEditFrame1->Kind() != 2 && m > period_.LockedUntil) || holiday;
  for (QWidget* w : findChildren<QWidget*>()) {
    if (w->window() != this || (!qobject_cast<QLineEdit*>(w) && !qobject_cast<QComboBox*>(w))) continue;
    w->setEnabled(editable && TagOf(w) != 3);
  }
  // The computed values stay readable: shown, never entered.
  for (const NumberEntry& n : numbers_)
    if (!n.Input) n.Edit->setEnabled(true);
  for (QLineEdit* e : {edDaysTotal, edHoursTotal, edSalaryPerC}) e->setEnabled(true);
  const bool share1 = !edContribAccount->text().trimmed().isEmpty();
  const bool share2 = !edContrib2Account->text().trimmed().isEmpty();
  for (int k = 0; k < 4; ++k) {
    edContribDim[k]->setEnabled(edContribDim[k]->isEnabled() && share1);
    edContrib2Dim[k]->setEnabled(edContrib2Dim[k]->isEnabled() && share2);
  }
  edContribPerC->setEnabled(edContribPerC->isEnabled() && share1);
  edContrib2PerC->setEnabled(edContrib2PerC->isEnabled() && share2);
  for (QLineEdit* e : OverHoursForm->edOHours) e->setEnabled(editable);
}

void TfrmEditSalary::BuildBonusLines() {
  for (auto& lines : BonusLines) lines.clear();
  for (uint16_t no : year_.Bonuses) {
    if (no == 0) continue;
    auto at = bonuses_.find(no);
    if (at == bonuses_.end() || at->second.Type < 1 || at->second.Type > 3) continue;
    BonusLines[static_cast<size_t>(at->second.Type)].push_back({no, at->second.Name, at->second.Sum});
  }
  QLineEdit* const edits[4] = {nullptr, edAddSal, edAddSalSoc, edAddSalTaxSoc};
  for (int k = 1; k <= 3; ++k) {
    QString tip;
    for (const BonusLine& l : BonusLines[static_cast<size_t>(k)])
      tip += QString::number(l.No) + QStringLiteral("  ") + SalU8(l.Name) + QStringLiteral(" : ") + AmountText(l.Sum) +
             QLatin1Char('\n');
    edits[k]->setToolTip(tip.trimmed());
  }
}

void TfrmEditSalary::CopyToFollowingMonths(QWidget* control) {
  // The value shown is the one the entry had when it was entered: every
  // exit shows the month again.
  auto* edit = qobject_cast<QLineEdit*>(control);
  if (edit ? !Changed(edit) : cmbTaxType->currentIndex() == shownTaxType_) return;
  if (vx::Prompts().ConfirmDlg(kCopyQuestion) != vx::kDialogYes) return;
  const int m = CurrentMonth();
  DialogPrompts entry;
  const OpenCompany& open = session_.Selection;
  if (control == cmbTaxType) {
    for (int j = m - 1; j < 12; ++j) year_.TaxType[j] = static_cast<uint8_t>(std::max(0, cmbTaxType->currentIndex()));
    return;
  }
  for (const NumberEntry& n : numbers_) {
    if (n.Edit != edit) continue;
    double v = 0;
    if (!ParseNumberText(edit->text(), v)) {
      entry.ShowError(kNotANumber);
      edit->setFocus();
      throw qr::EAbort("Operation aborted");
    }
    for (int j = m - 1; j < 12; ++j) n.Set(year_, j, v);
    return;
  }
  for (const AccountEntry& a : accounts_) {
    if (a.Edit != edit) continue;
    int32_t v = 0;
    try {
      v = a.Dim < 0 ? ParseAccount(edit->text().toStdString(), entry)
                    : ParseDimension(edit->text().toStdString(), open.DimText[static_cast<size_t>(a.Dim)], entry);
    } catch (const qr::EAbort&) {
      edit->setFocus();
      throw;
    }
    for (int j = m - 1; j < 12; ++j) (year_.*a.Field)[j] = v;
    return;
  }
}

void TfrmEditSalary::LeaveRecord() {
  if (rememberedKind_ != 0) DBEditFrame1->SetKind(rememberedKind_);
  if (!EditTable->Active() || EditTable->State() == qr::dsBrowse) return;
  StoreMonth(CurrentMonth());
  // Unchanged since it was shown at load: the copy stays unmodified.
  if (!SameBytes(year_, loaded_)) WriteRecord();
}

void TfrmEditSalary::WriteRecord() {
  const Record before = EditRecord();
  Record after = before;
  StoreWorkerYear(year_, after);
  const TableDef& layout = WorkerTable();
  bool changed = false;
  for (size_t f = 0; f < layout.Fields.size(); ++f) {
    const FieldDef& def = layout.Fields[f];
    const std::optional<FieldValue>& a = before.Value(static_cast<int>(f));
    const std::optional<FieldValue>& b = after.Value(static_cast<int>(f));
    if (a == b || !b) continue;
    qr::TField* field = EditTable->FindField(def.Name);
    if (!field) continue;
    if (def.Type == FieldType::ByteArray) {
      field->SetAsVariant(qr::Variant::FromBytes(after.GetBytes(def.Name)));
    } else if (def.Type == FieldType::Boolean) {
      field->SetAsBoolean(after.GetBool(def.Name));
    } else if (def.Type == FieldType::DateTime) {
      field->SetAsVariant(qr::Variant::FromDateTime(after.GetFloat(def.Name)));
    } else if (def.Type == FieldType::Single || def.Type == FieldType::Double || def.Type == FieldType::Extended) {
      field->SetAsFloat(after.GetFloat(def.Name));
    } else if (def.Type != FieldType::ShortString) {
      field->SetAsInteger(after.GetInt(def.Name));
    } else {
      continue;
    }
    changed = true;
  }
  if (changed) {
    EditTable->Post();
    EditTable->Edit();
  }
}

bool TfrmEditSalary::KeyDown(QKeyEvent* e) {
  const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
  if (mods == Qt::NoModifier) {
    switch (e->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Down: focusNextChild(); return true;
      case Qt::Key_Up: focusPreviousChild(); return true;
      case Qt::Key_F6:
        if (btnCalcNet->isEnabled()) Handle([this] { btnCalcNetClick(); });
        return true;
      default: return false;
    }
  }
  if (mods == Qt::ShiftModifier) {
    switch (e->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter: focusPreviousChild(); return true;
      case Qt::Key_PageUp: Handle([this] { ChangeMonth(1); }); return true;
      case Qt::Key_PageDown: Handle([this] { ChangeMonth(-1); }); return true;
      default: return false;
    }
  }
  return false;
}

void TfrmEditSalary::ChangeMonth(int step) {
  StoreMonth(CurrentMonth());
  data_.Month.CurrentMonth = (CurrentMonth() - 1 + step + 12) % 12 + 1;
  ShowMonth(CurrentMonth());
  UpdateMonthControls(CurrentMonth());
}

void TfrmEditSalary::btnPersonalDatClick() {
  PersonForm->FormShow();
  ExecOver(this, PersonForm);
  LoadWorkerPersonal(EditRecord(), year_);
  ref_ = EditRecord().GetString("Ref");
  ShowMonth(CurrentMonth());
  UpdateMonthControls(CurrentMonth());
}

void TfrmEditSalary::btnTempClick() {
  const int m = CurrentMonth();
  const bool permanent = year_.Permanent[m - 1];
  const Record record = EditRecord();
  const std::string text = "Voulez-vous changer " + FamForeText(TextOf(record, "FamilyName"), TextOf(record, "ForeName")) +
                           "\r" + " de " + EmploymentWord(permanent).toStdString() + " \xc3\xa0 partir du mois de " +
                           MonthName(m);
  if (vx::Prompts().ConfirmDlg(text) != vx::kDialogYes) return;
  for (int j = m - 1; j < 12; ++j) year_.Permanent[j] = !permanent;
  Recalculate(year_, m, rates_, period_, &overtime_);
  ShowMonth(m);
  UpdateMonthControls(m);
}

void TfrmEditSalary::btnCopyMonthClick() {
  const int m = CurrentMonth();
  if (m <= 1) return;
  // The previous month's values shown; leaving a field stores them all
  // into this month.  Showing computes nothing in the month before.
  const WorkerYear kept = year_;
  const PayPeriod period = period_;
  period_.LockedUntil = 12;
  ShowMonth(m - 1);
  period_ = period;
  year_ = kept;
  storeAll_ = true;
  lblMonth->setText(SalU8("Salari\xc3\xa9 ") + SalU8(MonthName(m)).toUpper());
}

void TfrmEditSalary::btnBonusesClick() {
  ReadBonuses();
  std::vector<BonusChoice> list;
  for (const auto& [no, b] : bonuses_) list.push_back(b);
  SetBonusForm->Prepare(list, year_.Bonuses);
  if (ExecOver(this, SetBonusForm) != QDialog::Accepted) return;
  std::copy(std::begin(SetBonusForm->Selected), std::end(SetBonusForm->Selected), std::begin(year_.Bonuses));
  edAddSal->setText(AmountText(SetBonusForm->Sums.Kind[1]));
  edAddSalSoc->setText(AmountText(SetBonusForm->Sums.Kind[2]));
  edAddSalTaxSoc->setText(AmountText(SetBonusForm->Sums.Kind[3]));
  edSalaryCalc();
}

void TfrmEditSalary::btnCopyHourFeeClick() {
  const int i = CurrentMonth() - 1;
  year_.HourlyFee[i] = static_cast<float>(year_.ExactHourFee[i]);
  SetShownText(edHourlyFee, AmountText(year_.HourlyFee[i]));
  UpdateMonthControls(CurrentMonth());
}

void TfrmEditSalary::btnOverHoursClick() {
  double fee = 0;
  if (!ParseNumberText(edHourlyFee->text(), fee) || fee == 0) {
    vx::Prompts().ShowErrorDlg(kNoHourFee);
    return;
  }
  const Record record = EditRecord();
  OverHoursForm->setWindowTitle(SalU8(FamForeText(TextOf(record, "FamilyName"), TextOf(record, "ForeName")) + " - " +
                                      MonthName(CurrentMonth())));
  ExecOver(this, OverHoursForm);
  edSalaryCalc();
}

void TfrmEditSalary::btnCalcNetClick() {
  double net = 0, benefits = 0, reduction = 0;
  ParseNumberText(edBaseSalary->text(), net);
  ParseNumberText(edIndSalTax->text(), benefits);
  ParseNumberText(edTaxCat->text(), reduction);
  const double gross = GrossFromNet(period_.Year, net, benefits, static_cast<float>(reduction));
  const QString text = SalU8("Le salaire brut, \xc3\xa0 partir d'un net de ") + AmountText(net) + QLatin1Char('\r') +
                       SalU8("est calcul\xc3\xa9 \xc3\xa0 la somme de ") + AmountText(gross) + QLatin1Char('\r') +
                       SalU8("Le montant d'ITS est de ") + edTax->text() + QStringLiteral("\r\r") +
                       SalU8("Crit\xc3\xa8res inclus \xc3\xa0 la calculation:\r") + SalU8("R\xc3\xa9""duction ITS = ") +
                       RateText(reduction) + QStringLiteral("%\r") + SalU8("Avantages en nature: ") +
                       AmountText(benefits) + QStringLiteral("\r\r") +
                       SalU8("Copier le montant brut au champ Salaire de base?");
  if (vx::Prompts().ConfirmDlg(text.toStdString()) != vx::kDialogYes) return;
  edBaseSalary->setText(AmountText(gross));
  edSalaryCalc();
}

void TfrmEditSalary::pnlTaxPercentClick() {
  double reduction = 0;
  ParseNumberText(edTaxCat->text(), reduction);
  TaxHelpForm->Prepare(reduction);
  if (ExecOver(this, TaxHelpForm) != QDialog::Accepted) return;
  edTaxCat->setText(RateText(TaxHelpForm->Reduction));
  edSalaryCalc();
}

void TfrmEditSalary::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  if (event->isAccepted() && Closed) Closed();
}

}  // namespace payroll
