// The application's one data module: it owns every engine component the
// program uses (the embedded server engine and its command handler, the
// remote engine and its TCP/IP transport, the server manager and its
// information plug-in, and two client sessions each with a database), starts
// and stops the engine in the program's run mode, opens the payroll
// database with a message for each failure, prepares the local database of
// edit copies, and carries the safe table management: naming, checking,
// creating, restructuring, opening and rebuilding the managed tables.
//
// A managed table is a TQRVXTable with AutoOpen on, owned by the data module
// component handed to the table operations; "component order" is the order
// in which that owner lists them.
// Invariants:
//   1. every operation that has a trace entry adds it to TraceList before it
//      does anything else;
//   2. a user-facing failure is a message through vx::Prompts() and a False
//      result; only a refused question ends with the silent abort
//      (qr::EAbort), which callers let through;
//   3. DBAssignNames2Tables checks the tables once per prefix
//      (LastCheckedPrefix), but names the tables of every call.
// States: created (nothing active) --StartServer--> engine started
// --OpenDatabase--> payroll database active --PrepareLocalDB--> local
// database active; CloseDatabase and StopServer go back, destruction runs
// both.
#pragma once

#include "client/backup_controller.h"
#include "client/client_database.h"
#include "client/client_session.h"
#include "foundation/qrllMemoryManager.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The engine components the data module owns, named only: their headers
// stay in uQuarlDM.cpp, so a form that includes the data module compiles
// none of the server engine or its transports.  A caller that works a
// component itself includes that component's header.
namespace qr {
class TqrAbstractTaskInfo;
class TqrBaseServerInfoPlugin;
class TqrRemoteServerEngine;
class TqrRemoteServerInfoPlugin;
class TqrServerCommandHandler;
class TqrServerEngine;
class TqrServerInfoPlugin;
class TqrServerInfoPluginCommandHandler;
class TqrServerManager;
class TqrWinsockTransport;
class TComponent;
class TqrDataDictionary;
class TqrTableMapperDescriptor;
class TqrTable;
}  // namespace qr

namespace vx {

class TQRVXTable;

// How the data module names the application's tables: a prefix, then the
// table ID at a 1-based position and of a length.
struct TableNaming {
  std::string TablePrefix;
  int TableIDStart = 0;
  int TableIDLength = 0;
};

// The block-size code for a record length, or -1 when no block holds it.
int BlockSizeCodeFor(int recordLength);

// Checks the dictionary's field list and sets the block-size code of its
// first file from the record length: the smallest block that holds a
// record.  A record too long for the largest block keeps its code and says
// so; an empty or invalid field list (or a null dictionary) shows
// "Dictionary for table ID: <ID> is empty or invalid, programming error".
// Both messages are plain message boxes; the function never raises.
// Answers true when the code was set.  The table definitions call it after
// they build a dictionary (the data module's method adds its trace entry).
bool CheckBlockSizes(qr::TqrDataDictionary* dictionary, const std::string& tableId);

// The run modes SetDBAppType answers.
constexpr uint8_t kAppEmbedded = 2;
constexpr uint8_t kAppServer = 3;
constexpr uint8_t kAppClient = 4;

// The program's table definitions: fills ProgramDict with the definition of
// the table TableID names and, when StoredDict and Mapper are given, the
// mapping from the stored layout to the program's.
using TableDefProcType = std::function<void(const std::string& tableId, qr::TqrDataDictionary* programDict,
                                            qr::TqrDataDictionary* storedDict, qr::TqrTableMapperDescriptor* mapper)>;

// The per-user folder of the local databases (edit copies, backup staging),
// with a trailing "/": $XDG_RUNTIME_DIR/Wrenware, else
// $XDG_CACHE_HOME/Wrenware/run (~/.cache/Wrenware/run).  Never a folder
// every user shares: the parts this makes get mode 0700.
std::string GetTempFolder();

// The moment an edit stamps on a record: in client mode the server's clock
// through its information plug-in; when that answers no date, the message
// "Server's InfoPlugin componentz not activated.\rUsing local timestamp."
// and `localNow`.  Other modes take `localNow`.
double ServerTimeStamp(qr::TqrBaseServerInfoPlugin* plugin, uint8_t appType, double localNow);

class TqrTryTransportThread;

class TQuarlDM {
 public:
  // DataModuleCreate: nothing active, VersionText its initial text, the ID
  // settings 0, both prefixes and the three texts empty.  The data module
  // becomes the process's (QuarlDM()).
  TQuarlDM();
  // DataModuleDestroy: CloseDatabase, StopServer, then the components.
  ~TQuarlDM();
  TQuarlDM(const TQuarlDM&) = delete;
  TQuarlDM& operator=(const TQuarlDM&) = delete;

  // --- the components (owned) ---
  std::unique_ptr<qr::TqrWinsockTransport> qrWinsockTransport1;
  // The SQL engine StartServer attaches to qrServerEngine1 (filters, CHECK
  // rules with sub-queries, statements, for the program and for SERVER's
  // clients); null when the program started without the SQL engine's row
  // of the start-up list.  Freed after the server engine.
  qr::qrOwned<qr::TqrObject> qrSqlEngine1;
  qr::qrOwned<qr::TqrServerEngine> qrServerEngine1;
  qr::qrOwned<qr::TqrRemoteServerEngine> qrRemoteServerEngine1;
  std::unique_ptr<qr::TqrServerCommandHandler> qrServerCommandHandler1;
  qr::qrOwned<qr::TqrSession> qrRemoteSE;
  qr::qrOwned<qr::TqrDatabase> qrRemoteDB;
  qr::qrOwned<qr::TqrSession> qrLocalSE;
  qr::qrOwned<qr::TqrDatabase> qrLocalDB;
  // Copies tables between the payroll database (original) and the local
  // database (clone); takes the tables of the open prefix.
  qr::qrOwned<qr::TqrBackupController> qrBackupController1;
  qr::qrOwned<qr::TqrServerManager> qrServerManager1;
  qr::qrOwned<qr::TqrServerInfoPlugin> qrServerInfoPlugin1;
  // Answers the clients' information requests in server mode.
  qr::qrOwned<qr::TqrServerInfoPluginCommandHandler> qrServerInfoPluginHandler1;
  // The server's information in client mode, through qrRemoteSE.
  qr::qrOwned<qr::TqrRemoteServerInfoPlugin> qrRemoteServerInfoPlugin1;

  // --- fields ---
  std::vector<std::string> TableNames;
  std::vector<std::string> TraceList;
  uint8_t DBAppType = kAppEmbedded;
  int32_t TableIDStart = 0;
  int32_t TableIDLength = 0;
  std::string TablePrefix;
  std::string LastCheckedPrefix;
  TableDefProcType TableDefProc;
  std::string VersionText;
  std::string AliasDir;
  std::string ServerAddress;
  std::string ConnectedTo;
  // Where OpenDatabase takes the aliases from in embedded and server mode;
  // unset: the alias file, else the settings file, where the server
  // programs look for them.  Tools and tests that serve a folder of their
  // own set it.
  std::function<void(qr::TqrServerEngine& engine)> LoadAliases;
  // The server selection StartServer shows in client mode: true once it
  // closed with the TCP/IP transport active.  The program sets it.
  std::function<bool(const std::string& registryKey, const std::string& serverName)> SelectServer;

  // --- Part: the data module ---
  // 4 for "CLIENT", 2 for an empty text, 3 for "SERVER" (trimmed, any
  // case); anything else raises `Unknown commandline parameter: "<param>"`.
  uint8_t SetDBAppType(const std::string& param);
  // Starts the embedded engine, in embedded and server mode with the
  // settings file read whole first when there is no alias file (and no
  // LoadAliases); in server mode also its TCP/IP transport
  // (false after a message), in client mode the remote engine over the
  // transport SelectServer made active (anything but OK: the silent abort).
  bool StartServer(const std::string& registryKey, const std::string& serverName);
  // Binds and activates the sessions, loads the aliases (not in client
  // mode) and opens the payroll database by alias; false after a message.
  bool OpenDatabase(const std::string& aliasName);
  // Replaces the engine's aliases with the name=value lines of the file's
  // [Aliases] section and writes the file back unchanged.  Errors propagate.
  bool AliasFromFile(qr::TqrServerEngine& engine, const std::string& fileName);
  // Makes the local folder (GetTempFolder() + the payroll alias), opens the
  // local database on it by path.
  bool PrepareLocalDB();
  void CloseLocalDB();
  // The alias's folder, "" on any error.
  std::string GetAliasDir(qr::TqrBaseSession& session, const std::string& aliasName);
  void CloseDatabase();
  void StopServer();
  // True when `transport` is active, or when a probe (a copy of it on a
  // thread of its own) got connected within `limit` ms and `transport` then
  // started; false leaves `transport` as it was.  An empty server name is
  // looked for by discovery, and the server found is the one started.
  // Errors of the start itself propagate.
  bool TryTransport(qr::TqrWinsockTransport& transport, uint32_t limit);
  // The TCP/IP port the server mode listens on and the client mode calls,
  // before StartServer.
  void SetTransportPort(uint16_t port);
  // Waits for every probe still running (each ends within its pause).
  void JoinProbes();
  // ServerTimeStamp through qrRemoteServerInfoPlugin1 in this run mode.
  double ServerTimeStamp(double localNow);
  // Removes from the list every line equal (without case) to a table's name.
  static void RemoveTableNames(std::vector<std::string>& list, const std::vector<qr::TqrTable*>& tables);
  // The backup controller's include-table handler: the table's name starts
  // with TablePrefix (case-sensitive).
  void qrBackupController1IncludeTable(const std::string& tableName, bool& useTable);

  // --- Part: safe table management ---
  void DBAssignTableProps(qr::TComponent& dataModule, qr::TqrDatabase& database, qr::TqrTable* scratchTable,
                          qr::TqrBaseSession* session);
  void DBSetTablePrefix(const std::string& prefix, const std::vector<TQRVXTable*>& tables,
                        const std::vector<std::string>& suffixes);
  // 0 none exists, 1 some exist, 2 all exist; creates missing ones when
  // `create` is set, else lists them ("NAME DISPLAYNAME\r" each).
  int DBCheckTables(qr::TComponent& dataModule, qr::TqrDatabase& database, bool create, std::string& list);
  void DBAssignNames2Tables(qr::TComponent& dataModule, qr::TqrDatabase& database,
                            const std::vector<TQRVXTable*>& tables, const std::vector<std::string>& suffixes,
                            const std::string& message, const std::function<void()>& userCheck,
                            const std::function<void()>& restore);
  bool SafeCreateTable(qr::TqrDatabase& database, TQRVXTable& table);
  bool SafeOpenTable(qr::TqrDatabase& database, TQRVXTable& table);
  // The stored definition of a table; `code` takes the open's error code.
  void GetTableDictFor(qr::TqrDatabase& database, const std::string& tableName, int32_t& code,
                       qr::TqrDataDictionary& dictionary);
  // True when the definitions agree in what the program's definition fixes.
  bool CompareDicts(qr::TqrDataDictionary* stored, qr::TqrDataDictionary* program);
  void RestructureTable(qr::TqrDatabase& database, TQRVXTable& table, qr::TqrDataDictionary& programDict,
                        qr::TqrTableMapperDescriptor* mapper);
  bool ComparePersistentsToTable(TQRVXTable& table);
  bool CheckBlockSizes(qr::TqrDataDictionary* dictionary, const std::string& tableId);
  void SafeCloseTable(TQRVXTable& table);
  void OpenAllTables(qr::TComponent& dataModule, qr::TqrDatabase& database);
  void CloseAllTables(qr::TComponent& dataModule);
  bool DBRebuildTable(TQRVXTable& table);
  void RebuildAllTables(qr::TqrDatabase& database);

  // The managed tables of a data module, in component order.
  static std::vector<TQRVXTable*> ManagedTables(qr::TComponent& dataModule);
  // The table ID of a managed table's name.
  std::string TableIDOf(const TQRVXTable& table) const;

 private:
  void Trace(std::string entry) { TraceList.push_back(std::move(entry)); }
  // The settings sub-key StartServer was given: the server selection
  // remembers its server there.
  std::string registryKey_;
  // The probes TryTransport started; joined before the data module goes.
  std::vector<std::unique_ptr<TqrTryTransportThread>> probes_;
  // Follows a server task with the rebuild progress until it completes and
  // answers its final error code; a cancel ends with the silent abort.  The
  // task is released on every path.
  int32_t FollowTask(qr::TqrAbstractTaskInfo* task, const std::string& action, const std::string& tableName);
};

// The process's data module (the last one made and not yet freed), or null.
TQuarlDM* QuarlDM();

}  // namespace vx
