#include "http/apiConnections.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "http/httpApi.h"
#include "utils/acceptPause.h"
#include "utils/eventTimer.h"
#include "utils/heapTrim.h"
#include "utils/serverLogger.h"
#include "utils/stringUtils.h"

ApiConnections::Limits& ApiConnections::limits() {
  static Limits l;
  return l;
}

size_t ApiConnections::bound() {
  // The stream port's clients, pulled sources and recording files need
  // descriptors of the same process.
  size_t quarter = std::numeric_limits<size_t>::max();
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    quarter = static_cast<size_t>(files.rlim_cur / 4);
  return std::max<size_t>(1, std::min(limits().maxOpenConnections, quarter));
}

ApiConnections::ApiConnections(evhttp* server, AcceptPause* acceptPause)
    : server_(server), acceptPause_(acceptPause) {
  evhttp_set_bevcb(server_, &ApiConnections::onNewConnection, this);
  heapTrim_ = std::make_unique<HeapTrim>([this] { return std::exchange(closedSinceTrim_, 0); });
}

ApiConnections::~ApiConnections() {
  // The server, freed first, has closed every connection it had set up;
  // left are buffer events it let go before they were seen.
  heapTrim_.reset();
  adoptTimer_.reset();
  for (auto& [bev, entry] : entries_) {
    entry.deadline.reset();
    if (entry.inputWatch) evbuffer_remove_cb_entry(bufferevent_get_input(bev), entry.inputWatch);
    bufferevent_decref(bev);
  }
}

size_t ApiConnections::waitingCount() const {
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e.second.serving; }));
}

bufferevent* ApiConnections::onNewConnection(event_base* base, void* arg) {
  return static_cast<ApiConnections*>(arg)->newConnection(base);
}

bufferevent* ApiConnections::newConnection(event_base* base) {
  if (acceptPause_) acceptPause_->accepted();
  adoptNew();
  // The server frees it with the connection and closes the socket itself;
  // the reference held here keeps it readable until the entry goes.
  bufferevent* bev = bufferevent_socket_new(base, -1, 0);
  if (!bev) return nullptr;
  bufferevent_incref(bev);
  bool refused = false;
  if (entries_.size() >= bound()) {
    const auto giving = placeToGive();
    if (giving != entries_.end()) {
      logRefusal(giving->second.peer);
      closeConnection(giving);
    } else {
      refused = true;  // its peer is known once the server has set it up
    }
  }
  Entry& entry = entries_[bev];
  entry.owner = this;
  entry.bev = bev;
  entry.refused = refused;
  // Entries stay where they are in the map until erased.
  entry.inputWatch = evbuffer_add_cb(bufferevent_get_input(bev), &ApiConnections::onInput, &entry);
  startWaiting(bev, entry);
  // The server sets the connection up after this returns.
  if (adoptTimer_)
    adoptTimer_->restart();
  else
    adoptTimer_ = std::make_unique<EventTimer>([this](const std::shared_ptr<UserData>&) { adoptNew(); },
                                               nullptr, std::chrono::microseconds(0), false);
  return bev;
}

ApiConnections::Entries::iterator ApiConnections::placeToGive() {
  const auto sent = [](const Entry& e) { return e.framing.started() || e.unreadBytes; };
  const auto givesFirst = [&](const Entry& a, const Entry& b) {
    if (sent(a) != sent(b)) return !sent(a);
    const size_t aPlaces = a.places ? *a.places : 0;
    const size_t bPlaces = b.places ? *b.places : 0;
    if (aPlaces != bPlaces) return aPlaces > bPlaces;
    return a.waitingSince < b.waitingSince;
  };
  for (;;) {
    auto first = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const Entry& e = it->second;
      if (e.serving || e.refused || e.answering || !e.connection) continue;
      if (first == entries_.end() || givesFirst(e, first->second)) first = it;
    }
    if (first == entries_.end() || sent(first->second)) return first;
    // Accepted in the same batch as the new one, it may not have been read
    // yet: a request waiting in its socket counts as sent.
    int waiting = 0;
    const evutil_socket_t fd = bufferevent_getfd(first->first);
    if (fd < 0 || ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) return first;
    first->second.unreadBytes = true;
  }
}

void ApiConnections::onInput(evbuffer* buffer, const evbuffer_cb_info* info, void* arg) {
  // Called as the bytes land in the buffer, before the server's read callback.
  auto& entry = *static_cast<Entry*>(arg);
  if (info->n_added == 0) return;
  if (entry.answering) {
    // Nothing after a refused head reaches the server.
    evbuffer_drain(buffer, evbuffer_get_length(buffer));
    return;
  }
  entry.owner->onBytes(entry, buffer, info->n_added);
}

void ApiConnections::onBytes(Entry& entry, evbuffer* input, size_t added) {
  RequestFraming& framing = entry.framing;
  const RequestFraming::State before = framing.state();
  // Bytes behind a whole request are the next one's, read when it begins.
  if (before == RequestFraming::State::Whole || before == RequestFraming::State::Refused) return;
  const size_t length = evbuffer_get_length(input);
  if (before == RequestFraming::State::Head) {
    static std::string bytes;  // loop thread only
    bytes.resize(added);
    evbuffer_ptr from{};
    evbuffer_ptr_set(input, &from, length - added, EVBUFFER_PTR_SET);
    const ev_ssize_t copied = evbuffer_copyout_from(input, &from, bytes.data(), added);
    framing.feed(bytes.data(), copied > 0 ? static_cast<size_t>(copied) : 0);
  } else {
    framing.feed(nullptr, added);  // body bytes are only counted
  }
  if (framing.state() == RequestFraming::State::Refused)
    answerRefusal(entry.bev, entry);
  else if (before == RequestFraming::State::Head)
    deadlineForBody(entry.bev, entry);
}

void ApiConnections::deadlineForBody(bufferevent* bev, Entry& entry) {
  const RequestFraming::State state = entry.framing.state();
  if (state != RequestFraming::State::Body && state != RequestFraming::State::Chunked) return;
  const uint64_t body = state == RequestFraming::State::Body ? entry.framing.bodyLength() : HttpApi::kMaxBodyBytes;
  const uint64_t rate = std::max<uint64_t>(1, limits().minBodyBytesPerSecond);
  setDeadline(bev, entry, limits().requestTime + std::chrono::microseconds(body * 1000000 / rate));
}

void ApiConnections::answerRefusal(bufferevent* bev, Entry& entry) {
  entry.answering = true;
  evbuffer* input = bufferevent_get_input(bev);
  evbuffer_drain(input, evbuffer_get_length(input));
  if (!entry.connection && !adopt(bev, entry)) return;  // the server let it go: nothing to answer
  const int status = entry.framing.status();
  TV_LOG_DEBUG("HttpApi - request from " + entry.peer + " refused with " + std::to_string(status) + ": " +
               entry.framing.reason());
  // From here the connection is this class's: the server reads nothing more.
  bufferevent_setcb(bev, &ApiConnections::onAnsweringRead, &ApiConnections::onAnsweringWrite,
                    &ApiConnections::onAnsweringEvent, this);
  const char* phrase = status == 413 ? "Payload Too Large" : status == 501 ? "Not Implemented" : "Bad Request";
  const std::string body = "{\"status\": " + std::to_string(status) + ", \"message\": \"" +
                           StringUtils::EscapeJson(entry.framing.reason()) + "\"}\n";
  const std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + phrase +
                            "\r\nContent-Type: application/json; charset=UTF-8\r\n"
                            "Access-Control-Allow-Headers: Authorization\r\nConnection: close\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  bufferevent_write(bev, reply.data(), reply.size());
  bufferevent_enable(bev, EV_READ | EV_WRITE);
  // The peer reads the reply and ends; one that does not is closed anyway.
  entry.deadline = std::make_unique<EventTimer>(
      [this, bev](const std::shared_ptr<UserData>&) { closeAnswering(bev); }, nullptr, limits().requestTime, false);
}

void ApiConnections::onAnsweringRead(bufferevent* bev, void*) {
  // Whatever still comes is dropped: closing with unread bytes would reset
  // the connection before the peer has read the reply.
  evbuffer* input = bufferevent_get_input(bev);
  evbuffer_drain(input, evbuffer_get_length(input));
}

void ApiConnections::onAnsweringWrite(bufferevent* bev, void*) {
  if (evbuffer_get_length(bufferevent_get_output(bev)) > 0) return;
  // The reply is out: the peer sees its end and closes.
  const evutil_socket_t fd = bufferevent_getfd(bev);
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void ApiConnections::onAnsweringEvent(bufferevent* bev, short events, void* arg) {
  if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT))
    static_cast<ApiConnections*>(arg)->closeAnswering(bev);
}

void ApiConnections::closeAnswering(bufferevent* bev) {
  const auto it = entries_.find(bev);
  if (it != entries_.end()) closeConnection(it);
}

void ApiConnections::adoptNew() {
  std::vector<bufferevent*> pending;
  for (const auto& [bev, entry] : entries_)
    if (!entry.connection) pending.push_back(bev);
  for (bufferevent* bev : pending) {
    const auto it = entries_.find(bev);
    if (it == entries_.end()) continue;
    if (!adopt(bev, it->second)) {
      forget(it);
      continue;
    }
    if (!it->second.refused) continue;
    logRefusal(it->second.peer);
    closeConnection(it);
  }
}

bool ApiConnections::adopt(bufferevent* bev, Entry& entry) {
  // The server's callbacks on the buffer event carry its connection; none
  // once it has let the connection go.
  bufferevent_data_cb readCallback = nullptr;
  bufferevent_data_cb writeCallback = nullptr;
  bufferevent_event_cb eventCallback = nullptr;
  void* argument = nullptr;
  bufferevent_getcb(bev, &readCallback, &writeCallback, &eventCallback, &argument);
  auto* connection = static_cast<evhttp_connection*>(argument);
  if (!eventCallback || !connection || evhttp_connection_get_bufferevent(connection) != bev ||
      evhttp_connection_get_server(connection) != server_)
    return false;
  entry.connection = connection;
  char* address = nullptr;
  ev_uint16_t port = 0;
  evhttp_connection_get_peer(connection, &address, &port);
  entry.peer = address ? address : "";
  entry.places = &placesByPeer_[entry.peer];
  ++*entry.places;
  evhttp_connection_set_closecb(connection, &ApiConnections::onConnectionClosed, this);
  return true;
}

void ApiConnections::startWaiting(bufferevent* bev, Entry& entry) {
  entry.serving = false;
  entry.waitingSince = ++sequence_;
  entry.unreadBytes = false;
  entry.framing = RequestFraming(HttpApi::kMaxBodyBytes);
  setDeadline(bev, entry, limits().requestTime);
  // A next request sent behind the last one is already there. This runs
  // while the server finishes the reply before: a refusal is answered on the
  // next loop pass, with the server given nothing of the request to read.
  evbuffer* input = bufferevent_get_input(bev);
  const size_t waiting = evbuffer_get_length(input);
  if (waiting == 0) return;
  entry.framing.feed(reinterpret_cast<const char*>(evbuffer_pullup(input, static_cast<ev_ssize_t>(waiting))), waiting);
  if (entry.framing.state() != RequestFraming::State::Refused) {
    deadlineForBody(bev, entry);
    return;
  }
  entry.answering = true;
  evbuffer_drain(input, waiting);
  entry.deadline = std::make_unique<EventTimer>(
      [this, bev](const std::shared_ptr<UserData>&) {
        const auto it = entries_.find(bev);
        if (it != entries_.end()) answerRefusal(bev, it->second);
      },
      nullptr, std::chrono::microseconds(0), false);
}

void ApiConnections::setDeadline(bufferevent* bev, Entry& entry, std::chrono::microseconds span) {
  entry.deadlineSpan = span;
  entry.deadline = std::make_unique<EventTimer>(
      [this, bev](const std::shared_ptr<UserData>&) { onDeadline(bev); }, nullptr, span, false);
}

void ApiConnections::onDeadline(bufferevent* bev) {
  const auto it = entries_.find(bev);
  if (it == entries_.end() || it->second.serving) return;
  if (!it->second.connection && !adopt(bev, it->second)) {
    forget(it);
    return;
  }
  TV_LOG_DEBUG("HttpApi - connection from " + it->second.peer + " closed: no whole request within " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(it->second.deadlineSpan).count()) +
               " ms");
  closeConnection(it);
}

void ApiConnections::closeConnection(Entries::iterator it) {
  bufferevent* bev = it->first;
  evhttp_connection_free(it->second.connection);  // its close callback forgets it
  const auto left = entries_.find(bev);
  if (left != entries_.end()) forget(left);
}

void ApiConnections::onConnectionClosed(evhttp_connection* connection, void* arg) {
  auto* self = static_cast<ApiConnections*>(arg);
  const auto it = self->entries_.find(evhttp_connection_get_bufferevent(connection));
  if (it != self->entries_.end()) self->forget(it);
}

void ApiConnections::forget(Entries::iterator it) {
  bufferevent* bev = it->first;
  Entry& entry = it->second;
  // Moved out first: the timer may be the one running this.
  std::unique_ptr<EventTimer> deadline = std::move(entry.deadline);
  if (entry.inputWatch) evbuffer_remove_cb_entry(bufferevent_get_input(bev), entry.inputWatch);
  if (entry.places && --*entry.places == 0) placesByPeer_.erase(entry.peer);
  entries_.erase(it);
  bufferevent_decref(bev);
  ++closedSinceTrim_;
}

void ApiConnections::onRequest(evhttp_request* request) {
  evhttp_connection* connection = evhttp_request_get_connection(request);
  const auto it = entries_.find(connection ? evhttp_connection_get_bufferevent(connection) : nullptr);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  if (!entry.connection && !adopt(it->first, entry)) return;
  // Its request came in before the refusal did: it is served.
  entry.refused = false;
  entry.serving = true;
  entry.deadline.reset();
  evhttp_request_set_on_complete_cb(request, &ApiConnections::onReplySent, this);
}

void ApiConnections::onReplySent(evhttp_request* request, void* arg) {
  auto* self = static_cast<ApiConnections*>(arg);
  evhttp_connection* connection = evhttp_request_get_connection(request);
  const auto it = self->entries_.find(connection ? evhttp_connection_get_bufferevent(connection) : nullptr);
  if (it != self->entries_.end()) self->startWaiting(it->first, it->second);
}

void ApiConnections::logRefusal(const std::string& peer) {
  // Counted without the refused ones, which are on their way out.
  size_t open = 0;
  size_t waiting = 0;
  for (const auto& [bev, entry] : entries_) {
    if (entry.refused) continue;
    ++open;
    waiting += entry.serving ? 0 : 1;
  }
  const std::string line = "HttpApi - connection from " + peer + " refused: " + std::to_string(open) +
                           " connections open, " + std::to_string(waiting) + " waiting for a request";
  refusals_.refused(line);
}
