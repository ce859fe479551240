#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "communication/connection.h"

class Alias;
class RecordingPublisher;

// One client's playback of a recording alias: owns the client's own
// RecordingPublisher, attaches the client's output to it, passes the
// output's drain signal on as a request for more, reports the access
// (RecordingAccessStart, RecordingAccessStop, RecordingSent) and leaves the
// recordings registry when the client or the playback ends. Owned by that
// registry; loop thread only.
class ConnectionRecordings : public Connection, public std::enable_shared_from_this<ConnectionRecordings> {
 public:
  ConnectionRecordings(std::string name, std::string aliasName, bool sendNotification);
  ~ConnectionRecordings() override;

  // Makes "rec_" + a new number with its publisher for the alias's list and
  // settings, starts it and registers the connection; the caller attaches
  // its output with events 4 and 5.
  static std::shared_ptr<ConnectionRecordings> open(const Alias& alias);

  void setPublisher(std::shared_ptr<RecordingPublisher> publisher) { publisher_ = std::move(publisher); }
  const std::shared_ptr<RecordingPublisher>& getPublisher() const { return publisher_; }

  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override;
  bool isReady() override { return ready_; }

 private:
  void clientStopped(const std::string& text);
  void onOutputStart(uint64_t outputId);
  std::string accessJson(const std::shared_ptr<CommunicatorBase>& output) const;
  static void notify(const std::string& type, const std::string& data);

  std::shared_ptr<RecordingPublisher> publisher_;
  std::string aliasName_;
  bool sendNotification_ = false;
  bool ready_ = false;
};
