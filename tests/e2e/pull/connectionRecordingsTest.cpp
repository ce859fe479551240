// One client's playback of a recording alias as the notification endpoint
// sees it: access start once the recording is ready, the frames sent, and the
// access stop when the client goes, with the alias name and user data written
// as JSON strings.

#include "communication/connectionRecordings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "aliases/alias.h"
#include "communication/eventMetadataCommunicator.h"
#include "communication/serverConnectionBase.h"
#include "pullFixture.h"
#include "recording/recordingPublisher.h"

using namespace std::chrono_literals;
using namespace pulltest;

namespace {

class PlaybackOutput : public ServerConnectionBase {
 public:
  PlaybackOutput(const std::string& address, std::shared_ptr<Alias> alias)
      : ServerConnectionBase(CommunicatorKind::RtpServerConnection, address) {
    setAlias(std::move(alias));
  }
  void onEvent(const CommunicatorId&, uint32_t, const std::string&, const std::shared_ptr<EventMetadata>&) override {}
  void streamChanged() override { ++changes; }
  int changes = 0;
};

// The type and data member of each notification, in the order received,
// markers left out.
std::vector<std::string> received(Notifications& n) {
  std::vector<std::string> out;
  for (const auto& m : n.messages()) {
    const size_t type = m.find("\"type\": \"") + 9;
    const size_t data = m.find(",\"data\": ");
    const std::string name = m.substr(type, m.find('"', type) - type);
    if (name != "Marker") out.push_back(name + " " + m.substr(data + 9, m.size() - data - 10));
  }
  return out;
}

// All notifications once `count` arrived and a marker sent behind them came:
// the endpoint gets them in the order sent, so nothing more is on its way.
std::vector<std::string> receivedAll(Loop& loop, Notifications& n, size_t count) {
  loop.runUntil([&] { return received(n).size() >= count; }, 10s);
  const size_t markers = n.messages("Marker").size();
  getServerContext().notificationManager->send("Marker", "{}");
  EXPECT_TRUE(loop.runUntil([&] { return n.messages("Marker").size() > markers; }, 10s));
  return received(n);
}

TEST(ConnectionRecordingsTest, NotificationsNameTheAliasTheClientAndTheFramesSent) {
  Loop loop;
  Notifications n;
  for (bool sendNotification : {true, false}) {
    SCOPED_TRACE(sendNotification ? "send_notification" : "no send_notification");
    const size_t before = received(n).size();
    auto alias = std::make_shared<Alias>(Alias::Recording);
    alias->name = "lobby \"east\"";
    alias->accessNotificationUserData = "door\\1";
    alias->sendNotification = sendNotification;
    auto connection = std::make_shared<ConnectionRecordings>("rec_1", alias->name, sendNotification);
    auto publisher = std::make_shared<RecordingPublisher>(RecordingList{}, connection->getSessionInfo(),
                                                          OutputStream::Settings{}, 0, sendNotification, 1.0);
    connection->setPublisher(publisher);
    publisher->addListener(connection);
    publisher.reset();
    getServerContext().recordingConnections["rec_1"] = connection;

    auto output = std::make_shared<PlaybackOutput>("10.0.0.7", alias);
    connection->onEvent(output->getId(), EventCode::NewClient, "", std::make_shared<EventMetadataCommunicator>(output));
    connection->onEvent(output->getId(), EventCode::ClientPlay, "", nullptr);  // not ready: no start yet
    EXPECT_TRUE(output->isOutputAttached());
    const CommunicatorId source = connection->getPublisher()->getId();
    connection->onEvent(source, EventCode::StreamReady, "", nullptr);
    EXPECT_EQ(output->changes, 1);
    auto sent = std::make_shared<MetadataRecordingSent>();
    sent->times = {1700000000040000ull, 1700000000080000ull};
    connection->onEvent(source, EventCode::RecordingSent, "", sent);
    connection->onEvent(output->getId(), EventCode::ConnectionClosed, "gone", nullptr);
    EXPECT_EQ(getServerContext().recordingConnections.count("rec_1"), 0u);
    EXPECT_FALSE(connection->getPublisher());

    const std::string access = "{\"alias_name\":\"lobby \\\"east\\\"\",\"user_data\":\"door\\\\1\",\"ip\":\"10.0.0.7\"}";
    std::vector<std::string> expected = {"RecordingAccessStart " + access};
    if (sendNotification) {
      expected.push_back("RecordingSent {\"alias_name\":\"lobby \\\"east\\\"\",\"video_frame_count\":2,"
                         "\"frame_timestamps\":[1700000000040000,1700000000080000]}");
      // The playback itself ends having sent nothing.
      expected.push_back("RecordingSent {\"alias_name\":\"lobby \\\"east\\\"\",\"video_frame_count\":0,"
                         "\"frame_timestamps\":[]}");
    }
    expected.push_back("RecordingAccessStop " + access);
    auto all = receivedAll(loop, n, before + expected.size());
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()),
              expected);
  }
}

}  // namespace
