// Round trips over the wire beside the peer database server, on the same
// machine in the same run, both over TCP on 127.0.0.1.
//
//   bench_wire_vs_pg [--quick] [--seconds N] [--scenario NAME]... [--engine echo|memory|server]
//
// scenario=ping: a 16-byte request echoed through TqrWinsockTransport::Request
// against `qrtool serve --engine echo` in a process of its own (each client
// its own transport, session and thread), beside the peer answering a
// prepared `SELECT 1` to `pgbench -n -M prepared -c C -j C`.
// scenario=ping-shm: the same through TqrSharedMemoryTransport (serve --shm),
// beside the peer over its Unix-domain socket.  Without --scenario both run.
// One line per scenario and client count:
//   scenario=ping clients=C ours_per_s=X peer_per_s=Y ratio=R
// (ratio = ours / peer, higher is better).  The peer's cluster is made for
// the run in a temporary folder (initdb -A trust; as root through runuser
// as the postgres user), listens on a free port of 127.0.0.1 only, and is
// stopped and removed at the end.  Without the peer's programs the reason
// goes to stderr and the peer columns are left out.  The sides take turns,
// ours first, one client count after the other.  --quick (the test run)
// measures briefly and fails when an echo differs from its request or the
// peer's run fails.
//
// With --engine memory or server, `qrtool serve` runs that engine and the
// scenarios read a 100,000-row table shaped like the peer's pgbench
// accounts (wire_vs_pg_reads.h), beside the peer at scale 1:
//   scenario=point-read clients=C engine=E ...  RecordGetForKey on random
//     keys against `pgbench -n -S -M prepared -c C -j C`;
//   scenario=scan rows=100000 engine=E ...     RecordGetBatch in 64 KiB
//     batches against `COPY pgbench_accounts TO STDOUT`, rows per second.
// Only engine=server figures are meant to be judged.  --quick loads 2,000
// rows and fails when a row read is not the one asked for.
#include "foundation/qrllExceptions.h"
#include "startup/engine_startup.h"
#include "transport/media/qrtmSharedMemoryTransport.h"
#include "transport/media/qrtwWinsockTransport.h"
#include "wire_vs_pg_reads.h"
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs a shell command and answers its exit status, its output in `out`.
int RunCapture(const std::string& command, std::string& out) {
  out.clear();
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// ---- ours: qrtool serve in its own process ----

class EchoServer {
 public:
  // `engine` echo, memory (alias Bench on /mem/bench) or server (on a
  // folder of its own, alias Bench).
  bool Start(const std::string& qrtool, std::string& why, const std::string& engine = "echo") {
    dir_ = fs::temp_directory_path() / ("qr_wire_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::string ready = (dir_ / "ready").string();
    fs::create_directories(dir_ / "bench");
    const std::string alias = "Bench=" + (dir_ / "bench").string();
    Name = "bench" + std::to_string(::getpid());
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* null = std::freopen("/dev/null", "w", stdout);
      (void)null;
      // A session of its own, as the peer's server has (its control tool
      // detaches it): with the kernel's per-session scheduling groups, a
      // server left in the bench's session would share one group with the
      // clients it serves, and each reply's wake-up preempt the server.
      (void)::setsid();
      if (engine == "server")
        ::execl(qrtool.c_str(), qrtool.c_str(), "serve", "--engine", "server", "--alias", alias.c_str(), "--port", "0",
                "--ready-file", ready.c_str(), static_cast<char*>(nullptr));
      else if (engine == "echo")
        ::execl(qrtool.c_str(), qrtool.c_str(), "serve", "--engine", "echo", "--port", "0", "--shm", "--name",
                Name.c_str(), "--ready-file", ready.c_str(), static_cast<char*>(nullptr));
      else
        ::execl(qrtool.c_str(), qrtool.c_str(), "serve", "--engine", engine.c_str(), "--alias", "Bench=/mem/bench",
                "--port", "0", "--ready-file", ready.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      std::string line;
      if (FILE* f = std::fopen(ready.c_str(), "r")) {
        char buf[512] = {};
        if (std::fgets(buf, sizeof buf, f) != nullptr) line = buf;
        std::fclose(f);
      }
      unsigned port = 0;
      if (std::sscanf(line.c_str(), "serving tcp=127.0.0.1:%u ", &port) == 1) {
        Port = static_cast<uint16_t>(port);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "qrtool serve did not start (" + qrtool + ")";
    return false;
  }
  ~EchoServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  uint16_t Port = 0;
  std::string Name;  // the shared-memory server's name, on Port

 private:
  pid_t pid_ = -1;
  fs::path dir_;
};

struct OursResult {
  double PerSecond = 0;
  uint64_t Mismatches = 0, Errors = 0;
};

void KeepEcho(uint32_t, int32_t code, const void* data, uint32_t length, void* cookie) {
  auto* r = static_cast<std::pair<int32_t, std::string>*>(cookie);
  r->first = code;
  r->second.assign(static_cast<const char*>(data), data != nullptr ? length : 0);
}

template <class Transport>
OursResult RunOurs(const std::string& server, uint16_t port, int clients, double seconds) {
  std::atomic<uint64_t> done{0}, mismatches{0}, errors{0};
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      Transport t;
      t.Mode = qr::qrtmSend;
      t.ServerName = server;
      t.Port = port;
      uint32_t version = 0, session = 0;
      try {
        t.Start();
      } catch (const qr::EqrBaseException&) {
        errors.fetch_add(1);
        ready.fetch_add(1);
        return;
      }
      if (t.Login(0, "alice", "pw", 0, 20705, version, session) != 0) errors.fetch_add(1);
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      char body[17];  // 16 bytes sent, and the formatter's terminator
      std::pair<int32_t, std::string> reply;
      uint64_t n = 0;
      for (uint64_t i = 0; !stop.load(); ++i) {
        std::snprintf(body, sizeof body, "%02u:%013llu", static_cast<unsigned>(c) % 100,
                      static_cast<unsigned long long>(i % 10000000000000ull));
        t.Request(0, session, 0, 0x1234, 0, body, 16, KeepEcho, &reply);
        if (reply.first != 0) {
          errors.fetch_add(1);
          break;
        }
        if (reply.second.size() != 16 || std::memcmp(reply.second.data(), body, 16) != 0) mismatches.fetch_add(1);
        ++n;
      }
      done.fetch_add(n);
      t.CloseSession(0, session, 1000);
      t.Stop();
    });
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto start = std::chrono::steady_clock::now();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {static_cast<double>(done.load()) / elapsed, mismatches.load(), errors.load()};
}

// ---- the peer: a cluster of its own for the run ----

class PeerCluster {
 public:
  bool Start(std::string& why) {
    bin_ = "/usr/lib/postgresql/15/bin";
    for (const char* tool : {"initdb", "pg_ctl", "pgbench"})
      if (!fs::exists(bin_ / tool)) {
        why = "the peer is not installed (" + (bin_ / tool).string() + " is missing; scripts/setup installs it)";
        return false;
      }
    bool root = ::geteuid() == 0;
    if (root) {
      std::string out;
      if (RunCapture("id -u postgres", out) != 0) {
        why = "running as root, but there is no postgres user to run the peer as";
        return false;
      }
    }
    char pattern[] = "/tmp/qr_pg_bench_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      why = "cannot make a temporary folder";
      return false;
    }
    dir_ = pattern;
    as_ = root ? "runuser -u postgres -- " : "";
    std::string out;
    if (root) (void)RunCapture("chown postgres " + dir_.string(), out);
    std::string data = (dir_ / "data").string();
    if (RunCapture(as_ + (bin_ / "initdb").string() + " -A trust -U postgres -D " + data, out) != 0) {
      why = "initdb failed: " + out;
      return false;
    }
    Port = FreePort();
    std::string options = "-p " + std::to_string(Port) + " -k " + dir_.string() +
                          " -c listen_addresses=127.0.0.1 -c max_connections=32";
    if (RunCapture(as_ + (bin_ / "pg_ctl").string() + " -D " + data + " -l " + (dir_ / "log").string() + " -w -o '" +
                       options + "' start",
                   out) != 0) {
      why = "the peer did not start: " + out;
      return false;
    }
    started_ = true;
    script_ = (dir_ / "select1.sql").string();
    if (FILE* f = std::fopen(script_.c_str(), "w")) {
      std::fputs("SELECT 1;\n", f);
      std::fclose(f);
    }
    (void)RunCapture("chmod a+rx " + dir_.string() + " && chmod a+r " + script_, out);
    return true;
  }
  ~PeerCluster() {
    std::string out;
    if (started_) (void)RunCapture(as_ + (bin_ / "pg_ctl").string() + " -D " + (dir_ / "data").string() + " -m fast -w stop", out);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // Runs `cmd` for `secs` seconds and reads its transactions per second.  A
  // loaded machine can spend a short window opening the clients' sessions:
  // a run that processed nothing is repeated with a longer window, so a
  // figure always comes from transactions that were really made.
  double Tps(const std::string& cmd, int secs, const char* what, std::string& why) {
    std::string out;
    for (int window = secs; window <= secs * 8; window *= 2) {
      if (RunCapture(cmd + " -T " + std::to_string(window), out) != 0) {
        why = std::string(what) + " failed: " + out;
        return -1;
      }
      size_t at = out.find("tps = ");
      if (at != std::string::npos) return std::strtod(out.c_str() + at + 6, nullptr);
    }
    why = std::string(what) + " printed no tps: " + out;
    return -1;
  }
  // Transactions per second, or a negative figure when the run failed.
  // Over TCP on 127.0.0.1, or with `unixSocket` over the cluster's socket.
  double Run(int clients, double seconds, bool unixSocket, std::string& why) {
    int secs = std::max(1, static_cast<int>(seconds + 0.5));
    std::string cmd = as_ + (bin_ / "pgbench").string() + " -n -M prepared -c " + std::to_string(clients) + " -j " +
                      std::to_string(clients) + " -h " + (unixSocket ? dir_.string() : std::string("127.0.0.1")) + " -p " +
                      std::to_string(Port) + " -U postgres -f " + script_ + " postgres";
    return Tps(cmd, secs, "pgbench", why);
  }
  // pgbench's tables at `scale` (100,000 accounts per unit).
  bool Init(int scale, std::string& why) {
    std::string out;
    if (RunCapture(as_ + (bin_ / "pgbench").string() + " -i -q -s " + std::to_string(scale) + " -h 127.0.0.1 -p " +
                       std::to_string(Port) + " -U postgres postgres",
                   out) != 0) {
      why = "pgbench -i failed: " + out;
      return false;
    }
    return true;
  }
  // Select-only transactions (one point read of an account each) per second.
  double RunPointReads(int clients, double seconds, std::string& why) {
    int secs = std::max(1, static_cast<int>(seconds + 0.5));
    std::string cmd = as_ + (bin_ / "pgbench").string() + " -n -S -M prepared -c " + std::to_string(clients) +
                      " -j " + std::to_string(clients) + " -h 127.0.0.1 -p " +
                      std::to_string(Port) + " -U postgres postgres";
    return Tps(cmd, secs, "pgbench -S", why);
  }
  // Rows per second of `COPY pgbench_accounts TO STDOUT`, repeated in one
  // session for about `seconds`; `rows` is what one copy must print.
  double RunCopy(double seconds, int64_t rows, std::string& why) {
    std::string out;
    const std::string psql = as_ + (bin_ / "psql").string() + " -X -q -h 127.0.0.1 -p " + std::to_string(Port) +
                             " -U postgres -d postgres";
    if (RunCapture(psql + " -c 'COPY pgbench_accounts TO STDOUT' | wc -l", out) != 0 ||
        std::strtoll(out.c_str(), nullptr, 10) != rows) {
      why = "COPY did not print " + std::to_string(rows) + " rows: " + out;
      return -1;
    }
    int passes = 1;
    for (;;) {
      std::string cmd = psql;
      for (int i = 0; i < passes; ++i) cmd += " -c 'COPY pgbench_accounts TO STDOUT'";
      auto start = std::chrono::steady_clock::now();
      if (RunCapture(cmd + " >/dev/null", out) != 0) {
        why = "COPY failed: " + out;
        return -1;
      }
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (elapsed >= seconds || passes >= 4096) return static_cast<double>(rows) * passes / elapsed;
      passes *= 2;
    }
  }
  uint16_t Port = 0;

 private:
  fs::path bin_, dir_;
  std::string as_, script_;
  bool started_ = false;
};

int Usage() {
  std::fprintf(stderr,
               "usage: bench_wire_vs_pg [--quick] [--seconds N] [--scenario ping|ping-shm|point-read|scan]... "
               "[--engine echo|memory|server]\n");
  return 2;
}

// The point-read and scan scenarios against a served memory or server
// engine (ping needs the echo engine).
int RunReads(const std::string& engine, const std::vector<std::string>& scenarios, bool quick, double seconds) {
  auto wanted = [&](const char* s) {
    return scenarios.empty() || std::find(scenarios.begin(), scenarios.end(), s) != scenarios.end();
  };
  qr::EngineStartup startup{qr::Subsystem::Dictionary};
  qr::qrStartTimeoutHandling();
  const int32_t rows = quick ? 2000 : 100000;
  const char* qrtool = std::getenv("QR_QRTOOL");
  EchoServer ours;
  std::string why;
  if (!ours.Start(qrtool != nullptr ? qrtool : QR_QRTOOL_PATH, why, engine)) {
    std::fprintf(stderr, "bench_wire_vs_pg: %s\n", why.c_str());
    return 1;
  }
  wire_reads::Target target;
  target.Port = ours.Port;
  // A served engine is reached through its aliases only.
  target.AliasType = "Name";
  target.Alias = "Bench";
  {
    wire_reads::Client loader;
    if (!loader.Open(target, true, why) || !loader.Load(rows, why)) {
      std::fprintf(stderr, "bench_wire_vs_pg: %s\n", why.c_str());
      return 1;
    }
  }
  PeerCluster peer;
  bool havePeer = peer.Start(why) && peer.Init(1, why);
  if (!havePeer) std::fprintf(stderr, "bench_wire_vs_pg: no peer column: %s\n", why.c_str());
  int status = 0;
  auto line = [&](std::string text, const wire_reads::Result& o, double p) {
    text += " engine=" + engine + " ours_per_s=" + std::to_string(static_cast<long long>(o.PerSecond));
    if (havePeer && p >= 0) {
      char ratio[32];
      std::snprintf(ratio, sizeof ratio, "%.2f", p > 0 ? o.PerSecond / p : 0.0);
      text += " peer_per_s=" + std::to_string(static_cast<long long>(p)) + " ratio=" + ratio;
    } else if (havePeer) {
      std::fprintf(stderr, "bench_wire_vs_pg: %s\n", why.c_str());
      status = 1;
    }
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    if (o.Mismatches != 0 || o.Errors != 0) {
      std::fprintf(stderr, "bench_wire_vs_pg: %s: %llu wrong rows, %llu failures (first code %d)\n", text.c_str(),
                   static_cast<unsigned long long>(o.Mismatches), static_cast<unsigned long long>(o.Errors),
                   o.FirstError);
      status = 1;
    }
  };
  if (wanted("point-read"))
    for (int clients : {1, 8}) {
      wire_reads::Result o = wire_reads::RunPointReads(target, clients, seconds, rows);
      double p = havePeer ? peer.RunPointReads(clients, seconds, why) : -1;
      line("scenario=point-read clients=" + std::to_string(clients), o, p);
    }
  if (wanted("scan")) {
    wire_reads::Result o = wire_reads::RunScans(target, seconds, rows);
    double p = havePeer ? peer.RunCopy(seconds, 100000, why) : -1;
    line("scenario=scan rows=" + std::to_string(rows), o, p);
  }
  qr::qrStopTimeoutHandling();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  double seconds = 5;
  std::string engine = "echo";
  std::vector<std::string> scenarios;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
      if (seconds <= 0 || seconds > 3600) return Usage();
    } else if (a == "--scenario" && i + 1 < argc) {
      scenarios.push_back(argv[++i]);
    } else if (a == "--engine" && i + 1 < argc) {
      engine = argv[++i];
    } else {
      return Usage();
    }
  }
  for (const std::string& s : scenarios)
    if (s != "ping" && s != "ping-shm" && s != "point-read" && s != "scan") {
      std::fprintf(stderr, "bench_wire_vs_pg: unknown scenario \"%s\" (ping, ping-shm, point-read, scan)\n", s.c_str());
      return 2;
    }
  if (engine != "echo" && engine != "memory" && engine != "server") return Usage();
  for (const std::string& s : scenarios)
    if ((engine == "echo") != (s == "ping" || s == "ping-shm")) {
      std::fprintf(stderr, "bench_wire_vs_pg: scenario %s needs %s\n", s.c_str(),
                   engine == "echo" ? "--engine memory or server" : "--engine echo");
      return 2;
    }
  if (scenarios.empty() && engine == "echo") scenarios = {"ping", "ping-shm"};
  if (quick) seconds = 0.5;
  if (engine != "echo") return RunReads(engine, scenarios, quick, seconds);
  const char* qrtool = std::getenv("QR_QRTOOL");
  EchoServer ours;
  std::string why;
  if (!ours.Start(qrtool != nullptr ? qrtool : QR_QRTOOL_PATH, why)) {
    std::fprintf(stderr, "bench_wire_vs_pg: %s\n", why.c_str());
    return 1;
  }
  PeerCluster peer;
  bool havePeer = peer.Start(why);
  if (!havePeer) std::fprintf(stderr, "bench_wire_vs_pg: no peer column: %s\n", why.c_str());
  int status = 0;
  for (const std::string& scenario : scenarios) {
    for (int clients : {1, 8}) {
      const bool shm = scenario == "ping-shm";
      OursResult o = shm ? RunOurs<qr::TqrSharedMemoryTransport>(ours.Name, ours.Port, clients, seconds)
                         : RunOurs<qr::TqrWinsockTransport>("127.0.0.1", ours.Port, clients, seconds);
      std::string line = "scenario=" + scenario + " clients=" + std::to_string(clients) + " ours_per_s=" +
                         std::to_string(static_cast<long long>(o.PerSecond));
      if (havePeer) {
        double p = peer.Run(clients, seconds, shm, why);
        if (p < 0) {
          std::fprintf(stderr, "bench_wire_vs_pg: %s\n", why.c_str());
          status = 1;
        } else {
          char ratio[32];
          std::snprintf(ratio, sizeof ratio, "%.2f", p > 0 ? o.PerSecond / p : 0.0);
          line += " peer_per_s=" + std::to_string(static_cast<long long>(p)) + " ratio=" + ratio;
        }
      }
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      if (o.Mismatches != 0 || o.Errors != 0) {
        std::fprintf(stderr, "bench_wire_vs_pg: %s clients=%d: %llu echoes differed, %llu requests failed\n",
                     scenario.c_str(), clients,
                     static_cast<unsigned long long>(o.Mismatches), static_cast<unsigned long long>(o.Errors));
        status = 1;
      }
    }
  }
  return status;
}
