#pragma once

#include <string>
#include <vector>

#include "utils/rootPath.h"

// The folders that hold the user's stored images (internal memory, SD card),
// each ending with '/'.
std::vector<std::string> imageStorageFolders();

// The real path of `path` (links and ".." resolved) when it names something
// inside one of the image storage folders; "" otherwise.
std::string resolveStoredImage(const std::string& path);
