// Registration of the SQL library's classes (see register_sql.h).
#include "sql/register_sql.h"
#include "sql/eval/qrsqlBuiltinFunctions.h"
#include "sql/eval/qrsqlEngine.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpFunctions.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrSqlDataManip.h"
#include "sql/tree/qrSqlTest.h"
#include "sql/tree/qrsqlBase.h"
#include "sql/tree/qrsqlDataDef.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/qrsqlViews.h"
#include "sql/tree/sql_literals.h"

namespace qr {

// Runs one fixed sequence: the node classes module by module, then the rule statements, and the
// built-in functions last. qrUnregisterSqlNodeClasses mirrors it call by call, so a module added
// here needs its counterpart at the mirrored place there.
void qrRegisterSqlNodeClasses() {
  qrRegisterSqlBase();
  qrRegisterSqlLiterals();
  qrRegisterSqlCondExp();
  qrRegisterSqlPredicates();
  qrRegisterSqlFunctions();
  qrRegisterSqlTableExp();
  qrRegisterSqlDataManip();
  qrRegisterSqlTest();
  qrRegisterSqlPSM();
  qrRegisterSqlViews();
  qrRegisterSqlDataDef();
  qrInstallSqlRuleStatements();
  qrRegisterBuiltinFunctions(nullptr);
}

// Takes the last step back first: functions and rule statements go while the node classes are
// still registered, and the base classes go after everything else.
void qrUnregisterSqlNodeClasses() {
  qrUnregisterBuiltinFunctions(nullptr);
  qrUninstallSqlRuleStatements();
  qrUnregisterSqlDataDef();
  qrUnregisterSqlViews();
  qrUnregisterSqlPSM();
  qrUnregisterSqlTest();
  qrUnregisterSqlDataManip();
  qrUnregisterSqlTableExp();
  qrUnregisterSqlFunctions();
  qrUnregisterSqlPredicates();
  qrUnregisterSqlCondExp();
  qrUnregisterSqlLiterals();
  qrUnregisterSqlBase();
}

}  // namespace qr
