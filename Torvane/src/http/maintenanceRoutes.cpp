// /api/metrics, /api/clear_all and /api/preview/get_image.

#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "aliases/aliasFactory.h"
#include "communication/communicatorId.h"
#include "http/apiRoutes.h"
#include "serverContext.h"
#include "utils/eventTimer.h"
#include "utils/serverLogger.h"
#include "websocket/wsNotificationManager.h"

namespace ApiRoutes {
namespace {

// A metrics request waiting for its reply on the next loop pass.
struct PendingMetrics {
  evhttp_request* request = nullptr;
  HttpApi* api = nullptr;
  evbuffer* output = nullptr;
  uint64_t arrivalTime = 0;  // microseconds since 1970
  uint64_t key = 0;
  std::unique_ptr<EventTimer> timer;
};

std::map<uint64_t, PendingMetrics>& pendingMetrics() {
  static std::map<uint64_t, PendingMetrics> table;
  return table;
}

void writeMetrics(uint64_t key) {
  auto& table = pendingMetrics();
  auto it = table.find(key);
  if (it == table.end()) return;
  PendingMetrics& pending = it->second;
  const uint64_t now = nowMicros();
  const double loopDuration = static_cast<double>(static_cast<int64_t>(now - pending.arrivalTime)) /
                              1000000.0;
  HttpApi& api = *pending.api;
  const double interval =
      static_cast<double>(static_cast<int64_t>(now - api.lastMetricsTime)) / 1000000.0;
  const double rate = interval > 0 ? static_cast<double>(api.requestCount) / interval : 0.0;
  const ServerContext& ctx = getServerContext();
  char text[512];
  std::snprintf(text, sizeof text,
                "tn_event_loop_duration_seconds %f\n"
                "tn_http_requests_per_second %u\n"
                "tn_live_connection_count %zu\n"
                "tn_recording_connections_count %zu\n"
                "tn_switcher_connections_count %zu\n",
                loopDuration < 0 ? 0.0 : loopDuration,
                static_cast<unsigned>(std::llround(rate)), ctx.liveConnections.size(),
                ctx.recordingConnections.size(), ctx.switcherConnections.size());
  evbuffer_add_printf(pending.output, "%s", text);
  evhttp_send_reply(pending.request, 200, "", pending.output);
  api.lastMetricsTime = nowMicros();
  api.requestCount = 0;
  table.erase(it);  // frees the timer, which is still running this call: it copes
}

}  // namespace

Result metrics(HttpApi& api, evhttp_request* request) {
  if (evkeyvalq* headers = evhttp_request_get_output_headers(request)) {
    evhttp_add_header(headers, "Content-Type", "text/plain; charset=UTF-8");
    evhttp_add_header(headers, "Access-Control-Allow-Headers", "Authorization");
  }
  evbuffer* output = evhttp_request_get_output_buffer(request);
  if (!output) {
    // Named after the API frame, like every log line of the API.
    ServerLogger::log("HttpApi - cannot get output buffer", ServerLogger::Error, "httpApi", __LINE__);
    return std::nullopt;
  }
  const uint64_t key = nextUniqueId();
  PendingMetrics& pending = pendingMetrics()[key];
  pending.request = request;
  pending.api = &api;
  pending.output = output;
  pending.arrivalTime = nowMicros();
  pending.key = key;
  // Zero delay: the reply waits until the loop has served what was pending,
  // which is what the first line measures.
  pending.timer = std::make_unique<EventTimer>([key](const std::shared_ptr<UserData>&) {
    writeMetrics(key);
  }, nullptr, std::chrono::microseconds(0), false);
  return std::nullopt;
}

void dropPendingMetrics() { pendingMetrics().clear(); }

Result clearAll(HttpApi&, evhttp_request*) {
  ServerContext& ctx = getServerContext();
  // Nothing that goes here is reported one by one.
  if (ctx.notificationManager) ctx.notificationManager->setEnabled(false);
  ctx.clearRegistries();
  if (ctx.notificationManager) ctx.notificationManager->setEnabled(true);
  return plain(200, "OK");
}

Result previewGetImage(HttpApi&, evhttp_request*) {
  return plain(400, "Feature is not enabled (compile without IMAGE_PREVIEW_DISABLED)");
}

}  // namespace ApiRoutes
