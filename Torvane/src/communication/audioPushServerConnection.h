#pragma once

#include <rapidjson/document.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "communication/serverConnectionBase.h"
#include "rtp/audioProcessing.h"

class ConnectionSwitcher;
class DataMessage;
class EventTimer;

// The handler of the WebSocket sub-protocol "audio-push" (kind 9): a client
// names a switcher_audio_push alias ("ALIAS_NAME"), describes its audio
// ("AUDIO_FORMAT"), sets the master and push levels ("AUDIO_LEVEL") and then
// sends audio in binary messages, which go to the switcher behind the alias
// for mixing. Ten seconds without any client message close it.
//
// This build has no audio codec: the WebSocket server connection refuses the
// sub-protocol before a handler is made, so none is made in the program.
//
// Ownership: serverConnections until bound, then the switcher's listeners
// (the switcher keeps only RTSP and RTP handlers, so a bound handler goes at
// once). Holds the WebSocket connection that carries it. Loop thread only;
// made with std::make_shared.
class AudioPushServerConnection : public ServerConnectionBase {
 public:
  static constexpr int32_t kKind = 9;
  static constexpr int kInactivitySeconds = 10;
  // Silence after which the connection is closed: kInactivitySeconds unless
  // a test shortens it.
  static std::chrono::microseconds& inactivityTimeout();

  // peer: the client's IPv4 address in dotted-decimal form.
  explicit AudioPushServerConnection(std::string peer);
  ~AudioPushServerConnection() override;

  void holdReference(const std::shared_ptr<CommunicatorBase>& reference);
  // One client message: JSON in a text message, audio in a binary one.
  void onSinkData(const DataMessage& message, const std::shared_ptr<UserData>& userData) override;
  // ConnectionClosed closes; every other event goes on to the listeners.
  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override;

  // The non-empty "data" of an ALIAS_NAME message, else "" (with the warning).
  std::string parseAliasNameMessage(const std::string& type, const rapidjson::Value& object);
  bool bindAlias(const std::string& name);
  void onInactivityTimer();
  // Bound: ConnectionClosed with the text to the listeners. Unbound: the text
  // at debug level and the registry entry goes.
  void close(const std::string& text);

  // Observers (tests).
  bool isBound() const { return bound != 0; }
  const std::shared_ptr<AudioProcessing::AudioPushInfo>& getAudioFormat() const { return audioFormat; }
  float getMasterLevel() const { return masterLevel; }
  float getPushLevel() const { return pushLevel; }

  std::string prefix() const { return "AudioPushServerConnection(" + address; }

 private:
  void handleMessage(const DataMessage& message);
  void eraseFromServerConnections();

  std::vector<std::shared_ptr<CommunicatorBase>> heldReferences;
  uint8_t bound = 0;
  std::weak_ptr<ConnectionSwitcher> switcher;
  std::unique_ptr<EventTimer> inactivityTimer;
  std::shared_ptr<AudioProcessing::AudioPushInfo> audioFormat;  // none until a valid AUDIO_FORMAT
  float masterLevel = 1.0f;
  float pushLevel = 1.0f;
};
