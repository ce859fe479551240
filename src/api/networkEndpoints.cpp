/*
 * Answers API requests that reach beyond the API itself: it forwards a request to another camera,
 * lists cameras found on the network, registers an alias for a live stream and reports the
 * system's state. The proxy checks the target named in the request's headers, lets a TargetGuard
 * watch the transfer and rebuilds the answer for the client. The camera list is made from the
 * output of an external tool, the alias through a POST to a service on loopback. The handlers
 * share no changing state of their own; each builds its reply from the request and what it
 * fetches.
 */
#include "api/networkEndpoints.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <vector>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "api/httpHandlers.h"
#include "api/servicesEndpoints.h"
#include "appContext.h"
#include "utils/camera.h"
#include "utils/fileUtils.h"
#include "utils/httpManager.h"
#include "utils/logger.h"
#include "utils/rootPath.h"
#include "utils/stringUtils.h"
#include "utils/targetGuard.h"
#include "utils/url.h"

namespace {

constexpr const char* kAliasAddress = "http://127.0.0.1:8080/api/alias/add_live_rtsp";
constexpr const char* kVideoWebSocket = "ws://127.0.0.1/local/quillvista/video";
constexpr int kProxyTimeoutSeconds = 10;
constexpr int kAliasTimeoutSeconds = 5;
// The browsing tool stops itself after "-t 2" seconds; this bounds a tool
// that hangs. Its output is a few lines per camera.
constexpr int kDiscoveryTimeoutSeconds = 5;
constexpr size_t kMaxDiscoveryOutput = 1u << 20;

// A host name or IPv4 address: nothing that could end the authority part.
bool isHostText(const std::string& host) {
    // 253 characters is the longest host name DNS allows in written form.
    if (host.empty() || host.size() > 253) return false;
    for (char c : host)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
    return true;
}

bool isPortText(const std::string& port) {
    // At most five digits reach std::stoi, so it can neither overflow nor throw. Leading zeros
    // pass: "00080" counts as 80.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    const int value = std::stoi(port);
    return value >= 1 && value <= 65535;
}

// A path of the target: begins with "/" and holds no blank, control byte or
// fragment, so it can only name a resource of the target.
bool isPathText(const std::string& path) {
    // An empty path is accepted, since the header is optional; otherwise the first character must
    // be "/", or the text would run on from the port in the address.
    if (path.empty()) return true;
    if (path[0] != '/') return false;
    for (unsigned char c : path)
        if (c <= 0x20 || c == 0x7f || c == '#' || c == '\\') return false;
    return true;
}

// Headers the reply carries for one hop only: libmicrohttpd writes its own
// framing (the body arrives de-chunked), so the target's must not pass.
bool isHopHeader(const std::string& name) {
    // Header names do not depend on case, so "Content-Length" and "content-length" must both
    // match.
    const std::string lower = StringUtils::ToLowerCopy(name);
    for (const char* hop : {"transfer-encoding", "content-length", "connection", "keep-alive", "proxy-connection",
                            "upgrade", "te", "trailer"})
        if (lower == hop) return true;
    return false;
}

// ------------------------------------------------------------ live-view alias

std::string sha256Hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex;
    for (unsigned char byte : digest) hex += StringUtils::ByteToHex(byte);
    return hex;
}

// The alias admits one viewer to the stream: its random part comes from the
// system's CSPRNG, not from a guessable generator.
uint32_t randomNumber() {
    uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
        value = static_cast<uint32_t>(rand());
    return value;
}

}  // namespace

// Turns lines of the form name;address into a JSON array: "axis-a;X" becomes
// {"name":"axis-a","ip":"X"}. Lines without a semicolon are skipped, and empty output gives "[]".
std::string cameraListJson(const std::string& toolOutput) {
    std::vector<std::string> lines;
    StringUtils::Split(toolOutput, '\n', lines);
    std::string list = "[";
    for (const auto& line : lines) {
        const size_t separator = line.find(';');
        if (separator == std::string::npos) continue;
        const std::string name = line.substr(0, separator);
        const std::string ip = line.substr(separator + 1);
        // Keeps names that contain "axis" in any case and drops link-local addresses, which a
        // device gives itself and which hold only on its own network segment.
        if (StringUtils::ToLowerCopy(name).find("axis") == std::string::npos || ip.rfind("169.254.", 0) == 0)
            continue;
        // The list starts as "[", so a size above 1 means an entry is already there and a comma is
        // due.
        if (list.size() > 1) list += ",";
        list += "{\"name\":\"" + StringUtils::EscapeJson(name) + "\",\"ip\":\"" + StringUtils::EscapeJson(ip) + "\"}";
    }
    return list + "]";
}

// Hashes serial number, random number and time as one text. The time counts whole seconds, so
// within one second the random number has to tell two aliases apart. An empty serial number still
// gives an alias.
std::string makeLiveViewAlias(const std::string& serialNumber) {
    return sha256Hex(serialNumber + std::to_string(randomNumber()) + std::to_string(time(nullptr)));
}

MHD_Result sendProxyResponse(MHD_Connection* connection, unsigned status, const std::vector<std::string>& headers,
                             const std::string& body) {
    if (status != MHD_HTTP_OK) Logger::Log(HttpManager::BodyForLog(body), Logger::Error);
    // The body belongs to the caller and may be gone before libmicrohttpd has sent it, so the
    // response takes its own copy.
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    // Only the last header block: the final answer after redirects and
    // interim or authentication answers. Its closing blank line is skipped.
    for (size_t i = headers.size() >= 2 ? headers.size() - 1 : 0; i-- > 0;) {
        // Walks backwards from the last but one entry. With status, A, blank, status, B, blank at
        // 0 to 5 it visits 4 and 3 and stops at the blank line at 2, so A of the earlier answer is
        // left out. Fewer than two entries add nothing.
        if (headers[i] == "\r\n") break;
        std::string name;
        std::string value;
        HttpManager::ParseHeader(headers[i], name, value);
        // The status line normally has no colon and is dropped here, together with headers that
        // have no value and those meant for one hop.
        if (headers[i].find(':') == std::string::npos || name.empty() || value.empty() || isHopHeader(name)) continue;
        MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    MHD_Result result = MHD_queue_response(connection, status, response);
    // Gives up this function's own reference; a queued response is kept by libmicrohttpd until it
    // has been sent.
    MHD_destroy_response(response);
    return result;
}

// Forwards the request to the camera named in the x-target-camera headers. Bad input gets 400, a
// target that the guard refuses 403, and a request without any answer 500.
MHD_Result handleProxy(MHD_Connection* connection, HttpRequestState& state) {
    Url target;
    target.scheme = "http";
    target.host = state.GetHeader("x-target-camera-ip");
    target.port = state.GetHeader("x-target-camera-port");
    // User and password become part of the address, where a raw "@", ":" or "/" would shift the
    // border between credentials, host and path.
    target.user = HttpManager::UrlEncode(state.GetHeader("x-target-camera-user"));
    target.password = HttpManager::UrlEncode(state.GetHeader("x-target-camera-pass"));
    target.path = state.GetHeader("x-target-camera-path");
    if (target.host.empty() || target.port.empty())
        return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST,
                                 "Http API: missing parameter target_camera_ip or target_camera_port");
    if (!isHostText(target.host) || !isPortText(target.port) || !isPathText(target.path))
        return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST,
                                 "Http API: invalid parameter target_camera_ip, target_camera_port or "
                                 "target_camera_path");
    if (!state.GetArguments().empty()) target.path += "?" + getQueryString(state);
    const std::string address = target.ToString(Url::All);

    TargetGuard guard = state.MakeTargetGuard();
    // The hook refers to guard instead of copying it, so guard has to outlive the transfer and can
    // then be asked for its verdict.
    auto hook = [&guard](CURL* curl) {
        // The body arrives de-chunked (libmicrohttpd frames the reply itself)
        // but not decompressed: it goes on with its Content-Encoding.
        curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        // With CURLAUTH_ANY libcurl first learns from the target which methods it offers, so a 401
        // block may precede the final one; sendProxyResponse picks the last.
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
        guard.Apply(curl);
    };
    std::shared_ptr<HttpManager::Response> answer;
    // GET is forwarded as GET and any other method as POST, with the request's body and content
    // type.
    if (state.GetMethod() == "GET")
        answer = HttpManager::Get(address, "", kProxyTimeoutSeconds, hook);
    else
        answer = HttpManager::Post(address, state.GetBody(), state.GetHeader("Content-Type"), "",
                                   kProxyTimeoutSeconds, hook);
    // Asked before the answer is looked at, so that a refusal is reported as such and not as a
    // failed transfer.
    if (guard.Refused())
        return sendErrorResponse(connection, MHD_HTTP_FORBIDDEN,
                                 "Http API: proxy target is this camera: " + target.host + ":" + target.port);
    if (!answer) return sendErrorResponse(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Http API: proxy failed");
    // A broken transfer (time-out, reset, too large) passes on its status
    // alone: part of a body under the target's headers would pass for whole.
    if (answer->curlCode != CURLE_OK) return sendProxyResponse(connection, static_cast<unsigned>(answer->status), {}, "");
    unsigned status = static_cast<unsigned>(answer->status);
    // A 401 would look to the client like this API's own demand for a login, though it is the
    // target that rejected the forwarded credentials. Its body still goes on.
    if (status == MHD_HTTP_UNAUTHORIZED) status = MHD_HTTP_BAD_REQUEST;
    return sendProxyResponse(connection, status, answer->headers, answer->body);
}

// Waits for the browsing tool and converts what it wrote. The tool's own result is not looked at,
// so no output means status 200 with an empty list.
MHD_Result handleNetworkCameraList(MHD_Connection* connection, HttpRequestState&) {
    std::string output;
    FileUtils::RunProgram({RootPath::ToolsDir() + "mDNSClient", "-t", "2", "-p", "-s", "_axis-video._tcp.local"},
                          &output, kDiscoveryTimeoutSeconds, kMaxDiscoveryOutput);
    return sendStatusResponse(connection, MHD_HTTP_OK, "{\"camera_list\":" + cameraListJson(output) + "}", true);
}

// Makes an alias, registers it for the given stream address, and only when that is answered with
// 200 returns it with the WebSocket address and the first message to send there.
MHD_Result handleGetLiveViewAlias(MHD_Connection* connection, HttpRequestState& state) {
    const std::string rtspUrl = state.GetArgument("rtsp_url");
    if (rtspUrl.empty()) return sendStatusResponse(connection, MHD_HTTP_BAD_REQUEST, "Http API: no rtsp_url specified", true);
    auto camera = getAppContext().camera;
    // Without a camera object the serial number is left empty, and the alias rests on random
    // number and time.
    const std::string alias = makeLiveViewAlias(camera ? camera->GetSerialNumber() : std::string());
    const std::string body = "{\"rtsp_url\":\"" + StringUtils::EscapeJson(rtspUrl) + "\",\"alias_name\":\"" +
                             StringUtils::EscapeJson(alias) + "\",\"timeout\": 60}";
    auto answer = HttpManager::Post(kAliasAddress, body, "application/json", "", kAliasTimeoutSeconds, nullptr,
                                    HttpManager::kMaxJsonBody);
    // A missing answer has no body to quote, so the error text then ends after "response: ".
    if (!answer || answer->status != MHD_HTTP_OK)
        return sendStatusResponse(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                                  "Cannot register alias for rtsp_url, response: " + (answer ? answer->body : ""),
                                  true);
    // This message is JSON that travels as a string inside the JSON reply, so it is escaped as a
    // whole below; the client gets it back intact after parsing.
    const std::string initial = "{\"type\":\"ALIAS_NAME\", \"data\": \"" + alias + "\"}";
    return sendStatusResponse(connection, MHD_HTTP_OK,
                              "{\"alias\": \"" + alias + "\",\"ws\": \"" + kVideoWebSocket +
                                  "\",\"ws_initial_message\": \"" + StringUtils::EscapeJson(initial) + "\"}",
                              true);
}

// The service list is read from its file for each request, so the report shows the stored
// configuration and not what is running at the moment.
MHD_Result handleReport(MHD_Connection* connection, HttpRequestState&) {
    const FileUtils::SystemStatus status = FileUtils::GetSystemStatus();
    // The configuration may hold passwords of cameras and services: never shown.
    const std::string services =
        maskServicesCredentials(FileUtils::ReadFile(RootPath::LocalDataDir() + AppConfig::kServicesFileName));
    const std::string report = "uptime: " + status.uptime + "\n" + "RAM - available: " +
                               std::to_string(status.ramAvailable) + " MB\n" + "Internal memory - available: " +
                               std::to_string(status.internalAvailable) + " MB\n" + "Stream list: " + services +
                               "\n";
    return sendBufferResponse(connection, "text/plain", report);
}
