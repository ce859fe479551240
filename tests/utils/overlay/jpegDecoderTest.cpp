/*
 * Runs several pictures through one decoder and inspects the cairo surfaces it returns. Equal
 * sizes must keep the same pixel buffer, a smaller picture must update the dimensions, and
 * rejected input must leave the decoder working. A surface shares the decoder's buffer, so it is
 * destroyed before the next Decode.
 */
#include "utils/overlay/jpegDecoder.h"

#include <gtest/gtest.h>

#include "overlayTestUtil.h"

using namespace overlaytest;

namespace {

TEST(JpegDecoderTest, ReusesBufferForEqualSizes) {
    JpegDecoder decoder;
    std::string a = MakeJpeg(640, 480, 255, 0, 0);
    std::string b = MakeJpeg(640, 480, 0, 255, 0);
    cairo_surface_t* s = decoder.Decode(a);
    ASSERT_NE(s, nullptr);
    const unsigned char* first = decoder.Buffer();
    // Channels are in B, G, R, A order, so red reads as 0, 0, 255, 255; the tolerance of 3 absorbs
    // JPEG loss.
    ExpectPixel(s, 10, 10, {0, 0, 255, 255}, 3);
    cairo_surface_destroy(s);
    s = decoder.Decode(b);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(decoder.Buffer(), first);
    EXPECT_EQ(cairo_image_surface_get_data(s), first);  // no copy: the surface wraps the buffer
    ExpectPixel(s, 10, 10, {0, 255, 0, 255}, 3);
    cairo_surface_destroy(s);

    s = decoder.Decode(MakeJpeg(320, 240, 0, 0, 255));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(decoder.Width(), 320);
    EXPECT_EQ(decoder.Stride(), 320 * 4);
    EXPECT_EQ(cairo_image_surface_get_height(s), 240);
    cairo_surface_destroy(s);
}

TEST(JpegDecoderTest, DamagedInputKeepsDecoderUsable) {
    JpegDecoder decoder;
    std::string log = CaptureLog([&] {
        EXPECT_EQ(decoder.Decode(""), nullptr);
        EXPECT_EQ(decoder.Decode("not a jpeg at all"), nullptr);
    });
    EXPECT_NE(log.find("JpegDecoder - decompress header error: "), std::string::npos);
    std::string good = MakeJpeg(32, 16, 9, 9, 9);
    std::string cut = good.substr(0, good.size() / 2);
    log = CaptureLog([&] {
        cairo_surface_t* s = decoder.Decode(cut);
        if (s) cairo_surface_destroy(s);  // libjpeg may finish a cut stream with a warning
    });
    // The same decoder is used again on purpose: state left by the failed calls must not spoil a
    // whole picture.
    cairo_surface_t* s = decoder.Decode(good);
    ASSERT_NE(s, nullptr);
    cairo_surface_destroy(s);
}

}  // namespace
