/*
 * Derives engine names from descriptor names by swapping one word for another, ignoring case, in a
 * single pass from left to right.
 */
#include "foundation/engine_registry.h"

namespace qr {

std::string qrReplaceEngineWord(std::string_view name, std::string_view word, std::string_view replacement) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    // An empty word must not match, or i would never advance.
    if (!word.empty() && i + word.size() <= name.size() && qrSameText(name.substr(i, word.size()), word)) {
      out += replacement;
      i += word.size();
    } else {
      out += name[i++];
    }
  }
  return out;
}

std::string qrDescriptorToEngineName(std::string_view descriptorClassName, std::string_view engineWord) {
  return qrReplaceEngineWord(descriptorClassName, "Descriptor", engineWord);
}

}  // namespace qr
