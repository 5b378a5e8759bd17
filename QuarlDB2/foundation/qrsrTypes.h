// Types shared by the table locks and the cursors that report their
// conflicts.
//
// TqrLockFailureReason collects the lines that name the holders of a
// conflicting lock, plus one flag that says the conflict was with the
// requester's own session.  Clearing it clears the flag too, so a reason
// reused for the next request never carries an old verdict.
#pragma once

#include "foundation/qrllMemoryManager.h"
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrLockFailureReason : public TqrObject {
  QR_CLASS(TqrLockFailureReason, TqrObject)
 public:
  int Count() const { return static_cast<int>(lines_.size()); }
  const std::string& Strings(int index) const { return lines_.at(static_cast<size_t>(index)); }
  void Add(std::string_view line) { lines_.emplace_back(line); }
  // Every line followed by a line break, as the platform's string list
  // writes its text.
  std::string Text() const;
  void Clear() {
    lines_.clear();
    SameSession = false;
  }

  // Set when the conflict is with the requester's own session.
  bool SameSession = false;

 private:
  std::vector<std::string> lines_;
};

}  // namespace qr
