// PTZ library stand-in: reads the simulated position from the state file on
// every call, so a writer never has to notify the program.

#include <axsdk/axptz.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

std::string statePath() {
    const char* root = g_getenv("QUILLVISTA_ROOT");
    std::string prefix = root != nullptr ? root : "";
    while (!prefix.empty() && prefix.back() == '/') {
        prefix.pop_back();
    }
    return prefix + "/tmp/axptz.state";
}

// The zeros are the rest position, which is also what a missing state file yields.
struct State {
    double pan = 0, tilt = 0, zoom = 0, fov = 0;
};

State readState() {
    State s;
    FILE* f = std::fopen(statePath().c_str(), "r");
    if (f != nullptr) {
        // fscanf stores fields as it goes: "12.5 -3" fills pan and tilt and returns 2, so the
        // whole state is reset rather than left mixed.
        if (std::fscanf(f, "%lf %lf %lf %lf", &s.pan, &s.tilt, &s.zoom, &s.fov) != 4) {
            s = State();  // a half-written file reads as the rest position
        }
        std::fclose(f);
    }
    return s;
}

// Converts to 16.16 fixed point, rounding to nearest: 1.5 becomes 98304 and -0.5 becomes -32768.
// Values must lie from -32768 to just under 32768 to fit.
int32_t toFixed(double value) {
    return static_cast<int32_t>(std::lround(value * 65536.0));
}

// Counts creates not yet matched by a destroy; the queries work while it is above zero.
int created = 0;

GQuark errorQuark() {
    return g_quark_from_static_string("ax-ptz-standin-error");
}

bool needCreated(GError** error) {
    if (created > 0) {
        return true;
    }
    g_set_error_literal(error, errorQuark(), 1, "PTZ library not created");
    return false;
}

}  // namespace

extern "C" {

gboolean ax_ptz_create(GError**) {
    ++created;
    return TRUE;
}

// Refusing a destroy without a create keeps the count from going negative.
gboolean ax_ptz_destroy(GError** error) {
    if (!needCreated(error)) {
        return FALSE;
    }
    --created;
    return TRUE;
}

// Only channel 1 exists, and the two unnamed arguments are ignored. The file is read once, so pan,
// tilt and zoom come from the same state. The caller owns the new status.
gboolean ax_ptz_movement_handler_get_ptz_status(gint channel, gint, gint, AXPTZStatus** status, GError** error) {
    if (!needCreated(error)) {
        return FALSE;
    }
    if (channel != 1 || status == nullptr) {
        g_set_error(error, errorQuark(), 2, "no PTZ channel %d", channel);
        return FALSE;
    }
    const State s = readState();
    *status = g_new0(AXPTZStatus, 1);
    (*status)->pan = toFixed(s.pan);
    (*status)->tilt = toFixed(s.tilt);
    (*status)->zoom = toFixed(s.zoom);
    return TRUE;
}

#ifndef AXPTZ_STANDIN_WITHOUT_FOV
// Reads the file separately from the status call, so the two results can belong to different
// positions if the file is replaced in between.
gboolean ax_ptz_movement_handler_get_fov(gint channel, int32_t* fov, int32_t* other, GError** error) {
    if (!needCreated(error)) {
        return FALSE;
    }
    if (channel != 1 || fov == nullptr) {
        g_set_error(error, errorQuark(), 2, "no PTZ channel %d", channel);
        return FALSE;
    }
    *fov = toFixed(readState().fov);
    if (other != nullptr) {
        *other = 0;
    }
    return TRUE;
}
#endif

}  // extern "C"
