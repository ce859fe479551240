/*
 * Derives every path from Root(), which reads the environment anew on each call, so nothing is
 * cached.
 */
#include "utils/rootPath.h"

#include <cstdlib>

namespace RootPath {

std::string Root() {
  const char* env = std::getenv("QUILLVISTA_ROOT");
  // An unset variable, "" and "/" all end up empty; "/tmp/t//" becomes "/tmp/t", as kPackageDir
  // brings its own leading '/'.
  std::string root = env ? env : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string Fixed(std::string_view fixedPath) { return Root() + std::string(fixedPath); }

std::string PackageDir() { return Fixed(kPackageDir); }
std::string LocalDataDir() { return PackageDir() + "localdata/"; }
std::string ToolsDir() { return PackageDir() + "tools/"; }

}  // namespace RootPath
