#pragma once

#include <memory>
#include <string>

#include "api/httpHandlers.h"
#include "appContext.h"
#include "services/service.h"
#include "services/serviceManager.h"
#include "utils/logger.h"

// The routes that hand a request to one running service ("/infoticker.cgi",
// "/customGraphics.cgi"): the service is chosen by "service_id" or
// "service_name" and must be of `type` and of class T; `update` returns "" on
// success or the error text put behind "HttpServer: Error - ".
template <class T>
MHD_Result handleServiceUpdate(MHD_Connection* connection, HttpRequestState& state, const char* logLine, int type,
                               std::string (T::*update)(const HttpRequestState&)) {
    Logger::Log(logLine, Logger::Debug);
    const std::string id = state.GetArgument("service_id");
    const std::string name = state.GetArgument("service_name");
    if (id.empty() && name.empty()) {
        return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST,
                                 "HttpServer: Parameter service_id or service_name has to be specified");
    }
    std::shared_ptr<ServiceManager> manager = getAppContext().serviceManager;
    std::shared_ptr<ServiceManager::ServiceConfiguration> entry =
        manager ? manager->FindServiceByText(id, name) : nullptr;
    // Held for the whole call: the service may be removed meanwhile.
    std::shared_ptr<Service> service = entry ? entry->service : nullptr;
    // A service of another type is no service of this kind to update.
    if (!service || service->GetType() != type) {
        return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST, "HttpServer: Service not found");
    }
    auto target = std::dynamic_pointer_cast<T>(service);
    if (!target) {
        return sendErrorResponse(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "HttpServer: Invalid service type");
    }
    const std::string result = ((*target).*update)(state);
    if (result.empty()) {
        return sendStatusResponse(connection, MHD_HTTP_OK, "OK");
    }
    return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST, "HttpServer: Error - " + result);
}
