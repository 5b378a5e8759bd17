// The owned, keyed list behind the dictionary's lists of items (tables,
// custom descriptors, files, validations, fields, indices, references...).
//
// A list owns its items: each is freed (qr::free, through qrOwned) when it
// leaves the list, and the list frees what is left from the last to the first
// when it is cleared or destroyed.  Items are reached as plain pointers, which
// stay valid while the item is in the list.  An item's key (its name, or a
// file's extension) comes from the Key hook; keys compare with ASCII case
// folding, as every engine identifier does.
//
// Invariants:
//   1. The list never holds a freed item: an item leaves the list before it
//      is freed.
//   2. Stream entries are the item's class name, its key, then its body;
//      reading replaces the present items and adds each one before its body
//      is read, so a failing read leaves a list the owner can free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dictionary/dictionary_item.h"
#include "dictionary/stream_helpers.h"
#include "foundation/qrllErrors.h"

namespace qr {

// The default key of a listed item: its name.
struct TqrItemNameKey {
  template <class T>
  static const std::string& Of(const T& item) {
    return item.GetName();
  }
};

template <class T, class Key = TqrItemNameKey>
class TqrOwnedItemList {
  using Slots = std::vector<qrOwned<T>>;

 public:
  // Iterates the items as plain (borrowed) pointers.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T*;
    using difference_type = std::ptrdiff_t;
    using pointer = T* const*;
    using reference = T*;

    const_iterator() = default;
    explicit const_iterator(typename Slots::const_iterator at) : at_(at) {}
    T* operator*() const { return at_->get(); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(at_++); }
    bool operator==(const const_iterator& o) const = default;

   private:
    typename Slots::const_iterator at_;
  };

  TqrOwnedItemList() = default;
  TqrOwnedItemList(const TqrOwnedItemList&) = delete;
  TqrOwnedItemList& operator=(const TqrOwnedItemList&) = delete;
  ~TqrOwnedItemList() { Clear(); }

  static const std::string& KeyOf(const T& item) { return Key::Of(item); }

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  T* operator[](size_t i) const { return items_[i].get(); }
  // As operator[], raising std::out_of_range outside the list.
  T* at(size_t i) const { return items_.at(i).get(); }
  T* back() const { return items_.back().get(); }

  // Takes ownership of the item at the end (or at position) and answers it.
  T* Add(qrOwned<T> item) {
    items_.push_back(std::move(item));
    return items_.back().get();
  }
  T* Insert(size_t position, qrOwned<T> item) {
    return items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(position), std::move(item))->get();
  }

  // Position of the first item whose key matches without case, or -1.
  int32_t Find(std::string_view key) const {
    for (size_t i = 0; i < items_.size(); ++i)
      if (qrSameText(KeyOf(*items_[i]), key)) return static_cast<int32_t>(i);
    return -1;
  }

  // Hands the item at position to the caller; the list no longer holds it.
  qrOwned<T> Take(size_t position) {
    qrOwned<T> item = std::move(items_[position]);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(position));
    return item;
  }
  // Removes and frees the item at position.
  void Remove(size_t position) { Take(position); }

  // Frees every item, the last first.
  void Clear() {
    while (!items_.empty()) {
      qrOwned<T> item = std::move(items_.back());
      items_.pop_back();
    }
  }

  // Equal when as long and equal item by item.
  bool Equals(const TqrOwnedItemList& other) const {
    if (items_.size() != other.items_.size()) return false;
    for (size_t i = 0; i < items_.size(); ++i)
      if (!items_[i]->IsEqual(*other.items_[i])) return false;
    return true;
  }

  // Raises `code` through owner with fmt (one %s: the key) when key is in
  // use already.
  void CheckNewKey(const TqrDictionaryItem& owner, std::string_view key, int32_t code, std::string_view fmt) const {
    if (Find(key) >= 0) owner.RaiseError(code, fmt, {std::string(key)});
  }
  // Raises qrErrNameNotUnique through owner with fmt (one %s: the key) for
  // the first item whose key an earlier item has already.
  void CheckUniqueKeys(const TqrDictionaryItem& owner, std::string_view fmt) const {
    for (size_t i = 0; i < items_.size(); ++i)
      for (size_t j = 0; j < i; ++j)
        if (qrSameText(KeyOf(*items_[i]), KeyOf(*items_[j]))) owner.RaiseError(qrErrNameNotUnique, fmt, {KeyOf(*items_[i])});
  }
  void ValidateEach() const {
    for (const qrOwned<T>& item : items_) item->Validate();
  }

  // Writes each item as class name, key, body.
  void WriteEntries(TqrWriter& writer, int32_t peerVersion) const {
    for (const qrOwned<T>& item : items_) {
      writer.WriteString(item->ClassName());
      writer.WriteString(KeyOf(*item));
      item->WriteTo(writer, peerVersion);
    }
  }

  // Reads count entries written by WriteEntries in place of the present
  // items.  accept(cls) may refuse a class the stream names; make(cls, key,
  // index) makes the item; a Scope lives (made from owner) while an item is
  // made and its body read.
  struct NoScope {
    explicit NoScope(const TqrDictionaryItem&) {}
  };
  struct AcceptAny {
    void operator()(const ClassInfo&) const {}
  };
  template <class Scope = NoScope, class Make, class Accept = AcceptAny>
  void ReadEntries(TqrReader& reader, int32_t count, const TqrDictionaryItem& owner, const char* kind, Make make,
                   Accept accept = {}) {
    Clear();
    for (int32_t i = 0; i < count; ++i) {
      const ClassInfo& cls = dictionary_stream::ReadClass<T>(reader, kind, owner);
      accept(cls);
      std::string key = reader.ReadString();
      Scope scope(owner);
      Add(make(cls, std::move(key), i))->ReadFrom(reader);
    }
  }

 private:
  Slots items_;
};

}  // namespace qr
