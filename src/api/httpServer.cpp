/*
 * Runs the local HTTP API: it takes loopback connections, gathers each request and hands it to the
 * first route whose path matches. libmicrohttpd calls HandleRequest several times for one request:
 * first to create the HttpRequestState and collect headers and arguments, then for chunks of the
 * body, and last with no data, when the routes are tried; OnCompleted deletes the state. Beside
 * this, receivingConnections, guarded by receivingLock, records how far each open connection has
 * come. OnAccept reads it to find a place for a new client, and the WatchReceiving thread reads it
 * to cut off slow ones.
 */
#include "api/httpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

#include "api/customGraphicsEndpoint.h"
#include "api/infoTickerEndpoint.h"
#include "api/httpHandlers.h"
#include "api/mjpegSnapshotEndpoint.h"
#include "api/multipartParser.h"
#include "utils/httpManager.h"
#include "utils/logger.h"
#include "utils/stringUtils.h"


// ------------------------------------------------------------ request state

std::string HttpRequestState::GetArgument(const std::string& name) const {
    // Keys are stored lower-cased by SetArgument, so the name must be folded the same way. An
    // absent argument and one sent empty both give "".
    auto it = arguments.find(StringUtils::ToLowerCopy(name));
    return it == arguments.end() ? std::string() : it->second;
}

std::string HttpRequestState::GetHeader(const std::string& name) const {
    auto it = headers.find(StringUtils::ToLowerCopy(name));
    return it == headers.end() ? std::string() : it->second;
}

// A repeated name overwrites the earlier value. HandleRequest relies on this when it adds form
// fields on top of the query arguments.
void HttpRequestState::SetArgument(const std::string& key, const std::string& value) {
    arguments[StringUtils::ToLowerCopy(key)] = value;
}

void HttpRequestState::SetHeader(const std::string& key, const std::string& value) {
    headers[StringUtils::ToLowerCopy(key)] = value;
}

// ------------------------------------------------------------- route table

namespace {

// The paths the server answers, in the order they are matched; a row's
// second path is another name of the same endpoint.
const Route kRoutes[] = {
    {"/api_check.cgi", nullptr, handleApiCheck},
    {"/image.cgi", nullptr, handleImage},
    {"/upload_image.cgi", nullptr, handleUploadImage},
    {"/upload_font.cgi", nullptr, handleUploadFont},
    {"/services.cgi", nullptr, handleServices},
    {"/enabled.cgi", nullptr, handleEnabled},
    {"/infoticker.cgi", nullptr, handleInfoTicker},
    {"/textAndBackground.cgi", "/customGraphics.cgi", handleCustomGraphics},
    {"/proxy.cgi", nullptr, handleProxy},
    {"/ws_authorization.cgi", nullptr, handleWsAuthorization},
    {"/report.cgi", nullptr, handleReport},
    {"/network_camera_list.cgi", nullptr, handleNetworkCameraList},
    {"/fetch_mjpeg_image.cgi", nullptr, handleFetchMjpegImage},
    {"/getLiveViewAlias.cgi", nullptr, handleGetLiveViewAlias},
};

// Both bodyLimit and HandleRequest ask for this handler through uploadDataHandler(): were it null,
// uploads would fall back to the small limit and be collected in memory like other bodies.
const UploadDataHandler kUploadDataHandler = handleUploadData;

}  // namespace

// The rows live as long as the program, so the caller keeps the pointer without owning it. The
// count comes from the array itself and follows when a row is added.
const Route* routeTable(size_t& count) {
    count = sizeof(kRoutes) / sizeof(kRoutes[0]);
    return kRoutes;
}

UploadDataHandler uploadDataHandler() { return kUploadDataHandler; }

// ------------------------------------------------------------ reply builders

namespace {

// Takes over the caller's reference to the response. libmicrohttpd holds its own reference once
// the reply is queued, so dropping ours here frees nothing still being sent, and it also cleans up
// when queuing fails. A null response gives MHD_NO, which makes libmicrohttpd close the connection
// without a reply.
MHD_Result queue(MHD_Connection* connection, unsigned code, MHD_Response* response) {
    if (!response) return MHD_NO;
    MHD_Result result = MHD_queue_response(connection, code, response);
    MHD_destroy_response(response);
    return result;
}

// The data must be copied: callers pass temporaries, such as the string from makeStatusObject,
// that are gone before the reply is sent. libmicrohttpd only reads the buffer, which is why the
// const can be cast away.
MHD_Response* bufferResponse(const std::string& data) {
    return MHD_create_response_from_buffer(data.size(), const_cast<char*>(data.data()), MHD_RESPMEM_MUST_COPY);
}

}  // namespace

std::string makeStatusObject(unsigned code, const std::string& message) {
    return "{\"status\": " + std::to_string(code) + ", \"message\": \"" + StringUtils::EscapeJson(message) + "\"}";
}

// The content type is JSON either way, so with raw set the caller must pass a complete JSON text.
MHD_Result sendStatusResponse(MHD_Connection* connection, unsigned code, const std::string& message, bool raw) {
    MHD_Response* response = bufferResponse(raw ? message : makeStatusObject(code, message));
    if (response) MHD_add_response_header(response, "Content-Type", "application/json");
    return queue(connection, code, response);
}

MHD_Result sendErrorResponse(MHD_Connection* connection, unsigned code, const std::string& message) {
    Logger::Log(message, Logger::Error);
    MHD_Response* response = bufferResponse(makeStatusObject(code, message));
    if (response) MHD_add_response_header(response, "Content-Type", "application/json charset=UTF-8");
    return queue(connection, code, response);
}

MHD_Result sendOptionsResponse(MHD_Connection* connection, const HttpRequestState& state) {
    // The header names the browser asks for in its preflight are echoed back as the allowed ones.
    // Without such a header in the request, the reply leaves the allowance out.
    const std::string requested = state.GetHeader("Access-Control-Request-Headers");
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (response) {
        MHD_add_response_header(response, "Content-Type", "text/plain charset=UTF-8");
        if (!requested.empty()) MHD_add_response_header(response, "Access-Control-Allow-Headers", requested.c_str());
        // The age is in seconds: 172800 is 48 hours, for which a browser may reuse the answer,
        // within its own cap.
        MHD_add_response_header(response, "Access-Control-Max-Age", "172800");
        // Content-Length (0) is written by libmicrohttpd itself.
    }
    return queue(connection, MHD_HTTP_OK, response);
}

MHD_Result sendBufferResponse(MHD_Connection* connection, const std::string& contentType, const std::string& data) {
    MHD_Response* response = bufferResponse(data);
    if (response) MHD_add_response_header(response, "Content-Type", contentType.c_str());
    return queue(connection, MHD_HTTP_OK, response);
}

// Owns the descriptor from the call on. If no response can be made it is closed here; otherwise it
// belongs to the response and is closed along with it. The caller must not close it in either
// case.
MHD_Result sendFileResponse(MHD_Connection* connection, unsigned code, uint64_t size, int fd) {
    MHD_Response* response = MHD_create_response_from_fd64(size, fd);
    if (!response) {
        close(fd);
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", "image/*");
    return queue(connection, code, response);
}

// --------------------------------------------------------- argument helpers

std::string getQueryString(const HttpRequestState& state) {
    std::string out;
    // The names come out lower-cased, as they were stored, and in alphabetical order, not in the
    // order the client sent them.
    for (const auto& [key, value] : state.GetArguments()) {
        if (!out.empty()) out += "&";
        out += HttpManager::UrlEncode(key) + "=" + HttpManager::UrlEncode(value);
    }
    return out;
}

std::string getLoggableQueryString(const HttpRequestState& state) {
    std::string out;
    for (const auto& [key, value] : state.GetArguments()) {
        if (!out.empty()) out += "&";
        // A credential is masked in two ways: by the argument's name, which hides the whole value,
        // and inside other values, such as a URL passed as an argument. The second runs before the
        // encoding, because percent escapes would hide the text it looks for.
        out += HttpManager::UrlEncode(key) + "=" + (StringUtils::IsCredentialName(key) ? "***" : HttpManager::UrlEncode(HttpManager::RedactCredentials(value)));
    }
    return out;
}

// Splits at "&" and then at the first "=" of each piece. For example "a=1&b=x%20y=z&c" gives a =
// "1" and b = "x y=z"; "c" has no "=" and is dropped. Names are kept as sent, without decoding,
// and a repeated name keeps its last value.
std::map<std::string, std::string> parseUrlEncodedForm(const std::string& body) {
    std::map<std::string, std::string> out;
    std::vector<std::string> pieces;
    StringUtils::SplitAny(body, "&", pieces);
    for (const auto& piece : pieces) {
        size_t eq = piece.find('=');
        if (piece.empty() || eq == std::string::npos) continue;
        std::vector<char> value(piece.begin() + static_cast<long>(eq) + 1, piece.end());
        // MHD_http_unescape works in place on a C string, so it needs a writable copy with a
        // terminating zero. Decoding can only shorten the text; the returned length says how much
        // of the buffer is left.
        value.push_back('\0');
        size_t length = MHD_http_unescape(value.data());  // percent escapes only: "+" stays
        out[piece.substr(0, eq)] = std::string(value.data(), length);
    }
    return out;
}

namespace {

// Called once for each header and query argument. MHD_YES asks for the next one, so an argument
// without a value, as in "?flag", is passed over without ending the walk.
MHD_Result collectConnectionValue(void* cls, MHD_ValueKind kind, const char* key, const char* value) {
    auto* state = static_cast<HttpRequestState*>(cls);
    if (!key || !value) return MHD_YES;
    if (kind == MHD_GET_ARGUMENT_KIND)
        state->SetArgument(key, value);
    else
        state->SetHeader(key, value);
    return MHD_YES;
}

// Looks at the query arguments as they stand while the body is still arriving. "action=upload"
// must therefore be in the URL: form fields are merged only after the last chunk.
bool isUploadRequest(const std::string& path, const HttpRequestState& state) {
    return (path.find("/upload_image.cgi") != std::string::npos || path.find("/upload_font.cgi") != std::string::npos) &&
           state.GetArgument("action") == "upload";
}

uint64_t bodyLimit(const std::string& path, const HttpRequestState& state) {
    return isUploadRequest(path, state) && uploadDataHandler() ? HttpServer::kMaxUploadBytes
                                                               : HttpServer::kMaxBodyBytes;
}

MHD_Result sendTooLarge(MHD_Connection* connection) {
    return sendErrorResponse(connection, MHD_HTTP_CONTENT_TOO_LARGE, "HttpServer: request body too large");
}

MHD_Result unknownRequest(MHD_Connection* connection, const std::string& path) {
    return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST, "HttpServer: unknown request: " + path);
}

// Gives "" for a null address or another address family. Such clients then share the empty string
// as one address when places are counted. The buffer has the IPv6 size, which also holds any IPv4
// text.
std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address && address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address && address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

}  // namespace

// ------------------------------------------------------------------ server

HttpServer::HttpServer(uint16_t port, std::set<uint16_t> foreignLoopbackPorts)
    : port(port), foreignLoopbackPorts(std::move(foreignLoopbackPorts)) {}

// Stop ends the connection threads before the members go. That matters because the callbacks hold
// a pointer to this object and request states point at foreignLoopbackPorts.
HttpServer::~HttpServer() { Stop(); }

void HttpServer::OnCompleted(void* cls, MHD_Connection* connection, void** connectionState,
                             MHD_RequestTerminationCode) {
    Logger::Log("onRequestCompleted", Logger::Debug);
    // The state made by the first HandleRequest call ends here, whether the request was answered
    // or broken off. The pointer must be cleared so that the next request on a kept-alive
    // connection starts with a new state.
    auto* state = static_cast<HttpRequestState*>(*connectionState);
    delete state;
    *connectionState = nullptr;
    // A kept-alive connection starts receiving its next request now.
    if (cls) static_cast<HttpServer*>(cls)->MarkReceiving(connection, true);
}

void HttpServer::OnConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<HttpServer*>(cls);
    // Callbacks for different connections run on different threads, so the shared map is touched
    // only under the lock.
    std::lock_guard<std::mutex> lock(server->receivingLock);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        server->receivingConnections.erase(connection);
        return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    // A new entry starts as receiving with no head yet, so the head limit runs from the moment of
    // connection, even for a client that sends nothing.
    Receiving entry;
    entry.fd = info ? info->connect_fd : -1;
    entry.since = std::chrono::steady_clock::now();
    const MHD_ConnectionInfo* client = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (client && client->client_addr) entry.address = addressText(client->client_addr);
    server->receivingConnections[connection] = entry;
}

HttpServer::Receiving* HttpServer::connectionToGiveWay(const std::string& address) {
    std::map<std::string, unsigned> places;
    // Connections already shut down for a newcomer stay in the map until libmicrohttpd reports
    // them closed, but they no longer count as places.
    for (const auto& [connection, entry] : receivingConnections)
        if (!entry.gaveWay) ++places[entry.address];
    // The address itself when it holds its share, else the one holding most.
    const bool ownShare = places[address] >= kMaxConnectionsPerAddress;
    Receiving* chosen = nullptr;
    // Only a connection still waiting for its request head can be chosen, so a request whose body
    // is arriving or whose reply is being made is left alone. Among these, the address with more
    // places loses first and age decides between equals: if A holds 40 and B 24, a waiting
    // connection of A goes even when one of B is older. The pointer returned leads into the map
    // and is good only while receivingLock is held.
    for (auto& [connection, entry] : receivingConnections) {
        if (entry.gaveWay || entry.fd < 0 || !entry.receiving || entry.headReceived) continue;
        if (ownShare && entry.address != address) continue;
        if (!chosen || places[entry.address] > places[chosen->address] ||
            (places[entry.address] == places[chosen->address] && entry.since < chosen->since))
            chosen = &entry;
    }
    return chosen;
}

MHD_Result HttpServer::OnAccept(void* cls, const sockaddr* address, socklen_t) {
    auto* server = static_cast<HttpServer*>(cls);
    const std::string client = addressText(address);
    std::lock_guard<std::mutex> lock(server->receivingLock);
    unsigned places = 0;
    unsigned fromClient = 0;
    for (const auto& [connection, entry] : server->receivingConnections) {
        if (entry.gaveWay) continue;
        ++places;
        if (entry.address == client) ++fromClient;
    }
    // Both bounds must leave room. With 50 places taken, 48 of them by this client, the total of
    // 64 is not reached, yet the client must give up one of its own waiting connections to get in.
    if (places < kMaxConnections && fromClient < kMaxConnectionsPerAddress) return MHD_YES;
    Receiving* waiting = server->connectionToGiveWay(client);
    const std::string full = "HttpServer: " + std::to_string(places) + " connections open, " +
                             std::to_string(fromClient) + " from " + client;
    if (!waiting) {
        server->refusedLog.Log(full + ": connection refused");
        return MHD_NO;
    }
    server->gaveWayLog.Log(full + ": a connection of " + waiting->address +
                           " that has not sent its request gives its place to a new one");
    // Its thread sees the end and closes it.
    shutdown(waiting->fd, SHUT_RDWR);
    // Without a descriptor the entry is passed over by WatchReceiving and by later searches, so
    // the socket is not shut down twice and no other connection that reuses the number is hit.
    waiting->fd = -1;
    waiting->gaveWay = true;
    return MHD_YES;
}

void HttpServer::MarkReceiving(MHD_Connection* connection, bool receiving) {
    std::lock_guard<std::mutex> lock(receivingLock);
    auto found = receivingConnections.find(connection);
    // No entry is left once the connection was reported closed or Stop cleared the map.
    if (found == receivingConnections.end()) return;
    found->second.receiving = receiving;
    // The clock restarts only when a new request begins. Turning the flag off takes the connection
    // out of reach of both time limits and of connectionToGiveWay while its handler works.
    if (receiving) {
        found->second.since = std::chrono::steady_clock::now();
        found->second.headReceived = false;
    }
}

void HttpServer::MarkHeadReceived(MHD_Connection* connection) {
    std::lock_guard<std::mutex> lock(receivingLock);
    auto found = receivingConnections.find(connection);
    if (found != receivingConnections.end()) found->second.headReceived = true;
}

// Ends connections whose request is not in after the receive limit. The
// socket is shut down, not closed: its thread sees the end and closes it.
void HttpServer::WatchReceiving() {
    std::unique_lock<std::mutex> lock(receivingLock);
    while (watching) {
        // The wait releases the lock, so the callbacks can run between passes. A pass comes about
        // every 200 ms, so a late connection may outlive its limit by roughly that much. Stop's
        // wake-up leads to one more pass, over a cleared map, before the loop ends.
        receivingWake.wait_for(lock, std::chrono::milliseconds(200));
        const auto now = std::chrono::steady_clock::now();
        const auto bodyLimit = receiveLimit.load();
        const auto headerLimit = headLimit.load();
        for (auto& [connection, entry] : receivingConnections) {
            // Both limits count from the start of the request, not from the end of the head. With
            // the default 6 s and 60 s, a head that is in after 5 s leaves about 55 s for the
            // body.
            const auto limit = entry.headReceived ? bodyLimit : headerLimit;
            if (!entry.receiving || entry.fd < 0 || now - entry.since <= limit) continue;
            (entry.headReceived ? bodyTimeoutLog : headTimeoutLog)
                .Log(std::string("HttpServer: request ") + (entry.headReceived ? "" : "head ") + "not received within " +
                     std::to_string(limit.count() / 1000) + " s, connection closed");
            // The descriptor is dropped from the entry after the shutdown, so the next pass does
            // not log and cut the same connection again.
            shutdown(entry.fd, SHUT_RDWR);
            entry.fd = -1;
        }
    }
}

bool HttpServer::Start(uint16_t listenPort) {
    // A second call on a running server changes nothing and leaves the port as it is, even if
    // another one is given.
    if (daemon) return true;
    port = listenPort;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(listenPort);
    // Binding to the loopback address keeps the API out of reach of other hosts.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // poll(), not select(): the program's descriptors (WebSocket clients,
    // upload files) may number past FD_SETSIZE, and select() cannot wait on
    // such a socket.
    // libmicrohttpd's own limit leaves room for the connections that gave
    // their places and are still closing; OnAccept keeps kMaxConnections.
    daemon = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD, listenPort,
                              &HttpServer::OnAccept, this, &HttpServer::HandleRequest, this,
                              MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
                              MHD_OPTION_NOTIFY_COMPLETED, &HttpServer::OnCompleted, this,
                              MHD_OPTION_NOTIFY_CONNECTION, &HttpServer::OnConnection, this,
                              MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kConnectionTimeoutSeconds),
                              MHD_OPTION_CONNECTION_LIMIT,
                              static_cast<unsigned>(kMaxConnections + kMaxConnections / 4),
                              MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(kConnectionMemoryLimit),
                              MHD_OPTION_END);
    // The watcher is started only for a running daemon. Connections accepted in between are
    // already in the map with their start times, so the first pass covers them too.
    if (!daemon) return false;
    {
        std::lock_guard<std::mutex> lock(receivingLock);
        watching = true;
    }
    watcher = std::thread(&HttpServer::WatchReceiving, this);
    return true;
}

void HttpServer::Stop() {
    if (!daemon) return;
    // The daemon must stop before receivingLock is taken: this call waits for the connection
    // threads, and their closing callbacks need that lock. Holding it here would block both sides.
    MHD_stop_daemon(daemon);
    daemon = nullptr;
    {
        std::lock_guard<std::mutex> lock(receivingLock);
        watching = false;
        receivingConnections.clear();
    }
    receivingWake.notify_all();
    // Joined outside the lock, since the watcher has to take the lock again to see that watching
    // is false.
    if (watcher.joinable()) watcher.join();
}

// After Start(0) the running daemon reports the port the system picked, while the member still
// holds 0.
uint16_t HttpServer::GetPort() const {
    if (!daemon) return port;
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    return info ? info->port : port;
}

MHD_Result HttpServer::HandleRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                     const char*, const char* uploadData, size_t* uploadDataSize,
                                     void** connectionState) {
    auto* state = static_cast<HttpRequestState*>(*connectionState);
    const std::string path = url ? url : "";
    // The first call for a request: only the request line and headers are in, and no body data is
    // passed yet.
    if (!state) {
        state = new HttpRequestState();
        *connectionState = state;
        // The request line and headers are in; the body has the receive limit.
        if (cls) {
            auto* server = static_cast<HttpServer*>(cls);
            server->MarkHeadReceived(connection);
            // Points at the server's own set, so the request copies nothing; the server outlives
            // its requests because Stop ends them first.
            state->foreignLoopbackPorts = &server->foreignLoopbackPorts;
        }
        // A body announced larger than the limit is refused before it is
        // sent: the only moment a reply can be queued ahead of the body.
        MHD_get_connection_values(connection, static_cast<MHD_ValueKind>(MHD_HEADER_KIND | MHD_GET_ARGUMENT_KIND),
                                  &collectConnectionValue, state);
        const std::string length = state->GetHeader("Content-Length");
        // A body sent without a length, for example chunked, passes this check and is measured as
        // it arrives.
        if (!length.empty()) {
            errno = 0;
            char* end = nullptr;
            unsigned long long declared = strtoull(length.c_str(), &end, 10);
            // ERANGE covers a number too large for 64 bits. For an ordinary request the limit is 2
            // MiB: a declared 2097152 passes and 2097153 is marked as too large.
            if (errno == ERANGE || declared > bodyLimit(path, *state)) {
                state->bodyTooLarge = true;
                // A client waiting for "100 Continue" sends no body: the
                // answer goes now. Any other is sent the answer once its
                // body has been read (and dropped): a reply queued ahead of
                // an unread body is lost when the connection closes.
                if (StringUtils::ToLowerCopy(state->GetHeader("Expect")) == "100-continue") {
                    return sendTooLarge(connection);
                }
            }
        }
        // Returning MHD_YES without a queued reply tells libmicrohttpd to go on and read the body.
        return MHD_YES;
    }

    state->method = method ? method : "";
    // The values were normally collected in the first call; this repeats the walk only if that one
    // found none.
    if (!state->HasValues())
        MHD_get_connection_values(connection, static_cast<MHD_ValueKind>(MHD_HEADER_KIND | MHD_GET_ARGUMENT_KIND),
                                  &collectConnectionValue, state);

    if (*uploadDataSize != 0) {
        // The size is saved and then set to 0, which tells libmicrohttpd that the whole chunk was
        // taken. Any count left there would be offered again.
        const size_t size = *uploadDataSize;
        *uploadDataSize = 0;
        // A body over the limit is read and dropped (the receive limit bounds
        // how long), so the 413 reply reaches the client; so are the bodies
        // of GET and OPTIONS, which ignore them.
        if (state->bodyTooLarge) return MHD_YES;
        if (state->method == "GET" || state->method == "OPTIONS") return MHD_YES;
        // Counted before the chunk is stored, so the chunk that crosses the limit is not kept. The
        // counter also covers upload bodies, which do not pass through the body string.
        state->bodyBytes += size;
        if (state->bodyBytes > bodyLimit(path, *state)) {
            // Over the limit without a (truthful) length: free what was kept.
            state->bodyTooLarge = true;
            // clear alone would keep the memory reserved, so shrink_to_fit asks for its release
            // while the rest of the body is still being dropped.
            state->body.clear();
            state->body.shrink_to_fit();
            state->uploadParser.reset();
            Logger::Log("HttpServer: request body too large: " + path, Logger::Error);
            return MHD_YES;
        }
        // Upload chunks go straight to the handler and the body string stays empty, so a large
        // file is not gathered in memory here.
        if (isUploadRequest(path, *state) && uploadDataHandler())
            return uploadDataHandler()(connection, *state, uploadData, size, path);
        state->body.append(uploadData, size);
        return MHD_YES;
    }

    // The whole request is in: the receive limit no longer applies.
    if (cls) static_cast<HttpServer*>(cls)->MarkReceiving(connection, false);
    // Comes before form parsing and routing, so no route handler sees a request whose body was
    // dropped.
    if (state->bodyTooLarge) return sendTooLarge(connection);

    // Checked first so that the query string is not encoded and masked for a line that would not
    // be logged.
    if (Logger::GetLevel() > Logger::Debug)
        Logger::Log("Path: " + path + "?" + getLoggableQueryString(*state), Logger::Trace);

    // Form fields join the query arguments and replace those of the same name, so handlers read
    // both through GetArgument. The raw body stays available.
    if (!state->body.empty() && state->GetHeader("Content-Type") == "application/x-www-form-urlencoded") {
        for (const auto& [key, value] : parseUrlEncodedForm(state->body)) state->SetArgument(key, value);
    }

    if (state->method == "OPTIONS") return sendOptionsResponse(connection, *state);

    size_t count = 0;
    const Route* routes = routeTable(count);
    // The first matching row wins, wherever its text stands in the path, so a prefix in front of
    // the endpoint does no harm. The leading slash in each row keeps similar names apart:
    // "/upload_image.cgi" does not contain "/image.cgi". A matching row without a handler is
    // answered like an unknown path, and later rows are not tried.
    for (size_t i = 0; i < count; ++i) {
        const Route& route = routes[i];
        bool match = path.find(route.path) != std::string::npos ||
                     (route.altPath && path.find(route.altPath) != std::string::npos);
        if (!match) continue;
        if (!route.handler) return unknownRequest(connection, path);
        return route.handler(connection, *state);
    }
    return unknownRequest(connection, path);
}
