/*
 * Keeps, for each thread, a record of the ranked padlocks it holds and raises ELockOrderError when
 * a new one would break the rising level order. The check only reads that record; pushing and
 * popping change it, so each push needs a matching pop on the same thread. Order frames move the
 * index from which recorded padlocks count for the order. When the record can no longer tell which
 * padlock is innermost, checking stops until the thread holds none.
 */
#include "foundation/lock_order.h"
#include "foundation/format.h"
#include <algorithm>
#include <string>

namespace qr {
namespace {

// One thread's ranked padlocks, lowest level first.  `count` goes on past the
// room; entries beyond it are not recorded (invariant 3).
struct HeldLocks {
  const void* lock[kHeldLockRoom];
  TqrLockLevel level[kHeldLockRoom];
  size_t count = 0;
  // The recorded entries from this index on are the innermost order
  // frame's; only they order a new padlock.
  size_t base = 0;
  // A recorded padlock was released while others went unrecorded: which
  // padlock is innermost is no longer known, so nothing is checked until
  // the thread holds none.  Never a false refusal.
  bool lost = false;
};

// One record per thread, so it is read and changed without any locking of its own.
thread_local HeldLocks tlsHeld;

// Gives name and number together, such as "buffer manager (500)".
std::string LevelText(TqrLockLevel level) {
  return Format("%s (%d)", {qrLockLevelName(level), static_cast<int>(level)});
}

[[noreturn]] void RaiseLockOrder(const std::string& text) { throw ELockOrderError(text); }

}  // namespace

const char* qrLockLevelName(TqrLockLevel level) {
  switch (level) {
    case TqrLockLevel::Unranked: return "unranked";
    case TqrLockLevel::SqlStatementLog: return "SQL statement log";
    case TqrLockLevel::EngineSessions: return "engine sessions";
    case TqrLockLevel::SessionTransContexts: return "session transaction contexts";
    case TqrLockLevel::SessionDatabases: return "session databases";
    case TqrLockLevel::SessionTasks: return "session tasks";
    case TqrLockLevel::TransContextDatabases: return "transaction context databases";
    case TqrLockLevel::DatabaseStatements: return "database statements";
    case TqrLockLevel::DatabaseCursors: return "database cursors";
    case TqrLockLevel::SqlFolder: return "SQL folder";
    case TqrLockLevel::EngineFolders: return "engine folders";
    case TqrLockLevel::FolderDatabases: return "folder databases";
    case TqrLockLevel::FolderTables: return "folder tables";
    case TqrLockLevel::TransContext: return "transaction context";
    case TqrLockLevel::TableCommitGate: return "table commit gate";
    case TqrLockLevel::TableCursors: return "table cursors";
    case TqrLockLevel::TableLinks: return "table links";
    case TqrLockLevel::TableEngines: return "table engines";
    case TqrLockLevel::ReferenceTarget: return "reference target cursor";
    case TqrLockLevel::MappingCursor: return "mapping cursor";
    case TqrLockLevel::TaskStatus: return "task status";
    case TqrLockLevel::AliasHandler: return "alias handler";
    case TqrLockLevel::ExtenderOwnerExtenders: return "extender owner extenders";
    case TqrLockLevel::ObjectExtenders: return "server object extenders";
    case TqrLockLevel::ObjectOptions: return "server object options";
    case TqrLockLevel::TransactionManager: return "transaction manager";
    case TqrLockLevel::BufferManager: return "buffer manager";
    case TqrLockLevel::SystemFile: return "system file";
    case TqrLockLevel::SqlLockNode: return "SQL lock node";
    case TqrLockLevel::FormatSettings: return "format settings";
  }
  // Reached by a value that is no enumerator; LevelText still adds its number, so 7 reads "level
  // (7)".
  return "level";
}

// Compares the new padlock with the last recorded one only. Holding folder tables (174) and the
// buffer manager (500), a thread may take a system file (600), but table engines (184) raises.
void qrCheckLockOrder(const void* lock, TqrLockLevel level) {
  if (level == TqrLockLevel::Unranked) return;
  const HeldLocks& h = tlsHeld;
  // An empty record must leave here, since the subtraction below would wrap around at a count of
  // 0.
  if (h.count == 0 || h.lost) return;
  const size_t top = (h.count < kHeldLockRoom ? h.count : kHeldLockRoom) - 1;
  // Searches below the frame's base too, so a padlock taken before the frame can be taken again
  // inside it. This has to precede the level test, which a padlock's own level would fail.
  for (size_t i = 0; i <= top; ++i)
    if (h.lock[i] == lock) return;  // re-entry
  if (top < h.base) return;  // nothing taken in the frame yet
  if (level > h.level[top]) return;
  // Two commit gates share level 178, so the second passes only at a higher address than the
  // first.
  if (level == h.level[top] && qrLockLevelOrderedByAddress(level) && lock > h.lock[top]) return;
  RaiseLockOrder(Format("Lock order violated: taking a padlock of level %s while holding one of level %s",
                        {LevelText(level), LevelText(h.level[top])}));
}

void qrPushHeldLock(const void* lock, TqrLockLevel level) {
  if (level == TqrLockLevel::Unranked) return;
  HeldLocks& h = tlsHeld;
  if (h.count < kHeldLockRoom) {
    h.lock[h.count] = lock;
    h.level[h.count] = level;
  }
  // Counts unrecorded padlocks as well, so that their pops balance.
  ++h.count;
}

void qrPopHeldLock(const void* lock, TqrLockLevel level) {
  if (level == TqrLockLevel::Unranked) return;
  HeldLocks& h = tlsHeld;
  const size_t recorded = h.count < kHeldLockRoom ? h.count : kHeldLockRoom;
  // Padlocks may be released in any order; searching from the end removes the latest entry of one
  // recorded twice.
  for (size_t i = recorded; i-- > 0;) {
    if (h.lock[i] != lock) continue;
    // Closes the gap without reordering, so the last entry stays the one to compare with.
    for (size_t j = i + 1; j < recorded; ++j) {
      h.lock[j - 1] = h.lock[j];
      h.level[j - 1] = h.level[j];
    }
    if (h.count > kHeldLockRoom) h.lost = true;
    --h.count;
    // An entry from before the frame has gone, so the frame's own entries moved down by one.
    if (i < h.base) --h.base;
    if (h.count == 0) h.lost = false;
    return;
  }
  // Not recorded: beyond the room.
  if (h.count > kHeldLockRoom || (h.lost && h.count > 0)) --h.count;
  if (h.count == 0) h.lost = false;
}

size_t qrHeldLockCount() { return tlsHeld.count; }

// The old base is saved before the body replaces it, which lets frames nest. With table engines
// (184) held, the base becomes 1 and folder tables (174) may be taken inside; folder databases
// (172) after that raises.
TqrLockOrderFrame::TqrLockOrderFrame() : savedBase_(tlsHeld.base) {
  HeldLocks& h = tlsHeld;
  h.base = h.count < kHeldLockRoom ? h.count : kHeldLockRoom;
}

TqrLockOrderFrame::~TqrLockOrderFrame() {
  HeldLocks& h = tlsHeld;
  // Padlocks taken before the frame and released inside it moved the base down.
  h.base = std::min(savedBase_, h.base);
}

// Unranked, the lowest value, also stands for a record that is lost.
TqrLockLevel qrHighestHeldLevel() {
  const HeldLocks& h = tlsHeld;
  if (h.count == 0 || h.lost) return TqrLockLevel::Unranked;
  return h.level[(h.count < kHeldLockRoom ? h.count : kHeldLockRoom) - 1];
}

// Raises unconditionally, as do the two functions below: the caller has already made the test.
void qrPadlockNotHeld(const TqrPadlock& padlock) {
  RaiseLockOrder(Format("Padlock of level %s not held by the calling thread", {LevelText(padlock.Level())}));
}

void qrPadlockHeld(const TqrPadlock& padlock) {
  RaiseLockOrder(Format("Padlock of level %s held by the calling thread where it must not be",
                        {LevelText(padlock.Level())}));
}

void qrPadlockHeldFrom(TqrLockLevel level) {
  RaiseLockOrder(Format("A padlock of level %s is held where none of level %s or above may be",
                        {LevelText(qrHighestHeldLevel()), LevelText(level)}));
}

}  // namespace qr
