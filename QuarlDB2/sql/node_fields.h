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

#include "sql/qrsqlBase.h"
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
};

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
    for (const TqrSqlField<Self>& f : Self::Fields()) f.Load(static_cast<Self&>(*this), reader);
  }
  void SaveToWriter(TqrSqlPSMWriter& writer) const override {
    for (const TqrSqlField<Self>& f : Self::Fields()) f.Save(static_cast<const Self&>(*this), writer);
  }
};

}  // namespace qr
