#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Blocking HTTP(S) client over libcurl's easy interface. Every call has its own
// handle; the only shared state is a small ETag cache (never locked during a
// transfer). Only http and https are allowed, also for redirects, and at most
// kMaxRedirects redirects are followed. Every request carries
// "User-Agent: Brindlecast".
class HttpManager {
 public:
  struct Response {
    int32_t curlCode = CURLE_FAILED_INIT;  // 0: an answer arrived
    int32_t status = 500;                  // HTTP status of the last answer
    std::vector<std::string> headers;      // raw lines with their "\r\n", all answers
    std::string body;                      // bytes as received
    bool bodyTooLarge = false;             // aborted past the caller's cap (curlCode says so too)
  };

  // Lets a caller set more libcurl options; runs after the client's own.
  using SetupHook = std::function<void(CURL*)>;
  // A hook that aborts the transfer within a second of `stop` being set (a
  // service's stop flag), also while the peer keeps silent. `more` (may be
  // empty) sets the caller's other options.
  static SetupHook AbortWhenSet(const std::atomic<bool>* stop, SetupHook more = nullptr);

  static constexpr long kMaxRedirects = 10;
  static constexpr size_t kMaxCacheEntries = 5;
  static constexpr size_t kMaxLoggedBody = 1000;
  // Body caps per use: a transfer is aborted as soon as its body passes the
  // cap, so a peer cannot fill the memory. Pictures, JSON documents, and the
  // default for any other body.
  static constexpr size_t kMaxPictureBody = 32u << 20;
  static constexpr size_t kMaxJsonBody = 4u << 20;
  static constexpr size_t kMaxBody = kMaxPictureBody;

  // Once per process, before other threads start / after they ended.
  static void Init();
  static void Cleanup();

  static std::shared_ptr<Response> Get(const std::string& url, const std::string& pemCerts = "",
                                       int timeoutSeconds = 10, const SetupHook& hook = nullptr,
                                       size_t maxBodyBytes = kMaxBody);
  // An empty body sends a GET without a Content-Type.
  static std::shared_ptr<Response> Post(const std::string& url, const std::string& body,
                                        const std::string& contentType,
                                        const std::string& pemCerts = "", int timeoutSeconds = 10,
                                        const SetupHook& hook = nullptr, size_t maxBodyBytes = kMaxBody);

  // Evicts the oldest entries until at most maxEntries remain; 0 empties it.
  static void TrimCache(size_t maxEntries);
  static size_t CacheSize();

  static std::string UrlEncode(const std::string& text);
  // "Name: value\r\n" -> "Name", "value" (both trimmed); untouched without ':'.
  static void ParseHeader(const std::string& line, std::string& name, std::string& value);

  // The URL without "user:password@"; every URL inside a text likewise, by
  // the rule both programs mask with (StringUtils::MaskUrlCredentials).
  // Used for every log line, report and mirror that carries a URL.
  static std::string RedactCredentials(const std::string& text);
  // A body for the log: redacted, cut to kMaxLoggedBody bytes + "...", control
  // bytes escaped (Logger::EscapeControl) so a peer cannot forge a line.
  static std::string BodyForLog(const std::string& body);

 private:
  struct CacheEntry {
    std::string etag;  // without its quotes
    int32_t curlCode = 0;
    int32_t status = 0;
    std::vector<std::string> headers;
    std::string body;
    uint32_t storedAt = 0;  // time(), seconds
  };

  static std::shared_ptr<Response> Perform(const std::string& url, const std::string& body,
                                           const std::string& contentType,
                                           const std::string& pemCerts, int timeoutSeconds,
                                           const SetupHook& hook, size_t maxBodyBytes);
  static size_t OnHeaderLine(char* data, size_t size, size_t count, void* list);
  struct BodySink {
    Response* response;
    size_t maxBytes;
  };
  static size_t OnBodyData(char* data, size_t size, size_t count, void* sink);
  static CURLcode OnSslContext(CURL* curl, void* sslContext, void* pem);
  static void TrimCacheLocked(size_t maxEntries);

  static std::mutex cacheLock;
  static std::map<std::string, CacheEntry> cache;
};
