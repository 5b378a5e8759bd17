/*
 * Derives a move variant and a size threshold from the first processor's record and stores them
 * beside the routine pointer qrMove. qrSelectMove does all of this during static initialisation;
 * running it again gives the same values, because the record it reads is fixed after detection.
 */
#include "foundation/qrllFastMove.h"
#include "foundation/qrllFastCpuDetect.h"
#include <cstring>
#include <iterator>

namespace qr {

namespace {

void MoveLibc(const void* source, void* dest, ptrdiff_t count) {
  // The sign is tested before the cast, since -1 as size_t would be an enormous length.
  if (count > 0) std::memmove(dest, source, static_cast<size_t>(count));
}

TqrMoveVariant gVariant = TqrMoveVariant::Integer;
size_t gThreshold = 0;

const bool gStarted = [] {
  qrSelectMove();
  return true;
}();

}  // namespace

constinit TqrMoveProc qrMove = MoveLibc;

TqrMoveVariant qrSelectMoveVariant(uint8_t target, bool hasSse) {
  switch (target) {
    case 1:
    case 7:
    case 8:
      return TqrMoveVariant::FpuMmx;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 9:
    case 10:
      return hasSse ? TqrMoveVariant::Sse : TqrMoveVariant::FpuMmx;
    default:
      return TqrMoveVariant::Integer;
  }
}

const char* qrMoveVariantName(TqrMoveVariant v) {
  static constexpr const char* kNames[] = {"integer", "FPU/MMX", "SSE"};
  auto i = static_cast<size_t>(v);
  return i < std::size(kNames) ? kNames[i] : "";
}

TqrMoveProc qrMoveProcOf(TqrMoveVariant) { return MoveLibc; }

// An L2 cache of 256 KB gives 131072 bytes, which is 128 KB.
size_t qrMoveNonTemporalThresholdOf(uint16_t l2KB) { return static_cast<size_t>(l2KB) * 512; }

void qrSelectMove() {
  const TqrCpuInfo& cpu = qrCpuInfo();
  gVariant = qrSelectMoveVariant(qrCpuTarget(), cpu.Has(cfSSE));
  gThreshold = qrMoveNonTemporalThresholdOf(cpu.L2Cache);
  qrMove = qrMoveProcOf(gVariant);
}

TqrMoveVariant qrMoveVariant() {
  (void)gStarted;
  return gVariant;
}

size_t qrMoveNonTemporalThreshold() {
  (void)gStarted;
  return gThreshold;
}

}  // namespace qr
