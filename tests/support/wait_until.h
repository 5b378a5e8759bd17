// Waiting in a test for another thread to reach a point it shows (a count, a
// flag), rather than sleeping for a time that a loaded machine may overrun.
#pragma once

#include <chrono>
#include <thread>

namespace qr::test {

// Polls `reached` every millisecond until it holds or a minute has passed (a
// bound that only tells a hang from a slow machine); answers its last value.
template <class Reached>
bool WaitUntil(Reached reached, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!reached()) {
    if (std::chrono::steady_clock::now() > end) return reached();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qr::test
