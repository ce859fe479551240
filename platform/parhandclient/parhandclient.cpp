// parhandclient set <group.name> <value>
// parhandclient get <group.name>
//
// Development-host stand-in of the camera's parameter tool, over the same file
// store as the parameter library. Writes are atomic (temporary file, rename,
// store lock); a running program sees them through its change callbacks.
// Exit status: 0 done, 1 bad command line, 2 unknown parameter, 3 store error.

#include <cstdio>
#include <cstring>

#include "axparameterStore.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "Usage: parhandclient set <group.name> <value>\n"
               "       parhandclient get <group.name>\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const bool set = std::strcmp(argv[1], "set") == 0;
  const bool get = std::strcmp(argv[1], "get") == 0;
  if ((!set && !get) || (set && argc != 4) || (get && argc != 3)) return Usage();

  gchar* group = nullptr;
  gchar* key = nullptr;
  // No default group: the tool always takes full names.
  if (!axp_store_split_name(argv[2], nullptr, &group, &key)) {
    std::fprintf(stderr, "parhandclient: invalid parameter name '%s'\n", argv[2]);
    return 1;
  }
  GError* error = nullptr;
  int status = 0;
  if (set) {
    if (!axp_store_set(group, key, argv[3], &error)) status = error && error->code == 3 ? 3 : 2;
  } else {
    gchar* value = nullptr;
    if (axp_store_get(group, key, &value, &error))
      std::printf("%s\n", value);
    else
      status = 2;
    g_free(value);
  }
  if (error) {
    std::fprintf(stderr, "parhandclient: %s\n", error->message);
    g_error_free(error);
  }
  g_free(group);
  g_free(key);
  return status;
}
