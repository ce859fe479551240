#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/httpHandlers.h"
#include "api/imageFolders.h"
#include "appContext.h"
#include "utils/httpManager.h"
#include "utils/logger.h"
#include "utils/openBelow.h"

MHD_Result handleApiCheck(MHD_Connection* connection, HttpRequestState&) {
    return sendStatusResponse(connection, MHD_HTTP_OK, "OK");
}

MHD_Result handleWsAuthorization(MHD_Connection* connection, HttpRequestState&) {
    const std::string token = getAppContext().tokenStore.Create();
    // Only when the system's random source fails; an empty token would never verify.
    if (token.empty())
        return sendErrorResponse(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "HttpServer: cannot create token");
    return sendStatusResponse(connection, MHD_HTTP_OK, token);
}

namespace {

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return {};
    return resolved;
}

}  // namespace

std::vector<std::string> imageStorageFolders() {
    return {RootPath::LocalDataDir() + "user_images/",
            RootPath::Fixed("/var/spool/storage/SD_DISK/quillvista/user_images/")};
}

std::string resolveStoredImage(const std::string& path) {
    const std::string real = realPath(path);
    if (real.empty()) return {};
    for (const auto& folder : imageStorageFolders()) {
        std::string base = realPath(folder);
        if (base.empty()) continue;
        if (base.back() != '/') base += '/';
        if (real.compare(0, base.size(), base) == 0 && real.size() > base.size()) return real;
    }
    return {};
}

int openStoredImage(const std::string& real) {
    for (const auto& folder : imageStorageFolders()) {
        std::string base = realPath(folder);
        if (base.empty()) continue;
        if (base.back() != '/') base += '/';
        if (real.compare(0, base.size(), base) != 0 || real.size() <= base.size()) continue;
        // Component by component from the storage folder, following no link:
        // a folder swapped for a link after the path was checked is refused
        // rather than followed out of the storage.
        return openBelow(base, real.substr(base.size()), O_RDONLY | O_NONBLOCK);
    }
    return -1;
}

MHD_Result handleImage(MHD_Connection* connection, HttpRequestState& state) {
    Logger::Log("Image request", Logger::Debug);
    const std::string path = state.GetArgument("path");
    Logger::Log("Path: " + HttpManager::RedactCredentials(path), Logger::Debug);
    if (path.empty()) return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST, "HttpServer: no image path found");

    if (path.rfind("file://", 0) != 0) {
        // Only another host: this camera's own services trust loopback.
        TargetGuard guard = state.MakeTargetGuard();
        auto response = HttpManager::Get(path, "", 10, [&guard](CURL* curl) { guard.Apply(curl); },
                                         HttpManager::kMaxPictureBody);
        if (guard.Refused())
            return sendErrorResponse(connection, MHD_HTTP_FORBIDDEN, "HttpServer: image path is this camera");
        if (response && !response->bodyTooLarge && response->status >= 200 && response->status <= 299 && !response->body.empty())
            return sendBufferResponse(connection, "image/*", response->body);
        return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST,
                                 "HttpServer: download image error, status: " +
                                     std::to_string(response ? response->status : 500));
    }

    // Only the stored user images are served: the real path (links and ".."
    // resolved) must lie inside an image storage folder. Anything else reads
    // as a missing image, so the reply does not tell which files exist.
    const std::string real = resolveStoredImage(path.substr(7));
    int fd = real.empty() ? -1 : openStoredImage(real);
    struct stat info {};
    if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST, "HttpServer: image not found");
    return sendFileResponse(connection, MHD_HTTP_OK, static_cast<uint64_t>(info.st_size), fd);
}
