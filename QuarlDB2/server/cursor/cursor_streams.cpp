// The named streams of a cursor's table: listed and read under the shared
// table lock, written and deleted through the write protocol.
//
// "DICT" is the table's dictionary: it is listed and read like any stream,
// but a client that writes or deletes it would leave a table no engine can
// open, so both answer `qrErrInvalidParameter` (9986) and change nothing.  The dictionary
// changes through the table's own operations (indices, restructure).
#include "foundation/class_info.h"
#include "foundation/qrllErrors.h"
#include "server/cursor/cursor_scopes.h"
#include "server/cursor/server_cursor.h"

namespace qr {

namespace {

bool IsDictionaryStream(std::string_view name) { return qrSameText(name, "DICT"); }

// The shared table lock around a read, given back on every path.
template <class F>
int32_t UnderSharedTableLock(TqrServerTableCursor& cursor, F&& read) {
  TransLockScope scope(cursor);
  if (int32_t r = scope.Acquire()) return r;
  return read();
}

}  // namespace

int32_t TqrServerTableCursor::InternalTableStreamGetList(const SessionLockHeld& inSession, TqrStrings& list) {
  list.clear();
  return UnderSharedTableLock(*this, [&] {
    PadlockGuard g(table_->EnginePadlock());
    return table_->Harness().Streams().GetStreamNames(StorageTransaction(), list);
  });
}

int32_t TqrServerTableCursor::InternalTableStreamRead(const SessionLockHeld& inSession, std::string_view name,
                                                      TStream* stream) {
  if (!stream || name.empty()) return qrErrInvalidParameter;
  return UnderSharedTableLock(*this, [&] {
    PadlockGuard g(table_->EnginePadlock());
    return table_->Harness().Streams().ReadStreamByName(StorageTransaction(), name, *stream);
  });
}

int32_t TqrServerTableCursor::InternalTableStreamWrite(const SessionLockHeld& inSession, std::string_view name,
                                                       TStream* stream) {
  if (!stream || name.empty() || IsDictionaryStream(name)) return qrErrInvalidParameter;
  return RunWrite(inSession, [&](TqrBaseTransaction* t) {
    stream->Seek(0, soBeginning);
    return table_->Harness().Streams().WriteStreamByName(t, name, *stream);
  });
}

int32_t TqrServerTableCursor::InternalTableStreamDelete(const SessionLockHeld& inSession, std::string_view name) {
  if (name.empty() || IsDictionaryStream(name)) return qrErrInvalidParameter;
  return RunWrite(inSession,
                  [&](TqrBaseTransaction* t) { return table_->Harness().Streams().DeleteStreamByName(t, name); });
}

}  // namespace qr
