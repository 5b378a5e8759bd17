// Crash points of the commit protocol: named places where a test (or a user
// trying recovery from the shell) can end the process, to see what a crash
// there leaves on disk.
//
// The environment variable QR_CRASH_AT=<point> ends the process with
// _exit(3) when the commit reaches that point: "journal-written",
// "journal-complete", "tables-written", "tables-synced", "journal-removed";
// and, before the commit, "block-written-early" (a new block that left the
// cache, written to its place past the file's committed end),
// "journal-spilled" (the prior images of changed committed blocks leaving
// the cache made durable), "block-written-in-place" (one of those blocks
// written to its place), "spill-undone" (a rollback put them back, the
// journal not yet removed) and "block-swapped-out" (a changed block of a
// table file that left the cache for the temporary storage);
// QR_CRASH_AT=<point>:<N> ends it the Nth time the point is reached (a
// commit over several folders passes the journal points once per folder).
// Every crash point is also a sync point of the same name
// (foundation/sync_point.h), so a test can stop a thread there instead.
//
// Its own header so that modules below the journal (the system file) can
// mark a point without including the journal's.
#pragma once

#include <string_view>

namespace qr {

// Runs the sync point `point`, then ends the process at once (_exit(3)) when
// QR_CRASH_AT names it.
void qrCrashPoint(std::string_view point);

}  // namespace qr
