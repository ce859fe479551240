/*
 * Runs a private message bus and one service process per StandIn object, so tests can drive the
 * service over D-Bus and inspect what it wrote. EnsureBus starts the daemon once and keeps its pid
 * and folder in file-level state until StopBus clears them up at exit. The StandIn constructor
 * calls EnsureBus first, then launches the service and polls for its ready file. After that,
 * SetOption and Render go over the bus through Control, while Lines, Count and RawBuffer read
 * files in the object's temporary folder.
 */
#include "standInFixture.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testbus {

namespace {

// Positive only while a daemon is held; EnsureBus uses that to return early on later calls.
pid_t busPid = -1;
std::string busDir;

// fork + exec that dies with the test process, whatever ends it.
pid_t Spawn(const std::vector<std::string>& argv, int stdoutFd) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent ended between fork and prctl, no death signal would come, so the changed parent
  // pid is checked here.
  if (getppid() != parent) _exit(127);
  if (stdoutFd >= 0) dup2(stdoutFd, 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Sends SIGTERM, polls for up to about 5 seconds (500 x 10 ms), then uses SIGKILL. Resetting pid
// to -1 makes a second call do nothing, so a reused pid is not signalled.
void StopChild(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// Returns a result the caller must unref, or null if the bus or the call fails.
GVariant* Control(const char* method, GVariant* args) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return nullptr;
  }
  GVariant* result = g_dbus_connection_call_sync(
      bus, "com.axis.Graphics2", "/org/quillvista/OverlayStandIn", "org.quillvista.OverlayStandIn",
      method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  g_clear_error(&error);
  g_object_unref(bus);
  return result;
}

}  // namespace

std::string MakeTempDir(const std::string& tag) {
  std::string base = std::filesystem::temp_directory_path().string() + "/qv-" + tag + "-XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(base.begin(), base.end());
  buffer.push_back('\0');
  char* made = mkdtemp(buffer.data());
  return made ? std::string(made) : std::string();
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // The empty path is what MakeTempDir returns on failure. The error code keeps remove_all from
  // throwing on file system errors.
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

bool EnsureBus(std::string* reason) {
  if (busPid > 0) return true;
  busDir = MakeTempDir("bus");
  std::string config = std::string(QV_SOURCE_DIR) + "/platform/dbus/bus.conf";
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  busPid = Spawn({"dbus-daemon", "--config-file=" + config, "--address=unix:dir=" + busDir,
                  "--nofork", "--print-address=1"},
                 pipeFds[1]);
  // With the parent's write end closed, the read loop below sees end of file if the daemon exits
  // without printing an address.
  close(pipeFds[1]);
  std::string address;
  char c;
  while (read(pipeFds[0], &c, 1) == 1 && c != '\n') address.push_back(c);
  close(pipeFds[0]);
  if (address.empty()) {
    if (reason) *reason = "dbus-daemon did not start";
    StopChild(busPid);
    return false;
  }
  // Must come before the first g_bus_get_sync in the process, since GIO then keeps sharing the
  // connection it made.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  // The process keeps one system-bus connection; it must outlive the bus
  // daemon's end at the close of the test binary without ending the process.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
  std::atexit(StopBus);
  return true;
}

void StopBus() {
  StopChild(busPid);
  RemoveTree(busDir);
}

// On failure the object still exists, with Ready() returning false.
StandIn::StandIn(const std::vector<std::string>& args) {
  if (!EnsureBus()) return;
  dir = MakeTempDir("standin");
  dump = dir + "/dump";
  mkdir(dump.c_str(), 0755);
  std::string readyFile = dir + "/ready";
  std::vector<std::string> argv = {std::string(QV_BINARY_DIR) + "/bin/overlay_service_standin",
                                   "--out", dir, "--log", LogPath(), "--ready-file", readyFile,
                                   "--set", "dump=" + dump};
  argv.insert(argv.end(), args.begin(), args.end());
  int devnull = open("/dev/null", O_WRONLY);
  pid = Spawn(argv, devnull);
  close(devnull);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (access(readyFile.c_str(), F_OK) == 0) {
      ready = true;
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      // The child has exited and been reaped, so the destructor must not signal this pid.
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

StandIn::~StandIn() {
  StopChild(pid);
  // Wait until the names are free again, so the next test's stand-in can own them.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus) {
    for (int i = 0; i < 500; ++i) {
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "NameHasOwner", g_variant_new("(s)", "com.axis.Overlay2"), G_VARIANT_TYPE("(b)"),
          G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      gboolean owned = FALSE;
      if (r) {
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
      }
      // A failed call leaves owned at FALSE and so also ends the wait.
      if (!owned) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    g_object_unref(bus);
  }
  RemoveTree(dir);
}

void StandIn::SetOption(const std::string& name, const std::string& value) {
  GVariant* r = Control("SetOption", g_variant_new("(ss)", name.c_str(), value.c_str()));
  if (r) g_variant_unref(r);
}

std::vector<std::string> StandIn::Render() {
  std::vector<std::string> files;
  GVariant* r = Control("Render", nullptr);
  if (!r) return files;
  GVariantIter* iter = nullptr;
  // The iterator is allocated here and freed below; its strings are borrowed from r, so they are
  // copied into files before r is released.
  g_variant_get(r, "(as)", &iter);
  const char* file = nullptr;
  while (g_variant_iter_loop(iter, "&s", &file)) files.push_back(file);
  g_variant_iter_free(iter);
  g_variant_unref(r);
  return files;
}

std::vector<std::string> StandIn::Lines() {
  std::vector<std::string> lines;
  std::ifstream in(LogPath());
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

int StandIn::Count(const std::string& prefix) {
  int count = 0;
  for (const auto& line : Lines()) {
    // Matches only at position 0; an empty prefix counts every line.
    if (line.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// Succeeds on count or more matches, rereading the log each round. The count is tested before the
// deadline, so even a zero timeout gets one check.
bool StandIn::WaitForCount(const std::string& prefix, int count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Count(prefix) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string StandIn::RawBuffer(int overlayNumber) {
  // Overlay 3 is read from overlay3.raw; a missing file gives an empty string.
  return ReadFileBytes(dump + "/overlay" + std::to_string(overlayNumber) + ".raw");
}

}  // namespace testbus
