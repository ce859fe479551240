/*
 * Decides what a switcher plays next and requests it through hooks, without handling streams
 * itself. A playlist comes in through the queue, gets a fresh play order and becomes current once
 * its first item is accepted. After that checkStreamEnd notices an end or a timeout, and playNext
 * repeats the item, steps on, wraps around or takes the next queued playlist. These steps share
 * the play position, start count and item start time.
 */
#include "communication/switcherPlaylist.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <utility>

#include "utils/serverLogger.h"
#include "utils/stringUtils.h"
#include "utils/textUtils.h"

namespace {

// Seeded anew for each order, so no generator state is kept between playlists.
std::mt19937 freshGenerator() {
  std::random_device device("default");
  return std::mt19937(device());
}

}  // namespace

uint32_t SwitcherPlaylist::playTypeFromText(const std::string& text) {
  if (text == "PLAY_ALL_LOOP") return PlayAllLoop;
  if (text == "PLAY_ALL_SHUFFLED") return PlayAllShuffled;
  if (text == "PLAY_ALL_LOOP_SHUFFLED") return PlayAllLoopShuffled;
  if (text == "PLAY_ONE_RANDOM") return PlayOneRandom;
  return PlayInOrder;
}

void SwitcherPlaylist::buildPlayOrder() {
  playOrder.clear();
  if (items.empty()) return;
  const int32_t count = static_cast<int32_t>(items.size());
  if (playType == PlayOneRandom) {
    std::mt19937 generator = freshGenerator();
    // Both bounds are inclusive, hence count - 1. The check for an empty list above keeps the
    // range valid.
    playOrder.push_back(std::uniform_int_distribution<int32_t>(0, count - 1)(generator));
    return;
  }
  for (int32_t i = 0; i < count; ++i) playOrder.push_back(i);
  if (playType == PlayAllShuffled || playType == PlayAllLoopShuffled) {
    std::mt19937 generator = freshGenerator();
    std::shuffle(playOrder.begin(), playOrder.end(), generator);
  }
}

std::string transitionClipPath(const std::string& recordingPath) {
  const size_t slash = recordingPath.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : recordingPath.substr(0, slash + 1);
  // The directory is split off first so that a dot in a folder name is not taken for an extension:
  // "/rec.d/clip" gives "/rec.d/clip_tr".
  const std::string rest = slash == std::string::npos ? recordingPath : recordingPath.substr(slash + 1);
  const size_t dot = rest.rfind('.');
  if (dot == std::string::npos) return directory + rest + "_tr";
  return directory + rest.substr(0, dot) + "_tr" + rest.substr(dot);
}

SwitcherPlaylistPlayer::SwitcherPlaylistPlayer(std::string switcherName, Hooks hooks)
    : switcherName_(std::move(switcherName)), hooks_(std::move(hooks)) {}

uint64_t SwitcherPlaylistPlayer::now() const {
  if (hooks_.clock) return hooks_.clock();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

void SwitcherPlaylistPlayer::notify(const std::string& type, const std::string& data) const {
  if (hooks_.notify) hooks_.notify(type, data);
}

void SwitcherPlaylistPlayer::notifyQueueChange() {
  std::string names;
  // A null playlist is listed under an empty name, so the array keeps one entry per queued
  // playlist.
  for (const auto& playlist : queue_) names += (names.empty() ? "" : ",") + jsonQuoted(playlist ? playlist->name : "");
  notify("PlaylistQueueChange", "{\"switcher_name\":" + jsonQuoted(switcherName_) + ",\"queue\":[" + names + "]}");
}

// Goes from the position through the play order to the item: with order 2, 0, 1 and position 1 the
// result is item 0. Both steps are range-checked.
int32_t SwitcherPlaylistPlayer::currentItemIndex() const {
  if (!current_ || position_ < 0 || static_cast<size_t>(position_) >= current_->playOrder.size()) return -1;
  const int32_t index = current_->playOrder[static_cast<size_t>(position_)];
  return index >= 0 && static_cast<size_t>(index) < current_->items.size() ? index : -1;
}

void SwitcherPlaylistPlayer::playlistSwitch(const Playlist& playlist) {
  queue_.clear();  // replaced as a whole: the change is reported once the playlist is taken
  queue_.push_back(playlist);
  playNextPlaylist();
}

void SwitcherPlaylistPlayer::playlistQueuePush(const Playlist& playlist) {
  queue_.push_back(playlist);
  notifyQueueChange();
}

void SwitcherPlaylistPlayer::playlistQueueClear() {
  if (queue_.empty()) return;
  queue_.clear();
  notifyQueueChange();
}

// The playlist leaves the queue before it starts, so the reported queue no longer lists it, and
// one that is refused does not return to the queue.
void SwitcherPlaylistPlayer::playNextPlaylist() {
  if (queue_.empty()) return;
  if (hooks_.ensureWatchdog) hooks_.ensureWatchdog();
  Playlist next = queue_.front();
  queue_.pop_front();
  notifyQueueChange();
  startPlaylist(next);
}

void SwitcherPlaylistPlayer::startPlaylist(const Playlist& playlist) {
  if (!playlist || playlist->items.empty()) return;
  notify("PlaylistSwitch", "{\"switcher_name\":" + jsonQuoted(switcherName_) + ",\"playlist_name\":" +
                               jsonQuoted(playlist->name) + "}");
  // Rebuilt at every start, so a shuffled or random playlist queued again gets a new order. The
  // front exists because empty playlists were turned away above.
  playlist->buildPlayOrder();
  const int32_t index = playlist->playOrder.front();
  if (!hooks_.playItem || !hooks_.playItem(playlist->items[static_cast<size_t>(index)], playlist, index)) {
    return;  // dropped; the previous playlist, if any, stays current
  }
  // Position, count and time are set only after acceptance; during the request the previous
  // playlist is still the current one.
  current_ = playlist;
  position_ = 0;
  startCount_ = 1;
  itemStartTime_ = now();
}

bool SwitcherPlaylistPlayer::checkStreamEnd(bool endOfStream) {
  if (!current_) return false;
  const int32_t index = currentItemIndex();
  const int64_t timeout = index >= 0 ? current_->items[static_cast<size_t>(index)].timeout : 0;
  // A start time or timeout of 0 switches the limit off. The timeout is compared in microseconds:
  // 5000000 ends the item at the first packet five seconds or more after its start.
  if (itemStartTime_ != 0 && index >= 0 && timeout != 0 &&
      static_cast<int64_t>(now() - itemStartTime_) >= timeout) {
    TV_LOG_DEBUG("Switcher - stream timeout reached");
  } else if (endOfStream) {
    TV_LOG_DEBUG("Switcher - recording stream finished");
  } else {
    return false;
  }
  playNext(true);
  return true;
}

void SwitcherPlaylistPlayer::playNext(bool ended) {
  // Refused requests move on to the next item without recursing; once every
  // position of the order was refused in a row (possible only in a looping
  // playlist), the advance waits for the active video to end or time out again.
  size_t refusals = 0;
  for (;;) {
    if (!current_ || current_->playOrder.empty()) return;
    // Restarted with every attempt, so the item just left cannot time out again on the very next
    // packet.
    itemStartTime_ = now();
    const int32_t index = currentItemIndex();
    const int32_t repeat = index >= 0 ? current_->items[static_cast<size_t>(index)].repeat : 1;
    bool same = false;
    // Repeat 0 means replay without limit: each end starts the item again, and a call that does
    // not follow an end changes nothing.
    if (repeat == 0) {
      if (!ended) return;
      // With repeat 3 the count goes 1, 2, 3 over two restarts; at the third end 3 < 3 fails and
      // the playlist moves on.
      same = true;
    } else if (ended && startCount_ < static_cast<uint32_t>(std::max(repeat, 0))) {
      same = true;
    }

    int32_t next = position_;
    if (same) {
      TV_LOG_DEBUG("Switcher - switch to the same stream: start count: " + std::to_string(startCount_));
      ++startCount_;
    } else {
      startCount_ = 1;
      if (static_cast<size_t>(position_) + 1 < current_->playOrder.size()) {
        TV_LOG_DEBUG("Switcher - switch to the next stream");
        next = position_ + 1;
      } else if (current_->loops()) {
        TV_LOG_DEBUG("Switcher - restart playlist");
        next = 0;
      } else if (!queue_.empty()) {
        TV_LOG_DEBUG("Switcher - switch to the next playlist");
        playNextPlaylist();
        return;
      } else if (!ended) {
        // On the last position of a playlist that does not loop, with an empty queue, a refusal
        // leaves nothing to try. After a normal end the position stays and the last item is
        // requested again.
        return;
      } else {
        TV_LOG_DEBUG("Switcher - stay on last playlist stream");
      }
    }

    position_ = next;
    const Playlist playlist = current_;  // the request may start another playlist
    const int32_t nextIndex = playlist->playOrder[static_cast<size_t>(position_)];
    if (hooks_.playItem && hooks_.playItem(playlist->items[static_cast<size_t>(nextIndex)], playlist, nextIndex))
      return;
    // Clearing this keeps the refused item from being repeated; the next round steps on. In a
    // looping playlist of three, the third refusal in a row stops the search.
    ended = false;
    if (++refusals >= playlist->playOrder.size()) {
      TV_LOG_WARN("Switcher - every stream of playlist " + playlist->name +
                  " was refused: waiting for the active stream to end");
      return;
    }
  }
}

// Works on a copy and checks each medium by itself: one that is not allowed has its name cleared,
// so the other can still be switched.
void SwitcherPlaylistPlayer::automationSwitchStream(const std::string& automationName,
                                                    const SwitcherStreamItem& item, const AutomationSlots& slots) {
  SwitcherStreamItem request = item;
  // The slot must be open, belong to this automation and receive a real stream, as an automation
  // may not pass it on to another automation.
  if (!slots.video || slots.videoName != automationName || request.video.type == SwitcherStream::Automation) {
    TV_LOG_WARN("Switcher - automation request, switch video stream is not allowed, automation_name: " +
                automationName);
    request.video.name.clear();
  }
  if (!slots.audio || slots.audioName != automationName || request.audio.type == SwitcherStream::Automation) {
    TV_LOG_WARN("Switcher - automation request, switch audio stream is not allowed, automation_name: " +
                automationName);
    request.audio.name.clear();
  }
  if (request.video.name.empty() && request.audio.name.empty()) return;
  if (hooks_.switchStreams) hooks_.switchStreams(request, current_, current_ ? currentItemIndex() : -1);
}
