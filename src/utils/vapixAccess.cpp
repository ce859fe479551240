/*
 * Talks to the device's web interface with a service account and reads and writes parameters
 * through it. VapixAccess gets credentials over D-Bus and the port from the parameter library, and
 * combines both into baseUrl, so credentials must be refreshed before the URL is rebuilt. Get and
 * Post go through Send, which repeats a failed request once after a refresh and ends the process
 * when an exception is thrown. ParamsManager2 builds GetParam and SetParam on those two calls. The
 * mutex covers the port, credentials and URL, and is not held during requests, D-Bus calls or port
 * reads.
 */
#include "utils/vapixAccess.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "utils/logger.h"
#include "utils/stringUtils.h"

namespace {

constexpr const char* kHost = "@127.0.0.12";
constexpr int kParamTimeoutSeconds = 5;

std::string errorText(GError* error) { return error && error->message ? error->message : "unknown error"; }

bool isSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

// ------------------------------------------------------------------ VapixAccess

VapixAccess::VapixAccess(const std::string& groupName) : groupName(groupName) {
  RefreshCredentials();
  RefreshBaseUrl();
}

// Splits at the first ':', so a password may hold more of them: "u:a:b" gives "u" and "a:b".
std::pair<std::string, std::string> VapixAccess::SplitCredentials(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return {};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

void VapixAccess::RefreshCredentials() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  GVariant* reply = nullptr;
  // Without a bus the call is skipped and error still holds the connection failure; both failures
  // then meet in the null reply check.
  if (bus) {
    reply = g_dbus_connection_call_sync(bus, "com.axis.HTTPConf1", "/com/axis/HTTPConf1/VAPIXServiceAccounts1",
                                        "com.axis.HTTPConf1.VAPIXServiceAccounts1", "GetCredentials",
                                        g_variant_new("(s)", "acap-user"), G_VARIANT_TYPE("(s)"),
                                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(bus);
  }
  if (!reply) {
    const std::string message = "VapixAccess - cannot get authorization token: " + errorText(error);
    if (error) g_error_free(error);
    throw std::runtime_error(message);
  }
  const gchar* text = nullptr;
  // "&s" lends a pointer into reply instead of copying, so the text must be stored before reply is
  // released.
  g_variant_get(reply, "(&s)", &text);
  std::lock_guard<std::mutex> guard(lock);
  credentials = text ? text : "";
  g_variant_unref(reply);
}

int VapixAccess::ReadHttpPort() {
  GError* error = nullptr;
  AXParameter* handle = ax_parameter_new(groupName.c_str(), &error);
  if (!handle) {
    const std::string message = "Unable to get camera parameter group: " + errorText(error);
    if (error) g_error_free(error);
    throw std::runtime_error(message);
  }
  gchar* raw = nullptr;
  const bool read = ax_parameter_get(handle, "System.BoaPort", &raw, &error);
  ax_parameter_free(handle);
  if (!read) {
    const std::string message = "Unable to get parameter \"System.BoaPort\":" + errorText(error);
    if (error) g_error_free(error);
    g_free(raw);
    throw std::runtime_error(message);
  }
  std::string value = raw ? raw : "";
  g_free(raw);
  StringUtils::Trim(value);
  std::istringstream in(value);
  int port = 0;
  // Extraction fails on a text without a leading number, an empty one included; a value of "80"
  // with blanks around it has been trimmed and gives 80.
  if (!(in >> port)) throw std::runtime_error("Invalid parameter \"System.BoaPort\" value: " + value);
  return port;
}

void VapixAccess::RefreshBaseUrl() {
  // Read before the lock is taken, so a slow parameter read does not block GetPort and BaseUrl.
  const int port = ReadHttpPort();
  std::lock_guard<std::mutex> guard(lock);
  httpPort = port;
  // Each part percent-encoded: a password holding "@", "/" or ":" must not
  // change which host the address names.
  const auto [user, password] = SplitCredentials(credentials);
  // Credentials without ':' split into two empty parts and are used unchanged; "u:p@1" becomes
  // "u:p%401", which leaves the '@' of kHost as the only one.
  const std::string account = user.empty() && password.empty()
                                  ? credentials
                                  : HttpManager::UrlEncode(user) + ":" + HttpManager::UrlEncode(password);
  baseUrl = "http://" + account + kHost + ":" + std::to_string(static_cast<unsigned>(httpPort));
}

void VapixAccess::Refresh() {
  RefreshCredentials();
  RefreshBaseUrl();
}

int VapixAccess::GetPort() {
  std::lock_guard<std::mutex> guard(lock);
  return httpPort;
}

std::string VapixAccess::BaseUrl() {
  std::lock_guard<std::mutex> guard(lock);
  return baseUrl;
}

std::shared_ptr<HttpManager::Response> VapixAccess::Request(int type, const std::string& url, const std::string& body,
                                                            const std::string& contentType, int timeoutSeconds,
                                                            const HttpManager::SetupHook& hook) {
  if (type == GetRequest) return HttpManager::Get(url, "", timeoutSeconds, hook);
  if (type == PostRequest) return HttpManager::Post(url, body, contentType, "", timeoutSeconds, hook);
  throw std::runtime_error("VapixAccess - invalid request type");
}

// A first status outside 200 to 299 triggers the second attempt, so a POST may reach the server
// twice. With 404 both times, the port is read again, the URL rebuilt, and the second 404 returned
// for the caller to judge. A 401 on the second attempt is fatal, whatever the first status was.
std::shared_ptr<HttpManager::Response> VapixAccess::Send(int type, const std::string& path, const std::string& body,
                                                         const std::string& contentType, int timeoutSeconds,
                                                         const HttpManager::SetupHook& hook) {
  try {
    auto response = Request(type, BaseUrl() + path, body, contentType, timeoutSeconds, hook);
    if (isSuccess(response->status)) return response;
    // Must come before RefreshBaseUrl, which builds the new credentials into the URL.
    if (response->status == 401) RefreshCredentials();
    RefreshBaseUrl();
    response = Request(type, BaseUrl() + path, body, contentType, timeoutSeconds, hook);
    if (response->status == 401) throw std::runtime_error("Invalid authorization token");
    return response;
  } catch (const std::exception& e) {
    // Without the service account nothing of the camera's interface can be
    // reached: the program ends rather than run on half-working.
    Logger::Log(std::string("VapixAccess - ") + e.what(), Logger::Error);
    std::_Exit(kExitCode);
  }
}

std::shared_ptr<HttpManager::Response> VapixAccess::Get(const std::string& path, int timeoutSeconds,
                                                        const HttpManager::SetupHook& hook) {
  return Send(GetRequest, path, "", "", timeoutSeconds, hook);
}

std::shared_ptr<HttpManager::Response> VapixAccess::Post(const std::string& path, const std::string& body,
                                                         const std::string& contentType, int timeoutSeconds,
                                                         const HttpManager::SetupHook& hook) {
  return Send(PostRequest, path, body, contentType, timeoutSeconds, hook);
}

// --------------------------------------------------------------- ParamsManager2

ParamsManager2::ParamsManager2(const std::string& groupName, std::shared_ptr<VapixAccess> vapix)
    : ParamsManager(groupName), vapix(std::move(vapix)) {}

std::string ParamsManager2::ReadLocal(const std::string& name, bool* success) {
  // The qualified call bypasses the override below, which would go to the web interface instead.
  return ParamsManager::GetParam(name, false, success);
}

std::string ParamsManager2::GetParam(const std::string& name, bool quiet, bool* success) {
  // Cleared first so that every failure path reports false; success separates a parameter that is
  // empty from one that could not be read, since both return an empty text.
  if (success) *success = false;
  try {
    auto response = vapix->Get("/axis-cgi/param.cgi?action=list&group=" + name, kParamTimeoutSeconds);
    if (response->status != 200)
      throw std::runtime_error("Unable to get parameter \"" + name + "\" - status: " +
                               std::to_string(response->status));
    std::string value;
    if (!ParseListAnswer(response->body, value))
      throw std::runtime_error("Unable to get parameter \"" + name + "\" - parse error, data: " + response->body);
    if (success) *success = true;
    return value;
  } catch (const std::exception& e) {
    if (!quiet) Logger::Log(e.what(), Logger::Error);
    return std::string();
  }
}

bool ParamsManager2::ParseListAnswer(const std::string& body, std::string& value) {
  const size_t eq = body.find('=');
  const size_t newline = body.find('\n');
  if (eq == std::string::npos || newline == std::string::npos) return false;
  // A line "a=b=c" gives "b=c", and a line "a=" gives an empty value that still counts as parsed.
  value = newline > eq ? body.substr(eq + 1, newline - eq - 1) : body.substr(eq + 1);
  StringUtils::Trim(value);
  return true;
}

bool ParamsManager2::SetParam(const std::string& name, const std::string& value) {
  std::string trimmed = value;
  StringUtils::Trim(trimmed);
  // Name and value are encoded so that a '&' or '=' in them cannot start another form field.
  const std::string body =
      "action=update&" + HttpManager::UrlEncode(name) + "=" + HttpManager::UrlEncode(trimmed);
  auto response = vapix->Post("/axis-cgi/param.cgi", body, "application/x-www-form-urlencoded",
                              kParamTimeoutSeconds);
  // Stricter than Send: a 204 passes there without a retry but is a failure here.
  if (response->status != 200) {
    Logger::Log("Unable to set parameter \"" + name + "\" - status: " + std::to_string(response->status),
                Logger::Error);
    return false;
  }
  return true;
}

bool ParamsManager2::UpdateParam(const std::string& name, const std::string& value) {
  // The group name is lowered so that the key does not depend on its letter case.
  return StoreWatched(WatchedKey(name, StringUtils::ToLowerCopy(groupName)), value);
}
