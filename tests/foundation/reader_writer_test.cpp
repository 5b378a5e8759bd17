/*
 * Checks the tagged binary format from both sides: the writer's output is compared byte for byte,
 * and the reader is fed writer output as well as hand-made bytes. Written collects what a writer
 * emits, ReaderOver runs a reader over a byte vector, and ReadError turns a refused read into its
 * message so that tables of cases can compare it. Most values are a tag byte followed by a
 * payload, with multi-byte numbers low byte first. Malformed input must end in one of two
 * messages: one for a wrong tag or value, the other for a stream that ends too early. The tests on
 * huge lengths and deep nesting also bound the memory used while refusing.
 */
#include "foundation/reader_writer.h"
#include "foundation/memory_stream.h"
#include "tests/foundation/alloc_counter.h"
#include <cmath>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;

namespace {

using Bytes = std::vector<uint8_t>;

// Runs fill on a writer over a fresh memory stream and answers the bytes.
template <class F>
Bytes Written(F fill) {
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  {
    // The writer buffers its output, so it has to be destroyed at the end of this inner scope,
    // which flushes it, before the stream's memory is read.
    qrOwned<TqrWriter> w(create<TqrWriter>(s.get()));
    fill(*w);
  }
  auto* p = static_cast<const uint8_t*>(s->Memory());
  // The bytes are copied out because the stream, and its memory with it, goes away on return.
  return Bytes(p, p + s->GetSize());
}

// A reader over a copy of the bytes.
struct ReaderOver {
  explicit ReaderOver(Bytes b) : bytes(std::move(b)) {
    stream.reset(create<TqrStaticMemoryStream>(bytes.data(), static_cast<int64_t>(bytes.size())));
    reader.reset(create<TqrReader>(stream.get()));
  }
  TqrReader* operator->() { return reader.get(); }
  // The order of these members matters. They are destroyed in reverse, so the reader goes first
  // and can still reposition the stream, and the stream goes before the bytes it points into.
  Bytes bytes;
  qrOwned<TqrStaticMemoryStream> stream;
  qrOwned<TqrReader> reader;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies the value as it lies in memory, which on a little-endian host puts the low byte first: 5
// becomes 5, 0, 0, 0 and -1 becomes four bytes of 0xFF.
Bytes Le32(int32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// Only EReadError is turned into text; another exception type passes through and fails the test.
// The fixed text for success cannot be mistaken for either expected message.
template <class F>
std::string ReadError(F f) {
  try {
    f();
  } catch (const EReadError& e) {
    return e.Message();
  }
  return "(no error)";
}

}  // namespace

// Tags 2, 3, 4 and 19 carry 1, 2, 4 and 8 bytes, and the signed range decides: 127 fits one byte,
// while 128 and 200 need two. 70000 is 0x11170, so it is written as 70 11 01 00 after tag 4.
TEST(Writer, IntegersTakeTheSmallestTag) {
  struct Case {
    int64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {2, 0}},
      {127, {2, 127}},
      {-1, {2, 255}},
      {-128, {2, 0x80}},
      {128, {3, 0x80, 0}},
      {200, {3, 200, 0}},
      {-129, {3, 0x7F, 0xFF}},
      {32767, {3, 0xFF, 0x7F}},
      {-32768, {3, 0x00, 0x80}},
      {32768, {4, 0, 0x80, 0, 0}},
      {70000, {4, 0x70, 0x11, 0x01, 0x00}},
      {-32769, {4, 0xFF, 0x7F, 0xFF, 0xFF}},
      {INT32_MAX, {4, 0xFF, 0xFF, 0xFF, 0x7F}},
      {INT32_MIN, {4, 0, 0, 0, 0x80}},
      {int64_t{1} << 32, {19, 0, 0, 0, 0, 1, 0, 0, 0}},
      {int64_t{INT32_MAX} + 1, {19, 0, 0, 0, 0x80, 0, 0, 0, 0}},
      {int64_t{INT32_MIN} - 1, {19, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Written([&](TqrWriter& w) { w.WriteInteger(c.value); }), c.bytes) << c.value;
    ReaderOver r(c.bytes);
    EXPECT_EQ(r->ReadInt64(), c.value);
    // Values within 32 bits also go through the 32-bit overload, which must choose the same tag
    // and not a fixed four-byte form.
    if (c.value >= INT32_MIN && c.value <= INT32_MAX) {
      EXPECT_EQ(Written([&](TqrWriter& w) { w.WriteInteger(static_cast<int32_t>(c.value)); }), c.bytes);
      ReaderOver r32(c.bytes);
      EXPECT_EQ(r32->ReadInteger(), c.value);
    }
  }
}

TEST(Writer, ByteStringsAtThe255Boundary) {
  for (size_t n : {0u, 1u, 255u, 256u, 70000u}) {
    std::string text(n, 'x');
    // The cast wraps at 256, so the longer strings hold every byte value, zero included; a
    // conversion or a stop at a terminator would show up.
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>(i);  // any bytes, unconverted
    Bytes b = Written([&](TqrWriter& w) { w.WriteString(text); });
    if (n <= 255) {
      // The short form adds a tag and one length byte, so 255 characters take 257 bytes. At 256
      // the length no longer fits one byte, and a four-byte length makes it 261.
      ASSERT_EQ(b.size(), n + 2);
      EXPECT_EQ(b[0], vaString);
      EXPECT_EQ(b[1], n);
    } else {
      ASSERT_EQ(b.size(), n + 5);
      EXPECT_EQ(b[0], vaLString);
      EXPECT_EQ(Bytes(b.begin() + 1, b.begin() + 5), Le32(static_cast<int32_t>(n)));
    }
    ReaderOver r(b);
    EXPECT_EQ(r->ReadString(), text) << n;
  }
}

// The length counts UTF-16 units, not bytes: "ab" is stored as 2 followed by four bytes.
TEST(Writer, WideStringsAreAlwaysTag18) {
  EXPECT_EQ(Written([](TqrWriter& w) { w.WriteWideString(u"ab"); }), (Bytes{18, 2, 0, 0, 0, 'a', 0, 'b', 0}));
  EXPECT_EQ(Written([](TqrWriter& w) { w.WriteWideString(u""); }), (Bytes{18, 0, 0, 0, 0}));
  std::u16string w = u"\u00e9\u20ac";
  // The zero unit is appended separately because building the string from one literal would stop
  // at it.
  w += u'\0';
  w += u"\U0001F600";
  Bytes b = Written([&](TqrWriter& wr) { wr.WriteWideString(w); });
  // There are five units for four characters, since U+1F600 takes the surrogate pair D83D DE00,
  // stored as 3D D8 00 DE.
  EXPECT_EQ(b, Concat({{18}, Le32(5), {0xE9, 0, 0xAC, 0x20, 0, 0, 0x3D, 0xD8, 0x00, 0xDE}}));
  ReaderOver r(b);
  EXPECT_EQ(r->ReadWideString(), w);
}

TEST(Writer, TextFormIsRawFor7BitAndUtf8Otherwise) {
  EXPECT_EQ(Written([](TqrWriter& w) { w.WriteUTF8Text("ab"); }), (Bytes{6, 2, 'a', 'b'}));
  EXPECT_EQ(Written([](TqrWriter& w) { w.WriteUTF8Text(""); }), (Bytes{6, 0}));
  // 0xE9 and 0x80 in code page 1252 are U+00E9 and U+20AC.
  const std::string ansi = "a\xE9\x80";
  Bytes b = Written([&](TqrWriter& w) { w.WriteUTF8Text(ansi); });
  // The length is that of the UTF-8 form: 1 byte for the letter, 2 for U+00E9 and 3 for U+20AC
  // give 6, although the source has 3 bytes.
  EXPECT_EQ(b, Concat({{20}, Le32(6), {'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC}}));
  ReaderOver r(b);
  EXPECT_EQ(r->ReadString(), ansi);
  std::string longText(300, 'x');
  Bytes l = Written([&](TqrWriter& w) { w.WriteUTF8Text(longText); });
  // Text of 7-bit characters stays raw but is still subject to the 255 limit, so 300 characters
  // take the long string tag.
  EXPECT_EQ(l[0], 12);
}

TEST(Writer, IdentifiersBooleansListsAndFloats) {
  // The reserved words are recognised in either case and shrink to a single tag without a name:
  // false to 8, TRUE to 9, null to 0 and NIL to 13. WriteBoolean gives the same 9 and 8.
  EXPECT_EQ(Written([](TqrWriter& w) {
              w.WriteIdent("TqrEngine");
              w.WriteIdent("false");
              w.WriteIdent("TRUE");
              w.WriteIdent("null");
              w.WriteIdent("NIL");
              w.WriteBoolean(true);
              w.WriteBoolean(false);
            }),
            (Bytes{7, 9, 'T', 'q', 'r', 'E', 'n', 'g', 'i', 'n', 'e', 8, 9, 0, 13, 9, 8}));
  EXPECT_EQ(Written([](TqrWriter& w) { w.WriteStrings({"a", ""}); }), (Bytes{1, 6, 1, 'a', 6, 0, 0}));
  // This is the 80-bit extended form: eight mantissa bytes with an explicit leading 1 bit (0x80 on
  // top), then the exponent 0x3FFF, which stands for 2 to the power 0.
  EXPECT_EQ(Written([](TqrWriter& w) { w.WriteFloat(1.0); }), (Bytes{5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}));
  EXPECT_EQ(Written([](TqrWriter& w) { w.WriteDouble(1.5); }), (Bytes{21, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
  // Currency is stored as the raw 64-bit integer it is given: 12345 is 0x3039.
  EXPECT_EQ(Written([](TqrWriter& w) { w.WriteCurrency(12345); }), (Bytes{16, 0x39, 0x30, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Written([](TqrWriter& w) { w.WriteSingle(1.0f); }), (Bytes{15, 0, 0, 0x80, 0x3F}));
  // An identifier has a one-byte length and no long form, so 256 characters are refused instead of
  // being cut.
  EXPECT_THROW(Written([](TqrWriter& w) { w.WriteIdent(std::string(256, 'a')); }), EWriteError);
}

TEST(Reader, ReadsEveryKindBack) {
  std::vector<std::string> strings;
  Bytes b = Written([](TqrWriter& w) {
    w.WriteListBegin();
    w.WriteIdent("TqrEngine");
    w.WriteIdent("nil");
    w.WriteBoolean(true);
    w.WriteFloat(-2.5);
    w.WriteDouble(1e300);
    w.WriteDate(45000.25);
    w.WriteCurrency(-5);
    w.WriteSingle(0.5f);
    w.WriteBinary("\x01\x02", 2);
    w.WriteStrings({"x", "yz"});
    w.WriteListEnd();
  });
  ReaderOver r(b);
  // The reads below must follow the order of the writes above, since each one starts where the
  // previous one stopped.
  r->ReadListBegin();
  EXPECT_FALSE(r->EndOfList());
  EXPECT_EQ(r->NextValue(), vaIdent);
  EXPECT_EQ(r->ReadIdent(), "TqrEngine");
  // Written as a bare tag, this identifier gets its spelling back from the reader.
  EXPECT_EQ(r->ReadIdent(), "nil");
  EXPECT_TRUE(r->ReadBoolean());
  EXPECT_EQ(r->ReadFloat(), -2.5);
  EXPECT_EQ(r->ReadDouble(), 1e300);
  EXPECT_EQ(r->ReadDate(), 45000.25);
  EXPECT_EQ(r->ReadCurrency(), -5);
  EXPECT_EQ(r->ReadSingle(), 0.5f);
  EXPECT_EQ(r->ReadBinary(), std::string("\x01\x02", 2));
  r->ReadStrings(strings);
  EXPECT_EQ(strings, (std::vector<std::string>{"x", "yz"}));
  // EndOfList only peeks at the end tag; ReadListEnd is still needed to consume it, or one byte
  // would be left over.
  EXPECT_TRUE(r->EndOfList());
  r->ReadListEnd();
  EXPECT_EQ(r->BytesLeft(), 0);
}

TEST(Reader, StringConversionsBetweenTags) {
  // U+00E9 is E9 in the ANSI code page and C3 A9 in UTF-8.
  Bytes utf8 = {20, 2, 0, 0, 0, 0xC3, 0xA9};
  Bytes wide = {18, 1, 0, 0, 0, 0xE9, 0};
  Bytes ansi = {6, 1, 0xE9};
  Bytes ansiLong = {12, 1, 0, 0, 0, 0xE9};
  for (const Bytes& b : {utf8, wide, ansi, ansiLong}) {
    // Each read gets a reader of its own because the first would consume the only value. All four
    // encodings must give the same character, whichever string type is asked for.
    EXPECT_EQ(ReaderOver(b)->ReadString(), "\xE9") << int(b[0]);
    EXPECT_EQ(ReaderOver(b)->ReadWideString(), u"\u00e9") << int(b[0]);
  }
  // A character outside the ANSI code page.
  EXPECT_EQ(ReaderOver({18, 1, 0, 0, 0, 0x3A, 0x04})->ReadString(), "?");
}

TEST(Reader, IdentifierTagsAndPeeks) {
  ReaderOver r({0, 8, 9, 13, 7, 1, 'A', 1});
  // Tag 0 serves both as the end of a list and as Null, so the byte that answers true here is read
  // as an identifier two lines further on.
  EXPECT_TRUE(r->EndOfList());
  EXPECT_EQ(r->NextValue(), vaNull) << "peeking consumes nothing";
  EXPECT_EQ(r->ReadIdent(), "Null");
  EXPECT_EQ(r->ReadIdent(), "False");
  EXPECT_EQ(r->ReadIdent(), "True");
  EXPECT_EQ(r->ReadIdent(), "nil");
  EXPECT_EQ(r->ReadIdent(), "A");
  EXPECT_FALSE(r->ReadBoolean()) << "any tag but 9 reads as False";
}

TEST(Reader, WrongTagsAndShortStreams) {
  // A 64-bit tag is refused as an integer even when its value, 0, would fit. The currency case
  // holds 2 to the power 62, which is a valid 64-bit integer but too large for currency.
  struct Case {
    const char* what;
    Bytes bytes;
    std::function<void(TqrReader&)> read;
    std::string error;
  } cases[] = {
      {"int64 tag as integer", {19, 0, 0, 0, 0, 0, 0, 0, 0}, [](TqrReader& r) { r.ReadInteger(); },
       "Invalid property value"},
      {"string as integer", {6, 0}, [](TqrReader& r) { r.ReadInteger(); }, "Invalid property value"},
      {"integer as string", {2, 0}, [](TqrReader& r) { r.ReadString(); }, "Invalid property value"},
      {"binary as wide string", {10, 0, 0, 0, 0}, [](TqrReader& r) { r.ReadWideString(); },
       "Invalid property value"},
      {"string as identifier", {6, 0}, [](TqrReader& r) { r.ReadIdent(); }, "Invalid property value"},
      {"list end missing", {2, 0}, [](TqrReader& r) { r.ReadListEnd(); }, "Invalid property value"},
      {"unknown tag skipped", {22}, [](TqrReader& r) { r.SkipValue(); }, "Invalid property value"},
      {"empty stream", {}, [](TqrReader& r) { r.ReadValue(); }, "Stream read error"},
      {"truncated integer", {4, 1, 2}, [](TqrReader& r) { r.ReadInteger(); }, "Stream read error"},
      {"truncated short string", {6, 5, 'a'}, [](TqrReader& r) { r.ReadString(); }, "Stream read error"},
      {"peek at the end", {}, [](TqrReader& r) { r.EndOfList(); }, "Stream read error"},
      {"currency out of range", {19, 0, 0, 0, 0, 0, 0, 0, 0x40}, [](TqrReader& r) { r.ReadCurrency(); },
       "Invalid property value"},
  };
  for (auto& c : cases) {
    ReaderOver r(c.bytes);
    EXPECT_EQ(ReadError([&] { c.read(*r.reader); }), c.error) << c.what;
  }
}

TEST(Reader, HugeLengthsAreRefusedBeforeAllocating) {
  // 16-byte streams claiming far more than they hold.
  Bytes filler(11, 'x');
  // Each length is meant to break a careless check. 0x40000000 wide units are 2 to the power 31
  // bytes, and 0x7FFFFFFF units doubled are 0xFFFFFFFE, which is -2 in signed 32 bits. Negative
  // lengths count as invalid values and not as short streams.
  struct Case {
    const char* what;
    Bytes bytes;
    std::function<void(TqrReader&)> read;
    std::string error;
  } cases[] = {
      {"long string", Concat({{12}, Le32(0x7FFFFFF0), filler}), [](TqrReader& r) { r.ReadString(); },
       "Stream read error"},
      {"UTF-8 string", Concat({{20}, Le32(0x7FFFFFF0), filler}), [](TqrReader& r) { r.ReadWideString(); },
       "Stream read error"},
      {"wide string", Concat({{18}, Le32(0x40000000), filler}), [](TqrReader& r) { r.ReadWideString(); },
       "Stream read error"},
      {"wide string as bytes", Concat({{18}, Le32(0x7FFFFFFF), filler}), [](TqrReader& r) { r.ReadString(); },
       "Stream read error"},
      {"binary", Concat({{10}, Le32(0x7FFFFFF0), filler}), [](TqrReader& r) { r.ReadBinary(); },
       "Stream read error"},
      {"skipped long string", Concat({{12}, Le32(0x7FFFFFF0), filler}), [](TqrReader& r) { r.SkipValue(); },
       "Stream read error"},
      {"negative length", Concat({{12}, Le32(-1), filler}), [](TqrReader& r) { r.ReadString(); },
       "Invalid property value"},
      {"negative wide count", Concat({{18}, Le32(INT32_MIN), filler}), [](TqrReader& r) { r.SkipValue(); },
       "Invalid property value"},
      {"raw bytes", filler, [](TqrReader& r) { char c[16]; r.Read(c, 16); }, "Stream read error"},
  };
  for (auto& c : cases) {
    ReaderOver r(c.bytes);
    // Created after the reader, so that only memory taken by the read itself is measured.
    qrtest::AllocationMeter meter;
    EXPECT_EQ(ReadError([&] { c.read(*r.reader); }), c.error) << c.what;
    // The limit of 1 MiB leaves room for ordinary small allocations but lies far below the lengths
    // claimed.
    EXPECT_LT(meter.Bytes(), 1u << 20) << c.what;
  }
}

TEST(Reader, DeepNestingIsRefused) {
  for (TValueType opener : {vaCollection, vaList}) {
    Bytes b;
    // Nothing closes these levels. Without a nesting limit the skip would run into the end and
    // report a stream error, so the message expected below shows that the limit stopped it.
    for (int i = 0; i < 10000; ++i) {
      if (opener == vaCollection) {
        // collection, item list, property "p" whose value is the next collection
        b.insert(b.end(), {vaCollection, vaList, 1, 'p'});
      } else {
        b.push_back(vaList);
      }
    }
    ReaderOver r(b);
    qrtest::AllocationMeter meter;
    EXPECT_EQ(ReadError([&] { r->SkipValue(); }), "Invalid property value") << int(opener);
    EXPECT_LT(meter.Bytes(), 1u << 20);
  }
  // Nesting within the limit is skipped whole.
  Bytes ok;
  // One level is left for the integer placed inside the innermost list, which brings the depth up
  // to the limit.
  for (int i = 0; i < qrMaxValueNesting - 1; ++i) ok.push_back(vaList);
  ok.push_back(vaInt8);
  ok.push_back(5);
  for (int i = 0; i < qrMaxValueNesting - 1; ++i) ok.push_back(vaNull);
  // A marker after the last closing tag: reading it as true shows that the skip ended exactly
  // there.
  ok.push_back(vaTrue);
  ReaderOver r(ok);
  r->SkipValue();
  EXPECT_TRUE(r->ReadBoolean());
}

TEST(Reader, SkipsEveryTag) {
  // A set ends at an empty name. The collection holds an item with the index 3 and the property p,
  // then an item without properties, and the last 0 closes it. Each of the five values goes in one
  // skip, leaving the nil tag.
  Bytes b = Concat({
      {vaSet, 1, 'a', 2, 'b', 'c', 0},
      {vaCollection, vaInt8, 3, vaList, 1, 'p', vaString, 1, 'v', 0, vaList, 0, 0},
      {vaDouble, 0, 0, 0, 0, 0, 0, 0, 0},
      {vaExtended, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {vaUTF8String},
      Le32(1),
      {'x', vaNil},
  });
  ReaderOver r(b);
  for (int i = 0; i < 5; ++i) r->SkipValue();
  EXPECT_EQ(r->ReadIdent(), "nil");
  EXPECT_EQ(r->BytesLeft(), 0);
}

TEST(Reader, FreeingGivesUnreadBytesBackToTheStream) {
  Bytes b = Written([](TqrWriter& w) {
    w.WriteInteger(1);
    w.WriteString(std::string(5000, 'q'));
    w.WriteInteger(2);
  });
  qrOwned<TqrStaticMemoryStream> s(create<TqrStaticMemoryStream>(b.data(), static_cast<int64_t>(b.size())));
  {
    qrOwned<TqrReader> r(create<TqrReader>(s.get()));
    EXPECT_EQ(r->ReadInteger(), 1);
    EXPECT_EQ(r->Position(), 2);
  }
  // The reader may have fetched more than the two bytes it handed out, so on release it must move
  // the stream back to its own position; the next reader depends on that.
  EXPECT_EQ(s->GetPosition(), 2);
  qrOwned<TqrReader> r(create<TqrReader>(s.get()));
  EXPECT_EQ(r->ReadString().size(), 5000u);
  EXPECT_EQ(r->ReadInteger(), 2);
  // Going back must also drop what is buffered, or the next read would continue from the old
  // place.
  r->SetPosition(0);
  EXPECT_EQ(r->ReadInteger(), 1);
}

TEST(Writer, PositionCountsBufferedBytes) {
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  qrOwned<TqrWriter> w(create<TqrWriter>(s.get()));
  w->WriteInteger(1);
  // Tag and value make two bytes. They count at once although the stream is still empty, so the
  // position is the stream's plus what waits in the buffer.
  EXPECT_EQ(w->Position(), 2);
  EXPECT_EQ(s->GetSize(), 0) << "still in the buffer";
  w->FlushBuffer();
  EXPECT_EQ(s->GetSize(), 2);
  std::string big(10000, 'z');
  w->Write(big.data(), 10000);
  EXPECT_EQ(w->Position(), 10002);
}

TEST(Reader, DescribesValues) {
  // A list is described tag by tag, so its start and its end give separate entries, while a set or
  // a binary value is consumed whole and gives one.
  Bytes b = Concat({{3, 200, 0, 1, 0, 6, 2, 'h', 'i', vaSet, 1, 'a', 0, vaBinary}, Le32(1), {0xAB}});
  ReaderOver r(b);
  std::vector<std::string> out;
  while (r->BytesLeft() > 0) out.push_back(qrDescribeNextValue(*r.reader));
  EXPECT_EQ(out, (std::vector<std::string>{"tag=3 200", "tag=1 (list)", "tag=0 (end)", "tag=6 hi", "tag=11 [a]",
                                           "tag=10 1 bytes: AB"}));
}
