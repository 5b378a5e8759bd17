// One intrusive doubly linked list for every parent/child chain of the
// engine (sessions under the engine, cursors under a database, files queued
// for a flush, ...).  The child carries its own link as a base class, so
// linking never allocates and a child unlinks itself in O(1) without a
// search.  An object that sits on several kinds of list at once derives from
// one node per kind, told apart by a tag type.
//
// Owns: nothing.  A list never frees a child and never locks: its owner
// guards it (usually with a padlock) and decides when children go.
// Invariants:
//   1. a node is on at most one list of its tag at a time, and knows which
//      (IsLinked); prev/next are null while it is not linked;
//   2. First/Last/Count describe exactly the nodes linked, in the order they
//      were pushed;
//   3. pushing a linked node or removing a node from a list it is not on is
//      a broken invariant and raises EAssertionFailed before anything moves;
//   4. a list that goes away unlinks whatever is still on it.
// T must derive publicly from IntrusiveListNode<Tag>.  The list's members
// that hand out a T* need T complete; the declaration of a list does not.
#pragma once

#include "foundation/consistency_check.h"
#include <cstddef>
#include <iterator>

namespace qr {

template <class T, class Tag>
class IntrusiveList;

template <class Tag = void>
class IntrusiveListNode {
 public:
  IntrusiveListNode() = default;
  IntrusiveListNode(const IntrusiveListNode&) = delete;
  IntrusiveListNode& operator=(const IntrusiveListNode&) = delete;

  bool IsLinked() const { return list_ != nullptr; }

 protected:
  ~IntrusiveListNode() = default;

 private:
  template <class, class>
  friend class IntrusiveList;

  const void* list_ = nullptr;  // the list the node is on
  IntrusiveListNode* prev_ = nullptr;
  IntrusiveListNode* next_ = nullptr;
};

template <class T, class Tag = void>
class IntrusiveList {
  using Node = IntrusiveListNode<Tag>;

 public:
  IntrusiveList() = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;
  ~IntrusiveList() { Clear(); }

  bool Empty() const { return first_ == nullptr; }
  std::size_t Count() const { return count_; }
  // Null when the list is empty.
  T* First() const { return Item(first_); }
  T* Last() const { return Item(last_); }
  // The neighbours of a node on this list (null at either end).
  static T* Next(const T* item) { return Item(AsNode(item)->next_); }
  static T* Prev(const T* item) { return Item(AsNode(item)->prev_); }
  bool Contains(const T* item) const { return AsNode(item)->list_ == this; }

  // Links an unlinked item as the last one.
  void PushBack(T* item) {
    Node* n = AsNode(item);
    QR_CHECK(n->list_ == nullptr, "intrusive_list");
    n->list_ = this;
    n->prev_ = last_;
    n->next_ = nullptr;
    (last_ ? last_->next_ : first_) = n;
    last_ = n;
    ++count_;
  }

  // Unlinks an item that is on this list.
  void Remove(T* item) {
    Node* n = AsNode(item);
    QR_CHECK(n->list_ == this, "intrusive_list");
    (n->prev_ ? n->prev_->next_ : first_) = n->next_;
    (n->next_ ? n->next_->prev_ : last_) = n->prev_;
    n->list_ = nullptr;
    n->prev_ = n->next_ = nullptr;
    --count_;
  }

  // Unlinks and returns the first item, or null.
  T* PopFront() {
    T* item = First();
    if (item) Remove(item);
    return item;
  }

  // Unlinks every item (frees none).
  void Clear() {
    while (Node* n = first_) {
      first_ = n->next_;
      n->list_ = nullptr;
      n->prev_ = n->next_ = nullptr;
    }
    last_ = nullptr;
    count_ = 0;
  }

  // Oldest first.  Removing the item an iterator stands on ends that
  // iterator's use: a loop that unlinks takes Next first.
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T*;
    using difference_type = std::ptrdiff_t;
    using pointer = T* const*;
    using reference = T*;

    iterator() = default;
    explicit iterator(Node* n) : node_(n) {}
    T* operator*() const { return Item(node_); }
    iterator& operator++() {
      node_ = node_->next_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      node_ = node_->next_;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.node_ == b.node_; }

   private:
    Node* node_ = nullptr;
  };
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(); }

 private:
  static Node* AsNode(T* item) { return static_cast<Node*>(item); }
  static const Node* AsNode(const T* item) { return static_cast<const Node*>(item); }
  static T* Item(Node* n) { return n ? static_cast<T*>(n) : nullptr; }

  Node* first_ = nullptr;
  Node* last_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace qr
