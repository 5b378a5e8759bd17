// The browse form's pages, buttons and choices and their layout, apart
// from what the form does with them (DSalBrws.cpp).
#include "payroll/gui/DSalBrws.h"
#include "payroll/gui/form_parts.h"
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QTableView>
#include <QtWidgets/QVBoxLayout>

namespace payroll {

namespace {

// The view keeps only a pointer to the model and does not own it, so the model has to exist before
// this call and last as long as the view. Whole rows are selected one at a time, and nothing can
// be edited in place.
QTableView* Grid(QWidget* parent, const char* name, QAbstractItemModel* model) {
  auto* g = new QTableView(parent);
  g->setObjectName(QString::fromLatin1(name));
  g->setModel(model);
  g->setSelectionBehavior(QAbstractItemView::SelectRows);
  g->setSelectionMode(QAbstractItemView::SingleSelection);
  g->setEditTriggers(QAbstractItemView::NoEditTriggers);
  g->verticalHeader()->hide();
  // The row header is hidden, but its section size still sets the height of the grid's rows.
  g->verticalHeader()->setDefaultSectionSize(20);
  g->horizontalHeader()->setStretchLastSection(true);
  return g;
}

QLabel* Caption(QWidget* parent, const char* name, const char* text, QWidget* buddy) {
  QLabel* l = FormLabel(parent, name, text);
  l->setBuddy(buddy);
  return l;
}

}  // namespace

// BuildModels has to run first, because the three model pointers are read here. Each control is
// made as a child of the form or its pages, so Qt deletes them and the members are plain pointers.
void TfrmSalaryBrowse::BuildForm() {
  pcPages = new QTabWidget(this);
  pcPages->setObjectName(QStringLiteral("pcPages"));
  GRDSalary = Grid(pcPages, "GRDSalary", workers_);
  // The tool tip is the legend for WorkerRowColour: red for a worker who is not permanent, blue
  // for an expatriate. Change the two together.
  GRDSalary->setToolTip(QString::fromUtf8("Noir=Permanent, Bleu=Expatri\xc3\xa9, Rouge=Temporaire"));
  GRDBonus = Grid(pcPages, "GRDBonus", bonuses_);
  GRDBudget = Grid(pcPages, "GRDBudget", budget_);
  // The order of the addTab calls fixes the page indexes: 0 for workers, 1 for bonuses, 2 for the
  // budget.
  pcPages->addTab(GRDSalary, QString::fromUtf8("Salari\xc3\xa9s"));
  pcPages->addTab(GRDBonus, QStringLiteral("Primes"));
  pcPages->addTab(GRDBudget, QStringLiteral("Budget"));

  btnFirst = FormButton(this, "btnFirst", "|<");
  btnPrior = FormButton(this, "btnPrior", "<");
  btnNext = FormButton(this, "btnNext", ">");
  btnLast = FormButton(this, "btnLast", ">|");
  btnAdd = FormButton(this, "btnAdd", "&Nouveau");
  btnDelete = FormButton(this, "btnDelete", "&Effacer");
  btnEdit = FormButton(this, "btnEdit", "&Modifier");
  btnEdit->setDefault(true);
  btnView = FormButton(this, "btnView", "&Regarder");
  btnPrint = FormButton(this, "btnPrint", "&Rapport");
  btnClose = FormButton(this, "btnClose", "&Quitter");
  btnImport = FormButton(this, "btnImport", "Importer");
  // An explicitly hidden button stays hidden when the form is shown and takes no room in the row,
  // although it is added to the layout below.
  btnImport->hide();
  for (QPushButton* b : {btnFirst, btnPrior, btnNext, btnLast}) b->setMaximumWidth(36);
  cmbSorting = new QComboBox(this);
  cmbSorting->setObjectName(QStringLiteral("cmbSorting"));
  edSearch = new QLineEdit(this);
  edSearch->setObjectName(QStringLiteral("edSearch"));
  cmbMonths = new QComboBox(this);
  cmbMonths->setObjectName(QStringLiteral("cmbMonths"));
  lblLocked = new QLabel(this);
  lblLocked->setObjectName(QStringLiteral("lblLocked"));
  ckExpatriates = new QCheckBox(QString::fromUtf8("Expatri\xc3\xa9s"), this);
  ckExpatriates->setObjectName(QStringLiteral("ckExpatriates"));
  ckNationals = new QCheckBox(QString::fromUtf8("Salari\xc3\xa9s nationaux"), this);
  ckNationals->setObjectName(QStringLiteral("ckNationals"));

  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {btnFirst, btnPrior, btnNext, btnLast}) buttons->addWidget(b);
  buttons->addSpacing(12);
  for (QPushButton* b : {btnAdd, btnDelete, btnEdit, btnView, btnPrint, btnImport}) buttons->addWidget(b);
  // The stretch takes the spare width, which keeps btnClose at the right edge apart from the
  // others.
  buttons->addStretch(1);
  buttons->addWidget(btnClose);
  auto* choices = new QGridLayout;
  choices->addWidget(Caption(this, "lblSorting", "Tri\xc3\xa9 par:", cmbSorting), 0, 0);
  choices->addWidget(cmbSorting, 0, 1);
  choices->addWidget(Caption(this, "lblSearch", "Recherche:", edSearch), 0, 2);
  choices->addWidget(edSearch, 0, 3);
  choices->addWidget(Caption(this, "lblMonths", "Mois actuel:", cmbMonths), 1, 0);
  choices->addWidget(cmbMonths, 1, 1);
  choices->addWidget(Caption(this, "lblLockedTitle", "Ferm\xc3\xa9 jusqu'au:", lblLocked), 1, 2);
  choices->addWidget(lblLocked, 1, 3);
  choices->addWidget(ckExpatriates, 0, 4);
  choices->addWidget(ckNationals, 1, 4);
  auto* layout = new QVBoxLayout(this);
  // Only the pages have a stretch factor, so extra height goes to the grids while the choices and
  // buttons keep theirs.
  layout->addWidget(pcPages, 1);
  layout->addLayout(choices);
  layout->addLayout(buttons);
  resize(860, 520);
}

}  // namespace payroll
