#pragma once

// Archives of the ZIP functions' case table, as entry lists: written with
// ZipArchive::Create they seed the extraction fuzz target.

#include <string>
#include <vector>

#include "utils/zipArchive.h"

struct ZipArchiveCase {
    const char* name;
    std::vector<ZipArchive::Entry> entries;
};

inline const std::vector<ZipArchiveCase>& zipArchiveCases() {
    static const std::vector<ZipArchiveCase> cases = {
        {"empty", {}},
        {"one_file", {{"a.txt", 8, "hello"}}},
        {"folders", {{"dir", 4, ""}, {"dir/a.txt", 8, "inside"}, {"dir/sub/b.bin", 8, std::string(300, '\x01')}}},
        {"same_name_twice", {{"x", 8, "first"}, {"x", 8, "second"}}},
        {"climbing_names", {{"../up.txt", 8, "no"}, {"a/../../up2.txt", 8, "no"}, {"/abs.txt", 8, "no"}}},
        {"compressible", {{"zeros.bin", 8, std::string(60000, '\0')}}},
        {"dot_names", {{"./a", 8, "a"}, {".hidden", 8, "h"}, {"b/./c", 8, "c"}}},
    };
    return cases;
}
