#include "api/wsClientMessage.h"

#include <rapidjson/memorystream.h>

#include <rapidjson/reader.h>

namespace {

// Refuses documents nested deeper than WsClientMessage::kMaxDepth. The
// services that take a message copy it recursively, so depth must stay small.
struct DepthCheck : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthCheck> {
    unsigned depth = 0;
    bool Default() { return true; }
    bool StartObject() { return ++depth <= WsClientMessage::kMaxDepth; }
    bool EndObject(rapidjson::SizeType) { --depth; return true; }
    bool StartArray() { return ++depth <= WsClientMessage::kMaxDepth; }
    bool EndArray(rapidjson::SizeType) { --depth; return true; }
};

std::optional<std::string> stringMember(const rapidjson::Value& object, const char* name) {
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsString()) return std::nullopt;
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

}  // namespace

WsClientMessage WsClientMessage::Parse(const std::string& text) {
    WsClientMessage message;
    // The iterative parser keeps its nesting on the heap: a client's
    // "[[[[..." of some megabytes cannot run the server thread out of stack.
    DepthCheck check;
    rapidjson::Reader reader;
    rapidjson::MemoryStream stream(text.data(), text.size());
    if (reader.Parse<rapidjson::kParseIterativeFlag>(stream, check).IsError()) return message;
    message.document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (message.document.HasParseError() || !message.document.IsObject()) return message;
    message.isObject = true;
    const rapidjson::Value& object = message.document;
    message.authorization = stringMember(object, "authorization");
    message.serviceName = stringMember(object, "service_name");
    message.command = stringMember(object, "command");
    auto id = object.FindMember("serviceID");
    // IsInt: an integer token that fits in 32 bits; 5.0, 1e3 and "5" do not.
    if (id != object.MemberEnd() && id->value.IsInt()) message.serviceId = id->value.GetInt();
    return message;
}
