// Recording path templates, the recordings-prefix check, the recording block
// JSON and the recorder's restart copy and final report.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "../communication/testNodes.h"
#include "communication/eventCode.h"
#include "recording/recorder.h"
#include "recording/recordingBlock.h"
#include "recording/recordingPath.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "serverContext.h"

namespace {

// 2023-11-14 22:13:20 UTC
constexpr uint64_t kTime = 1700000000123456ull;

class RecordingPathTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = getServerContext().recordings_prefix; }
  void TearDown() override { getServerContext().recordings_prefix = saved_; }
  std::string saved_;
};

TEST_F(RecordingPathTest, TemplatesExpand) {
  struct Case {
    const char* prefix;
    const char* pathTemplate;
    uint32_t spf;
    const char* full;
    const char* directory;
    const char* relative;
    const char* file;
  } cases[] = {
      {"/", "cam1/%date/%time_%spf.rec", 5, "/cam1/2023-11-14/1700000000123456_5.rec",
       "/cam1/2023-11-14/", "cam1/2023-11-14/1700000000123456_5.rec", "1700000000123456_5.rec"},
      {"/mnt/sd", "/%%/cam1/%date.rec", 0, "/mnt/sd/cam1/2023-11-14.rec", "/mnt/sd/%%/cam1/",
       "/cam1/2023-11-14.rec", "2023-11-14.rec"},
      {"/mnt/sd", "%%/cam1/x.rec", 0, "/mnt/sd/cam1/x.rec", "/mnt/sd/%%/cam1/", "%%/cam1/x.rec",
       "x.rec"},
      {"/mnt/sd/", "//a///b.rec", 0, "/mnt/sd/a/b.rec", "/mnt/sd/a/", "//a///b.rec", "b.rec"},
  };
  for (const auto& c : cases) {
    getServerContext().recordings_prefix = c.prefix;
    const RecordingPath p = expandRecordingPath(c.pathTemplate, kTime, c.spf);
    EXPECT_EQ(p.fullPath, c.full) << c.pathTemplate;
    EXPECT_EQ(p.directory, c.directory) << c.pathTemplate;
    EXPECT_EQ(p.relativePath, c.relative) << c.pathTemplate;
    EXPECT_EQ(p.fileName, c.file) << c.pathTemplate;
  }
  // Time 0 means now.
  getServerContext().recordings_prefix = "/";
  EXPECT_EQ(expandRecordingPath("%time", 0, 0).fileName.size(), 16u);
}

TEST_F(RecordingPathTest, PrefixCheckNormalisesAndComparesWholeComponents) {
  struct Case {
    const char* prefix;
    const char* path;
    const char* normalised;
    bool inside;
  } cases[] = {
      {"/", "/a/b/../c/./d", "/a/c/d", true},
      {"/", "../../x", "/x", true},
      {"/rec", "/rec/x", "/rec/x", true},
      {"/rec", "/rec", "/rec", true},
      {"/rec/", "/rec/a/../b", "/rec/b", true},
      {"/rec", "/records/x", "/records/x", false},
      {"/rec", "/rec/../etc/passwd", "/etc/passwd", false},
      {"/rec", "", "/", false},
  };
  for (const auto& c : cases) {
    getServerContext().recordings_prefix = c.prefix;
    const std::string result = isPathInRecordingsPrefix(c.path);
    if (c.inside)
      EXPECT_EQ(result, "") << c.path;
    else
      EXPECT_EQ(result, std::string("Path doesn't start with recordings prefix, path: ") + c.normalised)
          << c.path;
    EXPECT_EQ(normalizeAbsolutePath(c.path), c.normalised);
  }
}

// The configuration the overlay program writes has an empty prefix: that is
// not the whole file system but the camera's storage areas (SD card, network
// share) and the package's data folder, under QUILLVISTA_ROOT here.
TEST_F(RecordingPathTest, EmptyPrefixAdmitsOnlyTheStorageAreasAndTheDataFolder) {
  const char* savedRoot = std::getenv("QUILLVISTA_ROOT");
  const std::string keptRoot = savedRoot ? savedRoot : "";
  setenv("QUILLVISTA_ROOT", "/tmp/qvroot/", 1);
  getServerContext().recordings_prefix = "";
  struct Case {
    const char* path;
    bool inside;
  } cases[] = {
      {"/tmp/qvroot/var/spool/storage/SD_DISK/rec/%time.rec", true},
      {"/tmp/qvroot/var/spool/storage/SD_DISK", true},
      {"/tmp/qvroot/var/spool/storage/NetworkShare/cam/a.rec", true},
      {"/tmp/qvroot/usr/local/packages/quillvista/localdata/rec/a.rec", true},
      {"/tmp/qvroot/var/spool/storage/SD_DISKX/a.rec", false},
      {"/tmp/qvroot/var/spool/storage/SD_DISK/../x.rec", false},
      {"/tmp/qvroot/usr/local/packages/quillvista/tools/a.rec", false},
      {"/var/spool/storage/SD_DISK/a.rec", false},  // the host's, not the root's
      {"/etc/passwd", false},
      {"/tmp/x.rec", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isPathInRecordingsPrefix(c.path).empty(), c.inside);
  }
  // Templates are then absolute paths into one of them.
  EXPECT_EQ(expandRecordingPath("/tmp/qvroot/var/spool/storage/SD_DISK/a.rec", kTime, 0).fullPath,
            "/tmp/qvroot/var/spool/storage/SD_DISK/a.rec");
  if (savedRoot)
    setenv("QUILLVISTA_ROOT", keptRoot.c_str(), 1);
  else
    unsetenv("QUILLVISTA_ROOT");
}

TEST(RecordingBlockTest, JsonMembersInOrder) {
  RecordingBlockData block;
  block.relativePath = "cam/1.rec";
  block.startTime = 10;
  block.endTime = 30;
  block.duration = 20;
  block.bytes = 1234;
  block.videoFrameCount = 5;
  block.audioFrameCount = 7;
  block.spf = 0;
  block.sdp = std::make_shared<Sdp>(
      "v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=control:a\"b\r\n");
  EXPECT_EQ(recordingBlockJson("s", "r", block),
            "{\"stream_name\":\"s\",\"recording_name\":\"r\",\"recording_file_path\":\"cam\\/1.rec\","
            "\"start_time\":10,\"end_time\":30,\"duration\":20,\"bytes\":1234,"
            "\"video_frame_count\":5,\"audio_frame_count\":7,\"spf\":0,"
            "\"stream_list\":[{\"type\":\"audio\",\"sample_rate\":16000,\"channel_count\":1}],"
            // The solidus is escaped too.
            "\"sdp\":\"v=0\\r\\nm=audio 0 RTP\\/AVP 97\\r\\na=rtpmap:97 MPEG4-GENERIC\\/16000\\/1\\r\\n"
            "a=control:a\\\"b\\r\\n\"}");
  EXPECT_EQ(recordingBlockJson("s", "r", block, false).rfind("{\"recording_file_path\"", 0), 0u);
  // Names and paths from requests are escaped: the text stays one valid JSON object.
  block.relativePath = "a\"b";
  const std::string escaped = recordingBlockJson("s\"}", "r\\", block);
  EXPECT_EQ(escaped.rfind("{\"stream_name\":\"s\\\"}\",\"recording_name\":\"r\\\\\",\"recording_file_path\":\"a\\\"b\"", 0), 0u)
      << escaped;

  // Names and paths come from clients: quotes, control bytes and non-UTF-8
  // bytes still give one valid JSON document.
  block.relativePath = "cam\"/\x01\xff.rec";
  const std::string json = recordingBlockJson("s\"\r\n", "r\\\t", block);
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str(), json.size());
  ASSERT_FALSE(doc.HasParseError()) << json;
  EXPECT_STREQ(doc["stream_name"].GetString(), "s\"\r\n");
  EXPECT_STREQ(doc["recording_name"].GetString(), "r\\\t");
}

TEST(RecorderTest, RestartCopyAndFinalReport) {
  MipLevels levels = {{"a/%time.rec", 30, 60, 0, 0}, {"b/%time.rec", 60, 60, 10, 5000000000ull},
                      {"c/%time.rec", 90, 60, 0, 0}};
  auto session = std::make_shared<RtspSessionInfo>();
  auto recorder = std::make_shared<Recorder>("rec", levels, 1, -1, 5, 3, session);
  EXPECT_EQ(recorder->triggerState(), Recorder::Stopped);
  EXPECT_GE(recorder->levelFirstSegmentDuration(0), 30u);
  EXPECT_LE(recorder->levelFirstSegmentDuration(0), 60u);
  EXPECT_EQ(recorder->levelFirstSegmentDuration(1), 60u);
  // A first segment longer than the others keeps its own duration.
  EXPECT_EQ(recorder->levelFirstSegmentDuration(2), 90u);

  auto listener = std::make_shared<RecordingListener>();
  recorder->addListener(listener);
  auto otherSession = std::make_shared<RtspSessionInfo>();
  auto copy = std::make_shared<Recorder>(*recorder, otherSession);
  EXPECT_EQ(copy->recordingName(), "rec");
  EXPECT_EQ(copy->triggerState(), Recorder::Stopped);
  EXPECT_EQ(copy->sessionInfo(), otherSession);
  EXPECT_EQ(copy->mipLevels().size(), 3u);
  EXPECT_EQ(copy->levelFirstFrameTime(0), 0u);
  EXPECT_EQ(copy->levelFirstFrameTime(1), 5000000000ull);  // already later than spf x 1 s

  recorder->closeSegments(0);
  recorder.reset();  // destruction reports nothing more
  ASSERT_EQ(listener->events.size(), 1u);
  EXPECT_EQ(listener->events[0].event, EventCode::RecordingBlockCreated);
  auto metadata = std::dynamic_pointer_cast<MetadataRecordingBlock>(listener->events[0].data);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->recordingName, "rec");
  EXPECT_EQ(metadata->recordingEnded, 0);
  EXPECT_TRUE(metadata->blocks.empty());

  auto copyListener = std::make_shared<RecordingListener>();
  copy->addListener(copyListener);
  copy.reset();
  ASSERT_EQ(copyListener->events.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<MetadataRecordingBlock>(copyListener->events[0].data)->recordingEnded, 1);
}

}  // namespace
