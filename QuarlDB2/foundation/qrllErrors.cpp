/*
 * Turns result codes into their standard messages through a table expanded from the
 * QR_RESULT_CODES list. Compile-time checks prove that the table is ordered, has the expected
 * number of rows and has none for qrErrNoErrorCode. The lookup depends on that order: it searches
 * the rows by code and uses the position found to pick a string built once from the same rows.
 */
#include "foundation/qrllErrors.h"
#include <algorithm>
#include <array>
#include <utility>

namespace qr {
namespace {

// A literal type with a plain pointer, so the whole table can be constexpr and checked by the
// static_asserts.
struct Row {
  int32_t code;
  const char* text;
};

// Sorted by code (checked below); looked up by binary search.
constexpr Row kMessages[] = {
#define QR_MESSAGE_ROW(name, code, text) {code, text},
    QR_RESULT_CODES(QR_MESSAGE_ROW)
#undef QR_MESSAGE_ROW
};

constexpr bool SortedByCode() {
  for (size_t i = 1; i < std::size(kMessages); ++i)
    if (kMessages[i - 1].code >= kMessages[i].code) return false;
  return true;
}
static_assert(SortedByCode(), "message table must stay sorted by code");
// Adding or removing a code in the list means changing this count too.
static_assert(std::size(kMessages) == 143);

constexpr bool HasRow(int32_t code) {
  for (const Row& r : kMessages)
    if (r.code == code) return true;
  return false;
}
static_assert(!HasRow(qrErrNoErrorCode), "15520 shows the fallback text");

}  // namespace

// Bits above the low 16 are dropped first: 8710 is 0x2206 and gives 0x22, which is 34, and 0x12206
// gives 34 as well.
uint8_t qrErrorCategory(uint32_t code) { return static_cast<uint8_t>((code & 0xFFFF) >> 8); }

const std::string& qrErrorCodeToMessage(int32_t code) {
  // Built once; references stay valid for the life of the process.
  static const auto* texts = [] {
    // Allocated and not deleted, so no destructor takes the strings away at program exit while a
    // reference is still held. Entry i belongs to row i of kMessages.
    auto* v = new std::array<std::string, std::size(kMessages)>();
    for (size_t i = 0; i < std::size(kMessages); ++i) (*v)[i] = kMessages[i].text;
    return v;
  }();
  static const std::string fallback = "Unknown (server exception object has unknown error code)";
  auto it = std::lower_bound(std::begin(kMessages), std::end(kMessages), code,
                             [](const Row& r, int32_t c) { return r.code < c; });
  // lower_bound gives the first row whose code is not smaller, which need not be the one asked
  // for: 8707 lands on the row of 8708 and gets the fallback. The end test comes first because a
  // code above 15522 has no row to look at.
  if (it == std::end(kMessages) || it->code != code) return fallback;
  return (*texts)[static_cast<size_t>(it - std::begin(kMessages))];
}

}  // namespace qr
