// Navigation in the static-key B*-tree: paths positioned by key, steps in
// both directions through the linked leaves, path refresh after changes,
// iteration over key ranges, record numbers and range estimates.
//
// Reads never change pages: a leaf is pinned while a step works in it and
// given back when the step moves on.  Every leaf reached through a link or
// a child pointer is checked before use, and walks along the leaf chain are
// bounded by the index's page count, so a damaged index raises `qrErrInvalidBlockNumber` (15409) or
// `qrErrNotAnIndexBlock` (15424) instead of looping.
#include "dictionary/qrsdFilterEngineBase.h"
#include "foundation/binary_search.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "storage/tables/bstar_tree_pages.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include <algorithm>
#include <cmath>
#include <utility>

namespace qr {

using namespace bstar;

namespace {

constexpr const char* kNavigationModule = "bstar_tree_navigation";
using P = TqrIndexPathPosition;
using A = TqrSearchKeyAction;

bool Accepts(TqrBaseFilterEngine* filter, const uint8_t* key) {
  return !filter || !filter->GetActive() || filter->MatchRecord(key);
}

bool IsGreaterAction(A a) {
  return a == A::skaGreaterEqual || a == A::skaGreater || a == A::skaAnyGreaterEqual || a == A::skaAnyGreater;
}
bool IsSmallerAction(A a) {
  return a == A::skaSmallerEqual || a == A::skaSmaller || a == A::skaAnySmallerEqual || a == A::skaAnySmaller;
}

}  // namespace

// ---- path --------------------------------------------------------------------------

void TqrStaticKeyBstarTreeIndexPath::Assign(const TqrBaseIndexPath& source) {
  TqrBaseIndexPath::Assign(source);
  PlacedValid = false;
  if (auto* other = dynamic_cast<const TqrStaticKeyBstarTreeIndexPath*>(&source)) {
    Page = other->Page;
    Slot = other->Slot;
    PageStamp = other->PageStamp;
    PageTransaction = other->PageTransaction;
  }
}

void TqrStaticKeyBstarTreeIndexPath::Clear() {
  TqrBaseIndexPath::Clear();
  Page = Slot = 0;
  PageStamp = PageTransaction = 0;
  PlacedValid = false;
}

int32_t TqrStaticKeyBstarTreeIndexPath::SetToBookmark(const uint8_t* bookmark, int32_t size) {
  const int32_t r = TqrBaseIndexPath::SetToBookmark(bookmark, size);
  if (r == 0) Page = Slot = 0, PageStamp = PageTransaction = 0, PlacedValid = false;
  return r;
}

qrOwned<TqrStaticKeyBstarTreeIndexPath> TqrStaticKeyBstarTreeIndexEngine::CreateIndexPath() {
  qrOwned<TqrStaticKeyBstarTreeIndexPath> path(create<TqrStaticKeyBstarTreeIndexPath>());
  path->Create(this);
  return path;
}

// ---- the reading side of one operation ----------------------------------------------

// A leaf held pinned while a step works in it.
struct LeafView {
  PinnedBlock Pin;
  uint32_t Block = kNoBlock;
  const uint8_t* Page = nullptr;
  uint32_t Begin() const { return First(Page); }
  uint32_t End() const { return uint32_t{First(Page)} + Count(Page); }
};

// One level of a descent: the page, its window and the position taken.
struct LevelRecord {
  uint32_t First, Count, Pos;
};

class TqrStaticKeyBstarTreeIndexEngine::Navigator {
 public:
  Navigator(TqrStaticKeyBstarTreeIndexEngine& engine, TqrBaseTransaction* t, int32_t partial = 0, int32_t fields = 0)
      : e_(engine),
        g_(engine.geometry_),
        t_(t),
        access_(*engine.BlockAccess()),
        partial_(partial),
        fields_(fields) {
    // The root and the page count come from the engine's copy while it is
    // valid: a lookup then fetches no header page.
    int32_t blockCount;
    TqrIndexCopyKey key;
    if (!e_.CachedRoot(t, root_, blockCount, key)) {
      root_ = Header().GetRoot();
      blockCount = Header().GetBlockCount();
      e_.KeepRoot(key, root_, blockCount);
    }
    walkLimit_ = static_cast<int64_t>(std::max(blockCount, 0)) + 2;
    e_.PrepareNodeCache(t);
  }
  // A navigator that changes nothing of the engine (FindKeyShared): the
  // root given, read from the engine's current copy; nodes the descent
  // reads are not kept.
  struct SharedTag {};
  Navigator(TqrStaticKeyBstarTreeIndexEngine& engine, TqrBaseTransaction* t, int32_t root, int32_t blockCount,
            SharedTag)
      : e_(engine), g_(engine.geometry_), t_(t), access_(*engine.BlockAccess()), partial_(0), fields_(0) {
    root_ = root;
    walkLimit_ = static_cast<int64_t>(std::max(blockCount, 0)) + 2;
    shared_ = true;
  }
  // Set by a shared descent that read an inner node the copies had room for.
  bool WantsFill() const { return fill_; }

  TqrBaseIndexHeaderAccess& Header() {
    if (!header_) header_ = e_.CreateHeaderAccess(t_, false, false, partial_, fields_);
    return *header_;
  }
  bool Empty() const { return root_ == -1; }

  PinnedBlock Read(uint32_t block) {
    if (block == 0 || block == kNoBlock) RaiseDamaged(access_, block);
    PinnedBlock pin = qrReadIndexBlock(t_, access_, e_.IndicesEngine().OwnerId(), block, false);
    e_.Validate(access_, pin.Image(), block);
    return pin;
  }
  void LoadLeaf(LeafView& v, uint32_t block) {
    PinnedBlock pin = Read(block);
    if (pin.Image()[qrIndexTypeOffset] != qrIndexPageLeaf || Count(pin.Image()) == 0) RaiseDamaged(access_, block);
    v.Block = block;
    if (keepLeaf_) {
      // Key first: a change racing the copy then makes the copy stale.
      leafKey_ = qrIndexCopyKey(t_, access_, qrIndexPageWrites(*access_.File));
      leafCopy_.assign(pin.Image(), pin.Image() + access_.GetUsableBlockSize());
      leafCopyBlock_ = block;
      v.Pin.Release();
      v.Page = leafCopy_.data();
      return;
    }
    v.Pin = std::move(pin);
    v.Page = v.Pin.Image();
  }
  // Steps of a range walk resume from a copy of their leaf while no index
  // page changed and no commit or rollback happened since it was taken.
  void KeepLeafCopies() { keepLeaf_ = true; }
  // A walk along the leaf chain may not visit more leaves than the index
  // has pages.
  void CountWalk() {
    if (--walkLimit_ < 0) RaiseDamaged(access_, root_ < 0 ? 0 : static_cast<uint32_t>(root_));
  }

  const uint8_t* Entry(const LeafView& v, uint32_t slot) const {
    return v.Page + kLeafSlot0 + size_t{slot} * g_.LeafEntrySize;
  }

  // Descends from the root with cmp (the search key against a stored entry)
  // to a leaf: the search position within its window, found when equal.
  template <class Cmp>
  void Descend(const Cmp& cmp, LeafView& leaf, uint32_t& pos, bool& found, LevelRecord* levels = nullptr,
               int* height = nullptr) {
    uint32_t block = static_cast<uint32_t>(root_);
    bool rightmost = true;
    const uint8_t* const wholeKey = std::exchange(wholeKey_, nullptr);
    // A node is copied only after its parent (the upper levels first):
    // below the first page read, no copy is looked for.
    bool copied = true;
    for (int depth = 0;; ++depth) {
      if (depth > kMaxDepth) RaiseDamaged(access_, block);
      PinnedBlock pin;
      const uint8_t* page = copied ? e_.CachedNode(block) : nullptr;
      if (!page) {
        copied = false;
        if (block == 0 || block == kNoBlock) RaiseDamaged(access_, block);
        pin = Read(block);
        page = pin.Image();
        if (page[qrIndexTypeOffset] == qrIndexPageNode) {
          if (!shared_) e_.KeepNode(block, page);
          else if (e_.nodeCache_.Slots.size() < e_.nodeCache_.Limit) fill_ = true;
        }
      }
      const bool isLeaf = page[qrIndexTypeOffset] == qrIndexPageLeaf;
      const uint32_t f = isLeaf ? First(page) : 0, n = Count(page);
      const uint32_t stride = isLeaf ? g_.LeafEntrySize : g_.NodeEntrySize;
      const uint8_t* base = page + (isLeaf ? kLeafSlot0 + size_t{f} * stride : kNodeKey0);
      if (rightmost && n > 0 && (!isLeaf || NextLink(page) == kNoBlock) && cmp(base + size_t{n - 1} * stride) > 0) {
        // Past the last entry of the rightmost pages: no search needed.
        found = false;
        pos = n;
      } else {
        // The first entry not below the key: where it goes, or the first of
        // its equal run in this page (a run the caller steps over either way).
        pos = static_cast<uint32_t>(
            wholeKey ? e_.LowerBound(base, stride, n, wholeKey, wholeRef_)
                      : qrLowerBoundEntries(base, stride, n, [&](const uint8_t* entry) { return cmp(entry) > 0; }));
        found = pos < n && cmp(base + size_t{pos} * stride) == 0;
        rightmost = false;
      }
      if (levels && depth < 32) levels[depth] = {f, n, f + pos};
      if (isLeaf) {
        if (n == 0) RaiseDamaged(access_, block);
        if (height) *height = depth;
        leaf.Pin = std::move(pin);
        leaf.Block = block;
        leaf.Page = leaf.Pin.Image();
        return;
      }
      const uint32_t child = qrGetLE32(page + kNodeChild0 + size_t{pos} * g_.NodeEntrySize);
      if (child == block) RaiseDamaged(access_, block);
      block = child;
    }
  }

  // The next Descend compares as CompareEntry(key, ref, entry, byRef_)
  // does, which its cmp must answer as well: the engine's own search then
  // serves, in place for integer keys.  Cleared by that Descend.
  void NextDescentByWholeKey(const uint8_t* key, int64_t ref) {
    wholeKey_ = key;
    wholeRef_ = ref;
  }

  // The first (last) leaf, through child 0 (the last child) of every node.
  void Edge(LeafView& leaf, bool last) {
    uint32_t block = static_cast<uint32_t>(root_);
    for (int depth = 0;; ++depth) {
      if (depth > kMaxDepth) RaiseDamaged(access_, block);
      PinnedBlock pin = Read(block);
      if (pin.Image()[qrIndexTypeOffset] == qrIndexPageLeaf) {
        if (Count(pin.Image()) == 0) RaiseDamaged(access_, block);
        leaf.Pin = std::move(pin);
        leaf.Block = block;
        leaf.Page = leaf.Pin.Image();
        return;
      }
      const uint32_t child =
          qrGetLE32(pin.Image() + kNodeChild0 + size_t{last ? Count(pin.Image()) : 0u} * g_.NodeEntrySize);
      if (child == block) RaiseDamaged(access_, block);
      block = child;
    }
  }

  void Load(TqrStaticKeyBstarTreeIndexPath& path, const LeafView& v, uint32_t slot) const {
    const uint8_t* entry = Entry(v, slot);
    path.RefNr = e_.EntryRef(entry);
    e_.KeyEngine().CopyKey(entry, path.Key);
    path.KeyValid = true;
    path.Deleted = false;
    path.Position = P::ippOnKey;
    Place(path, v, slot);
  }
  // Where a search that found nothing leaves its path: on the crack before
  // the entry it stopped at, or after the leaf's last one.
  void LoadMiss(TqrStaticKeyBstarTreeIndexPath& path, const LeafView& v, uint32_t pos) const {
    if (pos < Count(v.Page)) {
      Load(path, v, v.Begin() + pos);
      path.Position = P::ippOnCrackBefore;
    } else {
      Load(path, v, v.End() - 1);
      path.Position = P::ippOnCrackAfter;
    }
  }
  static void Place(TqrStaticKeyBstarTreeIndexPath& path, const LeafView& v, uint32_t slot) {
    path.Page = v.Block;
    path.Slot = slot;
    path.PlacedValid = false;
    path.PageStamp = qrGetLE64(v.Page + qrIndexStampOffset);
    path.PageTransaction = qrGetLE64(v.Page + 8);
  }

  // Single steps keep their leaf copy in the engine between calls: the
  // navigator holds it while it works (a nested step finds none).
  void TakeStepCopy(StepCopy& kept) {
    keepLeaf_ = true;
    leafCopy_.swap(kept.Image);
    leafCopyBlock_ = kept.Block;
    leafKey_ = kept.Key;
    kept.Block = kNoBlock;
  }
  void GiveStepCopy(StepCopy& kept) {
    leafCopy_.swap(kept.Image);
    kept.Block = leafCopyBlock_;
    kept.Key = leafKey_;
  }
  // Whether the leaf copy is the path's page as the path last saw it, with
  // no index page written and no commit or rollback since: the path then
  // needs no refresh.
  bool CopyIsCurrent(const TqrStaticKeyBstarTreeIndexPath& path) const {
    return keepLeaf_ && path.KeyValid && leafCopyBlock_ != kNoBlock && leafCopyBlock_ == path.Page &&
           qrGetLE64(leafCopy_.data() + qrIndexStampOffset) == path.PageStamp &&
           qrGetLE64(leafCopy_.data() + 8) == path.PageTransaction &&
           qrIndexCopyKey(t_, access_, qrIndexPageWrites(*access_.File)) == leafKey_;
  }

  // The path's leaf, with its slot kept inside the window.
  void Resume(const TqrStaticKeyBstarTreeIndexPath& path, LeafView& v, int64_t& slot) {
    if (keepLeaf_ && leafCopyBlock_ == path.Page && qrGetLE64(leafCopy_.data() + qrIndexStampOffset) == path.PageStamp &&
        qrIndexCopyKey(t_, access_, qrIndexPageWrites(*access_.File)) == leafKey_) {
      v.Pin.Release();
      v.Block = path.Page;
      v.Page = leafCopy_.data();
    } else {
      LoadLeaf(v, path.Page);
    }
    slot = std::clamp<int64_t>(path.Slot, v.Begin(), v.End() - 1);
  }

  bool StepForward(TqrStaticKeyBstarTreeIndexPath& path, TqrBaseFilterEngine* filter) {
    if (path.IsEof()) return false;
    LeafView v;
    int64_t slot;
    bool before;
    if (path.IsBof() || path.Position == P::ippUnknown) {
      if (Empty()) return path.SetToEof(), false;
      Edge(v, false);
      slot = v.Begin();
      before = true;
    } else {
      Resume(path, v, slot);
      before = path.Position == P::ippOnCrackBefore;
    }
    for (;;) {
      if (!before) ++slot;
      before = false;
      while (slot >= v.End()) {
        const uint32_t next = NextLink(v.Page);
        if (next == kNoBlock) return path.SetToEof(), false;
        CountWalk();
        LoadLeaf(v, next);
        slot = v.Begin();
      }
      Load(path, v, static_cast<uint32_t>(slot));
      if (Accepts(filter, path.Key)) return true;
    }
  }

  bool StepBackward(TqrStaticKeyBstarTreeIndexPath& path, TqrBaseFilterEngine* filter) {
    if (path.IsBof()) return false;
    LeafView v;
    int64_t slot;
    bool after;
    if (path.IsEof() || path.Position == P::ippUnknown) {
      if (Empty()) return path.SetToBof(), false;
      Edge(v, true);
      slot = v.End() - 1;
      after = true;
    } else {
      Resume(path, v, slot);
      after = path.Position == P::ippOnCrackAfter;
    }
    for (;;) {
      if (!after) --slot;
      after = false;
      while (slot < v.Begin()) {
        const uint32_t prev = PrevLink(v.Page);
        if (prev == kNoBlock) return path.SetToBof(), false;
        CountWalk();
        LoadLeaf(v, prev);
        slot = v.End() - 1;
      }
      Load(path, v, static_cast<uint32_t>(slot));
      if (Accepts(filter, path.Key)) return true;
    }
  }

  // One step inside the path's own leaf, read pinned, when that leaf is
  // exactly as the path last saw it (a read right after a search): no
  // refresh and no leaf copy.  False, with the path unchanged, when the
  // leaf changed or the step leaves it; true with accepted set when the
  // path moved (not accepted: the path stands on the refused key).
  bool StepInLeaf(TqrStaticKeyBstarTreeIndexPath& path, TqrBaseFilterEngine* filter, bool forward, bool& accepted) {
    if (!path.KeyValid || (!path.IsOnKey() && !path.IsOnCrack()) || path.Page == 0 || path.Page == kNoBlock)
      return false;
    LeafView v;
    try {
      v.Pin = Read(path.Page);
    } catch (const EqrBaseException&) {
      return false;
    }
    v.Block = path.Page;
    v.Page = v.Pin.Image();
    if (v.Page[qrIndexTypeOffset] != qrIndexPageLeaf || Count(v.Page) == 0 ||
        qrGetLE64(v.Page + qrIndexStampOffset) != path.PageStamp || qrGetLE64(v.Page + 8) != path.PageTransaction)
      return false;
    int64_t slot = std::clamp<int64_t>(path.Slot, v.Begin(), v.End() - 1);
    if (forward && path.Position != P::ippOnCrackBefore) ++slot;
    if (!forward && path.Position != P::ippOnCrackAfter) --slot;
    if (slot < v.Begin() || slot >= v.End()) return false;
    Load(path, v, static_cast<uint32_t>(slot));
    accepted = Accepts(filter, path.Key);
    return true;
  }

  bool Step(TqrStaticKeyBstarTreeIndexPath& path, TqrBaseFilterEngine* filter, bool forward) {
    return forward ? StepForward(path, filter) : StepBackward(path, filter);
  }

  // Puts the path on the entry just outside the run of entries cmp finds
  // equal, before it (backward) or after it, or at that end of the index:
  // a descent to the run's edge, whatever the run's length.
  template <class Cmp>
  void PlaceBesideRun(TqrStaticKeyBstarTreeIndexPath& path, const Cmp& cmp, bool backward) {
    // Equal entries count as lying beyond the key on the run's far side.
    const auto edge = [&](const uint8_t* entry) {
      const int c = cmp(entry);
      return c != 0 ? c : (backward ? -1 : 1);
    };
    LeafView v;
    uint32_t pos;
    bool found;
    Descend(edge, v, pos, found);
    const uint32_t n = Count(v.Page);
    if (backward && pos > 0) return Load(path, v, v.Begin() + pos - 1);
    if (!backward && pos < n) return Load(path, v, v.Begin() + pos);
    // The entry beside the run is in the neighbouring leaf, if any.
    Load(path, v, backward ? v.Begin() : v.End() - 1);
    path.Position = backward ? P::ippOnCrackBefore : P::ippOnCrackAfter;
    v.Pin.Release();
    (void)Step(path, nullptr, !backward);
  }

  TqrStaticKeyBstarTreeIndexEngine& e_;
  const TqrBstarTreeGeometry& g_;
  TqrBaseTransaction* t_;
  TqrBlockAccess& access_;
  int32_t partial_, fields_;
  const uint8_t* wholeKey_ = nullptr;
  int64_t wholeRef_ = 0;
  qrOwned<TqrBaseIndexHeaderAccess> header_;
  int32_t root_ = -1;
  int64_t walkLimit_ = 0;
  bool keepLeaf_ = false;
  bool shared_ = false, fill_ = false;
  std::vector<uint8_t> leafCopy_;
  uint32_t leafCopyBlock_ = kNoBlock;
  TqrIndexCopyKey leafKey_;
};

// ---- searches ----------------------------------------------------------------------

bool TqrStaticKeyBstarTreeIndexEngine::FindKey(TqrBaseTransaction* t, const uint8_t* key,
                                               TqrBaseFilterEngine* keyFilter, TqrSearchKeyAction action,
                                               TqrStaticKeyBstarTreeIndexPath& path, int64_t refNr, int32_t fieldCount,
                                               int32_t partialLength) {
  QR_CHECK(path.IndexEngine == this, kNavigationModule);
  // Taken before any page is read: a change racing the search makes it stale.
  const TqrIndexCopyKey before = qrIndexCopyKey(t, *BlockAccess(), qrIndexPageWrites(*BlockAccess()->File));
  Navigator nav(*this, t, partialLength, fieldCount);
  if (nav.Empty()) {
    if (IsGreaterAction(action)) return path.SetToEof(), true;
    if (IsSmallerAction(action)) return path.SetToBof(), true;
    return false;
  }
  const bool useRef = byRef_ && refNr != 0 && fieldCount == 0 && partialLength == 0;
  TqrBaseKeyEngine& keys = KeyEngine();
  auto cmpEntry = [&](const uint8_t* entry) {
    if (useRef) return CompareEntry(key, refNr, entry, true);
    return fieldCount == 0 && partialLength == 0 ? CompareKeyOf(key, entry)
                                                 : CompareKeyPart(key, entry, fieldCount, partialLength);
  };
  auto cmpPath = [&]() {
    const int c =
        useRef ? keys.CompareKeys(key, path.Key, 0, 0) : CompareKeyPart(key, path.Key, fieldCount, partialLength);
    return c != 0 || !useRef ? c : Three(refNr, path.RefNr);
  };
  path.Clear();
  LeafView leaf;
  uint32_t pos;
  bool found;
  // cmpEntry is the engine's entry comparison when it uses the reference,
  // or compares whole keys of entries without one.
  if (useRef || (!byRef_ && fieldCount == 0 && partialLength == 0)) nav.NextDescentByWholeKey(key, useRef ? refNr : 0);
  nav.Descend(cmpEntry, leaf, pos, found);
  if (found) {
    nav.Load(path, leaf, leaf.Begin() + pos);
    leaf.Pin.Release();
    const bool any = action == A::skaAnyEqual || action == A::skaAnyGreaterEqual || action == A::skaAnySmallerEqual;
    const bool leaveRun = action == A::skaGreater || action == A::skaSmaller || (AllowsDuplicates() && !useRef) ||
                          fieldCount != 0 || partialLength != 0;
    if (!any && leaveRun) {
      // The descent stops at the first entry of the run within its leaf.
      // Not the leaf's first entry: the entry before it is below the key,
      // so the run starts here and no step back is needed to find that out
      // (the common seek of a master's details by a key prefix).
      if ((action == A::skaEqualFirst || action == A::skaGreaterEqual) && pos > 0) {
        if (!Accepts(keyFilter, path.Key)) nav.StepForward(path, keyFilter);
        return true;
      }
      const bool backward = action == A::skaEqualFirst || action == A::skaGreaterEqual || action == A::skaSmaller ||
                            action == A::skaAnySmaller;
      // A short run is stepped over; a long one (many details of one
      // master) is left by a second descent, not entry by entry.
      constexpr int kRunSteps = 8;
      int steps = 0;
      while (nav.Step(path, nullptr, !backward) && cmpPath() == 0) {
        if (++steps < kRunSteps) continue;
        nav.PlaceBesideRun(path, cmpEntry, backward);
        break;
      }
      if (action == A::skaEqualFirst || action == A::skaGreaterEqual) nav.StepForward(path, keyFilter);
      if (action == A::skaEqualLast || action == A::skaSmallerEqual) nav.StepBackward(path, keyFilter);
      return true;
    }
    path.Placed = before;
    path.PlacedRef = path.RefNr;
    path.PlacedValid = true;
    return true;
  }
  nav.LoadMiss(path, leaf, pos);
  leaf.Pin.Release();
  if (IsGreaterAction(action)) nav.StepForward(path, keyFilter);
  if (IsSmallerAction(action)) nav.StepBackward(path, keyFilter);
  return !path.IsOnCrack();
}

// Readers on other threads run this at the same time, each with its own
// path and key: it only reads the engine (geometry, integer key layout, the
// root and node copies, which only a holder of the padlock changes) and
// takes pages pinned from the cache, whose own padlock guards it.
TqrStaticKeyBstarTreeIndexEngine::SharedFind TqrStaticKeyBstarTreeIndexEngine::FindKeyShared(
    TqrBaseTransaction* t, const uint8_t* key, TqrStaticKeyBstarTreeIndexPath& path, bool& fill) {
  fill = false;
  // Plain integer keys are built and compared without the key engine's
  // state; a unique index's whole-key search steps over no run.
  if (path.IndexEngine != this || !ServesSharedLookups()) return SharedFind::Declined;
  TqrBlockAccess& access = *BlockAccess();
  const TqrIndexCopyKey before = qrIndexCopyKey(t, access, qrIndexPageWrites(*access.File));
  int32_t root, blockCount;
  TqrIndexCopyKey rootKey;
  if (!CachedRoot(t, root, blockCount, rootKey)) return SharedFind::Declined;
  if (!(qrIndexCopyKey(t, access, qrIndexNodeWrites(*access.File)) == nodeCache_.Key)) return SharedFind::Declined;
  Navigator nav(*this, t, root, blockCount, Navigator::SharedTag{});
  path.Clear();
  if (nav.Empty()) return SharedFind::Missing;
  nav.NextDescentByWholeKey(key, 0);
  LeafView leaf;
  uint32_t pos;
  bool found;
  nav.Descend([&](const uint8_t* entry) { return CompareKeyOf(key, entry); }, leaf, pos, found);
  fill = nav.WantsFill();
  if (found) {
    nav.Load(path, leaf, leaf.Begin() + pos);
    path.Placed = before;
    path.PlacedRef = path.RefNr;
    path.PlacedValid = true;
    return SharedFind::Found;
  }
  nav.LoadMiss(path, leaf, pos);
  return SharedFind::Missing;
}

bool TqrStaticKeyBstarTreeIndexEngine::StepInCopy(TqrBaseTransaction* t, TqrStaticKeyBstarTreeIndexPath& path,
                                                  bool forward) {
  const StepCopy& c = stepCopy_;
  if (c.Block == kNoBlock || c.Block != path.Page || !path.KeyValid || (!path.IsOnKey() && !path.IsOnCrack()))
    return false;
  const uint8_t* page = c.Image.data();
  if (qrGetLE64(page + qrIndexStampOffset) != path.PageStamp || qrGetLE64(page + 8) != path.PageTransaction ||
      !(qrIndexCopyKey(t, *BlockAccess(), qrIndexPageWrites(*BlockAccess()->File)) == c.Key))
    return false;
  const int64_t begin = First(page), end = begin + Count(page);
  if (end <= begin) return false;
  int64_t slot = std::clamp<int64_t>(path.Slot, begin, end - 1);
  if (forward && path.Position != P::ippOnCrackBefore) ++slot;
  if (!forward && path.Position != P::ippOnCrackAfter) --slot;
  if (slot < begin || slot >= end) return false;
  const uint8_t* entry = page + kLeafSlot0 + size_t(slot) * geometry_.LeafEntrySize;
  path.RefNr = EntryRef(entry);
  KeyEngine().CopyKey(entry, path.Key);
  path.KeyValid = true;
  path.Deleted = false;
  path.Position = P::ippOnKey;
  path.Slot = static_cast<uint32_t>(slot);
  path.PlacedValid = false;
  return true;
}

bool TqrStaticKeyBstarTreeIndexEngine::PlaceInCopy(TqrBaseTransaction* t, TqrStaticKeyBstarTreeIndexPath& path) {
  const StepCopy& c = stepCopy_;
  if (path.Page != 0 || c.Block == kNoBlock || !path.KeyValid || path.Deleted || !path.IsOnKey() ||
      !(qrIndexCopyKey(t, *BlockAccess(), qrIndexPageWrites(*BlockAccess()->File)) == c.Key))
    return false;
  const uint8_t* page = c.Image.data();
  const uint32_t first = First(page), end = first + Count(page);
  // The leaf as the transaction sees it now holds the path's key with its
  // reference: that entry is the path's, wherever the path last was.
  const auto holds = [&](uint32_t s) {
    const uint8_t* entry = page + kLeafSlot0 + size_t{s} * geometry_.LeafEntrySize;
    return EntryRef(entry) == path.RefNr && CompareKeyOf(path.Key, entry) == 0;
  };
  // Without a page the slot is a guess (where a walk in record order
  // expects the entry): tried before a search.
  uint32_t slot = path.Slot;
  if (slot < first || slot >= end || !holds(slot)) {
    bool found;
    slot = first + SearchLeaf(page, path.Key, path.RefNr, found);
    if (!found || !holds(slot)) return false;
  }
  path.Page = c.Block;
  path.Slot = slot;
  path.PageStamp = qrGetLE64(page + qrIndexStampOffset);
  path.PageTransaction = qrGetLE64(page + 8);
  path.PlacedValid = false;
  return true;
}

bool TqrStaticKeyBstarTreeIndexEngine::StepOntoPlaced(TqrBaseTransaction* t, TqrStaticKeyBstarTreeIndexPath& path,
                                                      bool forward) {
  if (!path.PlacedValid || !path.KeyValid || path.Deleted || path.RefNr != path.PlacedRef ||
      path.Position != (forward ? P::ippOnCrackBefore : P::ippOnCrackAfter) ||
      !(qrIndexCopyKey(t, *BlockAccess(), qrIndexPageWrites(*BlockAccess()->File)) == path.Placed))
    return false;
  path.Position = P::ippOnKey;
  return true;
}

bool TqrStaticKeyBstarTreeIndexEngine::Next(TqrBaseTransaction* t, TqrStaticKeyBstarTreeIndexPath& path,
                                            TqrBaseFilterEngine* keyFilter) {
  QR_CHECK(path.IndexEngine == this, kNavigationModule);
  if (path.IsEof()) return false;
  if (path.Page == 0) (void)PlaceInCopy(t, path);
  if ((!keyFilter || !keyFilter->GetActive()) && (StepOntoPlaced(t, path, true) || StepInCopy(t, path, true)))
    return true;
  Navigator nav(*this, t);
  nav.TakeStepCopy(stepCopy_);
  bool accepted = false;
  if (path.Position == P::ippUnknown) {
    path.SetToBof();
  } else if (!path.IsBof() && !nav.CopyIsCurrent(path)) {
    if (nav.StepInLeaf(path, keyFilter, true, accepted) && accepted) {
      nav.GiveStepCopy(stepCopy_);
      return true;
    }
    RefreshPath(t, path);
  }
  const bool r = nav.StepForward(path, keyFilter);
  nav.GiveStepCopy(stepCopy_);
  return r;
}

bool TqrStaticKeyBstarTreeIndexEngine::Prior(TqrBaseTransaction* t, TqrStaticKeyBstarTreeIndexPath& path,
                                             TqrBaseFilterEngine* keyFilter) {
  QR_CHECK(path.IndexEngine == this, kNavigationModule);
  if (path.IsBof()) return false;
  if (path.Page == 0) (void)PlaceInCopy(t, path);
  if ((!keyFilter || !keyFilter->GetActive()) && (StepOntoPlaced(t, path, false) || StepInCopy(t, path, false)))
    return true;
  Navigator nav(*this, t);
  nav.TakeStepCopy(stepCopy_);
  bool accepted = false;
  if (path.Position == P::ippUnknown) {
    path.SetToEof();
  } else if (!path.IsEof() && !nav.CopyIsCurrent(path)) {
    if (nav.StepInLeaf(path, keyFilter, false, accepted) && accepted) {
      nav.GiveStepCopy(stepCopy_);
      return true;
    }
    RefreshPath(t, path);
  }
  const bool r = nav.StepBackward(path, keyFilter);
  nav.GiveStepCopy(stepCopy_);
  return r;
}

int32_t TqrStaticKeyBstarTreeIndexEngine::GetKeyCount(TqrBaseTransaction* t) {
  return CreateHeaderAccess(t, false, false)->GetKeyCount();
}

void TqrStaticKeyBstarTreeIndexEngine::RefreshPath(TqrBaseTransaction* t, TqrStaticKeyBstarTreeIndexPath& path) {
  QR_CHECK(path.IndexEngine == this, kNavigationModule);
  if (!path.IsOnKey() && !path.IsOnCrack()) return;
  if (!path.KeyValid) return path.Clear();
  const P kind = path.Position;
  TqrBlockAccess& access = *BlockAccess();
  const uint32_t les = geometry_.LeafEntrySize;
  // Fast check: the path's leaf unchanged, or changed in a way its own
  // window still answers.
  try {
    if (path.Page != 0 && access.IsValidBlock(path.Page, t)) {
      PinnedBlock pin = access.GetBlock(t, path.Page, 0, false);
      const uint8_t* page = pin.Image();
      const uint32_t f = First(page), n = Count(page);
      if (qrGetLE32(page) == qrIndexBlockSignature && page[qrIndexTypeOffset] == qrIndexPageLeaf &&
          page[qrIndexNumberOffset] == static_cast<uint8_t>(IndexNumber()) && f + n <= geometry_.LeafCapacity &&
          n > 0) {
        const uint64_t stamp = qrGetLE64(page + qrIndexStampOffset), txn = qrGetLE64(page + 8);
        if (stamp == path.PageStamp && txn == path.PageTransaction) return;
        if ((stamp >> 32) == (path.PageStamp >> 32) && stamp > path.PageStamp) {
          bool found;
          const uint32_t pos = SearchLeaf(page, path.Key, path.RefNr, found);
          if (found && !byRef_ && EntryRef(page + kLeafSlot0 + size_t{f + pos} * les) != path.RefNr) found = false;
          if (found || (pos > 0 && pos < n)) {
            path.Slot = f + pos;
            path.PageStamp = stamp;
            path.PageTransaction = txn;
            if (found) {
              path.Deleted = false;
            } else {
              path.Deleted = true;
              if (kind == P::ippOnCrackAfter)
                path.Slot -= 1;
              else
                path.Position = P::ippOnCrackBefore;
            }
            return;
          }
        }
      }
    }
  } catch (const EqrBaseException&) {
    // A page that is no longer the path's: search from the root.
  }
  Navigator nav(*this, t);
  if (nav.Empty()) return path.SetToBof();
  auto cmp = [&](const uint8_t* entry) { return CompareEntry(path.Key, path.RefNr, entry, byRef_); };
  LeafView leaf;
  uint32_t pos;
  bool found;
  nav.Descend(cmp, leaf, pos, found);
  if (found && !byRef_ && EntryRef(nav.Entry(leaf, leaf.Begin() + pos)) != path.RefNr) found = false;
  if (found) {
    nav.Load(path, leaf, leaf.Begin() + pos);
    path.Position = kind;
    return;
  }
  // The entry went: the crack where it was, on the side the path was.
  const int64_t refNr = path.RefNr;
  TqrStaticKeyBstarTreeIndexPath& p = path;
  if (kind == P::ippOnCrackAfter) {
    if (pos > 0) {
      Navigator::Place(p, leaf, leaf.Begin() + pos - 1);
    } else {
      const uint32_t prev = PrevLink(leaf.Page);
      if (prev == kNoBlock) return path.SetToBof();
      nav.LoadLeaf(leaf, prev);
      Navigator::Place(p, leaf, leaf.End() - 1);
    }
    path.Position = P::ippOnCrackAfter;
  } else {
    if (pos < Count(leaf.Page)) {
      Navigator::Place(p, leaf, leaf.Begin() + pos);
    } else {
      const uint32_t next = NextLink(leaf.Page);
      if (next == kNoBlock) return path.SetToEof();
      nav.LoadLeaf(leaf, next);
      Navigator::Place(p, leaf, leaf.Begin());
    }
    path.Position = P::ippOnCrackBefore;
  }
  path.RefNr = refNr;
  path.Deleted = true;
}

// ---- ranges ------------------------------------------------------------------------

// Puts tmp on the range's first entry (forward) or last entry (backward),
// unfiltered; false when there is none.
static bool RangeEdge(TqrStaticKeyBstarTreeIndexEngine& e, TqrBaseTransaction* t, TqrStaticKeyBstarTreeIndexPath& tmp,
                      const TqrRangeBound* lower, const TqrRangeBound* upper, bool forward) {
  const TqrRangeBound* bound = forward ? lower : upper;
  if (bound && bound->Present) {
    const A action = forward ? (bound->Exclusive ? A::skaGreater : A::skaGreaterEqual)
                             : (bound->Exclusive ? A::skaSmaller : A::skaSmallerEqual);
    if (!e.FindKey(t, bound->Key, nullptr, action, tmp, 0, bound->FieldCount, bound->PartialLength)) return false;
  } else {
    if (forward)
      tmp.SetToBof();
    else
      tmp.SetToEof();
  }
  if (!tmp.IsOnKey()) {
    if (forward ? !e.Next(t, tmp, nullptr) : !e.Prior(t, tmp, nullptr)) return false;
  }
  return tmp.IsOnKey();
}

// Whether key lies beyond the bound on its outer side.
bool TqrStaticKeyBstarTreeIndexEngine::BeyondBound(const uint8_t* key, const TqrRangeBound* bound, bool isLower) {
  if (!bound || !bound->Present) return false;
  // Every step of a range walk asks: a whole key compares in place.
  const int c = bound->FieldCount == 0 && bound->PartialLength == 0
                    ? CompareKeyOf(key, bound->Key)
                    : CompareKeyPart(key, bound->Key, bound->FieldCount, bound->PartialLength);
  return isLower ? (c < 0 || (c == 0 && bound->Exclusive)) : (c > 0 || (c == 0 && bound->Exclusive));
}

void TqrStaticKeyBstarTreeIndexEngine::Iterate(TqrBaseTransaction* t, TqrStaticKeyBstarTreeIndexPath& path,
                                               TqrBaseFilterEngine* keyFilter, const TqrRangeBound* upper,
                                               const TqrRangeBound* lower, const KeyRoutine& routine) {
  QR_CHECK(path.IndexEngine == this, kNavigationModule);
  Navigator nav(*this, t);
  nav.KeepLeafCopies();
  if (!RangeEdge(*this, t, path, lower, upper, true)) return path.SetToEof();
  for (bool on = true; on; on = nav.StepForward(path, nullptr)) {
    if (BeyondBound(path.Key, upper, false)) break;
    if (Accepts(keyFilter, path.Key) && routine && routine(path.Key, path.RefNr) == 2) break;
  }
  path.SetToEof();
}

void TqrStaticKeyBstarTreeIndexEngine::IterateBackward(TqrBaseTransaction* t, TqrStaticKeyBstarTreeIndexPath& path,
                                                       TqrBaseFilterEngine* keyFilter, const TqrRangeBound* upper,
                                                       const TqrRangeBound* lower, const KeyRoutine& routine) {
  QR_CHECK(path.IndexEngine == this, kNavigationModule);
  Navigator nav(*this, t);
  nav.KeepLeafCopies();
  if (!RangeEdge(*this, t, path, lower, upper, false)) return path.SetToBof();
  for (bool on = true; on; on = nav.StepBackward(path, nullptr)) {
    if (BeyondBound(path.Key, lower, true)) break;
    if (Accepts(keyFilter, path.Key) && routine && routine(path.Key, path.RefNr) == 2) break;
  }
  path.SetToBof();
}

int32_t TqrStaticKeyBstarTreeIndexEngine::GetRecNo(TqrBaseTransaction* t, TqrStaticKeyBstarTreeIndexPath& path,
                                                   bool fromEnd, int64_t& number, TqrBaseFilterEngine* keyFilter,
                                                   const TqrRangeBound* upper, const TqrRangeBound* lower) {
  QR_CHECK(path.IndexEngine == this, kNavigationModule);
  number = 0;
  RefreshPath(t, path);
  if (int32_t r = path.CheckPosition()) return r;
  if (!path.KeyValid) return qrErrNoCurrentRecord;
  if (BeyondBound(path.Key, lower, true)) return qrErrBeginningOfTable;
  if (BeyondBound(path.Key, upper, false)) return qrErrEndOfTable;
  qrOwned<TqrStaticKeyBstarTreeIndexPath> tmp = CreateIndexPath();
  const bool forward = !fromEnd;
  if (!RangeEdge(*this, t, *tmp, lower, upper, forward)) return forward ? qrErrEndOfTable : qrErrBeginningOfTable;
  Navigator nav(*this, t);
  const bool filtered = keyFilter && keyFilter->GetActive();
  if (!filtered) {
    // Whole leaves at a time, from the start entry to the path's.
    LeafView v;
    nav.LoadLeaf(v, tmp->Page);
    int64_t slot = tmp->Slot;
    for (;;) {
      if (v.Block == path.Page) {
        const int64_t d = forward ? int64_t{path.Slot} - slot : slot - int64_t{path.Slot};
        if (d < 0) return forward ? qrErrBeginningOfTable : qrErrEndOfTable;
        number += d + 1;
        return 0;
      }
      number += forward ? int64_t{v.End()} - slot : slot - int64_t{v.Begin()} + 1;
      const uint32_t link = forward ? NextLink(v.Page) : PrevLink(v.Page);
      if (link == kNoBlock) return forward ? qrErrEndOfTable : qrErrBeginningOfTable;
      nav.CountWalk();
      nav.LoadLeaf(v, link);
      slot = forward ? v.Begin() : v.End() - 1;
    }
  }
  for (bool on = true; on; on = nav.Step(*tmp, nullptr, forward)) {
    if (Accepts(keyFilter, tmp->Key)) ++number;
    if (tmp->Page == path.Page && tmp->Slot == path.Slot)
      return Accepts(keyFilter, tmp->Key) ? 0 : qrErrNoCurrentRecord;
  }
  return forward ? qrErrEndOfTable : qrErrBeginningOfTable;
}

int32_t TqrStaticKeyBstarTreeIndexEngine::SetRecNo(TqrBaseTransaction* t, int64_t number, bool fromEnd,
                                                   TqrBaseFilterEngine* keyFilter, const TqrRangeBound* upper,
                                                   const TqrRangeBound* lower, TqrStaticKeyBstarTreeIndexPath& path) {
  QR_CHECK(path.IndexEngine == this, kNavigationModule);
  const bool forward = !fromEnd;
  auto past = [&]() {
    if (forward)
      path.SetToEof();
    else
      path.SetToBof();
    return forward ? qrErrEndOfTable : qrErrBeginningOfTable;
  };
  if (number <= 0) {
    if (forward)
      path.SetToBof();
    else
      path.SetToEof();
    return forward ? qrErrBeginningOfTable : qrErrEndOfTable;
  }
  Navigator nav(*this, t);
  if (nav.Empty()) return past();
  // The range's far entry stops the walk.
  qrOwned<TqrStaticKeyBstarTreeIndexPath> stop = CreateIndexPath();
  if (!RangeEdge(*this, t, *stop, lower, upper, !forward)) return past();
  if (!RangeEdge(*this, t, path, lower, upper, forward)) return past();
  // An empty range: the start lies beyond the stop.
  int c = KeyEngine().CompareKey(path.Key, stop->Key);
  if (c == 0) c = Three(path.RefNr, stop->RefNr);
  if (forward ? c > 0 : c < 0) return past();
  const bool filtered = keyFilter && keyFilter->GetActive();
  if (!filtered) {
    LeafView v;
    nav.LoadLeaf(v, path.Page);
    int64_t slot = path.Slot;
    for (;;) {
      const bool stopHere = v.Block == stop->Page;
      const int64_t end = forward ? (stopHere ? int64_t{stop->Slot} + 1 : int64_t{v.End()})
                                  : (stopHere ? int64_t{stop->Slot} - 1 : int64_t{v.Begin()} - 1);
      const int64_t avail = forward ? end - slot : slot - end;
      if (number <= avail) {
        nav.Load(path, v, static_cast<uint32_t>(forward ? slot + number - 1 : slot - number + 1));
        return path.CheckPosition();
      }
      number -= std::max<int64_t>(avail, 0);
      if (stopHere) return past();
      const uint32_t link = forward ? NextLink(v.Page) : PrevLink(v.Page);
      if (link == kNoBlock) return past();
      nav.CountWalk();
      nav.LoadLeaf(v, link);
      slot = forward ? v.Begin() : v.End() - 1;
    }
  }
  for (bool on = true; on; on = nav.Step(path, nullptr, forward)) {
    if (Accepts(keyFilter, path.Key) && --number == 0) return path.CheckPosition();
    if (path.Page == stop->Page && path.Slot == stop->Slot) break;
  }
  return past();
}

// ---- estimates -----------------------------------------------------------------------

int32_t TqrStaticKeyBstarTreeIndexEngine::EstimateKeyCount(TqrBaseTransaction* t, const TqrRangeBound* lower,
                                                           bool reverse, int64_t& count, const TqrRangeBound* upper) {
  if (reverse) std::swap(lower, upper);
  count = 0;
  qrOwned<TqrStaticKeyBstarTreeIndexPath> s = CreateIndexPath(), r = CreateIndexPath();
  if (!RangeEdge(*this, t, *s, lower, upper, true)) return 0;
  if (!RangeEdge(*this, t, *r, lower, upper, false)) return 0;
  if (s->Page == r->Page) {
    if (r->Slot >= s->Slot) count = int64_t{r->Slot} - s->Slot + 1;
    return 0;
  }
  int c = KeyEngine().CompareKey(s->Key, r->Key);
  if (c == 0 && byRef_) c = Three(s->RefNr, r->RefNr);
  if (c > 0) return 0;
  // Both ends located again from the root, level by level.
  Navigator nav(*this, t);
  LevelRecord ls[32], lr[32];
  int hs = 0, hr = 0;
  LeafView leaf;
  uint32_t pos;
  bool found;
  nav.Descend([&](const uint8_t* e) { return CompareEntry(s->Key, s->RefNr, e, byRef_); }, leaf, pos, found, ls, &hs);
  nav.Descend([&](const uint8_t* e) { return CompareEntry(r->Key, r->RefNr, e, byRef_); }, leaf, pos, found, lr, &hr);
  leaf.Pin.Release();
  const double entries = std::max(nav.Header().GetKeyCount(), 0);
  const double blocks = std::max(nav.Header().GetBlockCount(), 1);
  if (hs != hr || hs >= 32 || entries <= 0) {
    count = 1;
    return 0;
  }
  const int h = hs;
  // Pages at depth j >= 1 taken as a * phi^(j - 1) with a the root's
  // children: phi solved from the page count by bisection.
  const double a = ls[0].Count + 1.0;
  double phi = 1;
  if (h >= 2) {
    double lo = 1, hi = geometry_.NodeCapacity + 1.0;
    for (int round = 0; round < 60; ++round) {
      const double mid = (lo + hi) / 2;
      double pages = 1, level = a;
      for (int j = 1; j <= h; ++j, level *= mid) pages += level;
      (pages < blocks ? lo : hi) = mid;
    }
    phi = (lo + hi) / 2;
  }
  // Entries between and outside the two ends, weighting each child of a
  // node by the entries its subtree is expected to hold.  The ends share
  // the pages above the level where their positions first differ.
  bool same[33];
  same[0] = true;
  for (int i = 0; i < h; ++i) same[i + 1] = same[i] && ls[i].Pos == lr[i].Pos;
  double between = 0, outside = 0;
  {
    const LevelRecord& S = ls[h];
    const LevelRecord& R = lr[h];
    between += same[h] ? double(R.Pos) - S.Pos + 1 : (S.First + S.Count - S.Pos) + (R.Pos - R.First + 1.0);
    outside += (double(S.Pos) - S.First) + (R.First + R.Count - R.Pos - 1.0);
  }
  for (int i = h - 1; i >= 0; --i) {
    const LevelRecord& S = ls[i];
    const LevelRecord& R = lr[i];
    const double weight = entries / (a * std::pow(phi, i));
    if (!same[i])
      between += weight * ((double(S.Count) - S.Pos) + R.Pos);
    else if (S.Pos < R.Pos)
      between += weight * (double(R.Pos) - S.Pos - 1);
    outside += weight * (double(S.Pos) + R.Count - R.Pos);
  }
  const double total = between + outside;
  const double estimate = total > 0 ? std::round(between * entries / total) : 1;
  count = static_cast<int64_t>(std::clamp(estimate, 1.0, entries));
  return 0;
}

}  // namespace qr
