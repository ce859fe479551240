// File store of the parameter-library stand-in (see axparameterStore.h).

#include "axparameterStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// The environment is read on each call. Trailing slashes are dropped, so "/srv/cam//" gives
// "/srv/cam/var/lib/axparameter" and "/" alone gives "/var/lib/axparameter".
std::string StoreDir() {
  const char* env = std::getenv("QUILLVISTA_ROOT");
  std::string root = env ? env : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + "/var/lib/axparameter";
}

std::string GroupPath(const std::string& group) { return StoreDir() + "/" + group + ".conf"; }

// Backslashes must be doubled as well as line ends: the text C:\new is stored as C:\\new, since
// otherwise its \n would be read back as a line feed.
std::string Escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// Reverses Escape. A backslash before any other character is dropped and that character kept, and
// a single backslash at the very end stays as it is.
std::string Unescape(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char n = value[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += value[i];
    }
  }
  return out;
}

// Appends to the given lines, without their line feeds. An empty file succeeds with no lines; only
// a file that cannot be opened gives false.
bool ReadLines(const std::string& path, Lines& lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return true;
}

// Index of the line holding `key`, or -1.
long FindKey(const Lines& lines, const std::string& key) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    // The text before the first '=' must equal the key exactly, with case and spaces counting.
    // Later '=' characters belong to the value, and the first matching line wins.
    if (eq != std::string::npos && line.compare(0, eq, key) == 0 && eq == key.size())
      return static_cast<long>(i);
  }
  return -1;
}

bool ValidNameChar(char c) {
  return g_ascii_isalnum(c) || c == '_' || c == '-' || c == '.';
}

}  // namespace

extern "C" {

GQuark axp_store_error_quark(void) { return g_quark_from_static_string("axp-store-error"); }

gchar* axp_store_dir(void) { return g_strdup(StoreDir().c_str()); }

gboolean axp_store_split_name(const gchar* name, const gchar* default_group, gchar** group,
                              gchar** key) {
  if (!name) return FALSE;
  std::string n = name;
  // The prefix is matched in any letter case and removed once. A bare "root." is too short to be
  // stripped and fails below for its empty key.
  if (n.size() > 5 && g_ascii_strncasecmp(n.c_str(), "root.", 5) == 0) n = n.substr(5);
  if (n.empty()) return FALSE;
  for (char c : n)
    if (!ValidNameChar(c)) return FALSE;
  std::string g, k;
  // Only the first dot separates: "Image.I0.Appearance.Rotation" gives group "Image" and key
  // "I0.Appearance.Rotation".
  const size_t dot = n.find('.');
  if (dot == std::string::npos) {
    if (!default_group || !*default_group) return FALSE;
    g = default_group;
    k = n;
  } else {
    g = n.substr(0, dot);
    k = n.substr(dot + 1);
  }
  // The slash test matters for default_group, which did not pass the character check above and
  // becomes part of a file name.
  if (g.empty() || k.empty() || k.back() == '.' || g.find('/') != std::string::npos) return FALSE;
  *group = g_strdup(g.c_str());
  *key = g_strdup(k.c_str());
  return TRUE;
}

gboolean axp_store_group_exists(const gchar* group) {
  struct stat st {};
  return group && ::stat(GroupPath(group).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads without the lock, relying on writers to replace the file in one step. Error code 1 means
// the group is missing and 2 the key; *value is set only on success.
gboolean axp_store_get(const gchar* group, const gchar* key, gchar** value, GError** error) {
  Lines lines;
  if (!ReadLines(GroupPath(group), lines)) {
    g_set_error(error, AXP_STORE_ERROR, 1, "Parameter group '%s' not found", group);
    return FALSE;
  }
  const long i = FindKey(lines, key);
  if (i < 0) {
    g_set_error(error, AXP_STORE_ERROR, 2, "Parameter '%s.%s' not found", group, key);
    return FALSE;
  }
  const std::string& line = lines[static_cast<size_t>(i)];
  *value = g_strdup(Unescape(line.substr(line.find('=') + 1)).c_str());
  return TRUE;
}

gboolean axp_store_set(const gchar* group, const gchar* key, const gchar* value, GError** error) {
  const std::string dir = StoreDir();
  const std::string lockPath = dir + "/.lock";
  // The lock is a file of its own because the group file is replaced on each write, and a lock
  // held on the replaced file would not stop a writer that opens the new one.
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Waits for other writers. The lock is held from before the read until after the rename;
  // otherwise two writers could start from the same text and the later one would undo the other's
  // change.
  if (lockFd < 0 || ::flock(lockFd, LOCK_EX) != 0) {
    g_set_error(error, AXP_STORE_ERROR, 3, "Cannot lock the parameter store: %s",
                g_strerror(errno));
    if (lockFd >= 0) ::close(lockFd);
    return FALSE;
  }
  auto fail = [&](int code, const std::string& text) {
    g_set_error(error, AXP_STORE_ERROR, code, "%s", text.c_str());
    ::close(lockFd);  // releases the lock
    return FALSE;
  };

  const std::string path = GroupPath(group);
  Lines lines;
  if (!ReadLines(path, lines)) return fail(1, std::string("Parameter group '") + group + "' not found");
  const long i = FindKey(lines, key);
  if (i < 0) return fail(2, std::string("Parameter '") + group + "." + key + "' not found");
  // Only this line changes, so comments, order and other keys are written back as read.
  lines[static_cast<size_t>(i)] = std::string(key) + "=" + Escape(value ? value : "");

  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  // The temporary file sits in the store folder because a rename is atomic only within one file
  // system.
  std::string tmp = dir + "/." + group + ".conf.XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(3, std::string("Cannot write the parameter store: ") + g_strerror(errno));
  // mkostemp creates the file readable by its owner alone, so the old file's permissions are
  // copied to keep other users' access.
  struct stat st {};
  ::fchmod(fd, ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644);
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    // A write may take only part of the text: if 600 of 1000 bytes are taken, the next round
    // starts at byte 600.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // Data is forced to disk before the rename, so a crash should not leave the group's name on a
  // file whose content never arrived.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // The reason is copied before unlink can overwrite errno.
    const std::string reason = g_strerror(errno);
    ::unlink(tmp.c_str());
    return fail(3, "Cannot write the parameter store: " + reason);
  }
  ::close(lockFd);
  return TRUE;
}

}  // extern "C"
