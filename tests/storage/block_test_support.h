// What the block-version tests build on: a small header format of their own
// ("TQH1"), a journal stand-in with its recovery, the server engine's commit
// and rollback contract, and a fixture with a simulated file system.
#pragma once

#include "foundation/qrllErrors.h"
#include "storage/block_access.h"
#include "storage/qrsrFileHandling.h"
#include "storage/simulated_file_system.h"
#include "storage/system_file.h"
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {

// Gives block tests a working file format, transactions and a world to run them in. BlockWorld
// swaps in a simulated file system and registers the format; creating a file has TestHeaderFormat
// lay out block 0, and the access objects it makes hand out and take back block numbers kept in
// that block. Test data sits between the first 16 bytes of a block and its owner trailer, and
// ServerTransaction carries changes through the buffer manager to the files. TestJournal stands
// apart from the fixture: it saves prior images, and its static Recover writes them back.
constexpr uint32_t kTestFormat = qrSignature("TQH1");
constexpr uint32_t kDataSignature = qrSignature("DATA");
constexpr uint32_t kFreedSignature = qrSignature("DEAD");

// Header layout: 24 cached free count, 32 block count, 36 engine version,
// 64.. cached free numbers (up to 8); every block keeps its owner after the
// usable part.
class TestHeaderAccess : public TqrCommonFileHeaderAccess {
  QR_CLASS(TestHeaderAccess, TqrCommonFileHeaderAccess)
 public:
  using TqrCommonFileHeaderAccess::TqrCommonFileHeaderAccess;

  // Detaching moves the pin into HeaderToken, so HeaderImage stays usable after the temporary pin
  // object is gone.
  void OpenImage(TqrBaseTransaction* t) override {
    HeaderImage = qrGetHeaderBlock(File, t, nullptr, ForWrite).Detach(HeaderToken);
  }
  // Reuses the most recently freed number first and extends the file only when none is cached. The
  // header block must have been opened for writing, because both paths change it.
  uint8_t* AllocateBlock(TqrBaseTransaction* t, int32_t ownerId, TqrReleaseToken& token) override {
    if (!ForWrite) throw EqrBaseFileHeaderAccessException(qrErrWriteFailure);
    uint32_t n;
    uint32_t cached = qrGetLE32(HeaderImage + 24);
    if (cached > 0) {
      // The list works as a stack: with 3 numbers cached, the one at offset 64 + 4 * 2 = 72 is
      // taken and the count drops to 2.
      n = qrGetLE32(HeaderImage + 64 + 4 * (cached - 1));
      qrPutLE32(HeaderImage + 24, cached - 1);
    } else {
      n = qrGetLE32(HeaderImage + 32);
      // A limit of 0 means unlimited. The check comes before any header change, so a refused
      // allocation leaves the counts as they were. With a limit of 10, blocks 0 to 9 exist and the
      // request for number 10 fails.
      if (File->MaxBlockCount && n >= File->MaxBlockCount) throw EqrBaseFileHeaderAccessException(qrErrTableFull);
      qrPutLE32(HeaderImage + 32, n + 1);
      // The count on the file object must follow the one in the header image, since the file has
      // just grown by a block.
      File->TransactionBlockCount = n + 1;
    }
    uint8_t* image = qrGetNewBlock(File, t, n).Detach(token);
    qrPutLE32(image, kDataSignature);
    qrPutLE32(image + 4, n);
    // The owner goes into the 4 bytes behind the usable part; for a reused number this replaces
    // the 0 that FreeBlock left there.
    qrPutLE32(image + File->UsableBlockSize, static_cast<uint32_t>(ownerId));
    return image;
  }
  void FreeBlock(TqrBaseTransaction* t, uint8_t* image) override {
    // The number is read from the image itself, so the caller must pass a block whose header still
    // holds it.
    uint32_t n = qrGetLE32(image + 4);
    qrPutLE32(image + File->UsableBlockSize, 0);
    qrPutLE32(image, kFreedSignature);
    uint32_t cached = qrGetLE32(HeaderImage + 24);
    if (cached < 8) {
      // Pushes onto the stack that AllocateBlock pops: with 2 numbers cached, the new one goes to
      // offset 72. Eight slots end at offset 96, well below the section at 256.
      qrPutLE32(HeaderImage + 64 + 4 * cached, n);
      qrPutLE32(HeaderImage + 24, cached + 1);
    }
    qrDiscardBlock(File, n, t);
  }
  // Ignores the requested name, so all sections share offset 256 of the header.
  uint32_t GetSection(std::string_view, uint8_t, bool, bool) override { return 256; }
};

class TestHeaderFormat : public TqrBaseFileHeaderAccessFactory {
  QR_CLASS(TestHeaderFormat, TqrBaseFileHeaderAccessFactory)
 public:
  TestHeaderFormat(uint32_t signature, TqrBaseFile* file, uint8_t* image)
      : TqrBaseFileHeaderAccessFactory(signature, file, image) {
    // Without a signature there is no header to build: the image and the file's counts are left
    // alone.
    if (!signature) return;
    std::memset(image, 0, file->GetBlockSize());
    qrPutLE32(image, signature);
    image[16] = file->BlockSizeCode;
    // Reserves the owner trailer: a 4096-byte block has 4092 usable bytes, and the owner sits at
    // offset 4092. This must agree with ClassBlockOverhead and GetBlockOverhead.
    file->UsableBlockSize = file->GetBlockSize() - 4;
    qrPutLE32(image + 20, file->UsableBlockSize);
    // The header itself is block 0, so the count starts at 1 and the first allocated block gets
    // number 1.
    qrPutLE32(image + 32, 1);
    qrPutLE32(image + 36, static_cast<uint32_t>(file->EngineVersion));
    file->CommittedBlockCount = 1;
    file->TransactionBlockCount = 1;
  }
  static uint32_t ClassBlockOverhead() { return 4; }
  const ClassInfo& GetAccessClass() const override { return TestHeaderAccess::StaticClass(); }
  TqrBaseFileHeaderAccess* CreateAccess(TqrBaseTransaction* t, bool forWrite, TqrBlockAccess* blockAccess) override {
    // The owning pointer frees the access object if Create throws; ownership passes to the caller
    // only on success.
    qrOwned<TqrBaseFileHeaderAccess> a(qr::create<TestHeaderAccess>(File));
    a->Create(t, forWrite, blockAccess, nullptr);
    return a.release();
  }
  void VerifyBlock(const uint8_t* image, uint32_t n, int32_t expectedOwner) override {
    uint32_t own = qrGetLE32(image + 4);
    // A stored number of 0 passes when no owner is expected, so a block without a written header
    // is tolerated there. With an expected owner the number must match exactly.
    if (own != n && !(own == 0 && expectedOwner == 0)) Raise(OwnText(), {n, own, File->FileName});
    if (expectedOwner != 0 && GetOwner(image) != expectedOwner)
      Raise("Expected BlockOwnerID %d but found %d in file \"%s\" for block %d",
            {expectedOwner, GetOwner(image), File->FileName, n});
  }
  // Stricter than VerifyBlock on the number, which must match without exception. The owner is only
  // checked for range, 0 to LargestOwnerId, because no particular owner is known here; a freed
  // block with owner 0 passes.
  void VerifyImage(const uint8_t* image, uint32_t n) override {
    uint32_t own = qrGetLE32(image + 4);
    if (own != n) Raise(OwnText(), {n, own, File->FileName});
    if (n == 0 && qrGetLE32(image) != kTestFormat) Raise("Block 0 has not the correct signature", {});
    int32_t owner = GetOwner(image);
    if (n != 0 && (owner < 0 || owner > File->LargestOwnerId))
      Raise("Expected BlockOwnerID smaller or equal to %d but found %d in file \"%s\" for block %d. The header "
            "signature is \"%s\"",
            {File->LargestOwnerId, owner, File->FileName, n, qrSignatureText(qrGetLE32(image))});
  }
  int32_t GetOwner(const uint8_t* image) const override {
    return static_cast<int32_t>(qrGetLE32(image + File->UsableBlockSize));
  }
  uint8_t* GetEncryptionSection(uint8_t*) const override { return nullptr; }
  uint32_t GetBlockOverhead() const override { return 4; }

 private:
  static const char* OwnText() { return "Block %d is identified as block %d in the block header in file \"%s\""; }
  [[noreturn]] static void Raise(const char* text, const FormatArgs& args) {
    throw EqrBaseFileHeaderAccessFactoryException(qrErrCorruptFile, text, args);
  }
};

// A journal of prior images: "TJNL", complete flag, then records {file name
// length, name, block number, image}.  Recovery puts the prior images back.
class TestJournal : public TqrCommitJournal {
  QR_CLASS(TestJournal, TqrCommitJournal)
 public:
  using TqrCommitJournal::TqrCommitJournal;
  // A journal neither deleted nor marked as kept is removed with its object. The handle is closed
  // before the file is removed.
  void BeforeDestruction() override {
    if (file_ && !kept_) {
      file_.reset();
      (void)qrGetFileSystem()->Remove(FileName);
    }
  }
  void BeginWrite() override {
    file_ = Open(true);
    // Bytes 4 to 7 are the complete flag and start as 0, so a journal cut off before EndWrite is
    // not replayed.
    uint8_t header[8] = {'T', 'J', 'N', 'L', 0, 0, 0, 0};
    Put(header, 8);
  }
  void WriteBlock(TqrBaseTransaction*, TqrReadOnlyBlock* block) override {
    const uint8_t* prior = block->PriorImage();
    // A block without a prior image has nothing to restore and gets no record.
    if (!prior) return;
    std::string name = block->File->FileName;
    uint8_t len[4];
    qrPutLE32(len, static_cast<uint32_t>(name.size()));
    Put(len, 4);
    Put(name.data(), name.size());
    uint8_t meta[8];
    qrPutLE32(meta, block->BlockNumber);
    qrPutLE32(meta + 4, block->File->GetBlockSize());
    Put(meta, 8);
    Put(prior, block->File->GetBlockSize());
  }
  void EndWrite() override {
    // The records must be durable before the flag is written; otherwise a crash could leave a flag
    // that vouches for missing records. The second sync makes the flag itself durable.
    Check(file_->Sync());
    uint8_t complete[4] = {1, 1, 1, 1};
    Check(file_->WriteAt(complete, 4, 4).error);
    Check(file_->Sync());
  }
  // Once the file is gone, Recover finds nothing to put back. Clearing the handle also keeps
  // BeforeDestruction from removing the file again.
  void Delete() override {
    Check(file_->Close());
    file_.reset();
    Check(qrGetFileSystem()->Remove(FileName));
  }
  void KeepFile() override { kept_ = true; }

  // Puts the prior images of a complete journal back and deletes it.
  static void Recover(const std::string& journalName) {
    auto fs = qrGetFileSystem();
    std::unique_ptr<FileHandle> h;
    FileOpenMode mode;
    mode.access = 0;
    // A journal that cannot be opened counts as no journal, so there is nothing to recover.
    if (fs->Open(journalName, mode, &h) != 0) return;
    uint64_t size = 0;
    ASSERT_EQ(h->GetSize(&size), 0);
    std::vector<uint8_t> data(size);
    if (size) {
      ASSERT_EQ(h->ReadAt(data.data(), size, 0).bytes, size);
    }
    (void)h->Close();
    // An incomplete journal is not applied, but it is still removed below.
    if (size >= 8 && data[4] == 1) {
      size_t at = 8;
      while (at + 4 <= size) {
        uint32_t len = qrGetLE32(&data[at]);
        if (at + 4 + len + 8 > size) break;
        std::string name(reinterpret_cast<const char*>(&data[at + 4]), len);
        uint32_t n = qrGetLE32(&data[at + 4 + len]), bs = qrGetLE32(&data[at + 8 + len]);
        // Skips the record's fixed fields and name to reach the image: with a 4-character name
        // that is 12 + 4 = 16 bytes. The checks around it stop the replay at a record that runs
        // past the end.
        at += 12 + len;
        if (at + bs > size) break;
        std::unique_ptr<FileHandle> t;
        FileOpenMode rw;
        rw.access = 2;
        ASSERT_EQ(fs->Open(name, rw, &t), 0);
        ASSERT_EQ(t->WriteAt(&data[at], bs, uint64_t{n} * bs).error, 0);
        // Each restored block is synced before the journal is removed, so an interrupted recovery
        // can simply run again: writing the same prior images twice gives the same result.
        ASSERT_EQ(t->Sync(), 0);
        (void)t->Close();
        at += bs;
      }
    }
    ASSERT_EQ(fs->Remove(journalName), 0);
  }

 private:
  std::unique_ptr<FileHandle> Open(bool create) {
    FileOpenMode mode;
    mode.access = 2;
    mode.create = create;
    std::unique_ptr<FileHandle> h;
    Check(qrGetFileSystem()->Open(FileName, mode, &h));
    return h;
  }
  void Put(const void* p, size_t n) {
    FileIoResult r = file_->WriteAt(p, n, end_);
    Check(r.error);
    end_ += n;
  }
  void Check(int e) {
    if (e) throw EqrBaseException::CreateOSError(qrErrWriteFailure, "journal", e);
  }
  std::unique_ptr<FileHandle> file_;
  // Append position for Put. EndWrite writes the flag at a fixed offset and does not move it.
  uint64_t end_ = 0;
  bool kept_ = false;
};

// The server engine's side of commit and rollback.
class ServerTransaction : public TqrBaseTransaction {
  QR_CLASS(ServerTransaction, TqrBaseTransaction)
 public:
  using TqrBaseTransaction::TqrBaseTransaction;
  // An inner level hands its changes to the buffer manager without a flush list; only the
  // outermost level collects one and writes files. When DropNesting returns false, the call ends
  // there and the level stays open.
  void Commit() override {
    if (int32_t e = GetStateError()) throw EqrBaseException(e);
    if (IsNested()) {
      if (!InnermostLevel()->DropNesting()) return;
      BufferManager->Commit(this, nullptr, false);
    } else {
      qrOwned<TqrFlushList> list(qr::create<TqrFlushList>(BufferManager));
      BufferManager->Commit(this, list.get(), false);
      list->WriteFiles(false);
    }
    FreeLevel();
    if (LevelCount() > 0) BufferManager->CommitIfRequested(this);
  }
  // When DropNesting returns false, the level cannot be undone yet, so the transaction is marked
  // corrupt instead and its level is kept.
  void Rollback() override {
    if (!InnermostLevel()->DropNesting()) {
      MarkCorrupt();
      return;
    }
    BufferManager->Rollback(this);
    FreeLevel();
  }
};

// A buffer manager over a simulated file system, the test format registered.
struct BlockWorld {
  BlockWorld() : fs(std::make_shared<SimulatedFileSystem>()) {
    previous = qrSetFileSystem(fs);
    RegisterHeaderFormat(qrHeaderFormatClassOf<TestHeaderFormat>(), kTestFormat);
  }
  BlockWorld(const BlockWorld&) = delete;
  BlockWorld& operator=(const BlockWorld&) = delete;
  // Teardown order matters: the file objects were created on the buffer manager and go first, then
  // the manager, and the earlier file system returns last, when nothing here uses the simulated
  // one.
  virtual ~BlockWorld() {
    files.clear();
    bm.reset();
    UnregisterHeaderFormat(qrHeaderFormatClassOf<TestHeaderFormat>());
    qrSetFileSystem(previous);
  }

  qrOwned<ServerTransaction> Begin(bool snapshot = false) {
    return qrOwned<ServerTransaction>(qr::create<ServerTransaction>(bm.get(), snapshot, nullptr));
  }
  // Commits the outermost level; the transaction ends.
  static void CommitAll(qrOwned<ServerTransaction>& t) {
    t->Commit();
    // One call ends one level; the handle is cleared only when no level remains.
    if (t->LevelCount() == 0) t.reset();
  }
  // A new file with its header committed.
  TqrBaseFile* NewFile(const std::string& name, uint8_t flags = 0) {
    files.emplace_back(qrCreateFileObject(true, name, bm.get()));
    TqrBaseFile* f = files.back().get();
    f->Flags = flags;
    f->Open(2, 3, true, false);
    auto t = Begin();
    qrInitializeHeader(f, t.get(), nullptr, kTestFormat);
    CommitAll(t);
    return f;
  }
  // A file object on an existing file.
  TqrBaseFile* OpenFile(const std::string& name) {
    files.emplace_back(qrCreateFileObject(true, name, bm.get()));
    TqrBaseFile* f = files.back().get();
    f->Open(2, 3, false, false);
    qrOpenFileHeader(f, nullptr);
    return f;
  }
  // Allocates a data block and fills its usable part after the header.
  static uint32_t Allocate(TqrBaseFile* f, TqrBaseTransaction* t, uint8_t fill, int32_t owner = 1) {
    TqrBlockAccess access(f, 0, "t", nullptr);
    qrOwned<TqrBaseFileHeaderAccess> header = access.OpenHeader(t, true);
    TqrReleaseToken token;
    uint8_t* image = header->AllocateBlock(t, owner, token);
    // Starts at 16 to spare the signature and block number, and stops before the owner trailer: in
    // a 4096-byte block, bytes 16 to 4091 are filled.
    std::memset(image + 16, fill, f->UsableBlockSize - 16);
    // The number is read while the block is still pinned; the image must not be touched after the
    // release.
    uint32_t n = qrGetLE32(image + 4);
    token.ReleaseImage(image);
    return n;
  }
  static void Write(TqrBaseFile* f, TqrBaseTransaction* t, uint32_t n, uint8_t fill) {
    TqrBlockAccess access(f, 0, "t", nullptr);
    PinnedBlock pin = access.GetBlock(t, n, 0, true);
    std::memset(pin.Image() + 16, fill, f->UsableBlockSize - 16);
  }
  // The fill byte a transaction sees in block n.
  static uint8_t Read(TqrBaseFile* f, TqrBaseTransaction* t, uint32_t n) {
    TqrBlockAccess access(f, 0, "t", nullptr);
    // Offset 100 lies inside the filled range, and the byte is copied out before the temporary pin
    // ends.
    return access.GetBlock(t, n, 0, false).Image()[100];
  }
  // The block as the file holds it now (or durably).
  std::string Raw(const std::string& name, uint32_t n, bool durable = false) {
    // Assumes 4096-byte blocks: block 2 is read from offset 8192. A missing file or a short block
    // gives an empty string.
    auto c = durable ? fs->DurableContents(name, n * 4096ull, 4096) : fs->Contents(name, n * 4096ull, 4096);
    if (!c || c->size() < 4096) return {};
    return *std::move(c);
  }

  std::shared_ptr<SimulatedFileSystem> fs;
  std::shared_ptr<FileSystem> previous;
  qrOwned<TqrBufferManager> bm{qr::create<TqrBufferManager>()};
  std::vector<qrOwned<TqrBaseFile>> files;
};

// GoogleTest builds a new fixture object for each test, so each starts with an empty simulated
// file system and its own buffer manager.
struct BlockFixture : ::testing::Test, BlockWorld {};

}  // namespace qr::test
