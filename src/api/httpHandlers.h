#pragma once

#include <string>

#include "api/httpServer.h"

// Route handlers of the HTTP API. Each answers its request itself and returns
// libmicrohttpd's result of queuing the reply. The dispatcher in httpServer.cpp
// holds the one ordered route table that names them.
using RouteHandler = MHD_Result (*)(MHD_Connection* connection, HttpRequestState& state);
// Receives every body chunk of an upload ("action=upload" on the image or font path).
using UploadDataHandler = MHD_Result (*)(MHD_Connection* connection, HttpRequestState& state, const char* data,
                                         size_t size, const std::string& path);

struct Route {
    const char* path;       // matched as a substring of the request path
    const char* altPath;    // a second path for the same row, or nullptr
    RouteHandler handler;   // nullptr while the endpoint is not part of this build
};

// The route table in the order of the test, and the upload chunk handler.
const Route* routeTable(size_t& count);
UploadDataHandler uploadDataHandler();

// "/api_check.cgi", "/image.cgi"
MHD_Result handleApiCheck(MHD_Connection* connection, HttpRequestState& state);
MHD_Result handleImage(MHD_Connection* connection, HttpRequestState& state);

// "/ws_authorization.cgi": a one-time token for a WebSocket client.
MHD_Result handleWsAuthorization(MHD_Connection* connection, HttpRequestState& state);

// "/services.cgi", "/enabled.cgi"
MHD_Result handleServices(MHD_Connection* connection, HttpRequestState& state);
MHD_Result handleEnabled(MHD_Connection* connection, HttpRequestState& state);

// "/upload_image.cgi", "/upload_font.cgi": list, upload, remove, get_storage;
// handleUploadData takes every body chunk of an upload.
MHD_Result handleUploadImage(MHD_Connection* connection, HttpRequestState& state);
MHD_Result handleUploadFont(MHD_Connection* connection, HttpRequestState& state);
MHD_Result handleUploadData(MHD_Connection* connection, HttpRequestState& state, const char* data, size_t size,
                            const std::string& path);

// "/proxy.cgi", "/network_camera_list.cgi", "/getLiveViewAlias.cgi", "/report.cgi"
MHD_Result handleProxy(MHD_Connection* connection, HttpRequestState& state);
MHD_Result handleNetworkCameraList(MHD_Connection* connection, HttpRequestState& state);
MHD_Result handleGetLiveViewAlias(MHD_Connection* connection, HttpRequestState& state);
MHD_Result handleReport(MHD_Connection* connection, HttpRequestState& state);
