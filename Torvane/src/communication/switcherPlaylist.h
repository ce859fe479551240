#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/switcherStreamItem.h"

// A list of stream items that a switcher plays one after the other, in the
// play order its play type gives.
struct SwitcherPlaylist {
  enum PlayType : uint32_t {
    PlayInOrder = 0,  // any text other than the four names: once in order, then stay on the last
    PlayAllLoop = 1,
    PlayAllShuffled = 2,
    PlayAllLoopShuffled = 3,
    PlayOneRandom = 4,
  };

  std::string name;
  std::vector<SwitcherStreamItem> items;  // in request order
  uint32_t playType = PlayInOrder;
  std::vector<int32_t> playOrder;  // item indices, in the order they play

  // "PLAY_ALL_LOOP" 1, "PLAY_ALL_SHUFFLED" 2, "PLAY_ALL_LOOP_SHUFFLED" 3,
  // "PLAY_ONE_RANDOM" 4, anything else 0 (compared exactly).
  static uint32_t playTypeFromText(const std::string& text);
  // Fresh each time: type 4 one random index, types 2 and 3 a shuffle, others
  // 0..n-1. Empty for a playlist without items.
  void buildPlayOrder();
  bool loops() const { return playType == PlayAllLoop || playType == PlayAllLoopShuffled; }
};

// The transition clip played between a recording and a following live
// stream: "_tr" before the extension of the recording's path
// (/rec/intro.mp4 -> /rec/intro_tr.mp4; "clip" -> "clip_tr").
std::string transitionClipPath(const std::string& recordingPath);

// A switcher's playlists: the current playlist and where it stands, the queue
// of playlists waiting, and the rules that choose the next item when one ends,
// times out or is refused. The switcher owns one and supplies the hooks; the
// switch itself, the transition clip and the automation slots stay with it.
// Loop thread only.
class SwitcherPlaylistPlayer {
 public:
  using Playlist = std::shared_ptr<SwitcherPlaylist>;
  using Request = std::function<bool(const SwitcherStreamItem& item, const Playlist& playlist, int32_t index)>;

  struct Hooks {
    Request playItem;       // the switch request of a playlist item; true when accepted
    Request switchStreams;  // the switch request of an automation request
    std::function<void(const std::string& type, const std::string& data)> notify;
    std::function<uint64_t()> clock;      // microseconds since 1970
    std::function<void()> ensureWatchdog;  // starts the switcher's watchdog unless it runs
  };

  // What the switcher's current item left for automation requests.
  struct AutomationSlots {
    bool video = false;
    std::string videoName;
    bool audio = false;
    std::string audioName;
  };

  SwitcherPlaylistPlayer(std::string switcherName, Hooks hooks);

  // The queue: switch empties it and starts the playlist at once; push
  // appends; clear empties; playNextPlaylist starts the front one.
  void playlistSwitch(const Playlist& playlist);
  void playlistQueuePush(const Playlist& playlist);
  void playlistQueueClear();
  std::deque<Playlist> playlistQueue() const { return queue_; }
  void playNextPlaylist();
  // "PlaylistQueueChange" with the queue as it is (the switcher sends one when made).
  void notifyQueueChange();

  // A packet of the active video's link: an end-of-stream marker or a video
  // RTP packet. True when the current item ended or timed out (and the next
  // was requested): the switcher then looks at the transition clip.
  bool checkStreamEnd(bool endOfStream);
  // ended: the current item ended or timed out; false after a refused switch.
  void playNext(bool ended);
  void startPlaylist(const Playlist& playlist);

  void automationSwitchStream(const std::string& automationName, const SwitcherStreamItem& item,
                              const AutomationSlots& slots);

  const Playlist& currentPlaylist() const { return current_; }
  // The item index at the play position; -1 without a current item.
  int32_t currentItemIndex() const;
  int32_t playPosition() const { return position_; }
  uint32_t startCount() const { return startCount_; }
  uint64_t itemStartTime() const { return itemStartTime_; }
  // The item's time counts from when its video became active.
  void setItemStartTime(uint64_t time) { itemStartTime_ = time; }

 private:
  uint64_t now() const;
  void notify(const std::string& type, const std::string& data) const;

  std::string switcherName_;
  Hooks hooks_;
  Playlist current_;
  int32_t position_ = 0;
  uint64_t itemStartTime_ = 0;  // microseconds since 1970
  uint32_t startCount_ = 1;     // starts of the current item in a row
  std::deque<Playlist> queue_;  // front = next
};
