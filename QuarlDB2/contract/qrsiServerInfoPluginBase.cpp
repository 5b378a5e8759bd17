// The value layouts of the server-information plug-in.
#include "contract/qrsiServerInfoPluginBase.h"
#include "foundation/little_endian.h"
#include <cstdio>
#include <cstring>

namespace qr {

void TqrSystemTime::ToBytes(uint8_t (&bytes)[16]) const {
  // DayOfWeek sits between Month and Day, so Day lands in bytes 6 and 7; reordering the list
  // changes the wire layout.
  const uint16_t fields[8] = {Year, Month, DayOfWeek, Day, Hour, Minute, Second, Milliseconds};
  for (int i = 0; i < 8; ++i) qrPutLE16(bytes + 2 * i, fields[i]);
}

// A Data1 of 0x00112233 is written as 33 22 11 00, while Data4 is copied byte for byte.
void TqrGUID::ToBytes(uint8_t (&bytes)[16]) const {
  qrPutLE32(bytes, Data1);
  qrPutLE16(bytes + 4, Data2);
  qrPutLE16(bytes + 6, Data3);
  std::memcpy(bytes + 8, Data4, 8);
}

// Reads exactly 16 bytes, which the caller must provide, and reverses ToBytes.
TqrGUID TqrGUID::FromBytes(const uint8_t* bytes) {
  TqrGUID g;
  g.Data1 = qrGetLE32(bytes);
  g.Data2 = qrGetLE16(bytes + 4);
  g.Data3 = qrGetLE16(bytes + 6);
  std::memcpy(g.Data4, bytes + 8, 8);
  return g;
}

std::string TqrGUID::ToText() const {
  // The text takes 38 characters (32 digits, four hyphens, two braces) plus the terminator, so 40
  // is enough.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned{Data1},
                unsigned{Data2}, unsigned{Data3}, unsigned{Data4[0]}, unsigned{Data4[1]}, unsigned{Data4[2]},
                unsigned{Data4[3]}, unsigned{Data4[4]}, unsigned{Data4[5]}, unsigned{Data4[6]}, unsigned{Data4[7]});
  return text;
}

bool TqrGUID::operator==(const TqrGUID& other) const {
  return Data1 == other.Data1 && Data2 == other.Data2 && Data3 == other.Data3 &&
         std::memcmp(Data4, other.Data4, 8) == 0;
}

}  // namespace qr
