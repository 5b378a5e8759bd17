// The table harness's Verify on damaged tables: every BLOB's chain or tree
// is walked (each fault naming its block) and every index entry is checked
// against its record, so damage the reading commands would meet (or, worse,
// answer wrongly from) is reported.  The damage is done to the bytes on
// disk, as a crash or a bad disk does it, or by changing records behind the
// indices' back.
#include "folder_test_support.h"
#include "foundation/little_endian.h"
#include "storage/tables/qrseBlobEngineSegmented.h"
#include "storage/tables/qrseBlobEngineSimple.h"
#include "storage/tables/table_harness.h"
#include "storage/tables/table_indices.h"
#include "tests/support/engine_errors.h"
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using FT = TqrFieldType;

constexpr uint32_t kVerifyBlockSize = 4096;

// A table of three records (A, Data) with BLOBs of 10, 9000 and 20000
// bytes, an index on A, and the BLOB engine the test names.  Every check
// runs with and without a transaction.
struct TableVerify : ::testing::Test, test::FolderWorld {
  ~TableVerify() override { table.reset(); }

  void Make(const char* blobEngine) {
    qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
    d->GetFieldsDescriptor()->AddField("A", "", FT::qrtInt32, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("Data", "", FT::qrtBlob, 0, 0, false);
    TqrIndexDescriptor* a = d->GetIndicesDescriptor()->AddIndex("BYA", 0, nullptr, nullptr, "", 0);
    static_cast<TqrCompKeyDescriptor*>(a->GetKeyDescriptor())->AddKeyField(0);
    qrUseBlobEngine(*d, blobEngine);
    table = TqrTableHarness::Create(*folder, "t.dat", std::move(d), {}, [](TqrTableHarness& h, TqrBaseTransaction* t) {
      TqrIndicesExtension::Attach(h, t);
    });
    auto t = table->StartTransaction();
    for (int32_t i = 0; i < 3; ++i) {
      const std::vector<uint8_t> bytes(i == 0 ? 10 : i == 1 ? 9000 : 20000, static_cast<uint8_t>('a' + i));
      uint64_t number = 0;
      table->Blobs()->CreateBlob(t.get(), number);
      table->Blobs()->WriteBlob(t.get(), 0, number, bytes.data(), static_cast<uint32_t>(bytes.size()));
      std::vector<uint8_t> r = Record(i + 1, number);
      refs.push_back(table->InsertRecord(t.get(), r.data()));
      blobs.push_back(number);
    }
    t->Commit();
  }
  std::vector<uint8_t> Record(int32_t a, uint64_t blob) {
    TqrFieldsDescriptor* f = table->Dictionary().GetFieldsDescriptor();
    std::vector<uint8_t> r(table->Records().GetRecordLength(), 0);
    f->InitRecord(r.data());
    f->SetFieldFromVariant(r.data(), 0, Variant(a));
    f->SetFieldNull(1, r.data(), false);
    qrPutLE64(f->GetFieldPointer(1, r.data()), blob);
    return r;
  }
  // The table reopened as a fresh process opens it.
  void Reopen() {
    table.reset();
    Restart();
    table = TqrTableHarness::Open(*folder, "t.dat");
    TqrIndicesExtension::Attach(*table, nullptr);
  }
  // The faults a transaction's Verify finds; a Verify without one (the
  // committed state, as a tool reads it) must find the same.
  std::vector<std::string> Faults() {
    auto t = table->StartTransaction();
    std::vector<std::string> faults = table->Verify(t.get());
    t->Rollback();
    EXPECT_EQ(table->Verify(nullptr), faults);
    return faults;
  }
  // Changes the bytes of the file on disk, with the table closed.
  void Poke(uint64_t offset, const std::vector<uint8_t>& bytes) {
    table.reset();
    folder.reset();
    FileOpenMode mode;
    std::unique_ptr<FileHandle> h;
    ASSERT_EQ(fs->Open("/db/t.dat", mode, &h), 0);
    ASSERT_EQ(h->WriteAt(bytes.data(), bytes.size(), offset).error, 0);
    ASSERT_EQ(h->Sync(), 0);
    ASSERT_EQ(h->Close(), 0);
    Reopen();
  }
  std::vector<uint8_t> Peek(uint64_t offset, size_t count) {
    std::optional<std::string> c = fs->DurableContents("/db/t.dat");
    EXPECT_TRUE(c && c->size() >= offset + count);
    if (!c || c->size() < offset + count) return std::vector<uint8_t>(count);
    return std::vector<uint8_t>(c->begin() + static_cast<std::ptrdiff_t>(offset),
                                c->begin() + static_cast<std::ptrdiff_t>(offset + count));
  }
  void PokeLE32(uint32_t block, uint32_t at, uint32_t value) {
    std::vector<uint8_t> b(4);
    qrPutLE32(b.data(), value);
    Poke(uint64_t{block} * kVerifyBlockSize + at, b);
  }
  void ExpectFault(const std::string& fragment) {
    const std::vector<std::string> faults = Faults();
    bool found = false;
    std::string all;
    for (const std::string& f : faults) {
      found = found || f.find(fragment) != std::string::npos;
      all += f + "\n";
    }
    EXPECT_TRUE(found) << "no fault with [" << fragment << "] among:\n" << all;
  }
  std::vector<uint32_t> Chain(uint64_t blob) {
    auto t = table->StartTransaction();
    std::vector<uint32_t> chain = static_cast<TqrSimpleBlobEngine*>(table->Blobs())->ChainBlocks(t.get(), blob);
    t->Rollback();
    return chain;
  }

  qrOwned<TqrTableHarness> table;
  std::vector<int64_t> refs;
  std::vector<uint64_t> blobs;
};

TEST_F(TableVerify, ASoundTableHasNoFaults) {
  for (const char* engine : {TqrSimpleBlobEngine::kEngineName, qrDefaultEngineName}) {
    SCOPED_TRACE(engine);
    table.reset();
    (void)fs->Remove("/db/t.dat");
    refs.clear();
    blobs.clear();
    Make(engine);
    Reopen();
    EXPECT_EQ(Faults(), std::vector<std::string>{});
  }
}

// Each case damages one chain of the simple engine on disk; the fault line
// names the block where the damage shows.
TEST_F(TableVerify, EveryChainIsWalkedToItsEnd) {
  struct Case {
    const char* what;
    std::function<std::string(TableVerify&)> damage;  // answers a fragment of the expected fault
  } cases[] = {
      {"two chain blocks swapped",
       [](TableVerify& v) {
         const std::vector<uint32_t> c = v.Chain(v.blobs[2]);
         const std::vector<uint8_t> one = v.Peek(uint64_t{c[1]} * kVerifyBlockSize, kVerifyBlockSize);
         const std::vector<uint8_t> two = v.Peek(uint64_t{c[2]} * kVerifyBlockSize, kVerifyBlockSize);
         v.Poke(uint64_t{c[1]} * kVerifyBlockSize, two);
         v.Poke(uint64_t{c[2]} * kVerifyBlockSize, one);
         return "block " + std::to_string(c[1]);
       }},
      {"a chain block zeroed",
       [](TableVerify& v) {
         const std::vector<uint32_t> c = v.Chain(v.blobs[1]);
         v.Poke(uint64_t{c[1]} * kVerifyBlockSize, std::vector<uint8_t>(kVerifyBlockSize));
         return "block " + std::to_string(c[1]);
       }},
      {"a chain that runs into another BLOB's",
       [](TableVerify& v) {
         const std::vector<uint32_t> c1 = v.Chain(v.blobs[1]), c2 = v.Chain(v.blobs[2]);
         v.PokeLE32(c1.back(), 17, c2[1]);
         return "block " + std::to_string(c2[1]) + ": also in the chain of";
       }},
      {"a chain shorter than the length",
       [](TableVerify& v) {
         const std::vector<uint32_t> c = v.Chain(v.blobs[2]);
         v.PokeLE32(c[c.size() - 2], 17, qrBlobChainEnd);
         return "block " + std::to_string(c[c.size() - 2]) + ": the chain holds";
       }},
      {"a length beyond the chain",
       [](TableVerify& v) {
         const std::vector<uint32_t> c = v.Chain(v.blobs[0]);
         v.PokeLE32(c[0], 21, 5000);
         return "the chain holds 10 bytes, the BLOB's length is 5000";
       }},
      {"a first block inside a chain",
       [](TableVerify& v) {
         const std::vector<uint32_t> c1 = v.Chain(v.blobs[1]), c0 = v.Chain(v.blobs[0]);
         v.PokeLE32(c1.back(), 17, c0[0]);
         return "block " + std::to_string(c0[0]);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table.reset();
    (void)fs->Remove("/db/t.dat");
    refs.clear();
    blobs.clear();
    Make(TqrSimpleBlobEngine::kEngineName);
    Reopen();
    ExpectFault(c.damage(*this));
  }
}

// The same for the heap trees of the segmented engine: items located through
// the heap, then changed on disk.
TEST_F(TableVerify, EveryTreeIsWalkedToItsLeaves) {
  // Where an item's bytes lie in the file.
  auto itemAt = [](TableVerify& v, uint64_t address) {
    auto* engine = static_cast<TqrSegmentedBlobEngine*>(v.table->Blobs());
    auto t = v.table->StartTransaction();
    PinnedBlock pin;
    uint16_t length = 0;
    const uint8_t* data = engine->Heap().GetItem(t.get(), false, address, length, pin);
    const uint64_t at =
        uint64_t{qrHeapItemBlock(address)} * kVerifyBlockSize + static_cast<uint64_t>(data - pin.Image());
    pin.Release();
    t->Rollback();
    return std::make_pair(at, length);
  };
  struct Case {
    const char* what;
    std::function<std::string(TableVerify&)> damage;
  } cases[] = {
      {"a root item's tag",
       [&](TableVerify& v) {
         v.Poke(itemAt(v, v.blobs[1]).first, {9});
         return "BLOB item " + std::to_string(qrHeapItemBlock(v.blobs[1]));
       }},
      {"a list entry's end offset",
       [&](TableVerify& v) {
         const auto [at, length] = itemAt(v, v.blobs[2]);
         EXPECT_EQ(v.Peek(at, 1)[0], qrBlobTagList);
         std::vector<uint8_t> end(4);
         qrPutLE32(end.data(), 7);
         v.Poke(at + 1 + 8, end);
         return "BLOB " + std::to_string(v.blobs[2]) + ": BLOB item ";
       }},
      {"a child's block zeroed",
       [&](TableVerify& v) {
         const auto [at, length] = itemAt(v, v.blobs[2]);
         const std::vector<uint8_t> entry = v.Peek(at + 1, 12);
         const uint32_t block = qrGetLE32(entry.data() + 4);
         v.Poke(uint64_t{block} * kVerifyBlockSize, std::vector<uint8_t>(kVerifyBlockSize));
         return "Block " + std::to_string(block) + " is identified as block 0";
       }},
      {"a child in another BLOB's tree",
       [&](TableVerify& v) {
         const auto [at2, length2] = itemAt(v, v.blobs[2]);
         const auto [at1, length1] = itemAt(v, v.blobs[1]);
         EXPECT_EQ(v.Peek(at1, 1)[0], qrBlobTagList);
         // BLOB 1's first entry names BLOB 2's first child, keeping its own end.
         std::vector<uint8_t> entry = v.Peek(at2 + 1, 8);
         v.Poke(at1 + 1, entry);
         return "BLOB " + std::to_string(v.blobs[1]);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table.reset();
    (void)fs->Remove("/db/t.dat");
    refs.clear();
    blobs.clear();
    Make(qrDefaultEngineName);
    Reopen();
    ExpectFault(c.damage(*this));
  }
}

// A heap management entry that promises a block more room than it has: a
// new item goes there and finds no room.  That is damage of the file (8962
// naming it), not a broken consistency check, and Verify reports it first.
TEST_F(TableVerify, AHeapEntryPromisingTooMuchRoomIsDamageOfTheFile) {
  Make(qrDefaultEngineName);
  table.reset();
  folder.reset();
  const std::optional<std::string> contents = fs->DurableContents("/db/t.dat");
  ASSERT_TRUE(contents);
  uint32_t management = 0;
  for (uint32_t b = 1; b < contents->size() / kVerifyBlockSize && !management; ++b)
    if (contents->compare(size_t{b} * kVerifyBlockSize, 4, "QRHM") == 0) management = b;
  ASSERT_NE(management, 0u);
  Restart();
  table = TqrTableHarness::Open(*folder, "t.dat");
  ASSERT_GT(qrGetLE16(Peek(uint64_t{management} * kVerifyBlockSize + 20, 2).data()), 0);
  Poke(uint64_t{management} * kVerifyBlockSize + 22 + 4, {0xFF, 0x0F});
  ExpectFault("bytes free, holds");
  auto t = table->StartTransaction();
  // The listed block looks the roomiest, so the first new item of the
  // grown BLOB goes there.
  const EqrBaseException e = test::CatchEngineError([&] {
    const std::vector<uint8_t> bytes(20000, 'z');
    table->Blobs()->WriteBlob(t.get(), 10, blobs[0], bytes.data(), static_cast<uint32_t>(bytes.size()));
  });
  t->Rollback();
  EXPECT_EQ(e.ErrorCode, qrErrCorruptFile) << e.what();
  EXPECT_NE(std::string(e.what()).find("/db/t.dat"), std::string::npos) << e.what();
}

// Records changed behind the indices' back: table-find would answer the
// wrong row (or none) from such an index.
TEST_F(TableVerify, EveryIndexEntryIsCheckedAgainstItsRecord) {
  struct Case {
    const char* what;
    std::function<void(TableVerify&, TqrBaseTransaction*)> change;
    const char* fault;
  } cases[] = {
      {"a record's key changed",
       [](TableVerify& v, TqrBaseTransaction* t) {
         std::vector<uint8_t> r = v.Record(7, v.blobs[1]);
         v.table->Records().UpdateRecord(t, r.data(), v.refs[1], nullptr);
       },
       "index BYA: the entry of RefNr"},
      {"a record gone", [](TableVerify& v, TqrBaseTransaction* t) { v.table->Records().DeleteRecord(t, v.refs[0]); },
       "names no record"},
      {"a record without its entry",
       [](TableVerify& v, TqrBaseTransaction* t) {
         std::vector<uint8_t> r = v.Record(9, v.blobs[0]);
         int64_t ref = 0;
         v.table->Records().InsertRecord(t, ref, r.data());
       },
       "has no entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table.reset();
    (void)fs->Remove("/db/t.dat");
    refs.clear();
    blobs.clear();
    Make(TqrSimpleBlobEngine::kEngineName);
    {
      auto t = table->StartTransaction();
      c.change(*this, t.get());
      t->Commit();
    }
    Reopen();
    ExpectFault(c.fault);
  }
}

}  // namespace
}  // namespace qr
