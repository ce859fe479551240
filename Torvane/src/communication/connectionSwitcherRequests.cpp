// Switch requests of a stream switcher: which inputs a request opens, whether
// they are ready and fit the output already started, and what is reported.

#include <cmath>

#include "communication/connectionLive.h"
#include "communication/connectionSwitcher.h"
#include "communication/eventCode.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "utils/serverLogger.h"
#include "utils/stringUtils.h"

namespace {

// These texts are JSON members without braces, so a caller can append more members after a comma
// before it closes the object.
const char kNotAvailable[] = "\"info\":\"Stream is not available\"";
const char kNotReady[] = "\"info\":\"Stream is not ready yet\"";
const char kNoAudio[] = "\"info\":\"Stream doesn't contain audio\"";
const char kIncompatible[] = "\"info\":\"Video stream is incompatible with already started stream\"";

// Adds quotes without escaping, for log texts; names that go into a reply pass through EscapeJson
// instead.
std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// A picture dimension rounded to the nearest multiple of 16.
uint32_t roundTo16(uint32_t value) { return (value + 8) & ~15u; }

}  // namespace

// The mask selects the media to describe. A selected medium that the description lacks is left
// out, and without a session or description the result is an empty object.
std::string ConnectionSwitcher::sessionDescriptionJson(const std::shared_ptr<RtspSessionInfo>& session, int mask) {
  Sdp* sdp = session ? session->getSdp() : nullptr;
  if (!sdp) return "{}";
  std::string json = "{";
  if ((mask & TrackVideo) && sdp->hasChannel(TrackVideo)) {
    // The size is reported in whole blocks of 16: a height of 1080 becomes (1080 + 8) & ~15 =
    // 1088, and 360 becomes 368.
    const auto [width, height] = sdp->getVideoResolution();
    const H264Profile profile = sdp->getH264Profile();
    json += "\"video\":{\"resolution\":\"" + std::to_string(roundTo16(width)) + "x" +
            std::to_string(roundTo16(height)) + "\",\"sample_rate\":\"" +
            std::to_string(sdp->getSampleInfo(TrackVideo).first) + "\",\"h264_profile\":\"" +
            h264ProfileName(profile.profileIdc) + "\",\"h264_profile_constraints\":\"" +
            std::to_string(profile.constraints) + "\",\"h264_level\":\"" + h264LevelName(profile.levelIdc) + "\"}";
  }
  if ((mask & TrackAudio) && sdp->hasChannel(TrackAudio)) {
    const auto [rate, channels] = sdp->getSampleInfo(TrackAudio);
    // A length above 1 means the video member already follows the opening brace, so a comma has to
    // separate the two.
    if (json.size() > 1) json += ",";
    json += "\"audio\":{\"sample_rate\":\"" + std::to_string(rate) + "\",\"channel_count\":" +
            std::to_string(channels) + "}";
  }
  return json + "}";
}

// Only a live stream can count as already shown. A recording requested again under the same name
// is opened anew, which is what lets a repeated playlist item start over. The pending stream is
// compared too, so a live stream that is still on its way in is not opened twice.
bool ConnectionSwitcher::isSameVideo(const SwitcherStream& stream) const {
  if (stream.type != SwitcherStream::Live) return false;
  return (activeVideo_ && activeVideo_->name == stream.name) || (pendingVideo_ && pendingVideo_->name == stream.name);
}

// A secondary stream is compared with the active secondary alone, whatever its type. Otherwise a
// live stream matches the active or the pending audio.
bool ConnectionSwitcher::isSameAudio(const SwitcherStream& stream, bool master, bool secondary) const {
  if (secondary) return activeSecondary_ && activeSecondary_->name == stream.name;
  if (stream.type == SwitcherStream::Live &&
      ((activeAudio_ && activeAudio_->name == stream.name) || (pendingAudio_ && pendingAudio_->name == stream.name)))
    return true;
  // A master of any type matches while the active audio is itself the master, so a master
  // recording plays on across item changes instead of being opened again for each one.
  return master && activeAudio_ && activeAudio_->master && activeAudio_->name == stream.name;
}

// Until a video is active and the output has a description there is nothing to fit, so any stream
// passes. After that, a stream without a description of its own counts as incompatible.
bool ConnectionSwitcher::isVideoCompatible(const std::shared_ptr<SwitcherStreamInfo>& info) {
  Sdp* output = sessionInfo->getSdp();
  if (!activeVideo_ || !output) return true;
  Sdp* incoming = info->session ? info->session->getSdp() : nullptr;
  if (!incoming) return false;
  return CheckVideoCompatibility(*output, *incoming);
}

// Judged by the active audio alone: an output that already shows video but has no active audio
// accepts its first audio whatever the format.
bool ConnectionSwitcher::isAudioCompatible(const std::shared_ptr<SwitcherStreamInfo>& info) {
  Sdp* output = sessionInfo->getSdp();
  if (!activeAudio_ || !output) return true;
  Sdp* incoming = info->session ? info->session->getSdp() : nullptr;
  if (!incoming) return false;
  return CheckAudioCompatibility(*output, *incoming);
}

// A refused switch: the log line for the medium and the reply's members.
ConnectionSwitcher::Prepared ConnectionSwitcher::refused(const char* medium, const std::string& why,
                                                         std::string error) {
  // The detailed reason goes to the log only. The caller wraps the error members in braces and
  // adds the members that name the stream.
  TV_LOG_WARN(std::string("Switcher - ") + medium + " stream switch: " + why);
  Prepared result;
  result.failed = true;
  result.error = std::move(error);
  return result;
}

// The reply shows both streams' descriptions, so the caller sees what differs.
ConnectionSwitcher::Prepared ConnectionSwitcher::refuseIncompatible(const char* medium, const SwitcherStream& stream,
                                                                    const std::shared_ptr<SwitcherStreamInfo>& info,
                                                                    int channel) {
  // The channel doubles as the description mask, so both descriptions show just the medium that
  // did not fit.
  return refused(medium, "stream " + quoted(stream.name) + " is incompatible with already started stream",
                 std::string(kIncompatible) + ",\"old_stream\":" + sessionDescriptionJson(sessionInfo, channel) +
                     ",\"new_stream\":" + sessionDescriptionJson(info->session, channel));
}

// There are three outcomes: failed with error members, a stream to make pending, or neither. The
// last means that an automation owns the slot or the stream is already in place, and callers treat
// it as accepted. No pending stream is set here, so the caller can still give up the whole
// request.
ConnectionSwitcher::Prepared ConnectionSwitcher::prepareVideo(const SwitcherStream& stream) {
  Prepared result;
  if (stream.type == SwitcherStream::Automation || isSameVideo(stream)) return result;
  auto info = openStream(stream, 0, 0);
  if (!info) return refused("video", "could not get stream " + quoted(stream.name), kNotAvailable);
  // Readiness and fit matter only when a running picture would be replaced; the first video may be
  // accepted before it is ready.
  if (activeVideo_) {
    if (!info->isReady()) return refused("video", "stream " + quoted(stream.name) + " is not ready yet", kNotReady);
    if (!isVideoCompatible(info)) return refuseIncompatible("video", stream, info, TrackVideo);
  }
  result.info = info;
  return result;
}

// Has the same three outcomes as prepareVideo. It needs the video just prepared by the same
// request, because the sound may come from that very recording.
ConnectionSwitcher::Prepared ConnectionSwitcher::prepareAudio(const SwitcherStream& stream, bool master, bool secondary,
                                                              const std::shared_ptr<SwitcherStreamInfo>& newVideo) {
  Prepared result;
  if (stream.type == SwitcherStream::Automation || isSameAudio(stream, master, secondary)) return result;
  std::shared_ptr<SwitcherStreamInfo> info;
  if (stream.type == SwitcherStream::Recording && !master) {
    // The recording that shows the video plays its own audio: one publisher.
    const auto& video = newVideo ? newVideo : activeVideo_;
    // The new video is looked at before the active one, so when a recording starts over, its sound
    // comes from the new run and not from the one being replaced.
    if (video && video->isRecording() && video->name == stream.name) info = video;
  }
  if (!info) info = openStream(stream, 0, master ? 1 : 0);
  if (!info) return refused("audio", "could not get stream " + quoted(stream.name), kNotAvailable);
  // The main audio decides here for a secondary stream too: while no main audio is active, a
  // secondary is accepted without these checks.
  if (activeAudio_) {
    if (!info->isReady()) return refused("audio", "stream " + quoted(stream.name) + " is not ready yet", kNotReady);
    Sdp* sdp = info->session ? info->session->getSdp() : nullptr;
    // Tested ahead of compatibility so that a stream without an audio track gets its own reply,
    // not a comparison of formats.
    if (!sdp || !sdp->hasChannel(TrackAudio)) {
      return refused("audio", "stream " + quoted(stream.name) + " doesn't contain audio", kNoAudio);
    }
    if (!isAudioCompatible(info)) return refuseIncompatible("audio", stream, info, TrackAudio);
  }
  result.info = info;
  return result;
}

// The key tells the receiver the kind of stream. For switcher "main" and recording "a.mp4" the
// result is "switcher_name":"main","recording_file_path":"a.mp4", without braces.
std::string ConnectionSwitcher::streamMember(const SwitcherStream& stream) const {
  const char* key = stream.type == SwitcherStream::Recording    ? "recording_file_path"
                    : stream.type == SwitcherStream::Automation ? "automation_name"
                                                                : "stream_name";
  return "\"switcher_name\":\"" + StringUtils::EscapeJson(streamName) + "\",\"" + key + "\":\"" +
         StringUtils::EscapeJson(stream.name) + "\"";
}

// Starts with a comma because it is appended after streamMember. Without a playlist or item index
// it is empty, which keeps the surrounding object valid.
std::string ConnectionSwitcher::playlistMembers(const std::shared_ptr<SwitcherPlaylist>& playlist, int32_t index) {
  if (!playlist || index == -1) return {};
  return ",\"playlist_name\":\"" + StringUtils::EscapeJson(playlist->name) +
         "\",\"playlist_active_stream\":" + std::to_string(index);
}

// Notes which media the item leaves to an automation, and to which one, before requesting the
// switch. automationSwitchStream later hands these slots to the playlist player, which checks each
// automation request against them.
bool ConnectionSwitcher::playItem(const SwitcherStreamItem& item, const std::shared_ptr<SwitcherPlaylist>& playlist,
                                  int32_t index) {
  videoAutomation_ = item.video.type == SwitcherStream::Automation;
  videoAutomationName_ = videoAutomation_ ? item.video.name : std::string();
  audioAutomation_ = item.audio.type == SwitcherStream::Automation;
  audioAutomationName_ = audioAutomation_ ? item.audio.name : std::string();
  return switchStreams(item, playlist, index);
}

// Works in two phases: first every medium is opened and checked, then the switches are announced
// and made pending. A refusal in the first phase returns false before any stream becomes pending,
// so video and audio change together or not at all. Video comes first because the audio may share
// its recording.
bool ConnectionSwitcher::switchStreams(const SwitcherStreamItem& item,
                                       const std::shared_ptr<SwitcherPlaylist>& playlist, int32_t index) {
  // Holds a reference for the whole call, so the switcher outlives the notifications and events
  // sent below even if one of them leads to its release.
  auto self = sharedSelf<ConnectionSwitcher>();
  Sdp* output = sessionInfo->getSdp();
  // A medium the output has not begun yet is wanted too: its activation adds
  // its track to the output's description. (A playlist whose first item leaves
  // the picture to an automation begins with the default sound alone; the
  // automation's first request must still start the picture.)
  const bool wantVideo = !output || output->hasChannel(TrackVideo) || !activeVideo_;
  const bool wantAudio = !output || output->hasChannel(TrackAudio) || !activeAudio_;
  SwitcherStream audioReference{"", SwitcherStream::Live};
  const bool master = masterAudio_ != nullptr;
  // The due flags mean that a medium was accepted, even when nothing had to be opened. A request
  // for a live stream that is already playing is therefore still reported, although newVideo or
  // newAudio stays empty.
  bool videoDue = false;
  bool audioDue = false;
  std::shared_ptr<SwitcherStreamInfo> newVideo, newAudio, newSecondary;

  // An empty name leaves the picture as it is; audio-only requests rely on this.
  if (wantVideo && !item.video.name.empty()) {
    Prepared video = prepareVideo(item.video);
    if (video.failed) {
      notify("StreamSwitchVideoError",
             "{" + video.error + "," + streamMember(item.video) + playlistMembers(playlist, index) + "}");
      return false;
    }
    newVideo = video.info;
    videoDue = true;
  }

  // Skipped when sound is already playing, no master is set and the item names no audio: the
  // current sound then simply continues. A master is considered even for an item without audio.
  if (wantAudio && !(activeAudio_ && !master && item.audio.name.empty())) {
    // The item's own audio is remembered even while a master overrides it, so setMasterAudio can
    // return to it when the master is removed. Automation names are not remembered.
    if ((item.audio.type == SwitcherStream::Live || item.audio.type == SwitcherStream::Recording) &&
        !item.audio.name.empty())
      playlistAudio_ = item.audio;
    // The master takes precedence over the item's audio. The default is used only when the item
    // names none and no audio is active yet.
    if (master) {
      audioReference = *masterAudio_;
    } else if (!item.audio.name.empty()) {
      audioReference = item.audio;
    } else {
      TV_LOG_WARN("Switcher - audio stream is not available: switch to the default stream");
      audioReference = defaultAudio_;
    }
    Prepared audio = prepareAudio(audioReference, master, false, newVideo);
    if (audio.failed) {
      notify("StreamSwitchAudioError", "{" + audio.error + "," + streamMember(audioReference) +
                                           ",\"master_audio\":\"" + (master ? "true" : "false") + "\"}");
      return false;
    }
    newAudio = audio.info;
    audioDue = true;
  }

  // Looked at on every request. If the secondary is already active, prepareAudio returns no stream
  // and the one playing is left alone.
  if (secondaryAudio_) {
    Prepared secondary = prepareAudio(*secondaryAudio_, false, true, newVideo);
    if (secondary.failed) {
      notify("StreamSwitchAudioError",
             "{" + secondary.error + "," + streamMember(*secondaryAudio_) + ",\"secondary_audio\":\"true\"}");
      return false;
    }
    newSecondary = secondary.info;
  }

  // Announced only now, when all media have passed, so a receiver is not told of a switch that the
  // same request then refuses.
  if (videoDue)
    notify("StreamSwitchVideo", "{" + streamMember(item.video) + playlistMembers(playlist, index) + "}");
  if (audioDue)
    notify("StreamSwitchAudio", "{" + streamMember(audioReference) + ",\"master_audio\":" +
                                    (master ? "true" : "false") + "}");

  if (newVideo) {
    // A live source that is already running may be in the middle of a picture sequence, so it is
    // asked for a new key frame from which the output can start.
    if (item.video.type == SwitcherStream::Live && newVideo->isReady()) {
      if (auto live = newVideo->liveConnection()) live->onEvent(getId(), EventCode::RenewStream, "", nullptr);
    }
    setPendingVideo(newVideo);
    // One bit per medium: 1 video, 2 audio, 4 secondary audio. They are added to bits already set,
    // so an earlier switch that still waits stays marked.
    switchPending_ |= 1u;
  }
  if (newAudio) {
    setPendingAudio(newAudio);
    switchPending_ |= 2u;
  }
  // Without a configured secondary an empty stream is made pending, which is how a removed
  // secondary is taken out. A configured one that is already active leaves the pending state
  // untouched.
  if (newSecondary || !secondaryAudio_) {
    setPendingSecondaryAudio(newSecondary);
    switchPending_ |= 4u;
  }
  return true;
}

int32_t ConnectionSwitcher::currentItemIndex() const { return playlists_.currentItemIndex(); }

void ConnectionSwitcher::automationSwitchStream(const std::string& automationName, const SwitcherStreamItem& item) {
  SwitcherPlaylistPlayer::AutomationSlots slots;
  slots.video = videoAutomation_;
  slots.videoName = videoAutomationName_;
  slots.audio = audioAutomation_;
  slots.audioName = audioAutomationName_;
  playlists_.automationSwitchStream(automationName, item, slots);
}

// Without a current playlist the choice is only stored and takes effect with the next request.
// Otherwise an item without a video name is played, so only the sound changes.
void ConnectionSwitcher::setMasterAudio(std::shared_ptr<SwitcherStream> stream) {
  masterAudio_ = std::move(stream);
  if (!playlists_.currentPlaylist()) return;
  SwitcherStreamItem item;
  item.repeat = 1;
  // An empty item is enough here, because switchStreams picks up the stored master itself.
  if (masterAudio_) {
    playItem(item, nullptr, -1);
  } else if (!playlistAudio_.name.empty()) {
    // With the master gone, the audio last named by an item comes back and is reported under the
    // current playlist and position.
    item.audio = playlistAudio_;
    playItem(item, playlists_.currentPlaylist(), currentItemIndex());
  } else {
    item.audio = defaultAudio_;
    playItem(item, nullptr, -1);
  }
}

// The stream and both levels are stored even when nothing plays. With a current playlist, an item
// without names is played just so that switchStreams prepares the new secondary or, for a null
// stream, takes the old one out.
void ConnectionSwitcher::setSecondaryAudio(std::shared_ptr<SwitcherStream> stream, float secondaryLevel,
                                           float masterLevel) {
  secondaryAudio_ = std::move(stream);
  secondaryAudioLevel_ = secondaryLevel;
  masterAudioLevel_ = masterLevel;
  if (!playlists_.currentPlaylist()) return;
  SwitcherStreamItem item;
  item.repeat = 1;
  playItem(item, nullptr, -1);
}
