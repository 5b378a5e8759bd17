// Every handler runs guarded: an engine error reaches the exception handler
// and a refused question ends quietly.  The grids are snapshots of the
// tables: each change the form makes (a deletion, a month, a filter, an
// index, a saved bonus) reads them again, and a move in either direction
// (a row clicked, a navigator button, the search) is followed by the other.
#include "payroll/gui/DSalBrws.h"
#include "client/qrdb.h"
#include "framework/gui/fraDBNav.h"
#include "framework/gui/vxQtDialogs.h"
#include "framework/vxLogin.h"
#include "framework/vxPrompts.h"
#include "framework/vxUtils.h"
#include "payroll/core/record_codec.h"
#include "payroll/gui/form_parts.h"
#include "foundation/qrllWideString.h"
#include <QtCore/QTimer>
#include <QtGui/QCloseEvent>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QTableView>

namespace payroll {

namespace {

const char* const kConfirmDelete = "Voulez-vous vraiment effacer ceci pour toujours??";
// The literal is broken after \xa9 because a hex escape takes in any hex digits that follow: the
// "e" of the next letters would otherwise become part of the number.
const char* const kWorkerUsed = "Les donn\xc3\xa9""es pour cette ann\xc3\xa9""e existent d\xc3\xa9j\xc3\xa0, on ne peut pas l'effacer.";
const char* const kBonusUsed = "Cette prime est d\xc3\xa9j\xc3\xa0 utilis\xc3\xa9""e par quelqu'un, on ne peut pas l'effacer.";

// The current record of a table decoded into its layout.
Record CurrentRecord(qr::TDataSet& d, const TableDef& layout) {
  // The record starts with just its layout and is returned like that when the dataset is not an
  // engine table or has no active record, so callers get a record in either case.
  Record record(layout);
  auto* t = dynamic_cast<qr::TqrDataset*>(&d);
  uint8_t* buffer = nullptr;
  if (t && t->EngineFields() && t->GetActiveRecBuf(buffer) && buffer) DecodeRecord(*t->EngineFields(), buffer, record);
  return record;
}

QString Utf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QString FieldText(qr::TDataSet& d, const char* name) {
  // FindField gives null for a missing field, which shows as empty text here; callers need not
  // know which fields the table has.
  qr::TField* f = d.FindField(name);
  return f ? vx::FieldDisplayText(*f) : QString();
}

QString FamFore(qr::TDataSet& d) {
  return Utf8(FamForeText(FieldText(d, "FamilyName").toStdString(), FieldText(d, "ForeName").toStdString()));
}

}  // namespace

// Permanence is tested first, so a worker who is both temporary and expatriate is red, not blue.
vx::DatasetTableModel::RowColour WorkerRowColour(bool permanent, bool expatriate) {
  if (!permanent) return {QColor(Qt::red), true};
  if (expatriate) return {QColor(Qt::blue), false};
  return {};
}

// Looks through the workers with a second table object opened on the same session, database and
// password. The form's own table keeps its position, and its filter does not hide workers from the
// search. The scan stops at the first match.
bool BonusInUse(vx::TQRVXTable& workers, uint32_t number) {
  qr::qrOwned<qr::TqrTable> probe(qr::create<qr::TqrTable>(nullptr));
  probe->SetSession(workers.GetSession());
  probe->SetDatabase(workers.GetDatabase());
  probe->SetTableName(workers.TableName());
  probe->SetPassword(workers.Password());
  probe->Open();
  bool used = false;
  // The probe is closed on both ways out, and an error is passed on to the caller after that.
  try {
    for (probe->First(); !probe->Eof() && !used; probe->Next()) {
      const std::vector<uint8_t> bytes = CurrentRecord(*probe, WorkerTable()).GetBytes("Bonuses");
      // Bonus numbers are stored as two bytes, low byte first: 0x2C 0x01 is 300. The bound i + 1
      // leaves out an odd last byte instead of reading past the end.
      for (size_t i = 0; i + 1 < bytes.size() && !used; i += 2)
        used = static_cast<uint32_t>(bytes[i] | (bytes[i + 1] << 8)) == number;
    }
  } catch (...) {
    probe->Close();
    throw;
  }
  probe->Close();
  return used;
}

// The grids' columns: texts of the current record, computed for the month shown.
void TfrmSalaryBrowse::BuildModels() {
  using Column = vx::DatasetTableModel::Column;
  // Reads the month at the time of each call, so a month change needs only a refresh of the
  // models, not new columns.
  const auto month = [this] { return data_.Month.CurrentMonth; };
  // Columns with a function take their text from it. The account and salary ones decode the whole
  // record for their one text, and _FamFore joins two fields.
  std::vector<Column> workerColumns = {
      {"Ref", QString::fromUtf8("R\xc3\xa9""f."), {}},
      {"_FamFore", QStringLiteral("Nom"), FamFore},
      {"OwnAccount", QStringLiteral("Pers."),
       [](qr::TDataSet& d) { return Utf8(OwnAccountText(CurrentRecord(d, WorkerTable()))); }},
      {"SalaryAccount", QStringLiteral("Salaire"),
       [month](qr::TDataSet& d) { return Utf8(SalaryAccountText(CurrentRecord(d, WorkerTable()), month())); }},
      {"SalaryDim0", QStringLiteral("Ant."),
       [month](qr::TDataSet& d) { return Utf8(SalaryDimText(CurrentRecord(d, WorkerTable()), 0, month())); }},
      {"SalaryDim1", QStringLiteral("Proj."),
       [month](qr::TDataSet& d) { return Utf8(SalaryDimText(CurrentRecord(d, WorkerTable()), 1, month())); }},
      {"BirthDate", QString::fromUtf8("N\xc3\xa9(e) le"), {}},
      {"StartedDate", QString::fromUtf8("Embauch\xc3\xa9"), {}},
  };
  // The budget page: the worker fields its column list names that exist.
  std::vector<Column> budgetColumns = {{"Ref", QString::fromUtf8("R\xc3\xa9""f."), {}},
                                       {"_FamFore", QStringLiteral("Nom"), FamFore}};
  // dim is captured by value, since the functions outlive the loop; the captions count from 1, so
  // dimension 0 shows as "Dim. 1".
  for (int dim = 0; dim < 4; ++dim)
    budgetColumns.push_back({"SalaryDim" + std::to_string(dim), QStringLiteral("Dim. %1").arg(dim + 1),
                             [month, dim](qr::TDataSet& d) {
                               return Utf8(SalaryDimText(CurrentRecord(d, WorkerTable()), dim, month()));
                             }});
  // A missing or null field counts as false.
  const auto oui = [](const char* name) {
    return [name](qr::TDataSet& d) {
      qr::TField* f = d.FindField(name);
      return Utf8(BooleanFR(f && !f->IsNull() && f->AsBoolean()));
    };
  };
  std::vector<Column> bonusColumns = {
      {"No", QStringLiteral("No."), {}},
      {"Name", QStringLiteral("Nom du prime"), {}},
      {"BonusType", QStringLiteral("Code"), {}},
      {"SocSec", QStringLiteral("INPS"), oui("SocSec")},
      {"Tax", QStringLiteral("ITS"), oui("Tax")},
      {"Sum", QStringLiteral("Somme"),
       [](qr::TDataSet& d) {
         // A null sum shows as blank, so it can be told from a stored zero.
         qr::TField* f = d.FindField("Sum");
         return f && !f->IsNull() ? Utf8(vx::FormatAmountTrimmed(f->AsFloat())) : QString();
       }},
  };
  // The first two models share tblWorker and so its current record; a move made in one grid has to
  // be carried to the other.
  workers_ = new vx::DatasetTableModel(this, data_.tblWorker, std::move(workerColumns));
  budget_ = new vx::DatasetTableModel(this, data_.tblWorker, std::move(budgetColumns));
  bonuses_ = new vx::DatasetTableModel(this, data_.tblBonus, std::move(bonusColumns));
  const auto colour = [this](qr::TDataSet& d) -> vx::DatasetTableModel::RowColour {
    // There is no record to decode when the table is empty. RefreshGrids sets this flag before it
    // refreshes the models.
    if (workerEmpty_) return {};
    uint8_t permanent[12];
    const Record r = CurrentRecord(d, WorkerTable());
    ReadMonthFlags(r, "Permanent", permanent);
    // The flags are an array from 0 while months count from 1: March reads entry 2. A month
    // outside 1 to 12 uses January's entry.
    const int m = data_.Month.CurrentMonth;
    return WorkerRowColour(permanent[(m >= 1 && m <= 12 ? m : 1) - 1] != 0, r.GetBool("NoSocSec"));
  };
  workers_->RowColourOf = colour;
  budget_->RowColourOf = colour;
}

TfrmSalaryBrowse::TfrmSalaryBrowse(QWidget* parent, TPayrollData& data, CompanySession& session, vx::TDBUtil& util)
    : QWidget(parent, Qt::Window), data_(data), session_(session), util_(util) {
  setObjectName(QStringLiteral("frmSalaryBrowse"));
  setWindowTitle(QStringLiteral("Tableaux"));
  // The models come before the form, and the connections below need grids that already have one: a
  // Qt view has no selection model until a model is set.
  BuildModels();
  BuildForm();

  BonusForm = std::make_unique<TfrmEditBonus>(this, data, util);
  // Both edit forms use this handler. The timer has this form as its context, so it is dropped if
  // the form is destroyed first, and a form that was closed meanwhile is not raised again.
  BonusForm->Closed = [this] {
    Guard([this] { RefreshGrids(); });
    // After the edit form is gone (the platform may hand activation elsewhere as it hides).
    QTimer::singleShot(0, this, [this] {
      if (isVisible()) {
        raise();
        activateWindow();
      }
    });
  };

  SalaryForm = std::make_unique<TfrmEditSalary>(this, data, session, util);
  SalaryForm->Closed = BonusForm->Closed;
  // The buttons and keys go through this replaceable function, not to SalaryForm directly.
  EditWorker = [this](vx::TEditMode mode, int kind) {
    SalaryForm->DBEditFrame1->EdFormEdit(mode, kind, vx::Login().LoginUserID);
  };

  connect(pcPages, &QTabWidget::currentChanged, this, [this] { Guard([this] { PageChange(); }); });
  for (QTableView* g : {GRDSalary, GRDBonus, GRDBudget}) {
    connect(g->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this, g](const QModelIndex& at) {
      // Ignores the selection that SyncGrid sets itself; otherwise following the table would move
      // the table again.
      if (syncing_ || !at.isValid()) return;
      Guard([this, g, at] {
        static_cast<vx::DatasetTableModel*>(g->model())->SelectRow(at.row());
        UpdateDeleteButton();
      });
    });
    connect(g, &QTableView::doubleClicked, this, [this] { Guard([this] { btnEditClick(false); }); });
  }
  ConnectButtons(this, [this](const std::function<void()>& work) { Guard(work); },
                 {{btnFirst, [this] { Navigate(-2); }},
                  {btnPrior, [this] { Navigate(-1); }},
                  {btnNext, [this] { Navigate(1); }},
                  {btnLast, [this] { Navigate(2); }},
                  {btnAdd, [this] { btnAddClick(); }},
                  {btnEdit, [this] { btnEditClick(false); }},
                  {btnView, [this] { btnEditClick(true); }},
                  {btnDelete, [this] { btnDeleteClick(); }}});
  connect(btnPrint, &QPushButton::clicked, this, [this] {
    // Tested at each click, so the callback can be set after the form is built.
    if (ShowReports) Guard(ShowReports);
  });
  connect(btnImport, &QPushButton::clicked, this, [this] {
    if (ShowImport) Guard(ShowImport);
  });
  connect(btnClose, &QPushButton::clicked, this, [this] { close(); });
  // The activated signal comes from the user only. PageChange and FormShow can therefore set this
  // combo without changing the table's index.
  connect(cmbSorting, &QComboBox::activated, this, [this] {
    Guard([this] {
      cmbSortingClick();
      edSearch->clear();
    });
  });
  // textEdited is not sent by clear(), so emptying the box after a new sort does not start a
  // search.
  connect(edSearch, &QLineEdit::textEdited, this, [this] { Guard([this] { edSearchChange(); }); });
  connect(cmbMonths, &QComboBox::activated, this, [this] { Guard([this] { cmbMonthsChange(); }); });
  // clicked is not sent by setChecked, so FormShow and FormActivate can set both boxes without
  // switching the filter on.
  connect(ckExpatriates, &QCheckBox::clicked, this, [this] { Guard([this] { FilterClick(); }); });
  connect(ckNationals, &QCheckBox::clicked, this, [this] { Guard([this] { FilterClick(); }); });
  new vx::KeyPreview(this, [this](QKeyEvent* e) { return KeyDown(e); });
}

TfrmSalaryBrowse::~TfrmSalaryBrowse() {
  // The tables belong to data_, which this form only refers to. A handler left in place would call
  // into a destroyed form at the next scroll.
  data_.tblWorker->AfterScroll = nullptr;
  data_.tblBonus->AfterScroll = nullptr;
}

void TfrmSalaryBrowse::Guard(const std::function<void()>& work) { vx::Guarded(this, work); }

// Pages 0 and 2 both work on the worker table; only page 1 shows bonuses.
bool TfrmSalaryBrowse::WorkersPage() const { return pcPages->currentIndex() != 1; }

vx::TQRVXTable& TfrmSalaryBrowse::PageTable() { return WorkersPage() ? *data_.tblWorker : *data_.tblBonus; }

QTableView* TfrmSalaryBrowse::PageGrid() {
  switch (pcPages->currentIndex()) {
    case 1: return GRDBonus;
    case 2: return GRDBudget;
    default: return GRDSalary;
  }
}

// State is loaded while the form is still hidden. The direct FormActivate call means the first
// opening does not depend on an activation event.
void TfrmSalaryBrowse::Open() {
  Guard([this] { FormShow(); });
  show();
  raise();
  activateWindow();
  FormActivate();
}

void TfrmSalaryBrowse::FormShow() {
  // The override of the delete check does not carry over from an earlier opening.
  override_ = false;
  vx::TQRVXTable& workers = *data_.tblWorker;
  vx::TQRVXTable& bonus = *data_.tblBonus;
  vx::TQRVXTable& company = *data_.tblCompany;
  workerEmpty_ = workers.IsEmpty();
  // Going back to page 0 would otherwise run PageChange at once, before the indexes and month are
  // set up; it is called explicitly further down.
  const QSignalBlocker blockPages(pcPages);
  pcPages->setCurrentIndex(0);
  const std::string name = session_.Selection.Name.substr(0, 92);
  const std::string office = session_.OfficeName.empty() ? session_.Selection.Office : session_.OfficeName;
  setWindowTitle(Utf8("Tableaux de " + name + ", " + office + " - " + std::to_string(data_.OpenYear)));
  // Set before PageChange, which reads the index number back to choose the sort entry.
  workers.SetIndexName("idxName");
  workers.First();
  bonus.SetIndexName("idxNo");
  bonus.First();
  company.First();
  // A null or zero payment day is filled with 25, and the two NonStd settings are cleared in the
  // same post. A company with a day already stored is left as it is.
  if (qr::TField* pay = company.FindField("PaymentDate"); pay && (pay->IsNull() || pay->AsInteger() == 0)) {
    company.Edit();
    pay->SetAsInteger(25);
    company.FieldByName("NonStdAnciennity")->SetAsBoolean(false);
    company.FieldByName("NonStdBonuses")->SetAsBoolean(false);
    company.Post();
  }
  const int locked = data_.Month.LockedUntil;
  lblLocked->setText(locked == 0 ? QStringLiteral("[aucun]") : Utf8(MonthName(locked)));
  cmbMonths->clear();
  for (int m = 1; m <= 12; ++m) cmbMonths->addItem(Utf8(MonthName(m)));
  // Month 3 selects position 2; a current month of 0 gives -1, which selects nothing.
  cmbMonths->setCurrentIndex(data_.Month.CurrentMonth - 1);
  ckExpatriates->setChecked(true);
  ckNationals->setChecked(true);
  data_.ExpatriatesOnly = data_.NationalsOnly = true;
  PageChange();
  cmbSorting->setCurrentIndex(1);
  GRDSalary->setFocus();
  // Set last, because FormActivate does nothing until it is true and an activation during the
  // setup would find the form half filled.
  shown_ = true;
}

void TfrmSalaryBrowse::FormActivate() {
  if (!shown_) return;
  vx::TQRVXTable& workers = *data_.tblWorker;
  if (workers.Filtered()) {
    workers.SetFiltered(false);
    // Unfiltered shows everyone: both boxes say so.
    ckExpatriates->setChecked(true);
    ckNationals->setChecked(true);
    data_.ExpatriatesOnly = data_.NationalsOnly = true;
    RefreshGrids();
  }
  if (WorkersPage()) {
    // The index is read again because a dialog sharing the worker table, as the report dialog does
    // when it sorts, may have changed it. Only the combo is adjusted here.
    const int at = workers.GetIndexNumber();
    if (at >= 1 && at - 1 < cmbSorting->count()) cmbSorting->setCurrentIndex(at - 1);
  }
}

void TfrmSalaryBrowse::PageChange() {
  UpdateDeleteButton();
  const int page = pcPages->currentIndex();
  // The budget page leaves the sort list, scroll handler and grids as the page before left them;
  // cmbSortingClick and edSearchChange also do nothing there.
  if (page == 2) return;
  const bool workers = page == 0;
  cmbSorting->clear();
  const char* const workerSorts[] = {"Numero", "Nom", "Date de naissance", "Date d'embauche"};
  const char* const bonusSorts[] = {"Numero", "Description", "Somme", "Pr\303\251ference"};
  for (const char* s : workers ? workerSorts : bonusSorts) cmbSorting->addItem(QString::fromUtf8(s));
  vx::TQRVXTable& table = PageTable();
  const int at = table.GetIndexNumber();
  // When the table's index has no entry in the list, -1 leaves the combo without a selection
  // instead of naming a wrong sort.
  cmbSorting->setCurrentIndex(at >= 1 && at - 1 < cmbSorting->count() ? at - 1 : -1);
  // Only the table of the page shown reports its moves; the other one's handler is removed on the
  // next line.
  table.AfterScroll = [this](qr::TDataSet*) { UpdateDeleteButton(); };
  (workers ? data_.tblBonus : data_.tblWorker)->AfterScroll = nullptr;
  RefreshGrids();
}

void TfrmSalaryBrowse::UpdateDeleteButton() {
  const bool workers = WorkersPage();
  vx::TQRVXTable& table = PageTable();
  // A closed table counts as empty, and the order of the tests keeps IsEmpty from being asked of
  // it.
  const bool empty = !table.Active() || table.IsEmpty();
  bool used = false;
  if (!empty) {
    if (workers) {
      qr::TField* f = table.FindField("Used");
      used = f && !f->IsNull() && f->AsBoolean();
    } else {
      // This reads through the workers until it finds the bonus, and it happens on each move in
      // the bonus table because the scroll handler leads here.
      used = BonusInUse(*data_.tblWorker, static_cast<uint32_t>(table.FieldByName("No")->AsInteger()));
    }
  }
  // The override lights the button even for a used or missing record. btnDeleteClick still refuses
  // an empty table and a used bonus.
  btnDelete->setEnabled(override_ || (!empty && !used));
  btnEdit->setEnabled(!empty);
  btnView->setEnabled(!empty);
}

void TfrmSalaryBrowse::RefreshGrids() {
  // Refreshed before the models, because the row colours depend on it.
  workerEmpty_ = data_.tblWorker->IsEmpty();
  for (vx::DatasetTableModel* m : {workers_, budget_, bonuses_}) m->Refresh();
  for (QTableView* g : {GRDSalary, GRDBudget, GRDBonus}) {
    SyncGrid(g);
    // Names and accounts of any length show whole; the last column takes
    // the room left.
    g->resizeColumnsToContents();
  }
  UpdateDeleteButton();
}

void TfrmSalaryBrowse::SyncGrid(QTableView* grid) {
  auto* model = static_cast<vx::DatasetTableModel*>(grid->model());
  // Gives the row of the table's current record in the snapshot; a negative row means there is
  // none, and the selection is cleared.
  const int row = model->SyncToDataSet();
  syncing_ = true;
  if (row >= 0)
    grid->setCurrentIndex(model->index(row, 0));
  else
    grid->clearSelection();
  syncing_ = false;
}

// Steps of -2 and 2 go to the first and last record, -1 and 1 to the neighbours. The three grids
// are synced afterwards because two of them follow the same table.
void TfrmSalaryBrowse::Navigate(int step) {
  vx::TQRVXTable& table = PageTable();
  switch (step) {
    case -2: table.First(); break;
    case -1: table.Prior(); break;
    case 1: table.Next(); break;
    default: table.Last(); break;
  }
  for (QTableView* g : {GRDSalary, GRDBudget, GRDBonus}) SyncGrid(g);
  UpdateDeleteButton();
}

void TfrmSalaryBrowse::btnAddClick() {
  if (WorkersPage()) {
    if (EditWorker) EditWorker(vx::emAppend, 4);
    // The combo takes the month from data_ again, in case the edit form moved it.
    cmbMonths->setCurrentIndex(data_.Month.CurrentMonth - 1);
  } else {
    BonusForm->DBEditFrame1->EdFormEdit(vx::emAppend, 4, vx::Login().LoginUserID);
  }
}

void TfrmSalaryBrowse::btnEditClick(bool view) {
  // Needed here because a double click comes straight to this method without looking at the
  // buttons.
  if (PageTable().IsEmpty()) return;
  const vx::TEditMode mode = view ? vx::emView : vx::emEdit;
  const int kind = view ? 2 : 5;
  if (WorkersPage()) {
    if (EditWorker) EditWorker(mode, kind);
  } else {
    BonusForm->DBEditFrame1->EdFormEdit(mode, kind, vx::Login().LoginUserID);
  }
}

void TfrmSalaryBrowse::btnDeleteClick() {
  if (!btnDelete->isEnabled()) return;
  vx::TQRVXTable& table = PageTable();
  if (table.IsEmpty()) return;
  if (vx::Prompts().ConfirmDlg(kConfirmDelete) != vx::kDialogYes) return;
  if (WorkersPage()) {
    // The field is read again after the question, so the decision rests on the record and not just
    // on the button's state.
    qr::TField* used = table.FindField("Used");
    if (used && !used->IsNull() && used->AsBoolean() && !override_) {
      vx::Prompts().ShowErrorDlg(kWorkerUsed);
      return;
    }
    table.Delete();
    // One override covers one worker deletion; the next used worker is refused again.
    override_ = false;
  } else {
    // The override is not consulted for bonuses: one that a worker still refers to stays, even
    // when the button was enabled by it.
    if (BonusInUse(*data_.tblWorker, static_cast<uint32_t>(table.FieldByName("No")->AsInteger()))) {
      vx::Prompts().ShowErrorDlg(kBonusUsed);
      return;
    }
    table.Delete();
  }
  RefreshGrids();
}

void TfrmSalaryBrowse::cmbSortingClick() {
  if (pcPages->currentIndex() == 2) return;
  vx::TQRVXTable& table = PageTable();
  std::vector<std::string> names;
  table.GetIndexNames(names);
  // As in the report dialog, the first index name is skipped, so position 0 takes names[1]. The
  // refresh afterwards is needed because the snapshots still hold the old order.
  const size_t at = static_cast<size_t>(cmbSorting->currentIndex() + 1);
  if (cmbSorting->currentIndex() < 0 || at >= names.size()) return;
  table.SetIndexName(names[at]);
  RefreshGrids();
}

void TfrmSalaryBrowse::edSearchChange() {
  if (pcPages->currentIndex() == 2) return;
  vx::TQRVXTable& table = PageTable();
  if (table.IsEmpty()) return;
  // The typed text is converted to code page 1252 before it becomes a search value.
  const std::string text = qr::qrWideStringToString(edSearch->text().toStdU16String(), 1252);
  table.FindNearest({qr::Variant(text)});
  // The search moves only the current record, so the grids follow it without being read again.
  for (QTableView* g : {GRDSalary, GRDBudget, GRDBonus}) SyncGrid(g);
  UpdateDeleteButton();
}

void TfrmSalaryBrowse::cmbMonthsChange() {
  if (cmbMonths->currentIndex() < 0) return;
  // The month is kept twice: in data_ for the texts and colours of the grids, and in the company
  // record, where it is stored. Position 0 is month 1.
  data_.Month.CurrentMonth = cmbMonths->currentIndex() + 1;
  vx::TQRVXTable& company = *data_.tblCompany;
  company.First();
  company.Edit();
  company.FieldByName("CurrentMonth")->SetAsInteger(data_.Month.CurrentMonth);
  company.Post();
  RefreshGrids();
}

void TfrmSalaryBrowse::FilterClick() {
  vx::TQRVXTable& workers = *data_.tblWorker;
  // The filter is off while the two flags change, and switching it on again applies both together.
  // Going to the first record matters because the former one may now be filtered out.
  workers.SetFiltered(false);
  data_.ExpatriatesOnly = ckExpatriates->isChecked();
  data_.NationalsOnly = ckNationals->isChecked();
  workers.SetFiltered(true);
  workers.First();
  RefreshGrids();
}

bool TfrmSalaryBrowse::KeyDown(QKeyEvent* e) {
  // The keypad flag is removed so that Enter on the keypad passes the test for no modifiers below.
  const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
  if (e->key() == Qt::Key_F12 && mods == (Qt::ShiftModifier | Qt::AltModifier)) {
    // Shift+Alt+F12 switches the override on and off, and the buttons are updated at once to show
    // it.
    override_ = !override_;
    Guard([this] { UpdateDeleteButton(); });
    return true;
  }
  // Other Shift combinations are left to the control that has the focus.
  if (mods & Qt::ShiftModifier) return false;
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (mods != Qt::NoModifier) return false;
      // The key counts as handled even when the button is disabled, so it does not go on to the
      // focused control.
      if (btnView->isEnabled()) Guard([this] { btnEditClick(true); });
      return true;
    case Qt::Key_Escape: close(); return true;
    case Qt::Key_F3:
      if (btnEdit->isEnabled()) Guard([this] { btnEditClick(false); });
      return true;
    case Qt::Key_F4: Guard([this] { btnAddClick(); }); return true;
    case Qt::Key_F5:
      if (btnDelete->isEnabled()) Guard([this] { btnDeleteClick(); });
      return true;
    // Toggles the current worker's mark on the salary and budget pages; a null field counts as
    // unmarked and becomes true.
    case Qt::Key_F9:
      if (WorkersPage() && !data_.tblWorker->IsEmpty())
        Guard([this] {
          vx::TQRVXTable& w = *data_.tblWorker;
          qr::TField* f = w.FieldByName("Selected");
          const bool on = !f->IsNull() && f->AsBoolean();
          w.Edit();
          f->SetAsBoolean(!on);
          w.Post();
        });
      return true;
    default: return false;
  }
}

void TfrmSalaryBrowse::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::ActivationChange) return;
  // A message box over the form is no change of form: coming back from one
  // keeps the filters and the sort as they are.
  if (!isActiveWindow()) {
    // On losing activation, notes whether a modal window took it. The next activation then skips
    // FormActivate once, so answering a delete question keeps the filter, while coming back from
    // an ordinary window clears it.
    QWidget* now = QApplication::activeWindow();
    lostToDialog_ = QApplication::activeModalWidget() != nullptr || (now && now->isModal());
    return;
  }
  if (!lostToDialog_) Guard([this] { FormActivate(); });
  lostToDialog_ = false;
}

void TfrmSalaryBrowse::closeEvent(QCloseEvent* event) {
  // The edit forms are closed while this form's tables and handlers are still in place.
  if (BonusForm && BonusForm->isVisible()) BonusForm->close();
  if (SalaryForm && SalaryForm->isVisible()) SalaryForm->close();
  data_.tblWorker->AfterScroll = nullptr;
  data_.tblBonus->AfterScroll = nullptr;
  // The worker table is left unfiltered for its other users. Active is tested first because the
  // table may already be closed.
  if (data_.tblWorker->Active() && data_.tblWorker->Filtered()) data_.tblWorker->SetFiltered(false);
  // From here FormActivate does nothing until FormShow has run again.
  shown_ = false;
  QWidget::closeEvent(event);
}

}  // namespace payroll
