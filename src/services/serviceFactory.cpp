#include "services/serviceFactory.h"

#include "services/accuWeather.h"
#include "services/baseballScoreBoard.h"
#include "services/customGraphics.h"
#include "services/dugoroBaseballWidgets.h"
#include "services/images.h"
#include "services/infoTickerOverlay.h"
#include "services/pipOverlay.h"
#include "services/ptzCompass.h"
#include "services/ptzOverlay.h"
#include "services/scoreBoard.h"
#include "services/scoreOverview.h"
#include "services/screenSharingOverlay.h"
#include "services/scripterOverlay.h"
#include "services/service.h"

// Each service class adds its header here and its entry in kMakers below.

namespace {

using Maker = std::shared_ptr<Service> (*)(int id, const std::string& customName,
                                           const std::vector<int>& cameras, int zIndex);

template <class T>
std::shared_ptr<Service> make(int id, const std::string& customName, const std::vector<int>& cameras,
                              int zIndex) {
    return std::make_shared<T>(id, customName, cameras, zIndex);
}

// Indexed by type code: one maker for every type below kUnknownServiceType.
constexpr Maker kMakers[kUnknownServiceType] = {
    /* 0 kServiceAccuWeather           AccuWeather           */ make<AccuWeather>,
    /* 1 kServicePtz                   PtzOverlay            */ make<PtzOverlay>,
    /* 2 kServiceImages                Images                */ make<Images>,
    /* 3 kServiceScripter              ScripterOverlay       */ make<ScripterOverlay>,
    /* 4 kServicePip                   PipOverlay            */ make<PipOverlay>,
    /* 5 kServiceInfoTicker            InfoTickerOverlay     */ make<InfoTickerOverlay>,
    /* 6 kServicePtzCompass            PTZCompass            */ make<PTZCompass>,
    /* 7 kServiceCustomGraphics        CustomGraphics        */ make<CustomGraphics>,
    /* 8 kServiceScoreBoard            ScoreBoard            */ make<ScoreBoard>,
    /* 9 kServiceScoreOverview         ScoreOverview         */ make<ScoreOverview>,
    /* 10 kServiceBaseballScoreBoard   BaseballScoreBoard    */ make<BaseballScoreBoard>,
    /* 11 kServiceDugoroBaseballWidgets DugoroBaseballWidgets */ make<DugoroBaseballWidgets>,
    /* 12 kServiceScreenSharing        ScreenSharingOverlay  */ make<ScreenSharingOverlay>,
};


}  // namespace

std::shared_ptr<Service> createService(int type, int id, const std::string& customName,
                                       const std::vector<int>& cameras, int zIndex) {
    if (type < 0 || type >= kUnknownServiceType || kMakers[type] == nullptr) {
        return nullptr;
    }
    return kMakers[type](id, customName, cameras, zIndex);
}
