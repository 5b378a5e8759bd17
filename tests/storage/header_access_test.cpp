/*
 * Drives the header accesses of table files over blocks held in memory and compares both the
 * answers and the raw bytes they leave. NewFile builds a file object, a header factory over block
 * 0 and an access that takes its blocks from the same source. The tests then carve sections,
 * allocate and free blocks or add nested headers through the access, and look into source.blocks
 * for the result. The access works on memory of the source and was created by the file's factory,
 * so it has to go before either is replaced.
 */
#include "foundation/little_endian.h"
#include "startup/engine_startup.h"
#include "storage/qrseEncryptionEngineBlowfishRC4.h"
#include "storage/qrseHeaderAccess.h"
#include "storage/qrsrFileHandling.h"
#include "tests/support/engine_errors.h"
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

// The transaction's blocks, in memory.
struct MemorySource : IqrHeaderBlockSource {
  explicit MemorySource(uint32_t size) : blockSize(size) {}
  // A block asked for the first time appears zero-filled. Map entries do not move when others are
  // added, so a pointer handed out earlier stays good.
  uint8_t* GetBlock(uint32_t n, bool) override {
    auto& b = blocks[n];
    if (b.empty()) b.assign(blockSize, 0);
    return b.data();
  }
  // Takes the block off the discarded set, so that set holds the blocks that were freed and not
  // taken again.
  uint8_t* GetNewBlock(uint32_t n, TqrReleaseToken&) override {
    blocks[n].assign(blockSize, 0);
    discarded.erase(n);
    return blocks[n].data();
  }
  // Only notes the number. The bytes stay, so a test can still read what freeing wrote into the
  // block.
  void DiscardBlock(uint32_t n) override { discarded.insert(n); }
  void SetTransactionBlockCount(uint32_t c) override { transactionCount = c; }
  uint32_t blockSize;
  std::map<uint32_t, std::vector<uint8_t>> blocks;
  std::set<uint32_t> discarded;
  uint32_t transactionCount = 0;
};

// The message of the engine error f raises, without the code decoration.
template <class F>
std::string TextOf(F&& f) {
  // The substitute text makes a missing exception show up as a plain mismatch in the comparison.
  std::optional<EqrBaseException> e = RaisedEngineError(f);
  return e ? e->ErrorMsg : "(no exception)";
}

class HeaderAccess : public ::testing::Test {
 protected:
  EngineStartup startup{Subsystem::Storage};
  // The access goes before the file whose factory created it.
  void TearDown() override {
    access.reset();
    file.reset();
  }
  // A new "QR!2" file in memory and a writable access to its header.
  void NewFile(const std::string& encryption = {}) {
    file.reset(qrCreateFileObject(true, "/db/t.dat", nullptr));
    // Both names must be set before the factory is made, because creating the header writes them
    // into block 0.
    file->EncryptionEngineName = encryption;
    file->StreamEngineName = "TqrStreamEngine";
    file->HeaderFactory.reset(CreateHeaderFactory(qrHeaderSignature2, source.GetBlock(0, true), file.get()));
    OpenAccess(true);
  }
  void OpenAccess(bool forWrite) {
    access.reset(static_cast<Tqr2xFileHeaderAccess*>(file->HeaderFactory->CreateAccess(nullptr, forWrite, nullptr)));
    // Source is set before Create, so that the blocks Create may need are already taken from
    // memory.
    access->Source = &source;
    access->Create(nullptr, forWrite, nullptr, nullptr);
  }
  uint8_t* Header() { return source.blocks[0].data(); }
  // The count at offset 28 tells how many free block numbers the header itself holds.
  uint32_t Cached() { return qrGetLE32(Header() + 28); }
  // The number is read from LastAllocated; the block pointer that AllocateBlock returns is not
  // needed here.
  uint32_t Allocate(int32_t owner = 1) {
    TqrReleaseToken token;
    access->AllocateBlock(nullptr, owner, token);
    return access->LastAllocated;
  }
  void Free(uint32_t n) { access->FreeBlock(nullptr, source.GetBlock(n, true)); }

  MemorySource source{4096};
  qrOwned<TqrBaseFile> file;
  qrOwned<Tqr2xFileHeaderAccess> access;
};

TEST_F(HeaderAccess, NewHeaderFieldsSitAtTheirOffsets) {
  struct Case {
    std::string engine;
    uint32_t usable, sectionSize, top;
  };
  // Without encryption, 4096 less the 4-byte owner id leaves 4092 usable bytes. With it another 16
  // bytes go to the trailer, which leaves 4076. The top starts one below the usable size and drops
  // by the encryption section: 4076 - 1 - 48 = 4027.
  for (const Case& c : {Case{"", 4092, 0, 4091}, Case{"ux0pPdsccau", 4076, 48, 4027}}) {
    // Starts each case from an empty source, so no byte of the previous header can satisfy a
    // check.
    source = MemorySource(4096);
    NewFile(c.engine);
    const uint8_t* h = Header();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 4), "QR!2");
    EXPECT_EQ(qrGetLE32(h + 4), 0u);
    EXPECT_EQ(qrGetLE64(h + 8), 0u);
    EXPECT_EQ(h[16], 0);
    EXPECT_EQ(qrGetLE16(h + 17), c.sectionSize) << c.engine;
    EXPECT_EQ(qrGetLE32(h + 20), c.usable) << c.engine;
    EXPECT_EQ(qrGetLE32(h + 24), 0xFFFFFFFFu);
    EXPECT_EQ(qrGetLE32(h + 28), 0u);
    // The block count of a new file is 1, the header block itself.
    EXPECT_EQ(qrGetLE32(h + 32), 1u);
    EXPECT_EQ(qrGetLE32(h + 36), 20705u);
    // Names are stored as a length byte followed by the text: length at 40 and text from 41 for
    // the encryption engine, 72 and 73 for the stream engine.
    EXPECT_EQ(h[40], c.engine.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 73), 15), "TqrStreamEngine");
    EXPECT_EQ(qrGetLE16(h + 256), c.top) << c.engine;
    // The section directory begins at 258, and a 0 here says that it has no entry yet.
    EXPECT_EQ(h[258], 0);
    EXPECT_EQ(file->UsableBlockSize, c.usable);
    EXPECT_EQ(file->HeaderFactory->GetEncryptionSection(Header()) != nullptr, !c.engine.empty());
    access.reset();
  }
}

TEST_F(HeaderAccess, NewPassPhraseAloneOpensTheSameDataBlocks) {
  NewFile(TqrBlowfishRC4EncryptionEngine::kEngineName);
  TqrPassPhrases one{"one"}, two{"two"};
  file->EncryptionEngine.reset(
      CreateEncryptionEngine(file->EncryptionEngineName, &one, 0, true, file->HeaderFactory->GetEncryptionSection(Header())));
  std::vector<uint8_t> clear(4096), stored(4096);
  for (size_t i = 0; i < clear.size(); ++i) clear[i] = uint8_t(i * 13);
  // Encrypt takes the file position before the length, Decrypt below takes it after. Both must
  // name the same position, here that of block 5.
  file->EncryptionEngine->Encrypt(clear.data(), stored.data(), 5 * 4096, 4096);
  // The stored block is not encrypted again, so the new pass phrase can open it only if the change
  // is confined to the header.
  access->ChangeKey("two");
  auto opens = [&](const TqrPassPhrases& keys) {
    // Works on a copy of block 0, so that one attempt to open cannot affect the next.
    std::vector<uint8_t> header = source.blocks[0];
    qrOwned<TqrBaseEncryptionEngine> e(CreateEncryptionEngine(
        file->EncryptionEngineName, &keys, 0, false, file->HeaderFactory->GetEncryptionSection(header.data())));
    std::vector<uint8_t> block = stored;
    e->Decrypt(block.data(), 4096, 5 * 4096);
    return std::equal(clear.begin(), clear.end() - 16, block.begin());  // the last 16 bytes are the trailer
  };
  EXPECT_TRUE(opens(two));
  EXPECT_EQ(ErrorOf([&] { opens(one); }), 10015);
  // Without an engine on the file there is no key to change, and the call is refused.
  file->EncryptionEngine.reset();
  EXPECT_EQ(ErrorOf([&] { access->ChangeKey("three"); }), 12289);
}

TEST_F(HeaderAccess, SectionsAreCarvedDownwardsUntilTheHeaderIsFull) {
  NewFile();
  // Sections grow down from 4091: the first begins at 3991, the next at 3941.
  EXPECT_EQ(access->GetSection("Record", 100, true, false), 4091u - 100);
  EXPECT_EQ(access->GetSection("Indices", 50, true, false), 4091u - 150);
  EXPECT_EQ(access->GetSection("RECORD", 100, false, false), 3991u);  // case does not matter
  // Creating a name that exists is an error unless the last argument is true, as in the next call,
  // which then returns the existing section.
  EXPECT_EQ(ErrorOf([&] { access->GetSection("record", 100, true, false); }), 10009);
  EXPECT_EQ(access->GetSection("record", 100, true, true), 3991u);
  // The size given must equal the one stored in the directory: 51 against 50 gives 8961. A name
  // that is not there gives 8712.
  EXPECT_EQ(ErrorOf([&] { access->GetSection("Indices", 51, false, false); }), 8961);
  EXPECT_EQ(ErrorOf([&] { access->GetSection("Blob", 10, false, false); }), 8712);
  // Directory: 258 + "Record" (9 bytes) + "Indices" (10) = 277; the lowest
  // section begins at 3941.  Fill until one section named "Last" (7 bytes of
  // directory) of at most 254 bytes fits exactly.
  int n = 0;
  uint32_t boundary = 3941, pos = 277;
  // Each round takes 200 bytes from the top and a directory entry of name length + 3 from the
  // bottom. The gap starts at 3941 - 277 - 7 = 3657; ten rounds with one digit take 205 each and
  // seven with two digits 206, which leaves 165.
  while (boundary - pos - 7 > 254) {
    std::string name = "S" + std::to_string(n++);
    boundary = access->GetSection(name, 200, true, false);
    pos += name.size() + 3;
  }
  // What is left is filled exactly by one section; one byte more is refused.
  const uint32_t left = boundary - pos - 7;
  // Sizes are passed as uint8_t, so left + 1 must not exceed 255, or the cast would wrap to a
  // small size.
  ASSERT_LT(left, 255u);
  ASSERT_GT(left, 0u);
  EXPECT_TRUE(TextOf([&] { access->GetSection("Last", uint8_t(left + 1), true, false); }).find("File header is full") !=
              std::string::npos);
  // Raises the same error again for its code. Neither refusal may leave a trace in the directory,
  // or the exact fit below would fail.
  EXPECT_EQ(ErrorOf([&] { access->GetSection("Last", uint8_t(left + 1), true, false); }), 9473);
  const uint32_t last = access->GetSection("Last", uint8_t(left), true, false);
  EXPECT_EQ(last, pos + 7);  // no byte is left for an end entry
  std::memset(Header() + last, 0xA5, left);
  // The walk stops where the sections begin, whatever the data there.
  EXPECT_EQ(access->GetSection("Last", uint8_t(left), false, false), last);
  EXPECT_EQ(ErrorOf([&] { access->GetSection("Other", 1, false, false); }), 8712);
  EXPECT_EQ(ErrorOf([&] { access->GetSection("Other", 1, true, false); }), 9473);
}

TEST_F(HeaderAccess, ReadOnlyAccessRefusesChanges) {
  NewFile();
  // Opens the same header again without write access; the file and its blocks stay.
  OpenAccess(false);
  EXPECT_EQ(ErrorOf([&] { access->GetSection("Record", 10, true, false); }), 9218);
  EXPECT_EQ(ErrorOf([&] { Allocate(); }), 9218);
}

TEST_F(HeaderAccess, FreeNumbersSpillIntoAMapBlockMadeOfTheFreedBlock) {
  NewFile();
  std::vector<uint32_t> blocks;
  // Block 0 is the header, so the numbers run from 1 to 21 and the file then counts 22 blocks.
  for (int i = 0; i < 21; ++i) blocks.push_back(Allocate(3));
  EXPECT_EQ(blocks.front(), 1u);
  EXPECT_EQ(blocks.back(), 21u);
  EXPECT_EQ(source.transactionCount, 22u);
  EXPECT_EQ(qrGetLE32(source.blocks[7].data() + 4092), 3u);  // owner id behind the usable part
  // Twenty numbers fit into the header, so up to here no map block is needed.
  for (int i = 0; i < 20; ++i) Free(blocks[i]);
  EXPECT_EQ(Cached(), 20u);
  EXPECT_EQ(source.discarded.size(), 20u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(source.blocks[1].data()), 4), "DEAD");
  // The 21st does not fit. Block 21 itself becomes the map, 15 of the 20 cached numbers move into
  // it and 5 stay.
  Free(21);
  EXPECT_EQ(Cached(), 5u);
  EXPECT_EQ(qrGetLE32(Header() + 24), 21u);
  const uint8_t* map = source.blocks[21].data();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(map), 4), "FBMH");
  EXPECT_EQ(qrGetLE32(map + 16), 0xFFFFFFFFu);
  // The map has 28 bytes of its own header and then 4 bytes for each number: (4092 - 28) / 4 =
  // 1016.
  EXPECT_EQ(qrGetLE32(map + 20), (4092u - 28) / 4);
  EXPECT_EQ(qrGetLE32(map + 24), 15u);
  EXPECT_EQ(qrGetLE32(map + 4092), 2147483647u);
  // The map block is in use for as long as it holds numbers, so it must not be discarded like the
  // other freed blocks.
  EXPECT_EQ(source.discarded.count(21), 0u);
  // 5 cached, 15 in the map and the map block itself.
  EXPECT_EQ(access->CountFreeBlocks(), 21u);
  // Everything comes back: 5 cached, then 15 from the map, then the map block.
  std::set<uint32_t> again;
  for (int i = 0; i < 21; ++i) again.insert(Allocate(4));
  // Comparing sets also shows that no number came back twice: a repeated one would leave fewer
  // than 21.
  EXPECT_EQ(again, std::set<uint32_t>(blocks.begin(), blocks.end()));
  EXPECT_EQ(qrGetLE32(Header() + 24), 0xFFFFFFFFu);
  EXPECT_EQ(access->CountFreeBlocks(), 0u);
  EXPECT_EQ(Allocate(4), 22u);  // now the file grows
}

// A damaged free list is reported, never followed in circles or out of
// the file.
TEST_F(HeaderAccess, CountingFreeBlocksChecksTheMapChain) {
  NewFile();
  for (int i = 0; i < 40; ++i) Allocate(3);
  // Freeing block 21 makes the map with 15 numbers and leaves 5 cached; the next nine make 14.
  // With the map block that is 14 + 15 + 1 = 30.
  for (uint32_t b = 1; b <= 30; ++b) Free(b);
  EXPECT_EQ(access->CountFreeBlocks(), 30u);
  const uint32_t map = qrGetLE32(Header() + 24);
  ASSERT_NE(map, 0xFFFFFFFFu);
  const struct {
    uint32_t offset;
    // In turn: the next pointer leads back to the same map, the count exceeds the 1016 numbers a
    // map can hold, and the signature is not that of a map.
    uint32_t value;
  } damages[] = {{16, map}, {24, 5000}, {0, 0x58585858}};
  for (const auto& d : damages) {
    const std::vector<uint8_t> saved = source.blocks[map];
    qrPutLE32(source.blocks[map].data() + d.offset, d.value);
    const int32_t code = ErrorOf([&] { access->CountFreeBlocks(); });
    EXPECT_TRUE(code == qrErrCorruptFile || code == qrErrCorruptHeader) << d.offset << " " << code;
    // Puts the block back, so that each damage is tested alone.
    source.blocks[map] = saved;
  }
  // The file has the blocks 0 to 40, so 41 is the first number outside it.
  qrPutLE32(Header() + 24, 41);
  EXPECT_EQ(ErrorOf([&] { access->CountFreeBlocks(); }), qrErrCorruptHeader);
}

TEST_F(HeaderAccess, EmptyCacheTakesASmallMapWholeAndHandsOutTheMapBlock) {
  NewFile();
  for (int i = 0; i < 5; ++i) Allocate();
  // Builds by hand a map in block 5 that holds the numbers 2, 3 and 4, while the cache in the
  // header is still empty.
  uint8_t* map = source.GetBlock(5, true);
  std::memcpy(map, "FBMH", 4);
  qrPutLE32(map + 4, 5);
  qrPutLE32(map + 16, 0xFFFFFFFFu);
  qrPutLE32(map + 20, (4092 - 28) / 4);
  qrPutLE32(map + 24, 3);
  qrPutLE32(map + 28, 2);
  qrPutLE32(map + 32, 3);
  qrPutLE32(map + 36, 4);
  qrPutLE32(map + 4092, 2147483647u);
  qrPutLE32(Header() + 24, 5);
  // All three numbers move into the cache. That leaves the map block empty, so it is unlinked and
  // is itself the block handed out.
  EXPECT_EQ(Allocate(7), 5u);
  EXPECT_EQ(Cached(), 3u);
  EXPECT_EQ(qrGetLE32(Header() + 24), 0xFFFFFFFFu);
  EXPECT_EQ(qrGetLE32(source.blocks[5].data() + 4092), 7u);
  // The signature has to go with the new use, or the block would still look like a map.
  EXPECT_NE(std::string(reinterpret_cast<const char*>(source.blocks[5].data()), 4), "FBMH");
}

TEST_F(HeaderAccess, AppendStopsAtTheMaximumBlockCount) {
  NewFile();
  // The header counts as well: blocks 0, 1 and 2 fill the file, and the third Allocate is refused
  // with the count unchanged.
  file->MaxBlockCount = 3;
  Allocate();
  Allocate();
  EXPECT_EQ(ErrorOf([&] { Allocate(); }), 9479);
  EXPECT_EQ(qrGetLE32(Header() + 32), 3u);
}

TEST_F(HeaderAccess, NestedHeadersSpillIntoOverflowBlocksInOrder) {
  // Going up, the last owner is the one that overflows. Going down, the first owner, 40, is the
  // greatest and has to be pushed out by smaller ones.
  for (bool descending : {false, true}) {
    source = MemorySource(4096);
    NewFile();
    std::map<int32_t, uint32_t> made;
    // One more than the 31 entries the directory holds, so exactly one goes to the overflow block.
    for (int i = 0; i < 32; ++i) {
      int32_t owner = descending ? 40 - i : 1 + i;
      made[owner] = access->GetChildHeaderBlock(owner, true);
    }
    // 31 entries of 8 bytes make 248, then come 4 bytes for the overflow block number and 1 for
    // the count: 253.
    const uint32_t off = access->GetSection("SubHeaders", 253, false, false);
    const uint8_t* dir = Header() + off;
    EXPECT_EQ(dir[252], 31);
    const uint32_t overflow = qrGetLE32(dir + 248);
    ASSERT_NE(overflow, 0u);
    const uint8_t* o = source.blocks[overflow].data();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(o), 4), "CHOF");
    EXPECT_EQ(qrGetLE32(o + 4092), 2147483646u);
    EXPECT_EQ(qrGetLE16(o + 20), (4092 - 24) / 8);
    EXPECT_EQ(qrGetLE16(o + 22), 1);
    EXPECT_EQ(qrGetLE32(o + 24), uint32_t(made.rbegin()->first));  // the greatest owner
    for (auto [owner, block] : made) {
      EXPECT_EQ(access->GetChildHeaderBlock(owner, false), block) << owner;
      const uint8_t* h = source.blocks[block].data();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 4), "QR!2");
      EXPECT_EQ(qrGetLE16(h + 256), 4091);
      EXPECT_EQ(qrGetLE32(h + 4092), uint32_t(owner));
    }
    EXPECT_EQ(ErrorOf([&] { access->GetChildHeaderBlock(99, false); }), 8961);
    // A lookup that may find nothing answers 0 in the same places, in the
    // directory and down the overflow chain alike.
    for (auto [owner, block] : made) EXPECT_EQ(access->FindChildHeaderBlock(owner), block) << owner;
    EXPECT_EQ(access->FindChildHeaderBlock(99), 0u);
    // Owner 2 lies below the lowest of the descending run, 9 to 40; owner 39 lies above the
    // highest of the ascending one, 1 to 32.
    EXPECT_EQ(access->FindChildHeaderBlock(descending ? 2 : 39), 0u);
    // Dropped before the next pass replaces the source whose memory it uses.
    access.reset();
  }
}

// A file that never had a nested table has no directory of their headers:
// a lookup that may find nothing answers 0, the plain one 8961.
TEST_F(HeaderAccess, AFileWithoutNestedHeadersFindsNone) {
  NewFile();
  EXPECT_EQ(access->FindChildHeaderBlock(5), 0u);
  EXPECT_EQ(ErrorOf([&] { access->GetChildHeaderBlock(5, false); }), 8961);
}

TEST_F(HeaderAccess, ImageChecksNameWhatIsWrong) {
  NewFile();
  auto& f = *file->HeaderFactory;
  std::vector<uint8_t> b(4096);
  qrPutLE32(b.data() + 4, 9);
  EXPECT_EQ(TextOf([&] { f.VerifyBlock(b.data(), 8, 0); }),
            "Block 8 is identified as block 9 in the block header in file \"/db/t.dat\"");
  std::vector<uint8_t> fresh(4096);
  // An all-zero block passes although its stored number is 0 and not 8. VerifyImage, which has no
  // such exception, refuses it with 8962.
  EXPECT_EQ(ErrorOf([&] { f.VerifyBlock(fresh.data(), 8, 0); }), 0);  // a block never written
  EXPECT_EQ(ErrorOf([&] { f.VerifyImage(fresh.data(), 8); }), 8962);
  qrPutLE32(b.data() + 4092, 4);
  EXPECT_EQ(TextOf([&] { f.VerifyBlock(b.data(), 9, 5); }),
            "Expected BlockOwnerID 5 but found 4 in file \"/db/t.dat\" for block 9");
  std::vector<uint8_t> h(4096);
  std::memcpy(h.data(), "QR!1", 4);
  EXPECT_EQ(TextOf([&] { f.VerifyImage(h.data(), 0); }), "Block 0 has not the correct signature");
  std::memcpy(b.data(), "DATA", 4);
  // The two highest owner ids are reserved, and each demands its own signature, so a "DATA" block
  // may carry neither.
  qrPutLE32(b.data() + 4092, 2147483646u);
  EXPECT_EQ(TextOf([&] { f.VerifyImage(b.data(), 9); }),
            "Block 9 in file \"/db/t.dat\" has the BlockOwnerID of a child header overflow block but has a signature of "
            "\"DATA\"");
  qrPutLE32(b.data() + 4092, 2147483647u);
  EXPECT_EQ(TextOf([&] { f.VerifyImage(b.data(), 9); }),
            "Block 9 in file \"/db/t.dat\" has the BlockOwnerID of the free block map but has a signature of \"DATA\"");
  // With 3 as the largest owner, 4 is refused and 3 itself still passes.
  file->LargestOwnerId = 3;
  qrPutLE32(b.data() + 4092, 4);
  EXPECT_EQ(TextOf([&] { f.VerifyImage(b.data(), 9); }),
            "Expected BlockOwnerID smaller or equal to 3 but found 4 in file \"/db/t.dat\" for block 9. The header "
            "signature is \"DATA\"");
  qrPutLE32(b.data() + 4092, 3);
  EXPECT_EQ(ErrorOf([&] { f.VerifyImage(b.data(), 9); }), 0);
}

TEST_F(HeaderAccess, VersionOneOpensButIsNeverCreated) {
  EXPECT_EQ(ErrorOf([] { CheckHeaderFormat(qrHeaderSignature1, true); }), 12289);
  EXPECT_EQ(TextOf([] { CheckHeaderFormat(qrHeaderSignature1, true); }), "Can't create new files with v1 header");
  EXPECT_EQ(ErrorOf([] { CheckHeaderFormat(qrHeaderSignature1, false); }), 0);
  EXPECT_EQ(ErrorOf([] { CheckHeaderFormat(qrHeaderSignature2, true); }), 0);
  // A version 1 header made by hand: all 4096 bytes are usable, the free chain is empty and the
  // file has 3 blocks, so the next new block is number 3.
  std::vector<uint8_t> img(4096);
  std::memcpy(img.data(), "QR!1", 4);
  img[16] = 0;
  qrPutLE32(img.data() + 20, 4096);
  qrPutLE32(img.data() + 24, 0xFFFFFFFFu);
  qrPutLE32(img.data() + 32, 3);
  file.reset(qrCreateFileObject(true, "/db/old.dat", nullptr));
  // The signature 0 asks the function to take the format from the image instead of creating a
  // header.
  file->HeaderFactory.reset(CreateHeaderFactory(0, img.data(), file.get()));
  EXPECT_TRUE(file->HeaderFactory->Is<Tqr1xFileHeaderAccessFactory>());
  EXPECT_EQ(file->UsableBlockSize, 4096u);
  EXPECT_EQ(file->CommittedBlockCount, 3u);
  source.blocks[0] = img;
  // A local access, since the member of the fixture is of the version 2 type. It ends with the
  // test, before TearDown frees the file.
  qrOwned<Tqr1xFileHeaderAccess> a(
      static_cast<Tqr1xFileHeaderAccess*>(file->HeaderFactory->CreateAccess(nullptr, true, nullptr)));
  a->Source = &source;
  a->Create(nullptr, true, nullptr, nullptr);
  // The image holds no section directory, so this offset is fixed by the format and not read from
  // the file.
  EXPECT_EQ(a->GetSection("indices", 200, false, false), 1536u);
  EXPECT_EQ(ErrorOf([&] { a->GetSection("Custom", 10, true, false); }), 12289);
  EXPECT_EQ(TextOf([&] { a->GetSection("Custom", 10, true, false); }),
            "Custom HeaderSections are not supported in a v1 header");
  // The free chain: a freed block goes first and comes back first.
  TqrReleaseToken token;
  a->AllocateBlock(nullptr, 0, token);
  EXPECT_EQ(a->LastAllocated, 3u);
  a->FreeBlock(nullptr, source.GetBlock(3, true));
  // The header points at the freed block directly; version 1 uses no map block.
  EXPECT_EQ(qrGetLE32(source.blocks[0].data() + 24), 3u);
  EXPECT_EQ(a->CountFreeBlocks(), 1u);
  a->AllocateBlock(nullptr, 0, token);
  EXPECT_EQ(a->LastAllocated, 3u);
  EXPECT_EQ(qrGetLE32(source.blocks[0].data() + 24), 0xFFFFFFFFu);
}

}  // namespace
