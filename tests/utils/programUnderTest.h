#pragma once

// A built program started for one test, its standard output and error
// collected by a reader thread so the test can wait for log lines. Ended with
// a termination signal (then a kill) when the test has not waited for its exit.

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

class ProgramUnderTest {
 public:
  // `binary` relative to the build folder; runs with the test's environment.
  explicit ProgramUnderTest(const std::string& binary = "bin/quillvista",
                            const std::vector<std::string>& arguments = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> words{std::string(QV_BINARY_DIR) + "/" + binary};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // fork rather than posix_spawn, so the program gets a termination signal
    // when the test process dies (a time-out kill), instead of holding the
    // fixed ports for the tests after it. Only async-signal-safe calls follow.
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(out[1], 1);
      dup2(out[1], 2);
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
    close(out[1]);
    reader = std::thread([this, fd = out[0]] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        std::lock_guard<std::mutex> lock(mutex);
        output.append(buffer, static_cast<size_t>(n));
        changed.notify_all();
      }
      close(fd);
    });
  }
  ~ProgramUnderTest() {
    if (pid > 0 && !exited) {
      kill(pid, SIGTERM);
      if (Wait(std::chrono::seconds(10)) == kNotEnded) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    if (reader.joinable()) reader.join();
  }
  ProgramUnderTest(const ProgramUnderTest&) = delete;
  ProgramUnderTest& operator=(const ProgramUnderTest&) = delete;

  // Waits for `text` to appear after position `from` of the output.
  bool WaitFor(const std::string& text, size_t from = 0,
               std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit,
                            [&] { return output.find(text, from) != std::string::npos; });
  }
  std::string Output() {
    std::lock_guard<std::mutex> lock(mutex);
    return output;
  }
  // The output's length now: later waits look only at what comes after it.
  size_t Mark() { return Output().size(); }

  // Exit code; -1 when it ended by a signal, kNotEnded when it did not end
  // within the limit.
  static constexpr int kNotEnded = -2;
  int Wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (pid <= 0) return kNotEnded;
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return kNotEnded;
  }

  pid_t pid = -1;

 private:
  bool exited = false;
  std::thread reader;
  std::mutex mutex;
  std::condition_variable changed;
  std::string output;
};
