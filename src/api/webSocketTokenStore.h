#pragma once

#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

// One-time tokens for the WebSocket clients that must authorize ("events",
// "pip", "screen-sharing"). The HTTP API issues them; a connection presents one
// in its authorization message. A token is good for one use within
// kLifetimeSeconds of its issue.
//
// Threads: Create runs on HTTP connection threads, Verify on the WebSocket
// thread; one lock makes each call atomic.
class WebSocketTokenStore {
public:
    static constexpr int kTokenLength = 20;
    static constexpr std::time_t kLifetimeSeconds = 30;

    // `clock` gives the time in seconds since the epoch; tests step it.
    using Clock = std::function<std::time_t()>;
    WebSocketTokenStore();
    explicit WebSocketTokenStore(Clock clock);
    WebSocketTokenStore(const WebSocketTokenStore&) = delete;
    WebSocketTokenStore& operator=(const WebSocketTokenStore&) = delete;

    // A new token from the system's random source; empty only when that source
    // fails. Both calls also forget every token older than the lifetime.
    std::string Create();
    // True once per token, within the lifetime; the token is then used up.
    bool Verify(const std::string& token);

    size_t Size();

private:
    struct Entry {
        std::string token;
        std::time_t issued;
    };
    void forgetExpired(std::time_t now);

    Clock clock;
    std::mutex mutex;
    // By the SHA-256 of the token: a lookup's time depends on the digest, which
    // tells nothing about the token itself.
    std::unordered_map<std::string, Entry> tokens;
    // Digests in issue order, for expiry; a used token's digest stays until
    // its turn comes.
    std::deque<std::pair<std::time_t, std::string>> byIssue;
};
