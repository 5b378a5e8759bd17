// Processor identification: what the CPUID instruction says about each
// processor of the machine, and the target (0..10) that selects the fill and
// move variants.
//
// Decoding and classification are pure functions of their inputs (the CPUID
// answers, the operating system's SSE support), so they can be checked on
// made-up records; the live detection feeds them the host's answers once, on
// first use, with the calling thread bound to the processor it decodes: the
// first processor at start (the target), every other one only when a caller
// asks for them all (qrCpuCount, qrCpuInfos).
//
// Invariants:
//   1. Detection never fails: what could not be read stays zero.
//   2. The records and the target never change after detection.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace qr {

// Feature bits of TqrCpuInfo::Features.
enum TqrCpuFeature : uint16_t {
  cfFPU = 1u << 0,
  cfTSC = 1u << 1,
  cfCX8 = 1u << 2,
  cfSEP = 1u << 3,
  cfCMOV = 1u << 4,
  cfMMX = 1u << 5,
  cfFXSR = 1u << 6,
  cfSSE = 1u << 7,
  cfSSE2 = 1u << 8,
  cfSSE3 = 1u << 9,
  cfMONITOR = 1u << 10,
  cfCX16 = 1u << 11,
  cfX64 = 1u << 12,
  cfMMXEx = 1u << 13,
  cf3DNowEx = 1u << 14,
  cf3DNow = 1u << 15,
};

// Vendor indexes into the vendor table (0: unknown).
enum TqrCpuVendor : uint8_t {
  cvUnknown = 0,
  cvAMD = 1,
  cvCentaur = 2,
  cvCyrix = 3,
  cvIntel = 4,
  cvTransmeta = 5,
  cvNexGen = 6,
  cvRise = 7,
  cvUMC = 8,
  cvNSC = 9,
  cvSiS = 10,
};

struct TqrCpuInfo {
  uint8_t Vendor = 0;
  uint32_t Signature = 0;  // EAX of leaf 1
  uint8_t Family = 0;
  uint8_t Model = 0;
  uint16_t L1CodeCache = 0;  // sizes in KB, 0 when unknown
  uint16_t L1DataCache = 0;
  uint16_t L2Cache = 0;
  uint16_t L3Cache = 0;
  uint16_t Features = 0;

  bool Has(TqrCpuFeature f) const { return (Features & f) != 0; }
};

constexpr int32_t qrMaxCpuCount = 32;
constexpr uint8_t qrCpuTargetCount = 11;  // targets 0..10

struct TqrCpuidRegs {
  uint32_t Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
};
// Answers CPUID for a leaf (sub-leaf 0).
using TqrCpuidFunction = std::function<TqrCpuidRegs(uint32_t leaf)>;

// The vendor index of a 12-character identification string (exact match).
uint8_t qrCpuVendorOf(const std::string& id);
// The identification string of a vendor index ("" for 0 and out of range).
const char* qrCpuVendorName(uint8_t vendor);
// The short name of one feature bit ("FPU", "SSE2", ...).
const char* qrCpuFeatureName(TqrCpuFeature f);

// Applies one leaf-2 cache descriptor byte to the record (vendor already set).
void qrApplyCacheDescriptor(TqrCpuInfo& info, uint8_t descriptor);

// Decodes one processor from its CPUID answers.  Without operating-system
// support for SSE state the SSE features are cleared.
TqrCpuInfo qrDecodeCpu(const TqrCpuidFunction& cpuid, bool osSupportsSse);

// The target of a processor record: 1 with FPU, CMOV and MMX (else 0); with
// SSE state support, refined by vendor, family and model.
uint8_t qrClassifyCpu(const TqrCpuInfo& info, bool osSupportsSse);

// ---- the host, detected once on first use

const TqrCpuInfo& qrCpuInfo();  // the first processor
int32_t qrCpuCount();
const std::array<TqrCpuInfo, qrMaxCpuCount>& qrCpuInfos();
uint8_t qrCpuTarget();
// 64-bit Linux always saves SSE state.
bool qrOsSupportsSse();

}  // namespace qr
