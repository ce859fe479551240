// overlay_service_standin: the camera's overlay service on a development host.
//
//   overlay_service_standin [--cameras N] [--size WxH] [--out DIR] [--log FILE]
//       [--streams LIST] [--api any|1.1|1.2] [--render-interval MS]
//       [--ready-file PATH] [--set NAME=VALUE]...
//
// Switches (also settable at run time through org.quillvista.OverlayStandIn.SetOption
// on /org/quillvista/OverlayStandIn, reached through the com.axis.Graphics2 name):
//   delay.<method>=MS     reply late (D-Bus methods and getBuffer/submitBuffer/setProperty);
//                         a D-Bus method logs "delaying <method>" when it arrives
//   error.<method>=1      reply with an error
//   malformed.<method>=T  reply with the text T (command-channel methods)
//   silent.<method>=1     never reply (command-channel methods)
//   close.<method>=1      close the command channel when the request arrives
//   nofd.getBuffer=1      API 1.2: leave out the descriptor message
//   badpath.CreateOverlay=1  return an object path without an overlay number
//   dump=DIR              write each submitted buffer as DIR/overlay<N>.raw
//   streams, api, cameras, size, out, renderInterval: as the options above.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>

#include "standIn.h"

namespace {

using namespace standin;

// GLib routes only the methods named in these descriptions. Each one holds a single interface,
// because Register takes interfaces[0]; type h is an index into the descriptors sent along, not a
// descriptor number.
const char* kGraphicsXml =
    "<node>"
    " <interface name='com.axis.Graphics2.Overlay'>"
    "  <method name='OpenCameraDevice'><arg type='h' name='device' direction='out'/></method>"
    "  <method name='GetCommandChannel'><arg type='h' name='channel' direction='out'/></method>"
    " </interface>"
    "</node>";
const char* kStreamsXml =
    "<node>"
    " <interface name='org.freedesktop.DBus.ObjectManager'>"
    "  <method name='GetManagedObjects'>"
    "   <arg type='a{oa{sa{sv}}}' name='objects' direction='out'/>"
    "  </method>"
    " </interface>"
    "</node>";
const char* kFactoryXml =
    "<node>"
    " <interface name='com.axis.Overlay2.Factory'>"
    "  <method name='CreateOverlay'>"
    "   <arg type='a{ss}' name='properties' direction='in'/>"
    "   <arg type='o' name='overlay' direction='out'/>"
    "  </method>"
    "  <method name='RemoveOverlay'><arg type='o' name='overlay' direction='in'/></method>"
    " </interface>"
    "</node>";
const char* kControlXml =
    "<node>"
    " <interface name='org.quillvista.OverlayStandIn'>"
    "  <method name='Render'><arg type='as' name='files' direction='out'/></method>"
    "  <method name='SetOption'>"
    "   <arg type='s' name='name' direction='in'/><arg type='s' name='value' direction='in'/>"
    "  </method>"
    " </interface>"
    "</node>";

// CreateOverlay appends the overlay number to this and RemoveOverlay reads it back, so the path of
// overlay 3 ends in /3.
constexpr const char* kOverlayPrefix = "/com/axis/Overlay2/Overlay/";

// State of the main-loop callbacks. The channel threads also hold references to settings, log and
// store, so the channels have to be destroyed before these.
struct App {
  Settings settings;
  CallLog log;
  std::unique_ptr<Store> store;
  std::list<std::unique_ptr<Channel>> channels;
  GMainLoop* loop = nullptr;
  int namesOwned = 0;
  std::string readyFile;
  // Start of the current render interval, set by the Render method and by a tick whose render
  // returned something.
  std::chrono::steady_clock::time_point lastRender{};
};

App app;

// Answers the call and thereby uses up inv, so callers must not touch it afterwards.
void ReturnError(GDBusMethodInvocation* inv, const std::string& method, const std::string& text) {
  app.log.Line("error " + method + ": " + text);
  g_dbus_method_invocation_return_dbus_error(inv, "com.axis.Overlay2.Error.Failed", text.c_str());
}

// The caller still owns fd afterwards, as the list holds a duplicate; GetCommandChannel therefore
// closes its end itself.
void ReturnFd(GDBusMethodInvocation* inv, int fd) {
  GUnixFDList* list = g_unix_fd_list_new();
  GError* error = nullptr;
  int index = g_unix_fd_list_append(list, fd, &error);  // duplicates fd
  if (index < 0) {
    ReturnError(inv, g_dbus_method_invocation_get_method_name(inv), error->message);
    g_error_free(error);
  } else {
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", index), list);
  }
  g_object_unref(list);
}

void GetManagedObjects(GDBusMethodInvocation* inv) {
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
  // Parsed on each call, so a streams value set through SetOption shows in the next answer.
  for (const auto& s : ParseStreams(app.settings.Get("streams"))) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // A member without its has flag is left out of the reply rather than sent with a default.
    if (s.hasId) g_variant_builder_add(&props, "{sv}", "Stream", g_variant_new_int32(s.id));
    if (s.hasType) g_variant_builder_add(&props, "{sv}", "Type", g_variant_new_string(s.type.c_str()));
    if (s.hasSwap) g_variant_builder_add(&props, "{sv}", "A6ARGBSwap", g_variant_new_boolean(s.swap));
    if (s.hasRotation) g_variant_builder_add(&props, "{sv}", "Rotation", g_variant_new_int32(s.rotation));
    GVariantBuilder ifaces;
    g_variant_builder_init(&ifaces, G_VARIANT_TYPE("a{sa{sv}}"));
    // Adding a builder to another ends and clears it, so props and ifaces are set up afresh for
    // each stream.
    g_variant_builder_add(&ifaces, "{sa{sv}}", "com.axis.Graphics2.Stream", &props);
    std::string path = "/com/axis/Graphics2/Stream/" + s.objectName;
    g_variant_builder_add(&objects, "{oa{sa{sv}}}", path.c_str(), &ifaces);
  }
  app.log.Line("GetManagedObjects");
  g_dbus_method_invocation_return_value(inv, g_variant_new("(a{oa{sa{sv}}})", &objects));
}

void GetCommandChannel(GDBusMethodInvocation* inv) {
  // Finished channels are cleared here, on the next request for one. Removing a Channel joins its
  // thread, which is quick because its read loop has already ended.
  app.channels.remove_if([](const std::unique_ptr<Channel>& c) { return c->Finished(); });
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ReturnError(inv, "GetCommandChannel", std::strerror(errno));
    return;
  }
  auto channel = std::make_unique<Channel>(pair[0], *app.store, app.settings, app.log);
  channel->Start();
  app.channels.push_back(std::move(channel));
  app.log.Line("GetCommandChannel");
  ReturnFd(inv, pair[1]);
  // The client has its duplicate. With this copy left open, the channel would never see the end of
  // the stream when the client hangs up.
  close(pair[1]);
}

void CreateOverlay(GDBusMethodInvocation* inv, GVariant* params) {
  GVariant* dict = nullptr;
  // The @ form hands over a reference, released by the unref below. The texts looked up with &s
  // point into dict, so they are parsed before that.
  g_variant_get(params, "(@a{ss})", &dict);
  const char* cameraText = nullptr;
  const char* sizeText = nullptr;
  const char* zText = nullptr;
  g_variant_lookup(dict, "Camera", "&s", &cameraText);
  g_variant_lookup(dict, "Size", "&s", &sizeText);
  g_variant_lookup(dict, "ZIndex", "&s", &zText);
  int camera = 0, width = 0, height = 0;
  unsigned z = 0;
  std::string error;
  int number = 0;
  // Camera and Size are required: 1920x1080 is read as width 1920 and height 1080. A missing or
  // unreadable ZIndex leaves z at 0.
  if (!cameraText || std::sscanf(cameraText, "%d", &camera) != 1) {
    error = "missing Camera";
  } else if (!sizeText || std::sscanf(sizeText, "%dx%d", &width, &height) != 2) {
    error = "missing Size";
  } else {
    if (zText) std::sscanf(zText, "%u", &z);
    number = app.store->Create(camera, width, height, z, error);
  }
  g_variant_unref(dict);
  // 0 stands for failure, both for the checks above, which leave number at 0, and for Create.
  if (number == 0) {
    ReturnError(inv, "CreateOverlay", error);
    return;
  }
  char line[160];
  std::snprintf(line, sizeof line, "CreateOverlay overlay=%d camera=%d size=%dx%d zindex=%u", number,
                camera, width, height, z);
  app.log.Line(line);
  std::string path = app.settings.On("badpath.CreateOverlay")
                         ? std::string(kOverlayPrefix) + "none"
                         : kOverlayPrefix + std::to_string(number);
  g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
}

void RemoveOverlay(GDBusMethodInvocation* inv, GVariant* params) {
  const char* path = nullptr;
  g_variant_get(params, "(&o)", &path);
  int number = 0;
  std::string error;
  std::string format = std::string(kOverlayPrefix) + "%d";
  // The prefix must match literally before the number is read: a path ending in /3 gives 3, while
  // the one that badpath.CreateOverlay produces has no number and is refused.
  if (std::sscanf(path, format.c_str(), &number) != 1) {
    error = std::string("no such overlay: ") + path;
  } else if (app.store->Remove(number, error)) {
    app.log.Line("RemoveOverlay overlay=" + std::to_string(number));
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  ReturnError(inv, "RemoveOverlay", error);
}

void Dispatch(GDBusMethodInvocation* inv) {
  std::string method = g_dbus_method_invocation_get_method_name(inv);
  GVariant* params = g_dbus_method_invocation_get_parameters(inv);
  // SetOption and Render are handled before the error switch, so error.SetOption has no effect and
  // switches can be turned off again. The delay switch still applies to them, in OnMethodCall.
  if (method == "SetOption") {
    const char *name = nullptr, *value = nullptr;
    g_variant_get(params, "(&s&s)", &name, &value);
    app.settings.Set(name, value);
    app.log.Line(std::string("SetOption ") + name + "=" + value);
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  if (method == "Render") {
    GVariantBuilder files;
    g_variant_builder_init(&files, G_VARIANT_TYPE("as"));
    for (const auto& f : app.store->Render(true)) g_variant_builder_add(&files, "s", f.c_str());
    app.lastRender = std::chrono::steady_clock::now();
    g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &files));
    return;
  }
  if (app.settings.On("error." + method)) {
    ReturnError(inv, method, "simulated failure");
    return;
  }
  if (method == "OpenCameraDevice") {
    app.log.Line("OpenCameraDevice");
    ReturnFd(inv, app.store->CameraDeviceFd());
  } else if (method == "GetCommandChannel") {
    GetCommandChannel(inv);
  } else if (method == "GetManagedObjects") {
    GetManagedObjects(inv);
  } else if (method == "CreateOverlay") {
    CreateOverlay(inv, params);
  } else if (method == "RemoveOverlay") {
    RemoveOverlay(inv, params);
  } else {
    ReturnError(inv, method, "unknown method");
  }
}

// Serves all four objects and passes on only the invocation, so Dispatch tells methods apart by
// name alone; names must stay distinct across the descriptions.
void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant*, GDBusMethodInvocation* inv, gpointer) {
  long delay = app.settings.GetInt(std::string("delay.") + method, 0);
  if (delay > 0) {
    // Logged on arrival, so a test knows the caller is now waiting for the reply.
    app.log.Line(std::string("delaying ") + method);
    // The invocation is answered later on the main loop; it carries its own reference.
    g_timeout_add(static_cast<guint>(delay), [](gpointer p) -> gboolean {
      // A timer and not a sleep, so other calls are served during the delay. Dispatch reads the
      // remaining switches only now, so an option set in the meantime affects this call.
      Dispatch(static_cast<GDBusMethodInvocation*>(p));
      // Runs once; repeating would answer the same invocation twice.
      return G_SOURCE_REMOVE;
    }, inv);
    return;
  }
  Dispatch(inv);
}

const GDBusInterfaceVTable kVTable = {OnMethodCall, nullptr, nullptr, {nullptr}};

bool Register(GDBusConnection* bus, const char* xml, const char* path) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
  if (!node) {
    std::fprintf(stderr, "stand-in: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  // The registration takes its own reference to the interface, so node can be released whether or
  // not it succeeded.
  guint id = g_dbus_connection_register_object(bus, path, node->interfaces[0], &kVTable, nullptr,
                                               nullptr, &error);
  g_dbus_node_info_unref(node);
  if (id == 0) {
    std::fprintf(stderr, "stand-in: cannot register %s: %s\n", path, error->message);
    g_error_free(error);
    return false;
  }
  return true;
}

void OnNameAcquired(GDBusConnection*, const gchar* name, gpointer) {
  app.log.Line(std::string("NameAcquired ") + name);
  // Runs once for each of the two names. The service is complete only when both are held, so the
  // file and the ready line wait for the second.
  if (++app.namesOwned == 2) {
    if (!app.readyFile.empty()) {
      FILE* f = std::fopen(app.readyFile.c_str(), "w");
      if (f) std::fclose(f);
    }
    std::printf("ready\n");
    // Output to a pipe is fully buffered, so without the flush a waiting parent would not see the
    // line.
    std::fflush(stdout);
  }
}

// GLib also calls this when a name could not be had in the first place. One name alone is not
// enough, so the loop ends.
void OnNameLost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "stand-in: cannot own %s (bus policy?)\n", name);
  app.log.Line(std::string("NameLost ") + name);
  g_main_loop_quit(app.loop);
}

gboolean OnRenderTick(gpointer) {
  auto now = std::chrono::steady_clock::now();
  // Read at each tick, so a changed renderInterval works without a new timer. Ticks come every 100
  // ms, so an interval of 250 is met at about 300.
  long interval = app.settings.GetInt("renderInterval", 1000);
  if (now - app.lastRender >= std::chrono::milliseconds(interval)) {
    // An empty result leaves lastRender alone, so rendering is tried again at the next tick
    // instead of a full interval later.
    if (!app.store->Render(false).empty()) app.lastRender = now;
  }
  return G_SOURCE_CONTINUE;
}

// GLib calls this from the main loop, not from the signal handler itself, so ordinary calls are
// allowed. Quitting leads to the cleanup at the end of main.
gboolean OnSignal(gpointer) {
  g_main_loop_quit(app.loop);
  return G_SOURCE_CONTINUE;
}

int Usage() {
  std::fprintf(stderr,
               "usage: overlay_service_standin [--cameras N] [--size WxH] [--out DIR] [--log FILE]\n"
               "       [--streams id:type:swap:rotation,...] [--api any|1.1|1.2]\n"
               "       [--render-interval MS] [--ready-file PATH] [--set NAME=VALUE]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  app.settings.Set("cameras", "1");
  app.settings.Set("size", "1920x1080");
  app.settings.Set("out", ".");
  app.settings.Set("streams", "1:h264:0:0,2:jpeg:0:0,3:ycbcr:0:0");
  app.settings.Set("api", "any");
  app.settings.Set("renderInterval", "1000");
  std::string logPath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Each option takes exactly one value, so arguments are read in pairs, and a last one without
    // a value shows the usage.
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--cameras") app.settings.Set("cameras", value);
    else if (arg == "--size") app.settings.Set("size", value);
    else if (arg == "--out") app.settings.Set("out", value);
    else if (arg == "--log") logPath = value;
    else if (arg == "--streams") app.settings.Set("streams", value);
    else if (arg == "--api") app.settings.Set("api", value);
    else if (arg == "--render-interval") app.settings.Set("renderInterval", value);
    else if (arg == "--ready-file") app.readyFile = value;
    else if (arg == "--set") {
      // Splits at the first equals sign, so the value may contain more: malformed.getBuffer=a=b
      // sets malformed.getBuffer to a=b.
      auto eq = value.find('=');
      if (eq == std::string::npos) return Usage();
      app.settings.Set(value.substr(0, eq), value.substr(eq + 1));
    } else {
      return Usage();
    }
  }
  app.log.Open(logPath);

  app.store = std::make_unique<Store>(app.settings, app.log);
  std::string error;
  // Done before any object is registered, because the method handlers use app.store.
  if (!app.store->Init(error)) {
    std::fprintf(stderr, "stand-in: %s\n", error.c_str());
    return 1;
  }

  GError* gerror = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &gerror);
  if (!bus) {
    std::fprintf(stderr, "stand-in: no system bus (DBUS_SYSTEM_BUS_ADDRESS): %s\n", gerror->message);
    g_error_free(gerror);
    return 1;
  }
  // The stand-in ends with its bus instead of the default process exit.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // Objects come before the names, so a client that sees a name finds its methods already there.
  if (!Register(bus, kGraphicsXml, "/com/axis/Graphics2") ||
      !Register(bus, kStreamsXml, "/com/axis/Graphics2/Stream") ||
      !Register(bus, kFactoryXml, "/com/axis/Overlay2") ||
      !Register(bus, kControlXml, "/org/quillvista/OverlayStandIn")) {
    return 1;
  }
  // Must exist before the names are requested and the signals connected, since those callbacks
  // quit it.
  app.loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer) {
                     g_main_loop_quit(app.loop);
                   }),
                   nullptr);
  guint graphics = g_bus_own_name_on_connection(bus, "com.axis.Graphics2", G_BUS_NAME_OWNER_FLAGS_NONE,
                                                OnNameAcquired, OnNameLost, nullptr, nullptr);
  guint overlay = g_bus_own_name_on_connection(bus, "com.axis.Overlay2", G_BUS_NAME_OWNER_FLAGS_NONE,
                                               OnNameAcquired, OnNameLost, nullptr, nullptr);
  g_unix_signal_add(SIGINT, OnSignal, nullptr);
  g_unix_signal_add(SIGTERM, OnSignal, nullptr);
  g_timeout_add(100, OnRenderTick, nullptr);

  g_main_loop_run(app.loop);

  g_bus_unown_name(graphics);
  g_bus_unown_name(overlay);
  // Destroying the channels joins their threads, which use the store; the store may go only after
  // that.
  app.channels.clear();
  app.store.reset();
  g_object_unref(bus);
  g_main_loop_unref(app.loop);
  return 0;
}
