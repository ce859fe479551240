#pragma once

// The real media server program (or any program) as a child process of a
// test, its standard output and error collected by a reader thread so the
// test can wait for log lines; plus the small socket helpers the media server
// tests share. Needs QV_BINARY_DIR (set by qv_add_gtest).

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "childProcess.h"
#include "loopbackPort.h"
#include "testFiles.h"


namespace tvtest {

inline bool pathExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

inline std::string mediaServerBinary() { return std::string(QV_BINARY_DIR) + "/bin/quillvista_tn"; }

// A program with its standard output and error collected; killed at the end
// when the test has not waited for its exit.
class ServerProcess {
 public:
  ServerProcess(const std::string& binary, const std::vector<std::string>& args)
      : child_(binary, args, SIGKILL), pid(child_.pid) {}
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits for `text` anywhere in the output; false once the output has ended without it.
  bool waitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return child_.waitForText(text, 0, limit);
  }
  // Waits for a console line whose message is exactly `text`.
  bool waitForMessage(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const std::string seen = child_.output();
      if (countMessage(text) > 0) return true;
      if (!child_.waitForChange(seen.size(), std::chrono::milliseconds(100))) return countMessage(text) > 0;
    }
    return false;
  }
  // The exit code, or -1 for a signal, -2 on time-out.
  int wait(std::chrono::seconds limit = std::chrono::seconds(20)) { return child_.waitExit(limit); }
  std::string text() { return child_.output(); }
  // The messages of the console lines, without colour, time stamp and tag.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    static const std::regex line(
        "\x1b\\[3\\dm(?:\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} )?"
        "\\[ (?:ERROR|WARN |INFO |DEBUG|TRACE) \\] (.*)\x1b\\[39m");
    std::istringstream in(text());
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_match(l, m, line)) out.push_back(m[1]);
    }
    return out;
  }
  size_t countMessage(const std::string& text) {
    const auto m = messages();
    return static_cast<size_t>(std::count(m.begin(), m.end(), text));
  }
  // Threads of the running process.
  int threadCount() const {
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
      while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    return n;
  }

 private:
  ChildProcess child_;

 public:
  const pid_t pid;
};

}  // namespace tvtest
