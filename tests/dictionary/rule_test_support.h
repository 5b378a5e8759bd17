// Helpers of the rule engine tests: a record buffer over a fields descriptor
// and a cursor stand-in with a fixed clock and user.
#pragma once

#include "dictionary/field_descriptors.h"
#include "dictionary/rule_cursor.h"
#include "foundation/datetime.h"
#include "foundation/variant.h"
#include <cstdint>
#include <string>
#include <vector>

namespace qrtest {

struct FixedCursor : qr::IqrRuleCursor {
  qr::TDateTime now = qr::EncodeDate(2026, 12, 12) + qr::EncodeTime(10, 30, 15, 250);
  std::string user = "alice";
  std::string GetRuleUserName() override { return user; }
  qr::TDateTime GetRuleNow() override { return now; }
};

// A record laid out by the fields descriptor, every field null at first.
struct Record {
  qr::TqrFieldsDescriptor& fields;
  std::vector<uint8_t> bytes;
  explicit Record(qr::TqrFieldsDescriptor& f) : fields(f), bytes(static_cast<size_t>(f.GetRecordLength())) {
    fields.InitRecord(bytes.data());
  }
  uint8_t* data() { return bytes.data(); }
  Record& Set(int32_t n, const qr::Variant& v) {
    fields.SetFieldFromVariant(bytes.data(), n, v);
    return *this;
  }
  qr::Variant Get(int32_t n) {
    qr::Variant v;
    fields.GetFieldAsVariant(bytes.data(), n, v);
    return v;
  }
  // The value as text, "NULL" for null.
  std::string Text(int32_t n) {
    qr::Variant v = Get(n);
    return v.IsNull() ? "NULL" : v.AsString();
  }
  const uint8_t* Field(int32_t n) { return bytes.data() + fields.GetField(n)->fdOffset; }
};

}  // namespace qrtest
