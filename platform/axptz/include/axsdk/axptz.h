#pragma once

// Development stand-in for the camera's PTZ library, loaded at run time by
// name ("libaxptz.so"). Positions come from a small text state file so that
// tests and `make run` can move the simulated camera:
//   "$QUILLVISTA_ROOT/tmp/axptz.state" ("/tmp/axptz.state" without a root),
//   one line "<pan> <tilt> <zoom> <fov>", pan, tilt and field of view in
//   degrees, zoom as a plain factor. A missing file reads as all zeros, and
//   so does one read while half written: it is read on every call, so a
//   writer replaces it by rename rather than rewriting it in place.

#include <glib.h>
#include <stdint.h>

G_BEGIN_DECLS

// Pan, tilt and zoom of one channel. Each angle is signed 32-bit fixed point
// with 16 fractional bits. Allocated by the library, released with g_free.
typedef struct {
    int32_t pan;
    int32_t tilt;
    int32_t zoom;
} AXPTZStatus;

gboolean ax_ptz_create(GError** error);
gboolean ax_ptz_destroy(GError** error);
gboolean ax_ptz_movement_handler_get_ptz_status(gint channel, gint a, gint b, AXPTZStatus** status, GError** error);
// Field of view in 16.16 fixed point degrees; `other` is always 0 here.
gboolean ax_ptz_movement_handler_get_fov(gint channel, int32_t* fov, int32_t* other, GError** error);

G_END_DECLS
