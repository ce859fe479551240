#pragma once

#include <cstddef>
#include <functional>
#include <memory>

class EventTimer;

// Clients that leave free their buffers (a request up to 1 MiB, queued output
// up to several MiB each), but the allocator keeps freed heap for reuse and a
// camera's memory would stay at the peak of the busiest moment, a flood of
// connections included. Every kTrimSeconds, when connections closed since,
// the freed heap goes back to the system; the walk of the free lists it costs
// is spent only then.
//
// Loop thread only; made once the server's loop exists.
class HeapTrim {
 public:
  static constexpr int kTrimSeconds = 5;

  // takeClosed: connections closed since its last call.
  explicit HeapTrim(std::function<size_t()> takeClosed);
  ~HeapTrim();
  HeapTrim(const HeapTrim&) = delete;
  HeapTrim& operator=(const HeapTrim&) = delete;

 private:
  std::function<size_t()> takeClosed_;
  std::unique_ptr<EventTimer> timer_;
};
