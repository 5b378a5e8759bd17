// The journal that makes a commit all-or-nothing across table files, and the
// recovery that replays journals left behind when a folder is opened.
//
// A commit writes the images of the blocks it changes into a journal file
// "<folder>/<number>.n$2", makes it durable, marks it complete, and only then
// writes the table files; the journal goes once the tables are durable.  The
// three engine classes differ in the images they keep: prior and new (kind 0),
// new only (kind 1), prior only (kind 2, the default).
//
// File layout (little-endian): a 12-byte header {"QRJH", complete flag 0 or
// 0xFFFFFFFF, kind}, then per image a 268-byte record {"QRJR", block number,
// size code, image flag 255 prior / 0 new, 2 zero bytes, the table file's full
// name as 1 length byte and up to 255 characters} followed by the image as the
// table file stores it (encrypted when the file is, block 0 never).
//
// States of a journal engine, and the call behind each move:
//   idle --BeginWrite--> writing --EndWrite--> complete --Finish--> finished
// A journal still "writing" when it is freed is deleted: the commit has not
// touched a table file.  A "complete" one that is freed without Finish is
// kept, since its commit may have changed table files half way: recovery
// must see it.
//
// Invariants:
//   1. The commit order is: journal written and synced, its folder synced,
//      complete flag written and synced, table blocks written and synced,
//      journal removed and its folder synced.  Only then does the commit
//      return, so no stale journal can undo a reported commit.
//   2. A journal name is created exclusively: a clash fails the commit before
//      anything is written.
//   3. Every table-file name is checked to fit a record before the journal
//      is created.
//   4. Recovery trusts nothing in a journal: every record is checked, every
//      target resolved inside the folder being recovered and checked to be a
//      table file of a registered format with the record's size code, before
//      the first image is written.
#pragma once

#include "foundation/qrllMemoryManager.h"
#include "storage/commit_journal.h"
#include "storage/file_system.h"
#include "storage/qrsrBufferManager.h"
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

QR_DECLARE_ENGINE_EXCEPTION(EqrJournalEngineException, EqrServerException);

constexpr uint32_t qrJournalHeaderSize = 12;
constexpr uint32_t qrJournalRecordSize = 268;
constexpr uint32_t qrJournalMaxNameLength = 255;
constexpr uint32_t qrJournalComplete = 0xFFFFFFFFu;
constexpr uint8_t qrJournalPriorImage = 255;
constexpr uint8_t qrJournalNewImage = 0;

// One changed block of a commit, as the commit hands it to the journal and to
// the table file.  Images are as the cache holds them (decrypted).
struct TqrJournalEntry {
  TqrBaseFile* File = nullptr;         // open for writing
  uint32_t BlockNumber = 0;
  const uint8_t* PriorImage = nullptr;  // the committed image; null for a block the commit appends
  const uint8_t* NewImage = nullptr;
};

class TqrBaseJournalEngine : public TqrObject {
  QR_CLASS(TqrBaseJournalEngine, TqrObject)
 public:
  // Closes the journal; deletes it unless it is complete and not finished.
  void BeforeDestruction() override;

  virtual uint32_t GetKind() const = 0;
  // Names the journal file; the file system is the process's at this moment.
  void Create(const std::string& fileName);
  // Checks that every entry's file name fits a record (`qrErrInvalidName` (10068) otherwise),
  // then creates the journal exclusively (`qrErrCannotAccessFile` (9221) when the name exists) and
  // writes the incomplete header.
  void BeginWrite(const std::vector<TqrJournalEntry>& entries);
  // Appends the images of one block that this kind keeps.
  void WriteBlock(const TqrJournalEntry& entry);
  // Syncs the records and the folder, then writes and syncs the complete flag.
  void EndWrite();
  // After the table files are durable: closes and removes the journal,
  // durably.
  void Finish();

  void WriteHeader(bool complete);
  void WriteRecord(const TqrJournalEntry& entry, bool prior);

  std::string JournalFileName;
  bool IsComplete() const { return complete_; }

 private:
  void Raise(int32_t code, const char* format, int osError) const;
  void CloseHandle();

  std::shared_ptr<FileSystem> fs_;
  std::unique_ptr<FileHandle> handle_;
  uint64_t end_ = 0;
  bool created_ = false;  // this engine made the file (never a clashing one)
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
// a journal engine.  The engine takes every entry before it writes the first
// record, so BeginWrite and WriteBlock only collect the changed blocks and
// EndWrite writes, syncs and completes the whole journal.  The images stay
// valid until then: the commit holds the buffer manager's padlock and runs
// no eviction pass between its WriteBlock calls and EndWrite.  A failure of
// EndWrite once the journal may be complete on disk keeps it and fails the
// folder; Delete removes it durably once the table files are.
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
  void KeepFile() override {}

  qrOwned<TqrBaseJournalEngine> Engine;

 private:
  std::vector<TqrJournalEntry> entries_;
};

// A commit journal of JournalEngineClass for transaction number n in folder,
// or null when commits write no journal.
TqrCommitJournal* qrCreateCommitJournal(const std::string& folder, uint64_t transactionNumber);

// The whole durable commit of entries under journal, in the order of
// invariant 1.  A failure before the journal is complete leaves every table
// file as it was (the journal is deleted when the engine is freed).  A failure
// after keeps the journal and fails the folder: it takes no further commit
// (`qrErrRecoveryFailed` (15509)) until qrRecoverJournals has run on it, since the kept journal could
// otherwise undo a later commit.
void qrCommitJournalled(TqrBaseJournalEngine& journal, const std::vector<TqrJournalEntry>& entries);

// Ends the process at once (_exit(3)) when the environment variable
// QR_CRASH_AT names this point of the commit protocol: "journal-written",
// "journal-complete", "tables-written", "tables-synced", "journal-removed".
void qrCrashPoint(std::string_view point);

// What recovery did with one journal.
struct TqrJournalRecovery {
  std::string JournalName;  // the full name
  std::string Action;       // "replayed prior images", "deleted incomplete journal", "kept: <why>"
};

// Processes every "*.n$2" journal of folder in name order: incomplete ones
// (short, or flag 0) are deleted; complete ones are replayed (prior images
// for kind 2, and for kind 0 when recoveringKind is 2; new images otherwise)
// and then deleted; one whose signature is wrong is kept and reported, and
// the others are processed.  A folder that does not exist raises `qrErrNoSuchDirectory` (10018); a
// complete journal that cannot be replayed is kept and raises `qrErrRecoveryFailed` (15509) naming
// it (journals after it stay for the next recovery).
std::vector<TqrJournalRecovery> qrRecoverJournals(const std::string& folder, uint32_t recoveringKind);
// As above, with the kind of JournalEngineClass (2 when none is set).
std::vector<TqrJournalRecovery> qrRecoverJournals(const std::string& folder);

// Applies one complete journal's images of one kind (newImages: the new
// images, else the prior ones) to the table files it names inside folder,
// after checking all of it.  Raises on the first fault found.
void qrReplayJournal(const std::string& journalFileName, const std::string& folder, bool newImages);

}  // namespace qr
