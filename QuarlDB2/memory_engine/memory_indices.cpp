/*
 * Keeps a memory table's records findable in key order. Each index is an ordered set of key and
 * reference number pairs, whose comparator asks the index's key engine and also places bounds
 * among the entries, so ranges are found by binary search. A table turns a record into one entry
 * per index, tests the entries against the duplicates mode and only then alters the sets. Changes
 * to the dictionary's indices go through a full rebuild from the records, which replaces the index
 * objects themselves.
 */
#include "memory_engine/memory_indices.h"
#include "dictionary/qrsdKeyFieldEngineBase.h"
#include "foundation/qrllErrors.h"
#include <algorithm>
#include <cstring>

namespace qr::memory_engine {

MemoryIndex::MemoryIndex() : entries_(Less{nullptr}) {}

// The comparator takes its own copy of the key engine pointer, so keys_ has to be initialised
// before entries_; the order of the members in the class ensures that.
MemoryIndex::MemoryIndex(TqrIndexDescriptor& descriptor)
    : keys_(TqrBaseKeyEngine::CreateForDescriptor(*descriptor.GetKeyDescriptor())),
      name_(descriptor.GetName()),
      duplicates_(descriptor.GetDuplicates()),
      entries_(Less{keys_}) {}

MemoryIndex::~MemoryIndex() {
  // The set's comparator points at the key engine, so the entries go before the engine is freed.
  entries_.clear();
  qrFreeAndNil(keys_);
}

bool MemoryIndex::Less::operator()(const MemoryIndexEntry& a, const MemoryIndexEntry& b) const {
  if (keys) {
    int c = keys->CompareKeys(a.Key.data(), b.Key.data(), 0, 0);
    if (c != 0) return c < 0;
  }
  // Equal keys fall back to the reference number, so duplicates stay separate entries in the set
  // and an erase hits exactly one record's entry.
  return a.RefNr < b.RefNr;
}

namespace {

// The bound's key is the one a partial length "of key 1" measures; here it
// is the second key.
int32_t SearchPartial(int32_t partial) { return partial == qrPartialLengthOfKey1 ? qrPartialLengthOfKey2 : partial; }

int BoundCompare(TqrBaseKeyEngine* keys, const MemoryIndexEntry& e, const MemoryKeyBound& b) {
  if (!keys) return 0;
  return keys->CompareKeys(e.Key.data(), b.Key.data(), b.Count, SearchPartial(b.Partial));
}

// With keys 10, 20, 20, 30 and a low bound of 20, only 10 lies below when inclusive; when
// exclusive both 20s do too, and the range starts at 30.
bool BelowLow(TqrBaseKeyEngine* keys, const MemoryIndexEntry& e, const MemoryKeyBound& b) {
  int c = BoundCompare(keys, e, b);
  return b.Inclusive ? c < 0 : c <= 0;
}

bool AboveHigh(TqrBaseKeyEngine* keys, const MemoryIndexEntry& e, const MemoryKeyBound& b) {
  int c = BoundCompare(keys, e, b);
  return b.Inclusive ? c > 0 : c >= 0;
}

}  // namespace

bool MemoryIndex::Less::operator()(const MemoryIndexEntry& a, const LowProbe& p) const {
  return BelowLow(keys, a, *p.bound);
}
// The exact opposite of the overload above: a probe equals no entry but falls in the gap between
// two, so lower_bound yields the first entry inside the low edge.
bool MemoryIndex::Less::operator()(const LowProbe& p, const MemoryIndexEntry& a) const {
  return !BelowLow(keys, a, *p.bound);
}
// Entries up to the high edge sort before the probe, so lower_bound yields the first entry past
// the range.
bool MemoryIndex::Less::operator()(const MemoryIndexEntry& a, const HighProbe& p) const {
  return !AboveHigh(keys, a, *p.bound);
}
bool MemoryIndex::Less::operator()(const HighProbe& p, const MemoryIndexEntry& a) const {
  return AboveHigh(keys, a, *p.bound);
}

bool MemoryIndex::MakeEntry(const uint8_t* record, uint64_t refNr, MemoryIndexEntry& entry) const {
  entry.RefNr = refNr;
  entry.Key.clear();
  if (!keys_) return true;
  entry.Key.assign(keys_->KeyLength(), 0);
  int32_t r = keys_->BuildKey(record, entry.Key.data(), false, static_cast<int64_t>(refNr));
  // A filtered-out record is a normal outcome, told apart from engine errors, which are raised.
  if (r == qrKeyNoEntry) return false;
  if (r != qrKeyBuilt) throw EqrBaseKeyEngineException(r);
  return true;
}

std::vector<uint8_t> MemoryIndex::KeyOf(const uint8_t* keyOrRecord, bool dataIsKey) const {
  if (!keys_) return {};
  std::vector<uint8_t> key(keys_->KeyLength(), 0);
  if (dataIsKey) {
    // Reads a full key length, so the caller's key buffer must be at least that long.
    std::memcpy(key.data(), keyOrRecord, key.size());
  } else {
    int32_t r = keys_->BuildKey(keyOrRecord, key.data(), true, 0);
    if (r != qrKeyBuilt) throw EqrBaseKeyEngineException(r);
  }
  return key;
}

// Mode 2 allows any duplicates and mode 1 lets keys with a null repeat. Otherwise the entries with
// an equal key are walked, and the record's own entry is passed over so that an update keeping its
// key is accepted.
bool MemoryIndex::Violates(const MemoryIndexEntry& entry) const {
  if (!keys_ || duplicates_ == 2) return false;
  if (duplicates_ == 1 && keys_->KeyHasNull(entry.Key.data())) return false;
  MemoryKeyBound equal{entry.Key, 0, 0, true};
  for (auto it = entries_.lower_bound(Less::LowProbe{&equal});
       it != entries_.end() && !AboveHigh(keys_, *it, equal); ++it)
    if (it->RefNr != entry.RefNr) return true;
  return false;
}

int MemoryIndex::Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int32_t count,
                         int32_t partial) const {
  return keys_ ? keys_->CompareKeys(a.data(), b.data(), count, partial) : 0;
}

int MemoryIndex::CompareToSearch(const std::vector<uint8_t>& entry, const std::vector<uint8_t>& search, int32_t count,
                                 int32_t partial) const {
  return Compare(entry, search, count, SearchPartial(partial));
}

MemoryIndex& MemoryTable::Order(int32_t number) {
  if (number < 0 || number >= static_cast<int32_t>(Indices.size())) return *Sequential;
  return *Indices[static_cast<size_t>(number)];
}

// Works on local sets and swaps them in at the end, so an exception midway leaves the current ones
// in place. Each entry is tested against those already inserted, so the second of two equal keys
// raises.
void MemoryTable::RebuildIndices() {
  std::vector<std::shared_ptr<MemoryIndex>> fresh;
  auto sequential = std::make_shared<MemoryIndex>();
  for (const auto& [ref, record] : Records) sequential->Items().insert({{}, ref});
  TqrMainIndicesDescriptor* indices = Dictionary ? Dictionary->GetIndicesDescriptor() : nullptr;
  for (int32_t i = 0; indices && i < indices->Count(); ++i) {
    auto index = std::make_shared<MemoryIndex>(*indices->GetIndex(i));
    for (const auto& [ref, record] : Records) {
      MemoryIndexEntry e;
      if (!index->MakeEntry(record.data(), ref, e)) continue;
      if (index->Violates(e)) throw EqrBaseKeyEngineException(qrErrKeyViolation);
      index->Items().insert(std::move(e));
    }
    fresh.push_back(std::move(index));
  }
  Indices = std::move(fresh);
  Sequential = std::move(sequential);
}

int32_t MemoryTable::IndexRecord(uint64_t refNr, const uint8_t* old, const uint8_t* record) {
  std::vector<MemoryIndexEntry> added(Indices.size());
  std::vector<bool> has(Indices.size(), false);
  // All indices are tested before any is touched; a violation in the last one therefore needs no
  // undoing in the first.
  for (size_t i = 0; i < Indices.size(); ++i) {
    has[i] = Indices[i]->MakeEntry(record, refNr, added[i]);
    if (has[i] && Indices[i]->Violates(added[i])) return qrErrKeyViolation;
  }
  if (old) {
    // Must precede the inserts: with an unchanged key the new entry equals the old one, so
    // inserting first would add nothing and the erase would then lose the record. It also drops
    // the sequential entry, which is put back next.
    UnindexRecord(refNr, old);
  }
  Sequential->Items().insert({{}, refNr});
  for (size_t i = 0; i < Indices.size(); ++i)
    if (has[i]) Indices[i]->Items().insert(std::move(added[i]));
  return 0;
}

// The entries to erase are found by building the keys again, so record must hold the bytes that
// were indexed, not the changed ones.
void MemoryTable::UnindexRecord(uint64_t refNr, const uint8_t* record) {
  Sequential->Items().erase({{}, refNr});
  for (auto& index : Indices) {
    MemoryIndexEntry e;
    if (index->MakeEntry(record, refNr, e)) index->Items().erase(e);
  }
}

int32_t MemoryTable::AddIndex(const TqrIndexDescriptor& descriptor, bool primary) {
  TqrMainIndicesDescriptor* indices = Dictionary ? Dictionary->GetIndicesDescriptor() : nullptr;
  if (!indices) return qrErrNotSupported;
  if (indices->FindIndex(descriptor.GetName())) return qrErrIndexExists;
  const int32_t oldDefault = indices->GetDefaultIndex();
  TqrIndexDescriptor* added = indices->AddIndexCopy(descriptor);
  const int32_t number = added->GetNumber();
  try {
    if (primary) indices->SetDefaultIndex(number);
    // The rebuild reads the indices from the dictionary, which is why the copy is added there
    // first.
    RebuildIndices();
  } catch (...) {
    // The dictionary goes back to what the records are indexed by.
    indices->RemoveIndex(number);
    indices->SetDefaultIndex(oldDefault);
    throw;
  }
  return 0;
}

int32_t MemoryTable::DropIndex(int32_t number) {
  TqrMainIndicesDescriptor* indices = Dictionary ? Dictionary->GetIndicesDescriptor() : nullptr;
  if (!indices || number < 0 || number >= indices->Count()) return qrErrNoSuchIndex;
  // The default is cleared while the number still refers to the index being dropped.
  if (indices->GetDefaultIndex() == number) indices->SetDefaultIndex(-1);
  indices->RemoveIndex(number);
  RebuildIndices();
  return 0;
}

// Temporary, Shared and Locks are not carried over and keep their initial values.
MemoryTable MemoryTable::Clone() const {
  MemoryTable copy;
  if (Dictionary) {
    copy.Dictionary.reset(qrNewDataDictionary(), [](TqrDataDictionary* d) { qr::free(d); });
    copy.Dictionary->Assign(*Dictionary);
  }
  copy.RecordLength = RecordLength;
  copy.Records = Records;
  copy.NextRefNr = NextRefNr;
  copy.Blobs = Blobs;
  copy.BlobLinks = BlobLinks;
  copy.NextBlob = NextBlob;
  copy.AutoInc = AutoInc;
  copy.Streams = Streams;
  copy.Password = Password;
  // Copying the shared pointers would leave both tables changing the same index objects, so the
  // copy builds its own from its dictionary and records.
  copy.RebuildIndices();
  return copy;
}

}  // namespace qr::memory_engine
