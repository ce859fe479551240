/*
 * Packs entries held in memory into a ZIP through libzip and unpacks archives into a folder. Both
 * extraction calls prepare the target folder, open the archive from a path or a memory source, and
 * hand it to one shared loop that filters entry names, makes folders and streams each file out. A
 * single byte total runs by reference through that loop, so the limit covers the archive as a
 * whole. A skipped entry does not fail the extraction, but a failed write ends it and leaves the
 * files finished before it in place. Creation gathers its first failure as text, so one exit path
 * logs, discards and deletes.
 */
#include "utils/zipArchive.h"

#include <zip.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/fileUtils.h"
#include "utils/logger.h"
#include "utils/stringUtils.h"

namespace {

// Copies the text into a string, because libzip keeps it inside the error object and frees it in
// zip_error_fini; call this before that.
std::string errorText(zip_error_t* error) { return zip_error_strerror(error); }

// The empty path short-circuits, so MakeDirs is not asked to create it.
bool makeTarget(const std::string& directory) {
    if (directory.empty() || FileUtils::MakeDirs(directory, 0777, true)) return true;
    Logger::Log("Could not create dir: " + directory, Logger::Error);
    return false;
}

// Names that stay below the target: relative, without a ".." component.
bool staysInside(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    // Whole components are compared: "a..b/c" passes, while "a/../b" is refused even though it
    // would resolve to a place below the target.
    std::vector<std::string> parts;
    StringUtils::Split(name, '/', parts);
    for (const auto& part : parts)
        if (part == "..") return false;
    return true;
}

// Archives made on Unix keep the file mode in the upper 16 bits of the external attributes:
// 0xA1FF0000 >> 16 is 0120777 octal, and masking with S_IFMT leaves 0120000, a symbolic link.
// Unreadable attributes or another system count as "not a link"; such an entry is still only
// written out as plain bytes.
bool isLinkEntry(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
    return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// True when some folder of `relative` below `base` is a symbolic link now:
// writing through it could land anywhere.
bool crossesLink(const std::string& base, const std::string& relative) {
    // An empty base adds no '/', which would turn the relative path into one from the root.
    std::string path = base.empty() ? std::string() : base + "/";
    size_t at = 0;
    // Only components followed by a '/' are looked at: "a/b/c.txt" below "out" checks "out/a" and
    // "out/a/b". The last one, the file itself, is left to O_NOFOLLOW in writeEntry. A folder that
    // does not exist yet makes lstat fail and counts as no link.
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', at)) {
        path += relative.substr(at, slash - at);
        at = slash + 1;
        // Without the trailing '/': lstat would follow the link otherwise.
        struct stat info {};
        if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return true;
        path += '/';
    }
    return false;
}

bool writeEntry(zip_t* archive, zip_uint64_t index, const std::string& name, const std::string& output,
                uint64_t& written, uint64_t maxBytes) {
    // The entry is opened before the output, so one that libzip cannot open neither creates nor
    // truncates a file on disk.
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (!file) {
        Logger::Log("Could not open file from archive: " + name, Logger::Error);
        return false;
    }
    // A link or anything but a plain file at the output path is not written through.
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        zip_fclose(file);
        Logger::Log("Could not write file: " + output, Logger::Error);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            Logger::Log("Could not read file from archive: " + name, Logger::Error);
            ok = false;
            break;
        }
        // Counts the unpacked bytes really read, not the size the archive declares, and does so
        // before writing. With a limit of 100000, the first full chunk gives 65536 and is written;
        // a second gives 131072 and stops the extraction unwritten.
        written += static_cast<uint64_t>(n);
        if (written > maxBytes) {
            Logger::Log("Archive too large to extract: more than " + std::to_string(maxBytes) + " bytes", Logger::Error);
            ok = false;
            break;
        }
        // write may take less than asked: after 40000 of 65536 bytes the next round starts at
        // offset 40000 and asks for 25536. An interrupted call is simply repeated.
        for (zip_int64_t done = 0; done < n;) {
            const ssize_t w = write(fd, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                Logger::Log("Could not write file: " + output, Logger::Error);
                ok = false;
                break;
            }
            done += w;
        }
        // The break above leaves only the inner loop; the flag carries the failure out of the read
        // loop.
        if (!ok) break;
    }
    zip_fclose(file);
    // Some file systems report a write error only at close, so its result decides too. The unlink
    // then keeps a half-written file from passing for a complete one.
    if (close(fd) != 0) ok = false;
    if (!ok) unlink(output.c_str());
    return ok;
}

bool extractAll(zip_t* archive, const std::string& directory, uint64_t maxBytes) {
    const zip_int64_t count = zip_get_num_entries(archive, ZIP_FL_UNCHANGED);
    if (count < 1) return true;
    uint64_t written = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        // The count is signed because libzip reports errors as -1, while the index parameters are
        // unsigned.
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME)) continue;
        const std::string name = stat.name;
        if (!staysInside(name) || isLinkEntry(archive, index) || crossesLink(directory, name)) {
            Logger::Log("Archive entry skipped, it would leave the target folder: " + name, Logger::Warning);
            continue;
        }
        const std::string output = directory.empty() ? name : directory + "/" + name;
        std::string folder;
        std::string fileName;
        std::string extension;
        FileUtils::SplitPath(output, folder, fileName, extension);
        // Folders are derived from each entry's own path, so an archive that lists files without
        // their directories still unpacks.
        if (!folder.empty() && !FileUtils::MakeDirs(folder, 0777, true)) {
            Logger::Log("Could not create dir: " + output, Logger::Error);
            return false;
        }
        if (fileName.empty() && output.back() == '/') continue;  // a directory entry
        if (!writeEntry(archive, index, name, output, written, maxBytes)) return false;
    }
    return true;
}

}  // namespace

bool ZipArchive::Create(const std::string& path, const std::vector<Entry>& entries) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) {
        Logger::Log("Could not create archive - error code: " + std::to_string(code) + ", path: " + path,
                    Logger::Error);
        return false;
    }
    std::string failure;
    for (const auto& entry : entries) {
        if (entry.kind == 8) {
            zip_error_t error;
            zip_error_init(&error);
            // The 0 tells libzip not to free the buffer. It is not copied either: the bytes are
            // read in zip_close, so `entries` must stay unchanged until then.
            zip_source_t* source = zip_source_buffer_create(entry.data.data(), entry.data.size(), 0, &error);
            if (!source) {
                failure = "Could not create archive file: " + errorText(&error) + ", filename: " + entry.name;
                zip_error_fini(&error);
                break;
            }
            zip_error_fini(&error);
            // On success the archive owns the source; only after a failure must it be freed here.
            // With ZIP_FL_OVERWRITE a repeated file name replaces the earlier entry instead of
            // failing.
            if (zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
                zip_source_free(source);
                failure = std::string("Could not add archive file: ") + zip_strerror(archive) + ", filename: " +
                          entry.name;
                break;
            }
        } else if (entry.kind == 4) {
            zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        }
    }
    // libzip writes the archive in zip_close. When that succeeds the handle is gone; when it fails
    // the handle stays valid, which the error text and zip_discard below rely on.
    if (failure.empty() && zip_close(archive) == 0) {
        // libzip writes no file for an archive without entries; the caller
        // asked for an archive, so it gets the empty one (its end record only).
        if (access(path.c_str(), F_OK) != 0 &&
            !FileUtils::WriteFile(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'), false)) {
            Logger::Log("Could not write archive: " + path, Logger::Error);
            return false;
        }
        return true;
    }
    // A failed write (a full disk) is a failure too, not a missing archive
    // reported as written.
    if (failure.empty()) failure = std::string("Could not write archive: ") + zip_strerror(archive) + ", path: " + path;
    Logger::Log(failure, Logger::Error);
    // Must come after zip_strerror, whose text belongs to the archive. Discarding frees the handle
    // without writing anything.
    zip_discard(archive);
    unlink(path.c_str());
    return false;
}

bool ZipArchive::ExtractFile(const std::string& archivePath, const std::string& directory, uint64_t maxBytes) {
    if (!makeTarget(directory)) return false;
    int code = 0;
    zip_t* archive = zip_open(archivePath.c_str(), ZIP_RDONLY, &code);
    if (!archive) {
        Logger::Log("Could not open archive", Logger::Error);
        return false;
    }
    const bool result = extractAll(archive, directory, maxBytes);
    zip_close(archive);
    return result;
}

bool ZipArchive::ExtractBuffer(const void* data, size_t length, const std::string& directory, uint64_t maxBytes) {
    if (!makeTarget(directory)) return false;
    zip_error_t error;
    zip_error_init(&error);
    // The source only borrows `data`, so the caller's buffer has to outlive the zip_close at the
    // end.
    zip_source_t* source = zip_source_buffer_create(data, length, 0, &error);
    if (!source) {
        Logger::Log("Could not create source: " + errorText(&error), Logger::Error);
        zip_error_fini(&error);
        return false;
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        Logger::Log("Could not open archive: " + errorText(&error), Logger::Error);
        // A failed open leaves the source with the caller; after a successful one the archive owns
        // it and zip_close releases it.
        zip_source_free(source);
        zip_error_fini(&error);
        return false;
    }
    zip_error_fini(&error);
    const bool result = extractAll(archive, directory, maxBytes);
    zip_close(archive);
    return result;
}
