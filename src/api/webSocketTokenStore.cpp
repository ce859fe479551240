#include "api/webSocketTokenStore.h"

#include <openssl/crypto.h>

#include "utils/stringUtils.h"

WebSocketTokenStore::WebSocketTokenStore() : WebSocketTokenStore([] { return std::time(nullptr); }) {}

WebSocketTokenStore::WebSocketTokenStore(Clock clock) : clock(std::move(clock)) {}

std::string WebSocketTokenStore::Create() {
    // RandomString draws from getrandom(), so tokens cannot be predicted from
    // the time they were issued.
    std::string token = StringUtils::RandomString(kTokenLength);
    std::lock_guard<std::mutex> lock(mutex);
    const std::time_t now = clock();
    if (!token.empty()) tokens[token] = now;
    for (auto it = tokens.begin(); it != tokens.end();) {
        if (now - it->second > kLifetimeSeconds) {
            it = tokens.erase(it);
        } else {
            ++it;
        }
    }
    return token;
}

bool WebSocketTokenStore::Verify(const std::string& token) {
    if (token.size() != static_cast<size_t>(kTokenLength)) return false;
    std::lock_guard<std::mutex> lock(mutex);
    const std::time_t now = clock();
    // Every stored token is compared in full, so the time taken tells nothing
    // about how much of a guess was right.
    auto match = tokens.end();
    for (auto it = tokens.begin(); it != tokens.end(); ++it) {
        if (CRYPTO_memcmp(it->first.data(), token.data(), token.size()) == 0) match = it;
    }
    if (match == tokens.end() || now - match->second > kLifetimeSeconds) return false;
    tokens.erase(match);
    return true;
}

size_t WebSocketTokenStore::Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return tokens.size();
}
