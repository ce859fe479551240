#include "http/tunnelRequest.h"

#include "utils/stringUtils.h"
#include "utils/textUtils.h"

namespace {

constexpr const char* kTunnelType = "application/x-rtsp-tunnelled";

}  // namespace

TunnelRequest TunnelRequest::parse(const std::string& text) {
  TunnelRequest request;
  const size_t end = text.find("\r\n\r\n");
  // Headers are looked up in the head only: the body is the client's data.
  const std::string head = end == std::string::npos ? text : text.substr(0, end + 4);
  if (end != std::string::npos) request.body = text.substr(end + 4);
  if (head.find("HTTP") == std::string::npos) return request;
  request.cookie = getHeaderValue(head, "x-sessioncookie:", "\r", true);
  if (request.cookie.empty()) {
    request.role = MissingCookie;
    return request;
  }
  request.cseq = getHeaderValue(head, "cseq:", "\r", false);
  const bool accepts = getHeaderValue(head, "accept:", "\r", true) == kTunnelType;
  const bool sends = getHeaderValue(head, "content-type:", "\r", true) == kTunnelType;
  // Some clients send both headers on both halves: the method tells them apart.
  if (sends && head.rfind("POST ", 0) == 0)
    request.role = Post;
  else if (accepts)
    request.role = Get;
  else if (sends)
    request.role = Post;
  return request;
}

void Base64StreamDecoder::flushPartial(std::string& out) {
  // 2 characters give one byte, 3 give two; a single one gives nothing.
  if (count_ >= 2) out.push_back(static_cast<char>((group_[0] << 2) | (group_[1] >> 4)));
  if (count_ >= 3) out.push_back(static_cast<char>((group_[1] << 4) | (group_[2] >> 2)));
  count_ = 0;
}

std::string Base64StreamDecoder::feed(const std::string& chunk) {
  std::string out;
  out.reserve(chunk.size() / 4 * 3 + 3);
  for (const char c : chunk) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // The padding ends the group; "=" right after it is more of the same.
      if (!inPadding_) flushPartial(out);
      inPadding_ = true;
      continue;
    }
    const int value = StringUtils::Base64Index(static_cast<unsigned char>(c));
    if (value < 0) {
      ++invalidPieces_;
      flushPartial(out);
      inPadding_ = false;
      return out;
    }
    inPadding_ = false;
    group_[count_++] = static_cast<uint8_t>(value);
    if (count_ == 4) {
      out.push_back(static_cast<char>((group_[0] << 2) | (group_[1] >> 4)));
      out.push_back(static_cast<char>((group_[1] << 4) | (group_[2] >> 2)));
      out.push_back(static_cast<char>((group_[2] << 6) | group_[3]));
      count_ = 0;
    }
  }
  return out;
}
