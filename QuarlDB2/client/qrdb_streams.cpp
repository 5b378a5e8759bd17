// The dataset's BLOB streams (engine, block-read, batch-append and memo
// streams) and its two field classes (memo fields with code-page or UTF-16
// storage, the "_Key" field).
#include "client/qrdb.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include <algorithm>
#include <cstring>

namespace qr {

namespace {

constexpr const char* kFiltering = "No access to field whilst DataSet is being filtered";
constexpr const char* kReadOnlyStream = "The field is readonly but BLOB stream is being opened for read/write access";
constexpr const char* kNotEdited =
    "The BLOB stream is being opened for read/write access but the DataSet is not being edited";
constexpr const char* kNoFieldBuffer = "No access to field buffer";

// The caller's buffer as a stream of fixed size, for the engine's reads.
class CallerBufferStream : public TStream {
 public:
  // It serves one Read call: the engine writes BLOB bytes into it, so its own Read has nothing to
  // give.
  CallerBufferStream(uint8_t* data, int32_t size) : data_(data), size_(size) {}
  int32_t Read(void*, int32_t) override { return 0; }
  // Cuts the write to the room left: with size 10 and position 8, a write of 5 stores 2 bytes and
  // answers 2.
  int32_t Write(const void* buffer, int32_t count) override {
    const int32_t n = std::max(0, std::min(count, size_ - position_));
    if (n > 0) std::memcpy(data_ + position_, buffer, static_cast<size_t>(n));
    position_ += n;
    return n;
  }
  // The clamp to 0..size keeps data_ + position_ inside the caller's buffer for the next Write.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    int64_t p = origin == soBeginning ? offset : origin == soCurrent ? position_ + offset : size_ + offset;
    position_ = static_cast<int32_t>(std::clamp<int64_t>(p, 0, size_));
    return position_;
  }

 private:
  uint8_t* data_;
  int32_t size_;
  int32_t position_ = 0;
};

// TqrBlobStream::Read and GetSize answer these codes by rereading the record's BLOB number and
// trying once more, provided the stream is open in bmRead.
bool RetryableBlobCode(int32_t code) {
  return code == qrErrInvalidBlockNumber || code == qrErrNotAHeapBlock || code == qrErrInvalidSegment ||
         code == qrErrSegmentDeleted ||
         qrErrorCategory(static_cast<uint32_t>(code)) == 35;
}

// Units are loaded as little-endian whatever the host's byte order. An odd last byte is dropped: 5
// bytes give 2 units.
std::u16string WideFromBytes(const std::string& bytes) {
  std::u16string w(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < w.size(); ++i) w[i] = qrLoadLE<char16_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + 2 * i);
  return w;
}

// The reverse of WideFromBytes: 3 units give 6 bytes, low byte first.
std::string BytesFromWide(std::u16string_view w) {
  std::string b(w.size() * 2, '\0');
  for (size_t i = 0; i < w.size(); ++i) qrStoreLE(reinterpret_cast<uint8_t*>(b.data()) + 2 * i, w[i]);
  return b;
}

// Starts at the stream's current position, without rewinding, and stops at the first Read that
// answers 0 or less.
std::string ReadAll(TStream* s) {
  std::string bytes;
  char chunk[8192];
  for (int32_t n; (n = s->Read(chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<size_t>(n));
  return bytes;
}

}  // namespace

// ---------------------------------------------------------------------------
// Base stream: its place in the dataset's list of open streams

TqrBaseBlobStream::TqrBaseBlobStream(TField* field, TBlobStreamMode mode)
    : Mode(mode), Field(field), FieldNo(field->FieldNo - 1), DataSet(static_cast<TqrDataset*>(field->GetDataSet())) {
  // The stream links itself at the tail, so the list runs in order of opening. A derived
  // constructor that throws still unlinks it, because this base is complete by then and its
  // destructor runs.
  prev_ = DataSet->streamsTail_;
  if (prev_) prev_->next_ = this;
  else DataSet->streamsHead_ = this;
  DataSet->streamsTail_ = this;
}

// Unlinks in constant time from any place in the list; a sole stream leaves both head and tail
// null. The dataset's own fields are written here, so the dataset must outlive its streams.
TqrBaseBlobStream::~TqrBaseBlobStream() {
  if (prev_) prev_->next_ = next_;
  else DataSet->streamsHead_ = next_;
  if (next_) next_->prev_ = prev_;
  else DataSet->streamsTail_ = prev_;
}

// ---------------------------------------------------------------------------
// Engine BLOB stream

TqrBlobStream::TqrBlobStream(TField* field, bool readOrg, TBlobStreamMode mode)
    : TqrBaseBlobStream(field, mode), ChunkSize(qrBlobChunkSize) {
  const TDataSetState s = DataSet->State();
  // Refused for reading as well, unlike the checks below, which concern only the writing modes.
  if (s == dsFilter) throw EqrDatabaseError::CreateRes(field, kFiltering);
  if (mode != bmRead) {
    // A readOrg stream can never be written, even when the dataset's phase lets read-only fields
    // be written.
    if ((field->ReadOnly && !DataSet->PhaseAllowsReadOnlyWrite()) || readOrg)
      throw EqrDatabaseError::CreateRes(field, kReadOnlyStream);
    if (s != dsEdit && s != dsInsert) throw EqrDatabaseError::CreateRes(field, kNotEdited);
  }
  ReadOrg = readOrg;
  // Without a record buffer a bmRead stream is still constructed, but stays unopened: Read and
  // GetSize then answer 0.
  Opened = DataSet->GetActiveRecBuf(Buffer);
  if (!Opened && mode != bmRead) throw EqrDatabaseError::CreateRes(field, kNoFieldBuffer);
  // Only bmWrite discards the old content at once; a read-write stream keeps it and overwrites
  // from its Position.
  if (mode == bmWrite) DataSet->TruncateBlob(Buffer, FieldNo, 0);
}

// The field change is announced once, when the stream goes away, however many writes it took. The
// handler may throw, and an exception must not leave a destructor, hence the catch.
TqrBlobStream::~TqrBlobStream() {
  if (!Opened || !Modified) return;
  if (auto* b = dynamic_cast<TBlobField*>(Field)) b->Modified = true;
  try {
    DataSet->DataEvent(deFieldChange, reinterpret_cast<intptr_t>(Field));
  } catch (...) {
    // A destructor reports nothing; the BLOB itself is written.
  }
}

// Rereads the current record and brings the BLOB number in Buffer up to date. True means the
// number was replaced and the caller should look it up again; false means a retry would meet the
// same failure. The code is changed only when the record is gone.
bool TqrBlobStream::RefreshBlobNumber(int32_t& code) {
  // The reread may replace the pending error, so the one belonging to the caller's failed BLOB
  // call is kept here and put back below.
  const auto pending = EqrBaseException::GetPendingError();
  uint8_t* fresh = DataSet->TempRecord();
  const int32_t r = DataSet->ReadActiveRecord(fresh);
  bool changed = false;
  if (r == qrErrRecordDeleted || r == qrErrNoCurrentRecord) {
    code = r;
    // The record is gone, so its old BLOB number must not be used again; the number is zeroed and
    // the new code reaches the caller by reference.
    DataSet->SetBlobNumber(Buffer, FieldNo, 0);
    changed = true;
  } else if (r == 0) {
    uint64_t mine = 0, theirs = 0;
    DataSet->GetBlobNumber(Buffer, FieldNo, mine);
    DataSet->GetBlobNumber(fresh, FieldNo, theirs);
    // With 70 in Buffer and 95 in the fresh record, Buffer takes 95 and the caller retries. Equal
    // numbers mean that a stale number was not the cause, so the first code stands.
    if (mine != theirs) {
      DataSet->SetBlobNumber(Buffer, FieldNo, theirs);
      changed = true;
    }
  }
  // When the code now tells of a missing record, the old pending error no longer belongs to it and
  // is not restored.
  if (code != qrErrRecordDeleted && code != qrErrNoCurrentRecord)
    EqrBaseException::SetPendingError(pending.first, pending.second);
  return changed;
}

// Reads chunk by chunk and answers the bytes delivered, which may be fewer than asked. With
// ChunkSize 4000, a count of 10000 on a 5000-byte BLOB asks for 4000, then 4000 again, gets 1000
// the second time and answers 5000.
int32_t TqrBlobStream::Read(void* buffer, int32_t count) {
  if (!Opened || count <= 0) return 0;
  uint64_t number;
  if (!DataSet->GetBlobNumber(Buffer, FieldNo, number)) return 0;
  CallerBufferStream target(static_cast<uint8_t*>(buffer), count);
  int32_t remaining = count;
  while (remaining > 0) {
    // A ChunkSize of 0 or less turns splitting off: everything left goes in one engine call.
    const int32_t chunk = ChunkSize > 0 ? std::min(remaining, ChunkSize) : remaining;
    // The start of this chunk in the target; a failed attempt is undone by going back to it.
    const int64_t mark = target.GetPosition();
    int32_t r = DataSet->EngineCursor()->BlobRead(FieldNo, number, Position, chunk, &target, ReadOrg);
    if (r != 0 && Mode == bmRead && RetryableBlobCode(r)) {
      // The failed attempt may have written some bytes; without going back, the retry would append
      // after them.
      target.SetPosition(mark);
      // One retry per chunk. If the refreshed record has no BLOB number, the code is turned into
      // an invalid offset, which ends the read below without an error.
      if (RefreshBlobNumber(r)) {
        if (DataSet->GetBlobNumber(Buffer, FieldNo, number))
          r = DataSet->EngineCursor()->BlobRead(FieldNo, number, Position, chunk, &target, ReadOrg);
        else
          r = qrErrInvalidBlobOffset;
      }
    }
    const auto got = static_cast<int32_t>(target.GetPosition() - mark);
    // Position moves only by chunks that succeeded, so it stays in step with the bytes handed out.
    if (r == 0) Position += got;
    // These codes count as the end of the data: bytes of earlier chunks are still returned, those
    // of this chunk are dropped. Other codes go to CheckFieldResult.
    if (r == qrErrRecordDeleted || r == qrErrNoCurrentRecord || r == qrErrInvalidBlobOffset) {
      target.SetPosition(mark);
      break;
    }
    DataSet->CheckFieldResult(Field, r);
    remaining -= got;
    // A short chunk means that the BLOB has ended, so no further call is made.
    if (got < chunk) break;
  }
  return static_cast<int32_t>(target.GetPosition());
}

int32_t TqrBlobStream::Write(const void* buffer, int32_t count) {
  if (count < 1 || !Opened || Mode == bmRead) return 0;
  uint64_t number;
  // The field may have no BLOB yet; the number must exist before the first BlobWrite.
  DataSet->EnsureBlob(Buffer, FieldNo, number);
  const auto* p = static_cast<const uint8_t*>(buffer);
  for (int32_t done = 0; done < count;) {
    const int32_t piece = ChunkSize > 0 ? std::min(count - done, ChunkSize) : count - done;
    DataSet->CheckFieldResult(Field, DataSet->EngineCursor()->BlobWrite(FieldNo, number, Position, piece, p + done));
    // Advances piece by piece, so if a later piece fails Position stands just behind the last
    // piece written.
    Position += piece;
    done += piece;
  }
  Modified = true;
  return count;
}

// Position is not clamped, unlike in the block-read stream. From the end, a length of 100 and an
// offset of -10 give 90; that case asks the engine for the length.
int64_t TqrBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case soBeginning: Position = offset; break;
    case soCurrent: Position += offset; break;
    case soEnd: Position = GetSize() + offset; break;
  }
  return Position;
}

int64_t TqrBlobStream::GetSize() {
  uint64_t number;
  if (!Opened || !DataSet->GetBlobNumber(Buffer, FieldNo, number)) return 0;
  int64_t length = 0;
  int32_t r = DataSet->EngineCursor()->BlobGetLength(FieldNo, number, length, ReadOrg);
  // The order of the tests matters: RefreshBlobNumber may replace r, and runs only for a retryable
  // code on a bmRead stream. If it answers false, r still holds the code to report.
  if (r != 0 && Mode == bmRead && RetryableBlobCode(r) && RefreshBlobNumber(r)) {
    if (!DataSet->GetBlobNumber(Buffer, FieldNo, number)) return 0;
    r = DataSet->EngineCursor()->BlobGetLength(FieldNo, number, length, ReadOrg);
  }
  DataSet->CheckFieldResult(Field, r);
  return length;
}

void TqrBlobStream::SetSize(int64_t newSize) {
  if (Mode == bmRead) throw EqrDatabaseError::Create(Field, qrErrFieldReadOnly);
  if (!Opened) return;
  DataSet->TruncateBlob(Buffer, FieldNo, newSize);
  Modified = true;
}

// ---------------------------------------------------------------------------
// Block-read stream

TqrBlockModeBlobStream::TqrBlockModeBlobStream(TField* field, TBlobStreamMode mode) : TqrBaseBlobStream(field, mode) {
  if (mode != bmRead) throw EqrDatabaseError::CreateCode(qrErrFieldReadOnly);
  // The record buffer only shows that there is an active record; the bytes come from the dataset's
  // block.
  uint8_t* rec;
  if (DataSet->GetActiveRecBuf(rec)) DataSet->GetBlockBlob(FieldNo, data_, length_);
}

int32_t TqrBlockModeBlobStream::Read(void* buffer, int32_t count) {
  if (!data_ || count <= 0 || position_ >= length_) return 0;
  // The test above guarantees position_ < length_, so the unsigned subtraction cannot wrap. With
  // length 10 and position 8, a count of 5 gives 2 bytes.
  const uint32_t n = std::min(static_cast<uint32_t>(count), length_ - position_);
  std::memcpy(buffer, data_ + position_, n);
  position_ += n;
  return static_cast<int32_t>(n);
}

int64_t TqrBlockModeBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t p = origin == soBeginning ? offset : origin == soCurrent ? position_ + offset : length_ + offset;
  // A seek beyond either end stops at 0 or length_; Read at length_ answers 0.
  position_ = static_cast<uint32_t>(std::clamp<int64_t>(p, 0, length_));
  return position_;
}

void TqrBlockModeBlobStream::SetSize(int64_t) { throw EqrDatabaseError::CreateCode(qrErrFieldReadOnly); }

// Raises in every case, by way of SetSize.
void TqrBlockModeBlobStream::Truncate() { SetSize(position_); }

// ---------------------------------------------------------------------------
// Batch-append stream

TqrBatchAppendBlobStream::TqrBatchAppendBlobStream(TField* field, TBlobStreamMode mode)
    : TqrBaseBlobStream(field, mode), data_(DataSet->BatchAppendStream(FieldNo)) {
  // Only bmWrite empties the field's pending data; the other modes keep it and start at its
  // beginning.
  if (mode == bmWrite) data_->SetSize(0);
  data_->SetPosition(0);
}

// The data stays with the dataset for the append, so it is left rewound for whoever reads it next.
TqrBatchAppendBlobStream::~TqrBatchAppendBlobStream() { data_->SetPosition(0); }

int32_t TqrBatchAppendBlobStream::Read(void* buffer, int32_t count) { return data_->Read(buffer, count); }

int32_t TqrBatchAppendBlobStream::Write(const void* buffer, int32_t count) {
  return Mode == bmRead ? 0 : data_->Write(buffer, count);
}

int64_t TqrBatchAppendBlobStream::Seek(int64_t offset, TSeekOrigin origin) { return data_->Seek(offset, origin); }

int64_t TqrBatchAppendBlobStream::GetSize() { return data_->GetSize(); }

void TqrBatchAppendBlobStream::SetSize(int64_t newSize) { data_->SetSize(newSize); }

void TqrBatchAppendBlobStream::Truncate() {
  // Cuts only, never grows: a position at or past the end leaves the size alone.
  if (data_->GetPosition() < data_->GetSize()) data_->SetSize(data_->GetPosition());
}

// ---------------------------------------------------------------------------
// Memo stream

TqrMemoBlobStream::TqrMemoBlobStream(TField* field, qrOwned<TStream> inner, TBlobStreamMode mode)
    : mode_(mode), inner_(std::move(inner)) {
  // For a field of another class IsWide and CodePage keep their initial values.
  if (auto* memo = dynamic_cast<TqrMemoField*>(field)) {
    IsWide = memo->IsWide;
    CodePage = memo->CodePage;
  }
  // Without conversion each call goes straight to inner_. With it, callers work on outer_, a
  // converted copy in memory, and inner_ is touched only on opening and on destruction.
  converting_ = IsWide || CodePage != 0;
  if (!converting_) return;
  outer_.reset(create<TqrMemoryStream>());
  // The old text is about to be replaced, so it is neither read nor converted.
  if (mode == bmWrite) return;
  const std::string bytes = ReadAll(inner_.get());
  const std::u16string wide = IsWide ? WideFromBytes(bytes) : qrStringToWideString(bytes, CodePage);
  const std::string text = qrWideStringToString(wide);
  if (!text.empty()) outer_->WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
  // Writing the text left the position at its end; callers expect to read from the start.
  outer_->SetPosition(0);
}

// Changes reach inner_ only here, so a converted memo is not stored until its stream is destroyed.
// As a member, inner_ is destroyed after this body, so its own destructor still sees the write.
TqrMemoBlobStream::~TqrMemoBlobStream() {
  if (!converting_ || !Modified || !inner_) return;
  try {
    std::string text(static_cast<size_t>(outer_->GetSize()), '\0');
    if (!text.empty()) std::memcpy(text.data(), outer_->Memory(), text.size());
    const std::u16string wide = qrStringToWideString(text);
    // The stored length may differ from the text's: three ASCII characters become 6 bytes when
    // IsWide.
    const std::string stored = IsWide ? BytesFromWide(wide) : qrWideStringToString(wide, CodePage);
    // The whole text replaces the BLOB, also after a read-write stream read
    // it: written from the start, then cut at its end.
    inner_->SetPosition(0);
    if (!stored.empty()) inner_->WriteBuffer(stored.data(), static_cast<int32_t>(stored.size()));
    inner_->SetSize(inner_->GetPosition());
  } catch (...) {
    // A destructor reports nothing; the inner stream keeps what it got.
  }
}

int32_t TqrMemoBlobStream::Read(void* buffer, int32_t count) {
  return converting_ ? outer_->Read(buffer, count) : inner_->Read(buffer, count);
}

int32_t TqrMemoBlobStream::Write(const void* buffer, int32_t count) {
  if (mode_ == bmRead) return 0;
  if (!converting_) return inner_->Write(buffer, count);
  // Set only for converted text, where it triggers the write-back in the destructor; an
  // unconverted write is tracked by inner_.
  Modified = true;
  return outer_->Write(buffer, count);
}

int64_t TqrMemoBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  return converting_ ? outer_->Seek(offset, origin) : inner_->Seek(offset, origin);
}

// Sizes and positions count bytes of the converted text, not stored ones: a UTF-16 memo of three
// ASCII characters has size 3 here and 6 in inner_.
int64_t TqrMemoBlobStream::GetSize() { return converting_ ? outer_->GetSize() : inner_->GetSize(); }

void TqrMemoBlobStream::SetSize(int64_t newSize) {
  if (!converting_) {
    inner_->SetSize(newSize);
    return;
  }
  outer_->SetSize(newSize);
  Modified = true;
}

void TqrMemoBlobStream::Truncate() {
  // Raises in bmRead, whereas Write merely answers 0.
  if (mode_ == bmRead) throw EqrDatabaseError::CreateCode(qrErrFieldReadOnly);
  if (!converting_) {
    inner_->SetSize(inner_->GetPosition());
    return;
  }
  if (outer_->GetPosition() < outer_->GetSize()) outer_->SetSize(outer_->GetPosition());
  Modified = true;
}

// ---------------------------------------------------------------------------
// Memo field

Variant TqrMemoField::AsVariant() const {
  if (IsNull()) return Variant::Null();
  auto* ds = static_cast<TqrDataset*>(GetDataSet());
  // Reads the stored bytes without the memo stream, so the text goes straight to UTF-16 and skips
  // the detour through 8-bit text.
  qrOwned<TStream> s = ds->CreateEngineBlobStream(const_cast<TqrMemoField*>(this), bmRead);
  const std::string bytes = ReadAll(s.get());
  if (IsWide) return Variant(WideFromBytes(bytes));
  return Variant(qrStringToWideString(bytes, CodePage ? CodePage : qrCP_ACP));
}

void TqrMemoField::SetAsVariant(const Variant& value) {
  // An empty string clears the field just as null does, so no empty BLOB is written for it.
  if (value.IsEmptyOrNull() || (value.VarType() == varOleStr && value.AsWideString().empty())) {
    Clear();
    return;
  }
  // Values that are not wide strings take the inherited route.
  if (value.VarType() != varOleStr) {
    TMemoField::SetAsVariant(value);
    return;
  }
  const std::u16string wide = value.AsWideString();
  // Code page 0 means qrCP_ACP, as in AsVariant; the two must agree for a value to read back as
  // written.
  const std::string stored = IsWide ? BytesFromWide(wide) : qrWideStringToString(wide, CodePage ? CodePage : qrCP_ACP);
  auto* ds = static_cast<TqrDataset*>(GetDataSet());
  // bmWrite drops the old content first, so a shorter text leaves no old tail.
  qrOwned<TStream> s = ds->CreateEngineBlobStream(this, bmWrite);
  s->WriteBuffer(stored.data(), static_cast<int32_t>(stored.size()));
}

// ---------------------------------------------------------------------------
// "_Key" field

TqrKeyAsVariantField::TqrKeyAsVariantField(TComponent* owner) : TVariantField(owner) {
  FieldName = "_Key";
  FieldKind = fkCalculated;
  DataType = ftVariant;
  ReadOnly = true;
}

// The value is taken from the dataset's bookmark at each call. Without a TqrDataset it stays
// empty, and AsString gives an empty text.
Variant TqrKeyAsVariantField::AsVariant() const {
  auto* ds = dynamic_cast<TqrDataset*>(GetDataSet());
  Variant v;
  if (ds) ds->GetBookmarkVariant(v);
  return v;
}

std::string TqrKeyAsVariantField::KeyText(const Variant& key) {
  if (key.IsEmptyOrNull()) return {};
  if (!key.IsArray()) return key.AsString();
  std::string text;
  // Bytes are listed in decimal: 1, 20 and 255 give "1, 20, 255".
  for (uint8_t b : key.Bytes()) text += (text.empty() ? "" : ", ") + std::to_string(b);
  return text;
}

std::string TqrKeyAsVariantField::AsString() const { return KeyText(AsVariant()); }

}  // namespace qr
