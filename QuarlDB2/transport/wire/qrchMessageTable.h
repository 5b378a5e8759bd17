// The protocol's vocabulary: every message id of the engine contract with
// the name the server's command handler logs it under.  The remote engine
// and the command handler both take their ids from here.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qr {

struct TqrMessageInfo {
  uint16_t Id;
  std::string_view LogName;
};

// All 185 ids, in ascending order of id.
std::span<const TqrMessageInfo> qrMessageTable();
// The log name of an id (its low 16 bits), empty when the id has none.
std::string_view qrMessageLogName(uint32_t id);

}  // namespace qr
