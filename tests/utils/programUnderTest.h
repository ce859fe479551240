#pragma once

// A built program started for one test, its standard output and error
// collected so the test can wait for log lines. Ended with a termination
// signal (then a kill) when the test has not waited for its exit.

#include <chrono>
#include <string>
#include <vector>

#include "../support/childProcess.h"

class ProgramUnderTest {
 public:
  // `binary` relative to the build folder; runs with the test's environment.
  explicit ProgramUnderTest(const std::string& binary = "bin/quillvista",
                            const std::vector<std::string>& arguments = {})
      : child_(std::string(QV_BINARY_DIR) + "/" + binary, arguments, SIGTERM), pid(child_.pid) {}
  ~ProgramUnderTest() { child_.stop(SIGTERM, std::chrono::seconds(10)); }
  ProgramUnderTest(const ProgramUnderTest&) = delete;
  ProgramUnderTest& operator=(const ProgramUnderTest&) = delete;

  // Waits for `text` to appear after position `from` of the output.
  bool WaitFor(const std::string& text, size_t from = 0,
               std::chrono::seconds limit = std::chrono::seconds(30)) {
    return child_.waitForText(text, from, limit);
  }
  std::string Output() { return child_.output(); }
  // The output's length now: later waits look only at what comes after it.
  size_t Mark() { return Output().size(); }

  // Exit code; -1 when it ended by a signal, kNotEnded when it did not end
  // within the limit.
  static constexpr int kNotEnded = ChildProcess::kNotEnded;
  int Wait(std::chrono::seconds limit = std::chrono::seconds(30)) { return child_.waitExit(limit); }

 private:
  ChildProcess child_;

 public:
  const pid_t pid;
};
