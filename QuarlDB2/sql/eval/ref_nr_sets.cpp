/*
 * Stores 64-bit record numbers in hash chains whose entries are carved from pool blocks and freed
 * only with the whole pool. Add and Contains find the chain by remainder; AddAll feeds the other
 * set's Iterate into Add, and Filter unlinks entries by asking the other set's Contains. Clear
 * swaps in an empty pool. Neither class locks, so concurrent changes need outside protection.
 */
#include "sql/eval/ref_nr_sets.h"
#include <cstdlib>
#include <new>

namespace qr {

struct TqrSqlRefNrPool::Block {
  Block* Older;
  alignas(8) unsigned char Slots[kEntriesPerBlock * kEntrySize];
};


TqrSqlRefNrPool::~TqrSqlRefNrPool() {
  while (blocks_) {
    Block* older = blocks_->Older;
    std::free(blocks_);
    blocks_ = older;
  }
}

void* TqrSqlRefNrPool::Alloc() {
  static_assert(sizeof(Block) == kBlockSize);
  // used_ starts at 1024 with no block, so the first call allocates one and an unused set costs no
  // entry memory.
  if (used_ >= kEntriesPerBlock) {
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block)));
    if (!block) throw std::bad_alloc();
    block->Older = blocks_;
    blocks_ = block;
    used_ = 0;
    ++blockCount_;
  }
  return blocks_->Slots + size_t(used_++) * kEntrySize;
}

TqrSqlRefNrSet::TqrSqlRefNrSet() : buckets_(new Entry*[kBucketCount]()), pool_(new TqrSqlRefNrPool) {}

TqrSqlRefNrSet::~TqrSqlRefNrSet() {
  delete pool_;
  delete[] buckets_;
}

void TqrSqlRefNrSet::Add(uint64_t refNr) {
  Entry*& head = buckets_[refNr % kBucketCount];
  for (Entry* e = head; e; e = e->Next)
    if (e->RefNr == refNr) return;
  // Allocated before linking: if memory runs out, the chain and count stay as they were.
  auto* entry = static_cast<Entry*>(pool_->Alloc());
  entry->RefNr = refNr;
  entry->Next = head;
  head = entry;
  ++count_;
}

bool TqrSqlRefNrSet::Contains(uint64_t refNr) const {
  for (const Entry* e = buckets_[refNr % kBucketCount]; e; e = e->Next)
    if (e->RefNr == refNr) return true;
  return false;
}

void TqrSqlRefNrSet::Iterate(void* data, TVisitor visitor, void* userData) const {
  for (uint32_t b = 0; b < kBucketCount; ++b)
    for (const Entry* e = buckets_[b]; e; e = e->Next) visitor(userData, data, e->RefNr);
}

void TqrSqlRefNrSet::AddAll(const TqrSqlRefNrSet& other) {
  if (&other == this) return;
  other.Iterate(this, [](void*, void* data, uint64_t refNr) { static_cast<TqrSqlRefNrSet*>(data)->Add(refNr); },
                nullptr);
}

void TqrSqlRefNrSet::Filter(const TqrSqlRefNrSet& other, bool removeContained) {
  // A set minus itself is empty, and intersected with itself unchanged. Handled apart, so that
  // Contains never searches chains being unlinked.
  if (&other == this) {
    if (removeContained) Clear();
    return;
  }
  for (uint32_t b = 0; b < kBucketCount; ++b) {
    Entry* previous = nullptr;
    for (Entry* e = buckets_[b]; e;) {
      Entry* next = e->Next;
      if (other.Contains(e->RefNr) == removeContained) {
        (previous ? previous->Next : buckets_[b]) = next;
        --count_;
      } else {
        previous = e;
      }
      e = next;
    }
  }
}

void TqrSqlRefNrSet::Clear() {
  // The new pool first: a failure leaves the set as it was.
  auto* fresh = new TqrSqlRefNrPool;
  delete pool_;
  pool_ = fresh;
  for (uint32_t b = 0; b < kBucketCount; ++b) buckets_[b] = nullptr;
  count_ = 0;
}

}  // namespace qr
