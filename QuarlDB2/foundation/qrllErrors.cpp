#include "qrllErrors.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qr {
namespace {

struct Row {
  int32_t code;
  const char* text;
};

// Sorted by code; looked up by binary search.
constexpr Row kMessages[] = {
    {8455, "System has been illegally re-entered."},
    {8705, "At beginning of table."},
    {8706, "At end of table."},
    {8708, "Record/Key deleted."},
    {8709, "No current record."},
    {8710, "Could not find record."},
    {8711, "End of BLOB."},
    {8712, "Could not find object."},
    {8961, "Corrupt table/index header."},
    {8962, "Corrupt file - other than header."},
    {8965, "Corrupt index."},
    {9217, "Read failure."},
    {9218, "Write failure."},
    {9221, "Cannot access file. File may be in use by another process."},
    {9473, "Insufficient memory for this operation."},
    {9479, "Table is full."},
    {9486, "Too many clients."},
    {9487, "Too many indexes on table."},
    {9729, "Key violation."},
    {9730, "Minimum validity check failed."},
    {9731, "Maximum validity check failed."},
    {9732, "Field value required."},
    {9733, "Master record missing."},
    {9734, "Master has detail records. Cannot delete or modify."},
    {9740, "Field is blank."},
    {9751, "Expression validity check failed."},
    {9985, "Number is out of range."},
    {9986, "Invalid parameter."},
    {9990, "Invalid handle to the function."},
    {9992, "Cannot open file."},
    {9997, "Index does not exist."},
    {9998, "Invalid offset into the BLOB."},
    {9999, "Invalid descriptor number."},
    {10000, "Invalid field type."},
    {10001, "Invalid field descriptor."},
    {10002, "Invalid field transformation."},
    {10003, "Invalid record structure."},
    {10004, "Invalid descriptor."},
    {10005, "Invalid array of index descriptors."},
    {10009, "Name not unique in this context."},
    {10014, "Unknown database."},
    {10015, "Invalid password given."},
    {10018, "The alias references a directory that does not exist."},
    {10019, "Translate Error. Value out of bounds."},
    {10020, "Cannot set cursor of one table to another."},
    {10021, "Bookmarks do not match table."},
    {10022, "Invalid index name."},
    {10023, "Invalid index descriptor."},
    {10024, "Table does not exist."},
    {10027, "Index already exists."},
    {10029, "Invalid BLOB length."},
    {10030, "Invalid BLOB handle in record buffer."},
    {10031, "Table is open."},
    {10036, "Unknown user name or password."},
    {10038, "Invalid field name."},
    {10039, "Invalid table name."},
    {10042, "Invalid file extension."},
    {10043, "Invalid language Driver."},
    {10050, "Filter handle is invalid"},
    {10051, "Invalid Filter"},
    {10067, "Invalid alias name."},
    {10068, "Invalid name."},
    {10241, "Record locked by another user."},
    {10245, "File is locked."},
    {10249, "Lock time out."},
    {10253, "Object cannot be opened for exclusive use."},
    {10254, "Conflicting lock in this session."},
    {10255, "A deadlock was detected. You need to rollback this transaction."},
    {10256, "A user transaction is already in progress."},
    {10257, "No user transaction is currently in progress."},
    {10258, "Record lock failed."},
    {10259, "Couldn't perform the edit because another user changed the record."},
    {10260, "Couldn't perform the edit because another user deleted or moved the record."},
    {10498, "Insufficient table rights for operation."},
    {10501, "Database is read only."},
    {10502, "Trying to modify read-only field."},
    {10503, "Encrypted tables not supported."},
    {10753, "Field is not a BLOB."},
    {10756, "Operation not applicable."},
    {10757, "Table is not indexed."},
    {10760, "Objects are not owned by the same session."},
    {10763, "Table is read only."},
    {10764, "No associated index."},
    {11047, "Unknown internal operating system error."},
    {11114, "No ServerEngine is connected to the CommandHandler."},
    {11276, "Lost communication with network server."},
    {11278, "Cannot locate or connect to network server."},
    {11896, "General BLOB error."},
    {12039, "Server is incompatible version."},
    {12040, "Higher table level required"},
    {12289, "Capability not supported."},
    {13058, "BLOB has been modified."},
    {13060, "Table already exists."},
    {13062, "Update aborted."},
    {15360, "TqrBaseFile contains invalid data"},
    {15363, "File could not be closed"},
    {15392, "Error when copying a file"},
    {15393, "Error when deleting a file"},
    {15394, "Error when renaming a file"},
    {15409, "Block number is either < 0, or >= number of blocks in file"},
    {15412, "Record reference number is invalid"},
    {15413, "Block read from file is not a data block"},
    {15414, "A TqrServerEngine without file header access factories has been detected. Please add \"qrseAllEngines\" to your program's USES clause, and recompile."},
    {15415, "The table cannot be opened because it was created with a newer version of QuarlDB."},
    {15416, "Block read from file is not a heap block"},
    {15421, "Block read from file is not a stream block"},
    {15424, "Block read from file is not an index block"},
    {15425, "Index number passed to routine is out of range"},
    {15440, "An error occurred when opening the external file for a file BLOB"},
    {15441, "An error occurred when reading the external file for a file BLOB"},
    {15442, "An error occurred when closing the external file for a file BLOB"},
    {15443, "The transaction was corrupt due to an earlier failure. No commit took place. You need to rollback this transaction."},
    {15444, "The filter timed out."},
    {15461, "The operation could not be completed in the allotted time."},
    {15465, "The session is not connected to a server engine."},
    {15488, "The cursor dictionaries are incompatible. Verify the correct field types, lengths, units, and decimal places have been specified."},
    {15489, "The cursors may not reference the same table for this operation."},
    {15490, "BLOB size exceeds maximum size."},
    {15491, "Sub-Engine is incompatible with the selected file header structure."},
    {15492, "Invalid segment number"},
    {15493, "Segment has been deleted"},
    {15494, "Maximum key size has been exceeded"},
    {15495, "Maximum record size has been exceeded"},
    {15496, "Temporary Storage: Invalid block number"},
    {15497, "Temporary Storage: Full"},
    {15498, "Incompatible stream"},
    {15499, "Unsupported dictionary descriptor"},
    {15500, "The data dictionary is read only"},
    {15501, "Duplicated autoinc field"},
    {15502, "Object is currently in use"},
    {15503, "Specified sub-engine is not supported"},
    {15504, "Specified file header access is not supported"},
    {15505, "Servername of the transport is not set"},
    {15506, "Duplicated RecRev field"},
    {15507, "A SIGNAL has be raised"},
    {15508, "The databases may not reference the same folder for this operation."},
    {15509, "Recovery failed."},
    {15521, "Unknown (unexpected exception object raised)"},
    {15522, "Message is unrecognized."},
};

constexpr bool SortedByCode() {
  for (size_t i = 1; i < std::size(kMessages); ++i)
    if (kMessages[i - 1].code >= kMessages[i].code) return false;
  return true;
}
static_assert(SortedByCode(), "message table must stay sorted by code");
static_assert(std::size(kMessages) == 139);

}  // namespace

uint8_t qrErrorCategory(uint32_t code) { return static_cast<uint8_t>((code & 0xFFFF) >> 8); }

const std::string& qrErrorCodeToMessage(int32_t code) {
  // Built once; references stay valid for the life of the process.
  static const auto* texts = [] {
    auto* v = new std::array<std::string, std::size(kMessages)>();
    for (size_t i = 0; i < std::size(kMessages); ++i) (*v)[i] = kMessages[i].text;
    return v;
  }();
  static const std::string fallback = "Unknown (server exception object has unknown error code)";
  auto it = std::lower_bound(std::begin(kMessages), std::end(kMessages), code,
                             [](const Row& r, int32_t c) { return r.code < c; });
  if (it == std::end(kMessages) || it->code != code) return fallback;
  return (*texts)[static_cast<size_t>(it - std::begin(kMessages))];
}

}  // namespace qr
