// srv-settings, srv-ini-get, srv-ini-set, srv-home, srv-info: the server's
// settings file through a server manager holding one engine, single values
// of an INI settings file, where the program looks for its files, and the
// server-information plug-in answering in process.
#include "client/client_session.h"
#include "com_pair.h"
#include "contract/qrsrTimeoutHandling.h"
#include "foundation/datetime.h"
#include "foundation/hex.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllUtils.h"
#include "memory_engine/memory_engine.h"
#include "qrtool.h"
#include "server/qrServerManager.h"
#include "server/server_engine.h"
#include "server/server_session.h"
#include "server/settings/qrConfigSettings.h"
#include "server/settings/qrExeConst.h"
#include "server/settings/qrsiServerInfoPluginServer.h"
#include "shm_via.h"
#include "srv_engine_settings.h"
#include "startup/engine_startup.h"
#include "transport/qrsiServerInfoPluginClient.h"
#include "transport/qrsiServerInfoPluginCommandHandler.h"
#include "transport/remote/qrreRemoteServerEngine.h"
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qrtool {
namespace {

// "error=CODE TEXT" for the exception being handled; answers the code.
int32_t PrintCurrentError() {
  // Works only inside a catch block, because qrConvertException takes no argument and looks at the
  // exception in flight. The exception object built next is not thrown; it only supplies the text
  // for the code, so the line shows that code's text and not the message of the exception that was
  // caught.
  const int32_t code = qr::qrConvertException();
  qr::EqrBaseException e(code);
  std::printf("error=%d %s\n", code, Escape(e.GetErrorText()).c_str());
  return code;
}

// Runs in two phases. The first reads the arguments and stops at any mistake before an engine
// exists; the second loads the file, applies the --set changes in the order given, saves if asked,
// and prints the result. The arguments are walked by hand because --default can mean the file to
// load or, right after --save, the file to write.
int SrvSettingsCommand(const Args& a) {
  const char* name = "srv-settings";
  std::string file, save;
  bool useDefault = false, saveDefault = false, haveFile = false, haveSave = false;
  // Holds the changes as functions, because there is no engine yet while the arguments are parsed.
  // A bad property is thus reported before any file is loaded.
  std::vector<std::function<void(qr::TqrServerEngine&)>> sets;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& w = a[i];
    if (w == "--set") {
      if (i + 1 >= a.size()) return BadArgument(name, "--set needs PROP=VALUE");
      const std::string& pv = a[++i];
      // Splits at the first equals sign, so the value may contain more of them:
      // "TempStorePath=/tmp/a=b" gives TempStorePath and "/tmp/a=b".
      const size_t eq = pv.find('=');
      if (eq == std::string::npos) return BadArgument(name, "--set " + Quoted(pv) + " is not PROP=VALUE");
      std::string why;
      // An empty function means the property or its value was refused, and why then holds the
      // reason.
      auto apply = SrvEngineSetting(pv.substr(0, eq), pv.substr(eq + 1), why);
      if (!apply) return BadArgument(name, "--set: " + why);
      sets.push_back(std::move(apply));
    } else if (w == "--save") {
      if (haveSave) return BadArgument(name, "--save is given twice");
      if (i + 1 >= a.size()) return BadArgument(name, "--save needs FILE or --default");
      haveSave = true;
      // Takes the next word whatever it looks like, which is how "--save --default" gets here and
      // not to the branch that picks the file to load. With "--default --save --default" the
      // default file is both read and written.
      save = a[++i];
      saveDefault = save == "--default";
      if (save.empty()) return BadArgument(name, "--save needs a file name");
    } else if (!haveFile && (w == "--default" || (!w.empty() && w[0] != '-'))) {
      // Only the first bare word or --default names the file to load; a second one falls through
      // to the unexpected-argument error. The w.empty() test in the condition comes before w[0] is
      // looked at, so an empty word is refused too.
      haveFile = true;
      useDefault = w == "--default";
      file = w;
    } else {
      return BadArgument(name, "unexpected argument " + Quoted(w));
    }
  }
  if (!haveFile) return Usage(name);

  // Declared ahead of the engine and the manager so that it is destroyed after both of them.
  qr::EngineStartup startup(qr::Subsystem::Server);
  // The engine comes before the manager because locals are destroyed in reverse order: the
  // manager, which was given a plain pointer to the engine, goes first.
  qr::qrOwned<qr::TqrServerEngine> engine;
  qr::qrOwned<qr::TqrServerManager> manager;
  try {
    engine.reset(qr::create<qr::TqrServerEngine>());
    // Named before the load because the settings file addresses the engine by this name, as in the
    // section "ServerEngine_AliasHandler" for its aliases. Another name here would leave existing
    // files unmatched.
    engine->SetName("ServerEngine");
    manager.reset(qr::create<qr::TqrServerManager>());
    // Leaves writing to the explicit SaveConfig below, so that a run without --save only shows the
    // settings.
    manager->AutoSaveConfig = false;
    manager->SetServerEngine(engine.get());
    // The order load, set, save matters. Changes applied before the load could be overwritten by
    // the file, and a save before the changes would miss them.
    manager->LoadConfig(useDefault ? manager->DefaultFileName() : file);
    for (auto& apply : sets) apply(*engine);
    if (haveSave) manager->SaveConfig(saveDefault ? manager->DefaultFileName() : save);
  } catch (...) {
    // A failure in any of the steps ends here, before the first property is printed, so the output
    // is either the full listing or one error line. The exit status is 1 whatever the code.
    PrintCurrentError();
    return 1;
  }
  const qr::TqrServerEngine& e = *engine;
  std::printf("  ServerName=%s\n", Escape(e.GetServerName()).c_str());
  std::printf("  MaxRAM=%d\n", e.GetMaxRAM());
  std::printf("  TempStorePath=%s\n", Escape(e.GetTempStorePath()).c_str());
  std::printf("  TempStoreSize=%d\n", e.GetTempStoreSize());
  std::printf("  JournalEngineClass=%s\n", Escape(e.GetJournalEngineClass()).c_str());
  std::printf("  Options=%s\n", SrvEngineOptionsText(e.GetOptions()).c_str());
  qr::TqrAliasList aliases;
  // An engine without an alias handler is accepted: the list stays empty and the last line reports
  // aliases=0.
  if (qr::TqrBaseAliasHandler* h = e.GetAliasHandler()) (void)h->GetList(aliases);
  for (const qr::TqrAliasDescriptor& alias : aliases)
    std::printf("  alias %s=%s\n", Escape(alias.Name).c_str(), Escape(alias.Path).c_str());
  // Printed last, so a reader of the output can take the ok line as the end of the listing.
  std::printf("ok secure=%d aliases=%zu\n", manager->Secure() ? 1 : 0, aliases.size());
  return 0;
}

// Reads through the same configuration classes the components use, so the lookup of NAME_Value,
// then NAME_Default, is theirs and is not repeated here.
int SrvIniGet(const Args& a) {
  if (a.size() < 3 || a.size() > 4) return Usage("srv-ini-get");
  try {
    qr::qrOwned<qr::TqrINIServerConfiguration> ini(qr::create<qr::TqrINIServerConfiguration>(a[0]));
    // The section is made by ini and declared after it, so it is released first.
    qr::qrOwned<qr::TqrBaseComponentConfiguration> section(ini->CreateComponentConfiguration(a[1]));
    qr::Variant value;
    // The fourth argument, or an empty string, is what comes back for an absent value. An absent
    // value is therefore no error and still prints ok.
    section->ReadValue(a[2], qr::Variant(a.size() == 4 ? a[3] : std::string()), value);
    std::printf("ok value=%s\n", Escape(value.AsString()).c_str());
  } catch (...) {
    PrintCurrentError();
    return 1;
  }
  return 0;
}

// The argument count picks the form: four words store a text, five store a stream. The hex digits
// are decoded before the file is touched, so a typing mistake cannot change it.
int SrvIniSet(const Args& a) {
  const char* name = "srv-ini-set";
  if (a.size() != 4 && a.size() != 5) return Usage(name);
  std::string bytes;
  const bool stream = a.size() == 5;
  if (stream) {
    if (a[3] != "--stream") return BadArgument(name, "unexpected argument " + Quoted(a[3]));
    // Decodes pairs of digits into raw bytes; "0aff" becomes the two bytes 0x0a and 0xff.
    if (!qr::qrHexToBytes(a[4], bytes)) return BadArgument(name, "--stream " + Quoted(a[4]) + " is not hex bytes");
  } else if (a[3] == "--stream") {
    // Four words ending in --stream are taken as a forgotten HEX. The consequence is that the
    // literal text "--stream" cannot be stored as a value.
    return BadArgument(name, "--stream needs HEX");
  }
  try {
    qr::qrOwned<qr::TqrINIServerConfiguration> ini(qr::create<qr::TqrINIServerConfiguration>(a[0]));
    qr::qrOwned<qr::TqrBaseComponentConfiguration> section(ini->CreateComponentConfiguration(a[1]));
    if (stream) {
      qr::qrOwned<qr::TqrMemoryStream> s(qr::create<qr::TqrMemoryStream>());
      // For no bytes the write is skipped, and WriteStream gets a stream of length zero. An empty
      // string has no data worth pointing at.
      if (!bytes.empty()) (void)s->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
      section->WriteStream(a[2], s.get());
    } else {
      section->WriteValue(a[2], qr::Variant(a[3]));
    }
    // Stays inside the try so that a failed write prints an error line; the ok below is reached
    // only when the update went through.
    ini->UpdateFile();
  } catch (...) {
    PrintCurrentError();
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

// Replaces the program's view of its command line and then asks the lookup functions what they
// find, so the answers follow the given switch and not qrtool's own arguments.
int SrvHome(const Args& a) {
  if (a.size() > 1) return Usage("srv-home");
  if (a.size() == 1) {
    const std::string& sw = a[0];
    // Nine characters are the shortest possible switch: one for the slash or dash, seven for
    // "CONFIG:" and at least one for the name. "/CONFIG:" has eight and is refused; "/CONFIG:Demo"
    // has twelve and passes. The size test comes first, so the indexing and substr after it stay
    // in range.
    if (sw.size() < 9 || (sw[0] != '/' && sw[0] != '-') || !qr::qrSameText(sw.substr(1, 7), "CONFIG:"))
      return BadArgument("srv-home", Quoted(sw) + " is not /CONFIG:NAME");
    qr::qrSetCommandLineParams({sw});
  } else {
    // Set to an empty list on purpose: without a switch the lookups should see no parameters at
    // all, and the default folder results.
    qr::qrSetCommandLineParams({});
  }
  std::string config, settings;
  // These lookups can fail, since the settings folder is made when it is missing.
  try {
    config = qr::qrDefaultConfigFolder();
    settings = qr::qrDefaultSettingsFileName();
  } catch (...) {
    PrintCurrentError();
    return 1;
  }
  // An empty answer means that no alias file was found in any of the places; it is printed as
  // "none" and is not an error.
  const std::string alias = qr::qrFindServerAliasFile();
  std::printf("ok config=%s settings=%s alias-file=%s\n", Escape(config).c_str(), Escape(settings).c_str(),
              alias.empty() ? "none" : Escape(alias).c_str());
  return 0;
}

// Pads each field with zeros to a fixed width, so stamps line up and sort as text: 2024, 3, 5, 7,
// 8, 9, 40 gives "2024-03-05 07:08:09.040". snprintf is bounded by the buffer's size.
std::string Stamp(int year, int month, int day, int hour, int minute, int second, int ms) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", year, month, day, hour, minute, second, ms);
  return text;
}

// One query's output; answers the result code.
int32_t InfoQuery(qr::TqrBaseServerInfoPlugin& plugin, const std::string& query, const std::string& arg) {
  // Each branch stores the plug-in's code here and puts its text into line or list. Printing waits
  // until the code is known to be 0, so a failed query shows its error line and no half-built
  // result.
  int32_t r = 0;
  std::string line;
  std::vector<std::string> list;
  bool isList = false;
  try {
  if (query == "version") {
    int32_t v = 0;
    std::string text;
    r = plugin.GetServerVersion(v);
    // Asked only if the first call succeeded, so r keeps the first failure and is not overwritten
    // by a later success.
    if (r == 0) r = plugin.GetServerVersionText(text);
    line = "version=" + std::to_string(v) + " text=" + Escape(text);
  } else if (query == "time") {
    qr::TDateTime t = 0;
    r = plugin.GetServerDateTime(t);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    // On failure the fields stay 0 and nothing is decoded. The stamp of zeros made from them is
    // not printed, because the error return below comes first.
    if (r == 0) {
      qr::DecodeDate(t, y, mo, d);
      qr::DecodeTime(t, h, mi, s, ms);
    }
    line = "time=" + Stamp(y, mo, d, h, mi, s, ms);
  } else if (query == "utc") {
    qr::TqrSystemTime st;
    r = plugin.GetServerSystemTime(st);
    line = "utc=" + Stamp(st.Year, st.Month, st.Day, st.Hour, st.Minute, st.Second, st.Milliseconds) +
           " weekday=" + std::to_string(st.DayOfWeek);
  } else if (query == "guid" || query == "instance" || query == "new-guid") {
    // guid and instance both name the server (its engine's GUID, as serve
    // prints it); new-guid asks the server for a fresh one.
    qr::TqrGUID g;
    r = query == "new-guid" ? plugin.GetNewGUID(g) : plugin.GetServerInstanceGUID(g);
    line = query + "=" + g.ToText();
  } else {
    // Everything not matched above counts as a list query. A name that is none of these four would
    // leave r at 0 and print "ok count=0", so callers must check the names first, as SrvInfo does.
    isList = true;
    if (query == "names") r = plugin.GetComponentNames(list);
    if (query == "stats") r = plugin.GetComponentStatisticsNames(arg, list);
    if (query == "values") r = plugin.GetComponentStatisticsValues(arg, list);
    if (query == "all") r = plugin.GetAllComponentInfo(list);
  }
  } catch (...) {
    // Thrown errors and returned codes end in the same output format. Over the wire the plug-in
    // call can fail either way.
    return PrintCurrentError();
  }
  if (r != 0) {
    // No exception is in flight here, so PrintCurrentError cannot be used; the text is looked up
    // from the returned code.
    qr::EqrBaseException e(r);
    std::printf("error=%d %s\n", r, Escape(e.GetErrorText()).c_str());
    return r;
  }
  if (isList) {
    for (const std::string& item : list) std::printf("  %s\n", Escape(item).c_str());
    std::printf("ok count=%zu\n", list.size());
  } else {
    std::printf("ok %s\n", line.c_str());
  }
  return 0;
}

// The queries through a remote engine's session: 0, or 1 with the reason
// on stderr when the server cannot be reached.
int SrvInfoVia(const std::vector<std::pair<std::string, std::string>>& queries, const std::string& via,
               const std::string& user, const std::string& password) {
  // Connects in layers: transport or in-process pair, engine, session, plug-in. Then it runs the
  // queries and takes the layers down in the opposite order. The locals below are declared in that
  // same order, so an early return also destroys them from the top layer down.
  const char* name = "srv-info";
  std::string host;
  uint16_t port = 0;
  // Three forms are tried in turn, and ParseTcpVia is called only when the other two do not match.
  // host and port are filled by whichever parser accepts the text; com: needs neither.
  const bool shm = ParseShmVia(via, host, port);
  const bool com = via == "com:";
  if (!shm && !com && !ParseTcpVia(via, host, port))
    return BadArgument(name, "--via needs tcp://HOST:PORT, shm://NAME@PORT or com:, not \"" + via + "\"");
  qr::EngineStartup startup(qr::Subsystem::Server);
  qr::qrStartTimeoutHandling();
  // Its destructor pairs the start above with a stop on each way out, including the early returns
  // below.
  struct StopTimeouts {
    ~StopTimeouts() { qr::qrStopTimeoutHandling(); }
  } stopTimeouts;
  // Keeps the plug-in's transport classes registered while it lives. It is declared before the
  // transport, session and plug-in so that they are gone by the time the classes are unregistered.
  struct Classes {
    Classes() { qr::qrRegisterServerInfoPluginTransport(); }
    ~Classes() { qr::qrUnregisterServerInfoPluginTransport(); }
  } classes;
  // Created for com: as well, with shm false, but not started in that case. The started flag tells
  // the clean-up code whether there is anything to stop.
  ViaTransport viaTransport(shm);
  qr::TqrBasePooledTransport& transport = viaTransport.Get();
  bool started = false;
  // com: the in-memory engine of this process, its plug-in pair on the
  // server side of the transport pair.
  qr::qrOwned<qr::memory_engine::TqrMemoryServerEngine> inMemory;
  qr::qrOwned<qr::TqrServerInfoPlugin> served;
  qr::qrOwned<qr::TqrServerInfoPluginCommandHandler> servedHandler;
  std::unique_ptr<ComContractPair> comPair;
  qr::qrOwned<qr::TqrRemoteServerEngine> remote;
  // Only borrowed: it points at the engine of comPair or at remote, and must not be used once that
  // owner has been reset.
  qr::TqrBaseServerEngine* engine = nullptr;
  qr::qrOwned<qr::TqrSession> session;
  qr::qrOwned<qr::TqrRemoteServerInfoPlugin> plugin;
  auto cannotConnect = [&] {
    // Flushes standard output first, so that lines already printed come before the message when
    // both streams go to the same place.
    std::fflush(stdout);
    qr::EqrBaseException e(qr::qrErrCannotConnect);
    std::fprintf(stderr, "qrtool: %s: %d %s\n", name, qr::qrErrCannotConnect, e.GetErrorText().c_str());
    return 1;
  };
  try {
    if (com) {
      // Built from the inside out: an active engine, the plug-in linked to it, then a command
      // handler that serves the plug-in. Each step hands over the object made before it.
      inMemory.reset(qr::create<qr::memory_engine::TqrMemoryServerEngine>());
      inMemory->SetName("MemoryEngine");
      inMemory->SetActive(true);
      served.reset(qr::create<qr::TqrServerInfoPlugin>());
      served->SetName("ServerInfoPlugin");
      served->LinkTo(inMemory.get());
      servedHandler.reset(qr::create<qr::TqrServerInfoPluginCommandHandler>());
      servedHandler->SetName("ServerInfoPluginCommandHandler");
      servedHandler->SetPluginEngine(served.get());
      servedHandler->SetActive(true);
      comPair = std::make_unique<ComContractPair>();
      // The plug-in's handler is linked before the pair is started, so it is in place when the
      // first request arrives.
      comPair->Handler().LinkPlugin(servedHandler.get());
      std::string why;
      // A failed start has its own code and reason, which are printed as they are instead of the
      // general cannot-connect text. The destructors do the clean-up for this return.
      if (int32_t r = comPair->Start(inMemory.get(), "", "", why); r != 0) {
        std::fprintf(stderr, "qrtool: %s: %d %s\n", name, r, why.c_str());
        return 1;
      }
      engine = comPair->Engine();
    } else {
      transport.Mode = qr::qrtmSend;
      // Runs before host and port are copied into the transport, so that a name it resolves is
      // used. Shared-memory names skip this step.
      if (!shm) ResolveDiscoveredName(host, port, 3000);
      transport.ServerName = host;
      transport.Port = port;
      transport.Timeout = 5000;
      viaTransport.Start();
      // Set only after Start has returned. If Start throws, the clean-up does not call Stop on a
      // transport that did not start.
      started = true;
      remote.reset(qr::create<qr::TqrRemoteServerEngine>());
      remote->SetTransport(&transport);
      remote->SetActive(true);
      engine = remote.get();
    }
  } catch (const qr::EqrBaseException&) {
    // The remote engine holds a pointer to the transport, so it goes before the transport is
    // stopped. Any library error while connecting is reported as cannot connect, whatever its own
    // code was.
    remote.reset();
    if (started) viaTransport.Stop();
    return cannotConnect();
  }
  int32_t r = 0;
  try {
    // The engine, user name, password and retry count are set before SetActive, the call that
    // opens the session with them.
    session.reset(qr::create<qr::TqrSession>(nullptr));
    session->SetServerEngine(engine);
    session->SetUserName(user);
    session->SetPassword(password);
    session->PasswordRetries = 0;
    session->SetActive(true);
  } catch (const qr::EqrBaseException& e) {
    // An exception without a code is mapped to cannot connect. Left at 0, r would look like
    // success below and the plug-in would be given a session that has just been reset.
    r = e.GetErrorCode() != 0 ? e.GetErrorCode() : qr::qrErrCannotConnect;
    session.reset();
  }
  if (r != 0) {
    remote.reset();
    comPair.reset();
    if (started) viaTransport.Stop();
    // Both codes mean the server was not reached, so they share one message. Other failures, such
    // as a refused login, print their own code and text.
    if (r == qr::qrErrCannotConnect || r == qr::qrErrLostConnection) return cannotConnect();
    std::fflush(stdout);
    std::fprintf(stderr, "qrtool: %s: %d %s\n", name, r, qr::qrErrorCodeToMessage(r).c_str());
    return 1;
  }
  int status = 0;
  try {
    plugin.reset(qr::create<qr::TqrRemoteServerInfoPlugin>());
    plugin->SetName("ServerInfoPlugin");
    plugin->SetSession(session.get());
    plugin->SetActive(true);
    // One failing query only sets the status; the remaining ones still run. An exception from
    // setting up the plug-in skips them and ends in the catch below.
    for (const auto& [q, arg] : queries)
      if (InfoQuery(*plugin, q, arg) != 0) status = 1;
  } catch (...) {
    PrintCurrentError();
    status = 1;
  }
  // Released from the top layer down: the plug-in uses the session, the session the engine, and
  // the remote engine the transport. The resets are explicit because Stop must come after remote
  // is gone, and scope exit would be too late for that.
  plugin.reset();
  session.reset();
  remote.reset();
  comPair.reset();
  if (started) viaTransport.Stop();
  return status;
}

// Options come first and queries after them. Both are checked in full before an engine is created
// or a server contacted, so a misspelt last query does not leave the earlier ones half answered.
int SrvInfo(const Args& a) {
  const char* name = "srv-info";
  std::string via, user, password;
  bool haveVia = false, haveUser = false, havePassword = false;
  size_t first = 0;
  // rfind with position 0 can match only at the start of the word, so this tests for a leading
  // "--". The first word without it begins the queries.
  while (first < a.size() && a[first].rfind("--", 0) == 0) {
    const std::string& o = a[first];
    if (o != "--via" && o != "--user" && o != "--password") return BadArgument(name, "unknown argument " + o);
    if (first + 1 >= a.size()) return BadArgument(name, o + " needs a value");
    (o == "--via" ? via : o == "--user" ? user : password) = a[first + 1];
    (o == "--via" ? haveVia : o == "--user" ? haveUser : havePassword) = true;
    // Steps over the option and its value together, so a value that itself begins with "--" is not
    // mistaken for an option. If an option is repeated, the last value stays.
    first += 2;
  }
  // A login is used only by a session, and the in-process path opens none.
  if (!haveVia && (haveUser || havePassword)) return BadArgument(name, "--user and --password need --via");
  if (first >= a.size()) return Usage(name);
  // Checked whole before the first query runs.
  std::vector<std::pair<std::string, std::string>> queries;
  for (size_t i = first; i < a.size(); ++i) {
    const std::string& q = a[i];
    if (q == "stats" || q == "values") {
      if (i + 1 >= a.size()) return BadArgument(name, q + " needs a component NAME");
      // The word after stats or values is consumed as the component's name, so "stats version"
      // asks for a component called version and does not run the version query.
      queries.emplace_back(q, a[++i]);
    } else if (q == "version" || q == "time" || q == "utc" || q == "guid" || q == "new-guid" || q == "instance" || q == "names" ||
               q == "all") {
      queries.emplace_back(q, std::string());
    } else {
      return BadArgument(name, "unknown query " + Quoted(q));
    }
  }
  // Returns before the local start-up below; SrvInfoVia makes its own.
  if (haveVia) return SrvInfoVia(queries, via, user, password);
  qr::EngineStartup startup(qr::Subsystem::Server);
  qr::qrOwned<qr::TqrServerEngine> engine;
  // Declared after the engine it gets linked to, so it is destroyed first.
  qr::qrOwned<qr::TqrServerInfoPlugin> plugin;
  try {
    engine.reset(qr::create<qr::TqrServerEngine>());
    engine->SetName("ServerEngine");
    plugin.reset(qr::create<qr::TqrServerInfoPlugin>());
    plugin->SetName("ServerInfoPlugin");
    // The engine is linked without being activated. The queries go straight to the plug-in, with
    // no session or login in between.
    plugin->LinkTo(engine.get());
  } catch (...) {
    PrintCurrentError();
    return 1;
  }
  int status = 0;
  // Runs every query even after a failure; status remembers that at least one of them failed.
  for (const auto& [q, arg] : queries)
    if (InfoQuery(*plugin, q, arg) != 0) status = 1;
  return status;
}

}  // namespace

// Entries are filled by position, with the handler last. The help texts are plain literals: the
// error number 11278 and version=20705 in them are not taken from constants, so they must be
// changed by hand when the program's answers change.
const std::vector<Command>& ServerSettingsCommands() {
  static const std::vector<Command> commands = {
      {"srv-settings", "the server settings file loaded (and saved) through a server manager",
       "printf '[ServerEngine_AliasHandler]\\nAliases_Value=Pay=/srv/pay;\\n' > s.ini && qrtool srv-settings s.ini",
       "(FILE|--default) [--set PROP=VALUE]... [--save (FILE|--default)]",
       "  FILE       the settings file to load (a missing one loads the defaults)\n"
       "  --default  the program's default settings file instead\n"
       "  --set      changes an engine property after loading (PROP as qrtool srv's\n"
       "             engine set: MaxRAM, TempStorePath, TempStoreSize, TableExtension,\n"
       "             ServerName, JournalEngineClass, Options as a comma list)\n"
       "  --save     then saves the settings to FILE or the default file\n"
       "The manager holds the engine \"ServerEngine\" (aliases: \"ServerEngine_AliasHandler\").\n"
       "Prints the engine's ServerName, MaxRAM, TempStorePath, TempStoreSize,\n"
       "JournalEngineClass and Options, one \"alias NAME=PATH\" per alias in name order,\n"
       "each two blanks in, then ok secure=0|1 aliases=N; a failure prints\n"
       "error=CODE TEXT and exits 1.\n",
       SrvSettingsCommand},
      {"srv-ini-get", "one value of an INI settings file, as a component reads it",
       "printf '[S]\\nK_Default=7\\n' > g.ini && qrtool srv-ini-get g.ini S K", "FILE SECTION NAME [DEFAULT]",
       "  FILE     the settings file\n"
       "  SECTION  the component's section\n"
       "  NAME     the value's name (NAME_Value, else NAME_Default; TRUE/FALSE read 1/0)\n"
       "  DEFAULT  what an absent value reads as (default empty)\n"
       "Prints ok value=V.\n",
       SrvIniGet},
      {"srv-ini-set", "stores one value (or stream) in an INI settings file",
       "qrtool srv-ini-set w.ini S K --stream 0aff", "FILE SECTION NAME (VALUE|--stream HEX)",
       "  FILE     the settings file (replaced whole, atomically)\n"
       "  SECTION  the component's section\n"
       "  NAME     stored as NAME_Value\n"
       "  VALUE    the text to store\n"
       "  --stream HEX bytes, stored as upper-case hex text\n"
       "Prints ok.\n",
       SrvIniSet},
      {"srv-home", "where the server's settings and alias files are looked up",
       "XDG_CONFIG_HOME=\"$PWD/cfg\" qrtool srv-home /CONFIG:Demo", "[/CONFIG:NAME]",
       "  /CONFIG:NAME  the configuration folder's name, as the program's switch\n"
       "Prints ok config=DIR settings=FILE alias-file=FILE|none: the default settings\n"
       "folder (made when missing) and file, and the first qrServer.init, else\n"
       "qrServer.qrdbworksettings, in $XDG_CONFIG_HOME/QuarlDB2/, each\n"
       "$XDG_CONFIG_DIRS entry (default /etc/xdg) + /QuarlDB2/, or qrtool's folder.\n",
       SrvHome},
      {"srv-info", "the server-information plug-in answering queries in process or over the wire", "qrtool srv-info version names",
       "[--via VIA [--user U] [--password P]] QUERY...",
       "  --via VIA        asks a server instead: tcp://HOST:PORT or\n"
       "                   shm://NAME@PORT (qrtool serve), or com: (an in-memory\n"
       "                   engine of this process behind the object-interface pair);\n"
       "                   an unreachable server prints \"qrtool: srv-info: 11278\n"
       "                   Cannot locate or connect to network server.\" and exits 1\n"
       "  --user U, --password P  the login over the wire (default empty)\n"
       "  version          ok version=20705 text=T\n"
       "  time             ok time=YYYY-MM-DD hh:mm:ss.zzz (local)\n"
       "  utc              ok utc=YYYY-MM-DD hh:mm:ss.zzz weekday=N (0 = Sunday)\n"
       "  guid             ok guid={...}: the server's GUID (as serve prints it)\n"
       "  instance         ok instance={...}: the same GUID (a plug-in linked to no\n"
       "                   engine answers its own, made when it was created)\n"
       "  new-guid         ok new-guid={...}: a new one each time\n"
       "  names            the components' names\n"
       "  stats NAME       a component's statistic names\n"
       "  values NAME      a component's statistic values\n"
       "  all              per component: name, category, count, name/value pairs\n"
       "Lists print their lines two blanks in, then ok count=N.  In process the\n"
       "plug-in \"ServerInfoPlugin\" is linked to an inactive engine \"ServerEngine\";\n"
       "over the wire it asks the server's own (qrtool serve links one).  A failing\n"
       "query prints error=CODE TEXT and the next one still runs; the exit status is\n"
       "then 1.\n",
       SrvInfo},
  };
  return commands;
}

}  // namespace qrtool
