// cache-limits: the block cache's effective memory limit and per-class
// targets for a requested limit and a physical memory size, as the buffer
// manager computes them.
#include "qrtool.h"
#include "storage/block_cache.h"
#include <cstdio>
#include <string>

namespace qrtool {
namespace {

// Arguments are read as option and value pairs, and the check for exactly four makes a[i + 1]
// valid in each round. Both numbers start at -1, so a repeated option leaves the other one
// negative: "--maxram 1 --maxram 2" passes the loop and then ends in the usage text.
int CacheLimits(const Args& a) {
  long long maxRam = -1, phys = -1;
  if (a.size() != 4) return Usage("cache-limits");
  for (size_t i = 0; i < a.size(); i += 2) {
    if (a[i] == "--maxram") {
      if (!ParseIntIn(a[i + 1], 0, 0xFFFFFFFFLL, maxRam))
        return BadArgument("cache-limits", "MB " + Quoted(a[i + 1]) + " is not a count 0..4294967295");
    } else if (a[i] == "--phys") {
      if (!ParseIntIn(a[i + 1], 1, 0x7FFFFFFFFFFFFFFFLL, phys))
        return BadArgument("cache-limits", "BYTES " + Quoted(a[i + 1]) + " is not a positive byte count");
    } else {
      return BadArgument("cache-limits", "unknown option " + Quoted(a[i]));
    }
  }
  if (maxRam < 0 || phys < 0) return Usage("cache-limits");
  // The manager is told about a host with phys bytes, total and available alike, instead of asking
  // the real machine, so the result follows from the arguments. phys is captured by value.
  qr::MemoryStatusSource memory = [phys](qr::MemoryStatus& s) {
    s.TotalPhysical = s.AvailablePhysical = static_cast<uint64_t>(phys);
    s.AvailableVirtual = uint64_t(1) << 47;
    return phys > 0;
  };
  qr::qrOwned<qr::TqrBufferManager> manager(qr::create<qr::TqrBufferManager>(std::string(), memory));
  // The range check above keeps maxRam within 32 bits, so the cast loses nothing. GetMaxRam below
  // reads back what the manager made of the request.
  manager->SetMaxRam(static_cast<uint32_t>(maxRam));
  std::printf("limit_mb=%u\nrecently=%u\nfrequently=%u\n", manager->GetMaxRam(), manager->Target(qr::qrccRecently),
              manager->Target(qr::qrccFrequently));
  return 0;
}

}  // namespace

const std::vector<Command>& CacheCommands() {
  static const std::vector<Command> commands = {
      {"cache-limits", "the block cache's memory limit and per-class targets for a host",
       "qrtool cache-limits --maxram 4000 --phys 8589934592", "--maxram MB --phys BYTES",
       "--maxram MB     the limit asked for, in megabytes (the MaxRam setting)\n"
       "--phys BYTES    the host's physical memory in bytes\n"
       "Prints limit_mb=N (the limit the cache settles on), then recently=N and\n"
       "frequently=N, the targets of both lists in 4096-byte units.\n",
       CacheLimits},
  };
  return commands;
}

}  // namespace qrtool
