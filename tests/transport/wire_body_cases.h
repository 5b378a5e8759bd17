// A sample of every request body of the wire, with the messages that carry
// it: the wire's own table test and the command handler's test of every
// message read both.
#pragma once

#include "transport/wire/bodies.h"
#include "transport/wire/qrchMessageTable.h"
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace qr::wire_test {

using namespace qr::wire;
using WireBytes = std::vector<uint8_t>;
// The largest size_t stands for "no tail" because 0 would itself be a usable offset, and no body
// can be that long.
constexpr size_t kWireNoTail = std::numeric_limits<size_t>::max();

// Both byte runs are plain arrays, so sizeof gives their byte counts: 12 here and 6 for kWireData.
inline const uint8_t kWireKey[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// The fifth byte is zero, so code that treated the run as C text would stop after four of its six
// bytes.
inline const uint8_t kWireData[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x7F};
// The arrays have static storage and constant initial values. They are therefore filled before
// these objects are constructed and outlive every case that uses them.
inline const TqrBodyBytes kWireKeyBytes(kWireKey, sizeof kWireKey), kWireDataBytes(kWireData, sizeof kWireData);

// One row of the table. Each body is a type of its own, so the two std::function members hide that
// type and let all rows sit in one vector; a test works with bytes only and never names the body.
struct WireBodyCase {
  std::string name;
  // Every message listed here is paired with the same sample, so one row can stand for many
  // messages.
  std::vector<uint16_t> messages;
  // Bytes before a tail that takes the rest of the body (kWireNoTail: none).
  size_t tailFrom = kWireNoTail;
  // Writes the stored sample into the given buffer and returns the body's own success flag, which
  // the caller has to check before using the bytes.
  std::function<bool(WireBytes&)> encode;
  // Decodes the first buffer into a new body and encodes that into the second. Comparing the
  // second buffer with what encode produced shows whether a round trip keeps every byte.
  std::function<bool(const WireBytes&, WireBytes&)> recode;
};

// Body is deduced from the sample, so a call names the type once. The type must be copyable and
// default constructible, and its Encode must be callable on a const object, because the sample is
// captured by value in a lambda that is not mutable.
template <class Body>
inline WireBodyCase WireCase(std::string name, std::vector<uint16_t> messages, Body sample, size_t tailFrom = kWireNoTail) {
  WireBodyCase c;
  c.name = std::move(name);
  c.messages = std::move(messages);
  c.tailFrom = tailFrom;
  // The capture is a copy because sample is a parameter and ends with this call, while the
  // function object lives on in the returned case.
  c.encode = [sample](WireBytes& out) { return sample.Encode(out); };
  c.recode = [](const WireBytes& in, WireBytes& out) {
    // The body starts from its defaults and not from the sample, so a field that Decode fails to
    // fill cannot borrow the right value and shows up as different bytes.
    Body b;
    // A failed Decode ends the expression, so Encode never runs on a half-filled body and false
    // covers a failure of either step.
    return b.Decode(in) && b.Encode(out);
  };
  return c;
}

// Four parameters with different shapes: a short value, an empty one, one of 300 bytes, whose
// length does not fit in a single byte, and one with an empty name and zeros throughout. The
// 300-byte vector needs parentheses, since braces would mean a list of two elements and 300 does
// not fit a uint8_t.
inline TqrSqlParamList WireParams() {
  return {{"in", 1, 7, {1, 2, 3}}, {"out", 2, 4, {}}, {"both", 3, 255, std::vector<uint8_t>(300, 9)}, {"", 0, 0, {}}};
}

// Builds the whole table anew on each call, so a caller may change its copy freely. Nothing is
// registered automatically: a new body or message is covered only once a row here names it. Sample
// values are mostly picked out by position, so a change in a body's field order must be followed
// here.
inline std::vector<WireBodyCase> AllWireBodies() {
  using namespace msg;
  // 300 characters is more than the 255 that a one-byte length could express.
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
  // A negative value shows that the sign survives the round trip.
  v.push_back(WireCase("timeout", {SessionSetTimeout, SessionTransContextCreate}, TimeoutBody{-5}));
  // 250000 does not fit in 16 bits, so a time-out cut to that width would come back changed.
  v.push_back(WireCase("handle and time-out",
                   {DatabaseSetTimeout, CursorSetTimeout, StatementSetTimeout, TransContextSetTimeout,
                    DatabaseStatementAlloc, CursorFilterSetTimeout},
                   HandleTimeoutBody{7, 250000}));
  // The number has its highest and lowest bits set, so losing either end of the 32 bits is
  // visible.
  v.push_back(WireCase("option name",
                   {DatabaseOptionClear, DatabaseOptionGet, DatabaseOptionGetEffective, CursorOptionClear,
                    CursorOptionGet, CursorOptionGetEffective, StatementOptionClear, StatementOptionGet,
                    StatementOptionGetEffective, TaskOptionClear, TaskOptionGet, TaskOptionGetEffective,
                    TransContextOptionClear, TransContextOptionGet, TransContextOptionGetEffective},
                   OptionNameBody{0x80000001, "Name", {}}));
  v.push_back(WireCase("option set",
                   {DatabaseOptionSet, CursorOptionSet, StatementOptionSet, TaskOptionSet, TransContextOptionSet},
                   OptionSetBody{3, "Name", longName}));
  // 300 needs more than one byte; cut to eight bits it would come back as 44.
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
  // 255 characters is the longest text whose length still fits in one byte, next to the 300 used
  // for the option value.
  v.push_back(WireCase("alias modify", {SessionAliasModify}, AliasModifyBody{"Work", "Old", std::string(255, 'p')}));
  v.push_back(WireCase("database open", {SessionDatabaseOpen}, DatabaseOpenBody{"Name", "Work", 2, 1, 10000}));
  // 40000 is above 32767, so it would turn negative if read as a signed 16-bit number.
  v.push_back(WireCase("database open 2", {SessionDatabaseOpen2}, DatabaseOpen2Body{"Path", "/x", 9, 2, 2, 40000}));
  v.push_back(WireCase("registered engines", {SessionGetRegisteredEngines}, RegisteredEnginesBody{7}));
  v.push_back(WireCase("password", {SessionPasswordAdd, SessionPasswordRemove}, PasswordBody{"secret"}));
  // Transactions.
  v.push_back(WireCase("transaction start", {DatabaseTransactionStart, TransContextTransactionStart},
                   TransactionStartBody{5, true, false}));
  // The list climbs through the widths: 1 and 200 fit in one byte, 70000 needs three, and
  // 0xFFFFFFFF fills all 32 bits.
  v.push_back(WireCase("transaction start with", {DatabaseTransactionStartWith, TransContextTransactionStartWith},
                   TransactionStartWithBody{5, false, true, {1, 200, 70000, 0xFFFFFFFF}}));
  // Database tables.
  v.push_back(WireCase("handle and name",
                   {DatabaseTablePack, DatabaseTableDelete, DatabaseTableEmpty, DatabaseTableRecover,
                    DatabaseTableExists, DatabaseTableGetDictionary},
                   TableNameBody{4, "Customers"}));
  // The sample values equal those of the row above, but the body type is a different one, so this
  // layout is checked separately.
  v.push_back(WireCase("stream by name", {CursorTableStreamRead, CursorTableStreamDelete},
                   HandleNameBody{4, "Customers"}));
  v.push_back(WireCase("table",
                   {DatabaseTablePack2, DatabaseTableDelete2, DatabaseTableEmpty2, DatabaseTableRecover2,
                    DatabaseTableExists2, DatabaseTableGetDictionary2},
                   TableBody{4, "Customers", "pw"}));
  // The two names differ, so a decoder that swapped them would recode to different bytes.
  v.push_back(WireCase("table rename", {DatabaseTableRename}, TableRenameBody{4, "A", "B"}));
  v.push_back(WireCase("table rename 2", {DatabaseTableRename2}, TableRename2Body{4, "A", "B", "pw"}));
  v.push_back(WireCase("table index", {DatabaseTableRebuildIndex, DatabaseTableDropIndex},
                   TableIndexBody{4, "T", "ByName", -1}));
  v.push_back(WireCase("table index 2", {DatabaseTableRebuildIndex2, DatabaseTableDropIndex2},
                   TableIndex2Body{4, "T", "pw", "ByName", 3}));
  {
    // In the offsets of these table rows a text counts as its length plus two: "pw" is 4 and "T"
    // is 3. Here that gives 2 + 1 + 2 + 4 + 3 = 12 bytes before the stream. Changing a sample text
    // means changing its offset too.
    TableBuildBody b{4, true, tsTempDatabase, "pw", "T", kWireDataBytes};
    // Handle, overwrite, scope, password, table: the dictionary's stream is the tail.
    v.push_back(WireCase("table build", {DatabaseTableBuild}, b, 2 + 1 + 2 + 4 + 3));
  }
  // Handle and table (and password): the descriptors' streams are the tail.
  v.push_back(WireCase("table restructure", {DatabaseTableRestructure}, TableRestructureBody{4, "T", "", kWireDataBytes},
                       2 + 3));
  // The password is part of the count here, giving 2 + 3 + 4 = 9, while the row above counts only
  // handle and table, 2 + 3 = 5.
  v.push_back(WireCase("table restructure 2", {DatabaseTableRestructure2},
                       TableRestructure2Body{4, "T", "pw", kWireDataBytes}, 2 + 3 + 4));
  // Password, make-default, handle, table: the index descriptor is the tail.
  v.push_back(WireCase("table add index", {DatabaseTableAddIndex}, TableAddIndexBody{"pw", true, 4, "T", kWireDataBytes},
                       4 + 1 + 2 + 3));
  v.push_back(WireCase("table change password", {DatabaseTableChangePassword},
                   TableChangePasswordBody{4, "T", "old", "new"}));
  v.push_back(WireCase("table auto-increment", {nmDatabaseTableAutoIncGet}, TableAutoIncGetBody{"pw", 4, "T"}));
  v.push_back(WireCase("table backup", {DatabaseTableBackup}, TableBackupBody{4, "T", "pw", 9}));
  v.push_back(WireCase("cursor open", {DatabaseCursorOpen}, CursorOpenBody{4, "T", 0, 2, -1}));
  v.push_back(WireCase("cursor open 2", {DatabaseCursorOpen2}, CursorOpen2Body{4, "T:Sub", "pw", 1, 1, 1000}));
  // Statements.
  v.push_back(WireCase("statement prepare", {StatementPrepare}, StatementPrepareBody{8, 3, u"SELECT 'é'"}));
  // The 3 in front of the parameter list is a value of its own and not the list's size, since
  // WireParams returns four entries.
  v.push_back(WireCase("statement exec direct", {DatabaseStatementExecDirect},
                   StatementExecDirectBody{4, 60000, 1, u"UPDATE T SET A = :in", {3, WireParams()}, 2}));
  v.push_back(WireCase("statement exec", {StatementExec}, StatementExecBody{8, 1}));
  v.push_back(WireCase("statement set params", {StatementSetParams}, StatementSetParamsBody{8, {2, WireParams()}}));
  // Both parameters have names and numbers but no value bytes, so the empty value is exercised
  // inside a list.
  v.push_back(WireCase("statement get params", {StatementGetParams},
                   StatementGetParamsBody{8, {{"a", 2, 4, {}}, {"b", 4, 9, {}}}}));
  // Cursor records, bookmarks and keys.
  v.push_back(WireCase("cursor read", {CursorRecordGet, CursorRecordGetNext, CursorRecordGetPrior},
                   CursorReadBody{6, 2, 120, 40}));
  v.push_back(WireCase("get bookmark", {CursorGetBookmark}, GetBookmarkBody{6, 40}));
  v.push_back(WireCase("set to bookmark", {CursorSetToBookmark}, SetToBookmarkBody{6, kWireKeyBytes}));
  v.push_back(WireCase("compare bookmarks", {CursorCompareBookmarks},
                   CompareBookmarksBody{6, kWireKeyBytes, TqrBodyBytes(kWireKey + 0, sizeof kWireKey)}));
  // No tail offset is given although the body carries bytes: the data does not take the rest of
  // the body. The same holds for the modify row, which flips the flag and uses 0 as the last
  // number.
  v.push_back(WireCase("record insert", {CursorRecordInsert}, RecordInsertBody{6, 2, false, kWireDataBytes, 40}));
  v.push_back(WireCase("record modify", {CursorRecordModify}, RecordModifyBody{6, 0, true, kWireDataBytes, 0}));
  v.push_back(WireCase("record delete", {CursorRecordDelete}, RecordDeleteBody{6, 120}));
  // The 14 is the size of everything ahead of the key. It has to be updated if a fixed field of
  // this body changes width.
  v.push_back(WireCase("set to key", {CursorSetToKey}, SetToKeyBody{6, 2, 0, 10, true, kWireKeyBytes}, 14));
  v.push_back(WireCase("record for key", {CursorRecordGetForKey},
                   RecordGetForKeyBody{6, 1, 3, true, false, 120, 40, true, kWireKeyBytes}, 19));
  {
    // The two ends differ in every value, including key lengths of 12 and 6 bytes, so mixing them
    // up would alter the encoding. With two runs of bytes in the body, the row names no tail.
    RangeSetBody b;
    b.Handle = 6;
    b.Ends[0] = {1, 0, true, true, kWireKeyBytes};
    b.Ends[1] = {2, 4, false, false, kWireDataBytes};
    v.push_back(WireCase("range set", {CursorRangeSet}, b));
  }
  // The second key is empty, which pairs a zero-length run with a 12-byte one in the same body.
  v.push_back(WireCase("compare keys", {CursorCompareKeys},
                   CompareKeysBody{6, 1, 0, true, false, kWireKeyBytes, TqrBodyBytes()}));
  // The handle is the only field before the stream, so it accounts for all 4 bytes, where the
  // table rows above count 2 for theirs.
  v.push_back(WireCase("handle and stream", {CursorSetToFilter, CursorFilterAddCustom, CursorKeyFilterAddCustom},
                   HandleStreamBody{6, kWireDataBytes}, 4));
  v.push_back(WireCase("filter by id",
                   {CursorFilterActivate, CursorFilterDeactivate, CursorFilterRemove, CursorKeyFilterActivate,
                    CursorKeyFilterDeactivate, CursorKeyFilterRemove},
                   FilterByIdBody{6, 0}));
  // Cursor one-value messages.
  v.push_back(WireCase("handle and value", {CursorSetToCursor, CursorAutoIncSet}, HandleValueBody{6, 0xFFFFFFFE}));
  v.push_back(WireCase("record number get", {CursorRecNoGet}, RecNoGetBody{6, true}));
  // The negative record number checks that its sign is kept.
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
  // 65536 is the first value beyond 16 bits and would become 0 if cut to that width.
  v.push_back(WireCase("batch", {CursorRecordGetBatch}, RecordGetBatchBody{6, 65536, -1, 1}));
  v.push_back(WireCase("batch 2", {CursorRecordGetBatch2}, RecordGetBatch2Body{6, 65536, 10, 0}));
  v.push_back(WireCase("insert batch", {CursorRecordInsertBatch}, RecordInsertBatchBody{6, kWireDataBytes}, 4));
  // BLOBs, first generation.
  v.push_back(WireCase("blob create file", {CursorBlobCreateFile}, BlobCreateFileBody{6, "/tmp/b"}));
  // All eight bytes of the number are different, so a dropped or misplaced byte changes the
  // result.
  v.push_back(WireCase("blob", {CursorBlobDelete, CursorBlobFree, CursorBlobGetLength},
                   BlobBody{6, 0x0102030405060708}));
  v.push_back(WireCase("blob read", {CursorBlobRead}, BlobReadBody{6, 9, 100, 5000}));
  v.push_back(WireCase("blob write", {CursorBlobWrite}, BlobWriteBody{6, 9, 100, kWireDataBytes}));
  v.push_back(WireCase("blob truncate", {CursorBlobTruncate}, BlobTruncateBody{6, 9, 0}));
  v.push_back(WireCase("blob length ex", {CursorBlobGetLengthEx}, BlobGetLengthExBody{6, 9, true}));
  // BLOBs, second generation.
  v.push_back(WireCase("blob create 2", {CursorBlobCreate2}, BlobCreate2Body{.Handle = 6, .Field = 3}));
  // Fields left out of a designated initializer keep the body's defaults, and the named ones must
  // follow declaration order.
  v.push_back(WireCase("blob create file 2", {CursorBlobCreateFile2},
                   BlobCreateFile2Body{.Handle = 6, .Field = 3, .FileName = "/tmp/b"}));
  // The cast comes before the shift because shifting a 32-bit int by 40 is undefined. The result
  // needs more than 32 bits, so a narrowed blob number would arrive as 0.
  v.push_back(WireCase("blob number 2", {CursorBlobDelete2, CursorBlobFree2},
                   BlobNumber2Body{.Handle = 6, .Field = 3, .Blob = int64_t(1) << 40}));
  // An offset of 70000 cut to 16 bits would come back as 4464.
  v.push_back(WireCase("blob read 2", {CursorBlobRead2},
                   BlobRead2Body{.Handle = 6, .Field = 3, .Blob = 2, .Offset = 70000, .Length = 10, .ReadOriginal = true}));
  v.push_back(WireCase("blob write 2", {CursorBlobWrite2},
                   BlobWrite2Body{.Handle = 6, .Field = 3, .Blob = 2, .Offset = 1, .Data = kWireDataBytes}));
  v.push_back(WireCase("blob truncate 2", {CursorBlobTruncate2},
                   BlobTruncate2Body{.Handle = 6, .Field = 3, .Blob = 2, .Length = 40000}));
  // Field is negative here, unlike the 3 used in the other second-generation rows, so its sign is
  // checked as well.
  v.push_back(WireCase("blob length 2", {CursorBlobGetLength2},
                   BlobGetLength2Body{.Handle = 6, .Field = -1, .Blob = 2, .ReadOriginal = false}));
  // Streams and passwords.
  v.push_back(WireCase("stream write", {CursorTableStreamWrite}, TableStreamWriteBody{6, "Notes", kWireDataBytes}));
  v.push_back(WireCase("cursor password", {CursorChangePassword}, CursorPasswordBody{6, "pw"}));
  return v;
}

}  // namespace qr::wire_test
