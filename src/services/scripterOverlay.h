#pragma once

#include <memory>
#include <string>
#include <vector>

#include "services/service.h"

class ImageDataCairo;

// The passive service of type 3 ("scripter"): it never draws by itself and
// shows what the drawing API hands it. Either an entry of the services
// document, or a drawing connection's own overlay (id 0, never started).
class ScripterOverlay : public Service {
public:
    ScripterOverlay(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex);
    ~ScripterOverlay() override;

    // x, y: normalised camera coordinates (-1..1) of the picture's top-left corner.
    // False when it did not reach every camera (Service::ShowImage).
    bool ShowImage(const std::shared_ptr<ImageDataCairo>& data, int frameWidth, int frameHeight, double x,
                   double y);
    void RemoveImage();

    bool ParseConfiguration(const rapidjson::Value& config) override;
    // Ends at once: the service counts as running from Start to Stop all the same.
    void Run() override {}
};
