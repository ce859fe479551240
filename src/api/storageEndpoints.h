#pragma once

#include <string>

// The user's image and font storages behind "/upload_image.cgi" and
// "/upload_font.cgi". Folders end with '/'.
enum class StorageKind : int { FlashImages = 0, SdImages = 1, FlashFonts = 2, SdFonts = 3 };

std::string storageFolderPath(StorageKind kind);
// Remote image entries (lines of urlList.txt) at most, and the bytes of one
// (its name and address): the list is answered whole, under its lock.
constexpr size_t kMaxRemoteEntries = 256;
constexpr size_t kMaxRemoteEntryBytes = 4096;
// The folder of a storage kind code (0 to 3), made when missing and probed
// for writing. Throws std::runtime_error "Http API: Unknown directory type",
// "Http API: Storage is not available" or "Http API: Storage is not writable".
std::string getStorageFolder(int kind);
// Case-sensitive: ".jpg", ".jpeg", ".png" or ".gif" anywhere in the name.
bool isImageFile(const std::string& name);
// Makes the SD card's package folder; true when it exists afterwards.
bool isSdCardWritable();
