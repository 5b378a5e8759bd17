// Record mapping speed: 1M records of eight Boolean and integer fields copied
// through a record mapper engine, beside memcpy of the same records (same
// layout) and beside a hand-written loop that does the same narrowing with
// the same null handling (narrowing layout).  A third layout of Double,
// Currency, Date and DateTime fields is mapped across (Double to Currency,
// Currency to Double, Date to DateTime, DateTime to Date) beside a hand loop.
//
// usage: bench_mapping [--quick]
// Prints ratio_memcpy= (our time / memcpy's), ratio_hand= (our time / the
// hand loop's), each the best of several runs, and allocs_per_record= (heap
// allocations per mapped record); for the third layout ratio_hand_dates= and
// allocs_per_record_dates=.
// Targets: ratio_memcpy <= 10, ratio_hand <= 2, allocs_per_record = 0.
// Both modes exit 1 when the engine's target records differ from the
// reference's.
#include "alloc_count_timing.h"
#include "contract/qrsrTimeoutHandling.h"
#include "dictionary/qrsdDataDictionary.h"
#include "mapping/qrsdTableMapperDescriptor.h"
#include "mapping/qrsrRecordMapperEngine.h"
#include "mapping/register_mapping.h"
#include "memory_engine/memory_engine.h"
#include "startup/engine_startup.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

using namespace qr;
using FT = TqrFieldType;

namespace {

// Entry i here is mapped to entry i of kNarrow, and the switch in HandMap is written for exactly
// this order, so the two arrays and the switch have to be changed together.
const FT kSource[8] = {FT::qrtBoolean, FT::qrtInt8,  FT::qrtInt16, FT::qrtInt32,
                       FT::qrtInt64,   FT::qrtByte,  FT::qrtWord16, FT::qrtWord32};
// Fields 0, 1 and 5 keep their type; the other five drop to the next smaller width of the same
// signedness.
const FT kNarrow[8] = {FT::qrtBoolean, FT::qrtInt8, FT::qrtInt8, FT::qrtInt16,
                       FT::qrtInt32,   FT::qrtByte, FT::qrtByte, FT::qrtWord16};

// Takes the array by reference so that N is deduced from it. Fields are named F0, F1 and so on by
// position, which gives source and target tables matching names. The caller owns the result.
template <size_t N>
qrOwned<TqrDataDictionary> Dictionary(const FT (&types)[N]) {
  qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
  for (size_t i = 0; i < N; ++i) d->GetFieldsDescriptor()->AddField("F" + std::to_string(i), "", types[i], 0, 0, false);
  return d;
}

const FT kDates[4] = {FT::qrtDouble, FT::qrtCurrency, FT::qrtDate, FT::qrtDateTime};
// Each entry is the conversion partner of the same entry in kDates; the cases of HandMapDates
// follow this order.
const FT kDatesAcross[4] = {FT::qrtCurrency, FT::qrtDouble, FT::qrtDateTime, FT::qrtDate};

// The third layout's conversions by hand, best fit, for values in range.
void HandMapDates(const TqrFieldsDescriptor& sf, const TqrFieldsDescriptor& tf, const uint8_t* s, uint8_t* t) {
  // The data length is also the offset of the null bits, which follow the field data. Both hand
  // loops read just one byte there, which is enough for up to eight fields.
  const int32_t sn = sf.GetDataLength(), tn = tf.GetDataLength();
  for (int i = 0; i < 4; ++i) {
    // Bit i set means field i is null; for field 2 the mask is 4.
    if ((s[sn] >> i) & 1) {
      tf.SetFieldNull(i, t, true);
      continue;
    }
    const uint8_t* sp = s + sf.GetField(i)->fdOffset;
    uint8_t* tp = t + tf.GetField(i)->fdOffset;
    switch (i) {
      case 0: {
        double x;
        std::memcpy(&x, sp, 8);
        // Currency is an integer count of ten-thousandths: 12.345 becomes 123450. Rounding matters
        // because the product may land just under the whole number, and a plain cast would then
        // give 123449.
        const int64_t v = static_cast<int64_t>(std::nearbyint(x * 10000.0));
        std::memcpy(tp, &v, 8);
        break;
      }
      case 1: {
        int64_t v;
        std::memcpy(&v, sp, 8);
        const double x = static_cast<double>(v) / 10000.0;
        std::memcpy(tp, &x, 8);
        break;
      }
      case 2: {
        int32_t day;
        std::memcpy(&day, sp, 4);
        // A DateTime is a double holding milliseconds, a Date a count of days. The day is widened
        // first, since 693594 * 86400000 is about 6e13 and overflows 32 bits; a double still holds
        // that exactly.
        const double x = static_cast<double>(int64_t{day} * 86400000);
        std::memcpy(tp, &x, 8);
        break;
      }
      default: {
        double x;
        std::memcpy(&x, sp, 8);
        // Integer division drops the time of day: any moment within day 693594 gives 693594 again.
        const int32_t day = static_cast<int32_t>(static_cast<int64_t>(x) / 86400000);
        std::memcpy(tp, &day, 4);
        break;
      }
    }
    // Marks the field as present by clearing its own bit and leaving the others alone. The outputs
    // are compared byte for byte, so the null byte has to come out right as well as the values.
    t[tn] = static_cast<uint8_t>(t[tn] & ~(1u << i));
  }
}

// Clamps to the range of T instead of wrapping: Narrow<int32_t, int16_t> turns 100000 into 32767
// and -100000 into -32768. The comparison is made in int64_t, so S must be a type whose values all
// fit there, which holds for each use below.
template <class S, class T>
void Narrow(const uint8_t* s, uint8_t* t) {
  S value;
  // Copied through memcpy because a field's offset in the record need not suit the alignment of
  // its type.
  std::memcpy(&value, s, sizeof value);
  const int64_t v = static_cast<int64_t>(value);
  const int64_t lo = static_cast<int64_t>(std::numeric_limits<T>::min());
  const int64_t hi = static_cast<int64_t>(std::numeric_limits<T>::max());
  // The clamp comes before the cast, so the cast cannot change the value.
  const T r = static_cast<T>(v < lo ? lo : v > hi ? hi : v);
  std::memcpy(t, &r, sizeof r);
}

// The same narrowing written out by hand, with the null bits handled as the
// engine handles them.
void HandMap(const TqrFieldsDescriptor& sf, const TqrFieldsDescriptor& tf, const uint8_t* s, uint8_t* t) {
  const int32_t sn = sf.GetDataLength(), tn = tf.GetDataLength();
  auto off = [](const TqrFieldsDescriptor& f, int i) { return f.GetField(i)->fdOffset; };
  for (int i = 0; i < 8; ++i) {
    if ((s[sn] >> i) & 1) {
      tf.SetFieldNull(i, t, true);
      continue;
    }
    const uint8_t* sp = s + off(sf, i);
    uint8_t* tp = t + off(tf, i);
    switch (i) {
      // Source and target are the same one-byte type in cases 0, 1 and 5, so a byte copy is
      // enough.
      case 0: *tp = *sp; break;
      case 1: *tp = *sp; break;
      case 2: Narrow<int16_t, int8_t>(sp, tp); break;
      case 3: Narrow<int32_t, int16_t>(sp, tp); break;
      case 4: Narrow<int64_t, int32_t>(sp, tp); break;
      case 5: *tp = *sp; break;
      case 6: Narrow<uint16_t, uint8_t>(sp, tp); break;
      // Field 7, the only index left; 70000 becomes 65535.
      default: Narrow<uint32_t, uint16_t>(sp, tp); break;
    }
    t[tn] = static_cast<uint8_t>(t[tn] & ~(1u << i));
  }
}

}  // namespace

// Runs the three layouts in turn: fill the source records, prepare the targets, time the engine,
// time the reference, compare the two outputs. A failed mapping or a mismatch sets status and the
// run goes on, so the figures are still printed.
int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const size_t count = quick ? 20000 : 1000000;
  const int runs = quick ? 5 : 25;
  EngineStartup startup(Subsystem::Mapping);
  qrStartTimeoutHandling();
  int status = 0;
  {
    qrOwned<memory_engine::TqrMemoryServerEngine> engine(create<memory_engine::TqrMemoryServerEngine>());
    engine->SetActive(true);
    TqrAbstractSession* session = nullptr;
    TqrAbstractDatabase* db = nullptr;
    qrCheckErrorCode(engine->SessionOpen(session, "", "", "", 0));
    qrCheckErrorCode(session->DatabaseOpen(db, "Path", "/mem/bench", nullptr, omReadWrite, smShared, 0));
    // Builds a table and opens a cursor on it. The dictionary is released on return, so later code
    // takes its field descriptors from the cursor. The array is passed by reference to keep its
    // length for Dictionary.
    auto open = [&](const char* name, const auto& types) {
      auto d = Dictionary(types);
      qrCheckErrorCode(db->TableBuild(true, name, "", d.get(), tsPersistent, false));
      TqrAbstractCursor* c = nullptr;
      qrCheckErrorCode(db->CursorOpen(c, name, "", omReadWrite, smShared, 0, false));
      return c;
    };
    TqrAbstractCursor* source = open("S", kSource);
    TqrAbstractCursor* same = open("Same", kSource);
    TqrAbstractCursor* narrow = open("Narrow", kNarrow);
    TqrFieldsDescriptor& sf = *source->GetTableDescriptor()->GetFieldsDescriptor();
    TqrFieldsDescriptor& nf = *narrow->GetTableDescriptor()->GetFieldsDescriptor();
    // Record lengths serve as the stride: record r starts at r * slen in one flat buffer.
    const size_t slen = static_cast<size_t>(sf.GetRecordLength());
    const size_t nlen = static_cast<size_t>(nf.GetRecordLength());

    // Values that reach past the narrow ranges now and then; one record in
    // sixteen has a null field.
    std::vector<uint8_t> records(count * slen);
    // A fixed start value gives the same records on each run. It must not be zero, because the
    // shifts and xors below would then yield zero for ever. The dates layout carries on from the
    // state left here.
    uint64_t x = 88172645463325252ull;
    for (size_t r = 0; r < count; ++r) {
      uint8_t* rec = records.data() + r * slen;
      sf.InitRecord(rec);
      for (int i = 0; i < 8; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // The null moves along with r: record 0 lacks field 0, record 16 field 1, and record 128
        // field 0 again. A skipped field stays as InitRecord left it.
        if (r % 16 == 0 && i == static_cast<int>(r / 16 % 8)) continue;
        uint8_t value[8];
        // Ranges from -100000 to 99999, which passes the 8-bit and 16-bit limits but always fits
        // the Int64 to Int32 case. The remainder is made signed before the subtraction so that it
        // can go below zero.
        const int64_t v = static_cast<int64_t>(x % 200000) - 100000;
        std::memcpy(value, &v, 8);
        // Keeps the Boolean to 0 or 1.
        if (i == 0) value[0] = static_cast<uint8_t>(x & 1);
        sf.SetFieldValue(i, rec, value);
      }
    }

    // Always maps from the source cursor. The descriptor is returned with the engine made from its
    // record mapping, so that both stay alive together. BeginMapping is already done on return;
    // the caller has to call EndMapping.
    auto engineFor = [&](TqrAbstractCursor* target, TqrDataLossAction action) {
      qrOwned<TqrTableMapperDescriptor> m(create<TqrTableMapperDescriptor>());
      m->BuildDefaultMapping(*source->GetTableDescriptor(), *target->GetTableDescriptor(), action);
      qrOwned<TqrBaseRecordMapperEngine> e(
          TqrBaseRecordMapperEngine::CreateForDescriptor(m->RecordMapping(), source, target));
      e->BeginMapping();
      return std::make_pair(std::move(m), std::move(e));
    };

    // Same layout: engine against memcpy.
    std::vector<uint8_t> out(count * slen), ref(count * slen);
    auto [sameMapper, sameEngine] = engineFor(same, TqrDataLossAction::dlaFail);
    // Target records are prepared empty before the clock starts, as a copy
    // run prepares each one before mapping into it.
    for (size_t r = 0; r < count; ++r) sf.InitRecord(out.data() + r * slen);
    // Read after all buffers and engines exist, so that only allocations made during the timed
    // runs are counted.
    const long long allocsBefore = bench::g_allocations.load();
    const double ours = bench::BestSeconds(runs, [&] {
      for (size_t r = 0; r < count; ++r)
        if (sameEngine->MapRecord(records.data() + r * slen, out.data() + r * slen) != 0) status = 1;
    });
    const long long allocs = bench::g_allocations.load() - allocsBefore;
    const double copy = bench::BestSeconds(runs, [&] {
      // One memcpy per record, as a copy loop makes them: the barrier keeps
      // the compiler from merging the loop into one block copy.
      for (size_t r = 0; r < count; ++r) {
        std::memcpy(ref.data() + r * slen, records.data() + r * slen, slen);
        asm volatile("" ::: "memory");
      }
    });
    if (out != ref) {
      std::fprintf(stderr, "same layout: mapped records differ from the copies\n");
      status = 1;
    }

    // Narrowing layout with best fit: engine against the hand loop.
    std::vector<uint8_t> nout(count * nlen), nref(count * nlen);
    // Best fit is the action that HandMap's clamping stands beside; the source values often lie
    // outside the narrow types.
    auto [narrowMapper, narrowEngine] = engineFor(narrow, TqrDataLossAction::dlaBestFit);
    for (size_t r = 0; r < count; ++r) {
      // Both buffers start from the same initialized records, so bytes that neither side writes
      // cannot cause a difference in the comparison.
      nf.InitRecord(nout.data() + r * nlen);
      nf.InitRecord(nref.data() + r * nlen);
    }
    const double oursNarrow = bench::BestSeconds(runs, [&] {
      for (size_t r = 0; r < count; ++r)
        if (narrowEngine->MapRecord(records.data() + r * slen, nout.data() + r * nlen) != 0) status = 1;
    });
    const double hand = bench::BestSeconds(runs, [&] {
      for (size_t r = 0; r < count; ++r) HandMap(sf, nf, records.data() + r * slen, nref.data() + r * nlen);
    });
    if (nout != nref) {
      std::fprintf(stderr, "narrowing layout: mapped records differ from the hand loop's\n");
      status = 1;
    }
    sameEngine->EndMapping();
    narrowEngine->EndMapping();

    // Double, Currency, Date and DateTime mapped across, best fit.
    TqrAbstractCursor* dates = open("Dates", kDates);
    TqrAbstractCursor* across = open("Across", kDatesAcross);
    TqrFieldsDescriptor& df = *dates->GetTableDescriptor()->GetFieldsDescriptor();
    TqrFieldsDescriptor& af = *across->GetTableDescriptor()->GetFieldsDescriptor();
    const size_t dlen = static_cast<size_t>(df.GetRecordLength());
    const size_t alen = static_cast<size_t>(af.GetRecordLength());
    std::vector<uint8_t> drecords(count * dlen);
    for (size_t r = 0; r < count; ++r) {
      uint8_t* rec = drecords.data() + r * dlen;
      df.InitRecord(rec);
      for (int i = 0; i < 4; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // Same scheme as above with four fields: record 48 lacks field 3, record 64 field 0.
        if (r % 16 == 0 && i == static_cast<int>(r / 16 % 4)) continue;
        uint8_t value[8];
        // Days from 693594 to 793593, all positive, so the truncating division back to a day is
        // exact.
        const int64_t day = 693594 + static_cast<int64_t>(x % 100000);
        // Thousandths between -1000000.000 and 999999.999, few enough digits to fit Currency's
        // four decimals.
        const double d = static_cast<double>(static_cast<int64_t>(x % 2000000000) - 1000000000) / 1000.0;
        // Counts ten-thousandths, in spite of the name: the range is -1000000.0000 to 999999.9999.
        const int64_t cents = static_cast<int64_t>(x % 20000000000ull) - 10000000000;
        // At most about 6.9e13 milliseconds, well within the whole numbers a double holds exactly.
        const double stamp = static_cast<double>(day * 86400000 + static_cast<int64_t>(x % 86400000));
        const int32_t day32 = static_cast<int32_t>(day);
        switch (i) {
          case 0: std::memcpy(value, &d, 8); break;
          case 1: std::memcpy(value, &cents, 8); break;
          case 2: std::memcpy(value, &day32, 4); break;
          default: std::memcpy(value, &stamp, 8); break;
        }
        df.SetFieldValue(i, rec, value);
      }
    }
    std::vector<uint8_t> aout(count * alen), aref(count * alen);
    for (size_t r = 0; r < count; ++r) {
      af.InitRecord(aout.data() + r * alen);
      af.InitRecord(aref.data() + r * alen);
    }
    long long datesAllocs = 0;
    double oursDates = 0;
    {
      // Set up here and not through engineFor, which is tied to the source cursor of the first two
      // layouts.
      qrOwned<TqrTableMapperDescriptor> m(create<TqrTableMapperDescriptor>());
      m->BuildDefaultMapping(*dates->GetTableDescriptor(), *across->GetTableDescriptor(), TqrDataLossAction::dlaBestFit);
      qrOwned<TqrBaseRecordMapperEngine> e(TqrBaseRecordMapperEngine::CreateForDescriptor(m->RecordMapping(), dates, across));
      e->BeginMapping();
      const long long before = bench::g_allocations.load();
      oursDates = bench::BestSeconds(runs, [&] {
        for (size_t r = 0; r < count; ++r)
          if (e->MapRecord(drecords.data() + r * dlen, aout.data() + r * alen) != 0) status = 1;
      });
      datesAllocs = bench::g_allocations.load() - before;
      e->EndMapping();
    }
    const double handDates = bench::BestSeconds(runs, [&] {
      for (size_t r = 0; r < count; ++r) HandMapDates(df, af, drecords.data() + r * dlen, aref.data() + r * alen);
    });
    if (aout != aref) {
      std::fprintf(stderr, "dates layout: mapped records differ from the hand loop's\n");
      status = 1;
    }

    std::printf("records=%zu runs=%d ours_same_s=%.4f memcpy_s=%.4f ours_narrow_s=%.4f hand_s=%.4f\n", count, runs, ours, copy,
                oursNarrow, hand);
    // The floor of 1e-9 seconds keeps the division defined if the clock reports no elapsed time.
    std::printf("ratio_memcpy=%.2f\n", ours / std::max(copy, 1e-9));
    std::printf("ratio_hand=%.2f\n", oursNarrow / std::max(hand, 1e-9));
    std::printf("allocs_per_record=%.4f\n", static_cast<double>(allocs) / static_cast<double>(count));
    std::printf("ours_dates_s=%.4f hand_dates_s=%.4f\n", oursDates, handDates);
    std::printf("ratio_hand_dates=%.2f\n", oursDates / std::max(handDates, 1e-9));
    std::printf("allocs_per_record_dates=%.4f\n", static_cast<double>(datesAllocs) / static_cast<double>(count));
  }
  // Comes after the inner block has closed, so the engines, mappers and memory server engine held
  // there are released while timeout handling is still running.
  qrStopTimeoutHandling();
  // Only failed mappings and differing records make this 1; missing a speed or allocation target
  // does not.
  return status;
}
