// The table cursor's navigation: choosing an index, positioning by key,
// bookmark, other cursor and filter, key ranges and comparisons, record
// numbers, counts, duplicates and record iteration.
#include "foundation/qrllErrors.h"
#include "foundation/sync_point.h"
#include "server/cursor/cursor_scopes.h"
#include "server/cursor/server_cursor.h"
#include "server/server_folder.h"

namespace qr {
namespace {

// Tells which way a search works. After a backward search InternalSetToKey parks the cursor behind
// the key it found, and at the beginning of the table on a miss; the other actions do the reverse.
bool SearchesBackward(TqrSearchKeyAction a) {
  return a == TqrSearchKeyAction::skaEqualLast || a == TqrSearchKeyAction::skaSmallerEqual ||
         a == TqrSearchKeyAction::skaSmaller;
}

bool IsEqualAction(TqrSearchKeyAction a) {
  return a == TqrSearchKeyAction::skaEqualFirst || a == TqrSearchKeyAction::skaEqualLast;
}

// A key buffer of a key engine, given back on every path.
struct TempKey {
  TqrBaseKeyEngine& keys;
  uint8_t* key;
  // The key engine is kept by reference and must outlive this object, because the buffer goes back
  // to the engine that made it.
  explicit TempKey(TqrBaseKeyEngine& k) : keys(k), key(k.NewKey()) {}
  ~TempKey() { keys.FreeKey(key); }
};

}  // namespace

// --- index -------------------------------------------------------------------------------------------------

int32_t TqrServerTableCursor::InternalSwitchToIndex(const SessionLockHeld& inSession, std::string_view name,
                                                    int32_t number, bool keepPosition) {
  // The new path is built and positioned before the cursor gives up anything of its old index, so
  // a refusal on the way leaves the old index and range in use. From FreeKeyBuffers on, the switch
  // is carried out under the engine padlock.
  try {
    TqrBaseIndicesEngine* indices = DataIndices();
    int32_t target;
    if (indices) {
      // A name wins over the number. Targets run from -1, the records without an index, to the
      // index count minus 1: with three indices -1, 0, 1 and 2 pass, while 3 or -2 gives
      // qrErrNoSuchIndex.
      target = name.empty() ? number : indices->Descriptor().GetIndexNumber(name);
      if (!name.empty() && target < 0) return qrErrNoSuchIndex;
      if (target < -1 || target >= indices->GetIndexCount()) return qrErrNoSuchIndex;
    } else {
      // A table without an indices engine accepts 0 as well as -1, and both end as target -1.
      // InternalGetIndexID answers 0 for such a table, so its answer can be passed back here.
      if (!name.empty() || (number != -1 && number != 0)) return qrErrNoSuchIndex;
      target = -1;
    }
    TqrStaticKeyBstarTreeIndexEngine* index =
        target >= 0 ? dynamic_cast<TqrStaticKeyBstarTreeIndexEngine*>(indices->GetIndexEngine(target)) : nullptr;
    if (target >= 0 && !index) return qrErrNoSuchIndex;
    int64_t ref = 0;
    if (keepPosition) {
      // The record has to be read while the old path is still in place: its contents give the key
      // under the new index, and its reference number tells it from other records with an equal
      // key.
      if (!path_ || InternalRecordGet(inSession, qrltNoLock, oldRecord_.data()) != 0) return qrErrNoCurrentRecord;
      ref = path_->RefNr;
    }
    qrOwned<TqrStaticKeyBstarTreeIndexPath> path =
        index ? index->CreateIndexPath()
              : qrOwned<TqrStaticKeyBstarTreeIndexPath>(qr::create<TqrStaticKeyBstarTreeIndexPath>());
    if (!index) path->Create(nullptr);
    path->SetToBof();
    if (keepPosition) {
      if (index) {
        // Transaction locks come before the padlock, as elsewhere in this file. Turned round, a
        // thread could wait for a transaction while holding the padlock that other users of the
        // table need.
        TransLockScope scope(*this);
        if (int32_t r = scope.Acquire()) return r;
        PadlockGuard g(table_->EnginePadlock());
        path->SetToRecord(oldRecord_.data(), ref);
        if (!path->KeyValid) return qrErrNoCurrentRecord;
        index->RefreshPath(StorageTransaction(), *path);
        if (int32_t r = path->CheckPosition()) return r;
      } else {
        path->Clear();
        path->RefNr = ref;
        path->Position = TqrIndexPathPosition::ippOnKey;
      }
    }
    // Key filters read the keys of the index they were made for.
    if (keyFilter_) (void)keyFilter_->Deactivate(0);
    PadlockGuard g(table_->EnginePadlock());
    // The buffers were made by the old index's key engine, so they go while index_ still names
    // that index. The new engine makes its own below, as key layouts can differ from index to
    // index.
    FreeKeyBuffers();
    index_ = index;
    NoteIndexOrder();
    indexNumber_ = target;
    sparePath_.reset();
    path_ = std::move(path);
    if (index) {
      TqrBaseKeyEngine& keys = index->KeyEngine();
      searchKey_ = keys.NewKey();
      start_.Key = keys.NewKey();
      end_.Key = keys.NewKey();
    }
    // The old bounds were keys in the buffers just given back, so a range must be set again after
    // each switch, even one to the same index.
    start_.Present = end_.Present = false;
    return 0;
  } catch (...) {
    return HandleCurrentException();
  }
}

int32_t TqrServerTableCursor::InternalGetIndexID(const SessionLockHeld& inSession, int32_t& number) {
  number = index_ ? index_->IndexNumber() : -1;
  if (!index_ && !DataIndices()) number = 0;
  return 0;
}

// Raises instead of returning a code, since its result is a pointer; the public operations reach
// it inside Wrap, which turns the exception into a code.
IqrFieldsSource* TqrServerTableCursor::GetKeyFieldsSource() {
  if (!index_) throw EqrServerException(qrErrNoAssociatedIndex);
  return &index_->KeyEngine();
}

// --- bookmarks and other cursors --------------------------------------------------------------------------

int32_t TqrServerTableCursor::GetBookmarkSize() { return path_->GetBookmarkSize(); }

int32_t TqrServerTableCursor::InternalGetBookmark(const SessionLockHeld& inSession, uint8_t* bookmark, int32_t size) {
  if (!bookmark) return qrErrInvalidParameter;
  return path_->GetBookmark(bookmark, size);
}

int32_t TqrServerTableCursor::InternalCompareBookmarks(const SessionLockHeld& inSession, const uint8_t* b1,
                                                       const uint8_t* b2, int8_t& answer) {
  answer = 0;
  if (!b1 || !b2) return qrErrInvalidParameter;
  int result = 0;
  const int32_t r = path_->BookmarkHandler->CompareBookmarks(b1, b2, GetBookmarkSize(), result);
  // Reduced to the sign before narrowing: a result of 256 cast straight to int8_t would become 0
  // and read as equal.
  answer = static_cast<int8_t>(result < 0 ? -1 : result > 0 ? 1 : 0);
  return r;
}

int32_t TqrServerTableCursor::InternalSetToBookmark(const SessionLockHeld& inSession, const uint8_t* bookmark,
                                                    int32_t size) {
  if (!bookmark) return qrErrInvalidParameter;
  if (int32_t r = path_->SetToBookmark(bookmark, size)) return r;
  // The range may have changed since the bookmark was taken, so the new position is fitted to it
  // after the path has moved.
  ApplyRangeToPath();
  return 0;
}

int32_t TqrServerTableCursor::InternalGetBookmarkKey(const SessionLockHeld& inSession, const uint8_t* bookmark,
                                                     int32_t fieldNumber, Variant& value) {
  if (!bookmark) return qrErrInvalidParameter;
  std::vector<Variant> values;
  if (int32_t r = path_->BookmarkHandler->GetBookmarkKey(bookmark, GetBookmarkSize(), values)) return r;
  if (fieldNumber < 0 || static_cast<size_t>(fieldNumber) >= values.size()) return qrErrInvalidDescriptorNumber;
  value = values[static_cast<size_t>(fieldNumber)];
  return 0;
}

// Both cursors must stand on the same table object and belong to one session: inSession proves the
// lock of that session and is also used below to read through the other cursor.
int32_t TqrServerTableCursor::InternalSetToCursor(const SessionLockHeld& inSession, TqrAbstractCursor* other) {
  auto* o = dynamic_cast<TqrServerTableCursor*>(other);
  if (!o) return qrErrInvalidHandle;
  if (o->table_ != table_) return qrErrCursorOfOtherTable;
  if (o->Database()->GetSession() != Database()->GetSession()) return qrErrDifferentSessions;
  // Under the same index the path is copied whole, without reading a record. Under another one the
  // other cursor must be on a record it can read, because the key for this cursor's index is made
  // from that record.
  if (o->index_ == index_) {
    PadlockGuard g(table_->EnginePadlock());
    path_->Assign(*o->path_);
  } else {
    if (int32_t r = o->InternalRecordGet(inSession, qrltNoLock, oldRecord_.data())) return r;
    PadlockGuard g(table_->EnginePadlock());
    SetPathToRecord(oldRecord_.data(), o->path_->RefNr);
  }
  ApplyRangeToPath();
  return 0;
}

// --- keys ----------------------------------------------------------------------------------------------------

// Every field of a unique key is the whole key: that search compares in
// place and walks no run of equal keys (a point lookup's main cost). 0 asks
// for that; any other search keeps its field count.
int32_t TqrServerTableCursor::WholeKeyFieldCount(int32_t fieldCount, int32_t partialLength) {
  const int32_t keyFields = index_->KeyEngine().GetFieldCount();
  // With a unique key of two fields, a field count of 2 or 3 gives 0, while 1 stays 1 and may
  // match a run of keys. A partial length above 0 also keeps the count, and an index marked
  // UniqueIgnoringNulls is treated like one with duplicates.
  if (!index_->AllowsDuplicates() && !index_->UniqueIgnoringNulls() && partialLength == 0 && keyFields > 0 &&
      fieldCount >= keyFields)
    return 0;
  return fieldCount;
}

int32_t TqrServerTableCursor::InternalSetToKey(const SessionLockHeld& inSession, TqrSearchKeyAction action,
                                               const uint8_t* keyOrRecord, bool isKey, int32_t fieldCount,
                                               int32_t partialLength) {
  if (!index_) return qrErrNoAssociatedIndex;
  TransLockScope scope(*this);
  if (int32_t r = scope.Acquire()) return r;
  PadlockGuard g(table_->EnginePadlock());
  if (int32_t r = MakeKey(keyOrRecord, isKey, searchKey_)) return r;
  const bool backward = SearchesBackward(action);
  const bool found = index_->FindKey(StorageTransaction(), searchKey_, KeyFilterActive() ? keyFilter_.get() : nullptr,
                                     action, *path_, 0, WholeKeyFieldCount(fieldCount, partialLength), partialLength);
  if (found && path_->IsOnKey()) {
    // A key outside the range counts as a miss. With a range of 10 to 20, a skaSmallerEqual search
    // for 25 that lands on 22 lies past the range, so the cursor goes to the end of the table and
    // the result is 0; skaEqualFirst for 22 gives qrErrRecordNotFound.
    const int c = CheckRange(path_->Key);
    if (c < 0) path_->SetToBof();
    if (c > 0) path_->SetToEof();
    if (c == 0) {
      // The cursor is left beside the key, not on it: before it after a forward search, so that
      // reading the next record delivers it, and behind it after a backward one, for reading the
      // prior record.
      if (backward) path_->SetToCrackAfter();
      else path_->SetToCrackBefore();
      return 0;
    }
    return IsEqualAction(action) ? qrErrRecordNotFound : 0;
  }
  if (found) return 0;
  if (backward) path_->SetToBof();
  else path_->SetToEof();
  return IsEqualAction(action) ? qrErrRecordNotFound : 0;
}

// Why readers may share the padlock here: everything this touches is the
// cursor's own (its search key, path, hint and the caller's buffer) or only
// read: the key engine builds a key of plain integers from the record alone,
// the index's lookup reads its geometry and its root and node copies
// (FindKeyShared), the record engine keeps no read state
// (ReadsConcurrently), and pages come pinned from the cache, which has its
// own padlock.  Whatever changes those (inserts, deletes, updates, index
// changes, restructures, the copies' refresh) holds the padlock, and Lock
// waits until the shared holders have left; while a thread holds it no
// shared hold is granted.  The transaction's locks were taken before, as on
// the other path.
bool TqrServerTableCursor::SharedKeyRead(TqrBaseTransaction* t, const uint8_t* keyOrRecord, bool isKey,
                                         uint8_t* record, int32_t& r) {
  // The result false means that nothing was answered, and InternalRecordGetForKey does the whole
  // lookup again with the padlock held. With true, r is the final outcome, a failed key build or a
  // missing record included.
  TqrPadlock& engines = table_->EnginePadlock();
  if (!engines.TryLockSharedSpinning()) return false;
  // Gives up the shared hold on each return below. This matters most when the result is false: the
  // caller then asks for the padlock itself, which waits until the shared holders have left, this
  // thread's own hold included.
  struct Leave {
    TqrPadlock& padlock;
    ~Leave() { padlock.UnlockShared(); }
  } leave{engines};
  if (!index_->ServesSharedLookups() || !Data().Records().ReadsConcurrently()) return false;
  if ((r = MakeKey(keyOrRecord, isKey, searchKey_))) return true;
  bool fill = false;
  const auto found = index_->FindKeyShared(t, searchKey_, *path_, fill);
  if (found == TqrStaticKeyBstarTreeIndexEngine::SharedFind::Declined) return false;
  // A set flag sends this cursor's next lookup down the exclusive path, which clears it again. A
  // declined lookup goes there at once and so has nothing to remember.
  keyReadFills_ = fill;
  QR_SYNC_POINT("cursor-shared-key-read");
  if (found == TqrStaticKeyBstarTreeIndexEngine::SharedFind::Found && CheckRange(path_->Key) == 0) {
    r = ReadCurrent(t, record);
  } else {
    r = qrErrRecordNotFound;
    path_->SetToEof();
  }
  return true;
}

int32_t TqrServerTableCursor::InternalRecordGetForKey(const SessionLockHeld& inSession, const uint8_t* keyOrRecord,
                                                      bool isKey, int32_t fieldCount, int32_t partialLength,
                                                      bool firstCall, bool forward, uint8_t* record) {
  if (!index_) return qrErrNoAssociatedIndex;
  // Without a caller's buffer the record is read into oldRecord_ if an active filter has to judge
  // it. With no filter either, the call merely positions the cursor and reports whether the key
  // exists.
  uint8_t* buffer = record ? record : (FilterActive() ? oldRecord_.data() : nullptr);
  TransLockScope scope(*this);
  if (int32_t r = scope.Acquire()) return r;
  int32_t r = 0;
  // The shared path serves the plain point lookup: first call, forward, whole unique key, no
  // filters, a buffer to fill. Other calls may have to step on to further keys. SharedKeyRead
  // stands last, so && runs it after the cheap tests have passed.
  const bool shared = record && firstCall && forward && !FilterActive() && !KeyFilterActive() && !keyReadFills_ &&
                      partialLength == 0 && WholeKeyFieldCount(fieldCount, partialLength) == 0 &&
                      SharedKeyRead(StorageTransaction(), keyOrRecord, isKey, record, r);
  if (shared) {
    if (r != 0) return r;
  } else {
    PadlockGuard g(table_->EnginePadlock());
    keyReadFills_ = false;
    if ((r = MakeKey(keyOrRecord, isKey, searchKey_))) return r;
    TqrBaseTransaction* t = StorageTransaction();
    TqrBaseFilterEngine* keyFilter = KeyFilterActive() ? keyFilter_.get() : nullptr;
    TqrBaseKeyEngine& keys = index_->KeyEngine();
    if (FilterActive()) StartFilterTimer();
    bool first = firstCall;
    for (;;) {
      bool found;
      if (first) {
        using A = TqrSearchKeyAction;
        found = index_->FindKey(t, searchKey_, keyFilter, forward ? A::skaEqualFirst : A::skaEqualLast, *path_, 0,
                                WholeKeyFieldCount(fieldCount, partialLength), partialLength) &&
                path_->IsOnKey() && path_->KeyValid;
        first = false;
      } else {
        // A neighbour counts while it equals the search key in the fields asked for. With a
        // two-field index, a field count of 1 and the key 7, the steps deliver (7, 1) and (7, 4);
        // (8, 2) compares unequal and ends the run.
        found = (forward ? index_->Next(t, *path_, keyFilter) : index_->Prior(t, *path_, keyFilter)) &&
                keys.CompareKeys(searchKey_, path_->Key, fieldCount, partialLength) == 0;
      }
      if (found && CheckRange(path_->Key) != 0) found = false;
      if (found) {
        r = buffer ? ReadCurrent(t, buffer) : 0;
      } else {
        r = qrErrRecordNotFound;
        if (forward) path_->SetToEof();
        else path_->SetToBof();
      }
      // A rejected record leaves r at 0 and the loop steps to the next equal key. The buffer is
      // not null for the filter, since an active one gave it oldRecord_ at least.
      if (r != 0 || !FilterActive() || filter_->MatchRecord(buffer)) break;
      if (FilterTimedOut(r)) break;
    }
  }
  // Both paths have given up the padlock by now, so listeners run without it. The record is
  // already read, and their answer is dropped.
  if (r == 0 && buffer && NoticeHeard()) {
    TqrNotifyArg args[] = {int32_t{qrltNoLock}, static_cast<const void*>(buffer), path_->RefNr};
    (void)Notify(qreaRecordRead, false, args);
  }
  return r;
}

void TqrServerTableCursor::InternalRangeReset(const SessionLockHeld& inSession) {
  start_.Present = end_.Present = false;
}

int32_t TqrServerTableCursor::InternalRangeSet(const SessionLockHeld& inSession, int32_t startFieldCount,
                                               int32_t startPartialLength, bool startIsKey, const uint8_t* start,
                                               bool startInclusive, int32_t endFieldCount, int32_t endPartialLength,
                                               bool endIsKey, const uint8_t* end, bool endInclusive) {
  // The old range is gone from here on, so a failure cannot leave an old bound beside a new one.
  start_.Present = end_.Present = false;
  if (!index_) return qrErrNoAssociatedIndex;
  // Keys are built with the table's key engine, shared by its cursors.
  PadlockGuard g(table_->EnginePadlock());
  if (start) {
    if (int32_t r = MakeKey(start, startIsKey, start_.Key)) return r;
    // Mind the order in Bound: partial length before field count, the reverse of this method's
    // arguments and of TqrRangeBound. Both are int32_t, so a swap would compile.
    start_ = {start_.Key, startPartialLength, startFieldCount, !startInclusive, true};
  }
  if (end) {
    if (int32_t r = MakeKey(end, endIsKey, end_.Key)) {
      start_.Present = false;
      return r;
    }
    end_ = {end_.Key, endPartialLength, endFieldCount, !endInclusive, true};
  }
  path_->SetToBof();
  return 0;
}

int32_t TqrServerTableCursor::InternalCompareKeys(const SessionLockHeld& inSession, const uint8_t* key1, bool key1IsKey,
                                                  const uint8_t* key2, bool key2IsKey, int32_t fieldCount,
                                                  int32_t partialLength, int8_t& answer) {
  answer = 0;
  if (!index_) return qrErrNoAssociatedIndex;
  PadlockGuard g(table_->EnginePadlock());
  TqrBaseKeyEngine& keys = index_->KeyEngine();
  // Two keys of their own leave searchKey_ and the range bounds untouched. Declared after the
  // guard, they are freed before it ends, so the shared key engine is used under the padlock
  // throughout.
  TempKey k1(keys), k2(keys);
  if (int32_t r = MakeKey(key1, key1IsKey, k1.key)) return r;
  if (int32_t r = MakeKey(key2, key2IsKey, k2.key)) return r;
  const int c = keys.CompareKeys(k1.key, k2.key, fieldCount, partialLength);
  answer = static_cast<int8_t>(c < 0 ? -1 : c > 0 ? 1 : 0);
  return 0;
}

// --- filters, record numbers and counts ------------------------------------------------------------------

int32_t TqrServerTableCursor::InternalSetToFilter(const SessionLockHeld& inSession, TqrBaseFilterEngine* recordFilter,
                                                  TqrBaseFilterEngine* keyFilter, bool forward) {
  if (forward) path_->SetToBof();
  else path_->SetToEof();
  for (;;) {
    const int32_t r = GetNextOrPrior(qrltNoLock, oldRecord_.data(), forward);
    if (r == qrErrEndOfTable || r == qrErrBeginningOfTable) return qrErrNoCurrentRecord;
    if (r != 0) return r;
    if (recordFilter && !recordFilter->MatchRecord(oldRecord_.data())) continue;
    // Without a valid key at hand the key filter is passed over, and the record counts as
    // matching.
    if (keyFilter && index_ && path_->KeyValid && !keyFilter->MatchRecord(path_->Key)) continue;
    return 0;
  }
}

// The index counts keys through the key filter only: with a record filter
// active the numbers are counted by walking the records that pass it.
int32_t TqrServerTableCursor::WalkRecNo(int64_t& number, bool fromEnd, bool place) {
  // One walk does two jobs. With place, number is the goal and the cursor stays where the count
  // reaches it. Without, the current record is the goal, and number receives its position. If the
  // passing records have references 4, 9 and 12, record 12 is number 3 from the start and number 1
  // from the end.
  const int64_t wanted = number;
  const int64_t current = place ? 0 : path_->RefNr;
  if (!place) {
    number = 0;
    if (int32_t r = path_->CheckPosition()) return r;
  }
  qrOwned<TqrStaticKeyBstarTreeIndexPath> saved(qr::create<TqrStaticKeyBstarTreeIndexPath>());
  saved->Create(index_);
  saved->Assign(*path_);
  const bool forward = !fromEnd;
  const int32_t atEnd = forward ? qrErrEndOfTable : qrErrBeginningOfTable;
  int64_t count = 0;
  int32_t r = 0;
  try {
    if (forward) path_->SetToBof();
    else path_->SetToEof();
    if (place && wanted <= 0) return fromEnd ? qrErrEndOfTable : qrErrBeginningOfTable;
    const DeadlineScope deadline(*this);
    for (;;) {
      r = GetNextOrPrior(qrltNoLock, oldRecord_.data(), forward);
      if (r != 0) break;
      ++count;
      if (place ? count == wanted : path_->RefNr == current) break;
    }
  } catch (...) {
    r = HandleCurrentException();
  }
  if (place) {
    // Past the last record the cursor stays at that end.
    return r == atEnd ? (fromEnd ? qrErrBeginningOfTable : qrErrEndOfTable) : r;
  }
  // Reached after an exception too, as the handler above made a code of it: asking for a position
  // must not move the cursor.
  path_->Assign(*saved);
  if (r == atEnd) return qrErrNoCurrentRecord;  // the current record does not pass the filters
  if (r == 0) number = count;
  return r;
}

int32_t TqrServerTableCursor::InternalRecNoGet(const SessionLockHeld& inSession, int64_t& number, bool fromEnd) {
  number = 0;
  if (index_ && FilterActive()) return WalkRecNo(number, fromEnd, false);
  PadlockGuard g(table_->EnginePadlock());
  TqrBaseTransaction* t = StorageTransaction();
  if (index_) {
    // A bound that is not present is passed as null. GetRecNo and SetRecNo take the upper bound
    // before the lower one, EstimateKeyCount the lower one first; the pointers have one type, so a
    // mix-up would compile.
    TqrRangeBound lower{start_.Key, start_.FieldCount, start_.PartialLength, start_.Exclusive, start_.Present};
    TqrRangeBound upper{end_.Key, end_.FieldCount, end_.PartialLength, end_.Exclusive, end_.Present};
    return index_->GetRecNo(t, *path_, fromEnd, number, KeyFilterActive() ? keyFilter_.get() : nullptr,
                            upper.Present ? &upper : nullptr, lower.Present ? &lower : nullptr);
  }
  if (int32_t r = path_->CheckPosition()) return r;
  int32_t position = 0;
  const int32_t r = Data().Records().GetRecordPosition(t, FilterActive() ? filter_.get() : nullptr,
                                                                  path_->RefNr, position, fromEnd);
  number = position;
  return r;
}

int32_t TqrServerTableCursor::InternalRecNoSet(const SessionLockHeld& inSession, int64_t number, bool fromEnd) {
  if (index_ && FilterActive()) return WalkRecNo(number, fromEnd, true);
  PadlockGuard g(table_->EnginePadlock());
  TqrBaseTransaction* t = StorageTransaction();
  if (index_) {
    TqrRangeBound lower{start_.Key, start_.FieldCount, start_.PartialLength, start_.Exclusive, start_.Present};
    TqrRangeBound upper{end_.Key, end_.FieldCount, end_.PartialLength, end_.Exclusive, end_.Present};
    return index_->SetRecNo(t, number, fromEnd, KeyFilterActive() ? keyFilter_.get() : nullptr,
                            upper.Present ? &upper : nullptr, lower.Present ? &lower : nullptr, *path_);
  }
  if (number <= 0) {
    path_->SetToBof();
    return qrErrBeginningOfTable;
  }
  // The record engine takes a 32-bit position: 3000000000 is cut to 2147483647, where a bare cast
  // would give a negative number.
  int64_t ref = 0;
  const int32_t r = Data().Records().GetRecordAtPosition(
      t, static_cast<int32_t>(std::min<int64_t>(number, INT32_MAX)), ref, FilterActive() ? filter_.get() : nullptr,
      fromEnd);
  if (r == qrErrEndOfTable || ref == 0) {
    path_->SetToEof();
    return qrErrEndOfTable;
  }
  if (r) return r;
  path_->Clear();
  path_->RefNr = ref;
  path_->Position = TqrIndexPathPosition::ippOnKey;
  return 0;
}

int32_t TqrServerTableCursor::InternalGetRecordCount(const SessionLockHeld& inSession, uint8_t kind, int64_t& count,
                                                     bool estimate) {
  count = 0;
  if (kind > 4) return qrErrOutOfRange;
  if (kind == 0 && !CurrentTransaction()) {
    // Mode 0 ignores filters and ranges.  Outside a transaction it is the
    // count of the committed header image, which a commit swaps under the
    // buffer manager's padlock (and the record engine keeps until the
    // next commit): the read sees the table before or after a commit,
    // never a part of one, so the commit gate adds nothing here.
    PadlockGuard g(table_->EnginePadlock());
    count = FastCount(0, nullptr);
    return 0;
  }
  {
    // This block ends the transaction scope and the padlock before WalkCount below is called.
    TransLockScope scope(*this);
    if (int32_t r = scope.Acquire()) return r;
    PadlockGuard g(table_->EnginePadlock());
    TqrBaseTransaction* t = StorageTransaction();
    if (!CountNeedsWalk(kind)) {
      count = FastCount(kind, t);
      return 0;
    }
    // A range count from the index when an estimate will do (filters are
    // not applied then).
    if (estimate && index_) {
      TqrRangeBound lower{start_.Key, start_.FieldCount, start_.PartialLength, start_.Exclusive, start_.Present};
      TqrRangeBound upper{end_.Key, end_.FieldCount, end_.PartialLength, end_.Exclusive, end_.Present};
      return index_->EstimateKeyCount(t, lower.Present ? &lower : nullptr, false, count,
                                      upper.Present ? &upper : nullptr);
    }
  }
  return WalkCount(kind, count, 1, nullptr);
}

// Goes on from the current position, not from an end, until the callback returns true or the
// records run out. Failures are raised, as there is no result to carry them. The callback runs
// inside the transaction scope.
void TqrServerTableCursor::IterateRecords(uint8_t* record, bool backward, const TqrIterateRecordCallback& onRecord) {
  TransLockScope scope(*this);
  if (int32_t r = scope.Acquire()) throw EqrServerException(r);
  for (;;) {
    const int32_t r = GetNextOrPrior(qrltNoLock, record, !backward);
    if (r == qrErrEndOfTable || r == qrErrBeginningOfTable) return;
    if (r != 0) throw EqrServerException(r);
    if (onRecord(record, path_->RefNr)) return;
  }
}

// --- duplicates and fields ------------------------------------------------------------------------------

int32_t TqrServerTableCursor::InternalDuplicate(const SessionLockHeld& inSession, TqrOpenMode openMode,
                                                TqrAbstractCursor*& cursor, bool keepMode) {
  cursor = nullptr;
  // A read-only cursor passes its restriction on: asked for a writable copy, it opens a read-only
  // one. With keepMode the mode asked for is taken as it stands.
  const TqrOpenMode mode = !keepMode && openMode_ == omReadOnly ? omReadOnly : openMode;
  TqrServerTableCursor* opened = nullptr;
  if (int32_t r = table_->IsTemporary() ? OpenTemporaryCopy(mode, opened)
                                        : qrOpenTableCursor(Database(), TableName(), table_->Password(), mode,
                                                            smShared, GetTimeout(), true, opened))
    return r;
  // The copy goes again on every failure, a raised one included.
  qrOwnedServerObject<TqrServerTableCursor> copy(opened);
  // The copy must be on the same index first: the switch makes its key buffers, and the path and
  // bounds copied below are those of this index. The position comes with the path, so it is not
  // asked for here.
  int32_t r = copy->InternalSwitchToIndex(inSession, {}, index_ ? index_->IndexNumber() : -1, false);
  if (r == 0) {
    PadlockGuard g(table_->EnginePadlock());
    copy->path_->Assign(*path_);
    for (auto [from, to] : {std::pair<Bound*, Bound*>{&start_, &copy->start_}, {&end_, &copy->end_}}) {
      // The key's contents are copied, not the pointer: each cursor gives back its own buffers, so
      // a shared one would be freed twice.
      if (from->Present && index_) index_->KeyEngine().CopyKey(from->Key, to->Key);
      to->PartialLength = from->PartialLength;
      to->FieldCount = from->FieldCount;
      to->Exclusive = from->Exclusive;
      to->Present = from->Present;
    }
    if (filter_) copy->filter_.reset(filter_->Clone(copy.get()));
  }
  if (r != 0) return r;
  cursor = copy.release();
  return 0;
}

void TqrServerTableCursor::SpoilStandbyCursors() {
  PadlockGuard g(table_->CursorPadlock());
  for (TqrServerTableCursor* other : table_->Cursors)
    if (other != this) other->standbySpoilt_ = true;
}

int32_t TqrServerTableCursor::RenameField(int32_t fieldNumber, std::string_view newName) {
  // Only a table nobody else can see may change its layout under a cursor:
  // an unnamed temporary table with this cursor as its only one (beside
  // one the SQL engine keeps to fill the table again, which the rename
  // spoils for that).  Its dictionary is not written back; the file goes
  // with the table.
  if (table_->Scope() != tsTempUnnamed) return qrErrNotSupported;
  try {
    PadlockGuard cursors(table_->CursorPadlock());
    for (TqrServerTableCursor* other : table_->Cursors)
      if (other != this && !other->standby_) return qrErrNotSupported;
    PadlockGuard engines(table_->EnginePadlock());
    TqrServerDataDict& dictionary = Data().Dictionary();
    TqrFieldsDescriptor& fields = *dictionary.GetFieldsDescriptor();
    if (fieldNumber < 0 || fieldNumber >= fields.Count()) return qrErrInvalidDescriptorNumber;
    if (const int32_t at = fields.FieldIndex(newName); at >= 0 && at != fieldNumber) return qrErrNameNotUnique;
    const bool wasReadOnly = dictionary.GetReadOnly();
    // The read-only state is lifted for this one change and put back on both ways out, the
    // exception included.
    dictionary.MakeWritable();
    try {
      fields.GetField(fieldNumber)->SetName(std::string(newName));
    } catch (...) {
      if (wasReadOnly) dictionary.MakeReadOnly();
      throw;
    }
    if (wasReadOnly) dictionary.MakeReadOnly();
    // Marked here directly, as the cursor padlock that SpoilStandbyCursors would take is already
    // held.
    for (TqrServerTableCursor* other : table_->Cursors)
      if (other != this) other->standbySpoilt_ = true;
    return 0;
  } catch (...) {
    return HandleCurrentException();
  }
}

}  // namespace qr
