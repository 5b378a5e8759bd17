// Between a table's record buffer and a `Record`: fields are matched by
// name, so a buffer of an older layout reads with its missing fields null.
//
// Short strings and byte arrays keep their bytes as stored (code page text,
// little-endian elements); the other fields go through the engine's value
// conversions.
#pragma once

#include "payroll/core/records.h"
#include <cstdint>
#include <vector>

namespace qr {
class TqrFieldsDescriptor;
}

namespace payroll {

// Reads every field of the record's layout from `buffer` (a record of
// `fields`, GetRecordLength() bytes).  A field the buffer's layout lacks,
// or one that is null there, is null in the record.  A string whose length
// byte exceeds its capacity reads as its first capacity characters.
void DecodeRecord(qr::TqrFieldsDescriptor& fields, const uint8_t* buffer, Record& record);

// A fresh buffer of `fields` holding the record: every field the layout of
// `fields` has is written (null when the record holds none), longer strings
// and arrays are cut to the field, shorter arrays padded with zeros.
std::vector<uint8_t> EncodeRecord(qr::TqrFieldsDescriptor& fields, const Record& record);

}  // namespace payroll
