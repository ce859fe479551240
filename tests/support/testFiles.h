#pragma once

// Reading fixtures and files a program under test wrote.

#include <fstream>
#include <sstream>
#include <string>

namespace tvtest {

// The whole file, bytes as stored; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tvtest
