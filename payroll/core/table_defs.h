// The payroll's table-definition routine: builds the data dictionary of one
// of the four tables from the layouts in records.h.
#pragma once

#include "foundation/qrsdTypes.h"
#include "payroll/core/records.h"
#include <string>

namespace qr {
class TqrTableMapperDescriptor;
class TqrDataDictionary;
}  // namespace qr

namespace payroll {

// The engine's type of a layout field.
qr::TqrFieldType EngineType(FieldType type);

// Fills `dictionary` with the table of the ID ("W", "P", "R", "B", compared
// exactly); any other ID leaves it cleared, without fields, and the block
// size check then shows why.  A null dictionary shows "Dictionary is NIL
// for table ID <ID> - programming error" and changes nothing.  Messages go
// through vx::Prompts().  When `stored` (the table's stored dictionary) and
// `mapper` are given, the mapper is filled with the default mapping from the
// stored layout to the new one: fields carried over by name, new fields
// null, dropped fields lost.  No payroll table has a mapping of its own.
void DefinePayrollTable(const std::string& tableId, qr::TqrDataDictionary* dictionary,
                        qr::TqrDataDictionary* stored, qr::TqrTableMapperDescriptor* mapper);

}  // namespace payroll
