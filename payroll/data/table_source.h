// The open company read from its tables: the company record, the bonus
// types by number and the workers in the worker table's current index
// order, each decoded through the record codec.  Records are read once,
// when the source is made; a calculation or a report changes only these
// copies, never a stored record.
#pragma once

#include "payroll/core/source.h"
#include "payroll/data/payroll_tables.h"
#include <vector>

namespace payroll {

class TableSource : public Source {
 public:
  // Reads the open tables of `data`; `open` says which company they are.
  TableSource(TPayrollData& data, OpenCompany open);

  const OpenCompany& Open() const override { return open_; }
  const Record& Company() const override { return company_; }
  size_t BonusCount() const override { return bonuses_.size(); }
  const Record& Bonus(size_t index) const override { return bonuses_.at(index); }
  size_t WorkerCount() const override { return workers_.size(); }
  const Record& Worker(size_t index) const override { return workers_.at(index); }
  Record& Worker(size_t index) override { return workers_.at(index); }

 private:
  OpenCompany open_;
  Record company_{CompanyTable()};
  std::vector<Record> bonuses_;
  std::vector<Record> workers_;
};

// Every record of an open table in its current order, decoded into `layout`.
std::vector<Record> ReadTableRecords(vx::TQRVXTable& table, const TableDef& layout);

}  // namespace payroll
