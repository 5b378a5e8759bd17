#include "storage/qrseJournalEngine.h"
#include "foundation/class_registry.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include "foundation/platform_exceptions.h"
#include "storage/block_access.h"
#include "storage/failed_folders.h"
#include "storage/qrsrEncryptionEngineBase.h"
#include "storage/qrsrFileHandling.h"
#include "storage/system_file.h"
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace qr {

const ClassInfo* JournalEngineClass = nullptr;

namespace {

constexpr uint32_t kHeaderSignature = qrSignature("QRJH");
constexpr uint32_t kRecordSignature = qrSignature("QRJR");

// The journal extension (as the foundation's constants name it; their header
// cannot join the block layer's, which defines the engine version too).
constexpr std::string_view kJournalExtension = "n$2";

const char* const kNotJournalText = "\"%s\" is not a QuarlDB formatted file, or its file header is corrupt";

// The text a failure leaves on its folder.
std::string FailureText(const std::exception& e) {
  if (auto* engine = dynamic_cast<const EqrBaseException*>(&e)) return engine->ErrorMsg;
  return e.what();
}

// The name a record carries: the table file's full name, so that recovery
// can place it inside the folder whatever the process's current folder.
std::string RecordedName(const TqrBaseFile& file) { return file.GetFullFileName(file.FileName); }

[[noreturn]] void RaiseOs(int32_t code, const char* format, const std::string& name, int osError) {
  qrRaiseFileError<EqrJournalEngineException>(code, format, name, osError);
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
// or "" when the name leaves the folder or is no plain file name.
std::string ResolveInside(const std::string& folder, const std::string& name) {
  for (char ch : name)
    if (static_cast<unsigned char>(ch) < ' ') return {};
  std::filesystem::path p(name);
  if (!p.is_absolute()) return {};
  p = p.lexically_normal();
  const std::string file = p.filename().string();
  if (file.empty() || file == "." || file == "..") return {};
  const std::string dir = qrNormalFolder(folder);
  if (p.parent_path().string() != dir) return {};
  return qrJoinPath(dir, file);
}

}  // namespace

// --- journal engines -----------------------------------------------------------------

void TqrBaseJournalEngine::BeforeDestruction() {
  CloseHandle();
  // A journal that never became complete guards nothing: its commit has not
  // touched a table file.  Only a journal this engine created goes.
  if (created_ && !complete_ && !finished_ && fs_) (void)fs_->Remove(JournalFileName);
  TqrObject::BeforeDestruction();
}

void TqrBaseJournalEngine::Create(const std::string& fileName) {
  QR_CHECK(!handle_ && !created_, "qrseJournalEngine");
  JournalFileName = fileName;
  fs_ = qrGetFileSystem();
}

void TqrBaseJournalEngine::Raise(int32_t code, const char* format, int osError) const {
  RaiseOs(code, format, JournalFileName, osError);
}

void TqrBaseJournalEngine::CloseHandle() {
  if (handle_) {
    (void)handle_->Close();
    handle_.reset();
  }
}

void TqrBaseJournalEngine::BeginWrite(const std::vector<TqrJournalEntry>& entries) {
  QR_CHECK(fs_ && !handle_ && !created_, "qrseJournalEngine");
  for (const TqrJournalEntry& e : entries) {
    QR_CHECK(e.File && e.NewImage, "qrseJournalEngine");
    const std::string name = RecordedName(*e.File);
    if (name.size() > qrJournalMaxNameLength)
      throw EqrJournalEngineException(qrErrInvalidName,
                                      "The table file name \"%s\" is longer than a journal record holds (%d characters)",
                                      {name, qrJournalMaxNameLength});
  }
  if (qrFolderFailure(qrDirectoryOf(JournalFileName)))
    throw EqrJournalEngineException(qrErrRecoveryFailed,
                                    "The folder \"%s\" takes no commit until its journals are recovered",
                                    {qrDirectoryOf(JournalFileName)});
  FileOpenMode mode;
  mode.access = 2;
  mode.share = 0;
  mode.create = true;
  mode.exclusive = true;
  handle_ = OpenOrRaise(*fs_, JournalFileName, mode);
  created_ = true;
  end_ = qrJournalHeaderSize;
  WriteHeader(false);
}

void TqrBaseJournalEngine::WriteBlock(const TqrJournalEntry& entry) {
  const uint32_t kind = GetKind();
  if (kind == 0 || kind == 2) WriteRecord(entry, true);
  if (kind == 0 || kind == 1) WriteRecord(entry, false);
}

void TqrBaseJournalEngine::WriteRecord(const TqrJournalEntry& entry, bool prior) {
  QR_CHECK(handle_ != nullptr, "qrseJournalEngine");
  const uint8_t* image = prior ? entry.PriorImage : entry.NewImage;
  if (!image) return;  // an appended block has no prior image
  TqrBaseFile& file = *entry.File;
  const uint32_t size = file.GetBlockSize();
  std::vector<uint8_t> out(qrJournalRecordSize + size, 0);
  qrPutLE32(out.data(), kRecordSignature);
  qrPutLE32(out.data() + 4, entry.BlockNumber);
  out[8] = file.BlockSizeCode;
  out[9] = prior ? qrJournalPriorImage : qrJournalNewImage;
  const std::string name = RecordedName(file);
  QR_CHECK(name.size() <= qrJournalMaxNameLength, "qrseJournalEngine");
  out[12] = static_cast<uint8_t>(name.size());
  std::memcpy(out.data() + 13, name.data(), name.size());
  uint8_t* dest = out.data() + qrJournalRecordSize;
  const uint64_t offset = uint64_t{entry.BlockNumber} << file.GetBlockShift();
  if (file.EncryptionEngine && entry.BlockNumber != 0) file.EncryptionEngine->Encrypt(image, dest, offset, size);
  else std::memcpy(dest, image, size);
  FileIoResult r = handle_->WriteAt(out.data(), out.size(), end_);
  if (r.error || r.bytes != out.size()) Raise(qrErrWriteFailure, qrFileWriteText, r.error ? r.error : EIO);
  end_ += out.size();
}

void TqrBaseJournalEngine::WriteHeader(bool complete) {
  QR_CHECK(handle_ != nullptr, "qrseJournalEngine");
  uint8_t header[qrJournalHeaderSize];
  qrPutLE32(header, kHeaderSignature);
  qrPutLE32(header + 4, complete ? qrJournalComplete : 0);
  qrPutLE32(header + 8, GetKind());
  FileIoResult r = handle_->WriteAt(header, sizeof header, 0);
  if (r.error || r.bytes != sizeof header) Raise(qrErrWriteFailure, qrFileWriteText, r.error ? r.error : EIO);
  if (int e = handle_->Sync()) Raise(qrErrWriteFailure, qrFileFlushText, e);
}

void TqrBaseJournalEngine::EndWrite() {
  QR_CHECK(handle_ != nullptr && !complete_, "qrseJournalEngine");
  // The journal's name is durable already: creating it synced the folder,
  // and nothing in the folder changed since, so a second folder sync here
  // would only cost a wait for the disk.
  if (int e = handle_->Sync()) Raise(qrErrWriteFailure, qrFileFlushText, e);
  qrCrashPoint("journal-written");
  // From the first byte of the flag on, the journal may be complete on disk:
  // it must outlive a failure from here.
  complete_ = true;
  WriteHeader(true);
  qrCrashPoint("journal-complete");
}

void TqrBaseJournalEngine::Finish() {
  QR_CHECK(complete_ && !finished_, "qrseJournalEngine");
  CloseHandle();
  // Remove syncs the folder before it returns (file-system contract).
  if (int e = fs_->Remove(JournalFileName))
    throw EqrBaseException::CreateOSError<EqrJournalEngineException>(
        qrErrDeleteFailure, Format("DeleteFile (\"%s\")", {JournalFileName}), e);
  finished_ = true;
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
  Engine->Create(FileName);
}

void TqrEngineCommitJournal::BeginWrite() { entries_.clear(); }

void TqrEngineCommitJournal::WriteBlock(TqrBaseTransaction*, TqrReadOnlyBlock* block) {
  entries_.push_back({block->File, block->BlockNumber, block->PriorImage(), block->NewImage()});
}

void TqrEngineCommitJournal::EndWrite() {
  try {
    Engine->BeginWrite(entries_);
    for (const TqrJournalEntry& e : entries_) Engine->WriteBlock(e);
    Engine->EndWrite();
  } catch (const std::exception& e) {
    // The flag may have reached the disk: the journal stays and the folder
    // takes nothing more until recovery has decided.
    if (Engine->IsComplete()) qrFailFolder(qrDirectoryOf(FileName), FailureText(e));
    entries_.clear();
    throw;
  }
  entries_.clear();
}

void TqrEngineCommitJournal::Delete() {
  qrCrashPoint("tables-synced");
  Engine->Finish();
  qrCrashPoint("journal-removed");
}

TqrCommitJournal* qrCreateCommitJournal(const std::string& folder, uint64_t transactionNumber) {
  qrOwned<TqrBaseJournalEngine> engine(qrCreateJournalEngine());
  if (!engine) return nullptr;
  return qr::create<TqrEngineCommitJournal>(qrJournalFileName(folder, static_cast<uint32_t>(transactionNumber)),
                                            engine.release());
}

// --- the commit ----------------------------------------------------------------------

void qrCrashPoint(std::string_view point) {
  const char* at = std::getenv("QR_CRASH_AT");
  if (at && point == at) _exit(3);
}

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
    if (journal.IsComplete()) qrFailFolder(qrDirectoryOf(journal.JournalFileName), FailureText(e));
    throw;
  }
}

// --- recovery --------------------------------------------------------------------------

namespace {

struct JournalRecord {
  uint32_t block;
  uint8_t sizeCode;
  uint8_t flag;
  std::string target;
  uint64_t imageOffset;
};

// The target must be an existing table file of a registered format whose
// block size is the record's.
void CheckTarget(FileSystem& fs, const std::string& target, uint8_t sizeCode) {
  FileOpenMode mode;
  mode.access = 0;
  mode.share = 2;
  std::unique_ptr<FileHandle> h;
  if (int e = fs.Open(target, mode, &h))
    throw EqrJournalEngineException(qrErrCannotOpenFile, "The journal names \"%s\", which is no existing table file (%s)",
                                    {target, SysErrorMessage(e)});
  uint8_t head[20];
  FileIoResult r = h->ReadAt(head, sizeof head, 0);
  if (r.error || r.bytes != sizeof head) throw EqrJournalEngineException(qrErrCannotOpenFile, kNotJournalText, {target});
  CheckHeaderFormat(qrGetLE32(head), false);  // `qrErrUnsupportedHeaderAccess` (15504) for an unknown signature
  if (head[16] != sizeCode)
    throw EqrJournalEngineException(qrErrCorruptHeader,
                                    "The journal holds blocks of size code %d for \"%s\", whose size code is %d",
                                    {sizeCode, target, head[16]});
}

}  // namespace

void qrReplayJournal(const std::string& journalFileName, const std::string& folder, bool newImages) {
  std::shared_ptr<FileSystem> fs = qrGetFileSystem();
  FileOpenMode readMode;
  readMode.access = 0;
  readMode.share = 0;
  std::unique_ptr<FileHandle> journal = OpenOrRaise(*fs, journalFileName, readMode);
  // First pass: every record is read and checked before anything is written.
  std::vector<JournalRecord> records;
  std::set<std::string> checkedTargets;
  uint64_t offset = qrJournalHeaderSize;
  for (;;) {
    uint8_t raw[qrJournalRecordSize];
    FileIoResult r = journal->ReadAt(raw, sizeof raw, offset);
    if (r.error) RaiseOs(qrErrReadFailure, qrFileReadText, journalFileName, r.error);
    if (r.bytes == 0) break;
    if (r.bytes != sizeof raw)
      throw EqrJournalEngineException(qrErrReadFailure, qrFileShortReadText, {journalFileName, qrJournalRecordSize});
    if (qrGetLE32(raw) != kRecordSignature)
      throw EqrJournalEngineException(qrErrCorruptFile, "Journal \"%s\" holds no record at offset %d",
                                      {journalFileName, int64_t(offset)});
    JournalRecord rec{qrGetLE32(raw + 4), raw[8], raw[9], {}, offset + qrJournalRecordSize};
    if (rec.sizeCode > qrMaxBlockSizeCode)
      throw EqrJournalEngineException(qrErrCorruptFile, "Journal \"%s\" holds a record of block size code %d",
                                      {journalFileName, rec.sizeCode});
    const std::string name(reinterpret_cast<const char*>(raw + 13), raw[12]);
    rec.target = ResolveInside(folder, name);
    if (rec.target.empty())
      throw EqrJournalEngineException(qrErrInvalidName, "Journal \"%s\" names \"%s\", which lies outside the folder \"%s\"",
                                      {journalFileName, name, folder});
    const uint32_t size = qrBlockSize(rec.sizeCode);
    uint64_t journalSize = 0;
    if (int e = journal->GetSize(&journalSize)) RaiseOs(qrErrReadFailure, qrFileReadText, journalFileName, e);
    if (journalSize < rec.imageOffset + size)
      throw EqrJournalEngineException(qrErrReadFailure, qrFileShortReadText, {journalFileName, size});
    if (checkedTargets.insert(rec.target).second) CheckTarget(*fs, rec.target, rec.sizeCode);
    offset = rec.imageOffset + size;
    records.push_back(std::move(rec));
  }
  // Second pass: the chosen images, at their true 64-bit offsets.
  std::vector<uint8_t> image;
  for (const JournalRecord& rec : records) {
    const bool isNew = rec.flag == qrJournalNewImage;
    if (isNew != newImages) continue;
    const uint32_t size = qrBlockSize(rec.sizeCode);
    image.resize(size);
    ReadExactAt(*journal, image.data(), size, rec.imageOffset, journalFileName);
    FileOpenMode writeMode;
    writeMode.access = 2;
    writeMode.share = 0;
    writeMode.writeThrough = true;
    std::unique_ptr<FileHandle> target = OpenOrRaise(*fs, rec.target, writeMode);
    FileIoResult w = target->WriteAt(image.data(), size, uint64_t{rec.block} << qrBlockShift(rec.sizeCode));
    if (w.error || w.bytes != size) RaiseOs(qrErrWriteFailure, qrFileWriteText, rec.target, w.error ? w.error : EIO);
    if (int e = target->Sync()) RaiseOs(qrErrWriteFailure, qrFileFlushText, rec.target, e);
    if (int e = target->Close()) RaiseOs(qrErrWriteFailure, qrFileFlushText, rec.target, e);
  }
  (void)journal->Close();
}

std::vector<TqrJournalRecovery> qrRecoverJournals(const std::string& folder) {
  return qrRecoverJournals(folder, JournalEngineClass ? qrJournalKindOf(*JournalEngineClass) : 2);
}

std::vector<TqrJournalRecovery> qrRecoverJournals(const std::string& folder, uint32_t recoveringKind) {
  std::shared_ptr<FileSystem> fs = qrGetFileSystem();
  FileStatus st;
  if (fs->Stat(folder, &st) != 0 || !st.isDirectory)
    throw EqrJournalEngineException(qrErrNoSuchDirectory, "The folder \"%s\" does not exist", {folder});
  std::vector<std::string> names;
  if (int e = fs->ListDirectory(folder, &names)) RaiseOs(qrErrCannotAccessFile, qrFileReadText, folder, e);
  const std::string suffix = "." + std::string(kJournalExtension);
  std::vector<TqrJournalRecovery> report;
  for (const std::string& n : names) {
    if (n.size() <= suffix.size() || n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::string journalName = qrJoinPath(folder, n);
    uint8_t header[qrJournalHeaderSize] = {};
    size_t got = 0;
    {
      FileOpenMode mode;
      mode.access = 0;
      mode.share = 0;
      std::unique_ptr<FileHandle> h;
      if (int e = fs->Open(journalName, mode, &h))
        throw EqrJournalEngineException(qrErrRecoveryFailed, "Journal \"%s\" could not be opened: %s",
                                        {journalName, SysErrorMessage(e)});
      FileIoResult r = h->ReadAt(header, sizeof header, 0);
      if (r.error)
        throw EqrJournalEngineException(qrErrRecoveryFailed, "Journal \"%s\" could not be read: %s",
                                        {journalName, SysErrorMessage(r.error)});
      got = r.bytes;
      (void)h->Close();
    }
    uint8_t expected[4];
    qrPutLE32(expected, kHeaderSignature);
    if (std::memcmp(header, expected, std::min<size_t>(got, 4)) != 0) {
      // Not ours, or damaged beyond telling: it stays for someone to look at.
      report.push_back({journalName, "kept: " + Format(kNotJournalText, {journalName})});
      continue;
    }
    std::string action;
    if (got < qrJournalHeaderSize || qrGetLE32(header + 4) == 0) {
      action = "deleted incomplete journal";
    } else {
      const uint32_t kind = qrGetLE32(header + 8);
      const bool newImages = kind == 2 ? false : kind == 0 ? recoveringKind != 2 : true;
      try {
        qrReplayJournal(journalName, folder, newImages);
      } catch (const EqrBaseException& e) {
        throw EqrJournalEngineException(qrErrRecoveryFailed, "Journal \"%s\" could not be replayed and was kept: %s",
                                        {journalName, e.GetErrorText()});
      }
      action = newImages ? "replayed new images" : "replayed prior images";
    }
    if (int e = fs->Remove(journalName))
      throw EqrJournalEngineException(qrErrRecoveryFailed, "Journal \"%s\" could not be deleted: %s",
                                      {journalName, SysErrorMessage(e)});
    report.push_back({journalName, action});
  }
  qrClearFailedFolder(folder);
  return report;
}

}  // namespace qr
