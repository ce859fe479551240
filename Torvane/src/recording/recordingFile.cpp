/*
 * Writes or reads one segment file through a single descriptor. A writer sends header, SDP and
 * packets in file order; key-frame positions gathered on the way are appended as index and footer
 * when the file is closed. A reader gets the header in open, then prepare loads the index, picks a
 * byte range and fills the read buffer, and readMessage parses packets out of it, refilling
 * through readChunk when the range is read in chunks. The first failed write is final: later bytes
 * are refused and no index is added.
 */
#include "recording/recordingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "rtp/interleavedMessage.h"
#include "utils/openBelow.h"
#include "utils/serverLogger.h"

namespace {

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// Lowest byte first, whatever the byte order of the host: 0x0102 in 2 bytes is stored as 02 01.
// Higher bytes that do not fit are dropped.
void putLe(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint64_t getLe(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

}  // namespace

// The result of close is lost here, so a caller that must know whether the data landed calls
// finish first; the close here then finds no descriptor and does nothing.
RecordingFile::~RecordingFile() { close(); }

bool RecordingFile::finish() { return close(); }

uint32_t RecordingFile::headerSizeFor(uint8_t version) {
  if (version <= 1) return kHeaderSizeV1;
  if (version == 2) return kHeaderSizeV2;
  return kHeaderSize;
}

void RecordingFile::logFailure(const char* prefix, const std::string& reason) const {
  TV_LOG_DEBUG(prefix + path_ + ", message: " + reason);
}

bool RecordingFile::open(const std::string& path, int direction, int mode, const std::string& root) {
  // Must run before path_ and direction_ change: close writes the index only for a file being
  // written, and logs under the path it still holds.
  close();
  path_ = path;
  direction_ = direction == Write ? Write : Read;
  mode_ = mode;
  // Created exclusively: an existing file (another recording's segment, or
  // anything else) is never replaced, and a link at the path is not followed.
  // Read without waiting: a FIFO at the path would hold the event loop in
  // open until someone wrote to it.
  const int flags = direction_ == Write ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
                                        : O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  // Below a root the match is by whole components: root "/rec" accepts "/rec/a.rec" and passes on
  // "/a.rec", but "/records/a.rec" has an "o" where the slash must be and ends as EINVAL.
  if (root.empty()) {
    fd_ = ::open(path.c_str(), flags, 0666);
  } else if (path.compare(0, root.size(), root) == 0 && (root.back() == '/' || path[root.size()] == '/')) {
    fd_ = openBelow(root, path.substr(root.size()), flags, 0666);
  } else {
    fd_ = -1;
    errno = EINVAL;
  }
  // Saved before logging, which may change errno.
  openError_ = fd_ < 0 ? errno : 0;
  if (fd_ < 0) {
    logFailure("RecordingFile - open file error, file: ",
               openError_ == kNotRegularFile ? "not a regular file" : errnoText(openError_));
    return false;
  }
  if (direction_ == Write) {
    // writeBytes checks the limit after appending, so the extra 65536 bytes let the write that
    // crosses it fit without the buffer growing.
    if (mode_ == WriteBuffered) writeBuffer_.reserve(kWriteBufferLimit + 65536);
    return true;
  }
  struct stat info {};
  // Opening without waiting also succeeds on a FIFO or a device, so the type is checked on the
  // open descriptor. The flag is cleared once the file is known to be regular.
  if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) ||
      fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK) != 0) {
    openError_ = kNotRegularFile;
    logFailure("RecordingFile - open file error, file: ", "not a regular file");
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  fileSize_ = static_cast<uint64_t>(info.st_size);
  if (!getHeader()) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- writing

bool RecordingFile::writeHeader(const FileHeader& header) {
  // 1 + 8 + 8 + 1 + 1 + 4 = 23 bytes, at the offsets readHeader uses for versions 3 and above.
  std::string bytes;
  bytes.reserve(kHeaderSize);
  putLe(bytes, header.version, 1);
  putLe(bytes, header.previousSegmentStart, 8);
  putLe(bytes, header.segmentStart, 8);
  putLe(bytes, header.videoChannel, 1);
  putLe(bytes, header.audioChannel, 1);
  putLe(bytes, header.sdpLength, 4);
  return writeBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool RecordingFile::write(const uint8_t* data, size_t size, uint64_t mediaTime, bool keyFrame) {
  // The position is taken before writeBytes adds the packet. With the 23-byte header and a
  // 200-byte SDP already written through this object, a key frame that comes first gets offset
  // 223.
  if (keyFrame) {
    if (!footer_) footer_ = std::make_shared<FileFooter>();
    footer_->entries.push_back({byteCount_, mediaTime});
    footer_->count = static_cast<uint32_t>(footer_->entries.size());
  }
  return writeBytes(data, size);
}

bool RecordingFile::writeBytes(const uint8_t* data, size_t size) {
  // Counted before the checks, so it keeps growing after a failure; written_ tells what really
  // landed.
  byteCount_ += size;
  if (fd_ < 0 || direction_ != Write || failed_) return false;
  if (mode_ != WriteBuffered) return writeOut(data, size, {size});
  writeBuffer_.append(reinterpret_cast<const char*>(data), size);
  // Records where this write ends in the buffer, so that writeOut can cut between packets.
  writeBufferUnits_.push_back(writeBuffer_.size());
  if (writeBuffer_.size() <= kWriteBufferLimit) return true;
  const bool ok =
      writeOut(reinterpret_cast<const uint8_t*>(writeBuffer_.data()), writeBuffer_.size(), writeBufferUnits_);
  // Emptied after a failure too: nothing is retried, since failed_ refuses further writes.
  writeBuffer_.clear();
  writeBufferUnits_.clear();
  return ok;
}

bool RecordingFile::writeOut(const uint8_t* data, size_t size, const std::vector<uint64_t>& units) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno; it is treated as a full disk, because repeating it
    // could loop without end.
    const int error = n < 0 ? errno : ENOSPC;
    // Segments lost here are lost for good: the operator hears of it.
    writeError_ = errnoText(error);
    TV_LOG_ERROR("RecordingFile - write data error, file: " + path_ + ", message: " + writeError_);
    // The file is cut back to the end of the last write that landed whole,
    // so it ends after a whole packet and stays readable; nothing more is
    // written to it.
    uint64_t kept = 0;
    // Units are in ascending order. With ends 100, 250 and 400 and 300 bytes done, 250 are kept
    // and the 50 bytes of the third packet are cut off.
    for (uint64_t end : units)
      if (end <= done) kept = end;
    failed_ = true;
    // written_ is the file size before this call, as the file was created empty and is written in
    // sequence. Truncating does not move the write offset, hence the seek.
    if (ftruncate(fd_, static_cast<off_t>(written_ + kept)) == 0) lseek(fd_, 0, SEEK_END);
    written_ += kept;
    return false;
  }
  written_ += size;
  return true;
}

bool RecordingFile::flush() {
  if (fd_ < 0 || direction_ != Write || writeBuffer_.empty()) return !failed_;
  if (!failed_)
    writeOut(reinterpret_cast<const uint8_t*>(writeBuffer_.data()), writeBuffer_.size(), writeBufferUnits_);
  writeBuffer_.clear();
  writeBufferUnits_.clear();
  return !failed_;
}

uint64_t RecordingFile::indexBytes() const {
  // Three key frames give 3 * 16 + 12 = 60 bytes. The product is 64-bit because a count read from
  // a file may be large.
  return footer_ ? uint64_t{kIndexEntrySize} * footer_->count + kFooterSize : 0;
}

bool RecordingFile::close() {
  // A repeated call only reports the earlier outcome again.
  if (fd_ < 0) return !failed_;
  if (direction_ == Write && !failed_) {
    if (footer_) {
      // Set while byteCount_ still excludes the index: 1000 bytes and three key frames give 1060,
      // the file size readIndex will compare with.
      footer_->totalLength = byteCount_ + indexBytes();
      std::string index;
      index.reserve(indexBytes());
      for (const KeyFramePosition& entry : footer_->entries) {
        putLe(index, entry.offset, 8);
        putLe(index, entry.mediaTime, 8);
      }
      putLe(index, footer_->count, 4);
      putLe(index, footer_->totalLength, 8);
      // The index and footer go in as one unit, so a partial write of them is cut off completely
      // and the file ends after its last packet.
      writeBytes(reinterpret_cast<const uint8_t*>(index.data()), index.size());
    }
    flush();
  }
  writeBuffer_.clear();
  writeBuffer_.shrink_to_fit();
  // Not repeated on failure: on Linux the descriptor is released even when close reports EINTR,
  // and the number may already belong to another file.
  if (::close(fd_) != 0) {
    const int error = errno;
    logFailure("RecordingFile - close file error, file: ", errnoText(error));
    // A file system that reports its write errors at close (a network share)
    // lost bytes of this file.
    if (direction_ == Write && !failed_ && error != EINTR) {
      failed_ = true;
      writeError_ = errnoText(error);
      TV_LOG_ERROR("RecordingFile - write data error, file: " + path_ + ", message: " + writeError_);
    }
  }
  fd_ = -1;
  return !failed_;
}

// ---------------------------------------------------------------- reading

bool RecordingFile::readAt(uint64_t offset, void* out, size_t size) {
  // A size of 0 succeeds at once, so an empty SDP or index is no error.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, static_cast<uint8_t*>(out) + done, size - done,
                              static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An errno of 0 means the file ended early; callers log "file too short" for it.
    errno = n < 0 ? errno : 0;
    return false;
  }
  return true;
}

std::shared_ptr<RecordingFile::FileHeader> RecordingFile::getHeader() {
  if (!header_ && fd_ >= 0 && direction_ == Read) header_ = readHeader();
  return header_;
}

std::shared_ptr<RecordingFile::FileHeader> RecordingFile::readHeader() {
  if (fd_ < 0) return nullptr;
  uint8_t bytes[kHeaderSize] = {};
  // The version byte is read alone because it decides the header length. Asking for 23 bytes at
  // once would fail on a version 1 file of only 20.
  if (!readAt(0, bytes, 1)) {
    logFailure("RecordingFile - read file header error, file: ",
               errno ? errnoText(errno) : "file too short");
    return nullptr;
  }
  auto header = std::make_shared<FileHeader>();
  header->version = bytes[0];
  const uint32_t size = headerSizeFor(header->version);
  if (!readAt(1, bytes + 1, size - 1)) {
    logFailure("RecordingFile - read file header error, file: ",
               errno ? errnoText(errno) : "file too short");
    return nullptr;
  }
  header->previousSegmentStart = getLe(bytes + 1, 8);
  if (header->version <= 1) {
    // These versions store neither segment start nor channels, so the FileHeader defaults stay:
    // start 0, video 0, audio 2. Version 2 lacks just the channels.
    header->sdpLength = static_cast<uint32_t>(getLe(bytes + 9, 4));
  } else if (header->version == 2) {
    header->segmentStart = getLe(bytes + 9, 8);
    header->sdpLength = static_cast<uint32_t>(getLe(bytes + 17, 4));
  } else {
    header->segmentStart = getLe(bytes + 9, 8);
    header->videoChannel = bytes[17];
    header->audioChannel = bytes[18];
    header->sdpLength = static_cast<uint32_t>(getLe(bytes + 19, 4));
  }
  return header;
}

std::string RecordingFile::getSdp() {
  if (sdpRead_ || fd_ < 0 || direction_ != Read) return sdp_;
  auto header = getHeader();
  if (!header) return sdp_;
  // 64-bit, so adding the SDP length cannot wrap before it is compared with the file size.
  const uint64_t offset = headerSizeFor(header->version);
  // A length beyond the file is damage, not a reason to allocate gigabytes.
  if (offset + header->sdpLength > fileSize_) {
    logFailure("RecordingFile - get header data error, file: ", "SDP length beyond the end of the file");
    return sdp_;
  }
  std::string text(header->sdpLength, '\0');
  if (!readAt(offset, text.data(), text.size())) {
    logFailure("RecordingFile - get header data error, file: ",
               errno ? errnoText(errno) : "file too short");
    return sdp_;
  }
  sdp_ = std::move(text);
  sdpRead_ = true;
  return sdp_;
}

std::shared_ptr<RecordingFile::FileFooter> RecordingFile::getFooter() {
  if (direction_ == Read && !indexRead_ && fd_ >= 0) {
    // Set before the attempt, so a missing or damaged index is looked for once and not on every
    // call.
    indexRead_ = true;
    footer_ = readIndex();
  }
  return footer_;
}

std::shared_ptr<RecordingFile::FileFooter> RecordingFile::readIndex() {
  if (fd_ < 0) return nullptr;
  auto header = getHeader();
  const uint64_t dataStart =
      header ? uint64_t{headerSizeFor(header->version)} + header->sdpLength : 0;
  if (fileSize_ < dataStart + kFooterSize) {
    TV_LOG_DEBUG("RecordingFile - index is not available: " + path_);
    return nullptr;
  }
  // In a file without an index these 12 bytes are simply the end of the packet data; the
  // comparison of totalLength with the file size tells the two cases apart.
  uint8_t tail[kFooterSize];
  if (!readAt(fileSize_ - kFooterSize, tail, kFooterSize)) {
    logFailure("RecordingFile - read file index error, file: ", errno ? errnoText(errno) : "file too short");
    return nullptr;
  }
  auto footer = std::make_shared<FileFooter>();
  footer->count = static_cast<uint32_t>(getLe(tail, 4));
  footer->totalLength = getLe(tail + 4, 8);
  const uint64_t bytes = uint64_t{kIndexEntrySize} * footer->count + kFooterSize;
  // The footer must name this file's size, and its index must fit between
  // the SDP and the footer; anything else is read as if there were no index.
  if (footer->totalLength != fileSize_ || bytes > fileSize_ - dataStart) {
    TV_LOG_DEBUG("RecordingFile - index is not available: " + path_);
    return nullptr;
  }
  // Allocated after the checks, so a false count cannot ask for more memory than the file has
  // bytes.
  std::string entries(bytes - kFooterSize, '\0');
  if (!readAt(fileSize_ - bytes, entries.data(), entries.size())) {
    logFailure("RecordingFile - read file index error, file: ", errno ? errnoText(errno) : "file too short");
    return nullptr;
  }
  footer->entries.resize(footer->count);
  const auto* in = reinterpret_cast<const uint8_t*>(entries.data());
  for (uint32_t i = 0; i < footer->count; ++i) {
    footer->entries[i].offset = getLe(in + 16 * i, 8);
    footer->entries[i].mediaTime = getLe(in + 16 * i + 8, 8);
  }
  return footer;
}

void RecordingFile::locateRange(uint64_t from, uint64_t to) {
  if (!footer_ || footer_->entries.empty()) return;
  // Entries are expected in ascending time. With key frames at 0, 2, 4, 6 and 8 s and a range of 3
  // to 5 s, reading starts at 2, the last key frame before 3, and ends at 8, the one after 6.
  const auto& entries = footer_->entries;
  const size_t last = entries.size() - 1;
  // The end is one group of pictures beyond the first key frame later than `to`.
  auto endTest = [&](size_t i) {
    // When the last key frame is the first one later than `to`, no end is set and dataRange runs
    // to the end of the packets.
    if (entries[i].mediaTime > to && i != last) {
      endPosition_ = std::make_shared<KeyFramePosition>(entries[i + 1]);
      return true;
    }
    return false;
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!startPosition_ && from != 0) {
      if (entries[i].mediaTime < from) {
        if (to != 0 && !endPosition_) endTest(i);
        continue;
      }
      // At or after `from`: the latest key frame at or before it.
      const size_t start = entries[i].mediaTime == from || i == 0 ? i : i - 1;
      startPosition_ = std::make_shared<KeyFramePosition>(entries[start]);
    }
    if (to == 0 || endPosition_) break;
    if (endTest(i)) break;
  }
}

std::pair<uint64_t, uint64_t> RecordingFile::dataRange() const {
  const uint64_t packetsBegin =
      header_ ? uint64_t{headerSizeFor(header_->version)} + header_->sdpLength : 0;
  // The inner min keeps the unsigned subtraction from wrapping, and the max keeps the upper bound
  // at or above packetsBegin, as std::clamp requires.
  const uint64_t packetsEnd = std::max(packetsBegin, fileSize_ - std::min(fileSize_, indexBytes()));
  uint64_t start = startPosition_ ? startPosition_->offset : packetsBegin;
  uint64_t end = endPosition_ ? endPosition_->offset : packetsEnd;
  // Positions from a damaged index, or an end before the start: the range is
  // kept inside the packets and is empty rather than negative.
  start = std::clamp(start, packetsBegin, packetsEnd);
  // Clamped after start, which is its lower bound.
  end = std::clamp(end, start, packetsEnd);
  return {end, start};
}

bool RecordingFile::prepare(uint64_t from, uint64_t to) {
  if (readBuffer_) return true;
  if (fd_ < 0 || direction_ != Read || !getHeader()) return false;
  readPosition_ = 0;
  byteCount_ = 0;
  struct stat info {};
  if (fstat(fd_, &info) != 0) {
    logFailure("RecordingFile - prepare file data error, file: ", errnoText(errno));
    return false;
  }
  // Measured again because the file may have grown since open; the footer check and the data range
  // depend on it.
  fileSize_ = static_cast<uint64_t>(info.st_size);
  // Has to come before locateRange and dataRange, which use footer_ without loading it.
  getFooter();
  locateRange(from, to);
  const auto [end, start] = dataRange();
  filePosition_ = start;
  const uint64_t size = end - start;
  chunked_ = mode_ == ReadChunked || size > kWholeReadLimit;
  readBufferSize_ = chunked_ ? kChunkBufferSize : size;
  if (readBufferSize_ == 0) return false;  // no packets in the range
  readBuffer_.reset(new (std::nothrow) uint8_t[readBufferSize_]);
  if (!readBuffer_) {
    logFailure("RecordingFile - prepare file data error, file: ", "out of memory");
    return false;
  }
  // A first fill of one chunk leaves half the buffer free.
  return readChunk(chunked_ ? kChunkSize : size);
}

bool RecordingFile::readChunk(uint64_t size) {
  if (!readBuffer_) return false;
  // size is the fill level wanted, not the amount to read. With 1048576 bytes held and 1048000
  // consumed, the 576 left move to the front and 1048000 new ones bring the buffer back to one
  // chunk.
  const uint64_t kept = byteCount_ - readPosition_;
  if (readPosition_ != 0 && kept != 0)
    std::memmove(readBuffer_.get(), readBuffer_.get() + readPosition_, kept);
  readPosition_ = 0;
  byteCount_ = kept;
  // Stops at the end of the chosen range, so index bytes are never taken for packets.
  const uint64_t end = dataRange().first;
  uint64_t want = size > kept ? size - kept : 0;
  want = std::min({want, readBufferSize_ - kept, end > filePosition_ ? end - filePosition_ : 0});
  uint64_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd_, readBuffer_.get() + kept + got, want - got,
                              static_cast<off_t>(filePosition_ + got));
    if (n > 0) {
      got += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) logFailure("RecordingFile - read file error, file: ", errnoText(errno));
    break;
  }
  // Bytes read before an error or the end of the file are still used; only an empty read counts as
  // failure.
  if (got == 0) return false;
  byteCount_ += got;
  filePosition_ += got;
  return true;
}

std::shared_ptr<InterleavedMessage> RecordingFile::readMessage() {
  if (!readBuffer_ || !header_) return nullptr;
  for (;;) {
    auto message = std::make_shared<InterleavedMessage>();
    // A copy, so an incomplete packet leaves readPosition_ at its start and is parsed again after
    // the refill, which moves it to the front of the buffer.
    uint64_t position = readPosition_;
    const int result = message->parse(position, readBuffer_.get(), byteCount_, header_->videoChannel,
                                      header_->audioChannel, lastTimestamps_[0], lastTimestamps_[1]);
    if (result == InterleavedMessage::ParseOk) {
      readPosition_ = position;
      if (message->setsFrameTimestamp()) lastTimestamps_[message->getChannelIndex()] = message->getTimestamp();
      return message;
    }
    if (result == InterleavedMessage::ParseNeedMore) {
      // In whole mode, or when no more bytes come, an incomplete packet is the end of the data.
      if (chunked_ && readChunk(kChunkSize)) continue;
      return nullptr;
    }
    TV_LOG_WARN("RecordingFile - invalid rtp file: " + path_);
    // The rest of the data is not read past the damage.
    readPosition_ = byteCount_;
    // Together with the line above this leaves no bytes in the buffer and none to fetch, so
    // readChunk fails from here on.
    filePosition_ = dataRange().first;
    return nullptr;
  }
}
