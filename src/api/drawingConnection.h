#pragma once

#include <string>

#include "api/wsConnections.h"

// "cairo-api": the remote drawing API. It has no authorization of its own (the
// server keeps it on loopback and refuses foreign web origins), so it is
// authorized from its creation.
class DrawingConnection : public BasicConnection {
public:
    // Requests may carry whole image and font files.
    static constexpr size_t kMaxMessageBytes = 16 * 1024 * 1024;

    DrawingConnection(lws* handle, WsTransport& transport);
    ~DrawingConnection() override;

    void OnTextMessage(const std::string& message) override;
    void OnBinaryMessage(const std::string& message) override;
};
