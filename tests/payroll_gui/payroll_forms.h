// The form tests' program: a company's tables made from a fixture by
// qrtool, the program's forms made over the data folder as the program makes
// them (the folder served as "Solvenda", the clock at 2024-04-02 10:00, the
// menu shown without its start checks), and their close.
#pragma once

#include "framework/gui/vxQtDialogs.h"
#include "framework/vxDBUtil.h"
#include "framework/vxUtils.h"
#include "payroll/data/company_list.h"
#include "payroll/gui/payroll_program.h"
#include "server/server_session.h"
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace guitest {

// `qrtool payroll-create DATA ABCS024 --fixture FIXTURE`, its output
// dropped; the command's status.
inline int CreateCompanyTables(const std::filesystem::path& data, const std::filesystem::path& fixture) {
  const std::string command = std::string(QR_QRTOOL) + " payroll-create " + data.string() + " ABCS024 --fixture " +
                              fixture.string() + " > /dev/null";
  return std::system(command.c_str());
}

// The forms over `data`, the companies from the company list; the engine's
// startup is the caller's and must be made first.
inline std::unique_ptr<payroll::PayrollForms> StartForms(const std::string& data, const std::string& runMode = "") {
  vx::UtilsCreate();
  auto forms = std::make_unique<payroll::PayrollForms>(payroll::LoadCompanyList(payroll::CompanyListPath()),
                                                       [] { return 45384.0 + 10.0 / 24.0; });
  forms->dm.LoadAliases = [data](qr::TqrServerEngine& engine) {
    engine.GetAliasHandler()->ClearAll();
    (void)engine.GetAliasHandler()->Add("Solvenda", data);
  };
  forms->menu->RunMode = runMode;
  forms->menu->RunChecks = false;
  forms->menu->show();
  forms->FormShow();
  return forms;
}

// Every form but the menu closed (one left with changes without its
// question: nobody would answer), nobody logged in for the next test, the
// forms freed.
inline void StopForms(std::unique_ptr<payroll::PayrollForms>& forms) {
  vx::SetClosingDown(true);
  if (forms) vx::CloseOtherForms(forms->menu.get());
  vx::SetClosingDown(false);
  vx::Login().LoginUserID.clear();
  forms.reset();
}

}  // namespace guitest
