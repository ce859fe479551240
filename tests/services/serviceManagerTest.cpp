/*
 * Feeds service documents to a ServiceManager and watches the result through recorders: the
 * factory in SetUp() keeps the TestService objects it makes in `made`, and the event callbacks
 * fill `events` and `removedEvents`. Most tests go through apply(), which sets a document, applies
 * it at once and returns the log. Tests that need running workers call StartServices() first;
 * after that an apply or UpdateServices() runs the tick that starts and stops them. Input states
 * come from an EventManager that is created just where a test needs one.
 */
#include <axsdk/axevent_standin.h>
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "services/eventManager.h"
#include "services/serviceManager.h"
#include "testSupport.h"
#include "utils/logger.h"

namespace {

using testsupport::OutputFixture;
using testsupport::pumpUntil;
using testsupport::TestService;

using Config = ServiceManager::ServiceConfiguration;

// Window text around `now` in the local zone: "d HH:MM..d HH:MM" shifted by
// `startOffset` and `endOffset` seconds.
std::string windowAround(std::time_t now, int startOffset, int endOffset) {
    // Seconds are cut off, so an edge can lie up to a minute before the exact offset. With `now`
    // at Monday 10:30:45 and offsets of -7200 and 7200 the window is "1 08:30..1 12:30". Late on a
    // Sunday the end falls on day 1, below the start's day 7.
    auto text = [](std::time_t t) {
        struct tm local {};
        localtime_r(&t, &local);
        // The C library counts Sunday as 0, while the schedule text counts Monday as 1 to Sunday
        // as 7.
        const int day = local.tm_wday == 0 ? 7 : local.tm_wday;
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%d %02d:%02d", day, local.tm_hour, local.tm_min);
        return std::string(buffer);
    };
    return text(now + startOffset) + ".." + text(now + endOffset);
}

class ServiceManagerTest : public OutputFixture {
protected:
    static void SetUpTestSuite() { testsupport::makeTestRoot(); }

    void SetUp() override {
        OutputFixture::SetUp();
        // At this level debug lines are logged too, which makes an empty log in a test a stronger
        // statement.
        Logger::SetLevel(Logger::Debug);
        manager = std::make_unique<ServiceManager>(
            [this](int type, int id, const std::string& name, const std::vector<int>& cameras, int z)
                -> std::shared_ptr<Service> {
                // Gives the manager a type whose name it knows but for which it gets no service.
                if (type == kServiceScoreBoard) {
                    return nullptr;  // a type this factory cannot make
                }
                auto s = std::make_shared<TestService>(id, name, cameras, z, type);
                // The shared pointer kept here lets a test look at a service after the manager has
                // replaced or removed it. The size of `made` also tells how many services were
                // created rather than reused.
                made.push_back(s);
                return s;
            });
        manager->SetEventSender([this](const std::string& keyType, int id, const std::string& message) {
            events.push_back(keyType + "/" + std::to_string(id) + " " + message);
        });
        manager->SetEventRemover([this](int id) { removedEvents.push_back(id); });
    }

    void TearDown() override {
        // The manager goes before the event manager it may be using, and pending main loop work is
        // run off before OutputFixture takes down what the services draw on.
        manager.reset();
        eventManager.reset();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        OutputFixture::TearDown();
    }

    // Applies a document now, returning what was logged meanwhile.
    std::string apply(const std::string& text) {
        testing::internal::CaptureStdout();
        // SetConfiguration() by itself leaves the document to the main loop. ApplyConfiguration()
        // takes it at once, so tests need not pump the loop to see the result.
        manager->SetConfiguration(text);
        manager->ApplyConfiguration();
        return testing::internal::GetCapturedStdout();
    }

    std::vector<std::shared_ptr<Config>> configs() { return manager->GetConfigurations(); }

    TestService& serviceOf(const std::shared_ptr<Config>& config) {
        // The cast holds because the factory above creates no other kind of service.
        return static_cast<TestService&>(*config->service);
    }

    std::unique_ptr<ServiceManager> manager;
    std::shared_ptr<EventManager> eventManager;
    std::vector<std::shared_ptr<TestService>> made;
    std::vector<std::string> events;
    std::vector<int> removedEvents;
};

TEST_F(ServiceManagerTest, ElementKeysAreReadAsTheirKinds) {
    apply(R"({"services":[
        {"enabled":1,"id":1,"name":"images","cameraList":[1,"x",2]},
        {"enabled":1,"id":2,"name":"images","cameraList":[]},
        {"enabled":1,"id":3,"name":"images","cameraList":3,"camera":2},
        {"enabled":0,"id":4,"name":"images","camera":"1","zIndex":5,"customName":"Front",
         "automationType":"input2","invertInput":true,"schedule":"1 00:00..7 23:59"},
        {"enabled":2,"id":"5","name":"images","zIndex":1.5,"invertInput":1}
    ]})");
    auto list = configs();
    ASSERT_EQ(list.size(), 5u);
    // Entries that are no numbers are left out of "cameraList", and an empty list becomes camera
    // 0. A "cameraList" that is no array gives way to "camera", and a "camera" that is a string
    // ends at 0 as well.
    EXPECT_EQ(list[0]->service->GetCameras(), (std::vector<int>{1, 2}));
    EXPECT_EQ(list[1]->service->GetCameras(), (std::vector<int>{0}));
    EXPECT_EQ(list[2]->service->GetCameras(), (std::vector<int>{2}));
    EXPECT_EQ(list[3]->service->GetCameras(), (std::vector<int>{0}));
    EXPECT_FALSE(list[3]->enabled);
    EXPECT_EQ(list[3]->service->GetZIndex(), 5);
    EXPECT_EQ(list[3]->service->GetCustomName(), "Front");
    EXPECT_EQ(list[3]->automationType, "input2");
    EXPECT_TRUE(list[3]->invertInput);
    EXPECT_EQ(list[3]->schedule, "1 00:00..7 23:59");
    // An integer other than 1 also enables a service, as the 2 shows.
    EXPECT_TRUE(list[4]->enabled);
    EXPECT_EQ(list[4]->service->GetId(), -1);  // a string id counts as absent
    // The fraction 1.5 is not an integer, so the z-index falls back to 0 instead of being rounded.
    EXPECT_EQ(list[4]->service->GetZIndex(), 0);
    EXPECT_FALSE(list[4]->invertInput);        // only the literal true
    EXPECT_EQ(list[4]->automationType, "schedule");
    // The manager's own keys are gone; the rest reaches the service.
    EXPECT_EQ(serviceOf(list[3]).GetLastConfiguration(), R"({"automationType":"input2","invertInput":true})");
}

// RapidJSON reads 1.0 and 1e0 as doubles, so they are refused like true, "1" and a missing key. A
// refused element is left out of the list, whereas 0 is valid and gives an entry that does not
// run.
TEST_F(ServiceManagerTest, EnabledMustBeAJsonInteger) {
    const std::string log = apply(R"({"services":[
        {"enabled":true,"id":1,"name":"images"},
        {"enabled":1.0,"id":2,"name":"images"},
        {"enabled":"1","id":3,"name":"images"},
        {"id":4,"name":"images"},
        {"enabled":1e0,"id":5,"name":"images"},
        {"enabled":0,"id":6,"name":"images"}
    ]})");
    // The message names the position in the array, counted from 0, and not the id: the element
    // with id 5 is reported as 4.
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(log.find("Invalid or missing parameter \"enabled\" of service: " + std::to_string(i)),
                  std::string::npos) << i << "\n" << log;
    }
    auto list = configs();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->service->GetId(), 6);
    EXPECT_FALSE(list[0]->ShouldRun());
}

// Type names are case-sensitive, so "Images" is unknown. A factory that returns null is reported
// in the same words as an unknown name, and none of the bad elements keeps the last one from being
// applied.
TEST_F(ServiceManagerTest, UnknownTypesAndTypesTheFactoryCannotMakeAreSkipped) {
    const std::string log = apply(R"({"services":[
        {"enabled":1,"id":1,"name":"Images"},
        {"enabled":1,"id":2,"name":"scoreBoard"},
        {"enabled":1,"id":3},
        {"enabled":1,"id":4,"name":7},
        "not an object",
        {"enabled":1,"id":5,"name":"images"}
    ]})");
    EXPECT_NE(log.find("Unknown service name: Images"), std::string::npos) << log;
    EXPECT_NE(log.find("Unknown service name: scoreBoard"), std::string::npos) << log;
    ASSERT_EQ(configs().size(), 1u);
    EXPECT_EQ(configs()[0]->service->GetId(), 5);
}

TEST_F(ServiceManagerTest, ServicesAreReusedByExactlyTheFiveKeys) {
    // The closing brace is missing on purpose, so that further keys can be appended to the same
    // identity.
    const char* base = R"({"enabled":1,"id":1,"customName":"A","name":"images","cameraList":[0,1],"zIndex":2)";
    apply(std::string(R"({"services":[)") + base + R"(,"x":1}]})");
    ASSERT_EQ(made.size(), 1u);
    // Other keys, "enabled", "schedule", "automationType", "invertInput": same service.
    apply(std::string(R"({"services":[)") + base +
          R"(,"x":2,"schedule":"1 00:00..1 01:00","automationType":"input1","invertInput":true}]})");
    // "custom" and "images" name one type.
    apply(std::string(R"({"services":[{"enabled":0,"id":1,"customName":"A","name":"custom","cameraList":[0,1],"zIndex":2}]})"));
    // Three applies and one creation: the service survived both changes, including being disabled
    // and renamed to the other word for its type.
    EXPECT_EQ(made.size(), 1u);
    EXPECT_EQ(configs()[0]->service, made[0]);
    // Each identity key replaces it.
    const char* changed[] = {
        R"({"enabled":1,"id":2,"customName":"A","name":"images","cameraList":[0,1],"zIndex":2})",
        R"({"enabled":1,"id":2,"customName":"a","name":"images","cameraList":[0,1],"zIndex":2})",
        R"({"enabled":1,"id":2,"customName":"a","name":"ptz","cameraList":[0,1],"zIndex":2})",
        R"({"enabled":1,"id":2,"customName":"a","name":"ptz","cameraList":[1,0],"zIndex":2})",
        R"({"enabled":1,"id":2,"customName":"a","name":"ptz","cameraList":[1,0],"zIndex":3})",
    };
    // Each element differs from the one before in a single key, so a new service can be put down
    // to that key. The steps also show that the custom name is compared with its case and the
    // cameras with their order.
    size_t expected = 1;
    for (const char* element : changed) {
        apply(std::string(R"({"services":[)") + element + "]}");
        ++expected;
        ASSERT_EQ(made.size(), expected) << element;
        ASSERT_EQ(configs().size(), 1u);
        EXPECT_EQ(configs()[0]->service, made.back());
    }
}

TEST_F(ServiceManagerTest, IdenticalDocumentIsNotParsedAgain) {
    const std::string doc = R"({"services":[{"enabled":1,"id":1,"name":"images","v":1}]})";
    apply(doc);
    const std::string log = apply(doc);
    EXPECT_EQ(log, "");
    // The service was configured once, although the document came twice.
    EXPECT_EQ(made[0]->parses.load(), 1);
}

TEST_F(ServiceManagerTest, RemovedServicesGoLastFirstWithTheirEvents) {
    apply(R"({"services":[{"enabled":1,"id":1,"name":"images"},{"enabled":1,"id":2,"name":"images"},
                          {"enabled":1,"id":3,"name":"images"}]})");
    manager->StartServices();
    ASSERT_TRUE(made[2]->IsRunning());
    // An empty array is a valid document, so the services are removed one by one, with log lines
    // and event removal, from the end of the list to its start.
    const std::string log = apply(R"({"services":[]})");
    const size_t p3 = log.find("Remove service: 3");
    const size_t p2 = log.find("Remove service: 2");
    const size_t p1 = log.find("Remove service: 1");
    ASSERT_NE(p3, std::string::npos) << log;
    EXPECT_LT(p3, p2);
    EXPECT_LT(p2, p1);
    EXPECT_EQ(removedEvents, (std::vector<int>{3, 2, 1}));
    EXPECT_TRUE(configs().empty());
    // `made` still holds the removed services, which shows that their workers were stopped and not
    // merely forgotten.
    for (auto& s : made) {
        EXPECT_FALSE(s->IsRunning());
    }
}

TEST_F(ServiceManagerTest, UnusableDocumentsDropEveryService) {
    // Valid brackets nested 100000 deep, where a parser that calls itself for each level could run
    // out of stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        std::string doc, logged;  // what the error line shows of the document
    } cases[] = {
        {"{}", "{}"},
        {"[]", "[]"},
        {"", "(0 bytes that are no JSON document)"},
        {"{\"services\":", "(12 bytes that are no JSON document)"},
        {"{\"services\":{}}", "{\"services\":{}}"},
        {"{\"other\":[]}", "{\"other\":[]}"},
        // Credentials are masked as in the "Services" mirror.
        {R"({"service":[{"password":"hunter2","apiKey":"k3y","url":"http://u:pw@h/x"}]})",
         R"({"service":[{"password":"********","apiKey":"********","url":"http://h/x"}]})"},
        // Nested past the depth limit: refused without a recursive parse.
        {deep, "(200000 bytes that are no JSON document)"},
    };
    for (const auto& c : cases) {
        const std::string& doc = c.doc;
        // Puts a service in place for each case, so that there is something to drop. It has to be
        // created again each time, as the case before has emptied the list.
        apply(R"({"services":[{"enabled":1,"id":1,"name":"images"}]})");
        ASSERT_EQ(configs().size(), 1u);
        removedEvents.clear();
        const std::string log = apply(doc);
        EXPECT_NE(log.find("Invalid parameter \"Services\": Missing attribute, invalid type or JSON parse error\n" +
                           c.logged),
                  std::string::npos) << c.logged << "\n" << log.substr(0, 2000);
        // Holds for the whole log and not just for the error line: the password and the key may
        // not appear anywhere in it.
        EXPECT_EQ(log.find("hunter2"), std::string::npos);
        EXPECT_EQ(log.find("k3y"), std::string::npos);
        // Unlike an empty "services" array, an unusable document drops the services without a
        // removal line and without removing their events.
        EXPECT_EQ(log.find("Remove service: "), std::string::npos);
        EXPECT_TRUE(configs().empty()) << doc;
        EXPECT_TRUE(removedEvents.empty());
    }
}

// services.txt saved by an editor that starts files with a UTF-8 byte-order
// mark is read behind the mark, as the drawing API reads its requests; the
// mark counts only whole and at the very start.
TEST_F(ServiceManagerTest, ByteOrderMarkBeforeTheDocumentIsSkipped) {
    const std::string doc = R"({"services":[{"enabled":1,"id":1,"name":"images"}]})";
    std::string log = apply("\xEF\xBB\xBF" + doc);
    EXPECT_EQ(configs().size(), 1u) << log;
    // The three texts have a blank before the mark, a mark short of its last byte, and a second
    // mark behind the first. In each the parser meets bytes that cannot start a JSON document.
    for (const std::string& broken : {" \xEF\xBB\xBF" + doc, "\xEF\xBB" + doc, "\xEF\xBB\xBF\xEF\xBB\xBF" + doc}) {
        log = apply(broken);
        EXPECT_NE(log.find("bytes that are no JSON document"), std::string::npos) << log;
        EXPECT_TRUE(configs().empty());
        // Applying the good text again shows that a refused document does not block the next one,
        // and it refills the list before the next case.
        apply(doc);
        ASSERT_EQ(configs().size(), 1u);
    }
}

TEST_F(ServiceManagerTest, TickStartsAndStopsWithExactEventTexts) {
    const std::time_t now = std::time(nullptr);
    // The first window reaches from two hours ago to two hours ahead, so it holds now. The second
    // service has no schedule, which means it may run at any time, and no id, which shows as -1 in
    // its events.
    apply(R"({"services":[{"enabled":1,"id":7,"name":"images","schedule":")" + windowAround(now, -7200, 7200) +
          R"("},{"enabled":1,"name":"images","customName":"noid"}]})");
    manager->StartServices();
    EXPECT_TRUE(manager->IsScheduled());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], R"(ServiceState/7 {"type":"ServiceStart","serviceId":7})");
    EXPECT_EQ(events[1], R"(ServiceState/-1 {"type":"ServiceStart","serviceId":-1})");
    // Only the schedule changes: the worker stays until the tick, which stops it.
    TestService& first = *made[0];
    // The new window opens in three days and lasts a minute. The five identity keys are unchanged,
    // so both services are kept and just the first one's permission to run changes.
    apply(R"({"services":[{"enabled":1,"id":7,"name":"images","schedule":")" +
          windowAround(now, 3 * 86400, 3 * 86400 + 60) + R"("},{"enabled":1,"name":"images","customName":"noid"}]})");
    EXPECT_EQ(made.size(), 2u);
    EXPECT_FALSE(first.IsRunning());  // the apply ran the tick at once
    // One run in total: the worker was stopped by the tick and not started a second time on the
    // way.
    EXPECT_EQ(first.runs.load(), 1);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2], R"(ServiceState/7 {"type":"ServiceStop","serviceId":7})");
    manager->UpdateServices();
    EXPECT_EQ(events.size(), 3u);  // nothing changes, nothing is sent
    manager->StopServices();
    EXPECT_FALSE(manager->IsScheduled());
    EXPECT_FALSE(made[1]->IsRunning());
    EXPECT_EQ(events.size(), 3u);  // stopping everything sends nothing
}

TEST_F(ServiceManagerTest, ZIndexChangeReplacesAndStartsTheNewServiceInTheSameApply) {
    apply(R"({"services":[{"enabled":1,"id":1,"name":"images","zIndex":1}]})");
    // The picture is set before the start, so that the worker finds it on its first pass.
    made[0]->imageToShow = testsupport::makeImage(1, 0);
    manager->StartServices();
    // The worker shows its picture on its own thread, so the test has to wait for the call.
    ASSERT_TRUE(testsupport::waitUntil([&] { return output->Calls().size() == 1; }));
    apply(R"({"services":[{"enabled":1,"id":1,"name":"images","zIndex":2}]})");
    ASSERT_EQ(made.size(), 2u);
    EXPECT_FALSE(made[0]->IsRunning());
    EXPECT_TRUE(made[1]->IsRunning());
    auto calls = output->Calls();
    // The new service was given no picture, so the second call can only come from taking the old
    // one's overlay down.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[1].display);  // the old overlay is gone
    EXPECT_EQ(removedEvents, (std::vector<int>{1}));
}

// Asks the rule directly, without a running manager. A service must be enabled and configured
// first; then the automation word decides whether the schedule, an input port or neither has a
// say.
TEST_F(ServiceManagerTest, ShouldRunRules) {
    const std::time_t now = std::time(nullptr);
    const std::string inside = windowAround(now, -3600, 3600);
    const std::string outside = windowAround(now, 2 * 86400, 2 * 86400 + 60);
    auto configured = std::make_shared<TestService>(1, "", std::vector<int>{0}, 0);
    // An empty object is enough to count as configured. The other service never gets a
    // configuration and stands for one that may not run.
    configured->SetConfiguration(rapidjson::Document().SetObject());
    auto unconfigured = std::make_shared<TestService>(2, "", std::vector<int>{0}, 0);
    struct Case {
        bool enabled;
        bool isConfigured;
        const char* automationType;
        std::string schedule;
        bool expected;
    } cases[] = {
        {true, true, "schedule", "", true},
        {true, true, "schedule", inside, true},
        {true, true, "schedule", outside, false},
        {false, true, "schedule", inside, false},
        {true, false, "schedule", "", false},
        {true, true, "manual", outside, true},     // other words ignore the schedule
        {true, true, "Schedule", outside, true},
        {true, true, "input1", "", false},         // no event manager: never
    };
    for (const Case& c : cases) {
        Config config;
        config.enabled = c.enabled;
        config.service = c.isConfigured ? std::shared_ptr<Service>(configured) : unconfigured;
        config.automationType = c.automationType;
        config.schedule = c.schedule;
        // The time is passed in and is the one the windows were built from, so the clock moving on
        // during the test changes nothing.
        EXPECT_EQ(config.ShouldRun(now), c.expected) << c.automationType << " " << c.schedule;
        config.service.reset();  // keep the shared services out of the destructor
    }
}

TEST_F(ServiceManagerTest, InputRuleFollowsPortEvents) {
    eventManager = std::make_shared<EventManager>();
    // Input rules get their states from here; without an event manager they never hold, as the
    // last case of ShouldRunRules shows.
    manager->SetEventManager(eventManager);
    apply(R"({"services":[
        {"enabled":1,"id":1,"name":"images","automationType":"input1"},
        {"enabled":1,"id":2,"name":"images","automationType":"input1","invertInput":true},
        {"enabled":1,"id":3,"name":"images","automationType":"input"},
        {"enabled":1,"id":4,"name":"images","automationType":"input3","schedule":"1 00:00..1 00:00"}
    ]})");
    manager->StartServices();
    for (auto& s : made) {
        // The inverted rule does not run either: it needs a reported 0, and an unknown state of -1
        // does not count as inactive.
        EXPECT_FALSE(s->IsRunning()) << s->GetId();  // input 1 never reported: neither rule holds
    }
    GError* error = nullptr;
    ASSERT_TRUE(axevent_standin_send(1, true, &error));
    ASSERT_TRUE(pumpUntil([&] { return eventManager->GetInputState(1) == 1; }));
    // The port state has arrived by now, and the tick is run by hand so that the services are
    // compared with it at a known moment.
    manager->UpdateServices();
    EXPECT_TRUE(made[0]->IsRunning());
    EXPECT_FALSE(made[1]->IsRunning());
    ASSERT_TRUE(axevent_standin_send(1, false, &error));
    ASSERT_TRUE(pumpUntil([&] { return eventManager->GetInputState(1) == 0; }));
    // With the port inactive the two rules swap: the plain one stops its service and the inverted
    // one starts its own.
    manager->UpdateServices();
    EXPECT_FALSE(made[0]->IsRunning());
    EXPECT_TRUE(made[1]->IsRunning());
    // "input3" ignores its (excluding) schedule and follows port 3.
    ASSERT_TRUE(axevent_standin_send(3, true, &error));
    ASSERT_TRUE(pumpUntil([&] { return eventManager->GetInputState(3) == 1; }));
    manager->UpdateServices();
    EXPECT_TRUE(made[3]->IsRunning());
    EXPECT_FALSE(made[2]->IsRunning());
    EXPECT_EQ(configs()[0]->inputPort, 1);
    // The port number matches the character after "input" less '0': '1' - '0' is 1 for "input1".
    // The bare word has just the terminating zero there, and 0 - 48 gives -48, a port that gets no
    // event in this test.
    EXPECT_EQ(configs()[2]->inputPort, -'0');
}

TEST_F(ServiceManagerTest, FindServiceByIdAndName) {
    apply(R"({"services":[{"enabled":1,"id":4,"name":"images","customName":"Front Door"},
                          {"enabled":1,"id":5,"name":"images","customName":"Back"}]})");
    // An id of -1 matches any service, and names are compared without regard to case.
    EXPECT_EQ(manager->FindService(-1, "front door")->service->GetId(), 4);
    EXPECT_EQ(manager->FindService(-1, "BACK")->service->GetId(), 5);
    EXPECT_EQ(manager->FindService(5, "")->service->GetId(), 5);
    // When both are given, both must fit the same service: 4 is the front door and "back" is the
    // other one.
    EXPECT_EQ(manager->FindService(4, "back"), nullptr);
    // With neither an id nor a name the first service of the list is the answer.
    EXPECT_EQ(manager->FindService(-1, "")->service->GetId(), 4);
    EXPECT_EQ(manager->FindServiceByText("", "")->service->GetId(), 4);
    // Leading blanks are skipped and reading stops at the first character that is no digit, so "
    // 5abc" means 5.
    EXPECT_EQ(manager->FindServiceByText(" 5abc", "")->service->GetId(), 5);
    // Text without a number finds nothing, whereas an empty text acts like -1 and leaves the id
    // open.
    EXPECT_EQ(manager->FindServiceByText("abc", ""), nullptr);
    // The number does not fit a 32-bit int and must find nothing rather than wrap round to some
    // other id.
    EXPECT_EQ(manager->FindServiceByText("99999999999", ""), nullptr);
}

TEST_F(ServiceManagerTest, DocumentsAreAppliedOnTheMainLoopNewestFirst) {
    manager->SetConfiguration(R"({"services":[{"enabled":1,"id":1,"name":"images"}]})");
    manager->SetConfiguration(R"({"services":[{"enabled":1,"id":2,"name":"images"}]})");
    EXPECT_TRUE(configs().empty());  // nothing before the loop runs
    ASSERT_TRUE(pumpUntil([&] { return !configs().empty(); }));
    // One creation for two documents: the first was replaced while it waited, and its service with
    // id 1 was never made.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->GetId(), 2);
}

TEST_F(ServiceManagerTest, LookupsFromOtherThreadsDuringApplies) {
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::atomic<int> strangers{0};  // lookups that found a service of no applied document
    // The reader looks services up and also hands in documents of its own, so both paths run
    // against the applies of the main thread.
    std::thread reader([&] {
        while (!done.load()) {
            if (auto found = manager->FindService(-1, "")) {
                EXPECT_NE(found->service, nullptr);
                const int id = found->service ? found->service->GetId() : -1;
                // The main thread applies ids 0 to 2 and the reader's document has 9. A result
                // without a service gives -1 and so counts as a stranger too.
                if (id != 0 && id != 1 && id != 2 && id != 9) ++strangers;
            }
            manager->SetConfiguration(R"({"services":[{"enabled":1,"id":9,"name":"images"}]})");
            ++rounds;
        }
    });
    manager->StartServices();
    for (int i = 0; i < 50; ++i) {
        // The id changes from one round to the next, so an apply of this text replaces the service
        // while the reader may be holding it. The reader can also slip its document in just before
        // the apply, which then takes id 9.
        apply(R"({"services":[{"enabled":1,"id":)" + std::to_string(i % 3) + R"(,"name":"images"}]})");
    }
    // One more round of the reader after the last apply: its document is
    // then the newest.
    const int seen = rounds.load();
    while (rounds.load() <= seen + 1) std::this_thread::yield();
    // The loop above waits for two further rounds. With 10 seen it ends at 12: round 11 may have
    // set its document before the last apply, but round 12 began after it.
    done.store(true);
    reader.join();
    // Runs after the join, when no new document can arrive, so draining the loop applies the last
    // one for good.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(strangers.load(), 0);
    // The reader's document came last: once the loop has run it is what the
    // manager holds, one service and nothing left of the others.
    const auto final = configs();
    ASSERT_EQ(final.size(), 1u);
    EXPECT_EQ(final[0]->service->GetId(), 9);
    // An id of 0 is an ordinary id and not a wildcard like -1, so this finds nothing once the
    // services of the main thread are gone.
    EXPECT_EQ(manager->FindService(0, ""), nullptr);
}

}  // namespace
