/*
 * Edits the personal data of one worker in a modal dialog, on an edit copy owned by the caller and
 * alongside that worker's WorkerYear. FormShow puts four values of the year into the edit copy and
 * then loads the controls; bindings carry most fields, while notes and the bank's account number
 * are moved by hand. The close button stores those two, decodes the edit copy back into the year
 * and ends in done, where MayClose can still keep the dialog open. Nothing here posts the record,
 * so changes stay in the edit copy and the year.
 */
#include "payroll/gui/EPerson.h"
#include "client/qrdb.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllWideString.h"
#include "framework/gui/vxQtDialogs.h"
#include "framework/vxPrompts.h"
#include "payroll/core/record_codec.h"
#include "payroll/data/dialog_prompts.h"
#include "payroll/gui/form_parts.h"
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>
#include <cstring>

namespace payroll {

namespace {

// Shown by MayClose, one at a time, for the first check that fails.
const char* const kNoFamilyName = "Il faut registrer le nom de famille et le prenom!";
const char* const kNoRef = "Il faut donner une code de reference!";
const char* const kRefUsed = "Cette reference est d\xc3\xa9j\xc3\xa0 utilis\xc3\xa9""e!";

// The edits of the form: field, caption, characters (0: a date).
struct PersonEdit {
  // Used four ways: as the field to bind, the key in Edits, and the end of the object names of
  // edit and label, so "Ref" gives edRef and lblRef.
  const char* Field;
  const char* Caption;
};
// The order is the order on screen, ten rows to a pair of columns. A2 continues the address and so
// has no caption. AccBankAccount is absent because its edit is not bound.
const PersonEdit kPersonEdits[] = {
    {"Ref", "R\xc3\xa9""f\xc3\xa9rence"},   {"FamilyName", "Nom de famille"}, {"ForeName", "Pr\xc3\xa9nom"},
    {"A1", "Adresse"},                       {"A2", ""},                       {"Zip", "Code postal"},
    {"City", "Ville"},                       {"PrivatePhone", "T\xc3\xa9l. priv\xc3\xa9"},
    {"WorkPhone", "T\xc3\xa9l. travail"},    {"Father", "P\xc3\xa8re"},        {"Mother", "M\xc3\xa8re"},
    {"BornWhere", "N\xc3\xa9(e) \xc3\xa0"}, {"BirthDate", "Date de naissance"},
    {"Nationality", "Nationalit\xc3\xa9"},  {"Category", "Cat\xc3\xa9gorie"}, {"WorkType", "Emploi"},
    {"StartedDate", "Date d'embauche"},      {"BankName", "Banque"},           {"BankAccount", "Compte bancaire"},
    {"LastHolidayYear", "Ann\xc3\xa9""e du dernier cong\xc3\xa9"},
};

// The current record of the edit copy in the worker layout.
Record EditRecord(vx::TQREditTable& table) {
  // Starts from a fresh record in the worker layout, and returns it undecoded when the table is
  // closed or has no current buffer, so callers get a usable layout either way.
  Record record(WorkerTable());
  uint8_t* buffer = nullptr;
  if (table.Active() && table.EngineFields() && table.GetActiveRecBuf(buffer) && buffer)
    DecodeRecord(*table.EngineFields(), buffer, record);
  return record;
}

// The fields may be written in these two states; FormShow, StoreNotes and btnBrutSalClick test it
// before they set a value.
bool Editing(const qr::TDataSet& t) { return t.State() == qr::dsEdit || t.State() == qr::dsInsert; }

// A field the table lacks reads as empty text, which MayClose then treats like a field left blank.
QString EditFieldText(vx::TQREditTable& table, const char* name) {
  qr::TField* f = table.FindField(name);
  return f ? vx::FieldDisplayText(*f) : QString();
}

}  // namespace

// The table, year, workers and util are kept as references and must outlive the dialog.
TfrmEditPerson::TfrmEditPerson(QWidget* parent, vx::TQREditTable& table, WorkerYear& year, vx::TQRVXTable& workers,
                               vx::TDBUtil& util)
    : QDialog(parent), table_(table), year_(year), workers_(workers), util_(util) {
  setObjectName(QStringLiteral("frmEditPerson"));
  setWindowTitle(FormText("Donn\xc3\xa9""es personelles du salari\xc3\xa9(e)"));
  setModal(true);
  Binder = new vx::FieldBinder(this, &table);
  auto* grid = new QGridLayout;
  int row = 0, column = 0;
  for (const PersonEdit& e : kPersonEdits) {
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QStringLiteral("ed") + QString::fromLatin1(e.Field));
    Binder->Bind(edit, e.Field);
    Edits[e.Field] = edit;
    auto* label = new QLabel(FormText(e.Caption), this);
    label->setObjectName(QStringLiteral("lbl") + QString::fromLatin1(e.Field));
    label->setBuddy(edit);
    grid->addWidget(label, row, column);
    grid->addWidget(edit, row, column + 1);
    // After ten rows the next pair of columns begins: "Mother", the eleventh entry, lands in row
    // 0, columns 2 and 3. The twenty entries end with row 0 and column 4, where the account edit
    // below goes.
    if (++row == 10) row = 0, column += 2;
  }
  edRef = Edits["Ref"];
  edRef->setMaxLength(7);
  edFamilyName = Edits["FamilyName"];
  edForeName = Edits["ForeName"];
  // Left unbound because the number is shown through FormatAccount and read back through
  // ParseAccount, in FormShow and StoreNotes.
  auto* accBank = new QLineEdit(this);
  accBank->setObjectName(QStringLiteral("edAccBankAccount"));
  Edits["AccBankAccount"] = accBank;
  grid->addWidget(new QLabel(FormText("Compte comptable banque"), this), row, column);
  grid->addWidget(accBank, row, column + 1);

  ckNoSocSec = new QCheckBox(FormText("Expatri\xc3\xa9 (exoner\xc3\xa9 de l'INPS)"), this);
  ckNoSocSec->setObjectName(QStringLiteral("ckNoSocSec"));
  ckManBonuses = new QCheckBox(FormText("Indemnit\xc3\xa9s man."), this);
  ckManBonuses->setObjectName(QStringLiteral("ckManBonuses"));
  ckPayViaBank = new QCheckBox(FormText("Virement \xc3\xa0 la banque"), this);
  ckPayViaBank->setObjectName(QStringLiteral("ckPayViaBank"));
  Binder->Bind(ckNoSocSec, "NoSocSec");
  Binder->Bind(ckManBonuses, "ManBonuses");
  Binder->Bind(ckPayViaBank, "PayViaBank");
  cmbLastHolidayMonth = new vx::TDBIntComboBox(this);
  cmbLastHolidayMonth->setObjectName(QStringLiteral("cmbLastHolidayMonth"));
  cmbThisHolidayMonth = new vx::TDBIntComboBox(this);
  cmbThisHolidayMonth->setObjectName(QStringLiteral("cmbThisHolidayMonth"));
  // Index 0 stands for no month and index m for month m, so March is index 3. The entry for none
  // must stay first or the months shift by one.
  for (vx::TDBIntComboBox* c : {cmbLastHolidayMonth, cmbThisHolidayMonth}) {
    c->addItem(QStringLiteral("[aucun]"));
    for (int m = 1; m <= 12; ++m) c->addItem(QString::fromUtf8(MonthName(m).c_str()));
  }
  Binder->Bind(cmbLastHolidayMonth, "LastHolidayMonth");
  Binder->Bind(cmbThisHolidayMonth, "ThisHolidayMonth");
  // Not bound either: FormShow fills it and StoreNotes writes it back.
  memNotes = new QPlainTextEdit(this);
  memNotes->setObjectName(QStringLiteral("memNotes"));
  memNotes->setMaximumHeight(70);
  btnBrutSal = new QPushButton(FormText("Salaire brut l'a.p."), this);
  btnBrutSal->setObjectName(QStringLiteral("btnBrutSal"));
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in one of the
  // edits would then press one.
  btnBrutSal->setAutoDefault(false);
  btnClose = new QPushButton(FormText("&Fermer fen\xc3\xaatre des donn\xc3\xa9""es personelles"), this);
  btnClose->setObjectName(QStringLiteral("btnClose"));
  btnClose->setAutoDefault(false);
  // Made once and used again for each opening; Prepare gives it the current amounts.
  BrutSalForm = new TfrmBrutSalLastYear(this);

  auto* flags = new QGridLayout;
  flags->addWidget(ckNoSocSec, 0, 0);
  flags->addWidget(ckManBonuses, 0, 1);
  flags->addWidget(ckPayViaBank, 0, 2);
  flags->addWidget(new QLabel(FormText("Dernier cong\xc3\xa9:"), this), 1, 0);
  flags->addWidget(cmbLastHolidayMonth, 1, 1);
  flags->addWidget(new QLabel(FormText("Cong\xc3\xa9 cette ann\xc3\xa9""e:"), this), 2, 0);
  flags->addWidget(cmbThisHolidayMonth, 2, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnBrutSal);
  buttons->addStretch(1);
  buttons->addWidget(btnClose);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addLayout(flags);
  layout->addWidget(new QLabel(FormText("Notes"), this));
  layout->addWidget(memNotes);
  layout->addLayout(buttons);
  resize(720, 520);
  connect(btnBrutSal, &QPushButton::clicked, this, [this] { vx::Guarded(this, [this] { btnBrutSalClick(); }); });
  connect(btnClose, &QPushButton::clicked, this, [this] { vx::Guarded(this, [this] { btnCloseClick(); }); });
}

// The binder goes while the edits it follows still exist; QDialog deletes those children after
// this body.
TfrmEditPerson::~TfrmEditPerson() { delete Binder; }

// Prepares the dialog for the worker now in the table. It has to run at each showing, since
// MayClose compares against the reference remembered here.
void TfrmEditPerson::FormShow() {
  const QString ref = EditFieldText(table_, "Ref");
  openedRef_ = ref.trimmed();
  const bool editing = Editing(table_);
  // The year's values replace those of the record, and this must come before LoadAll for the
  // controls to show them. Outside an edit the record is left as it is.
  if (editing) {
    table_.FieldByName("NoSocSec")->SetAsBoolean(year_.NoSocSec);
    table_.FieldByName("ManBonuses")->SetAsBoolean(year_.ManBonuses);
    table_.FieldByName("LastHolidayMonth")->SetAsInteger(year_.LastHolidayMonth);
    table_.FieldByName("ThisHolidayMonth")->SetAsInteger(year_.ThisHolidayMonth);
  }
  Binder->LoadAll();
  memNotes->setPlainText(EditFieldText(table_, "Notes"));
  // An account that is null or missing is passed on as kEmptyNumber.
  qr::TField* acc = table_.FindField("AccBankAccount");
  Edits["AccBankAccount"]->setText(
      QString::fromUtf8(FormatAccount(acc && !acc->IsNull() ? static_cast<int32_t>(acc->AsInteger()) : kEmptyNumber).c_str()));
  // Inputs are enabled only during an edit; push buttons match none of these classes and stay
  // usable. The search is recursive, so it also covers any such inputs inside BrutSalForm, a child
  // of this dialog.
  for (QWidget* w : findChildren<QWidget*>())
    if (w != btnClose && (qobject_cast<QLineEdit*>(w) || qobject_cast<QCheckBox*>(w) || qobject_cast<QComboBox*>(w) ||
                          qobject_cast<QPlainTextEdit*>(w)))
      w->setEnabled(editing);
  edRef->setFocus();
}

// Brings the bound edits, the notes and the account into the edit copy; does nothing when the
// record is not being edited. Notes are cut to their first 80 characters.
void TfrmEditPerson::StoreNotes() {
  if (!Editing(table_)) return;
  Binder->UpdateData();
  vx::SetFieldFromText(*table_.FieldByName("Notes"), memNotes->toPlainText().left(80));
  DialogPrompts prompts;
  const int32_t acc = ParseAccount(Edits["AccBankAccount"]->text().toStdString(), prompts);
  table_.FieldByName("AccBankAccount")->SetAsInteger(acc);
}

// Opens last year's twelve gross amounts from the edit copy. On acceptance they go to both the
// edit copy and year_, so the two agree; a cancelled dialog or a record not in edit changes
// neither.
void TfrmEditPerson::btnBrutSalClick() {
  const Record record = EditRecord(table_);
  double amounts[12];
  ReadAmountArray(record, "BrutSalaryLastYear", amounts);
  BrutSalForm->Prepare(amounts, year_.LastHolidayMonth, year_.LastHolidayYear, OpenYear);
  const int result = BrutSalForm->exec();
  // Focus returns here only if this dialog is still showing and the program is not ending.
  if (isVisible() && !vx::ClosingDown()) activateWindow();
  if (result != QDialog::Accepted || !Editing(table_)) return;
  // The field takes the twelve doubles as one block of bytes, 12 x 8 = 96, so Amounts must hold
  // exactly as many values as the local array.
  std::vector<uint8_t> bytes(sizeof amounts);
  std::memcpy(bytes.data(), BrutSalForm->Amounts, bytes.size());
  table_.FieldByName("BrutSalaryLastYear")->SetAsVariant(qr::Variant::FromBytes(bytes));
  // The salary form writes its record back when the worker is left.
  std::copy(std::begin(BrutSalForm->Amounts), std::end(BrutSalForm->Amounts), std::begin(year_.BrutSalaryLastYear));
}

// The order matters: StoreNotes fills the edit copy, and only then is it decoded into year_.
// Rejected undoes nothing, as the values are already stored. If MayClose refuses, the dialog stays
// open and the next click repeats all of it.
void TfrmEditPerson::btnCloseClick() {
  StoreNotes();
  LoadWorkerPersonal(EditRecord(table_), year_);
  done(QDialog::Rejected);
}

// Pending text is moved into the record first, so the checks see what was just typed. The first
// failing check shows its message, puts the focus on the edit concerned and returns false.
bool TfrmEditPerson::MayClose() {
  Binder->UpdateData();
  if (EditFieldText(table_, "FamilyName").trimmed().isEmpty()) {
    vx::Prompts().ShowErrorDlg(kNoFamilyName);
    edFamilyName->setFocus();
    return false;
  }
  const QString ref = EditFieldText(table_, "Ref").trimmed();
  if (ref.isEmpty()) {
    vx::Prompts().ShowErrorDlg(kNoRef);
    edRef->setFocus();
    return false;
  }
  // The lookup runs only for a changed reference, as the worker's own would otherwise be found as
  // used. Case does not count as a change: "ab12" retyped as "AB12" skips it, and so do blanks
  // around it.
  if (ref.compare(openedRef_, Qt::CaseInsensitive) != 0) {
    // The key is converted to code page 1252 before it is looked up through idxNo.
    const std::string key = qr::qrWideStringToString(ref.toStdU16String(), 1252);
    if (util_.QRKeyExist(workers_, "idxNo", {qr::Variant(key)})) {
      vx::Prompts().ShowErrorDlg(kRefUsed);
      edRef->setFocus();
      return false;
    }
  }
  return true;
}

// QDialog's accept and reject, and with them Esc and the window's close button, all end here, so
// the check covers each way out. Returning without the base call keeps the dialog open.
void TfrmEditPerson::done(int result) {
  // While the program ends nobody can answer the check.
  if (!vx::ClosingDown() && !MayClose()) return;
  QDialog::done(result);
}

}  // namespace payroll
