/*
 * Answers which Unicode categories a UTF-16 code unit belongs to, from a table unpacked out of
 * built-in records. Load spreads the code point ranges of each record over pages of 256 sets,
 * picked by the high byte of the unit, so a lookup takes two array steps. The process shares one
 * table, built under a lock when first needed and read without the lock afterwards.
 */
#include "foundation/qrllWideStringCategories.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllExceptions.h"
#include <atomic>
#include <mutex>

namespace qr {

void TqrWideStringCategories::Load(const uint8_t* data, size_t size) {
  // Read into a fresh table first: bad data leaves this one as it was.
  TqrWideStringCategories fresh;
  size_t pos = 0;
  while (pos < size) {
    // A record is a category byte, a little-endian 32-bit count and then count pairs of 4-byte
    // bounds, so its header takes 5 bytes.
    if (size - pos < 5) throw EqrBaseException(qrErrCorruptFile);
    const int category = data[pos];
    const auto count = static_cast<int32_t>(qrGetLE32(data + pos + 1));
    pos += 5;
    // The product is taken in 64 bits so that a large count cannot wrap past the check. With 20
    // bytes left a count of 2 (16 bytes) passes and 3 (24) is refused, before anything is
    // allocated.
    if (category >= qrCategoryCount || count < 0 || static_cast<uint64_t>(count) * 8 > size - pos)
      throw EqrBaseException(qrErrCorruptFile);
    TqrRangeArray& ranges = fresh.ranges_[static_cast<size_t>(category)];
    ranges.resize(static_cast<size_t>(count));
    for (auto& [first, last] : ranges) {
      first = static_cast<int32_t>(qrGetLE32(data + pos));
      last = static_cast<int32_t>(qrGetLE32(data + pos + 4));
      pos += 8;
      if (first < 0 || last < 0) throw EqrBaseException(qrErrCorruptFile);
      // Both bounds are inclusive. Pages cover 16-bit units, so what lies above U+FFFF is kept in
      // ranges_ alone.
      for (int32_t cp = first; cp <= last && cp <= 0xFFFF; ++cp) {
        std::unique_ptr<Page>& page = fresh.pages_[static_cast<size_t>(cp >> 8)];
        if (!page) page = std::make_unique<Page>();
        qrCategorySetInclude((*page)[static_cast<size_t>(cp & 0xFF)], category);
      }
    }
  }
  *this = std::move(fresh);
}

TqrCategorySet TqrWideStringCategories::Categories(char16_t c) const {
  const std::unique_ptr<Page>& page = pages_[c >> 8];
  return page ? (*page)[c & 0xFF] : TqrCategorySet{};
}

bool TqrWideStringCategories::InCategories(char16_t c, const TqrCategorySet& set) const {
  const std::unique_ptr<Page>& page = pages_[c >> 8];
  // A page that was never made means that no unit with this high byte has a category.
  if (!page) return false;
  const TqrCategorySet& own = (*page)[c & 0xFF];
  uint8_t any = 0;
  for (size_t i = 0; i < own.size(); ++i) any |= own[i] & set[i];
  return any != 0;
}

namespace {

std::mutex gLoadLock;
std::unique_ptr<TqrWideStringCategories> gOwned;  // freed when the process ends
std::atomic<const TqrWideStringCategories*> gCategoryTable{nullptr};

}  // namespace

void qrLoadWideStringCategories() {
  if (gCategoryTable.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(gLoadLock);
  // Another thread may have built the table while this one waited for the lock.
  if (gCategoryTable.load(std::memory_order_relaxed)) return;
  auto table = std::make_unique<TqrWideStringCategories>();
  table->Load(qrUnicodeCategoryRecords, qrUnicodeCategoryRecordsSize);
  // Kept for the life of the process: lookups hold no reference count.
  gOwned = std::move(table);
  // Stored last, with release: a reader whose acquire load sees the pointer also sees the filled
  // table.
  gCategoryTable.store(gOwned.get(), std::memory_order_release);
}

const TqrWideStringCategories& qrWideStringCategories() {
  const TqrWideStringCategories* table = gCategoryTable.load(std::memory_order_acquire);
  if (!table) {
    qrLoadWideStringCategories();
    table = gCategoryTable.load(std::memory_order_acquire);
  }
  return *table;
}

bool qrWideCharInCategories(char16_t c, const TqrCategorySet& set) {
  return qrWideStringCategories().InCategories(c, set);
}

}  // namespace qr
