#include "http/httpClient.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/util.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

#include "communication/dataMessage.h"
#include "communication/eventCode.h"
#include "communication/metadataError.h"
#include "serverContext.h"
#include "tcp/dnsResolver.h"
#include "utils/runtimeError.h"
#include "utils/serverLogger.h"
#include "utils/stringUtils.h"
#include "utils/textUtils.h"

namespace {

// Clients made so far, a part of every cookie. Loop thread only.
uint64_t g_madeClients = 0;

constexpr const char* kUserAgent = "User-Agent: Kestrova Media Server\r\n";

// The reply's status code: the second space-separated piece of the status
// line as an unsigned decimal; 500 when there is none.
int32_t replyStatus(const std::string& head) {
  std::vector<std::string> parts;
  splitByChar(head, ' ', parts, 2);
  if (parts.size() != 2) return 500;
  std::istringstream in(parts[1]);
  uint32_t status = 0;
  in >> status;
  return in.fail() ? 500 : static_cast<int32_t>(status);
}

}  // namespace

HttpClient::HttpClient(std::string host, uint32_t port, std::string path, std::string user,
                       std::string password, std::string hostHeader)
    : ClientConnectionBase(CommunicatorKind::HttpClient, std::move(host), port),
      path(std::move(path)),
      hostHeader(std::move(hostHeader)) {
  auth.scheme = HttpAuth::Scheme::Basic;
  auth.user = std::move(user);
  auth.password = std::move(password);
  sessionCookie = makeCookie(this->hostHeader);
}

HttpClient::HttpClient(const HttpClient& other)
    : HttpClient(other.host, other.port, other.path, other.auth.user, other.auth.password,
                 other.hostHeader) {}

HttpClient::~HttpClient() {
  closeLeg(getLeg);
  closeLeg(postLeg);
}

std::string HttpClient::makeCookie(const std::string& hostHeader) {
  // The cookie alone lets a peer join a tunnel: its random part makes it
  // unguessable; host, counter and time only keep it unique.
  unsigned char random[16];
  fillRandom(random, sizeof random);
  char hex[2 * sizeof random + 1];
  for (size_t i = 0; i < sizeof random; ++i) std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
  return hostHeader + std::to_string(g_madeClients++) + std::to_string(std::time(nullptr)) + hex;
}

std::string HttpClient::getRequestHead() {
  return "GET " + path + " HTTP/1.1\r\nCSeq: 1\r\n" + auth.authorizationHeader("GET", path) +
         kUserAgent + "Host: " + hostHeader + "\r\nx-sessioncookie: " + sessionCookie +
         "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\n"
         "Cache-Control: no-cache\r\n\r\n";
}

std::string HttpClient::postRequestHead() {
  return "POST " + path + " HTTP/1.1\r\nCSeq: 1\r\n" + auth.authorizationHeader("POST", path) +
         kUserAgent + "Host: " + hostHeader + "\r\nx-sessioncookie: " + sessionCookie +
         "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\n"
         "Cache-Control: no-cache\r\nContent-Length: 32767\r\n\r\n";
}

void HttpClient::warn(const std::string& text) {
  // The error object lives only while the listeners are called.
  RuntimeError error = TV_RUNTIME_ERROR("");
  notifyListeners(EventCode::Warning, text, std::make_shared<MetadataError>(&error, 500));
}

void HttpClient::write(bufferevent* bev, const std::string& bytes) {
  evbuffer_add(bufferevent_get_output(bev), bytes.data(), bytes.size());
  sentBytes += bytes.size();
}

bufferevent* HttpClient::connect(bool post) {
  bool addressError = false;
  bufferevent* bev = DnsResolver::connect(host, port, post ? nullptr : &HttpClient::onRead,
                                          &HttpClient::onSocketEvent, this, addressError);
  if (!bev) {
    warn(addressError ? "httpClient - get socket address error" : "httpClient - error connect to http server");
    return nullptr;
  }
  // Queued: the head goes out as soon as the connection stands.
  write(bev, post ? postRequestHead() : getRequestHead());
  TV_LOG_DEBUG("httpClient - connecting to " + host + ":" + std::to_string(port) + " " + (post ? "POST" : "GET"));
  return bev;
}

void HttpClient::onLookupFailed(bool get) {
  TunnelLeg& leg = get ? getLeg : postLeg;
  closeLeg(leg);
  if (get) {
    // As when the name fails at once: the requests that opened the leg are
    // dropped, and the next one tries again from the start.
    getLeg = TunnelLeg{};
    postLeg.pending.clear();
  }
  warn("httpClient - get socket address error");
}

void HttpClient::onSinkData(const DataMessage& message, const std::shared_ptr<UserData>&) {
  // A tunnel that ended is not reopened: its owner makes a fresh client.
  if (ended) return;
  auto self = sharedSelf<HttpClient>();
  if (!getLeg.bufferEvent) {
    getLeg.bufferEvent = connect(false);
    if (!getLeg.bufferEvent) return;
  }
  if (message.empty()) return;
  // Each request on its own, so the body is a run of separately padded texts.
  const std::string text = base64Encode(message.payload);
  if (!tunnelUp) {
    if (postLeg.pending.size() + text.size() > kMaxPending) {
      TV_LOG_DEBUG("httpClient - tunnel not up yet, request dropped");
      return;
    }
    postLeg.pending += text;
    return;
  }
  if (postLeg.bufferEvent) write(postLeg.bufferEvent, text);
}

void HttpClient::onRead(bufferevent*, void* arg) {
  auto self = static_cast<HttpClient*>(arg)->sharedSelf<HttpClient>();
  if (self) self->readGetLeg();
}

void HttpClient::readGetLeg() {
  evbuffer* input = bufferevent_get_input(getLeg.bufferEvent);
  const size_t n = evbuffer_get_length(input);
  std::string bytes(n, '\0');
  if (n != 0) evbuffer_remove(input, bytes.data(), n);
  receivedBytes += n;
  if (ended) return;
  if (tunnelUp) {
    sendDataToSinks(DataMessage(std::move(bytes)));
    return;
  }
  if (getLeg.discard != 0) {
    const size_t skipped = getLeg.discard < bytes.size() ? getLeg.discard : bytes.size();
    bytes.erase(0, skipped);
    getLeg.discard -= skipped;
  }
  getLeg.received += bytes;
  const size_t end = getLeg.received.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (getLeg.received.size() > kMaxReplyHead)
      this->end("httpClient - server rejected request: " +
                    printablePreview(getLeg.received, 256),
                500);
    return;
  }
  std::string head = getLeg.received.substr(0, end + 4);
  std::string rest = getLeg.received.substr(end + 4);
  getLeg.received.clear();
  onReplyHead(head, std::move(rest));
}

void HttpClient::onReplyHead(const std::string& head, std::string rest) {
  const int32_t status = replyStatus(head);
  if (status == 200) {
    tunnelUp = 1;
    // The first tunnelled bytes may have come with the head.
    if (!rest.empty()) sendDataToSinks(DataMessage(std::move(rest)));
    if (ended) return;
    openPostLeg();
    return;
  }
  if (status == 401 && !getLeg.authRetried) {
    std::string challenge = getHeaderValue(head, "www-authenticate:", "\r", false);
    StringUtils::Trim(challenge);
    auth.parseChallenge(challenge);
    getLeg.authRetried = 1;
    // The 401's body is not part of the next reply: skipped, also when it
    // comes in later reads.
    const uint64_t length =
        std::strtoull(getHeaderValue(head, "content-length:", "\r", true).c_str(), nullptr, 10);
    const size_t inRead = length < rest.size() ? static_cast<size_t>(length) : rest.size();
    getLeg.discard = length - inRead;
    getLeg.received = rest.substr(inRead);
    write(getLeg.bufferEvent, getRequestHead());
    return;
  }
  end("httpClient - server rejected request: " + head, status);
}

void HttpClient::openPostLeg() {
  postLeg.bufferEvent = connect(true);
  if (!postLeg.bufferEvent) return;
  write(postLeg.bufferEvent, postLeg.pending);
  postLeg.pending.clear();
}

void HttpClient::closeLeg(TunnelLeg& leg) {
  // Also cancels a name lookup still running for the leg.
  DnsResolver::close(leg.bufferEvent);
  leg.received.clear();
}

void HttpClient::end(const std::string& text, int32_t status) {
  if (ended) return;
  ended = true;
  closeLeg(getLeg);
  closeLeg(postLeg);
  postLeg.pending.clear();
  if (status < 0) {
    notifyListeners(EventCode::StreamEnded, text);
    return;
  }
  RuntimeError error = TV_RUNTIME_ERROR("");
  notifyListeners(EventCode::StreamEnded, text, std::make_shared<MetadataError>(&error, status));
}

void HttpClient::onSocketEvent(bufferevent* bev, short events, void* arg) {
  // Deferred callbacks restore the error number of the failed operation.
  const int error = EVUTIL_SOCKET_ERROR();
  auto* raw = static_cast<HttpClient*>(arg);
  auto self = raw->sharedSelf<HttpClient>();
  if (!self) return;
  const bool get = bev == raw->getLeg.bufferEvent;
  if (DnsResolver::lookupFailed(bev, events)) {
    raw->onLookupFailed(get);
    return;
  }
  if (events & BEV_EVENT_CONNECTED)
    TV_LOG_DEBUG("httpClient - connected to " + raw->host + ":" + std::to_string(raw->port) + " " +
                 (get ? "GET" : "POST"));
  std::string text;
  if (events & BEV_EVENT_EOF) text = "httpClient - EOF";
  if (events & BEV_EVENT_ERROR)
    text = std::string("httpClient - communication error: ") + evutil_socket_error_to_string(error);
  if (!text.empty()) raw->end(text);
}
