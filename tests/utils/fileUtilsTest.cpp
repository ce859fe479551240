/*
 * Checks the FileUtils functions against real files, processes and /proc figures, with fixed text
 * where a parser can be fed directly. Tests that need files use a fixture that makes a fresh
 * folder under /tmp, fills it through one write helper and removes it afterwards, so they share no
 * files. Plain tests cover memory and load parsing, system figures and running programs. Many
 * checks are tables in which a failure must give an agreed value (empty text, -1 or false) and
 * leave the caller's data and the folder as they were.
 */
#include "utils/fileUtils.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Gives each test its own folder in `dir`; everything the tests create on purpose belongs below
// it, as that is all TearDown removes.
class FileUtilsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array. A failed
    // assertion here skips the test body, which would otherwise build its paths from an empty
    // `dir`.
    char tmpl[] = "/tmp/qv-fileutils-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // remove_all deletes a symbolic link itself and does not follow it, which matters for the test
  // that links to /etc.
  void TearDown() override { fs::remove_all(dir); }
  // The stream is a temporary: it is flushed and closed at the end of the statement, so the next
  // line can already read the file. Parent folders of `rel` must exist.
  void Put(const std::string& rel, const std::string& bytes) {
    std::ofstream(dir + "/" + rel, std::ios::binary) << bytes;
  }
  std::string dir;
};

TEST_F(FileUtilsTest, ReadFileTable) {
  struct Case {
    // ReadFile drops exactly one final newline: "a\n\n" gives "a\n", and of "\r\n" the "\r" stays.
    std::string bytes, read;
  } cases[] = {{"a\nb", "a\nb"}, {"a\nb\n", "a\nb"}, {"a\n\n", "a\n"}, {"", ""},
               {"a\r\nb\r\n", "a\r\nb\r"}};
  for (const auto& c : cases) {
    Put("f", c.bytes);
    EXPECT_EQ(FileUtils::ReadFile(dir + "/f"), c.read);
  }
  EXPECT_EQ(FileUtils::ReadFile(dir + "/missing"), "");
  // Opened but not readable (as a /proc file of a process that has just
  // ended): nothing, and no exception out of the caller's callback.
  EXPECT_EQ(FileUtils::ReadFile(dir), "");

  std::string data = "untouched";
  FileUtils::ReadBinaryFile(dir + "/missing", data);
  EXPECT_EQ(data, "untouched");
  // The explicit length 3 is needed because the literal starts with a zero byte. Unlike ReadFile,
  // the binary read keeps the final newline.
  Put("bin", std::string("\x00\x01\n", 3));
  FileUtils::ReadBinaryFile(dir + "/bin", data);
  EXPECT_EQ(data, std::string("\x00\x01\n", 3));
}

TEST_F(FileUtilsTest, WriteReplacesAppendsAndKeepsModes) {
  const std::string f = dir + "/w.txt";
  ASSERT_TRUE(FileUtils::WriteFile(f, "one\n", false));
  ASSERT_TRUE(FileUtils::WriteFile(f, "two\n", true));
  EXPECT_EQ(FileUtils::ReadFile(f), "one\ntwo");
  ASSERT_TRUE(FileUtils::WriteFile(f, "three", false));
  EXPECT_EQ(FileUtils::ReadFile(f), "three");

  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "new files are not world-writable";
  // A mode different from that of a new file shows whether the replacement carries the old mode
  // over.
  chmod(f.c_str(), 0600);
  ASSERT_TRUE(FileUtils::WriteFile(f, "four", false));
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a replaced file keeps its mode";

  EXPECT_FALSE(FileUtils::WriteFile(dir + "/no/such/dir/x", "x", false));
  // No temporary file is left behind.
  int count = 0;
  for (auto& e : fs::directory_iterator(dir)) count += e.is_regular_file();
  EXPECT_EQ(count, 1);
}

TEST_F(FileUtilsTest, FailedWriteKeepsTheOldContent) {
  const std::string f = dir + "/keep.txt";
  ASSERT_TRUE(FileUtils::WriteFile(f, "old content\n", false));
  // A file-size limit makes the next writes fail part way, as a full disk would.
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  // Going over the limit raises SIGXFSZ, which by default ends the process; ignored, it lets the
  // write return an error instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. The old content
  // takes 12 bytes, so an append has room for 52 of its 200 before it fails, and those must be
  // gone again afterwards.
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool appended = FileUtils::WriteFile(f, std::string(200, 'a'), true);
  const bool replaced = FileUtils::WriteFile(f, std::string(200, 'r'), false);
  // The limit holds for the whole test process, so it is lifted before any expectation can print
  // or write a report.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(appended);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(FileUtils::ReadFile(f), "old content") << "neither failure loses what was there";
  int count = 0;
  for (auto& e : fs::directory_iterator(dir)) count += e.is_regular_file();
  EXPECT_EQ(count, 1) << "no temporary file left behind";
}

TEST_F(FileUtilsTest, SharedFolderFilesNeitherFollowLinksNorGrowUnbounded) {
  const std::string f = dir + "/cache";
  Put("target", "0123456789");
  fs::create_symlink(dir + "/target", f);
  mkfifo((dir + "/fifo").c_str(), 0600);
  struct Case {
    const char* name;
    std::string path;
    size_t max;
    // The bound is inclusive: the 10-byte target passes with 10 and fails with 9. The link gets
    // 100, so its size cannot be why it is refused.
    bool ok;
  } cases[] = {
      {"regular file", dir + "/target", 10, true},
      {"larger than the bound", dir + "/target", 9, false},
      {"link", f, 100, false},
      {"directory", dir, 100, false},
      {"fifo", dir + "/fifo", 100, false},  // opened without blocking, then refused
      {"missing", dir + "/none", 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = "untouched";
    EXPECT_EQ(FileUtils::ReadOwnRegularFile(c.path, c.max, data), c.ok);
    EXPECT_EQ(data, c.ok ? "0123456789" : "untouched");
  }
  // The link is replaced by a file of its own; what it pointed to stays.
  ASSERT_TRUE(FileUtils::ReplaceFileNoFollow(f, "new"));
  EXPECT_FALSE(fs::is_symlink(f));
  EXPECT_EQ(FileUtils::ReadFile(f), "new");
  EXPECT_EQ(FileUtils::ReadFile(dir + "/target"), "0123456789");
  EXPECT_FALSE(FileUtils::ReplaceFileNoFollow(dir + "/missing/x", "y"));
}

TEST_F(FileUtilsTest, DirectoriesAndPaths) {
  EXPECT_TRUE(FileUtils::IsDirectory("/tmp"));
  EXPECT_TRUE(FileUtils::IsDirectory("/tmp/"));
  Put("file", "x");
  EXPECT_FALSE(FileUtils::IsDirectory(dir + "/file"));
  EXPECT_FALSE(FileUtils::IsDirectory(dir + "/missing"));
  EXPECT_FALSE(FileUtils::IsDirectory(""));

  // A fixed umask makes the mode below predictable: 0777 without 022 is 0755.
  const mode_t old = umask(022);
  EXPECT_TRUE(FileUtils::MakeDirs(dir + "/x/y/z", 0777, true));
  EXPECT_TRUE(FileUtils::IsDirectory(dir + "/x/y/z"));
  EXPECT_TRUE(FileUtils::MakeDirs(dir + "/x/y/z/", 0777, true)) << "second call";
  // Has to run before /p is created below, or the parent would exist.
  EXPECT_FALSE(FileUtils::MakeDirs(dir + "/p/q", 0777, false)) << "parent missing";
  EXPECT_TRUE(FileUtils::MakeDirs(dir + "/p/", 0777, false));
  EXPECT_TRUE(FileUtils::MakeDirs("", 0777, true));
  struct stat st {};
  ASSERT_EQ(stat((dir + "/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the umask still applies";
  EXPECT_EQ(umask(old), 022u) << "MakeDirs leaves the umask alone";

  EXPECT_EQ(FileUtils::GetFileSize(dir + "/file"), 1);
  EXPECT_EQ(FileUtils::GetFileSize(dir), -1);
  EXPECT_EQ(FileUtils::GetFileSize(dir + "/missing"), -1);

  struct Case {
    // The directory keeps its final slash and the name is split at the last dot, so ".hidden" is
    // all extension. Without a dot the extension argument is not written.
    std::string path, directory, name, extension;
  } cases[] = {{"/a/b/c.tar.gz", "/a/b/", "c.tar", ".gz"},
               {"c", "", "c", "<untouched>"},
               {".hidden", "", "", ".hidden"},
               {"/a/b/", "/a/b/", "", "<untouched>"},
               {"", "", "", "<untouched>"}};
  for (const auto& c : cases) {
    std::string d, n, e = "<untouched>";
    FileUtils::SplitPath(c.path, d, n, e);
    EXPECT_EQ(d, c.directory) << c.path;
    EXPECT_EQ(n, c.name) << c.path;
    EXPECT_EQ(e, c.extension) << c.path;
  }
}

TEST_F(FileUtilsTest, ListFilesWalksTheTree) {
  Put("a.png", "x");
  fs::create_directories(dir + "/sub/deeper");
  Put("sub/b.png", "x");
  Put("sub/deeper/c.png", "x");
  // A folder whose name repeats the listed folder's name is listed correctly.
  const std::string base = fs::path(dir).filename();
  fs::create_directories(dir + "/sub/" + base);
  Put("sub/" + base + "/d.png", "x");
  symlink("/etc", (dir + "/link").c_str());

  const auto entries = FileUtils::ListFiles(dir + "/");
  // Paths are relative to the listed folder. The result may be end(), hence the ASSERT_NE before
  // each use of `->`.
  auto find = [&](const std::string& path) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const FileUtils::FileEntry& e) { return e.path == path; });
  };
  ASSERT_NE(find("a.png"), entries.end());
  EXPECT_EQ(find("a.png")->type, 8);
  ASSERT_NE(find("sub"), entries.end());
  EXPECT_EQ(find("sub")->type, 4);
  ASSERT_NE(find("link"), entries.end());
  EXPECT_EQ(find("link")->type, 10);
  EXPECT_NE(find("sub/" + base + "/d.png"), entries.end());
  // Each folder's entries come right after it.
  const auto sub = find("sub");
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->path.rfind("sub/", 0) == 0) {
      EXPECT_GT(it - sub, 0) << it->path;
    }
  }
  // The eight are a.png, link, sub, and below sub: b.png, deeper, deeper/c.png, the repeated name
  // and its d.png. Nothing from /etc is counted, so the link is listed but not entered.
  EXPECT_EQ(entries.size(), 8u);
  EXPECT_TRUE(FileUtils::ListFiles(dir + "/missing").empty());

  const auto dirs = FileUtils::ListDirectories(dir);
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), "sub"), dirs.end());
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), ".."), dirs.end());
}

TEST(FileUtils, AvailableMemoryTable) {
  // Only MemTotal varies. Free, buffers, cached and reclaimable less shared memory make 300000 kB,
  // about 293 MB; the expected results lie about 31, 13 and 21 MB below that, depending on the
  // total. MemAvailable would give 976 MB, so using it would show at once.
  auto meminfo = [](int total) {
    return "MemTotal:       " + std::to_string(total) +
           " kB\nMemFree:          100000 kB\nMemAvailable:   999999 kB\nBuffers:           10000 kB\n"
           "Cached:           200000 kB\nSReclaimable:       5000 kB\nShmem:             15000 kB\n";
  };
  struct Case {
    std::string text;
    int32_t mb;
  } cases[] = {{meminfo(1000000), 262},
               {meminfo(150000), 280},
               {meminfo(300000), 272},
               {"MemTotal: 1000000 kB\nMemFree: 1000 kB\n", 0},
               {"MemTotal: 1000000 kB\nMemFree: lots kB\n", 0},
               {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(FileUtils::AvailableMemoryMbFromMeminfo(c.text), c.mb);
  EXPECT_GT(FileUtils::GetAvailableMemoryMb(), 0);
}

TEST(FileUtils, SystemFigures) {
  const auto loads = FileUtils::ParseLoadAverages(
      " 10:01:02 up 3 days,  2 users,  load average: 0.52, 0.58, 0.59");
  ASSERT_EQ(loads.size(), 3u);
  // The order is reversed: uptime prints the 1-minute load first, the result starts with the
  // 15-minute one.
  EXPECT_FLOAT_EQ(loads[0], 0.59f);
  EXPECT_FLOAT_EQ(loads[1], 0.58f);
  EXPECT_FLOAT_EQ(loads[2], 0.52f);
  EXPECT_EQ(FileUtils::ParseLoadAverages("x 1,5").size(), 1u);

  EXPECT_GT(FileUtils::GetFreeSpaceMb("/tmp"), 0);
  EXPECT_EQ(FileUtils::GetFreeSpaceMb("/no/such/path"), -1);
  EXPECT_GT(FileUtils::GetTotalSpace("/tmp"), 0);
  const auto status = FileUtils::GetSystemStatus();
  EXPECT_NE(status.uptime.find("up"), std::string::npos);
  EXPECT_GT(status.ramAvailable, 0);
}

TEST_F(FileUtilsTest, GzipHelpers) {
  const std::string gz = dir + "/data.gz";
  const std::string plain(100000, 'q');
  gzFile out = gzopen(gz.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  gzwrite(out, plain.data(), static_cast<unsigned>(plain.size()));
  gzclose(out);
  EXPECT_EQ(FileUtils::GetGzipUncompressedSize(gz), 100000);
  // Two bytes cannot hold the four-byte length that ends a gzip file.
  Put("short", "ab");
  EXPECT_EQ(FileUtils::GetGzipUncompressedSize(dir + "/short"), -1);
  EXPECT_EQ(FileUtils::GetGzipUncompressedSize(dir + "/missing"), -1);
  EXPECT_TRUE(FileUtils::HasSpaceForGzip(dir, gz, 0));
  EXPECT_THROW(FileUtils::HasSpaceForGzip(dir, dir + "/missing", 0), std::runtime_error);

  // Paths with shell characters are taken as they are.
  const std::string target = dir + "/out dir/$(touch pwned); x.txt";
  ASSERT_TRUE(FileUtils::GunzipFile(gz, target));
  EXPECT_EQ(FileUtils::ReadFile(target), plain);
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(FileUtils::GunzipFile(dir + "/short", dir + "/bad.txt"));
  EXPECT_FALSE(fs::exists(dir + "/bad.txt")) << "no partial output";
  // A cut-off gzip file fails as well.
  std::string whole;
  FileUtils::ReadBinaryFile(gz, whole);
  // The first half still has a valid gzip header, so the failure comes only after unpacking has
  // begun.
  Put("cut.gz", whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(FileUtils::GunzipFile(dir + "/cut.gz", dir + "/cut.txt"));
  EXPECT_FALSE(fs::exists(dir + "/cut.txt"));
}

TEST(FileUtils, RunningPrograms) {
  // Starts at a value no exit code has, which shows that it was written.
  int status = -5;
  EXPECT_EQ(FileUtils::ExecCommand("echo hi; exit 3", &status), "hi\n");
  EXPECT_EQ(status, 3);

  std::string out;
  EXPECT_EQ(FileUtils::RunProgram({"printf", "%s|", "a b", "$(x)", "'q'"}, &out), 0);
  EXPECT_EQ(out, "a b|$(x)|'q'|") << "arguments reach the program unchanged";
  EXPECT_EQ(FileUtils::RunProgram({"false"}), 1);
  EXPECT_EQ(FileUtils::RunProgram({"/no/such/program"}), -1);
  EXPECT_EQ(FileUtils::RunProgram({}), -1);

  // A child that leaves a background process behind: without a wanted
  // output the call ends with the child, not with what it left running.
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits standard output, so waiting for that to close would take 60 s;
  // the 30 s limit below tells the two apart.
  EXPECT_EQ(FileUtils::RunProgram({"sh", "-c", "sleep 60 2>/dev/null & echo started"}), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // Bounded runs: a program past its time is killed with its output kept;
  // one that prints without end is cut at the output bound.
  out.clear();
  const auto bounded = std::chrono::steady_clock::now();
  // `exec` turns the shell itself into sleep, so killing the child leaves no process holding the
  // output open.
  EXPECT_EQ(FileUtils::RunProgram({"sh", "-c", "echo early; exec sleep 30"}, &out, 1), -1);
  EXPECT_EQ(out, "early\n");
  EXPECT_LT(std::chrono::steady_clock::now() - bounded, std::chrono::seconds(10));
  out.clear();
  EXPECT_EQ(FileUtils::RunProgram({"yes"}, &out, 10, 5000), -1);
  EXPECT_EQ(out.size(), 5000u);
  out.clear();
  EXPECT_EQ(FileUtils::RunProgram({"printf", "quick"}, &out, 5, 5000), 0);
  EXPECT_EQ(out, "quick");
}

}  // namespace
