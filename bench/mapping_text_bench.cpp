// Text mapping speed: 200k records of one ShortString(40) field copied
// through a record mapper engine into a NullString(40) of the same code page
// (a plain copy) and into a WideString(40) (decoded from code page 1252),
// each beside a hand-written loop that does the same for ASCII text.
//
// usage: bench_mapping_text_bench [--quick]
// Prints ratio_null= and ratio_wide= (our time / the hand loop's, best of
// several runs) and allocs_per_record= (heap allocations per mapped record of
// both layouts).  Both modes exit 1 when the engine's records differ from
// the hand loop's.
#include "alloc_count_timing.h"
#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdDataDictionary.h"
#include "mapping/qrsdTableMapperDescriptor.h"
#include "mapping/qrsrRecordMapperEngine.h"
#include "mapping/register_mapping.h"
#include "memory_engine/memory_engine.h"
#include "startup/engine_startup.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

using namespace qr;
using FT = TqrFieldType;

namespace {

// Length of the text field in all three tables. The generated value, the hand loop's clamp and the
// target offsets derive from it, and as a length it has to fit in one byte.
constexpr int32_t kUnits = 40;

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const size_t count = quick ? 5000 : 200000;
  const int runs = quick ? 3 : 15;
  EngineStartup startup(Subsystem::Mapping);
  qrStartTimeoutHandling();
  int status = 0;
  {
    // The engine lives in this inner block, so its owner releases it before qrStopTimeoutHandling
    // runs and before startup is destroyed at the end of main.
    qrOwned<memory_engine::TqrMemoryServerEngine> engine(create<memory_engine::TqrMemoryServerEngine>());
    engine->SetActive(true);
    TqrAbstractSession* session = nullptr;
    TqrAbstractDatabase* db = nullptr;
    qrCheckErrorCode(engine->SessionOpen(session, "", "", "", 0));
    qrCheckErrorCode(session->DatabaseOpen(db, "Path", "/mem/bench", nullptr, omReadWrite, smShared, 0));
    // Builds a table with the single field V and returns an open cursor on it. The same code page
    // 1252 is set whatever the type, so only the string type differs between source and targets.
    auto open = [&](const char* name, FT type) {
      qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
      TqrFieldDescriptor* f = d->GetFieldsDescriptor()->AddField("V", "", type, kUnits, 0, false);
      TqrLocaleDescriptor* l = f->CreateLocaleDescriptor();
      l->SetLocale(0x0409);
      l->SetOverrideCodePage(1252);
      qrCheckErrorCode(db->TableBuild(true, name, "", d.get(), tsPersistent, false));
      TqrAbstractCursor* c = nullptr;
      qrCheckErrorCode(db->CursorOpen(c, name, "", omReadWrite, smShared, 0, false));
      return c;
    };
    TqrAbstractCursor* source = open("S", FT::qrtShortString);
    TqrAbstractCursor* nullTarget = open("N", FT::qrtNullString);
    TqrAbstractCursor* wideTarget = open("W", FT::qrtWideString);
    auto fieldsOf = [](TqrAbstractCursor* c) -> TqrFieldsDescriptor& {
      return *c->GetTableDescriptor()->GetFieldsDescriptor();
    };
    TqrFieldsDescriptor& sf = fieldsOf(source);
    const size_t slen = static_cast<size_t>(sf.GetRecordLength());

    // ASCII texts of 0 to 40 characters.
    std::vector<uint8_t> records(count * slen);
    // A fixed nonzero seed gives the same texts in each run; the xorshift step below would stay at
    // zero forever if it started there.
    uint64_t x = 88172645463325252ull;
    for (size_t r = 0; r < count; ++r) {
      uint8_t* rec = records.data() + r * slen;
      sf.InitRecord(rec);
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      uint8_t value[kUnits + 1] = {};
      // Byte 0 is the length, x % 41, so empty and completely full texts both occur.
      value[0] = static_cast<uint8_t>(x % (kUnits + 1));
      // Characters run from 32 to 125. The hand loop's wide branch depends on this ASCII range,
      // because it widens a byte by adding a zero byte instead of decoding the code page.
      for (int i = 1; i <= value[0]; ++i) value[i] = static_cast<uint8_t>(' ' + (x >> (i % 50)) % 94);
      sf.SetFieldValue(0, rec, value);
    }

    long long allocs = 0;
    // Maps every source record twice, through the engine into out and by hand into ref, then
    // compares the two. It adds to the shared allocs and can only raise status to 1, so a failure
    // in the first layout survives the second.
    auto layout = [&](TqrAbstractCursor* target, bool wide, double& oursSeconds, double& handSeconds) {
      TqrFieldsDescriptor& tf = fieldsOf(target);
      const size_t tlen = static_cast<size_t>(tf.GetRecordLength());
      // The data length doubles as the offset of the first null-flag byte, which follows the field
      // data: the hand loop tests and clears bit 0 there for field 0.
      const int32_t toff = tf.GetField(0)->fdOffset, tn = tf.GetDataLength(), sn = sf.GetDataLength();
      const int32_t soff = sf.GetField(0)->fdOffset;
      // Declared before e, so the descriptor is destroyed after the engine that was built from its
      // record mapping.
      qrOwned<TqrTableMapperDescriptor> m(create<TqrTableMapperDescriptor>());
      m->BuildDefaultMapping(*source->GetTableDescriptor(), *target->GetTableDescriptor(),
                             TqrDataLossAction::dlaFail);
      qrOwned<TqrBaseRecordMapperEngine> e(
          TqrBaseRecordMapperEngine::CreateForDescriptor(m->RecordMapping(), source, target));
      // BeginMapping and EndMapping enclose all runs and stay outside the timed body, so their
      // cost is not in the ratio.
      e->BeginMapping();
      std::vector<uint8_t> out(count * tlen), ref(count * tlen);
      // Both buffers start from the same InitRecord state. The later comparison covers whole
      // records, including bytes that neither side writes.
      for (size_t r = 0; r < count; ++r) {
        tf.InitRecord(out.data() + r * tlen);
        tf.InitRecord(ref.data() + r * tlen);
      }
      // The counter is read right around the timed runs, which leaves out the buffers and the
      // engine's construction.
      const long long before = bench::g_allocations.load();
      oursSeconds = bench::BestSeconds(runs, [&] {
        // A failed record sets status but does not end the loop, so each run still covers all
        // records.
        for (size_t r = 0; r < count; ++r)
          if (e->MapRecord(records.data() + r * slen, out.data() + r * tlen) != 0) status = 1;
      });
      allocs += bench::g_allocations.load() - before;
      handSeconds = bench::BestSeconds(runs, [&] {
        for (size_t r = 0; r < count; ++r) {
          const uint8_t* s = records.data() + r * slen;
          uint8_t* t = ref.data() + r * tlen;
          // A null source leaves the target as InitRecord made it.
          if ((s[sn] & 1) != 0) continue;
          const uint8_t* text = s + soff;
          const size_t n = std::min<size_t>(text[0], kUnits);
          if (wide) {
            // Each character becomes a little-endian 16-bit unit: 'A' is stored as 41 00. With n =
            // 40 the terminator lands on bytes 80 and 81 of the field.
            for (size_t i = 0; i < n; ++i) t[toff + 2 * i] = text[1 + i], t[toff + 2 * i + 1] = 0;
            t[toff + 2 * n] = t[toff + 2 * n + 1] = 0;
          } else {
            std::memcpy(t + toff, text + 1, n);
            t[toff + n] = 0;
          }
          // Clears only field 0's null bit and keeps the other bits of the byte.
          t[tn] = static_cast<uint8_t>(t[tn] & ~1u);
        }
      });
      e->EndMapping();
      if (out != ref) {
        std::fprintf(stderr, "%s layout: mapped records differ from the hand loop's\n", wide ? "wide" : "null");
        status = 1;
      }
    };
    double oursNull = 0, handNull = 0, oursWide = 0, handWide = 0;
    layout(nullTarget, false, oursNull, handNull);
    layout(wideTarget, true, oursWide, handWide);
    std::printf("records=%zu runs=%d ours_null_s=%.4f hand_null_s=%.4f ours_wide_s=%.4f hand_wide_s=%.4f\n", count,
                runs, oursNull, handNull, oursWide, handWide);
    std::printf("ratio_null=%.2f\n", oursNull / std::max(handNull, 1e-9));
    std::printf("ratio_wide=%.2f\n", oursWide / std::max(handWide, 1e-9));
    // The divisor counts both layouts and all runs: with --quick it is 2 * 5000 * 3 = 30000 mapped
    // records.
    std::printf("allocs_per_record=%.4f\n", static_cast<double>(allocs) / static_cast<double>(2 * count * runs));
  }
  qrStopTimeoutHandling();
  return status;
}
