// Names of field types and lock kinds, and the journal file extension.
//
// The display name appears in messages; the constant name and the two SQL
// names are what the SQL engine shows (meta-table columns, messages).
#pragma once

#include "foundation/qrsdTypes.h"
#include <cstdint>
#include <string_view>

namespace qr {

struct TqrFieldTypeNames {
  std::string_view constantName;  // "qrtBLOB": differs from the enum name in case only
  std::string_view displayName;   // "BLOB"
  std::string_view sqlName;       // "BINARY LARGE OBJECT"; empty for qrtInterval
  std::string_view sqlVaryingName;
};

const TqrFieldTypeNames& qrFieldTypeNames(TqrFieldType t);
inline std::string_view qrFieldTypeDisplayName(TqrFieldType t) { return qrFieldTypeNames(t).displayName; }

// Lock kinds with "unknown" and "transaction" around them (indices 0..4) and
// without them (0..2), as lock-failure texts name them.
extern const std::string_view qrLockKindNamesFull[5];
extern const std::string_view qrLockKindNames[3];

// The engine's version number: table file headers, streams written for the
// engine itself, and the version a session reports when none was given.
inline constexpr int32_t qrEngineVersion = 20705;

// Extension of journal files.
inline constexpr std::string_view qrJournalFileExtension = "n$2";

}  // namespace qr
