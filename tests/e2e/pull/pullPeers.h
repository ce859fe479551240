#pragma once

// Helpers of the pull tests: real peers started as child processes (Debian's
// /usr/bin/python3 with a script of this folder), and a libevent loop that runs
// until a condition holds.

#include <event2/event.h>

#include <chrono>
#include <functional>
#include <string>

#include "serverContext.h"
#include "tcp/dnsResolver.h"
#include "support/peerProcess.h"

namespace pulltest {

inline std::string scriptPath(const std::string& name) {
  return std::string(QV_SOURCE_DIR) + "/tests/e2e/pull/" + name;
}

// A peer script as a child process: closing its stdin ends it, its stdout
// is read line by line.
using Peer = tvtest::Process;

// Owns the server context's event base for one test.
class Loop {
 public:
  Loop() {
    base_ = event_base_new();
    getServerContext().eventBase = base_;
  }
  ~Loop() {
    // Sockets freed by the test finish their release in deferred callbacks:
    // let them run before the base goes.
    event_base_loop(base_, EVLOOP_NONBLOCK);
    DnsResolver::release();
    getServerContext().eventBase = nullptr;
    event_base_free(base_);
  }
  event_base* base() const { return base_; }

  // Runs the loop until the condition holds (checked every 10 ms) or the time
  // is up; returns the condition's last value.
  bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    struct State {
      const std::function<bool()>* condition;
      std::chrono::steady_clock::time_point deadline;
      event_base* base;
      bool result = false;
    } state{&condition, std::chrono::steady_clock::now() + timeout, base_};
    if (condition()) return true;
    event* tick = event_new(
        base_, -1, EV_PERSIST,
        [](evutil_socket_t, short, void* arg) {
          auto* s = static_cast<State*>(arg);
          s->result = (*s->condition)();
          if (s->result || std::chrono::steady_clock::now() >= s->deadline)
            event_base_loopbreak(s->base);
        },
        &state);
    timeval interval{0, 10000};
    event_add(tick, &interval);
    event_base_dispatch(base_);
    event_free(tick);
    return state.result || condition();
  }
  void runFor(std::chrono::milliseconds time) {
    runUntil([] { return false; }, time);
  }

 private:
  event_base* base_ = nullptr;
};

}  // namespace pulltest
