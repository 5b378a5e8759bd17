// The B*-tree's in-place comparison of integer keys answers as the key
// engine does, for every width, signedness, direction and null rule, and is
// bound only where it repeats the key engine exactly.
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include "tests/dictionary/key_test_support.h"
#include <limits>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;
using qrtest::IndexedTable;
using qrtest::Sign;

namespace {

struct IntegerField {
  TqrFieldType type;
  bool ascending;
  TqrNullBehaviour nulls;
  std::vector<Variant> values;  // null included where the key may hold one
};

struct IntegerKeyCase {
  const char* what;
  bool noNull;
  std::vector<IntegerField> fields;
};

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
    ASSERT_TRUE(qrBindIntegerKey(table.Engine(), layout));
    // Every combination of the fields' values, compared pairwise.
    std::vector<std::vector<uint8_t>> keys;
    std::vector<size_t> at(c.fields.size(), 0);
    for (;;) {
      std::vector<Variant> row;
      for (size_t i = 0; i < at.size(); ++i) row.push_back(c.fields[i].values[at[i]]);
      std::vector<uint8_t> k(table.Engine().KeyLength());
      ASSERT_EQ(table.Engine().BuildKey(table.Record(row), k.data(), true, 0), qrKeyBuilt);
      keys.push_back(std::move(k));
      size_t i = 0;
      while (i < at.size() && ++at[i] == c.fields[i].values.size()) at[i++] = 0;
      if (i == at.size()) break;
    }
    int wrong = 0;
    for (size_t a = 0; a < keys.size() && wrong < 5; ++a)
      for (size_t b = 0; b < keys.size(); ++b) {
        const int want = Sign(table.Engine().CompareKey(keys[a].data(), keys[b].data()));
        const int got = Sign(qrCompareIntegerKey(layout, keys[a].data(), keys[b].data()));
        if (want != got && ++wrong <= 5) ADD_FAILURE() << "keys " << a << " and " << b << ": " << got << ", want " << want;
      }
  }
}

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
    EXPECT_EQ(layout.Count, 0) << r.what;
  }
}

}  // namespace
