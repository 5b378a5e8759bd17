// qrtool srv: the verbs of a background task (wait, status, status-raw,
// cancel), each a call of the contract's task.
#pragma once

#include "contract/server_contract.h"
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qrtool {

// The status line of a result ("ok" + okText, or the error line).
using SrvTaskStatus = std::function<std::string(int32_t code, const std::string& okText)>;

// Runs one task verb (w[0] the name, w[1] the verb); the lines go to out;
// answers the result code.  Unknown verbs and bad arguments raise
// ScriptError.
int32_t RunTaskVerb(qr::TqrAbstractTaskInfo& task, const std::vector<std::string>& w, std::string& out,
                    const SrvTaskStatus& status);

}  // namespace qrtool
