#pragma once

// Base of event payloads. Receivers recognise a payload with a checked downcast
// (dynamic_cast / std::dynamic_pointer_cast) and ignore payloads of other types.
class EventMetadata {
 public:
  virtual ~EventMetadata();
};
