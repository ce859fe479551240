#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "communication/serverConnectionBase.h"
#include "tcp/protocolDetection.h"

struct bufferevent;
struct evbuffer;
struct evbuffer_cb_entry;
struct evbuffer_cb_info;
class EventTimer;

// One accepted socket. First it collects the client's first request and hands
// the connection to the handler of its protocol (RTSP, WebSocket, RTSP over
// HTTP; anything else is closed without an answer). From then on it is that
// handler's byte transport: each read goes up to the handler (sendToSource),
// and what the handler sends down (DataMessage, InterleavedMessageContainer)
// is written to the socket. An end-of-stream message ends the output: what is
// queued is written, the socket is half-closed, and the connection closes once
// the peer has taken everything.
//
// Ownership: serverConnections until the hand-over, then the handler (through
// its held references); the connection refers to the handler weakly (source
// link and listener). Its end reaches the handler as EventCode::ConnectionClosed
// with the reason; before the hand-over the reason is logged at debug level and
// the registry entry erased. The socket closes when the connection is destroyed.
//
// Loop thread only. Must be made with std::make_shared.
class TcpServerConnection : public ServerConnectionBase {
 public:
  // Queued output beyond which further messages are dropped until the output
  // drains, so that no slow or stalled reader can grow the server's memory.
  // Crossing it tells the handler once (EventCode::Warning, MetadataError 503):
  // a media output then restarts at the next key frame or closes.
  static constexpr size_t kOutputHighWaterMark = 4 * 1024 * 1024;
  // The output queued by all connections together is bounded too: over the
  // budget, a connection whose own output already waits (kFairShare or
  // more) is refused as at its high-water mark, while readers that keep up
  // (their output empties at once) are not held back.
  static size_t& totalOutputBudget();  // bytes, 64 MiB unless tests change it
  static constexpr size_t kFairShare = 64 * 1024;
  // Bytes the socket must take within the stall time (Times::stall) for its
  // reader to count as reading: a trickle of less is a stopped reader.
  static constexpr size_t kReadingProgress = kFairShare;
  static size_t totalQueuedOutput();
  // Media is written a picture at a time: the packets of a video picture are
  // held until its last packet (RTP marker) and go out in one write, with the
  // audio and RTCP that came meanwhile. A picture whose last packet never
  // comes is written when the next picture begins, after kMaxHoldTime, or
  // once kMaxHeldBytes are held. Anything else goes out at once.
  static constexpr size_t kMaxHeldBytes = 256 * 1024;
  static constexpr std::chrono::milliseconds kMaxHoldTime{40};

  // Delays of the connection's timers; tests shorten them.
  struct Times {
    // Accept to the end of the first request's head. Clients send their head
    // at once, and every socket still silent holds one of the few places for
    // connections before their first request (TcpServer::Limits), so an idle
    // one goes within a few seconds. WebSocket and tunnel clients get the
    // same time again for their first request after the upgrade or the GET.
    std::chrono::microseconds detection{std::chrono::seconds(5)};
    std::chrono::microseconds drainPoll{std::chrono::milliseconds(50)};  // half-closed socket poll
    std::chrono::microseconds shutdown{std::chrono::seconds(120)};   // last-resort close after the end
    // A reader that has stopped reading: while output waited, its socket
    // took nothing for this long, or went on taking less than
    // kReadingProgress for this long. It is closed, so that what it would
    // hold stays far below its bounds. A reader slower than its stream but
    // steady stays: its output is refused at its mark, as above.
    std::chrono::microseconds stall{std::chrono::seconds(10)};
  };
  static Times& times();

  // peerAddress: the client's IPv4 address in dotted-decimal form.
  explicit TcpServerConnection(std::string peerAddress);
  ~TcpServerConnection() override;

  // Takes over the accepted socket: buffered reads and writes on the server's
  // loop, and the detection time-out. False when the socket's buffer cannot be
  // made; the socket is closed then.
  bool start(int fd);

  // Ends the connection with "tcpServerConnection(" + peer + suffix as reason:
  // tells the handler (EventCode::ConnectionClosed), or before the hand-over
  // logs the reason at debug level and leaves serverConnections. Runs once.
  void close(const std::string& reason);

  // Half-closes the socket (graceful shutdown) and arms the drain poll and the
  // last-resort timer; called once the output is empty after the end of stream.
  void shutdownGracefully();

  // Output from the handler: the payload (or the interleaved frame) is queued
  // for the socket and the message's shared flag set; with end of stream the
  // output ends (a container's own packet is then not written).
  void onSourceData(const DataMessage& message, const std::shared_ptr<UserData>& userData) override;
  void onMessage(const InterleavedMessageContainer& message,
                 const std::shared_ptr<UserData>& userData) override;
  // Nothing reaches this connection as a listener.
  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override;

  // "tcpServerConnection(" + peer, the start of every reason text.
  std::string reasonPrefix() const { return "tcpServerConnection(" + getAddress(); }

  bool isDetecting() const { return detectionTimer != nullptr; }
  // Connections alive (socket open) and those of them still detecting.
  static size_t openCount();
  static size_t detectingCount();
  // Closes the connections still detecting whose peer has already closed or
  // reset the socket, though the loop has not read that yet (it may be busy
  // accepting a backlog); returns how many. Their places are then free.
  static size_t closeDetectingWithPeerGone();
  // The connection still detecting that gives its place to a newer client
  // when every place is taken: of the peer address holding most places, the
  // one that has waited longest. Null when none is detecting.
  static std::shared_ptr<TcpServerConnection> detectingToRefuse();
  // Connections destroyed since the last call.
  static size_t takeClosedCount();
  bool isClosing() const { return closing != 0; }
  bool hasGracefulShutdown() const { return gracefulShutdown != 0; }
  size_t queuedOutputBytes() const;

  // Buffer-event callbacks; arg is the raw connection.
  static void onRead(bufferevent* bev, void* arg);
  static void onWrite(bufferevent* bev, void* arg);
  static void onSocketEvent(bufferevent* bev, short events, void* arg);

 private:
  // Timer callbacks, reached through the timers' weak payloads.
  void onDetectionTimeout();
  void onDrainPoll();
  void onShutdownTimeout();
  void onOutputOverflow();
  void onStallCheck();
  // The output buffer changed: the total of all connections follows it, and
  // bytes it lost went to the socket.
  static void onOutputChanged(evbuffer* buffer, const evbuffer_cb_info* info, void* arg);
  void accountOutput();
  void watchOutput();

  void read();
  void detect();
  void stopDetecting();  // the timer and the place among those detecting
  void endDetection();   // and the first request's bytes
  void handOver(ProtocolHandlerFactory factory, const std::string& reasonWithoutHandler);
  // Whether one more message may be queued (see kOutputHighWaterMark).
  bool admitOutput();
  void appendOutput(const void* data, size_t size);
  // Writes the held packets: straight to the socket when nothing else waits
  // (the drain is then reported as after a buffered write), else behind the
  // queued output.
  void flushHeldOutput();
  void onDirectWriteDrained();
  std::unique_ptr<EventTimer> makeTimer(void (TcpServerConnection::*method)(),
                                        std::chrono::microseconds delay, bool persistent);

  std::unique_ptr<EventTimer> detectionTimer;  // present exactly while detecting
  bufferevent* bufferEvent = nullptr;          // owned; frees (closes) the socket
  std::string inputBuffer;                     // first request while detecting
  size_t scannedBytes = 0;                     // of inputBuffer, already searched for the head's end
  uint8_t closing = 0;                         // end of stream came down: write nothing more
  std::unique_ptr<EventTimer> drainTimer;      // end-of-stream drain poll (its presence: ran once)
  std::unique_ptr<EventTimer> shutdownTimer;   // last-resort close after the end of stream
  uint8_t dataWritten = 0;                     // something was queued: drains are reported
  uint8_t gracefulShutdown = 1;                // half-close at the end; cleared for WebSocket "rtp" and "webrtc"
  bool closed = false;                         // close ran
  bool outputFull = false;                     // over kOutputHighWaterMark until drained
  std::unique_ptr<EventTimer> overflowTimer;   // reports outputFull outside the sender's call
  evbuffer* heldOutput = nullptr;              // owned; packets of the picture being received
  bool pictureOpen = false;                    // heldOutput holds the start of a picture
  uint32_t heldTimestamp = 0;                  // RTP timestamp of that picture
  std::unique_ptr<EventTimer> holdTimer;       // writes a held picture after kMaxHoldTime
  std::unique_ptr<EventTimer> directDrainTimer;  // reports a direct write drained, next loop pass
  // Stopped readers: the watch runs while output waits.
  std::unique_ptr<EventTimer> stallTimer;
  std::chrono::steady_clock::time_point lastTaken;     // the socket last took bytes (or the wait began)
  std::chrono::steady_clock::time_point lastProgress;  // it last took kReadingProgress (or the wait began)
  size_t takenSinceProgress = 0;                       // bytes it took since lastProgress
  size_t accountedOutput = 0;                          // this output's share of the total
  evbuffer_cb_entry* outputWatch = nullptr;            // onOutputChanged on the socket's output
};
