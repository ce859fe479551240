#include "api/webSocketTokenStore.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "utils/stringUtils.h"

namespace {

std::string digestOf(const std::string& token) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
    return {reinterpret_cast<const char*>(digest), sizeof digest};
}

}  // namespace

WebSocketTokenStore::WebSocketTokenStore() : WebSocketTokenStore([] { return std::time(nullptr); }) {}

WebSocketTokenStore::WebSocketTokenStore(Clock clock) : clock(std::move(clock)) {}

void WebSocketTokenStore::forgetExpired(std::time_t now) {
    while (!byIssue.empty() && now - byIssue.front().first > kLifetimeSeconds) {
        auto it = tokens.find(byIssue.front().second);
        // The digest may name a token used up meanwhile, or issued again
        // later (then a later entry of the queue is its own).
        if (it != tokens.end() && it->second.issued == byIssue.front().first) tokens.erase(it);
        byIssue.pop_front();
    }
}

std::string WebSocketTokenStore::Create() {
    // RandomString draws from getrandom(), so tokens cannot be predicted from
    // the time they were issued.
    std::string token = StringUtils::RandomString(kTokenLength);
    const std::string digest = token.empty() ? std::string() : digestOf(token);
    std::lock_guard<std::mutex> lock(mutex);
    const std::time_t now = clock();
    forgetExpired(now);
    if (!token.empty()) {
        tokens[digest] = Entry{token, now};
        byIssue.emplace_back(now, digest);
    }
    return token;
}

bool WebSocketTokenStore::Verify(const std::string& token) {
    if (token.size() != static_cast<size_t>(kTokenLength)) return false;
    const std::string digest = digestOf(token);
    std::lock_guard<std::mutex> lock(mutex);
    const std::time_t now = clock();
    forgetExpired(now);
    auto match = tokens.find(digest);
    if (match == tokens.end()) return false;
    // The token itself is still compared in constant time.
    const bool same = CRYPTO_memcmp(match->second.token.data(), token.data(), token.size()) == 0;
    if (!same || now - match->second.issued > kLifetimeSeconds) return false;
    tokens.erase(match);
    return true;
}

size_t WebSocketTokenStore::Size() {
    std::lock_guard<std::mutex> lock(mutex);
    return tokens.size();
}
