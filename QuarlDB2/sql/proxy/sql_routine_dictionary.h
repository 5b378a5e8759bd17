// The stored-routine dictionary of one database proxy: stored functions,
// stored procedures, views and triggers kept in four tables of the database
// ("$SQL$FUNCTIONS", "$SQL$PROCEDURES", "$SQL$VIEWS", "$SQL$TRIGGERS"),
// each row a routine's name, description, source text and, in "Code", the
// statement-tree stream of its CREATE statement.
//
// Owns: the table proxies of the routine tables it could open (null for a
// table that is not there), the database's function hub with the storages of
// stored routines and triggers, and the streams it hands out until they come back
// through AddEnd or LoadEnd.
// Invariants:
//   1. In mode dmDisabled no table is opened or created; every table proxy is
//      null.
//   2. Missing tables are created only on a database open for writing (an
//      engine that refuses the build as read-only leaves the table null),
//      with the reserved-name permission of the engine contract.
//   3. "ixName" (unique, text without case) is the current index of every
//      open table whenever no operation is running.
//   4. Names compare without case: "F" and "f" name the same routine.
// States: made (tables opened or created by the constructor) -> used under
// Lock/Unlock by any number of operations -> freed with its proxy.
#pragma once

#include "foundation/lock_levels.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllSync.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrsqlFunctionOrganizer.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qr {

QR_DECLARE_ENGINE_EXCEPTION(EqrSqlPSMException, EqrSqlProxyException);

enum TqrSqlPSMDictionaryMode : int32_t {
  dmPersistant = 0,         // file tables of the database
  dmTemporaryGlobal = 1,    // in-memory tables of the folder
  dmTemporaryDatabase = 2,  // temporary tables of the server database
  dmDisabled = 3,
};

// The four kinds of stored objects, in the order of the name lists.
enum class TqrSqlRoutineKind : int32_t { Function = 0, Procedure = 1, View = 2, Trigger = 3 };

class TqrSqlPSMDictionary : public TqrObject {
  QR_CLASS(TqrSqlPSMDictionary, TqrObject)
 public:
  // Opens the routine tables of the proxy's database (procedures, views,
  // functions, triggers), creating the missing ones when the database can be
  // written, converting name columns stored as another text type, and adding
  // the missing indices.  `mode` is a TqrSqlPSMDictionaryMode.
  TqrSqlPSMDictionary(TqrSqlDatabaseProxy* database, int32_t mode);
  void BeforeDestruction() override;

  void Lock();
  // Raises when no Lock is open.
  void Unlock();
  int32_t Mode() const { return mode_; }
  // The routine table of a kind; null when it is not available.
  TqrSqlTableProxy* Table(TqrSqlRoutineKind kind) const { return tables_[static_cast<int32_t>(kind)].get(); }

  // Adding: AddBegin checks the name and hands out an empty stream for the
  // statement tree; AddEnd stores the row and frees the stream.  `target`
  // is the trigger's table (ignored for the other kinds).
  TqrMemoryStream* AddBegin(TqrSqlRoutineKind kind, const std::string& name);
  void AddEnd(TqrSqlRoutineKind kind, const std::string& name, const std::u16string& description,
              TqrMemoryStream* stream, const std::u16string& source, const std::string& target = {});
  void Drop(TqrSqlRoutineKind kind, const std::string& name);
  bool Exists(TqrSqlRoutineKind kind, const std::string& name);
  // Every name in "ixName" order; empty when disabled or without the table.
  std::vector<std::string> GetNames(TqrSqlRoutineKind kind);
  // A new stream at position 0 holding the stored "Code" bytes; hand it back
  // to LoadEnd.
  TqrMemoryStream* Load(TqrSqlRoutineKind kind, const std::string& name);
  void LoadEnd(TqrSqlRoutineKind kind, TqrMemoryStream* stream);
  // False when disabled, without the table or when the name is not there.
  bool GetInfo(TqrSqlRoutineKind kind, const std::string& name, std::u16string& description,
               std::u16string& source, std::string* target = nullptr);
  // The first entry of the kind (by name order) whose statement refers to
  // the table, view or routine; functions and procedures skip the entry of
  // that very name.
  bool FindReferencingObject(TqrSqlRoutineKind kind, const std::string& objectName, std::string& routineName);
  bool FindReferencingColumn(TqrSqlRoutineKind kind, const std::string& tableName, const std::string& columnName,
                             std::string& routineName);
  // The triggers on the table, through "ixTarget"; "ixName" is current again
  // afterwards.
  std::vector<std::string> TriggerGetNamesForTarget(const std::string& tableName);

  // The routine table names, by kind.
  static const char* TableName(TqrSqlRoutineKind kind);

  // The database's function hub (the process-wide hub first, then the
  // stored routines), and the storages of stored routines and triggers.
  TqrDatabaseResolverHub* Hub() const { return hub_.get(); }
  TqrStoredProcsResolver* StoredProcs() const { return storedProcs_.get(); }
  TqrTriggerResolver* Triggers() const { return triggers_.get(); }

 private:
  void OpenTables();
  // `readOnly` tells that the table could only be opened for reading.
  TqrSqlTableProxy* OpenRoutineTable(const std::string& name, bool& readOnly);
  void CreateRoutineTable(TqrSqlRoutineKind kind, bool& readOnly);
  void ConvertNameColumns(TqrSqlRoutineKind kind);
  void CheckEnabled() const;
  void CheckLocked() const;
  TqrSqlTableProxy& RequireTable(TqrSqlRoutineKind kind);
  // Positions the kind's table on the name through "ixName"; false when absent.
  bool Find(TqrSqlTableProxy& table, const std::string& name);
  template <class Visit>
  bool FindReferencing(TqrSqlRoutineKind kind, const std::string& skip, Visit refers, std::string& routineName);

  TqrPadlock padlock_{TqrLockLevel::Unranked};  // see the lock table
  int32_t lockDepth_ = 0;
  TqrSqlDatabaseProxy* database_;
  int32_t mode_;
  qrOwned<TqrSqlTableProxy> tables_[4];
  qrOwned<TqrDatabaseResolverHub> hub_;
  qrOwned<TqrTriggerResolver> triggers_;
  qrOwned<TqrStoredProcsResolver> storedProcs_;
};

// Holds a routine dictionary's lock for one scope.
class TqrSqlPSMDictionaryLock {
 public:
  explicit TqrSqlPSMDictionaryLock(TqrSqlPSMDictionary* dictionary) : dictionary_(dictionary) { dictionary_->Lock(); }
  ~TqrSqlPSMDictionaryLock() { dictionary_->Unlock(); }
  TqrSqlPSMDictionaryLock(const TqrSqlPSMDictionaryLock&) = delete;
  TqrSqlPSMDictionaryLock& operator=(const TqrSqlPSMDictionaryLock&) = delete;

 private:
  TqrSqlPSMDictionary* dictionary_;
};

}  // namespace qr
