#pragma once

#include <memory>
#include <string>

class Alias;
class CommunicatorBase;
class Connection;

// Payload carried by links, timers and other callbacks; receivers recognise
// it with a checked downcast. The weak forms let a timer fire harmlessly after
// its owner has gone: the callback locks the reference and does nothing when
// that fails.
class UserData {
 public:
  virtual ~UserData();
};

// Payload of an alias's time-out timer.
class UserDataAliasWeak : public UserData {
 public:
  explicit UserDataAliasWeak(std::weak_ptr<Alias> alias) : alias(std::move(alias)) {}
  std::weak_ptr<Alias> alias;
};

// Payload of timers owned by media nodes (keep-alive and start-up timers).
class UserDataCommunicatorWeak : public UserData {
 public:
  explicit UserDataCommunicatorWeak(std::weak_ptr<CommunicatorBase> communicator)
      : communicator(std::move(communicator)) {}
  std::weak_ptr<CommunicatorBase> communicator;
};

// Payload of timers owned by stream connections.
class UserDataConnectionWeak : public UserData {
 public:
  explicit UserDataConnectionWeak(std::weak_ptr<Connection> connection)
      : connection(std::move(connection)) {}
  std::weak_ptr<Connection> connection;
};

// Names the inputs of a switcher on their links.
class UserDataString : public UserData {
 public:
  explicit UserDataString(std::string value) : value(std::move(value)) {}
  std::string value;
};

// Payload of the timer that sends the "RecordingStop" notification.
class RecordingStopNotification : public UserData {
 public:
  RecordingStopNotification(std::string streamName, std::string recordingName)
      : streamName(std::move(streamName)), recordingName(std::move(recordingName)) {}
  std::string streamName;
  std::string recordingName;
};
