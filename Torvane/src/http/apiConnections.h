#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "http/requestFraming.h"
#include "utils/refusalLog.h"

class AcceptPause;
class EventTimer;
class HeapTrim;
struct evbuffer;
struct evbuffer_cb_entry;
struct evbuffer_cb_info;
struct bufferevent;
struct event_base;
struct evhttp;
struct evhttp_connection;
struct evhttp_request;

// The connections of the HTTP API's server, bounded in number and in the time
// a request may take to arrive. libevent's server re-arms its time-out at
// every byte, so a head sent a byte at a time would never end, and it keeps
// every connection it accepts, so a flood would take every descriptor of the
// process (the stream port's clients and recordings included).
//
// - Deadline: from accept (or the end of the previous reply on a kept-alive
//   connection) to the whole head; a connection still without one then is
//   closed. Once the head is whole, its body has the same time again plus
//   what its declared length needs at minBodyBytesPerSecond (a chunked body:
//   as much as the largest body), so a large body on a slow link is read
//   whole while a body that trickles still ends.
// - Framing: each request's head is read by a RequestFraming as its bytes
//   arrive, before the server reads them; a head framed ambiguously (a
//   request that a proxy in front could frame otherwise, hiding a second
//   request in its body) or declaring a body above the bound is answered at
//   once (400, 413 or 501 with the JSON envelope, "Connection: close") and
//   never reaches the server, nor does anything sent after it.
// - Bound: at most maxOpenConnections, and never more than a quarter of the
//   process's descriptor limit. A new connection past it takes the place of
//   the one that has waited longest without a request (such a place is held
//   by a client that sends nothing, or slowly), so a client that sends its
//   request at once, the overlay program's liveness check among them, is
//   served through a flood; only when every connection is serving a request
//   is the new one refused. Connections that have sent nothing of a request
//   give their places first (one that has may hold a whole request, and one
//   just accepted may have it waiting in its socket unread), and of those the
//   peer address holding most places: one address that reconnects as fast as
//   it can never shuts out a client from another. Either is logged through a
//   RefusalLog: the first at warning level, then a count per interval while
//   they go on.
// - Memory: what closed connections freed goes back to the system (HeapTrim).
//
// The server hands each new connection a buffer event made here (its
// connection-making callback); its connection is known from that buffer
// event once the server has set it up. Loop thread only.
class ApiConnections {
 public:
  struct Limits {
    size_t maxOpenConnections = 256;
    std::chrono::microseconds requestTime{std::chrono::seconds(5)};
    // The slowest body still read whole: 1 MiB takes 64 s at 16 KiB/s.
    uint64_t minBodyBytesPerSecond = 16 * 1024;
  };
  static Limits& limits();

  // Installs itself on the server, which must outlive it, as does
  // acceptPause (the server's listener's, told of every accept; may be null).
  explicit ApiConnections(evhttp* server, AcceptPause* acceptPause = nullptr);
  ~ApiConnections();
  ApiConnections(const ApiConnections&) = delete;
  ApiConnections& operator=(const ApiConnections&) = delete;

  // A request reached its route: its connection serves it until the reply
  // has gone out, and waits for the next one after that.
  void onRequest(evhttp_request* request);

  size_t openCount() const { return entries_.size(); }
  size_t waitingCount() const;
  // The bound in force: the smaller of the configured one and a quarter of
  // the process's descriptor limit.
  static size_t bound();

  // libevent's callbacks.
  static bufferevent* onNewConnection(event_base* base, void* arg);
  static void onConnectionClosed(evhttp_connection* connection, void* arg);
  static void onReplySent(evhttp_request* request, void* arg);

 private:
  struct Entry {
    ApiConnections* owner = nullptr;
    bufferevent* bev = nullptr;
    evhttp_connection* connection = nullptr;  // once set up by the server
    std::string peer;
    size_t* places = nullptr;   // the count of its peer's places, once set up
    uint64_t waitingSince = 0;  // order in which connections began to wait
    RequestFraming framing{0};  // of the request it waits for
    bool unreadBytes = false;   // its socket held bytes not read yet when looked at
    bool serving = false;
    bool refused = false;  // over the bound with nobody waiting: closed once set up
    bool answering = false;  // its framing was refused: the reply goes out, then it closes
    std::unique_ptr<EventTimer> deadline;
    std::chrono::microseconds deadlineSpan{0};
    evbuffer_cb_entry* inputWatch = nullptr;  // reads the request's bytes as they come
  };
  using Entries = std::map<bufferevent*, Entry>;

  bufferevent* newConnection(event_base* base);
  // Takes over the connections the server has set up since; closes the
  // refused ones and forgets those the server has already let go.
  void adoptNew();
  bool adopt(bufferevent* bev, Entry& entry);
  void startWaiting(bufferevent* bev, Entry& entry);
  void onDeadline(bufferevent* bev);
  void closeConnection(Entries::iterator it);  // an adopted connection
  void forget(Entries::iterator it);
  void logRefusal(const std::string& peer);
  // The waiting connection that gives its place to a new one; end() when
  // every connection serves.
  Entries::iterator placeToGive();
  static void onInput(evbuffer* buffer, const evbuffer_cb_info* info, void* arg);
  void onBytes(Entry& entry, evbuffer* input, size_t added);
  void setDeadline(bufferevent* bev, Entry& entry, std::chrono::microseconds span);
  // Once the head is whole: the time its body needs.
  void deadlineForBody(bufferevent* bev, Entry& entry);
  // The framing was refused: the connection is taken from the server, the
  // reply written, and the connection closed once the peer has read it.
  void answerRefusal(bufferevent* bev, Entry& entry);
  static void onAnsweringRead(bufferevent* bev, void* arg);
  static void onAnsweringWrite(bufferevent* bev, void* arg);
  static void onAnsweringEvent(bufferevent* bev, short events, void* arg);
  void closeAnswering(bufferevent* bev);

  evhttp* server_;
  AcceptPause* acceptPause_;
  Entries entries_;  // each holds a reference on its buffer event
  uint64_t sequence_ = 0;
  RefusalLog refusals_{"HttpApi"};
  std::unique_ptr<EventTimer> adoptTimer_;  // the connections of the last accept
  std::unordered_map<std::string, size_t> placesByPeer_;
  size_t closedSinceTrim_ = 0;
  std::unique_ptr<HeapTrim> heapTrim_;
};
