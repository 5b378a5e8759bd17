/*
 * Keeps an index as a B*-tree of fixed-size entries in the blocks of a table file and inserts,
 * deletes, truncates and checks it. An operation leases the header access, makes a page set that
 * pins what it touches, and descends from the root, recording the path of nodes and positions. A
 * change is made in the leaf first; splits and merges then climb that recorded path and may
 * replace the root in the header. Leaves hold their entries in a window that can start anywhere in
 * the page, so a change moves few entries, while nodes start at the front. Copies of the root
 * number and upper nodes are reused between operations, and write counters on the file tell when
 * they are stale.
 */
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include "dictionary/dictionary_item.h"
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdKeyEngineComp.h"
#include "dictionary/qrsdKeyEngineRef.h"
#include "foundation/binary_search.h"
#include "foundation/class_registry.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "storage/tables/bstar_tree_pages.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

namespace qr {

using namespace bstar;

namespace {

constexpr const char* kBstarModule = "qrseIndexEngineStaticKeyBstarTree";
// Pages of fewer entries are searched by halving at once; above that, the
// guess's two probes stand this many entries either side of it.
constexpr size_t kGuessFrom = 16;
constexpr size_t kGuessRadius = 4;

// The generator is shared by the threads of the process and seeded on first use, so a draw is made
// under the lock. Allocate puts the result in the top 16 bits of a new page's stamp.
uint16_t RandomStampBits() {
  static std::mutex lock;
  static std::minstd_rand generator{std::random_device{}()};
  std::lock_guard<std::mutex> guard(lock);
  return static_cast<uint16_t>(generator() & 0xFFFF);
}

}  // namespace

// Pages calls this before it hands out a page for writing. A leaf write moves just the first
// counter, so the node copies survive it; a node write moves both, and the next PrepareNodeCache
// drops the copies. The counters belong to the file, so a node written by one index also makes
// stale the copies of other indexes in that file.
void qrNoteIndexPageWrite(TqrBaseFile& file, bool node) {
  file.IndexPageWrites.fetch_add(1, std::memory_order_acq_rel);
  if (node) file.IndexNodeWrites.fetch_add(1, std::memory_order_acq_rel);
}
uint64_t qrIndexPageWrites(const TqrBaseFile& file) { return file.IndexPageWrites.load(std::memory_order_acquire); }
uint64_t qrIndexNodeWrites(const TqrBaseFile& file) { return file.IndexNodeWrites.load(std::memory_order_acquire); }
void qrNoteIndexHeaderWrite(TqrBaseFile& file) { file.IndexHeaderWrites.fetch_add(1, std::memory_order_acq_rel); }
uint64_t qrIndexHeaderWrites(const TqrBaseFile& file) {
  return file.IndexHeaderWrites.load(std::memory_order_acquire);
}

// Builds the mark that says which state of the file a copy was taken from. The transaction's
// address is not enough, since an address can be used again, so its number and undo epoch go in as
// well. With no transaction those two keep their defaults, and the commit count and the given
// write count decide.
TqrIndexCopyKey qrIndexCopyKey(TqrBaseTransaction* t, TqrBlockAccess& access, uint64_t writes) {
  TqrIndexCopyKey k;
  k.Transaction = t;
  if (t) {
    k.TransactionNumber = t->TransactionNumber;
    k.UndoEpoch = t->UndoEpoch;
  }
  k.Commits = access.File->BufferManager->CommitCount();
  k.Writes = writes;
  return k;
}

// Describes a key made of integers so that LowerBound can compare numbers instead of calling the
// key engine. Classes are compared exactly, because a derived class could order its keys
// differently. The layout is cleared first and filled only on success, so after false its Count is
// 0 and searches use the general comparison.
bool qrBindIntegerKey(TqrBaseKeyEngine& keys, TqrIntegerKeyLayout& layout) {
  layout = {};
  if (&keys.ClassType() == &TqrRefKeyEngine::StaticClass()) {
    // A reference key is one signed 64-bit number at offset 0, ascending and without a null flag.
    layout.Fields[0] = {0, 8, true, 1, 0, -1};
    layout.Count = 1;
    return true;
  }
  if (&keys.ClassType() != &TqrCompKeyEngine::StaticClass() &&
      &keys.ClassType() != &TqrNoNullCompKeyEngine::StaticClass())
    return false;
  auto& comp = static_cast<TqrCompKeyEngine&>(keys);
  const int32_t n = comp.KeyFieldCount();
  if (n < 1 || n > 4) return false;
  TqrIntegerKeyLayout bound;
  for (int32_t i = 0; i < n; ++i) {
    const TqrCompositeKeyFieldEngine* field = comp.KeyFieldEngine(i);
    if (!field || &field->ClassType() != &TqrCompositeKeyFieldEngine::StaticClass()) return false;
    TqrIntegerKeyLayout::Field& f = bound.Fields[i];
    using FT = TqrFieldType;
    switch (field->FieldType) {
      case FT::qrtByte: f.Width = 1; break;
      case FT::qrtInt8: f.Width = 1, f.Signed = true; break;
      case FT::qrtWord16: f.Width = 2; break;
      case FT::qrtInt16: f.Width = 2, f.Signed = true; break;
      case FT::qrtWord32:
      case FT::qrtAutoInc: f.Width = 4; break;
      case FT::qrtInt32:
      case FT::qrtDate:
      case FT::qrtTime: f.Width = 4, f.Signed = true; break;
      case FT::qrtInt64:
      case FT::qrtCurrency: f.Width = 8, f.Signed = true; break;
      default: return false;
    }
    const int32_t offset = comp.SlotOffset(i);
    // A field that would reach past the key's end refuses the whole layout, since searches read
    // the field's bytes without a further check.
    if (offset < 0 || offset + f.Width > keys.KeyLength()) return false;
    f.Offset = static_cast<uint16_t>(offset);
    f.Sign = field->Ascending ? 1 : -1;
    f.NullOrder = comp.NullOrder(i);
    // The null flag's bit number is the field's index when the key has flag bytes: field 2 is bit
    // 2 of byte 0. With no flag bytes, -1 says the field can't be null.
    f.NullBit = comp.NullFlagBytes() > 0 ? static_cast<int16_t>(i) : -1;
  }
  bound.Count = static_cast<uint8_t>(n);
  layout = bound;
  return true;
}

// ---- geometry ----------------------------------------------------------------------

TqrBstarTreeGeometry qrBstarTreeGeometry(uint32_t keyLength, bool entriesHaveRef, bool refKey, uint32_t usable) {
  // Pages have a 40-byte header, and a node has its first child's 4 bytes before the first key,
  // hence 44. With KeySize 8, references in the entries and 4044 usable bytes, a node entry is 8 +
  // 8 + 4 = 20 bytes and 200 fit, while a leaf entry is 16 bytes and 250 fit. The tests on usable
  // give capacity 0 where the unsigned subtraction would wrap.
  TqrBstarTreeGeometry g;
  g.KeyLength = keyLength;
  g.KeySize = qrBstarTreeKeySize(keyLength);
  g.RefKey = refKey;
  g.EntriesHaveRef = entriesHaveRef && !refKey;
  g.NodeKeySize = g.KeySize + (g.EntriesHaveRef ? 8 : 0);
  g.NodeEntrySize = g.NodeKeySize + 4;
  g.NodeCapacity = usable > 44 ? (usable - 44) / g.NodeEntrySize : 0;
  g.LeafEntrySize = refKey ? g.KeySize : g.KeySize + 8;
  g.LeafCapacity = usable > 40 ? (usable - 40) / g.LeafEntrySize : 0;
  return g;
}

// Asks for room for four node entries and three leaf entries. The node term is 44 + 4 * (k + 8r +
// 4), written out as 4k + 32r + 60. For k = 8 with references that is 124 bytes against 88 for the
// leaves, so 124 is needed.
uint32_t qrBstarTreeMinimumUsable(uint32_t keyLength, bool entriesHaveRef, bool refKey) {
  const uint32_t k = qrBstarTreeKeySize(keyLength);
  const uint32_t r = entriesHaveRef && !refKey ? 1 : 0;
  const uint32_t leaves = refKey ? 3 * k + 40 : 3 * (k + 8) + 40;
  return std::max(4 * k + 32 * r + 60, leaves);
}

// Gives the first size code from startCode upwards whose block, less the overhead, holds the
// minimum; a negative start counts as 0. The result is -1 when even the largest block is too
// small.
int qrBstarTreeSizeCode(uint32_t keyLength, bool entriesHaveRef, bool refKey, int startCode, uint32_t overhead) {
  const uint32_t need = qrBstarTreeMinimumUsable(keyLength, entriesHaveRef, refKey);
  for (int code = std::max(startCode, 0); code <= qrMaxBlockSizeCode; ++code)
    if (qrBlockSize(static_cast<uint8_t>(code)) - overhead >= need) return code;
  return -1;
}

// Fetches a block and proves it an index block by its signature and its own number before a caller
// sees it. The image belongs to the returned pin, so the pin must be kept as long as the image is
// used. A block out of range and a block of another kind raise different errors.
PinnedBlock qrReadIndexBlock(TqrBaseTransaction* transaction, TqrBlockAccess& access, int32_t expectedOwner,
                             uint32_t blockNumber, bool forWrite) {
  PinnedBlock pin = access.GetBlockInRange(transaction, blockNumber, expectedOwner, forWrite);
  if (!pin)
    throw EqrBaseIndexEngineException(qrErrInvalidBlockNumber,
                                      "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                      {access.GetFileName(), static_cast<int32_t>(blockNumber)});
  uint8_t* image = pin.Image();
  if (qrGetLE32(image) != qrIndexBlockSignature || Own(image) != blockNumber)
    throw EqrBaseIndexEngineException(qrErrNotAnIndexBlock,
                                      "Block just read from file is not a valid index block [%s, block %d]",
                                      {access.GetFileName(), static_cast<int32_t>(blockNumber)});
  // The stamp moves on with each fetch for writing, and does so after the checks, so a block that
  // is not an index block is left unaltered.
  if (forWrite) qrPutLE64(image + qrIndexStampOffset, qrGetLE64(image + qrIndexStampOffset) + 1);
  return pin;
}

// ---- the pages of one operation ----------------------------------------------------

// Every page an operation touched, pinned until the operation ends; a page
// is validated against the geometry when first read.
class TqrStaticKeyBstarTreeIndexEngine::Pages {
 public:
  // Swapping leaves the thread's spare empty, so a second Pages made on the same thread while this
  // one lives simply reserves its own room. The entries hold pins, but the list is empty when it
  // is taken over.
  Pages(TqrStaticKeyBstarTreeIndexEngine& engine, TqrBaseTransaction* t, TqrBaseIndexHeaderAccess& header)
      : engine_(engine), access_(*engine.BlockAccess()), t_(t), header_(header) {
    // The room of the thread's last operation, taken instead of made.
    entries_.swap(SpareEntries());
    if (entries_.capacity() < 2 * kMaxDepth) entries_.reserve(2 * kMaxDepth);
  }
  // Clearing first releases the pins, so that the spare keeps memory alone and no block stays
  // pinned between operations. The larger of the two lists is the one kept.
  ~Pages() {
    entries_.clear();  // the pins go back here
    std::vector<Entry>& spare = SpareEntries();
    if (spare.capacity() < entries_.capacity()) spare.swap(entries_);
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  TqrBlockAccess& Access() const { return access_; }
  TqrBaseIndexHeaderAccess& Header() const { return header_; }
  TqrBaseTransaction* Transaction() const { return t_; }

  // A later Write of the same block may move it to another image, so changes go through the
  // pointer Write returned, not through one got here earlier. Both pointers stay pinned until the
  // page is freed or the operation ends.
  const uint8_t* Read(uint32_t block) { return Find(block, false).Image; }
  uint8_t* Write(uint32_t block) { return Find(block, true).Image; }

  // A new page of the given type, counted in the header.
  uint8_t* Allocate(uint8_t type) {
    TqrReleaseToken token;
    qrNoteIndexPageWrite(*access_.File, type == qrIndexPageNode);
    uint8_t* image = header_.GetFileHeader().AllocateBlock(t_, engine_.IndicesEngine().OwnerId(), token);
    PinnedBlock pin(image, token);
    const uint32_t block = Own(image);
    // Clears header bytes 8 to 39. The first 8 bytes are spared because the block's own number,
    // read just above, is among them.
    std::memset(image + 8, 0, 32);
    qrPutLE32(image, qrIndexBlockSignature);
    // The stamp's low 32 bits start at 0 and count later fetches for writing. Above them come the
    // low 16 bits of the transaction number and 16 random bits: transaction 0x12345 contributes
    // 0x2345.
    const uint64_t stamp =
        (uint64_t{t_ ? static_cast<uint16_t>(t_->TransactionNumber) : 0u} << 32) | (uint64_t{RandomStampBits()} << 48);
    qrPutLE64(image + qrIndexStampOffset, stamp);
    SetPrev(image, kNoBlock);
    SetNext(image, kNoBlock);
    image[qrIndexTypeOffset] = type;
    image[qrIndexNumberOffset] = static_cast<uint8_t>(engine_.IndexNumber());
    // The page is entered as writable with its pin in WritePin, so a later Write finds it here and
    // does not fetch it again or move its stamp.
    entries_.push_back({block, image, true, {}, std::move(pin)});
    header_.SetBlockCount(header_.GetBlockCount() + 1);
    return image;
  }

  // Gives the page back to the file; its pins go with it.
  void Free(uint32_t block) {
    // The page is counted as a node even when it is a leaf, so giving back a page makes the node
    // copies stale in either case.
    qrNoteIndexPageWrite(*access_.File, true);
    Entry& e = Find(block, true);
    header_.GetFileHeader().FreeBlock(t_, e.Image);
    // The last entry takes the freed one's place, which makes removal cheap; the order of entries
    // has no meaning because Find looks through them in turn. The page's pins go with the popped
    // entry, so no pointer into the page may be used after this.
    std::swap(e, entries_.back());
    entries_.pop_back();
    header_.SetBlockCount(header_.GetBlockCount() - 1);
  }

  // The block number of a page's link or child, checked as a block of the
  // index before it is followed.
  uint32_t Checked(uint32_t block) const {
    // Only the two numbers that can't be a page are refused here. A number beyond the file's end
    // is caught when qrReadIndexBlock fetches it.
    if (block == 0 || block == kNoBlock) RaiseDamaged(access_, block);
    return block;
  }

 private:
  // A page that was read first and written later holds both pins, so a pointer from the earlier
  // Read still points to pinned memory.
  struct Entry {
    uint32_t Block;
    uint8_t* Image;
    bool Writable;
    PinnedBlock ReadPin;
    PinnedBlock WritePin;
  };

  // Looks through the pages already held, then fetches the block if it is not among them. A page
  // held for reading is upgraded in place, and Validate runs on the first fetch only. The returned
  // reference lasts until the next page is added, since the list may then move; the image pointer
  // does not depend on the list.
  Entry& Find(uint32_t block, bool forWrite) {
    for (Entry& e : entries_) {
      if (e.Block != block) continue;
      if (forWrite && !e.Writable) {
        qrNoteIndexPageWrite(*access_.File, Type(e.Image) == qrIndexPageNode);
        e.WritePin = qrReadIndexBlock(t_, access_, engine_.IndicesEngine().OwnerId(), block, true);
        e.Image = e.WritePin.Image();
        e.Writable = true;
      }
      return e;
    }
    PinnedBlock pin = qrReadIndexBlock(t_, access_, engine_.IndicesEngine().OwnerId(), block, forWrite);
    engine_.Validate(access_, pin.Image(), block);
    uint8_t* image = pin.Image();
    if (forWrite) qrNoteIndexPageWrite(*access_.File, Type(image) == qrIndexPageNode);
    entries_.push_back({block, image, forWrite, std::move(pin), {}});
    return entries_.back();
  }

  static std::vector<Entry>& SpareEntries() {
    thread_local std::vector<Entry> spare;
    return spare;
  }

  TqrStaticKeyBstarTreeIndexEngine& engine_;
  TqrBlockAccess& access_;
  TqrBaseTransaction* t_;
  TqrBaseIndexHeaderAccess& header_;
  std::vector<Entry> entries_;
};

// Keeps later offset arithmetic inside the page: a node must start at slot 0 with no more keys
// than fit, and a leaf's window must end within its capacity. Order and contents of the entries
// are not looked at; CheckInvariants does that.
void TqrStaticKeyBstarTreeIndexEngine::Validate(TqrBlockAccess& access, const uint8_t* page, uint32_t block) const {
  const uint8_t type = Type(page);
  if (type == qrIndexPageNode) {
    if (First(page) != 0 || Count(page) > geometry_.NodeCapacity) RaiseDamaged(access, block);
  } else if (type == qrIndexPageLeaf) {
    if (uint32_t{First(page)} + Count(page) > geometry_.LeafCapacity) RaiseDamaged(access, block);
  } else {
    RaiseDamaged(access, block);
  }
}

// ---- inner-node copies ----------------------------------------------------------------

bool TqrStaticKeyBstarTreeIndexEngine::CachedRoot(TqrBaseTransaction* t, int32_t& root, int32_t& blockCount,
                                                  TqrIndexCopyKey& key) {
  // Key first: a change racing the reads that follow then makes them stale.
  key = qrIndexCopyKey(t, *BlockAccess(), qrIndexHeaderWrites(*BlockAccess()->File));
  // The key is handed back on a miss too, so that the caller can pass this early one to KeepRoot
  // after reading the header.
  if (!rootCopy_.Valid || !(key == rootCopy_.Key)) return false;
  root = rootCopy_.Root;
  blockCount = rootCopy_.BlockCount;
  return true;
}

// The key must be the one CachedRoot gave before the header was read. A key taken afterwards would
// make a root read before a change look current.
void TqrStaticKeyBstarTreeIndexEngine::KeepRoot(const TqrIndexCopyKey& key, int32_t root, int32_t blockCount) {
  rootCopy_.Key = key;
  rootCopy_.Root = root;
  rootCopy_.BlockCount = blockCount;
  rootCopy_.Valid = true;
}

// Drops the copies as a whole when the transaction, its epoch, the commits or the file's node
// writes have moved on. The image memory is kept and overwritten from slot 0 by the next KeepNode
// calls.
void TqrStaticKeyBstarTreeIndexEngine::PrepareNodeCache(TqrBaseTransaction* t) {
  const TqrIndexCopyKey key = qrIndexCopyKey(t, *BlockAccess(), qrIndexNodeWrites(*BlockAccess()->File));
  if (key == nodeCache_.Key) return;
  nodeCache_.Key = key;
  nodeCache_.Slots.clear();
}

// Copies lie one after another, so slot 3 with 4000 usable bytes starts at 12000. The pointer is
// good until KeepNode enlarges the images; Descend stops asking for copies before it keeps its
// first one.
const uint8_t* TqrStaticKeyBstarTreeIndexEngine::CachedNode(uint32_t block) const {
  const auto it = nodeCache_.Slots.find(block);
  if (it == nodeCache_.Slots.end()) return nullptr;
  return nodeCache_.Images.data() + size_t{it->second} * nodeCache_.Usable;
}

// Copies a validated node while there is room; the upper levels, read first,
// are the ones kept.
void TqrStaticKeyBstarTreeIndexEngine::KeepNode(uint32_t block, const uint8_t* page) {
  // The number of copies is also the next free slot, as copies are never dropped singly. Once the
  // limit is reached nothing is replaced, so the nodes read first stay.
  const size_t n = nodeCache_.Slots.size();
  if (n >= nodeCache_.Limit) return;
  const size_t usable = nodeCache_.Usable;
  if (nodeCache_.Images.size() < (n + 1) * usable) nodeCache_.Images.resize((n + 1) * usable);
  std::memcpy(nodeCache_.Images.data() + n * usable, page, usable);
  nodeCache_.Slots.emplace(block, static_cast<uint32_t>(n));
}

// ---- engine ------------------------------------------------------------------------

namespace {

[[noreturn]] void RaiseKeyTooLarge(int32_t number, const std::string& name) {
  throw EqrStaticKeyBstarTreeIndexEngineException(qrErrKeyTooLarge, "Maximum key size has been exceeded. Index: #%d %s",
                                                  {number, name});
}

}  // namespace

// Raises the block size of the index's file until the key fits. The search starts at the file's
// present size and only goes up, so a size that an earlier index of the same file needed is not
// reduced. Without a key descriptor or a valid file number nothing is done, and a key that fits no
// size raises the error.
void qrFitBstarTreeKeys(TqrDataDictionary& dictionary, TqrIndexDescriptor& index) {
  TqrBaseKeyDescriptor* key = index.GetKeyDescriptor();
  TqrFilesDescriptor* files = dictionary.GetFilesDescriptor();
  const int32_t n = index.GetFileNumber();
  if (!key || !files || n < 0 || n >= files->Count()) return;
  // The duplicates rule as the index engine will read it.
  const bool refKey = key->Is<TqrRefKeyDescriptor>();
  const uint8_t mode = index.GetDuplicates();
  // Mode 0 forbids duplicates and mode 1 forbids them unless the key may contain nulls; other
  // modes allow them. The answer matters for the size, because duplicates add an 8-byte reference
  // to the node keys.
  const bool duplicates = mode != 0 && !(mode == 1 && !key->MayContainNulls());
  const int32_t keyLength = key->GetKeyLength();
  if (keyLength <= 0 || keyLength > 0xFFFF) RaiseKeyTooLarge(index.GetNumber(), index.GetName());
  const uint32_t need =
      qrBstarTreeMinimumUsable(static_cast<uint32_t>(keyLength), duplicates && !refKey, refKey);
  TqrFileDescriptor* file = files->GetFile(n);
  for (int32_t code = file->GetBlockSize(); code <= qrMaxBlockSizeCode; ++code) {
    const int32_t usable = dictionary.GetUsableBlockSize(code);
    if (usable <= 0 || static_cast<uint32_t>(usable) < need) continue;
    if (code != file->GetBlockSize()) file->SetBlockSize(static_cast<uint8_t>(code));
    return;
  }
  RaiseKeyTooLarge(index.GetNumber(), index.GetName());
}

void TqrStaticKeyBstarTreeIndexEngine::Create(TqrBaseIndicesEngine& owner, TqrIndexDescriptor& descriptor,
                                              TqrBaseKeyEngine* keyEngine) {
  TqrBaseIndexEngine::Create(owner, descriptor, keyEngine);
  TqrBlockAccess* access = BlockAccess();
  QR_CHECK(access != nullptr, kBstarModule);
  const bool withRef = AllowsDuplicates() && !IsRefKey();
  geometry_ = qrBstarTreeGeometry(KeyEngine().KeyLength(), withRef, IsRefKey(), access->GetUsableBlockSize());
  // Past this test a node holds at least four keys and a leaf at least three entries, which
  // splitting and merging need to leave usable pages.
  if (access->GetUsableBlockSize() < qrBstarTreeMinimumUsable(KeyEngine().KeyLength(), withRef, IsRefKey()))
    RaiseKeyTooLarge(IndexNumber(), IndexName());
  byRef_ = geometry_.EntriesHaveRef;
  (void)qrBindIntegerKey(KeyEngine(), integerKey_);
  // These buffers belong to the engine and are reused by its operations. separator_ carries one
  // node key upwards, work_ has room for a full node plus the pair being added, and scratch_ holds
  // a full leaf while its window is moved.
  separator_.assign(geometry_.NodeKeySize, 0);
  work_.assign(size_t{4} + (geometry_.NodeCapacity + 2) * size_t{geometry_.NodeEntrySize}, 0);
  scratch_.assign(size_t{geometry_.LeafCapacity} * geometry_.LeafEntrySize, 0);
  // Room for the root and the nodes below it of a tree of millions of
  // entries, bounded in bytes whatever the block size.
  nodeCache_.Limit = std::clamp<uint32_t>((512u << 10) / std::max<uint32_t>(access->GetUsableBlockSize(), 1), 4, 128);
  // This is both the bytes copied for a node and the distance between copies. For 8192 bytes the
  // limit above comes to 64 nodes; for 1024 the quotient 512 is cut to 128.
  nodeCache_.Usable = access->GetUsableBlockSize();
}

void TqrStaticKeyBstarTreeIndexEngine::BeforeDestruction() {
  // The kept header access was made through this engine, so it is destroyed while the base part
  // still stands.
  keptHeader_.reset();
  TqrBaseIndexEngine::BeforeDestruction();
}

TqrBaseTransaction* TqrStaticKeyBstarTreeIndexEngine::BlockTransactionOf(IqrIndexTransaction& t) const {
  TqrBaseTransaction* bt = t.BlockTransaction();
  QR_CHECK(bt != nullptr, kBstarModule);
  return bt;
}

// In a reference-key index the key is itself the reference and starts the entry; otherwise the
// reference follows the padded key.
int64_t TqrStaticKeyBstarTreeIndexEngine::EntryRef(const uint8_t* entry) const {
  return static_cast<int64_t>(qrGetLE64(entry + (geometry_.RefKey ? 0 : geometry_.KeySize)));
}

// Separators are in strict order (invariant 1), so the child to follow is
// the one before the first separator not below the key.
uint32_t TqrStaticKeyBstarTreeIndexEngine::SearchNode(const uint8_t* page, const uint8_t* key, int64_t ref) const {
  // A separator is the upper bound of the child on its left, itself included. With separators 10,
  // 20 and 30, key 20 gives child 1, key 21 gives child 2, and key 40 gives child 3, the last.
  return static_cast<uint32_t>(LowerBound(page + kNodeKey0, geometry_.NodeEntrySize, Count(page), key, ref));
}

size_t TqrStaticKeyBstarTreeIndexEngine::LowerBound(const uint8_t* base, size_t stride, size_t count,
                                                    const uint8_t* key, int64_t ref) const {
  // True while the entry lies below the key sought, which is the test the lower-bound searches
  // expect. It goes through the full comparison and so suits keys of any kind.
  const auto whole = [&](const uint8_t* entry) { return CompareEntry(key, ref, entry, byRef_) > 0; };
  const auto find = [&](const auto& below) {
    // Integer keys are often close to evenly spread over a page (counters,
    // dates, record numbers): the key's place between the first and the
    // last entry is a guess that usually lands within a cache line of the
    // answer.
    if constexpr (requires { below.KeyPlace(); }) {
      uint64_t first, last;
      const uint64_t at = below.KeyPlace();
      if (count >= kGuessFrom && below.EntryPlace(base, first) &&
          below.EntryPlace(base + (count - 1) * stride, last) && first < at && at < last) {
        // The strict bounds above keep the guess inside the page and the divisor above zero. With
        // 101 entries from 100 to 1100, key 350 gives 250 * 100 / 1000 = 25, and the probes stand
        // at 21 and 29. The product is taken in 128 bits because a 64-bit distance times the count
        // can overflow.
        const auto guess =
            static_cast<size_t>(static_cast<unsigned __int128>(at - first) * (count - 1) / (last - first));
        return qrLowerBoundEntriesNear(base, stride, count, guess, kGuessRadius, below);
      }
    }
    return qrLowerBoundEntries(base, stride, count, below);
  };
  // The number comparison serves keys of a single integer field that is not null in the key
  // sought. A key with its null bit set has no number to compare and goes through the full
  // comparison, as do keys of several fields.
  const TqrIntegerKeyLayout::Field& f = integerKey_.Fields[0];
  if (integerKey_.Count == 1 && (f.NullBit < 0 || (key[f.NullBit >> 3] >> (f.NullBit & 7) & 1) == 0))
    return qrWithIntegerKeyBelow(integerKey_, key, ref, byRef_, geometry_.KeySize, whole, find);
  return find(whole);
}

// The position counts from the window's start, not from the page's first slot, and equals the
// count when the key is above the whole leaf. When byRef_ is false an equal key counts as found
// whatever its reference, so callers who care must compare the reference themselves.
uint32_t TqrStaticKeyBstarTreeIndexEngine::SearchLeaf(const uint8_t* page, const uint8_t* key, int64_t ref,
                                                      bool& found) const {
  // Entries are in strict order: the lower bound is the equal one if any.
  const uint8_t* base = page + kLeafSlot0 + size_t{First(page)} * geometry_.LeafEntrySize;
  const uint32_t n = Count(page);
  const size_t pos = LowerBound(base, geometry_.LeafEntrySize, n, key, ref);
  found = pos < n && CompareEntry(key, ref, base + pos * geometry_.LeafEntrySize, byRef_) == 0;
  return static_cast<uint32_t>(pos);
}

// Leaves in d.Path the node and child position taken at each level, root first, and in d the leaf
// and the place in it. For a tree of three levels Depth ends as 2. Nodes served from copies are
// not pinned in pages, so whoever changes a parent must fetch it by its number with Write.
void TqrStaticKeyBstarTreeIndexEngine::Descend(Pages& pages, uint32_t root, const uint8_t* key, int64_t ref,
                                               Descent& d) {
  d.Depth = 0;
  PrepareNodeCache(pages.Transaction());
  uint32_t block = pages.Checked(root);
  // While every position taken so far was the last one, a key above the
  // page's last entry goes last without a search (ascending keys, record
  // numbers).
  bool rightmost = true;
  // A node is copied only after its parent (the upper levels first): below
  // the first page read, no copy is looked for.
  bool copied = true;
  for (;;) {
    const uint8_t* page = copied ? CachedNode(block) : nullptr;
    if (!page) {
      copied = false;
      // Inserts and deletes write the leaf they reach: at the depth where
      // the last descent found the leaves it is taken for writing at once,
      // one fetch instead of a read and then a write.
      page = d.Depth == leafDepth_ ? pages.Write(block) : pages.Read(block);
      if (Type(page) == qrIndexPageNode) KeepNode(block, page);
    }
    if (Type(page) == qrIndexPageLeaf) {
      // Remembered for the next descent's guess. After the tree has grown or shrunk the guess can
      // be wrong once, which costs an extra fetch or a needless write but not a wrong result.
      leafDepth_ = d.Depth;
      d.Leaf = block;
      const uint32_t n = Count(page);
      if (rightmost && n > 0 && NextLink(page) == kNoBlock &&
          CompareEntry(key, ref, page + kLeafSlot0 + size_t{First(page) + n - 1} * geometry_.LeafEntrySize, byRef_) >
              0) {
        d.Pos = n;
        d.Found = false;
        return;
      }
      d.Pos = SearchLeaf(page, key, ref, d.Found);
      return;
    }
    // The limit keeps the path array within bounds and also ends a descent through damaged links
    // that form a loop.
    if (d.Depth == kMaxDepth) RaiseDamaged(pages.Access(), block);
    const uint32_t n = Count(page);
    uint32_t pos;
    if (rightmost && n > 0 &&
        CompareEntry(key, ref, page + kNodeKey0 + size_t{n - 1} * geometry_.NodeEntrySize, byRef_) > 0)
      pos = n;
    else
      pos = SearchNode(page, key, ref);
    // One turn away from the last child is enough to end the shortcut, since the pages below then
    // have a separator on their right.
    rightmost = rightmost && pos == n;
    d.Path[d.Depth++] = {block, pos};
    const uint32_t child = qrGetLE32(page + kNodeChild0 + size_t{pos} * geometry_.NodeEntrySize);
    if (child == block) RaiseDamaged(pages.Access(), block);
    block = pages.Checked(child);
  }
}

// A key without nulls in a unique-ignoring-nulls index: its one allowed
// entry sorts beside the new (key, reference), before or after it, possibly
// in the neighbouring leaf.
bool TqrStaticKeyBstarTreeIndexEngine::KeyTakenByNeighbour(Pages& pages, const Descent& d, const uint8_t* key) const {
  // Entries sort by key and then by reference, so an equal key must be next to the insert
  // position. With (5,1), (7,9), (8,2) in the leaf, (7,3) goes to position 1 and meets (7,9) after
  // it, while (7,12) goes to position 2 and meets it before. At either end of the window the
  // linked leaf supplies the neighbour.
  const uint32_t les = geometry_.LeafEntrySize;
  const uint8_t* page = pages.Read(d.Leaf);
  const uint32_t first = First(page), count = Count(page);
  const uint8_t* before = nullptr;
  const uint8_t* after = nullptr;
  if (d.Pos > 0) {
    before = page + kLeafSlot0 + size_t{first + d.Pos - 1} * les;
  } else if (PrevLink(page) != kNoBlock) {
    const uint8_t* prev = pages.Read(pages.Checked(PrevLink(page)));
    if (Type(prev) != qrIndexPageLeaf) RaiseDamaged(pages.Access(), PrevLink(page));
    if (Count(prev) > 0) before = prev + kLeafSlot0 + size_t{First(prev) + Count(prev) - 1u} * les;
  }
  if (d.Pos < count) {
    after = page + kLeafSlot0 + size_t{first + d.Pos} * les;
  } else if (NextLink(page) != kNoBlock) {
    const uint8_t* next = pages.Read(pages.Checked(NextLink(page)));
    if (Type(next) != qrIndexPageLeaf) RaiseDamaged(pages.Access(), NextLink(page));
    if (Count(next) > 0) after = next + kLeafSlot0 + size_t{First(next)} * les;
  }
  return (before && CompareKeyOf(key, before) == 0) || (after && CompareKeyOf(key, after) == 0);
}

// The slot counts from the page's start, so callers add First to a window position. With a
// reference key there is no separate reference to store.
void TqrStaticKeyBstarTreeIndexEngine::PutEntry(uint8_t* page, uint32_t slot, const uint8_t* key, int64_t ref) const {
  uint8_t* entry = page + kLeafSlot0 + size_t{slot} * geometry_.LeafEntrySize;
  KeyEngine().CopyKey(key, entry);
  if (!geometry_.RefKey) qrPutLE64(entry + geometry_.KeySize, static_cast<uint64_t>(ref));
}

// Moves the window to start at newFirst, leaving its entries in order.
void TqrStaticKeyBstarTreeIndexEngine::Recentre(uint8_t* page, uint32_t newFirst) const {
  // The old and new places of the window may overlap, hence memmove. The caller must see to it
  // that newFirst plus the count stays within the capacity.
  const uint32_t les = geometry_.LeafEntrySize;
  std::memmove(page + kLeafSlot0 + size_t{newFirst} * les, page + kLeafSlot0 + size_t{First(page)} * les,
               size_t{Count(page)} * les);
  SetFirst(page, newFirst);
}

// Inserts at window position pos of a leaf with room, moving the smaller
// side; a window against the page's end is centred again.
void TqrStaticKeyBstarTreeIndexEngine::InsertIntoLeaf(uint8_t* page, uint32_t pos, const uint8_t* key,
                                                      int64_t ref) const {
  const uint32_t les = geometry_.LeafEntrySize, cap = geometry_.LeafCapacity;
  const uint32_t f = First(page), c = Count(page);
  QR_CHECK(c < cap && pos <= c, kBstarModule);
  uint8_t* slots = page + kLeafSlot0;
  uint32_t slot;
  // With capacity 10 and a window of 4 entries from slot 3, position 1 moves one entry down to
  // slot 2 and writes slot 3. Position 3 moves one entry up from slot 6 to 7 and writes slot 6.
  if (pos <= c / 2 && f > 0) {
    std::memmove(slots + size_t{f - 1} * les, slots + size_t{f} * les, size_t{pos} * les);
    SetFirst(page, f - 1);
    slot = f - 1 + pos;
  } else if (f + c == cap || (pos <= c / 2 && f == 0)) {
    // Centre the window with a hole at the insert position.
    const uint32_t nf = (cap - c - 1) / 2;
    // The old and new places overlap, so the entries go through scratch_. With capacity 10, 6
    // entries from slot 4 and position 5, the window moves to slot 1: five entries fill slots 1 to
    // 5, slot 6 takes the new one and the last goes to slot 7. Since c < cap, the subtraction for
    // nf can't wrap.
    std::memcpy(scratch_.data(), slots + size_t{f} * les, size_t{c} * les);
    std::memcpy(slots + size_t{nf} * les, scratch_.data(), size_t{pos} * les);
    std::memcpy(slots + size_t{nf + pos + 1} * les, scratch_.data() + size_t{pos} * les, size_t{c - pos} * les);
    SetFirst(page, nf);
    slot = nf + pos;
  } else {
    std::memmove(slots + size_t{f + pos + 1} * les, slots + size_t{f + pos} * les, size_t{c - pos} * les);
    slot = f + pos;
  }
  PutEntry(page, slot, key, ref);
  SetCount(page, c + 1);
}

void TqrStaticKeyBstarTreeIndexEngine::SplitLeaf(Pages& pages, Descent& d, const uint8_t* key, int64_t ref) {
  const uint32_t les = geometry_.LeafEntrySize, cap = geometry_.LeafCapacity;
  uint8_t* old = pages.Write(d.Leaf);
  // A full window leaves no free slot, so it must start at 0; the copies below use slot numbers on
  // that footing.
  QR_CHECK(First(old) == 0 && Count(old) == cap, kBstarModule);
  const uint32_t after = NextLink(old);
  // A key past the last one of the whole tree (ascending keys, a table's
  // references as records are appended) leaves the full leaf as it is and
  // starts a new one: halves would leave every leaf of such an index half
  // empty for good, and the index twice the blocks it needs.
  const bool append = d.Pos == cap && after == kNoBlock;
  // For an odd capacity the half that will not receive the new entry gets the larger share, so
  // both come out even. With capacity 9, position 6 leaves 5 in the old leaf and moves 4, and the
  // new entry makes that 5; position 3 leaves 4, moves 5, and the old leaf grows to 5.
  uint32_t f = cap / 2;
  if (cap % 2 == 1 && d.Pos > f) ++f;
  if (append) f = cap;
  uint8_t* fresh = pages.Allocate(qrIndexPageLeaf);
  const uint32_t freshBlock = Own(fresh);
  old = pages.Write(d.Leaf);
  const uint32_t moved = cap - f;
  // The moved entries start at slot f / 2, which leaves free room on both sides: with capacity 10,
  // five entries land in slots 2 to 6. An appending split moves none.
  std::memcpy(fresh + kLeafSlot0 + size_t{f / 2} * les, old + kLeafSlot0 + size_t{f} * les, size_t{moved} * les);
  SetFirst(fresh, f / 2);
  SetCount(fresh, moved);
  SetCount(old, f);
  SetPrev(fresh, d.Leaf);
  SetNext(fresh, after);
  // Leaves are linked both ways, so the old right neighbour must now name the new leaf as the one
  // before it.
  if (after != kNoBlock) {
    uint8_t* next = pages.Write(pages.Checked(after));
    if (Type(next) != qrIndexPageLeaf) RaiseDamaged(pages.Access(), after);
    SetPrev(next, freshBlock);
  }
  SetNext(old, freshBlock);
  if (append) {
    // The window starts at the page's front: the next keys come after it.
    SetFirst(fresh, 0);
    PutEntry(fresh, 0, key, ref);
    SetCount(fresh, 1);
  } else {
    if (d.Pos > f || (d.Pos == f && f >= moved))
      InsertIntoLeaf(fresh, d.Pos - f, key, ref);
    else
      InsertIntoLeaf(old, d.Pos, key, ref);
    const uint32_t oc = Count(old), nc = Count(fresh), half = (cap + 1) / 2;
    QR_CHECK(std::min(oc, nc) + 1 >= half, kBstarModule);
  }
  const uint32_t oc = Count(old);
  // Taken after the insert, because the new entry may have become the old leaf's last one. The
  // separator is that last entry, so equal keys go left. Leaf entries and node keys begin with the
  // same bytes, the key and then the reference where there is one, so a plain copy serves.
  std::memcpy(separator_.data(), old + kLeafSlot0 + size_t{First(old) + oc - 1} * les, geometry_.NodeKeySize);
  InsertSeparator(pages, d, freshBlock, append);
}

// Puts separator_ with right as the child after it into the parents, level
// by level upwards, splitting full nodes and growing a new root.
void TqrStaticKeyBstarTreeIndexEngine::InsertSeparator(Pages& pages, Descent& d, uint32_t right, bool append) {
  // The child at the path's position is the one that was split, so the separator becomes the key
  // at that position and the new page the child after it. A node with room ends the climb. A full
  // node is split in turn and puts its own middle key in separator_ for the level above.
  const uint32_t nes = geometry_.NodeEntrySize, nks = geometry_.NodeKeySize, cap = geometry_.NodeCapacity;
  for (int level = d.Depth - 1; level >= 0; --level) {
    const uint32_t pos = d.Path[level].Pos;
    uint8_t* node = pages.Write(d.Path[level].Node);
    const uint32_t n = Count(node);
    if (n < cap) {
      uint8_t* at = node + kNodeKey0 + size_t{pos} * nes;
      std::memmove(at + nes, at, size_t{n - pos} * nes);
      std::memcpy(at, separator_.data(), nks);
      qrPutLE32(at + nks, right);
      SetCount(node, n + 1);
      return;
    }
    // The node's children and keys plus the new pair, laid out as a node of
    // one more key: child i at i * nes, key i at 4 + i * nes.
    uint8_t* w = work_.data();
    std::memcpy(w, node + kNodeChild0, 4 + size_t{n} * nes);
    uint8_t* at = w + 4 + size_t{pos} * nes;
    std::memmove(at + nes, at, size_t{n - pos} * nes);
    std::memcpy(at, separator_.data(), nks);
    qrPutLE32(at + nks, right);
    // Below an appending leaf split the path is the tree's right edge and
    // the key goes last: the node stays full but for one key, the new one
    // starts with the last key and the two last children.
    const uint32_t f = append && pos == n ? cap - 1 : cap / 2;
    uint8_t* fresh = pages.Allocate(qrIndexPageNode);
    node = pages.Write(d.Path[level].Node);
    // Key f goes up and stays in neither half. With capacity 4 there are five keys, k0 to k4: an
    // ordinary split keeps k0 and k1, sends up k2 and moves k3 and k4. An appending one keeps k0
    // to k2, sends up k3 and leaves k4 with two children in the new node.
    std::memcpy(node + kNodeChild0, w, 4 + size_t{f} * nes);
    SetCount(node, f);
    // The buffer can be overwritten now because the separator it held is already in work_.
    std::memcpy(separator_.data(), w + 4 + size_t{f} * nes, nks);
    std::memcpy(fresh + kNodeChild0, w + size_t{f + 1} * nes, 4 + size_t{cap - f} * nes);
    SetCount(fresh, cap - f);
    right = Own(fresh);
  }
  // The loop ends here when the root itself was split, including a root that was a leaf and so had
  // no path above it. The new root has one key with the old root on its left and the new page on
  // its right, and the tree is one level higher.
  TqrBaseIndexHeaderAccess& h = pages.Header();
  const uint32_t oldRoot = static_cast<uint32_t>(h.GetRoot());
  uint8_t* root = pages.Allocate(qrIndexPageNode);
  qrPutLE32(root + kNodeChild0, oldRoot);
  std::memcpy(root + kNodeKey0, separator_.data(), nks);
  qrPutLE32(root + kNodeKey0 + nks, right);
  SetCount(root, 1);
  h.SetRoot(static_cast<int32_t>(Own(root)));
}

TqrStaticKeyBstarTreeIndexEngine::HeaderLease::HeaderLease(TqrStaticKeyBstarTreeIndexEngine& engine,
                                                           TqrBaseTransaction* t)
    : engine_(engine) {
  // The engine keeps one header access and sets it up anew for a later operation instead of making
  // another. If it is in use already, this lease gets its own, because setting up the kept one
  // again would pull it from under its present user.
  if (engine.keptHeaderBusy_) {
    own_ = engine.CreateHeaderAccess(t, true, true);
    header_ = own_.get();
    return;
  }
  if (!engine.keptHeader_) engine.keptHeader_ = engine.CreateHeaderAccess(t, true, true);
  else engine.keptHeader_->Create(t, 0, 0, true, true, engine);
  engine.keptHeaderBusy_ = true;
  header_ = engine.keptHeader_.get();
}

TqrStaticKeyBstarTreeIndexEngine::HeaderLease::~HeaderLease() {
  // A lease's own access is freed with it. The kept one is reset before it is marked free, so the
  // next lease starts with a clean access.
  if (own_) return;
  header_->Reset();
  engine_.keptHeaderBusy_ = false;
}

bool TqrStaticKeyBstarTreeIndexEngine::InsertKey(IqrIndexTransaction& it, const uint8_t* key, int64_t refNr) {
  TqrBaseTransaction* t = BlockTransactionOf(it);
  // Declared before the pages so that it is destroyed after them: Pages keeps a reference to this
  // header access.
  HeaderLease h(*this, t);
  Pages pages(*this, t, *h);
  const int32_t root = h->GetRoot();
  // The first entry goes in the middle slot, 125 of 250, so that the window can grow either way
  // without being moved.
  if (root == -1) {
    uint8_t* leaf = pages.Allocate(qrIndexPageLeaf);
    const uint32_t slot = geometry_.LeafCapacity / 2;
    PutEntry(leaf, slot, key, refNr);
    SetFirst(leaf, slot);
    SetCount(leaf, 1);
    h->SetRoot(static_cast<int32_t>(Own(leaf)));
    h->SetKeyCount(1);
    return true;
  }
  Descent d;
  Descend(pages, static_cast<uint32_t>(root), key, refNr, d);
  // Returning here leaves the tree's entries and the key count as they were. In an index whose
  // entries sort by reference too, found means the same key with the same reference; the neighbour
  // test that follows covers the same key under another reference.
  if (d.Found) return false;
  if (UniqueIgnoringNulls() && !KeyEngine().KeyHasNull(key) && KeyTakenByNeighbour(pages, d, key)) return false;
  uint8_t* leaf = pages.Write(d.Leaf);
  if (Count(leaf) < geometry_.LeafCapacity)
    InsertIntoLeaf(leaf, d.Pos, key, refNr);
  else
    SplitLeaf(pages, d, key, refNr);
  // The key count is changed here, after the insert has succeeded; the block count was kept by
  // Allocate.
  h->SetKeyCount(h->GetKeyCount() + 1);
  return true;
}

// ---- deletion ----------------------------------------------------------------------

void TqrStaticKeyBstarTreeIndexEngine::RemoveNodeKey(uint8_t* page, uint32_t i) const {
  // Takes out key i together with child i + 1, which is stored right after it; child i stays. That
  // is what a merge needs, since the page that goes is the one to the right of the separator.
  const uint32_t nes = geometry_.NodeEntrySize, n = Count(page);
  uint8_t* at = page + kNodeKey0 + size_t{i} * nes;
  std::memmove(at, at + nes, size_t{n - 1 - i} * nes);
  SetCount(page, n - 1);
}

void TqrStaticKeyBstarTreeIndexEngine::RemoveFromLeaf(Pages& pages, Descent& d) {
  const uint32_t les = geometry_.LeafEntrySize;
  uint8_t* leaf = pages.Write(d.Leaf);
  const uint32_t f = First(leaf), c = Count(leaf), i = f + d.Pos;
  uint8_t* slots = leaf + kLeafSlot0;
  const bool wasLast = d.Pos == c - 1;
  if (!wasLast) {
    // The shorter side is moved. With five entries from slot 3, removing position 1 shifts one
    // entry up and starts the window at slot 4; removing position 3 pulls one entry down and
    // leaves the start alone.
    if (d.Pos < c / 2) {
      std::memmove(slots + size_t{f + 1} * les, slots + size_t{f} * les, size_t{d.Pos} * les);
      SetFirst(leaf, f + 1);
    } else {
      std::memmove(slots + size_t{i} * les, slots + size_t{i + 1} * les, size_t{c - 1 - d.Pos} * les);
    }
  }
  SetCount(leaf, c - 1);
  // The separators need a new value only when the leaf's last entry went. A leaf left empty has no
  // last entry to offer and is left to Rebalance.
  if (!wasLast || c == 1) return;
  TightenSeparator(pages, d, slots + size_t{First(leaf) + c - 2} * les);
}

// The separator that bounds the leaf is at the lowest level where the path did not take the last
// child. If it took the last child all the way up, the leaf is the tree's right edge and has no
// bound to change. Nodes are read before they are written, so those passed over don't make the
// node copies stale.
void TqrStaticKeyBstarTreeIndexEngine::TightenSeparator(Pages& pages, const Descent& d, const uint8_t* last) {
  for (int level = d.Depth - 1; level >= 0; --level) {
    const uint32_t pos = d.Path[level].Pos;
    if (pos < Count(pages.Read(d.Path[level].Node))) {
      uint8_t* node = pages.Write(d.Path[level].Node);
      std::memcpy(node + kNodeKey0 + size_t{pos} * geometry_.NodeEntrySize, last, geometry_.NodeKeySize);
      return;
    }
  }
}

// Restores the fill of the pages on the descent after a removal, from the
// leaf upwards: borrow from a sibling that has entries to spare, else merge
// with it; an empty root goes.
void TqrStaticKeyBstarTreeIndexEngine::Rebalance(Pages& pages, Descent& d) {
  // Works on one level at a time and stops as soon as a page is full enough or has borrowed. Only
  // a merge takes a key from the parent, so only then does the loop go on to it.
  const uint32_t les = geometry_.LeafEntrySize, nes = geometry_.NodeEntrySize, nks = geometry_.NodeKeySize;
  TqrBaseIndexHeaderAccess& h = pages.Header();
  uint32_t block = d.Leaf;
  for (int level = d.Depth;; --level) {
    const uint8_t* q = pages.Read(block);
    const bool isLeaf = Type(q) == qrIndexPageLeaf;
    if (level == 0) {
      // A root may be less than half full. An empty leaf root ends the tree, and a node without
      // keys has one child left, which becomes the root. The child's number is read before the
      // node is freed, and a leaf that becomes the root must have no neighbours.
      if (Count(q) > 0) return;
      if (isLeaf) {
        pages.Free(block);
        h.SetRoot(-1);
      } else {
        const uint32_t child = pages.Checked(qrGetLE32(q + kNodeChild0));
        pages.Free(block);
        h.SetRoot(static_cast<int32_t>(child));
        uint8_t* c = pages.Write(child);
        if (Type(c) == qrIndexPageLeaf) {
          SetPrev(c, kNoBlock);
          SetNext(c, kNoBlock);
        }
      }
      return;
    }
    const uint32_t cap = isLeaf ? geometry_.LeafCapacity : geometry_.NodeCapacity, half = (cap + 1) / 2;
    const uint32_t qc = Count(q);
    if (qc >= half) return;
    const uint32_t parentBlock = d.Path[level - 1].Node, j = d.Path[level - 1].Pos;
    const uint8_t* parent = pages.Read(parentBlock);
    if (Count(parent) == 0) return;
    // The left sibling is used except by the first child, which has none. For position 3 the
    // sibling is child 2 and the separator key 2; for position 0 they are child 1 and key 0.
    const bool fromRight = j == 0;
    const uint32_t sepIndex = fromRight ? j : j - 1;
    const uint32_t sibling = pages.Checked(qrGetLE32(parent + kNodeChild0 + size_t{fromRight ? j + 1 : j - 1} * nes));
    const uint8_t* s = pages.Read(sibling);
    if (Type(s) != Type(q) || sibling == block) RaiseDamaged(pages.Access(), sibling);
    const uint32_t sc = Count(s);
    if (isLeaf) {
      uint8_t* qw = pages.Write(block);
      uint8_t* sw = pages.Write(sibling);
      uint8_t* pw = pages.Write(parentBlock);
      auto slot = [&](uint8_t* page, uint32_t i) { return page + kLeafSlot0 + size_t{i} * les; };
      // A page that lost many entries at once merges when borrowing would
      // leave both pages short.
      if (sc > half && (sc + qc) / 2 >= half) {
        // Moves enough to even out the two leaves. With capacity 10, a sibling of 9 and 4 entries
        // here, 13 / 2 - 4 = 2 entries move and the leaves hold 7 and 6.
        const uint32_t u = std::max<uint32_t>((sc + qc) / 2 - qc, 1);
        if (fromRight) {
          // Makes room behind the window. With capacity 10, 4 entries from slot 6 and 2 to come,
          // they would end at slot 12, so the window is moved to slot 2 and the new ones take
          // slots 6 and 7.
          if (First(qw) + qc + u > cap) Recentre(qw, (cap - qc - u) / 2);
          std::memcpy(slot(qw, First(qw) + qc), slot(sw, First(sw)), size_t{u} * les);
          SetCount(qw, qc + u);
          // Entries given from the front need no shifting in the sibling; its window simply starts
          // later. The separator is then set to the last entry this leaf received.
          SetFirst(sw, First(sw) + u);
          SetCount(sw, sc - u);
          std::memcpy(pw + kNodeKey0 + size_t{sepIndex} * nes, slot(qw, First(qw) + qc + u - 1), nks);
        } else {
          // The borrowed entries go in front here, so the window must start at u or later. After
          // moving it, u slots and half the remaining room lie before it.
          if (First(qw) < u) Recentre(qw, u + (cap - qc - u) / 2);
          std::memcpy(slot(qw, First(qw) - u), slot(sw, First(sw) + sc - u), size_t{u} * les);
          SetFirst(qw, First(qw) - u);
          SetCount(qw, qc + u);
          SetCount(sw, sc - u);
          std::memcpy(pw + kNodeKey0 + size_t{sepIndex} * nes, slot(sw, First(sw) + sc - u - 1), nks);
        }
        return;
      }
      // Merge into the left page of the two; the right one goes.
      uint8_t* left = fromRight ? qw : sw;
      uint8_t* right = fromRight ? sw : qw;
      // Where borrowing was refused, the two leaves hold at most 2 * half - 1 entries, which is no
      // more than the capacity: 9 for a capacity of 9 or 10. The test that follows guards the
      // copy.
      const uint32_t lc = Count(left), rc = Count(right);
      if (lc + rc > cap) return;
      if (First(left) + lc + rc > cap) Recentre(left, (cap - lc - rc) / 2);
      std::memcpy(slot(left, First(left) + lc), slot(right, First(right)), size_t{rc} * les);
      SetCount(left, lc + rc);
      // The link and the block numbers are taken first, because the right page is gone after Free.
      // Its right neighbour has to name the left page from now on.
      const uint32_t after = NextLink(right), leftBlock = Own(left), rightBlock = Own(right);
      SetNext(left, after);
      if (after != kNoBlock) {
        uint8_t* next = pages.Write(pages.Checked(after));
        if (Type(next) != qrIndexPageLeaf) RaiseDamaged(pages.Access(), after);
        SetPrev(next, leftBlock);
      }
      RemoveNodeKey(pw, sepIndex);
      pages.Free(rightBlock);
    } else {
      uint8_t* qw = pages.Write(block);
      uint8_t* sw = pages.Write(sibling);
      uint8_t* pw = pages.Write(parentBlock);
      uint8_t* sep = pw + kNodeKey0 + size_t{sepIndex} * nes;
      if (sc > half) {
        if (fromRight) {
          // The separator comes down as q's last key, the sibling's first
          // key goes up.
          std::memcpy(qw + kNodeKey0 + size_t{qc} * nes, sep, nks);
          // A key never moves between nodes without a child: the sibling's first child lies
          // between the old separator and the sibling's first key, so it becomes the last child
          // here.
          qrPutLE32(qw + kNodeChild0 + size_t{qc + 1} * nes, qrGetLE32(sw + kNodeChild0));
          SetCount(qw, qc + 1);
          std::memcpy(sep, sw + kNodeKey0, nks);
          std::memmove(sw + kNodeChild0, sw + kNodeChild0 + nes, 4 + size_t{sc - 1} * nes);
          SetCount(sw, sc - 1);
        } else {
          // The mirror image: everything here moves up by one entry, the sibling's last child
          // comes in front, the separator becomes the first key and the sibling's last key
          // replaces it.
          std::memmove(qw + kNodeChild0 + nes, qw + kNodeChild0, 4 + size_t{qc} * nes);
          qrPutLE32(qw + kNodeChild0, qrGetLE32(sw + kNodeChild0 + size_t{sc} * nes));
          std::memcpy(qw + kNodeKey0, sep, nks);
          SetCount(qw, qc + 1);
          std::memcpy(sep, sw + kNodeKey0 + size_t{sc - 1} * nes, nks);
          SetCount(sw, sc - 1);
        }
        return;
      }
      // The separator comes down in a merge, so one more key must fit. With capacity 9, nodes of 5
      // and 4 keys would need 10, and the node stays one key short of half; with capacity 10 they
      // merge into a full node.
      if (qc + sc + 1 > cap) return;
      uint8_t* left = fromRight ? qw : sw;
      uint8_t* right = fromRight ? sw : qw;
      const uint32_t lc = Count(left), rc = Count(right);
      // The separator lies between the two key ranges, so it goes after the left node's keys and
      // before the right node's. The right node's first child becomes the child after it.
      std::memcpy(left + kNodeKey0 + size_t{lc} * nes, sep, nks);
      std::memcpy(left + kNodeChild0 + size_t{lc + 1} * nes, right + kNodeChild0, 4 + size_t{rc} * nes);
      SetCount(left, lc + rc + 1);
      const uint32_t rightBlock = Own(right);
      RemoveNodeKey(pw, sepIndex);
      pages.Free(rightBlock);
    }
    block = parentBlock;
  }
}

bool TqrStaticKeyBstarTreeIndexEngine::DeleteKey(IqrIndexTransaction& it, const uint8_t* key, int64_t refNr) {
  TqrBaseTransaction* t = BlockTransactionOf(it);
  HeaderLease h(*this, t);
  const int32_t root = h->GetRoot();
  if (root == -1) return false;
  Pages pages(*this, t, *h);
  Descent d;
  Descend(pages, static_cast<uint32_t>(root), key, refNr, d);
  if (!d.Found) return false;
  // Without references in the order, the descent matched the key alone. Comparing the stored
  // reference keeps the entry of another record from being deleted.
  if (!byRef_) {
    const uint8_t* leaf = pages.Read(d.Leaf);
    if (EntryRef(leaf + kLeafSlot0 + size_t{First(leaf) + d.Pos} * geometry_.LeafEntrySize) != refNr) return false;
  }
  // The removal must come first: it may tighten a separator through the recorded path, and
  // Rebalance can shift or free the pages that path names.
  RemoveFromLeaf(pages, d);
  Rebalance(pages, d);
  h->SetKeyCount(h->GetKeyCount() - 1);
  return true;
}

// Removes the window positions in batchSlots_, which must be ascending and without repeats, in one
// pass. With 8 entries and positions 0, 1 and 4, the first two just move the start by 2. The
// entries at 5 to 7 then slide to 4 to 6, and 5 remain.
void TqrStaticKeyBstarTreeIndexEngine::CloseUpLeaf(uint8_t* leaf) const {
  const uint32_t les = geometry_.LeafEntrySize, f = First(leaf), c = Count(leaf);
  const auto k = static_cast<uint32_t>(batchSlots_.size());
  uint8_t* base = leaf + kLeafSlot0 + size_t{f} * les;
  // A run taken from the window's start only moves the start; the kept
  // entries after each later gap slide down over it.
  uint32_t lead = 0;
  while (lead < k && batchSlots_[lead] == lead) ++lead;
  uint32_t to = lead < k ? batchSlots_[lead] : c;
  for (uint32_t j = lead; j < k; ++j) {
    const uint32_t from = batchSlots_[j] + 1, end = j + 1 < k ? batchSlots_[j + 1] : c;
    if (end > from) std::memmove(base + size_t{to} * les, base + size_t{from} * les, size_t{end - from} * les);
    to += end - from;
  }
  SetFirst(leaf, f + lead);
  SetCount(leaf, c - k);
}

// Deletes a batch leaf by leaf, with one descent and one rebalancing for the entries that share a
// leaf. On false, missing is the index in the caller's arrays of the first entry in sorted order
// that was not found; those deleted before it stay deleted. A pair given twice counts as missing
// the second time.
bool TqrStaticKeyBstarTreeIndexEngine::DeleteKeys(IqrIndexTransaction& it, const uint8_t* keys, const int64_t* refs,
                                                  size_t count, size_t& missing) {
  if (count == 0) return true;
  TqrBaseTransaction* t = BlockTransactionOf(it);
  // The caller's keys are packed at KeyLength, not at the padded size used in the pages.
  const size_t length = KeyEngine().KeyLength();
  const uint32_t les = geometry_.LeafEntrySize;
  auto keyOf = [&](uint32_t e) { return keys + size_t{e} * length; };
  std::vector<uint32_t>& order = batchOrder_;
  order.resize(count);
  for (size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(i);
  // The batch is sorted as the tree is, by key and then reference. The index array is sorted
  // rather than the keys, so the caller's data stays as it was.
  const auto before = [&](uint32_t a, uint32_t b) {
    const int c = CompareKeyOf(keyOf(a), keyOf(b));
    return c != 0 ? c < 0 : refs[a] < refs[b];
  };
  // The run an index walk found comes in order already.
  if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
  HeaderLease h(*this, t);
  size_t next = 0;
  while (next < count) {
    // Read again for each leaf, since the rebalancing before may have replaced or removed the
    // root. The page set is also made anew, which releases the last round's pins and keeps a long
    // batch from holding many blocks.
    const int32_t root = h->GetRoot();
    if (root == -1) {
      missing = order[next];
      return false;
    }
    Pages pages(*this, t, *h);
    Descent d;
    Descend(pages, static_cast<uint32_t>(root), keyOf(order[next]), refs[order[next]], d);
    if (!d.Found) {
      missing = order[next];
      return false;
    }
    uint8_t* leaf = pages.Write(d.Leaf);
    const uint32_t c = Count(leaf);
    const uint8_t* base = leaf + kLeafSlot0 + size_t{First(leaf)} * les;
    // The leaf's share: every entry of the batch from the one found up to
    // the leaf's last, each searched for after the one before it.
    batchSlots_.clear();
    bool lost = false;
    for (uint32_t pos = d.Pos;;) {
      const uint32_t e = order[next];
      if (!byRef_ && EntryRef(base + size_t{pos} * les) != refs[e]) {
        lost = true;
        break;
      }
      batchSlots_.push_back(pos);
      if (++next == count || ++pos == c) break;
      const uint32_t n = order[next];
      // An entry equal to the next one in the leaf needs no search, which makes a run of
      // neighbours cheap. One above it is searched for in the rest of the leaf. One below it lies
      // between two adjacent entries and so is not in the tree.
      int cmp = CompareEntry(keyOf(n), refs[n], base + size_t{pos} * les, byRef_);
      if (cmp > 0) {
        const uint32_t from = pos + 1;
        const BinarySearchResult r = qrBinarySearch(c - from, [&](size_t i) {
          return -Three(CompareEntry(keyOf(n), refs[n], base + (from + i) * les, byRef_), 0);
        });
        pos = from + static_cast<uint32_t>(r.index);
        if (pos == c) break;  // beyond this leaf: the next descent finds it
        cmp = r.found ? 0 : -1;
      }
      if (cmp < 0) {
        lost = true;
        break;
      }
    }
    // Entries already collected are still removed, and the pages and key count brought up to date,
    // before false is returned. If none was collected, nothing needs doing.
    if (lost) missing = order[next];
    if (batchSlots_.empty()) return false;
    const bool lastGone = batchSlots_.back() == c - 1;
    const auto removed = static_cast<int32_t>(batchSlots_.size());
    CloseUpLeaf(leaf);
    if (lastGone && Count(leaf) > 0)
      TightenSeparator(pages, d, leaf + kLeafSlot0 + size_t{First(leaf) + Count(leaf) - 1u} * les);
    Rebalance(pages, d);
    h->SetKeyCount(h->GetKeyCount() - removed);
    if (lost) return false;
  }
  return true;
}

void TqrStaticKeyBstarTreeIndexEngine::FreeTree(Pages& pages, uint32_t block, int depth, int64_t& budget) {
  // The budget starts as the header's block count, so a damaged tree that loops or shares pages
  // ends in an error instead of running on.
  if (depth > kMaxDepth || --budget < 0) RaiseDamaged(pages.Access(), block);
  const uint8_t* page = pages.Read(block);
  if (Type(page) == qrIndexPageNode) {
    const uint32_t n = Count(page);
    std::vector<uint32_t> children(n + 1);
    // The child numbers are gathered and checked before the first subtree goes, so a bad link in
    // this node is reported before its children are freed. The node itself is freed after them.
    for (uint32_t i = 0; i <= n; ++i)
      children[i] = pages.Checked(qrGetLE32(page + kNodeChild0 + size_t{i} * geometry_.NodeEntrySize));
    for (uint32_t child : children) {
      if (child == block) RaiseDamaged(pages.Access(), block);
      FreeTree(pages, child, depth + 1, budget);
    }
  }
  pages.Free(block);
}

void TqrStaticKeyBstarTreeIndexEngine::Truncate(IqrIndexTransaction& it) {
  TqrBaseTransaction* t = BlockTransactionOf(it);
  qrOwned<TqrBaseIndexHeaderAccess> h = CreateHeaderAccess(t, true, true);
  const int32_t root = h->GetRoot();
  if (root != -1) {
    Pages pages(*this, t, *h);
    int64_t budget = std::max(h->GetBlockCount(), 1);
    FreeTree(pages, static_cast<uint32_t>(root), 0, budget);
  }
  // Set outright, whatever the freeing counted, so the header describes an empty tree even if its
  // counts were off before.
  h->SetRoot(-1);
  h->SetBlockCount(0);
  h->SetKeyCount(0);
}

// ---- invariant checker ---------------------------------------------------------------

struct TqrStaticKeyBstarTreeIndexEngine::CheckState {
  // Carried through the recursion of CheckPage. Pages are visited from left to right, so the last
  // leaf and last entry seen are the ones that must come just before the next.
  TqrBaseTransaction* transaction;
  const EntryVisitor* visit;
  CheckReport report;
  std::set<uint32_t> seen;
  uint32_t lastLeaf = kNoBlock;
  uint32_t lastLeafNext = kNoBlock;
  std::vector<uint8_t> lastEntry;
  bool haveLast = false;
  int leafDepth = -1;
  int64_t entries = 0;
  uint32_t root = 0;

  void Fault(uint32_t block, const std::string& what) {
    // At most 50 faults are kept from the walk, so a badly damaged tree does not fill memory with
    // messages.
    if (report.Faults.size() < 50) report.Faults.push_back("block " + std::to_string(block) + ": " + what);
  }
};

// Checks a page and what hangs below it. Entries must be above low and not above high; null means
// no bound on that side. A fault is noted and the walk goes on where it can, so one run reports
// several.
void TqrStaticKeyBstarTreeIndexEngine::CheckPage(CheckState& s, uint32_t block, int depth, const uint8_t* low,
                                                 const uint8_t* high) {
  if (depth > kMaxDepth) return s.Fault(block, "tree deeper than any sound index");
  // A page reached a second time is not entered again, which also ends the walk on links that form
  // a loop.
  if (!s.seen.insert(block).second) return s.Fault(block, "page reached twice");
  std::vector<uint8_t> copy;
  try {
    TqrBlockAccess& access = *BlockAccess();
    PinnedBlock pin = qrReadIndexBlock(s.transaction, access, IndicesEngine().OwnerId(), block, false);
    Validate(access, pin.Image(), block);
    // Working on a copy lets the pin go before the children are visited, so one block is pinned at
    // a time. The bounds passed down point into the copies of the pages above, which live until
    // their calls return.
    copy.assign(pin.Image(), pin.Image() + access.GetUsableBlockSize());
  } catch (const EqrBaseException& e) {
    return s.Fault(block, e.what());
  }
  const uint8_t* page = copy.data();
  const uint32_t n = Count(page);
  // Compares two stored entries in the tree's order.
  auto order = [&](const uint8_t* a, const uint8_t* b) {
    const int c = KeyEngine().CompareKey(a, b);
    if (c != 0 || !byRef_) return c;
    return Three(static_cast<int64_t>(qrGetLE64(a + geometry_.KeySize)),
                 static_cast<int64_t>(qrGetLE64(b + geometry_.KeySize)));
  };
  auto within = [&](const uint8_t* e) {
    if (low && order(e, low) <= 0) s.Fault(block, "entry not above the separator on its left");
    if (high && order(e, high) > 0) s.Fault(block, "entry above the separator on its right");
  };
  if (n == 0 && block != s.root) s.Fault(block, "empty page below the root");
  if (Type(page) == qrIndexPageLeaf) {
    if (s.leafDepth == -1) s.leafDepth = depth;
    if (s.leafDepth != depth) s.Fault(block, "leaf at another depth");
    if (PrevLink(page) != s.lastLeaf) s.Fault(block, "previous link does not name the leaf before it");
    if (s.lastLeaf != kNoBlock && s.lastLeafNext != block)
      s.Fault(s.lastLeaf, "next link does not name the leaf after it");
    s.lastLeaf = block;
    s.lastLeafNext = NextLink(page);
    s.report.LeafCounts.push_back(static_cast<uint16_t>(n));
    s.report.Height = depth + 1;
    const uint8_t* base = page + kLeafSlot0 + size_t{First(page)} * geometry_.LeafEntrySize;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* e = base + size_t{i} * geometry_.LeafEntrySize;
      within(e);
      if (*s.visit) (*s.visit)(e, EntryRef(e));
      if (s.haveLast) {
        if (order(s.lastEntry.data(), e) >= 0) s.Fault(block, "entries out of order");
        if (UniqueIgnoringNulls() && KeyEngine().CompareKey(s.lastEntry.data(), e) == 0 && !KeyEngine().KeyHasNull(e))
          s.Fault(block, "equal keys without a null in a unique index");
      }
      // Key and reference, where there is one, are all that the order needs, and NodeKeySize
      // covers both. The copy outlives the leaf, so the first entry of the next leaf is compared
      // with it too.
      std::memcpy(s.lastEntry.data(), e, geometry_.NodeKeySize);
      s.haveLast = true;
    }
    s.entries += n;
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* k = page + kNodeKey0 + size_t{i} * geometry_.NodeEntrySize;
    within(k);
    if (i > 0 && order(k - geometry_.NodeEntrySize, k) >= 0) s.Fault(block, "separators out of order");
  }
  for (uint32_t i = 0; i <= n; ++i) {
    const uint32_t child = qrGetLE32(page + kNodeChild0 + size_t{i} * geometry_.NodeEntrySize);
    // With separators 10 and 20, the children are bounded by (low, 10], (10, 20] and (20, high].
    const uint8_t* lo = i == 0 ? low : page + kNodeKey0 + size_t{i - 1} * geometry_.NodeEntrySize;
    const uint8_t* hi = i == n ? high : page + kNodeKey0 + size_t{i} * geometry_.NodeEntrySize;
    CheckPage(s, child, depth + 1, lo, hi);
  }
}

TqrStaticKeyBstarTreeIndexEngine::CheckReport TqrStaticKeyBstarTreeIndexEngine::CheckInvariants(
    TqrBaseTransaction* transaction, const EntryVisitor& visit) {
  // Opened for reading; the check changes neither header nor pages. An empty tree skips the walk
  // and must then show zero entries and zero blocks in the header.
  qrOwned<TqrBaseIndexHeaderAccess> h = CreateHeaderAccess(transaction, false, false);
  CheckState s;
  s.transaction = transaction;
  s.visit = &visit;
  s.lastEntry.assign(geometry_.LeafEntrySize, 0);
  const int32_t root = h->GetRoot();
  if (root != -1) {
    s.root = static_cast<uint32_t>(root);
    CheckPage(s, s.root, 0, nullptr, nullptr);
    if (s.lastLeaf != kNoBlock && s.lastLeafNext != kNoBlock) s.Fault(s.lastLeaf, "the last leaf has a next link");
  }
  if (s.entries != h->GetKeyCount())
    s.report.Faults.push_back("header entry count " + std::to_string(h->GetKeyCount()) + ", leaves hold " +
                              std::to_string(s.entries));
  // Pages that could not be read are in seen as well, since they are noted before the fetch, so a
  // damaged page does not also show up as a wrong count.
  if (static_cast<int64_t>(s.seen.size()) != h->GetBlockCount())
    s.report.Faults.push_back("header block count " + std::to_string(h->GetBlockCount()) + ", tree has " +
                              std::to_string(s.seen.size()) + " pages");
  return s.report;
}

// ---- registration ---------------------------------------------------------------------

namespace {
int bstarRegistrations = 0;
}

// Calls are counted, so several users can register the engine: the first one adds the class and
// the last qrUnregisterBstarTreeIndexEngine removes it. A surplus unregister does nothing, as the
// count does not go below zero.
void qrRegisterBstarTreeIndexEngine() {
  if (bstarRegistrations++ == 0)
    qrRegistryAdd(*TqrBaseIndexEngine::GetRegistry(), qrDefaultEngineName,
                  TqrStaticKeyBstarTreeIndexEngine::StaticClass());
}

void qrUnregisterBstarTreeIndexEngine() {
  if (bstarRegistrations > 0 && --bstarRegistrations == 0)
    qrRegistryRemoveClass(*TqrBaseIndexEngine::GetRegistry(), TqrStaticKeyBstarTreeIndexEngine::StaticClass());
}

}  // namespace qr
