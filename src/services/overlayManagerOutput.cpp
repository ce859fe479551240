#include "appContext.h"
#include "services/serviceOverlay.h"
#include "utils/overlay/overlayManager2.h"

namespace {

// Looks the overlay manager up at every call: slots are made before the
// context holds one in tests and tools, and the context keeps it until
// process exit, after every service has been stopped.
class ProgramOverlayOutput : public OverlayOutput {
public:
    bool Display(const std::shared_ptr<Image>& image, unsigned frameIndex, int camera, double x, double y,
                 int frameWidth, int frameHeight, int overlayId, unsigned zIndex) override {
        auto manager = getAppContext().overlayManager;
        return manager &&
               manager->DisplayOverlayImg(image, frameIndex, camera, x, y, frameWidth, frameHeight, overlayId, zIndex);
    }
    void Remove(int overlayId) override {
        if (auto manager = getAppContext().overlayManager) {
            manager->RemoveOverlayImg(overlayId);
        }
    }
};

}  // namespace

std::shared_ptr<OverlayOutput> makeProgramOverlayOutput() {
    return std::make_shared<ProgramOverlayOutput>();
}
