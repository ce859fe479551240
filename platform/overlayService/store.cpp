/*
 * Keeps overlays and their pixel buffers, and composites submitted pictures into one PNG per
 * camera. Init comes first; then an overlay goes through Create, GetBuffer, drawing by the client,
 * and Submit, which copies the pixels into the overlay. Changes to what is visible mark the camera
 * in dirty_, and Render redraws marked cameras from those copies. One mutex guards overlays,
 * buffers and marks; private helpers expect their caller to hold it, and Render drops it before
 * drawing.
 */
#include <cairo.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "standIn.h"

namespace standin {

namespace {

// The camera device of API 1.1 is one sparse shared-memory file; buffers are
// page-aligned regions of it, so the client can map them at their offset.
constexpr long kDeviceSize = 1L << 30;
constexpr long kPage = 4096;

// Background of the simulated video: a plain dark slate frame.
constexpr double kBackgroundRed = 48 / 255.0;
constexpr double kBackgroundGreen = 64 / 255.0;
constexpr double kBackgroundBlue = 80 / 255.0;

// Rounds up to whole pages: a 100x50 overlay needs 20000 bytes and gets 20480, five pages.
long RoundUpToPage(std::size_t length) {
  return static_cast<long>((length + kPage - 1) / kPage * kPage);
}

bool ParseSize(const std::string& text, int& width, int& height) {
  return std::sscanf(text.c_str(), "%dx%d", &width, &height) == 2 && width > 0 && height > 0;
}

}  // namespace

Store::Store(Settings& settings, CallLog& log) : settings_(settings), log_(log) {}

// Buffers go first: per-buffer memfds have their own mapping and descriptor, while device regions
// are views into the single mapping unmapped afterwards.
Store::~Store() {
  for (auto& [number, overlay] : overlays_) {
    for (auto& b : overlay->buffers) ReleaseBuffer(b);
  }
  if (device_) munmap(device_, kDeviceSize);
  if (deviceFd_ >= 0) close(deviceFd_);
}

// Must succeed before device buffers are handed out, because their addresses are computed from
// device_. On failure the destructor still closes a descriptor that was already opened.
bool Store::Init(std::string& error) {
  deviceFd_ = memfd_create("camera-device", MFD_CLOEXEC);
  if (deviceFd_ < 0 || ftruncate(deviceFd_, kDeviceSize) != 0) {
    error = std::string("camera device: ") + std::strerror(errno);
    return false;
  }
  // MAP_SHARED makes what a client writes through its own mapping of the descriptor visible here.
  void* map = mmap(nullptr, kDeviceSize, PROT_READ | PROT_WRITE, MAP_SHARED, deviceFd_, 0);
  if (map == MAP_FAILED) {
    error = std::string("camera device map: ") + std::strerror(errno);
    return false;
  }
  device_ = static_cast<std::uint8_t*>(map);
  // Plain video frames are written at the first render tick, so the pictures
  // exist before anything is shown.
  for (long camera = 1; camera <= settings_.GetInt("cameras", 1); ++camera) dirty_[camera] = true;
  return true;
}

int Store::Create(int camera, int width, int height, unsigned zIndex, std::string& error) {
  long cameras = settings_.GetInt("cameras", 1);
  if (camera < 1 || camera > cameras) {
    error = "no such camera: " + std::to_string(camera);
    return 0;
  }
  // The cap bounds one buffer at 8192 * 8192 * 4 bytes, 256 MiB, a quarter of the camera device.
  if (width <= 0 || height <= 0 || width > 8192 || height > 8192) {
    error = "invalid size";
    return 0;
  }
  std::lock_guard<std::mutex> guard(lock_);
  auto overlay = std::make_unique<Overlay>();
  // Numbers start at 1 and are not reused after Remove, which leaves 0 free as the error result.
  // No buffer exists yet; GetBuffer maps them on demand.
  overlay->number = nextNumber_++;
  overlay->camera = camera;
  overlay->width = width;
  overlay->height = height;
  overlay->zIndex = zIndex;
  overlay->sequence = sequence_++;
  int number = overlay->number;
  overlays_[number] = std::move(overlay);
  return number;
}

bool Store::Remove(int number, std::string& error) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = overlays_.find(number);
  if (it == overlays_.end()) {
    error = "no such overlay: " + std::to_string(number);
    return false;
  }
  for (auto& b : it->second->buffers) ReleaseBuffer(b);
  // An overlay that never had a picture submitted was not in the frame, so removing it needs no
  // redraw.
  if (!it->second->pixels.empty()) dirty_[it->second->camera] = true;
  overlays_.erase(it);
  return true;
}

// Makes the buffer ready with the wanted length and kind, keeping it, contents included, if it
// already fits. Otherwise the old memory is released first, and the fields are filled only once
// every step has succeeded, so a failure leaves an empty buffer.
bool Store::MapBuffer(PixelBuffer& buffer, std::size_t length, bool deviceBuffers,
                      std::string& error) {
  if (buffer.length == length && (deviceBuffers ? buffer.deviceOffset >= 0 : buffer.fd >= 0)) {
    return true;
  }
  ReleaseBuffer(buffer);
  if (deviceBuffers) {
    long regionLength = RoundUpToPage(length);
    long offset = -1;
    for (auto it = freeRegions_.begin(); it != freeRegions_.end(); ++it) {
      // Only an exact size match is reused; regions are neither split nor merged. Without a match,
      // space is taken from the end of the used part.
      if (static_cast<long>(it->length) == regionLength) {
        offset = it->offset;
        freeRegions_.erase(it);
        break;
      }
    }
    if (offset < 0) {
      if (deviceNext_ + regionLength > kDeviceSize) {
        error = "camera device full";
        return false;
      }
      offset = deviceNext_;
      deviceNext_ += regionLength;
    }
    buffer.deviceOffset = offset;
    buffer.map = device_ + offset;
    buffer.length = length;
    // A recycled region can still hold another overlay's picture. The memfd path needs no
    // clearing, as ftruncate extends a new file with zeros.
    std::memset(buffer.map, 0, length);
    return true;
  }
  int fd = memfd_create("overlay-buffer", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(length)) != 0) {
    error = std::string("buffer: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    error = std::string("buffer map: ") + std::strerror(errno);
    close(fd);
    return false;
  }
  buffer.fd = fd;
  buffer.map = static_cast<std::uint8_t*>(map);
  buffer.length = length;
  return true;
}

// Device regions return to the free list and stay mapped; memfd buffers are unmapped and closed.
// The reset at the end makes a second call do nothing, and the length must be read before it.
void Store::ReleaseBuffer(PixelBuffer& buffer) {
  if (buffer.deviceOffset >= 0) {
    freeRegions_.push_back({buffer.deviceOffset, static_cast<std::size_t>(RoundUpToPage(buffer.length))});
  } else if (buffer.map) {
    munmap(buffer.map, buffer.length);
  }
  if (buffer.fd >= 0) close(buffer.fd);
  buffer = PixelBuffer{};
}

std::string Store::Describe(const Overlay& o) const {
  char text[200];
  std::snprintf(text, sizeof text, "overlay=%d camera=%d size=%dx%d zindex=%u position=%fx%f",
                o.number, o.camera, o.width, o.height, o.zIndex, o.x, o.y);
  return text;
}

// Alternates between two buffers, so a client can draw into one while the other holds the picture
// it handed in before. For a first 100x50 overlay in device mode, the calls return offsets 0,
// 20480, then 0 again; in memfd mode, 0, 1, 0. The descriptor stays owned by the store, so callers
// must not close it.
bool Store::GetBuffer(int number, bool deviceBuffers, int& bufferNumber, int& fd,
                      std::string& summary, std::string& error) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = overlays_.find(number);
  if (it == overlays_.end()) {
    error = "no such overlay: " + std::to_string(number);
    return false;
  }
  Overlay& o = *it->second;
  int index = o.nextBuffer;
  o.nextBuffer = 1 - o.nextBuffer;
  std::size_t length = static_cast<std::size_t>(o.width) * o.height * 4;
  if (!MapBuffer(o.buffers[index], length, deviceBuffers, error)) return false;
  if (deviceBuffers) {
    // Fits an int, since offsets stay below the device size of 2^30.
    bufferNumber = static_cast<int>(o.buffers[index].deviceOffset);
    fd = -1;
  } else {
    bufferNumber = index;
    fd = o.buffers[index].fd;
  }
  summary = Describe(o) + " buffer=" + std::to_string(bufferNumber);
  return true;
}

bool Store::Submit(int number, int bufferNumber, std::string& summary, std::string& error) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = overlays_.find(number);
  if (it == overlays_.end()) {
    error = "no such overlay: " + std::to_string(number);
    return false;
  }
  Overlay& o = *it->second;
  PixelBuffer* buffer = nullptr;
  for (auto& b : o.buffers) {
    // Mirrors the numbering of GetBuffer: a device buffer is known by its offset, a memfd buffer
    // by its index. An index that was never mapped has a null map and does not match.
    bool match = b.deviceOffset >= 0 ? b.deviceOffset == bufferNumber
                                     : (b.map && &b - o.buffers == bufferNumber);
    if (match) buffer = &b;
  }
  if (!buffer || !buffer->map) {
    error = "no such buffer: " + std::to_string(bufferNumber);
    return false;
  }
  // A copy, so later drawing into the shared buffer does not show until the next Submit.
  o.pixels.assign(buffer->map, buffer->map + buffer->length);
  dirty_[o.camera] = true;
  summary = Describe(o) + " buffer=" + std::to_string(bufferNumber);
  // Looked up on each call, so dumping can be switched on or off while running.
  if (!settings_.Get("dump").empty()) Dump(o);
  return true;
}

// Runs under the store's lock, so two dumps cannot write the same temporary file at once. A file
// that cannot be opened is skipped silently and the submit still succeeds.
void Store::Dump(const Overlay& o) {
  // Raw buffer bytes for pixel-exact checks; renamed into place so a reader
  // never sees half a file.
  std::string path = settings_.Get("dump") + "/overlay" + std::to_string(o.number) + ".raw";
  std::string temp = path + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return;
  std::fwrite(o.pixels.data(), 1, o.pixels.size(), f);
  std::fclose(f);
  std::rename(temp.c_str(), path.c_str());
}

bool Store::SetPosition(int number, const std::string& value, std::string& summary,
                        std::string& error) {
  double x = 0, y = 0;
  char tail = 0;
  // The extra %c catches trailing text: "-0.5x0.25" converts two items and passes, "-0.5x0.25z"
  // converts three and is refused, "-0.5" only one.
  if (std::sscanf(value.c_str(), "%lfx%lf%c", &x, &y, &tail) != 2) {
    error = "invalid position: " + value;
    return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  auto it = overlays_.find(number);
  if (it == overlays_.end()) {
    error = "no such overlay: " + std::to_string(number);
    return false;
  }
  Overlay& o = *it->second;
  o.x = x;
  o.y = y;
  // Without a submitted picture the new position is just stored and takes effect with the first
  // Submit.
  if (!o.pixels.empty()) dirty_[o.camera] = true;
  summary = Describe(o);
  return true;
}

// For each camera, copies the visible overlays under the lock, then sorts, draws and writes the
// file without it, so slow PNG output does not hold up clients.
std::vector<std::string> Store::Render(bool force) {
  struct Layer {
    unsigned z;
    std::uint64_t sequence;
    double x, y;
    int width, height;
    std::vector<std::uint8_t> pixels;
  };
  std::vector<std::string> written;
  int frameWidth = 1920, frameHeight = 1080;
  ParseSize(settings_.Get("size", "1920x1080"), frameWidth, frameHeight);
  // Applied while drawing, not at Submit, so a changed stream list also alters how pictures
  // already submitted are read.
  bool swap = CameraSwap(ParseStreams(settings_.Get("streams")));
  std::string outDir = settings_.Get("out", ".");
  long cameras = settings_.GetInt("cameras", 1);

  for (int camera = 1; camera <= cameras; ++camera) {
    std::vector<Layer> layers;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!force && !dirty_[camera]) continue;
      // Cleared in the same locked section that copies the pixels: a Submit arriving later sets it
      // again and is drawn by the next call.
      dirty_[camera] = false;
      for (auto& [number, o] : overlays_) {
        if (o->camera != camera || o->pixels.empty()) continue;
        layers.push_back({o->zIndex, o->sequence, o->x, o->y, o->width, o->height, o->pixels});
      }
    }
    // Painting runs bottom to top, so low z comes first and, on a tie, the older overlay. Layers
    // (z 1, sequence 5), (z 1, sequence 2), (z 0, sequence 9) are painted in the order 9, 2, 5.
    std::sort(layers.begin(), layers.end(), [](const Layer& a, const Layer& b) {
      return a.z != b.z ? a.z < b.z : a.sequence < b.sequence;
    });

    cairo_surface_t* frame = cairo_image_surface_create(CAIRO_FORMAT_RGB24, frameWidth, frameHeight);
    cairo_t* cr = cairo_create(frame);
    cairo_set_source_rgb(cr, kBackgroundRed, kBackgroundGreen, kBackgroundBlue);
    cairo_paint(cr);
    for (auto& layer : layers) {
      cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, layer.width, layer.height);
      // Cairo requires a flush before its pixels are accessed directly, and
      // cairo_surface_mark_dirty afterwards, so that it does not work from stale data.
      cairo_surface_flush(s);
      unsigned char* data = cairo_image_surface_get_data(s);
      // Cairo chooses its own row length, whereas submitted rows are packed at width * 4 bytes, so
      // both row starts are computed separately.
      int stride = cairo_image_surface_get_stride(s);
      // Submitted pixels are un-premultiplied: B,G,R,A in memory, or A,R,G,B
      // when the camera asks for the swapped order.
      for (int row = 0; row < layer.height; ++row) {
        const std::uint8_t* in = layer.pixels.data() + static_cast<std::size_t>(row) * layer.width * 4;
        auto* out = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(row) * stride);
        for (int col = 0; col < layer.width; ++col, in += 4) {
          unsigned a, r, g, b;
          if (swap) {
            a = in[0]; r = in[1]; g = in[2]; b = in[3];
          } else {
            b = in[0]; g = in[1]; r = in[2]; a = in[3];
          }
          // ARGB32 wants colours premultiplied by alpha. Adding 127 rounds to nearest: 201 at
          // alpha 128 gives 25855 / 255 = 101, where plain division would give 100.
          r = (r * a + 127) / 255;
          g = (g * a + 127) / 255;
          b = (b * a + 127) / 255;
          // Cairo defines the pixel as a native-endian 32-bit word, so it is built with shifts
          // rather than byte by byte.
          out[col] = (a << 24) | (r << 16) | (g << 8) | b;
        }
      }
      cairo_surface_mark_dirty(s);
      // Normalised position of the overlay's top-left corner: -1 is the
      // frame's left (top) edge, 1 its right (bottom) edge.
      double px = std::round((layer.x + 1.0) / 2.0 * frameWidth);
      double py = std::round((layer.y + 1.0) / 2.0 * frameHeight);
      cairo_set_source_surface(cr, s, px, py);
      cairo_paint(cr);
      cairo_surface_destroy(s);
    }
    cairo_destroy(cr);
    std::string path = outDir + "/camera" + std::to_string(camera) + ".png";
    std::string temp = outDir + "/.camera" + std::to_string(camera) + ".png.tmp";
    cairo_status_t status = cairo_surface_write_to_png(frame, temp.c_str());
    cairo_surface_destroy(frame);
    // The rename swaps in a finished picture, so readers see the old file or the new one, and only
    // then is the path reported.
    if (status == CAIRO_STATUS_SUCCESS && std::rename(temp.c_str(), path.c_str()) == 0) {
      written.push_back(path);
      log_.Line("Render camera=" + std::to_string(camera) + " overlays=" +
                std::to_string(layers.size()) + " file=" + path);
    } else {
      // Leaves no partial temporary file behind; the loop carries on with the next camera.
      std::remove(temp.c_str());
      log_.Line("error Render camera=" + std::to_string(camera) + " file=" + path + ": " +
                cairo_status_to_string(status));
    }
  }
  return written;
}

}  // namespace standin
