#include "http/requestFraming.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace {

// Enough for any Content-Length or Transfer-Encoding line that can be right;
// what a longer line holds is not kept.
constexpr size_t kLineBytes = 256;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool equalsIgnoringCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

}  // namespace

size_t RequestFraming::feed(const char* data, size_t size) {
  size_t used = 0;
  while (used < size) {
    if (state_ == State::Body) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(bodyLeft_, size - used));
      bodyLeft_ -= take;
      used += take;
      received_ += take;
      if (bodyLeft_ == 0) state_ = State::Whole;
      continue;
    }
    if (state_ == State::Chunked) {
      // The server reads the chunks; every byte from here is taken as this
      // request's until the server has read it.
      received_ += size - used;
      return size;
    }
    if (state_ != State::Head) break;
    const char* newline = static_cast<const char*>(std::memchr(data + used, '\n', size - used));
    const size_t end = newline ? static_cast<size_t>(newline - data) : size;
    const size_t keep = std::min(end - used, kLineBytes - std::min(kLineBytes, line_.size()));
    line_.append(data + used, keep);
    lineLength_ += end - used;
    received_ += end - used;
    used = end;
    if (!newline) break;
    ++used;
    ++received_;
    endLine();
  }
  return used;
}

void RequestFraming::endLine() {
  std::string line;
  line.swap(line_);
  uint64_t length = lineLength_;
  lineLength_ = 0;
  // CR LF and LF both end a line (a cut line is not empty either way).
  if (length > 0 && length == line.size() && line.back() == '\r') {
    line.pop_back();
    --length;
  }
  if (firstLine_) {
    firstLine_ = false;
    // The server reads no body after HEAD or TRACE: bytes sent as one would
    // run as the next request.
    const std::string method = line.substr(0, line.find(' '));
    bodyless_ = method == "HEAD" || method == "TRACE";
    return;
  }
  if (length == 0) {
    endHead();
    return;
  }
  const bool cut = length > line.size();
  if (isBlank(line[0])) {
    // A folded line adds to the header before it.
    if (lastHeader_ != Header::Other) badFold_ = true;
    return;
  }
  lastHeader_ = Header::Other;
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return;  // the server refuses it, or a name too long to matter
  std::string name = line.substr(0, colon);
  if (!name.empty() && isBlank(name.back())) {
    blankBeforeColon_ = true;
    return;
  }
  const std::string value = trimmed(line.substr(colon + 1));
  if (equalsIgnoringCase(name, "content-length")) {
    lastHeader_ = Header::ContentLength;
    uint64_t number = 0;
    bool valid = !cut && !value.empty();
    for (char c : value) {
      if (!std::isdigit(static_cast<unsigned char>(c)) ||
          number > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - (c - '0')) / 10) {
        valid = false;
        break;
      }
      number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!valid) {
      lengthInvalid_ = true;
    } else if (haveLength_ && number != contentLength_) {
      lengthsDiffer_ = true;
    } else {
      haveLength_ = true;
      contentLength_ = number;
    }
  } else if (equalsIgnoringCase(name, "transfer-encoding")) {
    lastHeader_ = Header::TransferEncoding;
    if (++transferEncodings_ == 1) chunked_ = !cut && equalsIgnoringCase(value, "chunked");
  }
}

void RequestFraming::endHead() {
  const auto refuse = [this](int status, const char* reason) {
    state_ = State::Refused;
    status_ = status;
    reason_ = reason;
  };
  if (blankBeforeColon_) return refuse(400, "Blank between a header name and its colon");
  if (badFold_) return refuse(400, "Folded Content-Length or Transfer-Encoding header");
  if (lengthInvalid_) return refuse(400, "Invalid Content-Length");
  if (lengthsDiffer_) return refuse(400, "Content-Length headers with different values");
  if (transferEncodings_ > 0 && (haveLength_ || lengthInvalid_))
    return refuse(400, "Transfer-Encoding with Content-Length");
  if (transferEncodings_ > 1 || (transferEncodings_ == 1 && !chunked_))
    return refuse(501, "Transfer-Encoding not supported");
  if (bodyless_ && (transferEncodings_ > 0 || contentLength_ > 0))
    return refuse(400, "A body on a method that has none");
  if (haveLength_ && contentLength_ > maxBodyBytes_) return refuse(413, "Request body too large");
  if (chunked_) {
    state_ = State::Chunked;
  } else if (contentLength_ > 0) {
    state_ = State::Body;
    bodyLeft_ = contentLength_;
  } else {
    state_ = State::Whole;
  }
}
