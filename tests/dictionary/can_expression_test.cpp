// Compiled filter expressions: the evaluator over a record of every kind of
// field, the builder's layout, and blobs that lie about their structure.
#include "dictionary/can_expression.h"
#include "foundation/datetime.h"
#include "tests/dictionary/dictionary_test_support.h"
#include "tests/support/fuzz_scale.h"
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>
#include <gtest/gtest.h>

namespace {

using qr::TqrCanExprBuilder;
using qr::TqrFieldType;
using qr::Variant;
using Node = TqrCanExprBuilder::Node;

// Field numbers (from 1) of the record every case reads.
enum : uint16_t { S = 1, N, W, I, U, C, D, T, DT, B, G, BA, X, F, S2, DBL, I64, WC };

constexpr const char* kGuid = "{01234567-89AB-CDEF-0123-456789ABCDEF}";

int32_t DayNumber(int y, int m, int d) { return qr::DateTimeToTimeStamp(qr::EncodeDate(y, m, d)).Date; }

// The cases read one record with this layout. The enum's numbers start at 1 and follow the order
// of the add calls in SetUp, so S is the first field and WC the 18th; a field added or moved in
// one place has to be changed in the other too. Eval has two forms: one takes a finished blob, the
// other builds the blob from a function first.
struct CanExprTest : qrtest::DictionaryTest {
  void SetUp() override {
    DictionaryTest::SetUp();
    dict = qrtest::NewDictionary();
    fields = dict->GetFieldsDescriptor();
    auto add = [&](const char* name, TqrFieldType t, int units = 0, int decimals = 0) {
      fields->AddField(name, "", t, units, decimals, false);
    };
    add("S", TqrFieldType::qrtShortString, 10);
    add("N", TqrFieldType::qrtNullString, 10);
    add("W", TqrFieldType::qrtWideString, 10);
    add("I", TqrFieldType::qrtInt32);
    add("U", TqrFieldType::qrtWord32);
    add("C", TqrFieldType::qrtCurrency);
    add("D", TqrFieldType::qrtDate);
    add("T", TqrFieldType::qrtTime);
    add("DT", TqrFieldType::qrtDateTime);
    add("B", TqrFieldType::qrtBoolean);
    add("G", TqrFieldType::qrtGuid);
    add("BA", TqrFieldType::qrtByteArray, 4);
    add("X", TqrFieldType::qrtExtended);
    add("F", TqrFieldType::qrtFmtBCD, 10, 2);
    add("S2", TqrFieldType::qrtShortString, 10);
    add("DBL", TqrFieldType::qrtDouble);
    add("I64", TqrFieldType::qrtInt64);
    add("WC", TqrFieldType::qrtWideChar);
    // The length is final only when all fields have been added, and InitRecord must come before
    // the values are set. S2 gets no value below and so stays null for the null cases.
    record.assign(static_cast<size_t>(fields->GetRecordLength()), 0);
    fields->InitRecord(record.data());
    // Field numbers start at 1 but descriptor indexes at 0: WC is number 18 and index 17.
    auto set = [&](uint16_t n, const Variant& v) { fields->SetFieldFromVariant(record.data(), n - 1, v); };
    set(S, Variant(std::string("Abc")));
    set(N, Variant(std::string("Hello")));
    set(W, Variant(std::u16string(u"Wide")));
    set(I, Variant(int32_t{5}));
    set(U, Variant(4000000000.0));
    set(C, Variant(1.5));
    set(D, Variant::FromDateTime(qr::EncodeDate(2024, 3, 1)));
    set(T, Variant::FromDateTime(qr::EncodeTime(10, 0, 0, 0)));
    set(DT, Variant::FromDateTime(qr::EncodeTime(10, 0, 0, 0)));  // a time on day zero
    set(B, Variant(true));
    set(G, Variant(std::string(kGuid)));
    set(BA, Variant::FromBytes({1, 2, 3, 4}));
    set(X, Variant(2.5));
    set(F, Variant(std::string("12.34")));
    set(DBL, Variant(0.1));
    set(I64, Variant(int64_t{-7}));
    set(WC, Variant(std::u16string(u"z")));
  }

  bool Eval(const std::vector<uint8_t>& blob) {
    return qr::qrCanExprEvaluate(blob.data(), blob.size(), *fields, record.data());
  }
  bool Eval(const std::function<Node(TqrCanExprBuilder&)>& make) {
    TqrCanExprBuilder b;
    Node root = make(b);
    return Eval(b.Build(root));
  }

  qrtest::DictPtr dict;
  qr::TqrFieldsDescriptor* fields = nullptr;
  std::vector<uint8_t> record;
};

// Puts the field left and the constant right. Each field goes in under the name F, yet the results
// follow the number: with number 1 it is S that is read, not the record's real field F. A partial
// length of 0 compares whole strings.
Node Cmp(TqrCanExprBuilder& b, uint32_t op, uint16_t field, Node constant, bool ci = false, uint16_t partial = 0) {
  return b.Compare(op, ci, partial, b.Field(field, "F"), constant);
}

struct Case {
  const char* what;
  std::function<Node(TqrCanExprBuilder&)> make;
  bool expected;
};

// The rows pin rules that are easy to break. Partial length 2 cuts both sides, so Abc equals Abx
// there. Null equals null and sorts before a value, whichever side it is on. An integer compared
// with text has no defined result, so both = and <> give False, yet NOT over an unknown node class
// gives True. A field number outside the record, such as 99, gives False both as a condition and
// in a comparison.
TEST_F(CanExprTest, EvaluatesEveryKindOfOperand) {
  using namespace qr;
  const int32_t day = DayNumber(2024, 3, 1);
  // This is 10 * 3600 * 1000 ms. Field DT was filled from a bare time and has to equal both a time
  // constant of 36000000 and a timestamp of qrDateDelta days plus 36000000, so a bare time must
  // count as lying on that day. This is also why a date in 2024 is greater than time 0.
  const double tenOClock = 36000000;
  const Case cases[] = {
      // strings: exact, case flag, partial length, like, locale order
      {"S = abc", [](auto& b) { return Cmp(b, canEQ, S, b.String("abc")); }, false},
      {"S = abc, case", [](auto& b) { return Cmp(b, canEQ, S, b.String("abc"), true); }, true},
      {"S = Abc", [](auto& b) { return Cmp(b, canEQ, S, b.String("Abc")); }, true},
      {"S <> Abc", [](auto& b) { return Cmp(b, canNE, S, b.String("Abc")); }, false},
      {"S = Ab, partial 2", [](auto& b) { return Cmp(b, canEQ, S, b.String("Ab"), false, 2); }, true},
      {"S = Ab", [](auto& b) { return Cmp(b, canEQ, S, b.String("Ab")); }, false},
      {"S = Abx, partial 2", [](auto& b) { return Cmp(b, canEQ, S, b.String("Abx"), false, 2); }, true},
      {"S like bc", [](auto& b) { return Cmp(b, canLIKE, S, b.String("bc")); }, true},
      {"S like BC", [](auto& b) { return Cmp(b, canLIKE, S, b.String("BC")); }, false},
      {"S like BC, case", [](auto& b) { return Cmp(b, canLIKE, S, b.String("BC"), true); }, true},
      {"S like b% (no wildcards)", [](auto& b) { return Cmp(b, canLIKE, S, b.String("b%")); }, false},
      {"S < Abd", [](auto& b) { return Cmp(b, canLT, S, b.String("Abd")); }, true},
      {"S > Ab", [](auto& b) { return Cmp(b, canGT, S, b.String("Ab")); }, true},
      {"S >= abc, case", [](auto& b) { return Cmp(b, canGE, S, b.String("ABC"), true); }, true},
      {"N = Hello", [](auto& b) { return Cmp(b, canEQ, N, b.String("Hello")); }, true},
      {"W = Wide", [](auto& b) { return Cmp(b, canEQ, W, b.String("Wide")); }, true},
      {"WC = z", [](auto& b) { return Cmp(b, canEQ, WC, b.String("z")); }, true},
      {"G = guid text", [](auto& b) { return Cmp(b, canEQ, G, b.String(kGuid)); }, true},
      // nulls
      {"S2 = S2 (both null)", [](auto& b) { return b.Compare(canEQ, false, 0, b.Field(S2, "S2"), b.Field(S2, "S2")); },
       true},
      {"S2 = x", [](auto& b) { return Cmp(b, canEQ, S2, b.String("x")); }, false},
      {"S2 < x", [](auto& b) { return Cmp(b, canLT, S2, b.String("x")); }, true},
      {"S2 > x", [](auto& b) { return Cmp(b, canGT, S2, b.String("x")); }, false},
      {"x > S2 (constant left, field null)",
       [](auto& b) { return b.Compare(canGT, false, 0, b.String("x"), b.Field(S2, "S2")); }, true},
      {"isblank S2", [](auto& b) { return b.Unary(canIsBlank, b.Field(S2, "S2")); }, true},
      {"isblank S", [](auto& b) { return b.Unary(canIsBlank, b.Field(S, "S")); }, false},
      {"notblank S", [](auto& b) { return b.Unary(canNotBlank, b.Field(S, "S")); }, true},
      // integers, with unsigned fields widened and fractions kept
      {"I = 5 (int16)", [](auto& b) { return Cmp(b, canEQ, I, b.Int16(5)); }, true},
      {"I > 4 (int32)", [](auto& b) { return Cmp(b, canGT, I, b.Int32(4)); }, true},
      {"I <= 5 (word16)", [](auto& b) { return Cmp(b, canLE, I, b.Word16(5)); }, true},
      {"I < 5.5", [](auto& b) { return Cmp(b, canLT, I, b.Double(5.5)); }, true},
      {"I = 5.0", [](auto& b) { return Cmp(b, canEQ, I, b.Double(5.0)); }, true},
      {"U > -1", [](auto& b) { return Cmp(b, canGT, U, b.Int32(-1)); }, true},
      {"U = 4000000000 (word32)", [](auto& b) { return Cmp(b, canEQ, U, b.Word32(4000000000u)); }, true},
      {"I64 < 0 (int64)", [](auto& b) { return Cmp(b, canLT, I64, b.Int64(0)); }, true},
      {"I = '5' (no defined value)", [](auto& b) { return Cmp(b, canEQ, I, b.String("5")); }, false},
      {"I <> '5' (no defined value)", [](auto& b) { return Cmp(b, canNE, I, b.String("5")); }, false},
      // floats
      {"C = 1.5", [](auto& b) { return Cmp(b, canEQ, C, b.Double(1.5)); }, true},
      {"C > 1", [](auto& b) { return Cmp(b, canGT, C, b.Int32(1)); }, true},
      {"X = 2.5 (extended)", [](auto& b) { return Cmp(b, canEQ, X, b.Extended(2.5)); }, true},
      {"X > 2.4", [](auto& b) { return Cmp(b, canGT, X, b.Double(2.4)); }, true},
      {"F > 12.3", [](auto& b) { return Cmp(b, canGT, F, b.Double(12.3)); }, true},
      {"F < 12.35", [](auto& b) { return Cmp(b, canLT, F, b.Double(12.35)); }, true},
      {"DBL = 0.1", [](auto& b) { return Cmp(b, canEQ, DBL, b.Double(0.1)); }, true},
      // dates and times in milliseconds since day 1
      {"D = date", [&](auto& b) { return Cmp(b, canEQ, D, b.Date(day)); }, true},
      {"D < timestamp + 1 ms", [&](auto& b) { return Cmp(b, canLT, D, b.TimeStamp(day * 86400000.0 + 1)); }, true},
      {"T = 10:00", [&](auto& b) { return Cmp(b, canEQ, T, b.Time(36000000)); }, true},
      {"DT (day zero 10:00) = time 10:00", [&](auto& b) { return Cmp(b, canEQ, DT, b.Time(36000000)); }, true},
      {"T = DT", [&](auto& b) { return b.Compare(canEQ, false, 0, b.Field(T, "T"), b.Field(DT, "DT")); }, true},
      {"DT = timestamp",
       [&](auto& b) { return Cmp(b, canEQ, DT, b.TimeStamp(qr::qrDateDelta * 86400000.0 + tenOClock)); }, true},
      {"D > time only", [&](auto& b) { return Cmp(b, canGT, D, b.Time(0)); }, true},
      // Booleans: False before True
      {"B = True", [](auto& b) { return Cmp(b, canEQ, B, b.Boolean(true)); }, true},
      {"B > False", [](auto& b) { return Cmp(b, canGT, B, b.Boolean(false)); }, true},
      // bytes: the shorter length decides
      {"BA = 01 02",
       [](auto& b) {
         // BA holds 1, 2, 3, 4. Only the first two bytes are compared, so a constant equal to that
         // prefix counts as equal to the whole field.
         const uint8_t v[] = {1, 2};
         return Cmp(b, canEQ, BA, b.Constant(3, v, 2));
       },
       true},
      {"BA < 01 03",
       [](auto& b) {
         // The first bytes tie and 2 is less than 3, so the order is settled within the common
         // length.
         const uint8_t v[] = {1, 3};
         return Cmp(b, canLT, BA, b.Constant(3, v, 2));
       },
       true},
      // a binary node compares with case and without partial length
      {"binary S = abc", [](auto& b) { return b.Binary(canEQ, b.Field(S, "S"), b.String("abc")); }, false},
      {"binary I = 5", [](auto& b) { return b.Binary(canEQ, b.Field(I, "I"), b.Int32(5)); }, true},
      // conditions
      {"and(true, false)", [](auto& b) { return b.Binary(canAND, b.Continue(1), b.Continue(0)); }, false},
      {"or(false, true)", [](auto& b) { return b.Binary(canOR, b.Continue(0), b.Continue(1)); }, true},
      {"not(S = abc)", [](auto& b) { return b.Unary(canNOT, Cmp(b, canEQ, S, b.String("abc"))); }, true},
      {"not(S = Abc)", [](auto& b) { return b.Unary(canNOT, Cmp(b, canEQ, S, b.String("Abc"))); }, false},
      {"field 1 as a condition", [](auto& b) { return b.Field(1, "S"); }, true},
      {"field 0 as a condition", [](auto& b) { return b.Field(0, "?"); }, false},
      {"field 99 as a condition", [](auto& b) { return b.Field(99, "?"); }, false},
      {"compare with field 99", [](auto& b) { return Cmp(b, canEQ, 99, b.Int32(5)); }, false},
      {"unknown node class", [](auto& b) { return b.Raw(6, 0, {0}); }, false},
      {"not(unknown node class)", [](auto& b) { return b.Unary(canNOT, b.Raw(6, 0, {0})); }, true},
      {"unknown operator", [](auto& b) { return Cmp(b, 12, I, b.Int32(5)); }, false},
      {"unary with another operator", [](auto& b) { return b.Unary(canEQ, b.Field(I, "I")); }, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Eval(c.make), c.expected) << c.what;
  }
}

TEST_F(CanExprTest, EmptyExpressionAcceptsEveryRecord) {
  // No bytes at all means no filter, so the answer is True. A blob that has bytes but no usable
  // structure gives False instead, as the malformed cases below show.
  EXPECT_TRUE(qr::qrCanExprEvaluate(nullptr, 0, *fields, record.data()));
}

TEST_F(CanExprTest, BuilderLaysOutRootFirstWithLiteralsAfterNodes) {
  TqrCanExprBuilder b;
  // The nodes are made in the order constant, field, comparison, but Build puts the root first.
  // Literals keep the order of creation, so the constant's 4 bytes sit at 0 and the field name
  // behind them at 4.
  Node c = b.Int32(5);
  Node f = b.Field(1, "A");
  Node root = b.Compare(qr::canEQ, false, 0, f, c);
  // Operand offsets count from the start of the node area, not of the blob: the field follows the
  // 16-byte comparison at 16, and the constant follows the 12-byte field at 28. With 10 bytes of
  // header, 14 for the constant and 6 of literals, the blob is 58 bytes long.
  const std::vector<uint8_t> expected = {
      0x02, 0x00, 0x3A, 0x00, 0x03, 0x00, 0x0A, 0x00, 0x34, 0x00,                          // header
      0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x1C, 0x00,  // compare
      0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00,              // field 1, name at 4
      0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x04, 0x00, 0x00, 0x00,  // int32, 4 bytes at 0
      0x05, 0x00, 0x00, 0x00, 'A', 0x00,                                                   // literals
  };
  EXPECT_EQ(b.Build(root), expected);
  EXPECT_THROW(b.Build(99), qr::EInvalidOperation);
}

// Blobs whose numbers point outside themselves, never end, or loop.
TEST_F(CanExprTest, MalformedBlobsEvaluateToFalse) {
  using namespace qr;
  TqrCanExprBuilder b;
  std::vector<uint8_t> good = b.Build(Cmp(b, canEQ, S, b.String("Abc")));
  // The untouched blob has to evaluate to True first; otherwise the False results below would
  // prove nothing about the patches.
  ASSERT_TRUE(Eval(good));

  // Works on a copy, so each check carries a single wrong number. The two bytes are stored in host
  // order, which matches the blob's low-byte-first numbers on a little-endian machine.
  auto patched = [&](size_t at, uint16_t v) {
    std::vector<uint8_t> x = good;
    std::memcpy(x.data() + at, &v, 2);
    return x;
  };
  EXPECT_FALSE(Eval(std::vector<uint8_t>(good.begin(), good.begin() + 9))) << "short header";
  EXPECT_FALSE(Eval(patched(6, 0xFFF0))) << "node start past the end";
  EXPECT_FALSE(Eval(patched(8, 0xFFF0))) << "literal start past the end";
  // 10 skips the header and 12 leads to the left operand's offset inside the root comparison; the
  // right operand's offset follows it.
  EXPECT_FALSE(Eval(patched(10 + 12, 0x7FFF))) << "left node past the end";
  // The string constant's literal offset, then a terminator cut off.
  const size_t constNode = 10 + 16 + 12;
  // constNode is 38: header 10, comparison 16, field 12. Inside the constant the size lies at 10
  // and the literal offset at 12, so these two checks in turn make the offset (256) and the size
  // (65535) too large for the blob.
  EXPECT_FALSE(Eval(patched(constNode + 12, 0x0100))) << "literal past the end";
  EXPECT_FALSE(Eval(patched(constNode + 10, 0xFFFF))) << "size past the end";
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  EXPECT_FALSE(Eval(cut)) << "string without terminator";
  // A fault below NOT does not turn into True.
  TqrCanExprBuilder nb;
  std::vector<uint8_t> notBlob = nb.Build(nb.Unary(canNOT, Cmp(nb, canEQ, S, nb.String("Abc"))));
  notBlob.pop_back();
  EXPECT_FALSE(Eval(notBlob));

  // A unary node that is its own operand.
  TqrCanExprBuilder cb;
  // Operand offset 0 is the root itself, so following it never reaches a leaf; the evaluator has
  // to give up and return False.
  EXPECT_FALSE(Eval(cb.Build(cb.Raw(canNodeUnary, canNOT, {0}))));

  // Nesting: an even number of NOTs is True below the cap and False above it.
  auto nots = [&](int n) {
    TqrCanExprBuilder nb2;
    Node x = nb2.Continue(1);
    for (int i = 0; i < n; ++i) x = nb2.Unary(canNOT, x);
    return nb2.Build(x);
  };
  EXPECT_TRUE(Eval(nots(200)));
  // 400 is even like 200, so parity cannot explain the False; the nesting depth does. The limit
  // lies between the two counts, and moving it past either one breaks this test.
  EXPECT_FALSE(Eval(nots(400)));

  // A shared sub-tree doubled at every level would take 2^40 visits.
  TqrCanExprBuilder db;
  // The leaf must be False: a True left operand would settle each OR at once and only one path
  // would be walked. The result is False with or without a limit on visits, so what counts is that
  // the call returns in reasonable time.
  Node x = db.Continue(0);
  for (int i = 0; i < 40; ++i) x = db.Binary(canOR, x, x);
  EXPECT_FALSE(Eval(db.Build(x)));
}

TEST_F(CanExprTest, ShortCircuitSkipsTheOtherOperand) {
  using namespace qr;
  TqrCanExprBuilder b;
  // The last two words are the operand offsets, and 0x7000 lies far beyond these small blobs, so
  // the node is a fault as soon as it is evaluated.
  Node bad = b.Raw(canNodeCompare, canEQ, {0, 0, 0x7000, 0x7000});
  // True here shows that the fault on the right was not reached. The third check is the
  // counterpart: with a False left side, OR must look at the bad node, and the fault makes the
  // result False.
  EXPECT_TRUE(Eval(b.Build(b.Binary(canOR, b.Continue(1), bad))));
  EXPECT_FALSE(Eval(b.Build(b.Binary(canAND, b.Continue(0), bad))));
  EXPECT_FALSE(Eval(b.Build(b.Binary(canOR, b.Continue(0), bad))));
}

// Mutated blobs evaluated from buffers of their exact size, so that the
// address sanitizer sees any read past the end.
TEST_F(CanExprTest, FuzzedBlobsNeverReadOutside) {
  using namespace qr;
  // The seeds cover different operand kinds: strings and blanks, then dates, decimals and a GUID,
  // then raw bytes and two text fields against each other. A new kind is fuzzed reliably only if a
  // seed contains it.
  std::vector<std::vector<uint8_t>> seeds;
  {
    TqrCanExprBuilder b;
    seeds.push_back(b.Build(b.Binary(canAND, Cmp(b, canEQ, S, b.String("abc"), true, 2),
                                     b.Unary(canNOT, b.Unary(canIsBlank, b.Field(S2, "S2"))))));
  }
  {
    TqrCanExprBuilder b;
    seeds.push_back(b.Build(b.Binary(canOR, Cmp(b, canLT, D, b.TimeStamp(1e12)),
                                     b.Binary(canOR, Cmp(b, canGE, F, b.Extended(3.5)), Cmp(b, canLIKE, G, b.String("AB"))))));
  }
  {
    TqrCanExprBuilder b;
    const uint8_t v[] = {1, 2, 3};
    seeds.push_back(b.Build(b.Binary(canAND, Cmp(b, canEQ, BA, b.Constant(3, v, 3)),
                                     b.Binary(canEQ, b.Field(W, "W"), b.Field(N, "N")))));
  }
  std::mt19937 rng(20705);
  // n must not be 0, as the remainder would be undefined; callers add 1 or test for an empty blob
  // first.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int accepted = 0;
  const int rounds = qr::test::FuzzRounds(200000);
  for (int round = 0; round < rounds; ++round) {
    std::vector<uint8_t> blob = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(4));
    for (int e = 0; e < edits; ++e) {
      switch (pick(5)) {
        case 0: blob.resize(pick(blob.size() + 1)); break;
        case 1: blob.push_back(static_cast<uint8_t>(rng())); break;
        // Three of the five choices land here, so overwriting is the commonest edit. About three
        // in four of the new bytes are below 40, since small numbers are more likely to pass as a
        // node class, operator or offset and so get beyond the first checks.
        default:
          if (!blob.empty()) blob[pick(blob.size())] = static_cast<uint8_t>(pick(4) == 0 ? rng() : pick(40));
      }
    }
    std::unique_ptr<uint8_t[]> exact(new uint8_t[blob.size() + (blob.empty() ? 1 : 0)]);
    if (!blob.empty()) std::memcpy(exact.get(), blob.data(), blob.size());
    accepted += qrCanExprEvaluate(exact.get(), blob.size(), *fields, record.data()) ? 1 : 0;
  }
  // Some mutations keep the expression meaningful; most do not.
  EXPECT_GT(accepted, 0);
}

}  // namespace
