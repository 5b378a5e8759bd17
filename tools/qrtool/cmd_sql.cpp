// sql-tokens: the SQL scanner's view of a text, one token per line, so the
// token kinds and positions can be checked from the shell.
// sql-stream: a stored statement tree read back, printed item by item as the
// writer writes it again, and its SQL text.
#include "foundation/memory_stream.h"
#include "foundation/qrllWideString.h"
#include "qrtool.h"
#include "sql/qrSQLPSM.h"
#include "sql/qrSQLTok.h"
#include "sql/qrSqlCondExp.h"
#include "sql/qrSqlCondExpFunctions.h"
#include "sql/qrSqlCondExpPredicates.h"
#include "sql/qrSqlDataManip.h"
#include "sql/qrSqlTest.h"
#include "sql/qrsqlBase.h"
#include "sql/qrsqlDataDef.h"
#include "sql/qrsqlTableExp.h"
#include "sql/qrsqlViews.h"
#include "sql/sql_literals.h"
#include <cstdio>
#include <exception>
#include <string>

namespace qrtool {
namespace {

int SqlTokens(const Args& a) {
  bool keep = false;
  for (const std::string& arg : a) {
    if (arg != "--keep") return BadArgument("sql-tokens", "unknown option " + Quoted(arg));
    keep = true;
  }
  std::string utf8;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) {
    utf8.append(buffer, n);
    if (utf8.size() > kMaxInputBytes) return Failure("standard input", "longer than 16 MiB of SQL text");
  }
  if (std::ferror(stdin)) return Failure("standard input", "cannot be read");
  auto text = std::make_shared<const std::u16string>(qr::qrUtf8ToWide(utf8));
  qr::TqrSQLTokenizer tokenizer;
  std::unique_ptr<qr::TTokenList> list;
  bool ok = tokenizer.Tokenize(text, keep, list);
  for (int i = 0; list && i < list->Count(); ++i) {
    int kind = list->GetKind(i);
    std::printf("%d:%d %d %s \"%s\"\n", list->GetLine(i), list->GetColumn(i), kind,
                qr::qrSqlTokenKindName(kind).c_str(), qr::qrSqlEscapedText(list->View(i)).c_str());
  }
  if (ok) return 0;
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", qr::qrSqlInvalidTokenMessage(tokenizer.ErrorLine(), tokenizer.ErrorColumn()).c_str());
  return 1;
}

int SqlStream(const Args& a) {
  if (a.size() != 1) return Usage("sql-stream");
  std::vector<uint8_t> bytes;
  if (!ReadInputFile(a[0], bytes)) return 1;
  qr::qrRegisterSqlBase();
  qr::qrRegisterSqlLiterals();
  qr::qrRegisterSqlCondExp();
  qr::qrRegisterSqlPredicates();
  qr::qrRegisterSqlFunctions();
  qr::qrRegisterSqlTableExp();
  qr::qrRegisterSqlDataManip();
  qr::qrRegisterSqlTest();
  qr::qrRegisterSqlPSM();
  qr::qrRegisterSqlViews();
  qr::qrRegisterSqlDataDef();
  std::string listing, text;
  try {
    qr::TqrStaticMemoryStream in(bytes.data(), static_cast<int64_t>(bytes.size()));
    qr::TqrSqlPSMReader reader(&in);
    qr::qrOwned<qr::TqrSqlNode> root = reader.ReadNode(nullptr);
    if (int64_t left = reader.BytesLeft())
      return Failure(InputName(a[0]), std::to_string(left) + " bytes follow the statement tree");
    qr::TqrSqlPSMWriter(nullptr, &listing).WriteNode(*root);
    std::u16string sql = root->ToString();
    size_t first = sql.find_first_not_of(u' '), last = sql.find_last_not_of(u' ');
    if (first != std::u16string::npos) text = Escape(qr::qrWideToUtf8(sql.substr(first, last - first + 1)));
  } catch (const std::exception& e) {
    return Failure(InputName(a[0]), Escape(e.what()));
  }
  std::fputs(listing.c_str(), stdout);
  std::printf("sql: %s\n", text.c_str());
  return 0;
}

}  // namespace

const std::vector<Command>& SqlCommands() {
  static const std::vector<Command> commands = {
      {"sql-tokens", "the SQL scanner's tokens of a text, one per line", "echo 'select 1' | qrtool sql-tokens",
       "[--keep] < SQL",
       "Reads SQL text (UTF-8) on standard input and prints one line per token:\n"
       "  LINE:COL KIND NAME \"TEXT\"   (TEXT with \\\" \\\\ \\r \\n \\t \\xHH escapes)\n"
       "  --keep   keeps white space and comments as tokens\n"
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
  };
  return commands;
}

}  // namespace qrtool
