#include "utils/acceptPause.h"

#include <event2/listener.h>
#include <event2/util.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "utils/eventTimer.h"
#include "utils/serverLogger.h"

namespace {
// The listener's callback argument belongs to whoever accepts (libevent's HTTP
// server gives its own), so the pause is found by its listener.
std::map<evconnlistener*, AcceptPause*>& pauses() {
  static std::map<evconnlistener*, AcceptPause*> registry;  // loop thread only
  return registry;
}
}  // namespace

AcceptPause::AcceptPause(evconnlistener* listener, std::string name)
    : listener_(listener), name_(std::move(name)) {
  pauses()[listener_] = this;
  evconnlistener_set_error_cb(listener_, &AcceptPause::onAcceptError);
}

AcceptPause::~AcceptPause() {
  restTimer_.reset();
  resumeTimer_.reset();
  pauses().erase(listener_);
}

void AcceptPause::onAcceptError(evconnlistener* listener, void*) {
  const int error = EVUTIL_SOCKET_ERROR();
  const auto found = pauses().find(listener);
  if (found != pauses().end()) found->second->onError(error);
}

void AcceptPause::onError(int error) {
  if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) {
    TV_LOG_WARN(name_ + " - cannot accept: " + std::string(strerror(error)));
    return;
  }
  if (resumeTimer_) return;
  TV_LOG_WARN(name_ + " - cannot accept: " + std::string(strerror(error)) + ", accepting paused for " +
              std::to_string(kAcceptPauseMilliseconds) + " ms");
  evconnlistener_disable(listener_);
  resumeTimer_ = std::make_unique<EventTimer>([this](const std::shared_ptr<UserData>&) { resume(); },
                                              nullptr, std::chrono::milliseconds(kAcceptPauseMilliseconds),
                                              false);
}

void AcceptPause::resume() {
  resumeTimer_.reset();  // a timer may end itself from its callback
  evconnlistener_enable(listener_);
  TV_LOG_DEBUG(name_ + " - accepting resumed");
}

void AcceptPause::accepted() {
  if (++acceptedSinceRest_ < kAcceptsPerPass || restTimer_ || resumeTimer_) return;
  acceptedSinceRest_ = 0;
  // The listener stops after this accept; the connections it took are read
  // before it accepts again.
  evconnlistener_disable(listener_);
  restTimer_ = std::make_unique<EventTimer>(
      [this](const std::shared_ptr<UserData>&) {
        std::unique_ptr<EventTimer> ending = std::move(restTimer_);  // a timer may end itself from its callback
        if (!resumeTimer_) evconnlistener_enable(listener_);
      },
      nullptr, std::chrono::microseconds(0), false);
}
