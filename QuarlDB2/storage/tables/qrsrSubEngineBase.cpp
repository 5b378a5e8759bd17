/*
 * Turns the engine names kept in a table's descriptors into working sub-engines and holds the
 * process-wide family list that dictionary checks walk. The CreateEngine methods share one path:
 * look the name up in the family's registry, make an empty engine, take the owner id from the
 * descriptor, then run the virtual Create. CheckAllFamilies goes through the same registries, but
 * its engines are temporary and get only the descriptor check. The rest serves file BLOBs, whose
 * names are resolved as text inside the table's folder before a file is opened. The family list
 * has no lock, so registration must not overlap a check or another registration.
 */
#include "storage/tables/qrsrSubEngineBase.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllExceptions.h"
#include "storage/block_access.h"
#include "storage/file_system.h"
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

namespace qr {

namespace {

constexpr const char* kModule = "qrsrSubEngineBase";

// The families in start-up order; null while none is registered.
std::vector<const TqrSubEngineFamily*>* gFamilies = nullptr;

// The families run on a table before its nested tables are fetched, so the descent sees whatever a
// check adjusted. Recursion goes as deep as the tables are nested.
void CheckTable(TqrBaseTableDescriptor& table) {
  if (gFamilies) {
    // A check may register nothing, but copying keeps the walk safe if one
    // does.
    const std::vector<const TqrSubEngineFamily*> families = *gFamilies;
    for (const TqrSubEngineFamily* f : families) f->CheckDictionary(table);
  }
  if (TqrTablesDescriptor* nested = table.GetTablesDescriptor())
    for (int32_t i = 0; i < nested->Count(); ++i) CheckTable(*nested->GetTableAt(i));
}

// Gives families without a check of their own a callable entry, because CheckTable calls the
// pointer without testing it for null.
void NoDictionaryCheck(TqrBaseTableDescriptor&) {}

}  // namespace

// There is no return statement, so this relies on qrAssertionFailed not coming back.
TqrClassRegistry** TqrBaseSubEngine::GetRegistry() { qrAssertionFailed(kModule, __LINE__); }

// Keeps the address, not a copy, so the family must live until it is unregistered. Duplicates are
// not filtered: a family registered twice is checked twice.
void TqrBaseSubEngine::RegisterFamily(const TqrSubEngineFamily& family) {
  if (!gFamilies) gFamilies = new std::vector<const TqrSubEngineFamily*>();
  gFamilies->push_back(&family);
}

void TqrBaseSubEngine::UnregisterFamily(const TqrSubEngineFamily& family) {
  if (!gFamilies) return;
  // Compares addresses, so it must be given the same object that was registered, not an equal
  // copy.
  std::erase(*gFamilies, &family);
  if (gFamilies->empty()) {
    delete gFamilies;
    gFamilies = nullptr;
  }
}

// Answers a snapshot: later registrations do not change it, and it is empty when no list exists.
std::vector<const TqrSubEngineFamily*> TqrBaseSubEngine::Families() {
  return gFamilies ? *gFamilies : std::vector<const TqrSubEngineFamily*>{};
}

void TqrBaseSubEngine::CheckAllFamilies(TqrDataDictionary& dictionary) { CheckTable(dictionary); }

TqrBlockAccess* qrAccessOfFile(const TqrBlockAccessList& accesses, int32_t fileNumber) {
  // The negative test comes before the cast, which would turn -1 into a huge index. With two
  // accesses only 0 and 1 can pass, and a null entry is refused like a number out of range.
  if (fileNumber < 0 || static_cast<size_t>(fileNumber) >= accesses.size() || !accesses[size_t(fileNumber)])
    throw EqrBaseSubEngineException(qrErrInvalidDescriptorNumber, "Invalid file number: %d", {fileNumber});
  return accesses[size_t(fileNumber)];
}

// --- heap, block heap, record compression -------------------------------------------------

const TqrSubEngineFamily& TqrBaseHeapEngine::Family() {
  // A function-local static is built on the first call and keeps one address, which is what the
  // family list stores and UnregisterFamily compares.
  static const TqrSubEngineFamily f{&StaticClass(), FamilyWord(), &GetRegistry, &NoDictionaryCheck};
  return f;
}

qrOwned<TqrBaseHeapEngine> TqrBaseHeapEngine::CreateEngine(TqrBaseHeapDescriptor* descriptor, TqrBlockAccess* access,
                                                           TqrObject* headerHandler) {
  if (!descriptor) return {};
  qrOwned<TqrBaseHeapEngine> engine = NewEngine<TqrBaseHeapEngine>(descriptor->GetEngine());
  // The owner id is set before Create, so blocks allocated while the engine sets itself up can
  // already carry it.
  engine->SetOwnerFrom(descriptor);
  engine->Create(descriptor, access, headerHandler);
  return engine;
}

const TqrSubEngineFamily& TqrBaseBlockHeapEngine::Family() {
  static const TqrSubEngineFamily f{&StaticClass(), FamilyWord(), &GetRegistry, &NoDictionaryCheck};
  return f;
}

qrOwned<TqrBaseBlockHeapEngine> TqrBaseBlockHeapEngine::CreateEngine(TqrBaseBlockHeapDescriptor* descriptor,
                                                                     uint32_t usableBlockSize, uint32_t headerBytes) {
  if (!descriptor) return {};
  qrOwned<TqrBaseBlockHeapEngine> engine = NewEngine<TqrBaseBlockHeapEngine>(descriptor->GetEngine());
  engine->SetOwnerFrom(descriptor);
  engine->Create(descriptor, usableBlockSize, headerBytes);
  return engine;
}

const TqrSubEngineFamily& TqrBaseRecordCompressionEngine::Family() {
  static const TqrSubEngineFamily f{&StaticClass(), FamilyWord(), &GetRegistry, &NoDictionaryCheck};
  return f;
}

qrOwned<TqrBaseRecordCompressionEngine> TqrBaseRecordCompressionEngine::CreateEngine(
    TqrBaseRecordCompressionDescriptor* descriptor) {
  // Unlike the heap factories, a null descriptor still yields an engine, so callers need no null
  // test; its owner id is then 0.
  qrOwned<TqrBaseRecordCompressionEngine> engine =
      NewEngine<TqrBaseRecordCompressionEngine>(descriptor ? std::string_view(descriptor->GetEngine()) : "Null");
  engine->SetOwnerFrom(descriptor);
  engine->Create(descriptor);
  return engine;
}

void TqrBaseRecordCompressionEngine::CheckCompressionDescriptor(TqrBaseRecordCompressionDescriptor* descriptor) {
  if (descriptor) CheckDescriptorOf<TqrBaseRecordCompressionEngine>(descriptor->GetEngine(), *descriptor);
}

// --- BLOB -----------------------------------------------------------------------------------

const TqrSubEngineFamily& TqrBaseBlobEngine::Family() {
  static const TqrSubEngineFamily f{&StaticClass(), FamilyWord(), &GetRegistry, &CheckDictionary};
  return f;
}

qrOwned<TqrBaseBlobEngine> TqrBaseBlobEngine::CreateEngine(TqrBaseTableDescriptor& table,
                                                           const TqrBlockAccessList& accesses,
                                                           TqrBaseTransaction* transaction) {
  TqrBaseBlobDescriptor* descriptor = table.GetBlobDescriptor();
  if (!descriptor) return {};
  qrOwned<TqrBaseBlobEngine> engine = NewEngine<TqrBaseBlobEngine>(descriptor->GetBlobEngine());
  engine->SetOwnerFrom(descriptor);
  engine->Create(*descriptor, accesses, transaction);
  return engine;
}

void TqrBaseBlobEngine::CheckDictionary(TqrBaseTableDescriptor& table) {
  // The engine made for the check lives only for this call. A table without a BLOB descriptor
  // passes unchecked.
  if (TqrBaseBlobDescriptor* d = table.GetBlobDescriptor()) CheckDescriptorOf<TqrBaseBlobEngine>(d->GetBlobEngine(), *d);
}

// Works on text alone and touches no file. With folder "/data", the name "a\.\b//c" becomes
// "/data/a/b/c". On false, path keeps its old value.
bool qrResolveBlobFileName(const std::string& folder, const std::string& name, std::string& path) {
  std::string n = name;
  // Separators are unified first, so that "..\x" is split into components and its ".." is found
  // below.
  std::replace(n.begin(), n.end(), '\\', '/');
  // "/x", "C:x" and "C:\\x" all name something outside the folder.
  if (n.empty() || n[0] == '/' || (n.size() >= 2 && n[1] == ':' && std::isalpha(static_cast<unsigned char>(n[0]))))
    return false;
  std::vector<std::string> parts;
  size_t at = 0;
  // The bound includes n.size() because a trailing separator leaves at exactly there: "a/" gives
  // "a", then one empty part, which is dropped.
  while (at <= n.size()) {
    const size_t end = std::min(n.find('/', at), n.size());
    const std::string part = n.substr(at, end - at);
    if (part == "..") return false;
    // A std::string can hold a zero byte, but a C-string path ends at it, so the file opened could
    // differ from the name checked here.
    if (part.find('\0') != std::string::npos) return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  // Names such as "." or "./" have no component left and would mean the folder itself.
  if (parts.empty()) return false;
  path = folder;
  for (const std::string& part : parts) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += part;
  }
  return true;
}

// Tests the name only; whether the file exists is found out when it is opened.
void TqrBaseBlobEngine::CheckFileBlobName(const std::string& name) const {
  std::string path;
  if (!qrResolveBlobFileName(access_->File->Folder, name, path))
    throw EqrBaseBlobEngineException(qrErrInvalidName, "File BLOB name must stay inside the table's folder: %s",
                                     {name});
}

namespace {

// The external file, opened inside the table's folder: the name comes from
// the file, so it is resolved without following links and only a regular
// file is read.  A failure leaves its reason, naming the file, as the
// pending text of the file BLOB code it answers.
struct ExternalFile {
  // Owns the open file, so the early returns on a failed read release it without an explicit
  // Close.
  std::unique_ptr<FileHandle> handle;
  std::string name;
  std::string folder;

  int32_t Fail(int32_t code, const std::string& why) const {
    return EqrBaseException::ReturnPendingError(code, Format("%s [%s in %s: %s]", {qrOriginMarker, name, folder, why}));
  }
  int32_t Fail(int32_t code, int osError) const {
    return Fail(code, Format("error %d, %s", {osError, SysErrorMessage(osError)}));
  }

  // The name and folder are stored first because Fail prints them. The resolved path is then cut
  // back to its part below the folder: "/data/a/b" in "/data" becomes "a/b", the form OpenInside
  // takes.
  int32_t Open(const std::string& inFolder, const std::string& fileName) {
    name = fileName;
    folder = inFolder;
    std::string path;
    if (!qrResolveBlobFileName(folder, name, path)) return Fail(qrErrBlobFileOpen, "the name leaves the folder");
    // The same components, relative to the folder.
    std::string relative = path.substr(std::min(path.size(), folder.size()));
    while (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
    bool regular = false;
    const int e = qrGetFileSystem()->OpenInside(folder, relative, &handle, &regular);
    // ELOOP is picked out before the general case so that the message names the link instead of a
    // bare system error.
    if (e == ELOOP) return Fail(qrErrBlobFileOpen, "a symbolic link on the way is not followed");
    if (e) return Fail(qrErrBlobFileOpen, e);
    if (!regular) return Fail(qrErrBlobFileOpen, "not a regular file");
    return 0;
  }
  // Call only after Open answered 0, since the handle is used without a null test.
  int32_t Close() {
    if (int e = handle->Close()) return Fail(qrErrBlobFileClose, e);
    return 0;
  }
};

}  // namespace

// length is written once the size is known, so it stays untouched if opening or sizing fails, but
// is already set if only the close fails.
int32_t TqrBaseBlobEngine::ExternalFileLength(const std::string& name, int64_t& length) {
  ExternalFile f;
  if (int32_t r = f.Open(access_->File->Folder, name)) return r;
  uint64_t size = 0;
  if (int e = f.handle->GetSize(&size)) return f.Fail(qrErrBlobFileRead, e);
  length = static_cast<int64_t>(size);
  return f.Close();
}

// A count of 0 still opens and closes the file, so a missing file is reported even then.
int32_t TqrBaseBlobEngine::ReadExternalFile(const std::string& name, int64_t offset, uint32_t count,
                                            TStream& stream) {
  ExternalFile f;
  if (int32_t r = f.Open(access_->File->Folder, name)) return r;
  // In pieces, so that a count far beyond the file costs no memory.
  std::vector<uint8_t> buffer(std::min<uint32_t>(count, 1u << 20));
  auto at = static_cast<uint64_t>(offset);
  while (count > 0) {
    // Each read asks for the smaller of what is left and the buffer. A count of 2,500,000 on a
    // large enough file takes pieces of 1,048,576, 1,048,576 and 402,848 bytes when no read falls
    // short.
    const FileIoResult got =
        f.handle->ReadAt(buffer.data(), std::min<uint32_t>(count, static_cast<uint32_t>(buffer.size())), at);
    // Bytes that arrived together with an error are appended before the error is answered, so
    // after a failure the stream may hold part of the data.
    if (got.bytes > 0) stream.WriteBuffer(buffer.data(), static_cast<int32_t>(got.bytes));
    if (got.error) return f.Fail(qrErrBlobFileRead, got.error);
    // No bytes and no error means the end of the file. That is not a failure: the caller gets
    // fewer bytes than count and the result of Close.
    if (got.bytes == 0) break;
    // Advances by the bytes received, not those asked for, so a short read continues where it
    // stopped.
    at += got.bytes;
    count -= static_cast<uint32_t>(got.bytes);
  }
  return f.Close();
}

// --- auto-increment and streams ---------------------------------------------------------------

const TqrSubEngineFamily& TqrBaseAutoIncEngine::Family() {
  static const TqrSubEngineFamily f{&StaticClass(), FamilyWord(), &GetRegistry, &CheckDictionary};
  return f;
}

qrOwned<TqrBaseAutoIncEngine> TqrBaseAutoIncEngine::CreateEngine(TqrBaseTableDescriptor& table,
                                                                 const TqrBlockAccessList& accesses,
                                                                 TqrBaseTransaction* transaction) {
  // The descriptor is the table's own, so a table without one gets no engine and accesses is not
  // looked at.
  TqrBaseAutoIncDescriptor* descriptor = table.GetAutoIncDescriptor();
  if (!descriptor) return {};
  qrOwned<TqrBaseAutoIncEngine> engine = NewEngine<TqrBaseAutoIncEngine>(descriptor->GetAutoIncEngine());
  engine->SetOwnerFrom(descriptor);
  engine->Create(*descriptor, accesses, transaction);
  return engine;
}

void TqrBaseAutoIncEngine::CheckDictionary(TqrBaseTableDescriptor& table) {
  if (TqrBaseAutoIncDescriptor* d = table.GetAutoIncDescriptor())
    CheckDescriptorOf<TqrBaseAutoIncEngine>(d->GetAutoIncEngine(), *d);
}

const TqrSubEngineFamily& TqrBaseStreamEngine::Family() {
  static const TqrSubEngineFamily f{&StaticClass(), FamilyWord(), &GetRegistry, &CheckDictionary};
  return f;
}

qrOwned<TqrBaseStreamEngine> TqrBaseStreamEngine::CreateEngine(TqrBaseStreamDescriptor* descriptor,
                                                               TqrBlockAccess* access,
                                                               TqrBaseTransaction* transaction) {
  // access and its File must be set, as the engine name is read from them. A null descriptor
  // leaves the owner id at 0 until SetDescriptor supplies one.
  qrOwned<TqrBaseStreamEngine> engine = NewEngine<TqrBaseStreamEngine>(access->File->StreamEngineName);
  engine->SetOwnerFrom(descriptor);
  engine->Create(descriptor, access, transaction);
  return engine;
}

void TqrBaseStreamEngine::CheckDictionary(TqrBaseTableDescriptor& table) {
  // CheckTable also passes nested tables, so the type is tested before the static cast below; a
  // table that is not a TqrDataDictionary is skipped.
  if (!table.Is<TqrDataDictionary>()) return;
  if (TqrBaseStreamDescriptor* d = static_cast<TqrDataDictionary&>(table).GetStreamDescriptor())
    CheckDescriptorOf<TqrBaseStreamEngine>(d->GetStreamEngine(), *d);
}

}  // namespace qr
