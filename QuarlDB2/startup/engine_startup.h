// The engine's one start-up list: every subsystem's register/unregister pair
// (qrRegister<Subsystem> / qrUnregister<Subsystem>) in the order the engine
// starts them, and the scope that starts a prefix of it.  qrtool, the
// benchmarks and the test fixtures start the engine only through here, so
// every program registers the same things in the same order.
//
// Owns: one start count per row.  Invariants:
//   1. a row comes after every row its subsystem needs: a prefix of the list
//      is always a working engine;
//   2. a row's register step runs on the first start of that row and its
//      unregister step on the last stop, so scopes nest and may run on
//      several threads at once (each row's count is a RegistrationCount);
//   3. a scope stops exactly what it started, last first, also when a start
//      in the middle of the prefix raised.
// Each subsystem keeps its own pair beside its code; this library only
// orders them, which is why it sits above every subsystem it lists.
#pragma once

// One row per subsystem, in start order: X(Name, register, unregister).
// Adding a subsystem is one row here, below every row it needs; its
// registration header goes into engine_startup.cpp's includes and its
// library into startup/CMakeLists.txt.  The flush thread is the last row: a
// prefix without it (test fixtures, qrtool's table commands) leaves each
// commit to sync its own files.  AppEncryption is the application
// framework's table encryption engine ("WrenCrypt"): a table file naming it
// opens only while it is registered, so it starts with the block layer.
#define QR_ENGINE_SUBSYSTEMS(X)                                         \
  X(Storage, qrRegisterStorage, qrUnregisterStorage)                    \
  X(AppEncryption, vx::vxRegisterEncryptionEngine, vx::vxUnregisterEncryptionEngine) \
  X(Dictionary, qrRegisterDictionary, qrUnregisterDictionary)           \
  X(StorageTables, qrRegisterStorageTables, qrUnregisterStorageTables)  \
  X(Mapping, qrRegisterMapping, qrUnregisterMapping)                    \
  X(Client, qrRegisterClient, qrUnregisterClient)                       \
  X(Sql, qrRegisterSqlNodeClasses, qrUnregisterSqlNodeClasses)          \
  X(Server, qrRegisterServer, qrUnregisterServer)                       \
  X(SqlEngine, qrRegisterSqlEngineMaker, qrUnregisterSqlEngineMaker)    \
  X(FlushThread, qrStartFlushThread, qrStopFlushThread)

namespace qr {

enum class Subsystem : int {
#define QR_SUBSYSTEM_ENUM(name, reg, unreg) name,
  QR_ENGINE_SUBSYSTEMS(QR_SUBSYSTEM_ENUM)
#undef QR_SUBSYSTEM_ENUM
};

#define QR_SUBSYSTEM_COUNT(name, reg, unreg) +1
inline constexpr int kSubsystemCount = 0 QR_ENGINE_SUBSYSTEMS(QR_SUBSYSTEM_COUNT);
#undef QR_SUBSYSTEM_COUNT

// The whole list (its last row): the engine as a program runs it.
inline constexpr Subsystem kAllSubsystems = static_cast<Subsystem>(kSubsystemCount - 1);

// The row's name as the list spells it ("StorageTables").
const char* qrSubsystemName(Subsystem s);
// Starts not yet stopped of the row (0: not started).
int qrSubsystemStarts(Subsystem s);

// Starts every row from the first through `last`, in order; when a start
// raises, the rows this call started are stopped again, last first, and the
// exception goes on.
void qrStartSubsystems(Subsystem last);
// Stops the rows from `last` back to the first.
void qrStopSubsystems(Subsystem last);

// The engine started through `last` for the life of the scope.
class EngineStartup {
 public:
  explicit EngineStartup(Subsystem last = kAllSubsystems) : last_(last) { qrStartSubsystems(last_); }
  ~EngineStartup() { qrStopSubsystems(last_); }
  EngineStartup(const EngineStartup&) = delete;
  EngineStartup& operator=(const EngineStartup&) = delete;

  Subsystem Last() const { return last_; }

 private:
  Subsystem last_;
};

}  // namespace qr
