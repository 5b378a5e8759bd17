/*
 * Checks processor detection and the byte fill and move routines chosen from it. A fake processor
 * supplies scripted CPUID registers, which qrDecodeCpu turns into a TqrCpuInfo; qrClassifyCpu
 * reduces that to a small target number, and the target number selects a fill or move variant.
 * Decoding and classification therefore run on made-up input, while one test compares the host's
 * own answers with the same functions. The fill and move tests run every variant by index, so
 * variants this machine would not select are covered too.
 */
#include "foundation/qrllFastCpuDetect.h"
#include "foundation/qrllFastFillChar.h"
#include "foundation/qrllFastMove.h"
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;

namespace {

// A made-up processor: CPUID answers by leaf; leaf 2 may answer differently
// on each call.
struct FakeCpu {
  // A leaf not entered here answers with default registers. Tests may edit an entry between two
  // Decode calls, because each call looks the leaf up again.
  std::map<uint32_t, TqrCpuidRegs> leaves;
  std::vector<TqrCpuidRegs> leaf2;
  // Mutable because the const Fn() advances it. It is not reset between Decode calls, so a second
  // decode would carry on from the last scripted answer.
  mutable size_t leaf2Calls = 0;

  // CPUID returns the vendor text in the order EBX, EDX, ECX, so "AuthenticAMD" is stored as
  // "Auth", "enti", "cAMD". The vendor must have at least 12 characters, since 12 bytes are
  // copied.
  FakeCpu(const char* vendor, uint32_t maxLeaf) {
    TqrCpuidRegs r;
    r.Eax = maxLeaf;
    std::memcpy(&r.Ebx, vendor, 4);
    std::memcpy(&r.Edx, vendor + 4, 4);
    std::memcpy(&r.Ecx, vendor + 8, 4);
    leaves[0] = r;
  }
  TqrCpuidFunction Fn() const {
    // The function captures this, so the FakeCpu must outlive whatever holds it.
    return [this](uint32_t leaf) {
      // Calls beyond the scripted answers repeat the last one: with two entries the indexes run 0,
      // 1, 1. An empty leaf2 falls through to the map.
      if (leaf == 2 && !leaf2.empty()) return leaf2[std::min(leaf2Calls++, leaf2.size() - 1)];
      auto it = leaves.find(leaf);
      return it == leaves.end() ? TqrCpuidRegs{} : it->second;
    };
  }
  TqrCpuInfo Decode(bool osSse = true) const { return qrDecodeCpu(Fn(), osSse); }
};

TqrCpuInfo Record(uint8_t vendor, uint8_t family, uint8_t model, uint16_t features) {
  TqrCpuInfo i;
  i.Vendor = vendor;
  i.Family = family;
  i.Model = model;
  i.Features = features;
  return i;
}

// Leaves out cfSSE on purpose to note: the Intel rows below still reach targets 2 and 3, so there
// the result hangs on osSse and not on that flag.
constexpr uint16_t kBase = cfFPU | cfCMOV | cfMMX;

}  // namespace

// Each row gives a record, the OS support flag and the expected target. Neighbouring rows mostly
// differ in one input, which shows what moves the result: for Intel family 6 model 6, dropping
// cfCMOV turns 1 into 0.
TEST(CpuDetect, TargetClassification) {
  struct Case {
    TqrCpuInfo info;
    bool osSse;
    uint8_t target;
  } cases[] = {
      {Record(cvIntel, 6, 13, kBase), true, 3},
      {Record(cvIntel, 6, 13, kBase), false, 1},  // no SSE state support
      {Record(cvIntel, 6, 9, kBase), true, 3},
      {Record(cvIntel, 6, 7, kBase), true, 2},
      {Record(cvIntel, 6, 14, kBase), true, 2},
      {Record(cvIntel, 6, 6, kBase), true, 1},  // below 7: unchanged
      {Record(cvIntel, 6, 6, cfFPU | cfMMX), true, 0},
      {Record(cvIntel, 15, 2, kBase | cfX64 | cfSSE3), true, 6},
      {Record(cvIntel, 15, 2, kBase | cfSSE3), true, 5},
      {Record(cvIntel, 15, 2, kBase), true, 4},
      {Record(cvAMD, 15, 0, kBase | cfSSE3), true, 10},
      {Record(cvAMD, 15, 0, kBase), true, 9},
      {Record(cvAMD, 6, 0, kBase | cfSSE), true, 8},
      {Record(cvAMD, 6, 0, kBase), true, 7},
      {Record(cvAMD, 16, 0, kBase | cfSSE3), true, 1},  // other families keep step 1
      {Record(cvCentaur, 6, 9, kBase), true, 1},
      {Record(cvUnknown, 6, 9, 0), true, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qrClassifyCpu(c.info, c.osSse), c.target)
        << int(c.info.Vendor) << " F" << int(c.info.Family) << " M" << int(c.info.Model) << " os " << c.osSse;
}

// The match is exact in case and length; text that matches no entry gives cvUnknown.
TEST(CpuDetect, VendorTable) {
  EXPECT_EQ(qrCpuVendorOf("AuthenticAMD"), cvAMD);
  EXPECT_EQ(qrCpuVendorOf("GenuineIntel"), cvIntel);
  EXPECT_EQ(qrCpuVendorOf("Geode by NSC"), cvNSC);
  EXPECT_EQ(qrCpuVendorOf("UMC UMC UMC "), cvUMC);
  EXPECT_EQ(qrCpuVendorOf("SiS SiS SiS "), cvUnknown);  // stored with 11 characters
  EXPECT_EQ(qrCpuVendorOf("genuineintel"), cvUnknown);
  EXPECT_EQ(qrCpuVendorOf("HygonGenuine"), cvUnknown);
  EXPECT_STREQ(qrCpuVendorName(cvCyrix), "CyrixInstead");
  EXPECT_STREQ(qrCpuFeatureName(cfSSE2), "SSE2");
}

TEST(CpuDetect, SignatureFeaturesAndExtendedLeaves) {
  FakeCpu amd("AuthenticAMD", 1);
  // Family 15 + 10, model 1 + (2 shl 4).
  amd.leaves[1] = {0x00A20F12, 0, (1u << 0) | (1u << 3) | (1u << 13), 0x1FFFFFFF};
  // EAX here is the highest extended leaf. It must reach 0x80000006 for the cache leaves set below
  // to count as present.
  amd.leaves[0x80000000u] = {0x80000008u, 0, 0, 0};
  amd.leaves[0x80000001u] = {0, 0, 0, (1u << 29) | (1u << 22) | (1u << 30) | (1u << 31)};
  // L1 sizes in KB sit in the top byte: ECX for data (64), EDX for code (32).
  amd.leaves[0x80000005u] = {0, 0, 64u << 24, 32u << 24};
  amd.leaves[0x80000006u] = {0, 0, 512u << 16, 0};
  TqrCpuInfo i = amd.Decode();
  EXPECT_EQ(i.Vendor, cvAMD);
  EXPECT_EQ(i.Signature, 0x00A20F12u);
  EXPECT_EQ(i.Family, 25);
  EXPECT_EQ(i.Model, 0x21);
  const uint16_t all = cfFPU | cfTSC | cfCX8 | cfSEP | cfCMOV | cfMMX | cfFXSR | cfSSE | cfSSE2 | cfSSE3 | cfCX16 |
                       cfX64 | cfMMXEx | cf3DNowEx | cf3DNow;
  EXPECT_EQ(i.Features, all);  // MONITOR is read for Intel only
  EXPECT_EQ(i.L1CodeCache, 32);
  EXPECT_EQ(i.L1DataCache, 64);
  EXPECT_EQ(i.L2Cache, 512);

  // Without SSE state support the SSE features go.
  EXPECT_EQ(amd.Decode(false).Features, all & ~(cfSSE | cfSSE2 | cfSSE3));

  // This model's L2 answer is replaced by 64.
  amd.leaves[1].Eax = 0x630;
  // Signature 0x630 is family 6, model 3. Leaf 0x80000006 still answers 512, so 64 can come only
  // from the replacement.
  EXPECT_EQ(amd.Decode().L2Cache, 64);
  EXPECT_EQ(amd.Decode().Family, 6);
  EXPECT_EQ(amd.Decode().Model, 3);

  FakeCpu via("CentaurHauls", 1);
  via.leaves[1] = {0x670, 0, 0, 0};
  via.leaves[0x80000000u] = {0x80000006u, 0, 0, 0};
  // The low bits are filled to expose a wrong field width: the top byte 0x40 is 64, whereas the
  // upper 16 bits, 0x40FF, would read as 16639.
  via.leaves[0x80000006u] = {0, 0, 0x40FFFFFFu, 0};
  EXPECT_EQ(via.Decode().L2Cache, 64);  // bits 24-31 for family 6, model 7
}

TEST(CpuDetect, IntelSepMonitorAndNoExtendedCacheLeaves) {
  FakeCpu intel("GenuineIntel", 1);
  // The SEP bit is set in EDX, yet signature 0x632 must suppress it; only the signature changes
  // before the last check.
  intel.leaves[1] = {0x632, 0, 1u << 3, 1u << 11};
  intel.leaves[0x80000000u] = {0x80000008u, 0, 0, 0};
  intel.leaves[0x80000006u] = {0, 0, 1024u << 16, 0};
  TqrCpuInfo i = intel.Decode();
  EXPECT_FALSE(i.Has(cfSEP));  // below 0x633
  EXPECT_TRUE(i.Has(cfMONITOR));
  EXPECT_EQ(i.L2Cache, 0);  // leaves 0x80000005/6 are not read for this vendor
  intel.leaves[1].Eax = 0x633;
  EXPECT_TRUE(intel.Decode().Has(cfSEP));
}

TEST(CpuDetect, CacheDescriptors) {
  FakeCpu intel("GenuineIntel", 2);
  // First run: count 2; 0x06 code 8, 0x43 L2 512, 0x2C data 32; 0x22 then
  // 0x40 (no L3, with an L2 known); EDX has bit 31 set and is skipped.
  // Second run: 0x70 code 12.
  intel.leaf2 = {{0x2C430602, 0, 0x00004022, 0x80222222}, {0x00007001, 0, 0, 0}};
  TqrCpuInfo i = intel.Decode();
  // The first answer's count of 2 decides the number of calls; the 1 in the second answer does not
  // matter.
  EXPECT_EQ(intel.leaf2Calls, 2u);
  // The later descriptor wins: 0x06 gave 8, then 0x70 gave 12.
  EXPECT_EQ(i.L1CodeCache, 12);
  EXPECT_EQ(i.L1DataCache, 32);
  EXPECT_EQ(i.L2Cache, 512);
  EXPECT_EQ(i.L3Cache, 0);

  TqrCpuInfo c;
  c.Vendor = cvCyrix;
  qrApplyCacheDescriptor(c, 0x70);  // not a code cache here
  EXPECT_EQ(c.L1CodeCache, 0);
  qrApplyCacheDescriptor(c, 0x80);
  EXPECT_EQ(c.L1CodeCache, 8);
  EXPECT_EQ(c.L1DataCache, 8);
  TqrCpuInfo n;
  n.Vendor = cvIntel;
  qrApplyCacheDescriptor(n, 0x80);  // Cyrix and NSC only
  EXPECT_EQ(n.L1DataCache, 0);
  qrApplyCacheDescriptor(n, 0x29);
  qrApplyCacheDescriptor(n, 0x40);  // no L2 known: L3 stays
  EXPECT_EQ(n.L3Cache, 4096);
}

TEST(CpuDetect, HostAnswersAreConsistent) {
  EXPECT_GE(qrCpuCount(), 1);
  EXPECT_LE(qrCpuCount(), qrMaxCpuCount);
  const TqrCpuInfo& cpu = qrCpuInfo();
  EXPECT_TRUE(cpu.Has(cfSSE2));  // every 64-bit processor has it
  EXPECT_TRUE(cpu.Has(cfX64));
  // Expected values are computed from the host's record, so the test does not depend on the
  // processor model.
  EXPECT_EQ(qrCpuTarget(), qrClassifyCpu(cpu, qrOsSupportsSse()));
  // The first processor, read at start alone, heads the list of them all.
  const TqrCpuInfo& listed = qrCpuInfos()[0];
  EXPECT_EQ(listed.Signature, cpu.Signature);
  EXPECT_EQ(listed.Features, cpu.Features);
  EXPECT_EQ(listed.L2Cache, cpu.L2Cache);
  EXPECT_EQ(qrFillCharVariant(), qrSelectFillVariant(qrCpuTarget()));
  EXPECT_EQ(qrMoveVariant(), qrSelectMoveVariant(qrCpuTarget(), cpu.Has(cfSSE)));
}

TEST(FastMove, VariantSelection) {
  // Indexed by target number. The loop runs to qrCpuTargetCount, so a new target needs its entry
  // here.
  const TqrFillVariant fills[] = {TqrFillVariant::Fpu,  TqrFillVariant::Mmx,          TqrFillVariant::MmxStreaming,
                                  TqrFillVariant::MmxStreaming, TqrFillVariant::Sse2, TqrFillVariant::Sse2,
                                  TqrFillVariant::Sse2, TqrFillVariant::Mmx,          TqrFillVariant::Sse,
                                  TqrFillVariant::Sse2Large, TqrFillVariant::Sse2Large};
  for (uint8_t t = 0; t < qrCpuTargetCount; ++t) EXPECT_EQ(qrSelectFillVariant(t), fills[t]) << int(t);
  EXPECT_EQ(qrSelectFillVariant(11), TqrFillVariant::Fpu);

  for (uint8_t t : {2, 3, 4, 5, 6, 9, 10}) {
    EXPECT_EQ(qrSelectMoveVariant(t, true), TqrMoveVariant::Sse) << int(t);
    EXPECT_EQ(qrSelectMoveVariant(t, false), TqrMoveVariant::FpuMmx) << int(t);
  }
  // These targets stay with FpuMmx even when SSE is reported.
  for (uint8_t t : {1, 7, 8}) EXPECT_EQ(qrSelectMoveVariant(t, true), TqrMoveVariant::FpuMmx) << int(t);
  for (uint8_t t : {0, 11, 200}) EXPECT_EQ(qrSelectMoveVariant(t, true), TqrMoveVariant::Integer) << int(t);
  // The threshold is half the L2 size in bytes: 512 * 1024 / 2 = 262144.
  EXPECT_EQ(qrMoveNonTemporalThresholdOf(512), 262144u);
  EXPECT_EQ(qrMoveNonTemporalThresholdOf(0), 0u);  // unknown L2: always
}

namespace {
constexpr int kGuard = 16;
// Differs from the fill value 0x3C, so both a skipped byte and an overrun show up.
constexpr unsigned char kGuardByte = 0xA5;
}  // namespace

TEST(FastFill, WritesExactlyCountBytesInEveryVariant) {
  for (int v = 0; v < qrFillVariantCount; ++v) {
    TqrFillCharProc fill = qrFillCharProcOf(static_cast<TqrFillVariant>(v));
    for (int size = -2; size <= 300; ++size) {
      // A fresh buffer for each size keeps bytes written by an earlier size from hiding a gap.
      std::vector<unsigned char> buf(kGuard + 300 + kGuard, kGuardByte);
      fill(buf.data() + kGuard, size, 0x3C);
      // Zero and negative counts must write nothing.
      const int written = size > 0 ? size : 0;
      for (int i = 0; i < static_cast<int>(buf.size()); ++i) {
        bool inside = i >= kGuard && i < kGuard + written;
        ASSERT_EQ(buf[i], inside ? 0x3C : kGuardByte) << qrFillVariantName(static_cast<TqrFillVariant>(v)) << " size "
                                                      << size << " at " << i;
      }
    }
  }
  unsigned char b[4] = {1, 1, 1, 1};
  // The count comes before the value. Swapped, the call would write zero bytes and the buffer
  // would stay all ones.
  qrFillChar(b + 1, 2, 0);
  EXPECT_EQ(std::vector<unsigned char>(b, b + 4), (std::vector<unsigned char>{1, 0, 0, 1}));
}

TEST(FastMove, CopiesCountBytesIncludingOverlapsInEveryVariant) {
  for (int v = 0; v < qrMoveVariantCount; ++v) {
    TqrMoveProc move = qrMoveProcOf(static_cast<TqrMoveVariant>(v));
    const char* name = qrMoveVariantName(static_cast<TqrMoveVariant>(v));
    for (int size = -1; size <= 300; ++size) {
      // Separate areas, with guard bytes around the destination.
      std::vector<unsigned char> src(300), dst(kGuard + 300 + kGuard, kGuardByte);
      std::iota(src.begin(), src.end(), 1);
      // The source comes first and the destination second, the reverse of memmove.
      move(src.data(), dst.data() + kGuard, size);
      const int n = size > 0 ? size : 0;
      for (int i = 0; i < static_cast<int>(dst.size()); ++i) {
        bool inside = i >= kGuard && i < kGuard + n;
        ASSERT_EQ(dst[i], inside ? src[i - kGuard] : kGuardByte) << name << " size " << size << " at " << i;
      }
      // Overlapping areas, destination above and below the source.
      for (int shift : {1, 10, 33, -1, -10, -33}) {
        // The 40 spare bytes on each side exceed the largest shift, 33, so the moved block never
        // reaches the guards.
        std::vector<unsigned char> buf(kGuard + 40 + 300 + 40 + kGuard, kGuardByte);
        const int from = kGuard + 40;
        // Stepping by 7 repeats only after 256 bytes, so neighbouring bytes differ and a copy in
        // the wrong direction is visible.
        for (int i = 0; i < 300; ++i) buf[from + i] = static_cast<unsigned char>(i * 7 + 3);
        std::vector<unsigned char> expect = buf;
        // memmove defines the right result for overlaps. It gets the clamped n because a negative
        // size would become a huge size_t.
        std::memmove(expect.data() + from + shift, expect.data() + from, n);
        move(buf.data() + from, buf.data() + from + shift, size);
        ASSERT_EQ(buf, expect) << name << " size " << size << " shift " << shift;
      }
    }
  }
  // The case of the documentation: 100 bytes to 10 bytes above the source.
  unsigned char b[120];
  for (int i = 0; i < 120; ++i) b[i] = static_cast<unsigned char>(i);
  qrMove(b, b + 10, 100);
  // A plain forward copy would fail here: b[10] becomes 0 first, and b[20] would then receive that
  // 0 instead of 10.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(b[10 + i], i);
}
