/*
 * Picks a fill variant from the processor target while static objects are initialised and
 * publishes its routine in qrFillChar, which callers invoke directly. The choice shows in
 * qrFillCharVariant, while the routine is the same memset wrapper for each variant.
 */
#include "foundation/qrllFastFillChar.h"
#include "foundation/qrllFastCpuDetect.h"
#include <cstring>

namespace qr {

namespace {

void FillCharLibc(void* dest, ptrdiff_t count, uint8_t value) {
  if (count > 0) std::memset(dest, value, static_cast<size_t>(count));
}

TqrFillVariant gFillVariant = TqrFillVariant::Fpu;

// Module start: choose the variant for the host.
const bool gFillStarted = [] {
  gFillVariant = qrSelectFillVariant(qrCpuTarget());
  qrFillChar = qrFillCharProcOf(gFillVariant);
  return true;
}();

}  // namespace

// Constant initialisation comes before the dynamic initialiser of gFillStarted above, so the
// choice made there is not overwritten, and a fill from an earlier static constructor already
// finds a routine.
constinit TqrFillCharProc qrFillChar = FillCharLibc;

TqrFillVariant qrSelectFillVariant(uint8_t target) {
  switch (target) {
    case 1:
    case 7:
      return TqrFillVariant::Mmx;
    case 2:
    case 3:
      return TqrFillVariant::MmxStreaming;
    case 4:
    case 5:
    case 6:
      return TqrFillVariant::Sse2;
    case 8:
      return TqrFillVariant::Sse;
    case 9:
    case 10:
      return TqrFillVariant::Sse2Large;
    default:
      return TqrFillVariant::Fpu;
  }
}

const char* qrFillVariantName(TqrFillVariant v) {
  static constexpr const char* kNames[] = {"FPU", "MMX", "MMX streaming", "SSE2", "SSE", "SSE2 large"};
  auto i = static_cast<size_t>(v);
  return i < std::size(kNames) ? kNames[i] : "";
}

TqrFillCharProc qrFillCharProcOf(TqrFillVariant) { return FillCharLibc; }

TqrFillVariant qrFillCharVariant() {
  (void)gFillStarted;
  return gFillVariant;
}

}  // namespace qr
