// The journal that makes a commit all-or-nothing across table files, and the
// recovery that replays journals left behind when a folder is opened.
//
// A commit writes the images of the blocks it changes into a journal file
// "<folder>/<number>.n$2" and makes it durable, and only then writes the
// table files; the journal goes once the tables are durable.  The three
// engine classes differ in the images they keep: prior and new (kind 0), new
// only (kind 1), prior only (kind 2, the default).
//
// File layout (little-endian): a 12-byte header {"QRJH", form, kind}; per
// image a 268-byte record {"QRJR", block number, size code, image flag 255
// prior / 0 new, 2 zero bytes, the table file's name inside the journal's
// folder as 1 length byte and up to 255 characters} followed by the image as
// the table file stores it (encrypted when the file is, block 0 never); per
// table file one record of flag 1 whose block-number field counts the blocks
// the commit writes to the file, followed by that many {block number,
// CRC-32C of the block as stored}; and a 32-byte completion mark {"QRJM",
// record count, transaction number (64 bits), offset of the mark (64 bits),
// CRC-32C of everything before the mark, CRC-32C of the mark's first 28
// bytes}.  The CRC takes the form as 1: a commit that fails once its journal
// is complete sets it to 2, so that recovery replays the journal whatever the
// files show.  Before the commit's records, a transaction that writes
// changed committed blocks in place (Spill) leaves batches of their prior
// images, each closed by a 32-byte spill mark of the completion mark's
// layout with the signature "QRJS"; recovery undoes a journal without a
// completion mark back to its last spill mark that verifies, whatever the
// files' stamps, before any other journal.  A file whose blocks are encrypted gets no flag-1 record (their
// stored bytes are not known before they are written): a commit to one
// removes its journal with a folder sync.  Form 1 says the journal is complete exactly when its mark
// verifies.  Journals of the earlier form (form 0 while written, 0xFFFFFFFF
// once complete, absolute table names, no mark and no flag-1 records) are
// still recovered.
//
// States of a journal engine, and the call behind each move:
//   idle --BeginWrite--> writing --EndWrite--> complete --Finish--> finished
// A journal still "writing" when it is freed is deleted: the commit has not
// touched a table file.  A "complete" one that is freed without Finish is
// kept, since its commit may have changed table files half way: recovery
// must see it.
//
// Invariants:
//   1. The commit order is: journal created (the folder synced); header,
//      records and mark written with one gathered write (a journal above
//      qrJournalWriteAhead bytes: in pieces of that size) and synced once;
//      table blocks written and synced; journal removed without a folder
//      sync.  Only then does the commit return.  A block written in place
//      before the commit follows its prior image and a spill mark, synced.
//   2. A journal that comes back after a crash (its removal was not durable)
//      never undoes its commit or a later one: recovery skips, per file, a
//      journal whose number is below the one in the file's header, and
//      replays prior images only when some file does not hold every block
//      the commit wrote.  Commit numbers grow per file (the commit takes a
//      number above every number its files carry).
//   3. A journal name is created exclusively: a clash fails the commit before
//      anything is written.
//   4. Every table file must lie in the journal's folder and its name fit a
//      record; both are checked before the journal is created (a journal
//      that takes its entries one at a time checks each file before its
//      first record; a failure leaves an incomplete journal, deleted).
//   5. Recovery trusts nothing in a journal: every record is checked, every
//      target resolved inside the folder being recovered and checked to be a
//      table file of a registered format with the record's size code, before
//      the first image is written.
#pragma once

#include "foundation/qrllMemoryManager.h"
#include "storage/commit_journal.h"
#include "storage/crash_point.h"
#include "storage/file_system.h"
#include "storage/qrsrBufferManager.h"
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

QR_DECLARE_ENGINE_EXCEPTION(EqrJournalEngineException, EqrServerException);

constexpr uint32_t qrJournalHeaderSize = 12;
constexpr uint32_t qrJournalRecordSize = 268;
constexpr uint32_t qrJournalMaxNameLength = 255;
constexpr uint32_t qrJournalComplete = 0xFFFFFFFFu;  // the earlier form's complete flag
constexpr uint32_t qrJournalMarked = 1;  // form: complete when the mark verifies
constexpr uint32_t qrJournalMarkedFailed = 2;  // the same, its commit failed: replay it whatever the files hold
constexpr uint32_t qrJournalMarkSize = 32;
constexpr uint8_t qrJournalWrittenBlocks = 1;  // record flag: the blocks written to a file
constexpr uint8_t qrJournalPriorImage = 255;
constexpr uint8_t qrJournalNewImage = 0;
// Bytes of a journal held in memory before they are written (synced only
// when the journal is complete).
constexpr uint64_t qrJournalWriteAhead = uint64_t{4} << 20;

// One changed block of a commit, as the commit hands it to the journal and to
// the table file.  Images are as the cache holds them (decrypted).
struct TqrJournalEntry {
  TqrBaseFile* File = nullptr;         // open for writing
  uint32_t BlockNumber = 0;
  const uint8_t* PriorImage = nullptr;  // the committed image; null for a block the commit appends
  const uint8_t* NewImage = nullptr;
  // Instead of NewImage, for a journal that keeps only prior images: the
  // CRC-32C of a new image the table file holds already.
  bool NewCrcOnly = false;
  uint32_t NewCrc = 0;
};

// The bytes of the pieces waiting for the journal's next write (record
// heads, copied and encrypted images): handed out from chunks that stay
// with the journal from one write to the next, and that a journal freed
// leaves to its thread (up to qrJournalScratchKept bytes) for the next
// one, so a commit copies its records into memory already mapped.  What
// Take answers stays valid until Reset.
constexpr size_t qrJournalScratchKept = size_t{8} << 20;
class JournalScratch {
 public:
  JournalScratch() = default;
  ~JournalScratch();
  JournalScratch(const JournalScratch&) = delete;
  JournalScratch& operator=(const JournalScratch&) = delete;
  // n bytes of scratch, their contents undefined.
  uint8_t* Take(size_t n);
  // Every byte taken is free again; the chunks stay.
  void clear();

 private:
  struct Chunk {
    std::unique_ptr<uint8_t[]> Bytes;
    size_t Size = 0;
  };
  std::vector<Chunk> chunks_;
  size_t current_ = 0;  // the chunk Take cuts from
  size_t used_ = 0;     // bytes of it taken
};

class TqrBaseJournalEngine : public TqrObject {
  QR_CLASS(TqrBaseJournalEngine, TqrObject)
 public:
  // Closes the journal; deletes it unless it is complete and not finished.
  // One that spilled and neither completed nor was undone is undone first;
  // when that fails it stays and its folder fails until recovery.
  void BeforeDestruction() override;

  virtual uint32_t GetKind() const = 0;
  // Names the journal file; the file system is the process's at this moment.
  void Create(const std::string& fileName);
  // Names the journal file and creates it at once, exclusively, the folder
  // synced (`qrErrCannotAccessFile` (9221) when the name exists): the first
  // step of the commit protocol taken before the commit is known.  Until
  // BeginWrite the file is empty, which recovery deletes as incomplete.
  void MakeAhead(const std::string& fileName);
  // Checks that every entry's file lies in the journal's folder and its name
  // fits a record (`qrErrInvalidName` (10068) otherwise), then creates the journal exclusively
  // (`qrErrCannotAccessFile` (9221) when the name exists; the folder is synced)
  // unless it was made ahead.
  void BeginWrite(const std::vector<TqrJournalEntry>& entries);
  // The check of BeginWrite for an entry whose file it has not seen yet
  // (a journal that takes its entries one at a time).
  void CheckEntry(const TqrJournalEntry& entry);
  // Takes the images of one block that this kind keeps, and the check of
  // the block as the file will store it.  The images must stay valid until
  // EndWrite, unless the engine copies them (CopyImages).
  void WriteBlock(const TqrJournalEntry& entry);
  // Writes header, records and completion mark with one gathered write and
  // syncs them once: the journal is complete.  Once more than
  // qrJournalWriteAhead bytes wait, what waits is written at once (still
  // synced only here), so a large commit needs no more memory than that.
  void EndWrite();
  // Before the commit, for committed blocks a transaction writes in place
  // when they leave the cache (prior journal only, files not encrypted, never
  // block 0): their prior images, each block's once whatever the calls, then
  // a spill mark (as the completion mark, signature "QRJS") and a sync.
  // Only after it returns may the new images reach the table files.  From
  // then on the journal is never deleted unread: recovery puts back the
  // images before the last spill mark that verifies, unless a completion
  // mark follows; the commit goes on writing behind the spilled records
  // (its WriteBlock calls give no prior image for a spilled block).
  void Spill(const std::vector<TqrJournalEntry>& entries);
  // Whether Spill journalled the block's prior image.
  bool HasSpilled(const TqrBaseFile* file, uint32_t blockNumber) const;
  // Reads back a spilled block's prior image (the committed image, which
  // the table file no longer holds) into image (the file's block size).
  void ReadSpilled(const TqrBaseFile* file, uint32_t blockNumber, uint8_t* image);
  // A transaction that spilled and does not commit: puts the prior images
  // back into the table files and syncs them, then cuts the journal to
  // nothing, syncs it and removes it (an empty journal is incomplete, so
  // one that comes back never undoes a later commit).  On a failure the
  // journal stays for recovery.
  void Undo();
  // Spilled images neither committed (the journal complete) nor put back.
  bool HasSpills() const { return !spilled_.empty() && !complete_ && !finished_; }
  // After the table files are durable: closes and removes the journal,
  // leaving the removal to the folder's next sync.  The commit is durable
  // by then, so a journal whose blocks recovery can check and that cannot
  // be removed does not fail it: the failure is logged (qrJournalRemovalLog)
  // and the journal removed by the folder's next commit or recovery.  One
  // recovery could not check (encrypted blocks) would be replayed over the
  // commit: its removal failure raises `qrErrDeleteFailure` (15393).
  void Finish();

  void WriteRecord(const TqrJournalEntry& entry, bool prior);
  // After a failure once the journal is complete: marks it for replay
  // whatever the files hold (a failed sync may leave the cache showing
  // blocks the disk lacks), best effort.
  void KeepForReplay();

  // The commit's number, which the mark carries (the number in the file
  // name until set).
  uint64_t TransactionNumber = 0;
  // Copies the images WriteBlock takes, which then need to stay valid only
  // for the call.
  bool CopyImages = false;
  std::string JournalFileName;
  bool IsComplete() const { return complete_; }
  bool IsMadeAhead() const { return madeAhead_; }

 private:
  // Raises code with a text naming the journal's folder and the OS error.
  void Raise(int32_t code, int osError) const;
  void CloseHandle();
  // Creates JournalFileName exclusively, the folder synced.
  void OpenNew();

  struct FileChecks {
    TqrBaseFile* File;
    std::vector<uint8_t> Pairs;  // {block number, CRC-32C} per block
  };
  // A record head appended to the pieces of the journal.
  void RecordHead(TqrBaseFile& file, uint32_t blockNumber, uint8_t flag);
  void AddPiece(const void* data, size_t size);
  // Writes the pieces waiting, without a sync.
  void WritePieces();
  // Writes the pieces waiting and a mark of the signature after them, in
  // one request, without a sync; crc_ and written_ take them in.
  void WriteMarked(uint32_t signature);

  std::shared_ptr<FileSystem> fs_;
  std::unique_ptr<FileHandle> handle_;
  std::vector<FileSlice> pieces_;             // waiting to be written, in file order
  JournalScratch owned_;                      // record heads, copied and encrypted images
  std::vector<FileChecks> checks_;
  std::vector<const TqrBaseFile*> checked_;   // files whose place and name were checked
  uint8_t header_[qrJournalHeaderSize] = {};
  uint64_t written_ = 0;   // bytes already written
  uint64_t waiting_ = 0;   // bytes of the pieces
  uint32_t crc_ = 0;       // of the bytes written
  uint32_t records_ = 0;
  // Where each spilled block's prior image lies in the journal.
  std::map<std::pair<const TqrBaseFile*, uint32_t>, uint64_t> spilled_;
  bool uncheckable_ = false;  // blocks of an encrypted file were journalled
  bool created_ = false;  // this engine made the file (never a clashing one)
  bool madeAhead_ = false;  // made by MakeAhead, BeginWrite not called yet
  bool complete_ = false;
  bool finished_ = false;
};

// Prior and new images (kind 0).
class Tqr1xJournalEngine : public TqrBaseJournalEngine {
  QR_CLASS_WITH_FACTORY(Tqr1xJournalEngine, TqrBaseJournalEngine,
                        []() -> TqrObject* { return qr::create<Tqr1xJournalEngine>(); })
 public:
  uint32_t GetKind() const override { return 0; }
};

// New images only (kind 1).
class Tqr1xCommitJournalEngine : public Tqr1xJournalEngine {
  QR_CLASS_WITH_FACTORY(Tqr1xCommitJournalEngine, Tqr1xJournalEngine,
                        []() -> TqrObject* { return qr::create<Tqr1xCommitJournalEngine>(); })
 public:
  uint32_t GetKind() const override { return 1; }
};

// Prior images only (kind 2): blocks the commit appends have no record.
class Tqr1xRollbackJournalEngine : public Tqr1xJournalEngine {
  QR_CLASS_WITH_FACTORY(Tqr1xRollbackJournalEngine, Tqr1xJournalEngine,
                        []() -> TqrObject* { return qr::create<Tqr1xRollbackJournalEngine>(); })
 public:
  uint32_t GetKind() const override { return 2; }
};

// The journal class in use (Tqr1xRollbackJournalEngine once the journal
// classes are registered); null means commits write no journal.
extern const ClassInfo* JournalEngineClass;
// The kind of a journal class (one of the three above).
uint32_t qrJournalKindOf(const ClassInfo& journalClass);
// A new journal engine of JournalEngineClass, or null when none is set.
TqrBaseJournalEngine* qrCreateJournalEngine();
// Registers the three classes by name and sets JournalEngineClass when unset;
// the reverse clears it when it still names one of them.
void qrRegisterJournalEngines();
void qrUnregisterJournalEngines();

// "<folder>/<number>.n$2".
std::string qrJournalFileName(const std::string& folder, uint32_t transactionNumber);

// The journal a transaction's commit drives (storage/commit_journal.h), over
// a journal engine that copies the images: the first WriteBlock creates the
// journal file, each block's records go to the engine at once (written ahead
// in pieces of qrJournalWriteAhead bytes), and the commit may swap images
// out between blocks, so that a commit of any size stays within the cache's
// memory.  EndWrite writes the rest, syncs and completes the journal.  A
// failure of EndWrite once the journal may be complete on disk keeps it and
// fails the folder; Delete removes it once the table files are durable.
class TqrEngineCommitJournal : public TqrCommitJournal {
  QR_CLASS(TqrEngineCommitJournal, TqrCommitJournal)
 public:
  // Takes the engine, which must not have been created yet.
  TqrEngineCommitJournal(std::string fileName, TqrBaseJournalEngine* engine);

  void BeginWrite() override;
  void WriteBlock(TqrBaseTransaction* transaction, TqrReadOnlyBlock* block) override;
  void EndWrite() override;
  // QR_CRASH_AT points "tables-synced" (on entry) and "journal-removed".
  void Delete() override;
  void KeepFile() override { Engine->KeepForReplay(); }
  bool CanSpill(const TqrBaseFile* file) override;
  void Spill(TqrBaseTransaction* transaction, TqrReadOnlyBlock* const* blocks, const uint8_t* const* images,
             size_t count) override;
  bool HasSpilled(const TqrBaseFile* file, uint32_t blockNumber) const override {
    return Engine->HasSpilled(file, blockNumber);
  }
  void ReadSpilled(const TqrBaseFile* file, uint32_t blockNumber, uint8_t* image) override {
    Engine->ReadSpilled(file, blockNumber, image);
  }
  bool HasSpills() const override { return Engine->HasSpills(); }
  void UndoSpills() override;

  qrOwned<TqrBaseJournalEngine> Engine;

 private:
  bool begun_ = false;  // the engine has made the journal file
};

// A commit journal of JournalEngineClass for transaction number n in folder,
// or null when commits write no journal.  It is one made ahead when the
// folder has one stocked (see below).
TqrCommitJournal* qrCreateCommitJournal(const std::string& folder, uint64_t transactionNumber);

// Journals made ahead of their commits ("<folder>/ahead-<n>.n$2": created,
// the folder synced, empty).  A commit that takes one skips the creation and
// the folder sync, which would otherwise fall inside the time it holds its
// tables' links; the rest of its protocol is unchanged (the journal's order
// in recovery is its mark's number, never its name).  A folder is stocked
// only while a table folder serves it and only by commits that overlapped
// another commit to it; everything stocked goes (removed, the folder synced)
// before recovery of the folder lists its journals and when its service
// ends.  Recovery passes by a journal being made ahead meanwhile (open, so
// that it could not be examined), which is then never stocked: its maker
// removes it.
// Thread-safe.
//
// Serves the folder (stocking allowed) or ends its service.
void qrServeJournalStock(const std::string& folder, bool serve);
// Called as a commit to folder begins its journal: answers whether another
// commit to it is under way.
bool qrJournalCommitBegins(const std::string& folder);
// Called as that commit ends, whether it failed or not; with restock, makes
// one journal ahead for the folder when it is served, not failed and has
// fewer than qrJournalStockSize stocked or being made.  A journal that
// cannot be made is not an error (the next commit creates its own).
void qrJournalCommitEnds(const std::string& folder, bool restock);
constexpr size_t qrJournalStockSize = 4;
// The journals stocked for folder now.
size_t qrStockedJournals(const std::string& folder);

// The whole durable commit of entries under journal, in the order of
// invariant 1 (the journal's number is its TransactionNumber).  A failure before the journal is complete leaves every table
// file as it was (the journal is deleted when the engine is freed).  A failure
// after keeps the journal and fails the folder: it takes no further commit
// (`qrErrRecoveryFailed` (15509)) until qrRecoverJournals has run on it, since the kept journal could
// otherwise undo a later commit.
void qrCommitJournalled(TqrBaseJournalEngine& journal, const std::vector<TqrJournalEntry>& entries);

// The failures to remove a finished journal this process met, oldest first
// (at most the last 64): "<journal>: <OS error text> (<errno>)".
std::vector<std::string> qrJournalRemovalLog();

// Handles a caller holds open on table files, by full name (borrowed).
using TqrOpenHandles = std::map<std::string, FileHandle*>;

// What recovery did with one journal.
struct TqrJournalRecovery {
  std::string JournalName;  // the full name
  std::string Action;       // "replayed prior images", "deleted incomplete journal", "kept: <why>"
};

// Processes every "*.n$2" journal of folder (but one being made ahead, see
// above): incomplete ones (short, flag 0,
// a header that never reached the disk, or a mark that does not verify) are
// deleted; complete ones are replayed (prior images for kind 2, and for
// kind 0 when recoveringKind is 2; new images otherwise) and then deleted,
// those of the earlier form first, then prior images newest first and new
// images oldest first; one that is not a journal is kept and reported, and
// the others are processed.  A folder that does not exist raises `qrErrNoSuchDirectory` (10018); a
// complete journal that cannot be replayed is kept and raises `qrErrRecoveryFailed` (15509) naming
// it (journals after it stay for the next recovery).  open: the handles the
// caller holds on table files of the folder, by full name; those files are
// read, written and synced through them.
std::vector<TqrJournalRecovery> qrRecoverJournals(const std::string& folder, uint32_t recoveringKind,
                                                  const TqrOpenHandles* open = nullptr);
// As above, with the kind of JournalEngineClass (2 when none is set).
std::vector<TqrJournalRecovery> qrRecoverJournals(const std::string& folder, const TqrOpenHandles* open = nullptr);

// Applies one complete journal's images of one kind (newImages: the new
// images, else the prior ones) to the table files it names inside folder,
// after checking all of it.  Raises on the first fault found.
void qrReplayJournal(const std::string& journalFileName, const std::string& folder, bool newImages);

}  // namespace qr
