// The temporary connection behind /api/rtsp_stream/info: which events end it,
// which callback runs, and that it leaves its registry.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "communication/communicatorId.h"
#include "communication/connectionApi.h"
#include "communication/eventCode.h"
#include "communication/metadataError.h"
#include "serverContext.h"
#include "utils/runtimeError.h"

namespace {

struct Calls {
  int ready = 0;
  int errors = 0;
  uint32_t code = 0;
  std::string text;
};

std::shared_ptr<ConnectionAPI> registered(const std::string& name, Calls& calls) {
  auto connection = std::make_shared<ConnectionAPI>(name, "rtsp://viewer:secret@cam/x", "rtsp",
                                                    "proxy", 8080, "");
  connection->setReadyCallback([&calls](Sdp*) { ++calls.ready; });
  connection->setErrorCallback([&calls](uint32_t code, const std::string& text) {
    ++calls.errors;
    calls.code = code;
    calls.text = text;
  });
  getServerContext().apiConnections[name] = connection;
  return connection;
}

const CommunicatorId kClient{42, 12};

TEST(ConnectionApi, OtherEventsNeitherAnswerNorClose) {
  Calls calls;
  auto connection = registered("rtsp_stream_info_a", calls);
  for (uint32_t code = 4; code <= 12; ++code) connection->onEvent(kClient, code, "x", nullptr);
  EXPECT_EQ(calls.ready + calls.errors, 0);
  EXPECT_EQ(getServerContext().apiConnections.count("rtsp_stream_info_a"), 1u);
  getServerContext().apiConnections.clear();
}

TEST(ConnectionApi, AFailureAnswersOnceWithTheErrorsStatusOr404) {
  struct Case {
    uint32_t event;
    int32_t status;  // of the error payload; 0: none
    uint32_t expected;
  } cases[] = {{EventCode::Warning, 0, 404},
               {EventCode::Error, 401, 401},
               {EventCode::StreamEnded, 0, 404},
               {EventCode::StreamEnded, 599, 599},
               // A source status that is no HTTP status is a malformed reply: 502.
               {EventCode::StreamEnded, 199, 502},
               {EventCode::StreamEnded, 600, 502},
               {EventCode::StreamEnded, 99999, 502},
               {EventCode::StreamEnded, -1, 502}};
  for (const Case& c : cases) {
    Calls calls;
    auto connection = registered("rtsp_stream_info_b", calls);
    const RuntimeError error = TV_RUNTIME_ERROR("refused");
    std::shared_ptr<EventMetadata> metadata;
    if (c.status != 0) metadata = std::make_shared<MetadataError>(&error, c.status);
    connection->onEvent(kClient, c.event, "rtspClient - communication error", metadata);
    EXPECT_EQ(calls.errors, 1);
    EXPECT_EQ(calls.code, c.expected);
    EXPECT_EQ(calls.text, "rtspClient - communication error");
    EXPECT_EQ(getServerContext().apiConnections.count("rtsp_stream_info_b"), 0u);
    // Later events change nothing.
    connection->onEvent(kClient, EventCode::StreamReady, "", nullptr);
    connection->onEvent(kClient, EventCode::Error, "again", nullptr);
    EXPECT_EQ(calls.errors, 1);
    EXPECT_EQ(calls.ready, 0);
  }
}

TEST(ConnectionApi, ReadyAnswersWithTheDescriptionAndCloses) {
  Calls calls;
  auto connection = registered("rtsp_stream_info_c", calls);
  connection->onEvent(kClient, EventCode::StreamReady, "", nullptr);
  EXPECT_EQ(calls.ready, 1);
  EXPECT_EQ(calls.errors, 0);
  EXPECT_EQ(getServerContext().apiConnections.count("rtsp_stream_info_c"), 0u);
}

TEST(ConnectionApi, DescribeNeverShowsThePassword) {
  Calls calls;
  auto connection = registered("rtsp_stream_info_d", calls);
  EXPECT_EQ(connection->describe(),
            "rtspUrl: rtsp://viewer:***@cam/x, protocol: rtsp, proxyAddress: proxy, proxyPort: 8080");
  getServerContext().apiConnections.clear();
}

}  // namespace

namespace {

TEST(ConnectionApi, ReleasedBeforeAnyEndItStillAnswersItsRequestOnce) {
  Calls calls;
  {
    auto connection = registered("rtsp_stream_info_e", calls);
    getServerContext().apiConnections.clear();  // as /api/clear_all does
  }
  EXPECT_EQ(calls.errors, 1);
  EXPECT_EQ(calls.code, 404u);
  EXPECT_EQ(calls.text, "connectionAPI - stream closed");
}

}  // namespace
