// What a served client may reach of the server's folders.  A served engine's
// folders are the ones its aliases name; a client that could open any path
// by name could read and write wherever the server process can.  The
// command handler marks a session it opens for a restricted server, and
// every way a session opens a folder by path (a by-path open over the wire,
// a database named in SQL text) passes the one check below.
//
// Invariants:
//   - "." and ".." and symbolic links are resolved before the comparison (a
//     link inside an alias that points out of it leads out of it), and the
//     folder handed on to the engine is the resolved one, so a link swapped
//     after the check is not followed again by name;
//   - relative paths and the engine's in-memory folders ("#...") are never
//     inside an alias's folder;
//   - a refusal names no path: a client must not learn which folders exist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qr {

class TqrAbstractSession;

// A path as the engine takes it: without leading and trailing spaces.
std::string qrTrimmedPath(std::string_view path);

// The absolute folder an alias's path names, as the engine takes it
// (relative to the server's working folder when not absolute, links
// resolved); empty for an in-memory folder.
std::string qrResolvedAliasFolder(const std::string& aliasPath);

// 0 when `session` may open `path` by path (any path when the session's
// reach is not restricted; `path` is then left as it is).  Restricted, only
// a folder inside one of the session's alias folders is taken, and `path`
// becomes its resolved form; anything else answers
// `qrErrNoSuchDirectory` (10018) with no text of its own.
[[nodiscard]] int32_t qrCheckServedPath(TqrAbstractSession& session, std::string& path);

}  // namespace qr
