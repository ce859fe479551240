#pragma once

// Stand-in of the camera's overlay service, for development hosts and tests.
// It owns com.axis.Graphics2 and com.axis.Overlay2 on the (private) system bus,
// hands out a command channel and shared pixel buffers, and composites every
// submitted overlay over a plain simulated video frame per camera, written as
// camera<N>.png. Behaviour switches ("delay.getBuffer", "error.CreateOverlay", ...)
// let tests play a slow, failing or misbehaving camera.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace standin {

// Key/value switches; readable from any thread.
class Settings {
 public:
  void Set(const std::string& name, const std::string& value);
  std::string Get(const std::string& name, const std::string& fallback = "") const;
  long GetInt(const std::string& name, long fallback) const;
  // "1", "yes", "true" count as on.
  bool On(const std::string& name) const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::string> values_;
};

// One video stream as the camera lists it; a property shown as absent is left
// out of the stream's property dictionary.
struct StreamSpec {
  std::string objectName;  // last path element under /com/axis/Graphics2/Stream
  bool hasId = false;
  int id = 0;
  bool hasType = false;
  std::string type;
  bool hasSwap = false;
  bool swap = false;
  bool hasRotation = false;
  int rotation = 0;
};

// "id:type:swap:rotation,..." with "-" for a missing property.
std::vector<StreamSpec> ParseStreams(const std::string& list);
// The pixel order the camera expects: the swap flag of the highest-id h264 stream.
bool CameraSwap(const std::vector<StreamSpec>& streams);

// Line-per-call log (method, overlay, size, camera, z-index, position), flushed per line.
class CallLog {
 public:
  void Open(const std::string& path);  // empty: standard error
  void Line(const std::string& text);

 private:
  std::mutex lock_;
  FILE* file_ = nullptr;
};

struct PixelBuffer {
  int fd = -1;             // API 1.2: a memfd per buffer
  std::uint8_t* map = nullptr;
  std::size_t length = 0;
  long deviceOffset = -1;  // API 1.1: region inside the camera device
};

struct Overlay {
  int number = 0;
  int camera = 1;  // 1-based, as CreateOverlay names it
  int width = 0;
  int height = 0;
  unsigned zIndex = 0;
  double x = -1.0;
  double y = -1.0;
  std::uint64_t sequence = 0;       // creation order breaks z-index ties
  std::vector<std::uint8_t> pixels; // last submitted picture, empty until then
  PixelBuffer buffers[2];
  int nextBuffer = 0;
};

// Overlays, buffers and the composited pictures. All methods are thread-safe.
class Store {
 public:
  Store(Settings& settings, CallLog& log);
  ~Store();

  bool Init(std::string& error);
  int CameraDeviceFd() const { return deviceFd_; }

  // Returns the overlay number, or 0 with an error text.
  int Create(int camera, int width, int height, unsigned zIndex, std::string& error);
  bool Remove(int number, std::string& error);

  // Hands out the next buffer of an overlay. API 1.2: fd is the buffer's memfd
  // (owned by the store); API 1.1: bufferNumber is the offset in the device.
  bool GetBuffer(int number, bool deviceBuffers, int& bufferNumber, int& fd, std::string& summary,
                 std::string& error);
  bool Submit(int number, int bufferNumber, std::string& summary, std::string& error);
  bool SetPosition(int number, const std::string& value, std::string& summary, std::string& error);

  // Writes camera<N>.png for every camera that changed (all when force is set)
  // and returns the paths written.
  std::vector<std::string> Render(bool force);

 private:
  struct Region {
    long offset;
    std::size_t length;
  };
  bool MapBuffer(PixelBuffer& buffer, std::size_t length, bool deviceBuffers, std::string& error);
  void ReleaseBuffer(PixelBuffer& buffer);
  std::string Describe(const Overlay& overlay) const;
  void Dump(const Overlay& overlay);

  Settings& settings_;
  CallLog& log_;
  mutable std::mutex lock_;
  std::map<int, std::unique_ptr<Overlay>> overlays_;
  int nextNumber_ = 1;
  std::uint64_t sequence_ = 0;
  std::map<int, bool> dirty_;  // camera -> changed since last render
  int deviceFd_ = -1;
  std::uint8_t* device_ = nullptr;
  long deviceNext_ = 0;
  std::vector<Region> freeRegions_;
};

// One command channel: a thread reading NUL-framed JSON requests.
class Channel {
 public:
  Channel(int fd, Store& store, Settings& settings, CallLog& log);
  ~Channel();
  void Start();
  void Close();  // shuts the socket down; the thread ends
  bool Finished() const { return finished_; }

 private:
  void Run();
  // false: the channel is to be closed.
  bool Handle(const std::string& request);
  bool Send(const std::string& text);
  // A reply to a served request, shaped by the method's switches.
  bool Reply(const std::string& method, std::string text);
  bool SendFd(int fd);

  int fd_;
  Store& store_;
  Settings& settings_;
  CallLog& log_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
};

}  // namespace standin
