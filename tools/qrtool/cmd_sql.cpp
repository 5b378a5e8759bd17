// sql-tokens: the SQL scanner's view of a text, one token per line, so the
// token kinds and positions can be checked from the shell.
// sql-stream: a stored statement tree read back, printed item by item as the
// writer writes it again, and its SQL text.
// sql-parse, sql-roundtrip, sql-cond: the parser's view of a text: the
// statements it builds, their stream round trip, and a filter condition's
// text read back.
#include "foundation/memory_stream.h"
#include "foundation/qrllExceptions.h"
#include "foundation/qrllWideString.h"
#include "qrtool.h"
#include "sql/lex/qrSQLTok.h"
#include "sql/parse/qrSQLParse.h"
#include "sql/sql_errors.h"
#include "sql/tree/qrSQLPSM.h"
#include "sql/tree/qrSqlCondExp.h"
#include "sql/tree/qrSqlCondExpFunctions.h"
#include "sql/tree/qrSqlCondExpPredicates.h"
#include "sql/tree/qrSqlDataManip.h"
#include "sql/tree/qrSqlTest.h"
#include "sql/tree/qrsqlBase.h"
#include "sql/tree/qrsqlDataDef.h"
#include "sql/tree/qrsqlTableExp.h"
#include "sql/tree/qrsqlViews.h"
#include "sql/tree/sql_literals.h"
#include "sql/tree/statement_blocks.h"
#include "startup/engine_startup.h"
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

namespace qrtool {
namespace {

// SQL text (UTF-8) from standard input; 0, or the exit code after a message.
int ReadSqlText(qr::TqrSqlSource& text) {
  std::string utf8;
  char buffer[65536];
  // Reads until fread delivers nothing. The size is checked after each block, so an endless input
  // is refused once it is at most one buffer past the limit.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
    utf8.append(buffer, n);
    if (utf8.size() > kMaxInputBytes) return Failure("standard input", "longer than 16 MiB of SQL text");
  }
  // fread gives 0 at the end of input and on a read error alike; ferror tells the two apart, so a
  // partly read text is not taken for a whole one.
  if (std::ferror(stdin)) return Failure("standard input", "cannot be read");
  try {
    // The conversion reports text it cannot take by an engine exception, which becomes a message
    // and exit code 1 here. text is assigned only when the conversion succeeds.
    text = std::make_shared<const std::u16string>(qr::qrSqlTextFromUtf8(utf8));
  } catch (const qr::EqrBaseException& e) {
    std::fprintf(stderr, "%s\n", e.GetErrorText().c_str());
    return 1;
  }
  return 0;
}

// The text of an error as the engine words it (an engine exception's text
// without the code the exception adds to its message).
std::string ErrorText(const std::exception& e) {
  if (const auto* engine = dynamic_cast<const qr::EqrBaseException*>(&e)) return engine->GetErrorText();
  return e.what();
}

// The --codes line after an error's text: the result code a client
// receives for e and e's position (0 0 when it has none).
void PrintErrorCodes(int32_t code, const std::exception& e) {
  int line = 0, column = 0;
  const auto* engine = dynamic_cast<const qr::EqrBaseException*>(&e);
  // Both numbers are reset when no position is found, so whatever the call may have left in one of
  // them is not printed.
  if (engine && !qr::qrSqlErrorPosition(*engine, line, column)) line = column = 0;
  std::fprintf(stderr, "error=%d line=%d col=%d\n", code, line, column);
}

// A node's SQL text without the blanks the node texts put around it.
std::u16string Trimmed(const std::u16string& sql) {
  // Only blanks are cut, not tabs or line ends. For "  a = 1 " first is 2 and last is 6, which
  // gives the 5 characters "a = 1". A text of blanks alone has no first character and must be
  // answered separately, because substr would throw when started at npos.
  size_t first = sql.find_first_not_of(u' '), last = sql.find_last_not_of(u' ');
  return first == std::u16string::npos ? std::u16string() : sql.substr(first, last - first + 1);
}

// A statement's SQL text on a line of its own: backslashes and control
// characters escaped as sql-tokens escapes them; a double quote stays as it
// is, since the line is not itself quoted and a quoted name must read as SQL.
std::string StatementLine(std::u16string_view sql) {
  std::string line;
  // Splits the text at its double quotes, escapes the pieces between them and puts the quotes back
  // unescaped. For "a" in quotes the pieces are empty, a, and empty again; the last one starts at
  // the end of the text, which substr allows. The loop ends when no further quote is found.
  for (size_t from = 0;;) {
    size_t quote = sql.find(u'"', from);
    line += qr::qrSqlEscapedText(sql.substr(from, quote == std::u16string_view::npos ? quote : quote - from));
    if (quote == std::u16string_view::npos) return line;
    line += '"';
    from = quote + 1;
  }
}

// The writer's listing of a tree and "sql: " with its text.
std::string TreeListing(const qr::TqrSqlNode& root) {
  std::string listing;
  // With no stream and a listing string the writer produces text only. TreeBytes uses the same
  // WriteNode with a stream, so a change in the writer shows in both.
  qr::TqrSqlPSMWriter(nullptr, &listing).WriteNode(root);
  return listing + "sql: " + Escape(qr::qrWideToUtf8(Trimmed(root.ToString()))) + "\n";
}

// Uses the scanner alone, without the EngineStartup that the commands working on statement trees
// create. Options are checked before standard input is read, so a wrong one is reported without
// waiting for text.
int SqlTokens(const Args& a) {
  bool keep = false, codes = false;
  for (const std::string& arg : a) {
    if (arg == "--keep")
      keep = true;
    else if (arg == "--codes")
      codes = true;
    else
      return BadArgument("sql-tokens", "unknown option " + Quoted(arg));
  }
  qr::TqrSqlSource text;
  if (int rc = ReadSqlText(text)) return rc;
  qr::TqrSQLTokenizer tokenizer;
  std::unique_ptr<qr::TTokenList> list;
  bool ok = tokenizer.Tokenize(text, keep, list);
  // The list is printed even when Tokenize answered false, as it can hold the tokens before the
  // bad character. It is tested for null because nothing here depends on a failed run having made
  // one.
  for (int i = 0; list && i < list->Count(); ++i) {
    int kind = list->GetKind(i);
    std::printf("%d:%d %d %s \"%s\"\n", list->GetLine(i), list->GetColumn(i), kind,
                qr::qrSqlTokenKindName(kind).c_str(), qr::qrSqlEscapedText(list->View(i)).c_str());
  }
  if (ok) return 0;
  // stdout is buffered and stderr is not. Without the flush the message could appear ahead of the
  // tokens when both go to the same terminal or file.
  std::fflush(stdout);
  // The error is built but not thrown, so it takes its wording and code from the same exception
  // type as other SQL errors. Its ErrorCode is printed directly, because no exception is being
  // handled that could be converted as in ParseInput.
  qr::EqrSqlException e = qr::qrSqlInvalidTokenError(tokenizer.ErrorLine(), tokenizer.ErrorColumn());
  std::fprintf(stderr, "%s\n", ErrorText(e).c_str());
  if (codes) PrintErrorCodes(e.ErrorCode, e);
  return 1;
}

int SqlStream(const Args& a) {
  if (a.size() != 1) return Usage("sql-stream");
  std::vector<uint8_t> bytes;
  if (!ReadInputFile(a[0], bytes)) return 1;
  qr::EngineStartup startup(qr::Subsystem::Sql);
  std::string listing, text;
  try {
    // The stream works on the memory of bytes, which therefore has to outlive the reader.
    qr::TqrStaticMemoryStream in(bytes.data(), static_cast<int64_t>(bytes.size()));
    qr::TqrSqlPSMReader reader(&in);
    qr::qrOwned<qr::TqrSqlNode> root = reader.ReadNode(nullptr);
    // Input must be one tree and nothing more. A nonzero rest is an error even though the tree
    // itself was read well.
    if (int64_t left = reader.BytesLeft())
      return Failure(InputName(a[0]), std::to_string(left) + " bytes follow the statement tree");
    // The listing is collected first and printed after the try block. An exception while reading
    // or listing thus leaves stdout empty instead of showing half a tree.
    listing = TreeListing(*root);
  } catch (const std::exception& e) {
    return Failure(InputName(a[0]), Escape(e.what()));
  }
  std::fputs(listing.c_str(), stdout);
  return 0;
}

// Parses standard input; prints the message (and with `codes` the --codes
// line) and answers false on an error.
bool ParseInput(const qr::TqrSqlSource& text, std::unique_ptr<qr::TTokenList>& tokens,
                qr::qrOwned<qr::TqrSqlBlock>& batch, bool codes = false) {
  try {
    batch = qr::qrSqlParseText(text, tokens);
    return true;
  } catch (const std::exception& e) {
    // Output already printed goes out before the message, so the two keep their order in a shared
    // terminal or file.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", ErrorText(e).c_str());
    // The code the engine's boundary gives this exception.
    if (codes) PrintErrorCodes(qr::qrConvertException(), e);
    return false;
  }
}

// Parses the whole input once and then prints one of three views: the tree, the switches or, by
// default, the statements. --codes changes only what follows an error message and can go with each
// view.
int SqlParse(const Args& a) {
  bool tree = false, switches = false, codes = false;
  for (const std::string& arg : a) {
    if (arg == "--tree")
      tree = true;
    else if (arg == "--switches")
      switches = true;
    else if (arg == "--codes")
      codes = true;
    else
      return BadArgument("sql-parse", "unknown option " + Quoted(arg));
  }
  if (tree && switches) return BadArgument("sql-parse", "--tree and --switches exclude each other");
  qr::TqrSqlSource text;
  if (int rc = ReadSqlText(text)) return rc;
  // Startup, tokens and batch are declared in this order so that they are destroyed in reverse:
  // first the tree, then its token list, then the engine startup. SqlRoundtrip and SqlCond keep
  // the same order.
  qr::EngineStartup startup(qr::Subsystem::Sql);
  std::unique_ptr<qr::TTokenList> tokens;
  qr::qrOwned<qr::TqrSqlBlock> batch;
  if (!ParseInput(text, tokens, batch, codes)) return 1;
  if (tree) {
    std::fputs(TreeListing(*batch).c_str(), stdout);
    return 0;
  }
  if (switches) {
    const qr::TqrSqlTokenRef& timeout = batch->TimeoutToken();
    // Optional tokens are asked for Valid before their text is read; a missing one is shown as "-"
    // so that the number of columns stays the same.
    std::printf("batch log=%d verbose=%d timeout=%s\n", batch->Logging() ? 1 : 0, batch->Verbose() ? 1 : 0,
                timeout.Valid() ? timeout.AnsiText().c_str() : "-");
    for (int32_t i = 0; i < batch->SwitchCount(); ++i) {
      const qr::TqrSqlCustomSwitch& sw = batch->Switch(i);
      // The value is printed without its SQL quotes, while owner and option are printed as their
      // tokens read. Escape is applied to each part to keep a directive on one line.
      std::printf("opt %s %s %s\n", Escape(sw.Owner.AnsiText()).c_str(), Escape(sw.Option.AnsiText()).c_str(),
                  sw.Value.Valid() ? Escape(sw.Value.UnquotedAnsiText()).c_str() : "-");
    }
    for (int32_t i = 0; i < batch->StatementCount(); ++i) {
      qr::TqrSqlRootNode* st = batch->Statement(i);
      // Statements are fetched from 0 but printed from 1.
      std::printf("stmt %d B=%d I=%d S=%d\n", i + 1, st->BFlag() ? 1 : 0, st->IFlag() ? 1 : 0, st->SFlag() ? 1 : 0);
    }
    return 0;
  }
  // The trimmed text comes from the tree and not from the input, so spacing and layout of the
  // source are not kept. The semicolon is added here.
  for (int32_t i = 0; i < batch->StatementCount(); ++i)
    std::printf("%s;\n", StatementLine(Trimmed(batch->Statement(i)->ToString())).c_str());
  return 0;
}

// The stream bytes of a tree.
std::vector<uint8_t> TreeBytes(const qr::TqrSqlNode& root) {
  qr::TqrMemoryStream stream;
  qr::TqrSqlPSMWriter(&stream).WriteNode(root);
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  // The bytes are copied because the stream's memory goes away with the local stream on return.
  return std::vector<uint8_t>(p, p + stream.GetSize());
}

// Makes three checks, each of which can find what the one before it cannot: equal bytes, equal
// trees, equal text. The first that fails names the mismatch and ends the command.
int SqlRoundtrip(const Args& a) {
  if (!a.empty()) return BadArgument("sql-roundtrip", "takes no arguments");
  qr::TqrSqlSource text;
  if (int rc = ReadSqlText(text)) return rc;
  qr::EngineStartup startup(qr::Subsystem::Sql);
  std::unique_ptr<qr::TTokenList> tokens;
  qr::qrOwned<qr::TqrSqlBlock> batch;
  if (!ParseInput(text, tokens, batch)) return 1;
  try {
    std::vector<uint8_t> first = TreeBytes(*batch);
    qr::TqrStaticMemoryStream in(first.data(), static_cast<int64_t>(first.size()));
    qr::TqrSqlPSMReader reader(&in);
    qr::qrOwned<qr::TqrSqlNode> read = reader.ReadNode(nullptr);
    // Leftover bytes are tested first, since they mean that the reader stopped before the end of
    // what the writer wrote. Writing the tree again then shows whether reading lost or changed a
    // stored item.
    if (reader.BytesLeft() != 0 || TreeBytes(*read) != first) {
      std::printf("mismatch: bytes\n");
      return 1;
    }
    // An item the writer leaves out is absent from both streams, so their bytes still match.
    // Comparing with the batch the parser built can show such a loss.
    if (!read->Equals(*batch)) {
      std::printf("mismatch: equals\n");
      return 1;
    }
    // The untrimmed texts are compared, so a difference in the outer blanks counts too.
    if (read->ToString() != batch->ToString()) {
      std::printf("mismatch: text\n");
      return 1;
    }
    std::printf("ok %zu\n", first.size());
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", ErrorText(e).c_str());
    return 1;
  }
  return 0;
}

// The WHERE condition of a parsed filter text; null when the text is not one
// filter statement.
qr::TqrSqlCondExp* FilterCondition(qr::TqrSqlBlock& batch) {
  // The count is tested before statement 0 is touched. A text such as "a = 1; select b from t"
  // gives two statements once wrapped and is answered with null. The type test makes the
  // static_cast below valid.
  if (batch.StatementCount() != 1 || !batch.Statement(0)->Is<qr::TqrSqlTableExp>()) return nullptr;
  auto* query = static_cast<qr::TqrSqlTableExp*>(batch.Statement(0));
  // Each link down to the SELECT may be missing, so each is tested before the next one is
  // followed.
  if (!query->NonJoin || !query->NonJoin->Term || !query->NonJoin->Term->FirstOperand) return nullptr;
  // The result points into the batch, which keeps owning it; a caller must keep the batch as long
  // as it uses the condition.
  qr::TqrSqlSELECT* select = query->NonJoin->Term->FirstOperand->Select.get();
  return select ? select->WhereCondition.get() : nullptr;
}

qr::TqrSqlSource Wrapped(std::u16string_view condition) {
  // "a > 1" becomes "SELECT * FROM x WHERE a > 1;". The text in front is 22 characters long, so a
  // position the parser reports on the first line counts these as well.
  return std::make_shared<const std::u16string>(u"SELECT * FROM x WHERE " + std::u16string(condition) + u";");
}

// Parses the wrapped condition, prints its text from the tree, then wraps and parses that text
// again and compares the two conditions. Any difference means that the printed SQL does not say
// what the tree holds.
int SqlCond(const Args& a) {
  if (!a.empty()) return BadArgument("sql-cond", "takes no arguments");
  qr::TqrSqlSource text;
  if (int rc = ReadSqlText(text)) return rc;
  // Blank input is refused here with its own message, since wrapping it would give the parser a
  // WHERE with nothing after it.
  if (text->find_first_not_of(u" \t\r\n") == std::u16string::npos)
    return BadArgument("sql-cond", "no condition on standard input");
  qr::EngineStartup startup(qr::Subsystem::Sql);
  // Both parses keep their own token list and batch, because the first condition is still needed
  // when the second is compared with it.
  std::unique_ptr<qr::TTokenList> tokens, tokens2;
  qr::qrOwned<qr::TqrSqlBlock> batch, batch2;
  if (!ParseInput(Wrapped(*text), tokens, batch)) return 1;
  qr::TqrSqlCondExp* condition = FilterCondition(*batch);
  if (!condition) {
    std::fprintf(stderr, "%s\n", "The text is more than one condition");
    return 1;
  }
  std::u16string written = Trimmed(condition->ToString());
  std::string shown = qr::qrSqlEscapedText(written);
  std::printf("%s\n", shown.c_str());
  try {
    batch2 = qr::qrSqlParseText(Wrapped(written), tokens2);
  } catch (const std::exception&) {
    // Text that the tree wrote but the parser refuses is a mismatch and not a user error. The
    // empty batch leads to a null condition below, which gives that answer, and the parser's
    // message is dropped.
    batch2.reset();
  }
  qr::TqrSqlCondExp* again = batch2 ? FilterCondition(*batch2) : nullptr;
  if (!again || !again->Equals(*condition)) {
    std::printf("mismatch: %s\n", shown.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

const std::vector<Command>& SqlCommands() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<Command> commands = {
      {"sql-tokens", "the SQL scanner's tokens of a text, one per line", "echo 'select 1' | qrtool sql-tokens",
       "[--keep] [--codes] < SQL",
       "Reads SQL text (UTF-8) on standard input and prints one line per token:\n"
       "  LINE:COL KIND NAME \"TEXT\"   (TEXT with \\\" \\\\ \\r \\n \\t \\xHH escapes)\n"
       "  --keep    keeps white space and comments as tokens\n"
       "  --codes   after the message, one more line on stderr: \"error=CODE line=L col=C\"\n"
       "On an unreadable character: the tokens read, the message on stderr, exit 1.\n",
       SqlTokens},
      {"sql-stream", "a stored statement tree, item by item, and its SQL text",
       "printf '\\377\\1\\0\\0\\0\\14TqrSqlColumn\\1\\0\\0\\0a' | qrtool sql-stream -", "FILE|-",
       "Reads one statement tree from FILE (\"-\": standard input) and prints each item as the\n"
       "writer writes it, two blanks per node level:\n"
       "  node CLASS vN | bool 0|1 | byte N | int N | int64 N | ansi \"TEXT\" | wide \"TEXT\"\n"
       "(texts escaped as sql-tokens prints them), then \"sql: \" and the tree's SQL text on one line.\n"
       "A truncated, corrupt or unknown stream prints the reason on stderr and exits 1.\n",
       SqlStream},
      {"sql-parse", "the statements the SQL parser builds from a text", "echo 'select a from t' | qrtool sql-parse",
       "[--tree|--switches] [--codes] < SQL",
       "Parses SQL text (UTF-8) on standard input and prints one line per top-level statement:\n"
       "its SQL text as the statement tree writes it, then \";\" (backslashes and control\n"
       "characters escaped as sql-tokens escapes them; double quotes stay as they are).\n"
       "  --tree       the whole batch item by item, as sql-stream prints a stored tree\n"
       "  --switches   \"batch log=L verbose=V timeout=N|-\", one \"opt OWNER NAME VALUE|-\" per #OPT\n"
       "               directive and one \"stmt N B=b I=i S=s\" per statement\n"
       "  --codes      after the message, one more line on stderr: \"error=CODE line=L col=C\", the\n"
       "               result code a client receives and the position (0 0 when the error has none)\n"
       "An invalid token, a syntax error or a refused statement prints the message on stderr, exit 1.\n",
       SqlParse},
      {"sql-roundtrip", "a parsed batch written, read back and written again",
       "echo 'select a from t' | qrtool sql-roundtrip", "< SQL",
       "Parses SQL text on standard input, writes the batch as a statement-tree stream, reads it\n"
       "back and writes it again.  Prints \"ok BYTES\" when both streams are the same, the tree read\n"
       "equals the one built and both give the same SQL text; else \"mismatch: bytes|equals|text\"\n"
       "and exit 1.  A text that does not parse prints the message on stderr, exit 1.\n",
       SqlRoundtrip},
      {"sql-cond", "a filter condition's SQL text, checked to read back the same",
       "echo 'a > 1 and b is null' | qrtool sql-cond", "< CONDITION",
       "Wraps the condition on standard input as a record filter does (\"SELECT * FROM x WHERE\n"
       "CONDITION;\"), parses it and prints the condition's SQL text.  Exit 0 when that text, wrapped\n"
       "and parsed again, gives an equal condition; else \"mismatch: TEXT\", exit 1.  A condition that\n"
       "does not parse prints the message on stderr, exit 1.\n",
       SqlCond},
  };
  return commands;
}

}  // namespace qrtool
