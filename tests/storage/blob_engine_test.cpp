/*
 * Drives two BLOB storage engines over a table file in a simulated folder and compares what they
 * read back with byte vectors kept in memory. BlobWorld builds the file, block access, descriptor
 * and engine, and its helpers pass reads and writes to the engine inside a transaction the test
 * began. The parameterized tests run the same steps on both engines; two further fixtures look
 * into the block chain of one engine and the root items of the other. Tests commit before
 * reopening, so that the fresh engine finds the data in the file. Damage is written in a
 * transaction of its own and rolled back, leaving the next case an intact BLOB.
 */
#include "foundation/memory_stream.h"
#include "storage/tables/qrseBlobEngineSegmented.h"
#include "storage/tables/qrseBlobEngineSimple.h"
#include "tests/storage/table_engine_support.h"
#include "tests/support/engine_errors.h"
#include "tests/support/fuzz_scale.h"
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using namespace qr::test;

namespace {

void CommitAll(qrOwned<TqrTableTransaction>& t) { TableWorld::CommitAll(t); }

// Repeatable content: the same seed gives the same bytes, and a shorter result is a prefix of a
// longer one, which the truncation tests rely on. The i >> 8 term shifts each 256-byte stretch by
// one, so data from a wrong page shows up. With seed 1, byte 0 is 131, byte 1 is 138 and byte 256
// is 132 instead of 131 again.
std::vector<uint8_t> PatternBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((seed * 131 + i * 7 + (i >> 8)) & 0xFF);
  return v;
}

// A BLOB engine of either kind on a table file of the simulated folder.
struct BlobWorld : TableWorld {
  // The descriptor has to be complete before MakeEngine, which passes it on by reference. It gets
  // a heap descriptor whichever engine is named, because the segmented engine refuses one without
  // it. Creation runs in its own transaction and is committed, so tests start with an engine
  // already on file.
  explicit BlobWorld(const std::string& engineName) : name(engineName) {
    file = NewTableFile("b.dat");
    access.reset(qr::create<TqrBlockAccess>(file, 0, "b", nullptr));
    descriptor.reset(qr::create<TqrHeapBlobDescriptor>());
    descriptor->Create(nullptr, "Blob");
    descriptor->CreateHeapDescriptor()->CreateBlockHeapDescriptor();
    descriptor->SetBlobEngine(name);
    auto t = Begin();
    MakeEngine(t.get());
    CommitAll(t);
  }
  // The engine goes first because it was handed a raw pointer to the access object.
  ~BlobWorld() override {
    engine.reset();
    access.reset();
    descriptor.reset();
  }
  // The transaction is given when the file is new; Reopen passes null for a file that already
  // holds the engine's data. Both paths use the same descriptor, which therefore outlives a
  // reopen.
  void MakeEngine(TqrBaseTransaction* t) {
    engine = TqrBaseSubEngine::NewEngine<TqrBaseBlobEngine>(name);
    engine->Create(*descriptor, {access.get()}, t);
  }
  // A fresh process: the cache and folder anew, the engine from the file.
  void Reopen() {
    // Engine and access object are dropped before Restart replaces the cache and folder beneath
    // them. The old file pointer belongs to the previous folder, so it is fetched again before a
    // new access object is built on it.
    engine.reset();
    access.reset();
    Restart();
    file = folder->OpenTableFile("b.dat", nullptr);
    access.reset(qr::create<TqrBlockAccess>(file, 0, "b", nullptr));
    MakeEngine(nullptr);
  }
  // The default count is larger than the BLOBs used here and so reads to the end, since the engine
  // stops at the BLOB's length. The null arguments are the link callback and its user pointer,
  // which ordinary and file BLOBs do without. A returned error code fails the test but does not
  // stop it.
  std::vector<uint8_t> Read(TqrBaseTransaction* t, uint64_t blob, int64_t offset = 0, uint32_t count = 0x7FFFFFFF) {
    qrOwned<TqrMemoryStream> s(qr::create<TqrMemoryStream>());
    EXPECT_EQ(engine->ReadBlob(t, offset, blob, count, nullptr, nullptr, *s), 0);
    const auto* p = static_cast<const uint8_t*>(s->Memory());
    return std::vector<uint8_t>(p, p + s->GetSize());
  }
  int64_t Length(TqrBaseTransaction* t, uint64_t blob) {
    // Starts at -1 so that a call which leaves the length unset is not mistaken for an empty BLOB.
    int64_t n = -1;
    EXPECT_EQ(engine->GetBlobLength(t, n, blob, nullptr, nullptr), 0);
    return n;
  }
  void Write(TqrBaseTransaction* t, uint64_t blob, int64_t offset, const std::vector<uint8_t>& bytes) {
    engine->WriteBlob(t, offset, blob, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  // Puts an external file into the simulated file system for file BLOBs to name. A failing ASSERT
  // leaves just this helper; the calling test goes on.
  void PutFile(const std::string& path, const std::string& content) {
    FileOpenMode mode;
    mode.create = true;
    std::unique_ptr<FileHandle> h;
    ASSERT_EQ(fs->Open(path, mode, &h), 0);
    ASSERT_EQ(h->WriteAt(content.data(), content.size(), 0).error, 0);
    ASSERT_EQ(h->Sync(), 0);
  }

  std::string name;
  // Not owned here, and replaced by Reopen, so a copy of this pointer must not be kept across a
  // reopen.
  TqrBaseFile* file = nullptr;
  qrOwned<TqrBlockAccess> access;
  qrOwned<TqrHeapBlobDescriptor> descriptor;
  qrOwned<TqrBaseBlobEngine> engine;
};

struct BlobEngines : ::testing::TestWithParam<const char*> {
  BlobWorld w{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Engines, BlobEngines, ::testing::Values(TqrSimpleBlobEngine::kEngineName, "ux0pPdsccau"),
                         [](const auto& info) {
                           // The parameter is a const char*, so it is compared through
                           // std::string: by text, not by address.
                           return std::string(info.param == std::string("qr1xSimple") ? "Simple" : "Segmented");
                         });

// Overwrites inside the data and writes after a truncation to 0 read back
// exactly what was written, across block boundaries.
TEST_P(BlobEngines, OverwriteInsideAndTruncateToZeroReadBackExactly) {
  auto t = w.Begin();
  uint64_t blob = 0;
  w.engine->CreateBlob(t.get(), blob);
  std::vector<uint8_t> model = PatternBytes(10000, 1);
  w.Write(t.get(), blob, 0, model);
  // Inside one block, then across the first block's end.
  for (const auto& [offset, size] : std::vector<std::pair<size_t, size_t>>{{100, 10}, {4050, 40}, {8000, 2000}}) {
    // Seeding with the offset makes the patch differ from the bytes it replaces, so a lost or
    // misplaced write is visible.
    const std::vector<uint8_t> patch = PatternBytes(size, static_cast<uint32_t>(offset));
    w.Write(t.get(), blob, static_cast<int64_t>(offset), patch);
    std::copy(patch.begin(), patch.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
    // No patch may change the length: the last one ends at 8000 + 2000 = 10000, exactly the
    // current end.
    ASSERT_EQ(w.Length(t.get(), blob), static_cast<int64_t>(model.size()));
    ASSERT_EQ(w.Read(t.get(), blob), model);
  }
  w.engine->TruncateBlob(t.get(), 0, blob);
  EXPECT_EQ(w.Length(t.get(), blob), 0);
  EXPECT_TRUE(w.Read(t.get(), blob).empty());
  const std::vector<uint8_t> again = PatternBytes(3, 9);
  // After truncation to 0, offset 0 is the one valid place to write, as an offset beyond the
  // length is refused.
  w.Write(t.get(), blob, 0, again);
  EXPECT_EQ(w.Read(t.get(), blob), again);
  EXPECT_EQ(w.Read(t.get(), blob, 1, 1), std::vector<uint8_t>{again[1]});
  CommitAll(t);
  // Reading through a new cache and engine shows that the bytes reached the file.
  w.Reopen();
  t = w.Begin();
  EXPECT_EQ(w.Read(t.get(), blob), again);
}

// Random writes at offsets up to the length, truncations and reads against
// a model, with commits and rollbacks and a reopen at the end.
TEST_P(BlobEngines, RandomChangesMatchAModelFuzz) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(21);
  auto t = w.Begin();
  std::vector<uint64_t> blobs(4);
  for (uint64_t& b : blobs) w.engine->CreateBlob(t.get(), b);
  CommitAll(t);
  // The model follows the open transaction, while committed holds the state a rollback returns to.
  // Both begin empty, matching the BLOBs just committed.
  std::vector<std::vector<uint8_t>> model(blobs.size()), committed = model;
  const int rounds = FuzzRounds(30);
  for (int round = 0; round < rounds; ++round) {
    t = w.Begin();
    for (int op = 0; op < 20; ++op) {
      const size_t i = rng() % blobs.size();
      std::vector<uint8_t>& m = model[i];
      const uint32_t kind = rng() % 10;
      // Of ten draws, 0 to 5 write, 6 and 7 truncate, 8 and 9 read.
      if (kind < 6) {
        // The offset may equal the length, which appends, but never exceeds it, because writes
        // beyond the end are refused.
        const size_t offset = m.empty() ? 0 : rng() % (m.size() + 1);
        // About a third of the writes can reach 19999 bytes and so span several blocks; the rest
        // stay below 300. A size of 0 can occur and must change nothing.
        const size_t size = rng() % 3 == 0 ? rng() % 20000 : rng() % 300;
        const std::vector<uint8_t> bytes = PatternBytes(size, rng());
        w.Write(t.get(), blobs[i], static_cast<int64_t>(offset), bytes);
        if (offset + size > m.size()) m.resize(offset + size);
        std::copy(bytes.begin(), bytes.end(), m.begin() + static_cast<std::ptrdiff_t>(offset));
      } else if (kind < 8) {
        // One truncation in four goes straight to 0. The others may pick the full length, which
        // has to be accepted as no change.
        const size_t length = rng() % 4 == 0 ? 0 : (m.empty() ? 0 : rng() % (m.size() + 1));
        w.engine->TruncateBlob(t.get(), static_cast<int64_t>(length), blobs[i]);
        m.resize(length);
      } else {
        const size_t offset = m.empty() ? 0 : rng() % m.size();
        const uint32_t count = rng() % 6000;
        const std::vector<uint8_t> got = w.Read(t.get(), blobs[i], static_cast<int64_t>(offset), count);
        // A read stops at the end of the BLOB: with 100 bytes, offset 90 and count 50, 10 bytes
        // are expected.
        const size_t n = std::min<size_t>(count, m.size() - offset);
        ASSERT_EQ(got, std::vector<uint8_t>(m.begin() + static_cast<std::ptrdiff_t>(offset),
                                            m.begin() + static_cast<std::ptrdiff_t>(offset + n)));
      }
      ASSERT_EQ(w.Length(t.get(), blobs[i]), static_cast<int64_t>(m.size()));
    }
    if (rng() % 4 == 0) {
      // About one round in four is undone. The model must fall back with it, or later offsets
      // would be drawn from lengths the BLOBs no longer have.
      t->Rollback();
      t.reset();
      model = committed;
    } else {
      CommitAll(t);
      committed = model;
    }
  }
  // Whichever way the last round ended, model equals committed here, so it describes what the file
  // should hold.
  w.Reopen();
  t = w.Begin();
  for (size_t i = 0; i < blobs.size(); ++i) {
    EXPECT_EQ(w.Read(t.get(), blobs[i]), model[i]) << "BLOB " << i;
    // The cast gives null for the simple engine, which skips the check. Verify answers a list of
    // faults, and each is reported as its own failure.
    if (auto* s = dynamic_cast<TqrSegmentedBlobEngine*>(w.engine.get()))
      for (const std::string& f : s->Verify(t.get(), blobs[i])) ADD_FAILURE() << f;
  }
}

// The ordinary BLOB has 20 bytes and the file BLOB 8, the length of "external". Offset 21 is thus
// the first invalid one, and 3 is a real shortening of the file BLOB.
TEST_P(BlobEngines, ErrorCodesOfWritesAndTruncations) {
  auto t = w.Begin();
  uint64_t blob = 0, fileBlob = 0;
  w.engine->CreateBlob(t.get(), blob);
  w.Write(t.get(), blob, 0, PatternBytes(20, 1));
  w.PutFile("/db/ext.txt", "external");
  w.engine->CreateFileBlob(t.get(), "ext.txt", fileBlob);
  // One byte is enough even for the huge counts. 0x7FFFFFEC is 2^31 - 20, so a write of that size
  // at offset 20 would end at exactly 2^31, the first length refused.
  const uint8_t byte = 0;
  // The calls capture the transaction and BLOB numbers by reference, so they have to run while
  // that transaction is still open.
  struct Case {
    const char* what;
    std::function<void()> call;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"offset beyond the length", [&] { w.engine->WriteBlob(t.get(), 21, blob, &byte, 1); }, qrErrInvalidBlobOffset},
      {"negative offset", [&] { w.engine->WriteBlob(t.get(), -1, blob, &byte, 1); }, qrErrInvalidBlobOffset},
      // Checked before a byte is read: no 2 GB buffer is needed.
      {"2^31 bytes", [&] { w.engine->WriteBlob(t.get(), 0, blob, &byte, 0x80000000u); }, qrErrBlobTooLarge},
      {"2^31 bytes at the end", [&] { w.engine->WriteBlob(t.get(), 20, blob, &byte, 0x7FFFFFECu); },
       qrErrBlobTooLarge},
      {"truncating longer", [&] { w.engine->TruncateBlob(t.get(), 21, blob); }, qrErrInvalidBlobLength},
      {"writing a file BLOB", [&] { w.engine->WriteBlob(t.get(), 0, fileBlob, &byte, 1); }, qrErrFieldReadOnly},
      {"truncating a file BLOB", [&] { w.engine->TruncateBlob(t.get(), 3, fileBlob); }, qrErrFieldReadOnly},
      {"BLOB number 0", [&] { w.engine->WriteBlob(t.get(), 0, 0, &byte, 1); }, qrErrInvalidBlobHandle},
      {"absolute file name", [&] { uint64_t b; w.engine->CreateFileBlob(t.get(), "/etc/passwd", b); },
       qrErrInvalidName},
      {"file name leaving the folder", [&] { uint64_t b; w.engine->CreateFileBlob(t.get(), "../x", b); },
       qrErrInvalidName},
  };
  // The refused calls share one transaction, which must remain usable: the checks below read
  // through it and it is then committed.
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.call), c.code) << c.what;
  // Nothing of the refused calls reached the BLOBs.
  EXPECT_EQ(w.Read(t.get(), blob), PatternBytes(20, 1));
  // The file's own length changes nothing, also for a file BLOB.
  w.engine->TruncateBlob(t.get(), 8, fileBlob);
  w.engine->TruncateBlob(t.get(), 20, blob);
  EXPECT_EQ(w.Length(t.get(), fileBlob), 8);
  CommitAll(t);
}

TEST_P(BlobEngines, FileBlobsReadTheFileInsideTheTablesFolder) {
  w.PutFile("/db/sub/pic.bin", "0123456789");
  auto t = w.Begin();
  uint64_t shortName = 0, nested = 0, missing = 0;
  w.PutFile("/db/a", "xyz");
  w.engine->CreateFileBlob(t.get(), "a", shortName);
  w.engine->CreateFileBlob(t.get(), "sub\\pic.bin", nested);
  // Creating a file BLOB does not need the file to exist; its absence shows up when the length or
  // content is asked for.
  w.engine->CreateFileBlob(t.get(), "gone.bin", missing);
  std::string name;
  ASSERT_TRUE(w.engine->GetFileBlobName(t.get(), name, shortName));
  EXPECT_EQ(name, "a");
  ASSERT_TRUE(w.engine->GetFileBlobName(t.get(), name, nested));
  // The name comes back as it was given, backslash included, though the file was found under a
  // forward slash.
  EXPECT_EQ(name, "sub\\pic.bin");
  EXPECT_EQ(w.Read(t.get(), shortName), (std::vector<uint8_t>{'x', 'y', 'z'}));
  EXPECT_EQ(w.Read(t.get(), nested, 3, 4), (std::vector<uint8_t>{'3', '4', '5', '6'}));
  EXPECT_EQ(w.Length(t.get(), nested), 10);
  int64_t length = 0;
  qrOwned<TqrMemoryStream> s(qr::create<TqrMemoryStream>());
  // A missing file is answered with a returned code, not thrown, so the call is compared directly
  // instead of through ErrorOf.
  EXPECT_EQ(w.engine->GetBlobLength(t.get(), length, missing, nullptr, nullptr), qrErrBlobFileOpen);
  EXPECT_EQ(w.engine->ReadBlob(t.get(), 0, missing, 5, nullptr, nullptr, *s), qrErrBlobFileOpen);
  uint32_t v1, v2;
  EXPECT_FALSE(w.engine->GetLinkBlobInfo(t.get(), name, v1, v2, nested));
  if (auto* seg = dynamic_cast<TqrSegmentedBlobEngine*>(w.engine.get())) {
    // A short name is padded to 12 characters in the item.
    uint16_t size = 0;
    EXPECT_EQ(seg->GetRootTag(t.get(), shortName, &size), qrBlobTagFile);
    // One tag byte plus the 12 padded characters.
    EXPECT_EQ(size, 13);
    // Truncated to 0 it becomes an empty BLOB with the same number.
    w.engine->TruncateBlob(t.get(), 0, shortName);
    // Length 0 is accepted here although cutting a file BLOB to 3 bytes is refused: the link to
    // the file is replaced, not the file's content.
    EXPECT_EQ(seg->GetRootTag(t.get(), shortName), qrBlobTagEmpty);
    EXPECT_FALSE(w.engine->GetFileBlobName(t.get(), name, shortName));
  }
  CommitAll(t);
}

// What the link callbacks were given. The offset starts at -1 so that a call with offset 0 could
// be told from no call.
struct LinkLog {
  std::string name;
  uint32_t v1 = 0, v2 = 0;
  int64_t offset = -1;
  uint32_t count = 0;
};

// A link BLOB stores a name and two numbers; its length and content come from the callbacks. The
// lambdas capture nothing, so the log reaches them through the user pointer.
TEST_P(BlobEngines, LinkBlobsAskTheCallbacks) {
  auto t = w.Begin();
  uint64_t blob = 0;
  w.engine->CreateLinkBlob(t.get(), "Other", blob, 7, 9);
  std::string name;
  uint32_t v1 = 0, v2 = 0;
  ASSERT_TRUE(w.engine->GetLinkBlobInfo(t.get(), name, v1, v2, blob));
  EXPECT_EQ(name, "Other");
  EXPECT_EQ(v1, 7u);
  EXPECT_EQ(v2, 9u);
  LinkLog log;
  int64_t length = 0;
  EXPECT_EQ(w.engine->GetBlobLength(
                t.get(), length, blob,
                [](void* user, const std::string& n, int64_t& len, uint32_t a, uint32_t b) -> int32_t {
                  auto& l = *static_cast<LinkLog*>(user);
                  l.name = n, l.v1 = a, l.v2 = b;
                  // The length made up here must arrive unchanged at the caller, as the engine has
                  // no content of its own to measure.
                  len = 1234;
                  return 0;
                },
                &log),
            0);
  EXPECT_EQ(length, 1234);
  EXPECT_EQ(log.name, "Other");
  EXPECT_EQ(log.v2, 9u);
  qrOwned<TqrMemoryStream> s(qr::create<TqrMemoryStream>());
  EXPECT_EQ(w.engine->ReadBlob(
                t.get(), 5, blob, 3,
                [](void* user, const std::string&, int64_t offset, TStream& stream, uint32_t count, uint32_t,
                   uint32_t) -> int32_t {
                  auto& l = *static_cast<LinkLog*>(user);
                  l.offset = offset, l.count = count;
                  // Data is delivered and an error still returned, to check that ReadBlob hands
                  // the callback's code on even after a partial result.
                  stream.WriteBuffer("abc", 3);
                  return qrErrBlobError;
                },
                &log, *s),
            qrErrBlobError);
  EXPECT_EQ(log.offset, 5);
  EXPECT_EQ(log.count, 3u);
  EXPECT_EQ(ErrorOf([&] { w.engine->WriteBlob(t.get(), 0, blob, "x", 1); }), qrErrFieldReadOnly);
  CommitAll(t);
}

TEST_P(BlobEngines, DeletingGivesTheStorageBack) {
  auto t = w.Begin();
  uint64_t blob = 0, empty = 0;
  w.engine->CreateBlob(t.get(), blob);
  w.engine->CreateBlob(t.get(), empty);
  w.Write(t.get(), blob, 0, PatternBytes(50000, 3));
  // Asking to free a BLOB that has data must leave it alone, so it is still there for DeleteBlob
  // below.
  EXPECT_FALSE(w.engine->FreeBlobIfEmpty(t.get(), blob));
  EXPECT_TRUE(w.engine->FreeBlobIfEmpty(t.get(), empty));
  w.engine->DeleteBlob(t.get(), blob);
  CommitAll(t);
  // The same BLOB again takes the freed blocks instead of growing the file.
  const uint32_t blocks = w.file->CommittedBlockCount;
  t = w.Begin();
  w.engine->CreateBlob(t.get(), blob);
  w.Write(t.get(), blob, 0, PatternBytes(50000, 3));
  CommitAll(t);
  // Had the delete kept its blocks, the second 50000 bytes would have needed new ones: 13 in the
  // simple engine, since 12 blocks of 4065 bytes hold just 48780.
  EXPECT_EQ(w.file->CommittedBlockCount, blocks);
}

// --- the simple engine's blocks ------------------------------------------------------------------------

struct SimpleBlobs : ::testing::Test {
  BlobWorld w{TqrSimpleBlobEngine::kEngineName};
  // The cast holds because the world above is built with this engine's name.
  TqrSimpleBlobEngine& Simple() { return static_cast<TqrSimpleBlobEngine&>(*w.engine); }
};

TEST_F(SimpleBlobs, ABlockHolds4065BytesAndOneMoreStartsTheNext) {
  // The 27 bytes are the block's header. The fields the tests below touch end there: kind at 16,
  // next block at 17, BLOB length at 21, and the two-byte count of used bytes at 25.
  ASSERT_EQ(Simple().Capacity(), 4092u - 27u);
  // Pairs of BLOB length and expected blocks. An empty BLOB still owns one block, and 8130 is 2 *
  // 4065, so a full last block must not bring an empty one after it.
  const std::vector<std::pair<uint32_t, size_t>> cases = {{0, 1},    {1, 1},    {4064, 1}, {4065, 1},
                                                          {4066, 2}, {8130, 2}, {8131, 3}};
  auto t = w.Begin();
  for (const auto& [length, blocks] : cases) {
    uint64_t blob = 0;
    w.engine->CreateBlob(t.get(), blob);
    w.Write(t.get(), blob, 0, PatternBytes(length, length));
    EXPECT_EQ(Simple().ChainBlocks(t.get(), blob).size(), blocks) << length << " bytes";
    EXPECT_EQ(w.Read(t.get(), blob), PatternBytes(length, length));
    // Grown byte by byte across the boundary, the chain is the same.
    uint64_t grown = 0;
    w.engine->CreateBlob(t.get(), grown);
    const std::vector<uint8_t> all = PatternBytes(length, length);
    // Writes in steps of a third of the length, at least one byte. For 8131 the step is 2710, with
    // writes at 0, 2710, 5420 and 8130, so the last single byte alone opens the third block. For
    // length 0 the loop does not run.
    for (uint32_t at = 0; at < length; at += std::max<uint32_t>(1, length / 3)) {
      const uint32_t n = std::min<uint32_t>(std::max<uint32_t>(1, length / 3), length - at);
      w.Write(t.get(), grown, at, std::vector<uint8_t>(all.begin() + at, all.begin() + at + n));
    }
    EXPECT_EQ(Simple().ChainBlocks(t.get(), grown).size(), blocks) << length << " bytes grown";
    EXPECT_EQ(w.Read(t.get(), grown), all);
  }
  CommitAll(t);
}

TEST_F(SimpleBlobs, TruncationFreesTheBlocksAfterTheNewEnd) {
  auto t = w.Begin();
  uint64_t blob = 0;
  w.engine->CreateBlob(t.get(), blob);
  // Fills three blocks exactly. The cut to 4065 then falls on a block boundary, where one block
  // must remain and not an empty second one.
  w.Write(t.get(), blob, 0, PatternBytes(3 * 4065, 5));
  ASSERT_EQ(Simple().ChainBlocks(t.get(), blob).size(), 3u);
  w.engine->TruncateBlob(t.get(), 4065, blob);
  EXPECT_EQ(Simple().ChainBlocks(t.get(), blob).size(), 1u);
  EXPECT_EQ(w.Read(t.get(), blob), PatternBytes(4065, 5));
  w.engine->TruncateBlob(t.get(), 0, blob);
  // The first block stays, with nothing in use.
  EXPECT_EQ(Simple().ChainBlocks(t.get(), blob), std::vector<uint32_t>{static_cast<uint32_t>(blob)});
  // In this engine the BLOB's number is the number of its first block, which is why that block has
  // to survive truncation to 0.
  PinnedBlock first = w.access->GetBlock(t.get(), static_cast<uint32_t>(blob), 0, false);
  EXPECT_EQ(qrGetLE16(first.Image() + 25), 0);
  EXPECT_EQ(qrGetLE32(first.Image() + 21), 0u);
  first.Release();
  CommitAll(t);
}

TEST_F(SimpleBlobs, DamagedChainsAreErrorsNotOverReads) {
  auto t = w.Begin();
  uint64_t blob = 0;
  w.engine->CreateBlob(t.get(), blob);
  // 5000 bytes make two blocks, 4065 and 935, so there is a second block to damage.
  w.Write(t.get(), blob, 0, PatternBytes(5000, 1));
  const uint32_t second = Simple().ChainBlocks(t.get(), blob)[1];
  CommitAll(t);
  // One damaged header field: the value is written little-endian at offset in the block, width
  // bytes wide.
  struct Case {
    const char* what;
    uint32_t block, offset, value, width;
  };
  const auto first = static_cast<uint32_t>(blob);
  // The values contradict the real chain: 5000 used bytes exceed the 4065 a block holds, and a
  // length of 9000 exceeds the 8130 that two blocks can hold.
  for (const Case& c : std::vector<Case>{{"used beyond the block", second, 25, 5000, 2},
                                         {"length beyond the chain", first, 21, 9000, 4},
                                         {"a chain into itself", second, 17, second, 4},
                                         {"unknown kind", first, 16, 7, 1},
                                         {"next beyond the file", first, 17, 99999, 4}}) {
    auto u = w.Begin();
    PinnedBlock pin = w.access->GetBlock(u.get(), c.block, 0, true);
    uint8_t* at = pin.Image() + c.offset;
    if (c.width == 1) *at = static_cast<uint8_t>(c.value);
    if (c.width == 2) qrPutLE16(at, static_cast<uint16_t>(c.value));
    if (c.width == 4) qrPutLE32(at, c.value);
    // The pin is given up before the engine is asked to walk the damaged block itself.
    pin.Release();
    qrOwned<TqrMemoryStream> s(qr::create<TqrMemoryStream>());
    // A code that ReadBlob merely returns is dropped, so the error has to be thrown, by the read
    // or by the truncation after it.
    const int32_t code = ErrorOf([&] {
      (void)w.engine->ReadBlob(u.get(), 0, blob, 100000, nullptr, nullptr, *s);
      w.engine->TruncateBlob(u.get(), 1, blob);
    });
    EXPECT_TRUE(code == qrErrBlobError || code == qrErrInvalidBlockNumber) << c.what << ": " << code;
    // Undoes the damage, so the next case starts from the intact chain.
    u->Rollback();
  }
}

// --- the segmented engine's root ---------------------------------------------------------------------

struct SegmentedBlobs : ::testing::Test {
  BlobWorld w{"ux0pPdsccau"};
  TqrSegmentedBlobEngine& Segmented() { return static_cast<TqrSegmentedBlobEngine&>(*w.engine); }
};

// The root item changes its form with the length, while the BLOB number, which callers keep, must
// stay valid throughout.
TEST_F(SegmentedBlobs, TheRootKeepsItsNumberFromAFewBytesToAMegabyteAndBack) {
  auto t = w.Begin();
  uint64_t blob = 0;
  w.engine->CreateBlob(t.get(), blob);
  const uint64_t number = blob;
  uint16_t size = 0;
  EXPECT_EQ(Segmented().GetRootTag(t.get(), blob, &size), qrBlobTagEmpty);
  EXPECT_EQ(size, 13);
  // Other items around the root, so that it cannot simply grow in its block.
  uint64_t neighbour = 0;
  w.engine->CreateBlob(t.get(), neighbour);
  w.Write(t.get(), neighbour, 0, PatternBytes(3000, 2));
  std::vector<uint8_t> model;
  struct Step {
    size_t length;
    uint8_t tag;
    uint16_t size;  // 0: not checked
  };
  // A small root is 13 bytes: the tag, up to 11 data bytes and the length in the last byte. From
  // 12 bytes on, a data root is the tag plus the data, so 12 gives 13 and 100 gives 101. At 5000
  // bytes the root is already a list.
  const std::vector<Step> growth = {{5, qrBlobTagSmall, 13},  {11, qrBlobTagSmall, 13}, {12, qrBlobTagData, 13},
                                    {100, qrBlobTagData, 101}, {5000, qrBlobTagList, 0}, {300000, qrBlobTagList, 0},
                                    {1 << 20, qrBlobTagList, 0}};
  for (const Step& s : growth) {
    // Only the missing bytes are appended, so the steps must be in ascending order; a shorter one
    // would wrap the unsigned subtraction.
    const std::vector<uint8_t> more = PatternBytes(s.length - model.size(), static_cast<uint32_t>(s.length));
    w.Write(t.get(), blob, static_cast<int64_t>(model.size()), more);
    model.insert(model.end(), more.begin(), more.end());
    EXPECT_EQ(Segmented().GetRootTag(t.get(), blob, &size), s.tag) << s.length;
    if (s.size) {
      EXPECT_EQ(size, s.size) << s.length;
    }
    if (s.tag == qrBlobTagSmall) {
      PinnedBlock pin;
      uint16_t n = 0;
      const uint8_t* root = Segmented().Heap().GetItem(t.get(), false, blob, n, pin);
      // Byte 12 is the last of the 13 and holds the number of data bytes in use, 5 or 11 here.
      EXPECT_EQ(root[12], s.length);
    }
    for (const std::string& f : Segmented().Verify(t.get(), blob)) ADD_FAILURE() << f;
  }
  EXPECT_EQ(w.Read(t.get(), blob), model);
  // A range from the middle of the megabyte, so the read must find its start through the list
  // instead of running from the beginning.
  EXPECT_EQ(w.Read(t.get(), blob, 777777, 5000),
            std::vector<uint8_t>(model.begin() + 777777, model.begin() + 777777 + 5000));
  CommitAll(t);
  t = w.Begin();
  // 4000 bytes would fit an item, but not beside the neighbour in the
  // root's block: the root stays a list rather than move.
  const std::vector<Step> shrinking = {{600000, qrBlobTagList, 0}, {4000, qrBlobTagList, 0},
                                       {600, qrBlobTagData, 601},   {12, qrBlobTagData, 13},
                                       {7, qrBlobTagSmall, 13},     {0, qrBlobTagEmpty, 13}};
  for (const Step& s : shrinking) {
    w.engine->TruncateBlob(t.get(), static_cast<int64_t>(s.length), blob);
    model.resize(s.length);
    // Going down, the root has to return to the same forms: 600 bytes give a data item of 601, 12
    // give 13, and 7 fit the small form again.
    EXPECT_EQ(Segmented().GetRootTag(t.get(), blob, &size), s.tag) << s.length;
    if (s.size) {
      EXPECT_EQ(size, s.size) << s.length;
    }
    EXPECT_EQ(w.Read(t.get(), blob), model);
    for (const std::string& f : Segmented().Verify(t.get(), blob)) ADD_FAILURE() << f;
  }
  EXPECT_EQ(blob, number);
  // Resizing the root in a shared block must not disturb the item beside it.
  EXPECT_EQ(w.Read(t.get(), neighbour), PatternBytes(3000, 2));
  CommitAll(t);
}

// BLOBs grown side by side in small writes share their blocks; lists that
// fill up move on rather than split, so the trees stay shallow.
TEST_F(SegmentedBlobs, BlobsGrownSideBySideKeepShallowTrees) {
  auto t = w.Begin();
  std::vector<uint64_t> blobs(12);
  std::vector<std::vector<uint8_t>> model(blobs.size());
  for (uint64_t& b : blobs) w.engine->CreateBlob(t.get(), b);
  // The rounds are the outer loop, so the BLOBs take turns and their pieces interleave. Each ends
  // with 220 * 700 = 154000 bytes.
  for (uint32_t round = 0; round < 220; ++round)
    for (size_t i = 0; i < blobs.size(); ++i) {
      const std::vector<uint8_t> bytes = PatternBytes(700, round * 31 + static_cast<uint32_t>(i));
      w.Write(t.get(), blobs[i], static_cast<int64_t>(model[i].size()), bytes);
      model[i].insert(model[i].end(), bytes.begin(), bytes.end());
    }
  CommitAll(t);
  w.Reopen();
  t = w.Begin();
  for (size_t i = 0; i < blobs.size(); ++i) {
    int depth = 0;
    // Verify also reports the depth of the tree, which is bounded below; correct content alone
    // would not reveal a tree that grew too deep.
    for (const std::string& f : Segmented().Verify(t.get(), blobs[i], &depth)) ADD_FAILURE() << f;
    EXPECT_LE(depth, 3) << "BLOB " << i;
    EXPECT_EQ(w.Read(t.get(), blobs[i]), model[i]) << "BLOB " << i;
  }
}

TEST_F(SegmentedBlobs, DamagedItemsAreErrors) {
  auto t = w.Begin();
  uint64_t blob = 0;
  w.engine->CreateBlob(t.get(), blob);
  // Long enough for a list root, since 5000 bytes already make one.
  w.Write(t.get(), blob, 0, PatternBytes(20000, 4));
  CommitAll(t);
  struct Case {
    const char* what;
    uint32_t offset;  // in the root item
    uint32_t value;
  };
  // After the tag byte come entries of 12 bytes: an eight-byte item number, then a four-byte end.
  // So 1 + 8 is the end of the first entry, and 1 + 12 + 4 is the upper half of the second entry's
  // number.
  for (const Case& c : std::vector<Case>{{"unknown tag", 0, 9},
                                         {"an entry ending before the previous", 1 + 8, 0},
                                         {"a child naming the root", 1 + 12 + 4, static_cast<uint32_t>(blob >> 32)}}) {
    auto u = w.Begin();
    {
      // The inner scope releases the pin before the engine reads the changed item.
      PinnedBlock pin;
      uint16_t n = 0;
      uint8_t* root = Segmented().Heap().GetItem(u.get(), true, blob, n, pin);
      if (c.offset == 0)
        root[0] = static_cast<uint8_t>(c.value);
      else
        qrPutLE32(root + c.offset, c.value);
      // The item number takes two 32-bit writes; this one adds the lower half, so that the entry
      // names the root itself and would lead a reader in a circle.
      if (c.offset == 1 + 12 + 4) qrPutLE32(root + 1 + 12, static_cast<uint32_t>(blob));
    }
    qrOwned<TqrMemoryStream> s(qr::create<TqrMemoryStream>());
    // Asks for more than the 20000 bytes stored, so the read covers the whole BLOB and cannot stop
    // short of the damaged entry.
    const int32_t code = ErrorOf([&] { (void)w.engine->ReadBlob(u.get(), 0, blob, 30000, nullptr, nullptr, *s); });
    EXPECT_EQ(code, qrErrBlobError) << c.what;
    EXPECT_FALSE(Segmented().Verify(u.get(), blob).empty()) << c.what;
    u->Rollback();
  }
}

// Two refusals: a descriptor of the base class, which cannot carry a heap descriptor, and one of
// the right class whose heap descriptor was not created.
TEST_F(SegmentedBlobs, DescriptorChecks) {
  qrOwned<TqrBaseBlobDescriptor> plain(qr::create<TqrBaseBlobDescriptor>());
  plain->Create(nullptr, "Blob");
  EXPECT_EQ(ErrorOf([&] { Segmented().CheckDescriptor(*plain); }), qrErrInvalidDescriptor);
  qrOwned<TqrHeapBlobDescriptor> noHeap(qr::create<TqrHeapBlobDescriptor>());
  noHeap->Create(nullptr, "Blob");
  EXPECT_NE(MessageOf([&] { Segmented().CheckDescriptor(*noHeap); }).find("A HeapDescriptor is required"),
            std::string::npos);
}

// --- names of file BLOBs ----------------------------------------------------------------------------

TEST(BlobFileNames, StayInsideTheFolder) {
  // Pairs of given name and resolved path, where an empty path means refused. Both slashes
  // separate folders and a trailing one is dropped. "C:x" is refused as a drive while "1:x" is an
  // ordinary name, because a drive is a letter. The name with a zero byte is built with its
  // length, as a plain literal would end at "a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.txt", "/db/a.txt"},
      {"sub\\b.bin", "/db/sub/b.bin"},
      {"sub/./c", "/db/sub/c"},
      {"x/", "/db/x"},
      {"../x", ""},
      {"sub/../../x", ""},
      {"..\\x", ""},
      {"/etc/passwd", ""},
      {"\\etc\\passwd", ""},
      {"C:\\x", ""},
      {"C:x", ""},
      {"1:x", "/db/1:x"},
      {"", ""},
      {".", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& [name, path] : cases) {
    std::string got;
    EXPECT_EQ(qrResolveBlobFileName("/db/", name, got), !path.empty()) << name;
    // The output is compared just for accepted names; what a refused call leaves in it is not
    // specified here.
    if (!path.empty()) {
      EXPECT_EQ(got, path) << name;
    }
  }
}

}  // namespace
