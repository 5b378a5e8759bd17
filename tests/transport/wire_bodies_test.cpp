// Every request and reply body both ways: what a sample encodes to decodes
// back to a body that encodes to the same bytes, no cut of those bytes
// decodes (save inside a tail whose length is the body's end), each message
// of the list has exactly one request body (or none), and values a field
// may not hold are refused.
#include "foundation/little_endian.h"
#include "foundation/reader_writer.h"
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
using WireBytes = std::vector<uint8_t>;
constexpr size_t kWireNoTail = std::numeric_limits<size_t>::max();

const uint8_t kWireKey[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const uint8_t kWireData[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x7F};
const TqrBodyBytes kWireKeyBytes(kWireKey, sizeof kWireKey), kWireDataBytes(kWireData, sizeof kWireData);

struct WireBodyCase {
  std::string name;
  std::vector<uint16_t> messages;
  // WireBytes before a tail that takes the rest of the body (kWireNoTail: none).
  size_t tailFrom = kWireNoTail;
  std::function<bool(WireBytes&)> encode;
  std::function<bool(const WireBytes&, WireBytes&)> recode;
};

template <class Body>
WireBodyCase WireCase(std::string name, std::vector<uint16_t> messages, Body sample, size_t tailFrom = kWireNoTail) {
  WireBodyCase c;
  c.name = std::move(name);
  c.messages = std::move(messages);
  c.tailFrom = tailFrom;
  c.encode = [sample](WireBytes& out) { return sample.Encode(out); };
  c.recode = [](const WireBytes& in, WireBytes& out) {
    Body b;
    return b.Decode(in) && b.Encode(out);
  };
  return c;
}

TqrSqlParamList WireParams() {
  return {{"in", 1, 7, {1, 2, 3}}, {"out", 2, 4, {}}, {"both", 3, 255, std::vector<uint8_t>(300, 9)}, {"", 0, 0, {}}};
}

std::vector<WireBodyCase> AllWireBodies() {
  using namespace msg;
  const std::string longName(300, 'n');
  std::vector<WireBodyCase> v;
  // Shared by every object kind.
  v.push_back(WireCase("handle",
                   {DatabaseClose, CursorClose, StatementClose, TaskClose, TransContextClose, DatabaseCloseV1,
                    DatabaseTransactionCommit, DatabaseTransactionRollback, DatabaseTransactionCorrupted,
                    DatabaseTransactionGetLevel, TransContextTransactionCommit, TransContextTransactionRollback,
                    TransContextTransactionCorrupted, TransContextTransactionGetLevel, DatabaseTableGetList,
                    DatabaseGetChangedTables, DatabaseGetFreeSpace, DatabaseGetPath, TaskGetStatus, TaskCancel,
                    CursorSetToBegin, CursorSetToEnd, CursorGetIndexID, CursorRangeReset, CursorDeleteRecords,
                    CursorGetRecordCount, CursorGetRecordCountAsync, CursorTableStreamGetList, CursorAutoIncGet,
                    CursorBlobCreate},
                   HandleBody{0xA1B2C3D4}));
  v.push_back(WireCase("timeout", {SessionSetTimeout, SessionTransContextCreate}, TimeoutBody{-5}));
  v.push_back(WireCase("handle and time-out",
                   {DatabaseSetTimeout, CursorSetTimeout, StatementSetTimeout, TransContextSetTimeout,
                    DatabaseStatementAlloc, CursorFilterSetTimeout},
                   HandleTimeoutBody{7, 250000}));
  v.push_back(WireCase("option name",
                   {DatabaseOptionClear, DatabaseOptionGet, DatabaseOptionGetEffective, CursorOptionClear,
                    CursorOptionGet, CursorOptionGetEffective, StatementOptionClear, StatementOptionGet,
                    StatementOptionGetEffective, TaskOptionClear, TaskOptionGet, TaskOptionGetEffective,
                    TransContextOptionClear, TransContextOptionGet, TransContextOptionGetEffective},
                   OptionNameBody{0x80000001, "Name", {}}));
  v.push_back(WireCase("option set",
                   {DatabaseOptionSet, CursorOptionSet, StatementOptionSet, TaskOptionSet, TransContextOptionSet},
                   OptionSetBody{3, "Name", longName}));
  v.push_back(WireCase("option list",
                   {DatabaseOptionList, DatabaseOptionListEffective, CursorOptionList, CursorOptionListEffective,
                    StatementOptionList, StatementOptionListEffective, TaskOptionList, TaskOptionListEffective,
                    TransContextOptionList, TransContextOptionListEffective},
                   OptionListBody{300, {}, {}}));
  v.push_back(WireCase("session option name", {SessionOptionClear, SessionOptionGet, SessionOptionGetEffective},
                   SessionOptionNameBody{0, "Name", {}}));
  v.push_back(WireCase("session option set", {SessionOptionSet}, SessionOptionSetBody{0, "Name", "Value"}));
  // Session.
  v.push_back(WireCase("alias", {SessionAliasDelete, SessionAliasGetPath}, AliasBody{"Work"}));
  v.push_back(WireCase("alias add", {SessionAliasAdd}, AliasAddBody{"Work", "/srv/work"}));
  v.push_back(WireCase("alias modify", {SessionAliasModify}, AliasModifyBody{"Work", "Old", std::string(255, 'p')}));
  v.push_back(WireCase("database open", {SessionDatabaseOpen}, DatabaseOpenBody{"Name", "Work", 2, 1, 10000}));
  v.push_back(WireCase("database open 2", {SessionDatabaseOpen2}, DatabaseOpen2Body{"Path", "/x", 9, 2, 2, 40000}));
  v.push_back(WireCase("registered engines", {SessionGetRegisteredEngines}, RegisteredEnginesBody{7}));
  v.push_back(WireCase("password", {SessionPasswordAdd, SessionPasswordRemove}, PasswordBody{"secret"}));
  // Transactions.
  v.push_back(WireCase("transaction start", {DatabaseTransactionStart, TransContextTransactionStart},
                   TransactionStartBody{5, true, false}));
  v.push_back(WireCase("transaction start with", {DatabaseTransactionStartWith, TransContextTransactionStartWith},
                   TransactionStartWithBody{5, false, true, {1, 200, 70000, 0xFFFFFFFF}}));
  // Database tables.
  v.push_back(WireCase("handle and name",
                   {DatabaseTablePack, DatabaseTableDelete, DatabaseTableEmpty, DatabaseTableRecover,
                    DatabaseTableExists, DatabaseTableGetDictionary, CursorTableStreamRead, CursorTableStreamDelete},
                   HandleNameBody{4, "Customers"}));
  v.push_back(WireCase("table",
                   {DatabaseTablePack2, DatabaseTableDelete2, DatabaseTableEmpty2, DatabaseTableRecover2,
                    DatabaseTableExists2, DatabaseTableGetDictionary2},
                   TableBody{4, "Customers", "pw"}));
  v.push_back(WireCase("table rename", {DatabaseTableRename}, TableRenameBody{4, "A", "B"}));
  v.push_back(WireCase("table rename 2", {DatabaseTableRename2}, TableRename2Body{4, "A", "B", "pw"}));
  v.push_back(WireCase("table index", {DatabaseTableRebuildIndex, DatabaseTableDropIndex},
                   TableIndexBody{4, "T", "ByName", -1}));
  v.push_back(WireCase("table index 2", {DatabaseTableRebuildIndex2, DatabaseTableDropIndex2},
                   TableIndex2Body{4, "T", "pw", "ByName", 3}));
  {
    TableBuildBody b{4, true, tsTempDatabase, "pw", "T", kWireDataBytes};
    // Handle, overwrite, scope, password, table: the dictionary's stream is the tail.
    v.push_back(WireCase("table build", {DatabaseTableBuild}, b, 2 + 1 + 2 + 4 + 3));
  }
  v.push_back(WireCase("table change password", {DatabaseTableChangePassword},
                   TableChangePasswordBody{4, "T", "old", "new"}));
  v.push_back(WireCase("table auto-increment", {nmDatabaseTableAutoIncGet}, TableAutoIncGetBody{"pw", 4, "T"}));
  v.push_back(WireCase("table backup", {DatabaseTableBackup}, TableBackupBody{4, "T", "pw", 9}));
  v.push_back(WireCase("cursor open", {DatabaseCursorOpen}, CursorOpenBody{4, "T", 0, 2, -1}));
  v.push_back(WireCase("cursor open 2", {DatabaseCursorOpen2}, CursorOpen2Body{4, "T:Sub", "pw", 1, 1, 1000}));
  // Statements.
  v.push_back(WireCase("statement prepare", {StatementPrepare}, StatementPrepareBody{8, 3, u"SELECT 'é'"}));
  v.push_back(WireCase("statement exec direct", {DatabaseStatementExecDirect},
                   StatementExecDirectBody{4, 60000, 1, u"UPDATE T SET A = :in", {3, WireParams()}, 2}));
  v.push_back(WireCase("statement exec", {StatementExec}, StatementExecBody{8, 1}));
  v.push_back(WireCase("statement set params", {StatementSetParams}, StatementSetParamsBody{8, {2, WireParams()}}));
  v.push_back(WireCase("statement get params", {StatementGetParams},
                   StatementGetParamsBody{8, {{"a", 2, 4, {}}, {"b", 4, 9, {}}}}));
  // Cursor records, bookmarks and keys.
  v.push_back(WireCase("cursor read", {CursorRecordGet, CursorRecordGetNext, CursorRecordGetPrior},
                   CursorReadBody{6, 2, 120, 40}));
  v.push_back(WireCase("get bookmark", {CursorGetBookmark}, GetBookmarkBody{6, 40}));
  v.push_back(WireCase("set to bookmark", {CursorSetToBookmark}, SetToBookmarkBody{6, kWireKeyBytes}));
  v.push_back(WireCase("compare bookmarks", {CursorCompareBookmarks},
                   CompareBookmarksBody{6, kWireKeyBytes, TqrBodyBytes(kWireKey + 0, sizeof kWireKey)}));
  v.push_back(WireCase("record insert", {CursorRecordInsert}, RecordInsertBody{6, 2, false, kWireDataBytes, 40}));
  v.push_back(WireCase("record modify", {CursorRecordModify}, RecordModifyBody{6, 0, true, kWireDataBytes, 0}));
  v.push_back(WireCase("record delete", {CursorRecordDelete}, RecordDeleteBody{6, 120}));
  v.push_back(WireCase("set to key", {CursorSetToKey}, SetToKeyBody{6, 2, 0, 10, true, kWireKeyBytes}, 14));
  v.push_back(WireCase("record for key", {CursorRecordGetForKey},
                   RecordGetForKeyBody{6, 1, 3, true, false, 120, 40, true, kWireKeyBytes}, 19));
  {
    RangeSetBody b;
    b.Handle = 6;
    b.Ends[0] = {1, 0, true, true, kWireKeyBytes};
    b.Ends[1] = {2, 4, false, false, kWireDataBytes};
    v.push_back(WireCase("range set", {CursorRangeSet}, b));
  }
  v.push_back(WireCase("compare keys", {CursorCompareKeys},
                   CompareKeysBody{6, 1, 0, true, false, kWireKeyBytes, TqrBodyBytes()}));
  v.push_back(WireCase("handle and stream", {CursorSetToFilter, CursorFilterAddCustom, CursorKeyFilterAddCustom},
                   HandleStreamBody{6, kWireDataBytes}, 4));
  v.push_back(WireCase("filter by id",
                   {CursorFilterActivate, CursorFilterDeactivate, CursorFilterRemove, CursorKeyFilterActivate,
                    CursorKeyFilterDeactivate, CursorKeyFilterRemove},
                   FilterByIdBody{6, 0}));
  // Cursor one-value messages.
  v.push_back(WireCase("handle and value", {CursorSetToCursor, CursorAutoIncSet}, HandleValueBody{6, 0xFFFFFFFE}));
  v.push_back(WireCase("record number get", {CursorRecNoGet}, RecNoGetBody{6, true}));
  v.push_back(WireCase("record number set", {CursorRecNoSet}, RecNoSetBody{6, -3, true}));
  v.push_back(WireCase("lock type", {CursorRecordIsLocked, CursorTableIsLocked, CursorTableLockAcquire},
                   LockTypeBody{6, 1}));
  v.push_back(WireCase("table lock release", {CursorTableLockRelease}, TableLockReleaseBody{6, 2, true}));
  v.push_back(WireCase("record lock release", {CursorRecordLockRelease}, RecordLockReleaseBody{6, true}));
  v.push_back(WireCase("switch to index", {CursorSwitchToIndex}, SwitchToIndexBody{6, "ByName", 2, true}));
  v.push_back(WireCase("duplicate", {CursorDuplicate}, DuplicateBody{6, 2}));
  v.push_back(WireCase("count kind", {CursorGetRecordCountEx, CursorGetRecordCountExAsync}, CountKindBody{6, 3}));
  v.push_back(WireCase("copy records", {CursorCopyRecords}, CopyRecordsBody{6, 7, 1, 1000, false}));
  v.push_back(WireCase("copy records ex", {CursorCopyRecordsEx}, CopyRecordsExBody{6, 7, 0, -1, true}));
  v.push_back(WireCase("batch", {CursorRecordGetBatch}, RecordGetBatchBody{6, 65536, -1, 1}));
  v.push_back(WireCase("batch 2", {CursorRecordGetBatch2}, RecordGetBatch2Body{6, 65536, 10, 0}));
  v.push_back(WireCase("insert batch", {CursorRecordInsertBatch}, RecordInsertBatchBody{6, kWireDataBytes}, 4));
  // BLOBs, first generation.
  v.push_back(WireCase("blob create file", {CursorBlobCreateFile}, BlobCreateFileBody{6, "/tmp/b"}));
  v.push_back(WireCase("blob", {CursorBlobDelete, CursorBlobFree, CursorBlobGetLength},
                   BlobBody{6, 0x0102030405060708}));
  v.push_back(WireCase("blob read", {CursorBlobRead}, BlobReadBody{6, 9, 100, 5000}));
  v.push_back(WireCase("blob write", {CursorBlobWrite}, BlobWriteBody{6, 9, 100, kWireDataBytes}));
  v.push_back(WireCase("blob truncate", {CursorBlobTruncate}, BlobTruncateBody{6, 9, 0}));
  v.push_back(WireCase("blob length ex", {CursorBlobGetLengthEx}, BlobGetLengthExBody{6, 9, true}));
  // BLOBs, second generation.
  v.push_back(WireCase("blob create 2", {CursorBlobCreate2}, BlobCreate2Body{.Handle = 6, .Field = 3}));
  v.push_back(WireCase("blob create file 2", {CursorBlobCreateFile2},
                   BlobCreateFile2Body{.Handle = 6, .Field = 3, .FileName = "/tmp/b"}));
  v.push_back(WireCase("blob number 2", {CursorBlobDelete2, CursorBlobFree2},
                   BlobNumber2Body{.Handle = 6, .Field = 3, .Blob = int64_t(1) << 40}));
  v.push_back(WireCase("blob read 2", {CursorBlobRead2},
                   BlobRead2Body{.Handle = 6, .Field = 3, .Blob = 2, .Offset = 70000, .Length = 10, .ReadOriginal = true}));
  v.push_back(WireCase("blob write 2", {CursorBlobWrite2},
                   BlobWrite2Body{.Handle = 6, .Field = 3, .Blob = 2, .Offset = 1, .Data = kWireDataBytes}));
  v.push_back(WireCase("blob truncate 2", {CursorBlobTruncate2},
                   BlobTruncate2Body{.Handle = 6, .Field = 3, .Blob = 2, .Length = 40000}));
  v.push_back(WireCase("blob length 2", {CursorBlobGetLength2},
                   BlobGetLength2Body{.Handle = 6, .Field = -1, .Blob = 2, .ReadOriginal = false}));
  // Streams and passwords.
  v.push_back(WireCase("stream write", {CursorTableStreamWrite}, TableStreamWriteBody{6, "Notes", kWireDataBytes}));
  v.push_back(WireCase("cursor password", {CursorChangePassword}, CursorPasswordBody{6, "pw"}));
  return v;
}

// Replies are decoded whole: bytes after the last field are a broken peer.
template <class Reply>
WireBodyCase WireReply(std::string name, Reply sample, size_t tailFrom = kWireNoTail) {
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
    WireBytes longer = bytes;
    longer.push_back(0);
    EXPECT_EQ(c.recode(longer, again), c.tailFrom != kWireNoTail) << "a byte left over";
    for (size_t n = 0; n < bytes.size(); ++n) {
      const WireBytes cut(bytes.begin(), bytes.begin() + ptrdiff_t(n));
      EXPECT_EQ(c.recode(cut, again), n >= c.tailFrom) << "cut at " << n << " of " << bytes.size();
    }
  }
}

// Messages whose body is empty, and those neither side serves.
const std::set<uint16_t> kWireBodiless = {
    msg::SessionAliasGetList,  msg::SessionCloseInactiveFolders, msg::SessionCloseInactiveTables,
    msg::SessionPasswordRemoveAll, msg::SessionFailed,           msg::SessionFailedPermanent,
    msg::SessionOptionList,    msg::SessionOptionListEffective};
const std::set<uint16_t> kWireUnserved = {msg::DatabaseTableRestructure, msg::DatabaseTableAddIndex,
                                      msg::DatabaseTableRestructure2};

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
      EXPECT_TRUE(owner.emplace(id, c.name).second) << std::hex << id << " in " << c.name << " and " << owner[id];
      EXPECT_FALSE(kWireBodiless.count(id) || kWireUnserved.count(id)) << std::hex << id;
    }
  for (const TqrMessageInfo& m : qrMessageTable())
    EXPECT_TRUE(owner.count(m.Id) || kWireBodiless.count(m.Id) || kWireUnserved.count(m.Id))
        << "no body for " << m.LogName << " (" << std::hex << m.Id << ")";
}

// The layouts peers rely on, byte for byte: a packed record, filer values
// with the smallest tags, a 64-bit tag kept, a wide string.
TEST(WireBodies, BytesAreThePeersLayout) {
  WireBytes b;
  ASSERT_TRUE((CursorReadBody{0x01020304, 2, 0x0506, 0x0708}.Encode(b)));
  EXPECT_EQ(b, (WireBytes{4, 3, 2, 1, 2, 6, 5, 8, 7}));
  ASSERT_TRUE((RecordGetForKeyBody{1, 2, 3, true, true, 4, 5, true, kWireKeyBytes.first(1)}.Encode(b)));
  EXPECT_EQ(b, (WireBytes{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, 1, 4, 0, 5, 0, 0xFF, 1}));
  ASSERT_TRUE((BlobNumber2Body{.Handle = 300, .Field = -1, .Blob = 5}.Encode(b)));
  EXPECT_EQ(b, (WireBytes{vaInt16, 0x2C, 0x01, vaInt8, 0xFF, vaInt64, 5, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE((StatementPrepareBody{70000, 0, u"A"}.Encode(b)));
  EXPECT_EQ(b, (WireBytes{vaInt32, 0x70, 0x11, 0x01, 0x00, vaInt8, 0, vaWString, 1, 0, 0, 0, 'A', 0}));
  ASSERT_TRUE((AliasBody{"ab"}.Encode(b)));
  ASSERT_EQ(b.size(), 256u);
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(b[2], 'b');
  EXPECT_EQ(b[3], 0);
}

// Optional fields older clients leave out read as their defaults.
TEST(WireBodies, OlderClientsShorterForms) {
  auto filer = [](auto write) {
    TqrBodyWriter w;
    write(w);
    return w.Bytes;
  };
  TableBuildBody build;
  ASSERT_TRUE(build.Decode(filer([](TqrBodyWriter& w) {
    (void)w.Integer(4), (void)w.Boolean(true), (void)w.String("T"), (void)w.Raw(kWireDataBytes);
  })));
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
  auto as = [](auto body) {
    return std::function<bool(const WireBytes&)>([body](const WireBytes& b) mutable { return body.Decode(b); });
  };
  WireBytes open(518, 0);
  open[512] = 3;
  const WireRefused cases[] = {
      {"lock type 3", as(CursorReadBody{}), packed({1, 0, 0, 0, 3, 0, 0, 0, 0})},
      {"open mode 3", as(DatabaseOpenBody{}), open},
      {"engine list 8", as(RegisteredEnginesBody{}), packed({8})},
      {"search action past the last", as(SetToKeyBody{}), packed({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11, 0})},
      {"negative key length", as(CompareKeysBody{}),
       packed({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0})},
      {"range key past the body", as(RangeSetBody{}),
       [] {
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
  WireBytes b;
  EXPECT_FALSE((AliasBody{std::string(256, 'a')}.Encode(b)));
  EXPECT_TRUE((AliasBody{std::string(255, 'a')}.Encode(b)));
  EXPECT_FALSE((SwitchToIndexBody{1, std::string(300, 'i'), 0, false}.Encode(b)));
}

}  // namespace
}  // namespace qr
