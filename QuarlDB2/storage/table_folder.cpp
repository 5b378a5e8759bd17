// Table files of one folder and the transactions over them.
#include "storage/table_folder.h"
#include "foundation/consistency_check.h"
#include "foundation/qrllErrors.h"
#include "foundation/sync_point.h"
#include "storage/failed_folders.h"
#include "storage/file_system.h"
#include "storage/path_names.h"
#include "storage/qrseHeaderAccess.h"
#include "storage/qrseJournalEngine.h"
#include "storage/qrsrFileHandling.h"
#include "storage/system_file.h"
#include <algorithm>
#include <cerrno>

namespace qr {

// --- TqrTableTransaction -----------------------------------------------------------------------

TqrTableTransaction::TqrTableTransaction(TqrTableFolder* folder, bool snapshot)
    : TqrBaseTransaction(folder->BufferManager, snapshot, nullptr), Folder(folder) {}

void TqrTableTransaction::Commit() {
  QR_SYNC_POINT("commit-start");
  if (int32_t e = GetStateError()) throw EqrBaseException(e);
  if (IsNested()) {
    if (!InnermostLevel()->DropNesting()) return;
    BufferManager->Commit(this, nullptr, false);
  } else {
    // The journal makes the commit all-or-nothing across the files that
    // must survive a crash.
    const bool durable = std::any_of(Files.begin(), Files.end(), [](const TqrBaseFile* f) { return !f->Scratch; });
    if (!Journal && durable) Journal.reset(qrCreateCommitJournal(Folder->Folder, TransactionNumber));
    qrOwned<TqrFlushList> list(qr::create<TqrFlushList>(BufferManager));
    try {
      BufferManager->Commit(this, list.get(), false);
    } catch (...) {
      // A journal the commit did not take on guards nothing yet (an
      // incomplete one is deleted, a complete one kept); another try starts
      // a new one.  One that holds blocks written in place stays for the
      // rollback, the only step left, which puts them back.
      if (Journal && Journal->HasSpills())
        SetFailed();
      else
        Journal.reset();
      throw;
    }
    list->WriteFiles(true);
  }
  QR_SYNC_POINT("commit-end");
  FreeLevel();
  if (LevelCount() > 0) BufferManager->CommitIfRequested(this);
}

TqrCommitJournal* TqrTableTransaction::SpillJournal() {
  if (!Journal) Journal.reset(qrCreateCommitJournal(Folder->Folder, TransactionNumber));
  return Journal.get();
}

void TqrTableTransaction::Rollback() {
  if (!InnermostLevel()->DropNesting()) {
    MarkCorrupt();
    return;
  }
  BufferManager->Rollback(this);
  FreeLevel();
}

// --- TqrFolderLock -----------------------------------------------------------------------------

TqrFolderLock::TqrFolderLock(const std::string& folder, bool shared) {
  const std::string name = qrJoinPath(qrNormalFolder(folder), qrFolderLockFileName);
  const auto locked = [&] {
    return EqrBaseFileException(qrErrFileLocked, "The folder \"%s\" is served by another engine (its lock \"%s\" is held)",
                                {qrNormalFolder(folder), name});
  };
  // The directory's own lock lets a reader make no file: readers share it,
  // a writer holds it alone.  The lock file stays for engines that know
  // only it.
  const int directory = qrGetFileSystem()->LockDirectory(qrNormalFolder(folder), shared, &directory_);
  if (directory == EBUSY) throw locked();
  FileOpenMode mode;
  mode.access = shared ? 0 : 2;
  mode.share = shared ? 2 : 0;
  mode.create = !shared;  // never truncates a lock file someone holds
  // The file holds nothing a crash could lose, and a name lost with one is
  // made again by the next start: no directory sync for it on every start.
  mode.unsyncedName = true;
  int opened = qrGetFileSystem()->Open(name, mode, &handle_);
  if (shared && opened == ENOENT && directory == 0) return;  // the directory's lock is enough
  if (shared && opened == ENOENT) {
    // A reader makes a missing lock file (it holds no data) without
    // emptying one another process has just made.
    FileOpenMode make = mode;
    make.create = make.exclusive = true;
    opened = qrGetFileSystem()->Open(name, make, &handle_);
    if (opened == EEXIST) opened = qrGetFileSystem()->Open(name, mode, &handle_);
  }
  if (int e = opened) {
    if (e == EBUSY) throw locked();
    qrRaiseFileError<EqrBaseFileException>(qrErrFileLocked, qrFileOpenText, name, e);
  }
}

TqrFolderLock::~TqrFolderLock() {
  if (handle_) (void)handle_->Close();
  if (directory_) (void)directory_->Close();
}

// --- TqrTableFolder ----------------------------------------------------------------------------

TqrTableFolder::TqrTableFolder(TqrBufferManager* bufferManager, const std::string& folder)
    : TqrTableFolder(bufferManager, folder, false) {}

TqrTableFolder::TqrTableFolder(TqrBufferManager* bufferManager, const std::string& folder, bool readOnly)
    : BufferManager(bufferManager), Folder(qrNormalFolder(folder)), ReadOnly(readOnly) {
  QR_CHECK(bufferManager != nullptr, "table_folder");
  FileStatus st;
  const int e = qrGetFileSystem()->Stat(Folder, &st);
  // Only a name that is not there is absence; any other failure (an I/O
  // error) says nothing about the folder and is reported as it is.
  if (e != 0 && e != ENOENT && e != ENOTDIR)
    throw EqrBaseException::CreateOSErrorFmt<EqrBaseFileException>(qrErrOsError, "checking the folder \"%s\"", {Folder},
                                                                   e);
  if (e != 0 || !st.isDirectory)
    throw EqrBaseFileException(qrErrNoSuchDirectory, "The folder \"%s\" does not exist", {Folder});
  lock_ = std::make_unique<TqrFolderLock>(Folder, readOnly);
  if (readOnly) return;
  Recovered = qrRecoverJournals(Folder);
  BufferManager->SetFolderRecovery(Folder, [this] { RecoverAfterFailure(); });
  qrServeJournalStock(Folder, true);
}

void TqrTableFolder::BeforeDestruction() {
  if (!ReadOnly && lock_) {
    BufferManager->SetFolderRecovery(Folder, {});
    // Journals made ahead go while the folder is still locked for us.
    qrServeJournalStock(Folder, false);
  }
  // Newest first: nothing refers back to an older file.
  while (!files_.empty()) {
    qrOwned<TqrBaseFile> last;
    {
      PadlockGuard guard(BufferManager->Padlock());
      last = std::move(files_.back());
      files_.pop_back();
    }
  }
  lock_.reset();
  TqrObject::BeforeDestruction();
}

std::string TqrTableFolder::PathOf(const std::string& name) const { return qrJoinPath(Folder, name); }

TqrBaseFile* TqrTableFolder::CreateTableFile(const std::string& name, const TqrTableFileOptions& options) {
  if (ReadOnly) throw EqrBaseFileException(qrErrDatabaseReadOnly, "The folder \"%s\" is only read", {Folder});
  CheckHeaderFormat(qrHeaderSignature2, true);
  const std::string path = PathOf(name);
  FileStatus st;
  const int e = qrGetFileSystem()->Stat(path, &st);
  if (e == 0) throw EqrBaseFileException(qrErrTableExists, "The table file \"%s\" exists already", {path});
  // Creating empties a file of that name: go on only when there is none.
  if (e != ENOENT)
    throw EqrBaseException::CreateOSErrorFmt<EqrBaseFileException>(qrErrOsError, "checking for the table file \"%s\"",
                                                                   {path}, e);
  qrOwned<TqrBaseFile> file(qrCreateFileObject(true, path, BufferManager));
  file->BlockSizeCode = options.SizeCode;
  file->EncryptionEngineName = options.EncryptionEngine;
  file->StreamEngineName = options.StreamEngine;
  file->Scratch = options.Scratch;
  // Snapshots still see the images they saw: a commit preserves them as it
  // does for a file on disk.
  if (options.InMemory && options.Scratch && BufferManager->TemporaryStorage()->Accepts(options.SizeCode))
    file->Flags |= qrffTemporary | qrffPreserveSnapshots;
  file->Open(2, 2, true, false);
  try {
    qrOwned<TqrTableTransaction> t = StartTransaction();
    qrInitializeHeader(file.get(), t.get(), &options.Keys, qrHeaderSignature2);
    file->MaxBlockCount =
        static_cast<uint32_t>(std::min<uint64_t>(4294967295u, file->GetMaxFileSize() >> file->GetBlockShift()));
    t->Commit();
  } catch (...) {
    // A file whose header never became durable is no table file.
    qrDiscardFileBlocks(file.get());
    file->Close();
    (void)qrGetFileSystem()->Remove(path);
    throw;
  }
  return Keep(std::move(file));
}

TqrBaseFile* TqrTableFolder::OpenTableFile(const std::string& name, const TqrPassPhrases* keys) {
  qrOwned<TqrBaseFile> file(qrCreateFileObject(true, PathOf(name), BufferManager));
  file->Open(ReadOnly ? 0 : 2, 2, false, false);
  qrOpenFileHeader(file.get(), keys);
  return Keep(std::move(file));
}

TqrBaseFile* TqrTableFolder::Keep(qrOwned<TqrBaseFile> file) {
  PadlockGuard guard(BufferManager->Padlock());
  files_.push_back(std::move(file));
  return files_.back().get();
}

void TqrTableFolder::CloseTableFile(TqrBaseFile* file) {
  qrOwned<TqrBaseFile> closing;
  {
    PadlockGuard guard(BufferManager->Padlock());
    auto it =
        std::find_if(files_.begin(), files_.end(), [&](const qrOwned<TqrBaseFile>& f) { return f.get() == file; });
    QR_CHECK(it != files_.end(), "table_folder");
    closing = std::move(*it);
    files_.erase(it);
  }
  // Freed without the padlock: closing waits for the flush thread's sync.
}

void TqrTableFolder::RecoverAfterFailure() {
  if (ReadOnly || !BufferManager->IsFolderFailed(Folder)) return;
  // Held throughout: no image of these files is read from disk or handed
  // out until they hold the restored state and the cache knows it.
  PadlockGuard guard(BufferManager->Padlock());
  if (!BufferManager->IsFolderFailed(Folder)) return;  // another thread recovered it
  TqrOpenHandles open;
  std::vector<TqrSystemFile*> files;
  for (const qrOwned<TqrBaseFile>& f : files_) {
    auto* file = dynamic_cast<TqrSystemFile*>(f.get());
    // Images someone still reads or changes cannot be replaced under them:
    // the folder waits for them to go (their operations fail meanwhile).
    if (!file || qrFileBlocksInUse(file) || !file->PendingBlocks().empty()) return;
    if (file->Handle()) open[file->FileName] = file->Handle();
    files.push_back(file);
  }
  // What the cache holds of these files is the failed commit's: reread
  // from the files once they are restored.
  for (TqrSystemFile* f : files) qrDiscardFileBlocks(f);
  try {
    Recovered = qrRecoverJournals(Folder, &open);
  } catch (const EqrBaseException& e) {
    // Later refusals say it is the recovery that failed.
    qrReplaceFolderFailure(Folder, e.GetErrorText());
    throw;
  }
  for (TqrSystemFile* f : files) {
    f->Recovered();
    if (!f->Handle()) continue;
    std::vector<uint8_t> header(f->GetBlockSize());
    f->ReadAtExact(f->GetBlockSize(), header.data(), 0);
    f->CommittedBlockCount = qrHeaderBlockCount(f, header.data());
    f->TransactionBlockCount = f->CommittedBlockCount;
    f->CommitGeneration.fetch_add(1, std::memory_order_release);
  }
  BufferManager->CountRestore();
}

TqrBaseFile* TqrTableFolder::FindTableFile(const std::string& name) const {
  const std::string path = PathOf(name);
  for (const qrOwned<TqrBaseFile>& f : files_)
    if (f->FileName == path) return f.get();
  return nullptr;
}

qrOwned<TqrTableTransaction> TqrTableFolder::StartTransaction(bool snapshot) {
  return qrOwned<TqrTableTransaction>(qr::create<TqrTableTransaction>(this, snapshot));
}

// --- blocks ------------------------------------------------------------------------------------

PinnedBlock qrAllocateBlock(TqrBaseFileHeaderAccess& header, TqrBaseTransaction* transaction, int32_t ownerId,
                            uint32_t* blockNumber) {
  TqrReleaseToken token;
  uint8_t* image = header.AllocateBlock(transaction, ownerId, token);
  PinnedBlock pin(image, token);
  if (blockNumber) *blockNumber = qrGetLE32(image + 4);
  return pin;
}

void qrFreeBlock(TqrBaseFileHeaderAccess& header, TqrBaseTransaction* transaction, uint32_t blockNumber,
                 int32_t ownerId) {
  QR_CHECK(header.BlockAccess != nullptr, "table_folder");
  PinnedBlock pin = header.BlockAccess->GetBlock(transaction, blockNumber, ownerId, true);
  header.FreeBlock(transaction, pin.Image());
}

}  // namespace qr
