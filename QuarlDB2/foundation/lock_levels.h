// The lock table: every padlock of the engine with its level, what it guards
// and what may run while it is held.  A thread takes padlocks in strictly
// rising level order; taking one whose level is not above every ranked
// padlock the thread already holds fails a consistency check
// (ELockOrderError, foundation/lock_order.h) in builds with lock checks
// (debug and sanitizer builds), before the thread blocks on it.  Taking a
// padlock the thread already holds again is always allowed, whatever it holds
// meanwhile.  Unranked padlocks take no part in the order.  Two exceptions,
// each for padlocks of one level that a thread holds together: the commit
// gates of several tables are taken in rising address order (a level
// "ordered by address", qrLockLevelOrderedByAddress), and a thread that works
// on objects no other thread reaches yet (the tables a maintenance task
// builds) opens a TqrLockOrderFrame, inside which its padlocks are ordered
// among themselves only (foundation/lock_order.h).
//
// Adding a padlock: give it a level here (a new enumerator in the gap of its
// layer, a row in the table below) and pass the level to its constructor
// (TqrPadlock(level), TqrChildList(level), TqrPadlock::LazyLock(slot,
// level)).  A function documented to run "under the padlock" starts with
// qrAssertHeld(padlock) (foundation/lock_order.h).
//
// Level | padlock                              | guards                                  | file I/O | callbacks
// ------+--------------------------------------+-----------------------------------------+----------+----------
//   90  | SQL engine: statement log            | the log's session, database and cursor; | yes (12) | yes (12)
//       |                                      | opens them and writes entries under it  |          |
//  100  | engine: sessions (TqrChildList)      | the engine's session list; shuts        | yes (1)  | yes (1)
//       |                                      | sessions down while held (a list frees  |          |
//       |                                      | its children after letting it go)       |          |
//  110  | session: databases                   | the session's database list (a database | yes (1)  | yes (1)
//       |                                      | that goes frees its own context)        |          |
//  120  | session: transaction contexts        | the session's context list              | yes (1)  | yes (1)
//  130  | session: tasks                       | the session's task list                 | yes (1)  | yes (1)
//  140  | transaction context: databases       | the databases using the context         | yes (1)  | yes (1)
//  150  | database: statements                 | the database's statement list           | yes (1)  | yes (1)
//  160  | database: cursors                    | the database's cursor list              | yes (1)  | yes (1)
//  165  | SQL: a folder's padlock (server       | what the SQL layer keeps per folder     | no       | no
//       | folder, in-memory engine per path)   | (HostFolderPadlock)                     |          |
//  170  | server engine: folders               | the folder registry; makes, closes and  | yes (7)  | yes (7)
//       |                                      | frees folders while held                |          |
//  172  | folder: databases                    | the databases attached to the folder    | no       | no
//  174  | folder: tables                       | the open root tables, their use counts, | yes (7)  | yes (8)
//       |                                      | the tables kept in memory; opens and    |          |
//       |                                      | frees tables while held                 |          |
//  176  | server transaction context           | the context's transaction: made, rolled | yes (4)  | no
//       |                                      | back at the end                         |          |
//  178  | table: commit gate (by address)      | readers outside transactions against an | yes (4)  | yes (2)
//       |                                      | exclusive commit writing the table      |          |
//  180  | table: cursors                       | the root table's cursor list            | no       | no
//  182  | table: links                         | the table's transaction link lists and  | no       | no
//       |                                      | the links' levels (nested commit's move)|          |
//  184  | table: engines                       | every call into the table's engines     | YES (4)  | no
//       |                                      | (whole-key reads also held shared, (10))|          |
//  186  | reference: target cursor             | a reference's target cursor and its use | no       | no
//       |                                      | count (taken under the close request's  |          |
//       |                                      | link mutex and the folder's tables)     |          |
//  188  | mapping cursor                       | its change callback                     | no       | no
//  190  | task: status                         | a task's status, progress, final flag   | no       | no
//  192  | server engine: alias handler         | the alias list                          | no       | no
//  200  | extender owner: extenders            | the extenders an owner made             | no       | no
//  210  | server object: extenders (lazy)      | the object's extender list; notifies    | no       | yes (2)
//       |                                      | the extenders while held                |          |
//  220  | server object: options (lazy)        | the object's option lines               | no       | yes (3)
//  400  | storage: transaction manager         | the server engine's transactions (the   | no       | no
//       |                                      | manager is a base, not locked yet)      |          |
//  500  | storage: buffer manager              | the block cache: versions, lists,       | YES (4)  | yes (5)
//       |                                      | counters, snapshots, the commit         |          |
//       |                                      | (fetches of cached images shared, (11)) |          |
//  600  | storage: system file                 | a file's descriptor, open state and     | yes      | no
//       |                                      | syncs (the pending list belongs to the  |          |
//       |                                      | committing thread, without a padlock)   |          |
//  800  | SQL: lock node use count (lazy)      | a shared node's use count               | no       | no
//  900  | foundation: format settings (lazy)   | the per-locale format settings cache    | no       | no
//   -   | foundation: list padlock             | a guarded list (component notify links) | no       | no (6)
//       | (TqrListPadlock, unranked)           |                                         |          |
//   -   | SQL: a database proxy's stored-      | the routine tables' work of the         | yes      | no (9)
//       | routine dictionary (unranked)        | statements on one proxy                 |          |
//
// (1) A parent shuts its children down while it holds its list's padlock,
//     and frees them after letting it go (TqrChildList::FreeAll: a child's
//     end may reach lists of its parent that rank lower, as a task freeing
//     the database it opened does; each child unlinks itself under the
//     padlock).  A child's shutdown and end roll back its transactions
//     (storage, 400 and up) and run its extenders' notices.  Child lists
//     therefore rank below every storage padlock, parents below children.
// (2) Extenders' Notify and Closing run under it.  They must not reach up to
//     an engine, session or database list.
// (3) OptionChanged runs under it (a subclass's hook).
// (4) KNOWN CASE: the buffer manager's padlock is held across the whole
//     commit, so across the journal's writes and syncs and the table files'
//     writes when no flush list takes them (TqrBufferManager::Commit ->
//     TqrCommitJournal::BeginWrite/WriteBlock/EndWrite).  Every block fetch,
//     hit or miss, of every session waits for a commit's fsyncs meanwhile;
//     a block fetch miss also reads the file under it.  Changing that is a
//     matter of the commit protocol, not of this table.
// (5) TqrBlockObject::TryRelease runs under it during an eviction pass; the
//     temporary storage (qrseTemporaryStorageChunked) has no lock of its own
//     and is called under it.
// (6) Unranked because a component's notify links join components of one
//     kind to each other in any direction.  Never two at once instead: a
//     component copies its links under its list's padlock and calls the
//     receivers after letting it go (a receiver unlinks itself from the
//     sender one list at a time).  Test padlocks made without a level are
//     unranked as well.
// (7) A folder made under the engine's folder padlock opens its storage and
//     counter file and runs its extenders; a root table opened or freed
//     under the folder's table list opens or closes its file.  A close
//     request under the table list runs the cursors' close callbacks, which
//     free reference target cursors.
// (8) The maintenance tasks write the tables they built while the source's
//     engine padlock (184) is held, and the recovery opens its cursors on
//     them under the folder's table list: both inside an order frame.
//
// (9) Unranked for now: statements take it around their routine-table work,
//     which takes engine padlocks of every level, and what a statement may
//     already hold when it takes it is not settled until statements run on
//     the server engine.  It then gets a level below every one it reaches.
//
// (10) A read of a record by the whole key of a unique index of plain
//     integers holds it shared (TqrPadlock::TryLockShared) beside other such
//     reads: it only reads engine state that holders change
//     (TqrServerTableCursor::SharedKeyRead).  A shared hold ranks as the
//     padlock does; its holder never Locks it.
//
// (11) A fetch of a committed image in memory holds the buffer manager's
//     padlock shared for its lookup and pin (TqrBlockAccess::FetchShared),
//     and takes no other padlock meanwhile.
//
// (12) An execution takes it before it runs, with no ranked padlock held
//     (TqrSqlStatement::InternalExec), and a stopping server engine before
//     it frees its folders; under it the log's session, database and
//     cursor are opened, written and freed as any client's are, so it ranks
//     below every server object's padlock.
//
// Plain mutexes (std::mutex) are leaves: nothing else is locked while one is
// held, so they carry no level.  In storage: the flush thread's queue
// (flush_thread.h; it never syncs under it and a file's padlock is never held
// when it is taken), the process's flush thread slot, the file-system slot,
// the failed-folder map, the simulated file system, the table lock
// container's gate, the encryption-engine and format registries.  Elsewhere:
// the memory manager's tables, the message queues, the event pool's events,
// the collator and category caches, the key-field engine registry, the
// session lock's guard (contract/simple_lock.h).  The contract's handle table
// uses a shared mutex, the server engine's observer list a read/write portal.
// One mutex is not a leaf: a reference's target-cursor close link
// (server/qrseRefIntEngine.h) takes its engine's padlock (186) under it,
// nothing else; the cursor it closes is freed after both.
//
// Sync points (foundation/sync_point.h) of the storage, for tests that fix
// an interleaving: "commit-start" (TqrBufferManager::Commit, before its
// padlock), "commit-end" (after it), "block-fetch-miss" (a block read from
// its file, under the buffer manager's padlock), "flush-sync" (the flush
// thread, about to sync a file, no padlock held), "journal-made-ahead" (a
// journal made ahead for its folder's stock, not yet stocked, no padlock
// held), and every crash point of
// the commit protocol (storage/crash_point.h: "journal-written",
// "journal-complete", "tables-written", "tables-synced", "journal-removed").
// Of the server: "cursor-copy-step" (a reader outside a transaction about to
// step inside the block copy its read hint holds, no padlock and no commit
// gate held), "cursor-shared-key-read" (a whole-key read with the table's
// engine padlock held shared, its record about to be read), and the
// maintenance tasks' points (server_restructure.h).
#pragma once

#include <cstdint>

// Whether padlocks check their order (foundation/lock_order.h); here, so
// that the padlock's inline paths see it too.
#ifndef QR_LOCK_CHECKS
#if !defined(NDEBUG) || defined(QR_SANITIZED)
#define QR_LOCK_CHECKS 1
#else
#define QR_LOCK_CHECKS 0
#endif
#endif

namespace qr {

inline constexpr bool qrLockChecks = QR_LOCK_CHECKS != 0;

enum class TqrLockLevel : uint16_t {
  Unranked = 0,
  // SQL engine: taken before any server object's
  SqlStatementLog = 90,
  // contract: the server objects' child lists, parents first
  EngineSessions = 100,
  SessionDatabases = 110,
  SessionTransContexts = 120,
  SessionTasks = 130,
  TransContextDatabases = 140,
  DatabaseStatements = 150,
  DatabaseCursors = 160,
  // server
  SqlFolder = 165,
  EngineFolders = 170,
  FolderDatabases = 172,
  FolderTables = 174,
  TransContext = 176,
  TableCommitGate = 178,
  TableCursors = 180,
  TableLinks = 182,
  TableEngines = 184,
  ReferenceTarget = 186,
  MappingCursor = 188,
  TaskStatus = 190,
  AliasHandler = 192,
  ExtenderOwnerExtenders = 200,
  ObjectExtenders = 210,
  ObjectOptions = 220,
  // storage
  TransactionManager = 400,
  BufferManager = 500,
  SystemFile = 600,
  // SQL
  SqlLockNode = 800,
  // foundation leaves
  FormatSettings = 900,
};

// Levels whose padlocks a thread may hold several of, taken in rising
// address order: the commit gates a commit closes on all its tables.
inline constexpr bool qrLockLevelOrderedByAddress(TqrLockLevel level) { return level == TqrLockLevel::TableCommitGate; }

// The level's name as the table gives it ("buffer manager"); "level N" for a
// value the table does not name.
const char* qrLockLevelName(TqrLockLevel level);

}  // namespace qr
