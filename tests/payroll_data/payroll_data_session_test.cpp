/*
 * Opens, logs into and logs off a company through a real session over a fresh folder, and checks
 * the outcome three ways: the recorded prompts, the login state and which tables are open. A test
 * queues its answers and login pairs first, calls the session, then compares what was shown,
 * clearing the record between steps. The login state is global to the process, so the fixture
 * resets it before and after a test. The password check is also run without a session, by handing
 * the login form the company record or a user table built here.
 */
#include "client/qrdb.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/platform_exceptions.h"
#include "framework/QRVXTabl.h"
#include "framework/uQuarlDM.h"
#include "framework/vxDBUtil.h"
#include "framework/vxLogin.h"
#include "payroll/core/payroll_data.h"
#include "payroll/data/company_list.h"
#include "payroll/data/company_open.h"
#include "payroll/data/payroll_tables.h"
#include "payroll/data/table_source.h"
#include "startup/engine_startup.h"
#include "tests/framework/data_module_world.h"
#include "tests/framework/framework_test_support.h"
#include "tests/payroll_data/company_world.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <gtest/gtest.h>

namespace payroll_data_session_test {

using framework_test::DataModuleWorld;
using framework_test::RecordingPrompts;

// The login dialog pressed once per pair, then cancelled.
class PairsLogin : public vx::LoginDialogDriver {
 public:
  // User name and password for successive presses, tried in order; an empty list cancels the
  // dialog without a press.
  std::vector<std::pair<std::string, std::string>> pairs;
  // Adds up over all dialogs shown, so a test sets it to 0 before the step it measures. Still 0
  // after an opening means the dialog did not run.
  int presses = 0;
  void ShowModal(vx::TfrmWrenLogin& dialog) override {
    dialog.FormShow();
    for (const auto& [user, password] : pairs) {
      dialog.edUsername = user;
      dialog.edPassword = password;
      ++presses;
      // True means that the dialog has closed, not that the login was accepted: an empty name also
      // ends it here, and the company then stays closed.
      if (dialog.btnLoginClick()) return;
    }
    // Reached when no pair closed the dialog, as for a user who gives up after a refusal.
    dialog.btnCancelClick();
  }
};

// The table prefix comes from these values: the code, "S", the office index and the last two
// digits of the year. The defaults give ABCS024. The office name stays Bamako whatever the index.
payroll::OpenCompany Abc(int officeIndex = 0, int year = 2024, const std::string& code = "ABC") {
  payroll::OpenCompany open;
  open.Code = code;
  open.Name = "ABC SARL";
  open.Office = "Bamako";
  open.OfficeIndex = officeIndex;
  open.Year = year;
  return open;
}

// Starts with nobody logged in and nothing open, only a selection made; a test that needs open
// tables calls OpenAsEmployer first.
class CompanySessionTest : public ::testing::Test,
                           protected payroll_data_test::CompanyWorld<RecordingPrompts, PairsLogin> {
 protected:
  CompanySessionTest() : CompanyWorld("qr-pd") {
    session.Selection = Abc();
    // Collects the prefixes the session reports. It reports them for refused openings too, which
    // lets a test see the prefix that was turned down.
    session.OnPrefix = [this](const std::string& prefix) { prefixes.push_back(prefix); };
    // A user left over from another test would make the session open without the dialog, and the
    // login pairs would go unused.
    vx::Login() = vx::LoginState{};
  }
  ~CompanySessionTest() override { vx::Login() = vx::LoginState{}; }

  // The company opened with the employer's button by the default
  // administrator, its tables created.
  void OpenAsEmployer() {
    // The folder is new, so the opening asks whether to create the tables; this one Yes answers
    // it.
    prompts.answers = {true};
    login.pairs = {{"quorv", "quorv"}};
    // The employer's tag is needed because a new company has no SocContrib yet, and an opening
    // with tag 0 stops there. A failed ASSERT leaves only this helper, so the calling test would
    // still run on.
    ASSERT_TRUE(session.OpenCompany(payroll::kBasicDataTag));
    prompts.shown.clear();
  }
  // Needs the company table open. Edit works on the current record, hence First before it, and the
  // values reach the table with Post.
  void SetCompany(const std::vector<std::pair<const char*, std::string>>& texts) {
    data.tblCompany->First();
    data.tblCompany->Edit();
    for (const auto& [field, value] : texts) data.tblCompany->FieldByName(field)->SetAsString(value);
    data.tblCompany->Post();
  }
  // The order of a directory listing is unspecified, so callers test for emptiness or look at the
  // names one by one.
  std::vector<std::string> FolderFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(w.folder.Path())) names.push_back(e.path().filename());
    return names;
  }

  std::vector<std::string> prefixes;
};

// A prefix must have exactly seven characters. Code KXQ with office 10 and year 2024 gives
// KXQS1024, eight; KX with office 0 gives KXS024, six; KXQ with office 3 and year 2031 gives
// KXQS331, seven, which gets as far as the creation question and is stopped there by the No.
TEST_F(CompanySessionTest, APrefixOfAnotherLengthOpensNothing) {
  struct Case {
    int office;
    int year;
    std::string code, prefix;
  };
  // The refused ones first: nothing may have touched the folder before them.
  const Case cases[] = {{10, 2024, "KXQ", "KXQS1024"}, {0, 2024, "KX", "KXS024"}, {3, 2031, "KXQ", "KXQS331"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    prefixes.clear();
    prompts.shown.clear();
    prompts.answers = {false};  // the seven-character one reaches the creation question
    session.Selection = Abc(c.office, c.year, c.code);
    EXPECT_FALSE(session.OpenCompany());
    // The prefix is reported once per opening, before its length decides whether to go on.
    ASSERT_EQ(prefixes, std::vector<std::string>{c.prefix});
    if (c.prefix.size() == 7) {
      ASSERT_FALSE(prompts.shown.empty());
      // A find at position 0 only, so this asks whether the message begins with the text; the rest
      // of the message is left open.
      EXPECT_EQ(prompts.shown[0].rfind("confirm: Did you select the right company", 0), 0u);
      // By now the database may have put files of its own in the folder, so the test looks for
      // names with this prefix instead of expecting an empty folder.
      for (const std::string& name : FolderFiles()) EXPECT_NE(name.substr(0, 7), c.prefix) << name;
    } else {
      // A bad length is refused before the database is opened: no file, one error, and no active
      // connection.
      EXPECT_TRUE(FolderFiles().empty());
      // The literal is split after \xa9 because the "f" that follows is a hexadecimal digit and
      // would be read as part of the escape.
      EXPECT_EQ(prompts.shown, std::vector<std::string>{"error: Le pr\xc3\xa9" "fixe des tableaux \"" + c.prefix +
                                                        "\" n'a pas 7 caract\xc3\xa8res!"});
      EXPECT_FALSE(w.dm.qrRemoteDB->GetActive());
    }
  }
}

// Follows a company from creation to its first ordinary opening: created with the employer's
// button, refused to the browse button while SocContrib is null, and opened by it without a
// message once the value is set.
TEST_F(CompanySessionTest, ANewCompanyGetsItsRecordAndOnlyTheEmployerButtonOpensItWithoutBasicData) {
  prompts.answers = {true};
  login.pairs = {{"quorv", "quorv"}};
  ASSERT_TRUE(session.OpenCompany(payroll::kBasicDataTag));
  ASSERT_GE(prompts.shown.size(), 1u);
  // The message names the folder, which differs from run to run, so the expected text is put
  // together here and searched for within the message.
  EXPECT_NE(prompts.shown[0].find("Les tableaux de ABC SARL pour l'ann\xc3\xa9" "e 2024 n'existent pas\rdans le "
                                  "dossier de Payroll software: " + w.folder.Path()),
            std::string::npos);
  EXPECT_EQ(vx::Login().LoginLevel, vx::kLevelAdmin);
  // The name was typed as "quorv"; the login state holds it in capitals.
  EXPECT_EQ(vx::Login().LoginUserID, "QUORV");
  EXPECT_EQ(session.OfficeName, "Bamako");
  for (vx::TQRVXTable* t : data.Tables()) EXPECT_TRUE(t->Active()) << t->TableName();
  EXPECT_EQ(data.tblWorker->IndexName(), "idxNo");

  // The one record a new company table holds.
  payroll::TableSource source(data, Abc());
  const payroll::Record& c = source.Company();
  EXPECT_EQ(c.GetString("AdminUserName"), "quorv");
  EXPECT_EQ(c.GetString("AdminUserPwd"), "quorv");
  EXPECT_EQ(c.GetString("BackupPath"), home / "Wrenware/Sauvegardes/");
  EXPECT_EQ(c.GetInt("RoundNet"), 5);
  EXPECT_EQ(c.GetFloat("StripeColor"), 0x9DFFFF);
  // Both flags must be stored as false, not left null; the expression fails on a null as well as
  // on a true.
  EXPECT_FALSE(c.IsNull("NonStdAnciennity") || c.GetBool("NonStdAnciennity"));
  EXPECT_FALSE(c.IsNull("NonStdBonuses") || c.GetBool("NonStdBonuses"));
  // This null is what stops the browse button below. A default value here would let a company open
  // before its basic data are entered.
  EXPECT_TRUE(c.IsNull("SocContrib"));

  // The logged-in user reopens without the dialog; the browse button stops
  // at the missing basic data, the employer's goes on.
  login.presses = 0;
  prompts.shown.clear();
  EXPECT_FALSE(session.OpenCompany(0));
  EXPECT_EQ(prompts.shown, std::vector<std::string>{"message: Selectionnez d'abord le bouton 'Employeur' ou "
                                                    "'Restaurer'\rpour enregistrer et valider les donn\xc3\xa9"
                                                    "es fondamentales de la societ\xc3\xa9!"});
  // The same missing value does not hold up the employer's button, since that is the way to enter
  // it.
  EXPECT_TRUE(session.OpenCompany(payroll::kBasicDataTag));
  // Covers both openings since the reset: the user already logged in was accepted without the
  // dialog, even where the opening itself then stopped.
  EXPECT_EQ(login.presses, 0);
  data.tblCompany->First();
  data.tblCompany->Edit();
  // A value in this one field is enough for the browse button to go on.
  data.tblCompany->FieldByName("SocContrib")->SetAsFloat(3.6);
  data.tblCompany->Post();
  prompts.shown.clear();
  EXPECT_TRUE(session.OpenCompany(0));
  EXPECT_TRUE(prompts.shown.empty());
}

// LogOff takes the error for nobody logged in, the confirmation question, and a flag that skips
// both when true.
TEST_F(CompanySessionTest, LogOffWithNobodyLoggedInChangesNothing) {
  OpenAsEmployer();
  // Only the name is cleared and the administrator's level stays, which shows that LogOff judges
  // by the name whether someone is logged in.
  vx::Login().LoginUserID.clear();
  EXPECT_FALSE(session.LogOff("Personne est connect\xc3\xa9" "e!", "Confirmez la d\xc3\xa9" "connection!", false));
  EXPECT_EQ(prompts.shown, std::vector<std::string>{"error: Personne est connect\xc3\xa9" "e!"});
  EXPECT_EQ(vx::Login().LoginLevel, vx::kLevelAdmin);
  for (vx::TQRVXTable* t : data.Tables()) EXPECT_TRUE(t->Active());
  EXPECT_TRUE(w.dm.qrRemoteDB->GetActive());

  // Logged in: a refused confirmation keeps everything, Yes closes it all.
  vx::Login().LoginUserID = "QUORV";
  prompts.shown.clear();
  // One answer for each of the two calls that follow: the first is refused, the second goes
  // through.
  prompts.answers = {false, true};
  EXPECT_FALSE(session.LogOff("nobody", "Confirmez la d\xc3\xa9" "connection!", false));
  EXPECT_TRUE(data.tblCompany->Active());
  EXPECT_TRUE(session.LogOff("nobody", "Confirmez la d\xc3\xa9" "connection!", false));
  EXPECT_EQ(prompts.shown.size(), 2u);
  EXPECT_TRUE(vx::Login().LoginUserID.empty() && vx::Login().LoginPassword.empty());
  // Logging off clears name, password and level together, then leaves the tables and the database
  // closed.
  EXPECT_EQ(vx::Login().LoginLevel, vx::kLevelNone);
  for (vx::TQRVXTable* t : data.Tables()) EXPECT_FALSE(t->Active());
  EXPECT_FALSE(w.dm.qrRemoteDB->GetActive());
}

// Runs the whole dialog through the session, counting presses to tell a dialog that closed from
// one that stayed open for another try.
TEST_F(CompanySessionTest, TheLoginDialogClosesOnAnEmptyNameAndStaysOpenOnARefusal) {
  OpenAsEmployer();
  // OpenAsEmployer leaves the administrator logged in, and a logged-in user would not see the
  // dialog.
  ASSERT_TRUE(session.LogOff("", "", true));
  struct Case {
    std::vector<std::pair<std::string, std::string>> pairs;
    bool opens;
    int presses;
    std::vector<std::string> shown;
  };
  // The empty name closes the dialog at press 1, so the valid second pair goes unused. An unknown
  // name leaves it open, and QUORV is then accepted for the stored quorv: names ignore case.
  // Passwords do not, so QUORV as password is refused.
  const Case cases[] = {
      {{{"", "x"}, {"quorv", "quorv"}}, false, 1, {"error: An empty UserID is not recommended!"}},
      {{{"nobody", "x"}, {"QUORV", "quorv"}}, true, 2, {"error: This user ID doesn't exist!"}},
      {{{"quorv", "QUORV"}}, false, 1, {"error: Password not recognized!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs[0].first);
    // The second case ends logged in, and the third would skip the dialog without this. With the
    // flag true the call succeeds even when nobody is logged in, as in the first round.
    ASSERT_TRUE(session.LogOff("", "", true));
    prompts.shown.clear();
    login.presses = 0;
    login.pairs = c.pairs;
    EXPECT_EQ(session.OpenCompany(payroll::kBasicDataTag), c.opens);
    EXPECT_EQ(login.presses, c.presses);
    EXPECT_EQ(prompts.shown, c.shown);
    EXPECT_EQ(data.tblWorker->Active(), c.opens);
  }
}

// The company record holds three name and password pairs, giving level 1 for browsing, 2 for
// normal use and 4 for the administrator. The result is 0 when accepted, 1 for an empty name, 2
// for an unknown one and 3 for a wrong password.
TEST_F(CompanySessionTest, CheckLoginOverTheCompanyRecord) {
  OpenAsEmployer();
  SetCompany({{"BrowseUserName", "LECTEUR"}, {"BrowseUserPwd", "l1"}, {"NormalUserName", "PAIE"},
              {"NormalUserPwd", "p2"}, {"AdminUserName", "quorv"}, {"AdminUserPwd", "quorv"}});
  struct Case {
    const char* user;
    const char* password;
    int result;
    int level;
  };
  const Case cases[] = {
      {"LECTEUR", "l1", 0, 1}, {"PAIE", "p2", 0, 2}, {"QUORV", "quorv", 0, 4}, {"PAIE", "P2", 3, 0},
      {"LECTEUR", "p2", 3, 0}, {"NOBODY", "x", 2, 0}, {"", "quorv", 1, 0},
  };
  vx::TfrmWrenLogin form;
  form.UserTable = data.tblCompany;
  form.UserDataBase = w.dm.qrRemoteDB.get();
  // Makes the form look for the three pairs in the company record instead of rows with a UserID.
  form.UseCompanyUsers = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    vx::Login().LoginUserID = c.user;
    vx::Login().LoginPassword = c.password;
    // A level no case expects, so a check that left the old level standing after a refusal would
    // show.
    vx::Login().LoginLevel = 9;
    EXPECT_EQ(form.CheckLogin(), c.result);
    // For an empty name only the result is checked, not the level.
    if (*c.user) {
      EXPECT_EQ(vx::Login().LoginLevel, c.level);
    }
  }
  // A wrong password for the normal user's name stops before the
  // administrator of the same name.
  SetCompany({{"NormalUserName", "BOSS"}, {"NormalUserPwd", "a"}, {"AdminUserName", "boss"}, {"AdminUserPwd", "b"}});
  vx::Login().LoginUserID = "BOSS";
  vx::Login().LoginPassword = "b";
  // Going on to the administrator, stored as boss with password b, would have accepted this login
  // with level 4.
  EXPECT_EQ(form.CheckLogin(), vx::kLoginWrongPassword);
  EXPECT_EQ(vx::Login().LoginLevel, vx::kLevelNone);
  // A closed company table is opened for the check and closed again.
  w.dm.SafeCloseTable(*data.tblCompany);
  vx::Login().LoginPassword = "a";
  EXPECT_EQ(form.CheckLogin(), vx::kLoginAccepted);
  EXPECT_EQ(vx::Login().LoginLevel, vx::kLevelNormal);
  EXPECT_FALSE(data.tblCompany->Active());
}

// A user table: UserID (index "idxUser"), Password, Expired, No and the
// rights; `withAccounts` adds "RightsAccounts".
vx::TQRVXTable& MakeUserTable(DataModuleWorld& w, const std::string& name, bool withAccounts) {
  using FT = qr::TqrFieldType;
  qr::qrOwned<qr::TqrDataDictionary> d(qr::qrNewDataDictionary());
  // The order matters for the first field: the index below refers to UserID by its position, 0.
  qr::TqrFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("UserID", "", FT::qrtShortString, 15, 0, false);
  f.AddField("Password", "", FT::qrtShortString, 15, 0, false);
  f.AddField("Expired", "", FT::qrtInt32, 0, 0, false);
  f.AddField("No", "", FT::qrtInt32, 0, 0, false);
  f.AddField("RightsAdmin", "", FT::qrtBoolean, 0, 0, false);
  if (withAccounts) f.AddField("RightsAccounts", "", FT::qrtBoolean, 0, 0, false);
  f.AddField("RightsVouchers", "", FT::qrtBoolean, 0, 0, false);
  f.AddField("RightsBrowse", "", FT::qrtBoolean, 0, 0, false);
  qr::TqrIndexDescriptor* index = d->GetIndicesDescriptor()->AddIndex("idxUser", 0, nullptr, nullptr, "", 0);
  static_cast<qr::TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  w.dm.qrRemoteDB->CreateTable(false, name, 0, d.get(), "");
  // Created on the module and not as a local, because the caller goes on using the returned
  // reference.
  vx::TQRVXTable& t = *qr::create<vx::TQRVXTable>(w.module.get());
  t.SetDatabase(w.dm.qrRemoteDB.get());
  t.SetSession(w.dm.qrRemoteSE.get());
  t.SetTableName(name);
  t.Open();
  struct User {
    const char* id;
    int no;
    int32_t expired;
    bool admin, accounts, vouchers, browse;
  };
  // ADA to DIA stand for levels 4 down to 1, FAY has no rights, and EVE has a non-zero Expired,
  // which disables her whatever her rights.
  const User users[] = {{"ADA", 1, 0, true, false, false, false},    {"BEA", 2, 0, false, true, true, true},
                        {"CID", 3, 0, false, false, true, true},     {"DIA", 4, 0, false, false, false, true},
                        {"EVE", 5, 9253, true, false, false, false}, {"FAY", 6, 0, false, false, false, false}};
  for (const User& u : users) {
    t.Append();
    t.FieldByName("UserID")->SetAsString(u.id);
    t.FieldByName("Password")->SetAsString(std::string("pw") + u.id);
    t.FieldByName("Expired")->SetAsInteger(u.expired);
    t.FieldByName("No")->SetAsInteger(u.no);
    t.FieldByName("RightsAdmin")->SetAsBoolean(u.admin);
    // The field does not exist in the smaller table, so it may be set only under the same
    // condition that added it.
    if (withAccounts) t.FieldByName("RightsAccounts")->SetAsBoolean(u.accounts);
    t.FieldByName("RightsVouchers")->SetAsBoolean(u.vouchers);
    t.FieldByName("RightsBrowse")->SetAsBoolean(u.browse);
    t.Post();
  }
  return t;
}

// Checks how rights turn into a level when users are rows of a table, and that the level depends
// on the RightsAccounts field being there.
TEST_F(CompanySessionTest, CheckLoginOverAUserTable) {
  ASSERT_TRUE(w.Open());
  struct Case {
    bool withAccounts;
    const char* user;
    const char* password;
    int result;
    int level;
    int no;
  };
  // The highest right counts: BEA has accounts, vouchers and browse and gets 3. EVE gets 4
  // (disabled) with her own password but 3 with a wrong one, so the password is checked first.
  // Without RightsAccounts, CID and DIA are accepted at level 0, while ADA keeps 4.
  const Case cases[] = {
      {true, "ADA", "pwADA", 0, 4, 1},  {true, "BEA", "pwBEA", 0, 3, 2},  {true, "CID", "pwCID", 0, 2, 3},
      {true, "DIA", "pwDIA", 0, 1, 4},  {true, "FAY", "pwFAY", 0, 0, 6},  {true, "EVE", "pwEVE", 4, 0, 0},
      {true, "EVE", "wrong", 3, 0, 0},  {true, "ZOE", "pwZOE", 2, 0, 0},  {true, "CID", "PWCID", 3, 0, 0},
      {false, "ADA", "pwADA", 0, 4, 1}, {false, "CID", "pwCID", 0, 0, 3}, {false, "DIA", "pwDIA", 0, 0, 4},
  };
  vx::TQRVXTable& withAccounts = MakeUserTable(w, "USERS1", true);
  vx::TQRVXTable& without = MakeUserTable(w, "USERS2", false);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password + (c.withAccounts ? "" : " without RightsAccounts"));
    vx::TfrmWrenLogin form;
    form.UserTable = c.withAccounts ? &withAccounts : &without;
    form.UserDataBase = w.dm.qrRemoteDB.get();
    // Refused cases expect level 0 and number 0; what the case before left behind would hide a
    // missing reset.
    vx::Login() = vx::LoginState{};
    vx::Login().LoginUserID = c.user;
    vx::Login().LoginPassword = c.password;
    EXPECT_EQ(form.CheckLogin(), c.result);
    EXPECT_EQ(vx::Login().LoginLevel, c.level);
    EXPECT_EQ(vx::Login().LoginUserNo, c.no);
  }
  // Without a table to check against: both messages, and refused.
  {
    vx::TfrmWrenLogin bare;
    prompts.shown.clear();
    vx::Login().LoginUserID = "ADA";
    EXPECT_EQ(bare.CheckLogin(), vx::kLoginEmpty);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(prompts.shown, (std::vector<std::string>{"message: Login's UserTable not Assigned!",
                                                       "message: Login's UserDataBase not Assigned!"}));
  }
  // The disabled user's refusal as the dialog shows it.
  vx::TfrmWrenLogin form;
  form.UserTable = &withAccounts;
  form.UserDataBase = w.dm.qrRemoteDB.get();
  form.edUsername = "eve";
  form.edPassword = "pwEVE";
  EXPECT_FALSE(form.btnLoginClick());
  // Looks at the last message, since those of the bare form above are still in the record.
  EXPECT_EQ(prompts.shown.back(), "error: This user ID has been disabled\rby the administrator!");
}

}  // namespace payroll_data_session_test
