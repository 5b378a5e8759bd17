/*
 * Edits one bonus through an edit table that stands between the controls and the shared bonus
 * table. A binder ties each control to a field, and the edit frame drives loading, checking and
 * saving, calling back into the form at set points. After loading, the form fills in defaults for
 * a new bonus; before saving, it works out the bonus type from the two tax boxes. An accepted
 * close is reported through the Closed hook.
 */
#include "payroll/gui/EBonus.h"
#include "foundation/platform_exceptions.h"
#include "payroll/data/dialog_prompts.h"
#include "payroll/gui/form_parts.h"
#include <QtGui/QCloseEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>

namespace payroll {

namespace {

QLineEdit* Edit(QWidget* parent, const char* name) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QString::fromLatin1(name));
  return e;
}

}  // namespace

TfrmEditBonus::TfrmEditBonus(QWidget* parent, TPayrollData& data, vx::TDBUtil& util)
    : QWidget(parent, Qt::Window), data_(data), util_(util), table_(qr::create<vx::TQREditTable>(nullptr)) {
  setObjectName(QStringLiteral("frmEditBonus"));
  setWindowTitle(QString::fromUtf8("Donn\xc3\xa9""es d'un prime"));
  EditTable = table_.get();
  EditTable->SetName("tblEditBonus");
  // EditTable has to exist and know its server table before the binder and frame below are given
  // it.
  EditTable->ServerTable = data.tblBonus;
  UseLocalDatabase(*EditTable);
  Binder = new vx::FieldBinder(this, EditTable);

  edNo = Edit(this, "edNo");
  edName = Edit(this, "edName");
  edName->setMaxLength(40);
  edSum = Edit(this, "edSum");
  ckSocSec = new QCheckBox(QStringLiteral("Taxable INPS"), this);
  ckSocSec->setObjectName(QStringLiteral("ckSocSec"));
  ckTax = new QCheckBox(QStringLiteral("Taxable ITS"), this);
  ckTax->setObjectName(QStringLiteral("ckTax"));
  Binder->Bind(edNo, "No");
  Binder->Bind(edName, "Name");
  Binder->Bind(edSum, "Sum");
  Binder->Bind(ckSocSec, "SocSec");
  Binder->Bind(ckTax, "Tax");

  DBEditFrame1 = new vx::TDBEditFrame(this);
  DBEditFrame1->MasterTable = EditTable;
  DBEditFrame1->DataSource = Binder;
  DBEditFrame1->OnAfterDataLoaded = [this](QObject*) { AfterDataLoaded(); };
  DBEditFrame1->OnBoolValidate = [this](QObject*, bool& accept) { BoolValidate(accept); };
  // Only the name and the amount have a rule here; the bonus number has none.
  DBEditFrame1->OnValidate = [this](QObject*, vx::TValidateList& list) {
    vx::AddValidate(list, "Nom descriptif du prime", "Il faut donner un nom descriptif!", 2, edName);
    vx::AddValidate(list, "Montant du prime", "Il faut donner un montant!", 2, edSum);
  };

  auto* grid = new QGridLayout;
  const char* const labels[][2] = {
      {"lblNo", "Prime no:"}, {"lblName", "Nom descriptif"}, {"lblSum", "Somme"}};
  QLineEdit* const edits[] = {edNo, edName, edSum};
  for (int i = 0; i < 3; ++i) {
    auto* l = new QLabel(QString::fromUtf8(labels[i][1]), this);
    l->setObjectName(QString::fromLatin1(labels[i][0]));
    l->setBuddy(edits[i]);
    grid->addWidget(l, i, 0);
    grid->addWidget(edits[i], i, 1);
  }
  grid->addWidget(ckSocSec, 3, 1);
  grid->addWidget(ckTax, 4, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addStretch(1);
  layout->addWidget(DBEditFrame1);
  resize(620, 260);
}

TfrmEditBonus::~TfrmEditBonus() {
  // The bindings and the frame go before the edit copy they follow.
  delete DBEditFrame1;
  // Qt would delete these children only in the base destructor, after the member table_ is gone.
  // The frame goes first because it uses the binder as its data source.
  delete Binder;
}

void TfrmEditBonus::AfterDataLoaded() {
  // An existing bonus keeps its stored values; defaults are for a new one only.
  if (DBEditFrame1->EditMode() != vx::emAppend) return;
  qr::TField* socSec = EditTable->FieldByName("SocSec");
  qr::TField* tax = EditTable->FieldByName("Tax");
  socSec->SetAsBoolean(false);
  tax->SetAsBoolean(false);
  const vx::TQRVXTable& bonuses = *data_.tblBonus;
  // The first bonus gets 10; after that it is the last number plus one, so 14 is followed by 15.
  const int64_t no = bonuses.IsEmpty() ? 10 : util_.QRLastNumber(bonuses, "idxNo", "No") + 1;
  EditTable->FieldByName("No")->SetAsInteger(no);
  edName->setFocus();
}

void TfrmEditBonus::BoolValidate(bool& accept) {
  DialogPrompts prompts;
  int kind = 0;
  try {
    kind = BonusKind(ckSocSec->isChecked(), ckTax->isChecked(), prompts);
  } catch (const qr::EAbort&) {
    // BonusKind can end in EAbort; the save is then refused and BonusType stays as it was.
    ckSocSec->setFocus();
    accept = false;
    return;
  }
  EditTable->FieldByName("BonusType")->SetAsInteger(kind);
}

void TfrmEditBonus::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  // The base class decides first, so a refused close does not reach the hook.
  if (event->isAccepted() && Closed) Closed();
}

}  // namespace payroll
