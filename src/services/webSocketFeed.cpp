/*
 * Runs the worker side of the feed queue: it sleeps until an item or a stop request arrives, takes
 * one item under the lock and handles it after releasing the lock. The connection's thread can
 * therefore queue more while a frame is drawn.
 */
#include "services/webSocketFeed.h"

#include "services/serviceConfig.h"
#include "utils/logger.h"

void QueuedWebSocketFeed::RunFeed(const std::string& logPrefix, const FeedWork& work) {
    while (!work.stopRequested()) {
        std::shared_ptr<QueueData> item;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            // The predicate is tested before sleeping, so an item queued earlier is not missed. A
            // stop wins over waiting items, which stay queued.
            queueCondition.wait(lock, [&] { return !queue.empty() || work.stopRequested(); });
            if (work.stopRequested()) break;
            item = std::move(queue.front());
            queue.pop_front();
        }
        if (item->kind == kMessage) {
            try {
                const std::string command = ServiceConfig::GetString(item->document, "command");
                if (command == "ENABLE_FULLSCREEN") {
                    fullscreen = true;
                } else if (command == "DISABLE_FULLSCREEN") {
                    fullscreen = false;
                } else {
                    Logger::Log(logPrefix + "unknown command received: " + Logger::EscapeControl(command),
                                Logger::Warning);
                }
            } catch (const ServiceConfig::ConfigError& error) {
                // Caught inside the loop, so one malformed message does not end the worker.
                Logger::Log("unknown message received: " + Logger::EscapeControl(error.what()), Logger::Warning);
            }
        } else if (item->kind == kFrame) {
            work.showFrame(*item);
        } else {
            fullscreen = false;
            work.removePicture();
        }
    }
}
