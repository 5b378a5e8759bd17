#include "settings_store.h"

#include <cstdlib>

#include "class_info.h"

namespace qr {

bool qrSettingToBool(const TqrSettingValue& value, bool fallback) {
  if (auto* b = std::get_if<bool>(&value)) return *b;
  if (auto* i = std::get_if<int64_t>(&value)) return *i != 0;
  if (auto* d = std::get_if<double>(&value)) return *d != 0;
  if (auto* s = std::get_if<std::string>(&value)) {
    if (qrSameText(*s, "true")) return true;
    if (qrSameText(*s, "false")) return false;
    if (s->empty()) return fallback;
    char* end = nullptr;
    long long n = std::strtoll(s->c_str(), &end, 10);
    if (end && *end == '\0') return n != 0;
  }
  return fallback;
}

}  // namespace qr
