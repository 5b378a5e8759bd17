/*
 * Tests the registry of header formats and the common part of header accesses with two small
 * formats: "TST2", which can be created, and "TST1", which can only be opened. A test registers
 * them, finds one by its signature or by an image, and compares what it reads or the error code it
 * gets. The registry is shared by all tests, so the fixture removes both formats after each one.
 * The last test works on a simulated file system and follows a commit that must stop at a wrong
 * block.
 */
#include "storage/qrsrBufferManager.h"
#include "storage/qrsrFileHandling.h"
#include "storage/simulated_file_system.h"
#include "storage/system_file.h"
#include "tests/storage/storage_test_util.h"
#include <cstring>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

constexpr uint32_t kNew = qrSignature("TST2");
constexpr uint32_t kOld = qrSignature("TST1");

// A header access over a static image whose release is counted.
class TestAccess : public TqrCommonFileHeaderAccess {
  QR_CLASS(TestAccess, TqrCommonFileHeaderAccess)
 public:
  using TqrCommonFileHeaderAccess::TqrCommonFileHeaderAccess;
  // Shared by all accesses, so a test can prepare the header before CreateAccess makes the object
  // that reads it.
  static inline std::vector<uint8_t> image = std::vector<uint8_t>(4096);
  std::vector<uint8_t> own;  // a nested table's header image, when set
  static inline int releases = 0;
  static inline int opensForWrite = 0;

  // The token carries the release function with the image, so each image taken here is counted
  // once when it is given back. ForWrite adds 1 or 0.
  void OpenImage(TqrBaseTransaction*) override {
    HeaderImage = own.empty() ? image.data() : own.data();
    HeaderToken = {&Release, this};
    opensForWrite += ForWrite;
  }
  // The tests need no blocks or sections, so these three only satisfy the interface.
  uint8_t* AllocateBlock(TqrBaseTransaction*, int32_t, TqrReleaseToken&) override { return nullptr; }
  void FreeBlock(TqrBaseTransaction*, uint8_t*) override {}
  uint32_t GetSection(std::string_view, uint8_t, bool, bool) override { return 0; }

 private:
  static void Release(uint8_t** img, void*) {
    *img = nullptr;
    ++releases;
  }
};

// A format under "TST2": creation writes the signature and a block count of 1.
class NewFormat : public TqrBaseFileHeaderAccessFactory {
  QR_CLASS(NewFormat, TqrBaseFileHeaderAccessFactory)
 public:
  // The signature 0 means opening: the image belongs to an existing file and must stay as it is.
  // Any other value clears the image and writes a new header over it.
  NewFormat(uint32_t signature, TqrBaseFile* file, uint8_t* image) : TqrBaseFileHeaderAccessFactory(signature, file, image) {
    if (!signature) return;
    std::memset(image, 0, 4096);
    qrPutLE32(image, signature);
    qrPutLE32(image + 32, 1);
  }
  // Static, so that the overhead can be asked by signature when no factory object exists.
  // OldFormat hides it with its own value.
  static uint32_t ClassBlockOverhead() { return 4; }
  const ClassInfo& GetAccessClass() const override { return TestAccess::StaticClass(); }
  TqrBaseFileHeaderAccess* CreateAccess(TqrBaseTransaction* t, bool forWrite, TqrBlockAccess* blockAccess) override {
    // Held by an owner until Create has succeeded, so an exception there does not leak the access.
    qrOwned<TqrBaseFileHeaderAccess> a(qr::create<TestAccess>(File));
    a->Create(t, forWrite, blockAccess, nullptr);
    return a.release();
  }
  void VerifyBlock(const uint8_t*, uint32_t, int32_t) override {}
  void VerifyImage(const uint8_t* image, uint32_t blockNumber) override {
    // Each block carries its own number at offset 4, which reveals an image meant for another
    // place.
    uint32_t own = qrGetLE32(image + 4);
    if (own != blockNumber)
      throw EqrBaseFileHeaderAccessFactoryException(
          8962, "Block %d is identified as block %d in the block header in file \"%s\"", {blockNumber, own, File->FileName});
  }
  int32_t GetOwner(const uint8_t*) const override { return 0; }
  uint8_t* GetEncryptionSection(uint8_t*) const override { return nullptr; }
  uint32_t GetBlockOverhead() const override { return ClassBlockOverhead(); }
};

// A format under "TST1" that may be opened but never created.
class OldFormat : public NewFormat {
  QR_CLASS(OldFormat, NewFormat)
 public:
  using NewFormat::NewFormat;
  // Hides the check of the base class by name. The registration takes it from the class it is
  // given, so only "TST1" refuses creation.
  static void CheckCreate(bool creating) {
    if (creating) throw EqrBaseFileHeaderAccessFactoryException(12289, "Can't create new files with v1 header");
  }
  static uint32_t ClassBlockOverhead() { return 0; }
};

// A header image as a file of the format would carry it.
std::vector<uint8_t> HeaderImage(const char* signature, uint8_t sizeCode = 1, uint8_t nameLength = 11) {
  std::vector<uint8_t> img(4096);
  std::memcpy(img.data(), signature, 4);
  img[16] = sizeCode;
  // 8188 is 8192 less 4 and so fits size code 1. With size code 0, a block of 4096, it is too
  // large.
  qrPutLE32(img.data() + 20, 8188);
  qrPutLE32(img.data() + 32, 17);
  qrPutLE32(img.data() + 36, 20705);
  // The length can be chosen while the text stays 11 bytes long. There is room for 31 bytes from
  // 41 to the next length at 72.
  img[40] = nameLength;
  std::memcpy(img.data() + 41, "ux0pPdsccau", 11);
  img[72] = 4;
  std::memcpy(img.data() + 73, "strm", 4);
  return img;
}

struct HeaderFormats : ::testing::Test {
  // Runs after tests that registered nothing or already unregistered, too.
  void TearDown() override {
    UnregisterHeaderFormat(qrHeaderFormatClassOf<NewFormat>());
    UnregisterHeaderFormat(qrHeaderFormatClassOf<OldFormat>());
  }
  void RegisterBoth() {
    RegisterHeaderFormat(qrHeaderFormatClassOf<NewFormat>(), kNew);
    RegisterHeaderFormat(qrHeaderFormatClassOf<OldFormat>(), kOld);
  }
  qrOwned<TqrBaseFile> file{qrCreateFileObject(true, "/db/t.dat", nullptr)};
};

}  // namespace

// With no registry at all the code is 15414, whatever the signature; once formats are registered,
// an unknown one gives 15504.
TEST_F(HeaderFormats, EveryLookupFailsWhileNoFormatIsRegistered) {
  auto img = HeaderImage("TST2");
  EXPECT_EQ(CatchEngineError([&] { CreateHeaderFactory(0, img.data(), file.get()); }).ErrorCode, 15414);
  EXPECT_EQ(CatchEngineError([&] { CreateHeaderFactory(kNew, img.data(), file.get()); }).ErrorCode, 15414);
  EXPECT_EQ(CatchEngineError([&] { CheckHeaderFormat(kNew, true); }).ErrorCode, 15414);
  EXPECT_EQ(CatchEngineError([&] { GetHeaderBlockOverhead(kNew); }).ErrorCode, 15414);
}

TEST_F(HeaderFormats, UnknownSignaturesOfDictionariesAndFiles) {
  RegisterBoth();
  EXPECT_EQ(CatchEngineError([&] { CheckHeaderFormat(qrSignature("QR!9"), false); }).ErrorCode, 15504);
  EXPECT_EQ(CatchEngineError([&] { GetHeaderBlockOverhead(qrSignature("QR!9")); }).ErrorCode, 15504);
  // A signature taken from an image is a matter of the file, so the error is 9992 and names it,
  // not the 15504 of a signature passed by the caller.
  auto img = HeaderImage("JUNK");
  EqrBaseException e = CatchEngineError([&] { CreateHeaderFactory(0, img.data(), file.get()); });
  EXPECT_EQ(e.ErrorCode, 9992);
  EXPECT_EQ(e.ErrorMsg, "\"/db/t.dat\" is not a QuarlDB formatted file, or its file header is corrupt");
}

TEST_F(HeaderFormats, OpenModeTakesTheFormatAndGeometryFromTheImage) {
  RegisterBoth();
  auto img = HeaderImage("TST1");
  // Besides choosing the class, this call copies the geometry and the names from the image into
  // the file object, which the checks below read.
  qrOwned<TqrBaseFileHeaderAccessFactory> f(CreateHeaderFactory(0, img.data(), file.get()));
  EXPECT_TRUE(f->Is<OldFormat>());
  EXPECT_EQ(file->HeaderSignature, kOld);
  EXPECT_EQ(file->BlockSizeCode, 1);
  EXPECT_EQ(file->UsableBlockSize, 8188u);
  EXPECT_EQ(file->CommittedBlockCount, 17u);
  EXPECT_EQ(file->EngineVersion, 20705);
  EXPECT_EQ(file->EncryptionEngineName, "ux0pPdsccau");
  EXPECT_EQ(file->StreamEngineName, "strm");
  EXPECT_EQ(f->GetBlockCount(img.data()), 17u);
  // Creation under a requested signature: the old format refuses.
  EqrBaseException e = CatchEngineError([] { CheckHeaderFormat(kOld, true); });
  EXPECT_EQ(e.ErrorCode, 12289);
  EXPECT_EQ(e.ErrorMsg, "Can't create new files with v1 header");
  CheckHeaderFormat(kOld, false);
  CheckHeaderFormat(kNew, true);
  EXPECT_EQ(GetHeaderBlockOverhead(kNew), 4u);
  EXPECT_EQ(GetHeaderBlockOverhead(kOld), 0u);
  // Filled with 0xEE, so the signature and the count below can only come from the creation.
  std::vector<uint8_t> fresh(4096, 0xEE);
  qrOwned<TqrBaseFileHeaderAccessFactory> c(CreateHeaderFactory(kNew, fresh.data(), file.get()));
  // OldFormat derives from NewFormat, so the first test alone would accept either class.
  EXPECT_TRUE(c->Is<NewFormat>() && !c->Is<OldFormat>());
  EXPECT_EQ(qrSignatureText(qrGetLE32(fresh.data())), "TST2");
  EXPECT_EQ(c->GetBlockCount(fresh.data()), 1u);
}

TEST_F(HeaderFormats, ASignatureTextNamesTheFormatByItsFirstFourBytes) {
  RegisterBoth();
  EXPECT_EQ(CatchEngineError([] { CheckHeaderFormat(qrSignatureFromText("TST1"), true); }).ErrorCode, 12289);
  CheckHeaderFormat(qrSignatureFromText("TST2+more"), true);
  // A text shorter than four bytes is padded with zeros. The result differs from both registered
  // signatures and is not found.
  EXPECT_EQ(CatchEngineError([] { CheckHeaderFormat(qrSignatureFromText("TST"), false); }).ErrorCode, 15504);
  EXPECT_EQ(qrSignatureFromText("TST"), qrGetLE32(reinterpret_cast<const uint8_t*>("TST\0")));
  EXPECT_EQ(qrSignatureText(kOld), "TST1");
}

TEST_F(HeaderFormats, AHeaderThatCannotBeATableHeaderIsRefused) {
  RegisterBoth();
  struct {
    uint8_t sizeCode, nameLength;
  } cases[] = {{5, 11}, {255, 11}, {0, 32}, {0, 255}};
  for (auto& c : cases) {
    auto img = HeaderImage("TST2", c.sizeCode, c.nameLength);
    EXPECT_EQ(CatchEngineError([&] { CreateHeaderFactory(0, img.data(), file.get()); }).ErrorCode, 9992)
        << int(c.sizeCode) << " " << int(c.nameLength);
  }
  auto img = HeaderImage("TST2", 0);  // usable size 8188 > 4096
  EXPECT_EQ(CatchEngineError([&] { CreateHeaderFactory(0, img.data(), file.get()); }).ErrorCode, 9992);
}

TEST_F(HeaderFormats, ASignatureRegistersOnceAndTheLastUnregisterFreesTheRegistry) {
  RegisterBoth();
  // The signature is the key: a second format under "TST2" is refused, although the class itself
  // is a different one.
  EXPECT_THROW(RegisterHeaderFormat(qrHeaderFormatClassOf<OldFormat>(), kNew), EListError);
  EXPECT_EQ(GetHeaderBlockOverhead(kNew), 4u);  // the first registration stands
  UnregisterHeaderFormat(qrHeaderFormatClassOf<NewFormat>());
  // One format is still registered, so this is an unknown signature. After the second removal the
  // registry is gone and the code changes to 15414.
  EXPECT_EQ(CatchEngineError([] { GetHeaderBlockOverhead(kNew); }).ErrorCode, 15504);
  UnregisterHeaderFormat(qrHeaderFormatClassOf<OldFormat>());
  EXPECT_EQ(CatchEngineError([] { GetHeaderBlockOverhead(kOld); }).ErrorCode, 15414);
  RegisterBoth();  // and a new registry is made on demand
  EXPECT_EQ(GetHeaderBlockOverhead(kOld), 0u);
}

TEST_F(HeaderFormats, AHeaderAccessReleasesItsImageAndItsMainAccess) {
  RegisterBoth();
  auto img = HeaderImage("TST2");
  qrOwned<TqrBaseFileHeaderAccessFactory> f(CreateHeaderFactory(0, img.data(), file.get()));
  // The counters are static and outlive each access, so they are set back before anything is
  // counted.
  TestAccess::releases = TestAccess::opensForWrite = 0;
  qrPutLE32(TestAccess::image.data() + 32, 9);
  {
    qrOwned<TqrBaseFileHeaderAccess> main(f->CreateAccess(nullptr, false, nullptr));
    EXPECT_EQ(main->GetBlockCount(), 9u);
    // One release and one opening for write are expected, since the image was first taken for
    // reading only.
    main->MakeWritable(nullptr);  // gives the image back and takes it for writing
    EXPECT_EQ(TestAccess::releases, 1);
    EXPECT_EQ(TestAccess::opensForWrite, 1);
    // The access is writable already, so nothing is released or opened again.
    main->MakeWritable(nullptr);
    EXPECT_EQ(TestAccess::releases, 1);
    EXPECT_EQ(CatchEngineError([&] { main->ChangeKey("new"); }).ErrorCode, 12289);

    qrOwned<TestAccess> nested(qr::create<TestAccess>(file.get()));
    // Set before Create, which opens the image and picks own only if it is not empty.
    nested->own.assign(4096, 0);  // its own header counts no blocks
    // The nested access takes over the main one, and both are destroyed together at the end of the
    // block.
    nested->Create(nullptr, true, nullptr, std::move(main));
    EXPECT_EQ(nested->GetBlockCount(), 9u);  // the main table's count
  }
  // One release came from MakeWritable; the other two come from the destruction of the nested and
  // the main access.
  EXPECT_EQ(TestAccess::releases, 3);  // main and nested both gave their images back
}

TEST(HeaderFormatsOnFiles, ACommitVerifiesEveryImageBeforeItGoesToDisk) {
  auto fs = std::make_shared<SimulatedFileSystem>();
  // The previous file system is put back at the end, after the inner block has destroyed the file
  // that uses this one.
  auto previous = qrSetFileSystem(fs);
  {
    qrOwned<TqrSystemFile> f(static_cast<TqrSystemFile*>(qrCreateFileObject(true, "/db/t.dat", nullptr)));
    f->Open(2, 0, true, false);
    std::vector<uint8_t> img(4096);
    // The commit checks the pending images through the factory of the file, so one has to be in
    // place.
    f->HeaderFactory.reset(qr::create<NewFormat>(kNew, f.get(), img.data()));
    TestBlock good(4), bad(5);
    // The block is queued as number 5 but its image says 9.
    qrPutLE32(bad.image.data() + 4, 9);
    f->AddPendingBlock(&good);
    f->AddPendingBlock(&bad);
    f->PrepareWrite();
    EqrBaseException e = CatchEngineError([&] { f->WritePending(true); });
    EXPECT_EQ(e.ErrorCode, 8962);
    EXPECT_EQ(e.ErrorMsg, "Block 5 is identified as block 9 in the block header in file \"/db/t.dat\"");
    // The search starts at the position of block 5, 20480, so it says nothing about the correct
    // block 4 before it.
    EXPECT_EQ(fs->Contents("/db/t.dat")->find("TEST", 5 * 4096), std::string::npos);
    // good and bad are destroyed before f, so the file has to let go of them here.
    f->DiscardPending();
  }
  qrSetFileSystem(previous);
}
