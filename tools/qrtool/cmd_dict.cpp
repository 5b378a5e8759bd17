// dict-sample, dict-dump, dict-roundtrip, layout, keylen: the data
// dictionary, its stream and its record and key layouts.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "samples/dictionary_samples.h"
#include "dictionary/dictionary_stream_support.h"
#include "samples/legacy_sample.h"
#include "dictionary/qrsdDataDictionary.h"
#include "qrtool.h"

namespace qrtool {
namespace {

using qr::qrOwned;
using qr::TqrDataDictionary;

// Registers the dictionary classes for the life of a command.
struct DictionaryRegistration {
  DictionaryRegistration() { qr::qrRegisterDictionary(); }
  ~DictionaryRegistration() { qr::qrUnregisterDictionary(); }
};

std::vector<uint8_t> Write(const TqrDataDictionary& d, int32_t peer = qr::qrDictionaryOwnVersion) {
  qrOwned<qr::TqrMemoryStream> s(qr::create<qr::TqrMemoryStream>());
  d.SaveToStream(*s, peer);
  const auto* p = static_cast<const uint8_t*>(s->Memory());
  return std::vector<uint8_t>(p, p + s->GetSize());
}

// Reads the frame as stored, without validating it.
void Read(TqrDataDictionary& d, std::vector<uint8_t> bytes) {
  qr::TqrStaticMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  qrOwned<qr::TqrReader> r(qr::create<qr::TqrReader>(&s));
  d.ReadFromReader(*r);
}

// "Boolean", "ShortString:10": a field type without its prefix and units.
bool ParseField(const std::string& arg, qr::TqrFieldType& type, int32_t& units) {
  const size_t colon = arg.find(':');
  std::optional<qr::TqrFieldType> t = ParseFieldType(arg.substr(0, colon));
  if (!t) {
    std::fprintf(stderr, "qrtool: \"%s\" is not a field type\n", arg.substr(0, colon).c_str());
    return false;
  }
  type = *t;
  units = 0;
  if (colon == std::string::npos) return true;
  long long n;
  if (!ParseInt(arg.substr(colon + 1), n) || n < INT32_MIN || n > INT32_MAX) {
    std::fprintf(stderr, "qrtool: \"%s\" is not a size\n", arg.substr(colon + 1).c_str());
    return false;
  }
  units = static_cast<int32_t>(n);
  return true;
}

// A dictionary with the fields F0, F1, ... of the given types.
bool AddFields(TqrDataDictionary& d, const Args& specs, size_t from, bool required) {
  for (size_t i = from; i < specs.size(); ++i) {
    qr::TqrFieldType type;
    int32_t units;
    if (!ParseField(specs[i], type, units)) return false;
    d.GetFieldsDescriptor()->AddField("F" + std::to_string(i - from), "", type, units, 0, required);
  }
  return true;
}

int DictSample(const Args& a) {
  if (a.size() != 1) return Usage("dict-sample");
  DictionaryRegistration registration;
  // "legacy" is written for a program below version 20000.
  const bool legacy = a[0] == "legacy";
  qrOwned<TqrDataDictionary> d(legacy ? qr::qrMakeLegacySampleDictionary() : qr::qrMakeSampleDictionary(a[0]));
  if (!d) {
    std::string names;
    for (const std::string& n : qr::qrSampleDictionaryNames()) names += (names.empty() ? "" : ", ") + n;
    std::fprintf(stderr, "qrtool: no sample \"%s\" (samples: %s)\n", a[0].c_str(), names.c_str());
    return 1;
  }
  const std::vector<uint8_t> bytes = Write(*d, legacy ? qr::qrLegacySamplePeer : qr::qrDictionaryOwnVersion);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  return 0;
}

int DictDump(const Args& a) {
  if (a.size() != 1) return Usage("dict-dump");
  DictionaryRegistration registration;
  std::vector<uint8_t> bytes;
  if (!ReadInputFile(a[0], bytes)) return 1;
  qrOwned<TqrDataDictionary> d(qr::qrNewDataDictionary());
  Read(*d, bytes);
  std::fputs(qr::qrDumpDictionary(*d).c_str(), stdout);
  try {
    d->CheckValid(false);
    std::printf("check: ok\n");
  } catch (const std::exception& e) {
    std::printf("check: %s\n", e.what());
  }
  return 0;
}

int DictRoundTrip(const Args& a) {
  if (a.size() != 1) return Usage("dict-roundtrip");
  DictionaryRegistration registration;
  std::vector<uint8_t> input;
  if (!ReadInputFile(a[0], input)) return 1;
  qrOwned<TqrDataDictionary> first(qr::qrNewDataDictionary());
  Read(*first, input);
  const std::vector<uint8_t> written = Write(*first);
  qrOwned<TqrDataDictionary> second(qr::qrNewDataDictionary());
  Read(*second, written);
  const std::vector<std::string> differences = qr::qrDictionaryDifferences(*first, *second);
  size_t used = input.size();
  {
    // The frame may be followed by bytes that are not part of it.
    qr::TqrStaticMemoryStream s(input.data(), static_cast<int64_t>(input.size()));
    qrOwned<qr::TqrReader> r(qr::create<qr::TqrReader>(&s));
    qrOwned<TqrDataDictionary> probe(qr::qrNewDataDictionary());
    probe->ReadFromReader(*r);
    used = input.size() - static_cast<size_t>(r->BytesLeft());
  }
  const bool identical = written == input;
  std::printf("equal=%d identical=%d\n", differences.empty() ? 1 : 0, identical ? 1 : 0);
  for (const std::string& part : differences) std::printf("differs: %s\n", part.c_str());
  if (!identical) {
    size_t i = 0;
    while (i < written.size() && i < input.size() && written[i] == input[i]) ++i;
    std::printf("first difference at byte %zu (read %zu of %zu bytes, wrote %zu)\n", i, used, input.size(),
                written.size());
  }
  return differences.empty() && identical ? 0 : 1;
}

int Layout(const Args& a) {
  size_t from = 0;
  int32_t version = 3;
  if (!a.empty() && a[0] == "--dict-version") {
    long long v;
    if (a.size() < 2 || !ParseInt(a[1], v) || v < 1 || v > 3) return Usage("layout");
    version = static_cast<int32_t>(v);
    from = 2;
  }
  if (a.size() <= from) return Usage("layout");
  DictionaryRegistration registration;
  qrOwned<TqrDataDictionary> d(qr::qrNewDataDictionary());
  d->SetVersion(version);
  if (!AddFields(*d, a, from, false)) return 1;
  const qr::TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
  std::string offsets;
  for (int32_t i = 0; i < f->Count(); ++i) offsets += (i ? "," : "") + std::to_string(f->GetField(i)->fdOffset);
  std::printf("offsets=%s logical=%d data=%d record=%d\n", offsets.c_str(), f->GetLogicalLength(),
              f->GetDataLength(), f->GetRecordLength());
  return 0;
}

int KeyLen(const Args& a) {
  if (a.size() < 2 || (a[0] != "comp" && a[0] != "nonull")) return Usage("keylen");
  const bool noNull = a[0] == "nonull";
  DictionaryRegistration registration;
  qrOwned<TqrDataDictionary> d(qr::qrNewDataDictionary());
  if (!AddFields(*d, a, 1, noNull)) return 1;
  const qr::ClassInfo& keyClass =
      noNull ? qr::TqrNoNullCompKeyDescriptor::StaticClass() : qr::TqrCompKeyDescriptor::StaticClass();
  qr::TqrIndexDescriptor* index = d->GetIndicesDescriptor()->AddIndex("Key", 0, nullptr, &keyClass, "", 0);
  auto* key = static_cast<qr::TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
  for (int32_t i = 0; i < d->GetFieldsDescriptor()->Count(); ++i) key->AddKeyField(i);
  std::printf("%d\n", key->GetKeyLength());
  return 0;
}

}  // namespace

const std::vector<Command>& DictionaryCommands() {
  static const std::vector<Command> commands = {
      {"dict-sample", "new|all|legacy", DictSample},
      {"dict-dump", "FILE|-", DictDump},
      {"dict-roundtrip", "FILE|-", DictRoundTrip},
      {"layout", "[--dict-version N] TYPE[:SIZE]...", Layout},
      {"keylen", "comp|nonull TYPE[:SIZE]...", KeyLen},
  };
  return commands;
}

}  // namespace qrtool
