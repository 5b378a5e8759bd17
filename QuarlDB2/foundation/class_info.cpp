/*
 * Compares ASCII names without case: unequal lengths fail at once, a-z folds to upper case, and
 * other bytes must match exactly.
 */
#include "foundation/class_info.h"

namespace qr {

bool qrSameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace qr
