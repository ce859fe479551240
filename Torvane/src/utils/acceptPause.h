#pragma once

#include <memory>
#include <string>

class EventTimer;
struct evconnlistener;

// Out of descriptors (or memory) an accept fails while the connection stays
// queued, and the listener would report it again at once, spinning the loop
// and writing a line per failure. This pauses the listener instead and
// resumes it kAcceptPauseMilliseconds later, logging once per pause.
//
// libevent's listener accepts until the queue is empty, and a client that
// reconnects as fast as it can keeps it full: the loop would accept for ever
// and never read a request of the connections it took. After
// kAcceptsPerPass accepts the listener rests for one pass of the loop.
//
// Becomes the listener's error callback; the listener must outlive it.
// Loop thread only.
class AcceptPause {
 public:
  static constexpr int kAcceptPauseMilliseconds = 1000;
  static constexpr int kAcceptsPerPass = 32;

  // name: the start of its log lines ("TcpServer", "HttpApi").
  AcceptPause(evconnlistener* listener, std::string name);
  ~AcceptPause();
  AcceptPause(const AcceptPause&) = delete;
  AcceptPause& operator=(const AcceptPause&) = delete;

  bool isPaused() const { return resumeTimer_ != nullptr; }
  // A connection was accepted (from the listener's callback).
  void accepted();

  // libevent's accept error callback (its argument is the listener's own).
  static void onAcceptError(evconnlistener* listener, void* arg);

 private:
  void onError(int error);
  void resume();

  evconnlistener* listener_;
  std::string name_;
  std::unique_ptr<EventTimer> resumeTimer_;  // present while paused
  int acceptedSinceRest_ = 0;
  std::unique_ptr<EventTimer> restTimer_;  // present while resting for a pass
};
