#pragma once

// A private temporary folder for one test, removed with everything in it at
// the end. Several worktrees run tests at once: never a fixed /tmp name.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tvtest {

class TempDir {
 public:
  explicit TempDir(const char* stem = "tv-test") {
    std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return path + "/" + name; }

  std::string path;
};

}  // namespace tvtest
