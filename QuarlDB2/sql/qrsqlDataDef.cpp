// Data-definition statements (see qrsqlDataDef.h).
#include "sql/qrsqlDataDef.h"
#include "sql/statement_blocks.h"
#include <string>

namespace qr {

namespace {

// Implements the data-definition nodes: the check that keeps DDL out of ATOMIC blocks, plus field
// tables, comparison and SQL text for constraints, LIKE sources, indexes and drops. A statement's
// text is put together from its children's own ToString results, with small helpers that quote a
// name, add an optional database and join a list. Fields tagged with version 2 depend on
// GetStreamVersion in the header, so a change to one has to be matched in the other.
std::u16string NameText(const TqrSqlName& name) { return qrSqlQuoteName(name.Get()); }

// [database "."] name.
std::u16string Qualified(const TqrSqlName& database, const TqrSqlName& name) {
  std::string db = database.Get();
  return db.empty() ? NameText(name) : qrSqlQuoteName(db) + u"." + NameText(name);
}

// The separator goes before each item but the first, so an empty list gives empty text and three
// items give two commas. Items are dereferenced unchecked and must not be null.
template <class T>
std::u16string Joined(const TqrSqlOwnedNodes<T>& nodes) {
  const std::vector<T*>& items = nodes.Items();
  std::u16string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) text += u", ";
    text += items[i]->ToString();
  }
  return text;
}

}  // namespace

bool TqrSqlDDLRootNode::CheckDDLAllowed() {
  bool ddl = IsDDL();
  // A node whose IsDDL answers false returns before the parent walk, so it is accepted even under
  // an ATOMIC block.
  if (!ddl) return ddl;
  // The walk goes on to the root instead of stopping at the nearest block, because a plain block
  // may itself sit inside an ATOMIC one: the inner block passes, the outer one throws. The Is test
  // has to come before the static_cast, which checks nothing itself.
  for (TqrSqlNode* p = Parent(); p; p = p->Parent())
    if (p->Is<TqrSqlStatementBlock>() && static_cast<TqrSqlStatementBlock*>(p)->Atomic())
      throw Exception("DDL statements not allowed in ATOMIC blocks");
  return ddl;
}

std::u16string qrSqlRefActionText(const char* prefix, int32_t action) {
  // Entries follow the values of TqrSqlRefAction, since the action is the index: prefix " ON
  // DELETE" with action 2 gives " ON DELETE SET NULL".
  static const char* const kActions[] = {" CASCADE", " RESTRICT", " SET NULL", " SET DEFAULT"};
  // Actions are held as plain int32_t, so a value outside the enum is possible; it gives empty
  // text, without even the prefix, and never indexes past the array.
  if (action < 0 || action > 3) return {};
  return qrSqlWiden(std::string(prefix) + kActions[action]);
}

// ---------------------------------------------------------------------------

std::span<const TqrSqlField<TqrSqlTableConstraint>> TqrSqlTableConstraint::Fields() {
  using N = TqrSqlTableConstraint;
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Check, qrSqlOptional>("Check"),
      qrSqlTextField<&N::Name, false>("Name"),
      qrSqlChildrenField<&N::Columns>("Columns"),
      qrSqlBoolField<&N::PrimaryKey>("PrimaryKey"),
      qrSqlBoolField<&N::Unique>("Unique"),
      qrSqlTextField<&N::ReferencedTable, false>("ReferencedTable"),
      qrSqlSince(2, qrSqlChildrenField<&N::ReferencedColumns>("ReferencedColumns")),
      qrSqlSince(2, qrSqlInt32Field<&N::OnDelete>("OnDelete")),
      qrSqlSince(2, qrSqlInt32Field<&N::OnUpdate>("OnUpdate")),
  };
  return fields;
}

// Two constraints that differ only in Name are equal. The class test comes first because the cast
// in the loop is unchecked. Name is left out by matching its label in the field table, so
// relabelling that entry would bring it back into the comparison; string_view makes this a
// comparison of characters, not of pointers.
bool TqrSqlTableConstraint::Equals(const TqrSqlNode& other) const {
  if (!SameClass(other)) return false;
  for (const TqrSqlField<TqrSqlTableConstraint>& f : Fields())
    if (std::string_view(f.Name) != "Name" && !f.Same(*this, static_cast<const TqrSqlTableConstraint&>(other)))
      return false;
  return true;
}

std::u16string TqrSqlTableConstraint::ToString() const {
  // The order of the tests decides the kind: a set Check wins over both flags, and PrimaryKey wins
  // over Unique.
  if (Check) return u"CHECK(" + Check->ToString() + u")";
  std::u16string text = PrimaryKey ? u"PRIMARY KEY (" : Unique ? u"UNIQUE (" : u"FOREIGN KEY (";
  text += Joined(Columns) + u") ";
  if (!PrimaryKey && !Unique) text += u" REFERENCES " + NameText(ReferencedTable);
  return text;
}

void TqrSqlTableConstraint::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
  qrSqlIterateWith(this, callback, userData, data, flag, Check.get());
}

// ---------------------------------------------------------------------------

std::span<const TqrSqlField<TqrSqlCloneName>> TqrSqlCloneName::Fields() {
  using N = TqrSqlCloneName;
  static const TqrSqlField<N> fields[] = {
      qrSqlTextField<&N::DatabaseName, false>("DatabaseName"),
      qrSqlTextField<&N::TableName, false>("TableName"),
      qrSqlInt32Field<&N::Position>("Position"),
  };
  return fields;
}

std::u16string TqrSqlCloneName::ToString() const { return u"LIKE " + Qualified(DatabaseName, TableName); }

// ---------------------------------------------------------------------------

std::span<const TqrSqlField<TqrSqlIndexElement>> TqrSqlIndexElement::Fields() {
  using N = TqrSqlIndexElement;
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Column, qrSqlRequired>("Column"),
      qrSqlBoolField<&N::Descending>("Descending"),
      qrSqlBoolField<&N::IgnoreCase>("IgnoreCase"),
      qrSqlChildField<&N::CompareFlags, qrSqlOptional>("CompareFlags"),
      qrSqlInt32Field<&N::Locale>("Locale"),
      qrSqlInt32Field<&N::NullOrdering>("NullOrdering"),
      qrSqlSince(2, qrSqlTextField<&N::Collation, true>("Collation")),
  };
  return fields;
}

std::u16string TqrSqlIndexElement::ToString() const {
  // Indexed by NullOrdering, so the order must stay that of TqrSqlNullOrdering; values outside 0
  // to 4 add no text. The default is 0, so a descending element with Locale 1033 and no compare
  // flags gives its column followed by " DESC LOCALE:1033 NULLS AT TOP".
  static const char16_t* const kNulls[] = {u" NULLS AT TOP", u" NULLS AT BOTTOM", u" NULLS AS ASCEND", u" NO NULLS",
                                           u" NULLS ONLY"};
  std::u16string text = Column ? Column->ToString() : std::u16string();
  if (Descending) text += u" DESC";
  if (Locale != 0) text += qrSqlWiden(" LOCALE:" + std::to_string(Locale));
  if (CompareFlags) text += CompareFlags->ToString();
  if (NullOrdering >= 0 && NullOrdering <= 4) text += kNulls[NullOrdering];
  return text;
}

// ---------------------------------------------------------------------------

std::span<const TqrSqlField<TqrSqlCREATEINDEX>> TqrSqlCREATEINDEX::Fields() {
  using N = TqrSqlCREATEINDEX;
  static const TqrSqlField<N> fields[] = {
      qrSqlBoolField<&N::Unique>("Unique"),
      qrSqlBoolField<&N::Primary>("Primary"),
      qrSqlTextField<&N::IndexName, false>("IndexName"),
      qrSqlTextField<&N::TableName, false>("TableName"),
      qrSqlTextField<&N::DatabaseName, false>("DatabaseName"),
      qrSqlChildrenField<&N::Elements>("Elements"),
  };
  return fields;
}

std::u16string TqrSqlCREATEINDEX::ToString() const {
  return std::u16string(u"CREATE") + (Unique ? u" UNIQUE" : u"") + u" INDEX " + NameText(IndexName) + u" ON " +
         NameText(TableName) + u" (" + Joined(Elements) + u")";
}

// ---------------------------------------------------------------------------

std::span<const TqrSqlField<TqrSqlDROPTABLE>> TqrSqlDROPTABLE::Fields() {
  using N = TqrSqlDROPTABLE;
  // DatabaseName stands last and tagged, unlike in DROP INDEX, where it comes first and untagged.
  // GetStreamVersion answers 2 exactly when it is non-empty.
  static const TqrSqlField<N> fields[] = {
      qrSqlTextField<&N::TableName, false>("TableName"),
      qrSqlBoolField<&N::IfExists>("IfExists"),
      qrSqlSince(2, qrSqlTextField<&N::DatabaseName, false>("DatabaseName")),
  };
  return fields;
}

std::u16string TqrSqlDROPTABLE::ToString() const {
  // The first literal is wrapped in a u16string because the conditional yields a plain character
  // pointer, and two pointers cannot be added.
  return std::u16string(u"DROP TABLE ") + (IfExists ? u"IF EXISTS " : u"") + Qualified(DatabaseName, TableName);
}

std::span<const TqrSqlField<TqrSqlDROPINDEX>> TqrSqlDROPINDEX::Fields() {
  using N = TqrSqlDROPINDEX;
  static const TqrSqlField<N> fields[] = {
      qrSqlTextField<&N::DatabaseName, false>("DatabaseName"),
      qrSqlTextField<&N::IndexName, false>("IndexName"),
      qrSqlTextField<&N::TableName, false>("TableName"),
      qrSqlBoolField<&N::IfExists>("IfExists"),
  };
  return fields;
}

std::u16string TqrSqlDROPINDEX::ToString() const {
  return std::u16string(u"DROP INDEX ") + (IfExists ? u"IF EXISTS " : u"") + Qualified(DatabaseName, TableName) + u"." +
         NameText(IndexName);
}

// ---------------------------------------------------------------------------

namespace {

using SqlDataDefClasses = TqrSqlNodeClasses<TqrSqlTableConstraint, TqrSqlCloneName, TqrSqlCREATEINDEX,
                                            TqrSqlIndexElement, TqrSqlDROPTABLE, TqrSqlDROPINDEX>;

}  // namespace

// Only the concrete node classes are in the list; the DDL base and the CREATE, DROP and ALTER
// groups are not registered here.
void qrRegisterSqlDataDef() { SqlDataDefClasses::Register(); }
void qrUnregisterSqlDataDef() { SqlDataDefClasses::Unregister(); }

}  // namespace qr
