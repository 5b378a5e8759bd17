// The in-process server engine behind `contract-run --via local:` and
// `serve --engine server`: made, activated and started for the life of the
// command, with the aliases of the command line added through a session of
// its own, and stopped and freed at the end.
#pragma once

#include "foundation/qrllMemoryManager.h"
#include "table_support.h"
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qr {
class TqrBaseServerEngine;
class TqrServerEngine;
class TqrSqlEngine;
}  // namespace qr

namespace qrtool {

class ServedServerEngine {
 public:
  ServedServerEngine();
  ServedServerEngine(const ServedServerEngine&) = delete;
  ServedServerEngine& operator=(const ServedServerEngine&) = delete;
  ~ServedServerEngine();

  // 0 once started with every alias; otherwise 1, the reason written to
  // stderr as "qrtool: PROGRAM: ...".
  int Start(const char* program, const std::vector<std::pair<std::string, std::string>>& aliases);
  qr::TqrBaseServerEngine* Engine() const;
  // "engine.NAME: VALUE" lines of the engine's statistics.
  std::string Statistics() const;

 private:
  // The table and descriptor classes the engine's tables name.
  TableClasses classes_;
  qr::EngineStartup startup_{qr::Subsystem::Server};
  qr::TqrServerEngine* engine_ = nullptr;
  // Answers the statements of every database the engine opens.
  qr::qrOwned<qr::TqrSqlEngine> sql_;
};

}  // namespace qrtool
