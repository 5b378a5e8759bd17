// The in-memory engine's cursor: a place in one order of a table (an index
// or the reference numbers) within a key range, the moves, key searches and
// record changes, and the host services the SQL proxies use.
//
// A place is an entry of the order and where the cursor stands to it
// (before it, on it, after it) or an end.  The entry may have left the order
// since (a delete, a changed key): the moves still start from where it
// would sort, so deleting records never shifts a cursor.
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdBookmarkHandling.h"
#include "dictionary/qrsdFilterEngineHub.h"
#include "dictionary/record_revision.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/stream.h"
#include "memory_engine/memory_engine.h"
#include "memory_engine/memory_frame.h"
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace qr::memory_engine {

// An empty table name marks a cursor on a temporary table: OwnTemporary or Duplicate gives it the
// table afterwards, and until then Table() throws.
TqrMemoryCursor::TqrMemoryCursor(TqrMemoryDatabase* database, uint32_t timeout, std::string tableName)
    : TqrAbstractCursor(database, timeout), tableName_(std::move(tableName)) {}

void TqrMemoryCursor::DoAfterConstruction() {
  TqrAbstractCursor::DoAfterConstruction();
  TqrMemoryServerEngine* engine = Database()->Session()->Engine();
  {
    // Sessions of other threads open and close their cursors at the same time.
    std::lock_guard<std::recursive_mutex> guard(engine->Padlock());
    engine->Cursors().insert(this);
  }
  // With a name the table must exist by now, because OpenDefaultIndex goes through Table(), which
  // throws kTableNotFound.
  if (!tableName_.empty()) OpenDefaultIndex();
}

void TqrMemoryCursor::DoDestroy() {
  {
    // A session's teardown frees its cursors outside any operation's frame.
    TqrMemoryServerEngine* engine = Database()->Session()->Engine();
    std::lock_guard<std::recursive_mutex> guard(engine->Padlock());
    engine->Cursors().erase(this);
    // Its table locks go with it (the table may have gone before it).
    try {
      // Kind 2 drops read and write locks alike. This has to come before temporary_ is released,
      // because Table() finds a temporary table through it; when the table is gone Table() throws,
      // and there are no locks left to drop.
      ReleaseTableLocks(2);
    } catch (...) {
    }
  }
  qrFreeAndNil(filter_);
  temporary_.reset();
  TqrAbstractCursor::DoDestroy();
}

// The cursor shares ownership, so the table lives at least as long as its owner, while duplicates
// find it only through sharedTemporary_. The index is chosen here because construction had no
// table to choose from.
void TqrMemoryCursor::OwnTemporary(std::shared_ptr<MemoryTable> table) {
  temporary_ = std::move(table);
  OpenDefaultIndex();
}

// Stores a record under a number the caller gives, without hooks, defaults, auto-increment or
// index entries; the indices do not know the record until they are rebuilt. BLOBs in the record
// must have been made through this cursor. A number already in use is refused and nothing changes.
int32_t TqrMemoryCursor::StoreAsIs(uint64_t refNr, const uint8_t* record) {
  MemoryTable& t = Table();
  if (int32_t r = CheckRecordBlobs(nullptr, record)) return r;
  if (!t.Records.emplace(refNr, std::vector<uint8_t>(record, record + t.RecordLength)).second)
    return qrErrInvalidParameter;
  // Keeps the counter past every stored number, so a later insert cannot collide: storing number 7
  // while the counter is 3 moves it to 8.
  t.NextRefNr = std::max(t.NextRefNr, refNr + 1);
  RecordBlobsStored(record);
  return 0;
}

// Looks the table up anew on each call, so a cursor notices when its table has gone. The reference
// does not keep the table alive and must not be held beyond the current operation.
MemoryTable& TqrMemoryCursor::Table() {
  if (temporary_) return *temporary_;
  if (tableName_.empty()) {
    // A duplicate of a temporary table's cursor: the table went with its owner.
    std::shared_ptr<MemoryTable> t = sharedTemporary_.lock();
    if (!t) throw EqrMemoryEngineException(kTableNotFound);
    return *t;
  }
  MemoryTable* t = Database()->FindTable(tableName_);
  if (!t) throw EqrMemoryEngineException(kTableNotFound);
  return *t;
}

void TqrMemoryCursor::OpenDefaultIndex() {
  MemoryTable& t = Table();
  dictionary_ = t.Dictionary;
  TqrMainIndicesDescriptor* indices = t.Dictionary ? t.Dictionary->GetIndicesDescriptor() : nullptr;
  // Index -1 stands for the order by reference number, used when the table has no dictionary or no
  // indices. With indices, a negative default falls back to index 0.
  index_ = -1;
  if (indices && indices->Count() > 0) index_ = std::max(indices->GetDefaultIndex(), 0);
  ReserveKeys();
}

// Must run after index_ is set, since Order() decides the key length. An order without keys needs
// no room.
void TqrMemoryCursor::ReserveKeys() {
  const MemoryIndex& o = Order();
  const size_t n = o.Keys() ? static_cast<size_t>(o.Keys()->KeyLength()) : 0;
  anchor_.Key.reserve(n);
  placing_.Key.reserve(n);
}

// ---------------------------------------------------------------------------
// Places and moves

TqrMemoryCursor::Iter TqrMemoryCursor::RangeBegin() {
  // The probe is compared directly with the entries, so a bound on only some key fields needs no
  // full entry. An order without keys has no bounds and starts at its first entry.
  MemoryIndex& o = Order();
  if (!hasLow_ || !o.Keys()) return o.Items().begin();
  return o.Items().lower_bound(MemoryIndex::Less::LowProbe{&low_});
}

TqrMemoryCursor::Iter TqrMemoryCursor::RangeEnd() {
  // Answers the place past the last entry in range. With a low bound above the high bound it can
  // come before RangeBegin(), which Step checks for.
  MemoryIndex& o = Order();
  if (!hasHigh_ || !o.Keys()) return o.Items().end();
  return o.Items().upper_bound(MemoryIndex::Less::HighProbe{&high_});
}

// Without filters the record is not even looked up. With them, an entry whose record is missing is
// refused, and the cursor's own filter and the temporary one of SetToFilter must both match.
bool TqrMemoryCursor::Accepts(const MemoryIndexEntry& e) {
  if (!filter_ && !searchFilter_) return true;
  MemoryTable& t = Table();
  auto it = t.Records.find(e.RefNr);
  if (it == t.Records.end()) return false;
  return (!filter_ || filter_->MatchRecord(it->second.data())) &&
         (!searchFilter_ || searchFilter_->MatchRecord(it->second.data()));
}

// Moves to the next accepted entry of the range in the given direction. The start is found by
// searching for where anchor_ sorts, not by a kept iterator, so it works when the entry has left
// the order. anchor_ changes only when an entry is found; otherwise the cursor goes to Eof or Bof.
void TqrMemoryCursor::Step(int step) {
  MemoryIndex::Entries& items = Order().Items();
  auto less = items.key_comp();
  // The range's entries are [first, last).
  Iter first = RangeBegin(), last = RangeEnd();
  // Covers an empty range and crossed bounds, where first does not sort before last; the cursor
  // goes straight to the end it was moving towards.
  if (first == items.end() || (last != items.end() && !less(*first, *last))) {
    where_ = step > 0 ? Where::Eof : Where::Bof;
    return;
  }
  Iter it;
  if (step > 0) {
    switch (where_) {
      case Where::Bof: it = first; break;
      case Where::Eof: return;
      // Before an entry, the entry itself is next, hence lower_bound; on or after it, it is passed
      // over with upper_bound. With 10, 20, 30 and 20 deleted, the cursor stands before 20: next
      // finds 30 and prior finds 10.
      case Where::Before: it = items.lower_bound(anchor_); break;
      default: it = items.upper_bound(anchor_); break;
    }
    // PlaceOn pays no heed to the range, so the anchor can sort below it; the move then begins at
    // the first entry in range.
    if (it != items.end() && less(*it, *first)) it = first;
    // The end is tested by order and not by iterator equality, because a start beyond last would
    // never meet it.
    for (; it != items.end() && (last == items.end() || less(*it, *last)); ++it) {
      if (!Accepts(*it)) continue;
      anchor_ = *it;
      where_ = Where::On;
      return;
    }
    where_ = Where::Eof;
    return;
  }
  switch (where_) {
    case Where::Bof: return;
    case Where::Eof: it = last; break;
    // Here the iterator is one past the first candidate, as the loop steps back before it looks:
    // after an entry, upper_bound makes that entry the candidate, while on or before it
    // lower_bound leaves it out.
    case Where::After: it = items.upper_bound(anchor_); break;
    default: it = items.lower_bound(anchor_); break;
  }
  // A start beyond the range is pulled back to its end, so the first entry looked at is the last
  // one in range.
  if (last != items.end() && (it == items.end() || less(*last, *it))) it = last;
  while (it != items.begin()) {
    --it;
    if (less(*it, *first)) break;
    if (!Accepts(*it)) continue;
    anchor_ = *it;
    where_ = Where::On;
    return;
  }
  where_ = Where::Bof;
}

// With a null record it only tests for a current record, as many callers do. A record deleted
// through another cursor answers qrErrRecordDeleted, whereas the cursor that deleted it stands
// before the gap and answers kNoCurrentRecord. The buffer must hold a whole record and is
// untouched on failure.
int32_t TqrMemoryCursor::ReadCurrent(uint8_t* record) {
  MemoryTable& t = Table();
  switch (where_) {
    case Where::Bof: return kAtBeginning;
    case Where::Eof: return kAtEnd;
    case Where::Before:
    case Where::After: return kNoCurrentRecord;
    case Where::On: break;
  }
  auto it = t.Records.find(anchor_.RefNr);
  if (it == t.Records.end()) return qrErrRecordDeleted;
  if (record) std::memcpy(record, it->second.data(), it->second.size());
  return 0;
}

// Goes to a record by number, whatever the range and filters say, and builds its key for the
// current order. When the number is unknown it answers false and the place is unchanged.
bool TqrMemoryCursor::PlaceOn(uint64_t refNr) {
  MemoryTable& t = Table();
  auto it = t.Records.find(refNr);
  if (it == t.Records.end()) return false;
  // Built aside: a failed key build leaves the place as it was.  Both
  // entries keep their key storage, which ReserveKeys sized when the index
  // was chosen: navigation allocates nothing.
  Order().MakeEntry(it->second.data(), refNr, placing_);
  anchor_.RefNr = placing_.RefNr;
  // Copied, not moved, so that both vectors keep the storage reserved for them.
  anchor_.Key = placing_.Key;
  where_ = Where::On;
  return true;
}

// Reads nothing: the cursor stands before the range, and the next forward step finds the first
// accepted entry.
int32_t TqrMemoryCursor::SetToBegin() {
  return Locked(this, [&] {
    where_ = Where::Bof;
    return 0;
  });
}

// The two cursors may use different indices, so only the record number is taken over and the key
// is built for this cursor's order. A place before or after an entry becomes a place on it, and
// fails with qrErrRecordDeleted when that record is gone. A null cursor counts as one of another
// session.
int32_t TqrMemoryCursor::SetToCursor(TqrAbstractCursor* other) {
  return Locked(this, [&] {
    auto* o = dynamic_cast<TqrMemoryCursor*>(other);
    if (!o || o->GetOwningSession() != GetOwningSession()) return kNotSameSession;
    if (&o->Table() != &Table()) return qrErrCursorOfOtherTable;
    if (o->where_ == Where::Bof || o->where_ == Where::Eof) {
      where_ = o->where_;
      return 0;
    }
    if (!PlaceOn(o->anchor_.RefNr)) return qrErrRecordDeleted;
    return 0;
  });
}

int32_t TqrMemoryCursor::SetToEnd() {
  return Locked(this, [&] {
    where_ = Where::Eof;
    return 0;
  });
}

namespace {

// Offsets inside a bookmark: the position byte and the 64-bit record number, which are all that
// SetToBookmark reads itself after the check.
constexpr size_t kBookmarkPositionAt = 8, kBookmarkRefAt = 12;

}  // namespace

// Bookmarks are the stored tables' bookmarks of the cursor's index: another
// index's (or table's) bookmark is refused as the server engine refuses it.
// The handler is made again only when the index changes, so navigation
// allocates nothing.
TqrBookmarkHandler& TqrMemoryCursor::Bookmarks() {
  MemoryIndex& o = Order();
  // The order by reference number has no key engine, and its bookmarks carry the index number -1.
  const int32_t id = o.Keys() ? index_ : -1;
  // The key engine is compared as well as the number, because after an index is dropped another
  // one can take the same number.
  if (!bookmarks_ || bookmarks_->IndexID() != id || bookmarks_->KeyEngine() != o.Keys())
    bookmarks_.reset(create<TqrBookmarkHandler>(id, o.Keys()));
  return *bookmarks_;
}

// Needs a current record, so a cursor at an end or between records passes on the status of
// ReadCurrent and writes nothing. In the order by reference number the key is null.
int32_t TqrMemoryCursor::WriteBookmark(uint8_t* bookmark, int32_t size) {
  if (int32_t r = ReadCurrent(nullptr)) return r;
  return Bookmarks().WriteBookmark(bookmark, size, TqrIndexPathPosition::ippOnKey, Order().Keys() != nullptr, false,
                                static_cast<int64_t>(anchor_.RefNr), anchor_.Key.empty() ? nullptr : anchor_.Key.data());
}

int32_t TqrMemoryCursor::GetBookmark(const uint8_t*, uint8_t* bookmark) {
  return Locked(this, [&] { return WriteBookmark(bookmark, BookmarkSize()); });
}

int32_t TqrMemoryCursor::CompareBookmarks(const uint8_t* b1, const uint8_t* b2, int32_t size, int8_t& comparison) {
  comparison = 0;
  return Locked(this, [&] {
    int result = 0;
    if (int32_t r = Bookmarks().CompareBookmarks(b1, b2, size, result)) return r;
    // Narrowing the result directly could lose its sign: 256 would turn into 0. Only -1, 0 or 1
    // goes out.
    comparison = static_cast<int8_t>(result < 0 ? -1 : result > 0 ? 1 : 0);
    return 0;
  });
}

// The bookmark is checked before any byte of it is used. The record is then found by its number
// and not by the stored key, so a record whose key changed since is reached at its new place.
int32_t TqrMemoryCursor::SetToBookmark(const uint8_t* bookmark, int32_t size) {
  return Locked(this, [&] {
    if (int32_t r = Bookmarks().CheckBookmark(bookmark, size)) return r;
    switch (static_cast<TqrIndexPathPosition>(bookmark[kBookmarkPositionAt])) {
      case TqrIndexPathPosition::ippBof: where_ = Where::Bof; return 0;
      case TqrIndexPathPosition::ippEof: where_ = Where::Eof; return 0;
      default: break;
    }
    return PlaceOn(qrGetLE64(bookmark + kBookmarkRefAt)) ? 0 : qrErrRecordDeleted;
  });
}

// Counts by walking the range, so the cost grows with it. n ends as the number of accepted entries
// up to and including the anchor: on the second of five entries this is 2, or 5 - 2 + 1 = 4
// counted from the end.
int32_t TqrMemoryCursor::RecNoGet(int64_t& recordNumber, bool fromEnd) {
  recordNumber = 0;
  return Locked(this, [&] {
    int32_t r = ReadCurrent(nullptr);
    if (r != 0) return r;
    int64_t n = 0, total = 0;
    MemoryIndex& o = Order();
    for (Iter it = RangeBegin(), end = RangeEnd(); it != end; ++it) {
      if (!Accepts(*it)) continue;
      ++total;
      if (!o.Items().key_comp()(anchor_, *it)) n = total;
    }
    recordNumber = fromEnd ? total - n + 1 : n;
    return 0;
  });
}

// Numbers start at 1. Out of five entries, record 2 from the end is index 5 - 2 = 3, the fourth. A
// number outside 1 to count moves the cursor to the end it overshoots and answers that end's
// status, with the ends swapped when counting from the end.
int32_t TqrMemoryCursor::RecNoSet(int64_t recordNumber, bool fromEnd) {
  return Locked(this, [&] {
    // Pointers into the order are enough here, since nothing changes the order between collecting
    // and choosing.
    std::vector<const MemoryIndexEntry*> entries;
    for (Iter it = RangeBegin(), end = RangeEnd(); it != end; ++it)
      if (Accepts(*it)) entries.push_back(&*it);
    auto count = static_cast<int64_t>(entries.size());
    if (recordNumber <= 0) {
      where_ = fromEnd ? Where::Eof : Where::Bof;
      return fromEnd ? kAtEnd : kAtBeginning;
    }
    if (recordNumber > count) {
      where_ = fromEnd ? Where::Bof : Where::Eof;
      return fromEnd ? kAtBeginning : kAtEnd;
    }
    anchor_ = *entries[static_cast<size_t>(fromEnd ? count - recordNumber : recordNumber - 1)];
    where_ = Where::On;
    return 0;
  });
}

// A record lock is not kept, but another session's table lock refuses it
// (`qrErrRecordLocked` (10241)), as the server engine's record locks do; the move is made.
int32_t TqrMemoryCursor::RecordGet(TqrLockType lockType, uint8_t* record) {
  return Run(this, true, qreaRecordRead, {}, [&] {
    int32_t r = ReadCurrent(record);
    // A read error takes precedence over the lock. When only the lock is refused, the caller's
    // buffer already holds the record.
    if (r == 0 && lockType != qrltNoLock && LockedByOtherSession(false)) r = qrErrRecordLocked;
    return r;
  });
}

// At the end Step leaves the cursor where it is, so repeated calls go on answering kAtEnd. After a
// refused lock the cursor stands on the refused record, and calling again goes on to the one after
// it.
int32_t TqrMemoryCursor::RecordGetNext(TqrLockType lockType, uint8_t* record) {
  return Run(this, true, qreaRecordRead, {}, [&] {
    Step(+1);
    int32_t r = ReadCurrent(record);
    if (r == 0 && lockType != qrltNoLock && LockedByOtherSession(false)) r = qrErrRecordLocked;
    return r;
  });
}

// The mirror of RecordGetNext: from Eof it reads the last accepted record of the range, and it
// answers kAtBeginning when none is left.
int32_t TqrMemoryCursor::RecordGetPrior(TqrLockType lockType, uint8_t* record) {
  return Run(this, true, qreaRecordRead, {}, [&] {
    Step(-1);
    int32_t r = ReadCurrent(record);
    if (r == 0 && lockType != qrltNoLock && LockedByOtherSession(false)) r = qrErrRecordLocked;
    return r;
  });
}

// ---------------------------------------------------------------------------
// Record changes

bool TqrMemoryCursor::AutoIncOption() {
  // An option that is not set counts as off.
  std::string value;
  return OptionFindEffective(qrOptionInsertSetAutoInc, value) == 0 && qrSameText(value, "True");
}

std::string TqrMemoryCursor::GetRuleUserName() { return Database()->Session()->GetUserName(); }

void TqrMemoryCursor::ApplyInsertDefaults(uint8_t* record) {
  MemoryTable& table = Table();
  std::string value;
  if (!table.Dictionary || OptionFindEffective(qrOptionInsertSetDefault, value) != 0 || !qrSameText(value, "True"))
    return;
  // The handler is built at the first insert that needs it and kept while the table has the same
  // dictionary. A null answer, when the fields need no defaults, is remembered in the same way.
  if (defaultsFor_ != table.Dictionary) {
    // The old handler goes first, as it was built on the fields of the dictionary about to be
    // replaced.
    defaults_.reset();
    defaultsFor_ = table.Dictionary;
    defaults_.reset(
        TqrDefaultValueHandler::CreateIfNeeded(*defaultsFor_->GetFieldsDescriptor(), TqrRuleSide::Server, this));
  }
  if (defaults_) defaults_->ApplyInsertDefaults(record);
}

// Works like ApplyInsertDefaults, with its own option and its own kept handler. The old record is
// null for an insert. A violation comes out as an exception, so callers must undo what they
// changed in the caller's buffer or the counter.
void TqrMemoryCursor::Validate(const uint8_t* oldRecord, const uint8_t* record) {
  MemoryTable& table = Table();
  std::string value;
  if (!table.Dictionary || OptionFindEffective(qrOptionInsertValidate, value) != 0 || !qrSameText(value, "True"))
    return;
  if (validationsFor_ != table.Dictionary) {
    validations_.reset();
    validationsFor_ = table.Dictionary;
    validations_.reset(
        TqrValidationsHandler::CreateIfNeeded(*validationsFor_->GetFieldsDescriptor(), TqrRuleSide::Server, nullptr));
  }
  if (validations_) validations_->ValidateRecord(oldRecord, record);
}

int32_t TqrMemoryCursor::RecordInsert(TqrLockType lockType, uint8_t* record) {
  // The listeners get the number the record is expected to receive, so it has to be read before
  // Run. A table that cannot be found is ignored here, because Run meets the same failure and
  // reports it.
  uint64_t refNr = 0;
  try {
    // Sessions of other threads insert into the same table: its counter is
    // read under the engine's padlock, like every change of it.
    std::unique_lock<std::recursive_mutex> guard;
    if (std::recursive_mutex* padlock = EnginePadlockOf(this)) guard = std::unique_lock(*padlock);
    refNr = Table().NextRefNr;
  } catch (...) {
  }
  TqrNotifyArg args[] = {static_cast<int32_t>(lockType), static_cast<const void*>(record), refNr};
  return Run(this, true, qreaRecordInsert, args, [&] {
    MemoryTable& table = Table();
    if (LockedByOtherSession(false)) return qrErrFileLocked;
    // Remembered before a number is taken, so that an exception from the defaults or the
    // validation can put it back.
    const int64_t counter = table.AutoInc;
    if (table.Dictionary && AutoIncOption()) {
      TqrFieldsDescriptor* fields = table.Dictionary->GetFieldsDescriptor();
      int32_t n;
      if (fields->FindAutoIncField(n)) {
        // A failed insert keeps the counter where it was.
        int64_t next = table.AutoInc + 1;
        fields->SetFieldFromVariant(record, n, Variant(static_cast<uint32_t>(next)));
        // The counter holds the last number given out, so the record gets counter + 1: with 41 in
        // the counter it becomes 42. The number, the revision and the defaults are written into
        // the caller's buffer, which shows them after the call.
        table.AutoInc = next;
      }
    }
    if (table.Dictionary) {
      const TqrFieldsDescriptor& fields = *table.Dictionary->GetFieldsDescriptor();
      qrInitRecordRevision(fields, qrRecordRevisionField(fields), record);
    }
    try {
      ApplyInsertDefaults(record);
      Validate(nullptr, record);
    } catch (...) {
      table.AutoInc = counter;  // a refused record takes no number
      throw;
    }
    if (int32_t r = CheckRecordBlobs(nullptr, record)) return r;
    const uint64_t ref = table.NextRefNr;
    // The indices come first because they can refuse the record, for example for its key; a
    // refusal then leaves neither a record nor a used reference number behind.
    int32_t r = table.IndexRecord(ref, nullptr, record);
    if (r != 0) return r;
    table.Records.emplace(ref, std::vector<uint8_t>(record, record + table.RecordLength));
    ++table.NextRefNr;
    RecordBlobsStored(record);
    // The cursor goes onto the new record even when its range or filter would leave it out.
    PlaceOn(ref);
    return 0;
  });
}

int32_t TqrMemoryCursor::RecordModify(uint8_t* record, bool releaseLock) {
  TqrNotifyArg args[] = {static_cast<const void*>(record), releaseLock};
  return Run(this, true, qreaRecordModify, args, [&] {
    int32_t r = ReadCurrent(nullptr);
    // Both ends become kNoCurrentRecord, while a record deleted by someone else keeps its own
    // error.
    if (r != 0) return r == kAtBeginning || r == kAtEnd ? kNoCurrentRecord : r;
    if (LockedByOtherSession(false)) return qrErrRecordLockFailed;
    MemoryTable& table = Table();
    // ReadCurrent has just found this record, so the subscript cannot create an empty one.
    std::vector<uint8_t>& stored = table.Records[anchor_.RefNr];
    if (table.Dictionary) {
      // Somebody changed the record since the caller read it: `qrErrRecordChanged` (10259).  A
      // refused change gives the caller back the revision it read.
      const TqrFieldsDescriptor& fields = *table.Dictionary->GetFieldsDescriptor();
      const int32_t field = qrRecordRevisionField(fields);
      const TqrRecordRevisionKeeper revision(fields, field, record);
      // The revision is compared before the validation, so a caller with outdated data learns of
      // the conflict and not of some rule.
      if ((r = qrCheckRecordRevision(fields, field, stored.data(), record)) != 0) return r;
      try {
        Validate(stored.data(), record);
      } catch (...) {
        revision.Restore(record);
        throw;
      }
      r = CheckRecordBlobs(stored.data(), record);
      // The table needs the old image to find the entries it replaces, so this must run before
      // stored is overwritten.
      if (r == 0) r = table.IndexRecord(anchor_.RefNr, stored.data(), record);
      if (r != 0) revision.Restore(record);
    } else {
      r = table.IndexRecord(anchor_.RefNr, stored.data(), record);
    }
    if (r != 0) return r;
    stored.assign(record, record + table.RecordLength);
    RecordBlobsStored(record);
    // The key may have changed. Building the anchor again makes the next move continue from the
    // record's new place in the order.
    PlaceOn(anchor_.RefNr);
    return 0;
  });
}

// Hands the deleted record to the caller if a buffer is given. Whatever keeps the record from
// being read, the answer is kNoCurrentRecord.
int32_t TqrMemoryCursor::RecordDelete(uint8_t* record) {
  return Run(this, true, qreaRecordDelete, {}, [&] {
    int32_t r = ReadCurrent(record);
    if (r != 0) return kNoCurrentRecord;
    if (LockedByOtherSession(false)) return qrErrRecordLocked;
    MemoryTable& table = Table();
    auto it = table.Records.find(anchor_.RefNr);
    // The entries are found through the record's bytes, so they must go before the record does.
    table.UnindexRecord(anchor_.RefNr, it->second.data());
    table.Records.erase(it);
    // The place stays where the record sorted: the next move reads its successor.
    where_ = Where::Before;
    return 0;
  });
}

// Every count, length and BLOB offset is checked against the bytes there
// before anything is stored: a bad batch stores nothing.  An entry is
// exactly a record of this table, then an optional bookmark and its BLOB
// blocks, with nothing between or after them (a longer record would be
// stored cut).  The records then go in one by one through the insert path
// (indices, auto-increment, hooks); a record an index refuses ends the
// batch with the records before it kept, and takes its own BLOBs with it.
int32_t TqrMemoryCursor::RecordInsertBatch(TStream* batch) {
  return Locked(this, [&] {
    if (!batch) return qrErrInvalidParameter;
    MemoryTable& t = Table();
    TqrFieldsDescriptor* fields = t.Dictionary ? t.Dictionary->GetFieldsDescriptor() : nullptr;
    const int64_t size = batch->GetSize();
    // Eight bytes are the header. The upper limit keeps the size within the 32-bit count that
    // ReadBuffer takes.
    if (size < 8 || size > INT32_MAX) return qrErrInvalidParameter;
    std::vector<uint8_t> in(static_cast<size_t>(size));
    batch->SetPosition(0);
    batch->ReadBuffer(in.data(), static_cast<int32_t>(in.size()));
    // The second header word is the number of entries; the first, a status in batches that
    // RecordGetBatch writes, is ignored.
    const uint32_t count = qrGetLE32(in.data() + 4);
    const size_t recordLength = static_cast<size_t>(t.RecordLength);
    std::vector<int32_t> blobFields;
    if (fields) (void)fields->GetBlobFields(&blobFields);
    std::vector<size_t> entries;
    size_t at = 8;
    for (uint32_t n = 0; n < count; ++n) {
      // The position never passes the end of the data, so this subtraction cannot wrap; the length
      // test below relies on the same.
      if (in.size() - at < 4) return qrErrInvalidParameter;
      const size_t length = qrGetLE32(in.data() + at);
      at += 4;
      if (length < recordLength || length > in.size() - at) return qrErrInvalidParameter;
      const size_t end = at + length;
      std::vector<std::pair<size_t, size_t>> spans;  // block start, end
      for (int32_t f : blobFields) {
        if (fields->IsFieldNull(f, in.data() + at)) continue;
        const uint64_t block = qrGetLE64(fields->GetFieldPointer(f, in.data() + at));
        // Offsets count from the start of the stream. A block must begin behind the record and
        // have room for its length word; testing block against end first keeps the subtraction
        // from wrapping.
        if (block < at + recordLength || block > end || end - block < 4) return qrErrInvalidParameter;
        const size_t bytes = qrGetLE32(in.data() + block);
        if (bytes > end - block - 4) return qrErrInvalidParameter;
        spans.emplace_back(static_cast<size_t>(block), static_cast<size_t>(block) + 4 + bytes);
      }
      std::sort(spans.begin(), spans.end());
      size_t tail = end;
      // Walks the sorted blocks backwards from the end of the entry: each must end exactly where
      // the one behind it starts, so gaps, overlaps and shared blocks are refused. An entry at 12
      // with a 100-byte record and a block at 112 holding 6 bytes must end at 122. What lies
      // between record and first block is the bookmark.
      for (size_t k = spans.size(); k-- > 0;) {
        if (spans[k].second != tail) return qrErrInvalidParameter;
        tail = spans[k].first;
      }
      const size_t extra = tail - (at + recordLength);
      if (extra != 0 && !qrIsRecordBookmark(in.data() + at + recordLength, extra)) return qrErrInvalidParameter;
      entries.push_back(at);
      at = end;
    }
    std::vector<uint8_t> record(recordLength);
    std::vector<uint64_t> made;
    // The second pass, reached only when every entry has passed, works on a copy of each record
    // because the insert writes into its buffer.
    for (size_t e : entries) {
      std::memcpy(record.data(), in.data() + e, recordLength);
      made.clear();
      for (int32_t f : blobFields) {
        if (fields->IsFieldNull(f, record.data())) continue;
        const size_t block = qrGetLE64(fields->GetFieldPointer(f, record.data()));
        const size_t n = qrGetLE32(in.data() + block);
        // An empty BLOB is stored as a null field and takes no number.
        if (n == 0) {
          fields->SetFieldNull(f, record.data(), true);
          continue;
        }
        const uint64_t number = t.NextBlob++;
        t.Blobs[number].assign(in.begin() + static_cast<std::ptrdiff_t>(block + 4),
                               in.begin() + static_cast<std::ptrdiff_t>(block + 4 + n));
        // Marks the BLOB as made by this cursor for this field; without the mark, CheckRecordBlobs
        // in the insert would refuse the record.
        madeBlobs_[number] = f;
        made.push_back(number);
        // The stream offset in the field is replaced by the number of the new BLOB.
        qrPutLE64(fields->GetFieldPointer(f, record.data()), number);
      }
      int32_t r = RecordInsert(qrltNoLock, record.data());
      if (r != 0) {
        for (uint64_t number : made) {
          t.Blobs.erase(number);
          madeBlobs_.erase(number);
        }
        return r;
      }
    }
    return 0;
  });
}

// Between tables of one layout only (`qrErrIncompatibleDictionaries` (15488) otherwise); BLOBs are
// copied into the target (mode 1) or left null (mode 0), never shared.
int32_t TqrMemoryCursor::CopyRecordsEx(TqrAbstractCursor* destination, uint8_t blobCopyMode, int32_t, bool) {
  return Locked(this, [&] {
    auto* d = dynamic_cast<TqrMemoryCursor*>(destination);
    if (!d || d->GetOwningSession() != GetOwningSession()) return kNotSameSession;
    MemoryTable& from = Table();
    MemoryTable& to = d->Table();
    // Copying a table onto itself would add records to the very collection being walked.
    if (&from == &to) return kNotSupported;
    if (blobCopyMode > 1) return qrErrInvalidParameter;
    std::vector<int32_t> blobFields;
    if (from.Dictionary && to.Dictionary) {
      // The comparison also lists the BLOB fields. Without dictionaries only the record lengths
      // are compared, the list stays empty, and the null fields pointer below is not used.
      if (!from.Dictionary->GetFieldsDescriptor()->IsLayoutCompatible(*to.Dictionary->GetFieldsDescriptor(),
                                                                      &blobFields))
        return qrErrIncompatibleDictionaries;
    } else if (from.Dictionary || to.Dictionary || from.RecordLength != to.RecordLength) {
      return qrErrIncompatibleDictionaries;
    }
    TqrFieldsDescriptor* fields = to.Dictionary ? to.Dictionary->GetFieldsDescriptor() : nullptr;
    std::vector<uint64_t> made;
    // Takes every record of the source table, whatever this cursor's range, filter and place. The
    // target's hooks, defaults and auto-increment are not involved, so values arrive as they are.
    for (const auto& [ref, rec] : from.Records) {
      std::vector<uint8_t> copy(rec);
      made.clear();
      for (int32_t f : blobFields) {
        if (fields->IsFieldNull(f, copy.data())) continue;
        auto blob = from.Blobs.find(qrGetLE64(fields->GetFieldPointer(f, copy.data())));
        // A missing or empty BLOB becomes a null field in either mode.
        if (blobCopyMode == 0 || blob == from.Blobs.end() || blob->second.empty()) {
          fields->SetFieldNull(f, copy.data(), true);
          continue;
        }
        const uint64_t number = to.NextBlob++;
        to.Blobs[number] = blob->second;
        made.push_back(number);
        qrPutLE64(fields->GetFieldPointer(f, copy.data()), number);
      }
      const uint64_t target = to.NextRefNr;
      int32_t r = to.IndexRecord(target, nullptr, copy.data());
      // An index that refuses a record ends the copy: the BLOBs made for that record go, and the
      // records copied before it stay.
      if (r != 0) {
        for (uint64_t number : made) to.Blobs.erase(number);
        return r;
      }
      to.Records.emplace(target, std::move(copy));
      ++to.NextRefNr;
    }
    return 0;
  });
}

int32_t TqrMemoryCursor::DeleteRecords() {
  return Locked(this, [&] {
    MemoryTable& t = Table();
    // The numbers are collected first, because removing entries while walking the order would
    // invalidate the iterator.
    std::vector<uint64_t> gone;
    for (Iter it = RangeBegin(), end = RangeEnd(); it != end; ++it)
      if (Accepts(*it)) gone.push_back(it->RefNr);
    for (uint64_t ref : gone) {
      auto it = t.Records.find(ref);
      t.UnindexRecord(ref, it->second.data());
      t.Records.erase(it);
    }
    // The entries the cursor could have stood on are gone, so it starts again before the range.
    where_ = Where::Bof;
    return 0;
  });
}

// The link and the mark of a new BLOB go with the bytes, so a record cannot take up the deleted
// number later.
int32_t TqrMemoryCursor::BlobDelete(int32_t, uint64_t blobNumber) {
  return Locked(this, [&] {
    MemoryTable& t = Table();
    t.BlobLinks.erase(blobNumber);
    madeBlobs_.erase(blobNumber);
    return t.Blobs.erase(blobNumber) ? 0 : kInvalidBlobHandle;
  });
}

int32_t TqrMemoryCursor::Duplicate(TqrOpenMode, TqrAbstractCursor*& cursor) {
  cursor = nullptr;
  return Locked(this, [&] {
    auto* c = create<TqrMemoryCursor>(Database(), GetTimeout(), tableName_);
    // A duplicate never owns a temporary table: it finds it through the owner, and a duplicate of
    // a duplicate takes over the same reference. Once the owner is gone, Table() throws for all of
    // them.
    if (temporary_) c->sharedTemporary_ = temporary_;
    else c->sharedTemporary_ = sharedTemporary_;
    // Replaces the default index chosen during construction, so that the copied anchor and bounds,
    // which are keys of this index, fit the order. Filters and table locks are not carried over.
    c->index_ = index_;
    c->dictionary_ = dictionary_;
    c->where_ = where_;
    c->anchor_ = anchor_;
    // A duplicate keeps the range, as the server's does.
    c->hasLow_ = hasLow_;
    c->hasHigh_ = hasHigh_;
    c->low_ = low_;
    c->high_ = high_;
    cursor = c;
    return 0;
  });
}

int32_t TqrMemoryCursor::GetRecordCountEx(uint8_t kind, int64_t& count, bool) {
  count = 0;
  return Locked(this, [&] {
    // Kind 0 counts the table's records and kind 1 the entries of the current order, both without
    // a walk. Other kinds walk the range and count what the filters accept.
    if (kind < 2) {
      count = static_cast<int64_t>(kind == 0 ? Table().Records.size() : Order().Items().size());
      return 0;
    }
    for (Iter it = RangeBegin(), end = RangeEnd(); it != end; ++it)
      if (Accepts(*it)) ++count;
    return 0;
  });
}

// Counts at once, in the calling thread; the task object is made afterwards from the finished
// number.
int32_t TqrMemoryCursor::GetRecordCountExAsync(uint8_t kind, TqrAbstractTaskInfo*& task) {
  task = nullptr;
  int64_t count = 0;
  int32_t r = GetRecordCountEx(kind, count, false);
  if (r != 0) return r;
  return Locked(this, [&] {
    task = create<TqrMemoryTaskInfo>(GetOwningSession(), static_cast<uint32_t>(count));
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Indices, keys and ranges

int32_t TqrMemoryCursor::SwitchToIndex(std::string_view indexName, int32_t indexNumber, bool keepPosition) {
  return Locked(this, [&] {
    MemoryTable& t = Table();
    TqrMainIndicesDescriptor* indices = t.Dictionary ? t.Dictionary->GetIndicesDescriptor() : nullptr;
    int32_t n = indexNumber;
    // A name takes precedence over the number. Without indices nothing can be chosen, so even
    // number 0 fails.
    if (!indexName.empty()) n = indices ? indices->GetIndexNumber(indexName) : -1;
    if (!indices || n < 0 || n >= indices->Count()) return qrErrNoSuchIndex;
    uint64_t ref = 0;
    if (keepPosition) {
      // Checked before anything changes, so a refused switch leaves index, range and place as they
      // were.
      if (ReadCurrent(nullptr) != 0) return kNoCurrentRecord;
      ref = anchor_.RefNr;
    }
    index_ = n;
    ReserveKeys();
    // The bounds were keys of the former index and mean nothing in the new order.
    hasLow_ = hasHigh_ = false;
    if (keepPosition) PlaceOn(ref);
    else where_ = Where::Bof;
    return 0;
  });
}

// The order by reference number, kept as -1, is reported as 0, so this number alone does not tell
// it from index 0.
int32_t TqrMemoryCursor::GetIndexID(int32_t& indexNumber) {
  indexNumber = 0;
  return Locked(this, [&] {
    indexNumber = std::max(index_, 0);
    return 0;
  });
}

// Leaves the cursor in the gap beside the entry found, not on it, so a following next or prior
// reads that entry. With keys 10, 20, 20, 30 and the key 20, greater-or-equal stands before the
// first 20, greater before 30, equal-last after the second 20 and smaller after 10. The search
// covers the whole order, not only the range.
int32_t TqrMemoryCursor::SetToKey(TqrSearchKeyAction action, int32_t fieldCount, int32_t partialLength,
                                  bool dataIsKey, const uint8_t* keyOrRecord) {
  return Locked(this, [&] {
    MemoryIndex& o = Order();
    if (!o.Keys()) return qrErrNoSuchIndex;
    if (!keyOrRecord) return qrErrInvalidParameter;
    MemoryKeyBound key{o.KeyOf(keyOrRecord, dataIsKey), fieldCount, partialLength, true};
    using A = TqrSearchKeyAction;
    const bool forward = action == A::skaEqualFirst || action == A::skaGreaterEqual || action == A::skaGreater ||
                         action == A::skaAnyEqual || action == A::skaAnyGreaterEqual || action == A::skaAnyGreater;
    const bool strict = action == A::skaGreater || action == A::skaAnyGreater || action == A::skaSmaller ||
                        action == A::skaAnySmaller;
    const bool equal = action == A::skaEqualFirst || action == A::skaEqualLast || action == A::skaAnyEqual;
    // A strict search uses an exclusive bound, so entries equal to the key in the compared fields
    // are passed over.
    key.Inclusive = !strict;
    Iter it;
    if (forward) {
      // The crack before the first entry at (or past) the key.
      it = o.Items().lower_bound(MemoryIndex::Less::LowProbe{&key});
      while (it != o.Items().end() && !Accepts(*it)) ++it;
      if (it == o.Items().end()) {
        where_ = Where::Eof;
        return equal ? qrErrRecordNotFound : 0;
      }
      anchor_ = *it;
      where_ = Where::Before;
      // Even when no equal entry exists the cursor stays at the nearest one: looking for 25 among
      // 20 and 30 answers qrErrRecordNotFound and stands before 30.
      if (equal && o.CompareToSearch(it->Key, key.Key, fieldCount, partialLength) != 0) return qrErrRecordNotFound;
      return 0;
    }
    // The crack after the last entry at (or before) the key.
    it = o.Items().upper_bound(MemoryIndex::Less::HighProbe{&key});
    while (it != o.Items().begin()) {
      // The bound is one past the candidate, so each round looks at the entry in front of it.
      Iter prev = std::prev(it);
      if (Accepts(*prev)) {
        anchor_ = *prev;
        where_ = Where::After;
        if (equal && o.CompareToSearch(prev->Key, key.Key, fieldCount, partialLength) != 0) return qrErrRecordNotFound;
        return 0;
      }
      it = prev;
    }
    where_ = Where::Bof;
    return equal ? qrErrRecordNotFound : 0;
  });
}

int32_t TqrMemoryCursor::RecordGetForKey(int32_t fieldCount, int32_t partialLength, bool dataIsKey,
                                         const uint8_t* keyOrRecord, uint8_t* record, bool matchFirst,
                                         bool firstCall) {
  return Run(this, true, qreaRecordRead, {}, [&] {
    MemoryIndex& o = Order();
    if (!o.Keys()) return qrErrNoSuchIndex;
    if (!keyOrRecord) return qrErrInvalidParameter;
    std::vector<uint8_t> key = o.KeyOf(keyOrRecord, dataIsKey);
    if (firstCall) {
      // The key was built above, so it is passed on as a key whatever the caller gave.
      int32_t r = SetToKey(matchFirst ? TqrSearchKeyAction::skaEqualFirst : TqrSearchKeyAction::skaEqualLast,
                           fieldCount, partialLength, true, key.data());
      if (r != 0) return r;
      // The search for the last match stands after the entry, with the anchor already on it, so
      // changing the state is enough. The search for the first match stands before it and needs
      // the step below.
      if (!matchFirst) where_ = where_ == Where::After ? Where::On : where_;
      if (matchFirst) Step(+1);
    } else {
      // Later calls go on in the direction of the first one.
      Step(matchFirst ? +1 : -1);
    }
    // Tested on first and later calls alike, so running out of equal keys ends the series with
    // qrErrRecordNotFound.
    if (where_ != Where::On || o.CompareToSearch(anchor_.Key, key, fieldCount, partialLength) != 0) return qrErrRecordNotFound;
    return ReadCurrent(record);
  });
}

// Only the flags are cleared; the old bounds stay in low_ and high_ but are not looked at.
int32_t TqrMemoryCursor::RangeReset() {
  return Locked(this, [&] {
    hasLow_ = hasHigh_ = false;
    where_ = Where::Bof;
    return 0;
  });
}

// A null key leaves its side open. Each side has its own field count, partial length and
// inclusiveness, so a range can begin on one key field and end on two. The cursor goes before the
// range, since its old place may lie outside it.
int32_t TqrMemoryCursor::RangeSet(int32_t startFieldCount, int32_t startPartialLength, bool startDataIsKey,
                                  const uint8_t* startKeyOrRecord, bool startInclusive, int32_t endFieldCount,
                                  int32_t endPartialLength, bool endDataIsKey, const uint8_t* endKeyOrRecord,
                                  bool endInclusive) {
  return Locked(this, [&] {
    MemoryIndex& o = Order();
    if (!o.Keys()) return qrErrNoSuchIndex;
    hasLow_ = startKeyOrRecord != nullptr;
    if (hasLow_)
      low_ = {o.KeyOf(startKeyOrRecord, startDataIsKey), startFieldCount, startPartialLength, startInclusive};
    hasHigh_ = endKeyOrRecord != nullptr;
    if (hasHigh_) high_ = {o.KeyOf(endKeyOrRecord, endDataIsKey), endFieldCount, endPartialLength, endInclusive};
    where_ = Where::Bof;
    return 0;
  });
}

// Each side may be a record or a finished key; KeyOf brings both to keys of the current index,
// without which the call fails. The result is reduced to -1, 0 or 1.
int32_t TqrMemoryCursor::CompareKeys(int32_t fieldCount, int32_t partialLength, bool firstDataIsKey,
                                     const uint8_t* first, bool secondDataIsKey, const uint8_t* second,
                                     int8_t& comparison) {
  comparison = 0;
  return Locked(this, [&] {
    MemoryIndex& o = Order();
    if (!o.Keys()) return qrErrNoSuchIndex;
    if (!first || !second) return qrErrInvalidParameter;
    int c = o.Compare(o.KeyOf(first, firstDataIsKey), o.KeyOf(second, secondDataIsKey), fieldCount, partialLength);
    comparison = static_cast<int8_t>(c < 0 ? -1 : c > 0 ? 1 : 0);
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Host services

int32_t TqrMemoryCursor::HostGetRefNr(uint64_t& refNr) {
  refNr = 0;
  return Locked(this, [&] {
    if (ReadCurrent(nullptr) == 0) refNr = anchor_.RefNr;
    return 0;
  });
}

int32_t TqrMemoryCursor::HostGotoRefNr(uint64_t refNr) {
  return Locked(this, [&] { return PlaceOn(refNr) ? 0 : qrErrRecordNotFound; });
}

// Moves the cursor onto the record and leaves it there, regardless of range and filter. The lock
// type is not looked at.
int32_t TqrMemoryCursor::HostGetRecordByID(TqrLockType, uint64_t refNr, uint8_t* record) {
  return Run(this, true, qreaRecordRead, {}, [&] {
    if (!PlaceOn(refNr)) return qrErrRecordNotFound;
    return ReadCurrent(record);
  });
}

// Visits the accepted records of the range from one end until the visitor answers false. Each step
// searches from the anchor again, so the visitor may delete the record it is given. The cursor is
// left on the last record visited, or at the far end after a full walk.
int32_t TqrMemoryCursor::HostIterateRecords(bool backward, uint8_t* record, const TqrSqlRecordVisitor& visitor) {
  return Locked(this, [&] {
    where_ = backward ? Where::Eof : Where::Bof;
    while (true) {
      Step(backward ? -1 : +1);
      if (where_ != Where::On) break;
      // Without a buffer only the numbers are wanted and no record is read.
      if (record && ReadCurrent(record) != 0) continue;
      if (!visitor(anchor_.RefNr)) break;
    }
    return 0;
  });
}

int32_t TqrMemoryCursor::HostBlobGetLink(int32_t, uint64_t blobNumber, bool& isLink, std::string& tableName,
                                         uint64_t& targetNumber) {
  isLink = false;
  tableName.clear();
  targetNumber = 0;
  return Locked(this, [&] {
    MemoryTable& t = Table();
    if (!t.Blobs.count(blobNumber)) return kInvalidBlobHandle;
    auto it = t.BlobLinks.find(blobNumber);
    // An existing BLOB without a link is no error: the call succeeds with isLink false.
    if (it == t.BlobLinks.end()) return 0;
    isLink = true;
    tableName = it->second.Table;
    targetNumber = it->second.BlobNumber;
    return 0;
  });
}

int32_t TqrMemoryCursor::HostBlobCreateLink(int32_t fieldNumber, std::string_view tableName, uint64_t targetNumber,
                                            uint64_t& blobNumber) {
  blobNumber = 0;
  return Locked(this, [&] {
    MemoryTable* source = Database()->FindTable(tableName);
    if (!source) return kTableNotFound;
    auto data = source->Blobs.find(targetNumber);
    if (data == source->Blobs.end()) return kInvalidBlobHandle;
    // The link reads as the BLOB it names; this engine keeps a copy of the bytes.
    MemoryTable& t = Table();
    blobNumber = t.NextBlob++;
    t.Blobs[blobNumber] = data->second;
    t.BlobLinks[blobNumber] = {Upper(tableName), targetNumber};
    // Marks the new number for this field, so that a record written through this cursor can take
    // it up.
    madeBlobs_[blobNumber] = fieldNumber;
    return 0;
  });
}

// Created at the first request and kept by the table, so every cursor on the table gets the same
// object. Callers must not free it; null means that the table has gone.
TqrExtendableServerObject* TqrMemoryCursor::HostSharedTable() {
  TqrExtendableServerObject* shared = nullptr;
  // A table that has gone has nothing to share.
  (void)Locked(this, [&] {
    MemoryTable& t = Table();
    if (!t.Shared.Object) t.Shared.Object.reset(create<TqrExtendableServerObject>(nullptr));
    shared = t.Shared.Object.get();
    return 0;
  });
  return shared;
}

void TqrMemoryCursor::HostSetReleaseHook(TqrSqlReleaseHook hook, void* data) {
  hook_ = hook;
  // Clearing the hook clears its data too, so no stale pointer stays behind.
  hookData_ = hook ? data : nullptr;
}

int32_t TqrMemoryCursor::HostAddIndex(const TqrIndexDescriptor& descriptor, bool primary) {
  return Locked(this, [&] { return Table().AddIndex(descriptor, primary); });
}

int32_t TqrMemoryCursor::HostDropIndex(int32_t indexNumber) {
  return Locked(this, [&] {
    int32_t r = Table().DropIndex(indexNumber);
    if (r == 0) {
      // Numbers above the dropped index move down by one: a cursor on index 3 continues on 2 when
      // index 1 goes. A cursor on the dropped index changes to the default one. Range and place
      // start anew in either case.
      if (index_ == indexNumber) OpenDefaultIndex();
      else if (index_ > indexNumber) --index_;
      hasLow_ = hasHigh_ = false;
      where_ = Where::Bof;
    }
    return r;
  });
}

int32_t TqrMemoryCursor::HostSortRecords(TqrBaseKeyDescriptor& key) {
  return Locked(this, [&] {
    MemoryTable& t = Table();
    qrOwned<TqrBaseKeyEngine> keys(TqrBaseKeyEngine::CreateForDescriptor(key));
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> rows;
    for (auto& [ref, record] : t.Records) {
      std::vector<uint8_t> k(keys->KeyLength(), 0);
      int32_t r = keys->BuildKey(record.data(), k.data(), true, static_cast<int64_t>(ref));
      if (r != qrKeyBuilt) return r;
      rows.emplace_back(std::move(k), std::move(record));
    }
    // The stable sort keeps records with equal keys in the order they had.
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
      return keys->CompareKeys(a.first.data(), b.first.data(), 0, 0) < 0;
    });
    // New numbers in key order, past every number handed out before.
    t.Records.clear();
    // Old numbers are not used again, so a bookmark made before the sort finds no record instead
    // of a wrong one.
    for (auto& row : rows) t.Records.emplace(t.NextRefNr++, std::move(row.second));
    // The index entries still name the old record numbers, so all indices have to be built again.
    t.RebuildIndices();
    where_ = Where::Bof;
    return 0;
  });
}

int32_t TqrMemoryCursor::HostRebuildIndexTask(int32_t indexNumber, TqrAbstractTaskInfo*& task) {
  task = nullptr;
  return Locked(this, [&] {
    MemoryTable& t = Table();
    TqrMainIndicesDescriptor* indices = t.Dictionary ? t.Dictionary->GetIndicesDescriptor() : nullptr;
    if (!indices || indexNumber < 0 || indexNumber >= indices->Count()) return qrErrNoSuchIndex;
    // The number is only checked: all indices are rebuilt, and before the call returns. The task
    // object is made after the work, with the record count.
    t.RebuildIndices();
    task = create<TqrMemoryTaskInfo>(GetOwningSession(), static_cast<uint32_t>(t.Records.size()));
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Filters, BLOBs, streams, locks and counts

int32_t TqrMemoryCursor::FilterAddCustom(TqrBaseFilterDescriptor* descriptor, TqrFilterHandle& filter) {
  filter = 0;
  return Locked(this, [&] {
    // Filters read fields through the dictionary.
    if (!descriptor || !Table().Dictionary) return kNotSupported;
    TqrBaseFilterEngine* engine = TqrBaseFilterEngine::CreateForDescriptor(*descriptor, this);
    // One filter stands alone in filter_; the second puts both under a hub, and later ones join
    // that hub. The handle names the new engine itself, so it stays the same whichever of these
    // happens.
    if (!filter_) {
      filter_ = engine;
    } else if (auto* hub = dynamic_cast<TqrFilterEngineHub*>(filter_)) {
      hub->AddEngine(engine);
    } else {
      filter_ = TqrFilterEngineHub::CreateForEngines(filter_, engine);
    }
    filter = qrFilterHandle(engine);
    return 0;
  });
}

// Accepts the call but keeps no timeout.
int32_t TqrMemoryCursor::FilterSetTimeout(uint32_t) {
  return Locked(this, [] { return 0; });
}

int32_t TqrMemoryCursor::FilterActivate(TqrFilterHandle filter) {
  // The handle goes to the root, be it a single engine or the hub. Without filters no handle is
  // valid.
  return Locked(this, [&] { return filter_ ? filter_->Activate(filter) : kInvalidFilterHandle; });
}

int32_t TqrMemoryCursor::FilterDeactivate(TqrFilterHandle filter) {
  return Locked(this, [&] { return filter_ ? filter_->Deactivate(filter) : kInvalidFilterHandle; });
}

int32_t TqrMemoryCursor::FilterRemove(TqrFilterHandle filter) {
  return Locked(this, [&] {
    // Handle 0 removes all filters together, and succeeds also when there are none.
    if (filter == 0) {
      qrFreeAndNil(filter_);
      return 0;
    }
    return filter_ ? filter_->Remove(filter, filter_) : kInvalidFilterHandle;
  });
}

int32_t TqrMemoryCursor::KeyFilterAddCustom(TqrBaseFilterDescriptor*, TqrFilterHandle& filter) {
  filter = 0;
  return Locked(this, [] { return kNotSupported; });
}

int32_t TqrMemoryCursor::KeyFilterActivate(TqrFilterHandle) {
  return Locked(this, [] { return kNotSupported; });
}

int32_t TqrMemoryCursor::KeyFilterDeactivate(TqrFilterHandle) {
  return Locked(this, [] { return kNotSupported; });
}

int32_t TqrMemoryCursor::KeyFilterRemove(TqrFilterHandle) {
  return Locked(this, [] { return kNotSupported; });
}

// In the order by reference number a bookmark is only its header; an index adds room that the
// table descriptor works out. Buffers given to GetBookmark must have this size.
int32_t TqrMemoryCursor::BookmarkSize() {
  TqrBaseTableDescriptor* table = GetTableDescriptor();
  if (!table) return qrBookmarkHeaderSize;
  TqrMainIndicesDescriptor* indices = table->GetIndicesDescriptor();
  if (!indices || indices->Count() == 0 || index_ < 0 || index_ >= indices->Count()) return qrBookmarkHeaderSize;
  return table->GetBookmarkSize(index_);
}

// The batch is built in memory and handed over in one write: the layout
// is the one the server engine's cursor writes (status, count, then per
// entry its length, the record, the bookmark and the BLOB blocks, each
// BLOB field holding the stream offset of its block).
int32_t TqrMemoryCursor::RecordGetBatch(int32_t byteLimit, TqrRecordGetBatchExOptions options, TStream* stream,
                                        int32_t recordLimit, bool forward) {
  return Locked(this, [&] {
    if (!stream) return qrErrInvalidParameter;
    // A record limit below 1 means no limit.
    if (recordLimit < 1) recordLimit = INT32_MAX;
    MemoryTable& t = Table();
    TqrFieldsDescriptor* fields = t.Dictionary ? t.Dictionary->GetFieldsDescriptor() : nullptr;
    const bool withBookmarks = options & qrBatchOption(gboBookmarks);
    const bool withBlobs = (options & qrBatchOption(gboBlobs)) && fields;
    const int32_t bookmarkSize = withBookmarks ? BookmarkSize() : 0;
    const size_t recordLength = static_cast<size_t>(t.RecordLength);
    std::vector<uint8_t> out(8, 0);
    int32_t status = 0;
    uint32_t count = 0;
    // The size is tested before an entry is added, so the last entry may go beyond the limit: with
    // 100-byte records and a limit of 150, the buffer has 112 bytes after one entry, takes a
    // second and ends at 216. A limit of 8 or less reads nothing.
    while (status == 0 && out.size() < static_cast<size_t>(byteLimit) && count < static_cast<uint32_t>(recordLimit)) {
      const size_t entry = out.size();
      out.resize(entry + 4 + recordLength + static_cast<size_t>(bookmarkSize), 0);
      // Valid only until the buffer grows. Appending BLOB blocks can move it, which is why the
      // code below computes the record's address from out each time.
      uint8_t* record = out.data() + entry + 4;
      Step(forward ? +1 : -1);
      status = ReadCurrent(record);
      if (status != 0) {
        out.resize(entry + 4);  // the length word of the failed read stays, as the server leaves it
        break;
      }
      if (withBookmarks && (status = WriteBookmark(record + recordLength, bookmarkSize)) != 0) {
        out.resize(entry + 4);
        break;
      }
      if (withBlobs) {
        for (int32_t f = 0; f < fields->Count(); ++f) {
          if (!fields->GetField(f)->IsBlob() || fields->IsFieldNull(f, out.data() + entry + 4)) continue;
          uint64_t number = qrGetLE64(fields->GetFieldPointer(f, out.data() + entry + 4));
          auto blob = t.Blobs.find(number);
          // A missing or empty BLOB is sent as a null field, without a block.
          if (blob == t.Blobs.end() || blob->second.empty()) {
            fields->SetFieldNull(f, out.data() + entry + 4, true);
            continue;
          }
          const size_t block = out.size();
          out.resize(block + 4 + blob->second.size());
          qrPutLE32(out.data() + block, static_cast<uint32_t>(blob->second.size()));
          std::memcpy(out.data() + block + 4, blob->second.data(), blob->second.size());
          qrPutLE64(fields->GetFieldPointer(f, out.data() + entry + 4), static_cast<uint64_t>(block));
        }
      }
      // The length word does not count itself and can be written only now that the BLOB blocks are
      // in place.
      qrPutLE32(out.data() + entry, static_cast<uint32_t>(out.size() - entry - 4));
      ++count;
    }
    // The reason for stopping, such as kAtEnd, travels in the header while the call itself
    // succeeds; 0 means that a limit ended the batch.
    qrPutLE32(out.data(), static_cast<uint32_t>(status));
    qrPutLE32(out.data() + 4, count);
    stream->SetSize(0);
    stream->SetPosition(0);
    stream->WriteBuffer(out.data(), static_cast<int32_t>(out.size()));
    return 0;
  });
}

int32_t TqrMemoryCursor::CopyRecords(TqrAbstractCursor* destination, uint8_t blobCopyMode,
                                     int32_t maxTransactionSize) {
  return CopyRecordsEx(destination, blobCopyMode, maxTransactionSize, true);
}

// Makes an empty BLOB and notes it for this field and cursor. Until a record stored through this
// cursor takes it up, CheckRecordBlobs refuses it anywhere else.
int32_t TqrMemoryCursor::BlobCreate(int32_t fieldNumber, uint64_t& blobNumber) {
  blobNumber = 0;
  return Locked(this, [&] {
    MemoryTable& t = Table();
    blobNumber = t.NextBlob++;
    t.Blobs[blobNumber];
    madeBlobs_[blobNumber] = fieldNumber;
    return 0;
  });
}

// Sees to it that no two records or fields share a BLOB. A number in a record must either be the
// one the same field had before, or have been made through this cursor for exactly that field and
// still exist. If BLOB 9 was made for field 4, naming it in field 3 is refused. Number 0 counts as
// null.
int32_t TqrMemoryCursor::CheckRecordBlobs(const uint8_t* old, const uint8_t* record) {
  MemoryTable& t = Table();
  if (!t.Dictionary) return 0;
  const TqrFieldsDescriptor& fields = *t.Dictionary->GetFieldsDescriptor();
  auto blobOf = [&](int32_t f, const uint8_t* r) -> uint64_t {
    return fields.IsFieldNull(f, r) ? 0 : qrGetLE64(fields.GetFieldPointer(f, r));
  };
  std::vector<uint64_t> taken;
  for (int32_t f = 0; f < fields.Count(); ++f) {
    if (!fields.GetField(f)->IsBlob()) continue;
    const uint64_t number = blobOf(f, record);
    if (number == 0 || (old && number == blobOf(f, old))) continue;
    auto made = madeBlobs_.find(number);
    if (made == madeBlobs_.end() || made->second != f || !t.Blobs.count(number)) return qrErrInvalidParameter;
    // Two fields of one record naming one new BLOB would share it.
    if (std::find(taken.begin(), taken.end(), number) != taken.end()) return qrErrInvalidParameter;
    taken.push_back(number);
  }
  return 0;
}

// Call this only after the record is stored: it takes the marks off the BLOBs it names, so the
// same number cannot go into a second record. Numbers without a mark, such as unchanged ones, are
// not affected.
void TqrMemoryCursor::RecordBlobsStored(const uint8_t* record) {
  MemoryTable& t = Table();
  if (!t.Dictionary || madeBlobs_.empty()) return;
  const TqrFieldsDescriptor& fields = *t.Dictionary->GetFieldsDescriptor();
  for (int32_t f = 0; f < fields.Count(); ++f)
    if (fields.GetField(f)->IsBlob() && !fields.IsFieldNull(f, record))
      madeBlobs_.erase(qrGetLE64(fields.GetFieldPointer(f, record)));
}

int32_t TqrMemoryCursor::BlobCreateFile(int32_t, std::string_view, uint64_t& blobNumber) {
  blobNumber = 0;
  return Locked(this, [] { return kNotSupported; });
}

// Nothing is held for an open BLOB, so there is nothing to give back.
int32_t TqrMemoryCursor::BlobFree(int32_t, uint64_t) {
  return Locked(this, [] { return 0; });
}

int32_t TqrMemoryCursor::BlobRead(int32_t, uint64_t blobNumber, int64_t offset, int32_t length, TStream* stream,
                                  bool) {
  return Locked(this, [&] {
    auto it = Table().Blobs.find(blobNumber);
    if (it == Table().Blobs.end()) return kInvalidBlobHandle;
    auto size = static_cast<int64_t>(it->second.size());
    // An offset equal to the size is allowed and reads nothing. The length is cut at the end: 5
    // bytes from offset 8 of a 10-byte BLOB give 2.
    if (offset < 0 || offset > size || length < 0) return kInvalidBlobOffset;
    auto count = static_cast<int32_t>(std::min<int64_t>(length, size - offset));
    if (count > 0) stream->WriteBuffer(it->second.data() + offset, count);
    return 0;
  });
}

int32_t TqrMemoryCursor::BlobWrite(int32_t, uint64_t blobNumber, int64_t offset, int32_t length,
                                   const void* data) {
  return Locked(this, [&] {
    auto it = Table().Blobs.find(blobNumber);
    if (it == Table().Blobs.end()) return kInvalidBlobHandle;
    // A write may start at the end but not beyond it, so no undefined gap arises. It grows the
    // BLOB as needed and never shortens it: 5 bytes at offset 8 of a 10-byte BLOB make it 13 long.
    if (offset < 0 || length < 0 || offset > static_cast<int64_t>(it->second.size())) return kInvalidBlobOffset;
    auto end = static_cast<size_t>(offset) + static_cast<size_t>(length);
    if (it->second.size() < end) it->second.resize(end);
    if (length > 0) std::memcpy(it->second.data() + offset, data, static_cast<size_t>(length));
    return 0;
  });
}

int32_t TqrMemoryCursor::BlobTruncate(int32_t, uint64_t blobNumber, int64_t length) {
  return Locked(this, [&] {
    auto it = Table().Blobs.find(blobNumber);
    if (it == Table().Blobs.end()) return kInvalidBlobHandle;
    // Only shortens; a length beyond the present one is refused, not filled up.
    if (length < 0 || length > static_cast<int64_t>(it->second.size())) return kInvalidBlobOffset;
    it->second.resize(static_cast<size_t>(length));
    return 0;
  });
}

int32_t TqrMemoryCursor::BlobGetLength(int32_t, uint64_t blobNumber, int64_t& length, bool) {
  length = 0;
  return Locked(this, [&] {
    auto it = Table().Blobs.find(blobNumber);
    if (it == Table().Blobs.end()) return kInvalidBlobHandle;
    length = static_cast<int64_t>(it->second.size());
    return 0;
  });
}

int32_t TqrMemoryCursor::BlobGetLengthEx(int32_t fieldNumber, uint64_t blobNumber, int64_t& length) {
  return BlobGetLength(fieldNumber, blobNumber, length, false);
}

// Appends to the list without clearing it. The names come in the upper case in which they are
// stored.
int32_t TqrMemoryCursor::TableStreamGetList(TqrStrings& list) {
  return Locked(this, [&] {
    for (const auto& [name, bytes] : Table().Streams) list.push_back(name);
    return 0;
  });
}

// Replaces the whole content and reads the source from its start, wherever it stood. The bytes are
// read before the entry is touched, so a read that throws leaves the old content.
int32_t TqrMemoryCursor::TableStreamWrite(std::string_view streamName, TStream* stream) {
  return Locked(this, [&] {
    std::vector<uint8_t> bytes(static_cast<size_t>(stream->GetSize()));
    stream->SetPosition(0);
    if (!bytes.empty()) stream->ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    Table().Streams[Upper(streamName)] = std::move(bytes);
    return 0;
  });
}

int32_t TqrMemoryCursor::TableStreamRead(std::string_view streamName, TStream* stream) {
  return Locked(this, [&] {
    auto it = Table().Streams.find(Upper(streamName));
    if (it == Table().Streams.end()) return kNotFound;
    // Written at the target's present position; it is neither emptied nor rewound here.
    if (!it->second.empty()) stream->WriteBuffer(it->second.data(), static_cast<int32_t>(it->second.size()));
    return 0;
  });
}

int32_t TqrMemoryCursor::TableStreamDelete(std::string_view streamName) {
  return Locked(this, [&] { return Table().Streams.erase(Upper(streamName)) ? 0 : kNotFound; });
}

// Table locks hold between sessions as the server engine's do: a write lock
// keeps every other session from locking, reading with a lock and writing
// the table; a read lock keeps them from write locks and from writing.
// Within one session locks never conflict.
bool TqrMemoryCursor::LockedByOtherSession(bool writeOnly) {
  const void* session = GetOwningSession();
  // writeOnly is set when a read lock is requested, which only a foreign write lock prevents.
  // Every other caller asks for any foreign lock.
  for (const MemoryTableLock& l : Table().Locks)
    if (l.Session != session && (l.Write || !writeOnly)) return true;
  return false;
}

// Kind 0 drops read locks, 1 write locks and 2 both, and only those of this cursor. Locks are not
// counted: one release ends all of that kind the cursor has taken.
void TqrMemoryCursor::ReleaseTableLocks(int kind) {
  auto& locks = Table().Locks;
  locks.erase(std::remove_if(locks.begin(), locks.end(),
                             [&](const MemoryTableLock& l) {
                               return l.Cursor == this && (kind == 2 || l.Write == (kind == 1));
                             }),
              locks.end());
}

int32_t TqrMemoryCursor::TableIsLocked(TqrLockType lockType, TqrLockPresent& present) {
  present = lpNotAtAll;
  return Locked(this, [&] {
    for (const MemoryTableLock& l : Table().Locks) {
      // Asking with qrltNoLock looks at locks of both kinds.
      if (lockType != qrltNoLock && l.Write != (lockType == qrltWriteLock)) continue;
      if (l.Session == GetOwningSession()) {
        // A lock of the own session, even through another cursor, decides the answer at once; a
        // foreign one is only noted, as an own one may follow.
        present = lpYesByUs;
        break;
      }
      present = lpYesByAnother;
    }
    return 0;
  });
}

int32_t TqrMemoryCursor::TableLockAcquire(TqrLockType lockType) {
  return Locked(this, [&] {
    if (lockType == qrltNoLock) return 0;
    const bool write = lockType == qrltWriteLock;
    // A read lock conflicts only with foreign write locks, a write lock with any foreign lock.
    if (LockedByOtherSession(!write)) return qrErrFileLocked;
    Table().Locks.push_back({this, GetOwningSession(), write});
    return 0;
  });
}

int32_t TqrMemoryCursor::TableLockRelease(TqrLockType lockType, bool all) {
  return Locked(this, [&] {
    if (all) ReleaseTableLocks(2);
    else if (lockType != qrltNoLock) ReleaseTableLocks(lockType == qrltWriteLock ? 1 : 0);
    return 0;
  });
}

int32_t TqrMemoryCursor::ChangePassword(std::string_view password) {
  return Locked(this, [&] {
    Table().Password = password;
    return 0;
  });
}

// Kind 4 is the walked count: what lies in the range and passes the filters.
int32_t TqrMemoryCursor::GetRecordCount(int64_t& count) { return GetRecordCountEx(4, count, false); }

int32_t TqrMemoryCursor::GetRecordCountAsync(TqrAbstractTaskInfo*& task) {
  return GetRecordCountExAsync(4, task);
}

// Record locks are not kept, so the answer is lpNotAtAll whatever the record.
int32_t TqrMemoryCursor::RecordIsLocked(TqrLockType, TqrLockPresent& present) {
  present = lpNotAtAll;
  return Locked(this, [] { return 0; });
}

int32_t TqrMemoryCursor::RecordLockRelease(bool) {
  return Locked(this, [] { return 0; });
}

// This is the last number given out; the next automatic insert uses one more.
int32_t TqrMemoryCursor::AutoIncGet(int64_t& value) {
  value = 0;
  return Locked(this, [&] {
    value = Table().AutoInc;
    return 0;
  });
}

int32_t TqrMemoryCursor::AutoIncSet(int64_t value) {
  return Locked(this, [&] {
    Table().AutoInc = value;
    return 0;
  });
}

int32_t TqrMemoryCursor::SetToFilter(TqrBaseFilterDescriptor* recordFilter, TqrBaseFilterDescriptor* keyFilter,
                                     bool forward) {
  return Locked(this, [&] {
    // Key filters need key-level filtering, which this engine does not have.
    if (keyFilter) return kNotSupported;
    if (recordFilter && !Table().Dictionary) return kNotSupported;
    // Owns the search filter for the duration of this call. searchFilter_ only borrows it, so it
    // has to be cleared before the call returns.
    qrOwned<TqrBaseFilterEngine> search;
    if (recordFilter) {
      search.reset(TqrBaseFilterEngine::CreateForDescriptor(*recordFilter, this));
      // The engine is switched on explicitly, so that it takes part in the search.
      search->SetActive(true);
    }
    // The search walks the cursor's range and filters with this filter on
    // top; without a match the cursor stays where it was.
    const Where where = where_;
    const MemoryIndexEntry anchor = anchor_;
    searchFilter_ = search.get();
    // The search begins at an end of the range and not at the present place, so it finds the first
    // or last match, not the next one.
    where_ = forward ? Where::Bof : Where::Eof;
    Step(forward ? +1 : -1);
    searchFilter_ = nullptr;
    if (where_ == Where::On) return 0;
    where_ = where;
    anchor_ = anchor;
    return kNoCurrentRecord;
  });
}

int32_t TqrMemoryCursor::GetBookmarkKey(const uint8_t* bookmark, int32_t fieldNumber, Variant& value) {
  return Locked(this, [&] {
    if (!bookmark) return qrErrInvalidParameter;
    std::vector<Variant> values;
    if (int32_t r = Bookmarks().GetBookmarkKey(bookmark, BookmarkSize(), values)) return r;
    // fieldNumber counts from 0 among the key values stored in the bookmark, not among the fields
    // of the table.
    if (fieldNumber < 0 || static_cast<size_t>(fieldNumber) >= values.size()) return qrErrInvalidDescriptorNumber;
    value = values[static_cast<size_t>(fieldNumber)];
    return 0;
  });
}

}  // namespace qr::memory_engine
