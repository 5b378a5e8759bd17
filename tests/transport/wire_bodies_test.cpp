// Every request and reply body both ways: what a sample encodes to decodes
// back to a body that encodes to the same bytes, no cut of those bytes
// decodes (save inside a tail whose length is the body's end), each message
// of the list has exactly one request body (or none), and values a field
// may not hold are refused.
#include "foundation/little_endian.h"
#include "foundation/reader_writer.h"
#include "tests/transport/wire_body_cases.h"
#include "transport/wire/bodies.h"
#include "transport/wire/qrchMessageTable.h"
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

using namespace wire;
using namespace wire_test;

// Replies are decoded whole: bytes after the last field are a broken peer.
template <class Reply>
WireBodyCase WireReply(std::string name, Reply sample, size_t tailFrom = kWireNoTail) {
  // Packs a reply into two functions, so that replies of different types can stand in one list.
  // recode decodes and encodes again, and the tests compare bytes, which spares the reply types a
  // comparison of their own. A refused decode gives false before anything is encoded.
  WireBodyCase c;
  c.name = std::move(name);
  c.tailFrom = tailFrom;
  c.encode = [sample](WireBytes& out) { return sample.Encode(out); };
  c.recode = [](const WireBytes& in, WireBytes& out) {
    Reply r;
    return r.DecodeWhole(in) && r.Encode(out);
  };
  return c;
}

// The samples sit where encodings tend to break: the top bit of 32 and 64 bits, a string of 256
// characters that one length byte cannot count, an empty string between others, an empty list. In
// the last case the tail starts at byte 5: handle 300 takes a tag and two bytes, index id 2 a tag
// and one.
std::vector<WireBodyCase> AllWireReplies() {
  std::vector<WireBodyCase> v;
  v.push_back(WireReply("value 32", Value32Reply{0x80000000}));
  v.push_back(WireReply("value 64", Value64Reply{uint64_t(1) << 63}));
  v.push_back(WireReply("byte", ByteReply{0xFF}));
  v.push_back(WireReply("duplicate", DuplicateReply{9, -1}));
  v.push_back(WireReply("string", StringReply{std::string(256, 's')}));
  v.push_back(WireReply("string list", StringListReply{{"a", "", std::string(300, 'l')}}));
  v.push_back(WireReply("empty string list", StringListReply{}));
  v.push_back(WireReply("alias list", AliasListReply{{{"Work", "/srv/work"}, {"Other", ""}}}));
  v.push_back(WireReply("open in its own context", DatabaseOpen2Reply{true, 5, 6}));
  v.push_back(WireReply("open in a given context", DatabaseOpen2Reply{false, 0, 70000}));
  // Handle and index id: the dictionary's stream is the tail.
  v.push_back(WireReply("cursor open", CursorOpenReply{300, 2, kWireDataBytes}, 3 + 2));
  return v;
}

TEST(WireBodies, EveryReplyDecodesWholeAndNoCutDecodes) {
  for (const WireBodyCase& c : AllWireReplies()) {
    SCOPED_TRACE(c.name);
    WireBytes bytes, again;
    ASSERT_TRUE(c.encode(bytes));
    ASSERT_TRUE(c.recode(bytes, again));
    EXPECT_EQ(again, bytes);
    // One byte too many must make a reply fail, except where the last field runs to the end of the
    // body: there the byte simply joins the tail.
    WireBytes longer = bytes;
    longer.push_back(0);
    EXPECT_EQ(c.recode(longer, again), c.tailFrom != kWireNoTail) << "a byte left over";
    for (size_t n = 0; n < bytes.size(); ++n) {
      const WireBytes cut(bytes.begin(), bytes.begin() + ptrdiff_t(n));
      // A cut may decode from tailFrom on and nowhere before. For replies without a tail,
      // kWireNoTail has to be larger than every body length, or this comparison would expect short
      // cuts to pass.
      EXPECT_EQ(c.recode(cut, again), n >= c.tailFrom) << "cut at " << n << " of " << bytes.size();
    }
  }
}

// Messages whose body is empty, and those neither side serves.
const std::set<uint16_t> kWireBodiless = {
    msg::SessionAliasGetList,  msg::SessionCloseInactiveFolders, msg::SessionCloseInactiveTables,
    msg::SessionPasswordRemoveAll, msg::SessionFailed,           msg::SessionFailedPermanent,
    msg::SessionOptionList,    msg::SessionOptionListEffective};
// Empty, yet still consulted: an id entered here counts as accounted for in the message table and,
// like a bodiless one, may not have a body case.
const std::set<uint16_t> kWireUnserved = {};

TEST(WireBodies, EveryBodyDecodesToWhatItEncodes) {
  for (const WireBodyCase& c : AllWireBodies()) {
    SCOPED_TRACE(c.name);
    WireBytes bytes, again;
    ASSERT_TRUE(c.encode(bytes));
    ASSERT_TRUE(c.recode(bytes, again));
    EXPECT_EQ(again, bytes);
    // WireBytes after the body are not part of it: a later field may follow in a
    // newer peer.
    WireBytes longer = bytes;
    longer.push_back(0);
    EXPECT_TRUE(c.recode(longer, again));
  }
}

TEST(WireBodies, NoCutOfABodyDecodes) {
  for (const WireBodyCase& c : AllWireBodies()) {
    SCOPED_TRACE(c.name);
    WireBytes bytes, again;
    ASSERT_TRUE(c.encode(bytes));
    for (size_t n = 0; n < bytes.size(); ++n) {
      const WireBytes cut(bytes.begin(), bytes.begin() + ptrdiff_t(n));
      // A tail whose length is the body's end is only shorter.
      if (n >= c.tailFrom) {
        // Decoding a shortened tail is not enough: the result must encode to exactly the cut
        // bytes, so no lost byte is made up.
        EXPECT_TRUE(c.recode(cut, again)) << n;
        EXPECT_EQ(again, cut) << n;
      } else {
        EXPECT_FALSE(c.recode(cut, again)) << "cut at " << n << " of " << bytes.size();
      }
    }
  }
}

TEST(WireBodies, EveryMessageHasOneBodyOrNone) {
  std::map<uint16_t, std::string> owner;
  for (const WireBodyCase& c : AllWireBodies())
    for (uint16_t id : c.messages) {
      // emplace leaves an existing entry alone and reports false, so a second body for the same
      // message fails here, and owner[id] still names the first one.
      EXPECT_TRUE(owner.emplace(id, c.name).second) << std::hex << id << " in " << c.name << " and " << owner[id];
      EXPECT_FALSE(kWireBodiless.count(id) || kWireUnserved.count(id)) << std::hex << id;
    }
  // The opposite direction: a message added to the table fails here until it gets a body case or a
  // place in one of the two sets.
  for (const TqrMessageInfo& m : qrMessageTable())
    EXPECT_TRUE(owner.count(m.Id) || kWireBodiless.count(m.Id) || kWireUnserved.count(m.Id))
        << "no body for " << m.LogName << " (" << std::hex << m.Id << ")";
}

// The layouts peers rely on, byte for byte: a packed record, filer values
// with the smallest tags, a 64-bit tag kept, a wide string.
TEST(WireBodies, BytesAreThePeersLayout) {
  // One buffer serves all the samples, which works because Encode replaces its contents and does
  // not append.
  WireBytes b;
  ASSERT_TRUE((CursorReadBody{0x01020304, 2, 0x0506, 0x0708}.Encode(b)));
  EXPECT_EQ(b, (WireBytes{4, 3, 2, 1, 2, 6, 5, 8, 7}));
  // Integers take four bytes, or two for the 4 and the 5. The first two booleans are written as 1
  // but the last one as 0xFF, and the key follows without a length, up to the end of the body.
  ASSERT_TRUE((RecordGetForKeyBody{1, 2, 3, true, true, 4, 5, true, kWireKeyBytes.first(1)}.Encode(b)));
  EXPECT_EQ(b, (WireBytes{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, 1, 4, 0, 5, 0, 0xFF, 1}));
  // The integers take the smallest tag that holds them: 300 is 0x012C and needs 16 bits, -1 fits
  // in 8. Blob keeps its 64-bit tag even for 5, so the peer finds eight bytes there.
  ASSERT_TRUE((BlobNumber2Body{.Handle = 300, .Field = -1, .Blob = 5}.Encode(b)));
  EXPECT_EQ(b, (WireBytes{vaInt16, 0x2C, 0x01, vaInt8, 0xFF, vaInt64, 5, 0, 0, 0, 0, 0, 0, 0}));
  // 70000 is 0x00011170 and so goes out as 70 11 01 00. The wide string has a four-byte count of
  // characters, not bytes, and then two bytes for each character.
  ASSERT_TRUE((StatementPrepareBody{70000, 0, u"A"}.Encode(b)));
  EXPECT_EQ(b, (WireBytes{vaInt32, 0x70, 0x11, 0x01, 0x00, vaInt8, 0, vaWString, 1, 0, 0, 0, 'A', 0}));
  // The short string fills a fixed 256 bytes: one for the length, then the characters, with zero
  // right after them.
  ASSERT_TRUE((AliasBody{"ab"}.Encode(b)));
  ASSERT_EQ(b.size(), 256u);
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(b[2], 'b');
  EXPECT_EQ(b[3], 0);
}

// An older generation's body read into the newer struct: written back in
// the older layout from the newer struct it gives the same bytes (every
// field landed), the members the older layout lacks keep their defaults,
// and no cut of it reads.
struct GenerationCase {
  std::string name;
  std::function<void()> check;
};

template <class Newer, class Older>
GenerationCase Generation(std::string name, Older sample, std::function<void(const Newer&)> defaults = {}) {
  // The sample and the defaults check are captured by value, because the returned function runs
  // later, from the loop over the cases, when the parameters are gone.
  return {name, [sample, defaults] {
            WireBytes bytes;
            ASSERT_TRUE(sample.Encode(bytes));
            Newer newer;
            ASSERT_TRUE((qrDecodeBodyAs<Older>(newer, bytes.data(), bytes.size())));
            TqrBodyWriter again;
            // Encoding with the older layout from the newer struct shows a field that was dropped
            // or landed in the wrong member, since its bytes would then differ from the sample's.
            ASSERT_TRUE(Older::Fields(static_cast<const Newer&>(newer), again));
            EXPECT_EQ(again.Bytes, bytes);
            if (defaults) defaults(newer);
            for (size_t n = 0; n < bytes.size(); ++n) {
              Newer cut;
              EXPECT_FALSE((qrDecodeBodyAs<Older>(cut, bytes.data(), n))) << "cut at " << n;
            }
          }};
}

TEST(WireBodies, AnOlderGenerationReadsIntoTheNewerStruct) {
  // A generic lambda, because several newer structs have a Password; each use wraps it in a
  // std::function for its own type.
  const auto noPassword = [](const auto& b) { EXPECT_EQ(b.Password, ""); };
  const auto noField = [](const BlobRequest& b) { EXPECT_EQ(b.Field, -1); };
  const std::vector<GenerationCase> cases = {
      Generation<DatabaseOpen2Body>("database open", DatabaseOpenBody{"Path", "/tmp/x", 2, 1, -1},
                                    std::function<void(const DatabaseOpen2Body&)>([](const DatabaseOpen2Body& b) {
                                      EXPECT_EQ(b.Context, 0) << "no transaction context named";
                                      EXPECT_EQ(b.OpenMode, 2);
                                    })),
      Generation<TableBody>("table by name", TableNameBody{4, "Customers"}, std::function<void(const TableBody&)>(noPassword)),
      Generation<TableIndex2Body>("task by name", TableNameBody{4, "T"},
                                  std::function<void(const TableIndex2Body&)>([](const TableIndex2Body& b) {
                                    EXPECT_EQ(b.Index, "");
                                    EXPECT_EQ(b.IndexId, 0);
                                  })),
      Generation<TableIndex2Body>("task", TableBody{4, "T", "pw"}),
      Generation<TableRename2Body>("rename", TableRenameBody{4, "A", "B"},
                                   std::function<void(const TableRename2Body&)>(noPassword)),
      Generation<TableIndex2Body>("index", TableIndexBody{4, "T", "ByName", -1},
                                  std::function<void(const TableIndex2Body&)>(noPassword)),
      Generation<TableRestructure2Body>("restructure", TableRestructureBody{4, "T", "", {}}),
      Generation<CursorOpen2Body>("cursor open", CursorOpenBody{4, "T", 2, 1, -1},
                                  std::function<void(const CursorOpen2Body&)>([](const CursorOpen2Body& b) {
                                    EXPECT_EQ(b.OpenMode, 2);
                                    EXPECT_EQ(b.ShareMode, 1);
                                    EXPECT_EQ(b.Password, "");
                                  })),
      Generation<RecordInsertBody>("record modify", RecordModifyBody{6, 0, true, kWireDataBytes, 7},
                                   std::function<void(const RecordInsertBody&)>(
                                       [](const RecordInsertBody& b) { EXPECT_EQ(b.Lock, 0); })),
      Generation<RecordGetBatch2Body>("batch", RecordGetBatchBody{6, 65536, -1, 1},
                                      std::function<void(const RecordGetBatch2Body&)>(
                                          [](const RecordGetBatch2Body& b) { EXPECT_EQ(b.RecordLimit, -1); })),
      Generation<CopyRecordsExBody>("copy records", CopyRecordsBody{6, 7, 1, 1000, false},
                                    std::function<void(const CopyRecordsExBody&)>(
                                        [](const CopyRecordsExBody& b) { EXPECT_FALSE(b.CheckValidations); })),
      Generation<HandleTimeoutBody>("session time-out", TimeoutBody{-1}),
      Generation<OptionSetBody>("session option", SessionOptionNameBody{0, "Name", {}}),
      Generation<OptionSetBody>("option list", OptionListBody{300, {}, {}}),
      Generation<TableStreamWriteBody>("stream by name", HandleNameBody{4, "S"}),
      Generation<BlobRequest>("blob create", HandleBody{6}, std::function<void(const BlobRequest&)>(noField)),
      Generation<BlobRequest>("blob create file", BlobCreateFileBody{6, "/tmp/b"},
                              std::function<void(const BlobRequest&)>(noField)),
      Generation<BlobRequest>("blob number", BlobBody{6, uint64_t(1) << 63},
                              std::function<void(const BlobRequest&)>([](const BlobRequest& b) {
                                // The older body holds an unsigned number and the newer one a
                                // signed one, so 2 to the power of 63 must come out as the lowest
                                // int64 with the same bits.
                                EXPECT_EQ(b.Blob, std::numeric_limits<int64_t>::min()) << "the number's bits";
                              })),
      Generation<BlobRequest>("blob read", BlobReadBody{6, 9, 100, 5000}),
      Generation<BlobRequest>("blob write", BlobWriteBody{6, 9, 100, kWireDataBytes}),
      Generation<BlobRequest>("blob truncate", BlobTruncateBody{6, 9, 0}),
      Generation<BlobRequest>("blob length ex", BlobGetLengthExBody{6, 9, true}),
      Generation<BlobRequest>("blob read 2", BlobRead2Body{.Handle = 6, .Field = 3, .Blob = 9, .Offset = 1,
                                                           .Length = 2, .ReadOriginal = true}),
      Generation<BlobRequest>("blob write 2",
                              BlobWrite2Body{.Handle = 6, .Field = 3, .Blob = 9, .Data = kWireDataBytes}),
  };
  for (const GenerationCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// Optional fields older clients leave out read as their defaults.
TEST(WireBodies, OlderClientsShorterForms) {
  // Builds a body value by value, so that a field can be left out, which Encode of the current
  // structs would write.
  auto filer = [](auto write) {
    TqrBodyWriter w;
    write(w);
    return w.Bytes;
  };
  TableBuildBody build;
  ASSERT_TRUE(build.Decode(filer([](TqrBodyWriter& w) {
    (void)w.Integer(4), (void)w.Boolean(true), (void)w.String("T"), (void)w.Raw(kWireDataBytes);
  })));
  // In the written body a string follows the Boolean, where the longer form, used for "scope 9"
  // further down, has the integer scope. The decoder must notice the difference and keep the
  // default, or the table name would be misread.
  EXPECT_EQ(build.Scope, tsPersistent);
  EXPECT_EQ(build.Table, "T");
  EXPECT_EQ(build.Dictionary.size(), kWireDataBytes.size());
  TableAutoIncGetBody autoInc;
  ASSERT_TRUE(autoInc.Decode(filer([](TqrBodyWriter& w) { (void)w.Integer(4), (void)w.String("T"); })));
  EXPECT_EQ(autoInc.Handle, 4u);
  EXPECT_EQ(autoInc.Password, "");
  StatementPrepareBody prepare;
  ASSERT_TRUE(prepare.Decode(filer([](TqrBodyWriter& w) { (void)w.Integer(8), (void)w.WideString(u"X"); })));
  EXPECT_EQ(prepare.Kind, 0);
  // A parameter list of version 1 has no kinds: every parameter is an input.
  StatementSetParamsBody params;
  ASSERT_TRUE(params.Decode(filer([](TqrBodyWriter& w) {
    (void)w.Integer(8), (void)w.Integer(1), (void)w.Integer(1), (void)w.String("p"), (void)w.Integer(3),
        (void)w.Integer(0);
  })));
  ASSERT_EQ(params.Params.Params.size(), 1u);
  // The list written above is version 1, one parameter, name "p", then 3 and 0. The 3 must land in
  // DataType and not be taken for the kind, which stays at 1 for input.
  EXPECT_EQ(params.Params.Params[0].ParamType, 1);
  EXPECT_EQ(params.Params.Params[0].DataType, 3);
}

// Values outside what a field may hold, and counts and lengths beyond the
// body, decode to false.
TEST(WireBodies, RefusedValues) {
  auto packed = [](std::initializer_list<uint8_t> b) { return WireBytes(b); };
  auto filer = [](auto write) {
    TqrBodyWriter w;
    write(w);
    return w.Bytes;
  };
  struct WireRefused {
    const char* what;
    std::function<bool(const WireBytes&)> decode;
    WireBytes body;
  };
  // Hides the body's type behind one function signature, so that all cases fit one array. The
  // lambda is mutable because Decode changes the body it holds as a copy.
  auto as = [](auto body) {
    return std::function<bool(const WireBytes&)>([body](const WireBytes& b) mutable { return body.Decode(b); });
  };
  // Two empty short strings of 256 bytes put the open mode at offset 512. All else is zero, so the
  // 3 is the one value to refuse; 2 passes in the generation test above.
  WireBytes open(518, 0);
  open[512] = 3;
  // The cases that claim too much data must fail on the bytes really present: the blob write
  // announces 5 bytes and brings 2, the string announces 0x7FFFFFFF and brings one, and the
  // transaction announces a million cursors and brings one. Such a count has to be refused before
  // it is used to read or reserve anything. The four 0xFF bytes of the key length are -1.
  const WireRefused cases[] = {
      {"lock type 3", as(CursorReadBody{}), packed({1, 0, 0, 0, 3, 0, 0, 0, 0})},
      {"open mode 3", as(DatabaseOpenBody{}), open},
      {"engine list 8", as(RegisteredEnginesBody{}), packed({8})},
      {"search action past the last", as(SetToKeyBody{}), packed({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11, 0})},
      {"negative key length", as(CompareKeysBody{}),
       packed({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0})},
      {"range key past the body", as(RangeSetBody{}),
       [] {
         // The 1 at offset 12 announces key data that this 32-byte body does not hold.
         WireBytes b(32, 0);
         b[12] = 1;
         return b;
       }()},
      {"blob write data past the body", as(BlobWriteBody{}),
       packed({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1, 2})},
      {"negative cursor count", as(TransactionStartWithBody{}),
       filer([](TqrBodyWriter& w) { (void)w.Integer(1), (void)w.Boolean(false), (void)w.Boolean(false), (void)w.Integer(-1); })},
      {"cursor count past the body", as(TransactionStartWithBody{}),
       filer([](TqrBodyWriter& w) {
         (void)w.Integer(1), (void)w.Boolean(false), (void)w.Boolean(false), (void)w.Integer(1000000), (void)w.Integer(1);
       })},
      {"bookmark size 0", as(SetToBookmarkBody{}),
       filer([](TqrBodyWriter& w) { (void)w.Integer(1), (void)w.Integer(0), (void)w.ListBegin(), (void)w.ListEnd(); })},
      {"bookmark past the body", as(SetToBookmarkBody{}),
       filer([](TqrBodyWriter& w) { (void)w.Integer(1), (void)w.Integer(40), (void)w.ListBegin(), (void)w.U8(1); })},
      {"scope 9", as(TableBuildBody{}),
       filer([](TqrBodyWriter& w) {
         (void)w.Integer(1), (void)w.Boolean(false), (void)w.Integer(9), (void)w.String(""), (void)w.String("T");
       })},
      {"parameter kind 5", as(StatementGetParamsBody{}),
       filer([](TqrBodyWriter& w) {
         (void)w.Integer(1), (void)w.Integer(1), (void)w.String("p"), (void)w.Integer(5), (void)w.Integer(0);
       })},
      {"statement kind 256", as(StatementPrepareBody{}),
       filer([](TqrBodyWriter& w) { (void)w.Integer(1), (void)w.Integer(256), (void)w.WideString(u"X"); })},
      {"Int64 tag for a handle", as(OptionNameBody{}),
       filer([](TqrBodyWriter& w) { (void)w.Int64(1), (void)w.String("N"); })},
      {"string length past the body", as(PasswordBody{}), packed({vaLString, 0xFF, 0xFF, 0xFF, 0x7F, 'a'})},
      {"record size past the body", as(RecordInsertBody{}),
       filer([](TqrBodyWriter& w) { (void)w.Integer(1), (void)w.Integer(0), (void)w.Integer(100), (void)w.ListBegin(); })},
  };
  for (const WireRefused& r : cases) EXPECT_FALSE(r.decode(r.body)) << r.what;
}

// A name that does not fit its short string is never cut: the body does
// not encode.
TEST(WireBodies, LongNamesDoNotEncode) {
  // The length byte ends at 255, so 255 characters are the longest name that encodes and 256 must
  // give false instead of a shortened name.
  WireBytes b;
  EXPECT_FALSE((AliasBody{std::string(256, 'a')}.Encode(b)));
  EXPECT_TRUE((AliasBody{std::string(255, 'a')}.Encode(b)));
  EXPECT_FALSE((SwitchToIndexBody{1, std::string(300, 'i'), 0, false}.Encode(b)));
}

}  // namespace
}  // namespace qr
