// The server-information plug-in's contract: a few facts a client may ask a
// server about itself (its clocks, new GUIDs, the GUID of the running
// instance, its version, and the names and statistics of its components).
// Application code calls this class, so the same call works in process and
// across the wire.  Every operation answers a result code, 0 for success.
//
// Value layouts (integers little-endian where they travel): the date-time is
// a TDateTime of the server's local time; the system time eight unsigned
// 16-bit fields in universal time; a GUID 16 bytes (a 32-bit field, two
// 16-bit fields, 8 single bytes).
#pragma once

#include "contract/plugin_engine_base.h"
#include "foundation/datetime.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qr {

// Co-ordinated universal time, field by field.
struct TqrSystemTime {
  uint16_t Year = 0;
  uint16_t Month = 0;      // 1..12
  uint16_t DayOfWeek = 0;  // 0 = Sunday
  uint16_t Day = 0;
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint16_t Milliseconds = 0;
  // The 16 bytes it travels as.
  void ToBytes(uint8_t (&bytes)[16]) const;
};

struct TqrGUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  // The 16 bytes it travels as.
  void ToBytes(uint8_t (&bytes)[16]) const;
  static TqrGUID FromBytes(const uint8_t* bytes);
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
  std::string ToText() const;
  bool operator==(const TqrGUID& other) const;
};

// The engine's version number and its text ("2.07" + a 13-character release
// tag "Release (...)").
inline constexpr int32_t qrServerVersionNumber = 20705;
inline constexpr char qrServerVersionText[] = "2.07Release (Lnx)";

class TqrBaseServerInfoPlugin : public TqrBasePluginEngine {
  QR_CLASS(TqrBaseServerInfoPlugin, TqrBasePluginEngine)
 public:
  using TqrBasePluginEngine::TqrBasePluginEngine;

  [[nodiscard]] virtual int32_t GetServerDateTime(TDateTime& value) = 0;
  [[nodiscard]] virtual int32_t GetServerSystemTime(TqrSystemTime& value) = 0;
  [[nodiscard]] virtual int32_t GetNewGUID(TqrGUID& value) = 0;
  [[nodiscard]] virtual int32_t GetServerInstanceGUID(TqrGUID& value) = 0;
  [[nodiscard]] virtual int32_t GetServerVersion(int32_t& value) = 0;
  [[nodiscard]] virtual int32_t GetServerVersionText(std::string& value) = 0;
  // The list operations add to the list; they do not clear it first.
  [[nodiscard]] virtual int32_t GetComponentNames(std::vector<std::string>& list) = 0;
  [[nodiscard]] virtual int32_t GetComponentStatisticsNames(std::string_view name, std::vector<std::string>& list) = 0;
  [[nodiscard]] virtual int32_t GetComponentStatisticsValues(std::string_view name, std::vector<std::string>& list) = 0;
  [[nodiscard]] virtual int32_t GetAllComponentInfo(std::vector<std::string>& list) = 0;
};

}  // namespace qr
