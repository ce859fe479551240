/*
 * Checks the state kept for one RTSP session: the interleaved channel numbers, the SSRC strings,
 * the session id and an owned description that may be null. The main concern is that copying
 * produces an independent description with the same text.
 */
#include "rtsp/rtspSessionInfo.h"

#include <gtest/gtest.h>

#include "sdpCases.h"

TEST(RtspSessionInfo, Defaults) {
  RtspSessionInfo info;
  EXPECT_EQ(info.getVideoChannel(), 0);
  EXPECT_EQ(info.getAudioChannel(), 2);
  EXPECT_EQ(info.getSdp(), nullptr);
  EXPECT_EQ(info.getSessionId(), "");
  EXPECT_EQ(info.getVideoSsrc(), "");
  EXPECT_EQ(info.getAudioSsrc(), "");
}

TEST(RtspSessionInfo, CopiesParseTheirOwnDescription) {
  using namespace sdp_cases;
  RtspSessionInfo info;
  info.setSdp(std::make_unique<Sdp>(session() + video() + audio()));
  info.getSdp()->setControl(1, "rtsp://h/s/v");
  info.setSessionId("abc");
  info.setVideoSsrc("1f2e3d4c");
  info.setAudioSsrc("12345");
  info.setVideoChannel(4);
  info.setAudioChannel(6);

  RtspSessionInfo copy(info);
  ASSERT_NE(copy.getSdp(), nullptr);
  // The pointers must differ because each object owns its description; the copy still shows the
  // control set above, since that rewrite is part of the text.
  EXPECT_NE(copy.getSdp(), info.getSdp());
  EXPECT_EQ(copy.getSdp()->getText(), info.getSdp()->getText());
  EXPECT_EQ(copy.getSdp()->getVideoControl(), "rtsp://h/s/v");
  EXPECT_EQ(copy.getSessionId(), "abc");
  EXPECT_EQ(copy.getVideoSsrc(), "1f2e3d4c");
  EXPECT_EQ(copy.getAudioSsrc(), "12345");
  EXPECT_EQ(copy.getVideoChannel(), 4);
  EXPECT_EQ(copy.getAudioChannel(), 6);

  RtspSessionInfo assigned;
  // The target already owns a description, so assignment has to replace it, and assigning a
  // default object has to bring back null.
  assigned.setSdp(std::make_unique<Sdp>("v=0\r\n"));
  assigned = info;
  EXPECT_EQ(assigned.getSdp()->getText(), info.getSdp()->getText());
  assigned = RtspSessionInfo();
  EXPECT_EQ(assigned.getSdp(), nullptr);
  EXPECT_EQ(assigned.getAudioChannel(), 2);

  info.setSdp(nullptr);
  EXPECT_EQ(info.getSdp(), nullptr);
}
