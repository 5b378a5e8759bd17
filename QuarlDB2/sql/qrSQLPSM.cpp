// Routine and procedural statements (see qrSQLPSM.h).
#include "sql/qrSQLPSM.h"

namespace qr {

// Gives the DROP ROUTINE and DROP TRIGGER nodes their field tables and SQL text, and registers
// them together with BREAK and CONTINUE, whose code sits in the header. Each Fields table is a
// local static built on the first call, so the returned span stays valid afterwards. Registering
// and unregistering share one class list, so a class added there is covered by both.
std::span<const TqrSqlField<TqrSqlDROPROUTINE>> TqrSqlDROPROUTINE::Fields() {
  using N = TqrSqlDROPROUTINE;
  // Kind's version tag pairs with GetStreamVersion, which answers 1 for Routine and 2 for
  // Procedure or Function; change the two together.
  static const TqrSqlField<N> fields[] = {
      qrSqlTextField<&N::DatabaseName, false>("DatabaseName"),
      qrSqlTextField<&N::Name, false>("Name"),
      qrSqlBoolField<&N::IfExists>("IfExists"),
      qrSqlBoolField<&N::Option>("Option"),
      qrSqlSince(2, qrSqlInt32Field<&N::Kind>("Kind")),
  };
  return fields;
}

std::u16string TqrSqlDROPROUTINE::ToString() const {
  std::string db = DatabaseName.Get();
  return u"DROP ROUTINE " + (db.empty() ? u"" : qrSqlQuoteName(db) + u".") + qrSqlQuoteName(Name.Get()) +
         (IfExists ? u" IF EXISTS" : u"");
}

std::span<const TqrSqlField<TqrSqlDROPTRIGGER>> TqrSqlDROPTRIGGER::Fields() {
  using N = TqrSqlDROPTRIGGER;
  static const TqrSqlField<N> fields[] = {
      qrSqlTextField<&N::Name, false>("Name"),
      qrSqlTextField<&N::DatabaseName, false>("DatabaseName"),
      qrSqlBoolField<&N::IfExists>("IfExists"),
  };
  return fields;
}

std::u16string TqrSqlDROPTRIGGER::ToString() const { return u"DROP TRIGGER " + qrSqlQuoteName(Name.Get()); }

namespace {

using SqlPSMClasses =
    TqrSqlNodeClasses<TqrSqlBreakStatement, TqrSqlContinueStatement, TqrSqlDROPROUTINE, TqrSqlDROPTRIGGER>;

}  // namespace

void qrRegisterSqlPSM() { SqlPSMClasses::Register(); }
void qrUnregisterSqlPSM() { SqlPSMClasses::Unregister(); }

}  // namespace qr
