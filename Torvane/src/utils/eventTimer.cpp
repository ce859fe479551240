#include "utils/eventTimer.h"

#include <event2/event.h>

#include "serverContext.h"

EventTimer::EventTimer(Callback callback, std::shared_ptr<UserData> payload,
                       std::chrono::microseconds delay, bool persistent)
    : callback_(std::make_shared<const Callback>(std::move(callback))),
      payload_(std::move(payload)) {
  event_ = event_new(getServerContext().eventBase, -1, persistent ? EV_PERSIST : 0,
                     &EventTimer::onTimeout, this);
  const long long us = delay.count() < 0 ? 0 : delay.count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  event_add(event_, &tv);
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
