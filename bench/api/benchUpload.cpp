// Uploads of many small file parts: a body of 1 000 one-byte file parts
// through the multipart parser while 19 earlier uploads still hold their
// parts' files in the same folder (as 20 uploads running at once do), against
// creating, writing and later removing the same files directly, the floor of
// any parser.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/multipartParser.h"

namespace {

constexpr int kParts = 1000;
constexpr size_t kUploadsAtOnce = 20;

std::string body() {
    std::string text;
    for (int i = 0; i < kParts; ++i)
        text += "--XyZ\r\nContent-Disposition: form-data; name=\"f[]\"; filename=\"p.png\"\r\n\r\nx\r\n";
    return text + "--XyZ--\r\n";
}

struct Folder {
    Folder() {
        char tmpl[] = "/tmp/qv_bench_upload_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::string path;
};

void ParseManyFileParts(benchmark::State& state) {
    Folder folder;
    const std::string text = body();
    std::deque<std::unique_ptr<MPFD::Parser>> running;
    for (auto _ : state) {
        auto parser = std::make_unique<MPFD::Parser>();
        parser->SetStorageMode(MPFD::Parser::StoreUploadedFilesInFilesystem);
        parser->SetTempDirectory(folder.path);
        parser->SetContentType("multipart/form-data; boundary=XyZ");
        parser->AcceptSomeData(text.data(), static_cast<long>(text.size()));
        running.push_back(std::move(parser));
        // The oldest upload ends: its parser removes its files.
        if (running.size() >= kUploadsAtOnce) running.pop_front();
    }
    state.SetItemsProcessed(state.iterations() * kParts);
}
BENCHMARK(ParseManyFileParts)->Unit(benchmark::kMillisecond);

void CreateFilesDirectly(benchmark::State& state) {
    Folder folder;
    std::deque<std::vector<std::string>> running;
    unsigned long next = 0;
    for (auto _ : state) {
        std::vector<std::string> paths;
        for (int i = 0; i < kParts; ++i) {
            paths.push_back(folder.path + "/f" + std::to_string(next++));
            const int fd = open(paths.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                benchmark::DoNotOptimize(write(fd, "x", 1));
                close(fd);
            }
        }
        running.push_back(std::move(paths));
        if (running.size() >= kUploadsAtOnce) {
            for (const auto& path : running.front()) unlink(path.c_str());
            running.pop_front();
        }
    }
    state.SetItemsProcessed(state.iterations() * kParts);
}
BENCHMARK(CreateFilesDirectly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
