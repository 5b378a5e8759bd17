/*
 * Keeps lists of UTF-16 strings, each with an object pointer, and turns them into text, files and
 * bytes and back. The base class builds its operations on a few primitives such as Get, Put,
 * Insert and Delete, which the array-backed list supplies. That list passes a string through the
 * transformer before storing it, and searches transform the key the same way before the comparer
 * sees it. Changes are bracketed by Changing and Changed, and an update scope merges the events of
 * a larger operation into one pair. While the list is marked sorted, additions and lookups use
 * binary search, and writes at a chosen index are refused.
 */
#include "foundation/qrllWideStringList.h"
#include "foundation/binary_search.h"
#include "foundation/bounded_sort.h"
#include "foundation/format.h"
#include "foundation/little_endian.h"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <iterator>
#include <ostream>

namespace qr {
namespace {

constexpr char16_t kLineSeparator = 0x2028;

int8_t Sign(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// A negative code page, such as the -1 that Assign passes, means the default one.
uint32_t CodePageArg(int32_t codePage) { return codePage < 0 ? qrCP_ACP : static_cast<uint32_t>(codePage); }

// Runs EndUpdate however the scope is left.
class UpdateScope {
 public:
  explicit UpdateScope(TqrWideStrings& s) : s_(s) { s_.BeginUpdate(); }
  ~UpdateScope() { s_.EndUpdate(); }
  // A copy would call EndUpdate a second time for one BeginUpdate.
  UpdateScope(const UpdateScope&) = delete;
  UpdateScope& operator=(const UpdateScope&) = delete;

 private:
  TqrWideStrings& s_;
};

TqrWideString Utf16LE(std::string_view bytes) {
  // An odd last byte is dropped: 5 bytes give 2 units.
  TqrWideString t(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < t.size(); ++i)
    t[i] = static_cast<char16_t>(qrGetLE16(reinterpret_cast<const uint8_t*>(bytes.data()) + 2 * i));
  return t;
}

}  // namespace

// ---- comparers ----------------------------------------------------------------

int8_t TqrWideStringByteComparer::Compare(const TqrWideString& a, const TqrWideString& b) const {
  size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    // This compares bytes in memory order, not unit values. On a little-endian machine U+0100 (00
    // 01) therefore sorts before U+0041 (41 00). The order is consistent, which is what sorting
    // and searching need, but it is not alphabetical.
    int r = std::memcmp(a.data(), b.data(), n * sizeof(char16_t));
    if (r != 0) return r < 0 ? -1 : 1;
  }
  return Sign(static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size()));
}

TqrWideStringCompareStringWComparer::TqrWideStringCompareStringWComparer(LCID locale, uint32_t flags)
    : TqrBaseWideStringCompareStringComparer(locale, flags), collator_(qrGetCollator(locale, flags)) {}

int8_t TqrWideStringCompareStringWComparer::Compare(const TqrWideString& a, const TqrWideString& b) const {
  // An empty string sorts before a non-empty one and equals another empty one, without asking the
  // collator.
  if (a.empty() || b.empty()) return Sign(static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size()));
  if (!collator_) return -2;
  // The collator's results 1, 2 and 3 become -1, 0 and 1.
  return static_cast<int8_t>(collator_->Compare(a, b) - 2);
}

// ---- transformers -------------------------------------------------------------

void TqrWideStringFoldStringTransformer::Transform(const TqrWideString& source, TqrWideString& dest) const {
  if (source.empty()) {
    dest.clear();
    return;
  }
  // The result goes into a local first, so a failure leaves dest as it was, and source and dest
  // may be the same string.
  TqrWideString out;
  if (!qrFoldStringW(Flags, source, out))
    qrRaiseOSError("TqrWideStringFoldStringTransformer.Transform/FoldStringW/1", 0, errno);
  dest = std::move(out);
}

TqrWideStringLocaleMappingTransformer::TqrWideStringLocaleMappingTransformer(LCID locale, uint32_t flags)
    : Locale(locale), Flags(flags) {
  // Refused at construction, because a sort key is a string of bytes and not mapped text that a
  // list could hold.
  if (flags & LCMAP_SORTKEY)
    throw EqrWideStringLocaleMappingTransformerException(
        qrErrNotSupported, "LCMAP_SORTKEY is not supported by TqrWideStringLocaleMappingTransformer");
}

void TqrWideStringLocaleMappingTransformer::Transform(const TqrWideString& source, TqrWideString& dest) const {
  if (source.empty()) {
    dest.clear();
    return;
  }
  dest = qrWideLCMapString(source, Locale, Flags);
}

void TqrWideStringTruncateTransformer::Transform(const TqrWideString& source, TqrWideString& dest) const {
  if (MaxLength <= 0) {
    dest.clear();
    return;
  }
  size_t n = static_cast<size_t>(MaxLength);
  if (source.size() <= n) {
    dest = source;
    return;
  }
  // The cut must not leave half a surrogate pair. With MaxLength 3, "ab" followed by a pair is 4
  // units long; unit 2 is a high surrogate, so n drops to 2 and "ab" remains.
  if (source[n - 1] >= 0xD800 && source[n - 1] <= 0xDBFF) --n;
  dest = source.substr(0, n);
}

void TqrWideStringTransformerHub::Transform(const TqrWideString& source, TqrWideString& dest) const {
  // Each transformer gets the output of the one before, so their order matters. Null entries are
  // skipped, and an empty hub copies the source unchanged.
  TqrWideString cur = source;
  for (const auto& t : Transformers) {
    if (!t) continue;
    TqrWideString next;
    t->Transform(cur, next);
    cur = std::move(next);
  }
  dest = std::move(cur);
}

// ---- TqrWideStrings -----------------------------------------------------------

TqrWideStrings::TqrWideStrings(IqrWideStringComparerRef comparer, IqrWideStringTransformerRef transformer)
    : Comparer_(std::move(comparer)), Transformer_(std::move(transformer)) {
  // Null arguments get defaults here, so CompareStrings and TransformString can call through both
  // references without a check.
  if (!Comparer_) Comparer_ = IqrWideStringComparerRef(qr::create<TqrWideStringByteComparer>());
  if (!Transformer_) Transformer_ = IqrWideStringTransformerRef(qr::create<TqrWideStringNullTransformer>());
}

void TqrWideStrings::BeginUpdate() {
  // Called while the count is still 0, because the list's Changing stays silent once it is above
  // 0. Nested calls only raise the count.
  if (UpdateCount_ == 0) SetUpdateState(true);
  ++UpdateCount_;
}

void TqrWideStrings::EndUpdate() {
  if (UpdateCount_ == 0) return;
  --UpdateCount_;
  // The count has already dropped to 0, so Changed gets through. Only the outermost EndUpdate
  // reports; a surplus call returns above.
  if (UpdateCount_ == 0) SetUpdateState(false);
}

bool TqrWideStrings::Equals(const TqrWideStrings& other) const {
  int n = GetCount();
  if (n != other.GetCount()) return false;
  TqrWideString a, b;
  for (int i = 0; i < n; ++i) {
    Get(i, a);
    other.Get(i, b);
    // This list's comparer decides, so strings that differ in their units may still count as
    // equal. Objects are not compared.
    if (CompareStrings(a, b) != 0) return false;
  }
  return true;
}

void TqrWideStrings::InsertObject(int index, const TqrWideString& s, TqrObject* obj) {
  Insert(index, s);
  PutObject(index, obj);
}

void TqrWideStrings::Error(std::string_view msg, int value) { throw EStringListError(Format(msg, {value})); }

void TqrWideStrings::Assign(const TqrWideStrings& source) {
  if (&source == this) return;  // clearing first would lose the strings
  UpdateScope u(*this);
  Clear();
  AddWideStrings(source);
}

void TqrWideStrings::Assign(const std::vector<std::string>& source) {
  UpdateScope u(*this);
  Clear();
  AddStrings(source, -1);
}

void TqrWideStrings::AssignTo(TqrWideStrings& dest) const { dest.Assign(*this); }

void TqrWideStrings::AssignTo(std::vector<std::string>& dest) const {
  std::vector<std::string> out;
  TqrWideString s;
  for (int i = 0; i < GetCount(); ++i) {
    Get(i, s);
    out.push_back(qrWideStringToString(s, qrCP_ACP));
  }
  dest = std::move(out);
}

void TqrWideStrings::GetText(TqrWideString& text) const { JoinText(TqrWideString(1, kLineSeparator), text); }

void TqrWideStrings::SetText(const TqrWideString& text) {
  UpdateScope u(*this);
  Clear();
  size_t start = 0, i = 0;
  while (i < text.size()) {
    char16_t c = text[i];
    // NUL, LF, VT, FF, CR, U+2028 and U+2029 each end a line.
    bool end = c == 0 || (c >= 10 && c <= 13) || c == 0x2028 || c == 0x2029;
    if (!end) {
      ++i;
      continue;
    }
    Add(text.substr(start, i - start));
    // CR LF counts as one end: in "a\r\nb" the CR at 1 moves i to 3, giving "a" and "b". Two LFs
    // in a row give an empty string between them.
    i += (c == 13 && i + 1 < text.size() && text[i + 1] == 10) ? 2 : 1;
    start = i;
  }
  // Text after the last line end is still a line, but a line end at the very end adds no empty
  // string.
  if (start < text.size()) Add(text.substr(start));
}

int8_t TqrWideStrings::CompareStrings(const TqrWideString& a, const TqrWideString& b) const {
  return Comparer_->Compare(a, b);
}

void TqrWideStrings::TransformString(const TqrWideString& s, TqrWideString& t) const { Transformer_->Transform(s, t); }

int TqrWideStrings::Add(const TqrWideString& s) {
  int n = GetCount();
  Insert(n, s);
  return n;
}

int TqrWideStrings::AddObject(const TqrWideString& s, TqrObject* obj) {
  int i = Add(s);
  // Uses the index Add returned, since a sorted list picks the place itself. When a duplicate is
  // ignored, that is the index of the string already present, and its object is replaced.
  PutObject(i, obj);
  return i;
}

void TqrWideStrings::AddStrings(const std::vector<std::string>& strings, int32_t codePage) {
  UpdateScope u(*this);
  for (const auto& s : strings) AddObject(qrStringToWideString(s, CodePageArg(codePage)), nullptr);
}

void TqrWideStrings::AddWideStrings(const TqrWideStrings& strings) {
  UpdateScope u(*this);
  TqrWideString s;
  int n = strings.GetCount();  // fixed first: adding a list to itself ends
  for (int i = 0; i < n; ++i) {
    strings.Get(i, s);
    AddObject(s, strings.GetObject(i));
  }
}

void TqrWideStrings::Exchange(int i, int j) {
  UpdateScope u(*this);
  TqrWideString a, b;
  // Both strings and objects are read before the first write, which would otherwise overwrite one
  // of them.
  Get(i, a);
  Get(j, b);
  TqrObject* oa = GetObject(i);
  TqrObject* ob = GetObject(j);
  Put(i, b);
  PutObject(i, ob);
  Put(j, a);
  PutObject(j, oa);
}

void TqrWideStrings::Move(int curIndex, int newIndex) {
  if (curIndex == newIndex) return;
  UpdateScope u(*this);
  TqrWideString s;
  Get(curIndex, s);
  TqrObject* obj = GetObject(curIndex);
  // Insert the copy first: when the insert is refused (a bad index, a
  // sorted list) the list is still whole.  newIndex counts without the
  // item, so a move towards the end inserts one further.
  const int at = newIndex > curIndex ? newIndex + 1 : newIndex;
  if (newIndex > curIndex && newIndex >= GetCount()) Error("List index out of bounds (%d)", newIndex);
  Insert(at, s);
  PutObject(at, obj);
  // An insert in front has pushed the original up by one. Moving 3 to 1 inserts at 1 and deletes
  // 4; moving 1 to 3 inserts at 4 and deletes 1, which leaves the copy at 3.
  Delete(at < curIndex ? curIndex + 1 : curIndex);
}

void TqrWideStrings::JoinText(const TqrWideString& separator, TqrWideString& text) const {
  TqrWideString out, s;
  for (int i = 0; i < GetCount(); ++i) {
    // The separator stands between strings, not after the last one.
    if (i > 0) out += separator;
    Get(i, s);
    out += s;
  }
  text = std::move(out);
}

int TqrWideStrings::IndexOf(const TqrWideString& s) const {
  TqrWideString t, item;
  // Stored strings were transformed when they went in, so the key must be too, or a match could be
  // missed.
  TransformString(s, t);
  for (int i = 0; i < GetCount(); ++i) {
    Get(i, item);
    if (CompareStrings(item, t) == 0) return i;
  }
  return -1;
}

void TqrWideStrings::LoadFromFile(const std::string& fileName, bool unicode, int32_t codePage) {
  std::ifstream f(fileName, std::ios::binary);
  // A stream need not set errno when opening fails, hence the fallback code.
  if (!f.is_open()) qrRaiseOSError("TqrWideStrings.LoadFromFile", 0, errno ? errno : ENOENT);
  LoadFromStream(f, unicode, codePage);
}

void TqrWideStrings::LoadFromStream(std::istream& stream, bool unicode, int32_t codePage) {
  std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad()) throw EReadError("Stream read error");
  LoadFromBytes(bytes, unicode, codePage);
}

void TqrWideStrings::LoadFromBytes(std::string_view bytes, bool unicode, int32_t codePage) {
  // SetText opens a scope of its own; the counts nest, so listeners see one change.
  UpdateScope u(*this);
  if (bytes.size() >= 2) {
    uint8_t b0 = static_cast<uint8_t>(bytes[0]), b1 = static_cast<uint8_t>(bytes[1]);
    // A byte order mark overrules both unicode and codePage, and is not part of the text.
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) {
      TqrWideString t = Utf16LE(bytes.substr(2));
      if (b0 == 0xFE)
        for (char16_t& c : t) c = static_cast<char16_t>((c >> 8) | (c << 8));
      SetText(t);
      return;
    }
  }
  if (unicode)
    SetText(Utf16LE(bytes));
  else
    SetText(qrStringToWideString(bytes, CodePageArg(codePage)));
}

void TqrWideStrings::SaveToFile(const std::string& fileName, bool unicode, int32_t codePage, bool writeBOM) {
  // The bytes are made before the file is opened, so a failed conversion does not truncate an
  // existing file.
  std::string bytes = SaveToBytes(unicode, codePage, writeBOM);
  std::ofstream f(fileName, std::ios::binary | std::ios::trunc);
  if (!f.is_open()) qrRaiseOSError("TqrWideStrings.SaveToFile", 0, errno ? errno : EACCES);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the test after it also catches errors that show up only then.
  f.close();
  if (!f) qrRaiseOSError("TqrWideStrings.SaveToFile", 0, errno ? errno : EIO);
}

void TqrWideStrings::SaveToStream(std::ostream& stream, bool unicode, int32_t codePage, bool writeBOM) const {
  std::string bytes = SaveToBytes(unicode, codePage, writeBOM);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!stream) throw EWriteError("Stream write error");
}

std::string TqrWideStrings::SaveToBytes(bool unicode, int32_t codePage, bool writeBOM) const {
  TqrWideString text;
  if (!unicode) {
    // No single-byte code page holds the line separator.
    JoinText(u"\r\n", text);
    // writeBOM has no effect on this path.
    return qrWideStringToString(text, CodePageArg(codePage));
  }
  GetText(text);
  std::string out;
  out.reserve(text.size() * 2 + 2);
  if (writeBOM) out += "\xFF\xFE";
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

bool TqrWideStrings::WideStringsPropertyStored(const TqrWideStrings* ancestor, bool hasOtherAncestor) const {
  if (ancestor) return !Equals(*ancestor);
  if (hasOtherAncestor) return true;
  return GetCount() > 0;
}

TqrWideString TqrWideStrings::WriteWideStringsProperty() const {
  TqrWideString t;
  GetText(t);
  return t;
}

void TqrWideStrings::ReadWideStringsProperty(TqrWideStringsValueKind kind, std::string_view bytes) {
  switch (kind) {
    case TqrWideStringsValueKind::ByteString: SetText(qrStringToWideString(bytes, qrCP_ACP)); break;
    case TqrWideStringsValueKind::Utf8String: SetText(qrStringToWideString(bytes, qrCP_UTF8)); break;
    // The bytes are taken as little-endian UTF-16 without looking for a byte order mark, unlike in
    // LoadFromBytes.
    case TqrWideStringsValueKind::WideString: SetText(Utf16LE(bytes)); break;
  }
}

// ---- TqrWideStringList ----------------------------------------------------------

TqrWideStringList::~TqrWideStringList() {
  OnChange = nullptr;
  OnChanging = nullptr;
}

void TqrWideStringList::CheckIndex(int index, int count) const {
  // As an unsigned number a negative index becomes huge (-1 is 4294967295), so one comparison
  // covers both ends.
  if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(count)) Error("List index out of bounds (%d)", index);
}

void TqrWideStringList::Grow() {
  // The size of List_ is the capacity and Count_ the number of items in use; slots from Count_ on
  // are blank. Growth from empty goes 4, 8, 12, 28, and above 64 by a quarter.
  size_t cap = List_.size();
  size_t delta = cap > 64 ? cap / 4 : (cap > 8 ? 16 : 4);
  List_.resize(cap + delta);
}

void TqrWideStringList::SetCapacity(int n) {
  // The capacity never falls below Count_, so shrinking loses no items.
  if (n < Count_) n = Count_;
  List_.resize(static_cast<size_t>(n));
}

void TqrWideStringList::Changed() {
  if (UpdateCount() == 0 && OnChange) OnChange(this);
}

void TqrWideStringList::Changing() {
  if (UpdateCount() == 0 && OnChanging) OnChanging(this);
}

void TqrWideStringList::SetUpdateState(bool updating) {
  if (updating)
    Changing();
  else
    Changed();
}

void TqrWideStringList::Get(int index, TqrWideString& s) const {
  CheckIndex(index, Count_);
  s = List_[static_cast<size_t>(index)].FString;
}

TqrObject* TqrWideStringList::GetObject(int index) const {
  CheckIndex(index, Count_);
  return List_[static_cast<size_t>(index)].FObject;
}

void TqrWideStringList::Put(int index, const TqrWideString& s) {
  if (Sorted_) throw EStringListError("Operation not allowed on sorted list");
  CheckIndex(index, Count_);
  TqrWideString t;
  // Transformed before Changing, so a transformer that throws leaves the list untouched and sends
  // no event.
  TransformString(s, t);
  Changing();
  List_[static_cast<size_t>(index)].FString = std::move(t);
  Changed();
}

void TqrWideStringList::PutObject(int index, TqrObject* obj) {
  CheckIndex(index, Count_);
  Changing();
  List_[static_cast<size_t>(index)].FObject = obj;
  Changed();
}

void TqrWideStringList::Clear() {
  // An empty list sends no events and keeps its capacity.
  if (Count_ == 0) return;
  Changing();
  List_.clear();
  List_.shrink_to_fit();
  Count_ = 0;
  Changed();
}

// Stores an already transformed string at index, object nil.
void TqrWideStringList::InsertItem(int index, TqrWideString s) {
  if (static_cast<size_t>(Count_) == List_.size()) Grow();
  Changing();
  // Taken after Grow, whose resize may move the array and invalidate iterators.
  auto at = List_.begin() + index;
  // The items from index on shift up one slot, last first so that none is overwritten; Grow made
  // sure that the slot at Count_ exists.
  std::move_backward(at, List_.begin() + Count_, List_.begin() + Count_ + 1);
  at->FString = std::move(s);
  at->FObject = nullptr;
  ++Count_;
  Changed();
}

int TqrWideStringList::Add(const TqrWideString& s) {
  if (!Sorted_) return TqrWideStrings::Add(s);
  TqrWideString t;
  TransformString(s, t);
  int index;
  // Duplicates are judged on the transformed string. When nothing matches, index is the place that
  // keeps the order; an accepted duplicate goes in at the index of the match.
  if (FindTransformed(t, index)) {
    if (Duplicates == dupIgnore) return index;
    if (Duplicates == dupError) throw EStringListError("String list does not allow duplicates");
  }
  InsertItem(index, std::move(t));
  return index;
}

void TqrWideStringList::Insert(int index, const TqrWideString& s) {
  if (Sorted_) throw EStringListError("Operation not allowed on sorted list");
  // The limit is Count_ + 1 because inserting at Count_ appends.
  CheckIndex(index, Count_ + 1);
  TqrWideString t;
  TransformString(s, t);
  InsertItem(index, std::move(t));
}

void TqrWideStringList::Delete(int index) {
  CheckIndex(index, Count_);
  Changing();
  auto at = List_.begin() + index;
  std::move(at + 1, List_.begin() + Count_, at);
  --Count_;
  // Blanks the vacated slot, which releases its string and keeps the slots past Count_ empty.
  List_[static_cast<size_t>(Count_)] = TqrWideStringItem{};
  Changed();
}

void TqrWideStringList::Exchange(int i, int j) {
  CheckIndex(i, Count_);
  CheckIndex(j, Count_);
  Changing();
  std::swap(List_[static_cast<size_t>(i)], List_[static_cast<size_t>(j)]);
  Changed();
}

bool TqrWideStringList::Find(const TqrWideString& s, int& index) const {
  TqrWideString t;
  TransformString(s, t);
  return FindTransformed(t, index);
}

// The comparer's sign decides, whatever its magnitude.
bool TqrWideStringList::FindTransformed(const TqrWideString& t, int& index) const {
  // The result means something only when the items are in this comparer's order; IndexOf checks
  // Sorted_ before it relies on this.
  const BinarySearchResult r = qrBinarySearch(Count_ > 0 ? static_cast<size_t>(Count_) : 0, [&](size_t i) {
    return static_cast<int>(CompareStrings(List_[i].FString, t));
  });
  index = static_cast<int>(r.index);
  return r.found;
}

int TqrWideStringList::IndexOf(const TqrWideString& s) const {
  if (!Sorted_) return TqrWideStrings::IndexOf(s);
  int index;
  return Find(s, index) ? index : -1;
}

void TqrWideStringList::QuickSort(int lo, int hi) {
  TqrWideString pivot;
  // The pivot is copied, not referenced, because exchanges may move another item into its slot
  // during the pass.
  auto pick = [&](int32_t p) { pivot = List_[static_cast<size_t>(p)].FString; };
  auto against = [&](int32_t i) { return CompareStrings(List_[static_cast<size_t>(i)].FString, pivot); };
  auto exchange = [&](int32_t i, int32_t j) {
    // Whole items are swapped, so each object stays with its string.
    if (i != j) std::swap(List_[static_cast<size_t>(i)], List_[static_cast<size_t>(j)]);
  };
  qrBoundedQuickSort(lo, hi, pick, against, exchange);
}

void TqrWideStringList::Sort() {
  if (Sorted_ || Count_ < 2) return;
  Changing();
  QuickSort(0, Count_ - 1);
  Changed();
}

void TqrWideStringList::SetSorted(bool value) {
  if (Sorted_ == value) return;
  // Sort must run before the flag is set, since it returns at once on a list marked sorted.
  // Clearing the flag leaves the order as it is.
  if (value) Sort();
  Sorted_ = value;
}

}  // namespace qr
