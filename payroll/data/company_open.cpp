/*
 * Takes the selected company from its codes to open tables, and back to a logged-off program.
 * OpenCompany builds the table prefix and hands over to ConnectCompany, which starts the server
 * and database if needed, names the tables, logs the user in and opens the tables, in that order.
 * A stop inside ConnectCompany travels as EAbort, which OpenCompany turns into false; other
 * exceptions reach the caller.
 */
#include "payroll/data/company_open.h"

#include "foundation/platform_exceptions.h"
#include "framework/uQuarlDM.h"
#include "framework/vxPrompts.h"
#include "payroll/core/company_session.h"
#include "payroll/data/backup_company.h"

namespace payroll {

namespace {

vx::TQuarlDM& SessionDataModule() {
  vx::TQuarlDM* dm = vx::QuarlDM();
  if (!dm) throw qr::Exception("The company session needs the application's data module");
  return *dm;
}

// The status form closes on every way out of an opening.
struct StatusCloser {
  StatusSink* sink;
  ~StatusCloser() {
    if (sink) sink->CloseStatus();
  }
};

}  // namespace

std::string PrefixLengthMessage(const std::string& prefix) {
  // The literal is split after \xa9 because a hex escape takes in every hex digit that follows,
  // and the "f" is one. CreationMessage splits before "e" for the same reason.
  return "Le pr\xc3\xa9" "fixe des tableaux \"" + prefix + "\" n'a pas " + std::to_string(kTablePrefixLength) +
         " caract\xc3\xa8res!";
}

std::string CreationMessage(const std::string& companyName, int year, const std::string& folder) {
  return "Les tableaux de " + companyName + " pour l'ann\xc3\xa9" "e " + std::to_string(year) +
         " n'existent pas\rdans le dossier de Payroll software: " + folder +
         "\r\rCliquez sur YES pour les cr\xc3\xa9" "er ou sur NO pour quitter le logiciel.";
}

CompanySession::CompanySession(TPayrollData& data, vx::TDBUtil& util, vx::LoginDialogDriver& loginDriver)
    : data_(data), util_(util), loginDriver_(loginDriver) {}

// The data module receives the naming even when the length is wrong, so a caller has to stop on
// false before it touches the tables.
bool CompanySession::BuildPrefix() {
  vx::TableNaming naming;
  const bool ok = BuildCompanyPrefix(naming, Selection.Code, Selection.OfficeIndex, std::to_string(Selection.Year));
  vx::TQuarlDM& dm = SessionDataModule();
  dm.TablePrefix = naming.TablePrefix;
  dm.TableIDStart = naming.TableIDStart;
  dm.TableIDLength = naming.TableIDLength;
  if (OnPrefix) OnPrefix(naming.TablePrefix);
  if (!ok) vx::Prompts().ShowErrorDlg(PrefixLengthMessage(naming.TablePrefix));
  return ok;
}

bool CompanySession::OpenCompany(int buttonTag) {
  // This comes before the new prefix, while the company table still belongs to the company open so
  // far. With no table open it does nothing.
  data_.StoreMonthState();
  if (!BuildPrefix()) return false;
  try {
    return ConnectCompany(*data_.tblCompany, buttonTag);
  } catch (const qr::EAbort&) {
    return false;
  }
}

bool CompanySession::ConnectCompany(vx::TQRVXTable& table, int buttonTag) {
  vx::TQuarlDM& dm = SessionDataModule();
  StatusCloser closer{Status};
  // When the database is already active, changing company skips the start and uses the running
  // connection.
  if (!dm.qrRemoteDB->GetActive()) {
    if (!dm.StartServer("Payroll", "WrenPayrollServer") || !dm.OpenDatabase("Solvenda")) return false;
  }
  dm.TraceList.clear();
  dm.DBAssignTableProps(data_.Module(), *dm.qrRemoteDB, util_.ScratchTable.get(), dm.qrRemoteSE.get());
  const std::string message = CreationMessage(Selection.Name, Selection.Year, dm.AliasDir);
  dm.DBAssignNames2Tables(data_.Module(), *dm.qrRemoteDB, data_.Tables(), TPayrollData::Suffixes(), message,
                          [this] { data_.SetCompanyDefaults(); }, [this] { RestoreOffer(); });
  if (Status) Status->ShowStatus("Authentication...");
  OfficeName = Selection.Office;
  if (!Login(vx::kLevelBrowse, table)) return false;
  if (OnLoggedIn) OnLoggedIn();
  if (Status) Status->ShowStatus("Opening database tables");
  data_.OpenPayrollTables();
  // A button with another tag, such as the default 0, is stopped while SocContrib is null. A
  // stored zero counts as filled in, since only null is tested.
  if (buttonTag != kBasicDataTag) {
    data_.tblCompany->First();
    qr::TField* contrib = data_.tblCompany->FindField("SocContrib");
    if (!contrib || contrib->IsNull()) {
      vx::Prompts().ShowMessage(
          "Selectionnez d'abord le bouton 'Employeur' ou 'Restaurer'\rpour enregistrer et valider les donn\xc3\xa9"
          "es fondamentales de la societ\xc3\xa9!");
      throw qr::EAbort("Operation aborted");
    }
  }
  if (OnActivate) OnActivate();
  return true;
}

bool CompanySession::Login(int level, vx::TQRVXTable& table) {
  (void)level;  // every user may open a company; the forms check the level they need
  LoginForm.UserTable = &table;
  LoginForm.UserDataBase = table.GetDatabase();
  LoginForm.UseCompanyUsers = true;
  if (LoginForm.CheckLogin() == vx::kLoginAccepted) return true;
  // The way the dialog was closed is not looked at; the second check alone decides.
  loginDriver_.ShowModal(LoginForm);
  return LoginForm.CheckLogin() == vx::kLoginAccepted;
}

// With `silent` set, both the test for a logged-in user and the question are skipped, so the
// tables are closed and the server stopped in either case.
bool CompanySession::LogOff(const std::string& nobodyText, const std::string& confirmText, bool silent) {
  vx::LoginState& s = vx::Login();
  if (!silent) {
    if (s.LoginUserID.empty()) {
      vx::Prompts().ShowErrorDlg(nobodyText);
      return false;
    }
    if (vx::Prompts().ConfirmDlg(confirmText) != vx::kDialogYes) return false;
  }
  LoginForm.edUsername.clear();
  LoginForm.edPassword.clear();
  s.LoginUserID.clear();
  s.LoginPassword.clear();
  s.LoginLevel = vx::kLevelNone;
  // The forms go before the tables they may be showing, and the tables before the server they are
  // open on.
  if (CloseOtherForms) CloseOtherForms();
  vx::TQuarlDM& dm = SessionDataModule();
  dm.CloseAllTables(data_.Module());
  dm.StopServer();
  return true;
}

void CompanySession::RestoreOffer() {
  // The restore works on the company the prefix names, so a prefix of the wrong length ends the
  // offer here.
  if (!BuildPrefix()) return;
  if (RestoreDriver)
    RestoreDriver();
  else
    (void)RestoreCompany(data_, kBackupSuffix, {});
}

}  // namespace payroll
