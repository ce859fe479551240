#pragma once

#include <memory>

#include "communication/eventMetadata.h"

class CommunicatorBase;

// Payload of EventCode::NewClient: the output connection that hands itself to
// the stream connection it joined.
class EventMetadataCommunicator : public EventMetadata {
 public:
  explicit EventMetadataCommunicator(std::shared_ptr<CommunicatorBase> communicator)
      : communicator(std::move(communicator)) {}
  ~EventMetadataCommunicator() override;

  std::shared_ptr<CommunicatorBase> communicator;
};
