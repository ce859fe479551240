#include "appContext.h"

#include <sstream>

#include "utils/httpManager.h"
#include "utils/logger.h"
#include "utils/stringUtils.h"

// The owners of the context's members whose release or the enable rule needs
// the full type.
#include "api/wsServer.h"
#include "services/serviceManager.h"

namespace {

// Touched only on the main loop.
std::vector<std::pair<std::string, std::string>> pendingParamChanges;
guint paramChangeTimerId = 0;

std::function<void(bool)>& enabledRuleListener() {
  static std::function<void(bool)> listener;
  return listener;
}

}  // namespace

AppContext::~AppContext() = default;

void AppContext::Shutdown() {
  // Its thread is stopped and joined when released.
  wsServer.reset();
  // The daemon stops when released.
  httpServer.reset();
  // Its destructor stops every service with its overlays.
  serviceManager.reset();
}

AppContext& getAppContext() {
  // Constructed on first use, destroyed at process exit (members then go in
  // reverse declaration order: overlay manager ... parameter store).
  static AppContext context;
  return context;
}

int parseRotation(const std::string& text) {
  std::istringstream in(text);
  int rotation = 0;
  if (!(in >> rotation)) return 0;
  return rotation;
}

bool applyEnabledParameter() {
  AppContext& ctx = getAppContext();
  std::string value;
  if (ctx.paramsManager) {
    auto params = ctx.paramsManager->GetWatchedParams();
    value = params["Enabled"];
  }
  const bool enabled = value == "1";
  if (ctx.serviceManager) {
    if (enabled) {
      ctx.serviceManager->StartServices();
    } else {
      ctx.serviceManager->StopServices();
    }
  }
  if (enabledRuleListener()) enabledRuleListener()(enabled);
  return enabled;
}

void onParameterChanged(const gchar* name, const gchar* value, gpointer) {
  const std::string n = name ? name : "";
  const std::string v = value ? value : "";
  Logger::Log("Parameter \"" + n + "\" changed", Logger::Info);
  pendingParamChanges.emplace_back(n, v);
  if (paramChangeTimerId != 0) g_source_remove(paramChangeTimerId);
  // A burst of changes is handled once, 200 ms after its last change.
  paramChangeTimerId = g_timeout_add(200, processChangedParams, nullptr);
}

gboolean processChangedParams(gpointer) {
  Logger::Log("Process changed params", Logger::Debug);
  paramChangeTimerId = 0;
  HttpManager::TrimCache(0);
  AppContext& ctx = getAppContext();
  bool enabledChanged = false;
  // Taken out first: a callback queued while this runs starts a new batch.
  auto batch = std::move(pendingParamChanges);
  pendingParamChanges.clear();
  for (const auto& [name, value] : batch) {
    if (!ctx.paramsManager || !ctx.paramsManager->UpdateParam(name, value)) continue;
    if (name.find("LogLevel") != std::string::npos) {
      // The store keeps the trimmed value; the level follows that one.
      std::string level = value;
      Logger::SetLevelByName(StringUtils::Trim(level));
    }
    if (name.find("Enabled") != std::string::npos) enabledChanged = true;
  }
  if (enabledChanged) applyEnabledParameter();
  Logger::Log("Process changed params done", Logger::Debug);
  return G_SOURCE_REMOVE;
}

gboolean onTerminationSignal(gpointer) {
  Logger::Log("Caught termination signal!", Logger::Debug);
  AppContext& ctx = getAppContext();
  if (ctx.mainLoop) g_main_loop_quit(ctx.mainLoop);
  return G_SOURCE_CONTINUE;
}

gboolean onParamPollTimer(gpointer) {
  AppContext& ctx = getAppContext();
  if (ctx.paramsManager) ctx.paramsManager->PollParams();
  return G_SOURCE_REMOVE;
}

std::vector<std::pair<std::string, std::string>> pendingParamChangesForTest() {
  return pendingParamChanges;
}

bool paramChangeTimerArmed() { return paramChangeTimerId != 0; }

void setEnabledRuleListener(std::function<void(bool)> listener) {
  enabledRuleListener() = std::move(listener);
}
