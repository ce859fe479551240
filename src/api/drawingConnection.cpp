#include "api/drawingConnection.h"

#include "utils/logger.h"

DrawingConnection::DrawingConnection(lws* handle, WsTransport& transport)
    : BasicConnection(handle, transport, kMaxMessageBytes) {
    authorized.store(true);
}

DrawingConnection::~DrawingConnection() = default;

void DrawingConnection::OnTextMessage(const std::string& message) {
    Logger::Log("WsServer[cairo-api] - received message: " + message.substr(0, 100), Logger::Debug);
}

void DrawingConnection::OnBinaryMessage(const std::string& message) {
    Logger::Log("WsServer[cairo-api] - received binary message of " + std::to_string(message.size()) + " bytes",
                Logger::Debug);
}
