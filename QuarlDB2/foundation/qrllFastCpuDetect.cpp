#include "foundation/qrllFastCpuDetect.h"
#include <algorithm>
#include <cpuid.h>
#include <cstring>
#include <sched.h>

namespace qr {

namespace {

// "SiS SiS SiS" is stored with 11 characters, so it never matches.
constexpr const char* kVendors[] = {"",           "AuthenticAMD", "CentaurHauls", "CyrixInstead",
                                    "GenuineIntel", "GenuineTMx86", "NexGenDriven", "RiseRiseRise",
                                    "UMC UMC UMC ", "Geode by NSC", "SiS SiS SiS"};

constexpr const char* kFeatureNames[16] = {"FPU",  "TSC",  "CX8",     "SEP",  "CMOV",  "MMX",     "FXSR",    "SSE",
                                           "SSE2", "SSE3", "MONITOR", "CX16", "X64",   "MMXEx",   "3DNowEx", "3DNow"};

enum class CacheKind : uint8_t { Code, Data, L2, L3, L3NoneWithL2, CodeData };

struct CacheDescriptor {
  uint8_t id;
  CacheKind kind;
  uint16_t kb;
};

constexpr CacheDescriptor kCacheDescriptors[] = {
    {0x06, CacheKind::Code, 8},    {0x08, CacheKind::Code, 16},   {0x0A, CacheKind::Data, 8},
    {0x0C, CacheKind::Data, 16},   {0x22, CacheKind::L3, 512},    {0x23, CacheKind::L3, 1024},
    {0x25, CacheKind::L3, 2048},   {0x29, CacheKind::L3, 4096},   {0x2C, CacheKind::Data, 32},
    {0x30, CacheKind::Code, 32},   {0x39, CacheKind::L2, 128},    {0x3B, CacheKind::L2, 128},
    {0x3C, CacheKind::L2, 256},    {0x40, CacheKind::L3NoneWithL2, 0}, {0x41, CacheKind::L2, 128},
    {0x42, CacheKind::L2, 256},    {0x43, CacheKind::L2, 512},    {0x44, CacheKind::L2, 1024},
    {0x45, CacheKind::L2, 2048},   {0x60, CacheKind::Data, 16},   {0x66, CacheKind::Data, 8},
    {0x67, CacheKind::Data, 16},   {0x68, CacheKind::Data, 32},   {0x70, CacheKind::Code, 12},
    {0x71, CacheKind::Code, 16},   {0x72, CacheKind::Code, 32},   {0x78, CacheKind::L2, 1024},
    {0x79, CacheKind::L2, 128},    {0x7A, CacheKind::L2, 256},    {0x7B, CacheKind::L2, 512},
    {0x7C, CacheKind::L2, 1024},   {0x7D, CacheKind::L2, 2048},   {0x7F, CacheKind::L2, 512},
    {0x80, CacheKind::CodeData, 8}, {0x82, CacheKind::L2, 256},   {0x83, CacheKind::L2, 512},
    {0x84, CacheKind::L2, 1024},   {0x85, CacheKind::L2, 2048},   {0x86, CacheKind::L2, 512},
    {0x87, CacheKind::L2, 1024},
};

inline bool Bit(uint32_t v, int n) { return (v >> n) & 1u; }

}  // namespace

uint8_t qrCpuVendorOf(const std::string& id) {
  for (int v = cvSiS; v >= 1; --v)
    if (id == kVendors[v]) return static_cast<uint8_t>(v);
  return cvUnknown;
}

const char* qrCpuVendorName(uint8_t vendor) { return vendor <= cvSiS ? kVendors[vendor] : ""; }

const char* qrCpuFeatureName(TqrCpuFeature f) {
  for (int i = 0; i < 16; ++i)
    if (f == (1u << i)) return kFeatureNames[i];
  return "";
}

void qrApplyCacheDescriptor(TqrCpuInfo& info, uint8_t descriptor) {
  const bool cyrixOrNsc = info.Vendor == cvCyrix || info.Vendor == cvNSC;
  for (const CacheDescriptor& d : kCacheDescriptors) {
    if (d.id != descriptor) continue;
    switch (d.kind) {
      case CacheKind::Code:
        // 0x70 is a TLB descriptor on Cyrix and NSC parts.
        if (descriptor == 0x70 && cyrixOrNsc) return;
        info.L1CodeCache = d.kb;
        return;
      case CacheKind::Data:
        info.L1DataCache = d.kb;
        return;
      case CacheKind::L2:
        info.L2Cache = d.kb;
        return;
      case CacheKind::L3:
        info.L3Cache = d.kb;
        return;
      case CacheKind::L3NoneWithL2:
        if (info.L2Cache != 0) info.L3Cache = 0;
        return;
      case CacheKind::CodeData:
        if (!cyrixOrNsc) return;
        info.L1CodeCache = d.kb;
        info.L1DataCache = d.kb;
        return;
    }
  }
}

TqrCpuInfo qrDecodeCpu(const TqrCpuidFunction& cpuid, bool osSupportsSse) {
  TqrCpuInfo info;
  TqrCpuidRegs r = cpuid(0);
  const uint32_t maxLeaf = r.Eax;
  char id[13];
  std::memcpy(id, &r.Ebx, 4);
  std::memcpy(id + 4, &r.Edx, 4);
  std::memcpy(id + 8, &r.Ecx, 4);
  id[12] = 0;
  info.Vendor = qrCpuVendorOf(id);

  if (maxLeaf >= 1) {
    r = cpuid(1);
    info.Signature = r.Eax;
    uint32_t family = (r.Eax >> 8) & 0xF;
    uint32_t model = (r.Eax >> 4) & 0xF;
    if (family == 15) {
      family += (r.Eax >> 20) & 0xFF;
      model += ((r.Eax >> 16) & 0xF) << 4;
    }
    info.Family = static_cast<uint8_t>(family);
    info.Model = static_cast<uint8_t>(model);
    uint16_t f = 0;
    if (Bit(r.Edx, 0)) f |= cfFPU;
    if (Bit(r.Edx, 4)) f |= cfTSC;
    if (Bit(r.Edx, 8)) f |= cfCX8;
    // Early family-6 parts report SEP without supporting it.
    if (Bit(r.Edx, 11) && !(info.Vendor == cvIntel && (info.Signature & 0x0FFF3FFF) < 0x633)) f |= cfSEP;
    if (Bit(r.Edx, 15)) f |= cfCMOV;
    if (Bit(r.Edx, 23)) f |= cfMMX;
    if (Bit(r.Edx, 24)) f |= cfFXSR;
    if (Bit(r.Edx, 25)) f |= cfSSE;
    if (Bit(r.Edx, 26)) f |= cfSSE2;
    if (Bit(r.Ecx, 0)) f |= cfSSE3;
    if (Bit(r.Ecx, 3) && info.Vendor == cvIntel) f |= cfMONITOR;
    if (Bit(r.Ecx, 13)) f |= cfCX16;
    info.Features = f;
  }

  if (maxLeaf >= 2) {
    // Leaf 2 is run as often as the low byte of its first answer says; a
    // register with bit 31 set holds no descriptors.
    int runs = 1;
    for (int run = 0; run < runs; ++run) {
      r = cpuid(2);
      if (run == 0) runs = std::max(1, static_cast<int>(r.Eax & 0xFF));
      const uint32_t regs[4] = {r.Eax, r.Ebx, r.Ecx, r.Edx};
      for (int i = 0; i < 4; ++i) {
        if (Bit(regs[i], 31)) continue;
        for (int b = (i == 0 ? 1 : 0); b < 4; ++b) qrApplyCacheDescriptor(info, (regs[i] >> (8 * b)) & 0xFF);
      }
    }
  }

  const uint32_t maxExt = cpuid(0x80000000u).Eax;
  if (maxExt > 0x80000000u && maxExt < 0x8000FFFFu) {
    r = cpuid(0x80000001u);
    if (Bit(r.Edx, 29)) info.Features |= cfX64;
    if (Bit(r.Edx, 22)) info.Features |= cfMMXEx;
    if (Bit(r.Edx, 30)) info.Features |= cf3DNowEx;
    if (Bit(r.Edx, 31)) info.Features |= cf3DNow;
  }

  if (info.Has(cfSSE) && !osSupportsSse) info.Features &= ~(cfSSE | cfSSE2 | cfSSE3);

  if (maxExt > 0x80000005u && maxExt < 0x8000FFFFu && info.Vendor != cvCyrix && info.Vendor != cvIntel) {
    r = cpuid(0x80000005u);
    info.L1CodeCache = static_cast<uint16_t>(r.Edx >> 24);
    info.L1DataCache = static_cast<uint16_t>(r.Ecx >> 24);
    r = cpuid(0x80000006u);
    if (info.Vendor == cvAMD && (info.Signature & 0xFFF) == 0x630)
      info.L2Cache = 64;  // this model reports its L2 size wrongly
    else if (info.Vendor == cvCentaur && info.Family == 6 && (info.Model == 7 || info.Model == 8))
      info.L2Cache = static_cast<uint16_t>(r.Ecx >> 24);
    else
      info.L2Cache = static_cast<uint16_t>(r.Ecx >> 16);
  }
  return info;
}

uint8_t qrClassifyCpu(const TqrCpuInfo& info, bool osSupportsSse) {
  uint8_t target = (info.Has(cfFPU) && info.Has(cfCMOV) && info.Has(cfMMX)) ? 1 : 0;
  if (!osSupportsSse) return target;
  if (info.Vendor == cvAMD) {
    if (info.Family == 6) return info.Has(cfSSE) ? 8 : 7;
    if (info.Family == 15) return info.Has(cfSSE3) ? 10 : 9;
  } else if (info.Vendor == cvIntel) {
    if (info.Family == 6) {
      if (info.Model == 9 || info.Model == 13) return 3;
      if (info.Model >= 7) return 2;
    } else if (info.Family == 15) {
      if (info.Has(cfX64)) return 6;
      return info.Has(cfSSE3) ? 5 : 4;
    }
  }
  return target;
}

// ---- the host

namespace {

TqrCpuidRegs HostCpuid(uint32_t leaf) {
  TqrCpuidRegs r;
  __cpuid_count(leaf, 0, r.Eax, r.Ebx, r.Ecx, r.Edx);
  return r;
}

// Decodes the processor `cpu` with the calling thread on it, then gives the
// thread its mask `saved` back; false when it cannot be bound there.  A
// thread already on it (the only processor of its mask, or by chance) is not
// moved: the processors of one machine answer alike but for their caches,
// and a move in the instant between is harmless.
bool DecodeOn(int cpu, const cpu_set_t& saved, TqrCpuInfo& info) {
  if (sched_getcpu() == cpu) {
    info = qrDecodeCpu(HostCpuid, qrOsSupportsSse());
    return true;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // The kernel moves the thread there before sched_setaffinity returns.
  if (sched_setaffinity(0, sizeof one, &one) != 0) return false;
  info = qrDecodeCpu(HostCpuid, qrOsSupportsSse());
  sched_setaffinity(0, sizeof saved, &saved);
  return true;
}

// The first processor of the thread's mask, and the target: what every
// program needs at start (the fill and move variants).  Only this one
// processor is visited: binding to each processor in turn moves the thread
// to each, and on a busy machine waits for each, which every start of
// every program paid.
struct FirstCpu {
  TqrCpuInfo info{};
  uint8_t target = 0;
  cpu_set_t saved;
  int cpu = -1;  // the processor decoded; -1 when none could be bound

  FirstCpu() {
    CPU_ZERO(&saved);
    if (sched_getaffinity(0, sizeof saved, &saved) == 0)
      for (int c = 0; c < qrMaxCpuCount && cpu < 0; ++c)
        if (CPU_ISSET(c, &saved) && DecodeOn(c, saved, info)) cpu = c;
    if (cpu < 0) info = qrDecodeCpu(HostCpuid, qrOsSupportsSse());
    target = qrClassifyCpu(info, qrOsSupportsSse());
  }
};

const FirstCpu& First() {
  static const FirstCpu first;
  return first;
}

// Every processor, visited on the first call that asks for them all.
struct HostCpus {
  std::array<TqrCpuInfo, qrMaxCpuCount> infos{};
  int32_t count = 0;

  HostCpus() {
    const FirstCpu& first = First();
    infos[count++] = first.info;
    if (first.cpu < 0) return;
    for (int cpu = first.cpu + 1; cpu < qrMaxCpuCount; ++cpu)
      if (CPU_ISSET(cpu, &first.saved) && DecodeOn(cpu, first.saved, infos[count])) ++count;
  }
};

const HostCpus& Host() {
  static const HostCpus host;
  return host;
}

}  // namespace

bool qrOsSupportsSse() { return true; }
const TqrCpuInfo& qrCpuInfo() { return First().info; }
int32_t qrCpuCount() { return Host().count; }
const std::array<TqrCpuInfo, qrMaxCpuCount>& qrCpuInfos() { return Host().infos; }
uint8_t qrCpuTarget() { return First().target; }

}  // namespace qr
