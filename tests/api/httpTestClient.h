#pragma once

// A small libcurl client for the HTTP API tests: one request, the whole reply.

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace apitest {

struct Reply {
    // This value remains only when no curl handle could be made. A refused connection shows up
    // here too, with status still 0, so check code to tell a failed transfer from an HTTP error.
    CURLcode code = CURLE_FAILED_INIT;
    long status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// curl may deliver one body in several pieces, hence the append. Returning less than was offered
// would make curl abort the transfer with a write error.
inline size_t OnBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Called once per header line. The status line and the closing blank line normally have no colon
// and are skipped; "Content-Type: text/html\r\n" is stored as "content-type" with "text/html". A
// repeated name keeps its last value.
inline size_t OnHeader(char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return size * count;
}

struct ReadState {
    const std::string* data;
    size_t offset;
};

// Copies at most what is left, so offset never passes the end. A 10-byte body read through a
// 4-byte buffer gives 4, 4, 2 and then 0, which tells curl the body is complete.
inline size_t OnRead(char* buffer, size_t size, size_t count, void* state) {
    auto* s = static_cast<ReadState*>(state);
    size_t n = std::min(size * count, s->data->size() - s->offset);
    memcpy(buffer, s->data->data() + s->offset, n);
    s->offset += n;
    return n;
}

struct Request {
    std::string method = "GET";
    std::string path = "/";
    std::string body;
    // Lets an empty body be sent as a body of length zero; a non-empty one is sent without this
    // flag.
    bool hasBody = false;
    std::vector<std::string> headers;
    bool chunked = false;
    long timeoutSeconds = 30;
};

inline Reply Send(int port, const Request& request) {
    Reply reply;
    CURL* curl = curl_easy_init();
    if (!curl) return reply;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + request.path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_slist* list = nullptr;
    for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
    if (request.chunked) list = curl_slist_append(list, "Transfer-Encoding: chunked");
    // A header name with nothing after the colon removes that header, so curl doesn't hold back a
    // larger body while waiting for "100 Continue".
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    ReadState source{&request.body, 0};
    if (request.chunked) {
        // With POST set and no POSTFIELDS, curl pulls the body from OnRead.
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &OnRead);
        curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    } else if (request.hasBody || !request.body.empty()) {
        // curl keeps this pointer without copying the bytes. The explicit size below lets a body
        // contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // Replaces only the method word. A plain GET is curl's default, but a GET with body text needs
    // this, because POSTFIELDS would turn it into a POST.
    if (request.method != "POST" && (request.method != "GET" || !request.body.empty()))
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

inline Reply Get(int port, const std::string& path) {
    Request r;
    r.path = path;
    return Send(port, r);
}

inline Reply Post(int port, const std::string& path, const std::string& body,
                  std::vector<std::string> headers = {}) {
    Request r;
    r.method = "POST";
    r.path = path;
    r.body = body;
    r.hasBody = true;
    r.headers = std::move(headers);
    return Send(port, r);
}

// One multipart/form-data part: a text field, or a file field whose data is
// sent under the client file name `fileName`.
struct Part {
    std::string name;
    std::string data;
    std::string fileName;
    bool isFile = false;
};

inline Part TextPart(const std::string& name, const std::string& value) { return {name, value, "", false}; }
inline Part FilePart(const std::string& name, const std::string& fileName, const std::string& data) {
    return {name, data, fileName, true};
}

// POSTs the parts as multipart/form-data (curl writes the boundary).
inline Reply PostMultipart(int port, const std::string& path, const std::vector<Part>& parts) {
    Reply reply;
    CURL* curl = curl_easy_init();
    if (!curl) return reply;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_mime* mime = curl_mime_init(curl);
    for (const auto& p : parts) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, p.name.c_str());
        // The length is passed so that file data with zero bytes is not cut short.
        curl_mime_data(part, p.data.data(), p.data.size());
        if (p.isFile) {
            curl_mime_filename(part, p.fileName.c_str());
            curl_mime_type(part, "application/octet-stream");
        }
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // The handle refers to the mime structure and the list during the transfer, so both are freed
    // only now.
    curl_mime_free(mime);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

}  // namespace apitest
