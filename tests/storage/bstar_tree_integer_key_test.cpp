// The B*-tree's in-place comparison of integer keys answers as the key
// engine does, for every width, signedness, direction and null rule, and is
// bound only where it repeats the key engine exactly.
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include "tests/dictionary/key_test_support.h"
#include <algorithm>
#include <limits>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using qrtest::IndexedTable;
using qrtest::Sign;

namespace {

// One field of a key under test: its type and ordering rules, with the values from which keys are
// built.
struct IntegerField {
  TqrFieldType type;
  bool ascending;
  TqrNullBehaviour nulls;
  std::vector<Variant> values;  // null included where the key may hold one
};

// With noNull set, the table is made without nulls and the values must not contain one. The lower
// bound test also relies on it to demand that the slow path is never taken.
struct IntegerKeyCase {
  const char* what;
  bool noNull;
  std::vector<IntegerField> fields;
};

// Picks the values where a comparison of the wrong width or signedness goes astray: both limits,
// 0, 1 and, for signed types, -1. Read as unsigned, -1 would be the largest value. For unsigned
// types the minimum is 0 again, so equal keys occur too.
template <class T>
std::vector<Variant> Extremes() {
  using L = std::numeric_limits<T>;
  std::vector<Variant> v = {Variant(L::min()), Variant(L::max()), Variant(T(0)), Variant(T(1))};
  if (L::is_signed) v.push_back(Variant(T(-1)));
  return v;
}

std::vector<Variant> WithNull(std::vector<Variant> v) {
  v.push_back(Variant::Null());
  return v;
}

// Builds every combination of the field values as a key and compares all pairs twice, through the
// key engine and in place. The key engine's answer is the standard.
TEST(IntegerKeys, TheInPlaceComparisonAnswersAsTheKeyEngine) {
  EngineStartup startup{Subsystem::Dictionary};
  using T = TqrFieldType;
  using N = TqrNullBehaviour;
  const std::vector<IntegerKeyCase> cases = {
      {"int64", false, {{T::qrtInt64, true, N::nbTop, WithNull(Extremes<int64_t>())}}},
      {"int32 descending, nulls at the bottom",
       false,
       {{T::qrtInt32, false, N::nbBottom, WithNull(Extremes<int32_t>())}}},
      {"unsigned widths", false,
       {{T::qrtByte, true, N::nbTop, WithNull(Extremes<uint8_t>())},
        {T::qrtWord16, false, N::nbTop, Extremes<uint16_t>()},
        {T::qrtWord32, true, N::nbBottom, WithNull(Extremes<uint32_t>())}}},
      {"signed small widths without null flags", true,
       {{T::qrtInt8, true, N::nbTop, Extremes<int8_t>()}, {T::qrtInt16, false, N::nbTop, Extremes<int16_t>()}}},
      {"four fields", false,
       {{T::qrtInt16, true, N::nbTop, {Variant(int16_t(-2)), Variant(int16_t(5)), Variant::Null()}},
        {T::qrtInt32, false, N::nbTop, {Variant(int32_t(7)), Variant(int32_t(-7))}},
        {T::qrtInt64, true, N::nbBottom, {Variant(int64_t(1) << 40), Variant::Null()}},
        {T::qrtWord32, true, N::nbTop, {Variant(uint32_t(0)), Variant(uint32_t(4000000000u))}}}},
  };
  for (const IntegerKeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    IndexedTable table(c.noNull, true);
    for (const IntegerField& f : c.fields) {
      TqrKeyFieldDescriptor* kf = table.KeyField(table.Field(f.type));
      kf->SetAscending(f.ascending);
      kf->SetNullBehaviour(f.nulls);
    }
    TqrIntegerKeyLayout layout;
    // Binding has to succeed before anything is compared, since the layout it fills is what the
    // in-place comparison reads.
    ASSERT_TRUE(qrBindIntegerKey(table.Engine(), layout));
    // Every combination of the fields' values, compared pairwise.
    std::vector<std::vector<uint8_t>> keys;
    // Holds one position per field into that field's values and counts like an odometer, with
    // field 0 turning fastest.
    std::vector<size_t> at(c.fields.size(), 0);
    for (;;) {
      std::vector<Variant> row;
      for (size_t i = 0; i < at.size(); ++i) row.push_back(c.fields[i].values[at[i]]);
      std::vector<uint8_t> k(table.Engine().KeyLength());
      ASSERT_EQ(table.Engine().BuildKey(table.Record(row), k.data(), true, 0), qrKeyBuilt);
      keys.push_back(std::move(k));
      // A position that reaches the end of its list returns to 0 and carries into the next field.
      // In the four-field case, with 3, 2, 2 and 2 values, (2,0,0,0) becomes (0,1,0,0).
      size_t i = 0;
      while (i < at.size() && ++at[i] == c.fields[i].values.size()) at[i++] = 0;
      // A carry out of the last field means all combinations are done: 3 * 2 * 2 * 2 = 24 keys in
      // the four-field case, 5 * 4 * 5 = 100 for the unsigned widths.
      if (i == at.size()) break;
    }
    int wrong = 0;
    // Stops after the row in which the fifth difference turns up, so a broken comparison does not
    // flood the log. Pairs are taken in both orders and a key also meets itself, which covers
    // symmetry and equality.
    for (size_t a = 0; a < keys.size() && wrong < 5; ++a)
      for (size_t b = 0; b < keys.size(); ++b) {
        // Only the sign is part of the answer; the two comparisons may return different
        // magnitudes.
        const int want = Sign(table.Engine().CompareKey(keys[a].data(), keys[b].data()));
        const int got = Sign(qrCompareIntegerKey(layout, keys[a].data(), keys[b].data()));
        if (want != got && ++wrong <= 5) ADD_FAILURE() << "keys " << a << " and " << b << ": " << got << ", want " << want;
      }
  }
}

// The in-place lower bound of a one-field key over stored entries (key, then
// reference) finds the place the whole comparison finds, for every width,
// signedness, direction and null rule, with and without the reference
// breaking ties; entries whose field is null go to the whole comparison.
TEST(IntegerKeys, TheInPlaceLowerBoundFindsWhatTheWholeComparisonFinds) {
  EngineStartup startup{Subsystem::Dictionary};
  using T = TqrFieldType;
  using N = TqrNullBehaviour;
  const std::vector<IntegerKeyCase> cases = {
      {"int64, nulls on top", false, {{T::qrtInt64, true, N::nbTop, WithNull(Extremes<int64_t>())}}},
      {"int32 descending, nulls at the bottom", false,
       {{T::qrtInt32, false, N::nbBottom, WithNull(Extremes<int32_t>())}}},
      {"byte", false, {{T::qrtByte, true, N::nbTop, WithNull(Extremes<uint8_t>())}}},
      {"word16 descending", true, {{T::qrtWord16, false, N::nbTop, Extremes<uint16_t>()}}},
      {"word32, nulls at the bottom", false, {{T::qrtWord32, true, N::nbBottom, WithNull(Extremes<uint32_t>())}}},
      {"int8", true, {{T::qrtInt8, true, N::nbTop, Extremes<int8_t>()}}},
      {"int16 descending", true, {{T::qrtInt16, false, N::nbTop, Extremes<int16_t>()}}},
  };
  for (const IntegerKeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    IndexedTable table(c.noNull, true);
    const IntegerField& f = c.fields[0];
    TqrKeyFieldDescriptor* kf = table.KeyField(table.Field(f.type));
    kf->SetAscending(f.ascending);
    kf->SetNullBehaviour(f.nulls);
    TqrBaseKeyEngine& engine = table.Engine();
    TqrIntegerKeyLayout layout;
    ASSERT_TRUE(qrBindIntegerKey(engine, layout));
    const uint32_t keyLength = static_cast<uint32_t>(engine.KeyLength());
    std::vector<std::vector<uint8_t>> keys;
    for (const Variant& v : f.values) {
      std::vector<uint8_t> k(keyLength);
      ASSERT_EQ(engine.BuildKey(table.Record({v}), k.data(), true, 0), qrKeyBuilt);
      keys.push_back(std::move(k));
    }
    // A binary search needs its entries in the order it searches by. Sorting with the key engine
    // brings in the direction and the null rule, so a descending field puts its largest value
    // first.
    std::sort(keys.begin(), keys.end(),
              [&](const auto& a, const auto& b) { return engine.CompareKey(a.data(), b.data()) < 0; });
    for (const bool byRef : {false, true}) {
      // Each key once, or twice with the references 10 and 20 when they
      // break ties; slot filler between entries.
      const size_t stride = keyLength + 8 + 3;
      // Imitates stored entries: the key, 8 bytes of reference in little-endian order, then 3
      // bytes of 0x5A. Because the stride exceeds key plus reference, a search that steps by the
      // entry's content and not by the stride lands in the wrong place.
      std::vector<uint8_t> page;
      for (const auto& k : keys)
        for (int64_t r : byRef ? std::vector<int64_t>{10, 20} : std::vector<int64_t>{10}) {
          const size_t at = page.size();
          page.resize(at + stride, 0x5A);
          std::copy(k.begin(), k.end(), page.begin() + static_cast<std::ptrdiff_t>(at));
          qrPutLE64(page.data() + at + keyLength, static_cast<uint64_t>(r));
        }
      const size_t count = page.size() / stride;
      for (const auto& key : keys) {
        const uint8_t* k = key.data();
        // NullBit is a bit number within the key, negative if the field has no null flag. The
        // upper part selects the byte and the low three bits the position in it: bit 10 is bit 2
        // of byte 1.
        if (layout.Fields[0].NullBit >= 0 && (k[layout.Fields[0].NullBit >> 3] >> (layout.Fields[0].NullBit & 7) & 1))
          continue;  // a null key takes the whole comparison in the engine
        // The references lie before, on, between and after the stored 10 and 20. For a key stored
        // once with both, 15 passes the entry with 10 and stops at the one with 20; without byRef
        // the reference plays no part.
        for (int64_t ref : {0, 10, 15, 20, 30}) {
          int slowCalls = 0;
          // True while the entry lies before the place sought: its key is smaller in the engine's
          // order or, with byRef, equal with a smaller reference.
          const auto whole = [&](const uint8_t* entry) {
            const int c2 = engine.CompareKey(k, entry);
            return c2 > 0 || (c2 == 0 && byRef && static_cast<int64_t>(qrGetLE64(entry + keyLength)) < ref);
          };
          // Gives the same answer as the whole comparison but counts how often the in-place search
          // falls back on it.
          const auto slow = [&](const uint8_t* entry) {
            ++slowCalls;
            return whole(entry);
          };
          const size_t want = qrLowerBoundEntries(page.data(), stride, count, whole);
          const size_t got = qrIntegerKeyLowerBound(layout, k, ref, byRef, keyLength, page.data(), stride, count, slow);
          EXPECT_EQ(got, want) << "ref " << ref << (byRef ? " by reference" : "");
          if (c.noNull) {
            // Without null flags there is no entry the fast path has to pass on, so a single
            // fallback would mean it does less than it should.
            EXPECT_EQ(slowCalls, 0);
          }
        }
      }
    }
  }
}

// Binding must refuse keys it cannot repeat exactly. One text field beside an integer is enough
// for that, and so is a fifth integer field, while the four-field key above is accepted.
TEST(IntegerKeys, OnlyIntegerKeysOfTheStockEnginesAreBound) {
  EngineStartup startup{Subsystem::Dictionary};
  using T = TqrFieldType;
  struct Refusal {
    const char* what;
    std::vector<T> types;
  };
  const std::vector<Refusal> refused = {
      {"a text field", {T::qrtInt32, T::qrtShortString}},
      {"a float", {T::qrtDouble}},
      {"five integer fields", {T::qrtInt32, T::qrtInt32, T::qrtInt32, T::qrtInt32, T::qrtInt32}},
  };
  for (const Refusal& r : refused) {
    IndexedTable table(false, true);
    for (T type : r.types) table.KeyField(table.Field(type, type == T::qrtShortString ? 10 : 0));
    TqrIntegerKeyLayout layout;
    EXPECT_FALSE(qrBindIntegerKey(table.Engine(), layout)) << r.what;
    // A refused layout must also stay empty, so that nobody reads fields from a key that was only
    // partly bound.
    EXPECT_EQ(layout.Count, 0) << r.what;
  }
}

}  // namespace
