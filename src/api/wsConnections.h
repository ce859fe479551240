#pragma once

#include <glib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct lws;
class Service;

// What a connection needs of the server that carries it (WsServer; tests use
// a recorder).
class WsTransport {
public:
    virtual ~WsTransport() = default;
    // Any thread: the server calls the connection's OnWritable on its own thread soon.
    virtual void RequestWritable(lws* handle) = 0;
    // Any thread: the server closes the connection without writing more.
    virtual void RequestDrop(lws* handle) = 0;
    // Server thread, from OnWritable: one text frame.
    virtual void WriteText(lws* handle, const std::string& message) = 0;
};

// One open WebSocket. Reassembles fragmented messages, hands whole ones to the
// subclass and queues outgoing text messages until the server thread may
// write. Owned by the server's connection table.
//
// Threads: receiving, writing, construction and destruction run on the server
// thread; Send and Enqueue may come from any thread (events from the main
// loop, authorization time-outs).
class BasicConnection {
public:
    // Bytes queued for one client before it counts as not reading and is dropped.
    static constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;

    // `maxMessageBytes`: the largest whole message this protocol takes.
    BasicConnection(lws* handle, WsTransport& transport, size_t maxMessageBytes);
    virtual ~BasicConnection();
    BasicConnection(const BasicConnection&) = delete;
    BasicConnection& operator=(const BasicConnection&) = delete;

    // Writes the oldest queued message, if any; false when the connection is
    // to be closed now.
    bool OnWritable();
    // One received piece; false when the message grew past the protocol's
    // limit (the connection is then to be closed).
    bool OnReceive(const void* data, size_t length, bool binary, bool final);
    // Queued only while the connection is authorized.
    void Send(const std::string& message);
    // Queued whatever the authorization (replies to clients not authorized).
    void Enqueue(const std::string& message);

    virtual void OnTextMessage(const std::string& message) = 0;
    virtual void OnBinaryMessage(const std::string& message) = 0;

    bool IsAuthorized() const { return authorized.load(); }
    bool IsClosing() const { return closing.load(); }
    lws* GetHandle() const { return handle; }
    size_t QueuedMessages();
    size_t MaxMessageBytes() const { return maxMessageBytes; }

protected:
    std::atomic<bool> authorized{false};
    std::atomic<bool> closing{false};

private:
    lws* const handle;
    WsTransport& transport;
    const size_t maxMessageBytes;
    std::string fragments;  // the message being received
    std::mutex queueMutex;  // guards the queue, its byte count and dropped
    std::deque<std::string> queue;  // text messages, oldest first
    size_t queuedBytes = 0;
    bool dropped = false;  // over kMaxQueuedBytes: nothing more is queued
};

// The one-shot authorization time-out of a connection, on the glib main
// loop. Cancelling (also by destruction) waits for a callback that already
// runs, so the callback never outlives the connection it calls.
class AuthorizationTimeout {
public:
    // How long a connection may stay unauthorized; tests shorten it.
    static std::atomic<unsigned> milliseconds;

    AuthorizationTimeout() = default;
    ~AuthorizationTimeout() { Cancel(); }
    AuthorizationTimeout(const AuthorizationTimeout&) = delete;
    AuthorizationTimeout& operator=(const AuthorizationTimeout&) = delete;

    void Arm(std::function<void()> onTimeout);
    // Any thread.
    void Cancel();
    bool Pending();

private:
    struct Shared {
        std::mutex mutex;
        std::function<void()> callback;
        GSource* source = nullptr;  // our reference while pending
    };
    static gboolean onFire(gpointer data);
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

// Server replies of the authorizing connections, exactly these bytes.
namespace WsReplies {
inline constexpr const char* kAuthorized = "{\"type\":\"authorization\",\"state\":\"OK\"}";
inline constexpr const char* kInvalidToken = "{\"type\":\"authorization\",\"state\":\"Invalid token\"}";
inline constexpr const char* kInvalidServiceId = "{\"type\":\"authorization\",\"state\":\"Invalid serviceID\"}";
inline constexpr const char* kTimeout = "{\"type\":\"authorization\",\"state\":\"Timeout\"}";
inline constexpr const char* kUnknownMessage = "{\"type\":\"error\",\"message\":\"Unknown message\"}";
}  // namespace WsReplies

// "screen-sharing" (service type 12) and "pip" (type 4): binds the client to
// one running service of that type after a token authorization and forwards
// its messages and JPEG frames to it.
class ServiceConnection : public BasicConnection {
public:
    // Largest message: a JPEG frame of a high-resolution picture with room to spare.
    static constexpr size_t kMaxMessageBytes = 16 * 1024 * 1024;

    ServiceConnection(lws* handle, WsTransport& transport, int serviceType);
    ~ServiceConnection() override;

    void OnTextMessage(const std::string& message) override;
    void OnBinaryMessage(const std::string& message) override;
    void OnAuthorizationTimeout();

    int GetServiceType() const { return serviceType; }

private:
    // The bound service when it is found, running, of this type and fed by WebSocket.
    std::shared_ptr<Service> boundService();
    void NotifyServiceClosed();
    void unknownMessage(const std::string& message);

    const int serviceType;
    int serviceId = -1;       // -1: any id
    std::string serviceName;  // empty: any name
    AuthorizationTimeout timeout;
};

// "events": after a token authorization, receives the service events and the
// replay of the event cache.
class EventsConnection : public BasicConnection {
public:
    // Clients send only small JSON commands.
    static constexpr size_t kMaxMessageBytes = 64 * 1024;

    // `sendInitData` replays the server's event cache to every event client.
    EventsConnection(lws* handle, WsTransport& transport, std::function<void()> sendInitData);
    ~EventsConnection() override;

    void OnTextMessage(const std::string& message) override;
    void OnBinaryMessage(const std::string&) override {}
    void OnAuthorizationTimeout();

private:
    void unknownMessage(const std::string& message);

    std::function<void()> sendInitData;
    AuthorizationTimeout timeout;
};
