// How the layers that may not see the mapping library write, read and free
// a table mapper descriptor: through functions the mapping library sets
// when it starts (its row of the engine's start-up list) and clears when it
// ends.  The transport uses them for the mapping a restructure request
// carries; while none are set it refuses such a request with
// `qrErrNotSupported` (12289).
//
// Invariants: the set is replaced as a whole (one atomic pointer to a
// static table), so a reader sees either all functions or none.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qr {

class TqrBaseTableMapperDescriptor;
class TqrReader;
class TqrWriter;

struct TqrMapperStreams {
  // The descriptor's stream (class name first), for a reader of `peerVersion`.
  void (*Write)(const TqrBaseTableMapperDescriptor& mapper, TqrWriter& writer, int32_t peerVersion);
  // A descriptor read from its stream, owned by the caller (free it with
  // Free); raises on a stream that does not read, having freed what it read.
  TqrBaseTableMapperDescriptor* (*Read)(TqrReader& reader);
  // A root mapper whose record mapping maps each (target, source) pair, a
  // pair with an empty source leaving its target to its default, refusing
  // a value that does not fit; owned by the caller.
  TqrBaseTableMapperDescriptor* (*FromFieldPairs)(const std::vector<std::pair<std::string, std::string>>& pairs);
  void (*Free)(TqrBaseTableMapperDescriptor* mapper);
};

// `streams` must outlive its use (a static table); null clears.
void qrSetMapperStreams(const TqrMapperStreams* streams);
// The set in force, or null.
const TqrMapperStreams* qrMapperStreams();

}  // namespace qr
