#include "services/serviceOverlay.h"

// Until the overlay manager is wired in, pictures go nowhere.
std::shared_ptr<OverlayOutput> makeProgramOverlayOutput() {
    return nullptr;
}
