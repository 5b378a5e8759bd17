// The grammar of data definition: CREATE TABLE, INDEX, VIEW and ASSEMBLY,
// ALTER TABLE and DROP, with the data types and default values that column
// definitions, variables, parameters and CAST share.
#include "foundation/qrllExceptions.h"
#include "foundation/qrsdTypes.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/parse/sql_parse_internal.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrsqlDataDef.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/qrsqlViews.h"
#include "sql/tree/sql_literals.h"

namespace qr {

using namespace sqlk;

namespace {

// The enum's plain number is what TqrSqlTypeAttrs carries and what column and ALTER nodes copy. It
// has to fit one byte as well, because qrSqlApplyType narrows it to uint8_t.
int32_t Ft(TqrFieldType t) { return int32_t(t); }

// Gives back a raw node holding just the column name. The call site passes ownership on at once,
// through qrSqlAdopt, AddColumn or AddReferencedColumn. Call it while building only, since the
// parent is null during recognition.
TqrSqlColumn* NewColumn(TqrSqlNode* parent, const TqrSqlTokenRef& name) {
  TqrSqlColumn* column = TqrSqlColumn::Create(parent);
  column->SetColumnToken(name);
  return column;
}

}  // namespace

// Carries a parsed data type over to a definition. The compare options and the auto-increment
// start and step are not copied, so a caller that needs them has to take them from the attributes
// itself.
void qrSqlApplyType(TqrSqlParmDef& definition, const TqrSqlTypeAttrs& type) {
  definition.DataType = uint8_t(type.FieldType);
  definition.Size = type.Size;
  definition.Decimals = type.Decimals;
  definition.CodePage = type.CodePage;
  // The names are overwritten only when the clause was written; otherwise the definition keeps
  // what it held. The code page and locale numbers are copied either way and are 0 when absent.
  if (type.CharacterSet.Valid()) definition.CodePageName = type.CharacterSet.UnquotedAnsiText();
  definition.Locale = type.Locale;
  if (type.Collation.Valid()) definition.LocaleName = type.Collation.UnquotedAnsiText();
}

// Translates the default kind of a parsed clause into the numbering of a definition. NULL becomes
// 2, a literal and the date, time and GUID kinds pass through unchanged, and EMPTY, the user kinds
// and unknown values become 0.
int32_t qrSqlParmDefaultKind(int32_t defaultKind) {
  // A definition counts 2 for NULL and has no place for EMPTY or the user.
  switch (defaultKind) {
    case qrDefaultNull: return 2;
    case qrDefaultLiteral:
    case qrDefaultCurrentDate:
    case qrDefaultCurrentTime:
    case qrDefaultCurrentTimestamp:
    case qrDefaultNewGuid: return defaultKind;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// CREATE

bool TqrSQLParser::CreateStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  // Taken before CREATE is consumed, so the index points at CREATE itself. The routines that
  // receive it can then reach back to the start of the statement, as CreateView does for its
  // source text.
  int createToken = position_;
  if (!T(kCREATE)) return false;
  // Each alternative reads its own leading words after CREATE, such as UNIQUE before INDEX or
  // GLOBAL TEMPORARY before TABLE. A loser gives back those tokens, and the next one starts again
  // right after CREATE.
  return Choice(7, [&](int i) {
           switch (i) {
             case 0: return CreateFunction(parent, createToken, out);
             case 1: return CreateIndex(parent, out);
             case 2: return CreateProcedure(parent, createToken, out);
             case 3: return CreateTable(parent, out);
             case 4: return CreateTrigger(parent, createToken, out);
             case 5: return CreateView(parent, createToken, out);
             default: return CreateAssembly();
           }
         }) >= 0;
}

// Serves two forms: a list of table elements, or a query as in CREATE TABLE t AS (SELECT ...) WITH
// NO DATA. The node is made before the forms are tried because their child nodes need it as
// parent. During recognition it is null and is passed on as null, so the routines called here may
// touch it only under build_.
bool TqrSQLParser::CreateTable(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  // Stays -1 for an ordinary table; GLOBAL gives 0 and LOCAL gives 1. If TEMPORARY does not
  // follow, the option fails, and the test for TABLE then meets GLOBAL or LOCAL and refuses the
  // statement.
  int temporary = -1;
  Opt([&] {
    int k = Choice(2, [&](int i) { return T(i == 0 ? kGLOBAL : kLOCAL); });
    temporary = k;
    return k >= 0 && T(kTEMPORARY);
  });
  TqrSqlTokenRef qualifier, name;
  if (!T(kTABLE) || !QualifiedName(&qualifier, &name)) return false;
  qrOwned<TqrSqlCREATETABLE> node;
  if (build_) {
    // The name rules for temporary tables depend on which word was chosen, and that is final only
    // in the build pass. They run before the node exists.
    if (temporary == 0) qrSqlCheckGlobalTempName(name);
    if (temporary == 1) qrSqlCheckLocalTempName(name);
    node = qrSqlNew<TqrSqlCREATETABLE>(parent);
    if (qualifier.Valid()) node->DatabaseName.SetToken(qualifier);
    node->TableName.SetToken(name);
  }
  TqrSqlCREATETABLE* t = node.get();
  int k = Choice(2, [&](int i) {
    if (i == 0) return TableDefinition(t);
    std::vector<TqrSqlTokenRef> names;
    // The result is kept so that ColumnNames stays unset when no list was written, instead of
    // holding an empty one.
    bool columns = Opt([&] { return T(sLParen) && NameList(&names) && T(sRParen); });
    qrOwned<TqrSqlSELECT> select;
    if (!T(kAS) || !T(sLParen) || !QuerySpecification(t, &select) || !T(sRParen) || !T(kWITH)) return false;
    // NO is optional but DATA is not: WITH DATA gives false and WITH NO DATA gives true. Leaving
    // out the WITH clause altogether is a syntax error, so there is no default to choose.
    bool noData = Opt([&] { return T(kNO); });
    if (!T(kDATA)) return false;
    if (build_) {
      if (columns) qrSqlAdopt(t->ColumnNames, qrSqlInsertItems(t, names).release(), t);
      qrSqlAdopt(t->Query, select.release(), t);
      t->WithNoData = noData;
    }
    return true;
  });
  if (k < 0) return false;
  if (build_) *out = std::move(node);
  return true;
}

// Reads the table-wide options and then the parenthesised elements. Each option is tried once, in
// this order, so GROWSIZE 2 BLOCKSIZE 8 fails: once the grow size is taken, the block size has had
// its turn and "(" is expected. The values gather in locals and reach the node in one block at the
// end.
bool TqrSQLParser::TableDefinition(TqrSqlNode* table) {
  auto* t = static_cast<TqrSqlCREATETABLE*>(table);
  TqrSqlTokenRef description;
  if (Opt([&] { return T(kDESCRIPTION) && StringTok(&description); }) && build_)
    t->Description = qrSqlWideStringTokenValue(description);
  // Accepts a one-word or a two-word spelling, the latter with SIZE optional: BLOCKSIZE 8, BLOCK
  // SIZE 8 and BLOCK 8 all store 8. Without the clause the target keeps the value set before the
  // call, for example 4 for the block size. The keyword without a number fails the option and
  // gives the keyword back.
  auto sized = [&](int single, int word, int32_t* target) {
    Opt([&] {
      int k = Choice(2, [&](int i) {
        if (i == 0) return T(single);
        if (!T(word)) return false;
        Opt([&] { return T(kSIZE); });
        return true;
      });
      return k >= 0 && Integer32(target);
    });
  };
  int32_t blockSize = 4, initialSize = 4, growSize = 1;
  sized(kBLOCKSIZE, kBLOCK, &blockSize);
  sized(kINITIALSIZE, kINITIAL, &initialSize);
  sized(kGROWSIZE, kGROW, &growSize);
  TqrSqlTokenRef storage, encryption, key;
  Opt([&] {
    if (!T(kSTORAGE)) return false;
    Opt([&] { return T(kENGINE); });
    return StringTok(&storage);
  });
  // The ENCRYPT WITH part is nested in this option, so a password can be given only after an
  // engine name. When it is missing, key stays invalid and the node's password is left alone.
  Opt([&] {
    if (!T(kENCRYPTION)) return false;
    Opt([&] { return T(kENGINE); });
    if (!StringTok(&encryption)) return false;
    Opt([&] { return T(kENCRYPT) && T(kWITH) && StringTok(&key); });
    return true;
  });
  TqrSqlTokenRef characterSet, collation;
  int32_t codePage = 0, locale = 0;
  // This clause and the next both open with DEFAULT. On DEFAULT COLLATION the option fails at the
  // second word and gives DEFAULT back for the next option to read. The character set or code page
  // must therefore precede the collation or locale, and each pair allows one of its two forms.
  Opt([&] {
    if (!T(kDEFAULT)) return false;
    return Choice(2, [&](int i) {
             if (i == 0) return T(kCHARACTER) && T(kSET) && StringTok(&characterSet);
             return T(kCODEPAGE) && Integer32(&codePage);
           }) >= 0;
  });
  TqrSqlCompareOptions options;
  Opt([&] {
    if (!T(kDEFAULT)) return false;
    int k = Choice(2, [&](int i) {
      if (i == 0) return T(kCOLLATION) && StringTok(&collation);
      return T(kLOCALE) && Integer32(&locale);
    });
    if (k < 0) return false;
    // Set before the option words are read, so that a collation or locale with no options after it
    // still gets a compare flags node from CreateNode.
    options.Present = true;
    return CompareOptions(&options);
  });
  if (build_) {
    // The sizes, code page and locale are stored even when not written, as their defaults. The
    // names are set only when their token is valid, which keeps an omitted name apart from a
    // written one.
    t->BlockSize = blockSize;
    t->InitialSize = initialSize;
    t->GrowSize = growSize;
    if (storage.Valid()) t->StorageEngine.SetToken(storage);
    if (encryption.Valid()) t->EncryptionEngine.SetToken(encryption);
    if (key.Valid()) t->EncryptionPassword.SetToken(key);
    if (characterSet.Valid()) t->DefaultCharacterSet.SetToken(characterSet);
    t->DefaultCodePage = codePage;
    if (collation.Valid()) t->DefaultCollation.SetToken(collation);
    t->DefaultLocale = locale;
    qrSqlAdopt(t->CompareFlags, options.CreateNode(t), t);
  }
  return T(sLParen) && CommaList([&] { return TableElement(t); }) && T(sRParen);
}

// A column is tried first and needs a name followed by a data type. PRIMARY KEY (a) gets no
// further there, because KEY starts no data type, and is then read as a constraint. Columns,
// constraints and LIKE entries may be mixed freely in the list.
bool TqrSQLParser::TableElement(TqrSqlNode* table) {
  auto* t = static_cast<TqrSqlCREATETABLE*>(table);
  return Choice(3, [&](int i) {
           if (i == 0) {
             qrOwned<TqrSqlTableElement> element;
             if (!ColumnDefinition(t, &element)) return false;
             if (build_) t->AddElement(element.release());
             return true;
           }
           if (i == 1) {
             qrOwned<TqrSqlTableConstraint> constraint;
             if (!TableConstraint(t, &constraint)) return false;
             if (build_) t->AddConstraint(constraint.release());
             return true;
           }
           TqrSqlTokenRef qualifier, name;
           if (!T(kLIKE) || !QualifiedName(&qualifier, &name)) return false;
           if (build_) {
             // Records just the name of the other table. Its columns are not looked up here, so
             // whether that table exists plays no part in parsing.
             auto clone = qrSqlNew<TqrSqlCloneName>(t);
             if (qualifier.Valid()) clone->DatabaseName.SetToken(qualifier);
             clone->TableName.SetToken(name);
             t->AddCloneName(clone.release());
           }
           return true;
         }) >= 0;
}

// Used by CREATE TABLE and by ALTER TABLE ADD. The parts have a fixed order: name, type, DEFAULT,
// NOT NULL, named constraints, REFERENCES, DESCRIPTION. A INTEGER DEFAULT 5 NOT NULL is accepted,
// but with NOT NULL first the definition ends there and the enclosing rule stumbles over DEFAULT.
bool TqrSQLParser::ColumnDefinition(TqrSqlNode* parent, qrOwned<TqrSqlTableElement>* out) {
  TqrSqlTokenRef name;
  TqrSqlTypeAttrs type;
  if (!Name(&name) || !DataType(&type)) return false;
  qrOwned<TqrSqlTableElement> element;
  if (build_) element = qrSqlNew<TqrSqlTableElement>(parent);
  TqrSqlTableElement* e = element.get();
  if (build_) {
    qrSqlAdopt(e->Column, NewColumn(e, name), e);
    e->DataType = type.FieldType;
    e->Size = type.Size;
    e->Decimals = type.Decimals;
    e->Locale = type.Locale;
    if (type.Collation.Valid()) e->Collation.SetToken(type.Collation);
    e->CodePage = type.CodePage;
    if (type.CharacterSet.Valid()) e->CharacterSet.SetToken(type.CharacterSet);
    // CreateNode returns null when the type had no COLLATE or LOCALE, so CompareFlags is then
    // given no node.
    qrSqlAdopt(e->CompareFlags, type.Options.CreateNode(e), e);
    e->AutoIncStart = type.AutoIncStart;
    e->AutoIncStep = type.AutoIncStep;
  }
  Opt([&] {
    TqrSqlDefaultValue def;
    if (!T(kDEFAULT) || !DefaultValue(e, &def)) return false;
    if (build_) {
      e->DefaultKind = def.Kind;
      // Literal is null for a default that is not a literal, such as CURRENT_DATE. DefaultKind,
      // not the pointer, says which default was written.
      qrSqlAdopt(e->Default, def.Literal.release(), e);
    }
    return true;
  });
  if (Opt([&] { return T(kNOT) && T(kNULL); }) && build_) e->NotNull = true;
  // PRIMARY KEY, UNIQUE and CHECK may come in any order, each with a name of its own. The name is
  // read before the kind is known. With CONSTRAINT fk REFERENCES t the round fails at REFERENCES
  // and gives both name tokens back, so that the option below can read them again.
  Many([&] {
    TqrSqlTokenRef constraint;
    ConstraintName(&constraint);
    return Choice(3, [&](int i) {
             if (i == 0) {
               if (!T(kPRIMARY) || !T(kKEY)) return false;
               if (build_) {
                 if (constraint.Valid()) e->PrimaryKeyName.SetToken(constraint);
                 e->PrimaryKey = true;
                 // A primary key column refuses nulls even if NOT NULL was not written: id INTEGER
                 // PRIMARY KEY leaves both flags true.
                 e->NotNull = true;
               }
               return true;
             }
             if (i == 1) {
               if (!T(kUNIQUE)) return false;
               if (build_) {
                 if (constraint.Valid()) e->UniqueName.SetToken(constraint);
                 e->Unique = true;
               }
               return true;
             }
             qrOwned<TqrSqlCondExp> check;
             if (!T(kCHECK) || !T(sLParen) || !SearchCondition(e, &check) || !T(sRParen)) return false;
             if (build_) {
               if (constraint.Valid()) e->CheckName.SetToken(constraint);
               qrSqlAdopt(e->Check, check.release(), e);
             }
             return true;
           }) >= 0;
  });
  Opt([&] {
    TqrSqlTokenRef constraint, table, column;
    ConstraintName(&constraint);
    if (!T(kREFERENCES) || !Name(&table)) return false;
    // Takes a single column in parentheses; without it ReferencedColumn is not set. Keys over
    // several columns go through the FOREIGN KEY form of TableConstraint.
    Opt([&] { return T(sLParen) && Name(&column) && T(sRParen); });
    // These stay in force for an event that has no ON clause. With ON DELETE CASCADE alone,
    // updates remain restricted.
    int32_t onUpdate = qrRefRestrict, onDelete = qrRefRestrict;
    ReferentialActions(&onUpdate, &onDelete);
    if (build_) {
      if (constraint.Valid()) e->ForeignKeyName.SetToken(constraint);
      e->References = true;
      e->ReferencedTable.SetToken(table);
      if (column.Valid()) qrSqlAdopt(e->ReferencedColumn, NewColumn(e, column), e);
      e->OnUpdate = onUpdate;
      e->OnDelete = onDelete;
    }
    return true;
  });
  TqrSqlTokenRef description;
  if (Opt([&] { return T(kDESCRIPTION) && StringTok(&description); }) && build_)
    e->Description = qrSqlWideStringTokenValue(description);
  if (build_) *out = std::move(element);
  return true;
}

// Answers true with or without a name, so callers test the token with Valid() instead of the
// result. This lets them read the name first and decide on the kind of constraint afterwards.
bool TqrSQLParser::ConstraintName(TqrSqlTokenRef* out) {
  Opt([&] { return T(kCONSTRAINT) && Name(out); });
  return true;
}

// Used by CREATE TABLE and by ALTER TABLE ADD. The node comes first because a CHECK condition
// needs it as parent, while the column names wait in vectors until the kind is settled. If
// building throws midway, the qrOwned pointer still frees the node.
bool TqrSQLParser::TableConstraint(TqrSqlNode* parent, qrOwned<TqrSqlTableConstraint>* out) {
  TqrSqlTokenRef name;
  ConstraintName(&name);
  qrOwned<TqrSqlTableConstraint> constraint;
  if (build_) {
    constraint = qrSqlNew<TqrSqlTableConstraint>(parent);
    if (name.Valid()) constraint->Name.SetToken(name);
  }
  TqrSqlTableConstraint* c = constraint.get();
  std::vector<TqrSqlTokenRef> columns, referenced;
  int k = Choice(4, [&](int i) {
    switch (i) {
      case 0: return T(kPRIMARY) && T(kKEY) && ColumnNameList(c, &columns);
      case 1: return T(kUNIQUE) && ColumnNameList(c, &columns);
      case 2: {
        TqrSqlTokenRef table;
        if (!T(kFOREIGN) || !T(kKEY) || !ColumnNameList(c, &columns) || !T(kREFERENCES) || !Name(&table))
          return false;
        // The referenced columns may be left out, as in FOREIGN KEY (a) REFERENCES t. The
        // constraint then names the table alone and its list of referenced columns stays empty.
        Opt([&] { return ColumnNameList(c, &referenced); });
        int32_t onUpdate = qrRefRestrict, onDelete = qrRefRestrict;
        ReferentialActions(&onUpdate, &onDelete);
        if (build_) {
          c->ReferencedTable.SetToken(table);
          c->OnUpdate = onUpdate;
          c->OnDelete = onDelete;
        }
        return true;
      }
      default: {
        qrOwned<TqrSqlCondExp> check;
        if (!T(kCHECK) || !T(sLParen) || !SearchCondition(c, &check) || !T(sRParen)) return false;
        if (build_) qrSqlAdopt(c->Check, check.release(), c);
        return true;
      }
    }
  });
  if (k < 0) return false;
  if (build_) {
    // The flags come from the position of the alternative, so reordering the Choice above means
    // changing these numbers too. FOREIGN KEY and CHECK leave both false and are told apart by
    // ReferencedTable and Check.
    c->PrimaryKey = k == 0;
    c->Unique = k == 1;
    // Both lists keep the written order, which is what pairs them: FOREIGN KEY (a, b) REFERENCES t
    // (x, y) matches a with x and b with y.
    for (const TqrSqlTokenRef& n : columns) c->AddColumn(NewColumn(c, n));
    for (const TqrSqlTokenRef& n : referenced) c->AddReferencedColumn(NewColumn(c, n));
    *out = std::move(constraint);
  }
  return true;
}

// Gathers token references and creates no nodes, which is why the parent is not used.
// TableConstraint turns the names into column nodes later.
bool TqrSQLParser::ColumnNameList(TqrSqlNode* /*parent*/, std::vector<TqrSqlTokenRef>* out) {
  return T(sLParen) && NameList(out) && T(sRParen);
}

// Accepts the ON UPDATE and ON DELETE clauses in either order, or none, and answers true in each
// case. Callers preset both targets, since an event that is not mentioned is left untouched. If an
// event is repeated, the last clause wins.
bool TqrSQLParser::ReferentialActions(int32_t* onUpdate, int32_t* onDelete) {
  Many([&] {
    if (!T(kON)) return false;
    int event = Choice(2, [&](int i) { return T(i == 0 ? kUPDATE : kDELETE); });
    if (event < 0) return false;
    // The index of the alternative is stored as the action code: CASCADE 0, RESTRICT 1, SET NULL
    // 2, SET DEFAULT 3. The order must therefore agree with the qrRef constants. ON DELETE SET
    // NULL gives event 1 and action 2, so *onDelete becomes 2.
    int action = Choice(4, [&](int i) {
      if (i == 0) return T(kCASCADE);
      if (i == 1) return T(kRESTRICT);
      return T(kSET) && T(i == 2 ? kNULL : kDEFAULT);
    });
    if (action < 0) return false;
    if (build_) *(event == 0 ? onUpdate : onDelete) = action;
    return true;
  });
  return true;
}

bool TqrSQLParser::CreateIndex(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  // Stays -1 for an index that is neither UNIQUE nor PRIMARY, which leaves both flags below false.
  // The two words exclude each other.
  int kind = -1;
  Opt([&] {
    kind = Choice(2, [&](int i) { return T(i == 0 ? kUNIQUE : kPRIMARY); });
    return kind >= 0;
  });
  TqrSqlTokenRef index, qualifier, table;
  if (!T(kINDEX) || !Name(&index) || !T(kON) || !QualifiedName(&qualifier, &table) || !T(sLParen)) return false;
  qrOwned<TqrSqlCREATEINDEX> node;
  if (build_) {
    node = qrSqlNew<TqrSqlCREATEINDEX>(parent);
    node->Unique = kind == 0;
    node->Primary = kind == 1;
    node->IndexName.SetToken(index);
    node->TableName.SetToken(table);
    if (qualifier.Valid()) node->DatabaseName.SetToken(qualifier);
  }
  TqrSqlCREATEINDEX* n = node.get();
  // Creates one index element per column. The raw pointer n is captured because node keeps
  // ownership until the end; it is null during recognition and is used only under build_.
  auto element = [&] {
    TqrSqlTokenRef column;
    TqrSqlOrderingAttrs attrs;
    if (!Name(&column) || !Ordering(&attrs)) return false;
    if (build_) {
      auto e = qrSqlNew<TqrSqlIndexElement>(n);
      // Column and compare flags take the element as their parent, not the index. They are
      // attached before release hands the element over to the index.
      qrSqlAdopt(e->Column, NewColumn(e.get(), column), e.get());
      if (attrs.Collation.Valid()) e->Collation.SetToken(attrs.Collation);
      e->Locale = attrs.Locale;
      qrSqlAdopt(e->CompareFlags, attrs.Options.CreateNode(e.get()), e.get());
      e->IgnoreCase = attrs.IgnoreCase;
      e->Descending = attrs.Descending;
      e->NullOrdering = attrs.Nulls;
      n->AddElement(e.release());
    }
    return true;
  };
  if (!CommaList(element) || !T(sRParen)) return false;
  if (build_) *out = std::move(node);
  return true;
}

// The node is created early because the query needs it as parent. The name and description tokens
// are set on it only after the whole view has been read.
bool TqrSQLParser::CreateView(TqrSqlNode* parent, int createToken, qrOwned<TqrSqlRootNode>* out) {
  TqrSqlTokenRef qualifier, name, description;
  if (!T(kVIEW) || !QualifiedName(&qualifier, &name)) return false;
  qrOwned<TqrSqlCREATEVIEW> node;
  if (build_) node = qrSqlNew<TqrSqlCREATEVIEW>(parent);
  TqrSqlCREATEVIEW* v = node.get();
  std::vector<TqrSqlTokenRef> columns;
  bool haveColumns = Opt([&] { return T(sLParen) && NameList(&columns) && T(sRParen); });
  Opt([&] { return T(kDESCRIPTION) && StringTok(&description); });
  qrOwned<TqrSqlTableExp> query;
  // A view has no use for a correlation name after its query, so none is asked for.
  if (!T(kAS) || !QueryExpression(v, &query, nullptr)) return false;
  if (build_) {
    if (qualifier.Valid()) v->DatabaseName.SetToken(qualifier);
    v->Name.SetToken(name);
    if (haveColumns) qrSqlAdopt(v->ColumnNames, qrSqlInsertItems(v, columns).release(), v);
    if (description.Valid()) v->Description = qrSqlWideStringTokenValue(description);
    qrSqlAdopt(v->TableExp, query.release(), v);
    // Keeps the view's definition as text next to the tree. The text starts at CREATE, because
    // CreateStatement noted that position before consuming the word.
    v->SourceText = SourceFrom(createToken);
    *out = std::move(node);
  }
  return true;
}

// Tests the syntax and creates no node: the names and the string are read and dropped.
// CreateStatement passes it no out, so after a CREATE ASSEMBLY the caller finds its pointer as it
// was.
bool TqrSQLParser::CreateAssembly() {
  if (!T(kASSEMBLY) || !Name()) return false;
  Opt([&] { return T(kAUTHORIZATION) && Name(); });
  return T(kFROM) && StringTok();
}

// ---------------------------------------------------------------------------
// ALTER TABLE

bool TqrSQLParser::AlterTableStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  // One statement carries one action, and Kind tells which of the node's fields are meaningful.
  // The database and table names are set up front because they are common to all the actions.
  TqrSqlTokenRef qualifier, name;
  if (!T(kALTER) || !T(kTABLE) || !QualifiedName(&qualifier, &name)) return false;
  qrOwned<TqrSqlALTERTABLE> node;
  if (build_) {
    node = qrSqlNew<TqrSqlALTERTABLE>(parent);
    if (qualifier.Valid()) node->DatabaseName.SetToken(qualifier);
    node->TableName.SetToken(name);
  }
  TqrSqlALTERTABLE* a = node.get();
  int k = Choice(5, [&](int i) {
    switch (i) {
      case 0:
        if (!T(kADD)) return false;
        // COLUMN is optional, so ADD PRIMARY KEY (a) is first tried as a column called PRIMARY. It
        // fails at KEY, which is no data type, and the constraint alternative then starts again
        // after ADD.
        return Choice(2, [&](int j) {
                 if (j == 0) {
                   Opt([&] { return T(kCOLUMN); });
                   qrOwned<TqrSqlTableElement> element;
                   if (!ColumnDefinition(a, &element)) return false;
                   if (build_) {
                     a->Kind = TqrSqlALTERTABLE::AddColumn;
                     qrSqlAdopt(a->Element, element.release(), a);
                   }
                   return true;
                 }
                 qrOwned<TqrSqlTableConstraint> constraint;
                 if (!TableConstraint(a, &constraint)) return false;
                 if (build_) {
                   a->Kind = TqrSqlALTERTABLE::AddConstraint;
                   qrSqlAdopt(a->Constraint, constraint.release(), a);
                 }
                 return true;
               }) >= 0;
      case 1: {
        TqrSqlTokenRef column;
        if (!T(kALTER)) return false;
        Opt([&] { return T(kCOLUMN); });
        if (!Name(&column)) return false;
        if (build_) {
          // Must be set before AlterColumnAction runs, because that routine replaces it with
          // SetColumnDescription for SET DESCRIPTION. In the reverse order the more specific kind
          // would be lost.
          a->Kind = TqrSqlALTERTABLE::AlterColumn;
          qrSqlAdopt(a->Column, NewColumn(a, column), a);
        }
        return AlterColumnAction(a);
      }
      case 2:
        if (!T(kDROP)) return false;
        return Choice(2, [&](int j) {
                 bool ifExists = false;
                 TqrSqlTokenRef target;
                 if (j == 0) {
                   // IF EXISTS sits inside the option for the word COLUMN, so it can follow DROP
                   // COLUMN but not a bare DROP. For a constraint the keyword is required, and IF
                   // EXISTS may always follow it.
                   Opt([&] { return T(kCOLUMN) && IfExists(&ifExists); });
                   if (!Name(&target)) return false;
                 } else if (!T(kCONSTRAINT) || !IfExists(&ifExists) || !Name(&target)) {
                   return false;
                 }
                 // RESTRICT is accepted but not recorded, so the statement means the same with or
                 // without it.
                 Opt([&] { return T(kRESTRICT); });
                 if (build_) {
                   a->IfExists = ifExists;
                   if (j == 0) {
                     a->Kind = TqrSqlALTERTABLE::DropColumn;
                     qrSqlAdopt(a->Column, NewColumn(a, target), a);
                   } else {
                     a->Kind = TqrSqlALTERTABLE::DropConstraint;
                     a->ConstraintName.SetToken(target);
                   }
                 }
                 return true;
               }) >= 0;
      case 3: {
        TqrSqlTokenRef description;
        if (!T(kSET) || !T(kDESCRIPTION) || !StringTok(&description)) return false;
        if (build_) {
          a->Kind = TqrSqlALTERTABLE::SetTableDescription;
          a->TableDescription = qrSqlWideStringTokenValue(description);
        }
        return true;
      }
      default: {
        TqrSqlTokenRef newName;
        int32_t mode = 0;
        if (!RenameClause(&newName, &mode)) return false;
        if (build_) {
          a->Kind = TqrSqlALTERTABLE::RenameTable;
          a->NewName.SetToken(newName);
          a->IgnoreRestrict = mode;
        }
        return true;
      }
    }
  });
  if (k < 0) return false;
  if (build_) *out = std::move(node);
  return true;
}

// Reads what follows the column name. SET DEFAULT and SET DESCRIPTION share their first word, as
// do DROP DEFAULT and DROP CONSTRAINT NOT NULL, so a failed try has to give SET back. Apart from
// the description, the actions keep the kind AlterColumn and are told apart by their own fields,
// such as Recast or AddNotNull.
bool TqrSQLParser::AlterColumnAction(TqrSqlNode* alter) {
  auto* a = static_cast<TqrSqlALTERTABLE*>(alter);
  return Choice(6, [&](int i) {
           switch (i) {
             case 0: {
               TqrSqlDefaultValue def;
               if (!T(kSET) || !T(kDEFAULT) || !DefaultValue(a, &def)) return false;
               if (build_) {
                 a->DefaultKind = def.Kind;
                 qrSqlAdopt(a->Default, def.Literal.release(), a);
               }
               return true;
             }
             case 1: {
               if (!T(kDROP)) return false;
               int k = Choice(2, [&](int j) { return j == 0 ? T(kDEFAULT) : T(kCONSTRAINT) && T(kNOT) && T(kNULL); });
               if (k < 0) return false;
               // The conditional yields one of the two members itself, not a copy, so the
               // assignment sets DropDefault for index 0 and DropNotNull for index 1.
               if (build_) (k == 0 ? a->DropDefault : a->DropNotNull) = true;
               return true;
             }
             case 2:
               if (!T(kADD) || !T(kCONSTRAINT) || !T(kNOT) || !T(kNULL)) return false;
               if (build_) a->AddNotNull = true;
               return true;
             case 3: {
               TqrSqlTokenRef description;
               if (!T(kSET) || !T(kDESCRIPTION) || !StringTok(&description)) return false;
               if (build_) {
                 a->Kind = TqrSqlALTERTABLE::SetColumnDescription;
                 a->ColumnDescription = qrSqlWideStringTokenValue(description);
               }
               return true;
             }
             case 4: {
               TqrSqlTypeAttrs type;
               if (!T(kCAST)) return false;
               Opt([&] { return T(kAS); });
               if (!DataType(&type)) return false;
               // A recast must say what happens to values that do not fit; there is no default.
               // The index is stored plus one, giving 1 for IGNORE and 2 for RESTRICT, the same
               // codes RenameClause produces.
               int mode = Choice(2, [&](int j) { return T(j == 0 ? kIGNORE : kRESTRICT); });
               if (mode < 0) return false;
               if (build_) {
                 a->Recast = true;
                 a->NewType = type.FieldType;
                 a->NewSize = type.Size;
                 a->NewDecimals = type.Decimals;
                 if (type.CharacterSet.Valid()) a->CharacterSet.SetToken(type.CharacterSet);
                 a->CodePage = type.CodePage;
                 if (type.Collation.Valid()) a->Collation.SetToken(type.Collation);
                 a->Locale = type.Locale;
                 qrSqlAdopt(a->CompareFlags, type.Options.CreateNode(a), a);
                 a->IgnoreRestrict = mode + 1;
               }
               return true;
             }
             default: {
               TqrSqlTokenRef newName;
               int32_t mode = 0;
               if (!RenameClause(&newName, &mode)) return false;
               if (build_) {
                 a->Rename = true;
                 a->NewName.SetToken(newName);
                 a->IgnoreRestrict = mode;
               }
               return true;
             }
           }
         }) >= 0;
}

// Shared by renaming a table and renaming a column. TO is optional, but IGNORE or RESTRICT is
// required: RENAME TO b IGNORE sets *mode to 1, RENAME b RESTRICT sets it to 2, and RENAME b alone
// fails.
bool TqrSQLParser::RenameClause(TqrSqlTokenRef* name, int32_t* mode) {
  if (!T(kRENAME)) return false;
  Opt([&] { return T(kTO); });
  if (!Name(name)) return false;
  int k = Choice(2, [&](int i) { return T(i == 0 ? kIGNORE : kRESTRICT); });
  if (k < 0) return false;
  *mode = k + 1;
  return true;
}

// ---------------------------------------------------------------------------
// DROP

bool TqrSQLParser::IfExists(bool* on) {
  // Answers true in either case so that it can stand inside a chain of && tests. It never writes
  // false, so the flag must start out false.
  if (Opt([&] { return T(kIF) && T(kEXISTS); })) *on = true;
  return true;
}

// These statements have no child nodes, so each alternative first reads to its end and then
// creates its node. The locals belong to a single attempt, and a failed alternative leaves no
// names behind for the next one.
bool TqrSQLParser::DropStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  if (!T(kDROP)) return false;
  return Choice(6, [&](int i) {
           bool ifExists = false;
           TqrSqlTokenRef qualifier, name, third;
           switch (i) {
             case 0:
               if (!T(kTABLE) || !IfExists(&ifExists) || !QualifiedName(&qualifier, &name)) return false;
               Opt([&] { return T(kRESTRICT); });
               if (build_) {
                 auto n = qrSqlNew<TqrSqlDROPTABLE>(parent);
                 n->IfExists = ifExists;
                 if (qualifier.Valid()) n->DatabaseName.SetToken(qualifier);
                 n->TableName.SetToken(name);
                 *out = std::move(n);
               }
               return true;
             case 1: {
               // Two or three names are allowed, and the third shifts the meaning of the first
               // two. In t.i, t is the table and i the index; in d.t.i, d is the database, t the
               // table and i the index. Hence the first token is called qualifier until the count
               // is known.
               if (!T(kINDEX) || !IfExists(&ifExists) || !Name(&qualifier) || !T(sDot) || !Name(&name)) return false;
               bool three = Opt([&] { return T(sDot) && Name(&third); });
               if (build_) {
                 auto n = qrSqlNew<TqrSqlDROPINDEX>(parent);
                 n->IfExists = ifExists;
                 if (three) {
                   n->DatabaseName.SetToken(qualifier);
                   n->TableName.SetToken(name);
                   n->IndexName.SetToken(third);
                 } else {
                   n->TableName.SetToken(qualifier);
                   n->IndexName.SetToken(name);
                 }
                 *out = std::move(n);
               }
               return true;
             }
             case 2: {
               // The index is stored as Kind: ROUTINE 0, PROCEDURE 1, FUNCTION 2. Changing the
               // order of the words changes the meaning of the node.
               int kind = Choice(3, [&](int j) { return T(j == 0 ? kROUTINE : j == 1 ? kPROCEDURE : kFUNCTION); });
               if (kind < 0 || !IfExists(&ifExists) || !QualifiedName(&qualifier, &name)) return false;
               Opt([&] { return T(kRESTRICT); });
               if (build_) {
                 auto n = qrSqlNew<TqrSqlDROPROUTINE>(parent);
                 n->Kind = kind;
                 n->IfExists = ifExists;
                 if (qualifier.Valid()) n->DatabaseName.SetToken(qualifier);
                 n->Name.SetToken(name);
                 *out = std::move(n);
               }
               return true;
             }
             case 3:
               if (!T(kTRIGGER) || !IfExists(&ifExists) || !QualifiedName(&qualifier, &name)) return false;
               if (build_) {
                 auto n = qrSqlNew<TqrSqlDROPTRIGGER>(parent);
                 n->IfExists = ifExists;
                 if (qualifier.Valid()) n->DatabaseName.SetToken(qualifier);
                 n->Name.SetToken(name);
                 *out = std::move(n);
               }
               return true;
             case 4:
               if (!T(kVIEW) || !IfExists(&ifExists) || !QualifiedName(&qualifier, &name)) return false;
               Opt([&] { return T(kRESTRICT); });
               if (build_) {
                 auto n = qrSqlNew<TqrSqlDROPVIEW>(parent);
                 n->IfExists = ifExists;
                 if (qualifier.Valid()) n->DatabaseName.SetToken(qualifier);
                 n->Name.SetToken(name);
                 *out = std::move(n);
               }
               return true;
             default:
               // As with CREATE ASSEMBLY, the syntax is tested and no node is made, so *out is
               // left alone.
               return T(kASSEMBLY) && IfExists(&ifExists) && Name();
           }
         }) >= 0;
}

// ---------------------------------------------------------------------------
// Data types

bool TqrSQLParser::OptionalSize(int32_t* size) {
  // Answers true even without a size, and then leaves *size at the caller's preset. If the
  // parentheses hold no number or are not closed, the option gives them back and the rule that
  // follows meets "(".
  Opt([&] { return T(sLParen) && Integer32(size) && T(sRParen); });
  return true;
}

// Sets the fields that belong to the type and leaves the rest alone, so callers pass in a fresh
// TqrSqlTypeAttrs whose initial values serve as defaults.
bool TqrSQLParser::DataType(TqrSqlTypeAttrs* out) {
  return Choice(7, [&](int i) {
           switch (i) {
             case 0: return NumericType(out);
             case 1: return CharacterType(out);
             case 2: {
               int k = Choice(4, [&](int j) {
                 static const int kWords[] = {kDATE, kTIME, kDATETIME, kTIMESTAMP};
                 return T(kWords[j]);
               });
               if (k < 0) return false;
               // DATETIME and TIMESTAMP, the indexes 2 and 3, are two names for the same field
               // type.
               if (build_)
                 out->FieldType = Ft(k == 0 ? TqrFieldType::qrtDate
                                            : k == 1 ? TqrFieldType::qrtTime : TqrFieldType::qrtDateTime);
               return true;
             }
             case 3:
               if (Choice(2, [&](int j) { return T(j == 0 ? kBOOL : kBOOLEAN); }) < 0) return false;
               if (build_) out->FieldType = Ft(TqrFieldType::qrtBoolean);
               return true;
             case 4: {
               // BLOB(1000) is accepted, but the number is dropped and Size keeps its initial 0.
               // The same holds for BINARY LARGE OBJECT and IMAGE. BYTEARRAY is different: its
               // length is required and goes to Size.
               int32_t ignored = 0;
               int k = Choice(4, [&](int j) {
                 switch (j) {
                   case 0: return T(kBLOB) && OptionalSize(&ignored);
                   case 1: return T(kBINARY) && T(kLARGE) && T(kOBJECT) && OptionalSize(&ignored);
                   case 2: return T(kIMAGE) && OptionalSize(&ignored);
                   default: return T(kBYTEARRAY) && T(sLParen) && Integer32(&out->Size) && T(sRParen);
                 }
               });
               if (k < 0) return false;
               if (build_)
                 out->FieldType = Ft(k <= 1 ? TqrFieldType::qrtBlob
                                            : k == 2 ? TqrFieldType::qrtBlobGraphic : TqrFieldType::qrtByteArray);
               return true;
             }
             case 5:
               if (!T(kRECREV)) return false;
               if (build_) out->FieldType = Ft(TqrFieldType::qrtRecRev);
               return true;
             default:
               if (!T(kGUID)) return false;
               if (build_) out->FieldType = Ft(TqrFieldType::qrtGuid);
               return true;
           }
         }) >= 0;
}

// Each alternative picks a type, and the shared lines at the end store it. Several words map to
// one type, such as TINYINT and BYTE, so the spelling used cannot be recovered from the tree.
bool TqrSQLParser::NumericType(TqrSqlTypeAttrs* out) {
  using F = TqrFieldType;
  return Choice(13, [&](int i) {
           F type = F::qrtInt32;
           switch (i) {
             case 0:
               if (Choice(2, [&](int j) { return T(j == 0 ? kTINYINT : kBYTE); }) < 0) return false;
               type = F::qrtByte;
               break;
             case 1:
               if (!T(kWORD)) return false;
               type = F::qrtWord16;
               break;
             case 2:
               if (!T(kDWORD)) return false;
               type = F::qrtWord32;
               break;
             case 3:
               if (!T(kSHORTINT)) return false;
               type = F::qrtInt8;
               break;
             case 4:
               if (!T(kSMALLINT)) return false;
               type = F::qrtInt16;
               break;
             case 5:
               if (Choice(2, [&](int j) { return T(j == 0 ? kINT : kINTEGER); }) < 0) return false;
               type = F::qrtInt32;
               break;
             case 6:
               if (Choice(2, [&](int j) { return T(j == 0 ? kLARGEINT : kBIGINT); }) < 0) return false;
               type = F::qrtInt64;
               break;
             case 7:
               if (!T(kAUTOINC)) return false;
               // Start and step keep their initial 1 unless given: AUTOINC(100) starts at 100 with
               // step 1, and AUTOINC(100, 10) sets both. A step cannot be written without a start.
               Opt([&] {
                 if (!T(sLParen) || !Integer32(&out->AutoIncStart)) return false;
                 Opt([&] { return T(sComma) && Integer32(&out->AutoIncStep); });
                 return T(sRParen);
               });
               type = F::qrtAutoInc;
               break;
             case 8:
               // The number in FLOAT(n) is kept as Decimals; Size is not touched.
               if (!T(kFLOAT) || !OptionalSize(&out->Decimals)) return false;
               type = F::qrtSingle;
               break;
             case 9:
               if (Choice(2, [&](int j) { return j == 0 ? T(kREAL) : T(kDOUBLE) && T(kPRECISION); }) < 0) return false;
               type = F::qrtDouble;
               break;
             case 10:
               if (!T(kEXTENDED)) return false;
               type = F::qrtExtended;
               break;
             case 11:
               if (!T(kMONEY)) return false;
               type = F::qrtCurrency;
               // MONEY takes no parameters, so its size and decimals are fixed here.
               if (build_) {
                 out->Size = 16;
                 out->Decimals = 4;
               }
               break;
             default: {
               if (Choice(3, [&](int j) { return T(j == 0 ? kNUMERIC : j == 1 ? kDECIMAL : kDEC); }) < 0)
                 return false;
               // Used when the parentheses are missing. DECIMAL alone gives 16 and 0, DECIMAL(10)
               // gives 10 and 0, and DECIMAL(10, 2) gives 10 and 2. Precision goes to Size and
               // scale to Decimals.
               int32_t precision = 16, scale = 0;
               Opt([&] {
                 if (!T(sLParen) || !Integer32(&precision)) return false;
                 Opt([&] { return T(sComma) && Integer32(&scale); });
                 return T(sRParen);
               });
               if (build_) {
                 out->Size = precision;
                 out->Decimals = scale;
               }
               type = F::qrtBCD;
               break;
             }
           }
           if (build_) out->FieldType = Ft(type);
           return true;
         }) >= 0;
}

// Reads the type word with its length and then hands over to CharacterTail for the character set
// and collation. The order of the alternatives matters twice: longer forms precede the shorter
// ones they begin with, and the wide types stand together at the end.
bool TqrSQLParser::CharacterType(TqrSqlTypeAttrs* out) {
  using F = TqrFieldType;
  bool national = false;
  int k = Choice(10, [&](int i) {
    // Fresh for each alternative, so a failed one leaves no trace. A missing length means 1, so a
    // bare CHAR holds one character. The preset type covers CHAR, VARCHAR and NULLSTRING, which
    // set no type of their own.
    int32_t size = 1, ignored = 0;
    bool varying = false;
    F type = F::qrtNullString;
    int32_t decimals = 0;
    switch (i) {
      case 0:
      case 6: {
        // The large-object forms come first: CHAR LARGE OBJECT is no CHAR.
        bool wide = i == 6;
        int f = Choice(4, [&](int j) {
          switch (j) {
            case 0: return T(wide ? kNTEXT : kTEXT);
            case 1: return T(wide ? kNCLOB : kCLOB);
            case 2:
              // NATIONAL is demanded only in the wide form: NATIONAL CHARACTER LARGE OBJECT is
              // wide, CHARACTER LARGE OBJECT is not.
              if (wide && !T(kNATIONAL)) return false;
              return T(kCHARACTER) && T(kLARGE) && T(kOBJECT);
            default: return T(wide ? kNCHAR : kCHAR) && T(kLARGE) && T(kOBJECT);
          }
        });
        // A size on a large object is accepted and dropped, and Size is stored as 0.
        if (f < 0 || !OptionalSize(&ignored)) return false;
        type = wide ? F::qrtBlobWideMemo : F::qrtBlobMemo;
        size = 0;
        national = wide;
        break;
      }
      case 1:
        if (!T(kSHORTSTRING) || !OptionalSize(&size)) return false;
        type = F::qrtShortString;
        break;
      case 2:
        if (Choice(2, [&](int j) { return T(j == 0 ? kCHAR : kCHARACTER); }) < 0) return false;
        varying = Opt([&] { return T(kVARYING); });
        OptionalSize(&size);
        // For character types Decimals holds a marker instead of a digit count: 1 for CHAR without
        // VARYING and for the single-character types, otherwise 0. CHAR(20) gives size 20 and
        // marker 1, CHAR VARYING(20) gives size 20 and marker 0.
        decimals = varying ? 0 : 1;
        break;
      case 3:
        if (!T(kVARCHAR) || !OptionalSize(&size)) return false;
        break;
      case 4:
        if (!T(kNULLSTRING) || !OptionalSize(&size)) return false;
        break;
      case 5:
        if (!T(kSINGLECHAR)) return false;
        type = F::qrtChar;
        decimals = 1;
        break;
      case 7:
        // Reached only after the large-object forms in alternative 6 have failed, so NCHAR LARGE
        // OBJECT is never cut short to NCHAR here.
        if (Choice(3, [&](int j) {
              if (j == 0) return T(kNCHAR);
              return T(kNATIONAL) && T(j == 1 ? kCHARACTER : kCHAR);
            }) < 0)
          return false;
        varying = Opt([&] { return T(kVARYING); });
        OptionalSize(&size);
        type = F::qrtWideString;
        decimals = varying ? 0 : 1;
        national = true;
        break;
      case 8:
        if (!T(kNVARCHAR) || !OptionalSize(&size)) return false;
        type = F::qrtWideString;
        national = true;
        break;
      default:
        if (!T(kNSINGLECHAR)) return false;
        type = F::qrtWideChar;
        decimals = 1;
        national = true;
        break;
    }
    if (build_) {
      out->FieldType = Ft(type);
      out->Size = size;
      out->Decimals = decimals;
    }
    return true;
  });
  if (k < 0) return false;
  // Alternatives 6 to 9 are the wide types, and the index settles it. An alternative added before
  // them must move this limit too.
  national = k >= 6;
  return CharacterTail(out, national);
}

// A national type has no CHARACTER SET or CODEPAGE clause, so those words after NVARCHAR(10) are
// left unread and the enclosing rule fails on them. A collation or locale is allowed for both
// kinds. Nothing here is required, so the answer is always true.
bool TqrSQLParser::CharacterTail(TqrSqlTypeAttrs* out, bool national) {
  if (!national) {
    Opt([&] {
      return Choice(2, [&](int i) {
               if (i == 0) return T(kCHARACTER) && T(kSET) && StringTok(&out->CharacterSet);
               return T(kCODEPAGE) && Integer32(&out->CodePage);
             }) >= 0;
    });
  }
  Opt([&] {
    int k = Choice(2, [&](int i) {
      if (i == 0) return T(kCOLLATE) && StringTok(&out->Collation);
      return T(kLOCALE) && Integer32(&out->Locale);
    });
    if (k < 0) return false;
    // Marks the clause as written even if no compare option follows, so that CreateNode makes a
    // node for a plain COLLATE as well.
    out->Options.Present = true;
    return CompareOptions(&out->Options);
  });
  return true;
}

// ---------------------------------------------------------------------------
// Default values

bool TqrSQLParser::DefaultValue(TqrSqlNode* parent, TqrSqlDefaultValue* out) {
  // The two tables run in parallel: the word at one position has its kind at the same position in
  // kKinds. A new word needs an entry in both, and the count in the Choice below raised by one.
  static const int kWords[] = {kEMPTY,          kCURRENT_DATE, kCURRENT_TIME, kLOCALTIME,
                               kCURRENT_TIMESTAMP, kLOCALTIMESTAMP, kNEWGUID, kCURRENT_USER, kUSER, kSESSION_USER};
  static const int32_t kKinds[] = {qrDefaultEmpty,       qrDefaultCurrentDate,      qrDefaultCurrentTime,
                                   qrDefaultCurrentTime, qrDefaultCurrentTimestamp, qrDefaultCurrentTimestamp,
                                   qrDefaultNewGuid,     qrDefaultCurrentUser,      qrDefaultCurrentUser,
                                   qrDefaultCurrentUser};
  // NULL is tried before the literals, which also accept it, so DEFAULT NULL yields the kind for
  // null and no literal node. From index 2 on, the tables are read at index minus 2:
  // LOCALTIMESTAMP is alternative 7, found at position 5, and its kind there is the current
  // timestamp.
  int k = Choice(12, [&](int i) {
    if (i == 0) return T(kNULL);
    if (i == 1) return DefaultLiteral(parent, &out->Literal);
    return T(kWords[i - 2]);
  });
  if (k < 0) return false;
  if (build_) out->Kind = k == 0 ? qrDefaultNull : k == 1 ? qrDefaultLiteral : kKinds[k - 2];
  return true;
}

// Accepts constants but no expressions: a default such as 1 + 2 ends after the 1, and the
// enclosing rule then meets the plus sign.
bool TqrSQLParser::DefaultLiteral(TqrSqlNode* parent, qrOwned<TqrSqlLiteral>* out) {
  return Choice(11, [&](int i) {
           switch (i) {
             case 0: {
               // The minus is a token of its own and is read again by each numeric alternative.
               // For -5 this one takes the minus, finds no float and gives it back, and the
               // integer alternative starts at the minus again.
               bool negative = Opt([&] { return T(sMinus); });
               if (!T(tkFloat)) return false;
               if (build_) {
                 auto literal = qrSqlNew<TqrSqlFloatLiteral>(parent);
                 // A float is kept as text and not converted here, so the sign has to be put in
                 // front of the token's text. Tok() refers to the token consumed last, so nothing
                 // may be read between the test for the number and this use.
                 if (negative)
                   literal->SetText("-" + Tok().AnsiText());
                 else
                   literal->SetToken(Tok());
                 *out = std::move(literal);
               }
               return true;
             }
             case 1: {
               bool negative = Opt([&] { return T(sMinus); });
               if (!T(tkInteger)) return false;
               if (build_) {
                 auto literal = qrSqlNew<TqrSqlIntegerLiteral>(parent);
                 // The sign goes into the conversion instead of being applied afterwards:
                 // 9223372036854775808 does not fit int64_t, while its negative does.
                 literal->Value = TokenInt64(PrevToken(), negative);
                 *out = std::move(literal);
               }
               return true;
             }
             case 2: return StringLiteral(parent, out);
             case 3: return TokenLiteral(kDATE, parent, out);
             case 4: return TokenLiteral(kTIME, parent, out);
             case 5: return TokenLiteral(kTIMESTAMP, parent, out);
             case 6: return IntervalLiteral(parent, out);
             case 7: return BooleanLiteral(parent, out);
             case 8: return BlobLiteral(parent, out);
             case 9: return TokenLiteral(kGUID, parent, out);
             default:
               // DefaultValue takes NULL as its own first alternative, so from there this branch
               // is not reached.
               if (!T(kNULL)) return false;
               if (build_) out->reset(TqrSqlNullLiteral::Create(parent));
               return true;
           }
         }) >= 0;
}

}  // namespace qr
