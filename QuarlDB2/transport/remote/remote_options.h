// The messages every remote object sends the same way, by its handle.
#pragma once

#include "foundation/qrllExceptions.h"
#include "transport/remote/qrreRemoteServerEngine.h"
#include "transport/remote/remote_bodies.h"
#include "transport/wire/qrchMessageTable.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

// The per-object messages of a remote object: options, time-out, close and
// packed requests that carry the handle first.  `kind` is the object's
// message group: msg::KindDatabase, KindStatement, KindTask or KindTransContext.
struct RemoteOptions {
  TqrRemoteSession* session;
  void* requester;
  uint32_t handle;
  uint32_t timeout;
  uint16_t kind;

  int32_t Send(uint8_t op, const TqrRemoteBody& b, std::vector<uint8_t>* reply = nullptr) const {
    return session->Request(requester, kind | op, b.bytes, reply, timeout);
  }
  TqrRemoteBody Start() const {
    TqrRemoteBody b;
    b.Integer(static_cast<int32_t>(handle));
    return b;
  }
  int32_t Clear(std::string_view name) const {
    TqrRemoteBody b = Start();
    b.String(name);
    return Send(msg::OpOptionClear, b);
  }
  int32_t Set(std::string_view name, std::string_view value) const {
    TqrRemoteBody b = Start();
    b.String(name);
    b.String(value);
    return Send(msg::OpOptionSet, b);
  }
  int32_t Get(uint8_t op, std::string_view name, std::string& value) const {
    value.clear();
    TqrRemoteBody b = Start();
    b.String(name);
    std::vector<uint8_t> reply;
    int32_t r = Send(op, b, &reply);
    return r == 0 ? qrReadReplyString(reply, value) : r;
  }
  int32_t List(uint8_t op, TqrStrings& list) const {
    list.clear();
    std::vector<uint8_t> reply;
    int32_t r = Send(op, Start(), &reply);
    return r == 0 ? qrReadReplyStrings(reply, list) : r;
  }
  void Timeout(uint32_t ms) const {
    if (ms > INT32_MAX) return;
    TqrPackedBody b(8);
    b.U32(0, handle);
    b.U32(4, ms);
    (void)session->Request(requester, kind | msg::OpSetTimeout, b.bytes, nullptr, timeout);
  }
  void Close() const {
    TqrPackedBody b(4);
    b.U32(0, handle);
    try {
      (void)session->Request(requester, kind | msg::OpClose, b.bytes, nullptr, timeout);
    } catch (...) {
      (void)qrConvertException();
    }
  }
  // A request of this object by its full message id: the handle, then
  // `extra` bytes.
  int32_t Packed(msg::TqrMsg id, std::vector<uint8_t>* reply = nullptr, size_t extra = 0,
                 const uint8_t* extraBytes = nullptr) const {
    TqrPackedBody b(4 + extra);
    b.U32(0, handle);
    for (size_t i = 0; i < extra; ++i) b.bytes[4 + i] = extraBytes[i];
    return session->Request(requester, id, b.bytes, reply, timeout);
  }
};


}  // namespace qr

// The option calls of remote object class `Class`, through the
// RemoteOptions that `options` makes.
#define QR_REMOTE_OPTION_CALLS(Class, options)                                                                 \
  int32_t Class::OptionClear(std::string_view n) { return options.Clear(n); }                                  \
  int32_t Class::OptionSet(std::string_view n, std::string_view v) { return options.Set(n, v); }               \
  int32_t Class::OptionGet(std::string_view n, std::string& v) { return options.Get(msg::OpOptionGet, n, v); } \
  int32_t Class::OptionGetEffective(std::string_view n, std::string& v) {                                      \
    return options.Get(msg::OpOptionGetEffective, n, v);                                                       \
  }                                                                                                            \
  int32_t Class::OptionList(TqrStrings& l) { return options.List(msg::OpOptionList, l); }                      \
  int32_t Class::OptionListEffective(TqrStrings& l) { return options.List(msg::OpOptionListEffective, l); }

// The time-out of remote object class `Class` (derived from `Base`): a
// change is sent to the server too.
#define QR_REMOTE_TIMEOUT(Class, Base, options) \
  void Class::SetTimeout(uint32_t ms) {         \
    if (ms == GetTimeout()) return;             \
    Base::SetTimeout(ms);                       \
    options.Timeout(ms);                        \
  }
