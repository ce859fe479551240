#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class InterleavedMessage;

// One segment file of a recording: a fixed header, the SDP text, the packets
// exactly as interleaved RTSP frames ("$", channel, 16-bit big-endian length,
// RTP packet), then an index of the key-frame packets and a footer that lets a
// reader find the index from the end of the file.
//
// Integers are little-endian (except the big-endian length inside each packet
// head); times are microseconds; offsets count from the start of the file.
// Index and footer exist only when at least one key frame was written, so a
// file cut short (a crash, a full disk) is still read packet by packet.
//
// One object is one file, used by one thread at a time. A file being written
// is finalised (index, footer, close) when the last owner releases it.
class RecordingFile {
 public:
  enum Direction : int { Read = 0, Write = 1 };
  enum Mode : int {
    ReadWhole = 0,      // the whole data range in memory with one read
    ReadChunked = 1,    // 1 MiB chunks into a 2 MiB buffer
    WriteDirect = 2,    // every write goes to the file (time-lapse levels: few, small writes)
    WriteBuffered = 3,  // through a write buffer written out above 512 KiB
  };

  static constexpr uint8_t kVersion = 4;
  static constexpr uint32_t kHeaderSize = 23;         // versions 3 and above
  static constexpr uint32_t kHeaderSizeV2 = 21;
  static constexpr uint32_t kHeaderSizeV1 = 13;       // versions 0 and 1
  static constexpr uint32_t kIndexEntrySize = 16;
  static constexpr uint32_t kFooterSize = 12;
  static constexpr size_t kWriteBufferLimit = 0x7FFFF;  // written out once the buffer holds more
  static constexpr uint64_t kChunkSize = 1048576;
  static constexpr uint64_t kChunkBufferSize = 2 * kChunkSize;
  // A whole-range read larger than this is read in chunks instead, so one
  // reader never holds a segment of gigabytes in memory.
  static constexpr uint64_t kWholeReadLimit = 64 * kChunkSize;

  struct FileHeader {
    uint8_t version = kVersion;
    uint64_t previousSegmentStart = 0;  // start of the preceding segment of the level; 0 = new run
    uint64_t segmentStart = 0;          // recording time of the first packet
    uint8_t videoChannel = 0;           // interleaved channel of the video RTP packets
    uint8_t audioChannel = 2;
    uint32_t sdpLength = 0;
  };
  struct KeyFramePosition {
    uint64_t offset = 0;     // of the packet's "$" byte
    uint64_t mediaTime = 0;  // from the segment's first video packet
  };
  struct FileFooter {
    uint64_t totalLength = 0;  // the whole file, index and footer included
    uint32_t count = 0;
    std::vector<KeyFramePosition> entries;
  };

  RecordingFile() = default;
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;
  // Finalises a file being written (index, footer, rest of the write buffer).
  ~RecordingFile();
  // Finalises and closes the file now: false when a byte of it did not reach
  // the disk (a full disk, an I/O error), the reason in writeError().
  bool finish();

  // Creates a new file for writing (direction 1), or opens it for reading
  // and reads its header (false without a header). A file is never written
  // over: writing fails (openError() EEXIST) when anything exists at the
  // path, a symbolic link included. With a `root` (a folder the path lies
  // in), the path is opened from there one component at a time following no
  // link: see CheckedRecordingPath.
  bool open(const std::string& path, int direction, int mode, const std::string& root = "");
  bool isOpen() const { return fd_ >= 0; }
  // The system's error number of the last failed open; 0 after a good one.
  int openError() const { return openError_; }

  // Writing.
  bool writeHeader(const FileHeader& header);  // the 23-byte form, whatever the version field says
  // A key frame first records its position (the byte count before it) in the index.
  bool write(const uint8_t* data, size_t size, uint64_t mediaTime, bool keyFrame);
  bool write(const std::string& bytes, uint64_t mediaTime, bool keyFrame) {
    return write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), mediaTime, keyFrame);
  }
  bool writeBytes(const uint8_t* data, size_t size);
  // The open segment's bytes reach the file (write buffer written out);
  // false when they did not.
  bool flush();
  // A write failed (a full disk): the file was cut back to its last complete
  // write, and it will be closed without an index.
  bool failed() const { return failed_; }
  // The system's text of the failed write; "" while every write landed.
  const std::string& writeError() const { return writeError_; }

  // Reading.
  std::shared_ptr<FileHeader> getHeader();
  std::shared_ptr<FileHeader> readHeader();
  std::string getSdp();
  std::shared_ptr<FileFooter> getFooter();
  std::shared_ptr<FileFooter> readIndex();
  // Ready to read the packets of the media-time range [from, to] (0 = open on
  // that side), starting and ending at key frames when the index allows.
  // Called once; a later call returns true.
  bool prepare(uint64_t from, uint64_t to);
  // The next packet, pointing into the read buffer (valid until the next
  // call); empty at the end of the data or at a damaged packet.
  std::shared_ptr<InterleavedMessage> readMessage();
  // (data end, data start): the byte range of the packets to read.
  std::pair<uint64_t, uint64_t> dataRange() const;
  bool readChunk(uint64_t size);

  const std::string& path() const { return path_; }
  int direction() const { return direction_; }
  int mode() const { return mode_; }
  uint64_t startPositionTime() const { return startPosition_ ? startPosition_->mediaTime : 0; }
  uint64_t endPositionTime() const { return endPosition_ ? endPosition_->mediaTime : 0; }
  uint64_t byteCount() const { return byteCount_; }
  // Reading from the file as packets are taken (mode 1, or a range too big
  // for one read), rather than from memory read in advance.
  bool readsInChunks() const { return chunked_; }
  uint64_t fileSize() const { return fileSize_; }

  // Header size before the SDP for a version byte: 13, 21 or 23.
  static uint32_t headerSizeFor(uint8_t version);

 private:
  bool close();
  // Straight to the file. `units`: where the whole writes inside the data end
  // (for the write buffer: after each packet), so a partial write is cut back
  // to the last one that landed whole.
  bool writeOut(const uint8_t* data, size_t size, const std::vector<uint64_t>& units);
  bool readAt(uint64_t offset, void* out, size_t size);  // exactly size bytes or false
  void locateRange(uint64_t from, uint64_t to);
  uint64_t indexBytes() const;
  void logFailure(const char* prefix, const std::string& reason) const;

  std::string path_;
  int direction_ = Read;
  int mode_ = ReadWhole;
  int fd_ = -1;
  int openError_ = 0;
  std::shared_ptr<FileHeader> header_;
  std::string sdp_;
  bool sdpRead_ = false;
  uint64_t fileSize_ = 0;
  std::shared_ptr<FileFooter> footer_;
  bool indexRead_ = false;
  // Writing: every byte handed to the file, header and SDP included.
  // Reading: the valid bytes of the read buffer.
  uint64_t byteCount_ = 0;
  uint64_t written_ = 0;  // bytes known to be in the file (complete writes only)
  bool failed_ = false;
  std::string writeError_;
  std::unique_ptr<uint8_t[]> readBuffer_;
  uint64_t readBufferSize_ = 0;
  uint64_t readPosition_ = 0;
  uint64_t filePosition_ = 0;  // next byte the reader takes from the file
  bool chunked_ = false;       // reading in chunks (mode 1, or a range too big for mode 0)
  uint32_t lastTimestamps_[2] = {0, 0};  // video, audio RTP timestamps read so far
  std::shared_ptr<KeyFramePosition> startPosition_;
  std::shared_ptr<KeyFramePosition> endPosition_;
  std::string writeBuffer_;
  std::vector<uint64_t> writeBufferUnits_;  // end of each write inside the buffer
};
