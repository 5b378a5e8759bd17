// Statement blocks, the batch and SET PASSWORDS (see statement_blocks.h).
#include "sql/tree/statement_blocks.h"
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrsdConst.h"
#include "sql/tree/qrSqlContext.h"
#include <algorithm>

namespace qr {

namespace {

// The engine's short build label, second half of the plan log's first line.
constexpr const char* kEngineBuildLabel = "QuarlDB2";

}  // namespace

// ---------------------------------------------------------------------------
// Statement block

TqrSqlStatementBlock::~TqrSqlStatementBlock() { ClearStatements(); }

// Shared by the destructor, Assign and LoadFromReader. Pointers obtained from Statement or
// LastStatement are dangling afterwards.
void TqrSqlStatementBlock::ClearStatements() { qrSqlFreeItems(statements_); }

// The block frees what it is given, so the statement must not have another owner.
void TqrSqlStatementBlock::AddStatement(TqrSqlRootNode* statement) {
  if (statement) qrSqlAppendOwned(statements_, statement);
}

// The bounds are checked on the signed index before the cast, since a negative value would turn
// into a huge size_t. The block keeps ownership of the result.
TqrSqlRootNode* TqrSqlStatementBlock::Statement(int32_t index) const {
  if (index < 0 || index >= StatementCount()) throw EListError(Format("List index out of bounds (%d)", {index}));
  return statements_[static_cast<size_t>(index)];
}

void TqrSqlStatementBlock::Assign(const TqrSqlNode& source) {
  const auto& src = SourceAs<TqrSqlStatementBlock>(source);
  // Without this test, assigning a block to itself would free the very statements that are about
  // to be cloned.
  if (&src == this) return;
  ClearStatements();
  // Each clone gets this block as its parent. ToString relies on that link to tell a nested block
  // from a body.
  for (TqrSqlRootNode* statement : src.statements_)
    AddStatement(static_cast<TqrSqlRootNode*>(statement->Clone(this)));
  atomic_ = src.atomic_;
}

bool TqrSqlStatementBlock::Equals(const TqrSqlNode& other) const {
  // The class test makes the static_cast below valid, so it has to stay first.
  if (!SameClass(other)) return false;
  const auto& o = static_cast<const TqrSqlStatementBlock&>(other);
  return o.atomic_ == atomic_ && qrSqlItemsEqual(statements_, o.statements_);
}

// Reads in the order SaveToWriter writes: count, statements, ATOMIC. The two must change together.
// Each node passes from its smart pointer straight to the block, so statements already read stay
// owned if a later read throws.
void TqrSqlStatementBlock::LoadFromReader(TqrSqlPSMReader& reader) {
  ClearStatements();
  int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) AddStatement(reader.ReadNodeOf<TqrSqlRootNode>(this).release());
  atomic_ = reader.ReadBoolean();
}

void TqrSqlStatementBlock::SaveToWriter(TqrSqlPSMWriter& writer) const {
  writer.WriteInteger(StatementCount());
  for (TqrSqlRootNode* statement : statements_) writer.WriteNode(*statement);
  writer.WriteBoolean(atomic_);
}

// The separator also follows the last statement: with "; " two statements give "a; b; ", which
// lets CompoundText append END directly. An empty block gives an empty text.
std::u16string TqrSqlStatementBlock::StatementTexts(std::u16string_view separator) const {
  std::u16string text;
  for (TqrSqlRootNode* statement : statements_) {
    text += statement->ToString();
    text += separator;
  }
  return text;
}

// Inside a statement list the block is a compound statement of its own; as
// the body of IF, WHILE, TRY and the like it is the bare list.
std::u16string TqrSqlStatementBlock::ToString() const {
  // Having a block as parent is not enough; this block must also be in that parent's statement
  // list. With no parent the cast gives null and the bare list is returned.
  const auto* list = dynamic_cast<const TqrSqlStatementBlock*>(Parent());
  if (list && std::find(list->statements_.begin(), list->statements_.end(), this) != list->statements_.end())
    return CompoundText();
  return StatementTexts(u"; ");
}

// Two statements give "BEGIN a; b; END", an empty block "BEGIN END".
std::u16string TqrSqlStatementBlock::CompoundText() const {
  return (atomic_ ? u"BEGIN ATOMIC " : u"BEGIN ") + StatementTexts(u"; ") + u"END";
}

// Visits the block before its statements. The flag has no effect at this level and is only handed
// down.
void TqrSqlStatementBlock::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool flag) {
  callback(userData, this, data);
  for (TqrSqlRootNode* statement : statements_) statement->Iterate(callback, userData, data, flag);
}

void TqrSqlStatementBlock::Bind(bool first, TqrSqlContext* context) {
  for (TqrSqlRootNode* statement : statements_) statement->Bind(first, context);
}

bool TqrSqlStatementBlock::ReferencesTable(std::string_view tableName) {
  for (TqrSqlRootNode* statement : statements_)
    if (statement->ReferencesTable(tableName)) return true;
  return false;
}

bool TqrSqlStatementBlock::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  for (TqrSqlRootNode* statement : statements_)
    if (statement->ReferencesColumn(tableName, columnName)) return true;
  return false;
}

// Stopping at the first change means one call is not a full pass. The caller repeats until the
// answer is false, as TqrSqlBlock::Reduce does, and each repeat starts again at the first
// statement.
bool TqrSqlStatementBlock::Reduce() {
  for (TqrSqlRootNode* statement : statements_)
    if (statement->Reduce()) return true;
  return false;
}

void TqrSqlStatementBlock::Unbind() {
  for (TqrSqlRootNode* statement : statements_) statement->Unbind();
}

// ---------------------------------------------------------------------------
// Batch

TqrSqlBlock::~TqrSqlBlock() { qrSqlFreeItems(switches_); }

// The span list can be shorter than the statement list, so an index without a span gives {-1, -1}
// instead of an error.
TqrSqlBlock::TokenSpan TqrSqlBlock::StatementSpan(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= spans_.size()) return {};
  return spans_[static_cast<size_t>(index)];
}

// Grows the list on demand: setting index 2 on an empty list makes three entries, and 0 and 1 stay
// {-1, -1}. A negative index is ignored.
void TqrSqlBlock::SetStatementSpan(int32_t index, TokenSpan span) {
  if (index < 0) return;
  if (static_cast<size_t>(index) >= spans_.size()) spans_.resize(static_cast<size_t>(index) + 1);
  spans_[static_cast<size_t>(index)] = span;
}

const std::vector<TqrSqlParamValue>& TqrSqlBlock::ParamValues() const {
  // The function returns a reference, so the empty case needs an object that outlives the call.
  // All batches share this one.
  static const std::vector<TqrSqlParamValue> none;
  return paramValues_ ? *paramValues_ : none;
}

void TqrSqlBlock::SetParam(int32_t index, const Variant& value, TqrFieldType dataType, uint32_t locale) {
  if (paramCount_ <= 0) throw Exception("Error: Attempt to set parameter on non-parameterized query");
  if (index < 0 || index >= paramCount_) throw EListError(Format("List index out of bounds (%d)", {index}));
  // The vector is sized once, from the count at this moment, while the index test uses the current
  // count. All IncParamCount calls therefore have to come before the first SetParam.
  if (!paramValues_) paramValues_ = std::make_unique<std::vector<TqrSqlParamValue>>(static_cast<size_t>(paramCount_));
  TqrSqlParamValue& slot = (*paramValues_)[static_cast<size_t>(index)];
  slot.Value = value;
  slot.DataType = dataType;
  slot.Locale = locale;
  slot.Set = true;
}

void TqrSqlBlock::GetParam(int32_t index, Variant& value) const {
  if (paramCount_ <= 0 || !paramValues_)
    throw Exception("Error: Attempt to get parameter on non-parameterized query");
  if (index < 0 || index >= paramCount_) throw EListError(Format("List index out of bounds (%d)", {index}));
  // Once any value has been set, reading a slot that was never set raises no error and gives the
  // slot's default value.
  value = (*paramValues_)[static_cast<size_t>(index)].Value;
}

TqrSqlNode* TqrSqlBlock::Clone(TqrSqlNode* /*newParent*/) const { return TqrSqlStatementBlock::Clone(nullptr); }

// Uses ";" without a blank and skips the parent test of the base class, so a batch never prints as
// BEGIN ... END.
std::u16string TqrSqlBlock::ToString() const { return StatementTexts(u";"); }

// The count is tested first because Statement(0) throws on an empty batch.
bool TqrSqlBlock::IsStandaloneFilter() { return StatementCount() == 1 && Statement(0)->IsStandaloneFilter(); }

// Unlike the base class, this visits every flagged statement and repeats each one until it reports
// no change. It ends only if each statement's Reduce eventually answers false.
bool TqrSqlBlock::Reduce() {
  // Texts are built only for the verbose log: writing a statement is far
  // dearer than a rewrite step.
  const bool verbose = Logging() && Verbose();
  auto text = [verbose](const TqrSqlRootNode* statement) {
    std::string out;
    if (!verbose) return out;
    // Keeps the low byte of each UTF-16 unit, so characters up to U+00FF keep their code in the
    // log.
    for (char16_t c : statement->ToString()) out.push_back(char(c & 0xFF));
    return out;
  };
  bool changed = false;
  int32_t loops = 0;  // counted over the whole batch
  LogVerbose(nullptr);
  for (int32_t i = 0; i < StatementCount(); ++i) {
    TqrSqlRootNode* statement = Statement(i);
    // Statements without the flag are left as they are and get no log lines.
    if (!statement->SFlag()) continue;
    LogVerbose(nullptr);
    LogVerbose("Simplifying: " + text(statement) + ";");
    bool any = false;
    while (statement->Reduce()) {
      any = changed = true;
      LogVerbose("Simplification Loop " + std::to_string(++loops));
      LogVerbose("New form:" + text(statement) + ";");
      LogVerbose(nullptr);
    }
    if (!any) {
      LogVerbose("  no change");
      LogVerbose(nullptr);
    }
  }
  LogVerbose(nullptr);
  return changed;
}

// Every log line ends up here, and without a log it is dropped, so callers need not test Logging()
// first.
void TqrSqlBlock::AppendLogLine(std::string line) {
  if (planLog_) planLog_->push_back(std::move(line));
}

void TqrSqlBlock::Log(std::string_view text) {
  // The early test avoids building the text for nothing. An indent of 3 gives six blanks; the cast
  // is sound because Unindent stops at zero.
  if (planLog_) AppendLogLine(std::string(2 * static_cast<size_t>(logIndent_), ' ') + std::string(text));
}

void TqrSqlBlock::Log(std::nullptr_t) { AppendLogLine(" "); }

// SetLogging(false) leaves verbose_ unchanged, so the flag alone does not mean that a log exists;
// Log still checks for one.
void TqrSqlBlock::LogVerbose(std::string_view text) {
  if (verbose_) Log(text);
}

void TqrSqlBlock::LogVerbose(std::nullptr_t) {
  if (verbose_) Log(nullptr);
}

void TqrSqlBlock::SetLogging(bool on) {
  // Switching on a log that is already on must not replace it, or the lines collected so far would
  // be lost.
  if (on == Logging()) return;
  if (!on) {
    planLog_.reset();
    return;
  }
  planLog_ = std::make_unique<std::vector<std::string>>();
  // The division is done in floating point to keep the four decimals: a constant of 12345 would
  // print as 1.2345. The line bypasses Log, so it is never indented.
  AppendLogLine(Format("Engine version: %5.4f %s", {qrEngineVersion / 10000.0, kEngineBuildLabel}));
}

void TqrSqlBlock::SetVerbose(bool on) {
  if (on == verbose_) return;
  verbose_ = on;
  if (!on) return;
  // Has to come before the Log call, which would drop its line if no log existed yet. Switching
  // verbose off returns earlier and keeps the log and its lines.
  SetLogging(true);
  Log("Verbose=ON");
}

// The batch owns the new switch and frees it in its destructor. Nothing here looks for an earlier
// switch with the same owner and option.
void TqrSqlBlock::AddSwitch(TqrSqlTokenRef owner, TqrSqlTokenRef option, TqrSqlTokenRef value) {
  qrSqlAppendOwned(switches_, create<TqrSqlCustomSwitch>(owner, option, value));
}

const TqrSqlCustomSwitch& TqrSqlBlock::Switch(int32_t index) const {
  if (index < 0 || index >= SwitchCount()) throw EListError(Format("List index out of bounds (%d)", {index}));
  return *switches_[static_cast<size_t>(index)];
}

// ---------------------------------------------------------------------------
// SET PASSWORDS

void TqrSqlSetPasswords::Assign(const TqrSqlNode& source) {
  // No self-assignment test is needed, because copying these members onto themselves changes
  // nothing.
  const auto& src = SourceAs<TqrSqlSetPasswords>(source);
  mode_ = src.mode_;
  passwords_ = src.passwords_;
}

bool TqrSqlSetPasswords::Equals(const TqrSqlNode& other) const {
  if (!SameClass(other)) return false;
  const auto& o = static_cast<const TqrSqlSetPasswords&>(other);
  return o.mode_ == mode_ && o.passwords_ == passwords_;
}

void TqrSqlSetPasswords::LoadFromReader(TqrSqlPSMReader& reader) {
  mode_ = reader.ReadInteger();
  // Clears first, so that a node loaded a second time does not keep its former passwords in front
  // of the new ones.
  passwords_.clear();
  int32_t count = reader.ReadCount(4);
  for (int32_t i = 0; i < count; ++i) passwords_.push_back(reader.ReadAnsiString());
}

void TqrSqlSetPasswords::SaveToWriter(TqrSqlPSMWriter& writer) const {
  writer.WriteInteger(mode_);
  writer.WriteInteger(static_cast<int32_t>(passwords_.size()));
  for (const std::string& password : passwords_) writer.WriteAnsiString(password);
}

// Gives the statement with its real passwords; use MaskedText for logs. Mode 1 with the passwords
// a'b and c gives SET PASSWORDS ADD 'a''b', 'c'.
std::u16string TqrSqlSetPasswords::ToString() const {
  std::u16string text = u"SET PASSWORDS";
  // With no passwords the mode is not shown at all, even if it is 1 or 2.
  if (passwords_.empty()) return text;
  if (mode_ == 1) text += u" ADD";
  if (mode_ == 2) text += u" REMOVE";
  for (size_t i = 0; i < passwords_.size(); ++i) {
    text += i ? u", '" : u" '";
    for (char16_t c : qrSqlWiden(passwords_[i])) {
      text += c;
      // A quote inside a password is doubled, otherwise it would end the literal early.
      if (c == u'\'') text += c;
    }
    text += u'\'';
  }
  return text;
}

// Follows the wording of ToString, so change both together. The number of passwords remains
// visible but not their lengths: two passwords give '***', '***'.
std::u16string TqrSqlSetPasswords::MaskedText() const {
  std::u16string text = u"SET PASSWORDS";
  if (passwords_.empty()) return text;
  if (mode_ == 1) text += u" ADD";
  if (mode_ == 2) text += u" REMOVE";
  for (size_t i = 0; i < passwords_.size(); ++i) text += i ? u", '***'" : u" '***'";
  return text;
}

void TqrSqlSetPasswords::Iterate(TqrSqlIterateProc callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

// Zero lets a surrounding block go on, since a non-zero result would stop it.
int32_t TqrSqlSetPasswords::Execute(TqrSqlContext*, bool&, TqrServerBaseCursor*&, int32_t&, int32_t&) { return 0; }

}  // namespace qr
