// srv-stress, srv-check: sessions on threads changing two tables through
// server cursors, with a log of every commit written durably before it is
// asked for and after it was acknowledged; and the check of a folder
// against such a log.
//
// Each session of a run has the number seed * 64 + its index and owns the
// keys from that number times 10,000,000 on (runs of other seeds can share
// a folder and a log), so the
// commits of different sessions commute: a folder is right when, for every
// session, its records are those of its acknowledged commits, plus or minus
// the one commit it had in flight.
//
// Log lines: "B S N OPS" before commit N of session S (OPS: ";"-separated
// "I T KEY VAL", "M T KEY VAL" or "D T KEY", T 0 or 1), "A S N" after it was
// acknowledged, "F S N" after it failed.
#include "contract/cursor_contract.h"
#include "contract/qrsrTimeoutHandling.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "qrtool.h"
#include "record_text.h"
#include "server/qrsrServerEngine.h"
#include "srv_script.h"
#include "startup/engine_startup.h"
#include "table_index_commands.h"
#include "table_support.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace qrtool {
namespace {

// Dividing a key by this gives back the session that owns it: seed 1, session 0 is number 64, its
// first key is 640000001, and 640000001 / 10000000 is 64. SrvCheck sorts the rows of a folder by
// that division.
constexpr int64_t kKeySpace = 10000000;
const char* const kTables[2] = {"StressA", "StressB"};

// The durable log: each line written and synced before the call returns.
class StressLog {
 public:
  // An empty path means a run without a log: fd_ stays -1 and Line returns at once. O_APPEND keeps
  // what earlier runs wrote, so several runs can add to one log.
  explicit StressLog(const std::string& path) {
    if (!path.empty()) fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  ~StressLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Tells a log that was not asked for, which is fine, from one that was asked for and could not
  // be opened.
  bool Ok(const std::string& path) const { return path.empty() || fd_ >= 0; }
  void Line(const std::string& line) {
    if (fd_ < 0) return;
    // Held over both the write and the sync, so that a line written in several pieces is not mixed
    // with the line of another session's thread.
    std::lock_guard<std::mutex> g(lock_);
    const std::string text = line + "\n";
    size_t done = 0;
    // A write may take only part of the text, so the loop goes on from the first byte not yet
    // written.
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) throw qr::EConvertError("the log cannot be written");
      done += static_cast<size_t>(n);
    }
    // Throwing here keeps a session from asking for a commit whose B line may not be on disk. The
    // exception ends up as the result text of StressWorker::Run.
    if (::fdatasync(fd_) != 0) throw qr::EConvertError("the log cannot be synced");
  }

 private:
  int fd_ = -1;
  std::mutex lock_;
};

struct Op {
  char kind;  // I, M, D
  int table;
  int64_t key;
  int64_t value;
};

// The text SrvCheck parses again, so both must change together. An insert of 5 and a delete give
// "I 0 640000001 5;D 1 640000002".
std::string OpsText(const std::vector<Op>& ops) {
  std::string s;
  for (const Op& o : ops) {
    if (!s.empty()) s += ";";
    s += std::string(1, o.kind) + " " + std::to_string(o.table) + " " + std::to_string(o.key);
    if (o.kind != 'D') s += " " + std::to_string(o.value);
  }
  return s;
}

// Shared by the threads of all workers, hence atomic; SrvStress reads the totals after it has
// joined the threads.
struct Counters {
  std::atomic<int64_t> commits{0}, rollbacks{0}, lockfails{0}, deadlocks{0};
};

// The share check's refusal (`qrErrFileLocked` (10245)) and a modify's
// (`qrErrRecordLockFailed` (10258)) are lock waits that ran
// out like the others.
bool Retryable(int32_t r) {
  return r == qr::qrErrFileLocked || r == qr::qrErrRecordLocked || r == qr::qrErrRecordLockFailed || r == qr::qrErrLockTimeout || r == qr::qrErrConflictingLock ||
         r == qr::qrErrDeadlock;
}

// One session's work.
class StressWorker {
 public:
  // The number decides which keys the session owns and names it in the log, while the seed only
  // drives its random choices. The log and the counters are held by reference and must outlive the
  // worker.
  StressWorker(qr::TqrServerEngine* engine, const std::string& dir, int64_t number, uint64_t seed, int ops, StressLog& log,
         Counters& counters)
      : engine_(engine), dir_(dir), number_(number), rng_(seed), ops_(ops), log_(log), counters_(counters) {}

  // Empty when all went well, else what failed.
  std::string Run() {
    qr::qrSetThreadTimeout(0, true);
    std::string why;
    try {
      why = Work();
    } catch (const std::exception& e) {
      why = e.what();
    }
    // Stands after the try block so that it also runs when Work failed or threw. The cursors go
    // before the session under which they were opened.
    for (auto*& c : cursors_) qr::TqrAbstractServerObject::SafeFree(c);
    if (session_) qr::TqrAbstractServerObject::SafeFree(session_);
    return why;
  }

 private:
  // Opens the session, the database and both cursors, then makes random groups of changes until
  // enough records have changed. Each group is retried until it commits or meets an error that is
  // not a lock refusal. The session's key range must hold no rows at the start, because model_
  // starts empty and next_ at 0.
  std::string Work() {
    qr::TqrAbstractSession* s = nullptr;
    if (int32_t r = engine_->SessionOpen(s, "", "", "", 400)) return "session: " + std::to_string(r);
    // Kept in the member at once, so that Run frees the session even when a later open fails.
    session_ = s;
    qr::TqrAbstractDatabase* d = nullptr;
    if (int32_t r = s->DatabaseOpen(d, "Path", dir_, nullptr, qr::omReadWrite, qr::smShared, 400))
      return "open: " + std::to_string(r);
    database_ = d;
    for (int t = 0; t < 2; ++t) {
      if (int32_t r = d->CursorOpen(cursors_[t], kTables[t], "", qr::omReadWrite, qr::smShared, 400, false))
        return "cursor: " + std::to_string(r);
      if (int32_t r = cursors_[t]->SwitchToIndex("ById", 0, false)) return "index: " + std::to_string(r);
    }
    // The descriptor of the first table serves both, which holds because PrepareTables builds them
    // with the same fields.
    fields_ = cursors_[0]->GetDictionary()->GetFieldsDescriptor();
    record_.assign(static_cast<size_t>(fields_->GetRecordLength()), 0);
    int64_t seq = 0;
    // Counts record changes, not commits, and a group is not cut short: with ops_ 20 and 19 done,
    // a group of three ends the run at 22.
    for (int done = 0; done < ops_;) {
      const bool explicitTx = rng_() % 2 == 0;
      // An implicit transaction covers one operation, so a group of two or three needs an explicit
      // one.
      const int count = explicitTx ? 1 + static_cast<int>(rng_() % 3) : 1;
      std::vector<Op> ops;
      // The keys this group already uses. model_ changes only after the commit, so without this
      // set a group could delete a key and then try to modify it.
      std::set<std::pair<int, int64_t>> touched;
      for (int i = 0; i < count; ++i) {
        Op o;
        o.table = static_cast<int>(rng_() % 2);
        o.value = static_cast<int64_t>(rng_() % 1000000);
        auto& keys = model_[o.table];
        // With keys at hand, 0..49 inserts, 50..79 modifies and 80..99 deletes; a table where the
        // session has no keys gets an insert whatever was drawn.
        const unsigned pick = static_cast<unsigned>(rng_() % 100);
        if (keys.empty() || pick < 50) {
          o.kind = 'I';
          // next_ is shared by both tables and never goes back, so a key is not used twice, not
          // even after its row was deleted.
          o.key = number_ * kKeySpace + (++next_);
        } else {
          auto it = keys.begin();
          std::advance(it, static_cast<long>(rng_() % keys.size()));
          o.key = it->first;
          // Drops this change instead of drawing again, so the group may come out smaller than
          // count.
          if (touched.count({o.table, o.key})) continue;
          o.kind = pick < 80 ? 'M' : 'D';
        }
        touched.insert({o.table, o.key});
        ops.push_back(o);
      }
      if (ops.empty()) continue;
      ++seq;
      std::string id = std::to_string(number_) + " " + std::to_string(seq);
      // Each attempt repeats the same operations under a new commit number. A refused commit reads
      // "B 64 1 ...", "F 64 1", then "B 64 2 ...", "A 64 2" when the retry succeeds.
      for (int attempt = 0;; ++attempt) {
        int32_t r = explicitTx ? database_->TransactionStart(false, false) : 0;
        // Whether this attempt wrote its B line. An explicit transaction refused before its commit
        // has none, so it gets no F line either and its number is just missing from the log.
        bool logged = false;
        for (size_t i = 0; r == 0 && i < ops.size(); ++i) {
          // An implicit transaction commits inside its one operation.
          if (!explicitTx) {
            log_.Line("B " + id + " " + OpsText(ops));
            logged = true;
          }
          r = Apply(ops[i]);
        }
        if (r == 0 && explicitTx) {
          // Written after the operations succeeded but before the commit is asked for. If the
          // process dies in between or during the commit, the log still says what may be in the
          // folder.
          log_.Line("B " + id + " " + OpsText(ops));
          logged = true;
          r = database_->TransactionCommit();
        }
        if (r == 0) {
          log_.Line("A " + id);
          // Only now does the model take the changes over; a failed attempt leaves it as it was,
          // so the retry starts from the same state.
          for (const Op& o : ops) {
            if (o.kind == 'D') model_[o.table].erase(o.key);
            else model_[o.table][o.key] = o.value;
          }
          ++counters_.commits;
          break;
        }
        // The result is dropped because r, the error that caused the rollback, decides what
        // happens next.
        if (explicitTx) (void)database_->TransactionRollback();
        if (logged) log_.Line("F " + id);
        ++counters_.rollbacks;
        // Deadlocks are tested first because Retryable accepts them too; this way lockfails leaves
        // them out. Both are also part of rollbacks.
        if (r == qr::qrErrDeadlock) ++counters_.deadlocks;
        else if (Retryable(r)) ++counters_.lockfails;
        else return "operation " + OpsText(ops) + ": error " + std::to_string(r) + " " +
                    qr::EqrBaseException(r).GetErrorText();
        if (attempt > 200) return "no progress after 200 attempts";
        ++seq;
        std::this_thread::sleep_for(Backoff(attempt));
        id = std::to_string(number_) + " " + std::to_string(seq);
      }
      // Reached only after a commit, so refused attempts do not count towards the operations asked
      // for.
      done += static_cast<int>(ops.size());
    }
    return {};
  }

  // Sessions refused together must not retry together: the wait before a
  // retry grows with the attempts (1 ms doubling up to 64 ms) and is drawn
  // at random below that bound, so colliding sessions spread apart.
  std::chrono::microseconds Backoff(int attempt) {
    // Attempt 0 gives 1000 microseconds, attempt 3 gives 8000, and from attempt 6 on it stays at
    // 64000. With the added 100 the wait for attempt 3 is 100 to 8099 microseconds. The draw comes
    // from the same generator as the operations, so a retry also changes what the session does
    // later, even with the same seed.
    const int64_t bound = int64_t{1000} << std::min(attempt, 6);
    return std::chrono::microseconds(static_cast<int64_t>(rng_() % static_cast<uint64_t>(bound)) + 100);
  }

  // Builds the search key in record_, then reads the found row over it. On success record_ holds
  // the current row, which Apply relies on for a modify.
  int32_t Find(qr::TqrAbstractCursor* c, int64_t key) {
    fields_->InitRecord(record_.data());
    fields_->SetFieldFromVariant(record_.data(), 0, qr::Variant(key));
    if (int32_t r = c->SetToKey(qr::TqrSearchKeyAction::skaEqualFirst, 0, 0, false, record_.data())) return r;
    return c->RecordGetNext(qr::qrltNoLock, record_.data());
  }

  // Answers 0 or the engine's error code, which Work uses to choose between retry and stop.
  int32_t Apply(const Op& o) {
    qr::TqrAbstractCursor* c = cursors_[o.table];
    if (o.kind == 'I') {
      // record_ still holds the row of an earlier operation, so it is reset before the new fields
      // are set.
      fields_->InitRecord(record_.data());
      fields_->SetFieldFromVariant(record_.data(), 0, qr::Variant(o.key));
      // Val is an Int32 field; the drawn values stay below 1000000, so the cast loses nothing.
      fields_->SetFieldFromVariant(record_.data(), 1, qr::Variant(static_cast<int32_t>(o.value)));
      return c->RecordInsert(qr::qrltNoLock, record_.data());
    }
    if (int32_t r = Find(c, o.key)) return r;
    if (o.kind == 'D') return c->RecordDelete(nullptr);
    // Changes only Val in the row Find has just read; Id stays as stored.
    fields_->SetFieldFromVariant(record_.data(), 1, qr::Variant(static_cast<int32_t>(o.value)));
    return c->RecordModify(record_.data(), true);
  }

  qr::TqrServerEngine* engine_;
  std::string dir_;
  int64_t number_;
  std::mt19937_64 rng_;
  int ops_;
  StressLog& log_;
  Counters& counters_;
  qr::TqrAbstractSession* session_ = nullptr;
  qr::TqrAbstractDatabase* database_ = nullptr;
  qr::TqrAbstractCursor* cursors_[2] = {nullptr, nullptr};
  qr::TqrFieldsDescriptor* fields_ = nullptr;
  // One buffer for search keys, rows read and rows written; each use overwrites the one before.
  std::vector<uint8_t> record_;
  // What the session's committed changes have left in each table. Modifies and deletes pick their
  // keys here, so they aim at rows that exist as long as no other session touches them.
  std::map<int64_t, int64_t> model_[2];
  int64_t next_ = 0;
};

// The records of both tables: key -> value per table, with the digest.
struct FolderState {
  std::map<int64_t, int64_t> rows[2];
  uint64_t records = 0;
  uint64_t digest = 0;
};

// Reads the table files directly and not through a server engine; both callers have stopped and
// freed their engine before they call it.
FolderState ReadFolder(const std::string& dir) {
  FolderState s;
  qr::TqrRecordDigest both;
  for (int t = 0; t < 2; ++t) {
    const std::string path = dir + "/" + kTables[t] + ".qr1";
    // A run killed before it made its tables left none: they hold nothing.
    if (::access(path.c_str(), F_OK) != 0) {
      // A missing table counts as a digest of eight zero bytes, so the folder's digest is always
      // made from two entries.
      uint8_t none[8] = {};
      both.Add(t, none, sizeof none);
      continue;
    }
    OpenTable table(path);
    table.Open(nullptr);
    qr::qrOwned<qr::TqrTableTransaction> tr = table.table->StartTransaction();
    const qr::TqrRecordDigest d = qr::qrTableDigest(*table.table, tr.get());
    qr::TqrFieldsDescriptor& fields = *table.table->Dictionary().GetFieldsDescriptor();
    std::vector<uint8_t> record(table.table->Records().GetRecordLength());
    // The reference is both input and output: 0 starts before the first record, and 0 coming back
    // means there are no more.
    for (int64_t ref = 0;;) {
      table.table->Records().GetNextRecord(tr.get(), ref, ref, record.data());
      if (ref == 0) break;
      qr::Variant k, v;
      fields.GetFieldAsVariant(record.data(), 0, k);
      fields.GetFieldAsVariant(record.data(), 1, v);
      s.rows[t][k.AsInt64()] = v.AsInt64();
    }
    tr->Rollback();
    s.records += d.Count();
    uint8_t value[8];
    // A fixed byte order makes the folder's digest the same on every machine.
    qr::qrPutLE64(value, d.Value());
    both.Add(t, value, sizeof value);
  }
  s.digest = both.Value();
  return s;
}

// Makes the tables before the threads start, so that the sessions do not compete to build them.
// Tables already there are kept, which lets runs share a folder.
void PrepareTables(qr::TqrServerEngine* engine, const std::string& dir) {
  qr::TqrAbstractSession* s = nullptr;
  qr::qrCheckErrorCode(engine->SessionOpen(s, "", "", "", 10000));
  qr::TqrAbstractDatabase* d = nullptr;
  int32_t r = s->DatabaseOpen(d, "Path", dir, nullptr, qr::omReadWrite, qr::smShared, 10000);
  // The first error ends the loop and stays in r, to be raised after the session was freed.
  for (int t = 0; r == 0 && t < 2; ++t) {
    bool exists = false;
    r = d->TableExists(kTables[t], "", exists, false);
    if (r == 0 && !exists) {
      qr::qrOwned<qr::TqrServerDataDict> dict(qr::qrNewItem<qr::TqrServerDataDict>());
      // The order matters: Id must be field 0 and Val field 1, since the worker and ReadFolder
      // address them by position.
      AddSchemaFields(*dict->GetFieldsDescriptor(), {"Id:Int64", "Val:Int32"});
      // The worker switches its cursors to this index by its name, ById.
      AddIndexSpecs(*dict, {"ById:Id:unique"});
      r = d->TableBuild(false, kTables[t], "", dict.get(), qr::tsPersistent, false);
    }
  }
  // Freed before the check below, which throws on an error and would otherwise leave the session
  // open.
  qr::TqrAbstractServerObject::SafeFree(s);
  qr::qrCheckErrorCode(r);
}

int SrvStress(const Args& a) {
  Options o;
  int status = 0;
  if (!ParseOptions("srv-stress", a, {"--sessions", "--ops", "--seed", "--log"}, o, status)) return status;
  if (o.positional.size() != 1) return Usage("srv-stress");
  long long sessions = 4, ops = 100, seed = 1;
  if (const std::string* p = o.Find("--sessions"); p && !ParseIntIn(*p, 1, 64, sessions))
    return BadArgument("srv-stress", "--sessions " + Quoted(*p) + " is not 1..64");
  if (const std::string* p = o.Find("--ops"); p && !ParseIntIn(*p, 1, 10000000, ops))
    return BadArgument("srv-stress", "--ops " + Quoted(*p) + " is not 1..10000000");
  if (const std::string* p = o.Find("--seed"); p && !ParseIntIn(*p, 0, 1000000, seed))
    return BadArgument("srv-stress", "--seed " + Quoted(*p) + " is not 0..1000000");
  const std::string logPath = o.Find("--log") ? *o.Find("--log") : "";
  StressLog log(logPath);
  if (!log.Ok(logPath)) return Failure(Escape(logPath), "cannot be opened");
  TableClasses classes;
  const std::string dir = o.positional[0];
  Counters counters;
  // Sized before the threads start and never resized; each thread writes only its own element, so
  // no lock is needed.
  std::vector<std::string> faults(static_cast<size_t>(sessions));
  {
    qr::TqrServerEngine* engine = qr::create<qr::TqrServerEngine>(nullptr);
    engine->SetName("ServerEngine");
    engine->ChangeState(qr::qrcsStarted);
    try {
      PrepareTables(engine, dir);
    } catch (...) {
      // Takes the error code from the exception being handled, so it must be called inside the
      // catch block.
      const int32_t r = qr::qrConvertException();
      qr::free(engine);
      return Failure("srv-stress", "the tables cannot be made: " + qr::EqrBaseException(r).Message());
    }
    std::vector<std::thread> threads;
    for (long long i = 0; i < sessions; ++i)
      threads.emplace_back([&, i] {
        // At most 64 sessions keep the numbers of different seeds apart: seed 1 has 64..127, seed
        // 2 starts at 128.
        StressWorker w(engine, dir, seed * 64 + i, static_cast<uint64_t>(seed) * 1000003u + static_cast<uint64_t>(i),
                 static_cast<int>(ops), log, counters);
        faults[static_cast<size_t>(i)] = w.Run();
      });
    // The workers use the engine up to the end of Run, so it may stop only after all of them have
    // returned; their faults can be read from here on too.
    for (auto& t : threads) t.join();
    engine->ChangeState(qr::qrcsInactive);
    qr::free(engine);
  }
  for (size_t i = 0; i < faults.size(); ++i)
    if (!faults[i].empty()) return Failure("srv-stress", "session " + std::to_string(i) + ": " + faults[i]);
  const FolderState s = ReadFolder(dir);
  std::printf("ok records=%" PRIu64 " digest=%s commits=%" PRId64 " rollbacks=%" PRId64 " lockfails=%" PRId64
              " deadlocks=%" PRId64 "\n",
              s.records, Hex64(s.digest).c_str(), counters.commits.load(), counters.rollbacks.load(),
              counters.lockfails.load(), counters.deadlocks.load());
  return 0;
}

struct Commit {
  std::vector<Op> ops;
  char state = 'B';  // B in flight, A acknowledged, F failed
};

// Replays the logged commits of each session into a model and compares it with the session's rows
// in the folder. The log is read first, then the engine opens the folder once, and only then are
// the rows read.
int SrvCheck(const Args& a) {
  Options o;
  int status = 0;
  if (!ParseOptions("srv-check", a, {"--log"}, o, status)) return status;
  if (o.positional.size() != 1 || !o.Find("--log")) return Usage("srv-check");
  std::vector<uint8_t> bytes;
  if (!ReadInputFile(*o.Find("--log"), bytes)) return 1;
  // Session number, then commit number, then the commit. The map's order replays each session's
  // commits by number, however the sessions' lines are mixed in the log.
  std::map<int64_t, std::map<int64_t, Commit>> sessions;
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::string line;
  int64_t acknowledged = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream l(line);
    char kind;
    int64_t s, n;
    // A line cut by the kill is the end of the log.
    if (!(l >> kind >> s >> n)) break;
    Commit& c = sessions[s][n];
    if (kind == 'B') {
      std::string rest;
      std::getline(l, rest);
      std::istringstream ops(rest);
      std::string item;
      while (std::getline(ops, item, ';')) {
        std::istringstream f(item);
        // Zeroed, so a delete, which has no value in the log, gets 0. The table number is used
        // later as an index into two maps and must be 0 or 1.
        Op op{};
        f >> op.kind >> op.table >> op.key;
        if (op.kind != 'D') f >> op.value;
        c.ops.push_back(op);
      }
    } else if (kind == 'A') {
      c.state = 'A';
      ++acknowledged;
    } else if (kind == 'F') {
      c.state = 'F';
    }
  }
  TableClasses classes;
  {
    // Opening the folder through the engine recovers what a crash left.
    qr::TqrServerEngine* engine = qr::create<qr::TqrServerEngine>(nullptr);
    engine->SetName("ServerEngine");
    engine->ChangeState(qr::qrcsStarted);
    qr::TqrAbstractSession* s = nullptr;
    qr::TqrAbstractDatabase* d = nullptr;
    int32_t r = engine->SessionOpen(s, "", "", "", 10000);
    if (r == 0) r = s->DatabaseOpen(d, "Path", o.positional[0], nullptr, qr::omReadWrite, qr::smShared, 10000);
    // Freed and the engine stopped on failure as well; r is looked at only afterwards.
    if (s) qr::TqrAbstractServerObject::SafeFree(s);
    engine->ChangeState(qr::qrcsInactive);
    qr::free(engine);
    if (r != 0) return Failure("srv-check", "the folder cannot be opened: " + qr::EqrBaseException(r).Message());
  }
  const FolderState state = ReadFolder(o.positional[0]);
  // Takes sessions from the rows as well as from the log, so rows whose session is not in the log
  // are compared with an empty model and reported.
  std::set<int64_t> seen;
  for (int t = 0; t < 2; ++t)
    for (auto& [key, value] : state.rows[t]) seen.insert(key / kKeySpace);
  for (auto& [s, commits] : sessions) seen.insert(s);
  for (int64_t s : seen) {
    std::map<int64_t, int64_t> model[2];
    const std::vector<Op>* inFlight = nullptr;
    for (auto& [n, c] : sessions[s]) {
      if (c.state == 'A') {
        // A session starts a commit only after the one before was answered, so an unanswered
        // commit can only be its last. An acknowledged one after it means the log does not fit
        // such a run.
        if (inFlight) {
          std::printf("session %" PRId64 ": commit %" PRId64 " acknowledged after one in flight\n", s, n);
          return 1;
        }
        for (const Op& op : c.ops) {
          if (op.kind == 'D') model[op.table].erase(op.key);
          else model[op.table][op.key] = op.value;
        }
      } else if (c.state == 'B') {
        // Set aside and not applied, as its outcome is unknown. Failed commits match neither
        // branch and add nothing.
        inFlight = &c.ops;
      }
    }
    std::map<int64_t, int64_t> actual[2];
    for (int t = 0; t < 2; ++t)
      for (auto& [key, value] : state.rows[t])
        if (key / kKeySpace == s) actual[t][key] = value;
    bool match = actual[0] == model[0] && actual[1] == model[1];
    // The second chance: if the log acknowledges value 5 for a key and a modify to 9 is in flight,
    // both 5 and 9 pass. The commit is applied whole, so a folder with only one of its two changes
    // fails.
    if (!match && inFlight) {
      for (const Op& op : *inFlight) {
        if (op.kind == 'D') model[op.table].erase(op.key);
        else model[op.table][op.key] = op.value;
      }
      match = actual[0] == model[0] && actual[1] == model[1];
    }
    if (!match) {
      std::printf("session %" PRId64 ": the folder holds %zu+%zu records, its commits give %zu+%zu\n", s,
                  actual[0].size(), actual[1].size(), model[0].size(), model[1].size());
      return 1;
    }
  }
  std::printf("ok records=%" PRIu64 " digest=%s acknowledged=%" PRId64 "\n", state.records,
              Hex64(state.digest).c_str(), acknowledged);
  return 0;
}

}  // namespace

const std::vector<Command>& StressServerCommands() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  static const std::vector<Command> commands = {
      {"srv-stress", "sessions on threads changing two tables through server cursors, with a commit log",
       "rm -rf stressdir && mkdir stressdir && qrtool srv-stress stressdir --sessions 2 --ops 20 --seed 1",
       "DIR [--sessions N] [--ops M] [--seed S] [--log FILE]",
       "  DIR         the folder; tables StressA and StressB (Id:Int64 unique, Val:Int32)\n"
       "              are made when missing\n"
       "  --sessions  sessions, each on its own thread (default 4, up to 64)\n"
       "  --ops       record changes per session (default 100)\n"
       "  --seed      the random seed, 0..1000000 (default 1); session i of the run\n"
       "              has the number seed * 64 + i and its own keys\n"
       "  --log       a log of every commit, synced before it is asked for (B) and\n"
       "              after it was acknowledged (A) or failed (F)\n"
       "Seeded inserts, modifies and deletes in explicit and implicit transactions;\n"
       "lock refusals (10241, 10245, 10249, 10254, 10255, 10258) are rolled back and retried.\n"
       "Prints ok records=R digest=HEX commits=C rollbacks=B lockfails=L deadlocks=D:\n"
       "R the records of both tables, HEX the FNV-1a of the two tables' digests.\n",
       SrvStress},
      {"srv-check", "whether a folder holds what a srv-stress log acknowledged",
       "rm -rf checkdir check.log && mkdir checkdir && qrtool srv-stress checkdir --sessions 2 --ops 20 --log check.log && "
       "qrtool srv-check checkdir --log check.log",
       "DIR --log FILE",
       "  DIR    the folder srv-stress changed (recovered on opening)\n"
       "  --log  the log srv-stress wrote\n"
       "Prints ok records=R digest=HEX acknowledged=A when every acknowledged commit\n"
       "is there and each commit in flight is there whole or not at all; else the\n"
       "first session that disagrees, and exit 1.\n",
       SrvCheck},
  };
  return commands;
}

}  // namespace qrtool
