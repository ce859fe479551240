#pragma once

// Peers of the RTSP serving tests: the real media server with its control API
// on free ports, the GStreamer RTSP source of the pull tests, a plain RTSP
// client on a socket, and players run as commands.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/mediaServerProcess.h"
#include "support/peerProcess.h"
#include "support/socketClient.h"
#include "support/testFiles.h"

namespace servetest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using tvtest::freePort;
using tvtest::readFile;
using tvtest::waitFor;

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

using tvtest::Process;

// The GStreamer RTSP source of the pull tests (H.264 + AAC at /test).
class Source {
 public:
  explicit Source(const std::vector<std::string>& options = {})
      : process_(command(options)) {
    const std::string port = process_.waitLine("PORT ", 20s);
    if (!port.empty()) url = "rtsp://127.0.0.1:" + port + "/test";
  }
  std::string url;

 private:
  static std::vector<std::string> command(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(QV_SOURCE_DIR) + "/tests/e2e/pull/rtspSource.py",
                                     "--port", "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }
  Process process_;
};

// The real media server: RTSP port and control API on free loopback ports,
// debug log in a file of its own folder. extraConfig: further members of the
// configuration object, as JSON text after a comma.
class MediaServer {
 public:
  explicit MediaServer(const std::string& extraConfig = "") {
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
        << logFile << "\"" << (extraConfig.empty() ? "" : "," + extraConfig) << "}";
    process_ = std::make_unique<Process>(
        std::vector<std::string>{tvtest::mediaServerBinary(),
                                 dir_ + "/server.pid", dir_ + "/config.json"},
        dir_ + "/console.log");
    ready = waitFor([&] { return httpPost(apiPort, "/api/check", "") == 200; }, 20s);
  }
  ~MediaServer() {
    if (process_) process_->stop(SIGTERM);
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

// One interleaved H.264 RTP frame (marker set) of a pushing client: a single NAL
// unit of the given type and size.
inline std::string h264Frame(uint16_t sequence, uint32_t timestamp, uint8_t nal, size_t size) {
  const size_t length = 12 + size;
  std::string f = {'$', 0, static_cast<char>(length >> 8), static_cast<char>(length & 0xFF),
                   static_cast<char>(0x80), static_cast<char>(0x80 | 96),
                   static_cast<char>(sequence >> 8), static_cast<char>(sequence & 0xFF)};
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((timestamp >> shift) & 0xFF);
  f += std::string("\x12\x34\x56\x78", 4);
  f += static_cast<char>(nal);
  f += std::string(size - 1, '\x5a');
  return f;
}

// A plain RTSP client: requests and replies on one socket, interleaved frames
// counted and skipped (kept in `kept` when keepFrames is set).
class RtspPeer : public tvtest::SocketClient {
 public:
  using SocketClient::SocketClient;

  // The next reply (head and body); empty when none came within the limit.
  std::string reply(std::chrono::milliseconds limit = 15s) {
    std::string& in = received;
    const auto end = Clock::now() + limit;
    for (;;) {
      while (!in.empty() && in[0] == '$') {
        if (in.size() < 4) break;
        const size_t length = (static_cast<uint8_t>(in[2]) << 8) | static_cast<uint8_t>(in[3]);
        if (in.size() < 4 + length) break;
        ++frames;
        if (keepFrames) kept.push_back(in.substr(0, 4 + length));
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
  std::string request(const std::string& method, const std::string& uri, int cseq,
                      const std::string& extra = "", const std::string& body = "") {
    std::string text = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra;
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    send(text + "\r\n" + body);
    return reply();
  }

  // Reads interleaved frames for the given time (kept when keepFrames is set).
  void readFrames(std::chrono::milliseconds duration) {
    const auto end = Clock::now() + duration;
    while (Clock::now() < end && !eof) {
      reply(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    }
  }

  size_t frames = 0;
  bool keepFrames = false;
  std::vector<std::string> kept;
};

// Makes the push alias "up" (stream "pushed", recorded under the server's
// folder in segments of an hour, so that pushing far faster than real time
// stays within one) and has `pusher` push one H.264 track through it: ANNOUNCE, SETUP
// and RECORD. sprop: the sprop-parameter-sets of the SDP, or none. Empty when
// every step was answered 200, else the step that was not (with the log).
inline std::string startPush(MediaServer& server, RtspPeer& pusher, const std::string& sprop = "") {
  if (server.post("/api/alias/add_recording_push",
                  "{\"alias_name\": \"up\", \"timeout\": 60, \"recording_name\": \"r\", "
                  "\"stream_name\": \"pushed\", \"mip_levels\": [{\"recording_file_path\": \"" +
                      server.dir() + "/rec\", \"recording_segment_duration\": 3600}]}") != 200)
    return "push alias not made";
  const std::string sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=push\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
      "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1" +
      (sprop.empty() ? std::string() : ";sprop-parameter-sets=" + sprop) + "\r\na=control:trackID=1\r\n";
  pusher.request("OPTIONS", server.url("up"), 1);
  if (pusher.request("ANNOUNCE", server.url("up"), 2, "Content-Type: application/sdp\r\n", sdp)
          .rfind("RTSP/1.0 200 OK", 0) != 0)
    return "ANNOUNCE refused\n" + server.log();
  if (pusher.request("SETUP", server.url("up") + "/trackID=1", 3,
                     "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n")
          .rfind("RTSP/1.0 200 OK", 0) != 0)
    return "SETUP refused";
  if (pusher.request("RECORD", server.url("up"), 4).rfind("RTSP/1.0 200 OK", 0) != 0) return "RECORD refused";
  return {};
}

}  // namespace servetest
