// What every handler of the command handler shares: the request being
// served (its body readers and the reply being built), the refusal of a
// body that is too short, and the frame that finds a handler's object in
// the calling session and logs around the operation.  Internal to the
// handler's source files.
#pragma once

#include "contract/server_contract.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/reader_writer.h"
#include "transport/handler/qrchCommandHandler.h"
#include "transport/qrllDataMessageQueue.h"
#include "transport/wire/bodies.h"
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qr {
namespace command_handler {

// A request body that does not decode as its message's body (short, a value
// of the wrong kind, a count or length past its end, a value outside its
// field's range): answered with `qrErrInvalidParameter` (9986).
struct BadRequestBody {};

// A read-only stream over a request body, so filer values are read in place.
class RequestBodyStream : public TqrCustomMemoryStream {
 public:
  RequestBodyStream(const uint8_t* data, int64_t length) { SetPointer(const_cast<uint8_t*>(data), length); }
  int32_t Write(const void*, int32_t) override { return 0; }
};

inline std::string FieldLine(std::string_view label, std::string_view value) {
  std::string s = "  ";
  s += label;
  if (label.size() < 10) s.append(10 - label.size(), ' ');
  s += '[';
  s += value;
  s += ']';
  return s;
}
inline std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%X", v);
  return b;
}
inline std::string Bool(bool b) { return b ? "True" : "False"; }

// The log's names of the open and share modes, by their values.
inline constexpr std::string_view kOpenModeNames[] = {"omReadOnly", "omWriteOnly", "omReadWrite"};
inline constexpr std::string_view kShareModeNames[] = {"smExclusive", "smShared", "smShareRead"};

}  // namespace command_handler

struct TqrServerCommandHandler::Call {
  TqrDataMessage& Msg;
  const uint16_t Id;
  const bool Logging;
  uint32_t ReplyId;
  int32_t Result = 0;
  std::vector<uint8_t> Reply;
  TqrAbstractSession* Session = nullptr;
  qrOwned<TqrMemoryStream> Out;
  qrOwned<TqrWriter> Writer;

  Call(TqrDataMessage& m, bool logging)
      : Msg(m), Id(static_cast<uint16_t>(m.MessageId & 0xFFFF)), Logging(logging), ReplyId(m.MessageId) {}

  size_t Length() const { return Msg.Data != nullptr && Msg.DataLength > 0 ? size_t(Msg.DataLength) : 0; }
  // The request's body as the message's body struct; a short or malformed
  // one is refused before anything runs.
  template <class Body>
  Body Read() const {
    Body b;
    if (!b.Decode(Msg.Data, Length())) throw command_handler::BadRequestBody{};
    return b;
  }
  // The request's body in the layout `Layout` (an older generation, or a
  // message whose body is a subset), as the struct `Body`.
  template <class Body, class Layout>
  Body ReadAs() const {
    Body b;
    if (!qrDecodeBodyAs<Layout>(b, Msg.Data, Length())) throw command_handler::BadRequestBody{};
    return b;
  }
  // A message's body in either generation, as the newer one's struct.
  template <class Newer, class Older>
  Newer ReadGeneration(bool older) const {
    return older ? ReadAs<Newer, Older>() : Read<Newer>();
  }
  TqrWriter& W() {
    if (!Writer) {
      Out.reset(create<TqrMemoryStream>());
      Writer.reset(create<TqrWriter>(Out.get()));
    }
    return *Writer;
  }
  // Moves what the writer wrote into the reply.
  void TakeWritten() {
    if (!Writer) return;
    Writer->FlushBuffer();
    const auto* p = static_cast<const uint8_t*>(Out->Memory());
    Reply.assign(p, p + Out->GetSize());
  }
  // The reply as the message's reply struct.
  template <class Body>
  void Put(const Body& b) {
    if (!b.Encode(Reply)) Reply.clear();
  }
};

namespace command_handler {

// The calling session, or `qrErrInvalidHandle` (9990).
inline int32_t CallingSession(TqrServerCommandHandler::Call& c) {
  return TqrAbstractSession::SessionFromHandle(c.Msg.SessionHandle, c.Session);
}

template <class T>
int32_t ObjectOfSession(TqrServerCommandHandler::Call& c, uint32_t handle, T*& object) {
  object = nullptr;
  if (c.Session == nullptr) {
    if (int32_t r = CallingSession(c)) return r;
  }
  return TqrAbstractServerObject::ObjectFromHandle<T>(c.Session, handle, object);
}

}  // namespace command_handler

// The frame every database and cursor handler shares: the header (log
// name, SessionID, the object's handle line, then the request's fields), the
// object found in the calling session, the operation, its result line and,
// after "-OK-" only, the reply's fields the operation added.
template <class T, class Op>
void TqrServerCommandHandler::OnObjectIn(Call& c, std::string_view label, uint32_t handle, FieldSpan fields, Op&& op) {
  ReplyLines after;
  T* object = FrameOpen<T>(c, label, handle, fields);
  if (object != nullptr) c.Result = op(*object, after);
  FrameClose(c, after);
}

template <class T>
T* TqrServerCommandHandler::FrameOpen(Call& c, std::string_view label, uint32_t handle, FieldSpan fields) {
  LogHeader(c, true, {});
  if (c.Logging) {
    LogLine(command_handler::FieldLine(label, command_handler::Hex(handle)));
    for (const auto& [name, value] : fields) LogLine(command_handler::FieldLine(name, value));
  }
  T* object = nullptr;
  c.Result = command_handler::ObjectOfSession(c, handle, object);
  return c.Result == 0 ? object : nullptr;
}

inline void TqrServerCommandHandler::FrameClose(const Call& c, const ReplyLines& after) const {
  if (!c.Logging) return;
  LogResult(c.Result);
  if (c.Result == 0)
    for (const auto& [name, value] : after) LogLine(command_handler::FieldLine(name, value));
}

template <class Op>
void TqrServerCommandHandler::OnDatabase(Call& c, uint32_t handle, LogFields fields, Op&& op) {
  OnObject<TqrAbstractDatabase>(c, "DBaseID", handle, fields, std::forward<Op>(op));
}

}  // namespace qr
