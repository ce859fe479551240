// axevent_send <port> <0|1>: tells a running overlay program (through the
// event-library stand-in) that an input port became active (1) or inactive (0).

#include <axsdk/axevent_standin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    char* end = nullptr;
    long port = argc == 3 ? std::strtol(argv[1], &end, 10) : 0;
    const bool portOk = argc == 3 && end != argv[1] && *end == '\0';
    const bool stateOk = argc == 3 && (std::strcmp(argv[2], "0") == 0 || std::strcmp(argv[2], "1") == 0);
    if (!portOk || !stateOk) {
        std::fprintf(stderr, "usage: axevent_send <port> <0|1>\n"
                             "  sends an input-port change to $QUILLVISTA_ROOT/tmp/axevent.sock\n");
        return 2;
    }
    GError* error = nullptr;
    if (!axevent_standin_send(static_cast<int>(port), argv[2][0] == '1', &error)) {
        std::fprintf(stderr, "axevent_send: %s\n", error != nullptr ? error->message : "failed");
        g_clear_error(&error);
        return 1;
    }
    return 0;
}
