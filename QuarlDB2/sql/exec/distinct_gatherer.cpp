/*
 * Thins rows by comparing the raw bytes of their records. The row builder calls Consume with the
 * gatherer as its data; Consume fills the target's record buffer, and Admit decides from those
 * bytes whether the record is inserted.
 */
#include "sql/exec/distinct_gatherer.h"
#include "sql/proxy/qrsqlProxies.h"
#include <atomic>

namespace qr {

namespace {

std::atomic<size_t> defaultDistinctGathererBudget{size_t(32) << 20};

// What one remembered image costs beyond its bytes: the node, its hash and
// the string's own header, roughly.
constexpr size_t kDistinctImageOverhead = 64;

}  // namespace

size_t TqrSqlDistinctGatherer::DefaultBudget() { return defaultDistinctGathererBudget.load(std::memory_order_relaxed); }

void TqrSqlDistinctGatherer::SetDefaultBudget(size_t bytes) {
  defaultDistinctGathererBudget.store(bytes, std::memory_order_relaxed);
}

TqrSqlDistinctGatherer::TqrSqlDistinctGatherer(TqrSqlTableProxy* target, size_t budgetBytes)
    : target_(target), budget_(budgetBytes) {}

bool TqrSqlDistinctGatherer::Admit(std::string_view image) {
  if (seen_.find(image) != seen_.end()) {
    ++dropped_;
    return false;
  }
  ++passed_;
  const size_t cost = image.size() + kDistinctImageOverhead;
  // An image that does not fit passes unremembered, yet a smaller one may still fit later: with
  // 100 bytes left, a 40-byte image costs 104 and is not kept, a 36-byte one costs 100 and is.
  if (used_ + cost <= budget_) {
    used_ += cost;
    seen_.emplace(image);
  }
  return true;
}

bool TqrSqlDistinctGatherer::Consume(void* data, TqrSqlRowBuilder& builder) {
  auto* self = static_cast<TqrSqlDistinctGatherer*>(data);
  builder.FillRow();
  TqrSqlTableProxy* target = self->target_;
  const std::string_view image(reinterpret_cast<const char*>(target->RecordBuffer()),
                               static_cast<size_t>(target->RecordLength()));
  if (self->Admit(image)) target->InsertRecord();
  return true;
}

}  // namespace qr
