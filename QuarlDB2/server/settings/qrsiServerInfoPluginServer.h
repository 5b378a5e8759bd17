// The server side of the server-information plug-in: answers every
// operation from this process.
//
// Owns: the instance GUID, made once at creation; it names one life of the
// plug-in (a restarted server answers another one).  A plug-in linked to a
// server engine answers the engine's GUID instead, so a client learns the
// same identity of the server as discovery announces.
// Invariants:
//   1. Nothing changes after creation, so operations take no lock and may
//      run on several threads at once; each component operation walks a
//      fresh list of the components linked to the plug-in (itself
//      included), in display-name order, and frees it in every case.
//   2. A component is named by its display name (DisplayName, else Name,
//      else class name), matched with ASCII case folding; the first match
//      in the walk answers.  No match: `qrErrObjectNotFound` (8712) and the
//      list unchanged.
#pragma once

#include "contract/qrsiServerInfoPluginBase.h"

namespace qr {

class TqrServerInfoPlugin : public TqrBaseServerInfoPlugin {
  QR_CLASS(TqrServerInfoPlugin, TqrBaseServerInfoPlugin)
 public:
  explicit TqrServerInfoPlugin(TComponent* owner = nullptr);

  // Local time with milliseconds (the TZ of the environment).
  [[nodiscard]] int32_t GetServerDateTime(TDateTime& value) override;
  // Universal time.
  [[nodiscard]] int32_t GetServerSystemTime(TqrSystemTime& value) override;
  // A new random GUID each call.
  [[nodiscard]] int32_t GetNewGUID(TqrGUID& value) override;
  [[nodiscard]] int32_t GetServerInstanceGUID(TqrGUID& value) override;
  // 20705.
  [[nodiscard]] int32_t GetServerVersion(int32_t& value) override;
  // "2.07" and the release tag: 17 characters.
  [[nodiscard]] int32_t GetServerVersionText(std::string& value) override;
  // Every component's display name, in walk order.
  [[nodiscard]] int32_t GetComponentNames(std::vector<std::string>& list) override;
  [[nodiscard]] int32_t GetComponentStatisticsNames(std::string_view name, std::vector<std::string>& list) override;
  [[nodiscard]] int32_t GetComponentStatisticsValues(std::string_view name, std::vector<std::string>& list) override;
  // Per component: name, category, the statistics count, then name/value
  // pairs.  A component whose names and values differ in number stops the
  // walk with `qrErrObjectNotFound` (8712); the lines already added stay.
  [[nodiscard]] int32_t GetAllComponentInfo(std::vector<std::string>& list) override;

 private:
  TqrGUID instance_;
};

// A new GUID from the system's random generator (all zero when it fails).
TqrGUID qrNewRandomGUID();
// The local time of a moment given as seconds and nanoseconds since 1970.
TDateTime qrLocalDateTimeOf(int64_t seconds, int32_t nanoseconds);
// The universal time of such a moment.
TqrSystemTime qrSystemTimeOf(int64_t seconds, int32_t nanoseconds);

}  // namespace qr
