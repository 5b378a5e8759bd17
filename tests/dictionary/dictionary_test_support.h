// Shared helpers of the dictionary tests: the registration fixture, the
// engine-error expectations and the hex fixture reader.
#pragma once

#include "dictionary/dictionary_stream_support.h"
#include "dictionary/qrsdDataDictionary.h"
#include "samples/dictionary_samples.h"
#include "startup/engine_startup.h"
#include "tests/support/engine_errors.h"
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace qrtest {

// GoogleTest makes a new fixture object for each test, so the dictionary subsystem is started anew
// each time. SetUp clears the pending error, which could otherwise carry over from an earlier
// test.
struct DictionaryTest : ::testing::Test {
  qr::EngineStartup startup{qr::Subsystem::Dictionary};
  void SetUp() override { qr::EqrBaseException::SetPendingError(0, ""); }
};

using DictPtr = qr::qrOwned<qr::TqrDataDictionary>;
inline DictPtr NewDictionary() { return DictPtr(qr::qrNewDataDictionary()); }
inline DictPtr Sample(const char* name) { return DictPtr(qr::qrMakeSampleDictionary(name)); }

using qr::test::CatchEngineError;
using qr::test::ExpectError;

// The bytes a memory stream holds.
inline std::vector<uint8_t> Bytes(qr::TqrCustomMemoryStream& s) {
  // Copies from the start whatever the stream position is, so no rewind is needed, but a writer on
  // the stream must be flushed first.
  const auto* p = static_cast<const uint8_t*>(s.Memory());
  return std::vector<uint8_t>(p, p + s.GetSize());
}

// The peer number selects the version to write for; some content is refused for older peers.
inline std::vector<uint8_t> Save(const qr::TqrDataDictionary& d, int32_t peer = 20705) {
  qr::qrOwned<qr::TqrMemoryStream> s(qr::create<qr::TqrMemoryStream>());
  d.SaveToStream(*s, peer);
  return Bytes(*s);
}

// Takes the bytes by value, so they stay alive and unchanged by the caller while the stream reads
// them.
inline void Load(qr::TqrDataDictionary& d, std::vector<uint8_t> bytes, const std::string& base = "T") {
  qr::TqrStaticMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  d.LoadFromStream(s, base);
}

}  // namespace qrtest
