/*
 * Follows one baseball match and shows up to six widgets about it, each in its own overlay slot.
 * ParseConfiguration reads the settings, finds the game number in the detail link and starts a new
 * match state. Run then starts a fetch thread whose results pass through `latest`, guarded by
 * `fetchLock`, and turns each result into a Pass: choose the visible widgets, then Render them.
 * Fetch failures travel the same way as an exception pointer, so the worker decides what to show
 * for them. One index from 0 to 5 ties together the widget table, visibility, placements, drawing
 * cases and slots.
 */
#include "services/dugoroBaseballWidgets.h"

#include <chrono>
#include <stdexcept>

#include "services/baseball/drawerFrame.h"
#include "services/baseball/errorWidget.h"
#include "services/baseball/inningsDetailDrawer.h"
#include "services/baseball/playerDetailDrawer.h"
#include "services/baseball/playerStatsDrawer.h"
#include "services/baseball/pregameLogosDrawer.h"
#include "services/baseball/scoreBoardDrawer.h"
#include "services/baseball/widgetInputBuilders.h"
#include "utils/httpManager.h"
#include "utils/logger.h"
#include "utils/overlay/image.h"
#include "utils/stringUtils.h"

using namespace ServiceConfig;

namespace {

// The order in which slots are updated, not the slot numbers: widget 4 is handled first but still
// goes to slot 4.
constexpr int kRenderOrder[6] = {4, 2, 1, 0, 3, 5};

struct WidgetRow {
    const char* name;
    const char* anchor;
    const char* mirroredAnchor;
    int offsetX;
    int offsetY;
};
// Rows are found by widget index, so their order must match the cases in DrawWidget and the
// visibility arrays set in Pass. The mirrored anchor swaps left and right, except for the last two
// rows, which stay where they are.
constexpr WidgetRow kWidgets[6] = {
    {"scoreboard", "bottom_right", "bottom_left", 10, 10},
    {"player detail", "bottom_right", "bottom_left", 10, 220},  // 255 with a footer
    {"player stats", "bottom_left", "bottom_right", 10, 10},
    {"innings detail", "bottom_left", "bottom_right", 10, 10},
    {"pregame logos", "bottom", "bottom", 0, 10},
    {"error widget", "bottom_right", "bottom_right", 10, 10},
};

// Carries the stop flag into the C callback. It lives on the stack of Get, which is enough because
// the transfer ends before Get returns.
struct Transfer {
    const std::atomic<bool>* stop;
};

// A non-zero result makes libcurl abort the transfer. Counting the bytes received also limits a
// reply that does not announce its length beforehand.
int onProgress(void* data, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<const Transfer*>(data);
    if (transfer->stop->load()) return 1;
    return downloaded > static_cast<curl_off_t>(DugoroBaseballWidgets::kMaxReplyBytes) ? 1 : 0;
}

// Gives 1 to 1000 ms, never 0: at 12345 the wait is 655, at exactly 12000 it is a full 1000. The
// second modulo keeps the remainder positive for a clock before the epoch.
int64_t nextWholeSecondWait() {
    const int64_t now = systemNowMs();
    return 1000 - ((now % 1000) + 1000) % 1000;
}

}  // namespace

std::string widgetTypeName(int index) { return index >= 0 && index < 6 ? kWidgets[index].name : "unknown"; }

DugoroBaseballWidgets::DugoroBaseballWidgets(int id, const std::string& customName, const std::vector<int>& cameras,
                                             int zIndex)
    : Service(id, customName, kServiceDugoroBaseballWidgets, cameras, zIndex),
      scoreBoardDrawer(std::make_shared<ScoreBoardDrawer>()),
      playerDetailDrawer(std::make_shared<PlayerDetailDrawer>()),
      playerStatsDrawer(std::make_shared<PlayerStatsDrawer>()),
      inningsDetailDrawer(std::make_shared<InningsDetailDrawer>()),
      pregameLogosDrawer(std::make_shared<PregameLogosDrawer>()),
      errorWidget(std::make_shared<ErrorWidget>()) {}

DugoroBaseballWidgets::~DugoroBaseballWidgets() {
    // The worker reads the members; it must be gone before they are.
    Stop(true);
}

// Values go straight into the members, so a configuration error part way leaves the earlier ones
// already replaced. False is returned for such an error, for an empty link and for a link without
// a usable game number.
bool DugoroBaseballWidgets::ParseConfiguration(const rapidjson::Value& config) {
    try {
        matchDetailLink = GetString(config, "matchDetailLink");
        matchListLink = GetString(config, "matchListLink");
        width = GetInt(config, "width");
        height = GetInt(config, "height");
        scale = GetFloat(config, "scale");
        font = optionalConfigText(config, "font");
        mirrored = GetBool(config, "mirrored");
        // A new state for each parse keeps anything learned about a former match out of the next
        // one.
        matchState = std::make_shared<MatchState>(matchClock);
        homeLogoPath = configText(config, "homeLogoPath");
        homeBackgroundColor = parseColor(configText(config, "teamHomeBackgroundColor"));
        homeTextColor = parseColor(configText(config, "teamHomeTextColor"));
        guestLogoPath = configText(config, "guestLogoPath");
        guestBackgroundColor = parseColor(configText(config, "teamGuestBackgroundColor"));
        guestTextColor = parseColor(configText(config, "teamGuestTextColor"));
        footerText = optionalConfigText(config, "footerText");
        footerImgPath = optionalConfigText(config, "footerImgPath");
        footerBackgroundColor = parseColor(optionalConfigText(config, "footerBackgroundColor"));
        footerTextColor = parseColor(optionalConfigText(config, "footerTextColor"));
        pregameWidgetText = configText(config, "pregameWidgetText");
    } catch (const ConfigError& error) {
        Logger::Log(std::string("Invalid DugoroBaseballWidgets service configuration: ") + error.what(),
                    Logger::Error);
        return false;
    }
    // Has to follow the reading of `mirrored` and the footer settings, which decide anchors and
    // offsets. The new placements hold a cached size of -1, so the first image drawn gets its
    // position computed with the new scale and frame size.
    placements = CreateWidgetPlacements();
    ResetDrawers();
    if (matchDetailLink.empty() || matchListLink.empty()) {
        Logger::Log("Baseball widgets: Match detail link or match list link is empty.", Logger::Debug);
        return false;
    }
    gameId = ParseGameId(matchDetailLink);
    if (gameId == 0) {
        Logger::Log("Baseball widgets: Invalid match ID in the provided link.", Logger::Debug);
        return false;
    }
    return true;
}

// Looks through the query part for a parameter named exactly gameId: "x?lang=en&gameId=42" gives
// 42, while "gameIds=42" does not match. The first match decides, even when its value is no
// number. 0 stands for every failure, so a game numbered 0 cannot be followed.
int DugoroBaseballWidgets::ParseGameId(const std::string& link) {
    const size_t mark = link.find('?');
    if (mark == std::string::npos) {
        Logger::Log("Match detail link contains no gameID", Logger::Debug);
        return 0;
    }
    std::vector<std::string> parts;
    StringUtils::SplitAny(link.substr(mark + 1), "&", parts);
    for (const std::string& part : parts) {
        const size_t eq = part.find('=');
        if (eq == std::string::npos || part.compare(0, eq, "gameId") != 0 || eq != 6) continue;
        const auto value = parseInt(part.substr(eq + 1));
        if (!value.second) {
            Logger::Log("GameID is not valid", Logger::Debug);
            return 0;
        }
        return value.first;
    }
    Logger::Log("Match detail link contains no gameID", Logger::Debug);
    return 0;
}

std::vector<DugoroBaseballWidgets::WidgetPlacement> DugoroBaseballWidgets::CreateWidgetPlacements() const {
    std::vector<WidgetPlacement> list;
    const bool footer = !footerImgPath.empty() || !footerText.empty();
    for (int i = 0; i < 6; i++) {
        WidgetPlacement p;
        p.anchor = mirrored ? kWidgets[i].mirroredAnchor : kWidgets[i].anchor;
        p.offsetX = kWidgets[i].offsetX;
        // The player detail sits above the scoreboard in the same corner, so a footer text or
        // image moves it up by 35 units, from 220 to 255.
        p.offsetY = i == 1 && footer ? 255 : kWidgets[i].offsetY;
        list.push_back(p);
    }
    return list;
}

void DugoroBaseballWidgets::ResetDrawers() {
    scoreBoardDrawer->Reset();
    playerDetailDrawer->Reset();
    playerStatsDrawer->Reset();
    inningsDetailDrawer->Reset();
    pregameLogosDrawer->Reset();
    errorWidget->Reset();
}

void DugoroBaseballWidgets::UpdateWidgetPosition(const Image& image, WidgetPlacement& p) const {
    const int w = static_cast<int>(image.GetWidth()), h = static_cast<int>(image.GetHeight());
    // The position depends on the image size and on settings that change only with a new parse,
    // which also replaces the placements. An unchanged image size therefore means an unchanged
    // position.
    if (w == p.cachedWidth && h == p.cachedHeight) return;
    p.cachedWidth = w;
    p.cachedHeight = h;
    const auto [x, y] = computeAnchorPosition(anchorFromName(p.anchor), scaledSide(static_cast<float>(p.offsetX), scale),
                                              scaledSide(static_cast<float>(p.offsetY), scale), w, h, width, height);
    p.normalizedX = normalizePosition(x, width, true);
    p.normalizedY = normalizePosition(y, height, true);
}

// Each case builds an input from the documents, adds the configured look and hands it to its
// drawer. An index outside 0 to 5 gives an empty image rather than null, because Render treats
// null as a failed drawing.
std::shared_ptr<Image> DugoroBaseballWidgets::DrawWidget(int index, const rapidjson::Value& matchElement,
                                                         const rapidjson::Value& ott) {
    switch (index) {
        case 0: {
            auto in = readScoreBoardInput(*matchState, matchElement, ott);
            in->font = font;
            in->homeBackgroundColor = homeBackgroundColor;
            in->homeTextColor = homeTextColor;
            in->guestBackgroundColor = guestBackgroundColor;
            in->guestTextColor = guestTextColor;
            in->scale = scale;
            in->footerImgPath = footerImgPath;
            in->footerText = footerText;
            in->footerBackgroundColor = footerBackgroundColor;
            in->footerTextColor = footerTextColor;
            return scoreBoardDrawer->Draw(in);
        }
        case 1: {
            auto in = readPlayerDetailInput(ott);
            in->font = font;
            in->scale = scale;
            return playerDetailDrawer->Draw(in);
        }
        case 2: {
            auto in = readPlayerStatsInput(*matchState, ott);
            in->font = font;
            in->scale = scale;
            in->homeLogoPath = homeLogoPath;
            in->guestLogoPath = guestLogoPath;
            in->homeColor = homeBackgroundColor;
            in->guestColor = guestBackgroundColor;
            return playerStatsDrawer->Draw(in);
        }
        case 3: {
            auto in = readInningsDetailInput(*matchState, matchElement, ott);
            in->font = font;
            in->scale = scale;
            return inningsDetailDrawer->Draw(in);
        }
        case 4: {
            auto in = readPregameLogosInput(matchElement);
            in->font = font;
            in->scale = scale;
            in->homeLogoPath = homeLogoPath;
            in->guestLogoPath = guestLogoPath;
            in->title = pregameWidgetText;
            return pregameLogosDrawer->Draw(in);
        }
        // Needs neither document, so it can be drawn when both are null after a failed fetch.
        case 5: return errorWidget->Draw("Failed to fetch game data.", scale);
        default: return std::make_shared<Image>();
    }
}

// Expects `visible` to be set already and `placements` to hold six entries. Hidden widgets have
// their slots cleared. A runtime error in one widget is noted and the loop goes on, so the others
// are still drawn and a single log line names all that failed.
void DugoroBaseballWidgets::Render(const rapidjson::Value& matchElement, const rapidjson::Value& ott) {
    std::string errors;
    for (int index : kRenderOrder) {
        if (!visible[index]) {
            RemoveImage(static_cast<unsigned>(index));
            continue;
        }
        try {
            auto image = DrawWidget(index, matchElement, ott);
            if (!image) throw std::runtime_error("Couldn't render the image");
            WidgetPlacement& p = placements[static_cast<size_t>(index)];
            UpdateWidgetPosition(*image, p);
            ShowImageInSlot(static_cast<unsigned>(index), image, width, height, p.normalizedX, p.normalizedY);
        } catch (const std::runtime_error& error) {
            errors += "Failed to draw " + widgetTypeName(index) + " (" + error.what() + "), ";
        }
    }
    if (!errors.empty()) {
        // Each entry ends in a comma and a space; the last pair is cut off.
        errors.resize(errors.size() - 2);
        Logger::Log("Baseball widgets: " + errors, Logger::Warning);
    }
}

// False means there was no reply object at all. True does not mean success: callers must also look
// at `curlCode`, `status` and the body, which is left empty after a transfer error or when it
// exceeds the size limit.
bool DugoroBaseballWidgets::Get(const std::string& url, int& curlCode, int& status, std::string& body) {
    Transfer transfer{&fetchStop};
    auto reply = HttpManager::Get(url, "", 10, [&transfer](CURL* curl) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
    });
    if (!reply) return false;
    curlCode = reply->curlCode;
    status = reply->status;
    body = reply->curlCode == 0 && reply->body.size() <= kMaxReplyBytes ? std::move(reply->body) : std::string();
    return true;
}

// Returns the list element whose gameId equals the configured one, and throws when there is none,
// so the result is never null.
std::unique_ptr<rapidjson::Document> DugoroBaseballWidgets::FetchMatchList() {
    try {
        Logger::Log("Baseball widgets: Request for general match data sent...", Logger::Debug);
        int curlCode = -1, status = 0;
        std::string body;
        if (!Get(matchListLink, curlCode, status, body) || curlCode != 0 || body.empty()) {
            throw MatchListFetchError("Failed to fetch match data");
        }
        auto list = parseServiceReply(body, kMaxJsonDepth);
        if (!list->IsArray()) throw MatchListFetchError("Invalid data fetched.");
        for (const auto& element : list->GetArray()) {
            if (GetInt(element, "gameId") != gameId) continue;
            auto match = std::make_unique<rapidjson::Document>();
            // Copies the element into the new document's own allocator. The list is freed on
            // return, and a match still pointing into its memory would dangle.
            match->CopyFrom(element, match->GetAllocator());
            return match;
        }
        // MatchListFetchError derives from std::exception, not std::runtime_error, so it passes
        // the handler below untouched; that handler converts runtime errors, such as those from
        // parsing, into the same type.
        throw MatchListFetchError("MatchID was not found in the match list.");
    } catch (const std::runtime_error& error) {
        throw MatchListFetchError(error.what());
    }
}

std::unique_ptr<rapidjson::Document> DugoroBaseballWidgets::FetchMatchData() {
    try {
        Logger::Log("Baseball widgets: Request for OTT match data sent...", Logger::Debug);
        int curlCode = -1, status = 0;
        std::string body;
        if (!Get(matchDetailLink, curlCode, status, body) || curlCode != 0 || body.empty() || status != 200) {
            throw OTTFetchError("Failed to fetch match data");
        }
        // Comes after the checks, so a failed transfer leaves the previous documents to the worker
        // until the error is handed over.
        ReleaseLatest();
        return parseServiceReply(body, kMaxJsonDepth);
    } catch (const std::runtime_error& error) {
        throw OTTFetchError(error.what());
    }
}

// Null documents are allowed and become JSON null values. A fetch error is rethrown here so that
// its type picks the widget; the match state is not updated in that case.
void DugoroBaseballWidgets::Pass(const rapidjson::Value* matchElement, const rapidjson::Value* ott,
                                 const std::exception_ptr& fetchError) {
    static const rapidjson::Value kNull;
    const rapidjson::Value& match = matchElement ? *matchElement : kNull;
    const rapidjson::Value& data = ott ? *ott : kNull;
    try {
        if (fetchError) std::rethrow_exception(fetchError);
        visible = matchState->Update(match, data);
    } catch (const MatchListFetchError& error) {
        Logger::Log(std::string("Baseball widgets: Failed to fetch match list data (") + error.what() + ")",
                    Logger::Warning);
        visible = {false, false, false, false, false, true};
    } catch (const OTTFetchError& error) {
        Logger::Log(std::string("Baseball widgets: Failed to fetch OTT match data (") + error.what() + ")",
                    Logger::Debug);
        // Only the pregame logos are shown. They are drawn from the match element, which FetchLoop
        // had already stored when the second fetch failed.
        visible = {false, false, false, false, true, false};
    } catch (const std::runtime_error& error) {
        // Malformed data shows the error widget rather than an outdated game.
        Logger::Log(std::string("Baseball widgets: Invalid data fetched (") + error.what() + ")", Logger::Error);
        visible = {false, false, false, false, false, true};
    }
    Render(match, data);
}

void DugoroBaseballWidgets::ReleaseLatest() {
    std::lock_guard<std::mutex> guard(fetchLock);
    latest = Fetched();
}

void DugoroBaseballWidgets::FetchLoop() {
    while (!fetchStop.load()) {
        Fetched result;
        // Set for failures too, since the worker skips a result that is not ready and would never
        // see the error.
        result.ready = true;
        try {
            result.matchElement = FetchMatchList();
            result.ott = FetchMatchData();
        } catch (...) {
            // An exception leaving a thread function would end the process, so it is stored and
            // handed to the worker instead.
            result.error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> guard(fetchLock);
            latest = std::move(result);
        }
        fetchReady.notify_all();
        std::unique_lock<std::mutex> lock(fetchLock);
        fetchReady.wait_for(lock, std::chrono::milliseconds(nextWholeSecondWait()), [this] { return fetchStop.load(); });
    }
}

// The fetch thread lives within one call: it is started after the old stop flag and results are
// cleared, and joined before the drawers are reset.
void DugoroBaseballWidgets::Run() {
    fetchStop.store(false);
    {
        std::lock_guard<std::mutex> guard(fetchLock);
        latest = Fetched();
    }
    std::thread fetcher(&DugoroBaseballWidgets::FetchLoop, this);
    while (!IsStopRequested()) {
        ClearWake();
        {
            Fetched current;
            {
                std::lock_guard<std::mutex> guard(fetchLock);
                // Copies only shared pointers, so the lock is held briefly. The copy keeps the
                // documents alive while they are drawn, even if the fetch thread releases its own
                // meanwhile.
                current = latest;
            }
            // Until the first fetch has come back there is nothing to draw.
            // The documents are let go before the wait, so the fetch thread
            // can free them before it parses the next answer.
            if (current.ready) Pass(current.matchElement.get(), current.ott.get(), current.error);
        }
        WaitFor(static_cast<int>(nextWholeSecondWait()));
    }
    {
        // Setting the flag under the lock keeps the wake-up from being lost between the fetch
        // thread's check of the flag and its sleep. A running transfer sees the flag in
        // onProgress.
        std::lock_guard<std::mutex> guard(fetchLock);
        fetchStop.store(true);
    }
    fetchReady.notify_all();
    fetcher.join();
    ResetDrawers();
}
