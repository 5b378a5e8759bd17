/*
 * Keeps each table record as one heap item, a flag byte followed by the packed or raw record, and
 * uses the item's address (block and segment) as the record's RefNr. An update that no longer fits
 * writes the record elsewhere and leaves a forwarding item behind, so a RefNr survives any update.
 * A header section holds the record count, both ends of the data block chain and the heap's first
 * management block; the header handler relinks the chain as the heap gains or gives up blocks.
 * Encode builds items in item_, and walks decode into decoded_, so either buffer's content lasts
 * just until its next use.
 */
#include "storage/tables/qrseRecordEngineVariable.h"
#include "dictionary/qrsdFilterEngineBase.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/little_endian.h"
#include "foundation/thread_deadline.h"
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace qr {

namespace {

constexpr const char* kVariableModule = "qrseRecordEngineVariable";
constexpr uint32_t kVariableNext = 16;
constexpr uint32_t kVariablePrior = 20;

// Flag bits of an item's first byte. A moved item is reached through the forwarding item at the
// record's own address, a raw one holds the record unpacked, and a padded one was filled up to the
// smallest payload.
constexpr uint8_t kMoved = 1;
constexpr uint8_t kRaw = 2;
constexpr uint8_t kForward = 4;
constexpr uint8_t kPadded = 8;
// With the flag byte no record item is shorter than 10 bytes, so a 9-byte forwarding item (flag,
// segment, block) can take the place of any of them without needing more room in a full block.
constexpr uint32_t kMinPayload = 9;
constexpr uint32_t kForwardLength = 9;
// An empty heap block of this engine holds items of up to the usable size
// less this (DataStart 28 and the block heap's 12 bytes).
constexpr uint32_t kHeapBlockOverhead = 40;

// The largest item a record of this length can need: the flag byte and the
// record, padded to 9 (packed forms are never longer than the record).
uint32_t LargestItem(uint32_t recordLength) { return 1 + std::max(recordLength, kMinPayload); }

}  // namespace

// A view of the section inside a header image: it owns nothing and is valid only while the header
// access it was taken from is held. The four bytes after these three fields, at offset 12, belong
// to the heap's management chain.
struct TqrVariableRecordEngine::Section {
  uint8_t* p;
  int32_t Count() const { return static_cast<int32_t>(qrGetLE32(p)); }
  uint32_t First() const { return qrGetLE32(p + 4); }
  uint32_t Last() const { return qrGetLE32(p + 8); }
  void SetCount(int32_t n) { qrPutLE32(p, static_cast<uint32_t>(n)); }
  void SetFirst(uint32_t n) { qrPutLE32(p + 4, n); }
  void SetLast(uint32_t n) { qrPutLE32(p + 8, n); }
};

// --- the header handler ---------------------------------------------------------------------

void TqrVariableRecordHeapHeaderHandler::InitDataBlock(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header,
                                                       uint8_t* block) {
  // Appends the new block to the end of the data block chain. The block's own number is read from
  // offset 4 of its image, so the heap must have written it there before this call.
  TqrVariableRecordEngine::Section s{header.HeaderImage + engine_->sectionOffset_};
  const uint32_t n = qrGetLE32(block + 4);
  const uint32_t last = s.Last();
  qrPutLE32(block + kVariableNext, 0);
  qrPutLE32(block + kVariablePrior, last);
  if (last) {
    PinnedBlock previous = engine_->heap_->ReadDataBlock(t, last, true);
    // The old last block must have no successor; otherwise the link written next would cut off the
    // rest of the chain.
    QR_CHECK(qrGetLE32(previous.Image() + kVariableNext) == 0, kVariableModule);
    qrPutLE32(previous.Image() + kVariableNext, n);
  } else {
    // With no last block the table has no data blocks at all, so the new block becomes the first
    // as well as the last.
    QR_CHECK(s.First() == 0, kVariableModule);
    s.SetFirst(n);
  }
  s.SetLast(n);
}

void TqrVariableRecordHeapHeaderHandler::ReleaseDataBlock(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header,
                                                          uint8_t* block) {
  // Unlinks the block from the doubly linked chain. With blocks 5, 8 and 12, releasing 8 sets the
  // next link of 5 to 12 and the prior link of 12 to 5. At either end the section's field takes
  // the place of the missing neighbour, so releasing the sole block leaves first and last both 0.
  TqrVariableRecordEngine::Section s{header.HeaderImage + engine_->sectionOffset_};
  const uint32_t n = qrGetLE32(block + 4);
  const uint32_t next = qrGetLE32(block + kVariableNext);
  const uint32_t prior = qrGetLE32(block + kVariablePrior);
  if (prior) {
    PinnedBlock p = engine_->heap_->ReadDataBlock(t, prior, true);
    // Each neighbour, or section field, must still name this block before it is changed, so a
    // chain that disagrees with itself stops the release here.
    QR_CHECK(qrGetLE32(p.Image() + kVariableNext) == n, kVariableModule);
    qrPutLE32(p.Image() + kVariableNext, next);
  } else {
    QR_CHECK(s.First() == n, kVariableModule);
    s.SetFirst(next);
  }
  if (next) {
    PinnedBlock p = engine_->heap_->ReadDataBlock(t, next, true);
    QR_CHECK(qrGetLE32(p.Image() + kVariablePrior) == n, kVariableModule);
    qrPutLE32(p.Image() + kVariablePrior, prior);
  } else {
    QR_CHECK(s.Last() == n, kVariableModule);
    s.SetLast(prior);
  }
}

uint32_t TqrVariableRecordHeapHeaderHandler::GetFirstManagementBlock(TqrBaseFileHeaderAccess& header) {
  return qrGetLE32(header.HeaderImage + engine_->sectionOffset_ + 12);
}

void TqrVariableRecordHeapHeaderHandler::SetFirstManagementBlock(TqrBaseFileHeaderAccess& header, uint32_t block) {
  qrPutLE32(header.HeaderImage + engine_->sectionOffset_ + 12, block);
}

// --- construction and checks -----------------------------------------------------------------

void TqrVariableRecordEngine::CheckDescriptor(TqrDictionaryItem& item) {
  auto* descriptor = dynamic_cast<TqrHeapRecordDescriptor*>(&item);
  if (!descriptor)
    throw EqrVariableRecordEngineException(qrErrInvalidDescriptor,
                                           "Record descriptor must be a TqrHeapRecordDescriptor is required");
  TqrBaseHeapDescriptor* heap = descriptor->GetHeapDescriptor();
  if (!heap) throw EqrVariableRecordEngineException(qrErrInvalidDescriptor, "A HeapDescriptor is required");
  CheckDescriptorOf<TqrBaseHeapEngine>(heap->GetEngine(), *heap);
  TqrBaseRecordCompressionEngine::CheckCompressionDescriptor(descriptor->GetRecordCompressionDescriptor());
  TqrDataDictionary* dictionary = descriptor->GetDictionary();
  auto* table = descriptor->FindParent<TqrBaseTableDescriptor>();
  // Without a dictionary or an owning table the record length and block sizes cannot be looked up,
  // so the size check is skipped; Create makes its own check against the real file.
  if (!dictionary || !table) return;
  // The smallest block size whose empty heap block holds the largest stored
  // form of a record: a record that passed here is never refused later.
  const uint32_t need = LargestItem(qrTableRecordLength(*table)) + kHeapBlockOverhead;
  // Tries the block size codes 0 to 4 in turn. A 100-byte record needs 101 bytes for its largest
  // item plus 40 of overhead, so the first code with a usable size of at least 141 is taken.
  int32_t code = 0;
  while (code <= 4 && !(dictionary->GetUsableBlockSize(code) > 0 &&
                        static_cast<uint32_t>(dictionary->GetUsableBlockSize(code)) >= need))
    ++code;
  if (code > 4) throw EqrVariableRecordEngineException(qrErrRecordTooLarge);
  TqrFilesDescriptor* files = dictionary->GetFilesDescriptor();
  const int32_t n = descriptor->GetFileNumber();
  if (!files || n < 0 || n >= files->Count()) return;
  TqrFileDescriptor* file = files->GetFile(n);
  // The size is only ever raised: a file already set to larger blocks, perhaps for other contents,
  // keeps them.
  if (file->GetBlockSize() < code) file->SetBlockSize(static_cast<uint8_t>(code));
}

void TqrVariableRecordEngine::Create(TqrBaseRecordDescriptor& base, const TqrBlockAccessList& accesses,
                                     TqrBaseTransaction* transaction) {
  auto* descriptor = dynamic_cast<TqrHeapRecordDescriptor*>(&base);
  if (!descriptor)
    throw EqrVariableRecordEngineException(qrErrInvalidDescriptor, "TqrHeapRecordDescriptor is required");
  if (!descriptor->GetHeapDescriptor())
    throw EqrVariableRecordEngineException(qrErrInvalidDescriptor, "A HeapDescriptor is required");
  TqrBaseRecordEngine::Create(base, accesses, transaction);
  // Refused before anything is written: a file whose blocks cannot hold the
  // largest record.
  if (LargestItem(recordLength_) + kHeapBlockOverhead > access_->GetUsableBlockSize())
    throw EqrVariableRecordEngineException(qrErrRecordTooLarge);
  // Both buffers are sized once for the largest case: Encode writes into item_ without checking
  // its size, and the decoding calls expect recordLength_ bytes in decoded_.
  item_.assign(LargestItem(recordLength_), 0);
  decoded_.assign(recordLength_, 0);
  compression_ = TqrBaseRecordCompressionEngine::CreateEngine(descriptor->GetRecordCompressionDescriptor());
  qrOwned<TqrBaseHeapEngine> heap =
      TqrBaseHeapEngine::CreateEngine(descriptor->GetHeapDescriptor(), access_, CreateHeapHeaderHandler());
  // The type is checked while the local owner still holds the engine, so a heap of another kind is
  // freed when the exception leaves. The static cast below rests on this check.
  if (!heap->Is<TqrCachedHeapEngine>()) throw EqrVariableRecordEngineException(qrErrIncompatibleSubEngine);
  heap_.reset(static_cast<TqrCachedHeapEngine*>(heap.release()));
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(transaction, transaction != nullptr);
  const std::string& name = descriptor->GetHeaderSection();
  // With a transaction the table is being created: the zeroed section means no records, no data
  // blocks and no management block. Without one an existing table is opened, and just the
  // section's offset is taken.
  if (transaction) {
    sectionOffset_ = header->GetSection(name, qrVariableRecordSectionSize, true, false);
    std::memset(header->HeaderImage + sectionOffset_, 0, qrVariableRecordSectionSize);
  } else {
    sectionOffset_ = header->GetSection(name, qrVariableRecordSectionSize, false, true);
  }
}

void TqrVariableRecordEngine::BeforeDestruction() {
  // The heap goes before the base class is torn down because its header handler points back into
  // this engine.
  heap_.reset();
  compression_.reset();
  TqrBaseRecordEngine::BeforeDestruction();
}

void TqrVariableRecordEngine::DropTransactionCache(TqrBaseTransaction* t) {
  if (heap_) heap_->DropTransactionCache(t);
}

void TqrVariableRecordEngine::UpdateAllRecords(TqrBaseTransaction*, TqrRecordFunction, void*) {
  throw EqrVariableRecordEngineException(qrErrNotSupported);
}

int32_t TqrVariableRecordEngine::GetRecordCount(TqrBaseTransaction* t) {
  // The number comes from the section's counter, which inserts and deletes keep up to date, not
  // from a walk over the blocks.
  return CountRecords(t, [&] {
    qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, false);
    return Section{header->HeaderImage + sectionOffset_}.Count();
  });
}

// --- items ----------------------------------------------------------------------------------

void TqrVariableRecordEngine::Damaged(int64_t refNr) const {
  // Callers that see just an item's bytes, such as DecodePayload, pass 0 because they do not know
  // its address.
  throw EqrVariableRecordEngineException(qrErrCorruptFile, "Record item %d of %s is damaged",
                                         {refNr, access_->GetFileName()});
}

void TqrVariableRecordEngine::NotARecord(int64_t refNr) const {
  throw EqrVariableRecordEngineException(qrErrInvalidRecordReference,
                                         "Number is not a valid QuarlDB record reference number [%s, ref %d]",
                                         {access_->GetFileName(), refNr});
}

// Leaves the finished item in item_ and returns its length including the flag byte. The kMoved bit
// is never set here; UpdateRecord adds it when the item is stored away from the record's own
// address.
uint32_t TqrVariableRecordEngine::Encode(const uint8_t* record) {
  uint8_t* payload = item_.data() + 1;
  const uint32_t packed = compression_->Compress(record, payload);
  uint8_t flag = 0;
  uint32_t length = packed;
  if (packed > 0) {
    if (packed < kMinPayload) {
      // The last payload byte says how many bytes to drop, itself included. A record packed to 5
      // bytes gets three zeros and then a 4; DecodePayload takes 4 from 9 and is back at 5. At 8
      // packed bytes there are no zeros and the last byte is 1.
      std::memset(payload + packed, 0, kMinPayload - 1 - packed);
      payload[kMinPayload - 1] = static_cast<uint8_t>(kMinPayload - packed);
      flag = kPadded;
      length = kMinPayload;
    }
  } else {
    // A packed length of 0 means the record is stored as it is.
    flag = kRaw;
    std::memcpy(payload, record, recordLength_);
    length = recordLength_;
    if (length < kMinPayload) {
      // Raw padding needs no count byte, since the reader copies exactly recordLength_ bytes and
      // ignores what follows.
      std::memset(payload + length, 0, kMinPayload - length);
      flag |= kPadded;
      length = kMinPayload;
    }
  }
  item_[0] = flag;
  return 1 + length;
}

// Needs an item of at least 2 bytes that is not a forwarding item; the callers check both. The raw
// flag is tested first, so the padding count is looked at only for packed payloads.
void TqrVariableRecordEngine::DecodePayload(const uint8_t* item, uint32_t length, uint8_t* buffer) {
  const uint8_t flag = item[0];
  if (flag & kRaw) {
    if (length - 1 < recordLength_) Damaged(0);
    std::memcpy(buffer, item + 1, recordLength_);
    return;
  }
  uint32_t payload = length - 1;
  if (flag & kPadded) {
    const uint8_t pad = item[length - 1];
    // A count larger than the payload would wrap the unsigned subtraction around and hand the
    // unpacker a huge length.
    if (pad > payload) Damaged(0);
    payload -= pad;
  }
  try {
    compression_->Decompress(item + 1, payload, buffer);
  } catch (const EqrBaseException& e) {
    // The packer knows the bytes only: the file is named here.
    throw EqrVariableRecordEngineException(e.ErrorCode, "%s [%s]", {e.GetErrorText(), access_->GetFileName()});
  }
}

// A forwarding item is the flag byte, the segment at offset 1 and the block at offset 5. Any other
// length is reported as damage before those bytes are read.
uint64_t TqrVariableRecordEngine::ForwardOf(const uint8_t* item, uint32_t length, int64_t refNr) const {
  if (length != kForwardLength) Damaged(refNr);
  return qrHeapItemAddress(qrGetLE32(item + 5), qrGetLE32(item + 1));
}

// A forwarding item is followed once; what it names must be a moved record.
void TqrVariableRecordEngine::Decode(TqrBaseTransaction* t, const uint8_t* item, uint32_t length, uint8_t* buffer) {
  if (length < 2) Damaged(0);
  if (!(item[0] & kForward)) {
    DecodePayload(item, length, buffer);
    return;
  }
  const uint64_t target = ForwardOf(item, length, 0);
  // This pin keeps the moved item's block in place until its payload has been unpacked; the caller
  // still holds the block of the forwarding item.
  PinnedBlock pin;
  uint16_t movedLength = 0;
  const uint8_t* moved = heap_->GetItem(t, false, target, movedLength, pin);
  // The target must have kMoved set and kForward clear. UpdateRecord always points the record's
  // own item straight at the newest copy, so a second hop can only mean damage.
  if (movedLength < 2 || (moved[0] & (kMoved | kForward)) != kMoved) Damaged(static_cast<int64_t>(target));
  DecodePayload(moved, movedLength, buffer);
}

void TqrVariableRecordEngine::FreeAt(TqrBaseTransaction* t, uint64_t address) {
  // Frees one item by address, fetching its block for writing. The record count is left alone:
  // DeleteRecord adjusts it once per record, not once per item.
  PinnedBlock pin;
  uint16_t length = 0;
  heap_->GetItem(t, true, address, length, pin);
  heap_->FreeItem(t, pin.Image(), qrHeapItemSegment(address));
}

// --- changes --------------------------------------------------------------------------------

void TqrVariableRecordEngine::InsertRecord(TqrBaseTransaction* t, int64_t& refNr, const uint8_t* record) {
  // Cleared first, so an insert that throws leaves 0, which is no record, in the caller's
  // variable.
  refNr = 0;
  const uint32_t length = Encode(record);
  const TqrHeapPiece piece{item_.data(), length};
  const uint64_t address = heap_->AddItem(t, {&piece, 1});
  if (address == 0) throw EqrVariableRecordEngineException(qrErrRecordTooLarge);
  // The counter is read after AddItem has returned, because adding the item may bring in a new
  // data block and so change this same section through the header handler.
  TqrKeptHeaderAccess::Scope header = keptHeader_.Open(*access_, t, true);
  Section s{header->HeaderImage + sectionOffset_};
  s.SetCount(s.Count() + 1);
  refNr = static_cast<int64_t>(address);
}

void TqrVariableRecordEngine::DeleteRecord(TqrBaseTransaction* t, int64_t refNr) {
  PinnedBlock pin;
  uint16_t length = 0;
  const uint8_t* item = heap_->GetItem(t, true, static_cast<uint64_t>(refNr), length, pin);
  if (length < 2) Damaged(refNr);
  // A moved item is part of a record whose RefNr is elsewhere. Deleting it directly would leave
  // that record's forwarding item naming nothing.
  if (item[0] & kMoved) NotARecord(refNr);
  // The moved copy goes first, while the forwarding item that names it can still be read. After
  // that the item pointer is not used again; the record's own item is freed by segment number.
  if (item[0] & kForward) FreeAt(t, ForwardOf(item, length, refNr));
  heap_->FreeItem(t, pin.Image(), qrHeapItemSegment(static_cast<uint64_t>(refNr)));
  pin.Release();
  TqrKeptHeaderAccess::Scope header = keptHeader_.Open(*access_, t, true);
  Section s{header->HeaderImage + sectionOffset_};
  s.SetCount(s.Count() - 1);
}

void TqrVariableRecordEngine::UpdateRecord(TqrBaseTransaction* t, const uint8_t* record, int64_t refNr,
                                           uint8_t* oldBuffer) {
  const auto address = static_cast<uint64_t>(refNr);
  const uint32_t segment = qrHeapItemSegment(address);
  PinnedBlock pin;
  uint16_t length = 0;
  const uint8_t* item = heap_->GetItem(t, true, address, length, pin);
  if (length < 2) Damaged(refNr);
  if (item[0] & kMoved) NotARecord(refNr);
  // The old target is read out now, because the forwarding item is overwritten further down and
  // the moved copy must still be freed afterwards.
  const uint64_t moved = (item[0] & kForward) ? ForwardOf(item, length, refNr) : 0;
  // The old record has to be decoded before the resize below, which may overwrite its bytes.
  if (oldBuffer) Decode(t, item, length, oldBuffer);
  const uint32_t size = Encode(record);
  // Resizing is tried at the record's own address even if the record had moved away. When it fits,
  // the whole record comes home, the forwarding item is replaced and the distant copy is freed.
  if (uint8_t* place = heap_->ResizeItemInPlace(t, pin.Image(), segment, size)) {
    std::memcpy(place, item_.data(), size);
    if (moved) FreeAt(t, moved);
    return;
  }
  // The record moves: its new item exists before anything old is touched.
  item_[0] |= kMoved;
  const TqrHeapPiece piece{item_.data(), size};
  const uint64_t target = heap_->AddItem(t, {&piece, 1});
  if (target == 0) throw EqrVariableRecordEngineException(qrErrRecordTooLarge);
  // The new item may have gone into this block and compacted it.
  uint8_t* first = moved ? heap_->GetBlockHeap().GetSegment(pin.Image(), segment, length)
                         : heap_->ResizeItemInPlace(t, pin.Image(), segment, kForwardLength);
  // An item that already forwards is 9 bytes long and just needs finding again; an ordinary one is
  // at least 10 bytes, so cutting it to 9 must succeed.
  QR_CHECK(first != nullptr, kVariableModule);
  first[0] = kForward;
  qrPutLE32(first + 1, qrHeapItemSegment(target));
  qrPutLE32(first + 5, qrHeapItemBlock(target));
  // The old copy is freed last, when nothing names it any more. If A forwarded to B and the record
  // now lies at C, A names C before B is freed, and the record is still one hop away.
  if (moved) FreeAt(t, moved);
}

// --- reading and walking --------------------------------------------------------------------

void TqrVariableRecordEngine::ReadRecord(TqrBaseTransaction* t, uint8_t* buffer, int64_t refNr) {
  PinnedBlock pin;
  uint16_t length = 0;
  const uint8_t* item = heap_->GetItem(t, false, static_cast<uint64_t>(refNr), length, pin);
  if (length < 2) Damaged(refNr);
  // Only the record's own address is a valid RefNr, never that of its moved copy.
  if (item[0] & kMoved) NotARecord(refNr);
  // Without a buffer the call just checks that the RefNr names a record; a forwarding item is then
  // not followed.
  if (buffer) Decode(t, item, length, buffer);
}

// Decodes one record after another into decoded_ and passes it to visit until that answers true;
// returns whether it did. With from 0 it starts at the end of the chain that suits the direction,
// otherwise at the neighbour of from. The order is that of blocks and segments, not of insertion.
template <class F>
bool TqrVariableRecordEngine::Walk(TqrBaseTransaction* t, int64_t from, bool backwards, F visit) {
  uint32_t block;
  uint32_t segment;
  if (from == 0) {
    qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, false);
    Section s{header->HeaderImage + sectionOffset_};
    block = backwards ? s.Last() : s.First();
    // Segment 0 lies before the first item and 0xFFFFFFFF beyond the last, so the same step call
    // also finds a block's first item in either direction.
    segment = backwards ? 0xFFFFFFFF : 0;
  } else {
    block = qrHeapItemBlock(static_cast<uint64_t>(from));
    segment = qrHeapItemSegment(static_cast<uint64_t>(from));
  }
  TqrBaseBlockHeapEngine& bh = heap_->GetBlockHeap();
  uint32_t counter = 0;
  std::set<uint32_t> seen;
  while (block) {
    qrCheckTimeout();
    // A damaged link could lead back to a block already visited and keep the walk going forever.
    if (!seen.insert(block).second)
      throw EqrVariableRecordEngineException(qrErrCorruptFile, "The data block chain of %s loops at block %d",
                                             {access_->GetFileName(), block});
    PinnedBlock pin = heap_->ReadDataBlock(t, block, false);
    const uint8_t* image = pin.Image();
    uint16_t length = 0;
    // The block heap sees the image only: its damage reports get the file
    // and block here.
    auto step = [&]() -> const uint8_t* {
      try {
        return backwards ? bh.PriorSegment(image, segment, length) : bh.NextSegment(image, segment, length);
      } catch (const EqrBaseException& e) {
        throw EqrVariableRecordEngineException(e.ErrorCode, "%s [%s, block %d]",
                                               {e.GetErrorText(), access_->GetFileName(), block});
      }
    };
    for (const uint8_t* item = step(); item; item = step()) {
      // Besides the check for each block, the deadline is looked at on items 2, 1002, 2002 and so
      // on, counted across blocks.
      if (++counter % 1000 == 2) qrCheckTimeout();
      if (length < 2) Damaged(static_cast<int64_t>(qrHeapItemAddress(block, segment)));
      // Moved copies are passed over because their record is delivered through its forwarding
      // item. Each record is thus seen once, under its lasting RefNr.
      if (item[0] & kMoved) continue;
      Decode(t, item, length, decoded_.data());
      if (visit(static_cast<int64_t>(qrHeapItemAddress(block, segment)), decoded_.data())) return true;
    }
    // The link is read from the image while the block is still pinned; the pin ends with this turn
    // of the loop.
    block = qrGetLE32(image + (backwards ? kVariablePrior : kVariableNext));
    segment = backwards ? 0xFFFFFFFF : 0;
  }
  return false;
}

void TqrVariableRecordEngine::Step(TqrBaseTransaction* t, int64_t& refNr, int64_t from, uint8_t* buffer,
                                   bool backwards) {
  refNr = 0;
  // The visitor stops at the first record it gets, so this fetches one neighbour. At the end of
  // the table it is not called and refNr stays 0.
  Walk(t, from, backwards, [&](int64_t ref, const uint8_t* record) {
    refNr = ref;
    if (buffer) std::memcpy(buffer, record, recordLength_);
    return true;
  });
}

void TqrVariableRecordEngine::GetNextRecord(TqrBaseTransaction* t, int64_t& refNr, int64_t from, uint8_t* buffer) {
  Step(t, refNr, from, buffer, false);
}

void TqrVariableRecordEngine::GetPriorRecord(TqrBaseTransaction* t, int64_t& refNr, int64_t from, uint8_t* buffer) {
  Step(t, refNr, from, buffer, true);
}

// Records are always decoded: in pointing mode the variable receives the
// engine's decoding buffer.
void TqrVariableRecordEngine::Scan(TqrBaseTransaction* t, int64_t& refNr, uint8_t** record,
                                   TqrRecordCallback callback, void* userData, intptr_t context,
                                   TqrBaseFilterEngine* filter, bool backwards) {
  refNr = 0;
  const bool stopped = Walk(t, 0, backwards, [&](int64_t ref, const uint8_t* decoded) {
    // Set before the filter and the callback run, so on a stop it names the record that caused it.
    // If the walk runs out, the value left by the last record is cleared below.
    refNr = ref;
    if (!Passes(filter, decoded)) return false;
    const auto a = static_cast<uint64_t>(ref);
    return HandOver(const_cast<uint8_t*>(decoded), record, callback, userData, context, qrHeapItemSegment(a), qrHeapItemBlock(a)) == 1;
  });
  if (!stopped) refNr = 0;
}

void TqrVariableRecordEngine::ScanForward(TqrBaseTransaction* t, int64_t& refNr, uint8_t** record,
                                          TqrRecordCallback callback, void* userData, intptr_t context,
                                          TqrBaseFilterEngine* filter) {
  Scan(t, refNr, record, callback, userData, context, filter, false);
}

void TqrVariableRecordEngine::ScanBackward(TqrBaseTransaction* t, int64_t& refNr, uint8_t** record,
                                           TqrRecordCallback callback, void* userData, intptr_t context,
                                           TqrBaseFilterEngine* filter) {
  Scan(t, refNr, record, callback, userData, context, filter, true);
}

int32_t TqrVariableRecordEngine::GetRecordPosition(TqrBaseTransaction* t, TqrBaseFilterEngine* filter,
                                                   int64_t refNr, int32_t& position, bool backwards) {
  position = 0;
  // Position counts the passing records up to and including refNr. If records 1, 3 and 4 pass, the
  // third gets position 2 and result 0, while the second gives `qrErrNoCurrentRecord`. A RefNr the
  // walk does not meet gives `qrErrEndOfTable`.
  int32_t result = qrErrEndOfTable;
  Walk(t, 0, backwards, [&](int64_t ref, const uint8_t* record) {
    const bool passes = Passes(filter, record);
    if (passes) ++position;
    if (ref != refNr) return false;
    result = passes ? 0 : qrErrNoCurrentRecord;
    return true;
  });
  return result;
}

int32_t TqrVariableRecordEngine::GetRecordAtPosition(TqrBaseTransaction* t, int32_t position, int64_t& refNr,
                                                     TqrBaseFilterEngine* filter, bool backwards) {
  refNr = 0;
  int32_t count = 0;
  // Positions start at 1, and zero or less ends without a walk. A record the filter rejects is not
  // counted, because the test returns before the increment.
  const bool found = position > 0 && Walk(t, 0, backwards, [&](int64_t ref, const uint8_t* record) {
                       if (!Passes(filter, record) || ++count < position) return false;
                       refNr = ref;
                       return true;
                     });
  return found ? 0 : qrErrEndOfTable;
}

int32_t TqrVariableRecordEngine::ProcessRecord(TqrBaseTransaction* t, uint8_t** record, int64_t refNr,
                                               TqrRecordCallback callback, void* userData, intptr_t context,
                                               TqrBaseFilterEngine* filter) {
  QR_CHECK(!filter || filter->GetActive(), kVariableModule);
  // Throws when refNr names no record, so a return of 0 below can mean that the filter rejected
  // it.
  ReadRecord(t, decoded_.data(), refNr);
  if (!Passes(filter, decoded_.data())) return 0;
  const auto a = static_cast<uint64_t>(refNr);
  return Lend(decoded_.data(), record, callback, userData, context, qrHeapItemSegment(a), qrHeapItemBlock(a));
}

int32_t TqrVariableRecordEngine::ScanBlockImage(const uint8_t* image, uint32_t blockNumber, uint8_t** record,
                                                TqrRecordCallback callback, void* userData, intptr_t context) {
  // Blocks of another kind, or images carrying a different block number, are passed over with 0
  // instead of being reported.
  if (qrGetLE32(image) != qrHeapDataBlockSignature || qrGetLE32(image + 4) != blockNumber) return 0;
  TqrBaseBlockHeapEngine& bh = heap_->GetBlockHeap();
  int32_t r = 0;
  uint16_t length = 0;
  uint32_t segment = 0;
  // As in the chain walk: the block heap's reports get the file and block here.
  auto step = [&]() -> const uint8_t* {
    try {
      return bh.NextSegment(image, segment, length);
    } catch (const EqrBaseException& e) {
      throw EqrVariableRecordEngineException(e.ErrorCode, "%s [%s, block %d]",
                                             {e.GetErrorText(), access_->GetFileName(), blockNumber});
    }
  };
  for (const uint8_t* item = step(); item; item = step()) {
    // The opposite choice from Walk: forwarding items are skipped and moved copies delivered,
    // since a single image holds no way to follow a link. Over all data blocks each record still
    // turns up once.
    if (length < 2 || (item[0] & kForward)) continue;
    DecodePayload(item, length, decoded_.data());
    // Zeros stand in for segment and block, as a moved copy does not tell which RefNr its record
    // has.
    r = HandOver(decoded_.data(), record, callback, userData, context, 0, 0);
    if (r == 1) break;
  }
  return r;
}

// --- verification ---------------------------------------------------------------------------

std::vector<std::string> TqrVariableRecordEngine::VerifyWithCounts(TqrBaseTransaction* t, uint32_t* dataBlocks,
                                                                   uint32_t* managementBlocks) {
  // Gathers faults as text and goes on where it can, so one call may report several. The counts
  // and links found in the blocks are compared with the section at the end.
  std::vector<std::string> faults;
  auto fault = [&](std::string_view fmt, const FormatArgs& args) { faults.push_back(Format(fmt, args)); };
  uint32_t first, last;
  int32_t count;
  {
    qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, false);
    Section s{header->HeaderImage + sectionOffset_};
    first = s.First();
    last = s.Last();
    count = s.Count();
  }
  std::vector<uint32_t> blocks;
  std::set<uint32_t> seen;
  std::map<uint64_t, int> forwards;  // moved item -> forwarding items naming it
  std::set<uint64_t> movedItems;
  int32_t records = 0;
  uint32_t prior = 0;
  TqrBaseBlockHeapEngine& bh = heap_->GetBlockHeap();
  for (uint32_t block = first; block != 0;) {
    if (!seen.insert(block).second) {
      fault("the data block chain loops at block %d", {block});
      break;
    }
    PinnedBlock pin;
    try {
      pin = heap_->ReadDataBlock(t, block, false);
    } catch (const EqrBaseException& e) {
      faults.push_back(e.what());
      // The link to the next block cannot be read from a block that failed to load, so the chain
      // ends here and the later comparisons use what was seen so far.
      break;
    }
    const uint8_t* image = pin.Image();
    if (qrGetLE32(image + kVariablePrior) != prior) fault("data block %d does not point back at %d", {block, prior});
    blocks.push_back(block);
    try {
      uint16_t length = 0;
      for (uint32_t segment = 0; const uint8_t* item = bh.NextSegment(image, segment, length);) {
        const uint64_t a = qrHeapItemAddress(block, segment);
        if (length < 2) {
          fault("item %d is too short", {static_cast<int64_t>(a)});
          continue;
        }
        if (item[0] & kMoved) {
          movedItems.insert(a);
        } else {
          // Counted at the record's own address, whether it is stored there or forwarded, just as
          // InsertRecord and DeleteRecord count.
          ++records;
          if (item[0] & kForward) {
            if (length != kForwardLength)
              fault("forwarding item %d is %d bytes long", {static_cast<int64_t>(a), length});
            else
              ++forwards[ForwardOf(item, length, 0)];
          }
          // Decoding is itself the check, and the decoded bytes are not used. An exception ends
          // this block's items but not the chain, so the record total may then differ as well.
          Decode(t, item, length, decoded_.data());
        }
      }
    } catch (const EqrBaseException& e) {
      faults.push_back(Format("data block %d: %s", {block, std::string(e.what())}));
    }
    prior = block;
    block = qrGetLE32(image + kVariableNext);
  }
  // Here prior is the last block reached; for an empty table both numbers are 0.
  if (prior != last) fault("the section's last block is %d, the chain ends at %d", {last, prior});
  if (records != count) fault("the section counts %d records, the blocks hold %d", {count, records});
  // Each moved copy needs exactly one forwarding item: none means it cannot be reached, two would
  // mean that two records share it. The loop after this one finds the reverse, a forwarding item
  // whose target is not a moved copy.
  for (uint64_t a : movedItems)
    if (forwards[a] != 1) fault("moved item %d is named by %d forwarding items", {static_cast<int64_t>(a), forwards[a]});
  for (const auto& [a, n] : forwards)
    if (!movedItems.count(a)) fault("a forwarding item names %d, which is no moved item", {static_cast<int64_t>(a)});
  for (const std::string& f : heap_->Verify(t, blocks, managementBlocks)) faults.push_back(f);
  if (dataBlocks) *dataBlocks = static_cast<uint32_t>(blocks.size());
  return faults;
}

// --- tables kept in a heap -------------------------------------------------------------------

void qrUseRecordEngine(TqrBaseTableDescriptor& table, const std::string& engineName) {
  const ClassInfo* cls = TqrBaseSubEngine::FindEngineClass<TqrBaseRecordEngine>(engineName);
  TqrBaseRecordDescriptor* record = table.GetRecordDescriptor();
  // An engine of this class or derived from it needs a heap record descriptor, so any other kind
  // is replaced by a new one with its heap and block heap parts. A heap descriptor already there
  // is kept with its settings.
  if (cls && cls->InheritsFrom(TqrVariableRecordEngine::StaticClass()) &&
      !(record && record->Is<TqrHeapRecordDescriptor>())) {
    record = table.CreateRecordDescriptor(&TqrHeapRecordDescriptor::StaticClass());
    static_cast<TqrHeapRecordDescriptor*>(record)->CreateHeapDescriptor()->CreateBlockHeapDescriptor();
  }
  if (!record) record = table.CreateRecordDescriptor();
  record->SetRecordEngine(engineName);
}

bool qrUseRecordCompression(TqrBaseTableDescriptor& table, const std::string& engineName) {
  auto* record = dynamic_cast<TqrHeapRecordDescriptor*>(table.GetRecordDescriptor());
  // Only heap record descriptors can carry a compression setting, so for a table not yet switched
  // over by qrUseRecordEngine nothing is changed and the answer is false.
  if (!record) return false;
  TqrBaseRecordCompressionDescriptor* d = record->GetRecordCompressionDescriptor();
  if (!d) d = record->CreateRecordCompressionDescriptor();
  d->SetEngine(engineName);
  return true;
}

}  // namespace qr
