#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>

// One text message of a "pip", "screen-sharing" or "events" client: a JSON
// object whose members the connections act on. Parsed without sockets so that
// tests and the fuzz target drive it directly.
//
// Members that are present but of another type count as absent.
struct WsClientMessage {
    // Deepest nesting of objects and arrays taken; deeper texts are not read.
    static constexpr unsigned kMaxDepth = 64;

    bool isObject = false;                     // the text is exactly one JSON object
    std::optional<std::string> authorization;  // "authorization": the one-time token
    std::optional<int32_t> serviceId;          // "serviceID": a JSON integer in the signed 32-bit range
    std::optional<std::string> serviceName;    // "service_name": a service's custom name
    std::optional<std::string> command;        // "command": an event client's command
    // The whole parsed text, handed on to the service a frame feed is bound to.
    rapidjson::Document document;

    // Never throws; a text nested deeper than kMaxDepth reads as no object.
    static WsClientMessage Parse(const std::string& text);
};
