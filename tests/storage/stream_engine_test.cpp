// Named streams, the auto-increment counter and the server's table
// dictionary, against a file in the simulated file system.
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "storage/qrseEncryptionEngineBlowfishRC4.h"
#include "storage/qrseHeaderAccess.h"
#include "storage/tables/qrsdServerDataDict.h"
#include "storage/tables/qrseAutoIncEngine.h"
#include "storage/tables/qrseStreamEngine.h"
#include "tests/storage/table_engine_support.h"
#include "tests/support/engine_errors.h"
#include <gtest/gtest.h>

namespace qr {
namespace {

using test::CatchEngineError;
using test::ErrorOf;
using FT = TqrFieldType;

// Makes n bytes that depend on position and seed: byte i is seed + 7 * i, cut to 8 bits, so seed 1
// gives 1, 8, 15. Since 7 is odd, the pattern repeats after 256 bytes and no sooner, which shows
// up swapped or shifted pieces. The same arguments give the same bytes, so a test can rebuild the
// expected content.
qrOwned<TqrMemoryStream> Content(size_t n, uint8_t seed = 1) {
  qrOwned<TqrMemoryStream> s(qr::create<TqrMemoryStream>());
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<uint8_t>(seed + i * 7);
    s->WriteBuffer(&b, 1);
  }
  return s;
}

// The length is passed along, so zero bytes inside the content do not end the string.
std::string Text(TqrMemoryStream& s) {
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.GetSize()));
}

// Fixture with one table file, its block access and a dictionary of one Int32 field. The stream
// engine is left empty because a test must first choose between a new table and an open one: call
// MakeStreams before using streams, Simple, MapField, Read or Names.
struct TableEngines : ::testing::Test, test::TableWorld {
  TableEngines() {
    file = NewTableFile("t.dat");
    access.reset(qr::create<TqrBlockAccess>(file, 0, "t", nullptr));
    dict.reset(qrNewItem<TqrServerDataDict>());
    dict->GetFieldsDescriptor()->AddField("A", "", FT::qrtInt32, 0, 0, false);
  }
  // The stream engine of a new table (inside t), or of an open one.
  void MakeStreams(TqrBaseTransaction* t) {
    // The old engine goes before the new one is built. With the assignment alone, both would exist
    // for a moment over the same block access.
    streams.reset();
    streams = TqrBaseStreamEngine::CreateEngine(t ? dict->GetStreamDescriptor() : nullptr, access.get(), t);
  }
  // The stream engine was built on access.get(), so it goes first and the block access last, while
  // the TableWorld base still stands.
  ~TableEngines() override {
    streams.reset();
    dict.reset();
    access.reset();
  }
  // The cast is unchecked: it holds as long as the dictionary's stream descriptor, or the opened
  // file, selects the simple engine.
  TqrSimpleStreamEngine& Simple() { return static_cast<TqrSimpleStreamEngine&>(*streams); }
  // Reads the block number of the name map straight from the header image, 4 bytes into the stream
  // engine's section; 0 means that there is no map. The header handle is a temporary that lasts to
  // the end of the statement, so the image is still there when the number is read.
  uint32_t MapField(TqrBaseTransaction* t) {
    return qrGetLE32(access->OpenHeader(t, false)->HeaderImage + Simple().SectionOffset() + 4);
  }
  std::string Read(TqrBaseTransaction* t, std::string_view name) {
    qrOwned<TqrMemoryStream> s(qr::create<TqrMemoryStream>());
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // After a failure the text read so far is still returned.
    EXPECT_EQ(streams->ReadStreamByName(t, name, *s), 0) << name;
    return Text(*s);
  }
  std::vector<std::string> Names(TqrBaseTransaction* t) {
    std::vector<std::string> names;
    EXPECT_EQ(streams->GetStreamNames(t, names), 0);
    return names;
  }

  // A plain pointer that this fixture does not delete; the block access uses it, so the file must
  // outlive access.
  TqrBaseFile* file;
  qrOwned<TqrBlockAccess> access;
  qrOwned<TqrServerDataDict> dict;
  qrOwned<TqrBaseStreamEngine> streams;
};

// --- streams ------------------------------------------------------------------------------------

TEST_F(TableEngines, StreamsTakeOneBlockPerUsableSizeLess32) {
  auto t = Begin();
  MakeStreams(t.get());
  // A stream block spends 32 bytes on its own header and the rest on content.
  const uint32_t data = file->UsableBlockSize - 32;
  struct Case {
    const char* name;
    size_t bytes;
    size_t blocks;
  };
  // The block count is the size divided by data, rounded up, but at least one: an empty stream
  // still owns a block. With a usable size of 4092, data is 4060, so 4061 bytes take two blocks
  // and 8121 take three.
  const Case cases[] = {{"empty", 0, 1}, {"one", data, 1}, {"two", data + 1, 2}, {"three", 2 * data + 1, 3}};
  for (const Case& c : cases) {
    auto s = Content(c.bytes, uint8_t(c.bytes));
    uint32_t first = 0;
    // For a new stream, first goes in as 0 and comes back as the number of the chain's first
    // block.
    Simple().WriteStream(t.get(), first, *s, true, qrStreamKindUser);
    EXPECT_EQ(Simple().ChainBlocks(t.get(), first).size(), c.blocks) << c.name;
    qrOwned<TqrMemoryStream> back(qr::create<TqrMemoryStream>());
    streams->ReadStream(t.get(), first, *back);
    EXPECT_EQ(Text(*back), Text(*s)) << c.name;
  }
  // By name: the file grows by the stream's blocks (the map is rewritten in
  // place).
  auto tiny = Content(1);
  // Written before measuring, because the first named stream also creates the map. Without it, the
  // growth counted for "exact" would include the map's block.
  ASSERT_EQ(streams->WriteStreamByName(t.get(), "tiny", *tiny), 0);
  const uint32_t before = file->TransactionBlockCount;
  auto exact = Content(data);
  ASSERT_EQ(streams->WriteStreamByName(t.get(), "exact", *exact), 0);
  const uint32_t afterExact = file->TransactionBlockCount;
  auto more = Content(data + 1);
  ASSERT_EQ(streams->WriteStreamByName(t.get(), "more", *more), 0);
  EXPECT_EQ(afterExact - before, 1u);
  EXPECT_EQ(file->TransactionBlockCount - afterExact, 2u);
  EXPECT_EQ(Read(t.get(), "more"), Text(*more));
}

TEST_F(TableEngines, ShorterRewriteKeepsTheFirstBlockAndFreesTheRest) {
  auto t = Begin();
  MakeStreams(t.get());
  const uint32_t data = file->UsableBlockSize - 32;
  uint32_t first = 0;
  auto longer = Content(3 * data);
  Simple().WriteStream(t.get(), first, *longer, true, qrStreamKindUser);
  const std::vector<uint32_t> chain = Simple().ChainBlocks(t.get(), first);
  ASSERT_EQ(chain.size(), 3u);
  uint32_t again = first;
  auto shorter = Content(10, 9);
  // The flag is false here because the stream exists already; again carries its first block in.
  Simple().WriteStream(t.get(), again, *shorter, false, qrStreamKindUser);
  // The first block must stay the same, since that number is how others, such as the name map,
  // find the stream.
  EXPECT_EQ(again, first);
  EXPECT_EQ(Simple().ChainBlocks(t.get(), first), std::vector<uint32_t>{first});
  // The two freed blocks take the next stream of two blocks: the file does
  // not grow.
  const uint32_t size = file->TransactionBlockCount;
  uint32_t other = 0;
  auto two = Content(data + 1);
  Simple().WriteStream(t.get(), other, *two, true, qrStreamKindUser);
  EXPECT_EQ(file->TransactionBlockCount, size);
  qrOwned<TqrMemoryStream> back(qr::create<TqrMemoryStream>());
  streams->ReadStream(t.get(), first, *back);
  EXPECT_EQ(Text(*back), Text(*shorter));
  // The tail after the end is zero, whatever the longer content left there.
  PinnedBlock block = access->GetBlock(t.get(), first, 0, false);
  // Content starts at byte 32 and the shorter stream has 10 bytes, so byte 42 is the first of the
  // tail. The longer content had 1 + 7 * 10 = 71 there, so a zero shows that the tail was cleared.
  EXPECT_EQ(block.Image()[32 + 10], 0);
  EXPECT_EQ(block.Image()[32 + data - 1], 0);
  // Gives the pin back before the named writes below, rather than holding it to the end of the
  // test.
  block.Release();

  // By name: the map entry keeps naming the same first block.
  auto big = Content(2 * data + 5);
  ASSERT_EQ(streams->WriteStreamByName(t.get(), "notes", *big), 0);
  const uint32_t map = MapField(t.get());
  auto small = Content(3);
  // The name is matched without regard to case, so this rewrites "notes" instead of adding a
  // second entry, and the list keeps the spelling of the first write.
  ASSERT_EQ(streams->WriteStreamByName(t.get(), "NOTES", *small), 0);
  EXPECT_EQ(MapField(t.get()), map);
  EXPECT_EQ(Read(t.get(), "notes"), Text(*small));
  EXPECT_EQ(Names(t.get()), std::vector<std::string>{"notes"});
}

TEST_F(TableEngines, DictInAnyCaseIsTheDictionaryAndNamesListItLast) {
  auto t = Begin();
  MakeStreams(t.get());
  EXPECT_TRUE(Names(t.get()).empty());
  auto d = Content(100, 3);
  ASSERT_EQ(streams->WriteStreamByName(t.get(), "dict", *d), 0);
  EXPECT_EQ(MapField(t.get()), 0u);  // never in the map
  // Written out of order on purpose: the list comes back sorted by name, not in order of writing.
  // DICT follows the sorted names and is shown in capitals although it was written as "dict".
  for (const char* name : {"b", "A", "c"}) {
    auto s = Content(5, uint8_t(name[0]));
    ASSERT_EQ(streams->WriteStreamByName(t.get(), name, *s), 0);
  }
  EXPECT_EQ(Names(t.get()), (std::vector<std::string>{"A", "b", "c", "DICT"}));
  EXPECT_EQ(Read(t.get(), "DiCt"), Text(*d));
  EXPECT_EQ(Read(t.get(), "B"), Text(*Content(5, 'b')));

  // Missing names change nothing.
  qrOwned<TqrMemoryStream> s(qr::create<TqrMemoryStream>());
  // A missing name is an ordinary answer, given as a returned code. A name that is too long raises
  // an exception instead, so callers have both to handle.
  EXPECT_EQ(streams->ReadStreamByName(t.get(), "zz", *s), qrErrObjectNotFound);
  EXPECT_EQ(streams->DeleteStreamByName(t.get(), "zz"), qrErrObjectNotFound);

  // Deleting every user stream frees the map; the dictionary stays.
  for (const char* name : {"a", "B", "C"}) EXPECT_EQ(streams->DeleteStreamByName(t.get(), name), 0);
  // The map goes away with its last entry: the header's field falls back to 0, as before the first
  // user stream.
  EXPECT_EQ(MapField(t.get()), 0u);
  EXPECT_EQ(Names(t.get()), std::vector<std::string>{"DICT"});
  EXPECT_EQ(streams->DeleteStreamByName(t.get(), "DICT"), 0);
  EXPECT_EQ(streams->DeleteStreamByName(t.get(), "DICT"), qrErrObjectNotFound);
  EXPECT_TRUE(Names(t.get()).empty());
}

TEST_F(TableEngines, StreamNamesTooLongForTheMapAreRefusedNotCut) {
  auto t = Begin();
  MakeStreams(t.get());
  auto s = Content(4);
  // 255 bytes is the longest name taken. One more raises the error, and the refused write leaves
  // the list and the stored content as they were.
  const std::string longest(255, 'n');
  EXPECT_EQ(streams->WriteStreamByName(t.get(), longest, *s), 0);
  EXPECT_EQ(ErrorOf([&] { (void)streams->WriteStreamByName(t.get(), longest + "x", *s); }), qrErrInvalidName);
  EXPECT_EQ(Names(t.get()), std::vector<std::string>{longest});
  EXPECT_EQ(Read(t.get(), longest), Text(*s));
}

TEST_F(TableEngines, StreamsSurviveCommitAndReopenWithoutDescriptor) {
  auto t = Begin();
  MakeStreams(t.get());
  const uint32_t data = file->UsableBlockSize - 32;
  auto a = Content(data * 2 + 17, 5);
  ASSERT_EQ(streams->WriteStreamByName(t.get(), "a", *a), 0);
  CommitAll(t);
  // Neither a descriptor nor a transaction is given, so the engine has to find its settings in the
  // file.
  MakeStreams(nullptr);
  t = Begin();
  EXPECT_EQ(Read(t.get(), "a"), Text(*a));
  // A rolled-back write leaves the committed content.
  auto b = Content(3);
  ASSERT_EQ(streams->WriteStreamByName(t.get(), "a", *b), 0);
  t->Rollback();
  // The rolled-back transaction is destroyed first; with the assignment alone, the new one would
  // begin while the old object still existed.
  t.reset();
  t = Begin();
  EXPECT_EQ(Read(t.get(), "a"), Text(*a));
}

TEST_F(TableEngines, BadStreamBlocksRaiseTheirCodes) {
  auto t = Begin();
  MakeStreams(t.get());
  qrOwned<TqrMemoryStream> s(qr::create<TqrMemoryStream>());
  uint32_t other = 0;
  {
    // Allocates a block under the stream engine's owner number but writes no stream into it. The
    // braces close the header, opened here for change, before the reads below.
    qrOwned<TqrBaseFileHeaderAccess> header = access->OpenHeader(t.get(), true);
    qrAllocateBlock(*header, t.get(), static_cast<int32_t>(streams->BlockOwnerID), &other);
  }
  EXPECT_EQ(ErrorOf([&] { streams->ReadStream(t.get(), other, *s); }), qrErrNotAStreamBlock);
  // The block above has a good number and wrong content; here the number itself is refused, and
  // the message must carry it.
  EqrBaseException e = CatchEngineError([&] { streams->ReadStream(t.get(), 77, *s); });
  EXPECT_EQ(e.ErrorCode, qrErrInvalidBlockNumber);
  EXPECT_NE(e.ErrorMsg.find("block 77]"), std::string::npos) << e.ErrorMsg;
}

// --- auto-increment -------------------------------------------------------------------------------

struct AutoIncs : TableEngines {
  // Start and step count in the first call alone: once the dictionary has a descriptor, later
  // calls keep its values and ignore the arguments. With a null t the engine opens the counter
  // already in the file.
  qrOwned<TqrBaseAutoIncEngine> Make(int32_t start, int32_t step, TqrBaseTransaction* t) {
    if (!dict->GetAutoIncDescriptor()) {
      auto* adv = static_cast<TqrAdvAutoIncDescriptor*>(
          dict->CreateAutoIncDescriptor(&TqrAdvAutoIncDescriptor::StaticClass()));
      adv->SetStartValue(start);
      adv->SetIncrement(step);
    }
    return TqrBaseAutoIncEngine::CreateEngine(*dict, {access.get()}, t);
  }
};

TEST_F(AutoIncs, FirstValueIsTheStartAndValuesPersist) {
  auto t = Begin();
  auto engine = Make(1, 1, t.get());
  // The counter holds the last value given out, so a new one stands one step before the start: 1 -
  // 1 = 0. NextValue adds the step and answers the sum.
  EXPECT_EQ(engine->GetValue(t.get()), 0u);
  EXPECT_EQ(engine->NextValue(t.get()), 1u);
  EXPECT_EQ(engine->NextValue(t.get()), 2u);
  CommitAll(t);
  engine = Make(1, 1, nullptr);
  t = Begin();
  // The step to 3 belongs to this transaction, so the rollback returns the counter to 2 and 3 can
  // be given out again.
  EXPECT_EQ(engine->NextValue(t.get()), 3u);
  t->Rollback();
  t.reset();
  t = Begin();
  EXPECT_EQ(engine->GetValue(t.get()), 2u);
}

TEST_F(AutoIncs, StopsAtTheEndOfTheRangeWithoutChangingTheCounter) {
  auto t = Begin();
  auto engine = Make(100, 10, t.get());
  EXPECT_EQ(engine->GetValue(t.get()), 90u);
  // 0xFFFFFFF5 + 10 is exactly 0xFFFFFFFF, the last value that fits. From 0xFFFFFFF6 the sum would
  // wrap to 0, so NextValue raises before it stores anything.
  engine->SetValue(t.get(), 0xFFFFFFF5u);
  EXPECT_EQ(engine->NextValue(t.get()), 0xFFFFFFFFu);
  engine->SetValue(t.get(), 0xFFFFFFF6u);
  EqrBaseException e = CatchEngineError([&] { engine->NextValue(t.get()); });
  EXPECT_EQ(e.ErrorCode, qrErrMaximumValidity);
  EXPECT_NE(e.ErrorMsg.find("Maximum AutoInc value has been reached"), std::string::npos) << e.ErrorMsg;
  EXPECT_EQ(engine->GetValue(t.get()), 0xFFFFFFF6u);
}

TEST_F(AutoIncs, StepsAndStartsThatWouldRepeatValuesAreRefusedByValidation) {
  struct Case {
    int32_t start, step, code;
  };
  // The step must be above zero, and start less step, the counter's first content, must not fall
  // below zero: 9 - 10 is refused and 10 - 10 is allowed. A start of -5 passes because as an
  // unsigned 32-bit number it is 4294967291, far above its step of 2.
  const Case cases[] = {{1, 0, qrErrInvalidDescriptor},  {5, -1, qrErrInvalidDescriptor},
                        {0, 1, qrErrInvalidDescriptor},  {9, 10, qrErrInvalidDescriptor},
                        {10, 10, 0},                     {-5, 2, 0}};
  for (const Case& c : cases) {
    // Drops the previous case's descriptor, so that start and step are set on a new one.
    dict->RemoveAutoIncDescriptor();
    auto* adv = static_cast<TqrAdvAutoIncDescriptor*>(
        dict->CreateAutoIncDescriptor(&TqrAdvAutoIncDescriptor::StaticClass()));
    adv->SetStartValue(c.start);
    adv->SetIncrement(c.step);
    EXPECT_EQ(ErrorOf([&] { TqrBaseSubEngine::CheckAllFamilies(*dict); }), c.code) << c.start << "/" << c.step;
    auto t = Begin();
    // Creating the engine must refuse the same descriptors with the same code, even when nobody
    // ran the check first.
    EXPECT_EQ(ErrorOf([&] { TqrBaseAutoIncEngine::CreateEngine(*dict, {access.get()}, t.get()); }), c.code);
    // Takes back a counter that a valid case created, so the next case meets the file unchanged.
    t->Rollback();
  }
}

// --- the server's table dictionary ------------------------------------------------------------------

using ServerDicts = TableEngines;

TEST_F(ServerDicts, RoundTripsThroughDictAndTheFileDecidesTheSignature) {
  auto t = Begin();
  MakeStreams(t.get());
  // The stored dictionary says "QR!1"; the "QR!2" file decides.
  dict->SetHeaderSignature("QR!1");
  dict->SaveToTableFile(*streams, t.get());
  // Saving locks the dictionary as loading does; a later change needs MakeWritable first.
  EXPECT_TRUE(dict->GetReadOnly());
  CommitAll(t);

  MakeStreams(nullptr);
  qrOwned<TqrServerDataDict> loaded(qrNewItem<TqrServerDataDict>());
  t = Begin();
  loaded->LoadFromTableFile(*streams, t.get());
  EXPECT_TRUE(loaded->GetReadOnly());
  EXPECT_EQ(loaded->GetBaseName(), "t");
  EXPECT_EQ(loaded->GetHeaderSignature(), "QR!2");
  // The load replaced the stored signature with the file's own, so the stored one is put back
  // before the comparison. Setting it needs a writable dictionary.
  loaded->MakeWritable();
  loaded->SetHeaderSignature("QR!1");
  loaded->MakeReadOnly();
  EXPECT_TRUE(loaded->IsEqual(*dict));
  EXPECT_EQ(ErrorOf([&] { loaded->GetFieldsDescriptor()->AddField("B", "", FT::qrtInt32, 0, 0, false); }),
            qrErrDictionaryReadOnly);
  loaded->MakeWritable();
  loaded->GetFieldsDescriptor()->AddField("B", "", FT::qrtInt32, 0, 0, false);
  // Saves over the stored dictionary in the same transaction; the load below must see the new
  // field before any commit.
  loaded->SaveToTableFile(*streams, t.get());
  qrOwned<TqrServerDataDict> again(qrNewItem<TqrServerDataDict>());
  again->LoadFromTableFile(*streams, t.get());
  EXPECT_EQ(again->GetFieldsDescriptor()->Count(), 2);
  EXPECT_EQ(again->GetCurrentID(), loaded->GetCurrentID());
}

TEST_F(ServerDicts, MissingDictNamesTheFile) {
  auto t = Begin();
  MakeStreams(t.get());
  qrOwned<TqrServerDataDict> loaded(qrNewItem<TqrServerDataDict>());
  // The stream engine's "not found" answer becomes an open error here, since a table without its
  // dictionary cannot be used.
  EqrBaseException e = CatchEngineError([&] { loaded->LoadFromTableFile(*streams, t.get()); });
  EXPECT_EQ(e.ErrorCode, qrErrCannotOpenFile);
  EXPECT_NE(e.ErrorMsg.find("The data dictionary is missing (" + file->FileName + ")"), std::string::npos)
      << e.ErrorMsg;
}

TEST_F(ServerDicts, UsableBlockSizeLeavesTheFormatsAndEncryptionsShare) {
  // The argument is a code, not a byte count: 0 means 4096 and 2 means 16384. The "QR!2" format
  // keeps 4 bytes of each block for itself.
  EXPECT_EQ(dict->GetUsableBlockSize(0), 4096 - 4);
  EXPECT_EQ(dict->GetUsableBlockSize(2), 16384 - 4);
  dict->SetEncryptionEngine(TqrBlowfishRC4EncryptionEngine::kEngineName);
  // The shares add up: 4096 - 4 - 16 = 4076. Under "QR!1" the format takes nothing, which leaves
  // 4080.
  EXPECT_EQ(dict->GetUsableBlockSize(0), 4096 - 4 - 16);
  dict->SetHeaderSignature("QR!1");
  EXPECT_EQ(dict->GetUsableBlockSize(0), 4096 - 16);
  dict->SetHeaderSignature("ZZ!9");
  // An unknown signature has no format to ask for its share, so the size query and the full
  // validation fail with the same code.
  EXPECT_EQ(ErrorOf([&] { dict->GetUsableBlockSize(0); }), qrErrUnsupportedHeaderAccess);
  EXPECT_EQ(ErrorOf([&] { dict->CheckValid(false); }), qrErrUnsupportedHeaderAccess);
}

TEST_F(ServerDicts, ValidationRunsTheFamiliesChecks) {
  dict->GetRecordDescriptor()->SetRecordEngine("Paged");
  EqrBaseException e = CatchEngineError([&] { dict->CheckValid(false); });
  EXPECT_EQ(e.ErrorCode, qrErrUnsupportedEngine);
  EXPECT_NE(e.ErrorMsg.find("Unknown Record engine: \"Paged\""), std::string::npos) << e.ErrorMsg;
  // Puts back a known engine, so the check below gets past the engine name and reaches the block
  // size.
  dict->GetRecordDescriptor()->SetRecordEngine("Static");
  // A record the 4096-byte blocks cannot hold once the format takes its
  // 4 bytes raises the file's block size.
  dict->GetFieldsDescriptor()->AddField("B", "", FT::qrtByteArray, 4060 - 8, 0, false);
  ASSERT_EQ(dict->GetFieldsDescriptor()->GetRecordLength(), 4060);
  // CheckValid does more than check: instead of refusing the record, it changes the file's
  // descriptor from block size code 0 to 1.
  dict->CheckValid(false);
  EXPECT_EQ(dict->GetFilesDescriptor()->GetFile(0)->GetBlockSize(), 1);
}

}  // namespace
}  // namespace qr
