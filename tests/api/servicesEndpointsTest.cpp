#include "api/servicesEndpoints.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/httpServer.h"
#include "appContext.h"
#include "httpTestClient.h"
#include "services/service.h"
#include "services/serviceManager.h"
#include "utils/httpManager.h"
#include "../support/fakeParams.h"
#include "utils/paramsManager.h"
#include "utils/rootPath.h"

namespace fs = std::filesystem;
using apitest::Get;
using apitest::Post;

namespace {

// Records what the endpoints mirror into the parameter store.
using RecordingParams = qvtest::FakeParams;

class IdleService : public Service {
public:
    using Service::Service;
    bool ParseConfiguration(const rapidjson::Value&) override { return true; }
    void Run() override {}
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ServicesEndpoints : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qv_services_test_XXXXXX";
        root = mkdtemp(tmpl);
        setenv("QUILLVISTA_ROOT", root.c_str(), 1);
        HttpManager::Init();
        fs::create_directories(RootPath::LocalDataDir());
        params = std::make_shared<RecordingParams>();
        getAppContext().paramsManager = params;
        getAppContext().serviceManager = std::make_shared<ServiceManager>(
            [](int type, int id, const std::string& name, const std::vector<int>& cameras, int zIndex) {
                return std::make_shared<IdleService>(id, name, type, cameras, zIndex);
            });
        server = new HttpServer(0);
        ASSERT_TRUE(server->Start());
        port = server->GetPort();
    }
    static void TearDownTestSuite() {
        delete server;
        getAppContext().serviceManager.reset();
        getAppContext().paramsManager.reset();
        fs::remove_all(root);
    }
    void SetUp() override { fs::remove(file()); }

    static std::string file() { return RootPath::LocalDataDir() + "services.txt"; }
    static void WriteFile(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }

    static inline std::string root;
    static inline HttpServer* server = nullptr;
    static inline std::shared_ptr<RecordingParams> params;
    static inline int port = 0;
};

const std::string kOk = "{\"status\": 200, \"message\": \"OK\"}";

TEST_F(ServicesEndpoints, GetWholeDocument) {
    auto r = Get(port, "/services.cgi?action=get");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"services\": []}");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    WriteFile("{ \"services\": [ {\"id\": 1} ] }\n");
    r = Get(port, "/services.cgi?Action=get");
    EXPECT_EQ(r.body, "{ \"services\": [ {\"id\": 1} ] }");
}

std::string Deep(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(static_cast<size_t>(levels), '}');
}
const std::string kDeep = Deep(kMaxJsonDepth + 1);

TEST_F(ServicesEndpoints, ReplyTable) {
    WriteFile("{\"services\": [ {\"id\": 3, \"name\": \"x\", \"a\": [1, 2]}, {\"id\": 3, \"second\": true} ]}");
    struct Case {
        std::string path;
        std::string body;
        long status;
        std::string reply;
    } cases[] = {
        {"/services.cgi?action=get&service_id=3", "", 200, "{\"id\":3,\"name\":\"x\",\"a\":[1,2]}"},
        {"/services.cgi?action=get&service_id=03", "", 400,
         "{\"status\": 400, \"message\": \"Service not found, id: \\\"03\\\"\"}"},
        {"/services.cgi?action=delete", "", 400,
         "{\"status\": 400, \"message\": \"HttpServer: Bad Request - invalid action specified\"}"},
        {"/services.cgi", "", 400,
         "{\"status\": 400, \"message\": \"HttpServer: Bad Request - invalid action specified\"}"},
        {"/services.cgi?action=set", "", 400,
         "{\"status\": 400, \"message\": \"HttpServer: Bad Request - services configuration have to by valid JSON\"}"},
        {"/services.cgi?action=set", "[1]", 400,
         "{\"status\": 400, \"message\": \"HttpServer: Bad Request - services configuration have to by valid JSON\"}"},
        {"/services.cgi?action=set", "{} x", 400,
         "{\"status\": 400, \"message\": \"HttpServer: Bad Request - services configuration have to by valid JSON\"}"},
        {"/services.cgi?action=set&service_id=3", "{", 400,
         "{\"status\": 400, \"message\": \"HttpServer: Bad Request - service configuration have to by valid JSON\"}"},
        {"/services.cgi?action=set", kDeep, 400,
         "{\"status\": 400, \"message\": \"HttpServer: Bad Request - services configuration have to by valid JSON\"}"},
    };
    const std::string before = ReadAll(file());
    for (const auto& c : cases) {
        auto r = c.body.empty() ? Get(port, c.path) : Post(port, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.reply) << c.path;
    }
    EXPECT_EQ(ReadAll(file()), before);  // no failed write touched the file
}

TEST_F(ServicesEndpoints, WholeWriteIsByteExactMirroredAndReachesTheManager) {
    std::string doc = "{\n  \"services\": [ {\"id\": 7, \"name\": \"custom\", \"enabled\": 1, "
                      "\"camera_pass\": \"hunter2\", \"url\": \"http://bob:pw@cam/x\", \"pad\": \"" +
                      std::string(4100, 'p') + "\"} ]\n}\n";
    auto r = Post(port, "/services.cgi?action=set", doc);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kOk);
    EXPECT_EQ(ReadAll(file()), doc);
    EXPECT_FALSE(fs::exists(RootPath::LocalDataDir() + "services_tmp.txt"));

    const std::string mirror = params->Get("Services");
    EXPECT_EQ(mirror.size(), kServicesParameterLimit);
    EXPECT_EQ(mirror.find("hunter2"), std::string::npos);
    EXPECT_EQ(mirror.find("bob:pw"), std::string::npos);
    EXPECT_NE(mirror.find("\"camera_pass\":\"********\""), std::string::npos);

    // The manager applies the text on the main loop.
    auto& manager = *getAppContext().serviceManager;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (manager.GetConfigurations().empty() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto found = manager.FindService(7, "");
    ASSERT_NE(found, nullptr);
    ASSERT_NE(found->service, nullptr);
    EXPECT_EQ(found->service->GetId(), 7);
}

TEST_F(ServicesEndpoints, MirrorKeepsTextWithoutCredentialsAndCutsAt4000) {
    EXPECT_EQ(servicesParameterMirror("{\"services\": []}"), "{\"services\": []}");
    const std::string exact = "{\"a\":\"" + std::string(4000 - 8, 'x') + "\"}";
    ASSERT_EQ(exact.size(), 4000u);
    EXPECT_EQ(servicesParameterMirror(exact), exact);
    EXPECT_EQ(servicesParameterMirror(exact + " ").size(), 4000u);

    // Members named with "key" as a word are secrets too; words that only
    // contain those letters are not.
    EXPECT_EQ(servicesParameterMirror(R"({"apiKey":"a","api_key":"b","API-KEY":"c","key":"d","keyId":"e",)"
                                      R"("monkey":"f","keyboard":"g","hotkeys":"h","turkeyKey":"i"})"),
              R"({"apiKey":"********","api_key":"********","API-KEY":"********","key":"********",)"
              R"("keyId":"********","monkey":"f","keyboard":"g","hotkeys":"h","turkeyKey":"********"})");
    // The common one-word spelling of an API key, in any case.
    EXPECT_EQ(servicesParameterMirror(R"({"apikey":"a","APIKEY":"b","x_apikey":"c"})"),
              R"({"apikey":"********","APIKEY":"********","x_apikey":"********"})");
    // The mirror, the report and every log line mask by one rule: a
    // credential query argument of an address, a document held in a string,
    // and a URL of a document that does not parse are masked too.
    EXPECT_EQ(servicesParameterMirror(R"({"services":[{"url":"http://h/p?user=u&password=q1","x":"{\"token\":\"t1\"}"}]})"),
              R"({"services":[{"url":"http://h/p?user=u&password=***","x":"{\"token\":\"********\"}"}]})");
    EXPECT_EQ(servicesParameterMirror(R"({"services":[{"url":"rtsp://u:pw1@cam/s"})"),
              R"({"services":[{"url":"rtsp://cam/s"})");
}

TEST_F(ServicesEndpoints, OneServiceWritesAreCompact) {
    // Missing file: the document becomes just that service.
    auto r = Post(port, "/services.cgi?action=set&service_id=4", "{ \"id\": 4, \"v\": 1 }");
    EXPECT_EQ(r.body, kOk);
    EXPECT_EQ(ReadAll(file()), "{\"services\":[{\"id\":4,\"v\":1}]}");

    WriteFile("{\"services\": [{\"id\": 4, \"v\": 1}, {\"id\": 5}, {\"id\": 4, \"v\": 2}], \"other\": 1}");
    r = Post(port, "/services.cgi?action=set&service_id=4", "{\"id\": 9, \"v\": 3}");
    EXPECT_EQ(r.body, kOk);
    EXPECT_EQ(ReadAll(file()), "{\"services\":[{\"id\":9,\"v\":3},{\"id\":5},{\"id\":9,\"v\":3}],\"other\":1}");

    r = Post(port, "/services.cgi?action=set&service_id=6", "{\"id\": 6}");
    EXPECT_EQ(ReadAll(file()), "{\"services\":[{\"id\":9,\"v\":3},{\"id\":5},{\"id\":9,\"v\":3},{\"id\":6}],\"other\":1}");

    // A document that cannot be read as services is kept, not replaced by
    // one holding this service alone: refused as /enabled.cgi refuses it.
    for (const std::string& unreadable :
         {std::string("{\"services\": 3, \"other\": 1}"), std::string("{\"services\": [{\"id\": 1},"),
          std::string(1000, '[') + std::string(1000, ']')}) {
        WriteFile(unreadable);
        r = Post(port, "/services.cgi?action=set&service_id=1", "{\"id\": 1}");
        EXPECT_EQ(r.status, 500) << unreadable.substr(0, 40);
        EXPECT_EQ(r.body, "{\"status\": 500, \"message\": \"Services configuration not found.\"}");
        EXPECT_EQ(ReadAll(file()), unreadable);
    }
}

TEST_F(ServicesEndpoints, EnabledTable) {
    const std::string doc =
        "{\"services\": [{\"id\": 2, \"enabled\": 1}, {\"id\": 3, \"customName\": \"FrONT\", \"enabled\": 0},"
        " {\"id\": 4, \"enabled\": true}, {\"id\": 5, \"customName\": \"front\", \"enabled\": 0}]}";
    const std::string bad =
        "{\"status\": 400, \"message\": \"Invalid parameter or service not found. (See system log for more "
        "details).\"}";
    struct Case {
        std::string query;
        std::string reply;
        std::string file;
    } cases[] = {
        {"id_2=0&name_Front=1", kOk,
         "{\"services\":[{\"id\":2,\"enabled\":0},{\"id\":3,\"customName\":\"FrONT\",\"enabled\":1},"
         "{\"id\":4,\"enabled\":true},{\"id\":5,\"customName\":\"front\",\"enabled\":0}]}"},
        {"id_4=1", bad,
         "{\"services\":[{\"id\":2,\"enabled\":1},{\"id\":3,\"customName\":\"FrONT\",\"enabled\":0},"
         "{\"id\":4,\"enabled\":true},{\"id\":5,\"customName\":\"front\",\"enabled\":0}]}"},
        {"id_2=0&_=12345", bad,
         "{\"services\":[{\"id\":2,\"enabled\":0},{\"id\":3,\"customName\":\"FrONT\",\"enabled\":0},"
         "{\"id\":4,\"enabled\":true},{\"id\":5,\"customName\":\"front\",\"enabled\":0}]}"},
        {"id_2=7abc&id_3=true", kOk,
         "{\"services\":[{\"id\":2,\"enabled\":7},{\"id\":3,\"customName\":\"FrONT\",\"enabled\":0},"
         "{\"id\":4,\"enabled\":true},{\"id\":5,\"customName\":\"front\",\"enabled\":0}]}"},
        {"", kOk,
         "{\"services\":[{\"id\":2,\"enabled\":1},{\"id\":3,\"customName\":\"FrONT\",\"enabled\":0},"
         "{\"id\":4,\"enabled\":true},{\"id\":5,\"customName\":\"front\",\"enabled\":0}]}"},
    };
    for (const auto& c : cases) {
        WriteFile(doc);
        auto r = Get(port, "/enabled.cgi?" + c.query);
        EXPECT_EQ(r.body, c.reply) << c.query;
        EXPECT_EQ(ReadAll(file()), c.file) << c.query;
    }
    fs::remove(file());
    auto r = Get(port, "/enabled.cgi?id_2=1");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"status\": 500, \"message\": \"Services configuration not found.\"}");
}

TEST_F(ServicesEndpoints, FailedSaveAnswersAnErrorAndKeepsTheOldFile) {
    const std::string old = "{\"services\": [{\"id\": 1, \"enabled\": 1}]}";
    WriteFile(old);
    const std::string before = params->Get("Services");
    // A directory in the way of the temporary file makes every write fail.
    const std::string temp = RootPath::LocalDataDir() + "services_tmp.txt";
    fs::create_directory(temp);
    const std::string failed =
        "{\"status\": 500, \"message\": \"HttpServer: Write settings file error, configuration not saved\"}";
    testing::internal::CaptureStdout();
    EXPECT_EQ(Post(port, "/services.cgi?action=set", "{\"services\": []}").body, failed);
    // The log says why the write failed.
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Write settings file error! " + std::string(strerror(EISDIR)) + "\n"), std::string::npos)
        << log;
    EXPECT_EQ(Post(port, "/services.cgi?action=set&service_id=1", "{\"id\": 1}").body, failed);
    EXPECT_EQ(Get(port, "/enabled.cgi?id_1=0").body, failed);
    fs::remove(temp);
    EXPECT_EQ(ReadAll(file()), old);
    EXPECT_EQ(params->Get("Services"), before);

    // The rename fails (a non-empty folder in the way): the temporary file
    // goes, nothing else changes.
    fs::remove(file());
    fs::create_directories(file() + "/keep");
    EXPECT_EQ(Post(port, "/services.cgi?action=set", "{\"services\": []}").body, failed);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_EQ(params->Get("Services"), before);
    fs::remove_all(file());
}

TEST_F(ServicesEndpoints, ParallelWritesKeepTheFileValid) {
    WriteFile("{\"services\": []}");
    constexpr int kThreads = 6;
    constexpr int kWrites = 15;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kWrites; ++i) {
                std::string body = "{\"id\": " + std::to_string(t * 100 + i) + ", \"enabled\": 1}";
                auto r = Post(port, "/services.cgi?action=set&service_id=" + std::to_string(t * 100 + i), body);
                if (r.body != kOk) ++failures;
                if (i % 5 == 0) {
                    r = Get(port, "/enabled.cgi?id_" + std::to_string(t * 100 + i) + "=0");
                    if (r.body != kOk) ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    rapidjson::Document d;
    ASSERT_TRUE(parseJsonDocument(ReadAll(file()), d));
    ASSERT_TRUE(d["services"].IsArray());
    // Every read-change-write saw the previous one: no element was lost.
    EXPECT_EQ(d["services"].Size(), static_cast<rapidjson::SizeType>(kThreads * kWrites));
}

}  // namespace
