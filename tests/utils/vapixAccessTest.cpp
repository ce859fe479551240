// The parameter store over the camera's web interface, against the stand-ins
// of the web interface (Basic and Digest) and of the credential service on a
// private system bus.

#include "utils/vapixAccess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "../support/peerProcess.h"
#include "testRoot.h"
#include "utils/httpManager.h"
#include "utils/logger.h"

namespace {

using namespace std::chrono_literals;

class VapixAccessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        HttpManager::Init();
        char dir[] = "/tmp/qv-vapix-bus-XXXXXX";
        busDir = mkdtemp(dir);
        bus = new tvtest::Process({"/usr/bin/dbus-daemon",
                                   "--config-file=" + std::string(QV_SOURCE_DIR) + "/platform/dbus/bus.conf",
                                   "--address=unix:dir=" + busDir, "--nofork", "--print-address=1"});
        const std::string address = bus->waitLine("unix:", 20s);
        ASSERT_FALSE(address.empty());
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:" + address).c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete bus;
        std::filesystem::remove_all(busDir);
    }

    // The web interface and the credential service; "port" once both run.
    void StartStandIn(const std::string& auth) {
        standIn = std::make_unique<tvtest::Process>(std::vector<std::string>{
            "/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/platform/vapix/vapixStandIn.py", "--auth", auth});
        const std::string port = standIn->waitLine("port ", 30s);
        ASSERT_FALSE(port.empty());
        root.EditParam("System", "BoaPort", port);
    }
    void Command(const std::string& command) {
        const size_t before = standIn->count("done ");
        standIn->send(command);
        ASSERT_TRUE(tvtest::waitFor([&] { return standIn->count("done ") > before; }, 10s));
    }

    TestRoot root;
    std::unique_ptr<tvtest::Process> standIn;
    static inline std::string busDir;
    static inline tvtest::Process* bus = nullptr;
};

TEST_F(VapixAccessTest, ReadsAndWritesThroughTheWebInterface) {
    // Nobody owns the credential service yet: construction fails.
    try {
        VapixAccess early("quillvista");
        ADD_FAILURE() << "constructed without the credential service";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("VapixAccess - cannot get authorization token: ", 0), 0u) << e.what();
    }

    StartStandIn("digest");
    auto vapix = std::make_shared<VapixAccess>("quillvista");
    EXPECT_EQ(vapix->GetPort(), std::stoi(standIn->waitLine("port ", 1s)));
    ParamsManager2 params("quillvista", vapix);

    // A write sends the trimmed value form-encoded, the name as given.
    EXPECT_TRUE(params.SetParam("LogLevel", "  a b "));
    EXPECT_TRUE(standIn->waitContaining("request POST /axis-cgi/param.cgi action=update&LogLevel=a%20b", 5s));
    bool ok = false;
    EXPECT_EQ(params.GetParam("LogLevel", false, &ok), "a b");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(standIn->waitContaining("request GET /axis-cgi/param.cgi?action=list&group=LogLevel", 5s));

    // An answer without "=" is a parse error: empty, not successful.
    EXPECT_EQ(params.GetParam("Missing", true, &ok), "");
    EXPECT_FALSE(ok);

    // A changed password: the 401 fetches new credentials and the retry passes.
    Command("password n3w:p@ss/word");
    EXPECT_EQ(params.GetParam("LogLevel", false, &ok), "a b");
    EXPECT_TRUE(ok);

    // Any other first failure re-reads the port and returns the second answer.
    Command("status 404");
    EXPECT_EQ(params.GetParam("LogLevel", false, &ok), "a b");
    Command("status 503");
    auto response = vapix->Get("/axis-cgi/nothing.cgi", 5);
    EXPECT_EQ(response->status, 404);

    // Basic authentication serves as well.
    Command("auth basic");
    EXPECT_TRUE(params.SetParam("Enabled", "1"));
    EXPECT_EQ(params.GetParam("Enabled"), "1");

    // Watching reads the platform's store, not the web interface.
    EXPECT_TRUE(params.WatchParam("Enabled"));
    EXPECT_TRUE(params.UpdateParam("root.Quillvista.Enabled", "0"));
    EXPECT_EQ(params.GetWatchedParams()["Enabled"], "0");
    EXPECT_EQ(params.ReadLocal("Enabled", &ok), "1");
}

// The program ends with code 100 when its account is refused twice, or when
// the port cannot be read again after a failed request. Death tests run
// first: the forked child makes the process's first bus connection itself
// (a connection inherited over fork has no worker thread).
class VapixAccessDeathTest : public VapixAccessTest {};

TEST_F(VapixAccessDeathTest, RefusedTwiceEndsTheProgram) {
    StartStandIn("basic");
    GTEST_FLAG_SET(death_test_style, "fast");
    auto get = [] {
        VapixAccess vapix("quillvista");
        vapix.Get("/axis-cgi/param.cgi?action=list&group=Enabled", 5);
    };
    // Each transfer asks twice (first without credentials, then with them).
    Command("deny 4");
    EXPECT_EXIT(get(), testing::ExitedWithCode(100), "");
    Command("deny 0");
    Command("status 404");
    auto getWithoutPort = [this] {
        VapixAccess vapix("quillvista");
        root.EditParam("System", "BoaPort", "none");
        vapix.Get("/axis-cgi/param.cgi?action=list&group=Enabled", 5);
    };
    EXPECT_EXIT(getWithoutPort(), testing::ExitedWithCode(100), "");
}

TEST_F(VapixAccessTest, PortMustBeANumber) {
    StartStandIn("basic");
    root.EditParam("System", "BoaPort", "http");
    try {
        VapixAccess vapix("quillvista");
        ADD_FAILURE() << "constructed with a port that is no number";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid parameter \"System.BoaPort\" value: http");
    }
    EXPECT_EQ(VapixAccess::SplitCredentials("u:p:w"), std::make_pair(std::string("u"), std::string("p:w")));
    EXPECT_EQ(VapixAccess::SplitCredentials("nocolon"), std::make_pair(std::string(), std::string()));
    EXPECT_THROW(VapixAccess::Request(2, "http://127.0.0.12:1/", "", "", 1, nullptr), std::runtime_error);
}

}  // namespace
