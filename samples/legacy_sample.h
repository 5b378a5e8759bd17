// A sample dictionary that programs below version 20000 can read: rules,
// references, two files and several key kinds, nothing the legacy form has
// no place for.  qrtool writes it for peer qrLegacySamplePeer.
#pragma once

#include <cstdint>

#include "dictionary/table_descriptors.h"

namespace qr {

constexpr int32_t qrLegacySamplePeer = 19999;

// A new dictionary that passes CheckValid and can be written for
// qrLegacySamplePeer.
TqrDataDictionary* qrMakeLegacySampleDictionary();

}  // namespace qr
