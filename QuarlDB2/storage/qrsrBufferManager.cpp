// The file side of the block cache and the header-format contract.
#include "storage/qrsrBufferManager.h"
#include "storage/file_system.h"
#include "storage/path_names.h"
#include "storage/qrsrEncryptionEngineBase.h"
#include <map>
#include <memory>
#include <mutex>

namespace qr {

// The lowest byte of the value becomes the first character: 0x44434241 gives "ABCD".
std::string qrSignatureText(uint32_t signature) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(signature >> (8 * i));
  return s;
}

uint32_t qrSignatureFromText(std::string_view text) {
  uint32_t signature = 0;
  // The step through uint8_t keeps a character above 0x7F from sign-extending over the higher
  // bytes. "AB" gives 0x4241; characters after the fourth are ignored.
  for (size_t i = 0; i < 4 && i < text.size(); ++i) signature |= uint32_t(uint8_t(text[i])) << (8 * i);
  return signature;
}

// --- TqrBaseFile -------------------------------------------------------------------------

TqrBaseFile::TqrBaseFile() : Fs(qrGetFileSystem()) {}

TqrBaseFile::~TqrBaseFile() = default;

void TqrBaseFile::BeforeDestruction() {
  // Versions and snapshot links point at the file and its factory.
  Blocks.reset();
  // The engine was set up from the header the factory reads: it goes first.
  EncryptionEngine.reset();
  HeaderFactory.reset();
}

void TqrBaseFile::WriteBlocks(const uint8_t* const* images, uint32_t count, uint64_t offset) {
  const uint32_t size = GetBlockSize();
  // The index is widened before the multiplication, so the offset cannot wrap at 4 GB. Three
  // 8192-byte blocks from 16384 go to 16384, 24576 and 32768; if one throws, the earlier ones have
  // already been handed to WriteBlock.
  for (uint32_t i = 0; i < count; ++i) WriteBlock(size, images[i], offset + uint64_t{i} * size);
}

std::string TqrBaseFile::GetFullFileName(const std::string& name) const {
  // Bytes are compared as unsigned, so those of non-ASCII UTF-8 characters are not trimmed as
  // control characters. For a name of blanks alone b meets e, and an empty name is joined to the
  // folder.
  size_t b = 0, e = name.size();
  while (b < e && static_cast<unsigned char>(name[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(name[e - 1]) <= ' ') --e;
  std::string trimmed = name.substr(b, e - b);
  if (!trimmed.empty() && trimmed[0] == '/') return trimmed;
  return qrJoinPath(Folder, trimmed);
}

// --- header factories and accesses -------------------------------------------------------

namespace {

[[noreturn]] void RaiseNotFormatted(const TqrBaseFile* file) {
  throw EqrBaseFileHeaderAccessFactoryException(
      qrErrCannotOpenFile, "\"%s\" is not a QuarlDB formatted file, or its file header is corrupt", {file ? file->FileName : ""});
}

// A length-prefixed name of at most 31 characters in a 32-byte field.
bool ReadShortName(const uint8_t* field, std::string* out) {
  // One length byte and 31 characters fill the field; a greater length would read past its end.
  if (field[0] > 31) return false;
  out->assign(reinterpret_cast<const char*>(field + 1), field[0]);
  return true;
}

}  // namespace

TqrBaseFileHeaderAccessFactory::TqrBaseFileHeaderAccessFactory(uint32_t signature, TqrBaseFile* file,
                                                               uint8_t* headerImage)
    : File(file) {
  // With a signature given the image is still to be formatted, so nothing is read from it.
  if (signature != 0 || !file || !headerImage) return;
  // The image comes from disk: every field is checked before the file takes it.
  uint8_t sizeCode = headerImage[16];
  uint32_t usable = qrGetLE32(headerImage + 20);
  std::string encryption, stream;
  // The size code is tested first because qrBlockSize shifts by it; code 1 allows 1 to 8192 usable
  // bytes. The names go to locals, so a refused header leaves the file's fields untouched.
  if (sizeCode > qrMaxBlockSizeCode || usable == 0 || usable > qrBlockSize(sizeCode) ||
      !ReadShortName(headerImage + 40, &encryption) || !ReadShortName(headerImage + 72, &stream))
    RaiseNotFormatted(file);
  file->HeaderSignature = qrGetLE32(headerImage);
  file->BlockSizeCode = sizeCode;
  file->UsableBlockSize = usable;
  file->CommittedBlockCount = qrGetLE32(headerImage + 32);
  file->EngineVersion = static_cast<int32_t>(qrGetLE32(headerImage + 36));
  file->EncryptionEngineName = encryption;
  file->StreamEngineName = stream;
}

void TqrBaseFileHeaderAccess::BeforeDestruction() {
  HeaderToken.ReleaseImage(HeaderImage);
  MainAccess.reset();
}

uint32_t TqrBaseFileHeaderAccess::GetBlockCount() const {
  if (MainAccess) return MainAccess->GetBlockCount();
  return qrGetLE32(HeaderImage + 32);
}

void TqrBaseFileHeaderAccess::Create(TqrBaseTransaction* transaction, bool forWrite, TqrBlockAccess* blockAccess,
                                     qrOwned<TqrBaseFileHeaderAccess> mainAccess) {
  ForWrite = forWrite;
  BlockAccess = blockAccess;
  MainAccess = std::move(mainAccess);
  // OpenImage receives only the transaction, so the mode and accesses must be in their fields
  // before it runs.
  OpenImage(transaction);
}

void TqrBaseFileHeaderAccess::ChangeKey(const std::string&) { throw EqrBaseFileHeaderAccessException(qrErrNotSupported); }

uint32_t TqrBaseFileHeaderAccess::CountFreeBlocks() { throw EqrBaseFileHeaderAccessException(qrErrNotSupported); }

void TqrBaseFileHeaderAccess::MakeWritable(TqrBaseTransaction* transaction) {
  if (ForWrite) return;
  // The read-only image is given back here, so pointers into it must not be used after this call;
  // HeaderImage has to be read again.
  HeaderToken.ReleaseImage(HeaderImage);
  ForWrite = true;
  OpenImage(transaction);
}

// --- the format registry -------------------------------------------------------------------

namespace {

using FormatRegistry = std::map<uint32_t, const TqrHeaderFormatClass*>;

// Filled at start-up and emptied at shut-down; lookups in between.
std::mutex gFormatLock;
// Holds addresses, not copies: a class record must outlive its entry, as the static ones from
// qrHeaderFormatClassOf do.
std::unique_ptr<FormatRegistry> gFormats;

// An unknown signature gives null instead of an exception, so that opening a file and asking for a
// format by signature can each raise their own error.
const TqrHeaderFormatClass* FindFormat(uint32_t signature) {
  std::lock_guard<std::mutex> g(gFormatLock);
  if (!gFormats) throw EqrBaseFileHeaderAccessFactoryException(qrErrNoHeaderAccessFactories);
  auto it = gFormats->find(signature);
  return it == gFormats->end() ? nullptr : it->second;
}

const TqrHeaderFormatClass& FindRequestedFormat(uint32_t signature) {
  const TqrHeaderFormatClass* c = FindFormat(signature);
  if (!c) throw EqrBaseFileHeaderAccessFactoryException(qrErrUnsupportedHeaderAccess);
  return *c;
}

}  // namespace

void RegisterHeaderFormat(const TqrHeaderFormatClass& factoryClass, uint32_t signature) {
  std::lock_guard<std::mutex> g(gFormatLock);
  if (!gFormats) gFormats = std::make_unique<FormatRegistry>();
  // emplace changes nothing when the signature is taken, so the first registration stays, even if
  // the same class is registered again.
  if (!gFormats->emplace(signature, &factoryClass).second) {
    if (gFormats->empty()) gFormats.reset();
    throw EListError("String list does not allow duplicates");
  }
}

void UnregisterHeaderFormat(const TqrHeaderFormatClass& factoryClass) {
  std::lock_guard<std::mutex> g(gFormatLock);
  if (!gFormats) return;
  for (auto it = gFormats->begin(); it != gFormats->end();) {
    // Entries are matched by class, not signature, so a class registered under several signatures
    // loses them all in one call.
    if (it->second == &factoryClass)
      it = gFormats->erase(it);
    else
      ++it;
  }
  if (gFormats->empty()) gFormats.reset();
}

TqrBaseFileHeaderAccessFactory* CreateHeaderFactory(uint32_t signature, uint8_t* headerImage, TqrBaseFile* file) {
  if (signature == 0) {
    const TqrHeaderFormatClass* c = FindFormat(qrGetLE32(headerImage));
    if (!c) RaiseNotFormatted(file);
    // Passes 0, not the signature found: 0 is what makes the base constructor read geometry and
    // names from the image.
    return c->Create(0, file, headerImage);
  }
  return FindRequestedFormat(signature).Create(signature, file, headerImage);
}

// Signature 0 has no special meaning here or in the next function; it is looked up like any other
// value.
void CheckHeaderFormat(uint32_t signature, bool creating) { FindRequestedFormat(signature).CheckCreate(creating); }

uint32_t GetHeaderBlockOverhead(uint32_t signature) { return FindRequestedFormat(signature).BlockOverhead(); }

}  // namespace qr
