/*
 * Checks the typed name and password and leaves the outcome in the shared login state.
 * btnLoginClick stores the edits there, CheckLogin reads them back from it and looks them up in
 * the user table or, with UseCompanyUsers, in the first company record, and the result code
 * decides which dialog appears and whether the window closes. UserTable and UserDataBase must be
 * set beforehand.
 */
#include "framework/vxLogin.h"

#include "client/qrdb.h"
#include "dictionary/rule_cursor.h"
#include "foundation/variant.h"
#include "framework/QRVXTabl.h"
#include "framework/uQuarlDM.h"
#include "framework/vxPrompts.h"
#include <cctype>

namespace vx {

namespace {

std::string UpperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A missing field and a null one both read as empty text, so tables without some of the fields can
// still be checked.
std::string FieldText(TQRVXTable& table, const std::string& name) {
  qr::TField* f = table.FindField(name);
  return f && !f->IsNull() ? f->AsString() : std::string();
}

bool FieldFlag(TQRVXTable& table, const std::string& name) {
  qr::TField* f = table.FindField(name);
  return f && !f->IsNull() && f->AsBoolean();
}

}  // namespace

int TfrmWrenLogin::CheckCompanyUser(const std::string& level) {
  LoginState& s = Login();
  if (s.LoginUserID.empty()) return kLoginEmpty;
  // Just the stored name is converted here; the session's name must already be in upper case, as
  // btnLoginClick leaves it.
  if (UpperAscii(FieldText(*UserTable, level + "UserName")) != s.LoginUserID) return kLoginUnknown;
  if (FieldText(*UserTable, level + "UserPwd") != s.LoginPassword) return kLoginWrongPassword;
  return kLoginAccepted;
}

int TfrmWrenLogin::CheckLogin() {
  if (!UserTable) Prompts().ShowMessage("Login's UserTable not Assigned!");
  if (!UserDataBase) Prompts().ShowMessage("Login's UserDataBase not Assigned!");
  LoginState& s = Login();
  if (s.LoginUserID.empty()) return kLoginEmpty;
  // Dropped before the look-up, so that a name refused below does not keep the level of an earlier
  // login.
  s.LoginLevel = kLevelNone;
  if (!UserTable || !UserDataBase) return kLoginEmpty;
  // Remembers who opened the table: one the caller had open stays open, though its index and
  // position may have changed.
  const bool opened = !UserTable->Active();
  if (opened) {
    TQuarlDM* dm = QuarlDM();
    bool open = false;
    // Two attempts at most; without a data module the loop does not run and the answer is
    // kLoginEmpty.
    for (int attempt = 0; attempt < 2 && !open && dm; ++attempt) open = dm->SafeOpenTable(*UserDataBase, *UserTable);
    if (!open) return kLoginEmpty;
  }
  int result = kLoginUnknown;
  try {
    if (UseCompanyUsers) {
      struct Step {
        const char* name;
        uint8_t level;
      };
      static const Step kSteps[] = {{"Browse", kLevelBrowse}, {"Normal", kLevelNormal}, {"Admin", kLevelAdmin}};
      UserTable->First();
      for (const Step& step : kSteps) {
        result = CheckCompanyUser(step.name);
        if (result == kLoginAccepted) s.LoginLevel = step.level;
        // An unknown name alone moves on to the next level; a matching name with a wrong password
        // ends the search.
        if (result != kLoginUnknown) break;
      }
    } else {
      UserTable->SetIndexName("idxUser");
      UserTable->Refresh();
      UserTable->First();
      if (UserTable->FindKey({qr::Variant(s.LoginUserID)})) {
        if (FieldText(*UserTable, "Password") != s.LoginPassword) {
          result = kLoginWrongPassword;
        } else {
          qr::TField* expired = UserTable->FindField("Expired");
          // Reached after the password matched, so a disabled user with a wrong password is told
          // about the password. A missing or null "Expired" counts as enabled.
          result = expired && !expired->IsNull() && expired->AsInteger() == kUserDisabled ? kLoginDisabled
                                                                                           : kLoginAccepted;
        }
        if (result == kLoginAccepted) {
          s.LoginUserNo = static_cast<int32_t>(UserTable->FieldByName("No")->AsInteger());
          s.LoginUserID = FieldText(*UserTable, "UserID");
          // The highest right wins: vouchers and browse together give kLevelNormal. In a table
          // without "RightsAccounts" the admin flag alone grants a level.
          if (FieldFlag(*UserTable, "RightsAdmin")) s.LoginLevel = kLevelAdmin;
          else if (UserTable->FindField("RightsAccounts")) {
            if (FieldFlag(*UserTable, "RightsAccounts")) s.LoginLevel = kLevelAccounts;
            else if (FieldFlag(*UserTable, "RightsVouchers")) s.LoginLevel = kLevelNormal;
            else if (FieldFlag(*UserTable, "RightsBrowse")) s.LoginLevel = kLevelBrowse;
          }
        }
      }
    }
  } catch (...) {
    // Closes the table on the error path too, then lets the error go on to the caller.
    if (opened) UserTable->Close();
    throw;
  }
  if (opened) UserTable->Close();
  return result;
}

void TfrmWrenLogin::FormShow() {
  shownUser_ = edUsername;
  shownPassword_ = edPassword;
}

bool TfrmWrenLogin::btnLoginClick() {
  LoginState& s = Login();
  s.LoginUserID = UpperAscii(edUsername);
  s.LoginPassword = edPassword;
  switch (CheckLogin()) {
    case kLoginAccepted:
      s.LoginTime = Now ? Now() : qr::qrSystemNow();
      return true;
    case kLoginEmpty: Prompts().ShowErrorDlg("An empty UserID is not recommended!"); return true;
    case kLoginUnknown: Prompts().ShowErrorDlg("This user ID doesn't exist!"); return false;
    case kLoginWrongPassword: Prompts().ShowErrorDlg("Password not recognized!"); return false;
    default: Prompts().ShowErrorDlg("This user ID has been disabled\rby the administrator!"); return false;
  }
}

void TfrmWrenLogin::btnCancelClick() {
  // Needs an earlier FormShow; without one both edits become empty.
  edUsername = shownUser_;
  edPassword = shownPassword_;
}

}  // namespace vx
