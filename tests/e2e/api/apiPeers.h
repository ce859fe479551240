#pragma once

// Helpers of the control API tests: the real media server as a child process
// with its own configuration, a raw HTTP client that returns the bytes the
// server wrote, and peer scripts (Debian's /usr/bin/python3) read line by line.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/mediaServerProcess.h"
#include "support/peerProcess.h"

namespace apitest {

using namespace std::chrono_literals;

using tvtest::freePort;
using tvtest::readFile;

using tvtest::waitFor;

struct Response {
  std::string raw;         // every byte the server sent
  std::string statusLine;  // without CR LF
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers)
      if (key == name) return value;
    return "";
  }
};

// One request on a new connection ("Connection: close"), then everything the
// server sends until it closes. `extraHeaders`: whole lines with CR LF.
inline Response request(int port, const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& extraHeaders = "") {
  Response response;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return response;
  }
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                     extraHeaders;
  if (!body.empty() || method == "POST") {
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
  }
  text += "\r\n" + body;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.raw.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const size_t headEnd = response.raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return response;
  std::istringstream head(response.raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  response.statusLine = line;
  if (line.size() > 12) response.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  response.body = response.raw.substr(headEnd + 4);
  return response;
}

inline std::string envelope(int status, const std::string& message) {
  return "{\"status\": " + std::to_string(status) + ", \"message\": \"" + message + "\"}\n";
}
inline std::string jsonEnvelope(int status, const std::string& message) {
  return "{\"status\": " + std::to_string(status) + ", \"message\": " + message + "}\n";
}

using tvtest::Process;

inline std::string peerScript(const std::string& name) {
  return std::string(QV_SOURCE_DIR) + "/tests/e2e/api/" + name;
}
// The GStreamer RTSP source the pull tests use (H.264 + AAC at /test).
inline std::string rtspSourceScript() {
  return std::string(QV_SOURCE_DIR) + "/tests/e2e/pull/rtspSource.py";
}

// ffprobe's stream list of an RTSP URL over TCP-interleaved transport.
inline std::string probe(const std::string& url) {
  const std::string command = "timeout 40 ffprobe -v error -rtsp_transport tcp -show_entries "
                              "stream=codec_name,codec_type -of compact '" + url + "' 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  return output;
}

// The GStreamer RTSP source and the notification endpoint that the stream and
// recording tests run beside the server.
struct StreamPeers {
  // "" once both run, else which did not start. sourceOptions: more
  // arguments of the RTSP source ("--bframes", "3": a camera sending B-frames).
  std::string start(const std::vector<std::string>& sourceOptions = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", rtspSourceScript()};
    argv.insert(argv.end(), sourceOptions.begin(), sourceOptions.end());
    source = std::make_unique<Process>(argv);
    const std::string port = source->waitLine("PORT ", 20s);
    if (port.empty()) return "the RTSP source did not start";
    url = "rtsp://127.0.0.1:" + port + "/test";
    notify = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", peerScript("notifyEndpoint.py")});
    const std::string notifyPort = notify->waitLine("PORT ", 20s);
    if (notifyPort.empty()) return "the notification endpoint did not start";
    notificationUrl = "ws://127.0.0.1:" + notifyPort + "/";
    return "";
  }

  std::unique_ptr<Process> source;
  std::unique_ptr<Process> notify;
  std::string url;              // rtsp://127.0.0.1:<port>/test
  std::string notificationUrl;  // ws://127.0.0.1:<port>/
};

// The real media server with an API on a free port and its log in a file.
class MediaServer {
 public:
  struct Options {
    std::string user;
    std::string password;
    std::string notificationUrl;
    std::string recordingsPrefix = "/";
    std::string extraConfig;  // more members of the configuration object: ",\"key\": value"
  };

  explicit MediaServer(const Options& options) {
    char dir[] = "/tmp/qvapiXXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    apiPort = freePort();
    rtspPort = freePort();
    logFile = dir_ + "/server.log";
    const std::string config =
        "{\"RTSP_address\": \"127.0.0.1\",\"RTSP_port\": " + std::to_string(rtspPort) +
        ",\"API_address\": \"127.0.0.1\",\"API_port\": " + std::to_string(apiPort) +
        ",\"API_username\": \"" + options.user + "\",\"API_pass\": \"" + options.password +
        "\",\"notification_url\": \"" + options.notificationUrl + "\",\"recordings_prefix\": \"" +
        options.recordingsPrefix + "\",\"log_level\": \"debug\",\"log_file_path\": \"" + logFile +
        "\"" + options.extraConfig + "}";
    std::ofstream(dir_ + "/config.json") << config;
    process_ = std::make_unique<Process>(
        std::vector<std::string>{tvtest::mediaServerBinary(),
                                 dir_ + "/server.pid", dir_ + "/config.json"},
        dir_ + "/console.log");
    ready = waitFor([&] { return request(apiPort, "GET", "/api/check").status == 200; }, 15s);
  }
  ~MediaServer() {
    if (process_) process_->stop(SIGTERM);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string log() { return readFile(logFile); }
  bool running() { return process_ && process_->running(); }
  // Ends the server now with `signal` (SIGKILL: no shutdown of its own).
  void stop(int signal) {
    if (process_) process_->stop(signal);
  }

  Response get(const std::string& target, const std::string& headers = "") {
    return request(apiPort, "GET", target, "", headers);
  }
  Response post(const std::string& target, const std::string& body,
                const std::string& headers = "") {
    return request(apiPort, "POST", target, body, headers);
  }

  int apiPort = 0;
  int rtspPort = 0;
  std::string logFile;
  bool ready = false;

 private:
  std::string dir_;
  std::unique_ptr<Process> process_;
};

// The output of a command with its error output.
inline std::string commandOutput(const std::string& command) {
  std::string out;
  char buffer[4096];
  size_t n;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

struct Copy {
  double duration = 0;  // of the copy, seconds (ffprobe); 0 when there is none
  double pace = 0;      // media seconds copied per wall-clock second while it ran
};

// ffmpeg copies what an RTSP URL plays into a file, reporting its progress
// as it goes; the pace is taken over the second half of the media. ffmpeg
// writes nothing until it has probed the streams, then all it has read at
// once (some 1.3 s of media here, more on a loaded machine), so the start
// says nothing of how the server paces.
inline Copy copyOverRtsp(const std::string& url, const std::string& file, std::string* output) {
  Copy copy;
  const std::string command = "timeout 90 ffmpeg -nostdin -v error -nostats -progress pipe:1 -stats_period 0.1 "
                              "-rtsp_transport tcp -i '" + url + "' -c copy -y '" + file + "' 2>&1";
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<Clock::time_point, double>> progress;
  char line[4096];
  if (FILE* pipe = popen(command.c_str(), "r")) {
    while (fgets(line, sizeof line, pipe)) {
      const std::string text = line;
      if (text.rfind("out_time_us=", 0) == 0) {
        const double media = std::atof(text.c_str() + 12) / 1e6;
        progress.emplace_back(Clock::now(), media);
      } else if (text.find('=') == std::string::npos) {
        *output += text;
      }
    }
    pclose(pipe);
  }
  if (!progress.empty()) {
    const double half = progress.back().second / 2;
    const auto from = std::find_if(progress.begin(), progress.end(), [&](const auto& p) { return p.second >= half; });
    const double wall = std::chrono::duration<double>(progress.back().first - from->first).count();
    if (wall > 0) copy.pace = (progress.back().second - from->second) / wall;
  }
  copy.duration = std::atof(
      commandOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "'").c_str());
  return copy;
}

// Runs the WebSocket viewer of the live-view tests on an alias; its JSON
// summary line. Output files go to dir.
inline std::string wsView(int port, const std::string& alias, const std::string& format, double seconds,
                          const std::string& dir, const std::string& extra = "") {
  return commandOutput("timeout 120 /usr/bin/python3 '" + std::string(QV_SOURCE_DIR) +
                       "/tests/e2e/wsServe/wsViewer.py' --port " + std::to_string(port) + " --alias '" + alias +
                       "' --format " + format + " --seconds " + std::to_string(seconds) +
                       " --decode-seconds 3 --out '" + dir + "/" + alias + ".mp4' --sdp-file '" + dir + "/" + alias +
                       ".sdp' --ffmpeg-log '" + dir + "/" + alias + ".log' " + extra);
}

// One segment file a recorder reported: its path as the notification wrote it
// (JSON text), its length and the pictures and sound frames it holds.
struct RecordedSegment {
  std::string path;
  double seconds = 0;
  long pictures = 0;
  long sounds = 0;
};

// Records the server's live stream `stream` into segments of `segmentSeconds`
// under `folder` of the recordings prefix until `count` are written, then
// removes the recorder; every segment it reported, in order (none when it
// did not get that far).
inline std::vector<RecordedSegment> recordSegments(MediaServer& server, Process& notify, const std::string& stream,
                                                   const std::string& folder, int segmentSeconds, size_t count) {
  const std::string names = "{\"stream_name\":\"" + stream + "\",\"recording_name\":\"" + folder + "\"";
  if (server.post("/api/recording/add", names + ",\"mip_levels\":[{\"recording_file_path\":\"" + folder +
                                            "\\/%time.rec\",\"recording_segment_duration\":" +
                                            std::to_string(segmentSeconds) + "}]}").status != 200)
    return {};
  // Only this recording's notifications: they name its stream.
  const std::string ours = "\"stream_name\":\"" + stream + "\"";
  auto seen = [&](const char* type) {
    std::vector<std::string> out;
    for (const auto& line : notify.lines())
      if (line.find(type) != std::string::npos && line.find(ours) != std::string::npos) out.push_back(line);
    return out;
  };
  auto created = [&] { return seen("RecordingBlockCreated"); };
  if (!waitFor([&] { return created().size() >= count; }, std::chrono::seconds(20 + 10 * segmentSeconds * count)))
    return {};
  if (server.post("/api/recording/remove", names + "}").status != 200) return {};
  if (!waitFor([&] { return !seen("RecordingStop").empty(); }, 15s)) return {};
  std::vector<RecordedSegment> segments;
  static const std::regex pattern("\"recording_file_path\":\"([^\"]+)\".*\"duration\":([0-9]+)");
  static const std::regex counts("\"video_frame_count\":([0-9]+),\"audio_frame_count\":([0-9]+)");
  for (const auto& line : created()) {
    std::smatch m, c;
    if (!std::regex_search(line, m, pattern)) continue;
    segments.push_back({m[1], std::stod(m[2]) / 1e6});
    if (std::regex_search(line, c, counts)) {
      segments.back().pictures = std::stol(c[1]);
      segments.back().sounds = std::stol(c[2]);
    }
  }
  return segments;
}

// A recording list (JSON array members) of the segments.
inline std::string recordingList(const std::vector<RecordedSegment>& segments) {
  std::string list;
  for (const auto& segment : segments)
    list += std::string(list.empty() ? "" : ",") + "{\"recording_file_path\":\"" + segment.path + "\"}";
  return list;
}

// Recordings that a CTest fixture makes once per run, in the folder that an
// environment variable names; each test copies them into its own recordings
// folder. The text saved with them (a list) names the files as the
// notifications did, perhaps by their full path, plain or JSON-escaped: it is
// moved to the test's folder on loading.
struct SharedRecordings {
  explicit SharedRecordings(const char* variable) {
    if (const char* value = std::getenv(variable)) folder = value;
  }
  bool available() const { return !folder.empty(); }

  // "" once the recordings under `prefix` are stored, else what failed.
  std::string save(const std::string& prefix, const std::string& text, double seconds) const {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    if (!std::filesystem::create_directories(folder + "/segments", error)) return "cannot make " + folder;
    std::filesystem::copy(prefix, folder + "/segments", std::filesystem::copy_options::recursive, error);
    if (error) return error.message();
    std::ofstream(folder + "/list", std::ios::binary) << text;
    std::ofstream(folder + "/prefix", std::ios::binary) << prefix;
    std::ofstream(folder + "/duration", std::ios::binary) << seconds;
    return "";
  }
  // Copies the recordings into `prefix`; their text and length (0 when none were stored).
  double load(const std::string& prefix, std::string* text) const {
    const double seconds = std::atof(readFile(folder + "/duration").c_str());
    if (seconds <= 0) return 0;
    std::error_code error;
    std::filesystem::copy(folder + "/segments", prefix,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
                          error);
    if (error) return 0;
    const std::string from = readFile(folder + "/prefix");
    *text = replaceAll(replaceAll(readFile(folder + "/list"), from, prefix), replaceAll(from, "/", "\\/"),
                       replaceAll(prefix, "/", "\\/"));
    return seconds;
  }
  static std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  }

  std::string folder;
};

// A fixture of the peers and the real media server, recording into a folder of
// the test's own that is removed at the end. folderPattern: a mkdtemp pattern;
// sourceOptions: as StreamPeers::start; extraConfig: as MediaServer::Options.
class ServerWithPeers : public ::testing::Test {
 protected:
  void startAll(const std::string& folderPattern, const std::vector<std::string>& sourceOptions = {},
                const std::string& extraConfig = "") {
    std::string pattern = folderPattern;
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    recordings_ = pattern;
    ASSERT_EQ(peers_.start(sourceOptions), "");
    MediaServer::Options options;
    options.notificationUrl = peers_.notificationUrl;
    options.recordingsPrefix = recordings_;
    options.extraConfig = extraConfig;
    server_ = std::make_unique<MediaServer>(options);
    ASSERT_TRUE(server_->ready) << server_->log();
  }
  void TearDown() override {
    server_.reset();
    peers_ = StreamPeers();
    std::error_code ignored;
    std::filesystem::remove_all(recordings_, ignored);
  }

  std::string recordings_;
  StreamPeers peers_;
  std::unique_ptr<MediaServer> server_;
};

}  // namespace apitest
