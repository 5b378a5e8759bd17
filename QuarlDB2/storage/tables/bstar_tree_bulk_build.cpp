/*
 * Collects index entries record by record, sorts them and writes a B*-tree from the leaves up.
 * AddRecord turns each record into a key image plus reference and stores it either in a flat
 * buffer with 64-bit prefixes or in a merge sort, a choice AfterConstruction makes once through
 * flat_. Finish orders the entries, and NextEntry hides from the code after it which of the two
 * stores they come from. For an empty index BuildLeaves consumes them and passes page numbers and
 * separators to BuildNodes, and the header is updated last; otherwise they go through InsertKey.
 */
#include "storage/tables/bstar_tree_bulk_build.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdKeyEngineToken.h"
#include "foundation/consistency_check.h"
#include "foundation/kept_scratch.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/thread_deadline.h"
#include "storage/block_access.h"
#include "storage/tables/bstar_tree_pages.h"
#include "storage/tables/integer_key_prefix.h"
#include "storage/tables/word_radix_sort.h"
#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

namespace qr {

using namespace bstar;

namespace {

constexpr const char* kBulkModule = "bstar_tree_bulk_build";

// The random half of a new page's change stamp, as the tree's own pages get.
uint16_t BulkStampBits() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return static_cast<uint16_t>(generator() & 0xFFFF);
}

// The arrays of a bulk build of an integer-led key (the entries, their
// prefixes in order, the radix sort's second array) between builds.
struct BulkArrays {
  TqrLargeVector<uint8_t> Entries;
  TqrLargeVector<std::pair<uint64_t, uint32_t>> Order;
  TqrLargeVector<std::pair<uint64_t, uint32_t>> Sorting;
  size_t Bytes() const {
    // Capacity, not size: this is the memory that stays allocated between builds, whatever number
    // of entries was in use.
    return Entries.capacity() + (Order.capacity() + Sorting.capacity()) * sizeof(std::pair<uint64_t, uint32_t>);
  }
};

TqrKeptScratch<BulkArrays>& KeptBulkArrays() {
  // A table's integer indices are built side by side: a set for each of
  // the first few.
  static TqrKeptScratch<BulkArrays> kept(size_t{64} << 20, 3);
  return kept;
}

}  // namespace

size_t qrKeptBulkBuildBytes() { return KeptBulkArrays().KeptBytes(); }

TqrBaseBulkBuilder* TqrStaticKeyBstarTreeIndexEngine::CreateBulkBuilder(IqrIndexTransaction& t) {
  // Token keys (full text) give a record several entries: one by one.
  TqrBaseTransaction* bt = t.BlockTransaction();
  // The builder allocates and stamps its pages through the block transaction, so without one the
  // base class's builder is used.
  if (!bt || KeyEngine().Is<TqrBaseTokenKeyEngine>()) return TqrBaseIndexEngine::CreateBulkBuilder(t);
  return create<TqrBstarTreeBulkBuilder>(*this, *bt);
}

TqrBstarTreeBulkBuilder::TqrBstarTreeBulkBuilder(TqrStaticKeyBstarTreeIndexEngine& index, TqrBaseTransaction& t)
    : index_(index), transaction_(t) {}

void TqrBstarTreeBulkBuilder::AfterConstruction() {
  TqrBaseBulkBuilder::AfterConstruction();
  // An entry record: the key image, then the reference, as one field of
  // bytes; the order is the tree's, not the field's.
  const int32_t keyLength = static_cast<int32_t>(index_.KeyEngine().KeyLength());
  key_ = index_.KeyEngine().NewKey();
  // The layout bound here is what AddRecord later computes prefixes with. In this mode the
  // function returns early and sort_ and entries_ stay null, so code that touches them must test
  // flat_ first.
  if (qrBindIntegerKey(index_.KeyEngine(), layout_) && qrIntegerKeyHasPrefix(layout_)) {
    flat_ = true;
    entrySize_ = static_cast<uint32_t>(keyLength) + 8;
    BulkArrays kept = KeptBulkArrays().Take();
    flatEntries_ = std::move(kept.Entries);
    flatOrder_ = std::move(kept.Order);
    // The order array is appended to and must start empty. The entry buffer keeps its old size,
    // since flatCount_ and not size() says how much of it is valid.
    flatOrder_.clear();
    flatSorting_ = std::move(kept.Sorting);
    return;
  }
  entries_.reset(qrNewDataDictionary());
  entries_->GetFieldsDescriptor()->AddField("Entry", "", TqrFieldType::qrtByteArray, keyLength + 8, 0, false);
  TqrIndexDescriptor* order = entries_->EnsureIndicesDescriptor()->AddIndex("ByEntry", 0, nullptr, nullptr, "", 2);
  static_cast<TqrCompKeyDescriptor*>(order->GetKeyDescriptor())->AddKeyField(0);
  sort_.reset(create<TqrMergeSortEngine>());
  sort_->Create(&runs_, *order, *entries_);
  // Its temporary tables are memory too: spilling would only copy.
  sort_->SetMemoryBudget(INT64_MAX);
  TqrFieldsDescriptor& fields = *sort_->RunDictionary().GetFieldsDescriptor();
  // One record buffer serves both directions: AddRecord fills it for Put, and NextEntry has
  // GetNext overwrite it.
  entry_.assign(static_cast<size_t>(sort_->RecordLength()), 0);
  fields.InitRecord(entry_.data());
  fields.SetFieldNull(0, entry_.data(), false);
  const uint8_t* at = fields.GetFieldPointer(0, entry_.data());
  QR_CHECK(at != nullptr && fields.GetField(0)->fdLength >= keyLength + 8, kBulkModule);
  keyOffset_ = static_cast<uint32_t>(at - entry_.data());
  const uint32_t keyAt = keyOffset_;
  // Replaces the order of the byte field with the tree's. The offset is known only once the sort's
  // own run dictionary exists, so this follows Create.
  sort_->SetRecordOrder(
      [this, keyAt](const uint8_t* a, const uint8_t* b) { return CompareEntries(a + keyAt, b + keyAt); });
}

// Entries as key image then reference: the tree's order.
int TqrBstarTreeBulkBuilder::CompareEntries(const uint8_t* a, const uint8_t* b) const {
  const int c = index_.CompareKeyOf(a, b);
  if (c != 0 || !index_.Geometry().EntriesHaveRef) return c;
  const size_t refAt = index_.KeyEngine().KeyLength();
  // The reference is decoded and compared as a signed number, not as bytes: little-endian 256
  // starts with 00 and 2 with 02, so a byte comparison would put 256 first.
  return Three(static_cast<int64_t>(qrGetLE64(a + refAt)), static_cast<int64_t>(qrGetLE64(b + refAt)));
}

void TqrBstarTreeBulkBuilder::BeforeDestruction() {
  if (flat_) {
    BulkArrays kept{std::move(flatEntries_), std::move(flatOrder_), std::move(flatSorting_)};
    // Measured before the arrays are moved into Give, because a moved-from vector no longer
    // reports its capacity.
    const size_t bytes = kept.Bytes();
    KeptBulkArrays().Give(std::move(kept), bytes);
    flatCount_ = 0;
  }
  // The sort was created over the dictionary in entries_ and its index, so it goes first and the
  // dictionary after it.
  sort_.reset();
  if (key_) index_.KeyEngine().FreeKey(key_);
  key_ = nullptr;
  entries_.reset();
  TqrBaseBulkBuilder::BeforeDestruction();
}

int32_t TqrBstarTreeBulkBuilder::AddRecord(int64_t refNr, const uint8_t* record, IqrIndexTransaction&) {
  // A key without an entry counts as success and adds nothing; any other code except qrKeyBuilt
  // goes back to the caller unchanged.
  const int32_t built = index_.KeyEngine().BuildKey(record, key_, false, refNr);
  if (built == qrKeyNoEntry) return 0;
  if (built != qrKeyBuilt) return built;
  const size_t keyLength = index_.KeyEngine().KeyLength();
  if (flat_) {
    // Positions are 32-bit; an index holds fewer entries anyway (Finish).
    if (flatCount_ > static_cast<size_t>(INT32_MAX)) return qrErrInvalidParameter;
    const size_t at = flatCount_ * entrySize_;
    // Doubling keeps the number of reallocations low. With 16-byte entries the first 65536 bytes
    // hold 4096; the next one needs 65552, so the buffer grows to 131072. Growing can move the
    // buffer, which is why flatOrder_ keeps positions and not pointers.
    if (flatEntries_.size() < at + entrySize_)
      qrResizePrefaulted(flatEntries_, std::max<size_t>(2 * flatEntries_.size(), 65536));
    uint8_t* entry = flatEntries_.data() + at;
    std::memcpy(entry, key_, keyLength);
    qrPutLE64(entry + keyLength, static_cast<uint64_t>(refNr));
    // The prefix now, while the key is at hand: Finish only sorts.
    flatOrder_.emplace_back(qrIntegerKeyPrefix(layout_, entry), static_cast<uint32_t>(flatCount_));
    ++flatCount_;
    return 0;
  }
  uint8_t* entry = entry_.data() + keyOffset_;
  std::memcpy(entry, key_, keyLength);
  qrPutLE64(entry + keyLength, static_cast<uint64_t>(refNr));
  return sort_->Put(entry_.data());
}

void TqrBstarTreeBulkBuilder::ExpectRecords(int64_t count) {
  // Only helps before the first entry and in flat mode; otherwise the call has no effect.
  if (!flat_ || flatCount_ != 0 || count <= 0) return;
  // A hint, not a promise: more than a few million entries grow as they come.
  const size_t n = static_cast<size_t>(std::min<int64_t>(count, int64_t{1} << 22));
  if (flatEntries_.size() < n * entrySize_) qrResizePrefaulted(flatEntries_, n * entrySize_);
  qrReservePrefaulted(flatOrder_, n);
}

int64_t TqrBstarTreeBulkBuilder::EntryCount() const {
  return flat_ ? static_cast<int64_t>(flatCount_) : sort_->TotalCount();
}

void TqrBstarTreeBulkBuilder::SortFlat() {
  const uint8_t* base = flatEntries_.data();
  qrRadixSortByWord(flatOrder_, flatSorting_);
  qrCheckTimeout();
  // Equal prefixes: the whole entry decides (further key fields, then the
  // reference).
  const auto less = [&](const std::pair<uint64_t, uint32_t>& a, const std::pair<uint64_t, uint32_t>& b) {
    return CompareEntries(base + size_t{a.second} * entrySize_, base + size_t{b.second} * entrySize_) < 0;
  };
  // Walks runs of equal prefixes. For prefixes 5, 5, 5, 9 the first pass finds i = 0, j = 3 and
  // sorts those three by whole entry; the second finds a run of one and leaves it alone.
  for (size_t i = 0; i < flatCount_;) {
    size_t j = i + 1;
    while (j < flatCount_ && flatOrder_[j].first == flatOrder_[i].first) ++j;
    if (j - i > 1) std::sort(flatOrder_.begin() + static_cast<ptrdiff_t>(i), flatOrder_.begin() + static_cast<ptrdiff_t>(j), less);
    i = j;
  }
  flatNext_ = 0;
}

// The key points into the builder's own memory. In merge sort mode the next call overwrites it, so
// a caller that needs it longer has to copy it, as BuildLeaves does with last.
int32_t TqrBstarTreeBulkBuilder::NextEntry(const uint8_t*& key, int64_t& ref) {
  if (flat_) {
    if (flatNext_ >= flatCount_) return qrErrEndOfTable;
    // The entries are read in key order, scattered over the buffer: ask for
    // one a few steps ahead so its line is there when its turn comes.
    constexpr size_t kAhead = 16;
    if (flatNext_ + kAhead < flatCount_)
      __builtin_prefetch(flatEntries_.data() + size_t{flatOrder_[flatNext_ + kAhead].second} * entrySize_);
    key = flatEntries_.data() + size_t{flatOrder_[flatNext_++].second} * entrySize_;
    ref = static_cast<int64_t>(qrGetLE64(key + index_.KeyEngine().KeyLength()));
    return 0;
  }
  if (const int32_t r = sort_->GetNext(entry_.data())) return r;
  key = entry_.data() + keyOffset_;
  ref = static_cast<int64_t>(qrGetLE64(key + index_.KeyEngine().KeyLength()));
  return 0;
}

int32_t TqrBstarTreeBulkBuilder::Refuse(const uint8_t* key, int64_t ref) {
  TqrBlockIndexTransaction it(transaction_);
  it.MarkCorruptIn(index_.FileName());
  return index_.KeyViolation(TqrKeyOperation::Insert, key, ref);
}

int32_t TqrBstarTreeBulkBuilder::Finish() {
  if (finished_) return 0;
  // Set before any work, because the entries can be read through only once; a later call returns 0
  // without touching the index.
  finished_ = true;
  const int64_t count = EntryCount();
  if (count == 0) return 0;
  if (flat_) SortFlat();
  qrOwned<TqrBaseIndexHeaderAccess> h = index_.CreateHeaderAccess(&transaction_, true, true);
  // A root of -1 marks an empty tree. For any other, header access is released before InsertKey
  // starts working on the same index.
  if (h->GetRoot() != -1) {
    h.reset();
    return InsertOneByOne();
  }
  if (count > INT32_MAX)
    throw EqrStaticKeyBstarTreeIndexEngineException(qrErrInvalidParameter, "An index holds at most %d entries",
                                                    {INT32_MAX});
  pages_ = 0;
  Built leaves;
  if (const int32_t r = BuildLeaves(*h, count, leaves)) return r;
  const uint32_t root = BuildNodes(*h, std::move(leaves));
  // The header changes only after all levels are written, so a failure in BuildLeaves returns with
  // the root still -1. pages_ was counted by NewPage: three leaves under one root add 4 to the
  // block count.
  qrNoteIndexHeaderWrite(*index_.BlockAccess()->File);
  h->SetRoot(static_cast<int32_t>(root));
  h->SetBlockCount(h->GetBlockCount() + pages_);
  h->SetKeyCount(static_cast<int32_t>(count));
  return 0;
}

int32_t TqrBstarTreeBulkBuilder::InsertOneByOne() {
  TqrBlockIndexTransaction it(transaction_);
  const uint8_t* key = nullptr;
  int64_t ref = 0;
  int32_t r;
  // Entries arrive sorted here too. The end of the entries is the normal way out and becomes 0;
  // other codes are passed on.
  while ((r = NextEntry(key, ref)) == 0)
    if (!index_.InsertKey(it, key, ref)) return Refuse(key, ref);
  return r == qrErrEndOfTable ? 0 : r;
}

// The returned image is usable only while the caller holds pin, which takes over the release
// token.
uint8_t* TqrBstarTreeBulkBuilder::NewPage(TqrBaseIndexHeaderAccess& h, uint8_t type, PinnedBlock& pin) {
  TqrReleaseToken token;
  qrNoteIndexPageWrite(*index_.BlockAccess()->File, type == qrIndexPageNode);
  uint8_t* image = h.GetFileHeader().AllocateBlock(&transaction_, index_.IndicesEngine().OwnerId(), token);
  pin = PinnedBlock(image, token);
  // Clears what the block held before, but leaves its first 8 bytes as AllocateBlock set them; the
  // signature then replaces the first four.
  std::memset(image + 8, 0, index_.BlockAccess()->GetUsableBlockSize() - 8);
  qrPutLE32(image, qrIndexBlockSignature);
  // Bits 32 to 47 take the low 16 bits of the transaction number, bits 48 to 63 the random half,
  // and the low 32 stay zero. Transaction 0x12345 with random 0xABCD gives 0xABCD234500000000.
  const uint64_t stamp = (uint64_t{static_cast<uint16_t>(transaction_.TransactionNumber)} << 32) |
                         (uint64_t{BulkStampBits()} << 48);
  qrPutLE64(image + qrIndexStampOffset, stamp);
  SetPrev(image, kNoBlock);
  SetNext(image, kNoBlock);
  image[qrIndexTypeOffset] = type;
  image[qrIndexNumberOffset] = static_cast<uint8_t>(index_.IndexNumber());
  ++pages_;
  return image;
}

int32_t TqrBstarTreeBulkBuilder::BuildLeaves(TqrBaseIndexHeaderAccess& h, int64_t count, Built& leaves) {
  const TqrBstarTreeGeometry& g = index_.Geometry();
  const uint32_t les = g.LeafEntrySize;
  // Rounded up, then spread evenly: 10 entries at a capacity of 4 need 3 leaves, base is 3 and
  // extra 1, so they get 4, 3 and 3. This avoids a nearly empty last leaf.
  const int64_t leafCount = (count + g.LeafCapacity - 1) / g.LeafCapacity;
  const int64_t base = count / leafCount, extra = count % leafCount;
  TqrBaseKeyEngine& keys = index_.KeyEngine();
  const bool unique = !index_.AllowsDuplicates();
  const bool nullsRepeat = index_.UniqueIgnoringNulls();
  std::vector<uint8_t> last(keys.KeyLength());
  bool haveLast = false;
  leaves.Blocks.reserve(static_cast<size_t>(leafCount));
  leaves.Separators.reserve(static_cast<size_t>(leafCount) * g.NodeKeySize);
  PinnedBlock previous;
  TqrFinishedRun finished;
  for (int64_t i = 0; i < leafCount; ++i) {
    const uint32_t n = static_cast<uint32_t>(base + (i < extra ? 1 : 0));
    PinnedBlock pin;
    uint8_t* leaf = NewPage(h, qrIndexPageLeaf, pin);
    const uint32_t block = Own(leaf);
    // The previous leaf stays pinned until now because its forward link needs this page's number,
    // known only after allocation.
    if (previous) {
      SetNext(previous.Image(), block);
      SetPrev(leaf, Own(previous.Image()));
    }
    for (uint32_t k = 0; k < n; ++k) {
      const uint8_t* key = nullptr;
      int64_t ref = 0;
      int32_t r = NextEntry(key, ref);
      if (r == qrErrEndOfTable) r = qrErrCorruptFile;  // the sort delivered fewer than it took
      if (r != 0) return r;
      // Sorted order puts equal keys next to each other, so comparing with the last key alone
      // finds every duplicate. With unique set any repeat is refused; with only nullsRepeat, a
      // repeat is refused unless the key contains a null.
      if (haveLast && (unique || nullsRepeat) && index_.CompareKeyOf(last.data(), key) == 0 &&
          (unique || !keys.KeyHasNull(key)))
        return Refuse(key, ref);
      std::memcpy(last.data(), key, last.size());
      haveLast = true;
      uint8_t* slot = leaf + kLeafSlot0 + size_t{k} * les;
      keys.CopyKey(key, slot);
      if (!g.RefKey) qrPutLE64(slot + g.KeySize, static_cast<uint64_t>(ref));
    }
    SetFirst(leaf, 0);
    SetCount(leaf, n);
    const uint8_t* lastEntry = leaf + kLeafSlot0 + size_t{n - 1} * les;
    leaves.Blocks.push_back(block);
    // The leading NodeKeySize bytes of the last entry become the leaf's upper bound. n is at least
    // 1, since there are never more leaves than entries.
    leaves.Separators.insert(leaves.Separators.end(), lastEntry, lastEntry + g.NodeKeySize);
    // The leaf before is complete once this one links to it.
    const uint32_t left = previous ? Own(previous.Image()) : 0;
    previous = std::move(pin);
    if (left != 0) finished.Note(*index_.BlockAccess(), &transaction_, left);
  }
  return 0;
}

// Each level of nodes over the one below, until one page is left: the root.

uint32_t TqrBstarTreeBulkBuilder::BuildNodes(TqrBaseIndexHeaderAccess& h, Built level) {
  const TqrBstarTreeGeometry& g = index_.Geometry();
  const uint32_t nes = g.NodeEntrySize, nks = g.NodeKeySize;
  // A node with NodeCapacity separators has one child more. At a capacity of 3 the fan-out is 4,
  // so 10 leaves get 3 nodes with 4, 3 and 3 children, and those 3 get a single root.
  const size_t fanOut = size_t{g.NodeCapacity} + 1;
  while (level.Blocks.size() > 1) {
    const size_t m = level.Blocks.size();
    const size_t nodes = (m + fanOut - 1) / fanOut;
    const size_t base = m / nodes, extra = m % nodes;
    Built upper;
    upper.Blocks.reserve(nodes);
    upper.Separators.reserve(nodes * nks);
    size_t at = 0;
    for (size_t i = 0; i < nodes; ++i) {
      const size_t children = base + (i < extra ? 1 : 0);
      // A node with one child would hold no separator at all, and more than fanOut children would
      // overrun the page's entries.
      QR_CHECK(children >= 2 && children <= fanOut, kBulkModule);
      PinnedBlock pin;
      uint8_t* node = NewPage(h, qrIndexPageNode, pin);
      // Child j, then the separator bounding child j from above, for all
      // but the last child, whose bound is the node's own.
      for (size_t j = 0; j < children; ++j) {
        qrPutLE32(node + kNodeChild0 + j * nes, level.Blocks[at + j]);
        if (j + 1 < children)
          std::memcpy(node + kNodeKey0 + j * nes, level.Separators.data() + (at + j) * nks, nks);
      }
      SetCount(node, static_cast<uint32_t>(children - 1));
      upper.Blocks.push_back(Own(node));
      // The last child's bound moves up a level. Children bounded by 10, 20 and 30 leave 10 and 20
      // in the node, and 30 becomes the node's own separator.
      const uint8_t* bound = level.Separators.data() + (at + children - 1) * nks;
      upper.Separators.insert(upper.Separators.end(), bound, bound + nks);
      at += children;
    }
    level = std::move(upper);
  }
  // With a single leaf the loop never runs and that leaf is the root.
  return level.Blocks.front();
}

}  // namespace qr
