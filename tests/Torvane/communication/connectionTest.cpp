/*
 * Drives Connection through onEvent and logEvent and checks two results: the text it logs and the
 * map of clients it keeps. StreamConnection supplies a fixed description for the log lines, while
 * Output is a bare communicator of a chosen kind whose own event handler does nothing. The log
 * tests run in a fixture that opens a stdout capture before the body, so a body has to leave one
 * open capture for its final output() call. The adoption test needs no logger and runs without the
 * fixture.
 */
#include <gtest/gtest.h>

#include "communication/connection.h"
#include "communication/eventMetadataCommunicator.h"
#include "communication/metadataError.h"
#include "communication/serverConnectionBase.h"
#include "rtsp/rtspSessionInfo.h"
#include "testNodes.h"
#include "utils/runtimeError.h"
#include "utils/serverLogger.h"

namespace {

class StreamConnection : public Connection {
 public:
  StreamConnection(std::string description = "")
      : Connection(Connection::Live, "cam1", "user7"), description(std::move(description)) {}
  std::string describe() override { return description; }
  std::string description;
};

class Output : public ServerConnectionBase {
 public:
  explicit Output(int32_t kind) : ServerConnectionBase(kind, "127.0.0.1") {}
  void onEvent(const CommunicatorId&, uint32_t, const std::string&,
               const std::shared_ptr<EventMetadata>&) override {}
};

class ConnectionLog : public testing::Test {
 protected:
  void SetUp() override {
    ServerLogger::setLevel("trace");
    ServerLogger::setTimestamps(false);
    // GoogleTest allows one stdout capture at a time, so whoever wants a fresh one must first end
    // this one.
    testing::internal::CaptureStdout();
  }
  std::string output() { return testing::internal::GetCapturedStdout(); }
  // The level is set through static calls and would otherwise stay at trace for tests run later in
  // the process.
  void TearDown() override { ServerLogger::setLevel("info"); }
};

TEST_F(ConnectionLog, EventsAreLoggedWithTheirLevelAndLocation) {
  struct Case {
    uint32_t event;
    std::string text;
    std::string file;  // empty: no MetadataError
    std::string description;
    std::string expectLine;  // empty: nothing logged
    std::string expectTag;
    std::string expectLocation;
  };
  const Case cases[] = {
      {EventCode::Warning, "", "", "", "", "", ""},
      {EventCode::Error, "source failed", "", "", "source failed, streamName: cam1", "[ ERROR ]",
       "(connection:"},
      {EventCode::Warning, "slow", "/build/src/rtsp/rtspClient.cpp", "",
       "slow, streamName: cam1: bad reply", "[ WARN  ]", "(rtspClient.cpp:31)"},
      {EventCode::Error, "bad", "rtspClient.cpp", "", "bad, streamName: cam1: bad reply",
       "[ ERROR ]", "(rtspClient.cpp:31)"},
      {EventCode::Warning, "w", "", "rtsp://cam/x, tcp", "w, streamName: cam1, rtsp://cam/x, tcp",
       "[ WARN  ]", "(connection:"},
  };
  for (const Case& c : cases) {
    StreamConnection connection(c.description);
    RuntimeError error("bad reply", c.file, 31);
    std::shared_ptr<EventMetadata> payload;
    // The payload gets the address of the local error, which is declared first and so outlives
    // both the payload and the onEvent call.
    if (!c.file.empty()) payload = std::make_shared<MetadataError>(&error, 404);
    // Ends the capture left by SetUp or by the previous case, so that out holds this case's output
    // alone. The restart after the event keeps a capture open on the continue path too.
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    connection.onEvent(CommunicatorId{3, 12}, c.event, c.text, payload);
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    if (c.expectLine.empty()) {
      EXPECT_EQ(out, "") << c.text;
      continue;
    }
    // The tag, line and location must be adjacent. For the third case that is "[ WARN  ] slow,
    // streamName: cam1: bad reply (rtspClient.cpp:31)", with the directories of the error's path
    // cut off.
    EXPECT_NE(out.find(c.expectTag + " " + c.expectLine + " " + c.expectLocation),
              std::string::npos)
        << out;
  }
  output();
}

TEST_F(ConnectionLog, OtherLevelsAreDebugLinesWithoutReadingThePayload) {
  StreamConnection connection;
  // The metadata wraps a null error, and the expected line goes from the stream name straight to
  // the connection's own location, with no error text between.
  connection.logEvent(4, "note", std::make_shared<MetadataError>(nullptr, 500));
  connection.onEvent(CommunicatorId{3, 12}, EventCode::StreamReady, "ready", nullptr);
  const std::string out = output();
  EXPECT_NE(out.find("[ DEBUG ] note, streamName: cam1 (connection:"), std::string::npos) << out;
  EXPECT_EQ(out.find("ready"), std::string::npos);
}

TEST(Connection, AdoptsOnlyRtspAndStreamOutputs) {
  StreamConnection connection;
  EXPECT_EQ(connection.getStreamName(), "cam1");
  EXPECT_EQ(connection.getUserId(), "user7");
  EXPECT_EQ(connection.getKind(), Connection::Live);
  EXPECT_TRUE(connection.isReady());
  ASSERT_NE(connection.getSessionInfo(), nullptr);
  EXPECT_EQ(connection.getSessionInfo(), connection.getSessionInfo());
  EXPECT_EQ(connection.getSessionInfo()->getSdp(), nullptr);

  auto tcp = std::make_shared<Output>(3);
  auto rtsp = std::make_shared<Output>(5);
  auto rtp = std::make_shared<Output>(6);
  auto rtp2 = std::make_shared<Output>(6);
  // The source id and the offered communicator are separate arguments, so a null or a different
  // output can be sent under a known id.
  auto send = [&](const std::shared_ptr<Output>& from, std::shared_ptr<CommunicatorBase> what) {
    connection.onEvent(from->getId(), EventCode::NewClient, "",
                       std::make_shared<EventMetadataCommunicator>(std::move(what)));
  };
  send(tcp, tcp);
  EXPECT_TRUE(connection.getClients().empty());
  // Three payloads without a usable communicator: none at all, metadata of another type, and
  // communicator metadata holding null. The map must stay empty after all of them.
  connection.onEvent(rtsp->getId(), EventCode::NewClient, "", nullptr);
  connection.onEvent(rtsp->getId(), EventCode::NewClient, "",
                     std::make_shared<MetadataError>(nullptr, 500));
  send(rtsp, nullptr);
  EXPECT_TRUE(connection.getClients().empty());

  send(rtsp, rtsp);
  send(rtp, rtp);
  ASSERT_EQ(connection.getClients().size(), 2u);
  EXPECT_EQ(connection.getClients().at(rtsp->getId().id), rtsp);
  send(rtp, rtp2);  // same source id: replaced
  EXPECT_EQ(connection.getClients().size(), 2u);
  EXPECT_EQ(connection.getClients().at(rtp->getId().id), rtp2);

  // The connection owns what it adopted.
  std::weak_ptr<Output> weak = rtp2;
  // Drops the test's last owning pointer, so the weak pointer can only stay alive through the
  // client map.
  rtp2.reset();
  EXPECT_FALSE(weak.expired());
}

}  // namespace
