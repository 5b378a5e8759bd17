// Tables of conversions for the converter tests: a source value, a target
// field (type, units, decimals, locale) and what the checking and best-fit
// routines write or answer.  Every case also runs without a descriptor,
// which must behave as checking.
#pragma once

#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "mapping/qrsdFieldMapperBase.h"
#include "mapping/qrsdFieldMapperDescriptor.h"
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qr::test {

using Bytes = std::vector<uint8_t>;

template <class T>
Bytes Le(T v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// A text as an 8-bit field stores it: with a length byte or a terminator.
inline Bytes ShortText(const std::string& s) {
  Bytes b(s.size() + 1);
  b[0] = static_cast<uint8_t>(s.size());
  std::memcpy(b.data() + 1, s.data(), s.size());
  return b;
}
inline Bytes NullText(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}
// UTF-16 little-endian code units and a zero unit.
inline Bytes WideText(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) b.insert(b.end(), {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)});
  b.insert(b.end(), {0, 0});
  return b;
}

struct TargetShape {
  TqrFieldType type;
  int32_t units = 0;
  int32_t decimals = 0;
  uint32_t lcid = 0;  // 0: the field has no locale
};

enum class Mode { Checking, BestFit, NoDescriptor };

struct Outcome {
  bool resolved = false;
  int32_t code = 0;
  Bytes target;
};

// Converts the source bytes into a target field filled with fill.
inline Outcome ConvertOnce(TqrFieldType sourceType, const Bytes& source, const TargetShape& shape, Mode mode,
                           uint8_t fill = 0) {
  qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
  auto* fields = d->GetFieldsDescriptor();
  TqrFieldDescriptor* s = fields->AddField("S", "", sourceType, 0, 0, false);
  TqrFieldDescriptor* t = fields->AddField("T", "", shape.type, shape.units, shape.decimals, false);
  if (shape.lcid) t->CreateLocaleDescriptor()->SetLocale(shape.lcid);
  qrOwned<TqrFieldMapperDescriptor> desc;
  if (mode != Mode::NoDescriptor)
    desc.reset(qrNewFieldMapperDescriptor(
        nullptr, "S", "T", mode == Mode::BestFit ? TqrDataLossAction::dlaBestFit : TqrDataLossAction::dlaFail));
  TqrFieldMapMethod method;
  qrOwned<TqrBaseFieldMapper> converter(qrCreateFieldMapper(*s, nullptr, *t, nullptr, desc.get(), method));
  Outcome o;
  o.resolved = static_cast<bool>(method);
  if (!o.resolved) return o;
  Bytes src = source;
  src.resize(static_cast<size_t>(s->fdLength));
  o.target.assign(static_cast<size_t>(t->fdLength), fill);
  o.code = method(src.data(), o.target.data());
  return o;
}

struct ConversionCase {
  TqrFieldType source;
  Bytes value;
  TargetShape target;
  // Per mode: the result, and on 0 the leading bytes of the target.
  int32_t checkCode;
  Bytes checkBytes;
  int32_t fitCode;
  Bytes fitBytes;
};

inline void RunConversionCases(const std::vector<ConversionCase>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    const ConversionCase& c = cases[i];
    for (Mode mode : {Mode::Checking, Mode::NoDescriptor, Mode::BestFit}) {
      SCOPED_TRACE(testing::Message() << "case " << i << " to " << qrFieldTypeEnumName(c.target.type)
                                      << (mode == Mode::BestFit        ? " best fit"
                                          : mode == Mode::NoDescriptor ? " without descriptor"
                                                                       : " checking"));
      const Outcome o = ConvertOnce(c.source, c.value, c.target, mode);
      ASSERT_TRUE(o.resolved);
      const bool fit = mode == Mode::BestFit;
      const int32_t code = fit ? c.fitCode : c.checkCode;
      const Bytes& want = fit ? c.fitBytes : c.checkBytes;
      EXPECT_EQ(o.code, code);
      if (code == 0) {
        ASSERT_GE(o.target.size(), want.size());
        EXPECT_EQ(Bytes(o.target.begin(), o.target.begin() + static_cast<ptrdiff_t>(want.size())), want);
      }
    }
  }
}

constexpr int32_t kLoss = 10002;
// Short for kLoss in the case tables.
constexpr int32_t L = kLoss;

}  // namespace qr::test
