#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

struct event;
class UserData;

// Wall-clock time in microseconds since 1970 (timestamps in replies, file
// names and statistics; not for measuring spans).
int64_t nowMicros();

// Calls something later on the server's event loop: once after a delay,
// every delay, or on the next loop pass when the delay is zero.
//
// The timer runs from construction to destruction; there is no stop. Owners
// hold it alone (a unique_ptr member): resetting it cancels; restart() counts
// the delay again from now (a time-out re-armed by every read), whether or not
// the timer has fired. The callback may destroy its own timer while it runs:
// it and its payload stay alive until the call returns.
//
// Not copyable or movable: libevent holds the timer's address.
class EventTimer {
 public:
  using Callback = std::function<void(const std::shared_ptr<UserData>&)>;

  // Created on getServerContext().eventBase, which must exist.
  EventTimer(Callback callback, std::shared_ptr<UserData> payload,
             std::chrono::microseconds delay, bool persistent);
  ~EventTimer();

  EventTimer(const EventTimer&) = delete;
  EventTimer& operator=(const EventTimer&) = delete;

  void restart();

  // libevent's callback; arg is the timer.
  static void onTimeout(int fd, short flags, void* arg);

 private:
  // Shared so a firing can keep its own reference past the timer's end.
  std::shared_ptr<const Callback> callback_;
  std::shared_ptr<UserData> payload_;
  event* event_ = nullptr;
  std::chrono::microseconds delay_;
};
