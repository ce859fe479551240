#pragma once

#include "api/httpHandlers.h"

// "/fetch_mjpeg_image.cgi": one JPEG frame of the MJPEG stream at the
// argument "mjpeg_url", fetched by a short-lived picture-in-picture object.
MHD_Result handleFetchMjpegImage(MHD_Connection* connection, HttpRequestState& state);
