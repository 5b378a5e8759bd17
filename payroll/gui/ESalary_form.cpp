// The salary form's controls and their layout, apart from what the form
// does with them (ESalary.cpp).  The entries of the worker-year fields are
// made from the field table in its order, which is the order Return and Tab
// walk; the form's own entries (the day and hour totals, the contract
// salary, the salary's share) are put back in that walk where they stand.
#include "payroll/gui/ESalary.h"
#include "payroll/gui/form_parts.h"
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>
#include <string>
#include <string_view>

namespace payroll {

// The object name is the key by which Entry finds the edit later, so it must be unique among the
// form's direct children. Creation order matters as well, since Qt's default Tab order follows it.
QLineEdit* TfrmEditSalary::NewEdit(const char* name, bool input) {
  auto* e = new QLineEdit(this);
  e->setObjectName(QString::fromLatin1(name));
  e->setAlignment(Qt::AlignRight);
  // Room for the largest amount in the screen's font: on a screen whose
  // font is larger (the VNC screen's) a long caption beside would
  // otherwise squeeze the figures to their first digits.
  e->setMinimumWidth(e->fontMetrics().horizontalAdvance(QStringLiteral("999 999 999")) + 12);
  // An entry that is no input only shows a value: its text can be selected and copied but not
  // typed over.
  if (!input) {
    e->setReadOnly(true);
    e->setProperty("Tag", 3);
  }
  return e;
}

// Searches only the edits directly under the form, and gives null when no name matches. Adding an
// edit to the layout of a panel makes it the panel's child, so after LayOut the entries in
// pnlHoursDays, such as edDays, are no longer found here. Use the members for those.
QLineEdit* TfrmEditSalary::Entry(const char* control) const {
  return findChild<QLineEdit*>(QString::fromLatin1(control), Qt::FindDirectChildrenOnly);
}

// The order of the steps matters: the edits are made first, FindEntries then sets the members, and
// the tab order and LayOut use those members. Binder must already exist when this runs, because
// the contract salary is bound on the way.
void TfrmEditSalary::BuildForm() {
  auto label = [this](const char* name, const char* text) { return FormLabel(this, name, text); };
  auto button = [this](const char* name, const char* text) { return FormButton(this, name, text); };
  lblMonth = label("lblMonth", "");
  QFont big = lblMonth->font();
  big.setBold(true);
  // Scaled from the form's own font, so the title grows with the screen's font: 10 points become
  // 13.
  big.setPointSizeF(big.pointSizeF() * 1.3);
  lblMonth->setFont(big);
  lblName = label("lblName", "");
  lblWarning = label("lblWarning", "");
  lblBenefits = label("lblBenefits", "");
  lblBaseSalary = label("lblBaseSalary", "Salaire de base");
  lblSeniority = label("lblSeniority", "");
  lblOverLine = label("lblOverLine", "");
  lblSocSecRates = label("lblSocSecRates", "");

  // The year's entries, then the form's own.
  for (const WorkerYearField& field : kWorkerYearFields) {
    // Taken by reference, here and in the loop, because numbers_ and accounts_ keep the address of
    // the table's field; the address of a loop copy would dangle.
    const YearEntry& entry = field.Entry;
    // A field without a control name is part of the year but has no entry on the form.
    if (!entry.Control) continue;
    QLineEdit* e = NewEdit(entry.Control, entry.Input);
    // Whole and decimal amounts go to numbers_. Of the rest, only fields with twelve values, one a
    // month, go to accounts_. A field that fits neither still gets its edit but is in neither
    // list, so code that walks the lists passes it by.
    if (entry.As == YearEntry::Whole || entry.As == YearEntry::Decimals)
      numbers_.push_back({e, &field});
    else if (field.Count == 12)
      accounts_.push_back({e, &field});
    // The salary and both contribution shares each have their dimension entries, but one caption
    // serves the whole column. Making it from the Contrib2Dim fields alone creates each caption
    // once: the field with Dim 2 gives lblDim2. Dim must lie within 0 to 3, the size of lblDim,
    // and LayOut expects all four captions to be there.
    if (entry.As == YearEntry::Dimension && std::string_view(field.Name).starts_with("Contrib2Dim"))
      lblDim[static_cast<size_t>(entry.Dim)] = label(("lblDim" + std::to_string(entry.Dim)).c_str(), "");
  }
  // These four are not in the field table and so not in numbers_ or accounts_; whatever fills or
  // reads them has to name them.
  edDaysTotal = NewEdit("edDaysTotal", false);
  edHoursTotal = NewEdit("edHoursTotal", false);
  edContractSalary = NewEdit("edContractSalary", true);
  edSalaryPerC = NewEdit("edSalaryPerC", false);
  // The contract salary is tied to a field of the record by the binder, not to a month of the year
  // like the entries in numbers_.
  Binder->Bind(edContractSalary, "ContractSalary");
  FindEntries();
  // setTabOrder puts its second widget directly after the first. Having been created last, these
  // entries would otherwise come after all of the year's entries instead of beside the fee or
  // hours they belong to.
  setTabOrder(edDailyFee, edDaysTotal);
  setTabOrder(edHourlyFee, edHoursTotal);
  setTabOrder(edHoursWeek, edContractSalary);
  cmbTaxType = new QComboBox(this);
  cmbTaxType->setObjectName(QStringLiteral("cmbTaxType"));
  cmbTaxType->addItems({FormText("Taxation normale Malienne"), FormText("Expatri\xc3\xa9 taxable au Mali"),
                        FormText("Expatri\xc3\xa9 taxable \xc3\xa0 la patrie")});

  // The literal is split because the e after the escape is a hex digit and would be read as part
  // of it. The same holds for the d in the caption of pnlTaxPercent.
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
  // Flat, so that it reads like the captions above and below it while it can still be clicked.
  pnlTaxPercent->setFlat(true);

  DBEditFrame1 = new vx::TDBEditFrame(this);
  DBEditFrame1->setObjectName(QStringLiteral("DBEditFrame1"));
  // Comes last, since it places every control made above and looks up more entries by name.
  LayOut();
}

// The names must match the control names of the field table exactly. A name that is not found
// leaves its member null, and the tab order and layout steps that follow use these members without
// a test, so a renamed control has to be changed here too.
void TfrmEditSalary::FindEntries() {
  edBaseSalary = Entry("edBaseSalary");
  edAnciennity = Entry("edAnciennity");
  edDailyFee = Entry("edDailyFee");
  edHourlyFee = Entry("edHourlyFee");
  edHoursWeek = Entry("edHoursWeek");
  edAddSal = Entry("edAddSal");
  edAddSalSoc = Entry("edAddSalSoc");
  edAddSalTaxSoc = Entry("edAddSalTaxSoc");
  edIndSalTax = Entry("edIndSalTax");
  edTaxCat = Entry("edTaxCat");
  edTax = Entry("edTax");
  edExactHourFee = Entry("edExactHourFee");
  edOverSum = Entry("edOverSum");
  edContribAccount = Entry("edContribAccount");
  edContrib2Account = Entry("edContrib2Account");
  edOwnAccount = Entry("edOwnAccount");
  edContribPerC = Entry("edContribPerC");
  edContrib2PerC = Entry("edContrib2PerC");
  // The digit in the name is the index in the array: k = 2 finds edSalaryDim2, edContribDim2 and
  // edContrib2Dim2.
  for (int k = 0; k < 4; ++k) {
    const std::string n = std::to_string(k);
    edSalaryDim[static_cast<size_t>(k)] = Entry(("edSalaryDim" + n).c_str());
    edContribDim[static_cast<size_t>(k)] = Entry(("edContribDim" + n).c_str());
    edContrib2Dim[static_cast<size_t>(k)] = Entry(("edContrib2Dim" + n).c_str());
  }
}

// The month's title and name, the pay on the left, the deductions and
// payment in the middle, the accounts below.
void TfrmEditSalary::LayOut() {
  // Fills one grid row: caption in column 0, entry in column 1 and, if given, a further control in
  // column 2. The entry is looked up by name, so it must exist and still be a direct child of the
  // form.
  auto row = [this](QGridLayout* g, int r, const char* name, const char* text, const char* entry,
                    QWidget* extra = nullptr) {
    QLineEdit* w = Entry(entry);
    QLabel* l = FormLabel(this, name, text);
    l->setBuddy(w);
    g->addWidget(l, r, 0);
    g->addWidget(w, r, 1);
    if (extra) g->addWidget(extra, r, 2);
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
    // The panel has a grid of its own, so its five narrow columns do not disturb the widths of the
    // caption and amount columns around it.
    auto* g = new QGridLayout(pnlHoursDays);
    g->setContentsMargins(0, 0, 0, 0);
    g->addWidget(new QLabel(FormText("+  Jours"), this), 0, 0);
    // The lookup has to come before the edit is added: addWidget hands the edit over to the panel,
    // and Entry looks only at the form's direct children.
    g->addWidget(Entry("edDays"), 0, 1);
    g->addWidget(new QLabel(FormText("\xc3\xa0"), this), 0, 2);
    g->addWidget(edDailyFee, 0, 3);
    g->addWidget(edDaysTotal, 0, 4);
    g->addWidget(new QLabel(FormText("+  Heures"), this), 1, 0);
    g->addWidget(Entry("edHours"), 1, 1);
    g->addWidget(new QLabel(FormText("\xc3\xa0"), this), 1, 2);
    g->addWidget(edHourlyFee, 1, 3);
    g->addWidget(edHoursTotal, 1, 4);
  }
  // Spans the three columns of the pay grid: caption, amount and extra control.
  pay->addWidget(pnlHoursDays, 2, 0, 1, 3);
  pay->addWidget(lblOverLine, 3, 0);
  pay->addWidget(edOverSum, 3, 1);
  pay->addWidget(btnOverHours, 3, 2);
  row(pay, 4, "lblAddSalTaxSoc", "+  Primes imposables INPS+ITS", "edAddSalTaxSoc", btnBonuses);
  row(pay, 5, "lblAddSalSoc", "+  Primes imposables INPS", "edAddSalSoc");
  row(pay, 6, "lblBrutSalary", "=  Salaire brut", "edBrutSalary");
  row(pay, 7, "lblSocSecContribSum", "-  Cotisations INPS", "edSocSecContribSum", lblSocSecRates);
  row(pay, 8, "lblIndSalTax", "Avantages en nature ITS", "edIndSalTax", lblBenefits);
  row(pay, 9, "lblIndSalSocSec", "Avantages en nature INPS", "edIndSalSocSec");
  row(pay, 10, "lblTaxBase", "Base ITS", "edTaxBase");
  // Placed by hand because the caption of this row is a button, while the row helper makes a
  // label.
  pay->addWidget(pnlTaxPercent, 11, 0);
  pay->addWidget(edTaxCat, 11, 1);
  row(pay, 12, "lblTax", "-  ITS", "edTax", cmbTaxType);
  row(pay, 13, "lblAddSal", "+  Primes non-imposables", "edAddSal");
  row(pay, 14, "lblRoundSum", "+  Arrondi", "edRoundSum");
  row(pay, 15, "lblNetSalary", "=  Salaire net", "edNetSalary", btnCalcNet);
  // Keeps the amounts from moving left while captions such as lblSeniority and lblOverLine are
  // empty, as they are when built.
  pay->setColumnMinimumWidth(0, 250);

  auto* payment = new QGridLayout;
  row(payment, 0, "lblAdvances", "Avances", "edAdvances");
  row(payment, 1, "lblReimburse1", "Remboursement 1", "edReimburse1");
  row(payment, 2, "lblReimburse2", "Remboursement 2", "edReimburse2");
  row(payment, 3, "lblReceived", "=  Montant pay\xc3\xa9", "edReceived");
  row(payment, 4, "lblRealCost", "Co\xc3\xbbt r\xc3\xa9""el", "edRealCost");
  row(payment, 5, "lblLogTax", "Taxe logement", "edLogTax");
  row(payment, 6, "lblExactHourFee", "Taux par heure exact", "edExactHourFee", btnCopyHourFee);
  row(payment, 7, "lblHoursWeek", "Heures par semaine", "edHoursWeek");
  row(payment, 8, "lblContractSalary", "Salaire du contrat", "edContractSalary");
  row(payment, 9, "lblOwnAccount", "Compte personnel", "edOwnAccount");
  pnlHoliday = new QLabel(FormText("Calculation automatique du  mois de cong\xc3\xa9"), this);
  pnlHoliday->setObjectName(QStringLiteral("pnlHoliday"));
  SetBackground(pnlHoliday, QColor(0xc0, 0xff, 0xc0));
  payment->addWidget(pnlHoliday, 10, 0, 1, 3);
  // Row 11 is empty and takes all spare height. This column has fewer rows than the pay column
  // beside it, and without the stretch its rows would be spread apart.
  payment->setRowStretch(11, 1);

  auto* accounts = new QGridLayout;
  accounts->addWidget(new QLabel(FormText("Compte"), this), 0, 1);
  // The captions share columns 2 to 5 with the entries below: dimension 3 stands in column 5, and
  // the percentage follows in column 6.
  for (int k = 0; k < 4; ++k) accounts->addWidget(lblDim[static_cast<size_t>(k)], 0, 2 + k);
  accounts->addWidget(new QLabel(FormText("%"), this), 0, 6);
  const char* const shares[3] = {"Salaire", "Part 1", "Part 2"};
  const char* const shareAccounts[3] = {"edSalaryAccount", "edContribAccount", "edContrib2Account"};
  // The four share arrays are read with the same index, so they must keep one order: salary, part
  // 1, part 2. Share s stands in grid row s + 1, below the captions; s = 2 puts edContrib2Account
  // and its dimensions in row 3.
  QLineEdit* const sharePerC[3] = {edSalaryPerC, edContribPerC, edContrib2PerC};
  const std::array<QLineEdit*, 4>* const shareDims[3] = {&edSalaryDim, &edContribDim, &edContrib2Dim};
  for (int s = 0; s < 3; ++s) {
    accounts->addWidget(new QLabel(FormText(shares[s]), this), s + 1, 0);
    accounts->addWidget(Entry(shareAccounts[s]), s + 1, 1);
    for (int k = 0; k < 4; ++k) accounts->addWidget((*shareDims[s])[static_cast<size_t>(k)], s + 1, 2 + k);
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
  // Spare width is divided 3 to 2 between the pay and the payment columns.
  columns->addLayout(pay, 3);
  columns->addSpacing(16);
  columns->addLayout(payment, 2);
  // Only this layout is given the form as parent. The others have none until they are added here,
  // which also passes their ownership on; a layout left out would neither arrange its controls nor
  // be deleted.
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(lblWarning);
  layout->addLayout(columns);
  layout->addLayout(accounts);
  layout->addLayout(buttons);
  layout->addWidget(DBEditFrame1);
  resize(1040, 720);
}

}  // namespace payroll
