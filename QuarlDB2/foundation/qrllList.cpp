/*
 * Stores pointer-sized items in a growable array, with an optional second array of data objects
 * kept in step with it. Both list kinds add through InsertAt and remove through Delete, so
 * shifting, growth and the generation counter are handled in one place; the sorted list differs in
 * finding its position by binary search. The sync wrappers own a list and a lock, and their
 * operations reach the list through scope guards. BeforeDestruction is the normal release path,
 * and the destructors catch what is left without raising.
 */
#include "foundation/qrllList.h"
#include "foundation/binary_search.h"
#include "foundation/bounded_sort.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllFastMove.h"
#include <algorithm>
#include <utility>

namespace qr {

namespace {
constexpr const char* kListModule = "qrllList";
constexpr const char* kIndexError = "List index out of bounds (%d)";
constexpr const char* kCapacityError = "List capacity out of bounds (%d)";
}  // namespace

// ---- TqrBaseList

TqrBaseList::~TqrBaseList() {
  // Normally BeforeDestruction has emptied the list; this only frees what a
  // list destroyed without it still holds.  Destructors never raise.
  if (freeDataObjects_ && data_)
    for (int32_t i = 0; i < count_; ++i) try {
        // The try is inside the loop, so one object that raises does not keep the rest from being
        // released.
        qrFreeAndNil(data_[i]);
      } catch (...) {
      }
  try {
    qrFreeMemAndNil(items_);
    qrFreeMemAndNil(data_);
  } catch (...) {
  }
}

void TqrBaseList::Error(const char* msg, int64_t data) { throw EListError(Format(msg, {static_cast<long long>(data)})); }

void TqrBaseList::CheckIndex(int32_t index) const {
  if (index < 0 || index >= count_) Error(kIndexError, index);
}

void* TqrBaseList::GetItem(int32_t index) const {
  CheckIndex(index);
  return items_[index];
}

TqrObject* TqrBaseList::GetData(int32_t index) const {
  // The index is checked first, so a bad index raises even when the list has no data array.
  CheckIndex(index);
  return useData_ ? data_[index] : nullptr;
}

void* TqrBaseList::GetLast() const { return count_ > 0 ? items_[count_ - 1] : nullptr; }

// ---- TqrWriteableList

TqrWriteableList::TqrWriteableList(int32_t initialCapacity, bool useData, bool freeDataObjects)
    : initialCapacity_(std::max(initialCapacity, 0)) {
  // Owning objects needs the array that holds them. Both flags must be set before SetCapacity,
  // which reads useData_ to decide whether data_ is allocated too.
  useData_ = useData || freeDataObjects;
  freeDataObjects_ = freeDataObjects;
  if (initialCapacity_ > 0) SetCapacity(initialCapacity_);
}

void TqrWriteableList::BeforeDestruction() {
  // With the initial capacity at 0, the SetCapacity call at the end of Clear gives up the arrays
  // instead of keeping the starting size.
  initialCapacity_ = 0;
  Clear();
  TqrBaseList::BeforeDestruction();
}

void TqrWriteableList::SetCapacity(int32_t newCapacity) {
  if (newCapacity < count_ || newCapacity > qrMaxListSize) Error(kCapacityError, newCapacity);
  if (newCapacity == capacity_) return;
  const size_t bytes = static_cast<size_t>(newCapacity) * sizeof(void*);
  qrReallocMem(items_, bytes);
  if (useData_) {
    try {
      qrReallocMem(data_, bytes);
    } catch (...) {
      // Items has the new size, Data the old one: both hold the smaller.
      capacity_ = std::min(capacity_, newCapacity);
      throw;
    }
  }
  capacity_ = newCapacity;
}

void TqrWriteableList::Grow() {
  // From empty, the capacity runs 0, 4, 8, 12, 28, 44, 60, 76, 95. The sum stays within int32_t,
  // because capacity_ never exceeds qrMaxListSize.
  int32_t delta = capacity_ > 64 ? capacity_ / 4 : (capacity_ > 8 ? 16 : 4);
  SetCapacity(capacity_ + delta);
}

// Called before InsertAt, which would silently drop the object of a list without a data array.
void TqrWriteableList::CheckData(TqrObject* data) const { QR_CHECK(useData_ || !data, kListModule); }

void TqrWriteableList::InsertAt(int32_t index, void* item, TqrObject* data) {
  // Growing comes before any change, so a failure here leaves items, count and generation as they
  // were. The index is not checked here; callers pass a valid one.
  if (count_ == capacity_) Grow();
  if (index < count_) {
    // The areas overlap, which qrMove allows. Inserting at 1 into 4 items moves 3 pointers up one
    // slot; appending skips the move.
    qrMove(&items_[index], &items_[index + 1], static_cast<ptrdiff_t>(count_ - index) * sizeof(void*));
    if (useData_) qrMove(&data_[index], &data_[index + 1], static_cast<ptrdiff_t>(count_ - index) * sizeof(void*));
  }
  items_[index] = item;
  if (useData_) data_[index] = data;
  ++count_;
  ++generation_;
}

void TqrWriteableList::Delete(int32_t index) {
  CheckIndex(index);
  // Fetched now because the shift below overwrites the slot.
  TqrObject* owned = freeDataObjects_ ? data_[index] : nullptr;
  --count_;
  ++generation_;
  // count_ is already reduced, so count_ - index is the number of items behind the removed one:
  // deleting index 1 of 5 moves 3. Deleting the last item moves nothing.
  if (index < count_) {
    qrMove(&items_[index + 1], &items_[index], static_cast<ptrdiff_t>(count_ - index) * sizeof(void*));
    if (useData_) qrMove(&data_[index + 1], &data_[index], static_cast<ptrdiff_t>(count_ - index) * sizeof(void*));
  }
  // Released once the list is consistent again, so the object's own
  // clean-up may look at the list.
  qrFreeAndNil(owned);
}

int32_t TqrWriteableList::Remove(void* item) {
  // IndexOf is virtual: a linear search by identity in TqrList, a binary search through Compare in
  // TqrSortedList. With an overridden Compare, the item removed may be a different pointer that
  // compares equal.
  int32_t index = IndexOf(item);
  if (index >= 0) Delete(index);
  return index;
}

void TqrWriteableList::Clear() {
  if (count_ > 0) {
    if (freeDataObjects_)
      for (int32_t i = 0; i < count_; ++i) qrFreeAndNil(data_[i]);
    ++generation_;
  }
  // Must be zeroed before SetCapacity, which refuses a capacity below the count: clearing 10 items
  // with an initial capacity of 4 would raise.
  count_ = 0;
  SetCapacity(initialCapacity_);
}

// ---- TqrList

int32_t TqrList::IndexOf(void* item) const {
  for (int32_t i = 0; i < count_; ++i)
    if (items_[i] == item) return i;
  return -1;
}

int32_t TqrList::Add(void* item) {
  int32_t index = count_;
  InsertAt(index, item, nullptr);
  return index;
}

int32_t TqrList::AddWithData(void* item, TqrObject* data) {
  CheckData(data);
  int32_t index = count_;
  InsertAt(index, item, data);
  return index;
}

void TqrList::Insert(int32_t index, void* item) {
  if (index < 0 || index > count_) Error(kIndexError, index);
  InsertAt(index, item, nullptr);
}

void TqrList::QuickSort(int32_t lo, int32_t hi, const TqrListSortCompare& compare, bool& exchanged) {
  // The pivot is held by value, not by index, so an exchange that moves its slot does not change
  // what the others are compared with.
  void* pivot = nullptr;
  auto pick = [&](int32_t p) { pivot = items_[p]; };
  auto against = [&](int32_t i) { return compare(items_[i], pivot); };
  auto exchange = [&](int32_t i, int32_t j) {
    std::swap(items_[i], items_[j]);
    if (useData_) std::swap(data_[i], data_[j]);
    exchanged = true;
  };
  qrBoundedQuickSort(lo, hi, pick, against, exchange);
}

void TqrList::Sort(const TqrListSortCompare& compare) {
  if (count_ == 0 || !items_) return;
  bool exchanged = false;
  QuickSort(0, count_ - 1, compare, exchanged);
  // A single item counts as exchanged with itself.
  if (exchanged || count_ == 1) ++generation_;
}

// ---- TqrSortedList

int TqrSortedList::Compare(void* item1, void* item2) const {
  // Compared rather than subtracted, because the difference of two 64-bit values may not fit the
  // int result.
  auto a = reinterpret_cast<uintptr_t>(item1);
  auto b = reinterpret_cast<uintptr_t>(item2);
  return a < b ? -1 : (a > b ? 1 : 0);
}

bool TqrSortedList::Find(void* key, int32_t& index) const {
  const BinarySearchResult r = qrBinarySearch(count_ > 0 ? static_cast<size_t>(count_) : 0,
                                              [&](size_t i) { return Compare(items_[i], key); });
  index = static_cast<int32_t>(r.index);
  return r.found;
}

int32_t TqrSortedList::IndexOf(void* item) const {
  int32_t index;
  return Find(item, index) ? index : -1;
}

int32_t TqrSortedList::Add(void* item) { return AddWithData(item, nullptr); }

int32_t TqrSortedList::AddWithData(void* item, TqrObject* data) {
  CheckData(data);
  int32_t index;
  // With items 10, 20, 30, adding 25 finds nothing and is inserted at 2. Adding 20 answers 1, and
  // the data object passed is neither stored nor released, so it stays with the caller.
  if (!Find(item, index)) InsertAt(index, item, data);
  return index;
}

// ---- sync access

TqrListSyncAccess::~TqrListSyncAccess() {
  // Only a wrapper destroyed without BeforeDestruction (a failed
  // constructor) still holds its list here.
  try {
    qrFreeAndNil(list_);
  } catch (...) {
  }
}

void TqrListSyncAccess::BeforeDestruction() {
  qrFreeAndNil(list_);
  TqrObject::BeforeDestruction();
}

void TqrListSyncAccess::Add(void* item) {
  ListWriteGuard<> g(*this);
  g->Add(item);
}

bool TqrListSyncAccess::Remove(void* item) {
  ListWriteGuard<> g(*this);
  return g->Remove(item) >= 0;
}

void TqrListSyncAccess::Clear() {
  ListWriteGuard<> g(*this);
  g->Clear();
}

int32_t TqrListSyncAccess::GetCount() {
  ListReadGuard<> g(*this);
  return g->Count();
}

TqrListPortal::TqrListPortal(TqrWriteableList* list) : TqrListSyncAccess(list) {
  // If this raises, the base part is already built, so its destructor runs and releases the list;
  // the caller must not free it again.
  portal_ = create<TqrInternalReadWritePortal>();
}

TqrListPortal::~TqrListPortal() {
  try {
    qrFreeAndNil(portal_);
  } catch (...) {
  }
}

void TqrListPortal::BeforeDestruction() {
  // The list goes first, so the portal still exists if releasing the list raises.
  TqrListSyncAccess::BeforeDestruction();
  qrFreeAndNil(portal_);
}

TqrWriteableList* TqrListPortal::BeginRead() {
  portal_->BeginRead();
  // Readers get the same modifiable pointer as writers; nothing in the type stops a change, so
  // callers must not make one under the read lock.
  return list_;
}

void TqrListPortal::EndRead() { portal_->EndRead(); }

TqrWriteableList* TqrListPortal::BeginWrite() {
  portal_->BeginWrite();
  return list_;
}

void TqrListPortal::EndWrite() { portal_->EndWrite(); }

TqrListPadlock::TqrListPadlock(TqrWriteableList* list) : TqrListSyncAccess(list) {
  padlock_ = create<TqrPadlock>(TqrLockLevel::Unranked, false);
}

TqrListPadlock::~TqrListPadlock() {
  try {
    qrFreeAndNil(padlock_);
  } catch (...) {
  }
}

void TqrListPadlock::BeforeDestruction() {
  TqrListSyncAccess::BeforeDestruction();
  qrFreeAndNil(padlock_);
}

// BeginRead is not overridden, so the base forwards reads here and they take the padlock as well.
TqrWriteableList* TqrListPadlock::BeginWrite() {
  padlock_->Lock();
  return list_;
}

void TqrListPadlock::EndWrite() { padlock_->Unlock(); }

// ---- fast string lists

int TqrFastStringList::CompareStrings(const std::string& s1, const std::string& s2) const {
  return CaseSensitive() ? CompareStr(s1, s2) : CompareText(s1, s2);
}

TqrFastStringListCS::TqrFastStringListCS(TDuplicates duplicates) {
  SetDuplicates(duplicates);
  SetSorted(true);
  SetCaseSensitive(true);
}

int TqrFastStringListCS::CompareStrings(const std::string& s1, const std::string& s2) const {
  // Skips the byte comparison when a string meets itself. This override does not consult
  // CaseSensitive(), so changing that property later would not alter the ordering.
  if (&s1 == &s2) return 0;  // the same string instance
  return CompareStr(s1, s2);
}

}  // namespace qr
