/*
 * Turns an event code into its text through a table whose entries must stay in the numeric order
 * of EventCode.
 */
#include "communication/eventCode.h"

const char* eventCodeName(uint32_t code) {
  static const char* const kNames[] = {
      "Warning",    "Error",          "StreamReady",         "StreamEnded",
      "NewClient",  "ClientPlay",     "ConnectionClosed",    "OutputDrained",
      "RecordingBlockStart", "RecordingBlockCreated", "RecordingBlockNewFrame",
      "RecordingSent", "RenewStream"};
  return code < sizeof(kNames) / sizeof(kNames[0]) ? kNames[code] : "Unknown";
}
