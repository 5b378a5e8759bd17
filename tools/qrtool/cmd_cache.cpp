// cache-limits: the block cache's effective memory limit and per-class
// targets for a requested limit and a physical memory size, as the buffer
// manager computes them.
#include <cstdio>
#include <string>

#include "qrtool.h"
#include "storage/block_cache.h"

namespace qrtool {
namespace {

int CacheLimits(const Args& a) {
  long long maxRam = -1, phys = -1;
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    long long v = 0;
    if (!ParseInt(a[i + 1], v) || v < 0) return Usage("cache-limits");
    if (a[i] == "--maxram" && v <= 0xFFFFFFFFLL)
      maxRam = v;
    else if (a[i] == "--phys")
      phys = v;
    else
      return Usage("cache-limits");
  }
  if (a.size() % 2 != 0 || maxRam < 0 || phys < 0) return Usage("cache-limits");
  qr::MemoryStatusSource memory = [phys](qr::MemoryStatus& s) {
    s.TotalPhysical = s.AvailablePhysical = static_cast<uint64_t>(phys);
    s.AvailableVirtual = uint64_t(1) << 47;
    return phys > 0;
  };
  qr::qrOwned<qr::TqrBufferManager> manager(qr::create<qr::TqrBufferManager>(std::string(), memory));
  manager->SetMaxRam(static_cast<uint32_t>(maxRam));
  std::printf("limit_mb=%u\nrecently=%u\nfrequently=%u\n", manager->GetMaxRam(), manager->Target(qr::qrccRecently),
              manager->Target(qr::qrccFrequently));
  return 0;
}

}  // namespace

const std::vector<Command>& CacheCommands() {
  static const std::vector<Command> commands = {
      {"cache-limits", "--maxram MB --phys BYTES", CacheLimits},
  };
  return commands;
}

}  // namespace qrtool
