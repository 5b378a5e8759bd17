/*
 * Owns the database engines, the TCP/IP transport, the sessions and databases of the application,
 * and opens its tables through them. DBAppType decides the wiring and must be set before
 * StartServer, which starts the engine and then either selects a server (client), listens (server)
 * or does neither (embedded). OpenDatabase follows and activates the main session and database.
 * After that the table functions name the tables as prefix plus suffix, create missing ones, and
 * compare each stored definition with the program's before opening, restructuring where they
 * differ. Long engine tasks are polled in FollowTask, and connection attempts run on probe threads
 * that must be joined before the data module goes.
 */
#include "framework/uQuarlDM.h"

#include "client/client_errors.h"
#include "client/qrdb.h"
#include "contract/server_contract.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/storage_descriptors.h"
#include "dictionary/table_descriptors.h"
#include "foundation/component.h"
#include "foundation/format.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "framework/QRVXTabl.h"
#include "framework/vxGauge.h"
#include "framework/vxPrompts.h"
#include "framework/vxUtils.h"
#include "mapping/qrsdTableMapperDescriptor.h"
#include "server/qrServerManager.h"
#include "server/server_engine.h"
#include "server/server_session.h"
#include "server/settings/ini_file.h"
#include "server/settings/qrExeConst.h"
#include "server/settings/qrsiServerInfoPluginServer.h"
#include "server/sql_engine_maker.h"
#include "transport/handler/qrchCommandHandler.h"
#include "transport/media/qrtwWinsockTransport.h"
#include "transport/qrsiServerInfoPluginClient.h"
#include "transport/qrsiServerInfoPluginCommandHandler.h"
#include "transport/remote/qrreRemoteServerEngine.h"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace vx {

namespace {

// Set as the constructor's last step, so QuarlDM() does not hand out a half-built module, and
// cleared by the destructor.
TQuarlDM* currentDataModule = nullptr;

// The server programs' file of that extension ("qrServer.init", the alias
// file, or the settings file) where the program looks; empty when none.
std::string ServerFile(std::string_view extension) {
  return qr::qrFindProgramFile(std::string(qr::qrServerFileBaseName) + std::string(extension));
}

// The platform's code for a table file another process holds open; the
// engine has no row for it (it locks whole folders), but a peer engine may
// answer it.
constexpr int32_t kTableOpenedElsewhere = 15361;
// The platform's socket code for an address and port in use.
constexpr int32_t kAddressInUse = 10048;

// Folds ASCII letters alone; the bytes of other UTF-8 characters pass unchanged, whatever the
// locale.
std::string UpperTrim(const std::string& text) {
  std::string t = Trim(text);
  for (char& c : t)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return t;
}

// Does not trim: a trailing blank makes two names different.
bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Makes every missing folder of `path` with mode 0700; false when one
// cannot be made.  Folders that exist are left as they are.
bool MakePrivateFolders(const std::string& path) {
  // For "/a/b" the parts tried are "", "/a" and "/a/b"; the empty one before the leading slash is
  // skipped.
  std::string part;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    part = path.substr(0, end);
    // EEXIST is accepted for each part, but it is also what mkdir gives for a plain file of that
    // name. The stat at the end settles whether the path is a folder.
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads the counters from fixed offsets of the engine's raw, little-endian status block. The
// offsets must match what the engine writes there.
TaskProgress DecodeStatus(const qr::TqrTaskStatus& status) {
  TaskProgress p;
  p.Total = qr::qrGetLE32(status.Bytes + 8);
  p.Done = qr::qrGetLE32(status.Bytes + 12);
  p.Error = static_cast<int32_t>(qr::qrGetLE32(status.Bytes + 20));
  p.Percent = status.Bytes[24];
  return p;
}

// A key field's text flag: whether it compares text, and without case.
int TextFlag(const qr::TqrKeyFieldDescriptor& key) {
  // 0 for a key that is not text, 1 for text compared with case, 2 for text compared without.
  const auto* text = dynamic_cast<const qr::TqrTextKeyFieldDescriptor*>(&key);
  if (!text) return 0;
  return text->GetIgnoreCase() ? 2 : 1;
}

// What the program's definition of an index fixes: name, uniqueness and
// each key field's name and text flag.
std::string IndexSignature(const qr::TqrIndexDescriptor& index, const qr::TqrFieldsDescriptor& fields) {
  // Names as the engine compares them: without ASCII case.
  std::string s = UpperTrim(index.GetName()) + "|" + std::to_string(index.GetDuplicates());
  // An index named " byName" with duplicates value 1, on the text field Name without case, yields
  // "BYNAME|1|NAME:2". Key fields are added in key order, so the same fields in another order give
  // a different signature.
  const auto* key = dynamic_cast<const qr::TqrCompKeyDescriptor*>(index.GetKeyDescriptor());
  // A key of another kind is not looked into: two such indexes match as soon as name and
  // duplicates agree.
  if (!key) return s + "|?";
  for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k) {
    const qr::TqrKeyFieldDescriptor& kf = *key->GetKeyField(k);
    const int32_t n = kf.GetFieldNumber();
    // A field number outside the record is written as "#" and the number, so a broken reference
    // still compares instead of reading past the fields.
    const std::string name =
        n >= 0 && n < fields.Count() ? UpperTrim(fields.GetField(n)->GetName()) : "#" + std::to_string(n);
    s += "|" + name + ":" + std::to_string(TextFlag(kf));
  }
  return s;
}

// Does not return, so callers need no return after it; EAbort carries the stop up through them.
void SilentAbort() { throw qr::EAbort("Operation aborted"); }

// How long a probe keeps going after its attempt: the caller never waits
// longer, so what the probe signals outlives every wait.
constexpr auto kProbePause = std::chrono::milliseconds(1000);

}  // namespace

// One attempt to connect a copy of a TCP/IP transport, on a thread of its
// own.  The caller waits for `connected` at most its limit; the data module
// joins the thread before it goes (a stop request cuts the pause short).
class TqrTryTransportThread {
 public:
  TqrTryTransportThread(std::string serverName, uint16_t port, uint32_t timeout)
      : serverName_(std::move(serverName)), port_(port), timeout_(timeout) {
    // Started in the constructor's body, when the lock, the condition and the flags the thread
    // uses already exist.
    thread_ = std::thread([this] { Execute(); });
  }
  ~TqrTryTransportThread() { Join(); }
  TqrTryTransportThread(const TqrTryTransportThread&) = delete;
  TqrTryTransportThread& operator=(const TqrTryTransportThread&) = delete;

  // True when the copy got connected within `limit` ms; `found` takes the
  // server it reached.
  bool WaitConnected(uint32_t limit, std::string& found) {
    // The predicate covers both a signal that came before the wait and a wake-up without one.
    // `found` is left untouched on false.
    std::unique_lock<std::mutex> l(lock_);
    wake_.wait_for(l, std::chrono::milliseconds(limit), [this] { return connected_; });
    if (connected_) found = found_;
    return connected_;
  }
  bool Finished() {
    std::lock_guard<std::mutex> l(lock_);
    return finished_;
  }
  void Join() {
    {
      // The flag changes under the lock, so the thread cannot miss it between testing and waiting.
      // The lock is released before join, because Execute needs it to finish.
      std::lock_guard<std::mutex> l(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    // Waits out an attempt still inside Start, which the stop request does not interrupt. The
    // joinable test allows a second call, as when the destructor follows JoinProbes.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Execute() {
    // The probe never reports: a server it cannot reach shows only as a
    // wait that ends without the signal.
    try {
      // The thread works on a transport of its own with copied settings, so the caller's transport
      // is not touched from here.
      qr::TqrWinsockTransport copy;
      copy.Mode = qr::qrtmSend;
      copy.ServerName = serverName_;
      copy.Port = port_;
      copy.Timeout = timeout_;
      copy.Start();
      {
        std::lock_guard<std::mutex> l(lock_);
        connected_ = true;
        // Read after Start, since discovery may have filled in a name that was empty before.
        found_ = copy.ServerName;
      }
      // The caller is woken before the copy closes its connection, so it does not wait for that as
      // well. An error in Stop no longer changes the answer.
      wake_.notify_all();
      copy.Stop();
    } catch (...) {
    }
    // Success and failure both come through here, so `finished_` is set in each case and
    // TryTransport can let the probe go.
    std::unique_lock<std::mutex> l(lock_);
    wake_.wait_for(l, kProbePause, [this] { return stop_; });
    finished_ = true;
  }

  // Constant after construction, so the thread reads these three without the lock.
  const std::string serverName_;
  const uint16_t port_;
  const uint32_t timeout_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool connected_ = false;
  bool stop_ = false;
  bool finished_ = false;
  std::string found_;
  std::thread thread_;
};

// Server and embedded programs take the local time as it is; a client asks the server and falls
// back to the local time with a message. A missing plug-in, an error code and an exception all
// lead to the same fallback.
double ServerTimeStamp(qr::TqrBaseServerInfoPlugin* plugin, uint8_t appType, double localNow) {
  if (appType != kAppClient) return localNow;
  qr::TDateTime at = 0;
  try {
    if (!plugin || plugin->GetServerDateTime(at) != 0) at = 0;
  } catch (const std::exception&) {
    at = 0;
  }
  // A moment without a date part is no answer.
  if (at < 1.0) {
    Prompts().ShowMessage("Server's InfoPlugin componentz not activated.\rUsing local timestamp.");
    return localNow;
  }
  return at;
}

// Tests run from the largest limit down, so the first that holds decides: 4062 bytes give code 0,
// 4063 give 1, and from 65465 on no block is large enough and -1 is returned.
int BlockSizeCodeFor(int recordLength) {
  if (recordLength >= 65465) return -1;
  if (recordLength >= 32733) return 4;
  if (recordLength >= 16349) return 3;
  if (recordLength >= 8157) return 2;
  if (recordLength >= 4063) return 1;
  return 0;
}

bool CheckBlockSizes(qr::TqrDataDictionary* dictionary, const std::string& tableId) {
  const std::string invalid = "Dictionary for table ID: " + tableId + " is empty or invalid, programming error";
  if (!dictionary) {
    Prompts().ShowMessage(invalid);
    return false;
  }
  try {
    qr::TqrFieldsDescriptor* fields = dictionary->GetFieldsDescriptor();
    qr::TqrFilesDescriptor* files = dictionary->GetFilesDescriptor();
    if (!fields || !files || files->Count() == 0) {
      Prompts().ShowMessage(invalid);
      return false;
    }
    // The fields are validated before their record length is used. A definition that fails throws
    // and ends in the "invalid" message below.
    fields->Validate();
    const int code = BlockSizeCodeFor(fields->GetRecordLength());
    if (code < 0) {
      Prompts().ShowMessage("This exceeds the permitted block size. HELP!");
      return false;
    }
    // The code goes to the first file of the dictionary; the count test above makes sure that
    // there is one.
    files->GetFile(0)->SetBlockSize(static_cast<uint8_t>(code));
    return true;
  } catch (const std::exception&) {
    Prompts().ShowMessage(invalid);
    return false;
  }
}

// Takes the first variable holding an absolute path: XDG_RUNTIME_DIR=/run/user/1000 gives
// "/run/user/1000/Wrenware/". A relative value is passed over like an unset one, and with none
// usable the result is empty, which callers must test before adding a name.
std::string GetTempFolder() {
  std::string base;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (runtime && runtime[0] == '/')
    base = std::string(runtime) + "/Wrenware";
  else if (cache && cache[0] == '/')
    base = std::string(cache) + "/Wrenware/run";
  else if (home && home[0] == '/')
    base = std::string(home) + "/.cache/Wrenware/run";
  else
    return "";
  return base + "/";
}

TQuarlDM* QuarlDM() { return currentDataModule; }

// ---------------------------------------------------------------------------
// Life cycle

TQuarlDM::TQuarlDM() {
  VersionText = "Database engine not yet initialized.\rLog on to a server to get version information";
  qrWinsockTransport1 = std::make_unique<qr::TqrWinsockTransport>();
  qrWinsockTransport1->RespondToBroadcasts = true;
  qrWinsockTransport1->ServerName = "127.0.0.1";
  qrWinsockTransport1->HeartbeatInterval = 100000;
  // A client offers connections for the server's requests of its own: a
  // table filtered by the program's own test asks it for each record.
  qrWinsockTransport1->CallbackThreadCount = 2;
  qrServerEngine1.reset(qr::create<qr::TqrServerEngine>(nullptr));
  qrServerEngine1->SetName("qrServerEngine1");
  qrServerEngine1->SetDisplayName("EmbeddedServer");
  qrServerEngine1->SetOptions(qr::qrEngineOption(qr::seoCloseInactiveFolders) |
                              qr::qrEngineOption(qr::seoCloseInactiveTables));
  qrServerEngine1->SetTableExtension("qr1");
  qrRemoteServerEngine1.reset(qr::create<qr::TqrRemoteServerEngine>(nullptr));
  qrRemoteServerEngine1->SetName("qrRemoteServerEngine1");
  // The components below are linked by plain pointers that own nothing, which is why the
  // destructor releases them in a fixed order.
  qrRemoteServerEngine1->SetTransport(qrWinsockTransport1.get());
  qrServerCommandHandler1 = std::make_unique<qr::TqrServerCommandHandler>();
  qrServerCommandHandler1->SetServerEngine(qrServerEngine1.get());
  qrRemoteSE.reset(qr::create<qr::TqrSession>(nullptr));
  qrRemoteSE->SetName("qrRemoteSE");
  qrRemoteSE->SetTimeout(1000);
  qrRemoteDB.reset(qr::create<qr::TqrDatabase>(nullptr));
  qrRemoteDB->SetName("qrRemoteDB");
  qrRemoteDB->SetSession(qrRemoteSE.get());
  qrLocalSE.reset(qr::create<qr::TqrSession>(nullptr));
  qrLocalSE->SetName("qrLocalSE");
  qrLocalSE->SetTimeout(1000);
  qrLocalDB.reset(qr::create<qr::TqrDatabase>(nullptr));
  qrLocalDB->SetName("qrLocalDB");
  qrLocalDB->SetSession(qrLocalSE.get());
  qrBackupController1.reset(qr::create<qr::TqrBackupController>(nullptr));
  qrBackupController1->SetName("qrBackupController1");
  // The handler captures this module, so the controller must not outlive it; the destructor
  // releases the controller first.
  qrBackupController1->OnIncludeTable = [this](qr::TqrBackupController*, const std::string& name, bool& use) {
    qrBackupController1IncludeTable(name, use);
  };
  qrServerManager1.reset(qr::create<qr::TqrServerManager>(nullptr));
  qrServerManager1->SetName("qrServerManager1");
  qrServerManager1->SetServerEngine(qrServerEngine1.get());
  qrServerInfoPlugin1.reset(qr::create<qr::TqrServerInfoPlugin>(nullptr));
  qrServerInfoPlugin1->SetName("qrServerInfoPlugin1");
  // These links form the path of a client's information request: command handler, plug-in handler,
  // plug-in, engine.
  qrServerInfoPlugin1->LinkTo(qrServerEngine1.get());
  qrServerInfoPluginHandler1.reset(qr::create<qr::TqrServerInfoPluginCommandHandler>(nullptr));
  qrServerInfoPluginHandler1->SetName("qrServerInfoPluginHandler1");
  qrServerInfoPluginHandler1->SetPluginEngine(qrServerInfoPlugin1.get());
  qrServerCommandHandler1->LinkPlugin(qrServerInfoPluginHandler1.get());
  qrRemoteServerInfoPlugin1.reset(qr::create<qr::TqrRemoteServerInfoPlugin>(nullptr));
  qrRemoteServerInfoPlugin1->SetName("qrRemoteServerInfoPlugin1");
  currentDataModule = this;
}

TQuarlDM::~TQuarlDM() {
  // A probe uses nothing of the data module, but it must not outlive the
  // program's end.
  JoinProbes();
  // A destructor never throws: what fails while closing is past caring.
  try {
    CloseDatabase();
    StopServer();
  } catch (const std::exception&) {
  }
  // If a later module has registered itself meanwhile, its registration stays.
  if (currentDataModule == this) currentDataModule = nullptr;
  // Dependants first: databases before their sessions, sessions before the
  // engines, the transport last.
  qrBackupController1.reset();
  qrLocalDB.reset();
  qrRemoteDB.reset();
  qrRemoteServerInfoPlugin1.reset();
  qrLocalSE.reset();
  qrRemoteSE.reset();
  // The command handler holds a link to the plug-in handler, so the link goes before the handler
  // does.
  qrServerCommandHandler1->UnlinkPlugin(qrServerInfoPluginHandler1.get());
  qrServerInfoPluginHandler1.reset();
  qrServerInfoPlugin1.reset();
  qrServerManager1.reset();
  qrServerCommandHandler1.reset();
  qrRemoteServerEngine1.reset();
  qrServerEngine1.reset();
  qrSqlEngine1.reset();
  qrWinsockTransport1.reset();
}

// ---------------------------------------------------------------------------
// The data module's operations

uint8_t TQuarlDM::SetDBAppType(const std::string& param) {
  // "client" and " CLIENT " mean the same. No parameter at all means embedded, and any other word
  // throws rather than falling back to a mode.
  Trace("SetDBAppType");
  const std::string mode = UpperTrim(param);
  if (mode == "CLIENT") return kAppClient;
  if (mode.empty()) return kAppEmbedded;
  if (mode == "SERVER") return kAppServer;
  throw qr::Exception("Unknown commandline parameter: \"" + param + "\"");
}

bool TQuarlDM::StartServer(const std::string& registryKey, const std::string& serverName) {
  Trace("StartServer");
  registryKey_ = registryKey;
  // Tested before anything is stopped, so a client built without the selection hook keeps its
  // running connection.
  if (DBAppType == kAppClient && !SelectServer)
    throw qr::Exception("Server selection form not included in this project!");
  // A second call is a restart: both engines and the transport are stopped before the settings and
  // the server name change.
  qrRemoteServerEngine1->Deactivate();
  qrServerEngine1->Deactivate();
  qrWinsockTransport1->Stop();
  qrWinsockTransport1->ServerName.clear();
  // Without an alias file the settings file serves, read whole (the
  // engine's memory, temporary storage and options, and its aliases): the
  // engine takes its own settings only while inactive, so before it starts.
  // The program's server name and the start below stay the data module's.
  if (DBAppType != kAppClient && !LoadAliases && ServerFile(qr::qrAliasFileExtension).empty()) {
    const std::string settings = ServerFile(qr::qrSettingsFileExtension);
    if (!settings.empty()) {
      qrServerManager1->LoadConfig(settings);
      // Whatever state loading leaves the engine in, it is inactive again when its name is set and
      // it is started below.
      qrServerEngine1->Deactivate();
    }
  }
  // Set after LoadConfig, so the name handed in wins over one from the settings file.
  qrServerEngine1->SetServerName(serverName);
  // The maker is null when no SQL engine is linked into the program. One engine is made and kept
  // over later restarts.
  if (!qrSqlEngine1)
    if (const qr::SqlEngineMaker make = qr::qrGetSqlEngineMaker()) qrSqlEngine1.reset(make(*qrServerEngine1));
  // The engine is started for a client too: its local session, which holds the local copy of the
  // database, runs on it.
  qrServerEngine1->ChangeState(qr::qrcsStarted);
  if (DBAppType == kAppClient) {
    // The selection leaves the transport connected and its ServerName filled in; the remote engine
    // is then activated over that transport.
    if (!SelectServer(registryKey, serverName)) SilentAbort();
    qrRemoteServerEngine1->SetTransport(qrWinsockTransport1.get());
    qrRemoteServerEngine1->Activate();
    ConnectedTo = qrWinsockTransport1->ServerName;
    return true;
  }
  qrServerCommandHandler1->SetServerEngine(qrServerEngine1.get());
  // An embedded program is done here: it opens no port, so no network client can reach its engine.
  if (DBAppType == kAppEmbedded) return true;
  // A client reaches the served aliases only, and error texts name their
  // folders by the alias: the payroll's login is the only check a client
  // passes, so nothing else of this machine is offered.
  qrServerCommandHandler1->SetPathsRestricted(true);
  qrServerCommandHandler1->SetNameFoldersByAlias(true);
  qrWinsockTransport1->SetCommandHandler(qrServerCommandHandler1.get());
  qrWinsockTransport1->RespondToBroadcasts = true;
  qrWinsockTransport1->ServerName = serverName;
  qrWinsockTransport1->Mode = qr::qrtmListen;
  int32_t code = 0;
  try {
    qrWinsockTransport1->Start();
  } catch (const qr::EqrBaseException& e) {
    // The error is kept as a number and reported below, where an address in use gets its own text.
    code = e.ErrorCode;
  }
  if (code == 0) {
    // Read back after the start, so it shows the address as the transport now names it.
    ServerAddress = qrWinsockTransport1->ServerName;
    return true;
  }
  Prompts().ShowMessage("On activating server's TCP/IP transport:\rError no: " + std::to_string(code) + " " +
                        (code == kAddressInUse ? "Another server is already using this IP address and port."
                                               : "Winsock activation error."));
  return false;
}

bool TQuarlDM::OpenDatabase(const std::string& aliasName) {
  Trace("OpenDatabase");
  // Everything is closed before sessions and engines are linked anew, so the function can be
  // called again with another alias.
  qrServerInfoPlugin1->Deactivate();
  qrRemoteServerInfoPlugin1->Deactivate();
  qrRemoteSE->Deactivate();
  qrLocalSE->Deactivate();
  qrRemoteDB->Deactivate();
  qrRemoteDB->SetSession(qrRemoteSE.get());
  qrBackupController1->Deactivate();
  qrBackupController1->SetOriginalDatabase(qrRemoteDB.get());
  qrBackupController1->SetCloneDatabase(qrLocalDB.get());
  // Despite its name the "remote" session is the main one in each mode: for a client it runs on
  // the remote engine, otherwise on the engine in this process. A client's local database has a
  // session of its own, while the other modes place it in the main session.
  qrLocalSE->SetServerEngine(qrServerEngine1.get());
  if (DBAppType == kAppClient) {
    qrRemoteSE->SetServerEngine(qrRemoteServerEngine1.get());
    qrLocalDB->SetSession(qrLocalSE.get());
  } else {
    qrRemoteSE->SetServerEngine(qrServerEngine1.get());
    qrLocalDB->SetSession(qrRemoteSE.get());
    qrServerInfoPlugin1->Activate();
    // Clients' information requests are answered by a started handler only,
    // and the plug-in's stop above stopped it.
    qrServerInfoPluginHandler1->SetActive(true);
    // Without the hook or an alias file the aliases came with the settings
    // file, which StartServer read whole.
    if (LoadAliases) {
      // The hook comes first, then the alias file. This is the same order StartServer tests before
      // it reads the settings file for aliases.
      LoadAliases(*qrServerEngine1);
    } else if (const std::string aliasFile = ServerFile(qr::qrAliasFileExtension); !aliasFile.empty()) {
      AliasFromFile(*qrServerEngine1, aliasFile);
    }
  }
  int32_t code = 0;
  std::string text;
  try {
    // Database errors become a message and false; an exception of another type passes on to the
    // caller.
    qrRemoteSE->Activate();
  } catch (const qr::EqrDatabaseError& e) {
    code = e.ErrorCode;
    text = e.Message();
  }
  if (code != 0) {
    std::string m = "On activating session:\rError no: " + std::to_string(code) + " ";
    if (code == qr::qrErrCannotConnect)
      m += qr::qrErrorCodeToMessage(qr::qrErrCannotConnect);
    else if (code == qr::qrErrIncompatibleVersion)
      m += qr::qrErrorCodeToMessage(qr::qrErrIncompatibleVersion);
    else
      m += "Other session initialize error:";
    Prompts().ShowMessage(m + "\r" + text);
    return false;
  }
  int32_t serverVersion = 0;
  if (DBAppType == kAppClient) {
    // A server without the plug-in does not stop the opening: the version is then shown as 0 and
    // the user is told.
    bool plugin = true;
    try {
      qrRemoteServerInfoPlugin1->SetSession(qrRemoteSE.get());
      qrRemoteServerInfoPlugin1->Activate();
    } catch (const std::exception&) {
      plugin = false;
    }
    if (!plugin) Prompts().ShowMessage("Server does not have an information plugin!");
    try {
      if (!plugin || qrRemoteServerInfoPlugin1->GetServerVersion(serverVersion) != 0) serverVersion = 0;
    } catch (const std::exception&) {
      serverVersion = 0;
    }
  } else if (qrServerInfoPlugin1->GetServerVersion(serverVersion) != 0) {
    Prompts().ShowMessage("Server does not have an information plugin!");
  }
  // The versions are numbers as the program writes them (its decimal
  // separator), the rest of the text as it stands.
  auto version = [](int32_t number) {
    // 25413 becomes "2.5413", or "2,5413" where the program's decimal separator is a comma.
    std::string text = qr::Format("%5.4f", {number / 10000.0});
    const size_t point = text.find('.');
    if (point != std::string::npos) text.replace(point, 1, Utils().DecimalSeparator);
    return text;
  };
  VersionText = "Connected to DB Server Version: " + version(serverVersion) + "\rClient: " +
                version(qr::qrServerEngineVersion) + " " + std::string(qr::qrReleaseTag) + " [WrenCrypt]";
  code = 0;
  try {
    qrRemoteDB->SetAliasName(aliasName);
    qrRemoteDB->Activate();
  } catch (const qr::EqrDatabaseError& e) {
    // The session opened above stays active after a failure here, and the message for a missing
    // folder uses it to look up the alias path.
    code = e.ErrorCode;
  }
  if (code == 0) {
    ConnectedTo = DBAppType == kAppClient ? qrWinsockTransport1->ServerName : "Embedded local server";
    return true;
  }
  std::string m = "On connecting to the database:\r\rError no: " + std::to_string(code) + " ";
  if (code == qr::qrErrCannotAccessFile)
    m += qr::qrErrorCodeToMessage(qr::qrErrCannotAccessFile);
  else if (code == qr::qrErrUnknownDatabase)
    m += qr::qrErrorCodeToMessage(qr::qrErrUnknownDatabase) + " The \"" + aliasName + "\" alias does not exist." +
         "\r\rPlease re-run the installation and select a proper data folder.";
  else if (code == qr::qrErrNoSuchDirectory)
    m += qr::qrErrorCodeToMessage(qr::qrErrNoSuchDirectory) + "\r" + aliasName + " points to " +
         GetAliasDir(*qrRemoteSE, aliasName);
  else
    m += "Other database init error.";
  Prompts().ShowMessage(m);
  return false;
}

bool TQuarlDM::AliasFromFile(qr::TqrServerEngine& engine, const std::string& fileName) {
  Trace("AliasFromFile");
  qr::TqrIniFile ini;
  if (!ini.LoadFromFile(fileName)) throw qr::Exception("Cannot open file \"" + fileName + "\"");
  qr::TqrBaseAliasHandler* handler = engine.GetAliasHandler();
  if (!handler) throw qr::Exception("The server engine has no alias handler");
  // The file's aliases replace whatever the engine had; they are not merged.
  handler->ClearAll();
  for (const std::string& name : ini.ReadSection("Aliases")) {
    const std::string path = ini.ReadString("Aliases", name, "");
    // A name listed twice keeps its first path, as the settings do.
    (void)handler->Add(name, path);
  }
  ini.SaveToFile(fileName);
  return true;
}

bool TQuarlDM::PrepareLocalDB() {
  Trace("PrepareLocalDB");
  // The folder is named after the main database's alias, so the alias must be known, and databases
  // with different aliases get separate local folders.
  const std::string base = GetTempFolder();
  const std::string folder = base + qrRemoteDB->AliasName();
  if (base.empty() || !MakePrivateFolders(folder)) {
    Prompts().ShowMessage("Could not create temporary storage folder: " + folder);
    // Without a per-user folder the name alone would be a folder of the
    // working directory, which other users may share.
    if (base.empty()) throw qr::Exception("No per-user folder for the local database: set XDG_RUNTIME_DIR or HOME");
  }
  qrLocalSE->Activate();
  // Closed before its path changes and opened again below, after the session and the backup
  // controller are active.
  qrLocalDB->Deactivate();
  qrLocalDB->SetAliasPath(folder);
  qrBackupController1->Activate();
  qrLocalDB->Activate();
  return true;
}

void TQuarlDM::CloseLocalDB() {
  if (!qrLocalSE->GetActive()) return;
  // Counts down, so the index stays valid even if a database leaves the list as it closes.
  for (int32_t i = qrLocalSE->GetDatabaseCount() - 1; i >= 0; --i) qrLocalSE->GetDatabase(i)->Deactivate();
  qrLocalSE->Deactivate();
  // Outside client mode this database belongs to the main session, so the loop over the local
  // session does not reach it.
  qrLocalDB->Deactivate();
}

// A failure gives an empty path instead of an exception, because the result also goes into error
// messages.
std::string TQuarlDM::GetAliasDir(qr::TqrBaseSession& session, const std::string& aliasName) {
  Trace("GetAliasDir");
  try {
    return session.GetAliasPath(aliasName);
  } catch (const std::exception&) {
    return "";
  }
}

void TQuarlDM::CloseDatabase() {
  Trace("CloseDatabase");
  qrRemoteServerInfoPlugin1->Deactivate();
  // Databases are closed before the sessions they belong to.
  qrLocalDB->Deactivate();
  qrRemoteDB->Deactivate();
  qrLocalSE->Deactivate();
  qrRemoteSE->Deactivate();
}

void TQuarlDM::StopServer() {
  Trace("StopServer");
  qrRemoteServerInfoPlugin1->Deactivate();
  // The remote engine speaks through the transport, so it is closed while the transport still
  // runs.
  qrRemoteServerEngine1->Deactivate();
  qrServerEngine1->Deactivate();
  qrWinsockTransport1->Stop();
  ServerAddress.clear();
  ConnectedTo.clear();
}

void TQuarlDM::SetTransportPort(uint16_t port) { qrWinsockTransport1->Port = port; }

// Tests the server with a probe first, so the caller waits no longer than `limit` for one that
// does not answer, and starts the real transport only after the probe got through.
bool TQuarlDM::TryTransport(qr::TqrWinsockTransport& transport, uint32_t limit) {
  if (transport.IsStarted()) return true;
  // Probes that ended are let go; the others are joined later.
  probes_.erase(std::remove_if(probes_.begin(), probes_.end(), [](const auto& p) { return p->Finished(); }),
                probes_.end());
  // The copy's own waits fit the limit (half to find a server by
  // discovery, half to connect), so a probe ends soon after its caller
  // stopped waiting.
  const uint32_t copyTimeout = std::max<uint32_t>(limit / 2, 1);
  // The probe is stored before the wait, so one that times out stays owned here until it has
  // finished or is joined.
  probes_.push_back(std::make_unique<TqrTryTransportThread>(transport.ServerName, transport.Port, copyTimeout));
  std::string found;
  if (!probes_.back()->WaitConnected(limit, found)) return false;
  // A name the caller set is kept; an empty or blank one is replaced by the server that discovery
  // found, so that Start goes to the same server.
  if (Trim(transport.ServerName).empty()) transport.ServerName = found;
  // The probe's connection was a test and is not taken over. This second connection can still
  // fail, and then throws.
  transport.Start();
  return true;
}

void TQuarlDM::JoinProbes() {
  // Blocks until each attempt has ended. The threads run side by side, so the wait is about as
  // long as the slowest one, not their sum.
  for (auto& probe : probes_) probe->Join();
  probes_.clear();
}

double TQuarlDM::ServerTimeStamp(double localNow) {
  // The qualifier picks the free function; unqualified, the name would find this member itself.
  return vx::ServerTimeStamp(qrRemoteServerInfoPlugin1.get(), DBAppType, localNow);
}

void TQuarlDM::RemoveTableNames(std::vector<std::string>& list, const std::vector<qr::TqrTable*>& tables) {
  // Removes each line that names the table, repeated ones included. Null entries among the tables
  // are passed over.
  for (qr::TqrTable* table : tables) {
    if (!table) continue;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const std::string& line) { return SameNoCase(line, table->TableName()); }),
               list.end());
  }
}

void TQuarlDM::qrBackupController1IncludeTable(const std::string& tableName, bool& useTable) {
  // With the prefix "AB01" the table "AB01EMP" is included, while "AB0" and "ab01EMP" are not. An
  // empty prefix includes each table.
  useTable = tableName.compare(0, TablePrefix.size(), TablePrefix) == 0 && tableName.size() >= TablePrefix.size();
}

// ---------------------------------------------------------------------------
// Safe table management

std::vector<TQRVXTable*> TQuarlDM::ManagedTables(qr::TComponent& dataModule) {
  std::vector<TQRVXTable*> tables;
  // Tables with AutoOpen off are left out, and so are untouched by everything here that works
  // through this list. The pointers stay owned by their data module.
  for (size_t i = 0; i < dataModule.ComponentCount(); ++i)
    if (auto* t = dynamic_cast<TQRVXTable*>(dataModule.Components(i)); t && t->AutoOpen) tables.push_back(t);
  return tables;
}

// TableIDStart counts from 1: with start 7 and length 3, "ACME24EMP" gives offset 6 and the ID
// "EMP". A start of 0 is taken as 1, a start past the end gives an empty ID, and a length beyond
// the end takes what is there.
std::string TQuarlDM::TableIDOf(const TQRVXTable& table) const {
  const std::string& name = table.TableName();
  const size_t start = static_cast<size_t>(std::max(TableIDStart, 1) - 1);
  if (start >= name.size()) return "";
  return name.substr(start, static_cast<size_t>(std::max(TableIDLength, 0)));
}

void TQuarlDM::DBAssignTableProps(qr::TComponent& dataModule, qr::TqrDatabase& database, qr::TqrTable* scratchTable,
                                  qr::TqrBaseSession* session) {
  Trace("DBAssignTableProps");
  // Without a session the folder is cleared, so that of an earlier database does not linger.
  AliasDir = session ? GetAliasDir(*session, database.AliasName()) : std::string();
  if (scratchTable) {
    scratchTable->Close();
    scratchTable->SetDatabase(&database);
    scratchTable->SetSession(database.Session());
  }
  for (TQRVXTable* t : ManagedTables(dataModule)) {
    // A table is closed before it moves to another database and session.
    t->Close();
    t->SetDatabase(&database);
    t->SetSession(database.Session());
  }
}

void TQuarlDM::DBSetTablePrefix(const std::string& prefix, const std::vector<TQRVXTable*>& tables,
                                const std::vector<std::string>& suffixes) {
  Trace("DBSetTablePrefix");
  TableNames.clear();
  for (size_t i = 0; i < tables.size(); ++i) {
    TQRVXTable* t = tables[i];
    // A skipped table still uses up its place: suffixes[i] belongs to tables[i], so both lists
    // must keep the same order.
    if (!t || !t->AutoOpen) continue;
    if (i >= suffixes.size()) throw qr::Exception("DBSetTablePrefix: fewer suffixes than tables");
    // Closed before the rename; SafeCloseTable reports a failure to close and lets the loop go on.
    SafeCloseTable(*t);
    TableNames.push_back(prefix + suffixes[i]);
    t->SetTableName(prefix + suffixes[i]);
  }
}

// Answers 0 when none of the managed tables exists, 1 when some do, and 2 when all do or there are
// none to check. `list` gets one line for each missing table, unless `create` makes them.
int TQuarlDM::DBCheckTables(qr::TComponent& dataModule, qr::TqrDatabase& database, bool create, std::string& list) {
  Trace("DBCheckTables");
  list.clear();
  bool first = true, firstExists = false, differs = false, any = false;
  for (TQRVXTable* t : ManagedTables(dataModule)) {
    any = true;
    if (!database.GetActive()) database.Activate();
    // Existence is noted before a missing table is created, so with `create` the answer still
    // describes what was found.
    const bool exists = database.TableExists(t->TableName(), t->Password());
    if (!exists) {
      if (create)
        SafeCreateTable(database, *t);
      else
        list += t->TableName() + " " + t->DisplayName + "\r";
    }
    // Each table is compared with the first: found, missing, found sets `differs` at the second
    // table, and the result is 1.
    if (first) {
      firstExists = exists;
      first = false;
    } else if (exists != firstExists) {
      differs = true;
    }
  }
  if (!any) return 2;
  if (differs) return 1;
  return firstExists ? 2 : 0;
}

void TQuarlDM::DBAssignNames2Tables(qr::TComponent& dataModule, qr::TqrDatabase& database,
                                    const std::vector<TQRVXTable*>& tables, const std::vector<std::string>& suffixes,
                                    const std::string& message, const std::function<void()>& userCheck,
                                    const std::function<void()>& restore) {
  Trace("DBAssignNames2Tables");
  // The table check and the user check run once for a prefix; later calls with the same prefix
  // merely make sure of the names.
  if (TablePrefix == LastCheckedPrefix) {
    // The check and the user check ran for this prefix already, but the
    // tables handed in now may be other components (a data module made
    // again) or carry another year's names: they are named again unless
    // every one already carries its name.
    bool named = true;
    for (size_t i = 0; i < tables.size() && named; ++i)
      named = !tables[i] || !tables[i]->AutoOpen ||
              (i < suffixes.size() && tables[i]->TableName() == TablePrefix + suffixes[i]);
    if (!named) DBSetTablePrefix(TablePrefix, tables, suffixes);
    return;
  }
  DBSetTablePrefix(TablePrefix, tables, suffixes);
  std::string list;
  const int state = DBCheckTables(dataModule, database, false, list);
  // No table exists, which is right for a new company year and a sign of a wrong selection
  // otherwise, so the user decides before anything is created.
  if (state == 0) {
    const std::string question =
        "Did you select the right company, office and year?\rThis warning is expected when the tables of a new "
        "company year are being created.\r\r" +
        message;
    if (Prompts().ConfirmDlg(question) != kDialogYes) {
      // The other forms close with the GUI; the remembered server is
      // forgotten so that the next open searches again.
      if (!registryKey_.empty()) RegWriteString(true, registryKey_, "UseServerName", "");
      qrRemoteDB->Deactivate();
      // Leaves before LastCheckedPrefix is set, so the next attempt with this prefix asks again.
      SilentAbort();
    }
    // Same check with `create` on: it makes the missing tables this time.
    DBCheckTables(dataModule, database, true, list);
  } else if (state == 1) {
    const std::string question = "The following table(s) is (are) damaged\ror do(es) not exist:\r\r" + list + "\r" +
                                 "\r" + "\r" + "Select YES to restore a previous backup," + "\r" +
                                 "or NO to quit program to investigate.";
    if (Prompts().ConfirmDlg(question) == kDialogYes && restore) restore();
  }
  Trace("UserTableCheck.Begin");
  if (userCheck) userCheck();
  Trace("UserTableCheck.End");
  // Recorded last: an exception from the creation, the restore or the user check leaves the prefix
  // unchecked, and the whole check repeats.
  LastCheckedPrefix = TablePrefix;
}

bool TQuarlDM::SafeCreateTable(qr::TqrDatabase& database, TQRVXTable& table) {
  Trace("SafeCreateTable " + std::string(table.Name()) + " - " + table.TableName());
  if (TableIDStart == 0 || TableIDLength == 0)
    Prompts().ShowMessage("Programming error, table ID properties not assigned!");
  const std::string id = TableIDOf(table);
  qr::qrOwned<qr::TqrDataDictionary> dictionary(qr::qrNewDataDictionary());
  // The program's callback fills the dictionary for this ID. With no stored table there is nothing
  // to map from, hence the two nulls.
  if (TableDefProc) TableDefProc(id, dictionary.get(), nullptr, nullptr);
  // A failure shows as an exception; the true below is reached once the table was made.
  database.CreateTable(true, table.TableName(), 0, dictionary.get(), table.Password());
  return true;
}

// Compares the stored definition with the program's, repairs what differs, and opens the table
// last. False means another process holds the table, and the caller may try again; a refused
// restructure ends in EAbort instead.
bool TQuarlDM::SafeOpenTable(qr::TqrDatabase& database, TQRVXTable& table) {
  Trace("SafeOpenTable " + std::string(table.Name()) + " - " + table.TableName());
  if (TableIDStart == 0 || TableIDLength == 0)
    Prompts().ShowMessage("Programming error, table ID properties not assigned!");
  const std::string id = TableIDOf(table);
  qr::qrOwned<qr::TqrDataDictionary> stored(qr::qrNewDataDictionary());
  qr::qrOwned<qr::TqrDataDictionary> program(qr::qrNewDataDictionary());
  qr::qrOwned<qr::TqrTableMapperDescriptor> mapper(qr::create<qr::TqrTableMapperDescriptor>());
  int32_t code = 0;
  GetTableDictFor(database, table.TableName(), code, *stored);
  // Called even when reading the stored definition failed; `stored` is then as empty as it was
  // made.
  if (TableDefProc) TableDefProc(id, program.get(), stored.get(), mapper.get());
  if (code == 0) {
    if (!CompareDicts(stored.get(), program.get())) {
      const std::string question = "Table definition for " + table.TableName() + " has changed." + "\r" +
                                   "This is often required after a program update." + "\r" + "\r" +
                                   "Click Yes to restructure, No to abort.";
      if (Prompts().ConfirmDlg(question) != kDialogYes) SilentAbort();
      // Runs while the table itself is still closed; GetTableDictFor read the definition through a
      // table object of its own.
      RestructureTable(database, table, *program, mapper.get());
    }
  } else if (code == qr::qrErrNoSuchTable) {
    Prompts().ShowMessage("Table " + table.TableName() + " does not exist." + "\r" + "Click OK to create it.");
    if (!SafeCreateTable(database, table)) Prompts().ShowMessage("Table " + table.TableName() + " could not be created.");
  } else if (code == kTableOpenedElsewhere) {
    Prompts().ShowMessage("Table " + table.TableName() + " already opened by another process." + "\r" +
                          "Release the table and restart application.");
    return false;
  } else {
    Prompts().ShowMessage("Table " + table.TableName() + " open error: " + std::to_string(code) + "!!!!");
  }
  // Comes after a restructure or creation, so the program's fields are compared with the table as
  // it will be opened.
  if (!ComparePersistentsToTable(table)) SilentAbort();
  table.Open();
  return true;
}

void TQuarlDM::GetTableDictFor(qr::TqrDatabase& database, const std::string& tableName, int32_t& code,
                               qr::TqrDataDictionary& dictionary) {
  Trace("GetTableDictFor " + tableName);
  code = 0;
  // A separate table object reads the definition, so the program's own component need not be
  // opened with fields that may no longer fit.
  qr::qrOwned<qr::TqrTable> probe(qr::create<qr::TqrTable>(nullptr));
  probe->SetDatabase(&database);
  probe->SetSession(database.Session());
  probe->SetTableName(tableName);
  try {
    probe->Open();
  } catch (const qr::EqrDatabaseError& e) {
    // The error code is the answer, and the caller chooses by it; `dictionary` is left as it was.
    code = e.ErrorCode;
    return;
  }
  qr::TqrAbstractCursor* cursor = probe->EngineCursor();
  qr::TqrBaseTableDescriptor* descriptor = cursor ? cursor->GetTableDescriptor() : nullptr;
  // Copied before the close, because the descriptor belongs to the open cursor.
  if (auto* d = dynamic_cast<qr::TqrDataDictionary*>(descriptor)) dictionary.Assign(*d);
  probe->Close();
}

bool TQuarlDM::CompareDicts(qr::TqrDataDictionary* stored, qr::TqrDataDictionary* program) {
  Trace("CompareDicts");
  if (!stored || !program) {
    // A missing definition counts as different, not as equal.
    Prompts().ShowMessage("Comparedicts: Datadictionary = NIL!!");
    return false;
  }
  // Both definitions must still be writable in the engine's stream format.
  try {
    qr::qrOwned<qr::TqrMemoryStream> s(qr::create<qr::TqrMemoryStream>());
    program->SaveToStream(*s, qr::qrServerEngineVersion);
  } catch (const std::exception&) {
    Prompts().ShowMessage("Comparedicts: Error writing ProgDict to stream");
    return false;
  }
  try {
    qr::qrOwned<qr::TqrMemoryStream> s(qr::create<qr::TqrMemoryStream>());
    stored->SaveToStream(*s, qr::qrServerEngineVersion);
  } catch (const std::exception&) {
    Prompts().ShowMessage("Comparedicts: Error writing TableDict to stream");
    return false;
  }
  // What the program's definition fixes; a stored file's header data and
  // its block code are the file's own.
  const qr::TqrFieldsDescriptor& pf = *program->GetFieldsDescriptor();
  const qr::TqrFieldsDescriptor& sf = *stored->GetFieldsDescriptor();
  if (pf.Count() != sf.Count()) return false;
  // Fields are compared by position, so two fields that changed places count as a change even
  // though nothing else did. Names differ without regard to case; type, units and decimals must be
  // the same.
  for (int32_t i = 0; i < pf.Count(); ++i) {
    const qr::TqrFieldDescriptor& a = *pf.GetField(i);
    const qr::TqrFieldDescriptor& b = *sf.GetField(i);
    if (!SameNoCase(a.GetName(), b.GetName()) || a.FieldType() != b.FieldType() ||
        a.fdUnits != b.fdUnits || a.fdDecPl != b.fdDecPl)
      return false;
  }
  const qr::TqrBaseIndicesDescriptor* pi = program->GetIndicesDescriptor();
  const qr::TqrBaseIndicesDescriptor* si = stored->GetIndicesDescriptor();
  // A missing index descriptor counts as no indexes, the same as an empty one.
  const int32_t pn = pi ? pi->Count() : 0;
  const int32_t sn = si ? si->Count() : 0;
  if (pn != sn) return false;
  for (int32_t i = 0; i < pn; ++i)
    if (IndexSignature(*pi->GetIndex(i), pf) != IndexSignature(*si->GetIndex(i), sf)) return false;
  return program->GetEncryptionEngine() == stored->GetEncryptionEngine();
}

void TQuarlDM::RestructureTable(qr::TqrDatabase& database, TQRVXTable& table, qr::TqrDataDictionary& programDict,
                                qr::TqrTableMapperDescriptor* mapper) {
  Trace("RestructureTable " + std::string(table.Name()) + " - " + table.TableName());
  qr::TqrAbstractTaskInfo* task = database.RestructureTable(table.TableName(), table.Password(), mapper, &programDict);
  // Without a task there is nothing to wait for.
  if (!task) return;
  qr::qrCheckDatabaseResult(FollowTask(task, "Restructure", table.TableName()));
}

// Polls an engine task to its end, shows its progress and returns its final error code, which the
// caller must check. The task is released here, so the caller must not use it afterwards.
int32_t TQuarlDM::FollowTask(qr::TqrAbstractTaskInfo* task, const std::string& action, const std::string& tableName) {
  // Closes the progress display and frees the task on each way out: completion, cancelling, or an
  // exception from the status call.
  struct Release {
    qr::TqrAbstractTaskInfo* task;
    ~Release() {
      Progress().RebuildEnd();
      qr::TqrAbstractServerObject::SafeFree(task);
    }
  } release{task};
  Progress().RebuildStart(qr::Format("%s Table %s", {action, tableName}));
  TaskProgress last;
  bool cancelled = false;
  for (;;) {
    bool completed = false;
    qr::TqrTaskStatus status;
    qr::qrCheckDatabaseResult(task->GetStatus(completed, status));
    last = DecodeStatus(status);
    // Tested before the error message: the error of a finished task is returned, while one met on
    // the way is shown here and polling goes on.
    if (completed) break;
    if (last.Error != 0) Prompts().ShowMessage(RebuildErrorText(last.Error, qr::qrErrorCodeToMessage(last.Error)));
    cancelled = Progress().RebuildStatus(last, RebuildProgressText(last.Done, last.Total));
    if (cancelled) {
      (void)task->Cancel();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // The user's cancel leaves through EAbort, so callers do not take a half-done task for a
  // finished one.
  if (cancelled) SilentAbort();
  // The final status is shown once more, so the last line names every record.
  (void)Progress().RebuildStatus(last, RebuildProgressText(last.Done, last.Total));
  return last.Error;
}

bool TQuarlDM::ComparePersistentsToTable(TQRVXTable& table) {
  Trace("ComparePersistentsToTable");
  // The field definitions as the engine has them now, from a second view
  // of the table: the table itself stays closed.
  qr::qrOwned<qr::TqrTable> probe(qr::create<qr::TqrTable>(nullptr));
  probe->SetDatabase(table.GetDatabase());
  probe->SetSession(table.GetSession());
  probe->SetTableName(table.TableName());
  probe->SetPassword(table.Password());
  probe->Open();
  // A copy, so the definitions can still be read once the probe is closed.
  const qr::TFieldDefs defs = probe->FieldDefs;
  probe->Close();
  bool result = true;
  std::string lines;
  auto add = [&](const std::string& line) { lines += (lines.empty() ? "" : "\r") + line; };
  int32_t count = 0;
  for (int32_t i = 0; i < table.FieldCount(); ++i) {
    const qr::TField& f = *table.Fields(i);
    // Calculated and lookup fields have no column in the table, so they are neither looked up nor
    // counted.
    if (f.FieldKind != qr::fkData) continue;
    ++count;
    const qr::TDataSetFieldDef* def = defs.Find(f.FieldName);
    // Found by name, so the order of the program's fields does not matter here.
    if (!def) {
      add("Persistent field " + f.FieldName + " not found in " + table.TableName());
      result = false;
    } else if (def->Size != f.Size) {
      add("Persistent field size mismatch for " + std::string(table.Name()) + " Def=" + std::to_string(def->Size) +
          " app= " + std::to_string(f.Size) + " field " + f.FieldName + " in " + table.TableName());
      result = false;
    }
  }
  if (count != defs.Count()) {
    add("Persistent field count mismatch in " + std::string(table.Name()) + "\r" + "Application requires " +
        std::to_string(count) + " but table has " + std::to_string(defs.Count()));
    result = true;
  }
  // All findings are gathered into one message, so the user answers one dialog per table.
  if (!lines.empty()) Prompts().ShowMessage(lines);
  return result;
}

bool TQuarlDM::CheckBlockSizes(qr::TqrDataDictionary* dictionary, const std::string& tableId) {
  Trace("CheckBlockSizes");
  return vx::CheckBlockSizes(dictionary, tableId);
}

void TQuarlDM::SafeCloseTable(TQRVXTable& table) {
  Trace("SafeCloseTable " + std::string(table.Name()) + " - " + table.TableName());
  try {
    if (table.Active()) table.Close();
  } catch (const std::exception&) {
    // A failed close is reported but not passed on, so closing a list of tables goes on with the
    // next one.
    Prompts().ShowMessage("Safeclose problem");
  }
}

void TQuarlDM::OpenAllTables(qr::TComponent& dataModule, qr::TqrDatabase& database) {
  Trace("OpenAllTables");
  for (TQRVXTable* t : ManagedTables(dataModule)) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      // True ends the attempts for this table. False, a table held elsewhere, is tried up to three
      // times, each message giving the user time to release it; an exception ends the whole run.
      if (SafeOpenTable(database, *t)) break;
      Prompts().ShowMessage("Ooooops... Problems opening table!" + std::string(t->Name()));
    }
  }
}

void TQuarlDM::CloseAllTables(qr::TComponent& dataModule) {
  Trace("CloseAllTables");
  for (TQRVXTable* t : ManagedTables(dataModule)) SafeCloseTable(*t);
}

bool TQuarlDM::DBRebuildTable(TQRVXTable& table) {
  Trace("DBRebuildTable " + std::string(table.Name()) + " - " + table.TableName());
  const bool wasActive = table.Active();
  // Exclusive use can be asked for only while the table is closed; wasActive remembers whether to
  // open it again.
  table.Close();
  try {
    table.SetExclusive(true);
  } catch (const std::exception&) {
    Prompts().ShowMessage("Table is already in use, no one can use the table when reindexing!");
  }
  // Gives up exclusive use and reopens the table after packing, also when the packing throws or is
  // cancelled. Its own errors are swallowed, since an exception leaving a destructor would end the
  // program.
  struct Restore {
    TQRVXTable& table;
    bool wasActive;
    ~Restore() {
      try {
        table.SetExclusive(false);
        if (wasActive) table.Open();
      } catch (const std::exception&) {
        // Reopening is a courtesy; the caller sees the table closed.
      }
    }
  } restore{table, wasActive};
  qr::TqrAbstractTaskInfo* task = table.PackTable();
  if (!task) return false;
  // The status shown while it runs reads the action and then the table's name.
  const int32_t code = FollowTask(task, "Reindexing and packing ", table.TableName());
  qr::qrCheckDatabaseResult(code);
  return code == 0;
}

void TQuarlDM::RebuildAllTables(qr::TqrDatabase& database) {
  // The tables are gathered first, because rebuilding closes and reopens them, which can change
  // the database's cursor list during the walk. A dataset of another type becomes a null entry and
  // is skipped.
  std::vector<TQRVXTable*> datasets;
  for (int32_t i = 0; i < database.GetCursorCount(); ++i)
    datasets.push_back(dynamic_cast<TQRVXTable*>(database.GetCursor(i)->DataSet()));
  Progress().GaugeStart("Repacking tables / Rebuilding indexes.");
  const int count = static_cast<int>(datasets.size());
  bool all = true;
  try {
  for (int i = 0; i < count; ++i) {
    TQRVXTable* t = datasets[static_cast<size_t>(i)];
    if (!t || !t->AutoOpen) continue;
    // The bar runs over the datasets; one dataset alone keeps it at 0.
    const int position = count > 1 ? std::max(0, (i - 1) * 100 / (count - 1)) : 0;
    if (Progress().GaugeUpdate("Now processing - " + t->DisplayName, position)) {
      // The user's cancel between two tables ends the run without the success message; tables
      // already packed stay packed.
      all = false;
      break;
    }
    if (!DBRebuildTable(*t)) {
      Prompts().ShowErrorDlg("Cannot repack " + t->DisplayName + ".  The table must be corrupted.");
      // The first table that cannot be packed ends the run; the later ones are not tried.
      all = false;
      break;
    }
  }
  } catch (...) {
    // The gauge must also go when a rebuild throws, as it does on a cancel inside FollowTask; the
    // exception then passes on.
    Progress().GaugeEnd();
    throw;
  }
  Progress().GaugeEnd();
  if (all) Prompts().ShowInfoDlg("Reindexing and packing table successfully completed");
}

}  // namespace vx
