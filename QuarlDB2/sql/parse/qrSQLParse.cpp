// The parser's entry points, the terminals both passes share, the batch
// with its directives, the procedural and transaction statements, and
// stored routines and triggers.
#include "sql/parse/qrSQLParse.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "sql/lex/qrSQLTok.h"
#include "sql/parse/sql_parse_internal.h"
#include "sql/sql_errors.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpFunctions.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrSqlDataManip.h"
#include "sql/tree/qrSqlTest.h"
#include "sql/tree/qrsqlDataDef.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/qrsqlViews.h"
#include "sql/tree/sql_literals.h"
#include "sql/tree/statement_blocks.h"
#include <limits>

namespace qr {

using namespace sqlk;

// Returns null when no compare options were written, so a caller can tell "nothing given" from a
// flags node whose switches are false.
TqrSqlCompareFlags* TqrSqlCompareOptions::CreateNode(TqrSqlNode* parent) const {
  if (!Present) return nullptr;
  TqrSqlCompareFlags* flags = TqrSqlCompareFlags::Create(parent);
  flags->IgnoreKanaType = IgnoreKanaType;
  flags->IgnoreNonSpace = IgnoreNonSpace;
  flags->IgnoreSymbols = IgnoreSymbols;
  flags->IgnoreWidth = IgnoreWidth;
  flags->UseStringSort = UseStringSort;
  return flags;
}

// Choice and Opt may try several rules from the same token, so the memo is on for this parser.
// DirectedStatement clears it at each top-level statement, where no earlier result can be needed
// any more.
TqrSQLParser::TqrSQLParser(const TTokenList* tokens) : TBaseParser(tokens) { SetMemoEnabled(true); }

TqrSQLParser::~TqrSQLParser() = default;

// First of two passes over the same grammar methods. With build_ false the terminals test the
// tokens and no tree node is created, because each creation in these methods sits behind build_.
// Any new side effect on the tree needs the same guard.
bool TqrSQLParser::Parse() {
  build_ = false;
  return RunParse([this] { return SqlBatch(); });
}

// Second pass, to be run after Parse has accepted the tokens. T no longer tests anything here and
// returns true for any token, so the branch taken at each Choice, Opt and Many has to come from
// the first pass and not from the terminals.
void TqrSQLParser::Build() {
  BeginBuild();
  build_ = true;
  // The block must exist before SqlBatch runs, as batch directives write to result_ directly and
  // top-level statements use it as their parent.
  result_.reset(TqrSqlBlock::Create(nullptr));
  // Text that parsed can still raise here, for example on a number out of range or an external
  // routine. The half-built tree is then dropped and build_ switched off before the exception goes
  // on, so TakeResult cannot hand out a partial batch.
  try {
    SqlBatch();
  } catch (...) {
    result_.reset();
    build_ = false;
    throw;
  }
  build_ = false;
}

std::string TqrSQLParser::GetKindName(int kind) const { return qrSqlTokenKindName(kind); }

// Moves the tree out to the caller, who owns it from then on; call it after Build.
qrOwned<TqrSqlBlock> TqrSQLParser::TakeResult() { return std::move(result_); }

// Picks the token to blame: where the nesting limit was hit, else the furthest token at which a
// rule failed, which is closer to the mistake than the place backtracking ended. The index is
// clamped to the list. For an empty list this gives -1 (0 is not below the count of 0, so 0 - 1),
// and callers must test for that.
int TqrSQLParser::SyntaxErrorToken() const {
  int at = NestingTooDeep() ? StackFullAt() : FurthestFailure();
  if (at < 0) at = 0;
  if (at >= tokens_->Count()) at = tokens_->Count() - 1;
  return at;
}

std::string TqrSQLParser::SyntaxErrorMessage() const {
  int at = SyntaxErrorToken();
  int line = at >= 0 ? tokens_->GetLine(at) : 1, column = at >= 0 ? tokens_->GetColumn(at) : 1;
  std::string what = NestingTooDeep() ? "nesting too deep" : GetExpectedText() + " expected";
  return "Syntax error at line " + std::to_string(line) + " pos " + std::to_string(column) + ": " + what;
}

// Raises with the same token that SyntaxErrorMessage uses, so the position in the text and the
// separate line and column agree. The error code tells a too deep nesting from an ordinary syntax
// error.
void TqrSQLParser::RaiseSyntaxError() const {
  int at = SyntaxErrorToken();
  int line = at >= 0 ? tokens_->GetLine(at) : 1, column = at >= 0 ? tokens_->GetColumn(at) : 1;
  qrSqlRaisePositioned(NestingTooDeep() ? qrErrSqlNestingTooDeep : qrErrSqlSyntaxError, SyntaxErrorMessage(), line,
                       column);
}

void TqrSQLParser::RaiseAt(int32_t code, std::string_view text, int token) const {
  qrSqlRaiseAtToken(code, text, tokens_, token);
}

// Uses the list the reference carries and not tokens_, so the position fits the list the token
// came from.
void TqrSQLParser::RaiseAt(int32_t code, std::string_view text, const TqrSqlTokenRef& token) const {
  qrSqlRaiseAtToken(code, text, token.List, token.Index);
}

// Runs the whole sequence: tokenize, test, build. The token list is handed back through the
// parameter because a TqrSqlTokenRef is a list pointer plus an index, so any reference kept from
// the parse needs the list to stay alive.
qrOwned<TqrSqlBlock> qrSqlParseText(const TqrSqlSource& text, std::unique_ptr<TTokenList>& tokens) {
  TqrSQLTokenizer tokenizer;
  // The position is the first character no token can start at, as the
  // tokenizer found it, not the end of the last token read.
  if (!tokenizer.Tokenize(text, false, tokens)) throw qrSqlInvalidTokenError(tokenizer.ErrorLine(), tokenizer.ErrorColumn());
  TqrSQLParser parser(tokens.get());
  // Build steps over tokens without checking them, so rejected text must leave here by exception.
  if (!parser.Parse()) parser.RaiseSyntaxError();
  // Opened after the test pass, which creates no nodes, so that it covers just the nodes Build
  // makes.
  TqrSqlNodeArenaScope arena;
  parser.Build();
  return parser.TakeResult();
}

// ---------------------------------------------------------------------------
// Terminals

bool TqrSQLParser::T(int kind) {
  // Building steps past the token without looking at it, since Parse accepted it at this place.
  // Both passes must therefore consume the same number of tokens on the same path; one extra or
  // missing call would shift each token reference after it.
  if (build_) {
    ++position_;
    return true;
  }
  return Expect(kind);
}

bool TqrSQLParser::NameWord(TqrSqlTokenRef* out) {
  if (build_) {
    ++position_;
    // position_ has already moved, so Tok() is the token just consumed. In the test pass out is
    // left untouched, which means a rule must not base a decision on it there.
    if (out) *out = Tok();
    return true;
  }
  // Kinds from tkFirstDirective to tkLastKind also pass as names, so those words can be used as
  // identifiers without quotes. Quoted names are refused here; Name is the wider rule that takes
  // them.
  return Expect(tkIdentifier) || ExpectRange(tkFirstDirective, tkLastKind);
}

bool TqrSQLParser::Name(TqrSqlTokenRef* out) {
  // The kinds differ only in what is tested, and building tests nothing, so one step over the
  // token serves both rules.
  if (build_) return NameWord(out);
  return Expect(tkIdentifier) || ExpectRange(tkFirstDirective, tkLastKind) || Expect(tkQuotedName) ||
         Expect(tkQuotedTempName);
}

// Reads one or two name parts. For "a.b" the qualifier is a and the name is b; for "b" alone the
// name is b and the qualifier is left as it was, so callers check qualifier.Valid() before storing
// it.
bool TqrSQLParser::QualifiedName(TqrSqlTokenRef* qualifier, TqrSqlTokenRef* name) {
  TqrSqlTokenRef first, second;
  if (!Name(&first)) return false;
  // The role of the first part is not known until a dot has been looked for, so it waits in a
  // local. A dot with no name after it fails the option as a whole and is not consumed by it.
  bool two = Opt([&] { return T(sDot) && Name(&second); });
  if (build_) {
    if (two) {
      if (qualifier) *qualifier = first;
      if (name) *name = second;
    } else if (name) {
      *name = first;
    }
  }
  return true;
}

// Hands out the raw token with its quotes. The text inside comes from qrSqlStringTokenValue or
// qrSqlWideStringTokenValue.
bool TqrSQLParser::StringTok(TqrSqlTokenRef* out) {
  if (!T(tkString)) return false;
  if (build_ && out) *out = Tok();
  return true;
}

void TqrSQLParser::RaiseNumberRange(int token) const {
  RaiseAt(qrErrOutOfRange,
          "Number out of range at line " + std::to_string(tokens_->GetLine(token)) + ", pos " +
              std::to_string(tokens_->GetColumn(token)),
          token);
}

// Converts the digits of a token without a sign; the caller says whether a minus belongs to it. An
// empty token and any character other than 0 to 9 raise the same range error as an overflow.
int64_t TqrSQLParser::TokenInt64(int token, bool negative) const {
  std::u16string_view digits = tokens_->View(token);
  // The negative range reaches one further than the positive one: the limit is
  // 9223372036854775807, or 9223372036854775808 when negative.
  const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t value = 0;
  if (digits.empty()) RaiseNumberRange(token);
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') RaiseNumberRange(token);
    unsigned d = unsigned(c - u'0');
    // Tests before multiplying, so value never wraps. With value 922337203685477580 and the
    // positive limit, a last digit 7 gives (limit - 7) / 10 = 922337203685477580 and passes; a
    // last digit 8 gives 922337203685477579 and raises.
    if (value > (limit - d) / 10) RaiseNumberRange(token);
    value = value * 10 + d;
  }
  // A value equal to the negative limit is 2 to the power 63, which does not fit int64_t as a
  // positive number and so cannot be cast and then negated. The minimum is returned directly.
  if (negative) return value == limit ? std::numeric_limits<int64_t>::min() : -int64_t(value);
  return int64_t(value);
}

// Accepts 0 to 2147483647. The value is checked while building, so 2147483648 passes Parse and is
// reported by Build as a range error at its own token and not as a syntax error.
bool TqrSQLParser::Integer32(int32_t* out) {
  if (!T(tkInteger)) return false;
  if (build_) {
    int64_t v = TokenInt64(PrevToken(), false);
    if (v > std::numeric_limits<int32_t>::max()) RaiseNumberRange(PrevToken());
    if (out) *out = int32_t(v);
  }
  return true;
}

// Writes on in the build pass only; during the test pass the caller's initial value stays.
bool TqrSQLParser::Sign(bool* on) {
  int k = Choice(2, [&](int i) { return T(i == 0 ? sPlus : sMinus); });
  if (k < 0) return false;
  if (build_) *on = k == 0;
  return true;
}

// Takes the source from firstToken through the last token consumed, so it must be called after the
// construct has been read to its end.
std::u16string TqrSQLParser::SourceFrom(int firstToken) const { return TextBetween(firstToken, PrevToken()); }

// ---------------------------------------------------------------------------
// Batches

bool TqrSQLParser::SqlBatch() {
  // Directives for the whole batch are taken first. Once a statement or semicolon has been read
  // they are no longer accepted.
  Many([&] { return BatchDirective(); });
  // Each statement is optional, so empty text and stray semicolons such as ";;" are accepted and
  // add nothing to the block.
  Opt([&] { return DirectedStatement(result_.get(), true); });
  Many([&] {
    if (!T(sSemi)) return false;
    Opt([&] { return DirectedStatement(result_.get(), true); });
    return true;
  });
  Opt([&] { return T(sSemi); });
  // Without this test a valid beginning followed by unreadable text would count as a parsed batch.
  return T(tkEof);
}

// These settings go to result_ and so hold for the batch, unlike the directives in
// DirectedStatement, which are set on a single statement. When a setting is written twice, both
// calls reach result_ in source order.
bool TqrSQLParser::BatchDirective() {
  return Choice(4, [&](int i) {
           bool on = false;
           switch (i) {
             case 0:
               if (!T(kDirL) || !Sign(&on)) return false;
               if (build_) result_->SetLogging(on);
               return true;
             case 1: {
               int32_t ms = 0;
               if (!T(kDirT) || !Integer32(&ms)) return false;
               // Integer32 is called for its range check; the batch stores the token itself and
               // not the number.
               if (build_) result_->SetTimeoutToken(Tok());
               return true;
             }
             case 2: {
               // Reads "::owner::option" and optionally "= 'text'". Without the last part, value
               // stays an unset reference and is still passed on.
               TqrSqlTokenRef owner, option, value;
               if (!T(kDirOPT) || !T(sColonColon) || !NameWord(&owner) || !T(sColonColon) || !NameWord(&option))
                 return false;
               Opt([&] { return T(sEq) && StringTok(&value); });
               if (build_) result_->AddSwitch(owner, option, value);
               return true;
             }
             default:
               if (!T(kDirV) || !Sign(&on)) return false;
               if (build_) result_->SetVerbose(on);
               return true;
           }
         }) >= 0;
}

// Reads one statement with the directives in front of it. topLevel must go together with result_
// as parent, because the spans are stored in result_ under the index of its last statement.
bool TqrSQLParser::DirectedStatement(TqrSqlStatementBlock* parent, bool topLevel) {
  // Nothing before a top-level statement is looked at again.
  if (topLevel && !build_) ClearMemo();
  // Taken before the directives, so that the span of the statement includes them.
  const int firstToken = position_;
  // These values apply when no directive is written. Directives may come in any order, and a later
  // one of the same kind overrides the earlier.
  bool b = false, i = true, s = true;
  Many([&] {
    return Choice(3, [&](int k) {
             bool on = false;
             if (!T(k == 0 ? kDirB : k == 1 ? kDirI : kDirS) || !Sign(&on)) return false;
             if (build_) (k == 0 ? b : k == 1 ? i : s) = on;
             return true;
           }) >= 0;
  });
  qrOwned<TqrSqlRootNode> node;
  if (!Statement(parent, &node)) return false;
  if (build_ && node) {
    node->SetBFlag(b);
    node->SetIFlag(i);
    node->SetSFlag(s);
    // A top-level statement keeps where its source is, so a caller can run
    // it on its own with positions that still refer to the whole text.
    if (topLevel && MergeInsert(result_.get(), node)) {
      // The new node was taken into the last statement, so the count has not grown and nothing is
      // added. Only the end of that statement's span moves: a span of tokens 0 to 9 followed by an
      // insert ending at token 20 becomes 0 to 20.
      const int32_t last = result_->StatementCount() - 1;
      result_->SetStatementSpan(last, {result_->StatementSpan(last).First, PrevToken()});
      return true;
    }
    // The block takes over the released node. The span is set after this, as the index comes from
    // the new count.
    parent->AddStatement(node.release());
    if (topLevel) result_->SetStatementSpan(result_->StatementCount() - 1, {firstToken, PrevToken()});
  }
  return true;
}

// Tries the statement kinds in the order of the cases, so a new kind has to be placed with the
// earlier ones in mind. For example, "SET PASSWORDS" first goes to SetStatement, which gives up
// for lack of an equals sign, and is then taken by case 24.
bool TqrSQLParser::Statement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  return Choice(26, [&](int i) -> bool {
           switch (i) {
             case 0: return InsertStatement(parent, out);
             case 1: return UpdateStatement(parent, out);
             case 2: return DeleteStatement(parent, out);
             case 3: return LogStatement(parent, out);
             case 4: return CreateStatement(parent, out);
             case 5: return DropStatement(parent, out);
             case 6: return AlterTableStatement(parent, out);
             case 7: return AssertStatement(parent, out);
             case 8: {
               // Rules that fill an owner of a more specific node type go through a local, whose
               // content is then moved to the general owner in out.
               qrOwned<TqrSqlTableExp> query;
               if (!QueryExpression(parent, &query, nullptr)) return false;
               if (build_) *out = std::move(query);
               return true;
             }
             case 9: return ReturnStatement(parent, out);
             case 10: return DeclareStatement(parent, out);
             case 11: return SetStatement(parent, out);
             case 12:
               if (!T(kLEAVE)) return false;
               if (build_) out->reset(TqrSqlBreakStatement::Create(parent));
               return true;
             case 13:
               if (!T(kITERATE)) return false;
               if (build_) out->reset(TqrSqlContinueStatement::Create(parent));
               return true;
             case 14: return IfStatement(parent, out);
             case 15: return WhileStatement(parent, out);
             case 16: return RepeatStatement(parent, out);
             case 17: return ProcedureCall(parent, out);
             case 18: {
               qrOwned<TqrSqlExecStatement> call;
               if (!RoutineInvocation(parent, &call)) return false;
               if (build_) *out = std::move(call);
               return true;
             }
             case 19: {
               if (!T(kSTART) || !T(kTRANSACTION)) return false;
               // True only for SNAPSHOT. SERIALIZABLE and a plain START TRANSACTION both leave it
               // false.
               bool snapshot = false;
               Opt([&] {
                 int k = Choice(2, [&](int j) { return T(j == 0 ? kSERIALIZABLE : kSNAPSHOT); });
                 snapshot = k == 1;
                 return k >= 0;
               });
               if (build_) {
                 auto node = qrSqlNew<TqrSqlBeginTransaction>(parent);
                 node->Snapshot = snapshot;
                 *out = std::move(node);
               }
               return true;
             }
             case 20:
             case 21:
               if (!T(i == 20 ? kCOMMIT : kROLLBACK)) return false;
               Opt([&] { return T(kWORK); });
               if (build_) {
                 if (i == 20)
                   out->reset(TqrSqlCommitTransaction::Create(parent));
                 else
                   out->reset(TqrSqlRollbackTransaction::Create(parent));
               }
               return true;
             case 22: return TryStatement(parent, out);
             case 23: return SignalStatement(parent, out);
             case 24: return SetPasswordsStatement(parent, out);
             default: {
               qrOwned<TqrSqlStatementBlock> block;
               if (!CompoundStatement(parent, &block)) return false;
               if (build_) *out = std::move(block);
               return true;
             }
           }
         }) >= 0;
}

// Reads one or more statements, each of which must end in a semicolon, the last one included. An
// empty list is refused, so a BEGIN directly followed by END does not parse.
bool TqrSQLParser::StatementList(TqrSqlNode* parent, qrOwned<TqrSqlStatementBlock>* out) {
  qrOwned<TqrSqlStatementBlock> block;
  // The block is made before its statements so that they can have it as parent. In the test pass
  // it stays null and block.get() passes null down.
  if (build_) block = qrSqlNew<TqrSqlStatementBlock>(parent);
  auto one = [&] {
    qrOwned<TqrSqlRootNode> node;
    if (!Statement(block.get(), &node)) return false;
    if (build_) block->AddStatement(node.release());
    return true;
  };
  if (!one()) return false;
  // For "a; b; END" this loop takes "; b", then tries "; END", fails and gives the semicolon back.
  // The line after it needs that semicolon.
  Many([&] { return T(sSemi) && one(); });
  if (!T(sSemi)) return false;
  if (build_) *out = std::move(block);
  return true;
}

bool TqrSQLParser::CompoundStatement(TqrSqlNode* parent, qrOwned<TqrSqlStatementBlock>* out) {
  if (!T(kBEGIN)) return false;
  bool atomic = false;
  // Only BEGIN ATOMIC sets the flag; BEGIN NOT ATOMIC and a plain BEGIN both give false. A NOT
  // without ATOMIC fails the option, so the NOT is left for the statement list, which has to make
  // sense of it.
  Opt([&] {
    bool negated = Opt([&] { return T(kNOT); });
    if (!T(kATOMIC)) return false;
    atomic = !negated;
    return true;
  });
  if (!StatementList(parent, out) || !T(kEND)) return false;
  // StatementList has filled out in the build pass, so it can be dereferenced here.
  if (build_) (*out)->SetAtomic(atomic);
  return true;
}

// Gives callers a block in both cases, by wrapping a single statement in one. The BEGIN form has
// to be tried first: Statement accepts it too, and the wrapper would then hold a block inside a
// block.
bool TqrSQLParser::RoutineBody(TqrSqlNode* parent, qrOwned<TqrSqlStatementBlock>* out) {
  return Choice(2, [&](int i) {
           if (i == 0) return CompoundStatement(parent, out);
           qrOwned<TqrSqlStatementBlock> block;
           if (build_) block = qrSqlNew<TqrSqlStatementBlock>(parent);
           qrOwned<TqrSqlRootNode> node;
           if (!Statement(block.get(), &node)) return false;
           if (build_) {
             block->AddStatement(node.release());
             *out = std::move(block);
           }
           return true;
         }) >= 0;
}

// Collects the values in owners and not in the node, so the caller decides when to hand them over.
// Callers do so after the closing parenthesis, in source order.
bool TqrSQLParser::ArgumentList(TqrSqlNode* parent, std::vector<qrOwned<TqrSqlSimpleExpression>>* out) {
  return CommaList(
      [&] {
        qrOwned<TqrSqlSimpleExpression> e;
        if (!ValueExpression(parent, &e)) return false;
        if (build_) out->push_back(std::move(e));
        return true;
      },
      true);
}

// ---------------------------------------------------------------------------
// Procedural and transaction statements

bool TqrSQLParser::LogStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  // LOG is the short form of LOGMESSAGE: an unquoted word, so a routine
  // called LOG is still reached with CALL.
  const bool shortForm = !build_ && position_ < tokens_->Count() && tokens_->GetKind(position_) == tkIdentifier &&
                         qrSameText(qrWideToUtf8(tokens_->GetText(position_, position_)), "LOG");
  // While building shortForm is false, and T steps over the word whatever its kind is. Both passes
  // thus consume exactly one token for LOG as well as for LOGMESSAGE. If no parenthesis follows,
  // the rule fails and Statement goes on to its later cases.
  if (shortForm) {
    ++position_;
  } else if (!T(kLOGMESSAGE)) {
    return false;
  }
  qrOwned<TqrSqlLogStatement> node;
  if (build_) node = qrSqlNew<TqrSqlLogStatement>(parent);
  std::vector<qrOwned<TqrSqlSimpleExpression>> args;
  if (!T(sLParen) || !ArgumentList(node.get(), &args) || !T(sRParen)) return false;
  if (build_) {
    for (auto& a : args) node->AddArgument(a.release());
    *out = std::move(node);
  }
  return true;
}

bool TqrSQLParser::AssertStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  TqrSqlTokenRef first, second;
  if (!T(kASSERT) || !T(kTABLE) || !Name(&first) || !T(sEq) || !T(kTABLE) || !Name(&second)) return false;
  // Both words are needed; IGNORE alone does not count as the option.
  bool ignoreOrder = Opt([&] { return T(kIGNORE) && T(kORDER); });
  if (build_) {
    auto node = qrSqlNew<TqrSqlAssertion>(parent);
    node->FirstTable.SetToken(first);
    node->SecondTable.SetToken(second);
    node->IgnoreOrder = ignoreOrder;
    *out = std::move(node);
  }
  return true;
}

// RETURN may stand alone, and then neither Value nor Query is set. Otherwise a value is tried
// first, so the query branch sees only what SearchCondition did not accept.
bool TqrSQLParser::ReturnStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  if (!T(kRETURN)) return false;
  qrOwned<TqrSqlRETURN> node;
  if (build_) node = qrSqlNew<TqrSqlRETURN>(parent);
  Opt([&] {
    return Choice(2, [&](int i) {
             if (i == 0) {
               qrOwned<TqrSqlCondExp> value;
               if (!SearchCondition(node.get(), &value)) return false;
               // release() gives up ownership, so the field of the node has to take the pointer
               // over in the same statement. The other rules hand over their parts in the same
               // way.
               if (build_) qrSqlAdopt(node->Value, value.release(), node.get());
               return true;
             }
             qrOwned<TqrSqlTableExp> query;
             if (!ReturnQuery(node.get(), &query)) return false;
             if (build_) qrSqlAdopt(node->Query, qrSqlSelectAllFrom(node.get(), std::move(query)).release(), node.get());
             return true;
           }) >= 0;
  });
  if (build_) *out = std::move(node);
  return true;
}

// Peels off parentheses by calling itself, so "((query))" yields the same tree as "query". Each
// level must find its own closing parenthesis.
bool TqrSQLParser::ReturnQuery(TqrSqlNode* parent, qrOwned<TqrSqlTableExp>* out) {
  return Choice(2, [&](int i) {
           if (i == 0) return T(sLParen) && ReturnQuery(parent, out) && T(sRParen);
           return QueryExpression(parent, out, nullptr);
         }) >= 0;
}

// Several names share one type and one default, as in "DECLARE a, b" followed by a type. The names
// are read before the type and have to be kept until it is known.
bool TqrSQLParser::DeclareStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  if (!T(kDECLARE)) return false;
  std::vector<TqrSqlTokenRef> names;
  auto one = [&] {
    TqrSqlTokenRef n;
    // NameWord and not Name, so a quoted name is not accepted for a variable.
    if (!NameWord(&n)) return false;
    if (build_) names.push_back(n);
    return true;
  };
  TqrSqlTypeAttrs type;
  if (!CommaList(one) || !DataType(&type)) return false;
  qrOwned<TqrSqlDECLAREStatement> node;
  if (build_) node = qrSqlNew<TqrSqlDECLAREStatement>(parent);
  TqrSqlDefaultValue def;
  bool hasDefault = Opt([&] { return T(kDEFAULT) && DefaultValue(node.get(), &def); });
  if (build_) {
    TqrSqlParmDef definition;
    qrSqlApplyType(definition, type);
    // Zero stands for no DEFAULT clause; otherwise the kind is mapped from the default that was
    // read.
    definition.DefaultKind = hasDefault ? qrSqlParmDefaultKind(def.Kind) : 0;
    std::vector<std::string> texts;
    for (const TqrSqlTokenRef& n : names) texts.push_back(n.UnquotedAnsiText());
    node->AddVariables(texts, definition, def.Literal.release());
    *out = std::move(node);
  }
  return true;
}

// Sets a plain name, or the second part of a dotted one. In the dotted form the first name becomes
// the qualifier and ColumnTarget is set, so later code can tell the two apart.
bool TqrSQLParser::SetStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  TqrSqlTokenRef first, second;
  if (!T(kSET) || !Name(&first)) return false;
  bool two = Opt([&] { return T(sDot) && Name(&second); });
  if (!T(sEq)) return false;
  qrOwned<TqrSqlSETStatement> node;
  if (build_) {
    node = qrSqlNew<TqrSqlSETStatement>(parent);
    if (two) {
      node->ColumnTarget = true;
      node->Qualifier.SetToken(first);
      node->TargetName.SetToken(second);
    } else {
      node->TargetName.SetToken(first);
    }
  }
  // The index of the branch becomes Kind: 0 for NULL, 1 for DEFAULT, 2 for an expression. Value is
  // filled for 2 only. Reordering the branches would change the meaning of Kind.
  int k = Choice(3, [&](int i) {
    if (i == 0) return T(kNULL);
    if (i == 1) return T(kDEFAULT);
    qrOwned<TqrSqlCondExp> value;
    if (!SearchCondition(node.get(), &value)) return false;
    if (build_) qrSqlAdopt(node->Value, value.release(), node.get());
    return true;
  });
  if (k < 0) return false;
  if (build_) {
    node->Kind = k;
    *out = std::move(node);
  }
  return true;
}

// Each branch is a StatementList, so the last statement before ELSEIF, ELSE or END needs its
// semicolon too. The node exists before its parts are read because they take it as parent.
bool TqrSQLParser::IfStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  if (!T(kIF)) return false;
  qrOwned<TqrSqlIfStatement> node;
  if (build_) node = qrSqlNew<TqrSqlIfStatement>(parent);
  TqrSqlIfStatement* n = node.get();
  qrOwned<TqrSqlCondExp> condition;
  qrOwned<TqrSqlStatementBlock> block;
  if (!SearchCondition(n, &condition) || !T(kTHEN) || !StatementList(n, &block)) return false;
  if (build_) {
    qrSqlAdopt(n->Condition, condition.release(), n);
    qrSqlAdopt(n->ThenBlock, block.release(), n);
  }
  // Any number of ELSEIF branches, added in source order. Condition and block are passed together,
  // so that the pairs cannot get out of step.
  Many([&] {
    qrOwned<TqrSqlCondExp> c;
    qrOwned<TqrSqlStatementBlock> b;
    if (!T(kELSEIF) || !SearchCondition(n, &c) || !T(kTHEN) || !StatementList(n, &b)) return false;
    if (build_) n->AddElseIf(c.release(), b.release());
    return true;
  });
  Opt([&] {
    qrOwned<TqrSqlStatementBlock> b;
    if (!T(kELSE) || !StatementList(n, &b)) return false;
    if (build_) qrSqlAdopt(n->ElseBlock, b.release(), n);
    return true;
  });
  if (!T(kEND) || !T(kIF)) return false;
  if (build_) *out = std::move(node);
  return true;
}

bool TqrSQLParser::WhileStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  if (!T(kWHILE)) return false;
  qrOwned<TqrSqlWHILE> node;
  if (build_) node = qrSqlNew<TqrSqlWHILE>(parent);
  qrOwned<TqrSqlCondExp> condition;
  qrOwned<TqrSqlStatementBlock> body;
  // Condition and body stay in local owners until END WHILE has been read, then go into the node.
  if (!SearchCondition(node.get(), &condition) || !T(kDO) || !StatementList(node.get(), &body) || !T(kEND) ||
      !T(kWHILE))
    return false;
  if (build_) {
    qrSqlAdopt(node->Condition, condition.release(), node.get());
    qrSqlAdopt(node->Body, body.release(), node.get());
    *out = std::move(node);
  }
  return true;
}

bool TqrSQLParser::RepeatStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  if (!T(kREPEAT)) return false;
  qrOwned<TqrSqlREPEAT> node;
  if (build_) node = qrSqlNew<TqrSqlREPEAT>(parent);
  qrOwned<TqrSqlCondExp> condition;
  qrOwned<TqrSqlStatementBlock> body;
  // Mirrors WHILE with the condition after the body: UNTIL follows the semicolon that ends the
  // last statement.
  if (!StatementList(node.get(), &body) || !T(kUNTIL) || !SearchCondition(node.get(), &condition) || !T(kEND) ||
      !T(kREPEAT))
    return false;
  if (build_) {
    qrSqlAdopt(node->Condition, condition.release(), node.get());
    qrSqlAdopt(node->Body, body.release(), node.get());
    *out = std::move(node);
  }
  return true;
}

bool TqrSQLParser::ProcedureCall(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  TqrSqlTokenRef qualifier, name;
  if (!T(kCALL) || !QualifiedName(&qualifier, &name)) return false;
  qrOwned<TqrSqlExecStatement> node;
  if (build_) node = qrSqlNew<TqrSqlExecStatement>(parent);
  std::vector<qrOwned<TqrSqlSimpleExpression>> args;
  if (!T(sLParen) || !ArgumentList(node.get(), &args) || !T(sRParen)) return false;
  if (build_) {
    // DatabaseName stays unset for an unqualified call.
    if (qualifier.Valid()) node->DatabaseName.SetToken(qualifier);
    node->RoutineName.SetToken(name);
    for (auto& a : args) node->AddArgument(a.release());
    *out = std::move(node);
  }
  return true;
}

// A call written without CALL, as name(arguments). It takes a single name with no qualifier, and
// FunctionCall records this form, since ProcedureCall builds the same node type.
bool TqrSQLParser::RoutineInvocation(TqrSqlNode* parent, qrOwned<TqrSqlExecStatement>* out) {
  TqrSqlTokenRef name;
  if (!Name(&name)) return false;
  qrOwned<TqrSqlExecStatement> node;
  if (build_) node = qrSqlNew<TqrSqlExecStatement>(parent);
  std::vector<qrOwned<TqrSqlSimpleExpression>> args;
  if (!T(sLParen) || !ArgumentList(node.get(), &args) || !T(sRParen)) return false;
  if (build_) {
    node->RoutineName.SetToken(name);
    node->FunctionCall = true;
    for (auto& a : args) node->AddArgument(a.release());
    *out = std::move(node);
  }
  return true;
}

// Reads the body, then at least one CATCH with a condition, then END. A TRY without any CATCH does
// not parse.
bool TqrSQLParser::TryStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  if (!T(kTRY)) return false;
  qrOwned<TqrSqlTRY> node;
  if (build_) node = qrSqlNew<TqrSqlTRY>(parent);
  TqrSqlTRY* n = node.get();
  qrOwned<TqrSqlStatementBlock> body;
  if (!StatementList(n, &body)) return false;
  if (build_) qrSqlAdopt(n->Block, body.release(), n);
  bool any = Many1([&] {
    qrOwned<TqrSqlCondExp> condition;
    if (!T(kCATCH) || !SearchCondition(n, &condition)) return false;
    qrOwned<TqrSqlStatementBlock> handler;
    // The statements of a handler may be missing, as in a CATCH directly followed by the next
    // CATCH or END. The handler's Block is then left unset, so users of the node must expect that.
    Opt([&] { return StatementList(n, &handler); });
    if (build_) {
      auto block = qrSqlNew<TqrSqlCatchBlock>(n);
      qrSqlAdopt(block->Condition, condition.release(), block.get());
      if (handler) qrSqlAdopt(block->Block, handler.release(), block.get());
      n->AddCatchBlock(block.release());
    }
    return true;
  });
  if (!any || !T(kEND)) return false;
  if (build_) *out = std::move(node);
  return true;
}

bool TqrSQLParser::SignalStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  if (!T(kSIGNAL)) return false;
  qrOwned<TqrSqlTHROW> node;
  if (build_) node = qrSqlNew<TqrSqlTHROW>(parent);
  qrOwned<TqrSqlSimpleExpression> e;
  if (!ValueExpression(node.get(), &e)) return false;
  if (build_) {
    qrSqlAdopt(node->Expression, e.release(), node.get());
    *out = std::move(node);
  }
  return true;
}

bool TqrSQLParser::SetPasswordsStatement(TqrSqlNode* parent, qrOwned<TqrSqlRootNode>* out) {
  if (!T(kSET) || !T(kPASSWORDS)) return false;
  int32_t mode = 0;
  std::vector<TqrSqlTokenRef> passwords;
  Opt([&] {
    // The mode depends on what is written: 0 for SET PASSWORDS alone, 1 for ADD, 2 for REMOVE, 3
    // for a list with neither word.
    int32_t m = 3;
    Opt([&] {
      int k = Choice(2, [&](int i) { return T(i == 0 ? kADD : kREMOVE); });
      if (k >= 0) m = k + 1;
      return k >= 0;
    });
    if (!CommaList([&] {
          TqrSqlTokenRef s;
          if (!StringTok(&s)) return false;
          if (build_) passwords.push_back(s);
          return true;
        }))
      return false;
    // Copied out after the list has been read, so an ADD or REMOVE without passwords does not
    // change the mode of the statement.
    mode = m;
    return true;
  });
  if (build_) {
    auto node = qrSqlNew<TqrSqlSetPasswords>(parent);
    node->SetMode(mode);
    // The node receives the text inside the quotes, with doubled quotes reduced to one.
    for (const TqrSqlTokenRef& p : passwords) node->AddPassword(qrSqlStringTokenValue(p));
    *out = std::move(node);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Stored routines and triggers

namespace {
void ApplyCharacteristics(int32_t nullCall, int32_t dataAccess, TqrSqlCREATEFUNC& f, bool deterministic) {
  f.NullCall = nullCall;
  f.DataAccess = dataAccess;
  f.Deterministic = deterministic;
}
}  // namespace

// Reads the clauses in any order and number; the last of a kind wins. It returns true even when
// there are none, so callers ignore the result. The outputs are written only while building and
// only for clauses present, which is why callers must set defaults first.
bool TqrSQLParser::RoutineCharacteristics(int32_t* nullCall, int32_t* dataAccess, int32_t* language,
                                          bool* deterministic) {
  Many([&] {
    return Choice(4, [&](int i) {
             switch (i) {
               case 0: {
                 if (!T(kLANGUAGE)) return false;
                 int k = Choice(2, [&](int j) { return T(j == 0 ? kSQL : kCLR); });
                 if (k < 0) return false;
                 if (build_) *language = k;
                 return true;
               }
               case 1: {
                 bool negated = Opt([&] { return T(kNOT); });
                 if (!T(kDETERMINISTIC)) return false;
                 if (build_) *deterministic = !negated;
                 return true;
               }
               case 2: {
                 // The index is stored as the data access code: 0 for NO SQL, 1 for CONTAINS SQL,
                 // 2 for READS SQL DATA, 3 for MODIFIES SQL DATA.
                 int k = Choice(4, [&](int j) {
                   switch (j) {
                     case 0: return T(kNO) && T(kSQL);
                     case 1: return T(kCONTAINS) && T(kSQL);
                     case 2: return T(kREADS) && T(kSQL) && T(kDATA);
                     default: return T(kMODIFIES) && T(kSQL) && T(kDATA);
                   }
                 });
                 if (k < 0) return false;
                 if (build_) *dataAccess = k;
                 return true;
               }
               default: {
                 int k = Choice(2, [&](int j) {
                   if (j == 0) return T(kRETURNS) && T(kNULL) && T(kON) && T(kNULL) && T(kINPUT);
                   return T(kCALLED) && T(kON) && T(kNULL) && T(kINPUT);
                 });
                 if (k < 0) return false;
                 // Shifted by one so that 0 can mean the clause was not written: 1 is RETURNS NULL
                 // ON NULL INPUT, 2 is CALLED ON NULL INPUT.
                 if (build_) *nullCall = k + 1;
                 return true;
               }
             }
           }) >= 0;
  });
  return true;
}

// Takes nothing, or NAME with one to three parts joined by dots. The parts are not kept, as both
// callers refuse external routines while building.
bool TqrSQLParser::ExternalName() {
  Opt([&] {
    if (!T(kNAME) || !Name()) return false;
    Opt([&] {
      if (!T(sDot) || !Name()) return false;
      Opt([&] { return T(sDot) && Name(); });
      return true;
    });
    return true;
  });
  return true;
}

// Reads the text after CREATE. A function ends up with one of three forms of content: a block in
// Body, a query in TableSource or an expression in BodyExpression. createToken is where the stored
// source text starts.
bool TqrSQLParser::CreateFunction(TqrSqlNode* parent, int createToken, qrOwned<TqrSqlRootNode>* out) {
  TqrSqlTokenRef qualifier, name;
  if (!T(kFUNCTION) || !QualifiedName(&qualifier, &name) || !T(sLParen)) return false;
  qrOwned<TqrSqlCREATEFUNC> node;
  if (build_) node = qrSqlNew<TqrSqlCREATEFUNC>(parent);
  TqrSqlCREATEFUNC* f = node.get();
  auto parameter = [&] {
    TqrSqlTokenRef pname;
    TqrSqlTypeAttrs type;
    if (!Name(&pname)) return false;
    Opt([&] { return T(kAS); });
    if (!DataType(&type)) return false;
    if (build_) {
      qrOwned<TqrSqlParmDef> p(create<TqrSqlParmDef>());
      p->Name = pname.UnquotedAnsiText();
      qrSqlApplyType(*p, type);
      f->AddParam(std::move(p));
    }
    return true;
  };
  if (!CommaList(parameter, true) || !T(sRParen) || !T(kRETURNS)) return false;
  TqrSqlTypeAttrs result;
  // 0 means a scalar type, held in result; 1 means TABLE. Both the reading of a RETURN body and
  // the result type below depend on this.
  int returns = Choice(2, [&](int i) { return i == 0 ? DataType(&result) : T(kTABLE); });
  if (returns < 0) return false;
  // Values for clauses left out: no null-call clause, CONTAINS SQL, language SQL and not
  // deterministic.
  int32_t nullCall = 0, dataAccess = 1, language = 0;
  bool deterministic = false;
  RoutineCharacteristics(&nullCall, &dataAccess, &language, &deterministic);
  TqrSqlTokenRef description;
  Opt([&] { return T(kDESCRIPTION) && StringTok(&description); });
  Opt([&] { return T(kAS); });
  // Kept so that the error for an external routine points at the body and not at the end of the
  // statement.
  const int bodyToken = position_;
  int body = Choice(3, [&](int i) {
    if (i == 0) {
      qrOwned<TqrSqlStatementBlock> block;
      if (!CompoundStatement(f, &block)) return false;
      if (build_) qrSqlAdopt(f->Body, block.release(), f);
      return true;
    }
    if (i == 2) return T(kEXTERNAL) && ExternalName();
    if (!T(kRETURN)) return false;
    // A query is tried before an expression. The extra look at the next token is limited to the
    // test pass; while building the branch is already settled and the check must not interfere.
    return Choice(2, [&](int j) {
             if (j == 0) {
               // A function of a scalar type reads a parenthesised query
               // as a scalar sub-query, a value; only a bare query is a table.
               if (!build_ && returns == 0 && position_ < tokens_->Count() && tokens_->GetKind(position_) == sLParen)
                 return false;
               qrOwned<TqrSqlSELECT> select;
               if (!FunctionReturnQuery(f, &select)) return false;
               if (build_) qrSqlAdopt(f->TableSource, select.release(), f);
               return true;
             }
             qrOwned<TqrSqlCondExp> condition;
             if (!SearchCondition(f, &condition)) return false;
             if (build_) qrSqlAdopt(f->BodyExpression, condition.release(), f);
             return true;
           }) >= 0;
  });
  if (body < 0) return false;
  if (build_) {
    // The grammar accepts EXTERNAL so that the user is told the feature is not supported, where a
    // syntax error would be misleading. Raising here ends Build by its catch path.
    if (body == 2) RaiseAt(qrErrNotSupported, "External routines are not supported", bodyToken);
    if (qualifier.Valid()) f->DatabaseName.SetToken(qualifier);
    f->Name.SetToken(name);
    if (returns == 0) {
      f->ResultType = result.FieldType;
      f->ResultSize = result.Size;
      f->ResultDecimals = result.Decimals;
    } else {
      f->ResultType = kSqlResultTypeTable;
    }
    ApplyCharacteristics(nullCall, dataAccess, *f, deterministic);
    if (description.Valid()) f->Description = qrSqlWideStringTokenValue(description);
    // Has to come after the whole body has been consumed, since the text ends at the previous
    // token.
    f->SourceText = SourceFrom(createToken);
    *out = std::move(node);
  }
  return true;
}

// Strips parentheses as ReturnQuery does, but ends in QuerySpecification, whose result is the
// single TqrSqlSELECT that TableSource takes.
bool TqrSQLParser::FunctionReturnQuery(TqrSqlNode* parent, qrOwned<TqrSqlSELECT>* out) {
  return Choice(2, [&](int i) {
           if (i == 0) return T(sLParen) && FunctionReturnQuery(parent, out) && T(sRParen);
           return QuerySpecification(parent, out);
         }) >= 0;
}

// Follows CreateFunction, with a mode for each parameter, no RETURNS and no deterministic flag on
// the node. The body may be any single statement as well as a BEGIN block.
bool TqrSQLParser::CreateProcedure(TqrSqlNode* parent, int createToken, qrOwned<TqrSqlRootNode>* out) {
  TqrSqlTokenRef qualifier, name;
  if (!T(kPROCEDURE) || !QualifiedName(&qualifier, &name) || !T(sLParen)) return false;
  qrOwned<TqrSqlCREATEPROC> node;
  if (build_) node = qrSqlNew<TqrSqlCREATEPROC>(parent);
  TqrSqlCREATEPROC* p = node.get();
  auto parameter = [&] {
    int32_t mode = 0;
    Opt([&] {
      // The index is the parameter mode: 0 for IN, 1 for OUT, 2 for INOUT.
      int k = Choice(3, [&](int i) { return T(i == 0 ? kIN : i == 1 ? kOUT : kINOUT); });
      mode = k;
      return k >= 0;
    });
    TqrSqlTokenRef pname;
    TqrSqlTypeAttrs type;
    if (!Name(&pname) || !DataType(&type)) return false;
    if (build_) {
      qrOwned<TqrSqlParmDef> def(create<TqrSqlParmDef>());
      def->Name = pname.UnquotedAnsiText();
      def->Mode = uint8_t(mode);
      qrSqlApplyType(*def, type);
      p->AddParam(std::move(def));
    }
    return true;
  };
  if (!CommaList(parameter, true) || !T(sRParen)) return false;
  int32_t nullCall = 0, dataAccess = 1, language = 0;
  bool deterministic = false;
  RoutineCharacteristics(&nullCall, &dataAccess, &language, &deterministic);
  TqrSqlTokenRef description;
  Opt([&] { return T(kDESCRIPTION) && StringTok(&description); });
  Opt([&] { return T(kAS); });
  const int bodyToken = position_;
  // The external form is branch 1 here but branch 2 in CreateFunction, so the tests on body below
  // differ between the two methods.
  int body = Choice(2, [&](int i) {
    if (i == 1) return T(kEXTERNAL) && ExternalName();
    qrOwned<TqrSqlStatementBlock> block;
    if (!RoutineBody(p, &block)) return false;
    if (build_) qrSqlAdopt(p->Body, block.release(), p);
    return true;
  });
  if (body < 0) return false;
  if (build_) {
    if (body == 1) RaiseAt(qrErrNotSupported, "External routines are not supported", bodyToken);
    if (qualifier.Valid()) p->DatabaseName.SetToken(qualifier);
    p->Name.SetToken(name);
    p->NullCall = nullCall;
    p->DataAccess = dataAccess;
    if (description.Valid()) p->Description = qrSqlWideStringTokenValue(description);
    p->SourceText = SourceFrom(createToken);
    *out = std::move(node);
  }
  return true;
}

// Reads the clauses in a fixed order: timing, events, table, aliases, description, WHEN, body.
// Optional parts are collected in locals and set on the node at the end only if present.
bool TqrSQLParser::CreateTrigger(TqrSqlNode* parent, int createToken, qrOwned<TqrSqlRootNode>* out) {
  TqrSqlTokenRef qualifier, name, table;
  if (!T(kTRIGGER) || !QualifiedName(&qualifier, &name)) return false;
  int timing = Choice(2, [&](int i) { return T(i == 0 ? kBEFORE : kAFTER); });
  if (timing < 0) return false;
  qrOwned<TqrSqlCREATETRIGGER> node;
  if (build_) node = qrSqlNew<TqrSqlCREATETRIGGER>(parent);
  TqrSqlCREATETRIGGER* tr = node.get();
  int32_t events = 0;
  std::vector<TqrSqlTokenRef> columns;
  bool haveColumns = false;
  auto event = [&] {
    // The index is also the bit number in events: INSERT is 1, UPDATE 2 and DELETE 4, so "INSERT,
    // DELETE" gives 1 | 4 = 5. An event named twice leaves the mask unchanged.
    int k = Choice(3, [&](int i) {
      if (i == 0) return T(kINSERT);
      if (i == 2) return T(kDELETE);
      if (!T(kUPDATE)) return false;
      Opt([&] {
        // The names go to columns once the list is complete. haveColumns tells UPDATE OF from a
        // plain UPDATE; with a second UPDATE OF, its list replaces the first.
        std::vector<TqrSqlTokenRef> names;
        if (!T(kOF) || !NameList(&names)) return false;
        if (build_) {
          columns = std::move(names);
          haveColumns = true;
        }
        return true;
      });
      return true;
    });
    if (k < 0) return false;
    events |= 1 << k;
    return true;
  };
  if (!CommaList(event) || !T(kON) || !Name(&table)) return false;
  TqrSqlTokenRef oldAlias, newAlias;
  // REFERENCING needs at least one alias. OLD and NEW may come in either order, and a repeated one
  // overwrites the earlier name.
  Opt([&] {
    if (!T(kREFERENCING)) return false;
    return Many1([&] {
      return Choice(2, [&](int i) {
               if (!T(i == 0 ? kOLD : kNEW)) return false;
               Opt([&] { return T(kROW); });
               Opt([&] { return T(kAS); });
               return Name(i == 0 ? &oldAlias : &newAlias);
             }) >= 0;
    });
  });
  TqrSqlTokenRef description;
  Opt([&] { return T(kDESCRIPTION) && StringTok(&description); });
  Opt([&] { return T(kAS); });
  // Accepted but not recorded: the node is the same with or without it.
  Opt([&] { return T(kFOR) && T(kEACH) && T(kROW); });
  qrOwned<TqrSqlCondExp> when;
  // The clause counts as a whole, with both parentheses. In the build pass a non-null when shows
  // that it was written.
  Opt([&] { return T(kWHEN) && T(sLParen) && SearchCondition(tr, &when) && T(sRParen); });
  qrOwned<TqrSqlStatementBlock> body;
  if (!RoutineBody(tr, &body)) return false;
  if (build_) {
    if (qualifier.Valid()) tr->DatabaseName.SetToken(qualifier);
    tr->Name.SetToken(name);
    tr->Timing = timing;
    tr->Events = events;
    tr->TableName.SetToken(table);
    if (haveColumns) qrSqlAdopt(tr->UpdateColumns, qrSqlInsertItems(tr, columns).release(), tr);
    if (oldAlias.Valid()) tr->OldAlias.SetToken(oldAlias);
    if (newAlias.Valid()) tr->NewAlias.SetToken(newAlias);
    if (description.Valid()) tr->Description = qrSqlWideStringTokenValue(description);
    if (when) qrSqlAdopt(tr->When, when.release(), tr);
    qrSqlAdopt(tr->Body, body.release(), tr);
    // The source text is taken last, so that it runs from CREATE to the final token of the body.
    tr->SourceText = SourceFrom(createToken);
    *out = std::move(node);
  }
  return true;
}

}  // namespace qr

namespace qr {

// Gives the text inside a string token: the outer quotes go and each doubled quote becomes one, so
// 'it''s' yields it's and '''' yields a single quote. A reference without a list gives an empty
// string.
std::u16string qrSqlWideStringTokenValue(const TqrSqlTokenRef& token) {
  std::u16string raw = token.List ? token.List->GetText(token.Index, token.Index) : std::u16string(), value;
  // The length test keeps a lone quote from counting as both the opening and the closing one. Text
  // without outer quotes is left whole at this step.
  if (raw.size() >= 2 && raw.front() == u'\'' && raw.back() == u'\'') raw = raw.substr(1, raw.size() - 2);
  for (size_t i = 0; i < raw.size(); ++i) {
    value += raw[i];
    // The first quote of a pair has just been copied, so the second is skipped. Three quotes in a
    // row inside the text thus give two.
    if (raw[i] == u'\'' && i + 1 < raw.size() && raw[i + 1] == u'\'') ++i;
  }
  return value;
}

// The narrow counterpart of qrSqlWideStringTokenValue, working on AnsiText with the same quote
// rules. Keep the two in step.
std::string qrSqlStringTokenValue(const TqrSqlTokenRef& token) {
  std::string raw = token.AnsiText(), value;
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') raw = raw.substr(1, raw.size() - 2);
  for (size_t i = 0; i < raw.size(); ++i) {
    value += raw[i];
    if (raw[i] == '\'' && i + 1 < raw.size() && raw[i + 1] == '\'') ++i;
  }
  return value;
}

}  // namespace qr
