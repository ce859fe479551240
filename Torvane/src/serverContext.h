#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct event_base;

// Stream connections and process-wide managers live in other folders; the
// context only holds them, so their declarations suffice here.
class ConnectionLive;
class ConnectionRecordings;
class ConnectionSwitcher;
class ConnectionAPI;
class WsNotificationManager;
class AliasFactory;
class ThreadPool;

// Default credentials of the HTTP control API when the configuration file does
// not name any. A build may pass its own with -DTV_API_DEFAULT_USERNAME=...
#ifndef TV_API_DEFAULT_USERNAME
#define TV_API_DEFAULT_USERNAME "kelpo"
#endif
#ifndef TV_API_DEFAULT_PASSWORD
#define TV_API_DEFAULT_PASSWORD "kelpo"
#endif

// The media server's process-wide state: the configuration values, the event
// loop, the managers and the registries that own the stream connections.
// Used on the loop thread only (the thread pool guards itself).
struct ServerContext {
  ServerContext();
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  std::string pidFilePath;
  std::string configFilePath;

  // Configuration file values (configFile.cpp); written before the loop runs.
  std::string RTSP_address;
  int32_t RTSP_port = 1554;
  std::string API_address;  // empty: no HTTP API
  int32_t API_port = 8080;
  std::string API_username = TV_API_DEFAULT_USERNAME;
  std::string API_pass = TV_API_DEFAULT_PASSWORD;
  std::string notification_url;  // empty: no notifications
  std::string recordings_prefix = "/";
  bool stream_switching = false;
  bool mDNS_resolve = false;  // kept, not acted on
  std::vector<std::string> ice_servers;  // kept, not acted on
  bool io_read_async = true;
  uint32_t io_read_thread_count = 1;     // 0: no thread pool
  uint32_t io_read_memory_limit_mb = 1000;  // units of 1000000 bytes; 0: unlimited
  // A client of the media port whose socket takes nothing for this long while
  // output waits is closed (TcpServerConnection::Times::stall); 0: the default.
  uint32_t reader_stall_timeout_ms = 0;
  std::string log_level = "info";
  bool log_timestamps = true;
  std::string log_file_path;  // "syslog", a file, or empty (console only)

  std::shared_ptr<WsNotificationManager> notificationManager;
  std::shared_ptr<AliasFactory> aliasFactory;
  std::shared_ptr<ThreadPool> threadPool;  // only when io_read_thread_count != 0
  event_base* eventBase = nullptr;          // owned by main

  // Registries: the strong owners of the stream connections, by name.
  std::map<std::string, std::shared_ptr<ConnectionLive>> liveConnections;
  std::map<std::string, std::shared_ptr<ConnectionRecordings>> recordingConnections;
  std::map<std::string, std::shared_ptr<ConnectionSwitcher>> switcherConnections;
  std::map<std::string, std::shared_ptr<ConnectionAPI>> apiConnections;

  // Basic authorization of the HTTP API is on when both credentials are set.
  bool apiAuthorizationEnabled() const { return !API_username.empty() && !API_pass.empty(); }

  // Empties the four registries in order, then the alias factory's aliases.
  void clearRegistries();
};

// The one context, made on first use and destroyed at program exit.
ServerContext& getServerContext();
