// Engine properties shared by `srv` and `srv-settings`.
#include "srv_engine_settings.h"
#include "qrtool.h"

namespace qrtool {

// Translates engine properties between script words and calls on a server engine. SrvEngineSetting
// checks the property and parses its value completely, then returns a setter that the caller
// applies to an engine later; SrvEngineOptionsText writes an option set as a comma list. Neither
// needs an engine at hand, so bad input is found before one is touched.
std::string SrvEngineOptionsText(qr::TqrServerEngineOptions options) {
  std::string s;
  for (int i = 0; i < 6; ++i)
    if (options & (1u << i)) {
      if (!s.empty()) s += ",";
      s += std::string(qr::qrServerEngineOptionName(static_cast<qr::TqrServerEngineOption>(i))).substr(3);
    }
  return s;
}

std::function<void(qr::TqrServerEngine&)> SrvEngineSetting(const std::string& prop, const std::string& value,
                                                           std::string& why) {
  long long n;
  if (prop == "MaxRAM" || prop == "TempStoreSize") {
    // Both sizes are parsed within the int32 range, so the cast below loses nothing; 2147483648 is
    // refused here.
    if (!ParseIntIn(value, INT32_MIN, INT32_MAX, n)) {
      why = prop + " " + Quoted(value) + " is not a number from " + std::to_string(INT32_MIN) + " to " +
            std::to_string(INT32_MAX);
      return {};
    }
    const auto v = static_cast<int32_t>(n);
    if (prop == "MaxRAM") return [v](qr::TqrServerEngine& e) { e.SetMaxRAM(v); };
    return [v](qr::TqrServerEngine& e) { e.SetTempStoreSize(v); };
  }
  if (prop == "TempStorePath") return [value](qr::TqrServerEngine& e) { e.SetTempStorePath(value); };
  if (prop == "TableExtension") return [value](qr::TqrServerEngine& e) { e.SetTableExtension(value); };
  if (prop == "ServerName") return [value](qr::TqrServerEngine& e) { e.SetServerName(value); };
  if (prop == "JournalEngineClass") return [value](qr::TqrServerEngine& e) { e.SetJournalEngineClass(value); };
  if (prop == "Options") {
    qr::TqrServerEngineOptions set = 0;
    size_t start = 0;
    // An empty value skips the loop and gives the empty set. "A,B" looks up A at 0 and B at 2,
    // then start becomes 4, past size 3. After a trailing comma start equals the size, so one
    // empty name is still looked up.
    while (!value.empty() && start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      const std::string one = value.substr(start, comma - start);
      qr::TqrServerEngineOption o;
      if (!qr::qrFindServerEngineOption(one, o)) {
        why = "unknown engine option " + Quoted(one);
        return {};
      }
      set |= qr::qrEngineOption(o);
      start = comma + 1;
    }
    return [set](qr::TqrServerEngine& e) { e.SetOptions(set); };
  }
  why = "unknown engine property " + Quoted(prop);
  return {};
}

}  // namespace qrtool
