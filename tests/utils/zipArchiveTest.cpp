/*
 * Writes archives into a temporary folder, extracts them again and compares the files on disk with
 * what went in. Ordinary archives come from ZipArchive::Create, while entries it doesn't produce
 * are built with libzip through writeRawArchive. The cases cover extraction from a file and from
 * memory, failures reported as false, names and links that lead out of the target, and the limit
 * on extracted bytes. Each test works in its own TempDir, so no files pass from one to another.
 */
#include "utils/zipArchive.h"

#include <gtest/gtest.h>

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "../support/tempDir.h"
#include "../support/testFiles.h"

namespace fs = std::filesystem;

namespace {

// An archive written with libzip directly, for entries our writer never makes
// (links, names that climb out).
struct RawEntry {
    std::string name;
    std::string data;
    // When set, data holds the path the link points to instead of file contents.
    bool link = false;
};

// The ASSERT macros return from this helper only, so after a failure here the calling test still
// runs on.
void writeRawArchive(const std::string& path, const std::vector<RawEntry>& entries) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(archive, nullptr);
    for (const auto& e : entries) {
        // The final 0 leaves ownership of the bytes with the caller. libzip reads them only in
        // zip_close, so entries must stay alive until then.
        zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
        zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0) << e.name;
        // Unix keeps the file mode in the upper 16 bits of the external attributes, hence the
        // shift. Without S_IFLNK there the entry would be an ordinary file containing a path.
        if (e.link)
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
    ASSERT_EQ(zip_close(archive), 0);
}

TEST(ZipArchiveTest, RoundTripThroughFileAndBuffer) {
    tvtest::TempDir dir("qv-zip");
    const std::string archive = dir.file("a.zip");
    std::string binary(70000, '\0');
    // The cast keeps the low byte, so the pattern repeats after 256 bytes and includes every byte
    // value: index 37 gives 259, stored as 3.
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(ZipArchive::Create(archive, {{"dir", 4, ""},
                                             {"dir/a.txt", 8, "first"},
                                             {"bin/data.bin", 8, binary},
                                             {"dir/a.txt", 8, "second"},  // replaces the earlier one
                                             {"ignored", 0, "kind 0"},
                                             {"empty.txt", 8, ""}}));
    // libzip reads back what we wrote.
    int code = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    ASSERT_NE(z, nullptr);
    // Six entries went in: the second dir/a.txt takes the place of the first and the kind 0 entry
    // is dropped, which leaves four.
    EXPECT_EQ(zip_get_num_entries(z, 0), 4);
    // The folder was passed as "dir" but is stored with a trailing slash, the ZIP convention for a
    // directory.
    EXPECT_GE(zip_name_locate(z, "dir/", 0), 0);
    EXPECT_LT(zip_name_locate(z, "ignored", 0), 0);
    zip_close(z);

    // Neither out nor out/deeper exists yet, and bin has no folder entry of its own, so extraction
    // has to create both kinds of parent.
    ASSERT_TRUE(ZipArchive::ExtractFile(archive, dir.file("out/deeper")));
    EXPECT_TRUE(fs::is_directory(dir.file("out/deeper/dir")));
    EXPECT_EQ(tvtest::readFile(dir.file("out/deeper/dir/a.txt")), "second");
    EXPECT_EQ(tvtest::readFile(dir.file("out/deeper/bin/data.bin")), binary);
    EXPECT_TRUE(fs::is_regular_file(dir.file("out/deeper/empty.txt")));

    const std::string bytes = tvtest::readFile(archive);
    ASSERT_TRUE(ZipArchive::ExtractBuffer(bytes.data(), bytes.size(), dir.file("mem")));
    EXPECT_EQ(tvtest::readFile(dir.file("mem/bin/data.bin")), binary);

    // An empty target folder means the current folder.
    const auto cwd = fs::current_path();
    fs::create_directories(dir.file("cwd"));
    fs::current_path(dir.file("cwd"));
    // EXPECT rather than ASSERT, so a failed extraction still reaches the line that restores the
    // process-wide current folder.
    EXPECT_TRUE(ZipArchive::ExtractFile(archive, ""));
    fs::current_path(cwd);
    EXPECT_EQ(tvtest::readFile(dir.file("cwd/dir/a.txt")), "second");
}

TEST(ZipArchiveTest, EmptyArchiveAndFailures) {
    tvtest::TempDir dir("qv-zip");
    ASSERT_TRUE(ZipArchive::Create(dir.file("empty.zip"), {}));
    // 22 bytes is the end of central directory record alone, without a comment.
    EXPECT_EQ(fs::file_size(dir.file("empty.zip")), 22u);
    EXPECT_TRUE(ZipArchive::ExtractFile(dir.file("empty.zip"), dir.file("out")));
    // is_empty throws on a missing path, so this also shows that the target is created for an
    // archive without entries.
    EXPECT_TRUE(fs::is_empty(dir.file("out")));

    EXPECT_FALSE(ZipArchive::ExtractFile(dir.file("missing.zip"), dir.file("out")));
    // Begins with a local file header signature but has no central directory, so matching the
    // first bytes isn't enough to be accepted.
    const std::string junk = "PK\x03\x04 not really a zip";
    EXPECT_FALSE(ZipArchive::ExtractBuffer(junk.data(), junk.size(), dir.file("out")));
    // A folder that cannot be made, an archive that cannot be written.
    std::ofstream(dir.file("file")) << "x";
    EXPECT_FALSE(ZipArchive::ExtractFile(dir.file("empty.zip"), dir.file("file/sub")));
    EXPECT_FALSE(ZipArchive::Create(dir.file("no/such/folder/a.zip"), {{"a", 8, "x"}}));
}

TEST(ZipArchiveTest, HostileArchiveWritesNothingOutside) {
    tvtest::TempDir dir("qv-zip");
    fs::create_directories(dir.file("target"));
    fs::create_directories(dir.file("outside"));
    // The link is in place before extraction, so "escape/through-link.txt" has a harmless name yet
    // would land in outside.
    fs::create_directory_symlink(dir.file("outside"), dir.file("target/escape"));
    writeRawArchive(dir.file("evil.zip"), {{"../climb.txt", "x"},
                                          {"a/../../climb2.txt", "x"},
                                          {dir.file("absolute.txt"), "x"},
                                          {"link", dir.file("outside"), true},
                                          {"escape/through-link.txt", "x"},
                                          {"good/kept.txt", "fine"}});
    // Refused entries are skipped without failing the call, and the good entry after them is still
    // written.
    EXPECT_TRUE(ZipArchive::ExtractFile(dir.file("evil.zip"), dir.file("target")));
    EXPECT_EQ(tvtest::readFile(dir.file("target/good/kept.txt")), "fine");
    EXPECT_FALSE(fs::exists(dir.file("climb.txt")));
    EXPECT_FALSE(fs::exists(dir.file("climb2.txt")));
    EXPECT_FALSE(fs::exists(dir.file("absolute.txt")));
    // symlink_status looks at the link itself, so a link would be noticed even if its target were
    // missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("target/link"))));
    EXPECT_TRUE(fs::is_empty(dir.file("outside")));

    // A planted link at a file's own path is not written through either.
    fs::create_symlink(dir.file("outside/victim"), dir.file("target/good/kept.txt.link"));
    writeRawArchive(dir.file("evil2.zip"), {{"good/kept.txt.link", "overwrite"}});
    // Unlike the skipped entries above, a link at the file's final path makes the whole call fail.
    // The victim file doesn't exist, so writing through the link would create it and outside would
    // no longer be empty.
    EXPECT_FALSE(ZipArchive::ExtractFile(dir.file("evil2.zip"), dir.file("target")));
    EXPECT_TRUE(fs::is_empty(dir.file("outside")));
}

TEST(ZipArchiveTest, ExtractedSizeIsBounded) {
    tvtest::TempDir dir("qv-zip");
    // 4 MiB of zeros compress to a few kilobytes.
    ASSERT_TRUE(ZipArchive::Create(dir.file("bomb.zip"), {{"a.bin", 8, std::string(2u << 20, '\0')},
                                                          {"b.bin", 8, std::string(2u << 20, '\0')}}));
    EXPECT_LT(fs::file_size(dir.file("bomb.zip")), 100000u);
    // The limit covers the sum of all entries: a.bin takes 2 MiB of the 3, and b.bin would bring
    // the total to 4.
    EXPECT_FALSE(ZipArchive::ExtractFile(dir.file("bomb.zip"), dir.file("out"), 3u << 20));
    EXPECT_FALSE(fs::exists(dir.file("out/b.bin")));  // the entry that crossed the bound is removed
    // The total equals the limit exactly, so the bound is inclusive.
    EXPECT_TRUE(ZipArchive::ExtractFile(dir.file("bomb.zip"), dir.file("out2"), 4u << 20));
    EXPECT_EQ(fs::file_size(dir.file("out2/b.bin")), 2u << 20);
}

}  // namespace
