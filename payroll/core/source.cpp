/*
 * Linear searches over the records a concrete source hands out by index; the first match wins.
 */
#include "payroll/core/source.h"

#include "foundation/class_info.h"
#include <algorithm>

namespace payroll {

Record* Source::FindWorker(std::string_view ref) {
  for (size_t i = 0; i < WorkerCount(); ++i)
    if (qr::qrSameText(Worker(i).GetString("Ref"), ref)) return &Worker(i);
  return nullptr;
}

std::optional<BonusInfo> Source::FindBonus(uint32_t number) const {
  for (size_t i = 0; i < BonusCount(); ++i) {
    const Record& bonus = Bonus(i);
    // A bonus whose number is null never matches, not even a search for 0.
    if (!bonus.IsNull("No") && static_cast<uint32_t>(bonus.GetInt("No")) == number)
      return BonusInfo{static_cast<int>(bonus.GetInt("BonusType")), bonus.GetFloat("Sum")};
  }
  return std::nullopt;
}

}  // namespace payroll
