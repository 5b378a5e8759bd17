/*
 * Backs up and restores one company's four tables on real files and compares the data before and
 * after. SetUp opens the company and stores two workers and a bonus type; a test then typically
 * backs up to a ZIP, changes the tables and restores. Snapshot reads contents and counters, and
 * DataFiles lists file names, so both lost data and leftover work tables show. Questions are
 * answered from the shared prompts object, whose answers have to be set before the call that asks.
 * A backup leaves the tables closed, so they are opened again before they are edited.
 */
#include "payroll/data/backup_company.h"
#include "client/client_errors.h"
#include "client/qrdb.h"
#include "framework/QRVXTabl.h"
#include "framework/uQuarlDM.h"
#include "framework/vxDBUtil.h"
#include "framework/vxLogin.h"
#include "framework/vxVCLZip.h"
#include "payroll/data/company_open.h"
#include "payroll/data/payroll_tables.h"
#include "startup/engine_startup.h"
#include "tests/framework/data_module_world.h"
#include "tests/framework/framework_test_support.h"
#include "tests/payroll_data/company_world.h"
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace backup_company_test {

using framework_test::RecordingPrompts;
using framework_test::TempFolder;

// Also keeps the folder the question starts from.
class FolderPrompts : public RecordingPrompts {
 public:
  // The folder is noted before the base call because it is passed by reference and the answer may
  // overwrite it.
  bool ChooseFolder(const std::string& caption, std::string& folder) override {
    startFolders.push_back(folder);
    return RecordingPrompts::ChooseFolder(caption, folder);
  }
  std::vector<std::string> startFolders;
};

class AdminLogin : public vx::LoginDialogDriver {
 public:
  // Runs the login without a user: the form is shown first, then filled in, and cancelled if the
  // login button refuses.
  void ShowModal(vx::TfrmWrenLogin& dialog) override {
    dialog.FormShow();
    dialog.edUsername = "quorv";
    dialog.edPassword = "quorv";
    if (!dialog.btnLoginClick()) dialog.btnCancelClick();
  }
};

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Seven characters of prefix and one table letter: ABC, S, office 0 and 24 for the year, then W,
// P, R or B.
const std::vector<std::string> kTables = {"ABCS024W", "ABCS024P", "ABCS024R", "ABCS024B"};

// ABC, Bamako, 2024: its tables made by the employer's button, two workers
// and a bonus type added, the backup folder in the company record.
class CompanyBackup : public ::testing::Test, protected payroll_data_test::CompanyWorld<FolderPrompts, AdminLogin> {
 protected:
  CompanyBackup() : CompanyWorld("qr-bk") {
    // The login state is global, so it is reset before and after each test to keep one test's
    // login out of the next.
    vx::Login() = vx::LoginState{};
    session.Selection.Code = "ABC";
    session.Selection.Name = "ABC SARL";
    session.Selection.Office = "Bamako";
    session.Selection.OfficeIndex = 0;
    session.Selection.Year = 2024;
  }
  ~CompanyBackup() override { vx::Login() = vx::LoginState{}; }

  void SetUp() override {
    prompts.answers = {true};
    ASSERT_TRUE(session.OpenCompany(payroll::kBasicDataTag));
    SetCompanyField("BackupPath", bk.Path());
    for (const auto& [ref, name] : {std::pair{"001", "DIALLO"}, std::pair{"002", "KEITA"}}) {
      data.tblWorker->Append();
      data.tblWorker->FieldByName("Ref")->SetAsString(ref);
      data.tblWorker->FieldByName("FamilyName")->SetAsString(name);
      data.tblWorker->Post();
    }
    data.tblBonus->Append();
    data.tblBonus->FieldByName("No")->SetAsInteger(4);
    data.tblBonus->FieldByName("Name")->SetAsString("Prime");
    data.tblBonus->Post();
    // Drops the messages and answers of the setup so that the tests see only their own.
    prompts.shown.clear();
    prompts.answers.clear();
  }

  // A failed ASSERT in a helper ends only the helper, though the test is still marked as failed.
  void Reopen() { ASSERT_TRUE(session.OpenCompany(payroll::kBasicDataTag)); }
  void SetCompanyField(const char* field, const std::string& value) {
    data.tblCompany->First();
    data.tblCompany->Edit();
    data.tblCompany->FieldByName(field)->SetAsString(value);
    data.tblCompany->Post();
  }
  // Another state of the company: a worker gone, a company field changed.
  void ChangeTables() {
    // The tables may have been closed by a backup just before, and editing needs them open.
    Reopen();
    data.tblWorker->First();
    data.tblWorker->Delete();
    SetCompanyField("ZipCity", "Kayes");
  }

  // Every record of the four tables, field by field, and the counters.
  std::vector<std::string> Snapshot() {
    std::vector<std::string> lines;
    for (const std::string& name : kTables) {
      // A separate table object per file leaves the state of the module's own tables alone, so a
      // snapshot works whether these are open or closed.
      qr::qrOwned<qr::TqrTable> t(qr::create<qr::TqrTable>(nullptr));
      t->SetDatabase(w.dm.qrRemoteDB.get());
      t->SetSession(w.dm.qrRemoteDB->Session());
      t->SetTableName(name);
      t->Open();
      // The counter is compared too, so a restore has to bring it back along with the records.
      lines.push_back(name + " autoinc=" + std::to_string(t->GetAutoIncValue()));
      for (t->First(); !t->Eof(); t->Next()) {
        std::string line = name + ":";
        for (int32_t i = 0; i < t->FieldCount(); ++i) line += t->Fields(i)->AsString() + "|";
        lines.push_back(line);
      }
    }
    return lines;
  }
  std::vector<std::string> DataFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(w.folder.Path())) names.push_back(e.path().filename());
    // A directory iterator has no fixed order, so lists are only comparable once sorted.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Archive() const { return bk.Path() + "/ABCS024!.ZIP"; }
  std::string Staging() const { return vx::GetTempFolder() + "Solvenda"; }

  TempFolder bk{"qr-bk-folder"};
  vx::TVCLZipper zipper{"0123456789abcdef"};
};

TEST_F(CompanyBackup, BackupAndRestoreGiveBackTheSameTablesAndLeaveAnotherCompanysArchive) {
  // An archive for 2025 in the same folder differs from ABCS024!.ZIP only in one digit, and its
  // bytes must survive both calls.
  const std::string other = bk.Path() + "/ABCS025!.ZIP";
  std::ofstream(other, std::ios::binary) << "another company's archive";
  const std::vector<std::string> before = Snapshot();
  const std::vector<std::string> files = DataFiles();
  prompts.folderAnswer = bk.Path();

  const payroll::BackupOutcome backup = payroll::BackupCompany(data, "!", {}, "Copie", &zipper);
  EXPECT_EQ(backup.Written, 4);
  EXPECT_TRUE(backup.Verified);
  EXPECT_EQ(prompts.startFolders, std::vector<std::string>{bk.Path() + "/"}) << "the BackupPath of the company";
  for (vx::TQRVXTable* t : data.Tables()) EXPECT_FALSE(t->Active()) << "left closed";
  EXPECT_FALSE(std::filesystem::exists(Staging())) << "the staging folder is emptied";
  EXPECT_EQ(Snapshot(), before) << "a backup changes nothing";

  ChangeTables();
  // Without a visible change here the match after the restore would prove nothing.
  ASSERT_NE(Snapshot(), before);
  prompts.answers = {true};
  const payroll::BackupOutcome restore = payroll::RestoreCompany(data, "!", {}, &zipper);
  EXPECT_EQ(restore.Extracted, 4);
  EXPECT_EQ(restore.Restored, 4);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(DataFiles(), files) << "no work table is left";
  EXPECT_FALSE(std::filesystem::exists(Staging()));
  EXPECT_EQ(FileBytes(other), "another company's archive");
  // The restored worker table has its indices again.
  Reopen();
  // Choosing idxName needs the index to be there again, and in its order DIALLO is ahead of KEITA.
  data.tblWorker->SetIndexName("idxName");
  data.tblWorker->First();
  EXPECT_EQ(data.tblWorker->FieldByName("FamilyName")->AsString(), "DIALLO");
}

TEST_F(CompanyBackup, NoToTheRestoreQuestionLeavesTheTablesAsTheyWere) {
  prompts.folderAnswer = bk.Path();
  ASSERT_TRUE(payroll::BackupCompany(data, "!", {}, "Copie", &zipper).Verified);
  // The live tables now differ from the archive, so a restore that ran in spite of the no would
  // show in the snapshot.
  ChangeTables();
  const std::vector<std::string> changed = Snapshot();
  prompts.shown.clear();
  prompts.answers = {false};
  const payroll::BackupOutcome restore = payroll::RestoreCompany(data, "!", {}, &zipper);
  EXPECT_EQ(restore.Restored, 0);
  EXPECT_NE(std::find(prompts.shown.begin(), prompts.shown.end(), "warning: User abort, no data restored."),
            prompts.shown.end());
  EXPECT_EQ(Snapshot(), changed);
}

// A blank folder, or a drive of older data, reads as the user's backup
// folder: the question starts there.
TEST_F(CompanyBackup, ABlankOrDriveBackupPathStartsTheQuestionInTheUsersFolderAndACancelWritesNothing) {
  // Three stored paths, each tried with backup and restore, make six rounds.
  for (const char* stored : {"", "A:\\", "c:\\Sauve"})
  for (bool restore : {false, true}) {
    SCOPED_TRACE(std::string(stored) + (restore ? " restore" : " backup"));
    Reopen();
    SetCompanyField("BackupPath", stored);
    // Opened again so that the company is loaded with the path just stored.
    Reopen();
    const std::vector<std::string> before = Snapshot();
    prompts.startFolders.clear();
    // An empty folder answer stands for cancelling the question.
    prompts.folderAnswer.clear();
    const payroll::BackupOutcome outcome = restore ? payroll::RestoreCompany(data, "!", {}, &zipper)
                                                   : payroll::BackupCompany(data, "!", {}, "Copie", &zipper);
    EXPECT_EQ(prompts.startFolders, std::vector<std::string>{home / "Wrenware/Sauvegardes/"});
    EXPECT_TRUE(std::filesystem::is_directory(home / "Wrenware/Sauvegardes"));
    EXPECT_EQ(prompts.shown.back(), "folder: Lecteur et repertoire \xc3\xa0 utiliser (normalement A:\\)");
    EXPECT_EQ(outcome.Written + outcome.Extracted + outcome.Restored, 0);
    EXPECT_TRUE(std::filesystem::is_empty(bk.Path()));
    EXPECT_EQ(Snapshot(), before);
  }
}

// The third table of the archive (in the order the copy takes them: B, P,
// R, W) is no table file: the two copied before it go, and the live tables
// stay as they were.
TEST_F(CompanyBackup, ARestoreFailingInItsThirdTableLeavesTheLiveTablesUnchanged) {
  prompts.folderAnswer = bk.Path();
  ASSERT_TRUE(payroll::BackupCompany(data, "!", {}, "Copie", &zipper).Verified);
  // The bad archive is made from a good one: unpack it, overwrite the file of R, and zip all four
  // again under the same name in another folder.
  TempFolder unpacked{"qr-bk-unpacked"};
  prompts.answers = {true};
  ASSERT_TRUE(zipper.RestoreTables(bk.Path() + "/", "ABCS024!.ZIP", unpacked.Path() + "/", kTables,
                                   {"Backup", "a", "b", "c", "d"}));
  std::ofstream(unpacked.Path() + "/ABCS024R.qr1", std::ios::trunc) << "no table file";
  TempFolder bad{"qr-bk-bad"};
  ASSERT_TRUE(zipper.BackupTables(bad.Path() + "/", "ABCS024!.ZIP", "Copie", unpacked.Path() + "/", kTables,
                                  {"Backup", "a", "b", "c"}));

  ChangeTables();
  const std::vector<std::string> changed = Snapshot();
  const std::vector<std::string> files = DataFiles();
  prompts.folderAnswer = bad.Path();
  prompts.answers = {true};
  // The error reaches the caller, yet the staging folder and the work tables have to be gone by
  // then.
  EXPECT_THROW(payroll::RestoreCompany(data, "!", {}, &zipper), qr::EDatabaseError);
  EXPECT_EQ(Snapshot(), changed);
  EXPECT_EQ(DataFiles(), files) << "the work tables of B and P are gone";
  EXPECT_FALSE(std::filesystem::exists(Staging()));
}

// A company whose table set is incomplete offers the restore, and the
// offer runs the restore driver.
TEST_F(CompanyBackup, TheRestoreOfferedForAPartialSetBringsTheMissingTableBack) {
  prompts.folderAnswer = bk.Path();
  Reopen();
  const std::vector<std::string> before = Snapshot();
  // The offer restores with the program's archive password.
  ASSERT_TRUE(payroll::BackupCompany(data, "!", {}, "Copie").Verified);
  // The company is logged off before a table file is deleted from under it, and the last checked
  // prefix is cleared so that the next open looks at the table set again.
  ASSERT_TRUE(session.LogOff("", "", true));
  w.dm.LastCheckedPrefix.clear();
  ASSERT_TRUE(std::filesystem::remove(w.folder.Path() + "/ABCS024R.qr1"));
  prompts.shown.clear();
  prompts.answers = {true, true};  // restore a backup; replace the data with it
  ASSERT_TRUE(session.OpenCompany(payroll::kBasicDataTag));
  ASSERT_GE(prompts.shown.size(), 2u);
  // rfind with position 0 tests only whether the message starts with this text; the rest of it may
  // vary.
  EXPECT_EQ(prompts.shown[0].rfind("confirm: The following table(s) is (are) damaged", 0), 0u) << prompts.shown[0];
  EXPECT_EQ(prompts.shown[1], "folder: Lecteur et repertoire \xc3\xa0 utiliser (normalement A:\\)");
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace backup_company_test
