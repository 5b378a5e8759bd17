// The in-memory engine's tables: records under reference numbers and the
// ordered indices of their dictionaries.
//
// Owns: a table owns its records, BLOBs, streams and one MemoryIndex per
// index of its dictionary; an index owns its key engine.
// Invariants:
//   1. Reference numbers rise in insertion order from kFirstRefNr and are
//      never reused; a record keeps its number until it is deleted.
//   2. Every index holds exactly one entry (key, reference number) per record
//      it does not filter out, ordered by key, then reference number; the
//      sequential order (no dictionary index) has an empty key.
//   3. A unique index (duplicates mode 0, or 1 for keys without a null) never
//      holds two equal keys: a change that would make one is refused with
//      `qrErrKeyViolation` (9729) and changes nothing.
#pragma once

#include "contract/server_object.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdKeyEngineBase.h"
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qr::memory_engine {

struct MemoryIndexEntry {
  std::vector<uint8_t> Key;
  uint64_t RefNr = 0;
};

// A bound on keys: entries compare with it over `Count` key fields (0: all)
// and `Partial` bytes of the next; `Inclusive` says whether equal keys are
// inside.
struct MemoryKeyBound {
  std::vector<uint8_t> Key;
  int32_t Count = 0;
  int32_t Partial = 0;
  bool Inclusive = true;
};

class MemoryIndex {
 public:
  // The sequential order: reference numbers alone.
  MemoryIndex();
  // A dictionary index; raises what the key engine's creation raises.
  explicit MemoryIndex(TqrIndexDescriptor& descriptor);
  ~MemoryIndex();
  MemoryIndex(const MemoryIndex&) = delete;
  MemoryIndex& operator=(const MemoryIndex&) = delete;

  struct Less {
    using is_transparent = void;
    TqrBaseKeyEngine* keys;
    bool operator()(const MemoryIndexEntry& a, const MemoryIndexEntry& b) const;
    // Heterogeneous order against a bound: the entry lies before the bound's
    // lower edge (`Low`) or at or before its upper edge (`High`).
    struct LowProbe {
      const MemoryKeyBound* bound;
    };
    struct HighProbe {
      const MemoryKeyBound* bound;
    };
    bool operator()(const MemoryIndexEntry& a, const LowProbe& p) const;
    bool operator()(const LowProbe& p, const MemoryIndexEntry& a) const;
    bool operator()(const MemoryIndexEntry& a, const HighProbe& p) const;
    bool operator()(const HighProbe& p, const MemoryIndexEntry& a) const;
  };
  using Entries = std::set<MemoryIndexEntry, Less>;

  TqrBaseKeyEngine* Keys() const { return keys_; }
  const std::string& Name() const { return name_; }
  uint8_t Duplicates() const { return duplicates_; }
  Entries& Items() { return entries_; }

  // The record's entry; false when the key filters it out.
  bool MakeEntry(const uint8_t* record, uint64_t refNr, MemoryIndexEntry& entry) const;
  // The key of a record or a key buffer as the caller gave it.
  std::vector<uint8_t> KeyOf(const uint8_t* keyOrRecord, bool dataIsKey) const;
  // Whether another record than `refNr` holds an equal key that the
  // duplicates mode forbids.
  bool Violates(const MemoryIndexEntry& entry) const;
  int Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int32_t count, int32_t partial) const;
  // An entry's key against a searched key: a partial length that stands for
  // "the searched key's length" names it as the second key here.
  int CompareToSearch(const std::vector<uint8_t>& entry, const std::vector<uint8_t>& search, int32_t count,
                      int32_t partial) const;

 private:
  TqrBaseKeyEngine* keys_ = nullptr;  // owned; null for the sequential order
  std::string name_;
  uint8_t duplicates_ = 2;
  Entries entries_;
};

// Reference numbers look like those of the stored tables: a block number in
// the high half and a slot counted from 1 in the low half, so no record has
// a small number there either, and a reference number given as a key (the
// sequential access index) finds the same records on both engines.
inline constexpr uint64_t kFirstRefNr = (uint64_t{1} << 32) + 1;

// A table lock a cursor holds; other sessions' record locks and writes
// give way to it.
struct MemoryTableLock {
  const void* Cursor = nullptr;
  const void* Session = nullptr;
  bool Write = false;
};

struct MemoryBlobLink {
  std::string Table;
  uint64_t BlobNumber = 0;
};

// One table of a folder: records of a fixed length (the dictionary's, or a
// raw length for tables made without one), BLOBs and streams.
// The table's shared object: a copy of a table is another table and starts
// without one; assigning over a table frees the one it had.
struct MemorySharedObject {
  qrOwned<TqrExtendableServerObject> Object;
  MemorySharedObject() = default;
  MemorySharedObject(const MemorySharedObject&) {}
  MemorySharedObject& operator=(const MemorySharedObject&) {
    Object.reset();
    return *this;
  }
  MemorySharedObject(MemorySharedObject&&) noexcept = default;
  MemorySharedObject& operator=(MemorySharedObject&&) noexcept = default;
};

struct MemoryTable {
  std::shared_ptr<TqrDataDictionary> Dictionary;
  int32_t RecordLength = 0;
  std::map<uint64_t, std::vector<uint8_t>> Records;
  uint64_t NextRefNr = kFirstRefNr;
  std::map<uint64_t, std::vector<uint8_t>> Blobs;
  std::map<uint64_t, MemoryBlobLink> BlobLinks;
  uint64_t NextBlob = 1;
  int64_t AutoInc = 0;
  std::map<std::string, std::vector<uint8_t>> Streams;
  std::string Password;
  // One per dictionary index, by number, and the sequential order.
  std::vector<std::shared_ptr<MemoryIndex>> Indices;
  std::shared_ptr<MemoryIndex> Sequential = std::make_shared<MemoryIndex>();
  // A temporary table lives in no folder: its one cursor holds it.
  bool Temporary = false;
  // What every cursor on the table shares (extenders hang on it); made on
  // first use, freed with the table (a replaced table gets a new one).
  MemorySharedObject Shared;
  // Table locks held now, one entry per acquisition; a copy starts without.
  std::vector<MemoryTableLock> Locks;

  // The order of index `number` (-1 or out of range: the sequential order).
  MemoryIndex& Order(int32_t number);
  // Rebuilds every index from the dictionary and the records; on a key
  // violation or an engine error the indices stay as they were and the
  // error passes on.
  void RebuildIndices();
  // Puts a new or changed record into every index (old: the record it
  // replaces, null for a new one); `qrErrKeyViolation` (9729) changes nothing.
  [[nodiscard]] int32_t IndexRecord(uint64_t refNr, const uint8_t* old, const uint8_t* record);
  void UnindexRecord(uint64_t refNr, const uint8_t* record);
  // Adds a copy of the index to the dictionary and builds it (made the
  // default index when primary); `qrErrIndexExists` (10027) for a name in use;
  // a failed build (`qrErrKeyViolation` (9729) raised) leaves the dictionary as it was.
  [[nodiscard]] int32_t AddIndex(const TqrIndexDescriptor& descriptor, bool primary);
  // `qrErrNoSuchIndex` (9997) for a number out of range.
  [[nodiscard]] int32_t DropIndex(int32_t number);
  // A copy with a dictionary and indices of its own.
  MemoryTable Clone() const;
};

}  // namespace qr::memory_engine
