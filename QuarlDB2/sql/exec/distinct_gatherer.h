// DISTINCT's first thinning: while the row builder produces the rows, a row
// whose record image equals one already written is dropped, so the sorted
// DISTINCT copy that follows sees few rows where the result has few.
//
// Equal images are equal rows under every comparison the work table makes,
// but not the reverse (text equal under its column's locale yet spelt
// differently, 0 and -0): those rows stay and the sorted copy merges them,
// as it merges everything once the budget is spent.  So the result is that
// of the sorted copy alone; only its input shrinks.
//
// Owns: the images seen.  The target is borrowed.
// Invariants:
//  1. Every row whose image was not seen before reaches the target.
//  2. The images kept never exceed the budget; past it rows pass unchecked
//     against new images (the ones kept still drop their duplicates).
#pragma once

#include "sql/exec/row_builder.h"
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace qr {

class TqrSqlDistinctGatherer {
 public:
  // The memory a new distinctgatherer may use unless told otherwise (32 MB until set).
  static size_t DefaultBudget();
  static void SetDefaultBudget(size_t bytes);

  explicit TqrSqlDistinctGatherer(TqrSqlTableProxy* target, size_t budgetBytes = DefaultBudget());
  TqrSqlDistinctGatherer(const TqrSqlDistinctGatherer&) = delete;
  TqrSqlDistinctGatherer& operator=(const TqrSqlDistinctGatherer&) = delete;

  // A row builder consumer; data is the gatherer.
  static bool Consume(void* data, TqrSqlRowBuilder& builder);

  // Whether the image is new (it is then remembered while the budget lasts).
  bool Admit(std::string_view image);

  int64_t RowsDropped() const { return dropped_; }
  int64_t RowsPassed() const { return passed_; }

 private:
  TqrSqlTableProxy* target_;
  size_t budget_;
  size_t used_ = 0;
  // Looked up by view, so a repeated row costs no allocation.
  struct ImageHash {
    using is_transparent = void;
    size_t operator()(std::string_view image) const { return std::hash<std::string_view>{}(image); }
  };
  std::unordered_set<std::string, ImageHash, std::equal_to<>> seen_;
  int64_t dropped_ = 0;
  int64_t passed_ = 0;
};

}  // namespace qr
