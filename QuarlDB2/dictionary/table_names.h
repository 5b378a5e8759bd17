// The name rules for tables, nested-table paths and aliases.
//
// Storage and the server engine check every name with these before they
// create, open or rename a table or alias; the referential-integrity
// descriptors check their target tables with them.  They belong with the
// server object family (the module of the server engine contract re-exports
// them).
//
// A table name is an identifier, or an identifier enclosed in "<" and ">"
// (in-memory tables).  A qualified name adds a path of nested tables after
// ":" ("T:Lines:Notes"); a path may step with "." (here) and ".." (up).
// Every check answers 0 or an error code and leaves the reason as the
// thread's pending error (so EqrBaseException(code) carries it); none
// raises.
#pragma once

#include <cstdint>
#include <string_view>

namespace qr {

// The separator of nested-table names in a path.
constexpr char qrChildNameSeparator = ':';

// "<name>" (3 characters or more) or "###name" (4 or more, the fourth not
// "#").
bool qrIsInMemoryTableName(std::string_view name);
// "##name": 3 characters or more, exactly two leading "#".
bool qrIsGlobalTempTableName(std::string_view name);
// "#name": 2 characters or more, exactly one leading "#".
bool qrIsLocalTempTableName(std::string_view name);

// A plain table name: no child part (`qrErrInvalidTableName` (10039)), an identifier (`qrErrInvalidTableName` (10039); a leading
// "$" only with allowReserved).  An empty name answers `qrErrNoSuchTable` (10024) "Table does not
// exist." instead when emptyMeansMissing.
[[nodiscard]] int32_t qrValidateTableName(std::string_view name, bool emptyMeansMissing, bool allowReserved);
// A path of nested-table names: each part "." or ".." or an identifier
// (`qrErrInvalidTableName` (10039)).
[[nodiscard]] int32_t qrValidateChildNames(std::string_view path);
// A table name followed by an optional path of nested tables.
[[nodiscard]] int32_t qrValidateQualifiedTableName(std::string_view name, bool emptyMeansMissing, bool allowReserved);
// An alias: an identifier (`qrErrInvalidAliasName` (10067)); an empty alias answers `qrErrUnknownDatabase` (10014) "Unknown
// database." when emptyMeansMissing.
[[nodiscard]] int32_t qrValidateAliasName(std::string_view name, bool emptyMeansMissing);

}  // namespace qr
