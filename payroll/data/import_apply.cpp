#include "payroll/data/import_apply.h"

#include "client/client_database.h"
#include "client/qrdb.h"
#include "foundation/platform_exceptions.h"
#include "framework/QRVXTabl.h"
#include "payroll/core/legacy_import.h"
#include "payroll/core/record_codec.h"
#include "payroll/data/dialog_prompts.h"
#include <cstring>
#include <vector>

namespace payroll {

namespace {

float CompanySocContrib(vx::TQRVXTable& company) {
  company.First();
  if (company.IsEmpty()) return 0;
  qr::TField* f = company.FindField("SocContrib");
  return f && !f->IsNull() ? static_cast<float>(f->AsFloat()) : 0.0f;
}

// The worker table a second time, without the module's filter or index,
// so that every worker is seen and the module's position is left alone.
struct ImportTable {
  explicit ImportTable(vx::TQRVXTable& workers) : table(qr::create<vx::TQRVXTable>(nullptr)) {
    table->SetName("ImportTarget");
    table->SetDatabase(workers.GetDatabase());
    table->SetSession(workers.GetSession());
    table->SetTableName(workers.TableName());
    table->Open();
  }
  ~ImportTable() {
    try {
      table->Close();
    } catch (const std::exception&) {
      // The import's outcome is decided; closing is tidying.
    }
  }
  ImportTable(const ImportTable&) = delete;
  ImportTable& operator=(const ImportTable&) = delete;
  qr::qrOwned<vx::TQRVXTable> table;
};

}  // namespace

size_t ApplyImport(TPayrollData& data, const std::string& path) {
  DialogPrompts prompts;
  const std::vector<Record> workers =
      LoadLegacyEmployees(path, data.OpenYear, CompanySocContrib(*data.tblCompany), prompts);

  ImportTable import(*data.tblWorker);
  vx::TQRVXTable& t = *import.table;
  qr::TqrDatabase& database = *t.GetDatabase();
  database.TransactionStartWith({&t}, false);
  try {
    t.First();
    while (!t.IsEmpty()) t.Delete();
    for (const Record& worker : workers) {
      t.Append();
      uint8_t* buffer = nullptr;
      if (!t.GetActiveRecBuf(buffer) || !buffer || !t.EngineFields())
        throw qr::Exception("No record buffer to import into " + t.TableName());
      // The whole engine record: short strings keep the file's code page
      // bytes exactly as the record codec stores them.
      const std::vector<uint8_t> bytes = EncodeRecord(*t.EngineFields(), worker);
      std::memcpy(buffer, bytes.data(), bytes.size());
      t.Post();
    }
    database.Commit();
  } catch (...) {
    if (t.State() == qr::dsInsert || t.State() == qr::dsEdit) t.Cancel();
    if (database.InTransaction()) database.Rollback();
    throw;
  }
  if (data.tblWorker->Active()) data.tblWorker->Refresh();
  return workers.size();
}

}  // namespace payroll
