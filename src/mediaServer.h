#pragma once

#include <glib.h>
#include <sys/types.h>

#include <string>

// Keeps the media server quillvista_tn running beside the overlay program. The
// program holds no handle of it: each watchdog run finds it again through the
// pid file it writes, its binary under /proc and its HTTP API.
// Main loop only.

namespace MediaServer {

inline constexpr const char* kProcessName = "quillvista_tn";
// The shared temporary folder is open to every user: the media server's files
// live in a folder of their own that only this program's user can enter.
inline constexpr const char* kRunFolder = "/tmp/quillvista_tn";                           // camera path
inline constexpr const char* kPidFile = "/tmp/quillvista_tn/quillvista_tn.pid";            // camera path
inline constexpr const char* kConfigFile = "/tmp/quillvista_tn/quillvista_tn_config.json";  // camera path
inline constexpr const char* kLivenessUrl = "http://127.0.0.1:8080/api/check";
inline constexpr int kLivenessTimeoutSeconds = 5;
inline constexpr guint kWatchdogPeriodSeconds = 10;

// The media server's control API as the overlay program configures it.
struct ApiSettings {
  std::string address = "127.0.0.1";
  int port = 8080;
  std::string user;      // empty: no authorization (loopback only)
  std::string password;
};

// Both credentials get random values when the API would listen beyond the
// loopback interface without them: an open control API must never face the
// network.
void EnsureApiCredentials(ApiSettings& api);

// The one-line JSON configuration file for the given log level name.
std::string ConfigText(const std::string& logLevelName, const ApiSettings& api);

// Paths with QUILLVISTA_ROOT in front when it is set.
std::string RunFolder();
std::string PidFilePath();
std::string ConfigFilePath();
std::string ToolsFolder();  // without a trailing '/'
std::string Executable();

// The start command as it would read in a shell (for the log line).
std::string StartCommandText();

// Writes through a new temporary file in the same folder and a rename, so a
// file or link planted at the path (or at a temporary name) is replaced, never
// followed. Mode 0600. False when the file could not be written.
bool WriteFileReplacing(const std::string& path, const std::string& text);

// Makes the run folder (mode 0700) or accepts the one there when it is a real
// folder (not a link) owned by this user; a group or world permission on it
// is taken away. False, with an error line, otherwise: nothing may then be
// written there or started from it.
bool EnsureRunFolder();

// Whether the process runs the media server binary of this package
// (Executable(), links resolved), judged by /proc/<pid>/exe.
bool RunsOurBinary(pid_t pid);
// Whether the process exists and has not ended (a zombie has).
bool IsRunning(pid_t pid);
// The process a pid file's text names when it is this package's media server
// (decimal, above 1, RunsOurBinary); 0 for any other text or process. The one
// rule of both the stop and the watchdog.
pid_t OurServer(const std::string& pidText);

}  // namespace MediaServer

// Kills the media server this program started (the process its pid file
// names, when it runs the media server binary; nothing else) and removes the
// pid file.
void stopTorvane();
// Stops any old media server, writes a fresh configuration and starts a new
// one in the background (own session, output discarded, no shell). Without
// the private run folder or the written configuration nothing is started.
void startTorvane();
// The watchdog: restarts the media server when the pid file is missing, its
// process is not the media server or its API does not answer within 5 s.
// A glib timeout callback that always returns TRUE; main also calls it once.
gboolean checkTorvane(gpointer userData);
