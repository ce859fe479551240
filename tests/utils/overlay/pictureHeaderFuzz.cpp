// Fuzz target: the picture header reader under every format it can be told.
#include "pictureHeaderCases.h"
#include "support/fuzzSeeds.h"

std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
    std::vector<Seed> out;
    for (const auto& c : picture_header_cases::cases()) out.push_back({c.name, c.bytes});
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using F = PictureHeader::Format;
    for (F format : {F::Unknown, F::Png, F::Jpeg, F::Bmp, F::Tga, F::Gif}) {
        PictureHeader::Info info = PictureHeader::Read(data, size, format);
        // Frame areas never exceed what the declared frame sides allow.
        if (info.frameArea > static_cast<uint64_t>(info.frames) * 65535u * 65535u) __builtin_trap();
    }
    return 0;
}
