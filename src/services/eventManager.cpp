/*
 * Receives input port events from the Axis event system and passes them on to named listeners,
 * remembering the last state of each port. The first AddListener makes one subscription for all
 * ports, and OnEvent sorts the events by port. Port -1 stands for any port, both in the
 * subscription and as a listener key. `mutex` guards the port table and the subscription id.
 */
#include "services/eventManager.h"

#include <utility>
#include <vector>

#include "utils/logger.h"

EventManager::EventManager() : handler(ax_event_handler_new()) {}

EventManager::~EventManager() {
    if (handler != nullptr) {
        ax_event_handler_free(handler);  // ends the subscription: no callback after this
    }
    std::lock_guard<std::mutex> lock(mutex);
    ports.clear();
}

void EventManager::Subscribe(int port) {
    AXEventKeyValueSet* set = ax_event_key_value_set_new();
    ax_event_key_value_set_add_key_values(set, nullptr,
        "topic0", "tns1", "Device", AX_VALUE_TYPE_STRING,
        "topic1", "tnsaxis", "IO", AX_VALUE_TYPE_STRING,
        "topic2", "tnsaxis", "Port", AX_VALUE_TYPE_STRING,
        nullptr);
    if (port != -1) {
        // Added only for a specific port; without this key the subscription matches events of all
        // ports.
        ax_event_key_value_set_add_key_value(set, "port", nullptr, &port, AX_VALUE_TYPE_INT, nullptr);
    }
    guint id = 0;
    // A failed subscription is not reported: ports keep the state -1 and
    // services with an input rule do not run.
    ax_event_handler_subscribe(handler, set, &id, &EventManager::OnEvent, this, nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex);
        subscriptionId = id;
    }
    ax_event_key_value_set_free(set);
}

// The port only selects the table entry, as the subscription covers all ports. Adding the same
// name again for a port replaces its callback. While the subscription id is still 0, each call
// tries to subscribe again.
void EventManager::AddListener(const std::string& name, int port, Callback callback, void* userData) {
    {
        // Two first listeners at once still make one subscription.
        std::lock_guard<std::mutex> subscribing(subscribeMutex);
        bool subscribed = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            subscribed = subscriptionId != 0;
        }
        if (!subscribed) {
            Subscribe(-1);
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    ports[port].listeners[name] = Listener{std::move(callback), userData};
}

void EventManager::RemoveListener(const std::string& name, int port) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = ports.find(port);
    if (it != ports.end()) {
        // The port entry itself stays, so its last state can still be read.
        it->second.listeners.erase(name);
    }
}

int EventManager::GetInputState(int port) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = ports.find(port);
    return it == ports.end() ? -1 : it->second.state;
}

void EventManager::OnEvent(guint, AXEvent* event, gpointer userData) {
    auto* self = static_cast<EventManager*>(userData);
    Logger::Log("Subscribe event callback", Logger::Debug);
    const AXEventKeyValueSet* set = ax_event_get_key_value_set(event);
    gint port = 0;
    gboolean state = FALSE;
    const bool hasPort = ax_event_key_value_set_get_integer(set, "port", nullptr, &port, nullptr);
    if (hasPort) {
        Logger::Log("Input port: " + std::to_string(port), Logger::Debug);
    }
    const bool hasState = ax_event_key_value_set_get_boolean(set, "state", nullptr, &state, nullptr);
    if (hasState) {
        Logger::Log(std::string("Input state: ") + (state ? "1" : "0"), Logger::Debug);
    }
    if (!hasPort || !hasState) {
        return;
    }
    std::vector<std::pair<Callback, void*>> calls;
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        // Creates the entry even without listeners, so that GetInputState knows the state from now
        // on.
        self->ports.try_emplace(port);
        for (auto& [entryPort, entry] : self->ports) {
            // An event for port 3 updates entries 3 and -1 and leaves entry 2 alone. Entry -1 thus
            // holds the state from the latest event of any port.
            if (entryPort != port && entryPort != -1) {
                continue;
            }
            entry.state = state ? 1 : 0;
            for (auto& [name, listener] : entry.listeners) {
                if (listener.callback) {
                    calls.emplace_back(listener.callback, listener.userData);
                }
            }
        }
    }
    // Runs on copies after the lock is released. A callback may therefore call GetInputState or
    // AddListener, which would deadlock on the non-recursive mutex otherwise.
    for (auto& [callback, data] : calls) {
        callback(port, state != FALSE, data);
    }
}
