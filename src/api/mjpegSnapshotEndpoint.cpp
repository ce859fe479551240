#include "api/mjpegSnapshotEndpoint.h"

#include <atomic>
#include <optional>
#include <string>

#include "api/httpServer.h"
#include "services/pipOverlay.h"
#include "utils/logThrottle.h"
#include "utils/logger.h"

namespace {

static_assert(kMaxMjpegFetches < HttpServer::kMaxConnections,
              "fetches must leave places of the HTTP API to the other routes");

std::atomic<unsigned> g_fetches{0};

// One place of the route, given back when the request's fetch has ended.
class FetchPlace {
public:
    FetchPlace() : taken(g_fetches.fetch_add(1) < kMaxMjpegFetches) {
        if (!taken) g_fetches.fetch_sub(1);
    }
    ~FetchPlace() {
        if (taken) g_fetches.fetch_sub(1);
    }
    FetchPlace(const FetchPlace&) = delete;
    FetchPlace& operator=(const FetchPlace&) = delete;
    bool Taken() const { return taken; }

private:
    const bool taken;
};

// A JPEG starts with the start-of-image marker.
bool isJpeg(const std::string& bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8;
}

}  // namespace

MHD_Result handleFetchMjpegImage(MHD_Connection* connection, HttpRequestState& state) {
    const std::string url = state.GetArgument("mjpeg_url");
    if (url.empty()) {
        return sendErrorResponse(connection, 400, "HttpServer: Parameter mjpeg_url has to be specified");
    }
    std::optional<std::string> frame;
    TargetGuard guard = state.MakeTargetGuard();
    {
        // A fetch holds its connection's thread for up to its time limit: a
        // flood of them must not take every place of the API.
        FetchPlace place;
        if (!place.Taken()) {
            static LogThrottle refusals;
            const std::string text = "HttpServer: too many MJPEG fetches at once, try again later";
            refusals.Log(text, Logger::Error);
            return sendStatusResponse(connection, MHD_HTTP_SERVICE_UNAVAILABLE, text);
        }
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
    if (!isJpeg(*frame)) {
        return sendErrorResponse(connection, 502, "HttpServer: The frame received from mjpeg_url is not a JPEG");
    }
    return sendBufferResponse(connection, "image/jpeg", *frame);
}
