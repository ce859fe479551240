// The media server: reads its configuration, runs one libevent loop on the
// main thread until SIGINT or SIGTERM, then shuts down in a fixed order.
//
//   quillvista_tn <pid_file> <config_file>
//
// Exit codes: 0 after -h/--help and whenever the loop has run; 1 for a bad
// command line, an unwritable pid file, a configuration that does not parse or
// a server that cannot start, each before the loop.

#include <event2/event.h>
#include <signal.h>

#include <memory>
#include <string>

#include "aliases/aliasFactory.h"
#include "configFile.h"
#include "http/httpApi.h"
#include "utils/endpointUrl.h"
#include "websocket/wsNotificationManager.h"
#include "serverContext.h"
#include "tcp/dnsResolver.h"
#include "tcp/serverConnections.h"
#include "tcp/tcpServer.h"
#include "tcp/tcpServerConnection.h"
#include "utils/process.h"
#include "utils/serverLogger.h"
#include "utils/threadPool.h"

namespace {

constexpr int kVersionMajor = 2;
constexpr int kVersionMinor = 24;
constexpr int kVersionPatch = 0;

std::string versionText() {
  return std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." +
         std::to_string(kVersionPatch);
}

// Set just before the pid file is opened: only a file this process wrote is
// removed at exit.
bool g_pidFileWritten = false;
// What the pid file held before this process wrote it ("" when there was none).
std::string g_previousPid;

// A start that fails puts back the pid of the server that may still run there
// (a second server started by mistake finds its port taken): the failed
// process's own pid would hide the running one from its supervisor.
int failedStart() {
  const ServerContext& ctx = getServerContext();
  if (g_pidFileWritten && !g_previousPid.empty()) writePidFileText(ctx.pidFilePath, g_previousPid);
  return 1;
}

void printUsage() { TV_LOG_INFO("Usage: torvane pid_file_path configuration_file_path"); }

void setupLogger() {
  const ServerContext& ctx = getServerContext();
  ServerLogger::setLevel(ctx.log_level);
  ServerLogger::setLogFilePath(ctx.log_file_path);
  ServerLogger::setTimestamps(ctx.log_timestamps);
}

void onTerminationSignal(evutil_socket_t, short, void*) {
  TV_LOG_INFO("Caught termination signal");
  event_base_loopbreak(getServerContext().eventBase);
}

// A peer that goes away mid-write must not end the process.
void onSigPipe(evutil_socket_t, short, void*) {}

// The servers that main owns (not the context); filled by startServer.
struct Servers {
  std::unique_ptr<TcpServer> tcpServer;
  std::unique_ptr<HttpApi> httpApi;
};

// Process-wide managers, then the servers: the first connection or API
// request may reach any manager. False when the server cannot run (the
// failing part has logged why).
bool startServer(Servers& servers) {
  ServerContext& ctx = getServerContext();

  // Thread pool for recording-file reads, unless switched off.
  if (ctx.io_read_thread_count != 0) {
    ctx.threadPool =
        std::make_shared<ThreadPool>(ctx.io_read_thread_count, ctx.io_read_memory_limit_mb);
    // A pool without a single worker would never read anything: read on the
    // loop thread instead, as without a pool.
    if (ctx.threadPool->threadCount() == 0) ctx.threadPool.reset();
  }

  // Alias factory.
  ctx.aliasFactory = std::make_shared<AliasFactory>();

  // Notification client: always made, also for an empty URL (it then sends
  // nothing).
  ctx.notificationManager =
      std::make_shared<WsNotificationManager>(EndpointUrl(ctx.notification_url));

  // The TCP server on RTSP_address:RTSP_port.
  if (ctx.reader_stall_timeout_ms != 0)
    TcpServerConnection::times().stall = std::chrono::milliseconds(ctx.reader_stall_timeout_ms);
  servers.tcpServer = std::make_unique<TcpServer>(ctx.RTSP_address, ctx.RTSP_port);
  if (!servers.tcpServer->start()) {
    servers.tcpServer.reset();
    return false;
  }

  // The HTTP API last, only with an API address: once it answers (the
  // overlay program's liveness check), the media port is open too.
  if (!ctx.API_address.empty()) {
    servers.httpApi = std::make_unique<HttpApi>(ctx.API_address, ctx.API_port,
                                                ctx.API_username, ctx.API_pass);
    if (!servers.httpApi->start()) {
      servers.httpApi.reset();
      servers.tcpServer.reset();
      return false;
    }
  }
  return true;
}

// Right after "Server successfully started"; sends nothing without a
// notification URL.
void sendStartNotification() {
  const std::string data = "{\"version\":\"" + versionText() + "\"}";
  if (getServerContext().notificationManager) {
    getServerContext().notificationManager->send("ServerStarted", data);
  }
}

// Releases the managers: notification client, then the thread pool (joins its
// workers).
void releaseManagers() {
  ServerContext& ctx = getServerContext();
  ctx.notificationManager.reset();
  ctx.threadPool.reset();
}

// Deletes the TCP server, then the HTTP API.
void stopServer(Servers& servers) {
  servers.tcpServer.reset();
  // Accepted connections still open hold sockets and timers of the loop,
  // which is freed next.
  releaseServerConnections();
  // A socket freed while a deferred callback of its was still queued is let
  // go when the loop runs that callback: one pass runs them before the loop
  // itself is freed.
  event_base_loop(getServerContext().eventBase, EVLOOP_NONBLOCK);
  servers.httpApi.reset();
}

void shutdownServer() {
  ServerContext& ctx = getServerContext();
  if (!ctx.pidFilePath.empty() && g_pidFileWritten) {
    if (!removePidFile(ctx.pidFilePath)) TV_LOG_ERROR("Cannot remove pid file");
  }
  ctx.clearRegistries();
  releaseManagers();
  TV_LOG_INFO("Server exit");
}

}  // namespace

int main(int argc, char** argv) {
  TV_LOG_INFO("Kestrova Media Server - version " + versionText());

  ServerContext& ctx = getServerContext();
  const std::string first = argc >= 2 ? argv[1] : "";
  if (argc == 2 && (first == "-h" || first == "--help")) {
    printUsage();
    return 0;
  }
  if (argc < 3) {
    TV_LOG_ERROR("Invalid input arguments");
    printUsage();
    return 1;
  }
  ctx.pidFilePath = argv[1];
  ctx.configFilePath = argv[2];

  if (!ctx.pidFilePath.empty()) {
    if (pathExists(ctx.pidFilePath)) {
      TV_LOG_WARN("Pid file already exists");
      g_previousPid = readPidFileText(ctx.pidFilePath);
    }
    g_pidFileWritten = true;
    if (!writePidFile(ctx.pidFilePath)) {
      TV_LOG_ERROR("Cannot write pid file to \"" + ctx.pidFilePath + "\".");
      return 1;
    }
  }

  if (!parseConfigFile(ctx.configFilePath)) {
    TV_LOG_ERROR("Parse config file error");
    return failedStart();
  }
  setupLogger();

  ctx.eventBase = event_base_new();
  if (!ctx.eventBase) {
    TV_LOG_ERROR("Cannot create the event loop");
    return failedStart();
  }
  event* sigInt = event_new(ctx.eventBase, SIGINT, EV_SIGNAL | EV_PERSIST, onTerminationSignal,
                            nullptr);
  event* sigTerm = event_new(ctx.eventBase, SIGTERM, EV_SIGNAL | EV_PERSIST,
                             onTerminationSignal, nullptr);
  event* sigPipe = event_new(ctx.eventBase, SIGPIPE, EV_SIGNAL | EV_PERSIST, onSigPipe, nullptr);
  event_add(sigInt, nullptr);
  event_add(sigTerm, nullptr);
  event_add(sigPipe, nullptr);

  Servers servers;
  if (!startServer(servers)) return failedStart();

  TV_LOG_INFO("Server successfully started");
  sendStartNotification();

  if (event_base_dispatch(ctx.eventBase) == -1) TV_LOG_ERROR("Failed to run message loop");

  shutdownServer();
  stopServer(servers);
  DnsResolver::release();
  event_free(sigInt);
  event_free(sigTerm);
  event_free(sigPipe);
  event_base_free(ctx.eventBase);
  ctx.eventBase = nullptr;
  return 0;
}
