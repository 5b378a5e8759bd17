// Batches of records: RecordGetBatch writes a cursor's next records (with
// their bookmarks and BLOBs) into one stream, RecordInsertBatch stores the
// records of such a stream.
//
// Stream layout (little-endian): status (4), count (4), then per entry its
// length L (4) and L bytes: the record, the bookmark (when asked for) and
// one block per non-empty BLOB field (length n (4), n bytes); the BLOB
// field's 8-byte value in the record is the stream offset of its block.
//
// A stream to store comes from the wire: every count, length and offset is
// checked against it before anything is stored, and a stream that does not
// hold together, or whose entries are not exactly a record of this table
// (with an optional bookmark and its BLOB blocks), answers `qrErrInvalidParameter` (9986) with the table
// unchanged.  A batch is stored whole or not at all: its own transaction
// level is rolled back on any failure.
#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/qrsdBookmarkHandling.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/thread_deadline.h"
#include "foundation/vector_stream.h"
#include "server/cursor/cursor_scopes.h"
#include "server/cursor/server_cursor.h"
#include <algorithm>
#include <limits>

namespace qr {

namespace {

void BatchPut32(std::vector<uint8_t>& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  qrPutLE32(out.data() + at, v);
}

// The whole content of a stream, from its start.
bool ReadWholeStream(TStream* stream, std::vector<uint8_t>& bytes) {
  const int64_t size = stream->GetSize();
  if (size < 0 || size > std::numeric_limits<int32_t>::max()) return false;
  bytes.resize(static_cast<size_t>(size));
  stream->Seek(0, soBeginning);
  return size == 0 || stream->Read(bytes.data(), static_cast<int32_t>(size)) == size;
}

// Each thread keeps the buffer it builds batches in: a batch of 512 KB made
// and freed per call was mapped and unmapped each time (page faults, and a
// TLB flush on every CPU).  Buffers above the bound are not kept; one handed
// over to the caller's stream is made anew next time.
thread_local std::vector<uint8_t> tBatchBuffer;
constexpr size_t kKeptBatchBuffer = size_t{1} << 21;

class BatchScratch {
 public:
  BatchScratch() {
    bytes.swap(tBatchBuffer);
    bytes.clear();
  }
  ~BatchScratch() {
    if (bytes.capacity() > kKeptBatchBuffer) return;
    tBatchBuffer.swap(bytes);
  }
  std::vector<uint8_t> bytes;
};

// A memory stream seen as the few calls a batch makes of its bytes; it
// grows without clearing what it adds.
struct StreamBytes {
  TqrMemoryStream& stream;
  size_t size() const { return static_cast<size_t>(stream.GetSize()); }
  void resize(size_t n) { stream.SetSize(static_cast<int64_t>(n)); }
  uint8_t* data() { return static_cast<uint8_t*>(stream.Memory()); }
};

}  // namespace

int32_t TqrServerBaseCursor::InternalRecordInsertBatch(const SessionLockHeld& inSession, TStream*) {
  return qrErrNotSupported;
}

// Entries of the record alone, read in runs straight into out.  The size is
// tested before each entry, so an entry starting below the limit is still
// taken.
template <class Bytes>
int32_t TqrServerBaseCursor::ReadRecordEntries(const SessionLockHeld& inSession, Bytes& out, uint32_t recordLength,
                                               int32_t maxBytes, int32_t maxRecords, bool forward, uint32_t& count) {
  const size_t stride = 4 + size_t{recordLength};
  const size_t byBytes = maxBytes <= 8 ? 0 : (static_cast<size_t>(maxBytes) - 8 + stride - 1) / stride;
  const size_t limit = std::min(byBytes, static_cast<size_t>(maxRecords));
  constexpr size_t kRun = 256;
  int32_t status = 0;
  while (status == 0 && count < limit) {
    const auto run = static_cast<uint32_t>(std::min(limit - count, kRun));
    const size_t at = out.size();
    out.resize(at + run * stride);
    uint32_t got = 0;
    status = InternalReadRecords(inSession, forward, out.data() + at + 4, stride, run, got);
    for (uint32_t i = 0; i < got; ++i) qrPutLE32(out.data() + at + i * stride, recordLength);
    count += got;
    // A run that ends early keeps the length word of the entry it could
    // not read, as the entry-by-entry loop does.
    out.resize(at + got * stride + (status != 0 ? 4 : 0));
    if (status != 0)
      qrPutLE32(out.data() + at + got * stride, recordLength);
    else if (got < run)
      break;
  }
  return status;
}

int32_t TqrServerBaseCursor::InternalReadRecords(const SessionLockHeld& inSession, bool forward, uint8_t* out,
                                                 size_t stride, uint32_t max, uint32_t& got) {
  for (got = 0; got < max; ++got) {
    uint8_t* record = out + got * stride;
    if (int32_t r = forward ? InternalRecordGetNext(inSession, qrltNoLock, record)
                            : InternalRecordGetPrior(inSession, qrltNoLock, record))
      return r;
  }
  return 0;
}

int32_t TqrServerBaseCursor::InternalRecordGetBatch(const SessionLockHeld& inSession, int32_t maxBytes,
                                                    TqrRecordGetBatchExOptions options, TStream* stream,
                                                    int32_t maxRecords, bool forward) {
  if (!stream) return qrErrInvalidParameter;
  if (maxRecords < 1) maxRecords = std::numeric_limits<int32_t>::max();
  TransLockScope scope(*this);
  if (int32_t r = scope.Acquire()) return r;
  int32_t result = 0;
  TqrFieldsDescriptor& fields = *GetDictionary()->GetFieldsDescriptor();
  const auto recordLength = static_cast<uint32_t>(fields.GetRecordLength());
  const bool bookmarks = options & qrBatchOption(gboBookmarks);
  const auto bookmarkSize = bookmarks ? static_cast<uint32_t>(GetBookmarkSize()) : 0u;
  std::vector<int32_t> blobFields;
  if (options & qrBatchOption(gboBlobs)) (void)fields.GetBlobFields(&blobFields);
  if (auto* direct = dynamic_cast<TqrMemoryStream*>(stream); direct && !bookmarks && blobFields.empty()) {
    // Nothing but records: they are read straight into the caller's
    // memory stream, with neither a scratch copy nor its clearing.  A
    // batch that fails leaves the stream empty.
    StreamBytes bytes{*direct};
    uint32_t count = 0;
    int32_t status = 0;
    {
      UndoOnRaise empty([&bytes] { bytes.resize(0); });
      bytes.resize(8);
      status = ReadRecordEntries(inSession, bytes, recordLength, maxBytes, maxRecords, forward, count);
    }
    if (count == 0 && status == qrErrFilterTimeout) {
      result = status;
      bytes.resize(0);
    } else {
      qrPutLE32(bytes.data(), static_cast<uint32_t>(status));
      qrPutLE32(bytes.data() + 4, count);
    }
    direct->Seek(0, soEnd);
    return result;
  }
  BatchScratch scratch;
  std::vector<uint8_t>& out = scratch.bytes;
  out.reserve(maxBytes == std::numeric_limits<int32_t>::max() ? 0x80000 : std::min(maxBytes, 0x4000000));
  BatchPut32(out, 0);
  BatchPut32(out, 0);
  int32_t status = 0;
  uint32_t count = 0;
  bool blobFailed = false;
  qrOwned<TqrMemoryStream> blob(qr::create<TqrMemoryStream>());
  if (!bookmarks && blobFields.empty())
    status = ReadRecordEntries(inSession, out, recordLength, maxBytes, maxRecords, forward, count);
  // The size is tested before each entry: a limit below one entry's
  // length word gives no entry.
  while (status == 0 && out.size() < static_cast<size_t>(std::max(maxBytes, 0)) &&
         count < static_cast<uint32_t>(maxRecords)) {
    const size_t entry = out.size();
    uint32_t entryLength = recordLength + bookmarkSize;
    BatchPut32(out, entryLength);
    out.resize(entry + 4 + entryLength);
    const size_t rec = entry + 4;
    status = forward ? InternalRecordGetNext(inSession, qrltNoLock, out.data() + rec)
                     : InternalRecordGetPrior(inSession, qrltNoLock, out.data() + rec);
    if (status == 0 && bookmarks)
      status = InternalGetBookmark(inSession, out.data() + rec + recordLength, static_cast<int32_t>(bookmarkSize));
    for (size_t i = 0; status == 0 && i < blobFields.size(); ++i) {
      const int32_t f = blobFields[i];
      if (fields.IsFieldNull(f, out.data() + rec)) continue;
      const uint64_t number = qrGetLE64(fields.GetFieldPointer(f, out.data() + rec));
      int64_t length = 0;
      // A length that cannot be read is a failed read as well: taken as
      // 0, the BLOB would travel as null.
      if (int32_t r = InternalBlobGetLength(inSession, f, number, length, false)) {
        status = r;
        blobFailed = true;
        break;
      }
      if (length <= 0) {
        fields.SetFieldNull(f, out.data() + rec, true);
        continue;
      }
      // A BLOB that does not fit an entry's 32-bit length cannot travel.
      if (length > std::numeric_limits<int32_t>::max() - static_cast<int64_t>(out.size())) {
        status = qrErrReadFailure;
        blobFailed = true;
        break;
      }
      blob->SetSize(0);
      blob->Seek(0, soBeginning);
      int32_t r;
      try {
        r = InternalBlobRead(inSession, f, number, 0, static_cast<int32_t>(length), blob.get(), false);
      } catch (...) {
        r = HandleCurrentException();
      }
      if (r == 0 && blob->GetSize() < length) r = qrErrReadFailure;
      if (r != 0) {
        // The entry ends here like any failed read: a BLOB read back as
        // null would be stored back as null.
        status = r;
        blobFailed = true;
        break;
      }
      const size_t block = out.size();
      BatchPut32(out, static_cast<uint32_t>(length));
      const auto* data = static_cast<const uint8_t*>(blob->Memory());
      out.insert(out.end(), data, data + length);
      qrPutLE64(fields.GetFieldPointer(f, out.data() + rec), block);
      entryLength += static_cast<uint32_t>(length) + 4;
    }
    if (status != 0) {
      out.resize(entry + 4);
      break;
    }
    qrPutLE32(out.data() + entry, entryLength);
    ++count;
  }
  if (count == 0 && (status == qrErrFilterTimeout || blobFailed)) result = status;
  qrPutLE32(out.data(), static_cast<uint32_t>(status));
  qrPutLE32(out.data() + 4, count);
  if (result == 0) {
    // A stream that can take the bytes over gets them without a copy
    // (the command handler's reply).
    if (auto* whole = dynamic_cast<TqrVectorStream*>(stream)) {
      whole->Adopt(std::move(out));
      whole->Seek(0, soEnd);
    } else {
      stream->SetSize(0);
      stream->Seek(0, soBeginning);
      if (stream->Write(out.data(), static_cast<int32_t>(out.size())) != static_cast<int32_t>(out.size()))
        result = qrErrWriteFailure;
    }
  }
  return result;
}

// --- storing a batch ---------------------------------------------------------------------------------

namespace {

// One entry of a checked stream: its record and, per BLOB field, the block.
struct BatchEntry {
  size_t record;
  std::vector<std::pair<int32_t, std::pair<size_t, uint32_t>>> blobs;  // field, (data offset, length)
};

// Checks a stream against the record layout; false for a stream that does
// not hold together (counts, lengths and offsets outside it or its entries).
bool CheckBatch(const std::vector<uint8_t>& s, TqrFieldsDescriptor& fields, const std::vector<int32_t>& blobFields,
                std::vector<BatchEntry>& entries) {
  if (s.size() < 8) return false;
  const uint32_t count = qrGetLE32(s.data() + 4);
  // Each entry takes at least its length word and a record.
  const auto recordLength = static_cast<uint64_t>(fields.GetRecordLength());
  if (count > (s.size() - 8) / (4 + recordLength)) return false;
  entries.reserve(count);
  uint64_t at = 8;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 4 > s.size()) return false;
    const uint64_t length = qrGetLE32(s.data() + at);
    const uint64_t begin = at + 4, end = begin + length;
    if (length < recordLength || end > s.size()) return false;
    BatchEntry e{static_cast<size_t>(begin), {}};
    std::vector<std::pair<uint64_t, uint64_t>> spans;  // block start, end
    for (int32_t f : blobFields) {
      if (fields.IsFieldNull(f, s.data() + begin)) continue;
      const uint64_t block = qrGetLE64(s.data() + begin + fields.GetField(f)->fdOffset);
      if (block < begin + recordLength || block > end || end - block < 4) return false;
      const uint64_t n = qrGetLE32(s.data() + block);
      if (n > end - block - 4 || n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
      spans.emplace_back(block, block + 4 + n);
      e.blobs.push_back({f, {static_cast<size_t>(block + 4), static_cast<uint32_t>(n)}});
    }
    // The entry length is all that tells a record of this table from a
    // longer one: after the record come, in this order and with nothing
    // between or after them, an optional bookmark and the BLOB blocks.
    // Anything else (a longer record, stray bytes, overlapping blocks) would
    // store a record cut from something that is not this table's.
    std::sort(spans.begin(), spans.end());
    uint64_t tail = end;
    for (size_t k = spans.size(); k-- > 0;) {
      if (spans[k].second != tail) return false;
      tail = spans[k].first;
    }
    const uint64_t extra = tail - (begin + recordLength);
    if (extra != 0 && !qrIsRecordBookmark(s.data() + begin + recordLength, static_cast<size_t>(extra)))
      return false;
    entries.push_back(std::move(e));
    at = end;
  }
  return true;
}

}  // namespace

int32_t TqrServerTableCursor::InternalRecordInsertBatch(const SessionLockHeld& inSession, TStream* batch) {
  if (!batch) return qrErrInvalidParameter;
  if (readOnly_) return readOnlyCode_;
  std::vector<uint8_t> s;
  if (!ReadWholeStream(batch, s)) return qrErrInvalidParameter;
  TqrFieldsDescriptor& fields = *GetDictionary()->GetFieldsDescriptor();
  std::vector<int32_t> blobFields;
  (void)fields.GetBlobFields(&blobFields);
  std::vector<BatchEntry> entries;
  if (!CheckBatch(s, fields, blobFields, entries)) return qrErrInvalidParameter;
  if (int32_t e = CheckTransactionState()) return e;
  ShareGrant granted;
  if (int32_t e = ShareCheck(granted)) return e;
  OwnLevel level(context_);
  int32_t r = 0;
  qrOwned<TqrStaticKeyBstarTreeIndexPath> saved(qr::create<TqrStaticKeyBstarTreeIndexPath>());
  saved->Create(index_);
  saved->Assign(*path_);
  try {
    // A level of its own, inside a running transaction too: a batch that
    // fails midway leaves nothing behind.
    r = StartOwnWriteLevel(inSession, level);
    std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()));
    const uint8_t options = qrInsertSetDefault | qrInsertSetAutoInc | qrInsertValidate;
    for (size_t i = 0; r == 0 && i < entries.size(); ++i) {
      const BatchEntry& e = entries[i];
      std::copy_n(s.data() + e.record, record.size(), record.data());
      for (const auto& [f, block] : e.blobs) {
        if (block.second == 0) {
          fields.SetFieldNull(f, record.data(), true);
          continue;
        }
        uint64_t number = 0;
        r = InternalBlobCreate(inSession, f, number);
        if (r == 0)
          r = InternalBlobWrite(inSession, f, number, 0, static_cast<int32_t>(block.second), s.data() + block.first);
        if (r != 0) break;
        qrPutLE64(fields.GetFieldPointer(f, record.data()), number);
      }
      if (r == 0) r = InternalRecordInsert(inSession, qrltNoLock, options, record.data());
      if (r == 0 && (entries.size() - i - 1) % 100 == 0) qrCheckTimeout();
    }
    if (r == 0) r = level.Commit();
  } catch (...) {
    r = HandleCurrentException();
  }
  level.Rollback();
  {
    PadlockGuard g(table_->EnginePadlock());
    path_->Assign(*saved);
  }
  ReleaseShareCheck(granted);
  return r;
}

}  // namespace qr
