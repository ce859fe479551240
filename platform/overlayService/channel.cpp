/*
 * Answers the command channel of one client: each Channel owns a socket and a thread that reads
 * zero-terminated JSON requests and replies to them in order. Handle turns a request into calls on
 * the shared Store, after switches in Settings have had their chance to delay, drop or refuse it.
 * The owner calls Start once; Close only wakes the thread, and the destructor waits for it before
 * closing the socket. finished_ tells the owner that the thread is done.
 */
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "standIn.h"

namespace standin {

namespace {

// Escapes text that is echoed in replies. A zero byte comes out as an escape sequence, so it
// cannot end the frame early.
std::string JsonString(const std::string& text) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
  return out.GetString();
}

}  // namespace

Channel::Channel(int fd, Store& store, Settings& settings, CallLog& log)
    : fd_(fd), store_(store), settings_(settings), log_(log) {}

Channel::~Channel() {
  // The shutdown makes a blocked recv return, so the join ends. The descriptor is closed last, or
  // its number could be reused while the thread still reads from it.
  Close();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

void Channel::Start() { thread_ = std::thread([this] { Run(); }); }

void Channel::Close() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

bool Channel::Send(const std::string& text) {
  std::string frame = text;
  frame.push_back('\0');
  // A partial send counts as failure. MSG_NOSIGNAL turns a write to a closed peer into an error
  // instead of SIGPIPE.
  return send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

bool Channel::Reply(const std::string& method, std::string text) {
  // "pad.<method>=N" lengthens the reply by a member of N bytes, "split.<method>"
  // sends it in two writes 50 ms apart, "double.<method>" sends it twice.
  if (long pad = settings_.GetInt("pad." + method, 0); pad > 0 && !text.empty() && text.back() == '}') {
    text.insert(text.size() - 1, R"(,"padding":")" + std::string(static_cast<std::size_t>(pad), 'x') + "\"");
  }
  std::string frame = text;
  frame.push_back('\0');
  // Doubling comes before the split, so with both switches on the cut at size / 2 falls exactly
  // between the two copies.
  if (settings_.On("double." + method)) frame += frame;
  std::size_t first = settings_.On("split." + method) ? frame.size() / 2 : frame.size();
  if (send(fd_, frame.data(), first, MSG_NOSIGNAL) != static_cast<ssize_t>(first)) return false;
  if (first == frame.size()) return true;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::size_t rest = frame.size() - first;
  return send(fd_, frame.data() + first, rest, MSG_NOSIGNAL) == static_cast<ssize_t>(rest);
}

bool Channel::SendFd(int fd) {
  // One data byte carrying one descriptor, the form a Unix-connection
  // descriptor receipt reads.
  char byte = 0;
  iovec iov{&byte, 1};
  char control[CMSG_SPACE(sizeof(int))];
  std::memset(control, 0, sizeof control);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &fd, sizeof(int));
  // The kernel gives the receiver a descriptor of its own; fd stays open here.
  return sendmsg(fd_, &msg, MSG_NOSIGNAL) == 1;
}

void Channel::Run() {
  std::string pending;
  char chunk[4096];
  for (;;) {
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    bool keep = true;
    // One recv can bring several requests or part of one; an unfinished tail waits in pending for
    // the next read.
    while (keep && (end = pending.find('\0')) != std::string::npos) {
      std::string request = pending.substr(0, end);
      pending.erase(0, end + 1);
      keep = Handle(request);
    }
    if (!keep) break;
  }
  // Only a shutdown: fd_ stays valid until the destructor, so Close can still use it.
  shutdown(fd_, SHUT_RDWR);
  log_.Line("ChannelClosed");
  // Set last: the owner may now destroy this channel, and its destructor joins this thread.
  finished_ = true;
}

bool Channel::Handle(const std::string& request) {
  rapidjson::Document doc;
  doc.Parse(request.c_str(), request.size());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("method") ||
      !doc["method"].IsString()) {
    log_.Line("error request: " + request);
    return Send(R"({"error":{"code":400,"message":"invalid request"}})");
  }
  std::string method = doc["method"].GetString();
  std::string api = doc.HasMember("apiVersion") && doc["apiVersion"].IsString()
                        ? doc["apiVersion"].GetString()
                        : "";
  const rapidjson::Value* params =
      doc.HasMember("params") && doc["params"].IsObject() ? &doc["params"] : nullptr;
  auto intParam = [&](const char* name, int fallback) {
    return params && params->HasMember(name) && (*params)[name].IsInt() ? (*params)[name].GetInt()
                                                                          : fallback;
  };
  auto stringParam = [&](const char* name) {
    return params && params->HasMember(name) && (*params)[name].IsString()
               ? std::string((*params)[name].GetString())
               : std::string();
  };
  int overlay = intParam("overlayId", -1);
  // Left without its closing brace, as each reply adds an error or data member and then closes the
  // object.
  std::string head = R"({"apiVersion":)" + JsonString(api) + R"(,"method":)" + JsonString(method);
  auto errorReply = [&](int code, const std::string& message) {
    log_.Line("error " + method + " overlay=" + std::to_string(overlay) + ": " + message);
    return Send(head + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
                JsonString(message) + "}}");
  };

  // These switches act before the store is touched, and returning false ends the channel. A delay
  // holds up later requests on this channel too, since one thread handles them in turn.
  if (long ms = settings_.GetInt("delay." + method, 0); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  if (settings_.On("close." + method)) {
    log_.Line("CloseChannel on " + method + " overlay=" + std::to_string(overlay));
    return false;
  }
  if (settings_.On("silent." + method)) {
    log_.Line("NoReply to " + method + " overlay=" + std::to_string(overlay));
    return true;
  }
  std::string wanted = settings_.Get("api", "any");
  if (api != "1.1" && api != "1.2") return errorReply(400, "unsupported apiVersion");
  if (wanted != "any" && wanted != api) return errorReply(400, "unsupported apiVersion");
  if (settings_.On("error." + method)) return errorReply(500, "simulated failure");

  // Used only after the store call has succeeded, so the request takes effect even though its
  // reply is replaced.
  std::string malformed = settings_.Get("malformed." + method);
  std::string summary, error;
  if (method == "getBuffer") {
    int buffer = 0, fd = -1;
    bool deviceBuffers = api == "1.1";
    if (!store_.GetBuffer(overlay, deviceBuffers, buffer, fd, summary, error)) {
      return errorReply(404, error);
    }
    log_.Line("getBuffer " + summary + " api=" + api);
    // The descriptor message goes out before the JSON reply, so a 1.2 client has to receive it
    // first.
    if (!deviceBuffers && !settings_.On("nofd.getBuffer") && !SendFd(fd)) return false;
    if (!malformed.empty()) return Reply(method, malformed);
    return Reply(method, head + R"(,"data":{"buffer":)" + std::to_string(buffer) + "}}");
  }
  if (method == "submitBuffer") {
    if (!store_.Submit(overlay, intParam("buffer", -1), summary, error)) return errorReply(404, error);
    log_.Line("submitBuffer " + summary);
    if (!malformed.empty()) return Reply(method, malformed);
    return Reply(method, head + R"(,"data":{}})");
  }
  if (method == "setProperty") {
    std::string name = stringParam("name");
    std::string value = stringParam("value");
    if (name != "Position") return errorReply(400, "unsupported property: " + name);
    if (!store_.SetPosition(overlay, value, summary, error)) return errorReply(400, error);
    log_.Line("setProperty " + summary + " name=" + name + " value=" + value);
    if (!malformed.empty()) return Reply(method, malformed);
    return Reply(method, head + R"(,"data":{}})");
  }
  return errorReply(400, "unknown method");
}

}  // namespace standin
