// Parameter-library stand-in over the file store. Change callbacks come from a
// short poll on the default main context: every poll reads the values of the
// registered names and reports those that differ from the last one reported.

#include "axparameter.h"

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "axparameterStore.h"

namespace {

// Short enough that two changes made a few tens of milliseconds apart are
// both seen; reading a few small files this often costs next to nothing.
constexpr guint kPollMilliseconds = 50;

// One callback's watch on one parameter. The name is kept exactly as the caller wrote it because
// unregistering compares that text, while group and key are the resolved form that each poll
// reads. The same name may be registered more than once, and each entry then reports separately.
struct Registration {
  std::string name;      // as registered
  std::string group;
  std::string key;
  AXParameterCallback callback;
  gpointer userData;
  std::string lastValue;
  bool known;            // lastValue holds a value that was read
};

}  // namespace

struct _AXParameter {
  std::string group;
  std::mutex lock;  // guards registrations and pollSource
  std::vector<Registration> registrations;
  // Zero means no timer exists. The first registration starts it and it then runs until the handle
  // is freed, even if the list becomes empty meanwhile.
  guint pollSource = 0;
};

namespace {

GQuark ErrorQuark() { return g_quark_from_static_string("ax-parameter-error"); }

// Turns a caller's name into group and key, with the handle's own group as default: for a handle
// on "quillvista", "Enabled" gives "quillvista" and "Enabled". The outputs are left untouched on
// failure.
gboolean Resolve(AXParameter* parameter, const gchar* name, std::string& group, std::string& key,
                 GError** error) {
  gchar* g = nullptr;
  gchar* k = nullptr;
  if (!axp_store_split_name(name, parameter->group.c_str(), &g, &k)) {
    g_set_error(error, ErrorQuark(), 1, "Invalid parameter name '%s'", name ? name : "");
    return FALSE;
  }
  group = g;
  key = k;
  g_free(g);
  g_free(k);
  return TRUE;
}

// Works in two passes: under the lock it updates the last values and copies what must be reported,
// then it calls back from those copies. The callbacks can therefore register or unregister without
// disturbing the loop over registrations.
gboolean Poll(gpointer data) {
  auto* parameter = static_cast<AXParameter*>(data);
  std::vector<std::tuple<AXParameterCallback, std::string, std::string, gpointer>> changes;
  {
    std::lock_guard<std::mutex> guard(parameter->lock);
    for (Registration& r : parameter->registrations) {
      gchar* value = nullptr;
      // A failed read keeps the last value, so a parameter that vanishes and returns unchanged is
      // not reported.
      if (!axp_store_get(r.group.c_str(), r.key.c_str(), &value, nullptr)) continue;
      // Only the value at poll time counts: "no" to "yes" and back to "no" between two polls goes
      // unnoticed, and several changes in between give one report with the latest value.
      if (!r.known || r.lastValue != value) {
        const bool report = r.known;
        r.lastValue = value;
        r.known = true;
        if (report)
          changes.emplace_back(r.callback, "root." + r.group + "." + r.key, r.lastValue,
                               r.userData);
      }
      g_free(value);
    }
  }
  // Called without the lock: a callback may read parameters again.
  for (auto& [callback, name, value, userData] : changes) callback(name.c_str(), value.c_str(), userData);
  return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" {

AXParameter* ax_parameter_new(const gchar* group, GError** error) {
  if (!group || !*group || !axp_store_group_exists(group)) {
    g_set_error(error, ErrorQuark(), 2, "No parameters for application '%s'",
                group ? group : "");
    return nullptr;
  }
  auto* parameter = new AXParameter;
  parameter->group = group;
  return parameter;
}

void ax_parameter_free(AXParameter* parameter) {
  if (!parameter) return;
  {
    // The guard's scope must end before the delete below, which destroys the mutex. The timer is
    // removed first because its source holds a plain pointer to this handle.
    std::lock_guard<std::mutex> guard(parameter->lock);
    if (parameter->pollSource) g_source_remove(parameter->pollSource);
    parameter->pollSource = 0;
  }
  delete parameter;
}

gboolean ax_parameter_get(AXParameter* parameter, const gchar* name, gchar** value,
                          GError** error) {
  if (!parameter || !value) {
    g_set_error(error, ErrorQuark(), 1, "Invalid argument");
    return FALSE;
  }
  std::string group, key;
  if (!Resolve(parameter, name, group, key, error)) return FALSE;
  return axp_store_get(group.c_str(), key.c_str(), value, error);
}

// The unnamed flag is ignored, as the store is written before returning in either case. The last
// values are not updated here, so a change made through this handle also reaches its own callbacks
// at the next poll.
gboolean ax_parameter_set(AXParameter* parameter, const gchar* name, const gchar* value,
                          gboolean, GError** error) {
  if (!parameter || !value) {
    g_set_error(error, ErrorQuark(), 1, "Invalid argument");
    return FALSE;
  }
  std::string group, key;
  if (!Resolve(parameter, name, group, key, error)) return FALSE;
  return axp_store_set(group.c_str(), key.c_str(), value, error);
}

gboolean ax_parameter_register_callback(AXParameter* parameter, const gchar* name,
                                        AXParameterCallback callback, gpointer user_data,
                                        GError** error) {
  if (!parameter || !callback) {
    g_set_error(error, ErrorQuark(), 1, "Invalid argument");
    return FALSE;
  }
  std::string group, key;
  if (!Resolve(parameter, name, group, key, error)) return FALSE;
  gchar* value = nullptr;
  // This first read makes an unknown parameter fail the registration, and its value becomes the
  // baseline: the callback first runs on a later change, not for the current value.
  if (!axp_store_get(group.c_str(), key.c_str(), &value, error)) return FALSE;
  std::lock_guard<std::mutex> guard(parameter->lock);
  parameter->registrations.push_back({name, group, key, callback, user_data, value, true});
  g_free(value);
  // One timer serves all registrations of the handle.
  if (!parameter->pollSource)
    parameter->pollSource = g_timeout_add(kPollMilliseconds, Poll, parameter);
  return TRUE;
}

void ax_parameter_unregister_callback(AXParameter* parameter, const gchar* name) {
  if (!parameter || !name) return;
  std::lock_guard<std::mutex> guard(parameter->lock);
  auto& regs = parameter->registrations;
  // Removes every entry with exactly this text. "Enabled" does not remove one registered as
  // "root.quillvista.Enabled", though both read the same key.
  for (auto it = regs.begin(); it != regs.end();) {
    if (it->name == name)
      it = regs.erase(it);
    else
      ++it;
  }
}

}  // extern "C"
