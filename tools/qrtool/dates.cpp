// The one date notation of qrtool's arguments and output: ISO
// YYYY-MM-DD[ hh:mm[:ss[.zzz]]] (a 'T' may stand for the blank), so that no
// command depends on a locale's short date form.
#include "foundation/datetime.h"
#include "qrtool.h"
#include <cstdio>
#include <string>

namespace qrtool {

std::optional<qr::TDateTime> ParseIsoDateTime(const std::string& text, bool date, bool time) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  qr::TDateTime result = 0, part;
  std::string rest = text;
  if (date) {
    int used = 0;
    if (std::sscanf(rest.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || !qr::TryEncodeDate(y, mo, d, part))
      return std::nullopt;
    result = part;
    rest = rest.substr(static_cast<size_t>(used));
    if (rest.empty()) return result;
    if (!time || (rest[0] != 'T' && rest[0] != ' ')) return std::nullopt;
    rest = rest.substr(1);
  }
  int used = 0;
  if (std::sscanf(rest.c_str(), "%2d:%2d%n", &h, &mi, &used) != 2) return std::nullopt;
  std::string tail = rest.substr(static_cast<size_t>(used));
  if (!tail.empty()) {
    int more = 0;
    if (std::sscanf(tail.c_str(), ":%2d%n", &s, &more) != 1) return std::nullopt;
    tail = tail.substr(static_cast<size_t>(more));
    if (!tail.empty()) {
      // A fraction of a second, up to milliseconds: ".5" is half a second,
      // not 5 ms; digits only, no sign or blank.
      if (tail[0] != '.' || tail.size() < 2 || tail.size() > 4) return std::nullopt;
      int scale = 100;
      for (size_t i = 1; i < tail.size(); ++i, scale /= 10) {
        if (tail[i] < '0' || tail[i] > '9') return std::nullopt;
        ms += (tail[i] - '0') * scale;
      }
    }
  }
  if (!qr::TryEncodeTime(h, mi, s, ms, part)) return std::nullopt;
  return date ? qr::qrComposeDateTime(result, part) : part;
}

std::string FormatIsoDateTime(qr::TDateTime value, bool date, bool time) {
  int h, mi, sec, ms;
  qr::DecodeTime(value, h, mi, sec, ms);
  std::string format = date ? "yyyy-mm-dd" : "";
  if (time && (!date || h || mi || sec || ms)) format += std::string(date ? " " : "") + (ms ? "hh:nn:ss.zzz" : "hh:nn:ss");
  return qr::FormatDateTime(format, value);
}

}  // namespace qrtool
