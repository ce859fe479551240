#include "utils/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PidFile, WriteReplaceRemove) {
  char dir[] = "/tmp/tvpidXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/server.pid";
  EXPECT_FALSE(pathExists(path));
  std::ofstream(path) << "999999999\nold content\n";
  EXPECT_TRUE(pathExists(path));
  ASSERT_TRUE(writePidFile(path));
  EXPECT_EQ(readAll(path), std::to_string(getpid()));  // digits only, no line end
  EXPECT_TRUE(removePidFile(path));
  EXPECT_FALSE(pathExists(path));
  EXPECT_FALSE(removePidFile(path));
  EXPECT_FALSE(writePidFile(std::string(dir) + "/missing/server.pid"));
  rmdir(dir);
}

}  // namespace
