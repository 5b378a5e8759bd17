#include "sql/exec/hash_join.h"
#include "foundation/format.h"
#include "foundation/thread_deadline.h"
#include "sql/eval/pool_manager.h"
#include "sql/eval/qrSqlNativeComparer.h"
#include "sql/eval/qrSqlRowRange.h"
#include "sql/proxy/qrsqlProxies.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrSqlContext.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/statement_blocks.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

namespace qr {

namespace {

// The stored bytes of a non-null join column that decide "=".
void KeyBytesOf(TqrFieldType type, const uint8_t* p, size_t length, const uint8_t*& bytes, size_t& n) {
  static const uint8_t kFalse = 0, kTrue = 1;
  bytes = p;
  switch (type) {
    case TqrFieldType::qrtBoolean:
      bytes = p[0] != 0 ? &kTrue : &kFalse;
      n = 1;
      break;
    case TqrFieldType::qrtShortString: n = length == 0 ? 0 : 1 + std::min<size_t>(p[0], length - 1); break;
    case TqrFieldType::qrtNullString:
      n = 0;
      while (n < length && p[n] != 0) ++n;
      break;
    case TqrFieldType::qrtWideString:
      n = 0;
      while (n + 1 < length && (p[n] != 0 || p[n + 1] != 0)) n += 2;
      break;
    default: n = length;
  }
}

// A join column as the walks read it, once per record: straight from its
// table's record buffer, as qrSqlJoinKeyBytes reads it through the field.
struct KeyColumn {
  explicit KeyColumn(TqrSqlFieldProxy* f)
      : Table(f->OwnerTable()),
        NullByte(size_t(f->NullFlagByte())),
        NullMask(f->NullFlagMask()),
        Offset(size_t(f->DataOffset())),
        Length(f->GetLength() > 0 ? size_t(f->GetLength()) : 0),
        Type(f->RealType()) {}
  // False for Null.
  bool Read(const uint8_t*& bytes, size_t& n) const {
    const uint8_t* record = Table->RecordBuffer();
    if (record[NullByte] & NullMask) return false;
    KeyBytesOf(Type, record + Offset, Length, bytes, n);
    return true;
  }
  TqrSqlTableProxy* Table;
  size_t NullByte;
  uint8_t NullMask;
  size_t Offset, Length;
  TqrFieldType Type;
};

std::vector<KeyColumn> KeyColumns(const TqrSqlJoinSide& side) {
  std::vector<KeyColumn> out;
  for (TqrSqlFieldProxy* f : side.Columns) out.emplace_back(f);
  return out;
}

// Eight bytes at a time, each word multiplied into the state; the tail
// word carries its length, so that keys differing only in trailing zero
// bytes still differ.
uint64_t MixWord(uint64_t h, uint64_t w) {
  h = (h ^ w) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 32);
}
uint64_t HashBytes(uint64_t h, const uint8_t* p, size_t n) {
  h = MixWord(h, uint64_t(n));
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = MixWord(h, w);
  }
  if (n > 0) {
    // The tail's bytes in the order they come, gathered by loads of fixed
    // width: bytes copied one by one into a word and read back as a whole
    // stall every key whose length is not a multiple of eight.
    uint64_t w = 0;
    size_t at = 0;
    if (n & 4) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      w = v;
      at = 4;
    }
    if (n & 2) {
      uint16_t v;
      std::memcpy(&v, p + at, 2);
      w |= uint64_t(v) << (8 * at);
      at += 2;
    }
    if (n & 1) w |= uint64_t(p[at]) << (8 * at);
    h = MixWord(h, w ^ (uint64_t(n) << 56));
  }
  return h;
}

constexpr size_t Align8(size_t n) { return (n + 7) & ~size_t(7); }

// A driving record kept in memory, its record image after it.
struct StoredRecord {
  StoredRecord* Next;        // the next record of its key, in the order read
  StoredRecord* NextStored;  // every record, in the order read
  uint64_t RefNr;
  uint8_t Matched;           // paired by an accepted row
};
// A key of the driving table, its join columns' bytes after it: the keys of
// one bucket are chained, and the walk compares hashes and keys here alone,
// so that it touches no record image.
struct KeyEntry {
  KeyEntry* NextKey;
  StoredRecord* First;  // the key's records; null when they are only counted
  StoredRecord* Last;
  uint64_t Count;       // records with this key
  uint32_t Hash;
};

// The memory layout of a key entry (per join column its key length and a
// slot as long as the column) and of a stored record: the pieces of the
// record image it keeps, one after the other.
struct EntryLayout {
  std::vector<size_t> SlotAt, SlotSize;
  size_t EntrySize = 0, RecordAt = 0, RecordSize = 0;
  struct Piece {
    size_t At, Length;
  };
  std::vector<Piece> Pieces;
};

// The pieces of the driving record that hold the fields read (each one's
// bytes and its Null flag; null: every field): pieces a few bytes apart
// are joined, and a record mostly read is kept whole, since one long copy
// costs less than several short ones.
std::vector<EntryLayout::Piece> ReadPieces(TqrSqlTableProxy* table, const std::vector<TqrSqlFieldProxy*>* read) {
  const size_t length = size_t(std::max(table->RecordLength(), 0));
  if (!read) return {{0, length}};
  std::vector<EntryLayout::Piece> pieces;
  for (TqrSqlFieldProxy* f : *read) {
    if (f->OwnerTable() != table) continue;
    pieces.push_back({size_t(f->DataOffset()), size_t(std::max(f->GetLength(), 0))});
    pieces.push_back({size_t(f->NullFlagByte()), 1});
  }
  std::sort(pieces.begin(), pieces.end(), [](const auto& l, const auto& r) { return l.At < r.At; });
  constexpr size_t kGap = 16;
  std::vector<EntryLayout::Piece> joined;
  size_t kept = 0;
  for (const auto& p : pieces) {
    const size_t end = std::min(p.At + p.Length, length);
    if (p.At >= end) continue;
    if (!joined.empty() && p.At <= joined.back().At + joined.back().Length + kGap) {
      joined.back().Length = std::max(joined.back().Length, end - joined.back().At);
    } else {
      joined.push_back({p.At, end - p.At});
    }
  }
  for (const auto& p : joined) kept += p.Length;
  if (joined.size() > 1 && kept * 4 >= length * 3) return {{0, length}};
  return joined;
}

EntryLayout LayOut(const TqrSqlJoinSide& driving, bool keepRecords, const std::vector<TqrSqlFieldProxy*>* read) {
  EntryLayout l;
  size_t at = Align8(sizeof(KeyEntry));
  for (TqrSqlFieldProxy* f : driving.Columns) {
    const size_t slot = size_t(std::max(f->GetLength(), 1));
    l.SlotAt.push_back(at);
    l.SlotSize.push_back(slot);
    at = Align8(at + sizeof(uint32_t) + slot);
  }
  l.EntrySize = at;
  if (keepRecords) {
    l.Pieces = ReadPieces(driving.Table, read);
    size_t image = 0;
    for (const auto& p : l.Pieces) image += p.Length;
    l.RecordAt = Align8(sizeof(StoredRecord));
    l.RecordSize = Align8(l.RecordAt + image);
  }
  return l;
}

bool FiltersHold(TqrSqlContext* context, const std::vector<TqrSqlCondFactor*>& filters) {
  for (TqrSqlCondFactor* f : filters)
    if (f->Evaluate(context) != qrSqlTrue) return false;
  return true;
}

// Records whose fields read are not all in the record image (large
// objects, calculated fields) are read again by reference number.
bool NeedsReread(TqrSqlTableProxy* table, const std::vector<TqrSqlFieldProxy*>* read) {
  for (int32_t i = 0; i < table->GetFieldCount(); ++i) {
    TqrSqlFieldProxy* f = table->FieldAt(i);
    if ((f->IsBlobField() || f->IsCalculated()) && (!read || std::find(read->begin(), read->end(), f) != read->end()))
      return true;
  }
  return false;
}

std::string Number(double v) { return Format("%.0n", {v}); }

// A stored number or date column (bound to a table's field, no arguments,
// no sign, not calculated) or a literal of such a type.
bool PlainNumberOperand(TqrSqlContext* context, TqrSqlSimpleExpression* e) {
  TqrSqlFac* f = e ? e->SingleFactor() : nullptr;
  if (!f || f->Negated) return false;
  if (f->Is<TqrSqlFacColumn>()) {
    TqrSqlFieldRef* ref = static_cast<TqrSqlFacColumn*>(f)->Node.get();
    if (!ref || ref->GetArgumentCount() != 0 || ref->Binding == TqrSqlFieldRef::Variable ||
        ref->Binding == TqrSqlFieldRef::RoutineCall || !ref->Field || ref->Field->IsCalculated())
      return false;
  } else if (!f->Is<TqrSqlFacLit>() || f->IsNullLiteral()) {
    return false;
  }
  return qrSqlIsNumberFieldType(e->GetDataType(context));
}

// How soon a restriction is tested: 0 a comparison of a number or date
// column with a literal that reads the stored bytes, 1 another comparison
// of plain number or date operands, 2 anything else.  The first two are
// cheap and cannot fail, so testing them first only spares the others
// records they would reject anyway.
int RestrictionRank(TqrSqlContext* context, TqrSqlCondFactor* f) {
  TqrSqlCP* p = f->Predicate.get();
  if (p && p->Is<TqrSqlCPSimple>()) {
    auto* c = static_cast<TqrSqlCPSimple*>(p);
    if (c->AllOrAny || c->Operator < qrCmpEqual || c->Operator > qrCmpNotEqual ||
        !PlainNumberOperand(context, c->Left.get()) || !PlainNumberOperand(context, c->Right.get()))
      return 2;
    return c->ConstantComparer ? 0 : 1;
  }
  if (p && p->Is<TqrSqlCPBetween>()) {
    auto* b = static_cast<TqrSqlCPBetween*>(p);
    if (!PlainNumberOperand(context, b->Value.get()) || !PlainNumberOperand(context, b->Low.get()) ||
        !PlainNumberOperand(context, b->High.get()))
      return 2;
    return b->LowComparer && b->HighComparer ? 0 : 1;
  }
  return 2;
}

void OrderRestrictions(TqrSqlContext* context, std::vector<TqrSqlCondFactor*>& filters) {
  std::vector<std::pair<int, TqrSqlCondFactor*>> ranked;
  for (TqrSqlCondFactor* f : filters) ranked.emplace_back(RestrictionRank(context, f), f);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
  for (size_t i = 0; i < ranked.size(); ++i) filters[i] = ranked[i].second;
}

}  // namespace

uint64_t qrSqlReportedScratchMemory(TqrSqlTableProxy* table) {
  TqrSqlDatabaseProxy* database = table ? table->DatabaseProxy() : nullptr;
  SqlHostDatabase* host = database ? qrSqlHostOf(database->Database()) : nullptr;
  return host ? host->HostFreeScratchMemory() : 0;
}

namespace {

// Items of one size taken from a pool whose items are chunks of many of
// them: the pool commits memory a chunk (about 64 KB; a huge page for a
// pool of several) at a time, not a page at a time, and no item is widened
// to tile a page.  Holds at least the count it was made for.
class ChunkedPool {
 public:
  ChunkedPool(size_t itemSize, size_t count)
      : size_(std::max<size_t>(itemSize, 1)), perChunk_(ChunkItems(size_, count)) {
    // A huge chunk is filled to its end: the items after the last whole
    // one are never handed out.
    const size_t chunk = perChunk_ * size_ > kChunkBytes ? TqrSqlPoolManager::HugePageSize() : perChunk_ * size_;
    pool_ = std::make_unique<TqrSqlPoolManager>(chunk, (count + perChunk_ - 1) / perChunk_);
  }
  // The next item, or null once the pool is spent or refused.
  void* Alloc() {
    if (left_ == 0) {
      next_ = static_cast<uint8_t*>(pool_->Alloc());
      if (!next_) return nullptr;
      left_ = perChunk_;
    }
    void* item = next_;
    next_ += size_;
    --left_;
    return item;
  }

 private:
  static constexpr size_t kChunkBytes = 64 * 1024;
  static size_t ChunkItems(size_t size, size_t count) {
    const size_t huge = TqrSqlPoolManager::HugePageSize();
    const size_t bytes = size * count > 4 * huge && size <= huge ? huge : kChunkBytes;
    return std::max<size_t>(1, bytes / size);
  }
  size_t size_, perChunk_;
  std::unique_ptr<TqrSqlPoolManager> pool_;
  uint8_t* next_ = nullptr;
  size_t left_ = 0;
};

class HashTable {
 public:
  // Without records kept the join only counts: each key keeps how many
  // records it has, and nothing is put on the driving table.
  HashTable(TqrSqlContext* context, TqrSqlJoinSide& driving, TqrSqlBlock* block, bool keepRecords,
            const std::vector<TqrSqlFieldProxy*>* read)
      : context_(context),
        driving_(driving),
        block_(block),
        keepRecords_(keepRecords),
        read_(read),
        layout_(LayOut(driving, keepRecords, read)),
        bytes_(driving.Columns.size()),
        sizes_(driving.Columns.size()),
        takenBytes_(driving.Columns.size()) {
    for (size_t slot : layout_.SlotSize) keyCapacity_ += slot;
    ringBytes_.resize(kRing * keyCapacity_);
    ringSizes_.resize(kRing * driving.Columns.size());
  }

  // The memory check, the pools and the buckets; false when memory is short.
  bool Reserve() {
    const int64_t r = std::max<int64_t>(driving_.Table->GetRecordCount(), 0);
    buckets_ = qrSqlHashBucketCount(r);
    bucketMagic_ = UINT64_MAX / buckets_ + 1;
    const uint64_t table = uint64_t(buckets_) * sizeof(KeyEntry*);
    const uint64_t nodes = uint64_t(layout_.EntrySize) * uint64_t(r);
    const uint64_t entries = uint64_t(layout_.RecordSize) * uint64_t(r);
    const uint64_t duplicates = entries;
    const uint64_t total = table + nodes + entries + duplicates;
    const uint64_t reported = qrSqlReportedScratchMemory(driving_.Table);
    Verbose("Calculating if enough memory is available for hash join");
    Verbose("  Hash table memory requirement:" + Number(double(table)));
    Verbose("  Hash table pool memory requirement:" + Number(double(nodes)));
    Verbose("  Key entry pool memory requirement:" + Number(double(entries)));
    Verbose("  Duplicate entry pool memory requirement:" + Number(double(duplicates)));
    Verbose("  ----------------------");
    Verbose("  Total memory requirement:" + Number(double(total)));
    Verbose("  Available scratch memory:" + Number(double(reported)));
    if (reported < qrSqlScratchMemoryFloor) Verbose("Always allow Hash joins with less than 64 megs ram use");
    if (total > qrSqlFreeScratchMemory(reported)) {
      Verbose("Not enough memory is available to perform hash join");
      return false;
    }
    Verbose("Enough memory is available to perform hash join");
    Verbose("");
    heads_.assign(buckets_, nullptr);
    if (r > 0) {
      keys_ = std::make_unique<ChunkedPool>(layout_.EntrySize, size_t(r));
      if (keepRecords_) {
        firsts_ = std::make_unique<ChunkedPool>(layout_.RecordSize, size_t(r));
        duplicates_ = std::make_unique<ChunkedPool>(layout_.RecordSize, size_t(r));
      }
    }
    reread_ = keepRecords_ && NeedsReread(driving_.Table, read_);
    return true;
  }

  // Reads the driving table; false when a pool ran out.
  bool Build(TqrSqlHashJoinCounts& counts) {
    const size_t k = driving_.Columns.size();
    const std::vector<KeyColumn> columns = KeyColumns(driving_);
    bool spent = false;
    driving_.Table->EachRecord([&] {
      if (++counts.DrivingRead % 4096 == 0) qrCheckTimeout();
      bool joinable = FiltersHold(context_, driving_.Filters);
      for (size_t i = 0; joinable && i < k; ++i)
        joinable = columns[i].Read(bytes_[i], sizes_[i]);
      if (!joinable) {
        // Only a preserved record that joins nothing is kept, to come out
        // on its own.
        if (!driving_.Preserved) return true;
        if (!Keep()) return !(spent = true);
        ++counts.DrivingStored;
        return true;
      }
      // The record is kept now, while it is on the table; its key goes
      // into its bucket a few records later.
      StoredRecord* r = nullptr;
      if (keepRecords_ && !(r = Keep())) return !(spent = true);
      Push(bytes_.data(), sizes_.data(), r);
      if (Full() && !Insert()) return !(spent = true);
      ++counts.DrivingStored;
      return true;
    });
    if (spent) return false;
    while (Waiting())
      if (!Insert()) return false;
    return true;
  }

  // Keys of the secondary table go through the same pipeline: a key (as
  // qrSqlJoinKeyBytes gave it) is staged, and the oldest is looked up once
  // enough wait behind it.  False for a key longer than the driving
  // column's, which equals none of its keys and is not staged.
  bool Stage(const uint8_t* const* bytes, const size_t* sizes) {
    for (size_t i = 0; i < takenBytes_.size(); ++i)
      if (sizes[i] > layout_.SlotSize[i]) return false;
    // A key equal to the newest one still waiting joins it: records that
    // share a key usually come together (a table filled in key order), and
    // their lookup is then made once for all of them.
    if (Waiting() && SameAsNewest(bytes, sizes)) {
      ++ring_[(pushed_ - 1) % kRing].Times;
      return true;
    }
    Push(bytes, sizes, nullptr);
    return true;
  }
  bool Full() const { return pushed_ - taken_ > kLookupLag; }
  bool Waiting() const { return pushed_ > taken_; }
  // The oldest staged key's entry (null: none), and how many secondary
  // records were staged with that key.
  KeyEntry* LookupOldest(uint64_t& times) {
    const Pending& p = TakeOldest();
    times = p.Times;
    return Find(heads_[p.Bucket], p.Hash, takenBytes_.data(), &ringSizes_[(taken_ - 1) % kRing * takenBytes_.size()]);
  }

  // The entry whose key equals the given bytes (the secondary's columns).
  KeyEntry* Lookup(const uint8_t* const* bytes, const size_t* sizes) const {
    const uint32_t hash = Hash(bytes, sizes, layout_.SlotAt.size());
    return Find(heads_[Bucket(hash)], hash, bytes, sizes);
  }

  // Puts the driving table on a stored record.
  void Load(StoredRecord* r) {
    if (reread_) {
      driving_.Table->GotoRefNr(r->RefNr);
      return;
    }
    const uint8_t* from = reinterpret_cast<const uint8_t*>(r) + layout_.RecordAt;
    uint8_t* to = driving_.Table->RecordBuffer();
    for (const auto& p : layout_.Pieces) {
      std::memcpy(to + p.At, from, p.Length);
      from += p.Length;
    }
  }

  // Every stored record no accepted row paired, in the order read.
  template <class F>
  void EachUnmatched(F&& visit) {
    for (StoredRecord* r = firstStored_; r; r = r->NextStored)
      if (!r->Matched) visit(r);
  }

 private:
  void Verbose(const std::string& line) {
    if (block_) block_->LogVerbose(line);
  }

  // hash % buckets_ by two multiplications instead of a division.
  uint32_t Bucket(uint32_t hash) const {
    return uint32_t((static_cast<unsigned __int128>(bucketMagic_ * hash) * buckets_) >> 64);
  }

  static uint32_t Hash(const uint8_t* const* bytes, const size_t* sizes, size_t k) {
    uint64_t h = 0x2545F4914F6CDD1Dull;
    for (size_t i = 0; i < k; ++i) h = HashBytes(h, bytes[i], sizes[i]);
    return uint32_t(h ^ (h >> 32));
  }

  KeyEntry* Find(KeyEntry* e, uint32_t hash, const uint8_t* const* bytes, const size_t* sizes) const {
    const size_t k = layout_.SlotAt.size();
    for (; e; e = e->NextKey) {
      if (e->Hash != hash) continue;
      const auto* base = reinterpret_cast<const uint8_t*>(e);
      bool equal = true;
      for (size_t i = 0; equal && i < k; ++i) {
        uint32_t n;
        std::memcpy(&n, base + layout_.SlotAt[i], sizeof n);
        equal = n == sizes[i] && std::memcmp(base + layout_.SlotAt[i] + sizeof n, bytes[i], n) == 0;
      }
      if (equal) return e;
    }
    return nullptr;
  }

  // A bucket walk is a chain of cache misses: the bucket's head, the first
  // key, the next key.  A key staged now has its head fetched at once, its
  // first key kStage keys later, its second key after 2 * kStage, and is
  // taken after kLookupLag; meanwhile the keys staged before it are taken.
  static constexpr uint64_t kStage = 8, kLookupLag = 3 * kStage, kRing = 32;
  static_assert(kLookupLag < kRing);
  struct Pending {
    uint32_t Hash;
    uint32_t Bucket;
    StoredRecord* Record;
    uint64_t Times;  // secondary records in a row with this key
  };

  void Push(const uint8_t* const* bytes, const size_t* sizes, StoredRecord* record) {
    const size_t k = takenBytes_.size();
    const size_t slot = size_t(pushed_ % kRing);
    uint8_t* at = &ringBytes_[slot * keyCapacity_];
    for (size_t i = 0; i < k; ++i) {
      std::memcpy(at, bytes[i], sizes[i]);
      ringSizes_[slot * k + i] = sizes[i];
      at += layout_.SlotSize[i];
    }
    const uint32_t hash = Hash(bytes, sizes, k);
    ring_[slot] = {hash, Bucket(hash), record, 1};
    __builtin_prefetch(&heads_[ring_[slot].Bucket]);
    if (pushed_ >= kStage) __builtin_prefetch(heads_[ring_[(pushed_ - kStage) % kRing].Bucket]);
    if (pushed_ >= 2 * kStage) {
      const Pending& p = ring_[(pushed_ - 2 * kStage) % kRing];
      const KeyEntry* e = heads_[p.Bucket];
      if (e && e->Hash != p.Hash) __builtin_prefetch(e->NextKey);
    }
    ++pushed_;
  }

  // Whether the key equals the newest staged one (which is still waiting).
  bool SameAsNewest(const uint8_t* const* bytes, const size_t* sizes) const {
    const size_t k = takenBytes_.size();
    const size_t slot = size_t((pushed_ - 1) % kRing);
    const uint8_t* at = &ringBytes_[slot * keyCapacity_];
    for (size_t i = 0; i < k; ++i) {
      if (ringSizes_[slot * k + i] != sizes[i] || std::memcmp(at, bytes[i], sizes[i]) != 0) return false;
      at += layout_.SlotSize[i];
    }
    return true;
  }

  // The oldest staged key, its bytes in takenBytes_.
  const Pending& TakeOldest() {
    const size_t k = takenBytes_.size();
    const size_t slot = size_t(taken_ % kRing);
    const uint8_t* at = &ringBytes_[slot * keyCapacity_];
    for (size_t i = 0; i < k; ++i) {
      takenBytes_[i] = at;
      at += layout_.SlotSize[i];
    }
    ++taken_;
    return ring_[slot];
  }

  // The oldest staged driving key into its bucket, with its record; false
  // when a pool ran out.
  bool Insert() {
    const Pending& p = TakeOldest();
    const size_t* sizes = &ringSizes_[(taken_ - 1) % kRing * takenBytes_.size()];
    KeyEntry*& head = heads_[p.Bucket];
    KeyEntry* entry = Find(head, p.Hash, takenBytes_.data(), sizes);
    if (!entry) {
      entry = static_cast<KeyEntry*>(keys_ ? keys_->Alloc() : nullptr);
      if (!entry) return false;
      auto* base = reinterpret_cast<uint8_t*>(entry);
      for (size_t i = 0; i < takenBytes_.size(); ++i) {
        const uint32_t n = uint32_t(sizes[i]);
        std::memcpy(base + layout_.SlotAt[i], &n, sizeof n);
        std::memcpy(base + layout_.SlotAt[i] + sizeof n, takenBytes_[i], sizes[i]);
      }
      entry->Hash = p.Hash;
      entry->Count = 0;
      entry->First = entry->Last = nullptr;
      entry->NextKey = head;
      head = entry;
    }
    if (StoredRecord* r = p.Record) {
      // A key's records keep the order they were read in.
      (entry->Last ? entry->Last->Next : entry->First) = r;
      entry->Last = r;
    }
    ++entry->Count;
    return true;
  }

  // The driving table's current record into a new stored record: from the
  // first pool while it lasts, then from the second (each holds as many as
  // the table had records when the join started).
  StoredRecord* Keep() {
    void* item = firsts_ ? firsts_->Alloc() : nullptr;
    if (!item && duplicates_) item = duplicates_->Alloc();
    auto* r = static_cast<StoredRecord*>(item);
    if (!r) return nullptr;
    r->Matched = 0;
    r->Next = r->NextStored = nullptr;
    (lastStored_ ? lastStored_->NextStored : firstStored_) = r;
    lastStored_ = r;
    r->RefNr = reread_ ? driving_.Table->GetRefNr() : 0;
    if (!reread_) {
      uint8_t* to = reinterpret_cast<uint8_t*>(r) + layout_.RecordAt;
      const uint8_t* from = driving_.Table->RecordBuffer();
      for (const auto& p : layout_.Pieces) {
        std::memcpy(to, from + p.At, p.Length);
        to += p.Length;
      }
    }
    return r;
  }

  TqrSqlContext* context_;
  TqrSqlJoinSide& driving_;
  TqrSqlBlock* block_;
  bool keepRecords_;
  const std::vector<TqrSqlFieldProxy*>* read_;
  EntryLayout layout_;
  // The current record's key bytes (pointers into the record buffer).
  std::vector<const uint8_t*> bytes_;
  std::vector<size_t> sizes_;
  // The staged keys: each one's bytes (keyCapacity_ apiece) and lengths.
  size_t keyCapacity_ = 0;
  std::vector<uint8_t> ringBytes_;
  std::vector<size_t> ringSizes_;
  Pending ring_[kRing] = {};
  uint64_t pushed_ = 0, taken_ = 0;
  std::vector<const uint8_t*> takenBytes_;
  uint32_t buckets_ = 1021;
  uint64_t bucketMagic_ = UINT64_MAX / 1021 + 1;
  std::vector<KeyEntry*> heads_;
  std::unique_ptr<ChunkedPool> keys_, firsts_, duplicates_;
  StoredRecord* firstStored_ = nullptr;
  StoredRecord* lastStored_ = nullptr;
  bool reread_ = false;
};

}  // namespace

bool qrSqlJoinKeyBytes(TqrSqlFieldProxy* field, const uint8_t*& bytes, size_t& n) {
  if (field->IsNull()) return false;
  KeyBytesOf(field->RealType(), field->GetDataAddress(), field->GetLength() > 0 ? size_t(field->GetLength()) : 0,
             bytes, n);
  return true;
}

uint32_t qrSqlHashBucketCount(int64_t records) {
  // Primes, largest first; the smallest also serves fewer records.  Past
  // 65479 they double, so a large driving table walks chains of one or two
  // entries instead of one bucket per tens of records.
  static constexpr uint32_t kBuckets[] = {16777213, 8388593, 4194301, 2097143, 1048573, 524287,
                                          262139,   131071,  65479,   16381,   4093,    1021};
  for (uint32_t b : kBuckets)
    if (records >= int64_t(b)) return b;
  return kBuckets[std::size(kBuckets) - 1];
}

std::string qrSqlHashJoinSizeRefusal(uint64_t drivingEstimate, uint64_t secondaryEstimate) {
  if (drivingEstimate > 1000001) return "Driver table too small or too large for hash join";
  if (secondaryEstimate > 2000001) return "Secondary table too small or too large for hash join";
  if (drivingEstimate == 0 || secondaryEstimate / drivingEstimate > 1000)
    return "Driver/secondary table ratio too high for hash join";
  return {};
}

int64_t qrSqlJoinEstimate(TqrSqlContext*, TqrSqlTableProxy* table, const std::vector<TqrSqlCondFactor*>&) {
  return std::max<int64_t>(table->GetRecordCount(), 0);
}

std::string qrSqlPlanTableName(TqrSqlTableProxy* table) {
  std::string text = table->TableName();
  if (!table->Alias().empty()) text += " (" + table->Alias() + ")";
  if (text.find_first_not_of(' ') == std::string::npos) {
    char id[32];
    std::snprintf(id, sizeof id, "#INTERNAL_%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(table)));
    text = id;
  }
  return text;
}

bool qrSqlRunHashJoin(TqrSqlContext* context, TqrSqlJoinSide& driving, TqrSqlJoinSide& secondary,
                      TqrSqlJoinSink& sink, TqrSqlHashJoinCounts& counts, TqrSqlBlock* block) {
  // Rows that are only counted need no driving records, nor any put on the
  // table: an inner join hands the sink as many rows as the key has records.
  const bool counting = !driving.Preserved && !secondary.Preserved && sink.CountsOnly();
  // Rows that read no field of the driving table need none of its records
  // either: each key's count says how many rows a secondary record makes.
  const std::vector<TqrSqlFieldProxy*>* read = counting ? nullptr : sink.ColumnsRead();
  const bool drivingUnread = !counting && !driving.Preserved && read &&
                             std::none_of(read->begin(), read->end(), [&](TqrSqlFieldProxy* f) {
                               return f->OwnerTable() == driving.Table;
                             });
  HashTable table(context, driving, block, !counting && !drivingUnread, read);
  if (!table.Reserve()) return false;
  if (!table.Build(counts)) return false;
  if (block)
    block->Log("Rows matching filters on " + qrSqlPlanTableName(driving.Table) + ":" +
               Number(double(counts.DrivingStored)));
  const size_t k = secondary.Columns.size();
  std::vector<const uint8_t*> bytes(k);
  std::vector<size_t> sizes(k);
  const std::vector<KeyColumn> columns = KeyColumns(secondary);
  // The preserved records nothing paired come after the joined rows, those
  // of the first table of the FROM list first.
  std::vector<uint64_t> unmatchedSecondary;
  // A key's rows: its driving records for each secondary record staged
  // with it, handed over as one count.
  auto countOldest = [&] {
    uint64_t times = 0;
    const KeyEntry* e = table.LookupOldest(times);
    uint64_t n = 0;
    if (!e || sink.Stopped()) return;
    if (__builtin_mul_overflow(e->Count, times, &n) || n > uint64_t(INT64_MAX)) n = uint64_t(INT64_MAX);
    counts.Joined += int64_t(sink.JoinedRows(n));
  };
  if (counts.DrivingStored > 0 || secondary.Preserved) {
    TqrSqlTableProxy* t = secondary.Table;
    t->EachRecord([&] {
      if (sink.Stopped()) return false;
      if (++counts.SecondaryRead % 4096 == 0) qrCheckTimeout();
      bool joinable = FiltersHold(context, secondary.Filters);
      if (joinable) ++counts.SecondaryPassed;
      for (size_t i = 0; joinable && i < k; ++i) joinable = columns[i].Read(bytes[i], sizes[i]);
      if (counting) {
        // Only the keys matter: they are looked up a few records later,
        // their buckets fetched meanwhile.
        if (joinable && table.Stage(bytes.data(), sizes.data()) && table.Full()) countOldest();
        return !sink.Stopped();
      }
      KeyEntry* e = joinable ? table.Lookup(bytes.data(), sizes.data()) : nullptr;
      bool paired = false;
      for (uint64_t n = e && drivingUnread ? e->Count : 0; n > 0 && !sink.Stopped(); --n)
        if (sink.JoinedRow()) {
          paired = true;
          ++counts.Joined;
        }
      for (StoredRecord* r = e ? e->First : nullptr; r; r = r->Next) {
        table.Load(r);
        if (sink.JoinedRow()) {
          r->Matched = 1;
          paired = true;
          ++counts.Joined;
        }
        if (sink.Stopped()) break;
      }
      if (!paired && secondary.Preserved) unmatchedSecondary.push_back(t->GetRefNr());
      return !sink.Stopped();
    });
    while (counting && table.Waiting() && !sink.Stopped()) countOldest();
    if (block)
      block->Log("Rows matching filters on " + qrSqlPlanTableName(secondary.Table) + ":" +
                 Number(double(counts.SecondaryPassed)));
  }
  auto drivingPass = [&] {
    if (!driving.Preserved || sink.Stopped()) return;
    secondary.Table->SetNullRecord();
    table.EachUnmatched([&](StoredRecord* r) {
      table.Load(r);
      sink.UnmatchedRow();
      ++counts.Joined;
    });
  };
  auto secondaryPass = [&] {
    if (sink.Stopped()) return;
    driving.Table->SetNullRecord();
    for (uint64_t refNr : unmatchedSecondary) {
      secondary.Table->GotoRefNr(refNr);
      sink.UnmatchedRow();
      ++counts.Joined;
    }
  };
  if (driving.Position <= secondary.Position) {
    drivingPass();
    secondaryPass();
  } else {
    secondaryPass();
    drivingPass();
  }
  return true;
}

bool qrSqlSplitJoinCondition(TqrSqlContext* context, TqrSqlCondExp* condition, TqrSqlTableProxy* a,
                             TqrSqlTableProxy* b, TqrSqlJoinSplit& split) {
  split = {};
  split.A.Table = a;
  split.B.Table = b;
  split.B.Position = 1;
  if (!condition || condition->GetTermCount() != 1) return false;
  TqrSqlCondTerm* term = condition->GetTerm(0);
  for (TqrSqlCondFactor* f : term->Factors.Items()) {
    // An implied factor never decides the term.
    if (f->Implied) continue;
    const bool readsA = f->ReferencesTable(context, a), readsB = f->ReferencesTable(context, b);
    if (!readsA || !readsB) {
      // A factor of neither table holds or fails for every row: both sides
      // test it, so that a preserved record it fails joins nothing.
      if (readsA || !readsB) split.A.Filters.push_back(f);
      if (readsB || !readsA) split.B.Filters.push_back(f);
      continue;
    }
    TqrSqlKeyCondition onA, onB;
    auto* simple = f->Predicate && f->Predicate->Is<TqrSqlCPSimple>() ? static_cast<TqrSqlCPSimple*>(f->Predicate.get())
                                                                      : nullptr;
    if (!simple || f->Negated || simple->Operator != qrCmpEqual || simple->AllOrAny ||
        !qrSqlGetKeyCondition(f, context, a, false, onA) || !qrSqlGetKeyCondition(f, context, b, false, onB) ||
        onA.Operator != qrCmpEqual || onB.Operator != qrCmpEqual || onA.NullRelation || onB.NullRelation ||
        !onA.ExactColumn || !onB.ExactColumn || onA.Field->OwnerTable() != a || onB.Field->OwnerTable() != b) {
      split.Failed = qrWideToUtf8(f->ToString());
      return false;
    }
    if (onA.Field->FieldType() != onB.Field->FieldType()) {
      split.TypesDiffer = true;
      return false;
    }
    // Only where the stored bytes decide "=" do hashing and comparing them
    // give the rows the condition gives.
    if (simple->TrimLeft || simple->TrimRight || simple->CompareLocale != 0 ||
        !qrSqlCreateNativeComparer(onA.Field, onB.Field)) {
      split.NotStoredEquality = true;
      return false;
    }
    split.A.Columns.push_back(onA.Field);
    split.B.Columns.push_back(onB.Field);
  }
  OrderRestrictions(context, split.A.Filters);
  OrderRestrictions(context, split.B.Filters);
  return !split.A.Columns.empty();
}

namespace {

// The index of the table whose first column is one of the join columns (a
// unique one first), or empty; an index with a key filter holds only some
// records and is passed over.
std::string SeekIndex(TqrSqlTableProxy* table, const std::vector<TqrSqlFieldProxy*>& columns, bool& unique) {
  std::string found;
  unique = false;
  for (int32_t i = 0; i < table->GetIndexCount(); ++i) {
    const std::string name = table->GetIndexNameAt(i);
    TqrSqlIndexDetails details;
    if (!table->GetIndexDetails(name, details) || details.HasFilter || details.Segments.empty()) continue;
    const int32_t first = details.Segments[0].FieldNumber;
    if (std::none_of(columns.begin(), columns.end(), [&](TqrSqlFieldProxy* f) { return f->FieldIndex() == first; }))
      continue;
    // Unique when every segment is a join column: one record per seek (an
    // index that lets Null keys repeat still holds each other key once, and
    // no equality finds a Null).
    bool all = details.Duplicates != 2;
    for (size_t s = 1; all && s < details.Segments.size(); ++s)
      all = std::any_of(columns.begin(), columns.end(),
                        [&](TqrSqlFieldProxy* f) { return f->FieldIndex() == details.Segments[s].FieldNumber; });
    if (found.empty() || (all && !unique)) found = name, unique = all;
  }
  return found;
}

}  // namespace

bool qrSqlPreferIndexJoin(TqrSqlContext* context, bool optimize, uint8_t joinType, TqrSqlTableProxy* a,
                          TqrSqlTableProxy* b, TqrSqlCondExp* condition, TqrSqlBlock* block) {
  if (!optimize || !condition || joinType == 3 || a->MetaTable || b->MetaTable || condition->GetTermCount() != 1)
    return false;
  TqrSqlJoinSplit split;
  if (!qrSqlSplitJoinCondition(context, condition, a, b, split)) return false;
  split.A.Preserved = joinType == 1;
  split.B.Preserved = joinType == 2;
  const double countA = double(std::max<int64_t>(a->GetRecordCount(), 0));
  const double countB = double(std::max<int64_t>(b->GetRecordCount(), 0));
  const double estimateA = double(qrSqlJoinEstimate(context, a, split.A.Filters));
  const double estimateB = double(qrSqlJoinEstimate(context, b, split.B.Filters));
  const double hashCost = countA + countB + std::min(estimateA, estimateB);
  struct Seek {
    double Cost = -1;
    std::string Index;
    bool Unique = false;
  };
  // The outer side read once, each of its rows seeking the inner index.
  auto seek = [](double outerCount, double outerEstimate, const TqrSqlJoinSide& inner, double innerCount) {
    Seek s;
    if (inner.Preserved) return s;
    s.Index = SeekIndex(inner.Table, inner.Columns, s.Unique);
    if (s.Index.empty()) return s;
    // A seek costs about four records' reads (the range set up and
    // reset, the cursor calls) and one more per eight levels of keys, as
    // measured against the hash join of the same tables.
    const double descent = 4 + std::log2(std::max(innerCount, 2.0)) / 8;
    // Both ways make the same joined rows; seeking reads each from the
    // table where hashing finds it in memory.  Without key statistics a
    // non-unique key is taken to find two records a seek.
    const double found = s.Unique ? outerEstimate : 2 * outerEstimate;
    s.Cost = outerCount + outerEstimate * descent + found;
    return s;
  };
  const Seek intoB = seek(countA, estimateA, split.B, countB);
  const Seek intoA = seek(countB, estimateB, split.A, countA);
  const bool bInner = intoB.Cost >= 0 && (intoA.Cost < 0 || intoB.Cost <= intoA.Cost);
  const Seek& best = bInner ? intoB : intoA;
  if (best.Cost < 0 || best.Cost >= hashCost) return false;
  if (block && block->Logging()) {
    TqrSqlTableProxy* inner = bInner ? b : a;
    TqrSqlTableProxy* outer = bInner ? a : b;
    block->Log("");
    block->Log("Index nested-loop join: " + qrSqlPlanTableName(inner) + " sought through " +
               (best.Unique ? "its unique index " : "its index ") + best.Index + " once per row of " +
               qrSqlPlanTableName(outer));
    block->Log("Estimated cost (records read): seeking " + Number(best.Cost) + ", hashing " + Number(hashCost));
  }
  return true;
}

bool qrSqlTryHashJoin(TqrSqlContext* context, bool optimize, uint8_t joinType, TqrSqlTableProxy* a,
                      TqrSqlTableProxy* b, TqrSqlCondExp* condition, TqrSqlBlock* block, TqrSqlJoinSink& sink,
                      int64_t& rowsRead) {
  const bool logging = block && block->Logging();
  auto verbose = [&](const std::string& line) {
    if (logging) block->LogVerbose(line);
  };
  auto log = [&](const std::string& line) {
    if (logging) block->Log(line);
  };
  verbose("");
  verbose("");
  verbose("Considering hash join");
  if (!optimize) return verbose("optimization disabled"), false;
  if (!condition) return verbose("No join condition"), false;
  TqrSqlNode* owner = condition->Parent();
  auto* join = owner && owner->Is<TqrSqlJoinTableExp>() ? static_cast<TqrSqlJoinTableExp*>(owner) : nullptr;
  if (join && join->Natural) return false;
  if (join && join->UsingList && join->UsingList->GetCount() > 0)
    return verbose("UsingList is not empty -> hash join not possible!"), false;
  if (a->MetaTable || b->MetaTable) return verbose("One more table is a meta-table, cannot hash-join those"), false;
  if (condition->GetTermCount() != 1) return verbose("More than one logical term in join condition"), false;
  const std::string nameA = qrSqlPlanTableName(a), nameB = qrSqlPlanTableName(b);
  TqrSqlJoinSplit split;
  if (!qrSqlSplitJoinCondition(context, condition, a, b, split)) {
    if (!split.Failed.empty())
      verbose(split.Failed + " is not a simple relation between " + nameA + " and " + nameB);
    else if (split.TypesDiffer)
      verbose("Join attribute types don't match - can't use hash join");
    else if (split.NotStoredEquality)
      verbose("Join attributes do not compare by their stored values - can't use hash join");
    else
      verbose("No join attributes - can't use hash join");
    verbose("Binary hash join execution failed or was deemed sub-optimal");
    return false;
  }
  const uint64_t started = qrTickCount64();
  verbose("Simple join between " + nameA + " and " + nameB);
  verbose(nameA + " - Rows in table:" + Number(double(a->GetRecordCount())));
  verbose(nameB + " - Rows in table:" + Number(double(b->GetRecordCount())));
  verbose("Join attributes:");
  for (size_t i = 0; i < split.A.Columns.size(); ++i)
    verbose(" " + split.A.Columns[i]->GetName() + " and " + split.B.Columns[i]->GetName());
  verbose("");
  split.A.Preserved = joinType == 1 || joinType == 3;
  split.B.Preserved = joinType == 2 || joinType == 3;
  const int64_t estimateA = qrSqlJoinEstimate(context, a, split.A.Filters);
  const int64_t estimateB = qrSqlJoinEstimate(context, b, split.B.Filters);
  const bool bDrives = estimateB < estimateA;
  TqrSqlJoinSide& driving = bDrives ? split.B : split.A;
  TqrSqlJoinSide& secondary = bDrives ? split.A : split.B;
  const int64_t drivingEstimate = bDrives ? estimateB : estimateA;
  const int64_t secondaryEstimate = bDrives ? estimateA : estimateB;
  auto names = [](const TqrSqlJoinSide& side) {
    std::vector<std::string> out;
    for (TqrSqlFieldProxy* f : side.Columns) out.push_back(f->GetName());
    return out;
  };
  const int64_t drivingCount = driving.Table->GetRecordCount(), secondaryCount = secondary.Table->GetRecordCount();
  if ((!driving.Preserved && secondary.Filters.empty() && drivingCount > 2 * secondaryCount &&
       driving.Table->HasUniqueKeyAmong(names(driving), false)) ||
      (!secondary.Preserved && driving.Filters.empty() && secondaryCount > 4 * drivingCount &&
       secondary.Table->HasIndexWithLeadingColumns(names(secondary), int32_t(secondary.Columns.size())))) {
    verbose("Inner table has a unique join index and is more than twice the size of outer table");
    verbose("Binary hash join execution failed or was deemed sub-optimal");
    return false;
  }
  const std::string refusal = qrSqlHashJoinSizeRefusal(uint64_t(drivingEstimate), uint64_t(secondaryEstimate));
  if (!refusal.empty()) {
    log(refusal);
    verbose("Binary hash join execution failed or was deemed sub-optimal");
    return false;
  }
  log("");
  log("Hash join");
  log("Driving table:" + qrSqlPlanTableName(driving.Table));
  TqrSqlHashJoinCounts counts;
  const bool done = qrSqlRunHashJoin(context, driving, secondary, sink, counts, logging ? block : nullptr);
  rowsRead += counts.DrivingRead + counts.SecondaryRead;
  if (!done) {
    log("Hash join failed - most likely due to a low-memory condition");
    verbose("Binary hash join execution failed or was deemed sub-optimal");
    return false;
  }
  log("Elapsed:" + std::to_string(qrTickCount64() - started));
  log("Records written:" + Number(double(counts.Joined)));
  log("");
  return true;
}

}  // namespace qr
