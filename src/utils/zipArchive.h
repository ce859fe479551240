#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ZIP archives over libzip: written from entries held in memory, extracted
// from a file or from memory into a folder. Failures are logged and come
// back as false; nothing throws.
class ZipArchive {
public:
    struct Entry {
        std::string name;  // path inside the archive
        uint8_t kind = 8;  // 8 regular file, 4 directory (directory-listing codes); others skipped
        std::string data;  // contents of a regular file
    };

    // Bytes written by one extraction at most, all entries together: an
    // archive of a few kilobytes can unpack to gigabytes.
    static constexpr uint64_t kMaxExtractedBytes = 512ull << 20;

    // A new archive at `path` (an existing file is replaced). False, with no
    // archive left behind, when an entry cannot be added or the file written.
    static bool Create(const std::string& path, const std::vector<Entry>& entries);
    // Every entry below `directory` (made when missing; "" is the current
    // folder). Entries that would land outside it (absolute names, "..",
    // symbolic links in the archive or on the way) are skipped.
    static bool ExtractFile(const std::string& archivePath, const std::string& directory,
                            uint64_t maxBytes = kMaxExtractedBytes);
    static bool ExtractBuffer(const void* data, size_t length, const std::string& directory,
                              uint64_t maxBytes = kMaxExtractedBytes);
};
