// The storage layer beside the peer's embedded database, on the same machine
// in the same run: the same generated rows (same seed), each case in a fresh
// folder, the same cache memory (our MaxRam N MB against the peer's
// cache_size of N MB), 4096-byte blocks and pages, and durable commits on
// both sides (the peer with its rollback journal and full syncs; beside the
// commit figures also with synchronous=EXTRA, the durability ours gives, and
// its write-ahead log for reference).
//
//   bench_storage_vs_sqlite [--quick] [--rows N] [--filter NAME] [--cache 8|256]
//
// One line per scenario and cache size:
//   scenario=NAME cache_mb=N ours_per_s=X peer_per_s=Y ratio=R ...
// (ratio = ours / peer, higher is better).  Every measurement runs in a
// fresh process of its own, so that first-touch page faults, heap growth and
// the peak resident memory (printed per side) belong to the side measured;
// the sides take turns, the first one alternating from run to run, and each
// figure is the median of its runs, since the machine is shared.  Durable
// commits run in chunks of 2,000 per side in turn, each side in its own
// process for the whole run, and their ratios are medians of the chunks'
// pairwise ratios.  The _sorted cases insert the rows in key order.  --quick
// runs every scenario at 1% of the rows, once, and fails when the sides'
// results disagree (row counts and order-independent checksums of the rows
// each scenario read).
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllExceptions.h"
#include "foundation/thread_deadline.h"
#include "startup/engine_startup.h"
#include "storage/posix_file_system.h"
#include "storage/qrseHeaderAccess.h"
#include "storage/qrseJournalEngine.h"
#include "storage/tables/qrseBlobEngineSegmented.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include "storage/tables/qrseRecordEngineVariable.h"
#include "storage/tables/register_storage_tables.h"
#include "storage/tables/table_harness.h"
#include "storage/tables/table_indices.h"
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qr::qrOwned;
using FT = qr::TqrFieldType;

constexpr uint32_t kSeed = 23;
constexpr size_t kPayload = 92;  // with the two int32 columns: 100 bytes besides the key
constexpr size_t kTextMax = 300;  // the growing text of the variable table

// --- the rows both sides store -------------------------------------------------------------

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

struct Row {
  int64_t k = 0;
  int32_t a = 0;  // spread over a million values (a secondary index)
  int32_t b = 0;  // k mod 10: the 10%-selective filter and a secondary index
  uint8_t p[kPayload];
};

// Letters the payloads and texts are cut from, so that making a row costs
// little beside storing it (both sides pay it inside their timings).
const std::string& Letters() {
  static const std::string letters = [] {
    std::string s(8192, ' ');
    std::mt19937_64 rng(kSeed);
    for (char& c : s) c = char('a' + rng() % 26);
    return s;
  }();
  return letters;
}

Row MakeRow(int64_t k) {
  Row r;
  r.k = k;
  const uint64_t m = Mix(uint64_t(k));
  r.a = int32_t(m % 1000003);
  r.b = int32_t(k % 10);
  std::memcpy(r.p, Letters().data() + (m >> 32) % (Letters().size() - kPayload), kPayload);
  return r;
}

// The text of a variable row: letters of the key, length given.
std::string MakeText(int64_t k, size_t length) {
  const uint64_t m = Mix(uint64_t(k) ^ 0x5555);
  return Letters().substr((m >> 32) % (Letters().size() - kTextMax), length);
}

// A hash of a row's columns, eight bytes at a time (it runs inside both
// sides' scan timings); sums of it make order-independent checksums.
uint64_t HashBytes(uint64_t h, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0x100000001B3ull + (h >> 29);
  }
  for (; n > 0; --n, ++p) h = (h ^ *p) * 0x100000001B3ull;
  return h;
}
uint64_t RowHash(int64_t k, int32_t a, int32_t b, const void* p, size_t n) {
  const uint64_t ab = uint64_t(uint32_t(a)) << 32 | uint32_t(b);
  return Mix(HashBytes(Mix(uint64_t(k)) ^ ab, p, n) + n);
}

struct Tally {
  uint64_t count = 0;
  uint64_t sum = 0;
  void Add(uint64_t hash) {
    ++count;
    sum += hash;
  }
  bool operator==(const Tally& o) const { return count == o.count && sum == o.sum; }
};

// The tables a scenario works on.
enum class Kind { NoIndex, Key, KeyAndTwo, Variable, Blob };

// The bytes of BLOB number n (from 0): a window of a fixed pattern.
const uint8_t* BlobBytes(uint64_t n, size_t size) {
  static std::vector<uint8_t> pattern;
  if (pattern.size() < size + 8192) {
    pattern.resize(size + 8192);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(Letters()[i % Letters().size()] ^ (i >> 13));
  }
  return pattern.data() + (n * 61) % 8192;
}

// --- the side interface ------------------------------------------------------------------

class Side {
 public:
  virtual ~Side() = default;
  // A fresh table of the kind in an empty folder.
  virtual void Create(const fs::path& dir, uint32_t cacheMb, Kind kind) = 0;
  // Closes and opens the table again: a cold cache, as a new process has.
  virtual void Reopen() = 0;
  // Opens the table a Create made in dir (in another process).
  virtual void OpenExisting(const fs::path& dir, uint32_t cacheMb, Kind kind) = 0;
  virtual void Close() = 0;
  virtual void InsertAll(const std::vector<int64_t>& keys) = 0;
  virtual void InsertEachCommitted(const std::vector<int64_t>& keys) = 0;
  virtual Tally Lookup(const std::vector<int64_t>& keys) = 0;
  virtual Tally Range(int64_t low, int64_t high, bool backward) = 0;
  virtual Tally Scan(bool filtered) = 0;
  virtual void DeleteKeys(const std::vector<int64_t>& keys) = 0;
  // Variable table: rows with texts of the lengths given, then updates.
  virtual void InsertTexts(const std::vector<int64_t>& keys, const std::vector<size_t>& lengths) = 0;
  virtual void UpdateTexts(const std::vector<int64_t>& keys, const std::vector<size_t>& lengths) = 0;
  virtual Tally ScanTexts() = 0;
  // BLOB table: count rows of one BLOB each (size bytes), in one
  // transaction; one row whose BLOB grows by count pieces of size bytes.
  virtual void InsertBlobs(size_t count, size_t size) = 0;
  virtual void AppendToBlob(size_t count, size_t size) = 0;
  // Every row's BLOB read whole: (key, length, bytes) hashed.
  virtual Tally ReadBlobs() = 0;
  virtual uint64_t FileBytes() = 0;
};

// --- ours: the storage API -----------------------------------------------------------------

struct StorageClasses : qr::EngineStartup {
  StorageClasses() : EngineStartup(qr::Subsystem::StorageTables) { qr::qrSetThreadTimeout(0, true); }
};

class Ours : public Side {
 public:
  ~Ours() override { Close(); }

  void Create(const fs::path& dir, uint32_t cacheMb, Kind kind) override {
    Close();
    dir_ = dir;
    cacheMb_ = cacheMb;
    kind_ = kind;
    MakeFolder();
    table_ = qr::TqrTableHarness::Create(*folder_, "t.qrt", Dictionary(kind), {});
    auto t = table_->StartTransaction();
    Attach(t.get());
    t->Commit();
  }
  void OpenExisting(const fs::path& dir, uint32_t cacheMb, Kind kind) override {
    Close();
    dir_ = dir;
    cacheMb_ = cacheMb;
    kind_ = kind;
    Reopen();
  }
  void Reopen() override {
    path_.reset();  // its key belongs to the index engine that goes with the table
    table_.reset();
    MakeFolder();
    table_ = qr::TqrTableHarness::Open(*folder_, "t.qrt");
    Attach(nullptr);
  }
  void Close() override {
    key_.clear();
    path_.reset();
    table_.reset();
    folder_.reset();
    bm_.reset();
  }

  void InsertAll(const std::vector<int64_t>& keys) override {
    auto t = table_->StartTransaction();
    for (int64_t k : keys) table_->InsertRecord(t.get(), Fill(MakeRow(k)));
    t->Commit();
  }
  void InsertEachCommitted(const std::vector<int64_t>& keys) override {
    for (int64_t k : keys) {
      auto t = table_->StartTransaction();
      table_->InsertRecord(t.get(), Fill(MakeRow(k)));
      t->Commit();
    }
  }
  Tally Lookup(const std::vector<int64_t>& keys) override {
    Tally tally;
    auto t = table_->StartTransaction();
    for (int64_t k : keys) {
      const int64_t ref = Find(t.get(), k);
      if (ref == 0) continue;
      table_->Records().ReadRecord(t.get(), buffer_.data(), ref);
      tally.Add(Hash(buffer_.data()));
    }
    t->Rollback();
    return tally;
  }
  Tally Range(int64_t low, int64_t high, bool backward) override {
    Tally tally;
    auto t = table_->StartTransaction();
    std::vector<uint8_t> lowKey(key_.size()), highKey(key_.size());
    BuildKey(low, lowKey.data());
    BuildKey(high, highKey.data());
    qr::TqrRangeBound lower, upper;
    lower.Key = lowKey.data();
    lower.Present = true;
    upper.Key = highKey.data();
    upper.Present = true;
    auto visit = [&](const uint8_t*, int64_t ref) {
      table_->Records().ReadRecord(t.get(), buffer_.data(), ref);
      tally.Add(Hash(buffer_.data()));
      return 0;
    };
    if (backward)
      pk_->IterateBackward(t.get(), *path_, nullptr, &upper, &lower, visit);
    else
      pk_->Iterate(t.get(), *path_, nullptr, &upper, &lower, visit);
    t->Rollback();
    return tally;
  }
  Tally Scan(bool filtered) override {
    struct Context {
      Ours* self;
      bool filtered;
      Tally tally;
    } c{this, filtered, {}};
    auto t = table_->StartTransaction();
    int64_t ref = 0;
    uint8_t* record = nullptr;
    table_->Records().ScanForward(
        t.get(), ref, &record,
        [](void* user, intptr_t, uint8_t* r, uint32_t, uint32_t) -> int32_t {
          auto& c = *static_cast<Context*>(user);
          if (c.filtered && qr::qrGetLE32(r + c.self->offB_) != 3) return 0;
          c.tally.Add(c.self->Hash(r));
          return 0;
        },
        &c, 0, nullptr);
    t->Rollback();
    return c.tally;
  }
  void DeleteKeys(const std::vector<int64_t>& keys) override {
    auto t = table_->StartTransaction();
    for (int64_t k : keys) {
      const int64_t ref = Find(t.get(), k);
      if (ref == 0) throw std::runtime_error("ours: a key to delete is missing");
      table_->DeleteRecord(t.get(), ref);
    }
    t->Commit();
  }
  void InsertTexts(const std::vector<int64_t>& keys, const std::vector<size_t>& lengths) override {
    auto t = table_->StartTransaction();
    for (size_t i = 0; i < keys.size(); ++i) table_->InsertRecord(t.get(), FillText(keys[i], lengths[i]));
    t->Commit();
  }
  void UpdateTexts(const std::vector<int64_t>& keys, const std::vector<size_t>& lengths) override {
    auto t = table_->StartTransaction();
    for (size_t i = 0; i < keys.size(); ++i) {
      const int64_t ref = Find(t.get(), keys[i]);
      if (ref == 0) throw std::runtime_error("ours: a key to update is missing");
      table_->UpdateRecord(t.get(), ref, FillText(keys[i], lengths[i]));
    }
    t->Commit();
  }
  Tally ScanTexts() override {
    struct Context {
      Ours* self;
      Tally tally;
    } c{this, {}};
    auto t = table_->StartTransaction();
    int64_t ref = 0;
    uint8_t* record = nullptr;
    table_->Records().ScanForward(
        t.get(), ref, &record,
        [](void* user, intptr_t, uint8_t* r, uint32_t, uint32_t) -> int32_t {
          auto& c = *static_cast<Context*>(user);
          int64_t k;
          std::memcpy(&k, r + c.self->offK_, 8);
          const char* text = reinterpret_cast<const char*>(r + c.self->offT_);
          c.tally.Add(RowHash(k, 0, 0, text, strnlen(text, kTextMax)));
          return 0;
        },
        &c, 0, nullptr);
    t->Rollback();
    return c.tally;
  }
  void InsertBlobs(size_t count, size_t size) override {
    auto t = table_->StartTransaction();
    for (size_t i = 0; i < count; ++i) {
      uint64_t number = 0;
      table_->Blobs()->CreateBlob(t.get(), number);
      table_->Blobs()->WriteBlob(t.get(), 0, number, BlobBytes(i, size), uint32_t(size));
      table_->InsertRecord(t.get(), FillBlob(int64_t(i + 1), number));
    }
    t->Commit();
  }
  void AppendToBlob(size_t count, size_t size) override {
    auto t = table_->StartTransaction();
    uint64_t number = 0;
    table_->Blobs()->CreateBlob(t.get(), number);
    const uint8_t* bytes = BlobBytes(0, count * size);
    for (size_t i = 0; i < count; ++i)
      table_->Blobs()->WriteBlob(t.get(), int64_t(i * size), number, bytes + i * size, uint32_t(size));
    table_->InsertRecord(t.get(), FillBlob(1, number));
    t->Commit();
  }
  Tally ReadBlobs() override {
    struct Context {
      Ours* self;
      qr::TqrBaseTransaction* t;
      qrOwned<qr::TqrMemoryStream> stream;
      Tally tally;
    } c{this, nullptr, qrOwned<qr::TqrMemoryStream>(qr::create<qr::TqrMemoryStream>()), {}};
    auto t = table_->StartTransaction();
    c.t = t.get();
    int64_t ref = 0;
    uint8_t* record = nullptr;
    table_->Records().ScanForward(
        t.get(), ref, &record,
        [](void* user, intptr_t, uint8_t* r, uint32_t, uint32_t) -> int32_t {
          auto& c = *static_cast<Context*>(user);
          int64_t k;
          std::memcpy(&k, r + c.self->offK_, 8);
          const uint64_t number = qr::qrGetLE64(r + c.self->offT_);
          qr::TqrBaseBlobEngine& blobs = *c.self->table_->Blobs();
          int64_t length = 0;
          if (int32_t e = blobs.GetBlobLength(c.t, length, number, nullptr, nullptr)) throw qr::EqrBaseException(e);
          // Room for the whole BLOB at once, as the peer's column buffer has;
          // the memory stays from one BLOB to the next.
          c.stream->SetSize(0);
          c.stream->Seek(0, qr::soBeginning);
          if (c.stream->Capacity() < length) c.stream->SetCapacity(length);
          if (int32_t e = blobs.ReadBlob(c.t, 0, number, uint32_t(length), nullptr, nullptr, *c.stream))
            throw qr::EqrBaseException(e);
          c.tally.Add(RowHash(k, 0, int32_t(length), c.stream->Memory(), size_t(c.stream->GetSize())));
          return 0;
        },
        &c, 0, nullptr);
    t->Rollback();
    return c.tally;
  }
  uint64_t FileBytes() override {
    uint64_t n = 0;
    for (auto& e : fs::directory_iterator(dir_))
      if (e.is_regular_file() && e.path().filename() != qr::qrFolderLockFileName) n += e.file_size();
    return n;
  }

 private:
  static qrOwned<qr::TqrServerDataDict> Dictionary(Kind kind) {
    qrOwned<qr::TqrServerDataDict> d(qr::qrNewItem<qr::TqrServerDataDict>());
    qr::TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
    f->AddField("K", "", FT::qrtInt64, 0, 0, false);
    if (kind == Kind::Blob) {
      f->AddField("B", "", FT::qrtBlob, 0, 0, false);
      qr::qrUseBlobEngine(*d, qr::qrDefaultEngineName);
    } else if (kind == Kind::Variable) {
      f->AddField("T", "", FT::qrtNullString, kTextMax, 0, false);
      qr::qrUseRecordEngine(*d, "variable");
      qr::qrUseRecordCompression(*d, "smart");
    } else {
      f->AddField("A", "", FT::qrtInt32, 0, 0, false);
      f->AddField("B", "", FT::qrtInt32, 0, 0, false);
      f->AddField("P", "", FT::qrtByteArray, kPayload, 0, false);
    }
    qr::TqrMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
    auto add = [&](const char* name, int32_t field, uint8_t duplicates) {
      qr::TqrIndexDescriptor* x = indices->AddIndex(name, 0, nullptr, nullptr, "", duplicates);
      static_cast<qr::TqrCompKeyDescriptor*>(x->GetKeyDescriptor())->AddKeyField(field);
    };
    if (kind != Kind::NoIndex) add("BYK", 0, 0);
    if (kind == Kind::KeyAndTwo) {
      add("BYA", 1, 2);
      add("BYB", 2, 2);
    }
    return d;
  }

  void MakeFolder() {
    folder_.reset();
    // Changed blocks beyond the limit wait in the temporary storage a
    // server engine always has, kept in the case's own folder.
    bm_.reset(qr::create<qr::TqrBufferManager>(dir_.string()));
    bm_->SetMaxRam(cacheMb_);
    bm_->SetTempStoreSize(uint64_t{cacheMb_} * 10 << 20);
    folder_.reset(qr::create<qr::TqrTableFolder>(bm_.get(), dir_.string()));
  }

  void Attach(qr::TqrBaseTransaction* t) {
    qr::TqrFieldsDescriptor* f = table_->Dictionary().GetFieldsDescriptor();
    fields_ = f;
    buffer_.assign(table_->Records().GetRecordLength(), 0);
    record_.assign(table_->Records().GetRecordLength(), 0);
    offK_ = f->GetField(0)->fdOffset;
    if (kind_ == Kind::Blob) {
      offT_ = f->GetField(1)->fdOffset;
    } else if (kind_ == Kind::Variable) {
      offT_ = f->GetField(1)->fdOffset;
    } else {
      offA_ = f->GetField(1)->fdOffset;
      offB_ = f->GetField(2)->fdOffset;
      offP_ = f->GetField(3)->fdOffset;
    }
    pk_ = nullptr;
    qr::TqrIndicesExtension* ext = qr::TqrIndicesExtension::Attach(*table_, t);
    if (!ext) return;
    for (int32_t i = 0; i < ext->Indices().GetIndexCount(); ++i) {
      auto* x = static_cast<qr::TqrStaticKeyBstarTreeIndexEngine*>(ext->Indices().GetIndexEngine(i));
      if (x->IndexName() == "BYK") pk_ = x;
    }
    // A table without indices of its own still keeps its index of references.
    if (!pk_ && kind_ != Kind::NoIndex && kind_ != Kind::Blob) throw std::runtime_error("ours: the key index is missing");
    if (!pk_) return;
    path_ = pk_->CreateIndexPath();
    key_.assign(pk_->KeyEngine().KeyLength(), 0);
  }

  const uint8_t* Fill(const Row& r) {
    fields_->InitRecord(record_.data());
    std::memcpy(record_.data() + offK_, &r.k, 8);
    std::memcpy(record_.data() + offA_, &r.a, 4);
    std::memcpy(record_.data() + offB_, &r.b, 4);
    std::memcpy(record_.data() + offP_, r.p, kPayload);
    for (int32_t i = 0; i < 4; ++i) fields_->SetFieldNull(i, record_.data(), false);
    return record_.data();
  }
  const uint8_t* FillText(int64_t k, size_t length) {
    fields_->InitRecord(record_.data());
    std::memcpy(record_.data() + offK_, &k, 8);
    const std::string text = MakeText(k, length);
    std::memcpy(record_.data() + offT_, text.data(), text.size());
    for (int32_t i = 0; i < 2; ++i) fields_->SetFieldNull(i, record_.data(), false);
    return record_.data();
  }
  const uint8_t* FillBlob(int64_t k, uint64_t number) {
    fields_->InitRecord(record_.data());
    std::memcpy(record_.data() + offK_, &k, 8);
    qr::qrPutLE64(record_.data() + offT_, number);
    for (int32_t i = 0; i < 2; ++i) fields_->SetFieldNull(i, record_.data(), false);
    return record_.data();
  }
  uint64_t Hash(const uint8_t* r) const {
    int64_t k;
    int32_t a, b;
    std::memcpy(&k, r + offK_, 8);
    std::memcpy(&a, r + offA_, 4);
    std::memcpy(&b, r + offB_, 4);
    return RowHash(k, a, b, r + offP_, kPayload);
  }
  void BuildKey(int64_t k, uint8_t* key) {
    fields_->InitRecord(record_.data());
    std::memcpy(record_.data() + offK_, &k, 8);
    fields_->SetFieldNull(0, record_.data(), false);
    if (int32_t e = pk_->KeyEngine().BuildKey(record_.data(), key, true, 0)) throw qr::EqrBaseException(e);
  }
  // The RefNr of the row with key k, 0 when there is none.
  int64_t Find(qr::TqrBaseTransaction* t, int64_t k) {
    BuildKey(k, key_.data());
    if (!pk_->FindKey(t, key_.data(), nullptr, qr::TqrSearchKeyAction::skaEqualFirst, *path_, 0, 0, 0)) return 0;
    return path_->RefNr;
  }

  fs::path dir_;
  uint32_t cacheMb_ = 8;
  Kind kind_ = Kind::NoIndex;
  qrOwned<qr::TqrBufferManager> bm_;
  qrOwned<qr::TqrTableFolder> folder_;
  qrOwned<qr::TqrTableHarness> table_;
  qr::TqrFieldsDescriptor* fields_ = nullptr;
  qr::TqrStaticKeyBstarTreeIndexEngine* pk_ = nullptr;
  qrOwned<qr::TqrStaticKeyBstarTreeIndexPath> path_;
  std::vector<uint8_t> key_, record_, buffer_;
  int32_t offK_ = 0, offA_ = 0, offB_ = 0, offP_ = 0, offT_ = 0;
};

// --- the peer: prepared statements ---------------------------------------------------------

class Peer : public Side {
 public:
  // Full: rollback journal and full syncs (the reference); Extra: the same
  // with the journal's removal synced too; Wal: the write-ahead log.
  enum class Mode { Full, Extra, Wal };
  explicit Peer(Mode mode) : mode_(mode) {}
  ~Peer() override { Close(); }

  void Create(const fs::path& dir, uint32_t cacheMb, Kind kind) override {
    Close();
    file_ = (dir / "t.db").string();
    cacheMb_ = cacheMb;
    kind_ = kind;
    Open();
    if (kind == Kind::Blob) {
      Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, b BLOB NOT NULL)");
    } else if (kind == Kind::Variable) {
      Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, t TEXT NOT NULL)");
    } else {
      Exec(kind == Kind::NoIndex ? "CREATE TABLE t(k INTEGER NOT NULL, a INTEGER, b INTEGER, p BLOB)"
                                 : "CREATE TABLE t(k INTEGER PRIMARY KEY, a INTEGER, b INTEGER, p BLOB)");
      if (kind == Kind::KeyAndTwo) {
        Exec("CREATE INDEX ta ON t(a)");
        Exec("CREATE INDEX tb ON t(b)");
      }
    }
  }
  void Reopen() override {
    Close();
    Open();
  }
  void OpenExisting(const fs::path& dir, uint32_t cacheMb, Kind kind) override {
    Close();
    file_ = (dir / "t.db").string();
    cacheMb_ = cacheMb;
    kind_ = kind;
    Open();
  }
  void Close() override {
    for (sqlite3_stmt*& s : {std::ref(insert_), std::ref(lookup_), std::ref(range_), std::ref(rangeBack_),
                             std::ref(scan_), std::ref(delete_), std::ref(update_)}) {
      sqlite3_finalize(s);
      s = nullptr;
    }
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }

  void InsertAll(const std::vector<int64_t>& keys) override {
    Exec("BEGIN");
    for (int64_t k : keys) InsertRow(MakeRow(k));
    Exec("COMMIT");
  }
  void InsertEachCommitted(const std::vector<int64_t>& keys) override {
    for (int64_t k : keys) {
      Exec("BEGIN");
      InsertRow(MakeRow(k));
      Exec("COMMIT");
    }
  }
  Tally Lookup(const std::vector<int64_t>& keys) override {
    Tally tally;
    Exec("BEGIN");
    sqlite3_stmt* s = Prepared(lookup_, "SELECT k, a, b, p FROM t WHERE k = ?");
    for (int64_t k : keys) {
      sqlite3_bind_int64(s, 1, k);
      while (Step(s)) tally.Add(Hash(s));
      sqlite3_reset(s);
    }
    Exec("COMMIT");
    return tally;
  }
  Tally Range(int64_t low, int64_t high, bool backward) override {
    Tally tally;
    sqlite3_stmt* s = backward ? Prepared(rangeBack_, "SELECT k, a, b, p FROM t WHERE k BETWEEN ? AND ? ORDER BY k DESC")
                               : Prepared(range_, "SELECT k, a, b, p FROM t WHERE k BETWEEN ? AND ? ORDER BY k");
    sqlite3_bind_int64(s, 1, low);
    sqlite3_bind_int64(s, 2, high);
    while (Step(s)) tally.Add(Hash(s));
    sqlite3_reset(s);
    return tally;
  }
  Tally Scan(bool filtered) override {
    Tally tally;
    sqlite3_stmt* s =
        Prepared(scan_, filtered ? "SELECT k, a, b, p FROM t WHERE b = 3" : "SELECT k, a, b, p FROM t");
    while (Step(s)) tally.Add(Hash(s));
    sqlite3_finalize(scan_);
    scan_ = nullptr;
    return tally;
  }
  void DeleteKeys(const std::vector<int64_t>& keys) override {
    Exec("BEGIN");
    sqlite3_stmt* s = Prepared(delete_, "DELETE FROM t WHERE k = ?");
    for (int64_t k : keys) {
      sqlite3_bind_int64(s, 1, k);
      Done(s);
      if (sqlite3_changes(db_) != 1) throw std::runtime_error("peer: a key to delete is missing");
    }
    Exec("COMMIT");
  }
  void InsertTexts(const std::vector<int64_t>& keys, const std::vector<size_t>& lengths) override {
    Exec("BEGIN");
    sqlite3_stmt* s = Prepared(insert_, "INSERT INTO t(k, t) VALUES (?, ?)");
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string text = MakeText(keys[i], lengths[i]);
      sqlite3_bind_int64(s, 1, keys[i]);
      sqlite3_bind_text(s, 2, text.data(), int(text.size()), SQLITE_TRANSIENT);
      Done(s);
    }
    Exec("COMMIT");
  }
  void UpdateTexts(const std::vector<int64_t>& keys, const std::vector<size_t>& lengths) override {
    Exec("BEGIN");
    sqlite3_stmt* s = Prepared(update_, "UPDATE t SET t = ? WHERE k = ?");
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string text = MakeText(keys[i], lengths[i]);
      sqlite3_bind_text(s, 1, text.data(), int(text.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(s, 2, keys[i]);
      Done(s);
      if (sqlite3_changes(db_) != 1) throw std::runtime_error("peer: a key to update is missing");
    }
    Exec("COMMIT");
  }
  Tally ScanTexts() override {
    Tally tally;
    sqlite3_stmt* s = Prepared(scan_, "SELECT k, t FROM t");
    while (Step(s)) {
      const int64_t k = sqlite3_column_int64(s, 0);
      const void* text = sqlite3_column_text(s, 1);
      tally.Add(RowHash(k, 0, 0, text, size_t(sqlite3_column_bytes(s, 1))));
    }
    sqlite3_finalize(scan_);
    scan_ = nullptr;
    return tally;
  }
  void InsertBlobs(size_t count, size_t size) override {
    Exec("BEGIN");
    sqlite3_stmt* s = Prepared(insert_, "INSERT INTO t(k, b) VALUES (?, ?)");
    for (size_t i = 0; i < count; ++i) {
      sqlite3_bind_int64(s, 1, int64_t(i + 1));
      sqlite3_bind_blob(s, 2, BlobBytes(i, size), int(size), SQLITE_STATIC);
      Done(s);
    }
    Exec("COMMIT");
  }
  // The peer has no append of its own: each piece is concatenated to the
  // BLOB, which grows as ours does (without knowing its final length).
  void AppendToBlob(size_t count, size_t size) override {
    Exec("BEGIN");
    Exec("INSERT INTO t(k, b) VALUES (1, x'')");
    sqlite3_stmt* grow = Prepared(update_, "UPDATE t SET b = b || ?1 WHERE k = 1");
    const uint8_t* bytes = BlobBytes(0, count * size);
    for (size_t i = 0; i < count; ++i) {
      sqlite3_bind_blob(grow, 1, bytes + i * size, int(size), SQLITE_STATIC);
      Done(grow);
    }
    Exec("COMMIT");
  }
  Tally ReadBlobs() override {
    Tally tally;
    sqlite3_stmt* s = Prepared(scan_, "SELECT k, b FROM t");
    while (Step(s)) {
      const int n = sqlite3_column_bytes(s, 1);
      tally.Add(RowHash(sqlite3_column_int64(s, 0), 0, n, sqlite3_column_blob(s, 1), size_t(n)));
    }
    sqlite3_finalize(scan_);
    scan_ = nullptr;
    return tally;
  }
  uint64_t FileBytes() override {
    uint64_t n = 0;
    for (const char* suffix : {"", "-wal", "-journal"}) {
      std::error_code e;
      const uint64_t size = fs::file_size(file_ + suffix, e);
      if (!e) n += size;
    }
    return n;
  }

 private:
  void Open() {
    if (sqlite3_open(file_.c_str(), &db_) != SQLITE_OK) Fail("open");
    Exec("PRAGMA page_size = 4096");
    Exec(("PRAGMA cache_size = -" + std::to_string(cacheMb_ * 1024)).c_str());
    Exec(mode_ == Mode::Wal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE");
    Exec(mode_ == Mode::Extra ? "PRAGMA synchronous = EXTRA" : "PRAGMA synchronous = FULL");
  }
  [[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(std::string("peer: ") + what + ": " + (db_ ? sqlite3_errmsg(db_) : "no connection"));
  }
  void Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::string text = std::string(sql) + ": " + (error ? error : "");
      sqlite3_free(error);
      throw std::runtime_error("peer: " + text);
    }
  }
  sqlite3_stmt* Prepared(sqlite3_stmt*& s, const char* sql) {
    if (!s && sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) Fail(sql);
    return s;
  }
  bool Step(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) Fail("step");
    return false;
  }
  void Done(sqlite3_stmt* s) {
    if (Step(s)) Fail("a change returned rows");
    sqlite3_reset(s);
  }
  void InsertRow(const Row& r) {
    sqlite3_stmt* s = Prepared(insert_, "INSERT INTO t(k, a, b, p) VALUES (?, ?, ?, ?)");
    sqlite3_bind_int64(s, 1, r.k);
    sqlite3_bind_int(s, 2, r.a);
    sqlite3_bind_int(s, 3, r.b);
    sqlite3_bind_blob(s, 4, r.p, int(kPayload), SQLITE_STATIC);
    Done(s);
  }
  static uint64_t Hash(sqlite3_stmt* s) {
    return RowHash(sqlite3_column_int64(s, 0), sqlite3_column_int(s, 1), sqlite3_column_int(s, 2),
                   sqlite3_column_blob(s, 3), size_t(sqlite3_column_bytes(s, 3)));
  }

  Mode mode_;
  std::string file_;
  uint32_t cacheMb_ = 8;
  Kind kind_ = Kind::NoIndex;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *insert_ = nullptr, *lookup_ = nullptr, *range_ = nullptr, *rangeBack_ = nullptr, *scan_ = nullptr,
               *delete_ = nullptr, *update_ = nullptr;
};

// --- running the scenarios -----------------------------------------------------------------

struct Settings {
  bool quick = false;
  int64_t rows = 1000000;
  std::string filter;
  int runs = 3;
  uint32_t cacheMb = 0;  // 0: both sizes
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A fresh, empty folder for each case; the whole tree goes at the end.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "qr_storage_vs_sqlite_XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    root_ = pattern;
  }
  ~Scratch() {
    std::error_code e;
    fs::remove_all(root_, e);
  }
  fs::path Fresh() {
    const fs::path p = root_ / std::to_string(++n_);
    fs::create_directory(p);
    return p;
  }
  void Drop(const fs::path& p) {
    std::error_code e;
    fs::remove_all(p, e);
  }

 private:
  fs::path root_;
  int n_ = 0;
};

// One scenario's measurement on one side: the operations done, the time
// they took, the tally of rows read, the file size after it.
struct Measure {
  double seconds = 0;
  Tally tally;
  uint64_t bytes = 0;
  uint64_t fileSyncs = 0, directorySyncs = 0;
  uint64_t peakKb = 0;  // the process's peak resident memory
  double secondSeconds = 0;  // a second timed part (the BLOB reads after the writes)
};

// --- measurements in fresh processes ----------------------------------------------------------

// The peak resident memory of this process so far (VmHWM), in KB.
uint64_t PeakResidentKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  uint64_t kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtoull(line + 6, nullptr, 10);
  std::fclose(f);
  return kb;
}

// Starts the peak over from what is resident now.
void ResetPeakResident() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// What a child process sends back.
struct Outcome {
  double seconds = 0, secondSeconds = 0;
  uint64_t count = 0, sum = 0, bytes = 0, fileSyncs = 0, directorySyncs = 0, peakKb = 0;
  int failed = 0;
  char error[400] = {};
};

void SendAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) _exit(4);
    p += w;
    n -= size_t(w);
  }
}

bool ReceiveAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

Outcome ToOutcome(const Measure& m) {
  Outcome o;
  o.seconds = m.seconds;
  o.secondSeconds = m.secondSeconds;
  o.count = m.tally.count;
  o.sum = m.tally.sum;
  o.bytes = m.bytes;
  o.fileSyncs = m.fileSyncs;
  o.directorySyncs = m.directorySyncs;
  o.peakKb = PeakResidentKb();
  return o;
}

Measure FromOutcome(const Outcome& o) {
  if (o.failed) throw std::runtime_error(o.error);
  Measure m;
  m.seconds = o.seconds;
  m.secondSeconds = o.secondSeconds;
  m.tally.count = o.count;
  m.tally.sum = o.sum;
  m.bytes = o.bytes;
  m.fileSyncs = o.fileSyncs;
  m.directorySyncs = o.directorySyncs;
  m.peakKb = o.peakKb;
  return m;
}

// A process of its own that runs steps on request: each side's first-touch
// page faults, heap growth and peak memory are its own, whichever side ran
// before it.
class Worker {
 public:
  using Step = std::function<Measure(int step)>;
  explicit Worker(const Step& step) {
    int toChild[2], toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) throw std::runtime_error("pipe");
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(toParent[0]);
      ResetPeakResident();
      int number = 0;
      while (ReceiveAll(toChild[0], &number, sizeof number) && number >= 0) {
        Outcome o;
        try {
          o = ToOutcome(step(number));
        } catch (const std::exception& e) {
          o.failed = 1;
          std::snprintf(o.error, sizeof o.error, "%s", e.what());
        }
        SendAll(toParent[1], &o, sizeof o);
      }
      _exit(0);
    }
    ::close(toChild[0]);
    ::close(toParent[1]);
    in_ = toParent[0];
    out_ = toChild[1];
  }
  ~Worker() {
    const int stop = -1;
    (void)::write(out_, &stop, sizeof stop);
    ::close(out_);
    ::close(in_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Measure Run(int step) {
    if (::write(out_, &step, sizeof step) != sizeof step) throw std::runtime_error("worker gone");
    Outcome o;
    if (!ReceiveAll(in_, &o, sizeof o)) throw std::runtime_error("worker died");
    return FromOutcome(o);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// One measurement in a fresh process.
Measure InFreshProcess(const std::function<Measure()>& f) {
  Worker w([&](int) { return f(); });
  return w.Run(0);
}

struct Runner {
  Settings settings;
  Scratch scratch;
  bool agree = true;
  std::vector<int64_t> keys;        // a random permutation of 1..rows
  std::vector<int64_t> sortedKeys;  // 1..rows in order

  bool Wanted(const std::string& name) const {
    return settings.filter.empty() || name.find(settings.filter) != std::string::npos;
  }

  // Runs body on each side in its own fresh folder and fresh process, the
  // sides taking turns and the first side alternating from run to run;
  // setup (untimed) before each timed body.  Figures are medians, peaks the
  // highest.
  using Body = std::function<Measure(Side& side)>;
  std::vector<Measure> Interleave(uint32_t cacheMb, Kind kind, const Body& body) {
    std::vector<Measure> out(2);
    std::vector<std::vector<double>> times(2), secondTimes(2);
    uint64_t peaks[2] = {0, 0};
    for (int run = 0; run < settings.runs; ++run) {
      for (size_t turn = 0; turn < 2; ++turn) {
        const size_t i = (turn + size_t(run)) % 2;
        const fs::path dir = scratch.Fresh();
        out[i] = InFreshProcess([&] {
          std::unique_ptr<Side> side;
          if (i == 0)
            side = std::make_unique<Ours>();
          else
            side = std::make_unique<Peer>(Peer::Mode::Full);
          side->Create(dir, cacheMb, kind);
          Measure m = body(*side);
          m.bytes = side->FileBytes();
          side->Close();
          return m;
        });
        scratch.Drop(dir);
        times[i].push_back(out[i].seconds);
        secondTimes[i].push_back(out[i].secondSeconds);
        peaks[i] = std::max(peaks[i], out[i].peakKb);
      }
    }
    for (size_t i = 0; i < 2; ++i) {
      out[i].seconds = Median(times[i]);
      out[i].secondSeconds = Median(secondTimes[i]);
      out[i].peakKb = peaks[i];
    }
    return out;
  }

  void Report(const std::string& name, uint32_t cacheMb, double operations, const std::vector<Measure>& m,
              const std::string& extra = {}, double ratio = 0) {
    const double ours = operations / m[0].seconds, peer = operations / m[1].seconds;
    std::printf("scenario=%s cache_mb=%u ours_per_s=%.0f peer_per_s=%.0f ratio=%.2f ours_bytes=%" PRIu64
                " peer_bytes=%" PRIu64 " ours_peak_rss_mb=%.0f peer_peak_rss_mb=%.0f%s\n",
                name.c_str(), cacheMb, ours, peer, ratio ? ratio : ours / peer, m[0].bytes, m[1].bytes,
                double(m[0].peakKb) / 1024, double(m[1].peakKb) / 1024, extra.c_str());
    std::fflush(stdout);
    for (size_t i = 1; i < m.size(); ++i) {
      if (m[0].tally == m[i].tally) continue;
      std::fprintf(stderr,
                   "scenario=%s cache_mb=%u: results differ: ours rows=%" PRIu64 " sum=%016" PRIx64
                   ", peer (%zu) rows=%" PRIu64 " sum=%016" PRIx64 "\n",
                   name.c_str(), cacheMb, m[0].tally.count, m[0].tally.sum, i, m[i].tally.count, m[i].tally.sum);
      agree = false;
    }
  }

  template <class F>
  static Measure Timed(F&& f) {
    Measure m;
    const qr::TqrSyncCounts before = qr::qrSyncCounts();
    const auto t0 = std::chrono::steady_clock::now();
    f(m);
    m.seconds = Seconds(std::chrono::steady_clock::now() - t0);
    const qr::TqrSyncCounts after = qr::qrSyncCounts();
    m.fileSyncs = after.Files - before.Files;
    m.directorySyncs = after.Directories - before.Directories;
    return m;
  }

  std::vector<int64_t> Sample(size_t n, uint32_t seed) const {
    std::mt19937_64 rng(seed);
    std::vector<int64_t> out(n);
    for (int64_t& k : out) k = keys[rng() % keys.size()];
    return out;
  }

  void Run(uint32_t cacheMb) {
    const int64_t rows = settings.rows;
    // (1) bulk insert in one transaction.
    // Random key order is the peer's worst case for keyed inserts; in key
    // order (the _sorted case) it is its best.
    struct Bulk {
      const char* name;
      Kind kind;
      const std::vector<int64_t>* keys;
    };
    for (const Bulk& b : {Bulk{"bulk_insert_no_index", Kind::NoIndex, &keys}, Bulk{"bulk_insert_key", Kind::Key, &keys},
                          Bulk{"bulk_insert_key_and_two", Kind::KeyAndTwo, &keys},
                          Bulk{"bulk_insert_key_sorted", Kind::Key, &sortedKeys}}) {
      const char* name = b.name;
      if (!Wanted(name)) continue;
      auto m = Interleave(cacheMb, b.kind, [&](Side& s) {
        Measure m = Timed([&](Measure&) { s.InsertAll(*b.keys); });
        s.Reopen();
        m.tally = s.Scan(false);
        return m;
      });
      Report(name, cacheMb, double(rows), m);
    }
    // (2) single-row durable commits into a keyed table.
    if (Wanted("durable_commits")) RunCommits(cacheMb);
    // (3)-(5) on one keyed table per side, reopened (cold cache) before each.
    const bool reads = Wanted("point_lookups") || Wanted("range_forward") || Wanted("range_backward") ||
                       Wanted("range_sorted") || Wanted("full_scan") || Wanted("full_scan_filtered");
    if (reads) RunReads(cacheMb);
    // (6) 10% random deletes, then the same rows again; sizes without compaction.
    if (Wanted("delete_reinsert")) {
      std::vector<int64_t> victims(keys);
      std::mt19937_64 rng(kSeed + 6);
      std::shuffle(victims.begin(), victims.end(), rng);
      victims.resize(keys.size() / 10);
      auto m = Interleave(cacheMb, Kind::Key, [&](Side& s) {
        s.InsertAll(keys);
        s.Reopen();
        Measure m = Timed([&](Measure&) {
          s.DeleteKeys(victims);
          s.InsertAll(victims);
        });
        m.tally = s.Scan(false);
        return m;
      });
      Report("delete_reinsert", cacheMb, 2.0 * double(victims.size()), m);
    }
    // (7) random updates that grow variable records.
    if (Wanted("grow_updates")) {
      std::mt19937_64 rng(kSeed + 7);
      std::vector<size_t> lengths(keys.size());
      for (size_t& l : lengths) l = 20 + rng() % 40;
      std::vector<int64_t> picked(keys.size() / 10);
      std::vector<size_t> grown(picked.size());
      for (size_t i = 0; i < picked.size(); ++i) {
        const size_t at = rng() % keys.size();
        picked[i] = keys[at];
        lengths[at] = std::min(kTextMax - 1, lengths[at] + 40 + rng() % 80);
        grown[i] = lengths[at];
      }
      std::vector<size_t> initial(keys.size());
      std::mt19937_64 again(kSeed + 7);
      for (size_t& l : initial) l = 20 + again() % 40;
      auto m = Interleave(cacheMb, Kind::Variable, [&](Side& s) {
        s.InsertTexts(keys, initial);
        s.Reopen();
        Measure m = Timed([&](Measure&) { s.UpdateTexts(picked, grown); });
        m.tally = s.ScanTexts();
        return m;
      });
      Report("grow_updates", cacheMb, double(picked.size()), m);
    }
    // (8) BLOBs: 1 MB ones written in one transaction and read back (cold
    // cache), and one BLOB grown by 1 KB pieces.
    // The peer's append rewrites its BLOB each time (its cost grows with the
    // square of the pieces): 2,000 pieces, a 2 MB BLOB, keep the run short.
    const size_t bigBlobs = settings.quick ? 2 : 100, pieces = settings.quick ? 100 : 2000;
    if (Wanted("blob_write_1mb") || Wanted("blob_read_1mb")) {
      auto m = Interleave(cacheMb, Kind::Blob, [&](Side& s) {
        Measure m = Timed([&](Measure&) { s.InsertBlobs(bigBlobs, 1 << 20); });
        s.Reopen();
        Measure r = Timed([&](Measure&) { m.tally = s.ReadBlobs(); });
        m.secondSeconds = r.seconds;
        return m;
      });
      if (Wanted("blob_write_1mb")) Report("blob_write_1mb", cacheMb, double(bigBlobs), m);
      for (int i = 0; i < 2; ++i) m[i].seconds = m[i].secondSeconds;
      if (Wanted("blob_read_1mb")) Report("blob_read_1mb", cacheMb, double(bigBlobs), m);
    }
    if (Wanted("blob_append_1kb")) {
      auto m = Interleave(cacheMb, Kind::Blob, [&](Side& s) {
        Measure m = Timed([&](Measure&) { s.AppendToBlob(pieces, 1024); });
        s.Reopen();
        m.tally = s.ReadBlobs();
        return m;
      });
      Report("blob_append_1kb", cacheMb, double(pieces), m);
    }
  }

  static std::unique_ptr<Side> MakeSide(size_t i) {
    if (i == 0) return std::make_unique<Ours>();
    return std::make_unique<Peer>(i == 1 ? Peer::Mode::Full : i == 2 ? Peer::Mode::Extra : Peer::Mode::Wal);
  }

  // Durable single-row commits: ours, the peer with full syncs, with the
  // journal's removal synced too (the durability ours gives) and with its
  // write-ahead log, each in its own folder and process for the whole run,
  // taking turns chunk by chunk; the ratios are medians of the chunks'
  // pairwise ratios, since the disk's speed drifts over a run.
  void RunCommits(uint32_t cacheMb) {
    const size_t n = std::min<size_t>(settings.quick ? 40 : 10000, keys.size());
    const size_t chunk = settings.quick ? 10 : 2000;
    const int chunks = int((n + chunk - 1) / chunk);
    std::vector<fs::path> dirs;
    std::vector<std::unique_ptr<Worker>> workers;
    for (size_t i = 0; i < 4; ++i) {
      dirs.push_back(scratch.Fresh());
      const fs::path dir = dirs.back();
      std::shared_ptr<Side> side;
      workers.push_back(std::make_unique<Worker>([&, i, dir, side](int step) mutable -> Measure {
        if (!side) {
          side = MakeSide(i);
          side->Create(dir, cacheMb, Kind::Key);
        }
        if (step < chunks) {
          const std::vector<int64_t> slice(keys.begin() + ptrdiff_t(size_t(step) * chunk),
                                           keys.begin() + ptrdiff_t(std::min(n, size_t(step + 1) * chunk)));
          return Timed([&](Measure&) { side->InsertEachCommitted(slice); });
        }
        Measure m;
        m.tally = side->Scan(false);
        m.bytes = side->FileBytes();
        side->Close();
        return m;
      }));
    }
    std::vector<Measure> total(4);
    std::vector<double> ratioFull, ratioExtra;
    for (int c = 0; c < chunks; ++c) {
      double seconds[4];
      for (size_t turn = 0; turn < 4; ++turn) {
        const size_t i = (turn + size_t(c)) % 4;
        const Measure one = workers[i]->Run(c);
        seconds[i] = one.seconds;
        total[i].seconds += one.seconds;
        total[i].fileSyncs += one.fileSyncs;
        total[i].directorySyncs += one.directorySyncs;
      }
      ratioFull.push_back(seconds[1] / seconds[0]);
      ratioExtra.push_back(seconds[2] / seconds[0]);
    }
    for (size_t i = 0; i < 4; ++i) {
      const Measure last = workers[i]->Run(chunks);
      total[i].tally = last.tally;
      total[i].bytes = last.bytes;
      total[i].peakKb = last.peakKb;
    }
    workers.clear();
    for (const fs::path& d : dirs) scratch.Drop(d);
    char extra[320];
    std::snprintf(extra, sizeof extra,
                  " peer_extra_per_s=%.0f ratio_extra=%.2f peer_wal_per_s=%.0f ours_file_syncs_per_commit=%.2f"
                  " ours_dir_syncs_per_commit=%.2f chunks=%d",
                  double(n) / total[2].seconds, Median(ratioExtra), double(n) / total[3].seconds,
                  double(total[0].fileSyncs) / double(n), double(total[0].directorySyncs) / double(n), chunks);
    Report("durable_commits", cacheMb, double(n), total, extra, Median(ratioFull));
  }

  void RunReads(uint32_t cacheMb) {
    const int64_t rows = settings.rows;
    // The tables, each made once by a process of its own: keys inserted in
    // random order, and in key order for range_sorted.
    struct Tables {
      fs::path dir[2];
    };
    auto build = [&](const std::vector<int64_t>& order) {
      Tables t;
      for (size_t i = 0; i < 2; ++i) {
        t.dir[i] = scratch.Fresh();
        InFreshProcess([&] {
          std::unique_ptr<Side> side = MakeSide(i);
          side->Create(t.dir[i], cacheMb, Kind::Key);
          side->InsertAll(order);
          side->Close();
          return Measure();
        });
      }
      return t;
    };
    const Tables random = build(keys);
    const bool sortedWanted = Wanted("range_sorted");
    const Tables sorted = sortedWanted ? build(sortedKeys) : Tables();
    struct Case {
      const char* name;
      double operations;
      const Tables* tables;
      std::function<Tally(Side&)> body;
    };
    const std::vector<int64_t> lookups = Sample(settings.quick ? 1000 : 100000, kSeed + 3);
    const int64_t span = std::max<int64_t>(1, rows / 100);
    std::vector<int64_t> starts;
    std::mt19937_64 rng(kSeed + 4);
    for (int i = 0; i < 20; ++i) starts.push_back(1 + int64_t(rng() % uint64_t(std::max<int64_t>(1, rows - span))));
    auto ranges = [&](Side& s, bool backward) {
      Tally all;
      for (int64_t low : starts) {
        Tally t = s.Range(low, low + span - 1, backward);
        all.count += t.count;
        all.sum += t.sum;
      }
      return all;
    };
    const std::vector<Case> cases = {
        {"point_lookups", double(lookups.size()), &random, [&](Side& s) { return s.Lookup(lookups); }},
        {"range_forward", double(starts.size() * span), &random, [&](Side& s) { return ranges(s, false); }},
        {"range_backward", double(starts.size() * span), &random, [&](Side& s) { return ranges(s, true); }},
        {"range_sorted", double(starts.size() * span), &sorted, [&](Side& s) { return ranges(s, false); }},
        {"full_scan", double(rows), &random, [&](Side& s) { return s.Scan(false); }},
        {"full_scan_filtered", double(rows), &random, [&](Side& s) { return s.Scan(true); }},
    };
    for (const Case& c : cases) {
      if (!Wanted(c.name)) continue;
      std::vector<Measure> m(2);
      std::vector<std::vector<double>> times(2);
      uint64_t peaks[2] = {0, 0};
      for (int run = 0; run < settings.runs; ++run) {
        for (size_t turn = 0; turn < 2; ++turn) {
          const size_t i = (turn + size_t(run)) % 2;
          // A fresh process opens the table: a cold cache and a new heap.
          m[i] = InFreshProcess([&] {
            std::unique_ptr<Side> side = MakeSide(i);
            side->OpenExisting(c.tables->dir[i], cacheMb, Kind::Key);
            Tally tally;
            Measure one = Timed([&](Measure&) { tally = c.body(*side); });
            one.tally = tally;
            one.bytes = side->FileBytes();
            side->Close();
            return one;
          });
          times[i].push_back(m[i].seconds);
          peaks[i] = std::max(peaks[i], m[i].peakKb);
        }
      }
      for (size_t i = 0; i < 2; ++i) {
        m[i].seconds = Median(times[i]);
        m[i].peakKb = peaks[i];
      }
      Report(c.name, cacheMb, c.operations, m);
    }
    for (const Tables* t : {&random, &sorted})
      for (const fs::path& d : t->dir)
        if (!d.empty()) scratch.Drop(d);
  }
};

int Usage() {
  std::fprintf(stderr, "usage: bench_storage_vs_sqlite [--quick] [--rows N] [--filter NAME] [--cache 8|256]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      settings.quick = true;
    } else if (a == "--rows" && i + 1 < argc) {
      char* end = nullptr;
      settings.rows = std::strtoll(argv[++i], &end, 10);
      if (*end || settings.rows < 100 || settings.rows > 100000000) return Usage();
    } else if (a == "--filter" && i + 1 < argc) {
      settings.filter = argv[++i];
    } else if (a == "--cache" && i + 1 < argc) {
      const std::string mb = argv[++i];
      if (mb != "8" && mb != "256") return Usage();
      settings.cacheMb = uint32_t(std::stoul(mb));
    } else {
      return Usage();
    }
  }
  bool rowsGiven = false;
  for (int i = 1; i < argc; ++i) rowsGiven |= std::strcmp(argv[i], "--rows") == 0;
  if (settings.quick) {
    if (!rowsGiven) settings.rows /= 100;
    settings.runs = 1;
  }
  try {
    StorageClasses classes;
    Runner runner;
    runner.settings = settings;
    runner.keys.resize(size_t(settings.rows));
    for (size_t i = 0; i < runner.keys.size(); ++i) runner.keys[i] = int64_t(i + 1);
    runner.sortedKeys = runner.keys;
    std::mt19937_64 rng(kSeed);
    std::shuffle(runner.keys.begin(), runner.keys.end(), rng);
    std::printf("# rows=%" PRId64 " runs=%d (medians of interleaved runs) block_size=4096 peer=%s\n", settings.rows,
                settings.runs, sqlite3_libversion());
    // A side that fails a scenario fails the run, but the other cache
    // size is still measured.
    for (uint32_t cacheMb : {8u, 256u}) {
      if (settings.cacheMb != 0 && cacheMb != settings.cacheMb) continue;
      try {
        runner.Run(cacheMb);
      } catch (const std::exception& e) {
        std::printf("error cache_mb=%u: %s\n", cacheMb, e.what());
        std::fflush(stdout);
        std::fprintf(stderr, "storage_vs_sqlite: cache_mb=%u: %s\n", cacheMb, e.what());
        runner.agree = false;
      }
    }
    if (!runner.agree) {
      std::fprintf(stderr, "storage_vs_sqlite: the two sides' results disagree\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "storage_vs_sqlite: %s\n", e.what());
    return 1;
  }
  return 0;
}
