// The protocol's vocabulary: every message id of the engine contract, named
// once.  QR_WIRE_MESSAGES lists each message as X(Name, id) in ascending order
// of id; the enumerators of msg::TqrMsg, the log names the command handler
// writes and the table below are all made from that one list, so a message's
// name, its id and its log name cannot drift apart.  Both sides of the wire
// (the remote objects and the command handler) name messages only through
// msg::TqrMsg.
//
// An id is an object kind in its high byte (TqrMsgKind) and an operation in
// its low byte; the operations every object kind shares (time-out, options,
// close) sit at fixed low bytes (TqrMsgOp).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// clang-format off
#define QR_WIRE_MESSAGES(X, XL) \
  X(SessionAliasAdd,                   0x0101) \
  X(SessionAliasDelete,                0x0102) \
  X(SessionAliasModify,                0x0103) \
  X(SessionAliasGetList,               0x0104) \
  X(SessionAliasGetPath,               0x0105) \
  X(SessionCloseInactiveFolders,       0x0111) \
  X(SessionCloseInactiveTables,        0x0112) \
  X(SessionDatabaseOpen,               0x0121) \
  X(SessionDatabaseOpen2,              0x0122) \
  X(SessionGetRegisteredEngines,       0x0131) \
  X(SessionPasswordAdd,                0x0141) \
  X(SessionPasswordRemove,             0x0142) \
  X(SessionPasswordRemoveAll,          0x0143) \
  X(SessionTransContextCreate,         0x0151) \
  X(SessionSetTimeout,                 0x01F0) \
  X(SessionFailed,                     0x01F1) \
  X(SessionFailedPermanent,            0x01F2) \
  X(SessionOptionClear,                0x01F3) \
  X(SessionOptionSet,                  0x01F4) \
  X(SessionOptionGet,                  0x01F5) \
  X(SessionOptionGetEffective,         0x01F6) \
  X(SessionOptionList,                 0x01F7) \
  X(SessionOptionListEffective,        0x01F8) \
  X(DatabaseTransactionStart,          0x0201) \
  X(DatabaseTransactionStartWith,      0x0202) \
  X(DatabaseTransactionCommit,         0x0203) \
  X(DatabaseTransactionRollback,       0x0204) \
  X(DatabaseTransactionCorrupted,      0x0205) \
  X(DatabaseTransactionGetLevel,       0x0206) \
  X(DatabaseTableBuild,                0x0211) \
  X(DatabaseTablePack,                 0x0212) \
  X(DatabaseTableRebuildIndex,         0x0213) \
  X(DatabaseTableRestructure,          0x0214) \
  X(DatabaseTableAddIndex,             0x0215) \
  X(DatabaseTableDropIndex,            0x0216) \
  X(DatabaseTableRename,               0x0217) \
  X(DatabaseTableDelete,               0x0218) \
  X(DatabaseTableEmpty,                0x0219) \
  X(DatabaseTableRecover,              0x021A) \
  X(DatabaseTableChangePassword,       0x021B) \
  X(DatabaseTableBackup,               0x021C) \
  X(DatabaseTableExists,               0x0221) \
  X(DatabaseTableGetDictionary,        0x0222) \
  X(DatabaseTableGetList,              0x0223) \
  X(nmDatabaseTableAutoIncGet,         0x0224) \
  X(DatabaseGetChangedTables,          0x0226) \
  X(DatabaseCursorOpen,                0x0231) \
  X(DatabaseCursorOpen2,               0x0232) \
  X(DatabaseStatementAlloc,            0x0241) \
  X(DatabaseStatementExecDirect,       0x0242) \
  X(DatabaseGetFreeSpace,              0x0251) \
  X(DatabaseGetPath,                   0x0252) \
  X(DatabaseSetTimeout,                0x02F0) \
  X(DatabaseOptionClear,               0x02F3) \
  X(DatabaseOptionSet,                 0x02F4) \
  X(DatabaseOptionGet,                 0x02F5) \
  X(DatabaseOptionGetEffective,        0x02F6) \
  X(DatabaseOptionList,                0x02F7) \
  X(DatabaseOptionListEffective,       0x02F8) \
  X(DatabaseClose,                     0x02FF) \
  X(CursorSetToBegin,                  0x0301) \
  X(CursorSetToCursor,                 0x0302) \
  X(CursorSetToEnd,                    0x0303) \
  X(CursorSetToFilter,                 0x0304) \
  X(CursorGetBookmark,                 0x0311) \
  X(CursorCompareBookmarks,            0x0312) \
  X(CursorSetToBookmark,               0x0313) \
  X(CursorRecNoGet,                    0x0316) \
  X(CursorRecNoSet,                    0x0317) \
  X(CursorRecordGet,                   0x0321) \
  X(CursorRecordGetNext,               0x0322) \
  X(CursorRecordGetPrior,              0x0323) \
  X(CursorRecordInsert,                0x0331) \
  X(CursorRecordModify,                0x0332) \
  X(CursorRecordDelete,                0x0333) \
  X(CursorRecordIsLocked,              0x0341) \
  X(CursorRecordLockRelease,           0x0342) \
  X(CursorAutoIncGet,                  0x0351) \
  X(CursorAutoIncSet,                  0x0352) \
  X(CursorFilterAddCustom,             0x0361) \
  X(CursorFilterSetTimeout,            0x0362) \
  X(CursorFilterActivate,              0x0363) \
  X(CursorFilterDeactivate,            0x0364) \
  X(CursorFilterRemove,                0x0365) \
  X(CursorKeyFilterAddCustom,          0x036A) \
  X(CursorKeyFilterActivate,           0x036B) \
  X(CursorKeyFilterDeactivate,         0x036C) \
  X(CursorKeyFilterRemove,             0x036D) \
  X(CursorSwitchToIndex,               0x0371) \
  X(CursorGetIndexID,                  0x0372) \
  X(CursorSetToKey,                    0x0373) \
  X(CursorRecordGetForKey,             0x0374) \
  X(CursorRangeReset,                  0x0375) \
  X(CursorRangeSet,                    0x0376) \
  X(CursorCompareKeys,                 0x0377) \
  X(CursorRecordGetBatch,              0x0381) \
  X(CursorRecordInsertBatch,           0x0382) \
  X(CursorCopyRecords,                 0x0383) \
  X(CursorDeleteRecords,               0x0384) \
  X(CursorRecordGetBatch2,             0x0385) \
  XL(CursorCopyRecordsEx,             0x0386, CursorCopyRecords) \
  X(CursorBlobCreate,                  0x0391) \
  X(CursorBlobCreateFile,              0x0392) \
  X(CursorBlobDelete,                  0x0393) \
  X(CursorBlobFree,                    0x0394) \
  X(CursorBlobRead,                    0x0395) \
  X(CursorBlobWrite,                   0x0396) \
  X(CursorBlobTruncate,                0x0397) \
  X(CursorBlobGetLength,               0x0398) \
  X(CursorBlobGetLengthEx,             0x039A) \
  X(CursorTableStreamGetList,          0x03A1) \
  X(CursorTableStreamWrite,            0x03A2) \
  X(CursorTableStreamRead,             0x03A3) \
  X(CursorTableStreamDelete,           0x03A4) \
  X(CursorTableIsLocked,               0x03B1) \
  X(CursorTableLockAcquire,            0x03B2) \
  X(CursorTableLockRelease,            0x03B3) \
  X(CursorDuplicate,                   0x03C1) \
  X(CursorChangePassword,              0x03C2) \
  X(CursorGetRecordCount,              0x03D1) \
  X(CursorGetRecordCountAsync,         0x03D2) \
  X(CursorGetRecordCountEx,            0x03D3) \
  X(CursorGetRecordCountExAsync,       0x03D4) \
  X(CursorSetTimeout,                  0x03F0) \
  X(CursorOptionClear,                 0x03F3) \
  X(CursorOptionSet,                   0x03F4) \
  X(CursorOptionGet,                   0x03F5) \
  X(CursorOptionGetEffective,          0x03F6) \
  X(CursorOptionList,                  0x03F7) \
  X(CursorOptionListEffective,         0x03F8) \
  X(CursorClose,                       0x03FF) \
  X(StatementPrepare,                  0x0401) \
  X(StatementExec,                     0x0402) \
  X(StatementSetParams,                0x0403) \
  X(StatementGetParams,                0x0404) \
  X(StatementSetTimeout,               0x04F0) \
  X(StatementOptionClear,              0x04F3) \
  X(StatementOptionSet,                0x04F4) \
  X(StatementOptionGet,                0x04F5) \
  X(StatementOptionGetEffective,       0x04F6) \
  X(StatementOptionList,               0x04F7) \
  X(StatementOptionListEffective,      0x04F8) \
  X(StatementClose,                    0x04FF) \
  X(TaskGetStatus,                     0x0501) \
  X(TaskCancel,                        0x0502) \
  X(TaskOptionClear,                   0x05F3) \
  X(TaskOptionSet,                     0x05F4) \
  X(TaskOptionGet,                     0x05F5) \
  X(TaskOptionGetEffective,            0x05F6) \
  X(TaskOptionList,                    0x05F7) \
  X(TaskOptionListEffective,           0x05F8) \
  X(TaskClose,                         0x05FF) \
  X(DatabaseTablePack2,                0x0712) \
  X(DatabaseTableRebuildIndex2,        0x0713) \
  X(DatabaseTableRestructure2,         0x0714) \
  X(DatabaseTableDropIndex2,           0x0716) \
  X(DatabaseTableRename2,              0x0717) \
  X(DatabaseTableDelete2,              0x0718) \
  X(DatabaseTableEmpty2,               0x0719) \
  X(DatabaseTableRecover2,             0x071A) \
  X(DatabaseTableExists2,              0x0721) \
  X(DatabaseTableGetDictionary2,       0x0722) \
  X(CursorBlobCreate2,                 0x0891) \
  X(CursorBlobCreateFile2,             0x0892) \
  X(CursorBlobDelete2,                 0x0893) \
  X(CursorBlobFree2,                   0x0894) \
  X(CursorBlobRead2,                   0x0895) \
  X(CursorBlobWrite2,                  0x0896) \
  X(CursorBlobTruncate2,               0x0897) \
  X(CursorBlobGetLength2,              0x089A) \
  X(TransContextTransactionStart,      0x0901) \
  X(TransContextTransactionStartWith,  0x0902) \
  X(TransContextTransactionCommit,     0x0903) \
  X(TransContextTransactionRollback,   0x0904) \
  X(TransContextTransactionCorrupted,  0x0905) \
  X(TransContextTransactionGetLevel,   0x0906) \
  X(TransContextSetTimeout,            0x09F0) \
  X(TransContextOptionClear,           0x09F3) \
  X(TransContextOptionSet,             0x09F4) \
  X(TransContextOptionGet,             0x09F5) \
  X(TransContextOptionGetEffective,    0x09F6) \
  X(TransContextOptionList,            0x09F7) \
  X(TransContextOptionListEffective,   0x09F8) \
  X(TransContextClose,                 0x09FF) \
  X(DatabaseCloseV1,                   0x21FF)
// clang-format on

namespace qr {
namespace msg {

// Unscoped so that an id converts to the integers frames carry; the
// namespace keeps the names out of qr.
enum TqrMsg : uint16_t {
// An X entry turns into one enumerator with its id as the value, for example SessionAliasAdd =
// 0x0101.
#define QR_WIRE_MESSAGE_ENUM(name, id) name = id,
// The log name is dropped here, so CursorCopyRecordsEx stays a separate enumerator (0x0386) beside
// CursorCopyRecords (0x0383) although both write the same name to the log.
#define QR_WIRE_MESSAGE_ENUM_LOGGED(name, id, logName) name = id,
  // The enumerators of this and the other unscoped enums below all land in namespace msg, so a new
  // message must not take a name such as KindCursor or OpClose.
  QR_WIRE_MESSAGES(QR_WIRE_MESSAGE_ENUM, QR_WIRE_MESSAGE_ENUM_LOGGED)
#undef QR_WIRE_MESSAGE_ENUM_LOGGED
#undef QR_WIRE_MESSAGE_ENUM
};

// The object kind of an id's high byte.
enum TqrMsgKind : uint16_t {
  // The kind values keep the high byte in place, so they compare with id & 0xFF00 without a shift:
  // 0x0121 & 0xFF00 gives 0x100. The suffix 2 in a message name does not decide the kind:
  // SessionDatabaseOpen2 (0x0122) is still a session message.
  KindSession = 0x100,
  // The first generation's table messages live here as well, next to transactions, cursor opening
  // and statements. DatabaseCursorOpen2 (0x0232) also belongs to this kind and not to
  // KindDatabase2.
  KindDatabase = 0x200,
  // CursorRecordGetBatch2 (0x0385) stays in this kind; only the BLOB messages ending in 2 move to
  // KindCursor2.
  KindCursor = 0x300,
  KindStatement = 0x400,
  // The list has no time-out message for this kind: after TaskCancel (0x0502) it goes straight on
  // to TaskOptionClear (0x05F3).
  KindTask = 0x500,
  // The value does not follow on from KindTask: 0x0700 and 0x0800 are KindDatabase2 and
  // KindCursor2 below, and no listed message has 0x06 as its high byte.
  KindTransContext = 0x900,
};

// The second generation's database table messages, its cursor BLOB
// messages, and the first generation's database close.
enum TqrMsgKind2 : uint16_t {
  // Masking one member of the group gives the kind of the whole group: 0x0712 & 0xFF00 is 0x0700.
  // The values are taken from the list so that they follow it if the group is renumbered.
  KindDatabase2 = DatabaseTablePack2 & 0xFF00,
  // CursorBlobCreate2 is 0x0891, which gives 0x0800.
  KindCursor2 = CursorBlobCreate2 & 0xFF00,
  // DatabaseCloseV1 is 0x21FF, which gives 0x2100. It is the only listed message of this kind, and
  // its low byte is the common OpClose.
  KindDatabaseV1 = DatabaseCloseV1 & 0xFF00,
};

// The transaction operations a database and a transaction context share.
enum TqrMsgTransOp : uint16_t {
  // 0x0201 & 0xFF is 0x01, and TransContextTransactionStart (0x0901) has the same low byte. An
  // operation means something only together with its kind: 0x01 is also the low byte of
  // SessionAliasAdd, CursorSetToBegin, StatementPrepare and TaskGetStatus, so the kind has to be
  // known before these values are compared.
  OpTransactionStart = DatabaseTransactionStart & 0xFF,
  // 0x02, from 0x0202 and equally 0x0902. The values come from the database messages alone, so
  // renumbering one side of the pair without the other would break the match.
  OpTransactionStartWith = DatabaseTransactionStartWith & 0xFF,
  OpTransactionCommit = DatabaseTransactionCommit & 0xFF,
  OpTransactionRollback = DatabaseTransactionRollback & 0xFF,
  // 0x05, shared by 0x0205 and 0x0905.
  OpTransactionCorrupted = DatabaseTransactionCorrupted & 0xFF,
  // 0x06 is the last operation the two kinds have in common below the option range; the database's
  // next message, 0x0211, has no counterpart under 0x09.
  OpTransactionGetLevel = DatabaseTransactionGetLevel & 0xFF,
};

// The table operations both generations of database messages share.
enum TqrMsgTableOp : uint16_t {
  // 0x12, from 0x0212 and 0x0712. The same low byte under KindSession is
  // SessionCloseInactiveTables and under KindCursor is CursorCompareBookmarks.
  OpTablePack = DatabaseTablePack & 0xFF,
  // 0x13. The next low byte, 0x14 (restructure), also exists in both generations but has no
  // enumerator here, and the same goes for 0x16 (drop index) and 0x17 (rename).
  OpTableRebuildIndex = DatabaseTableRebuildIndex & 0xFF,
  // 0x18, from 0x0218 and 0x0718.
  OpTableDelete = DatabaseTableDelete & 0xFF,
  OpTableEmpty = DatabaseTableEmpty & 0xFF,
  // 0x1A is the highest of the 0x1x operations found in both generations; 0x1B (change password)
  // and 0x1C (backup) are listed under 0x02 only.
  OpTableRecover = DatabaseTableRecover & 0xFF,
  // 0x21, from 0x0221 and 0x0721. Under KindSession this low byte opens a database, and under
  // KindCursor it reads a record.
  OpTableExists = DatabaseTableExists & 0xFF,
  // 0x22, from 0x0222 and 0x0722. The table list that follows at 0x0223 has no second message.
  OpTableGetDictionary = DatabaseTableGetDictionary & 0xFF,
};

// The BLOB operations both generations of cursor messages share.
enum TqrMsgBlobOp : uint16_t {
  // 0x91, from 0x0391 and 0x0891. From here to OpBlobTruncate the low bytes run from 0x91 to 0x97
  // without a gap, in the same order in both generations.
  OpBlobCreate = CursorBlobCreate & 0xFF,
  OpBlobCreateFile = CursorBlobCreateFile & 0xFF,
  OpBlobDelete = CursorBlobDelete & 0xFF,
  OpBlobFree = CursorBlobFree & 0xFF,
  OpBlobRead = CursorBlobRead & 0xFF,
  OpBlobWrite = CursorBlobWrite & 0xFF,
  // 0x97 is the last low byte at which the two generations line up name for name; the length
  // queries below do not.
  OpBlobTruncate = CursorBlobTruncate & 0xFF,
  // 0x98 occurs only under KindCursor, as CursorBlobGetLength (0x0398); no listed message is
  // 0x0898.
  OpBlobGetLength = CursorBlobGetLength & 0xFF,
  // 0x9A is the length query of the second generation too: CursorBlobGetLength2 is 0x089A, so it
  // matches this value and not OpBlobGetLength, despite its name. Code that handles both
  // generations by low byte must expect the second one's length request here.
  OpBlobGetLengthEx = CursorBlobGetLengthEx & 0xFF,
};

// The operations every object kind answers, at the same low byte.
enum TqrMsgOp : uint16_t {
  // Found under the session, database, cursor, statement and transaction context kinds. The two
  // low bytes after it, 0xF1 and 0xF2, are used by the session alone (SessionFailed and
  // SessionFailedPermanent), which is why the options start at 0xF3.
  OpSetTimeout = 0xF0,
  // The six option operations, 0xF3 to 0xF8, are listed for each kind in TqrMsgKind.
  // KindDatabase2, KindCursor2 and KindDatabaseV1 have none. Combining a kind with one of them
  // gives the message id: KindCursor | OpOptionClear is 0x03F3, CursorOptionClear.
  OpOptionClear = 0xF3,
  OpOptionSet = 0xF4,
  // Reads 0xF5, one below the separate request for the effective value: 0x02F5 is
  // DatabaseOptionGet, 0x02F6 is DatabaseOptionGetEffective.
  OpOptionGet = 0xF5,
  OpOptionGetEffective = 0xF6,
  OpOptionList = 0xF7,
  OpOptionListEffective = 0xF8,
  // The list has no 0x01FF, so a session has no close message of its own here. DatabaseClose
  // (0x02FF) and DatabaseCloseV1 (0x21FF) both reduce to this value and differ only in kind.
  OpClose = 0xFF,
};

}  // namespace msg

// The table fills this struct by position, as {id, name}, so the two members must keep their
// order.
struct TqrMessageInfo {
  // Sixteen bits hold any id of the list, the largest being 0x21FF. An entry above 0xFFFF would
  // not compile, because a braced initializer refuses a constant that does not fit.
  uint16_t Id;
  // Views a string literal made by the preprocessor, which lives as long as the program, so copies
  // of the struct stay valid and nothing has to be freed.
  std::string_view LogName;
};

// Every id, in ascending order of id.
std::span<const TqrMessageInfo> qrMessageTable();
// The log name of an id (its low 16 bits), empty when the id has none.
std::string_view qrMessageLogName(uint32_t id);

}  // namespace qr
