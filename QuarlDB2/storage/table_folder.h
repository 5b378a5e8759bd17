// The entry point table engines use to keep tables in files of one folder:
// the folder, its table files opened or created through the buffer manager,
// and transactions that commit (journalled, durable) or roll back.
//
// A table engine works like this:
//   TqrTableFolder folder(bufferManager, "/data/db");
//   TqrBaseFile* file = folder.CreateTableFile("t.dat", {});   // or OpenTableFile
//   TqrBlockAccess blocks(file, 0, "t", nullptr);              // the main table
//   qrOwned<TqrTableTransaction> t = folder.StartTransaction();
//   {
//     qrOwned<TqrBaseFileHeaderAccess> header = blocks.OpenHeader(t.get(), true);
//     uint32_t at = header->GetSection("Record", 32, true, true);  // header->HeaderImage + at
//     uint32_t n;
//     PinnedBlock b = qrAllocateBlock(*header, t.get(), 1, &n);    // owner id 1
//     ... write b.Image() ...
//   }
//   t->Commit();                                                 // or t->Rollback()
// Blocks are read and changed with blocks.GetBlock(t, n, owner, forWrite)
// and freed with qrFreeBlock.  A nested table of the file has its own
// TqrBlockAccess(file, ownerId, name, &blocks); its header block is made in
// the first writing transaction that opens it.
//
// Owns: a folder owns its lock and the file objects it opened; it borrows the
// buffer manager, which must outlive it.  A transaction borrows its folder.
//
// Invariants:
//   1. Every file of a folder lies directly inside it (names are taken
//      relative to it); a commit's journal lies there too.
//   2. An outermost commit is all-or-nothing across the files it changed: it
//      writes a journal of the class in use (none when none is registered)
//      and returns only once the files are durable and the journal is gone.
#pragma once

#include "foundation/qrllMemoryManager.h"
#include "storage/block_access.h"
#include "storage/qrseJournalEngine.h"
#include "storage/qrsrEncryptionEngineBase.h"
#include "storage/storage_transaction.h"
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qr {

class FileHandle;
class TqrTableFolder;

// The lock file that makes one engine (process) the only server of a folder.
constexpr const char* qrFolderLockFileName = "quarldb.lck";

// Holds the folder lock: a lock on the directory itself (where the file
// system has one) and an exclusive open of the folder's lock file through
// the file system, whose share locks the system drops with the handles (when
// they are freed, and when the process dies).  A shared (reading) lock makes
// no file: it shares the lock file only when one is there, and makes one
// only where the directory cannot be locked.  Recovery and journals of a
// folder run under it.
class TqrFolderLock {
 public:
  // `qrErrFileLocked` (10245) naming the folder when another engine serves it.  A shared lock
  // (a reading engine's) admits other readers and refuses a writer.
  explicit TqrFolderLock(const std::string& folder, bool shared = false);
  ~TqrFolderLock();
  TqrFolderLock(const TqrFolderLock&) = delete;
  TqrFolderLock& operator=(const TqrFolderLock&) = delete;

 private:
  std::unique_ptr<FileHandle> handle_;
  std::unique_ptr<FileHandle> directory_;
};

// How a new table file is made.
struct TqrTableFileOptions {
  uint8_t SizeCode = 0;          // blocks of 4096 << SizeCode bytes
  std::string EncryptionEngine;  // a registered block-encryption engine; empty for none
  TqrPassPhrases Keys;           // the pass phrases of an encrypted file
  std::string StreamEngine;      // named in the header for the stream engine
  bool Scratch = false;          // a work table's file (TqrBaseFile::Scratch) from its creation on
  // A scratch file with no file on disk at all (qrffTemporary): its blocks
  // live in the cache, and beyond its limit in the cache's temporary
  // storage.  Honoured only when that storage takes the file's blocks, so
  // that a large work table never has to stay in memory whole.
  bool InMemory = false;
};

// A transaction over the files of one folder.  Commit and Rollback end the
// innermost level; the transaction is over when no level is left
// (LevelCount() == 0).  StartLevel opens a nested level.
class TqrTableTransaction : public TqrBaseTransaction {
  QR_CLASS(TqrTableTransaction, TqrBaseTransaction)
 public:
  TqrTableTransaction(TqrTableFolder* folder, bool snapshot);
  // A nested level merges into its parent; the outermost commit writes the
  // journal, the files and removes the journal before it returns.  A
  // transaction marked corrupt or deadlocked raises its state's code.
  void Commit() override;
  // Drops the innermost level's changes; rolling back a joined level only
  // marks the transaction corrupt.
  void Rollback() override;
  // The commit's journal, made early: changed committed blocks of the
  // folder's tables go to their own place when they leave the cache.
  TqrCommitJournal* SpillJournal() override;

  TqrTableFolder* Folder;
};

class TqrTableFolder : public TqrObject {
  QR_CLASS(TqrTableFolder, TqrObject)
 public:
  // folder must exist (`qrErrNoSuchDirectory` (10018)).  The folder is locked for this engine (`qrErrFileLocked` (10245)
  // when another serves it), then the journals left in it are recovered (a
  // complete one that cannot be replayed raises `qrErrRecoveryFailed` (15509) and stays).
  TqrTableFolder(TqrBufferManager* bufferManager, const std::string& folder);
  // readOnly: the folder is only read (the lock shared with other readers,
  // no recovery, table files opened for reading, none created).
  TqrTableFolder(TqrBufferManager* bufferManager, const std::string& folder, bool readOnly);
  // Frees the file objects (their cached blocks go with them), then the lock.
  void BeforeDestruction() override;

  // A new "QR!2" table file named inside the folder, its header committed;
  // `qrErrTableExists` (13060) when the name exists.
  TqrBaseFile* CreateTableFile(const std::string& name, const TqrTableFileOptions& options);
  // An existing table file with its header read (keys for an encrypted one).
  TqrBaseFile* OpenTableFile(const std::string& name, const TqrPassPhrases* keys = nullptr);
  // Frees the file object; no transaction may still change it.
  void CloseTableFile(TqrBaseFile* file);
  // The open file object of a name of the folder, or null.
  TqrBaseFile* FindTableFile(const std::string& name) const;
  qrOwned<TqrTableTransaction> StartTransaction(bool snapshot = false);
  // A folder a failed commit left failed recovers here as it would at
  // opening: the journal kept puts the prior images back and syncs them
  // (through the open files' own descriptors), the cache drops what it held
  // of the open files so that they are read again, a sync error that stuck
  // to them goes, and the failure is cleared.  A recovery that fails too
  // raises `qrErrRecoveryFailed` (15509) and the folder stays failed, its
  // refusals naming the recovery's failure.  Nothing happens for a folder
  // that has not failed, a read-only one, or while a transaction, a pinned
  // image, a pending write or a snapshot still uses an open file's cached
  // images.  The buffer manager runs it before refusing a block operation
  // in a failed folder (TqrBufferManager::CheckFolder).
  void RecoverAfterFailure();
  // The full name of a file of the folder.
  std::string PathOf(const std::string& name) const;

  TqrBufferManager* BufferManager;
  std::string Folder;  // absolute, without a trailing "/"
  bool ReadOnly = false;
  // What the recovery at opening did.
  std::vector<TqrJournalRecovery> Recovered;

 private:
  // Takes a file object on as one of the folder's.
  TqrBaseFile* Keep(qrOwned<TqrBaseFile> file);

  std::unique_ptr<TqrFolderLock> lock_;
  // Changed under the buffer manager's padlock: a recovery may walk it from
  // any thread.
  std::vector<qrOwned<TqrBaseFile>> files_;
};

// Allocates a block for ownerId through an open writable header access of the
// table; the image comes pinned, its own number and owner set.
PinnedBlock qrAllocateBlock(TqrBaseFileHeaderAccess& header, TqrBaseTransaction* transaction, int32_t ownerId,
                            uint32_t* blockNumber);
// Frees block n of the table that owns it (owner checked when ownerId != 0).
void qrFreeBlock(TqrBaseFileHeaderAccess& header, TqrBaseTransaction* transaction, uint32_t blockNumber,
                 int32_t ownerId);

}  // namespace qr
