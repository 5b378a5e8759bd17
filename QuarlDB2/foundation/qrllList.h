// The engine's lists: an unsorted list, a sorted list with binary search
// through an overridable comparison, an optional parallel array of data
// objects the list can own, a generation counter that changes with every
// change of the contents, and two wrappers that hand a list out only under a
// lock (a read/write portal or a padlock).  Two string lists with cheap,
// locale-free comparisons complete the module.
//
// Items are pointer-sized values (pointers or numbers), never truncated.
//
// Invariants of TqrBaseList:
//   1. 0 <= Count <= Capacity <= qrMaxListSize; Items (and Data when UseData)
//      hold at least Capacity slots; both are null when Capacity is 0.
//   2. FreeDataObjects implies UseData; the list then owns every non-null
//      object in Data[0..Count-1] and releases it with qrFreeAndNil.
//   3. Generation grows by one with every change of the contents (add,
//      insert, delete, a clear of a non-empty list, a sort that exchanged
//      anything); capacity changes and refused adds leave it alone.
//   4. A failing operation (index or capacity error, out of memory) leaves
//      the list as it was.
// The lists are not thread-safe; their owner serialises access, or wraps
// them in a TqrListPortal / TqrListPadlock.
#pragma once

#include "foundation/platform_stringlist.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/qrllSync.h"
#include "foundation/qrllSyncPortal.h"
#include <cstdint>
#include <functional>

namespace qr {

// The largest capacity a list accepts.
constexpr int32_t qrMaxListSize = 0x7FFFFFF;

class TqrBaseList : public TqrObject {
  QR_CLASS(TqrBaseList, TqrObject)
 public:
  ~TqrBaseList() override;

  // Raises EListError with `msg` formatted with `data`.
  [[noreturn]] static void Error(const char* msg, int64_t data);

  // Index of the item, -1 when absent.
  virtual int32_t IndexOf(void* item) const = 0;

  // Raises "List index out of bounds (%d)" outside 0..Count-1.
  void* GetItem(int32_t index) const;
  // The data object of an index (nil without UseData); same index check.
  TqrObject* GetData(int32_t index) const;
  // The last item, or nil for an empty list.
  void* GetLast() const;

  int32_t Count() const { return count_; }
  int32_t Capacity() const { return capacity_; }
  uint32_t Generation() const { return generation_; }
  bool UseData() const { return useData_; }
  bool FreeDataObjects() const { return freeDataObjects_; }
  void* const* Items() const { return items_; }
  TqrObject* const* Data() const { return data_; }

 protected:
  TqrBaseList() = default;
  void CheckIndex(int32_t index) const;

  void** items_ = nullptr;
  bool useData_ = false;
  bool freeDataObjects_ = false;
  TqrObject** data_ = nullptr;
  int32_t count_ = 0;
  int32_t capacity_ = 0;
  uint32_t generation_ = 0;
};

class TqrWriteableList : public TqrBaseList {
  QR_CLASS(TqrWriteableList, TqrBaseList)
 public:
  // initialCapacity below 0 counts as 0; above 0 the arrays are allocated at
  // once.  freeDataObjects sets both FreeDataObjects and UseData.
  explicit TqrWriteableList(int32_t initialCapacity = 0, bool useData = false, bool freeDataObjects = false);

  // Index of the item (the existing one for a sorted list that has it).
  virtual int32_t Add(void* item) = 0;
  // As Add, storing `data` with a new item.  Without UseData only a nil data
  // object is accepted (consistency check).
  virtual int32_t AddWithData(void* item, TqrObject* data) = 0;

  // Raises "List index out of bounds (%d)" outside 0..Count-1; releases an
  // owned data object.
  void Delete(int32_t index);
  // The item's former index, or -1 when absent.
  int32_t Remove(void* item);
  // Releases owned data objects, empties the list and sets the capacity back
  // to InitialCapacity (0 frees the arrays).
  void Clear();
  // Raises "List capacity out of bounds (%d)" below Count or above
  // qrMaxListSize; EOutOfMemory leaves the list as it was.
  void SetCapacity(int32_t newCapacity);
  // The next capacity step: +4 up to 8, +16 up to 64, then +25%.
  void Grow();

  int32_t InitialCapacity() const { return initialCapacity_; }

  // Releases the owned data objects (may raise, then nothing is destroyed).
  void BeforeDestruction() override;

 protected:
  // Stores item (and data) at index 0..Count, moving the rest up; grows first
  // when full.
  void InsertAt(int32_t index, void* item, TqrObject* data);
  void CheckData(TqrObject* data) const;

  int32_t initialCapacity_;
};

// Compare function of TqrList::Sort: negative, 0 or positive.
using TqrListSortCompare = std::function<int(void* item1, void* item2)>;

class TqrList : public TqrWriteableList {
  QR_CLASS(TqrList, TqrWriteableList)
 public:
  using TqrWriteableList::TqrWriteableList;

  // Linear search from index 0; the first equal item wins.
  int32_t IndexOf(void* item) const override;
  // Appends (data nil).
  int32_t Add(void* item) override;
  int32_t AddWithData(void* item, TqrObject* data) override;
  // Index 0..Count is valid; the new item's data is nil.
  void Insert(int32_t index, void* item);
  // Quicksort with the caller's comparison, moving data along with items.
  void Sort(const TqrListSortCompare& compare);

 private:
  void QuickSort(int32_t lo, int32_t hi, const TqrListSortCompare& compare, bool& exchanged);
};

// A list kept in ascending order of Compare, without duplicates.
class TqrSortedList : public TqrWriteableList {
  QR_CLASS(TqrSortedList, TqrWriteableList)
 public:
  using TqrWriteableList::TqrWriteableList;

  // Binary search: true with the item's index, or false with the insert
  // position.
  bool Find(void* key, int32_t& index) const;
  int32_t IndexOf(void* item) const override;
  // A present key changes nothing and answers its index.
  int32_t Add(void* item) override;
  // As Add; `data` is stored only for a new item.
  int32_t AddWithData(void* item, TqrObject* data) override;

  // -1, 0 or 1.  The base compares items as unsigned numbers.
  virtual int Compare(void* item1, void* item2) const;
};

// A list handed out only under a lock.  Owns the list from construction on.
class TqrListSyncAccess : public TqrObject {
  QR_CLASS(TqrListSyncAccess, TqrObject)
 public:
  explicit TqrListSyncAccess(TqrWriteableList* list) : list_(list) {}
  ~TqrListSyncAccess() override;

  // The list, locked for reading.  Base: BeginWrite.
  virtual TqrWriteableList* BeginRead() { return BeginWrite(); }
  virtual void EndRead() { EndWrite(); }
  // The list, locked for writing.
  virtual TqrWriteableList* BeginWrite() = 0;
  virtual void EndWrite() = 0;

  // Each runs under the write lock, released also when the operation raises.
  void Add(void* item);
  // True when the item was present.
  bool Remove(void* item);
  void Clear();
  // Under the read lock.
  int32_t GetCount();

  // Releases the list (then descendants release their lock).
  void BeforeDestruction() override;

 protected:
  TqrWriteableList* list_;
};

// Many readers or one writer, with the portal's re-entrancy rules.
class TqrListPortal : public TqrListSyncAccess {
  QR_CLASS(TqrListPortal, TqrListSyncAccess)
 public:
  explicit TqrListPortal(TqrWriteableList* list);
  ~TqrListPortal() override;

  TqrWriteableList* BeginRead() override;
  void EndRead() override;
  TqrWriteableList* BeginWrite() override;
  void EndWrite() override;
  void BeforeDestruction() override;

  TqrInternalReadWritePortal* Portal() const { return portal_; }

 private:
  TqrInternalReadWritePortal* portal_;
};

// One thread at a time, for reading and writing alike.
class TqrListPadlock : public TqrListSyncAccess {
  QR_CLASS(TqrListPadlock, TqrListSyncAccess)
 public:
  explicit TqrListPadlock(TqrWriteableList* list);
  ~TqrListPadlock() override;

  TqrWriteableList* BeginWrite() override;
  void EndWrite() override;
  void BeforeDestruction() override;

  TqrPadlock* Padlock() const { return padlock_; }

 private:
  TqrPadlock* padlock_;
};

// Holds a guarded list for reading for one scope.
template <class L = TqrWriteableList>
class ListReadGuard {
 public:
  explicit ListReadGuard(TqrListSyncAccess& access) : access_(access), list_(static_cast<L*>(access.BeginRead())) {}
  ~ListReadGuard() { access_.EndRead(); }
  ListReadGuard(const ListReadGuard&) = delete;
  ListReadGuard& operator=(const ListReadGuard&) = delete;
  L* operator->() const { return list_; }
  L* List() const { return list_; }

 private:
  TqrListSyncAccess& access_;
  L* list_;
};

// Holds a guarded list for writing for one scope.
template <class L = TqrWriteableList>
class ListWriteGuard {
 public:
  explicit ListWriteGuard(TqrListSyncAccess& access) : access_(access), list_(static_cast<L*>(access.BeginWrite())) {}
  ~ListWriteGuard() { access_.EndWrite(); }
  ListWriteGuard(const ListWriteGuard&) = delete;
  ListWriteGuard& operator=(const ListWriteGuard&) = delete;
  L* operator->() const { return list_; }
  L* List() const { return list_; }

 private:
  TqrListSyncAccess& access_;
  L* list_;
};

// A string list that compares without the locale: ordinal bytes when case
// sensitive, ASCII case folding otherwise.
class TqrFastStringList : public TStringList {
  QR_CLASS(TqrFastStringList, TStringList)
 public:
  using TStringList::TStringList;
  int CompareStrings(const std::string& s1, const std::string& s2) const override;
};

// A sorted, case-sensitive fast string list with the given duplicates mode;
// compares byte by byte (the engine keys caches by decimal numbers with it).
class TqrFastStringListCS : public TqrFastStringList {
  QR_CLASS(TqrFastStringListCS, TqrFastStringList)
 public:
  explicit TqrFastStringListCS(TDuplicates duplicates);
  int CompareStrings(const std::string& s1, const std::string& s2) const override;
};

}  // namespace qr
