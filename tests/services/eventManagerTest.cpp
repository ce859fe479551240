#include <axsdk/axevent_standin.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "services/eventManager.h"
#include "testSupport.h"

namespace {

using testsupport::pumpUntil;

class EventManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::makeTestRoot(); }
    void SetUp() override { manager = std::make_unique<EventManager>(); }
    void TearDown() override {
        // The manager goes before the loop is drained: listeners of the tests capture locals of a
        // test body that has already ended, so no callback may run from here on. Draining keeps
        // leftover events out of the next test.
        manager.reset();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    void send(int port, bool active) {
        GError* error = nullptr;
        // A failed ASSERT leaves this helper but not the calling test, which then runs into its
        // pumpUntil().
        ASSERT_TRUE(axevent_standin_send(port, active, &error)) << (error ? error->message : "");
    }
    std::unique_ptr<EventManager> manager;
};

TEST_F(EventManagerTest, StatesFollowTheEventsOfEachPort) {
    EXPECT_EQ(manager->GetInputState(1), -1);
    manager->AddListener("7", 1, nullptr, nullptr);
    EXPECT_EQ(manager->GetInputState(1), -1);  // registered, no event yet
    send(1, true);
    ASSERT_TRUE(pumpUntil([&] { return manager->GetInputState(1) == 1; }));
    send(1, false);
    ASSERT_TRUE(pumpUntil([&] { return manager->GetInputState(1) == 0; }));
    EXPECT_EQ(manager->GetInputState(2), -1);
    send(2, true);
    ASSERT_TRUE(pumpUntil([&] { return manager->GetInputState(2) == 1; }));
    // An event for port 2 must not touch the state kept for port 1.
    EXPECT_EQ(manager->GetInputState(1), 0);
}

TEST_F(EventManagerTest, WildcardEntryTakesEveryEventAndCallsItsListeners) {
    std::vector<std::pair<int, bool>> calls;
    int marker = 0;
    void* seenData = nullptr;
    // Port -1 stands for any port. The callback still receives the real port number, and the
    // pointer given at registration comes back unchanged as its last argument.
    manager->AddListener("all", -1, [&](int port, bool active, void* data) {
        calls.emplace_back(port, active);
        seenData = data;
    }, &marker);
    manager->AddListener("quiet", 3, nullptr, nullptr);  // no callback: never called
    send(3, true);
    ASSERT_TRUE(pumpUntil([&] { return !calls.empty(); }));
    EXPECT_EQ(calls[0], std::make_pair(3, true));
    EXPECT_EQ(seenData, &marker);
    // The wildcard has a state of its own, set here by the event of port 3.
    EXPECT_EQ(manager->GetInputState(-1), 1);
    EXPECT_EQ(manager->GetInputState(3), 1);
}

TEST_F(EventManagerTest, RemovingAListenerKeepsTheLastState) {
    int calls = 0;
    manager->AddListener("a", 4, [&](int, bool, void*) { ++calls; }, nullptr);
    send(4, true);
    ASSERT_TRUE(pumpUntil([&] { return calls == 1; }));
    manager->RemoveListener("a", 4);
    manager->RemoveListener("never-added", 9);
    EXPECT_EQ(manager->GetInputState(4), 1);
    send(4, false);
    // The state goes on following the port after its listener is removed; just the callback stops,
    // so the count stays at 1.
    ASSERT_TRUE(pumpUntil([&] { return manager->GetInputState(4) == 0; }));
    EXPECT_EQ(calls, 1);
}

TEST_F(EventManagerTest, ASubscriptionLearnsStatesReportedBeforeIt) {
    send(5, true);  // the channel listens from the handler's creation
    // There is no condition to wait for, as the state should stay at -1, so the loop gets a fixed
    // number of turns that do not block.
    for (int i = 0; i < 20; ++i) {
        g_main_context_iteration(nullptr, FALSE);
    }
    EXPECT_EQ(manager->GetInputState(5), -1);  // not subscribed yet
    manager->AddListener("late", 5, nullptr, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return manager->GetInputState(5) == 1; }));
}

TEST_F(EventManagerTest, TheSendToolInjectsAnEvent) {
    manager->AddListener("tool", 6, nullptr, nullptr);
    const std::string tool = std::string(QV_BINARY_DIR) + "/bin/axevent_send";
    // The tool runs as a process of its own, so this event reaches the manager from outside the
    // test program.
    EXPECT_EQ(std::system((tool + " 6 1").c_str()), 0);
    ASSERT_TRUE(pumpUntil([&] { return manager->GetInputState(6) == 1; }));
    EXPECT_NE(std::system((tool + " 6 maybe 2>/dev/null").c_str()), 0);  // usage error
}

TEST(EventStandInTest, SendingWithoutAListenerFails) {
    testsupport::makeTestRoot();  // a fresh root: nobody listens there
    GError* error = nullptr;
    EXPECT_FALSE(axevent_standin_send(1, true, &error));
    ASSERT_NE(error, nullptr);
    g_clear_error(&error);
}

TEST(EventStandInTest, SubscriptionsMatchTheirKeys) {
    AXEventKeyValueSet* set = ax_event_key_value_set_new();
    int port = 2;
    // Keys come in groups of name, namespace, value and type, ended by a null. Integers are passed
    // by address, strings directly.
    ASSERT_TRUE(ax_event_key_value_set_add_key_values(set, nullptr, "topic0", "tns1", "Device",
                                                      AX_VALUE_TYPE_STRING, "port", nullptr, &port,
                                                      AX_VALUE_TYPE_INT, nullptr));
    gint value = 0;
    EXPECT_TRUE(ax_event_key_value_set_get_integer(set, "port", nullptr, &value, nullptr));
    EXPECT_EQ(value, 2);
    gboolean flag = FALSE;
    // A getter fails when the key holds another type, and also when the key is absent.
    EXPECT_FALSE(ax_event_key_value_set_get_boolean(set, "port", nullptr, &flag, nullptr));
    EXPECT_FALSE(ax_event_key_value_set_get_integer(set, "state", nullptr, &value, nullptr));
    ax_event_key_value_set_free(set);
}

}  // namespace
