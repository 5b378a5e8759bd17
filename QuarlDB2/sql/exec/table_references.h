// What refuses a definition change to a table that others refer to: the
// stored objects and the other tables that name it.  DROP TABLE and ALTER
// TABLE ... RENAME ask the same questions and give the same texts.
#pragma once

#include "sql/proxy/sql_routine_dictionary.h"
#include <string>

namespace qr {

class TqrSqlDatabaseProxy;

// The kinds of stored objects asked, in the order their refusals name them.
struct TqrSqlReferringKind {
  TqrSqlRoutineKind Kind;
  const char* What;
};
inline constexpr TqrSqlReferringKind kSqlReferringKinds[] = {{TqrSqlRoutineKind::Trigger, "trigger"},
                                                             {TqrSqlRoutineKind::Function, "user-defined function"},
                                                             {TqrSqlRoutineKind::Procedure, "stored procedure"},
                                                             {TqrSqlRoutineKind::View, "view"}};

// Raises 'The table "T" cannot be <verb>. It is referred to from the ...'
// when a stored object or another table refers to the table.
void qrSqlRefuseReferencedTable(TqrSqlDatabaseProxy* database, const std::string& tableName, const char* verb);

}  // namespace qr
