// Where the payroll's operations find the open company and its records.
//
// The program reads them from the company's tables; tests and qrtool from a
// fixture file.  Workers come in the order of the worker index "idxNo" (their
// reference, ignoring case), bonuses by number.
#pragma once

#include "payroll/core/payroll_data.h"
#include "payroll/core/records.h"
#include <cstddef>
#include <cstdint>
#include <optional>

namespace payroll {

class Source {
 public:
  virtual ~Source() = default;
  virtual const OpenCompany& Open() const = 0;
  virtual const Record& Company() const = 0;
  virtual size_t BonusCount() const = 0;
  virtual const Record& Bonus(size_t index) const = 0;
  virtual size_t WorkerCount() const = 0;
  virtual const Record& Worker(size_t index) const = 0;
  virtual Record& Worker(size_t index) = 0;

  // The worker whose reference is `ref` (ignoring ASCII case), or nullptr.
  Record* FindWorker(std::string_view ref);
  // The bonus type of that number, as `SumBonusKinds` looks it up.
  std::optional<BonusInfo> FindBonus(uint32_t number) const;
  BonusLookup Bonuses() const {
    return [this](uint32_t number) { return FindBonus(number); };
  }
};

}  // namespace payroll
