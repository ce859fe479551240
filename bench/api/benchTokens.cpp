// Issuing and using one WebSocket token with a store that already holds
// `stored` live tokens (32 clients asking for 30 s made 36 057), against the
// SHA-256 of one token, which every issue and use costs anyway.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <ctime>
#include <string>

#include "api/webSocketTokenStore.h"

namespace {

void IssueAndUse(benchmark::State& state) {
    std::time_t now = 1000000;
    WebSocketTokenStore store([&] { return now; });
    for (int64_t i = 0; i < state.range(0); ++i) store.Create();
    for (auto _ : state) {
        const std::string token = store.Create();
        benchmark::DoNotOptimize(store.Verify(token));
    }
    state.counters["stored"] = static_cast<double>(store.Size());
}
BENCHMARK(IssueAndUse)->Arg(100)->Arg(36000);

void HashOneToken(benchmark::State& state) {
    const std::string token(WebSocketTokenStore::kTokenLength, 'a');
    unsigned char digest[SHA256_DIGEST_LENGTH];
    for (auto _ : state) {
        SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(HashOneToken);

}  // namespace

BENCHMARK_MAIN();
