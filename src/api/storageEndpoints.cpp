/*
 * Lists, stores and removes uploaded images and fonts on the SD card or in internal memory, and
 * keeps a text list of remote image addresses. An upload takes two steps: handleUploadData feeds
 * each body chunk to a multipart parser kept in the request state, and uploadAction later moves
 * the finished temporary files to their final names. A refusal during the first step is kept as
 * text in the state and sent by the second. One handler serves both endpoints, steered by a
 * StorageEndpoint record. urlListLock guards each read and each rewrite of urlList.txt.
 */
#include "api/storageEndpoints.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "api/httpHandlers.h"
#include "api/imageFolders.h"
#include "api/multipartParser.h"
#include "utils/fileUtils.h"
#include "utils/httpManager.h"
#include "utils/logger.h"
#include "utils/rootPath.h"
#include "utils/stringUtils.h"

namespace {

// Largest bytes the upload parser holds in memory at once (text fields and
// unconsumed input); file data goes straight to its temporary file.
constexpr int64_t kMaxCollectorBytes = 30720000;

// Reads, changes and writes of urlList.txt from concurrent requests.
std::mutex urlListLock;

std::string sdPackageFolder() { return RootPath::Fixed("/var/spool/storage/SD_DISK/quillvista/"); }

std::string urlListPath() { return storageFolderPath(StorageKind::FlashImages) + "urlList.txt"; }

bool isRemoteStorage(const std::string& storage) {
    return storage == "url" || storage == "ftp" || storage == "samba";
}

std::string remoteStorageOf(const std::string& address) {
    if (address.find("file://") != std::string::npos) return "samba";
    if (address.find("ftp://") != std::string::npos) return "ftp";
    return "url";
}

// A stored name is one entry of its folder: never a way out of it.
bool isPlainFileName(const std::string& name) {
    // A zero byte would end the path early in c_str() calls and so name another file than the one
    // checked.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The remote-image list lives among the stored images: no upload or removal of
// a file may name it, in any letter case (it is changed under its lock and
// with its field checks only).
bool isUrlListName(const std::string& name) { return StringUtils::ToLowerCopy(name) == "urllist.txt"; }

// The lines of urlList.txt as (name, address); lines without "|" are no entry.
// A list written before its bounds holds at most its first kMaxRemoteEntries
// entries within kMaxRemoteEntryBytes.
std::vector<std::pair<std::string, std::string>> readUrlList() {
    // Callers hold urlListLock while they read and for as long as they rely on the result.
    std::vector<std::string> lines;
    StringUtils::Split(FileUtils::ReadFile(urlListPath()), '\n', lines);
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& line : lines) {
        // The first bar divides the line, so an address may hold further ones: "a|b|c" is the name
        // "a" with the address "b|c".
        const size_t bar = line.find('|');
        // The bound counts name and address; the extra byte is the bar between them, so whatever
        // addRemoteEntry accepts is read back.
        if (bar == std::string::npos || line.size() > kMaxRemoteEntryBytes + 1) continue;
        if (entries.size() == kMaxRemoteEntries) break;
        entries.emplace_back(line.substr(0, bar), line.substr(bar + 1));
    }
    return entries;
}

// Each entry ends in a comma, and listAction takes off the last one.
std::string listEntry(const std::string& name, const std::string& path, const std::string& storage) {
    return "{\"name\":\"" + StringUtils::EscapeJson(name) + "\",\"path\":\"" + StringUtils::EscapeJson(path) +
           "\",\"storage\":\"" + storage + "\"},";
}

void appendFolderEntries(std::string& body, const std::string& folder, const std::string& storage, bool images) {
    for (const auto& entry : FileUtils::ListFiles(folder)) {
        if (entry.type != 8) continue;  // regular files only
        // Both tests know lower-case extensions only; uploadAction lowers the extension when it
        // stores a file, so "A.JPG" is kept as "A.jpg" and shows up here.
        if (images ? !isImageFile(entry.path) : entry.path.find(".ttf") == std::string::npos) continue;
        const size_t slash = entry.path.rfind('/');
        const std::string name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
        body += listEntry(name, "file://" + folder + entry.path, storage);
    }
}

// The two endpoints differ only in these.
struct StorageEndpoint {
    // Besides choosing the name filter, true opens the remote storage types and guards urlList.txt
    // against uploads and removals by name.
    bool images;
    const char* requestLine;
    StorageKind sdKind;
    StorageKind flashKind;
};

constexpr StorageEndpoint kImageEndpoint{true, "Upload image request", StorageKind::SdImages, StorageKind::FlashImages};
constexpr StorageEndpoint kFontEndpoint{false, "Upload font request", StorageKind::SdFonts, StorageKind::FlashFonts};

MHD_Result listAction(MHD_Connection* connection, const StorageEndpoint& endpoint) {
    std::string body = "{\"code\":200,\"list\":[";
    appendFolderEntries(body, storageFolderPath(endpoint.sdKind), "SD0", endpoint.images);
    appendFolderEntries(body, storageFolderPath(endpoint.flashKind), "flash", endpoint.images);
    if (endpoint.images) {
        std::lock_guard<std::mutex> lock(urlListLock);
        for (const auto& [name, address] : readUrlList())
            body += listEntry(name, address, remoteStorageOf(address));
    }
    // An empty list still ends in "[" and has no comma to take off.
    if (body.back() != '[') body.pop_back();
    body += "]}";
    return sendStatusResponse(connection, MHD_HTTP_OK, body, true);
}

// Text of a form field; throws MPFD::Exception for a field sent as a file.
std::string fieldText(const MPFD::Parser& parser, const std::string& name, bool& found) {
    MPFD::Field* field = parser.FindField(name);
    found = field != nullptr;
    return field ? field->GetTextContent() : std::string();
}

// Adds one line to a list shared by the three remote types; storage is used in the error text
// only. Duplicates are accepted, and removeRemoteEntry drops all equal lines at once.
MHD_Result addRemoteEntry(MHD_Connection* connection, const MPFD::Parser& parser, const std::string& storage) {
    bool hasName = false;
    bool hasUrl = false;
    std::string name;
    std::string url;
    try {
        name = fieldText(parser, "name", hasName);
        url = fieldText(parser, "url", hasUrl);
    } catch (const MPFD::Exception&) {
        return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST, "HttpServer: name and url have to be text fields");
    }
    if (!hasName || !hasUrl || name.empty() || url.empty())
        return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST, "HttpServer: name or url not found");
    // One entry is one line, its name ends at the first "|": anything else
    // would be read back as another entry.
    if (name.find_first_of("|\r\n") != std::string::npos || url.find_first_of("\r\n") != std::string::npos)
        return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST,
                                 "HttpServer: name or url holds a line break or a \"|\"");
    if (name.size() + url.size() > kMaxRemoteEntryBytes)
        return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST,
                                 "HttpServer: name and url longer than " + std::to_string(kMaxRemoteEntryBytes) +
                                     " bytes");
    const std::string folder = storageFolderPath(StorageKind::FlashImages);
    // Held from the count to the write, otherwise two requests could both see the last free place
    // and exceed the limit.
    std::lock_guard<std::mutex> lock(urlListLock);
    if (readUrlList().size() >= kMaxRemoteEntries)
        return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST,
                                 "HttpServer: the remote image list is full (" + std::to_string(kMaxRemoteEntries) +
                                     " entries)");
    if (!FileUtils::IsDirectory(folder)) FileUtils::MakeDirs(folder, 0777, true);
    if (!FileUtils::WriteFile(urlListPath(), name + "|" + url + "\n", true))
        return sendErrorResponse(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                                 "HttpServer: could not write file to: " + storage);
    return sendStatusResponse(connection, MHD_HTTP_OK, "OK");
}

// Flushes the received file before it takes its final name, so a power cut
// never leaves a stored name with partial content.
void syncFile(const std::string& path) {
    // fsync acts on the file, not on the descriptor that wrote it, so a read-only one will do.
    // Failure to open or flush does not stop the upload.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

MHD_Result uploadAction(MHD_Connection* connection, HttpRequestState& state, const StorageEndpoint& endpoint) {
    // Set by handleUploadData while the body came in; its text becomes the reply now that one can
    // be sent.
    if (!state.uploadError.empty())
        return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST, state.uploadError);
    auto parser = state.GetUploadParser();
    if (!parser) return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST, "HttpServer: no data found");
    const std::string storage = state.GetArgument("storage");
    Logger::Log("Storage: " + storage, Logger::Debug);
    if (endpoint.images && isRemoteStorage(storage)) return addRemoteEntry(connection, *parser, storage);

    const std::string folder = storageFolderPath(storage == "flash" ? endpoint.flashKind : endpoint.sdKind);
    for (const auto& [fieldName, field] : parser->GetFields()) {
        if (field->GetType() != MPFD::Field::FileType) continue;
        const std::string clientName = field->GetFileName();
        const std::string temp = field->GetFileTempName();
        Logger::Log("File name: " + clientName + (endpoint.images ? " " + temp : std::string()), Logger::Debug);
        // Data arrived: the parser made the temporary file. An empty file
        // has none and is written whole instead.
        const bool hasTemp = temp.back() != '/';
        // A file input left empty by the page sends a part without name or data.
        if (!hasTemp && clientName.empty()) continue;
        std::string directory;
        std::string name;
        std::string extension;
        FileUtils::SplitPath(clientName, directory, name, extension);
        // The client's folder part is left out and only the extension is lowered:
        // "pictures/Holiday.JPG" becomes "Holiday.jpg". The checks below look at this result,
        // since it is the name that reaches the disk.
        const std::string target = name + StringUtils::ToLowerCopy(extension);
        if (!isPlainFileName(target) || (endpoint.images && isUrlListName(target)))
            return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST, "HttpServer: invalid file name: " + clientName);
        bool moved;
        if (hasTemp) {
            syncFile(temp);
            // rename replaces a stored file of the same name, and others see either the old or the
            // whole new one.
            moved = rename(temp.c_str(), (folder + target).c_str()) == 0;
            if (!moved)
                Logger::Log("HttpServer: rename " + temp + " -> " + folder + target + ": " + strerror(errno),
                            Logger::Error);
        } else {
            moved = FileUtils::WriteFile(folder + target, "", false);
        }
        if (!moved)
            return sendErrorResponse(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                                     "HttpServer: could not write file to: " + storage);
    }
    return sendStatusResponse(connection, MHD_HTTP_OK, "OK");
}

MHD_Result removeRemoteEntry(MHD_Connection* connection, const std::string& name, const std::string& path,
                             const std::string& storage) {
    // One lock spans the read and the rewrite, so an entry added in between is not lost.
    std::lock_guard<std::mutex> lock(urlListLock);
    const std::string current = FileUtils::ReadFile(urlListPath());
    std::vector<std::string> lines;
    StringUtils::Split(current, '\n', lines);
    // The file is rebuilt from the lines that stay, including lines without a bar that listings
    // pass over. When none matched the text comes out unchanged, the write is skipped and the
    // reply is still OK.
    std::string keptLines;
    for (const auto& line : lines) {
        const size_t bar = line.find('|');
        if (bar != std::string::npos && line.substr(0, bar) == name && line.substr(bar + 1) == path) continue;
        keptLines += line + "\n";
    }
    // ReadFile drops one final line feed: compare with it put back.
    if (keptLines != current + "\n" && keptLines != current &&
        !FileUtils::WriteFile(urlListPath(), keptLines, false))
        return sendErrorResponse(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                                 "HttpServer: could not write file to: " + storage);
    return sendStatusResponse(connection, MHD_HTTP_OK, "OK");
}

MHD_Result removeAction(MHD_Connection* connection, HttpRequestState& state, const StorageEndpoint& endpoint) {
    const std::string storage = state.GetArgument("storage");
    // Identifies a remote entry together with its name; for stored files it must be present, but
    // the file is found by name alone.
    const std::string path = state.GetArgument("path");
    const std::string name = state.GetArgument("name");
    if (storage.empty() || path.empty() || name.empty())
        return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST, "HttpServer: storage, path or name not found");
    if (endpoint.images && isRemoteStorage(storage)) return removeRemoteEntry(connection, name, path, storage);
    // A refused name and a file that does not exist are both answered with OK; the results of
    // unlink are not read.
    if (isPlainFileName(name) && !(endpoint.images && isUrlListName(name))) {
        if (storage == "flash") {
            unlink((storageFolderPath(endpoint.flashKind) + name).c_str());
        } else {
            const std::string folder = storageFolderPath(endpoint.sdKind);
            unlink((folder + name).c_str());
            std::string directory;
            std::string stem;
            std::string extension;
            FileUtils::SplitPath(name, directory, stem, extension);
            // On the card a file may have companions with the same stem: removing "logo.png" also
            // removes "logo.ovl" and "logo.info".
            unlink((folder + stem + ".ovl").c_str());
            unlink((folder + stem + ".info").c_str());
        }
    }
    return sendStatusResponse(connection, MHD_HTTP_OK, "OK");
}

// Free space of the file system mounted under /usr/local, in MB as the
// storage list shows it; "" when df does not list it.
std::string internalFreeMb() {
    // -P keeps each file system on one line, tr squeezes runs of blanks so that cut can count
    // columns, and the fourth column holds the available blocks.
    std::string free = FileUtils::ExecCommand("df -P | grep /usr/local | tr -s \" \" | cut -d' ' -f4");
    if (free.empty()) return free;
    long long blocks = 0;
    sscanf(free.c_str(), "%lld", &blocks);
    // Blocks of 1024 bytes become MB, less 2 MB: 51200 blocks give 48, and 1024 blocks give -1,
    // shown as 0.
    const long long mb = blocks / 1024 - 2;
    return std::to_string(mb > 0 ? mb : 0);
}

MHD_Result getStorageAction(MHD_Connection* connection, const StorageEndpoint& endpoint) {
    // Making the folder doubles as the test for the state shown below, so asking for the list may
    // create it.
    const bool flashWritable = FileUtils::MakeDirs(storageFolderPath(endpoint.flashKind), 0777, true);
    const std::string free = internalFreeMb();
    std::string body = "{\"code\":200,\"list\":[";
    body += std::string("{\"type\":\"SD0\",") +
            (isSdCardWritable() ? "\"state\":\"SD Card\"" : "\"state\":\"SD Card (non-writable)\"") + "},";
    body += "{\"type\":\"flash\",";
    body += flashWritable ? "\"state\":\"Internal Memory (Available Space " + free + " MB)\""
                          : std::string("\"state\":\"Internal Memory (non-writable)\"");
    if (endpoint.images)
        body += "},{\"type\":\"samba\",\"state\":\"Microsoft Network Share\"},{\"type\":\"url\",\"state\":\"URL\"},"
                "{\"type\":\"ftp\",\"state\":\"FTP\"}]}";
    else
        body += "}]}";
    return sendStatusResponse(connection, MHD_HTTP_OK, body, true);
}

MHD_Result handleStorage(MHD_Connection* connection, HttpRequestState& state, const StorageEndpoint& endpoint) {
    Logger::Log(endpoint.requestLine, Logger::Debug);
    const std::string action = state.GetArgument("action");
    Logger::Log("Action: " + action, Logger::Debug);
    if (action.empty()) return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST, "HttpServer: no action found");
    try {
        if (action == "list") return listAction(connection, endpoint);
        if (action == "upload") return uploadAction(connection, state, endpoint);
        if (action == "remove") return removeAction(connection, state, endpoint);
        if (action == "get_storage") return getStorageAction(connection, endpoint);
    } catch (const MPFD::Exception& e) {
        return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST, "Http API: clip upload error: " + e.GetMessage());
    }
    return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST, "HttpServer: unknown action: " + action);
}

}  // namespace

// Each path has to end in "/", as callers append file names directly.
std::string storageFolderPath(StorageKind kind) {
    switch (kind) {
        // imageStorageFolders must keep internal memory first and the card second, since the
        // places are fixed here.
        case StorageKind::FlashImages: return imageStorageFolders()[0];
        case StorageKind::SdImages: return imageStorageFolders()[1];
        case StorageKind::FlashFonts: return RootPath::LocalDataDir() + "user_fonts/";
        case StorageKind::SdFonts: return sdPackageFolder() + "user_fonts/";
    }
    throw std::runtime_error("Http API: Unknown directory type");
}

std::string getStorageFolder(int kind) {
    if (kind < 0 || kind > 3) throw std::runtime_error("Http API: Unknown directory type");
    const auto storageKind = static_cast<StorageKind>(kind);
    const std::string folder = storageFolderPath(storageKind);
    if (storageKind == StorageKind::FlashImages || storageKind == StorageKind::FlashFonts) {
        if (!FileUtils::IsDirectory(folder)) FileUtils::MakeDirs(folder, 0777, true);
    } else if (!FileUtils::IsDirectory(sdPackageFolder()) || !FileUtils::IsDirectory(folder)) {
        // The package folder comes first because the font folder lies inside it. Neither result is
        // read; the check that follows decides.
        FileUtils::MakeDirs(sdPackageFolder(), 0777, false);
        FileUtils::MakeDirs(folder, 0777, false);
    }
    if (!FileUtils::IsDirectory(folder)) throw std::runtime_error("Http API: Storage is not available");
    // A probe folder of its own: uploads that start together must not see
    // each other's probe as a storage that cannot be written.
    std::string probe = folder + "/tmp.XXXXXX";
    // mkdtemp replaces the six X in place with a unique suffix, so probe then holds the real name
    // for rmdir.
    if (!mkdtemp(probe.data())) throw std::runtime_error("Http API: Storage is not writable");
    rmdir(probe.c_str());
    return folder;
}

bool isImageFile(const std::string& name) {
    for (const char* extension : {".jpg", ".jpeg", ".png", ".gif"})
        if (name.find(extension) != std::string::npos) return true;
    return false;
}

// The answer is whether the package folder exists after an attempt to make it; unlike
// getStorageFolder it makes no probe.
bool isSdCardWritable() {
    FileUtils::MakeDirs(sdPackageFolder(), 0777, false);
    return FileUtils::IsDirectory(sdPackageFolder());
}

// Called for successive pieces of one body. It returns MHD_YES even on errors, because MHD_NO
// would make libmicrohttpd drop the connection before the error text could be sent.
MHD_Result handleUploadData(MHD_Connection*, HttpRequestState& state, const char* data, size_t size,
                            const std::string& path) {
    // After a refused first chunk the rest of the body is read and dropped;
    // the refusal is the answer once the request is in.
    if (!state.uploadError.empty()) return MHD_YES;
    std::shared_ptr<MPFD::Parser> parser = state.GetUploadParser();
    try {
        if (!parser) {
            const std::string storage = state.GetArgument("storage");
            // Images use 0 and 1, fonts 2 and 3, with the odd number for "SD0". Any other storage
            // takes the even one, so adding a "url" entry also goes through getStorageFolder(0).
            int kind;
            if (path.find("/upload_image.cgi") != std::string::npos)
                kind = storage == "SD0" ? 1 : 0;
            else if (path.find("/upload_font.cgi") != std::string::npos)
                kind = storage == "SD0" ? 3 : 2;
            else
                throw std::runtime_error("unknown storage");
            // Throws when the storage is missing or cannot be written, which refuses the upload
            // before any file data is stored.
            const std::string folder = getStorageFolder(kind);
            const std::string contentType = state.GetHeader("Content-Type");
            if (contentType.empty()) {
                state.uploadError = "Http API: no Content-type found";
                return MHD_YES;
            }
            parser = std::make_shared<MPFD::Parser>();
            parser->SetStorageMode(MPFD::Parser::StoreUploadedFilesInFilesystem);
            // The temporary files go into the storage folder itself because uploadAction renames
            // them, and rename cannot cross file systems.
            parser->SetTempDirectory(folder);
            parser->SetMaxDataCollectorLength(kMaxCollectorBytes);
            parser->SetContentType(contentType);
            // Kept in the state only once it is set up in full; later chunks find it there and
            // skip this branch.
            state.SetUploadParser(parser);
        }
        parser->AcceptSomeData(data, static_cast<long>(size));
    } catch (const MPFD::Exception& e) {
        state.uploadError = "Http API: clip upload error: " + e.GetMessage();
    } catch (const std::exception& e) {
        state.uploadError = std::string("Http API: clip upload error: ") + e.what();
    }
    if (!state.uploadError.empty()) state.SetUploadParser(nullptr);  // its temporary files go with it
    return MHD_YES;
}

MHD_Result handleUploadImage(MHD_Connection* connection, HttpRequestState& state) {
    return handleStorage(connection, state, kImageEndpoint);
}

// With the images flag false the shared code lists ".ttf" names, offers no remote types and never
// touches urlList.txt.
MHD_Result handleUploadFont(MHD_Connection* connection, HttpRequestState& state) {
    return handleStorage(connection, state, kFontEndpoint);
}
