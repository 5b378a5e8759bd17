#include "payroll/data/table_source.h"

#include "client/qrdb.h"
#include "foundation/platform_exceptions.h"
#include "payroll/core/record_codec.h"

namespace payroll {

std::vector<Record> ReadTableRecords(vx::TQRVXTable& table, const TableDef& layout) {
  std::vector<Record> records;
  qr::TqrFieldsDescriptor* fields = table.EngineFields();
  if (!table.Active() || !fields) throw qr::Exception("The table " + table.TableName() + " is not open");
  for (table.First(); !table.Eof(); table.Next()) {
    uint8_t* buffer = nullptr;
    if (!table.GetActiveRecBuf(buffer) || !buffer) break;
    Record record(layout);
    DecodeRecord(*fields, buffer, record);
    records.push_back(std::move(record));
  }
  return records;
}

TableSource::TableSource(TPayrollData& data, OpenCompany open) : open_(std::move(open)) {
  const std::vector<Record> company = ReadTableRecords(*data.tblCompany, CompanyTable());
  // The company table holds one record; the first one is the company.
  if (!company.empty()) company_ = company.front();
  // Bonuses by number, the order the bonus sums walk them in too.
  data.tblBonus->SetIndexName("idxNo");
  bonuses_ = ReadTableRecords(*data.tblBonus, BonusTable());
  workers_ = ReadTableRecords(*data.tblWorker, WorkerTable());
}

}  // namespace payroll
