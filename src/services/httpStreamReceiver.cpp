/*
 * Runs one libcurl transfer on a thread of its own and passes header lines and body chunks to
 * plain function callbacks. The constructor starts the thread; it sets up an easy handle and
 * blocks in curl_easy_perform, and libcurl calls the three static handlers from inside that call.
 * The outside steers it only through the stop flag: the destructor sets it, the next handler call
 * sees it and aborts, and the join then returns.
 */
#include "services/httpStreamReceiver.h"

#include <chrono>
#include <utility>

#include "utils/logger.h"
#include "utils/targetGuard.h"

namespace {

int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

HttpStreamReceiver::Times& HttpStreamReceiver::times() {
    static Times t;
    return t;
}

HttpStreamReceiver::HttpStreamReceiver(std::string url_, DataCallback onHeader_, DataCallback onBody_,
                                       FinishedCallback onFinished_, void* user_, int connectTimeoutSeconds_,
                                       TargetGuard* guard_)
    : url(std::move(url_)),
      onHeader(onHeader_),
      onBody(onBody_),
      onFinished(onFinished_),
      user(user_),
      connectTimeoutSeconds(connectTimeoutSeconds_),
      guard(guard_),
      stallMs(times().stall.count()),
      lastProgressMs(monotonicMs()) {
    // Started in the body, when every other member has its value: the new thread may read them at
    // once.
    thread = std::thread(&HttpStreamReceiver::Receive, this);
}

HttpStreamReceiver::~HttpStreamReceiver() {
    stop.store(true);
    if (thread.joinable()) thread.join();
}

void HttpStreamReceiver::Receive() {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        Logger::Log("HttpStreamReceiver error: cannot create a transfer", Logger::Error);
        // Cleared before the finished callback, so a user that asks IsRunning() from there gets
        // false.
        running.store(false);
        // The user may be waiting for the end of the transfer: tell it.
        if (onFinished) onFinished(user);
        return;
    }
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeoutSeconds));
    // Keeps libcurl from using signals for its time-outs, which is not sound in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpStreamReceiver::OnHeaderData);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpStreamReceiver::OnBodyData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &HttpStreamReceiver::OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    // Progress calls are off by default; without this OnProgress would not run, and neither a
    // stall nor a stop during silence would end the transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    if (guard) guard->Apply(curl);

    const CURLcode code = curl_easy_perform(curl);
    // A stop makes a handler abort, so curl reports a failure that is expected and not logged as
    // one. A stall leaves stop unset and is logged as an error.
    if (!stop.load() && code != CURLE_OK) {
        Logger::Log("HttpStreamReceiver error: " + std::to_string(static_cast<int>(code)) + " - " +
                        curl_easy_strerror(code),
                    Logger::Error);
        Logger::Log(std::string("HttpStreamReceiver error buffer: ") + errorBuffer, Logger::Error);
    } else {
        Logger::Log("HttpStreamReceiver stream finished without any errors", Logger::Debug);
    }
    curl_easy_cleanup(curl);
    running.store(false);
    if (onFinished) onFinished(user);
}

size_t HttpStreamReceiver::OnHeaderData(char* data, size_t size, size_t count, void* self) {
    auto* receiver = static_cast<HttpStreamReceiver*>(self);
    // A count other than the one delivered makes libcurl give up the transfer with a write error.
    if (receiver->stop.load()) return 0;
    if (receiver->onHeader) receiver->onHeader(std::string(data, size * count), receiver->user);
    return size * count;
}

size_t HttpStreamReceiver::OnBodyData(char* data, size_t size, size_t count, void* self) {
    auto* receiver = static_cast<HttpStreamReceiver*>(self);
    if (receiver->stop.load()) return 0;
    if (receiver->onBody) receiver->onBody(std::string(data, size * count), receiver->user);
    return size * count;
}

int HttpStreamReceiver::OnProgress(void* self, curl_off_t, curl_off_t downloadNow, curl_off_t, curl_off_t) {
    auto* receiver = static_cast<HttpStreamReceiver*>(self);
    // Also ends a transfer that is connecting or silent, so a stop never
    // waits for the stall or connect time-out (the callback runs about once
    // a second while nothing arrives).
    if (receiver->stop.load()) return 1;
    const int64_t now = monotonicMs();
    // The clock starts at construction, so time spent connecting counts as silence too. With
    // stallMs 9000 and the last change at 20000, a call at 29000 lets the transfer go on and one
    // at 29001 ends it. Any change of the count is progress, a drop included.
    if (downloadNow == receiver->lastDownloaded) {
        return now - receiver->lastProgressMs > receiver->stallMs ? 1 : 0;
    }
    receiver->lastDownloaded = downloadNow;
    receiver->lastProgressMs = now;
    return 0;
}
