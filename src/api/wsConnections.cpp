/*
 * Carries WebSocket clients from their first bytes to a service or the event stream. Received
 * pieces are joined into whole messages and passed to the subclass, which parses the JSON, checks
 * the one-time token and sets the authorized flag that gates later traffic. Replies and events
 * from several threads go into one locked queue, which the server thread empties one message per
 * writable call. Refusals and time-outs set the closing flag before queueing their reply, so the
 * writable call that sends it also reports the close. A glib timer ends connections that do not
 * authorize in time.
 */
#include "api/wsConnections.h"

#include "api/wsClientMessage.h"
#include "appContext.h"
#include "services/service.h"
#include "services/serviceManager.h"
#include "services/webSocketFeed.h"
#include "utils/logger.h"

// ------------------------------------------------------------ BasicConnection

BasicConnection::BasicConnection(lws* handle, WsTransport& transport, size_t maxMessageBytes)
    : handle(handle), transport(transport), maxMessageBytes(maxMessageBytes) {}

BasicConnection::~BasicConnection() = default;

bool BasicConnection::OnReceive(const void* data, size_t length, bool binary, bool final) {
    // Subtracting avoids an overflowing sum, and cannot wrap because fragments never exceeds the
    // limit. With a limit of 65536 and 65000 bytes held, a piece of 536 is taken and one of 537
    // refused.
    if (length > maxMessageBytes - fragments.size()) {
        Logger::Log("WsServer - message larger than " + std::to_string(maxMessageBytes) +
                        " bytes, connection closed",
                    Logger::Warning);
        fragments.clear();
        fragments.shrink_to_fit();
        return false;
    }
    fragments.append(static_cast<const char*>(data), length);
    if (!final) return true;
    std::string message;
    // Swapping leaves fragments empty before the handler runs, so the next message starts clean.
    // The flag of the final piece decides between text and binary.
    message.swap(fragments);
    if (binary) {
        OnBinaryMessage(message);
    } else {
        OnTextMessage(message);
    }
    // True even when the handler refused the message: its reply is still queued, and OnWritable
    // reports the close.
    return true;
}

bool BasicConnection::OnWritable() {
    // The transport is called with queueMutex held, here and in Enqueue. A transport that called
    // straight back into this connection's queue methods would block on the same mutex.
    std::unique_lock<std::mutex> lock(queueMutex);
    if (!queue.empty()) {
        std::string message = std::move(queue.front());
        queue.pop_front();
        queuedBytes -= message.size();
        transport.WriteText(handle, message);
        // Asks for another turn, since each call writes one message. The call after the last
        // message finds the queue empty and does nothing but report closing.
        transport.RequestWritable(handle);
    }
    return !closing.load();
}

void BasicConnection::Send(const std::string& message) {
    if (authorized.load()) Enqueue(message);
}

void BasicConnection::Enqueue(const std::string& message) {
    if (message.empty()) return;
    std::lock_guard<std::mutex> lock(queueMutex);
    if (dropped) return;
    // Written as a subtraction because queuedBytes stays within the limit. With 4194000 of 4194304
    // bytes queued, a message of 304 bytes fits and one of 305 drops the client.
    if (message.size() > kMaxQueuedBytes - queuedBytes) {
        // The client has stopped reading: its socket and our queue are full.
        // Dropping it keeps memory bounded for every other client.
        dropped = true;
        queue.clear();
        queuedBytes = 0;
        Logger::Log("WsServer - client does not read, connection dropped", Logger::Warning);
        transport.RequestDrop(handle);
        return;
    }
    queue.push_back(message);
    queuedBytes += message.size();
    transport.RequestWritable(handle);
}

size_t BasicConnection::QueuedMessages() {
    std::lock_guard<std::mutex> lock(queueMutex);
    return queue.size();
}

// ------------------------------------------------------- AuthorizationTimeout

std::atomic<unsigned> AuthorizationTimeout::milliseconds{60000};

void AuthorizationTimeout::Arm(std::function<void()> onTimeout) {
    // Must come before the lock below, as Cancel takes the same non-recursive mutex. It also
    // replaces a timer that is still pending.
    Cancel();
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->callback = std::move(onTimeout);
    shared->source = g_timeout_source_new(milliseconds.load());
    // The source gets its own heap-held shared_ptr, so the state and its mutex live until glib has
    // finished with the callback. The notify function frees it when the source is destroyed.
    g_source_set_callback(shared->source, onFire, new std::shared_ptr<Shared>(shared),
                          [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
    // The default context is the program's main loop.
    g_source_attach(shared->source, nullptr);
}

gboolean AuthorizationTimeout::onFire(gpointer data) {
    Shared& state = **static_cast<std::shared_ptr<Shared>*>(data);
    std::lock_guard<std::mutex> lock(state.mutex);
    // Null when Cancel won the race for the mutex after glib had begun this dispatch. The callback
    // is then empty too, and nothing runs.
    if (state.source) {
        g_source_unref(state.source);  // glib destroys the source when we return
        state.source = nullptr;
    }
    std::function<void()> callback = std::move(state.callback);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly. The
    // callback itself must not call Arm, Cancel or Pending, which would wait for the lock held
    // here.
    state.callback = nullptr;
    // Run under the lock: Cancel (and so the connection's destruction) waits for it.
    if (callback) callback();
    return G_SOURCE_REMOVE;
}

void AuthorizationTimeout::Cancel() {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->callback = nullptr;
    if (shared->source) {
        // Destroying detaches the source and frees its copy of the shared state, while our own
        // copy keeps the locked mutex alive. The unref then gives back the reference from
        // g_timeout_source_new.
        g_source_destroy(shared->source);
        g_source_unref(shared->source);
        shared->source = nullptr;
    }
}

bool AuthorizationTimeout::Pending() {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->source != nullptr;
}

// ---------------------------------------------------------- ServiceConnection

namespace {

std::shared_ptr<Service> findService(int id, const std::string& name) {
    auto manager = getAppContext().serviceManager;
    if (!manager) return nullptr;
    auto configuration = manager->FindService(id, name);
    return configuration ? configuration->service : nullptr;
}

bool verifyToken(const std::string& token) { return getAppContext().tokenStore.Verify(token); }

}  // namespace

ServiceConnection::ServiceConnection(lws* handle, WsTransport& transport, int serviceType)
    : BasicConnection(handle, transport, kMaxMessageBytes), serviceType(serviceType) {
    timeout.Arm([this] { OnAuthorizationTimeout(); });
}

ServiceConnection::~ServiceConnection() {
    // Cancelled first, so the time-out cannot touch this object while it is being torn down. The
    // notification follows while the service id and name still exist.
    timeout.Cancel();
    NotifyServiceClosed();
}

// Looks the service up again for each message instead of keeping a pointer, so a stop, restart or
// removal takes effect at once. The returned shared_ptr keeps the service alive during the call,
// and the feed check here means the callers' reference casts cannot throw.
std::shared_ptr<Service> ServiceConnection::boundService() {
    auto service = findService(serviceId, serviceName);
    if (!service || !service->IsRunning() || service->GetType() != serviceType) return nullptr;
    if (!dynamic_cast<WebSocketFeed*>(service.get())) return nullptr;
    return service;
}

void ServiceConnection::unknownMessage(const std::string& message) {
    Logger::Log("WsServer[ServiceConnection] - unknown or invalid message received: " + Logger::EscapeControl(message), Logger::Debug);
    closing.store(true);
    Enqueue(WsReplies::kUnknownMessage);
}

void ServiceConnection::OnTextMessage(const std::string& text) {
    WsClientMessage message = WsClientMessage::Parse(text);
    if (!message.isObject) return unknownMessage(text);

    if (message.authorization) {
        // An authorized connection that authorizes again needs a fresh token.
        if (!verifyToken(*message.authorization)) {
            Logger::Log("WsServer[ServiceConnection] - not authorized: invalid token", Logger::Debug);
            closing.store(true);
            Enqueue(WsReplies::kInvalidToken);
            return;
        }
        Logger::Log("WsServer[ServiceConnection] - connection authorized", Logger::Debug);
        // An absent member keeps its earlier value. A first message with only serviceID 7 binds to
        // id 7 under any name; a later one with only a service_name still looks for id 7.
        if (message.serviceId) serviceId = *message.serviceId;
        if (message.serviceName) serviceName = *message.serviceName;
        auto service = findService(serviceId, serviceName);
        if (service && service->IsRunning() && service->GetType() == serviceType) {
            // Set before Send, which discards messages while the connection is unauthorized.
            authorized.store(true);
            Send(WsReplies::kAuthorized);
            timeout.Cancel();
        } else {
            Logger::Log(
                "WsServer[ServiceConnection] - invalid serviceID or serviceName specified, service not found or "
                "disabled.",
                Logger::Debug);
            closing.store(true);
            Enqueue(WsReplies::kInvalidServiceId);
        }
        return;
    }

    if (!authorized.load()) return unknownMessage(text);
    // A service that stopped or went away drops what its client sends; the
    // connection stays, and reaches the service again once it runs.
    if (auto service = boundService()) dynamic_cast<WebSocketFeed&>(*service).OnTextMessage(message.document);
}

void ServiceConnection::OnBinaryMessage(const std::string& frame) {
    // Early frames are dropped silently, whereas an early text message closes the connection.
    if (!authorized.load()) return;
    if (auto service = boundService()) dynamic_cast<WebSocketFeed&>(*service).OnBinaryMessage(frame);
}

void ServiceConnection::NotifyServiceClosed() {
    if (!authorized.load()) return;
    if (auto service = boundService()) dynamic_cast<WebSocketFeed&>(*service).OnConnectionClosed();
}

// Runs on the main loop under the timer's lock, so it just sets the flag and queues the reply,
// leaving the close to the server thread.
void ServiceConnection::OnAuthorizationTimeout() {
    closing.store(true);
    Enqueue(WsReplies::kTimeout);
}

// ----------------------------------------------------------- EventsConnection

EventsConnection::EventsConnection(lws* handle, WsTransport& transport, std::function<void()> sendInitData)
    : BasicConnection(handle, transport, kMaxMessageBytes), sendInitData(std::move(sendInitData)) {
    timeout.Arm([this] { OnAuthorizationTimeout(); });
}

EventsConnection::~EventsConnection() { timeout.Cancel(); }

void EventsConnection::unknownMessage(const std::string& message) {
    Logger::Log("WsServer[EventsConnection] - unknown or invalid message received: " + Logger::EscapeControl(message), Logger::Debug);
    closing.store(true);
    Enqueue(WsReplies::kUnknownMessage);
}

// Needs no isObject check: text that is not an object parses with its members absent and falls
// through to unknownMessage. So does a command sent before authorization.
void EventsConnection::OnTextMessage(const std::string& text) {
    WsClientMessage message = WsClientMessage::Parse(text);
    if (message.authorization) {
        if (!verifyToken(*message.authorization)) {
            Logger::Log("WsServer[EventsConnection] - not authorized: invalid token", Logger::Debug);
            closing.store(true);
            Enqueue(WsReplies::kInvalidToken);
            return;
        }
        Logger::Log("WsServer[EventsConnection] - connection authorized", Logger::Debug);
        authorized.store(true);
        Send(WsReplies::kAuthorized);
        // Comes after the authorized flag, so that replayed events pass Send, and after the reply,
        // which is thus queued ahead of the replay.
        if (sendInitData) sendInitData();
        timeout.Cancel();
        return;
    }
    if (authorized.load() && message.command) {
        if (*message.command == "sendInitData") {
            if (sendInitData) sendInitData();
        } else {
            Logger::Log("WsServer - unknown command received: " + Logger::EscapeControl(*message.command), Logger::Warning);
        }
        // An unknown command is logged and the connection stays open, unlike a message with no
        // command at all.
        return;
    }
    unknownMessage(text);
}

void EventsConnection::OnAuthorizationTimeout() {
    closing.store(true);
    Enqueue(WsReplies::kTimeout);
}
