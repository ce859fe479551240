/*
 * Shows pictures as camera overlays: D-Bus calls create and remove the overlays, and a socket
 * obtained over D-Bus carries JSON requests for their pixel buffers. A display connects, finds or
 * creates an overlay of the padded size, asks for a buffer, maps and fills it, sends the position
 * if it changed and submits the buffer. stateLock guards the overlay table and the connection
 * members, while commandLock keeps each request together with its reply. Slow calls are mostly
 * made without stateLock, so callers hold their own references meanwhile. A watch thread notices
 * when the overlay service changes owner and displays the remembered pictures again.
 */
#include "utils/overlay/overlayManager2.h"

#include <gio/gunixfdlist.h>
#include <gio/gunixfdmessage.h>
#include <rapidjson/document.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "utils/fileUtils.h"
#include "utils/logger.h"
#include "utils/overlay/cairoUtils.h"
#include "utils/overlay/image.h"
#include "utils/overlay/skiaUtils.h"
#include "utils/stringUtils.h"

namespace {

constexpr const char* kGraphicsName = "com.axis.Graphics2";
constexpr const char* kGraphicsPath = "/com/axis/Graphics2";
constexpr const char* kGraphicsInterface = "com.axis.Graphics2.Overlay";
constexpr const char* kStreamsPath = "/com/axis/Graphics2/Stream";
// This is also the bus name the watch follows to notice a restart of the service.
constexpr const char* kOverlayName = "com.axis.Overlay2";
constexpr const char* kOverlayPath = "/com/axis/Overlay2";
constexpr const char* kFactoryInterface = "com.axis.Overlay2.Factory";
constexpr const char* kReferenceFirmware = "11.8.61";
// Proxies never fetch properties nor subscribe to signals: creating one makes
// no call, so it cannot hang.
constexpr GDBusProxyFlags kProxyFlags = static_cast<GDBusProxyFlags>(
    G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);
// Largest overlay side accepted; the .ovl header holds 16-bit sizes and no
// camera stream is larger.
constexpr int kMaxOverlaySide = 16384;
// What the overlay service answers RemoveOverlay for an overlay it does not have.
constexpr char kNoSuchOverlay[] = "no such overlay";

void LogError(const std::string& text) { Logger::Log(text, Logger::Error); }

// "11.8.61" becomes 11, 8, 61. Digits at the start of a part are enough, so "61-beta" reads as 61,
// while an empty text or a part without a leading number throws.
std::vector<int> ParseVersion(const std::string& text) {
  std::vector<std::string> parts;
  if (!text.empty()) StringUtils::Split(text, '.', parts);
  if (parts.empty()) throw std::runtime_error("invalid version string");
  std::vector<int> numbers;
  for (const auto& part : parts) {
    std::istringstream in(part);
    int value = 0;
    if (!(in >> value)) throw std::runtime_error("invalid version string");
    numbers.push_back(value);
  }
  return numbers;
}

// Unmaps on every path out of a display call.
struct Mapping {
  // mmap reports failure as MAP_FAILED, not null, so that value marks an empty mapping. Code that
  // unmaps early must set it back, or the destructor would unmap a second time.
  void* address = MAP_FAILED;
  size_t length = 0;
  ~Mapping() {
    if (address != MAP_FAILED) munmap(address, length);
  }
};

// Closes the descriptor a getBuffer reply brought (API 1.2) on every path.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    // Both -1 and 0 mean that there is nothing to close; getBuffer hands out 0 when the API brings
    // no descriptor.
    if (fd > 0) close(fd);
  }
};

}  // namespace

// Takes the message and clears the error, leaving the pointer null, so the same variable can be
// used for another call. With no error set the text is "unknown error".
std::string gerrorMessage(GError** error) {
  if (!error || !*error) return "unknown error";
  std::string text = (*error)->message ? (*error)->message : "";
  g_clear_error(error);
  return text;
}

// ---------------------------------------------------------------------------
// Construction, API version, swap file

OverlayManager2::OverlayManager2(const std::string& applicationDir,
                                 const std::string& firmwareVersion, const std::string& soc,
                                 int imageRotation)
    : applicationDir(applicationDir),
      imageRotation(imageRotation),
      clock([] { return static_cast<uint32_t>(std::time(nullptr)); }) {
  // The order stored by an earlier run serves until a stream list says otherwise. The directory
  // must end in a slash because the file name is simply appended.
  swapARGB = FileUtils::ReadFile(applicationDir + "localdata/swapARGB") == "1";
  apiVersion = getApiVersion(firmwareVersion, soc);
  Logger::Log("OverlayManager - API version: " + apiVersion, Logger::Debug);
}

OverlayManager2::Connections::~Connections() {
  // These are the extra references connect() took. The device number is borrowed from the manager
  // and is not closed here.
  if (factory) g_object_unref(factory);
  if (channel) g_object_unref(channel);
}

OverlayManager2::~OverlayManager2() {
  // The watch thread calls back into this object, so it has to end before any member it uses is
  // released.
  stopWatch();
  if (factoryProxy) g_object_unref(factoryProxy);
  if (commandChannel) g_object_unref(commandChannel);
  if (cameraDevice >= 0) close(cameraDevice);
}

std::string OverlayManager2::getApiVersion(const std::string& firmwareVersion,
                                           const std::string& soc) {
  try {
    std::vector<int> firmware = ParseVersion(firmwareVersion);
    std::vector<int> reference = ParseVersion(kReferenceFirmware);
    size_t count = std::min(firmware.size(), reference.size());
    // The parts are compared as numbers from the left, and the first difference decides: 10.12.0
    // gives "1.1", while 11.10.2 passes because 10 > 8. Missing parts are not compared, so plain
    // 11.8 counts as equal and passes too.
    for (size_t i = 0; i < count; ++i) {
      if (firmware[i] < reference[i]) return "1.1";
      if (firmware[i] > reference[i]) break;
    }
    // Firmware that is new enough still gets "1.1" on this chip. The search ignores case and
    // accepts the name anywhere in the text.
    if (StringUtils::ToLowerCopy(soc).find("artpec-6") == std::string::npos) return "1.2";
    return "1.1";
  } catch (const std::runtime_error& e) {
    LogError(std::string("OverlayManager - fetching API version: ") + e.what());
    // A version that cannot be read falls back to the older API, as old firmware does.
    return "1.1";
  }
}

// "/com/axis/Overlay2/Overlay/7" gives 7. This is the service's own number, used in the channel
// requests, and not the overlayId of the callers.
int OverlayManager2::parseOverlayNumber(const std::string& objectPath) {
  int number = 0;
  if (std::sscanf(objectPath.c_str(), "/com/axis/Overlay2/Overlay/%d", &number) != 1) {
    throw std::runtime_error("OverlayManager - failed to get overlay id");
  }
  return number;
}

int OverlayManager2::roundUp16(uint32_t size) {
  // 100 * 0.0625 is 6.25, which rounds up to 7 and gives 112; 112 itself stays 112, and 0 stays 0,
  // which display refuses. The factor is exactly 1/16, so the multiplication adds no error of its
  // own.
  return static_cast<int>(std::ceil(static_cast<float>(size) * 0.0625f)) * 16;
}

bool OverlayManager2::HasOverlay(int overlayId) {
  std::lock_guard<std::mutex> guard(stateLock);
  // Tells whether the table has an entry, which is not the same as being visible: an entry stays
  // after a failed removal, and exists before the first buffer is submitted.
  return overlays.count(overlayId) != 0;
}

// ---------------------------------------------------------------------------
// D-Bus

GDBusProxy* OverlayManager2::createFactoryProxy() {
  // The caller owns the returned proxy. Null means the failure has already been logged.
  GError* error = nullptr;
  GDBusProxy* proxy = g_dbus_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, kProxyFlags,
                                                    nullptr, kOverlayName, kOverlayPath,
                                                    kFactoryInterface, nullptr, &error);
  if (!proxy) {
    LogError("OverlayManager - failed to create com.axis.Overlay2.Factory proxy: " +
             gerrorMessage(&error));
  }
  return proxy;
}

namespace {

// Calls a method of com.axis.Graphics2.Overlay that answers "(h)" and returns
// the descriptor, -1 on failure (each failure logged by the caller's texts).
int CallForDescriptor(const char* method, const std::string& callFailed,
                      const std::string& noDescriptor, int timeoutMs) {
  GError* error = nullptr;
  GDBusProxy* proxy = g_dbus_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, kProxyFlags,
                                                    nullptr, kGraphicsName, kGraphicsPath,
                                                    kGraphicsInterface, nullptr, &error);
  if (!proxy) {
    LogError("OverlayManager - failed to create com.axis.Graphics2.Overlay proxy: " +
             gerrorMessage(&error));
    return -1;
  }
  // Descriptors travel beside the reply in this list; the reply itself carries an index into it.
  GUnixFDList* outList = nullptr;
  GVariant* result = g_dbus_proxy_call_with_unix_fd_list_sync(
      proxy, method, nullptr, G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &outList, nullptr, &error);
  g_object_unref(proxy);
  if (!result || error) {
    g_clear_error(&error);
    LogError(callFailed);
    if (result) g_variant_unref(result);
    if (outList) g_object_unref(outList);
    return -1;
  }
  int fd = -1;
  // The type is checked before unpacking, because g_variant_get demands a value that matches its
  // format string.
  if (g_variant_is_of_type(result, G_VARIANT_TYPE("(h)")) && outList) {
    gint32 index = -1;
    g_variant_get(result, "(h)", &index);
    fd = g_unix_fd_list_get(outList, index, nullptr);  // a duplicate we own
  }
  g_variant_unref(result);
  // Releasing the list closes its own descriptors, which is why a duplicate was taken above.
  if (outList) g_object_unref(outList);
  if (fd < 0) LogError(noDescriptor);
  return fd;
}

}  // namespace

// The device is used with API 1.1 alone, where display maps the pixel buffers out of it.
int OverlayManager2::openCameraDevice() {
  return CallForDescriptor("OpenCameraDevice", "OverlayManager - OpenCameraDevice failed",
                           "OverlayManager - OpenCameraDevice, get file descriptor failed",
                           static_cast<int>(commandTimeout.count()));
}

GSocket* OverlayManager2::getCommandChannel() {
  int fd = CallForDescriptor("GetCommandChannel", "OverlayManager - failed to get command channel",
                             "OverlayManager - incorrect file descriptor",
                             static_cast<int>(commandTimeout.count()));
  if (fd < 0) return nullptr;
  GError* error = nullptr;
  // On success the socket owns the descriptor and closes it with its last reference. On failure it
  // remains ours, hence the close in the error branch.
  GSocket* socket = g_socket_new_from_fd(fd, &error);
  if (!socket) {
    g_clear_error(&error);
    LogError("OverlayManager - failed to create socket");
    close(fd);
    return nullptr;
  }
  return socket;
}

std::string OverlayManager2::createOverlay(GDBusProxy* factory, int camera, int width, int height,
                                           unsigned zIndex) {
  char cameraText[16], sizeText[32], zText[16];
  // Cameras count from 0 here and from 1 in the service, so camera 0 is sent as "1".
  std::snprintf(cameraText, sizeof cameraText, "%u", static_cast<unsigned>(camera + 1));
  // The size is the padded one, for example "112x64" for a picture of 100 x 50.
  std::snprintf(sizeText, sizeof sizeText, "%ux%u", static_cast<unsigned>(width),
                static_cast<unsigned>(height));
  std::snprintf(zText, sizeof zText, "%u", zIndex);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&builder, "{ss}", "Camera", cameraText);
  g_variant_builder_add(&builder, "{ss}", "Size", sizeText);
  g_variant_builder_add(&builder, "{ss}", "ZIndex", zText);
  GError* error = nullptr;
  // The call consumes the floating argument tuple, and building the tuple ends the builder, so
  // neither needs to be released here.
  GVariant* result = g_dbus_proxy_call_sync(factory, "CreateOverlay",
                                            g_variant_new("(a{ss})", &builder), G_DBUS_CALL_FLAGS_NONE,
                                            static_cast<int>(commandTimeout.count()), nullptr, &error);
  if (!result || error) {
    if (result) g_variant_unref(result);
    throw std::runtime_error("OverlayManager - failed to create overlay: " + gerrorMessage(&error));
  }
  if (!g_variant_is_of_type(result, G_VARIANT_TYPE("(o)"))) {
    std::string type = g_variant_get_type_string(result);
    g_variant_unref(result);
    throw std::runtime_error("OverlayManager - failed to create overlay: unexpected reply " + type);
  }
  const char* path = nullptr;
  g_variant_get(result, "(&o)", &path);
  // The "&o" format lends a pointer into the reply, so the path must be copied before the reply is
  // released.
  std::string objectPath = path;
  g_variant_unref(result);
  return objectPath;
}

void OverlayManager2::removeOverlay(GDBusProxy* factory, const OverlayData& overlay) {
  GError* error = nullptr;
  GVariant* result = nullptr;
  // An "o" value must be a well-formed object path, so the text is checked first. Without a
  // factory or with a bad path no call is made, and the function throws with "unknown error".
  if (factory && g_variant_is_object_path(overlay.objectPath.c_str())) {
    result = g_dbus_proxy_call_sync(factory, "RemoveOverlay",
                                    g_variant_new("(o)", overlay.objectPath.c_str()),
                                    G_DBUS_CALL_FLAGS_NONE,
                                    static_cast<int>(removeTimeout.load().count()), nullptr, &error);
  }
  if (!result || error) {
    if (result) g_variant_unref(result);
    // gerrorMessage also clears the error, so nothing is left to free whether this returns or
    // throws.
    const std::string text = gerrorMessage(&error);
    // The service no longer has it: an earlier removal whose reply came too
    // late, or the service's own clean-up. Removed is what was asked for;
    // failing here would keep the entry and every later removal would fail
    // the same way.
    if (text.find(kNoSuchOverlay) != std::string::npos) {
      Logger::Log("OverlayManager - overlay already removed: " + overlay.objectPath, Logger::Debug);
      return;
    }
    throw std::runtime_error("OverlayManager - failed to remove overlay: " + text);
  }
  g_variant_unref(result);
}

// Fills the list from the service's managed objects. False means the list could not be fetched;
// true with an empty list means there was nothing suitable.
bool OverlayManager2::getStreams(std::vector<StreamInfo>& streams) {
  streams.clear();
  GError* error = nullptr;
  GDBusProxy* proxy = g_dbus_proxy_new_for_bus_sync(
      G_BUS_TYPE_SYSTEM, kProxyFlags, nullptr, kGraphicsName, kStreamsPath,
      "org.freedesktop.DBus.ObjectManager", nullptr, &error);
  if (!proxy) {
    LogError("OverlayManager - failed to create proxy: " + gerrorMessage(&error));
    return false;
  }
  GVariant* result = g_dbus_proxy_call_sync(proxy, "GetManagedObjects", nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            static_cast<int>(commandTimeout.count()), nullptr, &error);
  if (!result || error || !g_variant_is_of_type(result, G_VARIANT_TYPE("(a{oa{sa{sv}}})"))) {
    // A reply of the wrong type comes without a GError, so it gets a text of its own.
    std::string text = error || !result ? gerrorMessage(&error) : "unexpected reply type";
    LogError("OverlayManager - failed to get stream list: " + text);
    if (result) g_variant_unref(result);
    g_object_unref(proxy);
    return false;
  }
  GVariant* objects = g_variant_get_child_value(result, 0);
  GVariantIter objectIter;
  g_variant_iter_init(&objectIter, objects);
  const char* objectPath = nullptr;
  GVariant* interfaces = nullptr;
  // g_variant_iter_loop releases the previous child on each round and the last one at the end. A
  // break or return inside the loop would leave the current child to be released by hand.
  while (g_variant_iter_loop(&objectIter, "{&o@a{sa{sv}}}", &objectPath, &interfaces)) {
    GVariantIter interfaceIter;
    g_variant_iter_init(&interfaceIter, interfaces);
    const char* interfaceName = nullptr;
    GVariant* properties = nullptr;
    while (g_variant_iter_loop(&interfaceIter, "{&s@a{sv}}", &interfaceName, &properties)) {
      StreamInfo info;
      gint32 intValue = 0;
      gboolean boolValue = FALSE;
      const char* text = nullptr;
      // A property that is missing or of another type leaves the default in place, so incomplete
      // streams are still listed.
      if (g_variant_lookup(properties, "Stream", "i", &intValue)) info.id = intValue;
      if (g_variant_lookup(properties, "Type", "&s", &text)) info.type = text;
      if (g_variant_lookup(properties, "A6ARGBSwap", "b", &boolValue)) info.swap = boolValue;
      if (g_variant_lookup(properties, "Rotation", "i", &intValue)) info.rotation = intValue;
      char line[256];
      std::snprintf(line, sizeof line, ", A6ARGBSwap: %d, rotation: %d", info.swap ? 1 : 0,
                    info.rotation);
      Logger::Log("Camera stream - id: " + std::to_string(info.id) + ", type: " + info.type + line,
                  Logger::Debug);
      // Streams of this type are logged but kept out of the list.
      if (info.type != "ycbcr") streams.push_back(info);
    }
  }
  g_variant_unref(objects);
  g_variant_unref(result);
  g_object_unref(proxy);
  return true;
}

// Must run with stateLock held, as connect() does. Among h264 streams with the configured rotation
// the highest id wins: with ids 3 and 7, stream 7 decides the byte order. Without a match the
// current order stays and streamFound is not set, so the check is repeated later.
void OverlayManager2::applyStreams(const std::vector<StreamInfo>& streams) {
  int best = 0;
  bool chosenSwap = swapARGB.load();
  for (const auto& s : streams) {
    if (s.type == "h264" && s.id > best && s.rotation == imageRotation) {
      streamFound = true;
      best = s.id;
      chosenSwap = s.swap;
    }
  }
  // The file is written on a change alone, which avoids a write on every check.
  if (chosenSwap != swapARGB.load()) {
    swapARGB = chosenSwap;
    FileUtils::WriteFile(applicationDir + "localdata/swapARGB", chosenSwap ? "1" : "0", false);
  }
}

bool OverlayManager2::connect(Connections& out) {
  bool needFactory, needChannel, needDevice, checkDue;
  {
    std::lock_guard<std::mutex> guard(stateLock);
    needFactory = !factoryProxy;
    needChannel = !commandChannel;
    // With API 1.2 each buffer brings its own descriptor, so the device is not needed.
    needDevice = apiVersion == "1.1" && cameraDevice < 0;
    uint32_t now = clock();
    // Until a matching stream is found, checks are at least ten seconds apart: after one at 100, a
    // call at 109 skips it and one at 110 makes it. The running flag keeps a second thread from
    // listing at the same time.
    checkDue = !streamFound && !streamCheckRunning && now - lastStreamCheck > 9;
    if (checkDue) {
      // The time is stored before the check is made, so a failed check also waits for the next
      // interval.
      lastStreamCheck = now;
      streamCheckRunning = true;
    }
  }
  // Made without the lock; a call that made the same meanwhile wins, ours goes.
  GDBusProxy* factory = needFactory ? createFactoryProxy() : nullptr;
  GSocket* channel = needChannel ? getCommandChannel() : nullptr;
  int device = needDevice ? openCameraDevice() : -1;
  std::vector<StreamInfo> streams;
  bool listed = checkDue && getStreams(streams);
  // startWatch takes stateLock itself, so it has to be called before the guard below.
  if (factory || channel || device >= 0) startWatch();

  std::lock_guard<std::mutex> guard(stateLock);
  // The watch learns the first owner only when its thread gets to ask, which
  // on a busy host can be after that owner is gone: a restart would then look
  // like a first start and nothing would be shown again. The proxy knows whom
  // it was made for.
  if (factory && serviceOwner.empty()) {
    // The name comes back as a new string that has to be freed, or as null when nobody owns the
    // name.
    if (gchar* owner = g_dbus_proxy_get_name_owner(factory)) {
      serviceOwner = owner;
      g_free(owner);
    }
  }
  // Each new connection moves into its member if that is still empty. Clearing the local marks it
  // as taken, and whatever remains in the locals is released below.
  if (factory && !factoryProxy) factoryProxy = factory, factory = nullptr;
  if (channel && !commandChannel) commandChannel = channel, channel = nullptr;
  if (device >= 0 && cameraDevice < 0) cameraDevice = device, device = -1;
  if (factory) g_object_unref(factory);
  if (channel) g_object_unref(channel);
  if (device >= 0) close(device);
  if (checkDue) {
    // The flag is cleared even when the listing failed; otherwise no later call would check the
    // streams again.
    streamCheckRunning = false;
    if (listed) applyStreams(streams);
  }
  // Whatever was obtained stays in the members, so the next attempt makes just the missing
  // connections.
  if (!factoryProxy || !commandChannel || (apiVersion == "1.1" && cameraDevice < 0)) return false;
  // The caller gets references of its own, so dropChannel or recreateAll can release the members
  // while a display is still using these objects.
  out.factory = G_DBUS_PROXY(g_object_ref(factoryProxy));
  out.channel = G_SOCKET(g_object_ref(commandChannel));
  out.device = cameraDevice;
  return true;
}

// ---------------------------------------------------------------------------
// Command channel

std::string OverlayManager2::getBufferRequest(const std::string& apiVersion, int overlayNumber) {
  // For overlay 7 the text ends in "params":{"overlayId":7}}. The terminating NUL is added by
  // sendRequest.
  return R"({"apiVersion":")" + apiVersion +
         R"(","context":"Brindlecast","method":"getBuffer","params":{"overlayId":)" +
         std::to_string(overlayNumber) + "}}";
}

// The buffer is the number taken from the getBuffer reply, sent back unchanged so that the service
// knows which buffer was filled.
std::string OverlayManager2::submitBufferRequest(const std::string& apiVersion, int overlayNumber,
                                                 int buffer) {
  return R"({"apiVersion":")" + apiVersion +
         R"(","context":"Brindlecast","method":"submitBuffer","params":{"overlayId":)" +
         std::to_string(overlayNumber) + R"(,"buffer":)" + std::to_string(buffer) + "}}";
}

std::string OverlayManager2::setPropertyRequest(const std::string& apiVersion, int overlayNumber,
                                                const std::string& name, const std::string& value) {
  // Name and value are inserted without JSON escaping, so they must not contain quotes,
  // backslashes or control characters. Positions consist of digits, signs, dots and an x.
  return R"({"apiVersion":")" + apiVersion +
         R"(","context":"Brindlecast","method":"setProperty","params":{"overlayId":)" +
         std::to_string(overlayNumber) + R"(,"name":")" + name + R"(","value":")" + value + "\"}}";
}

std::string OverlayManager2::positionValue(double x, double y) {
  // Each coordinate is held within -1 to 1: 1.5 and -0.25 become "1.000000x-0.250000".
  auto clamp = [](double v) { return v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v); };
  char text[96];
  std::snprintf(text, sizeof text, "%fx%f", clamp(x), clamp(y));
  return text;
}

int OverlayManager2::parseGetBufferReply(const std::string& reply) {
  rapidjson::Document doc;
  doc.Parse(reply.c_str());
  // Each level is checked before it is indexed, because RapidJSON asserts on a missing member or a
  // wrong type.
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("data") || !doc["data"].IsObject() ||
      !doc["data"].HasMember("buffer") || !doc["data"]["buffer"].IsInt()) {
    // An error reply ends here too, since it has no data. The exception carries the whole reply,
    // in which display looks for the text about a missing overlay, and its plain type leaves the
    // channel in use.
    throw std::runtime_error("OverlayManager - invalid getBuffer response: " + reply);
  }
  return doc["data"]["buffer"].GetInt();
}

void OverlayManager2::checkReply(const std::string& reply, const std::string& method) {
  rapidjson::Document doc;
  doc.Parse(reply.c_str());
  if (doc.HasParseError() || !doc.IsObject()) {
    throw std::runtime_error("OverlayManager - invalid " + method + " response: " + reply);
  }
  // Any object without an "error" member counts as success. An error is reported as a plain
  // runtime_error because the exchange itself was complete and the channel can go on.
  if (doc.HasMember("error")) {
    throw std::runtime_error("OverlayManager - " + method + " response: " + reply);
  }
}

void OverlayManager2::waitFor(GSocket* socket, GIOCondition condition, const std::string& what,
                              std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  // The lower limit of 0 matters for a deadline already passed, since GLib reads -1 as waiting
  // without limit.
  gint64 timeoutUs = std::max<gint64>(0, std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  if (!g_socket_condition_timed_wait(socket, condition, timeoutUs, nullptr, &error)) {
    bool timedOut = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    std::string text = gerrorMessage(&error);
    if (timedOut) {
      // The text names the full command time-out, although the wait may have been for just the
      // rest of it.
      text = "no answer within " + std::to_string(commandTimeout.count()) + " ms";
    }
    // A reply that arrives late would be taken for the answer to the next request, so the socket
    // is shut down and ChannelError tells the caller to drop it.
    g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    throw ChannelError(what + text);
  }
}

void OverlayManager2::sendRequest(GSocket* socket, const std::string& request,
                                  const std::string& failure) {
  waitFor(socket, G_IO_OUT, failure);
  GError* error = nullptr;
  // The extra byte is the string's NUL, which marks the end of a message on this channel.
  gssize sent = g_socket_send(socket, request.c_str(), request.size() + 1, nullptr, &error);
  // A request sent in part leaves the other side waiting for its end, and whatever followed would
  // be read as its continuation. The channel cannot be used after that.
  if (sent < 0 || static_cast<size_t>(sent) < request.size() + 1) {
    std::string text = sent < 0 ? gerrorMessage(&error) : "short send";
    g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    throw ChannelError(failure + text);
  }
}

std::string OverlayManager2::receiveReply(GSocket* socket, const std::string& method,
                                          const std::string& failure, const std::string& early) {
  const std::string prefix = "OverlayManager - " + method + " response: ";
  const auto deadline = std::chrono::steady_clock::now() + commandTimeout;
  // The reply starts with the byte receiveDescriptor may already have read, so that the JSON is
  // complete.
  std::string reply = early;
  size_t end = std::string::npos;
  // A reply may come in pieces: read until its NUL, within one time-out.
  while (end == std::string::npos) {
    // The remaining time shrinks with each piece, so a peer that sends slowly cannot stretch the
    // wait. The steady clock is not affected by changes of the system time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    waitFor(socket, G_IO_IN, prefix, left);
    char buffer[4096];
    GError* error = nullptr;
    gssize received = g_socket_receive(socket, buffer, sizeof buffer, nullptr, &error);
    if (received <= 0) {
      g_clear_error(&error);
      g_socket_shutdown(socket, TRUE, TRUE, nullptr);
      throw ChannelError(failure);
    }
    size_t before = reply.size();
    reply.append(buffer, static_cast<size_t>(received));
    // Earlier pieces held no NUL, so the search starts at the newly added bytes.
    size_t nul = reply.find('\0', before);
    if (nul != std::string::npos) {
      end = nul;
    } else if (reply.size() > kMaxReply) {
      g_socket_shutdown(socket, TRUE, TRUE, nullptr);
      throw ChannelError(prefix + "longer than " + std::to_string(kMaxReply) + " bytes");
    }
  }
  // One request has one reply: anything after it belongs to no request.
  if (end + 1 != reply.size()) {
    g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    throw ChannelError(prefix + "more bytes after the reply");
  }
  reply.resize(end);
  rapidjson::Document doc;
  doc.Parse(reply.c_str());
  // Text that is not JSON means the position in the stream is unknown, so this costs the channel.
  // Valid JSON that reports an error is left to parseGetBufferReply or checkReply.
  if (doc.HasParseError()) {
    g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    throw ChannelError("OverlayManager - invalid " + method + " response: " + reply.substr(0, 512));
  }
  return reply;
}

int OverlayManager2::receiveDescriptor(GSocket* socket, std::string& early) {
  const std::string failure = "OverlayManager - failed to receive file descriptor: ";
  // Descriptors can be passed over Unix-domain sockets alone.
  if (g_socket_get_family(socket) != G_SOCKET_FAMILY_UNIX) {
    g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    throw ChannelError(failure + "the command channel is not a Unix-domain connection");
  }
  waitFor(socket, G_IO_IN, failure);
  // Just one byte is read along with the descriptor, so the JSON reply that follows stays in the
  // socket for receiveReply.
  char byte = 0;
  GInputVector vector{&byte, 1};
  GSocketControlMessage** messages = nullptr;
  gint messageCount = 0;
  gint flags = 0;
  GError* error = nullptr;
  gssize received = g_socket_receive_message(socket, nullptr, &vector, 1, &messages, &messageCount,
                                             &flags, nullptr, &error);
  int fd = -1;
  for (gint i = 0; i < messageCount; ++i) {
    if (G_IS_UNIX_FD_MESSAGE(messages[i])) {
      gint count = 0;
      // Stealing makes the descriptors ours: the first valid one is kept and the others are
      // closed, or they would leak. The array itself is freed separately.
      gint* fds = g_unix_fd_message_steal_fds(G_UNIX_FD_MESSAGE(messages[i]), &count);
      for (gint k = 0; k < count; ++k) {
        if (fd < 0 && fds[k] >= 0) {
          fd = fds[k];
        } else if (fds[k] >= 0) {
          close(fds[k]);
        }
      }
      g_free(fds);
    }
    g_object_unref(messages[i]);
  }
  g_free(messages);
  if (received == 1 && fd < 0 && byte == '{') {
    // The service answered without a descriptor (an error reply, say): this
    // byte opens the reply, which the caller reads and judges; the channel
    // stays in step.
    early = "{";
    return -1;
  }
  if (received <= 0 || fd < 0) {
    std::string text = received < 0 ? gerrorMessage(&error)
                                     : (received == 0 ? "channel closed" : "no descriptor");
    g_clear_error(&error);
    // A descriptor that came with a failed read is closed here, because the caller gets an
    // exception instead of it.
    if (fd >= 0) close(fd);
    // Whatever came instead of the descriptor leaves the channel out of step.
    g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    throw ChannelError(failure + text);
  }
  return fd;
}

std::pair<int, int> OverlayManager2::getBuffer(GSocket* socket, std::mutex& lock, int overlayNumber) {
  // The lock covers the request, the descriptor and the reply. The channel is shared between
  // overlays and replies are matched by their order alone.
  std::lock_guard<std::mutex> guard(lock);
  sendRequest(socket, getBufferRequest(apiVersion, overlayNumber),
              "OverlayManager - failed to send getBuffer request: ");
  Descriptor descriptor;
  std::string early;
  // With API 1.2 the descriptor comes ahead of the JSON reply and must be read first. The holder
  // closes it if anything below throws.
  if (apiVersion == "1.2") descriptor.fd = receiveDescriptor(socket, early);
  std::string reply =
      receiveReply(socket, "getBuffer", "OverlayManager - failed to read getBuffer response", early);
  int buffer = parseGetBufferReply(reply);
  // Checked after the reply has been parsed, so that an error sent in place of a descriptor is
  // reported with its own text.
  if (apiVersion == "1.2" && descriptor.fd < 0) {
    throw std::runtime_error("OverlayManager - failed to receive file descriptor: no descriptor");
  }
  // With API 1.1 the descriptor is a placeholder 0, and the buffer number serves display as an
  // offset into the camera device.
  int fd = apiVersion == "1.2" ? descriptor.fd : 0;
  // Ownership passes to the caller, so the holder must not close the descriptor when it goes out
  // of scope.
  descriptor.fd = -1;
  return {fd, buffer};
}

void OverlayManager2::submitBuffer(GSocket* socket, std::mutex& lock, int overlayNumber, int buffer) {
  // The lock is taken for this exchange alone. Requests for other overlays may come between a
  // getBuffer and its submitBuffer, as each request names its overlay.
  std::lock_guard<std::mutex> guard(lock);
  sendRequest(socket, submitBufferRequest(apiVersion, overlayNumber, buffer),
              "OverlayManager - failed to send submitBuffer: ");
  checkReply(receiveReply(socket, "submitBuffer",
                          "OverlayManager - failed to read submitBuffer response"),
             "submitBuffer");
}

void OverlayManager2::setProperty(GSocket* socket, std::mutex& lock, int overlayNumber,
                                  const std::string& name, const std::string& value) {
  // Held until the reply is read, so that another thread's request cannot pick up this answer.
  std::lock_guard<std::mutex> guard(lock);
  sendRequest(socket, setPropertyRequest(apiVersion, overlayNumber, name, value),
              "OverlayManager - failed to send setProperty: ");
  checkReply(receiveReply(socket, "setProperty",
                          "OverlayManager - failed to read setProperty response"),
             "setProperty");
}

void OverlayManager2::setPosition(GSocket* socket, std::mutex& lock, int overlayNumber, double x,
                                  double y) {
  setProperty(socket, lock, overlayNumber, "Position", positionValue(x, y));
}

void OverlayManager2::dropChannel(GSocket* socket) {
  std::lock_guard<std::mutex> guard(stateLock);
  // The caller must still hold a reference to the socket. That keeps its address from being
  // reused, so an equal pointer really means the same channel, and a newer one is left alone.
  if (commandChannel != socket) return;  // another call dropped it already
  // Shut down, not closed: other calls may still hold the socket; the
  // descriptor is closed with the last reference.
  g_socket_shutdown(socket, TRUE, TRUE, nullptr);
  g_object_unref(commandChannel);
  commandChannel = nullptr;
  Logger::Log("OverlayManager - command channel dropped; a new one is made on the next display",
              Logger::Warning);
}

// ---------------------------------------------------------------------------
// Pixels

void OverlayManager2::copyPadded(uint8_t* buffer, int w16, int h16, const uint8_t* pixels,
                                 int width, int height, size_t stride) {
  // A picture 100 pixels wide in an overlay of 112 has rows of 448 bytes: 400 are copied and 48
  // are cleared. The picture must not be larger than the padded size, or the subtraction below
  // would wrap. Clearing matters because the mapped buffer may hold older pixels.
  const size_t rowBytes = static_cast<size_t>(w16) * 4;
  const size_t imageBytes = static_cast<size_t>(width) * 4;
  for (int row = 0; row < h16; ++row) {
    uint8_t* out = buffer + row * rowBytes;
    if (row < height) {
      std::memcpy(out, pixels + row * stride, imageBytes);
      std::memset(out + imageBytes, 0, rowBytes - imageBytes);
    } else {
      std::memset(out, 0, rowBytes);
    }
  }
}

// Writes one frame into the mapped buffer according to the picture's type. Faults are thrown,
// which makes display leave before it submits the buffer. The size record decides how much of a
// frame is shown.
void OverlayManager2::fillBuffer(Image& image, unsigned frameIndex, uint8_t* buffer, int w16,
                                 int h16, bool convert) {
  const int width = static_cast<int>(image.GetWidth());
  const int height = static_cast<int>(image.GetHeight());
  const bool swap = swapARGB.load();
  switch (image.GetType()) {
    case Image::TypeCache: {
      // The .ovl rows are already padded and in the camera's order. Any fault
      // in the file ends the call before the buffer is submitted, so the
      // camera keeps its last good picture instead of stale bytes.
      std::string path = image.GetPath();
      FILE* file = std::fopen(path.c_str(), "rb");
      if (!file) throw std::runtime_error("OverlayManager - failed to open overlay file: " + path);
      unsigned char header[CairoUtils::kOvlHeaderSize];
      size_t got = std::fread(header, 1, sizeof header, file);
      if (got < sizeof header) {
        std::fclose(file);
        throw std::runtime_error("OverlayManager - failed to read .ovl header");
      }
      // The sizes are 16-bit with the low byte first: bytes 112 and 1 give 112 + 256 = 368.
      int fileWidth = header[6] | (header[7] << 8);
      int fileHeight = header[8] | (header[9] << 8);
      if (fileWidth != w16 || fileHeight != h16) {
        std::fclose(file);
        // Without its .ovl the pair is refused by ReadCache, so the next load through the cache
        // decodes the source again and writes a new pair.
        image.RemoveCacheFile();
        throw std::runtime_error("OverlayManager - invalid dimensions of cached file");
      }
      size_t want = static_cast<size_t>(w16) * h16 * 4;
      got = std::fread(buffer, 1, want, file);
      std::fclose(file);
      // The buffer may be partly overwritten by now, but it has not been submitted.
      if (got < want) {
        image.RemoveCacheFile();
        throw std::runtime_error("OverlayManager - failed to read .ovl cache data");
      }
      return;
    }
    case Image::TypeCairo: {
      cairo_surface_t* surface = image.GetCairoFrame(frameIndex);
      // The copy below takes four bytes per pixel straight from memory, so a surface in error, of
      // another kind or in another format cannot be used.
      if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
          cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
          cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) {
        throw std::runtime_error("OverlayManager - no frame " + std::to_string(frameIndex) +
                                 " to display");
      }
      int surfaceWidth = cairo_image_surface_get_width(surface);
      int surfaceHeight = cairo_image_surface_get_height(surface);
      // Copying from a smaller surface would read past its pixels. A larger one is fine, as
      // ApplyScale can leave a frame slightly bigger than the record.
      if (surfaceWidth < width || surfaceHeight < height) {
        throw std::runtime_error("OverlayManager - frame size " + std::to_string(surfaceWidth) + "x" +
                                 std::to_string(surfaceHeight) + " does not match image size " +
                                 std::to_string(width) + "x" + std::to_string(height));
      }
      // The conversion changes the frame in place, so a second pass would alter the colours again.
      // The flag lets an animation show the same frame many times with one conversion.
      if (convert && !image.IsFrameConverted(frameIndex)) {
        // Cairo needs a flush before its pixels are accessed directly.
        cairo_surface_flush(surface);
        CairoUtils::UnpremultiplySurface(surface, swap, image.GetPremultiplied());
        image.SetFrameConverted(true, frameIndex);
      }
      copyPadded(buffer, w16, h16, cairo_image_surface_get_data(surface), width, height,
                 static_cast<size_t>(cairo_image_surface_get_stride(surface)));
      return;
    }
    case Image::TypeSkia: {
      // A Skia image holds one frame, whatever the index.
      auto [skImage, context] = image.GetSkiaFrame(0);
      if (!skImage) throw std::runtime_error("OverlayManager - no frame 0 to display");
      if (skImage->width() < width || skImage->height() < height) {
        throw std::runtime_error("OverlayManager - frame size " + std::to_string(skImage->width()) +
                                 "x" + std::to_string(skImage->height()) +
                                 " does not match image size " + std::to_string(width) + "x" +
                                 std::to_string(height));
      }
      if (convert && !image.IsFrameConverted(0)) {
        SkPixmap pixmap;
        // The in-place conversion needs pixels in main memory in BGRA order; peekPixels fails for
        // an image that has none there.
        if (!skImage->peekPixels(&pixmap) || pixmap.colorType() != kBGRA_8888_SkColorType) {
          throw std::runtime_error("OverlayManager - Skia frame has no BGRA pixels");
        }
        SkiaUtils::Unpremultiply(skImage, swap, image.GetPremultiplied());
        image.SetFrameConverted(true, 0);
      }
      const size_t rowBytes = static_cast<size_t>(w16) * 4;
      skImage->readPixels(context.get(),
                          SkImageInfo::Make(w16, h16, kBGRA_8888_SkColorType, kPremul_SkAlphaType),
                          buffer, rowBytes, 0, 0, SkImage::kDisallow_CachingHint);
      // The read does not write outside the image, so the padding is cleared afterwards. This also
      // wipes columns and rows of a frame that is larger than the size record.
      const size_t imageBytes = static_cast<size_t>(width) * 4;
      for (int row = 0; row < h16; ++row) {
        uint8_t* out = buffer + row * rowBytes;
        if (row < height) {
          std::memset(out + imageBytes, 0, rowBytes - imageBytes);
        } else {
          std::memset(out, 0, rowBytes);
        }
      }
      return;
    }
    // Leaves the buffer untouched; display turns away a picture without a type before it gets this
    // far.
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Display, move, remove

std::shared_ptr<OverlayManager2::OverlayData> OverlayManager2::overlayFor(const Connections& connections,
                                                                         int overlayId, int camera, int w16,
                                                                         int h16, unsigned zIndex) {
  std::shared_ptr<OverlayData> stale;
  {
    std::lock_guard<std::mutex> guard(stateLock);
    auto found = overlays.find(overlayId);
    if (found != overlays.end()) {
      // The padded size is what counts: 100 x 50 and 110 x 60 both need 112 x 64 and share an
      // overlay. A new camera or zIndex alone does not lead to a new overlay.
      if (found->second->width == w16 && found->second->height == h16) return found->second;
      stale = found->second;
    }
  }
  if (stale) {
    // Kept in the table when the removal fails, as a removal from outside.
    removeOverlay(connections.factory, *stale);
    std::lock_guard<std::mutex> guard(stateLock);
    auto found = overlays.find(overlayId);
    // The lock was free during the removal, so the entry is erased just if it is still the same
    // one; another call may have replaced it.
    if (found != overlays.end() && found->second == stale) overlays.erase(found);
  }
  auto data = std::make_shared<OverlayData>();
  data->objectPath = createOverlay(connections.factory, camera, w16, h16, zIndex);
  try {
    data->overlayNumber = parseOverlayNumber(data->objectPath);
  } catch (const std::exception&) {
    // Without a number the new overlay cannot be addressed on the channel, so it is removed again.
    // A failure of that removal is swallowed so that the rethrow reports the original parse error.
    try {
      removeOverlay(connections.factory, *data);
    } catch (const std::exception&) {
    }
    throw;
  }
  data->width = w16;
  data->height = h16;
  std::shared_ptr<OverlayData> displaced;
  {
    std::lock_guard<std::mutex> guard(stateLock);
    // A missing id gets a null slot here, which leaves nothing displaced.
    auto& slot = overlays[overlayId];
    displaced = slot;  // made meanwhile by another call for the same id
    slot = data;
  }
  if (displaced) {
    try {
      removeOverlay(connections.factory, *displaced);
    } catch (const std::exception& e) {
      // The new overlay is already in place, so a failed removal of the displaced one is logged
      // and does not stop the display.
      LogError(e.what());
    }
  }
  return data;
}

bool OverlayManager2::DisplayOverlayImg(const std::shared_ptr<Image>& image, unsigned frameIndex,
                                        int camera, double x, double y, int /*frameWidth*/,
                                        int /*frameHeight*/, int overlayId, unsigned zIndex) {
  // Pictures from callers are converted to the camera's pixel format on first display; recreateAll
  // passes false instead.
  return display(image, frameIndex, camera, x, y, overlayId, zIndex, true);
}

bool OverlayManager2::display(const std::shared_ptr<Image>& image, unsigned frameIndex, int camera, double x,
                              double y, int overlayId, unsigned zIndex, bool convert) {
  if (!image) {
    LogError("OverlayManager - no image to display");
    return false;
  }
  const uint32_t width = image->GetWidth();
  const uint32_t height = image->GetHeight();
  Logger::Log("OverlayManager - display image size: " + std::to_string(static_cast<int>(width)) +
                  "x" + std::to_string(static_cast<int>(height)) +
                  ", camera: " + std::to_string(camera),
              Logger::Debug);
  if (camera < 0) {
    Logger::Log("OverlayManager - video channel is not assigned", Logger::Warning);
    return false;
  }
  // A picture whose (re)load failed keeps its old size record but has no
  // pixels: showing it would submit whatever the buffer held before.
  if (image->GetType() == Image::TypeNone) {
    LogError("OverlayManager - image has no pixels to display");
    return false;
  }

  // Declared outside the try block so that the handlers can still use the entry, and so that the
  // channel reference lives until dropChannel has compared it.
  Connections connections;
  std::shared_ptr<OverlayData> entry;
  try {
    const int w16 = roundUp16(width);
    const int h16 = roundUp16(height);
    // A side of 0 stays 0 after rounding and is refused here, before any connection is made.
    if (w16 <= 0 || h16 <= 0 || w16 > kMaxOverlaySide || h16 > kMaxOverlaySide) {
      throw std::runtime_error("OverlayManager - invalid image size: " + std::to_string(width) + "x" +
                               std::to_string(height));
    }
    if (!connect(connections)) return false;
    entry = overlayFor(connections, overlayId, camera, w16, h16, zIndex);
    GSocket* channel = connections.channel;
    const int device = connections.device;

    auto [fd, bufferNumber] = getBuffer(channel, commandLock, entry->overlayNumber);
    Descriptor descriptor;
    // From here the descriptor is closed on every way out of the block. With API 1.1 the device
    // belongs to the manager and stays open.
    if (apiVersion == "1.2") descriptor.fd = fd;

    Mapping mapping;
    mapping.length = static_cast<size_t>(w16) * h16 * 4;
    // With API 1.2 the buffer has its own descriptor and starts at 0. With API 1.1 all buffers lie
    // in the camera device, and the buffer number is the offset of this one.
    int mapFd = apiVersion == "1.2" ? fd : device;
    off_t offset = apiVersion == "1.2" ? 0 : static_cast<off_t>(bufferNumber);
    // A shared-memory buffer shorter than the overlay would fault on the copy.
    struct stat info {};
    // The length is checked for regular files alone, since st_size says nothing useful about a
    // device. An overlay of 112 x 64 needs 28672 bytes after the offset.
    if (offset < 0 || (fstat(mapFd, &info) == 0 && S_ISREG(info.st_mode) &&
                       info.st_size < offset + static_cast<off_t>(mapping.length))) {
      throw std::runtime_error("OverlayManager - failed to map buffer handle: buffer " +
                               std::to_string(bufferNumber) + " smaller than the overlay");
    }
    mapping.address =
        mmap(nullptr, mapping.length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, mapFd, offset);
    if (mapping.address == MAP_FAILED) {
      throw std::runtime_error(std::string("OverlayManager - failed to map buffer handle: ") +
                               std::strerror(errno));
    }
    fillBuffer(*image, frameIndex, static_cast<uint8_t*>(mapping.address), w16, h16, convert);
    // The mapping is given up before the buffer is handed back for display. Resetting the address
    // keeps the destructor from unmapping it again.
    munmap(mapping.address, mapping.length);
    mapping.address = MAP_FAILED;

    bool moved = false;
    {
      std::lock_guard<std::mutex> guard(stateLock);
      // The position request is sent just when the coordinates differ from the last ones, which
      // spares a round trip per frame of an animation.
      if (x != entry->lastX || y != entry->lastY) {
        entry->lastX = x;
        entry->lastY = y;
        moved = true;
      }
    }
    // The move goes out before the buffer, so the new picture does not first appear at the old
    // place.
    if (moved) setPosition(channel, commandLock, entry->overlayNumber, x, y);
    submitBuffer(channel, commandLock, entry->overlayNumber, bufferNumber);
    std::lock_guard<std::mutex> guard(stateLock);
    // These values are what recreateAll needs to show the picture again. They are stored after a
    // successful submit, so a failed display does not replace the last good state.
    entry->image = image;
    entry->frameIndex = frameIndex;
    entry->camera = camera;
    entry->zIndex = zIndex;
    return true;
  } catch (const ChannelError& e) {
    LogError(e.what());
    // After a channel error the stream may be out of step, so the channel is given up. The other
    // errors below leave it in use.
    if (connections.channel) dropChannel(connections.channel);
  } catch (const std::exception& e) {
    LogError(e.what());
    // The service no longer has the overlay (it went after a removal of ours
    // had timed out): the entry goes, so the next display makes it anew
    // instead of failing on it for good.
    if (entry && std::string(e.what()).find(kNoSuchOverlay) != std::string::npos) {
      std::lock_guard<std::mutex> guard(stateLock);
      auto found = overlays.find(overlayId);
      if (found != overlays.end() && found->second == entry) overlays.erase(found);
    }
  }
  return false;
}

void OverlayManager2::SetOverlayImgPosition(int overlayId, double x, double y) {
  GSocket* channel = nullptr;
  int number = -1;
  {
    std::lock_guard<std::mutex> guard(stateLock);
    // Moving does not open connections: without a channel or an entry there is nothing on screen
    // to move, and the call returns quietly.
    if (!factoryProxy || !commandChannel) return;
    auto found = overlays.find(overlayId);
    if (found == overlays.end()) return;
    number = found->second->overlayNumber;
    // The reference keeps the socket alive while the request runs without stateLock, even if
    // another thread drops the channel.
    channel = G_SOCKET(g_object_ref(commandChannel));
  }
  try {
    setPosition(channel, commandLock, number, x, y);
  } catch (const ChannelError& e) {
    LogError(e.what());
    dropChannel(channel);
  } catch (const std::exception& e) {
    LogError(e.what());
  }
  g_object_unref(channel);
}

void OverlayManager2::RemoveOverlayImg(int overlayId) {
  std::shared_ptr<OverlayData> entry;
  GDBusProxy* factory = nullptr;
  {
    std::lock_guard<std::mutex> guard(stateLock);
    auto found = overlays.find(overlayId);
    if (found == overlays.end()) return;
    entry = found->second;
    // As with the channel, a reference of our own outlasts a restart that releases the member
    // during the call.
    if (factoryProxy) factory = G_DBUS_PROXY(g_object_ref(factoryProxy));
  }
  // The call is made without the lock (a hung service must not stall the
  // display threads), bounded to a second (the main loop makes it).
  if (!factory) factory = createFactoryProxy();
  try {
    removeOverlay(factory, *entry);
    std::lock_guard<std::mutex> guard(stateLock);
    auto found = overlays.find(overlayId);
    // A display may have put a new overlay under the same id during the call, and that one must
    // stay in the table.
    if (found != overlays.end() && found->second == entry) overlays.erase(found);
  } catch (const std::exception& e) {
    LogError(e.what());
    // Still in the table for a later removal or display to reach, but no
    // longer shown as far as the caller knows: a restart must not bring it back.
    std::lock_guard<std::mutex> guard(stateLock);
    entry->image.reset();
  }
  if (factory) g_object_unref(factory);
}

// ---------------------------------------------------------------------------
// The service's restarts

void OverlayManager2::startWatch() {
  // Started once, from the first connect() that obtains something. The flag is set after the bus
  // has been reached, so an earlier failure can be retried.
  std::lock_guard<std::mutex> guard(stateLock);
  if (watchStarted) return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!bus) return;  // tried again with the next connection made
  watchStarted = true;
  // A context of its own lets the callbacks run on the watch thread, whether or not the
  // application runs a GLib main loop.
  watchContext = g_main_context_new();
  watchLoop = g_main_loop_new(watchContext, FALSE);
  watchThread = std::thread([this, bus] {
    // GDBus delivers the name callbacks to the context that is the thread's default when the watch
    // is made, so this has to come first.
    g_main_context_push_thread_default(watchContext);
    struct Callbacks {
      static void appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
        static_cast<OverlayManager2*>(self)->onOwner(owner ? owner : "");
      }
      static void vanished(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<OverlayManager2*>(self)->onOwner("");
      }
    };
    guint watch = g_bus_watch_name_on_connection(bus, kOverlayName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 &Callbacks::appeared, &Callbacks::vanished, this, nullptr);
    g_main_loop_run(watchLoop);
    g_bus_unwatch_name(watch);
    // Let the unwatch's pending work run before the context goes.
    while (g_main_context_iteration(watchContext, FALSE)) {
    }
    g_main_context_pop_thread_default(watchContext);
    // The reference from g_bus_get_sync was passed to this thread, which releases it as its last
    // step.
    g_object_unref(bus);
  });
}

void OverlayManager2::stopWatch() {
  if (!watchThread.joinable()) return;
  // The quit is queued on the loop's own context instead of being called directly. A direct quit
  // before the thread reaches g_main_loop_run would be lost, and the join below would wait for
  // good.
  g_main_context_invoke(
      watchContext,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      watchLoop);
  watchThread.join();
  // The loop and context are released after the join, because the thread uses both until it ends.
  // This must not be called from the watch thread, which cannot join itself.
  g_main_loop_unref(watchLoop);
  g_main_context_unref(watchContext);
}

void OverlayManager2::onOwner(const std::string& owner) {
  bool restarted = false;
  {
    std::lock_guard<std::mutex> guard(stateLock);
    // The old owner is kept while the name is free, and that is how a restart is recognised:
    // ":1.5", then nothing, then ":1.9" differs from the stored ":1.5". The first owner seen is
    // merely stored.
    if (owner.empty()) return;  // gone: nothing to show on until it is back
    restarted = !serviceOwner.empty() && owner != serviceOwner;
    serviceOwner = owner;
  }
  // Called after the guard has gone out of scope, because recreateAll takes stateLock itself.
  if (restarted) recreateAll();
}

void OverlayManager2::recreateAll() {
  struct Shown {
    int overlayId;
    std::shared_ptr<OverlayData> data;
  };
  // The entries are copied out first, as display takes stateLock and adds new entries to the
  // table. The shared pointers keep the pictures alive after the table is cleared.
  std::vector<Shown> shown;
  {
    std::lock_guard<std::mutex> guard(stateLock);
    // Everything made under the old owner went with it: the overlays, the
    // command channel and the camera device.
    for (auto& [id, data] : overlays)
      if (data->image) shown.push_back({id, data});
    // Old entries carry numbers of the former service, so they are dropped without a removal call;
    // overlayFor then creates new overlays for the same ids.
    overlays.clear();
    if (commandChannel) {
      // The shutdown ends calls still waiting on the old socket, which hold references of their
      // own.
      g_socket_shutdown(commandChannel, TRUE, TRUE, nullptr);
      g_object_unref(commandChannel);
      commandChannel = nullptr;
    }
    if (cameraDevice >= 0) close(cameraDevice), cameraDevice = -1;
    // The proxy follows the name's owner only where the default main context
    // runs; a new one asks the bus afresh.
    if (factoryProxy) g_object_unref(factoryProxy), factoryProxy = nullptr;
  }
  Logger::Log("OverlayManager - overlay service restarted; showing " + std::to_string(shown.size()) +
                  " overlays again",
              Logger::Warning);
  for (const auto& s : shown) {
    // The first of these calls makes the connections again through connect(). Conversion is off
    // because these frames were prepared when they were first shown.
    display(s.data->image, s.data->frameIndex, s.data->camera, s.data->lastX, s.data->lastY, s.overlayId,
            s.data->zIndex, false);
    // Counts attempts: a display that fails is included, and the loop goes on with the next
    // overlay.
    recreations++;
  }
}
