#pragma once

#include <cstdint>
#include <ostream>
#include <string>

// MD5 message digest (RFC 1321). Used as a content key (font cache, HTTP
// Digest), never for security.
class Md5 {
public:
    Md5();
    // Digest of the whole string, finalized at once.
    explicit Md5(const std::string& bytes);

    void Init();
    void Update(const unsigned char* input, uint32_t length);
    void Update(const char* input, uint32_t length);
    // Pads and produces the digest; does nothing once finalized.
    Md5& Finalize();
    // 32 lower-case hex digits; empty while not finalized.
    std::string HexDigest() const;

    friend std::ostream& operator<<(std::ostream& out, const Md5& md5);

private:
    static constexpr uint32_t kBlockSize = 64;

    void Transform(const unsigned char block[kBlockSize]);
    static void Encode(unsigned char* output, const uint32_t* input, uint32_t length);
    static void Decode(uint32_t* output, const unsigned char* input, uint32_t length);

    bool finalized = false;
    unsigned char buffer[kBlockSize] = {};  // partial block not yet transformed
    uint32_t count[2] = {0, 0};             // bit count, low word then high word
    uint32_t state[4] = {};                 // A, B, C, D
    unsigned char digest[16] = {};
};

// Lower-case hex MD5 of the bytes.
std::string md5Hex(const std::string& bytes);
