#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "aliases/mipLevel.h"
#include "http/switcherStreamItem.h"

class AcceptPause;
class ApiConnections;
struct evhttp;
struct evhttp_request;
struct evkeyvalq;
struct SwitcherPlaylist;

// What a route answers: the HTTP status and the "message" of the JSON envelope.
struct ApiReply {
  int status = 200;
  std::string message;
  bool messageIsJson = false;  // message is JSON text and goes into the body unquoted
};

// Transport of a stream source as a request names it.
struct ConnectionOptions {
  std::string protocol = "rtsp";  // "rtsp", "http" or "ws"; others act as "rtsp"
  std::string proxyAddress;       // empty: no proxy
  int proxyPort = 80;
  std::string channel = "av";     // "av", "video" or "audio"
};

// The media server's HTTP control API on libevent's HTTP server: one general
// callback compares the whole request URI with a fixed route table, checks
// Basic authorization when both credentials are configured, and hands the
// request to its route. Replies are a small JSON envelope
// {"status": <code>, "message": <text or JSON>}. Loop thread only.
class HttpApi {
 public:
  // Bounds of what a client may send (the library's defaults are unlimited and
  // keep idle connections forever).
  static constexpr size_t kMaxBodyBytes = 1024 * 1024;
  static constexpr size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr int kIdleTimeoutSeconds = 60;

  HttpApi(std::string address, int port, std::string user, std::string password);
  ~HttpApi();
  HttpApi(const HttpApi&) = delete;
  HttpApi& operator=(const HttpApi&) = delete;

  // Binds address:port (IPv4 only) and registers the callback. False, with the
  // reason logged, when the server cannot be made or bound. Its connections
  // are bounded (ApiConnections) and, out of descriptors, accepting pauses
  // (AcceptPause).
  bool start();

  const ApiConnections* connections() const { return connections_.get(); }
  bool isAcceptPaused() const;

  // libevent's general callback; arg is the HttpApi.
  static void onRequest(evhttp_request* request, void* arg);
  // Writes the headers and the envelope and sends the reply; a non-200 status
  // is logged with the request (credentials in URLs masked).
  static void sendReply(evhttp_request* request, const ApiReply& reply);
  // The whole body (the input buffer is not drained). Without an input buffer
  // the request is answered 500 "Cannot get input buffer" and nothing is returned.
  static std::optional<std::string> readBody(evhttp_request* request);
  // False after a 401 reply was sent.
  static bool checkAuthorization(evhttp_request* request, const std::string& user,
                                 const std::string& password);

  uint64_t lastMetricsTime;   // microseconds since 1970
  uint64_t requestCount = 0;  // since the last metrics reply; OPTIONS not counted

 private:
  std::string address_;
  int port_;
  std::string user_;
  std::string password_;
  evhttp* server_ = nullptr;
  std::unique_ptr<AcceptPause> acceptPause_;
  std::unique_ptr<ApiConnections> connections_;
};

// "2.24.0"
std::string apiVersionText();

// The value of the first header whose name equals `name` byte for byte, or "".
std::string findHeader(const evkeyvalq* headers, const std::string& name);

// The request readers shared by the routes; each takes the body's JSON object.
// Members of another type than expected keep the defaults.
ConnectionOptions readConnectionOptions(const rapidjson::Value& object);
std::string readUserId(const rapidjson::Value& object);
// Fills what the value gives of a playlist entry or automation request ("video"
// and "audio" objects with "stream_name", "recording_file_path" or
// "automation_name"; "timeout", "repeat"); the caller prepares the defaults.
// "" on success, else the reason ("Invalid stream object found", or
// "Invalid path: " ... for a recording outside the recordings prefix).
std::string readSwitcherStreamItem(const rapidjson::Value& value, SwitcherStreamItem& item);
// A playlist request body: "playlist_name" and "switcher_name" (non-empty
// strings), "play_type" (a string) and "stream_list" (items as above, each
// with repeat 1 unless it says otherwise; items naming neither half are
// dropped). "" on success, else the reason ("Empty playlist" when no item is left).
std::string readPlaylist(const std::string& body, std::string& switcherName, SwitcherPlaylist& playlist);
// Elements that are not objects, or lack "recording_file_path" (non-empty
// string) or "recording_segment_duration" (integer), are skipped.
MipLevels readMipLevels(const rapidjson::Value& array);
// A camera records one full-rate level and a few time-lapses of it. Every
// level holds an open segment file and, at full rate, a 512 KiB write
// buffer, so more levels than this are refused rather than served.
inline constexpr size_t kMaxMipLevels = 16;
// "" when the recorder may have that many levels, else the reason for the 400.
std::string mipLevelCountError(const MipLevels& levels);

// Builds, registers and starts a pulled live stream (transport, RTSP client,
// key-frame buffer) under streamName: 200 "OK", or 409 "Stream name already
// exists" when the name is taken. Also called when a live_rtsp alias is first
// used (keepAlive false, apiStream false).
ApiReply addStream(const std::string& rtspUrl, const std::string& streamName,
                   const std::string& protocol, const std::string& proxyAddress,
                   uint32_t proxyPort, bool keepAlive, bool apiStream,
                   const std::string& channel, const std::string& userId);

// Attaches a new recorder beside the live stream's source node (its RTSP
// client, or the pushing RTSP connection) with the stream as its listener:
// 200 "OK"; 400 "Stream not found"; 409 "Recorder already exists"; 400 "Mip
// levels have to be specified"; 400 "Invalid path: ..." for a level whose
// segments would leave the recordings prefix. Also called when a client
// starts pushing to a recording_push alias.
ApiReply addRecorder(bool triggered, const std::string& streamName, const std::string& recordingName,
                     const MipLevels& mipLevels, int64_t startTime, int32_t preBuffer, int32_t postBuffer);

