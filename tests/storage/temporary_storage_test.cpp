/*
 * Tests the chunked temporary storage, where the cache puts images of blocks it swaps out.
 * WriteBlock answers a number that, together with the size code, is needed to read or release the
 * image. The tests follow that cycle on a scratch folder of the real file system, checking slot
 * reuse, file size and refused numbers. The failure tests switch to a simulated file system so
 * that chosen operations can fail. The last test drives the storage through the buffer manager and
 * a cache block instead of calling it directly.
 */
#include "storage/qrseTemporaryStorageChunked.h"
#include "storage/simulated_file_system.h"
#include "tests/support/engine_errors.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

// A scratch folder of the real file system, gone with the test.
struct ScratchFolder {
  // mkdtemp replaces the X's inside the string itself, so on success the pattern is the folder's
  // real name. On failure the path stays empty, which SetUp asserts against and the destructor
  // skips.
  ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qrtempXXXXXX";
    path = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~ScratchFolder() {
    std::error_code ec;
    // The overload with an error code is used because an exception leaving a destructor would end
    // the test program.
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  size_t Names() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(path), {}));
  }
  std::string path;
};

// Marks the first byte of each 512-byte part with seed plus part index, so parts that are lost or
// misplaced show in a comparison. With size code 1 and seed 3 the image has 8192 bytes: byte 512
// is 4, byte 7680 is 18 and the last byte is 3. Marks wrap at 256, so seeds 0 and 256 give equal
// images.
std::vector<uint8_t> SlotImage(uint8_t sizeCode, uint32_t seed) {
  std::vector<uint8_t> v(4096u << sizeCode);
  for (size_t i = 0; i < v.size(); i += 512) v[i] = static_cast<uint8_t>(seed + i / 512);
  v.back() = static_cast<uint8_t>(seed);
  return v;
}

struct TempStorage : ::testing::Test {
  void SetUp() override {
    ASSERT_FALSE(folder.path.empty());
    storage.reset(qr::create<TqrChunkedTempStorage>());
    storage->Create(folder.path);
  }
  // Declared before the storage so that it is destroyed after it: the storage lets go of its file
  // before the folder is removed.
  ScratchFolder folder;
  qrOwned<TqrChunkedTempStorage> storage;
};

TEST_F(TempStorage, TheScratchFileHasNoNameInItsFolder) {
  const uint32_t n = storage->WriteBlock(SlotImage(0, 1).data(), 0);
  EXPECT_EQ(folder.Names(), 0u);
  std::vector<uint8_t> back(4096);
  storage->ReadBlock(n, 0, back.data());
  EXPECT_EQ(back, SlotImage(0, 1));
  storage.reset();
  EXPECT_EQ(folder.Names(), 0u);
}

TEST_F(TempStorage, ChunksOfOneMegabyteServeOneBlockSize) {
  std::vector<uint32_t> numbers;
  // A chunk of 1 MiB holds 256 blocks of 4096 bytes, so the 257th opens a second chunk. The size
  // then counts two whole chunks, the bytes in use just the 257 blocks.
  for (uint32_t i = 0; i < 257; ++i) numbers.push_back(storage->WriteBlock(SlotImage(0, i).data(), 0));
  EXPECT_EQ(storage->GetSize(), 2u << 20);
  EXPECT_EQ(storage->GetInUse(), 257u * 4096);
  // A number is chunk * 256 + slot, so dividing by 256 gives the chunk.
  EXPECT_EQ(numbers[256] / 256, 1u);
  // Size code 4 takes a chunk of its own: 16 blocks at slots 0, 16, .., 240.
  std::vector<uint32_t> large;
  for (uint32_t i = 0; i < 17; ++i) large.push_back(storage->WriteBlock(SlotImage(4, i).data(), 4));
  // Chunks 0 and 1 serve size code 0, so the large blocks start in chunk 2: block 7 is 512 + 112 =
  // 624. The 17th no longer fits and opens chunk 3.
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(large[i], 2 * 256 + 16 * i) << i;
  EXPECT_EQ(large[16] / 256, 3u);
  std::vector<uint8_t> back(65536);
  storage->ReadBlock(large[7], 4, back.data());
  EXPECT_EQ(back, SlotImage(4, 7));
  back.resize(4096);
  storage->ReadAndReleaseBlock(numbers[100], 0, back.data());
  EXPECT_EQ(back, SlotImage(0, 100));
  // The freed slot is the next one handed out.
  EXPECT_EQ(storage->WriteBlock(SlotImage(0, 9).data(), 0), numbers[100]);
  // The number released above was handed out again, so each number in the list names a stored
  // block once more and can be released here.
  for (uint32_t n : numbers) storage->ReleaseBlock(n, 0);
  for (uint32_t n : large) storage->ReleaseBlock(n, 4);
  EXPECT_EQ(storage->GetInUse(), 0u);
  EXPECT_EQ(storage->GetSize(), 0u);
}

TEST_F(TempStorage, NumbersThatNameNoStoredImageAre15496) {
  const uint32_t a = storage->WriteBlock(SlotImage(0, 1).data(), 0);
  uint32_t five = 0;
  // These five stay stored, so the chunk they share with the first block remains in use after that
  // block is released.
  for (int i = 0; i < 5; ++i) five = storage->WriteBlock(SlotImage(0, 2).data(), 0);
  const uint32_t b = storage->WriteBlock(SlotImage(1, 3).data(), 1);
  storage->ReleaseBlock(a, 0);
  // Room for size code 1 at most: the call with size code 5 has to be refused before it writes
  // anything to the buffer.
  std::vector<uint8_t> buffer(8192);
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"released twice", [&] { storage->ReleaseBlock(a, 0); }},
      {"read after release", [&] { storage->ReadBlock(a, 0, buffer.data()); }},
      {"another size code", [&] { storage->ReadBlock(five, 1, buffer.data()); }},
      {"release with another size code", [&] { storage->ReleaseBlock(b, 0); }},
      {"inside a larger block", [&] { storage->ReadBlock(b + 1, 1, buffer.data()); }},
      {"beyond the chunks", [&] { storage->ReadBlock(99 * 256, 0, buffer.data()); }},
      {"size code 5", [&] { storage->ReadBlock(b, 5, buffer.data()); }},
      {"the manager's slot 0", [&] { storage->Release(0, 0); }},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.call), qrErrTempInvalidBlock) << c.what;
  // Nothing of the refused calls changed what is stored.
  EXPECT_EQ(storage->GetInUse(), 5u * 4096 + 8192);
  storage->ReadBlock(b, 1, buffer.data());
  EXPECT_EQ(buffer, SlotImage(1, 3));
}

TEST_F(TempStorage, AReleasedChunkInTheMiddleGivesItsSpaceBack) {
  std::vector<uint32_t> numbers;
  for (uint32_t i = 0; i < 3 * 256; ++i) numbers.push_back(storage->WriteBlock(SlotImage(0, i).data(), 0));
  const uint64_t before = storage->GetAllocatedBytes();
  if (before == 0) GTEST_SKIP() << "the file system reports no allocated size";
  // Empties exactly the second of three full chunks. The third still holds blocks, so the file
  // cannot be cut shorter and its size stays 3 MiB; only the allocated bytes can fall.
  for (uint32_t i = 256; i < 512; ++i) storage->ReleaseBlock(numbers[i], 0);
  if (!storage->Sparse()) GTEST_SKIP() << "the file system under " << folder.path << " cannot punch holes";
  EXPECT_EQ(storage->GetSize(), 3u << 20);
  EXPECT_LE(storage->GetAllocatedBytes() + (1u << 20), before);
  // The chunk is used again, and the others kept their images.
  const uint32_t again = storage->WriteBlock(SlotImage(0, 5).data(), 0);
  EXPECT_EQ(again / 256, 1u);
  std::vector<uint8_t> back(4096);
  // Block 600 lies in chunk 2, behind the emptied one, where a hole punched too far would show.
  storage->ReadBlock(numbers[600], 0, back.data());
  EXPECT_EQ(back, SlotImage(0, 600));
}

// On the simulated file system: failures of the file are the engine's
// operating-system errors, and a failed write stores nothing.
TEST(TempStorageFailures, FileErrorsAreOSErrorsAndLeaveNothingStored) {
  auto fs = std::make_shared<SimulatedFileSystem>();
  auto previous = qrSetFileSystem(fs);
  {
    qrOwned<TqrChunkedTempStorage> storage(qr::create<TqrChunkedTempStorage>());
    storage->Create("/scratch");
    std::vector<std::string> names;
    EXPECT_EQ(fs->ListDirectory("/scratch", &names), 0);
    EXPECT_TRUE(names.empty());
    const uint32_t kept = storage->WriteBlock(SlotImage(0, 1).data(), 0);
    // Fails the next write only, so the later WriteBlock succeeds without clearing the fault.
    fs->InjectFault(1, ENOSPC, SimulatedFileSystem::OpMask(SimulatedFileSystem::kWrite));
    const EqrBaseException e = CatchEngineError([&] { storage->WriteBlock(SlotImage(0, 2).data(), 0); });
    EXPECT_EQ(e.ErrorCode, qrErrOsError);
    EXPECT_EQ(e.Details.Values("Action"), "Temporary Storage Manager");
    EXPECT_EQ(storage->GetInUse(), 4096u);
    // The slot the failed write took is handed out again, unharmed.
    const uint32_t next = storage->WriteBlock(SlotImage(0, 3).data(), 0);
    EXPECT_EQ(next, kept + 1);
    std::vector<uint8_t> back(4096);
    storage->ReadBlock(next, 0, back.data());
    EXPECT_EQ(back, SlotImage(0, 3));
    fs->InjectFault(1, EIO, SimulatedFileSystem::OpMask(SimulatedFileSystem::kOpen));
    qrOwned<TqrChunkedTempStorage> refused(qr::create<TqrChunkedTempStorage>());
    EXPECT_EQ(ErrorOf([&] { refused->Create("/scratch"); }), qrErrOsError);
  }
  qrSetFileSystem(previous);
}

// Releasing never fails: a rollback after an I/O error drops its swapped
// images while the file still refuses to change length, and the slots are
// free for the next writes once it works again.
TEST(TempStorageFailures, AReleaseWhoseFileCannotShrinkStillFreesTheSlot) {
  auto fs = std::make_shared<SimulatedFileSystem>();
  auto previous = qrSetFileSystem(fs);
  {
    qrOwned<TqrChunkedTempStorage> storage(qr::create<TqrChunkedTempStorage>());
    storage->Create("/scratch");
    const uint32_t first = storage->WriteBlock(SlotImage(0, 1).data(), 0);
    const uint32_t second = storage->WriteBlock(SlotImage(1, 2).data(), 1);
    // Here the fault persists for every operation until ClearFaults. The two blocks differ in size
    // code and so occupy separate chunks; releasing the later one first leaves an empty chunk at
    // the end of the file each time.
    fs->InjectFault(1, EIO, SimulatedFileSystem::kAllOps, true);
    EXPECT_NO_THROW(storage->ReleaseBlock(second, 1));
    EXPECT_NO_THROW(storage->ReleaseBlock(first, 0));
    EXPECT_EQ(storage->GetInUse(), 0u);
    fs->ClearFaults();
    const uint32_t again = storage->WriteBlock(SlotImage(1, 3).data(), 1);
    std::vector<uint8_t> back(8192);
    storage->ReadBlock(again, 1, back.data());
    EXPECT_EQ(back, SlotImage(1, 3));
  }
  qrSetFileSystem(previous);
}

TEST(TempStorageInTheCache, SwappedImagesComeBackThroughTheChunkedStorage) {
  ScratchFolder folder;
  qrRegisterChunkedTempStorage();
  qrOwned<TqrBufferManager> bm(qr::create<TqrBufferManager>(folder.path));
  bm->SetTempStoreSize(1 << 20);
  ASSERT_TRUE(bm->TemporaryStorage()->Is<TqrChunkedTempStorage>());
  auto* storage = static_cast<TqrChunkedTempStorage*>(bm->TemporaryStorage());
  {
    qrOwned<TqrCacheBlock> block(qr::create<TqrCacheBlock>(2, storage));
    std::memcpy(block->Image, SlotImage(2, 4).data(), 16384);
    // This state change swaps the image out: 4096 << 2 = 16384 bytes are now in use in the
    // storage.
    block->SetState(qrmsNone);
    EXPECT_EQ(storage->GetInUse(), 16384u);
    // GetImage brings the image back and gives its slot up, which is why the next line finds
    // nothing in use.
    EXPECT_EQ(std::vector<uint8_t>(block->GetImage(), block->GetImage() + 16384), SlotImage(2, 4));
    EXPECT_EQ(storage->GetInUse(), 0u);
    // Swapped out again so that the block is destroyed while its image lies in the storage.
    block->SetState(qrmsNone);
  }
  // Freeing a swapped-out block frees its slot.
  EXPECT_EQ(storage->GetInUse(), 0u);
  bm->SetTempStoreSize(0);
  EXPECT_FALSE(bm->TemporaryStorage()->Accepts(0));
  bm.reset();
  qrUnregisterChunkedTempStorage();
  EXPECT_EQ(TemporaryStorageClass, nullptr);
}

}  // namespace
