#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "communication/clientConnectionBase.h"
#include "utils/httpAuth.h"

struct bufferevent;

// The transport of an RTSP source reached through RTSP tunnelled over HTTP
// (kind 11): the node above an RTSP client, in the place of a TcpClient.
//
// Two connections to the same server, paired by "x-sessioncookie:": the GET
// leg, opened by the first request, whose reply (after its "200" head) is the
// byte stream of RTSP replies and interleaved media handed to the sinks; and
// the POST leg, opened once the GET reply said 200, whose endless body carries
// each request Base64-encoded on its own. Requests made before the POST leg
// exists wait, encoded, until it does. A 401 on the GET leg is answered once
// on the same connection with the credentials in the scheme asked for.
//
// Listeners learn of failed connects (EventCode::Warning, MetadataError 500:
// "httpClient - get socket address error", "httpClient - error connect to http
// server"; a GET leg that never began drops the requests waiting for it, and
// the next request tries again), of a refused tunnel (EventCode::StreamEnded "httpClient - server
// rejected request: " + reply head, MetadataError with the reply's status) and
// of the end of either leg (EventCode::StreamEnded "httpClient - EOF" or
// "httpClient - communication error: " + system text), each end once: a
// tunnel without one of its legs cannot go on, so both are closed then. The
// client is used for one tunnel; its owner makes a copy to reconnect. Host
// names are resolved for both legs without blocking the loop (DnsResolver).
//
// Loop thread only. Must be made with std::make_shared.
class HttpClient : public ClientConnectionBase {
 public:
  struct TunnelLeg {
    bufferevent* bufferEvent = nullptr;  // owned; the leg's connection
    std::string received;                // GET: the reply head read so far
    std::string pending;                 // POST: Base64 text waiting for the leg
    uint8_t authRetried = 0;             // GET: the one 401 retry was used
    uint64_t discard = 0;                // GET: bytes of the 401's body still to skip
  };

  // A GET reply head must end within this many bytes.
  static constexpr size_t kMaxReplyHead = 64 * 1024;
  // Encoded requests held until the POST leg exists; beyond, new ones are dropped.
  static constexpr size_t kMaxPending = 1024 * 1024;

  // host, port: where both legs connect (the stream's host or a proxy);
  // hostHeader: the stream URL's own host, the value of "Host: ".
  HttpClient(std::string host, uint32_t port, std::string path, std::string user,
             std::string password, std::string hostHeader);
  // A fresh client with the other one's settings and a new cookie; no
  // connection, no learnt challenge, counters 0.
  HttpClient(const HttpClient& other);
  ~HttpClient() override;

  // An RTSP request from the client below: opens the GET leg on first use,
  // then goes out on the POST leg (or waits for it), Base64-encoded.
  void onSinkData(const DataMessage& message, const std::shared_ptr<UserData>& userData) override;

  std::string getRequestHead();
  std::string postRequestHead();

  const std::string& getSessionCookie() const { return sessionCookie; }
  bool isTunnelUp() const { return tunnelUp != 0; }
  bool hasGetLeg() const { return getLeg.bufferEvent != nullptr; }
  bool hasPostLeg() const { return postLeg.bufferEvent != nullptr; }
  size_t pendingSize() const { return postLeg.pending.size(); }

  static void onRead(bufferevent* bev, void* arg);
  static void onSocketEvent(bufferevent* bev, short events, void* arg);

 private:
  static std::string makeCookie(const std::string& hostHeader);
  // Starts the leg's connect (a host name is looked up first, on the loop)
  // with its request head queued; null (after a Warning) when it cannot start.
  bufferevent* connect(bool post);
  // A leg whose host name did not resolve never began.
  void onLookupFailed(bool get);
  void write(bufferevent* bev, const std::string& bytes);
  void readGetLeg();
  void onReplyHead(const std::string& head, std::string rest);
  void openPostLeg();
  static void closeLeg(TunnelLeg& leg);
  void warn(const std::string& text);
  // Reports the end once, with both legs closed.
  void end(const std::string& text, int32_t status = -1);

  std::string path;
  HttpAuth auth;
  std::string hostHeader;
  uint32_t tunnelUp = 0;
  std::string sessionCookie;
  TunnelLeg getLeg;
  TunnelLeg postLeg;
  bool ended = false;  // the end was reported: nothing more is sent or read
};
