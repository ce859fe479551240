/*
 * Computes MD5 piece by piece. Init sets the starting state, Update gathers input into 64-byte
 * blocks and runs Transform on each full one, and Finalize adds the padding and the bit length
 * before it encodes the state as the digest that HexDigest prints. The bit count also tells how
 * full the buffer is, so the two must change together. Call Init before hashing another message
 * with the same object.
 */
#include "utils/md5.h"

#include <cstring>

namespace {

// Rotation amounts: the first digit is the round, the second the place within a group of four
// steps.
constexpr uint32_t S11 = 7, S12 = 12, S13 = 17, S14 = 22;
constexpr uint32_t S21 = 5, S22 = 9, S23 = 14, S24 = 20;
constexpr uint32_t S31 = 4, S32 = 11, S33 = 16, S34 = 23;
constexpr uint32_t S41 = 6, S42 = 10, S43 = 15, S44 = 21;

// F picks bits of y where x is set and of z elsewhere; G picks x where z is set and y elsewhere.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
// n must be 1 to 31, as a shift by 32 is undefined; the amounts above run from 4 to 23.
inline uint32_t RotateLeft(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

// One step changes only a. Transform shifts the order of the arguments from step to step instead
// of moving the values, and the unsigned sums wrap modulo 2^32, as MD5 needs.
inline void FF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac) {
    a = RotateLeft(a + F(b, c, d) + x + ac, s) + b;
}
inline void GG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac) {
    a = RotateLeft(a + G(b, c, d) + x + ac, s) + b;
}
inline void HH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac) {
    a = RotateLeft(a + H(b, c, d) + x + ac, s) + b;
}
inline void II(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t s, uint32_t ac) {
    a = RotateLeft(a + I(b, c, d) + x + ac, s) + b;
}

}  // namespace

Md5::Md5() { Init(); }

Md5::Md5(const std::string& bytes) {
    Init();
    // Update takes a 32-bit length; longer input goes in slices.
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        uint32_t n = left > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(left);
        Update(p, n);
        p += n;
        left -= n;
    }
    Finalize();
}

void Md5::Init() {
    finalized = false;
    count[0] = count[1] = 0;
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
}

void Md5::Update(const unsigned char* input, uint32_t length) {
    // The count is in bits: 800 bits are 100 bytes, which is one whole block done and 36 bytes
    // waiting in the buffer.
    uint32_t index = count[0] / 8 % kBlockSize;
    // A sum smaller than what was added means the low word wrapped, so one is carried into the
    // high word. The next line adds the top three bits of the length, which the shift by 3 pushed
    // out.
    if ((count[0] += (length << 3)) < (length << 3)) count[1]++;
    count[1] += (length >> 29);

    uint32_t firstpart = kBlockSize - index;
    uint32_t i = 0;
    // With 36 bytes waiting and 100 given, 28 complete the buffered block, the next 64 are
    // transformed straight from the input, and the last 8 are copied to the start of the buffer.
    if (length >= firstpart) {
        std::memcpy(&buffer[index], input, firstpart);
        Transform(buffer);
        for (i = firstpart; i + kBlockSize <= length; i += kBlockSize) Transform(&input[i]);
        index = 0;
    }
    if (length > i) std::memcpy(&buffer[index], &input[i], length - i);
}

void Md5::Update(const char* input, uint32_t length) {
    Update(reinterpret_cast<const unsigned char*>(input), length);
}

Md5& Md5::Finalize() {
    static const unsigned char padding[64] = {0x80};
    if (finalized) return *this;

    unsigned char bits[8];
    // The length must be encoded before the padding goes in, because Update changes count.
    Encode(bits, count, 8);
    uint32_t index = count[0] / 8 % 64;
    // Padding ends at byte 56 of a block and leaves 8 for the length. Index 36 needs 20 bytes;
    // index 60 has no room left, so 60 bytes run on into the next block.
    uint32_t padLen = (index < 56) ? (56 - index) : (120 - index);
    Update(padding, padLen);
    // These 8 bytes fill the block exactly, so Update runs the last Transform and the state is
    // final before it is encoded.
    Update(bits, 8);
    Encode(digest, state, 16);

    std::memset(buffer, 0, sizeof buffer);
    count[0] = count[1] = 0;
    finalized = true;
    return *this;
}

std::string Md5::HexDigest() const {
    if (!finalized) return "";
    static const char hex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const Md5& md5) { return out << md5.HexDigest(); }

// Mixes one block into the state in four rounds of 16 steps. The result is added to the old state
// rather than replacing it, which chains each block to those before.
void Md5::Transform(const unsigned char block[kBlockSize]) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], x[16];
    Decode(x, block, kBlockSize);

    FF(a, b, c, d, x[0], S11, 0xd76aa478);  FF(d, a, b, c, x[1], S12, 0xe8c7b756);
    FF(c, d, a, b, x[2], S13, 0x242070db);  FF(b, c, d, a, x[3], S14, 0xc1bdceee);
    FF(a, b, c, d, x[4], S11, 0xf57c0faf);  FF(d, a, b, c, x[5], S12, 0x4787c62a);
    FF(c, d, a, b, x[6], S13, 0xa8304613);  FF(b, c, d, a, x[7], S14, 0xfd469501);
    FF(a, b, c, d, x[8], S11, 0x698098d8);  FF(d, a, b, c, x[9], S12, 0x8b44f7af);
    FF(c, d, a, b, x[10], S13, 0xffff5bb1); FF(b, c, d, a, x[11], S14, 0x895cd7be);
    FF(a, b, c, d, x[12], S11, 0x6b901122); FF(d, a, b, c, x[13], S12, 0xfd987193);
    FF(c, d, a, b, x[14], S13, 0xa679438e); FF(b, c, d, a, x[15], S14, 0x49b40821);

    // Later rounds take the words in another order, modulo 16: this one starts at 1 and steps by
    // 5, the third starts at 5 and steps by 3, the fourth starts at 0 and steps by 7.
    GG(a, b, c, d, x[1], S21, 0xf61e2562);  GG(d, a, b, c, x[6], S22, 0xc040b340);
    GG(c, d, a, b, x[11], S23, 0x265e5a51); GG(b, c, d, a, x[0], S24, 0xe9b6c7aa);
    GG(a, b, c, d, x[5], S21, 0xd62f105d);  GG(d, a, b, c, x[10], S22, 0x02441453);
    GG(c, d, a, b, x[15], S23, 0xd8a1e681); GG(b, c, d, a, x[4], S24, 0xe7d3fbc8);
    GG(a, b, c, d, x[9], S21, 0x21e1cde6);  GG(d, a, b, c, x[14], S22, 0xc33707d6);
    GG(c, d, a, b, x[3], S23, 0xf4d50d87);  GG(b, c, d, a, x[8], S24, 0x455a14ed);
    GG(a, b, c, d, x[13], S21, 0xa9e3e905); GG(d, a, b, c, x[2], S22, 0xfcefa3f8);
    GG(c, d, a, b, x[7], S23, 0x676f02d9);  GG(b, c, d, a, x[12], S24, 0x8d2a4c8a);

    HH(a, b, c, d, x[5], S31, 0xfffa3942);  HH(d, a, b, c, x[8], S32, 0x8771f681);
    HH(c, d, a, b, x[11], S33, 0x6d9d6122); HH(b, c, d, a, x[14], S34, 0xfde5380c);
    HH(a, b, c, d, x[1], S31, 0xa4beea44);  HH(d, a, b, c, x[4], S32, 0x4bdecfa9);
    HH(c, d, a, b, x[7], S33, 0xf6bb4b60);  HH(b, c, d, a, x[10], S34, 0xbebfbc70);
    HH(a, b, c, d, x[13], S31, 0x289b7ec6); HH(d, a, b, c, x[0], S32, 0xeaa127fa);
    HH(c, d, a, b, x[3], S33, 0xd4ef3085);  HH(b, c, d, a, x[6], S34, 0x04881d05);
    HH(a, b, c, d, x[9], S31, 0xd9d4d039);  HH(d, a, b, c, x[12], S32, 0xe6db99e5);
    HH(c, d, a, b, x[15], S33, 0x1fa27cf8); HH(b, c, d, a, x[2], S34, 0xc4ac5665);

    II(a, b, c, d, x[0], S41, 0xf4292244);  II(d, a, b, c, x[7], S42, 0x432aff97);
    II(c, d, a, b, x[14], S43, 0xab9423a7); II(b, c, d, a, x[5], S44, 0xfc93a039);
    II(a, b, c, d, x[12], S41, 0x655b59c3); II(d, a, b, c, x[3], S42, 0x8f0ccc92);
    II(c, d, a, b, x[10], S43, 0xffeff47d); II(b, c, d, a, x[1], S44, 0x85845dd1);
    II(a, b, c, d, x[8], S41, 0x6fa87e4f);  II(d, a, b, c, x[15], S42, 0xfe2ce6e0);
    II(c, d, a, b, x[6], S43, 0xa3014314);  II(b, c, d, a, x[13], S44, 0x4e0811a1);
    II(a, b, c, d, x[4], S41, 0xf7537e82);  II(d, a, b, c, x[11], S42, 0xbd3af235);
    II(c, d, a, b, x[2], S43, 0x2ad7d2bb);  II(b, c, d, a, x[9], S44, 0xeb86d391);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    std::memset(x, 0, sizeof x);
}

// Shifts give little-endian bytes on any host: 0x67452301 becomes 01 23 45 67. The length is in
// bytes and must be a multiple of 4.
void Md5::Encode(unsigned char* output, const uint32_t* input, uint32_t length) {
    for (uint32_t i = 0, j = 0; j < length; i++, j += 4) {
        output[j] = static_cast<unsigned char>(input[i] & 0xff);
        output[j + 1] = static_cast<unsigned char>((input[i] >> 8) & 0xff);
        output[j + 2] = static_cast<unsigned char>((input[i] >> 16) & 0xff);
        output[j + 3] = static_cast<unsigned char>((input[i] >> 24) & 0xff);
    }
}

void Md5::Decode(uint32_t* output, const unsigned char* input, uint32_t length) {
    for (uint32_t i = 0, j = 0; j < length; i++, j += 4) {
        output[i] = static_cast<uint32_t>(input[j]) | (static_cast<uint32_t>(input[j + 1]) << 8) |
                    (static_cast<uint32_t>(input[j + 2]) << 16) | (static_cast<uint32_t>(input[j + 3]) << 24);
    }
}

std::string md5Hex(const std::string& bytes) { return Md5(bytes).HexDigest(); }
