#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "communication/communicatorBase.h"
#include "communication/connection.h"
#include "communication/switcherPlaylist.h"
#include "http/switcherStreamItem.h"
#include "rtp/audioProcessing.h"

class ConnectionLive;
class EventTimer;
class RecordingPublisher;
class RtspSessionInfo;

// One opened input of a switcher: a live stream of the stream registry, or a
// recording file that the switcher plays itself through its own publisher.
struct SwitcherStreamInfo {
  std::string name;      // the requested stream's name (stream name or path template)
  std::string linkName;  // the key its packets carry: the stream name, or path + "_" + rand()
  std::shared_ptr<RecordingPublisher> publisher;  // recordings only
  std::shared_ptr<RtspSessionInfo> session;       // the live stream's own record, or the publisher's
  uint8_t transitionClip = 0;
  uint8_t master = 0;  // opened as the master audio setting
  // Ids of the nodes the switcher listens to for this input (its source and,
  // for a live stream, the transport below it): a stop of a node that no slot
  // uses any more must not end the switcher.
  std::vector<uint64_t> nodeIds;

  bool isRecording() const { return publisher != nullptr; }
  // True for a recording; a live stream must be registered and ready.
  bool isReady() const;
  std::shared_ptr<ConnectionLive> liveConnection() const;
  // The node that delivers the packets: the publisher, or the live stream's source node.
  std::shared_ptr<CommunicatorBase> source() const;
};

// The wall-clock time that the output's sender reports give its RTP
// timestamps, one mapping per medium. Both media of the output keep one time
// line: an input's packets are placed on it by the input's own sender
// reports where it sends them, so its sound stays with its picture across
// switches, and players line them up by these mappings. The mapping runs on
// with the timestamps across inputs; each periodic report pulls it toward its
// target (the input's report time of the packet, or the handling time when
// the input sends none) by at most kSlewMicros, less than an audio or video
// frame lasts, so players' decode times keep rising while it follows the
// input's clock drift. It is set anew only when the target is a second or
// more away (the input's timestamps or clock jumped).
class SenderReportClock {
 public:
  static constexpr int64_t kSlewMicros = 5000;
  static constexpr int64_t kResyncMicros = 1000000;

  // Report time, microseconds since 1970, of a packet with this RTP
  // timestamp: within a time line, pulled toward `target`...
  int64_t follow(uint32_t rtpTimestamp, uint32_t clockRate, int64_t target);
  // ...or set to `time` (the first packet of the output).
  int64_t set(uint32_t rtpTimestamp, int64_t time);
  // Where the mapping puts a timestamp, or the timestamp at a time; none
  // before the first report.
  std::optional<int64_t> timeOf(uint32_t rtpTimestamp, uint32_t clockRate) const;
  std::optional<uint32_t> timestampAt(int64_t time, uint32_t clockRate) const;

 private:
  bool known = false;
  // Reports come every few seconds: the steps from the last one never wrap.
  uint32_t timestamp = 0;  // RTP timestamp of the last report
  int64_t wallTime = 0;    // its time, microseconds since 1970
};

// What the switcher keeps per output medium (0 video, 1 audio).
struct SwitcherTrackState {
  std::shared_ptr<InterleavedMessageContainer> lastSenderReport;
  int64_t lastDataTime = 0;  // microseconds since 1970 of the last packet passed
  uint8_t switchReady = 1;   // video: the last packet passed ended a frame

  // Continuity of the output across inputs: every input's packets get one
  // sequence, SSRC and timestamp line of their own.
  uint16_t sequence = 0;       // next RTP sequence number; starts at rand() % 5000
  uint32_t ssrc = 0;           // fixed at the first packet
  bool started = false;
  std::string link;            // the input whose timestamps `offset` maps
  uint32_t offset = 0;         // output RTP timestamp - input RTP timestamp (mod 2^32)
  uint32_t lastTimestamp = 0;  // last output RTP timestamp
  uint32_t latestTimestamp = 0;  // the latest of them (pictures leave in decode order)
  uint32_t frameTicks = 0;     // least step forward between two timestamps of the input playing: a frame
  bool frameTicksOfInput = false;  // frameTicks comes from the input playing
  int64_t lastWallTime = 0;    // microseconds since 1970 when it went out
  int64_t lastReportTime = 0;  // when the last sender report was made
  SenderReportClock reportClock;
  // The input's report time minus the output's of its packets, microseconds:
  // one value for both media of an input. None for an input without reports.
  std::optional<int64_t> lead;
  // Sound placed by its input's reports may begin before the old sound ends:
  // its packets are dropped until they come after it.
  bool trimming = false;
  uint32_t trimStep = 0;  // ticks: the old sound's last packet's duration
};

// A stream switcher: publishes one output stream under its own name, fed from
// a changing set of inputs (live streams or recordings). Video and audio are
// switched separately: video at the new input's first key frame, audio at its
// new input's first packet once no video switch is pending (a request for
// both changes the sound with the picture); a secondary audio may run beside
// the main audio. Outputs
// attach to it as to any stream connection. It removes itself when one of its
// live inputs stops or when no video or audio came for 5 seconds.
//
// Owned by the switcher registry; inputs, outputs and timers refer to it
// weakly. Must be made with std::make_shared. Loop thread only.
class ConnectionSwitcher : public Connection, public CommunicatorBase {
 public:
  // Inputs that sent nothing for longer than this (whole seconds) end the
  // switcher at the watchdog's next look.
  static constexpr int kWatchdogSeconds = 5;
  // How far (microseconds) the latest picture may lie ahead of the handling
  // time of a new input's first one and still be followed a whole frame
  // later: room for a burst of the old input's pictures. Beyond it the new
  // picture goes no further than this and a frame after the handling time, so
  // switches cannot move the output's time line ever further ahead.
  static constexpr int64_t kMaxAheadMicros = 250000;
  // How often the watchdog looks (kWatchdogSeconds); tests that must not race
  // its first look on a loaded host lengthen it.
  static std::chrono::seconds& watchdogInterval();

  ConnectionSwitcher(std::string name, SwitcherStream defaultAudio);
  ~ConnectionSwitcher() override;

  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override;
  bool isReady() override;
  std::shared_ptr<RtspSessionInfo> getSessionInfo() override;
  // Every packet of every attached input; the link name is in a UserDataString.
  void onMessage(const InterleavedMessageContainer& message, const std::shared_ptr<UserData>& userData) override;
  // A new sink gets the last sender reports (video, then audio) at once.
  void addSink(const std::shared_ptr<CommunicatorBase>& sink, std::shared_ptr<UserData> userData = {},
               bool dataEnabled = true, bool messagesEnabled = true) override;

  // Inputs.
  std::shared_ptr<SwitcherStreamInfo> openStream(const SwitcherStream& stream, uint8_t transitionClip,
                                                 uint8_t master);
  void setPendingVideo(std::shared_ptr<SwitcherStreamInfo> info);
  void setPendingAudio(std::shared_ptr<SwitcherStreamInfo> info);
  void setPendingSecondaryAudio(std::shared_ptr<SwitcherStreamInfo> info);
  void activateVideo(std::shared_ptr<SwitcherStreamInfo> info);
  void activateAudio(std::shared_ptr<SwitcherStreamInfo> info);
  void activateSecondaryAudio(std::shared_ptr<SwitcherStreamInfo> info);

  // Switch requests.
  bool playItem(const SwitcherStreamItem& item, const std::shared_ptr<SwitcherPlaylist>& playlist, int32_t index);
  bool switchStreams(const SwitcherStreamItem& item, const std::shared_ptr<SwitcherPlaylist>& playlist,
                     int32_t index);
  void setMasterAudio(std::shared_ptr<SwitcherStream> stream);
  // Playlists and automation requests (the rules live in SwitcherPlaylistPlayer).
  void playlistSwitch(const std::shared_ptr<SwitcherPlaylist>& playlist) { playlists_.playlistSwitch(playlist); }
  void playlistQueuePush(const std::shared_ptr<SwitcherPlaylist>& playlist) {
    playlists_.playlistQueuePush(playlist);
  }
  void playlistQueueClear() { playlists_.playlistQueueClear(); }
  std::deque<std::shared_ptr<SwitcherPlaylist>> playlistQueue() const { return playlists_.playlistQueue(); }
  void playNextPlaylist() { playlists_.playNextPlaylist(); }
  void automationSwitchStream(const std::string& automationName, const SwitcherStreamItem& item);
  const SwitcherPlaylistPlayer& playlists() const { return playlists_; }
  void setSecondaryAudio(std::shared_ptr<SwitcherStream> stream, float secondaryLevel, float masterLevel);
  // A JSON object describing the session's video (mask 1) and/or audio (mask 2).
  static std::string sessionDescriptionJson(const std::shared_ptr<RtspSessionInfo>& session, int mask);
  // Rebuilds the output's SDP from a video source and an audio source session
  // (each may be the output session itself); rewrites the sources' controls.
  static void outputSdp(const std::shared_ptr<RtspSessionInfo>& output,
                        const std::shared_ptr<RtspSessionInfo>& videoSource,
                        const std::shared_ptr<RtspSessionInfo>& audioSource);

  // Removal: from a zero-delay timer, never inside the calling handler.
  void closeSwitcher();
  void initAudioProcessing();
  // Audio push (the handler is refused in this build before it gets here).
  void setAudioPushFormat(const AudioProcessing::AudioPushInfo& format);
  void pushAudio(const DataMessage& data, float masterLevel, float pushLevel);
  // Starts the no-data watchdog once; the playlist handling calls it when it
  // first plays.
  void startWatchdog();
  static void onWatchdogTimer(const std::shared_ptr<UserData>& userData);

  // Read access for the routes, the playlist handling and tests.
  const SwitcherStream& getDefaultAudio() const { return defaultAudio_; }
  const std::shared_ptr<SwitcherStreamInfo>& getActiveVideo() const { return activeVideo_; }
  const std::shared_ptr<SwitcherStreamInfo>& getActiveAudio() const { return activeAudio_; }
  const std::shared_ptr<SwitcherStreamInfo>& getActiveSecondaryAudio() const { return activeSecondary_; }
  const std::shared_ptr<SwitcherStreamInfo>& getPendingVideo() const { return pendingVideo_; }
  const std::shared_ptr<SwitcherStreamInfo>& getPendingAudio() const { return pendingAudio_; }
  const std::shared_ptr<SwitcherStreamInfo>& getPendingSecondaryAudio() const { return pendingSecondary_; }
  uint32_t getSwitchPending() const { return switchPending_; }
  int64_t getOutputStartTime() const { return outputStartTime_; }
  const SwitcherTrackState& getTrackState(int track) const { return tracks_[track & 1]; }
  bool closePending() const { return closeTimer_ != nullptr; }

 protected:
  // Ends a playlist item when its time is up or its input ended; the playlist
  // handling fills it in (it acts only while a playlist is current).
  void checkStreamEnd(const InterleavedMessageContainer& container, const std::string& linkName);
  // Right after an item ended: a recording followed by a live stream shows
  // the recording's "_tr" clip until the live stream's first key frame.
  void playTransitionClip();

  void attachStream(const std::shared_ptr<SwitcherStreamInfo>& info);
  void detachStream(const std::shared_ptr<SwitcherStreamInfo>& info);
  void replaceStream(std::shared_ptr<SwitcherStreamInfo>& slot, const std::shared_ptr<SwitcherStreamInfo>& info);
  bool usesLink(const std::string& linkName) const;
  void noteInputReport(const InterleavedMessage& message, const std::string& linkName);
  void ensureOutputTrack(const std::shared_ptr<SwitcherStreamInfo>& info, int channel);
  void passVideo(const InterleavedMessageContainer& container, const std::string& linkName);
  void passAudio(const InterleavedMessageContainer& container, const std::string& linkName);
  void restartAudioClip(const std::shared_ptr<SwitcherStreamInfo>& ended, bool secondary);
  // The output operation: one continuous stream out of the successive inputs.
  void sendToOutputs(const InterleavedMessageContainer& container, const std::string& linkName);
  // Sets the medium's offset, lead and report mapping for the first packet
  // of another input; `source`: the input's report time of that packet.
  void placeNewInput(SwitcherTrackState& track, int index, uint32_t inputTimestamp, uint32_t clockRate,
                     const std::string& linkName, const std::optional<int64_t>& source, int64_t now);
  void notifyStreamChanged();
  void onOutputStart(uint64_t outputId);
  void onOutputStop(const CommunicatorId& source);
  bool isInputNode(uint64_t nodeId) const;
  static void onCloseTimer(const std::shared_ptr<UserData>& userData);

  // Requests.
  struct Prepared {
    std::shared_ptr<SwitcherStreamInfo> info;  // the new input; empty when none is needed
    bool failed = false;
    std::string error;  // the error text's JSON members
  };
  Prepared prepareVideo(const SwitcherStream& stream);
  Prepared prepareAudio(const SwitcherStream& stream, bool master, bool secondary,
                        const std::shared_ptr<SwitcherStreamInfo>& newVideo);
  static Prepared refused(const char* medium, const std::string& why, std::string error);
  Prepared refuseIncompatible(const char* medium, const SwitcherStream& stream,
                              const std::shared_ptr<SwitcherStreamInfo>& info, int channel);
  bool isSameVideo(const SwitcherStream& stream) const;
  bool isSameAudio(const SwitcherStream& stream, bool master, bool secondary) const;
  bool isVideoCompatible(const std::shared_ptr<SwitcherStreamInfo>& info);
  bool isAudioCompatible(const std::shared_ptr<SwitcherStreamInfo>& info);
  int32_t currentItemIndex() const;
  static void notify(const std::string& type, const std::string& data);
  SwitcherPlaylistPlayer::Hooks playlistHooks();
  std::string streamMember(const SwitcherStream& stream) const;
  static std::string playlistMembers(const std::shared_ptr<SwitcherPlaylist>& playlist, int32_t index);

  SwitcherStream defaultAudio_;
  std::shared_ptr<SwitcherStream> masterAudio_;
  std::shared_ptr<SwitcherStream> secondaryAudio_;
  float secondaryAudioLevel_ = 1.0f;
  float masterAudioLevel_ = 1.0f;
  SwitcherStream playlistAudio_;
  bool videoAutomation_ = false;
  std::string videoAutomationName_;
  bool audioAutomation_ = false;
  std::string audioAutomationName_;
  // Current playlist, play position, item start time and start count, and
  // the queue of playlists waiting.
  SwitcherPlaylistPlayer playlists_;
  uint32_t switchPending_ = 0;  // bit 0 video, bit 1 audio, bit 2 secondary audio
  std::shared_ptr<SwitcherStreamInfo> activeVideo_;
  std::shared_ptr<SwitcherStreamInfo> activeAudio_;
  std::shared_ptr<SwitcherStreamInfo> activeSecondary_;
  std::shared_ptr<SwitcherStreamInfo> pendingVideo_;
  std::shared_ptr<SwitcherStreamInfo> pendingAudio_;
  std::shared_ptr<SwitcherStreamInfo> pendingSecondary_;
  std::shared_ptr<AudioProcessing> audioProcessing_;
  int64_t outputStartTime_ = 0;  // microseconds since 1970; 0 until the first key frame passed
  SwitcherTrackState tracks_[2];
  // Sender reports of the inputs in use, by link name.
  std::map<std::string, SenderReports> inputReports_;
  // Video of the pending input held until the active input's frame ends.
  std::list<std::pair<std::string, std::shared_ptr<InterleavedMessageContainer>>> holdBuffer_;
  std::unique_ptr<EventTimer> watchdogTimer_;
  std::unique_ptr<EventTimer> closeTimer_;
};
