// Data-definition statements (see qrsqlDataDef.h).
#include "sql/tree/qrsqlDataDef.h"
#include "sql/tree/statement_blocks.h"
#include <string>

namespace qr {

namespace {

// Routes a name through the shared name-quoting routine; the text builders below use it for names
// that stand without a database part, such as constraint, index and new names.
std::u16string QuotedSqlName(const TqrSqlName& name) { return qrSqlQuoteName(name.Get()); }

// [database "."] name.
std::u16string Qualified(const TqrSqlName& database, const TqrSqlName& name) {
  return qrSqlQualifiedName(database.Get(), name.Get());
}

std::u16string Quoted(std::u16string_view text) { return qrSqlQuoteWideString(text); }

// Writes the nodes as a comma-separated list. Three nodes printing as a, b and c give "a, b, c";
// an empty list gives empty text, so the caller decides whether brackets still make sense. Each
// item is dereferenced without a test, so the list must hold no null entries.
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

// Tells whether this root is a DDL statement and, if it is, rejects it inside an ATOMIC block.
// Other statements return false at once without the climb.
bool TqrSqlDDLRootNode::CheckDDLAllowed() {
  bool ddl = IsDDL();
  if (!ddl) return ddl;
  // Climbs all the way to the root instead of stopping at the nearest block: a DDL statement in a
  // non-atomic block that itself sits in an ATOMIC one must be refused too. The cast is valid only
  // because Is has just confirmed the class.
  for (TqrSqlNode* p = Parent(); p; p = p->Parent())
    if (p->Is<TqrSqlStatementBlock>() && static_cast<TqrSqlStatementBlock*>(p)->Atomic())
      throw Exception("DDL statements not allowed in ATOMIC blocks");
  return ddl;
}

// Turns an action code into its clause, the prefix bringing its own leading space. With " ON
// DELETE", code 2 gives " ON DELETE SET NULL".
std::u16string qrSqlRefActionText(const char* prefix, int32_t action) {
  static const char* const kActions[] = {" CASCADE", " RESTRICT", " SET NULL", " SET DEFAULT"};
  // The code indexes a four-entry array, so 0 to 3 are the only usable values. Another code yields
  // empty text, and the whole clause disappears, prefix included.
  if (action < 0 || action > 3) return {};
  return qrSqlWiden(std::string(prefix) + kActions[action]);
}

// The referential actions that differ from RESTRICT, the default.
std::u16string RefActionsText(int32_t onUpdate, int32_t onDelete) {
  return (onUpdate == qrRefRestrict ? u"" : qrSqlRefActionText(" ON UPDATE", onUpdate)) +
         (onDelete == qrRefRestrict ? u"" : qrSqlRefActionText(" ON DELETE", onDelete));
}

// ---------------------------------------------------------------------------

std::span<const TqrSqlField<TqrSqlTableConstraint>> TqrSqlTableConstraint::Fields() {
  using N = TqrSqlTableConstraint;
  // The conditional readers further down show that row order matters when streaming. The rows tied
  // to version 2 stand at the end, and OnDelete comes before OnUpdate here while a column element
  // has them the other way round, so the two tables cannot be swapped or shared.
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

// Compares field by field through the same table that drives streaming, so a field added there
// takes part in equality without a change here.
bool TqrSqlTableConstraint::Equals(const TqrSqlNode& other) const {
  // Has to come first: the static_cast in the loop relies on both nodes having the same class.
  if (!SameClass(other)) return false;
  // The constraint name is left out on purpose of the test, so two constraints that differ only in
  // Name count as equal.
  for (const TqrSqlField<TqrSqlTableConstraint>& f : Fields())
    if (std::string_view(f.Name) != "Name" && !f.Same(*this, static_cast<const TqrSqlTableConstraint&>(other)))
      return false;
  return true;
}

// The kind is not stored as one value but follows from the members in a fixed order: a Check
// expression wins, then PrimaryKey, then Unique, and whatever is left is a foreign key.
std::u16string TqrSqlTableConstraint::ToString() const {
  std::u16string named = Name.Get().empty() ? u"" : u"CONSTRAINT " + QuotedSqlName(Name) + u" ";
  if (Check) return named + u"CHECK(" + Check->ToString() + u")";
  std::u16string text = named + (PrimaryKey ? u"PRIMARY KEY (" : Unique ? u"UNIQUE (" : u"FOREIGN KEY (");
  text += Joined(Columns) + u") ";
  // Only a foreign key has a target. The referenced column list is optional and its brackets are
  // dropped when it is empty, since "()" would name no columns. RESTRICT actions are left out by
  // RefActionsText.
  if (!PrimaryKey && !Unique) {
    text += u" REFERENCES " + QuotedSqlName(ReferencedTable);
    if (ReferencedColumns.Count() > 0) text += u" (" + Joined(ReferencedColumns) + u")";
    text += RefActionsText(OnUpdate, OnDelete);
  }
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

// Position is not part of the text; the owning CREATE TABLE uses it to decide where this clause
// goes among the columns.
std::u16string TqrSqlCloneName::ToString() const { return u"LIKE " + Qualified(DatabaseName, TableName); }

// ---------------------------------------------------------------------------
// CREATE TABLE

namespace {

// " DEFAULT " and the literal or the kind's keyword.
std::u16string DefaultText(int32_t kind, const TqrSqlLiteral* literal) {
  // Indexed by the default kind, so the order must follow the kind codes: 0 is NULL, 3 is
  // CURRENT_DATE, 7 is CURRENT_USER. The keywords carry a trailing space.
  static const char16_t* const kKinds[] = {
      u"NULL ",        u"", u"EMPTY ", u"CURRENT_DATE ", u"CURRENT_TIME ", u"CURRENT_TIMESTAMP ", u"NEWGUID ",
      u"CURRENT_USER "};
  // A literal kind prints its node. If the node is absent, the next line excludes that kind from
  // the table and falls back to NULL, as it does for codes outside 0 to 7: without a literal, kind
  // 9 gives " DEFAULT NULL ".
  if (kind == qrDefaultLiteral && literal) return u" DEFAULT " + literal->ToString();
  return u" DEFAULT " + std::u16string(kind >= 0 && kind <= 7 && kind != qrDefaultLiteral ? kKinds[kind] : u"NULL ");
}

// Decides both whether start and step are streamed and whether they are printed, so changing it
// alters the stream layout as well as the SQL text.
constexpr int32_t kAutoIncType = 10;

}  // namespace

std::span<const TqrSqlField<TqrSqlTableElement>> TqrSqlTableElement::Fields() {
  using N = TqrSqlTableElement;
  // The literal is in the stream only with a literal default.
  TqrSqlField<N> literal = qrSqlChildField<&N::Default, qrSqlOptional>("Default");
  // WriteNode leaves no mark for a missing node. The reader will expect a literal whenever
  // DefaultKind says so, so a missing one is reported here before it can put the rest of the
  // stream out of step.
  literal.Save = [](const N& n, TqrSqlPSMWriter& w) {
    if (n.DefaultKind != qrDefaultLiteral) return;
    if (!n.Default)
      throw EqrSqlException(qrErrStreamVersion, "A literal default without its literal cannot be streamed");
    w.WriteNode(*n.Default);
  };
  // Clears the old literal first, so loading into a node that already had one does not leave it
  // behind under a different kind. The test must mirror the one in Save.
  literal.Load = [](N& n, TqrSqlPSMReader& r) {
    n.Default.reset();
    if (n.DefaultKind == qrDefaultLiteral) n.Default = r.ReadNodeOf<TqrSqlLiteral>(&n);
  };
  // Start and step only for an AUTOINC column.
  TqrSqlField<N> start = qrSqlInt32Field<&N::AutoIncStart>("AutoIncStart");
  // Writes the value only under the condition that Load tests. If the two conditions ever differ,
  // each later field is read from the wrong place.
  start.Save = [](const N& n, TqrSqlPSMWriter& w) {
    if (n.DataType == kAutoIncType) w.WriteInteger(n.AutoIncStart);
  };
  // For other types nothing is consumed and the member keeps the value it had before the load.
  start.Load = [](N& n, TqrSqlPSMReader& r) {
    if (n.DataType == kAutoIncType) n.AutoIncStart = r.ReadInteger();
  };
  TqrSqlField<N> step = qrSqlInt32Field<&N::AutoIncStep>("AutoIncStep");
  step.Save = [](const N& n, TqrSqlPSMWriter& w) {
    if (n.DataType == kAutoIncType) w.WriteInteger(n.AutoIncStep);
  };
  step.Load = [](N& n, TqrSqlPSMReader& r) {
    if (n.DataType == kAutoIncType) n.AutoIncStep = r.ReadInteger();
  };
  // DefaultKind has to stay ahead of literal, and DataType ahead of start and step, because their
  // Load functions test the value just read. The array is static, so the three adapted fields are
  // copied into it on the first call and those copies are kept from then on.
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Column, qrSqlRequired>("Column"),
      qrSqlChildField<&N::Check, qrSqlOptional>("Check"),
      qrSqlChildField<&N::CompareFlags, qrSqlOptional>("CompareFlags"),
      qrSqlInt32Field<&N::DataType>("DataType"),
      qrSqlInt32Field<&N::Size>("Size"),
      qrSqlInt32Field<&N::Decimals>("Decimals"),
      qrSqlInt32Field<&N::DefaultKind>("DefaultKind"),
      literal,
      qrSqlWideField<&N::Description>("Description"),
      qrSqlBoolField<&N::NotNull>("NotNull"),
      qrSqlInt32Field<&N::Locale>("Locale"),
      qrSqlTextField<&N::Collation, true>("Collation"),
      qrSqlInt32Field<&N::CodePage>("CodePage"),
      qrSqlTextField<&N::CharacterSet, true>("CharacterSet"),
      qrSqlBoolField<&N::PrimaryKey>("PrimaryKey"),
      qrSqlBoolField<&N::Unique>("Unique"),
      qrSqlBoolField<&N::References>("References"),
      qrSqlTextField<&N::ReferencedTable, true>("ReferencedTable"),
      qrSqlChildField<&N::ReferencedColumn, qrSqlOptional>("ReferencedColumn"),
      qrSqlInt32Field<&N::OnUpdate>("OnUpdate"),
      qrSqlInt32Field<&N::OnDelete>("OnDelete"),
      qrSqlTextField<&N::PrimaryKeyName, true>("PrimaryKeyName"),
      qrSqlTextField<&N::UniqueName, true>("UniqueName"),
      qrSqlTextField<&N::CheckName, true>("CheckName"),
      qrSqlTextField<&N::ForeignKeyName, true>("ForeignKeyName"),
      start,
      step,
  };
  return fields;
}

std::u16string TqrSqlTableElement::ToString() const {
  // In the order a column definition is read; DEFAULT NULL is the default.
  auto named = [](const TqrSqlName& name) {
    // Gives the optional name in front of an inline constraint. Without a name it is empty, and
    // the keyword that follows supplies its own leading space.
    return name.Get().empty() ? std::u16string() : u" CONSTRAINT " + QuotedSqlName(name);
  };
  std::u16string text = Column ? Column->ToString() : std::u16string();
  text += qrSqlWiden(qrSqlTypeDefinitionText(DataType, Decimals, Size));
  // Start and step follow the type in brackets, so 1 and 5 become "(1, 5)".
  if (DataType == kAutoIncType)
    text += qrSqlWiden("(" + std::to_string(AutoIncStart) + ", " + std::to_string(AutoIncStep) + ")");
  // A named character set takes precedence over a code page, and only one of them is printed. Code
  // page 0 means none was given.
  if (!CharacterSet.Get().empty())
    text += u" CHARACTER SET " + qrSqlQuoteString(CharacterSet.Get());
  else if (CodePage != 0)
    text += qrSqlWiden(" CODEPAGE " + std::to_string(CodePage));
  text += qrSqlCollationText(Collation.Get(), Locale, CompareFlags.get());
  if (DefaultKind != qrDefaultNull) text += DefaultText(DefaultKind, Default.get());
  // A primary key column prints only PRIMARY KEY even when NotNull is set, which keeps the text
  // from carrying both clauses.
  if (NotNull && !PrimaryKey) text += u" NOT NULL";
  if (PrimaryKey) text += named(PrimaryKeyName) + u" PRIMARY KEY";
  if (Unique) text += named(UniqueName) + u" UNIQUE";
  if (Check) text += named(CheckName) + u" CHECK (" + Check->ToString() + u")";
  // The inline form of a foreign key. It names at most one referenced column, where the
  // table-level constraint can list several.
  if (References) {
    text += named(ForeignKeyName) + u" REFERENCES " + QuotedSqlName(ReferencedTable);
    if (ReferencedColumn) text += u" (" + ReferencedColumn->ToString() + u")";
    text += RefActionsText(OnUpdate, OnDelete);
  }
  if (!Description.empty()) text += u" DESCRIPTION " + qrSqlQuoteWideString(Description);
  return text;
}

// The child nodes are handed over one by one, so a new child member that the callback should reach
// has to be added to this list.
void TqrSqlTableElement::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
  qrSqlIterateWith(this, callback, userData, data, flag, Column.get(), Default.get(), Check.get(), CompareFlags.get());
}

std::span<const TqrSqlField<TqrSqlCREATETABLE>> TqrSqlCREATETABLE::Fields() {
  using N = TqrSqlCREATETABLE;
  static const TqrSqlField<N> fields[] = {
      qrSqlTextField<&N::TableName, true>("TableName"),
      qrSqlInt32Field<&N::BlockSize>("BlockSize"),
      qrSqlInt32Field<&N::GrowSize>("GrowSize"),
      qrSqlInt32Field<&N::InitialSize>("InitialSize"),
      qrSqlWideField<&N::Description>("Description"),
      qrSqlTextField<&N::StorageEngine, true>("StorageEngine"),
      qrSqlTextField<&N::EncryptionEngine, true>("EncryptionEngine"),
      qrSqlTextField<&N::EncryptionPassword, true>("EncryptionPassword"),
      qrSqlTextField<&N::DefaultCharacterSet, true>("DefaultCharacterSet"),
      qrSqlInt32Field<&N::DefaultCodePage>("DefaultCodePage"),
      qrSqlTextField<&N::DefaultCollation, true>("DefaultCollation"),
      qrSqlInt32Field<&N::DefaultLocale>("DefaultLocale"),
      qrSqlChildField<&N::Query, qrSqlOptional>("Query"),
      qrSqlChildField<&N::ColumnNames, qrSqlOptional>("ColumnNames"),
      qrSqlBoolField<&N::WithNoData>("WithNoData"),
      qrSqlChildrenField<&N::Elements>("Elements"),
      qrSqlChildrenField<&N::Constraints>("Constraints"),
      qrSqlChildrenField<&N::CloneNames>("CloneNames"),
      qrSqlSince(2, qrSqlTextField<&N::DatabaseName, false>("DatabaseName")),
      qrSqlSince(2, qrSqlChildField<&N::CompareFlags, qrSqlOptional>("CompareFlags")),
  };
  return fields;
}

// Records how many columns exist at this moment, so the call must come after the columns that
// precede the LIKE and before those that follow. After two columns Position is 2, which places the
// clause before the third column or, if there is none, at the end.
void TqrSqlCREATETABLE::AddCloneName(TqrSqlCloneName* clone) { CloneNames.Add(clone)->Position = Elements.Count(); }

// Looks only at the columns defined in this statement, not at those a LIKE or a query would bring
// in. With duplicate names the lowest index is returned; no match gives -1.
int32_t TqrSqlCREATETABLE::IndexOfColumn(std::string_view name) const {
  for (int32_t i = 0; i < Elements.Count(); ++i) {
    const TqrSqlColumn* c = Elements.Get(i)->Column.get();
    // Elements without a column node are skipped, so the index still counts them and stays usable
    // with Elements.Get.
    if (c && qrSameText(c->GetColumnName(), name)) return i;
  }
  return -1;
}

std::u16string TqrSqlCREATETABLE::ToString() const {
  std::u16string text = u"CREATE TABLE " + Qualified(DatabaseName, TableName);
  // The AS form is chosen only when the query stands alone. A single column, constraint or LIKE
  // source selects the bracketed list form further down.
  if (Query && Elements.Count() == 0 && Constraints.Count() == 0 && CloneNames.Count() == 0) {
    if (ColumnNames) text += u" (" + ColumnNames->ToString() + u")";
    return text + u" AS (" + Query->ToString() + (WithNoData ? u") WITH NO DATA" : u") WITH DATA");
  }
  // The options in the order they are read; each only when it differs from
  // its default.
  if (!Description.empty()) text += u" DESCRIPTION " + qrSqlQuoteWideString(Description);
  // The 4, 4 and 1 tested here must agree with the values assumed when an option is absent,
  // because such values leave no trace in the text. A block size of 8 prints " BLOCKSIZE 8", one
  // of 4 prints nothing.
  if (BlockSize != 4) text += qrSqlWiden(" BLOCKSIZE " + std::to_string(BlockSize));
  if (InitialSize != 4) text += qrSqlWiden(" INITIALSIZE " + std::to_string(InitialSize));
  if (GrowSize != 1) text += qrSqlWiden(" GROWSIZE " + std::to_string(GrowSize));
  if (!StorageEngine.Get().empty()) text += u" STORAGE " + qrSqlQuoteString(StorageEngine.Get());
  // The password clause belongs to the engine clause, so a password without an engine is not
  // printed.
  if (!EncryptionEngine.Get().empty()) {
    text += u" ENCRYPTION " + qrSqlQuoteString(EncryptionEngine.Get());
    if (!EncryptionPassword.Get().empty()) text += u" ENCRYPT WITH " + qrSqlQuoteString(EncryptionPassword.Get());
  }
  if (!DefaultCharacterSet.Get().empty())
    text += u" DEFAULT CHARACTER SET " + qrSqlQuoteString(DefaultCharacterSet.Get());
  else if (DefaultCodePage != 0)
    text += qrSqlWiden(" DEFAULT CODEPAGE " + std::to_string(DefaultCodePage));
  // A collation name takes precedence over a locale. Compare flags need one of the two clauses to
  // hang on, so flags alone still force " DEFAULT LOCALE 0" in front of them.
  if (!DefaultCollation.Get().empty())
    text += u" DEFAULT COLLATION " + qrSqlQuoteString(DefaultCollation.Get()) +
            (CompareFlags ? CompareFlags->ToString() : u"");
  else if (DefaultLocale != 0 || CompareFlags)
    text += qrSqlWiden(" DEFAULT LOCALE " + std::to_string(DefaultLocale)) +
            (CompareFlags ? CompareFlags->ToString() : u"");
  // Columns with the LIKE sources at their places, then the constraints.
  std::u16string items;
  // Puts the comma in according to whether anything has been written yet, so columns, LIKE clauses
  // and constraints can share one list whichever of them comes first.
  auto add = [&](const std::u16string& item) { items += (items.empty() ? u"" : u", ") + item; };
  // Runs one step past the last column, which is why the bound is <= and the element access below
  // is guarded. With columns a and b and clones x at 1 and y at 2, the order is a, LIKE x, b, LIKE
  // y. Clones with equal positions keep the order they were added in. A Position must lie between
  // 0 and the column count to be printed.
  for (int32_t i = 0; i <= Elements.Count(); ++i) {
    for (const TqrSqlCloneName* clone : CloneNames.Items())
      if (clone->Position == i) add(clone->ToString());
    if (i < Elements.Count()) add(Elements.Get(i)->ToString());
  }
  for (const TqrSqlTableConstraint* c : Constraints.Items()) add(c->ToString());
  return text + u" (" + items + u")";
}

void TqrSqlCREATETABLE::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
  qrSqlIterateWith(this, callback, userData, data, flag, Query.get());
}

// ---------------------------------------------------------------------------

std::span<const TqrSqlField<TqrSqlIndexElement>> TqrSqlIndexElement::Fields() {
  using N = TqrSqlIndexElement;
  // Collation is tied to version 2 and so comes last, although the text prints it right after the
  // column.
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
  // Written as an ORDER BY item is read: collation, IGNORE CASE, direction,
  // nulls.
  static const char16_t* const kNulls[] = {u" NULLS FIRST", u" NULLS LAST", u" NULLS AS ASCEND", u" NO NULLS",
                                           u" NULLS ONLY"};
  std::u16string text = Column ? Column->ToString() : std::u16string();
  text += qrSqlCollationText(Collation.Get(), Locale, CompareFlags.get());
  if (IgnoreCase) text += u" IGNORE CASE";
  if (Descending) text += u" DESC";
  // The values 0 to 4 index the array, so 0 prints NULLS FIRST. Another value, such as -1, prints
  // no nulls clause.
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
  // Unique is tested before Primary, so an index with both flags is written as UNIQUE.
  return std::u16string(u"CREATE") + (Unique ? u" UNIQUE" : Primary ? u" PRIMARY" : u"") + u" INDEX " +
         QuotedSqlName(IndexName) + u" ON " + Qualified(DatabaseName, TableName) + u" (" + Joined(Elements) + u")";
}

// ---------------------------------------------------------------------------

std::span<const TqrSqlField<TqrSqlDROPTABLE>> TqrSqlDROPTABLE::Fields() {
  using N = TqrSqlDROPTABLE;
  // DatabaseName was placed after the other rows because it is tied to version 2, even though it
  // leads in the text.
  static const TqrSqlField<N> fields[] = {
      qrSqlTextField<&N::TableName, false>("TableName"),
      qrSqlBoolField<&N::IfExists>("IfExists"),
      qrSqlSince(2, qrSqlTextField<&N::DatabaseName, false>("DatabaseName")),
  };
  return fields;
}

std::u16string TqrSqlDROPTABLE::ToString() const {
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
  // An index is addressed through its table, so the text ends with the qualified table, a dot and
  // the index name.
  return std::u16string(u"DROP INDEX ") + (IfExists ? u"IF EXISTS " : u"") + Qualified(DatabaseName, TableName) + u"." +
         QuotedSqlName(IndexName);
}

// ---------------------------------------------------------------------------
// ALTER TABLE

std::span<const TqrSqlField<TqrSqlALTERTABLE>> TqrSqlALTERTABLE::Fields() {
  using N = TqrSqlALTERTABLE;
  // The CAST part is in the stream only for a CAST.
  auto cast = [](TqrSqlField<N> f, void (*save)(const N&, TqrSqlPSMWriter&), void (*load)(N&, TqrSqlPSMReader&)) {
    // Replaces both stream functions of the field and ties it to version 2. The parameters are
    // plain function pointers, so the lambdas passed in cannot capture anything.
    f.Save = save;
    f.Load = load;
    return qrSqlSince(2, f);
  };
// Wraps a field so that it is streamed only when Recast is set. Because the lambdas cannot
// capture, each builds the field again from its template argument; the inner name is empty since
// only its Save or Load is used. CharacterSet and Collation are written out by hand below, as
// their maker is given a second template argument that the macro has no place for.
#define QR_CAST_FIELD(Maker, Member, Name)              \
  cast(                                                 \
      Maker<&N::Member>(Name),                          \
      [](const N& n, TqrSqlPSMWriter& w) {              \
        if (n.Recast) Maker<&N::Member>("").Save(n, w); \
      },                                                \
      [](N& n, TqrSqlPSMReader& r) {                    \
        if (n.Recast) Maker<&N::Member>("").Load(n, r); \
      })
  TqrSqlField<N> options = qrSqlChildField<&N::CompareFlags, qrSqlOptional>("CompareFlags");
  // From version 3 on the flags may be absent and go through the optional form. Below that the
  // node is written directly, so a CAST saved at an older version must have its CompareFlags set.
  options.Save = [](const N& n, TqrSqlPSMWriter& w) {
    if (!n.Recast) return;
    if (n.GetStreamVersion() >= 3)
      w.WriteOptionalNode(n.CompareFlags.get());
    else
      w.WriteNode(*n.CompareFlags);
  };
  options.Load = [](N& n, TqrSqlPSMReader& r) {
    // Runs before the Recast test so that a statement without a CAST also drops flags left from an
    // earlier load.
    n.CompareFlags.reset();
    if (!n.Recast) return;
    // Must branch at the same version as Save, since the optional and the plain form are read
    // differently. The requested class is passed to the reader, which is what the static_cast
    // relies on, and release hands the node over to CompareFlags.
    if (r.Version() >= 3)
      n.CompareFlags.reset(
          static_cast<TqrSqlCompareFlags*>(r.ReadOptionalNode(&n, &TqrSqlCompareFlags::StaticClass()).release()));
    else
      n.CompareFlags = r.ReadNodeOf<TqrSqlCompareFlags>(&n);
  };
  // Recast must stay ahead of the CAST rows: on loading, each of them tests the flag that has just
  // been read to know whether its value is there.
  static const TqrSqlField<N> fields[] = {
      qrSqlInt32Field<&N::Kind>("Kind"),
      qrSqlBoolField<&N::IfExists>("IfExists"),
      qrSqlChildField<&N::Column, qrSqlOptional>("Column"),
      qrSqlInt32Field<&N::DefaultKind>("DefaultKind"),
      qrSqlChildField<&N::Default, qrSqlOptional>("Default"),
      qrSqlBoolField<&N::DropDefault>("DropDefault"),
      qrSqlBoolField<&N::AddNotNull>("AddNotNull"),
      qrSqlBoolField<&N::DropNotNull>("DropNotNull"),
      qrSqlChildField<&N::Element, qrSqlOptional>("Element"),
      qrSqlTextField<&N::TableName, false>("TableName"),
      qrSqlTextField<&N::DatabaseName, false>("DatabaseName"),
      qrSqlWideField<&N::TableDescription>("TableDescription"),
      qrSqlWideField<&N::ColumnDescription>("ColumnDescription"),
      qrSqlChildField<&N::Constraint, qrSqlOptional>("Constraint"),
      qrSqlTextField<&N::ConstraintName, false>("ConstraintName"),
      qrSqlTextField<&N::ReservedName, false>("ReservedName"),
      qrSqlSince(2, qrSqlInt32Field<&N::IgnoreRestrict>("IgnoreRestrict")),
      qrSqlSince(2, qrSqlBoolField<&N::Recast>("Recast")),
      qrSqlSince(2, qrSqlBoolField<&N::Rename>("Rename")),
      qrSqlSince(2, qrSqlTextField<&N::NewName, false>("NewName")),
      QR_CAST_FIELD(qrSqlInt32Field, NewType, "NewType"),
      QR_CAST_FIELD(qrSqlInt32Field, NewDecimals, "NewDecimals"),
      QR_CAST_FIELD(qrSqlInt32Field, NewSize, "NewSize"),
      cast(
          qrSqlTextField<&N::CharacterSet, false>("CharacterSet"),
          [](const N& n, TqrSqlPSMWriter& w) {
            if (n.Recast) w.WriteAnsiString(n.CharacterSet.Get());
          },
          [](N& n, TqrSqlPSMReader& r) {
            if (n.Recast) n.CharacterSet.Set(r.ReadAnsiString());
          }),
      QR_CAST_FIELD(qrSqlInt32Field, CodePage, "CodePage"),
      cast(
          qrSqlTextField<&N::Collation, false>("Collation"),
          [](const N& n, TqrSqlPSMWriter& w) {
            if (n.Recast) w.WriteAnsiString(n.Collation.Get());
          },
          [](N& n, TqrSqlPSMReader& r) {
            if (n.Recast) n.Collation.Set(r.ReadAnsiString());
          }),
      QR_CAST_FIELD(qrSqlInt32Field, Locale, "Locale"),
      qrSqlSince(2, options),
  };
#undef QR_CAST_FIELD
  return fields;
}

std::u16string TqrSqlALTERTABLE::ToString() const {
  std::u16string text = u"ALTER TABLE " + Qualified(DatabaseName, TableName);
  // Kind selects the clause, and members belonging to other kinds are ignored even if they are
  // set.
  switch (Kind) {
    case AddColumn:
      return text + u" ADD" + (Element ? Element->ToString() : u"");
    // IgnoreRestrict equal to 1 gives IGNORE and any other value gives RESTRICT. That word is
    // printed for CAST and RENAME only; the remaining actions return without it.
    case AlterColumn: {
      // One action per statement, in the order the parser tries them.
      const char16_t* mode = IgnoreRestrict == 1 ? u" IGNORE" : u" RESTRICT";
      text += u" ALTER " + (Column ? Column->ToString() : u"");
      // The first flag that is set wins: with both Recast and Rename set, only the CAST is
      // written.
      if (Recast) {
        text += u" CAST" + qrSqlWiden(qrSqlTypeDefinitionText(NewType, NewDecimals, NewSize));
        if (!CharacterSet.Get().empty())
          text += u" CHARACTER SET " + qrSqlQuoteString(CharacterSet.Get());
        else if (CodePage != 0)
          text += qrSqlWiden(" CODEPAGE " + std::to_string(CodePage));
        return text + qrSqlCollationText(Collation.Get(), Locale, CompareFlags.get()) + mode;
      }
      if (Rename) return text + u" RENAME TO " + QuotedSqlName(NewName) + mode;
      if (DropDefault) return text + u" DROP DEFAULT";
      if (DropNotNull) return text + u" DROP CONSTRAINT NOT NULL";
      if (AddNotNull) return text + u" ADD CONSTRAINT NOT NULL";
      // Reached when no flag is set, so setting a default is the fallback action. Unlike a column
      // definition, a NULL default is spelled out here, because " SET" needs something after it:
      // kind 0 gives " SET DEFAULT NULL ".
      return text + u" SET" + DefaultText(DefaultKind, Default.get());
    }
    case DropColumn:
      return text + u" DROP COLUMN " + (IfExists ? u"IF EXISTS" : u"") + (Column ? Column->ToString() : u"");
    case AddConstraint:
      return text + u" ADD " + (Constraint ? Constraint->ToString() : u"");
    case DropConstraint:
      return text + u" DROP CONSTRAINT " + (IfExists ? u"IF EXISTS " : u"") + QuotedSqlName(ConstraintName);
    case SetColumnDescription:
      return text + u" ALTER " + (Column ? Column->ToString() : u"") + u" SET DESCRIPTION " + Quoted(ColumnDescription);
    case SetTableDescription:
      return text + u" SET DESCRIPTION " + Quoted(TableDescription);
    // Shares NewName and IgnoreRestrict with the column rename; Kind alone tells which of the two
    // is meant.
    case RenameTable:
      return text + u" RENAME TO " + QuotedSqlName(NewName) + (IgnoreRestrict == 1 ? u" IGNORE" : u" RESTRICT");
    // An unknown kind yields just the ALTER TABLE part with the table name.
    default:
      return text;
  }
}

void TqrSqlALTERTABLE::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
  qrSqlIterateWith(this, callback, userData, data, flag, Column.get(), Default.get(), Element.get(), Constraint.get());
}

// ---------------------------------------------------------------------------

namespace {

using SqlDataDefClasses =
    TqrSqlNodeClasses<TqrSqlCREATETABLE, TqrSqlTableElement, TqrSqlTableConstraint, TqrSqlCloneName, TqrSqlCREATEINDEX,
                      TqrSqlIndexElement, TqrSqlDROPTABLE, TqrSqlDROPINDEX, TqrSqlALTERTABLE>;

}  // namespace

// Both functions work from the one class list above, so a node class added there is registered and
// unregistered together.
void qrRegisterSqlDataDef() { SqlDataDefClasses::Register(); }
void qrUnregisterSqlDataDef() { SqlDataDefClasses::Unregister(); }

}  // namespace qr
