/*
 * Holds the worker loop and configuration handling that derived score services share, leaving
 * their own keys, loading, drawing and redraw interval to virtual methods. ParseConfiguration
 * swaps in a complete new set of values and drops the surface. Run takes the missing surface as
 * the sign to call LoadResources, then draws, places and shows the picture and waits. The surface
 * is thus the link between a new configuration and the next load.
 */
#include "services/baseball/scoreService.h"

#include <utility>

#include "services/baseball/drawerFrame.h"
#include "utils/overlay/image.h"
#include "utils/logger.h"

using namespace ServiceConfig;

ScoreTeams ScoreTeams::Read(const rapidjson::Value& config, const std::string& homeNameKey,
                            const std::string& guestNameKey) {
    ScoreTeams t;
    t.homeName = configText(config, homeNameKey);
    t.guestName = configText(config, guestNameKey);
    t.homeBackgroundColor = parseColor(configText(config, "teamHomeBackgroundColor"));
    t.guestBackgroundColor = parseColor(configText(config, "teamGuestBackgroundColor"));
    t.homeTextColor = parseColor(configText(config, "teamHomeTextColor"));
    t.guestTextColor = parseColor(configText(config, "teamGuestTextColor"));
    t.homeLogoPath = configText(config, "teamHomeImgPath");
    t.guestLogoPath = configText(config, "teamGuestImgPath");
    t.homeScore = GetInt(config, "teamHomeCurrentScore");
    t.guestScore = GetInt(config, "teamGuestCurrentScore");
    return t;
}

ScoreService::ScoreService(int id, const std::string& customName, int type, const std::vector<int>& cameras,
                           int zIndex, ScoreForm form)
    : Service(id, customName, type, cameras, zIndex),
      homeLogo(std::make_shared<Image>()),
      guestLogo(std::make_shared<Image>()),
      form(std::move(form)) {
    // The parameter of the same name has been moved from by now, so the size must come from the
    // member.
    fontKeys.resize(this->form.fontKeys.size());
}

bool ScoreService::ParseConfiguration(const rapidjson::Value& config) {
    try {
        // Everything is read into locals first. A ConfigError from any of these reads leaves by
        // the catch before a member has changed, so the previous configuration and its resources
        // stay in use.
        OverlayPlacement readAnchor = OverlayPlacement::Read(config);
        const float readScale = GetFloat(config, "scale");
        std::vector<std::string> readFonts;
        for (const std::string& key : form.fontKeys) readFonts.push_back(optionalConfigText(config, key));
        ScoreTeams readTeams = ScoreTeams::Read(config, form.homeNameKey, form.guestNameKey);
        // The derived service reads its keys now but hands back a function that stores them, which
        // lets its values take part in the same all-or-nothing step.
        const std::function<void()> keepOwn = ReadOwnSettings(config);

        anchor = std::move(readAnchor);
        scale = readScale;
        fontKeys = std::move(readFonts);
        teams = std::move(readTeams);
        keepOwn();
    } catch (const ConfigError& error) {
        Logger::Log("Invalid " + form.name + " service configuration: " + error.what(), Logger::Error);
        return false;
    }
    ReleaseResources();
    return true;
}

int64_t ScoreService::NowMs() const { return clock ? clock() : systemNowMs(); }

void ScoreService::ReleaseResources() {
    // The logos are replaced by empty images rather than null, so the pointers stay valid to use
    // between a release and the next load.
    homeLogo = std::make_shared<Image>();
    guestLogo = std::make_shared<Image>();
    surface.reset();
}

bool ScoreService::LoadLogos(int maxWidth, int maxHeight, const std::string& homeMessage,
                             const std::string& guestMessage) {
    // An empty path is no failure: the logo stays an empty image and loading goes on. A path that
    // cannot be loaded ends the method, so after a home failure the guest logo has not been
    // touched.
    homeLogo = std::make_shared<Image>();
    if (!teams.homeLogoPath.empty() && !homeLogo->LoadSkiaFit(teams.homeLogoPath, maxWidth, maxHeight)) {
        Logger::Log(homeMessage, Logger::Warning);
        return false;
    }
    guestLogo = std::make_shared<Image>();
    if (!teams.guestLogoPath.empty() && !guestLogo->LoadSkiaFit(teams.guestLogoPath, maxWidth, maxHeight)) {
        Logger::Log(guestMessage, Logger::Warning);
        return false;
    }
    return true;
}

void ScoreService::Run() {
    DrawerPlacement placement;
    for (;;) {
        if (IsStopRequested()) {
            ReleaseResources();
            return;
        }
        // Cleared before loading and drawing, not after, so that a wake arriving during this work
        // is not wiped out before the wait below.
        ClearWake();
        if (!surface && !LoadResources()) {
            // A failed load is tried again after five seconds for as long as no stop is requested.
            WaitFor(5000);
            continue;
        }
        if (auto image = Draw()) {
            // The placement is worked out on every pass from the size of the picture just drawn. A
            // null picture is skipped, and the loop still waits before the next pass.
            placement.Update(anchorFromName(anchor.coordSystem), anchor.pos_x, anchor.pos_y,
                             static_cast<int>(image->GetWidth()), static_cast<int>(image->GetHeight()),
                             anchor.width, anchor.height);
            ShowImage(image, anchor.width, anchor.height, placement.x, placement.y);
        }
        WaitFor(RedrawWait());
    }
}
