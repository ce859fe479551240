#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "communication/communicatorId.h"
#include "communication/eventCode.h"
#include "communication/eventMetadata.h"

// Receiver of (source id, event code, text, payload) notifications.
class EventListener {
 public:
  virtual ~EventListener();

  // source: the sender's id and kind. event: an EventCode value. text: a
  // human-readable message, possibly empty. data: may be empty.
  virtual void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
                       const std::shared_ptr<EventMetadata>& data) = 0;
};
