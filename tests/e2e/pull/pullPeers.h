#pragma once

// Helpers of the pull tests: real peers started as child processes (Debian's
// /usr/bin/python3 with a script of this folder), and a libevent loop that runs
// until a condition holds.

#include <event2/event.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serverContext.h"

namespace pulltest {

inline std::string scriptPath(const std::string& name) {
  return std::string(QV_SOURCE_DIR) + "/tests/e2e/pull/" + name;
}

// A child process with a stdin pipe (closing it ends the peer) and its stdout
// read line by line on a thread.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) { start(std::move(args)); }
  ~Peer() { stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void start(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] {
      std::string line;
      char c;
      while (read(stdout_, &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        line.clear();
        changed_.notify_all();
      }
    });
  }

  void send(const std::string& command) {
    const std::string text = command + "\n";
    if (stdin_ >= 0) (void)!write(stdin_, text.data(), text.size());
  }

  // Ends the peer: stdin closed, then SIGTERM after 3 s, SIGKILL after 6 s.
  void stop() {
    if (pid_ <= 0) return;
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    waitExit(3, SIGTERM) || waitExit(3, SIGKILL) || waitExit(3, 0);
    finish();
  }
  // Ends the peer at once (a source that dies).
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitExit(5, 0);
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    finish();
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t count(const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  // The text after the prefix of the first line that has it, waiting up to timeout.
  std::string waitLine(const std::string& prefix, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_)
        if (l.rfind(prefix, 0) == 0) {
          found = l.substr(prefix.size());
          return true;
        }
      return false;
    });
    return found;
  }
  pid_t pid() const { return pid_; }

 private:
  bool waitExit(int seconds, int signal) {
    if (signal) ::kill(pid_, signal);
    for (int i = 0; i < seconds * 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void finish() {
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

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
