/*
 * Looks up a host name by multicast DNS. resolve() encodes one query, sends it to the IPv4 group
 * from a socket bound to port 5353 and has receiveAnswers() collect matching replies until the
 * time or the wanted number is reached. parseResponse() reads each datagram as a stream over a
 * Membuf, whose seeking lets readName() follow name pointers. The stream is set to throw on any
 * failed read, so truncated input ends in one catch block and costs only that datagram.
 */
#include "zeroconf/zeroconf.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "utils/serverLogger.h"

namespace {

constexpr uint16_t kPort = 5353;
constexpr const char* kGroupIPv4 = "224.0.0.251";
constexpr const char* kGroupIPv6 = "ff02::fb";
// Response, authoritative answer, no error.
constexpr uint16_t kResponseFlags = 0x8400;

// Reads errno, so it has to be called before another system call can overwrite it.
std::string systemText() { return std::strerror(errno); }

// Joins two bytes in network order: 0x84 then 0x00 gives 0x8400. The bytes are set only by a
// successful read, so the stream must be one that throws on a short read.
uint16_t readU16(std::istream& in) {
  unsigned char b[2];
  in.read(reinterpret_cast<char*>(b), 2);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint64_t steadyMillis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

// ---------------------------------------------------------------------------

Membuf::Membuf(const char* data, size_t size)
    : begin_(const_cast<char*>(data)), end_(const_cast<char*>(data) + size) {
  // setg takes non-const pointers, hence the casts; no put area is set up, so the bytes are only
  // read. They are not copied and must outlive the buffer.
  setg(begin_, begin_, end_);
}

// Needed because the default stream buffer cannot seek. A target before the start fails and leaves
// the position alone; in a buffer of 16 bytes, seeking to 20 returns 20 but parks the read
// position at 16.
Membuf::pos_type Membuf::seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) {
  char* base = dir == std::ios_base::beg ? begin_ : dir == std::ios_base::cur ? gptr() : end_;
  const off_type target = (base - begin_) + offset;
  if (target < 0) return pos_type(off_type(-1));
  // Past the end: the read position stays at the end, so the next read fails.
  if (target > end_ - begin_)
    setg(begin_, end_, end_);
  else
    setg(begin_, begin_ + target, end_);
  return pos_type(target);
}

Membuf::pos_type Membuf::seekpos(pos_type position, std::ios_base::openmode which) {
  return seekoff(off_type(position), std::ios_base::beg, which);
}

// Closing here covers the early returns of the socket makers too; a descriptor below zero was
// never opened.
Zeroconf::SocketData::~SocketData() {
  if (fd >= 0) ::close(fd);
}

// ---------------------------------------------------------------------------

bool Zeroconf::encodeName(const std::string& name, std::string& buffer) {
  // Labels gather in a local string first, so a name that is refused leaves buffer untouched.
  // "a.local" becomes 1, a, 5, local, 0, nine bytes in all.
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const size_t length = dot - start;
    if (length > kMaxLabelLength) return false;
    // Empty labels are skipped, because a zero length would end the name early: "a.local." and
    // "a..local" encode the same as "a.local".
    if (length != 0) {
      out.push_back(static_cast<char>(length));
      out.append(name, start, length);
    }
    start = dot + 1;
  }
  out.push_back('\0');
  // The limit applies to the encoded form, length bytes and terminator included.
  if (out.size() > kMaxNameLength) return false;
  buffer += out;
  return true;
}

// Returns null when the socket cannot be made or bound, but only logs a failed group join, since
// answers may still arrive without it.
std::shared_ptr<Zeroconf::SocketData> Zeroconf::createSocketIPv4() {
  auto data = std::make_shared<SocketData>();
  data->kind = 0;
  data->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (data->fd < 0) {
    TV_LOG_ERROR("Zeroconf(IPv4) - failed to create socket: " + systemText());
    return nullptr;
  }
  int one = 1;
  // Lets the port be shared with an mDNS service already running on the host, provided that one
  // allows it too; must be set before bind.
  if (setsockopt(data->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    TV_LOG_ERROR("Zeroconf(IPv4) - failed to set socket option SO_REUSEADDR: " + systemText());
    return nullptr;
  }
  data->addressIPv4.sin_family = AF_INET;
  data->addressIPv4.sin_port = htons(kPort);
  data->addressIPv4.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(data->fd, reinterpret_cast<sockaddr*>(&data->addressIPv4), sizeof data->addressIPv4) != 0) {
    TV_LOG_ERROR("Zeroconf(IPv4) - failed to bind socket to port 5353: " + systemText());
    return nullptr;
  }
  // Answers to a query sent from port 5353 go to the group: without joining
  // it the socket receives them only when something else on the host joined.
  ip_mreq membership{};
  inet_pton(AF_INET, kGroupIPv4, &membership.imr_multiaddr);
  membership.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(data->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
    TV_LOG_DEBUG("Zeroconf(IPv4) - failed to join the mDNS group: " + systemText());
  return data;
}

std::shared_ptr<Zeroconf::SocketData> Zeroconf::createSocketIPv6() {
  auto data = std::make_shared<SocketData>();
  // receiveAnswers() picks the address field and its length by this value: 0 for IPv4, 1 for IPv6.
  data->kind = 1;
  data->fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (data->fd < 0) {
    TV_LOG_ERROR("Zeroconf(IPv6) - failed to create socket: " + systemText());
    return nullptr;
  }
  int one = 1;
  if (setsockopt(data->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    TV_LOG_ERROR("Zeroconf(IPv6) - failed to set socket option SO_REUSEADDR: " + systemText());
    return nullptr;
  }
  data->addressIPv6.sin6_family = AF_INET6;
  data->addressIPv6.sin6_port = htons(kPort);
  data->addressIPv6.sin6_addr = in6addr_any;
  if (bind(data->fd, reinterpret_cast<sockaddr*>(&data->addressIPv6), sizeof data->addressIPv6) != 0) {
    TV_LOG_ERROR("Zeroconf(IPv6) - failed to bind socket to port 5353: " + systemText());
    return nullptr;
  }
  return data;
}

// Success means only that the system took the datagram; UDP does not tell whether it arrived.
bool Zeroconf::sendQueryIPv4(const SocketData& socket, const std::string& query) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, kGroupIPv4, &to.sin_addr);
  if (sendto(socket.fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    TV_LOG_DEBUG("Zeroconf(IPv4) - failed to send the query: " + systemText());
    return false;
  }
  return true;
}

bool Zeroconf::sendQueryIPv6(const SocketData& socket, const std::string& query) {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(kPort);
  inet_pton(AF_INET6, kGroupIPv6, &to.sin6_addr);
  if (sendto(socket.fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    TV_LOG_DEBUG("Zeroconf(IPv6) - failed to send the IPv6 query: " + systemText());
    return false;
  }
  return true;
}

void Zeroconf::resolve(const std::string& name, uint64_t timeout, std::vector<Answer>& answers,
                       unsigned maximum) {
  // Cleared first, so every early return leaves an empty list instead of results from a former
  // call.
  answers.clear();
  // DNS header with id and flags zero and a question count of 1. The explicit length 12 is needed
  // because the literal starts with a zero byte, at which a plain conversion would stop.
  std::string query("\0\0\0\0\0\x01\0\0\0\0\0\0", 12);
  if (!encodeName(name, query)) {
    TV_LOG_DEBUG("Zeroconf - name cannot be queried: " + name.substr(0, 300));
    return;
  }
  // Closes the question with type 1 (A) and class 1 (IN), so IPv4 addresses are asked for.
  query.append("\0\x01\0\x01", 4);
  std::vector<std::shared_ptr<SocketData>> sockets;
  if (auto socket = createSocketIPv4(); socket && sendQueryIPv4(*socket, query))
    sockets.push_back(socket);
  // The result is not needed here: answers collected before a receive error stay in the list.
  if (!sockets.empty()) receiveAnswers(sockets, name, timeout, maximum, answers);
}

// Returns true when the time is up, even with no answers, or when maximum is reached, and false
// only when waiting or receiving fails.
bool Zeroconf::receiveAnswers(const std::vector<std::shared_ptr<SocketData>>& sockets,
                              const std::string& name, uint64_t timeout, unsigned maximum,
                              std::vector<Answer>& answers) {
  // A monotonic clock: a wall-clock step cannot stretch or cut the wait.
  const uint64_t start = steadyMillis();
  std::vector<pollfd> polled;
  for (const auto& s : sockets) polled.push_back({s->fd, POLLIN, 0});
  for (;;) {
    const uint64_t elapsed = steadyMillis() - start;
    // Tested before the subtraction, which is unsigned and would wrap to a huge wait. With a
    // timeout of 3000 and 1200 elapsed, 1800 ms are left.
    if (elapsed > timeout) return true;
    // poll takes an int, so one wait is cut to 1000000 ms; a longer timeout is served by several
    // rounds of the loop.
    const uint64_t left = timeout - elapsed;
    // poll, unlike select, takes any descriptor number.
    const int ready = ::poll(polled.data(), polled.size(),
                             static_cast<int>(left > 1000000 ? 1000000 : left));
    if (ready < 0) {
      // A signal is no failure: the next round works out the remaining time afresh, so
      // interruptions do not lengthen the wait.
      if (errno == EINTR) continue;
      TV_LOG_ERROR("Zeroconf - failed to wait on socket: " + systemText());
      return false;
    }
    if (ready == 0) continue;
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (!(polled[i].revents & POLLIN)) continue;
      SocketData& s = *sockets[i];
      char buffer[kDatagramSize];
      // recvfrom writes the sender over the address the socket was bound with, which is no longer
      // needed once bind has succeeded.
      sockaddr* from = s.kind == 0 ? reinterpret_cast<sockaddr*>(&s.addressIPv4)
                                   : reinterpret_cast<sockaddr*>(&s.addressIPv6);
      socklen_t fromLength = s.kind == 0 ? sizeof s.addressIPv4 : sizeof s.addressIPv6;
      // A datagram longer than the buffer is cut off, and the rest is lost.
      const ssize_t n = recvfrom(s.fd, buffer, sizeof buffer, 0, from, &fromLength);
      if (n < 0) {
        TV_LOG_ERROR("Zeroconf - failed to receive: " + systemText());
        return false;
      }
      Answer answer;
      // The group also carries answers for other names, hence the comparison. It is exact, and
      // readName() puts no dot at the end, so name has to be given without one.
      if (parseResponse(std::string(buffer, static_cast<size_t>(n)), answer) && answer.name == name) {
        answers.push_back(std::move(answer));
        // A maximum of 0 means no limit, and the whole timeout is then waited out.
        if (maximum != 0 && answers.size() >= maximum) return true;
      }
    }
  }
}

// Reads a name of length-prefixed labels and joins them with dots, following compression pointers
// to earlier parts of the datagram. Leaves the stream behind the name as it stands in the record,
// and relies on a stream that throws.
std::string Zeroconf::readName(std::istream& in) {
  std::string name;
  std::streampos resume = -1;  // behind the first pointer: where the stream ends
  int pointers = 0;
  for (;;) {
    const int b = in.get();
    if (b == std::char_traits<char>::eof()) in.setstate(std::ios_base::failbit);
    if (b == 0) break;
    // Two set top bits mark a pointer; the other 14 bits are an offset from the start of the
    // message. The bytes 0xC0 0x0C lead to offset 12, right behind the header.
    if ((b & 0xC0) == 0xC0) {
      const int c = in.get();
      if (c == std::char_traits<char>::eof()) in.setstate(std::ios_base::failbit);
      // Pointers may refer to each other in a circle, so their number is capped; otherwise the
      // loop might never end.
      if (++pointers > kMaxNamePointers) throw std::ios_base::failure("name pointer loop");
      // Only the first pointer sets this, since the record goes on behind it; later pointers are
      // met elsewhere in the message.
      if (resume == std::streampos(-1)) resume = in.tellg();
      in.seekg(((b & 0x3F) << 8) | c);
      continue;
    }
    // 64-191: the reserved and extended label types, not names.
    if (b > static_cast<int>(kMaxLabelLength)) throw std::ios_base::failure("invalid label length");
    char label[kMaxLabelLength];
    // The label gets no terminator, so it is appended by its length. The check above keeps b
    // within the array.
    in.read(label, b);
    if (!name.empty()) name.push_back('.');
    name.append(label, static_cast<size_t>(b));
    if (name.size() > kMaxNameLength) throw std::ios_base::failure("name too long");
  }
  if (resume != std::streampos(-1)) in.seekg(resume);
  return name;
}

bool Zeroconf::parseResponse(const std::string& bytes, Answer& answer) {
  if (bytes.empty()) return false;
  Membuf buffer(bytes.data(), bytes.size());
  std::istream in(&buffer);
  // With this mask a short read throws at once, so the steps below need no checks of their own.
  in.exceptions(std::ios_base::failbit | std::ios_base::badbit | std::ios_base::eofbit);
  try {
    in.ignore(2);
    if (readU16(in) != kResponseFlags) return false;
    // Skips the four section counts. What follows is read directly as an answer record, so the
    // reply is expected to carry no question, and only its first record is used.
    in.ignore(8);
    answer.name = readName(in);
    answer.type = readU16(in);
    in.ignore(6);  // class, time to live
    const uint16_t length = readU16(in);
    // An answer passed in from earlier use must not keep its old address, as types other than 1
    // and 28 set none.
    answer.address.clear();
    if (answer.type == 1) {
      // A wrong length still returns true, with name and type filled in and the address empty.
      if (length != 4) {
        TV_LOG_WARN("Zeroconf - invalid IPv4 record");
        return true;
      }
      in_addr a{};
      // The bytes stay in network order, which is what inet_ntop expects.
      in.read(reinterpret_cast<char*>(&a), 4);
      char text[INET_ADDRSTRLEN];
      answer.address = inet_ntop(AF_INET, &a, text, sizeof text);
    } else if (answer.type == 28) {
      if (length != 16) {
        TV_LOG_WARN("Zeroconf - invalid IPv6 record");
        return true;
      }
      in6_addr a{};
      in.read(reinterpret_cast<char*>(&a), 16);
      char text[INET6_ADDRSTRLEN];
      answer.address = inet_ntop(AF_INET6, &a, text, sizeof text);
    }
    return true;
  } catch (const std::ios_base::failure& error) {
    // The answer may be partly filled by now, so its content counts only when true is returned.
    TV_LOG_DEBUG(std::string("Zeroconf - stream error while parsing response: ") + error.what());
    return false;
  }
}
