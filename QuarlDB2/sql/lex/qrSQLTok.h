// The SQL scanner: turns UTF-16 SQL text into a token list and owns the
// numbering of token kinds, which the parser and every statement-tree node
// depend on, and the keyword table that names them.
//
// Invariants:
//  1. Kind numbers never change: 0 end, 1-11 literals, names, comments and
//     white space, 12-33 symbols, 34-223 reserved words, 224-230 directives,
//     231-301 non-reserved words.  Keywords match without regard to ASCII case.
//  2. The keyword tree is built once, on first use, and only read afterwards,
//     so scanners in several threads may run at once.
//  3. A comment ends at the first carriage return or line feed (included) or
//     at the end of the text; a trailing run of NUL characters ends the text,
//     any other NUL is an invalid token.
#pragma once

#include "sql/lex/CocoaBaseW.h"
#include "sql/sql_errors.h"
#include <string>
#include <string_view>

namespace qr {

enum TqrSqlTokenKind : int {
  tkEof = 0,
  tkIdentifier = 1,
  tkFloat = 2,
  tkInteger = 3,
  tkString = 4,
  tkQuotedTempName = 5,
  tkQuotedName = 6,
  tkBinaryString = 7,
  tkComment1 = 8,
  tkComment2 = 9,
  tkComment3 = 10,
  tkWhiteSpace = 11,
  tkFirstSymbol = 12,
  tkLastSymbol = 33,
  tkFirstReserved = 34,
  tkLastReserved = 225,  // the directives #B and #I count as reserved
  tkSelect = 203,
  tkFirstDirective = 224,
  tkOpt = 227,
  tkLastDirective = 230,
  tkFirstNonReserved = 231,
  tkLastKind = 301,
};
inline constexpr int kSqlTokenKindCount = 302;

// The kind's name ("<identifier>", "(", "SELECT"); "" outside 0..301.
const std::string& qrSqlTokenKindName(int kind);
// The keyword kind of a word (34..301), or 0 when it is no keyword.
int qrSqlKeywordKind(std::u16string_view word);
// True when the word is a reserved keyword (kinds 34 to 225).
bool IsReservedWord(std::u16string_view word);

class TqrSQLTokenizer : public TBaseTokenizer {
 public:
  bool Tokenize(TqrSqlSource text, bool keepWhiteSpace, std::unique_ptr<TTokenList>& list) override;
  // The kind of the one token that is the whole of `text`, or -1 when the
  // text is empty, holds more than one token or cannot be read: what
  // Tokenize would answer, without building a list.
  int WholeTokenKind(const std::u16string& text);

 private:
  int Scan();  // kind of the token at tokenStart_, or -1 when none can be read
  bool Identifier();
  bool QuotedTempName();
  bool QuotedName();
  bool StringLiteral();
  bool BinaryString();
  bool FloatLiteral();
  bool Exponent();
  bool Digits();
  bool LineComment();
  bool BlockComment();
};

// "Invalid token: error at line %d pos %d".
std::string qrSqlInvalidTokenMessage(int line, int column);
// qrErrSqlInvalidToken with that message and the position details (not
// raised).
EqrSqlException qrSqlInvalidTokenError(int line, int column);
// Statement text given as UTF-8, as UTF-16.  Text that is not well-formed
// UTF-8 is refused (qrErrSqlInvalidToken) naming the line and column of the
// first bad byte, rather than stored with characters guessed.
std::u16string qrSqlTextFromUtf8(std::string_view utf8);

}  // namespace qr

namespace qr {
// Text for people: UTF-8 with \" \\ \r \n \t escaped and every other control
// character as \xHH, so each token or name prints on one line.
std::string qrSqlEscapedText(std::u16string_view text);
}  // namespace qr
