#include "payroll/core/source.h"

#include <algorithm>

namespace payroll {

namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

Record* Source::FindWorker(std::string_view ref) {
  for (size_t i = 0; i < WorkerCount(); ++i)
    if (SameIgnoringCase(Worker(i).GetString("Ref"), ref)) return &Worker(i);
  return nullptr;
}

std::optional<BonusInfo> Source::FindBonus(uint32_t number) const {
  for (size_t i = 0; i < BonusCount(); ++i) {
    const Record& bonus = Bonus(i);
    if (!bonus.IsNull("No") && static_cast<uint32_t>(bonus.GetInt("No")) == number)
      return BonusInfo{static_cast<int>(bonus.GetInt("BonusType")), bonus.GetFloat("Sum")};
  }
  return std::nullopt;
}

}  // namespace payroll
