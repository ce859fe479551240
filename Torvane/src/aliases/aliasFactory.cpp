/*
 * Keeps aliases in a map by name and removes them when taken, removed or expired. The typed add
 * methods fill in an alias and hand it to `addAlias`, which refuses duplicates and starts the
 * expiry timer. Each way out of the map goes through `drop`, so an alias that has left has neither
 * a timer nor a pointer back to the factory. The timer callback finds its factory through that
 * pointer.
 */
#include "aliases/aliasFactory.h"

#include <chrono>

#include "communication/userData.h"
#include "serverContext.h"
#include "utils/eventTimer.h"
#include "utils/serverLogger.h"

namespace {

// The fields every kind of alias has.
std::shared_ptr<Alias> newAlias(Alias::Type type, const std::string& name, uint32_t timeout,
                                bool persistent, const std::string& streamName) {
  auto alias = std::make_shared<Alias>(type);
  alias->name = name;
  alias->timeout = timeout;
  alias->persistent = persistent;
  alias->streamName = streamName;
  return alias;
}

}  // namespace

AliasFactory::AliasFactory() = default;

// A connection may still hold a taken persistent alias, whose timer would otherwise fire with a
// pointer to a destroyed factory; `clear` detaches them all first.
AliasFactory::~AliasFactory() { clear(); }

bool AliasFactory::addLiveAlias(const std::string& name, uint32_t timeout, bool persistent,
                                const std::string& streamName, bool closeStreamOnDisconnect,
                                bool buffer) {
  auto alias = newAlias(Alias::Live, name, timeout, persistent, streamName);
  alias->closeStreamOnDisconnect = closeStreamOnDisconnect;
  alias->buffer = buffer;
  return addAlias(alias);
}

bool AliasFactory::addLiveRtspAlias(const std::string& name, uint32_t timeout, bool persistent,
                                    const std::string& streamName, const std::string& rtspUrl,
                                    const std::string& protocol, const std::string& proxyAddress,
                                    uint32_t proxyPort, const std::string& channel,
                                    const std::string& userId) {
  auto alias = newAlias(Alias::LiveRtsp, name, timeout, persistent, streamName);
  alias->rtspUrl = rtspUrl;
  alias->protocol = protocol;
  alias->proxyAddress = proxyAddress;
  alias->proxyPort = proxyPort;
  alias->channel = channel;
  alias->userId = userId;
  // Fixed for this type rather than passed in: it makes `isOnDemand` true, so the stream closes
  // with its last output.
  alias->closeStreamOnDisconnect = true;
  alias->buffer = false;
  return addAlias(alias);
}

bool AliasFactory::addRecordingAlias(const std::string& name, uint32_t timeout, bool persistent,
                                     const std::string& streamName,
                                     const std::string& recordingName,
                                     const RecordingList& recordingList, bool realtime,
                                     double realtimeSpeed, double speed, uint32_t spf,
                                     bool sendNotification,
                                     const std::string& accessNotificationUserData) {
  auto alias = newAlias(Alias::Recording, name, timeout, persistent, streamName);
  alias->recordingName = recordingName;
  // The list is copied, so later changes to the caller's list don't reach the alias.
  alias->recordingList = recordingList;
  alias->realtime = realtime;
  alias->realtimeSpeed = realtimeSpeed;
  alias->speed = speed;
  alias->spf = spf;
  alias->sendNotification = sendNotification;
  alias->accessNotificationUserData = accessNotificationUserData;
  return addAlias(alias);
}

bool AliasFactory::addRecordingPushAlias(const std::string& name, uint32_t timeout,
                                         bool persistent, const std::string& streamName,
                                         const std::string& recordingName, int64_t startTime,
                                         const MipLevels& mipLevels, const std::string& userId) {
  auto alias = newAlias(Alias::RecordingPush, name, timeout, persistent, streamName);
  alias->recordingName = recordingName;
  alias->startTime = startTime;
  alias->mipLevels = mipLevels;
  alias->userId = userId;
  return addAlias(alias);
}

bool AliasFactory::addSwitcherAlias(const std::string& name, uint32_t timeout, bool persistent,
                                    const std::string& switcherName, bool buffer) {
  // The switcher's name travels in `streamName`; there is no separate field for it.
  auto alias = newAlias(Alias::Switcher, name, timeout, persistent, switcherName);
  alias->buffer = buffer;
  return addAlias(alias);
}

bool AliasFactory::addSwitcherAudioPushAlias(const std::string& name, uint32_t timeout,
                                             bool persistent, const std::string& switcherName) {
  // `AudioPushServerConnection::bindAlias` later looks up the switcher by this name, carried in
  // `streamName`.
  auto alias = newAlias(Alias::SwitcherAudioPush, name, timeout, persistent, switcherName);
  return addAlias(alias);
}

bool AliasFactory::addAlias(const std::shared_ptr<Alias>& alias) {
  // A null alias is refused like a duplicate name. This test comes before any change, so a refused
  // alias keeps its timer and factory as they were.
  if (!alias || aliases.count(alias->name) != 0) return false;
  // Start from a detached state, so an alias that gets no timer below also has no factory pointer.
  alias->timer.reset();
  alias->factory = nullptr;
  // With a timeout of 0 the alias stays until it is taken as non-persistent, removed or cleared.
  if (alias->timeout != 0) {
    if (getServerContext().eventBase) {
      // The alias owns this timer, so the payload refers back to it weakly; a shared pointer here
      // would let the two keep each other alive.
      alias->timer = std::make_unique<EventTimer>(
          &AliasFactory::onAliasTimeout, std::make_shared<UserDataAliasWeak>(alias),
          std::chrono::seconds(alias->timeout), false);
      alias->factory = this;
    } else {
      // Only before the loop exists (never in the running server).
      TV_LOG_WARN("Alias " + alias->name + " added without an event loop: it will not expire");
    }
  }
  // The name is known to be free from the check at the top, so this insertion succeeds.
  aliases.emplace(alias->name, alias);
  return true;
}

std::shared_ptr<Alias> AliasFactory::takeAlias(const std::string& name) {
  auto it = aliases.find(name);
  if (it == aliases.end()) return {};
  // Copy the pointer before `drop` erases the entry that `it` refers to.
  std::shared_ptr<Alias> alias = it->second;
  // With a timeout of 30, a non-persistent alias taken after 10 seconds frees its name at once,
  // while a persistent one can be taken again until second 30. Taking it does not extend that
  // time.
  if (!alias->persistent) drop(it);
  return alias;
}

bool AliasFactory::removeAlias(const std::string& name) {
  auto it = aliases.find(name);
  if (it == aliases.end()) return false;
  drop(it);
  return true;
}

void AliasFactory::clear() {
  // `drop` erases the current entry, so the loop must continue from the iterator it returns.
  for (auto it = aliases.begin(); it != aliases.end();) it = drop(it);
}

AliasFactory::AliasMap::iterator AliasFactory::drop(AliasMap::iterator it) {
  // Keep the alias alive while it is detached: the erase may release the last
  // reference, and its timer may be the one whose callback is running.
  std::shared_ptr<Alias> alias = it->second;
  // Erasing from a map invalidates only the erased iterator, so `next` stays valid for `clear`.
  auto next = aliases.erase(it);
  // Out of the factory its expiry means nothing; a pending timer would
  // otherwise outlive the factory or erase a newer alias of the same name.
  alias->timer.reset();
  alias->factory = nullptr;
  return next;
}

// Static because the timer has no factory instance to call; the payload leads to the alias, and
// the alias to its factory.
void AliasFactory::onAliasTimeout(const std::shared_ptr<UserData>& payload) {
  auto weak = std::dynamic_pointer_cast<UserDataAliasWeak>(payload);
  if (!weak) return;
  // The lock fails when the alias is already gone; otherwise it keeps the alias alive through the
  // log line and the removal.
  std::shared_ptr<Alias> alias = weak->alias.lock();
  if (!alias) return;
  AliasFactory* factory = alias->factory;
  if (!factory) return;
  TV_LOG_DEBUG("Alias timeout - " + alias->toString());
  // Erase only this alias's own entry: the name may belong to a newer alias.
  auto it = factory->aliases.find(alias->name);
  // Compare pointers, not just names: an equal name alone doesn't prove that the entry is this
  // alias.
  if (it != factory->aliases.end() && it->second == alias) factory->drop(it);
}
