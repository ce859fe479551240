// axevent_send <port> <0|1>: tells a running overlay program (through the
// event-library stand-in) that an input port became active (1) or inactive (0).
// axevent_send preset <channel> <token> <0|1> <name>: the PTZ camera arrived
// at (1) or left (0) a preset position.
// axevent_send move <channel> <0|1>: the PTZ camera started or stopped moving.

#include <axsdk/axevent_standin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool integer(const char* text, long* value) {
    char* end = nullptr;
    *value = std::strtol(text, &end, 10);
    return end != text && *end == '\0';
}

bool flag(const char* text) {
    return std::strcmp(text, "0") == 0 || std::strcmp(text, "1") == 0;
}

int usage() {
    std::fprintf(stderr, "usage: axevent_send <port> <0|1>\n"
                         "       axevent_send preset <channel> <token> <0|1> <name>\n"
                         "       axevent_send move <channel> <0|1>\n"
                         "  sends an event to $QUILLVISTA_ROOT/tmp/axevent.sock\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    GError* error = nullptr;
    gboolean ok = FALSE;
    long a = 0;
    long b = 0;
    if (argc == 6 && std::strcmp(argv[1], "preset") == 0) {
        if (!integer(argv[2], &a) || !integer(argv[3], &b) || !flag(argv[4])) {
            return usage();
        }
        ok = axevent_standin_send_preset(static_cast<int>(a), static_cast<int>(b), argv[4][0] == '1', argv[5], &error);
    } else if (argc == 4 && std::strcmp(argv[1], "move") == 0) {
        if (!integer(argv[2], &a) || !flag(argv[3])) {
            return usage();
        }
        ok = axevent_standin_send_move(static_cast<int>(a), argv[3][0] == '1', &error);
    } else if (argc == 3 && integer(argv[1], &a) && flag(argv[2])) {
        ok = axevent_standin_send(static_cast<int>(a), argv[2][0] == '1', &error);
    } else {
        return usage();
    }
    if (!ok) {
        std::fprintf(stderr, "axevent_send: %s\n", error != nullptr ? error->message : "failed");
        g_clear_error(&error);
        return 1;
    }
    return 0;
}
