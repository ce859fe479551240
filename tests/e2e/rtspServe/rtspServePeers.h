#pragma once

// Peers of the RTSP serving tests: the real media server with its control API
// on free ports, the GStreamer RTSP source of the pull tests, a plain RTSP
// client on a socket, and players run as commands.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace servetest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One HTTP request on its own connection; the status code, 0 on failure.
inline int httpPost(int port, const std::string& target, const std::string& body,
                    std::string* reply = nullptr) {
  const int fd = connectTo(port);
  if (fd < 0) return 0;
  const std::string method = body.empty() ? "GET" : "POST";
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty())
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string in;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (reply) *reply = in;
  int status = 0;
  if (std::sscanf(in.c_str(), "HTTP/1.%*d %d", &status) != 1) return 0;
  return status;
}

// A child process; its standard output (and error) read line by line.
class Process {
 public:
  explicit Process(std::vector<std::string> args, const std::string& outputFile = "") {
    // The peer scripts run until their standard input ends: it stays open.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      if (outputFile.empty()) {
        dup2(out[1], 1);
      } else {
        const int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] {
      std::string line;
      char c;
      while (read(stdout_, &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        line.clear();
        changed_.notify_all();
      }
    });
  }
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // SIGTERM, then SIGKILL after 5 s.
  void stop() {
    if (pid_ <= 0) return;
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    ::kill(pid_, SIGTERM);
    bool gone = waitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s);
    if (!gone) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
  }
  // The rest of the first line that starts with prefix, waiting up to limit.
  std::string waitLine(const std::string& prefix, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_)
        if (l.rfind(prefix, 0) == 0) {
          found = l.substr(prefix.size());
          return true;
        }
      return false;
    });
    return found;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The GStreamer RTSP source of the pull tests (H.264 + AAC at /test).
class Source {
 public:
  Source()
      : process_({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/e2e/pull/rtspSource.py",
                  "--port", "0"}) {
    const std::string port = process_.waitLine("PORT ", 20s);
    if (!port.empty()) url = "rtsp://127.0.0.1:" + port + "/test";
  }
  std::string url;

 private:
  Process process_;
};

// The real media server: RTSP port and control API on free loopback ports,
// debug log in a file of its own folder.
class MediaServer {
 public:
  MediaServer() {
    char dir[] = "/tmp/qvserveXXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    apiPort = freePort();
    rtspPort = freePort();
    logFile = dir_ + "/server.log";
    std::ofstream(dir_ + "/config.json")
        << "{\"RTSP_address\": \"127.0.0.1\",\"RTSP_port\": " << rtspPort
        << ",\"API_address\": \"127.0.0.1\",\"API_port\": " << apiPort
        << ",\"API_username\": \"\",\"API_pass\": \"\",\"log_level\": \"debug\",\"log_file_path\": \""
        << logFile << "\"}";
    process_ = std::make_unique<Process>(
        std::vector<std::string>{std::string(QV_BINARY_DIR) + "/bin/quillvista_tn",
                                 dir_ + "/server.pid", dir_ + "/config.json"},
        dir_ + "/console.log");
    ready = waitFor([&] { return httpPost(apiPort, "/api/check", "") == 200; }, 20s);
  }
  ~MediaServer() {
    if (process_) process_->stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  int post(const std::string& target, const std::string& body) {
    return httpPost(apiPort, target, body);
  }
  std::string url(const std::string& alias) const {
    return "rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/" + alias;
  }
  std::string log() const { return readFile(logFile); }
  const std::string& dir() const { return dir_; }
  // Resident memory in kB (VmRSS), 0 when unreadable.
  long residentKb() const {
    std::ifstream in("/proc/" + std::to_string(process_->pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
  }

  int apiPort = 0;
  int rtspPort = 0;
  std::string logFile;
  bool ready = false;

 private:
  std::string dir_;
  std::unique_ptr<Process> process_;
};

// Runs a shell command; its exit status and its combined output.
inline int run(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  const int status = pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A plain RTSP client: requests and replies on one socket, interleaved frames
// counted and skipped.
class RtspPeer {
 public:
  explicit RtspPeer(int port, int receiveBuffer = 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~RtspPeer() {
    if (fd >= 0) close(fd);
  }
  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads more bytes; false on the end of the stream or after the limit.
  bool fill(std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      eof = true;
      return false;
    }
    in.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // The next reply (head and body); empty when none came within the limit.
  std::string reply(std::chrono::milliseconds limit = 15s) {
    const auto end = Clock::now() + limit;
    for (;;) {
      while (!in.empty() && in[0] == '$') {
        if (in.size() < 4) break;
        const size_t length = (static_cast<uint8_t>(in[2]) << 8) | static_cast<uint8_t>(in[3]);
        if (in.size() < 4 + length) break;
        ++frames;
        in.erase(0, 4 + length);
      }
      const size_t head = in.find("\r\n\r\n");
      if (!in.empty() && in[0] != '$' && head != std::string::npos) {
        size_t body = 0;
        const size_t cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < head) body = std::stoul(in.substr(cl + 16));
        if (in.size() >= head + 4 + body) {
          std::string r = in.substr(0, head + 4 + body);
          in.erase(0, head + 4 + body);
          return r;
        }
      }
      const auto now = Clock::now();
      if (now >= end || eof) return {};
      fill(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
    }
  }
  // Waits for the server's end of the stream, reading what comes.
  bool waitEnd(std::chrono::milliseconds limit = 15s) {
    const auto end = Clock::now() + limit;
    while (!eof && Clock::now() < end) fill(100ms);
    return eof;
  }
  std::string request(const std::string& method, const std::string& uri, int cseq,
                      const std::string& extra = "", const std::string& body = "") {
    std::string text = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra;
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    send(text + "\r\n" + body);
    return reply();
  }

  int fd = -1;
  std::string in;
  bool eof = false;
  size_t frames = 0;
};

}  // namespace servetest
