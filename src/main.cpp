// quillvista: the package's main process. Brings the program up in a fixed
// order on the main thread, runs the glib main loop until SIGINT or SIGTERM,
// then tears the long-lived objects down in a fixed order.

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/httpServer.h"
#include "api/servicesEndpoints.h"
#include "api/wsServer.h"
#include "appContext.h"
#include "mediaServer.h"
#include "services/eventManager.h"
#include "services/serviceManager.h"
#include "utils/camera.h"
#include "utils/fileUtils.h"
#include "utils/httpManager.h"
#include "utils/logger.h"
#include "utils/overlay/overlayManager2.h"
#include "utils/paramsManager.h"
#include "utils/rootPath.h"

int main() {
  // A peer that closes its socket (HTTP, WebSocket) or a closed console must
  // not kill the process; writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);

  AppContext& ctx = getAppContext();
  const std::string packageDir = RootPath::PackageDir();

  // The package's install script first, before anything reads the package's
  // files; its result does not matter. Run without a shell, so the path of
  // the package folder is taken as it is.
  FileUtils::RunProgram({packageDir + "install.sh", "fromacap"});

  // Parameter store of the application's group: the camera identity and
  // every setting below read it.
  ctx.paramsManager = std::make_shared<ParamsManager>(AppConfig::kParameterGroup);

  // Camera identity; without its serial number and firmware version the
  // program cannot go on ("Camera info reading failed.").
  try {
    ctx.camera = std::make_shared<Camera>(ctx.paramsManager);
  } catch (const std::exception& e) {
    Logger::Log(e.what(), Logger::Error);
    return 1;
  }

  // Watch the application parameters and register their change callback
  // before their values are read, so no change falls between the two.
  for (const std::string& name : AppConfig::watchedParameterNames()) {
    if (!ctx.paramsManager->WatchParam(name) ||
        !ctx.paramsManager->RegisterCallback(name, onParameterChanged)) {
      Logger::Log("Invalid parameter: " + name, Logger::Error);
      return 1;
    }
  }

  // Termination signals end the main loop.
  g_unix_signal_add(SIGINT, onTerminationSignal, nullptr);
  g_unix_signal_add(SIGTERM, onTerminationSignal, nullptr);

  // The cached values.
  std::map<std::string, std::string> params = ctx.paramsManager->GetWatchedParams();

  // HTTP client, once for the process, before any service or the API fetches.
  HttpManager::Init();

  // Log level.
  Logger::SetLevelByName(params["LogLevel"]);

  // Image rotation: the overlay output is made with it.
  const int rotation =
      parseRotation(ctx.paramsManager->GetParam(AppConfig::kRotationParameter));
  Logger::Log("Image rotation: " + std::to_string(rotation), Logger::Debug);

  // The camera overlay output, before any service can draw; it connects to
  // the overlay service lazily.
  ctx.overlayManager = std::make_shared<OverlayManager2>(
      packageDir, ctx.camera->GetFirmwareVersion(), ctx.camera->GetSoc(), rotation);

  // Service manager with the text of services.txt ("" when unreadable).
  {
    std::lock_guard<std::mutex> servicesLock(ctx.servicesMutex);
    removeStaleServicesTemp();
    const std::string servicesText =
        FileUtils::ReadFile(RootPath::LocalDataDir() + AppConfig::kServicesFileName);
    ctx.serviceManager = std::make_shared<ServiceManager>();
    // Only schedules the parsing on the main loop.
    ctx.serviceManager->SetConfiguration(servicesText);
  }

  // Input-port events; the service manager's input rule reads them.
  ctx.eventManager = std::make_shared<EventManager>();
  ctx.serviceManager->SetEventManager(ctx.eventManager);

  // The local HTTP API on 127.0.0.1, once the service manager exists: its
  // requests reach the services.
  ctx.httpServer = std::make_shared<HttpServer>(AppConfig::kHttpApiPort);
  if (!ctx.httpServer->Start()) {
    Logger::Log("Cannot start http API server", Logger::Error);
    return 1;
  }

  // The WebSocket server on the loopback interface. The service manager
  // announces starts and stops through it and drops the events of removed
  // services; both run on the main loop, where the server is released too.
  ctx.wsServer = std::make_shared<WsServer>();
  if (!ctx.wsServer->Start(AppConfig::kWebSocketPort)) {
    Logger::Log("Cannot start websocket server", Logger::Error);
    return 1;
  }
  ctx.serviceManager->SetEventSender(
      [](const std::string& keyType, int serviceId, const std::string& message) {
        if (auto server = getAppContext().wsServer) server->SendEvent({keyType, serviceId}, message);
      });
  ctx.serviceManager->SetEventRemover([](int serviceId) {
    if (auto server = getAppContext().wsServer) server->RemoveServiceEvents(serviceId);
  });

  // The enable rule, as soon as the loop runs: after services.txt is applied
  // (scheduled above at the same priority, so dispatched first).
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer) -> gboolean {
        applyEnabledParameter();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);

  // One parameter poll a second after start-up (later changes arrive
  // through the platform's callbacks).
  g_timeout_add_seconds(1, onParamPollTimer, nullptr);
  // The media-server watchdog: every 10 seconds, and once now (which starts
  // the media server unless one from an earlier run still answers).
  g_timeout_add_seconds(MediaServer::kWatchdogPeriodSeconds, checkTorvane, nullptr);
  checkTorvane(nullptr);

  // The main loop.
  ctx.mainLoop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(ctx.mainLoop);

  // Teardown.
  ctx.Shutdown();
  HttpManager::Cleanup();
  g_main_loop_unref(ctx.mainLoop);
  ctx.mainLoop = nullptr;
  return 0;
}
