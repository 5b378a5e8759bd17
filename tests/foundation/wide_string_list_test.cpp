/*
 * Exercises a list of UTF-16 strings together with the objects plugged into it: a comparer that
 * decides the sort order and a transformer that changes text before it is stored or looked up. The
 * lists and plug-ins are made by small factory helpers, and Items copies a list out so that whole
 * contents can be compared. The tests go from line splitting and stream encodings through sorting,
 * editing and change events to the comparers and transformers on their own. Several of them check
 * that a failed call leaves the list as it was.
 */
#include "foundation/qrllWideStringList.h"
#include "tests/support/engine_errors.h"
#include <filesystem>
#include <sstream>
#include <gtest/gtest.h>

using namespace qr;
using qr::test::CatchEngineError;

namespace {

using ListPtr = qrOwned<TqrWideStringList>;

// Without a comparer the list uses its default order, and without a transformer it stores text
// unchanged.
ListPtr NewWideList(IqrWideStringComparerRef c = nullptr, IqrWideStringTransformerRef t = nullptr) {
  return ListPtr(qr::create<TqrWideStringList>(std::move(c), std::move(t)));
}

template <class T, class... A>
IqrWideStringTransformerRef Transformer(A&&... a) {
  // The result is a counted reference to the interface, so different classes T give the same type
  // and can be shared by lists or put into one hub. An exception from T's constructor comes out of
  // this call.
  return IqrWideStringTransformerRef(qr::create<T>(std::forward<A>(a)...));
}

template <class T, class... A>
IqrWideStringComparerRef Comparer(A&&... a) {
  return IqrWideStringComparerRef(qr::create<T>(std::forward<A>(a)...));
}

// Reads through Strings, so it shows the text as stored, after a transformer has changed it.
std::vector<std::u16string> Items(const TqrWideStrings& l) {
  std::vector<std::u16string> v;
  for (int i = 0; i < l.Count(); ++i) v.push_back(l.Strings(i));
  return v;
}

TqrWideString Transform(const IqrWideStringTransformerRef& t, const TqrWideString& s) {
  TqrWideString d;
  t->Transform(s, d);
  return d;
}

// Joins class name and message so that one comparison covers both. Exceptions not derived from
// Exception pass through, and "no exception" makes a missing throw readable in the failure text.
std::string ListMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "no exception";
}

// Orders like the byte comparer but answers with magnitudes other than 1,
// as a locale comparer may.
class ScaledComparer : public TqrInterfacedObject, public IqrWideStringComparer {
 public:
  // Only the sign carries meaning for a caller; code that tests for exactly -1 or 1 goes wrong
  // with this comparer.
  int8_t Compare(const TqrWideString& a, const TqrWideString& b) const override {
    return static_cast<int8_t>(a < b ? -100 : (a > b ? 2 : 0));
  }
};

// Not an order at all.
class AlwaysLessComparer : public TqrInterfacedObject, public IqrWideStringComparer {
 public:
  // Claims a < b and b < a at once, and even a < a, so no sorted state exists that would satisfy
  // it.
  int8_t Compare(const TqrWideString&, const TqrWideString&) const override { return -2; }
};

}  // namespace

// The stored text and the searched text both go through the transformer. That is why "Abc" finds
// "ABC", in the unsorted list as well as in the sorted one.
TEST(WideStringList, TransformOnStoreAndLookup) {
  auto l = NewWideList(nullptr, Transformer<TqrWideStringUpperCaseTransformer>(0x0409));
  l->Add(u"abc");
  EXPECT_EQ(l->Strings(0), u"ABC");
  EXPECT_EQ(l->IndexOf(u"Abc"), 0);
  l->SetSorted(true);
  int i = -1;
  EXPECT_TRUE(l->Find(u"aBC", i));
  EXPECT_EQ(i, 0);
  EXPECT_EQ(l->IndexOf(u"abd"), -1);
}

TEST(WideStringList, SetTextLineEndsAndGetText) {
  auto l = NewWideList();
  // CR LF counts as one line end, and an end after the last line does not open another, empty
  // line.
  l->SetText(u"one\r\ntwo\nthree\u2028");
  EXPECT_EQ(Items(*l), (std::vector<std::u16string>{u"one", u"two", u"three"}));
  TqrWideString t;
  // Lines are joined with U+2028 whatever ends they came with, and none follows the last line.
  l->GetText(t);
  EXPECT_EQ(t, u"one\u2028two\u2028three");

  l->SetText(u"a\r\n");
  EXPECT_EQ(Items(*l), (std::vector<std::u16string>{u"a"}));
  // The length 14 is given because the text contains a NUL, at which the constructor would
  // otherwise stop. NUL, VT and FF end lines as well, and two ends in a row give an empty line.
  l->SetText(std::u16string(u"a\0b\vc\fd\re\u2029f\n\ng", 14));
  EXPECT_EQ(Items(*l), (std::vector<std::u16string>{u"a", u"b", u"c", u"d", u"e", u"f", u"", u"g"}));
  l->SetText(u"\r\r\n");  // a lone CR, then CR LF: two empty lines
  EXPECT_EQ(Items(*l), (std::vector<std::u16string>{u"", u""}));
  l->SetText(u"");
  EXPECT_EQ(l->Count(), 0);
  TqrWideString j;
  l->SetText(u"x\ny");
  l->JoinText(u", ", j);
  EXPECT_EQ(j, u"x, y");
}

TEST(WideStringList, LoadFromStreamByteOrderMarks) {
  struct Case {
    std::string bytes;
    // Decides only when there is no byte order mark: true reads the bytes as little-endian UTF-16,
    // false as text in the code page.
    bool unicode;
    int32_t cp;
    std::vector<std::u16string> lines;
  } cases[] = {
      {std::string("\xFF\xFE" "a\0\n\0b\0", 8), false, -1, {u"a", u"b"}},  // the mark wins over unicode=false
      {std::string("\xFE\xFF\0a\0\n\x04\x16", 8), false, -1, {u"a", u"\u0416"}},  // big-endian: bytes swapped
      {std::string("\xFE\xFF\0a\0", 5), true, -1, {u"a"}},  // odd trailing byte ignored
      {std::string("a\0b\0", 4), true, -1, {u"ab"}},
      {"\xc6\r\nx", false, 1251, {u"\u0416", u"x"}},  // bytes in the code page
      {"\xc6", false, -1, {u"\u00c6"}},             // -1: the default code page
      {"\xff", false, 1252, {u"\u00ff"}},           // one byte: no mark possible
      {"", true, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto l = NewWideList();
    // Loading replaces the contents; the old entry must be gone even after an empty stream.
    l->Add(u"old");
    std::istringstream in(c.bytes);
    l->LoadFromStream(in, c.unicode, c.cp);
    EXPECT_EQ(Items(*l), c.lines);
  }
  // Reading starts at the stream's position.
  std::istringstream in(std::string("skip\xFF\xFEz\0", 8));
  // Past "skip" the next bytes are the mark, so it is looked for at the current position and not
  // at the start of the stream.
  in.seekg(4);
  auto l = NewWideList();
  l->LoadFromStream(in, false, -1);
  EXPECT_EQ(Items(*l), (std::vector<std::u16string>{u"z"}));
}

TEST(WideStringList, SaveToStreamAndFileRoundTrip) {
  auto l = NewWideList();
  l->SetText(u"\u0416a\nb");
  // U+0416 is stored as 16 04 and the line separator as 28 20: two bytes of mark and eight of
  // text. The literal is split after \x04 because a following "a" would be read as another hex
  // digit.
  EXPECT_EQ(l->SaveToBytes(true, -1, true), std::string("\xFF\xFE\x16\x04" "a\0\x28\x20" "b\0", 10));
  EXPECT_EQ(l->SaveToBytes(true, -1, false), std::string("\x16\x04" "a\0\x28\x20" "b\0", 8));
  // No single-byte code page holds the line separator: lines end in CR LF,
  // and they come back as lines.
  EXPECT_EQ(l->SaveToBytes(false, 1251, false), "\xc6" "a\r\nb");
  auto ansi = NewWideList();
  ansi->LoadFromBytes(l->SaveToBytes(false, 1251, false), false, 1251);
  EXPECT_TRUE(ansi->Equals(*l));
  std::ostringstream out;
  l->SaveToStream(out, true, -1, true);
  EXPECT_EQ(out.str(), l->SaveToBytes(true, -1, true));

  // The process id keeps test runs that overlap from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("qr_wsl_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "list.txt").string();
  l->SaveToFile(file, true, -1, true);
  auto back = NewWideList();
  // The file is loaded with unicode=false, so it is the saved mark that makes it read as UTF-16.
  back->LoadFromFile(file, false, -1);
  EXPECT_TRUE(back->Equals(*l));
  std::filesystem::remove_all(dir);
  // The directory is gone by now, so opening the file must fail, and it must do so before the list
  // is emptied.
  const EqrBaseException e = CatchEngineError([&] { back->LoadFromFile(file, true, -1); });
  EXPECT_EQ(e.ErrorCode, 11047);
  EXPECT_EQ(e.Details.Values("Action"), "TqrWideStrings.LoadFromFile");
  EXPECT_TRUE(back->Equals(*l));  // unchanged after the failure
}

TEST(WideStringList, SortedDuplicates) {
  auto l = NewWideList();
  // Add returns the position that the order gives, not the end of the list: "a" goes in front of
  // "m" and also gets 0.
  l->SetSorted(true);
  EXPECT_EQ(l->Add(u"m"), 0);
  EXPECT_EQ(l->Add(u"a"), 0);
  EXPECT_EQ(l->Add(u"z"), 2);
  EXPECT_EQ(l->Add(u"m"), 1);  // ignore: the existing index
  EXPECT_EQ(l->Count(), 3);
  // The setting applies to later calls to Add; entries already in the list are not checked again.
  l->Duplicates = dupError;
  EXPECT_EQ(ListMessage([&] { l->Add(u"m"); }), "EStringListError: String list does not allow duplicates");
  EXPECT_EQ(l->Count(), 3);
  l->Duplicates = dupAccept;
  EXPECT_EQ(l->Add(u"m"), 1);
  EXPECT_EQ(Items(*l), (std::vector<std::u16string>{u"a", u"m", u"m", u"z"}));
  // In a sorted list the order decides the position, so calls that name one are refused, even
  // where the text would fit.
  EXPECT_EQ(ListMessage([&] { l->Insert(0, u"b"); }), "EStringListError: Operation not allowed on sorted list");
  EXPECT_EQ(ListMessage([&] { l->Put(0, u"b"); }), "EStringListError: Operation not allowed on sorted list");
}

TEST(WideStringList, FindActsOnTheSignOfTheComparer) {
  auto l = NewWideList(IqrWideStringComparerRef(qr::create<ScaledComparer>()));
  l->SetSorted(true);
  for (const char16_t* s : {u"d", u"b", u"f", u"a", u"c", u"e"}) l->Add(s);
  EXPECT_EQ(Items(*l), (std::vector<std::u16string>{u"a", u"b", u"c", u"d", u"e", u"f"}));
  int i = -1;
  EXPECT_TRUE(l->Find(u"e", i));
  EXPECT_EQ(i, 4);
  // When nothing is found, i is the place where the text would be inserted: "cc" belongs after "c"
  // at 2, so 3.
  EXPECT_FALSE(l->Find(u"cc", i));  // a -100 answer is "less", not "found"
  EXPECT_EQ(i, 3);
  EXPECT_EQ(l->IndexOf(u"bb"), -1);
  EXPECT_EQ(l->Add(u"c"), 2);  // a repeat is found and ignored
  EXPECT_EQ(l->Count(), 6);
}

TEST(WideStringList, SortSurvivesAComparerThatIsNoOrder) {
  auto l = NewWideList(IqrWideStringComparerRef(qr::create<AlwaysLessComparer>()));
  for (int i = 0; i < 50; ++i) l->Add(std::u16string(1, static_cast<char16_t>(u'a' + i % 26)));
  l->SetSorted(true);  // must end, and stay inside the list
  EXPECT_EQ(l->Count(), 50);
  // Which index comes back is open with such a comparer. It only has to be usable: 0 to 50, where
  // 50 means after the last entry.
  int idx;
  l->Find(u"q", idx);
  EXPECT_GE(idx, 0);
  EXPECT_LE(idx, 50);
}

// The number in the message is the index that was wrong; for Exchange(0, 5) that is the second
// one. Insert accepts an index equal to the count, which appends, so with two entries 2 is valid
// and 3 is not.
TEST(WideStringList, IndexErrorsAndEditing) {
  auto l = NewWideList();
  EXPECT_EQ(ListMessage([&] { l->Strings(0); }), "EStringListError: List index out of bounds (0)");
  l->Add(u"a");
  l->Add(u"b");
  EXPECT_EQ(ListMessage([&] { l->Delete(-1); }), "EStringListError: List index out of bounds (-1)");
  EXPECT_EQ(ListMessage([&] { l->Insert(3, u"x"); }), "EStringListError: List index out of bounds (3)");
  EXPECT_EQ(ListMessage([&] { l->PutObject(2, nullptr); }), "EStringListError: List index out of bounds (2)");
  EXPECT_EQ(ListMessage([&] { l->Exchange(0, 5); }), "EStringListError: List index out of bounds (5)");
  EXPECT_EQ(Items(*l), (std::vector<std::u16string>{u"a", u"b"}));

  // The list only refers to these objects. They live on the stack, so a list that deleted its
  // objects would break this test.
  TqrObject o1, o2;
  l->InsertObject(2, u"c", &o1);
  l->PutObject(0, &o2);
  // Text and object travel together in an exchange, and likewise in the move below.
  l->Exchange(0, 2);
  EXPECT_EQ(Items(*l), (std::vector<std::u16string>{u"c", u"b", u"a"}));
  EXPECT_EQ(l->GetObject(0), &o1);
  EXPECT_EQ(l->GetObject(2), &o2);
  // The target index counts after the entry has been taken out: c, b, a without c is b, a, and c
  // then goes in at 2.
  l->Move(0, 2);
  EXPECT_EQ(Items(*l), (std::vector<std::u16string>{u"b", u"a", u"c"}));
  EXPECT_EQ(l->GetObject(2), &o1);
  l->Put(1, u"x");
  l->Delete(0);
  EXPECT_EQ(Items(*l), (std::vector<std::u16string>{u"x", u"c"}));
  EXPECT_EQ(l->IndexOf(u"c"), 1);
  l->Clear();
  EXPECT_EQ(l->Count(), 0);
  EXPECT_EQ(l->GetCapacity(), 0);
}

// Capacity grows by 4 up to 12, then by 16 until it is above 64, then by a quarter rounded down:
// 76 + 19 = 95 and 95 + 23 = 118.
TEST(WideStringList, GrowthSteps) {
  auto l = NewWideList();
  std::vector<int> caps;
  for (int i = 0; i < 100; ++i) {
    l->Add(u"x");
    if (caps.empty() || caps.back() != l->GetCapacity()) caps.push_back(l->GetCapacity());
  }
  EXPECT_EQ(caps, (std::vector<int>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
}

TEST(WideStringList, ChangeNotifications) {
  auto l = NewWideList();
  std::vector<std::string> log;
  l->OnChanging = [&](TqrWideStringList*) { log.push_back("changing"); };
  l->OnChange = [&](TqrWideStringList*) { log.push_back("change"); };
  l->Add(u"a");
  EXPECT_EQ(log, (std::vector<std::string>{"changing", "change"}));
  log.clear();
  l->SetText(u"a\nb\nc");  // one pair around the whole update
  EXPECT_EQ(log, (std::vector<std::string>{"changing", "change"}));
  log.clear();
  // Updates nest. "changing" is sent at the outermost BeginUpdate and "change" at the outermost
  // EndUpdate, so the inner pair and the edits between them add nothing to the log.
  l->BeginUpdate();
  l->Add(u"d");
  l->BeginUpdate();
  l->Delete(0);
  l->EndUpdate();
  EXPECT_EQ(log, (std::vector<std::string>{"changing"}));
  l->EndUpdate();
  EXPECT_EQ(log, (std::vector<std::string>{"changing", "change"}));
  log.clear();
  // The index is checked before the event is sent; otherwise listeners would see a "changing" that
  // no "change" follows.
  EXPECT_THROW(l->Delete(10), EStringListError);
  EXPECT_TRUE(log.empty());
}

TEST(WideStringList, AssignEqualsAndSettingsProperty) {
  auto a = NewWideList(nullptr, Transformer<TqrWideStringLowerCaseTransformer>(0x0409));
  // Byte strings are widened through the default code page and then transformed, so the byte C9
  // ends as U+00E9, the small letter.
  a->Assign(std::vector<std::string>{"ONE", "\xc9t\xe9"});
  EXPECT_EQ(Items(*a), (std::vector<std::u16string>{u"one", u"\u00e9t\u00e9"}));
  std::vector<std::string> bytes;
  a->AssignTo(bytes);
  EXPECT_EQ(bytes, (std::vector<std::string>{"one", "\xe9t\xe9"}));
  auto b = NewWideList();
  b->Assign(*a);
  EXPECT_TRUE(b->Equals(*a));
  b->Assign(*b);  // assigning a list to itself keeps it
  EXPECT_EQ(b->Count(), 2);
  // Adding a list to itself must stop at the two entries it had at the start, not follow its own
  // growing end.
  b->AddWideStrings(*b);
  EXPECT_EQ(b->Count(), 4);

  auto empty = NewWideList();
  // Without a list to compare with, contents decide, but a true second argument makes even an
  // empty list count as stored. With one, a list is stored only when the two differ.
  EXPECT_FALSE(empty->WideStringsPropertyStored(nullptr, false));
  EXPECT_TRUE(empty->WideStringsPropertyStored(nullptr, true));
  EXPECT_TRUE(a->WideStringsPropertyStored(nullptr, false));
  auto same = NewWideList();
  same->Assign(*a);
  EXPECT_FALSE(a->WideStringsPropertyStored(same.get(), false));
  EXPECT_TRUE(a->WideStringsPropertyStored(empty.get(), false));
  EXPECT_EQ(a->WriteWideStringsProperty(), u"one\u2028\u00e9t\u00e9");

  auto r = NewWideList();
  // The value kind selects the decoding: default code page, UTF-8, or raw little-endian UTF-16.
  // Each read replaces what the list held.
  r->ReadWideStringsProperty(TqrWideStringsValueKind::ByteString, "a\xe9\nb");
  EXPECT_EQ(Items(*r), (std::vector<std::u16string>{u"a\u00e9", u"b"}));
  r->ReadWideStringsProperty(TqrWideStringsValueKind::Utf8String, "\xc3\xa9");
  EXPECT_EQ(Items(*r), (std::vector<std::u16string>{u"\u00e9"}));
  r->ReadWideStringsProperty(TqrWideStringsValueKind::WideString, std::string("\x16\x04\x28\x20x\0", 6));
  EXPECT_EQ(Items(*r), (std::vector<std::u16string>{u"\u0416", u"x"}));
}

TEST(WideStringComparers, ByteAndLocale) {
  auto byte = Comparer<TqrWideStringByteComparer>();
  // The comparison runs over the bytes in memory order, low byte first, so the result is not the
  // order of code points.
  EXPECT_LT(byte->Compare(u"\u0100", u"A"), 0);  // first byte 00 < 41
  EXPECT_LT(byte->Compare(u"ab", u"abc"), 0);
  EXPECT_EQ(byte->Compare(u"", u""), 0);
  EXPECT_GT(byte->Compare(u"b", u"a"), 0);

  auto fr = Comparer<TqrWideStringCompareStringWComparer>(0x040C, NORM_IGNORECASE);
  EXPECT_EQ(fr->Compare(u"\u00e9t\u00e9", u"\u00c9T\u00c9"), 0);
  // The flag ignores case but not accents, so "cote" and "côte" stay different.
  EXPECT_EQ(fr->Compare(u"cote", u"c\u00f4te"), -1);
  EXPECT_EQ(fr->Compare(u"", u"a"), -1);  // an empty string: lengths decide
  EXPECT_EQ(fr->Compare(u"a", u""), 1);
  auto bad = Comparer<TqrWideStringCompareStringWComparer>(0x0123, 0);
  // An unknown locale gives -2, not an exception. CompareStringW returns 0 on failure and 1 to 3
  // otherwise, so taking 2 off yields -2 or -1 to 1. Two empty strings still compare as equal.
  EXPECT_EQ(bad->Compare(u"a", u"b"), -2);
  EXPECT_EQ(bad->Compare(u"", u""), 0);

  // A French list that ignores case finds "ÉTÉ" as "été"; German phone book
  // order puts Müller after Mueller's neighbours.
  auto l = NewWideList(fr);
  l->SetSorted(true);
  for (const char16_t* s : {u"\u00e9t\u00e9", u"cote", u"c\u00f4te", u"abc"}) l->Add(s);
  EXPECT_EQ(Items(*l), (std::vector<std::u16string>{u"abc", u"cote", u"c\u00f4te", u"\u00e9t\u00e9"}));
  EXPECT_EQ(l->IndexOf(u"\u00c9T\u00c9"), 3);
  auto de = NewWideList(Comparer<TqrWideStringCompareStringWComparer>(0x10407, 0));
  de->SetSorted(true);
  // This order treats ü as ue, so "Müller" falls between "Mud" and "Muf".
  for (const char16_t* s : {u"Muf", u"M\u00fcller", u"Mud"}) de->Add(s);
  EXPECT_EQ(Items(*de), (std::vector<std::u16string>{u"Mud", u"M\u00fcller", u"Muf"}));
}

TEST(WideStringTransformers, TruncateFoldMapAndHub) {
  // The limit counts UTF-16 code units, so a pair takes two. With a limit of 3, "ab" and a pair
  // are cut to 2 units, while "a" and a pair fit exactly.
  auto trunc3 = Transformer<TqrWideStringTruncateTransformer>(3);
  EXPECT_EQ(Transform(trunc3, u"ab\xD83D\xDE00"), u"ab");  // the pair is not split
  EXPECT_EQ(Transform(trunc3, u"abcd"), u"abc");
  EXPECT_EQ(Transform(trunc3, u"a\xD83D\xDE00"), u"a\xD83D\xDE00");
  EXPECT_EQ(Transform(trunc3, u"ab"), u"ab");
  EXPECT_EQ(Transform(Transformer<TqrWideStringTruncateTransformer>(0), u"ab"), u"");

  auto pre = Transformer<TqrWideStringPreComposeTransformer>();
  EXPECT_EQ(Transform(pre, u"e\u0301"), u"\u00e9");
  EXPECT_EQ(Transform(pre, u""), u"");
  EXPECT_EQ(Transform(Transformer<TqrWideStringNullTransformer>(), u"x"), u"x");

  // Pre-compose first, then cut: ten composed characters survive.
  std::u16string decomposed;
  for (int i = 0; i < 12; ++i) decomposed += u"e\u0301";
  // The hub runs its members in the order given. Twelve letters with accents are 24 units;
  // composed they are 12, of which 10 stay.
  auto hub = Transformer<TqrWideStringTransformerHub>(
      TqrWideStringTransformers{pre, Transformer<TqrWideStringTruncateTransformer>(10)});
  EXPECT_EQ(Transform(hub, decomposed), std::u16string(10, u'\u00e9'));
  // Cutting first leaves 10 units, five letters with their accents, which compose to 5. The order
  // of the members is part of the result.
  auto reversed = Transformer<TqrWideStringTransformerHub>(
      TqrWideStringTransformers{Transformer<TqrWideStringTruncateTransformer>(10), pre});
  EXPECT_EQ(Transform(reversed, decomposed), std::u16string(5, u'\u00e9'));
  EXPECT_EQ(Transform(Transformer<TqrWideStringTransformerHub>(TqrWideStringTransformers{}), u"x"), u"x");

  auto lower = Transformer<TqrWideStringLowerCaseTransformer>(0x040C);
  EXPECT_EQ(Transform(lower, u"\u00c9T\u00c9"), u"\u00e9t\u00e9");
  auto hira = Transformer<TqrWideStringLocaleMappingTransformer>(0x0411, LCMAP_HIRAGANA);
  EXPECT_EQ(Transform(hira, u"\u30ab"), u"\u304b");

  try {
    // A sort key is a row of bytes and not text, so the constructor already refuses the flag and
    // no such transformer comes into being.
    qr::create<TqrWideStringLocaleMappingTransformer>(0x0409, LCMAP_SORTKEY | LCMAP_LOWERCASE);
    ADD_FAILURE();
  } catch (const EqrWideStringLocaleMappingTransformerException& e) {
    EXPECT_EQ(e.ErrorCode, 12289);
    EXPECT_NE(e.Message().find("LCMAP_SORTKEY is not supported by TqrWideStringLocaleMappingTransformer"),
              std::string::npos);
  }
  // The two flags exclude each other. Here the error is reported by the system call, and the
  // Action detail names the step that failed.
  const EqrBaseException e = CatchEngineError(
      [] { Transform(Transformer<TqrWideStringFoldStringTransformer>(MAP_PRECOMPOSED | MAP_COMPOSITE), u"x"); });
  EXPECT_EQ(e.ErrorCode, 11047);
  EXPECT_EQ(e.Details.Values("Action"), "TqrWideStringFoldStringTransformer.Transform/FoldStringW/1");
}

TEST(WideStringTransformers, SharedByListsAndFreedWithTheLast) {
  auto upper = Transformer<TqrWideStringUpperCaseTransformer>(0x0409);
  // The interface reference does not show the count, so the object behind it is reached by a cast.
  // The raw pointer adds no reference of its own and is valid only while upper lives.
  auto* raw = dynamic_cast<TqrInterfacedObject*>(upper.get());
  ASSERT_NE(raw, nullptr);
  {
    auto a = NewWideList(nullptr, upper);
    auto b = NewWideList(nullptr, upper);
    // One reference for upper and one for each list; when the lists go at the end of the block, 1
    // is left.
    EXPECT_EQ(raw->RefCount(), 3);
  }
  EXPECT_EQ(raw->RefCount(), 1);
}

TEST(WideStringList, FailedMoveLeavesTheListAsItWas) {
  TqrObject o;
  auto l = NewWideList();
  for (const char16_t* s : {u"a", u"b", u"c"}) l->Add(s);
  l->PutObject(1, &o);
  // A move takes an entry out and puts it in elsewhere. With a bad target, a list that removed
  // first would lose the entry, so contents and object are compared with this copy after each
  // failure.
  const auto before = Items(*l);
  struct Case {
    int from, to;
    const char* message;
  } cases[] = {
      {1, 3, "EStringListError: List index out of bounds (3)"},
      {1, -1, "EStringListError: List index out of bounds (-1)"},
      {0, 7, "EStringListError: List index out of bounds (7)"},
      {3, 0, "EStringListError: List index out of bounds (3)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListMessage([&] { l->Move(c.from, c.to); }), c.message) << c.from << "->" << c.to;
    EXPECT_EQ(Items(*l), before) << c.from << "->" << c.to;
    EXPECT_EQ(l->GetObject(1), &o);
  }
  // Moves within the list, both ways, carry the object along.
  l->Move(1, 2);
  EXPECT_EQ(Items(*l), (std::vector<std::u16string>{u"a", u"c", u"b"}));
  EXPECT_EQ(l->GetObject(2), &o);
  l->Move(2, 0);
  EXPECT_EQ(Items(*l), (std::vector<std::u16string>{u"b", u"a", u"c"}));
  EXPECT_EQ(l->GetObject(0), &o);
  EXPECT_EQ(l->GetObject(2), nullptr);

  // A sorted list refuses the insert half of a move: nothing is lost.
  l->SetSorted(true);
  // Sorting turned b, a, c into a, b, c and took the object along with "b" from 0 to 1.
  const auto sorted = Items(*l);
  EXPECT_EQ(ListMessage([&] { l->Move(0, 2); }), "EStringListError: Operation not allowed on sorted list");
  EXPECT_EQ(Items(*l), sorted);
  EXPECT_EQ(l->IndexOf(u"b"), 1);
  EXPECT_EQ(l->GetObject(1), &o);
}

// Mapping goes character by character and never makes one character into two. A surrogate pair is
// mapped as a unit, and the locale can change the result, as with the Turkish i.
TEST(WideStringTransformers, CaseMappingKeepsTheLength) {
  struct Case {
    bool upper;
    LCID lcid;
    std::u16string in, out;
  } cases[] = {
      {true, 0x0407, u"stra\u00dfe", u"STRA\u00dfE"},  // no "SS"
      {true, 0x0409, u"\ufb01x", u"\ufb01X"},           // the ligature has no single upper case
      {false, 0x0409, u"\u0130X", u"ix"},               // no combining dot added
      {true, 0x041F, u"i\u0131", u"\u0130I"},           // the locale's dotted and dotless i
      {false, 0x041F, u"I\u0130", u"\u0131i"},
      {true, 0x0409, u"\xD801\xDC28", u"\xD801\xDC00"},  // a pair maps as one character
      {true, 0x0419, u"\u0436x", u"\u0416X"},
  };
  for (const auto& c : cases) {
    auto t = c.upper ? Transformer<TqrWideStringUpperCaseTransformer>(c.lcid)
                     : Transformer<TqrWideStringLowerCaseTransformer>(c.lcid);
    EXPECT_EQ(Transform(t, c.in), c.out) << c.lcid;
  }
  // A sorted upper-case list takes "Masse" after "Ma\u00dfe": the two stay apart.
  auto l = NewWideList(nullptr, Transformer<TqrWideStringUpperCaseTransformer>(0x0407));
  l->SetSorted(true);
  // With this setting a wrong match shows as an exception. If ß became SS, both words would be
  // stored as "MASSE", and the default setting would drop the second one silently.
  l->Duplicates = dupError;
  l->Add(u"Ma\u00dfe");
  EXPECT_NO_THROW(l->Add(u"Masse"));
  EXPECT_EQ(l->Count(), 2);
}
