#pragma once

#include "api/httpHandlers.h"

// "/infoticker.cgi": a new text for a running ticker whose source is "text",
// chosen by "service_id" or "service_name"; GET takes the argument "text",
// other methods the body.
MHD_Result handleInfoTicker(MHD_Connection* connection, HttpRequestState& state);
