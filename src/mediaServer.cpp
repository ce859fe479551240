#include "mediaServer.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "utils/fileUtils.h"
#include "utils/httpManager.h"
#include "utils/logger.h"
#include "utils/loopbackAddress.h"
#include "utils/rootPath.h"
#include "utils/stringUtils.h"

namespace MediaServer {

void EnsureApiCredentials(ApiSettings& api) {
  if (api.address.empty() || IsLoopbackAddress(api.address)) return;
  if (api.user.empty()) api.user = StringUtils::RandomString(16);
  if (api.password.empty()) api.password = StringUtils::RandomString(24);
}

std::string ConfigText(const std::string& logLevelName, const ApiSettings& api) {
  // The values the program writes itself carry no quote or backslash; the
  // credentials are escaped anyway, so the file always parses.
  return std::string("{") + "\"RTSP_address\": \"127.0.0.1\"," + "\"RTSP_port\": 4554," +
         "\"API_address\": \"" + StringUtils::EscapeJson(api.address) + "\"," +
         "\"API_port\": " + std::to_string(api.port) + "," + "\"API_username\": \"" +
         StringUtils::EscapeJson(api.user) + "\"," + "\"API_pass\": \"" +
         StringUtils::EscapeJson(api.password) + "\"," + "\"proxy_address\": \"\"," +
         "\"proxy_port\": 554," + "\"notification_url\": \"\"," + "\"recordings_prefix\": \"\"," +
         "\"stream_switching\": false," + "\"mDNS_resolve\": false," +
         "\"io_read_async\": false," + "\"log_file_path\": \"syslog\"," + "\"log_level\":\"" +
         logLevelName + "\"}";
}

std::string RunFolder() { return RootPath::Fixed(kRunFolder); }
std::string PidFilePath() { return RootPath::Fixed(kPidFile); }
std::string ConfigFilePath() { return RootPath::Fixed(kConfigFile); }

std::string ToolsFolder() {
  std::string tools = RootPath::ToolsDir();
  if (!tools.empty() && tools.back() == '/') tools.pop_back();
  return tools;
}

std::string Executable() { return ToolsFolder() + "/" + kProcessName; }

std::string StartCommandText() {
  return "LD_LIBRARY_PATH=" + ToolsFolder() + " " + Executable() + " " + PidFilePath() + " " +
         ConfigFilePath() + " > /dev/null 2>&1 &";
}

bool EnsureRunFolder() {
  const std::string folder = RunFolder();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    Logger::Log("Cannot create the media server folder " + folder + ": " + std::strerror(errno),
                Logger::Error);
    return false;
  }
  // Judged through a descriptor of the folder itself: a link is not opened.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  const bool ours = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  if (ours && (st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    if (fd >= 0) ::close(fd);
    Logger::Log("Cannot make the media server folder private: " + folder, Logger::Error);
    return false;
  }
  if (fd >= 0) ::close(fd);
  if (!ours) {
    Logger::Log("The media server folder " + folder + " is not a folder of this user; media server not started",
                Logger::Error);
    return false;
  }
  return true;
}

bool WriteFileReplacing(const std::string& path, const std::string& text) {
  std::string tmpl = path + ".XXXXXX";
  // mkostemp creates with O_EXCL: a link planted under any name is never followed.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno != EINTR) ok = false;
      continue;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  // rename replaces whatever the path names (a link itself, not its target).
  if (ok && ::rename(tmpl.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmpl.c_str());
  return false;
}

bool RunsOurBinary(pid_t pid) {
  char target[PATH_MAX + 16];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return false;
  const std::string running(target, static_cast<size_t>(length));
  char resolved[PATH_MAX];
  if (!::realpath(Executable().c_str(), resolved)) return false;
  const std::string ours = resolved;
  // A binary replaced by an update while its old process runs reads
  // "<path> (deleted)".
  return running == ours || running == ours + " (deleted)";
}

bool IsRunning(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A zombie waits for its parent only: it holds no port any more.
  const std::string stat = FileUtils::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

pid_t OurServer(const std::string& pidText) {
  // Only digits make a path under /proc; ten of them no longer fit a pid.
  if (pidText.empty() || pidText.size() >= 10) return 0;
  for (char c : pidText) {
    if (c < '0' || c > '9') return 0;
  }
  const auto pid = static_cast<pid_t>(std::stol(pidText));
  return pid > 1 && RunsOurBinary(pid) ? pid : 0;
}

}  // namespace MediaServer

namespace {

// A killed media server is waited for at most 2 s (it is not our child: its
// end shows under /proc).
constexpr int kStopWaitSteps = 100;
constexpr gulong kStopWaitStepUs = 20000;

// Runs in the media server's process before exec: its own session, so a
// terminal's Ctrl-C or the end of the overlay program's process group does not
// reach it.
void detachChild(gpointer) { setsid(); }

}  // namespace

void stopTorvane() {
  // Only the media server this program started: the process its pid file
  // names, when that process runs the media server's binary. Other media
  // servers on the host (other instances, other users) are none of ours, and
  // a pid that was reused by another program is left alone.
  const pid_t process = MediaServer::OurServer(FileUtils::ReadFile(MediaServer::PidFilePath()));
  if (process != 0 && ::kill(process, SIGKILL) == 0) {
    // Its ports are free once it has gone: the next start binds them.
    for (int i = 0; i < kStopWaitSteps && MediaServer::IsRunning(process); ++i) g_usleep(kStopWaitStepUs);
  }
  ::unlink(MediaServer::PidFilePath().c_str());
}

void startTorvane() {
  stopTorvane();

  MediaServer::ApiSettings api;
  MediaServer::EnsureApiCredentials(api);
  const std::string config =
      MediaServer::ConfigText(Logger::GetLevelName(Logger::GetLevel()), api);
  if (!MediaServer::EnsureRunFolder()) return;
  // Started over an old or missing file, the server would run with settings
  // not written now: no start without the configuration (the watchdog retries).
  if (!MediaServer::WriteFileReplacing(MediaServer::ConfigFilePath(), config)) {
    Logger::Log("Cannot write media server configuration: " + MediaServer::ConfigFilePath(),
                Logger::Error);
    return;
  }

  Logger::Log("Start media server: " + MediaServer::StartCommandText(), Logger::Debug);

  // Started directly rather than through a shell, so no path can change what
  // runs. Without G_SPAWN_DO_NOT_REAP_CHILD glib forks through an intermediate
  // child that ends at once: the media server is adopted by init and never
  // waited on, as a shell's "&" would leave it. Descriptors other than 0-2 are
  // closed in the child (the overlay program's sockets must not leak into it).
  const std::string executable = MediaServer::Executable();
  const std::string pidFile = MediaServer::PidFilePath();
  const std::string configFile = MediaServer::ConfigFilePath();
  gchar* argv[] = {const_cast<gchar*>(executable.c_str()), const_cast<gchar*>(pidFile.c_str()),
                   const_cast<gchar*>(configFile.c_str()), nullptr};
  gchar** envp = g_get_environ();
  envp = g_environ_setenv(envp, "LD_LIBRARY_PATH", MediaServer::ToolsFolder().c_str(), TRUE);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv, envp,
                     static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL),
                     detachChild, nullptr, nullptr, &error)) {
    Logger::Log("Start media server failed: " + std::string(error ? error->message : "unknown"),
                Logger::Error);
    if (error) g_error_free(error);
  }
  g_strfreev(envp);
}

gboolean checkTorvane(gpointer) {
  const std::string pid = FileUtils::ReadFile(MediaServer::PidFilePath());
  if (pid.empty()) {
    Logger::Log("Check media server: pid file not found!", Logger::Debug);
    startTorvane();
    return TRUE;
  }

  if (MediaServer::OurServer(pid) == 0) {
    Logger::Log("Check media server: process not found, pid \"" + pid + "\"", Logger::Debug);
    startTorvane();
    return TRUE;
  }

  const auto response =
      HttpManager::Get(MediaServer::kLivenessUrl, "", MediaServer::kLivenessTimeoutSeconds, nullptr,
                       HttpManager::kMaxJsonBody);
  if (response && response->curlCode == CURLE_OK) return TRUE;  // any status is an answer

  Logger::Log("Check media server: process is not responsive!", Logger::Warning);
  startTorvane();
  return TRUE;
}
