/*
 * Hands custom graphics update requests to the shared service-update handler, supplying the
 * service type, log label, kind and member function.
 */
#include "api/customGraphicsEndpoint.h"

#include "api/serviceUpdateRoute.h"
#include "services/customGraphics.h"

MHD_Result handleCustomGraphics(MHD_Connection* connection, HttpRequestState& state) {
    return handleServiceUpdate<CustomGraphics>(connection, state, "CustomGraphics overlay request",
                                               kServiceCustomGraphics, &CustomGraphics::HandleHttpRequest);
}
