// The remote statement, and what it shares with direct execution: the
// parameter list written for the server, the values read back, and the
// cursor an execution reply names.
//
// A reply is a peer's input: the execution reply's dictionary and the
// values handed back are read with checked readers; nothing is made from a
// reply that does not read whole.
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/table_descriptors.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/reader_writer.h"
#include "transport/remote/qrreRemoteServerEngine.h"
#include "transport/remote/remote_bodies.h"
#include "transport/remote/remote_options.h"
#include "transport/wire/qrchMessageTable.h"
#include <climits>
#include <cstring>

namespace qr {
namespace {

// A read-only stream over a reply, for the checked reader.
class StatementReplyStream : public TqrCustomMemoryStream {
 public:
  // The stream borrows the vector's memory, so the vector must outlive it. Casting away const is
  // sound because Write stores nothing and reports 0 bytes written.
  explicit StatementReplyStream(const std::vector<uint8_t>& b) {
    SetPointer(const_cast<uint8_t*>(b.data()), static_cast<int64_t>(b.size()));
  }
  int32_t Write(const void*, int32_t) override { return 0; }
};

// Copies the whole stream whatever its current position, then puts that position back. A short
// read yields an empty vector instead of a partly filled one.
std::vector<uint8_t> StreamContents(TStream& s) {
  std::vector<uint8_t> bytes(static_cast<size_t>(s.GetSize()));
  const int64_t at = s.GetPosition();
  s.SetPosition(0);
  if (!bytes.empty() && s.Read(bytes.data(), static_cast<int32_t>(bytes.size())) != int32_t(bytes.size())) bytes.clear();
  s.SetPosition(at);
  return bytes;
}

void EmptyStream(TStream* s) {
  if (s == nullptr) return;
  s->SetPosition(0);
  s->SetSize(0);
}

}  // namespace

// Reads a count, then for each parameter a field type, a length and, if the length is above zero,
// the bytes between list markers. Entries carry no name, so they are matched to params by
// position, and count and types must agree with what the caller holds. Values are stored as they
// are read, so a failure part way leaves earlier entries already replaced.
int32_t qrReadRemoteParams(const std::vector<uint8_t>& reply, TqrSqlParamList& params) {
  try {
    qrOwned<StatementReplyStream> s(create<StatementReplyStream>(reply));
    qrOwned<TqrReader> r(create<TqrReader>(s.get()));
    if (r->ReadInteger() != static_cast<int64_t>(params.size())) return qrErrInvalidParameter;
    for (TqrSqlParamDesc& p : params) {
      if (r->ReadInteger() != p.DataType) return qrErrInvalidParameter;
      const int32_t length = r->ReadInteger();
      // Kinds 0 and 1 bring nothing back: their length must be 0, and the caller's Value stays as
      // it was.
      if (p.ParamType < 2) {
        if (length != 0) return qrErrInvalidParameter;
        continue;
      }
      // Checked before the vector is allocated, so a length larger than the rest of the reply
      // cannot cause a huge allocation.
      if (length < 0 || length > r->BytesLeft()) return qrErrInvalidParameter;
      std::vector<uint8_t> value(static_cast<size_t>(length));
      // An empty value has no list markers; looking for them here would consume the next entry's
      // bytes.
      if (length > 0) {
        r->ReadListBegin();
        r->Read(value.data(), length);
        r->ReadListEnd();
      }
      p.Value = std::move(value);
    }
    // Leftover bytes mean the reply was not in the expected layout, so it is refused even though
    // each entry was read.
    return r->BytesLeft() == 0 ? 0 : qrErrInvalidParameter;
  } catch (...) {
    (void)qrConvertException();
    return qrErrInvalidParameter;
  }
}

// Reads from the reply's current position: a four-byte little-endian handle, the dictionary, then
// a read-only byte and an index id. A zero handle means there is no result set, which is success
// with a null cursor. Once a non-zero handle is known, every failure has to release both the
// dictionary and the server's cursor.
int32_t qrMakeResultCursor(TqrRemoteDatabase* database, TStream& reply, uint32_t timeout, uint8_t priority,
                           TqrAbstractCursor*& cursor) {
  cursor = nullptr;
  uint8_t head[4];
  if (reply.Read(head, 4) != 4) return qrErrLostConnection;
  const uint32_t handle = qrGetLE32(head);
  if (handle == 0) return 0;
  TqrDataDictionary* dictionary = nullptr;
  int32_t r = 0;
  try {
    dictionary = qrNewDataDictionary();
    if (dictionary->LoadFromStream(reply, std::string()) != 0) {
      r = qrErrLostConnection;
    } else {
      int32_t index = -1;
      // Without indices the tail is not looked at and index stays -1.
      if (TqrMainIndicesDescriptor* indices = dictionary->GetIndicesDescriptor(); indices && indices->Count() > 0) {
        // The read-only byte and the index id, read without moving on.
        uint8_t tail[5];
        const int64_t at = reply.GetPosition();
        if (reply.Read(tail, 5) != 5) r = qrErrLostConnection;
        reply.SetPosition(at);
        index = static_cast<int32_t>(qrGetLE32(tail + 1));
        // With three indices, -1 to 2 are accepted and 3 is refused. The r test comes first
        // because a short read leaves the tail bytes unset.
        if (r == 0 && (index < -1 || index >= indices->Count())) r = qrErrLostConnection;
      }
      if (r == 0) {
        auto* made = create<TqrRemoteCursor>(database, std::string(), dictionary, index, handle, timeout);
        // The cursor now holds the dictionary, so the local pointer is cleared to keep the cleanup
        // below from freeing it. If create throws, the pointer is still set and is freed there.
        dictionary = nullptr;
        made->SetPriority(priority);
        cursor = made;
        return 0;
      }
    }
  } catch (...) {
    (void)qrConvertException();
    r = qrErrLostConnection;
  }
  if (dictionary) qrFreeAndNil(dictionary);
  // The server's cursor would otherwise live until the session ends.
  (void)static_cast<TqrRemoteSession*>(database->GetSession())
      ->RequestBody(database, msg::CursorClose, wire::HandleBody{handle}, nullptr, timeout);
  // The close request's own result is dropped, so the caller sees the failure that led here.
  return r;
}

// The session is cast without a check, so the database must belong to a TqrRemoteSession. The
// priority is copied from the database at construction.
TqrRemoteStatement::TqrRemoteStatement(TqrRemoteDatabase* database, uint32_t handle, uint32_t timeout)
    : TqrAbstractStatement(database, timeout),
      remote_(static_cast<TqrRemoteSession*>(database->GetSession())),
      handle_(handle),
      priority_(static_cast<int8_t>(database->GetPriority())) {}

// Builds a new RemoteOptions at each use, so it picks up the timeout in force at that moment.
#define QR_STMT \
  RemoteOptions { remote_, this, handle_, GetTimeout(), msg::KindStatement }
QR_REMOTE_OPTION_CALLS(TqrRemoteStatement, QR_STMT)
QR_REMOTE_TIMEOUT(TqrRemoteStatement, TqrAbstractStatement, QR_STMT)

// The stream gets the server's reply whatever the result: on failure it
// carries the error report.
int32_t TqrRemoteStatement::Prepare(uint8_t statementKind, const TqrWideString& text, TStream* reply) {
  TqrNotifyArg args[] = {static_cast<int32_t>(statementKind)};
  // A non-zero answer from an extender stops the call before anything is sent. The matching
  // notification at the end is made only after the server succeeded, and its result becomes the
  // method's result.
  if (int32_t r = NotifyExtenders(qreaStatementPrepare, true, args)) return r;
  std::vector<uint8_t> body;
  if (!wire::StatementPrepareBody{handle_, statementKind, text}.Encode(body)) return qrErrInvalidParameter;
  qrOwned<TqrMemoryStream> scratch(create<TqrMemoryStream>());
  TStream& target = reply ? *reply : *scratch;
  const int32_t r = remote_->RequestToStream(this, priority_, msg::StatementPrepare, body.data(),
                                             uint32_t(body.size()), target, 1, GetTimeout());
  if (r != 0) return r;
  return NotifyExtenders(qreaStatementPrepare, false, args);
}

int32_t TqrRemoteStatement::Exec(TqrAbstractCursor** cursor, TqrOpenMode openMode, TStream* reply) {
  if (cursor) *cursor = nullptr;
  qrOwned<TqrMemoryStream> scratch(create<TqrMemoryStream>());
  TStream& target = reply ? *reply : *scratch;
  // Emptied before the extenders run, so a call they stop does not leave an earlier reply in the
  // caller's stream.
  EmptyStream(&target);
  TqrNotifyArg args[] = {static_cast<int32_t>(openMode)};
  if (int32_t r = NotifyExtenders(qreaStatementExec, true, args)) return r;
  std::vector<uint8_t> body;
  if (!wire::StatementExecBody{handle_, static_cast<uint8_t>(openMode)}.Encode(body)) return qrErrInvalidParameter;
  int32_t r = remote_->RequestToStream(this, priority_, msg::StatementExec, body.data(), uint32_t(body.size()), target,
                                       1, GetTimeout());
  if (r != 0) return r;
  TqrAbstractCursor* made = nullptr;
  r = qrMakeResultCursor(static_cast<TqrRemoteDatabase*>(GetDatabase()), target, GetTimeout(),
                         static_cast<uint8_t>(priority_), made);
  // No cursor needs closing here, as qrMakeResultCursor has already asked the server to close it.
  if (r != 0) return r;
  // Without a place to put it, a result cursor is closed again at once.
  if (cursor) *cursor = made;
  else if (made) TqrAbstractServerObject::SafeFree(made);
  return NotifyExtenders(qreaStatementExec, false, args);
}

int32_t TqrRemoteStatement::SetParams(TqrSqlParamList& params, TStream* reply) {
  if (params.size() > size_t(INT32_MAX)) return qrErrInvalidParameter;
  // Checked before extenders are told or anything is encoded. INT32_MAX / 2 is 1073741823, so a
  // value of 1073741824 bytes is refused.
  for (const TqrSqlParamDesc& p : params)
    if (p.ParamType > 4 || p.Value.size() > size_t(INT32_MAX / 2)) return qrErrInvalidParameter;
  TqrNotifyArg args[] = {static_cast<int64_t>(params.size())};
  if (int32_t r = NotifyExtenders(qreaStatementSetParams, true, args)) return r;
  std::vector<uint8_t> body;
  if (!wire::StatementSetParamsBody{handle_, {2, params}}.Encode(body)) return qrErrInvalidParameter;
  qrOwned<TqrMemoryStream> scratch(create<TqrMemoryStream>());
  TStream& target = reply ? *reply : *scratch;
  const int32_t r = remote_->RequestToStream(this, priority_, msg::StatementSetParams, body.data(),
                                             uint32_t(body.size()), target, 1, GetTimeout());
  if (r != 0) return r;
  return NotifyExtenders(qreaStatementSetParams, false, args);
}

// Sends a description of the wanted parameters and fills in their values in place from the reply.
int32_t TqrRemoteStatement::GetParams(TqrSqlParamList& params, TStream* stream) {
  TqrNotifyArg args[] = {static_cast<int64_t>(params.size())};
  if (int32_t r = NotifyExtenders(qreaStatementGetParams, true, args)) return r;
  // With nothing to ask for, no request is sent and the stream is left untouched.
  if (params.empty()) return 0;
  if (params.size() > size_t(INT32_MAX)) return qrErrInvalidParameter;
  // Only the names, kinds and field types are asked with.
  wire::StatementGetParamsBody asked{handle_, {}};
  // The order must stay that of params, since the reply is matched back by position.
  for (const TqrSqlParamDesc& p : params) asked.Params.push_back({p.Name, p.ParamType, p.DataType, {}});
  std::vector<uint8_t> body;
  if (!asked.Encode(body)) return qrErrInvalidParameter;
  qrOwned<TqrMemoryStream> scratch(create<TqrMemoryStream>());
  TStream& target = stream ? *stream : *scratch;
  int32_t r = remote_->RequestToStream(this, priority_, msg::StatementGetParams, body.data(), uint32_t(body.size()),
                                       target, 1, GetTimeout());
  if (r != 0) return r;
  r = qrReadRemoteParams(StreamContents(target), params);
  if (r != 0) {
    // A reply that cannot be read is not left for the caller, while a failed request above keeps
    // whatever the stream received.
    EmptyStream(&target);
    return r;
  }
  return NotifyExtenders(qreaStatementGetParams, false, args);
}

// Close runs after the base class teardown and still needs remote_, handle_ and the timeout, so
// these must remain usable until then.
void TqrRemoteStatement::DoDestroy() {
  TqrAbstractStatement::DoDestroy();
  QR_STMT.Close();
}
#undef QR_STMT

}  // namespace qr
