// The engine's fill routine: qrFillChar, set once at start to the variant
// that suits the processor target (qrllFastCpuDetect).
//
// Every variant has the platform's contract: (Dest, Count, Value) fills Count
// bytes with Value, and a Count of 0 or below writes nothing.  The variants
// keep their names and their selection by target, but all of them run the C
// library's memset, which already picks the best stores for the processor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qr {

using TqrFillCharProc = void (*)(void* dest, ptrdiff_t count, uint8_t value);

// The fill routine.  Valid from the first static initialiser on; never
// changed after start.
extern TqrFillCharProc qrFillChar;

enum class TqrFillVariant : uint8_t { Fpu, Mmx, MmxStreaming, Sse2, Sse, Sse2Large };
constexpr int qrFillVariantCount = 6;

// The variant of a target (a target above 10 selects the FPU variant).
TqrFillVariant qrSelectFillVariant(uint8_t target);
const char* qrFillVariantName(TqrFillVariant v);
TqrFillCharProc qrFillCharProcOf(TqrFillVariant v);
// The variant chosen at start for this machine.
TqrFillVariant qrFillCharVariant();

}  // namespace qr
