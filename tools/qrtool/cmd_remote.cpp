// queue-pop: the reply queue of a remote session, fed from the command line.
#include "com_pair.h"
#include "contract/qrsrTimeoutHandling.h"
#include "foundation/hex.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "memory_engine/memory_engine.h"
#include "qrtool.h"
#include "served_engine.h"
#include "shm_via.h"
#include "srv_script.h"
#include "transport/media/qrtwWinsockTransport.h"
#include "transport/qrllDataMessageQueue.h"
#include "transport/remote/qrreRemoteServerEngine.h"
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qrtool {
namespace {

// Reads one to eight hex digits in either letter case, with an optional 0x in front. out is
// written only on success. A bare "0x" keeps its prefix, as there is nothing after it, and then
// fails at the x.
bool ParseHexId(std::string text, uint32_t& out) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = text.substr(2);
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char ch : text) {
    int d = (ch >= '0' && ch <= '9') ? ch - '0' : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10 : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10 : -1;
    if (d < 0) return false;
    // Eight digits at most fill 32 bits exactly, so this cannot overflow. "1F" goes from 1 to 1 *
    // 16 + 15 = 31.
    v = v * 16 + static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

bool ParseErrorCode(const std::string& text, int32_t& out) {
  try {
    size_t used = 0;
    // stoll throws when there is no number or when it exceeds 64 bits; the handler below turns
    // both into false. It also stops quietly at the first foreign character, so the count of
    // characters used has to equal the length: "12x" uses 2 of 3 and is refused.
    long long v = std::stoll(text, &used, 10);
    if (used != text.size() || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
  } catch (...) {
    return false;
  }
}

// Pushes all items before it pops any. A malformed item ends the command with the usage error
// before a single "pop" line is printed.
int QueuePop(const Args& args) {
  const char* name = "queue-pop";
  if (args.empty()) return BadArgument(name, "at least one ITEM is needed");
  qr::TqrDataMessageQueue queue;
  for (const std::string& item : args) {
    std::string bytes;
    // Tested before the split at colons, because this form has only one colon and c is also a hex
    // digit. A plain message whose ID is c therefore has to be written with a leading zero, 0c.
    if (item.rfind("c:", 0) == 0) {
      if (!qr::qrHexToBytes(item.substr(2), bytes)) return BadArgument(name, "bad hex in \"" + item + "\"");
      queue.Push(nullptr, qr::qrCompoundMessageId, 0, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
      continue;
    }
    const size_t c1 = item.find(':');
    // When the first colon is missing the search must not go on: npos + 1 wraps to 0 and would
    // start again at the beginning of the item.
    const size_t c2 = c1 == std::string::npos ? c1 : item.find(':', c1 + 1);
    uint32_t id = 0;
    int32_t err = 0;
    // The missing colon is tested first, so the substrings below are cut only when both positions
    // are valid. In "0101:0:41" the colons are at 4 and 6, which gives ID 0101, a one-character
    // error 0 and the body 41.
    if (c2 == std::string::npos || !ParseHexId(item.substr(0, c1), id) ||
        !ParseErrorCode(item.substr(c1 + 1, c2 - c1 - 1), err) || !qr::qrHexToBytes(item.substr(c2 + 1), bytes))
      return BadArgument(name, "\"" + item + "\" is neither ID:ERR:HEX nor c:HEX");
    queue.Push(nullptr, id, 0, err, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  // Pop gives a null pointer once the queue is empty, which ends the loop. The lines may outnumber
  // the items, since a compound message comes out as its parts. IDs are padded to four digits, so
  // 101 is shown as 0x0101.
  while (auto m = queue.Pop())
    std::printf("pop msgid=0x%04X error=%d body=%s\n", m->MessageId, m->ErrorCode, qr::qrBytesToHex(m->Data).c_str());
  std::printf("nil\n");
  return 0;
}

// contract-run: the script language of srv against any engine reached
// through the contract: the memory engine in this process, or a server
// over TCP through the remote engine.
int ContractRun(const Args& a) {
  const char* name = "contract-run";
  std::string via, file = "-", comServer;
  std::vector<std::pair<std::string, std::string>> aliases, users;
  bool countRequests = false, haveFile = false, stopOnError = false;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& o = a[i];
    if (o == "--count-requests") {
      countRequests = true;
      continue;
    }
    if (o == "--stop-on-error") {
      stopOnError = true;
      continue;
    }
    if (o == "--via" || o == "--alias" || o == "--user" || o == "--com-server") {
      if (i + 1 >= a.size()) return BadArgument(name, o + " needs a value");
      // Moves the index on to the value, so the loop does not read it again as an option, even
      // when it begins with dashes.
      const std::string& v = a[++i];
      if (o == "--via" || o == "--com-server") {
        (o == "--via" ? via : comServer) = v;
        continue;
      }
      // Splits at the first equals sign, so the value may contain more of them: A=/mem/x=y gives
      // the name A and the path /mem/x=y. The name must not be empty, but the value may be.
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0)
        return BadArgument(name, o + " needs NAME=" + (o == "--alias" ? "PATH" : "PASSWORD") + ", not \"" + v + "\"");
      (o == "--alias" ? aliases : users).emplace_back(v.substr(0, eq), v.substr(eq + 1));
      continue;
    }
    // A single "-" does not begin with two dashes and so passes as the file, meaning standard
    // input. A second file name is refused with the same message as an unknown option.
    if ((o.rfind("--", 0) == 0) || haveFile) return BadArgument(name, "unknown argument " + o);
    file = o;
    haveFile = true;
  }
  if (via.empty()) return BadArgument(name, "--via is required (tcp://HOST:PORT, shm://NAME@PORT, memory:, local:, com: or com:NAME)");
  // com: is the in-memory engine of this process behind a transport pair.
  const bool com = via.rfind("com:", 0) == 0;
  const std::string comName = com ? via.substr(4) : std::string();
  // True when exactly one of the two names is given, so it refuses com:NAME without a server as
  // well as a plain com: with one.
  if (com && comName.empty() != comServer.empty())
    return BadArgument(name, "--com-server SERVER goes with com:NAME, and com:NAME needs it");
  if (!com && !comServer.empty()) return BadArgument(name, "--com-server needs --via com:NAME");
  // A com: run counts as memory too. It uses the same in-memory engine, and through this flag it
  // accepts --alias and --user and skips the network branch.
  const bool memory = via == "memory:" || com, local = via == "local:";
  std::string host;
  uint16_t port = 0;
  // Fills host and port when the text has the shared memory form. The TCP form is tried further
  // down, only after the other forms have been ruled out.
  const bool shm = ParseShmVia(via, host, port);
  if (local && !users.empty()) return BadArgument(name, "--user needs memory: (the server engine has no user list)");
  if (!memory && !local && !shm && !ParseTcpVia(via, host, port))
    return BadArgument(name, "--via needs tcp://HOST:PORT, shm://NAME@PORT, memory:, local:, com: or com:NAME, not \"" + via + "\"");
  if (!memory && !local && (!aliases.empty() || !users.empty()))
    return BadArgument(name, "--alias and --user belong to the server with tcp:// or shm:// (qrtool serve)");
  if (countRequests && (memory || local)) return BadArgument(name, "--count-requests counts request frames: it needs tcp:// or shm://");

  qr::qrStartTimeoutHandling();
  // Stops the timeout handling on every way out of the function, early returns included. It is
  // declared before the transport and the engines, so it is destroyed after them and they never
  // outlive the handling.
  struct StopTimeouts {
    ~StopTimeouts() { qr::qrStopTimeoutHandling(); }
  } stopTimeouts;
  SrvSettings settings;
  settings.program = name;
  settings.stopOnError = stopOnError;
  // Made for every kind of run but started only in the network branch. It stands before the remote
  // engine, so on an early return the engine that points to it is destroyed first.
  ViaTransport via_transport(shm);
  qr::TqrBasePooledTransport& transport = via_transport.Get();
  qr::qrOwned<qr::TqrRemoteServerEngine> remote;
  qr::qrOwned<qr::memory_engine::TqrMemoryServerEngine> inMemory;
  std::unique_ptr<ServedServerEngine> server;
  // Declared after the in-memory engine because it is started on that engine; locals are destroyed
  // in reverse order, so the pair goes first.
  std::unique_ptr<ComContractPair> comPair;
  if (local) {
    server = std::make_unique<ServedServerEngine>();
    if (server->Start(name, aliases) != 0) return 1;
    // The settings only point at the engine. The owner declared above must keep it until the
    // script has ended.
    settings.contractEngine = server->Engine();
  } else if (memory) {
    inMemory.reset(qr::create<qr::memory_engine::TqrMemoryServerEngine>());
    inMemory->SetActive(true);
    if (!aliases.empty()) {
      // Aliases can only be added through a session, so one is opened just for them. This happens
      // before RequireAuthentication is set below, while no login is demanded yet.
      qr::TqrAbstractSession* session = nullptr;
      int32_t r = inMemory->SessionOpen(session, "", "", "", 0);
      // r carries the first error out of the loop: a failed open skips it, and a failed alias
      // stops it after its message.
      for (size_t i = 0; r == 0 && i < aliases.size(); ++i) {
        r = session->AliasAdd(aliases[i].first, aliases[i].second);
        if (r != 0)
          std::fprintf(stderr, "qrtool: contract-run: --alias %s: %d %s\n", aliases[i].first.c_str(), r,
                       qr::qrErrorCodeToMessage(r).c_str());
      }
      // Freed before r is looked at, so the session is released on the failing path too.
      if (session != nullptr) qr::TqrAbstractServerObject::SafeFree(session);
      if (r != 0) return 1;
    }
    for (auto& [n, p] : users) inMemory->AddUser(n, p);
    // Logins are checked only when at least one --user was given; with none, any session may open.
    inMemory->RequireAuthentication = !users.empty();
    settings.contractEngine = inMemory.get();
    if (com) {
      comPair = std::make_unique<ComContractPair>();
      std::string why;
      if (int32_t r = comPair->Start(inMemory.get(), comName, comServer, why); r != 0) {
        std::fprintf(stderr, "qrtool: contract-run: %d %s\n", r, why.c_str());
        return 1;
      }
      // Replaces the engine set just above, so that the script's calls pass through the transport
      // pair instead of going to the in-memory engine directly.
      settings.contractEngine = comPair->Engine();
    }
  } else {
    // Mode, address, port and timeout are all set before the transport is started below.
    transport.Mode = qr::qrtmSend;
    // A discovered server's NAME stands for its address.
    if (!shm) ResolveDiscoveredName(host, port, 3000);
    transport.ServerName = host;
    transport.Port = port;
    transport.Timeout = 5000;
    // Covers the start of the transport as well as the activation of the engine, so a failure of
    // either gives one message about the connection and status 1, and the script is not read.
    try {
      via_transport.Start();
      remote.reset(qr::create<qr::TqrRemoteServerEngine>());
      remote->SetTransport(&transport);
      remote->SetActive(true);
    } catch (const qr::EqrBaseException& e) {
      std::fprintf(stderr, "qrtool: contract-run: %s\n", ConnectFailureText(host, port, e, !shm, transport.Timeout).c_str());
      return 1;
    }
    settings.contractEngine = remote.get();
    // The counter reads the remote engine through a reference to its owner, so it may be called
    // only while that engine exists, that is, until the script has returned.
    if (countRequests) settings.requestCounter = [&remote] { return remote->RequestsSent(); };
  }
  int status = RunServerScript(file, settings);
  // Torn down users first: the remote engine before its transport is stopped, the transport pair
  // before the engine behind it. Resetting an empty pointer does nothing, so the same sequence
  // serves every kind of run.
  remote.reset();
  comPair.reset();
  inMemory.reset();
  server.reset();
  // Mirrors the branch that started the transport; the other runs never did, so they have nothing
  // to stop.
  if (!memory && !local) via_transport.Stop();
  return status;
}

}  // namespace

// cmd_net_stress.cpp
int NetStress(const Args& a);

// Offers three commands, two run by functions above and net-stress by one that is only declared
// here. The list is built once, on the first call, and the returned reference stays valid until
// the program ends.
const std::vector<Command>& RemoteCommands() {
  static const std::vector<Command> commands = {
      {"queue-pop", "push messages onto a remote session's reply queue, then pop them all",
       "qrtool queue-pop 0101:0:41 c:210300000F00000000000000726563110300000D0000000000000062 0102:0:",
       "ITEM...",
       "ITEM  ID:ERR:HEX  a plain message: ID in hex, ERR in decimal, HEX its body (may be empty)\n"
       "      c:HEX       a compound message (id 0x00FF) with that raw body: parts of\n"
       "                  id (4 bytes), size (4, header included) and error (4), then the data\n"
       "Pushes the items in order, then prints \"pop msgid=0x0321 error=0 body=HEX\" per\n"
       "message popped and \"nil\" when the queue is empty.  A compound body is split when it\n"
       "reaches the front; the split stops at a part smaller than its header or running past\n"
       "the body, and a first part with an error drops the parts after it.\n",
       QueuePop},
      {"contract-run", "a srv script run through the engine contract: in this process or on a server over TCP",
       "printf 'session S\\nS alias-add Work /mem/work\\nS alias-list\\nS open D Name Work\\nD start\\nD level\\n' | "
       "qrtool contract-run --via memory: -",
       "--via tcp://HOST:PORT|shm://NAME@PORT|memory:|local:|com:|com:NAME [--com-server SERVER] [--alias NAME=PATH]... [--user NAME=PASSWORD]... [--count-requests] [--stop-on-error] [FILE|-]",
       "--via tcp://HOST:PORT  a server (qrtool serve) through the remote engine\n"
       "      shm://NAME@PORT  the same over shared memory (qrtool serve --shm)\n"
       "      memory:          the in-memory engine in this process\n"
       "      local:           the server engine in this process, on the folders of --alias\n"
       "      com:             the in-memory engine in this process through the remote engine and a\n"
       "                       pair of object-interface transports joined in code\n"
       "      com:NAME         the same through registered transports: the server registered as\n"
       "                       --com-server SERVER, the client looking NAME up (letter case ignored)\n"
       "--alias NAME=PATH      an alias of the engine in this process (repeatable; memory:, local:, com:)\n"
       "--user NAME=PASSWORD   with --user only these users may log in (memory: and com:)\n"
       "--count-requests       every status line ends with \" requests=N\", the request frames its\n"
       "                       command sent (tcp:// and shm:// only)\n"
       "FILE                   the script (default -: standard input), in the language of qrtool srv:\n"
       "                       sessions, aliases, passwords, contexts, open, options (option-set,\n"
       "                       option-get, option-clear, option-list), timeout MS, transactions,\n"
       "                       database tables, cursors, tasks and statements (D statement ST\n"
       "                       [timeout=MS], ST prepare TEXT, ST prepare-proc NAME (a stored procedure\n"
       "                       prepared for a call), ST params MODE:TYPE[=VALUE]... (MODE in, out, inout\n"
       "                       or result; no value: Null), ST get-params MODE:TYPE... (\"ok p1=V ...\", the\n"
       "                       values of out, inout and result parameters), ST exec C [ro|rw] [reply],\n"
       "                       D exec-direct C TEXT [ro|rw]; TEXT may be @FILE); engine verbs are script\n"
       "                       errors\n"
       "--stop-on-error        stop after the first error= line\n"
       "Prints what srv prints: one status line per command, each line run as soon as it is read.\n"
       "Exit 0 when every command answered ok; 1 when one answered error= (the run goes on unless\n"
       "--stop-on-error), or when the transport cannot start; 2 for a script error (\"qrtool\n"
       "contract-run: line N: WHY\").\n",
       ContractRun},
      {"net-stress", "clients on threads run seeded operations on their own tables, checked against a model",
       "qrtool net-stress --via memory: --alias A=/mem/a --clients 2 --ops 50 --seed 1",
       "--via tcp://HOST:PORT|memory:|local: --alias A[=PATH] [--clients N] [--ops M] [--seed S] [--share-session]",
       "--via VIA          as for contract-run\n"
       "--alias A[=PATH]   the alias the tables go in (A=PATH with memory: and local:)\n"
       "--clients N        clients, each on its thread with its table NSk (1 to 64, default 8)\n"
       "--ops M            operations per client (default 5000): inserts, modifies, deletes, reads by\n"
       "                   key and by bookmark, BLOB writes and reads, batches\n"
       "--seed S           the operations' seed (default 1)\n"
       "--share-session    every client on one session; a call refused with 8455 is tried again\n"
       "Prints \"clients=N ops=N*M mismatches=0 failed=0 digest=HEX\" (\" busy=N\" before digest= with\n"
       "--share-session), the digest over the final tables in client order, the same for every VIA.\n"
       "Exit 1 on mismatches or failures, the first code on stderr.\n",
       NetStress},
  };
  return commands;
}

}  // namespace qrtool
