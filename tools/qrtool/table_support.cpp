/*
 * Takes a command from its arguments to an open table file, and turns the table's records into
 * text. OpenTable works in two steps: the constructor sets up cache and folder, then Open or
 * Create makes the harness and attaches the index, full-text and nested extensions. A record holds
 * only the number of a BLOB, so printing a row goes from AppendRowText through BlobPrinter to
 * BlobNumberOf and ReadWholeBlob for the bytes. In the other direction NewBlob and NewBlobFromFile
 * return a number that SetBlobNumber can store in a record.
 */
#include "table_support.h"
#include "dictionary/qrsdDataDictionary.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/thread_deadline.h"
#include "record_text.h"
#include "storage/path_names.h"
#include "storage/qrseEncryptionEngineBlowfishRC4.h"
#include "storage/qrseHeaderAccess.h"
#include "storage/qrseJournalEngine.h"
#include "storage/tables/register_storage_tables.h"
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace qrtool {

TableClasses::TableClasses() : EngineStartup(qr::Subsystem::StorageTables) { qr::qrSetThreadTimeout(0, true); }

// Expects out to start empty, since an entry already in values counts as a repetition. With
// --index known and --desc a flag, "t --index I --desc" gives the positional t, --index with the
// value I, and --desc present. On failure out keeps what was parsed so far.
bool ParseOptions(const char* command, const Args& a, const std::vector<std::string>& known, Options& out,
                  int& status, const std::vector<std::string>& flags) {
  for (size_t i = 0; i < a.size();) {
    if (a[i].rfind("--", 0) != 0) {
      out.positional.push_back(a[i++]);
      continue;
    }
    const bool flag = std::find(flags.begin(), flags.end(), a[i]) != flags.end();
    if ((!flag && std::find(known.begin(), known.end(), a[i]) == known.end()) || out.Find(a[i])) {
      status = BadArgument(command, "unknown or repeated option " + Quoted(a[i]));
      return false;
    }
    if (flag) {
      out.values[a[i++]] = "";
      continue;
    }
    if (i + 1 >= a.size()) {
      status = BadArgument(command, "option " + Quoted(a[i]) + " needs a value");
      return false;
    }
    // The next word is taken as it is, even one that starts with "--": "--index --desc" gives
    // --index the value "--desc".
    out.values[a[i]] = a[i + 1];
    i += 2;
  }
  return true;
}

namespace {

// Whether the file starts as a table file does: a whole header block that
// starts with a header's signature.
bool StartsAsTable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // the library's own error says why
  uint8_t head[4] = {};
  struct stat st {};
  // A file of 4095 bytes is refused even if its first four match a signature.
  const bool whole = ::fstat(fd, &st) == 0 && st.st_size >= 4096;
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (!whole || n != static_cast<ssize_t>(sizeof head)) return false;
  const uint32_t signature = qr::qrGetLE32(head);
  return signature == qr::qrHeaderSignature2 || signature == qr::qrHeaderSignature1;
}

}  // namespace

OpenTable::OpenTable(const std::string& path) : bm(qr::create<qr::TqrBufferManager>()) {
  CheckTablePath(path, false);
  // The blocks a long transaction (a whole load) changes beyond the cache
  // wait in a scratch file, as under a server engine, so that memory stays
  // within the cache whatever the input's size.  Without one (no temporary
  // folder to make it in) they stay in memory.
  try {
    // Widened first, so that neither the product nor the shift is done in 32 bits: a GetMaxRam of
    // 64 gives 640 << 20, or 671088640 bytes.
    bm->SetTempStoreSize(uint64_t{bm->GetMaxRam()} * 10 << 20);
  } catch (const qr::EqrBaseException&) {
  }
  // Made absolute so that a bare file name still has a parent folder: "t" run in /work gives the
  // folder /work and the name t.
  const std::filesystem::path p = std::filesystem::absolute(path).lexically_normal();
  name = p.filename().string();
  argument = path;
  std::error_code error;
  lockFile = qr::qrJoinPath(qr::qrNormalFolder(p.parent_path().string()), qr::qrFolderLockFileName);
  // Must be asked before the folder is created below, or a lock file made by this command would
  // look like one already there. The link itself is examined, so a dangling link counts as
  // existing.
  lockMade = !std::filesystem::exists(std::filesystem::symlink_status(lockFile, error));
  folder.reset(qr::create<qr::TqrTableFolder>(bm.get(), p.parent_path().string()));
}

void OpenTable::Open(const std::string* password) {
  // The library would answer a missing file with a bare "could not be
  // opened"; the name the user gave says more.
  CheckTablePath(argument, true);
  if (!StartsAsTable(argument))
    throw CommandExit{Failure(Escape(argument), "not a table file (code " + std::to_string(qr::qrErrCorruptFile) + ")")};
  qr::TqrPassPhrases keys;
  if (password) keys.push_back(*password);
  table = qr::TqrTableHarness::Open(*folder, name, password ? &keys : nullptr);
  try {
    // Indices come first because the full-text extension is attached with them.
    indices = qr::TqrIndicesExtension::Attach(*table, nullptr);
    fulltext = qr::TqrFulltextExtension::Attach(*table, indices, nullptr);
    qr::qrAttachNestedExtensions(*table, nullptr);
  } catch (...) {
    qr::qrRaiseTableFileError(table->File()->FileName);
  }
  // Set last, so a failed open still lets the destructor remove a lock file this command made.
  used = true;
}

// The extensions are attached inside the harness's callback, with the transaction it hands over,
// rather than afterwards as in Open. The callback must use t, because table is not assigned until
// Create returns.
void OpenTable::Create(qr::qrOwned<qr::TqrServerDataDict> dictionary, const qr::TqrPassPhrases& keys) {
  table = qr::TqrTableHarness::Create(*folder, name, std::move(dictionary), keys,
                                      [this](qr::TqrTableHarness& t, qr::TqrBaseTransaction* transaction) {
                                        indices = qr::TqrIndicesExtension::Attach(t, transaction);
                                        fulltext = qr::TqrFulltextExtension::Attach(t, indices, transaction);
                                        qr::qrAttachNestedExtensions(t, transaction);
                                      });
  used = true;
}

// The explicit resets fix the order: the table goes before the folder it was opened in, and the
// unlink falls between the two.
OpenTable::~OpenTable() {
  table.reset();
  // A command that opened no table leaves the folder as it found it: the
  // lock file it made goes while its lock is still held.
  if (lockMade && !used && folder) (void)::unlink(lockFile.c_str());
  folder.reset();
}

std::string Hex64(uint64_t v) {
  // Sixteen digits and the terminator; 255 gives 00000000000000ff.
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, v);
  return text;
}

std::string BlobPrinter::Text(qr::TqrFieldsDescriptor& fields, int32_t n, const uint8_t* record) const {
  const std::vector<uint8_t> bytes = ReadWholeBlob(*blobs, t, BlobNumberOf(fields, n, record));
  const std::string length = "length=" + std::to_string(bytes.size());
  if (!dir) return length;
  std::string name = fields.GetField(n)->GetName();
  // Anything but a letter or digit becomes '_', so a separator in a field name cannot change the
  // path: row 3 of "Photo/1" gives 3_Photo_1.bin.
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  const std::string path = (std::filesystem::path(*dir) / (std::to_string(row) + "_" + name + ".bin")).string();
  FILE* f = std::fopen(path.c_str(), "wb");
  const bool written = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The file is closed even after a short write, and a failed close counts as a failed write
  // because buffered bytes may reach the disk only then.
  const bool closed = f && std::fclose(f) == 0;
  if (!written || !closed) throw qr::EConvertError("cannot write " + Quoted(path));
  return "@" + path + " " + length;
}

void AppendRowText(std::string& line, qr::TqrFieldsDescriptor& fields, const uint8_t* record,
                   const BlobPrinter* blobs) {
  for (int32_t i = 0; i < fields.Count(); ++i) {
    if (i) line += ',';
    // Null is tested first, so a null BLOB field prints NULL and not length=0.
    if (fields.IsFieldNull(i, record))
      line += "NULL";
    else if (blobs && blobs->blobs && fields.GetField(i)->IsBlob())
      AppendEscaped(line, blobs->Text(fields, i, record));
    else
      AppendValueText(line, fields, i, record);
  }
}

std::string RowText(qr::TqrFieldsDescriptor& fields, const uint8_t* record, const BlobPrinter* blobs) {
  std::string line;
  AppendRowText(line, fields, record, blobs);
  return line;
}

uint64_t BlobNumberOf(qr::TqrFieldsDescriptor& fields, int32_t n, const uint8_t* record) {
  const uint8_t* p = fields.GetFieldPointer(n, record);
  return p ? qr::qrGetLE64(p) : 0;
}

void SetBlobNumber(qr::TqrFieldsDescriptor& fields, int32_t n, uint8_t* record, uint64_t number) {
  // The null mark must be cleared first: GetFieldPointer answers null for a null field, and the
  // number would have nowhere to go.
  fields.SetFieldNull(n, record, false);
  qr::qrPutLE64(fields.GetFieldPointer(n, record), number);
}

uint64_t NewBlob(qr::TqrBaseBlobEngine& blobs, qr::TqrBaseTransaction* t, const std::vector<uint8_t>& bytes) {
  uint64_t number = 0;
  blobs.CreateBlob(t, number);
  blobs.WriteBlob(t, 0, number, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return number;
}

uint64_t NewBlobFromFile(qr::TqrBaseBlobEngine& blobs, qr::TqrBaseTransaction* t, const std::string& path) {
  // Without O_NONBLOCK a FIFO would hang the open; anything but a regular
  // file is refused before a byte is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw qr::EConvertError("cannot read " + Quoted(path) + ": " + std::strerror(errno));
  // Closes the descriptor on each way out, including exceptions raised by the engine.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the file read.
  if (::fstat(fd, &st) != 0) throw qr::EConvertError("cannot read " + Quoted(path) + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw qr::EConvertError(Quoted(path) + " is a folder, not a regular file");
  if (!S_ISREG(st.st_mode)) throw qr::EConvertError(Quoted(path) + " is not a regular file");
  if (st.st_size > qr::qrMaxBlobLength)
    throw qr::EConvertError(Quoted(path) + " holds " + std::to_string(st.st_size) + " bytes, more than a BLOB's " +
                            std::to_string(qr::qrMaxBlobLength));
  uint64_t number = 0;
  blobs.CreateBlob(t, number);
  // Pieces keep memory bounded whatever the file's size; a file that grows
  // while it is read stops at the engine's own limit.
  std::vector<uint8_t> piece(1u << 20);
  // The offset grows by what read returned, so short reads leave no gap. A file of 2.5 MiB read in
  // full pieces is written at 0, 1048576 and 2097152. An empty file ends the loop at once and
  // still yields a BLOB number.
  for (int64_t offset = 0;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw qr::EConvertError("cannot read " + Quoted(path) + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    blobs.WriteBlob(t, offset, number, piece.data(), static_cast<uint32_t>(n));
    offset += n;
  }
  return number;
}

std::vector<uint8_t> ReadWholeBlob(qr::TqrBaseBlobEngine& blobs, qr::TqrBaseTransaction* t, uint64_t number) {
  if (number == 0) return {};
  int64_t length = 0;
  if (int32_t r = blobs.GetBlobLength(t, length, number, nullptr, nullptr)) throw qr::EqrBaseException(r);
  qr::qrOwned<qr::TqrMemoryStream> s(qr::create<qr::TqrMemoryStream>());
  if (int32_t r = blobs.ReadBlob(t, 0, number, static_cast<uint32_t>(std::min<int64_t>(length, INT32_MAX)), nullptr,
                                 nullptr, *s))
    throw qr::EqrBaseException(r);
  // The size comes from what the stream received, not from the length asked for; the bytes are
  // copied because the stream dies on return.
  const auto* p = static_cast<const uint8_t*>(s->Memory());
  return std::vector<uint8_t>(p, p + s->GetSize());
}

uint64_t BytesDigest(const std::vector<uint8_t>& bytes) {
  // Each byte is mixed in before the multiplication, which wraps modulo 2^64; empty input returns
  // this starting value.
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

}  // namespace qrtool
