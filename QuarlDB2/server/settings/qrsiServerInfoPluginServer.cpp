// The server-information plug-in answering from this process.
#include "server/settings/qrsiServerInfoPluginServer.h"
#include "contract/base_server_engine.h"
#include "foundation/component.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "server/server_platform.h"
#include <algorithm>
#include <ctime>
#include <exception>
#include <memory>

namespace qr {
namespace {

// Runs an operation with its failures turned into codes.
template <class F>
int32_t InfoCall(F&& f) {
  try {
    return f();
  } catch (...) {
    // Takes the exception in flight, so it has to be called inside the handler.
    return qrConvertException();
  }
}

using WalkList = qrOwned<TqrIterationList>;

// The first component of the walk with that display name, or null.
TqrComponent* FindByDisplayName(const TqrIterationList& list, std::string_view name) {
  for (int32_t i = 0; i < list.Count(); ++i)
    if (qrSameText(list.Items(i)->GetDisplayName(), name)) return list.Items(i);
  return nullptr;
}

// Both parts come from a single clock read, so the nanoseconds belong to the second returned with
// them.
void ClockNow(int64_t& seconds, int32_t& nanoseconds) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  seconds = ts.tv_sec;
  nanoseconds = static_cast<int32_t>(ts.tv_nsec);
}

}  // namespace

TqrGUID qrNewRandomGUID() {
  uint8_t b[16];
  qrNewGuid(b);
  // The generator's bytes are in network order; the fields are numbers.
  TqrGUID g;
  // Shifts build the number the same way on any byte order: bytes 12 34 56 78 (hex) give
  // 0x12345678. The first three bytes are widened to uint32_t before shifting, because a plain
  // uint8_t is promoted to int and a first byte of 0x80 or more would reach the sign bit.
  g.Data1 = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  g.Data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g.Data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  // Data4 is a run of single bytes, not a number, so it is copied in order without swapping.
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return g;
}

TDateTime qrLocalDateTimeOf(int64_t seconds, int32_t nanoseconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  // localtime_r fills the caller's own struct, so threads do not share a buffer; a moment it
  // cannot express gives 0.
  if (!::localtime_r(&t, &local)) return 0;
  // tm counts years from 1900 and months from 0. A leap second may be reported as 60 and is held
  // at 59. The division cuts off: 999999999 nanoseconds give 999 milliseconds, so the value never
  // rounds up into the next second.
  return qrComposeDateTime(EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
                           EncodeTime(local.tm_hour, local.tm_min, std::min(local.tm_sec, 59), nanoseconds / 1000000));
}

TqrSystemTime qrSystemTimeOf(int64_t seconds, int32_t nanoseconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm utc{};
  TqrSystemTime s;
  // A moment that cannot be expressed returns the structure as its default construction left it.
  if (!::gmtime_r(&t, &utc)) return s;
  s.Year = static_cast<uint16_t>(utc.tm_year + 1900);
  s.Month = static_cast<uint16_t>(utc.tm_mon + 1);
  // tm_wday is taken over unshifted: 0 is Sunday, 6 Saturday.
  s.DayOfWeek = static_cast<uint16_t>(utc.tm_wday);
  s.Day = static_cast<uint16_t>(utc.tm_mday);
  s.Hour = static_cast<uint16_t>(utc.tm_hour);
  s.Minute = static_cast<uint16_t>(utc.tm_min);
  s.Second = static_cast<uint16_t>(std::min(utc.tm_sec, 59));
  s.Milliseconds = static_cast<uint16_t>(nanoseconds / 1000000);
  return s;
}

TqrServerInfoPlugin::TqrServerInfoPlugin(TComponent* owner)
    : TqrBaseServerInfoPlugin(owner), instance_(qrNewRandomGUID()) {}

int32_t TqrServerInfoPlugin::GetServerDateTime(TDateTime& value) {
  return InfoCall([&] {
    int64_t s;
    int32_t ns;
    ClockNow(s, ns);
    value = qrLocalDateTimeOf(s, ns);
    return 0;
  });
}

int32_t TqrServerInfoPlugin::GetServerSystemTime(TqrSystemTime& value) {
  return InfoCall([&] {
    int64_t s;
    int32_t ns;
    ClockNow(s, ns);
    value = qrSystemTimeOf(s, ns);
    return 0;
  });
}

int32_t TqrServerInfoPlugin::GetNewGUID(TqrGUID& value) {
  value = qrNewRandomGUID();
  return 0;
}

int32_t TqrServerInfoPlugin::GetServerInstanceGUID(TqrGUID& value) {
  return InfoCall([&] {
    // Set first as the fallback: it stands when the walk below meets no server engine.
    value = instance_;
    // A server is known by its engine's GUID (the one discovery announces):
    // the plug-in of a served engine answers that one.
    WalkList walk(CollectLinkedComponents());
    for (int32_t i = 0; i < walk->Count(); ++i) {
      // The cast picks out server engines among all linked components; with several linked, the
      // first in walk order answers and the break keeps later ones from replacing it.
      if (auto* engine = dynamic_cast<TqrBaseServerEngine*>(walk->Items(i))) {
        TqrServerGUID guid;
        engine->GetServerGUID(guid);
        value = TqrGUID::FromBytes(guid.Bytes);
        break;
      }
    }
    return 0;
  });
}

int32_t TqrServerInfoPlugin::GetServerVersion(int32_t& value) {
  value = qrServerVersionNumber;
  return 0;
}

int32_t TqrServerInfoPlugin::GetServerVersionText(std::string& value) {
  return InfoCall([&] {
    // Assigning the text may allocate, so unlike the plain number above it runs inside InfoCall,
    // where a failed allocation becomes a code.
    value = qrServerVersionText;
    return 0;
  });
}

int32_t TqrServerInfoPlugin::GetComponentNames(std::vector<std::string>& list) {
  return InfoCall([&] {
    WalkList walk(CollectLinkedComponents());
    // Names are added behind what the caller's list already holds; the list is not cleared first.
    for (int32_t i = 0; i < walk->Count(); ++i) list.push_back(walk->Items(i)->GetDisplayName());
    return 0;
  });
}

int32_t TqrServerInfoPlugin::GetComponentStatisticsNames(std::string_view name, std::vector<std::string>& list) {
  return InfoCall([&] {
    WalkList walk(CollectLinkedComponents());
    TqrComponent* c = FindByDisplayName(*walk, name);
    // Returns before the list is touched. The component pointer comes from the walk, so the walk
    // is kept in scope until the statistics are read.
    if (!c) return qrErrObjectNotFound;
    // Collected in a local list first: if the component raises halfway, the caller's list has
    // gained nothing from it.
    std::vector<std::string> names;
    c->GetStatisticsNames(names);
    list.insert(list.end(), names.begin(), names.end());
    return 0;
  });
}

int32_t TqrServerInfoPlugin::GetComponentStatisticsValues(std::string_view name, std::vector<std::string>& list) {
  return InfoCall([&] {
    WalkList walk(CollectLinkedComponents());
    TqrComponent* c = FindByDisplayName(*walk, name);
    if (!c) return qrErrObjectNotFound;
    // The same local step as for the names, so a component that fails partway adds no values to
    // the caller's list.
    std::vector<std::string> values;
    c->GetStatisticsValues(values);
    list.insert(list.end(), values.begin(), values.end());
    return 0;
  });
}

int32_t TqrServerInfoPlugin::GetAllComponentInfo(std::vector<std::string>& list) {
  return InfoCall([&] {
    WalkList walk(CollectLinkedComponents());
    for (int32_t i = 0; i < walk->Count(); ++i) {
      TqrComponent* c = walk->Items(i);
      list.push_back(c->GetDisplayName());
      list.push_back(c->DisplayCategory());
      // Declared inside the loop so each component starts with empty lists and its count covers
      // its own statistics alone.
      std::vector<std::string> names, values;
      c->GetStatisticsNames(names);
      c->GetStatisticsValues(values);
      // Checked before the count is written, so a count in the list is followed by exactly that
      // many pairs. Name and category are already in the list by then.
      if (names.size() != values.size()) return qrErrObjectNotFound;
      // The count tells a reader where the next component starts: one with 2 statistics takes 3 +
      // 2 * 2 = 7 lines, one with none takes 3.
      list.push_back(std::to_string(names.size()));
      for (size_t k = 0; k < names.size(); ++k) {
        list.push_back(names[k]);
        list.push_back(values[k]);
      }
    }
    return 0;
  });
}

}  // namespace qr
