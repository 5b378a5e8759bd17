// sql-tokens: the SQL scanner's view of a text, one token per line, so the
// token kinds and positions can be checked from the shell.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "foundation/qrllWideString.h"
#include "qrtool.h"
#include "sql/qrSQLTok.h"

namespace qrtool {
namespace {

int SqlTokens(const Args& a) {
  bool keep = false;
  for (const std::string& arg : a) {
    if (arg != "--keep") return Usage("sql-tokens");
    keep = true;
  }
  std::string utf8((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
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
      {"sql-tokens", "[--keep] < SQL", SqlTokens},
  };
  return commands;
}

}  // namespace qrtool
