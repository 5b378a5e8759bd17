// The field-type traits against what the conversions do with each type: a
// type is text exactly when its value reads as text, and an integer type is
// signed exactly when its all-ones bytes read as a negative number.
#include "foundation/little_endian.h"
#include "foundation/qrllWideString.h"
#include "foundation/qrsdTypes.h"
#include "foundation/value_conversion.h"
#include "foundation/variant.h"
#include <cstdint>
#include <vector>
#include <gtest/gtest.h>

namespace qr {
namespace {

TEST(FieldTypeTraits, TextAndSignFollowTheValuesTheTypesRead) {
  for (int i = 0; i < qrFieldTypeCount; ++i) {
    const auto type = static_cast<TqrFieldType>(i);
    const TqrFieldTypeTraits& traits = qrFieldTypeTraits(type);
    ASSERT_NE(traits.category, TqrFieldCategory::Unknown) << i;
    // BLOB fields hold a number, an interval has no value of its own and a
    // formatted BCD's bytes start with its precision.
    if (traits.category == TqrFieldCategory::Blob || type == TqrFieldType::qrtInterval ||
        type == TqrFieldType::qrtFmtBCD)
      continue;
    std::vector<uint8_t> ones(64, 0xFF), plain(64, 0);
    if (type == TqrFieldType::qrtDateTime) qrStoreLE<double>(plain.data(), 86400000.0 * 700000);
    if (type == TqrFieldType::qrtShortString) plain[0] = 0;
    const Variant v = qrFieldToVariant(type, qrCP_ACP, plain.size(), plain.data(), 0);
    EXPECT_EQ(v.IsText(), traits.text) << qrFieldTypeEnumName(type);
    if (traits.category == TqrFieldCategory::Integer) {
      const Variant n = qrFieldToVariant(type, qrCP_ACP, ones.size(), ones.data(), 0);
      EXPECT_EQ(n.AsDouble() < 0, traits.isSigned) << qrFieldTypeEnumName(type);
      EXPECT_EQ(qrNativeValueSize(type, 1), traits.fixedSize) << qrFieldTypeEnumName(type);
    }
  }
  // A GUID is stored as 16 bytes but its value is its braced text.
  EXPECT_TRUE(qrFieldTypeTraits(TqrFieldType::qrtGuid).text);
  EXPECT_EQ(qrFieldTypeTraits(TqrFieldType::qrtGuid).fixedSize, 16);
  EXPECT_EQ(qrFieldTypeTraits(static_cast<TqrFieldType>(31)).category, TqrFieldCategory::Unknown);
}

}  // namespace
}  // namespace qr
