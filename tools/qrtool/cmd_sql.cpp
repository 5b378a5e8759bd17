// sql-tokens: the SQL scanner's view of a text, one token per line, so the
// token kinds and positions can be checked from the shell.
#include "foundation/qrllWideString.h"
#include "qrtool.h"
#include "sql/qrSQLTok.h"
#include <cstdio>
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
  };
  return commands;
}

}  // namespace qrtool
