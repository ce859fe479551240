#pragma once

#include <rapidjson/document.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/baseball/matchState.h"
#include "services/service.h"
#include "services/serviceConfig.h"

class Image;
class ScoreBoardDrawer;
class PlayerDetailDrawer;
class PlayerStatsDrawer;
class InningsDetailDrawer;
class PregameLogosDrawer;
class ErrorWidget;

// Six baseball widgets that follow one match of a web data service: once a
// second the match list and the match's live data are fetched, the match
// state decides which widgets show, and each visible widget is drawn from
// the data into an overlay slot of its own (the slot is the widget index).
//
// Threads: ParseConfiguration runs on the main loop while the worker is
// stopped. The worker draws once a second; a fetch thread of its own,
// started and ended by the worker, fetches once a second and hands over the
// latest documents under `fetchLock`, so a slow or hanging data service never
// holds up the drawing, and a stop ends a transfer within about a second.
class DugoroBaseballWidgets : public Service {
public:
    class MatchListFetchError : public std::exception {
    public:
        explicit MatchListFetchError(std::string text) : message(std::move(text)) {}
        const char* what() const noexcept override { return message.c_str(); }

    private:
        std::string message;
    };
    class OTTFetchError : public std::exception {
    public:
        explicit OTTFetchError(std::string text) : message(std::move(text)) {}
        const char* what() const noexcept override { return message.c_str(); }

    private:
        std::string message;
    };

    struct WidgetPlacement {
        int cachedWidth = -1;
        int cachedHeight = -1;
        double normalizedX = -1.0;
        double normalizedY = -1.0;
        int offsetX = 0;  // design units, times the scale when used
        int offsetY = 0;
        std::string anchor;
    };

    // Largest reply body read from the data service, and the deepest nesting
    // of a document that is used; anything beyond is malformed data. Real
    // answers are a few KB; a parsed document takes many times its text.
    static constexpr size_t kMaxReplyBytes = 1024 * 1024;
    static constexpr int kMaxJsonDepth = 32;

    DugoroBaseballWidgets(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex);
    ~DugoroBaseballWidgets() override;

    bool ParseConfiguration(const rapidjson::Value& config) override;
    void Run() override;

    static int ParseGameId(const std::string& link);
    std::vector<WidgetPlacement> CreateWidgetPlacements() const;
    void ResetDrawers();
    void Render(const rapidjson::Value& matchElement, const rapidjson::Value& ott);
    std::shared_ptr<Image> DrawWidget(int index, const rapidjson::Value& matchElement, const rapidjson::Value& ott);
    void UpdateWidgetPosition(const Image& image, WidgetPlacement& placement) const;
    // Throw MatchListFetchError / OTTFetchError.
    std::unique_ptr<rapidjson::Document> FetchMatchList();
    std::unique_ptr<rapidjson::Document> FetchMatchData();

    // One pass of the worker on given documents (or a fetch error), without
    // the fetch thread: what the worker does each second.
    void Pass(const rapidjson::Value* matchElement, const rapidjson::Value* ott, const std::exception_ptr& fetchError);

    const std::array<bool, 6>& GetVisibility() const { return visible; }
    const std::vector<WidgetPlacement>& GetPlacements() const { return placements; }
    int GetGameId() const { return gameId; }
    // Replaces the match state's clock (tests); takes effect at the next parse.
    void SetMatchClock(MatchState::Clock clock) { matchClock = std::move(clock); }

private:
    struct Fetched {
        bool ready = false;
        std::shared_ptr<rapidjson::Document> matchElement;
        std::shared_ptr<rapidjson::Document> ott;
        std::exception_ptr error;
    };
    void FetchLoop();
    // Lets the fetch thread's previous documents go, so they are not held
    // while the next answer is parsed; the worker skips its passes until the
    // new ones are handed over.
    void ReleaseLatest();
    // A GET of at most kMaxReplyBytes that a stop ends early.
    bool Get(const std::string& url, int& curlCode, int& status, std::string& body);

    std::vector<WidgetPlacement> placements;
    std::array<bool, 6> visible{};
    std::shared_ptr<MatchState> matchState;
    std::shared_ptr<ScoreBoardDrawer> scoreBoardDrawer;
    std::shared_ptr<PlayerDetailDrawer> playerDetailDrawer;
    std::shared_ptr<PlayerStatsDrawer> playerStatsDrawer;
    std::shared_ptr<InningsDetailDrawer> inningsDetailDrawer;
    std::shared_ptr<PregameLogosDrawer> pregameLogosDrawer;
    std::shared_ptr<ErrorWidget> errorWidget;
    std::string matchDetailLink;
    std::string matchListLink;
    int width = 0;
    int height = 0;
    float scale = 1.0f;
    std::string font;
    bool mirrored = false;
    std::string homeLogoPath;
    RgbaColor homeBackgroundColor;
    RgbaColor homeTextColor;
    std::string guestLogoPath;
    RgbaColor guestBackgroundColor;
    RgbaColor guestTextColor;
    std::string footerText;
    std::string footerImgPath;
    RgbaColor footerBackgroundColor;
    RgbaColor footerTextColor;
    std::string pregameWidgetText;
    int gameId = 0;
    MatchState::Clock matchClock;

    std::mutex fetchLock;  // guards latest
    std::condition_variable fetchReady;
    Fetched latest;
    std::atomic<bool> fetchStop{false};
};

// "scoreboard", "player detail", "player stats", "innings detail",
// "pregame logos", "error widget"; "unknown" for any other index.
std::string widgetTypeName(int index);
