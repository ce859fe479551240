#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class EventTimer;

// The log of connections refused past a bound. Under churn a refusal comes
// with nearly every accept, and a warning line each would flood a camera's
// log: the first refusal is logged at warning level at once; while refusals
// go on, one more warning line per interval tells how many were refused in
// it. Every refusal's own line goes to the debug level. An interval without a
// refusal ends the run, and the next refusal is again logged at once.
//
// Loop thread only.
class RefusalLog {
 public:
  // One minute; tests shorten it.
  static std::chrono::microseconds& interval();

  // name: the start of its count lines ("HttpApi", "TcpServer").
  explicit RefusalLog(std::string name);
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // line: the whole text of this refusal.
  void refused(const std::string& line);

 private:
  void onInterval();

  std::string name_;
  uint64_t countedSinceLine_ = 0;     // refusals not yet in a warning line
  std::unique_ptr<EventTimer> timer_;  // present while refusals go on
};
