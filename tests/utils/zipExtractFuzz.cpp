// Fuzz target: arbitrary bytes as a ZIP archive held in memory, extracted
// into a folder of its own. Whatever the bytes, nothing lands outside it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "support/fuzzSeeds.h"
#include "utils/logger.h"
#include "utils/zipArchive.h"
#include "zipArchiveCases.h"

namespace {

// Never destroyed: the exit handler that removes the folder still reads it.
const std::string& workDir() {
    static const std::string* dir = [] {
        char pattern[] = "/tmp/qv-zip-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) std::abort();
        auto* path = new std::string(made);
        std::atexit([] { std::filesystem::remove_all(workDir()); });
        return path;
    }();
    return *dir;
}

}  // namespace

std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
    std::vector<Seed> out;
    for (const auto& c : zipArchiveCases()) {
        std::filesystem::create_directories(workDir());
        const std::string path = workDir() + "/seed.zip";
        if (!ZipArchive::Create(path, c.entries)) continue;
        std::string bytes;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
            std::fclose(f);
        }
        std::filesystem::remove(path);
        out.push_back({c.name, bytes});
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Logger::SetLevel(Logger::None);
    namespace fs = std::filesystem;
    const std::string target = workDir() + "/out";
    ZipArchive::ExtractBuffer(data, size, target, 1u << 20);
    // The work folder holds the target folder and nothing else.
    std::error_code missing;
    for (const auto& entry : fs::directory_iterator(workDir(), missing))
        if (entry.path() != target) __builtin_trap();
    // Gone after every input: libFuzzer may end the process without running
    // exit handlers. The next extraction makes the folders again.
    fs::remove_all(workDir());
    return 0;
}
