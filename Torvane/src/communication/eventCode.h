#pragma once

#include <cstdint>

// Codes carried by EventListener::onEvent. Unscoped inside a struct so that
// `EventCode::Warning` reads naturally and converts to the uint32_t argument.
// Codes above 12 are not used; every listener ignores codes it does not handle.
struct EventCode {
  enum Code : uint32_t {
    Warning = 0,                 // recoverable problem, usually with a MetadataError
    Error = 1,                   // failure of the sender, usually with a MetadataError
    StreamReady = 2,             // the session description is known and media begins
    StreamEnded = 3,             // the source ended (also the HTTP API's stop order, kind 18)
    NewClient = 4,               // an output hands itself over (EventMetadataCommunicator)
    ClientPlay = 5,              // the adopted output wants media now
    ConnectionClosed = 6,        // a server-side connection is going away; text = reason
    OutputDrained = 7,           // the socket's output buffer was written out
    RecordingBlockStart = 8,     // MetadataRecordingBlock
    RecordingBlockCreated = 9,   // MetadataRecordingBlock
    RecordingBlockNewFrame = 10, // MetadataRecordingBlock
    RecordingSent = 11,          // MetadataRecordingSent
    RenewStream = 12,            // a new key frame is wanted
  };
};

// "Warning", "Error", ...; "Unknown" for codes above 12. For log lines and tests.
const char* eventCodeName(uint32_t code);
