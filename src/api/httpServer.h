#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <microhttpd.h>

#include "utils/logThrottle.h"
#include "utils/logger.h"
#include "utils/targetGuard.h"

namespace MPFD {
class Parser;
}

// The record of one HTTP API request, alive from the first call of the access
// handler to libmicrohttpd's completion call. Touched by one connection thread.
class HttpRequestState {
public:
    const std::string& GetMethod() const { return method; }
    const std::string& GetBody() const { return body; }
    const std::map<std::string, std::string>& GetArguments() const { return arguments; }
    // Names are case-insensitive: looked up lower-cased; "" when absent.
    std::string GetArgument(const std::string& name) const;
    std::string GetHeader(const std::string& name) const;
    void SetArgument(const std::string& key, const std::string& value);
    void SetHeader(const std::string& key, const std::string& value);
    std::shared_ptr<MPFD::Parser> GetUploadParser() const { return uploadParser; }
    void SetUploadParser(std::shared_ptr<MPFD::Parser> parser) { uploadParser = std::move(parser); }
    bool HasValues() const { return !arguments.empty() || !headers.empty(); }

    std::string method;
    std::string body;  // empty when the body went to the upload parser
    std::shared_ptr<MPFD::Parser> uploadParser;
    std::map<std::string, std::string> arguments;  // keys lower-cased
    std::map<std::string, std::string> headers;    // keys lower-cased

    // Bytes of body received so far (collected or handed to the upload
    // parser), and whether the request went over its limit.
    uint64_t bodyBytes = 0;
    bool bodyTooLarge = false;
    // Why the upload's body was refused while it arrived; answered once the
    // request is in (a reply queued ahead of an unread body can be lost).
    std::string uploadError;

    // A guard for a transfer to a target the request names (see TargetGuard).
    TargetGuard MakeTargetGuard() const { return TargetGuard(foreignLoopbackPorts ? *foreignLoopbackPorts : std::set<uint16_t>{}); }
    // Set by the server: its loopback ports that count as another host.
    const std::set<uint16_t>* foreignLoopbackPorts = nullptr;
};

// The overlay program's local HTTP API on libmicrohttpd: one thread per
// connection, loopback only. Requests are dispatched by substring match of the
// path through one ordered route table.
class HttpServer {
public:
    static constexpr uint16_t kDefaultPort = 22430;

    // Bodies kept in memory (JSON documents, forms). Services documents are
    // text of some kilobytes; this leaves ample room.
    static constexpr uint64_t kMaxBodyBytes = 2 * 1024 * 1024;
    // Multipart uploads stream to disk; images and fonts fit well below this.
    static constexpr uint64_t kMaxUploadBytes = 64 * 1024 * 1024;
    // Request line plus headers held per connection by libmicrohttpd.
    static constexpr size_t kConnectionMemoryLimit = 32 * 1024;
    // Each connection is a thread: bounded for a small camera CPU. When every
    // place is taken, a connection that has not sent its whole request head
    // (or waits idle for its next request) gives its place to a new one: of
    // the address holding most places, the one waiting longest. One address
    // holds at most kMaxConnectionsPerAddress places, so clients that never
    // finish their heads cannot shut out another. A new connection is
    // refused only when no connection can give way.
    static constexpr unsigned kMaxConnections = 64;
    static constexpr unsigned kMaxConnectionsPerAddress = 48;
    static constexpr unsigned kConnectionTimeoutSeconds = 10;
    // A request (headers and body) must arrive within this time in all: the
    // inactivity time-out alone lets a client that trickles a byte now and
    // then hold a connection thread for ever.
    static constexpr unsigned kReceiveLimitSeconds = 60;
    // The request line and headers must be in within this time: a client
    // that sends a header line now and then would otherwise hold one of the
    // few connection threads for the whole receive limit. The body keeps the
    // receive limit.
    static constexpr unsigned kHeadLimitSeconds = 6;

    // `foreignLoopbackPorts`: loopback ports that the routes fetching a
    // request's URL may reach as if another host (see TargetGuard). The
    // program passes none; tests stand their peers there.
    explicit HttpServer(uint16_t port = kDefaultPort, std::set<uint16_t> foreignLoopbackPorts = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Port 0 binds an ephemeral port (read it back with GetPort).
    bool Start(uint16_t port);
    bool Start() { return Start(port); }
    void Stop();
    // The bound port while running, else the configured one.
    uint16_t GetPort() const;
    // Tests shorten the receive limit; takes effect for requests begun later.
    void SetReceiveLimit(std::chrono::milliseconds limit) { receiveLimit = limit; }
    // Tests shorten the head limit the same way.
    void SetHeadLimit(std::chrono::milliseconds limit) { headLimit = limit; }

    static MHD_Result HandleRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                    const char* version, const char* uploadData, size_t* uploadDataSize,
                                    void** connectionState);

private:
    // Every open connection, with the time its request began.
    struct Receiving {
        int fd = -1;  // -1 once shut down
        std::chrono::steady_clock::time_point since;
        bool receiving = true;
        bool headReceived = false;  // the request line and headers are in
        std::string address;        // the client's
        bool gaveWay = false;       // shut down for a new connection: holds no place
    };
    static void OnConnection(void* cls, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code);
    // libmicrohttpd's accept policy: makes room for the new connection or refuses it.
    static MHD_Result OnAccept(void* cls, const sockaddr* address, socklen_t length);
    // Under receivingLock: the connection that gives its place to a new one
    // from `address`, or none.
    Receiving* connectionToGiveWay(const std::string& address);
    static void OnCompleted(void* cls, MHD_Connection* connection, void** connectionState,
                            MHD_RequestTerminationCode code);
    void MarkReceiving(MHD_Connection* connection, bool receiving);
    void MarkHeadReceived(MHD_Connection* connection);
    void WatchReceiving();

    MHD_Daemon* daemon = nullptr;
    uint16_t port;
    std::set<uint16_t> foreignLoopbackPorts;
    std::atomic<std::chrono::milliseconds> receiveLimit{std::chrono::seconds(kReceiveLimitSeconds)};
    std::atomic<std::chrono::milliseconds> headLimit{std::chrono::seconds(kHeadLimitSeconds)};
    std::mutex receivingLock;
    std::condition_variable receivingWake;
    std::map<MHD_Connection*, Receiving> receivingConnections;
    LogThrottle gaveWayLog;
    LogThrottle refusedLog;
    // Slow clients come in crowds: one line for a crowd cut off, not one each.
    LogThrottle headTimeoutLog;
    LogThrottle bodyTimeoutLog;
    bool watching = false;
    std::thread watcher;
};

// ---- reply builders: every one copies its data into libmicrohttpd -----------

// The JSON status object: {"status": <code>, "message": "<escaped message>"}.
std::string makeStatusObject(unsigned code, const std::string& message);
// raw == false: the status object around the message; true: the message as is.
MHD_Result sendStatusResponse(MHD_Connection* connection, unsigned code, const std::string& message,
                              bool raw = false);
// Logs the message as an error, then the status object.
MHD_Result sendErrorResponse(MHD_Connection* connection, unsigned code, const std::string& message);
MHD_Result sendOptionsResponse(MHD_Connection* connection, const HttpRequestState& state);
MHD_Result sendBufferResponse(MHD_Connection* connection, const std::string& contentType, const std::string& data);
// Streams the descriptor, which libmicrohttpd closes when the reply is done.
MHD_Result sendFileResponse(MHD_Connection* connection, unsigned code, uint64_t size, int fd);

// Query arguments in map order, each name and value percent-encoded.
std::string getQueryString(const HttpRequestState& state);
// The same with credential-bearing values masked, for log lines.
std::string getLoggableQueryString(const HttpRequestState& state);
std::map<std::string, std::string> parseUrlEncodedForm(const std::string& body);

