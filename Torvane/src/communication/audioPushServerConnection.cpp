/*
 * Handles one client's audio-push messages, from naming an alias to delivering audio to a
 * switcher. Each message restarts the inactivity timer and goes to `handleMessage`, which accepts
 * only ALIAS_NAME until `bindAlias` succeeds. After that, text messages set the format and levels,
 * and binary messages carry audio, which needs a valid format first. Binding also changes who owns
 * the object and how it closes: before it, `close` drops the registry entry; afterwards it tells
 * the listeners. Methods that may release the last owner hold a reference to themselves.
 */
#include "communication/audioPushServerConnection.h"

#include <chrono>
#include <utility>

#include "aliases/alias.h"
#include "aliases/aliasFactory.h"
#include "communication/connectionSwitcher.h"
#include "communication/dataMessage.h"
#include "communication/eventCode.h"
#include "communication/eventMetadataCommunicator.h"
#include "serverContext.h"
#include "tcp/serverConnections.h"
#include "utils/boundedJson.h"
#include "utils/eventTimer.h"
#include "utils/serverLogger.h"
#include "utils/textUtils.h"

namespace {

// Client text in log lines is cut to this many bytes.
constexpr uint64_t kLogPreviewBytes = 256;

std::string memberText(const rapidjson::Value& object, const char* name) {
  auto it = object.FindMember(name);
  if (it == object.MemberEnd() || !it->value.IsString()) return {};
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

}  // namespace

// One value shared by all connections, returned by reference so it can be changed. A change
// applies to timers created afterwards, that is, from a connection's next message.
std::chrono::microseconds& AudioPushServerConnection::inactivityTimeout() {
  static std::chrono::microseconds timeout = std::chrono::seconds(kInactivitySeconds);
  return timeout;
}

AudioPushServerConnection::AudioPushServerConnection(std::string peer)
    : ServerConnectionBase(kKind, std::move(peer)) {}

// The timer goes before the held references, so no time-out is pending while the carrying
// connection is released.
AudioPushServerConnection::~AudioPushServerConnection() {
  audioFormat.reset();
  inactivityTimer.reset();
  switcher.reset();
  heldReferences.clear();
}

void AudioPushServerConnection::holdReference(const std::shared_ptr<CommunicatorBase>& reference) {
  heldReferences.push_back(reference);
}

// May release the last reference to this object, so callers keep their own `self` until they
// return.
void AudioPushServerConnection::eraseFromServerConnections() {
  auto it = serverConnections.find(getId().id);
  if (it != serverConnections.end() && it->second.get() == this) serverConnections.erase(it);
}

// With the default of 10 seconds, messages at second 0 and second 7 move the deadline from 10 to
// 17.
void AudioPushServerConnection::onSinkData(const DataMessage& message, const std::shared_ptr<UserData>&) {
  // Handling the message can close or unregister this connection; `self` keeps it alive until the
  // method returns.
  auto self = sharedSelf<AudioPushServerConnection>();
  // Every message, valid or not, restarts the time-out.
  inactivityTimer = std::make_unique<EventTimer>(
      [](const std::shared_ptr<UserData>& data) {
        auto weak = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(data);
        auto connection =
            weak ? std::dynamic_pointer_cast<AudioPushServerConnection>(weak->communicator.lock()) : nullptr;
        // The timer holds only a weak reference, so it neither prolongs the connection's life nor
        // calls one that is gone.
        if (connection) connection->onInactivityTimer();
      },
      std::make_shared<UserDataCommunicatorWeak>(weakSelf()), inactivityTimeout(), false);
  handleMessage(message);
}

void AudioPushServerConnection::handleMessage(const DataMessage& message) {
  // Before binding, a binary message isn't treated as audio: it goes through the JSON parser below
  // like text.
  if (bound && message.attributes.binary) {
    if (!audioFormat) {
      TV_LOG_WARN(prefix() + ") - valid AUDIO_FORMAT message is required before first audio data");
      close(prefix() + ") - close connection");
      return;
    }
    // If the switcher has gone, the audio is dropped without closing. The levels are those in
    // force now, so an AUDIO_LEVEL affects only the audio that follows it.
    if (auto target = switcher.lock()) target->pushAudio(message, masterLevel, pushLevel);
    return;
  }
  rapidjson::Document document;
  // Valid JSON that isn't an object, such as [1,2], also closes the connection; the member lookups
  // below depend on this check.
  if (!BoundedJson::parse(document, message.payload) || !document.IsObject()) {
    TV_LOG_WARN(prefix() + ") - bad request: invalid JSON: " + printablePreview(message.payload, kLogPreviewBytes));
    close(prefix() + ") - close connection");
    return;
  }
  const std::string type = memberText(document, "type");
  // Another type sent too early is only logged and the client may try again, but an ALIAS_NAME
  // that fails to bind closes the connection.
  if (!bound) {
    if (type != "ALIAS_NAME") {
      TV_LOG_WARN(prefix() + ") - bad request: unknown message type: " + printablePreview(type, kLogPreviewBytes));
      return;
    }
    const std::string name = parseAliasNameMessage(type, document);
    if (name.empty() || !bindAlias(name)) close(prefix() + ") - close connection");
    return;
  }
  if (type == "AUDIO_FORMAT") {
    audioFormat.reset();  // a failed message leaves no format behind
    // Read-only iterators: C++20 finds the comparison of rapidjson's mutable
    // member iterators ambiguous.
    const rapidjson::Value& fields = document;
    auto container = fields.FindMember("audio_container");
    auto codec = fields.FindMember("audio_codec");
    auto channels = fields.FindMember("channel_count");
    auto rate = fields.FindMember("sample_rate");
    const auto end = fields.MemberEnd();
    // A bad format message leaves the connection open, but with no format set the next binary
    // message closes it.
    if (container == end || !container->value.IsString() || codec == end || !codec->value.IsString() ||
        channels == end || !channels->value.IsInt() || rate == end || !rate->value.IsInt()) {
      TV_LOG_WARN(prefix() + ") - bad request: missing or invalid attribute for AUDIO_FORMAT message");
      return;
    }
    auto format = std::make_shared<AudioProcessing::AudioPushInfo>();
    // The match is exact: other text, "webm" included, gives 0 and is not refused. The codec works
    // the same way.
    format->container = memberText(document, "audio_container") == "WEBM" ? 1 : 0;
    format->codec = memberText(document, "audio_codec") == "OPUS" ? 1 : 0;
    format->channelCount = channels->value.GetInt();
    format->sampleRate = rate->value.GetInt();
    auto bits = fields.FindMember("bits_per_channel");
    // Optional, unlike the four fields above: absent or not an integer means 32.
    format->bitsPerChannel = bits != end && bits->value.IsInt() ? bits->value.GetInt() : 32;
    audioFormat = format;
    if (auto target = switcher.lock()) target->setAudioPushFormat(*format);
    return;
  }
  if (type == "AUDIO_LEVEL") {
    const rapidjson::Value& fields = document;  // read-only iterators, as above
    auto master = fields.FindMember("master_audio");
    auto push = fields.FindMember("push_audio");
    // Both levels are required, so an incomplete message changes neither. Whole numbers are
    // accepted: 1 becomes 1.0.
    if (master == fields.MemberEnd() || !master->value.IsNumber() || push == fields.MemberEnd() ||
        !push->value.IsNumber()) {
      TV_LOG_WARN(prefix() + ") - bad request: missing or invalid attribute for AUDIO_LEVEL message");
      return;
    }
    masterLevel = static_cast<float>(master->value.GetDouble());
    pushLevel = static_cast<float>(push->value.GetDouble());
    return;
  }
  // A second ALIAS_NAME ends up here too, as a bound connection cannot be bound again.
  TV_LOG_WARN(prefix() + ") - bad request: unknown message type: " + printablePreview(type, kLogPreviewBytes));
}

std::string AudioPushServerConnection::parseAliasNameMessage(const std::string& type, const rapidjson::Value& object) {
  if (type == "ALIAS_NAME") {
    const std::string name = memberText(object, "data");
    if (!name.empty()) return name;
  }
  TV_LOG_WARN(prefix() + ") - bad request: missing, invalid type or empty ALIAS_NAME");
  return {};
}

// The alias is taken before its type and switcher are checked, so a non-persistent one is used up
// even when binding then fails.
bool AudioPushServerConnection::bindAlias(const std::string& name) {
  auto self = sharedSelf<AudioPushServerConnection>();
  auto& factory = getServerContext().aliasFactory;
  std::shared_ptr<Alias> taken = factory ? factory->takeAlias(name) : nullptr;
  setAlias(taken);
  if (!taken) {
    TV_LOG_WARN(prefix() + ") - bad request: alias not found, alias: " + printablePreview(name, kLogPreviewBytes));
    return false;
  }
  if (taken->type != Alias::SwitcherAudioPush) {
    TV_LOG_WARN(prefix() + ") - unsupported connection type");
    return false;
  }
  auto& switchers = getServerContext().switcherConnections;
  auto it = switchers.find(taken->streamName);
  std::shared_ptr<ConnectionSwitcher> found = it == switchers.end() ? nullptr : it->second;
  if (!found) {
    TV_LOG_WARN(prefix() + ") - bad request: stream not found");
    return false;
  }
  // Set before the listeners are told, because they run inside `notifyListeners` and a `close`
  // from there must already take the bound path.
  bound = 1;
  switcher = found;
  // The switcher must be a listener before the next line, or it would miss NewClient.
  addListener(found);
  notifyListeners(EventCode::NewClient, "", std::make_shared<EventMetadataCommunicator>(self));
  // Last, so the registry still owns this connection while the switcher handles NewClient and can
  // take its own reference.
  eraseFromServerConnections();
  return true;
}

void AudioPushServerConnection::onInactivityTimer() {
  TV_LOG_WARN(prefix() + ") - connection timeout");
  close(prefix() + ") - close connection");
}

// A listener, or the registry erase, may release the last outside reference, hence `self`.
void AudioPushServerConnection::close(const std::string& text) {
  auto self = sharedSelf<AudioPushServerConnection>();
  if (bound) {
    notifyListeners(EventCode::ConnectionClosed, text);
    return;
  }
  TV_LOG_DEBUG(text);
  eraseFromServerConnections();
}

// Forwarded events carry this connection's id, not the source's, because `notifyListeners` puts in
// its own.
void AudioPushServerConnection::onEvent(const CommunicatorId&, uint32_t event, const std::string& text,
                                        const std::shared_ptr<EventMetadata>& data) {
  if (event == EventCode::ConnectionClosed) {
    close(text);
    return;
  }
  notifyListeners(event, text, data);
}
