#include "storage/qrseJournalEngine.h"
#include "foundation/class_registry.h"
#include "foundation/consistency_check.h"
#include "foundation/crc32c.h"
#include "foundation/little_endian.h"
#include "foundation/platform_exceptions.h"
#include "foundation/sync_point.h"
#include "storage/block_access.h"
#include "storage/failed_folders.h"
#include "storage/path_names.h"
#include "storage/qrsrEncryptionEngineBase.h"
#include "storage/qrsrFileHandling.h"
#include "storage/system_file.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unistd.h>

namespace qr {

const ClassInfo* JournalEngineClass = nullptr;

namespace {

constexpr uint32_t kHeaderSignature = qrSignature("QRJH");
constexpr uint32_t kRecordSignature = qrSignature("QRJR");
constexpr uint32_t kMarkSignature = qrSignature("QRJM");
constexpr uint32_t kSpillSignature = qrSignature("QRJS");

// The journal extension (as the foundation's constants name it; their header
// cannot join the block layer's, which defines the engine version too).
constexpr std::string_view kJournalExtension = "n$2";

const char* const kNotJournalText = "\"%s\" is not a QuarlDB formatted file, or its file header is corrupt";

// The text a failure leaves on its folder.
std::string FailureText(const std::exception& e) {
  if (auto* engine = dynamic_cast<const EqrBaseException*>(&e)) return engine->ErrorMsg;
  return e.what();
}

// The name a record carries: the table file's name inside the journal's
// folder, so that the folder recovers under whatever path it is opened.
std::string RecordedName(const TqrBaseFile& file) {
  const std::string full = file.GetFullFileName(file.FileName);
  const size_t slash = full.rfind('/');
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

[[noreturn]] void RaiseOs(int32_t code, const char* format, const std::string& name, int osError) {
  qrRaiseFileError<EqrJournalEngineException>(code, format, name, osError);
}

// Finished journals whose removal failed, by file system and name: each
// commit journalled in their folder tries them again first.  A journal
// recovery removed meanwhile is simply no longer there.
struct LeftJournal {
  std::weak_ptr<FileSystem> fs;
  std::string name;
};
std::mutex gLeftLock;
std::vector<LeftJournal> gLeftJournals;
std::deque<std::string> gRemovalLog;
constexpr size_t kRemovalLogSize = 64;

void LeaveJournal(const std::shared_ptr<FileSystem>& fs, const std::string& name, int osError) {
  std::lock_guard<std::mutex> g(gLeftLock);
  gLeftJournals.push_back({fs, name});
  gRemovalLog.push_back(Format("%s: %s (%d)", {name, SysErrorMessage(osError), osError}));
  if (gRemovalLog.size() > kRemovalLogSize) gRemovalLog.pop_front();
}

void RemoveLeftJournals(const std::shared_ptr<FileSystem>& fs, const std::string& folder) {
  std::lock_guard<std::mutex> g(gLeftLock);
  for (auto it = gLeftJournals.begin(); it != gLeftJournals.end();) {
    std::shared_ptr<FileSystem> owner = it->fs.lock();
    if (owner && (owner != fs || qrDirectoryOf(it->name) != folder)) {
      ++it;
      continue;
    }
    if (owner) {
      const int e = owner->RemoveUnsynced(it->name);
      if (e != 0 && e != ENOENT) {
        ++it;
        continue;
      }
    }
    it = gLeftJournals.erase(it);
  }
}

// Reads exactly count bytes at offset; a short read raises `qrErrReadFailure` (9217).
void ReadExactAt(FileHandle& h, void* buffer, size_t count, uint64_t offset, const std::string& name) {
  FileIoResult r = h.ReadAt(buffer, count, offset);
  if (r.error) RaiseOs(qrErrReadFailure, qrFileReadText, name, r.error);
  if (r.bytes != count) throw EqrJournalEngineException(qrErrReadFailure, qrFileShortReadText, {name, uint32_t(count)});
}

std::unique_ptr<FileHandle> OpenOrRaise(FileSystem& fs, const std::string& name, const FileOpenMode& mode) {
  std::unique_ptr<FileHandle> h;
  if (int e = fs.Open(name, mode, &h)) RaiseOs(qrErrCannotAccessFile, qrFileOpenText, name, e);
  return h;
}

// The full name of a table file inside folder for a name a journal carries,
// or "" when the name leaves the folder or is no plain file name.  The
// journals of this program name a file relative to their folder; those of
// the earlier form carry an absolute name, which must lie in the folder, or,
// when its own folder path no longer exists (the folder was moved or renamed
// after the crash), is taken by its last component.
std::string ResolveInside(FileSystem& fs, const std::string& folder, const std::string& name, bool earlierForm) {
  for (char ch : name)
    if (static_cast<unsigned char>(ch) < ' ') return {};
  const std::string dir = qrNormalFolder(folder);
  if (!earlierForm) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return {};
    return qrJoinPath(dir, name);
  }
  std::filesystem::path p(name);
  if (!p.is_absolute()) return {};
  p = p.lexically_normal();
  const std::string file = p.filename().string();
  if (file.empty() || file == "." || file == "..") return {};
  const std::string parent = p.parent_path().string();
  if (parent != dir) {
    FileStatus st;
    if (fs.Stat(parent, &st) != ENOENT) return {};
  }
  return qrJoinPath(dir, file);
}

}  // namespace

// --- journal engines -----------------------------------------------------------------

void TqrBaseJournalEngine::BeforeDestruction() {
  if (!spilled_.empty() && !complete_ && !finished_ && handle_) {
    // Blocks of an unfinished transaction sit in the table files: they go
    // back now, or recovery puts them back before the folder takes more.
    try {
      Undo();
    } catch (const std::exception&) {
      // Undo failed the folder; recovery finds the journal.
    }
  }
  CloseHandle();
  if (!spilled_.empty() && !finished_) {
    TqrObject::BeforeDestruction();
    return;
  }
  // A journal that never became complete guards nothing: its commit has not
  // touched a table file.  Only a journal this engine created goes.
  if (created_ && !complete_ && !finished_ && fs_) (void)fs_->Remove(JournalFileName);
  TqrObject::BeforeDestruction();
}

void TqrBaseJournalEngine::Create(const std::string& fileName) {
  QR_CHECK(!handle_ && !created_, "qrseJournalEngine");
  JournalFileName = fileName;
  fs_ = qrGetFileSystem();
  RemoveLeftJournals(fs_, qrDirectoryOf(fileName));
  // The number the name carries, until the commit says otherwise.
  const size_t slash = fileName.rfind('/');
  TransactionNumber = std::strtoull(fileName.c_str() + (slash == std::string::npos ? 0 : slash + 1), nullptr, 10);
}

void TqrBaseJournalEngine::Raise(int32_t code, int osError) const {
  // The user knows the folder, not the journal's file: the text names it.
  EqrJournalEngineException e(code, "The commit's journal could not be written in the folder \"%s\": %s (error %d)",
                              {qrDirectoryOf(JournalFileName), SysErrorMessage(osError), osError});
  e.OSError = osError;
  e.Details.SetValue("OSError", std::to_string(osError));
  throw e;
}

void TqrBaseJournalEngine::CloseHandle() {
  if (handle_) {
    (void)handle_->Close();
    handle_.reset();
  }
}

void TqrBaseJournalEngine::CheckEntry(const TqrJournalEntry& entry) {
  QR_CHECK(entry.File && (entry.NewImage || entry.NewCrcOnly), "qrseJournalEngine");
  if (std::find(checked_.begin(), checked_.end(), entry.File) != checked_.end()) return;
  const std::string folder = qrDirectoryOf(JournalFileName);
  const std::string full = entry.File->GetFullFileName(entry.File->FileName);
  if (qrNormalFolder(qrDirectoryOf(full)) != qrNormalFolder(folder))
    throw EqrJournalEngineException(qrErrInvalidName, "The table file \"%s\" lies outside the journal's folder \"%s\"",
                                    {full, folder});
  const std::string name = RecordedName(*entry.File);
  if (name.size() > qrJournalMaxNameLength)
    throw EqrJournalEngineException(qrErrInvalidName,
                                    "The table file name \"%s\" is longer than a journal record holds (%d characters)",
                                    {name, qrJournalMaxNameLength});
  checked_.push_back(entry.File);
}

void TqrBaseJournalEngine::OpenNew() {
  FileOpenMode mode;
  mode.access = 2;
  mode.share = 0;
  mode.create = true;
  mode.exclusive = true;
  // Creating the name syncs the folder: the journal's one folder sync.
  if (int e = fs_->Open(JournalFileName, mode, &handle_)) Raise(qrErrCannotAccessFile, e);
  created_ = true;
}

void TqrBaseJournalEngine::MakeAhead(const std::string& fileName) {
  Create(fileName);
  OpenNew();
  madeAhead_ = true;
}

void TqrBaseJournalEngine::BeginWrite(const std::vector<TqrJournalEntry>& entries) {
  if (!spilled_.empty()) {
    // The commit goes on behind what its transaction spilled.
    QR_CHECK(handle_ && !complete_, "qrseJournalEngine");
    for (const TqrJournalEntry& e : entries) CheckEntry(e);
    return;
  }
  QR_CHECK(fs_ && (madeAhead_ ? handle_ && created_ && written_ == 0 && !complete_ : !handle_ && !created_),
           "qrseJournalEngine");
  const std::string folder = qrDirectoryOf(JournalFileName);
  for (const TqrJournalEntry& e : entries) CheckEntry(e);
  if (qrFolderFailure(folder))
    throw EqrJournalEngineException(qrErrRecoveryFailed,
                                    "The folder \"%s\" takes no commit until its journals are recovered", {folder});
  // A journal made ahead has its name durable already.
  if (!madeAhead_) OpenNew();
  madeAhead_ = false;
  pieces_.clear();
  owned_.clear();
  checks_.clear();
  records_ = 0;
  written_ = waiting_ = 0;
  crc_ = 0;
  qrPutLE32(header_, kHeaderSignature);
  qrPutLE32(header_ + 4, qrJournalMarked);
  qrPutLE32(header_ + 8, GetKind());
  AddPiece(header_, sizeof header_);
}

void TqrBaseJournalEngine::AddPiece(const void* data, size_t size) {
  pieces_.push_back({data, size});
  waiting_ += size;
}

void TqrBaseJournalEngine::WritePieces() {
  if (pieces_.empty()) return;
  for (const FileSlice& p : pieces_) crc_ = qrCrc32c(p.data, p.size, crc_);
  FileIoResult r = handle_->WriteGatheredAt(pieces_.data(), pieces_.size(), written_);
  if (r.error || r.bytes != waiting_) Raise(qrErrWriteFailure, r.error ? r.error : EIO);
  written_ += waiting_;
  waiting_ = 0;
  pieces_.clear();
  owned_.clear();
}

void TqrBaseJournalEngine::WriteBlock(const TqrJournalEntry& entry) {
  const uint32_t kind = GetKind();
  if (kind == 0 || kind == 2) WriteRecord(entry, true);
  if (kind == 0 || kind == 1) WriteRecord(entry, false);
  // Every block the commit writes, as the table file will store it: what
  // recovery compares a file with to tell a commit that reached it whole.
  TqrBaseFile& file = *entry.File;
  if (file.EncryptionEngine) {
    // An encrypted block is stored under an IV drawn when it is written, so
    // the journal cannot know its bytes: such a commit removes its journal
    // durably instead.
    uncheckable_ = true;
  } else {
    const uint32_t crc = entry.NewCrcOnly ? entry.NewCrc : qrCrc32c(entry.NewImage, file.GetBlockSize());
    auto it = std::find_if(checks_.begin(), checks_.end(), [&](const FileChecks& c) { return c.File == &file; });
    if (it == checks_.end()) it = checks_.insert(checks_.end(), FileChecks{&file, {}});
    uint8_t pair[8];
    qrPutLE32(pair, entry.BlockNumber);
    qrPutLE32(pair + 4, crc);
    it->Pairs.insert(it->Pairs.end(), pair, pair + 8);
  }
  if (waiting_ >= qrJournalWriteAhead) WritePieces();
}

namespace {

// Chunks of journals freed on this thread, for its next journals.  A
// journal freed while the thread ends, after the cache, frees its own.
thread_local bool gKeptScratchGone = false;
struct KeptScratch {
  std::vector<std::unique_ptr<uint8_t[]>> Chunks;
  std::vector<size_t> Sizes;
  size_t Bytes = 0;
  ~KeptScratch() { gKeptScratchGone = true; }
};
thread_local KeptScratch gKeptScratch;

constexpr size_t kScratchChunk = size_t{1} << 20;

}  // namespace

JournalScratch::~JournalScratch() {
  if (gKeptScratchGone) return;
  KeptScratch& kept = gKeptScratch;
  for (Chunk& c : chunks_) {
    if (kept.Bytes + c.Size > qrJournalScratchKept) break;
    kept.Bytes += c.Size;
    kept.Sizes.push_back(c.Size);
    kept.Chunks.push_back(std::move(c.Bytes));
  }
}

uint8_t* JournalScratch::Take(size_t n) {
  while (current_ < chunks_.size() && used_ + n > chunks_[current_].Size) {
    ++current_;
    used_ = 0;
  }
  if (current_ == chunks_.size()) {
    Chunk chunk;
    KeptScratch* kept = gKeptScratchGone ? nullptr : &gKeptScratch;
    if (kept && !kept->Chunks.empty() && kept->Sizes.back() >= n) {
      chunk.Bytes = std::move(kept->Chunks.back());
      chunk.Size = kept->Sizes.back();
      kept->Chunks.pop_back();
      kept->Sizes.pop_back();
      kept->Bytes -= chunk.Size;
    } else {
      chunk.Size = std::max(n, kScratchChunk);
      chunk.Bytes.reset(new uint8_t[chunk.Size]);
    }
    chunks_.push_back(std::move(chunk));
    used_ = 0;
  }
  uint8_t* at = chunks_[current_].Bytes.get() + used_;
  used_ += n;
  return at;
}

void JournalScratch::clear() {
  current_ = 0;
  used_ = 0;
}

void TqrBaseJournalEngine::RecordHead(TqrBaseFile& file, uint32_t blockNumber, uint8_t flag) {
  uint8_t* out = owned_.Take(qrJournalRecordSize);
  std::memset(out, 0, qrJournalRecordSize);
  qrPutLE32(out, kRecordSignature);
  qrPutLE32(out + 4, blockNumber);
  out[8] = file.BlockSizeCode;
  out[9] = flag;
  const std::string name = RecordedName(file);
  QR_CHECK(name.size() <= qrJournalMaxNameLength, "qrseJournalEngine");
  out[12] = static_cast<uint8_t>(name.size());
  std::memcpy(out + 13, name.data(), name.size());
  AddPiece(out, qrJournalRecordSize);
  ++records_;
}

void TqrBaseJournalEngine::WriteRecord(const TqrJournalEntry& entry, bool prior) {
  QR_CHECK(handle_ != nullptr && !complete_, "qrseJournalEngine");
  const uint8_t* image = prior ? entry.PriorImage : entry.NewImage;
  if (!image) return;  // an appended block has no prior image
  TqrBaseFile& file = *entry.File;
  const uint32_t size = file.GetBlockSize();
  RecordHead(file, entry.BlockNumber, prior ? qrJournalPriorImage : qrJournalNewImage);
  if (file.EncryptionEngine && entry.BlockNumber != 0) {
    uint8_t* copy = owned_.Take(size);
    file.EncryptionEngine->Encrypt(image, copy, uint64_t{entry.BlockNumber} << file.GetBlockShift(), size);
    AddPiece(copy, size);
  } else if (CopyImages) {
    uint8_t* copy = owned_.Take(size);
    std::memcpy(copy, image, size);
    AddPiece(copy, size);
  } else {
    // The image stays valid until EndWrite (the caller's contract).
    AddPiece(image, size);
  }
}

void TqrBaseJournalEngine::WriteMarked(uint32_t signature) {
  uint32_t crc = crc_;
  for (const FileSlice& p : pieces_) crc = qrCrc32c(p.data, p.size, crc);
  const uint64_t length = written_ + waiting_;
  uint8_t mark[qrJournalMarkSize] = {};
  qrPutLE32(mark, signature);
  qrPutLE32(mark + 4, records_);
  qrPutLE64(mark + 8, TransactionNumber);
  qrPutLE64(mark + 16, length);
  qrPutLE32(mark + 24, crc);
  qrPutLE32(mark + 28, qrCrc32c(mark, 28));
  pieces_.push_back({mark, sizeof mark});
  FileIoResult r = handle_->WriteGatheredAt(pieces_.data(), pieces_.size(), written_);
  pieces_.clear();
  owned_.clear();
  if (r.error || r.bytes != waiting_ + sizeof mark) Raise(qrErrWriteFailure, r.error ? r.error : EIO);
  written_ = length + sizeof mark;
  waiting_ = 0;
  crc_ = qrCrc32c(mark, sizeof mark, crc);
}

void TqrBaseJournalEngine::EndWrite() {
  QR_CHECK(handle_ != nullptr && !complete_, "qrseJournalEngine");
  for (FileChecks& c : checks_) {
    RecordHead(*c.File, static_cast<uint32_t>(c.Pairs.size() / 8), qrJournalWrittenBlocks);
    AddPiece(c.Pairs.data(), c.Pairs.size());
  }
  // The rest of the records and the mark in one request, and one sync:
  // until the sync returns no table file is touched (but for what Spill
  // let through), and a journal whose mark does not verify is ignored by
  // recovery, or undone back to its last spill mark.
  WriteMarked(kMarkSignature);
  checks_.clear();
  qrCrashPoint("journal-written");
  // From the sync on, the journal may be complete on disk: it must outlive
  // a failure from here.
  complete_ = true;
  if (int e = handle_->Sync()) Raise(qrErrWriteFailure, e);
  qrCrashPoint("journal-complete");
}

void TqrBaseJournalEngine::Spill(const std::vector<TqrJournalEntry>& entries) {
  QR_CHECK(GetKind() == 2 && !entries.empty() && !complete_ && !finished_, "qrseJournalEngine");
  BeginWrite(entries);
  for (const TqrJournalEntry& e : entries) {
    QR_CHECK(e.PriorImage && e.BlockNumber != 0 && !e.File->EncryptionEngine, "qrseJournalEngine");
    const auto key = std::make_pair(static_cast<const TqrBaseFile*>(e.File), e.BlockNumber);
    if (spilled_.count(key)) continue;  // its committed image is journalled already
    spilled_.emplace(key, written_ + waiting_ + qrJournalRecordSize);
    TqrJournalEntry prior = e;
    prior.NewImage = nullptr;
    WriteRecord(prior, true);
  }
  WriteMarked(kSpillSignature);
  if (int e = handle_->Sync()) Raise(qrErrWriteFailure, e);
  qrCrashPoint("journal-spilled");
}

bool TqrBaseJournalEngine::HasSpilled(const TqrBaseFile* file, uint32_t blockNumber) const {
  return spilled_.count({file, blockNumber}) != 0;
}

void TqrBaseJournalEngine::ReadSpilled(const TqrBaseFile* file, uint32_t blockNumber, uint8_t* image) {
  const auto it = spilled_.find({file, blockNumber});
  QR_CHECK(it != spilled_.end() && handle_, "qrseJournalEngine");
  const uint32_t size = file->GetBlockSize();
  FileIoResult r = handle_->ReadAt(image, size, it->second);
  if (r.error || r.bytes != size)
    RaiseOs(qrErrReadFailure, qrFileReadText, JournalFileName, r.error ? r.error : EIO);
}

void TqrBaseJournalEngine::Undo() {
  QR_CHECK(!spilled_.empty() && !complete_ && !finished_ && handle_, "qrseJournalEngine");
  try {
    std::vector<TqrBaseFile*> files;
    std::vector<uint8_t> image;
    for (const auto& [key, offset] : spilled_) {
      TqrBaseFile* file = const_cast<TqrBaseFile*>(key.first);
      image.resize(file->GetBlockSize());
      ReadSpilled(file, key.second, image.data());
      file->WriteBlock(file->GetBlockSize(), image.data(), uint64_t{key.second} << file->GetBlockShift());
      if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
    }
    for (TqrBaseFile* f : files) f->WritePending(true);  // nothing pending: a sync
    qrCrashPoint("spill-undone");
    if (int e = handle_->SetSize(0)) Raise(qrErrWriteFailure, e);
    if (int e = handle_->Sync()) Raise(qrErrWriteFailure, e);
  } catch (const std::exception& e) {
    // The table files may hold blocks nothing committed: the folder takes
    // nothing more until recovery has put them back from the journal.
    CloseHandle();
    qrFailFolder(qrDirectoryOf(JournalFileName), FailureText(e));
    throw;
  }
  CloseHandle();
  (void)fs_->RemoveUnsynced(JournalFileName);
  finished_ = true;
}

void TqrBaseJournalEngine::KeepForReplay() {
  if (!handle_ || !complete_ || finished_) return;
  uint8_t form[4];
  qrPutLE32(form, qrJournalMarkedFailed);
  FileIoResult r = handle_->WriteAt(form, sizeof form, 4);
  if (!r.error) (void)handle_->Sync();
  // Recovery may come at once (the disk is back): it opens the journal alone.
  CloseHandle();
}

void TqrBaseJournalEngine::Finish() {
  QR_CHECK(complete_ && !finished_, "qrseJournalEngine");
  CloseHandle();
  // The removal is left to reach the disk with the folder's next sync:
  // should the journal come back after a crash, recovery finds that its
  // commit reached every file (the stamps and block checks) and replays
  // nothing.  Blocks recovery cannot check need the folder synced.
  if (uncheckable_) {
    if (int e = fs_->Remove(JournalFileName))
      throw EqrBaseException::CreateOSError<EqrJournalEngineException>(
          qrErrDeleteFailure, Format("DeleteFile (\"%s\")", {JournalFileName}), e);
  } else if (int e = fs_->RemoveUnsynced(JournalFileName)) {
    // Every block of the commit is durable and checkable: should the journal
    // outlive a crash, recovery finds its commit whole and only deletes it.
    LeaveJournal(fs_, JournalFileName, e);
  }
  finished_ = true;
}

std::vector<std::string> qrJournalRemovalLog() {
  std::lock_guard<std::mutex> g(gLeftLock);
  return {gRemovalLog.begin(), gRemovalLog.end()};
}

uint32_t qrJournalKindOf(const ClassInfo& journalClass) {
  if (journalClass.InheritsFrom(Tqr1xRollbackJournalEngine::StaticClass())) return 2;
  if (journalClass.InheritsFrom(Tqr1xCommitJournalEngine::StaticClass())) return 1;
  QR_CHECK(journalClass.InheritsFrom(Tqr1xJournalEngine::StaticClass()), "qrseJournalEngine");
  return 0;
}

TqrBaseJournalEngine* qrCreateJournalEngine() {
  const ClassInfo* c = JournalEngineClass;
  if (!c) return nullptr;
  QR_CHECK(c->factory && c->InheritsFrom(TqrBaseJournalEngine::StaticClass()), "qrseJournalEngine");
  return static_cast<TqrBaseJournalEngine*>(c->factory());
}

void qrRegisterJournalEngines() {
  qrRegisterClass(Tqr1xJournalEngine::StaticClass());
  qrRegisterClass(Tqr1xCommitJournalEngine::StaticClass());
  qrRegisterClass(Tqr1xRollbackJournalEngine::StaticClass());
  if (!JournalEngineClass) JournalEngineClass = &Tqr1xRollbackJournalEngine::StaticClass();
}

void qrUnregisterJournalEngines() {
  const ClassInfo* c = JournalEngineClass;
  if (c == &Tqr1xJournalEngine::StaticClass() || c == &Tqr1xCommitJournalEngine::StaticClass() ||
      c == &Tqr1xRollbackJournalEngine::StaticClass())
    JournalEngineClass = nullptr;
  qrUnRegisterClass(Tqr1xRollbackJournalEngine::StaticClass());
  qrUnRegisterClass(Tqr1xCommitJournalEngine::StaticClass());
  qrUnRegisterClass(Tqr1xJournalEngine::StaticClass());
}

std::string qrJournalFileName(const std::string& folder, uint32_t transactionNumber) {
  return qrJoinPath(folder, std::to_string(transactionNumber) + "." + std::string(kJournalExtension));
}

// --- the journal of a transaction's commit -----------------------------------------

TqrEngineCommitJournal::TqrEngineCommitJournal(std::string fileName, TqrBaseJournalEngine* engine)
    : TqrCommitJournal(std::move(fileName)), Engine(engine) {
  QR_CHECK(engine != nullptr, "qrseJournalEngine");
  if (Engine->IsMadeAhead())
    FileName = Engine->JournalFileName;
  else
    Engine->Create(FileName);
}

// The journal file is made with the first block's records.
void TqrEngineCommitJournal::BeginWrite() {}

bool TqrEngineCommitJournal::CanSpill(const TqrBaseFile* file) {
  if (Engine->GetKind() != 2 || Engine->IsComplete() || file->EncryptionEngine) return false;
  TqrJournalEntry probe;
  probe.File = const_cast<TqrBaseFile*>(file);
  probe.NewCrcOnly = true;
  try {
    Engine->CheckEntry(probe);
  } catch (const EqrBaseException&) {
    return false;
  }
  return true;
}

void TqrEngineCommitJournal::Spill(TqrBaseTransaction* transaction, TqrReadOnlyBlock* const* blocks,
                                   const uint8_t* const* images, size_t count) {
  std::vector<TqrJournalEntry> entries(count);
  for (size_t i = 0; i < count; ++i) {
    entries[i].File = blocks[i]->File;
    entries[i].BlockNumber = blocks[i]->BlockNumber;
    entries[i].PriorImage = images[i];
    entries[i].NewCrcOnly = true;
  }
  Engine->TransactionNumber = transaction->TransactionNumber;
  // The commit's records follow the spilled ones and must outlive the call.
  Engine->CopyImages = true;
  Engine->Spill(entries);
  begun_ = true;
}

void TqrEngineCommitJournal::UndoSpills() {
  if (Engine->HasSpills()) Engine->Undo();
}

void TqrEngineCommitJournal::WriteBlock(TqrBaseTransaction* transaction, TqrReadOnlyBlock* block) {
  Engine->TransactionNumber = transaction->TransactionNumber;
  // Taken in turn: a new image may be read back from temporary storage,
  // which leaves the prior one where it is.  A block written in place
  // before the commit has its prior image journalled already.
  const uint8_t* prior = Engine->HasSpilled(block->File, block->BlockNumber) ? nullptr : block->PriorImage();
  TqrJournalEntry entry;
  entry.File = block->File;
  entry.BlockNumber = block->BlockNumber;
  entry.PriorImage = prior;
  // A new image that waits in the table file already, or checked in
  // temporary storage, is not read back when the journal keeps only its
  // check.
  if (Engine->GetKind() != 2 || !block->NewImageCheckedOutOfMemory(entry.NewCrc))
    entry.NewImage = block->NewImage();
  else
    entry.NewCrcOnly = true;
  if (!begun_) {
    Engine->CopyImages = true;
    Engine->BeginWrite({entry});
    begun_ = true;
  } else {
    Engine->CheckEntry(entry);
  }
  Engine->WriteBlock(entry);
}

void TqrEngineCommitJournal::EndWrite() {
  try {
    if (!begun_) {
      Engine->BeginWrite({});
      begun_ = true;
    }
    Engine->EndWrite();
  } catch (const std::exception& e) {
    // The journal may be complete on disk: it stays and the folder takes
    // nothing more until recovery has decided.
    if (Engine->IsComplete()) {
      Engine->KeepForReplay();
      qrFailFolder(qrDirectoryOf(FileName), FailureText(e));
    }
    throw;
  }
}

void TqrEngineCommitJournal::Delete() {
  qrCrashPoint("tables-synced");
  Engine->Finish();
  qrCrashPoint("journal-removed");
}

// --- journals made ahead ---------------------------------------------------------------

namespace {

struct JournalStock {
  std::weak_ptr<FileSystem> fs;
  std::string folder;  // normalised
  bool served = false;
  uint64_t generation = 0;  // moves whenever what is stocked is dropped
  int commits = 0;          // commits under way
  // Journals being made ahead: open and unstocked, recovery passes them by.
  std::vector<std::string> making;
  std::vector<qrOwned<TqrBaseJournalEngine>> stocked;
};

std::mutex gStockLock;
// Never destroyed: entries may outlive the statics of a process's end.
std::vector<JournalStock>& Stocks() {
  static auto* stocks = new std::vector<JournalStock>;
  return *stocks;
}
std::atomic<uint64_t> gAheadNames{0};

// The folder's entry (gStockLock held), made when make; entries of file
// systems gone are dropped on the way.
JournalStock* FindStock(const std::shared_ptr<FileSystem>& fs, const std::string& folder, bool make,
                        std::vector<qrOwned<TqrBaseJournalEngine>>& dropped) {
  std::vector<JournalStock>& stocks = Stocks();
  JournalStock* found = nullptr;
  for (size_t i = 0; i < stocks.size();) {
    std::shared_ptr<FileSystem> owner = stocks[i].fs.lock();
    if (!owner) {
      for (auto& e : stocks[i].stocked) dropped.push_back(std::move(e));
      stocks.erase(stocks.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (owner == fs && stocks[i].folder == folder) found = &stocks[i];
    ++i;
  }
  if (!found && make) {
    JournalStock& stock = stocks.emplace_back();
    stock.fs = fs;
    stock.folder = folder;
    found = &stock;
  }
  return found;
}

// Takes everything stocked for the folder out (gStockLock held), so that no
// commit takes it from here on; the caller frees it without the lock.
void DropStock(JournalStock& stock, std::vector<qrOwned<TqrBaseJournalEngine>>& dropped) {
  ++stock.generation;
  for (auto& e : stock.stocked) dropped.push_back(std::move(e));
  stock.stocked.clear();
}

// A journal made ahead for folder, or null.
qrOwned<TqrBaseJournalEngine> TakeStocked(const std::string& folder) {
  std::shared_ptr<FileSystem> fs = qrGetFileSystem();
  std::vector<qrOwned<TqrBaseJournalEngine>> dropped;
  qrOwned<TqrBaseJournalEngine> taken;
  {
    std::lock_guard<std::mutex> g(gStockLock);
    JournalStock* stock = FindStock(fs, qrNormalFolder(folder), false, dropped);
    if (stock && !stock->stocked.empty()) {
      qrOwned<TqrBaseJournalEngine> last = std::move(stock->stocked.back());
      stock->stocked.pop_back();
      // One made before the journal class changed is not the kind asked for.
      if (&last->ClassType() == JournalEngineClass) {
        taken = std::move(last);
      } else {
        dropped.push_back(std::move(last));
        DropStock(*stock, dropped);
      }
    }
  }
  return taken;
}

}  // namespace

void qrServeJournalStock(const std::string& folder, bool serve) {
  std::shared_ptr<FileSystem> fs = qrGetFileSystem();
  // Declared first: what is dropped is freed (its files removed) after the lock.
  std::vector<qrOwned<TqrBaseJournalEngine>> dropped;
  std::lock_guard<std::mutex> g(gStockLock);
  JournalStock* stock = FindStock(fs, qrNormalFolder(folder), serve, dropped);
  if (stock) {
    stock->served = serve;
    DropStock(*stock, dropped);
  }
}

bool qrJournalCommitBegins(const std::string& folder) {
  std::shared_ptr<FileSystem> fs = qrGetFileSystem();
  std::vector<qrOwned<TqrBaseJournalEngine>> dropped;
  std::lock_guard<std::mutex> g(gStockLock);
  JournalStock* stock = FindStock(fs, qrNormalFolder(folder), true, dropped);
  return ++stock->commits > 1;
}

void qrJournalCommitEnds(const std::string& folder, bool restock) {
  std::shared_ptr<FileSystem> fs = qrGetFileSystem();
  const std::string normal = qrNormalFolder(folder);
  std::vector<qrOwned<TqrBaseJournalEngine>> dropped;
  uint64_t generation = 0;
  std::string name;
  {
    std::lock_guard<std::mutex> g(gStockLock);
    JournalStock* stock = FindStock(fs, normal, false, dropped);
    if (!stock) return;
    if (stock->commits > 0) --stock->commits;
    if (!restock || !stock->served || stock->stocked.size() + stock->making.size() >= qrJournalStockSize ||
        !JournalEngineClass || qrFolderFailure(normal))
      return;
    name = qrJoinPath(normal, "ahead-" + std::to_string(gAheadNames.fetch_add(1) + 1) + "." +
                                  std::string(kJournalExtension));
    stock->making.push_back(name);
    generation = stock->generation;
  }
  qrOwned<TqrBaseJournalEngine> made;
  try {
    made.reset(qrCreateJournalEngine());
    if (made) made->MakeAhead(name);
  } catch (const std::exception&) {
    // Best effort: the next commit creates its own journal.
    made.reset();
  }
  QR_SYNC_POINT("journal-made-ahead");
  std::lock_guard<std::mutex> g(gStockLock);
  JournalStock* stock = FindStock(fs, normal, false, dropped);
  if (stock) {
    auto it = std::find(stock->making.begin(), stock->making.end(), name);
    if (it != stock->making.end()) stock->making.erase(it);
  }
  // Made before a recovery listed the folder (or after its service ended),
  // it may be gone already: it is never handed to a commit.
  if (made && stock && stock->served && stock->generation == generation)
    stock->stocked.push_back(std::move(made));
  else if (made)
    dropped.push_back(std::move(made));
}

size_t qrStockedJournals(const std::string& folder) {
  std::shared_ptr<FileSystem> fs = qrGetFileSystem();
  std::vector<qrOwned<TqrBaseJournalEngine>> dropped;
  std::lock_guard<std::mutex> g(gStockLock);
  JournalStock* stock = FindStock(fs, qrNormalFolder(folder), false, dropped);
  return stock ? stock->stocked.size() : 0;
}

TqrCommitJournal* qrCreateCommitJournal(const std::string& folder, uint64_t transactionNumber) {
  if (qrOwned<TqrBaseJournalEngine> ahead = TakeStocked(folder)) {
    ahead->TransactionNumber = transactionNumber;
    const std::string name = ahead->JournalFileName;
    return qr::create<TqrEngineCommitJournal>(name, ahead.release());
  }
  qrOwned<TqrBaseJournalEngine> engine(qrCreateJournalEngine());
  if (!engine) return nullptr;
  return qr::create<TqrEngineCommitJournal>(qrJournalFileName(folder, static_cast<uint32_t>(transactionNumber)),
                                            engine.release());
}

// --- the commit ----------------------------------------------------------------------

void qrCommitJournalled(TqrBaseJournalEngine& journal, const std::vector<TqrJournalEntry>& entries) {
  journal.BeginWrite(entries);
  for (const TqrJournalEntry& e : entries) journal.WriteBlock(e);
  try {
    journal.EndWrite();
    std::vector<TqrBaseFile*> files;
    for (const TqrJournalEntry& e : entries) {
      TqrBaseFile& f = *e.File;
      f.WriteBlock(f.GetBlockSize(), e.NewImage, uint64_t{e.BlockNumber} << f.GetBlockShift());
      if (std::find(files.begin(), files.end(), &f) == files.end()) files.push_back(&f);
    }
    qrCrashPoint("tables-written");
    for (TqrBaseFile* f : files) f->WritePending(true);  // nothing pending: a sync
    qrCrashPoint("tables-synced");
    journal.Finish();
    qrCrashPoint("journal-removed");
  } catch (const std::exception& e) {
    if (journal.IsComplete()) {
      journal.KeepForReplay();
      qrFailFolder(qrDirectoryOf(journal.JournalFileName), FailureText(e));
    }
    throw;
  }
}

// --- recovery --------------------------------------------------------------------------

namespace {

// The caller's handle on target, or null when it holds none.
FileHandle* HeldHandle(const TqrOpenHandles* open, const std::string& target) {
  if (!open) return nullptr;
  auto it = open->find(target);
  return it == open->end() ? nullptr : it->second;
}

// A handle on target: the caller's when it holds the file open (an open of
// recovery's own would conflict with its share locks), else a new one of
// mode, kept in owned.
FileHandle& TargetHandle(FileSystem& fs, const std::string& target, const FileOpenMode& mode,
                         const TqrOpenHandles* open, std::unique_ptr<FileHandle>& owned) {
  if (FileHandle* h = HeldHandle(open, target)) return *h;
  owned = OpenOrRaise(fs, target, mode);
  return *owned;
}

struct JournalRecord {
  uint32_t block;
  uint8_t sizeCode;
  uint8_t flag;
  std::string target;
  uint64_t imageOffset;  // the image, or the written-block pairs
};

// The target must be an existing table file of a registered format whose
// block size is the record's; answers the transaction number its header
// carries.
uint64_t CheckTarget(FileSystem& fs, const std::string& target, uint8_t sizeCode, const TqrOpenHandles* open) {
  FileOpenMode mode;
  mode.access = 0;
  mode.share = 2;
  std::unique_ptr<FileHandle> owned;
  FileHandle* h = HeldHandle(open, target);
  if (!h) {
    if (int e = fs.Open(target, mode, &owned))
      throw EqrJournalEngineException(qrErrCannotOpenFile,
                                      "The journal names \"%s\", which is no existing table file (%s)",
                                      {target, SysErrorMessage(e)});
    h = owned.get();
  }
  uint8_t head[20] = {};
  FileIoResult r = h->ReadAt(head, sizeof head, 0);
  if (r.error) throw EqrJournalEngineException(qrErrCannotOpenFile, kNotJournalText, {target});
  // A file the commit itself created whose header never reached the disk
  // (empty, short or zeros): it carries no number, so its prior images are
  // replayed and the commit counts as not reached.
  static const uint8_t kNothing[20] = {};
  if (r.bytes == 0 || std::memcmp(head, kNothing, r.bytes) == 0) return 0;
  if (r.bytes != sizeof head) throw EqrJournalEngineException(qrErrCannotOpenFile, kNotJournalText, {target});
  CheckHeaderFormat(qrGetLE32(head), false);  // `qrErrUnsupportedHeaderAccess` (15504) for an unknown signature
  if (head[16] != sizeCode)
    throw EqrJournalEngineException(qrErrCorruptHeader,
                                    "The journal holds blocks of size code %d for \"%s\", whose size code is %d",
                                    {sizeCode, target, head[16]});
  return qrGetLE64(head + 8);
}

// Extends crc over the journal's bytes [from, to), the header's form taken
// as 1 (as written), read through the caller's buffer (one for every range
// of a walk: a journal with many spill marks is checked range by range);
// false when they cannot be read.
bool CrcRange(FileHandle& h, uint64_t from, uint64_t to, uint32_t& crc, std::vector<uint8_t>& buffer) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(to - from, 1 << 20));
  if (buffer.size() < want) buffer.resize(want);
  for (uint64_t pos = from; pos < to;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), to - pos));
    FileIoResult r = h.ReadAt(buffer.data(), n, pos);
    if (r.error || r.bytes != n) return false;
    if (pos < 8 && pos + n >= 8) {
      uint8_t form[4];
      qrPutLE32(form, qrJournalMarked);
      for (uint64_t i = std::max<uint64_t>(pos, 4); i < 8; ++i) buffer[i - pos] = form[i - 4];
    }
    crc = qrCrc32c(buffer.data(), n, crc);
    pos += n;
  }
  return true;
}

// In a journal without a completion mark: the last spill mark that
// verifies (its own check, its place, the check of everything before it),
// its transaction number and offset.  The walk follows the records' sizes
// and stops at the first thing that is neither a record nor a spill mark
// (a torn tail).
bool FindSpillMark(FileHandle& h, uint64_t* number, uint64_t* markOffset) {
  uint64_t size = 0;
  if (h.GetSize(&size)) return false;
  std::vector<uint64_t> marks;
  for (uint64_t pos = qrJournalHeaderSize; pos + qrJournalMarkSize <= size;) {
    uint8_t raw[qrJournalRecordSize];
    FileIoResult r = h.ReadAt(raw, sizeof raw, pos);
    if (r.error || r.bytes < qrJournalMarkSize) break;
    if (qrGetLE32(raw) == kSpillSignature) {
      if (qrGetLE32(raw + 28) != qrCrc32c(raw, 28) || qrGetLE64(raw + 16) != pos) break;
      marks.push_back(pos);
      pos += qrJournalMarkSize;
      continue;
    }
    if (qrGetLE32(raw) != kRecordSignature || r.bytes != sizeof raw || raw[8] > qrMaxBlockSizeCode) break;
    pos += qrJournalRecordSize + (raw[9] == qrJournalWrittenBlocks ? uint64_t{qrGetLE32(raw + 4)} * 8
                                                                    : uint64_t{qrBlockSize(raw[8])});
  }
  // Each mark's check covers the marks before it: the first that fails
  // ends the journal.
  bool found = false;
  uint32_t crc = 0;
  uint64_t at = 0;
  std::vector<uint8_t> buffer;
  for (uint64_t m : marks) {
    uint8_t mark[qrJournalMarkSize];
    if (!CrcRange(h, at, m, crc, buffer)) break;
    FileIoResult r = h.ReadAt(mark, sizeof mark, m);
    if (r.error || r.bytes != sizeof mark || qrGetLE32(mark + 24) != crc) break;
    found = true;
    *number = qrGetLE64(mark + 8);
    *markOffset = m;
    crc = qrCrc32c(mark, sizeof mark, crc);
    at = m + qrJournalMarkSize;
  }
  return found;
}

// The transaction number and size of a journal of this program's form whose
// mark verifies; false for an incomplete one.
bool VerifyMark(FileHandle& h, uint64_t* number, uint64_t* markOffset, uint32_t* records) {
  uint64_t size = 0;
  if (h.GetSize(&size) || size < qrJournalHeaderSize + qrJournalMarkSize) return false;
  uint8_t mark[qrJournalMarkSize];
  const uint64_t at = size - qrJournalMarkSize;
  FileIoResult r = h.ReadAt(mark, sizeof mark, at);
  if (r.error || r.bytes != sizeof mark) return false;
  if (qrGetLE32(mark) != kMarkSignature || qrGetLE32(mark + 28) != qrCrc32c(mark, 28) || qrGetLE64(mark + 16) != at)
    return false;
  uint32_t crc = 0;
  std::vector<uint8_t> buffer;
  if (!CrcRange(h, 0, at, crc, buffer) || crc != qrGetLE32(mark + 24)) return false;
  *number = qrGetLE64(mark + 8);
  *markOffset = at;
  *records = qrGetLE32(mark + 4);
  return true;
}

// The records of a journal, each checked, its target resolved inside folder
// and checked once.  end: where the records stop (the mark, or the file's end
// for the earlier form); stamps: each target's transaction number.
std::vector<JournalRecord> ReadRecords(FileSystem& fs, FileHandle& journal, const std::string& journalFileName,
                                       const std::string& folder, bool earlierForm, uint64_t end,
                                       std::map<std::string, uint64_t>& stamps, const TqrOpenHandles* open) {
  std::vector<JournalRecord> records;
  uint64_t offset = qrJournalHeaderSize;
  uint64_t journalSize = 0;
  if (int e = journal.GetSize(&journalSize)) RaiseOs(qrErrReadFailure, qrFileReadText, journalFileName, e);
  if (!earlierForm) journalSize = end;
  while (offset < end) {
    uint8_t raw[qrJournalRecordSize];
    FileIoResult r = journal.ReadAt(raw, sizeof raw, offset);
    if (r.error) RaiseOs(qrErrReadFailure, qrFileReadText, journalFileName, r.error);
    if (r.bytes == 0) break;
    // A spill mark between records (its check was made by the caller, or is
    // covered by the later mark's).
    if (!earlierForm && r.bytes >= qrJournalMarkSize && qrGetLE32(raw) == kSpillSignature &&
        qrGetLE64(raw + 16) == offset) {
      offset += qrJournalMarkSize;
      continue;
    }
    if (r.bytes != sizeof raw || offset + sizeof raw > journalSize)
      throw EqrJournalEngineException(qrErrReadFailure, qrFileShortReadText, {journalFileName, qrJournalRecordSize});
    if (qrGetLE32(raw) != kRecordSignature)
      throw EqrJournalEngineException(qrErrCorruptFile, "Journal \"%s\" holds no record at offset %d",
                                      {journalFileName, int64_t(offset)});
    JournalRecord rec{qrGetLE32(raw + 4), raw[8], raw[9], {}, offset + qrJournalRecordSize};
    if (rec.sizeCode > qrMaxBlockSizeCode)
      throw EqrJournalEngineException(qrErrCorruptFile, "Journal \"%s\" holds a record of block size code %d",
                                      {journalFileName, rec.sizeCode});
    const std::string name(reinterpret_cast<const char*>(raw + 13), raw[12]);
    rec.target = ResolveInside(fs, folder, name, earlierForm);
    if (rec.target.empty())
      throw EqrJournalEngineException(qrErrInvalidName, "Journal \"%s\" names \"%s\", which lies outside the folder \"%s\"",
                                      {journalFileName, name, folder});
    const bool pairs = !earlierForm && rec.flag == qrJournalWrittenBlocks;
    const uint64_t size = pairs ? uint64_t{rec.block} * 8 : qrBlockSize(rec.sizeCode);
    if (journalSize < rec.imageOffset + size)
      throw EqrJournalEngineException(qrErrReadFailure, qrFileShortReadText, {journalFileName, uint32_t(size)});
    if (!stamps.count(rec.target)) stamps[rec.target] = CheckTarget(fs, rec.target, rec.sizeCode, open);
    offset = rec.imageOffset + size;
    records.push_back(std::move(rec));
  }
  return records;
}

// Whether every block the commit wrote to target is in it as the commit
// wrote it.
bool ReachedWhole(FileSystem& fs, FileHandle& journal, const std::string& journalFileName, const JournalRecord& rec,
                  const TqrOpenHandles* open) {
  std::vector<uint8_t> pairs(uint64_t{rec.block} * 8);
  ReadExactAt(journal, pairs.data(), pairs.size(), rec.imageOffset, journalFileName);
  FileOpenMode mode;
  mode.access = 0;
  mode.share = 2;
  std::unique_ptr<FileHandle> owned;
  FileHandle* h = &TargetHandle(fs, rec.target, mode, open, owned);
  const uint32_t size = qrBlockSize(rec.sizeCode);
  std::vector<uint8_t> block(size);
  for (size_t i = 0; i < pairs.size(); i += 8) {
    FileIoResult r = h->ReadAt(block.data(), size, uint64_t{qrGetLE32(&pairs[i])} << qrBlockShift(rec.sizeCode));
    if (r.error) RaiseOs(qrErrReadFailure, qrFileReadText, rec.target, r.error);
    if (r.bytes != size || qrCrc32c(block.data(), size) != qrGetLE32(&pairs[i + 4])) return false;
  }
  return true;
}

// Flushes each named file and then each folder holding one.
void SyncFiles(FileSystem& fs, const std::map<std::string, uint64_t>& files, const TqrOpenHandles* open) {
  std::set<std::string> folders;
  for (const auto& [name, stamp] : files) {
    FileOpenMode mode;
    mode.access = 0;
    mode.share = 2;
    std::unique_ptr<FileHandle> owned;
    FileHandle& h = TargetHandle(fs, name, mode, open, owned);
    if (int e = h.Sync()) RaiseOs(qrErrWriteFailure, qrFileFlushText, name, e);
    if (owned)
      if (int e = owned->Close()) RaiseOs(qrErrWriteFailure, qrFileFlushText, name, e);
    folders.insert(qrDirectoryOf(name));
  }
  for (const std::string& folder : folders)
    if (int e = fs.SyncDirectory(folder)) RaiseOs(qrErrWriteFailure, qrFileFlushText, folder, e);
}

// Writes the chosen images to their files, each file synced once.
void ApplyImages(FileSystem& fs, FileHandle& journal, const std::string& journalFileName,
                 const std::vector<const JournalRecord*>& chosen, const TqrOpenHandles* open) {
  std::map<std::string, std::unique_ptr<FileHandle>> owned;
  std::map<std::string, FileHandle*> targets;
  std::vector<uint8_t> image;
  for (const JournalRecord* rec : chosen) {
    const uint32_t size = qrBlockSize(rec->sizeCode);
    image.resize(size);
    ReadExactAt(journal, image.data(), size, rec->imageOffset, journalFileName);
    FileHandle*& target = targets[rec->target];
    if (!target) {
      FileOpenMode writeMode;
      writeMode.access = 2;
      writeMode.share = 0;
      target = &TargetHandle(fs, rec->target, writeMode, open, owned[rec->target]);
    }
    FileIoResult w = target->WriteAt(image.data(), size, uint64_t{rec->block} << qrBlockShift(rec->sizeCode));
    if (w.error || w.bytes != size) RaiseOs(qrErrWriteFailure, qrFileWriteText, rec->target, w.error ? w.error : EIO);
  }
  for (auto& [name, target] : targets) {
    if (int e = target->Sync()) RaiseOs(qrErrWriteFailure, qrFileFlushText, name, e);
    if (std::unique_ptr<FileHandle>& h = owned[name])
      if (int e = h->Close()) RaiseOs(qrErrWriteFailure, qrFileFlushText, name, e);
  }
}

// What one journal of the folder is.
struct FoundJournal {
  std::string name;            // the full name
  // kSpilled: no completion mark, but a spill mark that verifies: its
  // transaction wrote blocks in place and never committed.
  enum { kForeign, kIncomplete, kEarlier, kMarked, kSpilled } state;
  uint32_t kind = 0;
  uint64_t number = 0;         // the transaction number (the name's for the earlier form)
  uint64_t end = 0;            // where the records stop
  bool failed = false;         // its commit failed: replayed whatever the files hold
};

FoundJournal Examine(FileSystem& fs, const std::string& journalName, const std::string& fileName) {
  FoundJournal j{journalName, FoundJournal::kIncomplete};
  FileOpenMode mode;
  mode.access = 0;
  mode.share = 0;
  std::unique_ptr<FileHandle> h;
  if (int e = fs.Open(journalName, mode, &h))
    throw EqrJournalEngineException(qrErrRecoveryFailed, "Journal \"%s\" could not be opened: %s",
                                    {journalName, SysErrorMessage(e)});
  uint8_t header[qrJournalHeaderSize] = {};
  FileIoResult r = h->ReadAt(header, sizeof header, 0);
  if (r.error)
    throw EqrJournalEngineException(qrErrRecoveryFailed, "Journal \"%s\" could not be read: %s",
                                    {journalName, SysErrorMessage(r.error)});
  uint8_t expected[4];
  qrPutLE32(expected, kHeaderSignature);
  const uint8_t zero[4] = {};
  const size_t got = std::min<size_t>(r.bytes, 4);
  // A header of zeros is one whose write never reached the disk.
  if (std::memcmp(header, expected, got) != 0 && std::memcmp(header, zero, got) != 0) {
    j.state = FoundJournal::kForeign;
    return j;
  }
  if (r.bytes < qrJournalHeaderSize || std::memcmp(header, expected, 4) != 0) return j;
  const uint32_t flag = qrGetLE32(header + 4);
  j.kind = qrGetLE32(header + 8);
  if (flag == 0) return j;
  if (flag == qrJournalMarked || flag == qrJournalMarkedFailed) {
    j.failed = flag == qrJournalMarkedFailed;
    uint32_t records = 0;
    if (VerifyMark(*h, &j.number, &j.end, &records)) j.state = FoundJournal::kMarked;
    else if (FindSpillMark(*h, &j.number, &j.end)) j.state = FoundJournal::kSpilled;
    return j;
  }
  j.state = FoundJournal::kEarlier;
  j.number = std::strtoull(fileName.c_str(), nullptr, 10);
  j.end = UINT64_MAX;
  return j;
}

// Replays one complete journal; answers what it did.
std::string Replay(const FoundJournal& j, const std::string& folder, bool newImages, const TqrOpenHandles* open) {
  std::shared_ptr<FileSystem> fs = qrGetFileSystem();
  FileOpenMode readMode;
  readMode.access = 0;
  readMode.share = 0;
  std::unique_ptr<FileHandle> journal = OpenOrRaise(*fs, j.name, readMode);
  const bool earlier = j.state == FoundJournal::kEarlier;
  std::map<std::string, uint64_t> stamps;
  // Every record is read and checked before anything is written.
  const std::vector<JournalRecord> records = ReadRecords(*fs, *journal, j.name, folder, earlier, j.end, stamps, open);
  // A file whose header carries a later number moved on after this commit
  // had reached it whole: the journal no longer speaks for it.
  if (j.state == FoundJournal::kSpilled) {
    // Blocks of a transaction that never committed: every prior image goes
    // back, whatever the files' stamps (commits to other blocks of the same
    // files may have come after it).
    std::vector<const JournalRecord*> chosen;
    for (const JournalRecord& rec : records)
      if (rec.flag == qrJournalPriorImage) chosen.push_back(&rec);
    ApplyImages(*fs, *journal, j.name, chosen, open);
    (void)journal->Close();
    return "undid an unfinished transaction's early writes";
  }
  auto current = [&](const std::string& target) { return earlier || stamps[target] <= j.number; };
  if (!earlier && !newImages && !j.failed) {
    // A journal that comes back after its commit returned (its removal had
    // not reached the disk) must not undo it: when every file carries this
    // number and holds every block the commit wrote, or a later number, the
    // commit was whole and nothing is replayed.
    bool whole = true;
    std::set<std::string> checked;
    for (const JournalRecord& rec : records)
      if (rec.flag == qrJournalWrittenBlocks) checked.insert(rec.target);
    for (const auto& [target, stamp] : stamps) whole &= stamp > j.number || (stamp == j.number && checked.count(target));
    for (const JournalRecord& rec : records)
      if (whole && rec.flag == qrJournalWrittenBlocks && stamps[rec.target] == j.number)
        whole = ReachedWhole(*fs, *journal, j.name, rec, open);
    if (whole) {
      // What the commit wrote may still sit in the page cache only (its
      // process died before the flush): the files and their folders reach
      // the disk before the journal goes, or a power cut after this
      // recovery could leave a torn file and nothing to mend it.
      SyncFiles(*fs, stamps, open);
      (void)journal->Close();
      return "deleted finished journal";
    }
  }
  std::vector<const JournalRecord*> chosen;
  for (const JournalRecord& rec : records) {
    if (!earlier && rec.flag == qrJournalWrittenBlocks) continue;
    if ((rec.flag == qrJournalNewImage) != newImages || !current(rec.target)) continue;
    chosen.push_back(&rec);
  }
  ApplyImages(*fs, *journal, j.name, chosen, open);
  (void)journal->Close();
  return newImages ? "replayed new images" : "replayed prior images";
}

bool ChoosesNewImages(uint32_t kind, uint32_t recoveringKind) {
  return kind == 2 ? false : kind == 0 ? recoveringKind != 2 : true;
}

}  // namespace

void qrReplayJournal(const std::string& journalFileName, const std::string& folder, bool newImages) {
  std::shared_ptr<FileSystem> fs = qrGetFileSystem();
  const size_t slash = journalFileName.rfind('/');
  FoundJournal j = Examine(*fs, journalFileName, journalFileName.substr(slash == std::string::npos ? 0 : slash + 1));
  if (j.state != FoundJournal::kEarlier && j.state != FoundJournal::kMarked && j.state != FoundJournal::kSpilled)
    throw EqrJournalEngineException(qrErrCorruptFile, kNotJournalText, {journalFileName});
  (void)Replay(j, folder, newImages, nullptr);
}

std::vector<TqrJournalRecovery> qrRecoverJournals(const std::string& folder, const TqrOpenHandles* open) {
  return qrRecoverJournals(folder, JournalEngineClass ? qrJournalKindOf(*JournalEngineClass) : 2, open);
}

std::vector<TqrJournalRecovery> qrRecoverJournals(const std::string& folder, uint32_t recoveringKind,
                                                  const TqrOpenHandles* open) {
  std::shared_ptr<FileSystem> fs = qrGetFileSystem();
  FileStatus st;
  if (fs->Stat(folder, &st) != 0 || !st.isDirectory)
    throw EqrJournalEngineException(qrErrNoSuchDirectory, "The folder \"%s\" does not exist", {folder});
  // Journals made ahead are empty and would be deleted below as incomplete:
  // they leave the stock first (their files removed with `dropped`).  One
  // being made meanwhile is open (recovery could not open it) and is never
  // stocked: its maker removes it, recovery passes it by.
  std::vector<std::string> beingMade;
  {
    std::vector<qrOwned<TqrBaseJournalEngine>> dropped;
    std::lock_guard<std::mutex> g(gStockLock);
    if (JournalStock* stock = FindStock(fs, qrNormalFolder(folder), false, dropped)) {
      DropStock(*stock, dropped);
      beingMade = stock->making;
    }
  }
  std::vector<std::string> names;
  if (int e = fs->ListDirectory(folder, &names)) RaiseOs(qrErrCannotAccessFile, qrFileReadText, folder, e);
  const std::string suffix = "." + std::string(kJournalExtension);
  std::vector<TqrJournalRecovery> report;
  std::vector<FoundJournal> complete;
  for (const std::string& n : names) {
    if (n.size() <= suffix.size() || n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    if (std::find(beingMade.begin(), beingMade.end(), qrJoinPath(qrNormalFolder(folder), n)) != beingMade.end())
      continue;
    FoundJournal j = Examine(*fs, qrJoinPath(folder, n), n);
    if (j.state == FoundJournal::kForeign) {
      // Not ours, or damaged beyond telling: it stays for someone to look at.
      report.push_back({j.name, "kept: " + Format(kNotJournalText, {j.name})});
    } else if (j.state == FoundJournal::kIncomplete) {
      if (int e = fs->Remove(j.name))
        throw EqrJournalEngineException(qrErrRecoveryFailed, "Journal \"%s\" could not be deleted: %s",
                                        {j.name, SysErrorMessage(e)});
      report.push_back({j.name, "deleted incomplete journal"});
    } else {
      complete.push_back(std::move(j));
    }
  }
  // Transactions that wrote blocks early and never committed are undone
  // first (newest first): a commit before them judged whole must find its
  // blocks as it wrote them.  Then journals of the earlier form (their
  // commits never overlapped), then the others: images that undo go newest
  // first, images that redo oldest first, so that each file ends as its last
  // whole commit left it.
  auto rank = [&](const FoundJournal& j) {
    const bool spilled = j.state == FoundJournal::kSpilled;
    const bool undo = spilled || !ChoosesNewImages(j.kind, recoveringKind);
    const int group = spilled ? 0 : j.state == FoundJournal::kEarlier ? 1 : 2;
    return std::tuple(group, !undo, undo ? ~j.number : j.number, j.name);
  };
  std::sort(complete.begin(), complete.end(),
            [&](const FoundJournal& a, const FoundJournal& b) { return rank(a) < rank(b); });
  for (const FoundJournal& j : complete) {
    std::string action;
    try {
      action = Replay(j, folder, j.state != FoundJournal::kSpilled && ChoosesNewImages(j.kind, recoveringKind), open);
    } catch (const EqrBaseException& e) {
      throw EqrJournalEngineException(qrErrRecoveryFailed, "Journal \"%s\" could not be replayed and was kept: %s",
                                      {j.name, e.GetErrorText()});
    }
    if (int e = fs->Remove(j.name))
      throw EqrJournalEngineException(qrErrRecoveryFailed, "Journal \"%s\" could not be deleted: %s",
                                      {j.name, SysErrorMessage(e)});
    report.push_back({j.name, action});
  }
  qrClearFailedFolder(folder);
  return report;
}

}  // namespace qr
