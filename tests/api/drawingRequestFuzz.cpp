// Fuzz target: arbitrary bytes as one drawing client's message, text and
// binary, on a connection that keeps its objects from one input to the next
// within a run of the table's requests.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/drawingConnection.h"
#include "drawingCases.h"
#include "support/fuzzSeeds.h"
#include "utils/logger.h"

std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
    std::vector<Seed> out;
    int n = 0;
    for (const auto& c : drawingCases()) out.push_back({"case" + std::to_string(n++), c.request});
    return out;
}

namespace {

class DroppingTransport : public WsTransport {
public:
    void RequestWritable(lws*) override {}
    void RequestDrop(lws*) override {}
    void WriteText(lws*, const std::string&) override {}
};

// "cairo_surface_write_to_png" writes under the program's root: a temporary
// one, never the host's real paths.
std::string& temporaryRoot() {
    static std::string root;
    return root;
}

void useTemporaryRoot() {
    static const bool done = [] {
        char pattern[] = "/tmp/qv-drawing-fuzz-XXXXXX";
        if (const char* dir = mkdtemp(pattern)) {
            temporaryRoot() = dir;
            setenv("QUILLVISTA_ROOT", dir, 1);
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(temporaryRoot(), ignored);
            });
        }
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static DroppingTransport transport;
    useTemporaryRoot();
    Logger::SetLevel(Logger::None);
    // A fresh connection per input: the replies are bounded by the send queue.
    DrawingConnection connection(reinterpret_cast<lws*>(1), transport);
    const std::string message(reinterpret_cast<const char*>(data), size);
    // Make a surface and a context first, so that commands naming them run.
    connection.OnTextMessage(R"({"call_id":1,"command":"cairo_image_surface_create","params":["CAIRO_FORMAT_ARGB32",64,64]})");
    connection.OnTextMessage(R"({"call_id":2,"command":"cairo_create","params":["surface1"]})");
    connection.OnTextMessage(message);
    connection.OnBinaryMessage(message);
    while (connection.QueuedMessages() > 0) connection.OnWritable();
    return 0;
}
