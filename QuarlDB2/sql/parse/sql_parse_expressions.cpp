// The grammar of search conditions, predicates, arithmetic and string
// expressions, literals, the functions with a syntax of their own and the
// aggregates.  Conditions and values share one syntax: a value expression
// without a predicate tail is a predicate of its own.
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/parse/sql_parse_internal.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpFunctions.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/sql_literals.h"

namespace qr {

using namespace sqlk;

// ---------------------------------------------------------------------------
// Conditions

bool TqrSQLParser::SearchCondition(TqrSqlNode* parent, qrOwned<TqrSqlCondExp>* out) {
  // When build_ is false the rules only match tokens: condition stays empty, c is null and *out is
  // left untouched. The rules below follow the same convention, so node pointers may be
  // dereferenced only under build_, and callers must not read *out when they are not building.
  return Memoed(kMemoSearchCondition, [&] {
    qrOwned<TqrSqlCondExp> condition;
    if (build_) condition = qrSqlNew<TqrSqlCondExp>(parent);
    TqrSqlCondExp* c = condition.get();
    if (!List([&] { return BooleanTerm(c); }, [&] { return T(kOR); })) return false;
    if (build_) *out = std::move(condition);
    return true;
  });
}

// AND binds tighter than OR because each operand of the OR list is a whole AND list. "a OR b AND
// c" gives two terms, the first holding the factor a and the second holding b and c.
bool TqrSQLParser::BooleanTerm(TqrSqlCondExp* condition) {
  TqrSqlCondTerm* term = build_ ? condition->AddTerm(TqrSqlCondTerm::Create(condition)) : nullptr;
  return List([&] { return BooleanFactor(term); }, [&] { return T(kAND); });
}

// The parameter is a plain node, but BooleanTerm passes the TqrSqlCondTerm it has just created,
// which is what the cast relies on. The factor is attached to its term before the predicate is
// parsed, since the predicate's nodes need it as their parent.
bool TqrSQLParser::BooleanFactor(TqrSqlNode* term) {
  TqrSqlCondFactor* factor = nullptr;
  if (build_) {
    auto* t = static_cast<TqrSqlCondTerm*>(term);
    factor = t->AddFactor(TqrSqlCondFactor::Create(t));
  }
  // This NOT belongs to the factor and is independent of a NOT inside a predicate tail. "NOT a NOT
  // LIKE b" sets Negated on the factor and again on the LIKE predicate.
  bool negated = Opt([&] { return T(kNOT); });
  if (!Predicate(factor)) return false;
  if (build_) factor->Negated = negated;
  return true;
}

// EXISTS, UNIQUE and CONTAINS are known by their leading keyword. The other predicates start with
// a value, so their type is known only after the operand has been read; the operand is therefore
// parsed first and handed to the tail rules.
bool TqrSQLParser::Predicate(TqrSqlCondFactor* factor) {
  return Choice(4, [&](int i) {
           switch (i) {
             case 0: {
               qrOwned<TqrSqlSELECT> select;
               if (!T(kEXISTS) || !T(sLParen) || !QuerySpecification(factor, &select) || !T(sRParen)) return false;
               if (build_) factor->SetPredicate(TqrSqlCPExists::Create(factor))->SetQuery(select.release());
               return true;
             }
             case 1: {
               qrOwned<TqrSqlTableExp> query;
               // UNIQUE accepts a full query expression and stores a table expression, whereas
               // EXISTS above takes a single SELECT.
               if (!T(kUNIQUE) || !T(sLParen) || !QueryExpression(factor, &query, nullptr) || !T(sRParen))
                 return false;
               if (build_) factor->SetPredicate(TqrSqlCPUnique::Create(factor))->SetTableExpression(query.release());
               return true;
             }
             case 2: {
               TqrSqlTokenRef column;
               TqrSqlCPContains* contains = nullptr;
               if (!T(kCONTAINS) || !T(sLParen) || !Name(&column) || !T(sComma)) return false;
               // The predicate must exist before the list is parsed, because FullTextTerm adds its
               // terms to it. The name before the comma is kept only as a token.
               if (build_) {
                 contains = factor->SetPredicate(TqrSqlCPContains::Create(factor));
                 contains->SetIndexToken(column);
               }
               if (!List([&] { return FullTextTerm(contains); }, [&] { return T(kOR); }, true)) return false;
               return T(sRParen);
             }
             default: {
               qrOwned<TqrSqlSimpleExpression> operand;
               if (!ValueExpression(factor, &operand)) return false;
               bool tail = Opt([&] { return PredicateTail(factor, operand); });
               // A tail that matched has already released the operand into its own predicate.
               // Without a tail the operand is still owned here, and it becomes the left side of a
               // simple predicate that has no operator token and no right side.
               if (build_ && !tail) factor->SetPredicate(TqrSqlCPSimple::Create(factor))->SetLeft(operand.release());
               return true;
             }
           }
         }) >= 0;
}

// Full-text conditions have the same two levels as search conditions, OR over AND, but their
// leaves are optionally negated value expressions instead of predicates. The cast relies on
// Predicate passing its TqrSqlCPContains.
bool TqrSQLParser::FullTextTerm(TqrSqlNode* contains) {
  TqrSqlFullTextSearchTerm* term = nullptr;
  if (build_) {
    auto* c = static_cast<TqrSqlCPContains*>(contains);
    term = c->AddTerm(TqrSqlFullTextSearchTerm::Create(c));
  }
  auto factor = [&] {
    TqrSqlFullTextSearchFactor* f = build_ ? term->AddFactor(TqrSqlFullTextSearchFactor::Create(term)) : nullptr;
    bool negated = Opt([&] { return T(kNOT); });
    // The expression is created with f as its parent, then released into f once it has matched, so
    // ownership passes to the node that is already its parent.
    qrOwned<TqrSqlSimpleExpression> e;
    if (!ValueExpression(f, &e)) return false;
    if (build_) {
      f->Negated = negated;
      f->SetExpression(e.release());
    }
    return true;
  };
  return List(factor, [&] { return T(kAND); }, true);
}

bool TqrSQLParser::ComparisonOperator(int32_t* code) {
  // The position in this table fixes the operator code: the code is the index plus one, so sEq
  // gives 1, sLess gives 3 and sPctPct gives 8. Reordering the entries changes the codes stored in
  // the tree, and a new entry also needs the count passed to Choice raised.
  static const int kOperators[] = {sEq, sLessEq, sLess, sGreater, sGreaterEq, sNotEq, sPct, sPctPct};
  int k = Choice(8, [&](int i) { return T(kOperators[i]); });
  if (k < 0) return false;
  *code = k + 1;
  return true;
}

// The operand is passed by reference so that a tail can take it over only after its own keyword or
// operator has matched. A tail that fails before that point leaves it with the caller for the next
// alternative.
bool TqrSQLParser::PredicateTail(TqrSqlCondFactor* factor, qrOwned<TqrSqlSimpleExpression>& operand) {
  return Choice(6, [&](int i) {
           switch (i) {
             case 0: return ComparisonTail(factor, operand);
             case 1: return BetweenTail(factor, operand);
             case 2: return LikeTail(factor, operand);
             case 3: return InTail(factor, operand);
             case 4: return MatchTail(factor, operand);
             default: return IsTail(factor, operand);
           }
         }) >= 0;
}

bool TqrSQLParser::ComparisonTail(TqrSqlCondFactor* factor, qrOwned<TqrSqlSimpleExpression>& operand) {
  int32_t code = 0;
  if (!ComparisonOperator(&code)) return false;
  TqrSqlCPSimple* p = nullptr;
  if (build_) {
    p = factor->SetPredicate(TqrSqlCPSimple::Create(factor));
    p->SetLeft(operand.release());
    p->Operator = uint8_t(code);
    // Tok() refers to the token just matched, so the operator has to be saved before the right
    // side is parsed. The NULL check below uses it for the position in its message.
    p->OperatorToken = Tok();
  }
  return Choice(2, [&](int j) {
           if (j == 0) {
             // ANY and SOME are synonyms: only ALL, index 0, sets IsAll. The quantified form takes
             // a subquery in parentheses, while without a quantifier the right side is an ordinary
             // value expression.
             int k = Choice(3, [&](int a) { return T(a == 0 ? kALL : a == 1 ? kANY : kSOME); });
             if (k < 0) return false;
             TqrSqlAllOrAnyClause* clause = nullptr;
             if (build_) {
               clause = p->SetAllOrAny(TqrSqlAllOrAnyClause::Create(p));
               clause->IsAll = k == 0;
             }
             qrOwned<TqrSqlSELECT> select;
             if (!T(sLParen) || !QuerySpecification(clause, &select) || !T(sRParen)) return false;
             if (build_) clause->SetQuery(select.release());
             return true;
           }
           qrOwned<TqrSqlSimpleExpression> right;
           if (!ValueExpression(p, &right)) return false;
           if (build_) {
             // "a = NULL" is never true in SQL, so it is rejected with a hint to use IS NULL. The
             // test looks at the finished node and therefore runs only when building; matching
             // alone accepts the text.
             if (right->IsNullLiteral())
               RaiseAt(qrErrSqlSyntaxError,
                       "Comparing against literal NULL is not allowed (" + p->OperatorToken.PositionText() +
                           "). Use an IS NULL test instead",
                       p->OperatorToken);
             p->SetRight(right.release());
           }
           return true;
         }) >= 0;
}

bool TqrSQLParser::BetweenTail(TqrSqlCondFactor* factor, qrOwned<TqrSqlSimpleExpression>& operand) {
  // BETWEEN, LIKE and IN each read an optional NOT before their keyword. For "a NOT LIKE b" this
  // rule consumes NOT and then fails at BETWEEN, so the choice in PredicateTail depends on a
  // failed alternative giving its tokens back.
  bool negated = Opt([&] { return T(kNOT); });
  if (!T(kBETWEEN)) return false;
  TqrSqlCPBetween* p = nullptr;
  if (build_) {
    p = factor->SetPredicate(TqrSqlCPBetween::Create(factor));
    p->SetValue(operand.release());
    p->Negated = negated;
  }
  qrOwned<TqrSqlSimpleExpression> low, high;
  // The AND between the bounds cannot be mistaken for a boolean AND: outside parentheses a value
  // expression does not consume AND, so the low bound ends in front of it. In "a BETWEEN 1 AND 2
  // AND b" the second AND is left to BooleanTerm.
  if (!ValueExpression(p, &low) || !T(kAND) || !ValueExpression(p, &high)) return false;
  if (build_) {
    p->SetLow(low.release());
    p->SetHigh(high.release());
  }
  return true;
}

bool TqrSQLParser::LikeTail(TqrSqlCondFactor* factor, qrOwned<TqrSqlSimpleExpression>& operand) {
  bool negated = Opt([&] { return T(kNOT); });
  if (!T(kLIKE)) return false;
  TqrSqlCPLike* p = nullptr;
  if (build_) {
    p = factor->SetPredicate(TqrSqlCPLike::Create(factor));
    p->SetValue(operand.release());
    p->Negated = negated;
  }
  qrOwned<TqrSqlSimpleExpression> pattern;
  if (!ValueExpression(p, &pattern)) return false;
  if (build_) p->SetPattern(pattern.release());
  // ESCAPE is optional and its result is not checked; when it is absent, SetEscape is never
  // called. It has to come before IGNORE CASE, as the two clauses are tried in this fixed order.
  Opt([&] {
    qrOwned<TqrSqlSimpleExpression> escape;
    if (!T(kESCAPE) || !ValueExpression(p, &escape)) return false;
    if (build_) p->SetEscape(escape.release());
    return true;
  });
  bool ignoreCase = Opt([&] { return T(kIGNORE) && T(kCASE); });
  if (build_) p->IgnoreCase = ignoreCase;
  return true;
}

bool TqrSQLParser::InTail(TqrSqlCondFactor* factor, qrOwned<TqrSqlSimpleExpression>& operand) {
  bool negated = Opt([&] { return T(kNOT); });
  if (!T(kIN)) return false;
  // The IN token is saved before the parenthesis is matched, because Tok() would refer to the
  // parenthesis afterwards.
  TqrSqlTokenRef inToken = Tok();
  if (!T(sLParen)) return false;
  TqrSqlCPIn* p = nullptr;
  if (build_) {
    p = factor->SetPredicate(TqrSqlCPIn::Create(factor));
    p->SetValue(operand.release());
    p->OperatorToken = inToken;
  }
  // The opening parenthesis is shared by both forms, so the subquery is tried first and the value
  // list second, and the closing one is matched after the choice. "a IN (1, 2)" fails as a SELECT
  // and becomes a TqrSqlInSimple with two values.
  int k = Choice(2, [&](int j) {
    if (j == 0) {
      TqrSqlInSub* set = build_ ? p->SetSet(TqrSqlInSub::Create(p)) : nullptr;
      qrOwned<TqrSqlSELECT> select;
      if (!QuerySpecification(set, &select)) return false;
      if (build_) {
        // For IN the negation is stored on the set node, not on the predicate as BETWEEN and LIKE
        // do. Code that looks for NOT IN has to read it there.
        set->Negated = negated;
        set->SetQuery(select.release());
      }
      return true;
    }
    TqrSqlInSimple* set = build_ ? p->SetSet(TqrSqlInSimple::Create(p)) : nullptr;
    TqrSqlSimpleExpressionList* values = build_ ? set->SetValues(TqrSqlSimpleExpressionList::Create(set)) : nullptr;
    std::vector<qrOwned<TqrSqlSimpleExpression>> list;
    if (!ExpressionList(values, &list)) return false;
    if (build_) {
      set->Negated = negated;
      for (auto& e : list) values->Add(e.release());
    }
    return true;
  });
  return k >= 0 && T(sRParen);
}

bool TqrSQLParser::MatchTail(TqrSqlCondFactor* factor, qrOwned<TqrSqlSimpleExpression>& operand) {
  if (!T(kMATCH)) return false;
  bool unique = Opt([&] { return T(kUNIQUE); });
  int kind = 0;
  Opt([&] {
    int k = Choice(3, [&](int j) { return T(j == 0 ? kPARTIAL : j == 1 ? kFULL : kSIMPLE); });
    // PARTIAL is stored as 1 and FULL as 2. SIMPLE and a missing keyword both give 0, so the tree
    // does not tell them apart.
    kind = k == 0 ? 1 : k == 1 ? 2 : 0;
    return k >= 0;
  });
  TqrSqlCPMatch* p = nullptr;
  if (build_) {
    p = factor->SetPredicate(TqrSqlCPMatch::Create(factor));
    p->SetValue(operand.release());
    p->MatchUnique = unique;
    p->MatchKind = uint8_t(kind);
  }
  qrOwned<TqrSqlSELECT> select;
  if (!T(sLParen) || !QuerySpecification(p, &select) || !T(sRParen)) return false;
  if (build_) p->SetQuery(select.release());
  return true;
}

bool TqrSQLParser::IsTail(TqrSqlCondFactor* factor, qrOwned<TqrSqlSimpleExpression>& operand) {
  if (!T(kIS)) return false;
  bool negated = Opt([&] { return T(kNOT); });
  // The index is stored unchanged as IsKind: 0 for NULL, 1 for TRUE, 2 for FALSE and 3 for
  // UNKNOWN. The NOT read above is kept separately, so "a IS NOT NULL" has IsKind 0 with Negated
  // set.
  int k = Choice(4, [&](int j) {
    static const int kValues[] = {kNULL, kTRUE, kFALSE, kUNKNOWN};
    return T(kValues[j]);
  });
  if (k < 0) return false;
  if (build_) {
    TqrSqlCPIs* p = factor->SetPredicate(TqrSqlCPIs::Create(factor));
    p->SetValue(operand.release());
    p->Negated = negated;
    p->IsKind = uint8_t(k);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Expressions

bool TqrSQLParser::ValueExpression(TqrSqlNode* parent, qrOwned<TqrSqlSimpleExpression>* out) {
  // An expression is a flat list of terms, each carrying the operator in front of it. "a - b + c"
  // gives a with Plus, b with minus and c with plus, to be applied from left to right. The first
  // term has no written operator and gets Plus with an empty token.
  return Memoed(kMemoValueExpression, [&] {
    qrOwned<TqrSqlSimpleExpression> expression;
    if (build_) expression = qrSqlNew<TqrSqlSimpleExpression>(parent);
    TqrSqlSimpleExpression* e = expression.get();
    if (!Term(e, TqrSqlTerm::Plus, {})) return false;
    Many([&] {
      // Concatenation has the same precedence as plus and minus. The index becomes the term's
      // operator code directly, so the order of the symbols must stay in step with the operator
      // constants of TqrSqlTerm.
      int k = Choice(3, [&](int i) { return T(i == 0 ? sPlus : i == 1 ? sMinus : sConcat); });
      if (k < 0) return false;
      // The operator token is taken before Term runs, because Term consumes further tokens and
      // Tok() would then refer to one of those.
      TqrSqlTokenRef op = build_ ? Tok() : TqrSqlTokenRef{};
      return Term(e, uint8_t(k), op);
    });
    if (build_) *out = std::move(expression);
    return true;
  });
}

// A term mirrors the layout of an expression one level down: a flat list of factors, the first
// marked Times and the others carrying 0 for sStar or 1 for sSlash. Parsing whole terms between
// the additive operators is what makes "a + b * c" multiply first.
bool TqrSQLParser::Term(TqrSqlSimpleExpression* expression, uint8_t op, TqrSqlTokenRef opToken) {
  TqrSqlTerm* term = nullptr;
  if (build_) {
    term = expression->AddTerm(TqrSqlTerm::Create(expression));
    term->Operator = op;
    term->OperatorToken = opToken;
  }
  if (!SignedFactor(term, TqrSqlFac::Times, {})) return false;
  Many([&] {
    int k = Choice(2, [&](int i) { return T(i == 0 ? sStar : sSlash); });
    if (k < 0) return false;
    TqrSqlTokenRef token = build_ ? Tok() : TqrSqlTokenRef{};
    return SignedFactor(term, uint8_t(k), token);
  });
  return true;
}

// The minus applies to this one factor, not to the term: "-a * b" negates a and then multiplies.
// Numeric literals carry no sign of their own, so "-5" is the literal 5 in a negated factor.
bool TqrSQLParser::SignedFactor(TqrSqlNode* term, uint8_t op, TqrSqlTokenRef opToken) {
  bool negative = Opt([&] { return T(sMinus); });
  qrOwned<TqrSqlFac> factor;
  if (!Factor(term, &factor)) return false;
  // These fields are set after Factor returns, because Factor decides which subclass is created.
  // Until AddFactor takes it over, the node is held by the local owner, so a failed match leaves
  // nothing in the term.
  if (build_) {
    factor->Negated = negative;
    factor->Operator = op;
    factor->OperatorToken = opToken;
    static_cast<TqrSqlTerm*>(term)->AddFactor(factor.release());
  }
  return true;
}

// Each alternative creates its wrapper node first, so that the parsed content can have it as
// parent, and moves it to *out only after a full match. A wrapper whose content does not match is
// dropped with its local owner.
bool TqrSQLParser::Factor(TqrSqlNode* term, qrOwned<TqrSqlFac>* out) {
  return Choice(7, [&](int i) {
           switch (i) {
             case 0: {
               qrOwned<TqrSqlFacLit> f;
               if (build_) f = qrSqlNew<TqrSqlFacLit>(term);
               qrOwned<TqrSqlLiteral> literal;
               if (!Literal(f.get(), &literal)) return false;
               if (build_) {
                 f->Set(literal.release());
                 *out = std::move(f);
               }
               return true;
             }
             case 1: {
               qrOwned<TqrSqlFacColumn> f;
               if (build_) f = qrSqlNew<TqrSqlFacColumn>(term);
               qrOwned<TqrSqlNode> ref;
               if (!FieldReference(f.get(), &ref)) return false;
               if (build_) {
                 // FieldReference returns its result as a plain node, but the node it builds is a
                 // TqrSqlFieldRef, which makes this cast valid.
                 f->SetFieldRef(static_cast<TqrSqlFieldRef*>(ref.release()));
                 *out = std::move(f);
               }
               return true;
             }
             case 2: {
               qrOwned<TqrSqlFacFunc> f;
               if (build_) f = qrSqlNew<TqrSqlFacFunc>(term);
               qrOwned<TqrSqlSimpleFunc> function;
               if (!GrammarFunction(f.get(), &function)) return false;
               if (build_) {
                 f->Set(function.release());
                 *out = std::move(f);
               }
               return true;
             }
             case 3: {
               qrOwned<TqrSqlFacAgg> f;
               if (build_) f = qrSqlNew<TqrSqlFacAgg>(term);
               qrOwned<TqrSqlNode> aggregate;
               if (!AggregateFunction(f.get(), &aggregate)) return false;
               if (build_) {
                 f->Set(static_cast<TqrSqlAggregate*>(aggregate.release()));
                 *out = std::move(f);
               }
               return true;
             }
             case 4: {
               if (!T(sLParen)) return false;
               // A parenthesis may enclose a condition or a subquery. Since a bare value is also a
               // condition, "(a + 1) * 2" takes the first branch: its first factor is a
               // TqrSqlFacCond around a simple predicate whose left side is a + 1.
               int k = Choice(2, [&](int j) {
                 if (j == 0) {
                   qrOwned<TqrSqlFacCond> f;
                   if (build_) f = qrSqlNew<TqrSqlFacCond>(term);
                   qrOwned<TqrSqlCondExp> condition;
                   if (!SearchCondition(f.get(), &condition) || !T(sRParen)) return false;
                   if (build_) {
                     f->Set(condition.release());
                     *out = std::move(f);
                   }
                   return true;
                 }
                 qrOwned<TqrSqlFacSub> f;
                 if (build_) f = qrSqlNew<TqrSqlFacSub>(term);
                 qrOwned<TqrSqlSELECT> select;
                 if (!QuerySpecification(f.get(), &select) || !T(sRParen)) return false;
                 if (build_) {
                   f->Set(select.release());
                   *out = std::move(f);
                 }
                 return true;
               });
               return k >= 0;
             }
             case 5:
               if (!T(sQuestion)) return false;
               if (build_) out->reset(TqrSqlFacParm::Create(term));
               return true;
             default:
               // A colon followed by a name matches the grammar, yet building the tree raises an
               // error for it. Only the question mark yields a parameter node.
               if (!T(sColon) || !Name()) return false;
               // The ':' before the name.
               if (build_) RaiseAt(qrErrSqlSyntaxError, "Invalid factor", PrevToken() - 1);
               return true;
           }
         }) >= 0;
}

// One to three dotted names are collected first and assigned to roles afterwards, because the role
// of the first name depends on how many follow: "c" is a field, "t.c" a table and a field, "d.t.c"
// a database, a table and a field.
bool TqrSQLParser::FieldReference(TqrSqlNode* factor, qrOwned<TqrSqlNode>* out) {
  TqrSqlTokenRef first, second, third;
  bool star = false;
  int parts = 1;
  if (!Name(&first)) return false;
  Opt([&] {
    if (!T(sDot)) return false;
    return Choice(2, [&](int i) {
             if (i == 1) {
               if (!T(sStar)) return false;
               star = true;
               return true;
             }
             if (!Name(&second)) return false;
             parts = 2;
             if (Opt([&] { return T(sDot) && Name(&third); })) parts = 3;
             return true;
           }) >= 0;
  });
  qrOwned<TqrSqlFieldRef> ref;
  if (build_) {
    ref = qrSqlNew<TqrSqlFieldRef>(factor);
    // The star has to be tested before the part count, since parts is still 1 for "t.*" and the
    // name would otherwise be stored as a field. The field token stays unset in this case.
    if (star) {
      ref->SetTableToken(first);
    } else if (parts == 1) {
      ref->SetFieldToken(first);
    } else if (parts == 2) {
      ref->SetTableToken(first);
      ref->SetFieldToken(second);
    } else {
      ref->SetDatabaseToken(first);
      ref->SetTableToken(second);
      ref->SetFieldToken(third);
    }
  }
  // A reference followed by an argument list in parentheses is still a TqrSqlFieldRef, now with
  // arguments. A call such as "p(1, 2)" therefore takes this path, and GrammarFunction handles
  // only functions introduced by their own keywords.
  Opt([&] {
    std::vector<qrOwned<TqrSqlSimpleExpression>> args;
    if (!T(sLParen) || !ArgumentList(ref.get(), &args) || !T(sRParen)) return false;
    if (build_)
      for (auto& a : args) ref->AddArgument(a.release());
    return true;
  });
  if (build_) *out = std::move(ref);
  return true;
}

// The parent is passed to each expression at creation, but ownership goes to the vector. The
// caller has to release the elements into the parent after the whole construct has matched.
bool TqrSQLParser::ExpressionList(TqrSqlNode* parent, std::vector<qrOwned<TqrSqlSimpleExpression>>* out) {
  return CommaList([&] {
    qrOwned<TqrSqlSimpleExpression> e;
    if (!ValueExpression(parent, &e)) return false;
    if (build_) out->push_back(std::move(e));
    return true;
  });
}

// The keyword NULL matches without writing *out, so the caller's empty pointer stands for NULL.
// This differs from a NULL reached through ValueExpression, which becomes a TqrSqlNullLiteral
// node.
bool TqrSQLParser::ValueOrNull(TqrSqlNode* parent, qrOwned<TqrSqlSimpleExpression>* out) {
  return Choice(2, [&](int i) { return i == 0 ? T(kNULL) : ValueExpression(parent, out); }) >= 0;
}

// ---------------------------------------------------------------------------
// Literals

bool TqrSQLParser::Literal(TqrSqlNode* parent, qrOwned<TqrSqlLiteral>* out) {
  return Choice(12, [&](int i) {
           switch (i) {
             case 0: return StringLiteral(parent, out);
             case 1:
               if (!T(tkInteger)) return false;
               if (build_) {
                 auto literal = qrSqlNew<TqrSqlIntegerLiteral>(parent);
                 // Integers are converted here, while the float literal below keeps its token and
                 // leaves the conversion to whoever reads the node.
                 literal->Value = TokenInt64(PrevToken(), false);
                 *out = std::move(literal);
               }
               return true;
             case 2:
               if (!T(tkFloat)) return false;
               if (build_) {
                 auto literal = qrSqlNew<TqrSqlFloatLiteral>(parent);
                 literal->SetToken(Tok());
                 *out = std::move(literal);
               }
               return true;
             case 3: return BooleanLiteral(parent, out);
             case 4: return TokenLiteral(kDATE, parent, out);
             case 5: return TokenLiteral(kTIME, parent, out);
             case 6: return TokenLiteral(kTIMESTAMP, parent, out);
             case 7: return IntervalLiteral(parent, out);
             case 8: return BlobLiteral(parent, out);
             case 9: return TokenLiteral(kGUID, parent, out);
             case 10: {
               if (!T(kU) || !T(sAmp)) return false;
               qrOwned<TqrSqlUnicodeLiteral> literal;
               if (build_) literal = qrSqlNew<TqrSqlUnicodeLiteral>(parent);
               // Adjacent string tokens form one literal, and at least one is required. Each piece
               // is kept as its own token in source order, and a single UESCAPE after the last
               // piece applies to them all.
               if (!Many1([&] {
                     if (!T(tkString)) return false;
                     if (build_) literal->AddToken(Tok());
                     return true;
                   }))
                 return false;
               Opt([&] {
                 TqrSqlTokenRef escape;
                 if (!T(kUESCAPE) || !StringTok(&escape)) return false;
                 if (build_) literal->SetEscapeToken(escape);
                 return true;
               });
               if (build_) *out = std::move(literal);
               return true;
             }
             default:
               if (!T(kNULL)) return false;
               if (build_) out->reset(TqrSqlNullLiteral::Create(parent));
               return true;
           }
         }) >= 0;
}

// Adjacent strings are joined into one literal by collecting their tokens, so 'a' 'b' is one node
// with two tokens. An N in front of any piece makes the whole literal national.
bool TqrSQLParser::StringLiteral(TqrSqlNode* parent, qrOwned<TqrSqlLiteral>* out) {
  qrOwned<TqrSqlStringLiteral> literal;
  if (build_) literal = qrSqlNew<TqrSqlStringLiteral>(parent);
  bool national = false;
  if (!Many1([&] {
        if (Opt([&] { return T(kN); })) national = true;
        if (!T(tkString)) return false;
        if (build_) literal->AddToken(Tok());
        return true;
      }))
    return false;
  if (build_) {
    literal->SetNational(national);
    *out = std::move(literal);
  }
  return true;
}

bool TqrSQLParser::BooleanLiteral(TqrSqlNode* parent, qrOwned<TqrSqlLiteral>* out) {
  int k = Choice(3, [&](int i) { return T(i == 0 ? kTRUE : i == 1 ? kFALSE : kUNKNOWN); });
  if (k < 0) return false;
  if (build_) {
    auto literal = qrSqlNew<TqrSqlBooleanLiteral>(parent);
    literal->SetValue(k == 0 ? TqrSqlBooleanLiteral::True
                             : k == 1 ? TqrSqlBooleanLiteral::False : TqrSqlBooleanLiteral::Unknown);
    *out = std::move(literal);
  }
  return true;
}

// DATE, TIME, TIMESTAMP and GUID literals share the form of a keyword followed by a string. The
// string is only stored as a token; its content is not examined here. The default branch is the
// GUID case, so a further keyword passed in needs its own case.
bool TqrSQLParser::TokenLiteral(int keyword, TqrSqlNode* parent, qrOwned<TqrSqlLiteral>* out) {
  TqrSqlTokenRef text;
  if (!T(keyword) || !StringTok(&text)) return false;
  if (!build_) return true;
  switch (keyword) {
    case kDATE: {
      auto l = qrSqlNew<TqrSqlDateLiteral>(parent);
      l->SetToken(text);
      *out = std::move(l);
      break;
    }
    case kTIME: {
      auto l = qrSqlNew<TqrSqlTimeLiteral>(parent);
      l->SetToken(text);
      *out = std::move(l);
      break;
    }
    case kTIMESTAMP: {
      auto l = qrSqlNew<TqrSqlTimestampLiteral>(parent);
      l->SetToken(text);
      *out = std::move(l);
      break;
    }
    default: {
      auto l = qrSqlNew<TqrSqlGuidLiteral>(parent);
      l->SetToken(text);
      *out = std::move(l);
      break;
    }
  }
  return true;
}

// Codes run from 1 for YEAR to 6 for SECOND, leaving 0 free to mean that no field was given.
// EXTRACT stores the same codes as its DatePart.
bool TqrSQLParser::DatetimeField(int32_t* code) {
  static const int kFields[] = {kYEAR, kMONTH, kDAY, kHOUR, kMINUTE, kSECOND};
  int k = Choice(6, [&](int i) { return T(kFields[i]); });
  if (k < 0) return false;
  *code = k + 1;
  return true;
}

// The sign stands between INTERVAL and the string and belongs to the literal, so it is separate
// from the minus that SignedFactor puts on a factor.
bool TqrSQLParser::IntervalLiteral(TqrSqlNode* parent, qrOwned<TqrSqlLiteral>* out) {
  if (!T(kINTERVAL)) return false;
  bool negative = false;
  Opt([&] {
    int k = Choice(2, [&](int i) { return T(i == 0 ? sPlus : sMinus); });
    negative = k == 1;
    return k >= 0;
  });
  TqrSqlTokenRef text;
  int32_t start = 0, end = 0;
  if (!StringTok(&text) || !DatetimeField(&start)) return false;
  // Without TO the end field stays 0. "INTERVAL '1-2' YEAR TO MONTH" stores start 1 and end 2,
  // while "INTERVAL '3' DAY" stores start 3 and end 0.
  Opt([&] { return T(kTO) && DatetimeField(&end); });
  if (build_) {
    auto literal = qrSqlNew<TqrSqlIntervalLiteral>(parent);
    literal->Negative = negative;
    literal->SetToken(text);
    literal->StartField = uint8_t(start);
    literal->EndField = uint8_t(end);
    *out = std::move(literal);
  }
  return true;
}

bool TqrSQLParser::BlobLiteral(TqrSqlNode* parent, qrOwned<TqrSqlLiteral>* out) {
  qrOwned<TqrSqlBlobLiteral> literal;
  if (build_) literal = qrSqlNew<TqrSqlBlobLiteral>(parent);
  // A blob is written either as X followed by one or more strings, all added as tokens, or as a
  // single binary string token, which is stored separately as the bracket token.
  int k = Choice(2, [&](int i) {
    if (i == 1) {
      if (!T(tkBinaryString)) return false;
      if (build_) literal->SetBracketToken(Tok());
      return true;
    }
    if (!T(kX)) return false;
    return Many1([&] {
      if (!T(tkString)) return false;
      if (build_) literal->AddToken(Tok());
      return true;
    });
  });
  if (k < 0) return false;
  if (build_) *out = std::move(literal);
  return true;
}

// ---------------------------------------------------------------------------
// Functions with their own syntax and aggregates

bool TqrSQLParser::UsingOctets(uint8_t* octets) {
  // The clause is optional, so the result of Opt is ignored and the function returns true in every
  // case, which lets callers put it in their && chains. Without USING, *octets is not written and
  // keeps the caller's 0, the same value as USING CHARACTERS.
  Opt([&] {
    if (!T(kUSING)) return false;
    int k = Choice(2, [&](int i) { return T(i == 0 ? kCHARACTERS : kOCTETS); });
    if (build_) *octets = k == 1;
    return k >= 0;
  });
  return true;
}

bool TqrSQLParser::GrammarFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out) {
  return Choice(11, [&](int i) {
           switch (i) {
             case 0: return CaseFunction(parent, out);
             case 1: return CastFunction(parent, out);
             case 2: return CharLengthFunction(parent, out);
             case 3: return OctetLengthFunction(parent, out);
             case 4: return CoalesceFunction(parent, out);
             case 5: return ExtractFunction(parent, out);
             case 6: return NullIfFunction(parent, out);
             case 7: return PositionFunction(parent, out);
             case 8: return SubstringFunction(parent, out);
             case 9: return SystemRowFunction(parent, out);
             default: return TrimFunction(parent, out);
           }
         }) >= 0;
}

bool TqrSQLParser::CaseFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out) {
  qrOwned<TqrSqlSimpleExpression> a, b;
  if (!T(kCASE)) return false;
  qrOwned<TqrSqlsfCase> f;
  if (build_) f = qrSqlNew<TqrSqlsfCase>(parent);
  TqrSqlsfCase* cs = f.get();
  // The simple form needs an operand in front of the first WHEN, the searched form has none. The
  // operand and its clause list are attached only after the operand has matched, so a failure
  // there leaves the node clean for the searched form.
  int form = Choice(2, [&](int j) {
    if (j == 0) {
      if (!ValueExpression(cs, &a)) return false;
      TqrSqlSimpleWhenClauseList* list = nullptr;
      if (build_) {
        cs->SetOperand(a.release());
        list = cs->SetSimpleWhens(TqrSqlSimpleWhenClauseList::Create(cs));
      }
      return Many1([&] {
        TqrSqlSimpleWhenClause* w =
            build_ ? static_cast<TqrSqlSimpleWhenClause*>(list->Add(TqrSqlSimpleWhenClause::Create(list))) : nullptr;
        qrOwned<TqrSqlSimpleExpression> value, result;
        // In the simple form WHEN is followed by a value to compare with the operand; in the
        // searched form below it is followed by a full condition. THEN accepts a bare NULL in
        // both, which leaves result empty.
        if (!T(kWHEN) || !ValueExpression(w, &value) || !T(kTHEN) || !ValueOrNull(w, &result)) return false;
        if (build_) {
          w->SetValue(value.release());
          w->SetResult(result.release());
        }
        return true;
      });
    }
    TqrSqlWhenClauseList* list = build_ ? cs->SetWhens(TqrSqlWhenClauseList::Create(cs)) : nullptr;
    return Many1([&] {
      TqrSqlWhenClause* w =
          build_ ? static_cast<TqrSqlWhenClause*>(list->Add(TqrSqlWhenClause::Create(list))) : nullptr;
      qrOwned<TqrSqlCondExp> condition;
      qrOwned<TqrSqlSimpleExpression> result;
      if (!T(kWHEN) || !SearchCondition(w, &condition) || !T(kTHEN) || !ValueOrNull(w, &result)) return false;
      if (build_) {
        w->SetCondition(condition.release());
        w->SetResult(result.release());
      }
      return true;
    });
  });
  if (form < 0) return false;
  // A missing ELSE and "ELSE NULL" both leave b empty, so SetElseResult receives null either way.
  // This agrees with SQL, where a CASE without ELSE yields NULL if no branch applies.
  Opt([&] { return T(kELSE) && ValueOrNull(cs, &b); });
  if (!T(kEND)) return false;
  if (build_) {
    cs->SetElseResult(b.release());
    *out = std::move(f);
  }
  return true;
}

bool TqrSQLParser::CastFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out) {
  qrOwned<TqrSqlSimpleExpression> a;
  if (!T(kCAST)) return false;
  // The CAST token is saved at once, because the argument and the type that follow move Tok() on.
  TqrSqlTokenRef castToken = build_ ? Tok() : TqrSqlTokenRef{};
  qrOwned<TqrSqlsfCast> f;
  if (build_) f = qrSqlNew<TqrSqlsfCast>(parent);
  TqrSqlTypeAttrs type;
  // "CAST(NULL AS type)" is accepted through ValueOrNull and leaves a empty, so code that reads
  // the node has to expect a null argument.
  if (!T(sLParen) || !ValueOrNull(f.get(), &a) || !T(kAS) || !DataType(&type) || !T(sRParen)) return false;
  if (build_) {
    f->CastToken = castToken;
    f->SetArgument(a.release());
    f->TargetType = uint8_t(type.FieldType);
    f->Size = type.Size;
    f->Decimals = type.Decimals;
    f->LocaleId = type.Locale;
    // The locale and code page values are copied in any case, but their tokens are set only when
    // the type named a collation or a character set.
    if (type.Collation.Valid()) f->SetLocaleToken(type.Collation);
    f->CodePage = type.CodePage;
    if (type.CharacterSet.Valid()) f->SetCodePageToken(type.CharacterSet);
    f->SetCompareFlags(type.Options.CreateNode(f.get()));
    *out = std::move(f);
  }
  return true;
}

bool TqrSQLParser::CharLengthFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out) {
  qrOwned<TqrSqlSimpleExpression> a;
  int k = Choice(2, [&](int j) { return T(j == 0 ? kCHARACTER_LENGTH : kCHAR_LENGTH); });
  if (k < 0) return false;
  qrOwned<TqrSqlsfCharLen> f;
  if (build_) f = qrSqlNew<TqrSqlsfCharLen>(parent);
  uint8_t octets = 0;
  if (!T(sLParen) || !ValueExpression(f.get(), &a) || !UsingOctets(&octets) || !T(sRParen)) return false;
  if (build_) {
    f->SetSource(a.release());
    f->UsingOctets = octets;
    *out = std::move(f);
  }
  return true;
}

bool TqrSQLParser::OctetLengthFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out) {
  qrOwned<TqrSqlSimpleExpression> a;
  if (!T(kOCTET_LENGTH)) return false;
  qrOwned<TqrSqlsfOctetLen> f;
  if (build_) f = qrSqlNew<TqrSqlsfOctetLen>(parent);
  if (!T(sLParen) || !ValueExpression(f.get(), &a) || !T(sRParen)) return false;
  if (build_) {
    f->SetSource(a.release());
    *out = std::move(f);
  }
  return true;
}

bool TqrSQLParser::CoalesceFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out) {
  if (!T(kCOALESCE)) return false;
  qrOwned<TqrSqlsfCoalesce> f;
  if (build_) f = qrSqlNew<TqrSqlsfCoalesce>(parent);
  // The arguments are gathered in a local list and added to the node only after the closing
  // parenthesis has matched. At least one value expression is read and no minimum of two is
  // enforced here.
  std::vector<qrOwned<TqrSqlSimpleExpression>> list;
  if (!T(sLParen) || !ExpressionList(f.get(), &list) || !T(sRParen)) return false;
  if (build_) {
    for (auto& e : list) f->AddArgument(e.release());
    *out = std::move(f);
  }
  return true;
}

bool TqrSQLParser::ExtractFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out) {
  qrOwned<TqrSqlSimpleExpression> a;
  if (!T(kEXTRACT)) return false;
  qrOwned<TqrSqlsfExtract> f;
  if (build_) f = qrSqlNew<TqrSqlsfExtract>(parent);
  int32_t field = 0;
  if (!T(sLParen) || !DatetimeField(&field) || !T(kFROM) || !ValueExpression(f.get(), &a) || !T(sRParen)) return false;
  if (build_) {
    f->DatePart = uint8_t(field);
    f->SetSource(a.release());
    *out = std::move(f);
  }
  return true;
}

bool TqrSQLParser::NullIfFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out) {
  qrOwned<TqrSqlSimpleExpression> a, b;
  if (!T(kNULLIF)) return false;
  qrOwned<TqrSqlsfNullIf> f;
  if (build_) f = qrSqlNew<TqrSqlsfNullIf>(parent);
  if (!T(sLParen) || !ValueExpression(f.get(), &a) || !T(sComma) || !ValueExpression(f.get(), &b) || !T(sRParen))
    return false;
  if (build_) {
    f->SetFirst(a.release());
    f->SetSecond(b.release());
    *out = std::move(f);
  }
  return true;
}

bool TqrSQLParser::PositionFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out) {
  qrOwned<TqrSqlSimpleExpression> a, b;
  if (!T(kPOSITION)) return false;
  qrOwned<TqrSqlsfPosition> f;
  if (build_) f = qrSqlNew<TqrSqlsfPosition>(parent);
  uint8_t octets = 0;
  // The needle ends before IN because IN belongs to the predicate tails and is not consumed by a
  // value expression. "POSITION('b' IN s)" therefore gives the needle 'b' and the haystack s.
  if (!T(sLParen) || !ValueExpression(f.get(), &a) || !T(kIN) || !ValueExpression(f.get(), &b) ||
      !UsingOctets(&octets) || !T(sRParen))
    return false;
  if (build_) {
    f->SetNeedle(a.release());
    f->SetHaystack(b.release());
    f->UsingOctets = octets;
    *out = std::move(f);
  }
  return true;
}

bool TqrSQLParser::SubstringFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out) {
  qrOwned<TqrSqlSimpleExpression> a, b, c;
  if (!T(kSUBSTRING)) return false;
  qrOwned<TqrSqlsfSubString> f;
  if (build_) f = qrSqlNew<TqrSqlsfSubString>(parent);
  uint8_t octets = 0;
  if (!T(sLParen) || !ValueExpression(f.get(), &a) || !T(kFROM) || !ValueExpression(f.get(), &b)) return false;
  // Without FOR, c stays empty and SetLength receives null, which is how the tree shows that no
  // length was given.
  Opt([&] { return T(kFOR) && ValueExpression(f.get(), &c); });
  if (!UsingOctets(&octets) || !T(sRParen)) return false;
  if (build_) {
    f->SetSource(a.release());
    f->SetStart(b.release());
    f->SetLength(c.release());
    f->UsingOctets = octets;
    *out = std::move(f);
  }
  return true;
}

bool TqrSQLParser::SystemRowFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out) {
  if (!T(kSYSTEM_ROW)) return false;
  // SYSTEM_ROW is matched as a bare keyword, with no parentheses or arguments.
  if (build_) out->reset(TqrSqlsfSystemRow::Create(parent));
  return true;
}

bool TqrSQLParser::TrimFunction(TqrSqlNode* parent, qrOwned<TqrSqlSimpleFunc>* out) {
  qrOwned<TqrSqlSimpleExpression> a, b;
  if (!T(kTRIM) || !T(sLParen)) return false;
  qrOwned<TqrSqlsfTrim> f;
  if (build_) f = qrSqlNew<TqrSqlsfTrim>(parent);
  int side = 0;
  Opt([&] {
    int k = Choice(3, [&](int j) { return T(j == 0 ? kLEADING : j == 1 ? kTRAILING : kBOTH); });
    // LEADING is stored as 1 and TRAILING as 2. BOTH and a missing keyword both give 0.
    side = k == 0 ? 1 : k == 1 ? 2 : 0;
    return k >= 0;
  });
  Opt([&] { return ValueExpression(f.get(), &a); });
  // In "TRIM(LEADING 'x' FROM s)" the value before FROM supplies the characters to trim and the
  // value after it the source. "TRIM(FROM s)" leaves the first one empty.
  Opt([&] { return T(kFROM) && ValueExpression(f.get(), &b); });
  if (!T(sRParen)) return false;
  if (build_) {
    f->TrimMode = uint8_t(side);
    f->SetTrimChars(a.release());
    f->SetSource(b.release());
    *out = std::move(f);
  }
  return true;
}

bool TqrSQLParser::AggregateFunction(TqrSqlNode* parent, qrOwned<TqrSqlNode>* out) {
  // The index in this table is stored as the aggregate's Kind, from 0 for COUNT to 7 for LIST.
  // COUNT has to stay first, because the code below tests for it both as 0 and as
  // TqrSqlAggregate::Count.
  static const int kKinds[] = {kCOUNT, kMIN, kMAX, kSUM, kAVG, kMED, kSTD, kLIST};
  int kind = Choice(8, [&](int i) { return T(kKinds[i]); });
  if (kind < 0 || !T(sLParen)) return false;
  qrOwned<TqrSqlAggregate> aggregate;
  if (build_) {
    aggregate = qrSqlNew<TqrSqlAggregate>(parent);
    aggregate->Kind = uint8_t(kind);
  }
  TqrSqlAggregate* g = aggregate.get();
  auto operand = [&] {
    // The position is taken before ALL or DISTINCT is read, so a nesting error points at the start
    // of the argument, including that keyword.
    const int argumentToken = position_;
    Opt([&] {
      int k = Choice(2, [&](int i) { return T(i == 0 ? kALL : kDISTINCT); });
      // Only DISTINCT, index 1, sets the flag. ALL is the default written out and has the same
      // effect as no keyword.
      if (build_) g->Distinct = k == 1;
      return k >= 0;
    });
    qrOwned<TqrSqlSimpleExpression> e;
    if (!ValueExpression(g, &e)) return false;
    if (build_) {
      // The search for a nested aggregate needs the finished expression tree, so it runs only when
      // building. COUNT is exempt from it.
      if (kind != TqrSqlAggregate::Count && e->ContainsAggregate(true))
        RaiseAt(qrErrSqlSyntaxError, "Aggregate functions may not be nested", argumentToken);
      g->SetArgument(e.release());
    }
    return true;
  };
  // Only COUNT accepts a star, and then no argument is set on the node. The other kinds go
  // straight to operand, which requires a value expression.
  bool ok = kind == 0 ? Choice(2, [&](int i) { return i == 0 ? T(sStar) : operand(); }) >= 0 : operand();
  if (!ok || !T(sRParen)) return false;
  if (build_) *out = std::move(aggregate);
  return true;
}

}  // namespace qr
