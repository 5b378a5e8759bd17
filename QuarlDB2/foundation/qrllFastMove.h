// The engine's move routine: qrMove, set at start to the variant that suits
// the processor target and its SSE support (qrllFastCpuDetect).
//
// Every variant has the platform's contract: (Source, Dest, Count) copies
// Count bytes correctly also when the areas overlap, and a Count of 0 or
// below does nothing.  The variants keep their names, their selection and the
// non-temporal threshold, but all of them run the C library's memmove, which
// already picks the best copies for the processor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qr {

using TqrMoveProc = void (*)(const void* source, void* dest, ptrdiff_t count);

// The move routine.  Valid from the first static initialiser on; never
// changed after start.
extern TqrMoveProc qrMove;

enum class TqrMoveVariant : uint8_t { Integer, FpuMmx, Sse };
constexpr int qrMoveVariantCount = 3;

// The variant of a target; hasSse is the processor's SSE feature.
TqrMoveVariant qrSelectMoveVariant(uint8_t target, bool hasSse);
const char* qrMoveVariantName(TqrMoveVariant v);
TqrMoveProc qrMoveProcOf(TqrMoveVariant v);
// Bytes above which large moves would use non-temporal stores: half the L2
// cache (L2 KB x 512); 0 when the L2 size is unknown (always).
size_t qrMoveNonTemporalThresholdOf(uint16_t l2KB);

// The variant and threshold chosen for this machine.
TqrMoveVariant qrMoveVariant();
size_t qrMoveNonTemporalThreshold();

// Selects the variant and threshold for the host; runs at module start and
// again when the memory manager builds its operations table.
void qrSelectMove();

}  // namespace qr
