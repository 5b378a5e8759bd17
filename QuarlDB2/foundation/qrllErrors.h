// Result codes and their standard messages.
//
// Every engine operation answers an integer result code, 0 for success.  A
// code is category * 256 + condition; the wire carries it in 16 bits.  Codes
// below 15360 follow the platform's database error numbering, the engine's own
// lie in category 60.  This module owns the one table from code to English
// message; codes without a row get the fallback text, so a caller always has
// something to show.
#pragma once

#include <cstdint>
#include <string>

namespace qr {

// The category of a code: its low 16 bits shifted right by 8.
uint8_t qrErrorCategory(uint32_t code);

// The standard message of a code, or the fallback text for codes not in the
// table (0 included).  Never fails.
const std::string& qrErrorCodeToMessage(int32_t code);

// The categories other modules test for.
constexpr uint8_t qrecNotFound = 34;   // 8705..8712: passed over by datasets
constexpr uint8_t qrecCorruption = 35; // 8961..8965

}  // namespace qr
