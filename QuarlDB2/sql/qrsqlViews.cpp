// View statements (see qrsqlViews.h).
#include "sql/qrsqlViews.h"

namespace qr {

std::span<const TqrSqlField<TqrSqlCREATEVIEW>> TqrSqlCREATEVIEW::Fields() {
  using N = TqrSqlCREATEVIEW;
  // SourceText lives in the node only. The three replaced hooks keep it out of the stream and let
  // two nodes compare equal whatever it holds, while the copy hook from qrSqlWideField stays, so
  // an assigned node still receives it. Loading leaves the member as it was.
  TqrSqlField<N> source = qrSqlWideField<&N::SourceText>("SourceText");
  source.Save = [](const N&, TqrSqlPSMWriter&) {};
  source.Load = [](N&, TqrSqlPSMReader&) {};
  source.Same = [](const N&, const N&) { return true; };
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
  std::u16string text = u"VIEW " + qrSqlQuoteName(Name.Get());
  if (ColumnNames) text += u"(" + ColumnNames->ToString() + u")";
  // A missing TableExp gives an empty text after AS here, but the field is listed as required: its
  // save hook dereferences the pointer, so the node needs a TableExp before it is streamed.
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
  return u"DROP VIEW " + qrSqlQuoteName(Name.Get()) + (IfExists ? u" IF EXISTS" : u"");
}

namespace {

using SqlViewClasses = TqrSqlNodeClasses<TqrSqlCREATEVIEW, TqrSqlDROPVIEW>;

}  // namespace

// Both calls work from the SqlViewClasses list, so a class added there is registered and removed
// together.
void qrRegisterSqlViews() { SqlViewClasses::Register(); }
void qrUnregisterSqlViews() { SqlViewClasses::Unregister(); }

}  // namespace qr
