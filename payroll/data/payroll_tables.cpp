/*
 * Creates the payroll tables, opens them for a company and carries the month state between memory
 * and the company record. The constructor builds each table from its row in kTables and hooks up
 * the events; the tables then need a database before OpenPayrollTables can open them, fill in
 * defaults and load the month. The company table is read and written at its first record. The
 * functions at the end turn worker fields into text and choose the backup folder.
 */
#include "payroll/data/payroll_tables.h"

#include "client/qrdb.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/qrllUtils.h"
#include "framework/uQuarlDM.h"
#include "framework/vxPrompts.h"
#include "framework/vxUtils.h"
#include "payroll/core/table_defs.h"
#include <cctype>
#include <filesystem>

namespace payroll {

namespace {

struct TableSetting {
  // A pointer to member lets the constructor's loop store each new table in the module's own
  // field.
  vx::TQRVXTable* TPayrollData::*member;
  const char* component;
  const char* suffix;
  const char* displayName;
  const char* autoIncField;
  const char* autoIncIndex;
};
const TableSetting kTables[] = {
    {&TPayrollData::tblWorker, "tblWorker", "W", "Tableau salari\xc3\xa9", "Ref", "idxNo"},
    {&TPayrollData::tblCompany, "tblCompany", "P", "Tableau societ\xc3\xa9", "", ""},
    {&TPayrollData::tblBonus, "tblBonus", "R", "Tableau primes", "No", "idxNo"},
    {&TPayrollData::tblSalBudget, "tblSalBudget", "B", "Tableau budget", "Ref", "byRef"},
};

vx::TQuarlDM& DataModule() {
  vx::TQuarlDM* dm = vx::QuarlDM();
  if (!dm) throw qr::Exception("The payroll data module needs the application's data module");
  return *dm;
}

// Null and a stored 0 are treated alike, so a caller cannot tell "not set" from "set to zero".
bool FieldIsZero(qr::TField& f) { return f.IsNull() || f.AsFloat() == 0; }

}  // namespace

// The letters repeat the suffix column of kTables in the same order; a table added to one must be
// added to the other.
const std::vector<std::string>& TPayrollData::Suffixes() {
  static const std::vector<std::string> suffixes = {"W", "P", "R", "B"};
  return suffixes;
}

TPayrollData::TPayrollData() : module_(qr::create<qr::TComponent>(nullptr)) {
  module_->SetName("PayrollData");
  DataModule().TableDefProc = DefinePayrollTable;
  // The settings are shared by the program, so the function starts from a copy of the current ones
  // and replaces just the number settings; the others keep their values.
  vx::Utils() = [] {
    vx::UtilsSettings s = vx::Utils();
    const vx::UtilsSettings& n = NumberSettings();
    s.ThousandSeparator = n.ThousandSeparator;
    s.DecimalSeparator = n.DecimalSeparator;
    s.AmountScale = n.AmountScale;
    s.AmountMask = n.AmountMask;
    s.AmountDecimals = n.AmountDecimals;
    return s;
  }();
  for (const TableSetting& s : kTables) {
    // The module component owns the table, so resetting module_ in the destructor frees it; the
    // pointers in the fields must not be deleted.
    auto* t = qr::create<vx::TQRVXTable>(module_.get());
    t->SetName(s.component);
    t->SetTimeout(10000);
    t->AutoOpen = true;
    t->TableType = vx::ttNormal;
    t->DisplayName = s.displayName;
    t->AutoIncField = s.autoIncField;
    t->AutoIncFieldIndex = s.autoIncIndex;
    qr::qrOwned<qr::TqrDataDictionary> layout(qr::qrNewDataDictionary());
    // The data module was given this same procedure as TableDefProc, so the fields made here and
    // the definitions it uses come from one source.
    DefinePayrollTable(s.suffix, layout.get(), nullptr, nullptr);
    vx::AddPersistentFields(*t, *layout);
    this->*s.member = t;
  }
  tblCompany->OnNewRecord = [this](qr::TDataSet*) { NewCompanyRecord(); };
  tblWorker->SetOnFilterRecord([this](qr::TDataSet* d, bool& accept) {
    // A missing or null NoSocSec reads as false, which puts the worker among the nationals.
    qr::TField* f = d->FindField("NoSocSec");
    accept = WorkerAccepted(ExpatriatesOnly, NationalsOnly, f && !f->IsNull() && f->AsBoolean());
  });
}

TPayrollData::~TPayrollData() {
  // The tables go first, then the payroll database they were open on.
  module_.reset();
  // The data module may already be gone here, so it is tested for null; DataModule() would throw,
  // and an exception leaving a destructor ends the program.
  if (vx::TQuarlDM* dm = vx::QuarlDM()) {
    dm->qrRemoteDB->Deactivate();
    dm->qrRemoteSE->Deactivate();
  }
}

void TPayrollData::Bind(qr::TqrDatabase& database, qr::TqrBaseSession& session) {
  for (vx::TQRVXTable* t : Tables()) {
    t->SetDatabase(&database);
    t->SetSession(&session);
  }
}

// Runs from OnNewRecord during an Append, so it only fills the record; the code that appended it
// has to post it.
void TPayrollData::NewCompanyRecord() {
  tblCompany->FieldByName("AdminUserName")->SetAsString(kDefaultAdministrator);
  tblCompany->FieldByName("AdminUserPwd")->SetAsString(kDefaultAdministrator);
  // A folder too long for the field stays blank, which reads as the default too.
  const std::string backup = DefaultBackupFolder();
  qr::TField* backupPath = tblCompany->FieldByName("BackupPath");
  backupPath->SetAsString(backup.size() <= static_cast<size_t>(backupPath->Size) ? backup : std::string());
  tblCompany->FieldByName("StripeColor")->SetAsFloat(kDefaultStripeColor);
}

// Makes sure the company table has a record and fills the gaps in it. The table is left open or
// closed as it was found, after a failure too. If it cannot be opened, nothing is changed.
void TPayrollData::SetCompanyDefaults() {
  vx::TQuarlDM& dm = DataModule();
  const bool wasOpen = tblCompany->Active();
  if (!wasOpen && !dm.SafeOpenTable(*tblCompany->GetDatabase(), *tblCompany)) return;
  try {
    tblCompany->First();
    if (tblCompany->IsEmpty()) {
      tblCompany->Append();
      tblCompany->FieldByName("AdminUserName")->SetAsString(kDefaultAdministrator);
      tblCompany->FieldByName("AdminUserPwd")->SetAsString(kDefaultAdministrator);
      tblCompany->Post();
      tblCompany->First();
    }
    tblCompany->Edit();
    // A RoundNet of null or 0 becomes 5, while 10 stays 10. The boolean fields below are tested
    // for null only, because false is a valid choice there.
    if (qr::TField* f = tblCompany->FieldByName("RoundNet"); FieldIsZero(*f)) f->SetAsInteger(5);
    if (qr::TField* f = tblCompany->FieldByName("StripeColor"); FieldIsZero(*f)) f->SetAsFloat(kDefaultStripeColor);
    for (const char* name : {"NonStdAnciennity", "NonStdBonuses"})
      if (qr::TField* f = tblCompany->FieldByName(name); f->IsNull()) f->SetAsBoolean(false);
    tblCompany->Post();
  } catch (...) {
    if (!wasOpen) dm.SafeCloseTable(*tblCompany);
    throw;
  }
  if (!wasOpen) dm.SafeCloseTable(*tblCompany);
}

void TPayrollData::LoadMonthState() {
  if (OpenYear == 0) OpenYear = 1980;
  tblCompany->First();
  auto byteOf = [this](const char* name) {
    qr::TField* f = tblCompany->FieldByName(name);
    return f->IsNull() ? 0 : static_cast<int>(f->AsInteger());
  };
  Month.LockedUntil = byteOf("LockedUntil");
  Month.LastMonth = byteOf("LastMonth");
  Month.CurrentMonth = byteOf("CurrentMonth");
  // A null month was read as 0, so 0 and 13 both become 1 here. The other two values are taken as
  // stored.
  if (Month.CurrentMonth < 1 || Month.CurrentMonth > 12) Month.CurrentMonth = 1;
}

void TPayrollData::StoreMonthState() {
  if (!tblCompany->Active()) return;
  tblCompany->First();
  tblCompany->Edit();
  tblCompany->FieldByName("LockedUntil")->SetAsInteger(Month.LockedUntil);
  tblCompany->FieldByName("LastMonth")->SetAsInteger(Month.LastMonth);
  tblCompany->FieldByName("CurrentMonth")->SetAsInteger(Month.CurrentMonth);
  tblCompany->Post();
}

void TPayrollData::SetIndexNames() {
  tblCompany->SetIndexName("");
  tblWorker->SetIndexName("idxNo");
}

// The order matters: SetCompanyDefaults finds the company table open and so leaves it open, and it
// provides the record that LoadMonthState reads. A local database that fails to open brings a
// message, but the opening goes on.
void TPayrollData::OpenPayrollTables() {
  vx::TQuarlDM& dm = DataModule();
  if (!dm.PrepareLocalDB()) vx::Prompts().ShowMessage("Could not open local dabase storage");
  dm.OpenAllTables(*module_, *tblCompany->GetDatabase());
  SetCompanyDefaults();
  LoadMonthState();
  SetIndexNames();
}

// The two switches add up: both on accept every worker, both off accept none.
bool TPayrollData::WorkerAccepted(bool expatriatesOnly, bool nationalsOnly, bool noSocSec) {
  return (expatriatesOnly && noSocSec) || (nationalsOnly && !noSocSec);
}

std::string FamForeText(const std::string& familyName, const std::string& foreName) {
  return familyName.empty() ? foreName : familyName + ", " + foreName;
}

std::string BooleanFR(bool value) { return value ? "Oui" : "Non"; }

std::string SalaryAccountText(const Record& worker, int currentMonth) {
  int32_t values[12];
  ReadAccountArray(worker, "SalaryAccount", values);
  // The array holds one account per month from index 0, so month 3 reads values[2]; a month
  // outside 1 to 12, such as 0 or 13, reads January's.
  return FormatAccount(values[(currentMonth >= 1 && currentMonth <= 12 ? currentMonth : 1) - 1]);
}

std::string OwnAccountText(const Record& worker) {
  return worker.IsNull("OwnAccount") ? std::string() : FormatAccount(static_cast<int32_t>(worker.GetInt("OwnAccount")));
}

// `dim` becomes part of the field name, so 2 reads "SalaryDim2". The month is chosen as in
// SalaryAccountText.
std::string SalaryDimText(const Record& worker, int dim, int currentMonth) {
  int32_t values[12];
  ReadAccountArray(worker, "SalaryDim" + std::to_string(dim), values);
  return FormatDimension(values[(currentMonth >= 1 && currentMonth <= 12 ? currentMonth : 1) - 1], false);
}

std::string DefaultBackupFolder() {
  const std::string data = qr::qrGetSpecialFolder(qr::qrCSIDL_LOCAL_APPDATA);
  if (data.empty()) return {};
  // The parts are joined without a separator, so the special folder's path has to end in one.
  const std::string folder = data + "Wrenware/Sauvegardes/";
  std::error_code error;
  // With the error code passed, a failure does not throw but gives an empty result; a folder that
  // already exists is no error.
  std::filesystem::create_directories(folder, error);
  return error ? std::string() : folder;
}

// A drive path such as "A:\" is replaced by the default folder just like a blank one, while
// "/mnt/backup" is returned unchanged. The default folder is created as a side effect when it is
// chosen.
std::string BackupFolderFor(const std::string& stored) {
  const bool blank = stored.find_first_not_of(' ') == std::string::npos;
  const bool drive = stored.size() >= 2 && stored[1] == ':' && std::isalpha(static_cast<unsigned char>(stored[0]));
  return blank || drive ? DefaultBackupFolder() : stored;
}

}  // namespace payroll
