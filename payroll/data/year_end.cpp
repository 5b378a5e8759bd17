/*
 * Locks months for good, opens or creates the following year's tables, and fills them from the
 * open year. The two years share one database and session and differ by table prefix, so most
 * steps depend on which prefix the data module holds. CreateNextYear moves the shared session and
 * module to the other year and back again. The transfer leaves them where they are and opens its
 * own source and target tables by full name, company record first, then workers, then bonus types.
 * Each worker goes from stored record to WorkerYear, through CarryWorkerYear, and back into the
 * copied record.
 */
#include "payroll/data/year_end.h"

#include "client/qrdb.h"
#include "foundation/platform_exceptions.h"
#include "framework/QRVXTabl.h"
#include "framework/uQuarlDM.h"
#include "framework/vxGauge.h"
#include "framework/vxPrompts.h"
#include "payroll/core/company_session.h"
#include "payroll/core/record_codec.h"
#include "payroll/data/dialog_prompts.h"
#include "payroll/data/table_source.h"
#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

namespace payroll {

namespace {

// Upper case of the month names' letters: ASCII, and the two-byte UTF-8
// letters of the Latin-1 range (é to É); ÷ and ÿ have no such partner.
std::string UpperLatin(const std::string& text) {
  // In UTF-8 these capitals sit 0x20 below their small letters in the second byte: é is C3 A9, and
  // A9 - 20 = 89 gives É. The pair is stepped over as a whole, so its second byte is not looked at
  // as a character of its own. Other multi-byte letters pass through unchanged.
  std::string out = text;
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x80) {
      out[i] = static_cast<char>(std::toupper(c));
    } else if (c == 0xC3 && i + 1 < out.size()) {
      const auto next = static_cast<unsigned char>(out[i + 1]);
      if (next >= 0xA0 && next <= 0xBE && next != 0xB7) out[i + 1] = static_cast<char>(next - 0x20);
      ++i;
    }
  }
  return out;
}

// Turns a null data module into an exception, so callers can use the reference without a check.
vx::TQuarlDM& YearEndDataModule() {
  vx::TQuarlDM* dm = vx::QuarlDM();
  if (!dm) throw qr::Exception("The year-end operations need the application's data module");
  return *dm;
}

int OpenedTables(const TPayrollData& data) {
  int n = 0;
  for (vx::TQRVXTable* t : data.Tables()) n += t->Active() ? 1 : 0;
  return n;
}

// The table prefix of the selection's company and office for `year`, set
// on the data module; false after the error dialog when it is not a
// prefix of the right length (nothing is then opened under it).
bool UsePrefix(const OpenCompany& selection, const std::string& year, std::string& prefix) {
  // The prefix is handed back even when the check fails, but the data module then keeps its former
  // naming. On success the three naming values are set together, since the ID position belongs to
  // the prefix it was built with.
  vx::TableNaming naming;
  const bool ok = BuildCompanyPrefix(naming, selection.Code, selection.OfficeIndex, year);
  prefix = naming.TablePrefix;
  if (!ok) {
    vx::Prompts().ShowErrorDlg(PrefixLengthMessage(naming.TablePrefix));
    return false;
  }
  vx::TQuarlDM& dm = YearEndDataModule();
  dm.TablePrefix = naming.TablePrefix;
  dm.TableIDStart = naming.TableIDStart;
  dm.TableIDLength = naming.TableIDLength;
  return true;
}

bool Connect(CompanySession& session, TPayrollData& data) {
  // The tables are named and checked again: a connection refused halfway
  // leaves them named for the other year under the prefix checked last.
  YearEndDataModule().LastCheckedPrefix.clear();
  // An EAbort counts as a refusal and becomes false; any other exception goes on to the caller,
  // which must restore the open year itself.
  try {
    return session.ConnectCompany(*data.tblCompany, kBasicDataTag);
  } catch (const qr::EAbort&) {
    return false;
  }
}

// --- the transfer ---------------------------------------------------------

// A table of either year opened beside the data module's tables, on the
// same database and session; closed and freed with the object.
class YearTable {
 public:
  // Database and session are taken over before Open, which needs them to find the table. If Open
  // throws, the destructor does not run, but the owning member still releases the table object.
  YearTable(vx::TQRVXTable& like, const char* name, const std::string& tableName)
      : table_(qr::create<vx::TQRVXTable>(nullptr)) {
    table_->SetName(name);
    table_->DisplayName = like.DisplayName;
    table_->SetDatabase(like.GetDatabase());
    table_->SetSession(like.GetSession());
    table_->SetTableName(tableName);
    table_->Open();
  }
  ~YearTable() {
    // Cancel before Close drops a record that was begun but not posted. Nothing derived from
    // std::exception may leave here: the destructor also runs while another exception unwinds, and
    // a second one would end the program.
    try {
      if (table_->Active()) {
        table_->Cancel();
        table_->Close();
      }
    } catch (const std::exception&) {
      // Closing is tidying; the transfer's outcome is already decided.
    }
  }
  YearTable(const YearTable&) = delete;
  YearTable& operator=(const YearTable&) = delete;
  vx::TQRVXTable& operator*() { return *table_; }
  vx::TQRVXTable* operator->() { return table_.get(); }

 private:
  qr::qrOwned<vx::TQRVXTable> table_;
};

// The current record of an open table in `layout`.
Record CurrentRecord(vx::TQRVXTable& table, const TableDef& layout) {
  // The table must be open and stand on a record; otherwise this throws, which ends a running
  // transfer with its error dialog.
  uint8_t* buffer = nullptr;
  if (!table.GetActiveRecBuf(buffer) || !buffer || !table.EngineFields())
    throw qr::Exception("No current record in " + table.TableName());
  Record record(layout);
  DecodeRecord(*table.EngineFields(), buffer, record);
  return record;
}

// Keys compare as the reference index compares them: without case.
std::string KeyOf(const std::string& value) {
  // Works byte by byte, so "ab12" and "AB12" give the same key. The cast to unsigned char keeps
  // toupper defined for bytes above 0x7F.
  std::string key = value;
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

// The month arrays the carry changed, written into the target's fields of
// the same name: the arrays whose bytes differ from the copied worker's
// stored bytes (a null array stays null while it still reads the same),
// and the "Used" flag.
void StoreCarriedArrays(qr::TDataSet& target, const Record& before, const Record& after) {
  // The target must already hold the copy of `before` and still be open for editing; the caller
  // posts it. Both records need the same layout, as the field list is taken from `before` and used
  // on `after`. Apart from "Used", only byte arrays are written, so a carry that changed a field
  // of another type would not reach the target without an addition here.
  const TableDef& layout = before.Table();
  for (size_t i = 0; i < layout.Fields.size(); ++i) {
    const FieldDef& def = layout.Fields[i];
    if (def.Type != FieldType::ByteArray) continue;
    const std::optional<FieldValue>& old = before.Value(static_cast<int>(i));
    // A null array is compared as the bytes it reads as. If the carry leaves those bytes alone,
    // the field is skipped and stays null instead of being stored as an explicit value.
    const std::vector<uint8_t> oldBytes = old ? std::get<std::vector<uint8_t>>(*old) : NullArrayBytes(def);
    const std::vector<uint8_t> newBytes = after.GetBytes(def.Name);
    if (newBytes == oldBytes) continue;
    if (qr::TField* f = target.FindField(def.Name)) f->SetAsVariant(qr::Variant::FromBytes(newBytes));
  }
  if (qr::TField* f = target.FindField("Used")) f->SetAsBoolean(after.GetBool("Used"));
}

// One transfer run, made for a single call: it works out both prefixes, copies table by table, and
// gathers the counts and the workers left out. It keeps references to the data, the utility and
// the open company, so these must outlive it.
class Transfer {
 public:
  Transfer(TPayrollData& data, vx::TDBUtil& util, const OpenCompany& open)
      : data_(data), util_(util), open_(open), nextYear_(open.Year + 1) {
    // The results of the two prefix builds are not looked at here; Run checks both lengths before
    // it opens a table.
    vx::TableNaming naming;
    BuildCompanyPrefix(naming, open.Code, open.OfficeIndex, std::to_string(open.Year));
    thisPrefix_ = naming.TablePrefix;
    BuildCompanyPrefix(naming, open.Code, open.OfficeIndex, std::to_string(nextYear_));
    nextPrefix_ = naming.TablePrefix;
  }

  bool Run(TransferCounts& counts) {
    const std::string caption =
        "Copies all reuseable data from " + std::to_string(open_.Year) + " to " + std::to_string(nextYear_);
    gauge_.StartProgress(caption, 400);
    vx::Progress().GaugeStart(caption);
    // Ends the gauge on each way out of Run, exceptions included. It lives until Run returns, so
    // the gauge closes after the final dialog has been answered.
    struct GaugeCloser {
      ~GaugeCloser() { vx::Progress().GaugeEnd(); }
    } closer;
    try {
      // Thrown inside the try, so a bad prefix ends in the same dialog as a table that cannot be
      // opened.
      if (static_cast<int>(thisPrefix_.size()) != kTablePrefixLength ||
          static_cast<int>(nextPrefix_.size()) != kTablePrefixLength)
        throw qr::Exception("a prefix of another length");
      // The company must come first: the workers are recalculated with the rates of next year's
      // company record. Answering No for the workers ends that step alone, and the bonuses still
      // follow.
      TransferCompany();
      TransferWorkers();
      TransferBonuses();
    } catch (const std::exception&) {
      // The literal is split after \xc3\xa9 because the "e" that follows is a hex digit and would
      // be read as part of the escape.
      vx::Prompts().ShowErrorDlg("Some year " + std::to_string(nextYear_) + " tables don't seem to be created." +
                                 "\r\r" +
                                 "Please click the button 'Creation des fichiers de l'ann\xc3\xa9" "e prochaine' "
                                 "before trying again.");
      // Records posted before the failure stay in next year's tables, and the counts report them.
      // A second transfer finds them by key and adds the rest.
      counts = counts_;
      return false;
    }
    counts = counts_;
    std::string text = "All SELECTED data has now been copied from\ryear " + std::to_string(open_.Year) + " to " +
                       std::to_string(nextYear_) + "." + "\r\r" + "January salaries next year have been copied from" +
                       "\r" + "december this year to have a point of departure.";
    if (!notCarried_.empty()) {
      text += "\r\rSalari\xc3\xa9(s) non transf\xc3\xa9r\xc3\xa9(s): ";
      for (size_t i = 0; i < notCarried_.size(); ++i) text += (i ? "; " : "") + notCarried_[i];
    }
    vx::Prompts().ShowInfoDlg(text);
    return true;
  }

 private:
  // Asked when the target already holds records: true to go on.
  static bool GoOnWithFilledTable(const std::string& displayName) {
    return vx::Prompts().ConfirmDlg("The " + displayName + " table contains ALREADY some records!" + "\r" +
                                    "Do you still want to overwrite this with data from last year?" + "\r" +
                                    "NOTE:  Existing records will not be overwritten.") == vx::kDialogYes;
  }

  void Step(const std::string& displayName, int count, int total) {
    // The step counter moves with each record, the display with every tenth: 25 records give
    // updates at 10 and 20.
    ++gauge_.StepCounter;
    if (count % 10 != 0) return;
    const std::string text = "Copying records from " + displayName + ". record #" + std::to_string(count);
    bool abort = false;
    const vx::GaugeLayout layout = gauge_.UpdateProgress(text, total, count, abort);
    // The transfer runs to its end: a half-carried table is what a second
    // transfer completes, so the abort button is not offered here.
    (void)vx::Progress().GaugeUpdate(text, layout.Bar1);
  }

  void TransferCompany() {
    YearTable source(*data_.tblCompany, "Source", thisPrefix_ + "P");
    YearTable target(*data_.tblCompany, "Target", nextPrefix_ + "P");
    source->First();
    target->First();
    const bool empty = target->IsEmpty();
    // Only a record whose cash account is set counts as filled; such a
    // record is never overwritten, so a second transfer keeps next year's
    // month lock.
    qr::TField* cash = empty ? nullptr : target->FindField("CashAccount");
    if (!empty && cash && !cash->IsNull()) {
      (void)GoOnWithFilledTable(target->DisplayName);
      return;
    }
    if (source->IsEmpty()) return;
    // A target record without a cash account is reused rather than joined by a second one, as the
    // company table holds one record.
    if (empty) target->Append();
    util_.CopyRecord(*source, *target, false);
    try {
      // These follow the copy, which brings this year's month state along: a LockedUntil of 12
      // would otherwise leave the whole new year locked. Next year begins unlocked with January as
      // its current month.
      target->FieldByName("LockedUntil")->SetAsInteger(0);
      target->FieldByName("LastMonth")->SetAsInteger(1);
      target->FieldByName("CurrentMonth")->SetAsInteger(1);
      target->Post();
    } catch (...) {
      target->Cancel();
      throw;
    }
    ++counts_.Company;
  }

  void TransferWorkers() {
    YearTable source(*data_.tblWorker, "Source", thisPrefix_ + "W");
    YearTable target(*data_.tblWorker, "Target", nextPrefix_ + "W");
    source->SetIndexName("idxNo");
    target->SetIndexName("idxNo");
    // Keys of the workers next year already has. Each carried worker's key is added too, so a
    // reference that occurs twice in the source, or is empty twice, is carried for its first
    // record and listed as not transferred for the others.
    std::set<std::string> present;
    for (const Record& r : ReadTableRecords(*target, WorkerTable())) present.insert(KeyOf(r.GetString("Ref")));
    if (!present.empty() && !GoOnWithFilledTable(target->DisplayName)) return;
    // Read once for all workers, after the question, and from the record that TransferCompany has
    // just written or kept.
    const CompanyRates rates = NextYearRates();
    DialogPrompts prompts;
    const int total = source->GetRecordCount();
    int count = 0;
    for (source->First(); !source->Eof(); source->Next()) {
      Step(target->DisplayName, ++count, total);
      const Record worker = CurrentRecord(*source, WorkerTable());
      const std::string key = KeyOf(worker.GetString("Ref"));
      if (!present.insert(key).second) {
        notCarried_.push_back(TextOf(worker, "Ref") + " " +
                              FamForeText(TextOf(worker, "FamilyName"), TextOf(worker, "ForeName")));
        continue;
      }
      WorkerYear year = LoadWorkerYear(worker);
      CarryWorkerYear(year, rates, nextYear_, prompts);
      // Starting from the full source record means that whatever StoreWorkerYear does not touch
      // compares equal later and is not rewritten.
      Record carried = worker;
      StoreWorkerYear(year, carried);
      // The stored record is copied first, then the carried arrays replace their fields, and one
      // Post saves both. If a step between fails, Cancel drops the new record, so no worker is
      // stored with this year's months under next year's prefix.
      util_.AppendRecordCopy(*source, *target, false);
      try {
        StoreCarriedArrays(*target, worker, carried);
        target->Post();
      } catch (...) {
        target->Cancel();
        throw;
      }
      ++counts_.Workers;
    }
  }

  void TransferBonuses() {
    YearTable source(*data_.tblBonus, "Source", thisPrefix_ + "R");
    YearTable target(*data_.tblBonus, "Target", nextPrefix_ + "R");
    source->SetIndexName("idxNo");
    target->SetIndexName("idxNo");
    // Bonus types are matched by number. One that is present already is passed over without being
    // listed in the closing message, unlike a worker.
    std::set<int64_t> present;
    for (const Record& r : ReadTableRecords(*target, BonusTable())) present.insert(r.GetInt("No"));
    if (!present.empty() && !GoOnWithFilledTable(target->DisplayName)) return;
    const int total = source->GetRecordCount();
    int count = 0;
    for (source->First(); !source->Eof(); source->Next()) {
      Step(thisPrefix_ + "R", ++count, total);
      const Record bonus = CurrentRecord(*source, BonusTable());
      if (!present.insert(bonus.GetInt("No")).second) continue;
      util_.AppendRecordCopy(*source, *target, true);
      ++counts_.Bonuses;
    }
  }

  // The rates of next year's company record as the transfer left it.
  CompanyRates NextYearRates() {
    YearTable company(*data_.tblCompany, "Target", nextPrefix_ + "P");
    company->First();
    // With no company record the rates come from a freshly made, unfilled one, so the workers can
    // still be recalculated.
    if (company->IsEmpty()) return CompanyRatesFrom(Record(CompanyTable()), open_.Code);
    return CompanyRatesFrom(CurrentRecord(*company, CompanyTable()), open_.Code);
  }

  TPayrollData& data_;
  vx::TDBUtil& util_;
  const OpenCompany& open_;
  const int nextYear_;
  std::string thisPrefix_, nextPrefix_;
  vx::Gauge gauge_;
  TransferCounts counts_;
  // Reference and name of each worker skipped because of its key, shown in the closing message.
  std::vector<std::string> notCarried_;
};

// Index 0 is January and index 11 December. This must run before ClearLaterMonths on the same
// array, which wipes December.
template <typename T>
void CopyMonth(T (&values)[12]) {
  values[0] = values[11];
}
template <typename T>
void ClearLaterMonths(T (&values)[12]) {
  std::fill(values + 1, values + 12, T{});
}

}  // namespace

std::string LockButtonText(int lockedUntil) {
  // 11 still gives a caption, for December; from 12 on there is no next month to name.
  if (lockedUntil > 11) return "";
  return "Boucler definitivement le mois de " + MonthName(lockedUntil + 1);
}

std::string LockQuestion(int lockedUntil) {
  // Expects 0 to 11, as it names month lockedUntil + 1: 0 asks about month 1. LockNextMonth checks
  // this before asking.
  return "Cliquer sur YES fermera les donn\xc3\xa9" "es\rjusqu'au mois de\r" + UpperLatin(MonthName(lockedUntil + 1)) +
         "!" + "\r\r" + "Cliquez sur NO si vous ne comprenez pas des " + "\r" + "consequences de cette action.";
}

bool LockNextMonth(TPayrollData& data) {
  // A negative value counts as nothing locked. The company table must be open, since the lock is
  // written into its first record.
  const int locked = std::max(0, data.Month.LockedUntil);
  if (locked > 11) return false;
  if (vx::Prompts().ConfirmDlg(LockQuestion(locked)) != vx::kDialogYes) return false;
  data.tblCompany->First();
  data.tblCompany->Edit();
  try {
    data.tblCompany->FieldByName("LockedUntil")->SetAsInteger(locked + 1);
    data.tblCompany->Post();
  } catch (...) {
    data.tblCompany->Cancel();
    throw;
  }
  // Changed only after the Post, so a failed save leaves the module and the stored record agreeing
  // on the old month.
  data.Month.LockedUntil = locked + 1;
  return true;
}

NextYear CreateNextYear(CompanySession& session, TPayrollData& data, const std::vector<std::string>& years) {
  NextYear result;
  // A copy, not a reference: session.Selection is changed below and must be put back from it.
  const OpenCompany current = session.Selection;
  const std::string thisYear = std::to_string(current.Year);
  auto at = std::find(years.begin(), years.end(), thisYear);
  if (at == years.end() || at + 1 == years.end()) {
    vx::Prompts().ShowErrorDlg("The year list has no year after " + thisYear + ".");
    return result;
  }
  const std::string nextYear = *(at + 1);
  if (vx::Prompts().ConfirmDlg("This application will now check whether\r" + current.Office +
                               "'s Salary tables for the year " + nextYear + "\r" + "exist or not." + "\r\r" +
                               "If the tables do not already exist, you will be" + "\r" +
                               "prompted if you want to create them." + "\r\r" + "OK to proceed?") != vx::kDialogYes)
    return result;

  // The month state the module holds goes into this year's record first:
  // connecting next year reloads the module's state from next year's record.
  data.StoreMonthState();
  const uint16_t openYear = data.OpenYear;
  // Selection and year are restored before the prefix and the connection, so that the reconnect
  // sees this year throughout. It runs after success, refusal and exception alike, and its own
  // result is not reported.
  auto backToThisYear = [&] {
    session.Selection = current;
    data.OpenYear = openYear;
    std::string prefix;
    if (UsePrefix(current, thisYear, prefix)) (void)Connect(session, data);
  };
  try {
    std::string prefix;
    if (UsePrefix(current, nextYear, prefix)) {
      // Set inside the try: a list entry that is not a number makes stoi throw, and the handler
      // then restores this year.
      session.Selection.Year = std::stoi(nextYear);
      data.OpenYear = static_cast<uint16_t>(session.Selection.Year);
      if (Connect(session, data)) {
        result.Ready = true;
        result.Prefix = prefix;
        // Counted while next year's tables are still the module's own; after the return the same
        // call would count this year's.
        result.Opened = OpenedTables(data);
        // Put back before the dialog, so selection and open year already name this year while it
        // is shown. The tables themselves change over afterwards, in backToThisYear.
        session.Selection = current;
        data.OpenYear = openYear;
        vx::Prompts().ShowInfoDlg(current.Office + "'s " + nextYear + " Salary tables are now ready" + "\r" +
                                  "to be updated with Salary data from " + thisYear + "." + "\r\r" +
                                  "Please select desired action.");
      }
    }
  } catch (...) {
    backToThisYear();
    throw;
  }
  backToThisYear();
  return result;
}

bool TransferToNextYear(TPayrollData& data, vx::TDBUtil& util, const OpenCompany& open, TransferCounts& counts) {
  // Cleared first, so the caller's earlier counts do not mix in. After false they hold what was
  // added before the failure.
  counts = TransferCounts{};
  return Transfer(data, util, open).Run(counts);
}

void CarryWorkerYear(WorkerYear& w, const CompanyRates& rates, int nextYear, Prompts& prompts) {
  // Must come first: the steps below empty and recompute BrutSalary, and last year's figures would
  // be lost.
  std::copy(std::begin(w.BrutSalary), std::end(w.BrutSalary), std::begin(w.BrutSalaryLastYear));

  // January starts from December's inputs, accounts and shares.
  for (auto* a : {&w.BaseSalary, &w.Anciennity, &w.AddSalTaxSoc, &w.AddSalSoc, &w.AddSal, &w.IndSalTax,
                  &w.IndSalSocSec, &w.Advances, &w.Reimburse1, &w.Reimburse2, &w.SocSecBase, &w.TaxBase})
    CopyMonth(*a);
  // The arrays are grouped by element type, because a braced list in a range-for needs one pointer
  // type. A new month array belongs in the group of its type, here if January inherits it, and in
  // the clearing lists below.
  for (auto* a : {&w.DailyFee, &w.Days, &w.HourlyFee, &w.Hours, &w.HoursWeek, &w.TaxCat, &w.ContribPerC,
                  &w.Contrib2PerC})
    CopyMonth(*a);
  for (auto* a : {&w.SalaryAccount, &w.SalaryDim0, &w.SalaryDim1, &w.SalaryDim2, &w.SalaryDim3, &w.ContribAccount,
                  &w.ContribDim0, &w.ContribDim1, &w.ContribDim2, &w.ContribDim3, &w.Contrib2Account, &w.Contrib2Dim0,
                  &w.Contrib2Dim1, &w.Contrib2Dim2, &w.Contrib2Dim3})
    CopyMonth(*a);
  // OverHours has the month as its first index, so a month is a whole row and is copied as a
  // block.
  std::memcpy(w.OverHours[0], w.OverHours[11], sizeof w.OverHours[0]);

  // February to December start empty: amounts, rates and accounts are the
  // value 0 (not the empty marker).
  for (auto* a : {&w.BaseSalary, &w.OverSum, &w.Anciennity, &w.AddSalTaxSoc, &w.AddSalSoc, &w.AddSal,
                  &w.BrutSalary, &w.IndSalTax, &w.IndSalSocSec, &w.TaxBase, &w.Tax, &w.SocSecContribSum,
                  &w.SocSecBase, &w.SocSec, &w.NetSalary, &w.Advances, &w.Reimburse1, &w.Reimburse2, &w.Received,
                  &w.RealCost, &w.LogTax, &w.ExactHourFee})
    ClearLaterMonths(*a);
  for (auto* a : {&w.DailyFee, &w.Days, &w.HourlyFee, &w.Hours, &w.HoursWeek, &w.RoundSum, &w.TaxCat,
                  &w.ContribPerC, &w.Contrib2PerC})
    ClearLaterMonths(*a);
  for (auto* a : {&w.SalaryAccount, &w.SalaryDim0, &w.SalaryDim1, &w.SalaryDim2, &w.SalaryDim3, &w.ContribAccount,
                  &w.ContribDim0, &w.ContribDim1, &w.ContribDim2, &w.ContribDim3, &w.Contrib2Account, &w.Contrib2Dim0,
                  &w.Contrib2Dim1, &w.Contrib2Dim2, &w.Contrib2Dim3})
    ClearLaterMonths(*a);
  // The size of all rows less one covers rows 1 to 11, February to December; January's row, just
  // copied, stays.
  std::memset(w.OverHours[1], 0, sizeof w.OverHours - sizeof w.OverHours[0]);

  const PayPeriod period{nextYear, 0};
  // Months are counted from 1 here, unlike the array indexes above. Each month gets its seniority
  // before it is recalculated. Results such as NetSalary were not copied from December, so
  // January's are left to this loop.
  for (int m = 1; m <= 12; ++m) {
    ComputeSeniority(w, nextYear, m, rates.PaymentDate, prompts);
    Recalculate(w, m, rates, period);
  }
}

}  // namespace payroll
