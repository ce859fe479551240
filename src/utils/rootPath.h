#pragma once

#include <string>
#include <string_view>

// The camera's fixed paths stay the defaults. When QUILLVISTA_ROOT is set, it
// is put in front of every such path so that a run on a development host or a
// test never touches the host's real folders.
namespace RootPath {

// The value of QUILLVISTA_ROOT without a trailing '/', or "" when unset.
std::string Root();

// Root() + fixedPath, e.g. Fixed("/tmp/quillvista_tn.pid").
std::string Fixed(std::string_view fixedPath);

// The package folder and its sub-folders, each ending with '/'.
inline constexpr std::string_view kPackageDir = "/usr/local/packages/quillvista/";
std::string PackageDir();    // <root>/usr/local/packages/quillvista/
std::string LocalDataDir();  // <package>/localdata/
std::string ToolsDir();      // <package>/tools/

}  // namespace RootPath
