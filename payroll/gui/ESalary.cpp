/*
 * Edits one worker's year of salary data, a month at a time, over an edit copy of the worker
 * table. Loading decodes the copy into a worker-year record. Leaving an entry stores the changed
 * texts of the month into that record, recomputes the month and shows it again, and leaving the
 * worker writes the differing fields back to the edit copy. The steps share the record, the locked
 * period and the texts last shown, so a month has to be stored before another one is shown.
 */
#include "payroll/gui/ESalary.h"

#include "client/qrdb.h"
#include "foundation/platform_exceptions.h"
#include "framework/gui/vxQtDialogs.h"
#include "framework/vxLogin.h"
#include "framework/vxPrompts.h"
#include "payroll/core/record_codec.h"
#include "payroll/data/table_source.h"
#include "payroll/gui/form_parts.h"
#include "payroll/gui/number_text.h"
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtGui/QCloseEvent>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <cmath>

namespace payroll {

namespace {

const char* const kCopyQuestion = "Voulez-vous copier ce nouveau valeur aux mois suivants?";
const char* const kNoHourFee = "Il faut enregistrer un taux par heure d'abord.";
// The literal is split because a hex escape takes in all hex digits that follow it: the f after
// the accented letter would otherwise become part of the escape.
const char* const kMissingKey = "R\xc3\xa9""ference ou nom de famille manquent!";
const char* const kNotANumber = "Erreur de conversion de numero!";

// A widget that was never given the property yields 0, which counts as editable. The value 3 marks
// an entry that EnableMonthControls keeps disabled.
int TagOf(const QWidget* w) { return w->property("Tag").toInt(); }
void SetTag(QWidget* w, int tag) { w->setProperty("Tag", tag); }

// "temporaire"/"permanent" with the first letter upper-cased.
QString EmploymentWord(bool permanent) { return permanent ? QStringLiteral("Permanent") : QStringLiteral("Temporaire"); }

// Blocks the calling thread, so no events are handled meanwhile. edSalaryCalc calls it twice,
// which adds about 100 ms to each recalculation.
void Pause50() { QThread::msleep(50); }

// After a message box shown while an entry was being left, the platform
// may hand activation to another window once the box is gone: the form
// takes it back then.
void KeepActive(QWidget* form) {
  // The zero timer runs only once control is back in the event loop, after the box has gone.
  // Passing the form as context drops the call if the form is destroyed before that.
  QTimer::singleShot(0, form, [form] {
    if (form->isVisible() && !QApplication::activeModalWidget() && !vx::ClosingDown()) form->activateWindow();
  });
}

// A satellite shown modally over the form; the form is active again after
// it (platforms without a window manager may hand activation elsewhere).
int ExecOver(QWidget* over, QDialog* dialog) {
  // exec runs an event loop of its own, so the form below may be hidden by the time it returns;
  // hence the visibility test before raising it.
  const int result = dialog->exec();
  if (over->isVisible() && !vx::ClosingDown()) {
    over->raise();
    over->activateWindow();
  }
  return result;
}

}  // namespace

// An empty result means no warning, and UpdateMonthControls picks the label's colour by that. With
// both flags set the text names "Ancienneté et Primes"; with only the second it names "Primes".
std::string ManualWarningText(bool seniorityManual, bool bonusesManual) {
  if (!seniorityManual && !bonusesManual) return "";
  const std::string what = seniorityManual ? (bonusesManual ? "Anciennet\xc3\xa9 et Primes" : "Anciennet\xc3\xa9")
                                           : "Primes";
  return " ATTENTION! " + what + " MANUELS!! ";
}

// The field's type picks the element type: months of an Amount field are doubles, those of other
// fields are read as floats. `i` counts months from 0, so January is 0.
double TfrmEditSalary::NumberEntry::Get(const WorkerYear& w, int i) const {
  if (Field->Type == WorkerYearField::Amount) return MonthsOf<double>(w, *Field)[i];
  return MonthsOf<float>(w, *Field)[i];
}

// Counterpart of Get with the same choice of element type. A value for a field that is no Amount
// is narrowed to float, so 0.1 reads back as the nearest float and not as the same double.
void TfrmEditSalary::NumberEntry::Set(WorkerYear& w, int i, double v) const {
  if (Field->Type == WorkerYearField::Amount)
    MonthsOf<double>(w, *Field)[i] = v;
  else
    MonthsOf<float>(w, *Field)[i] = static_cast<float>(v);
}

// Sets things up in the order they are needed: the edit copy with its server table and local
// database, the binder on it, the controls, the frame's callbacks, the satellite forms, and the
// signal connections last. Qt::Window makes the form a top-level window although it has a parent.
TfrmEditSalary::TfrmEditSalary(QWidget* parent, TPayrollData& data, CompanySession& session, vx::TDBUtil& util)
    : QWidget(parent, Qt::Window),
      data_(data),
      session_(session),
      util_(util),
      table_(qr::create<vx::TQREditTable>(nullptr)),
      prompts_(std::make_unique<DialogPrompts>()) {
  setObjectName(QStringLiteral("frmEditSalary"));
  setWindowTitle(FormText("Donn\xc3\xa9""es du Salari\xc3\xa9"));
  EditTable = table_.get();
  EditTable->SetName("tblEditWorker");
  EditTable->ServerTable = data.tblWorker;
  UseLocalDatabase(*EditTable);
  Binder = new vx::FieldBinder(this, EditTable);
  BuildForm();

  DBEditFrame1->MasterTable = EditTable;
  DBEditFrame1->DataSource = Binder;
  // The frame tells a load once more after saving with F2; the first telling
  // did the work (and asked for a new worker's personal data).
  DBEditFrame1->OnAfterDataLoaded = [this](QObject* sender) {
    if (sender == DBEditFrame1) OnAfterDataLoaded();
  };
  DBEditFrame1->OnLeaveRecord = [this](QObject*) { LeaveRecord(); };
  // Reads the fields of the edit copy, not the record in year_. Blanks alone count as missing, and
  // so does a field that is not found. The handler can only withdraw acceptance; it leaves
  // `accept` alone when both are filled.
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

  // The personal form keeps references to the edit copy and to year_, so it works on the same
  // objects as this form and has to be deleted before they go.
  PersonForm = new TfrmEditPerson(this, *EditTable, year_, *data.tblWorker, util);
  SetBonusForm = new TfrmSetBonus(this);
  OverHoursForm = new TfrmEdOverHours(this);
  // Guarded on the satellite itself and not run through Handle, which would try to activate the
  // salary form while the overtime dialog is still open.
  OverHoursForm->HoursLeft = [this] { vx::Guarded(OverHoursForm, [this] { edSalaryCalc(); }); };
  for (QLineEdit* e : OverHoursForm->edOHours) e->setAlignment(Qt::AlignRight);
  TaxHelpForm = new TfrmTaxHelp(this);
  ConnectEntries();
}

void TfrmEditSalary::ConnectEntries() {
  // Leaving an entry stores and recomputes the month; the copying entries
  // ask first whether the new value goes to the following months too.
  for (const NumberEntry& n : numbers_)
    if (n.Input())
      connect(n.Edit, &QLineEdit::editingFinished, this, [this, e = n.Edit] {
        // The copy to later months has to come first: edSalaryCalc shows the month again, which
        // makes the new text the shown one, and Changed would then find nothing to copy.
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
  // `activated` is sent only when the user picks an item, so the index set by ShowMonth does not
  // start a calculation or a question.
  connect(cmbTaxType, &QComboBox::activated, this, [this] {
    Handle([this] {
      CopyToFollowingMonths(cmbTaxType);
      edSalaryCalc();
    });
  });
  for (QLineEdit* e : {edContribPerC, edContrib2PerC})
    connect(e, &QLineEdit::textChanged, this, [this] {
      // Keeps the worker's remaining share in step with each key typed: contributions of 30 and 20
      // leave 100 - 30 - 20 = 50. Parse results are ignored here, since a half-typed number is
      // normal; StoreMonth is what rejects a wrong one.
      double a = 0, b = 0;
      ParseNumberText(edContribPerC->text(), a);
      ParseNumberText(edContrib2PerC->text(), b);
      edSalaryPerC->setText(RateText(100 - a - b));
    });
  // The share and dimension entries are usable only while their account has text, so this is
  // worked out again with every change of the account.
  for (QLineEdit* e : {edContribAccount, edContrib2Account})
    connect(e, &QLineEdit::textChanged, this, [this] { EnableMonthControls(CurrentMonth()); });
  ConnectButtons(this, [this](const std::function<void()>& work) { Handle(work); },
                 {{btnPersonalDat, [this] { btnPersonalDatClick(); }},
                  {btnTemp, [this] { btnTempClick(); }},
                  {btnCopyMonth, [this] { btnCopyMonthClick(); }},
                  {btnBonuses, [this] { btnBonusesClick(); }},
                  {btnCopyHourFee, [this] { btnCopyHourFeeClick(); }},
                  {btnOverHours, [this] { btnOverHoursClick(); }},
                  {btnCalcNet, [this] { btnCalcNetClick(); }},
                  {pnlTaxPercent, [this] { pnlTaxPercentClick(); }}});
  connect(Button2, &QPushButton::clicked, this, [this] { edAddSalSoc->setAlignment(Qt::AlignLeft); });
}

TfrmEditSalary::~TfrmEditSalary() {
  // The bindings and the frame go before the edit copy they follow.
  delete PersonForm;
  // Left to Qt, child widgets would be deleted by the QWidget destructor, which runs after the
  // members of this class, table_ and year_ among them, are already destroyed.
  delete DBEditFrame1;
  delete Binder;
}

// Common wrapper for the handlers of this form. The work may throw qr::EAbort, from StoreMonth for
// one, and an exception must not travel through Qt's signal delivery. Restarting reclaim_ opens
// the one-second span in which changeEvent takes a lost activation back.
void TfrmEditSalary::Handle(const std::function<void()>& work) {
  vx::Guarded(this, work);
  KeepActive(this);
  reclaim_.start();
}

void TfrmEditSalary::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Only the loss of activation by a visible form matters from here on; gaining it, or losing it
  // while the application closes, needs no action.
  if (event->type() != QEvent::ActivationChange || isActiveWindow() || !isVisible() || vx::ClosingDown()) return;
  // Activation handed to another form as a message box of this form's own
  // went (no user chose that form): the form takes it back.
  QWidget* now = QApplication::activeWindow();
  // A modal window, or one whose parent is this form, is a rightful holder of the activation and
  // keeps it.
  if (QApplication::activeModalWidget() || (now && (now->isModal() || now->parentWidget() == this))) return;
  // isValid comes first because the elapsed time of a timer that was never started is undefined.
  // After a second the change is taken for the user's own choice and left alone.
  if (reclaim_.isValid() && reclaim_.elapsed() < 1000) KeepActive(this);
}

// Clamped so that the result less 1 is a valid month index in the record's arrays: a stored 0
// gives 1, and 13 gives 12.
int TfrmEditSalary::CurrentMonth() const { return std::clamp(data_.Month.CurrentMonth, 1, 12); }

// Decodes the active record anew on each call, so it also picks up what the personal form changed.
// With a closed table or no active buffer the record comes back as constructed, without decoded
// values.
Record TfrmEditSalary::EditRecord() {
  Record record(WorkerTable());
  uint8_t* buffer = nullptr;
  if (EditTable->Active() && EditTable->EngineFields() && EditTable->GetActiveRecBuf(buffer) && buffer)
    DecodeRecord(*EditTable->EngineFields(), buffer, record);
  return record;
}

// Fills rates_ and period_, which ShowMonth, StoreMonth and the enabling rules rely on, so it has
// to run before the first month is shown. Only the first company record is used; an empty table
// gives rates taken from a blank record.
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
      // The number is the key of the map, so if two records carried the same one, the record read
      // later would replace the earlier.
      const auto no = static_cast<uint16_t>(r.GetInt("No"));
      bonuses_[no] = BonusChoice{no, TextOf(r, "Name"), r.GetFloat("Sum"), static_cast<int>(r.GetInt("BonusType"))};
    }
  } catch (...) {
    // The table is closed on the failing path too. The exception goes on to the caller, and
    // bonuses_ then holds just the records read so far.
    probe->Close();
    throw;
  }
  probe->Close();
}

// The returned function captures `this` and searches bonuses_ when it is called, so it sees the
// list of the latest ReadBonuses and must not outlive the form. An unknown number gives no value,
// not an error.
BonusLookup TfrmEditSalary::Lookup() const {
  return [this](uint32_t no) -> std::optional<BonusInfo> {
    auto at = bonuses_.find(no);
    if (at == bonuses_.end()) return std::nullopt;
    return BonusInfo{at->second.Type, at->second.Sum};
  };
}

// Starts work on a newly loaded worker. The frame's kind is remembered first, because
// UpdateMonthControls may change it and LeaveRecord puts it back. The fresh prompts_ lets the
// computation's messages be said again for this worker. Company rates and bonuses are read before
// the month is shown, since the computation uses them.
void TfrmEditSalary::OnAfterDataLoaded() {
  rememberedKind_ = DBEditFrame1->Kind();
  prompts_ = std::make_unique<DialogPrompts>();
  const OpenCompany& open = session_.Selection;
  for (int k = 0; k < 4; ++k) {
    // With two dimensions in use, k = 0 and 1 are shown and 2 and 3 hidden, each label together
    // with its three entries.
    const bool on = open.Dims > k;
    lblDim[k]->setText(FormText(open.DimNames[static_cast<size_t>(k)]));
    for (QWidget* w : {static_cast<QWidget*>(lblDim[k]), static_cast<QWidget*>(edSalaryDim[k]),
                       static_cast<QWidget*>(edContribDim[k]), static_cast<QWidget*>(edContrib2Dim[k])})
      w->setVisible(on);
  }
  ReadCompany();
  ReadBonuses();
  const Record record = EditRecord();
  year_ = LoadWorkerYear(record);
  lblOverLine->setText(open.Overtime ? FormText("+  Totals heures supplementaires") : QString());
  edOverSum->setVisible(open.Overtime);
  btnOverHours->setVisible(open.Overtime);
  // Corrects the shared month itself; CurrentMonth only clamps the value it returns.
  if (data_.Month.CurrentMonth < 1) data_.Month.CurrentMonth = 1;
  ref_ = record.GetString("Ref");
  ShowMonth(CurrentMonth());
  UpdateMonthControls(CurrentMonth());
  if (edBaseSalary->isEnabled()) edBaseSalary->setFocus();
  // Taken after ShowMonth, which writes computed values into year_. A snapshot made earlier would
  // make a worker who was only looked at seem changed.
  loaded_ = year_;
  // Comes after the snapshot, so that personal data entered for a new worker counts as a
  // difference from loaded_.
  if (DBEditFrame1->EditMode() == vx::emAppend) btnPersonalDatClick();
}

// Sets the text and remembers it as the baseline for Changed. Code that fills an entry with a
// plain setText instead leaves the baseline alone, which makes StoreMonth treat the new text as an
// entry.
void TfrmEditSalary::SetShownText(QLineEdit* edit, const QString& text) {
  edit->setText(text);
  edit->setCursorPosition(0);
  shown_[edit] = text;
}

// Compares texts, not values, so a number that was rounded for display is not stored back over its
// exact value. An entry never shown counts as changed, and storeAll_ makes every entry count so.
bool TfrmEditSalary::Changed(QLineEdit* edit) const {
  if (storeAll_) return true;
  auto at = shown_.find(edit);
  return at == shown_.end() || at->second != edit->text();
}

// Not a mere display: it computes seniority and the month's results into year_ before filling the
// controls. All texts become the new baseline, so anything typed but not yet stored is lost.
void TfrmEditSalary::ShowMonth(int m) {
  if (m < 1 || m > 12) return;
  const int i = m - 1;
  ComputeSeniority(year_, period_.Year, m, rates_.PaymentDate, *prompts_);
  Recalculate(year_, m, rates_, period_, &overtime_);
  for (const NumberEntry& n : numbers_) {
    const double v = n.Get(year_, i);
    SetShownText(n.Edit, n.Rate() ? RateText(v) : AmountText(v));
  }
  // Widening the first factor to double keeps the product from being computed in float. 22 days at
  // a fee of 150.5 give 3311.
  SetShownText(edDaysTotal, AmountText(double{year_.Days[i]} * year_.DailyFee[i]));
  SetShownText(edHoursTotal, AmountText(double{year_.Hours[i]} * year_.HourlyFee[i]));
  lblMonth->setText(FormText("Salari\xc3\xa9 " + MonthName(m)));
  lblSeniority->setText(FormText("+  Anciennit\xc3\xa9""e apr\xc3\xa8s " + std::to_string(year_.SeniorityYears) + " an(s), " +
                              std::to_string(year_.SeniorityMonths) + " m. et " +
                              std::to_string(year_.SeniorityDays) + " j."));
  lblSocSecRates->setText(RateText(year_.SocSecContribPerC[i]) + QStringLiteral(" + ") +
                          RateText(year_.SocSecContribPerC2[i]));
  double total = 0;
  for (int k = 0; k < 4; ++k) {
    const double multiplier = rates_.OverHour[static_cast<size_t>(k)];
    // Hourly fee times hours times multiplier: 4 hours at a fee of 10 with 1.5 give 60, under a
    // label reading 150%.
    const double amount = double{year_.HourlyFee[i]} * year_.OverHours[i][k] * multiplier;
    total += amount;
    OverHoursForm->lblOHCat[k]->setText(FormText("Heures \xc3\xa0 ") + QString::number(std::lround(multiplier * 100)) +
                                        QStringLiteral("% ="));
    OverHoursForm->lblOHAmount[k]->setText(AmountText(amount));
    SetShownText(OverHoursForm->edOHours[k], RateText(year_.OverHours[i][k]));
  }
  OverHoursForm->edTotal->setText(AmountText(total));
  cmbTaxType->setCurrentIndex(std::clamp(static_cast<int>(year_.TaxType[i]), 0, 2));
  // Remembers the index after clamping. A stored type above 2 is shown as 2, yet keeps its value
  // until the user picks another item, because StoreMonth compares with this index.
  shownTaxType_ = cmbTaxType->currentIndex();
  const OpenCompany& open = session_.Selection;
  for (const AccountEntry& a : accounts_) {
    const int32_t v = a.Months(year_)[i];
    // A negative Dim marks an account number; otherwise it is the index of the dimension whose
    // text setting governs the format.
    SetShownText(a.Edit, FormText(a.Dim() < 0 ? FormatAccount(v) : FormatDimension(v, open.DimText[static_cast<size_t>(a.Dim())])));
    a.Edit->setAlignment(Qt::AlignLeft);
  }
  SetShownText(edOwnAccount, FormText(FormatAccount(year_.OwnAccount)));
  SetShownText(edSalaryPerC, RateText(100.0 - year_.ContribPerC[i] - year_.Contrib2PerC[i]));
  storeAll_ = false;
}

// Stores the changed entries into a copy of the record and replaces year_ only at the end, so a
// wrong entry leaves the record as it was. It then throws qr::EAbort, which also stops the caller
// before it changes month or redraws.
void TfrmEditSalary::StoreMonth(int m) {
  if (m < 1 || m > 12) return;
  const int i = m - 1;
  WorkerYear next = year_;
  // A wrong entry is said every time it stops the storing (the reports of
  // the month's computation are said once a worker).
  DialogPrompts entry;
  // Does not return: after giving the entry the focus it throws, so the code after a call of it
  // never uses an unparsed value.
  auto fail = [this](QLineEdit* e) {
    reclaim_.start();
    e->setFocus();
    throw qr::EAbort("Operation aborted");
  };
  for (const NumberEntry& n : numbers_) {
    // Computed entries are skipped, since Recalculate supplies them, and so are texts that have
    // not changed since they were shown.
    if (!n.Input() || !Changed(n.Edit)) continue;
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
  // An index of -1 means nothing is selected and must not be cast to an unsigned type.
  if (cmbTaxType->currentIndex() >= 0 && (storeAll_ || cmbTaxType->currentIndex() != shownTaxType_))
    next.TaxType[i] = static_cast<uint8_t>(cmbTaxType->currentIndex());
  const OpenCompany& open = session_.Selection;
  for (const AccountEntry& a : accounts_) {
    if (!Changed(a.Edit)) continue;
    // The parsers signal a wrong text by EAbort. It is caught only to move the focus to the entry,
    // after which `fail` throws it again.
    try {
      a.Months(next)[i] = a.Dim() < 0 ? ParseAccount(a.Edit->text().toStdString(), entry)
                                     : ParseDimension(a.Edit->text().toStdString(),
                                                      open.DimText[static_cast<size_t>(a.Dim())], entry);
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
  // Done before Recalculate, so that the month is computed after the bonus sums are stored. A
  // month without base salary gets none.
  if (next.BaseSalary[i] != 0)
    StoreBonusSums(next, m, SumBonusKinds(next.Bonuses, Lookup(), *prompts_), rates_, period_.Year);
  Recalculate(next, m, rates_, period_, &overtime_);
  // The point of commitment: everything that could reject an entry lies behind.
  year_ = next;
  storeAll_ = false;
}

// Stores the current month, shows it again with the results and then adapts the controls to them.
// Moving the focus or opening a message box can end editing in another entry and call this again,
// so busy_ turns nested calls away.
void TfrmEditSalary::edSalaryCalc() {
  if (busy_) return;
  busy_ = true;
  struct Done {
    bool& busy;
    // A destructor clears the flag, so it is also cleared when StoreMonth throws. Were it left
    // set, no later entry would be computed.
    ~Done() { busy = false; }
  } done{busy_};
  const int m = CurrentMonth();
  StoreMonth(m);
  Pause50();
  ShowMonth(m);
  Pause50();
  UpdateMonthControls(m);
}

// Derives captions, visibility, colours and edit rights from the month's record. It relies on
// year_ being up to date, so callers run it after ShowMonth or after changing the record.
void TfrmEditSalary::UpdateMonthControls(int m) {
  if (m < 1 || m > 12) return;
  const int i = m - 1;
  const bool holiday = rates_.UseHolidayFormula && m == year_.ThisHolidayMonth;
  // Kinds 1 and 2 found at load are kept for the whole visit. Otherwise the lock decides: with
  // months locked up to 3, month 3 gets kind 2 and month 4 gets kind 5. The holiday month gets 5
  // even when locked.
  if (rememberedKind_ != 1 && rememberedKind_ != 2) {
    DBEditFrame1->SetKind(m > period_.LockedUntil || holiday ? 5 : 2);
    if (EditTable->Active()) DBEditFrame1->UpdateButtons();
  }
  btnCalcNet->setEnabled(year_.NoSocSec);
  BuildBonusLines();
  lblBaseSalary->setText(holiday ? FormText("Indemnit\xc3\xa9 de cong\xc3\xa9") : FormText("Salaire de base"));
  SetTag(edBaseSalary, holiday ? 3 : 0);
  pnlHoliday->setVisible(holiday);
  const bool permanent = year_.Permanent[i];
  const Record record = EditRecord();
  lblName->setText(EmploymentWord(permanent) + QLatin1Char(' ') + FormText(ref_) + QStringLiteral(" -> ") +
                   FormText(FamForeText(TextOf(record, "FamilyName"), TextOf(record, "ForeName"))));
  btnTemp->setText(QStringLiteral("Changer au ") + EmploymentWord(!permanent));
  // Shown only for a worker without social security: half of the month's amount, so 1000 gives
  // 500.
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
  // The rule for this company code and month makes all three groups manual at once. Without it
  // seniority and free bonuses follow the company's settings, while the other bonuses follow the
  // worker's own flag.
  const bool rule = ManualAmountsRule(rates_.Code, period_.Year, m);
  const bool seniorityManual = rule || rates_.NonStdAnciennity;
  const bool socManual = rule || year_.ManBonuses;
  const bool freeManual = rule || rates_.NonStdBonuses;
  // The tags have to be set before EnableMonthControls at the end, which reads them to decide what
  // can be entered.
  SetTag(edAnciennity, !holiday && seniorityManual ? 0 : 3);
  SetTag(edAddSalSoc, socManual ? 0 : 3);
  SetTag(edAddSalTaxSoc, socManual ? 0 : 3);
  SetTag(edAddSal, freeManual ? 0 : 3);
  const std::string warning = ManualWarningText(seniorityManual, socManual || freeManual);
  lblWarning->setText(FormText(warning));
  SetBackground(lblWarning, warning.empty() ? QColor() : QColor(Qt::yellow));
  EnableMonthControls(m);
}

// Enables everything the month allows first and then takes rights away, so the order of the steps
// matters. Kind 2 or a locked month makes the entries read-only, except in the holiday month.
void TfrmEditSalary::EnableMonthControls(int m) {
  if (m < 1 || m > 12) return;
  const bool holiday = rates_.UseHolidayFormula && m == year_.ThisHolidayMonth;
  const bool editable = (DBEditFrame1->Kind() != 2 && m > period_.LockedUntil) || holiday;
  for (QWidget* w : findChildren<QWidget*>()) {
    // findChildren also reaches into the satellite dialogs, which are windows of their own. They
    // are left out here, and the overtime entries are handled separately at the end.
    if (w->window() != this || (!qobject_cast<QLineEdit*>(w) && !qobject_cast<QComboBox*>(w))) continue;
    w->setEnabled(editable && TagOf(w) != 3);
  }
  // The computed values stay readable: shown, never entered.
  for (const NumberEntry& n : numbers_)
    if (!n.Input()) n.Edit->setEnabled(true);
  for (QLineEdit* e : {edDaysTotal, edHoursTotal, edSalaryPerC}) e->setEnabled(true);
  const bool share1 = !edContribAccount->text().trimmed().isEmpty();
  const bool share2 = !edContrib2Account->text().trimmed().isEmpty();
  for (int k = 0; k < 4; ++k) {
    // Combined with the present state, so an account with text never enables an entry that the
    // month or its tag has disabled.
    edContribDim[k]->setEnabled(edContribDim[k]->isEnabled() && share1);
    edContrib2Dim[k]->setEnabled(edContrib2Dim[k]->isEnabled() && share2);
  }
  edContribPerC->setEnabled(edContribPerC->isEnabled() && share1);
  edContrib2PerC->setEnabled(edContrib2PerC->isEnabled() && share2);
  for (QLineEdit* e : OverHoursForm->edOHours) e->setEnabled(editable);
}

// Sorts the worker's bonuses by kind and lists them in the tooltips of the three sum entries.
// Empty slots (0), unknown numbers and kinds outside 1 to 3 are left out. The kind serves directly
// as index, so position 0 stays empty.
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
      tip += QString::number(l.No) + QStringLiteral("  ") + FormText(l.Name) + QStringLiteral(" : ") + AmountText(l.Sum) +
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
    // Starts at the current month itself: in October, m = 10, indexes 9 to 11 are set, October to
    // December. A missing selection is stored as 0.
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
    // Reached only with a parsed value, so a wrong text changes no month. When the user declines
    // the question, the caller's edSalaryCalc still stores the value in the current month alone.
    for (int j = m - 1; j < 12; ++j) n.Set(year_, j, v);
    return;
  }
  for (const AccountEntry& a : accounts_) {
    if (a.Edit != edit) continue;
    int32_t v = 0;
    try {
      v = a.Dim() < 0 ? ParseAccount(edit->text().toStdString(), entry)
                    : ParseDimension(edit->text().toStdString(), open.DimText[static_cast<size_t>(a.Dim())], entry);
    } catch (const qr::EAbort&) {
      edit->setFocus();
      throw;
    }
    for (int j = m - 1; j < 12; ++j) a.Months(year_)[j] = v;
    return;
  }
}

// Gives the frame back the kind it had at load and writes the record if it is being edited. A
// wrong entry throws out of StoreMonth before anything is written.
void TfrmEditSalary::LeaveRecord() {
  if (rememberedKind_ != 0) DBEditFrame1->SetKind(rememberedKind_);
  if (!EditTable->Active() || EditTable->State() == qr::dsBrowse) return;
  StoreMonth(CurrentMonth());
  // Unchanged since it was shown at load: the copy stays unmodified.
  if (!SameBytes(year_, loaded_)) WriteRecord();
}

// Encodes year_ over a copy of the current record and sets only the fields whose values differ, so
// fields edited elsewhere on the same copy are not overwritten with themselves.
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
    // A field without a value in the new record is skipped as well, so nothing is emptied from
    // here.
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
      // Texts are not written by this method, and a difference in one does not count as a change.
      continue;
    }
    changed = true;
  }
  if (changed) {
    // Posting ends the edit state, so it is entered again at once for further work on the copy.
    // Without a change neither happens.
    EditTable->Post();
    EditTable->Edit();
  }
}

bool TfrmEditSalary::KeyDown(QKeyEvent* e) {
  // The keypad flag is removed so that Enter and the arrows of the keypad act like the main keys.
  const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
  if (mods == Qt::NoModifier) {
    switch (e->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Down: focusNextChild(); return true;
      case Qt::Key_Up: focusPreviousChild(); return true;
      case Qt::Key_F6:
        // F6 is used up even while the button is disabled; it then simply does nothing.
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

// Stores the month before moving on; a wrong entry throws here and the month stays. Adding 12
// keeps the remainder from going negative: from 1 back gives 11 % 12 + 1 = 12, and from 12 forward
// gives 24 % 12 + 1 = 1. The year does not change.
void TfrmEditSalary::ChangeMonth(int step) {
  StoreMonth(CurrentMonth());
  data_.Month.CurrentMonth = (CurrentMonth() - 1 + step + 12) % 12 + 1;
  ShowMonth(CurrentMonth());
  UpdateMonthControls(CurrentMonth());
}

void TfrmEditSalary::btnPersonalDatClick() {
  PersonForm->FormShow();
  ExecOver(this, PersonForm);
  // The dialog edits the table copy, so the personal part of year_ and the reference are read
  // again before the month is recomputed with them.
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
  // All months from this one on get the opposite of this month's state, rather than each being
  // flipped. If April is permanent, April to December become temporary whatever they were.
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
  // ShowMonth works on period_ and writes into year_, so both are saved here and put back once the
  // controls hold the earlier month's texts.
  const PayPeriod period = period_;
  period_.LockedUntil = 12;
  ShowMonth(m - 1);
  period_ = period;
  year_ = kept;
  // Has to follow ShowMonth, which clears the flag. The copied texts are now the baseline, so
  // without it Changed would find no difference and none of them would be stored.
  storeAll_ = true;
  lblMonth->setText(FormText("Salari\xc3\xa9 ") + FormText(MonthName(m)).toUpper());
}

void TfrmEditSalary::btnBonusesClick() {
  ReadBonuses();
  std::vector<BonusChoice> list;
  for (const auto& [no, b] : bonuses_) list.push_back(b);
  SetBonusForm->Prepare(list, year_.Bonuses);
  if (ExecOver(this, SetBonusForm) != QDialog::Accepted) return;
  // Runs only after the dialog was accepted; cancelling leaves the worker's selection as it was.
  std::copy(std::begin(SetBonusForm->Selected), std::end(SetBonusForm->Selected), std::begin(year_.Bonuses));
  // Plain setText, so the sums differ from the shown texts and edSalaryCalc takes them as entries.
  edAddSal->setText(AmountText(SetBonusForm->Sums.Kind[1]));
  edAddSalSoc->setText(AmountText(SetBonusForm->Sums.Kind[2]));
  edAddSalTaxSoc->setText(AmountText(SetBonusForm->Sums.Kind[3]));
  edSalaryCalc();
}

void TfrmEditSalary::btnCopyHourFeeClick() {
  const int i = CurrentMonth() - 1;
  year_.HourlyFee[i] = static_cast<float>(year_.ExactHourFee[i]);
  // The record already holds the value, so the text is set as shown. With setText the displayed,
  // possibly rounded number would be parsed and stored over it.
  SetShownText(edHourlyFee, AmountText(year_.HourlyFee[i]));
  UpdateMonthControls(CurrentMonth());
}

void TfrmEditSalary::btnOverHoursClick() {
  double fee = 0;
  // Overtime amounts are multiples of the hourly fee, so the dialog is refused while the fee is
  // unreadable or zero.
  if (!ParseNumberText(edHourlyFee->text(), fee) || fee == 0) {
    vx::Prompts().ShowErrorDlg(kNoHourFee);
    return;
  }
  const Record record = EditRecord();
  OverHoursForm->setWindowTitle(FormText(FamForeText(TextOf(record, "FamilyName"), TextOf(record, "ForeName")) + " - " +
                                      MonthName(CurrentMonth())));
  ExecOver(this, OverHoursForm);
  // How the dialog was closed is not looked at: hours typed in it are stored in either case.
  edSalaryCalc();
}

void TfrmEditSalary::btnCalcNetClick() {
  double net = 0, benefits = 0, reduction = 0;
  // The base salary entry is read as the wanted net here. On confirmation it is replaced by the
  // gross computed from it, which edSalaryCalc then stores like a typed value.
  ParseNumberText(edBaseSalary->text(), net);
  ParseNumberText(edIndSalTax->text(), benefits);
  ParseNumberText(edTaxCat->text(), reduction);
  const double gross = GrossFromNet(period_.Year, net, benefits, static_cast<float>(reduction));
  const QString text = FormText("Le salaire brut, \xc3\xa0 partir d'un net de ") + AmountText(net) + QLatin1Char('\r') +
                       FormText("est calcul\xc3\xa9 \xc3\xa0 la somme de ") + AmountText(gross) + QLatin1Char('\r') +
                       FormText("Le montant d'ITS est de ") + edTax->text() + QStringLiteral("\r\r") +
                       FormText("Crit\xc3\xa8res inclus \xc3\xa0 la calculation:\r") + FormText("R\xc3\xa9""duction ITS = ") +
                       RateText(reduction) + QStringLiteral("%\r") + FormText("Avantages en nature: ") +
                       AmountText(benefits) + QStringLiteral("\r\r") +
                       FormText("Copier le montant brut au champ Salaire de base?");
  if (vx::Prompts().ConfirmDlg(text.toStdString()) != vx::kDialogYes) return;
  edBaseSalary->setText(AmountText(gross));
  edSalaryCalc();
}

void TfrmEditSalary::pnlTaxPercentClick() {
  double reduction = 0;
  ParseNumberText(edTaxCat->text(), reduction);
  TaxHelpForm->Prepare(reduction);
  if (ExecOver(this, TaxHelpForm) != QDialog::Accepted) return;
  // Set as an entry and not as a shown text, so the chosen reduction is stored for this month; the
  // question about later months is not asked on this path.
  edTaxCat->setText(RateText(TaxHelpForm->Reduction));
  edSalaryCalc();
}

void TfrmEditSalary::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  // The owner is told only when the close was accepted and a callback was set.
  if (event->isAccepted() && Closed) Closed();
}

}  // namespace payroll
