// The statement messages of the command handler: a statement allocated on a
// database, then prepared, given parameters, executed and asked for its
// output parameters one message at a time, or the whole run in one direct
// execution.  The statement's reply streams cross unchanged (they carry the
// SQL engine's error details, so they go back whatever the result).
//
// Invariants: a parameter list is read whole before anything runs (counts
// and value lengths checked against what is left of the body, a parameter
// or field type outside its byte refused with
// `qrErrInvalidParameter` (9986)); a reply that would not fit a frame is
// refused with the same code and no body, never cut.
#include "contract/cursor_contract.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "transport/handler/qrchCommandCall.h"
#include "transport/wire/frame.h"
#include "transport/wire/qrchMessageTable.h"

namespace qr {
using namespace command_handler;
namespace {

// Larger replies would not fit the frame a client accepts by default.
constexpr int64_t kMostStatementReply = qrDefaultMaxFrameSize / 2;

std::vector<uint8_t> StreamBytes(TqrMemoryStream& s) {
  const auto* p = static_cast<const uint8_t*>(s.Memory());
  return std::vector<uint8_t>(p, p + s.GetSize());
}

std::string QueryText(const TqrWideString& text) { return qrWideStringToString(text); }

// The values a statement hands back, as the client reads them: the count,
// then per parameter its field type and, for the kinds whose values come
// back (2, 3, 4), the value's length and bytes; an Integer 0 for the others.
int32_t WriteReturnedParams(TqrWriter& w, const TqrSqlParamList& params) {
  if (params.size() > size_t(INT32_MAX)) return qrErrInvalidParameter;
  w.WriteInteger(static_cast<int32_t>(params.size()));
  for (const TqrSqlParamDesc& p : params) {
    w.WriteInteger(static_cast<int32_t>(p.DataType));
    if (p.ParamType < 2) {
      w.WriteInteger(int32_t{0});
      continue;
    }
    if (p.Value.size() > size_t(kMostStatementReply)) return qrErrInvalidParameter;
    w.WriteInteger(static_cast<int32_t>(p.Value.size()));
    if (p.Value.empty()) continue;
    w.WriteListBegin();
    w.Write(p.Value.data(), static_cast<int64_t>(p.Value.size()));
    w.WriteListEnd();
  }
  return 0;
}

}  // namespace

void TqrServerCommandHandler::DatabaseStatementAlloc(Call& c) {
  const auto req = c.Read<wire::HandleTimeoutBody>();
  const auto& handle = req.Handle;
  const auto& timeout = req.Value;
  c.Put(wire::Value32Reply{});
  OnDatabase(c, handle, {{"Timeout", std::to_string(timeout)}}, [&](TqrAbstractDatabase& d, ReplyLines& after) {
    TqrAbstractStatement* st = nullptr;
    const int32_t r = d.StatementAlloc(st, static_cast<uint32_t>(timeout));
    if (r == 0 && st != nullptr) c.Put(wire::Value32Reply{st->GetHandle()});
    after.emplace_back("StmtID", Hex(st ? st->GetHandle() : 0));
    return r;
  });
}

// The stage byte, then one section (u32 length, bytes) per stage reached:
// prepare, parameters, execution and, when asked for, the output values.
void TqrServerCommandHandler::DatabaseStatementExecDirect(Call& c) {
  auto body = c.Read<wire::StatementExecDirectBody>();
  const auto& handle = body.Handle;
  const auto& timeout = body.Timeout;
  const auto& kind = body.Kind;
  const auto& text = body.Text;
  const auto& list = body.Params;
  const auto& openMode = body.OpenMode;
  TqrSqlParamList& params = body.Params.Params;
  const int32_t version = list.Version;
  OnDatabase(c, handle, {{"QueryText", QueryText(text)}}, [&](TqrAbstractDatabase& d, ReplyLines&) {
    qrOwned<TqrMemoryStream> prepare(create<TqrMemoryStream>()), values(create<TqrMemoryStream>()),
        exec(create<TqrMemoryStream>()), output(create<TqrMemoryStream>());
    TqrAbstractCursor* cursor = nullptr;
    uint8_t stage = 0;
    const int32_t res =
        d.StatementExecDirect(static_cast<uint32_t>(timeout), static_cast<uint8_t>(kind), text, prepare.get(), params,
                              values.get(), &cursor, TqrOpenMode(openMode), exec.get(),
                              version >= 3 ? output.get() : nullptr, stage);
    // The values handed back cross in the form the client reads, whatever
    // form the statement wrote them in.
    if (res == 0 && version >= 3 && stage >= 5) {
      output->SetSize(0);
      output->SetPosition(0);
      qrOwned<TqrWriter> w(create<TqrWriter>(output.get()));
      if (int32_t bad = WriteReturnedParams(*w, params)) return bad;
      w->FlushBuffer();
    }
    c.Reply.assign(1, stage);
    TqrMemoryStream* sections[] = {prepare.get(), values.get(), exec.get(), version >= 3 ? output.get() : nullptr};
    for (int i = 0; i < 4 && i < stage; ++i) {
      if (sections[i] == nullptr) break;
      uint8_t length[4];
      qrPutLE32(length, static_cast<uint32_t>(sections[i]->GetSize()));
      c.Reply.insert(c.Reply.end(), length, length + 4);
      const std::vector<uint8_t> bytes = StreamBytes(*sections[i]);
      c.Reply.insert(c.Reply.end(), bytes.begin(), bytes.end());
    }
    if (int64_t(c.Reply.size()) > kMostStatementReply) {
      // The cursor the client could not be told of goes at once.
      if (cursor != nullptr) TqrAbstractServerObject::SafeFree(cursor);
      c.Reply.clear();
      return qrErrInvalidParameter;
    }
    return res;
  });
}

template <class Op>
void TqrServerCommandHandler::OnStatement(Call& c, uint32_t handle, LogFields fields, Op&& op) {
  OnObject<TqrAbstractStatement>(c, "StmtID", handle, fields, std::forward<Op>(op));
  // Any reply the client would refuse is refused here first.
  if (int64_t(c.Reply.size()) > kMostStatementReply) {
    c.Reply.clear();
    if (c.Result == 0) c.Result = qrErrInvalidParameter;
  }
}

void TqrServerCommandHandler::StatementPrepare(Call& c) {
  const auto req = c.Read<wire::StatementPrepareBody>();
  const auto& handle = req.Handle;
  const auto& kind = req.Kind;
  const auto& text = req.Text;
  OnStatement(c, handle, {{"QueryText", QueryText(text)}}, [&](TqrAbstractStatement& st, ReplyLines&) {
    qrOwned<TqrMemoryStream> out(create<TqrMemoryStream>());
    const int32_t res = st.Prepare(static_cast<uint8_t>(kind), text, out.get());
    c.Reply = StreamBytes(*out);
    return res;
  });
}

// The execution reply names the cursor itself (its handle leads the stream).
void TqrServerCommandHandler::StatementExec(Call& c) {
  const auto req = c.Read<wire::StatementExecBody>();
  const auto& handle = req.Handle;
  const auto& openMode = req.Value;
  OnStatement(c, handle, {{"OpenMode", std::string(kOpenModeNames[openMode])}},
              [&](TqrAbstractStatement& st, ReplyLines&) {
                qrOwned<TqrMemoryStream> out(create<TqrMemoryStream>());
                TqrAbstractCursor* cursor = nullptr;
                const int32_t res = st.Exec(&cursor, TqrOpenMode(openMode), out.get());
                c.Reply = StreamBytes(*out);
                if (int64_t(c.Reply.size()) > kMostStatementReply && cursor != nullptr)
                  TqrAbstractServerObject::SafeFree(cursor);
                return res;
              });
}

void TqrServerCommandHandler::StatementSetParams(Call& c) {
  auto body = c.Read<wire::StatementSetParamsBody>();
  const uint32_t handle = body.Handle;
  TqrSqlParamList& params = body.Params.Params;
  OnStatement(c, handle, {}, [&](TqrAbstractStatement& st, ReplyLines&) {
    qrOwned<TqrMemoryStream> out(create<TqrMemoryStream>());
    const int32_t res = st.SetParams(params, out.get());
    c.Reply = StreamBytes(*out);
    return res;
  });
}

// On success the reply is rewritten: the count, then per parameter its
// field type and, for the kinds whose values come back, the value.
void TqrServerCommandHandler::StatementGetParams(Call& c) {
  auto body = c.Read<wire::StatementGetParamsBody>();
  const uint32_t handle = body.Handle;
  TqrSqlParamList& params = body.Params;
  OnStatement(c, handle, {}, [&](TqrAbstractStatement& st, ReplyLines&) {
    qrOwned<TqrMemoryStream> out(create<TqrMemoryStream>());
    const int32_t res = st.GetParams(params, out.get());
    if (res != 0) {
      c.Reply = StreamBytes(*out);
      return res;
    }
    if (int32_t bad = WriteReturnedParams(c.W(), params)) return bad;
    c.TakeWritten();
    return 0;
  });
}

}  // namespace qr
