/*
 * Checks the MD5 code against known digests, both through the one-call helper and through the
 * incremental object. The table feeds two tests, so each input is hashed whole and in pieces. The
 * incremental path is Update as often as needed, then Finalize, then HexDigest.
 */
#include "utils/md5.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

struct Md5Case {
    std::string input;
    const char* hex;
};

// RFC 1321 test suite plus lengths around the padding boundary.
const Md5Case kCases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
    {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
};

// Padding adds one marker byte and an 8-byte length: 55 + 1 + 8 fills one 64-byte block, while 56
// bytes need a second.
TEST(Md5Test, KnownDigests) {
    for (const auto& c : kCases) {
        EXPECT_EQ(md5Hex(c.input), c.hex) << "length " << c.input.size();
    }
}

TEST(Md5Test, PiecewiseUpdateMatchesWhole) {
    for (const auto& c : kCases) {
        // Pieces of 3 and 17 bytes straddle the 64-byte block boundary, and 64 hits it exactly.
        // The empty input makes no Update call at all.
        for (size_t chunk : {1u, 3u, 17u, 64u}) {
            Md5 md5;
            for (size_t i = 0; i < c.input.size(); i += chunk) {
                std::string part = c.input.substr(i, chunk);
                md5.Update(part.data(), static_cast<uint32_t>(part.size()));
            }
            md5.Finalize();
            EXPECT_EQ(md5.HexDigest(), c.hex) << "length " << c.input.size() << " chunk " << chunk;
        }
    }
}

// The digest stays that of "abc" because a second Finalize must not process the bytes added after
// the first.
TEST(Md5Test, NotFinalizedIsEmptyAndFinalizeIsIdempotent) {
    Md5 md5;
    md5.Update("abc", 3);
    EXPECT_EQ(md5.HexDigest(), "");
    md5.Finalize();
    md5.Update("more", 4);  // taken into the buffer but never into the digest
    md5.Finalize();
    EXPECT_EQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
    std::ostringstream out;
    out << md5;
    EXPECT_EQ(out.str(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Test, BinaryBytes) {
    // The explicit length is needed: the leading zero byte would otherwise end the string at once.
    std::string bytes("\x00\xff\x10", 3);
    Md5 md5;
    md5.Update(bytes.data(), 3);
    md5.Finalize();
    EXPECT_EQ(md5Hex(bytes), md5.HexDigest());
    EXPECT_EQ(md5Hex(bytes).size(), 32u);
}

}  // namespace
