// A seeded mutation loop over the reader: valid streams written by the
// writer are damaged at random and read back value by value.  Every input
// must end normally or with the reader's EReadError, without a sanitizer
// report and without a large allocation.
#include "foundation/memory_stream.h"
#include "foundation/reader_writer.h"
#include "tests/foundation/alloc_counter.h"
#include "tests/support/fuzz_scale.h"
#include <random>
#include <vector>
#include <gtest/gtest.h>

using namespace qr;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Seed(int which) {
  qrOwned<TqrMemoryStream> s(create<TqrMemoryStream>());
  {
    qrOwned<TqrWriter> w(create<TqrWriter>(s.get()));
    switch (which) {
      case 0:
        w->WriteListBegin();
        w->WriteInteger(1);
        w->WriteInteger(int32_t{-300});
        w->WriteInteger(int64_t{1} << 40);
        w->WriteString("abc");
        w->WriteString(std::string(300, 's'));
        w->WriteListEnd();
        break;
      case 1:
        w->WriteWideString(u"wide\u00e9");
        w->WriteIdent("TqrEngine");
        w->WriteIdent("nil");
        w->WriteBoolean(true);
        w->WriteFloat(3.25);
        w->WriteDouble(-1e-300);
        w->WriteSingle(2.0f);
        w->WriteCurrency(10000);
        w->WriteDate(1.5);
        break;
      case 2: {
        const uint8_t raw[] = {vaSet, 1, 'a', 2, 'b', 'c', 0, vaCollection, vaInt8, 0, vaList, 1, 'p', vaList,
                               vaInt8, 1, 0, 0, 0, vaUTF8String, 2, 0, 0, 0, 0xC3, 0xA9};
        w->Write(raw, sizeof raw);
        w->WriteBinary("\x00\x01\x02", 3);
        break;
      }
      default:
        w->WriteStrings({"one", "two", ""});
        w->WriteListBegin();
        w->WriteListBegin();
        w->WriteListEnd();
        w->WriteListEnd();
    }
  }
  auto* p = static_cast<const uint8_t*>(s->Memory());
  return Bytes(p, p + s->GetSize());
}

void Mutate(Bytes& b, std::mt19937& rng) {
  auto pick = [&](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 6) {
      case 0:
        if (!b.empty()) b[pick(b.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b[pick(b.size())] = static_cast<uint8_t>(rng() % 24);  // a tag
        break;
      case 2: {  // an extreme 4-byte length
        static const uint32_t lengths[] = {0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x40000000, 0x7FFFFFF0, 300};
        uint32_t v = lengths[rng() % 6];
        size_t at = pick(b.size() + 1);
        b.insert(b.begin() + static_cast<long>(at), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
        break;
      }
      case 3:
        if (!b.empty()) b.resize(pick(b.size()));
        break;
      case 4:
        b.insert(b.begin() + static_cast<long>(pick(b.size() + 1)), static_cast<uint8_t>(rng()));
        break;
      default:
        if (b.size() > 1) b.erase(b.begin() + static_cast<long>(pick(b.size())));
    }
  }
}

// Reads the input the way the engine's readers do: value by value, some of
// them through the typed reads, the rest skipped.
void ReadAll(const Bytes& b, unsigned salt) {
  qrOwned<TqrStaticMemoryStream> s(
      create<TqrStaticMemoryStream>(const_cast<uint8_t*>(b.data()), static_cast<int64_t>(b.size())));
  qrOwned<TqrReader> r(create<TqrReader>(s.get()));
  while (r->BytesLeft() > 0) {
    switch ((salt++) % 4) {
      case 0: qrDescribeNextValue(*r); break;
      case 1: r->SkipValue(); break;
      case 2:
        switch (r->NextValue()) {
          case vaWString:
          case vaUTF8String: r->ReadWideString(); break;
          case vaString:
          case vaLString: r->ReadString(); break;
          case vaList: {
            std::vector<std::string> l;
            r->ReadStrings(l);
            break;
          }
          default: r->ReadInt64();
        }
        break;
      default: r->ReadFloat();
    }
  }
}

}  // namespace

TEST(ReaderFuzz, MutatedStreamsGiveOnlyReadErrors) {
  std::mt19937 rng(20705);
  std::vector<Bytes> seeds;
  for (int i = 0; i < 4; ++i) seeds.push_back(Seed(i));
  int errors = 0;
  const int rounds = qr::test::FuzzRounds(100000);
  for (int i = 0; i < rounds; ++i) {
    Bytes b = seeds[i % seeds.size()];
    Mutate(b, rng);
    qrtest::AllocationMeter meter;
    try {
      ReadAll(b, static_cast<unsigned>(i));
    } catch (const EReadError&) {
      ++errors;
    }
    ASSERT_LT(meter.Bytes(), 64u * 1024) << "input " << i;
  }
  // Most damaged streams are refused; a few still read as valid.
  EXPECT_GT(errors, rounds / 2);
}
