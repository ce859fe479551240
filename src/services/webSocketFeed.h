#pragma once

#include <rapidjson/document.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What a service fed by a WebSocket client ("pip", "screen-sharing") takes
// from its connection. A service class that is fed this way derives from it
// beside Service; the connection hands messages only to a running service of
// its type that has this interface.
//
// Every call runs on the WebSocket server thread; the service queues the item
// under its own lock and wakes its worker.
class WebSocketFeed {
public:
    virtual ~WebSocketFeed() = default;
    // A text message of the bound client, parsed (the callee copies what it keeps).
    virtual void OnTextMessage(const rapidjson::Document& message) = 0;
    // A binary message of the bound client: one JPEG frame.
    virtual void OnBinaryMessage(const std::string& frame) = 0;
    // The bound client is gone.
    virtual void OnConnectionClosed() = 0;
};

// The queue between a feeding client and the service's worker, shared by the
// services fed this way. The feeders run on the WebSocket server thread; the
// worker waits on queueCondition under queueMutex, which guards only the queue
// and is never held while drawing or showing.
class QueuedWebSocketFeed : public WebSocketFeed {
public:
    enum QueueKind : int { kMessage = 0, kFrame = 1, kClosed = 2 };
    struct QueueData {
        int kind = kFrame;
        rapidjson::Document document;  // kMessage: a deep copy of the message
        std::string data;              // kFrame: the JPEG bytes
    };
    // Which waiting frame a new frame replaces, so a slow worker shows only the
    // newest picture; commands and closing notices always keep their order.
    enum class FrameReplacement {
        kEveryWaitingFrame,  // frames anywhere in the queue
        kFrameAtBack,        // only a frame at the end, behind every command
    };

    explicit QueuedWebSocketFeed(FrameReplacement replacement) : replacement(replacement) {}

    void OnTextMessage(const rapidjson::Document& message) override {
        if (!AcceptsFeed()) return;
        auto item = std::make_shared<QueueData>();
        item->kind = kMessage;
        item->document.CopyFrom(message, item->document.GetAllocator());
        Push(std::move(item));
    }
    void OnBinaryMessage(const std::string& frame) override {
        if (!AcceptsFeed()) return;
        auto item = std::make_shared<QueueData>();
        item->kind = kFrame;
        item->data = frame;
        Push(std::move(item));
    }
    void OnConnectionClosed() override {
        if (!AcceptsFeed()) return;
        auto item = std::make_shared<QueueData>();
        item->kind = kClosed;
        Push(std::move(item));
    }

    size_t QueueSize() {
        std::lock_guard<std::mutex> lock(queueMutex);
        return queue.size();
    }
    // The kinds waiting, front first.
    std::vector<int> QueueKinds() {
        std::lock_guard<std::mutex> lock(queueMutex);
        std::vector<int> kinds;
        for (const auto& item : queue) kinds.push_back(item->kind);
        return kinds;
    }

protected:
    // What a fed service's worker does with the items the loop below takes.
    struct FeedWork {
        std::function<bool()> stopRequested;
        // Draws and shows one frame; logs its own failures.
        std::function<void(const QueueData& frame)> showFrame;
        // The client has gone: its picture goes too.
        std::function<void()> removePicture;
    };
    // The worker loop of a fed service, until a stop is requested: items in
    // their order; a command switches fullscreen ("<logPrefix>unknown command
    // received: " for any other command), a frame goes to showFrame, a closing
    // notice ends fullscreen and removes the picture.
    void RunFeed(const std::string& logPrefix, const FeedWork& work);

    // False while the service takes its pictures elsewhere, so a stray client
    // cannot disturb it. Called on the WebSocket server thread.
    virtual bool AcceptsFeed() const { return true; }

    // Wakes a worker waiting on the queue, e.g. to see a stop request.
    void WakeWorker() {
        std::lock_guard<std::mutex> lock(queueMutex);
        queueCondition.notify_one();
    }
    void ClearQueue() {
        std::lock_guard<std::mutex> lock(queueMutex);
        queue.clear();
    }

    std::mutex queueMutex;
    std::condition_variable queueCondition;
    std::deque<std::shared_ptr<QueueData>> queue;
    // Switched by the client's commands, ended by its leaving; worker only.
    bool fullscreen = false;

private:
    void Push(std::shared_ptr<QueueData> item) {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (item->kind == kFrame) {
            if (replacement == FrameReplacement::kEveryWaitingFrame) {
                for (auto it = queue.begin(); it != queue.end();) {
                    it = (*it)->kind == kFrame ? queue.erase(it) : it + 1;
                }
            } else if (!queue.empty() && queue.back()->kind == kFrame) {
                queue.pop_back();
            }
        }
        queue.push_back(std::move(item));
        queueCondition.notify_one();
    }

    const FrameReplacement replacement;
};
