/*
 * Keeps block images in an unnamed scratch file and hands out a number for each. A write takes a
 * slot from the first chunk listed for its size code, else from an empty chunk, else from a new
 * chunk that grows the file. Reads and releases check the number against the chunk table before
 * they touch the file. The lists link chunks by table index, so they survive a reallocation of the
 * vector. Create must come before the first write.
 */
#include "storage/qrseTemporaryStorageChunked.h"
#include "foundation/consistency_check.h"
#include "foundation/qrllErrors.h"
#include <cstdlib>

namespace qr {

namespace {

constexpr const char* kTempStorageModule = "qrseTemporaryStorageChunked";
constexpr const char* kAction = "Temporary Storage Manager";

}  // namespace

void TqrChunkedTempStorage::RaiseOS(int error) { qrRaiseOSError(kAction, 0, error); }

void TqrChunkedTempStorage::Create(const std::string& folder) {
  std::string where = folder;
  if (where.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    where = tmp && *tmp ? tmp : "/tmp";
  }
  if (int e = qrGetFileSystem()->OpenUnnamed(where, &file_)) RaiseOS(e);
}

void TqrChunkedTempStorage::BeforeDestruction() {
  // Closing the last descriptor is the file's end: it never had a name.
  if (file_) (void)file_->Close();
  file_.reset();
  TqrTemporaryStorage::BeforeDestruction();
}

TqrTemporaryStorage* TqrChunkedTempStorage::CreateInstance(const std::string& folder) {
  // The owner frees the object if Create throws; release then passes it to the caller.
  qrOwned<TqrChunkedTempStorage> storage(qr::create<TqrChunkedTempStorage>());
  storage->Create(folder);
  return storage.release();
}

uint64_t TqrChunkedTempStorage::GetAllocatedBytes() {
  uint64_t bytes = 0;
  return file_ && file_->GetAllocatedSize(&bytes) == 0 ? bytes : 0;
}

// head must be the list the chunk is on: a chunk without Prev counts as its first, so another list
// would lose its head.
void TqrChunkedTempStorage::Unlink(int32_t chunk, int32_t& head) {
  Chunk& c = chunks_[static_cast<size_t>(chunk)];
  if (c.Prev >= 0)
    chunks_[static_cast<size_t>(c.Prev)].Next = c.Next;
  else
    head = c.Next;
  if (c.Next >= 0) chunks_[static_cast<size_t>(c.Next)].Prev = c.Prev;
  c.Prev = c.Next = -1;
}

void TqrChunkedTempStorage::PushFront(int32_t chunk, int32_t& head) {
  Chunk& c = chunks_[static_cast<size_t>(chunk)];
  c.Prev = -1;
  c.Next = head;
  if (head >= 0) chunks_[static_cast<size_t>(head)].Prev = chunk;
  head = chunk;
}

uint32_t TqrChunkedTempStorage::WriteBlock(const void* buffer, uint8_t sizeCode) {
  QR_CHECK(sizeCode <= 4 && file_, kTempStorageModule);
  int32_t chunk = partial_[sizeCode];
  if (chunk < 0) {
    chunk = empty_;
    if (chunk >= 0) {
      Unlink(chunk, empty_);
    } else {
      chunk = static_cast<int32_t>(chunks_.size());
      chunks_.emplace_back();
      // GetSize already counts the chunk just added; a failed growth takes it off again to keep
      // the table as it was.
      if (int e = file_->SetSize(GetSize())) {
        chunks_.pop_back();
        RaiseOS(e);
      }
    }
    Chunk& c = chunks_[static_cast<size_t>(chunk)];
    c.SizeCode = sizeCode;
    c.Used = 0;
    const uint32_t step = 1u << sizeCode;
    // Slots count 4096-byte units: size code 2 gives 0, 4, 8 up to 252. The highest value at any
    // size code is 255, which fits a byte.
    for (uint32_t i = 0; i < Capacity(sizeCode); ++i) c.FreeStack[i] = static_cast<uint8_t>(i * step);
    std::fill(std::begin(c.Bits), std::end(c.Bits), 0);
    PushFront(chunk, partial_[sizeCode]);
  }
  Chunk& c = chunks_[static_cast<size_t>(chunk)];
  const uint32_t slot = c.FreeStack[c.Used];
  QR_CHECK((c.Bits[slot / 8] & (1u << (slot % 8))) == 0, kTempStorageModule);
  // Slot 16 of chunk 2 is number 528, at byte 2162688 of the file.
  const uint32_t number = static_cast<uint32_t>(chunk) * kUnitsPerChunk + slot;
  const uint32_t size = kUnitBytes << sizeCode;
  const FileIoResult r = file_->WriteAt(buffer, size, uint64_t{number} * kUnitBytes);
  if (r.error || r.bytes != size) RaiseOS(r.error ? r.error : EIO);
  // Marked only after the full write: a failed one leaves Used and the bit as they were, so the
  // slot stays free.
  c.Bits[slot / 8] |= static_cast<uint8_t>(1u << (slot % 8));
  if (++c.Used == Capacity(sizeCode)) Unlink(chunk, partial_[sizeCode]);
  inUse_ += size;
  return number;
}

TqrChunkedTempStorage::Chunk& TqrChunkedTempStorage::Validate(uint32_t number, uint8_t sizeCode) {
  const uint32_t chunk = number / kUnitsPerChunk;
  const uint32_t slot = number % kUnitsPerChunk;
  // The range test must precede the table access. Only a block's first unit has its bit set, so
  // 529, inside a 16 KB block stored at 528, is refused too.
  if (sizeCode > 4 || chunk >= chunks_.size() || chunks_[chunk].SizeCode != sizeCode ||
      (chunks_[chunk].Bits[slot / 8] & (1u << (slot % 8))) == 0)
    throw EqrChunkedTempStorageException(qrErrTempInvalidBlock);
  return chunks_[chunk];
}

void TqrChunkedTempStorage::ReadBlock(uint32_t number, uint8_t sizeCode, void* buffer) {
  Validate(number, sizeCode);
  const uint32_t size = kUnitBytes << sizeCode;
  const FileIoResult r = file_->ReadAt(buffer, size, uint64_t{number} * kUnitBytes);
  if (r.error || r.bytes != size) RaiseOS(r.error ? r.error : EIO);
}

void TqrChunkedTempStorage::ReleaseBlock(uint32_t number, uint8_t sizeCode) {
  Chunk& c = Validate(number, sizeCode);
  const auto chunk = static_cast<int32_t>(number / kUnitsPerChunk);
  const uint32_t slot = number % kUnitsPerChunk;
  inUse_ -= kUnitBytes << sizeCode;
  c.Bits[slot / 8] &= static_cast<uint8_t>(~(1u << (slot % 8)));
  --c.Used;
  if (c.Used > 0) {
    // At size code 4, Used falling from 16 to 15 puts the slot in entry 15; 15 + 1 = 16 then shows
    // that the chunk was full and on no list.
    c.FreeStack[c.Used] = static_cast<uint8_t>(slot);
    if (c.Used + 1u == Capacity(sizeCode)) PushFront(chunk, partial_[sizeCode]);
    return;
  }
  // Capacities are at least 16, so an emptied chunk was on its size's list.
  Unlink(chunk, partial_[sizeCode]);
  PushFront(chunk, empty_);
  bool cut = false;
  // If chunk 1 was empty already and chunk 2 has just been emptied, both go and chunk 0 stays. c
  // may refer to a removed entry afterwards, so the code below uses the index.
  while (!chunks_.empty() && chunks_.back().Used == 0) {
    Unlink(static_cast<int32_t>(chunks_.size() - 1), empty_);
    chunks_.pop_back();
    cut = true;
  }
  // Giving the space back is housekeeping: the slot is free whether or not
  // the file shrinks, and a release runs where nothing may throw (a block
  // dropped by a rollback after an I/O error).  A file left longer than its
  // chunks is cut or grown to size by the next change of its length.
  if (cut) (void)file_->SetSize(GetSize());
  if (sparse_ && static_cast<size_t>(chunk) < chunks_.size()) {
    // Only EOPNOTSUPP ends further attempts for this storage; other results are ignored, as the
    // slot is free already.
    if (file_->PunchHole(uint64_t(chunk) * kChunkBytes, kChunkBytes) == EOPNOTSUPP) sparse_ = false;
  }
}

void TqrChunkedTempStorage::ReadAndReleaseBlock(uint32_t number, uint8_t sizeCode, void* buffer) {
  // The read comes first, so one that throws leaves the block stored.
  ReadBlock(number, sizeCode, buffer);
  ReleaseBlock(number, sizeCode);
}

namespace {

// The buffer manager's slot of a block number and back; a slot that names
// no block number is refused like any other invalid number.
uint32_t NumberOf(int64_t slot) {
  if (slot < 1 || slot > int64_t{UINT32_MAX}) throw EqrChunkedTempStorageException(qrErrTempInvalidBlock);
  return static_cast<uint32_t>(slot - 1);
}

}  // namespace

int64_t TqrChunkedTempStorage::Write(const void* image, uint8_t sizeCode) {
  return int64_t{WriteBlock(image, sizeCode)} + 1;
}

void TqrChunkedTempStorage::Read(int64_t slot, void* image, uint8_t sizeCode) {
  ReadBlock(NumberOf(slot), sizeCode, image);
}

void TqrChunkedTempStorage::ReadAndRelease(int64_t slot, void* image, uint8_t sizeCode) {
  ReadAndReleaseBlock(NumberOf(slot), sizeCode, image);
}

void TqrChunkedTempStorage::Release(int64_t slot, uint8_t sizeCode) { ReleaseBlock(NumberOf(slot), sizeCode); }

void qrRegisterChunkedTempStorage() {
  if (!TemporaryStorageClass) TemporaryStorageClass = &TqrChunkedTempStorage::CreateInstance;
}

void qrUnregisterChunkedTempStorage() {
  // The comparison leaves a class named by someone else in place.
  if (TemporaryStorageClass == &TqrChunkedTempStorage::CreateInstance) TemporaryStorageClass = nullptr;
}

}  // namespace qr
