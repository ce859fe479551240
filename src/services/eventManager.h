#pragma once

#include <axsdk/axevent.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

// Follows the states of the camera's I/O ports through the event library.
// One subscription covers every port; it is made when the first listener is
// added. Events arrive on the glib main loop.
class EventManager {
public:
    using Callback = std::function<void(int port, bool active, void* userData)>;

    struct Listener {
        Callback callback;  // may be empty
        void* userData = nullptr;
    };

    struct PortEntry {
        std::map<std::string, Listener> listeners;
        int state = -1;  // -1 until an event for the port arrives, then 0 or 1
    };

    EventManager();
    ~EventManager();
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    // port -1: every port (the only form the program uses).
    void Subscribe(int port);
    // Subscribes to every port first when not subscribed. Port -1 is a
    // wildcard entry: every event sets its state and calls its listeners.
    void AddListener(const std::string& name, int port, Callback callback, void* userData);
    void RemoveListener(const std::string& name, int port);
    // 1 active, 0 inactive, -1 when no event for the port has been seen.
    int GetInputState(int port);

    static void OnEvent(guint subscription, AXEvent* event, gpointer userData);

private:
    AXEventHandler* handler = nullptr;
    guint subscriptionId = 0;
    std::map<int, PortEntry> ports;
    std::mutex mutex;           // guards ports and subscriptionId
    std::mutex subscribeMutex;  // taken before mutex, around the first subscription
};
