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

  template <class Body>
  int32_t Send(uint8_t op, const Body& b, std::vector<uint8_t>* reply = nullptr) const {
    return session->RequestBody(requester, kind | op, b, reply, timeout);
  }
  int32_t Clear(std::string_view name) const {
    return Send(msg::OpOptionClear, wire::OptionNameBody{handle, std::string(name), {}});
  }
  int32_t Set(std::string_view name, std::string_view value) const {
    return Send(msg::OpOptionSet, wire::OptionSetBody{handle, std::string(name), std::string(value)});
  }
  int32_t Get(uint8_t op, std::string_view name, std::string& value) const {
    value.clear();
    std::vector<uint8_t> reply;
    int32_t r = Send(op, wire::OptionNameBody{handle, std::string(name), {}}, &reply);
    return r == 0 ? qrReadReplyString(reply, value) : r;
  }
  int32_t List(uint8_t op, TqrStrings& list) const {
    list.clear();
    std::vector<uint8_t> reply;
    int32_t r = Send(op, wire::OptionListBody{handle, {}, {}}, &reply);
    return r == 0 ? qrReadReplyStrings(reply, list) : r;
  }
  void Timeout(uint32_t ms) const {
    if (ms > INT32_MAX) return;
    (void)Send(msg::OpSetTimeout, wire::HandleTimeoutBody{handle, static_cast<int32_t>(ms)});
  }
  void Close() const {
    try {
      (void)Send(msg::OpClose, wire::HandleBody{handle});
    } catch (...) {
      (void)qrConvertException();
    }
  }
  // A request of this object by its full message id whose body is the
  // handle alone.
  int32_t ByHandle(msg::TqrMsg id, std::vector<uint8_t>* reply = nullptr) const {
    return session->RequestBody(requester, id, wire::HandleBody{handle}, reply, timeout);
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
