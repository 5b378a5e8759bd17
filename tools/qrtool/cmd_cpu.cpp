// cpu: the host's processor as the engine sees it (vendor, family, model,
// caches, features) and the target that selects the fill and move variants.
#include <cstdio>
#include <string>

#include "foundation/qrllFastCpuDetect.h"
#include "foundation/qrllFastFillChar.h"
#include "foundation/qrllFastMove.h"
#include "qrtool.h"

namespace qrtool {
namespace {

// Tests the sixteen feature bits from the lowest up, so the names come out in bit order, with a
// space between two names and none at the ends. With no bit set the text is empty.
std::string Features(const qr::TqrCpuInfo& cpu) {
  std::string out;
  for (int bit = 0; bit < 16; ++bit) {
    auto f = static_cast<qr::TqrCpuFeature>(1u << bit);
    if (!cpu.Has(f)) continue;
    if (!out.empty()) out += ' ';
    out += qr::qrCpuFeatureName(f);
  }
  return out;
}

int Cpu(const Args& a) {
  // Any argument is refused, so a mistyped option can't pass unnoticed.
  if (!a.empty()) return BadArgument("cpu", "takes no arguments");
  const qr::TqrCpuInfo& cpu = qr::qrCpuInfo();
  const char* vendor = qr::qrCpuVendorName(cpu.Vendor);
  // The vendor name may be an empty string; the number beside it still identifies such a
  // processor.
  std::printf("vendor: %u (%s)\n", cpu.Vendor, *vendor ? vendor : "unknown");
  std::printf("signature: 0x%08X\n", cpu.Signature);
  std::printf("family: %u\n", cpu.Family);
  std::printf("model: %u\n", cpu.Model);
  std::printf("caches (KB): L1 code %u, L1 data %u, L2 %u, L3 %u\n", cpu.L1CodeCache, cpu.L1DataCache, cpu.L2Cache,
              cpu.L3Cache);
  // The raw mask is printed along with the names, so both can be compared.
  std::printf("features: 0x%04X %s\n", cpu.Features, Features(cpu).c_str());
  std::printf("processors: %d\n", qr::qrCpuCount());
  std::printf("target: %u\n", qr::qrCpuTarget());
  std::printf("fill: %s\n", qr::qrFillVariantName(qr::qrFillCharVariant()));
  // The threshold is printed with the variant because it is asked for separately, not derived from
  // the variant's name.
  std::printf("move: %s (non-temporal above %zu bytes)\n", qr::qrMoveVariantName(qr::qrMoveVariant()),
              qr::qrMoveNonTemporalThreshold());
  return 0;
}

}  // namespace

const std::vector<Command>& CpuCommands() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  static const std::vector<Command> commands = {
      {"cpu", "the processor as the engine sees it, and the fill and move variants it picks", "qrtool cpu", "",
       "No arguments. Prints vendor, signature, family, model, caches, features, processor count\n"
       "and the target that selects the fill and move variants.\n",
       Cpu},
  };
  return commands;
}

}  // namespace qrtool
