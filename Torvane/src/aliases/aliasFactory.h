#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "aliases/alias.h"

class UserData;

// The process's aliases by name (one factory, held by the ServerContext).
// Each alias gets a time-out after which it leaves the factory; a
// non-persistent alias can be taken once, a persistent one until it expires.
// Loop thread only. Nothing throws; refusals are plain results.
class AliasFactory {
 public:
  using AliasMap = std::map<std::string, std::shared_ptr<Alias>>;  // byte order of names

  AliasFactory();
  ~AliasFactory();
  AliasFactory(const AliasFactory&) = delete;
  AliasFactory& operator=(const AliasFactory&) = delete;

  // Each builds an alias of its type and returns addAlias's result.
  bool addLiveAlias(const std::string& name, uint32_t timeout, bool persistent,
                    const std::string& streamName, bool closeStreamOnDisconnect, bool buffer);
  // closeStreamOnDisconnect true, buffer false.
  bool addLiveRtspAlias(const std::string& name, uint32_t timeout, bool persistent,
                        const std::string& streamName, const std::string& rtspUrl,
                        const std::string& protocol, const std::string& proxyAddress,
                        uint32_t proxyPort, const std::string& channel, const std::string& userId);
  bool addRecordingAlias(const std::string& name, uint32_t timeout, bool persistent,
                         const std::string& streamName, const std::string& recordingName,
                         const RecordingList& recordingList, bool realtime, double realtimeSpeed,
                         double speed, uint32_t spf, bool sendNotification,
                         const std::string& accessNotificationUserData);
  bool addRecordingPushAlias(const std::string& name, uint32_t timeout, bool persistent,
                             const std::string& streamName, const std::string& recordingName,
                             int64_t startTime, const MipLevels& mipLevels,
                             const std::string& userId);
  bool addSwitcherAlias(const std::string& name, uint32_t timeout, bool persistent,
                        const std::string& switcherName, bool buffer);
  bool addSwitcherAudioPushAlias(const std::string& name, uint32_t timeout, bool persistent,
                                 const std::string& switcherName);

  // False when the name is taken (the alias is dropped, the existing entry and
  // its expiry stay). Else stores it, with a one-shot expiry timer when its
  // timeout is not 0.
  bool addAlias(const std::shared_ptr<Alias>& alias);
  // The alias, or empty. A non-persistent alias leaves the factory here (its
  // timer is cancelled); a persistent one stays and keeps its timer.
  std::shared_ptr<Alias> takeAlias(const std::string& name);
  // Whether an entry was erased. A held alias survives, its timer cancelled.
  bool removeAlias(const std::string& name);
  const AliasMap& getAliases() const { return aliases; }
  void clear();

  // The expiry timer's callback; payload: UserDataAliasWeak.
  static void onAliasTimeout(const std::shared_ptr<UserData>& payload);

 private:
  // Erases the entry and detaches the alias from this factory (timer cancelled).
  AliasMap::iterator drop(AliasMap::iterator it);

  AliasMap aliases;
};
