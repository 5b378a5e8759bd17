// The remote cursor: record, key and bookmark traffic in packed bodies sized
// from the dictionary the server sent at opening; compound replies leave
// their follow-up parts in the session's reply queue for the next call.
//
// A reply is a peer's input: a successful reply of another size than the
// one asked for is `qrErrLostConnection` (11276), never copied short or long.
#include "dictionary/qrsdBookmarkHandling.h"
#include "dictionary/qrsdFilterDescriptorBase.h"
#include "dictionary/qrsdKeyEngineBase.h"
#include "dictionary/table_descriptors.h"
#include "dictionary/table_names.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllUtils.h"
#include "foundation/vector_stream.h"
#include "transport/remote/qrreRemoteServerEngine.h"
#include "transport/remote/remote_bodies.h"
#include "transport/remote/remote_options.h"
#include "transport/wire/qrchMessageTable.h"
#include <algorithm>
#include <climits>
#include <cstring>

namespace qr {
namespace {

}  // namespace

TqrRemoteCursor::TqrRemoteCursor(TqrRemoteDatabase* database, std::string tableName, TqrDataDictionary* dictionary,
                                 int32_t indexId, uint32_t handle, uint32_t timeout)
    : TqrAbstractCursor(database, timeout),
      remote_(static_cast<TqrRemoteSession*>(database->GetSession())),
      priority_(static_cast<int8_t>(remote_->GetPriority())),
      handle_(handle),
      indexId_(indexId),
      tableName_(std::move(tableName)) {
  TqrBaseTableDescriptor* table = dictionary;
  // Only the text after the first colon is resolved inside the dictionary: for "orders:lines" the
  // path is "lines", and the record length and indices used from here on are those of that nested
  // table. Without a colon the dictionary itself is the table.
  const size_t colon = tableName_.find(':');
  if (colon != std::string::npos) table = dictionary->ResolveTablePath(tableName_.substr(colon + 1));
  recordLength_ = table->GetFieldsDescriptor()->GetRecordLength();
  table_ = table;
  // From here the cursor owns the dictionary and frees it in DoDestroy. table_ points to it or
  // into it and must not be used after that.
  dictionary_ = dictionary;
  // This reads table_, so it has to follow the assignment above. The dictionary is made read-only
  // last, because the record length and the key engines have been derived from it and would not
  // follow a later change.
  BuildKeyEngines();
  dictionary_->MakeReadOnly();
}

// Fills two vectors that run in step, both addressed by index number. A slot stays null where
// nothing could be made, so each reader has to test the pointer as well as the bounds.
void TqrRemoteCursor::BuildKeyEngines() {
  TqrMainIndicesDescriptor* indices = table_->GetIndicesDescriptor();
  // A table without an indices descriptor counts as having none: both vectors end up empty and the
  // loop does not run.
  const int32_t count = indices ? indices->Count() : 0;
  keyEngines_.assign(static_cast<size_t>(count), nullptr);
  bookmarkHandlers_.assign(static_cast<size_t>(count), nullptr);
  for (int32_t i = 0; i < count; ++i) {
    // An index whose engine cannot be made here keeps its bookmarks on the server.
    try {
      // The engine is stored before its handler is made. If the handler then throws, the engine
      // still sits in its slot for FreeKeyEngines to release, and the null handler slot keeps
      // bookmark work for this index on the server.
      keyEngines_[size_t(i)] = TqrBaseKeyEngine::CreateForDescriptor(*indices->GetIndex(i)->GetKeyDescriptor());
      bookmarkHandlers_[size_t(i)] = create<TqrBookmarkHandler>(i, keyEngines_[size_t(i)]);
    } catch (...) {
      (void)qrConvertException();
    }
  }
}

void TqrRemoteCursor::FreeKeyEngines() {
  // Handlers go first because each was made with a pointer to its key engine.
  for (TqrBookmarkHandler*& h : bookmarkHandlers_)
    if (h) qrFreeAndNil(h);
  for (TqrBaseKeyEngine*& e : keyEngines_)
    if (e) qrFreeAndNil(e);
  bookmarkHandlers_.clear();
  keyEngines_.clear();
}

void TqrRemoteCursor::DoDestroy() {
  TqrAbstractCursor::DoDestroy();
  // Neither an error code nor an exception from the close request may stop the clean-up below, as
  // the local objects have to go even when the connection is already gone.
  try {
    (void)ByHandle(msg::CursorClose);
  } catch (...) {
    (void)qrConvertException();
  }
  // The engines were made from key descriptors held by the dictionary, so they are freed before
  // it.
  FreeKeyEngines();
  if (dictionary_) qrFreeAndNil(dictionary_);
}

// ---- sizes and requests ------------------------------------------------------------

int32_t TqrRemoteCursor::KeySize(bool direct) const {
  // The byte count of a search value: a whole record when the data is not a key, else the key
  // length of the active index. Callers take -1 as "no such index" and must test it before turning
  // it into an unsigned size.
  if (!direct) return recordLength_;
  TqrMainIndicesDescriptor* indices = table_->GetIndicesDescriptor();
  if (!indices || indexId_ < 0 || indexId_ >= indices->Count()) return -1;
  return table_->GetKeyLength(indexId_);
}

// With no valid active index a bookmark is just its header; otherwise the table adds what the
// index needs. GetBookmark uses this as the exact reply length, so the caller's buffer must hold
// at least this many bytes.
int32_t TqrRemoteCursor::BookmarkSize() const {
  TqrMainIndicesDescriptor* indices = table_->GetIndicesDescriptor();
  if (!indices || indexId_ < 0 || indexId_ >= indices->Count()) return qrBookmarkHeaderSize;
  return table_->GetBookmarkSize(indexId_);
}

int32_t TqrRemoteCursor::Send(uint32_t msgId, const std::vector<uint8_t>& body, std::vector<uint8_t>* reply) {
  return remote_->Request(this, msgId, body, reply, GetTimeout());
}

// Sends a typed body and can insist on an exact reply length. A negative replySize turns the check
// off. Only a successful reply is measured, so a server error comes back unchanged and is not
// reported as a lost connection.
template <class Body>
int32_t TqrRemoteCursor::Send(uint32_t msgId, const Body& body, std::vector<uint8_t>* reply, int64_t replySize) {
  std::vector<uint8_t> own;
  // A caller may ask for the length check without wanting the bytes; the local buffer then gives
  // the check something to measure.
  if (reply == nullptr && replySize >= 0) reply = &own;
  const int32_t r = remote_->RequestBody(this, msgId, body, reply, GetTimeout());
  if (r == 0 && replySize >= 0 && int64_t(reply->size()) != replySize) return qrErrLostConnection;
  return r;
}

// The handler for the active index, or null when the server has to do the work. Null covers a
// layout still unknown, a foreign one, and an index whose handler could not be made.
TqrBookmarkHandler* TqrRemoteCursor::LocalBookmarks() const {
  if (bookmarkLayout_ != BookmarkLayout::Local) return nullptr;
  if (indexId_ < 0) return &TqrBookmarkHandler::Default();
  return size_t(indexId_) < bookmarkHandlers_.size() ? bookmarkHandlers_[size_t(indexId_)] : nullptr;
}

// The first bookmark the server sends decides whether this cursor may read
// bookmarks itself: a server whose bookmarks the local handler refuses
// keeps checking and comparing them.
void TqrRemoteCursor::LearnBookmarkLayout(const uint8_t* bookmark) {
  // The verdict is taken once and kept, also when SwitchToIndex later picks another index.
  if (bookmarkLayout_ != BookmarkLayout::Unknown) return;
  TqrBookmarkHandler* h = indexId_ < 0                                ? &TqrBookmarkHandler::Default()
                          : size_t(indexId_) < bookmarkHandlers_.size() ? bookmarkHandlers_[size_t(indexId_)]
                                                                        : nullptr;
  // Without a handler nothing can be judged, so the layout stays Unknown and a later bookmark,
  // taken under another index, can still settle it.
  if (h == nullptr) return;
  bookmarkLayout_ = h->CheckBookmark(bookmark, BookmarkSize()) == 0 ? BookmarkLayout::Local : BookmarkLayout::Foreign;
}

// ---- options and time-out ------------------------------------------------------------

// The cursor's messages are the 03xx group.
#define QR_CURSOR_OPTIONS \
  RemoteOptions { remote_, this, handle_, GetTimeout(), msg::KindCursor }
QR_REMOTE_OPTION_CALLS(TqrRemoteCursor, QR_CURSOR_OPTIONS)
QR_REMOTE_TIMEOUT(TqrRemoteCursor, TqrAbstractCursor, QR_CURSOR_OPTIONS)
#undef QR_CURSOR_OPTIONS

// ---- positioning -----------------------------------------------------------------------

int32_t TqrRemoteCursor::SetToBegin() { return ByHandle(msg::CursorSetToBegin); }
int32_t TqrRemoteCursor::SetToEnd() { return ByHandle(msg::CursorSetToEnd); }

int32_t TqrRemoteCursor::SetToCursor(TqrAbstractCursor* other) {
  // Moving a cursor to its own position needs no request.
  if (other == this) return 0;
  auto* o = dynamic_cast<TqrRemoteCursor*>(other);
  // The message names both cursors by handle within one session, so a cursor of another session, a
  // cursor of another kind and a null pointer are all refused before sending.
  if (o == nullptr || o->remote_ != remote_) return qrErrCursorOfOtherTable;
  return Send(msg::CursorSetToCursor, wire::HandleValueBody{handle_, o->handle_});
}

// The server reads no key filter from this message: one given here cannot
// be honoured.
int32_t TqrRemoteCursor::SetToFilter(TqrBaseFilterDescriptor* recordFilter, TqrBaseFilterDescriptor* keyFilter,
                                     bool forward) {
  // A missing record filter is refused with the same code, since there would be no descriptor to
  // send.
  if (recordFilter == nullptr || keyFilter != nullptr) return qrErrNotSupported;
  std::vector<uint8_t> stream;
  try {
    qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
    // Saving can fail in two ways, by code or by exception; both end the call before anything is
    // sent, so the server's position is untouched.
    if (int32_t r = recordFilter->Save(*s)) return r;
    const auto* p = static_cast<const uint8_t*>(s->Memory());
    stream.assign(p, p + s->GetSize());
  } catch (...) {
    return qrConvertException();
  }
  // The forward flag follows the descriptor's stream.
  stream.push_back(forward ? 1 : 0);
  return Send(msg::CursorSetToFilter, wire::HandleStreamBody{handle_, stream});
}

int32_t TqrRemoteCursor::RecNoGet(int64_t& recordNumber, bool fromEnd) {
  // The out value is set to zero first and replaced only after a readable reply, so each failing
  // path leaves zero.
  recordNumber = 0;
  std::vector<uint8_t> reply;
  wire::Value32Reply n;
  if (int32_t r = Send(msg::CursorRecNoGet, wire::RecNoGetBody{handle_, fromEnd}, &reply)) return r;
  if (int32_t bad = qrReadReply(reply, n)) return bad;
  // The cast through int32_t brings back the sign: a wire value of 4294967295 becomes -1, where a
  // direct widening would give a huge positive number.
  recordNumber = static_cast<int32_t>(n.Value);
  return 0;
}

int32_t TqrRemoteCursor::RecNoSet(int64_t recordNumber, bool fromEnd) {
  // The wire field is a signed 32-bit number; without this check a larger value would be cut
  // silently and select another record.
  if (recordNumber < INT32_MIN || recordNumber > INT32_MAX) return qrErrInvalidParameter;
  return Send(msg::CursorRecNoSet, wire::RecNoSetBody{handle_, static_cast<int32_t>(recordNumber), fromEnd});
}

// ---- bookmarks -----------------------------------------------------------------------

int32_t TqrRemoteCursor::GetBookmark(const uint8_t*, uint8_t* bookmark) {
  // The record argument is ignored: the request carries only the handle and the size, so the
  // bookmark is the one the server makes for this cursor.
  if (bookmark == nullptr) return qrErrInvalidParameter;
  const int32_t size = BookmarkSize();
  std::vector<uint8_t> reply;
  // The size is used twice, as the length asked for and as the exact length the reply must have.
  // That makes the copy below safe to size by the reply.
  const int32_t r = Send(msg::CursorGetBookmark, wire::GetBookmarkBody{handle_, static_cast<uint32_t>(size)}, &reply, size);
  if (r != 0) return r;
  std::memcpy(bookmark, reply.data(), reply.size());
  // The first bookmark received settles whether the methods below may work without the server, so
  // the learning has to come after the bytes have been checked for length.
  LearnBookmarkLayout(bookmark);
  return 0;
}

int32_t TqrRemoteCursor::CompareBookmarks(const uint8_t* bookmark1, const uint8_t* bookmark2, int32_t size,
                                          int8_t& comparison) {
  comparison = 0;
  if (bookmark1 == nullptr || bookmark2 == nullptr || size <= 0) return qrErrInvalidParameter;
  // With a known layout the comparison costs no round trip. Otherwise both bookmarks are sent,
  // each with the same size.
  if (TqrBookmarkHandler* h = LocalBookmarks()) {
    int result = 0;
    const int32_t r = h->CompareBookmarks(bookmark1, bookmark2, size, result);
    // Reduced to -1, 0 or 1 before narrowing: an int result of 256 cast straight to int8_t would
    // become 0 and read as equal.
    comparison = static_cast<int8_t>(result < 0 ? -1 : result > 0 ? 1 : 0);
    return r;
  }
  std::vector<uint8_t> reply;
  const int32_t r = Send(msg::CursorCompareBookmarks,
                         wire::CompareBookmarksBody{handle_, TqrBodyBytes(bookmark1, size_t(size)),
                                                    TqrBodyBytes(bookmark2, size_t(size))},
                         &reply);
  if (r != 0) return r;
  wire::ByteReply c;
  if (int32_t bad = qrReadReply(reply, c)) return bad;
  // The reply byte is read as signed, so 255 means -1.
  comparison = static_cast<int8_t>(c.Value);
  return 0;
}

int32_t TqrRemoteCursor::SetToBookmark(const uint8_t* bookmark, int32_t size) {
  if (bookmark == nullptr || size <= 0) return qrErrInvalidParameter;
  // A bookmark that the local handler refuses never reaches the server. When the layout is unknown
  // or foreign this step is skipped and the request goes out unchecked.
  if (TqrBookmarkHandler* h = LocalBookmarks())
    if (int32_t r = h->CheckBookmark(bookmark, size)) return r;
  return Send(msg::CursorSetToBookmark, wire::SetToBookmarkBody{handle_, TqrBodyBytes(bookmark, size_t(size))});
}

// Takes a key value out of a bookmark purely on the client; no request is sent. It therefore works
// only after GetBookmark has settled the layout as local, and answers qrErrNotSupported until
// then.
int32_t TqrRemoteCursor::GetBookmarkKey(const uint8_t* bookmark, int32_t fieldNumber, Variant& value) {
  value = Variant();
  if (bookmark == nullptr) return qrErrInvalidParameter;
  TqrBookmarkHandler* h = LocalBookmarks();
  if (h == nullptr) return qrErrNotSupported;
  std::vector<Variant> values;
  if (int32_t r = h->GetBookmarkKey(bookmark, BookmarkSize(), values)) return r;
  // The number counts within the values decoded from the bookmark, starting at 0: with two values,
  // 0 and 1 are accepted and 2 is refused.
  if (fieldNumber < 0 || size_t(fieldNumber) >= values.size()) return qrErrInvalidDescriptorNumber;
  value = values[size_t(fieldNumber)];
  return 0;
}

// ---- records ------------------------------------------------------------------------------

int32_t TqrRemoteCursor::Read(uint32_t msgId, TqrLockType lockType, uint8_t* record) {
  // With a record length of 120 and a buffer, only a reply of 120 bytes passes. Without a buffer,
  // wanted is 0 and a reply of either 0 or 120 bytes passes, while 60 is refused.
  const uint16_t wanted = record ? static_cast<uint16_t>(recordLength_) : 0;
  const uint16_t bookmark = static_cast<uint16_t>(BookmarkSize());
  std::vector<uint8_t> reply;
  const int32_t r = Send(msgId, wire::CursorReadBody{handle_, static_cast<uint8_t>(lockType), wanted, bookmark}, &reply);
  if (r != 0) return r;
  // A record queued after an insert or modify is whole even when none was
  // wanted; it is then not needed.
  if (reply.size() != wanted && !(wanted == 0 && int64_t(reply.size()) == recordLength_)) return qrErrLostConnection;
  // The length check above has already made sure that the reply holds at least the wanted bytes,
  // and wanted is the full record length whenever a buffer was given.
  if (record != nullptr) std::memcpy(record, reply.data(), wanted);
  return 0;
}

int32_t TqrRemoteCursor::RecordGet(TqrLockType lockType, uint8_t* record) {
  return Read(msg::CursorRecordGet, lockType, record);
}
int32_t TqrRemoteCursor::RecordGetNext(TqrLockType lockType, uint8_t* record) {
  return Read(msg::CursorRecordGetNext, lockType, record);
}
int32_t TqrRemoteCursor::RecordGetPrior(TqrLockType lockType, uint8_t* record) {
  return Read(msg::CursorRecordGetPrior, lockType, record);
}

// Shared by insert and modify. The record buffer is both input and output and must hold
// recordLength_ bytes. The lock type reaches the wire only for an insert, and releaseLock only for
// a modify.
int32_t TqrRemoteCursor::Change(uint32_t msgId, TqrLockType lockType, bool releaseLock, uint8_t* record) {
  if (record == nullptr) return qrErrInvalidParameter;
  const TqrBodyBytes bytes(record, size_t(recordLength_));
  const int32_t r =
      msgId == msg::CursorRecordInsert
          ? Send(msgId, wire::RecordInsertBody{handle_, static_cast<int32_t>(lockType), false, bytes, BookmarkSize()})
          : Send(msgId, wire::RecordModifyBody{handle_, 0, releaseLock, bytes, BookmarkSize()});
  if (r != 0) return r;
  // The record as the server stored it (defaults, auto-increment values)
  // goes back into the caller's buffer, as the contract has it; the reply
  // stays queued for the next RecordGet.
  int32_t code = 0;
  std::vector<uint8_t> stored;
  // The queue is only peeked at, so the entry is still there for RecordGet. When nothing is
  // queued, or the entry has an error code or another length, the caller's buffer keeps what it
  // sent. The change itself has succeeded by then, which is why the result is 0 either way.
  if (remote_->PeekQueued(this, msg::CursorRecordGet, code, stored) && code == 0 &&
      int64_t(stored.size()) == recordLength_)
    std::memcpy(record, stored.data(), stored.size());
  return 0;
}

int32_t TqrRemoteCursor::RecordInsert(TqrLockType lockType, uint8_t* record) {
  return Change(msg::CursorRecordInsert, lockType, false, record);
}

int32_t TqrRemoteCursor::RecordModify(uint8_t* record, bool releaseLock) {
  // The lock type is only a filler here, as Change does not use it for a modify.
  return Change(msg::CursorRecordModify, qrltNoLock, releaseLock, record);
}

// Deletes the current record and, when a buffer is given, fills it from the reply.
int32_t TqrRemoteCursor::RecordDelete(uint8_t* record) {
  const uint16_t wanted = record ? static_cast<uint16_t>(recordLength_) : 0;
  std::vector<uint8_t> reply;
  const int32_t r = Send(msg::CursorRecordDelete, wire::RecordDeleteBody{handle_, wanted}, &reply);
  if (r != 0) return r;
  // Stricter than Read: when no record was wanted, only an empty reply is accepted, as no whole
  // record is expected from the queue here.
  if (reply.size() != wanted) return qrErrLostConnection;
  if (record != nullptr) std::memcpy(record, reply.data(), wanted);
  return 0;
}

int32_t TqrRemoteCursor::RecordIsLocked(TqrLockType lockType, TqrLockPresent& present) {
  // Neutral answer first, so a failed request reports no lock along with its error code.
  present = lpNotAtAll;
  std::vector<uint8_t> reply;
  if (int32_t r = Send(msg::CursorRecordIsLocked, wire::LockTypeBody{handle_, static_cast<uint8_t>(lockType)}, &reply))
    return r;
  wire::ByteReply p;
  if (int32_t bad = qrReadReply(reply, p)) return bad;
  // The byte becomes an enum value below, so one beyond the last known state is treated as a
  // broken reply and not handed to callers that switch over it.
  if (p.Value > lpYesByAnother) return qrErrLostConnection;
  present = TqrLockPresent(p.Value);
  return 0;
}

int32_t TqrRemoteCursor::RecordLockRelease(bool all) {
  return Send(msg::CursorRecordLockRelease, wire::RecordLockReleaseBody{handle_, all});
}

int32_t TqrRemoteCursor::AutoIncGet(int64_t& value) {
  value = 0;
  std::vector<uint8_t> reply;
  if (int32_t r = ByHandle(msg::CursorAutoIncGet, &reply)) return r;
  wire::Value32Reply v;
  if (int32_t bad = qrReadReply(reply, v)) return bad;
  // Unlike a record number, this value is widened without a sign: 4294967295 stays 4294967295.
  value = v.Value;
  return 0;
}

int32_t TqrRemoteCursor::AutoIncSet(int64_t value) {
  // The same unsigned 32-bit range as in AutoIncGet. A negative value would otherwise be sent as a
  // large positive one, -1 as 4294967295.
  if (value < 0 || value > int64_t(UINT32_MAX)) return qrErrInvalidParameter;
  return Send(msg::CursorAutoIncSet, wire::HandleValueBody{handle_, static_cast<uint32_t>(value)});
}

// ---- indices, keys and ranges ---------------------------------------------------------

int32_t TqrRemoteCursor::SwitchToIndex(std::string_view indexName, int32_t indexNumber, bool keepPosition) {
  // A bad name is refused before sending, so the server and indexId_ both keep the index that was
  // active.
  if (int32_t r = qrCheckIdentifier(indexName, qrErrInvalidIndexName, true, true)) return r;
  std::vector<uint8_t> reply;
  // The reply is needed even when the caller passed a number: it carries the id of the index the
  // server chose, which is how a switch by name learns its number. indexId_ changes only after
  // that reply has been read, and key sizes, bookmark sizes and the local bookmark handler all
  // follow it.
  const int32_t r = Send(msg::CursorSwitchToIndex,
                         wire::SwitchToIndexBody{handle_, std::string(indexName), indexNumber, keepPosition}, &reply);
  if (r != 0) return r;
  wire::Value32Reply index;
  if (int32_t bad = qrReadReply(reply, index)) return bad;
  // Every use of the id checks it against the dictionary's indices.
  indexId_ = static_cast<int32_t>(index.Value);
  return 0;
}

int32_t TqrRemoteCursor::GetIndexID(int32_t& indexNumber) {
  // Answered from the id kept since opening or the last switch, with no request.
  indexNumber = indexId_;
  return 0;
}

int32_t TqrRemoteCursor::SetToKey(TqrSearchKeyAction action, int32_t fieldCount, int32_t partialLength,
                                  bool dataIsKey, const uint8_t* keyOrRecord) {
  if (keyOrRecord == nullptr) return qrErrInvalidParameter;
  // The caller's buffer is read for exactly this many bytes: the full key length of the active
  // index for a key, or the full record length for a record, whatever fieldCount and partialLength
  // say.
  const int32_t size = KeySize(dataIsKey);
  // A negative size must stop here, since the cast to size_t below would turn -1 into an enormous
  // length.
  if (size < 0) return qrErrNoSuchIndex;
  return Send(msg::CursorSetToKey, wire::SetToKeyBody{handle_, fieldCount, partialLength, static_cast<uint8_t>(action),
                                                      dataIsKey, TqrBodyBytes(keyOrRecord, size_t(size))});
}

int32_t TqrRemoteCursor::RecordGetForKey(int32_t fieldCount, int32_t partialLength, bool dataIsKey,
                                         const uint8_t* keyOrRecord, uint8_t* record, bool matchFirst,
                                         bool firstCall) {
  if (keyOrRecord == nullptr) return qrErrInvalidParameter;
  const uint16_t wanted = record ? static_cast<uint16_t>(recordLength_) : 0;
  // Without a record buffer both sizes go out as 0. This differs from Read, which sends the
  // bookmark size in either case.
  const uint16_t bookmark = record ? static_cast<uint16_t>(BookmarkSize()) : 0;
  const int32_t size = KeySize(dataIsKey);
  if (size < 0) return qrErrNoSuchIndex;
  std::vector<uint8_t> reply;
  const int32_t r = Send(msg::CursorRecordGetForKey,
                         wire::RecordGetForKeyBody{handle_, fieldCount, partialLength, matchFirst, firstCall, wanted,
                                                   bookmark, dataIsKey, TqrBodyBytes(keyOrRecord, size_t(size))},
                         &reply);
  if (r != 0) return r;
  // A call without a buffer must get an empty reply; a whole record is not tolerated here as it is
  // in Read.
  if (reply.size() != wanted) return qrErrLostConnection;
  if (record != nullptr) std::memcpy(record, reply.data(), wanted);
  return 0;
}

int32_t TqrRemoteCursor::RangeReset() { return ByHandle(msg::CursorRangeReset); }

int32_t TqrRemoteCursor::RangeSet(int32_t startFieldCount, int32_t startPartialLength, bool startDataIsKey,
                                  const uint8_t* startKeyOrRecord, bool startInclusive, int32_t endFieldCount,
                                  int32_t endPartialLength, bool endDataIsKey, const uint8_t* endKeyOrRecord,
                                  bool endInclusive) {
  // A missing end is sent as zero bytes and needs no index, so the index check applies only to an
  // end that is given as a key.
  const int32_t startSize = startKeyOrRecord ? KeySize(startDataIsKey) : 0;
  const int32_t endSize = endKeyOrRecord ? KeySize(endDataIsKey) : 0;
  if (startSize < 0 || endSize < 0) return qrErrNoSuchIndex;
  wire::RangeSetBody b;
  b.Handle = handle_;
  // Ends[0] is the start and Ends[1] the end. Each keeps its own field count, partial length,
  // inclusive flag and kind of data, so one end may be a key and the other a record.
  b.Ends[0] = {startFieldCount, startPartialLength, startInclusive, startDataIsKey,
               TqrBodyBytes(startKeyOrRecord, size_t(startSize))};
  b.Ends[1] = {endFieldCount, endPartialLength, endInclusive, endDataIsKey,
               TqrBodyBytes(endKeyOrRecord, size_t(endSize))};
  // The reply's second part, the move to the range's start, answers the
  // next SetToBegin from the queue; a failed range set drops it.
  return Send(msg::CursorRangeSet, b);
}

int32_t TqrRemoteCursor::CompareKeys(int32_t fieldCount, int32_t partialLength, bool firstDataIsKey,
                                     const uint8_t* first, bool secondDataIsKey, const uint8_t* second,
                                     int8_t& comparison) {
  comparison = 0;
  // A null side is sent empty. Each side is sized by its own flag, so a key can be compared with a
  // whole record.
  const int32_t size1 = first ? KeySize(firstDataIsKey) : 0, size2 = second ? KeySize(secondDataIsKey) : 0;
  if (size1 < 0 || size2 < 0) return qrErrNoSuchIndex;
  std::vector<uint8_t> reply;
  const int32_t r = Send(msg::CursorCompareKeys,
                         wire::CompareKeysBody{handle_, fieldCount, partialLength, firstDataIsKey, secondDataIsKey,
                                               TqrBodyBytes(first, size_t(size1)), TqrBodyBytes(second, size_t(size2))},
                         &reply);
  if (r != 0) return r;
  wire::ByteReply c;
  if (int32_t bad = qrReadReply(reply, c)) return bad;
  // Signed again, as in CompareBookmarks: 255 on the wire is -1.
  comparison = static_cast<int8_t>(c.Value);
  return 0;
}

// ---- filters ------------------------------------------------------------------------------
//
// The server names a cursor's filters with 32-bit ids; the client's filter
// handles are those ids.  Ids the server never gave are refused here with
// `qrErrInvalidFilterHandle` (10050) before anything is sent.

int32_t TqrRemoteCursor::FilterAdd(uint32_t msgId, TqrBaseFilterDescriptor* descriptor, TqrFilterHandle& filter) {
  // Shared by record and key filters: saves the descriptor to bytes, sends them after the cursor
  // handle, and keeps the id the server gives. Until that id has been accepted the caller's handle
  // stays 0.
  filter = 0;
  if (descriptor == nullptr) return qrErrInvalidParameter;
  std::vector<uint8_t> stream;
  try {
    qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
    // A descriptor that will not save ends the call here, before the server has made a filter that
    // nobody could remove.
    if (int32_t r = descriptor->Save(*s)) return r;
    const auto* p = static_cast<const uint8_t*>(s->Memory());
    stream.assign(p, p + s->GetSize());
  } catch (...) {
    return qrConvertException();
  }
  std::vector<uint8_t> reply;
  const int32_t r = Send(msgId, wire::HandleStreamBody{handle_, stream}, &reply);
  if (r != 0) return r;
  wire::Value32Reply made;
  if (int32_t bad = qrReadReply(reply, made)) return bad;
  const uint32_t id = made.Value;
  // Zero can never be a filter's own id, because FilterById takes it to mean all filters of the
  // group. The id is recorded in the list below before it is handed out, or later calls would
  // refuse it.
  if (id == 0) return qrErrLostConnection;
  (msgId == msg::CursorKeyFilterAddCustom ? keyFilterIds_ : filterIds_).push_back(id);
  filter = id;
  return 0;
}

// Activates, deactivates or removes one filter, or the whole group when the handle is 0. The
// message number alone decides which id list is used and whether ids are dropped afterwards.
int32_t TqrRemoteCursor::FilterById(uint32_t msgId, TqrFilterHandle filter) {
  // This relies on the message order: the key filter messages used here must lie at or above
  // CursorKeyFilterActivate, and the record filter ones below it. Renumbering them would look ids
  // up in the wrong list.
  const bool key = msgId >= msg::CursorKeyFilterActivate;
  const bool remove = msgId == msg::CursorFilterRemove || msgId == msg::CursorKeyFilterRemove;
  std::vector<uint32_t>& ids = key ? keyFilterIds_ : filterIds_;
  // The check has to precede the cast: 4294967297 would be cut to 1 and could then match a real
  // filter.
  if (filter > UINT32_MAX) return qrErrInvalidFilterHandle;
  const auto id = static_cast<uint32_t>(filter);
  const auto at = std::find(ids.begin(), ids.end(), id);
  if (id != 0 && at == ids.end()) return qrErrInvalidFilterHandle;
  // Removing all filters when there are none already has its result, so it succeeds without a
  // request. Activating or deactivating nothing is an error.
  if (id == 0 && ids.empty()) return remove ? 0 : qrErrInvalidFilterHandle;
  const int32_t r = Send(msgId, wire::FilterByIdBody{handle_, id});
  // Ids are forgotten only once the server has agreed. After a failed removal the filter still
  // counts as known and the call can be repeated.
  if (r == 0 && remove) {
    if (id == 0) ids.clear();
    else ids.erase(at);
  }
  return r;
}

int32_t TqrRemoteCursor::FilterAddCustom(TqrBaseFilterDescriptor* descriptor, TqrFilterHandle& filter) {
  return FilterAdd(msg::CursorFilterAddCustom, descriptor, filter);
}
int32_t TqrRemoteCursor::FilterSetTimeout(uint32_t ms) {
  // The wire field is signed, so a larger time-out would arrive as a negative number.
  if (ms > INT32_MAX) return qrErrInvalidParameter;
  return Send(msg::CursorFilterSetTimeout, wire::HandleTimeoutBody{handle_, static_cast<int32_t>(ms)});
}
int32_t TqrRemoteCursor::FilterActivate(TqrFilterHandle filter) {
  return FilterById(msg::CursorFilterActivate, filter);
}
int32_t TqrRemoteCursor::FilterDeactivate(TqrFilterHandle filter) {
  return FilterById(msg::CursorFilterDeactivate, filter);
}
int32_t TqrRemoteCursor::FilterRemove(TqrFilterHandle filter) { return FilterById(msg::CursorFilterRemove, filter); }
// A key filter the server cannot take has no local stand-in.
int32_t TqrRemoteCursor::KeyFilterAddCustom(TqrBaseFilterDescriptor* descriptor, TqrFilterHandle& filter) {
  const int32_t r = FilterAdd(msg::CursorKeyFilterAddCustom, descriptor, filter);
  // A lost connection and an illegal re-entry keep their own codes, as they say nothing about the
  // filter. Each other failure, a null descriptor included, is reported as qrErrNotSupported.
  return r == 0 || r == qrErrLostConnection || r == qrErrIllegalReentry ? r : qrErrNotSupported;
}
int32_t TqrRemoteCursor::KeyFilterActivate(TqrFilterHandle filter) {
  return FilterById(msg::CursorKeyFilterActivate, filter);
}
int32_t TqrRemoteCursor::KeyFilterDeactivate(TqrFilterHandle filter) {
  return FilterById(msg::CursorKeyFilterDeactivate, filter);
}
int32_t TqrRemoteCursor::KeyFilterRemove(TqrFilterHandle filter) {
  return FilterById(msg::CursorKeyFilterRemove, filter);
}

// ---- batches, copies and deletion ---------------------------------------------------------

namespace {

// A batch from the wire: status, count, then exactly `count` entries, each
// its length word and that many bytes, ending where the reply ends (a batch
// that stopped on a failed read keeps the length word of the entry it could
// not read).  The caller walks the entries by their lengths, so none may
// point past the reply.
bool BatchHoldsTogether(const std::vector<uint8_t>& b) {
  // The header takes 8 bytes, status and then count. A good batch of two entries with 3 and 5
  // bytes is 8 + 4 + 3 + 4 + 5 = 24 bytes long, and the walk below ends exactly there.
  if (b.size() < 8) return false;
  const uint32_t count = qrGetLE32(b.data() + 4);
  // Each entry needs at least its 4-byte length word, so a reply of 28 bytes can hold at most (28
  // - 8) / 4 = 5 entries. An impossible count is thus refused before the loop.
  if (count > (b.size() - 8) / 4) return false;
  size_t at = 8;
  for (uint32_t i = 0; i < count; ++i) {
    // at never passes the end of the reply, so the subtraction cannot wrap. Writing it as at +
    // length > size instead could overflow where size_t has 32 bits.
    if (b.size() - at < 4) return false;
    const uint32_t length = qrGetLE32(b.data() + at);
    at += 4;
    if (length > b.size() - at) return false;
    at += length;
  }
  // Four bytes may be left over only when the status is not 0: that is the length word of the
  // entry that could not be read. With status 0 the entries must end exactly at the end.
  return at == b.size() || (qrGetLE32(b.data()) != 0 && b.size() - at == 4);
}

}  // namespace

int32_t TqrRemoteCursor::RecordGetBatch(int32_t byteLimit, TqrRecordGetBatchExOptions options, TStream* stream,
                                        int32_t recordLimit, bool forward) {
  if (stream == nullptr || byteLimit < 0) return qrErrInvalidParameter;
  // The forward argument wins over the caller's options: the backwards bit is cleared or set to
  // match it, and the other bits pass through.
  options = static_cast<uint8_t>(forward ? options & ~qrBatchOption(gboBackwards) : options | qrBatchOption(gboBackwards));
  const auto limit = static_cast<uint32_t>(byteLimit);
  std::vector<uint8_t> reply;
  // A record limit below 1 means no limit and uses the first message, which sends -1 in its place.
  // From 1 upwards the second message carries the limit itself.
  const int32_t r =
      recordLimit < 1
          ? Send(msg::CursorRecordGetBatch, wire::RecordGetBatchBody{handle_, limit, -1, options}, &reply)
          : Send(msg::CursorRecordGetBatch2, wire::RecordGetBatch2Body{handle_, limit, recordLimit, options}, &reply);
  // The body is checked whatever the result code, because a batch that stopped early still carries
  // the entries read before the failure. An empty reply has nothing to check and passes.
  if (!reply.empty() && !BatchHoldsTogether(reply)) return qrErrLostConnection;
  // The server's batch replaces the stream's contents, also after a failure;
  // a stream that can take the reply over gets it without a copy.
  if (auto* whole = dynamic_cast<TqrVectorStream*>(stream)) {
    whole->Adopt(std::move(reply));
    // The result is returned as it came, so a caller can see why the batch ended and still use the
    // entries in the stream.
    return r;
  }
  stream->SetPosition(0);
  stream->SetSize(0);
  // The stream was emptied above, so a short write leaves only part of a batch in it; the error
  // code tells the caller not to walk it.
  if (!reply.empty() && stream->Write(reply.data(), int32_t(reply.size())) != int32_t(reply.size()))
    return qrErrInvalidParameter;
  // Rewound so that the caller reads from the status word onwards.
  stream->SetPosition(0);
  return r;
}

// The batch travels whole; its first four bytes, free in the batch layout,
// carry the cursor handle.
int32_t TqrRemoteCursor::RecordInsertBatch(TStream* batch) {
  if (batch == nullptr) return qrErrInvalidParameter;
  const int64_t size = batch->GetSize();
  // The first four bytes are skipped below, so anything shorter would make both the pointer and
  // the length wrong. The upper bound also keeps the size within the int32_t that Read takes.
  if (size < 4 || size > int64_t(INT32_MAX / 2)) return qrErrInvalidParameter;
  std::vector<uint8_t> body(static_cast<size_t>(size));
  const int64_t at = batch->GetPosition();
  batch->SetPosition(0);
  const int32_t got = batch->Read(body.data(), static_cast<int32_t>(size));
  // The position is put back before the read is judged, so the caller's stream stands where it was
  // even when the read came up short.
  batch->SetPosition(at);
  if (got != size) return qrErrInvalidParameter;
  // The handle takes the place of the first four bytes, whose content in the caller's stream is
  // not sent. A batch of 100 bytes sends the handle and the remaining 96.
  return Send(msg::CursorRecordInsertBatch,
              wire::RecordInsertBatchBody{handle_, TqrBodyBytes(body.data() + 4, body.size() - 4)});
}
int32_t TqrRemoteCursor::CopyRecords(TqrAbstractCursor* destination, uint8_t blobCopyMode, int32_t maxTransactionSize) {
  // The plain copy has no validation flag to offer, so it passes false and uses its own message.
  // Both public forms meet in the overload below, which makes the checks.
  return CopyRecordsEx(destination, blobCopyMode, maxTransactionSize, false, msg::CursorCopyRecords);
}
int32_t TqrRemoteCursor::CopyRecordsEx(TqrAbstractCursor* destination, uint8_t blobCopyMode, int32_t maxTransactionSize,
                                       bool checkValidations) {
  return CopyRecordsEx(destination, blobCopyMode, maxTransactionSize, checkValidations, msg::CursorCopyRecordsEx);
}

// BLOB links cannot point into another folder through the wire; the target
// must be a cursor of this session.
int32_t TqrRemoteCursor::CopyRecordsEx(TqrAbstractCursor* destination, uint8_t blobCopyMode, int32_t maxTransactionSize,
                                       bool checkValidations, uint32_t msgId) {
  if (blobCopyMode == 2) return qrErrInvalidParameter;
  auto* target = dynamic_cast<TqrRemoteCursor*>(destination);
  // A null destination fails the cast and gets the same answer as a cursor of another session,
  // whose handle would mean nothing to the server in this one.
  if (target == nullptr || target->remote_ != remote_) return qrErrDifferentSessions;
  if (msgId == msg::CursorCopyRecords)
    return Send(msgId, wire::CopyRecordsBody{handle_, target->handle_, blobCopyMode, maxTransactionSize, false});
  return Send(msgId,
              wire::CopyRecordsExBody{handle_, target->handle_, blobCopyMode, maxTransactionSize, checkValidations});
}

int32_t TqrRemoteCursor::DeleteRecords() { return ByHandle(msg::CursorDeleteRecords); }
// ---- BLOBs by field number --------------------------------------------------------------

int32_t TqrRemoteCursor::BlobCreate(int32_t fieldNumber, uint64_t& blobNumber) {
  blobNumber = 0;
  std::vector<uint8_t> reply;
  const int32_t r = Send(msg::CursorBlobCreate2, wire::BlobCreate2Body{.Handle = handle_, .Field = fieldNumber}, &reply);
  if (r != 0) return r;
  wire::Value64Reply number;
  // blobNumber stays 0 until the reply has been read in full, so a failed call does not leave a
  // number that looks usable.
  if (int32_t bad = qrReadReply(reply, number)) return bad;
  blobNumber = number.Value;
  return 0;
}

int32_t TqrRemoteCursor::BlobCreateFile(int32_t fieldNumber, std::string_view fileName, uint64_t& blobNumber) {
  blobNumber = 0;
  std::vector<uint8_t> reply;
  // Only the file name travels; nothing on the client opens the file or checks that it exists.
  const int32_t r = Send(msg::CursorBlobCreateFile2,
                         wire::BlobCreateFile2Body{.Handle = handle_, .Field = fieldNumber, .FileName = std::string(fileName)},
                         &reply);
  if (r != 0) return r;
  wire::Value64Reply number;
  if (int32_t bad = qrReadReply(reply, number)) return bad;
  blobNumber = number.Value;
  return 0;
}

int32_t TqrRemoteCursor::BlobDelete(int32_t fieldNumber, uint64_t blobNumber) {
  // The number is cast to a signed field of the same width, so its 64 bits arrive unchanged, even
  // when the top one is set. The other BLOB calls do the same.
  return Send(msg::CursorBlobDelete2,
              wire::BlobNumber2Body{.Handle = handle_, .Field = fieldNumber, .Blob = static_cast<int64_t>(blobNumber)});
}

int32_t TqrRemoteCursor::BlobFree(int32_t fieldNumber, uint64_t blobNumber) {
  return Send(msg::CursorBlobFree2,
              wire::BlobNumber2Body{.Handle = handle_, .Field = fieldNumber, .Blob = static_cast<int64_t>(blobNumber)});
}

// The server answers at most what a frame carries: a read that comes back
// short at a full request goes on from where it ended.
int32_t TqrRemoteCursor::BlobRead(int32_t fieldNumber, uint64_t blobNumber, int64_t offset, int32_t length,
                                  TStream* stream, bool readOriginal) {
  // The interface takes a 64-bit offset but the wire field has 32 bits, so an offset above
  // 2147483647 is refused and not cut to a wrong place.
  if (stream == nullptr || offset < 0 || length < 0 || offset > INT32_MAX) return qrErrInvalidParameter;
  std::vector<uint8_t> reply;
  const int32_t r = Send(msg::CursorBlobRead2,
                         wire::BlobRead2Body{.Handle = handle_,
                                             .Field = fieldNumber,
                                             .Blob = static_cast<int64_t>(blobNumber),
                                             .Offset = static_cast<int32_t>(offset),
                                             .Length = length,
                                             .ReadOriginal = readOriginal},
                         &reply);
  if (r != 0) return r;
  // One call sends one request. Fewer bytes than asked for are a normal answer, and the caller
  // learns the amount from what was written to the stream; more bytes than asked for can only be a
  // broken reply.
  if (int64_t(reply.size()) > length) return qrErrLostConnection;
  // The bytes go in at the stream's current position, so successive reads into one stream follow
  // each other.
  if (!reply.empty() && stream->Write(reply.data(), int32_t(reply.size())) != int32_t(reply.size()))
    return qrErrInvalidParameter;
  return 0;
}

int32_t TqrRemoteCursor::BlobWrite(int32_t fieldNumber, uint64_t blobNumber, int64_t offset, int32_t length,
                                   const void* data) {
  // Null data is allowed with length 0 only. In that case the request still goes out, with an
  // empty data part.
  if (offset < 0 || offset > INT32_MAX || length < 0 || (length > 0 && data == nullptr)) return qrErrInvalidParameter;
  return Send(msg::CursorBlobWrite2,
              wire::BlobWrite2Body{.Handle = handle_,
                                   .Field = fieldNumber,
                                   .Blob = static_cast<int64_t>(blobNumber),
                                   .Offset = static_cast<int32_t>(offset),
                                   .Data = TqrBodyBytes(static_cast<const uint8_t*>(data), size_t(length))});
}

int32_t TqrRemoteCursor::BlobTruncate(int32_t fieldNumber, uint64_t blobNumber, int64_t length) {
  // The same 32-bit limit as for the offsets: a length the wire field cannot hold is refused
  // before the BLOB is touched.
  if (length < 0 || length > INT32_MAX) return qrErrInvalidParameter;
  return Send(msg::CursorBlobTruncate2, wire::BlobTruncate2Body{.Handle = handle_,
                                                                .Field = fieldNumber,
                                                                .Blob = static_cast<int64_t>(blobNumber),
                                                                .Length = static_cast<int32_t>(length)});
}

int32_t TqrRemoteCursor::BlobGetLength(int32_t fieldNumber, uint64_t blobNumber, int64_t& length, bool readOriginal) {
  length = 0;
  std::vector<uint8_t> reply;
  const int32_t r = Send(msg::CursorBlobGetLength2,
                         wire::BlobGetLength2Body{.Handle = handle_,
                                                  .Field = fieldNumber,
                                                  .Blob = static_cast<int64_t>(blobNumber),
                                                  .ReadOriginal = readOriginal},
                         &reply);
  if (r != 0) return r;
  wire::Value32Reply n;
  if (int32_t bad = qrReadReply(reply, n)) return bad;
  // The length is taken as a signed 32-bit number, in line with the offsets and lengths that the
  // other BLOB calls send.
  length = static_cast<int32_t>(n.Value);
  return 0;
}

int32_t TqrRemoteCursor::BlobGetLengthEx(int32_t, uint64_t, int64_t& length) {
  // Nothing is sent; the length is still set to 0 so that a caller who looks at it finds a defined
  // value.
  length = 0;
  return qrErrNotSupported;
}

// ---- table streams ------------------------------------------------------------------------

int32_t TqrRemoteCursor::TableStreamGetList(TqrStrings& list) {
  list.clear();
  std::vector<uint8_t> reply;
  const int32_t r = ByHandle(msg::CursorTableStreamGetList, &reply);
  if (r != 0) return r;
  // Each name ends with CR LF; anything after the last one is a broken reply.
  size_t start = 0;
  // Names are collected apart from the caller's list, which was emptied at the start and is filled
  // only when the whole reply has proved sound.
  TqrStrings names;
  // For the reply "A", CR, LF, "BC", CR, LF (7 bytes) the ends are found at 1 and 5, giving "A"
  // and "BC" and leaving start at 7. Writing the bound as i + 1 keeps an empty reply from wrapping
  // below zero.
  for (size_t i = 0; i + 1 < reply.size(); ++i)
    if (reply[i] == '\r' && reply[i + 1] == '\n') {
      names.emplace_back(reinterpret_cast<const char*>(reply.data()) + start, i - start);
      start = i + 2;
      // Steps over the LF that was just matched; the loop's own increment then lands on the first
      // character of the next name.
      ++i;
    }
  // An empty reply passes with start at 0 and gives an empty list. If the last name lacks its CR
  // LF, start stops short of the end and no names are returned.
  if (start != reply.size()) return qrErrLostConnection;
  list = std::move(names);
  return 0;
}

int32_t TqrRemoteCursor::TableStreamWrite(std::string_view streamName, TStream* stream) {
  if (stream == nullptr) return qrErrInvalidParameter;
  // Only the part from the current position to the end is sent, so a stream just written must be
  // rewound first. A position past the end gives a negative size and is refused.
  const int64_t size = stream->GetSize() - stream->GetPosition();
  if (size < 0 || size > INT32_MAX / 2) return qrErrInvalidParameter;
  std::vector<uint8_t> data(static_cast<size_t>(size));
  // The read leaves the stream at its end; unlike RecordInsertBatch, this method does not put the
  // position back.
  if (size > 0 && stream->Read(data.data(), static_cast<int32_t>(size)) != size) return qrErrInvalidParameter;
  return Send(msg::CursorTableStreamWrite, wire::TableStreamWriteBody{handle_, std::string(streamName), data});
}

int32_t TqrRemoteCursor::TableStreamRead(std::string_view streamName, TStream* stream) {
  if (stream == nullptr) return qrErrInvalidParameter;
  std::vector<uint8_t> reply;
  const int32_t r = Send(msg::CursorTableStreamRead, wire::HandleNameBody{handle_, std::string(streamName)}, &reply);
  if (r != 0) return r;
  // The length of a table stream is not known beforehand, so there is none to check the reply
  // against. It is written whole at the current position.
  if (!reply.empty() && stream->Write(reply.data(), int32_t(reply.size())) != int32_t(reply.size()))
    return qrErrInvalidParameter;
  return 0;
}

int32_t TqrRemoteCursor::TableStreamDelete(std::string_view streamName) {
  return Send(msg::CursorTableStreamDelete, wire::HandleNameBody{handle_, std::string(streamName)});
}

// ---- table locks, duplicates, passwords and counts ------------------------------------

int32_t TqrRemoteCursor::TableIsLocked(TqrLockType lockType, TqrLockPresent& present) {
  present = lpNotAtAll;
  std::vector<uint8_t> reply;
  if (int32_t r = Send(msg::CursorTableIsLocked, wire::LockTypeBody{handle_, static_cast<uint8_t>(lockType)}, &reply))
    return r;
  wire::ByteReply p;
  if (int32_t bad = qrReadReply(reply, p)) return bad;
  // The same guard as in RecordIsLocked: a byte outside the enum is a broken reply.
  if (p.Value > lpYesByAnother) return qrErrLostConnection;
  present = TqrLockPresent(p.Value);
  return 0;
}

int32_t TqrRemoteCursor::TableLockAcquire(TqrLockType lockType) {
  return Send(msg::CursorTableLockAcquire, wire::LockTypeBody{handle_, static_cast<uint8_t>(lockType)});
}

int32_t TqrRemoteCursor::TableLockRelease(TqrLockType lockType, bool all) {
  return Send(msg::CursorTableLockRelease, wire::TableLockReleaseBody{handle_, static_cast<uint8_t>(lockType), all});
}

int32_t TqrRemoteCursor::Duplicate(TqrOpenMode openMode, TqrAbstractCursor*& cursor) {
  cursor = nullptr;
  std::vector<uint8_t> reply;
  int32_t r = Send(msg::CursorDuplicate, wire::DuplicateBody{handle_, static_cast<uint8_t>(openMode)}, &reply);
  if (r != 0) return r;
  wire::DuplicateReply made;
  // Once this reply has been read, a second cursor is open on the server under made.Handle. From
  // here on a failure has to close it again.
  if (int32_t bad = qrReadReply(reply, made)) return bad;
  const uint32_t handle = made.Handle;
  const int32_t index = made.Value;
  TqrDataDictionary* copy = nullptr;
  try {
    copy = qrNewDataDictionary();
    // Each cursor frees its own dictionary when it is destroyed, so the new one needs a full copy;
    // sharing dictionary_ would free it twice.
    copy->Assign(*dictionary_);
    // Ownership of the copy passes to the new cursor only when its construction succeeds. If it
    // throws, cursor is still null and the copy is freed below.
    cursor = create<TqrRemoteCursor>(static_cast<TqrRemoteDatabase*>(GetDatabase()), tableName_, copy, index,
                                     handle, GetTimeout());
    return 0;
  } catch (...) {
    // The local failure is the code returned at the end; the result of the close request that
    // follows does not replace it.
    r = qrConvertException();
  }
  if (copy) qrFreeAndNil(copy);
  // The server's copy would otherwise live until the session ends.
  (void)Send(msg::CursorClose, wire::HandleBody{handle});
  return r;
}

int32_t TqrRemoteCursor::ChangePassword(std::string_view password) {
  return Send(msg::CursorChangePassword, wire::CursorPasswordBody{handle_, std::string(password)});
}

// Shared by the plain count and the count by kind, which differ only in message and body. The
// count is an unsigned 32-bit number on the wire, so values up to 4294967295 come through as
// positive.
template <class Body>
int32_t TqrRemoteCursor::Count(uint32_t msgId, const Body& body, int64_t& count) {
  count = 0;
  std::vector<uint8_t> reply;
  if (int32_t r = Send(msgId, body, &reply)) return r;
  wire::Value32Reply n;
  if (int32_t bad = qrReadReply(reply, n)) return bad;
  count = n.Value;
  return 0;
}

// Starts a count that runs as a task on the server. The reply carries the task's number, not a
// count, and the caller gets a local object that stands for that task in this session.
template <class Body>
int32_t TqrRemoteCursor::CountTask(uint32_t msgId, const Body& body, TqrAbstractTaskInfo*& task) {
  task = nullptr;
  std::vector<uint8_t> reply;
  if (int32_t r = Send(msgId, body, &reply)) return r;
  wire::Value32Reply made;
  if (int32_t bad = qrReadReply(reply, made)) return bad;
  try {
    auto* t = create<TqrRemoteTaskInfo>(remote_, made.Value);
    // The task takes over the session priority noted when the cursor was made. That value is
    // stored signed and passed as a byte, so -1 would go as 255.
    t->SetPriority(static_cast<uint8_t>(priority_));
    // The out pointer is set last, so an exception on the way leaves it null and comes back as an
    // error code.
    task = t;
    return 0;
  } catch (...) {
    return qrConvertException();
  }
}

int32_t TqrRemoteCursor::GetRecordCount(int64_t& count) {
  return Count(msg::CursorGetRecordCount, wire::HandleBody{handle_}, count);
}

int32_t TqrRemoteCursor::GetRecordCountAsync(TqrAbstractTaskInfo*& task) {
  return CountTask(msg::CursorGetRecordCountAsync, wire::HandleBody{handle_}, task);
}

// The estimate flag has no place on the wire: the server counts exactly.
int32_t TqrRemoteCursor::GetRecordCountEx(uint8_t kind, int64_t& count, bool) {
  // Kind 4 is the same as the plain count and is sent as that message; the other kinds go to the
  // server unchecked.
  if (kind == 4) return GetRecordCount(count);
  return Count(msg::CursorGetRecordCountEx, wire::CountKindBody{handle_, kind}, count);
}

int32_t TqrRemoteCursor::GetRecordCountExAsync(uint8_t kind, TqrAbstractTaskInfo*& task) {
  // The same mapping as in GetRecordCountEx, so both forms count alike for a given kind.
  if (kind == 4) return GetRecordCountAsync(task);
  return CountTask(msg::CursorGetRecordCountExAsync, wire::CountKindBody{handle_, kind}, task);
}

}  // namespace qr
