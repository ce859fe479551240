// Switcher playlists on their own: play orders, repeats, time-outs on an
// injected clock, the queue and its notifications, refused items (a looping
// playlist that refuses everything stops trying) and automation requests.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "communication/switcherPlaylist.h"

namespace {

using Playlist = std::shared_ptr<SwitcherPlaylist>;

// With the defaults an item plays once and ends only on an end-of-stream marker, since a timeout
// of 0 sets no time limit.
SwitcherStreamItem item(const std::string& video, int32_t repeat = 1, int64_t timeout = 0) {
  SwitcherStreamItem out;
  out.video = {video, SwitcherStream::Live};
  out.repeat = repeat;
  out.timeout = timeout;
  return out;
}

// The play order is left unbuilt: a test either calls buildPlayOrder itself or lets playlistSwitch
// fill it.
Playlist playlist(const std::string& name, uint32_t type, std::vector<SwitcherStreamItem> items) {
  auto out = std::make_shared<SwitcherPlaylist>();
  out->name = name;
  out->playType = type;
  out->items = std::move(items);
  return out;
}

Playlist threeItems(const std::string& name, uint32_t type) {
  return playlist(name, type, {item("a"), item("b"), item("c")});
}

// Wires one player to hooks that record their calls, so a test can compare what was tried,
// switched and reported. The hooks capture this, so a Harness has to stay where it was
// constructed.
struct Harness {
  Harness() {
    SwitcherPlaylistPlayer::Hooks hooks;
    hooks.playItem = [this](const SwitcherStreamItem& i, const Playlist& p, int32_t index) {
      // Recorded before the refusal is decided, so played lists attempts, including refused ones.
      played.push_back(i.video.name);
      playedIndices.push_back(index);
      playedFrom.push_back(p ? p->name : "");
      return refuse.count(i.video.name) == 0;
    };
    hooks.switchStreams = [this](const SwitcherStreamItem& i, const Playlist& p, int32_t index) {
      switched.push_back({i, p ? p->name : "", index});
      return true;
    };
    hooks.notify = [this](const std::string& type, const std::string& data) { notes.push_back(type + " " + data); };
    // Time moves only when a test changes clock, which makes the time-outs exact to one unit.
    hooks.clock = [this] { return clock; };
    hooks.ensureWatchdog = [this] { ++watchdogStarts; };
    player = std::make_unique<SwitcherPlaylistPlayer>("sw", hooks);
  }
  // The active video ends n times (end-of-stream markers).
  void endItems(int n) {
    // One marker can cause several entries in played, because the player moves on past refused
    // items within the same call.
    for (int i = 0; i < n; ++i) player->checkStreamEnd(true);
  }

  struct Switched {
    SwitcherStreamItem item;
    std::string playlist;
    int32_t index;
  };
  std::unique_ptr<SwitcherPlaylistPlayer> player;
  std::vector<std::string> played;
  std::vector<int32_t> playedIndices;
  std::vector<std::string> playedFrom;
  std::set<std::string> refuse;
  std::vector<Switched> switched;
  std::vector<std::string> notes;
  uint64_t clock = 1000000;
  int watchdogStarts = 0;
};

TEST(SwitcherPlaylist, PlayTypesAndPlayOrders) {
  struct Case {
    const char* text;
    uint32_t type;
  } names[] = {{"PLAY_ALL_LOOP", 1}, {"PLAY_ALL_SHUFFLED", 2}, {"PLAY_ALL_LOOP_SHUFFLED", 3},
               {"PLAY_ONE_RANDOM", 4}, {"", 0}, {"play_all_loop", 0}, {"PLAY_ALL_LOOP ", 0}};
  // The match is exact: lower case or a trailing space gives type 0, as the empty text does.
  for (const Case& c : names) EXPECT_EQ(SwitcherPlaylist::playTypeFromText(c.text), c.type) << c.text;

  auto p = playlist("p", 0, {});
  p->buildPlayOrder();
  EXPECT_TRUE(p->playOrder.empty());
  // Types 0 and 1 build the same order and differ only in what happens after the last item.
  for (uint32_t type : {0u, 1u}) {
    p = playlist("p", type, {item("a"), item("b"), item("c"), item("d")});
    p->buildPlayOrder();
    EXPECT_EQ(p->playOrder, (std::vector<int32_t>{0, 1, 2, 3}));
  }
  // Shuffles are permutations; over many builds every item comes first at least once.
  for (uint32_t type : {2u, 3u}) {
    std::set<int32_t> firsts;
    // With a uniform shuffle, the chance that some item never comes first in 200 rounds is about 4
    // * 0.75^200, or 4e-25, so the check does not fail by bad luck.
    for (int round = 0; round < 200; ++round) {
      p = playlist("p", type, {item("a"), item("b"), item("c"), item("d")});
      p->buildPlayOrder();
      std::vector<int32_t> sorted = p->playOrder;
      std::sort(sorted.begin(), sorted.end());
      ASSERT_EQ(sorted, (std::vector<int32_t>{0, 1, 2, 3}));
      firsts.insert(p->playOrder.front());
    }
    EXPECT_EQ(firsts.size(), 4u);
  }
  std::set<int32_t> picked;
  for (int round = 0; round < 200; ++round) {
    p = playlist("p", 4, {item("a"), item("b"), item("c")});
    p->buildPlayOrder();
    // Asserted, not expected, because front() below needs an element.
    ASSERT_EQ(p->playOrder.size(), 1u);
    picked.insert(p->playOrder.front());
  }
  EXPECT_EQ(picked, (std::set<int32_t>{0, 1, 2}));
}

// Each expected list is one longer than its number of ends, because playlistSwitch plays the first
// item at once. With repeat 3, "a" starts at the switch, two ends replay it and the third moves on
// to "b".
TEST(SwitcherPlaylist, ItemsPlayInOrderWithRepeatsLoopsAndTheLastItemKept) {
  struct Case {
    const char* name;
    Playlist list;
    int ends;
    std::vector<std::string> played;
  } cases[] = {
      {"loop", threeItems("l", SwitcherPlaylist::PlayAllLoop), 4, {"a", "b", "c", "a", "b"}},
      {"other play type: once, then stay on the last", threeItems("o", SwitcherPlaylist::PlayInOrder), 4,
       {"a", "b", "c", "c", "c"}},
      {"repeat 3, then the next item", playlist("r", 0, {item("a", 3), item("b")}), 3, {"a", "a", "a", "b"}},
      {"repeat 0 plays without end", playlist("z", 0, {item("a", 0), item("b")}), 3, {"a", "a", "a", "a"}},
      {"one random item, kept at its end", playlist("one", 4, {item("x")}), 2, {"x", "x", "x"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.player->playlistSwitch(c.list);
    h.endItems(c.ends);
    EXPECT_EQ(h.played, c.played);
    // The playlist stays current after its last item when the queue is empty.
    EXPECT_EQ(h.player->currentPlaylist(), c.list);
  }

  // A shuffled looping playlist replays the same order.
  Harness h;
  auto shuffled = playlist("s", SwitcherPlaylist::PlayAllLoopShuffled, {item("a"), item("b"), item("c"), item("d")});
  h.player->playlistSwitch(shuffled);
  // One play from the switch and seven from the ends make two full rounds of four, whose halves
  // can then be compared.
  h.endItems(7);
  ASSERT_EQ(h.playedIndices.size(), 8u);
  EXPECT_TRUE(std::equal(h.playedIndices.begin(), h.playedIndices.begin() + 4, h.playedIndices.begin() + 4));
  EXPECT_EQ(std::vector<int32_t>(h.playedIndices.begin(), h.playedIndices.begin() + 4), shuffled->playOrder);
}

TEST(SwitcherPlaylist, TimeoutsEndItemsOnThePacketsOfTheActiveVideo) {
  Harness h;
  h.player->playlistSwitch(playlist("t", 0, {item("live", 1, 10000000), item("next")}));
  EXPECT_EQ(h.player->itemStartTime(), 1000000u);
  // One unit short of the 10000000 timeout, so the item must go on. The next unit makes the
  // elapsed time equal to the timeout, which is enough to end it.
  h.clock += 9999999;
  EXPECT_FALSE(h.player->checkStreamEnd(false));
  h.clock += 1;
  EXPECT_TRUE(h.player->checkStreamEnd(false));
  EXPECT_EQ(h.played, (std::vector<std::string>{"live", "next"}));
  // The start time is taken anew for each item, so "next" does not inherit the time "live" used
  // up.
  EXPECT_EQ(h.player->itemStartTime(), h.clock);
  // Without a timeout only an end-of-stream marker ends the item.
  h.clock += 100000000;
  EXPECT_FALSE(h.player->checkStreamEnd(false));
  EXPECT_TRUE(h.player->checkStreamEnd(true));
  // "next" is the last item and the queue is empty, so its end plays it again as the third entry.
  EXPECT_EQ(h.played.size(), 3u);
}

TEST(SwitcherPlaylist, TheQueueAndItsNotifications) {
  Harness h;
  // An explicit call reports even an empty queue, which gives the first expected note; the clear
  // after it adds none.
  h.player->notifyQueueChange();
  h.player->playlistQueueClear();  // empty: nothing to report
  h.player->playlistQueuePush(threeItems("first", 0));
  h.player->playlistQueuePush(threeItems("sec\"ond", 0));
  EXPECT_EQ(h.watchdogStarts, 0);
  EXPECT_TRUE(h.played.empty());  // pushing starts nothing
  ASSERT_EQ(h.player->playlistQueue().size(), 2u);
  // Switching directly discards the two waiting playlists. The empty queue is reported before the
  // switch itself, and the watchdog is asked for here for the first time.
  h.player->playlistSwitch(threeItems("now", 1));
  EXPECT_TRUE(h.player->playlistQueue().empty());
  EXPECT_EQ(h.watchdogStarts, 1);
  h.player->playlistQueuePush(threeItems("later", 0));
  h.player->playlistQueueClear();
  // Order matters as much as content. The quote in the second name must arrive escaped, or the
  // JSON would end the string early.
  EXPECT_EQ(h.notes, (std::vector<std::string>{
                         "PlaylistQueueChange {\"switcher_name\":\"sw\",\"queue\":[]}",
                         "PlaylistQueueChange {\"switcher_name\":\"sw\",\"queue\":[\"first\"]}",
                         "PlaylistQueueChange {\"switcher_name\":\"sw\",\"queue\":[\"first\",\"sec\\\"ond\"]}",
                         "PlaylistQueueChange {\"switcher_name\":\"sw\",\"queue\":[]}",
                         "PlaylistSwitch {\"switcher_name\":\"sw\",\"playlist_name\":\"now\"}",
                         "PlaylistQueueChange {\"switcher_name\":\"sw\",\"queue\":[\"later\"]}",
                         "PlaylistQueueChange {\"switcher_name\":\"sw\",\"queue\":[]}",
                     }));

  // At the end of a playlist that does not loop, the next queued one takes over.
  Harness q;
  q.player->playlistSwitch(playlist("once", 0, {item("a"), item("b")}));
  q.player->playlistQueuePush(playlist("then", 0, {item("c")}));
  // The first end moves to "b", the second finds the list finished and takes "then" from the
  // queue, and the third replays "c" because nothing else is queued.
  q.endItems(3);
  EXPECT_EQ(q.played, (std::vector<std::string>{"a", "b", "c", "c"}));
  EXPECT_EQ(q.player->currentPlaylist()->name, "then");
  // play_next on an empty queue does nothing.
  q.player->playNextPlaylist();
  EXPECT_EQ(q.player->currentPlaylist()->name, "then");
}

TEST(SwitcherPlaylist, RefusedItemsMoveOnAndNeverLoopWithoutEnd) {
  // A refused first item drops the playlist; the one playing stays.
  Harness h;
  h.player->playlistSwitch(threeItems("good", 1));
  h.refuse = {"bad"};
  h.player->playlistSwitch(playlist("broken", 1, {item("bad"), item("a")}));
  EXPECT_EQ(h.player->currentPlaylist()->name, "good");
  // The switch is announced even though the playlist was then dropped, so this note alone does not
  // prove that "broken" is playing.
  EXPECT_EQ(h.notes.back(), "PlaylistSwitch {\"switcher_name\":\"sw\",\"playlist_name\":\"broken\"}");

  // A refused item is skipped without counting as an end.
  h.refuse = {"b"};
  // A single end yields two attempts: "b" is refused and "c" follows at once. The earlier "bad"
  // comes from the dropped playlist, whose second item was not tried.
  h.endItems(1);
  EXPECT_EQ(h.played, (std::vector<std::string>{"a", "bad", "b", "c"}));

  // Everything refused in a looping playlist: one attempt per item, then it waits.
  Harness loop;
  loop.player->playlistSwitch(threeItems("all", SwitcherPlaylist::PlayAllLoop));
  // Set after the switch, so the first "a" is accepted and there is a current playlist to advance.
  loop.refuse = {"a", "b", "c"};
  loop.endItems(1);
  // The accepted "a" is followed by one refused round of "b", "c" and "a". Without a bound on the
  // round, this call would not return.
  EXPECT_EQ(loop.played, (std::vector<std::string>{"a", "b", "c", "a"}));
  loop.endItems(1);  // the next end tries the round once more
  EXPECT_EQ(loop.played.size(), 7u);

  // A refused item with repeat 0 stops the advance.
  Harness zero;
  // An item with repeat 0 never counts as finished, so its refusal does not lead on to "c".
  zero.player->playlistSwitch(playlist("z", 1, {item("a"), item("stuck", 0), item("c")}));
  zero.refuse = {"stuck"};
  zero.endItems(1);
  EXPECT_EQ(zero.played, (std::vector<std::string>{"a", "stuck"}));
}

TEST(SwitcherPlaylist, AutomationRequestsNeedTheSlotOfTheirName) {
  Harness h;
  SwitcherStreamItem request = item("cam2");
  request.audio = {"mic", SwitcherStream::Live};
  SwitcherPlaylistPlayer::AutomationSlots slots;
  // Only the video half is marked as a slot, and a half is replaced only if it is marked and its
  // slot name equals the requested one.
  slots.video = true;
  slots.videoName = "other";
  h.player->automationSwitchStream("news", request, slots);  // neither half is a "news" slot
  EXPECT_TRUE(h.switched.empty());

  slots.videoName = "news";
  h.player->automationSwitchStream("news", request, slots);  // no playlist: index -1
  ASSERT_EQ(h.switched.size(), 1u);
  EXPECT_EQ(h.switched[0].item.video.name, "cam2");
  EXPECT_EQ(h.switched[0].item.audio.name, "");  // the audio half is not a slot
  EXPECT_EQ(h.switched[0].index, -1);

  h.player->playlistSwitch(threeItems("p", 1));
  // Moves on to "b", so the forwarded request carries index 1, the position of the item now
  // playing.
  h.endItems(1);
  h.player->automationSwitchStream("news", request, slots);
  ASSERT_EQ(h.switched.size(), 2u);
  EXPECT_EQ(h.switched[1].playlist, "p");
  EXPECT_EQ(h.switched[1].index, 1);

  // A request that names an automation itself is never passed on.
  request.video.type = SwitcherStream::Automation;
  h.player->automationSwitchStream("news", request, slots);
  EXPECT_EQ(h.switched.size(), 2u);
}

// The suffix goes before the last dot of the file name, or at the end if there is none. A dot in a
// directory does not count, as "a.b/clip" shows, while a leading dot does, so ".hidden" becomes
// "_tr.hidden".
TEST(SwitcherPlaylist, TransitionClipPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"/rec/intro.mp4", "/rec/intro_tr.mp4"},
      {"clip", "clip_tr"},
      {"a.b/clip", "a.b/clip_tr"},
      {"dir/x.tar.rec", "dir/x.tar_tr.rec"},
      {"/rec/.hidden", "/rec/_tr.hidden"},
  };
  for (const auto& [path, clip] : cases) EXPECT_EQ(transitionClipPath(path), clip) << path;
}

}  // namespace
