#include "utils/heapTrim.h"

#include <malloc.h>

#include <chrono>

#include "utils/eventTimer.h"

HeapTrim::HeapTrim(std::function<size_t()> takeClosed) : takeClosed_(std::move(takeClosed)) {
  timer_ = std::make_unique<EventTimer>(
      [this](const std::shared_ptr<UserData>&) {
        if (takeClosed_() > 0) malloc_trim(0);
      },
      nullptr, std::chrono::seconds(kTrimSeconds), true);
}

HeapTrim::~HeapTrim() = default;
