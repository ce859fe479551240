/*
 * Reads and changes the services configuration, kept as one JSON document in services.txt. Both
 * handlers take the shared servicesMutex before they touch the file and hold it until they return,
 * so a read, its change and its write form one step. A save replaces the file first, then updates
 * the masked "Services" parameter and last hands the full text to the service manager. A change of
 * one service or of "enabled" values edits the parsed document and saves it whole.
 */
#include "api/servicesEndpoints.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <unistd.h>
#include <utility>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "api/httpHandlers.h"
#include "appContext.h"
#include "services/serviceManager.h"
#include "utils/boundedJson.h"
#include "utils/fileUtils.h"
#include "utils/httpManager.h"
#include "utils/logger.h"
#include "utils/paramsManager.h"
#include "utils/rootPath.h"
#include "utils/stringUtils.h"

namespace {

std::string servicesPath() { return RootPath::LocalDataDir() + "services.txt"; }
// The temporary file lies in the same folder as services.txt, because rename replaces a file in
// one step only within a single file system.
std::string servicesTempPath() { return RootPath::LocalDataDir() + "services_tmp.txt"; }

std::string compactText(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// The decimal text of the element's "id", as "%d" prints it; -1 when the
// element is no object or has no integer "id".
std::string idText(const rapidjson::Value& element) {
    // Only a JSON integer that fits 32 bits counts: 7 gives "7", while the string "7" gives "-1".
    // Ids are compared as text, so "07" does not find 7.
    if (element.IsObject()) {
        auto it = element.FindMember("id");
        if (it != element.MemberEnd() && it->value.IsInt()) return std::to_string(it->value.GetInt());
    }
    return "-1";
}

// Writes the whole text to a fresh file and flushes it to the medium, so a
// power cut after the rename never leaves an empty or partial services.txt.
// On failure, errno tells why (the first step that failed).
bool writeDurably(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    int failure = 0;
    size_t done = 0;
    // write may take fewer bytes than asked for, so the loop goes on from done: if 4096 of 5000
    // bytes were taken, the next call starts at offset 4096.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The flush is skipped after a failed write, and a later error never replaces the first one
    // kept in failure.
    if (failure == 0 && fsync(fd) != 0) failure = errno;
    if (close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0) return true;
    unlink(path.c_str());
    // unlink may have changed errno, so the kept reason is put back for the caller's log line.
    errno = failure;
    return false;
}

// Flushing the folder makes the rename itself last through a power cut, not just the file's
// content. Failure is ignored, as the new file is already in place by then.
void syncFolder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

bool parseJsonDocument(const std::string& text, rapidjson::Document& document) {
    return BoundedJson::parse(document, text, kMaxJsonDepth);
}

std::string maskServicesCredentials(const std::string& text) { return HttpManager::RedactCredentials(text); }

// The whole text is masked before it is cut, since a cut could leave half a credential that the
// masking no longer recognises. A masked text of 4100 bytes keeps its first 4000, so the mirror
// need not be valid JSON.
std::string servicesParameterMirror(const std::string& text) {
    std::string mirror = maskServicesCredentials(text);
    if (mirror.size() > kServicesParameterLimit) mirror.resize(kServicesParameterLimit);
    return mirror;
}

// Until the rename succeeds only the temporary file has changed; after it the result is true even
// if the mirror is refused. Callers hold servicesMutex, as two saves at once would write the same
// temporary file.
bool saveServicesConfiguration(const std::string& text) {
    const std::string temp = servicesTempPath();
    if (!writeDurably(temp, text)) {
        Logger::Log(std::string("Write settings file error! ") + strerror(errno), Logger::Error);
        return false;
    }
    if (rename(temp.c_str(), servicesPath().c_str()) != 0) {
        Logger::Log(std::string("Write settings file error: ") + strerror(errno), Logger::Error);
        unlink(temp.c_str());
        return false;
    }
    syncFolder(RootPath::LocalDataDir());

    AppContext& context = getAppContext();
    if (context.paramsManager && !context.paramsManager->SetParam("Services", servicesParameterMirror(text)))
        Logger::Log("HttpServer: could not mirror the services configuration into \"Services\"", Logger::Warning);
    // The manager gets the full text with its credentials, not the masked and shortened mirror.
    if (context.serviceManager) context.serviceManager->SetConfiguration(text);
    return true;
}

// An unreadable document and an unknown id both give "", which cannot be mistaken for a match
// since a serialised element has at least one character.
std::string getServiceById(const std::string& id) {
    rapidjson::Document document;
    if (!parseJsonDocument(FileUtils::ReadFile(servicesPath()), document) || !document.IsObject()) return {};
    // Read-only iterators: C++20 finds the comparison of rapidjson's mutable
    // member iterators ambiguous.
    const rapidjson::Value& fields = document;
    auto services = fields.FindMember("services");
    if (services == fields.MemberEnd() || !services->value.IsArray()) return {};
    // The first match wins here, whereas setServiceById replaces every element with that id.
    for (const auto& element : services->value.GetArray())
        if (idText(element) == id) return compactText(element);
    return {};
}

// A failed unlink is the usual case of no leftover and stays silent. It must not run during a
// save, whose file it would take away before the rename.
void removeStaleServicesTemp() {
    // Left by a save that was cut off; services.txt itself is whole.
    if (unlink(servicesTempPath().c_str()) == 0)
        Logger::Log("Removed an unfinished services_tmp.txt of an earlier run", Logger::Info);
}

bool setServiceById(const std::string& id, const rapidjson::Value& element) {
    rapidjson::Document document;
    const std::string current = FileUtils::ReadFile(servicesPath());
    bool parsed = parseJsonDocument(current, document);
    auto& allocator = document.GetAllocator();
    if (!parsed || !document.IsObject() || !document.HasMember("services") || !document["services"].IsArray()) {
        // A document that is there but cannot be read is kept, not replaced
        // by one holding this service alone.
        if (!current.empty()) return false;
        document.SetObject();
        document.AddMember("services", rapidjson::Value(rapidjson::kArrayType), allocator);
    }
    rapidjson::Value& services = document["services"];
    bool matched = false;
    for (auto& existing : services.GetArray()) {
        if (idText(existing) != id) continue;
        // A deep copy into this document's allocator, because the element's memory belongs to the
        // caller's document and must stay untouched there.
        existing.CopyFrom(element, allocator);
        matched = true;
    }
    if (!matched) services.PushBack(rapidjson::Value(element, allocator), allocator);
    return saveServicesConfiguration(compactText(document));
}

namespace {

// services.txt is missing or empty (a first save makes it), or holds a
// document with a "services" array that a single-service write may change.
bool isServicesDocumentOrMissing() {
    // Repeats the test of setServiceById up front, so that the handler can tell an unusable file
    // from a failed write; setServiceById returns false for both.
    const std::string current = FileUtils::ReadFile(servicesPath());
    if (current.empty()) return true;
    rapidjson::Document document;
    return parseJsonDocument(current, document) && document.IsObject() && document.HasMember("services") &&
           document["services"].IsArray();
}

MHD_Result sendSaveFailed(MHD_Connection* connection) {
    return sendErrorResponse(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                             "HttpServer: Write settings file error, configuration not saved");
}

}  // namespace

MHD_Result handleServices(MHD_Connection* connection, HttpRequestState& state) {
    Logger::Log("Services request", Logger::Debug);
    try {
        const std::string action = state.GetArgument("action");
        const std::string serviceId = state.GetArgument("service_id");
        if (action != "get" && action != "set")
            return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST,
                                     "HttpServer: Bad Request - invalid action specified");

        // Taken once the action is known to be valid and held up to the return, so no other holder
        // of the lock can change the file between the read and the write.
        std::lock_guard<std::mutex> lock(getAppContext().servicesMutex);
        if (action == "get" && !serviceId.empty()) {
            const std::string text = getServiceById(serviceId);
            if (!text.empty()) return sendStatusResponse(connection, MHD_HTTP_OK, text, true);
            return sendStatusResponse(connection, MHD_HTTP_BAD_REQUEST,
                                      "Service not found, id: \"" + serviceId + "\"");
        }
        if (action == "set" && !serviceId.empty()) {
            rapidjson::Document body;
            if (!parseJsonDocument(state.GetBody(), body) || !body.IsObject())
                return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST,
                                         "HttpServer: Bad Request - service configuration have to by valid JSON");
            if (!isServicesDocumentOrMissing()) {
                Logger::Log("HttpServer (services.cgi): Services configuration not found", Logger::Warning);
                return sendStatusResponse(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                                          "Services configuration not found.");
            }
            if (!setServiceById(serviceId, body)) return sendSaveFailed(connection);
            return sendStatusResponse(connection, MHD_HTTP_OK, "OK");
        }
        if (action == "get") {
            std::string text = FileUtils::ReadFile(servicesPath());
            if (text.empty()) text = "{\"services\": []}";
            return sendStatusResponse(connection, MHD_HTTP_OK, text, true);
        }
        rapidjson::Document body;
        if (!parseJsonDocument(state.GetBody(), body) || !body.IsObject())
            return sendErrorResponse(connection, MHD_HTTP_BAD_REQUEST,
                                     "HttpServer: Bad Request - services configuration have to by valid JSON");
        // The body is stored byte for byte as it was received, so its layout is kept; parsing
        // served only to refuse what is not a JSON object.
        if (!saveServicesConfiguration(state.GetBody())) return sendSaveFailed(connection);
        return sendStatusResponse(connection, MHD_HTTP_OK, "OK");
    } catch (...) {
        return sendStatusResponse(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Internal server error");
    }
}

namespace {

// Stream extraction of a decimal integer: blanks skipped, stops at the first
// non-digit; 0 when nothing is read or it does not fit 32 bits.
int enabledValue(const std::string& text) {
    std::istringstream in(text);
    int value = 0;
    // The stream's state decides, not value: for "99999999999" the extraction fails but leaves the
    // largest int in value. "12abc" gives 12 and "abc" gives 0.
    if (!(in >> value)) return 0;
    return value;
}

}  // namespace

// All arguments are applied to one parsed document that is saved once at the end. An argument that
// fits nothing is logged and skipped without undoing the others.
MHD_Result handleEnabled(MHD_Connection* connection, HttpRequestState& state) {
    Logger::Log("Enabled request", Logger::Debug);
    try {
        std::lock_guard<std::mutex> lock(getAppContext().servicesMutex);
        rapidjson::Document document;
        if (!parseJsonDocument(FileUtils::ReadFile(servicesPath()), document) || !document.IsObject() ||
            !document.HasMember("services") || !document["services"].IsArray()) {
            Logger::Log("HttpServer (enabled.cgi): Services configuration not found", Logger::Warning);
            return sendStatusResponse(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Services configuration not found.");
        }
        rapidjson::Value& services = document["services"];
        bool ok = true;
        for (const auto& [name, value] : state.GetArguments()) {
            std::string id;
            std::string customName;
            if (name.rfind("id_", 0) == 0)
                id = name.substr(3);
            else if (name.rfind("name_", 0) == 0)
                customName = name.substr(5);
            // Also reached by a bare "id_" or "name_" and by arguments with neither prefix, so one
            // unrelated argument turns the final reply into an error.
            if (id.empty() && customName.empty()) {
                Logger::Log("HttpServer (enabled.cgi): Invalid parameter: Neither service id nor service name is "
                            "specified, parameter name: " + name, Logger::Warning);
                ok = false;
                continue;
            }
            const int enabled = enabledValue(value);
            rapidjson::Value* found = nullptr;
            for (auto& element : services.GetArray()) {
                if (!element.IsObject()) continue;
                const rapidjson::Value& fields = element;  // read-only iterators, as above
                auto member = fields.FindMember("enabled");
                // Elements without an integer "enabled" are passed over, so the assignment below
                // always meets an existing member; operator[] on a missing one is an error in
                // rapidjson.
                if (member == fields.MemberEnd() || !member->value.IsInt()) continue;
                if (!id.empty()) {
                    if (idText(element) != id) continue;
                } else {
                    auto nameMember = fields.FindMember("customName");
                    if (nameMember == fields.MemberEnd() || !nameMember->value.IsString()) continue;
                    std::string elementName(nameMember->value.GetString(), nameMember->value.GetStringLength());
                    // Only the stored name is put in lower case: "name_clock" finds an element
                    // named "Clock".
                    if (StringUtils::ToLowerCopy(elementName) != customName) continue;
                }
                found = &element;
                break;
            }
            if (!found) {
                Logger::Log("HttpServer (enabled.cgi): Service not found, id: \"" + id + "\", name: \"" + customName +
                            "\"", Logger::Warning);
                ok = false;
                continue;
            }
            (*found)["enabled"].SetInt(enabled);
        }
        // Saved even after skipped arguments: with only service 7 present, "id_7=1" and "id_99=1"
        // store 1 for service 7 and still answer 400.
        if (!saveServicesConfiguration(compactText(document))) return sendSaveFailed(connection);
        if (ok) return sendStatusResponse(connection, MHD_HTTP_OK, "OK");
        return sendStatusResponse(connection, MHD_HTTP_BAD_REQUEST,
                                  "Invalid parameter or service not found. (See system log for more details).");
    } catch (...) {
        return sendStatusResponse(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Internal server error");
    }
}
