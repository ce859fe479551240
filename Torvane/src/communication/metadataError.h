#pragma once

#include <cstdint>

#include "communication/eventMetadata.h"

class RuntimeError;

// Error payload of Warning, Error and sometimes StreamEnded events.
// `error` points at a RuntimeError that the sender built on its own stack just
// before the call: read it only inside onEvent, never keep the pointer or the
// payload for later.
class MetadataError : public EventMetadata {
 public:
  MetadataError(const RuntimeError* error, int32_t status) : error(error), status(status) {}

  const RuntimeError* error;  // non-owning, valid during the event call only
  int32_t status;             // 500 for internal failures, else the peer's reply status
};
