/*
 * Checks the binary stream form of a data dictionary by writing dictionaries or single items to
 * memory, often changing the bytes, and reading them back. Save and Load take the full path, in
 * which the content is checked after it is read; ReadFrame stops before that check, and ReadBody
 * feeds one item a body written by hand. The tests compare a reread dictionary with its source
 * through IsEqual and, where exactness matters, through bytes and IDs as well. After a refused
 * Load the target has to equal a new dictionary, except when it is read only and keeps its
 * content.
 */
#include "tests/dictionary/dictionary_test_support.h"
#include "tests/dictionary/hex_fixture_support.h"
#include <algorithm>
#include <functional>

using namespace qr;
using namespace qrtest;

namespace {
using FT = TqrFieldType;
using Stream = DictionaryTest;

// Gives the bare characters, without the type and length bytes that precede a string in the
// stream, so a match marks the first character of the name.
std::vector<uint8_t> TextBytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Position of the first occurrence of needle at or after from.
size_t Find(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle, size_t from = 0) {
  // The start iterator is formed without a check, so from must not exceed the size of hay. The
  // result counts from the beginning of hay, not from that start.
  auto it = std::search(hay.begin() + static_cast<ptrdiff_t>(from), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? std::string::npos : static_cast<size_t>(it - hay.begin());
}

// The new bytes may differ in number from the removed ones, so positions after at can shift: five
// bytes put in place of two make the vector three longer. The range from at to at + count must lie
// inside the vector.
void Replace(std::vector<uint8_t>& bytes, size_t at, size_t count, const std::vector<uint8_t>& with) {
  bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(at + count));
  bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at), with.begin(), with.end());
}

// Reads a frame without validating it.
void ReadFrame(TqrDataDictionary& d, std::vector<uint8_t> bytes) {
  // The stream gets the address of the by-value parameter, which outlives both the stream and the
  // reader.
  TqrStaticMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  qrOwned<TqrReader> r(create<TqrReader>(&s));
  d.ReadFromReader(*r);
}

// An item header as version 3 writes it: no strings, the ID, no constraint.
void WriteHeader(TqrWriter& w, int32_t id = 1) {
  // The order is what ReadFrom takes in before the body of the class itself, so the builders
  // passed to ReadBody call this first.
  w.WriteInteger(3);
  w.WriteListBegin();
  w.WriteListEnd();
  w.WriteInteger(id);
  w.WriteString("");
}

// Reads into an item that already exists, so the caller picks its class and no class name is
// written. The flush must come before the rewind: the writer buffers its output, and the reader
// has to start at position 0 of the complete body.
template <class Build>
void ReadBody(TqrDictionaryItem& item, Build build) {
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  qrOwned<TqrWriter> w(create<TqrWriter>(s.get()));
  build(*w);
  w->FlushBuffer();
  s->SetPosition(0);
  qrOwned<TqrReader> r(create<TqrReader>(s.get()));
  item.ReadFrom(*r);
}

// Field 0 is A and field 1 is S; the tests below rely on this order and on both fields having a
// type whose length can be checked.
DictPtr TwoFields() {
  DictPtr d = NewDictionary();
  d->GetFieldsDescriptor()->AddField("A", "", FT::qrtInt32, 0, 0, true);
  d->GetFieldsDescriptor()->AddField("S", "", FT::qrtShortString, 10, 0, false);
  return d;
}
}  // namespace

// Pins the format in both directions: a new dictionary must write exactly the fixture's bytes, and
// those bytes must read back to an equal dictionary that writes them again.
TEST_F(Stream, NewDictionaryGoldenBytes) {
  const std::vector<uint8_t> golden = ReadHexFixture("new_dictionary_20705.hex");
  ASSERT_GT(golden.size(), 100u);
  DictPtr d = NewDictionary();
  EXPECT_EQ(Save(*d), golden);

  // NextID moves the target's counter off its starting value of 10. Finding 10 after the read then
  // shows that the counter came from the stream, which IsEqual would not reveal because it ignores
  // IDs.
  DictPtr back = NewDictionary();
  back->NextID();
  ReadFrame(*back, golden);
  EXPECT_TRUE(back->IsEqual(*d));
  EXPECT_EQ(back->GetCurrentID(), 10u);
  EXPECT_EQ(back->GetIndicesDescriptor()->GetIndex(0)->GetID(), 9u);
  EXPECT_EQ(Save(*back), golden);
}

TEST_F(Stream, AllSampleRoundTripsExactly) {
  DictPtr all = Sample("all");
  all->CheckValid(false);
  const std::vector<uint8_t> first = Save(*all);
  DictPtr back = NewDictionary();
  // The base name is an argument of the load and is not taken from the source, which gets the same
  // name only further down.
  Load(*back, first, "Sample");
  EXPECT_EQ(back->GetBaseName(), "Sample");
  EXPECT_TRUE(back->IsEqual(*all));
  EXPECT_EQ(Save(*back), first);
  EXPECT_EQ(back->GetCurrentID(), all->GetCurrentID());
  for (int32_t i = 0; i < all->GetFieldsDescriptor()->Count(); ++i)
    EXPECT_EQ(back->GetFieldsDescriptor()->GetField(i)->GetID(), all->GetFieldsDescriptor()->GetField(i)->GetID());
  // The constraint lookup by name must work after a load too, and must lead to the very index
  // object that the container holds.
  EXPECT_EQ(back->FindConstraintItem("IX_ByName"), back->GetIndicesDescriptor()->FindIndex("ByName"));
  EXPECT_EQ(back->GetNameValues(), all->GetNameValues());
  // The copy got its base name from Load, so the source is given the same one before the dumps are
  // compared.
  all->SetBaseName("Sample");
  EXPECT_EQ(qrDumpDictionary(*back), qrDumpDictionary(*all));
}

// Both ways in must refuse, the full load and the bare frame read. The other stream has two
// fields, so a count that is still 31 shows that nothing was replaced.
TEST_F(Stream, ReadOnlyDictionaryRefusesToLoad) {
  DictPtr d = Sample("all");
  d->CheckValid(false);
  d->MakeReadOnly();
  const std::vector<uint8_t> other = Save(*TwoFields());
  ExpectError<EqrDataDictionaryException>([&] { Load(*d, other); }, 15500,
                                          "QuarlDB: The data dictionary is read only [$3C8C/15500]");
  ExpectError<EqrDataDictionaryException>([&] { ReadFrame(*d, other); }, 15500);
  EXPECT_TRUE(d->GetReadOnly());
  EXPECT_EQ(d->GetFieldsDescriptor()->Count(), 31);
}

TEST_F(Stream, UnknownClassIsRefusedAndLeavesTheDefault) {
  DictPtr d = Sample("all");
  std::vector<uint8_t> bytes = Save(*d);
  size_t at = Find(bytes, TextBytes("TqrFieldDescriptor"));
  ASSERT_NE(at, std::string::npos);
  // The name has 18 characters, so offset 17 is its last letter. Changing a letter keeps the
  // stored length right, and the reader gets as far as looking up the class.
  bytes[at + 17] = 'X';
  ExpectError<EqrFieldsDescriptorException>(
      [&] { Load(*d, bytes); }, 15499,
      "QuarlDB: FieldDescriptor class is not supported: TqrFieldDescriptoX [$3C8B/15499]");
  // The target held the full sample before, so a failed load does not restore the earlier content:
  // it resets the dictionary, base name included.
  EXPECT_TRUE(d->IsEqual(*NewDictionary()));
  EXPECT_EQ(d->GetBaseName(), "");
}

TEST_F(Stream, StoredLengthsAreReadAsStoredAndThenRefused) {
  DictPtr source = TwoFields();
  // Writes the public member directly, which lets a length of 5 stand for an Int32 whose proper
  // length is 4. Save stores it as it is.
  source->GetFieldsDescriptor()->GetField(0)->fdLength = 5;
  const std::vector<uint8_t> bytes = Save(*source);

  DictPtr raw = NewDictionary();
  // The frame read accepts the wrong length, while Load below refuses the same bytes; the check is
  // therefore a step of Load after reading.
  ReadFrame(*raw, bytes);
  EXPECT_EQ(raw->GetFieldsDescriptor()->GetField(0)->fdLength, 5);

  DictPtr d = NewDictionary();
  ExpectError<EqrFieldDescriptorException>(
      [&] { Load(*d, bytes); }, 10003,
      "QuarlDB: fdLength is wrong for field 0 (A). Expected 4 found 5. [$2713/10003]");
  EXPECT_TRUE(d->IsEqual(*NewDictionary()));

  // Stored record lengths that do not fit the fields are refused as well:
  // record buffers are sized from them.
  DictPtr shortData = TwoFields();
  // The 4 is the stored data length and comes back as the found value in the message. The expected
  // 16 is worked out from the two fields.
  shortData->GetFieldsDescriptor()->SetStoredLengths(15, 4);
  ExpectError<EqrFieldsDescriptorException>([&] { Load(*d, Save(*shortData)); }, 10003,
                                            "QuarlDB: Data length is wrong. Expected 16 found 4. [$2713/10003]");
  EXPECT_TRUE(d->IsEqual(*NewDictionary()));
}

TEST_F(Stream, EveryTruncationFailsCleanly) {
  DictPtr all = Sample("all");
  const std::vector<uint8_t> bytes = Save(*all);
  DictPtr fresh = NewDictionary();
  DictPtr d = NewDictionary();
  // Tries each proper prefix, from no bytes at all to the stream without its last byte. The same
  // target serves every round, so each failure must leave it fit for the next load.
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
    bool failed = false;
    try {
      Load(*d, cut);
    } catch (const Exception&) {
      failed = true;
    }
    ASSERT_TRUE(failed) << n;
    ASSERT_TRUE(d->IsEqual(*fresh)) << n;
  }
  // After all those failures the same object must still take the complete stream.
  Load(*d, bytes);
  EXPECT_TRUE(d->IsEqual(*all));
}

TEST_F(Stream, AbsurdCountsAndLengthsAreRefused) {
  DictPtr all = Sample("all");
  const std::vector<uint8_t> bytes = Save(*all);
  const size_t fields = Find(bytes, TextBytes("TqrFieldsDescriptor"));
  // An integer of one byte is stored as 0x02 and its value, so the pattern is version 2 followed
  // by count 31 (0x1F). Adding 2 steps over the version and lands on the type byte of the count.
  const size_t fieldCount = Find(bytes, {0x02, 0x02, 0x02, 0x1F}, fields) + 2;  // version 2, 31 fields
  const size_t files = Find(bytes, TextBytes("TqrFilesDescriptor"));
  // The same step for the files section: past the version, at the two bytes of the count.
  const size_t fileCount = Find(bytes, {0x02, 0x01, 0x02, 0x02}, files) + 2;  // version 1, 2 files
  // In the replacements 0x02, 0x03 and 0x04 open integers of one, two and four bytes, low byte
  // first: 03 00 40 is 16384 and 02 FF is -1. The string case replaces the type and length bytes
  // just before the class name with a form that has a four-byte length.
  struct Case {
    const char* name;
    size_t at, count;
    std::vector<uint8_t> with;
  } cases[] = {
      {"huge field count", fieldCount, 2, {0x04, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"negative field count", fieldCount, 2, {0x02, 0xFF}},
      {"field count past the end", fieldCount, 2, {0x03, 0x00, 0x40}},
      {"huge file count", fileCount, 2, {0x04, 0x00, 0x00, 0x00, 0x40}},
      {"huge string", fields - 2, 2, {0x0C, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.at, std::string::npos);
    std::vector<uint8_t> damaged = bytes;
    Replace(damaged, c.at, c.count, c.with);
    DictPtr d = NewDictionary();
    // Two outcomes are allowed: the engine refuses the value with 15498, or the reader runs out of
    // bytes. Any other exception, such as a failed allocation, leaves the block and fails the
    // test.
    try {
      Load(*d, damaged);
      ADD_FAILURE() << "accepted";
    } catch (const EqrBaseException& e) {
      EXPECT_EQ(e.ErrorCode, 15498) << e.what();
    } catch (const EReadError& e) {
      EXPECT_EQ(std::string(e.what()), "Stream read error");
    }
    EXPECT_TRUE(d->IsEqual(*NewDictionary()));
  }
}

TEST_F(Stream, MarkersAndVersionsMustBeKnown) {
  const std::vector<uint8_t> good = Save(*TwoFields());
  // Each damage overwrites one byte in place, so the size stays the same. Offsets count from the
  // start of a found name: TqrBaseStreamDescriptor has 23 characters, so +23 is the type byte of
  // the version that follows and +24 its value. In the same way +16 is the byte right after
  // FieldsDescriptor.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    int32_t code;
  } cases[] = {
      {"frame marker", [](std::vector<uint8_t>& b) { b[8] = 'X'; }, 15498},
      {"closing marker", [](std::vector<uint8_t>& b) { b[b.size() - 1] = 'X'; }, 15498},
      {"stream version", [](std::vector<uint8_t>& b) { b[10] = 4; }, 15498},
      {"stream version 0", [](std::vector<uint8_t>& b) { b[10] = 0; }, 15498},
      {"section name", [&](std::vector<uint8_t>& b) { b[Find(b, TextBytes("BlobDescriptor"))] = 'b'; }, 15498},
      {"item version",
       [&](std::vector<uint8_t>& b) { b[Find(b, TextBytes("TqrBaseStreamDescriptor")) + 24] = 4; }, 15498},
      {"field type", [&](std::vector<uint8_t>& b) { b[Find(b, TextBytes("qrtInt32")) + 3] = 'X'; }, 15498},
      {"fields section empty",
       [&](std::vector<uint8_t>& b) { b[Find(b, TextBytes("FieldsDescriptor")) + 16] = 0x08; }, 15498},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the good stream, so the damages do not add up.
    std::vector<uint8_t> damaged = good;
    c.damage(damaged);
    DictPtr d = NewDictionary();
    ExpectError<EqrBaseException>([&] { Load(*d, damaged); }, c.code);
    EXPECT_TRUE(d->IsEqual(*NewDictionary()));
  }
}

TEST_F(Stream, StorageBodiesOfOlderVersions) {
  DictPtr d = TwoFields();
  auto* record = static_cast<TqrHeapRecordDescriptor*>(d->CreateRecordDescriptor(&TqrHeapRecordDescriptor::StaticClass()));
  ReadBody(*record, [](TqrWriter& w) {
    WriteHeader(w);
    w.WriteInteger(1);  // record version 1: no file number
    w.WriteString("Old");
    w.WriteInteger(1);  // heap record version 1
    w.WriteBoolean(false);
  });
  EXPECT_EQ(record->GetRecordEngine(), "Old");
  ASSERT_NE(record->GetHeapDescriptor(), nullptr);  // version 1 makes the default heap
  EXPECT_EQ(record->GetRecordCompressionDescriptor(), nullptr);

  // The second read goes into the same record, which now has a heap from the first. A version 3
  // body can say that there is none, so reading must drop the old one.
  ReadBody(*record, [](TqrWriter& w) {
    WriteHeader(w);
    w.WriteInteger(2);
    w.WriteString("New");
    w.WriteInteger(0);
    w.WriteInteger(3);
    w.WriteBoolean(false);
    w.WriteBoolean(false);
  });
  EXPECT_EQ(record->GetHeapDescriptor(), nullptr);
  // Reading leaves the heap empty as stored; it is CheckValid, even with false, that supplies the
  // default one.
  d->CheckValid(false);
  EXPECT_NE(record->GetHeapDescriptor(), nullptr);

  auto* autoInc = static_cast<TqrAdvAutoIncDescriptor*>(d->CreateAutoIncDescriptor(&TqrAdvAutoIncDescriptor::StaticClass()));
  ReadBody(*autoInc, [](TqrWriter& w) {
    WriteHeader(w);
    w.WriteInteger(1);
    w.WriteString("ux0pPdsccau");
    w.WriteInteger(0);
    w.WriteInteger(1);  // advanced version 1: last value and increment
    w.WriteInteger(41);
    w.WriteInteger(2);
  });
  // The old form stores the last value used, so the start value is the one after it: 41 + 2 = 43.
  EXPECT_EQ(autoInc->GetStartValue(), 43);
  EXPECT_EQ(autoInc->GetIncrement(), 2);

  auto* blob = static_cast<TqrHeapBlobDescriptor*>(d->CreateBlobDescriptor());
  ExpectError<EqrBaseHeapDescriptorException>(
      [&] {
        // Nothing follows the final 3, the version of the heap part. The error is an incompatible
        // stream and not a read error, so the version is refused before more is read.
        ReadBody(*blob, [](TqrWriter& w) {
          WriteHeader(w);
          w.WriteInteger(2);
          w.WriteString("x");
          w.WriteInteger(0);
          w.WriteInteger(3);
        });
      },
      15498, "QuarlDB: Incompatible stream [$3C8A/15498]");

  TqrLocaleDescriptor* locale = d->CreateLocaleDescriptor();
  ReadBody(*locale, [](TqrWriter& w) {
    WriteHeader(w);
    w.WriteInteger(1);
    w.WriteInteger(2048);  // stored as read, not normalised
    // Five flags in a fixed order, of which just the fourth is true; it has to come back as
    // IgnoreWidth.
    for (int i = 0; i < 5; ++i) w.WriteBoolean(i == 3);
    w.WriteInteger(850);
  });
  EXPECT_EQ(locale->GetLocale(), 2048u);
  EXPECT_TRUE(locale->GetIgnoreWidth());
  EXPECT_EQ(locale->GetOverrideCodePage(), 850);
}

TEST_F(Stream, DuplicatesModeOneNeedsPeer20400) {
  DictPtr d = TwoFields();
  // The last argument is the duplicates mode. Mode 1 cannot be told to a peer below 20400, so
  // writing for 20399 raises an error instead of storing a different mode.
  TqrIndexDescriptor* idx = d->GetIndicesDescriptor()->AddIndex("M", 0, nullptr, nullptr, "", 1);
  static_cast<TqrCompKeyDescriptor*>(idx->GetKeyDescriptor())->AddKeyField(0);
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  qrOwned<TqrWriter> w(create<TqrWriter>(s.get()));
  ExpectError<EqrIndexDescriptorException>([&] { idx->WriteTo(*w, 20399); }, 12039,
                                           "QuarlDB: Server is incompatible version. [$2F07/12039]");
  // A fresh stream and writer, so that nothing the refused attempt may have written precedes the
  // bytes compared below.
  qrOwned<TqrMemoryStream> ok(create<TqrMemoryStream>());
  qrOwned<TqrWriter> w2(create<TqrWriter>(ok.get()));
  idx->WriteTo(*w2, 20400);
  w2->FlushBuffer();
  // The common item header: version 3 (02 03), an empty string list (01 00), the ID, an empty
  // constraint name (06 00). The last pair, 02 02, opens the index's own body. The ID fits the
  // one-byte form because it is still small here, a little above 10.
  const std::vector<uint8_t> head = {0x02, 0x03, 0x01, 0x00, 0x02, static_cast<uint8_t>(idx->GetID()), 0x06, 0x00,
                                     0x02, 0x02};
  const std::vector<uint8_t> written = Bytes(*ok);
  ASSERT_GE(written.size(), head.size());
  EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 10), head);

  DictPtr back = NewDictionary();
  Load(*back, Save(*d));
  EXPECT_EQ(back->GetIndicesDescriptor()->FindIndex("M")->GetDuplicates(), 1);
}

TEST_F(Stream, AssignCopiesBodiesAndKeepsTheTargetId) {
  DictPtr a = Sample("all");
  DictPtr b = TwoFields();
  TqrLocaleDescriptor* source = a->GetOwnLocaleDescriptor();
  TqrLocaleDescriptor* target = b->CreateLocaleDescriptor();
  // The target belongs to another dictionary with its own numbering, so an item's Assign takes the
  // content and leaves the ID alone.
  const uint32_t targetId = target->GetID();
  target->Assign(*source);
  EXPECT_EQ(target->GetID(), targetId);
  EXPECT_EQ(target->GetLocale(), 0x040Cu);
  EXPECT_TRUE(target->IsEqual(*source));
  try {
    b->GetFilesDescriptor()->GetFile(0)->Assign(*source);
    ADD_FAILURE() << "assigned across classes";
  } catch (const EConvertError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot assign a TqrLocaleDescriptor to a TqrFileDescriptor");
  }

  a->SetBaseName("Orders");
  // Assigning a whole dictionary works differently from assigning an item: the IDs, the counter
  // and the base name come over too.
  b->Assign(*a);
  EXPECT_TRUE(b->IsEqual(*a));
  EXPECT_EQ(b->GetBaseName(), "Orders");
  EXPECT_EQ(b->GetCurrentID(), a->GetCurrentID());
  EXPECT_EQ(b->GetFieldsDescriptor()->GetField(3)->GetID(), a->GetFieldsDescriptor()->GetField(3)->GetID());

  // Onto itself, with its own name.
  b->Assign(*b);
  // An Assign that cleared the target before reading the source would have nothing left to copy
  // here.
  EXPECT_TRUE(b->IsEqual(*a));
  EXPECT_EQ(b->GetBaseName(), "Orders");
}

TEST_F(Stream, UninstalledTableLocaleIsNamedAsSuch) {
  // Text fields with constants ask for the locale's code page while the
  // stream is checked; the locale must be refused before that.
  DictPtr d = TwoFields();
  static_cast<TqrConstDefaultValueDescriptor*>(d->GetFieldsDescriptor()->GetField(1)->CreateDefaultValueDescriptor(
                                                   TqrConstDefaultValueDescriptor::StaticClass()))
      ->SetValue(Variant(std::string("abc")));
  d->CreateLocaleDescriptor()->SetLocale(0x040C);
  std::vector<uint8_t> bytes = Save(*d);
  // The type byte 3 marks a two-byte integer, and the low byte comes first, hence 0C 04 for
  // 0x040C.
  const size_t at = Find(bytes, {3, 0x0C, 0x04});  // the only 16-bit integer 0x040C
  ASSERT_NE(at, std::string::npos);
  // 12345 is 0x3039, stored as 39 30. The replacement is as long as the original, so the rest of
  // the stream stays in step.
  Replace(bytes, at, 3, {3, 0x39, 0x30});          // 12345, a locale nobody has
  DictPtr back = NewDictionary();
  ExpectError<EqrLocaleDescriptorException>([&] { Load(*back, bytes); }, 10043,
                                            "QuarlDB: Locale not supported/installed: 12345 [$273B/10043]");
  EXPECT_TRUE(back->IsEqual(*NewDictionary()));
}

TEST_F(Stream, NestedTablesNestOnlySoDeep) {
  // Moves t down to the table just added, so each new table lies inside the previous one and
  // levels equals the depth. The dictionary owns the whole chain, and t is only a borrowed
  // pointer.
  auto nested = [](int levels) {
    DictPtr d = TwoFields();
    TqrBaseTableDescriptor* t = d.get();
    for (int i = 0; i < levels; ++i) {
      t = t->GetTablesDescriptor()->AddTable("T");
      t->GetFieldsDescriptor()->AddField("F", "", FT::qrtInt32, 0, 0, false);
      t->CreateRecordDescriptor();
    }
    return d;
  };
  DictPtr deep = nested(64);
  DictPtr back = NewDictionary();
  Load(*back, Save(*deep));
  EXPECT_TRUE(back->IsEqual(*deep));
  ExpectError<EqrTablesDescriptorException>([&] { Load(*back, Save(*nested(65))); }, 15498);
  // The target held the 64-level tree until now. That it equals a new dictionary shows that the
  // load itself refused level 65 and reset it.
  EXPECT_TRUE(back->IsEqual(*NewDictionary()));
}

TEST_F(Stream, AnIndexTravelsAlone) {
  DictPtr a = Sample("all");
  TqrIndexDescriptor* src = a->GetIndicesDescriptor()->FindIndex("ById");
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  {
    // FlushBuffer is not called here; the buffered bytes reach the stream when the block ends and
    // destroys the writer, which must happen before the rewind and the read.
    qrOwned<TqrWriter> w(create<TqrWriter>(s.get()));
    src->WriteToWriter(*w);
  }
  s->SetPosition(0);
  qrOwned<TqrReader> r(create<TqrReader>(s.get()));
  // The stream names the class, and CreateFromReader makes the object itself. The caller owns the
  // result, which belongs to no dictionary and therefore has no parent.
  qrOwned<TqrIndexDescriptor> copy(TqrIndexDescriptor::CreateFromReader(*r));
  EXPECT_EQ(copy->GetNumber(), src->GetNumber());
  EXPECT_EQ(copy->GetName(), "ById");
  EXPECT_EQ(copy->GetFileNumber(), 1);
  EXPECT_TRUE(copy->IsEqual(*src));
  EXPECT_EQ(copy->GetParent(), nullptr);

  std::vector<uint8_t> bytes = Bytes(*s);
  // One type byte, one length byte and the three letters Tqr come first, so offset 5 is the I.
  bytes[1 + 1 + 3] = 'X';  // "TqrIndexDescriptor" -> "TqrXndexDescriptor"
  TqrStaticMemoryStream bad(bytes.data(), static_cast<int64_t>(bytes.size()));
  qrOwned<TqrReader> r2(create<TqrReader>(&bad));
  ExpectError<EqrIndexDescriptorException>([&] { TqrIndexDescriptor::CreateFromReader(*r2); }, 15499,
                                           "QuarlDB: IndexDescriptor class is not supported: TqrXndexDescriptor "
                                           "[$3C8B/15499]");
}
