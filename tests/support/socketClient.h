#pragma once

// A plain TCP client on a loopback port, for tests that speak to a server
// byte by byte: what it sends goes out whole, what arrives collects in
// `received`, and the end of the connection (orderly or a reset) is noted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tvtest {

class SocketClient {
 public:
  // receiveBuffer: SO_RCVBUF in bytes before connecting (0: the system's),
  // small to make the server meet a slow reader.
  explicit SocketClient(int port, int receiveBuffer = 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    connected = true;
    // Each send leaves at once: tests split requests on purpose.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~SocketClient() {
    if (fd >= 0) close(fd);
  }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads what arrives within the limit; false on the end of the connection
  // or when nothing came.
  bool fill(std::chrono::milliseconds limit) {
    if (eof) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      eof = true;
      reset = n < 0;
      return false;
    }
    received.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // Reads until the server ends the connection or the limit passes; true
  // when it ended.
  bool waitForEnd(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!eof) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      fill(left);
    }
    return true;
  }
  // Reads until `text` has arrived, the connection ends or the limit passes.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (received.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (eof || left.count() <= 0) return false;
      fill(left);
    }
    return true;
  }

  int fd = -1;
  bool connected = false;
  bool eof = false;    // the server ended the connection
  bool reset = false;  // the end was an error (reset), not an orderly end of stream
  std::string received;
};

}  // namespace tvtest
