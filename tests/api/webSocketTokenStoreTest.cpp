#include <gtest/gtest.h>

#include <set>
#include <string>

#include "api/webSocketTokenStore.h"

namespace {

TEST(WebSocketTokenStore, TokensAreTwentyAlphanumericsAndDistinct) {
    WebSocketTokenStore store;
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string token = store.Create();
        ASSERT_EQ(token.size(), 20u);
        for (char c : token) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(WebSocketTokenStore, AcceptedOnceWithinThirtySeconds) {
    struct Case {
        std::time_t age;
        bool accepted;
    } cases[] = {{0, true}, {29, true}, {30, true}, {31, false}, {3600, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        std::time_t now = 1000000;
        WebSocketTokenStore store([&] { return now; });
        const std::string token = store.Create();
        now += c.age;
        EXPECT_EQ(store.Verify(token), c.accepted);
        // Used up, or refused again: never a second acceptance.
        EXPECT_FALSE(store.Verify(token));
    }
}

TEST(WebSocketTokenStore, UnknownTextsAreRefused) {
    WebSocketTokenStore store;
    const std::string token = store.Create();
    std::string changed = token;
    changed[19] = changed[19] == 'a' ? 'b' : 'a';
    for (const std::string& guess : {std::string(), changed, token.substr(0, 19), token + "x",
                                     std::string(20, '\0')}) {
        EXPECT_FALSE(store.Verify(guess)) << guess;
    }
    EXPECT_TRUE(store.Verify(token));
}

TEST(WebSocketTokenStore, IssuingForgetsTokensOlderThanTheLifetime) {
    std::time_t now = 1000000;
    WebSocketTokenStore store([&] { return now; });
    store.Create();
    now += 10;
    const std::string young = store.Create();
    now += 21;  // the first is 31 s old, the second 21 s
    EXPECT_EQ(store.Size(), 2u);  // a stale token stays until the next issue
    store.Create();
    EXPECT_EQ(store.Size(), 2u);
    EXPECT_TRUE(store.Verify(young));
}

// Clients asking for tokens and never using them must not make the store
// grow past one lifetime's worth: an authorization alone forgets them too.
TEST(WebSocketTokenStore, ExpiredTokensLeaveTheStoreOnEveryCall) {
    std::time_t now = 1000000;
    WebSocketTokenStore store([&] { return now; });
    for (int i = 0; i < 1000; ++i) store.Create();
    const std::string late = store.Create();
    now += 1;
    const std::string last = store.Create();
    now += 30;  // all but `last` are 31 s old
    EXPECT_FALSE(store.Verify(late));
    EXPECT_EQ(store.Size(), 1u);
    EXPECT_TRUE(store.Verify(last));
    EXPECT_EQ(store.Size(), 0u);
}

}  // namespace
