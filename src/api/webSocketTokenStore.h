#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>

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
    // fails. Also forgets every token older than the lifetime.
    std::string Create();
    // True once per token, within the lifetime; the token is then used up.
    bool Verify(const std::string& token);

    size_t Size();

private:
    Clock clock;
    std::mutex mutex;
    std::map<std::string, std::time_t> tokens;  // token -> issue time (s)
};
