/*
 * Builds DNS messages byte by byte and pairs them with what Zeroconf::parseResponse should return.
 * A datagram is header, owner name and record simply joined, so the offsets that compression
 * pointers need can be counted by hand. The responder of the network test uses the same builders
 * for its replies and for the query name it waits for.
 */
#pragma once

// mDNS response datagrams and what the resolver reads from them; shared by
// the unit tests, the responder of the network test and the fuzz seeds.

#include <string>
#include <vector>

namespace mdns {

inline std::string header(uint16_t flags = 0x8400) {
  // The explicit lengths here and below keep the zero bytes, at which a plain literal would end.
  std::string h("\0\0", 2);
  h.push_back(static_cast<char>(flags >> 8));
  h.push_back(static_cast<char>(flags & 0xff));
  // No questions, one answer, no further records: the counts stay the same whatever the flags, and
  // complete the 12-byte header.
  h += std::string("\0\0\0\x01\0\0\0\0", 8);
  return h;
}
inline std::string labels(const std::string& dotted) {
  std::string out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    // "cam.local" becomes 3 cam 5 local 0, 11 bytes in all. The length byte is written as it
    // comes, so the over-long label among the cases is spelled out by hand.
    out.push_back(static_cast<char>(dot - start));
    out += dotted.substr(start, dot - start);
    start = dot + 1;
  }
  return out + std::string(1, '\0');
}
// type, class IN with cache flush, TTL 120, data length, data
inline std::string record(uint16_t type, const std::string& data) {
  std::string r;
  r.push_back(static_cast<char>(type >> 8));
  r.push_back(static_cast<char>(type & 0xff));
  r += std::string("\x80\x01\0\0\0\x78", 6);
  r.push_back(static_cast<char>(data.size() >> 8));
  r.push_back(static_cast<char>(data.size() & 0xff));
  return r + data;
}
inline std::string aRecord(const std::string& name, const std::string& ip4bytes) {
  return header() + labels(name) + record(1, ip4bytes);
}

struct ReplyCase {
  const char* name;
  std::string datagram;
  // When false, the three fields below are fillers that the unit test skips.
  bool accepted;
  uint16_t type;
  std::string owner;
  // Empty for an accepted record that yields no address: another type, or an A record of 3 bytes.
  std::string address;
};

inline std::vector<ReplyCase> replyCases() {
  const std::string ip("\x0a\x01\x02\x03", 4);
  std::string v6(16, '\0');
  v6[0] = '\xfe';
  v6[1] = '\x80';
  v6[15] = '\x01';
  // "cam" then a pointer to "local" placed behind the record (offset 12+4+2+10+4).
  const std::string compressed = header() + "\x03" "cam\xc0\x20" + record(1, ip) + labels("local");
  // The truncated case cuts a 37-byte message (12 + 11 + 10 + 4) at 30, inside the TTL. The
  // pointer c0 0c leads to offset 12, where the owner name starts, which closes the loop in both
  // looping cases.
  return {
      {"A record", aRecord("cam.local", ip), true, 1, "cam.local", "10.1.2.3"},
      {"AAAA record", header() + labels("cam.local") + record(28, v6), true, 28, "cam.local", "fe80::1"},
      {"compressed owner name", compressed, true, 1, "cam.local", "10.1.2.3"},
      {"other type", header() + labels("cam.local") + record(16, "\x04text"), true, 16, "cam.local", ""},
      {"A record of wrong length", header() + labels("cam.local") + record(1, "abc"), true, 1, "cam.local", ""},
      {"not authoritative", header(0x8000) + labels("cam.local") + record(1, ip), false, 0, "", ""},
      {"a query", header(0) + labels("cam.local") + std::string("\0\x01\0\x01", 4), false, 0, "", ""},
      {"empty", "", false, 0, "", ""},
      {"truncated record", aRecord("cam.local", ip).substr(0, 30), false, 0, "", ""},
      {"pointer to itself", header() + "\xc0\x0c" + record(1, ip), false, 0, "", ""},
      {"pointers chasing each other",
       header() + "\x03" "cam\xc0\x20" + record(1, ip) + "\xc0\x0c", false, 0, "", ""},
      {"pointer past the end", header() + "\xc0\xff" + record(1, ip), false, 0, "", ""},
      {"label of 64 bytes", header() + "\x40" + std::string(64, 'a') + std::string(1, '\0') + record(1, ip), false, 0, "", ""},
      {"name over 255 bytes", header() + [] {
         // Five labels of 63 bytes, each legal alone, make 5 * 64 + 1 = 321 bytes.
         std::string n;
         for (int i = 0; i < 5; ++i) n += "\x3f" + std::string(63, 'b');
         return n + std::string(1, '\0');
       }() + record(1, ip), false, 0, "", ""},
  };
}

}  // namespace mdns
