// SQL scanner and keyword table (see qrSQLTok.h).
#include "sql/lex/qrSQLTok.h"
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllWideString.h"
#include "sql/sql_errors.h"
#include <algorithm>
#include <array>

namespace qr {

namespace {

// Splits UTF-16 SQL text into numbered token kinds, and converts or escapes text around that job.
// Tokenize notes where a token starts, lets Scan pick a reader from the first character and adds
// the result to the list, until the text ends or a token cannot be read; it then leaves the line
// and column in errorLine_ and errorColumn_. The readers share one position and go back to their
// mark when they fail partway, so Scan can try another reading. An entry's index in this table is
// its kind number: the keyword tree, the kind names and the bare numbers in Scan all depend on
// this order.
const char* const kKindNames[kSqlTokenKindCount] = {
    "<eof>", "<identifier>", "<float_literal>", "<integer_literal>", "<character_string_literal>", "<quoted_temp_name>",
    "<quoted_name>", "<bracketed_binary_string_literal>", "<comment1>", "<comment2>", "<comment3>", "<white_space>",
    "%%", "::", "<=", ">=", "<>", "||",
    "%", "&", "/", ";", "?", ":",
    ".", "=", ")", "(", "*", "<",
    ">", ",", "+", "-", "COUNT", "ALL",
    "DISTINCT", "MIN", "MAX", "SUM", "AVG", "MED",
    "STD", "LIST", "ANY", "SOME", "ALTER", "IF",
    "EXISTS", "IGNORE", "TABLE", "COLUMN", "SET", "DEFAULT",
    "DROP", "CONSTRAINT", "NOT", "NULL", "CAST", "AS",
    "TO", "ASSERT", "ORDER", "EMPTY", "PRIMARY", "UNIQUE",
    "CHECK", "REFERENCES", "ON", "UPDATE", "DELETE", "BETWEEN",
    "AND", "TRUE", "FALSE", "UNKNOWN", "LEAVE", "START",
    "COMMIT", "ROLLBACK", "ELSE", "END", "OR", "ITERATE",
    "CREATE", "ASSEMBLY", "AUTHORIZATION", "FROM", "FUNCTION", "RETURNS",
    "RETURN", "EXTERNAL", "IN", "OUT", "INOUT", "LANGUAGE",
    "SQL", "DETERMINISTIC", "NO", "CONTAINS", "READS", "MODIFIES",
    "CALLED", "PROCEDURE", "INDEX", "GLOBAL", "LOCAL", "WITH",
    "CHARACTER", "LOCALE", "LIKE", "TRIGGER", "INSERT", "OF",
    "REFERENCING", "ROW", "FOR", "EACH", "WHEN", "TEXT",
    "LARGE", "CHAR", "CLOB", "SHORTSTRING", "VARYING", "VARCHAR",
    "SINGLECHAR", "NULLSTRING", "NATIONAL", "NCHAR", "NVARCHAR", "NTEXT",
    "NCLOB", "NSINGLECHAR", "COLLATE", "BLOB", "BINARY", "IMAGE",
    "BYTEARRAY", "TINYINT", "BYTE", "WORD", "DWORD", "INT",
    "INTEGER", "SMALLINT", "SHORTINT", "LARGEINT", "BIGINT", "AUTOINC",
    "FLOAT", "REAL", "DOUBLE", "PRECISION", "EXTENDED", "MONEY",
    "NUMERIC", "DECIMAL", "DEC", "DATE", "TIME", "DATETIME",
    "TIMESTAMP", "BOOL", "BOOLEAN", "RECREV", "GUID", "DECLARE",
    "WHERE", "CALL", "THEN", "ELSEIF", "CASE", "INTO",
    "VALUES", "INTERVAL", "IS", "CROSS", "JOIN", "NATURAL",
    "INNER", "LEFT", "RIGHT", "FULL", "USING", "ESCAPE",
    "MATCH", "INTERSECT", "REPEAT", "UNTIL", "CHARACTER_LENGTH", "CHAR_LENGTH",
    "OCTET_LENGTH", "COALESCE", "EXTRACT", "NULLIF", "POSITION", "SUBSTRING",
    "SYSTEM_ROW#", "TRIM", "LEADING", "TRAILING", "BOTH", "SELECT",
    "GROUP", "BY", "HAVING", "PASSWORDS", "BEGIN", "ATOMIC",
    "FOREIGN", "UNION", "EXCEPT", "SIGNAL", "TRY", "CATCH",
    "WHILE", "DO", "YEAR", "MONTH", "DAY", "HOUR",
    "MINUTE", "SECOND", "#B", "#I", "#L", "#OPT",
    "#S", "#T", "#V", "ADD", "AFTER", "ASC",
    "BEFORE", "BLOCK", "BLOCKSIZE", "CASCADE", "CHARACTERS", "CLR",
    "CODEPAGE", "COLLATION", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER",
    "DATA", "DESC", "DESCRIPTION", "ENCRYPT", "ENCRYPTION", "ENGINE",
    "FIRST", "GROW", "GROWSIZE", "INITIAL", "INITIALSIZE", "INPUT",
    "KANA", "KEY", "LAST", "LOCALTIME", "LOCALTIMESTAMP", "LOGMESSAGE",
    "N", "NAME", "NEW", "NEWGUID", "NONSPACE", "NULLS",
    "OBJECT", "OCTETS", "OLD", "ONLY", "OUTER", "PARTIAL",
    "PERCENT", "REMOVE", "RENAME", "RESTRICT", "ROUTINE", "SERIALIZABLE",
    "SESSION_USER", "SIMPLE", "SIZE", "SNAPSHOT", "SORT", "STORAGE",
    "STRING", "SYMBOLS", "TEMPORARY", "TOP", "TRANSACTION", "TYPE",
    "U", "UESCAPE", "USE", "USER", "VIEW", "WIDTH",
    "WORK", "X",
};

const TTernaryTree& KeywordTree() {
  static const TTernaryTree tree = [] {
    TTernaryTree t;
    // Starting at 34 keeps the placeholders and symbols below it out of the tree, so a lookup of
    // "%%" finds no keyword.
    for (int kind = tkFirstReserved; kind <= tkLastKind; ++kind) {
      std::u16string word;
      for (const char* p = kKindNames[kind]; *p; ++p) word += char16_t(*p);
      t.Insert(word, kind);
    }
    return t;
  }();
  return tree;
}

// Everything from 127 up counts as a letter, including the no-break space and both halves of a
// surrogate pair, so a character beyond U+FFFF passes as two name characters. '@' is missing here
// because only Identifier lets it come first.
bool IsIdentifierStart(char16_t c) {
  return c == '!' || c == '#' || c == '$' || (c >= 'A' && c <= 'Z') || c == '\\' || (c >= '^' && c <= '`') ||
         (c >= 'a' && c <= '{') || c == '}' || c == '~' || c >= 127;
}
bool IsIdentifierPart(char16_t c) { return IsIdentifierStart(c) || (c >= '0' && c <= '9') || c == '@'; }
// Characters allowed between double quotes, ASCII only. The double quote, '<' and '>' are left
// out, which is what stops the loops in QuotedName and QuotedTempName at their closing marks.
bool IsNameChar(char16_t c) {
  return c == ' ' || c == '!' || (c >= '#' && c <= '&') || c == '(' || c == ')' || c == '+' || c == '-' || c == '.' ||
         (c >= '0' && c <= ':') || (c >= '@' && c <= '_') || (c >= 'a' && c <= '{') || c == '}' || c == '~';
}
bool IsDigit(char16_t c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char16_t c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool IsWhiteSpace(char16_t c) { return c == 9 || c == 10 || c == 13 || c == 32; }

}  // namespace

const std::string& qrSqlTokenKindName(int kind) {
  // The extra last element stays an empty string and answers for every kind out of range, so the
  // returned reference stays valid for the rest of the program.
  static const std::array<std::string, kSqlTokenKindCount + 1> names = [] {
    std::array<std::string, kSqlTokenKindCount + 1> a;
    for (int k = 0; k < kSqlTokenKindCount; ++k) a[k] = kKindNames[k];
    return a;
  }();
  return names[kind >= 0 && kind < kSqlTokenKindCount ? kind : kSqlTokenKindCount];
}

int qrSqlKeywordKind(std::u16string_view word) {
  // The tree reads a 0 as the end of the word.
  if (word.find(u'\0') != std::u16string_view::npos) return 0;
  return KeywordTree().Find(word);
}

bool IsReservedWord(std::u16string_view word) {
  int kind = qrSqlKeywordKind(word);
  // A word that is no keyword has kind 0 and falls below the range. "#I" (225) is inside it, while
  // "#L" (226) is a keyword but not a reserved one.
  return kind >= tkFirstReserved && kind <= tkLastReserved;
}

std::string qrSqlInvalidTokenMessage(int line, int column) {
  return Format("Invalid token: error at line %d pos %d", {line, column});
}

EqrSqlException qrSqlInvalidTokenError(int line, int column) {
  return qrSqlPositionedError(qrErrSqlInvalidToken, qrSqlInvalidTokenMessage(line, column), line, column);
}

std::u16string qrSqlTextFromUtf8(std::string_view utf8) {
  const size_t bad = qrFindInvalidUtf8(utf8);
  if (bad == std::string_view::npos) return qrUtf8ToWide(utf8);
  int line = 0, column = 0;
  // Built in its own statement because line and column are passed by reference. Inside the
  // argument list of the throw, the order of evaluation would be open and the zeros could be read
  // instead.
  std::string text = qrInvalidUtf8StatementText(utf8, bad, line, column);
  throw qrSqlPositionedError(qrErrSqlInvalidToken, std::move(text), line, column);
}

bool TqrSQLTokenizer::Digits() {
  if (!IsDigit(Current()) || AtEnd()) return false;
  while (!AtEnd() && IsDigit(Current())) Next();
  return true;
}

// Reads an optional exponent whole or not at all. In "1.5e+" no digit follows the sign, so the
// position returns to the 'e': the number ends as "1.5", and "e" and "+" become tokens of their
// own.
bool TqrSQLTokenizer::Exponent() {
  Mark();
  bool ok = (Accept('E') || Accept('e'));
  if (ok && !Accept('+')) Accept('-');
  return Unmark(ok && Digits());
}

// Each path from Mark must reach exactly one Unmark, and the marks nest, since Exponent sets its
// own inside this one.
bool TqrSQLTokenizer::FloatLiteral() {
  Mark();
  if (Digits()) {
    if (Accept('.')) {
      while (!AtEnd() && IsDigit(Current())) Next();
      // The result is ignored because the point already makes this a float: "1.", "1.5" and
      // "1.5e3" all qualify.
      Exponent();
      return Unmark(true);
    }
    // Without a point only an exponent makes a float. "12e3" is accepted, while "12" fails and
    // goes back to the '1' for Scan to read as an integer.
    return Unmark(Exponent());
  }
  bool ok = Accept('.') && Digits();
  if (ok) Exponent();
  return Unmark(ok);
}

bool TqrSQLTokenizer::Identifier() {
  if (AtEnd() || !(IsIdentifierStart(Current()) || Current() == '@')) return false;
  Next();
  while (!AtEnd() && IsIdentifierPart(Current())) Next();
  return true;
}

bool TqrSQLTokenizer::QuotedTempName() {
  Mark();
  bool ok = Accept('"') && Accept('<');
  while (ok && !AtEnd() && IsNameChar(Current())) Next();
  return Unmark(ok && Accept('>') && Accept('"'));
}

// The loop may run zero times, so "" is read as a quoted name. There is no escape for a double
// quote inside: the next one ends the name.
bool TqrSQLTokenizer::QuotedName() {
  Mark();
  bool ok = Accept('"');
  while (ok && !AtEnd() && IsNameChar(Current())) Next();
  return Unmark(ok && Accept('"'));
}

// Checks the literal but leaves it as written, so the token keeps its quotes and doubled quotes.
// In 'it''s' the pair is stepped over as one and the last quote ends the literal. Line breaks are
// allowed inside; reaching the end of the text first is a failure.
bool TqrSQLTokenizer::StringLiteral() {
  Mark();
  if (!Accept('\'')) return Unmark(false);
  for (;;) {
    if (AtEnd()) return Unmark(false);
    const char16_t c = Current();
    if (c == '\'') {
      if (Peek(1) != '\'') break;
      Advance(2);
    } else if (c == 0) {
      // A text column ends its value at a NUL: the literal would be stored
      // cut, so it is refused whole.
      return Unmark(false);
    } else if (c >= 0xD800 && c < 0xDC00 && Peek(1) >= 0xDC00 && Peek(1) < 0xE000) {
      // Both halves go in one step, as with D83D DE00. Moving by one would leave the low half to
      // the next branch, which refuses it.
      Advance(2);
    } else if (c >= 0xD800 && c < 0xE000) {
      // Half a surrogate pair is no character: it would be stored as '?'.
      return Unmark(false);
    } else {
      Next();
    }
  }
  return Unmark(Accept('\''));
}

bool TqrSQLTokenizer::BinaryString() {
  Mark();
  bool ok = Accept('[');
  int digits = 0;
  while (ok && !AtEnd() && IsHexDigit(Current())) {
    Next();
    ++digits;
  }
  // Two hex digits make a byte, so "[0AFF]" passes with four digits, while "[]" and "[ABC]" are
  // refused.
  return Unmark(ok && digits > 0 && digits % 2 == 0 && Accept(']'));
}

// "--" or "//" up to the first line break (kept in the comment) or the end of
// the text.  Ending only at a carriage return would swallow the following
// lines of text that uses line feeds alone.
bool TqrSQLTokenizer::LineComment() {
  // The caller has already seen both characters, so no mark is needed and this reader cannot fail.
  Advance(2);
  while (!AtEnd()) {
    char16_t c = Current();
    Next();
    // Tested after Next, so the break belongs to the comment. With CR LF the comment ends at the
    // CR and the LF starts a white space token.
    if (c == 13 || c == 10) break;
  }
  return true;
}

bool TqrSQLTokenizer::BlockComment() {
  Mark();
  Advance(2);
  while (!AtEnd()) {
    if (Current() == '*' && Peek(1) == '/') {
      Advance(2);
      return Unmark(true);
    }
    Next();
  }
  return Unmark(false);
}

int TqrSQLTokenizer::Scan() {
  char16_t c = Current();
  if (c >= 127) return Identifier() ? tkIdentifier : -1;
  switch (c) {
    case 9: case 10: case 13: case 32:
      while (!AtEnd() && IsWhiteSpace(Current())) Next();
      return tkWhiteSpace;
    // No keyword in the table starts with any of these characters, so the lookup is skipped. A new
    // keyword beginning with Q or Z would not be recognised until its letter is taken out of this
    // case.
    case '!': case '$': case '@': case '\\': case '^': case '_': case '`': case 'Q': case 'Z': case 'q': case 'z':
    case '{': case '}': case '~':
      return Identifier() ? tkIdentifier : -1;
    case '"':
      if (QuotedTempName()) return tkQuotedTempName;
      return QuotedName() ? tkQuotedName : -1;
    case '\'':
      return StringLiteral() ? tkString : -1;
    case '[':
      return BinaryString() ? tkBinaryString : -1;
    case '.':
      // Tried before the single point, so ".5" is one float, while "." before anything but a digit
      // is kind 24.
      if (FloatLiteral()) return tkFloat;
      Next();
      return 24;
    case '-':
      if (Peek(1) == '-' && LineComment()) return tkComment2;
      Next();
      return 33;
    case '/':
      if (Peek(1) == '/' && LineComment()) return tkComment1;
      if (Peek(1) == '*' && BlockComment()) return tkComment3;
      Next();
      return 20;
    case '%':
      Next();
      return Accept('%') ? 12 : 18;
    case ':':
      Next();
      return Accept(':') ? 13 : 23;
    case '<':
      Next();
      if (Accept('=')) return 14;
      return Accept('>') ? 16 : 29;
    case '>':
      Next();
      return Accept('=') ? 15 : 30;
    case '&': Next(); return 19;
    case '(': Next(); return 27;
    case ')': Next(); return 26;
    case '*': Next(); return 28;
    case '+': Next(); return 32;
    case ',': Next(); return 31;
    case ';': Next(); return 21;
    case '=': Next(); return 25;
    case '?': Next(); return 22;
    case '|':
      if (Peek(1) != '|') return -1;
      Advance(2);
      return 17;
    default:
      break;
  }
  if (IsDigit(c)) {
    // The float must be tried first, since Digits would take just the "12" of "12.5". After a
    // failure the position is back at the first digit.
    if (FloatLiteral()) return tkFloat;
    Digits();
    return tkInteger;
  }
  if (IsIdentifierStart(c)) {
    if (!Identifier()) return -1;
    // The whole identifier is read before the lookup, so "SELECTED" is not split after "SELECT".
    int kind = c == '#' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
                   ? KeywordTree().Find(std::u16string_view(*text_).substr(tokenStart_, current_ - tokenStart_))
                   : 0;
    return kind ? kind : tkIdentifier;
  }
  return -1;  // "]", NUL and the other control characters
}

bool TqrSQLTokenizer::Tokenize(TqrSqlSource text, bool keepWhiteSpace, std::unique_ptr<TTokenList>& list) {
  list.reset();
  try {
    list = std::make_unique<TTokenList>(text);
    if (text->size() > UINT32_MAX) {
      errorLine_ = errorColumn_ = 1;
      return false;
    }
    Reset(text.get());
    for (;;) {
      // Saved before Scan moves on, so that a token and an error in it are both reported where the
      // token begins.
      tokenStart_ = current_;
      tokenLine_ = line_;
      tokenColumn_ = column_;
      if (AtEnd() || Current() == 0) {
        // Only a run of NULs to the end of the text ends it early; a NUL with
        // text behind it would hide that text from every later check.
        for (uint32_t p = current_; p < end_; ++p)
          if ((*text_)[p] != 0) {
            errorLine_ = line_;
            errorColumn_ = column_;
            return false;
          }
        // The end token is empty, with start and end equal. For a text followed by NULs it lies at
        // the first NUL.
        list->Add(current_, current_, line_, column_, tkEof);
        return true;
      }
      int kind = Scan();
      if (kind < 0) {
        // The tokens read before the error stay in the list, so the caller must go by the return
        // value and not by whether a list exists.
        errorLine_ = tokenLine_;
        errorColumn_ = tokenColumn_;
        return false;
      }
      // Kinds 8 to 11, the comments and white space, are contiguous, so one range test drops them
      // all. Dropped tokens still move the position, and later lines and columns stay right.
      if (keepWhiteSpace || kind < tkComment1 || kind > tkWhiteSpace) {
        try {
          list->Add(tokenStart_, current_, tokenLine_, tokenColumn_, kind);
        } catch (const Exception&) {  // "Token too long"
          errorLine_ = tokenLine_;
          errorColumn_ = tokenColumn_;
          return false;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    errorLine_ = tokenLine_;
    errorColumn_ = tokenColumn_;
    return false;
  }
}

int TqrSQLTokenizer::WholeTokenKind(const std::u16string& text) {
  if (text.empty() || text.size() > kMaxTokenLength) return -1;
  Reset(&text);
  if (Current() == 0) return -1;
  int kind = Scan();
  // One Scan must use up the text: for "a b" it stops after the "a", at 1 instead of 3, and the
  // answer is -1. White space or a comment alone does count as one token.
  return kind >= 0 && current_ == end_ ? kind : -1;
}

}  // namespace qr

namespace qr {

std::string qrSqlEscapedText(std::u16string_view text) {
  std::string out;
  // Start of the run not yet written. Runs are converted whole, so surrogate pairs stay together;
  // for a, tab, b the tab flushes "a", adds its escape and sets this to 2, and the last flush
  // writes "b".
  size_t plain = 0;
  auto flush = [&](size_t to) {
    if (to > plain) out += qrWideToUtf8(text.substr(plain, to - plain));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    const char* esc = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\r' ? "\\r" : c == '\n' ? "\\n" : c == '\t' ? "\\t" : nullptr;
    if (!esc && c >= 0x20 && c != 0x7F) continue;
    flush(i);
    out += esc ? std::string(esc) : Format("\\x%.2x", {int(c)});
    plain = i + 1;
  }
  flush(text.size());
  return out;
}

}  // namespace qr
