// Data-manipulation and transaction statements (see qrSqlDataManip.h).
#include "sql/tree/qrSqlDataManip.h"

namespace qr {

// The Fields tables list each statement's members in the order the stream holds them, and the
// ToString methods build SQL text from the same members. INSERT replaces the stock Save and Load
// of its column list, because a flag stored earlier decides whether the list is in the stream at
// all. The register functions make the classes known by name, which a reader needs before it can
// create them.
std::span<const TqrSqlField<TqrSqlBeginTransaction>> TqrSqlBeginTransaction::Fields() {
  using N = TqrSqlBeginTransaction;
  // The table is static, so it is built on the first call and the returned span stays valid
  // afterwards.
  static const TqrSqlField<N> fields[] = {qrSqlSince(2, qrSqlBoolField<&N::Snapshot>("Snapshot"))};
  return fields;
}

std::span<const TqrSqlField<TqrSqlINSERT>> TqrSqlINSERT::Fields() {
  using N = TqrSqlINSERT;
  // A DEFAULT VALUES insert has no column list in the stream.
  TqrSqlField<N> columns = qrSqlChildField<&N::Columns, qrSqlOptional>("Columns");
  // With DefaultValues set nothing is written, not even the presence byte. Load skips on the same
  // flag; if the two disagreed, the reader would take the bytes of Query for the list.
  columns.Save = [](const N& n, TqrSqlPSMWriter& w) {
    if (!n.DefaultValues) w.WriteOptionalNode(n.Columns.get());
  };
  columns.Load = [](N& n, TqrSqlPSMReader& r) {
    // Dropped first, so that a DEFAULT VALUES stream leaves no earlier list in the node.
    n.Columns.reset();
    // The flag is already loaded, because DefaultValues stands before columns in the table below.
    // The cast holds since ReadOptionalNode refuses a class not derived from TqrSqlNodeList.
    if (!n.DefaultValues)
      n.Columns.reset(static_cast<TqrSqlNodeList*>(r.ReadOptionalNode(&n, &TqrSqlNodeList::StaticClass()).release()));
  };
  static const TqrSqlField<N> fields[] = {
      qrSqlSince(2, qrSqlTextField<&N::DatabaseName, false>("DatabaseName")),
      qrSqlTextField<&N::TableName, false>("TableName"),
      qrSqlBoolField<&N::DefaultValues>("DefaultValues"),
      columns,
      qrSqlChildField<&N::Query, qrSqlOptional>("Query"),
      qrSqlChildField<&N::Rows, qrSqlOptional>("Rows"),
  };
  return fields;
}

std::u16string TqrSqlINSERT::ToString() const {
  std::string db = DatabaseName.Get();
  std::u16string text =
      u"INSERT INTO " + (db.empty() ? u"" : qrSqlQuoteName(db) + u".") + qrSqlQuoteName(TableName.Get()) + u" ";
  // DEFAULT VALUES ends the text, so columns, rows and query are ignored when the flag is set:
  // table T gives "INSERT INTO T DEFAULT VALUES ".
  if (DefaultValues) return text + u"DEFAULT VALUES ";
  if (Columns) text += u"(" + Columns->ToString() + u") ";
  if (Rows) text += Rows->ToString();
  if (Query) text += Query->ToString();
  return text;
}

std::span<const TqrSqlField<TqrSqlUpdateItem>> TqrSqlUpdateItem::Fields() {
  using N = TqrSqlUpdateItem;
  static const TqrSqlField<N> fields[] = {
      qrSqlTextField<&N::ColumnName, false>("ColumnName"),
      qrSqlBoolField<&N::IsDefault>("IsDefault"),
      qrSqlChildField<&N::Expression, qrSqlOptional>("Expression"),
  };
  return fields;
}

std::u16string TqrSqlUpdateItem::ToString() const {
  std::u16string text = qrSqlQuoteName(ColumnName.Get()) + u" = ";
  // IsDefault wins over an expression that is also present.
  if (IsDefault) return text + u"DEFAULT ";
  return text + (Expression ? Expression->ToString() : u"NULL ");
}

void TqrSqlUpdateItem::DefineColumn(TqrSqlColumnListOwner& owner) {
  // Add, not AddOwned: the column borrows this item, and the tree goes on owning it.
  owner.Columns().Add(ColumnName.Get(), this, ColumnName.Token());
}

std::span<const TqrSqlField<TqrSqlDELETE>> TqrSqlDELETE::Fields() {
  using N = TqrSqlDELETE;
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::TableRef, qrSqlRequired>("TableRef"),
      qrSqlChildField<&N::Where, qrSqlOptional>("Where"),
  };
  return fields;
}

std::u16string TqrSqlDELETE::ToString() const {
  std::u16string text = u"DELETE FROM " + (TableRef ? TableRef->ToString() : u"") + u" ";
  if (Where) text += u" WHERE " + Where->ToString();
  return text;
}

std::span<const TqrSqlField<TqrSqlUPDATE>> TqrSqlUPDATE::Fields() {
  using N = TqrSqlUPDATE;
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::TableRef, qrSqlRequired>("TableRef"),
      qrSqlChildField<&N::SetList, qrSqlRequired>("SetList"),
      qrSqlChildField<&N::Where, qrSqlOptional>("Where"),
  };
  return fields;
}

std::u16string TqrSqlUPDATE::ToString() const {
  // A missing target or list leaves a gap in the text, so a half-built statement can still be
  // printed.
  std::u16string text =
      u"UPDATE " + (TableRef ? TableRef->ToString() : u"") + u" SET " + (SetList ? SetList->ToString() : u"");
  if (Where) text += u" WHERE " + Where->ToString();
  return text;
}

namespace {

using SqlDataManipClasses =
    TqrSqlNodeClasses<TqrSqlINSERT, TqrSqlDELETE, TqrSqlUPDATE, TqrSqlUpdateList, TqrSqlUpdateItem,
                      TqrSqlBeginTransaction, TqrSqlCommitTransaction, TqrSqlRollbackTransaction>;

}  // namespace

void qrRegisterSqlDataManip() { SqlDataManipClasses::Register(); }
void qrUnregisterSqlDataManip() { SqlDataManipClasses::Unregister(); }

}  // namespace qr
