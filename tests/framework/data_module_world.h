// The framework's data module on the embedded server engine over a fresh
// temporary folder served as the alias "Solvenda", and a data module
// component that owns the managed tables of a test.
#pragma once

#include "foundation/component_base.h"
#include "framework/QRVXTabl.h"
#include "framework/uQuarlDM.h"
#include "server/server_engine.h"
#include "server/server_session.h"
#include "tests/framework/framework_test_support.h"
#include <cstdint>
#include <string>

namespace framework_test {

class DataModuleWorld {
 public:
  explicit DataModuleWorld(const std::string& name) : folder(name) {
    dm.qrServerEngine1->PhysicalMemorySource = [](uint64_t& bytes) {
      bytes = uint64_t{1} << 30;
      return true;
    };
    dm.qrServerEngine1->SetMaxRAM(16);
    const std::string path = folder.Path();
    dm.LoadAliases = [path](qr::TqrServerEngine& engine) {
      engine.GetAliasHandler()->ClearAll();
      (void)engine.GetAliasHandler()->Add("Solvenda", path);
    };
    dm.TableIDStart = 8;
    dm.TableIDLength = 1;
    module->SetName("DataModule");
  }

  // StartServer and OpenDatabase in embedded mode.
  bool Open() { return dm.StartServer("Payroll", "TestServer") && dm.OpenDatabase("Solvenda"); }

  // A managed table of the data module, bound to the payroll database.
  vx::TQRVXTable& AddTable(const std::string& component, const std::string& displayName) {
    auto* t = qr::create<vx::TQRVXTable>(module.get());
    t->SetName(component);
    t->AutoOpen = true;
    t->DisplayName = displayName;
    if (dm.qrRemoteDB->GetActive()) {
      t->SetDatabase(dm.qrRemoteDB.get());
      t->SetSession(dm.qrRemoteSE.get());
    }
    return *t;
  }

  TempFolder folder;
  vx::TQuarlDM dm;
  qr::qrOwned<qr::TComponent> module{qr::create<qr::TComponent>(nullptr)};
};

}  // namespace framework_test
