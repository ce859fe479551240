/*
 * Keeps a list of live services in line with the newest JSON text and drives their starts and
 * stops. SetConfiguration parks the text and schedules one callback on the main loop;
 * ApplyConfiguration skips a text equal to the one applied last, and ParseServices reuses, creates
 * or releases entries, so a service whose identity is unchanged survives a new document. From
 * StartServices on, a one-second timer compares each entry's ShouldRun with the service's actual
 * state. The list is changed under the mutex but walked without it on the main loop, while lookups
 * from other threads lock and receive shared pointers.
 */
#include "services/serviceManager.h"

#include "api/servicesEndpoints.h"

#include <rapidjson/document.h>

#include <sstream>
#include <utility>

#include "services/eventManager.h"
#include "services/service.h"
#include "services/serviceFactory.h"
#include "utils/logger.h"
#include "utils/stringUtils.h"
#include "utils/weeklySchedule.h"

namespace {

// The reader's kinds: a JSON integer is written without fraction or exponent
// and fits 32 signed bits; a value of another kind counts as absent.
bool isJsonInt(const rapidjson::Value& object, const char* key) {
    auto it = object.FindMember(key);
    return it != object.MemberEnd() && it->value.IsInt();
}

// The kind test must come first, since rapidjson's operator[] asserts that the member exists.
// ParseServices reads an "id" of 7.0 or "7" as its fallback -1.
int intOr(const rapidjson::Value& object, const char* key, int fallback) {
    return isJsonInt(object, key) ? object[key].GetInt() : fallback;
}

// The length is passed along so that a text with an embedded NUL is kept whole.
std::string stringOr(const rapidjson::Value& object, const char* key, const std::string& fallback) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsString()) {
        return fallback;
    }
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

// An array in "cameraList" takes precedence over "camera", even when it yields nothing: ["1", 2]
// gives {2}, and [] gives {0} although "camera" may hold 3. The result is never empty, because
// camera 0 stands in.
std::vector<int> readCameras(const rapidjson::Value& object) {
    std::vector<int> cameras;
    auto list = object.FindMember("cameraList");
    if (list != object.MemberEnd() && list->value.IsArray()) {
        for (const auto& entry : list->value.GetArray()) {
            if (entry.IsInt()) {
                cameras.push_back(entry.GetInt());
            }
        }
    } else if (isJsonInt(object, "camera")) {
        cameras.push_back(object["camera"].GetInt());
    }
    if (cameras.empty()) {
        cameras.push_back(0);
    }
    return cameras;
}

}  // namespace

// ---------------------------------------------------------------------------
// ServiceConfiguration

ServiceManager::ServiceConfiguration::~ServiceConfiguration() {
    if (service) {
        service->Stop(false);
    }
    // inputPort leaves -1 only when ShouldRun registers a listener, so an entry that never used an
    // input rule has nothing to drop. The id text and port must be the pair given to AddListener.
    if (inputPort != -1 && eventManager && service) {
        eventManager->RemoveListener(std::to_string(service->GetId()), inputPort);
    }
}

bool ServiceManager::ServiceConfiguration::ShouldRun() {
    return ShouldRun(std::time(nullptr));
}

// Not a pure test: the first evaluation of an input rule also registers the listener. The basic
// conditions come first, so a disabled or unconfigured service never registers.
bool ServiceManager::ServiceConfiguration::ShouldRun(std::time_t now) {
    if (!enabled || !service || !service->IsConfigured()) {
        return false;
    }
    // The schedule binds only when the type is exactly "schedule"; with another type its text is
    // ignored. A type that doesn't contain "input" then runs whenever the service is enabled and
    // configured.
    if (automationType == "schedule" && !schedule.empty() && !WeeklySchedule::IsInside(now, schedule)) {
        return false;
    }
    if (automationType.find("input") == std::string::npos) {
        return true;
    }
    // One digit after "input"; a bare "input" gives a port no event carries.
    const int port = automationType.size() > 5 ? static_cast<unsigned char>(automationType[5]) - '0' : -'0';
    // Without an event manager the input state is unknown, so the service stays stopped;
    // UpdateServices supplies the manager once one is set.
    if (!eventManager) {
        return false;
    }
    if (inputPort == -1) {
        inputPort = port;
        eventManager->AddListener(std::to_string(service->GetId()), port, nullptr, nullptr);
    }
    // A state other than 0 or 1 keeps the service stopped with and without inversion.
    const int state = eventManager->GetInputState(port);
    return invertInput ? state == 0 : state == 1;
}

// ---------------------------------------------------------------------------
// ServiceManager

ServiceManager::ServiceManager() : ServiceManager(ServiceFactory(&createService)) {}

ServiceManager::ServiceManager(ServiceFactory factory_) : factory(std::move(factory_)) {}

ServiceManager::~ServiceManager() {
    // Removes the tick timer before the list is emptied, so no tick can start a service again
    // during destruction.
    StopServices();
    std::vector<std::shared_ptr<ServiceConfiguration>> released;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The scheduled source holds a raw pointer to this object and would call onApply on it
        // after its destruction.
        if (pendingApplyId != 0) {
            g_source_remove(pendingApplyId);
            pendingApplyId = 0;
        }
        pendingText.reset();
        released.swap(configurations);
    }
    released.clear();  // joins workers: outside the lock
}

// Entries already in the list are not touched here; those without a manager pick this one up at
// the next UpdateServices.
void ServiceManager::SetEventManager(std::shared_ptr<EventManager> manager) {
    std::lock_guard<std::mutex> lock(mutex);
    eventManager = std::move(manager);
}

void ServiceManager::SetEventSender(EventSender sender) {
    std::lock_guard<std::mutex> lock(mutex);
    eventSender = std::move(sender);
}

void ServiceManager::SetEventRemover(EventRemover remover) {
    std::lock_guard<std::mutex> lock(mutex);
    eventRemover = std::move(remover);
}

std::string ServiceManager::StartEventText(int serviceId) {
    return "{\"type\":\"ServiceStart\",\"serviceId\":" + std::to_string(serviceId) + "}";
}

std::string ServiceManager::StopEventText(int serviceId) {
    return "{\"type\":\"ServiceStop\",\"serviceId\":" + std::to_string(serviceId) + "}";
}

void ServiceManager::SetConfiguration(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    pendingText = std::make_shared<const std::string>(text);
    // One pending apply at a time; it reads whatever text is newest when it runs.
    if (pendingApplyId == 0) {
        // This is the timer's priority too; the usual idle priority would let a busy main loop
        // hold the new configuration back.
        pendingApplyId = g_idle_add_full(G_PRIORITY_DEFAULT, &ServiceManager::onApply, this, nullptr);
    }
}

// The id has to be cleared before ApplyConfiguration runs. Otherwise that call would remove the
// source now being dispatched, and a SetConfiguration arriving in the meantime would schedule
// nothing for its text.
gboolean ServiceManager::onApply(gpointer data) {
    auto* self = static_cast<ServiceManager*>(data);
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->pendingApplyId = 0;  // this source ends with this call
    }
    self->ApplyConfiguration();
    return G_SOURCE_REMOVE;
}

gboolean ServiceManager::onTick(gpointer self) {
    return static_cast<ServiceManager*>(self)->UpdateServices() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Returns false on every path, so the result says nothing about success.
bool ServiceManager::ApplyConfiguration() {
    std::shared_ptr<const std::string> text;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Called directly, or a newer text scheduled another apply: this one
        // takes the newest text, so the scheduled source would only repeat it
        // (and must not outlive the manager).
        if (pendingApplyId != 0) {
            g_source_remove(pendingApplyId);
            pendingApplyId = 0;
        }
        // The pending text is kept after use; a further call finds it equal to currentText and
        // does nothing.
        text = pendingText;
    }
    if (!text || *text == currentText) {
        return false;
    }
    // Remembered before parsing, so a text that fails is not parsed and logged again when the same
    // text is sent twice.
    currentText = *text;
    ParseServices();
    // With the tick running, the new list takes effect at once instead of up to a second later.
    // Without it nothing is started here; that is left to StartServices.
    if (tickId != 0) {
        UpdateServices();
    }
    return false;
}

// Destroying an entry stops its service, which may take time, so the list is emptied under the
// lock and the entries are let go after it. An entry another thread still holds lives until that
// thread drops it.
void ServiceManager::releaseAll() {
    std::vector<std::shared_ptr<ServiceConfiguration>> released;
    {
        std::lock_guard<std::mutex> lock(mutex);
        released.swap(configurations);
    }
    released.clear();
}

// Works by mark and sweep: every entry is marked unseen, each usable element marks or creates its
// entry, and what remains unseen is removed. An element that is skipped therefore also ends the
// service it described before. False means the whole document was unusable.
bool ServiceManager::ParseServices() {
    rapidjson::Document document;
    // The endpoints' rules, depth limit included: a hand-edited file nested
    // deeply enough would otherwise exhaust the stack of any recursive reader.
    const bool parsed = parseJsonDocument(currentText, document);
    if (!parsed || !document.IsObject() || document.MemberCount() == 0 || !document.HasMember("services") ||
        !document["services"].IsArray()) {
        // Credentials masked as in the "Services" mirror; a text that is no
        // JSON could hold them anywhere, so only its length is told.
        Logger::Log("Invalid parameter \"Services\": Missing attribute, invalid type or JSON parse error\n" +
                        (parsed ? servicesParameterMirror(currentText)
                                : "(" + std::to_string(currentText.size()) + " bytes that are no JSON document)"),
                    Logger::Error);
        // An unusable document leaves no services at all; the previous ones are not kept.
        releaseAll();
        return false;
    }

    for (auto& configuration : configurations) {
        configuration->seen = false;
    }

    rapidjson::Value& services = document["services"];
    for (rapidjson::SizeType i = 0; i < services.Size(); ++i) {
        rapidjson::Value& element = services[i];
        if (!element.IsObject()) {
            continue;
        }
        // Only a JSON integer counts: "enabled": true is logged and the element skipped, while 0
        // keeps the service in the list but stopped.
        if (!isJsonInt(element, "enabled")) {
            Logger::Log("Invalid or missing parameter \"enabled\" of service: " + std::to_string(i), Logger::Error);
            continue;
        }
        const int id = intOr(element, "id", -1);
        const std::string customName = stringOr(element, "customName", "");
        const std::string automationType = stringOr(element, "automationType", "schedule");
        // Read-only iterators: C++20 finds the comparison of rapidjson's
        // mutable member iterators ambiguous.
        const rapidjson::Value& fields = element;
        auto invert = fields.FindMember("invertInput");
        const bool invertInput = invert != fields.MemberEnd() && invert->value.IsTrue();
        const std::string schedule = stringOr(element, "schedule", "");
        const std::vector<int> cameras = readCameras(element);
        const int zIndex = intOr(element, "zIndex", 0);
        auto nameMember = fields.FindMember("name");
        if (nameMember == fields.MemberEnd() || !nameMember->value.IsString()) {
            continue;
        }
        const std::string name(nameMember->value.GetString(), nameMember->value.GetStringLength());
        const int type = serviceTypeFromName(name);
        if (type == kUnknownServiceType) {
            Logger::Log("Unknown service name: " + name, Logger::Warning);
            continue;
        }

        std::shared_ptr<ServiceConfiguration> configuration;
        // These five values are a service's identity. Changing zIndex from 0 to 1 builds a new
        // service, and the old one goes in the sweep below, before UpdateServices can start its
        // successor; a changed schedule or enabled flag only updates the entry. Two elements equal
        // in all five share one entry, and the later one's settings win.
        for (auto& candidate : configurations) {
            const Service& s = *candidate->service;
            if (s.GetId() == id && s.GetCustomName() == customName && s.GetType() == type &&
                s.GetCameras() == cameras && s.GetZIndex() == zIndex) {
                configuration = candidate;
                break;
            }
        }
        if (!configuration) {
            // The factory is called without the mutex, so lookups from other threads don't wait
            // for a constructor.
            std::shared_ptr<Service> service = factory ? factory(type, id, customName, cameras, zIndex) : nullptr;
            if (!service) {
                // The factory makes no service of this type.
                Logger::Log("Unknown service name: " + name, Logger::Warning);
                continue;
            }
            configuration = std::make_shared<ServiceConfiguration>();
            std::lock_guard<std::mutex> lock(mutex);
            configuration->service = std::move(service);
            configuration->eventManager = eventManager;
            configurations.push_back(configuration);
        }
        configuration->seen = true;
        configuration->enabled = element["enabled"].GetInt() != 0;
        configuration->automationType = automationType;
        configuration->invertInput = invertInput;
        configuration->schedule = schedule;

        // Drops keys handled here, so the service does not see them; automationType and
        // invertInput stay in the element. This must follow the reads above, "enabled" included,
        // because it alters the element itself.
        for (const char* key : {"enabled", "id", "customName", "schedule", "camera", "cameraList", "zIndex", "name"}) {
            element.RemoveMember(key);
        }
        // Reached for reused entries as well, so a service gets its settings again with every
        // document applied, running or not.
        configuration->service->SetConfiguration(element);
    }

    // Walks backwards so that erasing an entry does not shift the ones still to be checked.
    for (size_t i = configurations.size(); i-- > 0;) {
        if (configurations[i]->seen) {
            continue;
        }
        std::shared_ptr<ServiceConfiguration> removed;
        EventRemover remover;
        const int id = configurations[i]->service->GetId();
        Logger::Log("Remove service: " + std::to_string(id), Logger::Debug);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Moved out of the list first, so that the destructor, which stops the service, runs
            // after the lock is released.
            removed = std::move(configurations[i]);
            configurations.erase(configurations.begin() + static_cast<std::ptrdiff_t>(i));
            remover = eventRemover;
        }
        removed.reset();  // stops the service unless another thread still holds it
        if (remover) {
            remover(id);
        }
    }
    return true;
}

// The sender is copied under the lock and called without it: the mutex is not recursive, so a
// sender that called FindService would otherwise deadlock.
void ServiceManager::sendEvent(int serviceId, const std::string& message) {
    EventSender sender;
    {
        std::lock_guard<std::mutex> lock(mutex);
        sender = eventSender;
    }
    if (sender) {
        sender("ServiceState", serviceId, message);
    }
}

// Acts only where the wanted and the actual state differ, so a service that keeps running is
// neither restarted nor announced again.
bool ServiceManager::UpdateServices() {
    std::shared_ptr<EventManager> events;
    {
        std::lock_guard<std::mutex> lock(mutex);
        events = eventManager;
    }
    // Only the main loop changes the list, so it is walked without the lock.
    for (size_t i = 0; i < configurations.size(); ++i) {
        // This copy keeps the entry alive for the whole pass through the loop body.
        std::shared_ptr<ServiceConfiguration> configuration = configurations[i];
        if (!configuration->eventManager && events) {
            configuration->eventManager = events;
        }
        const bool run = configuration->ShouldRun();
        Service& service = *configuration->service;
        if (run && !service.IsRunning()) {
            Logger::Log("Service start: " + std::to_string(service.GetId()), Logger::Debug);
            service.Start();
            sendEvent(service.GetId(), StartEventText(service.GetId()));
        } else if (!run && service.IsRunning()) {
            Logger::Log("Service stop: " + std::to_string(service.GetId()), Logger::Debug);
            service.Stop(false);
            sendEvent(service.GetId(), StopEventText(service.GetId()));
        }
    }
    return true;
}

// A second call while the timer exists does nothing. The first pass runs at once, so services
// don't wait a second for the first tick.
void ServiceManager::StartServices() {
    if (tickId != 0) {
        return;
    }
    Logger::Log("Start service(s)", Logger::Debug);
    UpdateServices();
    tickId = g_timeout_add_seconds(1, &ServiceManager::onTick, this);
}

// The timer goes first, or the next tick would start the services again. The entries stay in the
// list, so StartServices can resume them, and no stop events are sent from here.
void ServiceManager::StopServices() {
    Logger::Log("Stop service(s)", Logger::Debug);
    if (tickId != 0) {
        g_source_remove(tickId);
        tickId = 0;
    }
    for (size_t i = 0; i < configurations.size(); ++i) {
        configurations[i]->service->Stop(false);
    }
    Logger::Log("Stop service(s) done", Logger::Debug);
}

// Gives the first match in list order; -1 with an empty name gives the first entry. The returned
// pointer keeps the entry alive after its removal from the list, and the entry's destructor runs
// only when the last holder lets go.
std::shared_ptr<ServiceManager::ServiceConfiguration> ServiceManager::FindService(int id, const std::string& name) {
    std::string lowerName = name;
    StringUtils::ToLower(lowerName);
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& configuration : configurations) {
        if (!configuration->service) {
            continue;
        }
        const Service& service = *configuration->service;
        if (id != -1 && service.GetId() != id) {
            continue;
        }
        if (!lowerName.empty() && StringUtils::ToLowerCopy(service.GetCustomName()) != lowerName) {
            continue;
        }
        return configuration;
    }
    return nullptr;
}

std::shared_ptr<ServiceManager::ServiceConfiguration> ServiceManager::FindServiceByText(const std::string& idText,
                                                                                        const std::string& name) {
    int id = -1;
    if (!idText.empty()) {
        // "12abc" looks for id 12; "abc" or a number too large for int finds nothing. The text
        // "-1" acts like an empty one and matches any id.
        std::istringstream stream(idText);
        if (!(stream >> id)) {
            return nullptr;
        }
    }
    return FindService(id, name);
}

std::vector<std::shared_ptr<ServiceManager::ServiceConfiguration>> ServiceManager::GetConfigurations() {
    std::lock_guard<std::mutex> lock(mutex);
    return configurations;
}
