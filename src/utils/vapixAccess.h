#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "utils/httpManager.h"
#include "utils/paramsManager.h"

// Client of the camera's own web interface on 127.0.0.12, reached with the
// application's service account. The account's credentials come from the
// camera's credential service over D-Bus, the port from "System.BoaPort".
class VapixAccess {
 public:
  enum RequestType : int { GetRequest = 0, PostRequest = 1 };
  static constexpr int kExitCode = 100;

  // Throws std::runtime_error when the credentials or the port cannot be read.
  explicit VapixAccess(const std::string& groupName);
  VapixAccess(const VapixAccess&) = delete;
  VapixAccess& operator=(const VapixAccess&) = delete;

  std::shared_ptr<HttpManager::Response> Get(const std::string& path, int timeoutSeconds,
                                             const HttpManager::SetupHook& hook = nullptr);
  std::shared_ptr<HttpManager::Response> Post(const std::string& path, const std::string& body,
                                              const std::string& contentType, int timeoutSeconds,
                                              const HttpManager::SetupHook& hook = nullptr);
  // One retry after a refreshed port (and credentials after a 401). Never
  // returns on a failure of its own (credentials, port, a second 401): the
  // failure is logged and the program ends with kExitCode.
  std::shared_ptr<HttpManager::Response> Send(int type, const std::string& path, const std::string& body,
                                              const std::string& contentType, int timeoutSeconds,
                                              const HttpManager::SetupHook& hook);
  // Throws std::runtime_error "VapixAccess - invalid request type" for another type.
  static std::shared_ptr<HttpManager::Response> Request(int type, const std::string& url, const std::string& body,
                                                        const std::string& contentType, int timeoutSeconds,
                                                        const HttpManager::SetupHook& hook);

  void RefreshCredentials();
  void RefreshBaseUrl();
  int ReadHttpPort();
  void Refresh();
  int GetPort();
  // "user:password" -> ("user", "password"); two empty texts without ':'.
  static std::pair<std::string, std::string> SplitCredentials(const std::string& credentials);

 private:
  std::string BaseUrl();

  std::string groupName;
  std::mutex lock;  // over the three members below
  int httpPort = 0;
  std::string credentials;  // never logged
  std::string baseUrl;
};

// A parameter store that watches through the platform library but reads and
// writes single parameters through the camera's parameter web interface.
class ParamsManager2 : public ParamsManager {
 public:
  ParamsManager2(const std::string& groupName, std::shared_ptr<VapixAccess> vapix);

  std::string GetParam(const std::string& name, bool quiet = false, bool* success = nullptr) override;
  bool SetParam(const std::string& name, const std::string& value) override;
  bool UpdateParam(const std::string& name, const std::string& value) override;

  // The value of a "list" answer ("root.Group.Name=value\n"): the text after
  // the first "=" up to the first line feed (the end when the line feed comes
  // first), trimmed. False without "=" or line feed.
  static bool ParseListAnswer(const std::string& body, std::string& value);
  // Through the platform library; a failure is always logged.
  std::string ReadLocal(const std::string& name, bool* success);

 protected:
  std::string ReadWatched(const std::string& name, bool* success) override { return ReadLocal(name, success); }

 private:
  std::shared_ptr<VapixAccess> vapix;
};
