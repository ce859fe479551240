#pragma once

#include <memory>
#include <string>
#include <vector>

#include "services/baseball/scoreService.h"

// A wide match card: both team names on coloured bars, each logo in a white
// disc at the outer ends, a two-coloured disc in the middle with the scores
// or "VS", and an optional description label at the top. Everything comes
// from the configuration; redrawn every 30 seconds.
class ScoreOverview : public ScoreService {
public:
    static constexpr int kRedrawMs = 30000;

    ScoreOverview(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex);
    ~ScoreOverview() override;

    bool LoadResources() override;
    std::shared_ptr<Image> Draw() override;

protected:
    std::function<void()> ReadOwnSettings(const rapidjson::Value& config) override;
    int RedrawWait() override { return kRedrawMs; }

private:
    bool scoreVisible = false;
    std::string description;  // empty: no label
    SkFont textFont;
    SkFont scoreFont;
};
