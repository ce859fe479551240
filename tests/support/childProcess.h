#pragma once

// A program started by a test as a child process, its standard output and
// error collected by a reader thread so the test can wait for log lines.
// fork rather than posix_spawn, so the child gets `deathSignal` when the test
// process dies (a CTest time-out kill) instead of running on and holding the
// programs' fixed ports for the tests after it.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class ChildProcess {
 public:
  static constexpr int kNotEnded = -2;

  ChildProcess(const std::string& binary, const std::vector<std::string>& arguments,
               int deathSignal) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> words{binary};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {  // only async-signal-safe calls from here on
      prctl(PR_SET_PDEATHSIG, deathSignal);
      if (getppid() != parent) _exit(127);
      dup2(out[1], 1);
      dup2(out[1], 2);
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
      close(out[0]);
      return;
    }
    reader_ = std::thread([this, fd = out[0]] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
      }
      close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      eof_ = true;
      changed_.notify_all();
    });
  }
  ~ChildProcess() { stop(SIGKILL, std::chrono::seconds(0)); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for `text` after position `from` of the output; false once the
  // output has ended without it or the limit has passed.
  bool waitForText(const std::string& text, size_t from, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit,
                      [&] { return output_.find(text, from) != std::string::npos || eof_; });
    return output_.find(text, from) != std::string::npos;
  }
  // Waits for any new output (or its end) for at most `limit`; false once ended.
  bool waitForChange(size_t seenSize, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return output_.size() != seenSize || eof_; });
    return !eof_;
  }
  std::string output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

  // Exit code; -1 when it ended by a signal, kNotEnded when it did not end
  // within the limit.
  int waitExit(std::chrono::milliseconds limit) {
    if (pid <= 0) return kNotEnded;
    if (exited_) return exitCode_;
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited_ = true;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Let the reader take the last lines the child wrote.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return eof_; });
        return exitCode_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return kNotEnded;
  }

  // Sends `signal` unless the child already ended, waits up to `grace`, then kills it.
  void stop(int signal, std::chrono::milliseconds grace) {
    if (pid > 0 && !exited_) {
      kill(pid, signal);
      if (signal == SIGKILL || waitExit(grace) == kNotEnded) {
        kill(pid, SIGKILL);
        waitExit(std::chrono::seconds(30));
      }
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid = -1;

 private:
  bool exited_ = false;
  int exitCode_ = kNotEnded;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool eof_ = false;
  std::thread reader_;
};
