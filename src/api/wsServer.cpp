#include "api/wsServer.h"

#include <libwebsockets.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "api/drawingConnection.h"
#include "services/service.h"
#include "utils/logger.h"
#include "utils/stringUtils.h"
#include "utils/targetGuard.h"

namespace {

using namespace std::chrono_literals;

// A connection that gives its place is closed within this time.
constexpr int kGiveWaySeconds = 5;

// Frames up to this size reach a frame-feed or drawing connection in one piece.
constexpr size_t kLargeRxBuffer = 2 * 1024 * 1024;

template <int Kind>
int protocolCallback(lws* handle, lws_callback_reasons reason, void*, void* in, size_t length) {
    auto* server = static_cast<WsServer*>(lws_context_user(lws_get_context(handle)));
    if (!server) return 0;
    return server->LwsCallback(handle, reason, in, length, Kind);
}

// The port speaks WebSocket only: a plain HTTP request is closed as soon as
// its head is in. Left to the library, one with a conflicting body framing
// kept the service loop polling without a pause for good.
int httpOnlyCallback(lws*, lws_callback_reasons reason, void*, void*, size_t) {
    switch (reason) {
    case LWS_CALLBACK_FILTER_HTTP_CONNECTION:
    case LWS_CALLBACK_HTTP:
    case LWS_CALLBACK_HTTP_BODY:
        return -1;
    default:
        return 0;
    }
}

const lws_protocols kProtocols[] = {
    {"http-only", httpOnlyCallback, 0, 0, 0, nullptr, 0},
    {"cairo-api", protocolCallback<WsServer::kDrawing>, 0, kLargeRxBuffer, 0, nullptr, 0},
    {"screen-sharing", protocolCallback<WsServer::kScreenSharing>, 0, kLargeRxBuffer, 0, nullptr, 0},
    {"pip", protocolCallback<WsServer::kPip>, 0, kLargeRxBuffer, 0, nullptr, 0},
    {"events", protocolCallback<WsServer::kEvents>, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// Idle connections are pinged after 10 s; one silent for 20 s more is gone.
const lws_retry_bo_t kIdlePolicy = {nullptr, 0, 0, 10, 30, 0};

// The library's own messages (bind failures and the like) go to our log at
// debug level; the program logs its own line for a failed start.
void libraryLog(int, const char* line) {
    std::string text = line ? line : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    Logger::Log("WsServer - " + text, Logger::Debug);
}

// The close a connection gets when it has no place.
void refuse(lws* handle) {
    lws_close_reason(handle, static_cast<lws_close_status>(WsServer::kRefusedCloseCode),
                     reinterpret_cast<unsigned char*>(const_cast<char*>(WsServer::kRefusedReason)),
                     std::char_traits<char>::length(WsServer::kRefusedReason));
}

std::string header(lws* handle, lws_token_indexes token) {
    const int length = lws_hdr_total_length(handle, token);
    if (length <= 0) return {};
    std::string value(static_cast<size_t>(length) + 1, '\0');
    const int copied = lws_hdr_copy(handle, value.data(), length + 1, token);
    if (copied < 0) return {};
    value.resize(static_cast<size_t>(copied));
    return value;
}

}  // namespace

WsServer::WsServer() {
    // The live-view alias names of the HTTP API draw from rand().
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    lws_set_log_level(LLL_ERR | LLL_WARN, libraryLog);
}

WsServer::~WsServer() { Stop(); }

bool WsServer::Start(int listenPort) {
    port = listenPort;
    startReported.store(false);
    startSucceeded.store(false);
    thread = std::make_unique<std::thread>([this] { Run(); });
    for (int i = 0; i < 1000 && !startReported.load(std::memory_order_acquire); ++i)
        std::this_thread::sleep_for(5ms);
    return startReported.load(std::memory_order_acquire) && startSucceeded.load();
}

void WsServer::Run() {
    threadId.store(std::this_thread::get_id());
    lws_context_creation_info info{};
    info.port = port;
    info.iface = "lo";
    info.protocols = kProtocols;
    info.gid = -1;
    info.uid = -1;
    info.options = 0;
    info.retry_and_idle_policy = &kIdlePolicy;
    info.user = this;
    lws_context* created = lws_create_context(&info);
    if (!created) {
        startSucceeded.store(false);
        startReported.store(true, std::memory_order_release);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(contextMutex);
        context = created;
    }
    startSucceeded.store(true);
    startReported.store(true, std::memory_order_release);
    // lws_service may sleep far longer than its time-out on an idle server;
    // Stop and the requests of other threads wake it (wakeServiceLoop).
    while (!stopFlag.load(std::memory_order_acquire)) lws_service(created, 50);
    {
        std::lock_guard<std::mutex> lock(contextMutex);
        context = nullptr;
    }
    // Closes the remaining connections; their CLOSED events release them here.
    lws_context_destroy(created);
}

void WsServer::Stop() {
    stopFlag.store(true, std::memory_order_release);
    wakeServiceLoop();
    if (thread && thread->joinable()) thread->join();
    thread.reset();
    std::map<lws*, std::shared_ptr<BasicConnection>> released;
    {
        std::lock_guard<std::mutex> lock(mutex);
        eventCache.clear();
        released.swap(connections);
        places.clear();
        givingWay.clear();
        for (int kind = 0; kind < kKindCount; ++kind) openByKind[kind] = 0;
    }
    // Connection destructors call into the services: outside the lock.
    released.clear();
}

bool WsServer::onServerThread() const { return threadId.load() == std::this_thread::get_id(); }

void WsServer::wakeServiceLoop() {
    std::lock_guard<std::mutex> lock(contextMutex);
    if (context) lws_cancel_service(context);
}

void WsServer::RequestWritable(lws* handle) {
    if (onServerThread()) {
        lws_callback_on_writable(handle);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        pendingWritable.insert(handle);
    }
    wakeServiceLoop();
}

void WsServer::RequestDrop(lws* handle) {
    if (onServerThread()) {
        lws_set_timeout(handle, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        pendingDrop.insert(handle);
    }
    wakeServiceLoop();
}

void WsServer::servePendingRequests() {
    std::set<lws*> writable, drop;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        writable.swap(pendingWritable);
        drop.swap(pendingDrop);
    }
    if (writable.empty() && drop.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    // A handle whose connection closed meanwhile is no longer in the table.
    for (lws* handle : drop) {
        if (connections.count(handle)) lws_set_timeout(handle, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
    }
    for (lws* handle : writable) {
        if (connections.count(handle) && !drop.count(handle)) lws_callback_on_writable(handle);
    }
}

void WsServer::WriteText(lws* handle, const std::string& message) {
    std::vector<unsigned char> buffer(LWS_PRE + message.size());
    memcpy(buffer.data() + LWS_PRE, message.data(), message.size());
    lws_write(handle, buffer.data() + LWS_PRE, message.size(), LWS_WRITE_TEXT);
}

std::shared_ptr<BasicConnection> WsServer::find(lws* handle) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = connections.find(handle);
    return it == connections.end() ? nullptr : it->second;
}

bool WsServer::IsOwnOrigin(const std::string& origin) {
    // "scheme://host[:port]", as browsers send it; nothing else (no path,
    // no user part, no "null").
    const size_t separator = origin.find("://");
    if (separator == std::string::npos) return false;
    const std::string scheme = StringUtils::ToLowerCopy(origin.substr(0, separator));
    if (scheme != "http" && scheme != "https") return false;
    const std::string authority = StringUtils::ToLowerCopy(origin.substr(separator + 3));
    if (authority.empty() || authority.find_first_of("/?#@\\") != std::string::npos) return false;
    std::string host;
    std::string port;
    if (authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return false;
            port = authority.substr(close + 2);
        }
    } else {
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    // The camera's pages come through its own web server, from one of its
    // addresses; local tools use loopback. A name other than "localhost" is
    // never taken: it may resolve anywhere (DNS rebinding).
    return host == "localhost" || TargetGuard::IsOwnAddressText(host);
}

bool WsServer::originAllowed(lws* handle) {
    const std::string origin = header(handle, WSI_TOKEN_ORIGIN);
    // Local programs send no Origin; browsers always do.
    if (origin.empty() || IsOwnOrigin(origin)) return true;
    drawingOriginLog.Log("WsServer[cairo-api] - connection refused, foreign origin: " + Logger::EscapeControl(origin));
    return false;
}

bool WsServer::givesWay(lws* handle) {
    std::lock_guard<std::mutex> lock(mutex);
    return givingWay.count(handle) != 0;
}

lws* WsServer::oldestUnauthorized(int kind) {
    lws* oldest = nullptr;
    uint64_t oldestOrder = 0;
    for (const auto& [handle, place] : places) {
        if (place.kind != kind || (oldest && place.order >= oldestOrder)) continue;
        auto connection = connections.find(handle);
        if (connection == connections.end() || connection->second->IsAuthorized()) continue;
        oldest = handle;
        oldestOrder = place.order;
    }
    return oldest;
}

static_assert(WsServer::kMaxConnections[WsServer::kDrawing] == DrawingConnection::kMaxConnections);

int WsServer::LwsCallback(lws* handle, int reason, void* in, size_t length, int kind) {
    switch (reason) {
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
        // The drawing API has no authorization: a web page of another site
        // that the browser would let connect must not reach it.
        if (kind == kDrawing && !originAllowed(handle)) return -1;
        if (kind == kDrawing && DrawingConnection::OpenConnections() >= DrawingConnection::kMaxConnections) {
            drawingCountLog.Log("WsServer[cairo-api] - connection refused, too many drawing connections (" +
                                std::to_string(DrawingConnection::kMaxConnections) + ")");
            return -1;
        }
        return 0;
    case LWS_CALLBACK_ESTABLISHED: {
        if (kind < 0 || kind >= kKindCount) return 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (openByKind[kind] >= kMaxConnections[kind]) {
                const std::string full = std::string("WsServer - ") + kProtocols[kind + 1].name + ": " +
                                         std::to_string(kMaxConnections[kind]) + " connections open";
                lws* waiting = oldestUnauthorized(kind);
                if (!waiting) {
                    refusedLog[kind].Log(full + ", more are refused");
                    refuse(handle);
                    return -1;
                }
                gaveWayLog[kind].Log(full + ", the oldest not authorized gives its place to a new one");
                places.erase(waiting);
                --openByKind[kind];
                // Closed with the refusal's close at its next writable
                // callback; one that cannot take even that goes regardless.
                givingWay.insert(waiting);
                lws_callback_on_writable(waiting);
                lws_set_timeout(waiting, PENDING_TIMEOUT_USER_OK, kGiveWaySeconds);
            }
        }
        Logger::Log("WsServer - new connection established", Logger::Debug);
        std::shared_ptr<BasicConnection> connection;
        switch (kind) {
        case kDrawing:
            connection = std::make_shared<DrawingConnection>(handle, *this);
            break;
        case kScreenSharing:
            connection = std::make_shared<ServiceConnection>(handle, *this, kServiceScreenSharing);
            break;
        case kPip:
            connection = std::make_shared<ServiceConnection>(handle, *this, kServicePip);
            break;
        case kEvents:
            connection = std::make_shared<EventsConnection>(handle, *this, [this] { SendInitData(); });
            break;
        default:
            return 0;
        }
        std::shared_ptr<BasicConnection> replaced;
        {
            std::lock_guard<std::mutex> lock(mutex);
            replaced = std::move(connections[handle]);
            connections[handle] = connection;
            if (places.emplace(handle, Place{kind, ++placesTaken}).second) ++openByKind[kind];
        }
        return 0;
    }
    case LWS_CALLBACK_CLOSED: {
        Logger::Log("WsServer - connection closed", Logger::Debug);
        std::shared_ptr<BasicConnection> closed;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = connections.find(handle);
            if (it != connections.end()) {
                closed = std::move(it->second);
                connections.erase(it);
            }
            givingWay.erase(handle);
            auto counted = places.find(handle);
            if (counted != places.end()) {
                --openByKind[counted->second.kind];
                places.erase(counted);
            }
        }
        // Released here, after the lock: its destructor tells the bound service.
        closed.reset();
        return 0;
    }
    case LWS_CALLBACK_RECEIVE: {
        auto connection = find(handle);
        if (!connection || givesWay(handle)) return 0;
        if (!connection->OnReceive(in, length, lws_frame_is_binary(handle), lws_is_final_fragment(handle))) {
            lws_close_reason(handle, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, nullptr, 0);
            return -1;
        }
        return 0;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
        if (givesWay(handle)) {
            refuse(handle);
            return -1;
        }
        auto connection = find(handle);
        if (!connection) return 0;
        if (connection->OnWritable()) return 0;
        lws_close_reason(handle, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
        return -1;
    }
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        servePendingRequests();
        return 0;
    default:
        return 0;
    }
}

void WsServer::SendEvent(const WsEventKey& key, const std::string& message) {
    Logger::Log("WsServer - send message: " + message, Logger::Debug);
    std::lock_guard<std::mutex> lock(mutex);
    if (key.type != "init") eventCache[key] = message;
    if (message.empty()) return;
    for (auto& [handle, connection] : connections) {
        if (dynamic_cast<EventsConnection*>(connection.get())) connection->Send(message);
    }
}

void WsServer::SendInitData() {
    std::map<WsEventKey, std::string> cached = EventCache();
    for (const auto& [key, message] : cached) {
        SendEvent({"init", key.serviceId}, "{\"type\":\"init\",\"data\":" + message + "}");
    }
}

void WsServer::RemoveServiceEvents(int serviceId) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = eventCache.begin(); it != eventCache.end();) {
        if (it->first.serviceId == serviceId) {
            it = eventCache.erase(it);
        } else {
            ++it;
        }
    }
}

size_t WsServer::ConnectionCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return connections.size();
}

std::map<WsEventKey, std::string> WsServer::EventCache() {
    std::lock_guard<std::mutex> lock(mutex);
    return eventCache;
}
