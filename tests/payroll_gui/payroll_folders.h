// The form tests' fresh configuration, data and runtime folders: one root per
// process and test, the program's XDG variables pointed into it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <gtest/gtest.h>

namespace guitest {

// Empties and makes `<temp>/<prefix>_<pid>_<test name>` with config/Wrenware,
// data and runtime (private to the user, as the local database wants it).
inline std::filesystem::path MakePayrollFolders(const std::string& prefix) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() /
                        (prefix + "_" + std::to_string(::getpid()) + "_" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(root);
  for (const char* sub : {"config/Wrenware", "data", "runtime"}) fs::create_directories(root / sub);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  return root;
}

}  // namespace guitest
