#include "utils/refusalLog.h"

#include "utils/eventTimer.h"
#include "utils/serverLogger.h"

namespace {

std::string spanText(std::chrono::microseconds span) {
  if (span % std::chrono::seconds(1) == std::chrono::microseconds(0))
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count()) + " s";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()) + " ms";
}

}  // namespace

std::chrono::microseconds& RefusalLog::interval() {
  static std::chrono::microseconds span = std::chrono::minutes(1);
  return span;
}

RefusalLog::RefusalLog(std::string name) : name_(std::move(name)) {}

RefusalLog::~RefusalLog() = default;

void RefusalLog::refused(const std::string& line) {
  if (timer_) {
    ++countedSinceLine_;
    TV_LOG_DEBUG(line);
    return;
  }
  TV_LOG_WARN(line);
  countedSinceLine_ = 0;
  timer_ = std::make_unique<EventTimer>([this](const std::shared_ptr<UserData>&) { onInterval(); }, nullptr,
                                        interval(), true);
}

void RefusalLog::onInterval() {
  if (countedSinceLine_ == 0) {
    timer_.reset();  // a timer may end itself from its callback
    return;
  }
  TV_LOG_WARN(name_ + " - " + std::to_string(countedSinceLine_) + " more connection" +
              (countedSinceLine_ == 1 ? "" : "s") + " refused in the last " + spanText(interval()));
  countedSinceLine_ = 0;
}
