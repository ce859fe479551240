#include "utils/eventTimer.h"

#include <event2/event.h>

#include "serverContext.h"

EventTimer::EventTimer(Callback callback, std::shared_ptr<UserData> payload,
                       std::chrono::microseconds delay, bool persistent)
    : callback_(std::make_shared<const Callback>(std::move(callback))),
      payload_(std::move(payload)),
      delay_(delay.count() < 0 ? std::chrono::microseconds(0) : delay) {
  event_ = event_new(getServerContext().eventBase, -1, persistent ? EV_PERSIST : 0,
                     &EventTimer::onTimeout, this);
  restart();
}

void EventTimer::restart() {
  if (!event_) return;
  const long long us = delay_.count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  event_add(event_, &tv);  // a pending timer is rescheduled, a fired one armed again
}

EventTimer::~EventTimer() {
  if (event_) event_free(event_);
}

void EventTimer::onTimeout(int, short, void* arg) {
  auto* self = static_cast<EventTimer*>(arg);
  // Local references: the callback may destroy `self` (by resetting its
  // owner's member or releasing the owner); neither the function object nor
  // the payload may go with it mid-call, and `self` is not touched afterwards.
  std::shared_ptr<const Callback> callback = self->callback_;
  std::shared_ptr<UserData> payload = self->payload_;
  if (*callback) (*callback)(payload);
}

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
