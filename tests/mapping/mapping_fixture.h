// Tables on the in-memory engine for the mapping tests: a started engine with
// the dictionary and mapping registrations, tables made from a short field
// list, and record buffers of a table's layout.
#pragma once

#include "dictionary/default_value_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "mapping/register_mapping.h"
#include "startup/engine_startup.h"
#include "tests/contract/engine_fixture.h"
#include "tests/support/engine_errors.h"
#include <optional>
#include <string>
#include <vector>

namespace qr::test {

struct FieldSpec {
  std::string name;
  TqrFieldType type;
  int32_t units = 0;
  int32_t decimals = 0;
  std::optional<Variant> defaultValue = {};
};

// Adds the fields to a fields descriptor.
inline void AddFieldSpecs(TqrFieldsDescriptor& fields, const std::vector<FieldSpec>& specs) {
  for (const FieldSpec& s : specs) {
    TqrFieldDescriptor* f = fields.AddField(s.name, "", s.type, s.units, s.decimals, false);
    if (s.defaultValue)
      static_cast<TqrConstDefaultValueDescriptor*>(
          f->CreateDefaultValueDescriptor(TqrConstDefaultValueDescriptor::StaticClass()))
          ->SetValue(*s.defaultValue);
  }
}

// A field of the converter tests: type, units, code page (0: no locale),
// variable-length text (fdDecPl 0), locale of the code page, decimals.
struct Side {
  TqrFieldType type;
  int32_t units = 0;
  uint16_t codePage = 0;
  bool variable = false;
  uint32_t locale = 0x0409;
  int32_t decimals = 0;
};

inline TqrFieldDescriptor* AddSide(TqrFieldsDescriptor& fields, const std::string& name, const Side& side) {
  // A text side is fixed-length (decimals above 0) unless marked variable.
  const bool text = side.type == TqrFieldType::qrtShortString || side.type == TqrFieldType::qrtNullString ||
                    side.type == TqrFieldType::qrtWideString;
  const int32_t decimals = text && !side.variable && side.decimals == 0 ? 1 : side.decimals;
  TqrFieldDescriptor* f = fields.AddField(name, "", side.type, side.units, decimals, false);
  if (side.variable) f->fdDecPl = 0;
  if (side.codePage != 0) {
    TqrLocaleDescriptor* l = f->CreateLocaleDescriptor();
    l->SetLocale(side.locale);
    l->SetOverrideCodePage(side.codePage);
  }
  return f;
}

// The dictionary and mapping registrations, without an engine.
struct RegisteredMapping : ::testing::Test {
  EngineStartup startup{Subsystem::Mapping};
};

struct MappingFixture : EngineFixture {
  EngineStartup startup{Subsystem::Mapping};
  TqrAbstractDatabase* db = nullptr;

  void SetUp() override {
    EngineFixture::SetUp();
    db = OpenDatabase(OpenSession());
  }

  // A new table of the fields; its open cursor.
  TqrAbstractCursor* Table(const std::string& name, const std::vector<FieldSpec>& specs) {
    qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
    AddFieldSpecs(*dict->GetFieldsDescriptor(), specs);
    EXPECT_EQ(db->TableBuild(true, name, "", dict.get(), tsPersistent, false), 0);
    TqrAbstractCursor* c = nullptr;
    EXPECT_EQ(db->CursorOpen(c, name, "", omReadWrite, smShared, 0, false), 0);
    return c;
  }
  static TqrFieldsDescriptor& Fields(TqrAbstractCursor* c) { return *c->GetTableDescriptor()->GetFieldsDescriptor(); }
  // An empty record of the cursor's layout: every field null.
  static std::vector<uint8_t> Record(TqrAbstractCursor* c) {
    std::vector<uint8_t> r(static_cast<size_t>(Fields(c).GetRecordLength()));
    Fields(c).InitRecord(r.data());
    return r;
  }
  static void Set(TqrAbstractCursor* c, std::vector<uint8_t>& record, const std::string& field, const Variant& v) {
    Fields(c).SetFieldFromVariantByName(record.data(), field, v);
  }
  static Variant Get(TqrAbstractCursor* c, const std::vector<uint8_t>& record, const std::string& field) {
    Variant v;
    Fields(c).GetFieldAsVariant(record.data(), Fields(c).FieldIndex(field), v);
    return v;
  }
};

}  // namespace qr::test
