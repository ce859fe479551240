// Event-library stand-in: subscriptions matched by key-value sets, events
// delivered on the default glib main context, input-port changes injected
// through a datagram socket. Shared by every handler of the process.

#include <axsdk/axevent.h>
#include <axsdk/axevent_standin.h>

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Matches events against subscription filters and calls the subscribers back. A datagram read by
// onReadable is parsed into an AXEvent, and dispatch compares it with the filters held in the one
// Channel, whose mutex guards the state shared by all handlers. The first handler opens the socket
// and the last one freed closes it. Subscribing also queues an idle replay of the last known port
// states. Delivery and replay both run from glib sources, so callbacks come only while the default
// main context is being iterated. The send functions at the end are the other side of the socket
// and write the text forms that the parsers accept.
struct KeyValue {
    std::string key;
    // Keeps a missing namespace apart from an empty one; both leave nameSpace empty, but matches()
    // treats them as different.
    bool hasNameSpace = false;
    std::string nameSpace;
    // Tells which one of the value fields below is meaningful; the others keep their defaults.
    AXEventValueType type = AX_VALUE_TYPE_STRING;
    bool anyValue = false;  // a filter entry added with a NULL value
    int intValue = 0;
    bool boolValue = false;
    double doubleValue = 0.0;
    std::string stringValue;
};

}  // namespace

// Serves both as a subscription's filter and as an event's content. Entries are unique by key and
// namespace, which holds because they are added through ax_event_key_value_set_add_key_value,
// where a repeated key overwrites.
struct _AXEventKeyValueSet {
    std::vector<KeyValue> items;
};

struct _AXEvent {
    AXEventKeyValueSet set;
};

// Carries no state: its address is the identity that ties subscriptions to their owner.
struct _AXEventHandler {
    int unused = 0;
};

namespace {

struct Subscription {
    AXEventHandler* handler = nullptr;
    // A copy of the caller's set, so the caller may change or free its own after subscribing.
    AXEventKeyValueSet filter;
    AXSubscriptionCallback callback = nullptr;
    gpointer userData = nullptr;
    // Ports whose state this subscription has been given, so that the
    // start-up replay never repeats or overtakes a live event.
    std::set<int> deliveredPorts;
};

// The process-wide state. Hold the mutex for access to the other members, and release it before
// calling dispatch, which takes the same non-recursive mutex.
struct Channel {
    std::mutex mutex;
    // Ordered by id, so an event reaches its subscribers in the order in which they subscribed.
    std::map<guint, Subscription> subscriptions;
    // Starts at 1 because dispatch reads 0 as "all subscriptions". It is not reset when the
    // channel closes, so a replay still queued for an old id does not hit a newer subscription.
    guint nextSubscription = 1;
    int handlers = 0;
    // -1 while no socket is bound, as source is 0 while none is watched; closeChannel relies on
    // both.
    int fd = -1;
    guint source = 0;
    // Kept from the time of opening, so that closing removes the same file even if the environment
    // variable has changed since.
    std::string path;
    std::map<int, bool> lastStates;  // port -> active, as last injected
};

Channel& channel() {
    static Channel* c = new Channel();  // never destroyed: handlers may outlive static teardown
    return *c;
}

// Returns the first entry with the key. A null namespace here accepts any namespace, unlike in
// matches(), where both sides must agree. The result points into the set's vector, so adding to
// the set can invalidate it.
const KeyValue* findKey(const AXEventKeyValueSet* set, const gchar* key, const gchar* nameSpace) {
    if (set == nullptr || key == nullptr) {
        return nullptr;
    }
    for (const KeyValue& kv : set->items) {
        if (kv.key != key) {
            continue;
        }
        if (nameSpace != nullptr && (!kv.hasNameSpace || kv.nameSpace != nameSpace)) {
            continue;
        }
        return &kv;
    }
    return nullptr;
}

bool sameValue(const KeyValue& filter, const KeyValue& event) {
    // Tested before the type, so a wildcard entry accepts a value of any type.
    if (filter.anyValue) {
        return true;
    }
    // Values are not converted: a filter with the integer 1 does not match a boolean true.
    if (filter.type != event.type) {
        return false;
    }
    switch (filter.type) {
        case AX_VALUE_TYPE_INT: return filter.intValue == event.intValue;
        case AX_VALUE_TYPE_BOOL: return filter.boolValue == event.boolValue;
        case AX_VALUE_TYPE_DOUBLE: return filter.doubleValue == event.doubleValue;
        case AX_VALUE_TYPE_STRING: return filter.stringValue == event.stringValue;
    }
    return false;
}

// Each filter entry needs a counterpart in the event, while extra event entries are ignored. A
// filter with just topic0 = tns1:Device therefore matches the events of all ports, and an empty
// filter matches everything.
bool matches(const AXEventKeyValueSet& filter, const AXEventKeyValueSet& event) {
    for (const KeyValue& f : filter.items) {
        bool found = false;
        for (const KeyValue& e : event.items) {
            if (e.key == f.key && e.hasNameSpace == f.hasNameSpace && e.nameSpace == f.nameSpace &&
                sameValue(f, e)) {
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// The value must not be null, or the entry would become a wildcard instead of a string.
void addString(AXEventKeyValueSet& set, const char* key, const char* ns, const char* value) {
    ax_event_key_value_set_add_key_value(&set, key, ns, value, AX_VALUE_TYPE_STRING, nullptr);
}

AXEvent makePortEvent(int port, bool active) {
    AXEvent event;
    addString(event.set, "topic0", "tns1", "Device");
    addString(event.set, "topic1", "tnsaxis", "IO");
    addString(event.set, "topic2", "tnsaxis", "Port");
    // Must be a gboolean, not a bool: the value goes through an untyped pointer and is read back
    // as a gboolean, which is wider.
    gboolean state = active ? TRUE : FALSE;
    ax_event_key_value_set_add_key_value(&event.set, "port", nullptr, &port, AX_VALUE_TYPE_INT, nullptr);
    ax_event_key_value_set_add_key_value(&event.set, "state", nullptr, &state, AX_VALUE_TYPE_BOOL, nullptr);
    return event;
}

// Calls the callbacks without the lock: a callback may subscribe, unsubscribe
// or free its handler. A subscription ended by an earlier callback is skipped.
// With `only`, the event is a replayed state for that subscription alone and
// is left out when the subscription already had an event of the port.
void dispatch(AXEvent& event, int port, guint only) {
    Channel& c = channel();
    // Holds ids rather than pointers or iterators, since callbacks may change the map between two
    // deliveries.
    std::vector<guint> targets;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        for (auto& [id, sub] : c.subscriptions) {
            if ((only != 0 && id != only) || !matches(sub.filter, event.set)) {
                continue;
            }
            // The insert comes first so that live events also record their port. If "3 1" arrives
            // live before the idle replay has run, the replay finds port 3 recorded and skips it;
            // a live event (only == 0) passes whether or not the port was there.
            if (!sub.deliveredPorts.insert(port).second && only != 0) {
                continue;
            }
            targets.push_back(id);
        }
    }
    for (guint id : targets) {
        AXSubscriptionCallback callback = nullptr;
        gpointer userData = nullptr;
        {
            // Looked up again for each target, and callback and user data are copied out, because
            // the entry can vanish once the lock is released.
            std::lock_guard<std::mutex> lock(c.mutex);
            auto it = c.subscriptions.find(id);
            if (it == c.subscriptions.end()) {
                continue;
            }
            callback = it->second.callback;
            userData = it->second.userData;
        }
        if (callback != nullptr) {
            // The event belongs to the caller of dispatch, so the pointer is good only during the
            // callback.
            callback(id, &event, userData);
        }
    }
}

// The channel number becomes part of a topic: channel 2 gives topic2 = tnsaxis:Channel_2.
AXEvent makePtzController(const char* kind, int channel) {
    AXEvent event;
    const std::string channelName = "Channel_" + std::to_string(channel);
    addString(event.set, "topic0", "tns1", "PTZController");
    addString(event.set, "topic1", "tnsaxis", kind);
    addString(event.set, "topic2", "tnsaxis", channelName.c_str());
    return event;
}

// "preset <channel> <token> <0|1> <name>": the camera arrived at (1) or left
// (0) a preset position; token -1 is the camera's "no preset".
bool parsePreset(const char* text, AXEvent* event) {
    int channel = 0;
    int token = 0;
    int on = 0;
    // Filled by %n, which sscanf does not include in its count, so it needs a test of its own.
    // "preset 1 2 1 Home" converts three numbers and leaves 13, the offset of "Home". Taking the
    // rest of the text from there keeps spaces inside the name.
    int nameStart = -1;
    if (std::sscanf(text, "preset %d %d %d %n", &channel, &token, &on, &nameStart) != 3 || nameStart < 0 ||
        (on != 0 && on != 1)) {
        return false;
    }
    std::string name = text + nameStart;
    // The sender ends the line with a newline, which is not part of the name.
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
        name.pop_back();
    }
    *event = makePtzController("PTZPresets", channel);
    gboolean onPreset = on == 1 ? TRUE : FALSE;
    ax_event_key_value_set_add_key_value(&event->set, "PresetToken", nullptr, &token, AX_VALUE_TYPE_INT, nullptr);
    addString(event->set, "PresetName", nullptr, name.c_str());
    ax_event_key_value_set_add_key_value(&event->set, "on_preset", nullptr, &onPreset, AX_VALUE_TYPE_BOOL, nullptr);
    return true;
}

// "move <channel> <0|1>": the camera started (1) or stopped (0) moving.
bool parseMove(const char* text, AXEvent* event) {
    int channel = 0;
    int moving = 0;
    // Catches trailing text. The blank before %c skips the final newline, so "move 1 1\n" converts
    // two items and is accepted, while "move 1 1 x" converts three and is refused.
    char rest = 0;
    if (std::sscanf(text, "move %d %d %c", &channel, &moving, &rest) != 2 || (moving != 0 && moving != 1)) {
        return false;
    }
    *event = makePtzController("Move", channel);
    gboolean isMoving = moving == 1 ? TRUE : FALSE;
    ax_event_key_value_set_add_key_value(&event->set, "is_moving", nullptr, &isMoving, AX_VALUE_TYPE_BOOL, nullptr);
    return true;
}

// PTZ events are not stateful in the stand-in: they take a port key that no
// input port uses, so the start-up replay never involves them.
constexpr int kPtzEventKey = -2147483647 - 1;

// "<port> <state>", state 0 or 1; anything else is refused.
bool parseLine(const char* text, int* port, bool* active) {
    // The outputs are written only after the whole line has been accepted: "3 1" gives port 3
    // active, while "3 2" and "3 1 x" leave them untouched.
    int p = 0;
    int s = 0;
    char rest = 0;
    if (std::sscanf(text, "%d %d %c", &p, &s, &rest) != 2 || (s != 0 && s != 1)) {
        return false;
    }
    *port = p;
    *active = s == 1;
    return true;
}

// Runs on the main context when the socket has data and takes each datagram as one message.
gboolean onReadable(gint fd, GIOCondition, gpointer) {
    for (;;) {
        char buffer[512];
        // One byte is kept back for the terminator, so a datagram longer than 511 bytes is cut
        // there. An empty one becomes an empty string, which no parser accepts.
        const ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
        if (n < 0) {
            break;  // EAGAIN: drained
        }
        buffer[n] = '\0';
        AXEvent ptzEvent;
        // A refused line leaves ptzEvent unchanged, so the second parser can fill the same object.
        if (parsePreset(buffer, &ptzEvent) || parseMove(buffer, &ptzEvent)) {
            dispatch(ptzEvent, kPtzEventKey, 0);
            continue;
        }
        int port = 0;
        bool active = false;
        if (!parseLine(buffer, &port, &active)) {
            g_warning("axevent stand-in: ignored datagram \"%s\" (expected \"<port> <0|1>\", "
                      "\"preset <channel> <token> <0|1> <name>\" or \"move <channel> <0|1>\")", buffer);
            continue;
        }
        {
            // Stored before the dispatch, so that a subscription made from a callback finds this
            // state for its replay. The block ends the lock before dispatch takes it again.
            std::lock_guard<std::mutex> lock(channel().mutex);
            channel().lastStates[port] = active;
        }
        AXEvent event = makePortEvent(port, active);
        dispatch(event, port, 0);
    }
    return G_SOURCE_CONTINUE;
}

// Under the channel lock.
void openChannel(Channel& c) {
    gchar* path = axevent_standin_socket_path();
    c.path = path;
    g_free(path);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The terminator needs a byte as well, hence >=. As with the other early returns, fd stays -1:
    // handlers and subscriptions still work, but no datagrams arrive.
    if (c.path.size() >= sizeof address.sun_path) {
        g_warning("axevent stand-in: socket path too long: %s", c.path.c_str());
        return;
    }
    std::strcpy(address.sun_path, c.path.c_str());
    gchar* dir = g_path_get_dirname(c.path.c_str());
    g_mkdir_with_parents(dir, 0700);
    g_free(dir);
    // Non-blocking, because onReadable reads until recv fails; a blocking socket would hang the
    // main loop once it was drained.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    ::unlink(c.path.c_str());  // a socket file left by a process that died
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        g_warning("axevent stand-in: cannot bind %s: %s", c.path.c_str(), std::strerror(errno));
        ::close(fd);
        return;
    }
    // Set only after a successful bind, so closeChannel does not unlink a path that this process
    // failed to take.
    c.fd = fd;
    // Attaches the watch to the default main context, whichever thread created the handler.
    c.source = g_unix_fd_add(fd, G_IO_IN, onReadable, nullptr);
}

// Runs under the channel lock. The watch is removed before the descriptor is closed, so that glib
// does not poll a closed or reused number.
void closeChannel(Channel& c) {
    if (c.source != 0) {
        g_source_remove(c.source);
        c.source = 0;
    }
    if (c.fd >= 0) {
        ::close(c.fd);
        c.fd = -1;
        ::unlink(c.path.c_str());
    }
    // The next first handler starts with no port states to replay.
    c.lastStates.clear();
}

// One-shot idle callback that brings a new subscription up to date with the ports injected before
// it existed. If the subscription has ended meanwhile, dispatch finds no target and nothing
// happens.
gboolean replayStates(gpointer data) {
    const guint id = GPOINTER_TO_UINT(data);
    std::map<int, bool> states;
    {
        // Works on a copy, because dispatch needs the lock and callbacks may run for any length of
        // time.
        std::lock_guard<std::mutex> lock(channel().mutex);
        states = channel().lastStates;
    }
    for (const auto& [port, active] : states) {
        AXEvent event = makePortEvent(port, active);
        dispatch(event, port, id);
    }
    return G_SOURCE_REMOVE;
}

void setError(GError** error, const char* message) {
    g_set_error_literal(error, AX_EVENT_ERROR, 1, message);
}

}  // namespace

extern "C" {

GQuark ax_event_error_quark(void) {
    return g_quark_from_static_string("ax-event-standin-error");
}

AXEventHandler* ax_event_handler_new(void) {
    Channel& c = channel();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Only the change from 0 to 1 opens the socket. A failure there is logged, not returned, so
    // the caller still gets a handler.
    if (c.handlers++ == 0) {
        openChannel(c);
    }
    return new AXEventHandler();
}

void ax_event_handler_free(AXEventHandler* handler) {
    if (handler == nullptr) {
        return;
    }
    Channel& c = channel();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        for (auto it = c.subscriptions.begin(); it != c.subscriptions.end();) {
            // erase returns the following entry, which is why the loop header has no increment.
            it = it->second.handler == handler ? c.subscriptions.erase(it) : std::next(it);
        }
        // The handler's subscriptions are already gone here, so the last handler leaves an empty
        // map behind when the socket closes.
        if (--c.handlers == 0) {
            closeChannel(c);
        }
    }
    delete handler;
}

gboolean ax_event_handler_subscribe(AXEventHandler* handler, AXEventKeyValueSet* key_value_set,
                                    guint* subscription, AXSubscriptionCallback callback,
                                    gpointer user_data, GError** error) {
    if (handler == nullptr || key_value_set == nullptr || callback == nullptr) {
        setError(error, "invalid argument");
        return FALSE;
    }
    Channel& c = channel();
    guint id = 0;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        id = c.nextSubscription++;
        Subscription sub;
        sub.handler = handler;
        sub.filter = *key_value_set;
        sub.callback = callback;
        sub.userData = user_data;
        c.subscriptions.emplace(id, std::move(sub));
    }
    if (subscription != nullptr) {
        *subscription = id;
    }
    // Queued after the id has been stored, so the caller's variable is set before the first
    // replayed callback. Idle sources have a lower priority than the socket watch, so live events
    // can come first; deliveredPorts covers that case.
    g_idle_add(replayStates, GUINT_TO_POINTER(id));
    return TRUE;
}

gboolean ax_event_handler_unsubscribe(AXEventHandler* handler, guint subscription, GError** error) {
    Channel& c = channel();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.subscriptions.find(subscription);
    // An id owned by another handler is refused just like an unknown one.
    if (it == c.subscriptions.end() || it->second.handler != handler) {
        setError(error, "no such subscription");
        return FALSE;
    }
    // Also works from inside a callback: a dispatch in progress looks the id up again and skips
    // it.
    c.subscriptions.erase(it);
    return TRUE;
}

AXEventKeyValueSet* ax_event_key_value_set_new(void) {
    return new AXEventKeyValueSet();
}

void ax_event_key_value_set_free(AXEventKeyValueSet* key_value_set) {
    delete key_value_set;
}

// Copies key, namespace and value, so the caller keeps its own storage. The value pointer must
// point to the C type that value_type names, except for strings, where it is the text itself. A
// null value makes a wildcard.
gboolean ax_event_key_value_set_add_key_value(AXEventKeyValueSet* key_value_set, const gchar* key,
                                              const gchar* name_space, gconstpointer value,
                                              AXEventValueType value_type, GError** error) {
    if (key_value_set == nullptr || key == nullptr) {
        setError(error, "invalid argument");
        return FALSE;
    }
    // Built completely before the set is touched, so a failure leaves the set as it was.
    KeyValue kv;
    kv.key = key;
    kv.hasNameSpace = name_space != nullptr;
    kv.nameSpace = name_space != nullptr ? name_space : "";
    kv.type = value_type;
    kv.anyValue = value == nullptr;
    if (value != nullptr) {
        switch (value_type) {
            case AX_VALUE_TYPE_INT: kv.intValue = *static_cast<const int*>(value); break;
            case AX_VALUE_TYPE_BOOL: kv.boolValue = *static_cast<const gboolean*>(value) != FALSE; break;
            case AX_VALUE_TYPE_DOUBLE: kv.doubleValue = *static_cast<const double*>(value); break;
            case AX_VALUE_TYPE_STRING: kv.stringValue = static_cast<const char*>(value); break;
            default: setError(error, "unknown value type"); return FALSE;
        }
    }
    // A key given again replaces the earlier value.
    for (KeyValue& existing : key_value_set->items) {
        if (existing.key == kv.key && existing.hasNameSpace == kv.hasNameSpace &&
            existing.nameSpace == kv.nameSpace) {
            // Overwrites in place, so the entry keeps its position and the set does not grow.
            existing = kv;
            return TRUE;
        }
    }
    key_value_set->items.push_back(std::move(kv));
    return TRUE;
}

// Takes groups of key, namespace, value and type, ended by a null key. It stops at the first group
// that fails; the groups before it stay in the set.
gboolean ax_event_key_value_set_add_key_values(AXEventKeyValueSet* key_value_set, GError** error, ...) {
    va_list args;
    va_start(args, error);
    gboolean ok = TRUE;
    for (;;) {
        const gchar* key = va_arg(args, const gchar*);
        if (key == nullptr) {
            break;
        }
        const gchar* nameSpace = va_arg(args, const gchar*);
        gconstpointer value = va_arg(args, gconstpointer);
        // Enums pass through the variable arguments as int, so the type is read as one and cast
        // back.
        const int type = va_arg(args, int);
        if (!ax_event_key_value_set_add_key_value(key_value_set, key, nameSpace, value,
                                                  static_cast<AXEventValueType>(type), error)) {
            ok = FALSE;
            break;
        }
    }
    va_end(args);
    return ok;
}

// Fails for a missing key, another type or a wildcard entry, and then leaves *value untouched.
// With a null value pointer it just tests whether such an integer exists; the boolean and string
// getters follow the same rules.
gboolean ax_event_key_value_set_get_integer(const AXEventKeyValueSet* key_value_set, const gchar* key,
                                            const gchar* name_space, gint* value, GError** error) {
    const KeyValue* kv = findKey(key_value_set, key, name_space);
    if (kv == nullptr || kv->anyValue || kv->type != AX_VALUE_TYPE_INT) {
        setError(error, "no integer under that key");
        return FALSE;
    }
    if (value != nullptr) {
        *value = kv->intValue;
    }
    return TRUE;
}

gboolean ax_event_key_value_set_get_boolean(const AXEventKeyValueSet* key_value_set, const gchar* key,
                                            const gchar* name_space, gboolean* value, GError** error) {
    const KeyValue* kv = findKey(key_value_set, key, name_space);
    if (kv == nullptr || kv->anyValue || kv->type != AX_VALUE_TYPE_BOOL) {
        setError(error, "no boolean under that key");
        return FALSE;
    }
    if (value != nullptr) {
        *value = kv->boolValue ? TRUE : FALSE;
    }
    return TRUE;
}

// On success the caller receives a new copy and must release it with g_free.
gboolean ax_event_key_value_set_get_string(const AXEventKeyValueSet* key_value_set, const gchar* key,
                                           const gchar* name_space, gchar** value, GError** error) {
    const KeyValue* kv = findKey(key_value_set, key, name_space);
    if (kv == nullptr || kv->anyValue || kv->type != AX_VALUE_TYPE_STRING) {
        setError(error, "no string under that key");
        return FALSE;
    }
    if (value != nullptr) {
        *value = g_strdup(kv->stringValue.c_str());
    }
    return TRUE;
}

// Points into the event and is valid only as long as the event is, which for a delivered one means
// until the callback returns.
const AXEventKeyValueSet* ax_event_get_key_value_set(const AXEvent* event) {
    return event != nullptr ? &event->set : nullptr;
}

// Counts over all handlers of the process.
guint axevent_standin_subscription_count(void) {
    Channel& c = channel();
    std::lock_guard<std::mutex> lock(c.mutex);
    return static_cast<guint>(c.subscriptions.size());
}

// Trailing slashes are dropped: a root of "/data/" gives "/data/tmp/axevent.sock", and an unset
// one gives "/tmp/axevent.sock". Listener and sender both derive the path here, so they must run
// with the same root to meet. The caller frees the result.
gchar* axevent_standin_socket_path(void) {
    const char* root = g_getenv("QUILLVISTA_ROOT");
    std::string prefix = root != nullptr ? root : "";
    while (!prefix.empty() && prefix.back() == '/') {
        prefix.pop_back();
    }
    return g_strdup((prefix + "/tmp/axevent.sock").c_str());
}

// TRUE means that the datagram was queued at the listener's socket; parsing and callbacks follow
// when the listener's main loop runs, and a malformed line is not reported back.
gboolean axevent_standin_send_line(const gchar* line, GError** error) {
    gchar* path = axevent_standin_socket_path();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const bool fits = std::strlen(path) < sizeof address.sun_path;
    if (fits) {
        std::strcpy(address.sun_path, path);
    }
    if (!fits) {
        g_set_error(error, AX_EVENT_ERROR, 2, "socket path too long: %s", path);
        g_free(path);
        return FALSE;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        g_set_error(error, AX_EVENT_ERROR, 3, "socket: %s", std::strerror(errno));
        g_free(path);
        return FALSE;
    }
    const ssize_t length = static_cast<ssize_t>(std::strlen(line));
    const ssize_t sent = sendto(fd, line, static_cast<size_t>(length), 0,
                                reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Saved because close may overwrite errno before the message is built.
    const int savedErrno = errno;
    ::close(fd);
    if (sent != length) {
        g_set_error(error, AX_EVENT_ERROR, 4, "no event listener at %s: %s", path, std::strerror(savedErrno));
        g_free(path);
        return FALSE;
    }
    g_free(path);
    return TRUE;
}

gboolean axevent_standin_send(gint port, gboolean active, GError** error) {
    char line[64];
    // Writes the form parseLine reads: port 3 active becomes "3 1". Any nonzero gboolean is sent
    // as 1, since the parsers refuse other digits.
    std::snprintf(line, sizeof line, "%d %d\n", port, active ? 1 : 0);
    return axevent_standin_send_line(line, error);
}

gboolean axevent_standin_send_preset(gint channel, gint token, gboolean on_preset, const gchar* name, GError** error) {
    // A datagram holds one line, and parsePreset strips only trailing line ends, so an inner
    // newline would end up in the name.
    if (name == nullptr || std::strchr(name, '\n') != nullptr) {
        g_set_error_literal(error, AX_EVENT_ERROR, 5, "preset name must be one line");
        return FALSE;
    }
    // Allocated to fit, because the name has no fixed length, unlike the numbers in the other two
    // senders.
    gchar* line = g_strdup_printf("preset %d %d %d %s\n", channel, token, on_preset ? 1 : 0, name);
    const gboolean ok = axevent_standin_send_line(line, error);
    g_free(line);
    return ok;
}

gboolean axevent_standin_send_move(gint channel, gboolean moving, GError** error) {
    char line[64];
    std::snprintf(line, sizeof line, "move %d %d\n", channel, moving ? 1 : 0);
    return axevent_standin_send_line(line, error);
}

void ax_event_free(AXEvent*) {
    // The dispatcher owns every event until the callback returns; callers
    // release it as they do on the camera, which has nothing to do here.
}

}  // extern "C"
