#pragma once

#include <glib.h>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class EventManager;
class Service;

// Turns the services document into running overlay services. A new document
// may come from any thread and is applied later on the glib main loop; while
// services are enabled a 1-second tick there starts and stops each service by
// its weekly schedule or its input-port rule and announces every start and
// stop to the event clients.
class ServiceManager {
public:
    struct ServiceConfiguration {
        bool enabled = false;
        std::string automationType;  // "schedule", "input" + digit, or any other text
        bool invertInput = false;    // run while the input is inactive
        std::string schedule;        // weekly schedule; empty means always
        std::shared_ptr<Service> service;
        bool seen = true;            // matched by an element of the last parse
        int inputPort = -1;          // registered with the event manager; -1 before
        // The event manager the input rule reads and registers with.
        std::shared_ptr<EventManager> eventManager;

        ServiceConfiguration() = default;
        ServiceConfiguration(const ServiceConfiguration&) = delete;
        ServiceConfiguration& operator=(const ServiceConfiguration&) = delete;
        // Stops the service with its overlays and drops its input listener.
        ~ServiceConfiguration();

        bool ShouldRun();
        bool ShouldRun(std::time_t now);
    };

    using ServiceFactory = std::function<std::shared_ptr<Service>(
        int type, int id, const std::string& customName, const std::vector<int>& cameras, int zIndex)>;
    // Where "ServiceStart"/"ServiceStop" events go (the WebSocket server's
    // event cache and broadcast); keyType is "ServiceState".
    using EventSender = std::function<void(const std::string& keyType, int serviceId, const std::string& message)>;
    // Drops the cached events of a removed service.
    using EventRemover = std::function<void(int serviceId)>;

    // The program's factory table (serviceFactory.h).
    ServiceManager();
    explicit ServiceManager(ServiceFactory factory);
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // Any thread: keeps the text and applies it on the main loop; a newer
    // text replaces one still pending.
    void SetConfiguration(const std::string& text);
    bool ApplyConfiguration();
    bool ParseServices();
    void StartServices();
    void StopServices();
    // The scheduling tick; true so that the timer repeats.
    bool UpdateServices();
    bool IsScheduled() const { return tickId != 0; }

    // Any thread. id -1 matches any service, an empty name any name; the name
    // is compared with the custom name without regard to ASCII case.
    std::shared_ptr<ServiceConfiguration> FindService(int id, const std::string& name);
    // An empty id text is -1; a text without a leading number finds nothing.
    std::shared_ptr<ServiceConfiguration> FindServiceByText(const std::string& idText, const std::string& name);
    // Any thread: a copy of the list, in order.
    std::vector<std::shared_ptr<ServiceConfiguration>> GetConfigurations();

    // Start-up seams, set on the main thread before the main loop runs.
    void SetEventManager(std::shared_ptr<EventManager> manager);
    void SetEventSender(EventSender sender);
    void SetEventRemover(EventRemover remover);

    static std::string StartEventText(int serviceId);
    static std::string StopEventText(int serviceId);

private:
    static gboolean onApply(gpointer self);
    static gboolean onTick(gpointer self);
    void releaseAll();
    void sendEvent(int serviceId, const std::string& message);

    ServiceFactory factory;
    std::string currentText;
    std::vector<std::shared_ptr<ServiceConfiguration>> configurations;
    guint tickId = 0;
    std::mutex mutex;  // pending text and apply id, changes of the configurations list, seams
    guint pendingApplyId = 0;
    std::shared_ptr<const std::string> pendingText;
    std::shared_ptr<EventManager> eventManager;
    EventSender eventSender;
    EventRemover eventRemover;
};
