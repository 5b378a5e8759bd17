// The grammar of queries (set operations, SELECT, FROM with joins, grouping
// and ordering) and of INSERT, UPDATE and DELETE, with the merging of
// consecutive single-table INSERT statements of a batch.
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/parse/sql_parse_internal.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrSqlDataManip.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/statement_blocks.h"

namespace qr {

using namespace sqlk;

namespace {

// An expression of one term whose only factor is a field reference without
// names: every column.
TqrSqlSimpleExpression* NewAllColumnsExpression(TqrSqlNode* parent) {
  // The qrOwned holds the half-built tree until the last line; release() then hands the caller a
  // bare pointer that it must give an owner at once, as both uses in this unit do through
  // qrSqlAdopt.
  qrOwned<TqrSqlSimpleExpression> e(TqrSqlSimpleExpression::Create(parent));
  TqrSqlTerm* term = e->AddTerm(TqrSqlTerm::Create(e.get()));
  auto* factor = static_cast<TqrSqlFacColumn*>(term->AddFactor(TqrSqlFacColumn::Create(term)));
  factor->SetFieldRef(TqrSqlFieldRef::Create(factor));
  return e.release();
}

}  // namespace

// Takes over the query: query.release() gives it to the table reference, which becomes its new
// parent, so the caller's handle is empty afterwards. The lists are created before their items
// because each Create call needs the parent it will hang under.
qrOwned<TqrSqlSELECT> qrSqlSelectAllFrom(TqrSqlNode* parent, qrOwned<TqrSqlTableExp> query) {
  qrOwned<TqrSqlSELECT> select(TqrSqlSELECT::Create(parent));
  TqrSqlSELECT* s = select.get();
  s->FromList.reset(TqrSqlTableRefList::Create(s));
  auto* ref = static_cast<TqrSqlTableRef*>(s->FromList->Add(TqrSqlTableRef::Create(s->FromList.get())));
  qrSqlAdopt(ref->Nested, query.release(), ref);
  s->SelectList.reset(TqrSqlSelectionList::Create(s));
  auto* selection = static_cast<TqrSqlSelection*>(s->SelectList->Add(TqrSqlSelection::Create(s->SelectList.get())));
  qrSqlAdopt(selection->Expression, NewAllColumnsExpression(selection), selection);
  return select;
}

// Items keep the order of the names, and an empty vector gives an empty list, not a null one.
qrOwned<TqrSqlNodeList> qrSqlInsertItems(TqrSqlNode* parent, const std::vector<TqrSqlTokenRef>& names) {
  qrOwned<TqrSqlNodeList> list(TqrSqlNodeList::Create(parent));
  for (const TqrSqlTokenRef& name : names) {
    auto* item = static_cast<TqrSqlInsertItem*>(list->Add(TqrSqlInsertItem::Create(list.get())));
    item->SetColumnToken(name);
  }
  return list;
}

// ---------------------------------------------------------------------------
// Set operations

bool TqrSQLParser::QueryExpression(TqrSqlNode* parent, qrOwned<TqrSqlTableExp>* out, TqrSqlTokenRef* correlation) {
  // While recognising, te stays empty and t is null, so t may only be passed on as a parent or
  // used under build_. This holds for the node pointers in all the productions below. Memoed
  // matters here because one opening parenthesis can be tried as a join operand, as a query term
  // and as a parenthesized query, each time reading the same inner text.
  return Memoed(kMemoQueryExpression, [&] {
    qrOwned<TqrSqlTableExp> te;
    if (build_) te = qrSqlNew<TqrSqlTableExp>(parent);
    TqrSqlTableExp* t = te.get();
    TqrSqlTokenRef alias;
    // The order of the alternatives decides the result, since Choice keeps the first that
    // succeeds. The join goes first: for (SELECT ...) x JOIN b, the others would accept the
    // parenthesis and leave the rest unread. A parenthesis around a UNION, as in (SELECT ... UNION
    // SELECT ...), fails as a term, because QueryTerm does not read UNION, and so reaches the last
    // alternative.
    int first = Choice(3, [&](int i) {
      if (i == 0) return JoinedTable(t, &alias);
      if (i == 1) {
        qrOwned<TqrSqlNonJoinTableExp> nonJoin;
        if (build_) nonJoin = qrSqlNew<TqrSqlNonJoinTableExp>(t);
        qrOwned<TqrSqlNonJoinTableTerm> term;
        if (!QueryTerm(nonJoin.get(), &term)) return false;
        if (build_) {
          qrSqlAdopt(nonJoin->Term, term.release(), nonJoin.get());
          qrSqlAdopt(t->NonJoin, nonJoin.release(), t);
        }
        return true;
      }
      qrOwned<TqrSqlTableExp> inner;
      if (!ParenthesizedQuery(t, &inner, &alias)) return false;
      if (build_) qrSqlAdopt(t->NestedTableExp, inner.release(), t);
      return true;
    });
    if (first < 0) return false;
    // UNION and EXCEPT share one level and are added from left to right, while INTERSECT binds
    // tighter because QueryTerm consumes it. In a UNION b INTERSECT c, the operand read here is
    // the whole of b INTERSECT c.
    Many([&] {
      int op = Choice(2, [&](int i) { return T(i == 0 ? kUNION : kEXCEPT); });
      if (op < 0) return false;
      bool all = false;
      Opt([&] {
        int k = Choice(2, [&](int i) { return T(i == 0 ? kALL : kDISTINCT); });
        // Only an explicit ALL sets the flag; DISTINCT gives index 1 and ends up the same as
        // writing neither word.
        all = k == 0;
        return k >= 0;
      });
      qrOwned<TqrSqlNonJoinTableTerm> term;
      if (!QueryTerm(t, &term)) return false;
      if (build_) t->AddSetOperation(term.release(), op == 1, all);
      return true;
    });
    // The alias is judged only while building, when the alternatives are settled; raising while
    // recognising would end the parse although another alternative might still fit. Callers that
    // pass a null correlation thereby forbid an alias at this place.
    if (build_) {
      if (alias.Valid()) {
        if (!correlation) RaiseAt(qrErrSqlSyntaxError, "A correlation name is not allowed here" + alias.PositionText(), alias);
        *correlation = alias;
      }
      *out = std::move(te);
    }
    return true;
  });
}

// The INTERSECT level: one primary, then any number of INTERSECT operands, all kept on a single
// term node in source order. UNION and EXCEPT end the loop and are left for QueryExpression.
bool TqrSQLParser::QueryTerm(TqrSqlNode* parent, qrOwned<TqrSqlNonJoinTableTerm>* out) {
  return Memoed(kMemoQueryTerm, [&] {
    qrOwned<TqrSqlNonJoinTableTerm> term;
    if (build_) term = qrSqlNew<TqrSqlNonJoinTableTerm>(parent);
    TqrSqlNonJoinTableTerm* t = term.get();
    qrOwned<TqrSqlNonJoinTablePrimary> first;
    if (!QueryPrimary(t, &first)) return false;
    if (build_) qrSqlAdopt(t->FirstOperand, first.release(), t);
    Many([&] {
      if (!T(kINTERSECT)) return false;
      bool all = false;
      Opt([&] {
        int k = Choice(2, [&](int i) { return T(i == 0 ? kALL : kDISTINCT); });
        all = k == 0;
        return k >= 0;
      });
      qrOwned<TqrSqlNonJoinTablePrimary> primary;
      if (!QueryPrimary(t, &primary)) return false;
      if (build_) t->AddIntersect(primary.release(), all);
      return true;
    });
    if (build_) *out = std::move(term);
    return true;
  });
}

// An operand of INTERSECT, or a whole term when there is no INTERSECT: a SELECT, a term in
// parentheses, or TABLE(routine call). The result goes to out only while building, so the
// recognising pass leaves out alone.
bool TqrSQLParser::QueryPrimary(TqrSqlNode* parent, qrOwned<TqrSqlNonJoinTablePrimary>* out) {
  qrOwned<TqrSqlNonJoinTablePrimary> primary;
  if (build_) primary = qrSqlNew<TqrSqlNonJoinTablePrimary>(parent);
  TqrSqlNonJoinTablePrimary* p = primary.get();
  int k = Choice(3, [&](int i) {
    if (i == 0) {
      qrOwned<TqrSqlSELECT> select;
      if (!QuerySpecification(p, &select)) return false;
      if (build_) qrSqlAdopt(p->Select, select.release(), p);
      return true;
    }
    if (i == 1) {
      qrOwned<TqrSqlNonJoinTableExp> nested;
      if (build_) nested = qrSqlNew<TqrSqlNonJoinTableExp>(p);
      qrOwned<TqrSqlNonJoinTableTerm> term;
      // The parentheses hold a term, not a full query expression. In (a INTERSECT b) the closing
      // parenthesis follows the term and this matches; in (a UNION b) the test for it meets UNION
      // and the alternative fails.
      if (!T(sLParen) || !QueryTerm(nested.get(), &term) || !T(sRParen)) return false;
      if (build_) {
        qrSqlAdopt(nested->Term, term.release(), nested.get());
        qrSqlAdopt(p->Nested, nested.release(), p);
      }
      return true;
    }
    qrOwned<TqrSqlExecStatement> call;
    if (!T(kTABLE) || !T(sLParen) || !RoutineInvocation(p, &call) || !T(sRParen)) return false;
    if (build_) qrSqlAdopt(p->Call, call.release(), p);
    return true;
  });
  if (k < 0) return false;
  if (build_) *out = std::move(primary);
  return true;
}

// An alias may stand inside the parentheses or after them. The null passed to QueryExpression
// rejects the inner one, while the outer one goes to the caller's correlation, or raises if the
// caller gave none.
bool TqrSQLParser::ParenthesizedQuery(TqrSqlNode* parent, qrOwned<TqrSqlTableExp>* out,
                                      TqrSqlTokenRef* correlation) {
  if (!T(sLParen) || !QueryExpression(parent, out, nullptr) || !T(sRParen)) return false;
  TqrSqlTokenRef alias;
  // Opt answers the same in both passes, so the build_ test is what keeps the error from being
  // raised while alternatives are still being tried.
  if (Opt([&] { return Correlation(&alias); }) && build_) {
    if (!correlation) RaiseAt(qrErrSqlSyntaxError, "A correlation name is not allowed here" + alias.PositionText(), alias);
    *correlation = alias;
  }
  return true;
}

// ---------------------------------------------------------------------------
// SELECT

bool TqrSQLParser::QuerySpecification(TqrSqlNode* parent, qrOwned<TqrSqlSELECT>* out) {
  // The clauses are read in one fixed order, and only the select list and FROM are required. An
  // optional clause that starts but does not complete, such as GROUP without BY, is undone by Opt;
  // the SELECT still succeeds and its caller meets the word GROUP as the next token.
  if (!T(kSELECT)) return false;
  qrOwned<TqrSqlSELECT> select;
  if (build_) select = qrSqlNew<TqrSqlSELECT>(parent);
  TqrSqlSELECT* s = select.get();
  Opt([&] {
    int k = Choice(2, [&](int i) { return T(i == 0 ? kALL : kDISTINCT); });
    if (build_) s->Distinct = k == 1;
    return k >= 0;
  });
  Opt([&] {
    int32_t count = 0;
    if (!T(kTOP) || !Integer32(&count)) return false;
    bool percent = Opt([&] { return T(kPERCENT); });
    // A start of -1 records that none was written. TOP 10 PERCENT, 5 gives count 10, percent true
    // and start 5, while TOP 10 gives 10, false and -1.
    int32_t start = -1;
    Opt([&] { return T(sComma) && Integer32(&start); });
    if (build_) {
      s->TopCount = count;
      s->TopPercent = percent;
      s->TopStart = start;
    }
    return true;
  });
  // The list must exist before the first item is built, because SelectItem uses it as parent and
  // appends to it. FromList, GroupList and OrderList are created ahead of their items for the same
  // reason.
  if (build_) s->SelectList.reset(TqrSqlSelectionList::Create(s));
  if (!CommaList([&] { return SelectItem(s); })) return false;
  Opt([&] {
    TqrSqlTokenRef qualifier, name;
    if (!T(kINTO) || !QualifiedName(&qualifier, &name)) return false;
    if (build_) {
      if (qualifier.Valid()) s->IntoDatabaseName.SetToken(qualifier);
      s->IntoTableName.SetToken(name);
    }
    return true;
  });
  if (!T(kFROM)) return false;
  if (build_) s->FromList.reset(TqrSqlTableRefList::Create(s));
  if (!CommaList([&] { return FromItem(s); })) return false;
  Opt([&] {
    if (!T(kWHERE)) return false;
    // The flag is up only while the WHERE condition is being built, so it has to be raised before
    // SearchCondition runs and lowered after it. The HAVING condition is built with it down.
    if (build_) s->InWhereClause = true;
    qrOwned<TqrSqlCondExp> where;
    if (!SearchCondition(s, &where)) return false;
    if (build_) {
      qrSqlAdopt(s->WhereCondition, where.release(), s);
      s->InWhereClause = false;
    }
    return true;
  });
  Opt([&] {
    if (!T(kGROUP) || !T(kBY)) return false;
    if (build_) s->GroupList.reset(TqrSqlGroupColumnList::Create(s));
    return CommaList([&] { return GroupColumn(s); });
  });
  Opt([&] {
    qrOwned<TqrSqlCondExp> having;
    if (!T(kHAVING) || !SearchCondition(s, &having)) return false;
    if (build_) qrSqlAdopt(s->HavingCondition, having.release(), s);
    return true;
  });
  Opt([&] {
    if (!T(kORDER) || !T(kBY)) return false;
    if (build_) s->OrderList.reset(TqrSqlOrderList::Create(s));
    return CommaList([&] { return OrderItem(s); });
  });
  if (build_) *out = std::move(select);
  return true;
}

// One entry of the select list: a star, or a condition with an optional column alias. The entry
// joins the list only when it is complete. In the recognising pass select is null, so the list may
// be taken from it only under build_.
bool TqrSQLParser::SelectItem(TqrSqlSELECT* select) {
  qrOwned<TqrSqlSelection> selection;
  TqrSqlNodeList* list = build_ ? select->SelectList.get() : nullptr;
  if (build_) selection = qrSqlNew<TqrSqlSelection>(list);
  TqrSqlSelection* sel = selection.get();
  int k = Choice(2, [&](int i) {
    if (i == 0) {
      if (!T(sStar)) return false;
      if (build_) qrSqlAdopt(sel->Expression, NewAllColumnsExpression(sel), sel);
      return true;
    }
    qrOwned<TqrSqlSimpleExpression> e;
    if (build_) e = qrSqlNew<TqrSqlSimpleExpression>(sel);
    // A select entry may be a whole condition, so it is wrapped as an expression of one term with
    // one TqrSqlFacCond factor. The wrapping is built first because SearchCondition needs the
    // factor as its parent.
    TqrSqlTerm* term = build_ ? e->AddTerm(TqrSqlTerm::Create(e.get())) : nullptr;
    auto* factor = build_ ? static_cast<TqrSqlFacCond*>(term->AddFactor(TqrSqlFacCond::Create(term))) : nullptr;
    qrOwned<TqrSqlCondExp> condition;
    if (!SearchCondition(factor, &condition)) return false;
    // AS is optional, so both a AS b and a b name the column. If AS is not followed by a name, the
    // outer option fails and AS is unread again.
    Opt([&] {
      TqrSqlTokenRef alias;
      Opt([&] { return T(kAS); });
      if (!Name(&alias)) return false;
      if (build_) {
        auto column = qrSqlNew<TqrSqlColumn>(sel);
        column->SetColumnToken(alias);
        qrSqlAdopt(sel->AsColumn, column.release(), sel);
      }
      return true;
    });
    if (build_) {
      factor->Set(condition.release());
      qrSqlAdopt(sel->Expression, e.release(), sel);
    }
    return true;
  });
  if (k < 0) return false;
  if (build_) list->Add(selection.release());
  return true;
}

// JoinedTable is tried first because a join starts just like a single table: for a JOIN b,
// TableReference would take a and stop. JoinedTable fails without at least one join clause, so a
// lone table falls through to the last alternative.
bool TqrSQLParser::FromItem(TqrSqlSELECT* select) {
  qrOwned<TqrSqlTableRef> ref;
  if (build_) ref = qrSqlNew<TqrSqlTableRef>(select);
  TqrSqlTableRef* r = ref.get();
  int k = Choice(3, [&](int i) {
    TqrSqlTokenRef alias;
    if (i == 0) {
      qrOwned<TqrSqlTableExp> te;
      if (build_) te = qrSqlNew<TqrSqlTableExp>(r);
      if (!JoinedTable(te.get(), &alias)) return false;
      if (build_) qrSqlAdopt(r->Nested, te.release(), r);
    } else if (i == 1) {
      qrOwned<TqrSqlTableExp> te;
      if (!ParenthesizedQuery(r, &te, &alias)) return false;
      if (build_) qrSqlAdopt(r->Nested, te.release(), r);
    } else {
      // TableReference stores its alias on r itself, so this branch returns before the shared
      // alias step below.
      return TableReference(r);
    }
    if (build_ && alias.Valid()) r->Alias.SetToken(alias);
    return true;
  });
  if (k < 0) return false;
  // The column names follow the alias, as in (SELECT ...) AS t (a, b), and may come after each of
  // the three forms.
  Opt([&] {
    std::vector<TqrSqlTokenRef> names;
    if (!T(sLParen) || !NameList(&names) || !T(sRParen)) return false;
    if (build_) qrSqlAdopt(r->ColumnNames, qrSqlInsertItems(r, names).release(), r);
    return true;
  });
  if (build_) select->FromList->Add(ref.release());
  return true;
}

// Fills a node the caller has already made; ref is null while recognising. The comparison with 0
// at the end is needed because Choice answers an index: the plain table is alternative 0, which
// would read as false if converted directly.
bool TqrSQLParser::TableReference(TqrSqlTableRef* ref) {
  return Choice(2, [&](int i) {
           TqrSqlTokenRef qualifier, name, alias;
           if (i == 0) {
             if (!QualifiedName(&qualifier, &name)) return false;
             Opt([&] { return Correlation(&alias); });
             if (build_) {
               if (qualifier.Valid()) ref->DatabaseName.SetToken(qualifier);
               ref->TableName.SetToken(name);
               if (alias.Valid()) ref->Alias.SetToken(alias);
             }
             return true;
           }
           std::vector<qrOwned<TqrSqlSimpleExpression>> args;
           // Here the correlation name is part of the required chain, so TABLE(f(1)) without a
           // name is refused, whereas a plain table may go without one.
           if (!T(kTABLE) || !T(sLParen) || !Name(&name) || !T(sLParen) || !ArgumentList(ref, &args) ||
               !T(sRParen) || !T(sRParen) || !Correlation(&alias))
             return false;
           if (build_) {
             ref->FunctionName.SetToken(name);
             for (auto& a : args) ref->AddArgument(a.release());
             ref->Alias.SetToken(alias);
           }
           return true;
         }) >= 0;
}

// A bare name is enough. Callers for whom the name is optional wrap this in Opt, which also takes
// back an AS that no name follows.
bool TqrSQLParser::Correlation(TqrSqlTokenRef* out) {
  Opt([&] { return T(kAS); });
  return Name(out);
}

// ---------------------------------------------------------------------------
// Joins

bool TqrSQLParser::JoinedTable(TqrSqlTableExp* enclosing, TqrSqlTokenRef* correlation) {
  // Needs at least one join clause; a single operand fails, which is how callers tell a join from
  // a plain table or query.
  qrOwned<TqrSqlJoinTableExp> join;
  if (build_) join = qrSqlNew<TqrSqlJoinTableExp>(enclosing);
  qrOwned<TqrSqlTableRef> left;
  if (!JoinOperand(join.get(), &left)) return false;
  if (build_) qrSqlAdopt(join->LeftTable, left.release(), join.get());
  if (!JoinClause(join.get())) return false;
  // Wrapping before JoinClause is read is sound only because Many, while building, calls this
  // after a record that promises another clause. For a JOIN b JOIN c, the join of a and b goes
  // under a table expression, that under a table reference, and that becomes the left side of a
  // new join whose right side is c.
  Many([&] {
    if (build_) {
      // Left-deep: the join so far becomes the left operand of the next.
      qrOwned<TqrSqlJoinTableExp> next = qrSqlNew<TqrSqlJoinTableExp>(enclosing);
      qrOwned<TqrSqlTableRef> ref = qrSqlNew<TqrSqlTableRef>(next.get());
      qrOwned<TqrSqlTableExp> te = qrSqlNew<TqrSqlTableExp>(ref.get());
      qrSqlAdopt(te->Join, join.release(), te.get());
      qrSqlAdopt(ref->Nested, te.release(), ref.get());
      qrSqlAdopt(next->LeftTable, ref.release(), next.get());
      join = std::move(next);
    }
    return JoinClause(join.get());
  });
  // A name straight after the last table has already been taken as that table's alias. The alias
  // of the join as a whole is therefore met later, for example after the ON condition.
  Opt([&] { return Correlation(correlation); });
  // The join is attached only now, because each turn of the loop may have replaced it with a new
  // outermost one.
  if (build_) qrSqlAdopt(enclosing->Join, join.release(), enclosing);
  return true;
}

// One side of a join: a table reference or a parenthesized query, which may itself be a join. An
// unparenthesized join is not taken here, and that is what makes a chain of joins group to the
// left.
bool TqrSQLParser::JoinOperand(TqrSqlNode* join, qrOwned<TqrSqlTableRef>* out) {
  qrOwned<TqrSqlTableRef> ref;
  if (build_) ref = qrSqlNew<TqrSqlTableRef>(join);
  TqrSqlTableRef* r = ref.get();
  int k = Choice(2, [&](int i) {
    if (i == 0) return TableReference(r);
    qrOwned<TqrSqlTableExp> te;
    if (!T(sLParen) || !QueryExpression(r, &te, nullptr) || !T(sRParen)) return false;
    TqrSqlTokenRef alias;
    Opt([&] { return Correlation(&alias); });
    if (build_) {
      qrSqlAdopt(r->Nested, te.release(), r);
      if (alias.Valid()) r->Alias.SetToken(alias);
    }
    return true;
  });
  if (k < 0) return false;
  if (build_) *out = std::move(ref);
  return true;
}

// CROSS JOIN takes no condition. The other joins take an optional ON or USING, never both, and are
// accepted with neither.
bool TqrSQLParser::JoinClause(TqrSqlJoinTableExp* join) {
  return Choice(2, [&](int i) {
           qrOwned<TqrSqlTableRef> right;
           if (i == 0) {
             if (!T(kCROSS) || !T(kJOIN) || !JoinOperand(join, &right)) return false;
             if (build_) {
               join->JoinKind = TqrSqlJoinTableExp::Cross;
               qrSqlAdopt(join->RightTable, right.release(), join);
             }
             return true;
           }
           bool natural = Opt([&] { return T(kNATURAL); });
           // Kind 1 is an inner join and is also what a bare JOIN gets, since a skipped option
           // leaves this value alone while building.
           int kind = 1;
           Opt([&] {
             int k = Choice(4, [&](int j) {
               if (j == 0) return T(kINNER);
               if (!T(j == 1 ? kLEFT : j == 2 ? kRIGHT : kFULL)) return false;
               Opt([&] { return T(kOUTER); });
               return true;
             });
             // The index plus one is the kind: INNER 1, LEFT 2, RIGHT 3, FULL 4, so LEFT OUTER
             // JOIN gives k = 1 and kind 2. The order of the alternatives is thus tied to the
             // values JoinKind holds. A failed choice gives 0 here, but only while recognising,
             // when kind is not used.
             kind = k + 1;
             return k >= 0;
           });
           if (!T(kJOIN) || !JoinOperand(join, &right)) return false;
           if (build_) {
             join->JoinKind = uint8_t(kind);
             join->Natural = natural;
             qrSqlAdopt(join->RightTable, right.release(), join);
           }
           Opt([&] {
             return Choice(2, [&](int j) {
                      if (j == 0) {
                        qrOwned<TqrSqlCondExp> on;
                        if (!T(kON) || !SearchCondition(join, &on)) return false;
                        if (build_) qrSqlAdopt(join->OnCondition, on.release(), join);
                        return true;
                      }
                      std::vector<TqrSqlTokenRef> names;
                      if (!T(kUSING) || !T(sLParen) || !NameList(&names) || !T(sRParen)) return false;
                      if (build_) {
                        auto list = qrSqlNew<TqrSqlUsingList>(join);
                        for (const TqrSqlTokenRef& n : names)
                          static_cast<TqrSqlUsingItem*>(list->Add(TqrSqlUsingItem::Create(list.get())))
                              ->Name.SetToken(n);
                        qrSqlAdopt(join->UsingList, list.release(), join);
                      }
                      return true;
                    }) >= 0;
           });
           return true;
         }) >= 0;
}

// ---------------------------------------------------------------------------
// Grouping and ordering

bool TqrSQLParser::GroupColumn(TqrSqlSELECT* select) {
  // Grouping is by column name only, with an optional collation; Collation succeeds even when
  // nothing is written.
  TqrSqlTokenRef qualifier, name;
  TqrSqlOrderingAttrs attrs;
  if (!QualifiedName(&qualifier, &name) || !Collation(&attrs)) return false;
  if (build_) {
    auto column = qrSqlNew<TqrSqlGroupColumn>(select);
    if (qualifier.Valid()) column->SetTableToken(qualifier);
    column->SetColumnToken(name);
    column->LocaleId = attrs.Locale;
    if (attrs.Collation.Valid()) column->LocaleName.SetToken(attrs.Collation);
    qrSqlAdopt(column->CompareFlags, attrs.Options.CreateNode(column.get()), column.get());
    select->GroupList->Add(column.release());
  }
  return true;
}

// An ordering item is either a column name or an integer position. Just one of Column and Position
// is filled from the source, depending on k.
bool TqrSQLParser::OrderItem(TqrSqlSELECT* select) {
  TqrSqlTokenRef qualifier, name;
  int32_t position = 0;
  int k = Choice(2, [&](int i) { return i == 0 ? QualifiedName(&qualifier, &name) : Integer32(&position); });
  if (k < 0) return false;
  TqrSqlOrderingAttrs attrs;
  if (!Ordering(&attrs)) return false;
  if (build_) {
    auto item = qrSqlNew<TqrSqlOrderItem>(select);
    if (k == 0) {
      auto column = qrSqlNew<TqrSqlOrderColumn>(item.get());
      if (qualifier.Valid()) column->SetTableToken(qualifier);
      column->SetColumnToken(name);
      qrSqlAdopt(item->Column, column.release(), item.get());
    } else {
      item->Position = position;
    }
    item->LocaleId = attrs.Locale;
    if (attrs.Collation.Valid()) item->CollationName.SetToken(attrs.Collation);
    qrSqlAdopt(item->CompareFlags, attrs.Options.CreateNode(item.get()), item.get());
    item->IgnoreCase = attrs.IgnoreCase;
    item->Descending = attrs.Descending;
    item->NullOrder = uint8_t(attrs.Nulls);
    select->OrderList->Add(item.release());
  }
  return true;
}

// Reads the parts in a fixed order: collation, IGNORE CASE, direction, placement of nulls. Each
// may be missing, so this always succeeds.
bool TqrSQLParser::Ordering(TqrSqlOrderingAttrs* out) {
  if (!Collation(out)) return false;
  // CompareOptions also reads phrases that start with IGNORE. In COLLATE 'x' IGNORE WIDTH IGNORE
  // CASE it takes IGNORE WIDTH, fails on CASE and gives that IGNORE back, so the phrase is found
  // here. Writing IGNORE CASE twice changes nothing.
  Many([&] {
    if (!T(kIGNORE) || !T(kCASE)) return false;
    if (build_) out->IgnoreCase = true;
    return true;
  });
  Opt([&] {
    int k = Choice(2, [&](int i) { return T(i == 0 ? kASC : kDESC); });
    if (build_) out->Descending = k == 1;
    return k >= 0;
  });
  Opt([&] {
    int k = Choice(2, [&](int i) {
      if (i == 1) return T(kNO) && T(kNULLS);
      if (!T(kNULLS)) return false;
      int w = Choice(3, [&](int j) { return T(j == 0 ? kFIRST : j == 1 ? kLAST : kONLY); });
      // The codes set here are FIRST 0, LAST 1 and ONLY 4; NO NULLS sets 3 after the choice.
      // Without a NULLS phrase the value that out came with stays.
      if (build_) out->Nulls = w == 0 ? 0 : w == 1 ? 1 : 4;
      return w >= 0;
    });
    if (build_ && k == 1) out->Nulls = 3;
    return k >= 0;
  });
  return true;
}

// Always succeeds, leaving out as it was when neither COLLATE nor LOCALE is written. The
// comparison options are read only after one of the two.
bool TqrSQLParser::Collation(TqrSqlOrderingAttrs* out) {
  Opt([&] {
    int k = Choice(2, [&](int i) {
      if (i == 0) return T(kCOLLATE) && StringTok(&out->Collation);
      return T(kLOCALE) && Integer32(&out->Locale);
    });
    if (k < 0) return false;
    // Marks the options as present even if no IGNORE or USE phrase follows, so a collation alone
    // still counts.
    if (build_) out->Options.Present = true;
    return CompareOptions(&out->Options);
  });
  return true;
}

// The IGNORE phrases may come in any order and repeat, but USE STRING SORT must follow them all.
// Nothing here is required, so the answer is always true.
bool TqrSQLParser::CompareOptions(TqrSqlCompareOptions* out) {
  Many([&] {
    if (!T(kIGNORE)) return false;
    int k = Choice(4, [&](int i) {
      switch (i) {
        case 0: return T(kKANA) && T(kTYPE);
        case 1: return T(kNONSPACE);
        case 2: return T(kSYMBOLS);
        default: return T(kWIDTH);
      }
    });
    // The last branch catches every index other than 0 to 2. While recognising, a failed choice
    // would land there with -1; the build_ test keeps that from setting the width flag.
    if (build_) (k == 0 ? out->IgnoreKanaType : k == 1 ? out->IgnoreNonSpace : k == 2 ? out->IgnoreSymbols
                                                                                     : out->IgnoreWidth) = true;
    return k >= 0;
  });
  Opt([&] {
    if (!T(kUSE) || !T(kSTRING) || !T(kSORT)) return false;
    if (build_) out->UseStringSort = true;
    return true;
  });
  return true;
}

// Names are collected only while building. The recognising pass may go over the same list several
// times, and collecting then would leave duplicates; callers accordingly see an empty vector in
// that pass.
bool TqrSQLParser::NameList(std::vector<TqrSqlTokenRef>* out) {
  return CommaList([&] {
    TqrSqlTokenRef name;
    if (!Name(&name)) return false;
    if (build_) out->push_back(name);
    return true;
  });
}

// ---------------------------------------------------------------------------
// Data manipulation

bool TqrSQLParser::InsertStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  // Reads the three forms: DEFAULT VALUES, rows of values, and a query. Table name and qualifier
  // are kept in locals and stored at the end, once the form is known.
  TqrSqlTokenRef qualifier, name;
  if (!T(kINSERT) || !T(kINTO) || !QualifiedName(&qualifier, &name)) return false;
  qrOwned<TqrSqlINSERT> insert;
  if (build_) insert = qrSqlNew<TqrSqlINSERT>(parent);
  TqrSqlINSERT* n = insert.get();
  int k = Choice(2, [&](int i) {
    if (i == 0) return T(kDEFAULT) && T(kVALUES);
    std::vector<TqrSqlTokenRef> columns;
    // A parenthesis after the table name may open a column list or a query. If it does not hold
    // names up to the closing parenthesis, the option is undone and QueryExpression gets to read
    // the same parenthesis.
    if (Opt([&] { return T(sLParen) && NameList(&columns) && T(sRParen); }) && build_)
      qrSqlAdopt(n->Columns, qrSqlInsertItems(n, columns).release(), n);
    return Choice(2, [&](int j) {
             if (j == 0) {
               if (!T(kVALUES)) return false;
               if (build_) n->Rows.reset(TqrSqlValueListList::Create(n));
               return CommaList([&] { return ValueRow(n ? n->Rows.get() : nullptr); });
             }
             qrOwned<TqrSqlTableExp> query;
             if (!QueryExpression(n, &query, nullptr)) return false;
             if (build_) qrSqlAdopt(n->Query, query.release(), n);
             return true;
           }) >= 0;
  });
  if (k < 0) return false;
  if (build_) {
    if (qualifier.Valid()) n->DatabaseName.SetToken(qualifier);
    n->TableName.SetToken(name);
    n->DefaultValues = k == 0;
    *out = std::move(insert);
  }
  return true;
}

// One parenthesized row of an INSERT. The rows pointer is null while recognising, so it is cast
// and used only under build_, after the closing parenthesis has been read.
bool TqrSQLParser::ValueRow(TqrSqlNode* rows) {
  qrOwned<TqrSqlValueList> row;
  if (build_) row = qrSqlNew<TqrSqlValueList>(rows);
  auto item = [&] {
    qrOwned<TqrSqlValueItem> value;
    if (build_) value = qrSqlNew<TqrSqlValueItem>(row.get());
    // NULL leaves the item without an expression and with IsDefault false; DEFAULT also has no
    // expression but sets the flag. For (1, NULL, DEFAULT) the indexes are 2, 1 and 0.
    int k = Choice(3, [&](int i) {
      if (i == 0) return T(kDEFAULT);
      if (i == 1) return T(kNULL);
      qrOwned<TqrSqlSimpleExpression> e;
      if (!ValueExpression(value.get(), &e)) return false;
      if (build_) qrSqlAdopt(value->Expression, e.release(), value.get());
      return true;
    });
    if (k < 0) return false;
    if (build_) {
      value->IsDefault = k == 0;
      row->Add(value.release());
    }
    return true;
  };
  if (!T(sLParen) || !CommaList(item) || !T(sRParen)) return false;
  if (build_) static_cast<TqrSqlValueListList*>(rows)->Add(row.release());
  return true;
}

// The table reference and the SET list are created up front because TableReference fills an
// existing node and each item is appended as soon as it is read.
bool TqrSQLParser::UpdateStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  if (!T(kUPDATE)) return false;
  qrOwned<TqrSqlUPDATE> update;
  if (build_) {
    update = qrSqlNew<TqrSqlUPDATE>(parent);
    update->TableRef.reset(TqrSqlTableRef::Create(update.get()));
    update->SetList.reset(TqrSqlUpdateList::Create(update.get()));
  }
  TqrSqlUPDATE* u = update.get();
  if (!TableReference(u ? u->TableRef.get() : nullptr) || !T(kSET)) return false;
  auto item = [&] {
    TqrSqlTokenRef qualifier, column;
    if (!QualifiedName(&qualifier, &column) || !T(sEq)) return false;
    qrOwned<TqrSqlUpdateItem> set;
    if (build_) {
      set = qrSqlNew<TqrSqlUpdateItem>(u);
      set->ColumnName.SetToken(column);
    }
    // The alternatives are numbered differently from those of ValueRow: DEFAULT is 2 here and 0
    // there, so the IsDefault test below must follow this order.
    int k = Choice(3, [&](int i) {
      if (i == 0) return T(kNULL);
      if (i == 2) return T(kDEFAULT);
      qrOwned<TqrSqlSimpleExpression> e;
      if (!ValueExpression(set.get(), &e)) return false;
      if (build_) qrSqlAdopt(set->Expression, e.release(), set.get());
      return true;
    });
    if (k < 0) return false;
    if (build_) {
      set->IsDefault = k == 2;
      u->SetList->Add(set.release());
    }
    return true;
  };
  if (!CommaList(item)) return false;
  // The answer of WhereClause says nothing about whether a condition was written; the test of the
  // handle below does.
  qrOwned<TqrSqlCondExp> where;
  WhereClause(u, &where);
  if (build_) {
    if (where) qrSqlAdopt(u->Where, where.release(), u);
    *out = std::move(update);
  }
  return true;
}

// FROM is required after DELETE. As in UpdateStatement, the table reference is made first and then
// filled by TableReference.
bool TqrSQLParser::DeleteStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  if (!T(kDELETE) || !T(kFROM)) return false;
  qrOwned<TqrSqlDELETE> del;
  if (build_) {
    del = qrSqlNew<TqrSqlDELETE>(parent);
    del->TableRef.reset(TqrSqlTableRef::Create(del.get()));
  }
  TqrSqlDELETE* d = del.get();
  if (!TableReference(d ? d->TableRef.get() : nullptr)) return false;
  qrOwned<TqrSqlCondExp> where;
  WhereClause(d, &where);
  if (build_) {
    if (where) qrSqlAdopt(d->Where, where.release(), d);
    *out = std::move(del);
  }
  return true;
}

// Always true, since the clause is optional. If WHERE is present but its condition is not
// recognised, the word itself is unread again and becomes the next token for the caller.
bool TqrSQLParser::WhereClause(TqrSqlNode* parent, qrOwned<TqrSqlCondExp>* out) {
  Opt([&] { return T(kWHERE) && SearchCondition(parent, out); });
  return true;
}

// Answers true when the statement's rows were moved into the batch's last statement; the handle is
// then empty and there is nothing left to add. On false nothing has changed and the caller still
// owns the statement. Only the last statement is looked at, so another statement in between
// prevents merging. The handle must not be empty on entry.
bool TqrSQLParser::MergeInsert(TqrSqlBlock* batch, qrOwned<TqrSqlRootNode>& statement) {
  if (!statement->Is<TqrSqlINSERT>()) return false;
  TqrSqlRootNode* last = batch->LastStatement();
  if (!last || !last->Is<TqrSqlINSERT>()) return false;
  auto* next = static_cast<TqrSqlINSERT*>(statement.get());
  auto* prev = static_cast<TqrSqlINSERT*>(last);
  // Same characters in both names: a different qualifier is another
  // database's table, and different switches are another statement.
  if (next->TableName.Get() != prev->TableName.Get() || next->DatabaseName.Get() != prev->DatabaseName.Get())
    return false;
  // Only VALUES rows can be joined: an INSERT from a query has no Rows, and DEFAULT VALUES has
  // none to move.
  if (next->DefaultValues || prev->DefaultValues || !next->Rows || !prev->Rows) return false;
  if (!next->Rows->AllConstant || !prev->Rows->AllConstant) return false;
  if (!TqrSqlNode::NodesEqual(next->Columns.get(), prev->Columns.get())) return false;
  if (next->BFlag() != prev->BFlag() || next->IFlag() != prev->IFlag() || next->SFlag() != prev->SFlag())
    return false;
  // The rows must move before the reset, which destroys the statement that next points into. For
  // VALUES (1) followed by VALUES (2), (3) on the same table, the earlier statement ends up with
  // three rows.
  prev->Rows->MoveRows(*next->Rows);
  statement.reset();
  return true;
}

}  // namespace qr
