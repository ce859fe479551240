#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class Image;

// The text of a GLib error. The error is released and the slot cleared;
// an empty slot gives "unknown error".
std::string gerrorMessage(GError** error);

// The program's only client of the camera's overlay service: com.axis.Graphics2
// (camera device, command channel, stream list) and com.axis.Overlay2 (overlay
// creation and removal) on the system bus, plus the NUL-framed JSON command
// channel over which pixel buffers are fetched, filled and submitted.
//
// Thread-safe: DisplayOverlayImg runs on many threads at once. Two locks: the
// state lock (connections, stream check, swap flag, overlay table) and the
// command lock (one request and its reply on the shared channel). The state
// lock is never held while the command lock is taken, nor across a D-Bus call,
// so a hung overlay service stalls only the calls that talk to it; every D-Bus
// call is bounded, removal (made from the main loop) to one second.
//
// The overlay service's bus name is watched from a thread of its own: when it
// gets a new owner (the service restarted, its overlays are gone), every
// overlay shown is made again with its last picture.
class OverlayManager2 {
 public:
  // One camera overlay made by this process.
  struct OverlayData {
    std::string objectPath;  // e.g. /com/axis/Overlay2/Overlay/12
    int overlayNumber = -1;  // the number at the end of the path: "overlayId" on the channel
    int width = 0;           // image width rounded up to a multiple of 16
    int height = 0;          // image height rounded up to a multiple of 16
    double lastX = -1.0;     // last position sent, normalised -1..1
    double lastY = -1.0;
    // The last picture submitted, to show it again after a service restart
    // (none once removed); its frame was converted for the camera when it was shown.
    std::shared_ptr<Image> image;
    unsigned frameIndex = 0;
    int camera = 0;
    unsigned zIndex = 0;
  };

  // One video stream of the camera, from GetManagedObjects.
  struct StreamInfo {
    int id = 0;           // "Stream"; 0 when missing, which is never chosen
    std::string type;     // "Type": "h264", "jpeg", ...
    bool swap = false;    // "A6ARGBSwap": the camera wants A, R, G, B byte order
    int rotation = 0;     // "Rotation", degrees
  };

  // A failure of the command channel itself (send, receive, time-out, missing
  // descriptor): the channel is out of step and is dropped, to be made again
  // by the next display call.
  class ChannelError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // applicationDir ends with '/'; no D-Bus call is made here.
  OverlayManager2(const std::string& applicationDir, const std::string& firmwareVersion,
                  const std::string& soc, int imageRotation);
  ~OverlayManager2();
  OverlayManager2(const OverlayManager2&) = delete;
  OverlayManager2& operator=(const OverlayManager2&) = delete;

  // Shows one frame of the image on a camera (0-based channel) at the
  // normalised position of its top-left corner. Never throws; failures are
  // logged. True when the picture was submitted to the overlay service.
  // frameWidth and frameHeight are not used.
  bool DisplayOverlayImg(const std::shared_ptr<Image>& image, unsigned frameIndex, int camera,
                         double x, double y, int frameWidth, int frameHeight, int overlayId,
                         unsigned zIndex);
  void RemoveOverlayImg(int overlayId);
  // The camera's colour order: true when pixels go as A, R, G, B.
  bool GetSwapARGB() const { return swapARGB.load(); }
  // Moves an overlay without new pixels; the remembered position is left alone.
  void SetOverlayImgPosition(int overlayId, double x, double y);

  const std::string& GetApiVersion() const { return apiVersion; }
  // Bound on each command-channel request and its reply, and on the D-Bus
  // calls of display threads (default 5 s).
  void SetCommandTimeout(std::chrono::milliseconds timeout) { commandTimeout = timeout; }
  // Bound on RemoveOverlay (default kRemoveTimeoutMs).
  void SetRemoveTimeout(std::chrono::milliseconds timeout) { removeTimeout = timeout; }
  // Overlays made again after the service's restarts (for tests and logs).
  int GetRecreations() const { return recreations.load(); }
  // Seconds clock of the stream check (tests replace it).
  void SetClock(std::function<uint32_t()> clock) { this->clock = std::move(clock); }
  bool HasOverlay(int overlayId);

  // "1.2" for firmware 11.8.61 or later on an SoC that is not ARTPEC-6, else "1.1".
  static std::string getApiVersion(const std::string& firmwareVersion, const std::string& soc);
  // Throws "OverlayManager - failed to get overlay id" without a number after the prefix.
  static int parseOverlayNumber(const std::string& objectPath);
  static std::string getBufferRequest(const std::string& apiVersion, int overlayNumber);
  static std::string submitBufferRequest(const std::string& apiVersion, int overlayNumber, int buffer);
  static std::string setPropertyRequest(const std::string& apiVersion, int overlayNumber,
                                        const std::string& name, const std::string& value);
  // x and y clamped to [-1, 1] (NaN passes), "%f" each, joined by "x".
  static std::string positionValue(double x, double y);
  // The buffer number of an accepted getBuffer reply; throws otherwise.
  static int parseGetBufferReply(const std::string& reply);
  // Throws unless the submitBuffer/setProperty reply is an object without "error".
  static void checkReply(const std::string& reply, const std::string& method);
  // Longest reply read from the command channel; a longer one drops the channel.
  static constexpr size_t kMaxReply = 65536;
  // Bound on RemoveOverlay, which the main loop makes when a service stops.
  static constexpr int kRemoveTimeoutMs = 1000;
  // Size rounded up to a multiple of 16, as the overlay is made.
  static int roundUp16(uint32_t size);
  // Copies width x height pixels (rows stride bytes apart) into a W16 x H16
  // buffer and zeroes the padding columns and rows.
  static void copyPadded(uint8_t* buffer, int w16, int h16, const uint8_t* pixels, int width,
                         int height, size_t stride);

 private:
  // What a display needs of the service, referenced for use outside the lock.
  struct Connections {
    GDBusProxy* factory = nullptr;
    GSocket* channel = nullptr;
    int device = -1;
    ~Connections();
  };

  GDBusProxy* createFactoryProxy();
  GSocket* getCommandChannel();
  int openCameraDevice();
  std::string createOverlay(GDBusProxy* factory, int camera, int width, int height, unsigned zIndex);
  void removeOverlay(GDBusProxy* factory, const OverlayData& overlay);
  bool getStreams(std::vector<StreamInfo>& streams);
  // Makes what is missing (no lock held during the calls) and runs the stream
  // check when due; false when the service cannot be reached.
  bool connect(Connections& out);
  void applyStreams(const std::vector<StreamInfo>& streams);  // under the state lock
  // The table entry for the overlay at this size, made when missing.
  std::shared_ptr<OverlayData> overlayFor(const Connections& connections, int overlayId, int camera, int w16,
                                          int h16, unsigned zIndex);
  // convert: the frame may still need its camera conversion (never for a
  // picture shown again from another thread).
  bool display(const std::shared_ptr<Image>& image, unsigned frameIndex, int camera, double x, double y,
               int overlayId, unsigned zIndex, bool convert);

  std::pair<int, int> getBuffer(GSocket* socket, std::mutex& lock, int overlayNumber);
  void submitBuffer(GSocket* socket, std::mutex& lock, int overlayNumber, int buffer);
  void setProperty(GSocket* socket, std::mutex& lock, int overlayNumber, const std::string& name,
                   const std::string& value);
  void setPosition(GSocket* socket, std::mutex& lock, int overlayNumber, double x, double y);

  void sendRequest(GSocket* socket, const std::string& request, const std::string& failure);
  // One whole NUL-ended reply (after `early`, bytes already read). A reply
  // cut off, too long, followed by more bytes or not JSON at all means the
  // channel is out of step: ChannelError.
  std::string receiveReply(GSocket* socket, const std::string& method, const std::string& failure,
                           const std::string& early = "");
  // The descriptor of a getBuffer reply (API 1.2). A reply that came without
  // one leaves -1 and its first byte in `early`.
  int receiveDescriptor(GSocket* socket, std::string& early);
  void waitFor(GSocket* socket, GIOCondition condition, const std::string& what,
               std::chrono::milliseconds timeout);
  void waitFor(GSocket* socket, GIOCondition condition, const std::string& what) {
    waitFor(socket, condition, what, commandTimeout);
  }
  void dropChannel(GSocket* socket);
  void fillBuffer(Image& image, unsigned frameIndex, uint8_t* buffer, int w16, int h16, bool convert);

  // The bus-name watch and the re-creation after a restart.
  void startWatch();
  void stopWatch();
  void onOwner(const std::string& owner);  // on the watch thread; empty: vanished
  void recreateAll();

  std::string applicationDir;
  int imageRotation;
  std::map<int, std::shared_ptr<OverlayData>> overlays;
  GDBusProxy* factoryProxy = nullptr;
  GSocket* commandChannel = nullptr;
  int cameraDevice = -1;
  bool streamFound = false;
  uint32_t lastStreamCheck = 0;
  std::atomic<bool> swapARGB{false};
  std::string apiVersion;
  std::mutex stateLock;
  std::mutex commandLock;

  std::chrono::milliseconds commandTimeout{5000};
  std::atomic<std::chrono::milliseconds> removeTimeout{std::chrono::milliseconds(kRemoveTimeoutMs)};
  std::function<uint32_t()> clock;
  bool streamCheckRunning = false;  // one stream check at a time

  std::thread watchThread;
  GMainContext* watchContext = nullptr;
  GMainLoop* watchLoop = nullptr;
  bool watchStarted = false;
  std::string serviceOwner;  // unique bus name the overlays were made under
  std::atomic<int> recreations{0};
};
