// Field-list entries the statement and query nodes add to node_fields.h:
// bytes, wide texts, and the field nodes whose Iterate reports the node and
// its children in field order.
//
// Owns: nothing; the members they reach belong to the node.
// Invariants:
//  1. Every entry streams, compares, copies and changes one member the same
//     way everywhere, so a class's Assign, Equals and stream follow from its
//     field list.
#pragma once

#include "sql/tree/node_fields.h"
#include "sql/tree/qrsqlBase.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qr {

template <auto M, class N = typename sql_fields::MemberTraits<M>::Node>
TqrSqlField<N> qrSqlByteField(const char* name) {
  return {name,
          [](const N& n, TqrSqlPSMWriter& w) { w.WriteByte(n.*M); },
          [](N& n, TqrSqlPSMReader& r) { n.*M = r.ReadByte(); },
          [](const N& a, const N& b) { return a.*M == b.*M; },
          [](N& to, const N& from) { to.*M = from.*M; },
          [](N& n) { n.*M = static_cast<uint8_t>(n.*M + 1); }};
}

// A UTF-16 text (descriptions, source texts), compared exactly.
template <auto M, class N = typename sql_fields::MemberTraits<M>::Node>
TqrSqlField<N> qrSqlWideField(const char* name) {
  return {name,
          [](const N& n, TqrSqlPSMWriter& w) { w.WriteWideString(n.*M); },
          [](N& n, TqrSqlPSMReader& r) { n.*M = r.ReadWideString(); },
          [](const N& a, const N& b) { return a.*M == b.*M; },
          [](N& to, const N& from) { to.*M = from.*M; },
          [](N& n) { (n.*M) += u'0'; }};
}

// A node whose Iterate reports itself only (no children it walks).
template <class Self, class Base>
class TqrSqlFieldLeaf : public TqrSqlFieldNode<Self, Base> {
 public:
  using TqrSqlFieldNode<Self, Base>::TqrSqlFieldNode;
  void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }
};

// A node whose Iterate reports itself, then its owned children in field
// order.
template <class Self, class Base>
class TqrSqlFieldTree : public TqrSqlFieldNode<Self, Base> {
 public:
  using TqrSqlFieldNode<Self, Base>::TqrSqlFieldNode;
  void Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) override {
    this->IterateFields(callback, userData, data, flag);
  }
};

// Callback for the node, then Iterate of each child present.
template <class... C>
void qrSqlIterateWith(TqrSqlNode* self, TqrSqlIterateProc callback, void* userData, void* data, bool flag,
                      C*... children) {
  callback(userData, self, data);
  ((children ? children->Iterate(callback, userData, data, flag) : void()), ...);
}

}  // namespace qr
