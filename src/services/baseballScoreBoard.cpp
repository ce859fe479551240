/*
 * Turns a configuration object into the drawer's input record and redraws the board from a worker
 * loop. ParseConfiguration fills the members while the worker is stopped. Run then stamps the
 * current play time into the shared record, draws it, shows the picture and sleeps until the next
 * whole minute of play time. The play time is never counted up: GetPlayTime derives it afresh from
 * a base value and the wall clock, so slow drawing or late wake-ups add no drift.
 */
#include "services/baseballScoreBoard.h"

#include "services/baseball/drawerFrame.h"
#include "utils/logger.h"
#include "utils/overlay/image.h"

using namespace ServiceConfig;

BaseballScoreBoard::BaseballScoreBoard(int id, const std::string& customName, const std::vector<int>& cameras,
                                       int zIndex)
    : Service(id, customName, kServiceBaseballScoreBoard, cameras, zIndex) {}

BaseballScoreBoard::~BaseballScoreBoard() {
    // The worker reads the members; it must be gone before they are.
    Stop(true);
}

int64_t BaseballScoreBoard::NowMs() const { return clock ? clock() : systemNowMs(); }

std::shared_ptr<ScoreBoardDrawer::DrawerInput> BaseballScoreBoard::ParseDrawerInput(const rapidjson::Value& config) {
    auto in = std::make_shared<ScoreBoardDrawer::DrawerInput>();
    in->scale = GetFloat(config, "scale");
    in->font = optionalConfigText(config, "font");
    in->matchFinished = GetBool(config, "matchFinished");
    in->homeName = configText(config, "teamHomeShortname");
    in->guestName = configText(config, "teamGuestShortname");
    in->homeScore = GetInt(config, "teamHomeCurrentScore");
    in->guestScore = GetInt(config, "teamGuestCurrentScore");
    in->homeBackgroundColor = parseColor(configText(config, "teamHomeBackgroundColor"));
    in->guestBackgroundColor = parseColor(configText(config, "teamGuestBackgroundColor"));
    in->homeTextColor = parseColor(configText(config, "teamHomeTextColor"));
    in->guestTextColor = parseColor(configText(config, "teamGuestTextColor"));
    // The list gets three entries whatever the configuration holds, so a missing, short or
    // mistyped "bases" array leaves the remaining bases empty instead of failing the parse.
    in->bases.assign(3, false);
    if (config.IsObject()) {
        auto bases = config.FindMember("bases");
        if (bases != config.MemberEnd() && bases->value.IsArray()) {
            const auto& list = bases->value;
            // Only JSON true marks a base; any other element leaves it empty.
            for (rapidjson::SizeType i = 0; i < 3 && i < list.Size(); i++) in->bases[i] = list[i].IsTrue();
        }
    }
    in->homeInning = GetBool(config, "homeInning");
    in->inning = GetInt(config, "inning");
    in->outs = GetInt(config, "outs");
    in->balls = GetInt(config, "balls");
    in->strikes = GetInt(config, "strikes");
    in->footerImgPath = optionalConfigText(config, "footerImgPath");
    in->footerText = optionalConfigText(config, "footerText");
    in->footerBackgroundColor = parseColor(optionalConfigText(config, "footerBackgroundColor"));
    in->footerTextColor = parseColor(optionalConfigText(config, "footerTextColor"));
    return in;
}

bool BaseballScoreBoard::ParseConfiguration(const rapidjson::Value& config) {
    try {
        // Everything is read into locals first. A ConfigError from any key therefore leaves the
        // previous input, placement and clock base untouched, and the assignments below take
        // effect together.
        auto parsed = ParseDrawerInput(config);
        OverlayPlacement readAnchor = OverlayPlacement::Read(config);
        const int64_t timestamp = GetInt64(config, "baseTimeTimestamp");
        const int playTime = GetInt(config, "baseTimePlaytime");
        const bool running = GetBool(config, "timeIsRunning");

        input = std::move(parsed);
        anchor = std::move(readAnchor);
        baseTimestamp = timestamp;
        basePlayTime = playTime;
        timeIsRunning = running;
        return true;
    } catch (const ConfigError& error) {
        Logger::Log(std::string("Invalid BaseballScoreBoard service configuration: ") + error.what(),
                    Logger::Error);
        return false;
    }
}

int64_t BaseballScoreBoard::GetPlayTime(int64_t nowMs) const {
    if (!timeIsRunning) return basePlayTime;
    // With a base play time of 90000 and a clock 5000 ms past baseTimestamp this gives 95000. A
    // baseTimestamp still ahead gives less than the base, possibly a negative time; extreme
    // timestamps stop at the int64 limits instead of overflowing.
    return saturatingAdd(basePlayTime, saturatingSub(nowMs, baseTimestamp));
}

int BaseballScoreBoard::NextRedrawWait(int64_t playTime) {
    // Floor remainder: before the clock's start (negative play time) the next
    // redraw still comes at the next whole minute, the start included.
    int64_t into = playTime % 60000;
    if (into < 0) into += 60000;
    // At 45000 into the minute the wait is 15000. From 59001 on the remainder would be under a
    // second, so 1000 is used and that redraw lands just after the minute. A play time of -500
    // becomes 59500 and also waits 1000.
    return into < 59001 ? static_cast<int>(60000 - into) : 1000;
}

void BaseballScoreBoard::Run() {
    auto drawer = std::make_shared<ScoreBoardDrawer>();
    DrawerPlacement placement;
    for (;;) {
        if (IsStopRequested() || !input) return;
        ClearWake();
        input->playTime = GetPlayTime();
        if (auto image = drawer->Draw(input)) {
            placement.Update(anchorFromName(anchor.coordSystem), anchor.pos_x, anchor.pos_y,
                             static_cast<int>(image->GetWidth()), static_cast<int>(image->GetHeight()),
                             anchor.width, anchor.height);
            ShowImage(image, anchor.width, anchor.height, placement.x, placement.y);
            // The play time is read again because drawing took time; reusing the value stamped
            // above would make the next redraw late by that much.
            WaitFor(NextRedrawWait(GetPlayTime()));
        } else {
            // No picture came back, so the minute rhythm is dropped and drawing is tried again
            // after five seconds.
            WaitFor(5000);
        }
    }
}
