#pragma once

// Drives the default glib main context from the test thread, as the program's
// main loop would, until a condition holds.

#include <glib.h>

#include <chrono>
#include <thread>

// Runs the default main context until `done` or the time limit; false on the limit.
template <typename Pred>
bool RunLoopUntil(Pred done, int limitMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
