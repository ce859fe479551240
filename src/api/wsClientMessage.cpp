#include "api/wsClientMessage.h"

#include "utils/boundedJson.h"

namespace {

std::optional<std::string> stringMember(const rapidjson::Value& object, const char* name) {
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsString()) return std::nullopt;
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

}  // namespace

WsClientMessage WsClientMessage::Parse(const std::string& text) {
    WsClientMessage message;
    // A client's "[[[[..." of some megabytes cannot run the server thread out
    // of stack, and the services that take a message copy it recursively.
    if (!BoundedJson::parse(message.document, text, kMaxDepth) || !message.document.IsObject()) return message;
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
