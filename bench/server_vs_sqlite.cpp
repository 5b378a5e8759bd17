// Server cursors beside the peer's embedded database and beside the same
// work done through the storage API, in one run on the same machine: the
// same generated rows (same seed), each measurement in a fresh folder and a
// fresh process, the same cache memory (the server engine's MaxRam and the
// storage folder's buffer manager at N MB, the peer's cache_size of N MB).
//
//   bench_server_vs_sqlite [--quick] [--rows N] [--filter NAME] [--cache MB]
//
// (--cache runs one of the two cache sizes only, 8 or 256, for profiles.)
//
// One line per scenario and cache size:
//   scenario=NAME cache_mb=N ours_per_s=X peer_per_s=Y ratio=R storage_per_s=Z
// (ratio = ours / peer, higher is better; Z is the storage API doing the
// same work without the server's wrapper, locks and notices).  Each figure is
// the median of three runs, the three sides taking turns, since the machine
// is shared.  The table: a unique Int32 key and a ShortString:100 (the peer:
// INTEGER PRIMARY KEY and TEXT, through prepared statements).
//   insert_tx          every row in one transaction, keys in seeded order
//   insert_autocommit  10,000 rows, each its own durable implicit transaction
//                      (the peer with journal_mode=DELETE, synchronous=FULL)
//   point_lookup       every row looked up by key in seeded order inside one
//                      read transaction (RecordGetForKey positions and reads
//                      in one call; the record handed in holds the key
//                      alone, as the peer binds the key alone)
//   scan_next          every row read in the table's record order: the
//                      cursor on the sequential access index (RecordGetNext;
//                      the storage API walks that index and reads each
//                      record; the peer scans its table in storage order)
//   batch_scan         the same walk in batches of 512 KB (RecordGetBatch;
//                      the storage API scans the record blocks in order)
//   scan_next_by_key   as scan_next, the cursor on the key index: the rows
//   batch_scan_by_key  come in key order, which is not the order they were
//                      stored in (both lines for comparison only: no floor
//                      is judged on them)
//   copy_records       every row copied into a second table of the same
//                      layout (CopyRecords; the peer INSERT INTO t2 SELECT)
//   delete_all         every row deleted (DeleteRecords; the peer DELETE
//                      FROM t WHERE id >= 0)
//   count_mode0        the table's record count, 1,000 times (mode 0; the
//                      peer SELECT count(*))
//   sort_records       the table rewritten in name order (SortRecords; the
//                      peer: CREATE TABLE s AS SELECT * FROM t ORDER BY name)
//   fk_insert          every row inserted as a detail (Id, MasterId) in one
//                      transaction, each needing its master among rows/10
//                      masters (ours: a required reference to the masters'
//                      key index; the peer: REFERENCES with foreign_keys=ON)
//   fk_cascade_delete  one master with min(rows/10, 100,000) details deleted
//                      in one implicit transaction (ours: a cascade-delete
//                      reference; the peer: ON DELETE CASCADE); per detail
//   pack               the rows left after deleting those with key % 10 < 3
//                      (untimed), the table packed (TablePack; the peer
//                      VACUUM); per row kept
//   restructure        the table rewritten with Id widened to 64 bits and a
//                      new field (TableRestructure; the peer: CREATE TABLE n,
//                      INSERT INTO n SELECT, DROP TABLE t, ALTER TABLE n
//                      RENAME TO t in one transaction)
//   reindex            the key index rebuilt (TableRebuildIndex; the peer,
//                      whose key is its rowid, gets a unique index on it
//                      after the load, untimed, and runs REINDEX of it)
//   contention         N sessions (1, 4, 16) on threads, each running its own
//                      read-modify-write transactions on random rows of one
//                      1,000-row table (read the row by key, raise its count,
//                      commit durably), retrying refusals after a random
//                      back-off; ours takes the table at the start
//                      (TransactionStartWith), the peer: a connection per thread in WAL
//                      mode with full syncs, BEGIN IMMEDIATE and a busy
//                      handler.  Transactions per second, one line per N:
//                      scenario=contention sessions=N ours_per_s=X
//                      peer_per_s=Y ratio=R
//   (the fk scenarios have no storage column: the storage API keeps no
//   references; nor do the maintenance ones: it has no tasks; storage_per_s
//   prints 0)
// --quick runs at 1% of the rows, once, and fails when the sides' row counts
// or order-independent digests differ.
#include "contract/cursor_contract.h"
#include "contract/qrsrTimeoutHandling.h"
#include "contract/server_contract.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "server/cursor/server_cursor.h"
#include "server/server_engine.h"
#include "startup/engine_startup.h"
#include "storage/qrsrBufferManager.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include "storage/tables/table_harness.h"
#include "storage/tables/table_indices.h"
#include "storage/tables/table_sort.h"
#include "storage/tables/temporary_tables.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qr::qrOwned;
using FT = qr::TqrFieldType;

constexpr uint32_t kBenchSeed = 41;
constexpr size_t kNameMax = 100;
constexpr int kAutocommitRows = 10000;
// Every table's index 0: the records' references, in record order.
constexpr const char* kSequentialIndex = "Sequential Access Index";

// The name of row k: 20 to 99 letters drawn from the key.
std::string NameOf(int32_t k) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  uint64_t x = uint64_t(uint32_t(k)) * 0x9E3779B97F4A7C15ull + 1;
  const size_t n = 20 + size_t(x % 80);
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    s[i] = letters[(x >> 40) % 52];
  }
  return s;
}

uint64_t RowHash(int32_t k, const char* name, size_t n) {
  uint64_t h = 1469598103934665603ull ^ uint64_t(uint32_t(k));
  for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(name[i])) * 1099511628211ull;
  return h * 0x9E3779B97F4A7C15ull;
}

// Rows read: their count and an order-independent digest.
struct Tally {
  uint64_t count = 0;
  uint64_t digest = 0;
  void Add(uint64_t h) {
    ++count;
    digest += h;
  }
};

void Check(int32_t r, const char* what) {
  if (r != 0) throw std::runtime_error(std::string(what) + ": error " + std::to_string(r) + " " + qr::EqrBaseException(r).GetErrorText());
}

qrOwned<qr::TqrServerDataDict> Dictionary() {
  qrOwned<qr::TqrServerDataDict> d(qr::qrNewItem<qr::TqrServerDataDict>());
  qr::TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
  f->AddField("Id", "", FT::qrtInt32, 0, 0, false);
  f->AddField("Name", "", FT::qrtShortString, kNameMax, 0, false);
  qr::TqrIndexDescriptor* x = d->GetIndicesDescriptor()->AddIndex("ById", 0, nullptr, nullptr, "", 0);
  static_cast<qr::TqrCompKeyDescriptor*>(x->GetKeyDescriptor())->AddKeyField(0);
  return d;
}

uint64_t FkRowHash(int32_t k, int32_t master) {
  const std::string text = std::to_string(master);
  return RowHash(k, text.data(), text.size());
}

void AddKeyIndex(qr::TqrServerDataDict& d, const char* name, int32_t field, bool duplicates) {
  qr::TqrIndexDescriptor* x = d.GetIndicesDescriptor()->AddIndexSimple(name, 0, nullptr, nullptr, "", duplicates);
  static_cast<qr::TqrCompKeyDescriptor*>(x->GetKeyDescriptor())->AddKeyField(field);
}

void AddRef(qr::TqrServerDataDict& d, const char* table, const char* index, int32_t field, const qr::ClassInfo* action) {
  qr::TqrReferenceDescriptor* ref = qr::qrGetRefIntegrityDescriptor(d)->AddReference();
  static_cast<qr::TqrTableTargetCursorDescriptor*>(ref->GetTargetCursor())->SetTableName(table);
  ref->SetTargetIndexName(index);
  static_cast<qr::TqrFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(field);
  ref->AddAction(action);
}

// A record of the table: Id, then the name with its length byte.
struct RecordLayout {
  const qr::TqrFieldsDescriptor* fields = nullptr;
  int32_t offId = 0, offName = 0;
  explicit RecordLayout(const qr::TqrFieldsDescriptor* f)
      : fields(f), offId(f->GetField(0)->fdOffset), offName(f->GetField(1)->fdOffset) {}
  void Fill(uint8_t* r, int32_t k) const {
    fields->InitRecord(r);
    std::memcpy(r + offId, &k, 4);
    const std::string name = NameOf(k);
    r[offName] = uint8_t(name.size());
    std::memcpy(r + offName + 1, name.data(), name.size());
    fields->SetFieldNull(0, r, false);
    fields->SetFieldNull(1, r, false);
  }
  // Only the key: what a lookup by key needs (the peer binds the key alone).
  void FillKey(uint8_t* r, int32_t k) const {
    fields->InitRecord(r);
    std::memcpy(r + offId, &k, 4);
    fields->SetFieldNull(0, r, false);
  }
  uint64_t Hash(const uint8_t* r) const {
    int32_t k;
    std::memcpy(&k, r + offId, 4);
    return RowHash(k, reinterpret_cast<const char*>(r + offName + 1), r[offName]);
  }
};

// --- the sides -------------------------------------------------------------------------------------

class Side {
 public:
  virtual ~Side() = default;
  virtual void Create(const fs::path& dir, uint32_t cacheMb) = 0;
  virtual void Close() = 0;
  virtual void InsertAll(const std::vector<int32_t>& keys) = 0;
  virtual void InsertEachCommitted(const std::vector<int32_t>& keys) = 0;
  virtual Tally Lookup(const std::vector<int32_t>& keys) = 0;
  // Every row in record order; the same in key order.
  virtual Tally Scan() = 0;
  virtual Tally BatchScan() { return Scan(); }
  virtual Tally ScanByKey() { return Scan(); }
  virtual Tally BatchScanByKey() { return ScanByKey(); }
  // Rows copied into t2, rows deleted, the count asked `times` times: as a
  // tally of that many rows (digest 0).
  virtual Tally CopyAll() = 0;
  virtual Tally DeleteAll() = 0;
  virtual Tally CountMany(int times) = 0;
  // Rewrites the table in name order (untimed check: SortedRows).
  virtual void SortByName() = 0;
  virtual Tally SortedRows() { return Scan(); }
  // Table maintenance: the rows whose key is k % 10 < 3 deleted (untimed),
  // then the table packed; restructured (Id to a 64-bit integer, one new
  // field); its key index rebuilt.  Each answers the table's row count.
  virtual void DeleteSome() { throw std::logic_error("no maintenance on this side"); }
  virtual Tally Pack() { return {}; }
  virtual Tally Restructure() { return {}; }
  virtual Tally Reindex() { return {}; }
  // Untimed, before Reindex: a side whose key lives in its rows (the peer's
  // rowid) gets a separate index on the key, so both rebuild one.
  virtual void IndexTheKey() {}
  // Masters M(Id) and details D(Id, MasterId), details referencing masters.
  virtual void FkCreate(int32_t masters, bool cascade) { throw std::logic_error("no references on this side"); }
  virtual void FkInsertDetails(const std::vector<int32_t>& keys, int32_t masters) {}
  virtual void FkDeleteMaster(int32_t id) {}
  virtual Tally FkScanDetails() { return {}; }
};

constexpr int kCounts = 1000;

// An index over the name alone, the key the sorts order by.
qrOwned<qr::TqrIndexDescriptor> NameKey() {
  qrOwned<qr::TqrIndexDescriptor> key = qr::qrInstantiate<qr::TqrIndexDescriptor>(qr::TqrIndexDescriptor::StaticClass());
  key->CreateStandalone(0, nullptr, 0, "ByName");
  static_cast<qr::TqrCompKeyDescriptor*>(key->GetKeyDescriptor())->AddKeyField(1);
  return key;
}

// Ours: a server engine in this process, a session, a database on the
// folder and one cursor on the table's key index.
class Ours : public Side {
 public:
  ~Ours() override { Close(); }
  void Create(const fs::path& dir, uint32_t cacheMb) override {
    Close();
    engine_ = qr::create<qr::TqrServerEngine>(nullptr);
    engine_->SetName("BenchServer");
    engine_->SetMaxRAM(int32_t(cacheMb));
    engine_->ChangeState(qr::qrcsStarted);
    Check(engine_->SessionOpen(session_, "", "", "", 10000), "session");
    Check(session_->DatabaseOpen(database_, "Path", dir.string(), nullptr, qr::omReadWrite, qr::smShared, 10000),
          "database");
    auto dict = Dictionary();
    Check(database_->TableBuild(false, "T", "", dict.get(), qr::tsPersistent, false), "build");
    Check(database_->CursorOpen(cursor_, "T", "", qr::omReadWrite, qr::smShared, 10000, false), "cursor");
    Check(cursor_->SwitchToIndex("ById", 0, false), "index");
    layout_.emplace(cursor_->GetDictionary()->GetFieldsDescriptor());
    record_.assign(size_t(cursor_->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()), 0);
  }
  void Close() override {
    for (qr::TqrAbstractCursor** c : {&details_, &masters_}) {
      if (*c) qr::TqrAbstractServerObject::SafeFree(*c);
      *c = nullptr;
    }
    if (cursor_) qr::TqrAbstractServerObject::SafeFree(cursor_);
    if (session_) qr::TqrAbstractServerObject::SafeFree(session_);
    cursor_ = nullptr;
    session_ = nullptr;
    database_ = nullptr;
    if (engine_) {
      engine_->ChangeState(qr::qrcsInactive);
      qr::free(engine_);
      engine_ = nullptr;
    }
  }
  void InsertAll(const std::vector<int32_t>& keys) override {
    Check(database_->TransactionStart(false, false), "start");
    for (int32_t k : keys) {
      layout_->Fill(record_.data(), k);
      Check(cursor_->RecordInsert(qr::qrltNoLock, record_.data()), "insert");
    }
    Check(database_->TransactionCommit(), "commit");
  }
  void InsertEachCommitted(const std::vector<int32_t>& keys) override {
    for (int32_t k : keys) {
      layout_->Fill(record_.data(), k);
      Check(cursor_->RecordInsert(qr::qrltNoLock, record_.data()), "insert");
    }
  }
  Tally Lookup(const std::vector<int32_t>& keys) override {
    Tally tally;
    Check(database_->TransactionStart(false, false), "start");
    for (int32_t k : keys) {
      layout_->FillKey(record_.data(), k);
      // One call positions on the key and reads the record, as a client's
      // point lookup asks of the engine.
      if (cursor_->RecordGetForKey(1, 0, false, record_.data(), record_.data(), true, true) == 0)
        tally.Add(layout_->Hash(record_.data()));
    }
    Check(database_->TransactionRollback(), "rollback");
    return tally;
  }
  // The record-order walks run on the sequential access index; the other
  // scenarios keep the key index, so the cursor goes back to it after.
  Tally Scan() override {
    UseIndex(kSequentialIndex);
    const Tally tally = WalkNext();
    UseIndex("ById");
    return tally;
  }
  Tally BatchScan() override {
    UseIndex(kSequentialIndex);
    const Tally tally = WalkBatches();
    UseIndex("ById");
    return tally;
  }
  Tally ScanByKey() override { return WalkNext(); }
  Tally BatchScanByKey() override { return WalkBatches(); }
  // Every row from the cursor's index: one RecordGetNext each, or batches.
  Tally WalkNext() {
    Tally tally;
    Check(cursor_->SetToBegin(), "begin");
    while (cursor_->RecordGetNext(qr::qrltNoLock, record_.data()) == 0) tally.Add(layout_->Hash(record_.data()));
    return tally;
  }
  Tally WalkBatches() {
    Tally tally;
    Check(cursor_->SetToBegin(), "begin");
    qrOwned<qr::TqrMemoryStream> batch(qr::create<qr::TqrMemoryStream>());
    for (;;) {
      Check(cursor_->RecordGetBatch(0x80000, 0, batch.get(), 0, true), "batch");
      const auto* p = static_cast<const uint8_t*>(batch->Memory());
      const uint32_t status = qr::qrGetLE32(p), count = qr::qrGetLE32(p + 4);
      size_t at = 8;
      for (uint32_t i = 0; i < count; ++i) {
        tally.Add(layout_->Hash(p + at + 4));
        at += 4 + qr::qrGetLE32(p + at);
      }
      if (status != 0) break;
    }
    return tally;
  }
  Tally CopyAll() override {
    auto dict = Dictionary();
    Check(database_->TableBuild(false, "T2", "", dict.get(), qr::tsPersistent, false), "build");
    qr::TqrAbstractCursor* copy = nullptr;
    Check(database_->CursorOpen(copy, "T2", "", qr::omReadWrite, qr::smShared, 10000, false), "cursor");
    cursor_->SetTimeout(0);
    Check(cursor_->CopyRecords(copy, 0, 0), "copy");
    int64_t n = 0;
    Check(copy->GetRecordCountEx(0, n, false), "count");
    qr::TqrAbstractServerObject::SafeFree(copy);
    return Tally{uint64_t(n), 0};
  }
  Tally DeleteAll() override {
    // Deletes check the thread's deadline as they go: no deadline here, as
    // the peer has none.
    cursor_->SetTimeout(0);
    int64_t before = 0, after = 0;
    Check(cursor_->GetRecordCountEx(0, before, false), "count");
    Check(cursor_->DeleteRecords(), "delete");
    Check(cursor_->GetRecordCountEx(0, after, false), "count");
    return Tally{uint64_t(before - after), 0};
  }
  Tally CountMany(int times) override {
    int64_t n = 0;
    for (int i = 0; i < times; ++i) Check(cursor_->GetRecordCountEx(0, n, false), "count");
    return Tally{uint64_t(n), 0};
  }
  void DeleteSome() override {
    Check(database_->TransactionStart(false, false), "start");
    Check(cursor_->SetToBegin(), "begin");
    while (cursor_->RecordGetNext(qr::qrltNoLock, record_.data()) == 0) {
      int32_t k = 0;
      std::memcpy(&k, record_.data() + layout_->offId, 4);
      if (k % 10 < 3) Check(cursor_->RecordDelete(record_.data()), "delete");
    }
    Check(database_->TransactionCommit(), "commit");
  }
  Tally Pack() override {
    return RunMaintenance([&](qr::TqrAbstractTaskInfo*& t) { return database_->TablePack("T", "", t); });
  }
  Tally Restructure() override {
    qrOwned<qr::TqrServerDataDict> d(qr::qrNewItem<qr::TqrServerDataDict>());
    d->GetFieldsDescriptor()->AddField("Id", "", FT::qrtInt64, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("Name", "", FT::qrtShortString, kNameMax, 0, false);
    d->GetFieldsDescriptor()->AddField("Extra", "", FT::qrtInt32, 0, 0, false);
    AddKeyIndex(*d, "ById", 0, false);
    return RunMaintenance(
        [&](qr::TqrAbstractTaskInfo*& t) { return database_->TableRestructure("T", "", d.get(), nullptr, t); });
  }
  Tally Reindex() override {
    return RunMaintenance(
        [&](qr::TqrAbstractTaskInfo*& t) { return database_->TableRebuildIndex("T", "", "ById", 0, t); });
  }
  void SortByName() override {
    qrOwned<qr::TqrIndexDescriptor> key = NameKey();
    // A table-level operation runs on the caller's deadline: none here, as
    // for the storage side (the wrapped calls before left the cursor's).
    qr::qrSetThreadTimeout(0, true);
    Check(static_cast<qr::TqrServerTableCursor*>(cursor_)->SortRecords(*key), "sort");
  }
  void FkCreate(int32_t masters, bool cascade) override {
    qrOwned<qr::TqrServerDataDict> m(qr::qrNewItem<qr::TqrServerDataDict>());
    m->GetFieldsDescriptor()->AddField("Id", "", FT::qrtInt32, 0, 0, false);
    AddKeyIndex(*m, "ById", 0, false);
    if (cascade) AddRef(*m, "D", "ByMaster", 0, &qr::TqrCascadeDeleteActionDescriptor::StaticClass());
    qrOwned<qr::TqrServerDataDict> d(qr::qrNewItem<qr::TqrServerDataDict>());
    d->GetFieldsDescriptor()->AddField("Id", "", FT::qrtInt32, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("MasterId", "", FT::qrtInt32, 0, 0, false);
    AddKeyIndex(*d, "ById", 0, false);
    AddKeyIndex(*d, "ByMaster", 1, true);
    AddRef(*d, "M", "ById", 1, &qr::TqrTargetRequiredActionDescriptor::StaticClass());
    Check(database_->TableBuild(false, "M", "", m.get(), qr::tsPersistent, false), "build M");
    Check(database_->TableBuild(false, "D", "", d.get(), qr::tsPersistent, false), "build D");
    Check(database_->CursorOpen(masters_, "M", "", qr::omReadWrite, qr::smShared, 60000, false), "cursor M");
    Check(database_->CursorOpen(details_, "D", "", qr::omReadWrite, qr::smShared, 60000, false), "cursor D");
    Check(masters_->SwitchToIndex("ById", 0, false), "index M");
    Check(details_->SwitchToIndex("ById", 0, false), "index D");
    fkRecord_.assign(size_t(details_->GetDictionary()->GetFieldsDescriptor()->GetRecordLength()), 0);
    qr::TqrFieldsDescriptor& mf = *masters_->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> r(size_t(mf.GetRecordLength()), 0);
    Check(database_->TransactionStart(false, false), "start");
    for (int32_t k = 0; k < masters; ++k) {
      mf.InitRecord(r.data());
      mf.SetFieldFromVariant(r.data(), 0, qr::Variant(k));
      Check(masters_->RecordInsert(qr::qrltNoLock, r.data()), "insert master");
    }
    Check(database_->TransactionCommit(), "commit");
  }
  void FkInsertDetails(const std::vector<int32_t>& keys, int32_t masters) override {
    qr::TqrFieldsDescriptor& f = *details_->GetDictionary()->GetFieldsDescriptor();
    const int32_t offId = f.GetField(0)->fdOffset, offMaster = f.GetField(1)->fdOffset;
    Check(database_->TransactionStart(false, false), "start");
    for (int32_t k : keys) {
      const int32_t master = k % masters;
      f.InitRecord(fkRecord_.data());
      std::memcpy(fkRecord_.data() + offId, &k, 4);
      std::memcpy(fkRecord_.data() + offMaster, &master, 4);
      f.SetFieldNull(0, fkRecord_.data(), false);
      f.SetFieldNull(1, fkRecord_.data(), false);
      Check(details_->RecordInsert(qr::qrltNoLock, fkRecord_.data()), "insert detail");
    }
    Check(database_->TransactionCommit(), "commit");
  }
  void FkDeleteMaster(int32_t id) override {
    qr::TqrFieldsDescriptor& mf = *masters_->GetDictionary()->GetFieldsDescriptor();
    std::vector<uint8_t> r(size_t(mf.GetRecordLength()), 0);
    mf.InitRecord(r.data());
    mf.SetFieldFromVariant(r.data(), 0, qr::Variant(id));
    Check(masters_->SetToKey(qr::TqrSearchKeyAction::skaEqualFirst, 1, 0, false, r.data()), "find master");
    Check(masters_->RecordGetNext(qr::qrltNoLock, r.data()), "read master");
    Check(masters_->RecordDelete(r.data()), "delete master");
  }
  Tally FkScanDetails() override {
    Tally tally;
    qr::TqrFieldsDescriptor& f = *details_->GetDictionary()->GetFieldsDescriptor();
    const int32_t offId = f.GetField(0)->fdOffset, offMaster = f.GetField(1)->fdOffset;
    Check(details_->SetToBegin(), "begin");
    while (details_->RecordGetNext(qr::qrltNoLock, fkRecord_.data()) == 0) {
      int32_t k, master;
      std::memcpy(&k, fkRecord_.data() + offId, 4);
      std::memcpy(&master, fkRecord_.data() + offMaster, 4);
      tally.Add(FkRowHash(k, master));
    }
    return tally;
  }
  // The row's name as the dictionary reads it, to check the layout we fill.
  std::string NameThroughDictionary(int32_t k) {
    layout_->Fill(record_.data(), k);
    qr::Variant v;
    cursor_->GetDictionary()->GetFieldsDescriptor()->GetFieldAsVariant(record_.data(), 1, v);
    return v.AsString();
  }

 private:
  void UseIndex(const char* name) { Check(cursor_->SwitchToIndex(name, 0, false), name); }
  // The task started by start on the table, with the bench's cursor closed
  // (the task needs the table to itself), waited for; the row count after.
  Tally RunMaintenance(const std::function<int32_t(qr::TqrAbstractTaskInfo*&)>& start) {
    qr::TqrAbstractServerObject::SafeFree(cursor_);
    cursor_ = nullptr;
    qr::qrSetThreadTimeout(0, true);
    qr::TqrAbstractTaskInfo* task = nullptr;
    Check(start(task), "task start");
    bool finished = false;
    qr::TqrTaskStatus status;
    for (;;) {
      Check(task->GetStatus(finished, status), "task status");
      if (finished) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const int32_t result = int32_t(qr::qrGetLE32(status.Bytes + 20));
    qr::TqrAbstractServerObject::SafeFree(task);
    Check(result, "task");
    Check(database_->CursorOpen(cursor_, "T", "", qr::omReadWrite, qr::smShared, 10000, false), "cursor");
    int64_t n = 0;
    Check(cursor_->GetRecordCountEx(0, n, false), "count");
    return Tally{uint64_t(n), 0};
  }

  qr::TqrServerEngine* engine_ = nullptr;
  qr::TqrAbstractSession* session_ = nullptr;
  qr::TqrAbstractDatabase* database_ = nullptr;
  qr::TqrAbstractCursor* cursor_ = nullptr;
  qr::TqrAbstractCursor* masters_ = nullptr;
  qr::TqrAbstractCursor* details_ = nullptr;
  std::optional<RecordLayout> layout_;
  std::vector<uint8_t> record_, fkRecord_;
};

// The same work through the storage API: a folder, the table and its key
// index engine, without sessions, cursors or table links.
class Storage : public Side {
 public:
  ~Storage() override { Close(); }
  void Create(const fs::path& dir, uint32_t cacheMb) override {
    Close();
    bm_.reset(qr::create<qr::TqrBufferManager>());
    bm_->SetMaxRam(cacheMb);
    folder_.reset(qr::create<qr::TqrTableFolder>(bm_.get(), dir.string()));
    table_ = qr::TqrTableHarness::Create(*folder_, "T.qr1", Dictionary(), {});
    auto t = table_->StartTransaction();
    qr::TqrIndicesExtension* ext = qr::TqrIndicesExtension::Attach(*table_, t.get());
    t->Commit();
    if (!ext) throw std::runtime_error("storage: no indices");
    for (int32_t i = 0; i < ext->Indices().GetIndexCount(); ++i) {
      auto* x = static_cast<qr::TqrStaticKeyBstarTreeIndexEngine*>(ext->Indices().GetIndexEngine(i));
      if (x->IndexName() == "ById") pk_ = x;
      if (x->IndexName() == kSequentialIndex) seq_ = x;
    }
    if (!pk_ || !seq_) throw std::runtime_error("storage: an index is missing");
    path_ = pk_->CreateIndexPath();
    seqPath_ = seq_->CreateIndexPath();
    key_.assign(pk_->KeyEngine().KeyLength(), 0);
    layout_.emplace(table_->Dictionary().GetFieldsDescriptor());
    record_.assign(table_->Records().GetRecordLength(), 0);
  }
  void Close() override {
    path_.reset();
    seqPath_.reset();
    pk_ = seq_ = nullptr;
    table_.reset();
    folder_.reset();
    bm_.reset();
  }
  void InsertAll(const std::vector<int32_t>& keys) override {
    auto t = table_->StartTransaction();
    for (int32_t k : keys) {
      layout_->Fill(record_.data(), k);
      table_->InsertRecord(t.get(), record_.data());
    }
    t->Commit();
  }
  void InsertEachCommitted(const std::vector<int32_t>& keys) override {
    for (int32_t k : keys) {
      auto t = table_->StartTransaction();
      layout_->Fill(record_.data(), k);
      table_->InsertRecord(t.get(), record_.data());
      t->Commit();
    }
  }
  Tally Lookup(const std::vector<int32_t>& keys) override {
    Tally tally;
    auto t = table_->StartTransaction();
    for (int32_t k : keys) {
      layout_->FillKey(record_.data(), k);
      if (int32_t e = pk_->KeyEngine().BuildKey(record_.data(), key_.data(), true, 0)) throw qr::EqrBaseException(e);
      if (!pk_->FindKey(t.get(), key_.data(), nullptr, qr::TqrSearchKeyAction::skaEqualFirst, *path_, 0, 0, 0)) continue;
      table_->Records().ReadRecord(t.get(), record_.data(), path_->RefNr);
      tally.Add(layout_->Hash(record_.data()));
    }
    t->Rollback();
    return tally;
  }
  // The sequential access index walked, each record read through a hint
  // (what a cursor on that index asks of storage).
  Tally Scan() override {
    Tally tally;
    auto t = table_->StartTransaction();
    qr::TqrRangeBound none;
    qr::TqrRecordReadHint hint;
    seq_->Iterate(t.get(), *seqPath_, nullptr, &none, &none, [&](const uint8_t*, int64_t ref) {
      table_->Records().ReadRecordHinted(t.get(), record_.data(), ref, hint);
      tally.Add(layout_->Hash(record_.data()));
      return 0;
    });
    t->Rollback();
    return tally;
  }
  // The record blocks scanned in order, every live record handed over.
  Tally BatchScan() override {
    struct Visit {
      const RecordLayout* layout;
      Tally tally;
      static int32_t Row(void* self, intptr_t, uint8_t* record, uint32_t, uint32_t) {
        auto* v = static_cast<Visit*>(self);
        v->tally.Add(v->layout->Hash(record));
        return 0;
      }
    } visit{&*layout_, {}};
    qr::qrSetThreadTimeout(0, true);  // the scan checks the thread's deadline: none left over from the server side
    auto t = table_->StartTransaction();
    int64_t ref = 0;
    uint8_t* record = record_.data();
    table_->Records().ScanForward(t.get(), ref, &record, &Visit::Row, &visit, 0, nullptr);
    t->Rollback();
    return visit.tally;
  }
  Tally ScanByKey() override {
    Tally tally;
    auto t = table_->StartTransaction();
    qr::TqrRangeBound none;
    pk_->Iterate(t.get(), *path_, nullptr, &none, &none, [&](const uint8_t*, int64_t ref) {
      table_->Records().ReadRecord(t.get(), record_.data(), ref);
      tally.Add(layout_->Hash(record_.data()));
      return 0;
    });
    t->Rollback();
    return tally;
  }
  Tally CopyAll() override {
    qrOwned<qr::TqrTableHarness> copy = qr::TqrTableHarness::Create(*folder_, "T2.qr1", Dictionary(), {});
    auto t = copy->StartTransaction();
    if (!qr::TqrIndicesExtension::Attach(*copy, t.get())) throw std::runtime_error("storage: no indices");
    t->Commit();
    auto c = copy->StartTransaction();
    qr::TqrRangeBound none;
    pk_->Iterate(c.get(), *path_, nullptr, &none, &none, [&](const uint8_t*, int64_t ref) {
      table_->Records().ReadRecord(c.get(), record_.data(), ref);
      copy->InsertRecord(c.get(), record_.data());
      return 0;
    });
    const uint64_t n = uint64_t(copy->Records().GetRecordCount(c.get()));
    c->Commit();
    return Tally{n, 0};
  }
  Tally DeleteAll() override {
    auto t = table_->StartTransaction();
    std::vector<int64_t> refs;
    qr::TqrRangeBound none;
    pk_->Iterate(t.get(), *path_, nullptr, &none, &none, [&](const uint8_t*, int64_t ref) {
      refs.push_back(ref);
      return 0;
    });
    for (int64_t ref : refs) table_->DeleteRecord(t.get(), ref);
    t->Commit();
    return Tally{refs.size(), 0};
  }
  Tally CountMany(int times) override {
    auto t = table_->StartTransaction();
    int64_t n = 0;
    for (int i = 0; i < times; ++i) n = table_->Records().GetRecordCount(t.get());
    t->Rollback();
    return Tally{uint64_t(n), 0};
  }
  void SortByName() override {
    qrOwned<qr::TqrIndexDescriptor> key = NameKey();
    qr::TqrMemoryTemporaryTables runs;
    qr::qrSetThreadTimeout(0, true);  // no deadline left over from the server side
    auto t = table_->StartTransaction();
    qrOwned<qr::TqrBaseSortEngine> sort = qr::qrCreateSortEngine(&runs, *key, table_->Dictionary());
    Check(qr::qrPutAllRecords(*table_, t.get(), *sort), "sort put");
    Check(qr::qrReplaceAllRecords(*table_, t.get(), *sort), "sort replace");
    t->Commit();
  }

 private:
  qrOwned<qr::TqrBufferManager> bm_;
  qrOwned<qr::TqrTableFolder> folder_;
  qrOwned<qr::TqrTableHarness> table_;
  qr::TqrStaticKeyBstarTreeIndexEngine* pk_ = nullptr;
  qr::TqrStaticKeyBstarTreeIndexEngine* seq_ = nullptr;
  qrOwned<qr::TqrStaticKeyBstarTreeIndexPath> path_, seqPath_;
  std::optional<RecordLayout> layout_;
  std::vector<uint8_t> key_, record_;
};

// The peer: prepared statements, rollback journal with full syncs.
class Peer : public Side {
 public:
  ~Peer() override { Close(); }
  void Create(const fs::path& dir, uint32_t cacheMb) override {
    Close();
    if (sqlite3_open((dir / "t.db").string().c_str(), &db_) != SQLITE_OK) throw std::runtime_error("peer: open");
    Exec("PRAGMA page_size=4096");
    Exec("PRAGMA journal_mode=DELETE");
    Exec("PRAGMA synchronous=FULL");
    Exec("PRAGMA cache_size=-" + std::to_string(cacheMb * 1024));
    Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)");
    insert_ = Prepare("INSERT INTO t VALUES(?1, ?2)");
    select_ = Prepare("SELECT id, name FROM t WHERE id = ?1");
    scan_ = Prepare("SELECT id, name FROM t ORDER BY id");
  }
  void Close() override {
    for (sqlite3_stmt** s : {&insert_, &select_, &scan_}) {
      if (*s) sqlite3_finalize(*s);
      *s = nullptr;
    }
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  void InsertAll(const std::vector<int32_t>& keys) override {
    Exec("BEGIN");
    for (int32_t k : keys) Insert(k);
    Exec("COMMIT");
  }
  void InsertEachCommitted(const std::vector<int32_t>& keys) override {
    for (int32_t k : keys) Insert(k);
  }
  Tally Lookup(const std::vector<int32_t>& keys) override {
    Tally tally;
    Exec("BEGIN");
    for (int32_t k : keys) {
      sqlite3_bind_int(select_, 1, k);
      if (sqlite3_step(select_) == SQLITE_ROW) tally.Add(Row(select_));
      sqlite3_reset(select_);
    }
    Exec("COMMIT");
    return tally;
  }
  Tally Scan() override {
    Tally tally;
    while (sqlite3_step(scan_) == SQLITE_ROW) tally.Add(Row(scan_));
    sqlite3_reset(scan_);
    return tally;
  }
  Tally CopyAll() override {
    Exec("CREATE TABLE t2(id INTEGER PRIMARY KEY, name TEXT)");
    Exec("INSERT INTO t2 SELECT * FROM t");
    return Tally{uint64_t(sqlite3_changes(db_)), 0};
  }
  Tally DeleteAll() override {
    Exec("DELETE FROM t WHERE id >= 0");
    return Tally{uint64_t(sqlite3_changes(db_)), 0};
  }
  Tally CountMany(int times) override {
    sqlite3_stmt* count = Prepare("SELECT count(*) FROM t");
    uint64_t n = 0;
    for (int i = 0; i < times; ++i) {
      if (sqlite3_step(count) == SQLITE_ROW) n = uint64_t(sqlite3_column_int64(count, 0));
      sqlite3_reset(count);
    }
    sqlite3_finalize(count);
    return Tally{n, 0};
  }
  void SortByName() override {
    Exec("BEGIN");
    Exec("CREATE TABLE s AS SELECT * FROM t ORDER BY name");
    Exec("COMMIT");
  }
  Tally SortedRows() override {
    Tally tally;
    sqlite3_stmt* rows = Prepare("SELECT id, name FROM s");
    while (sqlite3_step(rows) == SQLITE_ROW) tally.Add(Row(rows));
    sqlite3_finalize(rows);
    return tally;
  }
  void DeleteSome() override { Exec("DELETE FROM t WHERE id % 10 < 3"); }
  Tally Pack() override {
    Exec("VACUUM");
    return CountMany(1);
  }
  Tally Restructure() override {
    Exec("BEGIN");
    Exec("CREATE TABLE n(id INTEGER PRIMARY KEY, name TEXT, extra INTEGER)");
    Exec("INSERT INTO n SELECT id, name, NULL FROM t");
    Exec("DROP TABLE t");
    Exec("ALTER TABLE n RENAME TO t");
    Exec("COMMIT");
    return CountMany(1);
  }
  void IndexTheKey() override { Exec("CREATE UNIQUE INDEX t_id ON t(id)"); }
  Tally Reindex() override {
    Exec("REINDEX t_id");
    return CountMany(1);
  }
  void FkCreate(int32_t masters, bool) override {
    Exec("PRAGMA foreign_keys=ON");
    Exec("CREATE TABLE m(id INTEGER PRIMARY KEY)");
    Exec("CREATE TABLE d(id INTEGER PRIMARY KEY, mid INTEGER NOT NULL REFERENCES m(id) ON DELETE CASCADE)");
    Exec("CREATE INDEX d_mid ON d(mid)");
    sqlite3_stmt* insert = Prepare("INSERT INTO m VALUES(?1)");
    Exec("BEGIN");
    for (int32_t k = 0; k < masters; ++k) {
      sqlite3_bind_int(insert, 1, k);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("peer: insert master");
      sqlite3_reset(insert);
    }
    Exec("COMMIT");
    sqlite3_finalize(insert);
  }
  void FkInsertDetails(const std::vector<int32_t>& keys, int32_t masters) override {
    sqlite3_stmt* insert = Prepare("INSERT INTO d VALUES(?1, ?2)");
    Exec("BEGIN");
    for (int32_t k : keys) {
      sqlite3_bind_int(insert, 1, k);
      sqlite3_bind_int(insert, 2, k % masters);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("peer: insert detail");
      sqlite3_reset(insert);
    }
    Exec("COMMIT");
    sqlite3_finalize(insert);
  }
  void FkDeleteMaster(int32_t id) override { Exec("DELETE FROM m WHERE id = " + std::to_string(id)); }
  Tally FkScanDetails() override {
    Tally tally;
    sqlite3_stmt* scan = Prepare("SELECT id, mid FROM d");
    while (sqlite3_step(scan) == SQLITE_ROW) tally.Add(FkRowHash(sqlite3_column_int(scan, 0), sqlite3_column_int(scan, 1)));
    sqlite3_finalize(scan);
    return tally;
  }

 private:
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("peer: " + sql + ": " + text);
    }
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error("peer: prepare");
    return s;
  }
  void Insert(int32_t k) {
    const std::string name = NameOf(k);
    sqlite3_bind_int(insert_, 1, k);
    sqlite3_bind_text(insert_, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert_) != SQLITE_DONE) throw std::runtime_error("peer: insert");
    sqlite3_reset(insert_);
  }
  static uint64_t Row(sqlite3_stmt* s) {
    const int32_t k = sqlite3_column_int(s, 0);
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    return RowHash(k, name, size_t(sqlite3_column_bytes(s, 1)));
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
};

// --- running the scenarios -------------------------------------------------------------------------

struct Scratch {
  fs::path root;
  int next = 0;
  Scratch() {
    char pattern[] = "/tmp/bench_server_XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("no scratch folder");
    root = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path Fresh() {
    fs::path p = root / std::to_string(next++);
    fs::create_directories(p);
    return p;
  }
  void Drop(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Result {
  double perSecond[3] = {};  // ours, peer, storage
  Tally tally[3];
};

constexpr const char* kSideNames[3] = {"ours", "peer", "storage"};

// What the process of one measurement sends back.
struct Outcome {
  double seconds = 0;
  Tally tally;
  int failed = 0;
  char error[400] = {};
};

// The threads of this process (a fork copies only the calling one).
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Runs f in a child process of its own: its first-touch page faults, heap
// growth and allocator state are its own, whichever scenario or side ran
// before (a full run's later scenarios otherwise inherit the heap the
// earlier ones left).
Outcome InFreshProcess(const std::function<Outcome()>& f) {
  if (ThreadCount() != 1) throw std::runtime_error("a measurement forks a process that runs other threads");
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    Outcome o;
    try {
      o = f();
    } catch (const std::exception& e) {
      o.failed = 1;
      std::snprintf(o.error, sizeof o.error, "%s", e.what());
    }
    const char* p = reinterpret_cast<const char*>(&o);
    for (size_t n = sizeof o; n > 0;) {
      const ssize_t w = ::write(fds[1], p, n);
      if (w <= 0) _exit(4);
      p += w;
      n -= size_t(w);
    }
    _exit(0);
  }
  ::close(fds[1]);
  Outcome o;
  char* p = reinterpret_cast<char*>(&o);
  size_t left = sizeof o;
  while (left > 0) {
    const ssize_t r = ::read(fds[0], p, left);
    if (r <= 0) break;
    p += r;
    left -= size_t(r);
  }
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (left > 0) throw std::runtime_error("a measurement's process ended without its answer");
  if (o.failed) throw std::runtime_error(o.error);
  return o;
}

// setup (untimed), body (timed, doing `operations` operations), then verify
// (untimed, when given: the rows the body left) on each side in a fresh
// folder and a fresh process; the first side turns from run to run.
Result Run(Scratch& scratch, uint32_t cacheMb, int runs, uint64_t operations,
           const std::function<void(Side&)>& setup, const std::function<Tally(Side&)>& body,
           const std::function<Tally(Side&)>& verify, bool withStorage) {
  std::vector<double> figures[3];
  Result result;
  for (int run = 0; run < runs; ++run)
    for (int turn = 0; turn < 3; ++turn) {
      const int which = (turn + run) % 3;
      if (which == 2 && !withStorage) {
        figures[2].push_back(0);
        continue;
      }
      const fs::path dir = scratch.Fresh();
      const Outcome o = InFreshProcess([&] {
        std::unique_ptr<Side> side;
        if (which == 0) side = std::make_unique<Ours>();
        else if (which == 1) side = std::make_unique<Peer>();
        else side = std::make_unique<Storage>();
        side->Create(dir, cacheMb);
        setup(*side);
        Outcome out;
        const auto start = std::chrono::steady_clock::now();
        out.tally = body(*side);
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (verify) out.tally = verify(*side);
        side->Close();
        return out;
      });
      result.tally[which] = o.tally;
      figures[which].push_back(double(operations) / std::max(o.seconds, 1e-9));
      scratch.Drop(dir);
    }
  for (int i = 0; i < 3; ++i) result.perSecond[i] = Median(figures[i]);
  return result;
}

// --- contention: sessions on threads, read-modify-write transactions ------------------------------

// Each row holds a count (as the name's text) that every transaction on it
// raises by one: the final rows depend only on how often each key was
// drawn, never on the order the sessions ran in, so both sides end alike.
int32_t ContentionRows(bool quick) { return quick ? 100 : 1000; }

// The keys session s raises, one per transaction: the same on both sides.
std::vector<int32_t> ContentionKeys(int session, int transactions, int32_t rows) {
  std::mt19937_64 rng(uint64_t(kBenchSeed) * 1000003u + uint64_t(session));
  std::vector<int32_t> keys(static_cast<size_t>(transactions));
  for (int32_t& k : keys) k = int32_t(rng() % uint64_t(rows));
  return keys;
}

// Sessions refused together must not retry together: a retry waits a random
// time below a bound that doubles with the attempts (0.2 ms up to 51 ms).
void BackOff(std::mt19937_64& rng, int attempt) {
  const uint64_t bound = uint64_t(200) << std::min(attempt, 8);
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % bound));
}

// Runs one worker per session on its own thread; the clock runs from the
// moment every worker is ready (sessions open) until the last one is done.
// Each worker: prepare() untimed, then work(); a non-empty answer is a fault.
double RunSessions(int sessions, const std::function<void(int)>& prepare,
                   const std::function<std::string(int)>& work) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::string> faults(static_cast<size_t>(sessions));
  std::vector<std::thread> threads;
  for (int s = 0; s < sessions; ++s)
    threads.emplace_back([&, s] {
      try {
        prepare(s);
      } catch (const std::exception& e) {
        faults[size_t(s)] = e.what();
      }
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      if (faults[size_t(s)].empty()) {
        try {
          faults[size_t(s)] = work(s);
        } catch (const std::exception& e) {
          faults[size_t(s)] = e.what();
        }
      }
    });
  while (ready.load() < sessions) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const std::string& f : faults)
    if (!f.empty()) throw std::runtime_error("contention: " + f);
  return seconds;
}

// Refusals a transaction of this scenario meets and retries after.
bool Retryable(int32_t r) {
  return r == qr::qrErrFileLocked || r == qr::qrErrRecordLocked || r == qr::qrErrRecordLockFailed ||
         r == qr::qrErrLockTimeout || r == qr::qrErrConflictingLock || r == qr::qrErrDeadlock;
}

constexpr int kContentionAttempts = 10000;

// Ours: one server engine; each session on its own thread with its own
// session, database and cursor on the key index.
class OursContention {
 public:
  OursContention(const fs::path& dir, int32_t rows) : dir_(dir.string()) {
    engine_ = qr::create<qr::TqrServerEngine>(nullptr);
    engine_->SetName("BenchContention");
    engine_->SetMaxRAM(8);
    engine_->ChangeState(qr::qrcsStarted);
    Worker w;
    Open(w);
    auto dict = Dictionary();
    Check(w.database->TableBuild(false, "T", "", dict.get(), qr::tsPersistent, false), "build");
    OpenCursor(w);
    Check(w.database->TransactionStart(false, false), "start");
    for (int32_t k = 0; k < rows; ++k) {
      Fill(w, k, 0);
      Check(w.cursor->RecordInsert(qr::qrltNoLock, w.record.data()), "insert");
    }
    Check(w.database->TransactionCommit(), "commit");
    Close(w);
  }
  ~OursContention() {
    engine_->ChangeState(qr::qrcsInactive);
    qr::free(engine_);
  }

  double Run(int sessions, const std::vector<std::vector<int32_t>>& keys) {
    std::vector<Worker> workers(static_cast<size_t>(sessions));
    const double seconds = RunSessions(
        sessions,
        [&](int s) {
          qr::qrSetThreadTimeout(0, true);
          Open(workers[size_t(s)]);
          OpenCursor(workers[size_t(s)]);
        },
        [&](int s) { return Work(workers[size_t(s)], keys[size_t(s)], uint64_t(s)); });
    for (Worker& w : workers) Close(w);
    return seconds;
  }

  Tally Rows() {
    Worker w;
    Open(w);
    OpenCursor(w);
    Tally tally;
    Check(w.cursor->SetToBegin(), "begin");
    while (w.cursor->RecordGetNext(qr::qrltNoLock, w.record.data()) == 0) tally.Add(Hash(w));
    Close(w);
    return tally;
  }

 private:
  struct Worker {
    qr::TqrAbstractSession* session = nullptr;
    qr::TqrAbstractDatabase* database = nullptr;
    qr::TqrAbstractCursor* cursor = nullptr;
    const qr::TqrFieldsDescriptor* fields = nullptr;
    std::vector<uint8_t> record;
  };

  void Open(Worker& w) {
    Check(engine_->SessionOpen(w.session, "", "", "", 10000), "session");
    Check(w.session->DatabaseOpen(w.database, "Path", dir_, nullptr, qr::omReadWrite, qr::smShared, 10000),
          "database");
  }
  void OpenCursor(Worker& w) {
    Check(w.database->CursorOpen(w.cursor, "T", "", qr::omReadWrite, qr::smShared, 10000, false), "cursor");
    Check(w.cursor->SwitchToIndex("ById", 0, false), "index");
    w.fields = w.cursor->GetDictionary()->GetFieldsDescriptor();
    w.record.assign(size_t(w.fields->GetRecordLength()), 0);
  }
  static void Close(Worker& w) {
    if (w.cursor) qr::TqrAbstractServerObject::SafeFree(w.cursor);
    if (w.session) qr::TqrAbstractServerObject::SafeFree(w.session);
    w = Worker{};
  }
  static void Fill(Worker& w, int32_t k, int64_t count) {
    uint8_t* r = w.record.data();
    const int32_t offId = w.fields->GetField(0)->fdOffset, offName = w.fields->GetField(1)->fdOffset;
    w.fields->InitRecord(r);
    std::memcpy(r + offId, &k, 4);
    const std::string text = std::to_string(count);
    r[offName] = uint8_t(text.size());
    std::memcpy(r + offName + 1, text.data(), text.size());
    w.fields->SetFieldNull(0, r, false);
    w.fields->SetFieldNull(1, r, false);
  }
  static int64_t Count(const Worker& w) {
    const uint8_t* r = w.record.data() + w.fields->GetField(1)->fdOffset;
    return std::atoll(std::string(reinterpret_cast<const char*>(r + 1), r[0]).c_str());
  }
  static uint64_t Hash(const Worker& w) {
    const uint8_t* r = w.record.data();
    int32_t k;
    std::memcpy(&k, r + w.fields->GetField(0)->fdOffset, 4);
    const uint8_t* name = r + w.fields->GetField(1)->fdOffset;
    return RowHash(k, reinterpret_cast<const char*>(name + 1), name[0]);
  }
  std::string Work(Worker& w, const std::vector<int32_t>& keys, uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int32_t k : keys)
      for (int attempt = 0;; ++attempt) {
        // The table taken whole at the start, as the peer's BEGIN IMMEDIATE
        // does: a read followed by a change never has to upgrade its link.
        int32_t r = w.database->TransactionStartWith(false, false, {&w.cursor, 1});
        if (r == 0) {
          Fill(w, k, 0);
          r = w.cursor->SetToKey(qr::TqrSearchKeyAction::skaEqualFirst, 1, 0, false, w.record.data());
        }
        if (r == 0) r = w.cursor->RecordGetNext(qr::qrltNoLock, w.record.data());
        if (r == 0) {
          Fill(w, k, Count(w) + 1);
          r = w.cursor->RecordModify(w.record.data(), true);
        }
        if (r == 0) r = w.database->TransactionCommit();
        if (r == 0) break;
        (void)w.database->TransactionRollback();
        if (!Retryable(r) || attempt >= kContentionAttempts)
          return "ours: key " + std::to_string(k) + ": error " + std::to_string(r);
        BackOff(rng, attempt);
      }
    return {};
  }

  std::string dir_;
  qr::TqrServerEngine* engine_ = nullptr;
};

// The peer: one connection per session, write-ahead log with full syncs,
// BEGIN IMMEDIATE and a busy handler.
class PeerContention {
 public:
  PeerContention(const fs::path& dir, int32_t rows) : path_((dir / "c.db").string()) {
    sqlite3* db = Connect();
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)");
    Exec(db, "BEGIN");
    for (int32_t k = 0; k < rows; ++k) Exec(db, "INSERT INTO t VALUES(" + std::to_string(k) + ", '0')");
    Exec(db, "COMMIT");
    sqlite3_close(db);
  }

  double Run(int sessions, const std::vector<std::vector<int32_t>>& keys) {
    std::vector<sqlite3*> dbs(static_cast<size_t>(sessions), nullptr);
    const double seconds = RunSessions(
        sessions, [&](int s) { dbs[size_t(s)] = Connect(); },
        [&](int s) { return Work(dbs[size_t(s)], keys[size_t(s)], uint64_t(s)); });
    for (sqlite3* db : dbs)
      if (db) sqlite3_close(db);
    return seconds;
  }

  Tally Rows() {
    sqlite3* db = Connect();
    sqlite3_stmt* rows = nullptr;
    Tally tally;
    if (sqlite3_prepare_v2(db, "SELECT id, name FROM t", -1, &rows, nullptr) == SQLITE_OK)
      while (sqlite3_step(rows) == SQLITE_ROW)
        tally.Add(RowHash(sqlite3_column_int(rows, 0), reinterpret_cast<const char*>(sqlite3_column_text(rows, 1)),
                          size_t(sqlite3_column_bytes(rows, 1))));
    sqlite3_finalize(rows);
    sqlite3_close(db);
    return tally;
  }

 private:
  sqlite3* Connect() {
    sqlite3* db = nullptr;
    if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK) throw std::runtime_error("peer: open");
    sqlite3_busy_timeout(db, 10000);
    Exec(db, "PRAGMA synchronous=FULL");
    return db;
  }
  static void Exec(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error("peer: " + sql + ": " + sqlite3_errmsg(db));
  }
  static std::string Work(sqlite3* db, const std::vector<int32_t>& keys, uint64_t seed) {
    std::mt19937_64 rng(seed);
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* update = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM t WHERE id = ?1", -1, &select, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "UPDATE t SET name = ?2 WHERE id = ?1", -1, &update, nullptr) != SQLITE_OK)
      return "peer: prepare";
    std::string fault;
    for (int32_t k : keys)
      for (int attempt = 0;; ++attempt) {
        bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (ok) {
          sqlite3_bind_int(select, 1, k);
          ok = sqlite3_step(select) == SQLITE_ROW;
          const std::string text =
              ok ? std::to_string(std::atoll(reinterpret_cast<const char*>(sqlite3_column_text(select, 0))) + 1) : "";
          sqlite3_reset(select);
          if (ok) {
            sqlite3_bind_int(update, 1, k);
            sqlite3_bind_text(update, 2, text.data(), int(text.size()), SQLITE_TRANSIENT);
            ok = sqlite3_step(update) == SQLITE_DONE;
            sqlite3_reset(update);
          }
        }
        if (ok) ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (ok) break;
        const int code = sqlite3_errcode(db);
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || attempt >= kContentionAttempts) {
          fault = "peer: key " + std::to_string(k) + ": " + sqlite3_errstr(code);
          break;
        }
        BackOff(rng, attempt);
      }
    sqlite3_finalize(select);
    sqlite3_finalize(update);
    return fault;
  }

  std::string path_;
};

// One line per session count; the two sides take turns from run to run, each
// run in fresh folders.  Answers the number of mismatches.
int RunContention(Scratch& scratch, bool quick, int runs, int only) {
  const int32_t rows = ContentionRows(quick);
  const int perSession = quick ? 10 : 100;
  int failures = 0;
  for (int sessions : {1, 4, 16}) {
    if (only && sessions != only) continue;
    std::vector<std::vector<int32_t>> keys;
    for (int s = 0; s < sessions; ++s) keys.push_back(ContentionKeys(s, perSession, rows));
    const double transactions = double(sessions) * perSession;
    std::vector<double> figures[2];
    Tally tally[2];
    for (int run = 0; run < runs; ++run)
      for (int turn = 0; turn < 2; ++turn) {
        const int which = (turn + run) % 2;
        const fs::path dir = scratch.Fresh();
        double seconds;
        if (which == 0) {
          OursContention side(dir, rows);
          seconds = side.Run(sessions, keys);
          tally[0] = side.Rows();
        } else {
          PeerContention side(dir, rows);
          seconds = side.Run(sessions, keys);
          tally[1] = side.Rows();
        }
        figures[which].push_back(transactions / std::max(seconds, 1e-9));
        scratch.Drop(dir);
      }
    const double ours = Median(figures[0]), peer = Median(figures[1]);
    std::printf("scenario=contention sessions=%d ours_per_s=%.0f peer_per_s=%.0f ratio=%.2f\n", sessions, ours, peer,
                ours / peer);
    std::fflush(stdout);
    if (tally[0].count != tally[1].count || tally[0].digest != tally[1].digest) {
      std::printf("# MISMATCH contention sessions=%d: ours count=%" PRIu64 " digest=%016" PRIx64
                  ", peer count=%" PRIu64 " digest=%016" PRIx64 "\n",
                  sessions, tally[0].count, tally[0].digest, tally[1].count, tally[1].digest);
      ++failures;
    }
  }
  return failures;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_server_vs_sqlite [--quick] [--rows N] [--filter NAME] [--sessions N] [--cache 8|256]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  long long rows = 1000000;
  std::string filter;
  int sessions = 0;
  unsigned onlyCache = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "--rows" && i + 1 < argc) rows = std::atoll(argv[++i]);
    else if (a == "--filter" && i + 1 < argc) filter = argv[++i];
    // The contention scenario at one session count only (for profiles).
    else if (a == "--sessions" && i + 1 < argc) sessions = std::atoi(argv[++i]);
    // One cache size only (for profiles).
    else if (a == "--cache" && i + 1 < argc) onlyCache = unsigned(std::atoi(argv[++i]));
    else return Usage();
  }
  if (rows < 1 || rows > 100000000) return Usage();
  if (sessions != 0 && sessions != 1 && sessions != 4 && sessions != 16) return Usage();
  if (onlyCache != 0 && onlyCache != 8 && onlyCache != 256) return Usage();
  if (quick) rows = std::max<long long>(rows / 100, 100);
  const int runs = quick ? 1 : 3;
  const int autocommitRows = quick ? 100 : kAutocommitRows;
  // The server row registers the reference engines the fk scenarios use.
  qr::EngineStartup classes(qr::Subsystem::Server);
  qr::qrSetThreadTimeout(0, true);

  std::vector<int32_t> keys(static_cast<size_t>(rows));
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = int32_t(i);
  std::mt19937_64 rng(kBenchSeed);
  std::shuffle(keys.begin(), keys.end(), rng);
  std::vector<int32_t> lookups = keys;
  std::shuffle(lookups.begin(), lookups.end(), rng);
  const std::vector<int32_t> autocommitKeys(keys.begin(), keys.begin() + std::min<long long>(rows, autocommitRows));

  std::printf("# rows=%lld runs=%d peer=%s\n", rows, runs, sqlite3_libversion());
  int failures = 0;
  try {
    Scratch scratch;
    {
      // The record layout the sides fill must be the one the dictionary reads.
      Ours probe;
      const fs::path dir = scratch.Fresh();
      probe.Create(dir, 8);
      if (probe.NameThroughDictionary(12345) != NameOf(12345)) throw std::runtime_error("the name layout is not the dictionary's");
      probe.Close();
    }
    struct Scenario {
      const char* name;
      uint64_t operations;
      std::function<void(Side&)> setup;
      std::function<Tally(Side&)> body;
      std::function<Tally(Side&)> verify;
      bool withStorage = true;
    };
    const int32_t fkMasters = int32_t(std::max<long long>(rows / 10, 1));
    const int32_t cascadeDetails = int32_t(std::min<long long>(std::max<long long>(rows / 10, 1), 100000));
    std::vector<int32_t> cascadeKeys(keys.begin(), keys.begin() + cascadeDetails);
    // Every detail on master 0: keys that are multiples of the master count,
    // which stays small enough for the largest key to fit in 32 bits.
    const int32_t cascadeMasters =
        int32_t(std::max<long long>(1, std::min<long long>(fkMasters, INT32_MAX / cascadeDetails)));
    for (int32_t& k : cascadeKeys) k = int32_t(int64_t(&k - cascadeKeys.data()) * cascadeMasters);
    const std::function<Tally(Side&)> scanDetails = [](Side& s) { return s.FkScanDetails(); };
    const auto loadAll = [&](Side& s) { s.InsertAll(keys); };
    const std::function<Tally(Side&)> scan = [](Side& s) { return s.Scan(); };
    const Scenario scenarios[] = {
        {"insert_tx", uint64_t(rows), [](Side&) {},
         [&](Side& s) {
           s.InsertAll(keys);
           return Tally{};
         },
         scan},
        {"insert_autocommit", autocommitKeys.size(), [](Side&) {},
         [&](Side& s) {
           s.InsertEachCommitted(autocommitKeys);
           return Tally{};
         },
         scan},
        {"point_lookup", uint64_t(rows), loadAll, [&](Side& s) { return s.Lookup(lookups); }, {}},
        {"scan_next", uint64_t(rows), loadAll, scan, {}},
        {"batch_scan", uint64_t(rows), loadAll, [](Side& s) { return s.BatchScan(); }, {}},
        {"scan_next_by_key", uint64_t(rows), loadAll, [](Side& s) { return s.ScanByKey(); }, {}},
        {"batch_scan_by_key", uint64_t(rows), loadAll, [](Side& s) { return s.BatchScanByKey(); }, {}},
        {"copy_records", uint64_t(rows), loadAll, [](Side& s) { return s.CopyAll(); }, {}},
        {"delete_all", uint64_t(rows), loadAll, [](Side& s) { return s.DeleteAll(); }, {}},
        {"count_mode0", uint64_t(kCounts), loadAll, [](Side& s) { return s.CountMany(kCounts); }, {}},
        {"sort_records", uint64_t(rows), loadAll,
         [](Side& s) {
           s.SortByName();
           return Tally{};
         },
         [](Side& s) { return s.SortedRows(); }},
        {"pack", uint64_t(rows - (rows + 9) / 10 * 3),
         [&](Side& s) {
           s.InsertAll(keys);
           s.DeleteSome();
         },
         [](Side& s) { return s.Pack(); }, {}, false},
        {"restructure", uint64_t(rows), loadAll, [](Side& s) { return s.Restructure(); }, {}, false},
        {"reindex", uint64_t(rows),
         [&](Side& s) {
           s.InsertAll(keys);
           s.IndexTheKey();
         },
         [](Side& s) { return s.Reindex(); }, {}, false},
        {"fk_insert", uint64_t(rows), [&](Side& s) { s.FkCreate(fkMasters, false); },
         [&](Side& s) {
           s.FkInsertDetails(keys, fkMasters);
           return Tally{};
         },
         scanDetails, false},
        {"fk_cascade_delete", uint64_t(cascadeDetails),
         [&](Side& s) {
           s.FkCreate(cascadeMasters, true);
           s.FkInsertDetails(cascadeKeys, cascadeMasters);
         },
         [&](Side& s) {
           s.FkDeleteMaster(0);
           return Tally{};
         },
         scanDetails, false},
    };
    for (uint32_t cacheMb : {8u, 256u})
      for (const Scenario& sc : scenarios) {
        if (!filter.empty() && filter != sc.name) continue;
        if (onlyCache != 0 && onlyCache != cacheMb) continue;
        const Result r = Run(scratch, cacheMb, runs, sc.operations, sc.setup, sc.body, sc.verify, sc.withStorage);
        std::printf("scenario=%s cache_mb=%u ours_per_s=%.0f peer_per_s=%.0f ratio=%.2f storage_per_s=%.0f\n", sc.name,
                    cacheMb, r.perSecond[0], r.perSecond[1], r.perSecond[0] / r.perSecond[1], r.perSecond[2]);
        std::fflush(stdout);
        for (int i = 1; i < (sc.withStorage ? 3 : 2); ++i)
          if (r.tally[i].count != r.tally[0].count || r.tally[i].digest != r.tally[0].digest) {
            std::printf("# MISMATCH %s cache_mb=%u: ours count=%" PRIu64 " digest=%016" PRIx64 ", %s count=%" PRIu64
                        " digest=%016" PRIx64 "\n",
                        sc.name, cacheMb, r.tally[0].count, r.tally[0].digest, kSideNames[i], r.tally[i].count,
                        r.tally[i].digest);
            ++failures;
          }
      }
    if (filter.empty() || filter == "contention") failures += RunContention(scratch, quick, runs, sessions);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_server_vs_sqlite: %s\n", e.what());
    return 1;
  }
  return quick && failures ? 1 : 0;
}
