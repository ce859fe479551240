/*
 * Wraps a Cairo picture handed in by a caller in an Image and shows it in the base's slot 0.
 */
#include "services/scripterOverlay.h"

#include "utils/overlay/image.h"

ScripterOverlay::ScripterOverlay(int id, const std::string& customName, const std::vector<int>& cameras,
                                 int zIndex)
    : Service(id, customName, kServiceScripter, cameras, zIndex) {}

ScripterOverlay::~ScripterOverlay() { Stop(false); }

bool ScripterOverlay::ShowImage(const std::shared_ptr<ImageDataCairo>& data, int frameWidth, int frameHeight,
                                double x, double y) {
    auto image = std::make_shared<Image>();
    image->SetImageDataCairo(data);
    return Service::ShowImage(image, frameWidth, frameHeight, x, y);
}

// Slot 0 is the one ShowImage fills.
void ScripterOverlay::RemoveImage() { Service::RemoveImage(0); }

// Reads nothing and accepts any document, so the service counts as configured after its first one
// and Start can take effect.
bool ScripterOverlay::ParseConfiguration(const rapidjson::Value&) { return true; }
