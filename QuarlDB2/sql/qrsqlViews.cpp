// View statements (see qrsqlViews.h).
#include "sql/qrsqlViews.h"

namespace qr {

std::span<const TqrSqlField<TqrSqlDROPVIEW>> TqrSqlDROPVIEW::Fields() {
  using N = TqrSqlDROPVIEW;
  static const TqrSqlField<N> fields[] = {
      qrSqlTextField<&N::Name, false>("Name"),
      qrSqlTextField<&N::DatabaseName, false>("DatabaseName"),
      qrSqlBoolField<&N::IfExists>("IfExists"),
  };
  return fields;
}

std::u16string TqrSqlDROPVIEW::ToString() const {
  return u"DROP VIEW " + qrSqlQuoteName(Name.Get()) + (IfExists ? u" IF EXISTS" : u"");
}

namespace {

using SqlViewClasses = TqrSqlNodeClasses<TqrSqlDROPVIEW>;

}  // namespace

void qrRegisterSqlViews() { SqlViewClasses::Register(); }
void qrUnregisterSqlViews() { SqlViewClasses::Unregister(); }

}  // namespace qr
