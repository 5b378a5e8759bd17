// Filter text in the platform's syntax, compiled into the expression blob
// the engines' simple-expression filter evaluates (dictionary/can_expression.h).
//
// Syntax: comparisons `=`, `<>`, `<`, `>`, `<=`, `>=` between a field and a
// literal (either side) or two fields; `F IS NULL`, `F IS NOT NULL`; `NOT`,
// `AND`, `OR` and parentheses.  Keywords in any case; field names bare or in
// `[...]`; literals 'text' ('' for a quote), numbers, true/false, dates as
// 'yyyy-mm-dd' (with ' hh:nn[:ss]' for date-times, 'hh:nn[:ss]' for times).
// A text literal ending in `*` compared with `=` matches values beginning with
// the rest, unless the options ask for whole values.
#pragma once

#include "foundation/qrsdTypes.h"
#include "foundation/variant.h"
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrCanExprBuilder;

enum TqrFilterOption : uint8_t { foCaseInsensitive, foNoPartialCompare };
using TqrFilterOptions = uint8_t;
constexpr TqrFilterOptions qrFilterOption(TqrFilterOption o) { return static_cast<TqrFilterOptions>(1u << o); }

// A field the text may name: its engine number (from 1) and type.
struct TqrFilterField {
  uint16_t Number = 0;
  TqrFieldType Type = TqrFieldType::qrtBoolean;
  std::string Name;  // as the engine spells it
};
// False when the table has no field of that name (compared ignoring case).
using TqrFilterFieldLookup = std::function<bool(std::string_view name, TqrFilterField& field)>;

// The blob of the text; an empty text gives an empty blob (every record).
// A syntax error or an unknown field raises EDatabaseError naming the
// position (from 1) where it was found.
std::vector<uint8_t> qrCompileFilterText(std::string_view text, const TqrFilterFieldLookup& fields,
                                         TqrFilterOptions options);

// A value as a constant node typed for the field it is compared with (text
// converts as a literal of the filter text would); false, with the reason,
// when it does not convert.
bool qrFilterConstant(TqrCanExprBuilder& builder, const TqrFilterField& field, const Variant& value,
                      uint32_t& node, std::string& why);

}  // namespace qr
