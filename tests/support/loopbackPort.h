#pragma once

// A loopback port for a configuration that needs a number and refuses port 0,
// or as a port where nothing listens (connections to it are refused).
//
// The port is this test process's own until it ends: tests run side by side,
// and a port that was merely free a moment ago is handed to the next caller of
// bind(0) or to an outgoing connection's own end, so two servers of two tests
// were given one API port (the second failed to bind, and the test spoke to
// the first). The ports come from below the kernel's range for outgoing
// connections, and each is held by a lock file that every test process asks.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

namespace tvtest {

// Above the overlay program's fixed ports (22430, 22431), below the lowest
// port the kernel gives outgoing connections.
inline constexpr int kTestPortsFirst = 23000;

inline int testPortsEnd() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  return low > kTestPortsFirst + 1000 ? low : 32768;
}

inline bool loopbackPortBinds(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // No SO_REUSEADDR: a port with connections of an earlier test still in
  // TIME_WAIT is passed over too.
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return bound;
}

inline int freePort() {
  static std::mutex lock;
  const std::lock_guard<std::mutex> guard(lock);
  const char* folder = "/tmp/quillvista-test-ports";
  if (mkdir(folder, 01777) == 0) chmod(folder, 01777);
  const int first = kTestPortsFirst, count = testPortsEnd() - kTestPortsFirst;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const unsigned start = static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(now.tv_nsec);
  for (int i = 0; i < count; ++i) {
    const int port = first + static_cast<int>((start + static_cast<unsigned>(i)) % static_cast<unsigned>(count));
    char path[96];
    std::snprintf(path, sizeof path, "%s/%d", folder, port);
    const int held = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (held < 0) continue;
    // The descriptor stays open, and the port this process's, until it exits.
    if (flock(held, LOCK_EX | LOCK_NB) == 0 && loopbackPortBinds(port)) return port;
    close(held);
  }
  std::perror("no free test port");
  return 0;
}

}  // namespace tvtest
