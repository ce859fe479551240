#include "tcp/tcpServerConnection.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "communication/dataMessage.h"
#include "communication/eventCode.h"
#include "communication/metadataError.h"
#include "communication/userData.h"
#include "rtp/interleavedMessage.h"
#include "serverContext.h"
#include "tcp/serverConnections.h"
#include "utils/eventTimer.h"
#include "utils/runtimeError.h"
#include "utils/serverLogger.h"

#ifndef TIOCOUTQ
#include <linux/sockios.h>
#endif

TcpServerConnection::Times& TcpServerConnection::times() {
  static Times t;
  return t;
}

size_t& TcpServerConnection::totalOutputBudget() {
  static size_t budget = 64 * 1024 * 1024;
  return budget;
}

namespace {
size_t g_openConnections = 0;    // loop thread only
size_t g_closedConnections = 0;  // loop thread only
size_t g_queuedOutput = 0;       // loop thread only: the output buffers of all connections

// A delay as seconds for a log line: "10", "0.5".
std::string secondsText(std::chrono::microseconds delay) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(delay.count()) / 1e6);
  return text;
}
// Connections before their first request, oldest first; few (the server's
// detecting limit), so a vector searched on removal.
std::vector<TcpServerConnection*> g_detecting;  // loop thread only
}  // namespace

size_t TcpServerConnection::openCount() { return g_openConnections; }
size_t TcpServerConnection::totalQueuedOutput() { return g_queuedOutput; }
size_t TcpServerConnection::detectingCount() { return g_detecting.size(); }
size_t TcpServerConnection::takeClosedCount() { return std::exchange(g_closedConnections, 0); }

size_t TcpServerConnection::closeDetectingWithPeerGone() {
  // Nothing is read here: a peer that sent bytes before it closed is left to
  // the normal read, which detects its request first.
  std::vector<pollfd> polled;
  polled.reserve(g_detecting.size());
  for (const TcpServerConnection* c : g_detecting)
    polled.push_back({c->bufferEvent ? bufferevent_getfd(c->bufferEvent) : -1, POLLIN | POLLRDHUP, 0});
  if (polled.empty() || ::poll(polled.data(), polled.size(), 0) <= 0) return 0;
  std::vector<std::pair<std::shared_ptr<TcpServerConnection>, std::string>> gone;
  for (size_t i = 0; i < polled.size(); ++i) {
    if ((polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
    char byte = 0;
    const ssize_t n = ::recv(polled[i].fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) continue;
    auto self = g_detecting[i]->sharedSelf<TcpServerConnection>();
    if (!self) continue;
    std::string reason = n == 0 ? self->reasonPrefix() + ") - EOF"
                                : self->reasonPrefix() + ") - communication error: " + strerror(errno);
    gone.emplace_back(std::move(self), std::move(reason));
  }
  // Closed after the walk: each close leaves the list of detecting connections.
  for (auto& [connection, reason] : gone) connection->close(reason);
  return gone.size();
}

std::shared_ptr<TcpServerConnection> TcpServerConnection::detectingToRefuse() {
  // The address holding most places gives one up, so that sockets from one
  // peer that reconnect as soon as they are closed never shut out a client
  // from another; of its sockets, the one that has waited longest.
  std::map<std::string, size_t> places;
  size_t most = 0;
  for (const TcpServerConnection* c : g_detecting) most = std::max(most, ++places[c->getAddress()]);
  for (TcpServerConnection* c : g_detecting)
    if (places[c->getAddress()] == most) return c->sharedSelf<TcpServerConnection>();
  return nullptr;
}

TcpServerConnection::TcpServerConnection(std::string peerAddress)
    : ServerConnectionBase(CommunicatorKind::TcpServerConnection, std::move(peerAddress)) {
  ++g_openConnections;
}

void TcpServerConnection::stopDetecting() {
  if (!detectionTimer) return;
  detectionTimer.reset();
  const auto it = std::find(g_detecting.begin(), g_detecting.end(), this);
  if (it != g_detecting.end()) g_detecting.erase(it);
}

void TcpServerConnection::endDetection() {
  stopDetecting();
  std::string().swap(inputBuffer);
}

TcpServerConnection::~TcpServerConnection() {
  --g_openConnections;
  ++g_closedConnections;
  if (bufferEvent) {
    bufferevent_setcb(bufferEvent, nullptr, nullptr, nullptr, nullptr);
    if (outputWatch) evbuffer_remove_cb_entry(bufferevent_get_output(bufferEvent), outputWatch);
    bufferevent_free(bufferEvent);
    bufferEvent = nullptr;
  }
  g_queuedOutput -= accountedOutput;
  overflowTimer.reset();
  stallTimer.reset();
  shutdownTimer.reset();
  drainTimer.reset();
  holdTimer.reset();
  directDrainTimer.reset();
  if (heldOutput) evbuffer_free(heldOutput);
  endDetection();
}

std::unique_ptr<EventTimer> TcpServerConnection::makeTimer(void (TcpServerConnection::*method)(),
                                                           std::chrono::microseconds delay,
                                                           bool persistent) {
  // The payload holds the connection weakly: a timer never keeps it alive, and
  // one that fires after the connection is gone does nothing.
  auto payload = std::make_shared<UserDataCommunicatorWeak>(weakSelf());
  auto callback = [method](const std::shared_ptr<UserData>& data) {
    auto weak = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(data);
    if (!weak) return;
    auto self = std::dynamic_pointer_cast<TcpServerConnection>(weak->communicator.lock());
    if (!self) return;
    ((*self).*method)();
  };
  return std::make_unique<EventTimer>(std::move(callback), std::move(payload), delay, persistent);
}

bool TcpServerConnection::start(int fd) {
  bufferEvent = bufferevent_socket_new(getServerContext().eventBase, fd,
                                       BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
  if (!bufferEvent) {
    TV_LOG_ERROR(reasonPrefix() + ") - cannot create the socket buffer: connection closed");
    evutil_closesocket(fd);
    return false;
  }
  // Media goes out as it is written: no waiting for the peer's acknowledgement
  // of a partial segment (Nagle), which stalls interleaved RTP by whole
  // delayed-ACK periods.
  int noDelay = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  // Everything queued in one write call (libevent's default is 16 KiB), so the
  // packets of a frame leave together.
  bufferevent_set_max_single_write(bufferEvent, 256 * 1024);
  bufferevent_setcb(bufferEvent, &TcpServerConnection::onRead, &TcpServerConnection::onWrite,
                    &TcpServerConnection::onSocketEvent, this);
  bufferevent_setwatermark(bufferEvent, EV_READ | EV_WRITE, 0, 0);
  bufferevent_enable(bufferEvent, EV_READ | EV_WRITE);
  outputWatch = evbuffer_add_cb(bufferevent_get_output(bufferEvent), &TcpServerConnection::onOutputChanged, this);
  heldOutput = evbuffer_new();
  detectionTimer = makeTimer(&TcpServerConnection::onDetectionTimeout, times().detection, false);
  g_detecting.push_back(this);
  return true;
}

size_t TcpServerConnection::queuedOutputBytes() const {
  if (!bufferEvent) return 0;
  return evbuffer_get_length(bufferevent_get_output(bufferEvent)) +
         (heldOutput ? evbuffer_get_length(heldOutput) : 0);
}

// ---------------------------------------------------------------------------
// Reading and protocol detection

void TcpServerConnection::onRead(bufferevent*, void* arg) {
  auto* raw = static_cast<TcpServerConnection*>(arg);
  // Held for the whole callback: a close may drop the last owner.
  auto self = raw->sharedSelf<TcpServerConnection>();
  if (self) self->read();
}

void TcpServerConnection::read() {
  evbuffer* input = bufferevent_get_input(bufferEvent);
  const size_t n = evbuffer_get_length(input);
  if (!detectionTimer) {
    // Handed over: each read becomes one message for the handler, its bytes
    // taken straight out of the socket buffer.
    DataMessage message;
    message.payload.resize(n);
    if (n != 0) evbuffer_remove(input, message.payload.data(), n);
    sendToSource(message);
    return;
  }
  const size_t old = inputBuffer.size();
  inputBuffer.resize(old + n);
  if (n != 0) evbuffer_remove(input, inputBuffer.data() + old, n);
  detect();
}

void TcpServerConnection::detect() {
  // Only the new bytes are searched for the end of the head.
  const ProtocolDetection d = detectProtocol(inputBuffer, scannedBytes);
  scannedBytes = inputBuffer.size();
  switch (d.outcome) {
    case ProtocolDetection::NeedMore:
      return;
    case ProtocolDetection::Refused:
      stopDetecting();
      gracefulShutdown = d.gracefulShutdown ? 1 : 0;
      close(reasonPrefix() + d.reasonSuffix);
      return;
    case ProtocolDetection::HandOver:
      stopDetecting();
      gracefulShutdown = d.gracefulShutdown ? 1 : 0;
      handOver(protocolHandlerFactory(d.kind), reasonPrefix() + d.reasonSuffix);
      return;
  }
}

void TcpServerConnection::handOver(ProtocolHandlerFactory factory,
                                   const std::string& reasonWithoutHandler) {
  auto self = sharedSelf<TcpServerConnection>();
  std::shared_ptr<ServerConnectionBase> handler =
      factory ? factory(getAddress(), self) : std::shared_ptr<ServerConnectionBase>();
  if (!handler) {
    // No handler for the protocol (its factory unset or failing): refused
    // like an unknown one.
    close(reasonWithoutHandler);
    return;
  }
  // The handler now holds this connection; the registry owns the handler.
  serverConnections.erase(getId().id);
  serverConnections[handler->getId().id] = handler;
  handler->addSink(self, nullptr, true, true);
  setSource(handler, nullptr, true, true);
  addListener(handler);
  // The request head and whatever followed it in the same reads, as one message.
  DataMessage first(std::move(inputBuffer));
  inputBuffer.clear();
  sendToSource(first);
}

// ---------------------------------------------------------------------------
// Writing

bool TcpServerConnection::admitOutput() {
  const size_t queued = queuedOutputBytes();
  const bool overBudget = g_queuedOutput >= totalOutputBudget() && queued >= kFairShare;
  if (queued < kOutputHighWaterMark && !overBudget) return true;
  if (!outputFull) {
    outputFull = true;
    watchOutput();
    // Told on the next loop pass, not inside the handler's own send.
    overflowTimer = makeTimer(&TcpServerConnection::onOutputOverflow, std::chrono::microseconds(0),
                              false);
  }
  return false;
}

void TcpServerConnection::appendOutput(const void* data, size_t size) {
  dataWritten = 1;
  if (size != 0) evbuffer_add(bufferevent_get_output(bufferEvent), data, size);
}

void TcpServerConnection::onSourceData(const DataMessage& message, const std::shared_ptr<UserData>&) {
  *message.attributes.shared = true;
  if (!bufferEvent) return;
  // Replies and other bytes keep their place behind the media sent before them.
  flushHeldOutput();
  if (!closing && admitOutput()) appendOutput(message.data(), message.size());
  if (message.attributes.endOfStream) {
    closing = 1;
    if (queuedOutputBytes() == 0) shutdownGracefully();
  }
}

void TcpServerConnection::onMessage(const InterleavedMessageContainer& container,
                                    const std::shared_ptr<UserData>&) {
  *container.attributes.shared = true;
  if (!bufferEvent) return;
  if (container.attributes.endOfStream) {
    flushHeldOutput();
    closing = 1;
    if (queuedOutputBytes() == 0) shutdownGracefully();
    return;
  }
  if (closing || !container.message || !admitOutput()) return;
  const InterleavedMessage& message = *container.message;
  dataWritten = 1;
  if (!message.isVideoRtp()) {
    // Audio and RTCP wait only for a picture already begun.
    evbuffer_add(heldOutput, message.getData(), message.getSize());
    if (!pictureOpen || evbuffer_get_length(heldOutput) >= kMaxHeldBytes) flushHeldOutput();
    return;
  }
  // A new timestamp while a picture is held: its last packet was lost.
  if (pictureOpen && message.getTimestamp() != heldTimestamp) flushHeldOutput();
  evbuffer_add(heldOutput, message.getData(), message.getSize());
  if (message.getMarker() != 0 || evbuffer_get_length(heldOutput) >= kMaxHeldBytes) {
    flushHeldOutput();
    return;
  }
  if (!pictureOpen) {
    pictureOpen = true;
    heldTimestamp = message.getTimestamp();
    if (holdTimer)
      holdTimer->restart();
    else
      holdTimer = makeTimer(&TcpServerConnection::flushHeldOutput, kMaxHoldTime, false);
  }
}

void TcpServerConnection::flushHeldOutput() {
  pictureOpen = false;
  if (!heldOutput || evbuffer_get_length(heldOutput) == 0 || !bufferEvent) return;
  evbuffer* output = bufferevent_get_output(bufferEvent);
  if (evbuffer_get_length(output) == 0 && !closed) {
    // Nothing queued before: one write from here saves arming the socket's
    // write event and the wake-up that would follow.
    const int written = evbuffer_write(heldOutput, bufferevent_getfd(bufferEvent));
    if (written > 0 && evbuffer_get_length(heldOutput) == 0) {
      // Reported on the next loop pass like a drained buffered write, by a
      // timer of our own: a deferred bufferevent callback would hold the
      // bufferevent past our end, and one still pending when the loop stops
      // for good is never run, so the bufferevent and its socket leak.
      if (directDrainTimer)
        directDrainTimer->restart();
      else
        directDrainTimer = makeTimer(&TcpServerConnection::onDirectWriteDrained,
                                     std::chrono::microseconds(0), false);
      return;
    }
  }
  // The rest (or a socket error, which the buffered write then reports).
  evbuffer_add_buffer(output, heldOutput);
}

void TcpServerConnection::onDirectWriteDrained() {
  if (bufferEvent) onWrite(bufferEvent, this);
}

void TcpServerConnection::onWrite(bufferevent*, void* arg) {
  auto self = static_cast<TcpServerConnection*>(arg)->sharedSelf<TcpServerConnection>();
  // A picture still held does not count: what was written has drained.
  if (!self || !self->bufferEvent || evbuffer_get_length(bufferevent_get_output(self->bufferEvent)) != 0)
    return;
  self->outputFull = false;
  if (self->closing) {
    self->shutdownGracefully();
  } else if (self->dataWritten) {
    self->notifyListeners(EventCode::OutputDrained, "");
  }
}

void TcpServerConnection::onOutputChanged(evbuffer* buffer, const evbuffer_cb_info* info, void* arg) {
  auto* self = static_cast<TcpServerConnection*>(arg);
  // Bytes that left the buffer went to the socket; bytes added to an empty
  // buffer begin a wait, and both clocks start again with it.
  const auto now = std::chrono::steady_clock::now();
  if (info->orig_size == 0 && info->n_added != 0) {
    self->lastTaken = self->lastProgress = now;
    self->takenSinceProgress = 0;
  }
  if (info->n_deleted != 0) {
    self->lastTaken = now;
    self->takenSinceProgress += info->n_deleted;
    if (self->takenSinceProgress >= kReadingProgress) {
      self->lastProgress = now;
      self->takenSinceProgress = 0;
    }
  }
  self->accountOutput();
  if (evbuffer_get_length(buffer) != 0) self->watchOutput();
}

void TcpServerConnection::accountOutput() {
  const size_t length = bufferEvent ? evbuffer_get_length(bufferevent_get_output(bufferEvent)) : 0;
  g_queuedOutput = g_queuedOutput - accountedOutput + length;
  accountedOutput = length;
}

void TcpServerConnection::watchOutput() {
  if (stallTimer || closed || times().stall.count() <= 0) return;
  // A few looks per stall time: a stopped reader goes within 1.25 of it.
  stallTimer = makeTimer(&TcpServerConnection::onStallCheck,
                         std::max<std::chrono::microseconds>(times().stall / 4, std::chrono::milliseconds(1)),
                         true);
}

void TcpServerConnection::onStallCheck() {
  if (closed || !bufferEvent || evbuffer_get_length(bufferevent_get_output(bufferEvent)) == 0) {
    // Nothing waits: the watch starts again with the next wait.
    stallTimer.reset();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const auto limit = times().stall;
  std::string what;
  // A reader that has stopped takes nothing more. One that trickles is
  // judged once it has gone on trickling for the stall time: it took bytes
  // that long after its last fair amount. A reader that took its last bytes
  // just after the wait began is thus left to the first rule, whose line
  // tells the truth.
  if (now - lastTaken >= limit)
    what = "nothing read for " + secondsText(limit) + " s";
  else if (lastTaken - lastProgress >= limit)
    what = "under " + std::to_string(kReadingProgress / 1024) + " KiB read in " + secondsText(limit) + " s";
  if (what.empty()) return;
  const std::string reason = reasonPrefix() + ") - client stopped reading: " + what;
  TV_LOG_WARN(reason);
  close(reason);
}

void TcpServerConnection::onOutputOverflow() {
  if (!outputFull || closed) return;
  const std::string text = reasonPrefix() + ") - output buffer full: messages dropped until it drains";
  TV_LOG_DEBUG(text);
  // The error object lives only while the listeners are called.
  RuntimeError error = TV_RUNTIME_ERROR(text);
  notifyListeners(EventCode::Warning, text, std::make_shared<MetadataError>(&error, 503));
}

// ---------------------------------------------------------------------------
// End of the connection

void TcpServerConnection::onSocketEvent(bufferevent* bev, short events, void* arg) {
  // Deferred callbacks restore the error number of the failed operation.
  const int error = EVUTIL_SOCKET_ERROR();
  auto self = static_cast<TcpServerConnection*>(arg)->sharedSelf<TcpServerConnection>();
  if (!self) return;
  std::string reason;
  if (events & BEV_EVENT_EOF) reason = self->reasonPrefix() + ") - EOF";
  if (events & BEV_EVENT_ERROR)
    reason = self->reasonPrefix() + ") - communication error: " +
             evutil_socket_error_to_string(error);
  if (reason.empty()) return;
  bufferevent_setcb(bev, nullptr, nullptr, nullptr, nullptr);
  self->close(reason);
}

void TcpServerConnection::close(const std::string& reason) {
  // A connection ends once: the drain poll or a late socket event must not
  // report it again while the handler is letting go.
  if (closed) return;
  closed = true;
  endDetection();
  drainTimer.reset();
  shutdownTimer.reset();
  overflowTimer.reset();
  holdTimer.reset();
  directDrainTimer.reset();
  stallTimer.reset();
  if (hasListeners()) {
    notifyListeners(EventCode::ConnectionClosed, reason);
    return;
  }
  TV_LOG_DEBUG(reason);
  // May release the last owner; callers hold their own reference.
  serverConnections.erase(getId().id);
}

void TcpServerConnection::shutdownGracefully() {
  if (drainTimer || closed || !bufferEvent) return;
  // The peer sees the end of the stream; reading goes on until it closes.
  // A WebSocket stream output is not half-closed, but it too is done once the
  // peer has taken everything (an MP4 output after its end): the socket closes
  // then, not at the last-resort timer.
  if (gracefulShutdown) ::shutdown(bufferevent_getfd(bufferEvent), SHUT_WR);
  drainTimer = makeTimer(&TcpServerConnection::onDrainPoll, times().drainPoll, true);
  shutdownTimer = makeTimer(&TcpServerConnection::onShutdownTimeout, times().shutdown, false);
}

void TcpServerConnection::onDrainPoll() {
  const int fd = bufferevent_getfd(bufferEvent);
  int unread = 0;
  int unsent = 0;
  if (ioctl(fd, FIONREAD, &unread) != 0) unread = 0;
  if (ioctl(fd, TIOCOUTQ, &unsent) != 0) unsent = 0;
  if (unread == 0 && unsent == 0) close(reasonPrefix() + ") - connection shutdown");
}

void TcpServerConnection::onShutdownTimeout() {
  close(reasonPrefix() + ") - connection shutdown after timeout");
}

void TcpServerConnection::onDetectionTimeout() { close(reasonPrefix() + ") - connection timeout"); }

void TcpServerConnection::onEvent(const CommunicatorId&, uint32_t, const std::string&,
                                  const std::shared_ptr<EventMetadata>&) {}
