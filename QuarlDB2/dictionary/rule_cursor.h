// What the rule engines (default values, validations, SQL filters) get from
// the subsystems above the dictionary: the cursor they work for, the side a
// rule applies at, and the statement classes the SQL engine installs.
//
// The server cursor and the client table implement IqrRuleCursor; they live
// in later subsystems, so the rules reach them only through this interface.
// Rules applied without a cursor (the table mapper, tools, tests) pass null
// and get the system clock and an empty user name.
#pragma once

#include "dictionary/default_value_descriptors.h"
#include "foundation/class_info.h"
#include "foundation/datetime.h"
#include "foundation/qrllExceptions.h"
#include <atomic>
#include <cstdint>
#include <new>
#include <string>

namespace qr {

class IqrRuleCursor {
 public:
  // The user name of the cursor's session (current-user defaults).
  virtual std::string GetRuleUserName() = 0;
  // The present date and time (current date-time defaults); the engine's
  // clock, so tests and tools can fix it.
  virtual TDateTime GetRuleNow() = 0;

 protected:
  ~IqrRuleCursor() = default;
};

// The side a handler works for: the server's cursor or the client's table.
enum class TqrRuleSide : int32_t { Server = 0, Client = 1 };

// The apply-at flag that admits a rule on the side.
constexpr TqrApplyAt qrApplyAtOf(TqrRuleSide side) {
  return side == TqrRuleSide::Server ? qrApplyAtServer : qrApplyAtClient;
}

// The machine's present local date and time as a TDateTime, to the
// millisecond: what a user expects a "current date" default to hold.
TDateTime qrSystemNow();

// Runs an SQL statement's evaluation for a rule: an error while evaluating
// counts as a False answer (a rejected record, a failed check), but running
// out of memory is no answer about the record and passes on.
template <class F>
bool qrEvaluateOrFalse(F&& evaluate) {
  try {
    return evaluate();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return false;
  }
}

// A class variable that the SQL engine's module fills when it starts and
// clears when it ends; the rules make their statements from the class found
// there.  Set while modules start and stop, read by any thread afterwards.
class TqrStatementClassSlot {
 public:
  const ClassInfo* Get() const { return cls_.load(std::memory_order_acquire); }
  // Null clears; a class not below base, or one without a factory, raises
  // `qrErrInvalidParameter` (9986) and leaves the slot as it was.
  void Set(const ClassInfo* cls, const ClassInfo& base) {
    if (cls && (!cls->factory || !cls->InheritsFrom(base))) throw EqrBaseException(qrErrInvalidParameter);
    cls_.store(cls, std::memory_order_release);
  }

 private:
  std::atomic<const ClassInfo*> cls_{nullptr};
};

}  // namespace qr
