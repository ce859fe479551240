#include "api/mjpegSnapshotEndpoint.h"

#include <optional>
#include <string>

#include "services/pipOverlay.h"

MHD_Result handleFetchMjpegImage(MHD_Connection* connection, HttpRequestState& state) {
    const std::string url = state.GetArgument("mjpeg_url");
    if (url.empty()) {
        return sendErrorResponse(connection, 400, "HttpServer: Parameter mjpeg_url has to be specified");
    }
    std::optional<std::string> frame;
    TargetGuard guard = state.MakeTargetGuard();
    {
        // Never configured nor started; its receiver is stopped and joined
        // when it goes, before the reply is queued.
        PipOverlay fetcher(0, "", {}, 0);
        frame = fetcher.FetchMjpegFrame(url, &guard);
    }
    // The stream must come from another host: this camera's own services
    // (the media server's control API among them) trust loopback.
    if (guard.Refused())
        return sendErrorResponse(connection, MHD_HTTP_FORBIDDEN, "HttpServer: mjpeg_url is this camera");
    if (!frame) {
        return sendErrorResponse(connection, 502, "HttpServer: No frame received from mjpeg_url");
    }
    return sendBufferResponse(connection, "image/jpeg", *frame);
}
