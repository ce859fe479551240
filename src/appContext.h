#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/webSocketTokenStore.h"
#include "utils/paramsManager.h"

class Camera;
class ServiceManager;
class HttpServer;
class WsServer;
class EventManager;
class OverlayManager2;

// Everything the overlay program shares, one instance per process. Filled by
// main before the main loop runs and cleared by Shutdown after it ended;
// others read the members through getAppContext() without a lock.
struct AppContext {
  std::shared_ptr<ParamsManagerBase> paramsManager;  // group "quillvista"
  std::shared_ptr<Camera> camera;
  std::shared_ptr<ServiceManager> serviceManager;
  std::shared_ptr<HttpServer> httpServer;  // releasing it stops the daemon
  std::shared_ptr<WsServer> wsServer;      // releasing it stops the server thread
  std::shared_ptr<EventManager> eventManager;
  // One-time tokens of the WebSocket clients: issued by the HTTP API, used up
  // by the WebSocket thread (its own lock).
  WebSocketTokenStore tokenStore;
  // Held while the service manager is created and handed its first
  // configuration, and by every read-change-write of services.txt. Always
  // taken before the service manager's own lock.
  std::mutex servicesMutex;
  std::shared_ptr<OverlayManager2> overlayManager;

  // The default context's loop; empty until main creates it.
  GMainLoop* mainLoop = nullptr;

  AppContext() = default;
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // Releases the WebSocket server, the HTTP server and the service manager,
  // in that order.
  void Shutdown();
};

// The process-wide instance, made on first use (thread-safe).
AppContext& getAppContext();

// Fixed values of the program. Paths are the camera's; QUILLVISTA_ROOT, when
// set, is put in front (utils/rootPath.h).
namespace AppConfig {
inline constexpr const char* kParameterGroup = "quillvista";
inline constexpr const char* kServicesFileName = "services.txt";
inline constexpr const char* kRotationParameter = "Image.I0.Appearance.Rotation";
inline constexpr int kHttpApiPort = 22430;
inline constexpr int kWebSocketPort = 22431;
// Watched application parameters, in the order they are watched.
inline const std::vector<std::string>& watchedParameterNames() {
  static const std::vector<std::string> names = {"Version", "Enabled", "ServerURL", "Services",
                                                 "LogLevel"};
  return names;
}
}  // namespace AppConfig

// Main-loop callbacks of the application parameters (main thread only).
// Platform change callback: queues (name, value) and re-arms the 200 ms timer.
void onParameterChanged(const gchar* name, const gchar* value, gpointer userData);
// The 200 ms one-shot: stores the queued changes and applies their effects.
gboolean processChangedParams(gpointer userData);
// SIGINT / SIGTERM: quits the main loop; stays installed.
gboolean onTerminationSignal(gpointer userData);
// One second after start-up: one poll of the watched parameters.
gboolean onParamPollTimer(gpointer userData);
// "Enabled" exactly "1" schedules the services, anything else stops them.
// Returns the decision.
bool applyEnabledParameter();
// Reads the rotation parameter as a decimal integer; 0 when none can be read.
int parseRotation(const std::string& text);

// Changes queued and not yet processed, and whether the 200 ms timer is armed.
std::vector<std::pair<std::string, std::string>> pendingParamChangesForTest();
bool paramChangeTimerArmed();
// Told every decision of the enable rule (diagnostics and tests); empty by default.
void setEnabledRuleListener(std::function<void(bool)> listener);
