#pragma once

#include <rapidjson/document.h>

#include <string>

// What a service fed by a WebSocket client ("pip", "screen-sharing") takes
// from its connection. A service class that is fed this way derives from it
// beside Service; the connection hands messages only to a running service of
// its type that has this interface.
//
// Every call runs on the WebSocket server thread; the service queues the item
// under its own lock and wakes its worker.
class WebSocketFeed {
public:
    virtual ~WebSocketFeed() = default;
    // A text message of the bound client, parsed (the callee copies what it keeps).
    virtual void OnTextMessage(const rapidjson::Document& message) = 0;
    // A binary message of the bound client: one JPEG frame.
    virtual void OnBinaryMessage(const std::string& frame) = 0;
    // The bound client is gone.
    virtual void OnConnectionClosed() = 0;
};
