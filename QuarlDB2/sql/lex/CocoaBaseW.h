// Language-neutral machinery under the SQL front end: the token list a
// scanner fills and a parser reads, the scanner base with its character
// primitives and mark stack, and the ternary tree that holds keywords.
//
// Owns: a token list owns its pages and shares ownership of the UTF-16 source
// text, so no token record outlives the characters it describes.  Pages it
// frees go to a cache of four per thread, from which the thread's next
// lists take theirs.
// Invariants:
//  1. A token record is 8 bytes: a 32-bit offset into the source, the kind in
//     bits 0-9 of a 16-bit field whose bits 10-15 carry bits 16-21 of the
//     length, and the low 16 bits of the length.  Tokens are at most
//     4,194,303 characters long; Add refuses a longer one before counting it.
//  2. Pages hold exactly kTokensPerPage records; token i lies in page
//     i / kTokensPerPage at slot i % kTokensPerPage.  Only the first token of
//     each page has a stored line and column; every other position is
//     recomputed from the source on demand (they are needed for messages).
//  3. Every lookup by token number checks the number against Count.
//  4. Parser: pass 1 writes one record per decision at the record position
//     and restores (position, record position) on failure, so the records of
//     a failed attempt are overwritten later; pass 2 reads the same records
//     in the same order and never searches.  The parse stack is fixed at
//     kParseStackSize entries; overflowing it makes Parse answer false.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qr {

using TqrSqlSource = std::shared_ptr<const std::u16string>;

inline constexpr int kTokensPerPage = 8190;
inline constexpr uint32_t kMaxTokenLength = (1u << 22) - 1;

struct TTokenSpan {
  uint32_t Offset;      // first character, counted from the start of the source
  uint16_t KindHigh;    // bits 0-9 kind, bits 10-15 length bits 16-21
  uint16_t LengthLow;   // length bits 0-15
  int Kind() const { return KindHigh & 0x3FF; }
  uint32_t Length() const { return (uint32_t(KindHigh >> 10) << 16) | LengthLow; }
};
static_assert(sizeof(TTokenSpan) == 8);

struct TTokenPage {
  int32_t Count;
  int32_t Line;
  int32_t Column;
  int32_t Reserved;
  TTokenSpan Records[kTokensPerPage];
};
static_assert(sizeof(TTokenPage) == 65536);

class TTokenList {
 public:
  explicit TTokenList(TqrSqlSource source);
  TTokenList(const TTokenList&) = delete;
  TTokenList& operator=(const TTokenList&) = delete;

  // Appends a token of `kind` covering source characters [start, end) whose
  // first character is at (line, column).  Raises "Token too long" for a
  // token longer than kMaxTokenLength; the list is then unchanged.
  void Add(uint32_t start, uint32_t end, int line, int column, int kind);

  int Count() const { return count_; }
  const std::u16string& Source() const { return *source_; }
  const TqrSqlSource& SharedSource() const { return source_; }

  // All of these raise "Invalid token index" for a number outside 0..Count-1.
  const TTokenSpan& GetToken(int i) const;
  int GetKind(int i) const { return GetToken(i).Kind(); }
  uint32_t GetStart(int i) const { return GetToken(i).Offset; }
  uint32_t GetEnd(int i) const { return GetToken(i).Offset + GetToken(i).Length(); }
  uint32_t GetLength(int i) const { return GetToken(i).Length(); }
  int GetLine(int i) const;
  int GetColumn(int i) const;
  // Line and column one past the token's last character.
  int GetEndLine(int i) const;
  int GetEndColumn(int i) const;
  // The source from the first character of a to the last of b.
  std::u16string GetText(int a, int b) const;
  std::u16string_view View(int i) const;
  // Decimal value of the token's digits; raises "Integer value out of range"
  // rather than wrapping.
  int32_t GetInteger(int i) const;
  int64_t GetInt64(int i) const;

  std::u16string WideText(int i) const { return std::u16string(View(i)); }
  // Low byte of each character; the callers use it for identifiers, keywords
  // and literals only.
  std::string AnsiText(int i) const;
  // Without a surrounding pair of ' or " (doubled quotes inside stay doubled).
  std::u16string UnquotedWideText(int i) const;
  std::string UnquotedAnsiText(int i) const;
  // " at line %d, pos %d"
  std::string PositionText(int i) const;
  // Same characters (or the same token) in both lists.
  static bool SameText(const TTokenList* la, int a, const TTokenList* lb, int b);

 private:
  struct PageDeleter {
    void operator()(TTokenPage* p) const;
  };
  using PagePtr = std::unique_ptr<TTokenPage, PageDeleter>;
  const TTokenPage& PageOf(int i) const { return *pages_[size_t(i) / kTokensPerPage]; }

  TqrSqlSource source_;
  std::vector<PagePtr> pages_;
  int count_ = 0;
};

// Scanner base: character primitives over one source text.  Positions are
// offsets into the source; a line feed starts a new line, every other
// character is one column.
class TBaseTokenizer {
 public:
  virtual ~TBaseTokenizer() = default;

  // Tokenizes the whole text into a new list stored in `list` (also on
  // failure, holding the tokens read).  True when the text was read to its
  // end; false at an invalid token, with ErrorLine/ErrorColumn naming the
  // first character that could not be read.  Raises nothing.
  virtual bool Tokenize(TqrSqlSource text, bool keepWhiteSpace, std::unique_ptr<TTokenList>& list) = 0;

  int ErrorLine() const { return errorLine_; }
  int ErrorColumn() const { return errorColumn_; }

 protected:
  void Reset(const std::u16string* text);
  bool AtEnd() const { return current_ >= end_; }
  char16_t Current() const { return current_ < end_ ? (*text_)[current_] : 0; }
  char16_t Peek(uint32_t i) const { return current_ + i < end_ ? (*text_)[current_ + i] : 0; }
  void Next();
  void Advance(uint32_t n);
  bool Accept(char16_t c);
  bool AcceptOther(char16_t c);
  void Mark();
  // Pops the mark stack; on failure restores the position saved by Mark.
  bool Unmark(bool success);

  const std::u16string* text_ = nullptr;
  uint32_t tokenStart_ = 0;
  uint32_t current_ = 0;
  uint32_t end_ = 0;
  int line_ = 1;
  int column_ = 1;
  int tokenLine_ = 1;
  int tokenColumn_ = 1;
  int errorLine_ = 0;
  int errorColumn_ = 0;

 private:
  struct MarkEntry {
    uint32_t Position;
    int Line;
    int Column;
  };
  int markCount_ = 0;
  MarkEntry marks_[4] = {};
};

// Words mapped to non-zero values; lookup folds a-z to A-Z.
class TTernaryTree {
 public:
  // Characters are stored as given; `value` must not be 0.
  void Insert(std::u16string_view word, int value);
  // The value stored for `word` (ASCII letters folded to upper case), or 0.
  int Find(std::u16string_view word) const;

 private:
  struct Node {
    int32_t Lower = -1, Equal = -1, Higher = -1;
    int32_t Value = 0;
    char16_t Char = 0;
  };
  std::vector<Node> nodes_;  // node 0 is the root once anything is stored
};

inline constexpr int kParseStackSize = 350;

// Machinery of the two-pass parser: pass 1 (Parse) recognises and records
// which alternative each choice took; pass 2 (Build) replays the records.
class TBaseParser {
 public:
  explicit TBaseParser(const TTokenList* tokens) : tokens_(tokens) {}
  virtual ~TBaseParser() = default;
  TBaseParser(const TBaseParser&) = delete;
  TBaseParser& operator=(const TBaseParser&) = delete;

  // True when the whole token list forms the start production.  Syntax
  // errors and a full parse stack answer false; nothing is raised.
  virtual bool Parse() = 0;
  // Replays a successful Parse and builds its result.
  virtual void Build() = 0;
  virtual std::string GetKindName(int kind) const = 0;

  int FurthestFailure() const { return furthestFailure_; }
  int ExpectedCount() const { return int(expected_.size()); }
  // The i-th distinct kind expected at the furthest failure, in the order
  // noted; raises "Invalid failed token index" outside 0..count-1.
  int GetExpected(int i) const;
  // "a, b or c": the expected kinds' names, one-character names quoted,
  // sorted without regard to case, each once.
  std::string GetExpectedText() const;

  // Opt-in memo of (production, position) -> (result, end, records), so a
  // production is recognised at most once per position in pass 1.
  void SetMemoEnabled(bool on) { memoEnabled_ = on; }
  int MemoHits() const { return memoHits_; }
  const std::vector<int>& Records() const { return records_; }
  // Token number at which the parse stack filled during the last Parse, or
  // -1 when it never did.
  int StackFullAt() const { return stackFullAt_; }

 protected:
  // Runs pass 1 from a clean state; catches the errors raised while
  // recognising (a full stack) and then answers false.
  template <typename F>
  bool RunParse(F&& start) {
    BeginParse();
    try {
      bool ok = start();
      if (ok) records_.resize(size_t(recordPosition_));
      return ok;
    } catch (const std::exception&) {
      records_.clear();
      return false;
    }
  }
  void BeginParse();
  void BeginBuild() { position_ = recordPosition_ = 0; }

  // Pass 1 primitives.
  bool Expect(int kind);
  bool ExpectRange(int lowest, int highest);
  void Push();
  void PushRecord(int value);
  void Retry(int value);
  bool Pop(bool success);
  void PopRestore();
  void PopRecord(int value);
  void Drop();  // removes the top entry, keeping position and records
  // Forgets what the memo knows; a caller that will never come back before
  // the current position frees it this way.
  void ClearMemo() {
    memo_.clear();
    memoRecords_.clear();
  }
  void Record(int value);
  // Recognises `production` at the position through the memo when enabled.
  template <typename F>
  bool Memo(int production, F&& recognise) {
    if (!memoEnabled_) return recognise();
    uint64_t key = (uint64_t(uint32_t(production)) << 32) | uint32_t(position_);
    if (auto it = memo_.find(key); it != memo_.end()) {
      ++memoHits_;
      return ReplayMemo(it->second);
    }
    int startRecord = recordPosition_;
    bool ok = recognise();
    MemoEntry& e = memo_[key];
    e.Success = ok;
    e.End = position_;
    e.First = int(memoRecords_.size());
    e.Count = ok ? recordPosition_ - startRecord : 0;
    if (ok) memoRecords_.insert(memoRecords_.end(), records_.begin() + startRecord, records_.begin() + recordPosition_);
    return ok;
  }

  // Pass 2 primitives.
  int NextRecord();
  void Skip() { ++position_; }
  int PrevToken() const { return position_ - 1; }
  int32_t PrevInteger() const { return tokens_->GetInteger(PrevToken()); }
  int64_t PrevInt64() const { return tokens_->GetInt64(PrevToken()); }
  std::u16string TextBetween(int a, int b) const { return tokens_->GetText(a, b); }

  const TTokenList* tokens_;
  int position_ = 0;
  int recordPosition_ = 0;

 private:
  struct StackEntry {
    int Position;
    int RecordPosition;
  };
  // The records a success wrote lie in memoRecords_ from First, Count long:
  // one arena instead of one allocation per entry.
  struct MemoEntry {
    bool Success = false;
    int End = 0;
    int First = 0;
    int Count = 0;
  };
  bool ReplayMemo(const MemoEntry& e);
  // Inline: pass 1 writes one record per decision, the hottest call.
  void Write(int value) {
    if (size_t(recordPosition_) < records_.size())
      records_[size_t(recordPosition_)] = value;
    else
      records_.push_back(value);
    ++recordPosition_;
  }
  void NoteExpected(int kind);

  int stackTop_ = 0;
  int furthestFailure_ = -1;
  int stackFullAt_ = -1;
  std::vector<int> records_;
  std::vector<int> expected_;
  std::bitset<1024> expectedSet_;
  bool memoEnabled_ = false;
  int memoHits_ = 0;
  std::unordered_map<uint64_t, MemoEntry> memo_;
  std::vector<int> memoRecords_;
  StackEntry stack_[kParseStackSize] = {};
};

}  // namespace qr
