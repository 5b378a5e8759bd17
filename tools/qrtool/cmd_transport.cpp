// serve: a standalone server speaking the frame protocol over TCP/IP with a
// chosen engine behind it; login-block: the enciphered login block a socket
// script sends, and its check; net-login and net-call: a client transport
// that logs in and sends messages.
#include "contract/qrsrTimeoutHandling.h"
#include "foundation/component.h"
#include "foundation/format.h"
#include "foundation/hex.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/value_conversion.h"
#include "memory_engine/memory_engine.h"
#include "qrtool.h"
#include "served_engine.h"
#include "server/qrServerManager.h"
#include "server/settings/qrsiServerInfoPluginServer.h"
#include "shm_via.h"
#include "startup/engine_startup.h"
#include "tests/support/echo_handler.h"
#include "transport/handler/qrchCommandHandler.h"
#include "transport/media/qrllDiscovery.h"
#include "transport/media/qrtwWinsockTransport.h"
#include "transport/qrsiServerInfoPluginClient.h"
#include "transport/qrsiServerInfoPluginCommandHandler.h"
#include "transport/wire/frame.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qrtool {
namespace {

// Accepts decimal digits alone: a sign, a space or an empty text is refused, and out is left as it
// was on failure. The range test runs after every digit, so v is at most max before the next
// multiplication; the largest max passed in this file is 4294967295, so v * 10 + 9 cannot overflow
// 64 bits. With max 65535, "65536" goes 6, 65, 655, 6553, 65536 and is refused at the last digit.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
    if (v > max) return false;
  }
  out = v;
  return true;
}

// Writes the file under a temporary name and renames it, so a reader never
// sees half of it.  False when the system refused.
bool WriteAtomically(const std::string& path, const std::string& text) {
  // The temporary file sits beside the target, in the same directory, because rename replaces a
  // file in one step just within one file system.
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The file is closed even when the write came up short, hence fclose on the left of the &&. Its
  // result counts too, since buffered bytes may reach the disk first at the close and fail there.
  ok = std::fclose(f) == 0 && ok;
  if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
  // A failure at any step removes the temporary file, so the previous contents of path stay as
  // they were and no .tmp is left beside it.
  if (!ok) std::remove(tmp.c_str());
  return ok;
}

// Keeps empty pieces, so that the caller can reject them: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty piece. The result therefore has at least one element.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    // For the last piece comma is npos, and npos - start is still at least as long as the rest of
    // the text, so substr takes everything to the end.
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The text event log of `serve --log`: every line as its text alone.
class TextFileLog : public qr::TqrBaseLog, public qr::IqrDataDumpLog {
 public:
  using qr::TqrBaseLog::TqrBaseLog;
  // Set by whoever opens the log and owned by this object from then on. While it is null, LogText
  // drops what it is given.
  FILE* file = nullptr;
  // Closes the file before the base class begins its own teardown, and clears the pointer so that
  // a later LogText finds null instead of a closed stream.
  void BeforeDestruction() override {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    qr::TqrBaseLog::BeforeDestruction();
  }
  // The one place that writes: the other Log methods build their text and end up here. The lock
  // keeps the text and its newline together when several threads log, and the flush after each
  // line makes it visible to a reader at once, even if the process later ends abruptly. Code,
  // level, category and the other parameters are not written.
  void LogText(std::string_view text, int32_t, int32_t, std::string_view, int32_t, int32_t, uint32_t) override {
    std::lock_guard<std::mutex> g(lock_);
    if (file == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fputc('\n', file);
    std::fflush(file);
  }
  void LogTextFmt(std::string_view fmt, const qr::FormatArgs& args, int32_t code, int32_t level,
                  std::string_view category, int32_t p1, int32_t p2, uint32_t mask) override {
    // Formatting happens before LogText takes the lock. The mutex is not recursive, so a method
    // that calls LogText must not hold lock_ itself.
    LogText(qr::Format(fmt, args), code, level, category, p1, p2, mask);
  }
  void LogEntry(std::string_view text, int32_t code, int32_t level, std::string_view category, int32_t p1, int32_t p2,
                uint32_t mask) override {
    LogText(text, code, level, category, p1, p2, mask);
  }
  void LogEntryEx(std::string_view text, int32_t code, int32_t level, std::string_view category, int32_t p1,
                  int32_t p2, uint32_t mask) override {
    LogText(text, code, level, category, p1, p2, mask);
  }
  // The label, then the bytes in upper-case hex, 16 a line.
  void LogData(std::string_view label, const void* data, int64_t length, int32_t code, int32_t level,
               std::string_view category, int32_t p1, int32_t p2, uint32_t mask) override {
    // The whole dump is assembled first and handed over in one LogText call, so lines from other
    // threads cannot land in the middle of it.
    std::string text(label);
    const auto* p = static_cast<const uint8_t*>(data);
    static const char kDigits[] = "0123456789ABCDEF";
    for (int64_t i = 0; p != nullptr && i < length; ++i) {
      // The break comes before each group, which puts the label on a line of its own. 17 bytes
      // give the label, a line of 32 digits and a line of 2; a null pointer or a length of 0 gives
      // the label alone.
      if (i % 16 == 0) text += '\n';
      text += kDigits[p[i] >> 4];
      text += kDigits[p[i] & 15];
    }
    LogText(text, code, level, category, p1, p2, mask);
  }

 private:
  std::mutex lock_;
};

// The server-information plug-in's transport classes, registered for the
// life of a command that serves or asks over the wire.
struct InfoPluginClasses {
  InfoPluginClasses() { qr::qrRegisterServerInfoPluginTransport(); }
  ~InfoPluginClasses() { qr::qrUnregisterServerInfoPluginTransport(); }
  // Copying is ruled out because each copy's destructor would unregister the classes again, while
  // another object still counts on them.
  InfoPluginClasses(const InfoPluginClasses&) = delete;
  InfoPluginClasses& operator=(const InfoPluginClasses&) = delete;
};

// The in-memory engine behind `serve --engine memory`, started for the
// life of the server.
struct ServedMemoryEngine {
  // The classes a client's dictionaries name (stream and index descriptors
  // of the table engines) must be known here to read its requests.
  qr::EngineStartup startup{qr::Subsystem::Server};
  // Members are destroyed in reverse order, so the log outlives the engine and startup outlives
  // both. Keep startup first: the engine below is created in its member initialiser and needs the
  // start-up to have run by then.
  qr::qrOwned<TextFileLog> log;
  qr::qrOwned<qr::memory_engine::TqrMemoryServerEngine> engine{qr::create<qr::memory_engine::TqrMemoryServerEngine>()};
  ServedMemoryEngine() {
    // Time-out handling runs before the engine becomes active, and the destructor takes the two
    // down in the opposite order.
    qr::qrStartTimeoutHandling();
    engine->SetName("MemoryEngine");
    engine->SetActive(true);
  }
  ~ServedMemoryEngine() {
    // Released by hand because members are destroyed after the destructor body: without this line
    // the engine would still exist when time-out handling stops.
    engine.reset();
    qr::qrStopTimeoutHandling();
  }
  // Creates the log and truncates an existing file. On failure why gets the system's reason and
  // log stays set with a null file; Serve then gives up before attaching it to the command
  // handler.
  bool OpenLog(const std::string& path, std::string& why) {
    log.reset(qr::create<TextFileLog>(nullptr));
    log->file = std::fopen(path.c_str(), "w");
    if (log->file == nullptr) why = std::strerror(errno);
    return log->file != nullptr;
  }
  // Pairs two separately fetched lists by position, and stops at the shorter one should their
  // lengths differ. The "engine." prefix keeps these lines apart from the "transport." and "shm."
  // lines that ServeUntilStopped puts in the same file.
  std::string Statistics() {
    qr::TqrStrings names, values;
    engine->GetStatisticsNames(names);
    engine->GetStatisticsValues(values);
    std::string text;
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) text += "engine." + names[i] + ": " + values[i] + "\n";
    return text;
  }
};

// What serve was asked for, as its options give it.
struct ServeOptions {
  // ParseServeOptions and Serve unpack this struct with structured bindings, which go by position.
  // A member added, removed or moved needs the same change in both lists; two swapped members of
  // the same type would still compile and silently exchange their values.
  std::string engine, serverName = "QuarlDB", statsFile, readyFile;
  std::vector<std::string> listen = {"127.0.0.1"};
  // Held as 64-bit numbers because ParseUnsigned writes into a uint64_t. ConfigureTransport
  // narrows them, relying on the limits that ParseServeOptions enforces.
  uint64_t port = 16000, watchdog = 10000, lost = 10000, maxConnections = 1024;
  uint64_t maxFrame = qr::qrDefaultMaxFrameSize, exitAfter = 0;
  // Tells "--exit-after 0" (stop after the first wait) from no option at all (run until a signal),
  // as exitAfter is 0 in both cases.
  bool haveExitAfter = false;
  std::vector<std::pair<std::string, std::string>> aliases, users;
  std::string logFile;
  bool respondToBroadcasts = false, shm = false, allowPaths = false;
  uint64_t sessionsPerConnection = 256, sessionsInAll = 4096;
};

// 0, or the status of a usage error after its message.
int ParseServeOptions(const Args& a, ServeOptions& opt) {
  const char* name = "serve";
  // The names are references into opt, so assigning to one of them fills the struct for the
  // caller.
  auto& [engine, serverName, statsFile, readyFile, listen, port, watchdog, lost, maxConnections, maxFrame, exitAfter, haveExitAfter, aliases, users, logFile, respondToBroadcasts, shm, allowPaths, sessionsPerConnection, sessionsInAll] = opt;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& o = a[i];
    // The three switches without a value are handled before the test below, which would otherwise
    // refuse them as the last argument or swallow the argument after them.
    if (o == "--respond-broadcasts") {
      respondToBroadcasts = true;
      continue;
    }
    if (o == "--allow-paths") {
      allowPaths = true;
      continue;
    }
    if (o == "--shm") {
      shm = true;
      continue;
    }
    if (i + 1 >= a.size()) return BadArgument(name, o.rfind("--", 0) == 0 ? o + " needs a value" : "unknown argument " + o);
    const std::string& v = a[++i];
    // Parses v for the option at hand and checks both limits: 0 when it fits, else the usage
    // status after the message. The result is kept in bad and tested once after the chain of
    // options. out may already hold a number below min by then, which does not matter because the
    // command ends.
    auto number = [&](uint64_t min, uint64_t max, uint64_t& out) {
      if (!ParseUnsigned(v, max, out) || out < min)
        return BadArgument(name, o + " needs a whole number from " + std::to_string(min) + " to " +
                                     std::to_string(max) + ", not \"" + v + "\"");
      return 0;
    };
    int bad = 0;
    if (o == "--engine") {
      engine = v;
    } else if (o == "--port") {
      bad = number(0, 65535, port);
    } else if (o == "--listen") {
      listen = SplitComma(v);
      for (const std::string& l : listen)
        if (l.empty()) return BadArgument(name, "--listen has an empty address in \"" + v + "\"");
    } else if (o == "--name") {
      if (v.empty()) return BadArgument(name, "--name needs a non-empty name");
      serverName = v;
    } else if (o == "--watchdog") {
      bad = number(0, 3600000, watchdog);
    } else if (o == "--lost-timeout") {
      bad = number(1, 3600000, lost);
    } else if (o == "--max-connections") {
      bad = number(1, 100000, maxConnections);
    } else if (o == "--max-sessions") {
      const size_t comma = v.find(',');
      // Without a comma, comma is npos and substr(0, npos) is the whole value. all is also empty
      // for "5,", but there comma is set, so the empty total goes to ParseUnsigned and is refused.
      const std::string per = v.substr(0, comma), all = comma == std::string::npos ? "" : v.substr(comma + 1);
      if (!ParseUnsigned(per, 1000000, sessionsPerConnection) || sessionsPerConnection == 0 ||
          (comma != std::string::npos &&
           (!ParseUnsigned(all, 1000000, sessionsInAll) || sessionsInAll < sessionsPerConnection)))
        return BadArgument(name, "--max-sessions needs N or N,TOTAL (whole numbers from 1 to 1000000, TOTAL at "
                                 "least N), not \"" + v + "\"");
      // With N alone the total is raised when needed, so that it is not below the limit of one
      // connection: "300" leaves the default total of 4096, while "5000" lifts it to 5000.
      if (comma == std::string::npos) sessionsInAll = std::max<uint64_t>(sessionsInAll, sessionsPerConnection);
    } else if (o == "--max-frame") {
      // The limit after a login may not be smaller than the one in force before it. The upper end
      // is the largest value the transport's 32-bit field can take.
      bad = number(qr::qrPreLoginFrameLimit, 0xFFFFFFFFu, maxFrame);
    } else if (o == "--stats") {
      statsFile = v;
    } else if (o == "--ready-file") {
      readyFile = v;
    } else if (o == "--exit-after") {
      bad = number(0, 86400000, exitAfter);
      haveExitAfter = true;
    } else if (o == "--alias" || o == "--user") {
      // Splits at the first '=', so the value may contain more of them: "a=b=c" is the name "a"
      // with the value "b=c". An empty name is refused, an empty value is not.
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0)
        return BadArgument(name, o + " needs NAME=" + (o == "--alias" ? "PATH" : "PASSWORD") + ", not \"" + v + "\"");
      (o == "--alias" ? aliases : users).emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (o == "--log") {
      if (v.empty()) return BadArgument(name, "--log needs a file name");
      logFile = v;
    } else {
      return BadArgument(name, "unknown argument " + o);
    }
    if (bad != 0) return bad;
  }
  if (engine.empty()) return BadArgument(name, "--engine is required (echo, memory, server)");
  if (engine != "echo" && engine != "memory" && engine != "server")
    return BadArgument(name, "unknown engine \"" + engine + "\" (echo, memory, server)");
  // The echo handler answers without an engine, so there is nothing these options could act on.
  // Refusing them tells the user, instead of ignoring for example a --user that was meant to
  // restrict logins.
  if (engine == "echo" && (!aliases.empty() || !users.empty() || !logFile.empty() || allowPaths))
    return BadArgument(name,
                       "--alias, --user, --allow-paths and --log need an engine behind the command handler (memory, "
                       "server)");
  // With port 0 the system picks a port for each socket, so several addresses could end up on
  // different ports; Serve later reads the shared-memory port from the first bound address and
  // needs one answer.
  if (port == 0 && listen.size() > 1) return BadArgument(name, "--port 0 takes one listen address only");

  return 0;
}

// Until a signal or the --exit-after time: the statistics file written
// every tenth of a second when asked for.
void ServeUntilStopped(const ServeOptions& opt, const sigset_t& signals, qr::TqrWinsockTransport& server,
                       qr::TqrSharedMemoryTransport* shmServer, ServedMemoryEngine* memory,
                       ServedServerEngine* folders) {
  const std::string& statsFile = opt.statsFile;
  // The steady clock keeps the --exit-after time right when the wall clock is changed while
  // serving.
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Written before the wait, so the file exists shortly after the start. A failed write is
    // ignored and tried again on the next round. shmServer, memory and folders are null when that
    // part is not in use, and their lines are then left out.
    if (!statsFile.empty()) {
      std::string text;
      for (auto& [n, v] : server.Statistics()) text += "transport." + n + ": " + v + "\n";
      if (shmServer)
        for (auto& [n, v] : shmServer->Statistics()) text += "shm." + n + ": " + v + "\n";
      if (memory) text += memory->Statistics();
      if (folders) text += folders->Statistics();
      (void)WriteAtomically(statsFile, text);
    }
    timespec slice{0, 100 * 1000 * 1000};
    // Doubles as the pause of the loop: it returns at once for a blocked SIGTERM or SIGINT and
    // otherwise gives -1 after 100 ms, which matches neither signal and falls through to the time
    // check.
    int sig = sigtimedwait(&signals, nullptr, &slice);
    if (sig == SIGTERM || sig == SIGINT) break;
    // Tested once a round, so the stop comes at the first round after the time has passed: with
    // 250 ms that is after the third wait, at about 300 ms.
    if (opt.haveExitAfter && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(opt.exitAfter)) break;
  }
}

// The TCP/IP transport's settings from the options.
void ConfigureTransport(qr::TqrWinsockTransport& server, const ServeOptions& opt) {
  server.ListenAddresses = opt.listen;
  server.ServerName = opt.serverName;
  server.RespondToBroadcasts = opt.respondToBroadcasts;
  // The casts from here on lose nothing, because ParseServeOptions has bounded the values: 65535
  // for the port, 4294967295 for the frame size, at most 3600000 for the others.
  server.Port = static_cast<uint16_t>(opt.port);
  server.WatchdogInterval = static_cast<uint32_t>(opt.watchdog);
  server.LostConnectionTimeout = static_cast<uint32_t>(opt.lost);
  server.MaxConnections = static_cast<uint32_t>(opt.maxConnections);
  server.MaxFrameSize = static_cast<uint32_t>(opt.maxFrame);
  server.MaxSessionsPerTransport = static_cast<uint32_t>(opt.sessionsPerConnection);
  server.MaxSessions = static_cast<uint32_t>(opt.sessionsInAll);
}

// The server manager of the served engine: the engine and every component
// linked to it start and stop together.  False after the message.
bool MakeServerManager(qr::TqrBaseServerEngine& served, qr::qrOwned<qr::TqrServerManager>& manager) {
  // On failure manager stays unset and the error goes to stderr with its code; Serve then returns
  // 1.
  try {
    manager.reset(qr::create<qr::TqrServerManager>(nullptr));
  } catch (const qr::EqrBaseException& e) {
    std::fprintf(stderr, "qrtool: serve: %d %s\n", e.ErrorCode, e.GetErrorText().c_str());
    return false;
  }
  manager->SetName("Server");
  manager->AutoSaveConfig = false;
  // The manager reports a failing component through this callback, which names the component on
  // stderr. It captures nothing, so it depends on no local variable of this function.
  manager->OnError = [](qr::TComponent* failed, const std::string& message) {
    std::fprintf(stderr, "qrtool: serve: %s: %s\n", std::string(failed->Name()).c_str(), message.c_str());
  };
  manager->SetServerEngine(&served);
  return true;
}

int Serve(const Args& a) {
  const char* name = "serve";
  ServeOptions opt;
  if (const int bad = ParseServeOptions(a, opt)) return bad;
  // References into opt, not copies: ConfigureTransport and ServeUntilStopped, which get opt
  // itself, see the same values.
  auto& [engine, serverName, statsFile, readyFile, listen, port, watchdog, lost, maxConnections, maxFrame, exitAfter, haveExitAfter, aliases, users, logFile, respondToBroadcasts, shm, allowPaths, sessionsPerConnection, sessionsInAll] = opt;

  // The signals are taken by this thread alone: every thread started later
  // inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Must come before anything below that may start a thread. A blocked signal stays pending, so a
  // SIGTERM that arrives during the start is picked up by the first sigtimedwait in
  // ServeUntilStopped.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Both handlers are built whatever the engine, but just one is given to the transport:
  // echoHandler for echo, engineHandler for memory and server.
  qr::test::TqrEchoCommandHandler echoHandler;
  qr::TqrServerCommandHandler engineHandler;
  engineHandler.SetName("ServerCommandHandler");
  // At most one of these two is filled, by the engine chosen; for echo both stay null, which
  // ServeUntilStopped takes as no engine statistics.
  std::unique_ptr<ServedMemoryEngine> memory;
  std::unique_ptr<ServedServerEngine> folders;
  qr::qrOwned<TextFileLog> folderLog;
  // Declared ahead of the plug-in objects so that it is destroyed after them: the classes stay
  // registered as long as an object made here can use them.
  InfoPluginClasses infoClasses;
  // Answers clients' questions about this server; the plug-in is linked to
  // the engine, so its walk lists every component linked to the engine:
  // the alias handler, the plug-in pair, the command handler and the
  // transports.
  qr::qrOwned<qr::TqrServerInfoPlugin> infoPlugin(qr::create<qr::TqrServerInfoPlugin>());
  infoPlugin->SetName("ServerInfoPlugin");
  qr::qrOwned<qr::TqrServerInfoPluginCommandHandler> infoHandler(qr::create<qr::TqrServerInfoPluginCommandHandler>());
  infoHandler->SetName("ServerInfoPluginCommandHandler");
  infoHandler->SetPluginEngine(infoPlugin.get());
  infoHandler->SetCommandHandler(&engineHandler);
  // Declared after the handlers, and so destroyed before them: on an early return the transport
  // goes away while the handler it points to still exists.
  qr::TqrWinsockTransport server;
  server.SetName("WinsockTransport");
  if (engine == "server") {
    folders = std::make_unique<ServedServerEngine>();
    if (folders->Start(name, aliases) != 0) return 1;
    if (!logFile.empty()) {
      folderLog.reset(qr::create<TextFileLog>(nullptr));
      folderLog->file = std::fopen(logFile.c_str(), "w");
      if (folderLog->file == nullptr) {
        std::fprintf(stderr, "qrtool: serve: cannot write %s: %s\n", logFile.c_str(), std::strerror(errno));
        return 1;
      }
      engineHandler.SetEventLog(folderLog.get());
      engineHandler.SetEventLogEnabled(true);
    }
    // Here the command handler checks the users. In the memory branch below they are given to the
    // engine itself, so a change to login checks has to look at both places.
    engineHandler.SetUsers(users);
    engineHandler.SetServerEngine(folders->Engine());
    infoPlugin->LinkTo(folders->Engine());
    server.SetCommandHandler(&engineHandler);
  } else if (engine == "memory") {
    memory = std::make_unique<ServedMemoryEngine>();
    if (!logFile.empty()) {
      std::string why;
      if (!memory->OpenLog(logFile, why)) {
        std::fprintf(stderr, "qrtool: serve: cannot write %s: %s\n", logFile.c_str(), why.c_str());
        return 1;
      }
      engineHandler.SetEventLog(memory->log.get());
      engineHandler.SetEventLogEnabled(true);
    }
    // Aliases of the memory engine are added through a session, so a temporary one is opened under
    // empty names. This happens before RequireAuthentication is set further down; with it set
    // first, the empty login would have to pass the check.
    if (!aliases.empty()) {
      qr::TqrAbstractSession* session = nullptr;
      int32_t r = memory->engine->SessionOpen(session, "", "", "", 0);
      // Stops at the first alias the engine refuses. The session is released in either case, and r
      // then decides whether the server starts.
      for (size_t i = 0; r == 0 && i < aliases.size(); ++i) {
        r = session->AliasAdd(aliases[i].first, aliases[i].second);
        if (r != 0)
          std::fprintf(stderr, "qrtool: serve: --alias %s: %d %s\n", aliases[i].first.c_str(), r,
                       qr::qrErrorCodeToMessage(r).c_str());
      }
      if (session != nullptr) qr::TqrAbstractServerObject::SafeFree(session);
      if (r != 0) return 1;
    }
    for (auto& [n, p] : users) memory->engine->AddUser(n, p);
    // A single --user switches the check on for every login; with none given it is off, which the
    // notice on stderr further down points out.
    memory->engine->RequireAuthentication = !users.empty();
    engineHandler.SetServerEngine(memory->engine.get());
    infoPlugin->LinkTo(memory->engine.get());
    server.SetCommandHandler(&engineHandler);
  } else {
    server.SetCommandHandler(&echoHandler);
  }
  // An engine and every component linked to it make one server, started
  // and stopped together.  The transport starts first on its own, so that a
  // failed start is reported with its code.
  qr::qrOwned<qr::TqrServerManager> manager;
  // Set in the memory and server branches; for echo no engine was given to the handler, so no
  // manager is made and the plug-in has to be activated by hand.
  if (qr::TqrBaseServerEngine* served = engineHandler.GetServerEngine()) {
    if (!MakeServerManager(*served, manager)) return 1;
  } else {
    // Activating the handler activates the plug-in engine it depends on.
    infoHandler->SetActive(true);
  }
  // The option grants and the handler restricts, hence the negation: without --allow-paths the
  // restriction is on.
  engineHandler.SetPathsRestricted(!allowPaths);
  engineHandler.SetNameFoldersByAlias(true);
  if (engine != "echo" && users.empty())
    std::fprintf(stderr, "qrtool: serve: no --user given: every login is accepted, whatever its name and password\n");
  ConfigureTransport(server, opt);
  try {
    // Settings, handlers and the path restriction are in place by now, because clients can connect
    // as soon as this returns.
    server.Start();
  } catch (const qr::EqrBaseException& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "qrtool: serve: %d %s\n", e.ErrorCode, e.GetErrorText().c_str());
    return 1;
  }
  // Null for echo, where the transport alone makes up the server.
  if (manager) manager->StartServer();
  std::string addresses;
  // One "ADDR:PORT" for each listening address, joined with commas and without spaces, so that the
  // list stays a single field of the ready line.
  for (const std::string& b : server.BoundAddresses()) addresses += (addresses.empty() ? "" : ",") + b;
  // The shared-memory server listens on the TCP/IP port (the one the system
  // chose for --port 0).
  std::unique_ptr<qr::TqrSharedMemoryTransport> shmServer;
  std::string shmText;
  if (shm) {
    const std::string first = server.BoundAddresses().at(0);
    const auto shmPort = static_cast<uint16_t>(std::stoul(first.substr(first.rfind(':') + 1)));
    try {
      shmServer = StartShmServer(server, shmPort);
    } catch (const qr::EqrBaseException& e) {
      // The TCP/IP transport is already accepting at this point, so it is stopped explicitly
      // before the command gives up.
      server.Stop();
      std::fflush(stdout);
      std::fprintf(stderr, "qrtool: serve: %d %s\n", e.ErrorCode, e.GetErrorText().c_str());
      return 1;
    }
    shmText = " shm=" + serverName + "@" + std::to_string(shmPort);
  }
  qr::TqrGuid guid = server.GetServerGUID();
  // Scripts read this line by position: the examples in TransportCommands cut the second
  // space-separated field and drop its first four characters, "tcp=". Keep "serving" and "tcp=" in
  // front and add new fields after them.
  std::string ready = "serving tcp=" + addresses + shmText + " name=" + serverName + " engine=" + engine +
                      " guid=" + qr::qrGuidToText(guid.data()) + " version=" +
                      std::to_string(qr::test::qrEchoServerVersion) + " pid=" + std::to_string(getpid()) + "\n";
  std::fputs(ready.c_str(), stdout);
  std::fflush(stdout);
  // Comes after every transport has started, so a script that waits for the file can connect
  // straight away. The file appears complete because it is renamed into place. A failure here is
  // reported, but the server goes on.
  if (!readyFile.empty() && !WriteAtomically(readyFile, ready))
    std::fprintf(stderr, "qrtool: serve: cannot write %s: %s\n", readyFile.c_str(), std::strerror(errno));

  ServeUntilStopped(opt, signals, server, shmServer.get(), memory.get(), folders.get());
  // The shared-memory server was started from the TCP/IP transport, so it is the first to stop.
  if (shmServer) shmServer->Stop();
  // The transports depend on the command handler and it on the engine, so
  // they stop before the engine whatever the order of the list.
  if (manager) manager->StopServer();
  server.Stop();
  // The handler lives until the end of this function, longer than the engines released next;
  // clearing its pointer first keeps it from referring to an engine that is gone.
  engineHandler.SetServerEngine(nullptr);
  memory.reset();
  folders.reset();
  std::puts("stopped");
  return 0;
}

// Names from a block that failed its check are noise: bytes outside
// printable ASCII are shown as \xNN.
std::string Printable(const std::string& s) {
  std::string out;
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and print
  // as more than two hex digits.
  for (unsigned char ch : s) {
    // The backslash is escaped as well, as \x5C, so a literal "\x41" in a name cannot be confused
    // with an escaped byte.
    if (ch >= 0x20 && ch < 0x7F && ch != '\\') {
      out += static_cast<char>(ch);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", ch);
      out += buf;
    }
  }
  return out;
}

int LoginBlock(const Args& a) {
  const char* name = "login-block";
  std::string user, password, iv, decode;
  bool haveUser = false, havePassword = false, haveDecode = false;
  // The client version defaults to the number the echo test server reports as its own, which is
  // also the default of the net commands.
  uint64_t timeout = 0, clientVersion = qr::test::qrEchoServerVersion;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& o = a[i];
    if (i + 1 >= a.size()) return BadArgument(name, o.rfind("--", 0) == 0 ? o + " needs a value" : "unknown argument " + o);
    const std::string& v = a[++i];
    if (o == "--user") {
      user = v;
      haveUser = true;
    } else if (o == "--password") {
      password = v;
      havePassword = true;
    } else if (o == "--timeout" || o == "--client-version") {
      // Both numbers share one branch because they have the same range; the reference selects
      // which one is filled. The limit is that of the 32-bit fields in the login data.
      uint64_t& out = o == "--timeout" ? timeout : clientVersion;
      if (!ParseUnsigned(v, 0xFFFFFFFFu, out))
        return BadArgument(name, o + " needs a whole number from 0 to 4294967295, not \"" + v + "\"");
    } else if (o == "--iv") {
      // Two hex digits make a byte, so the 16 digits must give exactly 8 bytes. As no other length
      // gets through, an empty iv later on means that the option was not given.
      if (!qr::qrHexToBytes(v, iv) || iv.size() != 8)
        return BadArgument(name, "--iv needs 16 hex digits, not \"" + v + "\"");
    } else if (o == "--decode") {
      decode = v;
      haveDecode = true;
    } else {
      return BadArgument(name, "unknown argument " + o);
    }
  }
  if (haveDecode) {
    if (haveUser || havePassword || !iv.empty()) return BadArgument(name, "--decode takes no other argument");
    std::string bytes;
    // The size test must come before the bytes are read as a block: qrReadLoginBlock gets a bare
    // pointer and no length.
    if (!qr::qrHexToBytes(decode, bytes) || bytes.size() != qr::qrLoginBlockSize)
      return BadArgument(name, "--decode needs 1072 hex digits (536 bytes)");
    qr::TqrLoginData d;
    bool ok = qr::qrReadLoginBlock(reinterpret_cast<const uint8_t*>(bytes.data()), d);
    // The fields are printed even when the check fails, as they can help to see what went wrong;
    // the names pass through Printable because they may then hold arbitrary bytes. The exit status
    // follows the check, so a script need not parse the line.
    std::printf("user=%s password=%s timeout=%u client_version=%u check=%s\n", Printable(d.UserName).c_str(),
                Printable(d.Password).c_str(), d.Timeout, d.ClientVersion, ok ? "ok" : "bad");
    return ok ? 0 : 1;
  }
  if (!haveUser || !havePassword) return BadArgument(name, "--user and --password are required");
  if (user.size() > 255 || password.size() > 255)
    return BadArgument(name, "a user name or password has at most 255 bytes");
  // The casts keep every value, since both numbers were limited to 32 bits when they were parsed.
  // A null IV asks for a random one, so two runs with the same arguments then print different
  // blocks.
  qr::TqrLoginBlock b = qr::qrMakeLoginBlock(
      {user, password, static_cast<uint32_t>(timeout), static_cast<uint32_t>(clientVersion)},
      iv.empty() ? nullptr : reinterpret_cast<const uint8_t*>(iv.data()));
  std::printf("%s\n", qr::qrBytesToHex(b.data(), b.size()).c_str());
  return 0;
}

// ---- net-login and net-call: a client transport from the shell ----

}  // namespace

// SHA-256 of a reply body, for --digest (long replies are compared by it).
std::string Sha256Hex(const uint8_t* data, size_t length) {
  // One constant for each of the 64 rounds, fixed by the algorithm. They and the eight start
  // values in h may not change, or digests no longer agree with those of other tools.
  static const uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // n must lie between 1 and 31, since shifting a 32-bit value by 32 is undefined; the amounts
  // used below run from 2 to 25.
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  std::vector<uint8_t> m(data, data + length);
  // Pads a copy of the input: one 0x80 byte, zeros up to 56 modulo 64, then the 8-byte length,
  // which completes a block. 3 bytes of input become 64; 56 bytes no longer leave room for the
  // length in the first block and become 128.
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  // The length is counted in bits, before padding, and appended with the highest byte first: for 3
  // bytes it is 24, so the last byte of the block is 0x18.
  uint64_t bits = uint64_t{length} * 8;
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(bits >> (i * 8)));
  for (size_t off = 0; off < m.size(); off += 64) {
    // The first 16 words are the block itself, read high byte first whatever the machine's byte
    // order. The loop after that derives the other 48 from earlier words, and so has to run in
    // ascending order.
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t{m[off + 4 * i]} << 24 | uint32_t{m[off + 4 * i + 1]} << 16 | uint32_t{m[off + 4 * i + 2]} << 8 |
             m[off + 4 * i + 3];
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The rounds work on copies of the state, which are added back to h at the end of the block; h
    // carries the result over to the next one. The last variable is hh because h is the state
    // array.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The shift runs from the last variable to the first, so each one is read before it is
      // overwritten. t1 and t2 were computed from the old values and must stay above these lines.
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  // Each state word is written high byte first, which gives 32 bytes and so 64 hex digits.
  uint8_t out[32];
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
  return qr::qrBytesToHex(out, 32);
}

namespace {

// "tcp://HOST:PORT" into the transport's server name and port.
bool ParseVia(const std::string& via, std::string& host, uint16_t& port) {
  const std::string scheme = "tcp://";
  if (via.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = via.substr(scheme.size());
  size_t colon = rest.rfind(':');
  uint64_t p = 0;
  if (colon == std::string::npos || colon == 0 || !ParseUnsigned(rest.substr(colon + 1), 65535, p) || p == 0)
    return false;
  host = rest.substr(0, colon);
  port = static_cast<uint16_t>(p);
  return true;
}

// The text of a failure: the peer's text for the code when it sent one,
// else the code's own.
std::string FailureText(int32_t code) {
  // The pending error may stem from an earlier call, so its text is used only if its code is the
  // one being reported.
  auto [pending, text] = qr::EqrBaseException::GetPendingError();
  if (pending == code && !text.empty()) return text;
  return qr::qrErrorCodeToMessage(code);
}

// Flushing stdout first keeps the output in order when both streams go to the same place. Returns
// the exit status 1, so a caller can pass it on.
int NetFailure(const char* name, int32_t code) {
  std::fflush(stdout);
  std::fprintf(stderr, "qrtool: %s: %d %s\n", name, code, FailureText(code).c_str());
  return 1;
}

struct NetOptions {
  // An empty host means that --via was not given; both commands test for that after parsing.
  std::string host, user = "alice", password = "pw";
  uint16_t port = 0;
  bool shm = false;  // host is then the server's name
  uint64_t timeout = 3000, heartbeat = 10000, callbacks = 0, clientVersion = qr::test::qrEchoServerVersion;
};

// Parses one of the options both commands share; 0 when `o` is not one,
// 1 when taken, or a usage status (2) already printed.
int NetOption(const char* name, const std::string& o, const std::string& v, NetOptions& n, bool& taken) {
  // Whether the option belongs here is told through taken; the return value is 0 or a usage
  // status, and 0 also comes back for an option this function does not know. Callers must look at
  // both.
  taken = true;
  auto number = [&](uint64_t max, uint64_t& out) {
    if (!ParseUnsigned(v, max, out))
      return BadArgument(name, o + " needs a whole number from 0 to " + std::to_string(max) + ", not \"" + v + "\"");
    return 0;
  };
  if (o == "--via") {
    n.shm = ParseShmVia(v, n.host, n.port);
    if (!n.shm && !ParseVia(v, n.host, n.port))
      return BadArgument(name, "--via needs tcp://HOST:PORT, tcp://NAME:PORT (a discovered server) or shm://NAME@PORT, not \"" + v + "\"");
    return 0;
  }
  if (o == "--user") {
    n.user = v;
    return v.size() > 255 ? BadArgument(name, "--user has at most 255 bytes") : 0;
  }
  if (o == "--password") {
    n.password = v;
    return v.size() > 255 ? BadArgument(name, "--password has at most 255 bytes") : 0;
  }
  if (o == "--timeout") return number(0xFFFFFFFFu, n.timeout);
  if (o == "--client-version") return number(0xFFFFFFFFu, n.clientVersion);
  if (o == "--heartbeat") return number(0xFFFFFFFFu, n.heartbeat);
  // Limited to 255 because StartClient stores the count in a uint8_t.
  if (o == "--callbacks") return number(255, n.callbacks);
  taken = false;
  return 0;
}

// A started client transport: a failure to start is printed as the command's
// failure (status 1).
int StartClient(const char* name, const NetOptions& n, ViaTransport& via, qr::test::TqrEchoCommandHandler& echo) {
  qr::TqrBasePooledTransport& t = via.Get();
  t.Mode = qr::qrtmSend;
  // A discovered server's NAME stands for its address.
  std::string host = n.host;
  // Works on the local copy, so n.host keeps what the user typed for the failure message below. A
  // shared-memory name is passed on as it stands, without a lookup.
  if (!n.shm) ResolveDiscoveredName(host, n.port, static_cast<uint32_t>(n.timeout));
  t.ServerName = host;
  t.Port = n.port;
  t.Timeout = static_cast<uint32_t>(n.timeout);
  t.HeartbeatInterval = static_cast<uint32_t>(n.heartbeat);
  t.CallbackThreadCount = static_cast<uint8_t>(n.callbacks);
  // Callback requests from the server are answered by the echo handler.
  t.SetCommandHandler(&echo);
  try {
    via.Start();
  } catch (const qr::EqrBaseException& e) {
    // The exception carries the error that is printed here; clearing the pending one keeps its
    // text from turning up in a later report.
    qr::EqrBaseException::SetPendingError(0, {});
    std::fflush(stdout);
    std::fprintf(stderr, "qrtool: %s: %s\n", name, ConnectFailureText(n.host, n.port, e, !n.shm, static_cast<uint32_t>(n.timeout)).c_str());
    return 1;
  }
  return 0;
}

int NetLogin(const Args& a) {
  const char* name = "net-login";
  NetOptions n;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& o = a[i];
    if (i + 1 >= a.size()) return BadArgument(name, o.rfind("--", 0) == 0 ? o + " needs a value" : "unknown argument " + o);
    bool taken = false;
    if (int bad = NetOption(name, o, a[++i], n, taken)) return bad;
    // NetOption accepts two options that mean nothing for a single login, so they are refused here
    // and not silently ignored.
    if (!taken || o == "--heartbeat" || o == "--callbacks") return BadArgument(name, "unknown argument " + o);
  }
  if (n.host.empty()) return BadArgument(name, "--via is required");
  qr::test::TqrEchoCommandHandler echo;
  ViaTransport t(n.shm);
  if (int rc = StartClient(name, n, t, echo)) return rc;
  uint32_t serverVersion = 0, session = 0;
  int32_t code = t.Login(0, n.user, n.password, static_cast<uint32_t>(n.timeout),
                         static_cast<uint32_t>(n.clientVersion), serverVersion, session);
  if (code != 0) {
    // Reported before the transport stops, because the text comes from the pending error, which
    // further calls might replace.
    int rc = NetFailure(name, code);
    t.Stop();
    return rc;
  }
  std::printf("login ok server_version=%u\n", serverVersion);
  // The session is closed while the connection still exists, then the transport stops. Login has
  // filled in the session number used here.
  t.CloseSession(0, session, static_cast<uint32_t>(n.timeout));
  t.Stop();
  return 0;
}

// Takes "0x" with one to eight hex digits, or a decimal number up to 4294967295: "0x1234" gives
// 4660. A bare "0x" is too short for the first branch and fails in ParseUnsigned at the 'x'.
bool ParseMessageId(const std::string& text, uint32_t& out) {
  uint64_t v = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // Ten characters are the prefix and eight digits, exactly 32 bits, so v needs no range test in
    // this branch.
    if (text.size() > 10) return false;
    for (size_t i = 2; i < text.size(); ++i) {
      char c = text[i];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<uint64_t>(d);
    }
  } else if (!ParseUnsigned(text, 0xFFFFFFFFu, v)) {
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

std::string MessageIdText(uint32_t id) {
  char buf[16];
  // Pads to at least four digits: 7 becomes 0x0007, while a larger number keeps all its digits.
  // The longest text is 10 characters, which fits the buffer.
  std::snprintf(buf, sizeof buf, "0x%04X", id);
  return buf;
}

struct NetReply {
  uint32_t MsgId = 0;
  // Starts as an error, so that a request whose callback did not run is not taken for a successful
  // empty reply.
  int32_t Code = qr::qrErrNotApplicable;
  std::vector<uint8_t> Body;
  bool Called = false;
};

// The callback given to Request; cookie points to the caller's NetReply, which must live until the
// request is finished. The body is copied, so the caller does not depend on how long the transport
// keeps its buffer.
void KeepReply(uint32_t msgId, int32_t code, const void* data, uint32_t length, void* cookie) {
  auto* r = static_cast<NetReply*>(cookie);
  r->MsgId = msgId;
  r->Code = code;
  r->Called = true;
  const auto* p = static_cast<const uint8_t*>(data);
  // A null data pointer counts as an empty body whatever the length says.
  r->Body.assign(p, p + (p != nullptr ? length : 0));
}

int NetCall(const Args& a) {
  const char* name = "net-call";
  NetOptions n;
  bool post = false, postBefore = false, digest = false, many = false;
  uint64_t repeat = 1, threads = 1, pause = 0;
  std::vector<std::string> positional;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& o = a[i];
    if (o == "--post" || o == "--post-before" || o == "--digest") {
      (o == "--post" ? post : o == "--digest" ? digest : postBefore) = true;
      continue;
    }
    // Anything without a leading "--" is positional, so MSGID and the body may stand before,
    // between or after the options; their number is checked after the loop.
    if (o.rfind("--", 0) != 0) {
      positional.push_back(o);
      continue;
    }
    if (i + 1 >= a.size()) return BadArgument(name, o + " needs a value");
    const std::string& v = a[++i];
    bool taken = false;
    if (int bad = NetOption(name, o, v, n, taken)) return bad;
    if (taken) {
      // The login below sends a fixed client version, so the option would have no effect here.
      if (o == "--client-version") return BadArgument(name, "unknown argument " + o);
      continue;
    }
    // Selects the variable to fill; null marks an argument that neither NetOption nor this command
    // knows.
    uint64_t* target = o == "--repeat" ? &repeat : o == "--threads" ? &threads : o == "--pause" ? &pause : nullptr;
    if (target == nullptr) return BadArgument(name, "unknown argument " + o);
    uint64_t max = o == "--threads" ? 256 : o == "--pause" ? 3600000 : 100000000;
    if (!ParseUnsigned(v, max, *target) || (o != "--pause" && *target == 0))
      return BadArgument(name, o + " needs a whole number from " + (o == "--pause" ? "0" : "1") + " to " +
                                   std::to_string(max) + ", not \"" + v + "\"");
    // Set by the option itself and not by its value: even "--repeat 1" switches to the counting
    // mode with its summary line. --pause alone does not, and then has nothing to act on.
    if (o != "--pause") many = true;
  }
  if (n.host.empty()) return BadArgument(name, "--via is required");
  if (post && postBefore) return BadArgument(name, "--post and --post-before exclude each other");
  if (post && many) return BadArgument(name, "--post sends one message; --repeat and --threads count requests");
  if (positional.empty() || positional.size() > 2) return BadArgument(name, "needs MSGID and an optional body");
  uint32_t msgId = 0;
  if (!ParseMessageId(positional[0], msgId))
    return BadArgument(name, "MSGID needs a number (decimal or 0x hex, 32 bits), not \"" + positional[0] + "\"");
  std::string body;
  if (positional.size() == 2) {
    const std::string& b = positional[1];
    // A leading '@' cannot be a hex digit, so it marks a file name, whose raw bytes become the
    // body. It is read in pieces of 64 KB, with no need to know the size beforehand.
    if (!b.empty() && b[0] == '@') {
      FILE* f = std::fopen(b.c_str() + 1, "rb");
      if (f == nullptr) return BadArgument(name, "cannot read " + b.substr(1) + ": " + std::strerror(errno));
      char buf[65536];
      size_t got;
      while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) body.append(buf, got);
      std::fclose(f);
    } else if (!qr::qrHexToBytes(b, body)) {
      return BadArgument(name, "the body needs hex digits or @FILE, not \"" + b + "\"");
    }
  }

  qr::test::TqrEchoCommandHandler echo;
  ViaTransport t(n.shm);
  if (int rc = StartClient(name, n, t, echo)) return rc;
  uint32_t serverVersion = 0, session = 0;
  int32_t code = t.Login(0, n.user, n.password, static_cast<uint32_t>(n.timeout),
                         qr::test::qrEchoServerVersion, serverVersion, session);
  if (code != 0) {
    int rc = NetFailure(name, code);
    t.Stop();
    return rc;
  }
  const uint32_t id = msgId;
  const auto* data = reinterpret_cast<const uint8_t*>(body.data());
  const auto length = static_cast<uint32_t>(body.size());
  const auto timeout = static_cast<uint32_t>(n.timeout);
  // Stays 0 for a single request even if the reply carries an error code, which is part of the
  // printed line; just the counting mode below turns errors into status 1.
  int rc = 0;
  if (!many) {
    // Both options post the same message. With --post the command is then done, with --post-before
    // the request follows on the same session.
    if (postBefore || post) t.Post(0, session, 0, id, data, length, timeout);
    if (post) {
      std::printf("posted msgid=0x%04X\n", id);
    } else {
      NetReply r;
      t.Request(0, session, 0, id, timeout, data, length, KeepReply, &r);
      std::string line = "reply msgid=" + MessageIdText(r.MsgId) + " error=" + std::to_string(r.Code);
      if (digest)
        line += " length=" + std::to_string(r.Body.size()) + " sha256=" + Sha256Hex(r.Body.data(), r.Body.size());
      else
        line += " body=" + qr::qrBytesToHex(r.Body.data(), r.Body.size());
      auto [pending, text] = qr::EqrBaseException::GetPendingError();
      // The text is added only when it belongs to the code of this reply, the same test that
      // FailureText makes.
      if (r.Code != 0 && pending == r.Code && !text.empty()) line += " text=\"" + text + "\"";
      std::printf("%s\n", line.c_str());
    }
  } else {
    // Shared by all the threads, hence atomic. The threads take these and the other locals by
    // reference, so they have to be joined before any of them goes out of scope.
    std::atomic<uint64_t> requests{0}, errors{0}, mismatches{0};
    std::atomic<int32_t> first{0};
    std::mutex firstLock;
    std::string firstText;
    std::vector<std::thread> pool;
    // The threads share one transport and one session and each sends repeat requests: 4 threads
    // with --repeat 5 make 20 in all.
    for (uint64_t k = 0; k < threads; ++k)
      pool.emplace_back([&] {
        for (uint64_t i = 0; i < repeat; ++i) {
          // Waits between requests and not before the first, so three requests take two pauses.
          if (i > 0 && pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
          if (postBefore) {
            // An exception that leaves a thread function ends the whole process, so a failed post
            // is swallowed here. It is not counted; the request that follows is sent all the same.
            try {
              t.Post(0, session, 0, id, data, length, timeout);
            } catch (...) {
            }
          }
          NetReply r;
          t.Request(0, session, 0, id, timeout, data, length, KeepReply, &r);
          requests.fetch_add(1);
          if (r.Code != 0) {
            errors.fetch_add(1);
            int32_t none = 0;
            // Succeeds for one thread only, the first to replace the 0, so a single code and its
            // text are kept. none is declared anew each time because a failed exchange overwrites
            // it with the stored code.
            if (first.compare_exchange_strong(none, r.Code)) {
              std::lock_guard<std::mutex> l(firstLock);
              // Fetched at once, in the thread that saw the failure, before its next request can
              // change the pending error.
              firstText = FailureText(r.Code);
            }
          } else if (r.Body.size() != body.size() || std::memcmp(r.Body.data(), body.data(), body.size()) != 0) {
            // Counts replies that succeeded but did not return the body unchanged, as an echoing
            // server would. A reply with an error code is counted under errors and not here as
            // well.
            mismatches.fetch_add(1);
          }
        }
      });
    // After the joins nothing else touches the counters or firstText, so they are read below
    // without the lock.
    for (auto& th : pool) th.join();
    std::printf("requests=%llu errors=%llu mismatches=%llu\n", static_cast<unsigned long long>(requests.load()),
                static_cast<unsigned long long>(errors.load()), static_cast<unsigned long long>(mismatches.load()));
    if (errors.load() != 0 || mismatches.load() != 0) {
      std::fflush(stdout);
      // first is set whenever errors is above 0, so an error code takes precedence in the message;
      // the text about differing replies appears when mismatches are the sole problem.
      if (first.load() != 0)
        std::fprintf(stderr, "qrtool: %s: %d %s\n", name, first.load(), firstText.c_str());
      else
        std::fprintf(stderr, "qrtool: %s: %llu replies differ from the body\n", name,
                     static_cast<unsigned long long>(mismatches.load()));
      rc = 1;
    }
  }
  t.CloseSession(0, session, timeout);
  t.Stop();
  return rc;
}

// ---- net-discover: the servers that answer discovery ----

int NetDiscover(const Args& a) {
  const char* name = "net-discover";
  uint64_t port = 16000, timeout = 3000;
  bool shm = false;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& o = a[i];
    if (i + 1 >= a.size()) return BadArgument(name, o.rfind("--", 0) == 0 ? o + " needs a value" : "unknown argument " + o);
    const std::string& v = a[++i];
    if (o == "--port") {
      // Stops at 65534, not 65535, because the answers arrive on port + 1, which must still be a
      // valid port.
      if (!ParseUnsigned(v, 65534, port) || port == 0)
        return BadArgument(name, "--port needs a whole number from 1 to 65534, not \"" + v + "\"");
    } else if (o == "--timeout") {
      if (!ParseUnsigned(v, 600000, timeout))
        return BadArgument(name, "--timeout needs a whole number from 0 to 600000, not \"" + v + "\"");
    } else if (o == "--via") {
      if (v != "tcp" && v != "shm") return BadArgument(name, "--via needs tcp or shm, not \"" + v + "\"");
      shm = v == "shm";
    } else {
      return BadArgument(name, "unknown argument " + o);
    }
  }
  // The shared-memory servers are listed directly, without a broadcast, so --timeout plays no part
  // in this case.
  if (shm) return ListShmServers(name, static_cast<uint16_t>(port));
  qr::TqrWinsockTransport t;
  t.Mode = qr::qrtmSend;
  t.Port = static_cast<uint16_t>(port);
  // Declared outside the try block, so it outlives the broadcast that fills it and can still be
  // read afterwards.
  qr::TqrBroadcastReplyCollector replies;
  try {
    // The second argument is the interval between requests, a quarter of the waiting time: with
    // --timeout 400 it is 100 ms.
    auto broadcast = t.CreateActiveBroadcast(replies, static_cast<uint32_t>(timeout / 4));
    // Waits the full time even when an answer comes early, because the number of servers is not
    // known in advance.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
    broadcast->Stop();
  } catch (const qr::EqrBaseException& e) {
    std::fprintf(stderr, "qrtool: %s: %d %s\n", name, e.ErrorCode, e.GetErrorText().c_str());
    return 1;
  }
  // Read after the broadcast has stopped. The names come from the network, so Printable escapes
  // control bytes that could disturb the terminal or split a line.
  for (const qr::TqrBroadcastReply& r : replies.Replies())
    std::printf("%s %s %d\n", Printable(r.ServerName).c_str(), qr::qrGuidToText(r.ServerGUID.data()).c_str(),
                r.ServerVersion);
  return 0;
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The help texts repeat defaults and limits as plain text, such as port 16000, 1024 connections or
// client version 20705; nothing ties them to the values in the parsers above, so a change there
// has to be made here too.
const std::vector<Command>& TransportCommands() {
  static const std::vector<Command> commands = {
      {"serve", "a standalone server: the frame protocol over TCP/IP with an engine behind it",
       "qrtool serve --engine echo --port 0 --exit-after 200",
       "--engine echo|memory|server [--alias NAME=PATH]... [--user NAME=PASSWORD]... [--allow-paths] [--log FILE] [--port N] [--listen ADDR[,ADDR...]] [--name NAME] [--watchdog MS] [--lost-timeout MS] "
       "[--max-connections N] [--max-sessions N[,TOTAL]] [--max-frame BYTES] [--respond-broadcasts] [--shm] [--stats FILE] [--ready-file FILE] [--exit-after MS]",
       "--engine echo        the engine: echo answers from the request alone (a test engine);\n"
       "         memory      the in-memory engine behind the command handler\n"
       "         server      the server engine on the folders of --alias\n"
       "--alias NAME=PATH    an alias of the engine (repeatable)\n"
       "--user NAME=PASSWORD with --user only these users may log in, any other login answers\n"
       "                     10036 (repeatable); without it every login is accepted (said on\n"
       "                     stderr at start)\n"
       "--allow-paths        clients may open any folder by path and add, change and delete\n"
       "                     aliases; without it a by-path open must name a folder inside\n"
       "                     an alias's folder (links resolved; else 10018) and alias\n"
       "                     changes answer 12289\n"
       "--log FILE           the command handler's event log: one line per entry, no time stamp\n"
       "--port N             TCP port (default 16000; 0: the system picks, one listen address only)\n"
       "--listen ADDR,...    IPv4 addresses to listen on (default 127.0.0.1; * for all)\n"
       "--name NAME          server name (default QuarlDB)\n"
       "--watchdog MS        watchdog interval (default 10000; 0 switches it off)\n"
       "--lost-timeout MS    a client without connection, a connection without client or a\n"
       "                     stalled frame is closed after this long (default 10000)\n"
       "--max-connections N  connections at once; more are closed at accept (default 1024)\n"
       "--max-sessions N[,TOTAL]  sessions one client connection may hold (default 256) and\n"
       "                     all clients of a transport (default 4096, or N when larger);\n"
       "                     a login beyond either\n"
       "                     answers 9486 and the connection stays usable\n"
       "--max-frame BYTES    largest frame after a login (default 268435456; at least 4096)\n"
       "--respond-broadcasts answer discovery requests (net-discover) on UDP port N, the\n"
       "                     answers going to the requester's port N + 1\n"
       "--shm                serve over shared memory too, as NAME on port N (same user only);\n"
       "                     the ready line then holds shm=NAME@N after tcp=, and with\n"
       "                     --respond-broadcasts the server is listed by net-discover --via shm\n"
       "--stats FILE         rewritten every 100 ms: one COMPONENT.NAME: VALUE line per statistic\n"
       "                     (transport., shm. with --shm, and engine. for the memory and\n"
       "                     server engines)\n"
       "--ready-file FILE    gets the ready line too\n"
       "--exit-after MS      stop after this long (SIGTERM and SIGINT stop it too)\n"
       "Prints \"serving tcp=ADDR:PORT name=... engine=... guid={...} version=... pid=...\" once it\n"
       "accepts and \"stopped\" at the end.  The wire is not enciphered and, without --user,\n"
       "authenticates nobody: serve on a trusted network only.\n",
       Serve},
      {"login-block", "the enciphered login block a client sends, or the check of one",
       "qrtool login-block --user alice --password pw --timeout 5000 --iv 0102030405060708",
       "--user U --password P [--timeout MS] [--client-version N] [--iv HEX16] | --decode HEX",
       "--user U, --password P  the names (at most 255 bytes each)\n"
       "--timeout MS            session time-out in the block (default 0)\n"
       "--client-version N      client version in the block (default 20705)\n"
       "--iv HEX16              the cipher's IV, 16 hex digits (default: random)\n"
       "Prints the 536-byte block as 1072 upper-case hex digits.\n"
       "--decode HEX            prints user=, password=, timeout=, client_version= and check=ok,\n"
       "                        or check=bad and exits 1 when the block fails its check\n",
       LoginBlock},
      {"net-discover", "the servers that answer discovery on the local networks",
       "rm -f ready0; QR_LOCAL_ADDRESSES=127.0.0.1 qrtool serve --engine echo --port 0 --respond-broadcasts --name Pay "
       "--ready-file ready0 --exit-after 10000 >/dev/null 2>&1 & until [ -s ready0 ]; do sleep 0.05; done; "
       "QR_LOCAL_ADDRESSES=127.0.0.1 qrtool net-discover --timeout 400 --port $(cut -d' ' -f2 ready0 | cut -d: -f2)",
       "[--port N] [--timeout MS] [--via tcp|shm]",
       "--port N      the servers' port (default 16000); answers come back on N + 1\n"
       "--timeout MS  how long to collect answers (default 3000); a request goes out at once,\n"
       "              then every MS/4\n"
       "--via tcp     the TCP/IP transport's discovery (the default)\n"
       "--via shm     the shared-memory servers of port N on this machine (serve --shm\n"
       "              --respond-broadcasts), listed at once: \"NAME {GUID} VERSION\"\n"
       "Prints one line per answering server and address, \"NAME@ADDR {GUID} VERSION\", sorted,\n"
       "each once; nothing when nobody answered.  Requests go to the broadcast address of every\n"
       "local interface, or of the addresses in QR_LOCAL_ADDRESSES=A[,B...] when it is set.\n",
       NetDiscover},
      {"net-login", "log in on a server over the frame protocol and close the session again",
       "rm -f ready1; qrtool serve --engine echo --port 0 --ready-file ready1 --exit-after 10000 >/dev/null 2>&1 & "
       "until [ -s ready1 ]; do sleep 0.05; done; qrtool net-login --via tcp://$(cut -d' ' -f2 ready1 | cut -c5-)",
       "--via tcp://HOST:PORT|shm://NAME@PORT [--user U] [--password P] [--client-version N] [--timeout MS]",
       "--via tcp://HOST:PORT  the server (HOST an IPv4 address or a name)\n"
       "      shm://NAME@PORT  the server NAME on this machine over shared memory (serve --shm)\n"
       "--user U, --password P the login (default alice, pw)\n"
       "--client-version N     the client version sent at login (default 20705)\n"
       "--timeout MS           connect time-out and session time-out (default 3000)\n"
       "Prints \"login ok server_version=N\"; a failure prints \"qrtool: net-login: CODE TEXT\"\n"
       "(the server's text, else the code's) and exits 1.\n",
       NetLogin},
      {"net-call", "log in, send one message (or many from several threads) and print the replies",
       "rm -f ready2; qrtool serve --engine echo --port 0 --ready-file ready2 --exit-after 10000 >/dev/null 2>&1 & "
       "until [ -s ready2 ]; do sleep 0.05; done; qrtool net-call --via tcp://$(cut -d' ' -f2 ready2 | cut -c5-) 0x1234 616263",
       "--via tcp://HOST:PORT|shm://NAME@PORT [--user U] [--password P] [--timeout MS] [--heartbeat MS] [--callbacks N] "
       "[--post | --post-before] [--repeat N] [--threads K] [--pause MS] [--digest] MSGID [HEX|@FILE]",
       "--via tcp://HOST:PORT  the server; shm://NAME@PORT: over shared memory\n"
       "--user U, --password P the login (default alice, pw)\n"
       "--timeout MS           connect time-out (default 3000)\n"
       "--heartbeat MS         heartbeat interval (default 10000; 0: none)\n"
       "--callbacks N          connections offered to the server for its requests, which the\n"
       "                       echo handler answers (default 0)\n"
       "--post                 post the message instead: prints \"posted msgid=0x1234\"\n"
       "--post-before          post the message before each request\n"
       "--repeat N, --threads K  K threads on one transport send N requests each, then print\n"
       "                       \"requests=R errors=E mismatches=M\" (exit 1 unless both are 0)\n"
       "--pause MS             wait between two requests of a thread\n"
       "--digest               print length= and sha256= of the reply body instead of body=\n"
       "MSGID                  decimal or 0x hex; the body: hex digits or @FILE\n"
       "One request prints \"reply msgid=0x1234 error=0 body=616263\" (text=\"...\" when the reply\n"
       "carried an error text) and exits 0 whatever its code. Login and connect failures print\n"
       "\"qrtool: net-call: CODE TEXT\" and exit 1.\n",
       NetCall},
  };
  return commands;
}

}  // namespace qrtool
