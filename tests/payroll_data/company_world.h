// What a test of the payroll data over a company stands on: the server
// subsystem, the test's prompts, configuration and runtime folders of its own
// in the environment (the local database lives there), the data module over
// a fresh folder, and a company session that logs in through the test's
// login driver.  The members are made in the order written and undone in
// reverse, so the session goes before the data it works on.
#pragma once

#include "framework/vxDBUtil.h"
#include "payroll/core/payroll_data.h"
#include "payroll/data/company_open.h"
#include "startup/engine_startup.h"
#include "tests/framework/data_module_world.h"
#include "tests/framework/framework_test_support.h"
#include <string>

namespace payroll_data_test {

template <class PromptsT, class LoginT>
class CompanyWorld {
 protected:
  // The folders are named after `prefix`.
  explicit CompanyWorld(const std::string& prefix)
      : config{prefix + "-config"}, runtime{prefix + "-run"}, home{prefix + "-home"}, w{prefix + "-data"} {}

  qr::EngineStartup startup_{qr::Subsystem::Server};
  PromptsT prompts;
  framework_test::TempFolder config;
  framework_test::TempFolder runtime;
  framework_test::EnvironmentVariable configHome{"XDG_CONFIG_HOME", config.Path()};
  framework_test::EnvironmentVariable runtimeDir{"XDG_RUNTIME_DIR", runtime.Path()};
  // The user's data folder, where a company's default backup folder is made.
  framework_test::TempFolder home;
  framework_test::EnvironmentVariable dataHome{"XDG_DATA_HOME", home.Path()};
  framework_test::DataModuleWorld w;
  vx::TDBUtil util;
  payroll::TPayrollData data;
  LoginT login;
  payroll::CompanySession session{data, util, login};
};

}  // namespace payroll_data_test
