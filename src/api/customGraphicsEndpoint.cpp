#include "api/customGraphicsEndpoint.h"

#include "appContext.h"
#include "services/customGraphics.h"
#include "services/serviceManager.h"
#include "utils/logger.h"

MHD_Result handleCustomGraphics(MHD_Connection* connection, HttpRequestState& state) {
    Logger::Log("CustomGraphics overlay request", Logger::Debug);
    const std::string id = state.GetArgument("service_id");
    const std::string name = state.GetArgument("service_name");
    if (id.empty() && name.empty()) {
        return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST,
                                 "HttpServer: Parameter service_id or service_name has to be specified");
    }
    std::shared_ptr<ServiceManager> manager = getAppContext().serviceManager;
    std::shared_ptr<ServiceManager::ServiceConfiguration> entry =
        manager ? manager->FindServiceByText(id, name) : nullptr;
    std::shared_ptr<Service> service = entry ? entry->service : nullptr;
    if (!service) {
        return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST, "HttpServer: Service not found");
    }
    auto customGraphics = std::dynamic_pointer_cast<CustomGraphics>(service);
    // A service of another type is no custom graphics service to update.
    if (service->GetType() != kServiceCustomGraphics || !customGraphics) {
        return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST, "HttpServer: Service not found");
    }
    const std::string result = customGraphics->HandleHttpRequest(state);
    if (result.empty()) {
        return sendStatusResponse(connection, MHD_HTTP_OK, "OK");
    }
    return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST, "HttpServer: Error - " + result);
}
