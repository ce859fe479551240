// The header reader against its case table (the fuzz target's seeds).
#include <gtest/gtest.h>

#include "pictureHeaderCases.h"

namespace {

TEST(PictureHeaderTest, CaseTable) {
    for (const auto& c : picture_header_cases::cases()) {
        // Adds the row's name to each failure, as all rows share the same checks.
        SCOPED_TRACE(c.name);
        // The hint matters for TGA, which has no signature to recognise it by.
        PictureHeader::Info got =
            PictureHeader::Read(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), c.hint);
        // EXPECT lets the remaining fields and rows be checked after a mismatch.
        EXPECT_EQ(got.format, c.want.format);
        EXPECT_EQ(got.sizeKnown, c.want.sizeKnown);
        EXPECT_EQ(got.width, c.want.width);
        EXPECT_EQ(got.height, c.want.height);
        EXPECT_EQ(got.frames, c.want.frames);
        EXPECT_EQ(got.maxFrameSide, c.want.maxFrameSide);
        EXPECT_EQ(got.frameArea, c.want.frameArea);
        EXPECT_EQ(got.complete, c.want.complete);
    }
}

}  // namespace
