/*
 * Expands the header's subsystem list into a table of steps, with a start count for each row at
 * the same index. Starting walks the table upwards and stopping walks it downwards, so a start
 * that returned needs one stop with the same `last`.
 */
#include "startup/engine_startup.h"
#include "client/field_mappers.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/registration_count.h"
#include "framework/vxEncryptionEngine.h"
#include "mapping/register_mapping.h"
#include "server/register_server.h"
#include "sql/register_sql.h"
#include "storage/flush_thread.h"
#include "storage/register_storage.h"
#include "storage/tables/register_storage_tables.h"
#include <cstddef>
#include <iterator>

namespace qr {

namespace {

struct SubsystemRow {
  const char* name;
  void (*registerStep)();
  void (*unregisterStep)();
};

constexpr SubsystemRow kSubsystemRows[] = {
#define QR_SUBSYSTEM_ROW(name, reg, unreg) {#name, &reg, &unreg},
    QR_ENGINE_SUBSYSTEMS(QR_SUBSYSTEM_ROW)
#undef QR_SUBSYSTEM_ROW
};

static_assert(std::size(kSubsystemRows) == static_cast<size_t>(kSubsystemCount));

RegistrationCount gSubsystemStarts[kSubsystemCount];

// With ten rows, a cast value of 12 gives row 9; a negative one wraps to a huge size_t and gives 9
// too.
size_t RowOf(Subsystem s) {
  const auto i = static_cast<size_t>(s);
  // An enum value outside the list can only come from a cast; clamping keeps
  // the scope's start and stop symmetric whatever it was.
  return i < static_cast<size_t>(kSubsystemCount) ? i : static_cast<size_t>(kSubsystemCount) - 1;
}

void StopRow(size_t i) { gSubsystemStarts[i].Stop(kSubsystemRows[i].unregisterStep); }

}  // namespace

const char* qrSubsystemName(Subsystem s) { return kSubsystemRows[RowOf(s)].name; }

int qrSubsystemStarts(Subsystem s) { return gSubsystemStarts[RowOf(s)].Count(); }

void qrStartSubsystems(Subsystem last) {
  const size_t end = RowOf(last) + 1;
  size_t started = 0;
  try {
    // `started` advances only after Start returns, so if row 3 throws, the handler stops 2, 1, 0
    // and not row 3.
    for (; started < end; ++started) gSubsystemStarts[started].Start(kSubsystemRows[started].registerStep);
  } catch (...) {
    while (started-- > 0) StopRow(started);
    throw;
  }
}

void qrStopSubsystems(Subsystem last) {
  // Testing before the decrement lets the unsigned index reach row 0 and end there.
  for (size_t i = RowOf(last) + 1; i-- > 0;) StopRow(i);
}

}  // namespace qr
