// Key comparisons per second, ours beside memcmp and std::string compare of
// the same bytes: an Int32 key, a two-field key and a locale text key.
//
// usage: bench_key_compare [--quick]
// One line per case: scenario=NAME ours_per_s=X peer_per_s=Y ratio=R
// (peer memcmp) and the same with peer std::string compare.  --quick runs
// briefly and exits 1 when our order of the keys disagrees with the order
// of the values they were built from.
#include "dictionary/qrsdDataDictionary.h"
#include "dictionary/qrsdKeyEngineComp.h"
#include "startup/engine_startup.h"
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace qr;

namespace {

struct Case {
  const char* name;
  std::vector<TqrFieldType> types;
  uint32_t lcid;
  // Values of record i; their order is the order of i.
  std::vector<Variant> (*values)(int i);
};

template <class F>
double PerSecond(F&& f, size_t n, double seconds) {
  using clock = std::chrono::steady_clock;
  size_t done = 0;
  volatile int sink = 0;
  const auto start = clock::now();
  double elapsed = 0;
  do {
    for (size_t i = 0; i < n; ++i) sink = sink + f(i);
    done += n;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(done) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const double seconds = quick ? 0.05 : 1.0;
  const int count = 1024;
  EngineStartup startup(Subsystem::Dictionary);
  const Case cases[] = {
      {"int32", {TqrFieldType::qrtInt32}, 0, [](int i) { return std::vector<Variant>{Variant(i - 500)}; }},
      {"int32_string", {TqrFieldType::qrtInt32, TqrFieldType::qrtShortString}, 0,
       [](int i) { return std::vector<Variant>{Variant(i / 16), Variant("k" + std::to_string(1000 + i % 16))}; }},
      {"locale_text", {TqrFieldType::qrtWideString}, 0x0409,
       [](int i) { return std::vector<Variant>{Variant("name" + std::to_string(10000 + i))}; }},
  };
  int failures = 0;
  for (const Case& c : cases) {
    qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
    if (c.lcid) d->CreateLocaleDescriptor()->SetLocale(c.lcid);
    TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
    auto* key = static_cast<TqrCompKeyDescriptor*>(
        d->GetIndicesDescriptor()->AddIndex("K", 0, nullptr, nullptr, "", 0)->GetKeyDescriptor());
    for (TqrFieldType t : c.types) {
      f->AddField("F" + std::to_string(f->Count()), "", t, t == TqrFieldType::qrtInt32 ? 0 : 12, 0, false);
      key->AddKeyField(f->Count() - 1);
    }
    qrOwned<TqrBaseKeyEngine> engine(TqrBaseKeyEngine::CreateForDescriptor(*key));
    const size_t len = engine->KeyLength();
    std::vector<uint8_t> keys(len * count), record(static_cast<size_t>(f->GetRecordLength()));
    for (int i = 0; i < count; ++i) {
      f->InitRecord(record.data());
      std::vector<Variant> v = c.values(i);
      for (size_t j = 0; j < v.size(); ++j) f->SetFieldFromVariant(record.data(), static_cast<int32_t>(j), v[j]);
      (void)engine->BuildKey(record.data(), keys.data() + len * static_cast<size_t>(i), true, 0);
    }
    std::vector<std::string> strings(count);
    for (int i = 0; i < count; ++i) strings[i].assign(reinterpret_cast<const char*>(keys.data() + len * i), len);
    // Neighbours in a shuffled walk, so the branch predictor sees both orders.
    auto a = [&](size_t i) { return (i * 7919) % count; };
    auto b = [&](size_t i) { return (i * 104729 + 1) % count; };
    for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
      const int want = (a(i) > b(i)) - (a(i) < b(i));
      if (engine->CompareKey(keys.data() + len * a(i), keys.data() + len * b(i)) != want) ++failures;
    }
    const double ours = PerSecond(
        [&](size_t i) { return engine->CompareKey(keys.data() + len * a(i), keys.data() + len * b(i)); }, count, seconds);
    const double mem = PerSecond(
        [&](size_t i) { return std::memcmp(keys.data() + len * a(i), keys.data() + len * b(i), len); }, count, seconds);
    const double str = PerSecond([&](size_t i) { return strings[a(i)].compare(strings[b(i)]); }, count, seconds);
    std::printf("scenario=%s_vs_memcmp ours_per_s=%.0f peer_per_s=%.0f ratio=%.3f\n", c.name, ours, mem, ours / mem);
    std::printf("scenario=%s_vs_string ours_per_s=%.0f peer_per_s=%.0f ratio=%.3f\n", c.name, ours, str, ours / str);
  }
  if (failures) std::fprintf(stderr, "key order disagrees with value order in %d comparisons\n", failures);
  return failures ? 1 : 0;
}
