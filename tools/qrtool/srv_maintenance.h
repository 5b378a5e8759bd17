// qrtool srv: the table maintenance verbs of a database (pack, reindex,
// restructure, recover, backup), each starting a task the script names.
#pragma once

#include "contract/server_contract.h"
#include "srv_task.h"
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qrtool {

// What the verbs need of the script: name checks and bindings.
struct SrvMaintenanceHooks {
  std::function<void(const std::string& name)> checkFree;
  std::function<void(const std::string& name, qr::TqrAbstractTaskInfo* task)> bindTask;
  // The database a script name is bound to (a script error when it is none).
  std::function<qr::TqrAbstractDatabase*(const std::string& name)> database;
  SrvTaskStatus status;
};

// Runs w[1] on database d when it is a maintenance verb (result set, true);
// false for any other verb.  Bad arguments raise ScriptError.
bool RunMaintenanceVerb(qr::TqrAbstractDatabase& d, const std::vector<std::string>& w, std::string& out,
                        int32_t& result, const SrvMaintenanceHooks& hooks);

}  // namespace qrtool
