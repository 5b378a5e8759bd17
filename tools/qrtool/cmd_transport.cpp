// serve: a standalone server speaking the frame protocol over TCP/IP with a
// chosen engine behind it; login-block: the enciphered login block a socket
// script sends, and its check.
#include "foundation/hex.h"
#include "foundation/little_endian.h"
#include "foundation/qrllExceptions.h"
#include "foundation/value_conversion.h"
#include "qrtool.h"
#include "tests/support/echo_handler.h"
#include "transport/frame.h"
#include "transport/qrtwWinsockTransport.h"
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace qrtool {
namespace {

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
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) std::remove(tmp.c_str());
  return ok;
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

int Serve(const Args& a) {
  const char* name = "serve";
  std::string engine, serverName = "QuarlDB", statsFile, readyFile;
  std::vector<std::string> listen = {"127.0.0.1"};
  uint64_t port = 16000, watchdog = 10000, lost = 10000, maxConnections = 1024;
  uint64_t maxFrame = qr::qrDefaultMaxFrameSize, exitAfter = 0;
  bool haveExitAfter = false;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& o = a[i];
    if (o == "--respond-broadcasts" || o == "--shm")
      return BadArgument(name, o + " is not available yet");
    if (i + 1 >= a.size()) return BadArgument(name, o.rfind("--", 0) == 0 ? o + " needs a value" : "unknown argument " + o);
    const std::string& v = a[++i];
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
    } else if (o == "--max-frame") {
      bad = number(qr::qrPreLoginFrameLimit, 0xFFFFFFFFu, maxFrame);
    } else if (o == "--stats") {
      statsFile = v;
    } else if (o == "--ready-file") {
      readyFile = v;
    } else if (o == "--exit-after") {
      bad = number(0, 86400000, exitAfter);
      haveExitAfter = true;
    } else if (o == "--alias" || o == "--user" || o == "--log") {
      return BadArgument(name, o + " is not available yet");
    } else {
      return BadArgument(name, "unknown argument " + o);
    }
    if (bad != 0) return bad;
  }
  if (engine.empty()) return BadArgument(name, "--engine is required (echo)");
  if (engine == "memory" || engine == "server")
    return BadArgument(name, "engine " + engine + " is not available yet; use --engine echo");
  if (engine != "echo") return BadArgument(name, "unknown engine \"" + engine + "\" (echo, memory, server)");
  if (port == 0 && listen.size() > 1) return BadArgument(name, "--port 0 takes one listen address only");

  // The signals are taken by this thread alone: every thread started later
  // inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  qr::test::TqrEchoCommandHandler handler;
  qr::TqrWinsockTransport server;
  server.SetCommandHandler(&handler);
  server.ListenAddresses = listen;
  server.Port = static_cast<uint16_t>(port);
  server.WatchdogInterval = static_cast<uint32_t>(watchdog);
  server.LostConnectionTimeout = static_cast<uint32_t>(lost);
  server.MaxConnections = static_cast<uint32_t>(maxConnections);
  server.MaxFrameSize = static_cast<uint32_t>(maxFrame);
  try {
    server.Start();
  } catch (const qr::EqrBaseException& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "qrtool: serve: %d %s\n", e.ErrorCode, e.GetErrorText().c_str());
    return 1;
  }
  std::string addresses;
  for (const std::string& b : server.BoundAddresses()) addresses += (addresses.empty() ? "" : ",") + b;
  qr::TqrGuid guid = server.GetServerGUID();
  std::string ready = "serving tcp=" + addresses + " name=" + serverName + " engine=" + engine +
                      " guid=" + qr::qrGuidToText(guid.data()) + " version=" +
                      std::to_string(qr::test::qrEchoServerVersion) + " pid=" + std::to_string(getpid()) + "\n";
  std::fputs(ready.c_str(), stdout);
  std::fflush(stdout);
  if (!readyFile.empty() && !WriteAtomically(readyFile, ready))
    std::fprintf(stderr, "qrtool: serve: cannot write %s: %s\n", readyFile.c_str(), std::strerror(errno));

  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (!statsFile.empty()) {
      std::string text;
      for (auto& [n, v] : server.Statistics()) text += "transport." + n + ": " + v + "\n";
      (void)WriteAtomically(statsFile, text);
    }
    timespec slice{0, 100 * 1000 * 1000};
    int sig = sigtimedwait(&signals, nullptr, &slice);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (haveExitAfter && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(exitAfter)) break;
  }
  server.Stop();
  std::puts("stopped");
  return 0;
}

// Names from a block that failed its check are noise: bytes outside
// printable ASCII are shown as \xNN.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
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
      uint64_t& out = o == "--timeout" ? timeout : clientVersion;
      if (!ParseUnsigned(v, 0xFFFFFFFFu, out))
        return BadArgument(name, o + " needs a whole number from 0 to 4294967295, not \"" + v + "\"");
    } else if (o == "--iv") {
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
    if (!qr::qrHexToBytes(decode, bytes) || bytes.size() != qr::qrLoginBlockSize)
      return BadArgument(name, "--decode needs 1072 hex digits (536 bytes)");
    qr::TqrLoginData d;
    bool ok = qr::qrReadLoginBlock(reinterpret_cast<const uint8_t*>(bytes.data()), d);
    std::printf("user=%s password=%s timeout=%u client_version=%u check=%s\n", Printable(d.UserName).c_str(),
                Printable(d.Password).c_str(), d.Timeout, d.ClientVersion, ok ? "ok" : "bad");
    return ok ? 0 : 1;
  }
  if (!haveUser || !havePassword) return BadArgument(name, "--user and --password are required");
  if (user.size() > 255 || password.size() > 255)
    return BadArgument(name, "a user name or password has at most 255 bytes");
  qr::TqrLoginBlock b = qr::qrMakeLoginBlock(
      {user, password, static_cast<uint32_t>(timeout), static_cast<uint32_t>(clientVersion)},
      iv.empty() ? nullptr : reinterpret_cast<const uint8_t*>(iv.data()));
  std::printf("%s\n", qr::qrBytesToHex(b.data(), b.size()).c_str());
  return 0;
}

}  // namespace

const std::vector<Command>& TransportCommands() {
  static const std::vector<Command> commands = {
      {"serve", "a standalone server: the frame protocol over TCP/IP with an engine behind it",
       "qrtool serve --engine echo --port 0 --exit-after 200",
       "--engine echo [--port N] [--listen ADDR[,ADDR...]] [--name NAME] [--watchdog MS] [--lost-timeout MS] "
       "[--max-connections N] [--max-frame BYTES] [--stats FILE] [--ready-file FILE] [--exit-after MS]",
       "--engine echo        the engine: echo answers from the request alone (a test engine);\n"
       "                     memory and server are not available yet\n"
       "--port N             TCP port (default 16000; 0: the system picks, one listen address only)\n"
       "--listen ADDR,...    IPv4 addresses to listen on (default 127.0.0.1; * for all)\n"
       "--name NAME          server name (default QuarlDB)\n"
       "--watchdog MS        watchdog interval (default 10000; 0 switches it off)\n"
       "--lost-timeout MS    a client without connection, a connection without client or a\n"
       "                     stalled frame is closed after this long (default 10000)\n"
       "--max-connections N  connections at once; more are closed at accept (default 1024)\n"
       "--max-frame BYTES    largest frame after a login (default 268435456; at least 4096)\n"
       "--stats FILE         rewritten every 100 ms: one COMPONENT.NAME: VALUE line per statistic\n"
       "--ready-file FILE    gets the ready line too\n"
       "--exit-after MS      stop after this long (SIGTERM and SIGINT stop it too)\n"
       "Prints \"serving tcp=ADDR:PORT name=... engine=... guid={...} version=... pid=...\" once it\n"
       "accepts and \"stopped\" at the end.  The protocol authenticates nobody: serve on a trusted\n"
       "network only.\n",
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
  };
  return commands;
}

}  // namespace qrtool
