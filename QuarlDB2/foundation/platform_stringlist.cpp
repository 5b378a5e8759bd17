/*
 * Keeps strings with an attached object pointer in one vector and, when sorted, places new strings
 * by binary search. CompareStrings decides the order for searching and for the default sort, so an
 * override of it changes both together. Additions to a sorted list go through Find, which supplies
 * either the match or the insert position, and then through InsertItem, which does no checks
 * itself. Changing the sorted flag or the case rule sorts the items again where the order depends
 * on it. The attached objects are plain pointers that the list stores but does not free.
 */
#include "foundation/platform_stringlist.h"
#include "foundation/binary_search.h"
#include "foundation/bounded_sort.h"
#include "foundation/format.h"
#include <algorithm>
#include <utility>

namespace qr {

namespace {
constexpr const char* kStringListIndexError = "List index out of bounds (%d)";
constexpr const char* kDuplicateError = "String list does not allow duplicates";
constexpr const char* kSortedError = "Operation not allowed on sorted list";

// Folds ASCII letters only ('a' 97 becomes 'A' 65); bytes from 128 up pass unchanged, so
// multi-byte characters are compared as they are.
inline unsigned char Upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }
}  // namespace

int CompareStr(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned bytes, because plain char may be signed and would then put bytes from
    // 128 up before the ASCII ones.
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[i]);
    if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
  }
  // With a common prefix the shorter string comes first: "ab" against "abc" gives -1.
  return static_cast<int>(static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size()));
}

int CompareText(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Folding to upper rather than lower case fixes where the characters between 'Z' and 'a' fall:
    // '_' (95) sorts after every letter, so "a_" comes after "ab" (95 - 66 = 29).
    unsigned char ca = Upper(static_cast<unsigned char>(a[i]));
    unsigned char cb = Upper(static_cast<unsigned char>(b[i]));
    if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
  }
  return static_cast<int>(static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size()));
}

void TStringList::Error(const char* msg, int64_t data) {
  throw EStringListError(Format(msg, {static_cast<long long>(data)}));
}

void TStringList::CheckIndex(int32_t index) const {
  if (index < 0 || index >= Count()) Error(kStringListIndexError, index);
}

// The reference points into the list's own storage, so it must not be kept across a call that
// adds, deletes or moves items.
const std::string& TStringList::Strings(int32_t index) const {
  CheckIndex(index);
  return items_[index].String;
}

void* TStringList::Objects(int32_t index) const {
  CheckIndex(index);
  return items_[index].Object;
}

void TStringList::Put(int32_t index, std::string s) {
  // Tested before the index, so on a sorted list even a bad index reports the sorted error.
  // Replacing a string in place could break the order that Find relies on.
  if (sorted_) throw EStringListError(kSortedError);
  CheckIndex(index);
  items_[index].String = std::move(s);
}

// Allowed on a sorted list too, since objects play no part in the default order.
void TStringList::PutObject(int32_t index, void* object) {
  CheckIndex(index);
  items_[index].Object = object;
}

int32_t TStringList::Add(std::string s) { return AddObject(std::move(s), nullptr); }

int32_t TStringList::AddObject(std::string s, void* object) {
  int32_t index = Count();
  // Find sets index in both outcomes. Without a match it is the insert position; with a match
  // under dupAccept the new string goes in at the index of the equal one. An unsorted list skips
  // the search, keeps index at Count and does not look for duplicates.
  if (sorted_ && Find(s, index)) {
    if (duplicates_ == dupIgnore) return index;
    if (duplicates_ == dupError) throw EStringListError(kDuplicateError);
  }
  InsertItem(index, std::move(s), object);
  return index;
}

void TStringList::Insert(int32_t index, std::string s) { InsertObject(index, std::move(s), nullptr); }

void TStringList::InsertObject(int32_t index, std::string s, void* object) {
  if (sorted_) throw EStringListError(kSortedError);
  // Unlike CheckIndex this admits index equal to Count, which appends.
  if (index < 0 || index > Count()) Error(kStringListIndexError, index);
  InsertItem(index, std::move(s), object);
}

void TStringList::InsertItem(int32_t index, std::string s, void* object) {
  // The caller must have checked that index lies in 0..Count and, for a sorted list, that it fits
  // the order. Later items move up by one.
  items_.insert(items_.begin() + index, Item{std::move(s), object});
}

void TStringList::Delete(int32_t index) {
  CheckIndex(index);
  // Later items move down by one, so a loop that deletes while it walks should run from the end.
  // The object pointer is dropped, not freed.
  items_.erase(items_.begin() + index);
}

void TStringList::Clear() { items_.clear(); }

void TStringList::Exchange(int32_t index1, int32_t index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  std::swap(items_[index1], items_[index2]);
}

int32_t TStringList::IndexOf(std::string_view s) const {
  if (sorted_) {
    int32_t index;
    // On a miss Find leaves the insert position in index, which must not be taken for a match,
    // hence the -1.
    return Find(s, index) ? index : -1;
  }
  // CompareStrings takes std::string references, so the view is copied once here rather than for
  // each item.
  const std::string key(s);
  for (int32_t i = 0; i < Count(); ++i)
    if (CompareStrings(items_[i].String, key) == 0) return i;
  return -1;
}

int32_t TStringList::IndexOfObject(const void* object) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (items_[i].Object == object) return i;
  return -1;
}

bool TStringList::Find(std::string_view s, int32_t& index) const {
  const std::string key(s);
  // A list that accepts duplicates answers the first of equal strings.
  const BinarySearchResult r = qrBinarySearch(
      Count() > 0 ? static_cast<size_t>(Count()) : 0,
      [&](size_t i) { return CompareStrings(items_[i].String, key); }, duplicates_ == dupAccept);
  // Set whether or not there was a match; AddObject depends on the insert position of a miss.
  index = static_cast<int32_t>(r.index);
  return r.found;
}

void TStringList::QuickSort(int32_t lo, int32_t hi,
                            const std::function<int(TStringList& list, int32_t index1, int32_t index2)>& compare) {
  // The comparison takes positions, so the pivot is followed by position.
  int32_t p = 0;
  // Remembers only where the pivot is, as the caller's comparison cannot be given a copied item.
  auto pick = [&](int32_t at) { p = at; };
  auto against = [&](int32_t i) { return compare(*this, i, p); };
  auto exchange = [&](int32_t i, int32_t j) {
    if (i == j) return;
    std::swap(items_[i], items_[j]);
    // When the pivot itself is moved, p follows it: with p = 3, exchanging 3 and 7 sets p to 7.
    // Without this the rest of the partition would compare against a different item.
    if (p == i)
      p = j;
    else if (p == j)
      p = i;
  };
  qrBoundedQuickSort(lo, hi, pick, against, exchange);
}

void TStringList::CustomSort(const std::function<int(TStringList& list, int32_t index1, int32_t index2)>& compare) {
  // Lists of 0 or 1 items are in order already, and an empty one would give an upper bound of -1.
  if (Count() > 1) QuickSort(0, Count() - 1, compare);
}

void TStringList::Sort() {
  // Goes through the virtual CompareStrings, so the result has the order that Find searches by.
  CustomSort([](TStringList& l, int32_t a, int32_t b) { return l.CompareStrings(l.items_[a].String, l.items_[b].String); });
}

void TStringList::SetSorted(bool value) {
  if (sorted_ == value) return;
  // Sorted before the flag is set, so the flag is not raised if the sort throws. Clearing the flag
  // leaves the items in their present order.
  if (value) Sort();
  sorted_ = value;
}

void TStringList::SetCaseSensitive(bool value) {
  if (caseSensitive_ == value) return;
  // Must be stored before Sort, because CompareStrings reads it. A sorted list has to be sorted
  // again as the two rules order differently: "a" precedes "B" without regard to case but follows
  // it with case.
  caseSensitive_ = value;
  if (sorted_) Sort();
}

int TStringList::CompareStrings(const std::string& s1, const std::string& s2) const {
  return caseSensitive_ ? CompareStr(s1, s2) : CompareText(s1, s2);
}

}  // namespace qr
