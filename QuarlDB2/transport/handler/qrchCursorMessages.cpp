// The cursor messages of the command handler: moves, reads, changes and
// deletes of records, keys and ranges, bookmarks, BLOBs in both
// generations, the table's named streams, batches and the packed messages.
//
// Invariants: a record, key or bookmark in a body is checked against the
// cursor's sizes before the engine reads or writes it (the engine works on
// buffers of those sizes); a read's reply never carries more than a frame
// a client accepts by default.
#include "contract/cursor_contract.h"
#include "contract/mapper_streams.h"
#include "contract/server_contract.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdFilterDescriptorBase.h"
#include "dictionary/table_descriptors.h"
#include "foundation/component.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrsdConst.h"
#include "foundation/reader_writer.h"
#include "foundation/variant.h"
#include "foundation/vector_stream.h"
#include "transport/handler/qrchCommandCall.h"
#include "transport/qrllDataMessageQueue.h"
#include "transport/wire/frame.h"
#include "transport/wire/qrchMessageTable.h"
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qr {
using namespace command_handler;

namespace {

// Handlers index this array with the lock byte straight from the decoded body, before the cursor
// is even looked up. The body decoding must therefore have limited the byte to 0..2; a value of 1
// is logged as "ltReadLock".
constexpr std::string_view kLockTypeNames[] = {"ltNoLock", "ltReadLock", "ltWriteLock"};
// Indexed by the Action byte of a set-to-key body, so the eleven names must stay in the numeric
// order of TqrSearchKeyAction: 0 logs "skaEqualFirst", 3 logs "skaEqualLast". The decoded byte has
// to lie in 0..10.
constexpr std::string_view kSearchKeyActionNames[] = {
    "skaEqualFirst",      "skaGreaterEqual", "skaGreater",         "skaEqualLast",       "skaSmallerEqual", "skaSmaller",
    "skaAnyEqual",        "skaAnyGreaterEqual", "skaAnyGreater",   "skaAnySmallerEqual", "skaAnySmaller"};

// The length in bytes comes from the fields descriptor of the cursor's table. It is the size that
// record buffers and indirect keys in a request are measured against, so the cursor must not be
// null.
int32_t CursorRecordLength(TqrAbstractCursor& cur) {
  return cur.GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength();
}

// The bookmark size of the cursor's current index; -1 when it has none.
int32_t CursorBookmarkSize(TqrAbstractCursor& cur) {
  int32_t index = 0;
  if (cur.GetIndexID(index) != 0) return -1;
  try {
    // The descriptor may throw for this index. The exception is swallowed here and becomes -1, so
    // that a size check turns into a refusal of the request instead of an exception leaving the
    // handler.
    return cur.GetTableDescriptor()->GetBookmarkSize(index);
  } catch (...) {
    (void)qrConvertException();
    return -1;
  }
}

// A record size the client asks for: none (0) or exactly the cursor's
// record; anything else would make the server read or write past a buffer
// of the client's size.
bool RecordSizeFits(TqrAbstractCursor& cur, int64_t size) { return size == 0 || size == CursorRecordLength(cur); }
// A bookmark size: none (0) or room for the whole bookmark.
bool BookmarkSizeFits(TqrAbstractCursor& cur, int64_t size) {
  // The size is worked out even for a request of 0, but 0 passes whatever comes back. With a
  // bookmark of 24 bytes, 0, 24 and 30 fit and 23 does not; a cursor that answers -1 takes 0 only.
  // The upper bound 0xFFFF is the largest size the 16-bit parameter of ReplyWithBookmark can
  // carry.
  const int32_t need = CursorBookmarkSize(cur);
  return size == 0 || (need > 0 && size >= need && size <= 0xFFFF);
}

// The bytes a key given in a body must have: the current index's key for a
// direct key, else a whole record; -1 when the cursor cannot say.
int64_t CursorKeySize(TqrAbstractCursor& cur, bool direct) {
  // An indirect key is laid out as a whole record, so no index is needed to size it. Only the
  // direct form depends on the current index and can end in -1.
  if (!direct) return CursorRecordLength(cur);
  int32_t index = 0;
  if (cur.GetIndexID(index) != 0) return -1;
  try {
    return cur.GetTableDescriptor()->GetKeyLength(index);
  } catch (...) {
    (void)qrConvertException();
    return -1;
  }
}

// A key of `length` bytes: none (0), or at least what the engine will read.
bool KeyFits(TqrAbstractCursor& cur, bool direct, int64_t length) {
  // An absent key passes here. Handlers that cannot work without one test for length 0 themselves
  // (CursorSetToKey, CursorRecordGetForKey), while CursorRangeSet and CursorCompareKeys pass a
  // null key on to the engine.
  if (length == 0) return true;
  const int64_t need = CursorKeySize(cur, direct);
  // The test on need comes first in meaning: -1 from CursorKeySize would otherwise let any length
  // through. A longer key is accepted, so with a need of 10 bytes, 9 is refused while 10 and 16
  // pass.
  return need > 0 && length >= need;
}

}  // namespace

// Writes the raw dump first and then one line per field, decoded through the cursor. A null cursor
// or record leaves just the dump, which lets a handler log a record whose cursor was not found.
void TqrServerCommandHandler::LogRecord(TqrAbstractCursor* cur, const uint8_t* record, int64_t length) const {
  // Leaving early saves the decoding of each field, which costs far more than the log calls that
  // would drop the text anyway.
  if (!Logging()) return;
  LogDump("  Record", record, length);
  if (cur == nullptr || record == nullptr) return;
  TqrFieldsDescriptor* fields = cur->GetTableDescriptor()->GetFieldsDescriptor();
  // The fields are decoded at their places in a full record, so a buffer shorter than the record
  // length would be read past its end. Such a record keeps its raw dump and gets no field lines.
  if (length < fields->GetRecordLength()) return;
  for (int32_t i = 0; i < fields->Count(); ++i) {
    TqrFieldDescriptor* f = fields->GetField(i);
    const TqrFieldType type = f->FieldType();
    std::string text;
    // BLOB fields and byte arrays get a fixed marker instead of their content; the other types are
    // asked of the cursor as text.
    switch (type) {
      case TqrFieldType::qrtBlob:
      case TqrFieldType::qrtBlobMemo:
      case TqrFieldType::qrtBlobGraphic:
      case TqrFieldType::qrtBlobWideMemo: text = "*** BLOB ***"; break;
      case TqrFieldType::qrtByteArray: text = "*** BYTES ***"; break;
      default:
        // The try block is inside the loop on purpose: a field that cannot be converted is logged
        // as "*** EXCEPT ***" and the fields after it are still written. Logging thus does not
        // fail the request because of one bad value.
        try {
          Variant v;
          cur->GetFieldAsVariant(record, i, v);
          text = v.IsNull() ? "*** NULL ***" : v.AsString();
        } catch (...) {
          (void)qrConvertException();
          text = "*** EXCEPT ***";
        }
    }
    LogLine("    Field #" + std::to_string(i) + " \"" + f->GetName() + "\" " +
            std::string(qrFieldTypeNames(type).constantName) + " [" + text + "]");
  }
}

// A plain dump without decoding. The callers pass the size the client stated, which may be larger
// than the bookmark itself.
void TqrServerCommandHandler::LogBookmark(const uint8_t* bookmark, int64_t length) const {
  if (!Logging()) return;
  LogDump("  Bookmark", bookmark, length);
}

// Serves four messages that carry nothing but a cursor handle. Three of them answer with a result
// code alone; the default branch is the index id query, so a further id routed here needs its own
// case or it will be answered as that query.
void TqrServerCommandHandler::CursorSimple(Call& c) {
  OnObject<TqrAbstractCursor>(c, "CursorID", c.Read<wire::HandleBody>().Handle, {}, [&](TqrAbstractCursor& cur, ReplyLines& after) {
    switch (c.Id) {
      case msg::CursorSetToBegin:
        return cur.SetToBegin();
      case msg::CursorSetToEnd:
        return cur.SetToEnd();
      case msg::CursorRangeReset:
        return cur.RangeReset();
      default: {
        int32_t index = 0;
        // The zero value is put before the engine is asked, and replaced by the real id on success
        // only. A failing GetIndexID therefore leaves zero in the reply and not a half-valid
        // number.
        c.Put(wire::Value32Reply{});
        const int32_t r = cur.GetIndexID(index);
        if (r == 0) c.Put(wire::Value32Reply{static_cast<uint32_t>(index)});
        after.emplace_back("IndexID", std::to_string(index));
        return r;
      }
    }
  });
}

// Serves the current, next and prior reads. The operation runs inside the frame, which logs the
// header and the result; the record dump and the reply are made afterwards, through the cursor
// pointer the lambda leaves in `found`.
void TqrServerCommandHandler::CursorRecordRead(Call& c) {
  const auto req = c.Read<wire::CursorReadBody>();
  const auto& handle = req.Handle;
  const auto& lock = req.Lock;
  const auto& recordSize = req.RecordSize;
  const auto& bookmarkSize = req.BookmarkSize;
  // The buffer has the size the client asked for. The engine fills a whole record, so the buffer
  // may be handed over only after RecordSizeFits has shown that the size is the cursor's own or 0.
  std::vector<uint8_t> record(recordSize);
  TqrAbstractCursor* found = nullptr;
  OnObject<TqrAbstractCursor>(
      c, "CursorID", handle,
      {{"LockType", std::string(kLockTypeNames[lock])}, {"RecordSize", std::to_string(recordSize)},
       {"BookmkSize", std::to_string(bookmarkSize)}},
      [&](TqrAbstractCursor& cur, ReplyLines&) {
        found = &cur;
        if (!RecordSizeFits(cur, recordSize) || !BookmarkSizeFits(cur, bookmarkSize)) return qrErrInvalidParameter;
        // A size of 0 is passed as an explicit null, because data() of an empty vector is not
        // guaranteed to be null and the engine must not write through it.
        uint8_t* buffer = recordSize == 0 ? nullptr : record.data();
        const TqrLockType lt = TqrLockType(lock);
        // The message id alone picks the direction; the last branch takes what is neither the get
        // nor the get-next message, here the prior read.
        return c.Id == msg::CursorRecordGet       ? cur.RecordGet(lt, buffer)
               : c.Id == msg::CursorRecordGetNext ? cur.RecordGetNext(lt, buffer)
                                                  : cur.RecordGetPrior(lt, buffer);
      });
  // When the session has no such cursor the lambda never ran and `found` is still null. The
  // non-zero result is what keeps the lines below from using it.
  if (c.Result != 0) return;
  LogRecord(found, record.data(), recordSize);
  // The record is moved away here, so the dump above has to come first.
  ReplyWithBookmark(c, *found, std::move(record), bookmarkSize, true);
}

// The record and then its bookmark, so that the client's next GetBookmark
// is answered from its queue.
void TqrServerCommandHandler::ReplyWithBookmark(Call& c, TqrAbstractCursor& cur, std::vector<uint8_t> record,
                                                uint16_t bookmarkSize, bool dumpBookmark) {
  // Without a bookmark the reply keeps its ordinary id and its body is the bare record, which is
  // empty when no record was asked for either.
  if (bookmarkSize == 0) {
    c.Reply = std::move(record);
    return;
  }
  std::vector<uint8_t> bookmark(bookmarkSize);
  // The read has already moved the cursor, so a failing bookmark must not turn it into a failure.
  // Its code is kept in `bm` and travels in the second part, while the call's own result stays 0.
  const int32_t bm = cur.GetBookmark(record.empty() ? nullptr : record.data(), bookmark.data());
  LogLine("CursorGetBookmark (multipart)");
  LogResult(bm);
  if (bm == 0 && dumpBookmark) LogBookmark(bookmark.data(), bookmarkSize);
  // The body must hold exactly what the two writes below produce. A record of 100 bytes with a
  // bookmark of 20 needs 120 bytes plus two part headers. The bookmark part keeps its full size
  // even when `bm` is an error.
  c.Reply.assign(record.size() + bookmarkSize + 2 * qrCompoundPartHeaderSize, 0);
  // Each write returns the place where the next part begins, so the parts must be written in the
  // order the client expects: the answer to its own message, then the bookmark.
  uint8_t* at = qrWriteCompoundPart(c.Reply.data(), c.Id, 0, record.data(), static_cast<uint32_t>(record.size()));
  (void)qrWriteCompoundPart(at, msg::CursorGetBookmark, bm, bookmark.data(), bookmarkSize);
  // This id tells the client that the body is a row of parts. Without it the part headers would be
  // taken for record bytes.
  c.ReplyId = qrCompoundMessageId;
}

// A read by key: the record and then its bookmark, as the other reads, but
// the log has their result lines only.
void TqrServerCommandHandler::CursorRecordGetForKey(Call& c) {
  const auto req = c.Read<wire::RecordGetForKeyBody>();
  const auto& handle = req.Handle;
  const auto& fields = req.FieldCount;
  const auto& partial = req.PartialLength;
  const auto& matchFirst = req.MatchFirst;
  const auto& firstCall = req.FirstCall;
  const auto& recordSize = req.RecordSize;
  const auto& bookmarkSize = req.BookmarkSize;
  const auto& direct = req.Direct;
  const auto& key = req.Key;
  // The length is that of the bytes really present in the body, so the checks below compare
  // against data that exists and not against a number the client states.
  const int64_t keyLength = int64_t(key.size());
  std::vector<uint8_t> record(recordSize);
  TqrAbstractCursor* found = nullptr;
  OnObject<TqrAbstractCursor>(
      c, "CursorID", handle,
      {{"FldCount", std::to_string(fields)}, {"PartLen", std::to_string(partial)}, {"MatchFirst", Bool(matchFirst)},
       {"FirstCall", Bool(firstCall)}, {"RecordSize", std::to_string(recordSize)},
       {"BookmkSize", std::to_string(bookmarkSize)}, {"DirectKey", Bool(direct)}},
      [&](TqrAbstractCursor& cur, ReplyLines&) {
        found = &cur;
        // A read by key has no meaning without a key, so length 0 is refused here although KeyFits
        // would accept it. All sizes are settled before the engine sees a pointer.
        if (!RecordSizeFits(cur, recordSize) || !BookmarkSizeFits(cur, bookmarkSize) || keyLength == 0 ||
            !KeyFits(cur, direct, keyLength))
          return qrErrInvalidParameter;
        return cur.RecordGetForKey(fields, partial, direct, key.data(), recordSize == 0 ? nullptr : record.data(),
                                   matchFirst, firstCall);
      });
  // The last argument keeps the bookmark out of the log. `found` is set whenever the result is 0,
  // since only the lambda can have produced that result.
  if (c.Result == 0) ReplyWithBookmark(c, *found, std::move(record), bookmarkSize, false);
}

// The descriptor's stream follows the handle; the forward flag after it is
// optional (255, forward, when the body ends with the descriptor).
void TqrServerCommandHandler::CursorSetToFilter(Call& c) {
  const auto req = c.Read<wire::HandleStreamBody>();
  const auto& handle = req.Handle;
  const auto& stream = req.Rest;
  // The stream covers the bytes after the handle. Its position after the descriptor has been read
  // is what shows whether a direction flag follows.
  qrOwned<RequestBodyStream> in(create<RequestBodyStream>(stream.data(), static_cast<int64_t>(stream.size())));
  TqrBaseFilterDescriptor* descriptor = nullptr;
  // The descriptor is decoded before the cursor is looked up, and its code is only kept. It is
  // reported inside the frame, so the header is still logged and an unknown cursor is answered
  // with its own error first.
  const int32_t read = TqrBaseFilterDescriptor::CreateFromStream(*in, descriptor);
  // The descriptor belongs to this call from here on and is released on every way out. The cursor
  // is given a plain pointer to it, not the ownership.
  qrOwned<TqrBaseFilterDescriptor> owned(descriptor);
  uint8_t forward = 255;
  // If the descriptor took 40 of 41 bytes, stream[40] is the flag. If the rest is exactly 40 bytes
  // long there is no flag and the default stays. Position and index agree because the stream
  // starts at the first byte of `stream`.
  if (read == 0 && in->GetPosition() < in->GetSize()) forward = stream[size_t(in->GetPosition())];
  OnObject<TqrAbstractCursor>(c, "CursorID", handle, {}, [&](TqrAbstractCursor& cur, ReplyLines&) {
    if (read != 0) return read;
    // Any non-zero byte means forward; only an explicit 0 asks for the other direction.
    return cur.SetToFilter(owned.get(), nullptr, forward != 0);
  });
}

// The filter time-out, table locks, counts, copies and deletion: packed
// bodies whose reply is at most a number.
void TqrServerCommandHandler::CursorTableMessage(Call& c) {
  // The handler works in three steps: decode the body into these shared locals, build the log
  // fields from them, then run the operation. A local that a message does not carry keeps its
  // zero, so a later step may use it only for the ids that filled it.
  uint32_t handle = 0, target = 0;
  uint8_t lock = 0, blobCopyMode = 0, kind = 0;
  bool all = false, checkValidations = false;
  int32_t timeout = 0, maxTransactionSize = 0;
  switch (c.Id) {
    case msg::CursorTableIsLocked:
    case msg::CursorTableLockAcquire: {
      const auto b = c.Read<wire::LockTypeBody>();
      handle = b.Handle, lock = b.Value;
      break;
    }
    case msg::CursorTableLockRelease: {
      const auto b = c.Read<wire::TableLockReleaseBody>();
      handle = b.Handle, lock = b.Value, all = b.Flag;
      break;
    }
    case msg::CursorGetRecordCountEx:
    case msg::CursorGetRecordCountExAsync: {
      const auto b = c.Read<wire::CountKindBody>();
      handle = b.Handle, kind = b.Value;
      break;
    }
    case msg::CursorCopyRecords:
    case msg::CursorCopyRecordsEx: {
      // Both generations are read into the newer body. The older message has no validation flag to
      // send, which is why the flag is neither logged nor passed on for it below.
      const auto b = c.ReadGeneration<wire::CopyRecordsExBody, wire::CopyRecordsBody>(c.Id == msg::CursorCopyRecords);
      handle = b.Handle, target = b.Target, blobCopyMode = b.BlobCopyMode, maxTransactionSize = b.MaxTransactionSize;
      checkValidations = b.CheckValidations;
      break;
    }
    case msg::CursorFilterSetTimeout: {
      const auto b = c.Read<wire::HandleTimeoutBody>();
      handle = b.Handle, timeout = b.Value;
      break;
    }
    default: handle = c.Read<wire::HandleBody>().Handle;  // deletion and the plain counts
  }
  // A range test, which works only as long as the ids for is-locked, acquire and release stand
  // side by side. Another message of this handler placed between them would be logged with a lock
  // type it does not have.
  const bool locks = c.Id >= msg::CursorTableIsLocked && c.Id <= msg::CursorTableLockRelease;
  std::vector<std::pair<std::string_view, std::string>> fields;
  if (locks) fields.emplace_back("LockType", std::string(kLockTypeNames[lock]));
  if (c.Id == msg::CursorTableLockRelease) fields.emplace_back("AllLocks", Bool(all));
  if (c.Id == msg::CursorFilterSetTimeout) fields.emplace_back("Timeout", std::to_string(timeout));
  if (c.Id == msg::CursorCopyRecords || c.Id == msg::CursorCopyRecordsEx) {
    fields.emplace_back("DestCurID", Hex(target));
    fields.emplace_back("MaxTransSz", std::to_string(maxTransactionSize));
  }
  if (c.Id == msg::CursorCopyRecordsEx) fields.emplace_back("ChkValFld", Bool(checkValidations));
  OnCursor(c, handle, fields, [&](TqrAbstractCursor& object, ReplyLines& after) -> int32_t {
    TqrAbstractCursor* cur = &object;
    // A count or a task handle in 4 bytes; a count past them is refused, never cut.
    auto count = [&](int32_t r, const int64_t& n) {
      // Puts a zero first, then the count if it survives the check. A count of 3000000000 exceeds
      // 2147483647, so r becomes the parameter error and the zero stays; the log line added below
      // appears only after a successful result.
      c.Put(wire::Value32Reply{});
      if (r == 0 && (n < 0 || n > INT32_MAX)) r = qrErrInvalidParameter;
      if (r == 0) c.Put(wire::Value32Reply{static_cast<uint32_t>(n)});
      after.emplace_back("RecCount", std::to_string(n));
      return r;
    };
    auto task = [&](int32_t r, TqrAbstractTaskInfo* const& t) {
      c.Put(wire::Value32Reply{});
      // A successful call may still come without a task object. The reply then keeps the zero
      // handle put above, and the log shows the same zero.
      if (r == 0 && t != nullptr) c.Put(wire::Value32Reply{t->GetHandle()});
      after.emplace_back("TaskID", Hex(t ? t->GetHandle() : 0));
      return r;
    };
    switch (c.Id) {
      case msg::CursorFilterSetTimeout:
        // The body holds a signed number and the engine takes an unsigned one. Without the test -1
        // would become a time-out of 4294967295.
        c.Result = timeout < 0 ? qrErrInvalidParameter : cur->FilterSetTimeout(static_cast<uint32_t>(timeout));
        break;
      case msg::CursorCopyRecords:
      case msg::CursorCopyRecordsEx: {
        TqrAbstractCursor* destination = nullptr;
        // The target handle gets the same lookup as the main one, in the calling session. A cursor
        // of another session is not found, and the copy does not start.
        c.Result = ObjectOfSession(c, target, destination);
        if (c.Result == 0)
          c.Result = c.Id == msg::CursorCopyRecords
                         ? cur->CopyRecords(destination, blobCopyMode, maxTransactionSize)
                         : cur->CopyRecordsEx(destination, blobCopyMode, maxTransactionSize, checkValidations);
        break;
      }
      case msg::CursorDeleteRecords:
        c.Result = cur->DeleteRecords();
        break;
      case msg::CursorTableIsLocked: {
        TqrLockPresent present{};
        c.Result = cur->TableIsLocked(TqrLockType(lock), present);
        // The lock state goes out as one byte, and as 0 when the query failed, so that `present`
        // is never sent unless the engine has answered.
        c.Put(wire::ByteReply{c.Result == 0 ? static_cast<uint8_t>(present) : uint8_t{0}});
        after.emplace_back("LockPrsnt", std::to_string(int(present)));
        break;
      }
      case msg::CursorTableLockAcquire:
        c.Result = cur->TableLockAcquire(TqrLockType(lock));
        break;
      case msg::CursorTableLockRelease:
        c.Result = cur->TableLockRelease(TqrLockType(lock), all);
        break;
      case msg::CursorGetRecordCount:
      case msg::CursorGetRecordCountEx: {
        int64_t n = 0;
        const int32_t r =
            c.Id == msg::CursorGetRecordCount ? cur->GetRecordCount(n) : cur->GetRecordCountEx(kind, n, false);
        c.Result = count(r, n);
        break;
      }
      // Any id without a case ends up here and starts a background count. A new message routed to
      // this handler needs both a decoding case above and a case of its own in this switch.
      default: {  // msg::CursorGetRecordCountAsync and msg::CursorGetRecordCountExAsync: a count as a task
        TqrAbstractTaskInfo* t = nullptr;
        const int32_t r = c.Id == msg::CursorGetRecordCountAsync ? cur->GetRecordCountAsync(t)
                                                                 : cur->GetRecordCountExAsync(kind, t);
        c.Result = task(r, t);
      }
    }
    return c.Result;
  });
}

// BLOBs in two generations: the first (039x) packed, naming no field
// (field -1), its read answering a count before the bytes; the second
// (089x) filer values after the cursor handle and the field number.  A read
// answers what it read, never more than a frame carries (a shorter read is
// a legal answer); a write's data must all be in the body.
void TqrServerCommandHandler::CursorBlob(Call& c) {
  // The high byte of the id tells the generation and the low byte the operation. Ids 0x0392 and
  // 0x0892 give the same op 0x92, so one operation switch serves both; this needs the low bytes to
  // stay equal in the two generations.
  const bool first = (c.Id & 0xFF00) == msg::KindCursor;
  const uint8_t op = c.Id & 0xFF;
  wire::BlobRequest b;
  if (first) {
    switch (op) {
      // Each body is read into the one request struct. What a body does not carry keeps the
      // struct's default, and the code after the switch need not know which body was read.
      case msg::OpBlobCreate: b = c.ReadAs<wire::BlobRequest, wire::HandleBody>(); break;
      case msg::OpBlobCreateFile: b = c.ReadAs<wire::BlobRequest, wire::BlobCreateFileBody>(); break;
      case msg::OpBlobRead: b = c.ReadAs<wire::BlobRequest, wire::BlobReadBody>(); break;
      case msg::OpBlobWrite: b = c.ReadAs<wire::BlobRequest, wire::BlobWriteBody>(); break;
      case msg::OpBlobTruncate: b = c.ReadAs<wire::BlobRequest, wire::BlobTruncateBody>(); break;
      case msg::OpBlobGetLengthEx: b = c.ReadAs<wire::BlobRequest, wire::BlobGetLengthExBody>(); break;
      default: b = c.ReadAs<wire::BlobRequest, wire::BlobBody>();  // delete, free, length
    }
  } else {
    switch (op) {
      case msg::OpBlobCreate: b = c.ReadAs<wire::BlobRequest, wire::BlobCreate2Body>(); break;
      case msg::OpBlobCreateFile: b = c.ReadAs<wire::BlobRequest, wire::BlobCreateFile2Body>(); break;
      case msg::OpBlobRead: b = c.ReadAs<wire::BlobRequest, wire::BlobRead2Body>(); break;
      case msg::OpBlobWrite: b = c.ReadAs<wire::BlobRequest, wire::BlobWrite2Body>(); break;
      case msg::OpBlobTruncate: b = c.ReadAs<wire::BlobRequest, wire::BlobTruncate2Body>(); break;
      case msg::OpBlobGetLengthEx: b = c.ReadAs<wire::BlobRequest, wire::BlobGetLength2Body>(); break;
      default: b = c.ReadAs<wire::BlobRequest, wire::BlobNumber2Body>();  // delete, free
    }
  }
  // A write's length is its data's, in both generations.
  if (op == msg::OpBlobWrite) b.Length = static_cast<int32_t>(b.Data.size());
  // These copies are taken after a write's length has been replaced by the size of its data; taken
  // earlier they would pass a stale length to the engine.
  const int32_t field = b.Field, offset = b.Offset, length = b.Length;
  const int64_t blob = b.Blob;
  const bool readOriginal = b.ReadOriginal;
  const std::string& fileName = b.FileName;
  std::vector<std::pair<std::string_view, std::string>> fields;
  if (!first) fields.emplace_back("FieldNo", std::to_string(field));
  if (op == msg::OpBlobCreateFile) fields.emplace_back("FileName", fileName);
  if (op != msg::OpBlobCreate && op != msg::OpBlobCreateFile) fields.emplace_back("BlobNr", std::to_string(blob));
  if (op == msg::OpBlobRead || op == msg::OpBlobWrite) {
    fields.emplace_back("Offset", std::to_string(offset));
    fields.emplace_back("Len", std::to_string(length));
  }
  if (op == msg::OpBlobTruncate) fields.emplace_back("BlobLength", std::to_string(length));
  // A first-generation read has no such flag in its body, so it is left out of the log there. The
  // extended length query carries it in both generations.
  if ((op == msg::OpBlobRead && !first) || op == msg::OpBlobGetLengthEx) fields.emplace_back("ReadOrg", Bool(readOriginal));
  OnCursor(c, b.Handle, fields, [&](TqrAbstractCursor& cur, ReplyLines& after) -> int32_t {
    switch (op) {
      case msg::OpBlobCreate:
      case msg::OpBlobCreateFile: {
        uint64_t number = 0;
        const int32_t res = op == msg::OpBlobCreate ? cur.BlobCreate(field, number) : cur.BlobCreateFile(field, fileName, number);
        // On failure the number is sent as 0, whatever the engine may have left in it.
        c.Put(wire::Value64Reply{res == 0 ? number : 0});
        after.emplace_back("BlobNr", std::to_string(number));
        return res;
      }
      case msg::OpBlobDelete: return cur.BlobDelete(field, static_cast<uint64_t>(blob));
      case msg::OpBlobFree: return cur.BlobFree(field, static_cast<uint64_t>(blob));
      case msg::OpBlobRead: {
        // The reply is sized by what was read, never by what was asked for.
        const int32_t most = static_cast<int32_t>(std::min<int64_t>(length, qrDefaultMaxFrameSize / 2));
        qrOwned<TqrMemoryStream> out(create<TqrMemoryStream>());
        // The engine is asked for at most half of the default frame size, which leaves room for
        // the rest of the message. The bytes go to a stream that grows as needed, so a large
        // requested length costs no memory by itself.
        const int32_t res = cur.BlobRead(field, static_cast<uint64_t>(blob), offset, most, out.get(), readOriginal);
        // The engine's output is limited once more to the amount asked for, and a failed read
        // counts as nothing read.
        const int64_t got = res == 0 ? std::min<int64_t>(out->GetSize(), most) : 0;
        // The count has to be put before the bytes are appended behind it. Five bytes read give a
        // first-generation body of 9 bytes, 4 for the count and 5 of data; the second generation
        // sends just the 5.
        if (res == 0 && first) {
          c.Put(wire::Value32Reply{static_cast<uint32_t>(got)});
        }
        if (got > 0) {
          const auto* p = static_cast<const uint8_t*>(out->Memory());
          c.Reply.insert(c.Reply.end(), p, p + got);
        }
        after.emplace_back("BytesRead", std::to_string(got));
        return res;
      }
      // The length was set from the data's own size, so the engine cannot be told to read beyond
      // the bytes the request brought.
      case msg::OpBlobWrite: return cur.BlobWrite(field, static_cast<uint64_t>(blob), offset, length, b.Data.data());
      case msg::OpBlobTruncate: return cur.BlobTruncate(field, static_cast<uint64_t>(blob), length);
      default: {  // the length, plain and with the original flag
        int64_t n = 0;
        int32_t res = cur.BlobGetLength(field, static_cast<uint64_t>(blob), n, readOriginal);
        // The reply has a signed 32-bit range for the length. A BLOB of 2147483648 bytes is
        // refused, since its length could not be told correctly.
        if (res == 0 && (n < 0 || n > INT32_MAX)) res = qrErrInvalidParameter;
        c.Put(wire::Value32Reply{res == 0 ? static_cast<uint32_t>(n) : 0});
        after.emplace_back("Length", std::to_string(n));
        return res;
      }
    }
  });
  // A failed call goes out with an empty body. This also drops the zero that create and length
  // queries have put for a failure.
  if (c.Result != 0) c.Reply.clear();
}

// The named streams inside a table.  A stream write carries its size and
// then that many raw bytes, all of which must be in the body.
void TqrServerCommandHandler::CursorTableStream(Call& c) {
  // The list names no stream, a read or a delete carries no data.
  const auto b = c.Id == msg::CursorTableStreamWrite     ? c.Read<wire::TableStreamWriteBody>()
                 : c.Id == msg::CursorTableStreamGetList ? c.ReadAs<wire::TableStreamWriteBody, wire::HandleBody>()
                                                         : c.ReadAs<wire::TableStreamWriteBody, wire::HandleNameBody>();
  // References into `b`, which lives until the handler returns; the lambda below runs within that
  // time.
  const std::string& name = b.Name;
  const TqrBodyBytes& data = b.Data;
  ReplyLines fields;
  if (c.Id != msg::CursorTableStreamGetList) fields.emplace_back("Name", name);
  OnCursor(c, b.Handle, fields, [&](TqrAbstractCursor& cur, ReplyLines&) -> int32_t {
    switch (c.Id) {
      case msg::CursorTableStreamGetList: {
        TqrStrings list;
        c.Result = cur.TableStreamGetList(list);
        if (c.Result == 0)
          for (const std::string& n : list) {
            // Each name is closed by a carriage return and a line feed, the last one too. Names
            // "A" and "BC" give 7 bytes, and a table without streams gives an empty body.
            c.Reply.insert(c.Reply.end(), n.begin(), n.end());
            c.Reply.push_back('\r');
            c.Reply.push_back('\n');
          }
        break;
      }
      case msg::CursorTableStreamWrite: {
        qrOwned<TqrMemoryStream> in(create<TqrMemoryStream>());
        if (!data.empty()) (void)in->Write(data.data(), static_cast<int32_t>(data.size()));
        // Writing has left the position at the end. Without going back to the start the engine
        // would find nothing to read.
        in->SetPosition(0);
        c.Result = cur.TableStreamWrite(name, in.get());
        break;
      }
      case msg::CursorTableStreamRead: {
        qrOwned<TqrMemoryStream> out(create<TqrMemoryStream>());
        c.Result = cur.TableStreamRead(name, out.get());
        // Unlike a BLOB read, this message has no offset with which a client could fetch the
        // remainder. A stream too large for the reply is therefore refused as a whole and not
        // shortened.
        if (c.Result == 0 && out->GetSize() > int64_t(qrDefaultMaxFrameSize / 2)) c.Result = qrErrInvalidParameter;
        if (c.Result == 0 && out->GetSize() > 0) {
          const auto* p = static_cast<const uint8_t*>(out->Memory());
          c.Reply.assign(p, p + out->GetSize());
        }
        break;
      }
      default: c.Result = cur.TableStreamDelete(name);
    }
    return c.Result;
  });
  if (c.Result != 0) c.Reply.clear();
}

// Records in batches.  A read answers what the operation wrote, also when
// it failed, and never more than a frame carries (a shorter batch is a
// legal answer); an insert reads the whole body, whose first four bytes
// are the handle.
void TqrServerCommandHandler::CursorBatch(Call& c) {
  // An insert's body is its batch; only its handle is read here.
  const auto b = c.Id == msg::CursorRecordInsertBatch ? c.ReadAs<wire::RecordGetBatch2Body, wire::HandleBody>()
                 : c.ReadGeneration<wire::RecordGetBatch2Body, wire::RecordGetBatchBody>(c.Id == msg::CursorRecordGetBatch);
  OnCursor(c, b.Handle, {}, [&](TqrAbstractCursor& cur, ReplyLines&) -> int32_t {
    if (c.Id == msg::CursorRecordInsertBatch) {
      qrOwned<RequestBodyStream> in(create<RequestBodyStream>(c.Msg.Data, static_cast<int64_t>(c.Length())));
      return cur.RecordInsertBatch(in.get());
    }
    constexpr uint32_t most = qrDefaultMaxFrameSize / 2;
    // The cap is applied while the limit is still unsigned. A limit of 4000000000 would turn
    // negative in the cast to a signed number below.
    const uint32_t limit = std::min(b.ByteLimit, most);
    const int32_t count = b.RecordLimit;
    const uint8_t options = b.Options;
    // The batch is built in the reply itself: no mapping per call, no copy.
    qrOwned<TqrVectorStream> out(create<TqrVectorStream>());
    // The direction is passed as a flag of its own, derived from the options: true, for forward,
    // as long as the backwards bit is not set.
    const int32_t r = cur.RecordGetBatch(static_cast<int32_t>(limit), options, out.get(), count,
                                         (options & qrBatchOption(gboBackwards)) == 0);
    // The reply is taken over before the result is looked at, so records gathered before an error
    // still reach the client together with the error code.
    c.Reply = out->Take();
    // The engine is given the limit but this line enforces it: whatever the stream holds beyond
    // the cap is dropped.
    if (c.Reply.size() > most) c.Reply.resize(most);
    return r;
  });
}

// Asks for the bookmark alone, in contrast to the reads that send it as a second part. The reply
// is the engine's buffer, so no copy is made.
void TqrServerCommandHandler::CursorGetBookmark(Call& c) {
  const auto req = c.Read<wire::GetBookmarkBody>();
  const auto& handle = req.Handle;
  const auto& size = req.Value;
  OnObject<TqrAbstractCursor>(c, "CursorID", handle, {{"BMSize", std::to_string(size)}},
                              [&](TqrAbstractCursor& cur, ReplyLines&) {
                                // The general size check lets 0 through for messages where a
                                // bookmark is optional. Here it is the whole answer, so 0 is
                                // refused as well.
                                if (!BookmarkSizeFits(cur, size) || size == 0) return qrErrInvalidParameter;
                                // The buffer is cleared and has the client's size, so bytes beyond
                                // the bookmark itself go out as whatever the engine leaves there,
                                // zero by default.
                                c.Reply.assign(size, 0);
                                const int32_t r = cur.GetBookmark(nullptr, c.Reply.data());
                                // A failed call must not send the zeroed buffer, which would look
                                // like a bookmark.
                                if (r != 0) c.Reply.clear();
                                return r;
                              });
  // Done after the frame has closed, so the dump stands below the result line in the log.
  if (c.Result == 0) LogBookmark(c.Reply.data(), int64_t(c.Reply.size()));
}

// Moves the cursor to a bookmark the client sent back. The size is the number of bytes in the
// body, and it must match the current index, not the one in force when the bookmark was taken.
void TqrServerCommandHandler::CursorSetToBookmark(Call& c) {
  const auto req = c.Read<wire::SetToBookmarkBody>();
  const auto& handle = req.Handle;
  const auto& bookmark = req.Bookmark;
  const int64_t size = int64_t(bookmark.size());
  OnObject<TqrAbstractCursor>(c, "CursorID", handle, {{"BMSize", std::to_string(size)}},
                              [&](TqrAbstractCursor& cur, ReplyLines&) {
                                // Logged before the size check, so that a refused bookmark can
                                // still be seen in the log.
                                LogBookmark(bookmark.data(), size);
                                if (!BookmarkSizeFits(cur, size)) return qrErrInvalidParameter;
                                return cur.SetToBookmark(bookmark.data(), static_cast<int32_t>(size));
                              });
}

// Serves insert and modify. It uses the two halves of the frame directly because the record is
// dumped between the lookup and the change, and because a successful change is followed by a fresh
// read whose results make up the reply.
void TqrServerCommandHandler::CursorRecordChange(Call& c) {
  // A modify's body read into an insert's: the lock is an insert's, the release a modify's.
  const auto b = c.ReadGeneration<wire::RecordInsertBody, wire::RecordModifyBody>(c.Id != msg::CursorRecordInsert);
  const auto& handle = b.Handle;
  const auto& lock = b.Lock;
  const auto& release = b.Release;
  const auto& body = b.Record;
  const auto& bookmarkSize = b.BookmarkSize;
  const int32_t recordSize = static_cast<int32_t>(body.size());
  // The engine writes into the record: a copy of its own.
  std::vector<uint8_t> record(body.begin(), body.end());
  ReplyLines fields;
  if (c.Id == msg::CursorRecordInsert)
    fields.emplace_back("LockType", std::string(kLockTypeNames[lock]));
  else fields.emplace_back("ReleaseLck", Bool(release));
  fields.emplace_back("RecSize", std::to_string(recordSize));
  fields.emplace_back("BMSize", std::to_string(bookmarkSize));
  // The record is dumped also when the cursor is not there, without its fields.
  TqrAbstractCursor* cur = FrameOpen<TqrAbstractCursor>(c, "CursorID", handle, fields);
  // `cur` is null when the lookup failed, which LogRecord accepts. The dump shows the record as
  // the client sent it, before the engine writes into it.
  LogRecord(cur, record.data(), recordSize);
  // The record must be the cursor's record exactly: the engine writes
  // defaults and numbers into a buffer of its own length.
  if (c.Result == 0 && (recordSize != CursorRecordLength(*cur) || !BookmarkSizeFits(*cur, bookmarkSize)))
    c.Result = qrErrInvalidParameter;
  // The lookup and the size check both report through c.Result, so the cursor is used only when
  // both have succeeded. Insert takes the lock type and modify the release flag; each ignores the
  // other's field.
  if (c.Result == 0)
    c.Result = c.Id == msg::CursorRecordInsert ? cur->RecordInsert(TqrLockType(lock), record.data())
                                               : cur->RecordModify(record.data(), release);
  FrameClose(c, {});
  // A failed change is answered with its code and an empty ordinary reply; the three-part form
  // exists for success only.
  if (c.Result != 0) return;
  // The change, the record as the server now holds it, its bookmark.
  std::vector<uint8_t> stored(record.size()), bookmark(static_cast<size_t>(bookmarkSize));
  // The record is read again because the engine may have filled in values the client does not
  // know. The change is done by now, so a failure here is reported in this part's own code and
  // leaves c.Result at 0.
  const int32_t reread = cur->RecordGet(qrltNoLock, stored.data());
  LogLine("CursorRecordGet (multipart)");
  LogResult(reread);
  if (reread == 0) LogRecord(cur, stored.data(), recordSize);
  // With no bookmark wanted the part is still written, with code 0 and no bytes, so the client can
  // count on three parts.
  const int32_t bm = bookmarkSize == 0 ? 0 : cur->GetBookmark(nullptr, bookmark.data());
  LogLine("CursorGetBookmark (multipart)");
  LogResult(bm);
  if (bm == 0) LogBookmark(bookmark.data(), bookmarkSize);
  // The change itself has no data, so its part is a bare header. A record of 50 bytes with a
  // bookmark of 12 makes 62 bytes plus three headers.
  c.Reply.assign(size_t(recordSize) + size_t(bookmarkSize) + 3 * qrCompoundPartHeaderSize, 0);
  uint8_t* at = qrWriteCompoundPart(c.Reply.data(), c.Id, 0, nullptr, 0);
  at = qrWriteCompoundPart(at, msg::CursorRecordGet, reread, stored.data(), uint32_t(recordSize));
  (void)qrWriteCompoundPart(at, msg::CursorGetBookmark, bm, bookmark.data(), uint32_t(bookmarkSize));
  c.ReplyId = qrCompoundMessageId;
}

// Deletes the current record and, when the client gives a record size, returns the deleted
// content. The engine writes straight into the reply, which is why the size must be checked first.
void TqrServerCommandHandler::CursorRecordDelete(Call& c) {
  const auto req = c.Read<wire::RecordDeleteBody>();
  const auto& handle = req.Handle;
  const auto& recordSize = req.Value;
  TqrAbstractCursor* found = nullptr;
  OnObject<TqrAbstractCursor>(c, "CursorID", handle, {{"RecordSize", std::to_string(recordSize)}},
                              [&](TqrAbstractCursor& cur, ReplyLines&) {
                                found = &cur;
                                if (!RecordSizeFits(cur, recordSize)) return qrErrInvalidParameter;
                                // The body has the size asked for whenever the cursor was found.
                                c.Reply.assign(recordSize, 0);
                                return cur.RecordDelete(recordSize == 0 ? nullptr : c.Reply.data());
                              });
  // The reply now holds what the engine wrote. With a size of 0 the dump covers no bytes, and the
  // fields are not decoded because the length is below that of a record.
  if (c.Result == 0) LogRecord(found, c.Reply.data(), recordSize);
}

// Positions the cursor by a key under one of the search actions. The key's form, direct or a whole
// record, decides which length it is checked against.
void TqrServerCommandHandler::CursorSetToKey(Call& c) {
  const auto req = c.Read<wire::SetToKeyBody>();
  const auto& handle = req.Handle;
  const auto& fields = req.FieldCount;
  const auto& partial = req.PartialLength;
  const auto& action = req.Action;
  const auto& direct = req.Direct;
  const auto& key = req.Key;
  const int64_t keyLength = int64_t(key.size());
  OnObject<TqrAbstractCursor>(
      c, "CursorID", handle,
      {{"Action", std::string(kSearchKeyActionNames[action])}, {"FldCount", std::to_string(fields)},
       {"PartLen", std::to_string(partial)}, {"DirectKey", Bool(direct)}},
      [&](TqrAbstractCursor& cur, ReplyLines&) {
        // The explicit test for 0 is needed, because KeyFits takes a missing key as valid and the
        // engine would be given a pointer to no data.
        if (keyLength == 0 || !KeyFits(cur, direct, keyLength)) return qrErrInvalidParameter;
        return cur.SetToKey(TqrSearchKeyAction(action), fields, partial, direct, key.data());
      });
}

// RangeSet, then SetToBegin whatever RangeSet answered: two parts, so that
// the client's next SetToBegin is answered from its queue.
void TqrServerCommandHandler::CursorRangeSet(Call& c) {
  const auto body = c.Read<wire::RangeSetBody>();
  const uint32_t handle = body.Handle;
  // One end of the range. The key pointer is borrowed from `body`, which therefore has to stay
  // alive until RangeSet has returned.
  struct Bound {
    int32_t fields, partial, length;
    bool inclusive, direct;
    const uint8_t* key;
  } b[2];
  for (size_t i = 0; i < 2; ++i) {
    const auto& e = body.Ends[i];
    // An end without a key gets a null pointer, not the address of an empty buffer, so the engine
    // can tell that no key was given.
    b[i] = {e.FieldCount, e.PartialLength, static_cast<int32_t>(e.Key.size()), e.Inclusive, e.Direct,
            e.Key.empty() ? nullptr : e.Key.data()};
  }
  static constexpr std::string_view kLabels[2][5] = {{"FldCount1", "PartLen1", "KeyLen1", "KeyIncl1", "DirectKey1"},
                                                     {"FldCount2", "PartLen2", "KeyLen2", "KeyIncl2", "DirectKey2"}};
  ReplyLines fields;
  for (int i = 0; i < 2; ++i) {
    fields.emplace_back(kLabels[i][0], std::to_string(b[i].fields));
    fields.emplace_back(kLabels[i][1], std::to_string(b[i].partial));
    fields.emplace_back(kLabels[i][2], std::to_string(b[i].length));
    fields.emplace_back(kLabels[i][3], Bool(b[i].inclusive));
    fields.emplace_back(kLabels[i][4], Bool(b[i].direct));
  }
  TqrAbstractCursor* cur = FrameOpen<TqrAbstractCursor>(c, "CursorID", handle, fields);
  // Starts as the lookup's code. When the session has no such cursor neither call is made, and
  // both parts carry that same error.
  int32_t begin = c.Result;
  if (cur != nullptr) {
    // Both ends are checked before either is used, so a bad second key leaves the range as it was.
    // A missing key passes the check.
    if (!KeyFits(*cur, b[0].direct, b[0].length) || !KeyFits(*cur, b[1].direct, b[1].length))
      c.Result = qrErrInvalidParameter;
    else
      c.Result = cur->RangeSet(b[0].fields, b[0].partial, b[0].direct, b[0].key, b[0].inclusive, b[1].fields,
                               b[1].partial, b[1].direct, b[1].key, b[1].inclusive);
    begin = cur->SetToBegin();
  }
  // The code is saved for its part, since c.Result is cleared at the end. FrameClose still needs
  // the real value and so comes before that.
  const int32_t range = c.Result;
  FrameClose(c, {});
  LogLine("CursorSetToBegin (multipart)");
  LogResult(begin);
  // Neither part has data, so the body is exactly two headers.
  c.Reply.assign(2 * qrCompoundPartHeaderSize, 0);
  (void)qrWriteCompoundPart(qrWriteCompoundPart(c.Reply.data(), msg::CursorRangeSet, range, nullptr, 0),
                            msg::CursorSetToBegin, begin, nullptr, 0);
  c.ReplyId = qrCompoundMessageId;
  // The two codes travel inside the parts, and the reply around them is a success. A failing range
  // would otherwise hide the outcome of SetToBegin from the client.
  c.Result = 0;
}

// The packed cursor messages whose reply is at most a number.
void TqrServerCommandHandler::CursorPacked(Call& c) {
  // Follows the same three steps as CursorTableMessage. Some locals have a different meaning for
  // each message: `flag` is the all-locks switch for a lock release and the keep-position switch
  // for an index change.
  uint32_t handle = 0, value = 0;
  int32_t recNo = 0, indexId = 0;
  bool flag = false;
  uint8_t lock = 0, openMode = 0;
  std::string indexName;
  switch (c.Id) {
    case msg::CursorSetToCursor:
    case msg::CursorAutoIncSet: {
      const auto b = c.Read<wire::HandleValueBody>();
      handle = b.Handle, value = b.Value;
      break;
    }
    case msg::CursorRecNoGet: {
      const auto b = c.Read<wire::RecNoGetBody>();
      handle = b.Handle, flag = b.Flag;
      break;
    }
    case msg::CursorRecNoSet: {
      const auto b = c.Read<wire::RecNoSetBody>();
      handle = b.Handle, recNo = b.Value, flag = b.Flag;
      break;
    }
    case msg::CursorRecordIsLocked: {
      const auto b = c.Read<wire::LockTypeBody>();
      handle = b.Handle, lock = b.Value;
      break;
    }
    case msg::CursorRecordLockRelease: {
      const auto b = c.Read<wire::RecordLockReleaseBody>();
      handle = b.Handle, flag = b.Flag;
      break;
    }
    case msg::CursorSwitchToIndex: {
      // Not const, unlike the other bodies, so that the index name can be moved out and not
      // copied.
      auto b = c.Read<wire::SwitchToIndexBody>();
      handle = b.Handle, indexName = std::move(b.Index), indexId = b.IndexId, flag = b.KeepPosition;
      break;
    }
    case msg::CursorDuplicate: {
      const auto b = c.Read<wire::DuplicateBody>();
      handle = b.Handle, openMode = b.Value;
      break;
    }
    default: handle = c.Read<wire::HandleBody>().Handle;  // the auto-increment value
  }
  // Record number and auto-increment queries have no case below and log just the common header
  // lines.
  std::vector<std::pair<std::string_view, std::string>> fields;
  switch (c.Id) {
    case msg::CursorSetToCursor:
      fields = {{"SourceID", Hex(value)}};
      break;
    case msg::CursorRecNoSet:
      fields = {{"RecNo", std::to_string(recNo)}};
      break;
    case msg::CursorRecordIsLocked:
      fields = {{"LockType", std::string(kLockTypeNames[lock])}};
      break;
    case msg::CursorRecordLockRelease:
      fields = {{"AllLocks", Bool(flag)}};
      break;
    case msg::CursorAutoIncSet:
      fields = {{"AutoInc", std::to_string(value)}};
      break;
    case msg::CursorSwitchToIndex:
      fields = {{"IndexName", indexName}, {"IndexID", std::to_string(indexId)}, {"PosnOnRec", Bool(flag)}};
      break;
    case msg::CursorDuplicate:
      fields = {{"OpenMode", std::string(kOpenModeNames[openMode])}};
      break;
    default: break;
  }
  OnCursor(c, handle, fields, [&](TqrAbstractCursor& object, ReplyLines& after) -> int32_t {
    TqrAbstractCursor* cur = &object;
    // Builds the number replies: the value on success and 0 on failure, so a value that did not
    // pass a range check is never sent.
    auto reply32 = [&](int32_t r, uint32_t v, std::string_view label, std::string text) {
      c.Put(wire::Value32Reply{r == 0 ? v : 0});
      after.emplace_back(label, std::move(text));
      return r;
    };
    if (c.Result == 0) {
      switch (c.Id) {
        case msg::CursorSetToCursor: {
          TqrAbstractCursor* source = nullptr;
          // The source cursor has to belong to the calling session too; its handle comes from the
          // body like any other.
          c.Result = ObjectOfSession(c, value, source);
          if (c.Result == 0) c.Result = cur->SetToCursor(source);
          break;
        }
        case msg::CursorRecNoGet: {
          int64_t n = 0;
          int32_t r = cur->RecNoGet(n, flag);
          // The reply holds 32 bits: a larger number is refused, never cut.
          if (r == 0 && (n < INT32_MIN || n > INT32_MAX)) r = qrErrInvalidParameter;
          // The allowed range is signed, so a negative number keeps its bits: -1 is sent as
          // 4294967295 and reads as -1 again on a client that takes the field as signed.
          c.Result = reply32(r, static_cast<uint32_t>(n), "RecNo", std::to_string(n));
          break;
        }
        case msg::CursorRecNoSet:
          c.Result = cur->RecNoSet(recNo, flag);
          break;
        case msg::CursorRecordIsLocked: {
          TqrLockPresent present{};
          c.Result = cur->RecordIsLocked(TqrLockType(lock), present);
          c.Put(wire::ByteReply{c.Result == 0 ? static_cast<uint8_t>(present) : uint8_t{0}});
          after.emplace_back("LockPrsnt", std::to_string(int(present)));
          break;
        }
        case msg::CursorRecordLockRelease:
          c.Result = cur->RecordLockRelease(flag);
          break;
        case msg::CursorAutoIncGet: {
          int64_t v = 0;
          int32_t r = cur->AutoIncGet(v);
          // Here the field is unsigned and its range differs from the record number's: 4294967295
          // is sent, while 4294967296 and -1 are refused.
          if (r == 0 && (v < 0 || v > int64_t(UINT32_MAX))) r = qrErrInvalidParameter;
          c.Result = reply32(r, static_cast<uint32_t>(v), "AutoInc", std::to_string(v));
          break;
        }
        case msg::CursorAutoIncSet:
          c.Result = cur->AutoIncSet(value);
          break;
        case msg::CursorSwitchToIndex: {
          int32_t index = 0;
          int32_t r = cur->SwitchToIndex(indexName, indexId, flag);
          // The index may have been chosen by name, so the id in the request need not be the one
          // now in force. The reply takes it from the cursor.
          if (r == 0) r = cur->GetIndexID(index);
          c.Result = reply32(r, static_cast<uint32_t>(index), "IndexID", std::to_string(index));
          break;
        }
        default: {  // msg::CursorDuplicate: the copy and its index id, or nothing left behind
          c.Put(wire::DuplicateReply{});
          TqrAbstractCursor* copy = nullptr;
          int32_t index = 0;
          c.Result = cur->Duplicate(TqrOpenMode(openMode), copy);
          if (c.Result == 0) c.Result = copy->GetIndexID(index);
          if (c.Result == 0) {
            // The handle is put in the reply only after the index id is known. From then on the
            // copy lives in the session until the client closes it.
            c.Put(wire::DuplicateReply{copy->GetHandle(), index});
            after.emplace_back("NewCurID", Hex(copy->GetHandle()));
            after.emplace_back("IndexID", std::to_string(index));
          } else if (copy != nullptr) {
            // The copy was made but its index id could not be read. The client gets an error and
            // never learns the handle, so nobody could close the copy later.
            TqrAbstractServerObject::SafeFree(copy);
          }
        }
      }
    }
    return c.Result;
  });
}

// The frame is given no fields, so the header does not show the password.
void TqrServerCommandHandler::CursorChangePassword(Call& c) {
  const auto req = c.Read<wire::CursorPasswordBody>();
  const auto& handle = req.Handle;
  const auto& password = req.Password;
  OnObject<TqrAbstractCursor>(c, "CursorID", handle, {},
                              [&](TqrAbstractCursor& cur, ReplyLines&) { return cur.ChangePassword(password); });
}

// Compares two bookmarks under the current index. The engine takes a single size for both, so the
// two have to be equally long in the body.
void TqrServerCommandHandler::CursorCompareBookmarks(Call& c) {
  const auto req = c.Read<wire::CompareBookmarksBody>();
  const auto& handle = req.Handle;
  const auto& first = req.First;
  const auto& second = req.Second;
  const int64_t size = int64_t(first.size());
  OnObject<TqrAbstractCursor>(c, "CursorID", handle, {{"BMSize", std::to_string(size)}},
                              [&](TqrAbstractCursor& cur, ReplyLines& after) {
                                LogBookmark(first.data(), size);
                                LogBookmark(second.data(), size);
                                if (!BookmarkSizeFits(cur, size)) return qrErrInvalidParameter;
                                int8_t result = 0;
                                const int32_t res =
                                    cur.CompareBookmarks(first.data(), second.data(), int32_t(size), result);
                                // The sign survives as a bit pattern: a result of -1 leaves as 255
                                // and has to be read as a signed byte by the client.
                                c.Put(wire::ByteReply{res == 0 ? static_cast<uint8_t>(result) : uint8_t{0}});
                                after.emplace_back("CompRslt", std::to_string(result));
                                return res;
                              });
}

// Writes its header but no result line.
void TqrServerCommandHandler::CursorCompareKeys(Call& c) {
  const auto req = c.Read<wire::CompareKeysBody>();
  const auto& handle = req.Handle;
  const auto& fields = req.FieldCount;
  const auto& partial = req.PartialLength;
  const auto& direct1 = req.Direct1;
  const auto& direct2 = req.Direct2;
  const auto& key1 = req.Key1;
  const auto& key2 = req.Key2;
  const int32_t length1 = static_cast<int32_t>(key1.size()), length2 = static_cast<int32_t>(key2.size());
  const ReplyLines logged = {{"FldCount", std::to_string(fields)},   {"PartLen", std::to_string(partial)},
                             {"KeyLen1", std::to_string(length1)},   {"DirectKey1", Bool(direct1)},
                             {"KeyLen2", std::to_string(length2)},   {"DirectKey2", Bool(direct2)}};
  TqrAbstractCursor* cur = FrameOpen<TqrAbstractCursor>(c, "CursorID", handle, logged);
  // The test on c.Result comes first because `cur` is null after a failed lookup. An absent key
  // passes and is handed to the engine as null below.
  if (c.Result == 0 && (!KeyFits(*cur, direct1, length1) || !KeyFits(*cur, direct2, length2)))
    c.Result = qrErrInvalidParameter;
  int8_t result = 0;
  if (c.Result == 0)
    c.Result = cur->CompareKeys(fields, partial, direct1, length1 == 0 ? nullptr : key1.data(), direct2,
                                length2 == 0 ? nullptr : key2.data(), result);
  // The comparison is answered only on success; on failure no byte is put, in contrast to
  // CursorCompareBookmarks, which puts a 0.
  if (c.Result == 0) c.Put(wire::ByteReply{static_cast<uint8_t>(result)});
}

}  // namespace qr
