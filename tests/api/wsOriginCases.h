#pragma once

// Origin headers of drawing-API clients and whether they name this camera;
// shared by the unit test and the fuzz seeds. Only loopback addresses,
// "localhost" and this camera's own addresses count (the test host's loopback
// stands for the camera's addresses).

#include <string>
#include <vector>

struct WsOriginCase {
    std::string name;
    std::string origin;
    bool own;
};

inline std::vector<WsOriginCase> wsOriginCases() {
    return {
        {"loopback", "http://127.0.0.1", true},
        {"loopback with port", "http://127.0.0.1:8000", true},
        {"other loopback address", "https://127.0.0.2", true},
        {"localhost", "http://localhost:8000", true},
        {"localhost in capitals", "HTTP://LOCALHOST", true},
        {"IPv6 loopback", "http://[::1]:8000", true},
        {"first label 127", "http://127.evil.example", false},
        {"loopback as a prefix", "http://127.0.0.1.evil.example", false},
        {"localhost as a prefix", "http://localhost.evil.example", false},
        {"user part", "http://127.0.0.1@evil.example", false},
        {"foreign name", "https://attacker.example", false},
        {"null", "null", false},
        {"no scheme", "127.0.0.1", false},
        {"other scheme", "file://127.0.0.1", false},
        {"path", "http://127.0.0.1/x", false},
        {"port not a number", "http://127.0.0.1:80x", false},
        {"unclosed IPv6", "http://[::1", false},
        {"IPv6 with junk", "http://[::1]x", false},
        {"empty host", "http://", false},
        {"foreign address", "http://192.0.2.1", false},
    };
}
