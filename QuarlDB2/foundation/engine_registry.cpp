#include "foundation/engine_registry.h"

namespace qr {

std::string qrDescriptorToEngineName(std::string_view descriptorClassName, std::string_view engineWord) {
  static constexpr std::string_view kWord = "Descriptor";
  std::string out;
  size_t i = 0;
  while (i < descriptorClassName.size()) {
    if (i + kWord.size() <= descriptorClassName.size() &&
        qrSameText(descriptorClassName.substr(i, kWord.size()), kWord)) {
      out += engineWord;
      i += kWord.size();
    } else {
      out += descriptorClassName[i++];
    }
  }
  return out;
}

}  // namespace qr
