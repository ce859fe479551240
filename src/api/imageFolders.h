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

// Opens (read-only) a real path that resolveStoredImage gave, following no
// link on the way from the storage folder: -1 when something on that way is
// a link now, or the path is not inside a storage folder.
int openStoredImage(const std::string& real);
