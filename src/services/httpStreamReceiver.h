#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

class TargetGuard;

// One long-lived HTTP GET (an endless MJPEG stream) on a thread of its own.
// Every response header line and body chunk goes to the callbacks as the
// transfer delivers them; the finished callback runs once when the transfer
// has ended, whatever the reason. The transfer starts at construction and is
// stopped and joined at destruction; a receiver is never restarted.
//
// Only http and https are requested, redirects included (at most
// kMaxRedirects). Credentials travel in the URL's user-info part and answer
// whichever authentication the server asks for.
//
// A peer that sends nothing for more than times().stall ends the transfer.
// Callbacks run on the receiver thread only; none runs after IsRunning()
// has turned false except the finished callback, which follows at once.
// The object behind `user` must outlive the receiver. Never destroy a
// receiver from its own callbacks.
class HttpStreamReceiver {
public:
    using DataCallback = void (*)(const std::string& data, void* user);
    using FinishedCallback = void (*)(void* user);

    static constexpr long kMaxRedirects = 5;

    // Delays of every receiver, read when it starts; tests shorten them.
    struct Times {
        // Silence that ends a transfer: a camera's MJPEG interface sends
        // several frames a second, so this long without a byte is a dead peer.
        // Checked when the transfer reports progress, about once a second.
        std::chrono::milliseconds stall{std::chrono::seconds(9)};
    };
    static Times& times();

    // `guard`, when given, checks every connection the transfer opens; it
    // must outlive the receiver.
    HttpStreamReceiver(std::string url, DataCallback onHeader, DataCallback onBody, FinishedCallback onFinished,
                       void* user, int connectTimeoutSeconds, TargetGuard* guard = nullptr);
    ~HttpStreamReceiver();
    HttpStreamReceiver(const HttpStreamReceiver&) = delete;
    HttpStreamReceiver& operator=(const HttpStreamReceiver&) = delete;

    bool IsRunning() const { return running.load(); }

private:
    void Receive();
    static size_t OnHeaderData(char* data, size_t size, size_t count, void* self);
    static size_t OnBodyData(char* data, size_t size, size_t count, void* self);
    static int OnProgress(void* self, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t uploadTotal,
                          curl_off_t uploadNow);

    std::string url;
    DataCallback onHeader;
    DataCallback onBody;
    FinishedCallback onFinished;
    void* user;
    int connectTimeoutSeconds;  // seconds
    TargetGuard* guard;
    int64_t stallMs;               // times().stall when the receiver started
    int64_t lastProgressMs;        // monotonic milliseconds when the downloaded count last changed
    curl_off_t lastDownloaded = 0;  // bytes
    std::atomic<bool> stop{false};
    std::atomic<bool> running{true};
    std::thread thread;
};
