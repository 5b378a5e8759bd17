// View statements (see qrsqlViews.h).
#include "sql/tree/qrsqlViews.h"

namespace qr {

// Supplies the field tables by which view statements are copied, compared and streamed, and
// rebuilds their SQL text from the same members.
std::span<const TqrSqlField<TqrSqlCREATEVIEW>> TqrSqlCREATEVIEW::Fields() {
  using N = TqrSqlCREATEVIEW;
  TqrSqlField<N> source = qrSqlWideField<&N::SourceText>("SourceText");
  // Save and Load must stay empty together: if only one handled the text, later stream reads would
  // be misaligned. The field's copy step is kept, so a clone still gets SourceText.
  source.Save = [](const N&, TqrSqlPSMWriter&) {};
  source.Load = [](N&, TqrSqlPSMReader&) {};
  // Views differing only in source text compare equal.
  source.Same = [](const N&, const N&) { return true; };
  // Static because the returned span points into this array after the call ends.
  static const TqrSqlField<N> fields[] = {
      qrSqlTextField<&N::Name, false>("Name"),
      qrSqlTextField<&N::DatabaseName, false>("DatabaseName"),
      qrSqlChildField<&N::ColumnNames, qrSqlOptional>("ColumnNames"),
      qrSqlChildField<&N::TableExp, qrSqlRequired>("TableExp"),
      qrSqlWideField<&N::Description>("Description"),
      source,
  };
  return fields;
}

std::u16string TqrSqlCREATEVIEW::ToString() const {
  std::u16string text = u"CREATE VIEW " + qrSqlQualifiedName(DatabaseName.Get(), Name.Get());
  if (ColumnNames) text += u"(" + ColumnNames->ToString() + u")";
  if (!Description.empty()) text += u" DESCRIPTION " + qrSqlQuoteWideString(Description);
  // Without a table expression the text ends after " AS ".
  return text + u" AS " + (TableExp ? TableExp->ToString() : u"");
}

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
  // The explicit string is needed because two literal pointers cannot be added.
  return std::u16string(u"DROP VIEW ") + (IfExists ? u"IF EXISTS " : u"") +
         qrSqlQualifiedName(DatabaseName.Get(), Name.Get());
}

namespace {

using SqlViewClasses = TqrSqlNodeClasses<TqrSqlCREATEVIEW, TqrSqlDROPVIEW>;

}  // namespace

void qrRegisterSqlViews() { SqlViewClasses::Register(); }
void qrUnregisterSqlViews() { SqlViewClasses::Unregister(); }

}  // namespace qr
