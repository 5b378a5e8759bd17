// Persistent fields of a node class, listed once.  A class names its fields
// in stream order; Assign, Equals and the stream are derived from the list,
// and the tests use the same list to change each field alone and see Equals
// notice.  A class whose stream or comparison differs from its fields
// overrides the slot in question and keeps the rest.
//
// Invariants:
//  1. The list order is the stream order of the class's current version.
//  2. Every field that changes a node's meaning is in the list, so Clone
//     gives an Equals node and each single-field change breaks Equals.
#pragma once

#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include "sql/tree/qrsqlBase.h"
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qr {

template <class N>
struct TqrSqlField {
  const char* Name;
  void (*Save)(const N& node, TqrSqlPSMWriter& writer);
  void (*Load)(N& node, TqrSqlPSMReader& reader);
  bool (*Same)(const N& a, const N& b);
  void (*Copy)(N& to, const N& from);
  // Changes the field so that Same answers false against the old state.
  void (*Mutate)(N& node);
  // The first stream version that holds the field: a node written under an
  // older version leaves it out, and reading such a node keeps its default.
  int32_t Version = 1;
  // Iterate of an owned child field; null for fields without children.
  void (*Visit)(N& node, TqrSqlIterateProc callback, void* userData, void* data, bool flag) = nullptr;
};

// The field, held from stream version `version` on.
template <class N>
TqrSqlField<N> qrSqlSince(int32_t version, TqrSqlField<N> field) {
  field.Version = version;
  return field;
}

namespace sql_fields {

template <auto M>
struct MemberTraits;
template <class N, class T, T N::*M>
struct MemberTraits<M> {
  using Node = N;
  using Type = T;
};

}  // namespace sql_fields

template <auto M, class N = typename sql_fields::MemberTraits<M>::Node>
TqrSqlField<N> qrSqlInt64Field(const char* name) {
  return {name, [](const N& n, TqrSqlPSMWriter& w) { w.WriteInt64(n.*M); },
          [](N& n, TqrSqlPSMReader& r) { n.*M = r.ReadInt64(); }, [](const N& a, const N& b) { return a.*M == b.*M; },
          [](N& to, const N& from) { to.*M = from.*M; }, [](N& n) { n.*M = ~(n.*M); }};
}

// A name or text held as token or string (TqrSqlName): the stream and copies
// carry the string; CompareCase says whether Equals tells letter case apart.
// N is the node class when the member is its base's.
template <auto M, bool CompareCase, class N = typename sql_fields::MemberTraits<M>::Node>
TqrSqlField<N> qrSqlTextField(const char* name) {
  return {name, [](const N& n, TqrSqlPSMWriter& w) { w.WriteAnsiString((n.*M).Get()); },
          [](N& n, TqrSqlPSMReader& r) { (n.*M).Set(r.ReadAnsiString()); },
          [](const N& a, const N& b) {
            return CompareCase ? (a.*M).Get() == (b.*M).Get() : qrSameText((a.*M).Get(), (b.*M).Get());
          },
          [](N& to, const N& from) { (to.*M).Copy(from.*M); }, [](N& n) { (n.*M).Set((n.*M).Get() + "0"); }};
}

// Derives Assign, Equals and the stream of Self from Self::Fields().
template <class Self, class Base>
class TqrSqlFieldNode : public Base {
 public:
  using Base::Base;

  void Assign(const TqrSqlNode& source) override {
    const Self& src = this->template SourceAs<Self>(source);
    for (const TqrSqlField<Self>& f : Self::Fields()) f.Copy(static_cast<Self&>(*this), src);
  }
  bool Equals(const TqrSqlNode& other) const override {
    if (!this->SameClass(other)) return false;
    for (const TqrSqlField<Self>& f : Self::Fields())
      if (!f.Same(static_cast<const Self&>(*this), static_cast<const Self&>(other))) return false;
    return true;
  }
  void LoadFromReader(TqrSqlPSMReader& reader) override {
    for (const TqrSqlField<Self>& f : Self::Fields())
      if (f.Version <= reader.Version()) f.Load(static_cast<Self&>(*this), reader);
  }
  void SaveToWriter(TqrSqlPSMWriter& writer) const override {
    const int32_t version = this->GetStreamVersion();
    for (const TqrSqlField<Self>& f : Self::Fields())
      if (f.Version <= version) f.Save(static_cast<const Self&>(*this), writer);
  }

 protected:
  // The callback for this node, then Iterate of the owned children in field
  // order.
  void IterateFields(TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
    callback(userData, this, data);
    if (qrSqlIterateSkip == this) {
      qrSqlIterateSkip = nullptr;
      return;
    }
    for (const TqrSqlField<Self>& f : Self::Fields())
      if (f.Visit) f.Visit(static_cast<Self&>(*this), callback, userData, data, flag);
  }
};

// ---------------------------------------------------------------------------
// Owned children

// Children in the order they were added, freed last first.
template <class T>
class TqrSqlOwnedNodes {
 public:
  TqrSqlOwnedNodes() = default;
  TqrSqlOwnedNodes(const TqrSqlOwnedNodes&) = delete;
  TqrSqlOwnedNodes& operator=(const TqrSqlOwnedNodes&) = delete;
  ~TqrSqlOwnedNodes() { Clear(); }

  // Takes the node over, also when appending fails, and answers it.
  T* Add(T* node) { return qrSqlAppendOwned(items_, node); }
  void Insert(int32_t index, T* node) {
    qrOwned<T> held(node);
    items_.insert(items_.begin() + Checked(index, 1), node);
    held.release();
  }
  // Takes the node out without freeing it; false when it is not there.
  bool Remove(T* node) {
    auto it = std::find(items_.begin(), items_.end(), node);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
  }
  void Clear() { qrSqlFreeItems(items_); }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // Raises EListError outside 0..count-1.
  T* Get(int32_t index) const { return items_[Checked(index, 0)]; }
  const std::vector<T*>& Items() const { return items_; }
  bool Equals(const TqrSqlOwnedNodes& other) const { return qrSqlItemsEqual(items_, other.items_); }
  // Clears, then appends a clone of each of the other's items under owner.
  void CopyFrom(const TqrSqlOwnedNodes& other, TqrSqlNode* owner) {
    Clear();
    for (T* item : other.items_) Add(static_cast<T*>(item->Clone(owner)));
  }

 private:
  size_t Checked(int32_t index, int32_t extra) const {
    if (index < 0 || index >= Count() + extra)
      throw EListError(Format("List index out of bounds (%d)", {index}));
    return static_cast<size_t>(index);
  }
  std::vector<T*> items_;
};

namespace sql_fields {

template <class T>
struct Held;
template <class T>
struct Held<qrOwned<T>> {
  using Type = T;
};
template <class T>
struct Held<TqrSqlOwnedNodes<T>> {
  using Type = T;
};

// The smallest node item: marker, version and a one-letter class name.
inline constexpr int32_t kMinNodeBytes = 7;

template <class T>
void RaiseMissing() {
  throw EqrSqlException(qrErrStreamVersion, Format("A %s without its operand cannot be streamed",
                                                   {std::string(T::StaticClass().Name())}));
}

}  // namespace sql_fields

// A Boolean written as one byte.
template <auto M, class N = typename sql_fields::MemberTraits<M>::Node>
TqrSqlField<N> qrSqlBoolField(const char* name) {
  return {name, [](const N& n, TqrSqlPSMWriter& w) { w.WriteBoolean(n.*M); },
          [](N& n, TqrSqlPSMReader& r) { n.*M = r.ReadBoolean(); }, [](const N& a, const N& b) { return a.*M == b.*M; },
          [](N& to, const N& from) { to.*M = from.*M; }, [](N& n) { n.*M = !(n.*M); }};
}

// A byte-sized code or an Integer written as int32; reading a byte-sized
// member keeps the low byte.
template <auto M, class N = typename sql_fields::MemberTraits<M>::Node>
TqrSqlField<N> qrSqlInt32Field(const char* name) {
  using T = typename sql_fields::MemberTraits<M>::Type;
  return {name, [](const N& n, TqrSqlPSMWriter& w) { w.WriteInteger(static_cast<int32_t>(n.*M)); },
          [](N& n, TqrSqlPSMReader& r) { n.*M = static_cast<T>(r.ReadInteger()); },
          [](const N& a, const N& b) { return a.*M == b.*M; }, [](N& to, const N& from) { to.*M = from.*M; },
          [](N& n) { n.*M = static_cast<T>(n.*M ^ 1); }};
}

// Stores node in the slot (freeing what was there), makes parent its parent
// and answers it.
template <class T, class U>
U* qrSqlAdopt(qrOwned<T>& slot, U* node, TqrSqlNode* parent) {
  slot.reset(node);
  if (node) node->SetParent(parent);
  return node;
}

// How an owned child is written: always present; or a presence Boolean (or
// Integer 1/0) and then the node when present.
enum TqrSqlChildPresence { qrSqlRequired = 0, qrSqlOptional = 1, qrSqlOptionalInt = 2 };

// An owned child (qrOwned<T>) written as a node item.  Reading makes this
// node the parent and refuses another class; copies are clones; Mutate drops
// the child.
template <auto M, int Presence, class N = typename sql_fields::MemberTraits<M>::Node>
TqrSqlField<N> qrSqlChildField(const char* name) {
  using T = typename sql_fields::Held<typename sql_fields::MemberTraits<M>::Type>::Type;
  TqrSqlField<N> f = {
      name,
      [](const N& n, TqrSqlPSMWriter& w) {
        if (Presence == qrSqlOptional) return w.WriteOptionalNode((n.*M).get());
        if (Presence == qrSqlOptionalInt) {
          w.WriteInteger(n.*M ? 1 : 0);
          if (!(n.*M)) return;
        }
        if (!(n.*M)) sql_fields::RaiseMissing<N>();
        w.WriteNode(*(n.*M));
      },
      [](N& n, TqrSqlPSMReader& r) {
        qrOwned<TqrSqlNode> read;
        if (Presence == qrSqlOptional)
          read = r.ReadOptionalNode(&n, &T::StaticClass());
        else if (Presence == qrSqlRequired || r.ReadInteger() != 0)
          read = r.ReadNode(&n, &T::StaticClass());
        (n.*M).reset(static_cast<T*>(read.release()));
      },
      [](const N& a, const N& b) { return TqrSqlNode::NodesEqual((a.*M).get(), (b.*M).get()); },
      [](N& to, const N& from) {
        (to.*M).reset();
        if (from.*M) (to.*M).reset(static_cast<T*>((from.*M)->Clone(&to)));
      },
      [](N& n) { (n.*M).reset(); }};
  f.Visit = [](N& n, TqrSqlIterateProc cb, void* u, void* d, bool flag) {
    if (n.*M) (n.*M)->Iterate(cb, u, d, flag);
  };
  return f;
}

// Owned children (TqrSqlOwnedNodes<T>): an Integer count, then each as a
// node.  Mutate drops the last child.
template <auto M, class N = typename sql_fields::MemberTraits<M>::Node>
TqrSqlField<N> qrSqlChildrenField(const char* name) {
  using T = typename sql_fields::Held<typename sql_fields::MemberTraits<M>::Type>::Type;
  TqrSqlField<N> f = {
      name,
      [](const N& n, TqrSqlPSMWriter& w) {
        w.WriteInteger((n.*M).Count());
        for (T* item : (n.*M).Items()) w.WriteNode(*item);
      },
      [](N& n, TqrSqlPSMReader& r) {
        (n.*M).Clear();
        for (int32_t i = r.ReadCount(sql_fields::kMinNodeBytes); i > 0; --i)
          (n.*M).Add(static_cast<T*>(r.ReadNode(&n, &T::StaticClass()).release()));
      },
      [](const N& a, const N& b) { return (a.*M).Equals(b.*M); },
      [](N& to, const N& from) { (to.*M).CopyFrom(from.*M, &to); },
      [](N& n) {
        if ((n.*M).Count() > 0) {
          T* last = (n.*M).Get((n.*M).Count() - 1);
          (n.*M).Remove(last);
          free(last);
        }
      }};
  f.Visit = [](N& n, TqrSqlIterateProc cb, void* u, void* d, bool flag) {
    for (T* item : (n.*M).Items()) item->Iterate(cb, u, d, flag);
  };
  return f;
}

}  // namespace qr
