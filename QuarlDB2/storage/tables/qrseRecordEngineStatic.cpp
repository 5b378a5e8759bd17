/*
 * Stores records of one fixed length in equal slots of data blocks. A section of the file header
 * keeps the totals and the ends of two chains: a doubly linked one through the data blocks and a
 * single one through the blocks with free slots. Inside a block a bitmap marks the used slots, and
 * the free ones are chained through their own first bytes. Inserts take from the head of the free
 * chain and deletes give back to it, so section, bitmap and chains must change together. Create
 * sets the geometry and section offset the record operations rely on, and existing blocks are
 * fetched through ReadBlock, which checks them.
 */
#include "storage/tables/qrseRecordEngineStatic.h"
#include "dictionary/qrsdFilterEngineBase.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/thread_deadline.h"
#include "storage/block_access.h"
#include <algorithm>
#include <cstring>
#include <optional>

namespace qr {

namespace {

constexpr const char* kStaticModule = "qrseRecordEngineStatic";

// Data block fields.
constexpr uint32_t kStaticNext = 16;
constexpr uint32_t kStaticPrior = 20;
// The next block in the chain of blocks with free slots; 0 for the last of that chain and for a
// full block outside it.
constexpr uint32_t kNextFree = 24;
// The first free slot, 0 when the block is full. Slots count from 1, which leaves 0 to mean none.
constexpr uint32_t kFirstFree = 28;
constexpr uint32_t kUsed = 30;

// The deadline is checked at every block and whenever the slot counter, after
// moving on, is 2 modulo 1000.
void CountSlot(uint32_t& counter) {
  // The counter runs on across the blocks of a walk, so the first check comes at its second slot
  // and the next at slot 1002.
  if (++counter % 1000 == 2) qrCheckTimeout();
}

// The block number fills the upper 32 bits and the slot the lower ones: block 3, slot 5 gives
// 12884901893. Slots start at 1, so no record has reference 0, which stands for "none" in the
// navigation methods.
int64_t MakeRef(uint32_t block, uint32_t slot) { return static_cast<int64_t>((uint64_t{block} << 32) | slot); }

}  // namespace

// The 20-byte header section.
struct TqrStaticRecordEngine::Section {
  // Points straight into the header image: a setter changes the file header itself, so the header
  // must be open for writing, and stay open as long as the section is used.
  uint8_t* p;
  int32_t Count() const { return static_cast<int32_t>(qrGetLE32(p)); }
  uint32_t First() const { return qrGetLE32(p + 4); }
  uint32_t Last() const { return qrGetLE32(p + 8); }
  int32_t Free() const { return static_cast<int32_t>(qrGetLE32(p + 12)); }
  uint32_t FreeHead() const { return qrGetLE32(p + 16); }
  void SetCount(int32_t n) { qrPutLE32(p, static_cast<uint32_t>(n)); }
  void SetFirst(uint32_t n) { qrPutLE32(p + 4, n); }
  void SetLast(uint32_t n) { qrPutLE32(p + 8, n); }
  void SetFree(int32_t n) { qrPutLE32(p + 12, static_cast<uint32_t>(n)); }
  void SetFreeHead(uint32_t n) { qrPutLE32(p + 16, n); }
  // Invariant 3; the section is read from the file, so a break is damage.
  void CheckInvariant(const std::string& fileName) const {
    // Free slots without a block to find them in, or a chain head without a slot to give, would
    // mislead the next insert.
    if ((Free() == 0) != (FreeHead() == 0))
      throw EqrStaticRecordEngineException(qrErrCorruptHeader,
                                           "The record section of %s is damaged: %d free slots, free chain head %d",
                                           {fileName, Free(), FreeHead()});
  }
};

// --- geometry -------------------------------------------------------------------------------

TqrStaticRecordGeometry qrStaticRecordGeometry(uint32_t usableBlockSize, uint32_t recordLength) {
  TqrStaticRecordGeometry g;
  // A free slot holds the 4-byte number of the next free slot.
  const uint32_t length = std::max<uint32_t>(recordLength, 4);
  // A block needs room for its header, one bitmap byte and one record. Otherwise the geometry goes
  // back unfilled, which Create refuses, and the divisions below are not reached.
  if (usableBlockSize < length + 33) return g;
  // Each record costs its bytes plus one bitmap bit, so the space is counted in bits: 4064 bytes
  // after the header and records of 100 bytes give 32512 / 801 = 40 slots. Their bitmap takes 5
  // bytes, and 4059 / 40 leaves up to 101 bytes a slot.
  g.RecordsPerBlock = ((usableBlockSize - qrDataBlockHeaderSize) * 8) / (length * 8 + 1);
  g.BitmapBytes = (g.RecordsPerBlock + 7) / 8;
  uint32_t slot = (usableBlockSize - g.BitmapBytes - qrDataBlockHeaderSize) / g.RecordsPerBlock;
  // Rounds down to the largest multiple of a power of two that still holds
  // a record: clear low bits while the value stays at least the length.
  for (uint32_t k = 0; k < 32; ++k) {
    // With a length of 100, a slot of 110 becomes 108, then 104, and stops there because 96 would
    // be too short. The loop ends at the highest set bit at the latest, as 0 is below any length.
    const uint32_t cleared = slot & ~(1u << k);
    if (cleared < length) break;
    slot = cleared;
  }
  g.SlotSize = slot;
  // The slots are aligned to the end of the block; bytes left over by the rounding lie between the
  // bitmap and slot 1.
  g.FirstSlotOffset = usableBlockSize - g.SlotSize * g.RecordsPerBlock;
  QR_CHECK(g.FirstSlotOffset >= g.BitmapBytes + qrDataBlockHeaderSize, kStaticModule);
  return g;
}

// Finds the smallest size code from 0 to 4 whose blocks hold at least one record, or -1 when none
// does. The 4-byte minimum and the 33 must match qrStaticRecordGeometry, or a size chosen here
// could be refused in Create.
int32_t qrStaticRecordSizeCode(const TqrDataDictionary& dictionary, uint32_t recordLength) {
  const uint32_t need = std::max<uint32_t>(recordLength, 4) + 33;
  for (int32_t code = 0; code <= 4; ++code) {
    const int32_t usable = dictionary.GetUsableBlockSize(code);
    // The sign is tested before the cast, since a negative size would turn into a huge unsigned
    // one and pass.
    if (usable > 0 && static_cast<uint32_t>(usable) >= need) return code;
  }
  return -1;
}

// --- construction and checks -----------------------------------------------------------------

void TqrStaticRecordEngine::CheckDescriptor(TqrDictionaryItem& item) {
  // Raises the block size of the record's file where one record would not fit. The item must be a
  // record descriptor, as the cast is not checked; one without a dictionary or a table is passed
  // over.
  auto& descriptor = static_cast<TqrBaseRecordDescriptor&>(item);
  TqrDataDictionary* dictionary = descriptor.GetDictionary();
  auto* table = descriptor.FindParent<TqrBaseTableDescriptor>();
  if (!dictionary || !table) return;
  const int32_t code = qrStaticRecordSizeCode(*dictionary, qrTableRecordLength(*table));
  if (code < 0) throw EqrStaticRecordEngineException(qrErrRecordTooLarge);
  TqrFilesDescriptor* files = dictionary->GetFilesDescriptor();
  const int32_t n = descriptor.GetFileNumber();
  if (!files || n < 0 || n >= files->Count()) return;
  TqrFileDescriptor* file = files->GetFile(n);
  // The size only grows: the file may already ask for larger blocks, and those hold the record
  // too.
  if (file->GetBlockSize() < code) file->SetBlockSize(static_cast<uint8_t>(code));
}

// With a transaction the record section is made and cleared; without one the existing section is
// looked up. In both cases its offset is kept, and later calls add it to whatever header image
// they open.
void TqrStaticRecordEngine::Create(TqrBaseRecordDescriptor& descriptor, const TqrBlockAccessList& accesses,
                                   TqrBaseTransaction* transaction) {
  TqrBaseRecordEngine::Create(descriptor, accesses, transaction);
  geometry_ = qrStaticRecordGeometry(access_->GetUsableBlockSize(), recordLength_);
  // Refused before anything is written: no section, no block.
  if (geometry_.RecordsPerBlock == 0) throw EqrStaticRecordEngineException(qrErrRecordTooLarge);
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(transaction, transaction != nullptr);
  const std::string& name = descriptor.GetHeaderSection();
  if (transaction) {
    sectionOffset_ = header->GetSection(name, qrRecordSectionSize, true, false);
    // All zeros is the state of an empty table: no records, no blocks, no free slots. The first
    // insert then finds no free chain and allocates the first data block.
    std::memset(header->HeaderImage + sectionOffset_, 0, qrRecordSectionSize);
  } else {
    sectionOffset_ = header->GetSection(name, qrRecordSectionSize, false, true);
  }
}

// Fetches and pins a block, and checks its range, signature, own number and counts before a caller
// follows a link or slot number in it. Pass forWrite when the image will be changed. It throws on
// a bad block, so callers need no test for an empty pin.
PinnedBlock TqrStaticRecordEngine::ReadBlock(TqrBaseTransaction* t, uint32_t block, bool forWrite) {
  PinnedBlock pin = access_->GetBlockInRange(t, block, static_cast<int32_t>(GetBlockOwnerID()), forWrite);
  if (!pin)
    throw EqrStaticRecordEngineException(qrErrInvalidBlockNumber,
                                         "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                         {access_->GetFileName(), block});
  // A block carries its own number at offset 4, so a link that leads to the wrong place is noticed
  // even when it hits another data block.
  if (qrGetLE32(pin.Image()) != qrDataBlockSignature || qrGetLE32(pin.Image() + 4) != block)
    throw EqrStaticRecordEngineException(qrErrNotADataBlock,
                                         "Block just read from file is not a valid data block [%s, block %d]",
                                         {access_->GetFileName(), block});
  CheckBlockCounts(pin.Image(), block);
  return pin;
}

// Both counts may equal the slots per block but not pass it. The first free slot is used to
// compute an address and a bitmap bit, and the used count steers the scans, so a value out of
// range must stop here.
void TqrStaticRecordEngine::CheckBlockCounts(const uint8_t* image, uint32_t block) const {
  const uint32_t rpb = geometry_.RecordsPerBlock;
  if (qrGetLE16(image + kFirstFree) > rpb || qrGetLE16(image + kUsed) > rpb)
    throw EqrStaticRecordEngineException(qrErrCorruptFile, "Data block %d of %s holds counts out of range",
                                         {block, access_->GetFileName()});
}

// Splits a reference into the returned block and the slot, and checks both ranges, the block
// first. It does not look at whether the slot is in use: callers test that on the block's image,
// and Step does without it.
uint32_t TqrStaticRecordEngine::CheckRef(TqrBaseTransaction* t, int64_t refNr, uint32_t& slot) {
  const auto block = static_cast<uint32_t>(static_cast<uint64_t>(refNr) >> 32);
  slot = static_cast<uint32_t>(refNr);
  if (!access_->IsValidBlock(block, t))
    throw EqrStaticRecordEngineException(qrErrInvalidBlockNumber,
                                         "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
                                         {access_->GetFileName(), block});
  if (slot < 1 || slot > geometry_.RecordsPerBlock)
    throw EqrStaticRecordEngineException(qrErrInvalidRecordReference,
                                         "Number is not a valid QuarlDB record reference number [%s, ref %d]",
                                         {access_->GetFileName(), refNr});
  return block;
}

// Slot 1 is bit 0 of the first bitmap byte; slot 10 is bit 1 of the second. The slot must be in
// range, for nothing is checked here.
bool TqrStaticRecordEngine::Used(const uint8_t* image, uint32_t slot) const {
  return (image[qrDataBlockHeaderSize + (slot - 1) / 8] >> ((slot - 1) % 8) & 1) != 0;
}

void TqrStaticRecordEngine::RaiseDeleted(int64_t refNr) const {
  throw EqrStaticRecordEngineException(qrErrRecordDeleted,
                                       "Record has been deleted, cannot read/delete/update it [%s, ref %d]",
                                       {access_->GetFileName(), refNr});
}

// Gives the block where a walk starts, the last one when going backwards. It answers 0 for a table
// without blocks, which makes Walk end at once; 0 with a record count above zero is damage, not an
// empty table.
uint32_t TqrStaticRecordEngine::EndBlock(TqrBaseTransaction* t, bool backwards) {
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, false);
  Section s{header->HeaderImage + sectionOffset_};
  const uint32_t block = backwards ? s.Last() : s.First();
  if (block == 0 && s.Count() != 0)
    throw EqrStaticRecordEngineException(qrErrCorruptHeader,
                                         "The record section of %s is damaged: %d records, no block",
                                         {access_->GetFileName(), s.Count()});
  return block;
}

uint32_t TqrStaticRecordEngine::NextBlock(const uint8_t* image, bool backwards) {
  return qrGetLE32(image + (backwards ? kStaticPrior : kStaticNext));
}

void TqrStaticRecordEngine::CountStep(uint32_t& steps, uint32_t block) const {
  // Each block is visited once per walk: more steps than the file has
  // blocks means the links of a damaged file form a cycle.
  const uint32_t limit = std::max(access_->File->CommittedBlockCount, access_->File->TransactionBlockCount);
  if (++steps > limit)
    throw EqrStaticRecordEngineException(qrErrCorruptFile, "The data block chain of %s loops at block %d",
                                         {access_->GetFileName(), block});
}

// --- changes --------------------------------------------------------------------------------

uint32_t TqrStaticRecordEngine::NewDataBlock(TqrBaseTransaction* t, TqrBaseFileHeaderAccess& header,
                                             Section& section) {
  // Appends an allocated block to the data chain and makes it the whole free chain. Both callers
  // come here only when the free chain head is 0, so overwriting the head loses no block, and the
  // new block's next-free link rightly stays 0.
  TqrReleaseToken token;
  uint8_t* image = header.AllocateBlock(t, static_cast<int32_t>(GetBlockOwnerID()), token);
  PinnedBlock pin(image, token);
  // The first 16 bytes come from the allocation and are kept, apart from the signature; the
  // block's number is among them.
  const uint32_t block = qrGetLE32(image + 4);
  // A new block's image is clean already; a reused one may hold old bytes.
  if (!header.LastAllocatedZeroed) std::memset(image + 16, 0, access_->GetUsableBlockSize() - 16);
  qrPutLE32(image, qrDataBlockSignature);
  const uint32_t last = section.Last();
  qrPutLE32(image + kStaticPrior, last);
  if (last) {
    PinnedBlock previous = ReadBlock(t, last, true);
    // The last block must end the chain. Overwriting a link that leads on would cut off the blocks
    // behind it.
    if (qrGetLE32(previous.Image() + kStaticNext) != 0)
      throw EqrStaticRecordEngineException(qrErrCorruptFile, "The last data block %d of %s has a next block",
                                           {last, access_->GetFileName()});
    qrPutLE32(previous.Image() + kStaticNext, block);
  } else {
    if (section.First() != 0)
      throw EqrStaticRecordEngineException(qrErrCorruptHeader,
                                           "The record section of %s is damaged: a first block, no last one",
                                           {access_->GetFileName()});
    section.SetFirst(block);
  }
  section.SetLast(block);
  section.SetFreeHead(block);
  qrPutLE16(image + kFirstFree, 1);
  const uint32_t rpb = geometry_.RecordsPerBlock;
  // Links the slots in ascending order, so a fresh block fills from slot 1 upwards. With 40 slots,
  // slot 1 holds 2, slot 39 holds 40, and slot 40 holds 0 as the end.
  for (uint32_t i = 1; i < rpb; ++i) qrPutLE32(SlotOf(image, i), i + 1);
  qrPutLE32(SlotOf(image, rpb), 0);
  section.SetFree(section.Free() + static_cast<int32_t>(rpb));
  return block;
}

// Moves the block's first free slot from the free chain into use. The block must be the head of
// the section's free chain and both images must be open for writing, because a block that becomes
// full is unlinked by moving that head on.
void TqrStaticRecordEngine::PlaceRecord(Section& s, uint32_t block, uint8_t* image, int64_t& refNr,
                                        const uint8_t* record) {
  const uint32_t slot = qrGetLE16(image + kFirstFree);
  // ReadBlock has already bounded the slot. A block in the free chain with no free slot, or a free
  // slot whose bit is set, would otherwise cost a stored record.
  if (slot == 0 || Used(image, slot))
    throw EqrStaticRecordEngineException(qrErrCorruptFile, "Free chain of data block %d of %s is broken",
                                         {block, access_->GetFileName()});
  uint8_t* place = SlotOf(image, slot);
  // The link to the next free slot lies in the slot's first 4 bytes, so it has to be read before
  // the record is copied over it.
  const uint32_t nextFree = qrGetLE32(place);
  if (nextFree > geometry_.RecordsPerBlock)
    throw EqrStaticRecordEngineException(qrErrCorruptFile, "Free chain of data block %d of %s is broken",
                                         {block, access_->GetFileName()});
  qrPutLE16(image + kFirstFree, static_cast<uint16_t>(nextFree));
  // That was the block's last free slot, so the block leaves the free chain. Its own link is
  // cleared because DeleteRecord expects 0 in a full block before it chains it again.
  if (nextFree == 0) {
    s.SetFreeHead(qrGetLE32(image + kNextFree));
    qrPutLE32(image + kNextFree, 0);
  }
  std::memcpy(place, record, recordLength_);
  image[qrDataBlockHeaderSize + (slot - 1) / 8] |= uint8_t(1u << ((slot - 1) % 8));
  qrPutLE16(image + kUsed, static_cast<uint16_t>(qrGetLE16(image + kUsed) + 1));
  s.SetCount(s.Count() + 1);
  s.SetFree(s.Free() - 1);
  s.CheckInvariant(access_->GetFileName());
  // Set last, so that the caller's reference is still 0 when a check above throws.
  refNr = MakeRef(block, slot);
}

// Fills slots left by deletes before it grows the file: a new block is allocated only when no
// block in the free chain is left. Records therefore do not lie in the order of their insertion
// once some have been deleted.
void TqrStaticRecordEngine::InsertRecord(TqrBaseTransaction* t, int64_t& refNr, const uint8_t* record) {
  refNr = 0;
  TqrKeptHeaderAccess::Scope header = keptHeader_.Open(*access_, t, true);
  Section s{header->HeaderImage + sectionOffset_};
  uint32_t block = s.FreeHead();
  if (block == 0) block = NewDataBlock(t, *header, s);
  PinnedBlock pin = ReadBlock(t, block, true);
  PlaceRecord(s, block, pin.Image(), refNr, record);
}

// The images a run holds are the transaction level's own versions, valid
// for writing while that level is the innermost and nothing was undone:
// the stamps below tell when to fetch them again.  A commit that keeps the
// transaction going (one the cache forces) leaves pinned versions with the
// transaction, so it needs no stamp; the counters already stand in the
// header image it writes.
struct TqrStaticRecordEngine::AppendHold final : TqrRecordAppendHold {
  // Holds the header and the current data block open between the calls of one append run, so that
  // a run does not fetch both again for each record.
  std::optional<TqrKeptHeaderAccess::Scope> Header;
  PinnedBlock Block;
  uint32_t BlockNumber = 0;
  const TqrBaseTransaction* Transaction = nullptr;
  uint64_t TransactionNumber = 0;
  uint64_t LevelEpoch = 0;
  uint64_t UndoEpoch = 0;
  // The engine's count of EmptyRecords calls when the images were taken. Emptying frees the very
  // block a run may hold, and the transaction's own stamps need not show it.
  uint64_t BlocksFreed = 0;
  // The blocks the run filled and left, for the cache to write early.
  TqrFinishedRun Filled;

  // Everything must match before the held images may be written. An empty Header means nothing is
  // held, which is why Drop can leave the stamps as they are.
  bool Current(const TqrBaseTransaction* t, uint64_t blocksFreed) const {
    return Header && Transaction == t && TransactionNumber == t->TransactionNumber && LevelEpoch == t->LevelEpoch &&
           UndoEpoch == t->UndoEpoch && BlocksFreed == blocksFreed;
  }
  // The data block is let go before the header; the run can then be started again by the next
  // AppendRecord.
  void Drop() {
    Block = PinnedBlock();
    BlockNumber = 0;
    Filled.Clear();
    Header.reset();
  }
  ~AppendHold() override { Drop(); }
};

std::unique_ptr<TqrRecordAppendHold> TqrStaticRecordEngine::NewAppendHold() {
  return std::make_unique<AppendHold>();
}

// Does what InsertRecord does, with the header and block taken from the hold where they are still
// current. Changes reach the same images in the same way, so the section and chains are complete
// after every record and not just at the end of the run.
void TqrStaticRecordEngine::AppendRecord(TqrBaseTransaction* t, TqrRecordAppendHold& hold, int64_t& refNr,
                                         const uint8_t* record) {
  refNr = 0;
  QR_CHECK(t != nullptr, kStaticModule);
  auto& h = static_cast<AppendHold&>(hold);
  try {
    // A hold that is new, dropped or out of date is filled afresh here; the stamps are taken
    // together with the header they vouch for.
    if (!h.Current(t, blocksFreed_)) {
      h.Drop();
      h.Header.emplace(keptHeader_.Open(*access_, t, true));
      h.Transaction = t;
      h.TransactionNumber = t->TransactionNumber;
      h.LevelEpoch = t->LevelEpoch;
      h.UndoEpoch = t->UndoEpoch;
      h.BlocksFreed = blocksFreed_;
    }
    TqrBaseFileHeaderAccess& header = **h.Header;
    Section s{header.HeaderImage + sectionOffset_};
    uint32_t block = s.FreeHead();
    // A new block may reuse the number of one the run held: it is fetched
    // again like any other block.
    const bool fresh = block == 0;
    if (fresh) {
      // Read before NewDataBlock makes its own block the last one. No free chain means that all
      // blocks are full, so the last one is finished; 0 means this is the table's first block.
      const uint32_t filled = s.Last();
      block = NewDataBlock(t, header, s);
      if (filled != 0) h.Filled.Note(*access_, t, filled);
    }
    // While the free chain head stays the same, the pinned image is used again. The head moves on
    // when PlaceRecord fills the block.
    if (fresh || block != h.BlockNumber) {
      // The old pin is given up before the next block is fetched, so Block never keeps two at a
      // time.
      h.Block = PinnedBlock();
      h.BlockNumber = 0;
      h.Block = ReadBlock(t, block, true);
      h.BlockNumber = block;
    }
    PlaceRecord(s, block, h.Block.Image(), refNr, record);
  } catch (...) {
    // The caller rolls back or goes on record by record: nothing is kept.
    h.Drop();
    throw;
  }
}

// Returns a slot to its block's free chain, and the block to the section's chain if it was full.
// The block itself stays in the data chain even when its last record goes, which is why walks must
// cope with blocks that hold none.
void TqrStaticRecordEngine::DeleteRecord(TqrBaseTransaction* t, int64_t refNr) {
  uint32_t slot;
  const uint32_t block = CheckRef(t, refNr, slot);
  TqrKeptHeaderAccess::Scope header = keptHeader_.Open(*access_, t, true);
  Section s{header->HeaderImage + sectionOffset_};
  PinnedBlock pin = ReadBlock(t, block, true);
  uint8_t* image = pin.Image();
  // Checked before the first change, so deleting a record twice raises an error and does not chain
  // the slot twice.
  if (!Used(image, slot)) RaiseDeleted(refNr);
  const uint16_t firstFree = qrGetLE16(image + kFirstFree);
  if (firstFree == 0) {
    // The block was full and outside the free chain: it joins at the head.
    if (qrGetLE32(image + kNextFree) != 0)
      throw EqrStaticRecordEngineException(qrErrCorruptFile, "Free chain of data block %d of %s is broken",
                                           {block, access_->GetFileName()});
    qrPutLE32(image + kNextFree, s.FreeHead());
    s.SetFreeHead(block);
  }
  // The link overwrites the first 4 bytes of the old record. The slot becomes the first free one,
  // so it is the next to be filled: with 7 as first free slot, deleting slot 3 stores 7 in slot 3
  // and makes 3 the first.
  qrPutLE32(SlotOf(image, slot), firstFree);
  qrPutLE16(image + kFirstFree, static_cast<uint16_t>(slot));
  qrPutLE16(image + kUsed, static_cast<uint16_t>(qrGetLE16(image + kUsed) - 1));
  image[qrDataBlockHeaderSize + (slot - 1) / 8] &= uint8_t(~(1u << ((slot - 1) % 8)));
  s.SetFree(s.Free() + 1);
  s.SetCount(s.Count() - 1);
  s.CheckInvariant(access_->GetFileName());
}

// Copies the record out of its slot. A null buffer is allowed and makes the call a test that the
// record exists.
void TqrStaticRecordEngine::ReadRecord(TqrBaseTransaction* t, uint8_t* buffer, int64_t refNr) {
  uint32_t slot = static_cast<uint32_t>(refNr);
  uint32_t block = static_cast<uint32_t>(static_cast<uint64_t>(refNr) >> 32);
  // A slot in range leaves the block number to ReadBlock's check (the same
  // error CheckRef gives); anything else gets CheckRef's errors in its order.
  if (slot < 1 || slot > geometry_.RecordsPerBlock) block = CheckRef(t, refNr, slot);
  PinnedBlock pin = ReadBlock(t, block, false);
  if (!Used(pin.Image(), slot)) RaiseDeleted(refNr);
  if (buffer) std::memcpy(buffer, SlotOf(pin.Image(), slot), recordLength_);
}

void TqrStaticRecordEngine::ReadRecordHinted(TqrBaseTransaction* t, uint8_t* buffer, int64_t refNr,
                                             TqrRecordReadHint& hint) {
  // A record is served from the block copy in the hint while HintCurrent accepts it; otherwise the
  // block is read as usual and may be copied for the reads to follow. The errors are those of
  // ReadRecord, which also takes over every reference whose block is 0 or whose slot is out of
  // range.
  const uint32_t slot = static_cast<uint32_t>(refNr);
  const uint32_t block = static_cast<uint32_t>(static_cast<uint64_t>(refNr) >> 32);
  if (block == 0 || slot < 1 || slot > geometry_.RecordsPerBlock) {
    hint.Clear();
    ReadRecord(t, buffer, refNr);
    return;
  }
  TqrBaseFile* file = access_->File;
  TqrBufferManager* bm = file->BufferManager;
  // Both counters are taken before the block is read, so the values handed on with the copy
  // describe a state no later than its image.
  const uint64_t commits = bm ? bm->CommitCount() : 0;
  const uint64_t changes = bm ? bm->ChangeCount() : 0;
  if (HintCurrent(t, hint, block, commits, changes)) {
    // A failed folder refuses reads from the copy as from the cache.
    if (bm) bm->CheckFolder(file);
    const uint8_t* image = hint.Image.data();
    if (!Used(image, slot)) RaiseDeleted(refNr);
    // Slot 1 starts at FirstSlotOffset: with slots of 100 bytes, slot 3 lies 200 bytes behind it.
    if (buffer) std::memcpy(buffer, image + geometry_.FirstSlotOffset + (slot - 1) * geometry_.SlotSize, recordLength_);
    return;
  }
  // Worked out before the hint is cleared, since it depends on what the previous read left there.
  // A single read of a block is not worth copying the whole block for.
  const bool again = hint.InOrder || (hint.Engine == AsHintOwner() && hint.LastBlock == block);
  hint.Clear();
  PinnedBlock pin = ReadBlock(t, block, false);
  if (!Used(pin.Image(), slot)) RaiseDeleted(refNr);
  if (buffer) std::memcpy(buffer, SlotOf(pin.Image(), slot), recordLength_);
  hint.Engine = AsHintOwner();
  hint.LastBlock = block;
  // A walk in record order reads on in this block; otherwise the second
  // read running in it says the rest of the run will.
  if (again) TakeHintCopy(t, pin.Image(), block, commits, changes, hint);
  // A walk in record order goes on to the next block (the records' blocks
  // mostly follow one another): its memory is asked for a few lines per
  // record while this one's records are read (record_hint_steps.h).
  if (hint.InOrder && hint.Block == block) {
    // The record and the copy have been taken by now, so this block need not stay pinned while the
    // next one is looked up.
    pin.Release();
    hint.Ahead = reinterpret_cast<uintptr_t>(access_->PrefetchAddress(t, block + 1, hint.AheadLeft));
  }
}

// Overwrites a record in place. The length is fixed, so neither counts nor chains change and the
// header is not opened; the reference stays valid.
void TqrStaticRecordEngine::UpdateRecord(TqrBaseTransaction* t, const uint8_t* record, int64_t refNr,
                                         uint8_t* oldBuffer) {
  uint32_t slot;
  const uint32_t block = CheckRef(t, refNr, slot);
  PinnedBlock pin = ReadBlock(t, block, true);
  if (!Used(pin.Image(), slot)) RaiseDeleted(refNr);
  uint8_t* place = SlotOf(pin.Image(), slot);
  // The old content must be saved before the slot is overwritten. A null oldBuffer means the
  // caller does not want it.
  if (oldBuffer) std::memcpy(oldBuffer, place, recordLength_);
  // Unlike memcpy, memmove allows the new record to overlap the slot it goes to.
  std::memmove(place, record, recordLength_);
}

int32_t TqrStaticRecordEngine::GetRecordCount(TqrBaseTransaction* t) {
  // The number comes from the section's running count, so no data block is visited for it.
  return CountRecords(t, [&] {
    qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, false);
    return Section{header->HeaderImage + sectionOffset_}.Count();
  });
}

// Visits the blocks of the data chain from the given one on, each pinned just for its visit. A
// visitor returns true to stop, and Walk then returns true; false means the chain ran out, as it
// does at once for block 0.
template <class Visit>
bool TqrStaticRecordEngine::Walk(TqrBaseTransaction* t, uint32_t block, bool backwards, bool forWrite,
                                 bool checkDeadline, Visit&& visit) {
  uint32_t steps = 0;
  while (block) {
    CountStep(steps, block);
    if (checkDeadline) qrCheckTimeout();
    PinnedBlock pin = ReadBlock(t, block, forWrite);
    if (visit(block, pin.Image())) return true;
    // The link is read from the same image after the visit. A visitor may change records, but must
    // not free the block or touch its links.
    block = NextBlock(pin.Image(), backwards);
  }
  return false;
}

// Calls the function on every used slot with the record open for change in place. A result other
// than 0 is thrown as an error code; records handled before it keep their changes until the caller
// rolls back.
void TqrStaticRecordEngine::UpdateAllRecords(TqrBaseTransaction* t, TqrRecordFunction function, void* userData) {
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, true);
  Walk(t, Section{header->HeaderImage + sectionOffset_}.First(), false, true, false, [&](uint32_t, uint8_t* image) {
    for (uint32_t slot = 1; slot <= geometry_.RecordsPerBlock; ++slot) {
      if (!Used(image, slot)) continue;
      if (int32_t r = function(userData, SlotOf(image, slot))) throw EqrStaticRecordEngineException(r);
    }
    return false;
  });
}

// Like UpdateAllRecords, but the function also gets each record's reference, the deadline is
// checked at each block, and a result other than 0 ends the walk and is returned instead of
// thrown. 0 means every record was handled.
int32_t TqrStaticRecordEngine::RewriteAllRecords(TqrBaseTransaction* t, TqrRecordRewrite function, void* userData) {
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, false);
  const uint32_t first = Section{header->HeaderImage + sectionOffset_}.First();
  // Just the first block's number is needed, so the header is not kept open while the function
  // runs.
  header.reset();
  int32_t result = 0;
  Walk(t, first, false, true, true, [&](uint32_t block, uint8_t* image) {
    for (uint32_t slot = 1; slot <= geometry_.RecordsPerBlock; ++slot) {
      if (!Used(image, slot)) continue;
      if ((result = function(userData, MakeRef(block, slot), SlotOf(image, slot))) != 0) return true;
    }
    return false;
  });
  return result;
}

void TqrStaticRecordEngine::EmptyRecords(TqrBaseTransaction* t) {
  // Raised before anything is freed, so that an append run drops its held block even if the loop
  // below is left by an exception.
  ++blocksFreed_;
  TqrKeptHeaderAccess::Scope header = keptHeader_.Open(*access_, t, true);
  Section s{header->HeaderImage + sectionOffset_};
  uint32_t block = s.First();
  uint32_t steps = 0;
  while (block) {
    CountStep(steps, block);
    // Checked at the first block and then at every 256th after it: 1, 257, 513.
    if (steps % 256 == 1) qrCheckTimeout();
    PinnedBlock pin = ReadBlock(t, block, true);
    // The link has to be read before the block is given back, because its content may not be
    // relied on afterwards. Walk reads it after the visit, so it cannot be used here.
    const uint32_t next = NextBlock(pin.Image(), false);
    header->FreeBlock(t, pin.Image());
    block = next;
  }
  // A new table's section: no records, no blocks, no free slots.
  std::memset(s.p, 0, qrRecordSectionSize);
}

bool TqrStaticRecordEngine::InOneBlockAtMost(TqrBaseTransaction* t) {
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, false);
  Section s{header->HeaderImage + sectionOffset_};
  // Both are 0 in a table without blocks and equal when there is a single one, so this also holds
  // for an empty table.
  return s.First() == s.Last();
}

// --- navigation -----------------------------------------------------------------------------

void TqrStaticRecordEngine::Step(TqrBaseTransaction* t, int64_t& refNr, int64_t from, uint8_t* buffer,
                                 bool backwards) {
  // Finds the nearest used slot before or after a reference, or the first or last record when from
  // is 0. The record at from need not exist any more, so a caller can delete a record and still
  // step on from its reference.
  const uint32_t rpb = geometry_.RecordsPerBlock;
  uint32_t block, slot;
  if (from == 0) {
    block = EndBlock(t, backwards);
    slot = backwards ? rpb : 1;
  } else {
    block = CheckRef(t, from, slot);
    // This may give 0 or one more than the slots of a block. The loop below then finds nothing in
    // this block, and the next one is entered at its near end.
    slot = backwards ? slot - 1 : slot + 1;
  }
  // Cleared after from has been checked; it stays 0 when there is no further record, which callers
  // take as the end.
  refNr = 0;
  Walk(t, block, backwards, false, false, [&](uint32_t b, uint8_t* image) {
    // A block emptied by deletes is passed without looking at its slots.
    if (qrGetLE16(image + kUsed) != 0) {
      for (; slot >= 1 && slot <= rpb; backwards ? --slot : ++slot) {
        if (!Used(image, slot)) continue;
        refNr = MakeRef(b, slot);
        if (buffer) std::memcpy(buffer, SlotOf(image, slot), recordLength_);
        return true;
      }
    }
    // From the second block on, the search starts at the block's end that lies nearest.
    slot = backwards ? rpb : 1;
    return false;
  });
}

void TqrStaticRecordEngine::GetNextRecord(TqrBaseTransaction* t, int64_t& refNr, int64_t from, uint8_t* buffer) {
  Step(t, refNr, from, buffer, false);
}

void TqrStaticRecordEngine::GetPriorRecord(TqrBaseTransaction* t, int64_t& refNr, int64_t from, uint8_t* buffer) {
  Step(t, refNr, from, buffer, true);
}

// Hands the records that pass the filter to the callback, block by block in chain order, until it
// answers 1. The reference is then that of the record it stopped at; after a scan to the end it is
// 0.
void TqrStaticRecordEngine::Scan(TqrBaseTransaction* t, int64_t& refNr, uint8_t** record,
                                 TqrRecordCallback callback, void* userData, intptr_t context,
                                 TqrBaseFilterEngine* filter, bool backwards) {
  refNr = 0;
  const uint32_t rpb = geometry_.RecordsPerBlock;
  uint32_t counter = 0;
  const bool stopped = Walk(t, EndBlock(t, backwards), backwards, false, true, [&](uint32_t block, uint8_t* image) {
    const uint32_t used = qrGetLE16(image + kUsed);
    uint32_t seen = 0;
    // The used count ends the block early: with 3 records in slots 1 to 3 of 40, three slots are
    // looked at going forward. Records that fail the filter count as seen as well.
    for (uint32_t slot = backwards ? rpb : 1; seen < used && slot >= 1 && slot <= rpb;
         backwards ? --slot : ++slot) {
      CountSlot(counter);
      if (!Used(image, slot)) continue;
      ++seen;
      uint8_t* place = SlotOf(image, slot);
      // Set before the callback runs, so a callback that can see the caller's reference finds the
      // current record there.
      refNr = MakeRef(block, slot);
      if (!Passes(filter, place)) continue;
      if (HandOver(place, record, callback, userData, context, slot, block) == 1) return true;
    }
    return false;
  });
  if (!stopped) refNr = 0;
}

void TqrStaticRecordEngine::ScanForward(TqrBaseTransaction* t, int64_t& refNr, uint8_t** record,
                                        TqrRecordCallback callback, void* userData, intptr_t context,
                                        TqrBaseFilterEngine* filter) {
  Scan(t, refNr, record, callback, userData, context, filter, false);
}

void TqrStaticRecordEngine::ScanBackward(TqrBaseTransaction* t, int64_t& refNr, uint8_t** record,
                                         TqrRecordCallback callback, void* userData, intptr_t context,
                                         TqrBaseFilterEngine* filter) {
  Scan(t, refNr, record, callback, userData, context, filter, true);
}

// Counts the passing records from the chain's start, or its end when backwards, up to and
// including the given one, so positions start at 1. A record that is deleted or fails the filter
// gives qrErrNoCurrentRecord; a block not met on the walk gives qrErrEndOfTable with position 0.
int32_t TqrStaticRecordEngine::GetRecordPosition(TqrBaseTransaction* t, TqrBaseFilterEngine* filter, int64_t refNr,
                                                 int32_t& position, bool backwards) {
  position = 0;
  // An inactive filter is treated as none, which also allows whole blocks to be counted at once.
  if (filter && !filter->GetActive()) filter = nullptr;
  uint32_t targetSlot;
  const uint32_t target = CheckRef(t, refNr, targetSlot);
  const uint32_t rpb = geometry_.RecordsPerBlock;
  uint32_t counter = 0;
  int32_t result = qrErrEndOfTable;
  Walk(t, EndBlock(t, backwards), backwards, false, true, [&](uint32_t block, uint8_t* image) {
    // Without a filter the used count is enough for a block before the target. If two such blocks
    // hold 40 and 38 records and the target is the fifth used slot of the third, the position is
    // 83.
    if (block != target && !filter) {
      position += qrGetLE16(image + kUsed);
      return false;
    }
    for (uint32_t slot = backwards ? rpb : 1; slot >= 1 && slot <= rpb; backwards ? --slot : ++slot) {
      CountSlot(counter);
      const bool passing = Used(image, slot) && Passes(filter, SlotOf(image, slot));
      if (passing) ++position;
      if (block == target && slot == targetSlot) {
        result = passing ? 0 : qrErrNoCurrentRecord;
        return true;
      }
    }
    return false;
  });
  if (result == qrErrEndOfTable) position = 0;
  return result;
}

// The reverse of GetRecordPosition with the same order and filter rules. Positions below 1 and
// beyond the last passing record give qrErrEndOfTable and leave the reference 0.
int32_t TqrStaticRecordEngine::GetRecordAtPosition(TqrBaseTransaction* t, int32_t position, int64_t& refNr,
                                                   TqrBaseFilterEngine* filter, bool backwards) {
  refNr = 0;
  if (position <= 0) return qrErrEndOfTable;
  if (filter && !filter->GetActive()) filter = nullptr;
  const uint32_t rpb = geometry_.RecordsPerBlock;
  auto remaining = static_cast<uint32_t>(position);
  uint32_t counter = 0;
  const bool found = Walk(t, EndBlock(t, backwards), backwards, false, true, [&](uint32_t block, uint8_t* image) {
    const uint32_t used = qrGetLE16(image + kUsed);
    // A block is skipped only if it holds fewer records than are still to go; with equal numbers
    // the wanted one is its last. Position 83 over blocks of 40 and 38 leaves 43, then 5, and the
    // fifth used slot of the third block is taken.
    if (!filter && used < remaining) {
      remaining -= used;
      return false;
    }
    for (uint32_t slot = backwards ? rpb : 1; slot >= 1 && slot <= rpb; backwards ? --slot : ++slot) {
      CountSlot(counter);
      if (!Used(image, slot) || !Passes(filter, SlotOf(image, slot))) continue;
      if (--remaining == 0) {
        refNr = MakeRef(block, slot);
        return true;
      }
    }
    return false;
  });
  return found ? 0 : qrErrEndOfTable;
}

// Scans one block image supplied by the caller, without a transaction, a pin or a filter. An image
// that is not the data block of the given number is passed over with 0. The result is the
// callback's last answer, and 1 ends the scan.
int32_t TqrStaticRecordEngine::ScanBlockImage(const uint8_t* image, uint32_t blockNumber, uint8_t** record,
                                              TqrRecordCallback callback, void* userData, intptr_t context) {
  if (qrGetLE32(image) != qrDataBlockSignature || qrGetLE32(image + 4) != blockNumber) return 0;
  const uint32_t rpb = geometry_.RecordsPerBlock;
  // The image did not pass through ReadBlock, so its count has not been checked and is limited
  // here.
  const uint32_t used = std::min<uint32_t>(qrGetLE16(image + kUsed), rpb);
  int32_t r = 0;
  uint32_t seen = 0;
  for (uint32_t slot = 1; seen < used && slot <= rpb; ++slot) {
    if (!Used(image, slot)) continue;
    ++seen;
    // The caller's image: the callback may read it, never change it.
    r = HandOver(SlotOf(const_cast<uint8_t*>(image), slot), record, callback, userData, context, 0, 0);
    if (r == 1) break;
  }
  return r;
}

// Gives a single record to the callback and returns its answer. A record that fails the filter
// gives 0 without a call, which the caller cannot tell from a callback that answered 0. A filter
// passed in must be active.
int32_t TqrStaticRecordEngine::ProcessRecord(TqrBaseTransaction* t, uint8_t** record, int64_t refNr,
                                             TqrRecordCallback callback, void* userData, intptr_t context,
                                             TqrBaseFilterEngine* filter) {
  QR_CHECK(!filter || filter->GetActive(), kStaticModule);
  uint32_t slot;
  const uint32_t block = CheckRef(t, refNr, slot);
  PinnedBlock pin = ReadBlock(t, block, false);
  if (!Used(pin.Image(), slot)) RaiseDeleted(refNr);
  uint8_t* place = SlotOf(pin.Image(), slot);
  if (!Passes(filter, place)) return 0;
  return Lend(place, record, callback, userData, context, slot, block);
}

// --- verification ---------------------------------------------------------------------------

std::vector<std::string> TqrStaticRecordEngine::Verify(TqrBaseTransaction* t, uint32_t* dataBlocks) {
  // Compares both chains, the bitmaps and the section's totals, and gathers the faults as text
  // instead of throwing at the first. A chain that cannot be followed is left at the break, so the
  // totals after it may be reported as wrong too.
  std::vector<std::string> faults;
  auto fault = [&](std::string_view fmt, const FormatArgs& args) { faults.push_back(Format(fmt, args)); };
  qrOwned<TqrBaseFileHeaderAccess> header = access_->OpenHeader(t, false);
  Section s{header->HeaderImage + sectionOffset_};
  const uint32_t rpb = geometry_.RecordsPerBlock;
  const uint32_t limit = header->GetBlockCount();
  int64_t records = 0, freeSlots = 0;
  uint32_t blocks = 0, prior = 0, withFree = 0;
  // Remembers the blocks met, which both stops a cycle and lets the free chain be checked against
  // the data chain below.
  std::vector<bool> inChain(limit, false);
  for (uint32_t block = s.First(); block; ++blocks) {
    if (block >= limit || inChain[block]) {
      fault("data chain: block %d out of range or seen twice", {block});
      break;
    }
    inChain[block] = true;
    PinnedBlock pin;
    try {
      // ReadBlock's exception becomes a fault in the list; without the block's image its links
      // cannot be followed, so the walk ends there.
      pin = ReadBlock(t, block, false);
    } catch (const EqrBaseException& e) {
      fault("data block %d: %s", {block, e.ErrorMsg});
      break;
    }
    const uint8_t* image = pin.Image();
    if (qrGetLE32(image + kStaticPrior) != prior)
      fault("data block %d: previous link %d, expected %d", {block, qrGetLE32(image + kStaticPrior), prior});
    // The bitmap is taken as the measure, and the block's used count, its slot chain and the
    // section's totals are all held against it.
    uint32_t bits = 0;
    for (uint32_t slot = 1; slot <= rpb; ++slot) bits += Used(image, slot) ? 1 : 0;
    const uint32_t used = qrGetLE16(image + kUsed);
    if (bits != used) fault("data block %d: used count %d, bitmap %d", {block, used, bits});
    // The slot chain: distinct free slots, exactly the clear bits.
    std::vector<bool> seen(rpb + 1, false);
    uint32_t free = 0;
    for (uint32_t slot = qrGetLE16(image + kFirstFree); slot; ++free) {
      if (slot > rpb || seen[slot] || Used(image, slot)) {
        fault("data block %d: free slot chain broken at slot %d", {block, slot});
        break;
      }
      seen[slot] = true;
      slot = qrGetLE32(SlotOf(const_cast<uint8_t*>(image), slot));
    }
    // Every clear bit must be reached by the chain: 37 used of 40 slots call for 3 chained ones. A
    // slot missing from it could never be filled again.
    if (free + bits != rpb) fault("data block %d: %d free slots chained, %d expected", {block, free, rpb - bits});
    if (bits < rpb) ++withFree;
    records += bits;
    freeSlots += rpb - bits;
    prior = block;
    block = qrGetLE32(image + kStaticNext);
  }
  // In an empty table no block was visited, so prior is still 0 and matches a last block of 0.
  if (prior != s.Last()) fault("section: last block %d, chain ends at %d", {s.Last(), prior});
  if (records != s.Count()) fault("section: record count %d, blocks hold %d", {s.Count(), records});
  if (freeSlots != s.Free()) fault("section: free slots %d, blocks hold %d", {s.Free(), freeSlots});
  if ((s.Free() == 0) != (s.FreeHead() == 0)) fault("section: free count and free-chain head disagree", {});
  uint32_t freeBlocks = 0;
  std::vector<bool> inFree(limit, false);
  for (uint32_t block = s.FreeHead(); block; ++freeBlocks) {
    // Blocks with free slots are data blocks too, so one that the first walk did not meet does not
    // belong here.
    if (block >= limit || !inChain[block] || inFree[block]) {
      fault("free chain: block %d not a data block or seen twice", {block});
      break;
    }
    inFree[block] = true;
    PinnedBlock pin;
    try {
      pin = ReadBlock(t, block, false);
    } catch (const EqrBaseException& e) {
      fault("free chain: block %d: %s", {block, e.ErrorMsg});
      break;
    }
    if (qrGetLE16(pin.Image() + kFirstFree) == 0) fault("free chain: block %d has no free slot", {block});
    block = qrGetLE32(pin.Image() + kNextFree);
  }
  // Together with the checks in the loop this shows that the free chain holds exactly the data
  // blocks with a clear bit, each once.
  if (freeBlocks != withFree) fault("free chain: %d blocks, %d data blocks have free slots", {freeBlocks, withFree});
  if (dataBlocks) *dataBlocks = blocks;
  return faults;
}

}  // namespace qr
