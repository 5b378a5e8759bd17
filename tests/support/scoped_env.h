// An environment variable a test sets for a scope: the folders the engine
// reads from XDG_* and HOME, the switches read from QR_*.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace qr::test {

// Set to `value` (unset without one) for the life of the object; the value
// it had before, or its absence, comes back after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace qr::test
