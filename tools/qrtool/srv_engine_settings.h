// Engine properties as `srv`'s `engine set`/`engine get` and `srv-settings
// --set` name them: one parser and one option list for both.
#pragma once

#include "server/server_engine.h"
#include <functional>
#include <string>

namespace qrtool {

// The change PROP=VALUE asks for, checked before anything runs; empty with
// why set when the property or the value is not one.
std::function<void(qr::TqrServerEngine&)> SrvEngineSetting(const std::string& prop, const std::string& value,
                                                           std::string& why);
// The options as a comma list of their names without the "seo" prefix, in
// option order.
std::string SrvEngineOptionsText(qr::TqrServerEngineOptions options);

}  // namespace qrtool
