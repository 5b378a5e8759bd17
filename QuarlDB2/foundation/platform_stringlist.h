// The platform's string list: byte strings with an object each, optionally
// kept sorted through a virtual comparison, with the platform's duplicate
// rules and error texts.  Registries, name maps and caches of the engine use
// it directly or through the fast string lists of qrllList.
//
// Invariants:
//   1. While Sorted, the strings are in ascending order of CompareStrings;
//      Insert and Put are refused then ("Operation not allowed on sorted
//      list").
//   2. A failing operation leaves the list unchanged.
// The base comparison is the ordinal one (CompareStr, or CompareText when
// not case-sensitive); it never depends on the machine's locale.
#pragma once

#include "foundation/platform_exceptions.h"
#include "foundation/qrllMemoryManager.h"
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

// The platform's duplicates modes: what a sorted list does with a string it
// holds already (the wide-string lists use them too).
enum TDuplicates : uint8_t { dupIgnore = 0, dupAccept = 1, dupError = 2 };

// Ordinal comparison: the first differing byte decides (difference of the
// unsigned values), else the difference of the lengths.
int CompareStr(std::string_view a, std::string_view b);
// As CompareStr with ASCII letters folded to upper case.
int CompareText(std::string_view a, std::string_view b);

class TStringList : public TqrObject {
  QR_CLASS(TStringList, TqrObject)
 public:
  TStringList() = default;

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // Both raise "List index out of bounds (%d)" outside 0..Count-1.
  const std::string& Strings(int32_t index) const;
  void* Objects(int32_t index) const;
  void Put(int32_t index, std::string s);
  void PutObject(int32_t index, void* object);

  // Unsorted: appends.  Sorted: inserts at the found position; a present
  // string is ignored (its index answered), accepted, or refused with
  // "String list does not allow duplicates", as Duplicates says.
  int32_t Add(std::string s);
  int32_t AddObject(std::string s, void* object);
  void Insert(int32_t index, std::string s);
  void InsertObject(int32_t index, std::string s, void* object);
  void Delete(int32_t index);
  void Clear();
  void Exchange(int32_t index1, int32_t index2);

  // Sorted: binary search; unsorted: linear.  -1 when absent.
  virtual int32_t IndexOf(std::string_view s) const;
  int32_t IndexOfObject(const void* object) const;
  // Binary search of a sorted list: true with the index of a match (the
  // first of equal ones unless duplicates are accepted), or false with the
  // insert position.
  virtual bool Find(std::string_view s, int32_t& index) const;

  virtual void Sort();
  // Sorts with the caller's comparison of two indexes.
  void CustomSort(const std::function<int(TStringList& list, int32_t index1, int32_t index2)>& compare);

  bool Sorted() const { return sorted_; }
  void SetSorted(bool value);
  bool CaseSensitive() const { return caseSensitive_; }
  void SetCaseSensitive(bool value);
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates value) { duplicates_ = value; }

  // The order of two strings: negative, 0 or positive.
  virtual int CompareStrings(const std::string& s1, const std::string& s2) const;

 protected:
  [[noreturn]] static void Error(const char* msg, int64_t data);
  void CheckIndex(int32_t index) const;
  void InsertItem(int32_t index, std::string s, void* object);

 private:
  struct Item {
    std::string String;
    void* Object = nullptr;
  };
  void QuickSort(int32_t lo, int32_t hi,
                 const std::function<int(TStringList& list, int32_t index1, int32_t index2)>& compare);

  std::vector<Item> items_;
  bool sorted_ = false;
  bool caseSensitive_ = false;
  TDuplicates duplicates_ = dupIgnore;
};

}  // namespace qr
