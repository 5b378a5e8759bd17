// The static-key B*-tree: one index of a table as a tree of fixed-size pages
// in the index's file.  Nodes route searches, leaves hold one entry per
// indexed record and are linked both ways; every key has the same length.
//
// Page layout (little-endian): 0 "QRIH", 4 own block number, 8 transaction
// number, 16 change stamp, 24 previous leaf, 28 next leaf (-1 in nodes and
// at the ends), 32 first used slot (leaves; 0 in nodes), 34 count, 36 type
// (1 node, 2 leaf), 37 index number (low byte).  A node holds child 0 at 40,
// then key i [reference i] at 44 + i * NodeEntrySize followed by child i + 1;
// a leaf holds its entries in a window of slots from 40 that can grow or
// shrink at either end.
//
// Invariants:
//   1. Entries are in strict order (key, then reference when EntriesHaveRef)
//      within and across leaves; the keys of child i are at most key i and
//      those of child i + 1 above it.
//   2. Every leaf is at the same depth; prev/next links agree both ways.
//   3. No page but the root is empty; the header's entry count is the sum
//      of the leaves' counts, its block count the pages of the tree.
//   4. Numbers read from a page (counts, windows, links, children) are
//      checked before use: a damaged index raises `qrErrInvalidBlockNumber` (15409) or `qrErrNotAnIndexBlock` (15424) and never
//      reads outside a page or loops.
//   5. A change keeps every page it read pinned until it ends, so images
//      handed between levels stay valid.
//   6. Descents read inner nodes from copies kept between operations; the
//      copies hold no pins (a rollback may drop a page that was new) and are
//      thrown away as soon as any index node in the process was written or
//      freed, a commit happened, or the transaction, its number or its level
//      epoch differ from those they were taken under.
#pragma once

#include "foundation/binary_search.h"
#include "foundation/little_endian.h"
#include "storage/block_access.h"
#include "storage/tables/qrsrIndexEngineBase.h"
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qr {

QR_DECLARE_EXCEPTION(EqrStaticKeyBstarTreeIndexEngineException, EqrBaseIndexEngineException);

constexpr uint32_t qrIndexBlockSignature = qrSignature("QRIH");
constexpr uint8_t qrIndexPageNode = 1;
constexpr uint8_t qrIndexPageLeaf = 2;

// Page offsets shared by the index header block and the tree's pages.
constexpr uint32_t qrIndexStampOffset = 16;
constexpr uint32_t qrIndexPrevOffset = 24;
constexpr uint32_t qrIndexNextOffset = 28;
constexpr uint32_t qrIndexFirstOffset = 32;
constexpr uint32_t qrIndexCountOffset = 34;
constexpr uint32_t qrIndexTypeOffset = 36;
constexpr uint32_t qrIndexNumberOffset = 37;

// The sizes and capacities of one index's pages.
struct TqrBstarTreeGeometry {
  uint32_t KeyLength = 0;
  uint32_t KeySize = 0;
  bool EntriesHaveRef = false;
  bool RefKey = false;
  uint32_t NodeKeySize = 0;
  uint32_t NodeEntrySize = 0;
  uint32_t NodeCapacity = 0;
  uint32_t LeafEntrySize = 0;
  uint32_t LeafCapacity = 0;
};

// Keys up to 32 bytes keep their length, longer ones round up to 4.
constexpr uint32_t qrBstarTreeKeySize(uint32_t keyLength) {
  return keyLength <= 32 ? keyLength : (keyLength + 3) & ~3u;
}
TqrBstarTreeGeometry qrBstarTreeGeometry(uint32_t keyLength, bool entriesHaveRef, bool refKey, uint32_t usable);
// The smallest usable block size that holds 4 node and 3 leaf entries.
uint32_t qrBstarTreeMinimumUsable(uint32_t keyLength, bool entriesHaveRef, bool refKey);
// The first block size code from startCode up whose usable size (block size
// minus overhead) is enough, or -1 when even code 4 is too small.
int qrBstarTreeSizeCode(uint32_t keyLength, bool entriesHaveRef, bool refKey, int startCode, uint32_t overhead);

class TqrDataDictionary;

// Raises the block size of the index's file in the dictionary to the
// smallest whose pages hold 4 node and 3 leaf entries of its keys; `qrErrKeyTooLarge` (15494)
// naming the index when no block size does.
void qrFitBstarTreeKeys(TqrDataDictionary& dictionary, TqrIndexDescriptor& index);

// Reads index block n pinned: `qrErrInvalidBlockNumber` (15409) when the number is not a block of the
// file, `qrErrNotAnIndexBlock` (15424) when the block is not an index block of that number.  For
// writing, the transaction's version with its change stamp increased.
PinnedBlock qrReadIndexBlock(TqrBaseTransaction* transaction, TqrBlockAccess& access, int32_t expectedOwner,
                             uint32_t blockNumber, bool forWrite);

// The file's counters every change to its index pages moves (all pages;
// inner nodes only), so that copies of pages taken earlier are known stale.
// Raised by whatever writes, allocates or frees an index page, before it
// changes.
void qrNoteIndexPageWrite(TqrBaseFile& file, bool node);
uint64_t qrIndexPageWrites(const TqrBaseFile& file);
uint64_t qrIndexNodeWrites(const TqrBaseFile& file);
// Moved by every change to an index header page of the file (roots, page
// and key counts), before it changes.
void qrNoteIndexHeaderWrite(TqrBaseFile& file);
uint64_t qrIndexHeaderWrites(const TqrBaseFile& file);

// What a copy of index pages was taken under: the copy is stale once any
// part differs.
struct TqrIndexCopyKey {
  const TqrBaseTransaction* Transaction = nullptr;
  uint64_t TransactionNumber = 0;
  uint64_t UndoEpoch = 0;
  uint64_t Commits = 0;
  uint64_t Writes = 0;
  bool operator==(const TqrIndexCopyKey&) const = default;
};
TqrIndexCopyKey qrIndexCopyKey(TqrBaseTransaction* t, TqrBlockAccess& access, uint64_t writes);

// A key of one to four fixed-width integers (or a record number), compared
// in place without the key engine's call per field.  Bound only for the
// key engines and field engines whose comparison it repeats exactly.
struct TqrIntegerKeyLayout {
  struct Field {
    uint16_t Offset = 0;
    uint8_t Width = 0;  // 1, 2, 4 or 8 bytes
    bool Signed = false;
    int8_t Sign = 1;       // -1 for a descending field
    int8_t NullOrder = 0;  // what a null first key answers
    int16_t NullBit = -1;  // bit of the null flags, -1 without
  };
  Field Fields[4];
  uint8_t Count = 0;  // 0: not bound
};
// Fills layout when keys compares keys as fixed-width integers; false (and
// Count 0) otherwise.
bool qrBindIntegerKey(TqrBaseKeyEngine& keys, TqrIntegerKeyLayout& layout);

// One field of such a key in a against b's; 0 when both are null.
inline int qrCompareIntegerField(const TqrIntegerKeyLayout::Field& f, const uint8_t* a, const uint8_t* b) {
  if (f.NullBit >= 0) {
    const bool na = (a[f.NullBit >> 3] >> (f.NullBit & 7) & 1) != 0;
    const bool nb = (b[f.NullBit >> 3] >> (f.NullBit & 7) & 1) != 0;
    if (na || nb) {
      if (na && nb) return 0;
      return na ? -f.NullOrder : f.NullOrder;
    }
  }
  const uint8_t* x = a + f.Offset;
  const uint8_t* y = b + f.Offset;
  int64_t u, v;
  switch (f.Width) {
    case 1:
      u = f.Signed ? int64_t{static_cast<int8_t>(*x)} : int64_t{*x};
      v = f.Signed ? int64_t{static_cast<int8_t>(*y)} : int64_t{*y};
      break;
    case 2:
      u = f.Signed ? int64_t{qrLoadLE<int16_t>(x)} : int64_t{qrLoadLE<uint16_t>(x)};
      v = f.Signed ? int64_t{qrLoadLE<int16_t>(y)} : int64_t{qrLoadLE<uint16_t>(y)};
      break;
    case 4:
      u = f.Signed ? int64_t{qrLoadLE<int32_t>(x)} : int64_t{qrLoadLE<uint32_t>(x)};
      v = f.Signed ? int64_t{qrLoadLE<int32_t>(y)} : int64_t{qrLoadLE<uint32_t>(y)};
      break;
    default:
      u = qrLoadLE<int64_t>(x);
      v = qrLoadLE<int64_t>(y);
      break;
  }
  if (u != v) return u < v ? -f.Sign : f.Sign;
  return 0;
}

inline int qrCompareIntegerKey(const TqrIntegerKeyLayout& layout, const uint8_t* a, const uint8_t* b) {
  for (uint32_t i = 0; i < layout.Count; ++i)
    if (const int c = qrCompareIntegerField(layout.Fields[i], a, b)) return c;
  return 0;
}

// A field's value as a word that orders as the field does: signed order
// onto unsigned order, a descending field (sign -1) reversed.
inline uint64_t qrIntegerOrderWord(int64_t value, int8_t sign) {
  const uint64_t m = static_cast<uint64_t>(value) ^ (uint64_t{1} << 63);
  return sign < 0 ? ~m : m;
}

namespace detail {
// "The entry sorts before (key, ref)" for a key of one integer field of
// type T that is not null: the entry's field loaded at its width and
// compared in place, the reference breaking ties when byRef, an entry whose
// field is null left to the whole comparison.
template <class T, class Slow>
struct IntegerFieldBelow {
  const TqrIntegerKeyLayout::Field& f;
  T k;
  int64_t ref;
  bool byRef;
  uint32_t refOffset;
  const Slow& slowBelow;

  bool operator()(const uint8_t* entry) const {
    if (f.NullBit >= 0 && (entry[f.NullBit >> 3] >> (f.NullBit & 7) & 1) != 0) return slowBelow(entry);
    const T v = qrLoadLE<T>(entry + f.Offset);
    const bool before = f.Sign < 0 ? v > k : v < k;
    const bool tieBefore = byRef && v == k && static_cast<int64_t>(qrGetLE64(entry + refOffset)) < ref;
    return before || tieBefore;
  }
  // Where a value lies on a line that runs in the page's order: the key's
  // own, or an entry's (false for a null entry, which lies on no line).
  uint64_t Place(T v) const { return qrIntegerOrderWord(static_cast<int64_t>(v), f.Sign); }
  uint64_t KeyPlace() const { return Place(k); }
  bool EntryPlace(const uint8_t* entry, uint64_t& place) const {
    if (f.NullBit >= 0 && (entry[f.NullBit >> 3] >> (f.NullBit & 7) & 1) != 0) return false;
    place = Place(qrLoadLE<T>(entry + f.Offset));
    return true;
  }
};
}  // namespace detail

// run(below) with `below` the in-place "entry sorts before (key, ref)" for
// a key of one integer field (layout.Count 1) that is not null, the
// reference (at refOffset) breaking ties when byRef; an entry whose field
// is null is left to slowBelow(entry), the whole comparison.
template <class Slow, class Run>
size_t qrWithIntegerKeyBelow(const TqrIntegerKeyLayout& layout, const uint8_t* key, int64_t ref, bool byRef,
                             uint32_t refOffset, const Slow& slowBelow, const Run& run) {
  const TqrIntegerKeyLayout::Field& f = layout.Fields[0];
  const auto with = [&](auto zero) {
    using T = decltype(zero);
    return run(detail::IntegerFieldBelow<T, Slow>{f, qrLoadLE<T>(key + f.Offset), ref, byRef, refOffset, slowBelow});
  };
  switch (f.Width) {
    case 1:
      return f.Signed ? with(int8_t{}) : with(uint8_t{});
    case 2:
      return f.Signed ? with(int16_t{}) : with(uint16_t{});
    case 4:
      return f.Signed ? with(int32_t{}) : with(uint32_t{});
    default:
      return with(int64_t{});
  }
}

// The lower bound of (key, reference) among count entries `stride` bytes
// apart with the in-place comparison above: what qrLowerBoundEntries gives
// with the layout's whole comparison.
template <class Slow>
size_t qrIntegerKeyLowerBound(const TqrIntegerKeyLayout& layout, const uint8_t* key, int64_t ref, bool byRef,
                              uint32_t refOffset, const uint8_t* base, size_t stride, size_t count,
                              const Slow& slowBelow) {
  return qrWithIntegerKeyBelow(layout, key, ref, byRef, refOffset, slowBelow, [&](const auto& below) {
    return qrLowerBoundEntries(base, stride, count, below);
  });
}

// A path in a B*-tree: besides the base's position, the leaf and slot it
// lies at and the leaf's change stamp and transaction number when it was
// set, so that a refresh can tell whether the leaf changed since.
class TqrStaticKeyBstarTreeIndexPath : public TqrBaseIndexPath {
  QR_CLASS(TqrStaticKeyBstarTreeIndexPath, TqrBaseIndexPath)
 public:
  void Assign(const TqrBaseIndexPath& source) override;
  void Clear() override;
  // The leaf and slot are not in a bookmark: the next refresh searches.
  [[nodiscard]] int32_t SetToBookmark(const uint8_t* bookmark, int32_t size) override;

  // Page 0: no leaf known (the next step searches); Slot is then at most a
  // guess of where the entry lies in the leaf the path last stood on.
  uint32_t Page = 0;
  uint32_t Slot = 0;
  uint64_t PageStamp = 0;
  uint64_t PageTransaction = 0;
  // Set by a search that left the path on the entry it found, with what the
  // index looked like before it read: while that still holds, a step from the
  // crack beside that entry onto it needs no page.  Any other placing clears it.
  bool PlacedValid = false;
  int64_t PlacedRef = 0;
  TqrIndexCopyKey Placed;
};

class TqrStaticKeyBstarTreeIndexEngine : public TqrBaseIndexEngine {
  QR_CLASS_WITH_FACTORY(TqrStaticKeyBstarTreeIndexEngine, TqrBaseIndexEngine,
                        []() -> ::qr::TqrObject* { return ::qr::create<TqrStaticKeyBstarTreeIndexEngine>(); })
 public:
  using ExceptionType = EqrStaticKeyBstarTreeIndexEngineException;

  // Computes the geometry from the index file's usable size; `qrErrKeyTooLarge` (15494) when a
  // page cannot hold the key.
  void Create(TqrBaseIndicesEngine& owner, TqrIndexDescriptor& descriptor, TqrBaseKeyEngine* keyEngine) override;
  void BeforeDestruction() override;

  void Truncate(IqrIndexTransaction& t) override;
  [[nodiscard]] bool DeleteKey(IqrIndexTransaction& t, const uint8_t* key, int64_t refNr) override;
  [[nodiscard]] bool InsertKey(IqrIndexTransaction& t, const uint8_t* key, int64_t refNr) override;
  // The entries in the tree's order, each leaf's share taken out at once:
  // one descent per leaf reached, the leaf closed up in one pass and its
  // fill restored once.
  [[nodiscard]] bool DeleteKeys(IqrIndexTransaction& t, const uint8_t* keys, const int64_t* refs, size_t count,
                                size_t& missing) override;
  // Sorts the entries and builds the tree bottom-up (bstar_tree_bulk_build).
  TqrBaseBulkBuilder* CreateBulkBuilder(IqrIndexTransaction& t) override;

  const TqrBstarTreeGeometry& Geometry() const { return geometry_; }

  // ---- navigation; transaction null reads the committed state ----
  // A new path on this index, owned by the caller.
  qrOwned<TqrStaticKeyBstarTreeIndexPath> CreateIndexPath();
  // Positions path by key with the action's rule for runs of equal keys;
  // refNr (when not 0 and without limits) also orders equal keys of an
  // index whose entries carry references.  False when an equal action finds
  // nothing (the path then on the crack where the key would be).
  bool FindKey(TqrBaseTransaction* t, const uint8_t* key, TqrBaseFilterEngine* keyFilter, TqrSearchKeyAction action,
               TqrStaticKeyBstarTreeIndexPath& path, int64_t refNr, int32_t fieldCount, int32_t partialLength);
  // What a lookup under a shared hold of the table's engine padlock came to.
  enum class SharedFind { Found, Missing, Declined };
  // FindKey with skaEqualFirst on the whole key of a unique index, for
  // threads that hold the engine padlock shared: it changes nothing of the
  // engine (the root and inner-node copies are only read, never refreshed
  // or added to).  Declined, with the path unchanged, when the index is not
  // one such a lookup serves (duplicates allowed, a key that is not of
  // plain integers) or when the copies are stale: the caller then looks up
  // under the padlock held, which refreshes them.  `fill` is set when an
  // inner node was read from the cache that the node copies had room for,
  // so that a lookup under the padlock held may keep it.
  // Whether FindKeyShared serves this index (and building its keys from a
  // record touches nothing but the key).
  bool ServesSharedLookups() const { return !AllowsDuplicates() && integerKey_.Count > 0; }
  SharedFind FindKeyShared(TqrBaseTransaction* t, const uint8_t* key, TqrStaticKeyBstarTreeIndexPath& path,
                           bool& fill);
  // One entry forward (backward) that the key filter accepts; false at the
  // end (beginning), where the path is then left.
  bool Next(TqrBaseTransaction* t, TqrStaticKeyBstarTreeIndexPath& path, TqrBaseFilterEngine* keyFilter);
  bool Prior(TqrBaseTransaction* t, TqrStaticKeyBstarTreeIndexPath& path, TqrBaseFilterEngine* keyFilter);
  // Re-validates a path after changes: cheaply from its leaf's stamp, else
  // by searching its key again; an entry that went leaves the path Deleted
  // on the crack where it was.
  void RefreshPath(TqrBaseTransaction* t, TqrStaticKeyBstarTreeIndexPath& path);
  int32_t GetKeyCount(TqrBaseTransaction* t);
  // Calls routine for each entry in the bounds that the filter accepts, in
  // order (backward from the upper bound); routine answers 0 to go on and 2
  // to stop.  The path is left at the end (beginning).
  using KeyRoutine = std::function<int(const uint8_t* key, int64_t refNr)>;
  void Iterate(TqrBaseTransaction* t, TqrStaticKeyBstarTreeIndexPath& path, TqrBaseFilterEngine* keyFilter,
               const TqrRangeBound* upper, const TqrRangeBound* lower, const KeyRoutine& routine);
  void IterateBackward(TqrBaseTransaction* t, TqrStaticKeyBstarTreeIndexPath& path, TqrBaseFilterEngine* keyFilter,
                       const TqrRangeBound* upper, const TqrRangeBound* lower, const KeyRoutine& routine);
  // The 1-based number of the path's entry within the bounds (from the
  // last with fromEnd): 0, or the path's CheckPosition code, `qrErrNoCurrentRecord` (8709) without
  // key, `qrErrBeginningOfTable` (8705) before the range, `qrErrEndOfTable` (8706) after it.
  int32_t GetRecNo(TqrBaseTransaction* t, TqrStaticKeyBstarTreeIndexPath& path, bool fromEnd, int64_t& number,
                   TqrBaseFilterEngine* keyFilter, const TqrRangeBound* upper, const TqrRangeBound* lower);
  // Puts the path on the number-th entry within the bounds: 0; number 0
  // gives `qrErrBeginningOfTable` (8705) at the beginning, a number past the range `qrErrEndOfTable` (8706) at the end.
  [[nodiscard]] int32_t SetRecNo(TqrBaseTransaction* t, int64_t number, bool fromEnd, TqrBaseFilterEngine* keyFilter,
                                 const TqrRangeBound* upper, const TqrRangeBound* lower,
                                 TqrStaticKeyBstarTreeIndexPath& path);
  // An estimate of the entries within the bounds, read from the two
  // descents to the range's ends: exact within one leaf, never below 0 or
  // above the entry count.  Answers 0.
  [[nodiscard]] int32_t EstimateKeyCount(TqrBaseTransaction* t, const TqrRangeBound* lower, bool reverse,
                                         int64_t& count, const TqrRangeBound* upper);
  // Walks the whole tree and reports every broken invariant found (none
  // when the index is sound); never raises for damaged pages, it reports
  // them.  visit, when given, sees every entry in leaf order.
  struct CheckReport {
    std::vector<std::string> Faults;
    std::vector<uint16_t> LeafCounts;  // in leaf order
    int32_t Height = 0;                // levels, 0 for an empty index
  };
  using EntryVisitor = std::function<void(const uint8_t* key, int64_t refNr)>;
  CheckReport CheckInvariants(TqrBaseTransaction* transaction, const EntryVisitor& visit = {});

  class Pages;
  class Navigator;
  friend class TqrBstarTreeBulkBuilder;

  // The inner-node copies kept between operations (for tests).
  size_t CachedNodeCount() const { return nodeCache_.Slots.size(); }

 private:
  // Copies of inner nodes, by block number, valid under Key (invariant 6).
  struct NodeCache {
    TqrIndexCopyKey Key;
    std::unordered_map<uint32_t, uint32_t> Slots;  // block -> copy number
    std::vector<uint8_t> Images;
    uint32_t Limit = 0;
    size_t Usable = 0;  // bytes of a copy: the file's usable block size
  };
  // The whole-key comparison: in place for integer keys, else the key
  // engine's.
  // A key of one field, the most common, compares inline: a descent's
  // binary searches call this for every entry they probe.
  int CompareKeyOf(const uint8_t* a, const uint8_t* b) const {
    if (integerKey_.Count == 1) return qrCompareIntegerField(integerKey_.Fields[0], a, b);
    return integerKey_.Count ? qrCompareIntegerKey(integerKey_, a, b) : KeyEngine().CompareKey(a, b);
  }
  // The key engine's CompareKeys over the first fieldCount fields and
  // partialLength bytes of the next; a leading part of whole fields of an
  // integer key (the seek of a master's details) compares in place.
  int CompareKeyPart(const uint8_t* a, const uint8_t* b, int32_t fieldCount, int32_t partialLength) const {
    if (partialLength == 0 && fieldCount > 0 && fieldCount < integerKey_.Count) {
      for (int32_t i = 0; i < fieldCount; ++i)
        if (const int c = qrCompareIntegerField(integerKey_.Fields[i], a, b)) return c;
      return 0;
    }
    return KeyEngine().CompareKeys(a, b, fieldCount, partialLength);
  }
  // The root and page count read last, while no header page changed and no
  // commit or rollback happened since.
  // CachedRoot gives the key a new copy is kept under.
  bool CachedRoot(TqrBaseTransaction* t, int32_t& root, int32_t& blockCount, TqrIndexCopyKey& key);
  void KeepRoot(const TqrIndexCopyKey& key, int32_t root, int32_t blockCount);
  // Whether key lies beyond the bound on its outer side.
  bool BeyondBound(const uint8_t* key, const TqrRangeBound* bound, bool isLower);
  // Drops the copies when they are stale for transaction t.
  void PrepareNodeCache(TqrBaseTransaction* t);
  const uint8_t* CachedNode(uint32_t block) const;
  void KeepNode(uint32_t block, const uint8_t* page);

  // One step inside the leaf copy, without a navigator, while the copy is
  // the path's leaf as the path last saw it and no index page, commit or
  // rollback came since; false with the path unchanged otherwise, or when the
  // step would leave the leaf.
  bool StepInCopy(TqrBaseTransaction* t, TqrStaticKeyBstarTreeIndexPath& path, bool forward);
  // Puts a path that stands on an entry without its leaf (page 0: a walk in
  // record order went on through the record blocks) back on that entry in
  // the leaf copy of single steps, while the copy is current and holds it:
  // no descent.  False with the path unchanged otherwise.
  bool PlaceInCopy(TqrBaseTransaction* t, TqrStaticKeyBstarTreeIndexPath& path);
  // The step from the crack beside the entry a search found onto that entry,
  // while no index page, commit or rollback came since the search: no page
  // is read.  False with the path unchanged otherwise.
  bool StepOntoPlaced(TqrBaseTransaction* t, TqrStaticKeyBstarTreeIndexPath& path, bool forward);
  // The leaf copy single steps (Next, Prior) resume from.
  struct StepCopy {
    std::vector<uint8_t> Image;
    uint32_t Block = 0xFFFFFFFFu;
    TqrIndexCopyKey Key;
  } stepCopy_;

  struct RootCopy {
    bool Valid = false;
    TqrIndexCopyKey Key;
    int32_t Root = -1, BlockCount = 0;
  } rootCopy_;

  struct Level {
    uint32_t Node;
    uint32_t Pos;
  };
  static constexpr int kMaxDepth = 48;
  struct Descent {
    Level Path[kMaxDepth];
    int Depth = 0;
    uint32_t Leaf = 0;
    uint32_t Pos = 0;  // within the leaf's window
    bool Found = false;
  };

  TqrBaseTransaction* BlockTransactionOf(IqrIndexTransaction& t) const;
  void Validate(TqrBlockAccess& access, const uint8_t* page, uint32_t block) const;
  // Key and reference against an entry's (the reference only when byRef).
  int CompareEntry(const uint8_t* key, int64_t ref, const uint8_t* entry, bool byRef) const {
    const int c = CompareKeyOf(key, entry);
    if (c != 0 || !byRef) return c;
    const auto other = static_cast<int64_t>(qrGetLE64(entry + geometry_.KeySize));
    return ref < other ? -1 : (ref > other ? 1 : 0);
  }
  int64_t EntryRef(const uint8_t* entry) const;
  // The first of count entries not below (key, ref): in place for a
  // one-field integer key that is not null, else through CompareEntry.
  size_t LowerBound(const uint8_t* base, size_t stride, size_t count, const uint8_t* key, int64_t ref) const;
  uint32_t SearchNode(const uint8_t* page, const uint8_t* key, int64_t ref) const;
  uint32_t SearchLeaf(const uint8_t* page, const uint8_t* key, int64_t ref, bool& found) const;
  void Descend(Pages& pages, uint32_t root, const uint8_t* key, int64_t ref, Descent& d);
  // The depth at which the last descent found its leaf (-1: none yet).
  int leafDepth_ = -1;
  // The header access of one key insert or delete: the engine's kept one,
  // given back at the end of the operation, or (nested use) one of its own.
  class HeaderLease {
   public:
    HeaderLease(TqrStaticKeyBstarTreeIndexEngine& engine, TqrBaseTransaction* t);
    ~HeaderLease();
    HeaderLease(const HeaderLease&) = delete;
    HeaderLease& operator=(const HeaderLease&) = delete;
    TqrBaseIndexHeaderAccess* operator->() const { return header_; }
    TqrBaseIndexHeaderAccess& operator*() const { return *header_; }

   private:
    TqrStaticKeyBstarTreeIndexEngine& engine_;
    qrOwned<TqrBaseIndexHeaderAccess> own_;
    TqrBaseIndexHeaderAccess* header_ = nullptr;
  };
  qrOwned<TqrBaseIndexHeaderAccess> keptHeader_;
  bool keptHeaderBusy_ = false;
  bool KeyTakenByNeighbour(Pages& pages, const Descent& d, const uint8_t* key) const;
  void PutEntry(uint8_t* page, uint32_t slot, const uint8_t* key, int64_t ref) const;
  void InsertIntoLeaf(uint8_t* page, uint32_t pos, const uint8_t* key, int64_t ref) const;
  void Recentre(uint8_t* page, uint32_t newFirst) const;
  void SplitLeaf(Pages& pages, Descent& d, const uint8_t* key, int64_t ref);
  void InsertSeparator(Pages& pages, Descent& d, uint32_t right, bool append);
  void RemoveFromLeaf(Pages& pages, Descent& d);
  // The separator bounding the descent's leaf from the right becomes its
  // last entry (the leaf not empty), at the first level where the leaf's
  // subtree is not the rightmost child.
  void TightenSeparator(Pages& pages, const Descent& d, const uint8_t* last);
  // Takes the window positions in batchSlots_ (ascending) out of the leaf.
  void CloseUpLeaf(uint8_t* leaf) const;
  void RemoveNodeKey(uint8_t* page, uint32_t i) const;
  void Rebalance(Pages& pages, Descent& d);
  // budget: the pages the header says the tree has; a damaged tree that
  // reaches more raises instead of freeing them.
  void FreeTree(Pages& pages, uint32_t block, int depth, int64_t& budget);
  struct CheckState;
  void CheckPage(CheckState& s, uint32_t block, int depth, const uint8_t* low, const uint8_t* high);

  TqrBstarTreeGeometry geometry_;
  bool byRef_ = false;
  // Separator and node work buffers, made once so that changes allocate
  // nothing but pages.
  std::vector<uint8_t> separator_;
  std::vector<uint8_t> work_;
  mutable std::vector<uint8_t> scratch_;
  // DeleteKeys' order of the entries and the window positions it removes
  // from one leaf.
  std::vector<uint32_t> batchOrder_;
  std::vector<uint32_t> batchSlots_;
  NodeCache nodeCache_;
  TqrIntegerKeyLayout integerKey_;
};

// Registers the B*-tree under the default engine name of index
// descriptors; counted.
void qrRegisterBstarTreeIndexEngine();
void qrUnregisterBstarTreeIndexEngine();

}  // namespace qr
