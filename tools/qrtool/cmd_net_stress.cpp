// net-stress: clients on threads, each with its own table in one alias, run
// seeded operations through the engine contract (in this process or over
// TCP) and check every answer against a model of their table kept in
// memory; the digest of the final tables is the same for every way of
// reaching the engine.
#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/table_descriptors.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/variant.h"
#include "memory_engine/memory_engine.h"
#include "qrtool.h"
#include "served_engine.h"
#include "shm_via.h"
#include "storage/tables/qrsdServerDataDict.h"
#include "storage/tables/qrseBlobEngineSegmented.h"
#include "transport/media/qrtwWinsockTransport.h"
#include "transport/remote/qrreRemoteServerEngine.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qrtool {
namespace {

// Position of the Data column. Run adds Id, Name and Data in that order, so they are fields 0, 1
// and 2; a column added before Data would move this index and the 0 and 1 used by Row and Read.
constexpr int32_t kBlobField = 2;

// Shared by the threads of a run. The counters and the lost flag are atomic because clients touch
// them without the lock; the text and code of the first failure are written under it. NetStress
// reads those unlocked, which works only after every thread has been joined.
struct StressTotals {
  // busy counts refused calls that were tried again. It is printed for a shared session but does
  // not affect the exit status, unlike the other two counters.
  std::atomic<uint64_t> mismatches{0}, failed{0}, busy{0};
  // Set once a call finds the connection gone: every client stops there
  // instead of running its remaining operations into the dead link.
  std::atomic<bool> lost{false};
  std::mutex lock;
  // The first failed call and the first mismatch, each with what it was:
  // both are reported, so a failure does not hide a wrong row.
  int32_t firstCode = 0;
  std::string firstFailure, firstMismatch;
  // Counts before taking the lock, so the total covers every failure while only the first one
  // leaves its code and text.
  void Fail(int32_t code, const std::string& what) {
    ++failed;
    // Only these two codes stop the other clients. After any other failure a client goes on with
    // its next operation.
    if (code == qr::qrErrLostConnection || code == qr::qrErrCannotConnect) lost = true;
    std::lock_guard<std::mutex> g(lock);
    // Zero stands for no failure yet, so callers must pass a nonzero code; a zero would leave the
    // slot open for the next failure.
    if (firstCode == 0) firstCode = code, firstFailure = what;
  }
  void Mismatch(const std::string& what) {
    ++mismatches;
    std::lock_guard<std::mutex> g(lock);
    if (firstMismatch.empty()) firstMismatch = what;
  }
};

// One client: its table NSk, its model, its seeded operations.
class StressClient {
 public:
  // Each client gets its own repeatable stream: with seed 1, client 0 starts from 7919 and client
  // 1 from 7919 + 104729 = 112648. The sum is made in 64 bits and then cut to the 32 bits the
  // generator takes.
  StressClient(int k, uint64_t seed, StressTotals& totals) : k_(k), rng_(uint32_t(seed * 7919u + uint64_t(k) * 104729u)), t_(totals) {}

  // A call of a shared session refused because another client is inside
  // it is tried again, after a pause that doubles up to a millisecond: each
  // refusal is a round trip that keeps the server from the client inside.
  template <class F>
  int32_t Call(F f) {
    // The pause belongs to one call, so each new call starts again at 10 microseconds.
    std::chrono::microseconds pause{10};
    for (;;) {
      int32_t r;
      try {
        r = f();
      } catch (...) {
        // Exceptions and returned codes end up in the same variable, so a refusal that arrives as
        // an exception is retried as well.
        r = qr::qrConvertException();
      }
      if (r != qr::qrErrIllegalReentry) return r;
      ++t_.busy;
      // The random part is below the pause itself, so a pause of 10 sleeps 10 to 19 microseconds.
      // The base then runs 20, 40, 80, 160, 320, 640 and stays at 1000.
      std::this_thread::sleep_for(pause + std::chrono::microseconds(jitter_() % uint32_t(pause.count())));
      pause = std::min(pause * 2, std::chrono::microseconds{1000});
    }
  }
  // Turns a code into a yes or no and records the failure, so callers can chain steps with && and
  // stop at the first that fails. ok2 names one more acceptable code; its default 0 adds none.
  bool Expect(int32_t r, const char* what, int32_t ok2 = 0) {
    if (r == 0 || (ok2 != 0 && r == ok2)) return true;
    t_.Fail(r, std::string(what) + " of client " + std::to_string(k_));
    return false;
  }

  // Opens the alias, builds the client's own table, runs the operations and compares the final
  // contents. The session is borrowed from NetStress, which frees it after the threads have ended;
  // the database and cursor opened here belong to this client.
  void Run(qr::TqrAbstractSession* session, const std::string& alias, int64_t ops) {
    qr::TqrAbstractDatabase* db = nullptr;
    if (!Expect(Call([&] { return session->DatabaseOpen(db, "Name", alias, nullptr, qr::omReadWrite, qr::smShared, 0); }),
                "open"))
      return;
    // The client number makes the table name unique within the alias, so clients sharing one
    // database never write each other's rows and each model can be checked alone.
    table_ = "NS" + std::to_string(k_);
    // Needed only to describe the table to TableBuild. Later record access uses the descriptor of
    // the opened cursor instead.
    qr::qrOwned<qr::TqrServerDataDict> dict(qr::qrNewItem<qr::TqrServerDataDict>());
    dict->GetFieldsDescriptor()->AddField("Id", "", qr::TqrFieldType::qrtInt32, 0, 0, false);
    dict->GetFieldsDescriptor()->AddField("Name", "", qr::TqrFieldType::qrtShortString, 16, 0, false);
    dict->GetFieldsDescriptor()->AddField("Data", "", qr::TqrFieldType::qrtBlob, 0, 0, false);
    qr::qrUseBlobEngine(*dict, qr::qrDefaultEngineName);
    // The index on field 0 gives Seek its lookup by Id, and gives Final its rows in Id order.
    qr::TqrIndexDescriptor* index = dict->EnsureIndicesDescriptor()->AddIndex("ById", 0, nullptr, nullptr, "", 0);
    static_cast<qr::TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
    if (Expect(Call([&] { return db->TableBuild(true, table_, "", dict.get(), qr::tsPersistent, false); }), "build") &&
        Expect(Call([&] { return db->CursorOpen(cur_, table_, "", qr::omReadWrite, qr::smShared, 0, false); }),
               "cursor")) {
      // Seek, BookmarkSize and Final depend on this index being the current one, so it is chosen
      // before the first operation.
      if (!Expect(Call([&] { return cur_->SwitchToIndex("ById", 0, false); }), "index")) return;
      // Borrowed from the open cursor: Row must not be called once the cursor has been freed.
      fields_ = cur_->GetTableDescriptor()->GetFieldsDescriptor();
      rec_.assign(size_t(fields_->GetRecordLength()), 0);
      // The flag is read before each step, so a connection lost by one client ends the others
      // after the step they are in. The final comparison is skipped too, since it could only add
      // failures from the dead link.
      for (int64_t i = 0; i < ops && !t_.lost; ++i) Step();
      if (!t_.lost) Final();
      // The lambda always returns 0, so any other code comes from an exception while freeing. It
      // is dropped here, and the cursor goes before the database it was opened from.
      Call([&] {
        qr::TqrAbstractServerObject::SafeFree(cur_);
        return 0;
      });
    }
    Call([&] {
      qr::TqrAbstractServerObject::SafeFree(db);
      return 0;
    });
  }

  // The final rows, "k:id:name" lines in key order.
  const std::string& Rows() const { return rows_; }

 private:
  // Encodes into the one shared buffer rec_ and returns a reference to it, so the next Row call
  // overwrites the result. Data is never set here.
  std::vector<uint8_t>& Row(int32_t id, const std::string& name) {
    fields_->InitRecord(rec_.data());
    fields_->SetFieldFromVariant(rec_.data(), 0, qr::Variant(id));
    fields_->SetFieldFromVariant(rec_.data(), 1, qr::Variant(name));
    return rec_;
  }
  // A row's key and name; a row without a key (no client of the run writes
  // one: something else wrote the table) is counted as a mismatch, named by
  // its name, and reads as key 0, which no client uses.
  std::pair<int32_t, std::string> Read(const std::vector<uint8_t>& r) {
    qr::Variant id, name;
    cur_->GetFieldAsVariant(r.data(), 0, id);
    cur_->GetFieldAsVariant(r.data(), 1, name);
    std::string text = name.IsNull() ? std::string() : name.AsString();
    if (id.IsEmptyOrNull()) {
      t_.Mismatch("a row of client " + std::to_string(k_) + " has a Null key: NULL," + text);
      return {0, text};
    }
    return {static_cast<int32_t>(id.AsInt64()), text};
  }
  // Needs a model that is not empty, because the remainder by its size would divide by zero; Step
  // makes sure of that. Walking the sorted map makes the choice depend only on the seed and the
  // model.
  int32_t Pick() {
    auto it = model_.begin();
    std::advance(it, long(rng_() % model_.size()));
    return it->first;
  }
  std::string Name() { return "n" + std::to_string(rng_() % 100000); }
  // Positions the cursor on id and reads its row.
  bool Seek(int32_t id, std::vector<uint8_t>& got) {
    // A copy, because Row returns the shared buffer and the key must stay put while the call may
    // be repeated.
    std::vector<uint8_t> key = Row(id, "");
    got.assign(rec_.size(), 0);
    return Expect(Call([&] { return cur_->RecordGetForKey(1, 0, false, key.data(), got.data(), true, true); }), "seek");
  }
  void Check(const std::vector<uint8_t>& got, int32_t id, const char* what) {
    auto [gid, gname] = Read(got);
    // Callers pass an id taken from Pick, so the lookup finds an existing entry; for an unknown id
    // it would add an empty one to the model and spoil the final comparison.
    if (gid != id || gname != model_[id])
      t_.Mismatch(std::string(what) + " of client " + std::to_string(k_) + ": " + std::to_string(gid) + "," + gname);
  }

  void Step() {
    // One draw in ten each: 0 to 2 insert, 3 modifies, 4 deletes, 5 reads by key, 6 goes through a
    // bookmark, 7 handles a BLOB, 8 and 9 read a batch. The number and order of draws must stay
    // fixed, or the same seed would give another digest.
    const uint32_t op = rng_() % 10;
    std::vector<uint8_t> got;
    // With an empty model every draw becomes an insert, since the other branches would have no row
    // to pick.
    if (op < 3 || model_.empty()) {
      // The number is used up even when the insert fails, and a deleted one is not given out
      // again, so an insert never meets a key of this run.
      const int32_t id = nextId_++;
      const std::string name = Name();
      // The model changes only after the engine has accepted the call, here and in the modify and
      // delete branches, so a refused operation leaves both sides equal.
      if (Expect(Call([&] { return cur_->RecordInsert(qr::qrltNoLock, Row(id, name).data()); }), "insert"))
        model_[id] = name;
    } else if (op == 3) {
      const int32_t id = Pick();
      const std::string name = Name();
      // RecordModify names no key: it changes the record on which Seek has just placed the cursor,
      // so the two must stay together.
      if (Seek(id, got) && Expect(Call([&] { return cur_->RecordModify(Row(id, name).data(), true); }), "modify"))
        model_[id] = name;
    } else if (op == 4) {
      const int32_t id = Pick();
      // The delete also works on the position left by Seek and gets no buffer for the old row.
      if (Seek(id, got) && Expect(Call([&] { return cur_->RecordDelete(nullptr); }), "delete")) model_.erase(id);
    } else if (op == 5) {
      const int32_t id = Pick();
      if (Seek(id, got)) Check(got, id, "read by key");
    } else if (op == 6) {
      const int32_t id = Pick();
      std::vector<uint8_t> mark(4096);
      // Going to the first row in between moves the cursor off the marked row, so the following
      // read succeeds only if the bookmark really brings it back.
      if (!Seek(id, got) || !Expect(Call([&] { return cur_->GetBookmark(nullptr, mark.data()); }), "bookmark") ||
          !Expect(Call([&] { return cur_->SetToBegin(); }), "begin") ||
          !Expect(Call([&] { return cur_->SetToBookmark(mark.data(), int32_t(BookmarkSize())); }), "goto"))
        return;
      // Cleared so that the row read by Seek cannot pass the check in place of the one read at the
      // bookmark.
      got.assign(rec_.size(), 0);
      if (Expect(Call([&] { return cur_->RecordGet(qr::qrltNoLock, got.data()); }), "read at bookmark"))
        Check(got, id, "read by bookmark");
    } else if (op == 7) {
      // A BLOB written and read back whole.
      uint64_t blob = 0;
      // 0 to 599 letters, so the empty BLOB is tried as well.
      std::string data(rng_() % 600, '\0');
      for (char& ch : data) ch = static_cast<char>('a' + rng_() % 26);
      // The BLOB's number is not stored in any row, and the BLOB is deleted again even when the
      // write or read fails. This branch therefore leaves the rows and the digest as they were.
      if (!Expect(Call([&] { return cur_->BlobCreate(kBlobField, blob); }), "blob create")) return;
      if (Expect(Call([&] { return cur_->BlobWrite(kBlobField, blob, 0, int32_t(data.size()), data.data()); }), "blob write")) {
        qr::qrOwned<qr::TqrMemoryStream> s(qr::create<qr::TqrMemoryStream>());
        // Asks for ten bytes more than were written, so a BLOB that comes back too long shows up
        // as a mismatch, just like one that is too short.
        if (Expect(Call([&] { return cur_->BlobRead(kBlobField, blob, 0, int32_t(data.size()) + 10, s.get(), false); }),
                   "blob read") &&
            std::string(static_cast<const char*>(s->Memory()), size_t(s->GetSize())) != data)
          t_.Mismatch("blob of client " + std::to_string(k_));
      }
      (void)Expect(Call([&] { return cur_->BlobDelete(kBlobField, blob); }), "blob delete");
    } else {
      // A batch from the start: its code only (the rows are checked at the end).
      qr::qrOwned<qr::TqrMemoryStream> s(qr::create<qr::TqrMemoryStream>());
      // Reaching the end of the table is an accepted result of the batch, which is why that code
      // is passed as the second good one.
      if (Expect(Call([&] { return cur_->SetToBegin(); }), "begin"))
        (void)Expect(Call([&] { return cur_->RecordGetBatch(65536, 0, s.get(), 16, true); }), "batch",
                     qr::qrErrEndOfTable);
    }
  }
  int32_t BookmarkSize() {
    int32_t index = 0;
    if (cur_->GetIndexID(index) != 0) return 0;
    return cur_->GetTableDescriptor()->GetBookmarkSize(index);
  }
  void Final() {
    if (!Expect(Call([&] { return cur_->SetToBegin(); }), "begin")) return;
    std::map<int32_t, std::string> seen;
    std::vector<uint8_t> got(rec_.size());
    for (;;) {
      // Calls directly instead of through Expect at first, because the end of the table is the
      // normal way out of this loop and must not count as a failure.
      const int32_t r = Call([&] { return cur_->RecordGetNext(qr::qrltNoLock, got.data()); });
      if (r == qr::qrErrEndOfTable) break;
      if (!Expect(r, "final read")) return;
      auto [id, name] = Read(got);
      seen[id] = name;
      // The text is built from the rows the engine returned, not from the model, so the digest
      // shows what is in the table.
      rows_ += std::to_string(k_) + ":" + std::to_string(id) + ":" + name + "\n";
    }
    // Comparing the whole maps finds missing rows, extra rows and changed names at once.
    if (seen != model_) t_.Mismatch("final table of client " + std::to_string(k_));
  }

  int k_;
  std::mt19937 rng_;
  std::minstd_rand jitter_{1};  // apart from rng_, so pauses never change the operations drawn
  StressTotals& t_;
  std::string table_;
  qr::TqrAbstractCursor* cur_ = nullptr;
  qr::TqrFieldsDescriptor* fields_ = nullptr;
  std::vector<uint8_t> rec_;
  std::map<int32_t, std::string> model_;
  int32_t nextId_ = 1;
  std::string rows_;
};

// FNV-1a, 64 bits, as 16 upper-case hex digits.
std::string StressDigest(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  // The unsigned char keeps bytes above 127 from being sign-extended before they are mixed in.
  for (unsigned char ch : text) h = (h ^ ch) * 1099511628211ull;
  // Sixteen digits and the closing zero byte.
  char b[17];
  std::snprintf(b, sizeof b, "%016llX", static_cast<unsigned long long>(h));
  return b;
}

}  // namespace

// Reads the options, sets up one of three engines, runs the clients on threads and prints one
// result line. Returns 0 only when no call failed and no answer differed from the models.
int NetStress(const Args& a) {
  const char* name = "net-stress";
  std::string via, alias;
  long long clients = 8, ops = 5000, seed = 1;
  bool share = false;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& o = a[i];
    if (o == "--share-session") {
      share = true;
      continue;
    }
    // Every option except --share-session takes a value, so a last word standing alone is refused
    // whether it is known or not.
    if (i + 1 >= a.size()) return BadArgument(name, "unknown argument or missing value: " + o);
    const std::string& v = a[++i];
    if (o == "--via") via = v;
    else if (o == "--alias") alias = v;
    else if (o == "--clients" && ParseIntIn(v, 1, 64, clients)) continue;
    else if (o == "--ops" && ParseIntIn(v, 0, 10000000, ops)) continue;
    else if (o == "--seed" && ParseIntIn(v, 0, INT32_MAX, seed)) continue;
    else return BadArgument(name, "bad argument " + o + " " + v);
  }
  const bool memory = via == "memory:", local = via == "local:";
  if (alias.empty()) return BadArgument(name, "--alias is required (A=PATH with memory: and local:)");
  std::vector<std::pair<std::string, std::string>> aliases;
  std::string aliasName = alias;
  if (memory || local) {
    // Splits at the first equals sign, so the path may contain more of them: DB=/tmp/a=b gives
    // alias DB and path /tmp/a=b.
    const size_t eq = alias.find('=');
    if (eq == std::string::npos || eq == 0) return BadArgument(name, "--alias needs A=PATH with " + via);
    aliasName = alias.substr(0, eq);
    aliases.emplace_back(aliasName, alias.substr(eq + 1));
  }
  qr::qrStartTimeoutHandling();
  // Declared ahead of the transport and the engines, so on every return it is destroyed after them
  // and timeout handling lasts as long as they do.
  struct StopTimeouts {
    ~StopTimeouts() { qr::qrStopTimeoutHandling(); }
  } stopTimeouts;
  TableClasses classes;
  // Declared before remote, which holds a pointer to it: on an early return the engine is then
  // destroyed first.
  qr::TqrWinsockTransport transport;
  qr::qrOwned<qr::TqrRemoteServerEngine> remote;
  qr::qrOwned<qr::memory_engine::TqrMemoryServerEngine> inMemory;
  std::unique_ptr<ServedServerEngine> server;
  qr::TqrBaseServerEngine* engine = nullptr;
  if (local) {
    server = std::make_unique<ServedServerEngine>();
    if (server->Start(name, aliases) != 0) return 1;
    engine = server->Engine();
  } else if (memory) {
    inMemory.reset(qr::create<qr::memory_engine::TqrMemoryServerEngine>());
    inMemory->SetActive(true);
    // A short-lived session that only registers the alias; the clients open theirs afterwards and
    // refer to the alias by name.
    qr::TqrAbstractSession* s = nullptr;
    int32_t r = inMemory->SessionOpen(s, "", "", "", 0);
    if (r == 0) r = s->AliasAdd(aliases[0].first, aliases[0].second);
    if (s) qr::TqrAbstractServerObject::SafeFree(s);
    if (r != 0) {
      std::fprintf(stderr, "qrtool: net-stress: %d %s\n", r, qr::qrErrorCodeToMessage(r).c_str());
      return 1;
    }
    engine = inMemory.get();
  } else {
    const std::string scheme = "tcp://";
    const size_t colon = via.rfind(':');
    long long port = 0;
    if (via.compare(0, scheme.size(), scheme) != 0 || colon <= scheme.size() ||
        !ParseIntIn(via.substr(colon + 1), 1, 65535, port))
      return BadArgument(name, "--via needs tcp://HOST:PORT, memory: or local:, not \"" + via + "\"");
    transport.Mode = qr::qrtmSend;
    std::string host = via.substr(scheme.size(), colon - scheme.size());
    // A discovered server's NAME stands for its address.
    ResolveDiscoveredName(host, static_cast<uint16_t>(port), 2000);
    transport.ServerName = host;
    transport.Port = static_cast<uint16_t>(port);
    transport.Timeout = 2000;
    try {
      transport.Start();
      remote.reset(qr::create<qr::TqrRemoteServerEngine>());
      remote->SetTransport(&transport);
      remote->SetActive(true);
    } catch (const qr::EqrBaseException& e) {
      std::fprintf(stderr, "qrtool: net-stress: %s\n",
                   ConnectFailureText(transport.ServerName, transport.Port, e, true, transport.Timeout).c_str());
      return 1;
    }
    engine = remote.get();
  }

  StressTotals totals;
  std::vector<std::unique_ptr<StressClient>> runs;
  std::vector<qr::TqrAbstractSession*> sessions(size_t(share ? 1 : clients), nullptr);
  int32_t opened = 0;
  // Stops opening after the first error; the remaining slots stay null and the cleanup below skips
  // them.
  for (auto& s : sessions)
    if (opened == 0) opened = engine->SessionOpen(s, "", "", "", 10000);
  if (opened == 0) {
    std::vector<std::thread> threads;
    // All clients exist before the first thread starts, so the vector does not grow while threads
    // index into it.
    for (int k = 0; k < clients; ++k) runs.push_back(std::make_unique<StressClient>(k, uint64_t(seed), totals));
    for (int k = 0; k < clients; ++k)
      threads.emplace_back([&, k] {
        qr::qrSetThreadTimeout(0, true);
        // Whatever escapes a client ends its run as a failure, never the process.
        try {
          runs[size_t(k)]->Run(sessions[share ? 0 : size_t(k)], aliasName, ops);
        } catch (...) {
          totals.Fail(qr::qrConvertException(), "client " + std::to_string(k));
        }
      });
    // Everything below reads the clients' rows and the totals, and frees the sessions, so no
    // thread may still be running.
    for (std::thread& t : threads) t.join();
  } else {
    totals.Fail(opened, "session");
  }
  for (qr::TqrAbstractSession* s : sessions)
    if (s) qr::TqrAbstractServerObject::SafeFree(s);
  std::string rows;
  // Joined in client order, not in the order the threads finished, so scheduling cannot change the
  // digest.
  for (const auto& r : runs) rows += r->Rows();
  // ops is the number asked for, clients times operations, as 8 * 5000 = 40000 by default. It is
  // not reduced when a lost connection ends the run early.
  std::printf("clients=%lld ops=%lld mismatches=%llu failed=%llu%s digest=%s\n", clients, clients * ops,
              static_cast<unsigned long long>(totals.mismatches.load()),
              static_cast<unsigned long long>(totals.failed.load()),
              share ? (" busy=" + std::to_string(totals.busy.load())).c_str() : "", StressDigest(rows).c_str());
  std::fflush(stdout);
  // The remote engine goes before its transport is stopped, because it still points to it.
  remote.reset();
  inMemory.reset();
  server.reset();
  if (!memory && !local) transport.Stop();
  if (totals.failed == 0 && totals.mismatches == 0) return 0;
  if (totals.firstCode != 0)
    std::fprintf(stderr, "qrtool: net-stress: %d %s (%s)\n", totals.firstCode,
                 qr::qrErrorCodeToMessage(totals.firstCode).c_str(), totals.firstFailure.c_str());
  if (totals.mismatches != 0)
    std::fprintf(stderr, "qrtool: net-stress: mismatch (%s)\n", totals.firstMismatch.c_str());
  return 1;
}

}  // namespace qrtool
