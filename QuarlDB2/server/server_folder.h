// Folders of the in-process engine and their transaction counter files.
//
// A folder is one directory of table files (or one in-memory space) as the
// engine serves it: every database opened on the same directory shares the
// folder object, its in-memory tables and its storage folder (which holds
// the process's lock on the directory, recovers the journals left in it and
// commits transactions over its files).  The counter file "qrTrans.cfg"
// carries the engine's transaction counter across runs: 8 bytes, the number
// little-endian, valid only when its time stamp is not older (by more than
// 1000 packed units) than any table file's.
//
// Owns: the storage folder of a directory (with the directory's lock,
// shared for a read-only folder) or of a folder in memory's private
// directory, the counter file handle, the in-memory tables of the folder.
// Invariants:
//   1. The counter is raised to the loaded number before the file is
//      rewritten, so the file never holds less than the number loaded.
//   2. The database list changes only under its padlock; the table list only
//      under the table-list padlock.
//   3. A read-only folder (the engine's option, or a directory without any
//      write bit) writes nothing (no counter file, no lock file, no table
//      file).
#pragma once

#include "contract/server_object.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/qrllSync.h"
#include "server/server_engine.h"
#include "storage/file_system.h"
#include "storage/table_folder.h"
#include "storage/tables/qrsdServerDataDict.h"
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrServerDatabase;
class TqrServerRootTable;

constexpr const char* qrCounterFileName = "qrTrans.cfg";

// What a folder's counter file says now.
struct TqrCounterInfo {
  enum State { Missing, Valid, Invalid } File = Missing;
  uint64_t FileNumber = 0;  // the number in a valid file
  uint64_t Scan = 1;        // highest header transaction number + 1
  // The number a folder opened now starts from.  A valid file may still lag
  // the table headers: a run killed after it numbered transactions leaves
  // the file with its start number, and numbering below a header's number
  // again would let recovery take a later transaction's journal for one
  // the table already holds.
  uint64_t Number() const { return File == Valid ? std::max(FileNumber, Scan) : Scan; }
};
// Reads the counter file and scans the table files (extension without the
// dot) of the folder (with a trailing "/"); writes nothing.
TqrCounterInfo qrInspectCounter(const std::string& folder, const std::string& extension);
// The packed local date and time (date in the high 16 bits) of a time stamp
// in seconds since 1970, as directory listings compare them.
uint32_t qrPackedFileTime(int64_t seconds);
// The table file of a name in a folder: the exact name, else the one entry
// equal ignoring ASCII case; "" when none.  `qrErrNameNotUnique` (10009) (raised) when several
// entries differ only in case and none is exact.
std::string qrFindTableFile(const std::string& folder, const std::string& fileName);

// Folders in memory keep the records of their tables in a private
// directory of table files under the engine's temporary folder, named
// "qrmem,PID,N": made with the folder, removed with it, and never listed.
// A new private directory under temp (with a trailing "/"); empty when
// none can be made.
std::string qrMakeMemoryFolder(const std::string& temp);
// Removes the files of a private directory and the directory.
void qrRemoveMemoryFolder(const std::string& directory);
// Removes the private directories of processes that died without removing
// theirs: a directory whose process is gone and whose lock nobody holds.
void qrRemoveStaleMemoryFolders(const std::string& temp);

// A table that lives in memory: in a folder (scope global) or in one
// database (scope database).  Its records live in a hidden table of the
// folder (Store, the name among the folder's open tables), made when the
// first cursor needs it and kept open while the entry lives, so records
// outlast the cursors; deleting, emptying or replacing the entry closes it.
struct TqrMemoryTableEntry {
  qrOwned<TqrServerDataDict> Dictionary;
  std::string Password;
  TqrTableScope Scope = tsTempGlobal;
  std::string Store;  // the folder's table-list padlock; empty until a cursor needed one
  // Pack or restructure tasks that will swap their work table's records
  // in (the folder's table-list padlock): the entry is neither ended nor
  // renamed meanwhile.
  int32_t Busy = 0;
};

class TqrServerFolder : public TqrLockedOptionsExtendableServerObject {
  QR_CLASS(TqrServerFolder, TqrLockedOptionsExtendableServerObject)
 public:
  // Called under the engine's folder padlock; key is the canonical path with
  // "/" (a directory) or a name starting with "#" or empty (in memory).
  TqrServerFolder(TqrServerEngine* engine, std::string key);

  TqrBaseServerEngine* GetServerEngine() override { return engine_; }

  const std::string& GetPath() const { return path_; }
  bool IsInMemory() const { return inMemory_; }
  bool IsReadOnly() const { return readOnly_; }
  TqrServerEngine* Engine() const { return engine_; }
  // The storage folder of a directory, or for a folder in memory of its
  // private directory; null when there is none (a private directory that
  // could not be made).
  TqrTableFolder* Storage() const { return storage_.get(); }
  // The private directory of a folder in memory ("" for a directory's).
  const std::string& PrivatePath() const { return privatePath_; }
  // The number the counter file loaded (1 in memory).
  uint64_t LoadedNumber() const { return loadedNumber_; }

  // Attaching and detaching databases (the database's construction and
  // destruction).
  void AttachDatabase(TqrServerDatabase* database);
  void DetachDatabase(TqrServerDatabase* database);
  TqrPadlock& DatabaseListPadlock() { return *databasePadlock_; }
  const std::vector<TqrServerDatabase*>& Databases() const { return databases_; }
  // No database attached and none being opened.
  bool IsInactive();
  // A database is being opened on the folder (DatabaseOpen holds it from the
  // folder's lookup until the database is attached).
  void BeginOpening() { opening_.fetch_add(1); }
  void EndOpening() { opening_.fetch_sub(1); }

  TqrPadlock& TableListPadlock() { return *tablePadlock_; }
  std::map<std::string, TqrMemoryTableEntry, TqrNoCaseLess>& MemoryTables() { return memoryTables_; }
  // The root tables open for cursors, by name (table-list padlock).
  std::map<std::string, TqrServerRootTable*, TqrNoCaseLess>& OpenTables() { return openTables_; }

  // The SQL layer's padlock of the folder and the last auto-increment value
  // an SQL insert handed out (0 none).
  TqrPadlock& SqlPadlock() { return *sqlPadlock_; }
  std::atomic<uint32_t>& SqlLastAutoInc() { return sqlLastAutoInc_; }

  // Rewrites the counter file with the counter's next number (writable
  // folders); errors are ignored.
  void SaveCounter();

 protected:
  void DoAfterConstruction() override;
  void DoDestroy() override;

 private:
  void LoadCounter();

  TqrServerEngine* engine_;
  std::string path_;
  std::string privatePath_;
  bool inMemory_ = false;
  bool readOnly_ = false;
  uint64_t loadedNumber_ = 1;
  // The number the counter file is known to hold (0: not known): a save
  // when no transaction has numbered since writes nothing, so opening a
  // folder whose file is valid neither writes nor syncs it.
  uint64_t savedNumber_ = 0;
  qrOwned<TqrTableFolder> storage_;
  std::unique_ptr<FileHandle> counter_;
  qrOwned<TqrPadlock> databasePadlock_;
  qrOwned<TqrPadlock> tablePadlock_;
  std::vector<TqrServerDatabase*> databases_;
  std::map<std::string, TqrMemoryTableEntry, TqrNoCaseLess> memoryTables_;
  std::map<std::string, TqrServerRootTable*, TqrNoCaseLess> openTables_;
  bool registered_ = false;
  std::atomic<int32_t> opening_{0};
  qrOwned<TqrPadlock> sqlPadlock_;
  std::atomic<uint32_t> sqlLastAutoInc_{0};
};

}  // namespace qr
