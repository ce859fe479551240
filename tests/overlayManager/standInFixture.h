#pragma once

// A simulated camera for tests: one private system-type dbus-daemon per test
// binary (GIO keeps one system-bus connection per process) with the bus policy
// of platform/dbus, and one overlay-service stand-in per test on it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testbus {

// Starts the bus on first use and points DBUS_SYSTEM_BUS_ADDRESS at it.
// Returns false (with a reason) when dbus-daemon cannot run here.
bool EnsureBus(std::string* reason = nullptr);
void StopBus();

// A fresh temporary folder (removed by RemoveTree).
std::string MakeTempDir(const std::string& tag);
void RemoveTree(const std::string& path);
std::string ReadFileBytes(const std::string& path);

class StandIn {
 public:
  // Extra command-line arguments, e.g. {"--api", "1.1", "--set", "delay.getBuffer=500"}.
  explicit StandIn(const std::vector<std::string>& args = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool Ready() const { return ready; }
  const std::string& Dir() const { return dir; }      // PNGs land here
  const std::string& DumpDir() const { return dump; }  // overlay<N>.raw
  std::string LogPath() const { return dir + "/calls.log"; }

  void SetOption(const std::string& name, const std::string& value);
  std::vector<std::string> Render();
  std::vector<std::string> Lines();
  // Lines that start with the text (method names start the lines).
  int Count(const std::string& prefix);
  bool WaitForCount(const std::string& prefix, int count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string RawBuffer(int overlayNumber);

 private:
  pid_t pid = -1;
  bool ready = false;
  std::string dir;
  std::string dump;
};

}  // namespace testbus
