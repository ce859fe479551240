/*
 * Serves one drawing client over a WebSocket: a text or binary message is split into JSON and
 * payload, checked, and dispatched by command name, and the answer goes back as JSON carrying the
 * call's id. Commands keep their results between calls in a map of named objects, read through
 * typed lookups that give null for an unknown name or another kind. Pixels and font bytes are
 * counted per connection and across all of them; CheckRoom compares those counts with the limits,
 * and the holds take their share back when the last user lets go.
 */
#include "api/drawingConnection.h"

#include <cstdio>

#include "api/cairoFunctions.h"
#include "services/scripterOverlay.h"
#include "utils/boundedJson.h"
#include "utils/logger.h"
#include "utils/overlay/cairoUtils.h"
#include "utils/overlay/image.h"
#include "utils/stringUtils.h"

namespace {

// Only what may not stand in a JSON string is escaped ('/' stays as it is);
// a byte that is not UTF-8 goes as its code point, so every reply parses.
std::string escapeText(const std::string& text) { return StringUtils::EscapeJson(text, {.slash = false}); }

std::string idText(int32_t callId) { return std::to_string(callId); }

// Sums over all connections, atomic because a hold is given back on whichever thread drops the
// last reference.
std::atomic<uint64_t> totalHeldPixels{0};
std::atomic<uint64_t> totalHeldFontBytes{0};
std::atomic<size_t> openConnections{0};

// Bytes of pixels and fonts together, as the bounds count them.
uint64_t heldBytes(uint64_t pixels, uint64_t fontBytes) { return 4 * pixels + fontBytes; }

// Whether `more` bytes fit beside `held` under `limit`.
bool fits(uint64_t held, uint64_t more, uint64_t limit) { return more <= limit && held <= limit - more; }

// What a held surface gives back when cairo frees it.
struct PixelHold {
    // Shared with the connection, so the subtraction still has a counter to work on when a surface
    // outlives its connection.
    std::shared_ptr<std::atomic<uint64_t>> connection;
    uint64_t pixels;
};
// Cairo identifies user data by this key's address; its content is not used.
cairo_user_data_key_t kPixelHoldKey;

// Runs once per counted surface, when cairo drops the last reference, and undoes exactly what
// HoldPixels added.
void releasePixelHold(void* data) {
    auto* hold = static_cast<PixelHold*>(data);
    *hold->connection -= hold->pixels;
    totalHeldPixels -= hold->pixels;
    delete hold;
}

}  // namespace

DrawingConnection::DrawingConnection(lws* handle, WsTransport& transport)
    : BasicConnection(handle, transport, kMaxMessageBytes) {
    ++openConnections;
    authorized.store(true);
    // The id -1 marks a message that answers no particular call; errors raised before a call_id is
    // read use it too.
    SendMessage(-1, std::string("Connected to Quillvista drawing API (Cairo ") + cairo_version_string() + ")");
}

DrawingConnection::~DrawingConnection() {
    // The picture is taken off the overlay before the overlay and the objects are let go. Clearing
    // the objects must precede the font trim, since a font still referenced from the map would not
    // yet be unused.
    if (ownOverlay) ownOverlay->RemoveImage();
    ownOverlay.reset();
    objects.clear();
    // The fonts it let go leave memory now, not only when another is loaded.
    CairoUtils::TrimFontCache();
    --openConnections;
}

void DrawingConnection::OnTextMessage(const std::string& message) {
    Logger::Log("WsServer[cairo-api] - received message: " + Logger::EscapeControl(message.substr(0, 100)), Logger::Debug);
    ProcessRequest(message.data(), message.size(), nullptr, 0);
}

// Layout: a version byte of 1, four length bytes with the highest first, the JSON, then the
// payload. For 01 00 00 00 02 followed by "{}" and three more bytes, the size is 10, the JSON
// length 2, and the payload starts at offset 7 with 3 bytes.
void DrawingConnection::OnBinaryMessage(const std::string& message) {
    if (message.size() < 5) return SendError(-1, "Invalid input data: not enough data in binary message");
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    if (bytes[0] != 1)
        return SendError(-1, "Invalid input data: invalid version found: " + std::to_string(bytes[0]));
    // Widened before shifting, because a first byte of 0x80 or more would not fit an int after a
    // shift by 24.
    uint64_t length = (uint64_t{bytes[1]} << 24) | (uint64_t{bytes[2]} << 16) | (uint64_t{bytes[3]} << 8) | bytes[4];
    // A declared length beyond the message is cut to what arrived, which leaves an empty payload
    // and keeps the subtraction below from wrapping.
    length = std::min<uint64_t>(length, message.size() - 5);
    Logger::Log("WsServer[cairo-api] - received binary message: " +
                    Logger::EscapeControl(message.substr(5, std::min<uint64_t>(length, 100))),
                Logger::Debug);
    ProcessRequest(message.data() + 5, length, bytes + 5 + length, message.size() - 5 - length);
}

void DrawingConnection::ProcessRequest(const char* json, size_t jsonLength, const unsigned char* payload,
                                       size_t payloadLength) {
    rapidjson::Document request;
    // Behind a byte-order mark as every JSON text the program reads. Bounded
    // and iterative: deep nesting costs neither the server thread's stack nor
    // the recursive readers.
    if (!BoundedJson::parse(request, json, jsonLength) || !request.IsObject() || !request.HasMember("call_id") ||
        !request["call_id"].IsInt())
        return SendError(-1, "Invalid input data: call_id is missing or is not int");
    const int32_t callId = request["call_id"].GetInt();
    // Read-only iterators: C++20 finds the comparison of rapidjson's mutable
    // member iterators ambiguous.
    const rapidjson::Value& fields = request;
    auto command = fields.FindMember("command");
    if (command == fields.MemberEnd() || !command->value.IsString())
        return SendError(callId, "Invalid input data: command is missing or is not string");
    auto params = fields.FindMember("params");
    if (params == fields.MemberEnd() || !params->value.IsArray())
        return SendError(callId, "Invalid input data: params is not an array");
    // Built with its length, so a zero byte inside the name does not cut it short.
    const std::string name(command->value.GetString(), command->value.GetStringLength());
    // False means no command ran and nothing was answered, so this error is the call's single
    // reply.
    if (!CairoFunctions::Dispatch(*this, callId, name, request, payload, payloadLength))
        SendError(callId, "Command not found: " + name);
}

void DrawingConnection::SendError(int32_t callId, const std::string& text) {
    Send("{\"error\": \"" + escapeText(text) + "\", \"call_id\":" + idText(callId) + "}");
}

void DrawingConnection::SendMessage(int32_t callId, const std::string& text) {
    Send("{\"message\": \"" + escapeText(text) + "\", \"call_id\":" + idText(callId) + "}");
}

// `members` must be finished JSON members without braces, and not empty, because a comma follows
// directly.
void DrawingConnection::SendRaw(int32_t callId, const std::string& members) {
    Send("{" + members + ", \"call_id\":" + idText(callId) + "}");
}

// `value` goes in unescaped: a string needs its quotes and escapes from the caller.
void DrawingConnection::SendVar(int32_t callId, const std::string& value) {
    Send("{\"var\": " + value + ", \"call_id\":" + idText(callId) + "}");
}

std::string DrawingConnection::NextVariableId() { return std::to_string(nextObjectNumber++); }

std::shared_ptr<DrawingConnection::Variable> DrawingConnection::Find(const std::string& name) {
    auto it = objects.find(name);
    return it == objects.end() ? nullptr : it->second;
}

// The raw pointer is owned by the map entry and lasts only until that name is erased or stored
// again.
cairo_t* DrawingConnection::FindCairo(const std::string& name) {
    auto* found = dynamic_cast<VariableCairo*>(Find(name).get());
    return found && found->kind == Variable::kCairo ? found->cr.get() : nullptr;
}

// An image without frames counts as not found, so callers may read the first frame unchecked. The
// shared pointer keeps the data alive even if the name is erased meanwhile.
std::shared_ptr<ImageDataCairo> DrawingConnection::FindImage(const std::string& name) {
    auto* found = dynamic_cast<VariableImage*>(Find(name).get());
    if (!found || found->kind != Variable::kImage || !found->data || found->data->frames.empty()) return nullptr;
    return found->data;
}

cairo_matrix_t* DrawingConnection::FindMatrix(const std::string& name) {
    auto* found = dynamic_cast<VariableMatrix*>(Find(name).get());
    return found && found->kind == Variable::kMatrix ? found->matrix.get() : nullptr;
}

std::shared_ptr<CairoUtils::FontData> DrawingConnection::FindFont(const std::string& name) {
    auto* found = dynamic_cast<VariableFont*>(Find(name).get());
    return found && found->kind == Variable::kFont ? found->font : nullptr;
}

// Storing under a name in use replaces the old object, which is freed unless something else still
// shares it.
void DrawingConnection::Store(const std::string& name, std::shared_ptr<Variable> variable) {
    objects[name] = std::move(variable);
}

void DrawingConnection::Erase(const std::string& name) { objects.erase(name); }

// Empty text means there is room. Nothing is reserved here; the counts rise only in HoldPixels and
// HoldFontBytes.
std::string DrawingConnection::CheckRoom(uint64_t pixels, uint64_t fontBytes) {
    if (objects.size() >= kMaxObjects) return "Too many objects: " + VariableSummary();
    if (pixels == 0 && fontBytes == 0) return {};
    const std::string what = pixels != 0 ? "surface pixels" : "font bytes";
    // A picture may declare any size: refused before its bytes are counted.
    const uint64_t more = pixels > kMaxSurfacePixels ? UINT64_MAX : heldBytes(pixels, fontBytes);
    // The comparison subtracts instead of adding, so even UINT64_MAX cannot wrap: with 10 held, 5
    // more and a limit of 12, 10 exceeds 12 - 5 and is refused.
    if (!fits(heldBytes(heldPixels->load(), heldFontBytes->load()), more, kMaxHeldBytes))
        return "Too many " + what + " on this connection";
    if (!fits(heldBytes(totalHeldPixels.load(), totalHeldFontBytes.load()), more, kMaxTotalHeldBytes))
        return "Too many " + what + " on all drawing connections";
    return {};
}

std::shared_ptr<void> DrawingConnection::HoldFontBytes(uint64_t bytes) {
    *heldFontBytes += bytes;
    totalHeldFontBytes += bytes;
    // The connection's count may go before the hold (a name kept by a reply
    // in flight): shared with it.
    auto connection = heldFontBytes;
    // The pointer is null yet owns a deleter, which runs when the last copy goes; keep a copy for
    // as long as the font is in memory.
    return std::shared_ptr<void>(nullptr, [connection, bytes](void*) {
        *connection -= bytes;
        totalHeldFontBytes -= bytes;
    });
}

size_t DrawingConnection::OpenConnections() { return openConnections.load(); }

void DrawingConnection::HoldPixels(cairo_surface_t* surface) {
    // A 640 by 480 surface counts as 307200 pixels, or 1228800 bytes. Cairo reports 0 for a
    // surface that is not an image.
    const uint64_t pixels = uint64_t(cairo_image_surface_get_width(surface)) *
                            uint64_t(cairo_image_surface_get_height(surface));
    auto* hold = new PixelHold{heldPixels, pixels};
    if (cairo_surface_set_user_data(surface, &kPixelHoldKey, hold, releasePixelHold) != CAIRO_STATUS_SUCCESS) {
        delete hold;  // only out of memory; the surface goes uncounted
        return;
    }
    *heldPixels += pixels;
    totalHeldPixels += pixels;
}

uint64_t DrawingConnection::TotalHeldPixels() { return totalHeldPixels.load(); }

// Warns once the object count has grown in five checks running: counts of 1, 2, 3, 4, 5, 6 warn at
// the 6. An equal or smaller count, or a previous count of zero, starts over.
void DrawingConnection::CheckLeaks() {
    const uint64_t count = objects.size();
    if (lastObjectCount != 0 && lastObjectCount < count) {
        if (++growthCount > 4)
            Logger::Log("Cairo API: possible memory leak detected. Objects: " + VariableSummary(), Logger::Warning);
    } else {
        growthCount = 0;
    }
    lastObjectCount = count;
}

std::string DrawingConnection::VariableSummary() {
    unsigned counts[4] = {0, 0, 0, 0};
    for (const auto& [name, variable] : objects) {
        // The kind's number picks the counter, so the order of the labels below must follow the
        // kinds' values; a kind outside 0 to 3 is left out.
        if (variable->kind >= 0 && variable->kind < 4) ++counts[variable->kind];
    }
    return "cairo - " + std::to_string(counts[0]) + ", surface - " + std::to_string(counts[1]) + ", matrix - " +
           std::to_string(counts[2]) + ", font - " + std::to_string(counts[3]);
}
