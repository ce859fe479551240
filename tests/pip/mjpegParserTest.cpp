// The MJPEG multipart parser: every case of the table fed whole, byte by byte
// and in odd chunks gives the same frames; limits drop what cannot be a frame.

#include <gtest/gtest.h>

#include "../customGraphics/testHelpers.h"
#include "mjpegParserCases.h"
#include "services/mjpegParser.h"

namespace {

struct Fed {
    std::vector<std::string> frames;
    std::string boundary;
};

Fed Feed(const MjpegParserCase& c, size_t chunk) {
    MjpegParser parser;
    for (const auto& h : c.headers) parser.OnHeaderLine(h);
    Fed out;
    for (size_t at = 0; at < c.body.size(); at += chunk) {
        parser.OnBody(c.body.data() + at, std::min(chunk, c.body.size() - at),
                      [&](std::string&& frame) { out.frames.push_back(std::move(frame)); });
    }
    out.boundary = parser.Boundary();
    return out;
}

using MjpegParserTest = cgtest::ServiceFixture;

TEST_F(MjpegParserTest, EveryCaseGivesItsFramesWhateverTheChunking) {
    for (const auto& c : mjpegParserCases()) {
        for (size_t chunk : {c.body.size() + 1, size_t{1}, size_t{7}, size_t{1000}}) {
            SCOPED_TRACE(c.name + " in chunks of " + std::to_string(chunk));
            const Fed fed = Feed(c, chunk);
            EXPECT_EQ(fed.boundary, c.boundary);
            ASSERT_EQ(fed.frames.size(), c.frames.size());
            for (size_t i = 0; i < c.frames.size(); ++i) EXPECT_EQ(fed.frames[i], c.frames[i]) << "frame " << i;
        }
    }
}

TEST_F(MjpegParserTest, WhatCannotBecomeAFrameIsDroppedWithAWarning) {
    MjpegParser parser;
    int frames = 0;
    auto count = [&](std::string&&) { ++frames; };

    // No delimiter line in the body: dropped once more than 1000 bytes wait.
    const std::string junk(1001, 'x');
    parser.OnBody(junk.data(), junk.size(), count);
    EXPECT_TRUE(Logged("PipOverlay - boundary header not found"));
    EXPECT_EQ(parser.Buffered(), 0u);

    // A delimiter that never matches: the backlog is capped at 5 MiB.
    parser.Reset();
    parser.OnHeaderLine("Content-Type: multipart/x-mixed-replace; boundary=zzz\r\n");
    EXPECT_TRUE(Logged("PipOverlay - mjpeg boundary: --zzz"));
    const std::string block(64 * 1024, 'y');
    size_t most = 0;
    for (int i = 0; i < 90; ++i) {
        parser.OnBody(block.data(), block.size(), count);
        most = std::max(most, parser.Buffered());
    }
    EXPECT_LE(most, MjpegParser::kMaxBuffered);
    EXPECT_TRUE(Logged("PipOverlay - mjpeg stream parse error"));
    EXPECT_EQ(frames, 0);

    // After a reset the next stream starts clean.
    parser.Reset();
    EXPECT_EQ(parser.Boundary(), "");
    const std::string part = mjpegcases::Part(mjpegcases::Frame('Z', 20)) + "--";
    parser.OnBody(part.data(), part.size(), count);
    EXPECT_EQ(frames, 1);
}

}  // namespace
