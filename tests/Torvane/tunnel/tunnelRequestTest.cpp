// The tunnel's first-request reader and the POST body decoder.

#include <gtest/gtest.h>

#include <string>

#include "http/httpServerConnection.h"
#include "tunnelCases.h"
#include "utils/httpAuth.h"

namespace {

TEST(TunnelRequest, FirstRequestsOfBothHalves) {
  for (const TunnelCase& c : tunnelCases()) {
    SCOPED_TRACE(c.name);
    const TunnelRequest r = TunnelRequest::parse(c.request);
    EXPECT_EQ(r.role, c.role);
    // The "no HTTP" row sends the cookie a but lists none, so an Unsupported request's cookie is
    // not compared.
    if (c.role != TunnelRequest::Unsupported) {
      EXPECT_EQ(r.cookie, c.cookie);
    }
    EXPECT_EQ(r.cseq, c.cseq);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(TunnelRequest, GetReplyCarriesCSeqOnlyWhenSent) {
  const std::string with = HttpServerConnection::getReply("7");
  // The date changes from run to run, so only the text up to it and the reply's end are compared.
  EXPECT_EQ(with.rfind("HTTP/1.1 200 OK\r\nCSeq: 7\r\nServer: Kestrova Media Server\r\n"
                       "Cache-Control: no-store\r\nPragma: no-cache\r\n"
                       "Content-Type: application/x-rtsp-tunnelled\r\nDate: ",
                       0),
            0u)
      << with;
  EXPECT_EQ(with.substr(with.size() - 8), " GMT\r\n\r\n");
  const std::string without = HttpServerConnection::getReply("");
  EXPECT_EQ(without.find("CSeq"), std::string::npos);
  EXPECT_EQ(without.rfind("HTTP/1.1 200 OK\r\nServer: ", 0), 0u);
}

TEST(Base64StreamDecoder, WholeBodies) {
  for (const Base64Case& c : base64Cases()) {
    Base64StreamDecoder decoder;
    EXPECT_EQ(decoder.feed(c.encoded), c.decoded) << c.name;
  }
}

// The socket may cut the body anywhere: every split of every case, and of a
// real request sequence, gives the same bytes as the whole.
TEST(Base64StreamDecoder, SplitAtEveryBytePosition) {
  std::vector<std::pair<std::string, std::string>> bodies;
  // Rows with an invalid character depend on the cut: QUJD*QUJD gives ABC in one piece, but cut
  // behind the * the second QUJD would decode as well.
  for (const Base64Case& c : base64Cases())
    if (c.encoded.find_first_of("*-") == std::string::npos) bodies.emplace_back(c.encoded, c.decoded);
  const std::string requests[] = {
      "OPTIONS rtsp://127.0.0.1:4554/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n",
      "DESCRIBE rtsp://127.0.0.1:4554/cam RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n",
      "SETUP rtsp://127.0.0.1:4554/cam/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n\r\n"};
  std::string encoded, decoded;
  for (const std::string& r : requests) {
    // Encoding each request alone puts padding inside the stream: the first has 55 bytes, one more
    // than a multiple of three, so its text ends in ==.
    encoded += base64Encode(r);
    decoded += r;
  }
  bodies.emplace_back(encoded, decoded);
  for (const auto& [body, expected] : bodies) {
    for (size_t cut = 0; cut <= body.size(); ++cut) {
      // Starting at the first cut lets the middle piece be empty. Long bodies step by 7 to try
      // fewer pairs; sharing no factor with 4, it still meets each position in a group.
      for (size_t cut2 = cut; cut2 <= body.size(); cut2 += (body.size() > 40 ? 7 : 1)) {
        Base64StreamDecoder decoder;
        std::string out = decoder.feed(body.substr(0, cut));
        out += decoder.feed(body.substr(cut, cut2 - cut));
        out += decoder.feed(body.substr(cut2));
        ASSERT_EQ(out, expected) << body << " cut at " << cut << " and " << cut2;
      }
    }
  }
}

TEST(Base64StreamDecoder, UnfinishedGroupWaitsForTheNextPiece) {
  Base64StreamDecoder decoder;
  // Two characters already hold a whole byte, yet it is held back while the group may still grow.
  EXPECT_EQ(decoder.feed("QU"), "");
  EXPECT_EQ(decoder.pendingCharacters(), 2u);
  EXPECT_EQ(decoder.feed("JD"), "ABC");
  EXPECT_EQ(decoder.pendingCharacters(), 0u);
  // The lone Q before the @ is dropped too; were it kept, the next QUJD would be read out of step.
  EXPECT_EQ(decoder.feed("Q@QUJD"), "");
  EXPECT_EQ(decoder.invalidPieces(), 1u);
  EXPECT_EQ(decoder.feed("QUJD"), "ABC");
}

}  // namespace
