/*
 * Checks the text tables for field types, lock kinds and the journal file, and the lookup that
 * leads from a name back to its field type. The first and last tests compare single rows with
 * literal text, while the middle one runs through the type values from 0 up to qrFieldTypeCount.
 * No test depends on another.
 */
#include "foundation/qrsdConst.h"
#include "foundation/qrsdTypes.h"
#include <gtest/gtest.h>

using namespace qr;

TEST(FieldTypes, NameTablesEdgeRows) {
  EXPECT_EQ(qrFieldTypeDisplayName(TqrFieldType::qrtFmtBCD), "Formatted BCD");
  EXPECT_EQ(qrFieldTypeNames(TqrFieldType::qrtFmtBCD).sqlName, "DECIMAL");
  EXPECT_EQ(qrFieldTypeNames(TqrFieldType::qrtBCD).sqlName, "DECIMAL");
  EXPECT_EQ(qrFieldTypeNames(TqrFieldType::qrtInterval).sqlName, "");
  EXPECT_EQ(qrFieldTypeNames(TqrFieldType::qrtInterval).sqlVaryingName, "");
  EXPECT_EQ(qrFieldTypeNames(TqrFieldType::qrtNullString).sqlVaryingName, "CHARACTER VARYING");
  EXPECT_EQ(qrFieldTypeNames(TqrFieldType::qrtWideString).sqlVaryingName, "NATIONAL CHARACTER VARYING");
  EXPECT_EQ(qrFieldTypeNames(TqrFieldType::qrtBlobWideMemo).constantName, "qrtBLOBWideMemo");
  EXPECT_EQ(qrFieldTypeEnumName(TqrFieldType::qrtBlobWideMemo), "qrtBlobWideMemo");
}

TEST(FieldTypes, EnumNamesRoundTripWithoutCase) {
  for (int i = 0; i < qrFieldTypeCount; ++i) {
    auto t = static_cast<TqrFieldType>(i);
    std::string upper(qrFieldTypeEnumName(t));
    // The inner cast is needed because std::toupper is undefined for a negative char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(qrFieldTypeFromEnumName(upper), t) << upper;
    // Constant names differ in case only, so they resolve too.
    EXPECT_EQ(qrFieldTypeFromEnumName(qrFieldTypeNames(t).constantName), t);
  }
  EXPECT_FALSE(qrFieldTypeFromEnumName("qrtNothing").has_value());
  // Both sides of the range are tried: 31 lies above the valid numbers and -1 below them.
  EXPECT_FALSE(qrIsValidFieldType(31));
  EXPECT_FALSE(qrIsValidFieldType(-1));
}

TEST(FieldTypes, LockKindNamesAndJournalExtension) {
  EXPECT_EQ(qrLockKindNamesFull[0], "unknown");
  EXPECT_EQ(qrLockKindNamesFull[4], "transaction");
  EXPECT_EQ(qrLockKindNames[2], "write lock");
  EXPECT_EQ(qrJournalFileExtension, "n$2");
}
