// Token list, scanner base and ternary tree (see CocoaBaseW.h).
#include "sql/lex/CocoaBaseW.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/platform_exceptions.h"
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <new>

namespace qr {

namespace {
// Stores tokens in 64 KiB pages, gives scanners their character stepping, looks words up in a
// ternary tree, and recognises token sequences with backtracking. Tokens go in through Add and are
// read back by number, their text and most positions being worked out from the shared source. The
// parser reads kinds from such a list and writes its decisions to a record vector, which
// NextRecord then reads back in the same order. Backtracking works by saving positions and going
// back to them, both in the scanner's marks and on the parser's stack. Pages pass through a small
// per-thread cache, and each must be freed with the alignment it was allocated with.
constexpr std::align_val_t kPageAlign{65536};

// Pages given back are kept for the thread's next token lists: a 64 KiB
// aligned block taken from the heap and returned for every short statement
// makes the heap consolidate its free chunks each time.  Plain data, so a
// list freed after the thread's cleanup ran still finds it (closed).
constexpr int kKeptPages = 4;
struct KeptPages {
  TTokenPage* Items[kKeptPages];
  int Count;
  bool Closed;
};
thread_local KeptPages keptPages{};

struct KeptPagesCleanup {
  ~KeptPagesCleanup() {
    while (keptPages.Count > 0) ::operator delete(keptPages.Items[--keptPages.Count], kPageAlign);
    // A list destroyed later in the thread's shutdown now frees its pages directly instead of
    // filling a cache that nobody will empty again.
    keptPages.Closed = true;
  }
};

// A kept page still holds its former header and records, so the caller must clear the header
// before using it.
TTokenPage* NewPage() {
  if (keptPages.Count > 0) return keptPages.Items[--keptPages.Count];
  return static_cast<TTokenPage*>(::operator new(sizeof(TTokenPage), kPageAlign));
}
}  // namespace

void TTokenList::PageDeleter::operator()(TTokenPage* p) const {
  if (!keptPages.Closed && keptPages.Count < kKeptPages) {
    // The first page kept makes the thread free them when it ends.
    static thread_local KeptPagesCleanup cleanup;
    (void)cleanup;
    keptPages.Items[keptPages.Count++] = p;
    return;
  }
  ::operator delete(p, kPageAlign);
}

TTokenList::TTokenList(TqrSqlSource source) : source_(std::move(source)) {
  // The member is checked because the parameter has already been moved from and is null here.
  QR_CHECK(source_ != nullptr, "CocoaBaseW");
}

// Line and column are used only when the token opens a new page; for other tokens they are dropped
// and recomputed later.
void TTokenList::Add(uint32_t start, uint32_t end, int line, int column, int kind) {
  QR_CHECK(start <= end && end <= source_->size() && kind >= 0 && kind < 1024, "CocoaBaseW");
  uint32_t length = end - start;
  if (length > kMaxTokenLength) throw Exception("Token too long");
  // Only the last page can have room. Token 8190 finds page 0 full and becomes slot 0 of page 1.
  if (pages_.empty() || pages_.back()->Count == kTokensPerPage) {
    auto* raw = NewPage();
    // Only the header: a record is written before Count lets anyone read
    // it, and clearing all 64 KiB costs every short text its page faults.
    std::memset(raw, 0, offsetof(TTokenPage, Records));
    // Ownership passes to the smart pointer before the vector grows, so a failing push_back still
    // gives the page back.
    PagePtr page(raw);
    page->Line = line;
    page->Column = column;
    pages_.push_back(std::move(page));
  }
  TTokenPage& page = *pages_.back();
  TTokenSpan& r = page.Records[page.Count];
  r.Offset = start;
  r.LengthLow = uint16_t(length & 0xFFFF);
  // For kind 5 and length 70000, the high part is 1, so this field is 5 + 1024 = 1029 and
  // LengthLow is 4464; Length() gives 65536 + 4464 again. The check that kind is below 1024 keeps
  // it out of the length bits.
  r.KindHigh = uint16_t(kind | ((length >> 16) << 10));
  ++page.Count;
  ++count_;
}

const TTokenSpan& TTokenList::GetToken(int i) const {
  if (i < 0 || i >= count_) throw Exception("Invalid token index");
  return PageOf(i).Records[i % kTokensPerPage];
}

std::u16string_view TTokenList::View(int i) const {
  const TTokenSpan& t = GetToken(i);
  // The view points into the source text and is valid only while that text lives.
  return std::u16string_view(*source_).substr(t.Offset, t.Length());
}

namespace {
int CountLineFeeds(const std::u16string& s, uint32_t from, uint32_t to) {
  int n = 0;
  for (uint32_t p = from; p < to; ++p) n += s[p] == u'\n';
  return n;
}
}  // namespace

int TTokenList::GetLine(int i) const {
  const TTokenSpan& t = GetToken(i);
  const TTokenPage& page = PageOf(i);
  return page.Line + CountLineFeeds(*source_, page.Records[0].Offset, t.Offset);
}

// Walks back from the token to the nearest line feed. In "a\n  b" the token b is at offset 4; two
// blanks are passed before the feed, so the column is 3.
int TTokenList::GetColumn(int i) const {
  const TTokenSpan& t = GetToken(i);
  const TTokenPage& page = PageOf(i);
  uint32_t pageStart = page.Records[0].Offset;
  int column = 1;
  for (uint32_t p = t.Offset; p > pageStart;) {
    if ((*source_)[--p] == u'\n') return column;
    ++column;
  }
  // No line feed since the page's first token, so both share a line: a page starting at column 7
  // puts a token 5 characters further on at column 12.
  return page.Column + int(t.Offset - pageStart);
}

int TTokenList::GetEndLine(int i) const {
  const TTokenSpan& t = GetToken(i);
  return GetLine(i) + CountLineFeeds(*source_, t.Offset, t.Offset + t.Length());
}

int TTokenList::GetEndColumn(int i) const {
  int column = GetColumn(i);
  for (char16_t c : View(i)) column = c == u'\n' ? 1 : column + 1;
  return column;
}

std::u16string TTokenList::GetText(int a, int b) const {
  uint32_t from = GetStart(a), to = GetEnd(b);
  // A range whose end lies before its start gives an empty text; without this test the unsigned
  // subtraction would wrap.
  if (to <= from) return {};
  return source_->substr(from, to - from);
}

namespace {
template <typename T>
T DecimalValue(std::u16string_view digits) {
  if (digits.empty()) throw EIntOverflow("Integer value out of range");
  T v = 0;
  for (char16_t c : digits) {
    // Signs and blanks fail as non-digits. For "2147483648" as int32_t, 214748364 * 10 still fits
    // but adding 8 overflows and raises; as int64_t the same digits are accepted.
    if (c < u'0' || c > u'9' || __builtin_mul_overflow(v, T(10), &v) || __builtin_add_overflow(v, T(c - u'0'), &v))
      throw EIntOverflow("Integer value out of range");
  }
  return v;
}
}  // namespace

int32_t TTokenList::GetInteger(int i) const { return DecimalValue<int32_t>(View(i)); }
int64_t TTokenList::GetInt64(int i) const { return DecimalValue<int64_t>(View(i)); }

namespace {
std::string LowBytes(std::u16string_view v) {
  std::string out(v.size(), '\0');
  for (size_t k = 0; k < v.size(); ++k) out[k] = char(v[k] & 0xFF);
  return out;
}
}  // namespace

std::string TTokenList::AnsiText(int i) const { return LowBytes(View(i)); }

std::u16string TTokenList::UnquotedWideText(int i) const {
  std::u16string_view v = View(i);
  // The size test keeps a lone quote character as it is, since it would otherwise match itself as
  // both ends.
  if (v.size() >= 2 && v.front() == v.back() && (v.front() == u'\'' || v.front() == u'"'))
    v = v.substr(1, v.size() - 2);
  return std::u16string(v);
}

std::string TTokenList::UnquotedAnsiText(int i) const { return LowBytes(UnquotedWideText(i)); }

std::string TTokenList::PositionText(int i) const {
  return Format(" at line %d, pos %d", {GetLine(i), GetColumn(i)});
}

bool TTokenList::SameText(const TTokenList* la, int a, const TTokenList* lb, int b) {
  if (!la || !lb) return !la && !lb;
  if (la == lb && a == b) return true;
  return la->View(a) == lb->View(b);
}

// The text is borrowed, not copied, so it must outlive the scan. Error position 0 means none, as
// real lines and columns start at 1.
void TBaseTokenizer::Reset(const std::u16string* text) {
  text_ = text;
  tokenStart_ = current_ = 0;
  end_ = uint32_t(text->size());
  line_ = column_ = tokenLine_ = tokenColumn_ = 1;
  errorLine_ = errorColumn_ = 0;
  markCount_ = 0;
}

// Does not test for the end of the text; callers check AtEnd first.
void TBaseTokenizer::Next() {
  if ((*text_)[current_++] == u'\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
}

void TBaseTokenizer::Advance(uint32_t n) {
  while (n-- > 0 && !AtEnd()) Next();
}

bool TBaseTokenizer::Accept(char16_t c) {
  if (AtEnd() || Current() != c) return false;
  Next();
  return true;
}

bool TBaseTokenizer::AcceptOther(char16_t c) {
  if (AtEnd() || Current() == c) return false;
  Next();
  return true;
}

// Marks nest at most four deep, and each needs its own Unmark.
void TBaseTokenizer::Mark() {
  QR_CHECK(markCount_ < 4, "CocoaBaseW");
  marks_[markCount_++] = {current_, line_, column_};
}

bool TBaseTokenizer::Unmark(bool success) {
  QR_CHECK(markCount_ > 0, "CocoaBaseW");
  const MarkEntry& m = marks_[--markCount_];
  if (!success) {
    // Line and column go back together with the offset, or later tokens would get wrong positions.
    current_ = m.Position;
    line_ = m.Line;
    column_ = m.Column;
  }
  return success;
}

void TTernaryTree::Insert(std::u16string_view word, int value) {
  QR_CHECK(value != 0, "CocoaBaseW");
  // Past its end a word reads as character 0, so every word ends in a node of its own that carries
  // the value. After "AS", inserting "ASC" reaches the 0 node behind S, goes Higher to a new C
  // node, and ends in another 0 node below it.
  auto at = [&](size_t k) -> char16_t { return k < word.size() ? word[k] : 0; };
  // Nodes live in a vector that grows, so children are linked by index.
  auto child = [&](int32_t n, int32_t Node::*link, char16_t c) {
    if (nodes_[n].*link < 0) {
      nodes_.push_back(Node{});
      nodes_.back().Char = c;
      nodes_[n].*link = int32_t(nodes_.size() - 1);
    }
    return nodes_[n].*link;
  };
  if (nodes_.empty()) {
    nodes_.push_back(Node{});
    nodes_.back().Char = at(0);
  }
  int32_t n = 0;
  for (size_t k = 0;;) {
    char16_t c = at(k);
    if (c < nodes_[n].Char) {
      n = child(n, &Node::Lower, c);
    } else if (c > nodes_[n].Char) {
      n = child(n, &Node::Higher, c);
    } else if (c == 0) {
      // Inserting a word again replaces its value.
      nodes_[n].Value = value;
      return;
    } else {
      ++k;
      n = child(n, &Node::Equal, at(k));
    }
  }
}

int TTernaryTree::Find(std::u16string_view word) const {
  if (nodes_.empty()) return 0;
  int32_t n = 0;
  size_t k = 0;
  while (n >= 0) {
    char16_t c = k < word.size() ? word[k] : 0;
    // Only the searched word is folded, so words must be inserted in upper case to be found.
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    const Node& node = nodes_[n];
    if (c < node.Char) {
      n = node.Lower;
    } else if (c > node.Char) {
      n = node.Higher;
    } else {
      if (c == 0) return node.Value;
      // Only a match moves on to the next character; Lower and Higher try the same one again. A
      // missing link is -1 and ends the search.
      n = node.Equal;
      ++k;
    }
  }
  return 0;
}

void TBaseParser::BeginParse() {
  records_.clear();
  // A parse ended by a stack overflow leaves its entries behind, so the stack top must be reset
  // too.
  position_ = recordPosition_ = stackTop_ = 0;
  furthestFailure_ = -1;
  stackFullAt_ = -1;
  expected_.clear();
  expectedSet_.reset();
  memo_.clear();
  memoRecords_.clear();
  memoHits_ = 0;
}

// Keeps only the failures furthest into the text. After a failure at token 3, one at token 7
// discards what was noted, and a later one at token 5 is ignored.
void TBaseParser::NoteExpected(int kind) {
  if (position_ > furthestFailure_) {
    furthestFailure_ = position_;
    expected_.clear();
    expectedSet_.reset();
  } else if (position_ < furthestFailure_) {
    return;
  }
  // A set: every kind expected at the furthest token is kept once, however
  // many alternatives failed there.
  if (!expectedSet_.test(size_t(kind) & 1023)) {
    expectedSet_.set(size_t(kind) & 1023);
    expected_.push_back(kind);
  }
}

bool TBaseParser::Expect(int kind) {
  if (position_ < tokens_->Count() && tokens_->GetKind(position_) == kind) {
    ++position_;
    return true;
  }
  // Also reached when the tokens have run out; the failure then stands at position Count.
  NoteExpected(kind);
  return false;
}

// Unlike Expect, a miss is not noted among the expected kinds.
bool TBaseParser::ExpectRange(int lowest, int highest) {
  if (position_ >= tokens_->Count()) return false;
  int kind = tokens_->GetKind(position_);
  if (kind < lowest || kind > highest) return false;
  ++position_;
  return true;
}

void TBaseParser::Record(int value) { Write(value); }

void TBaseParser::Push() {
  if (stackTop_ >= kParseStackSize) {
    // Set before the throw, because RunParse swallows the exception and this is what tells a full
    // stack from a syntax error.
    stackFullAt_ = position_;
    throw Exception("Parse stack overflow");
  }
  stack_[stackTop_++] = {position_, recordPosition_};
}

void TBaseParser::PushRecord(int value) {
  if (stackTop_ >= kParseStackSize) {
    stackFullAt_ = position_;
    throw Exception("Parse stack overflow");
  }
  // The record position is saved before the value is written, so a retry overwrites that value.
  // With record position 5, PushRecord(1) fills slot 5; after a failed attempt, Retry(2) puts 2 in
  // slot 5.
  stack_[stackTop_++] = {position_, recordPosition_};
  Write(value);
}

// The entry stays on the stack for further alternatives; a Pop, PopRecord or Drop must still
// remove it.
void TBaseParser::Retry(int value) {
  QR_CHECK(stackTop_ > 0, "CocoaBaseW");
  position_ = stack_[stackTop_ - 1].Position;
  recordPosition_ = stack_[stackTop_ - 1].RecordPosition;
  Write(value);
}

bool TBaseParser::Pop(bool success) {
  QR_CHECK(stackTop_ > 0, "CocoaBaseW");
  const StackEntry& e = stack_[--stackTop_];
  if (!success) {
    position_ = e.Position;
    recordPosition_ = e.RecordPosition;
  }
  return success;
}

void TBaseParser::PopRestore() { Pop(false); }

// Gives up the attempt, then writes the value where its records began, so pass 2 sees only this
// decision.
void TBaseParser::PopRecord(int value) {
  Pop(false);
  Write(value);
}

void TBaseParser::Drop() {
  QR_CHECK(stackTop_ > 0, "CocoaBaseW");
  --stackTop_;
}

bool TBaseParser::ReplayMemo(const MemoEntry& e) {
  // The kinds expected here were noted when the attempt first ran, so nothing needs noting again.
  if (!e.Success) return false;
  // The records are copied to the current record position, which may differ from where they were
  // first written.
  for (int i = 0; i < e.Count; ++i) Write(memoRecords_[size_t(e.First + i)]);
  position_ = e.End;
  return true;
}

int TBaseParser::NextRecord() {
  // RunParse trims the records to those of the successful parse, so a Build that reads more than
  // were written is caught here.
  QR_CHECK(size_t(recordPosition_) < records_.size(), "CocoaBaseW");
  return records_[size_t(recordPosition_++)];
}

int TBaseParser::GetExpected(int i) const {
  if (i < 0 || i >= ExpectedCount()) throw Exception("Invalid failed token index");
  return expected_[size_t(i)];
}

namespace {
bool LessIgnoringCase(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The cast matters because toupper is undefined for negative char values.
    int x = std::toupper(static_cast<unsigned char>(a[i])), y = std::toupper(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}
}  // namespace

std::string TBaseParser::GetExpectedText() const {
  std::vector<std::string> names;
  for (int kind : expected_) {
    std::string name = GetKindName(kind);
    // Quoted before sorting, so the quote character decides where the name is placed.
    if (name.size() == 1) name = "'" + name + "'";
    auto at = std::lower_bound(names.begin(), names.end(), name, LessIgnoringCase);
    // Inserting at the lower bound keeps the list sorted; names that differ only in case count as
    // one, and the first is kept.
    if (at == names.end() || LessIgnoringCase(name, *at)) names.insert(at, name);
  }
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // With three names, the second is preceded by a comma and the third by " or "; with two, only
    // " or " appears.
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace qr
