/*
 * Builds four dialogs whose controls are made and wired once in the constructors. Where a dialog
 * has a Prepare, it must run before each showing, because it loads the caller's values over what
 * the last showing left. A change in the tax or bonus lists runs one recalculation that sets the
 * public result members and the labels together, so the two agree. The gross table is read back
 * only on closing, and the overtime window computes nothing itself but calls its owner. Result
 * members hold the latest entries even after a cancel, so the caller has to check the dialog's
 * result.
 */
#include "payroll/gui/ESalaryDialogs.h"
#include "payroll/data/dialog_prompts.h"
#include "payroll/gui/form_parts.h"
#include "payroll/gui/number_text.h"
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyledItemDelegate>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>
#include <map>

namespace payroll {

namespace {

// Returns the widget with its own type, so a control can be created, named and assigned in one
// expression. The name is copied, which lets callers pass the characters of a temporary string.
template <class W>
W* Named(W* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

// Item data of the bonus list: the number, the type and the sum.
constexpr int kNoRole = Qt::UserRole;
// The type and the sum are kept as numbers beside the text, so painting needs no parsing of the
// shown line.
constexpr int kTypeRole = Qt::UserRole + 1;
constexpr int kSumRole = Qt::UserRole + 2;

// The description at the left in the text colour, the sum at the right in
// its type's colour.
class BonusItemDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The item's text holds number, name and sum in one line, and only the part before the first
  // semicolon is drawn at the left: "7    Transport ; 500" gives "7    Transport". A text without
  // a semicolon is drawn whole. The sum at the right comes from kSumRole, not from the text.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem left = option;
    initStyleOption(&left, index);
    const QString text = left.text;
    const qsizetype cut = text.indexOf(QLatin1Char(';'));
    left.text = cut < 0 ? text : text.left(cut).trimmed();
    const QWidget* widget = left.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // Drawing through the list's own style keeps the check box, selection and focus marks as in
    // any other list; only the text was shortened.
    style->drawControl(QStyle::CE_ItemViewItem, &left, painter, widget);
    // The painter is shared with the items drawn next, so the coloured pen must not outlast this
    // item.
    painter->save();
    const QRect box = option.rect.adjusted(0, 0, -6, 0);
    painter->setPen(BonusKindColour(index.data(kTypeRole).toInt()));
    painter->drawText(box, Qt::AlignRight | Qt::AlignVCenter, AmountText(index.data(kSumRole).toDouble()));
    painter->restore();
  }
};

}  // namespace

// ---- ITS help ----

TfrmTaxHelp::TfrmTaxHelp(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmTaxHelp"));
  setWindowTitle(FormText("Aide \xc3\xa0 l'ITS"));
  setModal(true);
  cmbStatus = Named(new QComboBox(this), "cmbStatus");
  cmbStatus->addItems({FormText("Mari\xc3\xa9(e)"), FormText("C\xc3\xa9libatair(e)")});
  cmbChildren = Named(new QComboBox(this), "cmbChildren");
  for (int i = 0; i <= 9; ++i) cmbChildren->addItem(QString::number(i));
  cmbChildren->addItem(QStringLiteral("10 ou plus"));
  lblResult = Named(new QLabel(this), "lblResult");
  btnCopy = FormButton(this, "btnCopy", "Copier %");
  btnCancel = FormButton(this, "btnCancel", "&Abandonner");
  auto* grid = new QGridLayout;
  grid->addWidget(Named(new QLabel(FormText("\xc3\x89tat civil:"), this), "lblStatus"), 0, 0);
  grid->addWidget(cmbStatus, 0, 1);
  grid->addWidget(Named(new QLabel(FormText("Nombre d'enfants:"), this), "lblChildren"), 1, 0);
  grid->addWidget(cmbChildren, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btnCopy);
  buttons->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addWidget(lblResult);
  layout->addStretch(1);
  layout->addLayout(buttons);
  resize(380, 170);
  connect(cmbStatus, &QComboBox::currentIndexChanged, this, [this] { cmbStatusChange(); });
  connect(cmbChildren, &QComboBox::currentIndexChanged, this, [this] { cmbStatusChange(); });
  connect(btnCopy, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// The inverse of cmbStatusChange: the reduction is turned back into a status and a number of
// children, and these set the two lists. An index in cmbChildren equals the number of children,
// with index 10 for ten or more.
void TfrmTaxHelp::Prepare(double reduction) {
  const ItsHelpChoice choice = ItsHelpShow(reduction);
  // Without the blockers each list would recalculate as it is set, the first time with the other
  // list still at its old value. The explicit call below is needed in any case, since setting an
  // index that is already current sends no signal.
  const QSignalBlocker a(cmbStatus), b(cmbChildren);
  cmbStatus->setCurrentIndex(choice.Married ? 0 : 1);
  cmbChildren->setCurrentIndex(choice.Children);
  cmbStatusChange();
}

void TfrmTaxHelp::cmbStatusChange() {
  // A list with no selection has index -1. The children are then counted as 0, and any status
  // index other than 0 counts as unmarried.
  Reduction = ItsHelpReduction(cmbStatus->currentIndex() == 0, std::max(0, cmbChildren->currentIndex()));
  lblResult->setText(FormText(ItsHelpLabel(Reduction)));
}

// ---- bonus choice ----

QColor BonusKindColour(int type) {
  switch (type) {
    case 1: return QColor(Qt::red);
    case 2: return QColor(Qt::blue);
    case 3: return QColor(Qt::darkGreen);
    default: return QColor(Qt::black);
  }
}

TfrmSetBonus::TfrmSetBonus(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmSetBonus"));
  setWindowTitle(FormText("S\xc3\xa9lectionner des primes actuels"));
  setModal(true);
  clbBonus = Named(new QListWidget(this), "clbBonus");
  // A view does not own its delegate, so the list is made its parent and deletes it.
  clbBonus->setItemDelegate(new BonusItemDelegate(clbBonus));
  lblSum1 = Named(new QLabel(this), "lblSum1");
  lblSum2 = Named(new QLabel(this), "lblSum2");
  lblSum3 = Named(new QLabel(this), "lblSum3");
  btnOK = FormButton(this, "btnOK", "Save+&Close");
  btnCancel = FormButton(this, "btnCancel", " &Cancel");
  auto* sums = new QGridLayout;
  const char* const titles[3] = {"Somme primes non-imposables", "Somme primes imposables INPS",
                                 "Somme primes imposables INPS+ITS"};
  QLabel* const values[3] = {lblSum1, lblSum2, lblSum3};
  for (int k = 0; k < 3; ++k) {
    sums->addWidget(new QLabel(FormText(titles[k]), this), k, 0);
    values[k]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QPalette p = values[k]->palette();
    // The label's colour is that of the kind's sums in the list, so the two can be matched by eye.
    // Row k shows kind k + 1: the first row is kind 1, in red.
    p.setColor(QPalette::WindowText, BonusKindColour(k + 1));
    values[k]->setPalette(p);
    sums->addWidget(values[k], k, 1);
  }
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(clbBonus, 1);
  layout->addLayout(sums);
  layout->addLayout(buttons);
  resize(460, 380);
  // itemChanged is also sent when code sets an item's check state or data, not just on a click.
  // While Prepare fills the list, filling_ holds these back, or the sums would be recalculated
  // repeatedly over a half-built list.
  connect(clbBonus, &QListWidget::itemChanged, this, [this] {
    if (!filling_) clbBonusClickCheck();
  });
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// A 0 in `selected` is an empty slot and may stand anywhere: {3, 0, 7, 0, ...} checks bonuses 3
// and 7. A number that occurs twice checks its one row, and a number without a bonus in the list
// has no row, so it is absent from Selected afterwards.
void TfrmSetBonus::Prepare(const std::vector<BonusChoice>& bonuses, const uint16_t (&selected)[25]) {
  bonuses_ = bonuses;
  filling_ = true;
  clbBonus->clear();
  for (const BonusChoice& b : bonuses_) {
    bool on = false;
    for (uint16_t n : selected) on = on || (n != 0 && n == b.No);
    auto* item = new QListWidgetItem(QString::number(b.No) + QStringLiteral("    ") + FormText(b.Name) +
                                         QStringLiteral(" ; ") + AmountText(b.Sum),
                                     clbBonus);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    item->setData(kNoRole, b.No);
    item->setData(kTypeRole, b.Type);
    item->setData(kSumRole, b.Sum);
  }
  filling_ = false;
  // One calculation for the finished list; it also replaces Selected, Count and Sums left from an
  // earlier showing.
  clbBonusClickCheck();
}

// Rebuilds Selected from nothing, in list order and without gaps; unused slots stay 0. With rows 2
// and 5 checked, their numbers go to Selected[0] and Selected[1] and Count is 2. The loop stops at
// 25, the size of the array, so a further checked row counts neither in Selected nor in the sums.
void TfrmSetBonus::clbBonusClickCheck() {
  std::fill(std::begin(Selected), std::end(Selected), uint16_t{0});
  Count = 0;
  for (int i = 0; i < clbBonus->count() && Count < 25; ++i) {
    QListWidgetItem* item = clbBonus->item(i);
    if (item->checkState() == Qt::Checked) Selected[Count++] = static_cast<uint16_t>(item->data(kNoRole).toUInt());
  }
  // SumBonusKinds asks for each bonus by number, so the list is indexed first. A number that is
  // not found is answered with nullopt rather than with a zero bonus.
  std::map<uint32_t, BonusInfo> byNo;
  for (const BonusChoice& b : bonuses_) byNo[b.No] = BonusInfo{b.Type, b.Sum};
  DialogPrompts prompts;
  Sums = SumBonusKinds(Selected, [&byNo](uint32_t no) -> std::optional<BonusInfo> {
    auto at = byNo.find(no);
    if (at == byNo.end()) return std::nullopt;
    return at->second;
  }, prompts);
  lblSum1->setText(AmountText(Sums.Kind[1]));
  lblSum2->setText(AmountText(Sums.Kind[2]));
  lblSum3->setText(AmountText(Sums.Kind[3]));
}

// ---- overtime ----

TfrmEdOverHours::TfrmEdOverHours(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmEdOverHours"));
  setWindowTitle(FormText("Heures supplementaires "));
  setModal(true);
  auto* grid = new QGridLayout;
  for (int k = 0; k < 4; ++k) {
    const std::string n = std::to_string(k + 1);
    // The object names count from 1 while the arrays count from 0: edOHours[0] is named
    // "edOHours1".
    edOHours[k] = Named(new QLineEdit(this), ("edOHours" + n).c_str());
    edOHours[k]->setAlignment(Qt::AlignRight);
    lblOHCat[k] = Named(new QLabel(this), ("lblOHCat" + n).c_str());
    lblOHAmount[k] = Named(new QLabel(QStringLiteral("0"), this), ("lblOHAmount" + n).c_str());
    lblOHAmount[k]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lblOHAmount[k]->setMinimumWidth(90);
    grid->addWidget(edOHours[k], k, 0);
    grid->addWidget(lblOHCat[k], k, 1);
    grid->addWidget(lblOHAmount[k], k, 2);
    // Runs on Return and when the edit loses the focus. HoursLeft is looked up at that moment, so
    // the owner may set it after construction; the test is needed because calling an empty
    // std::function throws.
    connect(edOHours[k], &QLineEdit::editingFinished, this, [this] {
      if (HoursLeft) HoursLeft();
    });
  }
  lblTotal = Named(new QLabel(FormText("=  Totals accumul\xc3\xa9s"), this), "lblTotal");
  edTotal = Named(new QLineEdit(this), "edTotal");
  edTotal->setReadOnly(true);
  edTotal->setAlignment(Qt::AlignRight);
  grid->addWidget(lblTotal, 4, 1);
  grid->addWidget(edTotal, 4, 2);
  btnClose = FormButton(this, "btnClose", "&Fermer fen\xc3\xaatre des heures supplementaires");
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addStretch(1);
  layout->addWidget(btnClose);
  resize(420, 220);
  // There is no accepting button: hours are reported through HoursLeft as each edit is left, so
  // closing carries no decision.
  connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
}

// ---- last year's gross ----

TfrmBrutSalLastYear::TfrmBrutSalLastYear(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmBrutSalLastYear"));
  // The literal is split after the accented letter because a hex escape takes every hex digit that
  // follows, and the next letter, e, is one.
  setWindowTitle(FormText("Salaire brut de l'ann\xc3\xa9""e pass\xc3\xa9""e"));
  setModal(true);
  lstBrutSalLY = Named(new QTableWidget(12, 2, this), "lstBrutSalLY");
  lstBrutSalLY->setHorizontalHeaderLabels({QStringLiteral("Mois"), QStringLiteral("Salaire brut")});
  lstBrutSalLY->verticalHeader()->hide();
  lstBrutSalLY->horizontalHeader()->setStretchLastSection(true);
  lstBrutSalLY->setColumnWidth(0, 130);
  btnSave = FormButton(this, "btnSave", "&Enregistrer");
  btnCancel = FormButton(this, "btnCancel", "&Abandonner");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btnSave);
  buttons->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lstBrutSalLY, 1);
  layout->addLayout(buttons);
  resize(340, 440);
  connect(btnSave, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TfrmBrutSalLastYear::Prepare(const double (&amounts)[12], int lastHolidayMonth, int lastHolidayYear,
                                  int openYear) {
  std::copy(std::begin(amounts), std::end(amounts), std::begin(Amounts));
  // The holiday row exists only when the holiday fell in the year just before the open one. Month
  // 8 of 2022 with open year 2023 gives row 7; with open year 2024, or a month outside 1 to 12,
  // the result is -1, which matches no row.
  holidayRow_ = lastHolidayMonth >= 1 && lastHolidayMonth <= 12 && openYear == lastHolidayYear + 1
                    ? lastHolidayMonth - 1
                    : -1;
  for (int r = 0; r < 12; ++r) {
    auto* key = new QTableWidgetItem(FormText(MonthName(r + 1)));
    // Enabled alone, without the editable flag, makes the month names read-only.
    key->setFlags(Qt::ItemIsEnabled);
    lstBrutSalLY->setItem(r, 0, key);
    auto* value = new QTableWidgetItem(r == holidayRow_ ? FormText("[Cong\xc3\xa9]") : AmountText(Amounts[r]));
    value->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    if (r == holidayRow_) value->setFlags(Qt::ItemIsEnabled);
    // The table owns its items and deletes the one it replaces, so Prepare can be run again
    // without clearing the table.
    lstBrutSalLY->setItem(r, 1, value);
  }
}

// The holiday row holds a label instead of an amount, so it is set to 0 whatever amount Prepare
// was given for that month.
void TfrmBrutSalLastYear::StoreRows() {
  for (int r = 0; r < 12; ++r) {
    QTableWidgetItem* item = lstBrutSalLY->item(r, 1);
    double v = 0;
    // Text that is no number keeps the amount the row had.
    if (r == holidayRow_ || !item) Amounts[r] = 0;
    else if (ParseNumberText(item->text().trimmed(), v)) Amounts[r] = v;
  }
}

// Accepting, rejecting and Escape all pass through here, so this one place reads the table before
// the dialog ends and its caller goes on to Amounts.
void TfrmBrutSalLastYear::done(int result) {
  StoreRows();
  QDialog::done(result);
}

}  // namespace payroll
