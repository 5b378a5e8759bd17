// What the table-engine tests build on: a header format of their own with
// named sections and a free-block stack ("TQS1"), registered beside the
// block tests' world, the table-engine registration, and a table: a
// dictionary, its block access and a transaction helper.
#pragma once

#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/qrsdDataDictionary.h"
#include "storage/block_test_support.h"
#include "storage/tables/register_storage_tables.h"
#include <cstring>
#include <string>
#include <string_view>

namespace qr::test {

constexpr uint32_t kSectionFormat = qrSignature("TQS1");

// Header layout: 24 free count, 32 block count, 36 engine version, 64..
// free block numbers (up to 200); 1024.. section directory of entries
// {length, name, offset16}; sections carved downwards from 4000.
class SectionHeaderAccess : public TqrCommonFileHeaderAccess {
  QR_CLASS(SectionHeaderAccess, TqrCommonFileHeaderAccess)
 public:
  using TqrCommonFileHeaderAccess::TqrCommonFileHeaderAccess;

  void OpenImage(TqrBaseTransaction* t) override {
    HeaderImage = qrGetHeaderBlock(File, t, nullptr, ForWrite).Detach(HeaderToken);
  }
  uint8_t* AllocateBlock(TqrBaseTransaction* t, int32_t ownerId, TqrReleaseToken& token) override {
    if (!ForWrite) throw EqrBaseFileHeaderAccessException(qrErrWriteFailure);
    uint32_t n;
    const uint32_t freeCount = qrGetLE32(HeaderImage + 24);
    if (freeCount > 0) {
      n = qrGetLE32(HeaderImage + 64 + 4 * (freeCount - 1));
      qrPutLE32(HeaderImage + 24, freeCount - 1);
    } else {
      n = qrGetLE32(HeaderImage + 32);
      if (File->MaxBlockCount && n >= File->MaxBlockCount) throw EqrBaseFileHeaderAccessException(qrErrTableFull);
      qrPutLE32(HeaderImage + 32, n + 1);
      File->TransactionBlockCount = n + 1;
    }
    uint8_t* image = qrGetNewBlock(File, t, n).Detach(token);
    std::memset(image, 0xEE, File->UsableBlockSize);  // new blocks are not zero
    qrPutLE32(image, kDataSignature);
    qrPutLE32(image + 4, n);
    qrPutLE32(image + File->UsableBlockSize, static_cast<uint32_t>(ownerId));
    return image;
  }
  void FreeBlock(TqrBaseTransaction* t, uint8_t* image) override {
    const uint32_t n = qrGetLE32(image + 4);
    qrPutLE32(image + File->UsableBlockSize, 0);
    qrPutLE32(image, kFreedSignature);
    const uint32_t freeCount = qrGetLE32(HeaderImage + 24);
    if (freeCount >= 200) return;
    qrPutLE32(HeaderImage + 64 + 4 * freeCount, n);
    qrPutLE32(HeaderImage + 24, freeCount + 1);
  }
  uint32_t GetSection(std::string_view name, uint8_t size, bool forWrite, bool allowExisting) override {
    uint8_t* h = HeaderImage;
    uint32_t pos = 1024, low = 4000;
    while (h[pos] != 0) {
      const uint32_t len = h[pos];
      const uint32_t offset = qrGetLE16(h + pos + 1 + len);
      if (qrSameText(name, std::string_view(reinterpret_cast<const char*>(h + pos + 1), len))) {
        if (forWrite && !allowExisting) throw EqrBaseFileHeaderAccessException(qrErrNameNotUnique);
        return offset;
      }
      low = offset;
      pos += len + 3;
    }
    if (!forWrite) throw EqrBaseFileHeaderAccessException(qrErrObjectNotFound);
    const uint32_t offset = low - size;
    h[pos] = static_cast<uint8_t>(name.size());
    std::memcpy(h + pos + 1, name.data(), name.size());
    qrPutLE16(h + pos + 1 + name.size(), static_cast<uint16_t>(offset));
    h[pos + 3 + name.size()] = 0;
    return offset;
  }
};

class SectionHeaderFormat : public TestHeaderFormat {
  QR_CLASS(SectionHeaderFormat, TestHeaderFormat)
 public:
  using TestHeaderFormat::TestHeaderFormat;
  const ClassInfo& GetAccessClass() const override { return SectionHeaderAccess::StaticClass(); }
  TqrBaseFileHeaderAccess* CreateAccess(TqrBaseTransaction* t, bool forWrite, TqrBlockAccess* blockAccess) override {
    qrOwned<TqrBaseFileHeaderAccess> a(qr::create<SectionHeaderAccess>(File));
    a->Create(t, forWrite, blockAccess, nullptr);
    return a.release();
  }
  void VerifyImage(const uint8_t* image, uint32_t n) override {
    if (n != 0) TestHeaderFormat::VerifyImage(image, n);
  }
};

// The block world with the sectioned format and the table engines
// registered, the dictionary's classes too, and no deadline.
struct TableWorld : BlockWorld {
  TableWorld() {
    RegisterHeaderFormat(qrHeaderFormatClassOf<SectionHeaderFormat>(), kSectionFormat);
    qrRegisterDictionary();
    qrRegisterStorageTables();
    qrSetThreadTimeout(0, true);
  }
  ~TableWorld() override {
    qrUnregisterStorageTables();
    qrUnregisterDictionary();
    files.clear();
    UnregisterHeaderFormat(qrHeaderFormatClassOf<SectionHeaderFormat>());
  }
  // A new file of the sectioned format.
  TqrBaseFile* NewTableFile(const std::string& name, uint8_t sizeCode = 0) {
    files.emplace_back(qrCreateFileObject(true, name, bm.get()));
    TqrBaseFile* f = files.back().get();
    f->BlockSizeCode = sizeCode;
    // The header keeps the name the stream engine is created by.
    f->StreamEngineName = qrDefaultEngineName;
    f->Open(2, 3, true, false);
    auto t = Begin();
    qrInitializeHeader(f, t.get(), nullptr, kSectionFormat);
    CommitAll(t);
    return f;
  }
};

}  // namespace qr::test
