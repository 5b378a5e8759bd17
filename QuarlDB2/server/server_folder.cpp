// Folders, their counter files and the lookup of table files.
#include "server/server_folder.h"
#include "foundation/class_info.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "server/server_database.h"
#include "server/server_root_table.h"
#include "storage/qrsrBufferManager.h"
#include <algorithm>
#include <cerrno>
#include <ctime>

namespace qr {
namespace {

bool HasExtension(const std::string& name, const std::string& extension) {
  return name.size() > extension.size() + 1 && name[name.size() - extension.size() - 1] == '.' &&
         qrSameText(std::string_view(name).substr(name.size() - extension.size()), extension);
}

// The 64-bit transaction number at offset 8 of a table file's header; false
// when the file cannot be opened or is shorter.
bool ReadHeaderNumber(const std::string& path, uint64_t& number) {
  FileOpenMode mode;
  mode.access = 0;
  mode.share = 1;
  std::unique_ptr<FileHandle> h;
  if (qrGetFileSystem()->Open(path, mode, &h) != 0) return false;
  uint8_t b[8];
  const FileIoResult r = h->ReadAt(b, 8, 8);
  (void)h->Close();
  if (r.bytes != 8) return false;
  number = qrGetLE64(b);
  return true;
}

}  // namespace

uint32_t qrPackedFileTime(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm lt;
  if (!localtime_r(&t, &lt)) return 0;
  const uint32_t year = lt.tm_year + 1900 < 1980 ? 0 : static_cast<uint32_t>(lt.tm_year + 1900 - 1980);
  const uint32_t date = (std::min<uint32_t>(year, 127) << 9) | (static_cast<uint32_t>(lt.tm_mon + 1) << 5) |
                        static_cast<uint32_t>(lt.tm_mday);
  const uint32_t time = (static_cast<uint32_t>(lt.tm_hour) << 11) | (static_cast<uint32_t>(lt.tm_min) << 5) |
                        static_cast<uint32_t>(lt.tm_sec / 2);
  return date << 16 | time;
}

TqrCounterInfo qrInspectCounter(const std::string& folder, const std::string& extension) {
  TqrCounterInfo info;
  FileSystem& fs = *qrGetFileSystem();
  std::vector<std::string> names;
  (void)fs.ListDirectory(folder, &names);
  uint64_t highest = 0;
  uint32_t newestTable = 0;
  for (const std::string& name : names) {
    if (!HasExtension(name, extension)) continue;
    uint64_t n = 0;
    if (ReadHeaderNumber(folder + name, n)) highest = std::max(highest, n);
    FileStatus st;
    if (fs.Stat(folder + name, &st) == 0) newestTable = std::max(newestTable, qrPackedFileTime(st.modifiedTime));
  }
  info.Scan = highest + 1;
  FileStatus st;
  if (fs.Stat(folder + qrCounterFileName, &st) != 0 || !st.exists) return info;
  info.File = TqrCounterInfo::Invalid;
  if (st.size != 8 || uint64_t{qrPackedFileTime(st.modifiedTime)} + 1000 < newestTable) return info;
  FileOpenMode mode;
  mode.access = 0;
  mode.share = 1;
  std::unique_ptr<FileHandle> h;
  if (fs.Open(folder + qrCounterFileName, mode, &h) != 0) return info;
  uint8_t b[8];
  const FileIoResult r = h->ReadAt(b, 8, 0);
  (void)h->Close();
  if (r.bytes != 8) return info;
  info.File = TqrCounterInfo::Valid;
  info.FileNumber = qrGetLE64(b);
  return info;
}

std::string qrFindTableFile(const std::string& folder, const std::string& fileName) {
  FileSystem& fs = *qrGetFileSystem();
  FileStatus st;
  if (fs.Stat(folder + fileName, &st) == 0 && st.exists && !st.isDirectory) return fileName;
  std::vector<std::string> names;
  if (fs.ListDirectory(folder, &names) != 0) return {};
  std::string found;
  int count = 0;
  for (const std::string& n : names)
    if (qrSameText(n, fileName)) {
      found = n;
      ++count;
    }
  if (count > 1)
    throw EqrServerException(qrErrNameNotUnique, "Several files in \"%s\" are named \"%s\" apart from letter case",
                             {folder, fileName});
  return found;
}

// --- TqrServerFolder -------------------------------------------------------------------------------

TqrServerFolder::TqrServerFolder(TqrServerEngine* engine, std::string key)
    : TqrLockedOptionsExtendableServerObject(nullptr), engine_(engine), path_(std::move(key)) {
  inMemory_ = engine->HasOption(seoInMemOnly) || path_.empty() || path_[0] == '#';
  readOnly_ = !inMemory_ && engine->HasOption(seoReadOnly);
  if (!inMemory_ && !readOnly_) {
    // A folder without any write bit (a read-only copy) is only read, for
    // root too: nothing is made in it, no lock file, no counter file.
    FileStatus st;
    if (qrGetFileSystem()->Stat(path_, &st) == 0 && st.isDirectory && !st.writable) readOnly_ = true;
  }
  databasePadlock_.reset(qr::create<TqrPadlock>(TqrLockLevel::FolderDatabases));
  tablePadlock_.reset(qr::create<TqrPadlock>(TqrLockLevel::FolderTables));
  sqlPadlock_.reset(qr::create<TqrPadlock>(TqrLockLevel::SqlFolder));
}

void TqrServerFolder::DoAfterConstruction() {
  TqrBufferManager* bm = engine_->GetBufferManager();
  QR_CHECK(bm != nullptr, "server_folder");
  if (!inMemory_) {
    // A reading engine shares the folder with other readers and refuses a
    // writer; a writing one holds it alone.
    storage_.reset(qr::create<TqrTableFolder>(bm, path_, readOnly_));
  } else if (!(privatePath_ = qrMakeMemoryFolder(engine_->GetTempFolder())).empty()) {
    try {
      storage_.reset(qr::create<TqrTableFolder>(bm, privatePath_, false));
    } catch (...) {
      // Without a directory of its own the folder keeps definitions only:
      // cursors on its tables say why they are refused.
      storage_.reset();
      qrRemoveMemoryFolder(privatePath_);
      privatePath_.clear();
    }
  }
  LoadCounter();
  qrRemoveStaleTemporaryTables(*this);
  engine_->AddFolder(this);
  registered_ = true;
  TqrLockedOptionsExtendableServerObject::DoAfterConstruction();
  engine_->CountFolder(+1);
}

void TqrServerFolder::DoDestroy() {
  if (registered_) {
    engine_->RemoveFolder(this);
    engine_->CountFolder(-1);
    registered_ = false;
  }
  memoryTables_.clear();
  // Databases (and so cursors) are gone: the tables close with their files.
  for (auto& [name, table] : openTables_) delete table;
  openTables_.clear();
  SaveCounter();
  if (counter_) (void)counter_->Close();
  counter_.reset();
  storage_.reset();
  if (!privatePath_.empty()) {
    qrRemoveMemoryFolder(privatePath_);
    privatePath_.clear();
  }
  TqrLockedOptionsExtendableServerObject::DoDestroy();
}

void TqrServerFolder::LoadCounter() {
  TqrBufferManager* bm = engine_->GetBufferManager();
  if (inMemory_) {
    loadedNumber_ = 1;
    bm->RaiseTransactionNumber(1);
    return;
  }
  const TqrCounterInfo info = qrInspectCounter(path_, engine_->GetTableExtension());
  if (!readOnly_) {
    FileOpenMode mode;
    mode.access = 2;
    mode.share = 2;
    const std::string name = path_ + qrCounterFileName;
    int e = info.File == TqrCounterInfo::Missing ? ENOENT : qrGetFileSystem()->Open(name, mode, &counter_);
    if (e != 0) {
      mode.create = true;
      e = qrGetFileSystem()->Open(name, mode, &counter_);
    }
    if (e != 0) {
      counter_.reset();
      readOnly_ = true;
    } else if (info.File == TqrCounterInfo::Valid) {
      savedNumber_ = info.FileNumber;
    }
  }
  loadedNumber_ = info.Number();
  // Raised before the file is rewritten: the file then holds a number above
  // the one loaded, even when this run ends without closing the folder.
  bm->RaiseTransactionNumber(loadedNumber_);
  SaveCounter();
}

void TqrServerFolder::SaveCounter() {
  if (!counter_ || readOnly_ || inMemory_) return;
  TqrBufferManager* bm = engine_->GetBufferManager();
  if (!bm) return;
  // No transaction has taken a number since the file got its own: a run
  // started from it numbers above every transaction so far.  Writing a
  // table file takes a transaction, so the save that follows one writes.
  if (bm->GetTransactionNumber() <= savedNumber_) return;
  const uint64_t next = bm->NextTransactionNumber();
  uint8_t b[8];
  qrPutLE64(b, next);
  const FileIoResult r = counter_->WriteAt(b, 8, 0);
  if (r.error == 0 && r.bytes == 8) {
    (void)counter_->SetSize(8);
    if (counter_->Sync() == 0) savedNumber_ = next;
  }
}

void TqrServerFolder::AttachDatabase(TqrServerDatabase* database) {
  PadlockGuard g(*databasePadlock_);
  databases_.push_back(database);
}

void TqrServerFolder::DetachDatabase(TqrServerDatabase* database) {
  {
    PadlockGuard g(*databasePadlock_);
    auto it = std::find(databases_.begin(), databases_.end(), database);
    if (it != databases_.end()) databases_.erase(it);
  }
  if (engine_->HasOption(seoCloseInactiveFolders) && IsInactive()) {
    PadlockGuard g(engine_->FolderPadlock());
    if (IsInactive() && !GetDestroying()) TqrAbstractServerObject::SafeFree(this);
  }
}

bool TqrServerFolder::IsInactive() {
  PadlockGuard g(*databasePadlock_);
  if (!databases_.empty() || opening_.load() != 0) return false;
  PadlockGuard t(*tablePadlock_);
  // Tables of the folder's own memory live as long as the folder: a folder
  // holding any is kept.
  return memoryTables_.empty();
}

}  // namespace qr
