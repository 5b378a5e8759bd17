// Block versions and the access storage engines have to the blocks of a file.
// Every cached block has one committed version (TqrReadOnlyBlock); while
// transactions change it, a chain of private versions, one per transaction
// level (TqrModifiedBlock), newest first; and images preserved for snapshot
// transactions (TqrBlockSnapShot, made by the commit).  Images are handed out
// pinned: a PinnedBlock gives its pin back when it goes, so no path can leak
// one.
//
// Owns: a file's TqrFileBlocks owns the committed versions of the file (in its
// radix tree and list); a transaction level owns its modified versions; a
// committed version owns its preserved snapshots' memory only through them.
// The buffer manager's list of committed versions borrows.
//
// Invariants:
//   1. Versions, lists, the radix tree and counters change only under the
//      buffer manager's padlock.  Images are read and written by the holder
//      of a pin without it; pins change with atomic increments.  A read of
//      a committed image in memory by a transaction that did not change the
//      block and sees no snapshot may take its pin under a shared hold of
//      the padlock (beside other such reads; the holder waits for them):
//      it reads the radix tree and the version and changes only the pin,
//      the block's Referenced mark and the shared hit counts.
//   2. A pinned committed version keeps its memory, its modified versions and
//      its preserved snapshots keep theirs, and no pass releases them.
//   3. A block is changed by at most one transaction; its newest modified
//      version belongs to the innermost level that changed it, and each
//      level holds at most one version of it.
//   4. Every number read from a block image (block counts, own numbers,
//      owners) is range-checked before use; a bad one raises `qrErrCorruptFile` (8962).
//
// Life of a committed version: created by the first lookup of its block;
// changed (Modify) -> in its transaction's list; committed (the commit hands
// it the newest image and queues it for writing) -> pending write (its image
// may wait in temporary storage) -> being written (in memory) -> written;
// dropped by an eviction pass when unpinned, unchanged and without
// snapshots, by DiscardFileBlocks, or, for a new block, by a rollback.
#pragma once

#include "storage/block_cache.h"
#include "storage/qrsrBufferManager.h"
#include "storage/qrsrEncryptionEngineBase.h"
#include "storage/storage_transaction.h"
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qr {

class TqrBlockAccess;
class TqrBlockSnapShot;
class TqrBlockSnapShotLink;
class TqrFileSnapShotLink;
class TqrModifiedBlock;
class TqrReadOnlyBlock;

struct FileVersionsTag {};
struct AllVersionsTag {};
struct PreservedTag {};
struct FileSnapshotsTag {};

// A read-only page of zeros at least as large as the largest block.
uint8_t* qrZeroImage();

// --- pins ---------------------------------------------------------------------------------------

// An image handed out with its release token.  Moving hands the pin on;
// destruction (or Release) gives it back.
class PinnedBlock {
 public:
  PinnedBlock() = default;
  PinnedBlock(uint8_t* image, TqrReleaseToken token) : image_(image), token_(token) {}
  PinnedBlock(PinnedBlock&& other) noexcept : image_(other.image_), token_(other.token_) {
    other.image_ = nullptr;
    other.token_ = {};
  }
  PinnedBlock& operator=(PinnedBlock&& other) noexcept;
  PinnedBlock(const PinnedBlock&) = delete;
  PinnedBlock& operator=(const PinnedBlock&) = delete;
  ~PinnedBlock() { Release(); }

  uint8_t* Image() const { return image_; }
  explicit operator bool() const { return image_ != nullptr; }
  void Release() { token_.ReleaseImage(image_); }
  // Hands the pin to a holder that keeps the token itself (a header access).
  uint8_t* Detach(TqrReleaseToken& token);

 private:
  uint8_t* image_ = nullptr;
  TqrReleaseToken token_;
};

// --- versions -------------------------------------------------------------------------------------

// The committed version of block n of a file.
class TqrReadOnlyBlock : public TqrBlockObject,
                         public PendingBlock,
                         public IntrusiveListNode<FileVersionsTag>,
                         public IntrusiveListNode<AllVersionsTag>,
                         public IntrusiveListNode<ChangedBlocksTag> {
  QR_CLASS(TqrReadOnlyBlock, TqrBlockObject)
 public:
  TqrReadOnlyBlock(TqrBufferManager* bufferManager, TqrBaseFile* file, uint32_t blockNumber, bool isNew);

  // Kept while pinned or being written; an image waiting to be written, and
  // a temporary file's image, are swapped out; else the memory of a block
  // that is on disk is dropped (the whole version when nothing needs it).
  uint8_t TryRelease() override;
  // Drops the committed image while a changed version of this transaction
  // stands on it and the table file holds the same bytes (not new, not
  // waiting to be written, not a temporary file); kept while pinned.
  uint8_t TryDropCommittedCopy() override;
  // Reads the image from disk unless it is cached or new.
  void Load() override;

  // The committed image, loaded when needed; the zero image for a new block
  // without memory.  Under the padlock.
  uint8_t* CommittedImage();
  // For the journal: the image before the transaction (null for a new
  // block) and the transaction's newest image.
  const uint8_t* PriorImage();
  const uint8_t* NewImage();
  // True, with the image's CRC-32C, when the newest image is out of memory
  // and was checked when it left: it lives only in the table file (written
  // there when it left the cache) or waits unchanged in temporary storage.
  // The journal then needs no copy of it and the commit need not read it
  // back.
  bool NewImageCheckedOutOfMemory(uint32_t& crc) const;
  bool IsPinned() const { return Pins.load(std::memory_order_acquire) != 0; }

  // PendingBlock.
  uint32_t PendingBlockNumber() const override { return BlockNumber; }
  void SetPendingWrite(bool pending) override {
    if (!pending) Writing.store(false, std::memory_order_release);
    PendingWrite.store(pending, std::memory_order_release);
  }
  const uint8_t* ImageForWrite() override;
  bool ImageInMemory() const override;
  void DiscardPendingWrite() override;

  TqrBaseFile* File;
  uint32_t BlockNumber;
  bool New;
  std::atomic<bool> PendingWrite{false};
  // Handed to its file's writer (ImageForWrite) and not yet written: the
  // image stays in memory until then.
  std::atomic<bool> Writing{false};
  TqrBaseTransaction* Transaction = nullptr;
  TqrModifiedBlock* Newest = nullptr;
  // The changing transaction wrote a new image in place before its commit:
  // the committed image lives in that transaction's journal (Load reads it
  // from there) until the commit makes the new one committed or a rollback
  // puts the old one back.
  bool PriorSpilled = false;
  // Snapshots: links by snapshot id, the file counter at the last
  // preservation, the preserved images.
  std::map<uint32_t, TqrBlockSnapShotLink*> SnapshotLinks;
  uint32_t SnapshotCounter = 0;
  IntrusiveList<TqrBlockSnapShot, PreservedTag> Preserved;
  // Images replaced by a commit while readers still held them; freed once
  // the block is unpinned.
  std::vector<qrOwned<TqrCacheBlock>> Retired;
};

// One transaction level's private version of a block.
class TqrModifiedBlock : public TqrBlockObject, public IntrusiveListNode<LevelVersionsTag> {
  QR_CLASS(TqrModifiedBlock, TqrBlockObject)
 public:
  TqrModifiedBlock(TqrBufferManager* bufferManager, TqrReadOnlyBlock* committed, TqrModifiedBlock* older,
                   TqrBaseTransactionLevel* level)
      : TqrBlockObject(bufferManager), Committed(committed), Older(older), Level(level) {}

  // Kept while the committed version is pinned; the newest version of a
  // file that may force a commit asks for one (outside a commit); a block no
  // committed structure reads goes to its own place in the table file
  // (qrCanWriteEarly); else swapped out.
  uint8_t TryRelease() override;
  // Leaving costs a write and coming back a read.
  bool KeepsOnCredit() const override { return true; }

  TqrReadOnlyBlock* Committed;
  TqrModifiedBlock* Older;
  TqrBaseTransactionLevel* Level;
  bool Empty = false;  // all zeros, no memory
  // The table file holds this image at the block's place (written when it
  // left the cache, verified then); FileCrc is its CRC-32C.  Without memory
  // the image lives there alone; write access clears the mark.
  bool InFile = false;
  uint32_t FileCrc = 0;
  // Verified as the commit would, with its CRC-32C taken, when the image was
  // swapped out to temporary storage; it holds until the image is next
  // written to (write access clears the mark), and the commit relies on it
  // only while the image is out of memory (qrCheckedWhileSwapped).
  bool SwappedChecked = false;
  uint32_t SwappedCrc = 0;
};

// A committed image preserved for snapshot transactions.
class TqrBlockSnapShot : public TqrBlockObject, public IntrusiveListNode<PreservedTag> {
  QR_CLASS(TqrBlockSnapShot, TqrBlockObject)
 public:
  TqrBlockSnapShot(TqrBufferManager* bufferManager, TqrReadOnlyBlock* committed)
      : TqrBlockObject(bufferManager), Committed(committed) {}
  uint8_t TryRelease() override;

  uint32_t RefCount = 0;
  TqrReadOnlyBlock* Committed;
};

// Ties one preserved image to one snapshot transaction (owned by the
// transaction).
class TqrBlockSnapShotLink : public TqrObject {
  QR_CLASS(TqrBlockSnapShotLink, TqrObject)
 public:
  TqrBlockSnapShotLink(TqrBlockSnapShot* snapshot, TqrBaseTransaction* transaction, TqrReadOnlyBlock* committed)
      : Snapshot(snapshot), Transaction(transaction), Committed(committed) {}
  TqrBlockSnapShot* Snapshot;
  TqrBaseTransaction* Transaction;
  TqrReadOnlyBlock* Committed;
};

// A snapshot transaction's view of one file (owned by the transaction).
class TqrFileSnapShotLink : public TqrObject, public IntrusiveListNode<FileSnapshotsTag> {
  QR_CLASS(TqrFileSnapShotLink, TqrObject)
 public:
  TqrFileSnapShotLink(TqrBaseTransaction* transaction, TqrBaseFile* file, uint32_t counter, uint32_t blockCount)
      : Transaction(transaction), File(file), Counter(counter), BlockCount(blockCount) {}
  TqrBaseTransaction* Transaction;
  TqrBaseFile* File;
  uint32_t Counter;
  uint32_t BlockCount;
};

// --- the cache structures of one file ---------------------------------------------------------

struct RadixNode {
  void* Entries[256] = {};
  uint16_t Used = 0;
};

struct TqrFileBlocks {
  explicit TqrFileBlocks(TqrBaseFile* file) : File(file) {}
  ~TqrFileBlocks();

  TqrReadOnlyBlock* Find(uint32_t n) const;
  void Insert(TqrReadOnlyBlock* block);
  void Erase(uint32_t n);
  void ClearTree();

  TqrBaseFile* File;
  TqrReadOnlyBlock* Block0 = nullptr;
  // Four levels of 256 entries over the block number, highest byte first.
  RadixNode Root;
  IntrusiveList<TqrReadOnlyBlock, FileVersionsTag> Versions;
  // The transaction that changes the file and the level it joined in.
  TqrBaseTransaction* Transaction = nullptr;
  TqrBaseTransactionLevel* Level = nullptr;
  // Snapshot links by snapshot id and in order made (oldest first); the
  // counter grows with every link made or freed.
  std::vector<TqrFileSnapShotLink*> SnapshotById;
  IntrusiveList<TqrFileSnapShotLink, FileSnapshotsTag> Snapshots;
  uint32_t SnapshotCounter = 0;

  TqrFileSnapShotLink* SnapshotFor(uint32_t id) const { return id < SnapshotById.size() ? SnapshotById[id] : nullptr; }
  // The ids holding a link, as a bit set with trailing zero bytes removed.
  std::vector<uint8_t> SnapshotIdBits() const;
};

// The file's cache structures, made on first use (under the padlock).
TqrFileBlocks& qrFileBlocks(TqrBaseFile* file);

// --- block access ----------------------------------------------------------------------------------

// A table's access to the blocks of one file (or of a nested table in it).
class TqrBlockAccess : public TqrObject {
  QR_CLASS(TqrBlockAccess, TqrObject)
 public:
  TqrBlockAccess(TqrBaseFile* file, int32_t ownerId, std::string baseName, TqrBlockAccess* mainAccess)
      : File(file), OwnerId(ownerId), MainAccess(mainAccess), BaseName(std::move(baseName)) {}

  // The image of block n, pinned, checked by the header format (own number;
  // owner when expectedOwner != 0).  forWrite gives the transaction's own
  // version.  A failed check gives the pin back and raises `qrErrCorruptFile` (8962).
  PinnedBlock GetBlock(TqrBaseTransaction* transaction, uint32_t blockNumber, int32_t expectedOwner, bool forWrite);
  // GetBlock for a number not yet checked: an empty pin (null image) when
  // IsValidBlock would say no, checked under the same padlock as the fetch.
  PinnedBlock GetBlockInRange(TqrBaseTransaction* transaction, uint32_t blockNumber, int32_t expectedOwner,
                              bool forWrite);
  // The raw form for callers that manage the pin themselves: the token goes
  // to the caller, who must release it.
  uint8_t* GetBlock(TqrBaseTransaction* transaction, uint32_t blockNumber, int32_t expectedOwner, bool forWrite,
                    TqrReleaseToken& token);
  // Where the committed image of block n lies while it is in memory, and
  // its size; null otherwise, and for the transaction's own version or a
  // snapshot's.  Only for asking the processor to fetch it ahead (a reader
  // in block order goes there next): nothing is pinned, loaded or reordered
  // in the cache, so the address is never read through; one that moves
  // meanwhile only makes the request useless.
  const uint8_t* PrefetchAddress(TqrBaseTransaction* transaction, uint32_t blockNumber, uint32_t& size);
  // Only for a cached block: the transaction's writable image, unpinned (valid
  // while the caller holds another pin on the block); null when not cached.
  uint8_t* GetCachedBlockForWrite(uint32_t blockNumber, TqrBaseTransaction* transaction);
  // Blocks [first, first + count) that a writer of transaction t filled and
  // leaves: those no committed structure reads go to their place in the
  // table file now and give their memory back, as leaving the cache would
  // make them do later.  A long append then reuses a few blocks' memory
  // instead of growing the cache with fresh pages.  Blocks that may not go
  // (pinned, changed before the transaction, failing their check) stay.
  void WriteFinished(TqrBaseTransaction* transaction, uint32_t first, uint32_t count);
  // A header access of the file's format for this table; freeing it gives
  // the header image back.
  qrOwned<TqrBaseFileHeaderAccess> OpenHeader(TqrBaseTransaction* transaction, bool forWrite);
  bool IsValidBlock(uint32_t blockNumber, TqrBaseTransaction* transaction);
  uint32_t GetUsableBlockSize() const { return File->UsableBlockSize; }
  uint64_t GetLastTransactionNumber();
  const std::string& GetFileName() const { return File->FileName; }
  // Re-keys an encrypted main table's header section; `qrErrNotSupported` (12289) otherwise.
  void ChangeKey(TqrBaseTransaction* transaction, const std::string& newKey);

  TqrBaseFile* File;
  uint32_t HeaderBlock = 0;
  int32_t OwnerId;
  TqrBlockAccess* MainAccess;
  std::string BaseName;

 private:
  PinnedBlock Fetch(TqrBaseTransaction* transaction, uint32_t blockNumber, int32_t expectedOwner, bool forWrite,
                    bool checkRange);
  // The read of Fetch under a shared hold of the manager's padlock (block_access.h,
  // invariant 1): Pinned, OutOfRange (the range check said no), or
  // Declined when the padlock is held or the image needs more than a pin
  // (not cached or not in memory, the transaction's own version, a
  // snapshot's view, a commit an eviction asked for).
  enum class SharedFetch { Declined, Pinned, OutOfRange };
  SharedFetch FetchShared(TqrBaseTransaction* transaction, uint32_t blockNumber, bool checkRange, PinnedBlock& pin);
  // IsValidBlock under the manager's padlock.
  bool InRange(uint32_t blockNumber, TqrBaseTransaction* transaction);
};

// The blocks a writer fills and leaves one after another (an append run's
// data blocks, a bulk build's leaves), gathered in runs of consecutive
// numbers; each full run goes to TqrBlockAccess::WriteFinished.  What is
// still gathered at the end stays in the cache for the commit.
class TqrFinishedRun {
 public:
  void Note(TqrBlockAccess& access, TqrBaseTransaction* transaction, uint32_t block);
  void Clear() { count_ = 0; }

 private:
  uint32_t first_ = 0;
  uint32_t count_ = 0;
};

// Pins to give back together.
class TqrReleaseList : public TqrObject {
  QR_CLASS(TqrReleaseList, TqrObject)
 public:
  void BeforeDestruction() override { ReleaseAll(); }
  // data: the address of the caller's image pointer, cleared on release.
  void Add(uint8_t** data, TqrReleaseToken::Routine routine, void* version);
  void Add(PinnedBlock pin);
  void ReleaseAll();
  size_t Count() const { return records_.size() + pins_.size(); }

 private:
  struct Record {
    uint8_t** Data;
    TqrReleaseToken Token;
  };
  std::vector<Record> records_;
  std::vector<PinnedBlock> pins_;
};

// --- buffer-manager block operations ------------------------------------------------------------
// All take the buffer manager's padlock themselves.

TqrReadOnlyBlock* qrFindBlock(TqrBaseFile* file, uint32_t n);
TqrReadOnlyBlock* qrGetOrCreateBlock(TqrBaseFile* file, uint32_t n);
TqrReadOnlyBlock* qrCreateBlock(TqrBaseFile* file, uint32_t n, bool isNew);
// Block n for writing in the transaction: a zero image when it lies beyond the
// committed end (a block inside it keeps its committed contents).  `zeroed`
// is set when the image is all zero but for the transaction stamp (bytes
// 8-15), so that a caller cleaning it need not clean it again.
PinnedBlock qrGetNewBlock(TqrBaseFile* file, TqrBaseTransaction* transaction, uint32_t n, bool* zeroed = nullptr);
// Block 0, opening the header from disk when it is not cached; raises the
// manager's transaction counter to the header's number.
PinnedBlock qrGetHeaderBlock(TqrBaseFile* file, TqrBaseTransaction* transaction, const TqrPassPhrases* keys,
                             bool forWrite);
// Makes the header factory (and encryption engine) from block 0 on disk;
// `qrErrNewerTableVersion` (15415) for a file of a newer engine; an error leaves no factory.
void qrOpenFileHeader(TqrBaseFile* file, const TqrPassPhrases* keys);
// Formats block 0 of a new file through the format of signature.
void qrInitializeHeader(TqrBaseFile* file, TqrBaseTransaction* transaction, const TqrPassPhrases* keys,
                        uint32_t signature);
// Blocks on disk (file size div block size).
uint32_t qrGetFileBlockCount(TqrBaseFile* file);
// Reads every block on disk in turn (null when a read fails) until the
// callback answers 1; answers the last answer (0 for an empty file).
using ScanCallback = std::function<int(uint32_t blockNumber, const uint8_t* image)>;
int qrScanFile(TqrBaseFile* file, const ScanCallback& callback);
// Frees every version of the file and takes it out of its transaction.
void qrDiscardFileBlocks(TqrBaseFile* file);
// Whether someone still reads or changes the file's cached versions: a
// transaction that changed it, a pinned image, one waiting to be written,
// or a snapshot's view of it.  Under the padlock.
bool qrFileBlocksInUse(TqrBaseFile* file);
// Marks a cached block freed in the transaction (see the .cpp).
void qrDiscardBlock(TqrBaseFile* file, uint32_t blockNumber, TqrBaseTransaction* transaction);

// Used by the commit (storage_transaction.cpp), under the padlock.
void qrModifyBlock(TqrReadOnlyBlock* block, TqrBaseTransaction* transaction);
void qrFreeModifiedVersion(TqrModifiedBlock* version);
void qrFreeCommittedVersion(TqrReadOnlyBlock* block);
// A header's block count, range-checked (`qrErrCorruptFile` (8962)).
uint32_t qrHeaderBlockCount(TqrBaseFile* file, const uint8_t* headerImage);
// A file snapshot link of a snapshot transaction for a file.
TqrFileSnapShotLink* qrMakeFileSnapshot(TqrBaseTransaction* transaction, TqrBaseFile* file);
// The image of the newest modified version (materialised when empty), for
// writing.
uint8_t* qrModifiedImage(TqrModifiedBlock* version);
// A modified version's image for reading: read back from the table file when
// it lives there alone.  Not for an empty version.
uint8_t* qrModifiedImageForRead(TqrModifiedBlock* version);
// Whether a version may leave the cache by being written to its own place in
// the table file before the commit: the only version of a block past the
// file's committed end (no committed structure reads it, and a crash or a
// rollback leaves only bytes past that end), of a file on disk.
bool qrCanWriteEarly(const TqrModifiedBlock* version);
// Whether a version's image waits in temporary storage, unchanged since it
// was verified and its CRC-32C taken on the way out: the commit then checks
// it and journals its CRC without reading it back.
bool qrCheckedWhileSwapped(const TqrModifiedBlock* version);
// Writes the freed-block form into version: common header and owner kept,
// own number set, the rest zero.
void qrFormatFreedImage(TqrModifiedBlock* version);

}  // namespace qr
