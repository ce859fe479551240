#pragma once

#include "api/httpHandlers.h"

// Fetches of the route that may run at once; more are answered 503 at once.
// Each holds one of the API's connection threads for up to the fetch's time
// limit and buffers up to MjpegParser::kMaxBuffered.
inline constexpr unsigned kMaxMjpegFetches = 8;

// "/fetch_mjpeg_image.cgi": one JPEG frame of the MJPEG stream at the
// argument "mjpeg_url", fetched by a short-lived picture-in-picture object.
MHD_Result handleFetchMjpegImage(MHD_Connection* connection, HttpRequestState& state);
