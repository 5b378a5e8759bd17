// Routine and procedural statements (see qrSQLPSM.h).
#include "sql/tree/qrSQLPSM.h"
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "sql/sql_errors.h"

namespace qr {

namespace {
// Declared ahead of its definition because the text of DECLARE needs it, while its body stands
// further down beside the routine heads that share it.
std::u16string ParmTypeText(const TqrSqlParmDef& p);

// Lets the ToString methods print a statement whose child is not set: a null node adds no text
// where a direct call would go through a null pointer.
std::u16string Text(const TqrSqlNode* node) { return node ? node->ToString() : std::u16string(); }

// Shared walk of CALL and LOGMESSAGE. An argument is not visited as a node of its own: only the
// expression it holds is walked, and an argument without one is passed over.
void IterateArguments(TqrSqlNode* self, const std::vector<qrOwned<TqrSqlExecParm>>& arguments,
                      TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
  // The statement comes before its arguments, the same parent-first order IterateFields keeps.
  callback(userData, self, data);
  for (const qrOwned<TqrSqlExecParm>& a : arguments)
    if (a->GetExpression()) a->GetExpression()->Iterate(callback, userData, data, flag);
}

}  // namespace

// ---------------------------------------------------------------------------
// Definitions and DECLARE

TqrSqlParmDef* TqrSqlParmDef::Clone(TqrSqlNode* parent) const {
  // The copy stays in an owning pointer until the end, so it is freed if cloning the default
  // raises. The caller owns what is returned. The cloned default gets the given parent, not the
  // copied definition.
  qrOwned<TqrSqlParmDef> copy(qr::create<TqrSqlParmDef>());
  copy->Decimals = Decimals;
  copy->Size = Size;
  copy->Name = Name;
  copy->DataType = DataType;
  copy->Mode = Mode;
  copy->CodePageName = CodePageName;
  copy->CodePage = CodePage;
  copy->LocaleName = LocaleName;
  copy->Locale = Locale;
  copy->DefaultKind = DefaultKind;
  if (Default) copy->Default.reset(static_cast<TqrSqlLiteral*>(Default->Clone(parent)));
  return copy.release();
}

// Compares everything Clone copies. The parameter name is compared without regard to letter case,
// but the code page and locale names must match exactly, so "Latin" and "LATIN" as code page names
// make two definitions differ. A field added to the definition belongs both here and in Clone, or
// copies and Equals drift apart.
bool TqrSqlParmDef::SameDefinition(const TqrSqlParmDef& o) const {
  return qrSameText(Name, o.Name) && DataType == o.DataType && Decimals == o.Decimals && Size == o.Size &&
         DefaultKind == o.DefaultKind && Mode == o.Mode && CodePageName == o.CodePageName && CodePage == o.CodePage &&
         LocaleName == o.LocaleName && Locale == o.Locale && TqrSqlNode::NodesEqual(Default.get(), o.Default.get());
}

std::span<const TqrSqlField<TqrSqlDECLAREStatement>> TqrSqlDECLAREStatement::Fields() {
  using N = TqrSqlDECLAREStatement;
  // The whole variable list is one field, since a variable is a record and not a node. Save and
  // Load have to run through the record in the same order, as the stream carries no names.
  // Decimals goes before Size here; ParametersField below has them the other way round, so the two
  // layouts cannot share a reader.
  static const TqrSqlField<N> fields[] = {
      {"Variables",
       [](const N& n, TqrSqlPSMWriter& w) {
         w.WriteInteger(static_cast<int32_t>(n.Variables.size()));
         for (const qrOwned<TqrSqlParmDef>& v : n.Variables) {
           w.WriteAnsiString(v->Name);
           w.WriteInteger(v->DataType);
           w.WriteInteger(v->Decimals);
           w.WriteInteger(v->Size);
           w.WriteAnsiString(v->CodePageName);
           w.WriteAnsiString(v->LocaleName);
           w.WriteInteger(v->Locale);
           w.WriteInteger(v->CodePage);
           w.WriteInteger(v->DefaultKind);
           // The default is written with a presence mark, so a variable without one can be
           // streamed, whatever DefaultKind says.
           w.WriteOptionalNode(v->Default.get());
         }
       },
       [](N& n, TqrSqlPSMReader& r) {
         // Loading replaces the list, so a node that already held variables does not end up with
         // both sets.
         n.Variables.clear();
         for (int32_t i = r.ReadCount(); i > 0; --i) {
           qrOwned<TqrSqlParmDef> v(qr::create<TqrSqlParmDef>());
           // The mode is not in the stream. It is set to what AddVariables gives, and since
           // SameDefinition compares modes, a variable read back would otherwise differ from the
           // one written.
           v->Mode = TqrSqlParmDef::InOut;
           v->Name = r.ReadAnsiString();
           v->DataType = static_cast<uint8_t>(r.ReadInteger());
           v->Decimals = r.ReadInteger();
           v->Size = r.ReadInteger();
           v->CodePageName = r.ReadAnsiString();
           v->LocaleName = r.ReadAnsiString();
           v->Locale = r.ReadInteger();
           v->CodePage = r.ReadInteger();
           v->DefaultKind = r.ReadInteger();
           // The literal's parent is the statement, as it is after AddVariables. Passing its class
           // makes the reader refuse a node of another kind, which is what the cast relies on.
           v->Default.reset(
               static_cast<TqrSqlLiteral*>(r.ReadOptionalNode(&n, &TqrSqlLiteral::StaticClass()).release()));
           // The record joins the list only when it is complete; if a read raises before this, v
           // frees it and the list keeps whole records only.
           n.Variables.push_back(std::move(v));
         }
       },
       [](const N& a, const N& b) {
         // The sizes are compared first because the loop indexes both lists with the same i.
         if (a.Variables.size() != b.Variables.size()) return false;
         for (size_t i = 0; i < a.Variables.size(); ++i)
           if (!a.Variables[i]->SameDefinition(*b.Variables[i])) return false;
         return true;
       },
       [](N& to, const N& from) {
         to.Variables.clear();
         // The new definitions hang their default literals under the target statement, so none of
         // them refers to the source's tree.
         for (const qrOwned<TqrSqlParmDef>& v : from.Variables) to.Variables.emplace_back(v->Clone(&to));
       },
       [](N& n) {
         // Locale takes part in SameDefinition, so adding one is enough to break Equals. An empty
         // list is left as it was, so the change shows only on a node with at least one variable.
         if (!n.Variables.empty()) n.Variables.back()->Locale += 1;
       }},
  };
  return fields;
}

// Adds one variable for each name, all with the same type. The default's kind comes with type; the
// literal comes separately and is owned by this call from the start.
void TqrSqlDECLAREStatement::AddVariables(const std::vector<std::string>& names, const TqrSqlParmDef& type,
                                          TqrSqlLiteral* defaultLiteral) {
  // Takes the literal over before anything can raise. It only serves as the pattern for the clones
  // below and is freed on return.
  qrOwned<TqrSqlLiteral> literal(defaultLiteral);
  for (const std::string& name : names) {
    qrOwned<TqrSqlParmDef> v(type.Clone(this));
    v->Name = name;
    v->Mode = TqrSqlParmDef::InOut;
    // Replaces a default that Clone may have copied from type. Each variable needs its own clone,
    // since each definition frees its literal: for names a, b and c, three clones are made and the
    // pattern is freed.
    v->Default.reset(literal ? static_cast<TqrSqlLiteral*>(literal->Clone(this)) : nullptr);
    Variables.push_back(std::move(v));
  }
}

std::u16string TqrSqlDECLAREStatement::ToString() const {
  std::u16string text = u"DECLARE ";
  // Names come first and the type once at the end, so variables a and b give the two quoted names
  // separated by a comma, followed by a single type.
  for (size_t i = 0; i < Variables.size(); ++i) text += (i ? u", " : u"") + qrSqlQuoteName(Variables[i]->Name);
  if (Variables.empty()) return text;
  // One DECLARE gives every name the same type and default: the first
  // variable's are the statement's, so the text reads back.
  const TqrSqlParmDef& first = *Variables.front();
  text += ParmTypeText(first);
  // Indexed by DefaultKind. Entries 0 and 1 are empty because 0 prints no default and 1 prints the
  // literal, which is handled apart; the order of the others must follow the stored codes.
  static const char16_t* const kDefaults[] = {u"",
                                              u"",
                                              u" DEFAULT NULL",
                                              u" DEFAULT CURRENT_DATE",
                                              u" DEFAULT CURRENT_TIME",
                                              u" DEFAULT CURRENT_TIMESTAMP",
                                              u" DEFAULT NEWGUID"};
  // Kind 1 without a literal prints no default. The bounds on the second branch keep a kind read
  // from a stream, which can be any integer, from indexing past the table: 6 gives DEFAULT
  // NEWGUID, 7 gives nothing.
  if (first.DefaultKind == 1 && first.Default)
    text += u" DEFAULT " + first.Default->ToString();
  else if (first.DefaultKind >= 2 && first.DefaultKind <= 6)
    text += kDefaults[first.DefaultKind];
  return text;
}

// ---------------------------------------------------------------------------
// SET, IF, loops, RETURN

std::span<const TqrSqlField<TqrSqlSETStatement>> TqrSqlSETStatement::Fields() {
  using N = TqrSqlSETStatement;
  // The order of these entries is the stream's order. The false on the two names makes Equals
  // ignore letter case, and Value may be absent because DEFAULT and NULL are told by Kind alone.
  static const TqrSqlField<N> fields[] = {
      qrSqlTextField<&N::TargetName, false>("TargetName"), qrSqlInt32Field<&N::Kind>("Kind"),
      qrSqlChildField<&N::Value, qrSqlOptional>("Value"),  qrSqlBoolField<&N::ColumnTarget>("ColumnTarget"),
      qrSqlTextField<&N::Qualifier, false>("Qualifier"),
  };
  return fields;
}

std::u16string TqrSqlSETStatement::ToString() const {
  // The qualifier and its dot are printed together or not at all, so an unqualified target does
  // not start with a stray dot.
  std::string qualifier = Qualifier.Get();
  std::u16string text =
      u"SET " + (qualifier.empty() ? u"" : qrSqlQuoteName(qualifier) + u".") + qrSqlQuoteName(TargetName.Get());
  // A value wins over Kind. Without one, Default prints DEFAULT and each other kind prints NULL.
  if (Value) return text + u" =" + Value->ToString();
  return text + (Kind == Default ? u" = DEFAULT" : u" = NULL");
}

std::span<const TqrSqlField<TqrSqlElseIfBlock>> TqrSqlElseIfBlock::Fields() {
  using N = TqrSqlElseIfBlock;
  // Both children are required: they are written without a presence mark, and saving a block that
  // lacks one raises EqrSqlException.
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Condition, qrSqlRequired>("Condition"),
      qrSqlChildField<&N::Block, qrSqlRequired>("Block"),
  };
  return fields;
}

std::u16string TqrSqlElseIfBlock::ToString() const {
  return u" ELSEIF " + Text(Condition.get()) + u" THEN " + Text(Block.get());
}

std::span<const TqrSqlField<TqrSqlIfStatement>> TqrSqlIfStatement::Fields() {
  using N = TqrSqlIfStatement;
  // ElseBlock stands before ElseIfs in the stream although the text prints the ELSEIF arms first.
  // Only the condition must be there; each of the two blocks carries a presence Boolean, and the
  // arms carry a count.
  static const TqrSqlField<N> fields[] = {
      qrSqlChildField<&N::Condition, qrSqlRequired>("Condition"),
      qrSqlChildField<&N::ThenBlock, qrSqlOptional>("ThenBlock"),
      qrSqlChildField<&N::ElseBlock, qrSqlOptional>("ElseBlock"),
      qrSqlChildrenField<&N::ElseIfs>("ElseIfs"),
  };
  return fields;
}

// Takes over both arguments, also when it fails. They are held here while the new arm is made and
// appended, as either step can raise and nothing else owns them yet.
void TqrSqlIfStatement::AddElseIf(TqrSqlCondExp* condition, TqrSqlStatementBlock* block) {
  qrOwned<TqrSqlCondExp> c(condition);
  qrOwned<TqrSqlStatementBlock> b(block);
  // The list owns the arm from here on, and e is only borrowed. Its parent is this statement,
  // while the condition and block below get the arm itself as parent.
  auto* e = ElseIfs.Add(TqrSqlElseIfBlock::Create(this));
  qrSqlAdopt(e->Condition, c.release(), e);
  qrSqlAdopt(e->Block, b.release(), e);
}

// Arms print in the order they were added, which is the order they must be tested in. A missing
// condition or THEN block leaves a gap in the text, while a missing ELSE block drops the ELSE word
// too.
std::u16string TqrSqlIfStatement::ToString() const {
  std::u16string text = u"IF " + Text(Condition.get()) + u" THEN " + Text(ThenBlock.get());
  for (const TqrSqlElseIfBlock* e : ElseIfs.Items()) text += e->ToString();
  if (ElseBlock) text += u" ELSE " + ElseBlock->ToString();
  return text + u" END IF";
}

std::u16string TqrSqlWHILE::ToString() const {
  return u"WHILE " + Text(Condition.get()) + u" DO " + Text(Body.get()) + u" END WHILE";
}

// The condition stands after the body, the reverse of WHILE, because a REPEAT tests it at the end
// of each round.
std::u16string TqrSqlREPEAT::ToString() const {
  return u" REPEAT " + Text(Body.get()) + u" UNTIL " + Text(Condition.get()) + u" END REPEAT";
}

std::span<const TqrSqlField<TqrSqlRETURN>> TqrSqlRETURN::Fields() {
  using N = TqrSqlRETURN;
  // One field for both: Integer 1 and the query, or 0 and the value.
  TqrSqlField<N> query = qrSqlChildField<&N::Query, qrSqlOptional>("Query");
  // Replaces the functions qrSqlChildField made, because they know only Query, while this field
  // covers Query and Value together. Query is looked at first here, and with neither set nothing
  // valid can be written, so saving raises.
  query.Save = [](const N& n, TqrSqlPSMWriter& w) {
    w.WriteInteger(n.Query ? 1 : 0);
    if (n.Query)
      w.WriteNode(*n.Query);
    else if (n.Value)
      w.WriteNode(*n.Value);
    else
      throw EqrSqlException(qrErrStreamVersion, "A RETURN without its value cannot be streamed");
  };
  query.Load = [](N& n, TqrSqlPSMReader& r) {
    // Both are dropped before reading, so that a node which held a query and now loads a value
    // does not keep the two at once.
    n.Query.reset();
    n.Value.reset();
    // Only 1 announces a query; 0 or another number is followed by a value. Save writes just 1 and
    // 0.
    if (r.ReadInteger() == 1)
      n.Query = r.ReadNodeOf<TqrSqlSELECT>(&n);
    else
      n.Value = r.ReadNodeOf<TqrSqlCondExp>(&n);
  };
  query.Name = "Returned";
  // Both pairs are compared, so a returned query never equals a returned value: one of the pairs
  // then has a node on one side only.
  query.Same = [](const N& a, const N& b) {
    return TqrSqlNode::NodesEqual(a.Query.get(), b.Query.get()) && TqrSqlNode::NodesEqual(a.Value.get(), b.Value.get());
  };
  query.Copy = [](N& to, const N& from) {
    // Each slot is set even when the source's is null, which clears what the target returned
    // before.
    to.Query.reset(from.Query ? static_cast<TqrSqlSELECT*>(from.Query->Clone(&to)) : nullptr);
    to.Value.reset(from.Value ? static_cast<TqrSqlCondExp*>(from.Value->Clone(&to)) : nullptr);
  };
  query.Mutate = [](N& n) {
    n.Query.reset();
    n.Value.reset();
  };
  query.Visit = [](N& n, TqrSqlIterateProc cb, void* u, void* d, bool flag) {
    if (n.Value) n.Value->Iterate(cb, u, d, flag);
    if (n.Query) n.Query->Iterate(cb, u, d, flag);
  };
  // Filled on the first call and kept for the life of the process, so the span returned stays
  // valid. The lambdas capture nothing, which lets them be stored as the plain function pointers
  // of TqrSqlField.
  static const TqrSqlField<N> fields[] = {query};
  return fields;
}

// The parser keeps a returned query as SELECT * FROM (query); the text is the
// query itself, which reads back as the same wrapping.
std::u16string TqrSqlRETURN::ToString() const {
  if (Value) return u" RETURN " + Value->ToString();
  // The wrapping is taken off only when the outer query adds nothing to the inner one. With a
  // WHERE, a grouping, an ordering or a second FROM item, dropping the outer query would change
  // the meaning, so the full text is printed instead.
  if (Query && Query->FromList && Query->FromList->GetCount() == 1 && !Query->WhereCondition && !Query->GroupList &&
      !Query->HavingCondition && !Query->OrderList) {
    // The single FROM item may be something other than a table reference, in which case the cast
    // gives null and the query prints whole. An alias or a column list on the nested query also
    // keeps the wrapping, as the short form has no place for them.
    const auto* ref = dynamic_cast<const TqrSqlTableRef*>(Query->FromList->GetItem(0));
    if (ref && ref->Nested && ref->Alias.Get().empty() && !ref->ColumnNames)
      return u" RETURN " + ref->Nested->ToString();
  }
  // Reached for a query that is not a plain wrapping, and also when neither value nor query is
  // set, which leaves the bare word RETURN.
  return u" RETURN " + Text(Query.get());
}

// ---------------------------------------------------------------------------
// CALL and LOG

std::span<const TqrSqlField<TqrSqlExecStatement>> TqrSqlExecStatement::Fields() {
  using N = TqrSqlExecStatement;
  // Both names compare without regard to letter case. FunctionCall is streamed as well, since
  // without it a reloaded invocation would print with CALL.
  static const TqrSqlField<N> fields[] = {
      qrSqlTextField<&N::DatabaseName, false>("DatabaseName"),
      qrSqlTextField<&N::RoutineName, false>("RoutineName"),
      qrSqlExecParmsField<&N::Arguments>("Arguments"),
      qrSqlBoolField<&N::FunctionCall>("FunctionCall"),
  };
  return fields;
}

std::u16string TqrSqlExecStatement::ToString() const {
  // With FunctionCall set, an empty database gives name(args) alone, while database d gives CALL
  // d.name(args). With FunctionCall off, CALL is printed in both cases.
  std::string db = DatabaseName.Get();
  // An invocation without CALL reads back only as one; the grammar names no
  // database there, so a qualified routine is written with CALL.
  return (FunctionCall && db.empty() ? u"" : u"CALL ") + (db.empty() ? u"" : qrSqlQuoteName(db) + u".") +
         qrSqlQuoteName(RoutineName.Get()) + u"(" + qrSqlExecParmsText(Arguments) + u")";
}

void TqrSqlExecStatement::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
  IterateArguments(this, Arguments, callback, userData, data, flag);
}

std::span<const TqrSqlField<TqrSqlLogStatement>> TqrSqlLogStatement::Fields() {
  static const TqrSqlField<TqrSqlLogStatement> fields[] = {
      qrSqlExecParmsField<&TqrSqlLogStatement::Arguments>("Arguments")};
  return fields;
}

std::u16string TqrSqlLogStatement::ToString() const { return u"LOGMESSAGE(" + qrSqlExecParmsText(Arguments) + u")"; }

void TqrSqlLogStatement::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
  IterateArguments(this, Arguments, callback, userData, data, flag);
}

// ---------------------------------------------------------------------------
// Stored routines and triggers

namespace {

// The fields every routine node streams the same way.
template <class N>
TqrSqlField<N> StoredVersionField() {
  // Written as this build's version, kept as read; no part of the meaning.
  return {"StoredVersion",
          [](const N&, TqrSqlPSMWriter& w) { w.WriteInteger(kSqlEngineVersion); },
          [](N& n, TqrSqlPSMReader& r) { n.StoredVersion = r.ReadInteger(); },
          [](const N&, const N&) { return true; },
          [](N& to, const N& from) { to.StoredVersion = from.StoredVersion; },
          [](N& n) { n.StoredVersion += 1; }};
}

// Routine parameters: count, then name, type, size, decimals, [mode,]
// code page name, locale name, locale, code page.
template <class N, bool WithMode>
TqrSqlField<N> ParametersField() {
  // Used with WithMode true for procedures and false for functions. The flag changes the layout,
  // so a list written with it cannot be read without it. A default is not part of a parameter's
  // record, unlike a variable's in DECLARE.
  return {"Parameters",
          [](const N& n, TqrSqlPSMWriter& w) {
            w.WriteInteger(static_cast<int32_t>(n.Parameters.size()));
            for (const qrOwned<TqrSqlParmDef>& p : n.Parameters) {
              w.WriteAnsiString(p->Name);
              w.WriteInteger(p->DataType);
              w.WriteInteger(p->Size);
              w.WriteInteger(p->Decimals);
              // Must stay in step with the same test in the reader: an Integer written and not
              // read would shift each later field of the record.
              if (WithMode) w.WriteInteger(p->Mode);
              w.WriteAnsiString(p->CodePageName);
              w.WriteAnsiString(p->LocaleName);
              w.WriteInteger(p->Locale);
              w.WriteInteger(p->CodePage);
            }
          },
          [](N& n, TqrSqlPSMReader& r) {
            n.Parameters.clear();
            for (int32_t i = r.ReadCount(); i > 0; --i) {
              qrOwned<TqrSqlParmDef> p(qr::create<TqrSqlParmDef>());
              p->Name = r.ReadAnsiString();
              p->DataType = static_cast<uint8_t>(r.ReadInteger());
              p->Size = r.ReadInteger();
              p->Decimals = r.ReadInteger();
              // Without the mode in the stream, the parameter keeps the one a new TqrSqlParmDef
              // starts with.
              if (WithMode) p->Mode = static_cast<uint8_t>(r.ReadInteger());
              p->CodePageName = r.ReadAnsiString();
              p->LocaleName = r.ReadAnsiString();
              p->Locale = r.ReadInteger();
              p->CodePage = r.ReadInteger();
              // Goes through AddParam instead of the vector, so a stream holding two parameters of
              // the same name raises as the parser's own list would when built through AddParam.
              // The name has to be read before this point for the check to work.
              n.AddParam(std::move(p));
            }
          },
          [](const N& a, const N& b) {
            if (a.Parameters.size() != b.Parameters.size()) return false;
            for (size_t i = 0; i < a.Parameters.size(); ++i)
              if (!a.Parameters[i]->SameDefinition(*b.Parameters[i])) return false;
            return true;
          },
          [](N& to, const N& from) {
            to.Parameters.clear();
            // Copies go straight into the vector and are not checked again for duplicate names.
            for (const qrOwned<TqrSqlParmDef>& p : from.Parameters) to.Parameters.emplace_back(p->Clone(&to));
          },
          [](N& n) {
            // Dropping one parameter makes the sizes differ, which Same notices at once. A routine
            // without parameters is left unchanged.
            if (!n.Parameters.empty()) n.Parameters.pop_back();
          }};
}

// Common body of the two AddParam methods. Names are compared without letter case, so "Total" and
// "TOTAL" clash. The error is placed at the token of the routine's name, not at the parameter. The
// routine's list is unchanged on error, and the refused parameter is freed with its owning
// pointer.
template <class N>
void AddParameter(N& routine, qrOwned<TqrSqlParmDef> parameter) {
  for (const qrOwned<TqrSqlParmDef>& p : routine.Parameters)
    if (qrSameText(p->Name, parameter->Name))
      qrSqlRaiseAtToken(
          qrErrNameNotUnique,
          Format("Duplicate name in parameter list:\"%s\" %s", {parameter->Name, routine.Name.Token().PositionText()}),
          routine.Name.Token().List, routine.Name.Token().Index);
  routine.Parameters.push_back(std::move(parameter));
}

// A parameter's or variable's type with its character set and collation.
std::u16string ParmTypeText(const TqrSqlParmDef& p) {
  // The character set and the collation follow the same rule: a name wins over a number, and with
  // neither name nor number nothing is printed. With an empty CodePageName and CodePage 1252 the
  // text gets CODEPAGE 1252; with a name set the number does not show.
  std::u16string text = qrSqlWiden(qrSqlTypeDefinitionText(p.DataType, p.Decimals, p.Size));
  if (!p.CodePageName.empty())
    text += u" CHARACTER SET " + qrSqlQuoteString(p.CodePageName);
  else if (p.CodePage != 0)
    text += qrSqlWiden(" CODEPAGE " + std::to_string(p.CodePage));
  if (!p.LocaleName.empty())
    text += u" COLLATE " + qrSqlQuoteString(p.LocaleName);
  else if (p.Locale != 0)
    text += qrSqlWiden(" LOCALE " + std::to_string(p.Locale));
  return text;
}

// "CREATE kind [db.]name([mode] name type, ...)"; IN is the default mode.
template <class N>
std::u16string RoutineHead(const char16_t* kind, const N& n) {
  std::u16string text = kind + qrSqlQualifiedName(n.DatabaseName.Get(), n.Name.Get()) + u"(";
  for (size_t i = 0; i < n.Parameters.size(); ++i) {
    // With a first parameter in the default mode and a second in Out, only the second gets a word
    // before its name.
    const TqrSqlParmDef& p = *n.Parameters[i];
    text += i ? u", " : u"";
    if (p.Mode == TqrSqlParmDef::Out) text += u"OUT ";
    if (p.Mode == TqrSqlParmDef::InOut) text += u"INOUT ";
    text += qrSqlQuoteName(p.Name) + ParmTypeText(p);
  }
  return text + u")";
}

// The characteristics a routine keeps (CONTAINS SQL is the default data
// access), then its description.
std::u16string RoutineTail(int32_t dataAccess, int32_t nullCall, const std::u16string& description) {
  // Indexed by dataAccess. Entry 1 is empty as it stands for the default, so its absence from the
  // text reads back as the same setting.
  static const char16_t* const kAccess[] = {u" NO SQL", u"", u" READS SQL DATA", u" MODIFIES SQL DATA"};
  // The range test comes first because the number can come from a stream; a value outside 0..3
  // prints nothing, just like 1. Null-call codes other than 1 and 2 are likewise left out.
  std::u16string text = dataAccess >= 0 && dataAccess <= 3 ? kAccess[dataAccess] : u"";
  if (nullCall == 1) text += u" RETURNS NULL ON NULL INPUT";
  if (nullCall == 2) text += u" CALLED ON NULL INPUT";
  if (!description.empty()) text += u" DESCRIPTION " + qrSqlQuoteWideString(description);
  return text;
}

}  // namespace

// ParametersField calls AddParam by name while loading, so a class that uses that field needs this
// method.
void TqrSqlCREATEPROC::AddParam(qrOwned<TqrSqlParmDef> parameter) { AddParameter(*this, std::move(parameter)); }
void TqrSqlCREATEFUNC::AddParam(qrOwned<TqrSqlParmDef> parameter) { AddParameter(*this, std::move(parameter)); }

std::span<const TqrSqlField<TqrSqlCREATEPROC>> TqrSqlCREATEPROC::Fields() {
  using N = TqrSqlCREATEPROC;
  // The order is the stream's layout, and a new entry needs qrSqlSince with a raised class
  // version. It may stand anywhere in the list, as Locale does: for a version 1 stream Load skips
  // Locale and DatabaseName and reads Name right after StoredVersion. The extra N on some entries
  // names the node class for members that belong to its base.
  static const TqrSqlField<N> fields[] = {
      StoredVersionField<N>(),
      qrSqlSince(2, qrSqlInt32Field<&N::Locale>("Locale")),
      qrSqlTextField<&N::Name, false, N>("Name"),
      qrSqlWideField<&N::Description, N>("Description"),
      ParametersField<N, true>(),
      qrSqlChildField<&N::Body, qrSqlRequired>("Body"),
      qrSqlWideField<&N::SourceText, N>("SourceText"),
      qrSqlInt32Field<&N::NullCall>("NullCall"),
      qrSqlInt32Field<&N::DataAccess>("DataAccess"),
      qrSqlSince(3, qrSqlTextField<&N::DatabaseName, false, N>("DatabaseName")),
  };
  return fields;
}

std::u16string TqrSqlCREATEPROC::ToString() const {
  // Characteristics and description go between the parameter list and AS. A missing body leaves
  // the text ending after AS.
  return RoutineHead(u"CREATE PROCEDURE ", *this) + RoutineTail(DataAccess, NullCall, Description) + u" AS " +
         (Body ? Body->CompoundText() : u"");
}

void TqrSqlCREATEPROC::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
  qrSqlIterateWith(this, callback, userData, data, flag, Body.get());
}

std::span<const TqrSqlField<TqrSqlCREATEFUNC>> TqrSqlCREATEFUNC::Fields() {
  using N = TqrSqlCREATEFUNC;
  // Version numbers count per class: DatabaseName came with version 2 here but with version 3 in
  // CREATE PROCEDURE. The three forms of a body are separate optional children, each with its own
  // presence Boolean, so the stream does not enforce that just one is set.
  static const TqrSqlField<N> fields[] = {
      StoredVersionField<N>(),
      qrSqlTextField<&N::Name, false, N>("Name"),
      qrSqlWideField<&N::Description, N>("Description"),
      ParametersField<N, false>(),
      qrSqlInt32Field<&N::ResultType>("ResultType"),
      qrSqlInt32Field<&N::ResultSize>("ResultSize"),
      qrSqlInt32Field<&N::ResultDecimals>("ResultDecimals"),
      qrSqlChildField<&N::Body, qrSqlOptional>("Body"),
      qrSqlChildField<&N::BodyExpression, qrSqlOptional>("BodyExpression"),
      qrSqlChildField<&N::TableSource, qrSqlOptional>("TableSource"),
      qrSqlWideField<&N::SourceText, N>("SourceText"),
      qrSqlInt32Field<&N::NullCall>("NullCall"),
      qrSqlInt32Field<&N::DataAccess>("DataAccess"),
      qrSqlBoolField<&N::Deterministic>("Deterministic"),
      qrSqlSince(2, qrSqlTextField<&N::DatabaseName, false, N>("DatabaseName")),
  };
  return fields;
}

std::u16string TqrSqlCREATEFUNC::ToString() const {
  std::u16string text = RoutineHead(u"CREATE FUNCTION ", *this) + u" RETURNS";
  // A table result has no type, so ResultDecimals and ResultSize are used only in the other case.
  text += ResultType == kSqlResultTypeTable
              ? u" TABLE"
              : qrSqlWiden(qrSqlTypeDefinitionText(ResultType, ResultDecimals, ResultSize));
  if (Deterministic) text += u" DETERMINISTIC";
  text += RoutineTail(DataAccess, NullCall, Description);
  // The first form that is present is printed, in the order block, expression, table source; with
  // none of them the text ends after the characteristics.
  if (Body) return text + u" AS " + Body->CompoundText();
  if (BodyExpression) return text + u" RETURN" + BodyExpression->ToString();
  if (TableSource) return text + u" RETURN " + TableSource->ToString();
  return text;
}

void TqrSqlCREATEFUNC::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
  qrSqlIterateWith(this, callback, userData, data, flag, Body.get(), BodyExpression.get(), TableSource.get());
}

std::span<const TqrSqlField<TqrSqlCREATETRIGGER>> TqrSqlCREATETRIGGER::Fields() {
  using N = TqrSqlCREATETRIGGER;
  // Only Locale depends on the version, so a version 1 trigger already holds its database name.
  // Body is required, while the column list and the WHEN condition each carry a presence Boolean.
  static const TqrSqlField<N> fields[] = {
      StoredVersionField<N>(),
      qrSqlSince(2, qrSqlInt32Field<&N::Locale>("Locale")),
      qrSqlTextField<&N::Name, false, N>("Name"),
      qrSqlTextField<&N::DatabaseName, false, N>("DatabaseName"),
      qrSqlTextField<&N::TableName, false>("TableName"),
      qrSqlWideField<&N::Description, N>("Description"),
      qrSqlInt32Field<&N::Events>("Events"),
      qrSqlInt32Field<&N::Timing>("Timing"),
      qrSqlChildField<&N::Body, qrSqlRequired>("Body"),
      qrSqlWideField<&N::SourceText, N>("SourceText"),
      qrSqlChildField<&N::UpdateColumns, qrSqlOptional>("UpdateColumns"),
      qrSqlTextField<&N::OldAlias, false>("OldAlias"),
      qrSqlTextField<&N::NewAlias, false>("NewAlias"),
      qrSqlChildField<&N::When, qrSqlOptional>("When"),
  };
  return fields;
}

std::u16string TqrSqlCREATETRIGGER::ToString() const {
  // Any timing other than After prints as BEFORE.
  std::u16string text = u"CREATE TRIGGER " + qrSqlQualifiedName(DatabaseName.Get(), Name.Get()) +
                        (Timing == After ? u" AFTER" : u" BEFORE");
  // Events is a set of bits, so several events can print. They are gathered apart from text so
  // that an empty string tells the first one, which takes no comma: insert and update give INSERT,
  // UPDATE and delete alone gives DELETE.
  std::u16string events;
  if (Events & OnInsert) events += u" INSERT";
  if (Events & OnUpdate) {
    events += std::u16string(events.empty() ? u"" : u",") + u" UPDATE";
    // The column list belongs to UPDATE and is printed only together with that event, even if the
    // node holds one.
    if (UpdateColumns) events += u" OF " + UpdateColumns->ToString();
  }
  if (Events & OnDelete) events += std::u16string(events.empty() ? u"" : u",") + u" DELETE";
  text += events + u" ON " + qrSqlQuoteName(TableName.Get());
  // REFERENCING is printed once for both aliases, and not at all without them, since the word
  // needs at least one alias after it.
  if (!OldAlias.Get().empty() || !NewAlias.Get().empty()) {
    text += u" REFERENCING";
    if (!OldAlias.Get().empty()) text += u" OLD AS " + qrSqlQuoteName(OldAlias.Get());
    if (!NewAlias.Get().empty()) text += u" NEW AS " + qrSqlQuoteName(NewAlias.Get());
  }
  if (!Description.empty()) text += u" DESCRIPTION " + qrSqlQuoteWideString(Description);
  if (When) text += u" WHEN (" + When->ToString() + u")";
  return text + u" " + (Body ? Body->CompoundText() : u"");
}

void TqrSqlCREATETRIGGER::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
  // Only the body is handed to the walk; the WHEN condition and the column list are not passed on
  // here.
  qrSqlIterateWith(this, callback, userData, data, flag, Body.get());
}

// ---------------------------------------------------------------------------
// DROP

std::span<const TqrSqlField<TqrSqlDROPROUTINE>> TqrSqlDROPROUTINE::Fields() {
  using N = TqrSqlDROPROUTINE;
  // Kind joined the stream in version 2. A node read from a version 1 stream keeps the Kind it was
  // created with.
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
  // A kind that is neither Procedure nor Function falls to DROP ROUTINE.
  const char16_t* kind = Kind == Procedure  ? u"DROP PROCEDURE "
                         : Kind == Function ? u"DROP FUNCTION "
                                            : u"DROP ROUTINE ";
  // The middle part is made a string object because two character pointers cannot be added; with
  // one operand a string, the chain concatenates.
  return kind + std::u16string(IfExists ? u"IF EXISTS " : u"") + qrSqlQualifiedName(DatabaseName.Get(), Name.Get());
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

std::u16string TqrSqlDROPTRIGGER::ToString() const {
  return std::u16string(u"DROP TRIGGER ") + (IfExists ? u"IF EXISTS " : u"") +
         qrSqlQualifiedName(DatabaseName.Get(), Name.Get());
}

namespace {

using SqlPSMClasses =
    TqrSqlNodeClasses<TqrSqlCREATEFUNC, TqrSqlExecStatement, TqrSqlLogStatement, TqrSqlRETURN, TqrSqlDECLAREStatement,
                      TqrSqlSETStatement, TqrSqlWHILE, TqrSqlIfStatement, TqrSqlElseIfBlock, TqrSqlBreakStatement,
                      TqrSqlContinueStatement, TqrSqlCREATEPROC, TqrSqlCREATETRIGGER, TqrSqlREPEAT, TqrSqlDROPROUTINE,
                      TqrSqlDROPTRIGGER>;

}  // namespace

// Both calls work from the one list in SqlPSMClasses, so a statement class added there is
// registered and unregistered together.
void qrRegisterSqlPSM() { SqlPSMClasses::Register(); }
void qrUnregisterSqlPSM() { SqlPSMClasses::Unregister(); }

}  // namespace qr
