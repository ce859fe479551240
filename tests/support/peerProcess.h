#pragma once

// A peer of a test (a script under Debian's /usr/bin/python3, a tool) as a
// child process: its standard input on a pipe (closing it ends a peer script),
// its standard output read line by line on a thread, or written to a file.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvtest {

using namespace std::chrono_literals;

// Polls `condition` every 50 ms until it holds or the time-out passes.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// A child process with its stdin on a pipe (closing it ends a peer script)
// and its stdout read line by line on a thread.
class Process {
 public:
  Process(std::vector<std::string> args, const std::string& stdoutFile = "") {
    // A peer that has already ended must not end the test with SIGPIPE when
    // it is told to stop: the write fails instead.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    // Killed with the test process, also when a time-out kills it.
    const pid_t parent = getpid();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      signal(SIGPIPE, SIG_DFL);  // the peer itself keeps the usual rule
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(in[0], 0);
      if (stdoutFile.empty()) {
        dup2(out[1], 1);
      } else {
        const int fd = open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
      }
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
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // stdin closed, then SIGTERM after 3 s, SIGKILL after 6 s.
  void stop(int firstSignal = 0) {
    if (pid_ <= 0) return;
    if (firstSignal && !reaped_) ::kill(pid_, firstSignal);
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    waitExit(3, 0) || waitExit(3, SIGTERM) || waitExit(3, SIGKILL) || waitExit(3, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
  }

  // One command line to the peer's standard input.
  void send(const std::string& command) {
    const std::string text = command + "\n";
    if (stdin_ >= 0) (void)!write(stdin_, text.data(), text.size());
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines so far that start with `prefix`.
  size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_)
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
  // Waits for a line that contains `text`.
  bool waitContaining(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }
  pid_t pid() const { return pid_; }
  // Reaps the peer once it has ended: stop() then neither waits for it nor
  // signals a pid that another process may have taken since.
  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    const pid_t waited = waitpid(pid_, nullptr, WNOHANG);
    if (waited == 0) return true;
    if (waited == pid_) reaped_ = true;
    return false;
  }

 private:
  bool waitExit(int seconds, int signal) {
    if (reaped_) return true;
    if (signal) ::kill(pid_, signal);
    for (int i = 0; i < seconds * 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace tvtest
