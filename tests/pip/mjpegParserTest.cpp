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
        for (size_t chunk : {c.body.size() + 1, size_t{1}, size_t{2}, size_t{7}, size_t{13}, size_t{1000}}) {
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

// Cameras often send parts without a length header; the stream then never
// yields a frame and the backlog grows to its limit. Each byte must be looked
// at a bounded number of times however the chunks fall, so the cost is
// counted, not timed.
TEST_F(MjpegParserTest, EachByteIsScannedABoundedNumberOfTimes) {
    const std::string part = "--myboundary\r\nContent-Type: image/jpeg\r\n\r\n" + mjpegcases::Frame('N', 20000) + "\r\n";
    std::string stream;
    while (stream.size() < (1u << 20)) stream += part;
    for (size_t chunk : {size_t{1024}, size_t{100}}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        MjpegParser parser;
        parser.OnHeaderLine("Content-Type: multipart/x-mixed-replace; boundary=myboundary\r\n");
        int frames = 0;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            parser.OnBody(stream.data() + at, std::min(chunk, stream.size() - at), [&](std::string&&) { ++frames; });
        }
        EXPECT_EQ(frames, 0);
        EXPECT_LE(parser.Examined(), 3 * stream.size());
    }

    // The same holds while frames come out: a part with a length behind each
    // long part without one.
    const std::string frame = mjpegcases::Frame('F', 5000);
    const std::string mixed = part + mjpegcases::Part(frame);
    stream.clear();
    while (stream.size() < (1u << 20)) stream += mixed;
    stream += "--";
    MjpegParser parser;
    parser.OnHeaderLine("Content-Type: multipart/x-mixed-replace; boundary=myboundary\r\n");
    size_t frames = 0;
    for (size_t at = 0; at < stream.size(); at += 1024) {
        parser.OnBody(stream.data() + at, std::min<size_t>(1024, stream.size() - at), [&](std::string&& f) {
            EXPECT_EQ(f, frame);
            ++frames;
        });
    }
    EXPECT_EQ(frames, stream.size() / mixed.size());
    EXPECT_LE(parser.Examined(), 3 * stream.size());
}

}  // namespace
