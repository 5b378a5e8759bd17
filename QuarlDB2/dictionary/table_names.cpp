/*
 * Checks table names, nested-table paths and aliases by cutting a name at its first separator and
 * passing the parts to qrCheckIdentifier. The qualified check treats the head as a plain table
 * name and walks the rest as a path. The functions work on views into the caller's characters,
 * keep no state between calls and stop at the first error. Where an empty name fails, the code can
 * be exchanged for one that says the object is missing.
 */
#include "dictionary/table_names.h"

#include "foundation/qrllExceptions.h"
#include "foundation/qrllUtils.h"

namespace qr {

namespace {

// Head and rest around the first separator; the rest is empty without one.
void SplitChild(std::string_view name, std::string_view& head, std::string_view& rest) {
  const size_t at = name.find(qrChildNameSeparator);
  if (at == std::string_view::npos) {
    head = name;
    rest = {};
  } else {
    head = name.substr(0, at);
    rest = name.substr(at + 1);
  }
}

bool EnclosedInAngles(std::string_view name) {
  return name.size() >= 3 && name.front() == '<' && name.back() == '>';
}

// Counts the whole run, so the prefix tests exclude each other: "##a" gives 2 and is global, not
// also local.
size_t LeadingHashes(std::string_view name) {
  size_t n = 0;
  while (n < name.size() && name[n] == '#') ++n;
  return n;
}

}  // namespace

bool qrIsInMemoryTableName(std::string_view name) {
  if (EnclosedInAngles(name)) return true;
  return name.size() >= 4 && LeadingHashes(name) == 3;
}

bool qrIsGlobalTempTableName(std::string_view name) { return name.size() >= 3 && LeadingHashes(name) == 2; }

bool qrIsLocalTempTableName(std::string_view name) { return name.size() >= 2 && LeadingHashes(name) == 1; }

int32_t qrValidateTableName(std::string_view name, bool emptyMeansMissing, bool allowReserved) {
  std::string_view head, rest;
  SplitChild(name, head, rest);
  if (!rest.empty())
    return EqrBaseException::ReturnPendingError(qrErrInvalidTableName,
                                                qrOriginMarker + " Child name separators \":\" are not allowed.");
  // The brackets come off before the identifier check: "<Tmp>" is checked as "Tmp".
  if (EnclosedInAngles(head)) head = head.substr(1, head.size() - 2);
  const int32_t result = qrCheckIdentifier(head, qrErrInvalidTableName, false, allowReserved);
  if (result != 0 && name.empty() && emptyMeansMissing) return qrErrNoSuchTable;
  return result;
}

int32_t qrValidateChildNames(std::string_view path) {
  // Iterative: a path from a stream may hold any number of parts.
  for (;;) {
    std::string_view head, rest;
    SplitChild(path, head, rest);
    if (head != "." && head != "..") {
      const int32_t result = qrCheckIdentifier(head, qrErrInvalidTableName, false, true);
      if (result != 0) return result;
    }
    if (rest.empty()) return 0;
    // "Lines:Notes" checks "Lines" in the first round, then "Notes", whose empty rest ends the
    // loop.
    path = rest;
  }
}

int32_t qrValidateQualifiedTableName(std::string_view name, bool emptyMeansMissing, bool allowReserved) {
  std::string_view head, rest;
  SplitChild(name, head, rest);
  // Passes false because only the whole name decides: ":Lines" has an empty head but is not an
  // empty name, so it keeps the head's error.
  int32_t result = qrValidateTableName(head, false, allowReserved);
  if (result == 0 && !rest.empty()) result = qrValidateChildNames(rest);
  if (result != 0 && name.empty() && emptyMeansMissing) return qrErrNoSuchTable;
  return result;
}

int32_t qrValidateAliasName(std::string_view name, bool emptyMeansMissing) {
  const int32_t result = qrCheckIdentifier(name, qrErrInvalidAliasName, false, true);
  if (result != 0 && name.empty() && emptyMeansMissing) return qrErrUnknownDatabase;
  return result;
}

}  // namespace qr
