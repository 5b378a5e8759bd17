// What the server engine asks of the machine: physical memory, free space of
// a volume, the temporary folder, a new GUID, the canonical form of a folder.
// Each answers false (or an empty text) when the system cannot tell, so the
// callers decide what an unknown value means.
#pragma once

#include <cstdint>
#include <string>

namespace qr {

// The physical memory the process may use: sysinfo's total, lowered to a
// numeric cgroup v2 "memory.max" of the process's group.
bool qrGetPhysicalMemory(uint64_t& bytes);
// The bytes of path's volume available to the caller (the file-system
// interface's free space).
bool qrGetFreeDiskSpace(const std::string& path, uint64_t& bytes);
// $TMPDIR when set and not empty, else "/tmp".
std::string qrSystemTempFolder();
// False only when the system says no process of that number exists (a
// process of another user, or one the system cannot ask about, counts as
// alive).
bool qrProcessMayBeAlive(int64_t pid);
// 16 random bytes from the system's GUID generator; all zero when it fails.
void qrNewGuid(uint8_t (&bytes)[16]);
// The folder's canonical path (symbolic links and "." / ".." resolved) with
// a trailing "/"; empty when the directory does not exist.
std::string qrCanonicalFolder(const std::string& path);

}  // namespace qr
