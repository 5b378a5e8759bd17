// The message table, made from the one list of qrchMessageTable.h.
#include "transport/wire/qrchMessageTable.h"
#include <algorithm>
#include <array>

namespace qr {
namespace {

// An entry given through XL carries another message's log name: 0x0386 (CursorCopyRecordsEx) is
// logged as CursorCopyRecords.
constexpr std::array kMessages = std::to_array<TqrMessageInfo>({
#define QR_WIRE_MESSAGE_INFO(name, id) {id, #name},
#define QR_WIRE_MESSAGE_INFO_LOGGED(name, id, logName) {id, #logName},
    QR_WIRE_MESSAGES(QR_WIRE_MESSAGE_INFO, QR_WIRE_MESSAGE_INFO_LOGGED)
#undef QR_WIRE_MESSAGE_INFO_LOGGED
#undef QR_WIRE_MESSAGE_INFO
});

// Changing the list's length breaks the build until this count follows.
static_assert(kMessages.size() == 185);
static_assert(std::is_sorted(kMessages.begin(), kMessages.end(),
                             [](const TqrMessageInfo& a, const TqrMessageInfo& b) { return a.Id < b.Id; }),
              "the lookup below searches the list by id");

}  // namespace

std::span<const TqrMessageInfo> qrMessageTable() { return kMessages; }

std::string_view qrMessageLogName(uint32_t id) {
  const uint16_t low = static_cast<uint16_t>(id & 0xFFFF);
  auto it = std::lower_bound(kMessages.begin(), kMessages.end(), low,
                             [](const TqrMessageInfo& m, uint16_t v) { return m.Id < v; });
  // The search stops at the first id not below low: 0x0106 lands on 0x0111 and must be refused,
  // and 0x2200 reaches the end, which is tested before the entry is read.
  return it != kMessages.end() && it->Id == low ? it->LogName : std::string_view();
}

}  // namespace qr
