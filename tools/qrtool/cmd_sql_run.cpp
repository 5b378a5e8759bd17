// sql: runs SQL texts against a database folder through the embedded server
// engine with the SQL engine attached, one server statement per top-level
// statement (or per text with --batch), and prints each result set, the
// counts and plan-log lines asked for, and each error on stderr.
//
// The tool re-implements nothing: parsing here only splits the texts into
// statements and finds their lines; every statement is prepared and run by
// the engine as a client's would be.  Standard input is read a line at a
// time and each statement runs as soon as the `;` that ends it at its top
// level is read: the engine's own tokenizer and parser tell where that is
// (a `;` inside a quoted text, a comment or a routine's BEGIN ... END ends
// nothing), so a user typing statements sees each answer at once.
#include "contract/cursor_contract.h"
#include "contract/exec_reply.h"
#include "contract/qrsrTimeoutHandling.h"
#include "contract/server_contract.h"
#include "foundation/little_endian.h"
#include "foundation/memory_stream.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "qrtool.h"
#include "server/server_engine.h"
#include "sql/engine/sql_engine.h"
#include "sql/lex/CocoaBaseW.h"
#include "sql/lex/qrSQLTok.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/tree/statement_blocks.h"
#include "sql_result_printer.h"
#include "table_support.h"
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace qrtool {
namespace {

using qr::qrOwned;

constexpr const char* kName = "sql";

struct SqlRunOptions {
  std::string dir;
  std::vector<std::string> commands;
  std::string file;
  bool batch = false;
  SqlPrintOptions print;
  bool nullGiven = false;
  bool keepGoing = false;
  bool counts = false;
  bool plan = false;
  bool verbose = false;
  bool live = false;
  bool create = false;
  bool marks = false;
  bool textSessions = false;
};

// One server statement to run: its text, the line it starts on and its
// number counted across the texts.
struct SqlPiece {
  std::u16string text;
  int line = 1;
  size_t textIndex = 0;
  // A text that did not parse (kept with --continue): the error it gave.
  std::optional<std::pair<int32_t, std::string>> parseError;
};

// An error's text as the user reads it: no detail blocks; the wrapped
// message of an unexpected exception; the code's message when nothing else
// is said.  The message's lines as lines (the engine ends them with CR LF);
// other control characters escaped.
std::string ShownError(int32_t code, const std::string& raw) {
  std::string wrapped;
  std::string rest = qr::qrCutDetailBlocks(raw, [&](std::string_view name, std::string_view value) {
    if (name == "Exception.Message") wrapped = std::string(value);
  });
  std::string text = code == qr::qrErrUnexpected && !wrapped.empty() ? wrapped : rest;
  text = qr::EqrBaseException::ExpandErrorText(code, text);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += '\n';
    } else if (c < 32 || c == 127) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void PrintStatementError(int number, int line, int32_t code, const std::string& raw) {
  std::fflush(stdout);
  std::fprintf(stderr, "qrtool sql: statement %d, line %d: error %d: %s\n", number, line, code,
               ShownError(code, raw).c_str());
}

// The texts in order: every -c, else -f, else standard input.
bool ReadTexts(const SqlRunOptions& o, std::vector<std::string>& texts) {
  if (!o.commands.empty()) {
    texts = o.commands;
    return true;
  }
  std::vector<uint8_t> bytes;
  if (!ReadInputFile(o.file.empty() ? "-" : o.file, bytes)) return false;
  texts.emplace_back(bytes.begin(), bytes.end());
  return true;
}

// The statement's own text: everything before it blanked (line breaks
// kept) except the batch directives, so that positions refer to the whole
// text and the directives apply to each statement.
std::u16string PieceText(const qr::TTokenList& tokens, const qr::TqrSqlBlock& batch, int32_t index) {
  const std::u16string& source = tokens.Source();
  const auto span = batch.StatementSpan(index);
  const auto first = batch.StatementSpan(0);
  std::u16string text(source.begin(), source.begin() + tokens.GetEnd(span.Last));
  const uint32_t directivesEnd = first.First > 0 ? tokens.GetEnd(first.First - 1) : 0;
  const uint32_t start = tokens.GetStart(span.First);
  for (uint32_t i = directivesEnd; i < start; ++i)
    if (text[i] != u'\n' && text[i] != u'\r') text[i] = u' ';
  return text;
}

int32_t ReadLE32(qr::TStream& s, bool& ok) {
  uint8_t b[4];
  if (s.Read(b, 4) != 4) {
    ok = false;
    return 0;
  }
  return static_cast<int32_t>(qr::qrGetLE32(b));
}

class SqlRun {
 public:
  // `printedSets` counts the result sets printed so far, across the runs of
  // one command.
  SqlRun(const SqlRunOptions& o, int& printedSets) : o_(o), printedSets_(printedSets) {}
  ~SqlRun() { Close(); }

  int Open() {
    qr::qrStartTimeoutHandling();
    timeouts_ = true;
    try {
      engine_ = qr::create<qr::TqrServerEngine>(nullptr);
      engine_->SetName("ServerEngine");
      sql_ = qr::qrAttachSqlEngine(*engine_);
      engine_->ChangeState(qr::qrcsStarted);
      qr::qrCheckErrorCode(engine_->SessionOpen(session_, "", "", "", 0));
      qr::qrCheckErrorCode(session_->DatabaseOpen(database_, "Path", o_.dir, nullptr, qr::omReadWrite,
                                                  qr::smShared, 0));
    } catch (...) {
      const int32_t code = qr::qrConvertException();
      std::fflush(stdout);
      std::fprintf(stderr, "qrtool sql: %s: error %d: %s\n", Escape(o_.dir).c_str(), code,
                   ShownError(code, qr::EqrBaseException::GetPendingError().second).c_str());
      return 1;
    }
    return 0;
  }

  // False when the run is to stop.
  bool Run(const std::u16string& text, int number, int line) {
    // The mark goes out before anything the statement prints, so that a
    // reader can tell which output (none, a result set, counts) is whose;
    // flushed, so that the last mark shows which statement was running when
    // the process died.
    if (o_.marks) {
      std::printf("-- statement %d\n", number);
      std::fflush(stdout);
    }
    qr::TqrAbstractStatement* statement = nullptr;
    int32_t r = database_->StatementAlloc(statement, 0);
    if (r != 0) {
      PrintStatementError(number, line, r, qr::EqrBaseException::GetPendingError().second);
      return false;
    }
    qrOwned<qr::TqrMemoryStream> reply(qr::create<qr::TqrMemoryStream>());
    // The rewrites run while the statement is prepared: only a directive in
    // the text has verbose logging on by then.  Where the text starts with
    // blanks (an earlier statement blanked) the directive takes their place.
    std::u16string prepared = text;
    if (o_.verbose) {
      const std::u16string directive = u"#V + ";
      if (prepared.compare(0, directive.size(), std::u16string(directive.size(), u' ')) == 0)
        prepared.replace(0, directive.size(), directive);
      else
        prepared = directive + prepared;
    }
    r = statement->Prepare(0, prepared, reply.get());
    if (r == 0 && (o_.plan || o_.verbose)) {
      if (auto* sqlStatement = dynamic_cast<qr::TqrSqlStatement*>(statement); sqlStatement && sqlStatement->Batch()) {
        sqlStatement->Batch()->SetLogging(true);
        if (o_.verbose) sqlStatement->Batch()->SetVerbose(true);
      }
    }
    qr::TqrAbstractCursor* cursor = nullptr;
    if (r == 0) {
      reply->SetSize(0);
      // A read-write request asks the server for a live result.
      r = statement->Exec(&cursor, o_.live ? qr::omReadWrite : qr::omReadOnly, reply.get());
    }
    bool ok = r == 0;
    if (!ok) {
      std::string raw;
      reply->SetPosition(0);
      bool read = true;
      const int32_t length = ReadLE32(*reply, read);
      if (read && length > 0 && length <= reply->GetSize() - 4) {
        raw.resize(static_cast<size_t>(length));
        (void)reply->Read(raw.data(), length);
      } else {
        raw = qr::EqrBaseException::GetPendingError().second;
      }
      PrintStatementError(number, line, r, raw);
    } else {
      // The engine leaves the reply at its tail (after the dictionary).
      qr::TqrExecReply tail;
      const int32_t read =
          qr::qrReadExecReplyTail(*reply, cursor != nullptr, session_->GetClientVersion(), tail);
      if (cursor != nullptr) {
        if (printedSets_++ > 0 && !o_.marks) std::fputs("\n", stdout);
        std::string out;
        PrintCursor(*cursor, o_.print, out);
        std::fwrite(out.data(), 1, out.size(), stdout);
        if (o_.live) std::printf("-- live: %s\n", tail.Live ? "yes" : "no");
        qr::TqrAbstractServerObject::SafeFree(cursor);
      } else if (o_.counts) {
        std::printf("-- rows affected: %d\n", tail.RowsAffected);
      }
      for (const std::string& l : tail.Log) std::printf("-- %s\n", l.c_str());
      if (read != 0) {
        PrintStatementError(number, line, read, std::string());
        ok = false;
      }
    }
    qr::TqrAbstractServerObject::SafeFree(statement);
    return ok;
  }

 private:
  void Close() {
    if (database_ != nullptr) {
      int32_t level = 0;
      if (qr::TqrAbstractTransContext* context = database_->GetTransContext();
          context != nullptr && context->TransactionGetLevel(level) == 0) {
        while (context->TransactionGetLevel(level) == 0 && context->TransactionRollback() == 0) {
        }
        std::fflush(stdout);
        std::fprintf(stderr, "qrtool sql: an open transaction was rolled back\n");
      }
    }
    if (engine_ != nullptr) {
      try {
        engine_->ChangeState(qr::qrcsInactive);
      } catch (...) {
        (void)qr::qrConvertException();
      }
      qr::free(engine_);
      engine_ = nullptr;
    }
    sql_.reset();
    if (timeouts_) qr::qrStopTimeoutHandling();
    timeouts_ = false;
  }

  const SqlRunOptions& o_;
  TableClasses classes_;
  qr::EngineStartup startup_{qr::Subsystem::Server};
  qr::TqrServerEngine* engine_ = nullptr;
  qr::qrOwned<qr::TqrSqlEngine> sql_;
  qr::TqrAbstractSession* session_ = nullptr;
  qr::TqrAbstractDatabase* database_ = nullptr;
  bool timeouts_ = false;
  int& printedSets_;
};

// The kind of the `;` token.
int SemicolonKind() {
  static const int kind = [] {
    for (int k = qr::tkFirstSymbol; k <= qr::tkLastSymbol; ++k)
      if (qr::qrSqlTokenKindName(k) == ";") return k;
    return -1;
  }();
  return kind;
}

// Where the first statement of `text` ends (one past its `;`), or 0 while
// it may still go on.  A `;` ends a statement when the text up to it parses,
// or fails before its end (the statement then fails in its turn); a text
// that fails only at its end, inside a routine's body say, wants more.
// `checked` is how far earlier calls found no end: the `;` up to there are
// not tried again, since text added later cannot change a prefix's parse.
size_t StatementEnd(const std::u16string& text, size_t& checked) {
  auto source = std::make_shared<const std::u16string>(text);
  qr::TqrSQLTokenizer tokenizer;
  std::unique_ptr<qr::TTokenList> tokens;
  const bool whole = tokenizer.Tokenize(source, false, tokens);
  const int count = tokens ? tokens->Count() : 0;
  for (int i = 0; i < count; ++i) {
    if (tokens->GetKind(i) != SemicolonKind()) continue;
    const size_t end = tokens->GetEnd(i);
    if (end <= checked) continue;
    auto prefix = std::make_shared<const std::u16string>(text.substr(0, end));
    std::unique_ptr<qr::TTokenList> prefixTokens;
    if (!tokenizer.Tokenize(prefix, false, prefixTokens)) return end;
    qr::TqrSQLParser parser(prefixTokens.get());
    if (parser.Parse() || parser.NestingTooDeep() || parser.FurthestFailure() <= i) return end;
    checked = end;
  }
  if (whole) return 0;
  // A character no token starts with: the statement holding it ends at the
  // next `;`, where it fails.  A quote or comment not yet closed waits.
  size_t at = 0;
  for (int line = 1; at < text.size() && line < tokenizer.ErrorLine(); ++at)
    if (text[at] == u'\n') ++line;
  at += static_cast<size_t>(std::max(tokenizer.ErrorColumn(), 1) - 1);
  if (at >= text.size()) return 0;
  const char16_t c = text[at];
  if (c == u'\'' || c == u'"' || c == u'[' || (c == u'/' && at + 1 < text.size() && text[at + 1] == u'*')) return 0;
  const size_t semicolon = text.find(u';', at);
  return semicolon == std::u16string::npos ? 0 : semicolon + 1;
}

// Whether the text holds a token at all (comments and blanks are none).
bool HoldsTokens(const std::u16string& text) {
  qr::TqrSQLTokenizer tokenizer;
  std::unique_ptr<qr::TTokenList> tokens;
  if (!tokenizer.Tokenize(std::make_shared<const std::u16string>(text), false, tokens)) return true;
  for (int i = 0; i < tokens->Count(); ++i)
    if (tokens->GetKind(i) != qr::tkEof) return true;
  return false;
}

// Standard input, a statement at a time (see the file comment): `run` runs
// each with the line it starts on and answers false when the run is to
// stop.  A prompt on stderr when standard input is a terminal.  False when
// the input could not be read (said on stderr).
bool ReadStatements(const std::function<bool(const std::u16string&, int)>& run) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  std::u16string pending;
  size_t checked = 0;
  int line = 0;         // lines read so far
  int pendingLine = 1;  // the line pending starts on
  std::string bytes;
  // Leading blanks go, counted into pendingLine, so that a statement's line
  // is the one its first word is on.
  auto trim = [&] {
    size_t n = 0;
    while (n < pending.size() &&
           (pending[n] == u' ' || pending[n] == u'\t' || pending[n] == u'\r' || pending[n] == u'\n')) {
      if (pending[n] == u'\n') ++pendingLine;
      ++n;
    }
    pending.erase(0, n);
    checked = checked > n ? checked - n : 0;
  };
  for (;;) {
    if (terminal) {
      std::fflush(stdout);
      std::fputs(pending.empty() ? "sql> " : "  -> ", stderr);
      std::fflush(stderr);
    }
    bytes.clear();
    int c = 0;
    while ((c = std::getc(stdin)) != EOF && c != '\n') bytes.push_back(static_cast<char>(c));
    if (std::ferror(stdin)) {
      std::fprintf(stderr, "qrtool sql: standard input: read error\n");
      return false;
    }
    const bool ended = c == EOF;
    if (ended && bytes.empty()) break;
    ++line;
    if (!ended) bytes.push_back('\n');
    if (pending.size() + bytes.size() > kMaxInputBytes) {
      std::fprintf(stderr, "qrtool sql: standard input: a statement longer than 16 MiB\n");
      return false;
    }
    try {
      pending += qr::qrSqlTextFromUtf8(bytes);
    } catch (...) {
      const int32_t code = qr::qrConvertException();
      std::fflush(stdout);
      std::fprintf(stderr, "qrtool sql: standard input, line %d: error %d: %s\n", line, code,
                   ShownError(code, qr::EqrBaseException::GetPendingError().second).c_str());
      return false;
    }
    trim();
    if (bytes.find(';') != std::string::npos) {
      for (size_t end = 0; (end = StatementEnd(pending, checked)) != 0;) {
        const std::u16string text = pending.substr(0, end);
        pending.erase(0, end);
        checked = 0;
        const int first = pendingLine;
        for (char16_t ch : text)
          if (ch == u'\n') ++pendingLine;
        if (!run(text, first)) return true;
        trim();
      }
    }
    if (ended) break;
  }
  // What is left after the last `;` runs as the last statement.
  trim();
  if (HoldsTokens(pending)) (void)run(pending, pendingLine);
  return true;
}

int SqlRunCommand(const Args& args) {
  SqlRunOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* what) -> const std::string* {
      if (i + 1 >= args.size()) return nullptr;
      (void)what;
      return &args[++i];
    };
    if (a == "-c" || a == "-f" || a == "--format" || a == "--null") {
      const std::string* v = value(a.c_str());
      if (v == nullptr) return BadArgument(kName, a + " needs a value");
      if (a == "-c") {
        o.commands.push_back(*v);
      } else if (a == "-f") {
        o.file = *v;
      } else if (a == "--null") {
        o.print.null = *v;
        o.nullGiven = true;
      } else if (*v == "csv" || *v == "column") {
        o.print.column = *v == "column";
      } else {
        return BadArgument(kName, "--format takes csv or column, not " + Quoted(*v));
      }
    } else if (a == "--batch") {
      o.batch = true;
    } else if (a == "--no-header") {
      o.print.header = false;
    } else if (a == "--continue") {
      o.keepGoing = true;
    } else if (a == "--counts") {
      o.counts = true;
    } else if (a == "--plan") {
      o.plan = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--live") {
      o.live = true;
    } else if (a == "--create") {
      o.create = true;
    } else if (a == "--marks") {
      o.marks = true;
    } else if (a == "--text-sessions") {
      o.textSessions = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return BadArgument(kName, "unknown option " + Quoted(a));
    } else if (o.dir.empty()) {
      o.dir = a;
    } else {
      return BadArgument(kName, "unexpected argument " + Quoted(a));
    }
  }
  if (o.dir.empty()) return Usage(kName);
  if (!o.nullGiven) o.print.null = o.print.column ? "NULL" : "";

  std::error_code ec;
  if (!std::filesystem::is_directory(o.dir, ec)) {
    if (!o.create || !std::filesystem::create_directories(o.dir, ec)) {
      std::fprintf(stderr, "qrtool sql: %s: no such folder\n", Escape(o.dir).c_str());
      return 1;
    }
  }

  // Standard input runs as it is read.
  if (o.commands.empty() && (o.file.empty() || o.file == "-") && !o.batch) {
    int printedSets = 0;
    SqlRun run(o, printedSets);
    if (run.Open() != 0) return 1;
    int status = 0, number = 0;
    const bool read = ReadStatements([&](const std::u16string& text, int line) {
      const bool ok = run.Run(text, ++number, line);
      // Whoever reads the output sees each answer as it comes.
      std::fflush(stdout);
      if (ok) return true;
      status = 1;
      return o.keepGoing;
    });
    std::fflush(stdout);
    return read ? status : 1;
  }

  std::vector<std::string> texts;
  if (!ReadTexts(o, texts)) return 1;
  // Every text is parsed before anything runs.
  std::vector<SqlPiece> pieces;
  for (size_t t = 0; t < texts.size(); ++t) {
    const std::string& utf8 = texts[t];
    if (utf8.size() > kMaxInputBytes) return Failure("sql", "a text longer than 16 MiB");
    std::shared_ptr<const std::u16string> source;
    std::unique_ptr<qr::TTokenList> tokens;
    qr::qrOwned<qr::TqrSqlBlock> batch;
    try {
      source = std::make_shared<const std::u16string>(qr::qrSqlTextFromUtf8(utf8));
      batch = qr::qrSqlParseText(source, tokens);
    } catch (...) {
      const int32_t code = qr::qrConvertException();
      const std::string raw = qr::EqrBaseException::GetPendingError().second;
      if (o.keepGoing) {
        // It fails in its turn, as one statement, and the rest still runs.
        pieces.push_back({*source, 1, t, std::make_pair(code, raw)});
        continue;
      }
      std::fprintf(stderr, "qrtool sql: error %d: %s\n", code, ShownError(code, raw).c_str());
      return 1;
    }
    const int32_t count = batch->StatementCount();
    if (o.batch) {
      const int line = count > 0 && batch->StatementSpan(0).First >= 0 ? tokens->GetLine(batch->StatementSpan(0).First) : 1;
      pieces.push_back({*source, line, t, std::nullopt});
      continue;
    }
    for (int32_t i = 0; i < count; ++i)
      pieces.push_back({PieceText(*tokens, *batch, i), tokens->GetLine(batch->StatementSpan(i).First), t, std::nullopt});
  }

  // With --text-sessions each text gets an engine of its own, started just
  // before its first statement and stopped after its last, so that a
  // script of independent texts costs one process instead of one per text.
  int printedSets = 0;
  std::optional<SqlRun> run;
  run.emplace(o, printedSets);
  if (run->Open() != 0) return 1;
  int status = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (o.textSessions && i > 0 && pieces[i].textIndex != pieces[i - 1].textIndex) {
      run.reset();
      run.emplace(o, printedSets);
      if (run->Open() != 0) return 1;
    }
    if (pieces[i].parseError) {
      if (o.marks) std::printf("-- statement %zu\n", i + 1);
      PrintStatementError(static_cast<int>(i + 1), pieces[i].line, pieces[i].parseError->first,
                          pieces[i].parseError->second);
      status = 1;
      continue;
    }
    if (run->Run(pieces[i].text, static_cast<int>(i + 1), pieces[i].line)) continue;
    status = 1;
    if (!o.keepGoing) break;
  }
  std::fflush(stdout);
  return status;
}

}  // namespace

const std::vector<Command>& SqlRunCommands() {
  static const std::vector<Command> commands = {
      {"sql", "SQL statements run against a database folder, results printed",
       "qrtool sql db --create --counts -c \"SET PASSWORDS ADD 'x'\"",
       "DIR [-c SQL]... [-f FILE] [--batch] [--format csv|column] [--no-header]\n"
       "               [--null TEXT] [--continue] [--counts] [--plan] [--verbose] [--live]\n"
       "               [--create] [--marks] [--text-sessions]",
       "Opens the database folder DIR by path, read-write, in one session of the embedded\n"
       "server engine with the SQL engine attached, and runs SQL texts: every -c in order,\n"
       "else -f FILE, else standard input (UTF-8, at most 16 MiB each).  Every -c text and the\n"
       "file is parsed before anything runs; a token or syntax error prints \"qrtool sql: error\n"
       "CODE: MESSAGE\" and runs nothing (with --continue the text fails as one statement in its\n"
       "turn).  Standard input (without --batch) is read a line at a time: each statement runs\n"
       "as soon as the ; that ends it at its top level is read (not one in a quoted text, a\n"
       "comment or a BEGIN ... END), its output flushed; the text after the last ; runs at the\n"
       "end; a statement that does not parse fails in its turn; positions in its messages count\n"
       "from its first line; a prompt on stderr when standard input is a terminal.\n"
       "  (default)    each top-level statement is one server statement, prepared just before\n"
       "               it runs; positions in messages refer to the whole text, and the text's\n"
       "               batch directives apply to each statement\n"
       "  --batch      each text is one server statement\n"
       "  --format     csv (default: RFC 4180, a header of the column names) or column (aligned,\n"
       "               a rule under the header, \"(N rows)\" after)\n"
       "  --no-header  no header line\n"
       "  --null TEXT  how NULL shows (default: empty in csv, NULL in column)\n"
       "  --continue   goes on after a failing statement\n"
       "  --counts     \"-- rows affected: N\" after a statement without result set\n"
       "  --plan       each statement runs with its plan log on; its lines follow as \"-- LINE\"\n"
       "  --verbose    as --plan, with the verbose plan lines too: the text runs behind a\n"
       "               \"#V + \" directive (in the place of leading blanks where it has them)\n"
       "  --live       each statement asks for a live (updatable) result; after a result set\n"
       "               \"-- live: yes\" or \"-- live: no\" tells what the server answered\n"
       "  --create     makes DIR when it is missing\n"
       "  --marks      \"-- statement N\" before each statement's output, N as in the error\n"
       "               lines; no empty line between result sets then\n"
       "  --text-sessions  each text runs on an engine and in a session of its own, started\n"
       "               before its first statement and stopped after its last, as if run\n"
       "               alone: what one text leaves open (a transaction, a temporary table, a\n"
       "               session option) ends with it\n"
       "Errors: \"qrtool sql: statement N, line L: error CODE: MESSAGE\" on stderr (statements\n"
       "count from 1 across texts; an error raised inside a statement comes as 15521 and shows\n"
       "the inner message).  An explicit transaction still open at the end is rolled back.\n"
       "Exit 0 when every statement succeeded, 1 when one, the parse or the open failed,\n"
       "2 for wrong arguments.\n",
       SqlRunCommand},
  };
  return commands;
}

}  // namespace qrtool
