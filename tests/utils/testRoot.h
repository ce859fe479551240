#pragma once

// A private QUILLVISTA_ROOT for one test: a temporary folder with the package
// folder, the seeded parameter store of the simulated camera and the install
// script stand-in, removed again at the end. Sets QUILLVISTA_ROOT and puts the
// build's bin folder (parhandclient) first on PATH.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TestRoot {
 public:
  TestRoot() {
    char tmpl[] = "/tmp/qv-root-XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
    namespace fs = std::filesystem;
    const fs::path source = QV_SOURCE_DIR;
    fs::create_directories(StoreDir());
    for (const auto& seed : fs::directory_iterator(source / "platform/axparameter/seed"))
      fs::copy_file(seed.path(), fs::path(StoreDir()) / seed.path().filename());
    fs::create_directories(PackageDir() + "localdata");
    fs::create_directories(PackageDir() + "tools");
    fs::copy_file(source / "platform/package/install.sh", PackageDir() + "install.sh");
    setenv("QUILLVISTA_ROOT", path.c_str(), 1);
    const char* oldPath = std::getenv("PATH");
    savedPath = oldPath ? oldPath : "";
    setenv("PATH", (std::string(QV_BINARY_DIR) + "/bin:" + savedPath).c_str(), 1);
  }
  ~TestRoot() {
    unsetenv("QUILLVISTA_ROOT");
    setenv("PATH", savedPath.c_str(), 1);
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  std::string StoreDir() const { return path + "/var/lib/axparameter"; }
  std::string PackageDir() const { return path + "/usr/local/packages/quillvista/"; }
  std::string GroupFile(const std::string& group) const {
    return StoreDir() + "/" + group + ".conf";
  }
  // Replaces one "key=value" line of a group file in place, as a person with an
  // editor would (not atomically).
  void EditParam(const std::string& group, const std::string& key, const std::string& value) {
    std::ifstream in(GroupFile(group));
    std::string line, text;
    while (std::getline(in, line)) {
      if (line.rfind(key + "=", 0) == 0) line = key + "=" + value;
      text += line + "\n";
    }
    in.close();
    std::ofstream(GroupFile(group), std::ios::trunc) << text;
  }

  std::string path;

 private:
  std::string savedPath;
};
