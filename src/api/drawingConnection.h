#pragma once

#include <cairo.h>
#include <rapidjson/document.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "api/wsConnections.h"

class ImageDataCairo;
class ScripterOverlay;
namespace CairoUtils {
struct FontData;
}

// "cairo-api": the remote drawing API. A client names cairo calls and their
// arguments; the objects they make (contexts, surfaces, matrices, fonts) stay
// in the connection under names the connection makes up, and finished
// surfaces go to the camera through a ScripterOverlay. It has no
// authorization of its own (the server keeps it on loopback and refuses
// foreign web origins), so it is authorized from its creation.
//
// Everything runs on the WebSocket server thread; only replies cross to
// other threads, through the send queue.
class DrawingConnection : public BasicConnection {
public:
    // Requests may carry whole image and font files.
    static constexpr size_t kMaxMessageBytes = 16 * 1024 * 1024;
    // Named objects one connection may hold (of every kind and size), the
    // pixels of the surfaces it made or uploaded, and the pixels of those of
    // all connections together. A surface counts until cairo frees it: a
    // destroyed name whose context still draws on it still holds its pixels.
    static constexpr size_t kMaxObjects = 4096;
    static constexpr uint64_t kMaxSurfacePixels = 8192ull * 8192ull;
    static constexpr uint64_t kMaxTotalSurfacePixels = 8192ull * 8192ull;
    // Uploaded fonts share these bounds with the surfaces: a pixel counts
    // four bytes (what an ARGB32 surface takes), a font the bytes of its file,
    // which it holds as long as its name stays.
    static constexpr uint64_t kMaxHeldBytes = 4 * kMaxSurfacePixels;
    static constexpr uint64_t kMaxTotalHeldBytes = 4 * kMaxTotalSurfacePixels;
    // Drawing connections open at once; more are refused at the handshake.
    // Each may hold a request of kMaxMessageBytes being read.
    static constexpr size_t kMaxConnections = 16;
    // Cameras one picture may be shown on: the video channels of the largest
    // device of the platform.
    static constexpr size_t kMaxCameras = 16;

    struct Variable {
        enum Kind : int32_t { kCairo = 0, kImage = 1, kMatrix = 2, kFont = 3 };
        explicit Variable(int32_t kind) : kind(kind) {}
        virtual ~Variable() = default;
        const int32_t kind;
    };
    struct VariableCairo : Variable {
        explicit VariableCairo(std::shared_ptr<cairo_t> cr) : Variable(kCairo), cr(std::move(cr)) {}
        std::shared_ptr<cairo_t> cr;
    };
    struct VariableImage : Variable {
        explicit VariableImage(std::shared_ptr<ImageDataCairo> data) : Variable(kImage), data(std::move(data)) {}
        std::shared_ptr<ImageDataCairo> data;
    };
    struct VariableMatrix : Variable {
        explicit VariableMatrix(std::shared_ptr<cairo_matrix_t> matrix)
            : Variable(kMatrix), matrix(std::move(matrix)) {}
        std::shared_ptr<cairo_matrix_t> matrix;
    };
    struct VariableFont : Variable {
        explicit VariableFont(std::shared_ptr<CairoUtils::FontData> font, std::shared_ptr<void> hold = nullptr)
            : Variable(kFont), font(std::move(font)), hold(std::move(hold)) {}
        std::shared_ptr<CairoUtils::FontData> font;
        std::shared_ptr<void> hold;  // its bytes' share of the bounds
    };

    DrawingConnection(lws* handle, WsTransport& transport);
    ~DrawingConnection() override;

    void OnTextMessage(const std::string& message) override;
    void OnBinaryMessage(const std::string& message) override;
    void ProcessRequest(const char* json, size_t jsonLength, const unsigned char* payload, size_t payloadLength);

    void SendError(int32_t callId, const std::string& text);
    void SendMessage(int32_t callId, const std::string& text);
    void SendRaw(int32_t callId, const std::string& members);
    void SendVar(int32_t callId, const std::string& value);

    std::string NextVariableId();
    cairo_t* FindCairo(const std::string& name);
    // The surface's image data (with at least one frame), or none.
    std::shared_ptr<ImageDataCairo> FindImage(const std::string& name);
    cairo_matrix_t* FindMatrix(const std::string& name);
    std::shared_ptr<CairoUtils::FontData> FindFont(const std::string& name);
    std::shared_ptr<Variable> Find(const std::string& name);
    void Store(const std::string& name, std::shared_ptr<Variable> variable);
    void Erase(const std::string& name);
    // Whether another object fits the connection's limits (and `pixels` more
    // of surfaces, or `fontBytes` more of fonts, on this connection and on
    // all); the error text when not.
    std::string CheckRoom(uint64_t pixels = 0, uint64_t fontBytes = 0);
    // Counts the surface's pixels against this connection and the total
    // until cairo frees the surface.
    void HoldPixels(cairo_surface_t* surface);
    // Counts font bytes against this connection and the total until the
    // returned hold goes.
    std::shared_ptr<void> HoldFontBytes(uint64_t bytes);
    // Pixels of surfaces that drawing connections hold now, all together.
    static uint64_t TotalHeldPixels();
    // Drawing connections open now.
    static size_t OpenConnections();

    std::shared_ptr<ScripterOverlay> GetOwnOverlay() const { return ownOverlay; }
    void SetOwnOverlay(std::shared_ptr<ScripterOverlay> overlay) { ownOverlay = std::move(overlay); }

    void CheckLeaks();
    std::string VariableSummary();

private:
    std::map<std::string, std::shared_ptr<Variable>> objects;
    int32_t growthCount = 0;
    uint64_t lastObjectCount = 0;
    uint32_t nextObjectNumber = 1;
    std::shared_ptr<ScripterOverlay> ownOverlay;
    // Shared with the surfaces it counts, which may outlive the connection.
    std::shared_ptr<std::atomic<uint64_t>> heldPixels = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<uint64_t>> heldFontBytes = std::make_shared<std::atomic<uint64_t>>(0);
};
