#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

// A read-only stream buffer laid over bytes that live elsewhere (a received
// datagram): no copy. Seeking past the end makes the next read fail.
class Membuf : public std::streambuf {
 public:
  Membuf(const char* data, size_t size);

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

 private:
  char* begin_;
  char* end_;
};

// Resolves a host name of the local network by multicast DNS (RFC 6762): one
// question for the name's IPv4 address (type A) to 224.0.0.251 port 5353, then
// every answer for exactly that name that arrives within the time-out.
// Synchronous: blocks the calling thread for at most the time-out. Nothing in
// the media server calls it yet. No state; log lines carry "zeroconf".
class Zeroconf {
 public:
  struct SocketData {
    int32_t kind = 0;  // 0 IPv4, 1 IPv6
    int32_t fd = -1;   // closed with the object
    sockaddr_in addressIPv4{};   // the bound address, then each datagram's sender
    sockaddr_in6 addressIPv6{};
    ~SocketData();
  };

  struct Answer {
    uint16_t type = 0;    // record type: 1 A, 28 AAAA, others as received
    std::string name;     // owner name, dotted
    std::string address;  // text form of a valid A or AAAA record, else empty
  };

  // Pointers followed within one name; a loop of pointers runs out of them.
  static constexpr int kMaxNamePointers = 16;
  // Longest name (RFC 1035: 255 bytes on the wire) and label (63).
  static constexpr size_t kMaxNameLength = 255;
  static constexpr size_t kMaxLabelLength = 63;
  // Bytes of a datagram that are read; a longer one is cut.
  static constexpr size_t kDatagramSize = 512;

  // Empties `answers`, then collects for `timeout` milliseconds (or until
  // `maximum` answers, 0 = no maximum). A name that cannot be encoded, or a
  // socket that cannot be made or send, gives no answers.
  void resolve(const std::string& name, uint64_t timeout, std::vector<Answer>& answers,
               unsigned maximum);

  std::shared_ptr<SocketData> createSocketIPv4();
  std::shared_ptr<SocketData> createSocketIPv6();
  bool sendQueryIPv4(const SocketData& socket, const std::string& query);
  bool sendQueryIPv6(const SocketData& socket, const std::string& query);
  // Appends the name's labels and the closing zero byte. Empty labels (leading,
  // doubled or trailing dots) are skipped. False, with the buffer as it was,
  // for a label over 63 bytes or a name over 255.
  static bool encodeName(const std::string& name, std::string& buffer);
  bool receiveAnswers(const std::vector<std::shared_ptr<SocketData>>& sockets,
                      const std::string& name, uint64_t timeout, unsigned maximum,
                      std::vector<Answer>& answers);
  // One answer record of a response datagram; false when it is refused.
  static bool parseResponse(const std::string& bytes, Answer& answer);
  // The dotted name at the stream's position, compression pointers followed
  // (at most kMaxNamePointers); the stream ends behind the name's first
  // pointer or its zero byte. Throws std::ios_base::failure on a name that
  // runs past the datagram, a reserved label type, a label over 63 bytes, a
  // name over 255 bytes or too many pointers.
  static std::string readName(std::istream& in);
};
