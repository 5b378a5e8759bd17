// The folders of the process whose table files may differ from what the block
// cache and the callers were told: a commit failed after its journal was
// complete.  Until recovery has run on such a folder, every block operation
// on its files and every commit into it is refused, since the journal left
// there could otherwise undo later changes.
//
// One set for the process, shared by the buffer managers (block operations
// and commits raise `qrErrWriteFailure` (9218) with the first failure's text) and the journal
// (a journalled commit raises `qrErrRecoveryFailed` (15509)); recovering the folder's journals clears
// its entry.  Folders are told apart by the file system current when they are
// named and their normalised absolute path.
//
// Thread-safe; a process without failed folders checks without a lock.
#pragma once

#include <optional>
#include <string>

namespace qr {

// Marks folder failed; the text of its first failure is the one kept.
void qrFailFolder(const std::string& folder, const std::string& message);
// The text of the folder's failure, nothing when it has not failed.
std::optional<std::string> qrFolderFailure(const std::string& folder);
// Replaces the text of a failed folder's failure (nothing when it has not
// failed): a recovery that failed too says so.
void qrReplaceFolderFailure(const std::string& folder, const std::string& message);
void qrClearFailedFolder(const std::string& folder);
// Whether any folder of the process failed: a reader in a hot loop asks
// this first and names its folder only when one did.
bool qrAnyFolderFailed();

}  // namespace qr
