#pragma once

// Answers of the network peers the HTTP API and the parameter store read:
// output of the mDNS browsing tool, and "list" answers of the camera's
// parameter web interface. Shared by the unit tests and the fuzz seeds.

#include <string>
#include <vector>

struct CameraListCase {
    const char* name;
    std::string output;    // the tool's standard output
    std::string expected;  // the camera list's JSON array
};

inline const std::vector<CameraListCase>& cameraListCases() {
    static const std::vector<CameraListCase> cases = {
        {"nothing", "", "[]"},
        {"one", "AXIS M3106;192.168.1.5\n", "[{\"name\":\"AXIS M3106\",\"ip\":\"192.168.1.5\"}]"},
        {"mixed_case_and_link_local", "axis-a;10.0.0.1\nAxIs B;169.254.3.4\nPrinter;10.0.0.9\n",
         "[{\"name\":\"axis-a\",\"ip\":\"10.0.0.1\"}]"},
        {"malformed", "no separator\n;\naxis;\naxis;1;2\n",
         "[{\"name\":\"axis\",\"ip\":\"\"},{\"name\":\"axis\",\"ip\":\"1;2\"}]"},
        {"escaped", "AXIS \"q\\\\\";10.0.0.2", "[{\"name\":\"AXIS \\\"q\\\\\\\\\\\"\",\"ip\":\"10.0.0.2\"}]"},
        {"crlf", "AXIS C;10.0.0.3\r\n", "[{\"name\":\"AXIS C\",\"ip\":\"10.0.0.3\\r\"}]"},
    };
    return cases;
}

struct ParamAnswerCase {
    const char* name;
    std::string body;
    bool ok;
    std::string value;
};

inline const std::vector<ParamAnswerCase>& paramAnswerCases() {
    static const std::vector<ParamAnswerCase> cases = {
        {"value", "root.Quillvista.LogLevel=info\n", true, "info"},
        {"trimmed", "root.Quillvista.X=  a b \t\n", true, "a b"},
        {"empty_value", "root.Quillvista.X=\n", true, ""},
        {"equals_in_value", "root.A.B=c=d\nroot.A.E=f\n", true, "c=d"},
        {"newline_first", "# comment\nroot.A.B=late", true, "late"},
        {"no_equals", "# Error: Error -1 getting param\n", false, ""},
        {"no_newline", "root.A.B=x", false, ""},
    };
    return cases;
}
