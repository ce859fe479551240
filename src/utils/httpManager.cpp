/*
 * Performs blocking GET and POST requests through libcurl and replays a stored answer when the
 * server replies 304 to its ETag. Both request kinds end in one routine that sets up a fresh
 * handle, lets static callbacks collect headers and body into the response, and then consults or
 * refills the cache. That cache, keyed by the trimmed URL, is the state threads share; its mutex
 * is held for the lookup and for the store, not across the network wait. The global libcurl setup
 * has to run before the first request and the global cleanup after the last.
 */
#include "utils/httpManager.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <ctime>
#include <vector>

#include "utils/logger.h"
#include "utils/stringUtils.h"

std::mutex HttpManager::cacheLock;
std::map<std::string, HttpManager::CacheEntry> HttpManager::cache;

void HttpManager::Init() { curl_global_init(CURL_GLOBAL_ALL); }

namespace {

int abortWhenSet(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

}  // namespace

// The returned hook keeps only the pointer, so the flag must outlive every transfer that uses it.
// `more` runs first, which means a progress callback it installs is replaced by this one unless
// `stop` is null.
HttpManager::SetupHook HttpManager::AbortWhenSet(const std::atomic<bool>* stop, SetupHook more) {
    return [stop, more = std::move(more)](CURL* curl) {
        if (more) more(curl);
        if (stop == nullptr) return;
        // libcurl calls this at least once a second, also while it waits for
        // the peer; non-zero aborts the transfer.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &abortWhenSet);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(stop));
    };
}

void HttpManager::Cleanup() { curl_global_cleanup(); }

std::shared_ptr<HttpManager::Response> HttpManager::Get(const std::string& url,
                                                        const std::string& pemCerts,
                                                        int timeoutSeconds,
                                                        const SetupHook& hook,
                                                        size_t maxBodyBytes) {
  if (Logger::GetLevel() > Logger::Debug)
    Logger::Log("Http GET: " + RedactCredentials(url), Logger::Trace);
  // The empty body is what makes Perform leave the handle at libcurl's default method, GET.
  return Perform(url, std::string(), std::string(), pemCerts, timeoutSeconds, hook, maxBodyBytes);
}

std::shared_ptr<HttpManager::Response> HttpManager::Post(const std::string& url,
                                                         const std::string& body,
                                                         const std::string& contentType,
                                                         const std::string& pemCerts,
                                                         int timeoutSeconds,
                                                         const SetupHook& hook,
                                                         size_t maxBodyBytes) {
  if (Logger::GetLevel() > Logger::Debug)
    Logger::Log("Http POST: " + RedactCredentials(url) + "\n" + BodyForLog(body), Logger::Trace);
  return Perform(url, body, contentType, pemCerts, timeoutSeconds, hook, maxBodyBytes);
}

std::string HttpManager::RedactCredentials(const std::string& text) {
  return StringUtils::MaskUrlCredentials(text, StringUtils::MaskedCredentials::Dropped);
}

// Redaction comes before the cut, since a cut through the middle of a URL could leave credentials
// the masking no longer recognises. The limit counts redacted bytes before escaping: 1500 bytes
// become the first 1000, escaped, plus "...", so the logged text can exceed the limit.
std::string HttpManager::BodyForLog(const std::string& body) {
  const std::string redacted = RedactCredentials(body);
  if (redacted.size() > kMaxLoggedBody)
    return Logger::EscapeControl(redacted.substr(0, kMaxLoggedBody)) + "...";
  return Logger::EscapeControl(redacted);
}

// Reports failure through the response rather than by throwing: without a handle, or after a
// failed transfer, `status` keeps its initial 500, so `curlCode` is what tells a transport failure
// from a real server error.
std::shared_ptr<HttpManager::Response> HttpManager::Perform(const std::string& rawUrl,
                                                            const std::string& body,
                                                            const std::string& contentType,
                                                            const std::string& pemCerts,
                                                            int timeoutSeconds,
                                                            const SetupHook& hook,
                                                            size_t maxBodyBytes) {
  auto response = std::make_shared<Response>();
  BodySink sink{response.get(), maxBodyBytes};
  CURL* curl = curl_easy_init();
  if (!curl) return response;

  std::string url = rawUrl;
  StringUtils::Trim(url);
  const std::string pem = pemCerts;  // alive, NUL-terminated, for the whole transfer
  char errorBuffer[CURL_ERROR_SIZE];
  // libcurl may fail without writing a message; the terminator keeps the log line below from
  // reading uninitialised bytes.
  errorBuffer[0] = '\0';

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // Only web protocols, also after a redirect, and a bounded redirect chain:
  // a URL from a configuration must not reach file://, smb:// or the like.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpManager::OnHeaderLine);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpManager::OnBodyData);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
  if (!body.empty()) {
    // libcurl keeps this pointer without copying, so `body` must stay unchanged until the transfer
    // returns. Setting it also turns the request into a POST, and the explicit size lets the body
    // contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (!pem.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &HttpManager::OnSslContext);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<char*>(pem.c_str()));
  }

  struct curl_slist* headerList = nullptr;
  headerList = curl_slist_append(headerList, "User-Agent: Brindlecast");
  if (!body.empty()) headerList = curl_slist_append(headerList, ("Content-Type: " + contentType).c_str());
  bool haveCached = false;
  CacheEntry cached;
  {
    std::lock_guard<std::mutex> lock(cacheLock);
    auto it = cache.find(url);
    if (it != cache.end()) {
      cached = it->second;  // a copy: another thread may evict the entry meanwhile
      haveCached = true;
    }
  }
  if (haveCached)
    headerList = curl_slist_append(headerList, ("If-None-Match: \"" + cached.etag + "\"").c_str());

  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response->headers);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  // Runs after all options above so the caller can override any of them, and before the transfer,
  // when changes still count.
  if (hook) hook(curl);

  const CURLcode code = curl_easy_perform(curl);
  response->curlCode = code;
  curl_slist_free_all(headerList);
  // Tested before the general error branch because the abort also arrives as a curl error. The
  // partial body is dropped here, whereas other failures leave whatever had been received in the
  // response.
  if (response->bodyTooLarge) {
    Logger::Log("Http body larger than " + std::to_string(maxBodyBytes) + " bytes, transfer aborted: " +
                    RedactCredentials(url),
                Logger::Warning);
    response->body.clear();
    response->body.shrink_to_fit();
    curl_easy_cleanup(curl);
    return response;
  }
  if (code != CURLE_OK) {
    Logger::Log("Curl error: " + std::to_string(code) + " - " + curl_easy_strerror(code) + ", " +
                    RedactCredentials(errorBuffer),
                Logger::Warning);
    curl_easy_cleanup(curl);
    return response;
  }

  long status = 500;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response->status = static_cast<int32_t>(status);
  curl_easy_cleanup(curl);

  // The caller sees the stored answer, for example status 200 with its body, not the bare 304.
  // `storedAt` is not renewed, so eviction goes by when an answer was stored, not by when it was
  // last used.
  if (response->status == 304 && haveCached) {
    response->curlCode = cached.curlCode;
    response->status = cached.status;
    response->headers = std::move(cached.headers);
    response->body = std::move(cached.body);
    return response;
  }

  std::string etag;
  bool haveTag = false;
  for (const std::string& line : response->headers) {
    const size_t at = line.find("ETag");
    if (at == std::string::npos) continue;
    std::vector<std::string> parts;
    // Splitting ETag: "abc" at the quotes puts abc in parts[1]; a tag without quotes yields no
    // second part and is not stored.
    StringUtils::Split(line.substr(at), '"', parts);
    if (parts.size() >= 2) {
      etag = parts[1];
      haveTag = true;  // the last tagged answer of a redirect chain wins
    }
  }
  if (haveTag) {
    // The entry is filled before the lock is taken, so copying a large body does not hold up other
    // threads.
    CacheEntry entry;
    entry.etag = etag;
    entry.curlCode = response->curlCode;
    entry.status = response->status;
    entry.headers = response->headers;
    entry.body = response->body;
    entry.storedAt = static_cast<uint32_t>(time(nullptr));
    std::lock_guard<std::mutex> lock(cacheLock);
    cache[url] = std::move(entry);
    // Trimming under the same lock as the insert means other threads never see more than
    // kMaxCacheEntries; a sixth URL pushes out the oldest.
    TrimCacheLocked(kMaxCacheEntries);
  }
  return response;
}

// The caller must already hold cacheLock. The mutex is not recursive, so code holding it has to
// call this and not TrimCache. Among entries stored in the same second, the strict comparison
// evicts the one whose URL sorts first.
void HttpManager::TrimCacheLocked(size_t maxEntries) {
  if (maxEntries == 0) {
    cache.clear();
    return;
  }
  while (cache.size() > maxEntries) {
    auto oldest = cache.begin();
    for (auto it = cache.begin(); it != cache.end(); ++it)
      if (it->second.storedAt < oldest->second.storedAt) oldest = it;
    cache.erase(oldest);
  }
}

void HttpManager::TrimCache(size_t maxEntries) {
  std::lock_guard<std::mutex> lock(cacheLock);
  TrimCacheLocked(maxEntries);
}

size_t HttpManager::CacheSize() {
  std::lock_guard<std::mutex> lock(cacheLock);
  return cache.size();
}

// `data` has no terminating NUL, hence the explicit length. Returning any other count would make
// libcurl abort the transfer.
size_t HttpManager::OnHeaderLine(char* data, size_t size, size_t count, void* list) {
  static_cast<std::vector<std::string>*>(list)->emplace_back(data, size * count);
  return size * count;
}

size_t HttpManager::OnBodyData(char* data, size_t size, size_t count, void* sinkPointer) {
  auto* sink = static_cast<BodySink*>(sinkPointer);
  const size_t n = size * count;
  std::string& body = sink->response->body;
  // Checking `n` first keeps the subtraction from wrapping, and subtracting avoids an overflow in
  // size + n. With a cap of 10 and 8 bytes held, 2 more pass (8 > 8 is false) and 3 more abort (8
  // > 7).
  if (n > sink->maxBytes || body.size() > sink->maxBytes - n) {
    sink->response->bodyTooLarge = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  body.append(data, n);
  return n;
}

// Adds the caller's certificates to the store of this connection's TLS context, cutting the text
// after each end marker because one PEM read yields one certificate. A block that fails is logged
// and the loop moves on to the next. Text after the last marker is ignored.
CURLcode HttpManager::OnSslContext(CURL*, void* sslContext, void* pemText) {
  static const std::string kEndMarker = "-----END CERTIFICATE-----";
  const std::string pem = static_cast<const char*>(pemText);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  size_t offset = 0;
  for (size_t p = pem.find(kEndMarker); p != std::string::npos; p = pem.find(kEndMarker, offset)) {
    const std::string block = pem.substr(offset, p + kEndMarker.size() - offset);
    offset = p + kEndMarker.size();
    BIO* bio = BIO_new_mem_buf(block.c_str(), -1);
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (!cert) Logger::Log("PEM_read_bio_X509 failed.", Logger::Error);
    if (!cert || X509_STORE_add_cert(store, cert) != 1)
      Logger::Log("Error adding certificate.", Logger::Error);
    // The store holds its own reference, so this one is released whether or not the add succeeded;
    // both free functions accept null.
    X509_free(cert);
    BIO_free(bio);
  }
  return CURLE_OK;
}

std::string HttpManager::UrlEncode(const std::string& text) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::string();
  char* escaped = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()));
  // Copied because the escaped text belongs to libcurl and is released on the next line. A failed
  // escape gives an empty string.
  std::string out = escaped ? escaped : "";
  curl_free(escaped);
  curl_easy_cleanup(curl);
  return out;
}

void HttpManager::ParseHeader(const std::string& line, std::string& name, std::string& value) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  name = line.substr(0, colon);
  const size_t cr = line.find('\r', colon);
  // Only the first colon separates, so values may contain more: in "Host: a:80\r\n" the colon is
  // at 4 and the "\r" at 10, giving the 5 characters " a:80" before trimming.
  value = line.substr(colon + 1, cr == std::string::npos ? std::string::npos : cr - colon - 1);
  StringUtils::Trim(name);
  StringUtils::Trim(value);
}
