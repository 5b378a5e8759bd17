// Field-list entries for the statement and query nodes: flags, numbers,
// wide texts and owned child nodes, alone or in lists.  Each entry streams,
// compares, copies and changes one member the same way everywhere, so a
// class's Assign, Equals and stream follow from its field list.
//
// Owns: nothing; the members they reach belong to the node.
// Invariants:
//  1. A copied child is a clone under the receiving node; a child read from
//     a stream is created under the reading node.
//  2. Mutate of a child or list drops the child (or the list's last item),
//     which Equals must notice.
#pragma once

#include "sql/node_fields.h"
#include "sql/qrsqlBase.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qr {

template <auto M, class N = typename sql_fields::MemberTraits<M>::Node>
TqrSqlField<N> qrSqlBoolField(const char* name) {
  return {name,
          [](const N& n, TqrSqlPSMWriter& w) { w.WriteBoolean(n.*M); },
          [](N& n, TqrSqlPSMReader& r) { n.*M = r.ReadBoolean(); },
          [](const N& a, const N& b) { return a.*M == b.*M; },
          [](N& to, const N& from) { to.*M = from.*M; },
          [](N& n) { n.*M = !(n.*M); }};
}

// An Integer in the stream, whatever the member's integer type.
template <auto M, class N = typename sql_fields::MemberTraits<M>::Node>
TqrSqlField<N> qrSqlInt32Field(const char* name) {
  using T = typename sql_fields::MemberTraits<M>::Type;
  return {name,
          [](const N& n, TqrSqlPSMWriter& w) { w.WriteInteger(static_cast<int32_t>(n.*M)); },
          [](N& n, TqrSqlPSMReader& r) { n.*M = static_cast<T>(r.ReadInteger()); },
          [](const N& a, const N& b) { return a.*M == b.*M; },
          [](N& to, const N& from) { to.*M = from.*M; },
          [](N& n) { n.*M = static_cast<T>(n.*M + 1); }};
}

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

namespace sql_fields {

template <class T>
T* CloneUnder(const T* node, TqrSqlNode* parent) {
  return node ? static_cast<T*>(node->Clone(parent)) : nullptr;
}

}  // namespace sql_fields

// An owned child (qrOwned<T>): written as a node, or as an optional node
// when Optional.
template <auto M, bool Optional, class N = typename sql_fields::MemberTraits<M>::Node>
TqrSqlField<N> qrSqlChildField(const char* name) {
  using T = typename sql_fields::MemberTraits<M>::Type::element_type;
  return {name,
          [](const N& n, TqrSqlPSMWriter& w) {
            if (Optional)
              w.WriteOptionalNode((n.*M).get());
            else
              w.WriteNode(*(n.*M));
          },
          [](N& n, TqrSqlPSMReader& r) {
            (n.*M) = Optional ? qrOwned<T>(static_cast<T*>(r.ReadOptionalNode(&n, &T::StaticClass()).release()))
                              : r.template ReadNodeOf<T>(&n);
          },
          [](const N& a, const N& b) { return TqrSqlNode::NodesEqual((a.*M).get(), (b.*M).get()); },
          [](N& to, const N& from) { (to.*M).reset(sql_fields::CloneUnder((from.*M).get(), &to)); },
          [](N& n) { (n.*M).reset(); }};
}

// Owned children in a vector of pointers: an Integer count, then the nodes.
template <auto M, class N = typename sql_fields::MemberTraits<M>::Node>
TqrSqlField<N> qrSqlChildListField(const char* name) {
  using T = std::remove_pointer_t<typename sql_fields::MemberTraits<M>::Type::value_type>;
  return {name,
          [](const N& n, TqrSqlPSMWriter& w) {
            w.WriteInteger(static_cast<int32_t>((n.*M).size()));
            for (const T* item : n.*M) w.WriteNode(*item);
          },
          [](N& n, TqrSqlPSMReader& r) {
            qrSqlFreeItems(n.*M);
            for (int32_t i = r.ReadCount(); i > 0; --i) qrSqlAppendOwned(n.*M, r.template ReadNodeOf<T>(&n).release());
          },
          [](const N& a, const N& b) { return qrSqlItemsEqual(a.*M, b.*M); },
          [](N& to, const N& from) {
            qrSqlFreeItems(to.*M);
            for (const T* item : from.*M) qrSqlAppendOwned(to.*M, sql_fields::CloneUnder(item, &to));
          },
          [](N& n) {
            if (!(n.*M).empty()) {
              free((n.*M).back());
              (n.*M).pop_back();
            }
          }};
}

// A field that streams only in nodes of version V or later: written when the
// node's own stream version is V or more, read from such nodes; older nodes
// leave it as constructed.  Compared, copied and changed like Make's field.
template <int32_t V, class N, TqrSqlField<N> (*Make)(const char*)>
TqrSqlField<N> qrSqlSinceField(const char* name) {
  TqrSqlField<N> f = Make(name);
  f.Save = [](const N& n, TqrSqlPSMWriter& w) {
    if (n.GetStreamVersion() >= V) Make("").Save(n, w);
  };
  f.Load = [](N& n, TqrSqlPSMReader& r) {
    if (r.Version() >= V) Make("").Load(n, r);
  };
  return f;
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

// Callback for the node, then Iterate of each child present.
template <class... C>
void qrSqlIterateWith(TqrSqlNode* self, TqrSqlIterateProc callback, void* userData, void* data, bool flag,
                      C*... children) {
  callback(userData, self, data);
  ((children ? children->Iterate(callback, userData, data, flag) : void()), ...);
}

}  // namespace qr
