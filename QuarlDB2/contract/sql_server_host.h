// What the SQL proxies need of a server engine beyond the engine contract:
// reference numbers, record iteration, BLOB links, the release hook,
// temporary tables, cursor-level index work, the folder's padlock and last
// auto-increment value, the transaction's snapshot and implicit flags, a
// walk of the table dictionaries and the session's SQL locale.
//
// An engine implements these natively on its database and cursor objects
// (an in-process contract call binds the session and sets a deadline, and
// the proxies make several calls per record); qrSqlHostOf finds them there.
// Every other need of the proxies goes through the contract.
//
// Invariants:
//   1. A reference number names one record of a table for the record's whole
//      life: it is never 0 and unchanged by other records' inserts and
//      deletes.  The in-memory engine never reuses one; the server engine's
//      are places in the table's files, so a later insert may take the
//      number of a deleted record.
//   2. A cursor made by CreateTemporary owns its table: the table is in no
//      folder and goes when that cursor is freed.
//   3. The release hook is called before the engine replaces, deletes or
//      closes the cursor's table; the hook must not free the cursor.
#pragma once

#include "contract/cursor_contract.h"
#include "contract/server_contract.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/qrllSync.h"
#include "foundation/qrsdTypes.h"
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrServerBaseCursor;

// Called with the hook's data and the cursor whose table is about to go.
using TqrSqlReleaseHook = void (*)(void* data, TqrAbstractCursor* cursor);
// One record of an iteration, by reference number; false stops.
using TqrSqlRecordVisitor = std::function<bool(uint64_t refNr)>;
// One table's dictionary; false stops the walk.
using TqrSqlDictionaryVisitor = std::function<bool(std::string_view tableName, TqrDataDictionary& dictionary)>;

class SqlHostCursor {
 public:
  virtual ~SqlHostCursor() = default;

  // (1) The reference number of the current record; 0 when the cursor is
  // not on a record.
  [[nodiscard]] virtual int32_t HostGetRefNr(uint64_t& refNr) = 0;
  // Sets the index path on the record: the next move starts from it.
  // `qrErrRecordNotFound` (8710) when no record has the number.
  [[nodiscard]] virtual int32_t HostGotoRefNr(uint64_t refNr) = 0;
  // HostGotoRefNr, then the record into `record` (taking the lock asked).
  [[nodiscard]] virtual int32_t HostGetRecordByID(TqrLockType lockType, uint64_t refNr, uint8_t* record) = 0;

  // (2) Every record in the current order, range and filters, forward unless
  // backward; `record` (may be null: the buffer is withheld) holds each
  // record while the visitor runs.
  [[nodiscard]] virtual int32_t HostIterateRecords(bool backward, uint8_t* record,
                                                   const TqrSqlRecordVisitor& visitor) = 0;

  // (3) Whether the BLOB is a link to a BLOB of another table, and which.
  [[nodiscard]] virtual int32_t HostBlobGetLink(int32_t fieldNumber, uint64_t blobNumber, bool& isLink,
                                                std::string& tableName, uint64_t& targetNumber) = 0;
  // A new BLOB of the field that links to a BLOB of another table.
  [[nodiscard]] virtual int32_t HostBlobCreateLink(int32_t fieldNumber, std::string_view tableName,
                                                   uint64_t targetNumber, uint64_t& blobNumber) = 0;

  // (4) Stores the hook (null removes it).
  virtual void HostSetReleaseHook(TqrSqlReleaseHook hook, void* data) = 0;

  // (6) Adds an index to the cursor's table under the next number (made the
  // default index when primary); the index is empty until rebuilt.
  // `qrErrIndexExists` (10027) for a name in use.
  [[nodiscard]] virtual int32_t HostAddIndex(const TqrIndexDescriptor& descriptor, bool primary) = 0;
  // `qrErrNoSuchIndex` (9997) for a number out of range.
  [[nodiscard]] virtual int32_t HostDropIndex(int32_t indexNumber) = 0;
  // Puts the table's records in the key's order: reference numbers follow it.
  [[nodiscard]] virtual int32_t HostSortRecords(TqrBaseKeyDescriptor& key) = 0;
  // A task that fills the index from the records; a unique index whose keys
  // repeat ends the task with `qrErrKeyViolation` (9729) and the index stays
  // out of the dictionary.
  [[nodiscard]] virtual int32_t HostRebuildIndexTask(int32_t indexNumber, TqrAbstractTaskInfo*& task) = 0;

  // (11) The object every cursor on the cursor's table shares, which lives
  // exactly as long as the table: extenders hung on it (the SQL field-name
  // index) are told when the table goes.  Null when the engine keeps none.
  virtual TqrExtendableServerObject* HostSharedTable() { return nullptr; }
  // (12) The cursor as the server statement hands a result to its client;
  // null when the engine's cursors are not server cursors.
  virtual TqrServerBaseCursor* HostServerCursor() { return nullptr; }
  // (15) Whether the cursor's table, a temporary one, can be emptied and
  // filled again as a new one would be: this is its only cursor (nobody
  // else reads its records) and new records will come in the order they
  // are inserted.  False where the engine cannot tell.
  virtual bool HostRefillable() { return false; }
  // (16) Marks the cursor as one kept only to fill its table again: an
  // operation that needs to be its table's only cursor passes it over, and
  // a change of its dictionary through another cursor (a field renamed, an
  // index added or dropped) makes HostRefillable false.
  virtual void HostSetStandby(bool standby) { (void)standby; }
};

class SqlHostDatabase {
 public:
  virtual ~SqlHostDatabase() = default;

  // (5) A table made from the dictionary, in no folder, owned by `cursor`.
  [[nodiscard]] virtual int32_t HostCreateTemporary(TqrDataDictionary& dictionary, uint32_t timeout,
                                                    TqrAbstractCursor*& cursor) = 0;
  // (7) The padlock of the database's folder.
  virtual TqrPadlock& HostFolderPadlock() = 0;
  // The folder's last auto-increment value handed out by an insert (0 none).
  virtual uint32_t HostGetLastAutoInc() = 0;
  virtual void HostSetLastAutoInc(uint32_t value) = 0;
  // (8) Whether the transaction context's current transaction is a snapshot.
  virtual bool HostInSnapshotTransaction() = 0;
  // Starts a transaction (limited to the cursors when some are given) and
  // records whether a statement started it implicitly.
  [[nodiscard]] virtual int32_t HostTransactionStart(bool failSafe, bool snapshot, bool implicit,
                                                     std::span<TqrAbstractCursor* const> cursors) = 0;
  virtual bool HostImplicitTransaction() = 0;
  // (9) Every table of the database with its dictionary.
  [[nodiscard]] virtual int32_t HostWalkDictionaries(const TqrSqlDictionaryVisitor& visitor) = 0;
  // (10) The session's SQL default locale (0: none set) and client version.
  virtual uint32_t HostGetSqlDefaultLocale() = 0;
  virtual int32_t HostGetClientVersion() = 0;
  // (11) The alias the database was opened by (empty when opened by path)
  // and the extension of the folder's table files, as meta-tables show them.
  virtual std::string HostAliasName() = 0;
  virtual std::string HostTableExtension() = 0;
  // (13) The contract cursor of a server cursor a statement handed out
  // (HostServerCursor's inverse), so that another statement can read a
  // result; null when the engine's cursors are not server cursors.
  virtual TqrAbstractCursor* HostContractCursor(TqrServerBaseCursor* cursor) {
    (void)cursor;
    return nullptr;
  }
  // (14) The bytes of memory a query may still take for scratch work such
  // as a hash table (the buffer manager's free budget); 0 when the engine
  // does not tell.
  virtual uint64_t HostFreeScratchMemory() { return 0; }
};

// One column of a live result's record: the base field it shows, or (-1)
// the expression, over the base record, that computes it.
struct TqrSqlLiveColumn {
  std::string Name;
  int32_t BaseField = -1;
  std::u16string Expression;
  TqrFieldType Type = TqrFieldType::qrtInt32;
  int32_t Units = 0;
  int32_t Decimals = 0;
};
// Wraps a base table's server cursor (taken over, also when it fails) into a
// cursor whose records show the columns, changes reaching the base record;
// null when it cannot.  The SQL engine adapter installs it; none: no live
// result needs a mapping.
using TqrSqlLiveMapper = TqrServerBaseCursor* (*)(TqrServerBaseCursor* base,
                                                 const std::vector<TqrSqlLiveColumn>& columns);
inline TqrSqlLiveMapper& qrSqlLiveMapper() {
  static TqrSqlLiveMapper mapper = nullptr;
  return mapper;
}

// The host services of a contract object; null when its engine has none.
inline SqlHostCursor* qrSqlHostOf(TqrAbstractCursor* cursor) { return dynamic_cast<SqlHostCursor*>(cursor); }
inline SqlHostDatabase* qrSqlHostOf(TqrAbstractDatabase* database) {
  return dynamic_cast<SqlHostDatabase*>(database);
}

}  // namespace qr
