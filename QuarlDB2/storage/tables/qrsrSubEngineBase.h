// Sub-engines: the per-table storage engines (records, BLOBs, auto-increment
// values, streams, heaps, block heaps, record compression) and the way a
// table's dictionary names them.
//
// A storage descriptor stores a short engine name; each engine family has a
// registry of name -> class, filled at engine start (qrRegisterStorageTables)
// and emptied at its end, never from static initialisers.  A class may stand
// under several names.  Creation is two-phase: the registry's factory makes an
// empty engine, the family's Create (the "virtual constructor") gives it its
// descriptor, block access and transaction.  Class-level checks
// (CheckDescriptor) run on such an empty engine, which holds no state.
//
// Owns: the family list (the families registered, in start-up order) and,
// through each family base, that family's registry.
//
// Invariants:
//   1. A registry exists exactly while it has at least one entry; the family
//      list exactly while it holds a family.
//   2. BlockOwnerID is the item id of the engine's storage descriptor (0
//      without one); every block the engine allocates carries it and every
//      block it reads is checked against it.
//   3. An unknown engine name raises the family's exception with `qrErrUnsupportedEngine` (15503)
//      "Unknown <family word> engine: "<name>"".
#pragma once

#include "dictionary/qrsdDataDictionary.h"
#include "foundation/class_registry.h"
#include "foundation/engine_registry.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/stream.h"
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrBaseTransaction;
class TqrBlockAccess;
class TqrBaseFilterEngine;

// The block accesses of a table, one per file of its dictionary, by number.
using TqrBlockAccessList = std::vector<TqrBlockAccess*>;

QR_DECLARE_ENGINE_EXCEPTION(EqrBaseSubEngineException, EqrServerException);
QR_DECLARE_ENGINE_EXCEPTION(EqrBaseRecordEngineException, EqrBaseSubEngineException);
QR_DECLARE_ENGINE_EXCEPTION(EqrBaseBlobEngineException, EqrBaseSubEngineException);
QR_DECLARE_ENGINE_EXCEPTION(EqrBaseAutoIncEngineException, EqrBaseSubEngineException);
QR_DECLARE_ENGINE_EXCEPTION(EqrStreamEngineException, EqrBaseSubEngineException);
QR_DECLARE_ENGINE_EXCEPTION(EqrBaseHeapEngineException, EqrBaseSubEngineException);
QR_DECLARE_ENGINE_EXCEPTION(EqrBaseBlockHeapEngineException, EqrBaseSubEngineException);
QR_DECLARE_ENGINE_EXCEPTION(EqrBaseRecordCompressionEngineException, EqrBaseSubEngineException);

// What the family list keeps of a family: its base class, the word its
// errors use, its registry variable and its class-level dictionary check.
struct TqrSubEngineFamily {
  const ClassInfo* Base;
  const char* Word;
  TqrClassRegistry** (*Registry)();
  void (*CheckDictionary)(TqrBaseTableDescriptor& table);
};

class TqrBaseSubEngine : public TqrObject {
  QR_CLASS(TqrBaseSubEngine, TqrObject)
 public:
  using ExceptionType = EqrBaseSubEngineException;

  // The abstract base has no registry: a consistency failure.
  static TqrClassRegistry** GetRegistry();

  // Class-level, run on an empty engine of the chosen class: checks and may
  // adjust the dictionary around the engine's descriptor.  Nothing here.
  virtual void CheckDescriptor(TqrDictionaryItem& descriptor) { (void)descriptor; }

  uint32_t BlockOwnerID = 0;

  // --- registries (class-level, on the family base F) ---

  // Adds name -> cls to F's registry (made on first use); a name already
  // there raises EStringListError.
  template <class F>
  static void RegisterEngine(const ClassInfo& cls, std::string_view name) {
    qrRegistryAdd(*F::GetRegistry(), name, cls);
  }
  // Removes every name of cls; the registry goes with its last entry.
  template <class F>
  static void UnregisterEngine(const ClassInfo& cls) {
    qrRegistryRemoveClass(*F::GetRegistry(), cls);
  }
  // The class under name in F's registry, or null.
  template <class F>
  static const ClassInfo* FindEngineClass(std::string_view name) {
    return qrRegistryFind(*F::GetRegistry(), name);
  }
  // An empty engine of the class under name; `qrErrUnsupportedEngine` (15503) when F knows no such
  // engine (or the class cannot be made or is not of F).
  template <class F>
  static qrOwned<F> NewEngine(std::string_view name) {
    const ClassInfo* cls = FindEngineClass<F>(name);
    if (!cls || !cls->factory || !cls->InheritsFrom(F::StaticClass())) RaiseUnknown<F>(name);
    return qrOwned<F>(static_cast<F*>(cls->factory()));
  }
  // The class-level CheckDescriptor of the engine named name in F.
  template <class F>
  static void CheckDescriptorOf(std::string_view name, TqrDictionaryItem& descriptor) {
    NewEngine<F>(name)->CheckDescriptor(descriptor);
  }
  template <class F>
  [[noreturn]] static void RaiseUnknown(std::string_view name) {
    throw typename F::ExceptionType(qrErrUnsupportedEngine, "Unknown %s engine: \"%s\"", {F::FamilyWord(), name});
  }

  // --- the family list ---

  static void RegisterFamily(const TqrSubEngineFamily& family);
  // Removes every occurrence; the list goes with its last family.
  static void UnregisterFamily(const TqrSubEngineFamily& family);
  static std::vector<const TqrSubEngineFamily*> Families();
  // Visits the dictionary's table and its nested tables (pre-order, depth
  // first) and runs every family's CheckDictionary on each, in list order.
  static void CheckAllFamilies(TqrDataDictionary& dictionary);

 protected:
  // Stores the descriptor's item id (0 for none) as BlockOwnerID.
  void SetOwnerFrom(const TqrDictionaryItem* descriptor) { BlockOwnerID = descriptor ? descriptor->GetID() : 0; }
};

// Declares what a family base answers at class level: its registry, its word
// and its entry for the family list.
#define QR_SUB_ENGINE_FAMILY(Exc, WordText)                                 \
  QR_ENGINE_FAMILY_REGISTRY                                                \
 public:                                                                   \
  using ExceptionType = Exc;                                               \
  static const char* FamilyWord() { return WordText; }                     \
  static const ::qr::TqrSubEngineFamily& Family();                         \
                                                                           \
 private:

// --- the families ---------------------------------------------------------------------------

class TqrBaseRecordEngine;
class TqrBaseBlobEngine;
class TqrBaseBlockHeapEngine;
class PinnedBlock;

// A piece of a heap item: bytes to copy, or none (in ResizeItem) to keep the
// item's own bytes at that place.
struct TqrHeapPiece {
  const uint8_t* Data;
  uint32_t Length;
};
class TqrBaseAutoIncEngine;
class TqrBaseStreamEngine;

// The accesses entry of a descriptor's file; `qrErrInvalidDescriptorNumber` (9999) when the table has no
// access of that number.
TqrBlockAccess* qrAccessOfFile(const TqrBlockAccessList& accesses, int32_t fileNumber);

// Heaps, block heaps and record compression are checked through the engines
// that use them, so their families keep the empty dictionary check.
class TqrBaseHeapEngine : public TqrBaseSubEngine {
  QR_CLASS(TqrBaseHeapEngine, TqrBaseSubEngine)
  QR_SUB_ENGINE_FAMILY(EqrBaseHeapEngineException, "Heap")
 public:
  // The virtual constructor; headerHandler is the heap user's (owned from
  // here on).
  virtual void Create(TqrBaseHeapDescriptor* descriptor, TqrBlockAccess* access, TqrObject* headerHandler) = 0;
  // Null for a null descriptor.
  static qrOwned<TqrBaseHeapEngine> CreateEngine(TqrBaseHeapDescriptor* descriptor, TqrBlockAccess* access,
                                                 TqrObject* headerHandler);

  // Item addresses: block number << 32 | segment number; 0 = nothing stored.
  // Stores the pieces one after the other as one item; 0 when their total
  // is 0 or more than one block holds.
  virtual uint64_t AddItem(TqrBaseTransaction* t, std::span<const TqrHeapPiece> pieces) = 0;
  // Stores as much of the pieces as one segment takes: size = base + a
  // multiple of unit, at least minimum; 0 when not even that fits anywhere.
  virtual uint64_t AddItemPart(TqrBaseTransaction* t, std::span<const TqrHeapPiece> pieces, bool wholeOrNothing,
                               uint32_t unit, uint32_t base, uint32_t& size, uint32_t minimum) = 0;
  // Gives item `segment` of `block` (held for writing) a new size and content
  // (a piece without data keeps the item's bytes at its place); answers the
  // item's address, a new one when it had to move.
  virtual uint64_t ResizeItem(TqrBaseTransaction* t, uint8_t* block, bool wholeOrNothing, uint32_t unit,
                              uint32_t base, uint32_t& size, uint32_t minimum, std::span<const TqrHeapPiece> pieces,
                              uint32_t segment) = 0;
  // The item's bytes and length inside its data block, which `pin` holds.
  virtual uint8_t* GetItem(TqrBaseTransaction* t, bool forWrite, uint64_t address, uint16_t& length,
                           PinnedBlock& pin) = 0;
  // A data block of this heap ("QRHD", its own number), pinned.
  virtual PinnedBlock ReadDataBlock(TqrBaseTransaction* t, uint32_t block, bool forWrite) = 0;
  // Forgets the free-space cache when t is the transaction that filled it.
  virtual void DropTransactionCache(TqrBaseTransaction* t) = 0;
  virtual uint32_t GetDataBlockSignature() const { return 0x44485251; }  // "QRHD"
  virtual TqrBaseBlockHeapEngine& GetBlockHeap() const = 0;
  virtual uint32_t GetHeaderSize() const = 0;
};

class TqrBaseBlockHeapEngine : public TqrBaseSubEngine {
  QR_CLASS(TqrBaseBlockHeapEngine, TqrBaseSubEngine)
  QR_SUB_ENGINE_FAMILY(EqrBaseBlockHeapEngineException, "BlockHeap")
 public:
  virtual void Create(TqrBaseBlockHeapDescriptor* descriptor, uint32_t usableBlockSize, uint32_t headerBytes) = 0;
  static qrOwned<TqrBaseBlockHeapEngine> CreateEngine(TqrBaseBlockHeapDescriptor* descriptor,
                                                      uint32_t usableBlockSize, uint32_t headerBytes);

  // The owner's view of a changed block: its live segment count, free-chunk
  // size and fragmented bytes, the last already reduced so that the sum of
  // the two is the block's free space.
  using TOnBlockChanged =
      std::function<void(uint8_t* block, uint16_t liveCount, uint16_t freeChunk, uint16_t fragmented)>;

  uint32_t BlockSize = 0;         // the file's usable block size
  uint16_t HeaderSize = 0;        // the owner's bytes at the start of each block
  uint16_t MaxSegmentSpace = 0;   // the free space of an empty block
  TOnBlockChanged OnBlockChanged;

  virtual void NotifyOwner(uint8_t* block, uint16_t liveCount, uint16_t freeChunk, uint16_t fragmented) {
    if (OnBlockChanged) OnBlockChanged(block, liveCount, freeChunk, fragmented);
  }
  // Makes the block empty: no segments, one free chunk over the data area.
  virtual void InitBlock(uint8_t* block) = 0;
  // The new segment's data bytes, or nil when the block cannot hold length
  // bytes even after compaction.
  virtual uint8_t* AllocateSegment(uint8_t* block, uint32_t length, uint32_t& segment) = 0;
  // The (possibly moved) data bytes, the first min(old, new) of them kept;
  // nil and nothing changed when the block cannot hold the new length.
  virtual uint8_t* ResizeSegment(uint8_t* block, uint32_t newLength, uint32_t segment) = 0;
  virtual void FreeSegment(uint8_t* block, uint32_t segment) = 0;
  virtual const uint8_t* GetSegment(const uint8_t* block, uint32_t segment, uint16_t& length) = 0;
  uint8_t* GetSegment(uint8_t* block, uint32_t segment, uint16_t& length) {
    return const_cast<uint8_t*>(GetSegment(static_cast<const uint8_t*>(block), segment, length));
  }
  // Advances segment to the next live one (start with 0) and answers its
  // data; nil at the end, with segment beyond the directory.
  virtual const uint8_t* NextSegment(const uint8_t* block, uint32_t& segment, uint16_t& length) = 0;
  // The same downwards; a start number above the directory starts at its top.
  virtual const uint8_t* PriorSegment(const uint8_t* block, uint32_t& segment, uint16_t& length) = 0;
  virtual uint32_t GetFreeSpace(const uint8_t* block) = 0;
  // Checks the whole layout of a block read from a file (what a compaction
  // would meet), without changing it; raises the engine's damage error.
  virtual void CheckLayout(const uint8_t* block) { (void)block; }
};

class TqrBaseRecordCompressionEngine : public TqrBaseSubEngine {
  QR_CLASS(TqrBaseRecordCompressionEngine, TqrBaseSubEngine)
  QR_SUB_ENGINE_FAMILY(EqrBaseRecordCompressionEngineException, "RecordCompression")
 public:
  virtual void Create(TqrBaseRecordCompressionDescriptor* descriptor) = 0;
  // A null descriptor gets the engine registered as "Null".
  static qrOwned<TqrBaseRecordCompressionEngine> CreateEngine(TqrBaseRecordCompressionDescriptor* descriptor);
  // The descriptor's engine looked up (`qrErrUnsupportedEngine` (15503)) and its class-level check;
  // nothing for a null descriptor.
  static void CheckCompressionDescriptor(TqrBaseRecordCompressionDescriptor* descriptor);

  // Packs record into output (room for the record length); answers the
  // packed length, 0 when this engine does not compress.
  virtual uint16_t Compress(const uint8_t* record, uint8_t* output) = 0;
  // Rebuilds the record buffer from packedLength bytes of packed data.
  virtual void Decompress(const uint8_t* packed, uint32_t packedLength, uint8_t* record) = 0;

  TqrBaseRecordCompressionDescriptor* Descriptor = nullptr;
};

// A link BLOB names a BLOB of another table; the engine stores the name and
// two values and leaves the reading to whoever knows the other tables.  Both
// answer an error code (0 for success).
using TqrBlobLinkLengthCallback = int32_t (*)(void* userData, const std::string& name, int64_t& length,
                                              uint32_t value1, uint32_t value2);
// Appends up to count bytes of the linked BLOB from offset to stream.
using TqrBlobLinkReadCallback = int32_t (*)(void* userData, const std::string& name, int64_t offset,
                                            TStream& stream, uint32_t count, uint32_t value1, uint32_t value2);

// The largest BLOB the engines store: lengths stay below 2^31.
constexpr int64_t qrMaxBlobLength = 0x7FFFFFFF;

// A table's BLOBs: each BLOB field holds a 64-bit BLOB number (0 = none)
// that only the table's BLOB engine interprets.  Besides ordinary BLOBs an
// engine keeps file BLOBs (the name of a file in the table's folder whose
// content is the BLOB; never written through the engine) and link BLOBs
// (a table name and two values; read through the caller's callbacks).
class TqrBaseBlobEngine : public TqrBaseSubEngine {
  QR_CLASS(TqrBaseBlobEngine, TqrBaseSubEngine)
  QR_SUB_ENGINE_FAMILY(EqrBaseBlobEngineException, "BLOB")
 public:
  // With a transaction (creation) the engine sets up its header section.
  virtual void Create(TqrBaseBlobDescriptor& descriptor, const TqrBlockAccessList& accesses,
                      TqrBaseTransaction* transaction) = 0;
  // Null when the table has no BLOB descriptor.
  static qrOwned<TqrBaseBlobEngine> CreateEngine(TqrBaseTableDescriptor& table, const TqrBlockAccessList& accesses,
                                                 TqrBaseTransaction* transaction);
  static void CheckDictionary(TqrBaseTableDescriptor& table);

  // A new, empty BLOB.
  virtual void CreateBlob(TqrBaseTransaction* t, uint64_t& blobNumber) = 0;
  // A link BLOB naming BLOB (value1, value2) of table `name`.
  virtual void CreateLinkBlob(TqrBaseTransaction* t, const std::string& name, uint64_t& blobNumber,
                              uint32_t value1, uint32_t value2) = 0;
  // A file BLOB: `fileName` is relative to the table's folder ("\" and "/"
  // separate; absolute names and ".." are refused with `qrErrInvalidName` (10068)).
  virtual void CreateFileBlob(TqrBaseTransaction* t, const std::string& fileName, uint64_t& blobNumber) = 0;
  // Frees all of the BLOB's storage; the number is invalid afterwards.
  virtual void DeleteBlob(TqrBaseTransaction* t, uint64_t blobNumber) = 0;
  // Deletes the BLOB when it is empty and answers whether it did.
  virtual bool FreeBlobIfEmpty(TqrBaseTransaction* t, uint64_t blobNumber) = 0;
  // The BLOB's length: stored, the external file's size (`qrErrBlobFileOpen` (15440) when it
  // cannot be opened) or the link callback's answer (`qrErrNotSupported` (12289) without a
  // callback).  Answers an error code.
  virtual int32_t GetBlobLength(TqrBaseTransaction* t, int64_t& length, uint64_t blobNumber,
                                TqrBlobLinkLengthCallback linkCallback, void* userData) = 0;
  // True (and the stored name) for a file BLOB.
  virtual bool GetFileBlobName(TqrBaseTransaction* t, std::string& name, uint64_t blobNumber) = 0;
  // True (and the name and values) for a link BLOB.
  virtual bool GetLinkBlobInfo(TqrBaseTransaction* t, std::string& name, uint32_t& value1, uint32_t& value2,
                               uint64_t blobNumber) = 0;
  // Appends up to count bytes from offset to stream (nothing at or beyond
  // the end).  Answers an error code: `qrErrBlobFileOpen` (15440)/`qrErrBlobFileRead` (15441)/`qrErrBlobFileClose` (15442) for a file BLOB
  // whose file cannot be opened, read or closed; the callback's for a link.
  [[nodiscard]] virtual int32_t ReadBlob(TqrBaseTransaction* t, int64_t offset, uint64_t blobNumber, uint32_t count,
                                         TqrBlobLinkReadCallback linkCallback, void* userData, TStream& stream) = 0;
  // Cuts the BLOB to newLength: `qrErrInvalidBlobLength` (10029) above its length, `qrErrFieldReadOnly` (10502) for a file
  // BLOB (the same length changes nothing).
  virtual void TruncateBlob(TqrBaseTransaction* t, int64_t newLength, uint64_t blobNumber) = 0;
  // Writes count bytes at offset, growing the BLOB as needed: `qrErrInvalidBlobOffset` (9998) for an
  // offset beyond the length, `qrErrBlobTooLarge` (15490) when the BLOB would reach 2^31 bytes,
  // `qrErrFieldReadOnly` (10502) for a file or link BLOB.
  virtual void WriteBlob(TqrBaseTransaction* t, int64_t offset, uint64_t blobNumber, const void* data,
                         uint32_t count) = 0;
  // Forgets caches filled by t (the segmented engine's heap).
  virtual void DropTransactionCache(TqrBaseTransaction* t) { (void)t; }
  // A BLOB to check, with the words that name it in a fault ("record 5
  // field Data").
  struct TqrBlobToVerify {
    std::string Label;
    uint64_t Number = 0;
  };
  // Walks the whole storage of every BLOB given (chains, trees, the blocks
  // they share) and checks every rule of the engine's layout: one line per
  // fault, each naming the BLOB and the block, none when all hold.  Never
  // raises for damage, it reports it.
  virtual std::vector<std::string> VerifyBlobs(TqrBaseTransaction* t, const std::vector<TqrBlobToVerify>& blobs) {
    (void)t, (void)blobs;
    return {};
  }

  // The block access of the descriptor's file.
  TqrBlockAccess* Access() const { return access_; }

 protected:
  // The external file of a file BLOB: its size, or count bytes from offset
  // appended to stream.  Answer 0 or the file BLOB codes (`qrErrBlobFileOpen` (15440) also for a
  // name that does not stay inside the table's folder).
  [[nodiscard]] int32_t ExternalFileLength(const std::string& name, int64_t& length);
  [[nodiscard]] int32_t ReadExternalFile(const std::string& name, int64_t offset, uint32_t count, TStream& stream);
  // `qrErrInvalidName` (10068) unless name resolves inside the table's folder.
  void CheckFileBlobName(const std::string& name) const;

  TqrBlockAccess* access_ = nullptr;
};

// The path of a file BLOB's name inside folder, or false when the name is
// empty, absolute (also "C:" or a leading separator), or has a ".."
// component.  "\" is read as a separator; "." components are dropped.
bool qrResolveBlobFileName(const std::string& folder, const std::string& name, std::string& path);

class TqrBaseAutoIncEngine : public TqrBaseSubEngine {
  QR_CLASS(TqrBaseAutoIncEngine, TqrBaseSubEngine)
  QR_SUB_ENGINE_FAMILY(EqrBaseAutoIncEngineException, "autoinc")
 public:
  // With a transaction (creation) the engine sets up its header section.
  virtual void Create(TqrBaseAutoIncDescriptor& descriptor, const TqrBlockAccessList& accesses,
                      TqrBaseTransaction* transaction) = 0;
  // Null when the table has no auto-increment descriptor.
  static qrOwned<TqrBaseAutoIncEngine> CreateEngine(TqrBaseTableDescriptor& table, const TqrBlockAccessList& accesses,
                                                    TqrBaseTransaction* transaction);
  static void CheckDictionary(TqrBaseTableDescriptor& table);

  // The next value, stored as the last one handed out.
  virtual uint32_t NextValue(TqrBaseTransaction* t) = 0;
  // The last value handed out.
  virtual uint32_t GetValue(TqrBaseTransaction* t) = 0;
  virtual void SetValue(TqrBaseTransaction* t, uint32_t value) = 0;
};

class TqrBaseStreamEngine : public TqrBaseSubEngine {
  QR_CLASS(TqrBaseStreamEngine, TqrBaseSubEngine)
  QR_SUB_ENGINE_FAMILY(EqrStreamEngineException, "stream")
 public:
  // descriptor may be null (the dictionary is not read yet).  With a
  // transaction (creation) the engine sets up its header section.
  virtual void Create(TqrBaseStreamDescriptor* descriptor, TqrBlockAccess* access,
                      TqrBaseTransaction* transaction) = 0;
  // Always an engine: its name is the one the table file keeps in its
  // header, so it exists before the dictionary is read.
  static qrOwned<TqrBaseStreamEngine> CreateEngine(TqrBaseStreamDescriptor* descriptor, TqrBlockAccess* access,
                                                   TqrBaseTransaction* transaction);
  // Only a top-level dictionary has a stream descriptor to check.
  static void CheckDictionary(TqrBaseTableDescriptor& table);

  // Takes the descriptor's item id as BlockOwnerID (once the dictionary is read).
  virtual void SetDescriptor(TqrBaseStreamDescriptor* descriptor) { SetOwnerFrom(descriptor); }
  virtual void FreeStream(TqrBaseTransaction* t, uint32_t firstBlock) = 0;
  // Replaces the stream's content by the stored bytes; position 0.
  virtual void ReadStream(TqrBaseTransaction* t, uint32_t firstBlock, TStream& stream) = 0;
  // Writes the whole content: a fresh chain (firstBlock receives it) or over
  // the chain firstBlock names.
  virtual void WriteStream(TqrBaseTransaction* t, uint32_t& firstBlock, TStream& stream, bool isNew,
                           uint32_t kindTag) = 0;
  // The user streams in map order, then "DICT" when it exists; answers 0.
  virtual int32_t GetStreamNames(TqrBaseTransaction* t, std::vector<std::string>& names) = 0;
  // 0, or `qrErrObjectNotFound` (8712) when there is no such stream.
  [[nodiscard]] virtual int32_t DeleteStreamByName(TqrBaseTransaction* t, std::string_view name) = 0;
  [[nodiscard]] virtual int32_t ReadStreamByName(TqrBaseTransaction* t, std::string_view name, TStream& stream) = 0;
  // Creates the stream when it does not exist; answers 0.
  [[nodiscard]] virtual int32_t WriteStreamByName(TqrBaseTransaction* t, std::string_view name, TStream& stream) = 0;

  // The block access of the table's main file.
  TqrBlockAccess* Access() const { return access_; }

 protected:
  TqrBlockAccess* access_ = nullptr;
};

}  // namespace qr
