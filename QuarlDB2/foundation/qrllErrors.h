// Result codes and their standard messages.
//
// Every engine operation answers an integer result code, 0 for success.  A
// code is category * 256 + condition; the wire carries it in 16 bits.  Codes
// below 15360 follow the platform's database error numbering, the engine's own
// lie in category 60.  This module owns the one table from code to English
// message; codes without a row get the fallback text, so a caller always has
// something to show.
//
// Every code has one name, qrErr + what it means, and code raises names,
// never bare numbers.  Names and message rows come from the one list below,
// sorted by code, so no name can exist without its row.
#pragma once

#include <cstdint>
#include <string>

// X(name, code, standard message), sorted by code.
#define QR_RESULT_CODES(X) \
  X(qrErrIllegalReentry, 8455, "System has been illegally re-entered.") \
  X(qrErrBeginningOfTable, 8705, "At beginning of table.") \
  X(qrErrEndOfTable, 8706, "At end of table.") \
  X(qrErrRecordDeleted, 8708, "Record/Key deleted.") \
  X(qrErrNoCurrentRecord, 8709, "No current record.") \
  X(qrErrRecordNotFound, 8710, "Could not find record.") \
  X(qrErrEndOfBlob, 8711, "End of BLOB.") \
  X(qrErrObjectNotFound, 8712, "Could not find object.") \
  X(qrErrCorruptHeader, 8961, "Corrupt table/index header.") \
  X(qrErrCorruptFile, 8962, "Corrupt file - other than header.") \
  X(qrErrCorruptIndex, 8965, "Corrupt index.") \
  X(qrErrReadFailure, 9217, "Read failure.") \
  X(qrErrWriteFailure, 9218, "Write failure.") \
  X(qrErrCannotAccessFile, 9221, "Cannot access file. File may be in use by another process.") \
  X(qrErrOutOfMemory, 9473, "Insufficient memory for this operation.") \
  X(qrErrTableFull, 9479, "Table is full.") \
  X(qrErrTooManyClients, 9486, "Too many clients.") \
  X(qrErrTooManyIndexes, 9487, "Too many indexes on table.") \
  X(qrErrKeyViolation, 9729, "Key violation.") \
  X(qrErrMinimumValidity, 9730, "Minimum validity check failed.") \
  X(qrErrMaximumValidity, 9731, "Maximum validity check failed.") \
  X(qrErrFieldRequired, 9732, "Field value required.") \
  X(qrErrMasterMissing, 9733, "Master record missing.") \
  X(qrErrMasterHasDetails, 9734, "Master has detail records. Cannot delete or modify.") \
  X(qrErrFieldBlank, 9740, "Field is blank.") \
  X(qrErrExpressionValidity, 9751, "Expression validity check failed.") \
  X(qrErrOutOfRange, 9985, "Number is out of range.") \
  X(qrErrInvalidParameter, 9986, "Invalid parameter.") \
  X(qrErrInvalidHandle, 9990, "Invalid handle to the function.") \
  X(qrErrCannotOpenFile, 9992, "Cannot open file.") \
  X(qrErrNoSuchIndex, 9997, "Index does not exist.") \
  X(qrErrInvalidBlobOffset, 9998, "Invalid offset into the BLOB.") \
  X(qrErrInvalidDescriptorNumber, 9999, "Invalid descriptor number.") \
  X(qrErrInvalidFieldType, 10000, "Invalid field type.") \
  X(qrErrInvalidFieldDescriptor, 10001, "Invalid field descriptor.") \
  X(qrErrInvalidFieldTransformation, 10002, "Invalid field transformation.") \
  X(qrErrInvalidRecordStructure, 10003, "Invalid record structure.") \
  X(qrErrInvalidDescriptor, 10004, "Invalid descriptor.") \
  X(qrErrInvalidIndexDescriptors, 10005, "Invalid array of index descriptors.") \
  X(qrErrNameNotUnique, 10009, "Name not unique in this context.") \
  X(qrErrUnknownDatabase, 10014, "Unknown database.") \
  X(qrErrInvalidPassword, 10015, "Invalid password given.") \
  X(qrErrNoSuchDirectory, 10018, "The alias references a directory that does not exist.") \
  X(qrErrTranslateOutOfBounds, 10019, "Translate Error. Value out of bounds.") \
  X(qrErrCursorOfOtherTable, 10020, "Cannot set cursor of one table to another.") \
  X(qrErrBookmarkMismatch, 10021, "Bookmarks do not match table.") \
  X(qrErrInvalidIndexName, 10022, "Invalid index name.") \
  X(qrErrInvalidIndexDescriptor, 10023, "Invalid index descriptor.") \
  X(qrErrNoSuchTable, 10024, "Table does not exist.") \
  X(qrErrIndexExists, 10027, "Index already exists.") \
  X(qrErrInvalidBlobLength, 10029, "Invalid BLOB length.") \
  X(qrErrInvalidBlobHandle, 10030, "Invalid BLOB handle in record buffer.") \
  X(qrErrTableOpen, 10031, "Table is open.") \
  X(qrErrUnknownUser, 10036, "Unknown user name or password.") \
  X(qrErrInvalidFieldName, 10038, "Invalid field name.") \
  X(qrErrInvalidTableName, 10039, "Invalid table name.") \
  X(qrErrInvalidFileExtension, 10042, "Invalid file extension.") \
  X(qrErrInvalidLanguageDriver, 10043, "Invalid language Driver.") \
  X(qrErrInvalidFilterHandle, 10050, "Filter handle is invalid") \
  X(qrErrInvalidFilter, 10051, "Invalid Filter") \
  X(qrErrInvalidAliasName, 10067, "Invalid alias name.") \
  X(qrErrInvalidName, 10068, "Invalid name.") \
  X(qrErrRecordLocked, 10241, "Record locked by another user.") \
  X(qrErrFileLocked, 10245, "File is locked.") \
  X(qrErrLockTimeout, 10249, "Lock time out.") \
  X(qrErrNoExclusiveUse, 10253, "Object cannot be opened for exclusive use.") \
  X(qrErrConflictingLock, 10254, "Conflicting lock in this session.") \
  X(qrErrDeadlock, 10255, "A deadlock was detected. You need to rollback this transaction.") \
  X(qrErrTransactionActive, 10256, "A user transaction is already in progress.") \
  X(qrErrNoTransaction, 10257, "No user transaction is currently in progress.") \
  X(qrErrRecordLockFailed, 10258, "Record lock failed.") \
  X(qrErrRecordChanged, 10259, "Couldn't perform the edit because another user changed the record.") \
  X(qrErrRecordDeletedOrMoved, 10260, "Couldn't perform the edit because another user deleted or moved the record.") \
  X(qrErrInsufficientRights, 10498, "Insufficient table rights for operation.") \
  X(qrErrDatabaseReadOnly, 10501, "Database is read only.") \
  X(qrErrFieldReadOnly, 10502, "Trying to modify read-only field.") \
  X(qrErrEncryptionNotSupported, 10503, "Encrypted tables not supported.") \
  X(qrErrNotABlob, 10753, "Field is not a BLOB.") \
  X(qrErrNotApplicable, 10756, "Operation not applicable.") \
  X(qrErrTableNotIndexed, 10757, "Table is not indexed.") \
  X(qrErrDifferentSessions, 10760, "Objects are not owned by the same session.") \
  X(qrErrTableReadOnly, 10763, "Table is read only.") \
  X(qrErrNoAssociatedIndex, 10764, "No associated index.") \
  X(qrErrOsError, 11047, "Unknown internal operating system error.") \
  X(qrErrNoServerEngine, 11114, "No ServerEngine is connected to the CommandHandler.") \
  X(qrErrLostConnection, 11276, "Lost communication with network server.") \
  X(qrErrCannotConnect, 11278, "Cannot locate or connect to network server.") \
  X(qrErrBlobError, 11896, "General BLOB error.") \
  X(qrErrIncompatibleVersion, 12039, "Server is incompatible version.") \
  X(qrErrHigherTableLevel, 12040, "Higher table level required") \
  X(qrErrNotSupported, 12289, "Capability not supported.") \
  X(qrErrBlobModified, 13058, "BLOB has been modified.") \
  X(qrErrTableExists, 13060, "Table already exists.") \
  X(qrErrUpdateAborted, 13062, "Update aborted.") \
  X(qrErrInvalidFileData, 15360, "TqrBaseFile contains invalid data") \
  X(qrErrCloseFailure, 15363, "File could not be closed") \
  X(qrErrCopyFailure, 15392, "Error when copying a file") \
  X(qrErrDeleteFailure, 15393, "Error when deleting a file") \
  X(qrErrRenameFailure, 15394, "Error when renaming a file") \
  X(qrErrInvalidBlockNumber, 15409, "Block number is either < 0, or >= number of blocks in file") \
  X(qrErrInvalidRecordReference, 15412, "Record reference number is invalid") \
  X(qrErrNotADataBlock, 15413, "Block read from file is not a data block") \
  X(qrErrNoHeaderAccessFactories, 15414, "A TqrServerEngine without file header access factories has been detected. Please add \"qrseAllEngines\" to your program's USES clause, and recompile.") \
  X(qrErrNewerTableVersion, 15415, "The table cannot be opened because it was created with a newer version of QuarlDB.") \
  X(qrErrNotAHeapBlock, 15416, "Block read from file is not a heap block") \
  X(qrErrNotAStreamBlock, 15421, "Block read from file is not a stream block") \
  X(qrErrNotAnIndexBlock, 15424, "Block read from file is not an index block") \
  X(qrErrIndexNumberOutOfRange, 15425, "Index number passed to routine is out of range") \
  X(qrErrBlobFileOpen, 15440, "An error occurred when opening the external file for a file BLOB") \
  X(qrErrBlobFileRead, 15441, "An error occurred when reading the external file for a file BLOB") \
  X(qrErrBlobFileClose, 15442, "An error occurred when closing the external file for a file BLOB") \
  X(qrErrTransactionCorrupt, 15443, "The transaction was corrupt due to an earlier failure. No commit took place. You need to rollback this transaction.") \
  X(qrErrFilterTimeout, 15444, "The filter timed out.") \
  X(qrErrTimeout, 15461, "The operation could not be completed in the allotted time.") \
  X(qrErrNotConnected, 15465, "The session is not connected to a server engine.") \
  X(qrErrIncompatibleDictionaries, 15488, "The cursor dictionaries are incompatible. Verify the correct field types, lengths, units, and decimal places have been specified.") \
  X(qrErrSameTable, 15489, "The cursors may not reference the same table for this operation.") \
  X(qrErrBlobTooLarge, 15490, "BLOB size exceeds maximum size.") \
  X(qrErrIncompatibleSubEngine, 15491, "Sub-Engine is incompatible with the selected file header structure.") \
  X(qrErrInvalidSegment, 15492, "Invalid segment number") \
  X(qrErrSegmentDeleted, 15493, "Segment has been deleted") \
  X(qrErrKeyTooLarge, 15494, "Maximum key size has been exceeded") \
  X(qrErrRecordTooLarge, 15495, "Maximum record size has been exceeded") \
  X(qrErrTempInvalidBlock, 15496, "Temporary Storage: Invalid block number") \
  X(qrErrTempFull, 15497, "Temporary Storage: Full") \
  X(qrErrStreamVersion, 15498, "Incompatible stream") \
  X(qrErrUnsupportedDescriptor, 15499, "Unsupported dictionary descriptor") \
  X(qrErrDictionaryReadOnly, 15500, "The data dictionary is read only") \
  X(qrErrDuplicateAutoInc, 15501, "Duplicated autoinc field") \
  X(qrErrObjectInUse, 15502, "Object is currently in use") \
  X(qrErrUnsupportedEngine, 15503, "Specified sub-engine is not supported") \
  X(qrErrUnsupportedHeaderAccess, 15504, "Specified file header access is not supported") \
  X(qrErrNoServerName, 15505, "Servername of the transport is not set") \
  X(qrErrDuplicateRecRev, 15506, "Duplicated RecRev field") \
  X(qrErrSignal, 15507, "A SIGNAL has be raised") \
  X(qrErrSameFolder, 15508, "The databases may not reference the same folder for this operation.") \
  X(qrErrRecoveryFailed, 15509, "Recovery failed.") \
  X(qrErrSqlInvalidToken, 15510, "Invalid token") \
  X(qrErrSqlSyntaxError, 15511, "Syntax error") \
  X(qrErrSqlNestingTooDeep, 15512, "Statement nested too deeply") \
  X(qrErrRefIntNestingTooDeep, 15519, "Referential actions nested too deeply") \
  X(qrErrUnexpected, 15521, "Unknown (unexpected exception object raised)") \
  X(qrErrUnknownMessage, 15522, "Message is unrecognized.")

namespace qr {

// Turns one list entry into one constant, for example qrErrKeyViolation with the value 9729; the
// text parameter is not used here. The semicolon belongs to the macro because the list puts no
// separator between its entries. Being inline, each constant is one entity shared by all sources
// that include this header.
#define QR_DECLARE_RESULT_CODE(name, code, text) inline constexpr int32_t name = code;
// The same list is expanded again in qrllErrors.cpp, there into the message rows, so an entry
// added to it yields both the name and the text. A new entry must go in at its place by code and
// the row count asserted there must be raised, or the build stops. The macro is undefined straight
// afterwards, as it has no use beyond this expansion.
QR_RESULT_CODES(QR_DECLARE_RESULT_CODE)
#undef QR_DECLARE_RESULT_CODE

// What an engine exception raised without a code answers at the boundary.
// It has no row on purpose: its message is the fallback text.
inline constexpr int32_t qrErrNoErrorCode = 15520;

// The category of a code: its low 16 bits shifted right by 8.
uint8_t qrErrorCategory(uint32_t code);

// The standard message of a code, or the fallback text for codes not in the
// table (0 included).  Never fails.
const std::string& qrErrorCodeToMessage(int32_t code);

// The categories other modules test for.
constexpr uint8_t qrecNotFound = 34;   // 8705..8712: passed over by datasets
// Compared with the result of qrErrorCategory. 8961 is 35 * 256 + 1 and 8965 is 35 * 256 + 5; the
// category as a whole spans 8960..9215, so a code added in that range is treated as corruption by
// a test for this value. The next entry in the list, 9217, already falls in category 36.
constexpr uint8_t qrecCorruption = 35; // 8961..8965

}  // namespace qr
