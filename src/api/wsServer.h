#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "api/wsConnections.h"
#include "utils/logThrottle.h"
#include "utils/logger.h"

struct lws;
struct lws_context;

// The key of a cached event: the event group ("ServiceState" for both
// "ServiceStart" and "ServiceStop"; "init" marks a replay, never cached) and
// the service id. Ordered by type (byte-wise), then id.
struct WsEventKey {
    std::string type;
    int32_t serviceId = 0;
    bool operator<(const WsEventKey& other) const {
        if (type != other.type) return type < other.type;
        return serviceId < other.serviceId;
    }
};

// The overlay program's local WebSocket server: libwebsockets on a thread of
// its own, on the loopback interface only, with the protocols "cairo-api"
// (drawing API), "screen-sharing" and "pip" (frame feeds) and "events"
// (service events). It owns one connection object per open WebSocket and
// keeps the last event per (type, service id) for replay to event clients.
//
// Threads: every library callback runs on the server thread; SendEvent and
// RemoveServiceEvents come from the main loop. One lock guards the connection
// table and the event cache; it is taken before a connection's queue lock.
class WsServer : public WsTransport {
public:
    // Connection kinds, by protocol.
    enum Kind : int { kDrawing = 0, kScreenSharing = 1, kPip = 2, kEvents = 3 };
    static constexpr int kKindCount = 4;
    // Open connections of one protocol at most, so clients cannot take the
    // program's descriptors. When they are all open, the oldest that has not
    // authorized yet gives its place to a further client; when all have
    // authorized, the further client is refused. Either is closed with
    // kRefusedCloseCode and kRefusedReason. So connections that never send a
    // token cannot keep a client with one out. Drawing clients meet their own
    // bound first, at the handshake (it counts the drawing state a closed
    // client may still hold); the same number here.
    static constexpr size_t kMaxConnections[kKindCount] = {16, 16, 16, 256};
    static constexpr int kRefusedCloseCode = 1013;  // "try again later"
    static constexpr const char* kRefusedReason = "too many connections";

    WsServer();
    ~WsServer() override;
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    // Starts the server thread and waits (at most 5 s) for it to listen on
    // `port` of "lo". False when it could not.
    bool Start(int port);
    // Stops and joins the thread; every connection is released.
    void Stop();

    void SendEvent(const WsEventKey& key, const std::string& message);
    void SendInitData();
    void RemoveServiceEvents(int serviceId);

    // For diagnostics and tests.
    size_t ConnectionCount();
    std::map<WsEventKey, std::string> EventCache();

    // WsTransport
    void RequestWritable(lws* handle) override;
    void RequestDrop(lws* handle) override;
    void WriteText(lws* handle, const std::string& message) override;

    // Whether a browser's Origin names this camera: a loopback address,
    // "localhost" or an address of this camera's interfaces (its own pages).
    static bool IsOwnOrigin(const std::string& origin);

    // The library's callback of the protocols 1 to 4; `kind` tells which.
    int LwsCallback(lws* handle, int reason, void* in, size_t length, int kind);

private:
    void Run();
    bool onServerThread() const;
    void wakeServiceLoop();
    // Server thread: the writes and drops asked for from other threads.
    void servePendingRequests();
    std::shared_ptr<BasicConnection> find(lws* handle);
    bool originAllowed(lws* handle);
    // Under the lock: the oldest counted connection of the kind that has not
    // authorized, or none.
    lws* oldestUnauthorized(int kind);
    bool givesWay(lws* handle);

    int port = 0;
    std::atomic<bool> stopFlag{false};
    std::unique_ptr<std::thread> thread;
    std::atomic<std::thread::id> threadId{};
    std::atomic<bool> startReported{false};
    std::atomic<bool> startSucceeded{false};

    std::mutex mutex;  // connection table and event cache
    std::map<lws*, std::shared_ptr<BasicConnection>> connections;
    // The connections counted against their protocol's bound, with the order
    // in which they opened. One that gave its place is no longer counted.
    struct Place {
        int kind = 0;
        uint64_t order = 0;
    };
    std::map<lws*, Place> places;
    std::set<lws*> givingWay;  // gave their places; closed at their next writable callback
    uint64_t placesTaken = 0;
    size_t openByKind[kKindCount] = {};
    LogThrottle refusedLog[kKindCount];
    LogThrottle gaveWayLog[kKindCount];
    LogThrottle drawingOriginLog;
    LogThrottle drawingCountLog;
    std::map<WsEventKey, std::string> eventCache;

    // Requests from other threads, served on the server thread after a wake-up.
    std::mutex pendingMutex;
    std::set<lws*> pendingWritable;
    std::set<lws*> pendingDrop;

    // The library context while the server thread runs; guarded so that a
    // wake-up from another thread never meets a context being destroyed.
    std::mutex contextMutex;
    lws_context* context = nullptr;
};
