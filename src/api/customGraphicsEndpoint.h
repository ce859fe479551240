#pragma once

#include "api/httpHandlers.h"

// "/customGraphics.cgi" and "/textAndBackground.cgi": updates of a running
// custom graphics service, chosen by "service_id" or "service_name".
MHD_Result handleCustomGraphics(MHD_Connection* connection, HttpRequestState& state);
