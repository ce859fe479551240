#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/service.h"
#include "services/serviceConfig.h"
#include "skia/skia.h"

class Image;

// Both teams as the scoreboard and the score overview configure them: names
// (under the caller's keys), then colours, logo paths and scores, in the
// order of their keys.
struct ScoreTeams {
    std::string homeName;
    std::string guestName;
    RgbaColor homeBackgroundColor;  // opaque black until configured
    RgbaColor guestBackgroundColor;
    RgbaColor homeTextColor;
    RgbaColor guestTextColor;
    std::string homeLogoPath;  // "file://..."; empty: no logo
    std::string guestLogoPath;
    int homeScore = 0;
    int guestScore = 0;
    static ScoreTeams Read(const rapidjson::Value& config, const std::string& homeNameKey,
                           const std::string& guestNameKey);
};

// What the scoreboard and the score overview read differently; the rest of
// their configuration, and the way it is read, is the same.
struct ScoreForm {
    std::string name;                   // as in "Invalid <name> service configuration: "
    std::vector<std::string> fontKeys;  // optional font keys, read after "scale", in this order
    std::string homeNameKey;
    std::string guestNameKey;
};

// The common frame of the scoreboard and the score overview: content from
// the configuration only, fonts, logos and surface loaded at the worker's
// first pass after each configuration and kept until the next one or until
// the worker ends; each pass draws and shows the picture, then waits.
//
// Threads: ParseConfiguration runs on the main loop while the worker is
// stopped; everything else on the worker. No lock.
class ScoreService : public Service {
public:
    // Milliseconds since the Unix epoch, system clock. Replaceable in tests.
    using Clock = std::function<int64_t()>;

    ScoreService(int id, const std::string& customName, int type, const std::vector<int>& cameras, int zIndex,
                 ScoreForm form);

    // Anchor, "scale", the form's fonts, the teams, then the service's own
    // keys; nothing is kept unless every key reads, and a configuration that
    // is kept loads the resources afresh.
    bool ParseConfiguration(const rapidjson::Value& config) final;
    void Run() override;

    // Fonts, logos and surface; false (logged) when a logo or the surface
    // cannot be had. Fonts never fail: a key that names no font falls back.
    virtual bool LoadResources() = 0;
    // Empty logos, no surface; fonts stay until the next load.
    void ReleaseResources();
    // The picture on the loaded surface; null when nothing is loaded.
    virtual std::shared_ptr<Image> Draw() = 0;
    bool HasSurface() const { return surface != nullptr; }
    void SetClock(Clock c) { clock = std::move(c); }

protected:
    // Reads the service's own keys (ConfigError when one is wrong) and returns
    // what keeps them, called only once every key of the configuration has read.
    virtual std::function<void()> ReadOwnSettings(const rapidjson::Value& config) = 0;
    // Milliseconds from the end of a pass to the next.
    virtual int RedrawWait() = 0;
    int64_t NowMs() const;
    // Fresh logos fitted into maxWidth x maxHeight pixels; false after
    // logging `homeMessage` or `guestMessage` (warning).
    bool LoadLogos(int maxWidth, int maxHeight, const std::string& homeMessage, const std::string& guestMessage);

    OverlayPlacement anchor;
    float scale = 1.0f;
    std::vector<std::string> fontKeys;  // the form's font keys' values; empty: the default font
    ScoreTeams teams;
    std::shared_ptr<Image> homeLogo;
    std::shared_ptr<Image> guestLogo;
    sk_sp<SkSurface> surface;

private:
    const ScoreForm form;
    Clock clock;
};
